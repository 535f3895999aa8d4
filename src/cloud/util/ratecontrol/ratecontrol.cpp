/*
 * Limits how often a key may act, in three forms: a bucket that admits a number of calls per
 * stretch of time, a blocker that shuts a key out for a while after too many attempts, and a daily
 * count. Each form has a Redis version, whose state is shared by the processes using the same
 * server and name, and a memory version that counts for its own instance. The functions at the end
 * pick the version by whether a Redis client is given. The Redis bucket and the taking of an
 * attempt's place run as scripts, so that reading a count and acting on it is one step. With the
 * floating-time blocker a caller runs CheckBeforeAttempt, keeps the returned AttemptUnderWay while
 * it tries, and reports a failure through CountFailedAttempt.
 */
#include "cloud/util/ratecontrol/ratecontrol.h"

#include <cmath>

#include "common/unavailable.h"
#include "common/uuid.h"

namespace zc::util {
namespace {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// Turns seconds into whole nanoseconds, cutting off the rest: 0.5 gives 500000000. The value must
// be finite and fit 64 bits of nanoseconds, so the rates divided by in the callers must not be
// zero.
Duration SecondsF(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }

// Wall-clock time, because the numbers stored in Redis are compared with those of other processes;
// a steady clock has no common starting point between hosts.
int64_t UnixNanos(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The cache clock may tick more coarsely than Duration, and such a conversion does not compile
// without an explicit cast.
cache::Clock::duration ToCache(Duration d) { return std::chrono::duration_cast<cache::Clock::duration>(d); }

// The window's steps in one script, so that processes sharing the window never pass its size.
// KEYS: window, mark. ARGV: lower bound, member, window lifetime in seconds, bucket size, mark
// lifetime in ms. Returns 0 allowed, 1 first refusal, 2 further refusal.
const redis::Script& BucketScript() {
  // Refused calls are not added to the window, so hammering a full bucket does not prolong the
  // refusal. With size 3 and three entries in the window, the next call sets the mark and gets 1,
  // and later ones get 2. Once an entry ages out, a call is admitted and deletes the mark, so the
  // next refusal counts as a first one again.
  static const redis::Script s(
      "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])\n"
      "local c = redis.call('ZCOUNT', KEYS[1], '-inf', '+inf')\n"
      "local size = tonumber(ARGV[4])\n"
      "if c < size then\n"
      "  redis.call('DEL', KEYS[2])\n"
      "  redis.call('ZADD', KEYS[1], ARGV[2], ARGV[2])\n"
      "  redis.call('EXPIRE', KEYS[1], ARGV[3])\n"
      "  return 0\n"
      "end\n"
      "if c == size and redis.call('EXISTS', KEYS[2]) == 0 then\n"
      "  redis.call('SET', KEYS[2], '1', 'PX', ARGV[5], 'NX')\n"
      "  return 1\n"
      "end\n"
      "return 2\n");
  return s;
}

// An attempt's place among those under way, taken only while the failures counted and the
// attempts under way together stay below the limit. KEYS: the failures' count, the attempts under
// way (a sorted set of attempts by their end). ARGV: limit, now in ms, this attempt's end in ms,
// this attempt, the set's lifetime in ms. Returns the failures counted (the place is taken), -1
// when they reached the limit, -2 when the attempts under way fill what is left of it. The count
// is read by a write that changes nothing, as the counter's own read is: a server that would
// refuse the count refuses this too. Left unanswered, the place it may have taken ends with its
// time.
const redis::Script& TakeAttemptScript() {
  // With limit 5, 3 failures and 2 attempts under way, 3 + 2 reaches the limit and the answer is
  // -2; when one attempt ends, 3 + 1 leaves room and the answer is 3. INCRBY by 0 creates a
  // missing count as a key without expiry, which is why a zero is deleted again. Places whose end
  // has passed are dropped before the set is counted, so a crashed process does not hold its place
  // for good.
  static const redis::Script s(
      "local n = redis.call('INCRBY', KEYS[1], 0)\n"
      "if n == 0 then redis.call('DEL', KEYS[1]) end\n"
      "local limit = tonumber(ARGV[1])\n"
      "if n >= limit then return -1 end\n"
      "redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[2])\n"
      "if n + redis.call('ZCARD', KEYS[2]) >= limit then return -2 end\n"
      "redis.call('ZADD', KEYS[2], ARGV[3], ARGV[4])\n"
      "redis.call('PEXPIRE', KEYS[2], ARGV[5])\n"
      "return n\n",
      redis::Script::Effect::kLeavesOnlyExpiringMarks);
  return s;
}

// Carries ErrUnavailable so that callers can tell a wait that ran out from a verdict on the key:
// nothing was counted and no block was set by it.
Error AttemptsStillUnderWay(const std::string& key) {
  return WrapWithText(fmt::format("attempts for key {} still under way", key), {ErrUnavailable()});
}

// The three outcomes of CheckBeforeAttempt. Here the attempt may go ahead, and the caller must
// hold on to the returned object until the attempt is over, as it stands for the place taken.
AttemptCheck Let(AttemptUnderWay attempt) { return {BlockCheck{}, Error(), std::move(attempt)}; }
// The key is blocked: no error and no place, just the check with the seconds left.
AttemptCheck Refused(BlockCheck check) { return {check, Error(), AttemptUnderWay()}; }
// No decision was reached. The check then reads as not blocked, so callers must look at the error
// before the check.
AttemptCheck Failed(Error err) { return {BlockCheck{}, std::move(err), AttemptUnderWay()}; }

// Blocked once the day's count passes the limit; the call that passes it is the first time.
DailyBlock DailyResult(int64_t count, int64_t limit, const TimeLeftFunc& time_left) {
  // With limit 5 the fifth call still passes, the sixth is blocked as the first time and the
  // seventh is blocked without that flag. A limit of 0 blocks from the first call on.
  if (count <= limit) return DailyBlock{};
  return DailyBlock{true, count == limit + 1, time_left()};
}

}  // namespace

// The object is created once and never destroyed, so the reference stays valid even while static
// objects are torn down at exit. Allow recognises a refusal by looking for this error or the one
// below inside the returned one.
const Error& ErrBucketLimitExceededFirstTime() {
  static const Error& err = *new Error(NewError("error.bucket.rate.limiter.exceeded.threshold.first.time"));
  return err;
}

const Error& ErrBucketLimitOverThreshold() {
  static const Error& err = *new Error(NewError("error.bucket.rate.limiter.is.over.threshold"));
  return err;
}

// With a period of 10 s and a moment 3 s into it, the result is 7.001 s. The extra millisecond
// puts the end just past the boundary, so something expiring after this time does not expire while
// the old period still runs. Exactly on a boundary a full period plus 1 ms is left.
Duration TimeLeftTillEndOfPeriodAt(Duration period, Time now) {
  // A period of zero or less has no boundaries to measure against.
  if (period <= Duration::zero()) return Duration::zero();
  // Periods are counted from the zero time, as Truncate counts.
  return period - (now - now.Truncate(period)) + std::chrono::milliseconds(1);
}

Duration TimeLeftTillEndOfPeriod(Duration period) { return TimeLeftTillEndOfPeriodAt(period, Time::Now()); }

Duration TimeLeftTillEndOfDay() { return TimeLeftTillEndOfPeriod(std::chrono::hours(24)); }

// The time in which an empty bucket fills up: 10 places at 2 per second take 5 s. The rate must
// not be zero.
Duration RateLimiterTimeWindow(int64_t bucket_size, double rate) {
  return SecondsF(static_cast<double>(bucket_size) / rate);
}

// ---- Redis bucket ----

RedisBucketRateLimiter::RedisBucketRateLimiter(redis::ClientPtr client, log::Logger logger, std::string name,
                                               int64_t bucket_size, double rate)
    : cmd_(std::move(client)), name_(std::move(name)), limit_(rate), bucket_size_(bucket_size),
      expire_(std::chrono::seconds(static_cast<int64_t>(static_cast<double>(bucket_size) / rate) + 1)),
      log_(logger.WithField("redisBucketRateLimiter", name_)) {}

// Twice the time one place takes to come back: at 4 per second a place takes 0.25 s and this gives
// 0.5 s.
Duration RedisBucketRateLimiter::GetTimeToPlusOne() const { return SecondsF(2 / limit_); }
Duration RedisBucketRateLimiter::TimeWindow() const { return RateLimiterTimeWindow(bucket_size_, limit_); }

// How long a first refusal stays remembered while the window remains full; once the mark is gone,
// the next refusal is reported as a first one again. For size 10 at 2 per second the usual
// lifetime is 5 + 1 = 6 s, while the limiter named here uses 1 s.
Duration RedisBucketRateLimiter::MarkLifetime() const {
  return name_ == "getZrpConnLimiter" ? GetTimeToPlusOne() : expire_;
}

// A sliding window: entries older than now minus the window no longer count. A refusal comes back
// as an error wrapping one of the two bucket errors, and a Redis failure as an error wrapping
// neither, which is how Allow tells them apart.
Error RedisBucketRateLimiter::CheckRate(const Context& ctx, const std::string& key) {
  std::string k = LinkKeyWithLimiter(key);
  Duration window = TimeWindow();
  auto now = SysClock::now();
  // The script uses this one value as both score and member. It comes from the same clock reading
  // as the lower bound, so the new entry lies exactly one window above it.
  std::string member = std::to_string(UnixNanos(now));
  std::string lower = std::to_string(UnixNanos(now) - window.count());
  // EXPIRE takes whole seconds. Adding one before cutting off keeps the key longer than the window
  // and above zero, since an expiry of 0 would delete it at once: 0.5 s gives 1, 2.5 s gives 3.
  int64_t window_secs = std::chrono::duration_cast<std::chrono::seconds>(window + std::chrono::seconds(1)).count();
  // Redis rejects a PX of 0, which a very high rate would otherwise produce.
  int64_t mark_ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(MarkLifetime()).count());
  auto r = cmd_.Client()->Eval(ctx, BucketScript(), {k, k + ":exceeded"},
                               {lower, member, std::to_string(window_secs), std::to_string(bucket_size_),
                                std::to_string(mark_ms)});
  if (!r) return Errorf("error: {} for rate limiter: {} for key: {}", r.error(), name_, k);
  if (r->integer == 0) return {};
  return Errorf("{} for rate limiter {} for key: {}",
                r->integer == 1 ? ErrBucketLimitExceededFirstTime() : ErrBucketLimitOverThreshold(), name_, k);
}

// A refusal is an ordinary answer here, false without an error. When an error is returned the
// check itself failed, and the caller decides what that means for the request.
std::pair<bool, Error> RedisBucketRateLimiter::Allow(const Context& ctx, const std::string& key) {
  Error err = CheckRate(ctx, key);
  if (!err) return {true, {}};
  if (Is(err, ErrBucketLimitExceededFirstTime()) || Is(err, ErrBucketLimitOverThreshold())) return {false, {}};
  return {false, err};
}

// Returns the places still free, not those used: size 10 with 3 entries gives 7. Old entries are
// removed first because the count covers the whole set and would include them.
Result<int64_t> RedisBucketRateLimiter::CurrentBucketFillLevel(const Context& ctx, const std::string& key) {
  std::string k = LinkKeyWithLimiter(key);
  std::string lower = std::to_string(UnixNanos(SysClock::now()) - TimeWindow().count());
  if (auto r = cmd_.ZRemRangeByScore(ctx, k, "-inf", lower); !r) {
    return Fail(Errorf("failed delete range with error: {}", r.error()));
  }
  auto c = cmd_.ZCount(ctx, k, "-inf", "+inf");
  if (!c) return Fail(Errorf("failed get z count with error: {}", c.error()));
  return bucket_size_ - *c;
}

// Empties the window but leaves the first-refusal mark; the next admitted call deletes that in the
// script.
Error RedisBucketRateLimiter::RestoreBucketForKey(const Context& ctx, const std::string& key) {
  if (auto r = cmd_.ZRemRangeByScore(ctx, LinkKeyWithLimiter(key), "-inf", "+inf"); !r) {
    return Errorf("failed delete range with error: {}", r.error());
  }
  return {};
}

Error RedisBucketRateLimiter::ResetLimiter(const Context& ctx) { return cmd_.DeleteKeysOnPattern(ctx, name_); }

// ---- Memory bucket ----

LimiterWithFirstFailCheck::LimiterWithFirstFailCheck(double limit, int64_t burst)
    : limit_(limit), burst_(static_cast<double>(burst)), tokens_(static_cast<double>(burst)),
      last_(SteadyClock::now()) {}

// A token bucket refilled on demand, without a timer. Returns whether the call is allowed and, if
// not, whether this is the first refusal since the last allowed call. At 2 tokens per second an
// empty bucket admits a call again after 0.5 s.
std::pair<bool, bool> LimiterWithFirstFailCheck::Check() {
  std::lock_guard lock(mu_);
  auto now = SteadyClock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // Moved forward on refused calls too, since their elapsed time is credited on the next line;
  // leaving it would credit the same time twice. Fractions stay in tokens_, so frequent refused
  // calls lose nothing.
  last_ = now;
  // The cap keeps a long idle time from saving up more than one burst.
  tokens_ = std::min(burst_, tokens_ + elapsed * limit_);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    // Ends the run of refusals, so the next one is reported as a first one.
    is_first_time_blocked_ = false;
    return {true, false};
  }
  if (is_first_time_blocked_) return {false, false};
  is_first_time_blocked_ = true;
  return {false, true};
}

