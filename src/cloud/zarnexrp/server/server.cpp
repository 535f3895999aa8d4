#include "cloud/zarnexrp/server/server.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cloud/util/random.h"
#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/server/grpc_proxy.h"
#include "cloud/zarnexrp/util/rtsp.h"
#include "cloud/zarnexrp/util/tlsconn.h"
#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/wsproxy/wsproxy.h"
#include "common/cores.h"
#include "common/http/server.h"
#include "common/netconn/netconn.h"
#include "common/queue/queue.h"
#include "common/tasks/worker_pool.h"

namespace zc::zrp::server {

using namespace std::chrono_literals;

const Error& ErrSuccessExit() {
  static const Error& err = *new Error(NewError("success exit"));
  return err;
}

Result<std::unique_ptr<Server>> Server::New(Config cfg, log::Logger log, std::shared_ptr<queue::Queue> q) {
  ServerDeps d;
  d.backend = NewBackendClientV1AndS2s(cfg.ZarnexRerozAddr, cfg.InternalAPIToken);
  d.store = NewConnStore(cfg.RedisClient);
  d.queue = NewQueueService(std::move(q), log);
  auto adm = http::ServiceAdmission::New(cfg.InternalAPIToken, cfg.InternalAPIAllowedCIDRs.empty()
                                                                   ? http::ServiceAdmission::LoopbackNetworks()
                                                                   : cfg.InternalAPIAllowedCIDRs);
  if (!adm) return Fail(adm.error());
  d.admission = *adm;
  d.cfg = std::move(cfg);
  d.log = std::move(log);
  return NewCustom(std::move(d));
}

std::unique_ptr<Server> Server::NewCustom(ServerDeps deps) { return std::unique_ptr<Server>(new Server(std::move(deps))); }

Server::Server(ServerDeps deps) : deps_(std::move(deps)) {
  metrics_ = Metrics::New();
  checker_ = NewBackendAuthChecker({.log = deps_.log, .backend = deps_.backend});
  ConnServiceOptions co;
  co.cfg = deps_.cfg;
  co.backend = deps_.backend;
  co.store = deps_.store;
  co.queue = deps_.queue;
  co.metrics = metrics_;
  co.log = deps_.log;
  co.init_handlers = [this](const ConnPtr& c) { return initHandlers(c); };
  conns_ = std::make_shared<ConnService>(std::move(co));
  handler_pool_ = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{
      .name = "zrp-http", .threads = 64, .queue_capacity = 64 * 1024, .logger = deps_.log});
  internal_router_ = NewInternalRouter({.log = deps_.log,
                                       .conns = conns_,
                                       .backend = deps_.backend,
                                       .metrics = metrics_,
                                       .admission = deps_.admission,
                                       .hostname = deps_.cfg.DockerID,
                                       .otel_trace_enable = deps_.cfg.OTelTraceEnable});
  grpc_ = std::make_unique<GrpcProxy>(
      GrpcProxyOptions{.log = deps_.log,
                       .conns = conns_,
                       .metrics = metrics_,
                       .checker = checker_,
                       .video_traffic_opt_disable = deps_.cfg.GRPCVideoTrafficOptDisable,
                       .video_traffic_buffer_mb = deps_.cfg.GRPCVideoTrafficBufferMB});
  public_router_ = NewPublicRouter({.log = deps_.log,
                                   .conns = conns_,
                                   .checker = checker_,
                                   .metrics = metrics_,
                                   .otel_trace_enable = deps_.cfg.OTelTraceEnable,
                                   .service_name = deps_.cfg.ServiceName,
                                   .download_max_bytes = deps_.cfg.DebugDownloadMaxBytes});
}

Server::~Server() {
  conns_->Shutdown();
  handler_pool_->Shutdown();
}

void Server::UpdateGrpcIdleTimeout(std::chrono::milliseconds d) { grpc_->SetIdleTimeout(d); }

std::unique_ptr<http::ResponseRecorder> Server::ServePublicRequest(http::Request& r) const {
  auto w = std::make_unique<http::ResponseRecorder>();
  public_router_->ServeHTTP(*w, r);
  return w;
}

