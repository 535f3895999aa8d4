// Rate controls keyed by a caller's text key, each in a Redis form (shared by every process on
// that Redis) and a memory form (one process):
//   - BucketRateLimiter: a burst of events per key refilled at a steady rate;
//   - RateBlockerOnFloatingTime: attempts counted in a window opened by the first attempt; past the
//     limit the key is blocked for a block time;
//   - DailyCounterRateBlocker: events counted per UTC day; past the limit the key is blocked until
//     the day ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/cache/lru_cache.h"
#include "common/time/time.h"
#include "cloud/util/counter/periodical_counter.h"
#include "cloud/util/locker/locker.h"
#include "common/redis/cmd_exec.h"
#include "cloud/util/redis/counter.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::util {

// "error.bucket.rate.limiter.exceeded.threshold.first.time"
const Error& ErrBucketLimitExceededFirstTime();
// "error.bucket.rate.limiter.is.over.threshold"
const Error& ErrBucketLimitOverThreshold();

// Time from now until 1 ms past the end of the current period (periods counted from the zero time
// of the calendar; for 24 h the day ends at midnight UTC).
Duration TimeLeftTillEndOfPeriod(Duration period);
Duration TimeLeftTillEndOfPeriodAt(Duration period, Time now);
Duration TimeLeftTillEndOfDay();
// bucket size / rate seconds.
Duration RateLimiterTimeWindow(int64_t bucket_size, double rate);

// Rate controls of the system and their default settings.
inline constexpr const char* kRedisAllower = "redisAllower";
inline constexpr const char* kGetZrpConnLimiter = "getZrpConnLimiter";
inline constexpr int64_t kGetZrpConnBucketSize = 4;
inline constexpr double kGetZrpConnRefillPerSec = 0.07;
inline constexpr const char* kEmailSenderGlobalLimiter = "emailSenderGlobalLimiter";
inline constexpr int64_t kEmailRateBurstGlobal = 300;
inline constexpr double kEmailRateLimitGlobal = 30;
inline constexpr const char* kLoginCountRateLimiter = "loginCountRateLimiter";
inline constexpr int64_t kFailLoginAttemptsLimit = 5;
inline constexpr std::chrono::minutes kFailLoginAttemptsInterval{15};
inline constexpr const char* kTokenRefreshRateLimiter = "tokenRefreshRateLimiter";
inline constexpr int64_t kTooManyTokenRefreshAttemptsLimit = 5000;
inline constexpr std::chrono::minutes kBlockTooManyTokenRefreshAttemptsTimeout{5};
inline constexpr const char* kDomainEmailDailyBlocker = "domainEmail";

class BucketRateLimiter {
 public:
  virtual ~BucketRateLimiter() = default;
  // No error: the event is allowed and counted. A refusal wraps ErrBucketLimitExceededFirstTime
  // (first refusal after allowed events) or ErrBucketLimitOverThreshold.
  virtual Error CheckRate(const Context& ctx, const std::string& key) = 0;
  // 2 / rate seconds.
  virtual Duration GetTimeToPlusOne() const = 0;
  virtual const log::Logger& Log() const = 0;
  virtual const std::string& Name() const = 0;
  virtual Error ResetLimiter(const Context& ctx) = 0;
  virtual Duration TimeWindow() const = 0;
};

struct BlockCheck {
  bool blocked = false;
  bool blocked_now = false;  // this call caused the block
  int64_t seconds_left = 0;
};

