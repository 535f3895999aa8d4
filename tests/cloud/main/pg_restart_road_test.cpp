// The started back end while its PostgreSQL (the test's own) restarts under it, in each way an
// operator or a crash restarts it: pg_ctl restart in fast and in immediate mode, the postmaster
// killed with SIGKILL and started again, shut down for a while, frozen with SIGSTOP. A user logs
// in (API version 3 and version 1), reads with his token, renews it and connects a site (an add
// code and the domain made with it, in one transaction), whose installation then calls with its
// own token; a site's agent registers with the tunnel and a user reaches the site through it; a
// site's event reaches a phone. While the server is away the calls that need it are answered 503
// with Retry-After, never 500, 401 or 403, and nothing is half made; once it is back the same
// program serves everything again, without a restart.
#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/handler/rest/api.h"
#include "cloud/handler/s2s/api.h"
#include "cloud/configsync/handlers/boilerplate/api.h"
#include "cloud/main/admins.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "started_backend.h"
#include "support/document_sweep.h"
#include "support/pgserver.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Ann logs in with her password; her global role may connect sites.
const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (301, 'Ann', 'Ant', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'ann@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u301', 'ann@example.com', 301);
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (301, 60);
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (302, 'Bea', '', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Bea pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'bea@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (22, '1.u302', 'bea@example.com', 302);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES (20, '1.2', 'web', 'web', '"viewWebClient"=>""');
UPDATE global_roles SET permissions = permissions || '"editDomainPolices"=>"", "manageDoaminRoles"=>"", "viewDomainPolices"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
)SQL";

// A text member of the answer's object (of its "resultObject" for version 1).
std::string Member(const std::string& body, std::string_view key) {
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  const auto* o = ec ? nullptr : v.if_object();
  if (const auto* inner = o ? o->if_contains("resultObject") : nullptr; inner && inner->is_object()) {
    o = &inner->as_object();
  }
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The back end on the test's own server, with a pool of the test's to look into its database.
class Program {
 public:
  explicit Program(zc::testing::PrivatePostgres& pg,
                   std::function<void(ServerOptions&, config::Config&, int port)> options = {})
      : pg_(pg), serving_(Configured(pg), {}, std::move(options)) {
    auto pool = pg::Pool::New(pg.URL(), {.max_open = 1, .max_idle = 0});
    EXPECT_TRUE(pool);
    if (pool) pool_ = *pool;
    Sql(kWorld);
  }

  http::testing::Response Do(std::string_view method, std::string_view path, std::string_view headers = "",
                             std::string_view body = "") const {
    std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                      std::string(headers);
    if (method != "GET") raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(serving_.Port()), raw);
  }
  http::testing::Response V3(std::string_view method, std::string_view path, std::string_view headers = "",
                             std::string_view body = "") const {
    return Do(method, "/api/v3/zc-backend" + std::string(path), headers, body);
  }
  int Port() const { return serving_.Port(); }
  void Sql(const std::string& sql) {
    ASSERT_TRUE(pool_);
    Error err = pg::Runner(*pool_, Context()).ExecScript(sql);
    EXPECT_FALSE(err) << err.Message();
  }
  int64_t Int(const std::string& sql) {
    if (!pool_) return -1;
    auto v = pg::Runner(*pool_, Context()).Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v ? *v : -1;
  }

 private:
  static config::Config Configured(zc::testing::PrivatePostgres& pg) {
    config::Config c = BackendConfig(pg.URL(), "pg-restart");
    c.Logs().LogLevel = "fatal";
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().InternalAPIToken = std::string(40, 't');
    c.RateLimit().Burst = 1000;
    c.RateLimit().Limit = 100;
    return c;
  }
  zc::testing::PrivatePostgres& pg_;
  ServingBackend serving_;
  std::shared_ptr<pg::Pool> pool_;
};

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

void ExpectComeAgain(const http::testing::Response& r, std::string_view what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Key(r), "service.unavailable") << r.body;
  EXPECT_EQ(r.Get("retry-after"), "1");
}

// Ann's road: logins of both versions, a read, a renewal and a site connected.
struct Road {
  Program& b;
  std::string access, refresh;
  std::string site;  // the token of the last site connected
  int sites = 0;

