/*
 * Runs a service's HTTP server and supplies what its routes share: the router, the document pages,
 * ready-made responses and the checks made before a handler. Serve listens and then blocks until
 * the server is stopped; a signal, Shutdown and ShutdownAndWait all go through StartStop, which
 * acts once per Server. mu_ guards the server pointer, while atomic flags record that a stop has
 * begun. On the request side, TokenSchemes::Run tries the schemes of a route, and an admitted
 * token's claims travel in the request's context from PutClaims to ClaimsFromRequest.
 */
#include "data/rest/frame.h"

#include "common/http/match.h"

#include <signal.h>

#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/http/texts.h"
#include "common/openapi/bind.h"
#include "common/pg/caller.h"
#include "common/signals.h"
#include "common/queue/health.h"
#include "data/readiness/readiness.h"
#include "common/version/version.h"
#include "data/config/config.h"
#include "data/logger/logger.h"

namespace zc::data::rest {
namespace {

// PutClaims writes and ClaimsFromRequest reads under this key; both must keep to it and to the
// same value type.
constexpr std::string_view kClaimsKey = "zarnexDataClaims";
const std::string kUnauthenticated = "unauthenticated for invalid credentials";

}  // namespace

// May be called before Serve, to learn the address early; a second call finds the server and does
// nothing.
Error Server::Listen() {
  std::lock_guard lock(mu_);
  if (server_) return {};
  http::ServerOptions opts;
  opts.addr = ":" + std::to_string(port_);
  auto server = std::make_shared<http::Server>(*router_, opts);
  if (auto err = server->Listen(); err) return err;
  // Stored only once listening has succeeded, so that a failed Listen leaves nothing behind and
  // can be tried again.
  server_ = std::move(server);
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Addr() : std::string();
}

// What the signal thread holds of a frame: the frame, until it goes.
struct Server::Watch {
  // Held by the signal thread for the whole of Interrupt, so the destructor waits for a call in
  // progress before the frame goes.
  std::mutex mu;
  Server* owner = nullptr;
};

// Without a watch no signal callback knows this object. Otherwise the owner is cleared under the
// lock, and a later signal finds null and does nothing.
Server::~Server() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mu);
  watch_->owner = nullptr;
}

// The first signal starts the stop and a repeated one is just logged. Shutdown does not wait here,
// so the signal thread is free again at once.
void Server::Interrupt() {
  if (interrupted_.exchange(true)) {
    logger::Log().WithField("service", name_).Info("Server already shutting down");
    return;
  }
  logger::Log().WithField("service", name_).Info("Shutting down... ");
  (void)Shutdown();
}

Error Server::Serve() {
  // A stop asked for before Serve holds: the server is then never started.
  if (shutting_down_) return {};
  if (auto err = Listen(); err) return err;
  std::shared_ptr<http::Server> server;
  {
    // The lock covers only this block. Held through the blocking Serve below, it would make Addr
    // and StartStop wait until the server ended.
    std::lock_guard lock(mu_);
    server = server_;
    if (watch_signals_ && !watch_) {
      watch_ = std::make_shared<Watch>();
      watch_->owner = this;
      // The callback holds a weak pointer, so it does not keep the watch alive after the frame;
      // the check of watch_ above keeps it to one callback per frame.
      zc::OnSignal([w = std::weak_ptr<Watch>(watch_)](int sig) {
        if (sig != SIGINT && sig != SIGTERM) return;
        auto watch = w.lock();
        if (!watch) return;
        std::lock_guard lock(watch->mu);
        if (watch->owner) watch->owner->Interrupt();
      });
    }
  }
  logger::Log().Infof("Serving zarnex data {} at http://{}", name_, server->Addr());
  auto err = server->Serve();
  logger::Log().Infof("Stopped serving zarnex data {} at http://{}", name_, server->Addr());
  // ErrServerClosed is how a requested stop ends, so it counts as success.
  if (err && err != http::ErrServerClosed()) return err;
  return {};
}

