// The two SAML logins: the customer's own identity providers post an unsolicited response
// (SAMLAuthenticator), and Microsoft Azure answers a login the web client started; its identity
// is parked for 30 seconds under the request id and collected once (AzureSAMLRegistrationService).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/login/login.h"
#include "cloud/services/auth/saml.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/msgpack/msgpack.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::services::auth {

// A parked Azure identity (MessagePack under "AzureSAMLLoginStore:<request id>").
struct SamlAssertionInfo {
  std::string NameId;
  std::string Email;
  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"NameId", &SamlAssertionInfo::NameId},
                           msgpack::Field{"Email", &SamlAssertionInfo::Email});
  }
};

struct SamlProviderParams {
  std::string AudienceURI, IdentityProviderSSOURL, IdentityProviderSLOURL;
};

// One trusted customer identity provider: its issuer URL and signing certificate (Base64 DER).
struct CustomerIdP {
  std::string Issuer;
  std::string Certificate;
};

// The customer's providers: production, and the acceptance- and quality-test ones.
struct CustomerSAMLSettings {
  CustomerIdP Production, AcceptanceTest, QualityTest;
  std::string MailDomain;  // the customer's users get "<customer id>@<domain>"
};

class SAMLAuthenticator {
 public:
  // The production provider when basePath contains prodPath (so an empty prodPath chooses it),
  // else the quality-test and then the acceptance-test provider. Providers without a
  // certificate are left out.
  static Result<std::unique_ptr<SAMLAuthenticator>> New(const std::string& basePath, const std::string& prodPath,
                                                        const CustomerSAMLSettings& settings,
                                                        std::function<int64_t()> unixNow = {});

  // The first provider whose check passes wins; none: ForbiddenError "error.forbidden"; an
  // assertion for another audience: "errors.user.login.saml.not.in.audience".
  Result<model::AuthUserInfo> ProcessSAMLResponse(std::string_view base64Response) const;

  size_t Providers() const { return sps_.size(); }

 private:
  std::vector<std::unique_ptr<saml::ServiceProvider>> sps_;
  std::string mailDomain_;
};

class AzureSAMLRegistrationService {
 public:
  // None when Azure SAML login is off. The metadata is fetched from AzureSAMLMetadataUrl (its
  // failure: "error.initiate.Azure.SAML.provider"). Signatures are always checked, whatever
  // AZURE_SAML_SKIP_SIGNATURE_VALIDATION says (an error line at start tells that it is ignored).
  static Result<std::shared_ptr<AzureSAMLRegistrationService>> New(const log::Logger& logger,
                                                                   const cloud::config::Config& cfg,
                                                                   redis::ClientPtr redis,
                                                                   const httpclient::Client* client = nullptr,
                                                                   std::function<int64_t()> unixNow = {});

  // Checks the identity provider's response and parks the identity for 30 seconds under the
  // request id it answers.
  Result<SamlAssertionInfo> RegisterUser(model::DBContext& ctx, std::string_view base64Response);
  // Takes the parked identity once; a missing or expired one is the ValidationError
  // "error.azure.saml.no.user.info.related.to.requested.code".
  Result<SamlAssertionInfo> GetUserInfo(model::DBContext& ctx, const std::string& requestID);
  // "entityId", "loginUrl", "logoutUrl".
  model::LoginParams IdpParams() const;
  SamlProviderParams ProviderParams() const;

  Result<SamlAssertionInfo> RetrieveAssertionInfo(const saml::AssertionInfo& info) const;

 private:
  log::Logger logger_;
  std::unique_ptr<saml::ServiceProvider> sp_;
  std::shared_ptr<kvstore::KVStore<SamlAssertionInfo>> loginStore_;
};

// The attribute of the e-mail address in Azure's assertions.
inline constexpr const char* kAzureEmailClaim = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress";

}  // namespace zc::services::auth
