// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1, 30-second steps from the
// Unix epoch, six digits; the secret travels as RFC 4648 base32 text.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::services::otp {

inline constexpr int64_t kTOTPStepSeconds = 30;
// Steps accepted around the current one: the one before, the current, the one after.
inline constexpr int kTOTPWindowSize = 3;

// Standard alphabet, no padding.
std::string Base32Encode(std::string_view data);
// Upper or lower case; padding and spaces tolerated.
Result<std::string> Base32Decode(std::string_view text);

// The six-digit code of key at a time step.
std::string TOTPCodeAt(std::string_view key, int64_t step);

// One user's verifier: the secret it was made with and the steps already accepted, so that a
// code works once. Safe for concurrent use.
class TOTPConfig {
 public:
  explicit TOTPConfig(std::string secretBase32) : secret_(std::move(secretBase32)) {}
  const std::string& Secret() const { return secret_; }
  // Accepts a code of six characters, digit first, equal to the code of the step before, of the
  // current step or of the step after, whose step was not accepted before; records the step.
  // An error for a secret that is not base32.
  Result<bool> Validate(std::string_view code, int64_t nowUnix);

 private:
  std::string secret_;
  std::mutex mu_;
  std::deque<int64_t> used_;
};

// The per-process verifiers by user id.
class TOTPConfigStore {
 public:
  // The user's verifier; a new one when none is cached or when the cached one was made with
  // another secret (a reset made by another process), so a replaced secret is never accepted.
  std::shared_ptr<TOTPConfig> Get(int64_t userID, const std::string& secretBase32);
  void Remove(int64_t userID);

 private:
  std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<TOTPConfig>> confMap_;
};

}  // namespace zc::services::otp
