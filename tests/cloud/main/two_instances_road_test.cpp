// Two local-zarnexcloud processes behind one address, as a site that grows runs them: each started
// as scripts/run starts one, from the same files, on one PostgreSQL, one Redis and one
// nats-server, with listeners of its own (zarnexdata beside the first). A user's road goes
// through either of them at random; what one of them did holds on the other the next moment:
// - a session ended, a user blocked or deleted, a password set through one: the other refuses the
//   tokens that came before, though it answered them a moment earlier;
// - the tokens one signs serve on the other, a refresh token once across both, and failed logins
//   count against one limit across both;
// - the cron manager's jobs, with an installation type that elects a leader: each due run once, on
//   the leader; when the leader is killed, the other takes the lead once the lock lapses;
// - a picture stored through one instance's uploader is served by its link through the other's;
// - a site connected to one instance's tunnel server is found by its users through the other's back
//   end, and its roles changed through either reach it; when the first is killed, the site connects
//   to the other, where the back end then finds it, and the changes made then reach it.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/zarnexrp/fake_agent.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/pg/pool.h"
#include "common/uuid.h"
#include "fixtures.h"
#include "scripted_run.h"
#include "started_backend.h"
#include "support/redis_server.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace scripted_run;

// The first instance (with zarnexdata) and the second beside it, both serving.
struct TwoInstances {
  Programs a;
  Programs b{a, Programs::Beside{}};
  Client c;

