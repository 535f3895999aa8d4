#include "data/client/scheduler.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "common/httpclient/client.h"
#include "common/unavailable.h"
#include "common/uuid.h"
#include "data/scheduler/rest/api_client.h"

namespace zc::data::client {
namespace {

// The answer's status judged against those the route gives on success: "<what> failed with status
// <code>: <body>", or without ": <body>" when the body is empty.
Error CheckResponseStatus(std::string_view what, int status, std::string_view body, std::initializer_list<int> accepted) {
  if (std::find(accepted.begin(), accepted.end(), status) != accepted.end()) return {};
  if (body.empty()) return NewError(fmt::format("{} failed with status {}", what, status));
  return NewError(fmt::format("{} failed with status {}: {}", what, status, body));
}

// A deletion the scheduler gave no answer to, or failed itself (5xx), says nothing of the tasks:
// it carries ErrUnavailable, so that the work behind it (a queue message) is made again once the
// scheduler is back.
Error SchedulerAway(Error err) {
  if (!err || Is(err, ErrUnavailable())) return err;
  return WrapWithText(err.Message(), {err, ErrUnavailable()});
}

// Sends through the generated operation and reads its answer: a request that cannot be sent, or
// an error answer whose body is not the scheduler's error record, fails with "<failed>: <cause>";
// then the status is judged.
template <typename Send, typename Parse>
Error Deletion(Send send, Parse parse, std::string_view failed, std::string_view what, int accepted) {
  auto raw = send();
  if (!raw) return SchedulerAway(Errorf("{}: {}", failed, raw.error()));
  const bool failed_itself = raw->status_code >= 500;
  auto parsed = parse(*raw);
  Error err = parsed ? CheckResponseStatus(what, parsed->StatusCode(), raw->body, {accepted})
                     : Errorf("{}: {}", failed, parsed.error());
  return failed_itself ? SchedulerAway(err) : err;
}

// The same for a route whose own 404 says there was nothing to delete: done. The route's 404
// carries the scheduler's error record with its description ("Report not found"); a 404 without
// one (the router's answer for a path the scheduler does not serve, a proxy's page) stays a
// failure, or a wrong address would drop no delivery and say it had.
template <typename Send, typename Parse>
Error TasksDeletion(Send send, Parse parse, std::string_view failed, std::string_view what) {
  auto raw = send();
  if (!raw) return SchedulerAway(Errorf("{}: {}", failed, raw.error()));
  const bool failed_itself = raw->status_code >= 500;
  auto parsed = parse(*raw);
  if (!parsed) {
    Error err = Errorf("{}: {}", failed, parsed.error());
    return failed_itself ? SchedulerAway(err) : err;
  }
  if (parsed->StatusCode() == 404 && parsed->JSON404 && !parsed->JSON404->Description.value_or("").empty()) return {};
  Error err = CheckResponseStatus(what, parsed->StatusCode(), raw->body, {204});
  return failed_itself ? SchedulerAway(err) : err;
}

}  // namespace

Result<std::shared_ptr<SchedulerRestClient>> SchedulerRestClient::New(std::string_view url, Options opts) {
  std::vector<openapi::ClientOption> options;
  options.push_back(openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(
      httpclient::ClientOptions{.timeout = opts.call_limit, .follow_redirects = false})));
  options.push_back(openapi::WithRequestEditorFn(ReplyBound(opts.max_reply_bytes)));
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
  auto id = CanonicalUUID(report_id);
  if (!id) return Errorf("parse report id: {}", id.error());
  return TasksDeletion([&] { return client_->SecuredDeleteTaskByReportId(ctx, *id); },
                       scheduler::rest::ParseSecuredDeleteTaskByReportIdResponse, "delete task by report id",
                       "delete tasks by report id");
}

Error SchedulerRestClient::DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) const {
  return TasksDeletion([&] { return client_->SecuredDeleteUserTasks(ctx, std::to_string(user_reroz_id)); },
                       scheduler::rest::ParseSecuredDeleteUserTasksResponse, "delete user tasks", "delete user tasks");
}

Error SchedulerRestClient::DeleteDashboardFromTasks(const Context& ctx, std::string_view type,
                                                    std::string_view id) const {
  auto parsed = CanonicalUUID(id);
  if (!parsed) return Errorf("parse dashboard id: {}", parsed.error());
  return Deletion([&] { return client_->SecuredDeleteDashboardFromPayload(ctx, std::string(type), *parsed); },
                  scheduler::rest::ParseSecuredDeleteDashboardFromPayloadResponse, "delete dashboard from tasks",
                  "delete dashboard from tasks", 200);
}

}  // namespace zc::data::client
