// The back end's OAuth 2.0 authorization server, at the root of the URL space when
// ZARNEXCLOUD_OAUTH_AS_ENABLED is on: its metadata (RFC 8414) and the protected-resource document
// (RFC 9728), dynamic client registration (RFC 7591), the authorization endpoint with its sign-in
// page, and the token endpoint (RFC 6749: the authorization-code grant bound to PKCE with S256,
// RFC 7636, and the refresh-token grant). The tokens it hands out are the system's ordinary access
// and refresh tokens.
//
// Codes and parked sign-in requests live in Redis when a client is given (any number of instances
// share them), else in this process's memory. No log line carries a client secret, session key,
// CSRF token, code or token, whole or in part: only whether one is present, or its length.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/auth/oauth.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::appservices::user {
class AppService;
}
namespace zc::store {
class Store;
}

namespace zc::oauth {

struct UserAndClient {
  model::User User;
  std::optional<model::auth::OAuthClient> Client;  // none: no client is registered under the id
};

// The registered clients (table oauth_clients).
class OAuthClientStore {
 public:
  virtual ~OAuthClientStore() = default;
  virtual Error CreateOAuthClient(model::DBContext& ctx, const model::auth::OAuthClient& client) = 0;
  // The store's not-found error when no client has that id.
  virtual Result<model::auth::OAuthClient> GetOAuthClientByClientID(model::DBContext& ctx,
                                                                   const std::string& clientID) = 0;
  // A live user and a client together, in one round trip, meanwhile run once while they travel;
  // the store's not-found error when the user is gone.
  virtual Result<UserAndClient> GetUserAndClient(model::DBContext& ctx, int64_t userID, const std::string& clientID,
                                                 const std::function<void()>& meanwhile) = 0;
};

// The PostgreSQL store as the client store.
std::shared_ptr<OAuthClientStore> NewStoreClients(std::shared_ptr<store::Store> store);

struct Deps {
  cloud::config::Config Cfg;
  std::shared_ptr<appservices::user::AppService> App;
  std::shared_ptr<OAuthClientStore> Clients;
  log::Logger Logger;     // the back end's "backendLogs"
  redis::ClientPtr Redis;  // null: the memory stores
};

class Server;

// Sets the server up and mounts its routes on root (the router's root group): the metadata, the
// protected-resource document, the registration (when ZARNEXCLOUD_OAUTH_DCR_ENABLED), the
// authorization endpoint and its form, the token endpoint. The server must outlive the router.
// Fails only for missing dependencies.
Result<std::shared_ptr<Server>> InitOAuthHandlers(const http::RouteGroup& root, Deps deps);

}  // namespace zc::oauth
