// LDAP sources with their access structure, groups, and the synchronisation against slapd: the
// shared directory for the administration, a directory of the test's own for 5,000 users, for
// changes between runs and for a server killed in the middle of a run; scheduled sources.
#include <cctype>
#include <future>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "cloud/services/user/ldap.h"
#include "common/json/codec.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "cloud/services/user/slapd_source.h"
#include "private_slapd.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::appservices::user::testing {
namespace {

class LdapTest : public AppTest {
 protected:
  model::User Admin() { return MakeUser("ldap-admin", kPass, {MakeRoleGroup("ldap", {"manageLdapSources"}, 50)}); }
  std::string Count(const std::string& table, const std::string& where) {
    return Text("SELECT count(*)::text FROM " + table + " WHERE " + where);
  }
  // Runs one synchronisation to its end. The run's task goes on a little after it has said so, so
  // that a service let go at once meets a task still finishing (it must wait for it).
  Error Sync(AppService& app, int64_t sourceID) {
    std::promise<void> done;
    auto ctx = Ctx();
    auto ended = [&] {
      done.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    if (auto err = app.StartSyncLdapSource(*ctx, sourceID, ended)) return err;
    done.get_future().wait();
    return {};
  }
  // A source of the test's own directory with its groups group0 and group1 selected (the first
  // `groups` of them), made by admin and synchronised once; its id is 0 (and the test failed) when
  // that went wrong. dnAttr, when given, is the attribute the source reads DNs from, which holds
  // each entry's DN (EveryDNAsDescription).
  int64_t SourceOfBothGroups(Instance& in, const model::User& admin, const PrivateSlapd& directory,
                             const std::string& name, int groups = 2, const std::string& dnAttr = "") {
    auto src = directory.Source(Unique(name));
    if (!dnAttr.empty()) src.LdapAttrDN = dnAttr;
    auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return 0;
    }
    for (int g = 0; g < groups; ++g) {
      const std::string dn = fmt::format("cn=group{},ou=groups,dc=sync,dc=test", g);
      if (auto e = in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {dn})) {
        ADD_FAILURE() << dn << ": " << e.Message();
        return 0;
      }
    }
    EXPECT_FALSE(Sync(*in.app, made->ID));
    const std::string state = State(*in.app, admin, made->ID);
    EXPECT_EQ(state, "completed.successfully|");
    return state == "completed.successfully|" ? made->ID : 0;
  }
  // A source of the test's own directory that imports every user of it, made by admin; its id is
  // 0 (and the test failed) when it could not be made.
  model::LdapSource ImportingSource(Instance& in, const model::User& admin, const PrivateSlapd& directory,
                                    const std::string& name) {
    auto src = directory.Source(Unique(name));
    src.ImportNonGroupLdapUsers = true;
    auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : model::LdapSource{};
  }
  std::string State(AppService& app, const model::User& admin, int64_t sourceID) {
    auto sources = app.GetLdapSources(*Ctx(), admin);
    EXPECT_TRUE(sources);
    for (const auto& s : *sources) {
      if (s.ID == sourceID) return s.LdapSyncInfo->Status + "|" + s.LdapSyncInfo->Msg;
    }
    return "";
  }
  // The users heard deleted on the bus since before, with how often each; and the users the
  // query names, each once.
  static std::map<int64_t, int> HeardSince(HeardDeletions& heard, const std::map<int64_t, int>& before) {
    std::map<int64_t, int> out;
    for (const auto& [id, n] : heard.Settled()) {
      auto it = before.find(id);
      const int earlier = it == before.end() ? 0 : it->second;
      if (n > earlier) out[id] = n - earlier;
    }
    return out;
  }
  std::map<int64_t, int> EachOnce(const std::string& usersQuery) {
    std::map<int64_t, int> out;
    std::stringstream ids(Text("SELECT string_agg(id::text, ',') FROM (" + usersQuery + ") q"));
    for (std::string id; std::getline(ids, id, ',');) out[std::stoll(id)] = 1;
    return out;
  }
  // A person of the test's own directory with this login; the directory tool's exit status.
  static int AddPerson(PrivateSlapd& directory, const std::string& uid, const std::string& cn) {
    return directory.Modify("dn: uid=" + uid + ",ou=people,dc=sync,dc=test\nchangetype: add\nobjectClass: inetOrgPerson\n"
                            "uid: " + uid + "\ncn: " + cn + "\nsn: " + cn + "\n\n");
  }
  // The change that gives each entry of a PrivateSlapd (users, groups, prefix) its DN as its
  // description too, for a source that reads DNs from there: a DN that an entry may lack, or
  // share with another.
  static std::string EveryDNAsDescription(int users, int groups, const std::string& prefix = "user") {
    std::string ldif;
    auto describe = [&](const std::string& dn) {
      ldif += "dn: " + dn + "\nchangetype: modify\nadd: description\ndescription: " + dn + "\n-\n\n";
    };
    for (int i = 0; i < users; ++i) describe(fmt::format("uid={}{:05},ou=people,dc=sync,dc=test", prefix, i));
    for (int g = 0; g < groups; ++g) describe(fmt::format("cn=group{},ou=groups,dc=sync,dc=test", g));
    return ldif;
  }
  model::LdapSource SharedSource(const std::string& name) {
    auto s = services::user::testing::SlapdSource();
    s.SourceName = name;
    return s;
  }
};

TEST_F(LdapTest, SourceGroupsSyncAndDeletion) {
  auto in = NewInstance();
  ASSERT_FALSE(in.app->Start());
  auto admin = Admin();
  const std::string name = Unique("corp");
  auto src = SharedSource(name);
  src.ImportNonGroupLdapUsers = true;
  src.SyncCronSchedule = std::make_shared<model::LdapSyncCronSchedule>(
      model::LdapSyncCronSchedule{.TimeZone = "Europe/Berlin", .CronCodeRaw = "15 3 * * 1"});
  // Without the permission nothing is made.
  EXPECT_EQ(KeyOf(in.app->CreateLdapSource(*Ctx(), MakeUser("nobody", kPass), src).error()),
            "user.has.not.required.global.permission");
  auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = std::to_string(made->ID);
  EXPECT_EQ(Count("user_nodes", "name = 'LDAP - " + name + "' AND type = 'ldap' AND history_time IS NULL"), "1");
  EXPECT_EQ(Count("user_groups", "name = 'LDAP - " + name + "' AND type = 'ldap'"), "1");
  EXPECT_EQ(Count("global_roles", "name = 'LDAP - " + name + "' AND type = 'ldap'"), "1");
  // Its job is stored with the schedule and the source in its meta.
  EXPECT_EQ(Text("SELECT cron_code || '|' || time_zone || '|' || meta::text FROM cron_jobs WHERE type = 'sync_with_ldap_server' "
                 "AND meta->>'SourceID' = '" + id + "'"),
            "15 3 * * 1|Europe/Berlin|{\"SourceID\":" + id + "}");
  // The password never comes back; the state starts as not started.
  auto listed = in.app->GetLdapSources(*Ctx(), admin);
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) EXPECT_EQ(s.AdminPass, "********");
  EXPECT_EQ(State(*in.app, admin, made->ID), "not.started.yet|");

  // Groups: an unknown DN, or the DN in other letter case, adds none of the list.
  const std::string staff = "cn=Staff,ou=groups,dc=example,dc=test";
  auto bad = in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {staff, "cn=STAFF,ou=groups,dc=example,dc=test"});
  EXPECT_EQ(KeyOf(bad), "error.ldap.group.not.found.in.ldap.server");
  EXPECT_EQ(Count("ldap_groups", "source_id = " + id), "0");
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {staff}));
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {}));
  EXPECT_EQ(Count("user_groups", "name = 'LDAP." + id + " - Staff'"), "1");

  // A run while the source's lock is held elsewhere is refused.
  ASSERT_TRUE(redis->Do(Context(), {"SET", "locker::ldapSyncSched:" + LdapSourceKey(made->ID), "x", "EX", "30"}));
  auto busy = in.app->StartSyncLdapSource(*Ctx(), made->ID);
  EXPECT_EQ(KeyOf(busy), "error.ldap.sync.process.already.in.progres");
  ASSERT_TRUE(redis->Do(Context(), {"DEL", "locker::ldapSyncSched:" + LdapSourceKey(made->ID)}));
  // Two starts at once: the first holds the lock before it answers, so the second is refused
  // rather than answered as started while its run could not begin.
  std::promise<void> first;
  ASSERT_FALSE(in.app->StartSyncLdapSource(*Ctx(), made->ID, [&] { first.set_value(); }));
  EXPECT_EQ(KeyOf(in.app->StartSyncLdapSource(*Ctx(), made->ID)), "error.ldap.sync.process.already.in.progres");
  first.get_future().wait();

  ASSERT_FALSE(Sync(*in.app, made->ID));
  EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
  // alice and bob (the group) and the users outside groups; twin once; the missing member logged.
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "4");
  EXPECT_NE(lines->Text().find("not found users DNs"), std::string::npos);
  auto groups = in.app->GetLdapGroups(*Ctx(), admin, made->ID);
  ASSERT_TRUE(groups && groups->size() == 1u);
  EXPECT_EQ((*groups)[0].LdapSyncInfo->Status, "completed.successfully");
  const std::string alice = Text("SELECT id::text FROM users WHERE ldap_source_id = " + id + " AND ldap_login = 'alice'");
  EXPECT_EQ(Count("user_nodes", "user_id = " + alice + " AND history_time IS NULL"), "2");
  EXPECT_EQ(Count("users_user_groups", "user_id = " + alice), "2");
  EXPECT_EQ(in.published->On("reroz.user.create").size(), 4u);
  // A filter character in a login reaches the directory escaped and the user is made as named.
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND ldap_login = 'star*(user)'"), "1");
  // The lock is free again.
  EXPECT_EQ(redis->Do(Context(), {"EXISTS", "locker::ldapSyncSched:" + LdapSourceKey(made->ID)})->integer, 0);

  // Removing the group keeps its members, who still have a node under the source.
  ASSERT_FALSE(in.app->DeleteLdapGroups(*Ctx(), admin, made->ID, {(*groups)[0].ID}));
  EXPECT_EQ(Count("users", "id = " + alice + " AND history_time IS NULL"), "1");
  EXPECT_EQ(Count("user_groups", "name = 'LDAP." + id + " - Staff' AND history_time IS NULL"), "0");

  // Deleting the source deletes its users, its structure and its job.
  in.published->Clear();
  const auto users = EachOnce("SELECT id FROM users WHERE ldap_source_id = " + id + " AND history_time IS NULL");
  const auto heard = in.deleted->Settled();
  ASSERT_FALSE(in.app->DeleteLdapSource(*Ctx(), admin, made->ID));
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "0");
  EXPECT_EQ(in.published->On("reroz.user.delete").size(), 4u);
  EXPECT_EQ(users.size(), 4u);
  EXPECT_EQ(HeardSince(*in.deleted, heard), users);
  EXPECT_EQ(Count("cron_jobs", "meta->>'SourceID' = '" + id + "'"), "0");
  EXPECT_EQ(Count("user_groups", "name = 'LDAP - " + name + "' AND history_time IS NULL"), "0");
  EXPECT_EQ(KeyOf(in.app->DeleteLdapSource(*Ctx(), admin, made->ID)), "error.ldap.source.not.found");
}

