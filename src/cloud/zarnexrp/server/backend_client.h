// The tunnel server's client of the back end's service-to-service API: agent authentication, a
// user's rights in a domain, a domain's VMS access, and token introspection; with the wire
// records of those exchanges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/connection.h"
#include "common/error.h"
#include "common/json/record.h"

namespace zc::zrp::server {

// The agent authentication sent to the back end.
struct ZrpDomainToken {
  std::string SignToken;  // "signToken"
  bool IsJWT = false;     // "isJWT"
  std::string NodeName;   // "nodeName"
};

// The back end's verdict on an agent.
struct ZRPValidationResult {
  std::string Key;        // "key": the connection-key prefix, domain id "_" node index
  int64_t DeviceType = 0;  // "deviceType": 1 for a camera behind a device tunnel
  std::string AuthError;  // "auth_error": empty on success
};

// The domain part of a user's rights: of the domain record only the type is read here.
struct UserDomainRecord {
  std::string Type;  // "type"
};

struct UserDomain {
  std::shared_ptr<UserDomainRecord> Domain;  // "Domain"
  std::string Token;                         // "token": the user's VMS token
  std::vector<std::string> Permissions;      // "permissions"
};

struct TunnelDeviceDomainListWithPerms {
  int64_t DomainID = 0;            // "domain_id"
  std::vector<std::string> Perms;  // "perms"
  bool IsFullAccess = false;       // "isFullAccess"
};

// A user's rights in one domain.
struct UserDomainResponse {
  std::shared_ptr<UserDomain> Domain;                              // "domain"
  std::shared_ptr<TunnelDeviceDomainListWithPerms> DeviceWithPerms;  // "deviceWithPerms"
  std::string Login;                                               // "login"
  std::string Password;                                            // "password"
};

// A domain's VMS access.
struct DomainResponse {
  std::vector<UserDomain> Domains;  // "domains"
  std::string Login;                // "login"
  std::string Password;             // "password"
};

// Claims of an introspected token; every member optional.
struct CommonClaims {
  std::optional<int64_t> UserID;            // "UserID"
  std::optional<std::string> UserName;      // "UserName"
  std::optional<int64_t> DomainID;          // "DomainID"
  std::optional<int64_t> OrganizationID;    // "OrganizationID"
  std::optional<std::string> OrganizationName;  // "OrganizationName"
  std::optional<std::string> TokenType;     // "TokenType"
};

// The back end's client's "forbidden" error (a 401 or 403 answer), recognised by identity.
const Error& ErrBackendForbidden();
// The back end's answer that the domain asked about is not there (deleted, or never made): its
// site may still be connected a while, but no user reaches it any more.
const Error& ErrBackendDomainNotFound();

class BackendClient {
 public:
  virtual ~BackendClient() = default;
  virtual Result<ZRPValidationResult> ValidateSignTokenOnDomainConnect(const std::string& request_id,
                                                                       const model::DomainInfoMsg& msg) = 0;
  virtual Result<UserDomainResponse> SendUserDomainsRequest(const std::string& domain_id, const std::string& token,
                                                            const std::string& token_type) = 0;
  virtual Result<DomainResponse> SendTokenizeDomainRequest(const std::string& domain_id, const std::string& token,
                                                           const std::string& token_type) = 0;
  virtual Result<CommonClaims> GetClaimsAndVerifyAuthToken(const std::string& token) = 0;
};

using BackendClientPtr = std::shared_ptr<BackendClient>;

// Over HTTP to "host:port" of the back end: 20 s per request, redirects answered as they are;
// every request carries X-Service-Token when service_token (ZARNEXCLOUD_INTERNAL_API_TOKEN) is set.
BackendClientPtr NewBackendClientV1AndS2s(std::string address, std::string service_token = "");

}  // namespace zc::zrp::server

template <>
struct zc::json::Describe<zc::zrp::server::ZrpDomainToken> {
  using T = zc::zrp::server::ZrpDomainToken;
  static constexpr auto fields =
      zc::Fields(Field("signToken", &T::SignToken), Field("isJWT", &T::IsJWT), Field("nodeName", &T::NodeName));
};
template <>
struct zc::json::Describe<zc::zrp::server::ZRPValidationResult> {
  using T = zc::zrp::server::ZRPValidationResult;
  static constexpr auto fields =
      zc::Fields(Field("key", &T::Key), Field("deviceType", &T::DeviceType), Field("auth_error", &T::AuthError));
};
template <>
struct zc::json::Describe<zc::zrp::server::UserDomainRecord> {
  static constexpr auto fields = zc::Fields(Field("type", &zc::zrp::server::UserDomainRecord::Type));
};
template <>
struct zc::json::Describe<zc::zrp::server::UserDomain> {
  using T = zc::zrp::server::UserDomain;
  static constexpr auto fields =
      zc::Fields(Field("Domain", &T::Domain), Field("token", &T::Token), Field("permissions", &T::Permissions));
};
template <>
struct zc::json::Describe<zc::zrp::server::TunnelDeviceDomainListWithPerms> {
  using T = zc::zrp::server::TunnelDeviceDomainListWithPerms;
  static constexpr auto fields =
      zc::Fields(Field("domain_id", &T::DomainID), Field("perms", &T::Perms), Field("isFullAccess", &T::IsFullAccess));
};
template <>
struct zc::json::Describe<zc::zrp::server::UserDomainResponse> {
  using T = zc::zrp::server::UserDomainResponse;
  static constexpr auto fields =
      zc::Fields(Field("domain", &T::Domain, kOmitEmpty), Field("deviceWithPerms", &T::DeviceWithPerms, kOmitEmpty),
                 Field("login", &T::Login, kOmitEmpty), Field("password", &T::Password, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::zrp::server::DomainResponse> {
  using T = zc::zrp::server::DomainResponse;
  static constexpr auto fields = zc::Fields(Field("domains", &T::Domains), Field("login", &T::Login),
                                            Field("password", &T::Password));
};
template <>
struct zc::json::Describe<zc::zrp::server::CommonClaims> {
  using T = zc::zrp::server::CommonClaims;
  static constexpr auto fields = zc::Fields(
      Field("UserID", &T::UserID, kOmitNull), Field("UserName", &T::UserName, kOmitNull),
      Field("DomainID", &T::DomainID, kOmitNull), Field("OrganizationID", &T::OrganizationID, kOmitNull),
      Field("OrganizationName", &T::OrganizationName, kOmitNull), Field("TokenType", &T::TokenType, kOmitNull));
};
