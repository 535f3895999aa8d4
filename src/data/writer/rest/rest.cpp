/*
 * Assembles the writer's router: one heap object holds the handlers and the security schemes, the
 * router is made with a share of it, and the document routes and the generated API routes are then
 * added.
 */
#include "data/writer/rest/rest.h"

#include "data/writer/rest/api.h"

namespace zc::data::writer::rest {
namespace {

using Common = data::rest::CommonRoutes<StrictServerInterface, GetVersionInfoRequestObject, HealthcheckRequestObject,
                                        ReadinessRequestObject, GetMetricsRequestObject, GetOpenAPISpecRequestObject>;

class Handlers final : public Common {
 public:
  Handlers(http::Handler metrics, bool show) : Common(std::move(metrics), show, SpecJSON) {}
};

// Adds nothing to the generated base, which the route registration needs as an argument.
class NoSchemes final : public AuthMiddleWares {};

}  // namespace

std::shared_ptr<http::Router> NewHandler(std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler, bool show_swagger_api) {
  // The handlers and schemes live as long as the router that calls them.
  struct Owned {
    Handlers handlers;
    NoSchemes schemes;
  };
  // The handlers are moved to their final place before any route is bound, since the registration
  // below takes them from this object.
  auto owned = std::make_shared<Owned>(Owned{Handlers(std::move(metrics_handler), show_swagger_api), {}});
  auto router = data::rest::NewServiceRouter(std::move(registry), owned, kBasePath);
  data::rest::AddDocumentRoutes(*router, kBasePath, SpecJSON, "ZarnexData Writer", show_swagger_api);
  openapi::RegisterOptions opts;
  // The base path is given here, so the group below has an empty prefix.
  opts.base_url = std::string(kBasePath);
  RegisterHandlersWithOptions(router->Group(""), owned->schemes, owned->handlers, opts);
  return router;
}

}  // namespace zc::data::writer::rest
