// The scheduler's REST surface on loopback over a real metadata database: the token step, the
// binding failures and hostile bodies, the owner's task operations with their refusals, the
// unsubscribe link, the back end's cleanup routes behind the service admission, and the version,
// heartbeat, document and metrics routes. The token check is a table of tokens in the test.
#include <unistd.h>

#include <climits>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http/admission.h"
#include "data/db/postgres.h"
#include "common/httpclient/client.h"
#include "data/client/scheduler.h"
#include "data/middleware/middleware.h"
#include "data/scheduler/metrics.h"
#include "data/scheduler/rest/api_client.h"
#include "data/scheduler/rest/rest.h"
#include "data/scheduler/service.h"
#include "fixture.h"
#include "pg_fixture.h"
#include "support/http_server.h"

namespace zc::data::scheduler {
namespace {

using testing::DatabaseURL;
using testing::QueryText;

using testfix::kSecret;

// Tokens: "alice", "bob" (alice's team mate), "zero" (cloud user id 0), "site" and "site2" (the
// domain tokens of two sites: no user, the nil team), "down" (the check cannot be made); any other
// is refused.
Result<auth::ZarnexDataClaims> CheckToken(const Context&, std::string_view token) {
  auth::ZarnexDataClaims c;
  c.TeamID = "team-1";
  if (token == "alice") {
    c.UserID = "user-alice";
    c.UserRerozID = 101;
  } else if (token == "bob") {
    c.UserID = "user-bob";
    c.UserRerozID = 102;
  } else if (token == "zero") {
    c.UserID = "user-zero";
  } else if (token == "site" || token == "site2") {
    c.TeamID = "00000000-0000-0000-0000-000000000000";
    c.TokenType = "domainToken";
  } else if (token == "down") {
    return Fail(NewError("backend unreachable"));
  } else {
    return Fail(Errorf("refused: {}", auth::ErrRefused()));
  }
  return c;
}

struct Surface {
  std::shared_ptr<zc::metrics::Registry> registry = std::make_shared<zc::metrics::Registry>();
  std::shared_ptr<Registry> jobs = std::make_shared<Registry>(*registry);
  std::shared_ptr<Service> service;
  std::unique_ptr<zc::testing::LoopbackServer> server;

  explicit Surface(bool show_swagger = false) {
    auto s = Service::New(testfix::Repo(), std::make_shared<testfix::NullQueue>(),
                          std::make_shared<testfix::NullExporter>(), std::make_shared<testfix::NullUploads>(), jobs, "",
                          std::string(kSecret));
    EXPECT_TRUE(s);
    service = *s;
    auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "scheduler");
    rest::HandlerOptions opts;
    opts.auth_by_token = CheckToken;
    auto admission = http::ServiceAdmission::New("svc", {"127.0.0.0/8"});
    EXPECT_TRUE(admission);
    opts.admission = *admission;
    opts.show_swagger_api = show_swagger;
    auto router = rest::NewHandler(service, std::move(opts), requests, requests->Handler());
    server = std::make_unique<zc::testing::LoopbackServer>(*router);
    router_ = router;
  }
  http::testing::Response Do(std::string_view method, std::string_view path, std::string_view token = "",
                             std::string_view body = "", std::string headers = "") const {
    if (!token.empty()) headers += "Authorization: Bearer " + std::string(token) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return server->Do(method, "/api/v1/zd-scheduler" + std::string(path), headers, body);
  }

