// The SCIM 2.0 service provider of the brevik edition under /api/scim: the customer's identity
// management system creates, replaces, patches, deletes, reads and lists cloud users and lists
// the global roles it may give them (api/scim/openapi.yaml).
//
// Callers authenticate by mutual TLS, which the TLS proxy in front of the back end (nginx with
// ssl_verify_client) terminates: a request is served only when it comes from a trusted proxy
// (common/http/clientip.h) with X-SSL-Client-Verify "SUCCESS" and the proxy's secret
// (ZARNEXCLOUD_BREVIK_SCIM_PROXY_TOKEN) in X-Scim-Proxy-Token; any other is answered 401 before
// a handler runs.
#pragma once

#include <memory>

#include "cloud/config/config.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/log.h"

namespace zc::appservices::user {
class AppService;
}
namespace zc::services::globalrole {
class Service;
}

namespace zc::brevik {

struct Deps {
  cloud::config::Config Cfg;
  std::shared_ptr<appservices::user::AppService> App;
  std::shared_ptr<services::globalrole::Service> Roles;  // the role list
  log::Logger Logger;                   // the back end's "backendLogs"
};

class Handler;

// Mounts the group on root; the handler must outlive the router. Fails for a missing dependency
// or an empty proxy secret.
Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& root, Deps deps);

// The router's 404 (no such path) or 405 (not by this method) for a path under /api/scim, written
// as the SCIM error record the other refusals have; false, with nothing written, for another path.
bool AnswerUnrouted(http::ResponseWriter& w, const http::Request& r, int status, const log::Logger& log);

}  // namespace zc::brevik
