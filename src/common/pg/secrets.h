// Secrets at rest.
//
// Two kinds of secret are kept in tables:
// - secrets that must be handed on readable later (a VMS password, a device password, a TOTP
//   secret): kept encrypted with the sensitive-data key, as lower-case hex of a random 16-byte
//   IV followed by the AES-CFB ciphertext (the value form of common/crypto/encryption.h);
// - tokens that are only ever compared: refresh tokens kept as the SHA-256 of the token in
//   lower-case hex, confirmation tokens (short random texts mailed in links) as a keyed digest
//   (TokenDigest), so that the table never holds a usable token.
// Columns of the first kind are marked kSealed in their record's column form: a plain value
// written there fails the statement.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::pg {

class SecretBox {
 public:
  // key_hex: the sensitive-data key, 32, 48 or 64 hex digits. A key of another size fails.
  static Result<SecretBox> New(std::string key_hex);

  // The encrypted form of plain; the empty text stays empty (a secret that is not kept).
  Result<std::string> Seal(std::string_view plain) const;
  // The readable form of a sealed value; the empty text stays empty. A value that is not in the
  // sealed form fails.
  Result<std::string> Open(std::string_view sealed) const;
  // The keyed digest of a single-use token kept only for comparison (a confirmation link's
  // token): HMAC-SHA256 as 64 lower-case hex digits, keyed with a key derived from the
  // sensitive-data key, so that neither a reader of the table nor one who guesses the token's
  // alphabet can make or use a stored value without the server's key.
  std::string TokenDigest(std::string_view token) const;

 private:
  SecretBox(std::string key_hex, std::string digest_key)
      : key_hex_(std::move(key_hex)), digest_key_(std::move(digest_key)) {}
  std::string key_hex_;
  std::string digest_key_;
};

// Whether v has the sealed form: lower-case hex, an IV and at least one byte.
bool IsSealedSecret(std::string_view v);

// Refuses a readable value bound for a column of encrypted secrets: nil for the empty text and
// for a value in the sealed form, else "pg: column \"<column>\" keeps secrets only in encrypted
// form".
Error CheckSealed(std::string_view column, std::string_view value);

// SHA-256 of token as 64 lower-case hex digits.
std::string TokenHash(std::string_view token);

}  // namespace zc::pg
