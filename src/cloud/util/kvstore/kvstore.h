// Typed key-value stores with a lifetime per entry: a Redis form (shared by every process on that
// Redis, values in MessagePack under "<prefix>:<key>") and a memory form on the shared cache.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/errors/entity.h"
#include "common/cache/lru_cache.h"
#include "cloud/util/msgpack/msgpack.h"
#include "common/redis/cmd_exec.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::msgpack {

// A shared record: nil when null, else the record.
template <class T>
struct Codec<std::shared_ptr<T>> {
  static void Encode(Writer& w, const std::shared_ptr<T>& v) {
    if (v) {
      msgpack::Encode(w, *v);
    } else {
      w.Nil();
    }
  }
  static Error Decode(Reader& r, std::shared_ptr<T>& v) {
    if (r.TryNil()) return v.reset(), Error();
    auto fresh = std::make_shared<T>();
    Error err = msgpack::Decode(r, *fresh);
    v = std::move(fresh);
    return err;
  }
};

}  // namespace zc::msgpack

namespace zc::kvstore {

using Duration = std::chrono::nanoseconds;

// What a memory entry saved with lifetime zero lives: 1000 hours.
inline constexpr Duration kNoLifetime = std::chrono::hours(1000);

// Key prefixes of the Redis forms in the system.
inline constexpr const char* kAddLPRNumbersPrefix = "addLPRNumbers";
inline constexpr const char* kUserTempStorePrefix = "userTempStore";
inline constexpr const char* kUserLdapSyncInfoStorePrefix = "userLdapSyncInfoStore";
inline constexpr const char* kAzureSAMLLoginStorePrefix = "AzureSAMLLoginStore";
inline constexpr const char* kDeviceUpdatingFirmwareStorePrefix = "deviceUpdatingFirmwareStore";
inline constexpr const char* kResetDevicesPrefix = "resetDevices";
inline constexpr const char* kIgnoreListPrefix = "ignoreList";
inline constexpr const char* kTotpStorePrefix = "totpStore";
inline constexpr const char* kVMSRolesHashPrefix = "VMSRolesHash";
inline constexpr const char* kOAuthLoginRequestPrefix = "oauth:login_req";
inline constexpr const char* kOAuthCodePrefix = "oauth:code";

template <class T>
class KVStore {
 public:
  virtual ~KVStore() = default;
  virtual Error Delete(const Context& ctx, const std::string& key) = 0;
  // A missing or expired key gives model::ErrEntityNotFound() (bare or wrapped).
  virtual Result<T> Get(const Context& ctx, const std::string& key) = 0;
  // Lifetime zero: no expiry in Redis, kNoLifetime in memory.
  virtual Error Save(const Context& ctx, const std::string& key, const T& value, Duration ttl) = 0;
  // Reads and removes the entry at once: of callers racing for one key, one gets the value and
  // the others the not-found error.
  virtual Result<T> Take(const Context& ctx, const std::string& key) = 0;
  // Saves value only while the key holds a live entry; false, saving nothing, when it holds none
  // (taken, deleted or expired since it was read).
  virtual Result<bool> Replace(const Context& ctx, const std::string& key, const T& value, Duration ttl) = 0;
  // Saves value only while the key holds no live entry; false, saving nothing, when it holds one:
  // of callers racing for one key, one saves.
  virtual Result<bool> SaveIfAbsent(const Context& ctx, const std::string& key, const T& value, Duration ttl) = 0;
};

template <class T>
class RedisKVStore : public KVStore<T> {
 public:
  RedisKVStore(std::string key_prefix, redis::RedisCmdExec cmd_exec)
      : key_prefix_(std::move(key_prefix)), cmd_exec_(std::move(cmd_exec)) {}

  std::string RedisKey(const std::string& key) const { return key_prefix_ + ":" + key; }

  Error Save(const Context& ctx, const std::string& key, const T& value, Duration ttl) override {
    std::string data = msgpack::Marshal(value);
    return cmd_exec_.CreateKeyWithExpire(ctx, RedisKey(key), data, ttl);
  }