  http::testing::Response Login() {
    return b.V3("POST", "/users/login", "",
                R"({"email":"ann@example.com","password":"Ann pass 1!","clientID":"restart-web"})");
  }
  http::testing::Response LoginV1() {
    return b.Do("POST", "/api/v1/users/login", "",
                R"({"email":"ann@example.com","password":"Ann pass 1!","clientId":"restart-v1"})");
  }
  http::testing::Response AddCode() { return b.V3("POST", "/domainAddTokens", Bearer(access)); }

  // Everything serves.
  void Serves(std::string_view phase) {
    SCOPED_TRACE(phase);
    auto in = Login();
    ASSERT_EQ(in.status, 200) << in.body;
    access = Member(in.body, "accessToken");
    refresh = Member(in.body, "refreshToken");
    auto me = b.V3("GET", "/me", Bearer(access));
    EXPECT_EQ(me.status, 200) << me.body;
    auto renewed = b.V3("POST", "/auth/tokens", Bearer(refresh));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    access = Member(renewed.body, "accessToken");
    refresh = Member(renewed.body, "refreshToken");
    EXPECT_EQ(b.V3("GET", "/me", Bearer(access)).status, 200);
    auto code = AddCode();
    ASSERT_EQ(code.status, 200) << code.body;
    const std::string name = "Site " + std::to_string(++sites);
    auto site = b.V3("POST", "/domains", "",
                     R"({"userCode":")" + Member(code.body, "token") + R"(","name":")" + name +
                         R"(","systemType":"ZarnexNext"})");
    EXPECT_EQ(site.status, 200) << site.body;
    this->site = Member(site.body, "domainToken");
    auto event = b.Do("POST", "/zn/api/v2/events", Bearer(this->site),
                      R"({"type":"motion","data":{"timestamp":"20261219T101112"}})");
    EXPECT_EQ(event.status, 201) << event.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND name = '" + name + "'"), 1);
    auto v1 = LoginV1();
    ASSERT_EQ(v1.status, 200) << v1.body;
    auto lists = b.Do("GET", "/api/v1/faceLists", Bearer(Member(v1.body, "accessToken")));
    EXPECT_EQ(lists.status, 200) << lists.body;
  }

  // The server is away: the calls that need it come again, and none leaves a change behind.
  void ComesAgain(std::string_view phase) {
    SCOPED_TRACE(phase);
    ExpectComeAgain(Login(), "login");
    // Version 1 names no key of a 5xx answer.
    auto v1 = LoginV1();
    EXPECT_EQ(v1.status, 503) << v1.body;
    EXPECT_EQ(v1.body, R"({"result":"Error","resultObject":null,"messageKey":"internal.server.error","statusCode":503})");
    EXPECT_EQ(v1.Get("retry-after"), "1");
    ExpectComeAgain(b.V3("GET", "/me", Bearer(access)), "a read");
    ExpectComeAgain(b.V3("POST", "/auth/tokens", Bearer(refresh)), "a renewal");
    ExpectComeAgain(AddCode(), "an add code");
    // A site's calls with its domain token, to API version 3 and to the installations' API: the
    // token is not refused.
    ExpectComeAgain(b.V3("POST", "/notifications/event", "Authorization: " + site + "\r\n", R"({"title":"Alarm","eventData":{}})"),
                    "a site's event");
    auto zn = b.Do("POST", "/zn/api/v2/events", Bearer(site), R"({"type":"motion","data":{"timestamp":"20261219T101112"}})");
    EXPECT_EQ(zn.status, 503) << zn.body;
    EXPECT_EQ(zn.Get("retry-after"), "1");
    // Version 1's reads and renewals, and the introspection zarnexdata asks about a user's token:
    // come again, never a refusal of the token.
    for (const auto& [path, headers, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"/api/v1/faceLists", Bearer(access), ""},
             {"/api/v1/auth/tokens", Bearer(refresh), ""},
             {"/api/v1/auth/introspect", "", R"({"token":")" + access + R"("})"},
             {"/api/v1/auth/introspect-user-token", "", R"({"token":")" + access + R"("})"},
         }) {
      SCOPED_TRACE(path);
      auto r = b.Do(path == "/api/v1/faceLists" ? "GET" : "POST", path, headers, body);
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Get("retry-after"), "1");
    }
    ExpectComeAgain(b.V3("POST", "/users/logout", Bearer(access)), "a logout");
  }
};

