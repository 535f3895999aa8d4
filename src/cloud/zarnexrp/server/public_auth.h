// Users' access checks for tunnelled requests: whether the bearer of a request's token may reach
// this domain and this resource through its tunnel, and which VMS credentials go on with the
// request. The back end verifies the token and answers the user's rights in the domain; answers
// are kept per user, domain and token (never past the token's own expiry), and a domain policy
// change drops the user's answers for that domain.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/claims.h"
#include "cloud/util/memoizer/memoizer.h"
#include "cloud/zarnexrp/server/backend_client.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/log.h"

namespace zc::zrp::server {

// Marker errors: an AuthResult's error wraps one of the first two; the public side answers 401
// for the first and 500 for the second. An internal failure that says the connection's domain is
// not there any more wraps the third too: the public side answers it as a site that is not
// connected (404).
const Error& ErrNotAuthenticated();
const Error& ErrAuthInternal();
const Error& ErrDomainGone();

struct AuthResult {
  bool OK = false;
  std::string Msg;
  std::string ZNLogin, ZNPassword, ZNToken;
  std::optional<model::ZarnexRerozClaims> ZCClaims;
  Error Err;

  // The request with the VMS credentials in its context.
  void InjectIntoRequest(http::Request& r) const;
};

class PublicAuthChecker {
 public:
  virtual ~PublicAuthChecker() = default;
  virtual AuthResult CheckRequestAuth(const http::Request& r, const std::string& domain_id) = 0;
  virtual void DeleteUserDomainPermsFromCache(int64_t user_id, int64_t domain_id) = 0;
  // Drops the users' kept answers about tunnel devices, whichever the device.
  virtual void DeleteUsersDevicePermsFromCache(const std::vector<int64_t>& user_ids) = 0;
};

// The claims of a token read without checking its signature ("auth.token.is.empty" for none).
Result<model::ZarnexRerozClaims> UnverifiedParseToken(std::string_view token);

// The token of a request: the query parameter authToken, else X-Reroz-Auth, else Authorization
// ("Bearer " removed).
std::string GetAuthTokenFromRequest(const http::Request& r);

// The permission rules of paths.
bool HasAccessToDomainResource(std::string_view path, const std::vector<std::string>& perms);
bool HasAccessToDeviceResource(std::string_view path, const std::vector<std::string>& perms);

struct BackendAuthCheckerOptions {
  log::Logger log;
  BackendClientPtr backend;
  std::chrono::nanoseconds answer_ttl = std::chrono::hours(4);
  // How long the back end's refusal of a token is kept; its failures are not kept.
  std::chrono::nanoseconds error_ttl = std::chrono::seconds(30);
  // The clock of the token expiry cap (tests move it).
  std::function<int64_t()> now_unix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

std::shared_ptr<PublicAuthChecker> NewBackendAuthChecker(BackendAuthCheckerOptions opts);

}  // namespace zc::zrp::server
