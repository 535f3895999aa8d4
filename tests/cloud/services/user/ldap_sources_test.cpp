// Directory sources of the user service on PostgreSQL, against slapd on loopback.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>

#include "cloud/errors/apperror.h"
#include "common/crypto/encryption.h"
#include "support/servers.h"
#include "support/system.h"
#include "slapd_source.h"
#include "user_fixture.h"

namespace zc::services::user::testing {
namespace {

// Checks how directory sources are created, changed, listed and converted by calling the service
// and then reading the rows behind it with plain SQL. A case usually takes a valid source from
// Given(), alters a field or two, and passes it to a service from Svc(), whose requester talks to
// slapd. One key runs through all of it: the configuration, the requester and the tests' own
// decryption must agree on it, so SetUp() sets it before a service is built. Where a case needs
// imported users, Import() turns fixture users into them by SQL, without asking the directory.
const std::string& kKeyHex = kLdapKeyHex;

// A server on loopback that takes one connection and keeps the first bytes it is sent, as a
// server of someone who wants the directory's password would.
class Eavesdropper {
 public:
  // The socket listens before the thread starts, so Port() is valid as soon as the object exists
  // and a client that connects before accept() runs simply waits in the queue.
  Eavesdropper() {
    std::tie(fd_, port_) = zc::testing::ListenLoopback();
    thread_ = std::thread([this] {
      // Blocks until a client comes or Heard() shuts the listening socket down. In the second case
      // accept() fails and the thread ends with nothing heard.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      pollfd p{c, POLLIN, 0};
      char buf[4096];
      // The wait is bounded at 30 seconds, so a client that connects and stays silent cannot hold
      // up the join in Heard() for good. A single read is made, so at most 4096 bytes are kept.
      if (::poll(&p, 1, 30000) == 1) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) heard_.assign(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined here
  // even when a failed ASSERT leaves the case early.
  ~Eavesdropper() { Heard(); }
  int Port() const { return port_; }
  // What it was sent; waits for the connection it took to end.
  const std::string& Heard() {
    // Only the first call finds the thread joinable. Later ones, the destructor's included, skip
    // the shutdown and the close, so the descriptor is closed once.
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends a wait for a connection that never came
      thread_.join();
      ::close(fd_);
    }
    return heard_;
  }

 private:
  int fd_ = -1, port_ = 0;
  // Written by the thread and read only after the join, which is why it has no lock.
  std::string heard_;
  std::thread thread_;
};

class LdapSourcesTest : public UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    // The tests decrypt stored passwords with this same key, so a service that encrypted with
    // another would fail them.
    cfg.App().SensitiveDataSecretKeyHex = kKeyHex;
  }
  // The small directory as an administrator defines it: the plain password as given.
  model::LdapSource Given(const std::string& name = "corp") {
    model::LdapSource s = SlapdSource();
    s.SourceName = name;
    return s;
  }
  std::shared_ptr<Service> Svc() {
    auto svc = NewService();
    svc->ReplaceLdapRequester(NewLdapV3Impl(log::Logger(), kKeyHex, {.caFile = zc::testing::RequiredEnv("ZC_TEST_LDAP_CA")}));
    return svc;
  }
  int64_t Count(const std::string& table) { return Int("SELECT count(*) FROM " + table); }
  // Makes a fixture user an imported user of the source.
  void Import(int64_t user, int64_t source, const std::string& login, const std::string& dn = "stale dn") {
    // The name 'stale' and the default DN are markers: a row that still holds them was not
    // rewritten from the directory. The values are pasted into the SQL as they are, so a login or
    // DN with an apostrophe would break the statement.
    Sql(fmt::format("UPDATE users SET ldap_source_id = {}, ldap_login = '{}', ldap_dn = '{}', name = 'stale' "
                    "WHERE id = {}",
                    source, login, dn, user));
  }
};

TEST_F(LdapSourcesTest, CreationTestsTheDirectoryAndKeepsThePasswordEncrypted) {
  Case("a source is stored with its password encrypted", [&] {
    auto created = Svc()->CreateLdapSource(Ctx(), Given());
    ASSERT_TRUE(created) << created.error().Message();
    ASSERT_GT(created->ID, 0);
    // Reads the column itself rather than the returned model. The search shows that the plain text
    // is not in it, the decryption that the password can be recovered; a failed decryption becomes
    // "" and so a mismatch.
    auto raw = Text(fmt::format("SELECT admin_pass_encrypted FROM ldap_sources WHERE id = {}", created->ID));
    EXPECT_EQ(raw.find("admin-secret"), std::string::npos);
    EXPECT_EQ(encryption::AESCFBDecryptHexTextWithHexKey(kKeyHex, raw).value_or(""), "admin-secret");
    EXPECT_EQ(Text(fmt::format("SELECT coalesce(admin_pass, '') FROM ldap_sources WHERE id = {}", created->ID)), "");
  });
  Case("a name in use is refused before the directory is reached", [&] {
    // The name "corp" was stored by the case before, and the rows below expect a count of 0, so
    // these cases rely on Case to begin without earlier rows.
    ASSERT_TRUE(Svc()->CreateLdapSource(Ctx(), Given()));
    auto again = Given();
    // Nothing listens on this port. Had the directory been tried first, the error would be the one
    // for an unreachable server, as in the first row below; the key therefore tells which check
    // came first.
    again.Port = zc::testing::FreeLoopbackPort();
    EXPECT_EQ(Key(Svc()->CreateLdapSource(Ctx(), again).error()), "error.ldap.source.name.already.exist");
  });
  struct Row {
    const char* name;
    std::function<void(model::LdapSource&)> change;
    std::string want;
  } rows[] = {
      {"unreachable server", [](model::LdapSource& s) { s.Port = zc::testing::FreeLoopbackPort(); },
       "error.cant.connect.to.ldap.server"},
      {"wrong bind password", [](model::LdapSource& s) { s.AdminPass = "nope"; },
       "error.ldap.admin.credentials.do.not.work"},
      {"empty bind password", [](model::LdapSource& s) { s.AdminPass.clear(); }, "admin password is not valid"},
  };
  for (const auto& r : rows) {
    Case(r.name, [&] {
      auto s = Given();
      r.change(s);
      auto err = Svc()->CreateLdapSource(Ctx(), s).error();
      // Matched against the message and not the key, because the row with the empty password
      // expects plain words where the others expect a key.
      EXPECT_THAT(err.Message(), ::testing::HasSubstr(r.want));
      EXPECT_EQ(Count("ldap_sources"), 0) << "nothing stored";
    });
  }
}

TEST_F(LdapSourcesTest, Updates) {
  Case("the masked password keeps the stored one and is still tested", [&] {
    auto svc = Svc();
    auto created = svc->CreateLdapSource(Ctx(), Given()).value();
    // Set by SQL to values that differ from the ones the change below asks for, so that a moved
    // node or group would show.
    Sql(fmt::format("UPDATE ldap_sources SET user_node_id = {}, user_group_id = {} WHERE id = {}", kStaff,
                    kStaffGroup, created.ID));
    auto before = Text(fmt::format("SELECT admin_pass_encrypted FROM ldap_sources WHERE id = {}", created.ID));
    auto change = Given("corp renamed");
    change.ID = created.ID;
    // Eight asterisks stand for "keep the stored password". They are not the bind password
    // themselves, so the update passes its directory test only if the stored one is decrypted and
    // used.
    change.AdminPass = "********";
    change.UserNodeId = kNight;
    change.UserGroupId = kAdminsGroup;
    auto updated = svc->UpdateLdapSource(Ctx(), change);
    ASSERT_TRUE(updated) << updated.error().Message();
    // The result is a pair: the source as it was, then as it is after the update.
    EXPECT_EQ(updated->first.SourceName, "corp");
    EXPECT_EQ(updated->second.SourceName, "corp renamed");
    EXPECT_EQ(Text(fmt::format("SELECT admin_pass_encrypted FROM ldap_sources WHERE id = {}", created.ID)), before);
    EXPECT_EQ(Text(fmt::format("SELECT user_node_id || ' ' || user_group_id FROM ldap_sources WHERE id = {}",
                               created.ID)),
              fmt::format("{} {}", kStaff, kStaffGroup))
        << "an update never moves the source's users";

    // The masked value with a stored password the directory no longer takes: the test fails.
    Sql(fmt::format("UPDATE ldap_sources SET admin_pass_encrypted = '{}' WHERE id = {}",
                    encryption::AESCFBEncryptToHexTextWithHexKey(kKeyHex, "old secret").value(), created.ID));
    // The same change succeeded a moment ago and only the stored password differs now, so the
    // refusal shows that the stored password is what gets tested.
    auto refused = svc->UpdateLdapSource(Ctx(), change);
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("error.ldap.admin.credentials.do.not.work"));
  });
  Case("the masked password stays with the server it was given for", [&] {
    // A source moved to another server, or from TLS to plain, with the masked password would
    // send the stored password there: the password must be given again.
    auto svc = Svc();
    auto tls = Given("corp tls");
    tls.UseSSL = true;
    tls.Port = PortOf(zc::testing::RequiredEnv("ZC_TEST_LDAPS_URL"));
    auto created = svc->CreateLdapSource(Ctx(), tls).value();
    auto before = Text(fmt::format("SELECT admin_pass_encrypted FROM ldap_sources WHERE id = {}", created.ID));
    // The row that points here also turns TLS off: a simple bind carries its password in clear, so
    // a leak would be readable in the first bytes, while a TLS client would open with a handshake.
    Eavesdropper other;
    struct Row {
      const char* name;
      std::function<void(model::LdapSource&)> change;
    } rows[] = {
        {"another port", [&](model::LdapSource& s) { s.UseSSL = false, s.Port = other.Port(); }},
        {"another host", [&](model::LdapSource& s) { s.LdapServerNetworkName = "localhost"; }},
        {"TLS switched off", [&](model::LdapSource& s) {
           s.UseSSL = false;
           s.Port = PortOf(zc::testing::RequiredEnv("ZC_TEST_LDAP_URL"));
         }},
    };
    // The host row keeps the port and merely writes localhost for 127.0.0.1. It must be refused as
    // well, so a changed name counts as another server even where it leads to the same one.
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      // Starts from the stored definition each time, so that a row's change does not carry over
      // into the next.
      auto change = tls;
      change.ID = created.ID;
      change.AdminPass = "********";
      r.change(change);
      auto refused = svc->UpdateLdapSource(Ctx(), change);
      // A result is true on success, so the variable is false when the update was refused. The
      // conditional keeps error() from being called on a success and makes the failure read
      // "stored".
      EXPECT_EQ(refused ? std::string("stored") : Key(refused.error()), "error.bad.request")
          << (refused ? "" : refused.error().Message());
      // Host, port, TLS flag and encrypted password are joined into one string, so a partial write
      // of any of them shows up in a single comparison.
      EXPECT_EQ(Text(fmt::format("SELECT ldap_server_network_name || ':' || port || ':' || use_ssl || ':' || "
                                 "admin_pass_encrypted FROM ldap_sources WHERE id = {}",
                                 created.ID)),
                fmt::format("127.0.0.1:{}:true:{}", tls.Port, before));
    }
    // Must come after the loop: Heard() closes the listener, and a row run later would find no one
    // to overhear it.
    EXPECT_EQ(other.Heard().find("admin-secret"), std::string::npos) << "the stored password reached another server";
    // With the password given, the move is made; the masked password then serves the new server.
    auto moved = tls;
    moved.ID = created.ID;
    moved.UseSSL = false;
    moved.Port = PortOf(zc::testing::RequiredEnv("ZC_TEST_LDAP_URL"));
    // This copy still has the plain password from Given(), which is what permits the change of
    // server. Once it is stored, the plain server is the known one, and the masked update below no
    // longer counts as a move.
    ASSERT_TRUE(svc->UpdateLdapSource(Ctx(), moved));
    moved.AdminPass = "********";
    moved.SourceName = "corp plain";
    auto kept = svc->UpdateLdapSource(Ctx(), moved);
    ASSERT_TRUE(kept) << kept.error().Message();
  });
  Case("a new password is encrypted; a failing test stores nothing", [&] {
    auto svc = Svc();
    auto created = svc->CreateLdapSource(Ctx(), Given()).value();
    auto change = Given("other name");
    change.ID = created.ID;
    // The name changes along with the password, so finding the old name afterwards shows that the
    // update was dropped as a whole.
    change.AdminPass = "wrong";
    EXPECT_TRUE(svc->UpdateLdapSource(Ctx(), change).error());
    EXPECT_EQ(Text(fmt::format("SELECT source_name FROM ldap_sources WHERE id = {}", created.ID)), "corp");
  });
  Case("the login attribute is fixed once the source has imported users", [&] {
    auto svc = Svc();
    auto created = svc->CreateLdapSource(Ctx(), Given()).value();
    auto change = Given();
    change.ID = created.ID;
    change.LdapAttrUserLogin = "UID";
    ASSERT_TRUE(svc->UpdateLdapSource(Ctx(), change)) << "no users yet";
    Import(kAnn, created.ID, "alice");
    // The stored attribute is "UID" by now, so this differs from it in case alone and is still
    // refused once a user is imported.
    change.LdapAttrUserLogin = "uid";
    EXPECT_EQ(Key(svc->UpdateLdapSource(Ctx(), change).error()),
              "error.forbidden.edit.ldap.user.login.attr.when.ldap.users.added.to.reroz");
  });
  Case("a new name attribute rewrites names and DNs of users found in the directory", [&] {
    auto svc = Svc();
    auto src = Given();
    // Created without a name attribute, so that the one in Given() counts as a change in the
    // update below and sets off the rewriting.
    src.LdapAttrUserName.reset();
    auto created = svc->CreateLdapSource(Ctx(), src).value();
    Import(kAnn, created.ID, "alice");
    Import(kBob, created.ID, "Bob");  // logins compare exactly: "bob" in the directory
    auto change = Given();
    change.ID = created.ID;
    ASSERT_TRUE(svc->UpdateLdapSource(Ctx(), change));
    EXPECT_EQ(Text("SELECT name || ' | ' || ldap_dn FROM users WHERE id = 102"),
              "Alice Adams | uid=alice,ou=people,dc=example,dc=test");
    // Bob's login matched no entry, so his row keeps both markers: a user who is not found is left
    // alone, neither blanked nor removed.
    EXPECT_EQ(Text("SELECT name || ' | ' || ldap_dn FROM users WHERE id = 103"), "stale | stale dn");
  });
  Case("an unknown source", [&] {
    auto change = Given();
    change.ID = 99999;
    EXPECT_THAT(Svc()->UpdateLdapSource(Ctx(), change).error().Message(),
                ::testing::StartsWith("failed get original ldap source by id before update process"));
  });
}