TEST(PgRestartRoad, EveryRoadServesAgainAfterEachKindOfRestart) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Program b(pg);
  Road road{b};
  road.Serves("started");

  ASSERT_NO_FATAL_FAILURE(zc::testing::ThroughEachRestart(
      pg, [&](std::string_view phase) { road.Serves(phase); },
      [&](std::string_view phase) { road.ComesAgain(phase); }));

  pg.Kill();
  road.ComesAgain("killed");
  pg.Start();
  road.Serves("started after the kill");

  // Frozen: the requests that reach it wait, and are served once it goes on.
  pg.Stop();
  auto login = std::async(std::launch::async, [&] { return road.Login(); });
  auto code = std::async(std::launch::async, [&] { return road.AddCode(); });
  std::this_thread::sleep_for(300ms);  // the requests' statements wait on the server meanwhile
  pg.Continue();
  auto in = login.get();
  EXPECT_EQ(in.status, 200) << in.body;
  auto made = code.get();
  EXPECT_EQ(made.status, 200) << made.body;
  road.Serves("going on after a freeze");

  const int64_t domains = b.Int("SELECT count(*) FROM domain");
  EXPECT_EQ(domains, road.sites);
}

// A back end with its configuration sync service beside it (its port in sync_port), each
// bounding a database request to half a second.
std::function<void(ServerOptions&, config::Config&, int)> WithShortBoundsAndConfigSync(zc::testing::PrivatePostgres& pg,
                                                                                      int& sync_port) {
  return [&pg, &sync_port](ServerOptions& o, config::Config& c, int port) {
    c.Db().RequestTimeout = 500ms;
    sync_port = WithConfigSync(o, c, port, pg.URL(), c.App().InternalAPIToken, "127.0.0.1:9");
    auto made = o.configsync_config;
    o.configsync_config = [made]() -> Result<configsync::config::Config> {
      auto s = made();
      if (s) s->DBRequestTimeout = 500ms;
      return s;
    };
  };
}

// While the server is away, every operation of the version-1, service-to-service and
// configuration sync documents is asked once as a client asks it, with a live user's and site's
// tokens: each that answers 503 with Retry-After lists that answer, so a generated client knows to
// come again; and enough of them answer it for the check to mean something.
TEST(PgRestartRoad, TheOlderDocumentsListTheComeAgainOfEachOperationThatAnswersIt) {
  namespace sw = zc::testing::sweep;
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  int syncPort = 0;
  Program b(pg, WithShortBoundsAndConfigSync(pg, syncPort));
  Road road{b};
  road.Serves("started");
  pg.Kill();
  for (const auto& [name, spec, port, at_least] :
       {std::tuple{"v1", &zc::rest::api::SpecJSON(), b.Port(), 15}, std::tuple{"zc", &zc::s2s::api::SpecJSON(), b.Port(), 20},
        std::tuple{"configsync", &zc::configsync::boilerplate::SpecJSON(), syncPort, 10}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(*spec);
    const auto walk = sw::Operations(**spec);
    sw::Settings s;
    s.port = port;
    s.auth = [&](const sw::Operation& op) {
      const std::string& token =
          op.security == "RefreshToken" ? road.refresh : op.security == "DomainToken" ? road.site : road.access;
      return Bearer(token) + "X-Service-Token: " + std::string(40, 't') + "\r\n";
    };
    sw::Tally tally;
    int away = 0;
    for (const auto& op : walk.ops) {
      auto ids = [](const std::string&, const std::string&, const std::string&) { return std::vector<std::string>{"1"}; };
      for (const auto& r : sw::Run(s, op, {sw::LegalRequest(walk, op, ids)}, tally)) {
        if (r.status != 503) continue;
        ++away;
        EXPECT_TRUE(r.retry_after) << op.id;
        for (const auto& m : sw::AnswerMismatches(walk, op, r)) ADD_FAILURE() << name << " " << op.id << ": " << m;
      }
    }
    EXPECT_GE(away, at_least) << tally.Line();
  }
  pg.Start();
  road.Serves("started again");
}

// Password recovery while the database is away is answered come-again, and those answers are not
// counted against the caller's address: once the server is back the address has its five mails
// in the window, and only the sixth request is refused. The address is named through the trusted
// loopback proxy, so that no other test's requests count with it.
TEST(PgRestartRoad, RecoveryAnsweredComeAgainIsNotCountedAgainstTheAddress) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Program b(pg, [](ServerOptions&, config::Config& c, int) {
    c.Auth().BlockTooManyPasswordResetAttempts = true;
    c.Auth().TooManyPasswordResetAttemptsLimit = 5;
    c.Auth().TooManyPasswordResetAttemptsIntervalMinutes = 15;
  });
  const std::string address = "198.51.100." + std::to_string(::getpid() % 250 + 1);
  auto recover = [&] {
    return b.V3("POST", "/users/passwordRecovery", "X-Real-Ip: " + address + "\r\n", R"("ann@example.com")");
  };
  pg.ShutDown();
  for (int i = 0; i < 5; ++i) ExpectComeAgain(recover(), "recovery while the database is away");
  pg.Start();
  for (int i = 0; i < 5; ++i) {
    auto r = recover();
    EXPECT_EQ(r.status, 201) << i << ": " << r.body;
  }
  auto sixth = recover();
  EXPECT_EQ(sixth.status, 429) << sixth.body;
  EXPECT_EQ(Key(sixth), "error.password.reset.attempts.limit.reached") << sixth.body;
}