LocalBucketRateLimiter::LocalBucketRateLimiter(log::Logger logger, std::string name, int64_t burst, double rate)
    : name_(std::move(name)), limit_(rate), burst_(burst), log_(logger.WithField("localBucketRateLimiter", name_)) {}

Duration LocalBucketRateLimiter::GetTimeToPlusOne() const { return SecondsF(2 / limit_); }
Duration LocalBucketRateLimiter::TimeWindow() const { return RateLimiterTimeWindow(burst_, limit_); }

// Finds or creates the key's limiter inside the cache update, so that two first calls for a key
// cannot each start a full bucket. The check itself runs afterwards under the limiter's own mutex,
// and the shared pointer keeps the limiter alive if the cache drops it meanwhile.
Error LocalBucketRateLimiter::CheckRate(const Context&, const std::string& key) {
  std::shared_ptr<LimiterWithFirstFailCheck> limiter;
  // An entry past its lifetime that is still held keeps serving (its bucket has refilled anyway).
  cache_.Update(key, [&](const cache::Item<std::shared_ptr<LimiterWithFirstFailCheck>>* cur) {
    using Next = std::optional<std::pair<std::shared_ptr<LimiterWithFirstFailCheck>, cache::Clock::time_point>>;
    // The empty result leaves the entry and its expiry as they are.
    if (cur) {
      limiter = cur->Value();
      return Next();
    }
    limiter = std::make_shared<LimiterWithFirstFailCheck>(limit_, burst_);
    return Next(std::pair(limiter, cache::Clock::now() + ToCache(TimeWindow())));
  });
  auto [allowed, first] = limiter->Check();
  if (allowed) return {};
  return Errorf("error: {} for rate limiter: {} for key: {}",
                first ? ErrBucketLimitExceededFirstTime() : ErrBucketLimitOverThreshold(), name_, key);
}

