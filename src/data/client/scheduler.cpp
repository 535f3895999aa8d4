#include "data/client/scheduler.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "common/httpclient/client.h"
#include "data/scheduler/rest/api_client.h"

namespace zc::data::client {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A UUID in one of its text forms (36 characters with hyphens, 32 hexadecimal digits, with
// "urn:uuid:" or between braces) as its canonical lower-case text, the form the routes carry.
Result<std::string> ParseUUID(std::string_view s) {
  std::string_view body = s;
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) body = s.substr(9);
  else if (s.size() == 38) body = s.substr(1, 36);
  else if (s.size() != 36 && s.size() != 32) return Fail(NewError(fmt::format("invalid UUID length: {}", s.size())));
  std::string hex;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return Fail(NewError("invalid UUID format"));
      continue;
    }
    if (Hex(c) < 0) return Fail(NewError("invalid UUID format"));
    hex.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  if (hex.size() != 32) return Fail(NewError("invalid UUID format"));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The answer's status judged against those the route gives on success: "<what> failed with status
// <code>: <body>", or without ": <body>" when the body is empty.
Error CheckResponseStatus(std::string_view what, int status, std::string_view body, std::initializer_list<int> accepted) {
  if (std::find(accepted.begin(), accepted.end(), status) != accepted.end()) return {};
  if (body.empty()) return NewError(fmt::format("{} failed with status {}", what, status));
  return NewError(fmt::format("{} failed with status {}: {}", what, status, body));
}

// Sends through the generated operation and reads its answer: a request that cannot be sent, or
// an error answer whose body is not the scheduler's error record, fails with "<failed>: <cause>";
// then the status is judged.
template <typename Send, typename Parse>
Error Deletion(Send send, Parse parse, std::string_view failed, std::string_view what, int accepted) {
  auto raw = send();
  if (!raw) return Errorf("{}: {}", failed, raw.error());
  auto parsed = parse(*raw);
  if (!parsed) return Errorf("{}: {}", failed, parsed.error());
  return CheckResponseStatus(what, parsed->StatusCode(), raw->body, {accepted});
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
  auto id = ParseUUID(report_id);
  if (!id) return Errorf("parse report id: {}", id.error());
  return Deletion([&] { return client_->SecuredDeleteTaskByReportId(ctx, *id); },
                  scheduler::rest::ParseSecuredDeleteTaskByReportIdResponse, "delete task by report id",
                  "delete tasks by report id", 204);
}

Error SchedulerRestClient::DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) const {
  return Deletion([&] { return client_->SecuredDeleteUserTasks(ctx, std::to_string(user_reroz_id)); },
                  scheduler::rest::ParseSecuredDeleteUserTasksResponse, "delete user tasks", "delete user tasks", 204);
}

Error SchedulerRestClient::DeleteDashboardFromTasks(const Context& ctx, std::string_view type,
                                                    std::string_view id) const {
  auto parsed = ParseUUID(id);
  if (!parsed) return Errorf("parse dashboard id: {}", parsed.error());
  return Deletion([&] { return client_->SecuredDeleteDashboardFromPayload(ctx, std::string(type), *parsed); },
                  scheduler::rest::ParseSecuredDeleteDashboardFromPayloadResponse, "delete dashboard from tasks",
                  "delete dashboard from tasks", 200);
}

}  // namespace zc::data::client