 private:
  std::shared_ptr<http::Router> router_;
};

constexpr std::string_view kBody =
    R"({"title":"Visitors","description":"weekly","cronArguments":"0 9 * * 1","timezone":"Europe/Moscow",)"
    R"("format":"csv","type":"reports","payload":{"reports_ids":["r1"],"recipient":"a@x.test, b@x.test","locale":"en"}})";

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string IDOf(const std::string& body) {
  auto v = boost::json::parse(body);
  return std::string(v.as_object().at("id").as_string());
}

TEST(SchedulerAPI, TheTokenStepRefusesBeforeAnythingElse) {
  Surface s;
  const std::string unauthorized = R"({"code":401,"description":"Unauthorized","message":"Unauthorized"})";
  struct Case {
    const char* headers;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"", "GET", "/tasks"},
      {"Authorization: Basic YTpi\r\n", "GET", "/tasks"},
      {"Authorization: Bearer \r\n", "GET", "/tasks"},
      {"Authorization: Bearer forged\r\n", "GET", "/tasks/x"},
      // A body that would not decode still gets the token step's answer first.
      {"Authorization: Bearer forged\r\nContent-Type: application/json\r\n", "POST", "/tasks"},
      {"", "PUT", "/tasks/x"},
  };
  for (const auto& c : cases) {
    auto r = s.server->Do(c.method, std::string("/api/v1/zd-scheduler") + c.path, c.headers,
                          std::string_view(c.method) == "GET" || std::string_view(c.method) == "DELETE" ? "" : "{{{");
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << " " << c.headers;
    EXPECT_EQ(r.body, unauthorized) << c.headers;
  }
  // A check that could not be made says nothing of the token: the caller is asked to come again,
  // and nothing of the operation runs.
  for (auto [method, path] : {std::pair{"DELETE", "/tasks/x"}, std::pair{"GET", "/tasks"}, std::pair{"POST", "/tasks"}}) {
    auto r = s.server->Do(method, std::string("/api/v1/zd-scheduler") + path,
                          std::string_view(method) == "POST" ? "Authorization: Bearer down\r\nContent-Type: application/json\r\n"
                                                             : "Authorization: Bearer down\r\n",
                          std::string_view(method) == "POST" ? "{{{" : "");
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(r.Get("retry-after"), "1") << method;
    EXPECT_EQ(r.body, R"({"code":503,"description":"Service Unavailable","message":"token check failed"})") << method;
  }
}

