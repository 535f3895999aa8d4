// Passwords that are only ever compared (shared-link passwords): kept as a salted slow hash in
// libcrypt's yescrypt form ("$y$..."), never in a form that gives the password back.
//
// Older rows hold the unsalted lower-case hex MD5 digest of the password. CheckPassword still
// accepts such a digest and says so, so that the caller replaces it with HashPassword's form at
// the first successful check.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::slowhash {

// A new hash of password with a fresh random salt. Fails for a password that libcrypt cannot
// take (a NUL byte, more than 512 bytes).
Result<std::string> HashPassword(std::string_view password);

struct Check {
  bool ok = false;      // the password matches
  bool legacy = false;  // stored is the older unsalted digest: replace it when ok
};

// A new bcrypt hash ("$2b$<cost>$...") of password, for stored forms that other programs expect
// in bcrypt; at most 72 bytes, as bcrypt reads no more.
Result<std::string> HashBcrypt(std::string_view password, int cost);

// Compares password with a stored value in constant time for the stored value's length. Any
// crypt form that libcrypt knows is accepted (yescrypt, bcrypt ...); a stored value in no known
// form, or an empty one, matches nothing.
Check CheckPassword(std::string_view stored, std::string_view password);

// True for the older form: 32 lower- or upper-case hex digits.
bool IsLegacyDigest(std::string_view stored);

}  // namespace zc::slowhash
