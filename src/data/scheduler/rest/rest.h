// The report scheduler's REST surface under /api/v1/zd-scheduler (port 8790): the task operations
// of signed-in users (behind the token step), the unsubscribe link of the report e-mails, the
// cleanup routes the analytics back end calls (under /secured/, admitted only for the system's own
// services), and the version, heartbeat, metrics and document routes. Every refusal and failure
// is answered with the Error record {"code","description","message"}.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/http/admission.h"
#include "common/http/router.h"
#include "data/auth/auth.h"
#include "data/middleware/middleware.h"
#include "data/rest/frame.h"
#include "data/scheduler/service.h"

namespace zc::data::scheduler::rest {

inline constexpr int kPort = 8790;
inline constexpr std::string_view kBasePath = "/api/v1/zd-scheduler";

using Server = data::rest::Server;

struct HandlerOptions {
  // The check of a caller's bearer token (the analytics authenticator's AuthByToken).
  std::function<Result<auth::ZarnexDataClaims>(const Context& ctx, std::string_view token)> auth_by_token;
  // Who may call the /secured routes.
  std::shared_ptr<const http::ServiceAdmission> admission;
  bool show_swagger_api = false;
};

// The router: recovery, request id and request metrics on every request, then the routes of the
// API document.
std::shared_ptr<http::Router> NewHandler(std::shared_ptr<Service> service, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler);

// The document served by GET /swagger (compact JSON).
const Result<std::string>& SpecJSON();

}  // namespace zc::data::scheduler::rest
