// A server for load generators such as wrk: GET /ping answers "pong".
//   http_bench_server PORT [io|mw]   (io: the route inline; mw: with the request middleware)
#include <csignal>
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
    std::fprintf(stderr, "usage: %s PORT [io|mw]\n", argv[0]);
    return 2;
  }
  std::string mode = argc > 2 ? argv[2] : "";
  Router router;
  if (mode == "mw") router.Use(NewMiddleware(zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Debug)).Func());
  Handler ping = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("pong");
  };
  router.GET("/ping", mode == "io" ? RouteHandler(ping) : Blocking(ping));
  ServerOptions opt;
  opt.addr = std::string("127.0.0.1:") + argv[1];
  Server server(router, opt);
  auto err = server.ListenAndServe();
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
