// The tunnel server inside local-zarnexcloud: built from its settings, it runs its listeners (the
// agents' port, the internal API, the public side and the gRPC port) and the updater of
// connection facts as one group: the first of them that ends stops the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/handlers.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::queue {
class Queue;
}
namespace zc::http {
class Server;
}
namespace zc::tasks {
class WorkerPool;
}
namespace zc::netconn {
class Listener;
}

namespace zc::zrp::server {

class GrpcProxy;

// "success exit"
const Error& ErrSuccessExit();

struct ServerDeps {
  Config cfg;
  log::Logger log;
  BackendClientPtr backend;
  ConnStorePtr store;
  QueueServicePtr queue;
  // Who may call the internal API (none: nobody by token, loopback by address).
  std::shared_ptr<const http::ServiceAdmission> admission;
};

class Server {
 public:
  // NewZRPServer: the back end's client over ZarnexRerozAddr, the registry over the configured
  // Redis client (memory without), the queue service over q (the logging stand-in without).
  static Result<std::unique_ptr<Server>> New(Config cfg, log::Logger log, std::shared_ptr<queue::Queue> q);
  static std::unique_ptr<Server> NewCustom(ServerDeps deps);
  ~Server();

  // Serves until ctx ends or a listener fails; always an error ("zrpserver main runner finish:
  // ..." joined with ErrSuccessExit()). Ports 0 pick free ports (see the getters).
  Error Run(const Context& ctx, int agent_port, int internal_port, int public_port, int grpc_port);
  // Once Run has bound them: the ports in use (0 before).
  int AgentPort() const { return agent_port_.load(); }
  int InternalPort() const { return internal_port_.load(); }
  int PublicPort() const { return public_port_.load(); }
  int GrpcPort() const { return grpc_port_.load(); }
  // Whether the listeners are bound.
  bool Ready() const { return ready_.load(); }

  // Runs the handshake of an already accepted agent connection under the given id.
  Result<ConnPtr> AddConn(netconn::ConnPtr conn, const std::string& id) { return conns_->addConnSafe(std::move(conn), id); }

  void UpdateSendDomainWentOnlineMsgDelay(std::chrono::nanoseconds d) { conns_->UpdateSendDomainWentOnlineMsgDelay(d); }
  void UpdateReadZrpProtocolDelay(std::chrono::nanoseconds d) { conns_->UpdateReadZrpProtocolDelay(d); }
  void UpdateHealthCheckInterval(std::chrono::nanoseconds d) { conns_->UpdateHealthCheckInterval(d); }
  // How long a connection of the gRPC port may carry nothing (before Run).
  void UpdateGrpcIdleTimeout(std::chrono::milliseconds d);
  // How long the WebSocket proxies of the agent connections that come after wait for a site's
  // handshake (5 s).
  void UpdateWSHandshakeTimeout(std::chrono::nanoseconds d) { ws_handshake_timeout_ns_ = d.count(); }
  // The keep-alive of the gRPC port's HTTP/2 path into the sites of the agent connections that
  // come after (a ping every 20 s while calls are under way, acknowledged within 20 s).
  void UpdateGrpcSiteKeepAlive(std::chrono::milliseconds time, std::chrono::milliseconds timeout) {
    nbl_keepalive_ms_ = time.count();
    nbl_keepalive_timeout_ms_ = timeout.count();
  }

  // One request run in process through the public or the internal router, its answer recorded
  // (Code() 0 when the handler wrote nothing, which a listener sends as 200). The request's
  // remote_addr stands for the caller (the internal API admits by it).
  std::unique_ptr<http::ResponseRecorder> ServePublicRequest(http::Request& r) const;
  std::unique_ptr<http::ResponseRecorder> ServeInternalRequest(http::Request& r) const;
  // One request run in process through the gRPC port's handler, as an HTTP/2 request (a gRPC
  // call when it is one); the site's trailers come back as "Trailer:"-prefixed header fields.
  std::unique_ptr<http::ResponseRecorder> ServeGrpcRequest(const http::Request& r) const;

  const ConnServicePtr& Conns() const { return conns_; }
  const std::shared_ptr<Metrics>& GetMetrics() const { return metrics_; }
  const std::shared_ptr<PublicAuthChecker>& Checker() const { return checker_; }

 private:
  explicit Server(ServerDeps deps);
  ConnHandlers initHandlers(const ConnPtr& c);
  http::Handler initWebSocketProxy(const ConnPtr& c);
  Error runAgentListener(const Context& ctx, int port);
  Error runHTTP(const Context& ctx, http::Server& srv, std::atomic<int>& port_out);

  ServerDeps deps_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<PublicAuthChecker> checker_;
  ConnServicePtr conns_;
  std::shared_ptr<tasks::WorkerPool> handler_pool_;
  std::unique_ptr<http::Router> internal_router_, public_router_;
  std::unique_ptr<GrpcProxy> grpc_;
  std::atomic<int> agent_port_{0}, internal_port_{0}, public_port_{0}, grpc_port_{0};
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> ws_handshake_timeout_ns_{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};
  std::atomic<int64_t> nbl_keepalive_ms_{20000};
  std::atomic<int64_t> nbl_keepalive_timeout_ms_{20000};
};

}  // namespace zc::zrp::server