TEST(SchedulerAPI, BindingFailuresAndHostileBodies) {
  Surface s;
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* contains;
    std::string headers = "";
  };
  const Case cases[] = {
      {"GET", "/tasks/unsubscribe", "", 400,
       R"({"code":400,"description":"Bad Request","message":"Query argument sign is required, but not found"})"},
      {"GET", "/tasks/unsubscribe?sign=", "", 400, "Query argument sign is required, but not found"},
      {"GET", "/tasks/unsubscribe?sign=a&sign=b", "", 400,
       "Invalid format for parameter sign: multiple values for single value parameter 'sign'"},
      {"GET", "/tasks?types=reports&types=dashboards", "", 400,
       "Invalid format for parameter types: parameter 'types' is not exploded, but is specified multiple times"},
      {"DELETE", "/secured/tasks/reports/not-a-uuid", "", 400,
       R"("message":"Invalid format for parameter reportId: error unmarshaling 'not-a-uuid' text as *uuid.UUID: invalid UUID length: 10")"},
      {"DELETE", "/secured/tasks/dashboards/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "", 400,
       "Invalid format for parameter dashboardId: error unmarshaling"},
      {"POST", "/tasks", "", 400, R"("key":"error.bad.request")", "Content-Type: application/json\r\n"},
      {"POST", "/tasks", "{\"title\":", 400, "failed decode body: "},
      {"POST", "/tasks", R"({"title":5})", 400, "failed decode body: "},
      {"POST", "/tasks", R"({"payload":[1,2]})", 400, "failed decode body: "},
      {"POST", "/tasks", R"({"payload":"text"})", 400, "failed decode body: "},
      {"POST", "/tasks", std::string(200, '[') + std::string(200, ']'), 400, "failed decode body: "},
      {"POST", "/tasks", R"({"payload":)" + std::string(100, '[') + std::string(100, ']') + "}", 400,
       "failed decode body: "},
      {"PUT", "/tasks/x", "[]", 400, "failed decode body: "},
      {"POST", "/tasks", R"({"title":")" + std::string(300 * 1024, 'x') + R"("})", 413, ""},
      // Texts the store cannot hold, refused before any work, naming the text.
      {"GET", "/tasks?types=rep%00orts", "", 400,
       R"({"code":400,"description":"Bad Request","message":"query parameter types holds a NUL byte"})"},
      {"GET", "/tasks/%FF", "", 400, R"("message":"the path is not valid UTF-8")"},
      {"POST", "/tasks", R"({"title":"a\u0000b"})", 400, R"("message":"title holds a NUL character")"},
      {"POST", "/tasks", "{\"title\":\"\xff\"}", 400, R"("message":"body is not valid UTF-8")"},
      // A number the stored payload could not hold (more digits after the point than the store
      // keeps), named by its member.
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@daily","payload":{"extra":[1e-16384]}})", 400,
       R"({"code":400,"description":"Bad Request","message":"extra holds a number with more than 16383 digits after the point"})"},
      {"PUT", "/tasks/0c000000-0000-4000-8000-000000000000", R"({"payload":{"extra":0e-20000}})", 400,
       R"("message":"extra holds a number with more than 16383 digits after the point")"},
      // Texts longer than the table's columns, counted in characters as the database counts them.
      {"POST", "/tasks", R"({"cronArguments":"@daily","title":")" + std::string(1025, 'x') + R"("})", 400,
       R"({"code":400,"description":"Bad request","message":"title is longer than 1024 characters"})"},
      {"POST", "/tasks", R"({"cronArguments":"@daily","title":"t","description":")" + Repeat("\u00e9", 4097) + R"("})",
       400, R"({"code":400,"description":"Bad request","message":"description is longer than 4096 characters"})"},
      {"PUT", "/tasks/0c000000-0000-4000-8000-000000000000", R"({"title":")" + Repeat("é", 1025) + R"("})", 400,
       R"("message":"title is longer than 1024 characters")"},
      // A zone longer than any zone's name (and its column), refused with the schedule before a row
      // is written.
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@daily","timezone":"America/)" + std::string(1025, 'x') + R"("})",
       400, R"("message":"failed to register task at cron: failed to add new cron job: spec is longer than 1024 bytes")"},
      // An interval of no time, or of less than a second, would mail every second.
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@every 0s"})", 400,
       R"({"code":400,"description":"Bad request","message":"failed to register task at cron: failed to add new cron job: the interval of @every 0s is shorter than one second"})"},
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@every -5s"})", 400,
       R"("message":"failed to register task at cron: failed to add new cron job: the interval of @every -5s is shorter than one second")"},
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@every 1ns","timezone":"UTC"})", 400,
       R"("message":"failed to register task at cron: failed to add new cron job: the interval of @every 1ns is shorter than one second")"},
      // A day that never comes (the 30th of February, with or without seconds) would never mail.
      {"POST", "/tasks", R"({"title":"t","cronArguments":"0 3 30 2 *","timezone":"UTC"})", 400,
       R"({"code":400,"description":"Bad request","message":"failed to register task at cron: failed to add new cron job: the schedule 0 3 30 2 * has no due time within five years"})"},
      {"POST", "/tasks", R"({"title":"t","cronArguments":"0 0 3 31 11 *"})", 400,
       R"("message":"failed to register task at cron: failed to add new cron job: the schedule 0 0 3 31 11 * has no due time within five years")"},
      // A payload no firing could read, which would never mail: refused as it comes.
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@daily","payload":{"recipient":5}})", 400,
       R"({"code":400,"description":"Bad request","message":"failed to scan task payload: failed to unmarshal task payload: )"},
      {"POST", "/tasks", R"({"title":"t","cronArguments":"@daily","payload":{"recipient":"a@x","reports_ids":"r1"}})", 400,
       R"("message":"failed to scan task payload: )"},
      {"PUT", "/tasks/0c000000-0000-4000-8000-000000000000", R"({"payload":{"locale":["en"]}})", 400,
       R"("message":"failed to scan task payload: )"},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.path, "alice", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60) << ": " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
  }
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0");
  // The server keeps serving.
  EXPECT_EQ(s.Do("GET", "/tasks", "alice").status, 200);
}

