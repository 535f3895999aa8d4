// The analytics back end's REST surface on loopback over a real metadata database, with the
// cloud's introspection, share-token and domain-permission routes played by a loopback peer (the
// process road tests reach the started cloud's own): the token check's answers, the claims route of the
// other analytics services and its admission, the calling user's information and share tokens,
// the common routes and the answer of the operations this build does not serve.
#include "data/backend/rest/rest.h"

#include "data/backend/adapters/adapters.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "data/client/backend.h"
#include "data/backend/rest/api.h"
#include "data/client/configsync.h"
#include "data/db/postgres.h"
#include "common/http/answer_budget.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "pg_fixture.h"
#include "fake_cloud.h"
#include "support/gate_opener.h"
#include "support/http_server.h"
#include "common/unavailable.h"
#include "support/held_transaction.h"
#include "support/system.h"

namespace zc::data::backend::rest {
namespace {

using testing::DatabaseURL;

std::atomic<int64_t> next_id{500000};

struct Fixture {
  zc::data::testing::FakeCloud cloud;
  std::shared_ptr<account::Service> accounts;
  std::shared_ptr<middleware::MetricsRegistry> req =
      std::make_shared<middleware::MetricsRegistry>(std::make_shared<metrics::Registry>(), "backend");
  std::shared_ptr<http::Router> router;
  std::unique_ptr<zc::testing::LoopbackServer> server;
  // What deletions asked the scheduler to drop ("<type>/<id>"), and whether it fails.
  std::mutex drops_mu;
  std::vector<std::string> dropped;
  std::atomic<bool> drop_fails{false};
  // The scheduler's side of report deletions, recorded in dropped as "reports/<id>".
  struct ReportDeliveries final : report::SchedulerClient {
    Fixture* f;
    explicit ReportDeliveries(Fixture* fixture) : f(fixture) {}
    zc::Error DeleteTaskByReportID(const Context&, std::string_view id) override {
      std::lock_guard lock(f->drops_mu);
      f->dropped.push_back("reports/" + std::string(id));
      return f->drop_fails ? NewError("scheduler unreachable") : zc::Error();
    }
  };


  std::atomic<int> views{0};

  // cloud_url: the cloud the token check asks (by default the loopback peer above).
  // list_wait: how long a large list waits for room in the answer budget.
  explicit Fixture(bool show_swagger = false, bool about = true,
                   std::chrono::nanoseconds memo = std::chrono::seconds(60), std::string cloud_url = "",
                   std::chrono::nanoseconds list_wait = std::chrono::seconds(60)) {
    auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(md);
    auto repo = std::make_shared<account::PostgresRepository>(*md);
    EXPECT_FALSE(repo->Migrate());
    accounts = std::make_shared<account::Service>(repo);
    auto reports_repo = std::make_shared<report::PostgresRepository>(*md);
    EXPECT_FALSE(reports_repo->Migrate(""));
    EXPECT_FALSE(reports_repo->MigrateByVendor(Context(), ""));
    auto widget_repo = std::make_shared<widget::PostgresRepository>(*md);
    EXPECT_FALSE(widget_repo->Migrate());
    auto dashboard_repo = std::make_shared<dashboard::PostgresRepository>(*md);
    EXPECT_FALSE(dashboard_repo->Migrate());
    auto monitoring_repo = std::make_shared<monitoring::PostgresRepository>(*md);
    EXPECT_FALSE(monitoring_repo->Migrate());
    auto client = auth::ZarnexNetRestClient::New(cloud_url.empty() ? cloud.URL() : cloud_url,
                                                 {.memo_lifetime = memo, .service_token = "svc-0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(client);
    Services s;
    s.accounts = accounts;
    s.reports = std::make_shared<report::Service>(
        reports_repo, std::make_shared<adapters::ReportAccounts>(std::make_shared<account::AccountClient>(accounts)),
        std::make_shared<ReportDeliveries>(this));
    s.widgets = std::make_shared<widget::Service>(widget_repo);
    s.parking_templates = std::make_shared<dashboard::ParkingTemplates>(dashboard_repo);
    dashboard_repo->MigrateByVendor("");
    s.dashboards = std::make_shared<dashboard::Service>(
        dashboard_repo, std::make_shared<adapters::DashboardAccounts>(std::make_shared<account::AccountClient>(accounts)));
    s.count_dashboard_view = [this] { ++views; };
    s.drop_from_deliveries = [this](const Context&, std::string_view type, std::string_view id) -> zc::Error {
      std::lock_guard lock(drops_mu);
      dropped.push_back(std::string(type) + "/" + std::string(id));
      return drop_fails ? NewError("scheduler unreachable") : zc::Error();
    };
    s.monitoring = std::make_shared<monitoring::Service>(monitoring_repo);
    s.auth = std::make_shared<auth::ZarnexNetAuthService>(
        std::make_shared<adapters::TokenAccounts>(std::make_shared<account::AccountClient>(accounts)), *client);
    s.domain_cameras = [](int64_t domain) -> Result<std::vector<std::pair<std::string, std::vector<std::string>>>> {
      if (domain == 7) return Fail(NewError("configuration sync unreachable"));
      if (domain == 3) return std::vector<std::pair<std::string, std::vector<std::string>>>{};
      return std::vector<std::pair<std::string, std::vector<std::string>>>{{"hosts/A/DeviceIpint.1/SourceEndpoint.video:0:0", {"hosts/A/AVDetector.1/EventSupplier"}},
                                                                          {"hosts/A/DeviceIpint.2/SourceEndpoint.video:0:0", {}}};
    };
    HandlerOptions o;
    o.admission = *http::ServiceAdmission::New("service-token", {});  // the token only, even on loopback
    o.show_swagger_api = show_swagger;
    o.show_about_details = about;
    o.list_wait = list_wait;
    router = NewHandler(std::move(s), std::move(o), req, req->Handler());
    server = std::make_unique<zc::testing::LoopbackServer>(*router);
  }
  // A provisioned cloud user: its cloud id.
  int64_t User(bool can_create_reports = true) {
    int64_t id = next_id++;
    account::User u{.Name = "u" + std::to_string(id), .RerozID = id};
    account::Team t{.Name = "t" + std::to_string(id), .RerozID = id};
    EXPECT_FALSE(accounts->CreateUser(Context(), u, t, true, can_create_reports));
    users[id] = u.ID;
    teams[id] = t.ID;
    return id;
  }
  http::testing::Response Do(std::string_view method, std::string_view path, std::string headers = "",
                             std::string_view body = "") {
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return server->Do(method, std::string(kBasePath) + std::string(path), headers, body);
  }
  std::map<int64_t, std::string> users, teams;
};

std::string Auth(const std::string& token) { return "Authorization: " + token + "\r\n"; }
constexpr std::string_view kService = "X-Service-Token: service-token\r\n";

TEST(BackendREST, TokenCheckAnswers) {
  Fixture f;
  const int64_t id = f.User();
  const int64_t viewer = f.User(false);
  const int64_t unprovisioned = next_id++;
  const std::string user = "user-" + std::to_string(id);
  const std::string refused = R"({"description":"authentication failed","inner":null,"stacktrace":"stacktrace content masked"})" "\n";
  const std::string introspection =
      R"({"description":"token introspection failed","inner":null,"stacktrace":"stacktrace content masked"})" "\n";
  struct Case {
    std::string headers;
    int status;
    std::string body;  // whole, or a part of it when it ends with "..."
  } cases[] = {
      {"", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {Auth(""), 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {Auth("Bearer " + user), 200, R"({"canCreateReports":true,"localMode":null,"userId":")" + f.users[id] + R"("})" "\n"},
      {Auth("bearer " + user), 200, R"({"canCreateReports":true,...)"},
      {Auth(user), 200, R"({"canCreateReports":true,...)"},
      {Auth("viewer-" + std::to_string(viewer)), 200, R"({"canCreateReports":false,...)"},
      // A prefix in capitals is not a prefix: the cloud gets it with the token and knows no such token.
      {Auth("BEARER " + user), 401, introspection},
      {Auth("inactive"), 401, R"({"description":"token is invalid: authentication failed",...)"},
      {Auth("nobody"), 401, R"({"description":"token is invalid: authentication failed",...)"},
      {Auth("user-" + std::to_string(unprovisioned)), 401, refused},
      {Auth("garbled"), 401, introspection},
      {Auth("unknown"), 401, introspection},
      // A user whose rights hold neither reports nor dashboards: refused, not failed.
      {Auth("norights-" + std::to_string(id)), 403,
       R"({"code":403,"message":"reports or dashboards or both permissions forbidden"})"},
      // A share token needs no rights; a domain token no local user, but /userInfo needs one.
      {Auth("share-" + std::to_string(id)), 200, R"({"canCreateReports":true,...)"},
      {Auth("domain"), 404, R"({"message":"user not found"})" "\n"},
      // Kinds that open nothing here, however many rights their user has.
      {Auth("refresh-" + std::to_string(id)), 401, R"({"description":"token is invalid: authentication failed",...)"},
      {Auth("Bearer refresh-" + std::to_string(id)), 401, R"({"description":"token is invalid: authentication failed",...)"},
      {Auth("device"), 401, R"({"description":"token is invalid: authentication failed",...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto r = f.Do("GET", "/userInfo", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Three ways of writing one token: one introspection within the memo's lifetime.
  EXPECT_EQ(f.cloud.Introspections(user), 1);
  // A failed introspection is kept too.
  f.Do("GET", "/userInfo", Auth("unknown"));
  EXPECT_EQ(f.cloud.Introspections("unknown"), 1);
  EXPECT_EQ(f.cloud.Introspections("BEARER " + user), 1);
}

// A token whose session ended, or whose user was removed, is refused once the remembered
// introspection has expired; the user's removal is seen at once.
TEST(BackendREST, RefusedAfterTheSessionEndsOrTheUserIsRemoved) {
  Fixture f(false, true, std::chrono::milliseconds(300));
  const int64_t a = f.User(), b = f.User();
  const std::string ta = "user-" + std::to_string(a), tb = "user-" + std::to_string(b);
  EXPECT_EQ(f.Do("GET", "/userInfo", Auth(ta)).status, 200);
  EXPECT_EQ(f.Do("GET", "/userInfo", Auth(tb)).status, 200);
  f.cloud.EndSession(ta);
  ASSERT_FALSE(f.accounts->DeleteUser(Context(), b));
  auto r = f.Do("GET", "/userInfo", Auth(tb));
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.body.starts_with(R"({"description":"authentication failed")")) << r.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  r = f.Do("GET", "/userInfo", Auth(ta));
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.body.starts_with(R"({"description":"token is invalid: authentication failed")")) << r.body;
  EXPECT_EQ(f.cloud.Introspections(ta), 2);
}

// A cloud that cannot be asked (nothing listens, or it fails itself) refuses no token: the caller
// is asked to come again, the other services' claims route answers its failure (which they answer
// as a check that could not be made), and the next check asks the cloud again. Once the cloud
// answers, the same token opens the routes.
TEST(BackendREST, ACloudThatCannotBeAskedRefusesNoToken) {
  const std::string come_again = R"({"code":503,"message":"token check failed"})";
  {
    Fixture f;
    const int64_t id = f.User();
    const std::string token = "failing-" + std::to_string(id);
    for (int i = 1; i <= 2; ++i) {
      auto r = f.Do("GET", "/userInfo", Auth("Bearer " + token));
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.body, come_again);
      EXPECT_EQ(r.Get("retry-after"), "1");
      EXPECT_EQ(f.cloud.Introspections(token), i);
    }
    auto claims = f.Do("GET", "/secured/auth/zarnexnet?token=" + token, std::string(kService));
    EXPECT_EQ(claims.status, 500) << claims.body;
    EXPECT_EQ(claims.body, R"({"message":"internal server error"})" "\n");
    EXPECT_EQ(f.cloud.Introspections(token), 3);
    // A token the cloud refuses is still refused, and the refusal kept.
    EXPECT_EQ(f.Do("GET", "/userInfo", Auth("forged")).status, 401);
    EXPECT_EQ(f.Do("GET", "/secured/auth/zarnexnet?token=forged", std::string(kService)).status, 401);
    EXPECT_EQ(f.cloud.Introspections("forged"), 1);
    // The proxy before a stopped cloud answers 502 for every token; once the cloud is back, the
    // same token opens the routes at once.
    const std::string user = "user-" + std::to_string(id);
    f.cloud.SetStopped(true);
    auto r = f.Do("GET", "/userInfo", Auth(user));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, come_again);
    f.cloud.SetStopped(false);
    r = f.Do("GET", "/userInfo", Auth(user));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(f.cloud.Introspections(user), 2);
    // The introspection kept, the user's domains asked anew of a stopped cloud: come again too.
    f.cloud.SetStopped(true);
    r = f.Do("GET", "/userInfo", Auth(user));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, come_again);
    f.cloud.SetStopped(false);
  }
  const int port = zc::testing::FreeLoopbackPort();  // nothing listens there
  Fixture away(false, true, std::chrono::seconds(60), "http://127.0.0.1:" + std::to_string(port));
  const int64_t id = away.User();
  const std::string token = "user-" + std::to_string(id);
  for (const char* path : {"/userInfo", "/users/my/dashboards", "/reports", "/widgets"}) {
    SCOPED_TRACE(path);
    auto r = away.Do("GET", path, Auth(token));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, come_again);
  }
  auto claims = away.Do("GET", "/secured/auth/zarnexnet?token=" + token, std::string(kService));
  EXPECT_EQ(claims.status, 500) << claims.body;
}

// A check whose request ends while another check of the same token waits for the cloud leaves at
// once with its own end, which refuses nothing (the caller is to come again); the other check goes
// on, and the cloud's answer is kept for the next one. So cancelled and past a deadline.
TEST(BackendREST, ACheckWhoseRequestEndsDoesNotWaitForAnothersIntrospection) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "past its deadline" : "cancelled");
    zc::data::testing::FakeCloud cloud;
    std::promise<void> gate;
    cloud.HoldIntrospections(gate.get_future().share());
    auto client = auth::ZarnexNetRestClient::New(cloud.URL(), {.service_token = "svc-0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(client);
    // The leaving check fails before it would look the user up: no accounts are needed.
    auth::ZarnexNetAuthService service(nullptr, *client);
    const std::string token = "user-" + std::to_string(next_id++);
    auto first = std::async(std::launch::async, [&] { return (*client)->IntrospectToken(token); });
    zc::testing::GateOpener opener{gate};
    ASSERT_TRUE(zc::testing::Eventually([&] { return cloud.Introspections(token) == 1; }));
    auto [ending, end] = by_deadline ? WithDeadline(Context::Background(), std::chrono::steady_clock::now())
                                     : WithCancel(Context::Background());
    if (!by_deadline) end();
    const zc::Error& own = by_deadline ? ErrDeadlineExceeded() : ErrCanceled();
    auto left = (*client)->IntrospectToken(ending, token);
    ASSERT_FALSE(left);
    EXPECT_TRUE(Is(left.error(), own)) << left.error().Message();
    auto checked = service.AuthByZarnexNetToken(ending, "Bearer " + token);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(Is(checked.error(), ErrUnavailable())) << checked.error().Message();
    EXPECT_EQ(cloud.Introspections(token), 1) << "nothing more was asked";
    opener.Open();
    auto got = first.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Active);
    EXPECT_TRUE((*client)->IntrospectToken(token));
    EXPECT_EQ(cloud.Introspections(token), 1) << "kept";
  }
}

TEST(BackendREST, ClaimsRouteForTheOtherServices) {
  Fixture f;
  const int64_t id = f.User();
  const std::string user = std::to_string(id);
  const std::string team = f.teams[id];
  struct Case {
    std::string query;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      // Only the system's own services are admitted.
      {"?userId=" + user, "", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"?userId=" + user, Auth("user-" + user), 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"", std::string(kService), 401, ""},
      {"?token=", std::string(kService), 401, ""},
      {"?userId=12x", std::string(kService), 422, R"({"code":601,"message":"userId in query must be of type int64: \"12x\""})"},
      {"?token=inactive", std::string(kService), 401, ""},
      {"?token=refresh-" + user, std::string(kService), 401, ""},
      {"?token=device", std::string(kService), 401, ""},
      {"?token=norights-" + user, std::string(kService), 401, ""},
      {"?userId=" + std::to_string(next_id++), std::string(kService), 401, ""},
      {"?token=Bearer%20user-" + user, std::string(kService), 200,
       R"({"domains":[3,7],"permissions":{"canEditDashboardsInMarketplace":true,"canReports":true,"canShareDashboards":true},"teamRerozId":)" +
           user + R"(,"teamId":")" + team + R"(","teamName":"t)" + user + R"(","tokenType":"accessToken","userRerozId":)" + user +
           R"(,"userId":")" + f.users[id] + R"("})" "\n"},
      // userId wins over a token, and the last of several counts.
      {"?token=inactive&userId=1&userId=" + user, std::string(kService), 200,
       R"({"domains":null,"permissions":{},"teamRerozId":)" + user + R"(,"teamId":")" + team + R"(","teamName":"t)" + user +
           R"(","tokenType":"accessToken","userRerozId":)" + user + R"(,"userId":")" + f.users[id] + R"("})" "\n"},
      {"?token=domain", std::string(kService), 200,
       R"({"domainId":55,"domains":null,"permissions":{},"teamId":"00000000-0000-0000-0000-000000000000","tokenType":"domainToken"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.headers);
    auto r = f.Do("GET", "/secured/auth/zarnexnet" + c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
    if (c.status == 401 && c.body.empty()) EXPECT_EQ(r.Get("content-type"), "");
  }
}

