#include "uploader/authorizer/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "common/crypto/encryption.h"
#include "common/uuid.h"

namespace zc::uploader::authorizer {
namespace {

// The length of a valid UTF-8 sequence at s[i], or 0 when the byte there starts none (overlong
// forms, surrogates and values above U+10FFFF are invalid).
size_t ValidSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string SignedOperationText(std::string_view operation, std::string_view key) {
  std::string out(operation);
  out += ':';
  out += key;
  return out;
}

std::string HMACSign(std::string_view secret, std::string_view text) {
  return encryption::HMACSHA256URLBase64(secret, text);
}

bool ValidateSign(std::string_view secret, std::string_view sign, std::string_view text) {
  std::string want = HMACSign(secret, text);
  // The length of a sign is public (always 44); only its content is compared in constant time.
  if (sign.size() != want.size()) return false;
  return CRYPTO_memcmp(sign.data(), want.data(), want.size()) == 0;
}

Result<std::string> GenerateFileKey() { return NewUUIDv4(); }

std::string CleanUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = ValidSequence(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t n = ValidSequence(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace zc::uploader::authorizer
