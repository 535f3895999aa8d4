/*
 * Turns passwords into stored hashes and checks candidates against them, and tests whether a
 * password mixes enough kinds of characters. New hashes go through libcrypt on a worker thread,
 * while the two SHA-512 forms are computed inline. Both checking functions pick the form from the
 * stored text's prefix, recompute the hash from the candidate and compare the two texts. No state
 * is kept between calls.
 */
#include "cloud/services/user/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

#include "common/crypto/encryption.h"
#include "common/fiber/fiber.h"

namespace zc::services::user {

namespace {

std::string SHA512Hex(std::string_view a, std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  EVP_DigestUpdate(ctx.get(), a.data(), a.size());
  EVP_DigestUpdate(ctx.get(), b.data(), b.size());
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return encryption::HexEncode({md, len});
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// libcrypt's answer for phrase under setting (a full hash or a bare setting); empty on failure.
std::string Crypt(std::string_view phrase, const std::string& setting) {
  // c_str() below ends at the first NUL, so "abc\0x" would otherwise hash the same as "abc".
  if (phrase.find('\0') != std::string_view::npos) return {};
  auto data = std::make_unique<crypt_data>();
  const std::string text(phrase);
  // A slow hash takes tens of milliseconds of CPU: a fiber hands it to the worker pool.
  return fiber::RunBlocking([&]() -> std::string {
    const char* out = crypt_rn(text.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    // libcrypt reports failure as null or as a text starting with '*', which must not pass for a
    // hash.
    if (!out || out[0] == '*') return {};
    return out;
  });
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return Fail(NewError("password holds a NUL byte"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(std::string(kYescryptPrefix).c_str(), 0, nullptr, 0, setting, sizeof setting)) {
    return Fail(NewError("failed make password salt"));
  }
  std::string hash = Crypt(password, setting);
  if (hash.empty()) return Fail(NewError("failed hash password"));
  return hash;
}

Result<std::pair<std::string, std::string>> GeneratePasswordHashAndSalt(std::string_view password) {
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  return std::pair<std::string, std::string>{std::move(*hash), std::string()};
}

std::string hashPasswordWithSalt(std::string_view password, std::string_view salt) {
  // The arguments swap places here: the salt is digested first, and stored hashes match only in
  // that order.
  return SHA512Hex(salt, password);
}

std::string hashPasswordUnsalted(std::string_view password) { return SHA512Hex({}, password); }

PasswordMatch VerifyPassword(std::string_view storedHash, std::string_view salt, std::string_view password) {
  if (storedHash.starts_with(kYescryptPrefix)) {
    // The stored hash doubles as the setting, so its own embedded salt and cost are reused and the
    // salt argument is ignored.
    std::string got = Crypt(password, std::string(storedHash));
    return {!got.empty() && ConstantTimeEqual(got, storedHash), false};
  }
  if (storedHash.empty()) return {};
  bool ok = ConstantTimeEqual(hashPasswordWithSalt(password, salt), storedHash);
  // The second field is set only on a match, so CheckPassword rewrites a hash only with a password
  // just proved right.
  return {ok, ok};
}

bool MatchesFormerPassword(std::string_view entry, std::string_view password) {
  if (entry.empty()) return false;
  if (entry.starts_with(kYescryptPrefix)) {
    std::string got = Crypt(password, std::string(entry));
    return !got.empty() && ConstantTimeEqual(got, entry);
  }
  return ConstantTimeEqual(hashPasswordUnsalted(password), entry);
}

bool matchPasswordCharRequirements(std::string_view password, int64_t minLength) {
  bool upper = false, lower = false, digit = false, special = false;
  int64_t count = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(password.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(password.size());
  while (i < n) {
    UChar32 c;
    int32_t before = i;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // A byte that does not decode counts as one replacement character (a symbol), as a
      // decoder that never fails reads it.
      i = before + 1;
      c = 0xFFFD;
    }
    ++count;
    // Letters without case, such as Chinese ones, and spaces reach the default branch: they add to
    // the length but satisfy no class.
    switch (u_charType(c)) {
      case U_UPPERCASE_LETTER:
      case U_TITLECASE_LETTER:
        upper = true;
        break;
      case U_LOWERCASE_LETTER:
        lower = true;
        break;
      case U_DECIMAL_DIGIT_NUMBER:
        digit = true;
        break;
      case U_DASH_PUNCTUATION:
      case U_START_PUNCTUATION:
      case U_END_PUNCTUATION:
      case U_CONNECTOR_PUNCTUATION:
      case U_OTHER_PUNCTUATION:
      case U_INITIAL_PUNCTUATION:
      case U_FINAL_PUNCTUATION:
      case U_MATH_SYMBOL:
      case U_CURRENCY_SYMBOL:
      case U_MODIFIER_SYMBOL:
      case U_OTHER_SYMBOL:
        special = true;
        break;
      default:
        break;
    }
  }
  // The length is in code points, not bytes: "Пароль1!" is 14 bytes but counts 8, so it passes a
  // minimum of 8.
  return count >= minLength && upper && lower && digit && special;
}

}  // namespace zc::services::user