TEST(BackendREST, ShareTokens) {
  Fixture f;
  const int64_t id = f.User();
  const int64_t viewer = f.User();
  struct Case {
    std::string path;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"/user/share/token", Auth("user-" + std::to_string(id)), 200, R"({"shareToken":"st-)" + std::to_string(id) + R"("})" "\n"},
      {"/user/share/token", Auth("viewer-" + std::to_string(viewer)), 403,
       R"({"message":"user does not have permissions to share dashboards"})" "\n"},
      {"/secured/users/" + f.users[viewer] + "/share/token", std::string(kService), 200,
       R"({"shareToken":"st-)" + std::to_string(viewer) + R"("})" "\n"},
      {"/secured/users/" + f.users[viewer] + "/share/token", "", 401,
       R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      // No live user: 500, not 404; a text that is no id at all answers the same.
      {"/secured/users/0b4c3e3a-0000-4000-8000-000000000000/share/token", std::string(kService), 500,
       R"({"message":"internal server error"})" "\n"},
      {"/secured/users/nobody/share/token", std::string(kService), 500, R"({"message":"internal server error"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    const int before = f.cloud.ShareCalls();
    auto r = f.Do("GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
    // Refusals never reach the cloud.
    if (c.status != 200) EXPECT_EQ(f.cloud.ShareCalls(), before);
  }
}

// A read of the service's own records that loses its database session under it (the server
// restarted, or the connection was ended: here the session of the read, ended while it waits for a
// lock) did nothing: the caller is answered 503 with Retry-After and comes again, on every route
// that reads them, and the next request is served on a session of its own.
TEST(BackendREST, AReadThatLosesItsDatabaseSessionIsAskedAgain) {
  Fixture f;
  const int64_t id = f.User();
  const std::string user = "user-" + std::to_string(id);
  const std::string away = R"({"message":"database unavailable, try again later"})" "\n";
  struct Case {
    std::string path, headers;
    std::string table;  // locked, so that the read waits
    std::string read;   // the read's text, as pg_stat_activity shows it
    std::string served;  // the answer once the database serves again ("": any of status 200)
  } cases[] = {
      {"/userInfo", Auth(user), "roles", "%FROM roles r JOIN users_roles%",
       R"({"canCreateReports":true,"localMode":null,"userId":")" + f.users[id] + R"("})" "\n"},
      {"/secured/users/" + f.users[id] + "/share/token", std::string(kService), "users", "%FROM users%",
       R"({"shareToken":"st-)" + std::to_string(id) + R"("})" "\n"},
      // The other groups answer the same, here by a list of each.
      {"/widgets", Auth(user), "widgets", "%FROM widgets WHERE user_id IS NULL%", ""},
      {"/users/my/dashboards", Auth("admin-" + std::to_string(id)), "dashboards", "%FROM dashboards%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The token's check is kept from this first request: the read under test is the route's own.
    ASSERT_EQ(f.Do("GET", c.path, c.headers).status, 200);
    {
      zc::testing::HeldTransaction lock(DatabaseURL(), "LOCK TABLE " + c.table + " IN ACCESS EXCLUSIVE MODE");
      auto answered = std::async(std::launch::async, [&] { return f.Do("GET", c.path, c.headers); });
      const bool ended = zc::testing::Eventually([&] {
        return testing::QueryText("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND pid <> pg_backend_pid() AND wait_event_type = 'Lock' AND "
                                  "query LIKE '" + c.read + "'") != "0";
      });
      auto r = answered.get();
      ASSERT_TRUE(ended) << "the read never waited for the lock";
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Get("retry-after"), "1");
      EXPECT_EQ(r.body, away);
    }
    auto again = f.Do("GET", c.path, c.headers);
    EXPECT_EQ(again.status, 200) << again.body;
    if (!c.served.empty()) EXPECT_EQ(again.body, c.served);
  }
}

TEST(BackendREST, CommonRoutesAndOperationsNotServed) {
  {
    Fixture f(false, false);
    auto r = f.Do("GET", "/openapi-spec");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Get("content-type"), "");
    r = f.Do("GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("planKey"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"branch\""), std::string::npos) << r.body;
    EXPECT_EQ(f.Do("GET", "/heartbeat").status, 200);
    f.Do("GET", "/userInfo");
    r = f.Do("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("backend_http_requests_total{status=\"401\"} 1"), std::string::npos) << r.body;
    // Every route of the table is served: none answers the frame's 501.
    const int64_t id = f.User();
    for (const auto& route : Routes()) {
      std::string path(route.path);
      for (auto at = path.find('{'); at != std::string::npos; at = path.find('{')) {
        path.replace(at, path.find('}', at) - at + 1, "0b4c3e3a-0000-4000-8000-000000000000");
      }
      SCOPED_TRACE(std::string(route.method) + " " + path);
      auto answer = f.Do(route.method, path, Auth("admin-" + std::to_string(id)) + std::string(kService), "{}");
      EXPECT_NE(answer.status, 501) << answer.body;
    }
    r = f.Do("GET", "/dashboards/abc");
    EXPECT_EQ(r.status, 401);
    r = f.Do("GET", "/nowhere/at/all");
    EXPECT_EQ(r.status, 404);
  }
  Fixture f(true);
  auto r = f.Do("GET", "/openapi-spec");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("content-type"), "application/json");
  EXPECT_NE(r.body.find("\"title\":\"ZarnexData Backend\""), std::string::npos);
  EXPECT_NE(f.Do("GET", "/").body.find("\"branch\""), std::string::npos);
}

// A report of one team, over HTTP, for its own team, another team and the system's services.
TEST(BackendREST, AReportOfOneTeamIsNeverSeenByAnother) {
  Fixture f;
  const int64_t a = f.User(), b = f.User();
  const std::string ta = Auth("user-" + std::to_string(a)), tb = Auth("user-" + std::to_string(b));
  constexpr std::string_view kDemography = "42b20f41-81e2-429d-bc3a-699b04f22e03";
  auto made = f.Do("POST", "/reports", ta,
                   R"({"name":"A's report","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","content":{"q":[1,2]},"template":"T"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = boost::json::parse(made.body).as_object()["id"].as_string().c_str();
  EXPECT_EQ(made.body, R"({"canBeDeleted":false,"canBeUpdated":false,"content":{"q":[1,2]},"id":")" + id +
                           R"(","name":"A's report","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","template":"T"})" "\n");
  // The services' list takes an optional body: without one (or an empty one) it is all the
  // user's reports, as with an empty list of ids.
  const std::string own = "/secured/teams/" + f.teams[a] + "/users/" + f.users[a] + "/reports";
  auto listed = f.Do("POST", own, std::string(kService), "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;
  for (const auto& body : {std::string(R"({"ids":[]})"), std::string()}) {
    SCOPED_TRACE("body '" + body + "'");
    auto r = f.Do("POST", own, std::string(kService), body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, listed.body);
  }
  const std::string forbidden = R"({"message":"user has no reports read permission, report read failed :report operation not allowed"})" "\n";
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string answer;  // whole, or "" to skip
  } cases[] = {
      {"GET", "/reports/" + id + "/content", ta, "", 200, R"({"result":{"q":[1,2]}})" "\n"},
      {"GET", "/reports/" + id + "/content", tb, "", 403, forbidden},
      {"GET", "/reports/" + id + "/template", ta, "", 200, R"({"result":"T"})" "\n"},
      {"GET", "/reports/" + id + "/template", tb, "", 403, forbidden},
      {"GET", "/" + id + "/template", tb, "", 403, forbidden},
      // A site's domain token has no user, so no role in the team: refused as such, not failed.
      {"GET", "/reports/" + id + "/content", Auth("domain"), "", 403, forbidden},
      {"GET", "/reports/" + id + "/template", Auth("domain"), "", 403, forbidden},
      {"GET", "/" + id + "/template", Auth("domain"), "", 403, forbidden},
      {"GET", "/users/" + f.users[b] + "/reports", tb, "", 200, "[]\n"},
      {"GET", "/users/" + f.users[a] + "/reports", tb, "", 401, ""},
      {"PUT", "/reports/" + id, tb, R"({"name":"mine now"})", 403,
       R"({"message":"update failed: report operation not allowed"})" "\n"},
      {"DELETE", "/reports/" + id, tb, "", 403, R"({"message":"delete failed: report operation not allowed"})" "\n"},
      {"PUT", "/reports/" + std::string(kDemography), ta, R"({"name":"preset"})", 403,
       R"({"message":"update failed: report operation not allowed"})" "\n"},
      // The services' routes take the user and team from the path, behind the service token.
      {"POST", "/secured/teams/" + f.teams[b] + "/users/" + f.users[b] + "/reports", std::string(kService),
       R"({"ids":[")" + id + R"("]})", 200, "[]\n"},
      {"POST", "/secured/teams/" + f.teams[a] + "/users/" + f.users[a] + "/reports", "", R"({"ids":[]})", 401, ""},
      // Reports are named by UUIDs: another text is refused, naming it; a UUID in another form is one.
      {"POST", "/secured/teams/" + f.teams[b] + "/users/" + f.users[b] + "/reports", std::string(kService),
       R"({"ids":[")" + id + R"(","nope"]})", 400, R"({"message":"ids.1 in body must be of type uuid: \"nope\""})" "\n"},
      {"POST", "/secured/teams/" + f.teams[b] + "/users/" + f.users[b] + "/reports", std::string(kService),
       R"({"ids":["urn:uuid:)" + id + R"("]})", 200, "[]\n"},
      {"POST", "/secured/teams/" + f.teams[b] + "/users/00000000-0000-4000-8000-000000000000/reports",
       std::string(kService), "{}", 404, R"({"message":"user not found"})" "\n"},
      {"POST", "/secured/teams/nothing-here/users/nothing-here/reports", std::string(kService), "{}", 404,
       R"({"message":"user not found"})" "\n"},
      {"POST", "/reports", ta, R"({"name":"x","presetId":"nope"})", 422,
       R"({"code":601,"message":"presetId in body must be of type uuid: \"nope\""})"},
      {"POST", "/reports", ta, R"({"presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03"})", 422,
       R"({"code":602,"message":"name in body is required"})"},
      {"POST", "/reports", ta, R"({"name":"x","presetId":"0b4c3e3a-0000-4000-8000-000000000000"})", 404,
       R"({"message":"preset not found"})" "\n"},
      // Another team's report is no preset, answered as an unknown id; the team's own may be one.
      {"POST", "/reports", tb, R"({"name":"x","content":{},"presetId":")" + id + R"("})", 404,
       R"({"message":"preset not found"})" "\n"},
      {"POST", "/reports", ta, R"({"name":"A's second","content":{},"presetId":")" + id + R"("})", 200, ""},
      {"PUT", "/reports", ta, "", 204, ""},
      {"PUT", "/reports/" + id + "/filters", tb, R"({"period":{"type":"yesterday"}})", 204, ""},
      {"PUT", "/reports/0b4c3e3a-0000-4000-8000-000000000000/filters", ta, R"({"a":1})", 404,
       R"({"message":"report filter not found"})" "\n"},
      {"GET", "/reports/" + std::string(kDemography) + "/filters", ta, "", 200, ""},
      // The filters of a report that does not exist: not found, as their change is.
      {"GET", "/reports/0b4c3e3a-0000-4000-8000-000000000000/filters", ta, "", 404,
       R"({"message":"failed to fetch report filter: report '0b4c3e3a-0000-4000-8000-000000000000' not found"})" "\n"},
      {"PUT", "/reports/" + id, ta, R"({"name":"renamed","groupId":""})", 200,
       R"({"canBeDeleted":false,"canBeUpdated":false,"content":null,"id":")" + id + R"(","name":"renamed","template":""})" "\n"},
      {"GET", "/users/" + f.users[a] + "/reports", ta, "", 200, ""},
      {"DELETE", "/reports/" + id, ta, "", 204, ""},
      {"DELETE", "/reports/" + id, ta, "", 404, R"({"message":"report not found"})" "\n"},
      {"POST", "/secured/reports/vendor/nobody", std::string(kService), "", 204, ""},
      {"GET", "/secured/users/" + f.users[a] + "/reports/" + std::string(kDemography) + "/template",
       std::string(kService), "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = f.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
  }
  // A listed report's entry, and the list of presets.
  auto presets = f.Do("GET", "/reports", tb);
  EXPECT_EQ(presets.status, 200);
  EXPECT_EQ(boost::json::parse(presets.body).as_array().size(), 20u);
  EXPECT_TRUE(presets.body.starts_with(R"([{"canBeDeleted":false,"canBeUpdated":false,"groupId":"4c6865a7-876b-4d14-835c-fa9e521c9853","id":"6661af42-39e6-4266-9744-e50c5c1e0c5a","name":"Alarms report","needUpdate":false})")) << presets.body;
}

// A domain's token has no user behind it: what belongs to a user (a report made, his filters) is
// refused to it, not failed.
TEST(BackendREST, ADomainTokenMakesNoReportAndKeepsNoFilters) {
  Fixture f;
  const std::string preset = "6661af42-39e6-4266-9744-e50c5c1e0c5a";
  auto made = f.Do("POST", "/reports", Auth("domain"), R"({"name":"By the site","presetId":")" + preset + R"(","content":{}})");
  EXPECT_EQ(made.status, 403) << made.body;
  EXPECT_EQ(made.body, R"({"message":"user has no reports creation permission, report creation failed"})" "\n");
  auto filters = f.Do("PUT", "/reports/" + preset + "/filters", Auth("domain"), R"({"period":{"type":"today"}})");
  EXPECT_EQ(filters.status, 401) << filters.body;
  EXPECT_EQ(filters.body, R"({"message":"invalid user id"})" "\n");
}

// The cameras of the caller's own domains only: the user's domains (3 and 7 from the cloud) or the
// domain of a domain token (55).
TEST(BackendREST, DomainCamerasOfTheCallersDomains) {
  Fixture f;
  const int64_t id = f.User();
  const std::string user = Auth("user-" + std::to_string(id));
  struct Case {
    std::string path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"/domains/3/cameras", user, 200, "[]\n"},
      {"/domains/7/cameras", user, 500, R"({"message":"internal server error"})" "\n"},
      {"/domains/55/cameras", user, 403, R"({"message":"domain access forbidden"})" "\n"},
      {"/domains/55/cameras", Auth("domain"), 200,
       R"([{"accessPoint":"hosts/A/DeviceIpint.1/SourceEndpoint.video:0:0","detectors":["hosts/A/AVDetector.1/EventSupplier"]},)"
       R"({"accessPoint":"hosts/A/DeviceIpint.2/SourceEndpoint.video:0:0","detectors":[]}])" "\n"},
      {"/domains/3/cameras", Auth("domain"), 403, R"({"message":"domain access forbidden"})" "\n"},
      {"/domains/abc/cameras", user, 422, R"({"code":601,"message":"domainId in path must be of type int64: \"abc\""})"},
      {"/domains/abc/cameras", "", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    auto r = f.Do("GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
  }
}