  void Start() {
    ASSERT_NO_FATAL_FAILURE(a.Start());
    ASSERT_NO_FATAL_FAILURE(b.Start());
  }
  http::testing::Response V3(const Programs& at, std::string_view method, const std::string& path,
                             const std::string& auth = "", std::string_view body = "") const {
    return c.Do(at.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body);
  }
  http::testing::Response Login(const Programs& at, const std::string& email, const std::string& password,
                                const std::string& client) const {
    return V3(at, "POST", "/users/login", "",
              bj::serialize(bj::object{{"email", email}, {"password", password}, {"clientID", client}}));
  }
  std::string Admin(const Programs& at, const std::string& client) const {
    auto r = Login(at, "Admin1", a.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD"), client);
    EXPECT_EQ(r.status, 200) << r.body;
    return Bearer(Str(Json(r), "accessToken"));
  }
  // A user the administrator makes through the given instance: (id, e-mail).
  std::pair<int64_t, std::string> NewUser(const Programs& at, const std::string& admin, const std::string& name,
                                          const std::string& password) const {
    const std::string email = name + "-" + std::to_string(::getpid()) + "-" + *NewUUIDv4() + "@example.test";
    auto made = V3(at, "POST", "/users", admin, bj::serialize(bj::object{{"login", email}, {"password", password}}));
    EXPECT_EQ(made.status, 200) << made.body;
    return {Int(Json(made), "id"), email};
  }
};

constexpr const char* kPassword = "First-Passw0rd!x";

// Both instances started at once, on a database whose built-in administrator is still to be made
// (the schema made by an earlier start without its password): each serves, and the administrator
// is made once. Their starts are held just before the administrators' step until both have come
// to it, as two machines that boot together reach it at the same moment.
TEST(TwoInstances, StartedAtOnceBothServeAndTheAdministratorIsMadeOnce) {
  Programs a;
  const std::string password = a.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD");
  a.SetCloud("ZARNEXCLOUD_ADMIN1_PASSWORD", "");
  ASSERT_NO_FATAL_FAILURE(a.StartCloud());
  a.Stop();
  a.SetCloud("ZARNEXCLOUD_ADMIN1_PASSWORD", password);
  Programs b{a, Programs::Beside{}};

  auto pool = pg::Pool::New(a.Cloud().at("ZARNEXCLOUD_DB_URL"), {.max_open = 2, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto count = [&](const std::string& sql) {
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic(sql), {});
    EXPECT_TRUE(rs) << sql << ": " << rs.error().Message();
    return rs && rs->Rows() > 0 ? std::string(rs->At(0, 0).text()) : std::string();
  };
  ASSERT_EQ(count("SELECT count(*) FROM users WHERE lower(email) = 'admin1'"), "0");
  auto hold = (*pool)->Acquire(Context());
  ASSERT_TRUE(hold) << hold.error().Message();
  ASSERT_FALSE((*hold)->RunScript(Context(), "BEGIN; LOCK TABLE user_create_announcement IN ACCESS EXCLUSIVE MODE"));
  ASSERT_NO_FATAL_FAILURE(a.LaunchCloud());
  ASSERT_NO_FATAL_FAILURE(b.LaunchCloud());
  const bool both = zc::testing::Eventually(
      [&] {
        return count("SELECT count(*) FROM pg_locks WHERE relation = 'user_create_announcement'::regclass AND "
                     "NOT granted") == "2";
      },
      180s, 20ms);
  ASSERT_FALSE((*hold)->RunScript(Context(), "ROLLBACK"));
  hold->Reset();
  ASSERT_TRUE(both) << "the starts never both came to the administrators: " << a.CloudOut() << b.CloudOut();
  ASSERT_NO_FATAL_FAILURE(a.AwaitCloud());
  ASSERT_NO_FATAL_FAILURE(b.AwaitCloud());

  EXPECT_EQ(count("SELECT count(*) FROM users WHERE lower(email) = 'admin1'"), "1");
  Client c;
  for (const Programs* at : {&a, &b}) {
    auto r = c.Do(at->backend, "POST", "/api/v3/zc-backend/users/login", kJSON,
                  bj::serialize(bj::object{{"email", "Admin1"}, {"password", password}, {"clientID", "cli"}}));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST(TwoInstances, WhatOneEndsTheOtherRefusesTheNextMoment) {
  TwoInstances t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string admin = t.Admin(t.a, "admin-a");

  // What the first does to the user (with his own token or the administrator's).
  struct Case {
    const char* name;
    std::string method, path, body;
    bool own_token;
    // Ended sessions alone: each process remembers a live session for a minute, and the other
    // hears of the end over the queue, a moment after the answer, not when its memory lapses.
    bool heard = false;
    std::string api = "/api/v3/zc-backend";
  };
  const std::vector<Case> cases = {
      {"he signs out", "POST", "/users/logout", "", true, true},
      {"he ends all his sessions", "DELETE", "/users/{id}/sessions", "", true, true, "/api/v1"},
      {"he ends the session he chose", "DELETE", "/users/{id}/sessions", R"({"sessionIDs":[{session}]})", true, true},
      {"he changes his password", "POST", "/users/changePassword",
       bj::serialize(bj::object{{"clientId", "road"}, {"oldPassword", kPassword}, {"newPassword", "Other-Passw0rd!x"}}),
       true},
      {"the administrator sets his password", "PUT", "/users/{id}/password", R"({"password":"Set-Passw0rd!xy"})", false},
      {"the administrator blocks him", "PATCH", "/users/{id}/block", R"({"isBlocked":true})", false},
      {"the administrator deletes him", "DELETE", "/users/{id}", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [id, email] = t.NewUser(t.a, admin, "leaver", kPassword);
    auto login = t.Login(t.a, email, kPassword, "road");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string own = Bearer(Str(Json(login), "accessToken"));
    // Both answer his token: each has checked his session now.
    ASSERT_EQ(t.V3(t.a, "GET", "/me", own).status, 200);
    ASSERT_EQ(t.V3(t.b, "GET", "/me", own).status, 200);

    std::string path = k.path, body = k.body;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, std::to_string(id));
    if (auto at = body.find("{session}"); at != std::string::npos) {
      auto listed = t.c.Do(t.a.backend, "GET", "/api/v1/users/" + std::to_string(id) + "/sessions", own);
      ASSERT_EQ(listed.status, 200) << listed.body;
      const bj::value page = Json(listed);
      const auto* sessions = page.is_object() ? page.as_object().if_contains("resultObject") : nullptr;
      ASSERT_TRUE(sessions && sessions->is_array() && sessions->as_array().size() == 1) << listed.body;
      body.replace(at, 9, std::to_string(Int(sessions->as_array().at(0), "id")));
    }
    auto done = t.c.Do(t.a.backend, k.method, k.api + path, (k.own_token ? own : admin) + (body.empty() ? "" : kJSON),
                       body);
    ASSERT_EQ(done.status, 200) << done.body;

    EXPECT_EQ(t.V3(t.a, "GET", "/me", own).status, 401);
    if (k.heard) {
      // Well inside the minute that the second remembers the session it checked a moment ago.
      EXPECT_TRUE(zc::testing::Eventually([&] { return t.V3(t.b, "GET", "/me", own).status == 401; },
                                          std::chrono::seconds(10)))
          << "the second still serves the token: " << t.V3(t.b, "GET", "/me", own).body;
    } else {
      auto other = t.V3(t.b, "GET", "/me", own);
      EXPECT_EQ(other.status, 401) << "the second still serves the token: " << other.body;
    }
    EXPECT_EQ(t.V3(t.b, "POST", "/auth/tokens", Bearer(Str(Json(login), "refreshToken"))).status / 100, 4);
  }
}

TEST(TwoInstances, TokensAndLoginAttemptsCountAcrossBoth) {
  TwoInstances t;
  // The account's block after failed logins is on; its window is Redis-kept.
  t.a.SetCloud("ZARNEXCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", "true");
  t.b.SetCloud("ZARNEXCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", "true");
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string admin = t.Admin(t.a, "admin-a");
  const std::string email = t.NewUser(t.b, admin, "guesser", kPassword).second;

  {
    SCOPED_TRACE("a token of the first serves on the second, a refresh token once across both");
    auto login = t.Login(t.a, email, kPassword, "tokens");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(t.V3(t.b, "GET", "/me", Bearer(Str(Json(login), "accessToken"))).status, 200);
    const std::string refresh = Bearer(Str(Json(login), "refreshToken"));
    auto renewed = t.V3(t.b, "POST", "/auth/tokens", refresh);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(t.V3(t.a, "POST", "/auth/tokens", refresh).status, 401) << "a refresh token served twice";
    EXPECT_EQ(t.V3(t.a, "GET", "/me", Bearer(Str(Json(renewed), "accessToken"))).status, 200);
  }
  {
    SCOPED_TRACE("failed logins through both count against one limit");
    const int limit = 5;
    for (int i = 0; i < limit; ++i) {
      auto wrong = t.Login(i % 2 ? t.b : t.a, email, "Wrong-Passw0rd!x", "guess");
      EXPECT_EQ(wrong.status, 401) << i << ": " << wrong.body;
    }
    for (const Programs* at : {&t.b, &t.a}) {
      auto refused = t.Login(*at, email, kPassword, "guess");
      EXPECT_EQ(refused.status, 403) << refused.body;
      EXPECT_EQ(ErrorKey(refused), "error.user.temporarily.blocked.for.login") << refused.body;
    }
  }
}

TEST(TwoInstances, ASiteOnOneIsFoundThroughTheOtherAndMovesWhenItsInstanceIsKilled) {
  TwoInstances t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string admin = t.Admin(t.b, "admin-b");
  auto code = t.V3(t.a, "POST", "/domainAddTokens", admin);
  ASSERT_EQ(code.status, 200) << code.body;
  auto made = t.V3(t.a, "POST", "/domains", "",
                   R"({"userCode":")" + Str(Json(code), "token") + R"(","name":"Quay","systemType":"ZarnexNext"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t domain = Int(Json(made), "domainId");
  const std::string domainToken = Str(Json(made), "domainToken");
  auto one = t.V3(t.b, "GET", "/domains/" + std::to_string(domain), admin);
  ASSERT_EQ(one.status, 200) << one.body;
  const int64_t domainNode = Int(Json(one), "domainNodeId");
  auto role = t.V3(t.b, "POST", "/roles/domain", admin, R"({"name":"quay-viewer","permissions":["viewWebClient"]})");
  ASSERT_EQ(role.status, 201) << role.body;
  const int64_t viewer = Int(Json(role), "id");
  zrp::testing::Site site;
  // A role given to a new user on the domain, through the given instance: the site is told.
  auto give_role = [&](const Programs& at, const std::string& name) {
    const std::string email = t.NewUser(at, admin, name, kPassword).second;
    auto policy = t.V3(at, "POST", "/policies", admin,
                       fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}})", domainNode, viewer, email));
    EXPECT_EQ(policy.status, 200) << policy.body;
  };
  // Whether the site is told of its security once more than `before` times.
  constexpr std::string_view kPush = "POST /api/v1/cc/domain/security";
  auto told = [&](int before) { return zc::testing::Eventually([&] { return site.CountOf(kPush) > before; }); };

  // The site's web client where the given instance's back end says it is: the public side of
  // the tunnel server that holds the site's connection, which alone can forward through it.
  auto web_client_url = [&](const Programs& at) {
    auto told = t.V3(at, "GET", "/public/domains/" + std::to_string(domain) + "/webclienturl", admin);
    EXPECT_EQ(told.status, 200) << told.body;
    return Str(Json(told), "publicURL");
  };
  auto names = [](const std::string& url, const Programs& holder) {
    return url.find("//127.0.0.1:" + std::to_string(holder.tunnel_public) + "/") != std::string::npos;
  };
  auto open = [&](const std::string& url, const Programs& holder) {
    const auto path = url.find('/', url.find("//") + 2);
    if (path == std::string::npos) return http::testing::Response{};
    return t.c.Do(holder.tunnel_public, "GET", url.substr(path) + "/index.html", admin);
  };
  {
    SCOPED_TRACE("the site's agent on the first, its users through the second");
    zrp::testing::FakeAgent agent(t.a.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(domain) + "_0_"));
    const std::string url = web_client_url(t.b);
    EXPECT_TRUE(names(url, t.a)) << url;
    auto reached = open(url, t.a);
    EXPECT_EQ(reached.status, 200) << reached.body;
    EXPECT_NE(site.LastHeadOf("GET ").find("/index.html"), std::string::npos);
    for (const Programs* at : {&t.a, &t.b}) {
      const int before = site.CountOf(kPush);
      give_role(*at, "viewer");
      EXPECT_TRUE(told(before)) << "a role given through " << at->backend << " never reached the site";
    }
    // The first dies as a machine that fails: its agent's connection goes with it.
    t.a.KillCloud();
  }
  {
    SCOPED_TRACE("the site's agent on the second, once the first is gone");
    zrp::testing::FakeAgent agent(t.b.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(domain) + "_0_"));
    // The killed instance's record of its connection stays in the registry until its lifetime
    // (a minute from its last renewal) ends, and the back end picks one of the domain's records at
    // random: until then it may name the dead instance, or send a push there that the site never
    // gets. The live record alone is left in the end.
    auto records = [&] {
      auto got = zc::testing::RunShell(fmt::format("redis-cli -p {} --scan --pattern 'zrpDomain:{}:*' | wc -l",
                                                   zc::testing::OwnRedisPort(), domain));
      return std::atoi(got.out.c_str());
    };
    EXPECT_TRUE(zc::testing::Eventually([&] { return records() == 1; }, zc::testing::kPatience + std::chrono::seconds(30)));
    const std::string url = web_client_url(t.b);
    EXPECT_TRUE(names(url, t.b)) << url;
    auto reached = open(url, t.b);
    EXPECT_EQ(reached.status, 200) << reached.body;
    // Every role given now reaches the site, not only those sent through its live connection.
    for (int i = 0; i < 4; ++i) {
      const int before = site.CountOf(kPush);
      give_role(t.b, "late-viewer");
      EXPECT_TRUE(told(before)) << "a role given after the move never reached the site";
    }
  }
}

// Tunnel servers on other machines than the back end that asks them: their internal routes admit
// the back end by its internal token alone (no address of the installation is one they admit by,
// here none at all). The second's back end lists the domain's connections on the first's tunnel
// server, names the site's web client there, and its role changes reach the site through it: the
// back end sends its token on each of those calls, where it sent none and every domain read
// answered 500.
TEST(TwoInstances, TunnelServersThatAdmitByTheInternalTokenAloneServeTheBackEndsCalls) {
  TwoInstances t;
  for (Programs* at : {&t.a, &t.b}) at->SetCloud("ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS", "192.0.2.0/24");
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string admin = t.Admin(t.b, "admin-b");
  auto code = t.V3(t.a, "POST", "/domainAddTokens", admin);
  ASSERT_EQ(code.status, 200) << code.body;
  auto made = t.V3(t.a, "POST", "/domains", "",
                   R"({"userCode":")" + Str(Json(code), "token") + R"(","name":"Pier","systemType":"ZarnexNext"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t domain = Int(Json(made), "domainId");
  // Without the token the first's tunnel server refuses the second's question.
  auto bare = t.c.Do(t.a.tunnel_internal, "GET", "/zrp/api/v1/zrpDomainConnections", kJSON,
                     fmt::format(R"({{"domainIds":[{}]}})", domain), true);
  EXPECT_EQ(bare.status, 401) << bare.body;

  zrp::testing::Site site;
  zrp::testing::FakeAgent agent(t.a.agent,
                                {.domain_info = AgentDomainInfo(domain, Str(Json(made), "domainToken")), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(domain) + "_0_"));
  for (const Programs* at : {&t.a, &t.b}) {
    SCOPED_TRACE(at == &t.a ? "through the first" : "through the second");
    auto listed = t.V3(*at, "GET", "/domains", admin);
    EXPECT_EQ(listed.status, 200) << listed.body;
    auto one = t.V3(*at, "GET", "/domains/" + std::to_string(domain), admin);
    ASSERT_EQ(one.status, 200) << one.body;
    auto conns = t.V3(*at, "GET", "/domains/" + std::to_string(domain) + "/zrp-connections", admin);
    EXPECT_EQ(conns.status, 200) << conns.body;
    EXPECT_NE(conns.body.find(std::to_string(domain) + "_0_"), std::string::npos) << conns.body;
    auto url = t.V3(*at, "GET", "/public/domains/" + std::to_string(domain) + "/webclienturl", admin);
    EXPECT_EQ(url.status, 200) << url.body;
    EXPECT_NE(Str(Json(url), "publicURL").find("//127.0.0.1:" + std::to_string(t.a.tunnel_public) + "/"),
              std::string::npos)
        << url.body;
    // A role given on the domain reaches the site through the first's tunnel server.
    auto role = t.V3(*at, "POST", "/roles/domain", admin,
                     fmt::format(R"({{"name":"pier-viewer-{}","permissions":["viewWebClient"]}})", at->backend));
    ASSERT_EQ(role.status, 201) << role.body;
    const std::string email = t.NewUser(*at, admin, "pier", kPassword).second;
    constexpr std::string_view kPush = "POST /api/v1/cc/domain/security";
    const int before = site.CountOf(kPush);
    auto policy = t.V3(*at, "POST", "/policies", admin,
                       fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}})",
                                   Int(Json(one), "domainNodeId"), Int(Json(role), "id"), email));
    EXPECT_EQ(policy.status, 200) << policy.body;
    EXPECT_TRUE(zc::testing::Eventually([&] { return site.CountOf(kPush) > before; }))
        << "the role never reached the site\n" << at->CloudOut().substr(0, 3000);
  }
}

