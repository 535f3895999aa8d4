#include "cloud/util/locker/locker.h"

#include "common/xid.h"

namespace zc::util {
namespace {

const redis::Script& RenewScript() {
  static const redis::Script s(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end\n"
      "return 0\n");
  return s;
}

const redis::Script& ReleaseScript() {
  static const redis::Script s(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
      "return 0\n");
  return s;
}

int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

const Error& ErrAlreadyLocked() {
  static const Error& err = *new Error(NewError("already locked"));
  return err;
}

RedisLocker::RedisLocker(redis::ClientPtr client, const std::string& name, Duration expire)
    : cmd_(std::move(client)), key_prefix_(redis::MakeRedisKeyFromParts({"locker:", name})), expire_(expire),
      token_(RandomID()) {}

Result<int64_t> RedisLocker::GetTTLSeconds(const Context& ctx, const std::string& key) {
  std::string full = LockerRedisKey(key);
  auto ttl = cmd_.KeyTTL(ctx, full);
  if (!ttl) return Fail(ttl.error());
  if (*ttl == Duration(-2)) return Fail(NewError(fmt::format("key: {} doesn't exist", full)));
  if (*ttl == Duration(-1)) return Fail(NewError(fmt::format("key: {} has no associated expire", full)));
  return std::chrono::duration_cast<std::chrono::seconds>(*ttl).count();
}

Result<bool> RedisLocker::IsLocked(const Context& ctx, const std::string& key) {
  return cmd_.KeyExist(ctx, LockerRedisKey(key));
}

Error RedisLocker::Lock(const Context& ctx, const std::string& key) { return LockWithExpire(ctx, key, expire_); }

Error RedisLocker::LockWithExpire(const Context& ctx, const std::string& key, Duration ttl) {
  auto set = cmd_.CreateKeyWithExpireIfNotExist(ctx, LockerRedisKey(key), token_, ttl);
  if (!set) return set.error();
  return *set ? Error() : ErrAlreadyLocked();
}

Result<bool> RedisLocker::RenewLockTTL(const Context& ctx, const std::string& key, Duration ttl) {
  auto r = cmd_.Client()->Eval(ctx, RenewScript(), {LockerRedisKey(key)}, {token_, std::to_string(Millis(ttl))});
  if (!r) return Fail(r.error());
  return r->integer == 1;
}

Error RedisLocker::Reset(const Context& ctx, const std::string& key) {
  auto r = cmd_.Client()->Eval(ctx, ReleaseScript(), {LockerRedisKey(key)}, {token_});
  return r ? Error() : r.error();
}

Error RedisLocker::ForceReset(const Context& ctx, const std::string& key) {
  return cmd_.DeleteKeys(ctx, {LockerRedisKey(key)});
}

Error RedisLocker::ResetAllKeys(const Context& ctx) { return cmd_.DeleteKeysOnPattern(ctx, key_prefix_); }

InMemoryLocker::InMemoryLocker(Duration expire) : expire_(expire), token_(RandomID()) {}

Result<int64_t> InMemoryLocker::GetTTLSeconds(const Context&, const std::string& key) {
  auto item = cache_.GetLive(key);
  if (!item) return Fail(NewError(fmt::format("key {} doesn't exest", key)));
  return std::chrono::duration_cast<std::chrono::seconds>(item->TTL()).count();
}

Result<bool> InMemoryLocker::IsLocked(const Context&, const std::string& key) { return cache_.GetLive(key) != nullptr; }

Error InMemoryLocker::Lock(const Context& ctx, const std::string& key) { return LockWithExpire(ctx, key, expire_); }

Error InMemoryLocker::LockWithExpire(const Context&, const std::string& key, Duration ttl) {
  std::lock_guard lock(mu_);
  if (cache_.GetLive(key)) return ErrAlreadyLocked();
  cache_.Set(key, token_, std::chrono::duration_cast<cache::Clock::duration>(ttl));
  return {};
}

Result<bool> InMemoryLocker::RenewLockTTL(const Context&, const std::string& key, Duration ttl) {
  std::lock_guard lock(mu_);
  if (!cache_.GetLive(key)) return false;
  cache_.Set(key, token_, std::chrono::duration_cast<cache::Clock::duration>(ttl));
  return true;
}

Error InMemoryLocker::Reset(const Context&, const std::string& key) {
  cache_.Delete(key);
  return {};
}

Error InMemoryLocker::ForceReset(const Context& ctx, const std::string& key) { return Reset(ctx, key); }

Error InMemoryLocker::ResetAllKeys(const Context&) {
  cache_.Clear();
  return {};
}

std::shared_ptr<RedisLocker> NewRedisLocker(redis::ClientPtr client, const std::string& name, Duration expire) {
  return std::make_shared<RedisLocker>(std::move(client), name, expire);
}

std::shared_ptr<InMemoryLocker> NewInMemoryLocker(Duration expire) { return std::make_shared<InMemoryLocker>(expire); }

}  // namespace zc::util