// The returned error is always empty, since the stop goes on in another thread; its failure
// appears only in the log.
Error Server::Shutdown() {
  StartStop(false, nullptr);
  return {};
}

Error Server::ShutdownAndWait() {
  Error result;
  StartStop(true, &result);
  return result;
}

void Server::StartStop(bool wait, Error* result) {
  // The first caller wins. Later ones return at once without waiting for the stop, and their
  // result stays untouched.
  if (shutting_down_.exchange(true)) return;
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  // Nothing listens yet, so there is nothing to stop, but the flag stays set and a later Serve
  // returns immediately.
  if (!server) return;
  // Captures the server and the time limit by value, not this, because the detached thread may
  // outlast the frame.
  auto stop = [server, graceful = graceful_]() -> Error {
    auto [ctx, cancel] = WithTimeout(Context::Background(), graceful);
    Error err = server->Shutdown(ctx);
    if (err) logger::Log().Errorf("HTTP server Shutdown: {}", err.Message());
    cancel();
    return err;
  };
  if (!wait) {
    std::thread(std::move(stop)).detach();
    return;
  }
  if (Error err = stop(); err) *result = Errorf("shutdown server: {}", err);
}

// The router's deleter captures owned, so whatever it points to lives until the router's last
// holder lets go. An empty base_path leaves out the version route.
std::shared_ptr<http::Router> NewServiceRouter(std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                               std::shared_ptr<void> owned, std::string_view base_path) {
  // The services' routers look up the method in upper case and the path cleaned (so a trailing
  // slash, repeated slashes or dot segments never change the route), and have no HEAD where the
  // document gives none: a HEAD on a GET route is answered 405 with its Allow header.
  auto router = std::shared_ptr<http::Router>(
      new http::Router(http::NewRouter({.upper_method = true, .clean_path = true, .head_by_get = false})),
      [owned](http::Router* r) { delete r; });
  router->Use([](http::Handler next) { return middleware::NewRecoveryMiddleware(std::move(next)); });
  router->Use([](http::Handler next) { return middleware::NewRequestIDMiddleware(std::move(next)); });
  router->Use(middleware::NewMetricsMiddleware(std::move(registry)));
  router->SetNotFound(openapi::swagger::NotFound);
  router->SetMethodNotAllowed(openapi::swagger::MethodNotAllowed);
  if (!base_path.empty()) router->GET(base_path, AppVersionHandlerFunc);
  return router;
}

void AddDocumentRoutes(http::Router& router, std::string_view base_path, const Result<std::string>& (*document)(),
                       std::string_view title, bool show) {
  if (!show) return;  // both paths answer as unknown ones
  router.Any("/swagger.json", [document](http::ResponseWriter& w, http::Request&) {
    // Asked at each request, not when the route is added; a document that failed to build answers
    // 404.
    const auto& doc = document();
    if (!doc) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*doc);
  });
  // The title is put into HTML text, so the characters that could open a tag or an entity are
  // replaced: "Q&A" becomes "Q&amp;A". Going character by character keeps an inserted ampersand
  // from being replaced again.
  std::string escaped;
  for (char c : title) {
    if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '&') escaped += "&amp;";
    else escaped += c;
  }
  // Built once and copied into the route's handler. The script sets textContent, so the document
  // is shown as text and not read as markup.
  const std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escaped +
                           "</title></head><body><h1>" + escaped +
                           "</h1><pre id=\"doc\"></pre><script>fetch('/swagger.json').then(r => r.json())"
                           ".then(d => { document.getElementById('doc').textContent = JSON.stringify(d, null, 2); });"
                           "</script></body></html>";
  router.Any(std::string(base_path) + "/docs", [page](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page);
  });
}

// The handler runs when the response is written, not when it is made. The request is held by
// reference and must outlive the response.
openapi::Response Responder(http::Handler h, http::Request& r) {
  return std::make_unique<openapi::FuncResponse>([h = std::move(h), &r](http::ResponseWriter& w) -> Error {
    h(w, r);
    return {};
  });
}

