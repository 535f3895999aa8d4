#include "cloud/services/auth/assembly.h"

#include "cloud/errors/apperror.h"
#include "common/json/codec.h"

namespace zc::services::auth {

namespace {

Error Disabled(std::string_view name) {
  return apperror::NewValidationError(fmt::format("error.{}.login.disabled", name), fmt::format("{} login is disabled", name));
}

}  // namespace

Result<std::shared_ptr<AuthService>> AuthService::New(AuthServiceParams p) {
  Error missing;
  if (!p.Cfg) missing = NewError("cfg is required");
  else if (!p.Logger) missing = NewError("logger is required");
  else if (!p.Store) missing = NewError("store is required");
  else if (!p.Metrics) missing = NewError("metrics is required");
  if (missing) return Fail(Errorf("validate params error: {}", missing));
  const auto& cfg = *p.Cfg;
  std::shared_ptr<AuthService> s(new AuthService(Settings::FromEnv(cfg.Auth()), p.Store, p.Metrics));
  s->cfg_ = cfg;
  s->logger_ = *p.Logger;
  s->social_ = p.Social;
  auto azure = AzureSAMLRegistrationService::New(s->logger_, cfg, p.Redis, p.Providers.Client, p.Providers.UnixNow);
  if (!azure) return Fail(Errorf("failed registration azuere saml service: {}", azure.error()));
  s->azureSAML_ = *azure;
  auto okta = OktaAuthenticator::New(s->logger_, cfg, p.Providers);
  if (!okta) return Fail(Errorf("failed init okta oidc authentication service: {}", okta.error()));
  s->okta_ = *okta;
  auto revedu = ReveDUAuthenticator::New(s->logger_, cfg, p.Providers);
  if (!revedu) return Fail(Errorf("failed init ReveDU oidc authentication service: {}", revedu.error()));
  s->revedu_ = *revedu;
  s->tokenVerifier_ = std::make_shared<TokenVerifier>(cfg, p.Social);
  s->userInfo_ = std::make_shared<CodeReader>(cfg, s->logger_, p.Social, s->tokenVerifier_);
  auto customer = SAMLAuthenticator::New(cfg.App().BasePath, cfg.Auth().DarvellSamlProdPath, p.CustomerSAML,
                                         p.Providers.UnixNow,
                                         std::make_shared<UsedAssertions>(p.Redis, p.Providers.UnixNow));
  if (!customer) return Fail(customer.error());
  s->samlAuthenticator_ = std::move(*customer);
  return s;
}

model::LoginParams AuthService::LoginPasswordParams() const { return {.Enabled = cfg_.Auth().LoginPassword}; }

model::LoginParams AuthService::AzureOAuthLoginParams() const {
  model::LoginParams p{.Enabled = cfg_.Auth().AzureOAuthLoginEnabled};
  p.WithParam("tenant", cfg_.Auth().AzureTenantID).WithParam("clientId", cfg_.Auth().AzureClientID);
  return p;
}

std::optional<model::LoginParams> AuthService::AzureSAMLLoginParams() const {
  if (!azureSAML_) return std::nullopt;
  model::LoginParams p = azureSAML_->IdpParams();
  p.Enabled = cfg_.Auth().AzureSAMLLoginEnabled;
  return p;
}

model::LoginParams AuthService::GoogleLoginParams() const {
  model::LoginParams p{.Enabled = cfg_.Auth().GoogleLoginEnabled};
  p.WithParam("clientId", cfg_.Auth().GoogleWebClientID);
  return p;
}

model::LoginParams AuthService::OktaLoginParams() const {
  model::LoginParams p{.Enabled = cfg_.Auth().OktaLoginEnabled};
  p.WithParam("clientId", cfg_.Auth().OktaClientID).WithParam("domain", cfg_.Auth().OktaDomain);
  return p;
}

model::LoginParams AuthService::AppleLoginParams() const {
  model::LoginParams p{.Enabled = cfg_.Auth().AppleLoginEnabled};
  p.WithParam("clientId", cfg_.Auth().AppleClientId);
  return p;
}

model::LoginParams AuthService::FacebookLoginParams() const {
  model::LoginParams p{.Enabled = cfg_.Auth().FacebookLoginEnabled};
  p.WithParam("clientId", cfg_.Auth().FacebookWebClientID);
  return p;
}

model::LoginParams AuthService::VkLoginParams() const {
  model::LoginParams p{.Enabled = cfg_.Auth().VkLoginEnabled};
  p.WithParam("clientId", cfg_.Auth().VKWebClientID);
  return p;
}

model::LoginParams AuthService::BrevikLoginParams() const { return {.Enabled = true}; }

model::LoginTypes AuthService::GetLoginTypes() const {
  model::LoginTypes t;
  t.LoginPassword = LoginPasswordParams();
  if (!cfg_.App().AppProjectName.empty()) {
    t.Brevik = BrevikLoginParams();
    return t;
  }
  t.AzureOAuth = AzureOAuthLoginParams();
  t.AzureSAML = AzureSAMLLoginParams();
  t.GooglePlus = GoogleLoginParams();
  t.Apple = AppleLoginParams();
  t.Facebook = FacebookLoginParams();
  t.Vk = VkLoginParams();
  t.Okta = OktaLoginParams();
  return t;
}

Result<GoogleTokenInfo> AuthService::VerifyGoogleIDToken(const model::GoogleLoginMobileParams& p) const {
  return tokenVerifier_->VerifyGoogleIDToken(p);
}
std::pair<model::AuthUserInfo, Error> AuthService::GetUserInfoByGoogleToken(model::DBContext&, const std::string& token) const {
  return auth::GetUserInfoByGoogleToken(cfg_, token, social_);
}
Result<model::AuthUserInfo> AuthService::VerifyVkAccessToken(const model::VKLoginMobileParams& p) const {
  return tokenVerifier_->VerifyVkAccessToken(p);
}
Result<model::AuthUserInfo> AuthService::VerifyAppleAccessToken(model::DBContext& ctx,
                                                                const model::AppleLoginMobileParams& p) const {
  return tokenVerifier_->VerifyAppleAccessToken(ctx.GetContext(), p);
}
Result<model::AuthUserInfo> AuthService::VerifyFbAccessToken(const model::FBLoginMobileParams& p) const {
  return tokenVerifier_->VerifyFbAccessToken(p);
}
Result<model::AuthUserInfo> AuthService::GetUserInfoFromVkByCode(model::DBContext& ctx, const std::string& code) const {
  return userInfo_->GetUserInfoFromVkByCode(ctx.GetContext(), code);
}
Result<model::AuthUserInfo> AuthService::GetUserInfoFromFacebookByCode(model::DBContext& ctx,
                                                                       const std::string& code) const {
  return userInfo_->GetUserInfoFromFacebookByCode(ctx.GetContext(), code);
}
Result<model::AuthAzureUserInfo> AuthService::GetUserInfoFromAzureByCode(model::DBContext& ctx,
                                                                         const std::string& code) const {
  return userInfo_->GetUserInfoFromAzureByCode(ctx.GetContext(), code);
}
Result<model::OktaRedirectInfo> AuthService::GenerateOktaAuthURL(model::DBContext& ctx) const {
  if (!okta_) return Fail(Disabled("okta"));
  return okta_->GenerateAuthURL(ctx.GetContext());
}
Result<model::AuthUserInfo> AuthService::GetUserInfoFromOktaByCode(model::DBContext& ctx,
                                                                   const model::OktaAuthCallbackParams& p) const {
  if (!okta_) return Fail(Disabled("okta"));
  return okta_->GetUserInfoFromOktaByCode(ctx.GetContext(), p);
}
Result<model::OIDCRedirectInfo> AuthService::GetReveDUAuthRedirectURL() const {
  if (!revedu_) return Fail(Disabled("revedu"));
  return revedu_->GetAuthRedirectURL();
}
Result<model::ReveDUUserInfo> AuthService::GetUserInfoFromReveDUByCode(model::DBContext& ctx,
                                                                       const ReveDUCallbackParams& p) const {
  if (!revedu_) return Fail(Disabled("revedu"));
  return revedu_->GetUserInfoFromReveDUByCode(ctx.GetContext(), p);
}
Result<AzureLoginRequest> AuthService::NewAzureSAMLLoginRequest() const {
  if (!azureSAML_) return Fail(Disabled("azure.saml"));
  return azureSAML_->NewLoginRequest();
}
Result<SamlAssertionInfo> AuthService::AzureSAMLRegistration(model::DBContext& ctx, std::string_view samlResponse,
                                                             std::string_view browserMark) const {
  if (!azureSAML_) return Fail(Disabled("azure.saml"));
  return azureSAML_->RegisterUser(ctx, samlResponse, browserMark);
}
Result<SamlAssertionInfo> AuthService::GetUserInfoByAzureSAML(model::DBContext& ctx, const std::string& requestID,
                                                              std::string_view browserMark) const {
  if (!azureSAML_) return Fail(Disabled("azure.saml"));
  return azureSAML_->GetUserInfo(ctx, requestID, browserMark);
}
Result<model::AuthUserInfo> AuthService::ProcessSAMLResponse(const Context& ctx, std::string_view samlResponse) const {
  return samlAuthenticator_->ProcessSAMLResponse(ctx, samlResponse);
}

model::AuthUserInfo AuthService::GetUserInfoByCustomerID(const std::string& customerID) const {
  return CustomerUserInfo(customerID, customerID, samlAuthenticator_->MailDomain());
}

}  // namespace zc::services::auth

ZC_JSON_INSTANTIATE(zc::model::LoginTypes);