// What the configuration sync service answers, as the domain cameras read it: detectors' access
// points in order, cameras without an access point left out, the later of two cameras that differ
// only by a leading "hosts/".
TEST(BackendREST, ConfigSyncCamerasWithDetectors) {
  std::atomic<int> calls{0};
  http::Router peer;
  peer.GET("/api/v1/configsync/internal/cameras", [&](http::ResponseWriter& w, http::Request& r) {
    ++calls;
    EXPECT_EQ(r.Query().Get("include"), "detectors");
    EXPECT_EQ(r.Query().Get("domainId"), "55");
    (void)w.Write(R"([{"accessPoint":"hosts/A/Cam.1","detectors":[{"accessPoint":"hosts/A/Det.1"},{"accessPoint":"hosts/A/Det.2"}]},)"
                  R"({"accessPoint":"","detectors":[{"accessPoint":"x"}]},{"accessPoint":"A/Cam.1","detectors":[]},)"
                  R"({"accessPoint":"hosts/A/Cam.2"}])");
  });
  zc::testing::LoopbackServer server(peer);
  auto cs = client::ConfigSyncRestClient::New("http://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(cs);
  auto cameras = (*cs)->GetCamerasByParams(55, false, true);
  ASSERT_TRUE(cameras) << cameras.error().Message();
  ASSERT_EQ(cameras->size(), 2u);
  EXPECT_EQ(cameras->at("A/Cam.1").AccessPoint, "A/Cam.1");
  EXPECT_TRUE(cameras->at("A/Cam.1").Detectors.empty());
  EXPECT_EQ(cameras->at("A/Cam.2").AccessPoint, "hosts/A/Cam.2");
  (void)(*cs)->GetCamerasByParams(55, false, true);
  EXPECT_EQ(calls.load(), 1);  // kept for the domain
  auto first = client::ConfigSyncRestClient::New("http://127.0.0.1:" + std::to_string(server.port()));
  auto all = (*first)->GetCamerasByParams(55, false, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("hosts/A/Cam.1").Detectors, (std::vector<std::string>{"hosts/A/Det.1", "hosts/A/Det.2"}));
}

TEST(BackendREST, WidgetsOfTheirOwnersOnly) {
  Fixture f;
  const int64_t a = f.User(), b = f.User();
  const std::string ta = Auth("user-" + std::to_string(a)), tb = Auth("user-" + std::to_string(b));
  const std::string ua = f.users[a], ub = f.users[b];
  auto made = f.Do("POST", "/users/" + ua + "/widgets", ta,
                   R"({"name":"now","description":"d","type":"visitors_now","properties":{"z":1,"a":[15]}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = boost::json::parse(made.body).as_object()["id"].as_string().c_str();
  EXPECT_EQ(made.body, R"({"description":"d","id":")" + id + R"(","name":"now","properties":{"z":1,"a":[15]},"type":"visitors_now"})" "\n");
  std::string upper = ua;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string preset = "e33b611c-6215-46bf-a05f-add788c4ebef";
  const std::string not_allowed = "widget operation not allowed";
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/widgets", tb, "", 200,
       R"([{"description":"","id":")" + preset + R"(","name":"visitors_now","properties":{},"type":"visitors_now"}])" "\n"},
      {"GET", "/users/" + ua + "/widgets", tb, "", 403, R"({"message":"invalid user id"})" "\n"},
      {"GET", "/users/" + upper + "/widgets", ta, "", 403, R"({"message":"invalid user id"})" "\n"},
      {"POST", "/users/" + ua + "/widgets", tb, R"({"name":"n","description":"","type":"t","properties":{}})", 403,
       R"({"message":"invalid user id"})" "\n"},
      {"GET", "/users/" + ub + "/widgets", tb, "", 200, "[]\n"},
      {"PUT", "/users/" + ub + "/widgets/" + id, tb, R"({"name":"n","description":"","type":"t","properties":{}})", 403,
       R"({"message":"widget not belongs to user: )" + not_allowed + R"("})" "\n"},
      {"DELETE", "/users/" + ub + "/widgets/" + id, tb, "", 403,
       R"({"message":"widget not belongs to user: )" + not_allowed + R"("})" "\n"},
      {"PUT", "/users/" + ua + "/widgets/" + id, tb, R"({"name":"n","description":"","type":"t","properties":{}})", 403,
       R"({"message":"widget not belongs to user"})" "\n"},
      {"PUT", "/users/" + ua + "/widgets/" + preset, ta, R"({"name":"n","description":"","type":"t","properties":{}})", 403,
       R"({"message":"update failed, widget if predefined: )" + not_allowed + R"("})" "\n"},
      {"DELETE", "/users/" + ua + "/widgets/" + preset, ta, "", 403,
       R"({"message":"delete failed, widget if predefined: )" + not_allowed + R"("})" "\n"},
      {"PUT", "/users/" + ua + "/widgets/" + id, ta, R"({"name":"n","description":"","type":"visitors_now"})", 422,
       R"({"code":602,"message":"properties in body is required"})"},
      // An empty description keeps the stored one, and the answer shows what is stored.
      {"PUT", "/users/" + ua + "/widgets/" + id, ta, R"({"name":"renamed","description":"","type":"","properties":{"b":2}})", 200,
       R"({"description":"d","id":")" + id + R"(","name":"renamed","properties":{"b":2},"type":"visitors_now"})" "\n"},
      {"GET", "/users/" + ua + "/widgets", ta, "", 200,
       R"([{"description":"d","id":")" + id + R"(","name":"renamed","properties":{"b":2},"type":"visitors_now"}])" "\n"},
      {"PUT", "/users/" + ua + "/widgets/0b4c3e3a-0000-4000-8000-000000000000", ta,
       R"({"name":"n","description":"","type":"t","properties":{}})", 404, R"({"message":"widget not found"})" "\n"},
      {"DELETE", "/users/" + ua + "/widgets/0b4c3e3a-0000-4000-8000-000000000000", ta, "", 404,
       R"({"message":"widget not found"})" "\n"},
      {"DELETE", "/users/" + ua + "/widgets/not-an-id", ta, "", 404, R"({"message":"widget not found"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = f.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
  }
  // A newer preset marks the widget; taking the presets' values clears the mark.
  testing::Exec("UPDATE widgets SET version = 3, name = 'Visitors now', properties = '{\"p\":1}' WHERE id = '" + preset + "'");
  auto listed = f.Do("GET", "/users/" + ua + "/widgets", ta);
  EXPECT_NE(listed.body.find(R"("needUpdate":true)"), std::string::npos) << listed.body;
  EXPECT_EQ(f.Do("PUT", "/widgets", ta).status, 204);
  listed = f.Do("GET", "/users/" + ua + "/widgets", ta);
  EXPECT_EQ(listed.body, R"([{"description":"","id":")" + id + R"(","name":"Visitors now","properties":{"p":1},"type":"visitors_now"}])" "\n");
  EXPECT_EQ(f.Do("DELETE", "/users/" + ua + "/widgets/" + id, ta).status, 204);
  EXPECT_EQ(f.Do("GET", "/users/" + ua + "/widgets", ta).body, "[]\n");
  // Deleted once, the widget is not there to delete again.
  EXPECT_EQ(f.Do("DELETE", "/users/" + ua + "/widgets/" + id, ta).status, 404);
}

// A deleted preset is no preset: it neither marks a user's widgets of its type as outdated nor
// lends them its values, and beside a live preset of its type it does not break the user's list.
TEST(BackendREST, ADeletedPresetNeitherMarksNorFillsWidgets) {
  Fixture f;
  const int64_t a = f.User();
  const std::string ta = Auth("user-" + std::to_string(a)), ua = f.users[a];
  const std::string gone = "gone-" + std::to_string(a), replaced = "replaced-" + std::to_string(a);
  testing::Exec("INSERT INTO widgets (created_at, updated_at, deleted_at, name, description, type, properties, version) VALUES "
                "(now(), now(), now(), 'Old', 'old', '" + gone + "', '{\"old\":1}', 5), "
                "(now(), now(), now(), 'Old', 'old', '" + replaced + "', '{\"old\":1}', 5), "
                "(now(), now(), NULL, 'New', 'new', '" + replaced + "', '{\"new\":1}', 2)");
  for (const auto& type : {gone, replaced}) {
    auto made = f.Do("POST", "/users/" + ua + "/widgets", ta,
                     R"({"name":"mine","description":"d","type":")" + type + R"(","properties":{"mine":1}})");
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto listed = f.Do("GET", "/users/" + ua + "/widgets", ta);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::map<std::string, std::string> need;  // type: needUpdate as listed
  const auto widgets = boost::json::parse(listed.body);
  for (const auto& w : widgets.as_array()) {
    const auto& o = w.as_object();
    need[std::string(o.at("type").as_string())] = o.contains("needUpdate") ? boost::json::serialize(o.at("needUpdate")) : "absent";
  }
  EXPECT_EQ(need, (std::map<std::string, std::string>{{gone, "absent"}, {replaced, "true"}})) << listed.body;
  EXPECT_EQ(f.Do("PUT", "/widgets", ta).status, 204);
  EXPECT_EQ(testing::QueryText("SELECT string_agg(type || ':' || name || ':' || properties::text || ':' || version, ' ' "
                               "ORDER BY type) FROM widgets WHERE user_id = '" + ua + "'"),
            gone + ":mine:{\"mine\": 1}:0 " + replaced + ":New:{\"new\": 1}:2");
  listed = f.Do("GET", "/users/" + ua + "/widgets", ta);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("needUpdate"), std::string::npos) << listed.body;
}

TEST(BackendREST, ParkingTemplatesOfTheirOwnersOnly) {
  Fixture f;
  // A cloud id beyond 32 bits is stored as it is.
  const int64_t big = (int64_t{1} << 40) + next_id++;
  account::User u{.Name = "big", .RerozID = big};
  account::Team t{.Name = "big", .RerozID = big};
  ASSERT_FALSE(f.accounts->CreateUser(Context(), u, t, true, true));
  const int64_t other = f.User();
  const std::string ta = Auth("user-" + std::to_string(big)), tb = Auth("user-" + std::to_string(other));
  EXPECT_EQ(f.Do("GET", "/dashboards/parking/templates", ta).body, "[]\n");
  auto made = f.Do("POST", "/dashboards/parking/templates", ta,
                   R"({"name":"Lot","licensePlates":["A123BC"],"entryCameras":["cam/in"],"periodType":"custom",)"
                   R"("periodFrom":"2024-05-10T12:00:00.75+02:00","periodTo":""})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = boost::json::parse(made.body).as_string().c_str();
  const std::string listed =
      R"([{"entryCameras":["cam/in"],"exitCameras":null,"id":")" + id +
      R"(","licensePlates":["A123BC"],"name":"Lot","periodFrom":"2024-05-10T10:00:00Z","periodType":"custom"}])" "\n";
  EXPECT_EQ(f.Do("GET", "/dashboards/parking/templates", ta).body, listed);
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string answer_prefix;
  } cases[] = {
      {"GET", "/dashboards/parking/templates", tb, "", 200, "[]"},
      {"PUT", "/dashboards/parking/templates?id=" + id, tb, R"({"name":"taken"})", 204, ""},
      {"DELETE", "/dashboards/parking/templates?id=" + id, tb, "", 204, ""},
      {"POST", "/dashboards/parking/templates", ta, R"({"name":"x","periodFrom":"2024-05-10"})", 400,
       R"({"message":"failed to parse period from: )"},
      {"PUT", "/dashboards/parking/templates?id=" + id, ta, R"({"periodTo":"tomorrow"})", 400,
       R"({"message":"failed to parse period to: )"},
      {"PUT", "/dashboards/parking/templates?id=nope", ta, R"({"name":"x"})", 422,
       R"({"code":601,"message":"id in query must be of type uuid: \"nope\""})"},
      {"POST", "/dashboards/parking/templates", ta, "", 422, R"({"code":602,"message":"parkingTemplate in body is required"})"},
      {"GET", "/dashboards/parking/templates", "", "", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = f.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.answer_prefix)) << r.body;
  }
  // Another user's changes left the template as it was; its owner changes and deletes it.
  EXPECT_EQ(f.Do("GET", "/dashboards/parking/templates", ta).body, listed);
  EXPECT_EQ(f.Do("PUT", "/dashboards/parking/templates?id=" + id, ta, R"({"name":"Lot 2"})").status, 204);
  EXPECT_EQ(f.Do("GET", "/dashboards/parking/templates", ta).body,
            R"([{"entryCameras":null,"exitCameras":null,"id":")" + id + R"(","licensePlates":null,"name":"Lot 2"}])" "\n");
  EXPECT_EQ(f.Do("DELETE", "/dashboards/parking/templates?id=" + id, ta).status, 204);
  EXPECT_EQ(f.Do("GET", "/dashboards/parking/templates", ta).body, "[]\n");
  // The dashboard tables as their migrations leave them.
  EXPECT_EQ(testing::QueryText("SELECT count(*) FROM dashboard_migrations"), "10");
  EXPECT_EQ(testing::QueryText("SELECT count(*) FROM information_schema.columns WHERE table_name = 'dashboards' AND "
                               "column_name IN ('fts_vector', 'service_mode', 'style', 'common_filter_value')"),
            "3");
}

// Dashboards over HTTP: the marketplace, own, public and private dashboards of three users with
// different rights, copies, installs, sharing and removal.
TEST(BackendREST, DashboardsByRightsAndOwners) {
  Fixture f;
  const int64_t a = f.User(), b = f.User(), m = f.User();
  const std::string ta = Auth("dash-" + std::to_string(a)), tb = Auth("dash-" + std::to_string(b)),
                    tm = Auth("admin-" + std::to_string(m)), viewer = Auth("user-" + std::to_string(a));
  auto id_of = [](const http::testing::Response& r) {
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string().c_str());
  };
  const std::string body =
      R"({"title":"T","description":"D","tags":"x","lang":"en","revision":"r1","version":2,"widgets":[{"id":"w"}],"layout":{"lg":[]}})";
  auto mine = f.Do("POST", "/dashboards", ta, body);
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string own = id_of(mine);
  EXPECT_EQ(mine.body, R"({"description":"D","id":")" + own +
                           R"(","lang":"en","layout":{"lg":[]},"owner":true,"revision":"r1","serviceMode":false,"tags":"x",)"
                           R"("title":"T","version":2,"widgets":[{"id":"w"}]})" "\n");
  std::string pub_body = body;
  pub_body.insert(1, R"("public":true,)");
  auto market = f.Do("POST", "/dashboards", tm, pub_body);
  ASSERT_EQ(market.status, 200) << market.body;
  const std::string pub = id_of(market);
  const std::string preset = "94aec2e8-0de4-472c-b7dc-c8135bde33b7";
  const std::string access = R"({"message":"dashboard access denied"})" "\n";
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string answer_prefix;
  } cases[] = {
      {"POST", "/dashboards", ta, pub_body, 403, R"({"message":"user does not have permissions to create dashboards"})"},
      // The presets of the pack carry no creation time and come first.
      {"GET", "/dashboards?page=0&rowsPerPage=0", ta, "", 200, R"({"result":[{"description":"","downloads":0,"id":"4cdc4c64-)"},
      {"GET", "/dashboards?q=VISIT", ta, "", 200, R"({"result":[{"description":"Visitors by date / time / camera / direction")"},
      {"GET", "/dashboards?page=99", ta, "", 200, R"({"result":[]})"},
      {"GET", "/dashboards", viewer, "", 403, R"({"message":"user does not have permissions to view dashboards in marketplace"})"},
      {"GET", "/dashboards/" + own, tb, "", 403, access},
      {"GET", "/dashboards/" + pub, tb, "", 200, R"({"description":"D","id":")" + pub},
      {"PUT", "/dashboards/" + own + "/install", ta, "", 400, R"({"message":"failed to install own dashboard"})"},
      {"PUT", "/dashboards/" + own + "/install", tb, "", 403, access},
      {"PUT", "/dashboards/" + pub + "/install", tb, "", 200, R"({"description":"D","id":")" + pub + R"(","installed":true)"},
      {"PUT", "/dashboards/" + pub + "/uninstall", tb, "", 200, ""},
      {"PUT", "/dashboards/" + pub + "/uninstall", tb, "", 404, R"({"message":"failed to uninstall dashboard: dashboard not found"})"},
      {"PUT", "/dashboards/" + own + "/uninstall", ta, "", 400,
       R"({"message":"failed to uninstall dashboard: dashboard was not installed"})"},
      // Installing again after an uninstall brings the entry back.
      {"PUT", "/dashboards/" + pub + "/install", tb, "", 200, ""},
      {"PUT", "/dashboards/" + own + "/fork", tb, "", 403, access},
      {"PUT", "/dashboards/" + pub + "/fork", tb, "", 200, R"({"description":"D","forkId":")" + pub + R"(","forkRevision":"r1")"},
      {"PUT", "/dashboards/" + preset + "/clone", tb, "", 200, R"({"commonFilter":true,"commonFilterValue":{)"},
      // Sharing: the owner of a public dashboard or the marketplace right for a preset; never a private one.
      {"POST", "/dashboards/" + pub + "/share", ta, R"({"shareWithUsers":[)" + std::to_string(a) + "]}", 403, access},
      {"POST", "/dashboards/" + own + "/share", ta, R"({"shareWithUsers":[)" + std::to_string(b) + "]}", 403, access},
      {"POST", "/dashboards/" + preset + "/share", ta, R"({"shareWithUsers":[)" + std::to_string(b) + "]}", 403, access},
      {"POST", "/dashboards/" + pub + "/share", tm, R"({"shareWithUsers":[)" + std::to_string(a) + "]}", 200, ""},
      {"GET", "/dashboards/" + pub + "/users", tb, "", 403, access},
      {"POST", "/dashboards/" + pub + "/share", tm, R"({"removeFromUsers":[)" + std::to_string(m) + "]}", 200, ""},
      // The marketplace right never reaches another user's private dashboard.
      {"PUT", "/dashboards/" + own, tm, body, 403, R"({"message":"dashboard update not allowed"})"},
      {"PUT", "/dashboards/" + own, ta, pub_body, 403, R"({"message":"user does not have permissions to edit dashboards"})"},
      {"POST", "/dashboards/" + pub + "/service", ta, R"({"serviceMode":true})", 403, ""},
      {"POST", "/dashboards/" + pub + "/service", tm, R"({"serviceMode":true})", 200, ""},
      {"GET", "/dashboards/" + pub, tb, "", 403,
       R"({"message":"user does not have permissions to view or edit dashboards in marketplace"})"},
      {"PUT", "/dashboards/" + pub + "/clone", tm, "", 403, R"({"message":"dashboard is in the service mode"})"},
      {"PUT", "/dashboards/" + pub + "/fork", tb, "", 403, R"({"message":"dashboard is in the service mode"})"},
      {"PUT", "/dashboards/" + pub + "/install", tm, "", 403, R"({"message":"dashboard is in the service mode"})"},
      {"DELETE", "/dashboards/" + preset, ta, "", 403,
       R"({"message":"user does not have permissions to delete dashboards from marketplace"})"},
      {"GET", "/users/" + f.users[b] + "/dashboards", ta, "", 401, ""},
      {"GET", "/secured/dashboards/" + own, std::string(kService), "", 200, R"({"description":"D","id":")" + own},
      {"GET", "/secured/dashboards/" + own, "", "", 401, ""},
      {"DELETE", "/dashboards/" + own, ta, "", 204, ""},
      {"GET", "/dashboards/" + own, ta, "", 404, R"({"message":"dashboard not found"})"},
      {"GET", "/dashboards/nope", ta, "", 404, R"({"message":"dashboard not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = f.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.answer_prefix)) << r.body;
  }
  // The users of the public dashboard: its owner and those it was installed for or shared with.
  auto users = f.Do("GET", "/dashboards/" + pub + "/users", tm);
  EXPECT_EQ(users.status, 200);
  auto list = boost::json::parse(users.body).as_array();
  std::set<int64_t> ids;
  for (const auto& v : list) ids.insert(v.as_int64());
  EXPECT_EQ(ids, (std::set<int64_t>{a, b, m}));
  // b's list: the installed public dashboard, the fork (with its source's revision) and the clone.
  auto mylist = f.Do("GET", "/users/my/dashboards", tb);
  EXPECT_EQ(mylist.status, 200);
  EXPECT_EQ(boost::json::parse(mylist.body).as_array().size(), 3u) << mylist.body;
  EXPECT_NE(mylist.body.find(R"("forkRevision":"r1")"), std::string::npos) << mylist.body;
  EXPECT_EQ(f.Do("GET", "/users/" + f.users[b] + "/dashboards", tb).body, mylist.body);
  // A change of the public dashboard marks its installations.
  ASSERT_EQ(f.Do("PUT", "/dashboards/" + pub, tm, pub_body).status, 200);
  EXPECT_NE(f.Do("GET", "/users/my/dashboards", tb).body.find(R"("updateInstalled":true)"), std::string::npos);
  // Every read counts, refused and failed ones too.
  EXPECT_EQ(f.views.load(), 5);
  auto page = f.Do("GET", "/dashboards", ta);
  EXPECT_NE(page.body.find(R"("id":")" + pub + R"(")"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with(R"(],"total":7})" "\n")) << page.body;
}

// A change of a dashboard deleted after the change read it (two requests at once) changes
// nothing and is not answered as done: the store names it not found, and the route answers 404.
TEST(BackendREST, AChangeOfADashboardDeletedMeanwhileIsNotFound) {
  Fixture f;
  const std::string ta = Auth("dash-" + std::to_string(f.User()));
  const std::string body = R"({"title":"Gone","description":"","tags":"","lang":"en","revision":"1","version":1})";
  auto made = f.Do("POST", "/dashboards", ta, body);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(boost::json::parse(made.body).as_object()["id"].as_string());
  auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(md);
  dashboard::PostgresRepository repo(*md);
  auto read = repo.GetDashboardByID(Context(), id);
  ASSERT_TRUE(read && *read);
  ASSERT_EQ(f.Do("DELETE", "/dashboards/" + id, ta).status, 204);
  dashboard::Dashboard change = **read;
  change.Title = "changed";
  EXPECT_TRUE(Is(repo.UpdateDashboard(Context(), change), dashboard::ErrDashboardNotFound()));
  EXPECT_EQ(testing::QueryText("SELECT title FROM dashboards WHERE id = '" + id + "'"), "Gone");
  auto r = f.Do("PUT", "/dashboards/" + id, ta, body);
  EXPECT_EQ(r.status, 404) << r.body;
}

