// A Google service account: the members of its credentials file (JSON) that sign in, and the
// OAuth access token it gets from its token endpoint by an RS256-signed assertion (the JWT bearer
// grant), kept until a minute before it lapses.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/jwt/jwks.h"

namespace zc::googleauth {

// Google's token endpoint, for a credentials file that names none.
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

struct ServiceAccount {
  std::string project_id, client_email, private_key, private_key_id, token_uri;
};

// Whether a Google endpoint may be given a secret (a signed grant, an access token): an https
// address, or plain http to this machine only (127.0.0.1, localhost, [::1]).
bool SafeEndpoint(std::string_view url);

// The members of a credentials file; "not a JSON object" for anything else. A missing token_uri
// is Google's.
Result<ServiceAccount> ReadServiceAccount(std::string_view json);

class TokenSource {
 public:
  // Needs client_email and a PEM RSA private_key; the token endpoint must be https, or http on a
  // loopback address (the assertion and the token it buys are secrets).
  static Result<std::shared_ptr<TokenSource>> New(const ServiceAccount& account, std::string scope,
                                                  std::chrono::seconds timeout);

  // The access token for the scope: the one at hand, or a new one from the token endpoint.
  Result<std::string> AccessToken(const Context& ctx);

 private:
  TokenSource(const ServiceAccount& account, jwt::PKey key, std::string scope, std::chrono::seconds timeout);

  std::string client_email_, key_id_, token_uri_, scope_;
  jwt::PKey key_;
  httpclient::Client client_;
  std::mutex mu_;
  std::string access_;
  std::chrono::steady_clock::time_point access_until_;
};

}  // namespace zc::googleauth