TEST(SchedulerAPI, TheOwnersTasksAndTheRefusalsOfOthers) {
  Surface s;
  EXPECT_EQ(s.Do("GET", "/tasks", "alice").body, "[]\n");
  auto made = s.Do("POST", "/tasks", "alice", kBody);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Get("content-type"), "application/json");
  const std::string id = IDOf(made.body);
  EXPECT_EQ(made.body, fmt::format(R"({{"cronArguments":"0 9 * * 1","description":"weekly","format":"csv","id":"{}",)"
                                   R"("payload":{{"locale":"en","recipient":"a@x.test, b@x.test","reports_ids":["r1"]}},)"
                                   R"("timezone":"Europe/Moscow","title":"Visitors","type":"reports"}})" "\n",
                                   id));
  EXPECT_EQ(QueryText("SELECT user_id || '|' || team_id || '|' || user_reroz_id FROM scheduled_tasks"),
            "user-alice|team-1|101");
  // Members the document does not know are ignored; a caller with cloud id 0 stores "0".
  auto zero = s.Do("POST", "/tasks", "zero",
                   R"({"title":"Z","cronArguments":"@daily","type":"dashboards","unknown":{"x":1},"payload":{}})");
  ASSERT_EQ(zero.status, 200) << zero.body;
  EXPECT_EQ(QueryText("SELECT user_reroz_id FROM scheduled_tasks WHERE title = 'Z'"), "0");
  // A title of as many characters as the table holds, of two bytes each, is stored whole.
  auto longest = s.Do("POST", "/tasks", "zero", R"({"cronArguments":"@daily","title":")" + Repeat("é", 1024) + R"("})");
  ASSERT_EQ(longest.status, 200) << longest.body.substr(0, 300);
  EXPECT_EQ(QueryText("SELECT char_length(title) FROM scheduled_tasks WHERE title LIKE 'éé%'"), "1024");
  EXPECT_EQ(s.Do("DELETE", "/tasks/" + IDOf(longest.body), "zero").status, 204);
  // Without format and type the answer leaves them out; without a payload it says null.
  auto bare = s.Do("POST", "/tasks", "alice", R"({"title":"Bare","cronArguments":"@hourly"})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.body.find("\"format\""), std::string::npos) << bare.body;
  EXPECT_EQ(bare.body.find("\"type\""), std::string::npos) << bare.body;
  EXPECT_NE(bare.body.find(R"("payload":null)"), std::string::npos) << bare.body;
  // A schedule of three fields or of an unknown time zone is the caller's mistake: refused with the
  // parser's words, and nothing stays.
  auto bad = s.Do("POST", "/tasks", "alice", R"({"title":"Bad","cronArguments":"* * *","payload":{}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"({"code":400,"description":"Bad request",)"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("failed to register task at cron: failed to add new cron job: expected 5 to 6 fields"),
            std::string::npos)
      << bad.body;
  auto zone = s.Do("POST", "/tasks", "alice",
                   R"({"title":"Bad","cronArguments":"@daily","timezone":"Mars/Olympus","payload":{}})");
  EXPECT_EQ(zone.status, 400);
  EXPECT_NE(zone.body.find("provided bad location Mars/Olympus"), std::string::npos) << zone.body;
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks WHERE title = 'Bad'"), "0");
  EXPECT_EQ(s.jobs->Jobs(), 3);

  // Lists: the caller's only, filtered by type.
  auto all = boost::json::parse(s.Do("GET", "/tasks", "alice").body).as_array();
  EXPECT_EQ(all.size(), 2u);  // alice's two
  EXPECT_EQ(boost::json::parse(s.Do("GET", "/tasks?types=reports", "alice").body).as_array().size(), 1u);
  EXPECT_EQ(s.Do("GET", "/tasks?types=monitoring", "alice").body, "[]\n");
  EXPECT_EQ(s.Do("GET", "/tasks", "bob").body, "[]\n");

  // Another user of the team may not read, change or delete it; unknown and malformed ids.
  const std::string forbidden =
      R"({"code":403,"description":"Access to task denied","message":"task access forbidden"})" "\n";
  EXPECT_EQ(s.Do("GET", "/tasks/" + id, "bob").body, forbidden);
  EXPECT_EQ(s.Do("PUT", "/tasks/" + id, "bob", R"({"title":"Stolen"})").status, 403);
  EXPECT_EQ(s.Do("DELETE", "/tasks/" + id, "bob").status, 403);
  auto unknown = s.Do("GET", "/tasks/0c000000-0000-4000-8000-000000000000", "alice");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"code":404,"description":"Task not found","message":"The specified task does not exist"})" "\n");
  // An id that is no UUID names no task.
  for (const char* method : {"GET", "DELETE"}) {
    auto odd = s.Do(method, "/tasks/not-a-uuid", "alice");
    EXPECT_EQ(odd.status, 404) << method;
    EXPECT_EQ(odd.body,
              R"({"code":404,"description":"Task not found","message":"The specified task does not exist"})" "\n");
  }
  EXPECT_EQ(s.Do("PUT", "/tasks/not-a-uuid", "alice", R"({"title":"x"})").status, 404);

  // The owner changes the schedule: 204, the id stays, the rest as it was.
  auto put = s.Do("PUT", "/tasks/" + id, "alice", R"({"cronArguments":"30 8 * * *"})");
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_TRUE(put.body.empty());
  auto read = boost::json::parse(s.Do("GET", "/tasks/" + id, "alice").body).as_object();
  EXPECT_EQ(read["cronArguments"].as_string(), "30 8 * * *");
  EXPECT_EQ(read["title"].as_string(), "Visitors");
  EXPECT_EQ(read["id"].as_string(), id);
  // A change without a payload keeps the recipients.
  EXPECT_EQ(read["payload"].as_object()["recipient"].as_string(), "a@x.test, b@x.test");
  // A schedule the parser refuses: 400, and the task keeps the one it had.
  auto nope = s.Do("PUT", "/tasks/" + id, "alice", R"({"cronArguments":"@nope"})");
  EXPECT_EQ(nope.status, 400);
  EXPECT_NE(nope.body.find(R"("message":"failed to update task record at cron: failed to add new cron job: )"),
            std::string::npos)
      << nope.body;
  EXPECT_EQ(boost::json::parse(s.Do("GET", "/tasks/" + id, "alice").body).as_object()["cronArguments"].as_string(),
            "30 8 * * *");
  EXPECT_EQ(s.jobs->Jobs(), 3);
  EXPECT_EQ(s.Do("DELETE", "/tasks/" + id, "alice").status, 204);
  EXPECT_EQ(s.Do("GET", "/tasks/" + id, "alice").status, 404);
  EXPECT_EQ(s.Do("DELETE", "/tasks/" + id, "alice").status, 404);
}