// Sharing a public dashboard again with users who hold it already (shared with before, installed,
// or its owner) answers 200 and leaves each with one entry, and the others named in the same call
// get it; one uninstalled after a share gets it back.
TEST(BackendREST, SharingWithUsersWhoHoldTheDashboardAlready) {
  Fixture f;
  const int64_t a = f.User(), b = f.User(), c = f.User(), m = f.User();
  auto dash = [](int64_t id) { return Auth("dash-" + std::to_string(id)); };
  const std::string tm = Auth("admin-" + std::to_string(m));
  auto made = f.Do("POST", "/dashboards", tm,
                   R"({"public":true,"title":"Shared","description":"","tags":"","lang":"en","revision":"1","version":1})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string pub(boost::json::parse(made.body).as_object()["id"].as_string());
  ASSERT_EQ(f.Do("PUT", "/dashboards/" + pub + "/install", dash(b)).status, 200);
  auto share = [&](std::vector<int64_t> ids) {
    std::string list;
    for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return f.Do("POST", "/dashboards/" + pub + "/share", tm, R"({"shareWithUsers":[)" + list + "]}");
  };
  auto r = share({a});
  EXPECT_EQ(r.status, 200) << r.body;
  r = share({a, b, m, c});
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(f.Do("PUT", "/dashboards/" + pub + "/uninstall", dash(a)).status, 200);
  r = share({a});
  EXPECT_EQ(r.status, 200) << r.body;
  for (auto [id, token] : {std::pair{a, dash(a)}, {b, dash(b)}, {c, dash(c)}, {m, tm}}) {
    SCOPED_TRACE(id);
    auto list = f.Do("GET", "/users/my/dashboards", token);
    ASSERT_EQ(list.status, 200) << list.body;
    const auto entries = boost::json::parse(list.body).as_array();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const auto& d) { return d.as_object().at("id").as_string() == pub; }),
              1)
        << list.body;
  }
  auto users = f.Do("GET", "/dashboards/" + pub + "/users", tm);
  ASSERT_EQ(users.status, 200) << users.body;
  const auto holders = boost::json::parse(users.body);
  std::set<int64_t> ids;
  for (const auto& v : holders.as_array()) ids.insert(v.as_int64());
  EXPECT_EQ(ids, (std::set<int64_t>{a, b, c, m}));
}

// A transaction of its own on the metadata database, begun with sql, until Commit.
class HeldChange : public zc::testing::HeldTransaction {
 public:
  explicit HeldChange(const std::string& sql) : HeldTransaction(DatabaseURL(), sql) {}
  // Whether a request waits for the rows this change holds.
  static bool Met() {
    return zc::testing::Eventually([] {
      return testing::QueryText("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND wait_event_type = 'Lock' AND query LIKE '%users_dashboards%'") == "1";
    });
  }
};

// Installing a dashboard the caller holds already is done: a second install, and one that meets
// another install making the entry at that moment, answer 200 with the installed dashboard and
// leave one entry and one download, where they answered 500 on the entry's key. Of two uninstalls
// at once, the one that finds the entry removed by the other answers 404, as a second uninstall
// does, where it answered 200 for a removal it did not make.
TEST(BackendREST, ARepeatedInstallIsDoneAndARepeatedUninstallNotFound) {
  Fixture f;
  const int64_t b = f.User(), m = f.User();
  const std::string tb = Auth("dash-" + std::to_string(b)), tm = Auth("admin-" + std::to_string(m));
  auto made = f.Do("POST", "/dashboards", tm,
                   R"({"public":true,"title":"Twice","description":"","tags":"","lang":"en","revision":"1","version":1})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string pub(boost::json::parse(made.body).as_object()["id"].as_string());
  const std::string install = "/dashboards/" + pub + "/install", uninstall = "/dashboards/" + pub + "/uninstall";
  const std::string installed = R"({"description":"","id":")" + pub + R"(","installed":true,)";
  const std::string of_b = " WHERE dashboard_id = '" + pub + "' AND user_id = '" + f.users[b] + "'";
  auto entries = [&] { return testing::QueryText("SELECT count(*) FROM users_dashboards" + of_b); };
  auto downloads = [&] { return testing::QueryText("SELECT count(*) FROM dashboards_downloads" + of_b); };

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = f.Do("PUT", install, tb);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(installed)) << r.body;
  }
  EXPECT_EQ(entries(), "1");
  EXPECT_EQ(downloads(), "1") << "a repeat is no second download";

  // An install while another one's entry is being made.
  ASSERT_EQ(f.Do("PUT", uninstall, tb).status, 200);
  {
    HeldChange other("INSERT INTO users_dashboards (created_at, updated_at, user_id, dashboard_id, installed) "
                     "VALUES (now(), now(), '" + f.users[b] + "', '" + pub + "', true)");
    http::testing::Response r;
    std::thread send([&] { r = f.Do("PUT", install, tb); });
    const bool met = HeldChange::Met();
    other.Commit();
    send.join();
    ASSERT_TRUE(met) << "the install did not meet the other one";
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(installed)) << r.body;
    EXPECT_EQ(entries(), "1");
  }

  // An uninstall while another one removes the entry.
  {
    HeldChange other("DELETE FROM users_dashboards" + of_b);
    http::testing::Response r;
    std::thread send([&] { r = f.Do("PUT", uninstall, tb); });
    const bool met = HeldChange::Met();
    other.Commit();
    send.join();
    ASSERT_TRUE(met) << "the uninstall did not meet the other one";
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.body, R"({"message":"failed to uninstall dashboard: dashboard not found"})" "\n");
  }
  EXPECT_EQ(f.Do("PUT", uninstall, tb).status, 404);
  EXPECT_EQ(entries(), "0");
  // And installed again afterwards.
  EXPECT_EQ(f.Do("PUT", install, tb).status, 200);
  EXPECT_EQ(entries(), "1");
}

// A cloud user removed and provisioned again has an old account and a new one under one cloud id.
// Sharing by that cloud id reaches the new account alone, the dashboard's users name it once, and
// a removed account is no user of the dashboard.
TEST(BackendREST, SharingByCloudIdReachesTheLiveAccountOnly) {
  Fixture f;
  const int64_t a = f.User(), m = f.User();
  const std::string tm = Auth("admin-" + std::to_string(m));
  auto made = f.Do("POST", "/dashboards", tm,
                   R"({"public":true,"title":"Shared","description":"","tags":"","lang":"en","revision":"1","version":1})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string pub(boost::json::parse(made.body).as_object()["id"].as_string());
  auto share = [&](std::string_view key, int64_t id) {
    auto r = f.Do("POST", "/dashboards/" + pub + "/share", tm,
                  "{\"" + std::string(key) + "\":[" + std::to_string(id) + "]}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto holders = [&] {
    auto r = f.Do("GET", "/dashboards/" + pub + "/users", tm);
    EXPECT_EQ(r.status, 200) << r.body;
    std::multiset<int64_t> ids;
    const auto list = boost::json::parse(r.body);
    for (const auto& v : list.as_array()) ids.insert(v.as_int64());
    return ids;
  };
  auto held_by_a = [&] {
    auto list = f.Do("GET", "/users/my/dashboards", Auth("dash-" + std::to_string(a)));
    EXPECT_EQ(list.status, 200) << list.body;
    return list.body.find(pub) != std::string::npos;
  };
  share("shareWithUsers", a);
  EXPECT_EQ(holders(), (std::multiset<int64_t>{a, m}));

  // Removed: no user of the dashboard any more, and a share with his cloud id reaches nobody.
  ASSERT_FALSE(f.accounts->DeleteUser(Context(), a));
  EXPECT_EQ(holders(), (std::multiset<int64_t>{m}));
  share("shareWithUsers", a);
  EXPECT_EQ(holders(), (std::multiset<int64_t>{m}));

  // Provisioned again: a fresh account, which a share reaches once.
  account::User again{.Name = "back", .RerozID = a};
  account::Team team{.Name = "back", .RerozID = a};
  ASSERT_FALSE(f.accounts->CreateUser(Context(), again, team, true, true));
  EXPECT_FALSE(held_by_a());
  share("shareWithUsers", a);
  EXPECT_EQ(holders(), (std::multiset<int64_t>{a, m}));
  EXPECT_TRUE(held_by_a());
  share("removeFromUsers", a);
  EXPECT_EQ(holders(), (std::multiset<int64_t>{m}));
  EXPECT_FALSE(held_by_a());
}

TEST(BackendREST, MonitoringPagesByRightsAndOwners) {
  Fixture f;
  const int64_t a = f.User(), b = f.User(), m = f.User();
  const std::string ta = Auth("admin-" + std::to_string(a)), tb = Auth("admin-" + std::to_string(b)),
                    tm = Auth("admin-" + std::to_string(m)), none = Auth("user-" + std::to_string(a));
  auto made = f.Do("POST", "/monitoring", ta, R"({"title":"Mine","description":"d","widgets":[1]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string own = boost::json::parse(made.body).as_object()["id"].as_string().c_str();
  auto pub_made = f.Do("POST", "/monitoring", tm, R"({"title":"Pub","description":"p","public":true})");
  ASSERT_EQ(pub_made.status, 200);
  const std::string pub = boost::json::parse(pub_made.body).as_object()["id"].as_string().c_str();
  const std::string unknown = "0b4c3e3a-0000-4000-8000-000000000000";
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/monitoring", none, "", 403, R"({"message":"user does not have permissions to get monitoring list"})" "\n"},
      {"GET", "/monitoring/public", none, "", 403,
       R"({"message":"user does not have permissions to get public monitoring list"})" "\n"},
      {"POST", "/monitoring", none, R"({"title":"x","description":""})", 403,
       R"({"message":"user does not have permissions to create monitoring"})" "\n"},
      {"POST", "/monitoring", ta, "", 400, R"({"message":"monitoring is nil"})" "\n"},
      // Texts longer than their columns are the client's mistake, named; nothing is stored.
      {"POST", "/monitoring", ta, R"({"title":")" + std::string(1025, 'T') + R"(","description":""})", 400,
       R"({"message":"title is longer than 1024 characters"})" "\n"},
      {"PUT", "/monitoring/" + own, ta, R"({"title":"x","description":")" + std::string(4097, 'D') + R"("})", 400,
       R"({"message":"description is longer than 4096 characters"})" "\n"},
      {"GET", "/monitoring", ta, "", 200,
       R"([{"description":"d","id":")" + own + R"(","layout":null,"title":"Mine","widgets":[1]}])" "\n"},
      {"POST", "/monitoring/install", tb, R"({"monitoringId":")" + own + R"("})", 403, R"({"message":"operation not allowed"})" "\n"},
      {"POST", "/monitoring/install", tb, R"({"monitoringId":")" + pub + R"("})", 204, ""},
      {"POST", "/monitoring/install", tb, R"({"monitoringId":")" + pub + R"("})", 204, ""},
      // A monitoring that is not there cannot be installed: named, as its uninstall does.
      {"POST", "/monitoring/install", tb, R"({"monitoringId":")" + unknown + R"("})", 404,
       R"({"message":"monitoring not found"})" "\n"},
      {"GET", "/monitoring", tb, "", 200,
       R"([{"description":"p","id":")" + pub + R"(","layout":null,"public":true,"title":"Pub","widgets":null},)"
       R"({"description":"p","id":")" + pub + R"(","layout":null,"public":true,"title":"Pub","widgets":null}])" "\n"},
      {"POST", "/monitoring/uninstall", tb, R"({"monitoringId":")" + pub + R"("})", 204, ""},
      {"GET", "/monitoring", tb, "", 200, "[]\n"},
      {"POST", "/monitoring/uninstall", tb, R"({"monitoringId":")" + unknown + R"("})", 404,
       R"({"message":"monitoring not found"})" "\n"},
      // Another user's page: refused and named, never changed.
      {"PUT", "/monitoring/" + own, tb, R"({"title":"taken","description":""})", 403,
       R"({"message":"operation not allowed"})" "\n"},
      {"DELETE", "/monitoring/" + own, tb, "", 403, R"({"message":"operation not allowed"})" "\n"},
      {"PUT", "/monitoring/" + unknown, ta, R"({"title":"x","description":""})", 404, R"({"message":"monitoring not found"})" "\n"},
      {"PUT", "/monitoring/" + own, ta, R"({"title":"Renamed","description":"d2"})", 200,
       R"({"description":"d2","id":")" + own + R"(","title":"Renamed"})" "\n"},
      {"GET", "/monitoring", ta, "", 200,
       R"([{"description":"d2","id":")" + own + R"(","layout":null,"title":"Renamed","widgets":null}])" "\n"},
      {"DELETE", "/monitoring/" + pub, tm, "", 204, ""},
      {"GET", "/monitoring/public", ta, "", 200, "[]\n"},
      {"DELETE", "/monitoring/" + pub, tm, "", 404, R"({"message":"monitoring not found"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = f.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
  }
}

// A page's id, title and description are in every answer that gives the page, empty texts
// included: a client reads them as always there.
TEST(BackendREST, ListedPagesCarryTheirEmptyTitleAndDescription) {
  Fixture f;
  const int64_t a = f.User();
  const std::string ta = Auth("admin-" + std::to_string(a));
  struct Case {
    std::string title, description;
  } cases[] = {{"T", ""}, {"", "D"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("title \"" + c.title + "\" description \"" + c.description + "\"");
    const std::string body = R"({"title":")" + c.title + R"(","description":")" + c.description + R"("})";
    auto made = f.Do("POST", "/monitoring", ta, body);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = boost::json::parse(made.body).as_object()["id"].as_string().c_str();
    const std::string page =
        R"({"description":")" + c.description + R"(","id":")" + id + R"(","title":")" + c.title + R"("})";
    auto listed = f.Do("GET", "/monitoring", ta);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"([{"description":")" + c.description + R"(","id":")" + id +
                               R"(","layout":null,"title":")" + c.title + R"(","widgets":null}])" "\n");
    auto updated = f.Do("PUT", "/monitoring/" + id, ta, body);
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.body, page + "\n");
    ASSERT_EQ(f.Do("DELETE", "/monitoring/" + id, ta).status, 204);
  }
}

// A public dashboard or monitoring page that others installed (or were given), then made private
// by its owner, is no longer theirs to read: their lists leave it out, as a read of it by id is
// refused. Their entries stay, so that it comes back when it is published again.
TEST(BackendREST, WhatIsMadePrivateLeavesTheListsOfOthers) {
  Fixture f;
  const int64_t b = f.User(), m = f.User();
  const std::string tb = Auth("admin-" + std::to_string(b)), tm = Auth("admin-" + std::to_string(m));
  auto id_of = [](const http::testing::Response& r) {
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string());
  };
  auto dashboard = [](std::string_view extra, std::string_view widgets) {
    return "{" + std::string(extra) + R"("title":"Board","description":"","tags":"","lang":"en","revision":"1",)" +
           R"("version":1,"widgets":)" + std::string(widgets) + "}";
  };
  auto made = f.Do("POST", "/dashboards", tm, dashboard(R"("public":true,)", "[]"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string board = id_of(made);
  made = f.Do("POST", "/monitoring", tm, R"({"title":"Page","description":"","public":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string page = id_of(made);
  ASSERT_EQ(f.Do("PUT", "/dashboards/" + board + "/install", tb).status, 200);
  ASSERT_EQ(f.Do("POST", "/monitoring/install", tb, R"({"monitoringId":")" + page + R"("})").status, 204);

  struct List {
    std::string name, path, id;
  } lists[] = {{"dashboards", "/users/my/dashboards", board}, {"monitoring", "/monitoring", page}};
  auto held = [&](const List& l, const std::string& token) {
    auto r = f.Do("GET", l.path, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.find(l.id) != std::string::npos;
  };
  auto publish = [&](bool pub) {
    const std::string flag = pub ? R"("public":true,)" : "";
    auto r = f.Do("PUT", "/dashboards/" + board, tm, dashboard(flag, R"(["secret"])"));
    ASSERT_EQ(r.status, 200) << r.body;
    r = f.Do("PUT", "/monitoring/" + page, tm, "{" + flag + R"("title":"Page","description":"","widgets":["secret"]})");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    EXPECT_TRUE(held(l, tb));
  }
  publish(false);
  EXPECT_EQ(f.Do("GET", "/dashboards/" + board, tb).status, 403);
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    EXPECT_FALSE(held(l, tb));
    EXPECT_TRUE(held(l, tm));
    EXPECT_EQ(f.Do("GET", l.path, tb).body.find("secret"), std::string::npos);
  }
  publish(true);
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    EXPECT_TRUE(held(l, tb));
  }
}

// A change of a monitoring page deleted after the change read it changes nothing and is not
// answered as done: the store names it not found, and the route answers 404.
TEST(BackendREST, AChangeOfAPageDeletedMeanwhileIsNotFound) {
  Fixture f;
  const int64_t a = f.User();
  const std::string ta = Auth("admin-" + std::to_string(a));
  auto made = f.Do("POST", "/monitoring", ta, R"({"title":"Gone","description":""})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id(boost::json::parse(made.body).as_object()["id"].as_string());
  auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(md);
  monitoring::PostgresRepository repo(*md);
  auto read = repo.GetByID(Context(), id);
  ASSERT_TRUE(read && *read);
  ASSERT_EQ(f.Do("DELETE", "/monitoring/" + id, ta).status, 204);
  monitoring::Monitoring change = **read;
  change.Title = "changed";
  EXPECT_TRUE(Is(repo.Update(Context(), change), monitoring::ErrMonitoringNotFound()));
  EXPECT_EQ(testing::QueryText("SELECT title FROM monitoring WHERE id = '" + id + "'"), "Gone");
  auto r = f.Do("PUT", "/monitoring/" + id, ta, R"({"title":"changed","description":""})");
  EXPECT_EQ(r.status, 404) << r.body;
}

// A deleted dashboard, monitoring page or report leaves the scheduled deliveries. When the
// scheduler cannot be reached the deletion is not made: 503 with Retry-After, the page, dashboard
// or report still there, and the same deletion done once the scheduler is back.
TEST(BackendREST, DeletedPagesLeaveTheScheduledDeliveries) {
  Fixture f;
  const std::string ta = Auth("admin-" + std::to_string(f.User()));
  auto page = [&] {
    auto made = f.Do("POST", "/monitoring", ta, R"({"title":"Drop","description":"d"})");
    EXPECT_EQ(made.status, 200) << made.body;
    return std::string(boost::json::parse(made.body).as_object()["id"].as_string());
  };
  auto dashboard = [&] {
    auto made = f.Do("POST", "/dashboards", ta, R"({"title":"Drop","description":"","tags":"","lang":"en","revision":"1","version":1,"widgets":[]})");
    EXPECT_EQ(made.status, 200) << made.body;
    return std::string(boost::json::parse(made.body).as_object()["id"].as_string());
  };
  auto listed = [&](const std::string& id) {
    auto r = f.Do("GET", "/monitoring", ta);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.find(id) != std::string::npos;
  };
  auto report = [&] {
    auto made = f.Do("POST", "/reports", ta, R"({"name":"Drop","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","content":{}})");
    EXPECT_EQ(made.status, 200) << made.body;
    return std::string(boost::json::parse(made.body).as_object()["id"].as_string());
  };
  const std::string p1 = page(), d1 = dashboard(), r1 = report();
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + p1, ta).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/dashboards/" + d1, ta).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/reports/" + r1, ta).status, 204);
  EXPECT_FALSE(listed(p1));
  f.drop_fails = true;
  const std::string p2 = page(), d2 = dashboard(), r2 = report();
  for (const std::string path : {"/monitoring/" + p2, "/dashboards/" + d2, "/reports/" + r2}) {
    SCOPED_TRACE(path);
    auto failed = f.Do("DELETE", path, ta);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.Get("retry-after"), "1");
    EXPECT_EQ(failed.body, R"({"message":"scheduled deliveries could not be dropped, try again later"})" "\n");
  }
  EXPECT_TRUE(listed(p2));
  EXPECT_EQ(f.Do("GET", "/dashboards/" + d2, ta).status, 200);
  EXPECT_EQ(f.Do("GET", "/reports/" + r2 + "/content", ta).status, 200);
  f.drop_fails = false;
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + p2, ta).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/dashboards/" + d2, ta).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/reports/" + r2, ta).status, 204);
  EXPECT_FALSE(listed(p2));
  EXPECT_EQ(f.Do("GET", "/dashboards/" + d2, ta).status, 404);
  EXPECT_EQ(f.Do("GET", "/reports/" + r2 + "/content", ta).status, 404);
  // What is not there is answered 404 without asking the scheduler.
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + p2, ta).status, 404);
  EXPECT_EQ(f.Do("DELETE", "/dashboards/" + d2, ta).status, 404);
  EXPECT_EQ(f.Do("DELETE", "/reports/" + r2, ta).status, 404);
  std::lock_guard lock(f.drops_mu);
  EXPECT_EQ(f.dropped, (std::vector<std::string>{"monitoring/" + p1, "dashboards/" + d1, "reports/" + r1,
                                                  "monitoring/" + p2, "dashboards/" + d2, "reports/" + r2,
                                                  "monitoring/" + p2, "dashboards/" + d2, "reports/" + r2}));
}