TEST_F(LdapSourcesTest, DirectoryListings) {
  Case("users shown beside a source stop at 100; groups carry member logins", [&] {
    auto svc = Svc();
    auto bulk = Given("bulk");
    bulk.AdminName = "cn=reader,dc=bulk,dc=test";
    bulk.AdminPass = "reader-secret";
    bulk.SearchBaseDN = "dc=bulk,dc=test";
    bulk.SearchFilter = "(uid=*)";
    auto big = svc->CreateLdapSource(Ctx(), bulk).value();
    // This listing is cut at 100, whereas GetAllLDAPUsersBySource below reads the same directory
    // whole.
    auto shown = svc->GetLdapUsersFromLdap(Ctx(), big.ID);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(shown->size(), 100u);
    auto all = svc->GetAllLDAPUsersBySource(Ctx(), big.ID);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->ExternalUsers.size(), 1100u);
    EXPECT_TRUE(all->InternalUsers.empty());

    // With a run's passwords, the pages' users the source does not have yet are asked for (three
    // pages of 500, 500 and 100), but only where the source imports users outside groups.
    Import(kAnn, big.ID, "user0001");
    Import(kBob, big.ID, "user1100");
    for (bool imports : {true, false}) {
      Sql(fmt::format("UPDATE ldap_sources SET import_non_group_ldap_users = {} WHERE id = {}", imports, big.ID));
      // A fresh holder for each pass, so that Asked() does not include the users of the pass
      // before.
      auto passwords = svc->NewDirectoryPasswords();
      auto read = svc->GetAllLDAPUsersBySource(Ctx(), big.ID, passwords.get());
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(read->ExternalUsers.size(), 1100u);
      EXPECT_EQ(read->InternalUsers.size(), 2u);
      // 1100 users in the directory less the two imported above leaves 1098 to ask for. With the
      // import switched off none are asked for, though the listing itself stays the same.
      EXPECT_EQ(passwords->Asked(), imports ? 1098u : 0u) << imports;
    }

    auto small = svc->CreateLdapSource(Ctx(), Given()).value();
    auto groups = svc->GetLdapGroupsFromLdap(Ctx(), small.ID);
    ASSERT_TRUE(groups);
    std::map<std::string, std::string> logins;
    for (const auto& g : *groups) {
      for (const auto& m : g.Member) logins[m.DN] = m.Login;
    }
    // A DN missing from the map yields an empty login here, so an absent member fails the
    // comparison just as a wrong login does.
    EXPECT_EQ(logins["uid=bob,ou=people,dc=example,dc=test"], "bob");
    model::LdapGroup stored;
    stored.SourceId = small.ID;
    stored.Name = "Staff";
    stored.DN = "cn=Staff,ou=groups,dc=example,dc=test";
    ASSERT_TRUE(svc->CreateLdapGroup(Ctx(), stored));
    auto both = svc->GetAllLDAPGroupsBySource(Ctx(), small);
    ASSERT_TRUE(both);
    // The two lists are counted independently: storing "Staff" makes one internal group, and the
    // directory's list still has both of its groups.
    EXPECT_EQ(both->GroupsInternal.size(), 1u);
    EXPECT_EQ(both->GroupsInLDAP.size(), 2u);
  });
  Case("an unknown source", [&] {
    auto svc = Svc();
    for (auto err : {svc->GetLdapSourceById(Ctx(), 424242).error(), svc->GetLdapUsersFromLdap(Ctx(), 424242).error(),
                     svc->GetLdapGroupsFromLdap(Ctx(), 424242).error()}) {
      EXPECT_EQ(Key(err), "error.ldap.source.not.found");
      // The description is on the typed error, so the error is converted first. The description
      // must name the ID that was asked for.
      auto nf = zc::As<apperror::NotFoundError>(err);
      ASSERT_TRUE(nf);
      EXPECT_EQ(nf->App().Desc, "LDAP source with ID 424242 not found");
    }
  });
}

