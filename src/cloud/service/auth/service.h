// The older layer's token service: the users behind access, refresh and share tokens, the
// introspection of tokens for other services, and the VMS login tokens of a domain's users.
//
// Issuing, parsing and renewal are the identity core's (services/auth): both service layers use
// the one token implementation, so the kinds, secrets, lifetimes and sessions always agree.
// A blocked user's tokens are refused everywhere here, and introspection answers "not valid" for
// a blocked user and for an access token whose session has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/claims.h"
#include "cloud/model/domain.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/log.h"

namespace zc::services::auth {
class Service;
}
namespace zc::services::user {
class Service;
}
namespace zc::store {
class Store;
}

namespace zc::service::auth {

// What IntrospectJWT tells of a token; every field left out of JSON when absent.
struct CommonClaims {
  std::optional<int64_t> UserID;
  std::optional<std::string> UserName;
  std::optional<int64_t> DomainID;
  std::optional<model::globalroles::UserPermissionResponse> Permissions;
  std::optional<int64_t> OrganizationID;
  std::optional<std::string> OrganizationName;
  std::optional<std::string> TokenType;
};

struct UserAuthData {
  int64_t UserID = 0;
  std::string UserName;
  std::optional<model::globalroles::UserPermissionResponse> Permissions;
};

struct UserAccessControlData {
  std::optional<UserAuthData> AuthData;
};

// What IntrospectUserToken answers: status 1 for a valid token, 0 with the reason otherwise.
struct UserAccessControlDataByJWTResp {
  int Status = 0;
  std::string Error;
  std::string TokenType;
  std::optional<UserAccessControlData> AccessData;
};

// What IntrospectUserToken fails with for a token whose kind is no user's (a domain or device
// token, or a kind no token has): the presenter's mistake, not a failure of the service.
const Error& ErrNotAUserToken();

class Service {
 public:
  Service(cloud::config::Config cfg, log::Logger logger, std::shared_ptr<services::auth::Service> tokens,
          std::shared_ptr<services::user::Service> users, std::shared_ptr<store::Store> store);

  services::auth::Service& Tokens() { return *tokens_; }

  // The user of an access token: "error.not.authenticated" for a bad token or an unknown or
  // deleted user, "error.session.is.inactive" when its session has ended, "error.user.blocked".
  Result<model::User> GetUserByAccessToken(model::DBContext& ctx, const std::string& token);
  // The same with the session read from the store, never as this process remembers it: for a
  // caller that keeps the answer (the tunnel server, for hours), as another instance may have
  // ended the session a moment ago.
  Result<model::User> GetUserByAccessTokenForKeeping(model::DBContext& ctx, const std::string& token);
  // The same for claims already verified; a lookup failure other than not-found reads
  // "failed get user: <cause>".
  Result<model::User> GetSignedInUserByTokenClaims(model::DBContext& ctx, const model::ZarnexRerozClaims& claims);
  // The parse and session errors as they are; "error.not.authenticated" for an unknown or
  // deleted user; other lookup failures "failed get user by id; error: <cause>".
  Result<model::User> GetUserByRefreshToken(model::DBContext& ctx, const std::string& token);
  // No session stands behind a share token; otherwise as for access tokens.
  Result<model::User> GetUserByShareToken(model::DBContext& ctx, const std::string& token);

  // The claims of any kind of token, verified with the secret of the kind it names; the access
  // and refresh tokens of an ended session are refused "error.session.is.inactive".
  Result<CommonClaims> IntrospectJWT(model::DBContext& ctx, const std::string& token);
  // User kinds only (another kind fails with ErrNotAUserToken); malformed, forged, expired and
  // refused tokens, and those of a deleted user, are answers of status 0.
  Result<UserAccessControlDataByJWTResp> IntrospectUserToken(model::DBContext& ctx, const std::string& token);

  // One VMS login token per user with a push registration in the domain (10 minutes; an empty
  // text when the domain takes none; none for a user whose token could not be made).
  Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(model::DBContext& ctx, const model::Domain& domain);

 private:
  using ParseFunc = Result<model::ZarnexRerozClaims> (services::auth::Service::*)(std::string_view) const;
  // The claims of a token of one kind; any refusal is "error.not.authenticated".
  Result<model::ZarnexRerozClaims> verifiedClaims(const std::string& token, ParseFunc parse) const;
  Result<model::globalroles::UserPermissionResponse> userPermissions(model::DBContext& ctx, int64_t userID,
                                                                     model::User* user);
  // The live, unblocked user: "error.not.authenticated" when there is none, "error.user.blocked";
  // another lookup failure as it is, or "<failedLookup>: <cause>".
  Result<model::User> liveUser(model::DBContext& ctx, int64_t userID, const char* failedLookup = nullptr);
  // The live user of an access token's claims, while its session lives and no password change has
  // ended it since; with sessionInStore the session is read from the store, not as remembered.
  Result<model::User> signedInUser(model::DBContext& ctx, const model::ZarnexRerozClaims& claims,
                                   const char* failedLookup = nullptr, bool sessionInStore = false);

  cloud::config::Config cfg_;
  log::Logger logger_;
  std::shared_ptr<services::auth::Service> tokens_;
  std::shared_ptr<services::user::Service> users_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::service::auth

template <>
struct zc::json::Describe<zc::service::auth::CommonClaims> {
  using T = zc::service::auth::CommonClaims;
  static constexpr auto fields = zc::Fields(
      Field("UserID", &T::UserID, kOmitNull), Field("UserName", &T::UserName, kOmitNull),
      Field("DomainID", &T::DomainID, kOmitNull), Field("permissions", &T::Permissions, kOmitNull),
      Field("OrganizationID", &T::OrganizationID, kOmitNull),
      Field("OrganizationName", &T::OrganizationName, kOmitNull), Field("TokenType", &T::TokenType, kOmitNull));
};

template <>
struct zc::json::Describe<zc::service::auth::UserAuthData> {
  using T = zc::service::auth::UserAuthData;
  static constexpr auto fields =
      zc::Fields(Field("userId", &T::UserID, kOmitEmpty), Field("userName", &T::UserName, kOmitEmpty),
                 Field("permissions", &T::Permissions, kOmitNull));
};

template <>
struct zc::json::Describe<zc::service::auth::UserAccessControlData> {
  using T = zc::service::auth::UserAccessControlData;
  static constexpr auto fields = zc::Fields(Field("authData", &T::AuthData, kOmitNull));
};

template <>
struct zc::json::Describe<zc::service::auth::UserAccessControlDataByJWTResp> {
  using T = zc::service::auth::UserAccessControlDataByJWTResp;
  static constexpr auto fields =
      zc::Fields(Field("status", &T::Status), Field("error", &T::Error, kOmitEmpty),
                 Field("tokenType", &T::TokenType), Field("accessData", &T::AccessData, kOmitNull));
};
