/*
 * Tests the bucket rate limiters and the fixed and floating time blockers, in memory and on Redis.
 * Typed tests run the same steps against both forms, and the factories pick the form from the
 * client they are given. Plain tests cover what belongs to one form: stored keys and lifetimes,
 * sharing between clients, and a Redis that fails or refuses writes. Much of it depends on real
 * time, so limits and rates are chosen to make refill either negligible or clearly due within a
 * test. Names on the shared Redis are mostly made unique, and tests clear up after themselves, to
 * keep runs from meeting each other's keys.
 */
#include "cloud/util/ratecontrol/ratecontrol.h"

#include <gtest/gtest.h>

#include <array>

#include <thread>

#include "common/redis/redis_fixture.h"
#include "common/unavailable.h"
#include "support/redis_refusals.h"
#include "support/redis_server.h"

namespace zc::util {
namespace {

using namespace std::chrono_literals;

// Only errors reach stderr, so expected refusals logged at lower levels do not clutter the test
// output.
log::Logger Quiet() { return log::Logger(log::StderrSink(), log::Level::Error); }

// The null client selects the in-memory form in the Init functions; kRedis lets a typed test leave
// out checks that read keys from a server.
struct MemoryForm {
  static redis::ClientPtr Client() { return nullptr; }
  static constexpr bool kRedis = false;
};
struct RedisForm {
  static redis::ClientPtr Client() { return testing::RedisClient(); }
  static constexpr bool kRedis = true;
};

// Each TYPED_TEST on this fixture runs once per entry in Forms, with TypeParam naming the form.
template <class Form>
class RateControlTest : public ::testing::Test {};
using Forms = ::testing::Types<MemoryForm, RedisForm>;
TYPED_TEST_SUITE(RateControlTest, Forms);

TEST(RateControl, Periods) {
  using namespace std::chrono;
  const zc::Time day = *zc::Time::Date(2026, 3, 14);
  // The result is the rest of the period plus 1 ms, which puts it just past the boundary: 500 ms
  // remain here, giving 501 ms. Exactly at the start of a period the whole period remains, not
  // zero.
  EXPECT_EQ(TimeLeftTillEndOfPeriodAt(24h, day + 23h + 59min + 59s + 500ms), 501ms);
  EXPECT_EQ(TimeLeftTillEndOfPeriodAt(24h, day), 24h + 1ms);
  EXPECT_EQ(TimeLeftTillEndOfPeriodAt(1h, day + 10h + 15min), 45min + 1ms);
  // A period that does not divide a day counts from the zero time, not from the epoch.
  EXPECT_EQ(TimeLeftTillEndOfPeriodAt(7h, zc::Time() + 7h - 1s), 1s + 1ms);
  EXPECT_EQ(TimeLeftTillEndOfPeriodAt(7h, *zc::Time::FromUnix(0)), 5h + 1ms);  // the epoch lies 2 h into one
  // The window is the limit divided by the rate per second: 5 / 1 is 5 s, and 4 / 0.07 is 57.142
  // s, compared below in whole milliseconds.
  EXPECT_EQ(RateLimiterTimeWindow(5, 1), 5s);
  EXPECT_EQ(RateLimiterTimeWindow(4, 0.07).count() / 1000000, 57142);
  LocalBucketRateLimiter l(Quiet(), "x", 5, 0.5);
  // At 0.5 per second one event comes back every 2 s, and this value is twice that. The window is
  // 5 / 0.5 = 10 s.
  EXPECT_EQ(l.GetTimeToPlusOne(), 4s);
  EXPECT_EQ(l.TimeWindow(), 10s);
}

TYPED_TEST(RateControlTest, BucketRefusesFirstThenFurther) {
  // At 0.07 per second one event returns about every 14 s, so none comes back during the calls.
  // Four pass, the fifth is the first refusal, and the later ones get the other error.
  auto limiter = InitRateLimiterOnBucketCounter(TypeParam::Client(), Quiet(), testing::UniqueName("bucket"), 4, 0.07);
  Context ctx;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter->CheckRate(ctx, "ip")) << i;
  Error first = limiter->CheckRate(ctx, "ip");
  EXPECT_TRUE(Is(first, ErrBucketLimitExceededFirstTime())) << first.Message();
  Error further = limiter->CheckRate(ctx, "ip");
  EXPECT_TRUE(Is(further, ErrBucketLimitOverThreshold())) << further.Message();
  EXPECT_TRUE(Is(limiter->CheckRate(ctx, "ip"), ErrBucketLimitOverThreshold()));
  // Each key has a bucket of its own, so a refused "ip" does not hold back "other".
  EXPECT_FALSE(limiter->CheckRate(ctx, "other"));
  ASSERT_FALSE(limiter->ResetLimiter(ctx));
  EXPECT_FALSE(limiter->CheckRate(ctx, "ip"));
  limiter->ResetLimiter(ctx);
}

TYPED_TEST(RateControlTest, BucketAllowsAgainAfterRefill) {
  // 2 events per 200 ms window. Three calls that a loaded host spread over more than half a
  // window say nothing of the limiter (the bucket filled meanwhile): such a round goes again on
  // a key of its own.
  auto limiter = InitRateLimiterOnBucketCounter(TypeParam::Client(), Quiet(), testing::UniqueName("refill"), 2, 10);
  Context ctx;
  auto three = [&](const std::string& key, bool& in_time) {
    const auto start = std::chrono::steady_clock::now();
    // A braced list is evaluated from left to right, so answers[2] is the call made last.
    std::array answers{limiter->CheckRate(ctx, key), limiter->CheckRate(ctx, key), limiter->CheckRate(ctx, key)};
    in_time = std::chrono::steady_clock::now() - start < 100ms;
    return answers;
  };
  bool judged = false;
  for (int round = 0; round < 20 && !judged; ++round) {
    // A fresh key starts with a full bucket, so a discarded round leaves nothing behind for the
    // next.
    const std::string key = "k" + std::to_string(round);
    bool in_time = false;
    auto first = three(key, in_time);
    if (!in_time) continue;
    EXPECT_FALSE(first[0]);
    EXPECT_FALSE(first[1]);
    EXPECT_TRUE(Is(first[2], ErrBucketLimitExceededFirstTime()));
    // 250 ms is longer than the 200 ms window, so both events are available again.
    std::this_thread::sleep_for(250ms);
    auto again = three(key, in_time);
    if (!in_time) continue;
    EXPECT_FALSE(again[0]);
    EXPECT_FALSE(again[1]);
    // The refusal after allowed events is again a first one.
    EXPECT_TRUE(Is(again[2], ErrBucketLimitExceededFirstTime()));
    judged = true;
  }
  // Without this check the test would pass when every round had been thrown away and nothing
  // compared.
  EXPECT_TRUE(judged) << "no round's calls fell within half a window";
  limiter->ResetLimiter(ctx);
}

TEST(RedisBucketRateLimiter, StoredFormAndMarkLifetimes) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  // The limiter name is fixed here because the lifetime of the refusal mark depends on it; the key
  // carries the uniqueness instead.
  std::string key = testing::UniqueName("ip");
  RedisBucketRateLimiter zrp(client, Quiet(), "getZrpConnLimiter", 4, 0.07);
  Context ctx;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(zrp.CheckRate(ctx, key));
  std::string window = "getZrpConnLimiter:" + key;
  // Each allowed event is one member of a sorted set that expires after a window. 4 / 0.07 is 57.1
  // s, hence a TTL of 57 or 58.
  EXPECT_EQ(testing::Cmd(client, {"ZCARD", window}).integer, 4);
  auto ttl = testing::Cmd(client, {"TTL", window}).integer;
  EXPECT_GE(ttl, 57);
  EXPECT_LE(ttl, 58);
  auto member = testing::Cmd(client, {"ZRANGE", window, "0", "0", "WITHSCORES"});
  ASSERT_EQ(member.elements.size(), 2u);
  EXPECT_EQ(member.elements[0].str.size(), 19u);  // Unix nanoseconds
  // The fill level is the number of events still allowed: 0 after four calls, and 4 again once the
  // key is restored.
  EXPECT_EQ(*zrp.CurrentBucketFillLevel(ctx, key), 0);
  Error refused = zrp.CheckRate(ctx, key);
  EXPECT_EQ(refused.Message(), "error.bucket.rate.limiter.exceeded.threshold.first.time for rate limiter "
                               "getZrpConnLimiter for key: " + window);
  EXPECT_EQ(testing::Cmd(client, {"GET", window + ":exceeded"}).str, "1");
  auto mark = testing::Cmd(client, {"PTTL", window + ":exceeded"}).integer;
  // For this limiter name the mark lasts 2 / 0.07 = 28.571 s, half the window. The lower bound
  // leaves about half a second for the commands in between.
  EXPECT_GT(mark, 28000);
  EXPECT_LE(mark, 28572);
  // Allow turns a refusal into false without an error; an error from it means that the question
  // could not be answered.
  auto [allowed, err] = zrp.Allow(ctx, key);
  EXPECT_FALSE(allowed);
  EXPECT_FALSE(err);
  ASSERT_FALSE(zrp.RestoreBucketForKey(ctx, key));
  EXPECT_EQ(*zrp.CurrentBucketFillLevel(ctx, key), 4);
  EXPECT_TRUE(zrp.Allow(ctx, key).first);
  // ResetLimiter would clear everything stored under this fixed name, so the test removes just its
  // own two keys.
  testing::Cmd(client, {"DEL", window, window + ":exceeded"});