// Forgets the limiters, so each key starts again with a full bucket.
Error LocalBucketRateLimiter::ResetLimiter(const Context&) {
  cache_.Clear();
  return {};
}

// ---- Redis floating time ----

RedisRateBlockerOnFloatingTime::RedisRateBlockerOnFloatingTime(redis::ClientPtr client, log::Logger logger,
                                                               const std::string& name, bool enabled,
                                                               int64_t attempts_limit, Duration window,
                                                               Duration block_time)
    : counter_(client, "counter_for_" + name, [window] { return window; }),
      locker_(client, "locker_for_" + name, block_time), cmd_(client),
      under_way_prefix_(redis::MakeRedisKeyFromParts({"attempts:", "attempts_for_" + name})), on_(enabled),
      attempts_limit_(attempts_limit), logger_(logger.WithField("RateLimiterOnPeriodicalCounter:", name)) {}

// Counts the call itself as an attempt, whatever its outcome, unlike CheckBeforeAttempt, which
// leaves counting to CountFailedAttempt. With limit 5, five calls pass and the sixth sets the
// block. An existing block is looked up first, so calls made during it do not add to the count.
std::pair<BlockCheck, Error> RedisRateBlockerOnFloatingTime::CheckAndTemporaryBlockKeyIfNeeded(
    const Context& ctx, const std::string& key) {
  if (!on_) return {{}, {}};
  auto [blocked, left, err] = CheckIfAlreadyBlocked(ctx, key);
  if (err) return {{}, Errorf("fail to check if key: {} is already blocked, with error: {}", key, err)};
  if (blocked) return {{true, false, left}, {}};
  auto n = counter_.Count(ctx, key);
  if (!n) return {{}, Errorf("fail to get counter value for key {} with error {}", key, n.error())};
  if (*n <= attempts_limit_) return {{}, {}};
  return block(ctx, key);
}

