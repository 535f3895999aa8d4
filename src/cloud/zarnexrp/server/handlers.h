// The tunnel server's two HTTP surfaces over the connection service: the internal API through
// which the system's services reach sites and the registry, and the public side through which
// people's clients reach their sites.
#pragma once

#include <functional>
#include <memory>

#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "common/http/admission.h"
#include "common/http/router.h"

namespace zc::zrp::server {

// Runs its function when the scope ends, however it ends.
struct OnReturn {
  std::function<void()> f;
  ~OnReturn() { f(); }
};

// The connection key of a request: the header X-Reroz-Connkey, else the second path segment
// (none when it decodes to a "/").
std::optional<std::string> getConnKeyFromRequest(const http::Request& r);

// Request id, request logger ("started handling request", "Request served") and recovery: an
// exception answers 500 with no body; an abort of a started answer closes the connection.
// With metrics, each request is counted and timed by status and its body bytes summed.
http::MiddlewareFunc RequestLogger(log::Logger log, std::vector<std::string> skip_paths,
                                   std::shared_ptr<Metrics> metrics = nullptr);

struct InternalAPIOptions {
  log::Logger log;
  ConnServicePtr conns;
  BackendClientPtr backend;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<const http::ServiceAdmission> admission;
  std::string hostname;  // the heartbeat's host name
  // The back end's calls of an agent's cloud-client API are traced (server span, then the span
  // "rerozClientRequestHandler").
  bool otel_trace_enable = false;
};

// The internal API's router.
std::unique_ptr<http::Router> NewInternalRouter(InternalAPIOptions opts);

struct PublicHandlerOptions {
  log::Logger log;
  ConnServicePtr conns;
  std::shared_ptr<PublicAuthChecker> checker;
  std::shared_ptr<Metrics> metrics;
  bool otel_trace_enable = false;
  std::string service_name = "zarnexrp";
  // The most bytes one speed-test download delivers.
  int64_t download_max_bytes = 10485760;
};

// The public router: the speed test, the about answer and, for every other request, the
// connection named by the request, the caller's access to its domain, and the connection's
// WebSocket, RTSP-over-HTTP or HTTP proxy (heavy video requests counted on the connection, video
// and event streams measured).
std::unique_ptr<http::Router> NewPublicRouter(PublicHandlerOptions opts);

// The answer to a failed access check: 401 with the JSON text "User not authorized to have access
// to this url <host>", or 500 "internal.server.error" for a failure of the back end.
void handleAuthResultError(http::ResponseWriter& w, const http::Request& r, const Error& err);

// "video", "events" or empty, by the lower-cased path.
std::string getSocketTypeForMetricsByURL(std::string_view path);
// The platform of a plain-HTTP video request by its "bundle" parameter.
std::string MobilePlatform(const http::Request& r);

}  // namespace zc::zrp::server
