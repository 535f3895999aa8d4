#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/util/locker/locker.h"
#include "common/redis/redis_fixture.h"

namespace zc::util {
namespace {

using namespace std::chrono_literals;

// Two lockers of one name, as two processes would hold them.
struct MemoryForm {
  static std::pair<std::shared_ptr<Locker>, std::shared_ptr<Locker>> Make(const std::string&, Duration expire) {
    auto l = NewInMemoryLocker(expire);
    return {l, l};  // memory locks are private to one locker
  }
  static constexpr bool kShared = false;
};
struct RedisForm {
  static std::pair<std::shared_ptr<Locker>, std::shared_ptr<Locker>> Make(const std::string& name, Duration expire) {
    return {NewRedisLocker(testing::RedisClient(), name, expire), NewRedisLocker(testing::RedisClient(), name, expire)};
  }
  static constexpr bool kShared = true;
};

template <class Form>
class LockerTest : public ::testing::Test {};
using Forms = ::testing::Types<MemoryForm, RedisForm>;
TYPED_TEST_SUITE(LockerTest, Forms);

TYPED_TEST(LockerTest, LockIsExclusiveUntilResetOrLifetime) {
  auto [a, b] = TypeParam::Make(testing::UniqueName("locker"), 10s);
  Context ctx;
  EXPECT_FALSE(*a->IsLocked(ctx, "k"));
  ASSERT_FALSE(a->Lock(ctx, "k"));
  EXPECT_TRUE(*b->IsLocked(ctx, "k"));
  Error again = b->Lock(ctx, "k");
  EXPECT_EQ(again, ErrAlreadyLocked());
  EXPECT_EQ(again.Message(), "already locked");
  auto ttl = a->GetTTLSeconds(ctx, "k");
  ASSERT_TRUE(ttl);
  EXPECT_GE(*ttl, 9);
  EXPECT_LE(*ttl, 10);
  ASSERT_FALSE(a->Reset(ctx, "k"));
  EXPECT_FALSE(b->Lock(ctx, "k"));
  ASSERT_FALSE(b->Reset(ctx, "k"));

  ASSERT_FALSE(a->LockWithExpire(ctx, "short", 300ms));
  EXPECT_EQ(b->LockWithExpire(ctx, "short", 10s), ErrAlreadyLocked());
  std::this_thread::sleep_for(450ms);
  EXPECT_FALSE(*a->IsLocked(ctx, "short"));
  EXPECT_FALSE(b->LockWithExpire(ctx, "short", 10s));
  a->ResetAllKeys(ctx);
}

TYPED_TEST(LockerTest, RenewalActsOnlyOnAHeldLock) {
  auto [a, b] = TypeParam::Make(testing::UniqueName("renew"), 10s);
  Context ctx;
  // A free key is neither renewed nor taken by a renewal.
  EXPECT_FALSE(*a->RenewLockTTL(ctx, "k", 10s));
  EXPECT_FALSE(*a->IsLocked(ctx, "k"));
  ASSERT_FALSE(a->LockWithExpire(ctx, "k", 2s));
  EXPECT_TRUE(*a->RenewLockTTL(ctx, "k", 30s));
  EXPECT_GE(*a->GetTTLSeconds(ctx, "k"), 29);
  ASSERT_FALSE(a->ResetAllKeys(ctx));
  EXPECT_FALSE(*b->IsLocked(ctx, "k"));
}

TYPED_TEST(LockerTest, GetTTLOfAFreeKeyFails) {
  auto [a, b] = TypeParam::Make(testing::UniqueName("ttl"), 10s);
  auto ttl = a->GetTTLSeconds(Context(), "free");
  ASSERT_FALSE(ttl);
  if (!TypeParam::kShared) EXPECT_EQ(ttl.error().Message(), "key free doesn't exest");
}

TEST(RedisLocker, KeyLayoutValueAndOwnership) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  std::string key = testing::UniqueName("domain");
  auto mine = NewRedisLocker(client, "domainService", 10s);
  auto theirs = NewRedisLocker(client, "domainService", 10s);
  Context ctx;
  ASSERT_FALSE(mine->Lock(ctx, key));
  std::string full = "locker::domainService:" + key;
  EXPECT_EQ(mine->LockerRedisKey(key), full);
  EXPECT_EQ(testing::Cmd(client, {"GET", full}).str, mine->OwnerToken());
  int64_t pttl = testing::Cmd(client, {"PTTL", full}).integer;
  EXPECT_GT(pttl, 9000);
  EXPECT_LE(pttl, 10000);
  // Another holder can neither extend nor release it.
  EXPECT_FALSE(*theirs->RenewLockTTL(ctx, key, 60s));
  EXPECT_LE(testing::Cmd(client, {"PTTL", full}).integer, 10000);
  ASSERT_FALSE(theirs->Reset(ctx, key));
  EXPECT_TRUE(*mine->IsLocked(ctx, key));
  // A block-style reset lifts it whoever holds it.
  ASSERT_FALSE(theirs->ForceReset(ctx, key));
  EXPECT_FALSE(*mine->IsLocked(ctx, key));