  Result<T> Get(const Context& ctx, const std::string& key) override {
    auto got = cmd_exec_.GetBytesByKeyCheckExist(ctx, RedisKey(key));
    if (!got) return Fail(Errorf("failed get user data from redis with error: {}", got.error()));
    if (!got->second) return Fail(model::ErrEntityNotFound());
    T value{};
    if (Error err = msgpack::Unmarshal(got->first, value); err) return Fail(err);
    return value;
  }

  Error Delete(const Context& ctx, const std::string& key) override { return cmd_exec_.DeleteKeys(ctx, {RedisKey(key)}); }

  Result<bool> Replace(const Context& ctx, const std::string& key, const T& value, Duration ttl) override {
    return cmd_exec_.CreateKeyWithExpireIfExist(ctx, RedisKey(key), msgpack::Marshal(value), ttl);
  }

  Result<bool> SaveIfAbsent(const Context& ctx, const std::string& key, const T& value, Duration ttl) override {
    return cmd_exec_.CreateKeyWithExpireIfNotExist(ctx, RedisKey(key), msgpack::Marshal(value), ttl);
  }

  Result<T> Take(const Context& ctx, const std::string& key) override {
    auto got = cmd_exec_.GetDelBytes(ctx, RedisKey(key));
    if (!got) return Fail(Errorf("failed get user data from redis with error: {}", got.error()));
    if (!got->second) return Fail(model::ErrEntityNotFound());
    T value{};
    if (Error err = msgpack::Unmarshal(got->first, value); err) return Fail(err);
    return value;
  }

 private:
  std::string key_prefix_;
  redis::RedisCmdExec cmd_exec_;
};

template <class T>
class InMemoryKVStore : public KVStore<T> {
 public:
  Error Save(const Context&, const std::string& key, const T& value, Duration ttl) override {
    if (ttl == Duration::zero()) ttl = kNoLifetime;
    cache_.Set(key, value, std::chrono::duration_cast<cache::Clock::duration>(ttl));
    return {};
  }

  Result<T> Get(const Context&, const std::string& key) override {
    if (auto item = cache_.GetLive(key)) return item->Value();
    return Fail(Errorf("entity for key: {} not founed {}", key, model::ErrEntityNotFound()));
  }

  Error Delete(const Context&, const std::string& key) override {
    cache_.Delete(key);
    return {};
  }

  Result<bool> Replace(const Context&, const std::string& key, const T& value, Duration ttl) override {
    if (ttl == Duration::zero()) ttl = kNoLifetime;
    bool replaced = false;
    cache_.Update(key, [&](const cache::Item<T>* cur) -> std::optional<std::pair<T, cache::Clock::time_point>> {
      if (!cur || cur->Expired()) return std::nullopt;
      replaced = true;
      return std::pair{value, cache::Clock::now() + std::chrono::duration_cast<cache::Clock::duration>(ttl)};
    });
    return replaced;
  }

  Result<bool> SaveIfAbsent(const Context&, const std::string& key, const T& value, Duration ttl) override {
    if (ttl == Duration::zero()) ttl = kNoLifetime;
    bool saved = false;
    cache_.Update(key, [&](const cache::Item<T>* cur) -> std::optional<std::pair<T, cache::Clock::time_point>> {
      if (cur && !cur->Expired()) return std::nullopt;
      saved = true;
      return std::pair{value, cache::Clock::now() + std::chrono::duration_cast<cache::Clock::duration>(ttl)};
    });
    return saved;
  }

  Result<T> Take(const Context&, const std::string& key) override {
    // Only the caller whose delete removed the entry gets it.
    if (auto item = cache_.GetLive(key); item && cache_.Delete(key)) return item->Value();
    return Fail(Errorf("entity for key: {} not founed {}", key, model::ErrEntityNotFound()));
  }

  // The value and true for a live entry; the zero value and false otherwise.
  std::pair<T, bool> GetOK(const Context&, const std::string& key) {
    if (auto item = cache_.GetLive(key)) return {item->Value(), true};
    return {T{}, false};
  }

