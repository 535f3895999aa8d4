/*
 * Serves the scheduler's HTTP surface. NewHandler builds a router whose routes call one shared
 * Handlers object; each task request passes the token step, which stores the caller's identity in
 * the context for the handler to read back. A handler checks its input, calls the Service and
 * turns the result into a response object, or picks the status by comparing the error with known
 * ones, with 500 for the rest. Some answers are written straight to the writer instead, and the
 * handler then returns nullptr. Payloads are checked on the way in and re-encoded with sorted
 * members on the way out.
 */
#include "data/scheduler/rest/rest.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json/codec.h"
#include "common/log.h"
#include "common/logjson.h"
#include "common/uuid.h"
#include "common/version/version.h"
#include "data/logger/logger.h"
#include "data/rest/frame.h"
#include "data/scheduler/rest/api.h"

namespace zc::data::scheduler::rest {
namespace {

// The body of the redirect in UnsubscribeFromTask spells this path out again, so a change here has
// to be made there too, or the header and the link would lead to different pages.
constexpr std::string_view kUnsubscribedPage = "/dashboard?notifications=unsubscribed";
constexpr std::string_view kUnsubscribeByGetOnly = "only a GET of the link unsubscribes";

// Callers pass the HTTP status as the code, so the number a client finds in the body repeats the
// one in the status line.
Error ErrorRecord(int code, std::string description, std::string message) {
  Error e;
  e.Code = code;
  e.Description = std::move(description);
  e.Message = std::move(message);
  return e;
}

// The status with the Error record, written by the surface itself (not a response object).
void WriteErrorRecord(http::ResponseWriter& w, int status, std::string_view description, std::string_view message) {
  // The order is headers, then status, then body. Callers that need a further header, such as
  // Retry-After or Allow, set it before calling here, because the status goes out within this
  // function.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(json::Marshal(ErrorRecord(status, std::string(description), std::string(message))));
}

// R fixes which response type is sent, while code only fills the record in its body. Nothing ties
// the two together, so a caller has to pair them itself, such as 404 with a type named for 404.
template <class R>
openapi::Response Answer(int code, std::string description, std::string message) {
  return std::make_unique<R>(ErrorRecord(code, std::move(description), std::move(message)));
}
template <class R>
openapi::Response NotFound() {
  return Answer<R>(404, "Task not found", "The specified task does not exist");
}
template <class R>
openapi::Response Forbidden(const zc::Error& err) {
  return Answer<R>(403, "Access to task denied", err.Message());
}
template <class R>
openapi::Response Internal(const zc::Error& err) {
  return Answer<R>(500, "Internal server error", err.Message());
}

// Binding failures: the status, its reason phrase and the error's text.
void BindingErrorHandler(http::ResponseWriter& w, http::Request&, const zc::Error& err, int status) {
  WriteErrorRecord(w, status, http::StatusText(status), err.Message());
}

// The binding failure of a UUID path parameter, as its binder words it.
zc::Error UUIDParameterError(std::string_view name, std::string_view value, const zc::Error& err) {
  // For the name "reportId" and the value "abc" the text starts "Invalid format for parameter
  // reportId: error unmarshaling 'abc' text as *uuid.UUID:" and ends with the parser's own
  // message.
  return NewError(fmt::format("Invalid format for parameter {}: error unmarshaling '{}' text as *uuid.UUID: {}", name,
                              value, err.Message()));
}

// The caller's identity that the token step put into the request's context.
struct Caller {
  std::string user_id;
  std::string team_id;
  int64_t reroz_id = 0;
};
// Reads back what AuthTokenAuthMiddleWare stored, so it is meaningful only on routes where that
// step ran first.
Caller CallerOf(const Context& ctx) {
  return Caller{middleware::GetUserIDFromCtx(ctx), middleware::GetTeamIDFromCtx(ctx),
                middleware::GetUserRerozIDFromCtx(ctx)};
}

// A task made from a request body (no member is checked here).
ScheduledTask TaskFromParams(const TaskParams& p, const Caller& c) {
  ScheduledTask t;
  t.Title = p.Title;
  t.Description = p.Description;
  t.CronArguments = p.CronArguments;
  t.Type = p.Type;
  t.Timezone = p.Timezone;
  t.Format = p.Format;
  // The owner comes from the caller's identity and not from the body, so a request cannot name
  // another user or team as the owner of the task.
  t.UserID = c.user_id;
  t.TeamID = c.team_id;
  // The id is a number in the context but text in the task: 42 becomes "42".
  t.UserRerozID = std::to_string(c.reroz_id);
  // An absent or empty payload becomes the JSON text null here. CreateTask passes that on as it
  // is, while UpdateTask clears it again so that the stored payload survives.
  t.Payload = p.Payload && !p.Payload->text.empty() ? p.Payload->text : std::string("null");
  return t;
}

// Whether a body's payload can be held as an object: an object, null or nothing.
bool PayloadIsObject(const TaskParams& p) {
  if (!p.Payload || p.Payload->text.empty()) return true;
  // Looks at the first character only: "[1]" and "5" are refused, and a text that starts with "{"
  // passes even if its members are of the wrong kind. UnreadablePayload finds those afterwards.
  return p.Payload->text.front() == '{' || p.Payload->text == "null";
}

// Why no firing could read the body's payload (a member of the wrong kind, such as a number for
// the recipients): every run of the task would fail on it and mail nothing. Empty when it can.
std::string UnreadablePayload(const TaskParams& p) {
  if (!p.Payload || p.Payload->text.empty()) return {};
  // A trial run of the decoding: the decoded value is dropped and only the success of Scan counts.
  // The text null is not set apart here and goes through Scan like an object.
  ScheduledTaskPayload decoded;
  if (auto err = decoded.Scan(p.Payload->text); err) return fmt::format("failed to scan task payload: {}", err.Message());
  return {};
}

// This refusal has a body of its own, with a description and a key, and not the Error record that
// the other 400 answers carry. The empty Error returned by the function says that the writing
// itself did not fail.
openapi::Response PayloadRefused() {
  return std::make_unique<openapi::FuncResponse>([](http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write(R"({"description":"failed decode body: payload: a JSON object is expected","key":"error.bad.request"})");
    return zc::Error();
  });
}

// A JSON value with the members of every object in byte order of their names.
boost::json::value Sorted(const boost::json::value& v) {
  // Works from the inside out through recursion: {"b":1,"a":{"d":2,"c":3}} becomes
  // {"a":{"c":3,"d":2},"b":1}. Arrays keep the order of their elements, since that order is part
  // of the value, but objects inside them are sorted too.
  if (v.is_object()) {
    // Sorting pointers avoids copying the members. They stay valid because v is not changed while
    // they are in use.
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : v.as_object()) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    // A boost::json object keeps its members in the order of insertion, so filling a new one from
    // the sorted list is enough to fix the order of the output.
    boost::json::object out;
    for (auto* kv : members) out.emplace(kv->key(), Sorted(kv->value()));
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.as_array()) out.push_back(Sorted(e));
    return out;
  }
  return v;
}