void AppVersionHandlerFunc(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(config::BuildInfoJSON(version::GetVersionInfo(), true));
}

// The spec is captured by reference, so the Result must still exist when the response is written.
openapi::Response SpecResponder(const Result<std::string>& spec, bool show, http::Request& r) {
  return Responder(
      [&spec, show](http::ResponseWriter& w, http::Request&) {
        if (!show || !spec) {
          w.WriteHeader(404);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(*spec);
        (void)w.Write("\n");
      },
      r);
}

// Queue connections come first: while one is down, the names waited for are not reported. With all
// up and "events store" marked, the answer is 503 "waiting for: events store".
openapi::Response ReadinessResponse(http::Request&) {
  const std::string down = zc::queue::DownConnectionNames();
  if (!down.empty()) return ErrorResponse(503, "queue connection down: " + down);
  const std::string waiting = readiness::Waiting();
  if (!waiting.empty()) return ErrorResponse(503, "waiting for: " + waiting);
  return JSONResponse("{}", 200);
}

openapi::Response WithRetryAfter(openapi::Response inner) {
  // Held by a shared pointer because a captured unique pointer would make the lambda impossible to
  // copy.
  return std::make_unique<openapi::FuncResponse>([inner = std::shared_ptr<openapi::ResponseObject>(std::move(inner))](
                                                     http::ResponseWriter& w) {
    // Set before the inner response runs, since that one sends the status and the headers with it.
    w.Header().Set("Retry-After", std::string(kRetryAfterSeconds));
    return inner->WriteResponse(w);
  });
}

openapi::Response JSONResponse(std::string json, int status) {
  return std::make_unique<openapi::FuncResponse>([json = std::move(json), status](http::ResponseWriter& w) -> Error {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    auto n = w.Write(json + "\n");
    return n ? Error() : n.error();
  });
}

openapi::Response ErrorResponse(int status, std::string message) {
  boost::json::object o;
  o["message"] = message;
  // Serializing escapes quotes and control characters, so any message text gives valid JSON.
  return JSONResponse(boost::json::serialize(o), status);
}

std::optional<auth::ZarnexDataClaims> ClaimsFromRequest(const http::Request& r) {
  auto v = r.ctx.ValueAs<auth::ZarnexDataClaims>(kClaimsKey);
  if (!v) return std::nullopt;
  return *v;
}

// An empty result means admitted, with the claims already in the request's context. Otherwise 401
// is for a missing or refused token, 501 for a scheme without a check and 503 for a check that
// could not be made.
std::optional<TokenSchemes::Refusal> TokenSchemes::Try(std::string_view scheme, http::Request& r) const {
  const auto header = r.header.Get("Authorization");
  if (header.empty()) return Refusal{401, kUnauthenticated};
  // Every scheme name other than "ShareToken" uses the ordinary token check.
  const Check& check = scheme == "ShareToken" ? by_share_ : by_token_;
  if (!check) return Refusal{501, fmt::format("api key auth ({}) Authorization from header param [Authorization] has not yet been implemented", scheme)};
  auto claims = check(r.ctx, header);
  if (!claims) {
    // A token the back end refuses, or of a type the route does not take, is the caller's; a
    // back end that cannot be asked is ours. Neither answer repeats the check's text, which may
    // come from the back end.
    if (Is(claims.error(), auth::ErrRefused())) return Refusal{401, kUnauthenticated};
    logger::Log().WithError(claims.error()).Error("token check failed");
    return Refusal{503, std::string(kTokenCheckFailed)};
  }
  PutClaims(r, std::move(*claims));
  return std::nullopt;
}

void PutClaims(http::Request& r, auth::ZarnexDataClaims claims) {
  // The token's user (else its domain) is the caller whose requests share the database's
  // connections as one.
  std::string caller;
  // The first identity present wins: UserRerozID 42 with DomainID 7 gives "user:42", DomainID 7
  // alone gives "domain:7", and claims with none of the three leave the caller empty.
  if (claims.UserRerozID != 0) {
    caller = fmt::format("user:{}", claims.UserRerozID);
  } else if (!claims.UserID.empty()) {
    caller = "user:" + claims.UserID;
  } else if (claims.DomainID != 0) {
    caller = fmt::format("domain:{}", claims.DomainID);
  }
  r.SetContext(pg::WithCaller(r.ctx, std::move(caller)).WithValue(std::string(kClaimsKey), std::move(claims)));
}

// The alternatives are joined by "or", the schemes inside one by "and": the request passes with
// the first alternative whose schemes all admit it.
void TokenSchemes::Run(http::ResponseWriter& w, http::Request& r, const http::Handler& next,
                       const std::vector<std::vector<std::string_view>>& alternatives) const {
  std::optional<Refusal> last;
  std::optional<Refusal> unchecked;  // a check that could not be made outweighs a refusal
  for (const auto& alt : alternatives) {
    // Forgets the previous alternative's refusal. An alternative that lists no scheme therefore
    // stays without one and admits the request.
    last.reset();
    for (auto scheme : alt) {
      if ((last = Try(scheme, r))) break;
    }
    if (!last) {
      next(w, r);
      return;
    }
    // If the first alternative ends in 503 and the second in 401, the answer is 503 with
    // Retry-After: the token may be good, so the caller should try again rather than drop it.
    if (last->status == 503 && !unchecked) unchecked = last;
    if (r.header.Get("Authorization").empty()) break;  // no header: no other scheme can admit either
  }
  if (unchecked) last = unchecked;
  // Reached without a refusal only when the list of alternatives is empty, which admits nobody.
  if (!last) last = Refusal{401, kUnauthenticated};
  if (last->status == 503) w.Header().Set("Retry-After", std::string(kRetryAfterSeconds));
  openapi::swagger::ServeError(w, last->status, last->status, last->message);
}

std::function<http::Handler(http::Handler)> SecuredRoutesAdmission(std::shared_ptr<const http::ServiceAdmission> a) {
  return [a](http::Handler next) -> http::Handler {
    return [a, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Only routes containing "/secured/" are checked. With no admission object they are all
      // refused, so a missing setup closes them rather than opening them.
      if (r.route.find("/secured/") != std::string::npos && !(a && a->Admit(r))) {
        openapi::swagger::ServeError(w, 401, 401, kUnauthenticated);
        return;
      }
      next(w, r);
    };
  };
}

std::function<http::Handler(http::Handler)> RefusingBadTexts(openapi::ErrorHandler answer,
                                                             std::function<http::Handler(http::Handler)> inner,
                                                             bool documents) {
  return [answer = std::move(answer), inner = std::move(inner), documents](http::Handler next) -> http::Handler {
    // inner is wrapped around next first and the text check around both, so a refused request
    // never reaches inner.
    if (inner) next = inner(std::move(next));
    return [answer, next = std::move(next), documents](http::ResponseWriter& w, http::Request& r) {
      if (auto bad = http::FindBadText(r)) {
        answer(w, r, bad, http::StatusBadRequest);
        return;
      }
      // The number check is only for callers that set documents, and runs after the text check: a
      // request failing both is answered for its text.
      if (documents) {
        if (auto bad = http::FindNumberBeyondTheStore(r)) {
          answer(w, r, bad, http::StatusBadRequest);
          return;
        }
      }
      next(w, r);
    };
  };
}

// Has the shape RefusingBadTexts wants for its answer, and sends the error's own text to the
// caller.
void BadTextAnswer(http::ResponseWriter& w, http::Request&, const Error& err, int status) {
  openapi::swagger::ServeError(w, status, status, err.Message());
}

}  // namespace zc::data::rest