// An attempt that CheckBeforeAttempt let go, under way until End (or until it leaves scope);
// count its failure, if it failed, before it ends.
class AttemptUnderWay {
 public:
  AttemptUnderWay() = default;
  explicit AttemptUnderWay(std::function<void()> end) : end_(std::move(end)) {}
  AttemptUnderWay(AttemptUnderWay&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  AttemptUnderWay& operator=(AttemptUnderWay&& other) noexcept {
    if (this != &other) {
      End();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  AttemptUnderWay(const AttemptUnderWay&) = delete;
  AttemptUnderWay& operator=(const AttemptUnderWay&) = delete;
  ~AttemptUnderWay() { End(); }
  void End() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  std::function<void()> end_;
};

struct AttemptCheck {
  BlockCheck check;
  Error err;
  // Held where the attempt may go ahead (not blocked, no error).
  AttemptUnderWay attempt;
};

class RateBlockerOnFloatingTime {
 public:
  // How long an attempt is held under way at most: past it, its place is free again, should its
  // process have ended first, or should a Redis that went away with the taking unanswered have
  // taken it all the same. Longer than a password check takes but where the directory stalls.
  static constexpr std::chrono::seconds kMostAttemptTime{10};
  // How long an attempt waits for a place at most: beyond the places' own time, so that places
  // nobody will end hold no one up for good.
  static constexpr std::chrono::seconds kMostWaitForAttempts{12};
  virtual ~RateBlockerOnFloatingTime() = default;
  virtual std::pair<BlockCheck, Error> CheckAndTemporaryBlockKeyIfNeeded(const Context& ctx, const std::string& key) = 0;
  // blocked, seconds left
  virtual std::tuple<bool, int64_t, Error> CheckIfAlreadyBlocked(const Context& ctx, const std::string& key) = 0;
  // For blockers that count failures only (the login's): whether an attempt may go ahead,
  // counting nothing. Refused while the key is blocked; once the limit of failures is counted in
  // the window, this attempt blocks the key (blocked_now) and is refused. Of attempts made at
  // once, one blocks and the others find the key blocked; none of them fails. Where a failure
  // could not be counted now (a Redis that takes no writes for the moment), the question fails
  // too: the attempt is refused before it is made, never let go uncounted.
  // An attempt let go is under way until its AttemptUnderWay ends. Attempts under way are never
  // more than the failures the window still allows: a further one waits for one of them to end
  // (at most kMostWaitForAttempts, after which it is refused as unavailable), so that attempts
  // made at once get no more secrets checked than attempts made in turn.
  virtual AttemptCheck CheckBeforeAttempt(const Context& ctx, const std::string& key) = 0;
  // Counts one failed attempt of the key.
  virtual Error CountFailedAttempt(const Context& ctx, const std::string& key) = 0;
  virtual Error ResetRateBlocker(const Context& ctx) = 0;
  virtual Error ResetRateBlockerForKey(const Context& ctx, const std::string& key) = 0;
  virtual void StartRateBlocker() = 0;
  virtual void StopRateBlocker() = 0;
};

struct DailyBlock {
  bool blocked = false;
  bool first_time = false;  // this call passed the limit
  Duration time_left{0};
};

class DailyCounterRateBlocker {
 public:
  virtual ~DailyCounterRateBlocker() = default;
  virtual Result<DailyBlock> BlockKeyIfNeeded(const Context& ctx, const std::string& key, int64_t limit) = 0;
};

// ---- Bucket limiters ----

class RedisBucketRateLimiter : public BucketRateLimiter {
 public:
  RedisBucketRateLimiter(redis::ClientPtr client, log::Logger logger, std::string name, int64_t bucket_size,
                         double rate);

  Error CheckRate(const Context& ctx, const std::string& key) override;
  Duration GetTimeToPlusOne() const override;
  const log::Logger& Log() const override { return log_; }
  const std::string& Name() const override { return name_; }
  Error ResetLimiter(const Context& ctx) override;
  Duration TimeWindow() const override;

  // Allowed (true, nil); refused (false, nil); failed (false, err).
  std::pair<bool, Error> Allow(const Context& ctx, const std::string& key);
  // Events still allowed in the key's window.
  Result<int64_t> CurrentBucketFillLevel(const Context& ctx, const std::string& key);
  Error RestoreBucketForKey(const Context& ctx, const std::string& key);

  std::string LinkKeyWithLimiter(const std::string& key) const { return name_ + ":" + key; }
  std::string ExceededKey(const std::string& key) const { return LinkKeyWithLimiter(key) + ":exceeded"; }
  // Lifetime of the refusal mark.
  Duration MarkLifetime() const;

 private:
  redis::RedisCmdExec cmd_;
  std::string name_;
  double limit_;
  int64_t bucket_size_;
  Duration expire_;
  log::Logger log_;
};

// A token bucket (capacity burst, refill limit per second, starting full) that tells the first
// refusal after allowed events from the further ones.
class LimiterWithFirstFailCheck {
 public:
  LimiterWithFirstFailCheck(double limit, int64_t burst);
  // allowed, first refusal
  std::pair<bool, bool> Check();

 private:
  std::mutex mu_;
  double limit_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
  bool is_first_time_blocked_ = false;
};

class LocalBucketRateLimiter : public BucketRateLimiter {
 public:
  LocalBucketRateLimiter(log::Logger logger, std::string name, int64_t burst, double rate);

  Error CheckRate(const Context& ctx, const std::string& key) override;
  Duration GetTimeToPlusOne() const override;
  const log::Logger& Log() const override { return log_; }
  const std::string& Name() const override { return name_; }
  Error ResetLimiter(const Context& ctx) override;
  Duration TimeWindow() const override;

 private:
  std::string name_;
  double limit_;
  int64_t burst_;
  cache::LRUCache<std::shared_ptr<LimiterWithFirstFailCheck>> cache_;
  log::Logger log_;
};

// ---- Floating-time blockers ----

class RedisRateBlockerOnFloatingTime : public RateBlockerOnFloatingTime {
 public:
  RedisRateBlockerOnFloatingTime(redis::ClientPtr client, log::Logger logger, const std::string& name, bool enabled,
                                 int64_t attempts_limit, Duration window, Duration block_time);

  std::pair<BlockCheck, Error> CheckAndTemporaryBlockKeyIfNeeded(const Context& ctx, const std::string& key) override;
  std::tuple<bool, int64_t, Error> CheckIfAlreadyBlocked(const Context& ctx, const std::string& key) override;
  AttemptCheck CheckBeforeAttempt(const Context& ctx, const std::string& key) override;
  Error CountFailedAttempt(const Context& ctx, const std::string& key) override;
  Error ResetRateBlocker(const Context& ctx) override;
  Error ResetRateBlockerForKey(const Context& ctx, const std::string& key) override;
  void StartRateBlocker() override;
  void StopRateBlocker() override;

 private:
  // Takes the block of key; a block another process took first is a block all the same.
  std::pair<BlockCheck, Error> block(const Context& ctx, const std::string& key);

  redis::RedisPeriodicalCounter counter_;
  RedisLocker locker_;
  redis::RedisCmdExec cmd_;
  // "attempts:" ":" "attempts_for_" name: per key, the attempts under way, each with its end.
  std::string under_way_prefix_;
  std::atomic<bool> on_;
  int64_t attempts_limit_;
  log::Logger logger_;
};

class LocalRateBlockerOnFloatingTime : public RateBlockerOnFloatingTime {
 public:
  LocalRateBlockerOnFloatingTime(log::Logger logger, const std::string& name, bool enabled, int64_t attempts_limit,
                                 Duration window, Duration block_time);

  std::pair<BlockCheck, Error> CheckAndTemporaryBlockKeyIfNeeded(const Context& ctx, const std::string& key) override;
  std::tuple<bool, int64_t, Error> CheckIfAlreadyBlocked(const Context& ctx, const std::string& key) override;
  AttemptCheck CheckBeforeAttempt(const Context& ctx, const std::string& key) override;
  Error CountFailedAttempt(const Context& ctx, const std::string& key) override;
  Error ResetRateBlocker(const Context& ctx) override;
  Error ResetRateBlockerForKey(const Context& ctx, const std::string& key) override;
  void StartRateBlocker() override { enabled_ = true; }
  void StopRateBlocker() override { enabled_ = false; }

  // Attempts of one key within its window; a block ends block_duration after it began.
  struct LocalCounter {
    std::mutex mu;
    int64_t max_attempts = 0;
    int64_t made_attempts = 0;
    bool is_blocked = false;
    Duration block_duration{0};
    std::chrono::steady_clock::time_point time_blocked;
    // Lifts a block whose time has passed; call with mu held.
    void Expire(std::chrono::steady_clock::time_point now);
    int64_t GetTtl(std::chrono::steady_clock::time_point now) const;
  };

 private:
  // The key's counter, made when it has none (or its window has passed).
  std::shared_ptr<LocalCounter> counterOf(const std::string& key);

  std::atomic<bool> enabled_;
  int64_t max_attempts_;
  Duration count_window_;
  Duration block_duration_;
  cache::LRUCache<std::shared_ptr<LocalCounter>> cache_;
  // Attempts under way per key; a key leaves with its last one.
  std::mutex under_way_mu_;
  std::unordered_map<std::string, int64_t> under_way_;
  log::Logger log_;
};

// ---- Daily blockers ----

using TimeLeftFunc = std::function<Duration()>;

class RedisRateBlockerOnFixedTime : public DailyCounterRateBlocker {
 public:
  RedisRateBlockerOnFixedTime(redis::ClientPtr client, log::Logger logger, const std::string& name,
                              TimeLeftFunc time_left);
  Result<DailyBlock> BlockKeyIfNeeded(const Context& ctx, const std::string& key, int64_t limit) override;

 private:
  redis::RedisPeriodicalCounter counter_;
  TimeLeftFunc time_left_;
  log::Logger logger_;
};

class LocalRateBlockerOnFixedTime : public DailyCounterRateBlocker {
 public:
  explicit LocalRateBlockerOnFixedTime(TimeLeftFunc time_left);
  Result<DailyBlock> BlockKeyIfNeeded(const Context& ctx, const std::string& key, int64_t limit) override;

 private:
  InMemoryPeriodicalCounter counter_;
  TimeLeftFunc time_left_;
};

// The Redis form when a client is given, else the memory form.
std::shared_ptr<BucketRateLimiter> InitRateLimiterOnBucketCounter(redis::ClientPtr client, log::Logger logger,
                                                                  const std::string& name, int64_t bucket_size,
                                                                  double rate);
std::shared_ptr<RateBlockerOnFloatingTime> InitRateBlockerOnFloatingTime(redis::ClientPtr client, log::Logger logger,
                                                                         const std::string& name, bool enabled,
                                                                         int64_t attempts_limit, Duration window,
                                                                         Duration block_time);
std::shared_ptr<DailyCounterRateBlocker> InitRateBlockerOnFixedTimeDaily(redis::ClientPtr client, log::Logger logger,
                                                                         const std::string& name);

}  // namespace zc::util
