#include "data/writer/rest/rest.h"

#include "data/writer/rest/api.h"

namespace zc::data::writer::rest {
namespace {

using data::rest::Responder;

class Handlers final : public StrictServerInterface {
 public:
  Handlers(http::Handler metrics, bool show) : metrics_(std::move(metrics)), show_(show) {}
  openapi::Response GetVersionInfo(openapi::RequestContext& ctx, GetVersionInfoRequestObject) override {
    return Responder(data::rest::AppVersionHandlerFunc, ctx.request);
  }
  openapi::Response Healthcheck(openapi::RequestContext& ctx, HealthcheckRequestObject) override {
    return Responder(middleware::HealthCheckHandlerFunc, ctx.request);
  }
  openapi::Response GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) override {
    return Responder(metrics_, ctx.request);
  }
  openapi::Response GetOpenAPISpec(openapi::RequestContext& ctx, GetOpenAPISpecRequestObject) override {
    return data::rest::SpecResponder(SpecJSON(), show_, ctx.request);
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
  auto router = data::rest::NewServiceRouter(std::move(registry), owned, kBasePath);
  openapi::RegisterOptions opts;
  opts.base_url = std::string(kBasePath);
  RegisterHandlersWithOptions(router->Group(""), owned->schemes, owned->handlers, opts);
  return router;
}

}  // namespace zc::data::writer::rest
