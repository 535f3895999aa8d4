// The two SAML logins: the customer's own identity providers post an unsolicited response
// (SAMLAuthenticator), and Microsoft Azure answers a login request this back end issued for the
// web client; its identity is parked for 30 seconds under the request id and collected once
// (AzureSAMLRegistrationService). Each signed assertion serves one login.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/login/login.h"
#include "cloud/services/auth/saml.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/msgpack/msgpack.h"
#include "common/error.h"
#include "common/http/cookies.h"
#include "common/httpclient/client.h"
#include "common/log.h"
#include "common/redis/client.h"
#include "common/redis/cmd_exec.h"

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

// "saml: the assertion was used before" (Is-comparable): a response sent a second time.
const Error& ErrAssertionReplayed();
// "saml: the response answers no login request this back end issued" (Is-comparable).
const Error& ErrRequestNotIssued();

// The assertions already used, each remembered until it expires, so that a signed response
// serves one login: in Redis when a client is given ("SAMLUsedAssertions:<assertion id>", SET NX
// with the assertion's remaining lifetime, shared by every back-end process), else in this
// process's memory (dropped as they expire). Safe for concurrent use.
class UsedAssertions {
 public:
  explicit UsedAssertions(redis::ClientPtr redis, std::function<int64_t()> unixNow = {});
  // nil for the first use of the assertion (its end of validity notOnOrAfter, Unix seconds, with
  // skew added); ErrAssertionReplayed() for a later one; Redis's error when it cannot tell.
  Error Use(const Context& ctx, const std::string& assertionID, int64_t notOnOrAfter, std::chrono::seconds skew);

 private:
  std::optional<redis::RedisCmdExec> redis_;
  std::function<int64_t()> unixNow_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> memory_;  // id -> Unix second it may be forgotten
  std::multimap<int64_t, std::string> expiries_;
};

// Ids of the Azure login requests this back end issues, recognised by every back-end process of
// the installation without keeping them: "_", 16 hex digits of the issue time (Unix seconds), 32
// of a random number and 32 of an HMAC-SHA-256 over both, keyed with a key derived from the
// sensitive-data key. An id is good for kRequestLifetime after its issue.
class LoginRequestIDs {
 public:
  static constexpr std::chrono::seconds kRequestLifetime{15 * 60};
  // keyHex: the sensitive-data key (hex).
  static Result<LoginRequestIDs> New(std::string_view keyHex);
  std::string Issue(int64_t nowUnix) const;
  bool Issued(std::string_view id, int64_t nowUnix) const;
  // The mark that the browser which asked for the request keeps (in a cookie): the answer is
  // taken, and the identity collected, only from that browser. 64 hex digits of an HMAC over the
  // id with a key of its own, so it is not to be had from the id.
  std::string BrowserMark(std::string_view id) const;
  // Whether the browser's cookie (the marks of its last requests, "."-separated) holds id's mark.
  bool Marks(std::string_view id, std::string_view marks) const;
  // The cookie's value once a browser that holds `marks` asks for another request: its mark first,
  // then the kMarksKept - 1 newest it held, so that a login begun in another tab meanwhile still
  // ends.
  static constexpr size_t kMarksKept = 4;
  static std::string WithMark(std::string_view marks, std::string_view mark);

 private:
  explicit LoginRequestIDs(std::string key, std::string markKey) : key_(std::move(key)), markKey_(std::move(markKey)) {}
  std::string Mac(std::string_view text) const;
  std::string key_, markKey_;
};

// A login request for Azure: the id the response must answer and the identity provider's sign-in
// URL that carries the request (HTTP-Redirect binding: the AuthnRequest deflated, in Base64, as
// the query parameter SAMLRequest).
struct AzureLoginRequest {
  std::string RequestID;
  std::string LoginURL;
  std::string BrowserMark;  // for the asking browser's cookie
};

// The refusal of an Azure answer posted, or a parked identity collected, by another browser than
// the one that asked for the login request.
const Error& ErrOtherBrowser();

