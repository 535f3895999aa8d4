// RS256-signed compact JWS tokens.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/crypto/encryption.h"
#include "common/error.h"

namespace zc::httpclient {

// The claims of the token the back end issues for VMS servers; JSON keys in this order: "iss",
// "sub", "aud", "exp", "nbf", "iat", "jti" (each left out when empty; times in whole seconds
// since the Unix epoch), then "Type", "Version" and "lgn".
struct ZarnexNextClaims {
  std::string Issuer;
  std::string Subject;
  std::string Audience;
  int64_t ExpiresAt = 0;
  int64_t NotBefore = 0;
  int64_t IssuedAt = 0;
  std::string ID;
  std::string Type;
  std::string Version;
  std::string Login;
};

std::string ClaimsJSON(const ZarnexNextClaims& c);

// A token that carries a user's login to a domain's VMS servers: "iss" "thirdparty/Reroz",
// "iat" now, "exp" now plus the lifetime, "Version" "v1", "Type" "vmssec", "lgn" the login.
Result<std::string> CreateJWSToken(const encryption::RSAKey& key, std::chrono::seconds lifetime,
                                   std::string_view login);

// Signs a claims object (compact JSON text) with the header {"alg":"RS256","typ":"JWT"}.
Result<std::string> CreateRS256JWTToken(const encryption::RSAKey& key, std::string_view claims_json);

// Base64 URL encoding without padding, as JWS uses it.
std::string Base64URL(std::string_view data);

}  // namespace zc::httpclient
