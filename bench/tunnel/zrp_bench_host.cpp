// The tunnel server alone for the benchmarks, with a stand-in for the back end's routes that
// admits every agent ("good-<domain>" tokens) and every user token with full rights. Prints
// "READY <agent port> <public port> <internal port>" once listening; runs until SIGTERM.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "cloud/zarnexrp/server/server.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/signals.h"

using namespace zc;

// Runs a stub back end and the tunnel server in one process, each on its own thread, and joins
// them through the stub's loopback address. The stub has to listen first, because its address goes
// into both the server's configuration and its back-end client. A signal cancels the context that
// the server's run was given, and main then takes the two down in reverse order.
int main() {
  BlockTerminationSignals();
  http::Router backend_routes;
  // The key is the request's domain id with "_0" appended: id 7 gives "7_0".
  backend_routes.POST("/zc/v1/zrp/domainLocations", [](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"resultObject":{"key":")" + std::string(r.header.Get("X-ZarnexReroz-DomainId")) +
                  R"(_0","deviceType":0,"auth_error":""}})");
  });
  // The request is ignored, so the answer is the same whatever the id.
  backend_routes.GET("/zc/v1/zrp/domains/:id", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"domain":{"Domain":{"type":"vms/on-site"},"token":"vms","permissions":["viewWebClient"]}})");
  });
  http::ServerOptions backend_opts;
  // Port 0 lets the system pick a free port, so Addr() is of use only after Listen().
  backend_opts.addr = "127.0.0.1:0";
  http::Server backend(backend_routes, backend_opts);
  // Returning here is possible because no thread has been started yet; a joinable std::thread
  // destroyed on return would terminate the process.
  if (backend.Listen()) return 1;
  std::thread backend_thread([&] { (void)backend.Serve(); });

  zrp::server::ServerDeps d;
  d.cfg.ZRPInstanceName = "zrp-bench";
  d.cfg.ZRPPublicHost = "bench:443";
  d.cfg.ZarnexRerozAddr = backend.Addr();
  d.cfg.WSVideoTrafficOptDisable = true;
  d.log = log::Logger(log::StderrSink(), log::Level::Error);
  d.backend = zrp::server::NewBackendClientV1AndS2s(backend.Addr());
  d.store = zrp::server::NewConnStore(nullptr);
  d.queue = zrp::server::NewQueueService(nullptr, d.log);
  d.admission = *http::ServiceAdmission::New("", http::ServiceAdmission::LoopbackNetworks());
  auto srv = zrp::server::Server::NewCustom(std::move(d));
  auto [ctx, cancel] = WithCancel(Context());
  OnSignal([cancel = cancel](int sig) {
    if (sig == SIGINT || sig == SIGTERM) cancel();
  });
  std::thread run([&, c = ctx] { (void)srv->Run(c, 0, 0, 0, 0); });
  while (!srv->Ready() && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("READY %d %d %d\n", srv->AgentPort(), srv->PublicPort(), srv->InternalPort());
  // Stdout into a pipe is fully buffered, so a parent waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);
  run.join();
  // The stub outlives the server's run, and is closed before the join, which waits for Serve() to
  // return.
  backend.Close();
  backend_thread.join();
  return 0;
}
