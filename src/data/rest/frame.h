// What every REST surface of zarnexdata shares: the listener frame of a generated surface, the
// handlers of the common routes (version, health, metrics, the API document), the router with
// the middleware chain, the JSON error answer {"message": ...}, and the token checks of the
// surfaces' security schemes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/admission.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/openapi/runtime.h"
#include "data/auth/auth.h"
#include "data/middleware/middleware.h"

namespace zc::data::rest {

// The listener frame of a generated REST surface: Serve listens and serves until Shutdown;
// Shutdown only signals (once), stops the listener in the background within the graceful limit,
// and never fails. Log lines name the surface: "Serving zarnex data <name> at http://<addr>".
// While it serves, the frame watches the interrupt and terminate signals itself (unless told not
// to): the first one logs "Shutting down... " and starts its stop as Shutdown does, each later one
// logs "Server already shutting down" (each with the field "service", the surface's name).
class Server {
 public:
  Server(std::shared_ptr<http::Router> router, int port, std::string name = "writer",
         std::chrono::seconds graceful = std::chrono::seconds(15))
      : router_(std::move(router)), port_(port), name_(std::move(name)), graceful_(graceful) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Listens; Addr() is known once this returns without error.
  Error Listen();
  Error Serve();
  Error Shutdown();
  // Shutdown, then waits for the listener's graceful close (at most the graceful limit): nothing,
  // or "shutdown server: <err>" when requests were still running at the limit.
  Error ShutdownAndWait();
  bool ShuttingDown() const { return shutting_down_.load(); }
  // The bound address ("0.0.0.0:8706"); empty before Listen.
  std::string Addr() const;
  // Whether Serve watches the signals (on unless switched off before Serve).
  void WatchSignals(bool on) { watch_signals_ = on; }
  // One interrupt or terminate signal taken by the watch.
  void Interrupt();

 private:
  struct Watch;
  void StartStop(bool wait, Error* result);

  std::shared_ptr<http::Router> router_;
  int port_;
  std::string name_;
  std::chrono::seconds graceful_;
  bool watch_signals_ = true;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> interrupted_{false};
  mutable std::mutex mu_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<Watch> watch_;
};

// A router with the chain of every service: recovery, request id, request metrics; unknown paths
// and methods answered in the Swagger frame's form; the base path itself (without the closing
// slash of the document's version route) answers the version. The deleter keeps `owned` alive as
// long as the router.
std::shared_ptr<http::Router> NewServiceRouter(std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                               std::shared_ptr<void> owned, std::string_view base_path);

// The document routes every surface has beside its operations, only when the show setting is
// on (else both answer 404 as unknown paths), whatever the request's method: /swagger.json at the
// server root (the document) and <base>/docs, a page titled with the document's title that shows
// the document fetched from /swagger.json with a script of its own (no outside host).
void AddDocumentRoutes(http::Router& router, std::string_view base_path, const Result<std::string>& (*spec)(),
                       std::string_view title, bool show);

// Answers an operation by calling a plain handler with the response writer.
openapi::Response Responder(http::Handler h, http::Request& r);
// The version route: {"branch","build","planKey"?,"revision"?}.
void AppVersionHandlerFunc(http::ResponseWriter& w, http::Request& r);
// The document route: the document compacted, or 404 with no body when not shown.
openapi::Response SpecResponder(const Result<std::string>& spec, bool show, http::Request& r);

// The readiness route: 200 while every queue connection of the process is up and nothing is
// waited for, else 503 {"message": "queue connection down: <names>"} (the process goes on
// reconnecting) or {"message": "waiting for: <names>"} (see data/readiness: the writer while
// its events store is away).
openapi::Response ReadinessResponse(http::Request& r);

// The five common operations of a generated surface (version, health, readiness, metrics, the API
// document), answered alike by every service. SI is the surface's StrictServerInterface, the
// other parameters its request objects of those operations.
template <class SI, class VersionReq, class HealthReq, class ReadyReq, class MetricsReq, class SpecReq>
class CommonRoutes : public SI {
 public:
  CommonRoutes(http::Handler metrics, bool show_spec, const Result<std::string>& (*spec)())
      : metrics_(std::move(metrics)), show_spec_(show_spec), spec_(spec) {}
  openapi::Response GetVersionInfo(openapi::RequestContext& ctx, VersionReq) override {
    return Responder(AppVersionHandlerFunc, ctx.request);
  }
  openapi::Response Healthcheck(openapi::RequestContext& ctx, HealthReq) override {
    return Responder(middleware::HealthCheckHandlerFunc, ctx.request);
  }
  openapi::Response Readiness(openapi::RequestContext& ctx, ReadyReq) override {
    return ReadinessResponse(ctx.request);
  }
  openapi::Response GetMetrics(openapi::RequestContext& ctx, MetricsReq) override {
    return Responder(metrics_, ctx.request);
  }
  openapi::Response GetOpenAPISpec(openapi::RequestContext& ctx, SpecReq) override {
    return SpecResponder(spec_(), show_spec_, ctx.request);
  }