  // Same limit and rate under another name: here the mark lives for the whole window of 57.1 s.
  // The fifth call is the one that sets it.
  std::string name = testing::UniqueName("other");
  RedisBucketRateLimiter other(client, Quiet(), name, 4, 0.07);
  for (int i = 0; i < 5; ++i) other.CheckRate(ctx, "k");
  auto other_mark = testing::Cmd(client, {"TTL", name + ":k:exceeded"}).integer;
  EXPECT_GE(other_mark, 57);
  EXPECT_LE(other_mark, 58);
  other.ResetLimiter(ctx);
  EXPECT_TRUE(testing::Cmd(client, {"KEYS", name + ":*"}).elements.empty());
}

TEST(RedisBucketRateLimiter, TwoClientsShareOneWindow) {
  std::string name = testing::UniqueName("shared");
  RedisBucketRateLimiter a(testing::RedisClient(), Quiet(), name, 10, 0.1);
  RedisBucketRateLimiter b(testing::RedisClient(), Quiet(), name, 10, 0.1);
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  // Two threads on each of two limiters make 40 calls against a bucket of 10. At 0.1 per second an
  // event returns only every 10 s, so refill does not blur the total.
  for (auto* l : {&a, &b, &a, &b}) {
    // l is copied into the lambda because the loop variable moves on while the thread runs;
    // allowed is shared and therefore atomic.
    ts.emplace_back([&, l] {
      for (int i = 0; i < 10; ++i) {
        if (!l->CheckRate(Context(), "k")) allowed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 10);  // never more than the bucket across clients
  a.ResetLimiter(Context());
}

TEST(RedisBucketRateLimiter, FailureIsNotARefusal) {
  redis::InitParams p;
  // No server is expected on this port, so creating the client works but its commands fail.
  p.Addr = "127.0.0.1:1";
  RedisBucketRateLimiter l(*redis::NewClient(p), Quiet(), "redisAllower", 4, 1);
  Error err = l.CheckRate(Context(), "k");
  ASSERT_TRUE(err);
  // Callers tell a limit from a failure with Is, so a failed command must not look like a refusal.
  // Allow still answers false, with the error beside it.
  EXPECT_FALSE(Is(err, ErrBucketLimitExceededFirstTime()));
  EXPECT_TRUE(err.Message().starts_with("error: ")) << err.Message();
  EXPECT_NE(err.Message().find(" for rate limiter: redisAllower for key: redisAllower:k"), std::string::npos);
  auto [allowed, aerr] = l.Allow(Context(), "k");
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(aerr);
}

TEST(LocalBucketRateLimiter, BurstThenSteadyRate) {
  LocalBucketRateLimiter l(Quiet(), "burst", 5, 20);
  Context ctx;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.CheckRate(ctx, "k"));
  EXPECT_TRUE(l.CheckRate(ctx, "k"));
  // 120 ms at 20 per second gives 2.4 events. The upper bound of 3 leaves room for a sleep that
  // runs a little long.
  std::this_thread::sleep_for(120ms);  // about two tokens
  int allowed = 0;
  for (int i = 0; i < 5; ++i) allowed += l.CheckRate(ctx, "k") ? 0 : 1;
  EXPECT_GE(allowed, 2);
  EXPECT_LE(allowed, 3);
  // At most three of the five calls passed, so at least two were refused and this one is a further
  // refusal, not a first one.
  Error e = l.CheckRate(ctx, "k");
  EXPECT_EQ(e.Message(), "error: error.bucket.rate.limiter.is.over.threshold for rate limiter: burst for key: k");
}

TYPED_TEST(RateControlTest, FloatingBlockerBlocksPastTheLimit) {
  auto client = TypeParam::Client();
  std::string name = testing::UniqueName("login");
  // The arguments after the name are the switch, the limit, the counting window and the block
  // time. Attempts 1 to 5 pass and the sixth starts a block of 15 min, 900 s; blocked_now is true
  // for that call alone.
  auto blocker = InitRateBlockerOnFloatingTime(client, Quiet(), name, true, 5, 15min, 15min);
  Context ctx;
  for (int i = 1; i <= 5; ++i) {
    auto [r, err] = blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "user@x");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(r.blocked) << i;
  }
  auto [sixth, err6] = blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "user@x");
  ASSERT_FALSE(err6) << err6.Message();
  EXPECT_TRUE(sixth.blocked);
  EXPECT_TRUE(sixth.blocked_now);
  EXPECT_GE(sixth.seconds_left, 899);
  EXPECT_LE(sixth.seconds_left, 900);
  auto [later, errl] = blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "user@x");
  EXPECT_TRUE(later.blocked);
  EXPECT_FALSE(later.blocked_now);
  EXPECT_GT(later.seconds_left, 890);
  // This query reports the block without counting an attempt, and a key never seen is simply not
  // blocked.
  auto [blocked, left, cerr] = blocker->CheckIfAlreadyBlocked(ctx, "user@x");
  EXPECT_TRUE(blocked);
  EXPECT_GT(left, 890);
  EXPECT_FALSE(std::get<0>(blocker->CheckIfAlreadyBlocked(ctx, "else@x")));

  // Switched off, nothing is blocked or counted; switched on, the state is as before.
  blocker->StopRateBlocker();
  EXPECT_FALSE(blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "user@x").first.blocked);
  // While switched off, the query returns false, 0 and no error even though the block is still
  // stored; the check after switching on finds it again.
  EXPECT_EQ(blocker->CheckIfAlreadyBlocked(ctx, "user@x"), std::make_tuple(false, int64_t(0), Error()));
  blocker->StartRateBlocker();
  EXPECT_TRUE(blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "user@x").first.blocked);

  ASSERT_FALSE(blocker->ResetRateBlockerForKey(ctx, "user@x"));
  EXPECT_FALSE(blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "user@x").first.blocked);
  ASSERT_FALSE(blocker->ResetRateBlocker(ctx));
  if (client) {
    // The pattern takes in each kind of key the blocker stores under its name, whatever the
    // prefix, so nothing may be left after the reset.
    EXPECT_TRUE(testing::Cmd(client, {"KEYS", "*_for_" + name + ":*"}).elements.empty());
  }
}

