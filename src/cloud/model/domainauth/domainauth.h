// Authorization of requests that VMS installations (domains) send: a domain token, or without
// one an HMAC-SHA256 signature over the body and the request URI keyed with the domain's secret
// (headers X-ZarnexReroz-DomainId and X-ZarnexReroz-Sign). Also the signature functions that
// other parts share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "cloud/model/domain.h"
#include "cloud/model/zccontext/services.h"
#include "cloud/model/zccontext/zccontext.h"
#include "common/error.h"
#include "common/http/http.h"

namespace zc::model {

inline constexpr std::string_view kHeaderDomainID = "X-ZarnexReroz-DomainId";
inline constexpr std::string_view kHeaderSign = "X-ZarnexReroz-Sign";

class DomainAuthHandler {
 public:
  explicit DomainAuthHandler(Services& services) : services(&services) {}

  // A token (Authorization or the query's authToken) decides alone; without one the request
  // must be signed. On success the domain is stored in the context and the rest of the chain
  // runs; on failure the error is answered and the chain stops.
  void CheckDomainAuthorization(ZCContext& c);
  // Signed requests only.
  void CheckHmacV2(ZCContext& c);

  ZCHandler Func() {
    return [this](ZCContext& c) { CheckDomainAuthorization(c); };
  }
  ZCHandler HmacFunc() {
    return [this](ZCContext& c) { CheckHmacV2(c); };
  }

 private:
  void checkDomainJWT(ZCContext& c, const std::string& token);
  Result<std::shared_ptr<Domain>> loadDomainFromHeader(ZCContext& c);
  void proceed(ZCContext& c, std::shared_ptr<Domain> d);

  Services* services;
};

// Whether two secrets are equal, compared in constant time.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// URL-safe Base64 with padding of HMAC-SHA1 (28 characters) and HMAC-SHA256 (44 characters).
std::string CalculateSign(std::string_view secret, std::string_view payload);
std::string CalculateSignV2(std::string_view secret, std::string_view payload);

// The text a signed form is signed over: the first values of every name but "sign", in byte
// order of the names, joined without separator; and the first value of "sign". The error is
// always nil.
std::tuple<std::string, std::string, Error> ExtractParamsForSign(const http::Values& form);

}  // namespace zc::model
