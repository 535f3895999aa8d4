// The back end's HTTP side, built once at start: the route groups in their fixed order behind the
// request logger. Groups of subsystems that are not part of the build yet are empty: their
// builders are filled in as those subsystems land.
#pragma once

#include <functional>
#include <memory>

#include "cloud/config/config.h"
#include "cloud/handler/v3/handlers.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/http/router.h"
#include "common/logmap.h"

namespace zc::reroz {

// A builder that mounts routes on a group and cannot fail; one that can.
using RouteBuilder = std::function<void(const http::RouteGroup& group)>;
using FallibleRouteBuilder = std::function<Error(const http::RouteGroup& group)>;

// The builders of the groups, in mounting order. An empty builder mounts nothing.
struct Builders {
  RouteBuilder client_routes;  // 1: /api/v1, the version-1 client API
  RouteBuilder zn_routes;      // 2: /zn/api/v2 on the router, the API that VMS installations call
  // 3: the service-to-service API, given the /zc/v1 and the /api/v1 groups.
  std::function<void(const http::RouteGroup& zc_v1, const http::RouteGroup& api_v1)> s2s_routes;
  RouteBuilder brevik_routes;             // 4: /api/scim, when the project is "brevik"
  // With brevik_routes: writes the 404 or 405 (the status given) of a path under /api/scim in
  // its own form and says so; false leaves the router's plain answer.
  std::function<bool(http::ResponseWriter&, http::Request&, int status)> brevik_unrouted;
  FallibleRouteBuilder trusted_handlers;  // 5: /api/v1/trusted, in roder mode or APP_MODE "test"
  RouteBuilder uploader_client_routes;    // 6: /api/v1, the version-1 face upload routes
  RouteBuilder uploader_zn_routes;        // 7: /zn/api/v2 on the router, VMS uploads and downloads
  FallibleRouteBuilder oauth_handlers;    // 9: /.well-known and /oauth, when the OAuth server is on
};

// What GetAPI built: the router to serve (the request logger is its first middleware) and what
// must live as long as it.
struct API {
  http::Router router;
  std::shared_ptr<v3::backendV3Handlers> v3;
};

// The paths that the request logger hands to the router untouched.
const std::vector<std::string>& ExcludedURLs();

// Builds the back end's HTTP side. Failures: "failed init trusted handlers: %w",
// "failed init v3 handlers: %w", "failed init oauth handlers: %w".
Result<API> GetAPI(cloud::config::Config cfg, const log::LogMap& logs, v3::Services services, Builders builders = {});

}  // namespace zc::reroz