  EXPECT_EQ(NewRedisLocker(client, "backend-cron-elector", 30s)->LockerRedisKey("leader"),
            "locker::backend-cron-elector:leader");
}

TEST(RedisLocker, LapsedLockTakenByAnotherIsNotTouched) {
  auto client = testing::RedisClient();
  std::string name = testing::UniqueName("lapse");
  auto first = NewRedisLocker(client, name, 200ms);
  auto second = NewRedisLocker(client, name, 10s);
  Context ctx;
  ASSERT_FALSE(first->Lock(ctx, "k"));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(second->Lock(ctx, "k"));
  EXPECT_FALSE(*first->RenewLockTTL(ctx, "k", 10s));
  ASSERT_FALSE(first->Reset(ctx, "k"));
  EXPECT_TRUE(*second->IsLocked(ctx, "k"));
  EXPECT_EQ(testing::Cmd(client, {"GET", second->LockerRedisKey("k")}).str, second->OwnerToken());
  second->ResetAllKeys(ctx);
}

TEST(RedisLocker, GetTTLErrors) {
  auto client = testing::RedisClient();
  auto l = NewRedisLocker(client, testing::UniqueName("ttlerr"), 10s);
  testing::Cmd(client, {"SET", l->LockerRedisKey("forever"), "locked"});
  auto ttl = l->GetTTLSeconds(Context(), "forever");
  ASSERT_FALSE(ttl);
  EXPECT_EQ(ttl.error().Message(), "key: " + l->LockerRedisKey("forever") + " has no associated expire");
  ttl = l->GetTTLSeconds(Context(), "free");
  ASSERT_FALSE(ttl);
  EXPECT_NE(ttl.error().Message().find(l->LockerRedisKey("free")), std::string::npos);
  l->ResetAllKeys(Context());
}

TEST(InMemoryLocker, PushedOutWhenTheCacheIsFull) {
  auto l = NewInMemoryLocker(1h);
  Context ctx;
  ASSERT_FALSE(l->Lock(ctx, "old"));
  for (int i = 0; i < 5000; ++i) l->Lock(ctx, "k" + std::to_string(i));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(*l->IsLocked(ctx, "old"));
}

// ---- DistributedMutex ----

DistributedMutex::Timing Fast() { return {600ms, 50ms, 200ms}; }

template <class Form>
class MutexTest : public ::testing::Test {};
TYPED_TEST_SUITE(MutexTest, Forms);

TYPED_TEST(MutexTest, RenewalKeepsTheLockUntilUnlock) {
  auto [la, lb] = TypeParam::Make(testing::UniqueName("mutex"), 600ms);
  DistributedMutex a(la, Fast());
  DistributedMutex b(lb, Fast());
  Context ctx;
  auto held = a.Lock(ctx, "k");
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(1500ms);  // well past the lifetime: kept alive by renewals
  EXPECT_TRUE(*b.IsLocked(ctx, "k"));
  EXPECT_EQ(b.TryLock(ctx, "k").error(), ErrAlreadyLocked());
  ASSERT_FALSE(a.Unlock(ctx, "k", *held));
  EXPECT_FALSE(*b.IsLocked(ctx, "k"));
  auto again = b.TryLock(ctx, "k");
  ASSERT_TRUE(again);
  ASSERT_FALSE(b.Unlock(ctx, "k", *again));
}

TYPED_TEST(MutexTest, LockWaitsForTheHolder) {
  auto [la, lb] = TypeParam::Make(testing::UniqueName("wait"), 600ms);
  DistributedMutex a(la, Fast());
  DistributedMutex b(lb, Fast());
  Context ctx;
  auto held = a.Lock(ctx, "k");
  ASSERT_TRUE(held);
  // b's lock is had only once a has let it go, well before a's renewals would ever end it; how
  // soon after is bounded loosely, as a loaded host may stall either thread.
  std::atomic<bool> letting_go{false};
  std::chrono::steady_clock::time_point let_go;
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    let_go = std::chrono::steady_clock::now();
    letting_go = true;
    a.Unlock(ctx, "k", *held);
  });
  auto had_it = b.Lock(ctx, "k");
  ASSERT_TRUE(had_it);
  const auto had = std::chrono::steady_clock::now();
  EXPECT_TRUE(letting_go);
  releaser.join();
  EXPECT_LT(had - let_go, 5s);
  b.Unlock(ctx, "k", *had_it);
}