// A stored payload as answered: an object, written as a map is (members sorted by name); anything
// else (an array, a number) none.
std::optional<json::RawMessage> PayloadOfTask(const ScheduledTask& t) {
  // Every failure on this path means "no payload" and not an error, so one unreadable stored text
  // does not fail the answer for the whole task. A stored {"b":1,"a":2} is answered as
  // {"a":2,"b":1}; a stored [1] or null is left out.
  if (!t.Payload) return std::nullopt;
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // The limit on nesting also bounds the recursion in Sorted, which goes one call deeper for each
  // level of the parsed value.
  opts.max_depth = json::kMaxDepth;
  const boost::json::value v = json::ParseBounded(*t.Payload, ec, opts);
  if (ec || !v.is_object()) return std::nullopt;
  auto text = log::EncodeJSON(Sorted(v));
  if (!text) return std::nullopt;
  return json::RawMessage{std::move(*text)};
}

// Format and Type are set only when they hold text, so a stored empty string is answered as an
// absent member and not as "". The other text fields are copied even when empty.
Task TaskOf(const ScheduledTask& t) {
  Task out;
  out.CronArguments = t.CronArguments;
  out.Description = t.Description;
  if (!t.Format.empty()) out.Format = t.Format;
  out.Id = t.ID;
  out.Payload = PayloadOfTask(t);
  out.Timezone = t.Timezone;
  out.Title = t.Title;
  if (!t.Type.empty()) out.Type = t.Type;
  return out;
}