// Sets the block, then clears the count so that the key starts afresh when the block ends. The
// lock also decides between simultaneous callers: the one that gets it reports the first time, the
// others an ordinary block.
std::pair<BlockCheck, Error> RedisRateBlockerOnFloatingTime::block(const Context& ctx, const std::string& key) {
  if (Error lerr = locker_.Lock(ctx, key); lerr) {
    // Another attempt of the same moment blocked the key first: this one is refused as blocked.
    if (Is(lerr, ErrAlreadyLocked())) {
      // If the remaining time cannot be read, the refusal still stands, with 0 seconds left.
      auto ttl = locker_.GetTTLSeconds(ctx, key);
      return {{true, false, ttl ? *ttl : 0}, {}};
    }
    return {{false, true, 0}, Errorf("fail to lock key: {} with error {}", key, lerr)};
  }
  // The lock is already held here, so on a failure the block stays in force although the caller
  // receives an error.
  if (Error rerr = counter_.Reset(ctx, key); rerr) {
    return {{false, true, 0}, Errorf("fail to reset key {} with error {}", key, rerr)};
  }
  auto ttl = locker_.GetTTLSeconds(ctx, key);
  if (!ttl) return {{false, true, 0}, Errorf("fail to get ttl for just blocked key {} with error: {}", key, ttl.error())};
  logger_.WithField("requested key", key).Debug("Reached attempts limit");
  return {{true, true, *ttl}, {}};
}

