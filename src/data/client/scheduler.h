// The analytics back end's client of the report scheduler's cleanup routes (/secured/tasks/...),
// through the client generated from the scheduler's API document, with the system's internal
// token: the deliveries of a deleted report, user, dashboard or monitoring page go with it. Each
// route succeeds on its one status (204 for user and report tasks, 200 for a page); a 404 of the
// user or report tasks with the scheduler's error record and its description ("Report not found")
// says there was nothing to delete and is done as well. Any other answer, a 404 without that
// record included, is "<operation> failed with status <code>[: <body>]".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "data/client/operation.h"

namespace zc::data::scheduler::rest {
class Client;
}

namespace zc::data::client {

class SchedulerRestClient {
 public:
  struct Options {
    std::string service_token;  // X-Service-Token when not empty
    std::chrono::milliseconds call_limit{30000};
    size_t max_reply_bytes = kMaxReplyBytes;  // a longer answer fails
  };
  // The scheduler's API address ("http://host:8790/api/v1/zd-scheduler"). Error: "parse scheduler
  // url: %w".
  static Result<std::shared_ptr<SchedulerRestClient>> New(std::string_view url, Options opts);

  // DELETE secured/tasks/reports/{id}, 204 (or 404: none). The id must be a UUID ("parse report id: %w", nothing
  // sent); a failed request: "delete task by report id: %w"; another status: "delete tasks by
  // report id failed with status ...".
  Error DeleteTaskByReportID(const Context& ctx, std::string_view report_id) const;
  // DELETE secured/tasks/user/{cloud user id}, 204 (or 404: none). A failed request: "delete user tasks: %w";
  // another status: "delete user tasks failed with status ...".
  Error DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) const;
  // DELETE secured/tasks/{type}/{id} ("dashboards" or "monitoring"), 200. The id must be a UUID
  // ("parse dashboard id: %w", nothing sent); a failed request: "delete dashboard from tasks: %w";
  // another status: "delete dashboard from tasks failed with status ...".
  Error DeleteDashboardFromTasks(const Context& ctx, std::string_view type, std::string_view id) const;

 private:
  SchedulerRestClient(std::shared_ptr<scheduler::rest::Client> c, Options opts)
      : client_(std::move(c)), opts_(std::move(opts)) {}
  std::shared_ptr<scheduler::rest::Client> client_;
  Options opts_;
};

}  // namespace zc::data::client
