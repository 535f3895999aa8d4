#include "cloud/handler/reroz/api.h"

#include "common/http/middleware.h"
#include "common/pg/request_bound.h"
#include "common/strings.h"

namespace zc::reroz {

const std::vector<std::string>& ExcludedURLs() {
  static const std::vector<std::string> urls = {"/api/v1/about", "/zc/v1/heartbeat/backend", "/api/v1/auth/introspect"};
  return urls;
}

Result<API> GetAPI(cloud::config::Config cfg, const log::LogMap& logs, v3::Services services, Builders builders) {
  const log::Logger& logger = logs.BackendLogs();
  API api;
  http::Router& router = api.router;

  auto api_v1 = router.Group("api/v1");
  auto root = router.Group("");
  if (builders.client_routes) builders.client_routes(api_v1);
  if (builders.zn_routes) builders.zn_routes(root);
  if (builders.s2s_routes) builders.s2s_routes(router.Group("zc/v1"), api_v1);
  if (zc::TrimSpace(cfg.App().AppProjectName) == "brevik" && builders.brevik_routes) {
    builders.brevik_routes(root);
    if (auto unrouted = builders.brevik_unrouted) {
      router.SetNotFound([unrouted](http::ResponseWriter& w, http::Request& r) {
        if (!unrouted(w, r, http::StatusNotFound)) http::NotFound(w, r);
      });
      // The Allow header is set before this runs.
      router.SetMethodNotAllowed([unrouted](http::ResponseWriter& w, http::Request& r) {
        if (!unrouted(w, r, http::StatusMethodNotAllowed)) {
          http::WriteErrorText(w, "Method Not Allowed", http::StatusMethodNotAllowed);
        }
      });
    }
  }
  if (cfg.App().ServesTrustedTokens() && builders.trusted_handlers) {
    if (auto err = builders.trusted_handlers(api_v1); err) return Fail(Errorf("failed init trusted handlers: {}", err));
  }
  if (builders.uploader_client_routes) builders.uploader_client_routes(api_v1);
  if (builders.uploader_zn_routes) builders.uploader_zn_routes(root);
  auto v3 = v3::InitV3handlers(root, cfg, std::move(services), v3::kBasePath);
  if (!v3) return Fail(Errorf("failed init v3 handlers: {}", v3.error()));
  api.v3 = std::move(*v3);
  if (cfg.OAuth().Enabled && builders.oauth_handlers) {
    if (auto err = builders.oauth_handlers(root); err) return Fail(Errorf("failed init oauth handlers: {}", err));
  }
  // No profiling routes on this listener: they would expose the process to anyone who reaches
  // the port.

  auto middleware = http::NewMiddlewareWithOptions(logger, "XRequestIDKey", ExcludedURLs(), {});
  router.Use(middleware.Func());
  // A database that stops answering holds no request longer than this at any step: the request
  // is answered 503 and the caller comes again.
  router.Use(pg::BoundEachRequest(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Db().RequestTimeout)));
  return api;
}

}  // namespace zc::reroz