// Admits an attempt while counted failures plus attempts under way stay below the limit, so that
// parallel guesses cannot overrun it together. When the places are all taken it looks again every
// 20 ms, until a place frees up, the wait runs out or the caller gives up.
AttemptCheck RedisRateBlockerOnFloatingTime::CheckBeforeAttempt(const Context& ctx, const std::string& key) {
  if (!on_) return Let(AttemptUnderWay());
  // The script reads the counter's own key directly, so this must be the very key that counter_
  // counts under.
  const std::string counted = counter_.FullKey(key);
  const std::string under_way = under_way_prefix_ + ":" + key;
  auto made = NewUUIDv4();
  if (!made) return Failed(Errorf("fail to name an attempt for key {} with error {}", key, made.error()));
  const std::string attempt = std::move(*made);
  // Serves both as the longest time a place is held and as the lifetime of the whole set. Each new
  // place renews the set's lifetime, so the set does not vanish before its newest member ends.
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(kMostAttemptTime).count();
  // The wait is local and uses the steady clock, unaffected by changes of the system time; the
  // ends stored in Redis need wall-clock time, read anew in each round.
  const auto until = SteadyClock::now() + kMostWaitForAttempts;
  for (bool waited = false;; waited = true) {
    const int64_t now = UnixNanos(SysClock::now()) / 1000000;
    auto r = cmd_.Client()->Eval(ctx, TakeAttemptScript(), {counted, under_way},
                                 {std::to_string(attempts_limit_), std::to_string(now), std::to_string(now + most),
                                  attempt, std::to_string(most)});
    // A caller that gave up while this one waited is refused as one whose wait outlived it,
    // whether the end came during the pause or during the next look.
    if (!r && waited && ctx.Done()) return Failed(AttemptsStillUnderWay(key));
    if (!r) return Failed(Errorf("fail to get counter value for key {} with error {}", key, r.error()));
    // The integer field means something just for an integer reply; reading it from another kind
    // could pass for a count of failures.
    if (r->type != redis::Reply::Type::Integer) {
      return Failed(Errorf("fail to get counter value for key {}: unexpected reply", key));
    }
    // The count first, then the block: an attempt that blocks takes the block before it clears
    // the count, so one that reads the cleared count finds the block.
    if (r->integer == -1) {
      auto [check, err] = block(ctx, key);
      return {check, err, AttemptUnderWay()};
    }
    if (r->integer >= 0) {
      // Gives the place back by removing this attempt's name from the set. The key and name are
      // copied because this runs after the method has returned; the blocker is captured by pointer
      // and must outlive the attempt.
      AttemptUnderWay taken([this, ctx, under_way, attempt] {
        // The request may already be cancelled when its attempt ends, and the place should still
        // be freed, hence a context without that cancellation; two seconds bound the call instead.
        auto [c, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(2));
        if (auto ended = cmd_.Client()->Do(c, {"ZREM", under_way, attempt}); !ended) {
          logger_.WithError(ended.error()).Warn("failed end an attempt under way: it ends with its time");
        }
        cancel();
      });
      auto [blocked, left, err] = CheckIfAlreadyBlocked(ctx, key);
      if (err) return Failed(Errorf("fail to check if key: {} is already blocked, with error: {}", key, err));
      if (blocked) return Refused({true, false, left});
      return Let(std::move(taken));
    }
    // As many attempts are under way as failures are still allowed: wait for one of them.
    if (SteadyClock::now() >= until || ctx.WaitFor(std::chrono::milliseconds(20))) {
      return Failed(AttemptsStillUnderWay(key));
    }
  }
}