// A site's domain token names no user. Such a caller owns no task: it makes none, and a task stored
// without an owner is nobody's, so one site never reaches what another made.
TEST(SchedulerAPI, ACallerWithoutAUserOwnsNoTask) {
  Surface s;
  const std::string forbidden =
      R"({"code":403,"description":"Access to task denied","message":"task access forbidden"})" "\n";
  auto made = s.Do("POST", "/tasks", "site", kBody);
  EXPECT_EQ(made.status, 403) << made.body;
  EXPECT_EQ(made.body, forbidden);
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0");
  EXPECT_EQ(s.jobs->Jobs(), 0);
  EXPECT_EQ(s.service->JobCount(), 0u);

  // A task stored without an owner, as one site's token could make them.
  ScheduledTask orphan;
  orphan.Title = "Site report";
  orphan.CronArguments = "@daily";
  orphan.TeamID = "00000000-0000-0000-0000-000000000000";
  orphan.UserRerozID = "0";
  orphan.Type = "reports";
  orphan.Payload = R"({"reports_ids":["r1"],"recipient":"site@x.test"})";
  ASSERT_FALSE(testfix::Repo()->CreateScheduledTask(Context(), orphan));
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks WHERE user_id IS NULL"), "1");
  for (const char* token : {"site", "site2"}) {
    EXPECT_EQ(s.Do("GET", "/tasks/" + orphan.ID, token).body, forbidden) << token;
    EXPECT_EQ(s.Do("PUT", "/tasks/" + orphan.ID, token, R"({"title":"Taken","payload":{"recipient":"x@evil.test"}})").body,
              forbidden)
        << token;
    EXPECT_EQ(s.Do("DELETE", "/tasks/" + orphan.ID, token).body, forbidden) << token;
    EXPECT_EQ(s.Do("GET", "/tasks", token).body, "[]\n") << token;
  }
  EXPECT_EQ(QueryText("SELECT title || '|' || (payload->>'recipient') FROM scheduled_tasks"), "Site report|site@x.test");
}

