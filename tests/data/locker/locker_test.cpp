/*
 * Checks the Redis-backed locks against a live server: who gets a key, for how long, and which
 * error the others see. Lock and TryLock return an empty error when the key is taken, so
 * ASSERT_FALSE means success. The tests read the key back with raw GET and TTL commands, and a
 * fresh key name per case keeps earlier locks out of the way.
 */
#include "data/locker/locker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/redis/redis_fixture.h"

namespace zc::data::locker {
namespace {

using zc::testing::Cmd;
using zc::testing::RedisClient;
using zc::testing::UniqueName;

TEST(DataRedisLocker, HeldUntilItsLifetimeEnds) {
  auto client = RedisClient();
  ASSERT_NE(client, nullptr);
  RedisLocker locker(client, std::chrono::seconds(60));
  const std::string key = UniqueName("zd_lock");
  ASSERT_FALSE(locker.Lock(Context(), key, 1));
  EXPECT_EQ(Cmd(client, {"GET", key}).str, "1");
  EXPECT_EQ(locker.Lock(Context(), key, 1), ErrLockAlreadyExists());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(locker.Lock(Context(), key, 1)) << "the lapsed lock is taken again";

  const std::string forever = UniqueName("zd_lock_forever");
  // A lifetime of zero or less sets no expiry: TTL answers -1 for a key that never lapses. Hence
  // the DEL, without which the second pass would be refused.
  for (int64_t lifetime : {0, -5}) {
    Cmd(client, {"DEL", forever});
    ASSERT_FALSE(locker.Lock(Context(), forever, lifetime));
    EXPECT_EQ(Cmd(client, {"TTL", forever}).integer, -1) << lifetime;
  }
}

TEST(DataRedisLocker, OneOfManyLockersWins) {
  auto client = RedisClient(8);
  ASSERT_NE(client, nullptr);
  const std::string key = UniqueName("zd_lock_race");
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      RedisLocker locker(client, std::chrono::seconds(1));
      Error err = locker.Lock(Context(), key, 30);
      if (!err) ++won;
      // Any other error raises neither counter, so the sums 1 and 7 also prove that no thread
      // failed otherwise.
      if (err == ErrLockAlreadyExists()) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST(DataTryLock, LifetimeFollowsTheLockTime) {
  auto client = RedisClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    int64_t lock_time;
    int64_t ttl;
  } cases[] = {{0, 60}, {60, 60}, {120, 60}, {121, 61}, {300, 240}};
  for (const auto& c : cases) {
    EXPECT_EQ(TryLockLifetime(c.lock_time), c.ttl) << c.lock_time;
    const std::string key = "scheduler_task_lock_" + UniqueName("task");
    ASSERT_FALSE(TryLock(client, key, c.lock_time)) << c.lock_time;
    EXPECT_EQ(Cmd(client, {"TTL", key}).integer, c.ttl) << c.lock_time;
    EXPECT_EQ(TryLock(client, key, c.lock_time), ErrLockAlreadyExists()) << c.lock_time;
  }
}

TEST(DataRedisLocker, AnUnreachableServerIsALockError) {
  redis::InitParams p;
  p.Addr = "127.0.0.1:1";
  auto client = redis::NewClient(p);
  // Making the client succeeds without a server; the failure comes from Lock.
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  Error err = RedisLocker(*client, std::chrono::seconds(1)).Lock(ctx, "zd_lock_unreachable", 10);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("lock key: ")) << err.Message();
  EXPECT_NE(err, ErrLockAlreadyExists());
}

}  // namespace
}  // namespace zc::data::locker
