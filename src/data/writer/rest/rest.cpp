#include "data/writer/rest/rest.h"

#include <thread>

#include "common/version/version.h"
#include "data/config/config.h"
#include "data/logger/logger.h"
#include "data/writer/rest/api.h"

namespace zc::data::writer::rest {
namespace {

// Answers an operation by calling a plain handler with the response writer.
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

class Handlers final : public StrictServerInterface {
 public:
  Handlers(http::Handler metrics, bool show) : metrics_(std::move(metrics)), show_(show) {}
  openapi::Response GetVersionInfo(openapi::RequestContext& ctx, GetVersionInfoRequestObject) override {
    return Responder(AppVersionHandlerFunc, ctx.request);
  }
  openapi::Response Healthcheck(openapi::RequestContext& ctx, HealthcheckRequestObject) override {
    return Responder(middleware::HealthCheckHandlerFunc, ctx.request);
  }
  openapi::Response GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) override {
    return Responder(metrics_, ctx.request);
  }
  openapi::Response GetOpenAPISpec(openapi::RequestContext& ctx, GetOpenAPISpecRequestObject) override {
    const bool show = show_;
    return Responder(
        [show](http::ResponseWriter& w, http::Request&) {
          const auto& spec = SpecJSON();
          if (!show || !spec) {
            w.WriteHeader(404);
            return;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(*spec);
        },
        ctx.request);
  }

 private:
  http::Handler metrics_;
  bool show_;
};

class NoSchemes final : public AuthMiddleWares {};

}  // namespace

std::shared_ptr<http::Router> NewHandler(std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler, bool show_swagger_api) {
  // The handlers and schemes live as long as the router that calls them.
  struct Owned {
    Handlers handlers;
    NoSchemes schemes;
  };
  auto owned = std::make_shared<Owned>(Owned{Handlers(std::move(metrics_handler), show_swagger_api), {}});
  auto router = std::shared_ptr<http::Router>(new http::Router(), [owned](http::Router* r) { delete r; });
  router->Use([](http::Handler next) { return middleware::NewRecoveryMiddleware(std::move(next)); });
  router->Use([](http::Handler next) { return middleware::NewRequestIDMiddleware(std::move(next)); });
  router->Use(middleware::NewMetricsMiddleware(std::move(registry)));
  openapi::RegisterOptions opts;
  opts.base_url = std::string(kBasePath);
  RegisterHandlersWithOptions(router->Group(""), owned->schemes, owned->handlers, opts);
  return router;
}

Error Server::Serve() {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return {};
    http::ServerOptions opts;
    opts.addr = ":" + std::to_string(port_);
    server_ = std::make_shared<http::Server>(*router_, opts);
    server = server_;
  }
  if (auto err = server->Listen(); err) return err;
  logger::Log().Infof("Serving zarnex data writer at http://{}", server->Addr());
  auto err = server->Serve();
  logger::Log().Infof("Stopped serving zarnex data writer at http://{}", server->Addr());
  if (err && err != http::ErrServerClosed()) return err;
  return {};
}

Error Server::Shutdown() {
  if (shutting_down_.exchange(true)) return {};
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server) {
    auto graceful = graceful_;
    std::thread([server, graceful] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), graceful);
      if (auto err = server->Shutdown(ctx); err) logger::Log().Errorf("HTTP server Shutdown: {}", err.Message());
      cancel();
    }).detach();
  }
  return {};
}

}  // namespace zc::data::writer::rest