TYPED_TEST(RateControlTest, FloatingBlockEndsAfterBlockTime) {
  // The 1 s block is shorter than the 10 s window. The attempt after the block passes while the
  // window would still hold the earlier ones, so they no longer count against the key.
  auto blocker = InitRateBlockerOnFloatingTime(TypeParam::Client(), Quiet(), testing::UniqueName("short"), true, 1, 10s, 1s);
  Context ctx;
  EXPECT_FALSE(blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked);
  EXPECT_TRUE(blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked_now);
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(std::get<0>(blocker->CheckIfAlreadyBlocked(ctx, "k")));
  EXPECT_FALSE(blocker->CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked);
  blocker->ResetRateBlocker(ctx);
}

// Attempts under way and failures counted together never pass the limit: with the limit's
// attempts under way a further one waits until one of them ends, and where the one that ended
// had failed it finds the limit reached and blocks. A wait that outlives its caller is refused
// as unavailable. In the Redis form nothing is left once every attempt has ended.
TYPED_TEST(RateControlTest, AttemptsUnderWayNeverPassWhatTheLimitStillAllows) {
  const std::string name = testing::UniqueName("underway");
  auto blocker = InitRateBlockerOnFloatingTime(TypeParam::Client(), Quiet(), name, true, 3, 1min, 1min);
  Context ctx;
  // One failure plus the two attempts below makes 3, the limit, so there is no room left for
  // another.
  ASSERT_FALSE(blocker->CountFailedAttempt(ctx, "k"));
  auto first = blocker->CheckBeforeAttempt(ctx, "k");
  auto second = blocker->CheckBeforeAttempt(ctx, "k");
  ASSERT_FALSE(first.err || second.err);
  ASSERT_FALSE(first.check.blocked || second.check.blocked);
  // A third would pass the limit should both fail: it waits, here until its caller gives up.
  auto [short_ctx, cancel] = WithTimeout(ctx, 300ms);
  // The deadline of this context is what ends the wait. The answer is an error and not a block,
  // because neither open attempt has failed yet.
  auto refused = blocker->CheckBeforeAttempt(short_ctx, "k");
  cancel();
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(Is(refused.err, ErrUnavailable())) << refused.err.Message();
  EXPECT_FALSE(refused.check.blocked);
  // Another key is not held up.
  EXPECT_FALSE(blocker->CheckBeforeAttempt(ctx, "other").err);

  // The first ends right: the waiting one goes ahead, only after that.
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    // The delay gives the main thread time to enter its wait. ended is set before End, so a waiter
    // released by End must see it as true.
    std::this_thread::sleep_for(200ms);
    ended = true;
    first.attempt.End();
  });
  auto third = blocker->CheckBeforeAttempt(ctx, "k");
  EXPECT_TRUE(ended.load());
  ender.join();
  ASSERT_FALSE(third.err) << third.err.Message();
  EXPECT_FALSE(third.check.blocked);

  // Both under way fail: the next one meets the limit and blocks.
  std::thread failer([&] {
    std::this_thread::sleep_for(200ms);
    // The failure is counted before the attempt ends. In the other order the waiting call could
    // find a free place with the failure not yet counted, and go ahead. Afterwards 1 + 2 failures
    // make the limit of 3.
    for (auto* a : {&second, &third}) {
      ASSERT_FALSE(blocker->CountFailedAttempt(ctx, "k"));
      a->attempt.End();
    }
  });
  auto fourth = blocker->CheckBeforeAttempt(ctx, "k");
  failer.join();
  ASSERT_FALSE(fourth.err) << fourth.err.Message();
  EXPECT_TRUE(fourth.check.blocked_now);
  // The key that tracks open attempts exists only in Redis and must be gone once they have all
  // ended.
  if constexpr (TypeParam::kRedis) {
    EXPECT_EQ(testing::Cmd(TypeParam::Client(), {"EXISTS", "attempts::attempts_for_" + name + ":k"}).integer, 0);
  }
  blocker->ResetRateBlocker(ctx);
}