// A group of the cloud given an LDAP group's role while that LDAP group is removed (the giving
// held open after its write, the removal under way): the removal waits for it and moves that
// group to the default role with its own, and the role goes; the reference from the group never
// refuses the role's deletion.
TEST_F(LdapTest, AGroupGivenTheRoleOfAnLdapGroupBeingRemovedTakesTheDefaultRole) {
  auto in = NewInstance();
  ASSERT_FALSE(in.app->Start());
  auto admin = Admin();
  auto made = in.app->CreateLdapSource(*Ctx(), admin, SharedSource(Unique("held")));
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {"cn=Staff,ou=groups,dc=example,dc=test"}));
  auto groups = in.app->GetLdapGroups(*Ctx(), admin, made->ID);
  ASSERT_TRUE(groups && groups->size() == 1u);
  const std::string role = Text("SELECT global_role_id::text FROM user_groups WHERE id = " +
                                std::to_string((*groups)[0].UserGroupId.value_or(0)));
  const std::string other = std::to_string(MakeRoleGroup("bystanders", {"viewUsers"}, 0));

  auto holder = pg::Tx::Begin(S().DBPool(), Context());
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_FALSE(pg::Runner(**holder, Context())
                   .ExecScript("UPDATE user_groups SET global_role_id = " + role + " WHERE id = " + other));
  auto removal = std::async(std::launch::async,
                            [&] { return in.app->DeleteLdapGroups(*Ctx(), admin, made->ID, {(*groups)[0].ID}); });
  const bool met = zc::testing::Eventually([&] {
    auto n = pg::Runner(*S().DBPool(), Context())
                 .Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE "
                                                      "wait_event_type = 'Lock' AND datname = current_database()"));
    return n && *n == 1;
  });
  EXPECT_FALSE((*holder)->Commit(Context()));
  Error removed = removal.get();
  EXPECT_TRUE(met) << "the removal did not meet the giving";
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_EQ(Count("global_roles", "id = " + role), "0");
  EXPECT_EQ(Text("SELECT r.uid FROM user_groups g JOIN global_roles r ON r.id = g.global_role_id WHERE g.id = " + other),
            std::string(model::globalroles::kDefaultRoleUID));
}

// With the service domain switched on, the users a run imports get the service-domain role on
// their nodes, all of them in one step of the run.
TEST_F(LdapTest, ImportedUsersShareTheServiceDomainWhenTheSettingIsOn) {
  const std::string role = Unique("service-role");
  Exec("INSERT INTO role_nodes (path, name) VALUES ('1.9872', '" + role + "')");
  const std::string domain = Text(
      "WITH d AS (INSERT INTO domain (create_time, name, mm_size, is_service) VALUES (now(), 'service', 0, true) RETURNING id) "
      "INSERT INTO domain_nodes (path, name, domain_id, is_hidden) SELECT '1.dsvc9872', 'service', id, true FROM d "
      "RETURNING domain_id::text");
  auto in = NewInstance([&](cloud::config::Config& c) {
    c.App().ServiceDomainEnable = true;
    c.App().ServiceDomainRoleName = role;
  });
  auto admin = Admin();
  auto src = SharedSource(Unique("shared"));
  src.ImportNonGroupLdapUsers = true;
  auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_FALSE(Sync(*in.app, made->ID));
  EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
  const std::string id = std::to_string(made->ID);
  const std::string users = Count("users", "ldap_source_id = " + id + " AND history_time IS NULL");
  EXPECT_NE(users, "0");
  EXPECT_EQ(Count("policies p JOIN user_nodes u ON u.id = p.tree_users_id JOIN users s ON s.id = u.user_id "
                  "JOIN domain_nodes d ON d.id = p.tree_domains_id JOIN role_nodes r ON r.id = p.tree_roles_id",
                  "s.ldap_source_id = " + id + " AND d.domain_id = " + domain + " AND r.name = '" + role +
                      "' AND p.to_time IS NULL AND u.history_time IS NULL"),
            users);
  Exec("UPDATE domain SET history_time = now() WHERE is_service");
}

TEST_F(LdapTest, FiveThousandUsersThenChangesThenTheDirectoryDies) {
  constexpr int kUsers = 5000;
  PrivateSlapd directory(kUsers, 4);
  auto in = NewInstance();
  auto admin = Admin();
  auto src = directory.Source(Unique("bulk"));
  src.ImportNonGroupLdapUsers = false;
  auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = std::to_string(made->ID);
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID,
                                        {"cn=group0,ou=groups,dc=sync,dc=test", "cn=group1,ou=groups,dc=sync,dc=test"}));

  // While the run holds the source's lock, the lock lives at most its 300 s.
  std::atomic<bool> running{true};
  std::atomic<int64_t> maxTTL{-3};
  std::thread watch([&] {
    while (running) {
      auto ttl = redis->Do(Context(), {"TTL", "locker::ldapSyncSched:" + LdapSourceKey(made->ID)});
      if (ttl && ttl->integer > maxTTL) maxTTL = ttl->integer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(Sync(*in.app, made->ID));
  const auto took = std::chrono::steady_clock::now() - started;
  running = false;
  watch.join();
  EXPECT_GT(maxTTL, 0);
  EXPECT_LE(maxTTL, 300);
  EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
  // Members of the two selected groups: half the directory.
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), std::to_string(kUsers / 2));
  EXPECT_EQ(Count("users_user_groups", "user_group_id = (SELECT user_group_id FROM ldap_groups WHERE source_id = " + id +
                                           " AND name = 'group0')"),
            std::to_string(kUsers / 4));
  std::fprintf(stderr, "first sync of %d directory users: %.2f s\n", kUsers,
               std::chrono::duration<double>(took).count());

  // Changes: one member renamed, one removed from the directory, one moved out of its group.
  ASSERT_EQ(directory.Modify("dn: uid=user00000,ou=people,dc=sync,dc=test\nchangetype: modify\nreplace: cn\ncn: Renamed Zero\n\n"
                             "dn: uid=user00004,ou=people,dc=sync,dc=test\nchangetype: delete\n\n"
                             "dn: cn=group1,ou=groups,dc=sync,dc=test\nchangetype: modify\ndelete: member\n"
                             "member: uid=user00001,ou=people,dc=sync,dc=test\n\n"),
            0);
  in.published->Clear();
  const auto heard = in.deleted->Settled();
  ASSERT_FALSE(Sync(*in.app, made->ID));
  EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
  EXPECT_EQ(Text("SELECT name FROM users WHERE ldap_source_id = " + id + " AND ldap_login = 'user00000' AND history_time IS NULL"),
            "Renamed Zero");
  // The two removed are heard on the bus, once each.
  EXPECT_EQ(HeardSince(*in.deleted, heard),
            EachOnce("SELECT id FROM users WHERE ldap_source_id = " + id +
                     " AND ldap_login IN ('user00001', 'user00004') AND history_time IS NOT NULL"));
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND ldap_login IN ('user00001', 'user00004') AND history_time IS NULL"), "0");
  EXPECT_EQ(in.published->On("reroz.user.delete").size(), 2u);
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), std::to_string(kUsers / 2 - 2));

  // The directory dies between the users' and the groups' searches of a run that makes users:
  // the run fails and leaves nothing half-imported.
  ASSERT_EQ(directory.Modify("dn: cn=group2,ou=groups,dc=sync,dc=test\nchangetype: modify\nreplace: cn\ncn: group2\n\n"), 0);
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {"cn=group2,ou=groups,dc=sync,dc=test"}));
  auto realReq = services::user::NewLdapV3Impl(log, in.cfg.App().SensitiveDataSecretKeyHex);
  class Killing final : public services::user::LdapRequester {
   public:
    Killing(std::shared_ptr<services::user::LdapRequester> r, PrivateSlapd& d) : r_(std::move(r)), d_(d) {}
    Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroups(model::LdapSource s, services::user::EntriesLacking l) override {
      return r_->SearchLdapGroups(s, l);
    }
    Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroupsWithEnrichedMembers(model::LdapSource s) override {
      return r_->SearchLdapGroupsWithEnrichedMembers(s);
    }
    Result<std::vector<model::LdapUser>> SearchLdapUsers(model::LdapSource s, int limit, const UsersPage& onPage,
                                                         services::user::EntriesLacking l) override {
      auto users = r_->SearchLdapUsers(s, limit, onPage, l);
      d_.Kill();
      return users;
    }
    Error TestLdapConn(model::LdapSource s) override { return r_->TestLdapConn(s); }
    Error UserIdentification(model::LdapSource s, const std::string& l, const std::string& dn, const std::string& p) override {
      return r_->UserIdentification(s, l, dn, p);
    }

   private:
    std::shared_ptr<services::user::LdapRequester> r_;
    PrivateSlapd& d_;
  };
  auto src2 = directory.Source("unused");
  in.users->ReplaceLdapRequester(std::make_shared<Killing>(realReq, directory));
  const std::string before = Count("users", "ldap_source_id = " + id + " AND history_time IS NULL");
  ASSERT_FALSE(Sync(*in.app, made->ID));
  auto state = State(*in.app, admin, made->ID);
  EXPECT_TRUE(state.starts_with("failed|")) << state;
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), before);
  EXPECT_TRUE(in.published->On("reroz.user.create").empty());
  EXPECT_EQ(redis->Do(Context(), {"EXISTS", "locker::ldapSyncSched:" + LdapSourceKey(made->ID)})->integer, 0);
}

