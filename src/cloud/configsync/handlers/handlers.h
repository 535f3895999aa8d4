// The configuration sync API (api/configsync/openapi.yaml) under /api/v1/configsync: the
// handler of its operations and schemes, behind the request middleware (request id, access log,
// panic answer; /api/v1/configsync/heartbeat passes untouched).
//
// User routes take a user access token (refused tokens, refresh tokens included, answer 401; an
// accepted check is remembered 10 minutes per token, a refused one 5 s), domain routes a domain
// token (introspected at every request; the domain comes from the token alone), /internal routes
// the internal token or a direct connection from an allowed network. Errors answer
// {"code","description","key"} by their kind.
#pragma once

#include <memory>

#include "cloud/configsync/service/service.h"
#include "common/error.h"
#include "common/http/router.h"

namespace zc::configsync::handlers {

class Handler;

struct API {
  http::Router router;
  std::shared_ptr<Handler> handler;  // kept alive as long as the router
};

inline constexpr std::string_view kBasePath = "/api/v1/configsync";

// The router of the whole API. Errors: a bad allowed network ("CONFIG_SYNC_INTERNAL_API_ALLOWED_CIDRS: ...").
Result<API> GetHandler(const config::Config& cfg, std::shared_ptr<service::Service> service, const log::Logger& logger);

}  // namespace zc::configsync::handlers
