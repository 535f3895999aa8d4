// Small records of the login flows: the settings of one login method and a user's second-factor
// settings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"

namespace zc::model {

// The settings of one login method (such as a login through an outside identity provider).
struct LoginParams {
  bool Enabled = false;
  std::optional<std::map<std::string, std::string>> Properties;  // none until a property is set

  // Sets a property (making the map when absent) and returns the same record.
  LoginParams& WithParam(const std::string& key, const std::string& value) {
    if (!Properties) Properties.emplace();
    (*Properties)[key] = value;
    return *this;
  }
};

// A user's second-factor settings: one-time codes sent by the back end, and time-based codes of
// an authenticator app.
class MfaUserSettings {
 public:
  MfaUserSettings() = default;
  MfaUserSettings(bool rerozBasedOTPEnabled, bool totpEnabled)
      : rerozBasedOTPEnabled_(rerozBasedOTPEnabled), totpEnabled_(totpEnabled) {}

  bool IsRerozBasedOTPEnabled() const { return rerozBasedOTPEnabled_; }
  bool IsTotpEnabled() const { return totpEnabled_; }
  MfaUserSettings WithRerozBasedOTPEnabled(bool v) const { return {v, totpEnabled_}; }
  MfaUserSettings WithTotpEnabled(bool v) const { return {rerozBasedOTPEnabled_, v}; }
  // True when either kind of second factor is on.
  bool IsNeed2FA() const { return rerozBasedOTPEnabled_ || totpEnabled_; }

  friend bool operator==(const MfaUserSettings&, const MfaUserSettings&) = default;

 private:
  bool rerozBasedOTPEnabled_ = false;
  bool totpEnabled_ = false;
};

// The login methods offered, each with its public start parameters; an absent method is null.
struct LoginTypes {
  std::optional<LoginParams> LoginPassword, AzureOAuth, AzureSAML, GooglePlus, Apple, Facebook, Vk, Brevik, Okta;
};

// Who an outside identity provider says the user is. EmailVerified tells whether the provider
// asserts that the user owns the address: only then may the address find an existing account.
struct AuthUserInfo {
  std::optional<std::string> GoogleID;  // "id"
  std::string Email;                    // "email"
  std::optional<std::string> LocalUserInfo;
  std::string Name;    // "name"
  std::string Gender;  // "gender"
  std::string Locale;  // "locale"
  std::optional<std::string> VkID, FacebookID, RODERCustomerID, AppleID, BrevikSub, OktaID, ReveDUID;
  bool EmailVerified = false;
};

// Who Azure says the user is (claims of the access token).
struct AuthAzureUserInfo {
  std::string Email, Name, FamilyName, GivenName, UniqueName;
  bool EmailVerified = false;
};

// The start of a browser login: the sealed state for the caller's cookie and where to go.
struct OktaRedirectInfo {
  std::string StateEncripted;
  std::string AuthRedirectURL;
};
using OIDCRedirectInfo = OktaRedirectInfo;

// The callback of a browser login: the code, the state as the query carried it (still
// URL-escaped) and the sealed state of the caller's cookie.
struct OktaAuthCallbackParams {
  std::string QueryCode;
  std::string QueryState;
  std::string CookieState;
};
using OIDCCallbackParams = OktaAuthCallbackParams;

// A ReveDU login: the user and, for a resident, the flat.
struct ReveDUUserInfo {
  AuthUserInfo UserInfo;
  std::string PhoneNumber, CondoUserType, CondoAddress, CondoSectionName;
  bool CondoVerified = false;
};

// Mobile logins: what the app obtained from the provider.
struct GoogleLoginMobileParams {
  std::string AccessToken, ClientID, ClientType, IDToken, Locale, IP;
};
struct VKLoginMobileParams {
  std::string ClientID, ClientType, AccessToken, Email, Locale, IP;
};
struct AppleLoginMobileParams {
  std::string ClientID, ClientType, BundleID, Code, Locale, IP;
};
struct FBLoginMobileParams {
  std::string ClientID, ClientType, AccessToken, Locale, IP;
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::LoginParams> {
  using T = zc::model::LoginParams;
  static constexpr auto fields = zc::Fields(Field("Enabled", &T::Enabled), Field("Properties", &T::Properties));
};
template <>
struct zc::json::Describe<zc::model::LoginTypes> {
  using T = zc::model::LoginTypes;
  static constexpr auto fields = zc::Fields(
      Field("LoginPassword", &T::LoginPassword), Field("AzureOAuth", &T::AzureOAuth), Field("AzureSAML", &T::AzureSAML),
      Field("GooglePlus", &T::GooglePlus), Field("Apple", &T::Apple), Field("Facebook", &T::Facebook),
      Field("Vk", &T::Vk), Field("Brevik", &T::Brevik), Field("Okta", &T::Okta));
};
