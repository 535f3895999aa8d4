/*
 * Checks that periodical counters count per key, start anew once the period is over, and can be
 * reset. The typed tests run each case on an in-memory counter and on a Redis one, built by the
 * Make of the two form structs. The plain tests then look at what belongs to one form: the Redis
 * keys, lifetimes, sharing and errors, and the eviction in memory. The Redis cases need the server
 * that the fixture connects to, and unique names keep counts of earlier runs out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/util/counter/periodical_counter.h"
#include "cloud/util/redis/counter.h"
#include "common/redis/redis_fixture.h"

namespace zc::util {
namespace {

using namespace std::chrono_literals;

// The same cases run against both forms.
struct MemoryCounter {
  static std::shared_ptr<PeriodicalCounter> Make(const std::string&, PeriodFunc period) {
    return NewInMemoryPeriodicalCounter(std::move(period));
  }
};
struct RedisCounter {
  static std::shared_ptr<PeriodicalCounter> Make(const std::string& name, PeriodFunc period) {
    auto c = testing::RedisClient();
    if (!c) return nullptr;
    return redis::NewRedisPeriodicalCounter(c, name, std::move(period));
  }
};

template <class Form>
class PeriodicalCounterTest : public ::testing::Test {};
using Forms = ::testing::Types<MemoryCounter, RedisCounter>;
TYPED_TEST_SUITE(PeriodicalCounterTest, Forms);

TYPED_TEST(PeriodicalCounterTest, CountsWithinAPeriodAndStartsAnewAfterIt) {
  std::atomic<int> period_calls{0};
  auto c = TypeParam::Make(testing::UniqueName("periodic"), [&] {
    period_calls++;
    return std::chrono::nanoseconds(600ms);
  });
  ASSERT_TRUE(c);
  Context ctx;
  EXPECT_EQ(*c->Count(ctx, "k"), 1);
  EXPECT_EQ(*c->Count(ctx, "k"), 2);
  EXPECT_EQ(*c->Count(ctx, "other"), 1);
  // The period of k began at its first count. This count falls at about 300 ms and the next at
  // about 700 ms, past the 600 ms. Had the period been extended here, it would end at about 900 ms
  // and the last count would give 4.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*c->Count(ctx, "k"), 3);  // later events do not extend the period
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(*c->Count(ctx, "k"), 1);
  // At least three periods begin: k, other, and k again after its first ran out. A form may ask
  // for the period more often, so the check sets only a lower bound.
  EXPECT_GE(period_calls.load(), 3);
}

TYPED_TEST(PeriodicalCounterTest, ResetAndResetAll) {
  auto c = TypeParam::Make(testing::UniqueName("reset"), [] { return std::chrono::nanoseconds(1min); });
  ASSERT_TRUE(c);
  Context ctx;
  c->Count(ctx, "a");
  c->Count(ctx, "a");
  c->Count(ctx, "b");
  ASSERT_FALSE(c->Reset(ctx, "a"));
  EXPECT_EQ(*c->Count(ctx, "a"), 1);
  EXPECT_EQ(*c->Count(ctx, "b"), 2);
  ASSERT_FALSE(c->ResetAllCounters(ctx));
  EXPECT_EQ(*c->Count(ctx, "a"), 1);
  EXPECT_EQ(*c->Count(ctx, "b"), 1);
  EXPECT_FALSE(c->Reset(ctx, "never"));
}

TYPED_TEST(PeriodicalCounterTest, ConcurrentCountsAreNotLost) {
  auto c = TypeParam::Make(testing::UniqueName("concurrent"), [] { return std::chrono::nanoseconds(1min); });
  ASSERT_TRUE(c);
  std::vector<std::thread> ts;
  std::atomic<int64_t> max{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto n = c->Count(Context(), "k");
        if (n && *n > max) max = *n;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(max.load(), 400);
}

TEST(RedisPeriodicalCounter, KeyLayoutAndLifetimeSetOnce) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  // The counter name is fixed so that the whole key can be written out below; the unique user
  // keeps this run apart from others.
  std::string user = testing::UniqueName("user");
  auto c = redis::NewRedisPeriodicalCounter(client, "otpLoginAttemptsCounter", [] { return std::chrono::nanoseconds(60min); });
  std::string key = "counter::otpLoginAttemptsCounter:" + user;
  EXPECT_EQ(c->FullKey(user), key);
  Context ctx;
  EXPECT_EQ(*c->Count(ctx, user), 1);
  EXPECT_EQ(testing::Cmd(client, {"GET", key}).str, "1");
  int64_t ttl1 = testing::Cmd(client, {"PTTL", key}).integer;
  EXPECT_GT(ttl1, 3590000);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*c->Count(ctx, user), 2);
  EXPECT_LT(testing::Cmd(client, {"PTTL", key}).integer, ttl1);  // not extended
  ASSERT_FALSE(c->Reset(ctx, user));
  EXPECT_TRUE(testing::Cmd(client, {"GET", key}).IsNil());
}

TEST(RedisPeriodicalCounter, KeyWithoutLifetimeGetsOne) {
  // A key left without lifetime (by a writer that died between its increment and its expiry)
  // would never reset; the next count gives it the period.
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  auto c = redis::NewRedisPeriodicalCounter(client, testing::UniqueName("heal"), [] { return std::chrono::nanoseconds(30s); });
  // A plain SET gives the key no expiry, and the 7 stands for counts already made, so the next
  // count must be 8, not 1.
  testing::Cmd(client, {"SET", c->FullKey("k"), "7"});
  EXPECT_EQ(*c->Count(Context(), "k"), 8);
  int64_t ttl = testing::Cmd(client, {"PTTL", c->FullKey("k")}).integer;
  EXPECT_GT(ttl, 29000);
  EXPECT_LE(ttl, 30000);
  c->ResetAllCounters(Context());
}

TEST(RedisPeriodicalCounter, TwoClientsShareOneCount) {
  std::string name = testing::UniqueName("shared");
  auto a = redis::NewRedisPeriodicalCounter(testing::RedisClient(), name, [] { return std::chrono::nanoseconds(30s); });
  auto b = redis::NewRedisPeriodicalCounter(testing::RedisClient(), name, [] { return std::chrono::nanoseconds(30s); });
  EXPECT_EQ(*a->Count(Context(), "k"), 1);
  EXPECT_EQ(*b->Count(Context(), "k"), 2);
  EXPECT_EQ(*a->Count(Context(), "k"), 3);
  // The reset through b must reach a as well: if a kept a count of its own, its next result would
  // be 4.
  ASSERT_FALSE(b->ResetAllCounters(Context()));
  EXPECT_EQ(*a->Count(Context(), "k"), 1);
  a->ResetAllCounters(Context());
}

TEST(RedisPeriodicalCounter, ErrorsAreWrapped) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  auto c = redis::NewRedisPeriodicalCounter(client, testing::UniqueName("wrong"), [] { return std::chrono::nanoseconds(30s); });
  // The key now holds a set, which Redis refuses to increment, so Count has to return an error.
  testing::Cmd(client, {"SADD", c->FullKey("k"), "x"});
  auto n = c->Count(Context(), "k");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with("failed increment with error: ")) << n.error().Message();
  c->ResetAllCounters(Context());
}

TEST(InMemoryPeriodicalCounter, LeastRecentlyUsedKeysArePushedOut) {
  auto c = NewInMemoryPeriodicalCounter([] { return std::chrono::nanoseconds(1h); });
  Context ctx;
  c->Count(ctx, "first");
  c->Count(ctx, "first");
  for (int i = 0; i < 5000; ++i) c->Count(ctx, "k" + std::to_string(i));
  c->Cache().Sync();
  // 5000 other keys came after this one, more than the counter keeps; had it stayed, this count
  // would be 3.
  EXPECT_EQ(*c->Count(ctx, "first"), 1);
}

}  // namespace
}  // namespace zc::util
