// A server for load generators such as wrk, shaped like a program's listener: the request
// middleware in front (its logger at level error, so a 404 writes no line), every unknown path
// answered 404, and GET /ping answering "pong".
//
//   http_bench_server PORT [inline|blocking|bare]
//     inline    the middleware and the answers on the event loops (the default)
//     blocking  the same chains marked blocking: they run on the handler pool
//     bare      no middleware, inline
//
// bench/http/compare_nginx.sh runs it beside nginx.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/http/middleware.h"
#include "common/http/router.h"
#include "common/http/server.h"

namespace {
struct NullSink : zc::log::Sink {
  void Write(std::string_view) override {}
};
}  // namespace

int main(int argc, char** argv) {
  using namespace zc::http;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [inline|blocking|bare]\n", argv[0]);
    return 2;
  }
  std::string mode = argc > 2 ? argv[2] : "inline";
  if (mode != "inline" && mode != "blocking" && mode != "bare") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const bool blocking = mode == "blocking";
  Router router;
  if (mode != "bare") {
    zc::log::Logger logger(std::make_shared<NullSink>(), zc::log::Level::Error);
    router.Use(NewMiddlewareWithOptions(logger, "XRequestIDKey", {"/api/v1/about"}, {}).Func());
  }
  Handler ping = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("pong");
  };
  router.GET("/ping", blocking ? Blocking(ping) : RouteHandler(ping));
  Handler not_found = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  router.SetNotFound(blocking ? Blocking(not_found) : RouteHandler(not_found));
  ServerOptions opt;
  opt.addr = std::string("127.0.0.1:") + argv[1];
  if (const char* t = std::getenv("HANDLER_THREADS")) opt.handler_threads = std::atoi(t);
  opt.error_log = zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Error);
  Server server(router, opt);
  auto err = server.ListenAndServe();
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