 private:
  http::Handler metrics_;
  bool show_spec_;
  const Result<std::string>& (*spec_)();
};

// {"message": message} with the status, as the services' error model.
openapi::Response ErrorResponse(int status, std::string message);
// Any JSON-writable value with status 200 (or another).
openapi::Response JSONResponse(std::string json, int status = 200);

// The caller's identity, put in the request's context by the token schemes.
std::optional<auth::ZarnexDataClaims> ClaimsFromRequest(const http::Request& r);
// Puts the caller's identity into r's context (what ClaimsFromRequest reads).
void PutClaims(http::Request& r, auth::ZarnexDataClaims claims);

// The message of a token check that could not be made.
inline constexpr std::string_view kTokenCheckFailed = "token check failed";
// The Retry-After of an answer 503 for a neighbour that is not ready: a restart of one is over
// within a second or two.
inline constexpr std::string_view kRetryAfterSeconds = "1";
// The answer `inner` (a 503 of an operation) with "Retry-After: kRetryAfterSeconds": the caller
// comes again once the neighbour or the room it waits for is back.
openapi::Response WithRetryAfter(openapi::Response inner);

// The token checks of a surface's security schemes, in the Swagger frame's forms: the whole
// "Authorization" header goes to the check; a missing header, or a token the check refuses
// (auth::ErrRefused), answers 401 "unauthenticated for invalid credentials"; a check that could
// not be made (the back end away, starting or failing) answers 503 "token check failed" with
// "Retry-After: 1" (its error is logged), before the operation runs, so nothing is taken; routes
// that allow several schemes try them in the document's order and the first that admits wins.
class TokenSchemes {
 public:
  // Given the request's context: a check that waits for another request's check of the same
  // token leaves when its own request ends.
  using Check = std::function<Result<auth::ZarnexDataClaims>(const Context& ctx, std::string_view token)>;
  TokenSchemes(Check by_token, Check by_share_token)
      : by_token_(std::move(by_token)), by_share_(std::move(by_share_token)) {}

  // Runs one scheme, "AuthToken" or "ShareToken": nothing when admitted (the claims are put into
  // r's context), else the refusal.
  struct Refusal {
    int status = 0;
    std::string message;
  };
  std::optional<Refusal> Try(std::string_view scheme, http::Request& r) const;
  // Runs the alternatives in order and calls next on the first that admits; else writes the
  // last refusal.
  void Run(http::ResponseWriter& w, http::Request& r, const http::Handler& next,
           const std::vector<std::vector<std::string_view>>& alternatives) const;

 private:
  Check by_token_;
  Check by_share_;
};

// What a surface with user tokens and internal routes is built with.
struct SurfaceOptions {
  TokenSchemes::Check auth_by_token;
  TokenSchemes::Check auth_by_share_token;
  std::shared_ptr<const http::ServiceAdmission> admission;  // of the routes under /secured/
  bool show_swagger_api = false;
  // The surface stores the JSON documents it is sent as they came: a number of a body that a
  // stored document cannot hold is refused with the texts (http::FindNumberBeyondTheStore).
  bool stores_documents = false;
};

// The wrapper of every route of a surface (the frame's wrap_route): a route under "/secured/"
// takes no user token and is served only to the system's own services (service admission);
// refused requests get 401 {"code":401,"message":"unauthenticated for invalid credentials"}.
std::function<http::Handler(http::Handler)> SecuredRoutesAdmission(std::shared_ptr<const http::ServiceAdmission> a);

// A wrapper of every route that refuses, before any of the operation runs, a request holding a
// text the store cannot hold (a NUL, or bytes that are not UTF-8, in the decoded path, a query
// parameter or a JSON body; see http::FindBadText): `answer` writes the refusal with status 400
// and the error naming the text. With documents, so is a JSON body holding a number that a stored
// document cannot hold (http::FindNumberBeyondTheStore). Then `inner` (may be empty) wraps the
// route as before.
std::function<http::Handler(http::Handler)> RefusingBadTexts(openapi::ErrorHandler answer,
                                                             std::function<http::Handler(http::Handler)> inner,
                                                             bool documents = false);
// The answer of the Swagger frame's surfaces: 400 {"code":400,"message":<the error>}.
void BadTextAnswer(http::ResponseWriter& w, http::Request& r, const Error& err, int status);

// The router of a generated surface: the service router, the document routes and the
// operations (blocking; those under /secured/ behind the admission). Register is the surface's
// RegisterHandlersWithOptions.
template <class Handlers, class Register>
std::shared_ptr<http::Router> MountSurface(std::shared_ptr<Handlers> handlers,
                                           std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                           std::string_view base_path, const Result<std::string>& (*spec)(),
                                           std::string_view title, const SurfaceOptions& opts, Register reg) {
  auto router = NewServiceRouter(std::move(registry), handlers, base_path);
  AddDocumentRoutes(*router, base_path, spec, title, opts.show_swagger_api);
  openapi::RegisterOptions ro;
  ro.base_url = std::string(base_path);
  ro.blocking = true;
  ro.wrap_route = RefusingBadTexts(BadTextAnswer, SecuredRoutesAdmission(opts.admission), opts.stores_documents);
  reg(router->Group(""), *handlers, *handlers, ro);
  return router;
}

// A text that its column cannot hold (more than limit characters, counted in a text the frame
// found to be UTF-8), named: "<name> is longer than <limit> characters", the client's mistake,
// refused before the store is asked.
inline std::optional<std::string> LongerThan(std::string_view name, std::string_view text, size_t limit) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (n <= limit) return std::nullopt;
  return std::string(name) + " is longer than " + std::to_string(limit) + " characters";
}

// The title and description of a stored record (a monitoring page, a scheduled task, a
// dashboard) that their columns cannot hold (1024 and 4096 characters), as LongerThan names them.
inline std::optional<std::string> LongerThanItsColumn(std::string_view title, std::string_view description) {
  if (auto why = LongerThan("title", title, 1024)) return why;
  return LongerThan("description", description, 4096);
}

}  // namespace zc::data::rest
