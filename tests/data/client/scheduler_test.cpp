// The back end's client of the report scheduler's cleanup routes against a loopback stand-in of
// the scheduler that answers with the status and body a case sets: what each deletion sends, the
// one status each route accepts (and the scheduler's 404 that says there was nothing to delete),
// and the texts of the other answers.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "common/http/server.h"
#include "common/unavailable.h"
#include "data/client/scheduler.h"
#include "support/http_server.h"

namespace zc::data::client {
namespace {

class StandInScheduler {
 public:
  StandInScheduler()
      : server_(http::RouteHandler([this](http::ResponseWriter& w, http::Request& r) {
          std::lock_guard lock(mu_);
          seen_.push_back(r.method + " " + r.target);
          if (!json_.empty()) w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status_);
          if (!json_.empty()) (void)w.Write(json_);
        })) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void Answer(int status, std::string json) {
    std::lock_guard lock(mu_);
    status_ = status;
    json_ = std::move(json);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  int status_ = 204;
  std::string json_;
  std::vector<std::string> seen_;
  zc::testing::LoopbackServer server_;
};

constexpr const char* kReport = "A1000000-0000-4000-8000-00000000000B";
constexpr const char* kReportPath = "a1000000-0000-4000-8000-00000000000b";

TEST(SchedulerClient, EachDeletionAcceptsItsOneStatus) {
  StandInScheduler s;
  auto c = SchedulerRestClient::New(s.URL() + "/api/v1/zd-scheduler", {});
  ASSERT_TRUE(c) << c.error().Message();
  const std::string not_found = R"({"code":404,"description":"Report not found","message":"Not Found"})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::function<Error()> call;
    std::string sent;  // the request, below the base path
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"user tasks on 204", 204, "", [&] { return (*c)->DeleteUserTasks(Context(), 42); }, "DELETE /secured/tasks/user/42",
       ""},
      {"user tasks on 200", 200, "", [&] { return (*c)->DeleteUserTasks(Context(), 42); }, "DELETE /secured/tasks/user/42",
       "delete user tasks failed with status 200"},
      {"report tasks on 204", 204, "", [&] { return (*c)->DeleteTaskByReportID(Context(), kReport); },
       std::string("DELETE /secured/tasks/reports/") + kReportPath, ""},
      // A 404 with the scheduler's error record: there was nothing to delete.
      {"report tasks on 404 with the scheduler's error", 404, not_found,
       [&] { return (*c)->DeleteTaskByReportID(Context(), kReport); },
       std::string("DELETE /secured/tasks/reports/") + kReportPath, ""},
      {"user tasks on 404 with the scheduler's error", 404, R"({"code":404,"description":"User not found"})",
       [&] { return (*c)->DeleteUserTasks(Context(), 42); }, "DELETE /secured/tasks/user/42", ""},
      // One without it is no answer of the scheduler's routes: a path it does not serve.
      {"report tasks on 404 without a body", 404, "", [&] { return (*c)->DeleteTaskByReportID(Context(), kReport); },
       std::string("DELETE /secured/tasks/reports/") + kReportPath, "delete tasks by report id failed with status 404"},
      {"user tasks on the router's 404", 404, R"({"code":404,"message":"path /secured/tasks/user/42 was not found"})",
       [&] { return (*c)->DeleteUserTasks(Context(), 42); }, "DELETE /secured/tasks/user/42",
       R"(delete user tasks failed with status 404: {"code":404,"message":"path /secured/tasks/user/42 was not found"})"},
      {"report tasks on 404 with another body", 404, "[1,2]",
       [&] { return (*c)->DeleteTaskByReportID(Context(), kReport); },
       std::string("DELETE /secured/tasks/reports/") + kReportPath, "delete task by report id: "},
      {"a page on 200", 200, "", [&] { return (*c)->DeleteDashboardFromTasks(Context(), "monitoring", kReport); },
       std::string("DELETE /secured/tasks/monitoring/") + kReportPath, ""},
      {"a page on 204", 204, "", [&] { return (*c)->DeleteDashboardFromTasks(Context(), "dashboards", kReport); },
       std::string("DELETE /secured/tasks/dashboards/") + kReportPath,
       "delete dashboard from tasks failed with status 204"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    s.Answer(k.status, k.body);
    Error err = k.call();
    if (k.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (k.error.ends_with(": ")) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(k.error)) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), k.error);
    }
    EXPECT_EQ(s.Seen(), std::vector<std::string>{"DELETE /api/v1/zd-scheduler" + k.sent.substr(7)});
  }
}

