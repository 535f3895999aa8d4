#include "common/redis/cmd_exec.h"

#include <cmath>

namespace zc::redis {
namespace {

Error Unexpected(const std::string& cmd, const Reply& r) {
  return NewError(fmt::format("redis: unexpected reply to {} (type {})", cmd, static_cast<int>(r.type)));
}

Result<int64_t> IntReply(Result<Reply> r, const std::string& cmd) {
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::Integer) return Fail(Unexpected(cmd, *r));
  return r->integer;
}

int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

const Error& ErrExpireItemNotFound() {
  static const Error& err = *new Error(NewError("failed expire item, may be item not found"));
  return err;
}

void AppendSetExpiry(std::vector<std::string>& args, Duration ttl) {
  if (ttl <= Duration::zero()) return;
  if (ttl < std::chrono::seconds(1) || ttl % std::chrono::seconds(1) != Duration::zero()) {
    args.push_back("PX");
    args.push_back(std::to_string(std::max<int64_t>(1, Millis(ttl))));
  } else {
    args.push_back("EX");
    args.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()));
  }
}

std::string FormatScore(double v) {
  if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
  return fmt::format("{}", v);
}

Result<bool> RedisCmdExec::KeyExist(const Context& ctx, const std::string& key) const {
  auto n = IntReply(client_->Do(ctx, {"EXISTS", key}), "EXISTS");
  if (!n) return Fail(n.error());
  return *n == 1;
}

Result<int64_t> RedisCmdExec::Exists(const Context& ctx, const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  return IntReply(client_->Do(ctx, args), "EXISTS");
}

Result<Duration> RedisCmdExec::KeyTTL(const Context& ctx, const std::string& key) const {
  auto n = IntReply(client_->Do(ctx, {"TTL", key}), "TTL");
  if (!n) return Fail(n.error());
  if (*n < 0) return Duration(*n);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(*n));
}

Result<Duration> RedisCmdExec::KeyTTLMilliSeconds(const Context& ctx, const std::string& key) const {
  auto n = IntReply(client_->Do(ctx, {"PTTL", key}), "PTTL");
  if (!n) return Fail(n.error());
  if (*n < 0) return Duration(*n);
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(*n));
}

Result<std::pair<std::string, bool>> RedisCmdExec::GetBytesByKeyCheckExist(const Context& ctx,
                                                                         const std::string& key) const {
  auto r = client_->Do(ctx, {"GET", key});
  if (!r) return Fail(r.error());
  if (r->IsNil()) return std::pair<std::string, bool>{{}, false};
  if (r->type != Reply::Type::String) return Fail(Unexpected("GET", *r));
  return std::pair<std::string, bool>{std::move(r->str), true};
}

Result<std::pair<std::string, bool>> RedisCmdExec::GetDelBytes(const Context& ctx, const std::string& key) const {
  auto r = client_->Do(ctx, {"GETDEL", key});
  if (!r) return Fail(r.error());
  if (r->IsNil()) return std::pair<std::string, bool>{{}, false};
  if (r->type != Reply::Type::String) return Fail(Unexpected("GETDEL", *r));
  return std::pair<std::string, bool>{std::move(r->str), true};
}

Result<std::vector<std::optional<std::string>>> RedisCmdExec::BulkGetByKeys(const Context& ctx,
                                                                            const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"MGET"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = client_->Do(ctx, args);
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::Array) return Fail(Unexpected("MGET", *r));
  std::vector<std::optional<std::string>> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    if (e.IsNil()) {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(e.str));
    }
  }
  return out;
}

Error RedisCmdExec::KeySetExpireSeconds(const Context& ctx, const std::string& key, Duration ttl) const {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (ttl > Duration::zero() && secs == 0) secs = 1;
  auto n = IntReply(client_->Do(ctx, {"EXPIRE", key, std::to_string(secs)}), "EXPIRE");
  if (!n) return n.error();
  if (*n != 1) return ErrExpireItemNotFound();
  return {};
}