// A server frozen for longer than the requests' bound on the database (ZARNEXCLOUD_DB_REQUEST_TIMEOUT,
// made short here): each request that needs it is answered come-again once its bound passes,
// while the server stays frozen, and once it goes on the same program serves everything again.
TEST(PgRestartRoad, AFrozenServerHoldsARequestNoLongerThanItsBound) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Program b(pg, [](ServerOptions&, config::Config& c, int) { c.Db().RequestTimeout = 500ms; });
  Road road{b};
  road.Serves("started");
  const std::string admin = road.access;

  pg.Stop();
  struct Case {
    const char* what;
    std::function<http::testing::Response()> call;
  } cases[] = {
      {"login", [&] { return road.Login(); }},
      {"a read", [&] { return b.V3("GET", "/me", Bearer(admin)); }},
      {"a domain listing", [&] { return b.V3("GET", "/domains", Bearer(admin)); }},
      {"an add code", [&] { return road.AddCode(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::async(std::launch::async, c.call);
    if (answer.wait_for(zc::testing::kPatience) != std::future_status::ready) {
      pg.Continue();
      ADD_FAILURE() << "the request still waits on the frozen server";
    }
    ExpectComeAgain(answer.get(), c.what);
  }
  // Version 1 names no key of a 5xx answer.
  auto v1 = std::async(std::launch::async, [&] { return road.LoginV1(); });
  if (v1.wait_for(zc::testing::kPatience) != std::future_status::ready) pg.Continue();
  auto v1_answer = v1.get();
  EXPECT_EQ(v1_answer.status, 503) << v1_answer.body;
  EXPECT_EQ(v1_answer.Get("retry-after"), "1");

  pg.Continue();
  road.Serves("going on after the freeze");
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain"), road.sites);
}

// The configuration sync service beside the back end, its database frozen for longer than its
// requests' bound (CONFIG_SYNC_DB_REQUEST_TIMEOUT, made short here): the mirror zarnexdata reads
// and a user's camera map are each answered come-again once the bound passes, while the server
// stays frozen, and served again once it goes on.
TEST(PgRestartRoad, AFrozenServerHoldsAConfigurationSyncRequestNoLongerThanItsBound) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  int syncPort = 0;
  Program b(pg, WithShortBoundsAndConfigSync(pg, syncPort));
  Road road{b};
  road.Serves("started");
  auto call = [&](const std::string& head) {
    return http::testing::RoundTrip(static_cast<uint16_t>(syncPort), head + "Host: t\r\nConnection: close\r\n\r\n");
  };
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"the mirror", "GET /api/v1/configsync/internal/cameras?domainId=1 HTTP/1.1\r\n"},
      {"a user's cameras", "GET /api/v1/configsync/cameras HTTP/1.1\r\n" + Bearer(road.access)},
  };
  for (const auto& c : cases) {
    auto r = call(c.head);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
  }
  pg.Stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::async(std::launch::async, [&] { return call(c.head); });
    if (answer.wait_for(zc::testing::kPatience) != std::future_status::ready) {
      pg.Continue();
      ADD_FAILURE() << "the request still waits on the frozen server";
    }
    ExpectComeAgain(answer.get(), c.what);
  }
  pg.Continue();
  for (const auto& c : cases) {
    auto r = call(c.head);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
  }
  road.Serves("going on after the freeze");
}

