/*
 * Counts events per key with a Redis script that increments and sets the lifetime in one atomic
 * step. The period function is asked at every count, but its answer takes effect only while the
 * key has no lifetime; once the key expires, the next count starts again at 1.
 */
#include "cloud/util/redis/counter.h"

namespace zc::redis {
namespace {

const Script& CountScript() {
  // PTTL answers -1 for a key without a lifetime, as INCR leaves a new one; later counts keep the
  // running lifetime, so the window does not slide.
  static const Script script(
      "local n = redis.call('INCR', KEYS[1])\n"
      "if redis.call('PTTL', KEYS[1]) == -1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end\n"
      "return n\n");
  return script;
}

}  // namespace

RedisPeriodicalCounter::RedisPeriodicalCounter(ClientPtr client, const std::string& name, util::PeriodFunc period)
    : cmd_(std::move(client)), key_prefix_(MakeRedisKeyFromParts({"counter:", name})), period_(std::move(period)) {}

Result<int64_t> RedisPeriodicalCounter::Count(const Context& ctx, const std::string& key) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(period_()).count();
  // PEXPIRE with zero or less would delete the key and lose the count, so a shorter period is sent
  // as 1 ms.
  auto r = cmd_.Client()->Eval(ctx, CountScript(), {FullKey(key)}, {std::to_string(std::max<int64_t>(ms, 1))});
  if (!r) return Fail(Errorf("failed increment with error: {}", r.error()));
  if (r->type != Reply::Type::Integer) return Fail(NewError("failed increment with error: unexpected reply"));
  return r->integer;
}

Error RedisPeriodicalCounter::Reset(const Context& ctx, const std::string& key) {
  return cmd_.DeleteKeys(ctx, {FullKey(key)});
}

Error RedisPeriodicalCounter::ResetAllCounters(const Context& ctx) { return cmd_.DeleteKeysOnPattern(ctx, key_prefix_); }

std::shared_ptr<RedisPeriodicalCounter> NewRedisPeriodicalCounter(ClientPtr client, const std::string& name,
                                                                  util::PeriodFunc period) {
  return std::make_shared<RedisPeriodicalCounter>(std::move(client), name, std::move(period));
}

}  // namespace zc::redis