// A source whose account the directory lets see fewer users than it holds (slapd's default
// limits bound every account but the administrator, paged searches included): the run fails and
// removes none of the users beyond the cut.
TEST_F(LdapTest, ADirectoryThatCutsTheUsersSearchShortRemovesNoUser) {
  PrivateSlapd directory(6, 0, "capped", /*readerLimit=*/4);
  auto in = NewInstance();
  auto admin = Admin();
  const auto made = ImportingSource(in, admin, directory, "capped");
  ASSERT_NE(made.ID, 0);
  const std::string id = std::to_string(made.ID);
  ASSERT_FALSE(Sync(*in.app, made.ID));
  ASSERT_EQ(State(*in.app, admin, made.ID), "completed.successfully|");
  ASSERT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "6");

  // The source now binds as the limited account.
  auto limited = made;
  limited.AdminName = "cn=reader,dc=sync,dc=test";
  limited.AdminPass = "reader-secret";
  ASSERT_FALSE(in.app->UpdateLdapSource(*Ctx(), admin, limited));
  in.published->Clear();
  ASSERT_FALSE(Sync(*in.app, made.ID));
  const auto state = State(*in.app, admin, made.ID);
  EXPECT_TRUE(state.starts_with("failed|")) << state;
  EXPECT_NE(state.find("Size limit exceeded"), std::string::npos) << state;
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "6");
  EXPECT_TRUE(in.published->On("reroz.user.delete").empty());
}

// A group whose member list writes its members in other letter case and spacing than their
// entries' names (as administrators and their tools do): each is the member he is, run after run,
// and none is logged as missing.
TEST_F(LdapTest, GroupMembersWrittenInOtherCaseAreTheirUsers) {
  PrivateSlapd directory(4, 0, "user");
  ASSERT_EQ(directory.Modify("dn: cn=Mixed,ou=groups,dc=sync,dc=test\nchangetype: add\nobjectClass: group\ncn: Mixed\n"
                             "uid: Mixed\nobjectGUID: guid-mixed\n"
                             "member: UID=USER00000,OU=People,DC=Sync,DC=Test\n"
                             "member: uid = User00001 , ou=people,  dc=sync,dc=test\n"
                             "member: uid=user00002,ou=people,dc=sync,dc=test\n\n"),
            0);
  auto in = NewInstance();
  auto admin = Admin();
  auto src = directory.Source(Unique("mixed"));
  src.ImportNonGroupLdapUsers = false;
  auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = std::to_string(made->ID);
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {"cn=Mixed,ou=groups,dc=sync,dc=test"}));
  const std::string group = "(SELECT user_group_id FROM ldap_groups WHERE source_id = " + id + " AND name = 'Mixed')";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ASSERT_FALSE(Sync(*in.app, made->ID));
    EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
    EXPECT_EQ(Text("SELECT string_agg(ldap_login, ',' ORDER BY ldap_login) FROM users WHERE ldap_source_id = " + id +
                   " AND history_time IS NULL"),
              "user00000,user00001,user00002");
    EXPECT_EQ(Count("users_user_groups", "user_group_id = " + group), "3");
  }
  EXPECT_EQ(lines->Text().find("not found users DNs"), std::string::npos) << lines->Text();
}

// Directory entries longer than a cloud user holds (a name of 100 characters, a login of 100, as
// the e-mail it becomes) block no other user's run: a longer name is kept to its first 100
// characters, a user whose login is longer is logged and left out, and the next run changes
// nothing more.
TEST_F(LdapTest, ADirectoryEntryTooLongForTheCloudBlocksNoOtherUser) {
  PrivateSlapd directory(2, 0, "short");
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "\xc3\xa9";  // é, two bytes each
  const std::string longLogin(101, 'l');
  ASSERT_EQ(directory.Modify("dn: uid=longname,ou=people,dc=sync,dc=test\nchangetype: add\nobjectClass: inetOrgPerson\n"
                             "uid: longname\ncn: " + longName + "\nsn: long\n\n"
                             "dn: uid=" + longLogin + ",ou=people,dc=sync,dc=test\nchangetype: add\n"
                             "objectClass: inetOrgPerson\nuid: " + longLogin + "\ncn: Long Login\nsn: long\n\n"),
            0);
  auto in = NewInstance();
  auto admin = Admin();
  const auto made = ImportingSource(in, admin, directory, "long");
  ASSERT_NE(made.ID, 0);
  const std::string id = std::to_string(made.ID);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ASSERT_FALSE(Sync(*in.app, made.ID));
    EXPECT_EQ(State(*in.app, admin, made.ID), "completed.successfully|");
    EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "3");
    EXPECT_EQ(Text("SELECT name FROM users WHERE ldap_source_id = " + id + " AND ldap_login = 'longname' AND history_time IS NULL"),
              longName.substr(0, 200));
  }
  EXPECT_NE(lines->Text().find(longLogin), std::string::npos) << "the user left out is named in the log";
}

// A directory login that another user of the cloud holds as his e-mail (the login becomes the
// e-mail of the user made for it): that directory user is logged and left out, the others are made,
// and a user who leaves the directory afterwards is removed, run after run.
TEST_F(LdapTest, ADirectoryLoginThatIsAnotherUsersEMailBlocksNoOtherUser) {
  PrivateSlapd directory(3, 0);
  auto local = MakeUser("local-clash", kPass);
  const std::string clash = Text("SELECT email FROM users WHERE id = " + std::to_string(local.ID));
  ASSERT_FALSE(clash.empty());
  ASSERT_EQ(AddPerson(directory, clash, "Clash"), 0);
  auto in = NewInstance();
  auto admin = Admin();
  const auto made = ImportingSource(in, admin, directory, "clash");
  ASSERT_NE(made.ID, 0);
  const std::string id = std::to_string(made.ID);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ASSERT_FALSE(Sync(*in.app, made.ID));
    EXPECT_EQ(State(*in.app, admin, made.ID), "completed.successfully|");
    EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "3");
  }
  EXPECT_EQ(Count("users", "email = '" + clash + "' AND history_time IS NULL AND ldap_source_id IS NULL"), "1")
      << "the local user is left as he was";
  EXPECT_NE(lines->Text().find("another user of the cloud has the e-mail of his login"), std::string::npos);
  ASSERT_EQ(directory.Modify("dn: uid=user00001,ou=people,dc=sync,dc=test\nchangetype: delete\n\n"), 0);
  ASSERT_FALSE(Sync(*in.app, made.ID));
  EXPECT_EQ(State(*in.app, admin, made.ID), "completed.successfully|");
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "2");
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND ldap_login = 'user00001' AND history_time IS NULL"), "0");
}

