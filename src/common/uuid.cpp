/*
 * Makes random UUIDs from OpenSSL's generator and rewrites UUID text given in other forms as
 * lower-case hyphenated text; the two functions share no state, and both report failure through
 * Result.
 */
#include "common/uuid.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

namespace zc {

Result<std::string> NewUUIDv4() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(NewError("failed to read random bytes for a UUID"));
  }
  // The version takes the high four bits of byte 6 and the variant the top two bits of byte 8, the
  // rest staying random: 0xab becomes 0x4b, and 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> CanonicalUUID(std::string_view s) {
  std::string_view body = s;
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) body = s.substr(9);
  else if (s.size() == 38) body = s.substr(1, 36);
  else if (s.size() != 36 && s.size() != 32) return Fail(NewError(fmt::format("invalid UUID length: {}", s.size())));
  std::string hex;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Only a 36-character body has hyphens, and it must have them at exactly these places. A
    // 32-character body is read as digits throughout, so a hyphen in it fails at the Hex test.
    if (body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return Fail(NewError("invalid UUID format"));
      continue;
    }
    if (Hex(c) < 0) return Fail(NewError("invalid UUID format"));
    hex.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  if (hex.size() != 32) return Fail(NewError("invalid UUID format"));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace zc
