// The directory client against slapd on loopback: ldap:// and ldaps:// with a test CA.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/appservices/user/private_slapd.h"
#include "cloud/errors/apperror.h"
#include "cloud/services/user/ldap.h"
#include "support/fault_relay.h"
#include "support/servers.h"
#include "slapd_source.h"
#include "support/system.h"

namespace zc::services::user {
namespace {

using testing::kLdapKeyHex;
using testing::SlapdSource;
const std::string& kKeyHex = kLdapKeyHex;

using namespace std::chrono_literals;

bool HasKey(const Error& err, std::string_view key) {
  return Walk(err, [&](const Error& e) {
    if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) return k->App().Key == key;
    if (auto a = std::dynamic_pointer_cast<const apperror::AppError>(e.Shared())) return a->Key == key;
    return false;
  });
}

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

class LdapTest : public ::testing::Test {
 protected:
  model::LdapSource Source(bool ssl = false, const std::string& adminPass = "admin-secret") {
    model::LdapSource s = SlapdSource(ssl);
    s.ID = 1;
    s.AdminPass = adminPass;
    EXPECT_FALSE(s.EncryptAdminPass(kKeyHex));
    s.AdminPass.clear();
    return s;
  }
  std::shared_ptr<LdapRequester> Client(LdapOptions o = {}) {
    if (o.caFile.empty() && !o.skipTLSVerify) o.caFile = zc::testing::RequiredEnv("ZC_TEST_LDAP_CA");
    return NewLdapV3Impl(log::Logger(), kKeyHex, o);
  }
};

TEST(LdapFilter, EscapesAssertionValues) {
  EXPECT_EQ(EscapeFilterValue("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
  EXPECT_EQ(EscapeFilterValue(std::string("x\0y", 3)), "x\\00y");
  EXPECT_EQ(EscapeFilterValue("ann@example.org"), "ann@example.org");
}

TEST_F(LdapTest, UsersOverPlainAndTLS) {
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "ldaps" : "ldap");
    auto users = Client()->SearchLdapUsers(Source(ssl), 0);
    ASSERT_TRUE(users) << users.error().Message();
    std::vector<std::string> logins;
    for (const auto& u : *users) logins.push_back(u.Login);
    EXPECT_THAT(logins, ::testing::UnorderedElementsAre("alice", "bob", "star*(user)", "twin", "twin"));
    for (const auto& u : *users) {
      if (u.Login == "alice") {
        EXPECT_EQ(u.DN, "uid=alice,ou=people,dc=example,dc=test");
        EXPECT_EQ(u.Name, "Alice Adams");
      }
    }
  }
  auto limited = Client()->SearchLdapUsers(Source(), 1);
  ASSERT_TRUE(limited) << "size limit exceeded is no failure";
  EXPECT_EQ(limited->size(), 1u);
  EXPECT_FALSE(Client()->TestLdapConn(Source()));
  auto mixed = Source();
  mixed.LdapAttrUserLogin = "UID";
  mixed.LdapAttrUserName = "CN";
  auto m = Client()->SearchLdapUsers(mixed, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 5u);
  EXPECT_FALSE(m->front().Login.empty()) << "attribute names match without regard to case";
}

TEST_F(LdapTest, SearchFailures) {
  auto all = Source();
  all.SearchFilter = "(objectClass=inetOrgPerson)";
  EXPECT_TRUE(HasKey(Client()->SearchLdapUsers(all, 0).error(), "error.ldap.user.has.empty.login"));
  auto bad = Source();
  bad.SearchFilter = "(uid=";
  EXPECT_TRUE(HasKey(Client()->SearchLdapUsers(bad, 0).error(), "error.failed.execute.users.ldap.search.query"));
  auto wrongAdmin = Client()->SearchLdapUsers(Source(false, "not-the-password"), 0);
  ASSERT_FALSE(wrongAdmin);
  EXPECT_TRUE(HasKey(wrongAdmin.error(), "error.ldap.admin.credentials.do.not.work"));
  EXPECT_THAT(wrongAdmin.error().Message(), ::testing::StartsWith("failed get ldap conn; error: "));
  auto noPass = Source();
  noPass.AdminPassEncrypted.reset();
  EXPECT_THAT(Client()->SearchLdapUsers(noPass, 0).error().Message(),
              ::testing::HasSubstr("admin pass encrypted is invalid"));
}

TEST_F(LdapTest, CertificatesAreCheckedUnlessSwitchedOff) {
  auto untrusted = NewLdapV3Impl(log::Logger(), kKeyHex, LdapOptions{.caFile = "/etc/ssl/certs/ca-certificates.crt"});
  auto refused = untrusted->SearchLdapUsers(Source(true), 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasKey(refused.error(), "error.cant.connect.to.ldap.server"));
  EXPECT_TRUE(Client({.skipTLSVerify = true})->SearchLdapUsers(Source(true), 0));
}

TEST_F(LdapTest, UnreachableAndStalledServers) {
  auto [closedFd, closed] = zc::testing::RefusingLoopbackPort();
  auto src = Source();
  src.Port = closed;
  auto t0 = std::chrono::steady_clock::now();
  auto err = Client()->UserIdentification(src, "alice", "", "alice-pass");
  EXPECT_TRUE(HasKey(err, "error.cant.connect.to.ldap.server")) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);

