// A mutex per key on a Locker: Lock retries until it gets the lock, and a held lock is kept alive
// by a renewal thread until Unlock, a refused renewal or the end of the caller's context.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/util/locker/locker.h"
#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"

namespace zc::util {

class DistributedMutexer {
 public:
  virtual ~DistributedMutexer() = default;
  virtual Result<bool> IsLocked(const Context& ctx, const std::string& key) = 0;
  virtual Error Lock(const Context& ctx, const std::string& key) = 0;
  virtual Error TryLock(const Context& ctx, const std::string& key) = 0;
  virtual Error Unlock(const Context& ctx, const std::string& key) = 0;
};

class DistributedMutex : public DistributedMutexer {
 public:
  struct Timing {
    Duration expiration_time = std::chrono::seconds(10);
    Duration lock_retry_interval = std::chrono::milliseconds(500);
    Duration renew_interval = std::chrono::seconds(5);
  };

  explicit DistributedMutex(std::shared_ptr<Locker> locker) : DistributedMutex(std::move(locker), Timing{}) {}
  DistributedMutex(std::shared_ptr<Locker> locker, Timing timing);
  // Stops every renewal thread of this mutex (the locks then lapse unless unlocked).
  ~DistributedMutex() override;

  Result<bool> IsLocked(const Context& ctx, const std::string& key) override;
  // Retries every lock_retry_interval until the lock is free or ctx ends.
  Error Lock(const Context& ctx, const std::string& key) override;
  // One attempt: ErrAlreadyLocked when held.
  Error TryLock(const Context& ctx, const std::string& key) override;
  // Stops the renewal and releases the lock when this mutex's locker still holds it. Reports
  // "failed to cancel renew expire ttl, cancel func for key '%s' not found" when the key was not
  // locked through this mutex.
  Error Unlock(const Context& ctx, const std::string& key) override;

 private:
  struct Renewal;
  void StartRenewal(const Context& ctx, const std::string& key);

  std::shared_ptr<Locker> locker_;
  Timing timing_;
  fiber::Mutex mu_;  // held across the locker's calls
  std::map<std::string, CancelFunc> renew_cancel_fns_;
};

std::shared_ptr<DistributedMutex> New(std::shared_ptr<Locker> locker);

}  // namespace zc::util