TEST(SchedulerAPI, TheUnsubscribeLinkAndTheCleanupRoutes) {
  Surface s;
  auto made = s.Do("POST", "/tasks", "alice", kBody);
  ASSERT_EQ(made.status, 200);
  const std::string id = IDOf(made.body);
  auto sign = [&](const std::string& text) { return *EncryptAESGCM(kSecret, text); };

  // A sign without ":", one that is no Base64, too short, damaged or forged, and an address not
  // among the recipients are refused 400, each with its reason.
  auto no_colon = s.Do("GET", "/tasks/unsubscribe?sign=" + sign("no colon"));
  EXPECT_EQ(no_colon.status, 400);
  EXPECT_NE(no_colon.body.find("failed to parse task ID and email from unsubscribe sign"), std::string::npos);
  const std::string good = sign(id + ":a@x.test");
  std::string damaged = good;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  const std::pair<std::string, const char*> bad_signs[] = {
      {*EncryptAESGCM("fedcba9876543210fedcba9876543210", id + ":a@x.test"), "failed to decrypt ciphertext:"},
      {damaged, "failed to decrypt ciphertext:"},
      {"not*base64!", "failed to decode encrypted string:"},
      {"AAAA", "ciphertext too short"},
  };
  for (const auto& [bad, reason] : bad_signs) {
    auto r = s.Do("GET", "/tasks/unsubscribe?sign=" + bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    EXPECT_NE(r.body.find(reason), std::string::npos) << bad << ": " << r.body;
  }
  auto stranger = s.Do("GET", "/tasks/unsubscribe?sign=" + sign(id + ":c@x.test"));
  EXPECT_EQ(stranger.status, 400);
  EXPECT_NE(stranger.body.find(R"("message":"email not found")"), std::string::npos);

  // The recipient's own link: a redirect to the dashboard page, and the address is gone.
  auto ok = s.Do("GET", "/tasks/unsubscribe?sign=" + sign(id + ":A@x.test"));
  EXPECT_EQ(ok.status, 302) << ok.body;
  EXPECT_EQ(ok.Get("location"), "/dashboard?notifications=unsubscribed");
  EXPECT_EQ(QueryText("SELECT payload->>'recipient' FROM scheduled_tasks"), "b@x.test");
  EXPECT_EQ(s.Do("GET", "/tasks/unsubscribe?sign=" + sign(id + ":a@x.test")).status, 400);
  EXPECT_EQ(s.Do("GET", "/tasks/unsubscribe?sign=" + sign(id + ":b@x.test")).status, 302);
  EXPECT_EQ(s.Do("GET", "/tasks/unsubscribe?sign=" + sign(id + ":b@x.test")).status, 404);

  // The cleanup routes are the system's own: a relayed request without the service token is refused.
  auto made2 = s.Do("POST", "/tasks", "alice", kBody);
  ASSERT_EQ(made2.status, 200);
  auto relayed = s.Do("DELETE", "/secured/tasks/user/101", "", "", "X-Forwarded-For: 203.0.113.9\r\n");
  EXPECT_EQ(relayed.status, 401);
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "1");
  auto by_token =
      s.Do("DELETE", "/secured/tasks/user/101", "", "", "X-Forwarded-For: 203.0.113.9\r\nX-Service-Token: svc\r\n");
  EXPECT_EQ(by_token.status, 204);
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0");
  EXPECT_EQ(s.Do("DELETE", "/secured/tasks/user/101").status, 204);  // nothing left: still 204
  EXPECT_EQ(s.Do("DELETE", "/secured/tasks/reports/A1000000-0000-4000-8000-000000000001").status, 204);
  auto widgets = s.Do("DELETE", "/secured/tasks/widgets/a1000000-0000-4000-8000-000000000001");
  EXPECT_EQ(widgets.status, 500);
  EXPECT_NE(widgets.body.find("unknown dashboard type: widgets"), std::string::npos);
  EXPECT_EQ(s.Do("DELETE", "/secured/tasks/dashboards/a1000000-0000-4000-8000-000000000001").status, 200);
  EXPECT_EQ(s.jobs->Jobs(), 0);
}

