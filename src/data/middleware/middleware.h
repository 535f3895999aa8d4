// The HTTP plumbing of zarnexdata's services: the middleware chain (panic recovery, request id,
// request metrics by status), each service's metrics registry, the health answer, the bearer
// token reader and the keys of values in a request's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/metrics/metrics.h"

namespace zc::data::middleware {

// What the metrics middleware counts.
class RequestMetricsRegistry {
 public:
  virtual ~RequestMetricsRegistry() = default;
  virtual void RegisterRequest(int status) = 0;
  virtual void RegisterRequestDuration(int status, std::chrono::nanoseconds d) = 0;
};

// One service's request metrics in its own registry: "<service>_http_requests_total" and
// "<service>_http_request_duration_seconds" by "status", and the process figures under the
// service's name ("<service>_process_...").
class MetricsRegistry final : public RequestMetricsRegistry {
 public:
  MetricsRegistry(std::shared_ptr<metrics::Registry> registry, std::string_view service);
  void RegisterRequest(int status) override;
  void RegisterRequestDuration(int status, std::chrono::nanoseconds d) override;
  // The exposition of the registry.
  http::Handler Handler() const;
  const std::shared_ptr<metrics::Registry>& Registry() const { return registry_; }

 private:
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<metrics::CounterVec> requests_total_;
  std::shared_ptr<metrics::HistogramVec> requests_duration_sec_;
};

// A panic (exception) below answers 500 with no body and is logged ("request processing failed
// with panic": method, URL without its query, error, stack); the server goes on. With an answer,
// that handler writes the 500 instead (a surface's own error record).
http::Handler NewRecoveryMiddleware(http::Handler next, http::Handler answer = {});
// Keeps a request id already in the context, else puts a new version 4 UUID there.
http::Handler NewRequestIDMiddleware(http::Handler next);
// Counts every answered request by its status and time (a request that panics is not counted).
http::MiddlewareFunc NewMetricsMiddleware(std::shared_ptr<RequestMetricsRegistry> registry);
// recovery(request id(metrics(next))).
http::Handler Chain(std::shared_ptr<RequestMetricsRegistry> registry, http::Handler next);

// 200 with an empty body.
void HealthCheckHandlerFunc(http::ResponseWriter& w, http::Request& r);
// The token of "Authorization: Bearer <token>". Errors: "empty auth header", "invalid auth
// header".
Result<std::string> GetJWTFromRequest(const http::Request& r);

// Request-context values under keys of their own kind (never equal to a plain text key).
Context ContextWithXRequestID(const Context& ctx, std::string id);
std::string GetXRequestIDFromCtx(const Context& ctx);
Context ContextWithUserID(const Context& ctx, std::string id);
std::string GetUserIDFromCtx(const Context& ctx);
Context ContextWithTeamID(const Context& ctx, std::string id);
std::string GetTeamIDFromCtx(const Context& ctx);
Context ContextWithUserRerozID(const Context& ctx, int64_t id);
int64_t GetUserRerozIDFromCtx(const Context& ctx);
Context ContextWithUserToken(const Context& ctx, std::string token);
// The ids in decimal joined by ",".
Context ContextWithDomainIDs(const Context& ctx, const std::vector<int64_t>& ids);
std::string GetDomainIDsFromCtx(const Context& ctx);

}  // namespace zc::data::middleware