// Requests under way when the server restarts: each waits on a lock the test holds (its
// statement has reached the server), the server restarts under it (fast, then immediate), and
// each is answered come-again, with nothing of it stored; then the same requests serve.
TEST(PgRestartRoad, RequestsUnderWayWhenTheServerRestartsAreAskedToComeAgain) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Program b(pg);
  Road road{b};
  road.Serves("started");
  auto own = pg::Pool::New(pg.URL(), {.max_open = 2, .max_idle = 0});
  ASSERT_TRUE(own);
  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    auto code = road.AddCode();
    ASSERT_EQ(code.status, 200) << code.body;
    const std::string name = std::string("Cut ") + mode;
    auto connect = [&] {
      return b.V3("POST", "/domains", "",
                  R"({"userCode":")" + Member(code.body, "token") + R"(","name":")" + name +
                      R"(","systemType":"ZarnexNext"})");
    };
    const int64_t codes = b.Int("SELECT count(*) FROM domain_add_token");
    struct Case {
      const char* what;
      const char* table;
      std::function<http::testing::Response()> call;
      // What the test holds instead of the table's lock, and the waits that show the request
      // waiting on it.
      std::string hold, waits;
    } cases[] = {
        {"login", "users", [&] { return road.Login(); }},
        // The user's row held: the login's lock of the user's sessions (a locking read, before
        // its transaction) waits on it, past the reads of the user that came before.
        {"login at its lock of the user's sessions", "users", [&] { return road.Login(); },
         "SELECT id FROM users WHERE email = 'ann@example.com' FOR UPDATE", "locktype = 'transactionid'"},
        {"a read", "users", [&] { return b.V3("GET", "/me", Bearer(road.access)); }},
        {"a site's connection", "domain", connect},
        {"an add code", "domain_add_token", [&] { return road.AddCode(); }},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto held = pg::Tx::Begin(*own, Context());
      ASSERT_TRUE(held);
      const std::string hold =
          c.hold.empty() ? std::string("LOCK TABLE ") + c.table + " IN ACCESS EXCLUSIVE MODE" : c.hold;
      ASSERT_FALSE(pg::Runner(**held, Context()).ExecScript(hold));
      // Waiters on the locked table beyond those before the request: another wait (work of the
      // program's own, on this table or another) says nothing of the request.
      const std::string waits = c.waits.empty() ? std::string("relation = '") + c.table + "'::regclass" : c.waits;
      const auto waiting = pg::Statement::Dynamic("SELECT count(*)::int8 FROM pg_locks WHERE NOT granted AND " + waits);
      auto before = pg::Runner(**own, Context()).Get<int64_t>(waiting);
      ASSERT_TRUE(before) << before.error().Message();
      auto answer = std::async(std::launch::async, c.call);
      ASSERT_TRUE(zc::testing::Eventually([&] {
        auto n = pg::Runner(**own, Context()).Get<int64_t>(waiting);
        return n && *n > *before;
      }, zc::testing::kPatience, 10ms)) << "the request never waited on the lock";
      ASSERT_TRUE(pg.Restart(mode));
      held->reset();
      auto r = answer.get();
      ExpectComeAgain(r, c.what);
    }
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_add_token"), codes) << "a code was stored";
    // The cut connection left nothing: its code connects the site when the client comes again.
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE name = '" + name + "'"), 0);
    auto again = connect();
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE name = '" + name + "'"), 1);
    road.Serves("after the restart");
  }
}