// A directory login that is another user's e-mail in other letter case is left out as well:
// logins find users by e-mail without regard to case, so a second account under it took the
// local user's logins (the first of the two found, either one).
TEST_F(LdapTest, ADirectoryLoginThatIsAnotherUsersEMailInOtherCaseIsLeftOutToo) {
  PrivateSlapd directory(3, 0);
  auto local = MakeUser("local-case-clash", kPass);
  const std::string email = Text("SELECT email FROM users WHERE id = " + std::to_string(local.ID));
  std::string shouted = email;
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(shouted, email);
  ASSERT_EQ(AddPerson(directory, shouted, "Shouted"), 0);
  auto in = NewInstance();
  auto admin = Admin();
  const auto made = ImportingSource(in, admin, directory, "case-clash");
  ASSERT_NE(made.ID, 0);
  ASSERT_FALSE(Sync(*in.app, made.ID));
  EXPECT_EQ(State(*in.app, admin, made.ID), "completed.successfully|");
  EXPECT_EQ(Count("users", "ldap_source_id = " + std::to_string(made.ID) + " AND history_time IS NULL"), "3");
  EXPECT_EQ(Count("users", "lower(email) = lower('" + email + "') AND history_time IS NULL"), "1");
  // The local user changed since (his row written anew, after the directory's users).
  Exec("UPDATE users SET name = name WHERE id = " + std::to_string(local.ID));
  for (const std::string& typed : {email, shouted}) {
    auto r = in.app->Authenticate(*Ctx(), {.Email = typed, .Password = kPass, .ClientID = "web-client",
                                           .ClientType = "web", .IP = "10.0.0.1"});
    EXPECT_TRUE(r) << typed << ": " << (r ? "" : r.error().Message());
  }
}

// A login the directory writes anew in other letter case: the run removes the user of the old
// login and makes the one of the new in the same run, who logs in at once, where the user being
// removed counted as another user holding the e-mail, so that for a whole run the person had no
// account. Selected groups and importing all users alike.
TEST_F(LdapTest, ALoginWrittenInOtherCaseIsItsNewUserAfterOneRun) {
  for (const bool importAll : {true, false}) {
    SCOPED_TRACE(importAll ? "a source importing all users" : "a source of groups");
    PrivateSlapd directory(4, 2, importAll ? "all" : "grp");  // group0: users 0 and 2
    auto in = NewInstance();
    auto admin = Admin();
    int64_t source = 0;
    if (importAll) {
      source = ImportingSource(in, admin, directory, "case-change").ID;
      ASSERT_NE(source, 0);
      ASSERT_FALSE(Sync(*in.app, source));
    } else {
      source = SourceOfBothGroups(in, admin, directory, "case-change-groups");
      ASSERT_NE(source, 0);
    }
    const std::string prefix = importAll ? "all" : "grp";
    const std::string id = std::to_string(source);
    const std::string live = "ldap_source_id = " + id + " AND history_time IS NULL";
    ASSERT_EQ(Count("users", live), "4");
    const std::string before = Text("SELECT id::text FROM users WHERE " + live + " AND ldap_login = '" + prefix + "00002'");
    const std::string shouted = importAll ? "ALL00002" : "GRP00002";
    ASSERT_EQ(directory.Modify("dn: uid=" + prefix + "00002,ou=people,dc=sync,dc=test\nchangetype: modrdn\nnewrdn: uid=" +
                               shouted + "\ndeleteoldrdn: 1\n\n"),
              0);
    ASSERT_FALSE(Sync(*in.app, source));
    EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
    EXPECT_EQ(Count("users", live), "4");
    EXPECT_EQ(Count("users", "history_time IS NULL AND lower(email) = lower('" + shouted + "')"), "1");
    EXPECT_EQ(Count("users", "id = " + before + " AND history_time IS NULL"), "0") << "the user of the old login is removed";
    EXPECT_EQ(Count("users", live + " AND ldap_login = '" + shouted + "'"), "1");
    if (!importAll) {
      EXPECT_EQ(Count("users_user_groups m JOIN users u ON u.id = m.user_id JOIN user_groups g ON g.id = m.user_group_id",
                      "u.ldap_login = '" + shouted + "' AND u.history_time IS NULL AND g.name = 'LDAP." + id + " - group0'"),
                "1")
          << "the new user is in the group of the old";
    }
    auto r = in.app->Authenticate(*Ctx(), {.Email = shouted, .Password = "pass-00002", .ClientID = "web-client",
                                           .ClientType = "web", .IP = "10.0.0.1"});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
}

// A selected group that takes the name of another selected group which left the directory in the
// same change: the run removes the group that left and renames the other, where it renamed first
// (the stored group still held the name of its cloud group and role) and failed, every run after,
// so that no user who left the directory was removed any more.
TEST_F(LdapTest, AGroupTakingTheNameOfAGroupThatLeftIsRenamed) {
  PrivateSlapd directory(4, 2);  // group0: users 0 and 2; group1: users 1 and 3
  auto in = NewInstance();
  auto admin = Admin();
  const int64_t source = SourceOfBothGroups(in, admin, directory, "renamed");
  ASSERT_NE(source, 0);
  const std::string id = std::to_string(source);
  ASSERT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "4");

  // group1 leaves the directory, group0 is named group1, and user 2 leaves as well.
  ASSERT_EQ(directory.Modify("dn: cn=group1,ou=groups,dc=sync,dc=test\nchangetype: delete\n\n"
                             "dn: cn=group0,ou=groups,dc=sync,dc=test\nchangetype: modify\nreplace: uid\nuid: group1\n-\n\n"
                             "dn: uid=user00002,ou=people,dc=sync,dc=test\nchangetype: delete\n\n"),
            0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ASSERT_FALSE(Sync(*in.app, source));
    EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
  }
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND ldap_login = 'user00002' AND history_time IS NULL"), "0");
  EXPECT_EQ(Count("ldap_groups", "source_id = " + id), "1");
  EXPECT_EQ(Text("SELECT name FROM ldap_groups WHERE source_id = " + id), "group1");
  EXPECT_EQ(Count("user_groups", "name = 'LDAP." + id + " - group1' AND history_time IS NULL"), "1");
  EXPECT_EQ(Count("user_groups", "name = 'LDAP." + id + " - group0' AND history_time IS NULL"), "0");
  // Users 1 and 3 were only in the group that left; user 0 stays in the renamed one.
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "1");
}

// Two selected groups that swap their names and their DNs in one change: each takes the other's
// name (of its folder, cloud group and role) in the same run, where the first rename met the
// name the other still held and failed that run and every one after.
TEST_F(LdapTest, TwoGroupsSwappingNamesAreBothRenamed) {
  PrivateSlapd directory(4, 2);  // group0: users 0 and 2; group1: users 1 and 3
  auto in = NewInstance();
  auto admin = Admin();
  const int64_t source = SourceOfBothGroups(in, admin, directory, "swapped");
  ASSERT_NE(source, 0);
  const std::string id = std::to_string(source);
  auto groupOf = [&](const std::string& login) {
    return Text("SELECT g.name FROM users u JOIN users_user_groups m ON m.user_id = u.id "
                "JOIN user_groups g ON g.id = m.user_group_id AND g.history_time IS NULL "
                "WHERE u.ldap_source_id = " + id + " AND u.ldap_login = '" + login +
                "' AND u.history_time IS NULL AND g.name LIKE 'LDAP." + id + " - group_'");
  };
  ASSERT_EQ(groupOf("user00000"), "LDAP." + id + " - group0");
  ASSERT_EQ(groupOf("user00001"), "LDAP." + id + " - group1");

  ASSERT_EQ(directory.Modify("dn: cn=group0,ou=groups,dc=sync,dc=test\nchangetype: modify\nreplace: uid\nuid: group1\n-\n\n"
                             "dn: cn=group1,ou=groups,dc=sync,dc=test\nchangetype: modify\nreplace: uid\nuid: group0\n-\n\n"
                             "dn: cn=group0,ou=groups,dc=sync,dc=test\nchangetype: modrdn\nnewrdn: cn=swap\ndeleteoldrdn: 1\n\n"
                             "dn: cn=group1,ou=groups,dc=sync,dc=test\nchangetype: modrdn\nnewrdn: cn=group0\ndeleteoldrdn: 1\n\n"
                             "dn: cn=swap,ou=groups,dc=sync,dc=test\nchangetype: modrdn\nnewrdn: cn=group1\ndeleteoldrdn: 1\n\n"),
            0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ASSERT_FALSE(Sync(*in.app, source));
    EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
  }
  EXPECT_EQ(Text("SELECT string_agg(name || '=' || dn, ';' ORDER BY name) FROM ldap_groups WHERE source_id = " + id),
            "group0=cn=group0,ou=groups,dc=sync,dc=test;group1=cn=group1,ou=groups,dc=sync,dc=test");
  // The members stayed with their groups, which now bear each other's names.
  EXPECT_EQ(groupOf("user00000"), "LDAP." + id + " - group1");
  EXPECT_EQ(groupOf("user00002"), "LDAP." + id + " - group1");
  EXPECT_EQ(groupOf("user00001"), "LDAP." + id + " - group0");
  EXPECT_EQ(Count("user_groups", "name IN ('LDAP." + id + " - group0', 'LDAP." + id + " - group1') AND history_time IS NULL"),
            "2");
  EXPECT_EQ(Count("global_roles", "name IN ('LDAP." + id + " - group0', 'LDAP." + id + " - group1')"), "2");
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), "4");
}