// A deletion the scheduler could not be asked (no answer) or failed itself (5xx) says nothing of
// the deliveries: its error carries ErrUnavailable, so that a queue message behind it is handed
// again until the scheduler is back. An answer of the scheduler's about the request is no such
// failure. The texts stay as they were.
TEST(SchedulerClient, ADeletionTheSchedulerCouldNotMakeIsUnavailable) {
  StandInScheduler s;
  auto c = SchedulerRestClient::New(s.URL() + "/api/v1/zd-scheduler", {});
  ASSERT_TRUE(c) << c.error().Message();
  auto away = SchedulerRestClient::New("http://127.0.0.1:1/api/v1/zd-scheduler", {});
  ASSERT_TRUE(away) << away.error().Message();
  using Call = std::function<Error(const SchedulerRestClient&)>;
  const std::vector<std::pair<std::string, Call>> deletions = {
      {"user tasks", [](const SchedulerRestClient& k) { return k.DeleteUserTasks(Context(), 42); }},
      {"report tasks", [](const SchedulerRestClient& k) { return k.DeleteTaskByReportID(Context(), kReport); }},
      {"a page", [](const SchedulerRestClient& k) { return k.DeleteDashboardFromTasks(Context(), "monitoring", kReport); }},
  };
  struct Case {
    int status;
    std::string body;
    bool unavailable;
  };
  const Case cases[] = {
      {503, R"({"code":503,"message":"Service Unavailable"})", true},
      {500, "", true},
      {502, "<html>bad gateway</html>", true},
      {400, R"({"code":400,"message":"bad id"})", false},
      {404, "", false},
      {401, "", false},
  };
  for (const auto& [what, call] : deletions) {
    SCOPED_TRACE(what);
    Error none = call(**away);
    ASSERT_TRUE(none);
    EXPECT_TRUE(Is(none, ErrUnavailable())) << none.Message();
    for (const auto& k : cases) {
      SCOPED_TRACE(k.status);
      s.Answer(k.status, k.body);
      Error err = call(**c);
      ASSERT_TRUE(err);
      EXPECT_EQ(Is(err, ErrUnavailable()), k.unavailable) << err.Message();
      if (k.body.empty() || k.body.starts_with("{")) {
        EXPECT_NE(err.Message().find(std::to_string(k.status)), std::string::npos) << err.Message();
      }
    }
  }
  // The one status each route takes is success as before.
  s.Answer(204, "");
  EXPECT_FALSE((*c)->DeleteUserTasks(Context(), 42));
}

TEST(SchedulerClient, AnIdThatIsNoUUIDIsRefusedBeforeAnyRequest) {
  StandInScheduler s;
  auto c = SchedulerRestClient::New(s.URL() + "/base", {});
  ASSERT_TRUE(c) << c.error().Message();
  Error err = (*c)->DeleteDashboardFromTasks(Context(), "dashboards", "d1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "parse dashboard id: invalid UUID length: 2");
  err = (*c)->DeleteTaskByReportID(Context(), "a1000000-0000-4000-8000-00000000000g");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "parse report id: invalid UUID format");
  EXPECT_TRUE(s.Seen().empty());
  // The other forms of a UUID travel in the canonical one.
  ASSERT_FALSE((*c)->DeleteTaskByReportID(Context(), "{a1000000-0000-4000-8000-00000000000b}"));
  ASSERT_FALSE((*c)->DeleteTaskByReportID(Context(), "A100000000004000800000000000000B"));
  const std::string sent = "DELETE /base/secured/tasks/reports/" + std::string(kReportPath);
  EXPECT_EQ(s.Seen(), (std::vector<std::string>{sent, sent}));
}

}  // namespace
}  // namespace zc::data::client