// Only a page's owner deletes it, and only his deletion takes the page out of the scheduled
// deliveries: another user's DELETE (with every right, the public list naming the page's id) is
// refused before the scheduler is asked, and every delivery that sends the page goes on sending it.
TEST(BackendREST, OnlyTheOwnersDeletionDropsAPageFromTheDeliveries) {
  Fixture f;
  const std::string owner = Auth("admin-" + std::to_string(f.User()));
  const std::string other = Auth("admin-" + std::to_string(f.User()));
  auto page = [&](bool shown) {
    auto made = f.Do("POST", "/monitoring", owner,
                     std::string(R"({"title":"Kept","description":"d","public":)") + (shown ? "true" : "false") + "}");
    EXPECT_EQ(made.status, 200) << made.body;
    return std::string(boost::json::parse(made.body).as_object()["id"].as_string());
  };
  const std::string shown = page(true), own = page(false);
  auto listed = f.Do("GET", "/monitoring/public", other);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_NE(listed.body.find(shown), std::string::npos) << listed.body;
  for (const auto& id : {shown, own}) {
    SCOPED_TRACE(id == shown ? "a public page" : "a private page");
    auto refused = f.Do("DELETE", "/monitoring/" + id, other);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body, R"({"message":"operation not allowed"})" "\n");
    {
      std::lock_guard lock(f.drops_mu);
      EXPECT_TRUE(f.dropped.empty()) << f.dropped.front();
    }
    auto mine = f.Do("GET", "/monitoring", owner);
    EXPECT_NE(mine.body.find(id), std::string::npos) << mine.body;
  }
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + shown, owner).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + own, owner).status, 204);
  std::lock_guard lock(f.drops_mu);
  EXPECT_EQ(f.dropped, (std::vector<std::string>{"monitoring/" + shown, "monitoring/" + own}));
}

// A deletion that is refused (the page, dashboard or report is another user's, or a public one of
// another owner) leaves the scheduled deliveries of it alone: the scheduler is asked to drop them
// only for a deletion that then goes through, never for one refused after it.
TEST(BackendREST, ARefusedDeletionLeavesTheDeliveriesAlone) {
  Fixture f;
  const std::string ta = Auth("admin-" + std::to_string(f.User())), tb = Auth("admin-" + std::to_string(f.User()));
  auto made = [&](const std::string& path, const std::string& body) {
    auto r = f.Do("POST", path, ta, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string());
  };
  const std::string page = made("/monitoring", R"({"title":"Own","description":"d"})");
  const std::string pub = made("/monitoring", R"({"title":"Pub","description":"p","public":true})");
  const std::string dash = made(
      "/dashboards", R"({"title":"Own","description":"","tags":"","lang":"en","revision":"1","version":1,"widgets":[]})");
  const std::string rep =
      made("/reports", R"({"name":"Own","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","content":{}})");
  for (const std::string path : {"/monitoring/" + page, "/monitoring/" + pub, "/dashboards/" + dash, "/reports/" + rep}) {
    SCOPED_TRACE(path);
    auto r = f.Do("DELETE", path, tb);
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status << " " << r.body;
  }
  {
    std::lock_guard lock(f.drops_mu);
    EXPECT_TRUE(f.dropped.empty()) << f.dropped.size() << " dropped, the first " << f.dropped.front();
  }
  // The owner's own deletions still drop them.
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + page, ta).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/monitoring/" + pub, ta).status, 204);
  std::lock_guard lock(f.drops_mu);
  EXPECT_EQ(f.dropped, (std::vector<std::string>{"monitoring/" + page, "monitoring/" + pub}));
}

// What a hostile caller sends: ids that are no ids, NUL bytes, quotes, huge pages, deep and huge
// bodies. Each gets a clear answer and the server goes on serving.
TEST(BackendREST, HostileInput) {
  Fixture f;
  const int64_t id = f.User();
  const std::string t = Auth("admin-" + std::to_string(id));
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string many = "{";
  for (int i = 0; i < 20000; ++i) many += "\"k" + std::to_string(i) + "\":1,";
  many += "\"name\":\"x\",\"content\":{},\"presetId\":\"42b20f41-81e2-429d-bc3a-699b04f22e03\"}";
  std::string wide = "{";
  for (int i = 0; i < 20000; ++i) wide += "\"w" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  wide.back() = '}';
  auto dashboard = [](const std::string& title, const std::string& lang, const std::string& layout) {
    return R"({"title":)" + title + R"(,"description":"","tags":"","lang":)" + lang +
           R"(,"revision":"1","version":1,"widgets":[],"layout":)" + layout + "}";
  };
  auto made = f.Do("POST", "/dashboards", t, dashboard("\"own\"", "\"en\"", "{}"));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string own(boost::json::parse(made.body).as_object()["id"].as_string());
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/reports/'%20OR%201=1--/content", "", 404},
      // A NUL, in the path or in a JSON text, cannot be stored: refused before any work.
      {"GET", "/reports/%00/content", "", 400},
      {"GET", "/dashboards/%27%3B%20DROP%20TABLE%20dashboards%3B--", "", 404},
      {"GET", "/dashboards?page=9223372036854775807&rowsPerPage=9223372036854775807", "", 200},
      {"GET", "/dashboards?page=-5&rowsPerPage=-1", "", 200},
      {"GET", "/dashboards?page=1e9", "", 422},
      {"GET", "/dashboards?q=%25_%5C", "", 200},
      {"POST", "/reports", deep, 400},
      {"POST", "/users/" + f.users[id] + "/widgets", R"({"name":"n","description":"","type":"t","properties":)" + deep + "}", 400},
      {"POST", "/reports", many, 200},
      // A report without content cannot be stored (its column holds a document): the client's to mend.
      {"POST", "/reports", R"({"name":"x","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03"})", 400},
      {"PUT", "/reports/0b4c3e3a-0000-4000-8000-000000000000/filters", "{\"a\":\"\\u0000\"}", 400},
      // A title longer than its column is the client's mistake, named.
      {"POST", "/monitoring", R"({"title":")" + std::string(5000, 'x') + R"(","description":""})", 400},
      {"GET", "/domains/99999999999999999999/cameras", "", 422},
      {"POST", "/dashboards/parking/templates", R"({"periodFrom":"9999-99-99T99:99:99Z"})", 400},
      // Dashboards and widgets: NUL bytes, texts longer than their columns, deep and many-field
      // documents.
      {"POST", "/dashboards", dashboard("\"t\\u0000x\"", "\"en\"", "[]"), 400},
      {"POST", "/dashboards", dashboard("\"" + std::string(1025, 'T') + "\"", "\"en\"", "[]"), 400},
      {"POST", "/dashboards", dashboard("\"t\"", "\"" + std::string(17, 'l') + "\"", "[]"), 400},
      {"POST", "/dashboards", dashboard("\"t\"", "\"en\"", deep), 400},
      {"POST", "/dashboards", dashboard("\"wide\"", "\"en\"", wide), 200},
      {"PUT", "/dashboards/" + own, dashboard("\"" + std::string(1025, 'T') + "\"", "\"en\"", "[]"), 400},
      {"PUT", "/dashboards/" + own, dashboard("\"t\"", "\"" + std::string(17, 'l') + "\"", "[]"), 400},
      {"POST", "/users/" + f.users[id] + "/widgets",
       R"({"name":")" + std::string(1025, 'n') + R"(","description":"","type":"t","properties":{}})", 400},
      {"POST", "/users/" + f.users[id] + "/widgets", R"({"name":"n","description":"","type":")" + std::string(129, 't') +
           R"(","properties":{}})", 400},
      {"POST", "/users/" + f.users[id] + "/widgets", R"({"name":"n\u0000","description":"","type":"t","properties":{}})", 400},
      // Reports and parking templates: texts longer than their columns, a group that is no UUID.
      {"POST", "/reports", R"({"name":")" + std::string(1025, 'n') + R"(","content":{},"presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03"})", 400},
      {"POST", "/reports", R"({"name":"g","content":{},"groupId":"not-a-uuid","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03"})", 400},
      {"PUT", "/reports/0b4c3e3a-0000-4000-8000-000000000000", R"({"name":")" + std::string(1025, 'n') + R"(","content":{}})", 422},
      {"POST", "/dashboards/parking/templates", R"({"name":")" + std::string(256, 'p') + R"("})", 400},
      {"POST", "/dashboards/parking/templates", R"({"name":"p","periodType":")" + std::string(256, 't') + R"("})", 400},
      {"PUT", "/dashboards/parking/templates?id=0b4c3e3a-0000-4000-8000-000000000000", R"({"name":")" + std::string(256, 'p') + R"("})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    auto r = f.Do(c.method, c.path, t, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
  }
  // The texts their columns cannot hold are named.
  struct Named {
    std::string method, path, body, answer;
  } named[] = {
      {"POST", "/dashboards", dashboard("\"" + std::string(1025, 'T') + "\"", "\"en\"", "[]"),
       R"({"message":"title is longer than 1024 characters"})" "\n"},
      {"PUT", "/dashboards/" + own, dashboard("\"t\"", "\"" + std::string(17, 'l') + "\"", "[]"),
       R"({"message":"lang is longer than 16 characters"})" "\n"},
      {"PUT", "/users/" + f.users[id] + "/widgets/0b4c3e3a-0000-4000-8000-000000000000",
       R"({"name":"n","description":")" + std::string(1025, 'd') + R"(","type":"t","properties":{}})",
       R"({"message":"description is longer than 1024 characters"})" "\n"},
      {"POST", "/users/" + f.users[id] + "/widgets",
       R"({"name":"n","description":"","type":")" + std::string(129, 't') + R"(","properties":{}})",
       R"({"message":"type is longer than 128 characters"})" "\n"},
      {"POST", "/reports", R"({"name":"g","content":{},"groupId":"not-a-uuid","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03"})",
       R"({"message":"groupId is not a UUID"})" "\n"},
      {"POST", "/dashboards/parking/templates", R"({"name":")" + std::string(256, 'p') + R"("})",
       R"({"message":"name is longer than 255 characters"})" "\n"},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = f.Do(c.method, c.path, t, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(testing::QueryText("SELECT count(*) FROM dashboards"), "8");
  EXPECT_EQ(testing::QueryText("SELECT title FROM dashboards WHERE id = '" + own + "'"), "own");
  EXPECT_EQ(testing::QueryText("SELECT count(*) FROM reports WHERE name = 'g'"), "0");
  EXPECT_EQ(f.Do("GET", "/heartbeat").status, 200);
}

// What a dashboard, a monitoring page or a widget may hold is bounded by its route's body bound
// (4 MiB; real layouts are a few KiB): a longer one is refused from its length, unread, and what
// was stored stays as it was. A row stored before the bound, longer than it, is still read.
TEST(BackendREST, DashboardsMonitoringPagesAndWidgetsHoldAtMostFourMiB) {
  Fixture f;
  const int64_t id = f.User();
  const std::string t = Auth("admin-" + std::to_string(id));
  const std::string user = f.users[id];
  auto id_of = [](const http::testing::Response& r) {
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string().c_str());
  };
  constexpr size_t kBound = 4u << 20;
  // A JSON record whose "layout" (or other member) makes the whole body `size` bytes long.
  auto sized = [](std::string head, std::string_view member, size_t size) {
    head += R"(,")" + std::string(member) + R"(":{"x":")";
    const std::string tail = R"("}})";
    head.append(size - head.size() - tail.size(), 'A');
    return head + tail;
  };
  const std::string dash_head = R"({"title":"T","description":"D","tags":"","lang":"en","revision":"1","version":1,"widgets":[])";
  const std::string page_head = R"({"title":"P","description":"d","widgets":[1])";
  const std::string widget_head = R"({"name":"n","description":"","type":"t")";
  auto dash = f.Do("POST", "/dashboards", t, sized(dash_head, "layout", 4096));
  ASSERT_EQ(dash.status, 200) << dash.body.substr(0, 200);
  auto page = f.Do("POST", "/monitoring", t, sized(page_head, "layout", 4096));
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 200);
  auto widget = f.Do("POST", "/users/" + user + "/widgets", t, sized(widget_head, "properties", 4096));
  ASSERT_EQ(widget.status, 200) << widget.body.substr(0, 200);
  const std::string d = id_of(dash), m = id_of(page), w = id_of(widget);
  const std::string stored = testing::QueryText("SELECT md5(layout::text) FROM dashboards WHERE id = '" + d + "'") +
                             testing::QueryText("SELECT md5(layout::text) FROM monitoring WHERE id = '" + m + "'") +
                             testing::QueryText("SELECT md5(properties::text) FROM widgets WHERE id = '" + w + "'");
  struct Case {
    std::string method, path, head, member;
    size_t size;
    int status;
  } cases[] = {
      {"POST", "/dashboards", dash_head, "layout", kBound, 200},
      {"POST", "/dashboards", dash_head, "layout", kBound + 1, 413},
      {"POST", "/dashboards", dash_head, "style", 20u << 20, 413},
      {"PUT", "/dashboards/" + d, dash_head, "layout", kBound + 1, 413},
      {"PUT", "/dashboards/" + d, dash_head, "style", kBound + 1, 413},
      {"POST", "/monitoring", page_head, "layout", kBound, 200},
      {"POST", "/monitoring", page_head, "layout", kBound + 1, 413},
      {"PUT", "/monitoring/" + m, page_head, "layout", kBound + 1, 413},
      {"POST", "/users/" + user + "/widgets", widget_head, "properties", kBound, 200},
      {"POST", "/users/" + user + "/widgets", widget_head, "properties", kBound + 1, 413},
      {"PUT", "/users/" + user + "/widgets/" + w, widget_head, "properties", kBound + 1, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.member + " " + std::to_string(c.size));
    auto r = f.Do(c.method, c.path, t, sized(c.head, c.member, c.size));
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
  }
  EXPECT_EQ(testing::QueryText("SELECT count(*) FROM dashboards WHERE user_id = '" + user + "'"), "2");
  EXPECT_EQ(testing::QueryText("SELECT md5(layout::text) FROM dashboards WHERE id = '" + d + "'") +
                testing::QueryText("SELECT md5(layout::text) FROM monitoring WHERE id = '" + m + "'") +
                testing::QueryText("SELECT md5(properties::text) FROM widgets WHERE id = '" + w + "'"),
            stored);
  // A dashboard stored longer than the bound before it was set is read and listed whole.
  testing::Exec("UPDATE dashboards SET layout = jsonb_build_object('x', repeat('B', 5 << 20)) WHERE id = '" + d + "'");
  auto read = f.Do("GET", "/dashboards/" + d, t);
  EXPECT_EQ(read.status, 200);
  EXPECT_GT(read.body.size(), 5u << 20);
  auto listed = f.Do("GET", "/users/my/dashboards", t);
  EXPECT_EQ(listed.status, 200);
  EXPECT_GT(listed.body.size(), 5u << 20);
}

// The process's answer budget set to a limit for a test, and what it held before given back.
struct AnswerBudgetLimit {
  size_t before = http::ProcessAnswerBudget()->Limit();
  explicit AnswerBudgetLimit(size_t limit) {
    http::ProcessAnswerBudget()->SetLimit(limit);
    http::ProcessAnswerBudget()->ResetPeak();
  }
  ~AnswerBudgetLimit() { http::ProcessAnswerBudget()->SetLimit(before); }
};

// A list of stored documents: its route, the caller's token, and the answer as the generated
// writer of the whole list would write it.
struct StoredList {
  std::string path, token;
  std::function<std::string(const std::string&)> generated;
};

// The answer of a list as the generated writer of the whole list writes it.
template <class List>
std::string AsGeneratedList(const std::string& body) {
  List list;
  EXPECT_FALSE(zc::json::UnmarshalInto(body, list));
  return openapi::NoHTMLEscape(zc::json::Marshal(list)) + "\n";
}