// Directory entries holding a value the cloud cannot keep (a NUL byte, bytes that are not UTF-8,
// a login or DN too long), in each synchronised attribute, beside good users. An odd login or DN
// leaves its entry out, an odd name is cleaned, and the run completes and goes on: a user who
// leaves the directory in the same change is removed, where every run failed on the store with
// nothing applied. A user already made whose DN turns odd keeps his stored DN, one whose name
// does has it cleaned; the entry left out cannot log in, and is refused as a client's mistake.
TEST_F(LdapTest, ADirectoryEntryWithValuesTheCloudCannotKeepFailsNoRun) {
  enum Which { kLogin, kName, kDN };
  struct Case {
    const char* what;
    Which which;
    const char* attr;    // the attribute of the source for it, holding the odd value
    std::string value;
    const char* logged;  // what the log says of the entry
  };
  const std::string nul("od\0d", 4);
  const std::string notUTF8("od\xff" "d");
  const Case cases[] = {
      {"NUL in the login (uid)", kLogin, "uid", nul, "ldap user left out: his login holds a NUL byte"},
      {"login not UTF-8", kLogin, "audio", notUTF8, "ldap user left out: his login is not valid UTF-8"},
      {"login of 101 characters", kLogin, "uid", std::string(101, 'o'), "ldap user left out: a login longer than 100"},
      {"NUL in the name (cn)", kName, "cn", nul, "ldap user's name cleaned: his name holds a NUL byte"},
      {"name not UTF-8", kName, "audio", notUTF8, "ldap user's name cleaned: his name is not valid UTF-8"},
      {"NUL in the DN", kDN, "audio", nul, "ldap user left out: his DN holds a NUL byte"},
      {"DN not UTF-8", kDN, "audio", notUTF8, "ldap user left out: his DN is not valid UTF-8"},
      {"DN of 3000 bytes", kDN, "audio", std::string(3000, 'd'), "ldap user left out: his DN is longer than 2048 bytes"},
  };
  auto in = NewInstance();
  auto admin = Admin();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = fmt::format("c{}u", n++);  // logins of their own: each case's users stay
    PrivateSlapd directory(3, 0, prefix);
    const std::string people = ",ou=people,dc=sync,dc=test";
    auto dnOf = [&](int i) { return fmt::format("uid={}{:05}{}", prefix, i, people); };
    // audio (octets, any bytes) holds each entry's DN, so that any of the three may be read from it.
    std::string ldif;
    for (int i = 0; i < 3; ++i) ldif += "dn: " + dnOf(i) + "\nchangetype: modify\nadd: audio\naudio: " + dnOf(i) + "\n-\n\n";
    auto value = [&](const char* attr, const std::string& usual) {
      return std::string(attr) + (c.attr == std::string_view(attr) ? ":: " + json::Base64Encode(c.value) : ": " + usual) + "\n";
    };
    const std::string oddDN = "sn=odd" + people;
    ldif += "dn: " + oddDN + "\nchangetype: add\nobjectClass: inetOrgPerson\nsn: odd\nuserPassword: pass-odd\n" +
            value("uid", prefix + "odd") + value("cn", "Odd") + value("audio", oddDN) + "\n";
    ASSERT_EQ(directory.Modify(ldif), 0);
    auto src = directory.Source(Unique(fmt::format("odd-{}", n)));
    src.ImportNonGroupLdapUsers = true;
    if (c.which == kLogin) src.LdapAttrUserLogin = c.attr;
    if (c.which == kName) src.LdapAttrUserName = c.attr;
    if (c.which == kDN) src.LdapAttrDN = c.attr;
    auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
    ASSERT_TRUE(made) << made.error().Message();
    const std::string id = std::to_string(made->ID);
    const std::string live = "ldap_source_id = " + id + " AND history_time IS NULL";
    const bool leftOut = c.which != kName;

    ASSERT_FALSE(Sync(*in.app, made->ID));
    EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
    EXPECT_EQ(Count("users", live), leftOut ? "3" : "4");
    if (!leftOut) EXPECT_EQ(Text("SELECT name FROM users WHERE " + live + " AND ldap_dn = '" + oddDN + "'"), "odd");
    EXPECT_NE(lines->Text().find(c.logged), std::string::npos) << "the entry is named in the log";

    // User 1 leaves; user 2's value turns odd where it is a name or a DN.
    std::string change = "dn: " + dnOf(1) + "\nchangetype: delete\n\n";
    if (c.which != kLogin) {
      change += "dn: " + dnOf(2) + "\nchangetype: modify\nreplace: " + c.attr + "\n" + c.attr + ":: " +
                json::Base64Encode(c.value) + "\n-\n\n";
    }
    ASSERT_EQ(directory.Modify(change), 0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run after the change" : "second run after the change");
      ASSERT_FALSE(Sync(*in.app, made->ID));
      EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
      EXPECT_EQ(Count("users", live), leftOut ? "2" : "3");
      EXPECT_EQ(Count("users", live + " AND ldap_login LIKE '%" + prefix + "00001%'"), "0") << "the user who left is removed";
      const std::string user2 = Text("SELECT name || '|' || ldap_dn FROM users WHERE " + live + " AND ldap_login LIKE '%" +
                                     prefix + "00002%'");
      if (c.which == kName) EXPECT_EQ(user2, "odd|" + dnOf(2));
      if (c.which == kDN) EXPECT_EQ(user2, "User 00002|" + dnOf(2));
    }

    // The entry left out logs in as nobody the cloud knows: refused, and not as a failure of its own.
    if (leftOut) {
      const std::string login = c.which == kLogin ? c.value : prefix + "odd";
      auto r = in.app->Authenticate(*Ctx(), {.Email = login, .Password = "pass-odd", .ClientID = "web-client",
                                             .ClientType = "web", .IP = "10.0.0.1"});
      ASSERT_FALSE(r);
      EXPECT_GE(StatusOf(r.error()), 400) << r.error().Message();
      EXPECT_LT(StatusOf(r.error()), 500) << r.error().Message();
    }
  }
}

// A selected group whose name or DN the directory changes to one the cloud cannot take for its
// folder, cloud group and role (a NUL byte, empty, too long for them):
// the group keeps its stored name and DN (logged), its members are still brought in line, and a
// member who leaves the directory in the same change is removed, where every run failed and was
// rolled back until the group was renamed back.
TEST_F(LdapTest, AGroupRenamedToANameTheCloudCannotTakeFailsNoRun) {
  struct Case {
    const char* what;
    std::string change;  // of group0, and undone by undo
    std::string undo;
  };
  const std::string group0 = "cn=group0,ou=groups,dc=sync,dc=test";
  auto renamed = [&](const std::string& ldif) {
    return "dn: " + group0 + "\nchangetype: modify\nreplace: uid\nuid" + ldif + "\n-\n\n";
  };
  const Case cases[] = {
      {"a NUL byte in the name", renamed(":: " + json::Base64Encode(std::string("grp\0x", 5))), renamed(": group0")},
      {"a name of 300 characters", renamed(": " + std::string(300, 'g')), renamed(": group0")},
      {"a name of 5000 characters", renamed(": " + std::string(5000, 'h')), renamed(": group0")},
      {"a name of 250 characters, too long for its cloud group", renamed(": " + std::string(250, 'n')), renamed(": group0")},
      {"no name", "dn: " + group0 + "\nchangetype: modify\ndelete: uid\n-\n\n", "dn: " + group0 + "\nchangetype: modify\nadd: uid\nuid: group0\n-\n\n"},
  };
  PrivateSlapd directory(16, 2);  // group0: the even users; group1: the odd ones
  auto in = NewInstance();
  auto admin = Admin();
  const int64_t source = SourceOfBothGroups(in, admin, directory, "odd-group");
  ASSERT_NE(source, 0);
  const std::string id = std::to_string(source);
  const std::string live = "ldap_source_id = " + id + " AND history_time IS NULL";
  ASSERT_EQ(Count("users", live), "16");
  int leavers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string leaver = fmt::format("user{:05}", 2 * leavers++);
    ASSERT_EQ(directory.Modify(c.change + "dn: uid=" + leaver + ",ou=people,dc=sync,dc=test\nchangetype: delete\n\n"), 0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      ASSERT_FALSE(Sync(*in.app, source));
      EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
      EXPECT_EQ(Count("users", live + " AND ldap_login = '" + leaver + "'"), "0") << "the member who left is removed";
      EXPECT_EQ(Count("users", live), std::to_string(16 - leavers));
      EXPECT_EQ(Text("SELECT name || '|' || dn FROM ldap_groups WHERE source_id = " + id + " AND guid = convert_to('guid-00000000000', 'UTF8')"),
                "group0|" + group0);
      EXPECT_EQ(Count("user_groups", "name = 'LDAP." + id + " - group0' AND history_time IS NULL"), "1");
    }
    EXPECT_NE(lines->Text().find("ldap group keeps its stored name and DN"), std::string::npos);
    ASSERT_EQ(directory.Modify(c.undo), 0);
  }
  // Back to its own name, the group is as it was.
  ASSERT_FALSE(Sync(*in.app, source));
  EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
  EXPECT_EQ(Count("user_groups", "name LIKE 'LDAP." + id + " - %' AND history_time IS NULL"), "2");
}

