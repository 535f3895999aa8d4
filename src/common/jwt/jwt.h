// Compact JWS tokens signed with HMAC-SHA-256 (header {"alg":"HS256","typ":"JWT"}).
//
// Checking is strict: the header must name "HS256". A token naming any other algorithm ("none",
// another HMAC width, an RSA or EC one) is refused before its signature is looked at, so a
// token can never choose how it is checked.
//
// Error texts follow the widely used Go JWT library, since other programs log and compare them:
//   "token is malformed: token contains an invalid number of segments"
//   "token is malformed: could not base64 decode header: ..."   (also "... claim: ...")
//   "token is malformed: could not JSON decode header: ..."     (also "... claim: ...")
//   "token signature is invalid: signing method RS256 is invalid"
//   "token signature is invalid: signature is invalid"
//   "token signature is invalid: key is invalid"  (an empty secret)
//   "token has invalid claims: token is expired"  (", "-joined with the other time faults)
// Each carries the sentinel of its class (ErrTokenMalformed() ...) as a cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::jwt {

const Error& ErrTokenMalformed();         // "token is malformed"
const Error& ErrTokenSignatureInvalid();  // "token signature is invalid"
const Error& ErrTokenInvalidClaims();     // "token has invalid claims"
const Error& ErrTokenExpired();           // "token is expired"
const Error& ErrTokenUsedBeforeIssued();  // "token used before issued"
const Error& ErrTokenNotValidYet();       // "token is not valid yet"
const Error& ErrSignatureInvalid();       // "signature is invalid"

// The header of every token this module signs.
inline constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// header "." payload "." signature, each Base64url without padding; payload is the claims JSON.
std::string SignHS256(std::string_view payload_json, std::string_view secret);

// The payload JSON of a token whose header names HS256 and whose signature matches secret.
// Does not look at the claims. An empty secret verifies nothing ("token signature is invalid:
// key is invalid").
Result<std::string> VerifyHS256(std::string_view token, std::string_view secret);

// The three time claims, in whole seconds since the Unix epoch; 0 for absent.
struct TimeClaims {
  int64_t ExpiresAt = 0;
  int64_t IssuedAt = 0;
  int64_t NotBefore = 0;
};

// The standard checks against now (seconds): "exp" after now, "iat" and "nbf" not after now.
// nil when all hold; otherwise the joined faults under ErrTokenInvalidClaims().
Error CheckTimes(const TimeClaims& claims, int64_t now_unix);

// Base64url without padding, and its reverse (padding tolerated).
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace zc::jwt
