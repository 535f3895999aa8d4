// The tunnel server alone in a process of its own, for the tests that run several instances and
// for the benchmarks. Prints "READY <agent port> <public port> <internal port> <gRPC port>" once
// listening; runs until SIGTERM.
//
//   zrp_host [-backend HOST:PORT] [-redis ADDR] [-name NAME] [-internal-port N] [-log-level LEVEL]
//
// -backend: the back end's service routes; without it a stand-in in the process admits every
//           agent ("good-<domain>" tokens) and every user token with full rights.
// -redis:   the connection registry in this Redis; without it the registry is in memory.
// -name:    the instance name (the first part of public paths), "zrp-bench" by default.
// -internal-port: the internal API's port (0, the default: any free one); the registry records
//           name 127.0.0.1 and this port as the instance's address for connection-bound calls.
// -log-level: what reaches standard error ("error" by default; "debug" tells every failure).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cloud/zarnexrp/server/server.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/redis/client.h"
#include "common/signals.h"

using namespace zc;

namespace {

std::unique_ptr<http::Server> AdmittingBackend(http::Router& routes) {
  routes.POST("/zc/v1/zrp/domainLocations", [](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"resultObject":{"key":")" + std::string(r.header.Get("X-ZarnexReroz-DomainId")) +
                  R"(_0","deviceType":0,"auth_error":""}})");
  });
  routes.GET("/zc/v1/zrp/domains/:id", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"domain":{"Domain":{"type":"vms/on-site"},"token":"vms","permissions":["viewWebClient"]}})");
  });
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  auto srv = std::make_unique<http::Server>(routes, opts);
  if (srv->Listen()) return nullptr;
  return srv;
}

}  // namespace

int main(int argc, char** argv) {
  BlockTerminationSignals();
  std::string backend_addr, redis_addr, name = "zrp-bench";
  int internal_port = 0;
  log::Level level = log::Level::Error;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-backend") {
      backend_addr = value;
    } else if (flag == "-redis") {
      redis_addr = value;
    } else if (flag == "-name") {
      name = value;
    } else if (flag == "-internal-port") {
      internal_port = std::stoi(value);
    } else if (flag == "-log-level") {
      auto l = log::ParseLevel(value);
      if (!l) {
        std::fprintf(stderr, "zrp_host: %s\n", l.error().Message().c_str());
        return 2;
      }
      level = *l;
    } else {
      std::fprintf(stderr, "zrp_host: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  http::Router backend_routes;
  std::unique_ptr<http::Server> backend;
  std::thread backend_thread;
  if (backend_addr.empty()) {
    backend = AdmittingBackend(backend_routes);
    if (!backend) return 1;
    backend_addr = backend->Addr();
    backend_thread = std::thread([&] { (void)backend->Serve(); });
  }
  redis::ClientPtr redis_client;
  if (!redis_addr.empty()) {
    redis::InitParams p;
    p.Addr = redis_addr;
    auto c = redis::InitRedisClient(Context(), p);
    if (!c) {
      std::fprintf(stderr, "zrp_host: redis: %s\n", c.error().Message().c_str());
      return 1;
    }
    redis_client = *c;
  }

  zrp::server::ServerDeps d;
  d.cfg.ZRPInstanceName = name;
  d.cfg.ZRPPublicHost = "bench:443";
  d.cfg.ZarnexRerozAddr = backend_addr;
  d.cfg.ZRPInstanceS2SAddress = "127.0.0.1:" + std::to_string(internal_port);
  d.cfg.DockerID = name;
  d.cfg.WSVideoTrafficOptDisable = true;
  d.log = log::Logger(log::StderrSink(), level);
  d.backend = zrp::server::NewBackendClientV1AndS2s(backend_addr);
  d.store = zrp::server::NewConnStore(redis_client);
  d.queue = zrp::server::NewQueueService(nullptr, d.log);
  d.admission = *http::ServiceAdmission::New("", http::ServiceAdmission::LoopbackNetworks());
  auto srv = zrp::server::Server::NewCustom(std::move(d));
  auto [ctx, cancel] = WithCancel(Context());
  OnSignal([cancel = cancel](int sig) {
    if (sig == SIGINT || sig == SIGTERM) cancel();
  });
  Error result;
  std::atomic<bool> ended{false};
  std::thread run([&, c = ctx] {
    result = srv->Run(c, 0, internal_port, 0, 0);
    ended = true;
  });
  while (!srv->Ready() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool served = srv->Ready();
  if (served) {
    std::printf("READY %d %d %d %d\n", srv->AgentPort(), srv->PublicPort(), srv->InternalPort(), srv->GrpcPort());
    std::fflush(stdout);
  }
  run.join();
  if (backend) {
    backend->Close();
    backend_thread.join();
  }
  if (!served) {
    std::fprintf(stderr, "zrp_host: %s\n", result ? result.Message().c_str() : "did not start");
    return 1;
  }
  return 0;
}