// Moves the count on without blocking; the next CheckBeforeAttempt acts on it. To be called while
// the attempt still holds its place, so that the failure is counted before the place is free for
// another.
Error RedisRateBlockerOnFloatingTime::CountFailedAttempt(const Context& ctx, const std::string& key) {
  if (!on_) return {};
  if (auto n = counter_.Count(ctx, key); !n) {
    return Errorf("fail to count failed attempt for key {} with error {}", key, n.error());
  }
  return {};
}

std::tuple<bool, int64_t, Error> RedisRateBlockerOnFloatingTime::CheckIfAlreadyBlocked(const Context& ctx,
                                                                                      const std::string& key) {
  if (!on_) return {false, 0, {}};
  auto locked = locker_.IsLocked(ctx, key);
  if (!locked) return {false, 0, Errorf("fail to check if key: {} is locked, with error: {}", key, locked.error())};
  if (!*locked) return {false, 0, {}};
  auto ttl = locker_.GetTTLSeconds(ctx, key);
  // The key stays reported as locked beside the error, but callers in this class look at the error
  // first.
  if (!ttl) return {true, 0, Errorf("failt to get ttl for locked key: {}, with error: {}", key, ttl.error())};
  return {true, *ttl, {}};
}

// Both steps run even if the first fails, so as much as possible is cleared; the first error is
// the one returned.
Error RedisRateBlockerOnFloatingTime::ResetRateBlocker(const Context& ctx) {
  logger_.Debug("RedisRateBlockerOnFloatingTime was requested for RESET by external request");
  Error first = locker_.ResetAllKeys(ctx);
  Error second = counter_.ResetAllCounters(ctx);
  return first ? first : second;
}

// Both parts have to go: a count left at the limit would make the next check block the key again,
// and a block left behind would refuse it outright.
Error RedisRateBlockerOnFloatingTime::ResetRateBlockerForKey(const Context& ctx, const std::string& key) {
  Error first = counter_.Reset(ctx, key);
  // A block belongs to no holder: any process may lift it.
  Error second = locker_.ForceReset(ctx, key);
  return first ? first : second;
}

void RedisRateBlockerOnFloatingTime::StartRateBlocker() {
  on_ = true;
  logger_.Debug("RedisRateBlockerOnFloatingTime was started by external request");
}

// While off, checks let calls through and failures are not counted. Counts and blocks already in
// Redis are not removed, so those still alive apply again after StartRateBlocker.
void RedisRateBlockerOnFloatingTime::StopRateBlocker() {
  on_ = false;
  logger_.Debug("RedisRateBlockerOnFloatingTime was stopped by external request");
}

// ---- Memory floating time ----

void LocalRateBlockerOnFloatingTime::LocalCounter::Expire(SteadyClock::time_point now) {
  // A block is lifted on the next look at the counter, not by a timer, so the methods call this
  // before reading the state; the caller holds mu. With a block of 60 s the key is free from the
  // 60th second on, with its count back at zero.
  if (is_blocked && now - time_blocked >= block_duration) {
    is_blocked = false;
    made_attempts = 0;
  }
}

// Whole seconds, cut off: 10.9 s gives 10, and during the last second the result is 0 although the
// key is still blocked. Call Expire first, with the same time.
int64_t LocalRateBlockerOnFloatingTime::LocalCounter::GetTtl(SteadyClock::time_point now) const {
  if (!is_blocked) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(block_duration - (now - time_blocked)).count();
}

LocalRateBlockerOnFloatingTime::LocalRateBlockerOnFloatingTime(log::Logger logger, const std::string& name,
                                                               bool enabled, int64_t attempts_limit, Duration window,
                                                               Duration block_time)
    : enabled_(enabled), max_attempts_(attempts_limit), count_window_(window), block_duration_(block_time),
      log_(logger.WithField("LocalRateBlockerOnFloatingTime:", name)) {}

// Returns the key's live counter or starts a new one. The counting window begins with the
// counter's creation and is not extended by later calls, so an expired counter is replaced and the
// count starts at zero.
std::shared_ptr<LocalRateBlockerOnFloatingTime::LocalCounter> LocalRateBlockerOnFloatingTime::counterOf(
    const std::string& key) {
  std::shared_ptr<LocalCounter> c;
  cache_.Update(key, [&](const cache::Item<std::shared_ptr<LocalCounter>>* cur) {
    using Next = std::optional<std::pair<std::shared_ptr<LocalCounter>, cache::Clock::time_point>>;
    if (cur && !cur->Expired()) {
      c = cur->Value();
      return Next();
    }
    c = std::make_shared<LocalCounter>();
    // Filled in before the counter is published in the cache, when no other thread can see it yet.
    c->max_attempts = max_attempts_;
    c->block_duration = block_duration_;
    return Next(std::pair(c, cache::Clock::now() + ToCache(count_window_)));
  });
  return c;
}