  // A peer that accepts and never answers: the bind of a login, a listing and a TLS handshake
  // each end at their own limit.
  auto [fd, port] = zc::testing::ListenLoopback();
  auto client = Client({.limits = {.connect = 1s, .login = 2s, .listing = 3s}});
  struct Row {
    const char* name;
    bool ssl;
    std::function<Error(const model::LdapSource&)> call;
    std::chrono::milliseconds limit;
  } rows[] = {
      {"login", false, [&](const model::LdapSource& s) { return client->UserIdentification(s, "alice", "", "x"); }, 2s},
      {"listing", false, [&](const model::LdapSource& s) { return client->SearchLdapUsers(s, 0).error(); }, 3s},
      {"connection test", false, [&](const model::LdapSource& s) { return client->TestLdapConn(s); }, 2s},
      {"TLS handshake", true, [&](const model::LdapSource& s) { return client->SearchLdapUsers(s, 0).error(); }, 1s},
  };
  for (const auto& r : rows) {
    auto s = Source(r.ssl);
    s.Port = port;
    t0 = std::chrono::steady_clock::now();
    auto err = r.call(s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(err) << r.name;
    // The server that never answered could not be reached; nothing was said of the credentials.
    EXPECT_TRUE(HasKey(err, "error.cant.connect.to.ldap.server")) << r.name << ": " << err.Message();
    EXPECT_FALSE(HasKey(err, "error.ldap.admin.credentials.do.not.work")) << r.name << ": " << err.Message();
    EXPECT_GE(took, r.limit - 100ms) << r.name;
    EXPECT_LT(took, r.limit + 3s) << r.name;
  }
  close(fd);
  close(closedFd);
}

// A directory that stops answering (slapd frozen, its connections open): each wait for its answer
// (the bind, the next page, a member's login) ends at the stall limit with the error of a server
// that cannot be reached, however much of the listing's hour is left. A listing whose directory
// goes on answering runs past that limit in total: a pause shorter than it, and the time the
// caller takes over each page, end nothing. Once the directory runs again, the next listing
// answers.
TEST_F(LdapTest, ADirectoryThatStopsAnsweringEndsAListingAtTheStallLimit) {
  using Clock = std::chrono::steady_clock;
  appservices::user::testing::PrivateSlapd directory(1500, 1);  // three pages of users; a group of them all
  auto src = directory.Source("frozen");
  ASSERT_FALSE(src.EncryptAdminPass(kKeyHex));
  src.AdminPass.clear();
  auto client = Client({.limits = {.stall = 1s}});
  Clock::time_point frozen;
  auto freeze = [&] {
    directory.Freeze();
    frozen = Clock::now();
  };
  int pages = 0;
  // The members' logins are read on a connection of their own, after the group search's: the
  // directory, reached through a relay, stops once the second connection has begun.
  zc::testing::FaultRelay relay(directory.Port());
  auto relayed = src;
  relayed.Port = relay.Port();
  struct Row {
    const char* name;
    std::function<Error()> call;
    int pagesRead;
    const char* stoppedAt;
  } rows[] = {
      {"a listing's bind", [&] { freeze(); return ErrOf(client->SearchLdapUsers(src, 100)); }, 0,
       "failed authenticate admin into ldap server"},
      {"the second page of a listing",
       [&] {
         return ErrOf(client->SearchLdapUsers(src, 0, [&](std::span<const model::LdapUser>) {
           if (++pages == 1) freeze();
         }));
       },
       1, "failed execute users ldap search query"},
      {"a group listing", [&] { freeze(); return ErrOf(client->SearchLdapGroupsWithEnrichedMembers(src)); }, 0,
       "failed authenticate admin into ldap server"},
      {"the members' logins",
       [&] {
         std::thread stopper([&] {
           zc::testing::Eventually([&] { return relay.Accepted() >= 2; }, 10s, 1ms);
           std::this_thread::sleep_for(50ms);  // the bind answered, the logins (some 400 ms) under way
           freeze();
         });
         auto groups = client->SearchLdapGroupsWithEnrichedMembers(relayed);
         stopper.join();
         return ErrOf(groups);
       },
       0, "failed get user login for DN uid="},
      {"a connection test", [&] { freeze(); return client->TestLdapConn(src); }, 0,
       "failed authenticate admin into ldap server"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pages = 0;
    // The directory runs again after a while whatever the client does, so that a client that
    // waits on fails the row rather than hangs the test.
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread thaw([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return ended; })) directory.Thaw();
    });
    Error err = r.call();
    const auto took = Clock::now() - frozen;
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    thaw.join();
    directory.Thaw();
    ASSERT_TRUE(err) << "the listing went on while the directory was stopped";
    EXPECT_TRUE(HasKey(err, "error.cant.connect.to.ldap.server")) << err.Message();
    EXPECT_THAT(err.Message(), ::testing::HasSubstr(r.stoppedAt));
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("no answer within 1s"));
    EXPECT_GE(took, 1s - 50ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(pages, r.pagesRead);
    auto back = client->SearchLdapUsers(src, 100);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->size(), 100u);
  }

  // Over each page the caller takes more than the limit, and before each next page the directory
  // stops for half of it.
  pages = 0;
  std::vector<std::thread> thaws;
  const auto t0 = Clock::now();
  auto all = client->SearchLdapUsers(src, 0, [&](std::span<const model::LdapUser>) {
    ++pages;
    std::this_thread::sleep_for(1100ms);
    directory.Freeze();
    thaws.emplace_back([&] {
      std::this_thread::sleep_for(500ms);
      directory.Thaw();
    });
  });
  for (auto& t : thaws) t.join();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 1500u);
  EXPECT_EQ(pages, 3);
  EXPECT_GT(Clock::now() - t0, 3s);
  auto groups = client->SearchLdapGroupsWithEnrichedMembers(src);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 1u);
  ASSERT_EQ(groups->front().Member.size(), 1500u);
  for (const auto& m : groups->front().Member) ASSERT_FALSE(m.Login.empty()) << m.DN;
}