// The uploaders of both keep their files in one folder and their records in one database: an
// avatar stored through the first is served by its link through the second's nginx.
TEST(TwoInstances, APictureStoredThroughOneIsServedThroughTheOther) {
  TwoInstances t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string admin = t.Admin(t.a, "pictures");
  auto me = t.V3(t.a, "GET", "/me", admin);
  ASSERT_EQ(me.status, 200) << me.body;
  const int64_t id = Int(Json(me).at("user"), "userId");
  const fs::path images = t.a.State() / "images";
  fs::create_directories(images);
  const std::string jpeg = uploader::testing::MakeImage(images, 64, 48, "jpg");
  auto avatar = t.c.Do(t.a.backend, "POST", "/api/v3/zc-backend/users/" + std::to_string(id) + "/avatar",
                       admin + "Content-Type: image/jpeg\r\n", jpeg);
  ASSERT_EQ(avatar.status, 200) << avatar.body;
  const std::string link = Str(Json(avatar), "downloadLink");
  const std::string front = "http://127.0.0.1:" + std::to_string(t.a.nginx);
  ASSERT_TRUE(link.starts_with(front + "/")) << link;
  for (const Programs* at : {&t.a, &t.b}) {
    auto got = t.c.Do(at->nginx, "GET", link.substr(front.size()));
    EXPECT_EQ(got.status, 200) << "through " << at->nginx << ": " << got.body.substr(0, 300);
    EXPECT_TRUE(uploader::testing::IsJPEG(got.body));
  }
}

