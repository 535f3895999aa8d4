/*
 * Hashes and checks passwords through libcrypt. New hashes go through Hash, which has libcrypt
 * build a setting string (method, cost, salt) and gives it to Crypt. CheckPassword gives Crypt the
 * stored value itself as the setting, since a crypt hash begins with the setting that made it, and
 * compares the result with that value. A stored value of 32 hex digits takes the MD5 path instead.
 */
#include "common/slowhash/slowhash.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "common/fiber/fiber.h"

namespace zc::slowhash {

namespace {

// Views a whole literal, so its data() ends with a NUL and can serve as the C string that Hash
// wants.
constexpr std::string_view kPrefix = "$y$";

// crypt_rn reads a C string: a password with a NUL would be cut there, and "ab", NUL, "c" would
// hash like "ab".
bool Takes(std::string_view password) {
  return password.size() <= CRYPT_MAX_PASSPHRASE_SIZE && password.find('\0') == std::string_view::npos;
}

// crypt_rn of password under setting; empty when libcrypt refuses (its failure tokens start
// with '*').
std::string Crypt(std::string_view password, std::string_view setting) {
  if (!Takes(password)) return {};
  // crypt_data takes tens of kilobytes, so it lives on the heap and not on the caller's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const std::string set(setting);
  // A slow hash takes tens of milliseconds of CPU: a fiber hands it to the worker pool.
  return fiber::RunBlocking([&]() -> std::string {
    const char* out = crypt_rn(phrase.c_str(), set.c_str(), data.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') return {};
    return out;
  });
}

bool Equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string MD5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  // The empty result of a failure cannot equal a 32-digit digest, so CheckPassword then reports no
  // match.
  if (EVP_Digest(text.data(), text.size(), md.data(), &n, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace

namespace {

// A new hash of password in the form of prefix at the given cost (0: libcrypt's default).
Result<std::string> Hash(std::string_view password, const char* prefix, unsigned long cost) {
  if (!Takes(password)) return Fail(NewError("password cannot be hashed: a NUL byte or more than 512 bytes"));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // A null random source: libcrypt takes the salt from the operating system's entropy.
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return Fail(NewError("failed make password salt"));
  }
  std::string hash = Crypt(password, setting.data());
  if (hash.empty()) return Fail(NewError("failed hash password"));
  return hash;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) { return Hash(password, kPrefix.data(), 0); }

Result<std::string> HashBcrypt(std::string_view password, int cost) {
  // Hash alone would let up to 512 bytes through, and passwords that share their first 72 bytes
  // would then match each other's hash.
  if (password.size() > 72) return Fail(NewError("password cannot be hashed: bcrypt takes at most 72 bytes"));
  return Hash(password, "$2b$", static_cast<unsigned long>(cost));
}

bool IsLegacyDigest(std::string_view stored) {
  if (stored.size() != 32) return false;
  for (char c : stored) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Check CheckPassword(std::string_view stored, std::string_view password) {
  if (stored.empty()) return {};
  if (IsLegacyDigest(stored)) {
    std::string lower(stored);
    // MD5Hex writes lower case and Equal compares bytes, so an upper-case digest has to be folded
    // first.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    return Check{.ok = Equal(lower, MD5Hex(password)), .legacy = true};
  }
  // Other text never reaches libcrypt as a setting.
  if (stored[0] != '$') return {};
  const std::string computed = Crypt(password, stored);
  return Check{.ok = !computed.empty() && Equal(computed, stored), .legacy = false};
}

}  // namespace zc::slowhash