// The machine's host name, or the failure of reading it.
Result<std::string> MachineHostName() {
  // The buffer starts as zeros and gethostname is told it is one byte shorter than it is. POSIX
  // does not promise a terminator when the name is cut, so the untouched last byte keeps the
  // string ended.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Fail(NewError(std::strerror(errno)));
  return std::string(buf);
}

// One object plays both parts, the route handlers and the authentication steps, and is shared by
// the requests. Its methods do not reassign the members; what belongs to a single request travels
// in the context and the request objects.
class Handlers final : public StrictServerInterface, public AuthMiddleWares {
 public:
  Handlers(std::shared_ptr<Service> s, HandlerOptions o, http::Handler metrics)
      : s_(std::move(s)), o_(std::move(o)), metrics_(std::move(metrics)) {}

  // ---- the token step ----
  // The routes under /secured/: admitted before this by the wrapper of every route of the
  // surface (SecuredRoutesAdmission).
  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto token = middleware::GetJWTFromRequest(r);
    // A missing token and an empty one are answered alike, with 401, before the token check is
    // asked.
    if (!token || token->empty()) {
      WriteErrorRecord(w, 401, "Unauthorized", "Unauthorized");
      return;
    }
    // Without a configured check the result is a plain error and not ErrRefused, so the caller
    // gets 503 with Retry-After and not 401. Only a definite refusal by the check is reported as
    // Unauthorized.
    auto claims = o_.auth_by_token ? o_.auth_by_token(r.ctx, *token) : Fail(NewError("no token check"));
    if (!claims) {
      if (!Is(claims.error(), auth::ErrRefused())) {
        // The back end could not be asked: nothing is known of the token, the caller may come again.
        logger::Log().WithError(claims.error()).Error("token check failed");
        w.Header().Set("Retry-After", std::string(data::rest::kRetryAfterSeconds));
        WriteErrorRecord(w, 503, http::StatusText(503), data::rest::kTokenCheckFailed);
        return;
      }
      WriteErrorRecord(w, 401, "Unauthorized", "Unauthorized");
      return;
    }
    // Each call builds on the context returned by the one before, so the chain must not be broken:
    // starting again from r.ctx would drop the values added so far. The result has to be in the
    // request before next runs, because CallerOf reads it there.
    Context ctx = middleware::ContextWithUserID(r.ctx, claims->UserID);
    ctx = middleware::ContextWithTeamID(ctx, claims->TeamID);
    ctx = middleware::ContextWithUserRerozID(ctx, claims->UserRerozID);
    ctx = middleware::ContextWithUserToken(ctx, *token);
    ctx = middleware::ContextWithDomainIDs(ctx, claims->Domains);
    r.SetContext(std::move(ctx));
    next(w, r);
  }

  openapi::Response NotImplemented(openapi::RequestContext&, std::string_view operation) override {
    // The operation's name is copied into the function because the response is written after this
    // method has returned, when the view may no longer point at live text.
    return std::make_unique<openapi::FuncResponse>([op = std::string(operation)](http::ResponseWriter& w) {
      WriteErrorRecord(w, 501, "Not implemented", op);
      return zc::Error();
    });
  }

  // ---- service routes ----
  openapi::Response GetVersionInfo(openapi::RequestContext&, GetVersionInfoRequestObject) override {
    logger::Log().WithField("where", "Version").Trace("Version info received");
    const auto& v = version::GetVersionInfo();
    GetVersionInfo200JSONResponseBody body;
    // Empty build values leave the member unset, so a build without a branch name has no Branch
    // instead of an empty one.
    auto set = [](std::optional<std::string>& out, const std::string& in) {
      if (!in.empty()) out = in;
    };
    set(body.Branch, v.BranchName);
    set(body.Build, v.BuildNumber);
    set(body.PlanKey, v.PlanKey);
    set(body.Revision, v.RevisionNumber);
    return std::make_unique<GetVersionInfo200JSONResponse>(std::move(body));
  }

  openapi::Response Heartbeat(openapi::RequestContext&, HeartbeatRequestObject req) override {
    logger::Log().WithField("where", "Heartbeat").Trace("Heartbeat request received");
    // A missing host name and an empty one both ask only whether the service is up, and get 200
    // without the machine's name being read.
    const std::string expected = req.Params.Hostname.value_or("");
    if (expected.empty()) return std::make_unique<Heartbeat200Response>();
    auto host = MachineHostName();
    if (!host) {
      logger::Log().WithError(host.error()).Error("Failed to get hostname");
      return Answer<Heartbeat400JSONResponse>(400, "Failed to get hostname", host.error().Message());
    }
    const std::string& actual = *host;
    // The comparison is exact, with no handling of case or domain: "node1" does not match
    // "node1.local" and gives 400.
    if (actual != expected) {
      logger::Log().WithFields({{"actualHostname", actual}, {"expectedHostname", expected}}).Warn("Hostnames don't match");
      return Answer<Heartbeat400JSONResponse>(400, "Hostnames don't match",
                                              "The specified hostname does not match current hostname");
    }
    return std::make_unique<Heartbeat200Response>();
  }

  openapi::Response GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) override {
    logger::Log().WithField("where", "GetMetrics").Debug("Getting metrics");
    // With no metrics handler the answer is an empty 200 and not an error. Otherwise the handler
    // writes the whole response itself, and nullptr tells that there is no response object left to
    // write.
    if (!metrics_) return std::make_unique<GetMetrics200TextplainResponse>();
    metrics_(ctx.writer, ctx.request);
    return nullptr;
  }

  openapi::Response GetOpenAPISpec(openapi::RequestContext&, GetOpenAPISpecRequestObject) override {
    // A disabled specification and one that cannot be produced both give 404, with different
    // messages. The switch is tested first, so a disabled service does not call SpecJSON.
    if (!o_.show_swagger_api) {
      return Answer<GetOpenAPISpec404JSONResponse>(404, "OpenAPI spec not found", "OpenAPI specification is disabled");
    }
    logger::Log().WithField("where", "GetApi").Debug("Getting swagger spec");
    const auto& spec = SpecJSON();
    if (!spec) {
      logger::Log().WithError(spec.error()).Error("Failed to get swagger spec");
      return Answer<GetOpenAPISpec404JSONResponse>(404, "OpenAPI spec not found", spec.error().Message());
    }
    auto out = std::make_unique<GetOpenAPISpec200ApplicationjsonResponse>();
    out->Body.data = *spec;
    // The length is taken from the same text that was copied into the body, and the two must stay
    // in step if the body is ever changed here.
    out->ContentLength = static_cast<int64_t>(spec->size());
    return out;
  }

  // ---- cleanup routes of the analytics back end ----
  openapi::Response SecuredDeleteTaskByReportId(openapi::RequestContext& ctx,
                                                SecuredDeleteTaskByReportIdRequestObject req) override {
    // The id is checked here, and a bad one is answered 400 before the service is called. From
    // then on the canonical form is used, in the log as well as in the call, and not the text as
    // it was sent.
    auto id = CanonicalUUID(req.ReportId);
    if (!id) return BindingFailure(ctx, UUIDParameterError("reportId", req.ReportId, id.error()));
    auto log = logger::Log().WithField("report_id", *id);
    log.Debug("trying to delete tasks by report id");
    if (auto err = s_->DeleteTasksByReportID(ctx.Context(), *id); err) {
      log.WithError(err).Error("failed to delete report tasks");
      return Internal<SecuredDeleteTaskByReportId500JSONResponse>(err);
    }
    log.Debug("report tasks successfully deleted");
    return std::make_unique<SecuredDeleteTaskByReportId204Response>();
  }

  openapi::Response SecuredDeleteUserTasks(openapi::RequestContext& ctx, SecuredDeleteUserTasksRequestObject req) override {
    auto log = logger::Log().WithField("tasks_user_id", req.UserId);
    log.Debug("trying to delete user tasks");
    // The user id comes from the request and not from a token, and goes to the service as it came.
    // A failure there gives 500, whatever its kind.
    if (auto err = s_->DeleteUserTasks(ctx.Context(), req.UserId); err) {
      log.WithError(err).Error("failed to delete user tasks");
      return Internal<SecuredDeleteUserTasks500JSONResponse>(err);
    }
    log.Debug("user tasks successfully deleted");
    return std::make_unique<SecuredDeleteUserTasks204Response>();
  }

  openapi::Response SecuredDeleteDashboardFromPayload(openapi::RequestContext& ctx,
                                                      SecuredDeleteDashboardFromPayloadRequestObject req) override {
    // Only the id is checked here. The dashboard type is passed on unread, so a type that the
    // service rejects is answered 500, like its other failures.
    auto id = CanonicalUUID(req.DashboardId);
    if (!id) return BindingFailure(ctx, UUIDParameterError("dashboardId", req.DashboardId, id.error()));
    auto log = logger::Log().WithFields({{"dashboard_type", req.DashboardType}, {"dashboard_id", *id}});
    log.Debug("trying to delete dashboard or monitoring from payload");
    if (auto err = s_->DeleteDashboardFromPayload(ctx.Context(), req.DashboardType, *id); err) {
      log.WithError(err).Error("failed to delete dashboard from payload");
      return Internal<SecuredDeleteDashboardFromPayload500JSONResponse>(err);
    }
    log.Debug("dashboard from payload successfully deleted");
    return std::make_unique<SecuredDeleteDashboardFromPayload200Response>();
  }

  // ---- the caller's tasks ----
  openapi::Response GetTasks(openapi::RequestContext& ctx, GetTasksRequestObject req) override {
    const Caller c = CallerOf(ctx.Context());
    auto log = logger::Log().WithFields({{"team_id", c.team_id}, {"user_id", c.user_id}});
    // An absent parameter becomes an empty list; what that selects is decided by the service.
    const std::vector<std::string> types = req.Params.Types.value_or(std::vector<std::string>{});
    log.WithField("type", fmt::format("{}", fmt::join(types, ","))).Debug("trying to get user tasks");
    // An empty list element selects the tasks of no type: keep it, it matches nothing stored.
    auto tasks = s_->GetTasks(ctx.Context(), c.user_id, types);
    if (!tasks) {
      log.WithError(tasks.error()).Error("Failed to get user tasks");
      return Internal<GetTasks500JSONResponse>(tasks.error());
    }
    std::vector<Task> out;
    out.reserve(tasks->size());
    for (const auto& t : *tasks) out.push_back(TaskOf(t));
    log.Debug("Successfully got user tasks");
    return std::make_unique<GetTasks200JSONResponse>(std::move(out));
  }

  openapi::Response CreateTask(openapi::RequestContext& ctx, CreateTaskRequestObject req) override {
    const Caller c = CallerOf(ctx.Context());
    auto log = logger::Log().WithFields({{"team_id", c.team_id}, {"user_id", c.user_id}, {"user_reroz_id", c.reroz_id}});
    log.Debug("trying to create user task");
    // The checks run from the cheapest up: the kind of payload, the lengths of the texts, then the
    // trial decoding. The first that fails gives the answer, and nothing has reached the service
    // by then. UpdateTask repeats the same sequence, so a new rule belongs in both.
    if (!PayloadIsObject(req.Body)) return PayloadRefused();
    if (auto why = data::rest::LongerThanItsColumn(req.Body.Title, req.Body.Description)) {
      return Answer<CreateTask400JSONResponse>(400, "Bad request", *why);
    }
    if (auto why = UnreadablePayload(req.Body); !why.empty()) {
      return Answer<CreateTask400JSONResponse>(400, "Bad request", why);
    }
    auto made = s_->CreateTask(ctx.Context(), TaskFromParams(req.Body, c));
    if (!made) {
      log.WithError(made.error()).Error("failed to create user task");
      // The schedule is not checked in this handler: the service judges it, and its
      // ErrInvalidSchedule is the caller's mistake, hence 400. Errors that match neither known
      // kind fall through to 500.
      if (Is(made.error(), ErrInvalidSchedule())) {
        return Answer<CreateTask400JSONResponse>(400, "Bad request", made.error().Message());
      }
      if (Is(made.error(), ErrTaskAccessForbidden())) return Forbidden<CreateTask403JSONResponse>(made.error());
      return Internal<CreateTask500JSONResponse>(made.error());
    }
    log.WithField("task_id", made->ID).Debug("user task successfully created");
    return std::make_unique<CreateTask200JSONResponse>(TaskOf(*made));
  }

  openapi::Response UnsubscribeFromTask(openapi::RequestContext& ctx, UnsubscribeFromTaskRequestObject req) override {
    auto log = logger::Log();
    // The router serves HEAD by the GET route. A HEAD of the link is a link checker's or a mail
    // scanner's look at it, not the recipient's choice: it unsubscribes no one.
    if (ctx.request.method == "HEAD") {
      // The header has to be set before WriteErrorRecord, which sends the status. The response is
      // then complete, so the handler returns nullptr.
      ctx.writer.Header().Set("Allow", "GET");
      WriteErrorRecord(ctx.writer, 405, http::StatusText(405), kUnsubscribeByGetOnly);
      return nullptr;
    }
    // No caller is read from the context here: the sign itself names the task and the recipient.
    // It is decrypted with the service's secret, and ParseTaskIDEmail splits the plain text into
    // the two values used below.
    auto plain = DecryptAESGCM(s_->GetUnsubscribeSignSecret(), req.Params.Sign);
    if (!plain) {
      log.WithError(plain.error()).Error("failed to decrypt unsubscribe sign");
      // A damaged or forged sign is the caller's: only a key the service cannot use is its own.
      if (Is(plain.error(), ErrSealRefused())) {
        return Answer<UnsubscribeFromTask400JSONResponse>(400, "Bad request", plain.error().Message());
      }
      return Internal<UnsubscribeFromTask500JSONResponse>(plain.error());
    }
    auto parts = ParseTaskIDEmail(*plain);
    if (!parts) {
      log.WithError(parts.error()).Error("failed to parse task ID and email from unsubscribe sign");
      // The parser's own error goes to the log only; the client gets a fixed text.
      return Answer<UnsubscribeFromTask400JSONResponse>(400, "Bad request",
                                                        "failed to parse task ID and email from unsubscribe sign");
    }
    log = log.WithFields({{"task_id", parts->first}, {"email", parts->second}});
    log.Debug("trying to unsubscribe from task");
    if (auto err = s_->UnsubscribeFromTask(ctx.Context(), parts->first, parts->second); err) {
      log.WithError(err).Error("failed to unsubscribe from task");
      // An unknown task is 404, but an address that is not among the task's recipients is 400.
      // Following the same link a second time may therefore end in an error and not in the
      // redirect, if the service reports the address as gone.
      if (Is(err, ErrTaskNotFound())) return NotFound<UnsubscribeFromTask404JSONResponse>();
      if (Is(err, ErrEmailNotFound())) return Answer<UnsubscribeFromTask400JSONResponse>(400, "Bad request", "email not found");
      return Internal<UnsubscribeFromTask500JSONResponse>(err);
    }
    log.Debug("successfully unsubscribed from task");
    // The path is relative: the browser stays on the host that served the link.
    auto& w = ctx.writer;
    // The redirect is written by hand, so both headers must be in place before WriteHeader(302).
    // The short body is a plain link to the same page, for clients that do not follow the Location
    // header.
    w.Header().Set("Location", std::string(kUnsubscribedPage));
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    (void)w.Write(fmt::format("<a href=\"{}\">Found</a>.\n\n", "/dashboard?notifications=unsubscribed"));
    return nullptr;
  }

  openapi::Response DeleteTask(openapi::RequestContext& ctx, DeleteTaskRequestObject req) override {
    const Caller c = CallerOf(ctx.Context());
    auto log = logger::Log().WithFields({{"team_id", c.team_id}, {"user_id", c.user_id}, {"task_id", req.TaskId}});
    log.Debug("trying to delete user task");
    // The caller's id goes along with the task id, and the service does the ownership check. A
    // missing task and someone else's task come back as different errors and are answered 404 and
    // 403.
    if (auto err = s_->DeleteTask(ctx.Context(), req.TaskId, c.user_id); err) {
      log.WithError(err).Error("failed to delete user task");
      if (Is(err, ErrTaskNotFound())) return NotFound<DeleteTask404JSONResponse>();
      if (Is(err, ErrTaskAccessForbidden())) return Forbidden<DeleteTask403JSONResponse>(err);
      return Internal<DeleteTask500JSONResponse>(err);
    }
    log.Debug("user task successfully deleted");
    return std::make_unique<DeleteTask204Response>();
  }

  openapi::Response GetTask(openapi::RequestContext& ctx, GetTaskRequestObject req) override {
    const Caller c = CallerOf(ctx.Context());
    auto log = logger::Log().WithFields({{"team_id", c.team_id}, {"user_id", c.user_id}, {"task_id", req.TaskId}});
    log.Debug("trying to get user task");
    // Access is decided by the service from the two ids, with the same mapping of errors as in
    // DeleteTask.
    auto task = s_->GetTask(ctx.Context(), req.TaskId, c.user_id);
    if (!task) {
      log.WithError(task.error()).Error("failed to get user task");
      if (Is(task.error(), ErrTaskNotFound())) return NotFound<GetTask404JSONResponse>();
      if (Is(task.error(), ErrTaskAccessForbidden())) return Forbidden<GetTask403JSONResponse>(task.error());
      return Internal<GetTask500JSONResponse>(task.error());
    }
    log.Debug("successfully got user task");
    return std::make_unique<GetTask200JSONResponse>(TaskOf(*task));
  }

  openapi::Response UpdateTask(openapi::RequestContext& ctx, UpdateTaskRequestObject req) override {
    const Caller c = CallerOf(ctx.Context());
    auto log = logger::Log().WithFields(
        {{"team_id", c.team_id}, {"user_id", c.user_id}, {"user_reroz_id", c.reroz_id}, {"task_id", req.TaskId}});
    log.Debug("trying to update user task");
    if (!PayloadIsObject(req.Body)) return PayloadRefused();
    if (auto why = data::rest::LongerThanItsColumn(req.Body.Title, req.Body.Description)) {
      return Answer<UpdateTask400JSONResponse>(400, "Bad request", *why);
    }
    if (auto why = UnreadablePayload(req.Body); !why.empty()) {
      return Answer<UpdateTask400JSONResponse>(400, "Bad request", why);
    }
    ScheduledTask task = TaskFromParams(req.Body, c);
    // The id is taken from the path, as TaskFromParams leaves it unset. The owner fields hold the
    // caller's identity, which the service can compare with the stored task.
    task.ID = req.TaskId;
    // A change without a payload keeps the stored one (its recipients and lists) instead of
    // writing JSON null over it.
    if (!req.Body.Payload || req.Body.Payload->text.empty() || req.Body.Payload->text == "null") task.Payload.reset();
    // The task is moved into the call, so the payload has to be cleared before this point and task
    // must not be read after it.
    if (auto err = s_->UpdateTask(ctx.Context(), std::move(task)); err) {
      log.WithError(err).Error("failed to update user task");
      if (Is(err, ErrTaskNotFound())) return NotFound<UpdateTask404JSONResponse>();
      if (Is(err, ErrTaskAccessForbidden())) return Forbidden<UpdateTask403JSONResponse>(err);
      if (Is(err, ErrInvalidSchedule())) return Answer<UpdateTask400JSONResponse>(400, "Bad request", err.Message());
      return Internal<UpdateTask500JSONResponse>(err);
    }
    log.Debug("user task successfully updated");
    return std::make_unique<UpdateTask204Response>();
  }

 private:
  // Gives a bad id found inside a handler the same 400 record that BindingErrorHandler writes for
  // a failure found before it. The error is moved into the function because it is written after
  // the handler has returned.
  static openapi::Response BindingFailure(openapi::RequestContext&, zc::Error err) {
    return std::make_unique<openapi::FuncResponse>([err = std::move(err)](http::ResponseWriter& w) {
      WriteErrorRecord(w, 400, http::StatusText(400), err.Message());
      return zc::Error();
    });
  }

  std::shared_ptr<Service> s_;
  HandlerOptions o_;
  // May be empty, which GetMetrics tests before calling it.
  http::Handler metrics_;
};

}  // namespace