// Selecting a directory group whose name or DN the cloud cannot take is the caller's mistake,
// refused 400 with nothing made, where it failed on the store.
TEST_F(LdapTest, AGroupToImportWithANameTheCloudCannotTakeIsRefused) {
  struct Case {
    const char* what;
    std::string uid;  // the group's name, as LDIF after "uid"
    const char* key;
  };
  const Case cases[] = {
      {"a NUL byte in the name", ":: " + json::Base64Encode(std::string("odd\0grp", 7)), "error.bad.request"},
      {"a name too long for its cloud group", ": " + std::string(250, 'n'), "error.user.group.name.too.long"},
  };
  PrivateSlapd directory(2, 0);
  auto in = NewInstance();
  auto admin = Admin();
  auto made = in.app->CreateLdapSource(*Ctx(), admin, directory.Source(Unique("odd-select")));
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = std::to_string(made->ID);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dn = fmt::format("cn=odd{},ou=groups,dc=sync,dc=test", n);
    ASSERT_EQ(directory.Modify(fmt::format("dn: {}\nchangetype: add\nobjectClass: group\ncn: odd{}\nobjectGUID: odd-guid-{}\nuid{}\n\n",
                                           dn, n, n, c.uid)),
              0);
    ++n;
    auto refused = in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {dn});
    ASSERT_TRUE(refused);
    EXPECT_EQ(StatusOf(refused), 400) << refused.Message();
    EXPECT_EQ(KeyOf(refused), c.key) << refused.Message();
    EXPECT_EQ(Count("ldap_groups", "source_id = " + id), "0");
    EXPECT_EQ(Count("user_groups", "name LIKE 'LDAP." + id + " - %'"), "0");
    EXPECT_EQ(Count("global_roles", "name LIKE 'LDAP." + id + " - %'"), "0");
  }
}

// Directory users without a login or a DN (the entry lacks the attribute the source reads it
// from) beside good users: the entry is logged and left out and the run goes on, where the search
// failed every run of the source with nothing applied, so that a user who left the directory
// stayed live. A user already made whose DN goes keeps his stored one. When no entry has the
// value at all, the setting names an attribute the directory's users lack: the run fails as
// before, and removes nobody.
TEST_F(LdapTest, ADirectoryUserWithoutALoginOrADNFailsNoRun) {
  struct Case {
    const char* what;
    bool login, dn;       // whether the odd entry has them
    const char* logged;   // what the log says of it
    const char* lacking;  // the attribute then taken from every entry
    const char* failure;  // the run's message when no entry has it
  };
  const Case cases[] = {
      {"no login", false, true, "ldap user left out: his login is empty", "displayName", "empty login value"},
      {"no DN", true, false, "ldap user left out: his DN is empty", "description", "empty DN value"},
      {"neither", false, false, "ldap user left out: his login is empty", "description", "empty DN value"},
  };
  auto in = NewInstance();
  auto admin = Admin();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = fmt::format("lack{}u", n++);
    PrivateSlapd directory(3, 0, prefix);
    const std::string people = ",ou=people,dc=sync,dc=test";
    auto dnOf = [&](int i) { return fmt::format("uid={}{:05}{}", prefix, i, people); };
    // The source reads logins from displayName and DNs from description, which an entry may lack.
    std::string ldif = EveryDNAsDescription(3, 0, prefix);
    for (int i = 0; i < 3; ++i) {
      ldif += fmt::format("dn: {}\nchangetype: modify\nadd: displayName\ndisplayName: {}{:05}\n-\n\n", dnOf(i), prefix, i);
    }
    const std::string oddDN = "sn=odd" + people;
    ldif += "dn: " + oddDN + "\nchangetype: add\nobjectClass: inetOrgPerson\nsn: odd\ncn: Odd\nuserPassword: pass-odd\n" +
            (c.login ? "displayName: " + prefix + "odd\n" : "") + (c.dn ? "description: " + oddDN + "\n" : "") + "\n";
    ASSERT_EQ(directory.Modify(ldif), 0);
    auto src = directory.Source(Unique(fmt::format("lacking-{}", n)));
    src.ImportNonGroupLdapUsers = true;
    src.LdapAttrUserLogin = "displayName";
    src.LdapAttrDN = "description";
    auto made = in.app->CreateLdapSource(*Ctx(), admin, src);
    ASSERT_TRUE(made) << made.error().Message();
    const std::string live = "ldap_source_id = " + std::to_string(made->ID) + " AND history_time IS NULL";

    ASSERT_FALSE(Sync(*in.app, made->ID));
    EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
    EXPECT_EQ(Count("users", live), "3");
    EXPECT_EQ(Count("users", live + " AND name = 'Odd'"), "0");
    EXPECT_NE(lines->Text().find(c.logged), std::string::npos) << "the entry is named in the log";

    // User 1 leaves; user 2's DN goes.
    ASSERT_EQ(directory.Modify("dn: " + dnOf(1) + "\nchangetype: delete\n\n"
                               "dn: " + dnOf(2) + "\nchangetype: modify\ndelete: description\n-\n\n"),
              0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run after the change" : "second run after the change");
      ASSERT_FALSE(Sync(*in.app, made->ID));
      EXPECT_EQ(State(*in.app, admin, made->ID), "completed.successfully|");
      EXPECT_EQ(Count("users", live + " AND ldap_login = '" + prefix + "00001'"), "0") << "the user who left is removed";
      EXPECT_EQ(Text("SELECT ldap_dn FROM users WHERE " + live + " AND ldap_login = '" + prefix + "00002'"), dnOf(2));
      EXPECT_EQ(Count("users", live), "2");
    }
    EXPECT_NE(lines->Text().find("ldap user keeps his stored DN: his DN is empty"), std::string::npos);

    // No entry has the value any more: the run fails and the users stay.
    std::string strip;
    for (int i : {0, 2}) {
      if (c.lacking == std::string_view("displayName") || i == 0) {
        strip += "dn: " + dnOf(i) + "\nchangetype: modify\ndelete: " + c.lacking + "\n-\n\n";
      }
    }
    ASSERT_EQ(directory.Modify(strip), 0);
    ASSERT_FALSE(Sync(*in.app, made->ID));
    const std::string state = State(*in.app, admin, made->ID);
    EXPECT_TRUE(state.starts_with("failed|")) << state;
    EXPECT_NE(state.find(c.failure), std::string::npos) << state;
    EXPECT_EQ(Count("users", live), "2");
  }
}

// A directory group without a DN (the entry lacks the attribute the source reads DNs from): one
// beside the selected groups is left out, a selected one keeps its stored DN, each logged, and
// the members of the selected groups are brought in line, where the group search failed every
// run of the source, so that a member who left the directory stayed live.
TEST_F(LdapTest, AGroupWithoutADNFailsNoRun) {
  struct Case {
    const char* what;
    std::string change;
    const char* logged;
  };
  const Case cases[] = {
      {"a group without a DN beside the selected ones",
       "dn: cn=nodn,ou=groups,dc=sync,dc=test\nchangetype: add\nobjectClass: group\ncn: nodn\nuid: nodn\n"
       "objectGUID: guid-nodn\nmember: uid=user00001,ou=people,dc=sync,dc=test\n\n",
       "ldap group left out: its DN is empty"},
      {"a selected group whose DN goes",
       "dn: cn=group0,ou=groups,dc=sync,dc=test\nchangetype: modify\ndelete: description\n-\n\n",
       "ldap group keeps its stored name and DN: its DN is empty"},
  };
  PrivateSlapd directory(8, 2);  // group0: the even users; group1: the odd ones
  ASSERT_EQ(directory.Modify(EveryDNAsDescription(8, 2)), 0);
  auto in = NewInstance();
  auto admin = Admin();
  const int64_t source = SourceOfBothGroups(in, admin, directory, "dn-less", 2, "description");
  ASSERT_NE(source, 0);
  const std::string id = std::to_string(source);
  const std::string live = "ldap_source_id = " + id + " AND history_time IS NULL";
  const std::string group0 = "(SELECT user_group_id FROM ldap_groups WHERE source_id = " + id + " AND name = 'group0')";
  ASSERT_EQ(Count("users", live), "8");
  int leavers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string leaver = fmt::format("user{:05}", 2 * leavers++);
    ASSERT_EQ(directory.Modify(c.change + "dn: uid=" + leaver + ",ou=people,dc=sync,dc=test\nchangetype: delete\n\n"), 0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      ASSERT_FALSE(Sync(*in.app, source));
      EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
      EXPECT_EQ(Count("users", live + " AND ldap_login = '" + leaver + "'"), "0") << "the member who left is removed";
      EXPECT_EQ(Count("users", live), std::to_string(8 - leavers));
      EXPECT_EQ(Count("users_user_groups", "user_group_id = " + group0), std::to_string(4 - leavers));
      EXPECT_EQ(Text("SELECT string_agg(name || '=' || dn, ';' ORDER BY name) FROM ldap_groups WHERE source_id = " + id),
                "group0=cn=group0,ou=groups,dc=sync,dc=test;group1=cn=group1,ou=groups,dc=sync,dc=test");
    }
    EXPECT_NE(lines->Text().find(c.logged), std::string::npos);
  }
}

