/*
 * Turns a base32 secret and a clock reading into six-digit codes and decides whether a submitted
 * code may be accepted. TOTPConfigStore hands out one shared verifier per user; its Validate
 * decodes the secret, computes the codes of three neighbouring steps through TOTPCodeAt and
 * remembers the step it accepts. That memory lives in the verifier, so it is lost when the cached
 * object is replaced or removed. The store's map and each verifier's list of steps have their own
 * locks.
 */
#include "cloud/services/otp/totp.h"

#include <array>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zc::services::otp {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  // One to four bits left over are shifted up to a full group: "f" gives 01100, then 110 padded to
  // 11000, hence "MY".
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    if (c == '=' || c == ' ') continue;
    // The length 32 leaves out the terminating NUL, so a zero byte is refused.
    const char* p = std::char_traits<char>::find(kAlphabet, 32, c);
    if (!p) return Fail(NewError(fmt::format("illegal base32 data at input byte {}", i)));
    acc = (acc << 5) | static_cast<uint32_t>(p - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string TOTPCodeAt(std::string_view key, int64_t step) {
  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac, &len);
  // The low four bits of the last byte give 0 to 15, so the four bytes read end at index 18 at
  // most, within the 20 of SHA-1.
  int offset = mac[len - 1] & 0x0F;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  return fmt::format("{:06d}", bin % 1000000);
}

Result<bool> TOTPConfig::Validate(std::string_view code, int64_t nowUnix) {
  if (code.size() != 6 || !std::isdigit(static_cast<unsigned char>(code[0]))) return false;
  for (char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  auto key = Base32Decode(secret_);
  if (!key) return Fail(key.error());
  const int64_t now = nowUnix / kTOTPStepSeconds;
  std::lock_guard lock(mu_);
  // Steps that left the window can never match again.
  while (!used_.empty() && used_.front() < now - kTOTPWindowSize) used_.pop_front();
  for (int64_t step = now - 1; step <= now + 1; ++step) {
    if (TOTPCodeAt(*key, step) != code) continue;
    for (int64_t u : used_) {
      if (u == step) return false;
    }
    used_.push_back(step);
    return true;
  }
  return false;
}

std::shared_ptr<TOTPConfig> TOTPConfigStore::Get(int64_t userID, const std::string& secretBase32) {
  {
    std::shared_lock lock(mu_);
    auto it = confMap_.find(userID);
    if (it != confMap_.end() && it->second->Secret() == secretBase32) return it->second;
  }
  std::unique_lock lock(mu_);
  auto& slot = confMap_[userID];
  // Checked again, since another thread may have filled the slot between the two locks.
  if (!slot || slot->Secret() != secretBase32) slot = std::make_shared<TOTPConfig>(secretBase32);
  return slot;
}

void TOTPConfigStore::Remove(int64_t userID) {
  std::unique_lock lock(mu_);
  confMap_.erase(userID);
}

}  // namespace zc::services::otp
