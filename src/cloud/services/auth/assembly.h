// The authentication service as its callers see it: cloud tokens and sessions (Service), and the
// logins of the outside identity providers, with the login methods the cloud offers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/config/config.h"
#include "cloud/model/login/login.h"
#include "cloud/services/auth/providers.h"
#include "cloud/services/auth/saml_logins.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/auth/social.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::services::auth {

struct AuthServiceParams {
  std::optional<cloud::config::Config> Cfg;
  std::optional<log::Logger> Logger;
  std::shared_ptr<store::Store> Store;
  redis::ClientPtr Redis;  // may be null: the memory forms
  std::shared_ptr<metrics::BackendMetrics> Metrics;
  // The customer's SAML identity providers (none by default).
  CustomerSAMLSettings CustomerSAML;
  // Tests point the provider clients at fakes on loopback.
  ProviderOptions Providers;
  SocialEndpoints Social;
};

class AuthService : public Service {
 public:
  // Checks "cfg is required", "logger is required", "store is required", "metrics is
  // required" in this order ("validate params error: %w"); a provider that cannot be reached
  // at start fails the whole construction.
  static Result<std::shared_ptr<AuthService>> New(AuthServiceParams params);

  // ---- login methods ----
  model::LoginTypes GetLoginTypes() const;
  model::LoginParams LoginPasswordParams() const;
  model::LoginParams AzureOAuthLoginParams() const;
  std::optional<model::LoginParams> AzureSAMLLoginParams() const;
  model::LoginParams GoogleLoginParams() const;
  model::LoginParams OktaLoginParams() const;
  model::LoginParams AppleLoginParams() const;
  model::LoginParams FacebookLoginParams() const;
  model::LoginParams VkLoginParams() const;
  model::LoginParams BrevikLoginParams() const;

  // ---- outside providers ----
  Result<GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleLoginMobileParams& p) const;
  std::pair<model::AuthUserInfo, Error> GetUserInfoByGoogleToken(model::DBContext& ctx, const std::string& token) const;
  Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VKLoginMobileParams& p) const;
  Result<model::AuthUserInfo> VerifyAppleAccessToken(model::DBContext& ctx, const model::AppleLoginMobileParams& p) const;
  Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FBLoginMobileParams& p) const;
  Result<model::AuthUserInfo> GetUserInfoFromVkByCode(model::DBContext& ctx, const std::string& code) const;
  Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(model::DBContext& ctx, const std::string& code) const;
  Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(model::DBContext& ctx, const std::string& code) const;
  // Okta, ReveDU and Azure SAML when their login was off at start: "error.<name>.login.disabled".
  Result<model::OktaRedirectInfo> GenerateOktaAuthURL(model::DBContext& ctx) const;
  Result<model::AuthUserInfo> GetUserInfoFromOktaByCode(model::DBContext& ctx, const model::OktaAuthCallbackParams& p) const;
  Result<model::OIDCRedirectInfo> GetReveDUAuthRedirectURL() const;
  Result<model::ReveDUUserInfo> GetUserInfoFromReveDUByCode(model::DBContext& ctx, const ReveDUCallbackParams& p) const;
  Result<AzureLoginRequest> NewAzureSAMLLoginRequest() const;
  // browserMark: what the posting or collecting browser keeps of the request (its cookie).
  Result<SamlAssertionInfo> AzureSAMLRegistration(model::DBContext& ctx, std::string_view samlResponse,
                                                  std::string_view browserMark) const;
  Result<SamlAssertionInfo> GetUserInfoByAzureSAML(model::DBContext& ctx, const std::string& requestID,
                                                   std::string_view browserMark) const;
  Result<model::AuthUserInfo> ProcessSAMLResponse(const Context& ctx, std::string_view samlResponse) const;
  // A customer of the operator, named by the operator's partner: no outside call, never fails.
  model::AuthUserInfo GetUserInfoByCustomerID(const std::string& customerID) const;

 private:
  AuthService(Settings settings, std::shared_ptr<store::Store> store, std::shared_ptr<metrics::BackendMetrics> metrics)
      : Service(std::move(settings), std::move(store), std::move(metrics)) {}

  cloud::config::Config cfg_;
  log::Logger logger_;
  SocialEndpoints social_;
  std::shared_ptr<TokenVerifier> tokenVerifier_;
  std::shared_ptr<CodeReader> userInfo_;
  std::shared_ptr<OktaAuthenticator> okta_;
  std::shared_ptr<ReveDUAuthenticator> revedu_;
  std::shared_ptr<AzureSAMLRegistrationService> azureSAML_;
  std::unique_ptr<SAMLAuthenticator> samlAuthenticator_;
};

}  // namespace zc::services::auth