// The reader account of dc=bulk,dc=test sees 100 entries of an unpaged search; the client's
// paged searches read all 1100, and a size limit bounds the pages together.
TEST_F(LdapTest, PagedSearchesReadLargeDirectoriesWhole) {
  auto bulk = Source();
  bulk.AdminName = "cn=reader,dc=bulk,dc=test";
  bulk.AdminPass = "reader-secret";
  ASSERT_FALSE(bulk.EncryptAdminPass(kKeyHex));
  bulk.SearchBaseDN = "dc=bulk,dc=test";
  bulk.SearchFilter = "(uid=*)";
  for (int limit : {0, 1, 100, 700}) {
    auto users = Client()->SearchLdapUsers(bulk, limit);
    ASSERT_TRUE(users) << limit << ": " << users.error().Message();
    EXPECT_EQ(users->size(), limit == 0 ? 1100u : static_cast<size_t>(limit)) << limit;
    std::set<std::string> logins;
    for (const auto& u : *users) logins.insert(u.Login);
    EXPECT_EQ(logins.size(), users->size()) << "no page is read twice";
  }
}

// The capped account of dc=bulk,dc=test sees 100 entries of any search, as slapd's default
// limits (500 entries) bound every account but its administrator, paged searches included. A
// search for every user that the directory cuts short fails: the synchronisation takes its
// answer for the whole directory, and would take the users beyond the cut for gone. A listing
// that asked for a number of users shows what the directory gave.
TEST_F(LdapTest, ASearchForEveryUserThatTheDirectoryCutsShortFails) {
  auto capped = Source();
  capped.AdminName = "cn=capped,dc=bulk,dc=test";
  capped.AdminPass = "capped-secret";
  ASSERT_FALSE(capped.EncryptAdminPass(kKeyHex));
  capped.SearchBaseDN = "dc=bulk,dc=test";
  capped.SearchFilter = "(uid=*)";
  // Page by page, as the synchronisation reads.
  auto all = Client()->SearchLdapUsers(capped, 0, [](std::span<const model::LdapUser>) {});
  ASSERT_FALSE(all) << "read " << all->size() << " users as if they were all";
  EXPECT_TRUE(HasKey(all.error(), "error.failed.execute.users.ldap.search.query")) << all.error().Message();
  EXPECT_THAT(all.error().Message(), ::testing::HasSubstr("Size limit exceeded"));
  struct Row {
    int limit;
    size_t got;
  } rows[] = {{1, 1}, {50, 50}, {100, 100}, {700, 100}};
  for (const auto& r : rows) {
    auto some = Client()->SearchLdapUsers(capped, r.limit);
    ASSERT_TRUE(some) << r.limit << ": " << some.error().Message();
    EXPECT_EQ(some->size(), r.got) << r.limit;
  }
  EXPECT_FALSE(Client()->TestLdapConn(capped));
}