// The memory form of the same admission rule: failures plus attempts under way must stay below the
// limit. The failures live in the cached counter under its mutex, the places in under_way_ under
// another, and the two are never held together here.
AttemptCheck LocalRateBlockerOnFloatingTime::CheckBeforeAttempt(const Context& ctx, const std::string& key) {
  if (!enabled_) return Let(AttemptUnderWay());
  const auto until = SteadyClock::now() + kMostWaitForAttempts;
  for (;;) {
    int64_t failures = 0;
    std::shared_ptr<LocalCounter> counter;
    // A key without failures gets no counter, so mere checks do not fill the cache. A limit of 0
    // or less is the exception: there a counter is needed to hold the block, which is set at once
    // because 0 failures already reach the limit.
    if (auto item = cache_.GetLive(key)) {
      counter = item->Value();
    } else if (max_attempts_ <= 0) {
      counter = counterOf(key);
    }
    if (counter) {
      auto& c = *counter;
      std::lock_guard lock(c.mu);
      auto now = SteadyClock::now();
      c.Expire(now);
      if (c.is_blocked) return Refused({true, false, c.GetTtl(now)});
      // The count stays as it is during the block; Expire clears it when the block ends.
      if (c.made_attempts >= c.max_attempts) {
        c.is_blocked = true;
        c.time_blocked = now;
        return Refused({true, true, std::chrono::duration_cast<std::chrono::seconds>(c.block_duration).count()});
      }
      failures = c.made_attempts;
    }
    {
      std::lock_guard lock(under_way_mu_);
      auto& n = under_way_[key];
      // With limit 5 and 3 failures, two attempts may run at once and a third has to wait. Taking
      // the place under the same lock as the comparison keeps two callers from sharing the last
      // one.
      if (failures + n < max_attempts_) {
        ++n;
        return Let(AttemptUnderWay([this, key] {
          std::lock_guard l(under_way_mu_);
          // The last attempt to end removes the entry, so the map holds no idle keys. The blocker
          // must outlive the attempts it has let through, as this uses its members.
          if (auto it = under_way_.find(key); it != under_way_.end() && --it->second <= 0) under_way_.erase(it);
        }));
      }
      if (n == 0) under_way_.erase(key);
    }
    // Neither mutex is held during the pause; otherwise the attempts being waited for could not
    // finish.
    if (SteadyClock::now() >= until || ctx.WaitFor(std::chrono::milliseconds(20))) {
      return Failed(AttemptsStillUnderWay(key));
    }
  }
}

Error LocalRateBlockerOnFloatingTime::CountFailedAttempt(const Context&, const std::string& key) {
  if (!enabled_) return {};
  auto c = counterOf(key);
  std::lock_guard lock(c->mu);
  auto now = SteadyClock::now();
  c->Expire(now);
  // Failures during a block are ignored, as the count starts again at zero when the block ends.
  if (!c->is_blocked) ++c->made_attempts;
  return {};
}

std::pair<BlockCheck, Error> LocalRateBlockerOnFloatingTime::CheckAndTemporaryBlockKeyIfNeeded(
    const Context&, const std::string& key) {
  if (!enabled_) return {{}, {}};
  auto c = counterOf(key);
  std::lock_guard lock(c->mu);
  auto now = SteadyClock::now();
  c->Expire(now);
  if (c->is_blocked) return {{true, false, c->GetTtl(now)}, {}};
  // Counts first, then compares: with limit 5 the fifth call passes with a count of 5 and the
  // sixth sets the block.
  if (++c->made_attempts <= c->max_attempts) return {{}, {}};
  c->is_blocked = true;
  c->time_blocked = now;
  return {{true, true, std::chrono::duration_cast<std::chrono::seconds>(c->block_duration).count()}, {}};
}