TYPED_TEST(MutexTest, EndedContextsAndLapsedRenewal) {
  auto [la, lb] = TypeParam::Make(testing::UniqueName("ctx"), 600ms);
  DistributedMutex m(la, Fast());
  auto [done, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(m.Lock(done, "k").error(), ErrCanceled());
  EXPECT_FALSE(*m.IsLocked(Context(), "k"));

  // A held key's context ends: renewals stop and the lock lapses.
  auto [req, end_req] = WithCancel(Context());
  ASSERT_TRUE(m.Lock(req, "held"));
  end_req();
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(*m.IsLocked(Context(), "held"));

  // Lock gives up when its context ends while the key is held elsewhere.
  ASSERT_FALSE(lb->Lock(Context(), "busy"));
  auto [short_ctx, c2] = WithTimeout(Context(), 200ms);
  EXPECT_EQ(m.Lock(short_ctx, "busy").error(), ErrDeadlineExceeded());
  c2();
  lb->ResetAllKeys(Context());
}

// Two holders of one mutex, as two requests of one process: the first one's lock lapsed (gone
// from the store as its lifetime would end it) and the second took the key.
TYPED_TEST(MutexTest, AHolderWhoseLockLapsedLeavesTheNextHoldersLockAlone) {
  auto [la, lb] = TypeParam::Make(testing::UniqueName("lapsed"), 10s);
  DistributedMutex m(la, Fast());
  DistributedMutex other(lb, Fast());
  Context ctx;
  auto first = m.Lock(ctx, "k");
  ASSERT_TRUE(first);
  ASSERT_FALSE(la->ForceReset(ctx, "k"));
  auto second = m.TryLock(ctx, "k");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The first holder can neither extend nor release the second's lock, and is told so.
  EXPECT_FALSE(*la->RenewLockTTLAs(ctx, "k", 10s, *first));
  Error late = m.Unlock(ctx, "k", *first);
  EXPECT_EQ(late.Message(), "failed to unlock mutex: key 'k' is not held with this token");
  EXPECT_TRUE(*la->IsLocked(ctx, "k"));
  EXPECT_EQ(other.TryLock(ctx, "k").error(), ErrAlreadyLocked());
  // The second's renewal still runs: its own unlock finds it and releases the key.
  EXPECT_FALSE(m.Unlock(ctx, "k", *second));
  EXPECT_FALSE(*la->IsLocked(ctx, "k"));
  // Unlocked twice: nothing left to stop or release.
  EXPECT_EQ(m.Unlock(ctx, "k", *second).Message(),
            "failed to cancel renew expire ttl, cancel func for key 'k' not found");
}

TYPED_TEST(MutexTest, TheTokenIsTheLocksValue) {
  auto [la, lb] = TypeParam::Make(testing::UniqueName("value"), 10s);
  DistributedMutex m(la, Fast());
  Context ctx;
  auto held = m.Lock(ctx, "k");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->empty());
  EXPECT_NE(*held, la->OwnerToken());
  // Neither the locker's own token nor another's renews or releases it; its own does.
  for (const std::string& wrong : {la->OwnerToken(), std::string("locked"), std::string()}) {
    EXPECT_FALSE(*la->RenewLockTTLAs(ctx, "k", 10s, wrong)) << wrong;
    EXPECT_FALSE(*la->ResetAs(ctx, "k", wrong)) << wrong;
  }
  ASSERT_FALSE(la->Reset(ctx, "k"));
  EXPECT_TRUE(*la->IsLocked(ctx, "k"));
  EXPECT_TRUE(*la->RenewLockTTLAs(ctx, "k", 10s, *held));
  EXPECT_FALSE(m.Unlock(ctx, "k", *held));
  EXPECT_FALSE(*la->IsLocked(ctx, "k"));
}

TEST(DistributedMutex, UnlockOfAKeyNotLockedHere) {
  auto client = testing::RedisClient();
  std::string name = testing::UniqueName("unlock");
  auto own = NewRedisLocker(client, name, 10s);
  DistributedMutex m(own, Fast());
  Context ctx;
  // Locked by this mutex's locker directly: released, the missing renewal reported.
  ASSERT_FALSE(own->Lock(ctx, "k"));
  Error err = m.Unlock(ctx, "k", own->OwnerToken());
  EXPECT_EQ(err.Message(), "failed to cancel renew expire ttl, cancel func for key 'k' not found");
  EXPECT_FALSE(*own->IsLocked(ctx, "k"));
  // Held by another process: reported, and the other's lock stays.
  auto other = NewRedisLocker(client, name, 10s);
  ASSERT_FALSE(other->Lock(ctx, "k"));
  EXPECT_TRUE(m.Unlock(ctx, "k", own->OwnerToken()));
  EXPECT_TRUE(*other->IsLocked(ctx, "k"));
  other->ResetAllKeys(ctx);
}

TEST(DistributedMutex, UnlockFailureJoinsBothErrors) {
  redis::InitParams p;
  p.Addr = "127.0.0.1:1";
  auto dead = redis::NewClient(p);
  ASSERT_TRUE(dead);
  DistributedMutex m(NewRedisLocker(*dead, "x", 10s), Fast());
  Error err = m.Unlock(Context(), "k", "token");
  ASSERT_TRUE(err);
  auto text = err.Message();
  EXPECT_TRUE(text.starts_with("failed to unlock mutex: ")) << text;
  EXPECT_NE(text.find("\nfailed to cancel renew expire ttl, cancel func for key 'k' not found"), std::string::npos) << text;
}

}  // namespace
}  // namespace zc::util