// A selected group the directory renames to a name (or a DN) that another selected group goes on
// holding, or takes as well: the renamed group keeps its stored name and DN (logged), the groups'
// members are brought in line, and a member who leaves the directory in the same change is
// removed, where every run failed on the name its folder, cloud group or role could not take, or
// on the DN, until the group was renamed back. Names passed along with no holder left are taken.
TEST_F(LdapTest, AGroupRenamedToANameAnotherGroupHoldsFailsNoRun) {
  const std::string groupDN[] = {"cn=group0,ou=groups,dc=sync,dc=test", "cn=group1,ou=groups,dc=sync,dc=test",
                                 "cn=group2,ou=groups,dc=sync,dc=test"};
  auto set = [&](int g, const std::string& attr, const std::string& value) {
    return "dn: " + groupDN[g] + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + value + "\n-\n\n";
  };
  const std::string asStored = "group0=" + groupDN[0] + ";group1=" + groupDN[1] + ";group2=" + groupDN[2];
  struct Case {
    const char* what;
    std::string change;  // undone by undo
    std::string undo;
    std::string after;   // name=DN of group0, group1 and group2 then
    bool held;           // whether a group kept its stored name
  };
  const Case cases[] = {
      {"the name of a group that stays", set(0, "uid", "group1"), set(0, "uid", "group0"), asStored, true},
      {"that name in other letter case", set(0, "uid", "GROUP1"), set(0, "uid", "group0"), asStored, true},
      {"a name two groups take", set(0, "uid", "same") + set(1, "uid", "same"),
       set(0, "uid", "group0") + set(1, "uid", "group1"), asStored, true},
      {"the name of a group that takes a name a third holds", set(0, "uid", "group1") + set(1, "uid", "group2"),
       set(0, "uid", "group0") + set(1, "uid", "group1"), asStored, true},
      {"the DN of a group that stays", set(0, "description", groupDN[1]), set(0, "description", groupDN[0]), asStored,
       true},
      {"names passed along", set(0, "uid", "group1") + set(1, "uid", "group9"),
       set(0, "uid", "group0") + set(1, "uid", "group1"),
       "group1=" + groupDN[0] + ";group9=" + groupDN[1] + ";group2=" + groupDN[2], false},
  };
  PrivateSlapd directory(21, 3);  // group g: the users whose number is g modulo 3
  ASSERT_EQ(directory.Modify(EveryDNAsDescription(21, 3)), 0);
  auto in = NewInstance();
  auto admin = Admin();
  const int64_t source = SourceOfBothGroups(in, admin, directory, "held-name", 3, "description");
  ASSERT_NE(source, 0);
  const std::string id = std::to_string(source);
  const std::string live = "ldap_source_id = " + id + " AND history_time IS NULL";
  auto groups = [&] {
    return Text("SELECT string_agg(name || '=' || dn, ';' ORDER BY guid) FROM ldap_groups WHERE source_id = " + id);
  };
  auto cloudGroups = [&] {
    return Text("SELECT string_agg(g.name, ';' ORDER BY l.guid) FROM ldap_groups l JOIN user_groups g ON g.id = "
                "l.user_group_id AND g.history_time IS NULL WHERE l.source_id = " + id);
  };
  // The cloud groups of the groups, whose name=DN pairs are given.
  auto cloudGroupsOf = [&](const std::string& after) {
    std::string out;
    std::stringstream pairs(after);
    for (std::string pair; std::getline(pairs, pair, ';');) {
      out += (out.empty() ? "" : ";") + ("LDAP." + id + " - " + pair.substr(0, pair.find('=')));
    }
    return out;
  };
  ASSERT_EQ(groups(), asStored);
  int leavers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged = lines->Text().size();
    const std::string leaver = fmt::format("user{:05}", 3 * leavers++);  // of group0
    ASSERT_EQ(directory.Modify(c.change + "dn: uid=" + leaver + ",ou=people,dc=sync,dc=test\nchangetype: delete\n\n"), 0);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      ASSERT_FALSE(Sync(*in.app, source));
      EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
      EXPECT_EQ(Count("users", live + " AND ldap_login = '" + leaver + "'"), "0") << "the member who left is removed";
      EXPECT_EQ(Count("users", live), std::to_string(21 - leavers));
      EXPECT_EQ(groups(), c.after);
      EXPECT_EQ(cloudGroups(), cloudGroupsOf(c.after));
    }
    EXPECT_EQ(lines->Text().find("ldap group keeps its stored name and DN: another group of the source holds its new name",
                                 logged) != std::string::npos,
              c.held);
    ASSERT_EQ(directory.Modify(c.undo), 0);
    ASSERT_FALSE(Sync(*in.app, source));
    EXPECT_EQ(State(*in.app, admin, source), "completed.successfully|");
    EXPECT_EQ(groups(), asStored) << "back to their own names";
  }
}

// A group to import that the directory does not have is the caller's mistake also when the
// directory has no group at all: refused 400 with nothing made, where that one case was a failure
// of the service (500).
TEST_F(LdapTest, AGroupToImportFromADirectoryWithoutGroupsIsRefusedAsNotFound) {
  PrivateSlapd directory(2, 0);
  auto in = NewInstance();
  auto admin = Admin();
  auto made = in.app->CreateLdapSource(*Ctx(), admin, directory.Source(Unique("groupless")));
  ASSERT_TRUE(made) << made.error().Message();
  auto refused = in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {"cn=group0,ou=groups,dc=sync,dc=test"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(StatusOf(refused), 400) << refused.Message();
  EXPECT_EQ(KeyOf(refused), "error.ldap.group.not.found.in.ldap.server") << refused.Message();
  EXPECT_NE(refused.Message().find("cant find target group: cn=group0,ou=groups,dc=sync,dc=test in empty Ldap group list"),
            std::string::npos)
      << refused.Message();
  EXPECT_EQ(Count("ldap_groups", "source_id = " + std::to_string(made->ID)), "0");
}

// Logins of a directory's user while the directory is down or stalled: each is refused with the
// directory's error, none is counted against the user, so the right password works at once when
// the directory is back; wrong passwords the directory refuses still count.
TEST_F(LdapTest, ADirectoryAwayCountsNoFailedLoginAgainstItsUsers) {
  PrivateSlapd directory(2, 1);
  auto in = NewInstance();
  // Binds and searches give up after a second.
  in.users->ReplaceLdapRequester(services::user::NewLdapV3Impl(
      log, in.cfg.App().SensitiveDataSecretKeyHex,
      {.limits = {.connect = std::chrono::seconds(1), .login = std::chrono::seconds(1), .listing = std::chrono::seconds(1)}}));
  auto admin = Admin();
  auto made = in.app->CreateLdapSource(*Ctx(), admin, directory.Source(Unique("away")));
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_FALSE(in.app->CreateLdapGroups(*Ctx(), admin, made->ID, {"cn=group0,ou=groups,dc=sync,dc=test"}));
  ASSERT_FALSE(Sync(*in.app, made->ID));
  const std::string email = Text("SELECT email FROM users WHERE ldap_source_id = " + std::to_string(made->ID) +
                                 " AND ldap_login = 'user00000' AND history_time IS NULL");
  ASSERT_FALSE(email.empty());
  auto login = [&](const std::string& password) {
    return in.app->Authenticate(*Ctx(), {.Email = email, .Password = password, .ClientID = "web-client",
                                         .ClientType = "web", .IP = "10.0.0.1"});
  };
  ASSERT_TRUE(login("pass-00000"));

  struct Outage {
    const char* name;
    std::function<void()> begin, end;
  };
  const Outage outages[] = {
      {"the directory killed", [&] { directory.Kill(); }, [&] { directory.Start(); }},
      {"the directory frozen", [&] { directory.Freeze(); }, [&] { directory.Thaw(); }},
  };
  for (const auto& o : outages) {
    o.begin();
    // More attempts than the blocker's limit (5).
    for (int i = 0; i < 7; ++i) {
      auto r = login("pass-00000");
      ASSERT_FALSE(r) << o.name;
      EXPECT_NE(KeyOf(r.error()), "error.wrong.password") << o.name << ": " << r.error().Message();
      EXPECT_NE(KeyOf(r.error()), "error.user.temporarily.blocked.for.login") << o.name << ": " << r.error().Message();
    }
    o.end();
    auto back = login("pass-00000");
    EXPECT_TRUE(back) << o.name << ": " << (back ? "" : back.error().Message());
  }

  // A synchronisation while the directory is frozen fails and leaves the users as they were.
  const std::string id = std::to_string(made->ID);
  const std::string users = Count("users", "ldap_source_id = " + id + " AND history_time IS NULL");
  ASSERT_EQ(users, "2");
  directory.Freeze();
  ASSERT_FALSE(Sync(*in.app, made->ID));
  directory.Thaw();
  auto state = State(*in.app, admin, made->ID);
  EXPECT_TRUE(state.starts_with("failed|")) << state;
  EXPECT_EQ(Count("users", "ldap_source_id = " + id + " AND history_time IS NULL"), users);
  EXPECT_TRUE(login("pass-00000"));

  // Wrong passwords are still counted: after five, the right one is refused too.
  for (int i = 0; i < 5; ++i) {
    auto r = login("wrong-pass");
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "error.wrong.password") << r.error().Message();
  }
  auto blocked = login("pass-00000");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(KeyOf(blocked.error()), "error.user.temporarily.blocked.for.login");
}