// A site's agent registers with the program's tunnel server once the database is back, and a
// user reaches the site through it with his own token; while the server is away a registration
// is refused and the agent is free to dial again.
TEST(PgRestartRoad, ASitesAgentRegistersAndItsUserReachesItOnceTheServerIsBack) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  int agentPort = 0, pubPort = 0, syncPort = 0;
  Program b(pg, [&](ServerOptions& o, config::Config& c, int port) {
    WithTunnel(o, c, port);
    agentPort = o.zrp_ports.agent;
    pubPort = o.zrp_ports.pub;
    syncPort = WithConfigSync(o, c, port, pg.URL(), c.App().InternalAPIToken,
                              "127.0.0.1:" + std::to_string(o.zrp_ports.internal));
  });
  Road road{b};
  road.Serves("started");
  auto code = road.AddCode();
  ASSERT_EQ(code.status, 200) << code.body;
  auto site = b.V3("POST", "/domains", "",
                   R"({"userCode":")" + Member(code.body, "token") + R"(","name":"Harbour","systemType":"ZarnexNext"})");
  ASSERT_EQ(site.status, 200) << site.body;
  boost::system::error_code ec;
  const int64_t domain = bj::parse(site.body, ec).at("domainId").as_int64();
  const std::string domainToken = Member(site.body, "domainToken");
  const std::string d = std::to_string(domain);
  b.Sql("UPDATE domain SET vms_version = '{\"product_name\":\"ZarnexNext\",\"version\":\"4.6.2.0\"}' WHERE id = " + d);
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  auto given = b.V3("POST", "/policies/bulk", Bearer(road.access),
                    fmt::format(R"([{{"domainNodeId":{},"roleNodeId":20,"userEmail":"bea@example.com"}}])", node));
  ASSERT_EQ(given.status, 200) << given.body;
  zrp::testing::Site vms;
  const zrp::testing::FakeAgentOptions agentOptions{.domain_info = AgentDomainInfo(domain, domainToken),
                                                    .site_port = vms.Port()};

  // The configuration sync service's mirror of the site, read as zarnexdata reads it.
  auto mirror = [&] {
    return http::testing::RoundTrip(static_cast<uint16_t>(syncPort),
                                    "GET /api/v1/configsync/internal/cameras?domainId=" + d +
                                        " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  };
  auto mirrored = mirror();
  EXPECT_EQ(mirrored.status, 200) << mirrored.body;
  auto cameras = [&](const std::string& token) {
    return http::testing::RoundTrip(static_cast<uint16_t>(syncPort),
                                    "GET /api/v1/configsync/cameras HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                        Bearer(token) + "\r\n");
  };
  auto sync = [&] {
    return http::testing::RoundTrip(
        static_cast<uint16_t>(syncPort),
        "POST /api/v1/configsync/sync HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n" +
            Bearer(domainToken) + "\r\n");
  };

  // Away: the agent's registration is refused, and it dials again; the mirror comes again.
  pg.Kill();
  ExpectComeAgain(mirror(), "the mirror");
  // A user's camera map and a site's call for a sync: the tokens are not refused.
  ExpectComeAgain(cameras(road.access), "a user's cameras");
  ExpectComeAgain(sync(), "a site's sync");
  {
    zrp::testing::FakeAgent refused(agentPort, agentOptions);
    ASSERT_TRUE(refused.WaitMessage("connection is not authenticated")) << ::testing::PrintToString(refused.Messages());
    EXPECT_FALSE(refused.WaitMessage("Agent connected with key", 0ms));
  }
  pg.Start();
  zrp::testing::FakeAgent agent(agentPort, agentOptions);
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_"));

  // A user who logs in after each restart (so that the tunnel asks the back end about his new
  // token) reaches the site with it.
  auto login = [&](const std::string& client) {
    auto bea = b.V3("POST", "/users/login", "",
                    R"({"email":"bea@example.com","password":"Bea pass 1!","clientID":")" + client + R"("})");
    EXPECT_EQ(bea.status, 200) << bea.body;
    return Member(bea.body, "accessToken");
  };
  auto through = [&](const std::string& token) {
    return http::testing::RoundTrip(static_cast<uint16_t>(pubPort),
                                    "GET /zrp-domain-test/" + agent.Key() +
                                        "/webclient/index.html HTTP/1.1\r\nHost: tunnel.example\r\n" + Bearer(token) +
                                        "Connection: close\r\n\r\n");
  };
  auto reaches = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    const std::string token = login("bea-" + std::string(phase.substr(0, 4)));
    const int before = vms.CountOf("GET ");
    auto r = through(token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(vms.CountOf("GET "), before + 1);
    auto read = mirror();
    EXPECT_EQ(read.status, 200) << read.body;
    auto map = cameras(token);
    EXPECT_EQ(map.status, 200) << map.body;
  };
  reaches("kill and start");
  // A token first seen while the database is away is asked to come again (the back end, asked for
  // its rights, says so), and reaches the site as soon as the database is back.
  const std::string early = login("bea-early");
  pg.ShutDown();
  auto away = through(early);
  EXPECT_EQ(away.status, 503) << away.body;
  EXPECT_NE(away.body.find("service.unavailable"), std::string::npos) << away.body;
  EXPECT_EQ(away.Get("retry-after"), "1");
  ExpectComeAgain(cameras(early), "a user's cameras");
  pg.Start();
  auto back = through(early);
  EXPECT_EQ(back.status, 200) << back.body;
  auto map = cameras(early);
  EXPECT_EQ(map.status, 200) << map.body;
  auto synced = sync();
  EXPECT_EQ(synced.status, 201) << synced.body;
  ASSERT_TRUE(pg.Restart());
  reaches("fast restart");
  ASSERT_TRUE(pg.Restart("immediate"));
  reaches("immediate restart");
}
// A site's event pushes to the phones registered in its domain: the registrations are read when
// the event comes (and kept a while). When the database restarts under that read, the event is
// asked to come again, and the next one, once the server is back, reaches the phone.
TEST(PgRestartRoad, AnEventCutByARestartComesAgainAndTheNextReachesThePhone) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Program b(pg);
  Road road{b};
  road.Serves("started");
  SubjectReader pushes("pg-restart-pushes", "reroz.notification.push");
  auto code = road.AddCode();
  ASSERT_EQ(code.status, 200) << code.body;
  auto site = b.V3("POST", "/domains", "",
                   R"({"userCode":")" + Member(code.body, "token") + R"(","name":"Depot","systemType":"ZarnexNext"})");
  ASSERT_EQ(site.status, 200) << site.body;
  const std::string vms = "Authorization: " + Member(site.body, "domainToken") + "\r\n";
  auto phone = b.V3("POST", "/devices", vms,
                    R"({"deviceToken":"","deviceId":"phone-1","bundleId":"com.zarnex.app","os":"Android",)"
                    R"("messageType":"DATA","vmsLogin":"ann@example.com","serverId":7,"serverName":"Depot-1","locale":"en"})");
  ASSERT_EQ(phone.status, 200) << phone.body;
  auto event = [&](const std::string& camera) {
    return b.V3("POST", "/notifications/event", vms,
                R"({"title":"Alarm","body":"{{.camera}} moved","category":"motion","eventData":{"camera":")" + camera +
                    R"("}})");
  };

  auto own = pg::Pool::New(pg.URL(), {.max_open = 2, .max_idle = 0});
  ASSERT_TRUE(own);
  auto held = pg::Tx::Begin(*own, Context());
  ASSERT_TRUE(held);
  ASSERT_FALSE(pg::Runner(**held, Context()).ExecScript("LOCK TABLE user_device IN ACCESS EXCLUSIVE MODE"));
  auto cut = std::async(std::launch::async, [&] { return event("Gate"); });
  ASSERT_TRUE(zc::testing::Eventually([&] {
    auto n = pg::Runner(**own, Context()).Get<int64_t>(pg::Statement("SELECT count(*)::int8 FROM pg_locks WHERE NOT granted"));
    return n && *n >= 1;
  }, zc::testing::kPatience, 10ms)) << "the event never read the registrations";
  ASSERT_TRUE(pg.Restart());
  held->reset();
  ExpectComeAgain(cut.get(), "the event cut by the restart");

  auto next = event("Yard");
  EXPECT_EQ(next.status, 200) << next.body;
  auto seen = pushes.Collect([](const std::vector<std::string>& s) {
    return std::ranges::any_of(s, [](const std::string& m) { return m.find("Yard moved") != std::string::npos; });
  });
  EXPECT_TRUE(std::ranges::any_of(seen, [](const std::string& m) { return m.find("Yard moved") != std::string::npos; }))
      << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace zc::cloud::main