// A new user's list of the kind ("dashboards", "pages", "public pages", "widgets") with n
// records whose documents are `bytes` long (stored in a few bytes, as the database keeps them:
// the list reads them whole), titles and names with characters the writer escapes.
StoredList UserWithList(Fixture& f, std::string_view kind, int n, size_t bytes) {
  const int64_t id = f.User();
  const std::string t = Auth("admin-" + std::to_string(id));
  const std::string user = f.users[id];
  struct Kind {
    std::string_view name;
    std::string make;
    std::string_view body, table, column;
    std::string path;
    std::function<std::string(const std::string&)> generated;
  } kinds[] = {
      {"dashboards", "/dashboards",
       R"(","description":"D é","tags":"","lang":"en","revision":"1","version":1,"widgets":[]})", "dashboards",
       "layout", "/users/my/dashboards", AsGeneratedList<DashboardList>},
      {"pages", "/monitoring", R"(","description":"D é","widgets":[1]})", "monitoring", "layout", "/monitoring",
       AsGeneratedList<MonitoringList>},
      {"public pages", "/monitoring", R"(","description":"D é","widgets":[1],"public":true})", "monitoring", "layout",
       "/monitoring/public", AsGeneratedList<MonitoringList>},
      {"widgets", "/users/" + user + "/widgets", R"(","description":"D é","type":"t","properties":{}})", "widgets",
       "properties", "/users/" + user + "/widgets", AsGeneratedList<WidgetsList>},
  };
  for (const auto& k : kinds) {
    if (k.name != kind) continue;
    const std::string_view key = kind == "widgets" ? "name" : "title";
    for (int i = 0; i < n; ++i) {
      auto made = f.Do("POST", k.make, t,
                       R"({")" + std::string(key) + R"(":"<T&\")" + std::to_string(i) + R"(\">)" + std::string(k.body));
      EXPECT_EQ(made.status, 200) << made.body;
    }
    testing::Exec("UPDATE " + std::string(k.table) + " SET " + std::string(k.column) + " = jsonb_build_object('x', repeat('L', " +
                  std::to_string(bytes) + ")) WHERE user_id = '" + user + "'");
    return StoredList{k.path, t, k.generated};
  }
  ADD_FAILURE() << "no list " << kind;
  return {};
}

// Peak resident bytes of this process since ResetPeakRSS (0 where it cannot be read).
bool ResetPeakRSS() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}
size_t PeakRSS() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb << 10;
}

// A list of stored documents (a user's dashboards, monitoring pages, the public pages, a user's
// widgets) takes its bytes from the process's answer budget before it reads them: several large
// lists at once wait their turn, the budget holds no more than its limit between them, and the
// process no more than a few lists' worth; every list is answered whole, as the generated writer
// writes it.
TEST(BackendREST, LargeListsAtOnceTakeTheirTurnInTheAnswerBudget) {
  Fixture f;
  constexpr int kRecords = 4, kLists = 4;
  constexpr size_t kDocument = 3u << 20;
  for (std::string_view kind : {"dashboards", "pages", "public pages", "widgets"}) {
    SCOPED_TRACE(kind);
    const StoredList list = UserWithList(f, kind, kRecords, kDocument);
    const auto alone = f.Do("GET", list.path, list.token);
    ASSERT_EQ(alone.status, 200);
    ASSERT_GT(alone.body.size(), kRecords * kDocument);
    EXPECT_TRUE(alone.body == list.generated(alone.body)) << alone.body.substr(0, 300);
    EXPECT_NE(alone.body.find(R"(":"<T&\"0\">")"), std::string::npos) << alone.body.substr(0, 300);
    // Room for one such list at a time.
    AnswerBudgetLimit limit(3 * alone.body.size());
    const bool rss = ResetPeakRSS();
    const size_t rss_before = PeakRSS();
    std::vector<std::future<http::testing::Response>> lists;
    for (int i = 0; i < kLists; ++i) {
      lists.push_back(std::async(std::launch::async, [&] { return f.Do("GET", list.path, list.token); }));
    }
    for (auto& l : lists) {
      auto r = l.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == alone.body) << r.body.size() << " bytes, alone " << alone.body.size();
    }
    const size_t peak = http::ProcessAnswerBudget()->Peak();
    EXPECT_GE(peak, alone.body.size()) << "the lists were not counted";
    EXPECT_LE(peak, 3 * alone.body.size());
    if (rss) {
      // The answers the clients of this test received (kLists), and what the budget lets the
      // server hold, with room for the allocator (the checking build's keeps what was freed for
      // a while): lists built whole at once held some 25x one answer between them here.
      const size_t grew = PeakRSS() - rss_before;
      RecordProperty("peak_rss_growth_mib_" + std::string(kind == "public pages" ? "public" : kind), std::to_string(grew >> 20));
      EXPECT_LT(grew, (kLists + 12) * alone.body.size()) << "peak RSS grew " << (grew >> 20) << " MiB";
    } else {
      GTEST_LOG_(INFO) << "the peak RSS cannot be reset here: the budget's own peak alone is checked";
    }
  }
}

// A small list goes ahead of a large one waiting for room; a large list that finds none within
// its wait is answered 503 with Retry-After, reading nothing, and is served once there is room.
TEST(BackendREST, ListsWithNoRoomInTheAnswerBudget) {
  Fixture f(false, true, std::chrono::seconds(60), "", std::chrono::milliseconds(500));
  Fixture patient(false, true, std::chrono::seconds(60), "", std::chrono::seconds(60));
  const StoredList small = UserWithList(f, "dashboards", 2, 100);
  const auto small_alone = f.Do("GET", small.path, small.token);
  ASSERT_EQ(small_alone.status, 200);
  AnswerBudgetLimit limit(64u << 20);
  const auto& budget = http::ProcessAnswerBudget();
  for (std::string_view kind : {"dashboards", "pages", "public pages", "widgets"}) {
    SCOPED_TRACE(kind);
    const StoredList large = UserWithList(f, kind, 4, 2u << 20);
    {
      // Another large answer holds all but 4 MiB.
      auto held = budget->Take(Context(), 60u << 20);
      ASSERT_TRUE(held);
      auto refused = f.Do("GET", large.path, large.token);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.Get("retry-after"), "1");
      EXPECT_TRUE(refused.body == R"({"message":"too many large lists at once, try again later"})" "\n")
          << refused.body.substr(0, 200);
      EXPECT_EQ(budget->Waiting(), 0u);
      auto ok = f.Do("GET", small.path, small.token);
      EXPECT_EQ(ok.status, 200);
      EXPECT_EQ(ok.body, small_alone.body);
    }
    {
      // With a longer wait the large list waits its turn and the small one goes ahead of it.
      auto held = budget->Take(Context(), 60u << 20);
      ASSERT_TRUE(held);
      auto waiting = std::async(std::launch::async, [&] { return patient.Do("GET", large.path, large.token); });
      ASSERT_TRUE(zc::testing::Eventually([&] { return budget->Waiting() == 1; }));
      auto ok = patient.Do("GET", small.path, small.token);
      EXPECT_EQ(ok.status, 200);
      EXPECT_EQ(ok.body, small_alone.body);
      EXPECT_EQ(budget->Waiting(), 1u) << "the large list was served past the budget";
      held->Release();
      auto r = waiting.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_GT(r.body.size(), 8u << 20);
    }
  }
}

// A whole body of JSON null is a record with nothing given: where the record has required members
// it is refused as the empty object is, before any work, and what is stored stays as it was.
TEST(BackendREST, AWholeBodyOfNullIsRefusedAsAnEmptyRecord) {
  Fixture f;
  const int64_t id = f.User();
  const std::string t = Auth("admin-" + std::to_string(id));
  const std::string user = f.users[id];
  auto id_of = [](const http::testing::Response& r) {
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string().c_str());
  };
  auto dash = f.Do("POST", "/dashboards", t, R"({"title":"T","description":"D","tags":"","lang":"en","revision":"1","version":1,"widgets":[],"layout":{}})");
  ASSERT_EQ(dash.status, 200) << dash.body;
  auto page = f.Do("POST", "/monitoring", t, R"({"title":"Mine","description":"d","widgets":[1]})");
  ASSERT_EQ(page.status, 200) << page.body;
  auto widget = f.Do("POST", "/users/" + user + "/widgets", t, R"({"name":"n","description":"d","type":"t","properties":{"a":1}})");
  ASSERT_EQ(widget.status, 200) << widget.body;
  const std::string dashboard = id_of(dash), monitoring = id_of(page), own_widget = id_of(widget);
  const std::string stored = testing::QueryText("SELECT count(*) FROM dashboards") + " " +
                             testing::QueryText("SELECT count(*) FROM monitoring") + " " +
                             testing::QueryText("SELECT count(*) FROM widgets");
  const std::string description = R"({"code":602,"message":"description in body is required"})";
  struct Case {
    std::string method, path, answer;
  } cases[] = {
      {"POST", "/dashboards", description},
      {"PUT", "/dashboards/" + dashboard, description},
      {"POST", "/monitoring", description},
      {"PUT", "/monitoring/" + monitoring, description},
      {"POST", "/monitoring/install", R"({"code":602,"message":"monitoringId in body is required"})"},
      {"POST", "/users/" + user + "/widgets", description},
      {"PUT", "/users/" + user + "/widgets/" + own_widget, description},
      {"POST", "/reports", R"({"code":602,"message":"name in body is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (const char* body : {"null", " null\n"}) {
      auto r = f.Do(c.method, c.path, t, body);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.body, c.answer);
    }
  }
  EXPECT_EQ(testing::QueryText("SELECT count(*) FROM dashboards") + " " + testing::QueryText("SELECT count(*) FROM monitoring") +
                " " + testing::QueryText("SELECT count(*) FROM widgets"),
            stored);
  EXPECT_EQ(testing::QueryText("SELECT title || '/' || description FROM monitoring WHERE id = '" + monitoring + "'"), "Mine/d");
  EXPECT_EQ(testing::QueryText("SELECT name || '/' || description FROM widgets WHERE id = '" + own_widget + "'"), "n/d");
  // A body whose record has no rules still binds from null, as from the empty object.
  EXPECT_EQ(f.Do("POST", "/dashboards/parking/templates", t, "null").status, 201);
}

// The documents a client keeps here (a widget's properties, a page's widgets and layout, a
// dashboard's widgets, a report's content and filters) are stored as they came, numbers
// included. A number with more digits after the point than the store keeps (16383, counted as
// written, with the exponent: "1e-16384", "0e-20000") is the client's mistake, named, refused
// before anything is stored; one at the bound is kept as written.
TEST(BackendREST, NumbersTheStoreCannotHoldAreRefusedBeforeAnyWork) {
  Fixture f;
  const int64_t id = f.User();
  const std::string t = Auth("admin-" + std::to_string(id));
  const std::string user = f.users[id];
  auto id_of = [](const http::testing::Response& r) {
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string().c_str());
  };
  auto dashboard = [](const std::string& widgets) {
    return R"({"title":"T","description":"D","tags":"","lang":"en","revision":"1","version":1,"widgets":)" + widgets +
           R"(,"layout":{}})";
  };
  auto widget = [](const std::string& props) {
    return R"({"name":"n","description":"d","type":"t","properties":)" + props + "}";
  };
  auto page = [](const std::string& widgets) { return R"({"title":"Mine","description":"d","widgets":)" + widgets + "}"; };
  auto report = [](const std::string& content) {
    return R"({"name":"x","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","content":)" + content + "}";
  };
  auto dash = f.Do("POST", "/dashboards", t, dashboard("[]"));
  ASSERT_EQ(dash.status, 200) << dash.body;
  auto made_page = f.Do("POST", "/monitoring", t, page("[1]"));
  ASSERT_EQ(made_page.status, 200) << made_page.body;
  auto made_widget = f.Do("POST", "/users/" + user + "/widgets", t, widget(R"({"a":1})"));
  ASSERT_EQ(made_widget.status, 200) << made_widget.body;
  auto made_report = f.Do("POST", "/reports", t, report("{}"));
  ASSERT_EQ(made_report.status, 200) << made_report.body;
  const std::string d = id_of(dash), m = id_of(made_page), w = id_of(made_widget), rep = id_of(made_report);
  auto stored = [] {
    return testing::QueryText("SELECT count(*) || ' ' || md5(string_agg(widgets::text, ',' ORDER BY id)) FROM dashboards") +
           " " + testing::QueryText("SELECT count(*) || ' ' || md5(string_agg(widgets::text, ',' ORDER BY id)) FROM monitoring") +
           " " + testing::QueryText("SELECT count(*) || ' ' || md5(string_agg(properties::text, ',' ORDER BY id)) FROM widgets") +
           " " + testing::QueryText("SELECT count(*) || ' ' || md5(string_agg(content::text, ',' ORDER BY id)) FROM reports") +
           " " + testing::QueryText("SELECT count(*) FROM reports_filters");
  };
  const std::string before = stored();
  const std::string after = " holds a number with more than 16383 digits after the point";
  struct Case {
    std::string method, path, body, member;
  } cases[] = {
      {"POST", "/users/" + user + "/widgets", widget("1e-16384"), "properties"},
      {"PUT", "/users/" + user + "/widgets/" + w, widget(R"({"a":[1,0e-20000]})"), "a"},
      {"POST", "/monitoring", page(R"([{"a":1.5e-16383}])"), "a"},
      {"PUT", "/monitoring/" + m, page(R"({"a":-0.0e-16383})"), "a"},
      {"POST", "/dashboards", dashboard(R"([{"a":1e-2147483648}])"), "a"},
      {"PUT", "/dashboards/" + d, dashboard(R"([{"a":1e-99999999999999999999}])"), "a"},
      {"POST", "/reports", report(R"({"a":1E-200000})"), "a"},
      {"PUT", "/reports/" + rep, R"({"name":"x","content":{"a":1.00000e-16379}})", "a"},
      {"PUT", "/reports/" + rep + "/filters", R"({"a":0.)" + std::string(16384, '0') + "}", "a"},
      {"PUT", "/reports/" + rep + "/filters", "[1e-16384]", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 120));
    auto r = f.Do(c.method, c.path, t, c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(r.body, R"({"code":400,"message":")" + c.member + after + R"("})");
  }
  // Digits before the point: more than a double holds is refused as such by the decoder; more than
  // the store holds is named.
  auto wide = f.Do("POST", "/users/" + user + "/widgets", t, widget("-1" + std::string(131072, '0')));
  EXPECT_EQ(wide.status, 400);
  EXPECT_EQ(wide.body, R"({"code":400,"message":"properties holds a number with more than 131072 digits before the point"})");
  EXPECT_EQ(stored(), before);
  // At the bound, and numbers beyond what a double holds exactly, the documents keep them as sent.
  const std::string kept = R"({"a":[1e-16383,0.0000000001e-16373,123456789012345678901234567890,1.5,-0]})";
  auto at_bound = f.Do("POST", "/users/" + user + "/widgets", t, widget(kept));
  ASSERT_EQ(at_bound.status, 200) << at_bound.body.substr(0, 300);
  EXPECT_EQ(testing::QueryText("SELECT properties->'a'->>2 FROM widgets WHERE id = '" + id_of(at_bound) + "'"),
            "123456789012345678901234567890");
  EXPECT_EQ(f.Do("PUT", "/monitoring/" + m, t, page(kept)).status, 200);
  EXPECT_EQ(f.Do("PUT", "/reports/" + rep + "/filters", t, kept).status, 204);
  EXPECT_EQ(f.Do("GET", "/heartbeat").status, 200);
}

// What a call of the back end's client came back with: the result's text, or the error's.
template <class R>
std::string Said(const zc::Result<R>& r) {
  return r ? r->String() : "error: " + r.error().Message();
}