// A recipient's link takes away every spelling of their address that differs only in letter case,
// in any script, as it takes "A@x.test" for "a@x.test": a recipient written twice in two cases
// gets no more mail after following one link. Addresses that differ otherwise stay.
TEST(SchedulerAPI, TheUnsubscribeLinkTakesEveryLetterCaseOfTheAddress) {
  struct Case {
    const char* recipients;
    const char* signed_address;  // as the mail's link holds it: one of the recipients
    const char* left;            // the recipients stored afterwards ("" when the task is gone)
  };
  const Case cases[] = {
      {"Jörg@Beispiel.test, JÖRG@beispiel.TEST, joerg@beispiel.test", "Jörg@Beispiel.test", "joerg@beispiel.test"},
      {"ΣΟΦΙΑ@x.test, σοφια@x.test, σοφιας@x.test", "σοφια@x.test", "σοφιας@x.test"},
      // Final sigma and the Kelvin sign fold as their letters do; a differing letter keeps its address.
      {"σοφιας@x.test, ΣΟΦΙΑΣ@x.test, kelvin@x.test", "ΣΟΦΙΑΣ@x.test", "kelvin@x.test"},
      {"\u212Aelvin@x.test, kelvin@x.test, KELVIN@X.TEST", "kelvin@x.test", ""},
      {"Ærø@x.test, ærø@x.test, aero@x.test", "ÆRØ@x.test", "aero@x.test"},
      {"Straße@x.test, STRASSE@x.test", "straße@x.test", "STRASSE@x.test"},  // ß is no "ss" in simple folding
  };
  Surface s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipients);
    const std::string body = fmt::format(
        R"({{"title":"t","description":"d","cronArguments":"0 9 * * 1","timezone":"UTC","format":"pdf",)"
        R"("type":"reports","payload":{{"reports_ids":["r1"],"recipient":"{}","locale":"en"}}}})",
        c.recipients);
    auto made = s.Do("POST", "/tasks", "alice", body);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = IDOf(made.body);
    auto r = s.Do("GET", "/tasks/unsubscribe?sign=" + *EncryptAESGCM(kSecret, id + ":" + c.signed_address));
    EXPECT_EQ(r.status, 302) << r.body;
    const std::string left = QueryText("SELECT coalesce((SELECT payload->>'recipient' FROM scheduled_tasks WHERE id = '" +
                                       id + "'), '')");
    EXPECT_EQ(left, c.left);
  }
}

// A HEAD of the link, as link checkers and mail scanners make to see where a link leads without
// following it, is no recipient's choice: it changes nothing and is refused (405, Allow: GET), as
// often as it comes. Only the GET of the link unsubscribes.
TEST(SchedulerAPI, AHeadOfTheUnsubscribeLinkChangesNothing) {
  Surface s;
  auto made = s.Do("POST", "/tasks", "alice", kBody);
  ASSERT_EQ(made.status, 200);
  const std::string id = IDOf(made.body);
  const std::string link = "/tasks/unsubscribe?sign=" + *EncryptAESGCM(kSecret, id + ":a@x.test");
  for (int i = 0; i < 2; ++i) {
    auto r = s.Do("HEAD", link);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Get("allow"), "GET");
    EXPECT_TRUE(r.body.empty()) << r.body;
    EXPECT_EQ(QueryText("SELECT payload->>'recipient' FROM scheduled_tasks"), "a@x.test, b@x.test");
  }
  // The refusal's record, as a GET would carry it.
  auto head = s.server->Do("HEAD", "/api/v1/zd-scheduler" + link);
  EXPECT_EQ(head.Get("content-type"), "application/json; charset=utf-8");
  auto ok = s.Do("GET", link);
  EXPECT_EQ(ok.status, 302) << ok.body;
  EXPECT_EQ(QueryText("SELECT payload->>'recipient' FROM scheduled_tasks"), "b@x.test");
}

// An id that is no UUID in the path of the analytics back end's deletions is refused 400, and the
// served document lists that answer of each operation, so that the caller's generated client
// reads it as the error it is.
TEST(SchedulerAPI, TheDocumentListsTheRefusalOfAnIdThatIsNoUUID) {
  Surface s(true);
  auto shown = s.Do("GET", "/swagger");
  ASSERT_EQ(shown.status, 200);
  auto spec = boost::json::parse(shown.body);
  const auto& paths = spec.as_object().at("paths").as_object();
  for (const auto& [route, path] : {std::pair{"/secured/tasks/reports/{reportId}", "/secured/tasks/reports/r-1"},
                                    std::pair{"/secured/tasks/{dashboardType}/{dashboardId}", "/secured/tasks/dashboards/d-1"}}) {
    SCOPED_TRACE(route);
    auto r = s.Do("DELETE", path, "alice");
    EXPECT_EQ(r.status, 400) << r.body;
    const auto& responses = paths.at(route).as_object().at("delete").as_object().at("responses").as_object();
    EXPECT_TRUE(responses.contains("400"));
  }
}

