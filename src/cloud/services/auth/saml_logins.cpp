#include "cloud/services/auth/saml_logins.h"

#include "cloud/model/apperror/apperror.h"

namespace zc::services::auth {

namespace {

constexpr auto kParkedLoginLifetime = std::chrono::seconds(30);

Error NotInAudience() {
  return apperror::NewForbiddenError("errors.user.login.saml.not.in.audience", "user login saml not in audience");
}

std::string FirstValue(const saml::AssertionInfo& info, const std::string& name) {
  auto it = info.Values.find(name);
  return it == info.Values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

Result<std::unique_ptr<SAMLAuthenticator>> SAMLAuthenticator::New(const std::string& basePath,
                                                                  const std::string& prodPath,
                                                                  const CustomerSAMLSettings& settings,
                                                                  std::function<int64_t()> unixNow) {
  std::vector<const CustomerIdP*> chosen;
  if (basePath.find(prodPath) != std::string::npos) {
    chosen = {&settings.Production};
  } else {
    chosen = {&settings.QualityTest, &settings.AcceptanceTest};
  }
  auto a = std::make_unique<SAMLAuthenticator>();
  a->mailDomain_ = settings.MailDomain;
  for (const CustomerIdP* idp : chosen) {
    if (idp->Certificate.empty()) continue;
    auto sp = saml::ServiceProvider::New({.AssertionConsumerURL = basePath + "/api/v1/users/loginBySAML",
                                          .IdPEntityID = idp->Issuer,
                                          .IdPCertificates = {idp->Certificate},
                                          .UnixNow = unixNow});
    if (!sp) return Fail(Errorf("failed make SAML service provider for {}: {}", idp->Issuer, sp.error()));
    a->sps_.push_back(std::move(*sp));
  }
  return a;
}

Result<model::AuthUserInfo> SAMLAuthenticator::ProcessSAMLResponse(std::string_view base64Response) const {
  std::optional<saml::AssertionInfo> info;
  for (const auto& sp : sps_) {
    auto got = sp->RetrieveAssertionInfo(base64Response);
    if (got) {
      info = std::move(*got);
      break;
    }
  }
  if (!info) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden"));
  if (info->NotInAudience) return Fail(NotInAudience());
  const std::string customerID = FirstValue(*info, "TAZO_CUSTOMER_ID");
  // Without the customer id there is no one to log in.
  if (customerID.empty()) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden"));
  model::AuthUserInfo user;
  user.Name = FirstValue(*info, "name");
  user.RODERCustomerID = customerID;
  user.Email = customerID + "@" + mailDomain_;
  return user;
}

Result<std::shared_ptr<AzureSAMLRegistrationService>> AzureSAMLRegistrationService::New(
    const log::Logger& logger, const cloud::config::Config& cfg, redis::ClientPtr redis,
    const httpclient::Client* client, std::function<int64_t()> unixNow) {
  logger.Debug("init AzureSAMLRegistrationService");
  const auto& auth = cfg.Auth();
  if (!auth.AzureSAMLLoginEnabled) {
    logger.WithField("enabled", false).Debug("AzureSAMLLogin is turned off");
    return std::shared_ptr<AzureSAMLRegistrationService>();
  }
  if (auth.AzureSAMLSkipSignatureValidation) {
    logger.Error("AZURE_SAML_SKIP_SIGNATURE_VALIDATION is set and ignored: Azure SAML signatures are always checked");
  }
  logger.Debug("init AzureSAMLProvider");
  const httpclient::Client& http = client ? *client : httpclient::NoRedirectHTTPClient();
  httpclient::Request req;
  req.url = auth.AzureSAMLMetadataUrl;
  auto resp = http.Do(req);
  Result<saml::IdPMetadata> md = Fail(NewError("no metadata"));
  if (resp && resp->status_code == 200) md = saml::ParseIdPMetadata(resp->body);
  if (!resp || resp->status_code != 200 || !md) {
    logger.WithError(!resp ? resp.error() : !md ? md.error() : NewError(resp->body)).Error("failed get Azure metadata");
    return Fail(NewError("error.initiate.Azure.SAML.provider"));
  }
  logger.Debug("got metadata from Azure");
  std::string cloud = cfg.App().BasePath;
  if (!cloud.starts_with("http://") && !cloud.starts_with("https://")) cloud = "http://" + cloud;
  auto sp = saml::ServiceProvider::New({.AssertionConsumerURL = cloud + "/api/v1" + "/azureSaml/acs",
                                        .IdPEntityID = md->EntityID,
                                        .IdPCertificates = md->Certificates,
                                        .ExpectedAudience = auth.AzureSAMLEntityId,
                                        .IdPSSOURL = md->SSOURL,
                                        .IdPSLOURL = md->SLOURL,
                                        .UnixNow = std::move(unixNow)});
  if (!sp) {
    logger.WithError(sp.error()).Error("failed make Azure SAML provider");
    return Fail(NewError("error.initiate.Azure.SAML.provider"));
  }
  logger.WithField("url", md->SSOURL).Debug("SSO login url");
  logger.WithField("url", md->SLOURL).Debug("SLO logout url");
  logger.WithField("url", (*sp)->Config().AssertionConsumerURL).Debug("expected SAML assertion handler on");
  auto s = std::make_shared<AzureSAMLRegistrationService>();
  s->logger_ = logger;
  s->sp_ = std::move(*sp);
  s->loginStore_ = kvstore::NewKVStore<SamlAssertionInfo>(std::move(redis), kvstore::kAzureSAMLLoginStorePrefix);
  return s;
}

Result<SamlAssertionInfo> AzureSAMLRegistrationService::RetrieveAssertionInfo(const saml::AssertionInfo& info) const {
  if (info.NotInAudience) return Fail(NotInAudience());
  if (info.NameID.empty()) {
    return Fail(apperror::NewValidationError("error.azure.saml.response.has.empty.nameId",
                                             "empty nameId in Azure SAML assertion response"));
  }
  std::string email = FirstValue(info, kAzureEmailClaim);
  if (email.empty()) {
    return Fail(apperror::NewValidationError("error.azure.saml.response.no.email.in.response",
                                             "no email in Azure SAML assertion response"));
  }
  return SamlAssertionInfo{info.NameID, email};
}

Result<SamlAssertionInfo> AzureSAMLRegistrationService::RegisterUser(model::DBContext& ctx,
                                                                    std::string_view base64Response) {
  logger_.Debug("start registering user by processing saml assertion response from Azure");
  auto raw = sp_->RetrieveAssertionInfo(base64Response);
  if (!raw) {
    // An assertion outside its validity time is refused like any other it may not use.
    if (Is(raw.error(), saml::ErrOutsideValidity())) {
      return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden", raw.error()));
    }
    return Fail(raw.error());
  }
  logger_.WithField("requestCode", raw->InResponseTo).Debug("got request code from samlResponse");
  auto info = RetrieveAssertionInfo(*raw);
  if (!info) return Fail(info.error());
  if (raw->InResponseTo.empty()) {
    return Fail(apperror::NewValidationError("error.azure.saml.no.user.info.related.to.requested.code", ""));
  }
  if (auto err = loginStore_->Save(ctx.GetContext(), raw->InResponseTo, *info, kParkedLoginLifetime); err) {
    return Fail(err);
  }
  logger_.Debug("record user to login store in wait for login attempt");
  return info;
}

Result<SamlAssertionInfo> AzureSAMLRegistrationService::GetUserInfo(model::DBContext& ctx, const std::string& requestID) {
  // One collection wins: the entry is read and removed at once.
  auto info = loginStore_->Take(ctx.GetContext(), requestID);
  if (!info) {
    if (Is(info.error(), model::ErrEntityNotFound())) {
      return Fail(apperror::NewValidationError("error.azure.saml.no.user.info.related.to.requested.code", "",
                                               info.error()));
    }
    return Fail(info.error());
  }
  return info;
}

model::LoginParams AzureSAMLRegistrationService::IdpParams() const {
  model::LoginParams p;
  p.WithParam("entityId", sp_->Config().ExpectedAudience)
      .WithParam("loginUrl", sp_->Config().IdPSSOURL)
      .WithParam("logoutUrl", sp_->Config().IdPSLOURL);
  return p;
}

SamlProviderParams AzureSAMLRegistrationService::ProviderParams() const {
  return {sp_->Config().ExpectedAudience, sp_->Config().IdPSSOURL, sp_->Config().IdPSLOURL};
}

}  // namespace zc::services::auth