TEST(RedisRateBlockerOnFloatingTime, TwoProcessesShareBlocks) {
  std::string name = testing::UniqueName("shared");
  // Two blockers with their own clients and one name stand in for two processes. One attempt
  // through each uses up the limit of 2, so the third blocks, and the other side sees it.
  auto a = InitRateBlockerOnFloatingTime(testing::RedisClient(), Quiet(), name, true, 2, 1min, 1min);
  auto b = InitRateBlockerOnFloatingTime(testing::RedisClient(), Quiet(), name, true, 2, 1min, 1min);
  Context ctx;
  EXPECT_FALSE(a->CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked);
  EXPECT_FALSE(b->CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked);
  EXPECT_TRUE(a->CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked_now);
  EXPECT_TRUE(std::get<0>(b->CheckIfAlreadyBlocked(ctx, "k")));
  // Any process may lift a block.
  ASSERT_FALSE(b->ResetRateBlockerForKey(ctx, "k"));
  EXPECT_FALSE(std::get<0>(a->CheckIfAlreadyBlocked(ctx, "k")));
  a->ResetRateBlocker(ctx);
}

// A Redis that still reads but refuses writes (its memory full, too few replicas, a failed
// snapshot) could not count a failure: the question asked before an attempt is refused as well,
// telling the caller to come again, for a key with failures counted and for one with none. It
// leaves no key behind, and once writes are taken again the failures counted before stand.
TEST(RedisRateBlockerOnFloatingTime, AnAttemptThatCouldNotBeCountedIsRefusedBeforeItIsMade) {
  // Refusing writes affects the whole server, so the test starts its own and leaves the shared one
  // alone. That also lets it use a plain name.
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  auto made = redis::NewClient(redis::InitParams{.Addr = server.Addr()});
  ASSERT_TRUE(made) << made.error().Message();
  redis::ClientPtr client = *made;
  auto blocker = InitRateBlockerOnFloatingTime(client, Quiet(), "login", true, 2, 15min, 15min);
  Context ctx;
  // One failure of the two allowed: the key stays open, but one more closes it.
  ASSERT_FALSE(blocker->CountFailedAttempt(ctx, "counted@x"));
  const std::string counted = "counter::counter_for_login:counted@x";
  for (const auto& w : testing::WriteRefusals()) {
    SCOPED_TRACE(w.name);
    // While writes are refused, both keys get an error with blocked false, so the caller learns
    // that the service is unavailable and not that the key is blocked.
    ASSERT_TRUE(testing::RefuseWrites(client, w));
    for (const std::string key : {"counted@x", "fresh@x"}) {
      auto [check, err, attempt] = blocker->CheckBeforeAttempt(ctx, key);
      ASSERT_TRUE(err) << key << " may be tried";
      EXPECT_TRUE(Is(err, ErrUnavailable())) << err.Message();
      EXPECT_FALSE(check.blocked);
    }
    ASSERT_TRUE(testing::AcceptWrites(client, w));
    for (const std::string key : {"counted@x", "fresh@x"}) {
      auto [after, err, attempt] = blocker->CheckBeforeAttempt(ctx, key);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_FALSE(after.blocked) << key;
    }
    // The earlier failure is still counted exactly once and keeps an expiry, and asking about the
    // other key has created no counter.
    EXPECT_EQ(testing::Cmd(client, {"GET", counted}).str, "1");
    EXPECT_GT(testing::Cmd(client, {"PTTL", counted}).integer, 0);
    EXPECT_EQ(testing::Cmd(client, {"EXISTS", "counter::counter_for_login:fresh@x"}).integer, 0);
  }
  // The second failure reaches the limit, which proves that the first one was kept through all the
  // refusals.
  ASSERT_FALSE(blocker->CountFailedAttempt(ctx, "counted@x"));
  EXPECT_TRUE(blocker->CheckBeforeAttempt(ctx, "counted@x").check.blocked_now);
}