// The cookie that keeps a login request's browser mark, set with the request (for the request's
// lifetime, and sent with the identity provider's cross-site post of its answer: SameSite=None),
// read by the assertion route and the collection.
inline constexpr std::string_view kAzureSAMLBrowserCookie = http::kAzureSAMLBrowserCookie;

// Who a customer of the operator is in the cloud: the e-mail "<customer id>@<mail domain>", the
// name given (the customer id when empty) and the customer id.
model::AuthUserInfo CustomerUserInfo(const std::string& customerID, std::string name, std::string_view mailDomain);

class SAMLAuthenticator {
 public:
  // The production provider when basePath contains prodPath (so an empty prodPath chooses it),
  // else the quality-test and then the acceptance-test provider. Providers without a
  // certificate are left out.
  // used: where the assertions already used are remembered (one of this authenticator's own,
  // in memory, when none).
  static Result<std::unique_ptr<SAMLAuthenticator>> New(const std::string& basePath, const std::string& prodPath,
                                                        const CustomerSAMLSettings& settings,
                                                        std::function<int64_t()> unixNow = {},
                                                        std::shared_ptr<UsedAssertions> used = nullptr);

  // The first provider whose check passes wins; none: ForbiddenError "error.forbidden"; an
  // assertion for another audience: "errors.user.login.saml.not.in.audience"; an assertion used
  // before: "error.forbidden" (its cause ErrAssertionReplayed()).
  Result<model::AuthUserInfo> ProcessSAMLResponse(const Context& ctx, std::string_view base64Response) const;

  size_t Providers() const { return sps_.size(); }
  const std::string& MailDomain() const { return mailDomain_; }

 private:
  std::vector<std::unique_ptr<saml::ServiceProvider>> sps_;
  std::string mailDomain_;
  std::shared_ptr<UsedAssertions> used_;
};

class AzureSAMLRegistrationService {
 public:
  // None when Azure SAML login is off. The metadata is fetched from AzureSAMLMetadataUrl (its
  // failure: "error.initiate.Azure.SAML.provider"). Signatures are always checked, whatever
  // AZURE_SAML_SKIP_SIGNATURE_VALIDATION says (an error line at start tells that it is ignored).
  // Request ids are keyed with the sensitive-data key; used assertions are remembered in Redis
  // when a client is given.
  static Result<std::shared_ptr<AzureSAMLRegistrationService>> New(const log::Logger& logger,
                                                                   const cloud::config::Config& cfg,
                                                                   redis::ClientPtr redis,
                                                                   const httpclient::Client* client = nullptr,
                                                                   std::function<int64_t()> unixNow = {});

  // A new login request for the client to send the user to Azure with.
  Result<AzureLoginRequest> NewLoginRequest() const;
  // Checks the identity provider's response and parks the identity for 30 seconds under the
  // request id it answers. Refused ("error.forbidden"): a response to a request this back end did
  // not issue (or issued too long ago), one posted by a browser without the request's mark
  // (ErrOtherBrowser), and an assertion used before.
  Result<SamlAssertionInfo> RegisterUser(model::DBContext& ctx, std::string_view base64Response,
                                         std::string_view browserMark);
  // Takes the parked identity once, for the browser with the request's mark; a missing or expired
  // one, or another browser (which leaves it parked), is the ValidationError
  // "error.azure.saml.no.user.info.related.to.requested.code".
  Result<SamlAssertionInfo> GetUserInfo(model::DBContext& ctx, const std::string& requestID,
                                        std::string_view browserMark);
  // "entityId", "loginUrl", "logoutUrl".
  model::LoginParams IdpParams() const;
  SamlProviderParams ProviderParams() const;

  Result<SamlAssertionInfo> RetrieveAssertionInfo(const saml::AssertionInfo& info) const;

 private:
  log::Logger logger_;
  std::unique_ptr<saml::ServiceProvider> sp_;
  std::shared_ptr<kvstore::KVStore<SamlAssertionInfo>> loginStore_;
  std::optional<LoginRequestIDs> requestIDs_;
  std::shared_ptr<UsedAssertions> used_;
  std::function<int64_t()> unixNow_;
};

// The attribute of the e-mail address in Azure's assertions.
inline constexpr const char* kAzureEmailClaim = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress";

}  // namespace zc::services::auth
