// A lock that is a Redis key: taken once, if nobody holds it, and released only when its lifetime
// ends (there is no unlock). Of several processes that lock one key, exactly one succeeds until
// the key expires. The report scheduler takes one per task run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/redis/client.h"

namespace zc::data::locker {

// "lock already exists"
const Error& ErrLockAlreadyExists();

class RedisLocker {
 public:
  // max_retry_interval: the longest pause of a caller's retries; Lock itself tries once.
  RedisLocker(redis::ClientPtr client, std::chrono::seconds max_retry_interval)
      : client_(std::move(client)), max_retry_interval_(max_retry_interval) {}

  // Sets key to "1" only when it does not exist, for lifetime_sec seconds (no lifetime when 0 or
  // less). Errors: "lock key: %w" (Redis failed), ErrLockAlreadyExists (the key exists).
  Error Lock(const Context& ctx, const std::string& key, int64_t lifetime_sec) const;

  std::chrono::seconds MaxRetryInterval() const { return max_retry_interval_; }

 private:
  redis::ClientPtr client_;
  std::chrono::seconds max_retry_interval_;
};

// The lifetime TryLock gives a lock of lock_time_sec: 60 s up to 120, else lock_time_sec - 60.
int64_t TryLockLifetime(int64_t lock_time_sec);

// Locks key for TryLockLifetime(lock_time_sec) seconds, allowing Redis at most 30 seconds.
Error TryLock(const redis::ClientPtr& client, const std::string& key, int64_t lock_time_sec);

}  // namespace zc::data::locker