// zarnexdata's client of its own back end against the served back end: every operation of every
// group through the root's groups, its success result and one declared error result (a 401
// result reads no body; others carry the answer's Error), each by its text; credentials only as
// the caller gives them; the service token as the transport's own editor; SetTransport reaches
// every group.
TEST(BackendClient, EachGroupAgainstTheServedBackEnd) {
  namespace bec = zc::data::client;
  namespace g = groups;
  Fixture f(true);
  const int64_t a = f.User(), b = f.User();
  const std::string ua = f.users[a];
  const std::string base = "http://127.0.0.1:" + std::to_string(f.server->port()) + std::string(kBasePath);
  auto plain = bec::ZarnexDataBackend::New(base);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto service = bec::ZarnexDataBackend::New(base, {openapi::WithRequestEditorFn([](const Context&, httpclient::Request& r) {
                                               r.header.Set("X-Service-Token", "service-token");
                                               return zc::Error();
                                             })});
  ASSERT_TRUE(service);
  auto& be = **plain;
  auto& sb = **service;
  const auto ta = bec::Bearer("admin-" + std::to_string(a)), tb = bec::Bearer("admin-" + std::to_string(b));
  const auto none = bec::Bearer("nobody");
  std::vector<std::pair<std::string, std::string>> checks;  // what came back, what it should read
  auto expect = [&](std::string got, std::string want) { checks.emplace_back(std::move(got), std::move(want)); };
  auto id_of = [](const std::shared_ptr<models::Dashboard>& d) { return d && d->ID ? *d->ID : std::string(); };

  // ---- common
  expect(Said(be.Common->Healthcheck(nullptr)), "[GET /heartbeat][200] healthcheckOK");
  expect(Said(be.Common->GetVersionInfo(nullptr)), "[GET /][200] getVersionInfoOK {...");
  expect(Said(be.Common->GetMetrics(nullptr)), "[GET /metrics][200] getMetricsOK \"...");
  expect(Said(be.Common->GetOpenAPISpec(nullptr)), "[GET /openapi-spec][200] getOpenApiSpecOK {...");
  {
    Fixture hidden;  // the description is not shown
    auto other = bec::ZarnexDataBackend::New("http://127.0.0.1:" + std::to_string(hidden.server->port()) + std::string(kBasePath));
    ASSERT_TRUE(other);
    auto got = (*other)->Common->GetOpenAPISpec(nullptr);
    expect(Said(got), "error: [GET /openapi-spec][404] getOpenApiSpecNotFound");
    ASSERT_FALSE(got);
    EXPECT_TRUE(zc::As<g::common::GetOpenAPISpecNotFound>(got.error()));
  }

  // ---- private
  auto claims_of = g::private_::NewGetAuthClaimsParams().WithUserID(a);
  auto claims = sb.Private->GetAuthClaims(&claims_of);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->Payload->UserID, ua);
  EXPECT_EQ(claims->Payload->TokenType.value_or(""), "accessToken");
  EXPECT_FALSE(claims->Payload->Validate());
  expect(Said(claims), "[GET /secured/auth/zarnexnet][200] getAuthClaimsOK {\"domains\":null,\"permissions\":{},...");
  auto refused = be.Private->GetAuthClaims(&claims_of);
  expect(Said(refused), "error: [GET /secured/auth/zarnexnet][401] getAuthClaimsUnauthorized");
  ASSERT_FALSE(refused);
  auto unauthorized = zc::As<g::private_::GetAuthClaimsUnauthorized>(refused.error());
  ASSERT_TRUE(unauthorized);
  EXPECT_TRUE(unauthorized->IsClientError());
  EXPECT_TRUE(unauthorized->IsCode(401));
  EXPECT_EQ(unauthorized->Error(), unauthorized->String());

  // ---- domains
  auto domain3 = g::domains::NewGetDomainCamerasParams().WithDomainID(3);
  auto domain55 = g::domains::NewGetDomainCamerasParams().WithDomainID(55);
  expect(Said(be.Domains->GetDomainCameras(&domain3, ta)), "[GET /domains/{domainId}/cameras][200] getDomainCamerasOK []");
  expect(Said(be.Domains->GetDomainCameras(&domain55, ta)),
         R"(error: [GET /domains/{domainId}/cameras][403] getDomainCamerasForbidden {"message":"domain access forbidden"})");
  expect(Said(be.Domains->GetDomainCameras(&domain3, none)), "error: [GET /domains/{domainId}/cameras][401] getDomainCamerasUnauthorized");

  // ---- users
  auto me = be.Users->GetUserInfo(nullptr, ta);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->Payload->UserID.value_or(""), ua);
  expect(Said(me), "[GET /userInfo][200] getUserInfoOK {\"canCreateReports\":true,...");
  expect(Said(be.Users->GetUserInfo(nullptr, {})), "error: [GET /userInfo][401] getUserInfoUnauthorized");
  expect(Said(be.Users->GetUserShareToken(nullptr, ta)), "[GET /user/share/token][200] getUserShareTokenOK {\"shareToken\":...");
  expect(Said(be.Users->GetUserShareToken(nullptr, none)), "error: [GET /user/share/token][401] getUserShareTokenUnauthorized");
  auto share_of = g::users::NewSecuredGetUserShareTokenParams().WithUserID(ua);
  expect(Said(sb.Users->SecuredGetUserShareToken(&share_of)),
         "[GET /secured/users/{userId}/share/token][200] securedGetUserShareTokenOK {\"shareToken\":...");
  expect(Said(be.Users->SecuredGetUserShareToken(&share_of)),
         "error: [GET /secured/users/{userId}/share/token][401] securedGetUserShareTokenUnauthorized");

  // ---- dashboards
  auto params = std::make_shared<models::DashboardParams>();
  params->Title = "T";
  params->Description = "D";
  params->Tags = "x";
  params->Lang = "en";
  params->Revision = "r1";
  params->Version = 2;
  params->Widgets.text = R"([{"id":"w","ratio":12.50}])";
  auto pub_params = std::make_shared<models::DashboardParams>(*params);
  pub_params->Public = true;
  auto create = g::dashboards::NewCreateDashboardParams().WithDashboard(params);
  auto made = be.Dashboards->CreateDashboard(&create, ta);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string own = id_of(made->Payload);
  EXPECT_EQ(made->Payload->Widgets.text, R"([{"id":"w","ratio":12.50}])");  // the number as it was sent
  expect(Said(made), "[POST /dashboards][200] createDashboardOK {\"description\":\"D\",...");
  expect(Said(be.Dashboards->CreateDashboard(&create, none)), "error: [POST /dashboards][401] createDashboardUnauthorized");
  auto create_pub = g::dashboards::NewCreateDashboardParams().WithDashboard(pub_params);
  auto pub_made = be.Dashboards->CreateDashboard(&create_pub, ta);
  ASSERT_TRUE(pub_made) << pub_made.error().Message();
  const std::string pub = id_of(pub_made->Payload);
  const std::string preset = "94aec2e8-0de4-472c-b7dc-c8135bde33b7";
  auto get = g::dashboards::NewGetDashboardParams().WithDashboardID(own);
  expect(Said(be.Dashboards->GetDashboard(&get, ta)), "[GET /dashboards/{dashboardId}][200] getDashboardOK {...");
  auto get_none = g::dashboards::NewGetDashboardParams().WithDashboardID("nope");
  expect(Said(be.Dashboards->GetDashboard(&get_none, ta)),
         R"(error: [GET /dashboards/{dashboardId}][404] getDashboardNotFound {"message":"dashboard not found"})");
  auto update = g::dashboards::NewUpdateDashboardParams().WithDashboardID(own).WithDashboard(params);
  expect(Said(be.Dashboards->UpdateDashboard(&update, ta)), "[PUT /dashboards/{dashboardId}][200] updateDashboardOK {...");
  expect(Said(be.Dashboards->UpdateDashboard(&update, tb)),
         R"(error: [PUT /dashboards/{dashboardId}][403] updateDashboardForbidden {"message":...)");
  auto clone = g::dashboards::NewCloneDashboardParams().WithDashboardID(preset);
  expect(Said(be.Dashboards->CloneDashboard(&clone, tb)), "[PUT /dashboards/{dashboardId}/clone][200] cloneDashboardOK {...");
  expect(Said(be.Dashboards->CloneDashboard(&clone, none)), "error: [PUT /dashboards/{dashboardId}/clone][401] cloneDashboardUnauthorized");
  auto fork = g::dashboards::NewForkDashboardParams().WithDashboardID(pub);
  expect(Said(be.Dashboards->ForkDashboard(&fork, tb)), "[PUT /dashboards/{dashboardId}/fork][200] forkDashboardOK {...");
  expect(Said(be.Dashboards->ForkDashboard(&fork, none)), "error: [PUT /dashboards/{dashboardId}/fork][401] forkDashboardUnauthorized");
  auto install = g::dashboards::NewInstallDashboardParams().WithDashboardID(pub);
  expect(Said(be.Dashboards->InstallDashboard(&install, tb)), "[PUT /dashboards/{dashboardId}/install][200] installDashboardOK {...");
  auto install_own = g::dashboards::NewInstallDashboardParams().WithDashboardID(own);
  expect(Said(be.Dashboards->InstallDashboard(&install_own, ta)),
         R"(error: [PUT /dashboards/{dashboardId}/install][400] installDashboardBadRequest {"message":"failed to install own dashboard"})");
  auto uninstall = g::dashboards::NewUninstallDashboardParams().WithDashboardID(pub);
  expect(Said(be.Dashboards->UninstallDashboard(&uninstall, tb)), "[PUT /dashboards/{dashboardId}/uninstall][200] uninstallDashboardOK");
  expect(Said(be.Dashboards->UninstallDashboard(&uninstall, tb)),
         R"(error: [PUT /dashboards/{dashboardId}/uninstall][404] uninstallDashboardNotFound {"message":...)");
  auto share = g::dashboards::NewManageDashboardSharingParams().WithDashboardID(pub).WithShareRequest(
      std::make_shared<models::DashboardShareRequest>(models::DashboardShareRequest{.ShareWithUsers = std::vector<int64_t>{b}}));
  expect(Said(be.Dashboards->ManageDashboardSharing(&share, ta)), "[POST /dashboards/{dashboardId}/share][200] manageDashboardSharingOK");
  expect(Said(be.Dashboards->ManageDashboardSharing(&share, none)),
         "error: [POST /dashboards/{dashboardId}/share][401] manageDashboardSharingUnauthorized");
  auto users = g::dashboards::NewGetDashboardUsersParams().WithDashboardID(pub);
  auto listed_users = be.Dashboards->GetDashboardUsers(&users, ta);
  ASSERT_TRUE(listed_users) << listed_users.error().Message();
  ASSERT_TRUE(listed_users->Payload);
  EXPECT_EQ(std::set<int64_t>(listed_users->Payload->begin(), listed_users->Payload->end()), (std::set<int64_t>{a, b}));
  expect(Said(be.Dashboards->GetDashboardUsers(&users, none)),
         "error: [GET /dashboards/{dashboardId}/users][401] getDashboardUsersUnauthorized");
  auto mine = g::dashboards::NewGetUserDashboardsParams().WithUserID(ua);
  expect(Said(be.Dashboards->GetUserDashboards(&mine, ta)), "[GET /users/{userId}/dashboards][200] getUserDashboardsOK [{...");
  expect(Said(be.Dashboards->GetUserDashboards(&mine, none)), "error: [GET /users/{userId}/dashboards][401] getUserDashboardsUnauthorized");
  auto page = g::dashboards::NewGetPredefinedDashboardsParams().WithRowsPerPage(2).WithPage(0).WithQ("");
  auto catalogue = be.Dashboards->GetPredefinedDashboards(&page, ta);
  ASSERT_TRUE(catalogue) << catalogue.error().Message();
  ASSERT_TRUE(catalogue->Payload->Result);
  EXPECT_EQ(catalogue->Payload->Result->size(), 2u);
  EXPECT_FALSE(catalogue->Payload->Validate());
  expect(Said(catalogue), "[GET /dashboards][200] getPredefinedDashboardsOK {\"result\":[{...");
  expect(Said(be.Dashboards->GetPredefinedDashboards(&page, none)), "error: [GET /dashboards][401] getPredefinedDashboardsUnauthorized");
  auto service_on = g::dashboards::NewServiceDashboardParams().WithDashboardID(pub).WithBody({.ServiceMode = true});
  expect(Said(be.Dashboards->ServiceDashboard(&service_on, ta)), "[POST /dashboards/{dashboardId}/service][200] serviceDashboardOK");
  expect(Said(be.Dashboards->ServiceDashboard(&service_on, none)),
         "error: [POST /dashboards/{dashboardId}/service][401] serviceDashboardUnauthorized");
  auto service_off = g::dashboards::NewServiceDashboardParams().WithDashboardID(pub);
  expect(Said(be.Dashboards->ServiceDashboard(&service_off, ta)), "[POST /dashboards/{dashboardId}/service][200] serviceDashboardOK");
  auto secured = g::dashboards::NewSecuredGetDashboardParams().WithDashboardID(own);
  expect(Said(sb.Dashboards->SecuredGetDashboard(&secured)), "[GET /secured/dashboards/{dashboardId}][200] securedGetDashboardOK {...");
  auto secured_none = g::dashboards::NewSecuredGetDashboardParams().WithDashboardID("nope");
  expect(Said(sb.Dashboards->SecuredGetDashboard(&secured_none)),
         R"(error: [GET /secured/dashboards/{dashboardId}][404] securedGetDashboardNotFound {"message":"dashboard not found"})");
  expect(Said(be.Dashboards->SecuredGetDashboard(&secured)), "error: [GET /secured/dashboards/{dashboardId}] securedGetDashboard (status 401): ...");
  expect(Said(be.Dashboards->GetParkingTemplates(nullptr, ta)), "[GET /dashboards/parking/templates][200] getParkingTemplatesOK []");
  expect(Said(be.Dashboards->GetParkingTemplates(nullptr, none)),
         "error: [GET /dashboards/parking/templates][401] getParkingTemplatesUnauthorized");
  auto lot = std::make_shared<models::ParkingTemplateParams>(models::ParkingTemplateParams{.Name = "Lot"});
  auto create_lot = g::dashboards::NewCreateParkingTemplateParams().WithParkingTemplate(lot);
  auto lot_made = be.Dashboards->CreateParkingTemplate(&create_lot, ta);
  ASSERT_TRUE(lot_made) << lot_made.error().Message();
  EXPECT_TRUE(openapi::IsUUID(lot_made->Payload)) << lot_made->Payload;
  expect(Said(lot_made), "[POST /dashboards/parking/templates][201] createParkingTemplateCreated \"" + lot_made->Payload + "\"");
  expect(Said(be.Dashboards->CreateParkingTemplate(&create_lot, none)),
         "error: [POST /dashboards/parking/templates][401] createParkingTemplateUnauthorized");
  auto update_lot = g::dashboards::NewUpdateParkingTemplateParams().WithID(lot_made->Payload).WithParkingTemplate(lot);
  expect(Said(be.Dashboards->UpdateParkingTemplate(&update_lot, ta)),
         "[PUT /dashboards/parking/templates][204] updateParkingTemplateNoContent");
  expect(Said(be.Dashboards->UpdateParkingTemplate(&update_lot, none)),
         "error: [PUT /dashboards/parking/templates][401] updateParkingTemplateUnauthorized");
  auto delete_lot = g::dashboards::NewDeleteParkingTemplateParams().WithID(lot_made->Payload);
  expect(Said(be.Dashboards->DeleteParkingTemplate(&delete_lot, ta)),
         "[DELETE /dashboards/parking/templates][204] deleteParkingTemplateNoContent");
  expect(Said(be.Dashboards->DeleteParkingTemplate(&delete_lot, none)),
         "error: [DELETE /dashboards/parking/templates][401] deleteParkingTemplateUnauthorized");
  auto remove = g::dashboards::NewDeleteDashboardParams().WithDashboardID(own);
  expect(Said(be.Dashboards->DeleteDashboard(&remove, ta)), "[DELETE /dashboards/{dashboardId}][204] deleteDashboardNoContent");
  expect(Said(be.Dashboards->DeleteDashboard(&remove, none)), "error: [DELETE /dashboards/{dashboardId}][401] deleteDashboardUnauthorized");

  // ---- monitoring
  auto page_params = std::make_shared<models::MonitoringParams>();
  page_params->Title = "Mine";
  page_params->Description = "d";
  auto create_page = g::monitoring::NewCreateMonitoringParams().WithMonitoring(page_params);
  auto page_made = be.Monitoring->CreateMonitoring(&create_page, ta);
  ASSERT_TRUE(page_made) << page_made.error().Message();
  const std::string page_id = page_made->Payload->ID;
  expect(Said(page_made), "[POST /monitoring][200] createMonitoringOK {\"id\":\"" + page_id + "\"}");
  expect(Said(be.Monitoring->CreateMonitoring(&create_page, none)), "error: [POST /monitoring][401] createMonitoringUnauthorized");
  auto pub_page = std::make_shared<models::MonitoringParams>(*page_params);
  pub_page->Public = true;
  auto create_pub_page = g::monitoring::NewCreateMonitoringParams().WithMonitoring(pub_page);
  auto pub_page_made = be.Monitoring->CreateMonitoring(&create_pub_page, ta);
  ASSERT_TRUE(pub_page_made);
  auto pages = be.Monitoring->GetMonitoringList(nullptr, ta);
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_TRUE(pages->Payload);
  EXPECT_EQ(pages->Payload->size(), 2u);
  EXPECT_FALSE(pages->Payload->Validate());
  expect(Said(pages), "[GET /monitoring][200] getMonitoringListOK [{\"description\":\"d\",...");
  expect(Said(be.Monitoring->GetMonitoringList(nullptr, none)), "error: [GET /monitoring][401] getMonitoringListUnauthorized");
  expect(Said(be.Monitoring->GetPublicMonitoringList(nullptr, tb)), "[GET /monitoring/public][200] getPublicMonitoringListOK [{...");
  expect(Said(be.Monitoring->GetPublicMonitoringList(nullptr, none)),
         "error: [GET /monitoring/public][401] getPublicMonitoringListUnauthorized");
  auto update_page = g::monitoring::NewUpdateMonitoringParams().WithMonitoringID(page_id).WithMonitoring(page_params);
  expect(Said(be.Monitoring->UpdateMonitoring(&update_page, ta)), "[PUT /monitoring/{monitoringId}][200] updateMonitoringOK {...");
  expect(Said(be.Monitoring->UpdateMonitoring(&update_page, none)), "error: [PUT /monitoring/{monitoringId}][401] updateMonitoringUnauthorized");
  auto install_page = g::monitoring::NewInstallMonitoringParams().WithMonitoring({.MonitoringID = pub_page_made->Payload->ID});
  expect(Said(be.Monitoring->InstallMonitoring(&install_page, tb)), "[POST /monitoring/install][204] installMonitoringNoContent");
  expect(Said(be.Monitoring->InstallMonitoring(&install_page, none)), "error: [POST /monitoring/install][401] installMonitoringUnauthorized");
  auto uninstall_page = g::monitoring::NewUninstallMonitoringParams().WithMonitoring({.MonitoringID = pub_page_made->Payload->ID});
  expect(Said(be.Monitoring->UninstallMonitoring(&uninstall_page, tb)), "[POST /monitoring/uninstall][204] uninstallMonitoringNoContent");
  auto install_unknown = g::monitoring::NewInstallMonitoringParams().WithMonitoring({.MonitoringID = "0b4c3e3a-0000-4000-8000-000000000000"});
  auto uninstall_unknown = g::monitoring::NewUninstallMonitoringParams().WithMonitoring({.MonitoringID = install_unknown.Monitoring.MonitoringID});
  expect(Said(be.Monitoring->UninstallMonitoring(&uninstall_unknown, tb)),
         R"(error: [POST /monitoring/uninstall][404] uninstallMonitoringNotFound {"message":"monitoring not found"})");
  // 404 is not a status the client declares for the install.
  expect(Said(be.Monitoring->InstallMonitoring(&install_unknown, tb)),
         R"(error: [POST /monitoring/install] installMonitoring (status 404): {"message":"monitoring not found"})" "\n");
  auto delete_page = g::monitoring::NewDeleteMonitoringParams().WithMonitoringID(page_id);
  expect(Said(be.Monitoring->DeleteMonitoring(&delete_page, ta)), "[DELETE /monitoring/{monitoringId}][204] deleteMonitoringNoContent");
  expect(Said(be.Monitoring->DeleteMonitoring(&delete_page, none)), "error: [DELETE /monitoring/{monitoringId}][401] deleteMonitoringUnauthorized");

  // ---- reports
  const std::string demography = "42b20f41-81e2-429d-bc3a-699b04f22e03";
  auto report = std::make_shared<models::CreateReportParams>();
  report->Name = "A's report";
  report->PresetID = demography;
  report->Content.text = R"({"q":[1,2.50]})";
  report->Template = "T";
  auto create_report = g::reports::NewCreateReportParams().WithReport(report);
  auto report_made = be.Reports->CreateReport(&create_report, ta);
  ASSERT_TRUE(report_made) << report_made.error().Message();
  const std::string report_id = report_made->Payload->ID.value_or("");
  EXPECT_EQ(report_made->Payload->Content.text, R"({"q":[1,2.50]})");
  expect(Said(report_made), "[POST /reports][200] createReportOK {\"canBeDeleted\":false,...");
  expect(Said(be.Reports->CreateReport(&create_report, none)), "error: [POST /reports][401] createReportUnauthorized");
  auto bad_report = std::make_shared<models::CreateReportParams>(*report);
  bad_report->PresetID = "nope";
  auto create_bad = g::reports::NewCreateReportParams().WithReport(bad_report);
  expect(Said(be.Reports->CreateReport(&create_bad, ta)),
         R"(error: [POST /reports][422] createReportUnprocessableEntity {"message":"presetId in body must be of type uuid: \"nope\""})");
  auto content = g::reports::NewGetReportContentParams().WithReportID(report_id);
  expect(Said(be.Reports->GetReportContent(&content, ta)), R"([GET /reports/{reportId}/content][200] getReportContentOK {"result":{"q":[1,2.50]}})");
  expect(Said(be.Reports->GetReportContent(&content, tb)),
         R"(error: [GET /reports/{reportId}/content][403] getReportContentForbidden {"message":...)");
  auto template_of = g::reports::NewGetReportTemplateParams().WithReportID(report_id);
  expect(Said(be.Reports->GetReportTemplate(&template_of, ta)), R"([GET /reports/{reportId}/template][200] getReportTemplateOK {"result":"T"})");
  expect(Said(be.Reports->GetReportTemplate(&template_of, none)), "error: [GET /reports/{reportId}/template][401] getReportTemplateUnauthorized");
  auto user_template = g::reports::NewGetUserReportTemplateParams().WithReportID(report_id);
  expect(Said(be.Reports->GetUserReportTemplate(&user_template, ta)), R"([GET /{reportId}/template][200] getUserReportTemplateOK {"result":"T"})");
  expect(Said(be.Reports->GetUserReportTemplate(&user_template, tb)),
         R"(error: [GET /{reportId}/template][403] getUserReportTemplateForbidden {"message":...)");
  auto filters = g::reports::NewEditReportFiltersParams().WithReportID(report_id).WithBody(zc::json::RawMessage{R"({"period":{"type":"yesterday"}})"});
  expect(Said(be.Reports->EditReportFilters(&filters, ta)), "[PUT /reports/{reportId}/filters][204] editReportFiltersNoContent");
  expect(Said(be.Reports->EditReportFilters(&filters, none)), "error: [PUT /reports/{reportId}/filters][401] editReportFiltersUnauthorized");
  auto user_filters = g::reports::NewGetUserReportFiltersParams().WithReportID(demography);
  expect(Said(be.Reports->GetUserReportFilters(&user_filters, ta)), "[GET /reports/{reportId}/filters][200] getUserReportFiltersOK {...");
  expect(Said(be.Reports->GetUserReportFilters(&user_filters, none)),
         "error: [GET /reports/{reportId}/filters][401] getUserReportFiltersUnauthorized");
  auto presets = g::reports::NewGetPredefinedReportsParams().WithLang("en");
  auto preset_list = be.Reports->GetPredefinedReports(&presets, ta);
  ASSERT_TRUE(preset_list) << preset_list.error().Message();
  ASSERT_TRUE(preset_list->Payload);
  EXPECT_EQ(preset_list->Payload->size(), 20u);
  EXPECT_FALSE(preset_list->Payload->Validate());
  expect(Said(preset_list), "[GET /reports][200] getPredefinedReportsOK [{\"canBeDeleted\":false,...");
  expect(Said(be.Reports->GetPredefinedReports(&presets, none)), "error: [GET /reports][401] getPredefinedReportsUnauthorized");
  auto user_reports = g::reports::NewGetUserReportsParams().WithUserID(ua);
  expect(Said(be.Reports->GetUserReports(&user_reports, ta)), "[GET /users/{userId}/reports][200] getUserReportsOK [{...");
  expect(Said(be.Reports->GetUserReports(&user_reports, none)), "error: [GET /users/{userId}/reports][401] getUserReportsUnauthorized");
  auto renamed = std::make_shared<models::UpdateReportParams>();
  renamed->Name = "renamed";
  auto update_report = g::reports::NewUpdateReportParams().WithReportID(report_id).WithReport(renamed);
  expect(Said(be.Reports->UpdateReport(&update_report, ta)), "[PUT /reports/{reportId}][200] updateReportOK {...");
  expect(Said(be.Reports->UpdateReport(&update_report, tb)),
         R"(error: [PUT /reports/{reportId}][403] updateReportForbidden {"message":"update failed: report operation not allowed"})");
  expect(Said(be.Reports->UpdateReportsFromPresets(nullptr, ta)), "[PUT /reports][204] updateReportsFromPresetsNoContent");
  expect(Said(be.Reports->UpdateReportsFromPresets(nullptr, none)), "error: [PUT /reports][401] updateReportsFromPresetsUnauthorized");
  auto secured_filters = g::reports::NewSecuredGetUserReportFiltersParams().WithUserID(ua).WithReportID(demography);
  expect(Said(sb.Reports->SecuredGetUserReportFilters(&secured_filters)),
         "[GET /secured/users/{userId}/reports/{reportId}/filters][200] securedGetUserReportFiltersOK {...");
  expect(Said(be.Reports->SecuredGetUserReportFilters(&secured_filters)),
         "error: [GET /secured/users/{userId}/reports/{reportId}/filters][401] securedGetUserReportFiltersUnauthorized");
  auto secured_template = g::reports::NewSecuredGetUserReportTemplateParams().WithUserID(ua).WithReportID(demography);
  expect(Said(sb.Reports->SecuredGetUserReportTemplate(&secured_template)),
         "[GET /secured/users/{userId}/reports/{reportId}/template][200] securedGetUserReportTemplateOK {...");
  expect(Said(be.Reports->SecuredGetUserReportTemplate(&secured_template)),
         "error: [GET /secured/users/{userId}/reports/{reportId}/template][401] securedGetUserReportTemplateUnauthorized");
  auto wanted = std::make_shared<models::Reports>(models::Reports{.Ids = std::vector<std::string>{report_id}});
  auto secured_reports = g::reports::NewSecuredGetUserReportsParams().WithTeamID(f.teams[a]).WithUserID(ua).WithReports(wanted);
  auto full = sb.Reports->SecuredGetUserReports(&secured_reports);
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_TRUE(full->Payload);
  EXPECT_TRUE(std::any_of(full->Payload->begin(), full->Payload->end(),
                          [&](const auto& r) { return r && r->ID.value_or("") == report_id; }))
      << Said(full).substr(0, 600);
  expect(Said(full), "[POST /secured/teams/{teamId}/users/{userId}/reports][200] securedGetUserReportsOK [{...");
  expect(Said(be.Reports->SecuredGetUserReports(&secured_reports)),
         "error: [POST /secured/teams/{teamId}/users/{userId}/reports] securedGetUserReports (status 401): ...");
  auto vendor = g::reports::NewChangeReportsVendorParams().WithVendor("nobody");
  expect(Said(sb.Reports->ChangeReportsVendor(&vendor)), "[POST /secured/reports/vendor/{vendor}][204] changeReportsVendorNoContent");
  expect(Said(be.Reports->ChangeReportsVendor(&vendor)), "error: [POST /secured/reports/vendor/{vendor}] changeReportsVendor (status 401): ...");
  auto delete_report = g::reports::NewDeleteReportParams().WithReportID(report_id);
  expect(Said(be.Reports->DeleteReport(&delete_report, ta)), "[DELETE /reports/{reportId}][204] deleteReportNoContent");
  expect(Said(be.Reports->DeleteReport(&delete_report, ta)),
         R"(error: [DELETE /reports/{reportId}][404] deleteReportNotFound {"message":"report not found"})");

  // ---- widgets
  auto widget = std::make_shared<models::WidgetParams>();
  widget->Name = "now";
  widget->Description = "d";
  widget->Type = "visitors_now";
  widget->Properties.text = R"({"z":1,"a":[15.0]})";
  auto create_widget = g::widgets::NewCreateWidgetParams().WithUserID(ua).WithWidget(widget);
  auto widget_made = be.Widgets->CreateWidget(&create_widget, ta);
  ASSERT_TRUE(widget_made) << widget_made.error().Message();
  const std::string widget_id = widget_made->Payload->ID.value_or("");
  EXPECT_EQ(widget_made->Payload->Properties.text, R"({"z":1,"a":[15.0]})");
  expect(Said(widget_made), "[POST /users/{userId}/widgets][200] createWidgetOK {\"description\":\"d\",...");
  expect(Said(be.Widgets->CreateWidget(&create_widget, none)), "error: [POST /users/{userId}/widgets][401] createWidgetUnauthorized");
  auto user_widgets = g::widgets::NewGetUserWidgetsParams().WithUserID(ua);
  expect(Said(be.Widgets->GetUserWidgets(&user_widgets, ta)), "[GET /users/{userId}/widgets][200] getUserWidgetsOK [{...");
  expect(Said(be.Widgets->GetUserWidgets(&user_widgets, none)), "error: [GET /users/{userId}/widgets][401] getUserWidgetsUnauthorized");
  expect(Said(be.Widgets->GetWidgets(nullptr, ta)), "[GET /widgets][200] getWidgetsOK [{...");
  expect(Said(be.Widgets->GetWidgets(nullptr, none)), "error: [GET /widgets][401] getWidgetsUnauthorized");
  auto update_widget = g::widgets::NewUpdateWidgetParams().WithUserID(ua).WithWidgetID(widget_id).WithWidget(widget);
  expect(Said(be.Widgets->UpdateWidget(&update_widget, ta)), "[PUT /users/{userId}/widgets/{widgetId}][200] updateWidgetOK {...");
  expect(Said(be.Widgets->UpdateWidget(&update_widget, none)),
         "error: [PUT /users/{userId}/widgets/{widgetId}][401] updateWidgetUnauthorized");
  expect(Said(be.Widgets->UpdateWidgetsFromPresets(nullptr, ta)), "[PUT /widgets][204] updateWidgetsFromPresetsNoContent");
  expect(Said(be.Widgets->UpdateWidgetsFromPresets(nullptr, none)), "error: [PUT /widgets][401] updateWidgetsFromPresetsUnauthorized");
  auto delete_widget = g::widgets::NewDeleteWidgetParams().WithUserID(ua).WithWidgetID(widget_id);
  expect(Said(be.Widgets->DeleteWidget(&delete_widget, ta)), "[DELETE /users/{userId}/widgets/{widgetId}][204] deleteWidgetNoContent");
  expect(Said(be.Widgets->DeleteWidget(&delete_widget, none)),
         "error: [DELETE /users/{userId}/widgets/{widgetId}][401] deleteWidgetUnauthorized");

  for (const auto& [got, want] : checks) {
    if (want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << "want " << want << "\n got " << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }

  // Another transport (a closed port) for every group: each call now fails to connect.
  auto elsewhere = Client::New("http://127.0.0.1:9" + std::string(kBasePath));
  ASSERT_TRUE(elsewhere);
  be.SetTransport(*elsewhere);
  EXPECT_EQ(be.Transport, *elsewhere);
  EXPECT_FALSE(be.Common->Healthcheck(nullptr));
  EXPECT_FALSE(be.Widgets->GetWidgets(nullptr, ta));
  EXPECT_FALSE(zc::As<openapi::APIError>(be.Users->GetUserInfo(nullptr, ta).error()));
}

