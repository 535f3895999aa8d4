// Login password hashes.
//
// New hashes are yescrypt ("$y$...") from libcrypt, with the salt inside the hash text, as the
// system's own logins keep them; the salt column is left empty for them. Rows written by earlier
// installations hold lower-case hex of SHA-512 over the salt followed by the password: such a
// hash still verifies, and the caller rewrites it in the new form after a successful login.
// Former passwords (the reuse check) are kept in the same slow form; older entries are unsalted
// SHA-512 hex and are still recognised.
//
// Passwords are hashed as the exact bytes given: no trimming, no case folding, no normalisation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace zc::services::user {

// The longest password a user may be given, in bytes: the VMS copy of the users row keeps at most
// this much (its encrypted hex is 32 + 2n characters of at most 288).
inline constexpr size_t kMaxNewPasswordBytes = 128;

// The prefix of the slow form.
inline constexpr std::string_view kYescryptPrefix = "$y$";

// A new yescrypt hash of password (fresh salt from the OS random source, libcrypt's default cost).
Result<std::string> HashPassword(std::string_view password);
// (hash, salt): the slow hash and the empty salt it needs.
Result<std::pair<std::string, std::string>> GeneratePasswordHashAndSalt(std::string_view password);
// The earlier login form: lower-case hex of SHA-512(salt bytes, then password bytes).
std::string hashPasswordWithSalt(std::string_view password, std::string_view salt);
// The earlier former-password form: lower-case hex of SHA-512(password bytes).
std::string hashPasswordUnsalted(std::string_view password);

struct PasswordMatch {
  bool ok = false;
  bool legacy = false;  // matched the earlier form: rewrite it
};
// Compares in constant time within each form.
PasswordMatch VerifyPassword(std::string_view storedHash, std::string_view salt, std::string_view password);
// Whether password is the one behind a former-password entry (either form).
bool MatchesFormerPassword(std::string_view entry, std::string_view password);

// Whether the password holds at least minLength code points and an upper-case (Lu, Lt), a
// lower-case (Ll), a digit (Nd) and a punctuation or symbol (P, S) character, each code point
// counted in the first class it belongs to.
bool matchPasswordCharRequirements(std::string_view password, int64_t minLength);

}  // namespace zc::services::user
