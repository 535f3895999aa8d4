// The tunnel server's two HTTP surfaces over the connection service: the internal API through
// which the system's services reach sites and the registry, and the public side through which
// people's clients reach their sites.
#pragma once

#include <memory>

#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "common/http/admission.h"
#include "common/http/router.h"

namespace zc::zrp::server {

// The connection key of a request: the header X-Reroz-Connkey, else the second path segment.
std::optional<std::string> getConnKeyFromRequest(const http::Request& r);

// Request id, request logger ("started handling request", "Request served") and recovery: an
// exception answers 500 with no body; an abort of a started answer closes the connection.
http::MiddlewareFunc RequestLogger(log::Logger log, std::vector<std::string> skip_paths);

struct InternalAPIOptions {
  log::Logger log;
  ConnServicePtr conns;
  BackendClientPtr backend;
  std::shared_ptr<metrics::Registry> metrics;
  std::shared_ptr<const http::ServiceAdmission> admission;
  std::string hostname;  // the heartbeat's host name
};

// The internal API's router.
std::unique_ptr<http::Router> NewInternalRouter(InternalAPIOptions opts);

struct PublicHandlerOptions {
  log::Logger log;
  ConnServicePtr conns;
  std::shared_ptr<PublicAuthChecker> checker;
};

// The public router: the speed test, the about answer and the proxying of every other request.
std::unique_ptr<http::Router> NewPublicRouter(PublicHandlerOptions opts);

// What the public side does for a request bound to a held connection (the gRPC port uses it too).
void ServePublicConnRequest(const PublicHandlerOptions& opts, http::ResponseWriter& w, http::Request& r);

}  // namespace zc::zrp::server
