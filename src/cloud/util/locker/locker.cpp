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

Error RedisLocker::LockAs(const Context& ctx, const std::string& key, const std::string& token) {
  return LockWithExpireAs(ctx, key, expire_, token);
}

Error RedisLocker::LockWithExpire(const Context& ctx, const std::string& key, Duration ttl) {
  return LockWithExpireAs(ctx, key, ttl, token_);
}

Error RedisLocker::LockWithExpireAs(const Context& ctx, const std::string& key, Duration ttl,
                                    const std::string& token) {
  auto set = cmd_.CreateKeyWithExpireIfNotExist(ctx, LockerRedisKey(key), token, ttl);
  if (!set) return set.error();
  return *set ? Error() : ErrAlreadyLocked();
}

Result<bool> RedisLocker::RenewLockTTL(const Context& ctx, const std::string& key, Duration ttl) {
  return RenewLockTTLAs(ctx, key, ttl, token_);
}

Result<bool> RedisLocker::RenewLockTTLAs(const Context& ctx, const std::string& key, Duration ttl,
                                         const std::string& token) {
  auto r = cmd_.Client()->Eval(ctx, RenewScript(), {LockerRedisKey(key)}, {token, std::to_string(Millis(ttl))});
  if (!r) return Fail(r.error());
  return r->integer == 1;
}

Error RedisLocker::Reset(const Context& ctx, const std::string& key) {
  auto r = ResetAs(ctx, key, token_);
  return r ? Error() : r.error();
}

Result<bool> RedisLocker::ResetAs(const Context& ctx, const std::string& key, const std::string& token) {
  auto r = cmd_.Client()->Eval(ctx, ReleaseScript(), {LockerRedisKey(key)}, {token});
  if (!r) return Fail(r.error());
  return r->integer == 1;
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

Error InMemoryLocker::LockAs(const Context& ctx, const std::string& key, const std::string& token) {
  return LockWithExpireAs(ctx, key, expire_, token);
}

Error InMemoryLocker::LockWithExpire(const Context& ctx, const std::string& key, Duration ttl) {
  return LockWithExpireAs(ctx, key, ttl, token_);
}

Error InMemoryLocker::LockWithExpireAs(const Context&, const std::string& key, Duration ttl,
                                       const std::string& token) {
  std::lock_guard lock(mu_);
  if (cache_.GetLive(key)) return ErrAlreadyLocked();
  cache_.Set(key, token, std::chrono::duration_cast<cache::Clock::duration>(ttl));
  return {};
}

Result<bool> InMemoryLocker::RenewLockTTL(const Context& ctx, const std::string& key, Duration ttl) {
  return RenewLockTTLAs(ctx, key, ttl, token_);
}

Result<bool> InMemoryLocker::RenewLockTTLAs(const Context&, const std::string& key, Duration ttl,
                                            const std::string& token) {
  std::lock_guard lock(mu_);
  auto held = cache_.GetLive(key);
  if (!held || held->Value() != token) return false;
  cache_.Set(key, token, std::chrono::duration_cast<cache::Clock::duration>(ttl));
  return true;
}

Error InMemoryLocker::Reset(const Context& ctx, const std::string& key) {
  (void)ResetAs(ctx, key, token_);
  return {};
}

Result<bool> InMemoryLocker::ResetAs(const Context&, const std::string& key, const std::string& token) {
  std::lock_guard lock(mu_);
  auto held = cache_.GetLive(key);
  if (!held || held->Value() != token) return false;
  return cache_.Delete(key);
}

Error InMemoryLocker::ForceReset(const Context&, const std::string& key) {
  cache_.Delete(key);
  return {};
}

Error InMemoryLocker::ResetAllKeys(const Context&) {
  cache_.Clear();
  return {};
}

std::shared_ptr<RedisLocker> NewRedisLocker(redis::ClientPtr client, const std::string& name, Duration expire) {
  return std::make_shared<RedisLocker>(std::move(client), name, expire);
}

std::shared_ptr<InMemoryLocker> NewInMemoryLocker(Duration expire) { return std::make_shared<InMemoryLocker>(expire); }

}  // namespace zc::util