// A hostile but lawful client at the HTTP level: repeated and re-cased query parameters and
// paths, ids with NUL bytes or of great length, numbers beyond what a record holds, bodies of other
// content types and charsets, bodies cut short, a client that stalls in the middle of its body
// while many others are served. No answer is a 5xx, and a refused request stores nothing.
TEST(BackendREST, HostileClientAtTheHTTPLevel) {
  Fixture f;
  const int64_t id = f.User();
  const std::string t = Auth("admin-" + std::to_string(id));
  const std::string user = f.users[id];
  auto dashboard = [](const std::string& version) {
    return R"({"title":"h","description":"","tags":"","lang":"en","revision":"1","version":)" + version +
           R"(,"widgets":[],"layout":{}})";
  };
  const std::string json = "Content-Type: application/json\r\n";
  const int before = std::stoi(testing::QueryText("SELECT count(*) FROM dashboards"));
  int made = 0;  // dashboards answered as made
  auto send = [&](const std::string& method, const std::string& path, const std::string& headers,
                  const std::string& body) {
    auto r = f.server->Do(method, std::string(kBasePath) + path, t + headers, body);
    if (method == "POST" && path == "/dashboards" && r.status == 200) ++made;
    return r;
  };
  const std::string nul = R"({"code":400,"message":"the path holds a NUL byte"})";
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // the start of the body; "" for any
  } cases[] = {
      // The first of repeated parameters is the one read; names are matched as written.
      {"GET", "/dashboards?page=1&page=abc", "", 422, R"({"code":601,"message":"page in query must be of type int64)"},
      {"GET", "/dashboards?page=abc&page=1", "", 200, R"({"result":)"},
      {"GET", "/dashboards?PAGE=abc&RowsPerPage=x", "", 200, R"({"result":)"},
      {"GET", "/DASHBOARDS", "", 404, ""},
      {"GET", "/Dashboards/0b4c3e3a-0000-4000-8000-000000000000", "", 404, ""},
      {"GET", "/dashboards/" + std::string(200000, 'a'), "", 404, R"({"message":"dashboard not found"})"},
      {"GET", "/dashboards?q=" + std::string(200000, 'a'), "", 200, R"({"result":[])"},
      // A NUL in any id of a path is refused before any work.
      {"GET", "/dashboards/%00", "", 400, nul},
      {"GET", "/dashboards/%00/users", "", 400, nul},
      {"DELETE", "/dashboards/%00", "", 400, nul},
      {"PUT", "/dashboards/%00/clone", "", 400, nul},
      {"PUT", "/dashboards/%00/fork", "", 400, nul},
      {"PUT", "/dashboards/%00/install", "", 400, nul},
      {"DELETE", "/monitoring/%00", "", 400, nul},
      {"GET", "/users/%00/widgets", "", 400, nul},
      {"GET", "/users/%00/dashboards", "", 400, nul},
      {"GET", "/users/%00/reports", "", 400, nul},
      {"DELETE", "/reports/%00", "", 400, nul},
      {"GET", "/reports/%00/template", "", 400, nul},
      {"GET", "/%00/template", "", 400, nul},
      {"GET", "/reports/%00/filters", "", 400, nul},
      {"GET", "/domains/%00/cameras", "", 400, nul},
      {"GET", "/users/" + user + "%00/widgets", "", 400, nul},
      {"GET", "/domains/-0/cameras", "", 403, ""},
      {"GET", "/domains/9223372036854775808/cameras", "", 422, ""},
      // Numbers a record cannot hold; -0 is the integer 0.
      {"POST", "/dashboards", dashboard("1e400"), 400, R"({"code":400,"message":"parsing dashboard body)"},
      {"POST", "/dashboards", dashboard("9223372036854775808"), 400, ""},
      {"POST", "/dashboards", dashboard("18446744073709551616"), 400, ""},
      {"POST", "/dashboards", dashboard("1.5"), 400, ""},
      {"POST", "/dashboards", dashboard("-0"), 200, ""},
      {"POST", "/monitoring", R"({"title":"t","description":"","widgets":[1e400]})", 400, ""},
      {"POST", "/users/" + user + "/widgets", R"({"name":"n","description":"","type":"t","properties":{"a":1e400}})", 400, ""},
      // Bodies that are no JSON record: a byte order mark, a member twice of another type, nesting
      // far past any bound, a record cut short.
      {"POST", "/dashboards", "\xEF\xBB\xBF" + dashboard("1"), 400, ""},
      {"POST", "/dashboards", R"({"title":"a","title":1})", 400, ""},
      {"POST", "/dashboards", std::string(100000, '['), 400, ""},
      {"POST", "/dashboards", std::string(100000, '{'), 400, ""},
      {"POST", "/dashboards", dashboard("1").substr(0, 30), 400, ""},
      {"POST", "/dashboards", dashboard("1") + std::string(1000, ' '), 200, ""},
      {"POST", "/reports", R"({"name":"x","presetId":"42b20f41-81e2-429d-bc3a-699b04f22e03","content":{"\u0000":1}})", 400,
       R"({"code":400,"message":"a member name holds a NUL character"})"},
      {"POST", "/reports", R"({"name":"x","presetId":"42b20f41\u0000-81e2-429d-bc3a-699b04f22e03","content":{}})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 80) + " " + c.body.substr(0, 60));
    auto r = send(c.method, c.path, json, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body.substr(0, 300);
  }
  // The media type is matched without regard to case; its parameters (a charset) are not read.
  struct Typed {
    std::string content_type;
    int status;
  } typed[] = {{"text/plain", 415},          {"", 415},
               {"*/*", 415},                 {"multipart/form-data; boundary=x", 415},
               {"application/JSON", 200},    {"application/json; charset=latin1", 200},
               {"application/json;;;", 200}, {"application/x-www-form-urlencoded", 415}};
  for (const auto& c : typed) {
    SCOPED_TRACE(c.content_type);
    auto r = send("POST", "/dashboards", c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n",
                  dashboard("1"));
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
  }
  const std::string body = dashboard("1");
  const std::string head = "POST " + std::string(kBasePath) + "/dashboards HTTP/1.1\r\nHost: t\r\n" + t + json +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // A body that ends early, its client closing its side: nothing is made, nothing but a refusal
  // is answered.
  {
    http::testing::Conn c(f.server->port());
    ASSERT_TRUE(c.Send(head + body.substr(0, body.size() / 2)));
    ::shutdown(c.fd(), SHUT_WR);
    bool closed = false;
    std::string got;
    for (std::string part; (part = c.ReadSome(std::chrono::seconds(60), &closed)), !part.empty();) got += part;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 4")) << got;
  }
  // A client that stalls in the middle of its body holds nobody else up, and is answered once the
  // rest of it comes.
  {
    http::testing::Conn stalled(f.server->port());
    ASSERT_TRUE(stalled.Send(head + body.substr(0, 10)));
    std::vector<std::future<int>> many;
    for (int i = 0; i < 48; ++i) {
      many.push_back(std::async(std::launch::async, [&] {
        return f.server->Do("POST", std::string(kBasePath) + "/dashboards", t + json, body).status;
      }));
    }
    for (auto& m : many) {
      EXPECT_EQ(m.get(), 200);
    }
    made += 48;
    ASSERT_TRUE(stalled.Send(body.substr(10)));
    auto r = stalled.ReadResponse();
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) ++made;
  }
  EXPECT_EQ(std::stoi(testing::QueryText("SELECT count(*) FROM dashboards")), before + made);
}

TEST(BackendREST, OperationGroups) {
  struct Case {
    std::string_view op, group;
  } cases[] = {{"GetMetrics", "common"},          {"ChangeReportsVendor", "reports"},
               {"CloneDashboard", "dashboards"},  {"CreateWidget", "widgets"},
               {"GetAuthClaims", "private"},      {"GetDomainCameras", "domains"},
               {"GetUserReportTemplate", "reports"}, {"SecuredGetUserShareToken", "users"},
               {"GetUserDashboards", "dashboards"}, {"SecuredGetUserReports", "reports"},
               {"InstallMonitoring", "monitoring"}, {"GetUserInfo", "users"}};
  for (const auto& c : cases) EXPECT_EQ(OperationGroup(c.op), c.group) << c.op;
  EXPECT_EQ(Routes().size(), 55u);
}

}  // namespace
}  // namespace zc::data::backend::rest