TEST(LocalRateBlockerOnFloatingTime, BlockEndsWithTheWindow) {
  // Here the window (500 ms) is far shorter than the block time (1 h), and the block is gone after
  // 600 ms: in this form it does not outlast the window.
  LocalRateBlockerOnFloatingTime b(Quiet(), "w", true, 1, 500ms, 1h);
  Context ctx;
  b.CheckAndTemporaryBlockKeyIfNeeded(ctx, "k");
  EXPECT_TRUE(b.CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked_now);
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(b.CheckAndTemporaryBlockKeyIfNeeded(ctx, "k").first.blocked);
}

TYPED_TEST(RateControlTest, DailyBlocker) {
  auto blocker = InitRateBlockerOnFixedTimeDaily(TypeParam::Client(), Quiet(), testing::UniqueName("domainEmail"));
  Context ctx;
  for (int i = 1; i <= 3; ++i) {
    // The limit comes with each call and not from the factory, so one blocker can serve keys with
    // different limits.
    auto r = blocker->BlockKeyIfNeeded(ctx, "42", 3);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->blocked) << i;
  }
  // Taken before the call, so the time left in the answer can only be equal or smaller; a second
  // is allowed for the call itself.
  auto to_midnight = TimeLeftTillEndOfDay();
  auto fourth = blocker->BlockKeyIfNeeded(ctx, "42", 3);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->blocked);
  EXPECT_TRUE(fourth->first_time);
  EXPECT_LE(fourth->time_left, to_midnight);
  EXPECT_GT(fourth->time_left, to_midnight - 1s);
  auto fifth = blocker->BlockKeyIfNeeded(ctx, "42", 3);
  EXPECT_TRUE(fifth->blocked);
  EXPECT_FALSE(fifth->first_time);
  // A limit of zero lets nothing through, in both forms.
  auto zero = blocker->BlockKeyIfNeeded(ctx, "43", 0);
  // With a limit of 0 the very first call is already over it, so it is blocked and marked as the
  // first time.
  EXPECT_TRUE(zero->blocked);
  EXPECT_TRUE(zero->first_time);
}

}  // namespace
}  // namespace zc::util