TEST_F(LdapTest, GroupsWithTheirMembers) {
  auto groups = Client()->SearchLdapGroupsWithEnrichedMembers(Source());
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  for (const auto& g : *groups) {
    if (g.Name == "Staff") {
      EXPECT_EQ(g.DN, "cn=Staff,ou=groups,dc=example,dc=test");
      ASSERT_EQ(g.GUID.size(), 16u);
      EXPECT_EQ(g.GUID[15], 15);
      std::map<std::string, std::string> members;
      for (const auto& m : g.Member) members[m.DN] = m.Login;
      EXPECT_EQ(members["uid=alice,ou=people,dc=example,dc=test"], "alice");
      EXPECT_EQ(members["uid=bob,ou=people,dc=example,dc=test"], "bob");
      EXPECT_EQ(members.count("cn=gone,ou=people,dc=example,dc=test"), 1u);
      EXPECT_EQ(members["cn=gone,ou=people,dc=example,dc=test"], "") << "a member without a login keeps it empty";
    } else {
      EXPECT_EQ(g.Name, "Empty");
      EXPECT_TRUE(g.Member.empty());
      EXPECT_TRUE(g.GUID.empty());
    }
  }
  auto plain = Client()->SearchLdapGroups(Source());
  ASSERT_TRUE(plain);
  for (const auto& g : *plain) {
    for (const auto& m : g.Member) EXPECT_EQ(m.Login, "");
  }
}

TEST_F(LdapTest, PasswordChecks) {
  auto c = Client();
  struct Row {
    const char* name;
    std::string login, dn, password;
    bool ok;
    const char* key;
  } rows[] = {
      {"found by login", "alice", "", "alice-pass", true, ""},
      {"given DN", "alice", "uid=alice,ou=people,dc=example,dc=test", "alice-pass", true, ""},
      {"wrong password", "alice", "", "bob-pass", false, ""},
      {"empty password", "alice", "", "", false, ""},
      {"login with filter characters", "star*(user)", "", "star-pass", true, ""},
      {"a bare asterisk is no wildcard", "*", "", "alice-pass", false, ""},
      {"filter injection", "alice)(|(uid=*", "", "alice-pass", false, ""},
      {"injection with the right password", "*)(uid=alice", "", "alice-pass", false, ""},
      {"login found twice", "twin", "", "twin-pass", false, "error.ldap.login.not.unique"},
      {"unknown login", "nobody", "", "x", false, ""},
  };
  for (const auto& r : rows) {
    auto err = c->UserIdentification(Source(), r.login, r.dn, r.password);
    EXPECT_EQ(!err, r.ok) << r.name << ": " << (err ? err.Message() : "");
    if (*r.key) EXPECT_TRUE(HasKey(err, r.key)) << r.name;
  }
  EXPECT_THAT(c->UserIdentification(Source(), "nobody", "", "x").Message(),
              ::testing::HasSubstr("user with login: nobody not found on ldap server"));
  EXPECT_THAT(c->UserIdentification(Source(), "alice)(|(uid=*", "", "x").Message(),
              ::testing::HasSubstr("not found on ldap server"))
      << "the injected filter matches no entry, rather than all of them";
}