std::tuple<bool, int64_t, Error> LocalRateBlockerOnFloatingTime::CheckIfAlreadyBlocked(const Context&,
                                                                                      const std::string& key) {
  if (!enabled_) return {false, 0, {}};
  // Looks without creating a counter, so asking about an unknown key leaves no trace.
  auto item = cache_.GetLive(key);
  if (!item) return {false, 0, {}};
  auto& c = *item->Value();
  std::lock_guard lock(c.mu);
  auto now = SteadyClock::now();
  c.Expire(now);
  return {c.is_blocked, c.GetTtl(now), {}};
}

// Drops the counters but not the places in under_way_, which the running attempts still give back
// themselves.
Error LocalRateBlockerOnFloatingTime::ResetRateBlocker(const Context&) {
  cache_.Clear();
  return {};
}

Error LocalRateBlockerOnFloatingTime::ResetRateBlockerForKey(const Context&, const std::string& key) {
  // Clears the counter in place instead of removing it, because a call in progress may hold the
  // same object and would go on with the old state. The counting window keeps its original end.
  if (auto item = cache_.Peek(key)) {
    auto& c = *item->Value();
    std::lock_guard lock(c.mu);
    c.made_attempts = 0;
    c.is_blocked = false;
  }
  return {};
}

// ---- Daily ----

RedisRateBlockerOnFixedTime::RedisRateBlockerOnFixedTime(redis::ClientPtr client, log::Logger logger,
                                                         const std::string& name, TimeLeftFunc time_left)
    : counter_(std::move(client), "counter_for_" + name, time_left), time_left_(time_left),
      logger_(std::move(logger)) {}

Result<DailyBlock> RedisRateBlockerOnFixedTime::BlockKeyIfNeeded(const Context& ctx, const std::string& key,
                                                                 int64_t limit) {
  // Blocked calls are counted too, which lets DailyResult tell the first blocked call by a count
  // of exactly limit + 1.
  auto n = counter_.Count(ctx, key);
  if (!n) return Fail(n.error());
  return DailyResult(*n, limit, time_left_);
}

// Needs counter_ to be initialised before time_left_, since the latter moves out of the parameter.
LocalRateBlockerOnFixedTime::LocalRateBlockerOnFixedTime(TimeLeftFunc time_left)
    : counter_(time_left), time_left_(std::move(time_left)) {}

Result<DailyBlock> LocalRateBlockerOnFixedTime::BlockKeyIfNeeded(const Context& ctx, const std::string& key,
                                                                 int64_t limit) {
  // The first call of a day is held against the limit too, as in the Redis form.
  return DailyResult(*counter_.Count(ctx, key), limit, time_left_);
}

// ---- Constructors ----

std::shared_ptr<BucketRateLimiter> InitRateLimiterOnBucketCounter(redis::ClientPtr client, log::Logger logger,
                                                                  const std::string& name, int64_t bucket_size,
                                                                  double rate) {
  // A null client selects the memory form, whose buckets belong to this one instance: several
  // processes then each grant the full rate, and a restart starts with full buckets.
  if (client) return std::make_shared<RedisBucketRateLimiter>(std::move(client), std::move(logger), name, bucket_size, rate);
  return std::make_shared<LocalBucketRateLimiter>(std::move(logger), name, bucket_size, rate);
}

// The same choice by client. In the Redis form the name becomes part of the keys, so blockers with
// equal names share counts and blocks, and different uses need different names.
std::shared_ptr<RateBlockerOnFloatingTime> InitRateBlockerOnFloatingTime(redis::ClientPtr client, log::Logger logger,
                                                                         const std::string& name, bool enabled,
                                                                         int64_t attempts_limit, Duration window,
                                                                         Duration block_time) {
  if (client) {
    return std::make_shared<RedisRateBlockerOnFloatingTime>(std::move(client), std::move(logger), name, enabled,
                                                            attempts_limit, window, block_time);
  }
  return std::make_shared<LocalRateBlockerOnFloatingTime>(std::move(logger), name, enabled, attempts_limit, window,
                                                          block_time);
}

// The time left is passed as a function and not as a value, because it has to be worked out anew
// at each use as the day goes on. The memory form takes no name, as its counter is not shared.
std::shared_ptr<DailyCounterRateBlocker> InitRateBlockerOnFixedTimeDaily(redis::ClientPtr client, log::Logger logger,
                                                                         const std::string& name) {
  if (client) {
    return std::make_shared<RedisRateBlockerOnFixedTime>(std::move(client), std::move(logger), name,
                                                         [] { return TimeLeftTillEndOfDay(); });
  }
  return std::make_shared<LocalRateBlockerOnFixedTime>([] { return TimeLeftTillEndOfDay(); });
}

}  // namespace zc::util
