#include "data/client/scheduler.h"

#include <fmt/format.h>

#include "common/httpclient/client.h"
#include "data/scheduler/rest/api_client.h"

namespace zc::data::client {
namespace {

// A deletion's answer: done (2xx), nothing to delete (404), or a failure naming the status.
Error DeletionResult(const Result<httpclient::Response>& r, std::string_view what) {
  if (!r) return Errorf("{}: {}", what, r.error());
  const int s = r->status_code;
  if ((s >= 200 && s < 300) || s == 404) return {};
  return Errorf("{}: {}", what, NewError(fmt::format("unexpected status {}: {}", s, r->body.substr(0, 512))));
}

}  // namespace

Result<std::shared_ptr<SchedulerRestClient>> SchedulerRestClient::New(std::string_view url, Options opts) {
  std::vector<openapi::ClientOption> options;
  options.push_back(openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(
      httpclient::ClientOptions{.timeout = opts.call_limit, .follow_redirects = false})));
  if (!opts.service_token.empty()) {
    options.push_back(openapi::WithRequestEditorFn([token = opts.service_token](const Context&, httpclient::Request& r) {
      r.header.Set("X-Service-Token", token);
      return Error();
    }));
  }
  auto c = scheduler::rest::Client::New(std::string(url), options);
  if (!c) return Fail(Errorf("parse scheduler url: {}", c.error()));
  return std::shared_ptr<SchedulerRestClient>(new SchedulerRestClient(std::move(*c), std::move(opts)));
}

Error SchedulerRestClient::DeleteTaskByReportID(const Context& ctx, std::string_view report_id) const {
  return DeletionResult(client_->SecuredDeleteTaskByReportId(ctx, std::string(report_id)), "delete tasks by report id");
}

Error SchedulerRestClient::DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) const {
  return DeletionResult(client_->SecuredDeleteUserTasks(ctx, std::to_string(user_reroz_id)), "delete user tasks");
}

Error SchedulerRestClient::DeleteDashboardFromPayload(const Context& ctx, std::string_view type,
                                                      std::string_view id) const {
  return DeletionResult(client_->SecuredDeleteDashboardFromPayload(ctx, std::string(type), std::string(id)),
                        "delete dashboard from payload");
}

}  // namespace zc::data::client
