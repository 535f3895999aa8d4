// A client of a Google API that signs its calls in with a service account: each call is a JSON
// POST carrying the account's OAuth access token (TokenSource) as bearer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/googleauth/service_account.h"
#include "common/httpclient/client.h"

namespace zc::googleauth {

class APIClient {
 public:
  // Each call is limited to timeout and never follows a redirect (the bearer stays with the API).
  APIClient(std::shared_ptr<TokenSource> tokens, std::chrono::seconds timeout);

  // POSTs the JSON body to url with "Authorization: Bearer <access token>". A token that cannot
  // be had fails as "<token_failure>: <cause>" and nothing is sent; a call that gets no answer
  // fails with the HTTP client's error. Any answer, whatever its status, is given back: what a
  // status means is the caller's (each API words its refusals in its own way).
  Result<httpclient::Response> PostJSON(const Context& ctx, const std::string& url, std::string body,
                                        std::string_view token_failure) const;

 private:
  std::shared_ptr<TokenSource> tokens_;
  httpclient::Client client_;
};

}  // namespace zc::googleauth