// The probe's job of every second, run by two instances of a type that elects the cron's leader
// (the development file's "local" elects none, and each instance would run every job). The runs
// are appended to a list in the programs' Redis as "<pid> <unix second>".
TEST(TwoInstances, EachDueJobRunsOnceAndTheLeadPassesWhenTheLeaderIsKilled) {
  TwoInstances t;
  const std::string ticks = "two-instances-ticks-" + *NewUUIDv4();
  for (Programs* p : {&t.a, &t.b}) {
    p->SetCloud("ZARNEXCLOUD_TYPE", "unification");
    p->AddProbeEnv("ZC_PROBE_TICKS_KEY=" + ticks);
  }
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string first = std::to_string(t.a.CloudPid()), second = std::to_string(t.b.CloudPid());
  auto runs = [&] {
    auto got = zc::testing::RunShell(fmt::format("redis-cli -p {} LRANGE '{}' 0 -1", zc::testing::OwnRedisPort(), ticks));
    std::vector<std::pair<std::string, int64_t>> out;
    std::istringstream in(got.out);
    for (std::string pid; in >> pid;) {
      int64_t second = 0;
      if (in >> second) out.emplace_back(pid, second);
    }
    return out;
  };
  auto ran_on = [&](const std::string& pid, size_t n) {
    size_t count = 0;
    for (const auto& r : runs()) count += r.first == pid;
    return count >= n;
  };
  // The first started first and leads.
  ASSERT_TRUE(zc::testing::Eventually([&] { return ran_on(first, 3); })) << t.a.CloudOut().substr(0, 3000);
  t.a.KillCloud();
  // Its lock lapses (30 s from its last renewal) and the second takes it at its next step. When it
  // does not, what the second did meanwhile tells why: whether it still runs, the runs recorded,
  // its cron manager's lines and the end of its log (its start's lines tell nothing).
  auto second_story = [&] {
    std::string story = t.b.Running() ? "the second runs" : "the second has ended";
    story += "; runs:";
    for (const auto& [pid, at] : runs()) story += fmt::format(" {}@{}", pid == first ? "first" : pid == second ? "second" : pid, at);
    const std::string out = t.b.CloudOut();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("cron manager") != std::string::npos) story += "\n" + line;
    }
    return story + "\n... the end of its log:\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  };
  EXPECT_TRUE(zc::testing::Eventually([&] { return ran_on(second, 3); }, zc::testing::kPatience + std::chrono::seconds(30)))
      << second_story();
  std::map<int64_t, std::set<std::string>> per_second;
  bool switched = false;
  for (const auto& [pid, at] : runs()) {
    per_second[at].insert(pid);
    switched = switched || pid == second;
    EXPECT_EQ(pid, switched ? second : first) << "a run on the follower while the other led, or on the killed one after";
  }
  for (const auto& [at, pids] : per_second) EXPECT_EQ(pids.size(), 1u) << "the run due at " << at << " ran twice";
}

}  // namespace
}  // namespace zc::cloud::main
