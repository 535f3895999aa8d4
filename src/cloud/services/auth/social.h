// Logins with an account of Google, VK, Apple, Facebook or Microsoft Azure: the mobile flows
// check a token the app obtained (TokenVerifier), the web flows exchange the code of the
// browser's redirect (CodeReader). Both return who the provider says the user is; only an
// address the provider asserts as verified (Google, Apple, Azure) may later find an existing
// account.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/config/config.h"
#include "cloud/model/login/login.h"
#include "cloud/services/auth/oidc.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/log.h"

namespace zc::services::auth {

// The providers' API hosts; tests point them at a fake provider on loopback.
struct SocialEndpoints {
  std::string GoogleAPI = "https://www.googleapis.com";
  std::string VKAPI = "https://api.vk.com";
  std::string VKOAuth = "https://oauth.vk.com";
  std::string AppleID = "https://appleid.apple.com";
  std::string FacebookGraph = "https://graph.facebook.com";
  std::string MicrosoftLogin = "https://login.microsoftonline.com";
  // The shared client with the 20 s limit when null.
  const httpclient::Client* Client = nullptr;
  std::function<int64_t()> UnixNow;
};

// Google's token information (oauth2/v2/tokeninfo).
struct GoogleTokenInfo {
  std::string Audience, IssuedTo, UserID, Email, Scope;
  bool VerifiedEmail = false;
  int64_t ExpiresIn = 0;
};

// The Apple private key of the setting: the PEM text carried on one line with "u000A" for each
// line break; the first six pieces joined by line feeds, empty without the marker.
std::string PrepareApplePrivateKey(std::string_view setting);

// The ES256 client secret of Apple's token endpoint: "iss" team id, "sub" client id, "aud"
// audience, "iat" now, "exp" now + 15551999 s; header "alg" "ES256", "kid", "typ" "JWT".
Result<std::string> GenerateAppleClientSecret(std::string_view pem, std::string_view teamID, std::string_view clientID,
                                              std::string_view keyID, std::string_view audience, int64_t now);

class TokenVerifier {
 public:
  // From the settings: Google's iOS and Android client ids, VK's secret and app token, Apple's
  // team (of the push settings), key id and key, Facebook's app id and secret.
  TokenVerifier(const cloud::config::Config& cfg, SocialEndpoints endpoints = {});

  // The token's audience must be the iOS or the Android client id.
  Result<GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleLoginMobileParams& p) const;
  // Only "success" 1 is accepted; the client's e-mail is kept but never verified.
  Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VKLoginMobileParams& p) const;
  // The code is exchanged at Apple; the ID token of the answer is checked against Apple's keys
  // with the bundle id as audience.
  Result<model::AuthUserInfo> VerifyAppleAccessToken(const Context& ctx, const model::AppleLoginMobileParams& p) const;
  Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FBLoginMobileParams& p) const;

  // Facebook's app token, cached 24 hours (tests count fetches).
  Result<std::string> FbAppAccessToken() const;
  // Facebook's profile of a user token ("email.not.provided" without an address).
  Result<model::AuthUserInfo> FbUserProfile(const std::string& token) const;

 private:
  Error verifyFbAccessToken(const std::string& appToken, const std::string& userToken) const;
  int64_t Now() const;

  SocialEndpoints ep_;
  const httpclient::Client* client_;
  std::string googleIOSClientID_, googleAndroidClientID_, vkClientSecret_, vkAppToken_, appleTeamID_, appleKeyID_,
      applePrivateKey_, appleRedirectURI_, fbAppID_, fbAppSecret_;
  std::shared_ptr<oidc::KeySource> appleKeys_;
  mutable fiber::Mutex fbLock_;  // held while the token is fetched
  mutable std::string fbAppAccessToken_;
  mutable std::chrono::steady_clock::time_point fbAppAccessTokenRefreshed_{};
};

class CodeReader {
 public:
  CodeReader(cloud::config::Config cfg, log::Logger logger, SocialEndpoints endpoints = {},
             std::shared_ptr<TokenVerifier> facebook = nullptr);

  Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(const Context& ctx, const std::string& code) const;
  Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(const Context& ctx, const std::string& code) const;
  Result<model::AuthUserInfo> GetUserInfoFromVkByCode(const Context& ctx, const std::string& code) const;

 private:
  cloud::config::Config cfg_;
  log::Logger logger_;
  SocialEndpoints ep_;
  const httpclient::Client* client_;
  std::shared_ptr<TokenVerifier> fb_;
};

// Google's web login with an OAuth 2.0 token of the browser: the token must have been issued to
// the web client id (tokeninfo), then the user info is read. The record may be partly filled
// when an error comes back.
std::pair<model::AuthUserInfo, Error> GetUserInfoByGoogleToken(const cloud::config::Config& cfg,
                                                               const std::string& accessToken,
                                                               const SocialEndpoints& endpoints = {});

}  // namespace zc::services::auth
