// SAML 2.0 service providers: the identity provider's Base64 response is read by lasso, and its
// XML signature (of the whole response, or of its one assertion) is always checked with xmlsec
// against the provider's certificates; an unsigned or badly signed response is refused, and so is
// an assertion outside its validity time. What the caller learns: the name id, the attributes,
// the request id it answers, and whether the assertion is addressed to the expected audience.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace zc::services::auth::saml {

struct ServiceProviderConfig {
  std::string AssertionConsumerURL;
  // The identity provider's entity id: the response's issuer must be it.
  std::string IdPEntityID;
  // Signing certificates of the identity provider, standard Base64 of DER.
  std::vector<std::string> IdPCertificates;
  // Empty: the audience is not looked at.
  std::string ExpectedAudience;
  std::string IdPSSOURL, IdPSLOURL;
  // Tolerated clock difference at the ends of the validity time.
  std::chrono::seconds ClockSkew{180};
  std::function<int64_t()> UnixNow;  // tests
};

struct AssertionInfo {
  std::string AssertionID;  // the signed assertion's ID
  // The end of the assertion's validity (Unix seconds): the earliest NotOnOrAfter of its
  // conditions and of its bearer confirmation. An assertion has one, or it is refused.
  int64_t NotOnOrAfter = 0;
  std::string NameID;
  std::string InResponseTo;
  std::map<std::string, std::vector<std::string>> Values;  // attribute name -> values
  bool NotInAudience = false;
};

// The refusals a caller may tell apart.
const Error& ErrSignature();         // "saml: response is not signed by the identity provider"
const Error& ErrOutsideValidity();   // "saml: assertion is outside its validity time"

class ServiceProvider {
 public:
  static Result<std::unique_ptr<ServiceProvider>> New(ServiceProviderConfig cfg);
  ~ServiceProvider();

  // Decodes, checks and reads a response: destination and the bearer confirmation's recipient
  // (each when present) equal to the assertion consumer URL, the request the confirmation answers
  // (when named) the one the response names, version "2.0", the issuer, a success status, exactly
  // one assertion, the signature, NotBefore/NotOnOrAfter of the conditions and of the bearer
  // confirmation (one of which must bound the assertion's validity, or it could be used for ever).
  Result<AssertionInfo> RetrieveAssertionInfo(std::string_view base64Response) const;

  const ServiceProviderConfig& Config() const { return cfg_; }

 private:
  explicit ServiceProvider(ServiceProviderConfig cfg) : cfg_(std::move(cfg)) {}
  ServiceProviderConfig cfg_;
  std::string spMetadata_, idpMetadata_;
  mutable std::mutex mu_;
};

// The SAML metadata of an identity provider: entity id, first single-sign-on and single-logout
// locations, every X.509 certificate of its key descriptors.
struct IdPMetadata {
  std::string EntityID, SSOURL, SLOURL;
  std::vector<std::string> Certificates;
};
Result<IdPMetadata> ParseIdPMetadata(std::string_view xml);

}  // namespace zc::services::auth::saml