  // Visits every held entry, expired ones too, until visit returns false. visit must not write
  // to this store.
  template <class F>
  void ForEachFunc(F&& visit) {
    cache_.ForEach([&](const std::string& k, const T& v) { return visit(k, v); });
  }

  void Clear() { cache_.Clear(); }

  cache::LRUCache<T>& Cache() { return cache_; }

 private:
  cache::LRUCache<T> cache_;
};

template <class T>
std::shared_ptr<InMemoryKVStore<T>> NewInMemoryKVStore() {
  return std::make_shared<InMemoryKVStore<T>>();
}

template <class T>
std::shared_ptr<RedisKVStore<T>> NewRedisKVStore(redis::ClientPtr client, std::string key_prefix) {
  return std::make_shared<RedisKVStore<T>>(std::move(key_prefix), redis::RedisCmdExec(std::move(client)));
}

// The Redis form with the prefix when a client is given, else the memory form.
template <class T>
std::shared_ptr<KVStore<T>> NewKVStore(redis::ClientPtr client, std::string key_prefix) {
  if (client) return NewRedisKVStore<T>(std::move(client), std::move(key_prefix));
  return NewInMemoryKVStore<T>();
}

// One-time-code records by user id under "redisOTPStore:<id>". OTP is the record type; it has an
// `ExpiresAt` time. A record is kept until that time plus keep_after_expiry (so that a late code
// can still be told apart from a missing one, and old codes do not stay for ever); a record
// without expiry time is kept without lifetime.
template <class OTP>
class RedisOTPStore {
 public:
  static constexpr const char* kKeyPrefix = "redisOTPStore";

  explicit RedisOTPStore(std::shared_ptr<KVStore<std::shared_ptr<OTP>>> kvs, Duration keep_after_expiry = Duration::zero())
      : kvs_(std::move(kvs)), keep_after_expiry_(keep_after_expiry) {}

  Error Save(const Context& ctx, int64_t user_id, const std::shared_ptr<OTP>& otp) {
    return kvs_->Save(ctx, std::to_string(user_id), otp, Lifetime(otp));
  }
  // Saves the record only while the user still has one: false when it was taken or removed since
  // it was read (a code spent meanwhile is not brought back).
  Result<bool> Replace(const Context& ctx, int64_t user_id, const std::shared_ptr<OTP>& otp) {
    return kvs_->Replace(ctx, std::to_string(user_id), otp, Lifetime(otp));
  }
  Result<std::shared_ptr<OTP>> Get(const Context& ctx, int64_t user_id) { return kvs_->Get(ctx, std::to_string(user_id)); }
  Error Delete(const Context& ctx, int64_t user_id) { return kvs_->Delete(ctx, std::to_string(user_id)); }
  // Reads and removes the user's record at once: of callers racing for it, one gets it and the
  // others the not-found error.
  Result<std::shared_ptr<OTP>> Take(const Context& ctx, int64_t user_id) { return kvs_->Take(ctx, std::to_string(user_id)); }

 private:
  Duration Lifetime(const std::shared_ptr<OTP>& otp) const {
    if (!otp || otp->ExpiresAt.IsZero()) return Duration::zero();
    Duration ttl = std::chrono::duration_cast<Duration>(otp->ExpiresAt - Time::Now()) + keep_after_expiry_;
    // An already expired code is kept for a moment only (lifetime zero would mean for ever).
    return std::max<Duration>(ttl, std::chrono::milliseconds(1));
  }

  std::shared_ptr<KVStore<std::shared_ptr<OTP>>> kvs_;
  Duration keep_after_expiry_;
};

template <class OTP>
std::shared_ptr<RedisOTPStore<OTP>> NewRedisOTPStore(redis::ClientPtr client, Duration keep_after_expiry = Duration::zero()) {
  return std::make_shared<RedisOTPStore<OTP>>(
      NewRedisKVStore<std::shared_ptr<OTP>>(std::move(client), RedisOTPStore<OTP>::kKeyPrefix), keep_after_expiry);
}

}  // namespace zc::kvstore
