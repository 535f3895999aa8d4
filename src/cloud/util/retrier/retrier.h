// Runs a function for a key in the background, at most one run per key at a time; a request that
// arrives during a run marks the key for one more run right after it. Marks live in a key store
// (Redis, shared by every process there, or memory) and end by themselves after their lifetime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/util/kvstore/kvstore.h"
#include "common/redis/client.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::retrier {

using Duration = std::chrono::nanoseconds;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<bool> IsExist(const std::string& key) = 0;
  virtual Error Register(const std::string& key) = 0;
  virtual Error Unregister(const std::string& key) = 0;
  // Registers the key unless it is registered already, in one step: of requests racing for one
  // key, one registers it (true), the others find it registered (false). This form looks and
  // then registers; a store that can do both at once does.
  virtual Result<bool> RegisterIfAbsent(const std::string& key) {
    auto there = IsExist(key);
    if (!there) return Fail(there.error());
    if (*there) return false;
    if (Error err = Register(key)) return Fail(err);
    return true;
  }
};

class KeyStoreImpl : public KeyStore {
 public:
  KeyStoreImpl(std::shared_ptr<kvstore::KVStore<std::string>> kv_store, Duration expiration)
      : kv_store_(std::move(kv_store)), expiration_(expiration) {}
  Result<bool> IsExist(const std::string& key) override;
  Error Register(const std::string& key) override;
  Error Unregister(const std::string& key) override;
  Result<bool> RegisterIfAbsent(const std::string& key) override;

 private:
  std::shared_ptr<kvstore::KVStore<std::string>> kv_store_;
  Duration expiration_;
};

inline constexpr const char* kRedisKeyPrefix = "configSyncRetrier";
// The configuration sync service's retrier and the lifetime of its marks.
inline constexpr const char* kConfigSyncRetrierName = "ConfigSyncRetrier";
inline constexpr std::chrono::minutes kConfigSyncMarkLifetime{20};

// With settings: a Redis store under "configSyncRetrier" (memory when the client cannot be made,
// logged as "fail to establish redis client"); without: memory.
std::shared_ptr<KeyStore> NewKeyStore(const std::optional<redis::InitParams>& params, Duration expiration,
                                      log::Logger logger);
std::shared_ptr<KeyStore> NewRedisKeyStore(redis::ClientPtr client, Duration expiration);
std::shared_ptr<KeyStore> NewLocalKeyStore(Duration expiration);

class NonBlockingRetrierForKey {
 public:
  NonBlockingRetrierForKey(std::string service_name, std::shared_ptr<KeyStore> key_store)
      : state_(std::make_shared<State>(State{std::move(service_name), std::move(key_store)})) {}

  // Starts a run now unless one is in progress (then marks a repeat). Returns at once.
  void Do(const Context& ctx, const std::string& key, std::function<void()> fn);
  // The same, the run starting after delay; a repeat follows the current run without delay.
  void DoWithDelay(const Context& ctx, const std::string& key, Duration delay, std::function<void()> fn);

  std::string InProgressMark(const std::string& key) const { return state_->AddServiceName(key) + "-inProgress"; }
  std::string NeedRepeatMark(const std::string& key) const { return state_->AddServiceName(key) + "-needRepeat"; }

 private:
  struct State {
    std::string service_name;
    std::shared_ptr<KeyStore> key_store;
    std::string AddServiceName(const std::string& key) const { return service_name + "-" + key; }
  };
  // Whether a run is to start.
  static Result<bool> RegisterRequest(State& s, const std::string& key);
  static void Run(std::shared_ptr<State> s, log::Logger log, std::string key, std::function<void()> fn);
  void Start(const Context& ctx, const std::string& key, std::optional<Duration> delay, std::function<void()> fn);

  std::shared_ptr<State> state_;
};

std::shared_ptr<NonBlockingRetrierForKey> NewNonBlockingRetrierForKey(std::string service_name,
                                                                      std::shared_ptr<KeyStore> key_store);

}  // namespace zc::retrier