Result<bool> RedisCmdExec::KeySetExpire(const Context& ctx, const std::string& key, Duration ttl) const {
  auto n = IntReply(client_->Do(ctx, {"PEXPIRE", key, std::to_string(Millis(ttl))}), "PEXPIRE");
  if (!n) return Fail(n.error());
  return *n == 1;
}

Error RedisCmdExec::CreateKey(const Context& ctx, const std::string& key, const std::string& value) const {
  auto r = client_->Do(ctx, {"SET", key, value});
  return r ? Error() : r.error();
}

Error RedisCmdExec::CreateKeyWithExpire(const Context& ctx, const std::string& key, const std::string& value,
                                        Duration ttl) const {
  std::vector<std::string> args{"SET", key, value};
  AppendSetExpiry(args, ttl);
  auto r = client_->Do(ctx, args);
  return r ? Error() : r.error();
}

namespace {

// SET with a lifetime and a condition (NX or XX); true when set.
Result<bool> SetIf(const ClientPtr& client, const Context& ctx, const std::string& key, const std::string& value,
                   Duration ttl, const char* condition) {
  std::vector<std::string> args{"SET", key, value};
  AppendSetExpiry(args, ttl);
  args.push_back(condition);
  auto r = client->Do(ctx, args);
  if (!r) return Fail(r.error());
  return !r->IsNil();
}

}  // namespace

Result<bool> RedisCmdExec::CreateKeyWithExpireIfNotExist(const Context& ctx, const std::string& key,
                                                         const std::string& value, Duration ttl) const {
  return SetIf(client_, ctx, key, value, ttl, "NX");
}

Result<bool> RedisCmdExec::CreateKeyWithExpireIfExist(const Context& ctx, const std::string& key,
                                                      const std::string& value, Duration ttl) const {
  return SetIf(client_, ctx, key, value, ttl, "XX");
}

Result<int64_t> RedisCmdExec::Increment(const Context& ctx, const std::string& key) const {
  return IntReply(client_->Do(ctx, {"INCR", key}), "INCR");
}

Error RedisCmdExec::DeleteKeys(const Context& ctx, const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = client_->Do(ctx, args);
  return r ? Error() : r.error();
}

Error RedisCmdExec::ZAdd(const Context& ctx, const std::string& key, const std::vector<Z>& members) const {
  std::vector<std::string> args{"ZADD", key};
  for (const auto& m : members) {
    args.push_back(FormatScore(m.Score));
    args.push_back(m.Member);
  }
  auto r = client_->Do(ctx, args);
  return r ? Error() : r.error();
}

Result<int64_t> RedisCmdExec::ZRemRangeByScore(const Context& ctx, const std::string& key, const std::string& min,
                                               const std::string& max) const {
  return IntReply(client_->Do(ctx, {"ZREMRANGEBYSCORE", key, min, max}), "ZREMRANGEBYSCORE");
}

Result<int64_t> RedisCmdExec::ZCount(const Context& ctx, const std::string& key, const std::string& min,
                                     const std::string& max) const {
  return IntReply(client_->Do(ctx, {"ZCOUNT", key, min, max}), "ZCOUNT");
}

Result<std::vector<std::string>> RedisCmdExec::GetKeysByPattern(const Context& ctx, const std::string& prefix) const {
  auto r = client_->Do(ctx, {"KEYS", prefix + ":*"});
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::Array) return Fail(Unexpected("KEYS", *r));
  std::vector<std::string> keys;
  keys.reserve(r->elements.size());
  for (auto& e : r->elements) keys.push_back(std::move(e.str));
  return keys;
}

Error RedisCmdExec::DeleteKeysOnPattern(const Context& ctx, const std::string& prefix) const {
  auto keys = GetKeysByPattern(ctx, prefix);
  if (!keys) return keys.error();
  if (keys->empty()) return {};
  return DeleteKeys(ctx, *keys);
}

}  // namespace zc::redis