std::unique_ptr<http::ResponseRecorder> Server::ServeGrpcRequest(const http::Request& r) const {
  return grpc_->ServeInProcess(r);
}

std::unique_ptr<http::ResponseRecorder> Server::ServeInternalRequest(http::Request& r) const {
  auto w = std::make_unique<http::ResponseRecorder>();
  internal_router_->ServeHTTP(*w, r);
  return w;
}

namespace {

// A stream of the connection for every dial.
class StreamDialer final : public util::Dialer {
 public:
  explicit StreamDialer(std::weak_ptr<Conn> c) : c_(std::move(c)) {}
  Result<netconn::ConnPtr> Dial(std::string_view, std::string_view) override {
    auto c = c_.lock();
    if (!c) return Fail(NewError("connection removed"));
    return c->OpenStream();
  }

 private:
  std::weak_ptr<Conn> c_;
};

}  // namespace

ConnHandlers Server::initHandlers(const ConnPtr& c) {
  ConnHandlers h;
  std::weak_ptr<Conn> weak = c;
  std::weak_ptr<ConnService> conns = conns_;
  const bool check = deps_.cfg.ConnCheckEnable;

  auto http_proxy = std::make_shared<util::ReverseProxy>();
  http_proxy->transport = c->Tr;
  http_proxy->director = httpDirector;
  http_proxy->modify_response = [weak, conns, check](util::InResponse& resp) {
    if (check && resp.status >= 500 && resp.status <= 511) {
      auto conn = weak.lock();
      if (auto svc = conns.lock(); conn && svc) svc->sendErrConnToHandler(*conn);
    }
    return httpProxyModifyResponse(resp);
  };
  http_proxy->error_handler = [weak, conns, check](http::ResponseWriter& w, const http::Request&, const Error& err) {
    if (auto conn = weak.lock()) {
      conn->Log.WithError(err).Debug("http: proxy error");
      if (auto svc = conns.lock(); check && svc) svc->sendErrConnToHandler(*conn);
    }
    w.WriteHeader(http::StatusBadGateway);
  };
  h.reverse_proxy = [http_proxy](http::ResponseWriter& w, http::Request& r) { http_proxy->ServeHTTP(w, r); };

  auto cc_proxy = std::make_shared<util::ReverseProxy>();
  cc_proxy->transport = c->Tr;
  cc_proxy->director = ccDirector;
  h.cc_proxy = [cc_proxy](http::ResponseWriter& w, http::Request& r) { cc_proxy->ServeHTTP(w, r); };

  auto rtsp = std::make_shared<util::RTSPProxy>();
  rtsp->dialer = std::make_shared<StreamDialer>(weak);
  rtsp->log = c->Log;
  rtsp->director = rtspDirector;
  h.rtsp_proxy = [rtsp](http::ResponseWriter& w, http::Request& r) { rtsp->ServeHTTP(w, r); };

  h.ws_proxy = initWebSocketProxy(c);
  h.nbl = std::make_shared<NblTransport>(weak, c->Log,
                                         NblKeepAlive{.time = std::chrono::milliseconds(nbl_keepalive_ms_.load()),
                                                      .timeout = std::chrono::milliseconds(nbl_keepalive_timeout_ms_.load())});
  h.nbl_media = std::make_shared<MediaGrpcProxy>(weak, deps_.cfg.GRPCVideoTrafficBufferMB);
  // The connection's paths go with it: idle streams, the HTTP/2 session and the media channels.
  h.close = [tr = c->Tr, nbl = h.nbl, media = h.nbl_media] {
    tr->CloseIdle();
    nbl->Close();
    media->Close();
  };
  return h;
}