TEST_F(LdapTest, ScheduledSourcesAndTheJob) {
  auto in = NewInstance();
  // A job's meta must name a source.
  EXPECT_EQ(in.app->cronLdapSyncFunc({.ID = "x", .Type = "sync_with_ldap_server", .CronCode = "* * * * *", .Meta = "{\"SourceID\":0}"})
                .Message(),
            "source id can not be zero in cron-meta");
  EXPECT_TRUE(in.app->cronLdapSyncFunc({.Meta = "not json"}));

  // At start, a schedule brought over from the older format (zero job id) gets its job, once.
  auto admin = Admin();
  auto made = in.app->CreateLdapSource(*Ctx(), admin, SharedSource(Unique("old")));
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = std::to_string(made->ID);
  Exec("UPDATE ldap_sources SET sync_schedule = '{\"TimeZone\":\"UTC\",\"CronCodeRaw\":\"0 4 * * *\",\"CronJobId\":\"" +
       std::string(model::kZeroUUID) + "\"}' WHERE id = " + id);
  ASSERT_FALSE(in.app->Start()) << "first start";
  auto job = Text("SELECT sync_schedule::json->>'CronJobId' FROM ldap_sources WHERE id = " + id);
  EXPECT_NE(job, std::string(model::kZeroUUID));
  EXPECT_EQ(Count("cron_jobs", "id = '" + job + "' AND cron_code = '0 4 * * *'"), "1");
  auto again = NewInstance();
  ASSERT_FALSE(again.app->Start());
  EXPECT_EQ(Count("cron_jobs", "meta->>'SourceID' = '" + id + "'"), "1");
  ASSERT_FALSE(in.app->DeleteLdapSource(*Ctx(), admin, made->ID));
}

// Schedules brought over from the older format whose cron code the cron manager cannot read (an
// empty list of days leaves four fields, a repeat of no hours a step of 0, an hour past 23): each
// such source is named in the log and left without a job, and the start goes on; a readable one
// beside them gets its job. Before, the first of them stopped the start, and the job row it had
// stored already stopped every start after.
TEST_F(LdapTest, OlderSchedulesTheCronCannotReadAreNamedAndStopNoStart) {
  auto in = NewInstance();
  auto admin = Admin();
  const struct {
    const char* schedule;
    bool readable;
  } cases[] = {
      {R"({"TimeZone":"UTC","StartTime":{"Hours":8,"Minutes":30},"Repeat":{"WeekDays":[]}})", false},
      {R"({"TimeZone":"UTC","StartTime":{"Hours":8,"Minutes":30},"Repeat":{"Hours":0}})", false},
      {R"({"TimeZone":"UTC","StartTime":{"Hours":24,"Minutes":0},"Repeat":{"Hours":4}})", false},
      {R"({"TimeZone":"UTC","StartTime":{"Hours":8,"Minutes":30},"Repeat":{"Hours":4,"WeekDays":["Monday"]}})", true},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto made = in.app->CreateLdapSource(*Ctx(), admin, SharedSource(Unique("older")));
    ASSERT_TRUE(made) << made.error().Message();
    ids.push_back(std::to_string(made->ID));
    Exec(std::string("UPDATE ldap_sources SET sync_schedule = '") + c.schedule + "' WHERE id = " + ids.back());
  }
  auto started = in.app->Start();
  EXPECT_FALSE(started) << started.Message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].schedule);
    EXPECT_EQ(Count("cron_jobs", "meta->>'SourceID' = '" + ids[i] + "'"), cases[i].readable ? "1" : "0");
    const auto job = Text("SELECT sync_schedule::json->>'CronJobId' FROM ldap_sources WHERE id = " + ids[i]);
    EXPECT_EQ(job == std::string(model::kZeroUUID), !cases[i].readable) << job;
    bool named = false;
    std::istringstream log(lines->Text());
    for (std::string line; std::getline(log, line);) {
      const std::string field = "\"source id\":" + ids[i];
      const auto at = line.find(field);
      named = named || (line.find("ldap sync schedule the cron can not read") != std::string::npos &&
                        at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + field.size()])));
    }
    EXPECT_EQ(named, !cases[i].readable);
  }
  EXPECT_EQ(Count("cron_jobs", "id::text = '" +
                                   Text("SELECT sync_schedule::json->>'CronJobId' FROM ldap_sources WHERE id = " +
                                        ids[3]) +
                                   "' AND cron_code = '30 8-23/4 * * 1'"),
            "1");
  auto again = NewInstance();
  auto restarted = again.app->Start();
  EXPECT_FALSE(restarted) << restarted.Message();
  for (const auto& id : ids) ASSERT_FALSE(in.app->DeleteLdapSource(*Ctx(), admin, std::stoll(id)));
}

// The reading rule of a synchronisation state, with a run that ends while a listing reads it: a
// store and a lock whose reads can let "the run" write its outcome and unlock in between.
struct SteppedStore : kvstore::InMemoryKVStore<LdapSyncState> {
  Result<LdapSyncState> Get(const Context& ctx, const std::string& key) override {
    auto got = InMemoryKVStore::Get(ctx, key);
    ++reads;
    if (afterRead) std::exchange(afterRead, nullptr)();
    return got;
  }
  Error Save(const Context& ctx, const std::string& key, const LdapSyncState& v, kvstore::Duration ttl) override {
    ++saves;
    return InMemoryKVStore::Save(ctx, key, v, ttl);
  }
  std::string Status(const std::string& key) {
    auto got = InMemoryKVStore::Get(Context(), key);
    return got ? got->Status : "(none)";
  }
  std::function<void()> afterRead;
  int reads = 0, saves = 0;
};
struct SteppedLock : util::DistributedMutexer {
  Result<bool> IsLocked(const Context&, const std::string& key) override {
    asked = key;
    const bool was = locked;
    if (afterAsked) std::exchange(afterAsked, nullptr)();
    return was;
  }
  Result<std::string> Lock(const Context&, const std::string&) override { return "token"; }
  Result<std::string> TryLock(const Context&, const std::string&) override { return "token"; }
  Error Unlock(const Context&, const std::string&, const std::string&) override { return {}; }
  bool locked = false;
  std::string asked;
  std::function<void()> afterAsked;
};

TEST(LdapSyncState, AReadingNeverPutsBackWhatARunReplacedMeanwhile) {
  const std::string key = "ldapSyncTaskForSourceID-7";
  auto record = [](std::string_view status) { return LdapSyncState{.Status = std::string(status)}; };
  struct Case {
    const char* what;
    std::optional<std::string_view> stored;
    bool locked;
    bool runEndsWhileLockIsAsked;   // the run writes its outcome and unlocks after the question
    bool runEndsBeforeLockIsAsked;  // ... after the first read, before the question
    std::string_view answer, kept;
    int saves;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, false, false, kLdapSyncNotStarted, kLdapSyncNotStarted, 1},
      {"a finished run", kLdapSyncCompleted, false, false, false, kLdapSyncCompleted, kLdapSyncCompleted, 0},
      {"a failed run", kLdapSyncFailed, false, false, false, kLdapSyncFailed, kLdapSyncFailed, 0},
      {"a run under way", kLdapSyncInProgress, true, false, false, kLdapSyncInProgress, kLdapSyncInProgress, 0},
      {"a run that is gone", kLdapSyncInProgress, false, false, false, kLdapSyncNotStarted, kLdapSyncNotStarted, 1},
      // The fault mended: the reading wrote back the "in.progress" it had read over the outcome,
      // and the next one, with the lock gone, showed "not.started.yet".
      {"a run that ends as its lock is asked", kLdapSyncInProgress, true, true, false, kLdapSyncInProgress,
       kLdapSyncCompleted, 0},
      {"a run that ends before its lock is asked", kLdapSyncInProgress, true, false, true, kLdapSyncCompleted,
       kLdapSyncCompleted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SteppedStore store;
    SteppedLock lock;
    if (c.stored) ASSERT_FALSE(store.InMemoryKVStore::Save(Context(), key, record(*c.stored), {}));
    lock.locked = c.locked;
    auto runEnds = [&] {
      ASSERT_FALSE(store.InMemoryKVStore::Save(Context(), key, record(kLdapSyncCompleted), {}));
      lock.locked = false;
    };
    if (c.runEndsWhileLockIsAsked) lock.afterAsked = runEnds;
    if (c.runEndsBeforeLockIsAsked) store.afterRead = runEnds;
    auto info = ReadLdapSyncInfo(store, lock, key, 7);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->Status, c.answer);
    EXPECT_EQ(store.Status(key), c.kept);
    EXPECT_EQ(store.saves, c.saves);
    if (c.stored == kLdapSyncInProgress) EXPECT_EQ(lock.asked, "ldapSyncTaskForSourceID-7");
    // Once a run has ended, the next reading (its lock gone) shows the outcome kept.
    if (c.kept == kLdapSyncInProgress) continue;
    lock.locked = false;
    auto next = ReadLdapSyncInfo(store, lock, key, 7);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Status, c.kept);
  }
}

}  // namespace
}  // namespace zc::appservices::user::testing
