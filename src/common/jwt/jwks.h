// Asymmetric compact JWS: RS256 and ES256 signatures checked against a JSON Web Key set (RFC
// 7517) as identity providers publish it, and made with a private key (test providers, the
// Apple client secret).
//
// A token names its key by "kid"; the key must also fit the algorithm (an RSA key for RS256, a
// P-256 key for ES256), and the algorithm must be one the caller allows, so a token cannot pick
// a weaker check ("none", HMAC with a public key as secret).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct evp_pkey_st;

namespace zc::jwt {

using PKey = std::shared_ptr<evp_pkey_st>;

struct JWK {
  std::string Kid;
  std::string Kty;  // "RSA" or "EC"
  std::string Alg;  // may be empty
  PKey Key;
};

class KeySet {
 public:
  // {"keys": [...]}: keys of other types or curves, and keys that do not read, are skipped.
  static Result<KeySet> Parse(std::string_view json);
  const std::vector<JWK>& Keys() const { return keys_; }
  void Add(JWK key) { keys_.push_back(std::move(key)); }

 private:
  std::vector<JWK> keys_;
};

struct VerifiedJWS {
  std::string HeaderJSON;
  std::string PayloadJSON;
};

// Checks the signature of a compact JWS whose header names one of algs ("RS256", "ES256") with
// the key of the header's "kid" (any fitting key when the token names none). Errors:
// "malformed jwt: ...", "unexpected signature algorithm \"%s\"; expected %s",
// "no key of the key set fits the token", "failed to verify signature".
Result<VerifiedJWS> VerifyJWS(std::string_view token, const KeySet& keys, const std::vector<std::string>& algs);

// The payload JSON of a compact JWS, unchecked: only for tokens received straight from the
// issuer over a checked connection.
Result<std::string> UnverifiedPayload(std::string_view token);

// Signs payloadJSON with headerJSON ({"alg": "RS256" or "ES256", ...}) and key.
Result<std::string> SignJWS(std::string_view headerJSON, std::string_view payloadJSON, const PKey& key, std::string_view alg);

// The first PEM block of pem as a private key (PKCS #8 or the traditional forms).
// Error without a block: "empty block after decoding".
Result<PKey> ParsePrivateKeyPEM(std::string_view pem);

// New test and signing keys: RSA 2,048 bits, EC P-256.
Result<PKey> GenerateRSAKey();
Result<PKey> GenerateP256Key();

// The public JWK JSON object of a key ({"kty","kid","alg","use":"sig", ...}).
Result<std::string> PublicJWK(const PKey& key, std::string_view kid, std::string_view alg);

// OpenID Connect's at_hash of an access token for alg: the left half of its SHA-256, Base64url.
std::string AccessTokenHash(std::string_view accessToken);

}  // namespace zc::jwt