http::Handler Server::initWebSocketProxy(const ConnPtr& c) {
  const auto& cfg = deps_.cfg;
  const bool optimize = !cfg.WSVideoTrafficOptDisable &&
                        model::AgentCapabilities::HasWSVideoOptimizationCap(c->domainInfo->Capabilities.get());
  auto log = c->Log.WithFields({{"nodeName", c->NodeName()}, {"domainId", c->DomainIDNum()}});
  log.Debug(optimize ? "ws traffic optimization setting enable fo conn" : "ws traffic optimization setting disable fo conn");
  auto p = std::make_shared<wsproxy::WebsocketProxy>();
  p->v2 = !cfg.WSProxyV2Disabled;
  p->handshake_timeout = std::chrono::nanoseconds(ws_handshake_timeout_ns_.load());
  c->Log.Debug(p->v2 ? "init ws proxy v2" : "init ws proxy v1");
  const bool opt_disabled = cfg.WSVideoTrafficOptDisable;
  p->director = [opt_disabled](const http::Request& r, http::Header& h) { wsDirector(r, h, opt_disabled); };
  p->backend = [](const http::Request& r) { return replacePath(r.raw_path.empty() ? r.path : r.raw_path, 0); };
  p->dialer = std::make_shared<StreamDialer>(std::weak_ptr<Conn>(c));
  if (optimize) {
    auto cache = wsproxy::getZrpSrvSharedCache(cfg.WSVideoTrafficBufferMB);
    p->hook_init = [cache, scope = c->Key, log = c->Log]() -> std::unique_ptr<wsproxy::Hook> {
      return std::make_unique<wsproxy::ZrpServerHook>(cache, scope, log);
    };
  }
  p->check_origin = [pub = cfg.ZRPPublicHost, add = cfg.ZRPAdditionalPublicHost,
                     allowed = cfg.WSAllowedOrigins](const http::Request& r) {
    return CheckWebSocketOrigin(r, pub, add, allowed);
  };
  p->logger = c->Log;
  return [p](http::ResponseWriter& w, http::Request& r) { p->ServeHTTP(w, r); };
}

Error Server::runAgentListener(const Context& ctx, int port) {
  // With a key, agents connect with TLS under the configured certificate.
  std::shared_ptr<util::TLSServerConfig> tls;
  if (!deps_.cfg.TLSKey.empty()) {
    auto loaded = util::TLSServerConfig::Load(deps_.cfg.TLSCert, deps_.cfg.TLSKey);
    if (!loaded) return loaded.error();
    tls = *loaded;
  }
  ConnService::ConnUpgrade upgrade;
  if (tls) {
    upgrade = [tls](netconn::ConnPtr c) -> Result<netconn::ConnPtr> {
      auto t = util::TLSConn::Server(std::move(c), *tls, netconn::Clock::now() + 30s);
      if (!t) return Fail(t.error());
      return netconn::ConnPtr(*t);
    };
  }
  auto ln = netconn::Listener::Listen("", port);
  if (!ln) return Errorf("faled listen addr :{} in {} mode with error: {}", port, tls ? "tls" : "tcp", ln.error());
  agent_port_ = (*ln)->Port();
  std::shared_ptr<netconn::Listener> listener(std::move(*ln));
  DoneRegistration stop = ctx.OnDone([listener] { listener->Close(); });
  auto metrics = metrics_;
  for (;;) {
    auto c = listener->Accept();
    if (!c) {
      if (ctx.Done() || c.error() == netconn::ErrClosed()) {
        conns_->Shutdown();
        (void)deps_.queue->Disconnect();
        return Errorf("lisneter accept error: {}", c.error());
      }
      // Out of descriptors or memory for a moment: wait and go on accepting.
      deps_.log.WithError(c.error()).Error("agent listener accept");
      std::this_thread::sleep_for(50ms);
      continue;
    }
    conns_->AcceptAsync(util::NewMetricsConnWrapper(*c, metrics), zc::util::RandLowerCaseString(6), upgrade);
  }
}

Error Server::runHTTP(const Context& ctx, http::Server& srv, std::atomic<int>& port_out) {
  if (auto err = srv.Listen(); err) return err;
  port_out = srv.Port();
  DoneRegistration stop = ctx.OnDone([&srv] {
    auto [c, cancel] = WithTimeout(Context(), 5s);
    (void)srv.Shutdown(c);
    cancel();
  });
  return srv.Serve();
}

