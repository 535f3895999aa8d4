// Named sets of expiring locks, one per text key. A lock is taken only when no live lock exists
// for its key and ends by itself when its lifetime ends.
//
// Every locker instance has an owner token (a random id made at construction) that it stores as
// the lock's value: renewing and releasing act only while the stored value is still this
// locker's token, so a process whose lock lapsed and was taken by another process cannot extend
// or delete the other's lock. The ...As forms take the caller's own token in its place, for
// holders within one process that must tell their locks apart (a token per lock taken).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/cache/lru_cache.h"
#include "common/redis/cmd_exec.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::util {

using Duration = std::chrono::nanoseconds;

// "already locked"
const Error& ErrAlreadyLocked();

// Lockers of the system and their default lifetimes.
inline constexpr const char* kDomainServiceLocker = "domainService";
inline constexpr std::chrono::seconds kDomainServiceLockerTTL{10};
inline constexpr const char* kLdapSyncSchedLocker = "ldapSyncSched";
inline constexpr std::chrono::minutes kLdapSyncSchedLockerTTL{5};
inline constexpr const char* kDomainBackupsLocker = "domainBackups";
inline constexpr std::chrono::hours kDomainBackupsLockerTTL{1};
inline constexpr const char* kOtpLoginAttemptsLocker = "otpLoginAttemptsLocker";
// The cron manager's election: locker "backend" + "-" + "cron-elector", key "leader", 30 s.
inline constexpr const char* kCronElectorLocker = "backend-cron-elector";
inline constexpr const char* kCronLeaderKey = "leader";
inline constexpr std::chrono::seconds kCronElectorTTL{30};

class Locker {
 public:
  virtual ~Locker() = default;
  // Remaining lifetime in whole seconds.
  virtual Result<int64_t> GetTTLSeconds(const Context& ctx, const std::string& key) = 0;
  virtual Result<bool> IsLocked(const Context& ctx, const std::string& key) = 0;
  // Takes the lock with the default lifetime; ErrAlreadyLocked when a live lock exists.
  virtual Error Lock(const Context& ctx, const std::string& key) = 0;
  virtual Error LockWithExpire(const Context& ctx, const std::string& key, Duration ttl) = 0;
  // Sets a new lifetime when this locker holds the lock; false (and nothing changed) otherwise.
  virtual Result<bool> RenewLockTTL(const Context& ctx, const std::string& key, Duration ttl) = 0;
  // Releases the lock when this locker holds it.
  virtual Error Reset(const Context& ctx, const std::string& key) = 0;
  // Removes the key whoever holds it (blocks that any process may lift).
  virtual Error ForceReset(const Context& ctx, const std::string& key) = 0;
  // Releases every lock of this locker, whoever holds it.
  virtual Error ResetAllKeys(const Context& ctx) = 0;
  // The value this locker stores for the locks it holds.
  virtual const std::string& OwnerToken() const = 0;

  // Lock (default lifetime), LockWithExpire, RenewLockTTL and Reset with token as the lock's value
  // in place of OwnerToken(). ResetAs tells whether it released the lock (false: not held with token).
  virtual Error LockAs(const Context& ctx, const std::string& key, const std::string& token) = 0;
  virtual Error LockWithExpireAs(const Context& ctx, const std::string& key, Duration ttl,
                                 const std::string& token) = 0;
  virtual Result<bool> RenewLockTTLAs(const Context& ctx, const std::string& key, Duration ttl,
                                      const std::string& token) = 0;
  virtual Result<bool> ResetAs(const Context& ctx, const std::string& key, const std::string& token) = 0;
};

// Locks as Redis keys "locker:" ":" name ":" key, shared by every process on that Redis.
class RedisLocker : public Locker {
 public:
  RedisLocker(redis::ClientPtr client, const std::string& name, Duration expire);

  Result<int64_t> GetTTLSeconds(const Context& ctx, const std::string& key) override;
  Result<bool> IsLocked(const Context& ctx, const std::string& key) override;
  Error Lock(const Context& ctx, const std::string& key) override;
  Error LockWithExpire(const Context& ctx, const std::string& key, Duration ttl) override;
  Result<bool> RenewLockTTL(const Context& ctx, const std::string& key, Duration ttl) override;
  Error Reset(const Context& ctx, const std::string& key) override;
  Error ForceReset(const Context& ctx, const std::string& key) override;
  Error ResetAllKeys(const Context& ctx) override;
  const std::string& OwnerToken() const override { return token_; }
  Error LockAs(const Context& ctx, const std::string& key, const std::string& token) override;
  Error LockWithExpireAs(const Context& ctx, const std::string& key, Duration ttl, const std::string& token) override;
  Result<bool> RenewLockTTLAs(const Context& ctx, const std::string& key, Duration ttl,
                              const std::string& token) override;
  Result<bool> ResetAs(const Context& ctx, const std::string& key, const std::string& token) override;

  std::string LockerRedisKey(const std::string& key) const { return key_prefix_ + ":" + key; }
  const std::string& KeyPrefix() const { return key_prefix_; }

 private:
  redis::RedisCmdExec cmd_;
  std::string key_prefix_;
  Duration expire_;
  std::string token_;
};

// Locks in this process's memory on the shared cache settings (at most 5000 keys: the least
// recently used locks may be pushed out early). Never fails.
class InMemoryLocker : public Locker {
 public:
  explicit InMemoryLocker(Duration expire);

  Result<int64_t> GetTTLSeconds(const Context& ctx, const std::string& key) override;
  Result<bool> IsLocked(const Context& ctx, const std::string& key) override;
  Error Lock(const Context& ctx, const std::string& key) override;
  Error LockWithExpire(const Context& ctx, const std::string& key, Duration ttl) override;
  Result<bool> RenewLockTTL(const Context& ctx, const std::string& key, Duration ttl) override;
  Error Reset(const Context& ctx, const std::string& key) override;
  Error ForceReset(const Context& ctx, const std::string& key) override;
  Error ResetAllKeys(const Context& ctx) override;
  const std::string& OwnerToken() const override { return token_; }
  Error LockAs(const Context& ctx, const std::string& key, const std::string& token) override;
  Error LockWithExpireAs(const Context& ctx, const std::string& key, Duration ttl, const std::string& token) override;
  Result<bool> RenewLockTTLAs(const Context& ctx, const std::string& key, Duration ttl,
                              const std::string& token) override;
  Result<bool> ResetAs(const Context& ctx, const std::string& key, const std::string& token) override;

 private:
  cache::LRUCache<std::string> cache_;

  Duration expire_;
  std::mutex mu_;  // serialises the compare-and-set of one locker's locks
  std::string token_;
};

std::shared_ptr<RedisLocker> NewRedisLocker(redis::ClientPtr client, const std::string& name, Duration expire);
std::shared_ptr<InMemoryLocker> NewInMemoryLocker(Duration expire);

}  // namespace zc::util