TEST_F(LdapSourcesTest, VmsUIDsAndStartUpConversions) {
  Case("one VMS uid per domain and source", [&] {
    auto svc = Svc();
    auto src = svc->CreateLdapSource(Ctx(), Given()).value();
    // An error value is true when it holds an error, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(svc->CreateOrUpdateVmsUID(Ctx(), src.ID, kNorth1, "first"));
    ASSERT_FALSE(svc->CreateOrUpdateVmsUID(Ctx(), src.ID, kNorth1, "second"));
    // string_agg joins the values of all rows, so a second row would give two values with a comma.
    // "second" alone shows one row, overwritten in place.
    EXPECT_EQ(Text("SELECT string_agg(vms_uid, ',') FROM ldap_sources_domain_vms_uid"), "second");
  });
  Case("old schedules become cron schedules once", [&] {
    auto svc = Svc();
    auto src = svc->CreateLdapSource(Ctx(), Given()).value();
    // The doubled braces are escapes for fmt::format and reach the database as single ones. A
    // start at 3:30 on Monday and Friday has to become "30 3 * * 1,5": minute, hour, any day, any
    // month, weekdays 1 and 5.
    Sql(fmt::format(R"(UPDATE ldap_sources SET sync_schedule = '{{"TimeZone":"Europe/Berlin","StartTime":{{"Hours":3,"Minutes":30}},"Repeat":{{"WeekDays":["Monday","Friday"]}}}}' WHERE id = {})",
                    src.ID));
    ASSERT_FALSE(svc->MigrateLdapSyncSchedsFromOldFormat(Ctx()));
    auto once = Text(fmt::format("SELECT sync_schedule::text FROM ldap_sources WHERE id = {}", src.ID));
    EXPECT_THAT(once, ::testing::HasSubstr(R"("CronCodeRaw":"30 3 * * 1,5")"));
    EXPECT_THAT(once, ::testing::HasSubstr(R"("TimeZone":"Europe/Berlin")"));
    // The conversion must recognise its own result: a second run succeeds and leaves the text
    // exactly as the first one wrote it.
    ASSERT_FALSE(svc->MigrateLdapSyncSchedsFromOldFormat(Ctx()));
    EXPECT_EQ(Text(fmt::format("SELECT sync_schedule::text FROM ldap_sources WHERE id = {}", src.ID)), once);
  });
  Case("plain bind passwords are encrypted and their column dropped", [&] {
    auto svc = Svc();
    auto a = svc->CreateLdapSource(Ctx(), Given("a")).value();
    auto b = svc->CreateLdapSource(Ctx(), Given("b")).value();
    // Each source gets a different plain password, so encrypting one value for all rows would be
    // noticed. The 'stale' text must be replaced: where a plain password exists, it wins over what
    // the encrypted column holds.
    Sql("UPDATE ldap_sources SET admin_pass = 'plain ' || source_name, admin_pass_encrypted = 'stale'");
    ASSERT_FALSE(svc->EncryptLdapAdminPassIfNotYet(Ctx()));
    for (const auto& [id, plain] : {std::pair{a.ID, "plain a"}, std::pair{b.ID, "plain b"}}) {
      auto raw = Text(fmt::format("SELECT admin_pass_encrypted FROM ldap_sources WHERE id = {}", id));
      EXPECT_EQ(encryption::AESCFBDecryptHexTextWithHexKey(kKeyHex, raw).value_or(""), plain);
    }
    EXPECT_EQ(Int("SELECT count(*) FROM information_schema.columns WHERE table_name = 'ldap_sources' AND "
                  "column_name = 'admin_pass'"),
              0);
    ASSERT_FALSE(svc->EncryptLdapAdminPassIfNotYet(Ctx())) << "without the column nothing is left to do";
  });
}

// The stand-in requester accepts any password; a setting never selects it.
TEST_F(LdapSourcesTest, TheTestSchemeStillChecksDirectoryPasswords) {
  Case("scheme \"test\" with a wrong LDAP password", [&] {
    cfg.App().RoleSchemeName = "test";
    auto created = Svc()->CreateLdapSource(Ctx(), Given()).value();
    Import(kAnn, created.ID, "alice", "uid=alice,ou=people,dc=example,dc=test");
    auto svc = NewService();  // as start-up builds it, over ldap://
    auto ann = Users().GetUserByID(Ctx(), kAnn).value();
    // CheckPassword returns an error, so true means refused. The right password is tried as well,
    // since a directory that could not be reached would also refuse the wrong one.
    EXPECT_TRUE(svc->CheckPassword(Ctx(), ann, "not alice's"));
    EXPECT_FALSE(svc->CheckPassword(Ctx(), ann, "alice-pass"));
  });
}

}  // namespace
}  // namespace zc::services::user::testing
