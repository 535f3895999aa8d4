// The claims of every cloud token and the token pair of a login.
#pragma once

#include <cstdint>
#include <string>

#include <optional>
#include <vector>

#include "cloud/model/globalroles/records.h"
#include "common/json/record.h"

namespace zc::model {

// Token kinds (the "Type" claim) and the format version of the kinds this system issues.
inline constexpr std::string_view TokenKindAccess = "accessToken";
inline constexpr std::string_view TokenKindRefresh = "refreshToken";
inline constexpr std::string_view TokenKindDomain = "domainToken";
inline constexpr std::string_view TokenKindShare = "shareToken";
inline constexpr std::string_view TokenKindDevice = "device";
inline constexpr std::string_view TokenVersion = "v2";
inline constexpr std::string_view TokenIssuer = "Reroz";

// The payload of a cloud token; JSON keys in declaration order. Times of the registered claims
// are whole seconds since the Unix epoch, 0 when absent.
struct ZarnexRerozClaims {
  int64_t UserID = 0;
  std::string UserName;
  std::string ClientID;
  std::string ClientType;
  int64_t DomainID = 0;
  std::optional<globalroles::UserPermissionResponse> Permissions;  // never set by the issuers here
  std::string Type;
  std::string Version;
  Time CreatedAt{};
  std::string AzureSamlNameId;
  std::string OktaOIDCNameId;
  // Registered claims.
  std::string Issuer;    // "iss"
  std::string Subject;   // "sub"
  std::vector<std::string> Audience;  // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  int64_t NotBefore = 0;  // "nbf"
  int64_t IssuedAt = 0;   // "iat"
  std::string ID;         // "jti"
};

struct OAuthTokens {
  std::string AccessToken;
  std::string RefreshToken;
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::ZarnexRerozClaims> {
  using T = zc::model::ZarnexRerozClaims;
  static constexpr auto fields = zc::Fields(
      Field("UserID", &T::UserID, kOmitEmpty), Field("UserName", &T::UserName, kOmitEmpty),
      Field("ClientID", &T::ClientID, kOmitEmpty), Field("ClientType", &T::ClientType, kOmitEmpty),
      Field("DomainID", &T::DomainID, kOmitEmpty), Field("permissions", &T::Permissions, kOmitNull),
      Field("Type", &T::Type), Field("Version", &T::Version), Field("CreatedAt", &T::CreatedAt),
      Field("AzureSamlNameId", &T::AzureSamlNameId, kOmitEmpty),
      Field("OktaOIDCNameId", &T::OktaOIDCNameId, kOmitEmpty), Field("iss", &T::Issuer, kOmitEmpty),
      Field("sub", &T::Subject, kOmitEmpty), Field("aud", &T::Audience, kOmitEmpty),
      Field("exp", &T::ExpiresAt, kOmitEmpty), Field("nbf", &T::NotBefore, kOmitEmpty),
      Field("iat", &T::IssuedAt, kOmitEmpty), Field("jti", &T::ID, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::OAuthTokens> {
  using T = zc::model::OAuthTokens;
  static constexpr auto fields =
      zc::Fields(Field("accessToken", &T::AccessToken), Field("refreshToken", &T::RefreshToken));
};
