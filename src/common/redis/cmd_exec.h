// Named Redis commands on which the Redis forms of the building blocks rest. Each operation sends
// exactly the commands its name says; the instance holds no state of its own beside the client and
// may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/redis/client.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::redis {

using Duration = std::chrono::nanoseconds;

// One member of a sorted set.
struct Z {
  double Score = 0;
  std::string Member;
};

// "failed expire item, may be item not found"
const Error& ErrExpireItemNotFound();

// Writes a value as Redis stores it: texts as they are, numbers in decimal, true as "1".
inline std::string RedisValue(std::string v) { return v; }
inline std::string RedisValue(const char* v) { return v; }
inline std::string RedisValue(bool v) { return v ? "1" : "0"; }
inline std::string RedisValue(int64_t v) { return std::to_string(v); }

class RedisCmdExec {
 public:
  explicit RedisCmdExec(ClientPtr client) : client_(std::move(client)) {}

  Result<bool> KeyExist(const Context& ctx, const std::string& key) const;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) const;
  // TTL: whole seconds; a key without lifetime gives -1 ns and an absent key -2 ns (raw).
  Result<Duration> KeyTTL(const Context& ctx, const std::string& key) const;
  // PTTL: milliseconds, with the same -1 and -2.
  Result<Duration> KeyTTLMilliSeconds(const Context& ctx, const std::string& key) const;
  // GET: the value and true, or no value and false for an absent key.
  Result<std::pair<std::string, bool>> GetBytesByKeyCheckExist(const Context& ctx, const std::string& key) const;
  // GETDEL: the value and true (the key is gone), or no value and false for an absent key. Of
  // two callers racing for one key, one gets it.
  Result<std::pair<std::string, bool>> GetDelBytes(const Context& ctx, const std::string& key) const;
  // MGET: one value per key, nullopt for an absent key.
  Result<std::vector<std::optional<std::string>>> BulkGetByKeys(const Context& ctx,
                                                                const std::vector<std::string>& keys) const;
  // EXPIRE in whole seconds; an absent key gives ErrExpireItemNotFound().
  Error KeySetExpireSeconds(const Context& ctx, const std::string& key, Duration ttl) const;
  // PEXPIRE; true when the key existed.
  Result<bool> KeySetExpire(const Context& ctx, const std::string& key, Duration ttl) const;
  Error CreateKey(const Context& ctx, const std::string& key, const std::string& value) const;
  Error CreateKeyWithExpire(const Context& ctx, const std::string& key, const std::string& value, Duration ttl) const;
  // SET NX; true when set.
  Result<bool> CreateKeyWithExpireIfNotExist(const Context& ctx, const std::string& key, const std::string& value,
                                             Duration ttl) const;
  // SET XX; true when set.
  Result<bool> CreateKeyWithExpireIfExist(const Context& ctx, const std::string& key, const std::string& value,
                                          Duration ttl) const;
  Result<int64_t> Increment(const Context& ctx, const std::string& key) const;
  Error DeleteKeys(const Context& ctx, const std::vector<std::string>& keys) const;
  Error ZAdd(const Context& ctx, const std::string& key, const std::vector<Z>& members) const;
  Result<int64_t> ZRemRangeByScore(const Context& ctx, const std::string& key, const std::string& min,
                                   const std::string& max) const;
  Result<int64_t> ZCount(const Context& ctx, const std::string& key, const std::string& min,
                         const std::string& max) const;
  // KEYS prefix + ":*"
  Result<std::vector<std::string>> GetKeysByPattern(const Context& ctx, const std::string& prefix) const;
  // KEYS prefix + ":*", then one DEL of all found (none when nothing matched).
  Error DeleteKeysOnPattern(const Context& ctx, const std::string& prefix) const;

  const ClientPtr& Client() const { return client_; }

 private:
  ClientPtr client_;
};

// Appends the lifetime of a SET: EX whole seconds, else PX milliseconds; nothing for zero.
void AppendSetExpiry(std::vector<std::string>& args, Duration ttl);
// Score bound or member score as Redis writes a float.
std::string FormatScore(double v);

}  // namespace zc::redis