// A user found by login asks the directory for that login alone, escaped, within the source's
// own filter: an entry elsewhere without a login (which fails a listing) is not read, and the
// login cannot widen the search.
TEST_F(LdapTest, AUserFoundByLoginIsAskedForAlone) {
  auto s = Source();
  s.SearchFilter = "(objectClass=inetOrgPerson)";  // cn=nologin matches too
  ASSERT_FALSE(Client()->SearchLdapUsers(s, 0)) << "the listing meets the entry without a login";
  struct Row {
    const char* name;
    std::string login;
    std::string dn;  // empty: not found once
    const char* text;
  } rows[] = {
      {"plain", "alice", "uid=alice,ou=people,dc=example,dc=test", ""},
      {"filter characters", "star*(user)", "uid=star*(user),ou=people,dc=example,dc=test", ""},
      {"a bare asterisk", "*", "", "expected 1, received 0 response"},
      {"an injected filter", "alice)(|(uid=*", "", "expected 1, received 0 response"},
      {"a login held twice", "twin", "", "expected 1, received 2 response"},
  };
  for (const auto& r : rows) {
    auto found = Client()->FindUserByLogin(s, r.login);
    if (r.dn.empty()) {
      ASSERT_FALSE(found) << r.name << ": " << found->DN;
      EXPECT_THAT(found.error().Message(), ::testing::HasSubstr(r.text)) << r.name;
      continue;
    }
    ASSERT_TRUE(found) << r.name << ": " << found.error().Message();
    EXPECT_EQ(found->DN, r.dn) << r.name;
    EXPECT_EQ(found->Login, r.login) << r.name;
  }
}

// The stand-in of tests answers from the document in the search filter and reaches no server.
TEST(FakeLdap, AnswersFromTheSourceDocument) {
  model::LdapSource s;
  s.AdminPass = "whatever";
  ASSERT_FALSE(s.EncryptAdminPass(kKeyHex));
  s.SearchFilter = R"({
    "all": {"Group": {"dn": "", "name": ""}, "Users": [{"dn": "uid=a,o=x", "login": "a", "name": "A"},
                                                       {"dn": "uid=b,o=x", "login": "b", "name": "B"}]},
    "g1": {"Group": {"dn": "cn=g1,o=x", "name": "g1", "guid": "AAE=", "member": [{"dn": "uid=a,o=x", "login": "a"}]},
           "Users": []}
  })";
  auto fake = NewFakeLdapImpl(kKeyHex);
  auto users = fake->SearchLdapUsers(s, 1);
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 2u) << "the limit is not applied";
  EXPECT_EQ((*users)[1].Name, "B");
  auto groups = fake->SearchLdapGroupsWithEnrichedMembers(s);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u) << "never the entry \"all\"";
  EXPECT_EQ((*groups)[0].DN, "cn=g1,o=x");
  EXPECT_EQ((*groups)[0].GUID, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ((*groups)[0].Member.at(0).Login, "a");
  EXPECT_FALSE(fake->TestLdapConn(s));
  EXPECT_FALSE(fake->UserIdentification(s, "a", "", "any password"));

  auto bad = s;
  bad.SearchFilter = "(uid=*)";
  EXPECT_FALSE(fake->SearchLdapUsers(bad, 0));
  auto noPass = s;
  noPass.AdminPassEncrypted.reset();
  EXPECT_THAT(fake->UserIdentification(noPass, "a", "", "x").Message(),
              ::testing::HasSubstr("failed decrypt admin pass in fake requester: "));
}

}  // namespace
}  // namespace zc::services::user
