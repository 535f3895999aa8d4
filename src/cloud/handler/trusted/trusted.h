// The trusted-token API under /api/v1/trusted (api/trusted/openapi.yaml): a partner of the
// operator that holds the configured secret obtains cloud tokens of a web session for one of its
// customers. The customer's cloud user is found or made and given a role in the customer's domain
// (the domain named by the customer id); the API document itself is served too when the
// installation shows its API documents. Served in roder mode or APP_MODE "test" only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cloud/config/config.h"
#include "cloud/handler/shared/roder.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/log.h"

namespace zc::services::auth {
class AuthService;
}

namespace zc::trusted {

struct Deps {
  cloud::config::Config Cfg;
  log::Logger Logger;                                // the back end's "backendLogs"
  std::shared_ptr<store::Store> Store;               // the two transactions
  std::shared_ptr<services::auth::AuthService> Auth;  // the customer's identity and the tokens
  handler::shared::RoderDeps Roder;
  // After the commit that made the customer's user (its announcements); may be empty.
  std::function<void(model::DBContext&, const model::User&)> AfterUserMade;
};

class Handler;

// Mounts the two operations on the version-1 group; the handler must outlive the router. Fails
// for a missing dependency, an empty or short partner secret (ZARNEXCLOUD_TRUSTED_TOKEN_SECRET)
// or no customers' mail domain.
Result<std::shared_ptr<Handler>> InitTrustedHandlers(const http::RouteGroup& api_v1, Deps deps);

// Whether the Authorization header carries the secret as its bearer value ("Bearer", in any
// letter case, one space, then the secret), compared in constant time. An empty secret admits
// nobody.
bool Admitted(std::string_view authorization, std::string_view secret);

// Why a customer id cannot name a customer (control characters, invalid UTF-8, "@", more than
// kMaxCustomerIDBytes bytes); nil when it can. The empty id is the caller's to refuse.
inline constexpr size_t kMaxCustomerIDBytes = 255;
Error CheckCustomerID(std::string_view id);

}  // namespace zc::trusted
