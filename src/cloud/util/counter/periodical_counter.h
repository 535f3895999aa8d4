// Counting events per key within a period that opens at the key's first event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/cache/lru_cache.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::util {

// The length of a period; asked anew when a period opens, so a changed setting applies from the
// next period on.
using PeriodFunc = std::function<std::chrono::nanoseconds()>;

// Counters of the system.
inline constexpr const char* kOtpLoginAttemptsCounter = "otpLoginAttemptsCounter";
inline constexpr const char* kTotpLoginAttemptsCounter = "totpLoginAttemptsCounter";
// Default of OtpLoginSuspendExpireMinutes: the period of both.
inline constexpr std::chrono::minutes kOtpLoginSuspendDefault{60};

class PeriodicalCounter {
 public:
  virtual ~PeriodicalCounter() = default;
  // The count after this event (1 at the first event of a period).
  virtual Result<int64_t> Count(const Context& ctx, const std::string& key) = 0;
  virtual Error Reset(const Context& ctx, const std::string& key) = 0;
  // Forgets every key of this counter.
  virtual Error ResetAllCounters(const Context& ctx) = 0;
};

// The process-memory form: the caller's key as it is, on the shared cache settings. Never fails.
class InMemoryPeriodicalCounter : public PeriodicalCounter {
 public:
  explicit InMemoryPeriodicalCounter(PeriodFunc period) : period_(std::move(period)) {}

  Result<int64_t> Count(const Context& ctx, const std::string& key) override;
  Error Reset(const Context& ctx, const std::string& key) override;
  Error ResetAllCounters(const Context& ctx) override;

  cache::LRUCache<int64_t>& Cache() { return cache_; }

 private:
  cache::LRUCache<int64_t> cache_;
  PeriodFunc period_;
};

std::shared_ptr<InMemoryPeriodicalCounter> NewInMemoryPeriodicalCounter(PeriodFunc period);

}  // namespace zc::util
