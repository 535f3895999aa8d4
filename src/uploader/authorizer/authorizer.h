// The authorizer: checks request signs, and decides on requests that carry none.
//
// Two kinds, chosen by UPLOADER_AUTHORIZER_TYPE (exact text):
//   "default": unsigned requests are put to the back end's call-back POST <url>/uploader/auth,
//              which answers whether the request may proceed;
//   "test":    no call-back; unsigned requests are refused (403), signs are still checked.
// Both are immutable once built and safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/httpclient/client.h"
#include "uploader/config/config.h"

namespace zc::uploader::authorizer {

// The description of the 403 that refuses an unsigned request under the "test" kind.
inline constexpr std::string_view kSignRequired = "request sign required";

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Decides on a request that carries no sign, from its header fields. nil: it may proceed.
  // Refusals are HTTPErrors (400 or 403); other errors are failures of the decision itself.
  virtual Error Authorize(const Context& ctx, const http::Header& header) const = 0;
  virtual std::string CalculateSign(std::string_view text) const = 0;
  virtual bool ValidateSign(std::string_view sign, std::string_view text) const = 0;
};

// The call-back's answer on success with a quota (200); read, not used further.
struct Quota {
  int64_t dailySize = 0;
  std::string entityId;
  std::string entityType;
  int64_t monthlySize = 0;
};

// The call-back's answer body of 400, 403 and 500.
struct ErrorBody {
  std::string error;
  std::string result;
};

// The time limit of one call-back.
inline constexpr std::chrono::seconds kAuthorizeTimeout{10};

// nil when the request-sign secret can guard the routes: at least 32 bytes; else the reason
// start-up stops, naming UPLOADER_REQUESTS_SIGN_SECRET.
Error CheckSignSecret(const config::Config& cfg);

// Builds the kind named by cfg.AuthorizerType. Errors: a sign secret CheckSignSecret refuses, an
// unknown kind ("unknown authorizer type %q"), or (default kind) an AuthorizerURL that does not
// parse. A null transport means libcurl's.
Result<std::shared_ptr<const Authorizer>> NewAuthorizer(const config::Config& cfg,
                                                        std::shared_ptr<httpclient::Transport> transport = nullptr);

// The JSON body of a call-back: every header field under its canonical name ("Content-Type",
// "X-Uploader-Sign") with the array of its values in order. Host is not a header field here.
std::string HeadersJSON(const http::Header& header);

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case, the
// others lower case; a name with a character outside the token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace zc::uploader::authorizer
