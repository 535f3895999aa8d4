/*
 * Checks that a retrier runs a function for a key off the caller's thread, one run at a time, and
 * folds requests made during a run into one repeat. The state lies in a KeyStore as two marks per
 * key, in progress and need repeat, which the tests read to see when a run is over. The typed
 * tests cover a memory store and a Redis one; a wrapper and a failing store force the timing and
 * the errors. Since runs are asynchronous, tests wait with WaitUntil before they check, and the
 * captured locals must outlive the runs.
 */
#include "cloud/util/retrier/retrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "common/redis/redis_fixture.h"

namespace zc::retrier {
namespace {

using namespace std::chrono_literals;

// The sink is shared with the retrier, which can log from the thread of a run, so both methods
// take the lock. Write copies the line, as a string_view does not own its text.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  }
  bool Has(std::string_view text) {
    std::lock_guard l(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

template <class F>
bool WaitUntil(F&& f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so that a condition that came true during the final sleep still
  // counts.
  return f();
}

struct MemoryForm {
  static std::shared_ptr<KeyStore> Make() { return NewLocalKeyStore(20min); }
};
struct RedisForm {
  static std::shared_ptr<KeyStore> Make() { return NewRedisKeyStore(testing::RedisClient(), 20min); }
};

template <class Form>
class RetrierTest : public ::testing::Test {};
using Forms = ::testing::Types<MemoryForm, RedisForm>;
TYPED_TEST_SUITE(RetrierTest, Forms);

TYPED_TEST(RetrierTest, RunsOnceOnAnotherThreadAndLeavesNoMarks) {
  auto store = TypeParam::Make();
  NonBlockingRetrierForKey r(testing::UniqueName("ConfigSyncRetrier"), store);
  std::atomic<int> runs{0};
  std::atomic<bool> other_thread{false};
  auto caller = std::this_thread::get_id();
  r.Do(Context(), "sync-config-7", [&] {
    // The flag is set before the counter goes up, so a test that has seen runs == 1 reads its
    // final value.
    other_thread = std::this_thread::get_id() != caller;
    runs++;
  });
  ASSERT_TRUE(WaitUntil([&] { return runs == 1 && !*store->IsExist(r.InProgressMark("sync-config-7")); }));
  EXPECT_TRUE(other_thread);
  EXPECT_FALSE(*store->IsExist(r.NeedRepeatMark("sync-config-7")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);
}

TYPED_TEST(RetrierTest, RequestsDuringARunCauseExactlyOneRepeat) {
  auto store = TypeParam::Make();
  NonBlockingRetrierForKey r(testing::UniqueName("ConfigSyncRetrier"), store);
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto fn = [&] {
    runs++;
    // Only the first run waits for release, which holds the key in progress while the further
    // requests arrive; the repeat passes straight through.
    if (runs == 1) {
      while (!release) std::this_thread::sleep_for(5ms);
    }
  };
  r.Do(Context(), "k", fn);
  ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
  r.Do(Context(), "k", fn);
  r.Do(Context(), "k", fn);
  r.DoWithDelay(Context(), "k", 5s, fn);  // repeats follow the run without delay
  release = true;
  // The 2s limit is shorter than the 5s asked for above, so a repeat that waited out that delay
  // would fail here.
  ASSERT_TRUE(WaitUntil([&] { return runs == 2; }, 2s));
  ASSERT_TRUE(WaitUntil([&] { return !*store->IsExist(r.InProgressMark("k")); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 2);
}

TYPED_TEST(RetrierTest, DelayedStart) {
  NonBlockingRetrierForKey r(testing::UniqueName("ConfigSyncRetrier"), TypeParam::Make());
  std::atomic<int> runs{0};
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> at{};
  r.DoWithDelay(Context(), "k", 300ms, [&] {
    at = std::chrono::steady_clock::now() - start;
    runs++;
  });
  ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
  EXPECT_GE(at.load(), 300ms);
}

// The store of a form, where another request arrives at one instant: once, at the first look at
// a mark (before a look-and-mark of it is made, or right after a plain look gave its answer).
class ArrivalAt : public KeyStore {
 public:
  ArrivalAt(std::shared_ptr<KeyStore> real, std::string mark) : real_(std::move(real)), mark_(std::move(mark)) {}
  std::function<void()> arrival;
  // The real store answers before the arrival, so the caller acts on an answer that the arriving
  // request may already have made stale.
  Result<bool> IsExist(const std::string& key) override {
    auto there = real_->IsExist(key);
    if (key == mark_) Arrive();
    return there;
  }
  // Here the arrival goes first: the request inside it can take the mark, and the caller then
  // finds it taken.
  Result<bool> RegisterIfAbsent(const std::string& key) override {
    if (key == mark_) Arrive();
    return real_->RegisterIfAbsent(key);
  }
  Error Register(const std::string& key) override { return real_->Register(key); }
  Error Unregister(const std::string& key) override { return real_->Unregister(key); }

 private:
  void Arrive() {
    // The arrival calls Do on a retrier that uses this same store and so can look at the same mark
    // again; the exchange lets it in once and stops endless recursion.
    if (arrived_.exchange(true)) return;
    if (arrival) arrival();
  }
  std::shared_ptr<KeyStore> real_;
  std::string mark_;
  std::atomic<bool> arrived_{false};
};

// Two requests of one key at the same instant (a timer's and a VMS's, or two processes'): one
// run, the other request its one repeat, never two runs side by side.
TYPED_TEST(RetrierTest, TwoRequestsAtOnceStartOneRunAndItsRepeat) {
  auto real = TypeParam::Make();
  const std::string service = testing::UniqueName("ConfigSyncRetrier");
  // Serves only to give the mark's name, which the store needs before the retrier under test
  // exists; the same service name yields the same mark.
  NonBlockingRetrierForKey probe(service, real);
  auto store = std::make_shared<ArrivalAt>(real, probe.InProgressMark("sync-groups-9"));
  NonBlockingRetrierForKey r(service, store);
  std::atomic<int> runs{0}, running{0}, most{0};
  std::atomic<bool> release{false};
  auto fn = [&] {
    most = std::max(most.load(), ++running);
    if (++runs == 1) {
      while (!release) std::this_thread::sleep_for(5ms);
    }
    --running;
  };
  store->arrival = [&] { r.Do(Context(), "sync-groups-9", fn); };
  r.Do(Context(), "sync-groups-9", fn);
  // Asked of the real store, to bypass the arrival, and before release, while the held run cannot
  // yet have taken up the repeat.
  EXPECT_TRUE(*real->IsExist(r.NeedRepeatMark("sync-groups-9"))) << "the second request started a run of its own";
  release = true;
  // Waiting for at least 2 lets a surplus run show up in the exact check below instead of as a
  // timeout.
  ASSERT_TRUE(WaitUntil([&] { return runs >= 2 && !*real->IsExist(r.InProgressMark("sync-groups-9")); }));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

// A request that comes as a run ends (after the run looked for a repeat, before it let the key
// go) only marks a repeat, as the run still holds the key: the run takes it up, and the request
// is not lost.
TYPED_TEST(RetrierTest, ARequestAsARunEndsIsRunToo) {
  auto real = TypeParam::Make();
  const std::string service = testing::UniqueName("ConfigSyncRetrier");
  NonBlockingRetrierForKey probe(service, real);
  auto store = std::make_shared<ArrivalAt>(real, probe.NeedRepeatMark("sync-config-4"));
  NonBlockingRetrierForKey r(service, store);
  std::atomic<int> runs{0};
  auto fn = [&] { runs++; };
  store->arrival = [&] { r.Do(Context(), "sync-config-4", fn); };
  r.Do(Context(), "sync-config-4", fn);
  ASSERT_TRUE(WaitUntil([&] { return runs == 2; })) << "the late request was lost";
  ASSERT_TRUE(WaitUntil([&] { return !*real->IsExist(r.InProgressMark("sync-config-4")); }));
  EXPECT_FALSE(*real->IsExist(r.NeedRepeatMark("sync-config-4")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 2);
}

TEST(RedisRetrier, SecondProcessOnlyMarksARepeat) {
  std::string service = testing::UniqueName("ConfigSyncRetrier");
  auto client = testing::RedisClient();
  NonBlockingRetrierForKey first(service, NewRedisKeyStore(client, 20min));
  NonBlockingRetrierForKey second(service, NewRedisKeyStore(testing::RedisClient(), 20min));
  std::atomic<int> first_runs{0}, second_runs{0};
  std::atomic<bool> release{false};
  first.Do(Context(), "sync-groups-3", [&] {
    first_runs++;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(WaitUntil([&] { return first_runs == 1; }));
  // The mark is the Redis key "configSyncRetrier:<service>-<key>-inProgress".
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", "configSyncRetrier:" + service + "-sync-groups-3-inProgress"}).integer, 1);
  // TTL answers in seconds: 20 min is 1200, with 10 allowed for delay.
  auto ttl = testing::Cmd(client, {"TTL", "configSyncRetrier:" + service + "-sync-groups-3-inProgress"}).integer;
  EXPECT_GT(ttl, 1190);
  // Only a mark reaches Redis, not the function. The first retrier therefore repeats its own
  // function: first_runs goes from 1 to 2 and second_runs stays 0.
  second.Do(Context(), "sync-groups-3", [&] { second_runs++; });
  EXPECT_EQ(testing::Cmd(client, {"EXISTS", "configSyncRetrier:" + service + "-sync-groups-3-needRepeat"}).integer, 1);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return first_runs == 2; }));
  EXPECT_EQ(second_runs.load(), 0);
}

class FailingStore : public KeyStore {
 public:
  Result<bool> IsExist(const std::string&) override { return Fail(NewError("store down")); }
  Error Register(const std::string&) override { return NewError("store down"); }
  Error Unregister(const std::string&) override { return NewError("store down"); }
};

TEST(Retrier, StoreFailureIsLoggedAndNothingRuns) {
  auto sink = std::make_shared<CaptureSink>();
  Context ctx = Context().WithValue("loggerKey", log::Logger(sink, log::Level::Debug));
  NonBlockingRetrierForKey r("ConfigSyncRetrier", std::make_shared<FailingStore>());
  std::atomic<int> runs{0};
  // With the store down the retrier cannot tell whether the key is held, so it runs nothing and
  // reports through the logger in the context.
  r.Do(ctx, "k", [&] { runs++; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(sink->Has("failed register operation with key"));
  EXPECT_TRUE(sink->Has("fail to check in store if key in progress"));
}

TEST(Retrier, KeyStoreFallsBackToMemory) {
  auto sink = std::make_shared<CaptureSink>();
  redis::InitParams p;
  // Nothing is expected to listen on this loopback port, so the connection fails; NewKeyStore must
  // then still return a working store and log the failure.
  p.Addr = "127.0.0.1:1";
  auto store = NewKeyStore(p, 20min, log::Logger(sink, log::Level::Debug));
  EXPECT_TRUE(sink->Has("fail to establish redis client"));
  ASSERT_FALSE(store->Register("m"));
  EXPECT_TRUE(*store->IsExist("m"));
  ASSERT_FALSE(store->Unregister("m"));
  EXPECT_FALSE(*store->IsExist("m"));
}

}  // namespace
}  // namespace zc::retrier
