// A mutex per key on a Locker: Lock retries until it gets the lock, and a held lock is kept alive
// by a renewal thread until Unlock, a refused renewal or the end of the caller's context.
//
// Each lock taken gets a token of its own, stored as the lock's value: two holders of one mutex
// (one process) are told apart by it, so a holder whose lock lapsed and was taken again cannot
// renew or release the new holder's lock. Lock and TryLock return the token; Unlock takes it.
#pragma once

#include <atomic>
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
  virtual Result<std::string> Lock(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::string> TryLock(const Context& ctx, const std::string& key) = 0;
  virtual Error Unlock(const Context& ctx, const std::string& key, const std::string& token) = 0;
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
  // Retries every lock_retry_interval until the lock is free or ctx ends. Returns the lock's token.
  Result<std::string> Lock(const Context& ctx, const std::string& key) override;
  // One attempt: ErrAlreadyLocked when held.
  Result<std::string> TryLock(const Context& ctx, const std::string& key) override;
  // Stops the renewal of the lock taken with token and releases the lock while it still has that
  // token. Reports "failed to cancel renew expire ttl, cancel func for key '%s' not found" when no
  // renewal of that lock runs here, and "failed to unlock mutex: key '%s' is not held with this
  // token" when the lock was no longer there to release (it lapsed, and may be someone else's).
  Error Unlock(const Context& ctx, const std::string& key, const std::string& token) override;

 private:
  struct Renewal {
    CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> ended;  // set by the renewal thread as it stops
  };
  std::string StartRenewal(const Context& ctx, const std::string& key, const std::string& token);
  Result<std::string> TakeOnce(const Context& ctx, const std::string& key);

  std::shared_ptr<Locker> locker_;
  Timing timing_;
  fiber::Mutex mu_;  // held across the locker's calls
  // By key and token: a lapsed lock's entry stays until its holder unlocks or the key is taken
  // again after its renewal ended.
  std::map<std::pair<std::string, std::string>, Renewal> renew_cancel_fns_;
};

std::shared_ptr<DistributedMutex> New(std::shared_ptr<Locker> locker);

}  // namespace zc::util