Error Server::Run(const Context& parent, int agent_port, int internal_port, int public_port, int grpc_port) {
  if (auto err = conns_->RestoreDomainStatusMetricsFromConnStore(parent); err) {
    deps_.log.WithError(err).Warn("failed to restore domain status metrics from Redis");
  }
  auto [ctx, cancel] = WithCancel(parent);
  auto make_server = [&](const http::Router& router, int port, int loops) {
    http::ServerOptions o;
    o.addr = fmt::format(":{}", port);
    o.event_loops = loops;
    o.handler_pool = handler_pool_;
    o.error_log = deps_.log;
    // Tunnels, WebSockets, RTSP and long downloads stay open as long as they carry traffic.
    o.read_body_timeout = std::chrono::hours(24 * 365);
    o.write_timeout = std::chrono::hours(24 * 365);
    return std::make_unique<http::Server>(router, o);
  };
  auto internal = make_server(*internal_router_, internal_port, 0);
  // The public side's requests are fibers that mostly wait for their tunnel, whose sessions run on
  // the shared loops of the transport (one per core): with a loop per core here as well, twice as
  // many threads as cores take turns, and nearly every answer wakes a sleeping loop (a system call
  // and a switch each). Half as many loops serve as many requests with fewer of those.
  auto pub = make_server(*public_router_, public_port, std::max(2, AllowedCores() / 2));

  std::mutex mu;
  std::vector<Error> errs;
  auto task = [&](std::string_view done_msg, std::string_view wrap, std::function<Error()> fn) {
    return std::thread([&, done_msg, wrap, fn] {
      Error err = fn();
      // A task that ends because the process asked the server to stop ends as planned: no error
      // line for a clean stop. One that ends first (a port in use) is the failure it reports.
      if (parent.Done()) {
        deps_.log.WithError(err).Info(done_msg);
      } else {
        log::LogWithError(deps_.log, err, done_msg);
      }
      {
        std::lock_guard lk(mu);
        errs.push_back(Errorf("{}{}", wrap, err ? err : NewError("")));
      }
      cancel();
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(task("agent connections handler stopped", "agent connections handler finish: ",
                         [&] { return runAgentListener(ctx, agent_port); }));
  threads.push_back(task("internal handler finished", "internal handler finish: ",
                         [&] { return runHTTP(ctx, *internal, internal_port_); }));
  threads.push_back(task("public handler finished", "public handler finish: ", [&]() -> Error {
    auto checker = checker_;
    if (auto err = deps_.queue->OnDomainPolicyChanged([checker](const Context&, const PolicyChangeEvent& ev) {
          if (!ev.UserIDs || !ev.DomainIDs) return Error();
          // A change that names no domain ends what the users held through their global rights,
          // which shape the answers about tunnel devices alone.
          if (ev.DomainIDs->empty()) {
            checker->DeleteUsersDevicePermsFromCache(*ev.UserIDs);
            return Error();
          }
          for (int64_t u : *ev.UserIDs) {
            for (int64_t d : *ev.DomainIDs) checker->DeleteUserDomainPermsFromCache(u, d);
          }
          return Error();
        });
        err) {
      return Errorf("failed subscribe domain policy change event: {}", err);
    }
    return runHTTP(ctx, *pub, public_port_);
  }));
  threads.push_back(task("grpc handler finished", "grpc handler finish: ",
                         [&] { return grpc_->Run(ctx, grpc_port, grpc_port_); }));
  threads.push_back(task("conn info updater finished", "conn info updater: ",
                         [&] { return conns_->RunConnInfoUpdateHandler(ctx); }));
  std::thread ready([&] {
    while (!ctx.Done()) {
      if (agent_port_ && internal_port_ && public_port_ && grpc_port_) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& t : threads) t.join();
  ready.join();
  ready_ = false;
  Error joined = Join(errs);
  return Errorf("zrpserver main runner finish: {}:{}", joined, ErrSuccessExit());
}

}  // namespace zc::zrp::server