// Builds the whole surface: the shared handlers, the router that owns them, the steps around each
// request and finally the routes. The returned router is all the caller has to keep.
std::shared_ptr<http::Router> NewHandler(std::shared_ptr<Service> service, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler) {
  // Copied out first, because opts is moved into the handlers on the next line and the admission
  // is needed again for the route wrapper.
  auto admission = opts.admission;
  auto handlers = std::make_shared<Handlers>(std::move(service), std::move(opts), std::move(metrics_handler));
  // The routes are registered with references to *handlers, so the handlers must live as long as
  // the router. The deleter holds a shared pointer to them, which is released only after the
  // router has been deleted.
  auto router = std::shared_ptr<http::Router>(new http::Router(), [handlers](http::Router* r) { delete r; });
  // A fault below is logged and answered 500 with the Error record; the server goes on.
  router->Use([](http::Handler next) {
    return middleware::NewRecoveryMiddleware(std::move(next), [](http::ResponseWriter& w, http::Request&) {
      WriteErrorRecord(w, 500, "Internal server error", "Internal server error");
    });
  });
  router->Use([](http::Handler next) { return middleware::NewRequestIDMiddleware(std::move(next)); });
  router->Use(middleware::NewMetricsMiddleware(std::move(registry)));
  openapi::RegisterOptions ro;
  ro.base_url = std::string(kBasePath);
  ro.blocking = true;
  // The same function also serves the text check below, so parameters that do not bind and texts
  // that are refused are answered in one format.
  ro.error_handler = BindingErrorHandler;
  // A task's payload is stored as it came.
  ro.wrap_route = data::rest::RefusingBadTexts(BindingErrorHandler,
                                               data::rest::SecuredRoutesAdmission(std::move(admission)), true);
  // The object is passed twice because it fills both roles, first the handlers and then the
  // authentication steps.
  RegisterHandlersWithOptions(router->Group(""), *handlers, *handlers, ro);
  return router;
}

}  // namespace zc::data::scheduler::rest
