// The back end's check of cloud tokens. The back end does not verify a token itself: it asks the
// cloud (local-zarnexcloud) to introspect it, checks the answer, and turns the cloud identity
// into the caller's claims with the local user and team (accounts) and the ids of the domains the
// user has rights on. The same service resolves a bare cloud user id to claims and fetches share
// tokens. No token ever reaches a log or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/auth/auth.h"
#include "data/memoizer/memoizer.h"

namespace zc::data::client {
class ZarnexNetRestClient;
}

namespace zc::data::backend::auth {

using data::auth::UserPermissions;
using data::auth::ZarnexDataClaims;
// The cloud's introspection result.
using data::auth::ZarnexNetClaims;

struct DomainPermissions {
  int64_t DomainID = 0;
};

// "authentication failed"
const Error& ErrAuthenticationFailed();
// "token introspection failed"
const Error& ErrTokenIntrospectionFailed();
// "reports or dashboards or both permissions forbidden"
const Error& ErrReportsOrDashboardsForbidden();
// "invalid response"
const Error& ErrInvalidResponse();
// "shared token failed"
const Error& ErrSharedTokenFailed();

class ZarnexNetClient {
 public:
  virtual ~ZarnexNetClient() = default;
  // A caller whose request is ctx and that waits for another caller's introspection of the same
  // token leaves when ctx ends, with ctx's error; that introspection goes on for the others.
  virtual Result<ZarnexNetClaims> IntrospectToken(const Context& ctx, std::string_view token) = 0;
  Result<ZarnexNetClaims> IntrospectToken(std::string_view token) { return IntrospectToken(Context::Background(), token); }
  virtual Result<std::string> GetShareToken(int64_t user_id) = 0;
  virtual Result<std::vector<DomainPermissions>> GetDomainPermissions(int64_t user_id) = 0;
};

struct RestClientOptions {
  std::chrono::milliseconds call_limit{30000};
  // How long an introspection (the cloud's answer or refusal) is kept per token; a cloud that
  // could not be asked, or failed itself, is asked again at the next check.
  std::chrono::nanoseconds memo_lifetime = std::chrono::seconds(60);
  // Sent as X-Service-Token on the cloud's service-to-service routes when not empty.
  std::string service_token;
  std::shared_ptr<httpclient::Transport> transport;  // null: the process's libcurl transport
};

// The back end's client of the cloud's API, over zarnexdata's client of the cloud routes
// (data/client/zarnexnet.h) built for the same cloud URL: POST <url>/api/v1/auth/introspect
// {"token"}, GET <url>/zc/v1/shared/token/{userId}, GET <url>/zc/v1/users/domains/permissions
// ?userId=. A failure names the cloud's operation and status
// ("[POST /api/v1/auth/introspect][500] introspectJWTInternalServerError {...}"; the cloud's 401
// for a token that does not verify "[POST /api/v1/auth/introspect] introspectJWT (status 401): {}").
class ZarnexNetRestClient final : public ZarnexNetClient {
 public:
  // Error: "parse zarnex net URL: %w".
  static Result<std::shared_ptr<ZarnexNetRestClient>> New(std::string_view cloud_url, RestClientOptions opts = {});
  // Memoized per token; failures "introspect token: %w" (with ErrUnavailable when the cloud said
  // nothing of the token), no result object ErrInvalidResponse.
  using ZarnexNetClient::IntrospectToken;
  Result<ZarnexNetClaims> IntrospectToken(const Context& ctx, std::string_view token) override;
  // "get shared token: %w"; no token in the answer: ErrSharedTokenFailed.
  Result<std::string> GetShareToken(int64_t user_id) override;
  // Asked anew each time; "get domain permissions: %w".
  Result<std::vector<DomainPermissions>> GetDomainPermissions(int64_t user_id) override;

 private:
  ZarnexNetRestClient(std::shared_ptr<client::ZarnexNetRestClient> cloud, RestClientOptions opts);
  std::shared_ptr<client::ZarnexNetRestClient> cloud_;
  std::chrono::nanoseconds memo_lifetime_;
  memoizer::LRUMemoizer<ZarnexNetClaims> memo_;
};

// What the token check needs of the accounts.
class Accounts {
 public:
  virtual ~Accounts() = default;
  // The local user id; none: "".
  virtual Result<std::string> GetUserByRerozID(const Context& ctx, int64_t reroz_id) = 0;
  // (team id, team name); none: two empty texts.
  virtual Result<std::pair<std::string, std::string>> GetTeamByRerozID(const Context& ctx, int64_t reroz_id) = 0;
};

class ZarnexNetAuthService {
 public:
  ZarnexNetAuthService(std::shared_ptr<Accounts> accounts, std::shared_ptr<ZarnexNetClient> cloud)
      : accounts_(std::move(accounts)), cloud_(std::move(cloud)) {}
  // The claims behind a cloud token (with or without a leading "Bearer " / "bearer "). A check
  // that could not be made (the cloud or the database away, or the caller's request, ctx, ended
  // while it waited for another caller's check of the token) fails with ErrUnavailable among its
  // causes, and is no refusal of the token.
  Result<ZarnexDataClaims> AuthByZarnexNetToken(const Context& ctx, std::string_view token);
  Result<ZarnexDataClaims> AuthByZarnexNetToken(std::string_view token) {
    return AuthByZarnexNetToken(Context::Background(), token);
  }
  // The claims of a cloud user id: no permission flags, token type "accessToken".
  Result<ZarnexDataClaims> AuthByZarnexNetUserID(const Context& ctx, int64_t reroz_user_id);
  // "get share token: %w"
  Result<std::string> GetShareToken(int64_t reroz_user_id);

 private:
  // The request's context reaches the database: its bound holds each wait there.
  Error FillUserAndTeam(const Context& ctx, ZarnexDataClaims& c, int64_t user_reroz_id, int64_t team_reroz_id);
  std::shared_ptr<Accounts> accounts_;
  std::shared_ptr<ZarnexNetClient> cloud_;
};

// The 14 permission flags as the cloud and the claims answer name them, each present only when true.
std::string PermissionsJSON(const UserPermissions& p);

}  // namespace zc::data::backend::auth
