#include "uploader/handler/server.h"

#include <thread>

#include <fmt/format.h>

#include "common/http/middleware.h"
#include "common/openapi/bind.h"
#include "common/pg/request_bound.h"

namespace zc::uploader::handler {
namespace {

constexpr std::string_view kDocsPage = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Uploader files storage</title></head>
<body>
<h1>Uploader files storage</h1>
<p>API version 1.0.0 under /api/v1/uploader. The document is served at /api/v1/uploader/swagger when the
service is configured to show it.</p>
</body>
</html>
)";

// Keep-alive is off: every connection carries one request.
http::MiddlewareFunc CloseConnections() {
  return [](http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Connection", "close");
      next(w, r);
    };
  };
}

// The service reads no JSON bodies: one is the client's mistake, a media type it cannot take,
// answered 415 with the frame's text for a type without a reader.
http::Handler RefuseJSONBodies(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (openapi::swagger::HasBody(r)) {
      std::string type = openapi::swagger::RequestMediaType(r);
      if (type == "application/json") {
        openapi::swagger::ServeError(w, 415, 415, fmt::format("no consumer registered for {}", type));
        return;
      }
    }
    next(w, r);
  };
}

// The document's schemes say what each route takes; the handlers check it, as what a sign covers
// depends on the operation (its size, its key, its name and key) and a request without one is put
// to the back end's authorizer.
class HandlerChecks final : public api::AuthMiddleWares {
 public:
  void UploaderSignAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
  void UploaderSignQueryAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
  void BackEndAuthorizationAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
  void AnyOfAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next,
                           const std::vector<std::vector<std::string_view>>&) override {
    next(w, r);
  }
};

}  // namespace

http::Router BindAPI(UploaderHandlers& handlers, const log::Logger& access_log) {
  http::Router router;
  router.Use(http::NewMiddleware(access_log).Func());
  router.Use(CloseConnections());
  // A database that stops answering holds no request longer than this at any step.
  router.Use(pg::BoundEachRequest(std::chrono::seconds(handlers.Config().DBRequestTimeoutSec)));
  router.SetNotFound(openapi::swagger::NotFound);
  router.SetMethodNotAllowed(openapi::swagger::MethodNotAllowed);
  static HandlerChecks checks;
  openapi::RegisterOptions opts;
  opts.base_url = std::string(kBasePath);
  opts.wrap_route = RefuseJSONBodies;
  // Uploads take their bodies as streams, straight to storage and of any size; they, the
  // deletions and the move of backups move files with blocking reads and writes, or wait on a
  // child process: they run on the handler pool. Downloads and the service's own short routes run
  // as fibers: a download's reads of the store go to the pool a piece at a time, and its waits on
  // a client that reads slowly or not at all hold no thread, so no number of them keeps a short
  // request (a heartbeat, another download) from a thread.
  auto threaded = router.ThreadedGroup("");
  auto streamed = threaded.AsStreamed();
  auto fibers = router.BlockingGroup("");
  api::RegisterHandlers(
      [&](std::string_view method, std::string_view path, http::RouteHandler h) {
        if (method == "POST" || method == "PUT") return streamed.Handle(method, path, std::move(h));
        if (method == "GET" && !path.ends_with("/move_backups")) return fibers.Handle(method, path, std::move(h));
        threaded.Handle(method, path, std::move(h));
      },
      checks, handlers, opts);
  router.GET(std::string(kBasePath) + "/docs", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kDocsPage);
  });
  return router;
}

http::ServerOptions ServerOptionsFor(std::string addr, const log::Logger& service_log) {
  http::ServerOptions o;
  o.addr = std::move(addr);
  // An upload may take as long as its bytes keep coming; a client that sends nothing for this
  // long has gone.
  o.read_body_timeout = kBodyStallTimeout;
  // Transfers give their threads' places up after a while, as those of slow clients do at once,
  // so that one client's many uploads or downloads do not shut the others out.
  o.leave_pool_when_held = kPoolPlaceHeld;
  // An upload holds a thread of the pool until it gives its place up (after a second's wait on
  // its client, or kPoolPlaceHeld of work), and at most max_threads_waiting_on_clients may. Uploads
  // at once are bounded below the pool's threads and those, by the threads kept for deletions and
  // the reads of downloads: one past the bound is answered 503 from its head, its body unread,
  // rather than holding a thread they wait for, for as long as its client likes.
  o.max_streams_on_pool = static_cast<size_t>(o.handler_threads) + o.max_threads_waiting_on_clients -
                          kThreadsKeptFromUploads;
  o.error_log = service_log;
  return o;
}

Error Serve(http::Server& server, const Context& stop, std::chrono::seconds graceful, const log::Logger& service_log,
            const std::function<void(uint16_t)>& on_listening) {
  if (auto err = server.Listen(); err) return err;
  std::string addr = server.Addr();
  if (on_listening) on_listening(server.Port());
  service_log.Debugf("Serving uploader files storage at http://{}", addr);
  std::thread serving([&] { (void)server.Serve(); });
  stop.WaitFor(std::chrono::hours(24 * 365 * 100));
  auto [deadline, cancel] = WithTimeout(Context(), graceful);
  if (auto err = server.Shutdown(deadline); err) service_log.Debugf("HTTP server Shutdown: {}", err.Message());
  cancel();
  serving.join();
  service_log.Debugf("Stopped serving uploader files storage at http://{}", addr);
  return {};
}

}  // namespace zc::uploader::handler