TEST(SchedulerAPI, ServiceRoutes) {
  Surface hidden;
  auto doc = hidden.Do("GET", "/swagger");
  EXPECT_EQ(doc.status, 404);
  EXPECT_EQ(doc.body,
            R"({"code":404,"description":"OpenAPI spec not found","message":"OpenAPI specification is disabled"})" "\n");
  Surface s(true);
  auto shown = s.Do("GET", "/swagger");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.Get("content-type"), "application/json");
  EXPECT_EQ(shown.Get("content-length"), std::to_string(shown.body.size()));
  auto spec = boost::json::parse(shown.body).as_object();
  EXPECT_EQ(spec["info"].as_object()["title"].as_string(), "ZarnexData Scheduler");
  EXPECT_EQ(spec["paths"].as_object().size(), 10u);

  EXPECT_EQ(s.Do("GET", "/").status, 200);
  EXPECT_EQ(s.Do("GET", "/heartbeat").status, 200);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(s.Do("GET", std::string("/heartbeat?hostname=") + host).status, 200);
  auto other = s.Do("GET", "/heartbeat?hostname=not-this-host");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, R"({"code":400,"description":"Hostnames don't match",)"
                        R"("message":"The specified hostname does not match current hostname"})" "\n");

  ASSERT_EQ(s.Do("POST", "/tasks", "alice", kBody).status, 200);
  auto metrics = s.Do("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("scheduler_total_jobs 1"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("scheduler_queue_connection_losses_total 0"), std::string::npos);
  EXPECT_NE(metrics.body.find("scheduler_http_requests_total"), std::string::npos) << metrics.body;
}

// The client generated from the same document speaks the surface: records go out and come back
// typed, error answers decode into their records, and the back end's client of the cleanup routes
// deletes with the service token.
TEST(SchedulerAPI, TheGeneratedClientAndTheCleanupClientSpeakTheSurface) {
  Surface s;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.server->port()) + "/api/v1/zd-scheduler";
  auto c = rest::Client::New(base, {openapi::WithRequestEditorFn([](const Context&, httpclient::Request& r) {
                               r.header.Set("Authorization", "Bearer alice");
                               return Error();
                             })});
  ASSERT_TRUE(c) << c.error().Message();
  rest::TaskParams body;
  body.Title = "From the client";
  body.CronArguments = "@daily";
  body.Type = "dashboards";
  body.Format = "pdf";
  body.Payload = json::RawMessage{R"({"dashboards_ids":["d1000000-0000-4000-8000-000000000001"],"recipient":"a@x"})"};
  auto raw = (*c)->CreateTask(Context(), body);
  ASSERT_TRUE(raw) << raw.error().Message();
  auto made = rest::ParseCreateTaskResponse(*raw);
  ASSERT_TRUE(made && made->JSON200) << raw->body;
  EXPECT_EQ(made->JSON200->Title, "From the client");
  EXPECT_EQ(made->JSON200->Type.value_or(""), "dashboards");

  rest::GetTasksParams types;
  types.Types = std::vector<std::string>{"reports", "dashboards"};
  auto listed = rest::ParseGetTasksResponse(*(*c)->GetTasks(Context(), &types));
  ASSERT_TRUE(listed && listed->JSON200);
  ASSERT_EQ(listed->JSON200->size(), 1u);
  EXPECT_EQ((*listed->JSON200)[0].Id, made->JSON200->Id);
  auto missing = rest::ParseGetTaskResponse(*(*c)->GetTask(Context(), "0c000000-0000-4000-8000-000000000000"));
  ASSERT_TRUE(missing && missing->JSON404);
  EXPECT_EQ(missing->JSON404->Description.value_or(""), "Task not found");
  // A task id holding a blank and a slash travels as one path segment.
  auto odd = rest::ParseGetTaskResponse(*(*c)->GetTask(Context(), "a b/c"));
  ASSERT_TRUE(odd && odd->JSON404);
  EXPECT_EQ(odd->JSON404->Description.value_or(""), "Task not found") << "the task operation's answer, not the router's";

  // The cleanup client: the service token admits it even when the call is relayed.
  client::SchedulerRestClient::Options o;
  o.service_token = "svc";
  auto cleanup = client::SchedulerRestClient::New(base, o);
  ASSERT_TRUE(cleanup);
  EXPECT_FALSE((*cleanup)->DeleteDashboardFromTasks(Context(), "dashboards", "d1000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0");
  EXPECT_FALSE((*cleanup)->DeleteUserTasks(Context(), 101));
  EXPECT_FALSE((*cleanup)->DeleteTaskByReportID(Context(), "a1000000-0000-4000-8000-000000000001"));
  auto refused = (*cleanup)->DeleteDashboardFromTasks(Context(), "widgets", "d1000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with("delete dashboard from tasks failed with status 500: {")) << refused.Message();
}

}  // namespace
}  // namespace zc::data::scheduler
