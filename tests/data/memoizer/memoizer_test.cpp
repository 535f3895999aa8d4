#include "data/memoizer/memoizer.h"

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/context.h"
#include "support/counted_fibers.h"
#include "support/system.h"

namespace zc::data::memoizer {
namespace {

using namespace std::chrono_literals;

TEST(LRUMemoizer, OverlappingCallsRunOnce) {
  LRUMemoizer<int> m(1h);
  std::atomic<int> calls{0};
  auto slow = [&]() -> Result<int> {
    ++calls;
    std::this_thread::sleep_for(100ms);
    return 42;
  };
  std::vector<std::thread> ts;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { sum += *m.Memoize("k", slow); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sum, 8 * 42);
  EXPECT_EQ(m.Get("k"), 42);
  m.Delete("k");
  EXPECT_EQ(m.Get("k"), std::nullopt);
}

// A memo of texts bounded in size: a text up to the bound is kept, a larger one goes to its
// caller each time and is asked for again; the entries beyond the bound of their count go.
TEST(LRUMemoizer, TextsBeyondTheBoundAreGivenAndNotKept) {
  LRUMemoizer<std::string> m(1h, {.entries = 8, .value_bytes = 1024});
  int calls = 0;
  for (const size_t size : {size_t{0}, size_t{1024}, size_t{1025}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    calls = 0;
    const std::string key = "k" + std::to_string(size);
    auto make = [&]() -> Result<std::string> {
      ++calls;
      return std::string(size, 'x');
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Memoize(key, make)->size(), size);
    EXPECT_EQ(calls, size <= 1024 ? 1 : 3);
    EXPECT_EQ(m.Get(key).has_value(), size <= 1024);
  }
  // Many keys: the count stays near its bound once the cache has pruned.
  for (int i = 0; i < 200; ++i) (void)m.Memoize("many" + std::to_string(i), [] { return Result<std::string>("v"); });
  EXPECT_TRUE(zc::testing::Eventually([&] {
    int live = 0;
    for (int i = 0; i < 200; ++i) live += m.Get("many" + std::to_string(i)).has_value() ? 1 : 0;
    return live <= 8;
  }));
}

TEST(LRUMemoizer, ErrorsAreKeptForTheirLifetime) {
  LRUMemoizer<int> m(200ms);
  int calls = 0;
  auto failing = [&]() -> Result<int> {
    ++calls;
    return Fail(NewError("backend down"));
  };
  auto first = m.Memoize("tok\"en", failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "memoize key \"tok\\\"en\": backend down");
  auto cached = m.Memoize("tok\"en", failing);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().Message(), "backend down");  // the stored error, as it was
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.Get("tok\"en"), std::nullopt);
  std::this_thread::sleep_for(300ms);
  (void)m.Memoize("tok\"en", failing);
  EXPECT_EQ(calls, 2);

  // A shorter life for some errors.
  LRUMemoizer<int> n(1h);
  auto r = n.Memoize("x", failing, [](const Error&) { return 0ns; });
  EXPECT_FALSE(r);
  (void)n.Memoize("x", failing, [](const Error&) { return 0ns; });
  EXPECT_EQ(calls, 4);
}

// Keys are made of what callers sent: one longer than kLongestKeptKey is kept, merged and named by
// its digest, so that a memo of many such keys holds a bounded size per entry. Two long keys that
// differ only past the bound stay two entries, and a key that looks like a digest is one too.
TEST(LRUMemoizer, LongKeysAreKeptByTheirDigest) {
  LRUMemoizer<int> m(1h);
  const std::string bound(kLongestKeptKey, 'k');
  const std::string digest_of_64 = "memoize key \"#sha256:" + std::string(64, '0') + "\": down";
  struct Case {
    std::string key;
    bool digested;
  };
  const Case cases[] = {
      {"site-1", false},
      {bound, false},
      {bound + "a", true},
      {bound + "b", true},
      {std::string(1u << 20, 's'), true},
      {"#sha256:0123", true},
  };
  int calls = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key.substr(0, 16) + "... of " + std::to_string(k.key.size()));
    auto failing = [&]() -> Result<int> {
      ++calls;
      return Fail(NewError("down"));
    };
    const int before = calls;
    auto first = m.Memoize(k.key, failing);
    ASSERT_FALSE(first);
    const std::string text = first.error().Message();
    if (k.digested) {
      EXPECT_EQ(text.size(), digest_of_64.size()) << text.substr(0, 100);
      EXPECT_EQ(text.rfind("memoize key \"#sha256:", 0), 0u) << text.substr(0, 100);
    } else {
      EXPECT_EQ(text, "memoize key \"" + k.key + "\": down");
    }
    auto kept = m.Memoize(k.key, failing);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().Message(), "down");
    EXPECT_EQ(calls, before + 1) << "each key is asked once, and only its own entry answers it";
    EXPECT_EQ(*m.Memoize(k.key + "!", [] { return Result<int>(7); }), 7);
    EXPECT_EQ(m.Get(k.key + "!"), 7);
    m.Delete(k.key + "!");
    EXPECT_EQ(m.Get(k.key + "!"), std::nullopt);
  }
}

// A caller whose own request ended (its context) fails its call for itself alone: that failure is
// given no lifetime, and a caller that waited on it, whose own request goes on and would keep such
// an error, calls for itself instead of taking the other's end for its answer. An error that every
// caller gives no lifetime (a neighbour that could not be asked) is shared as it is.
TEST(LRUMemoizer, ACallersOwnEndIsNoAnswerForThoseWhoWaited) {
  struct Case {
    const char* what;
    bool waiter_keeps;  // whether the waiting caller would keep the leader's error
    std::string want;   // what the waiting caller gets
    int calls;          // the calls made in all
  };
  const Case cases[] = {
      {"the leader's request ended", true, "42", 2},
      {"the neighbour could not be asked", false, "memoize key \"k\": leader gone", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LRUMemoizer<int> m(1h);
    std::atomic<int> calls{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> leading{false};
    std::thread leader([&] {
      auto r = m.Memoize(
          "k",
          [&]() -> Result<int> {
            ++calls;
            leading = true;
            opened.wait();
            return Fail(NewError("leader gone"));
          },
          [](const Error&) { return 0ns; });
      EXPECT_FALSE(r);
    });
    ASSERT_TRUE(zc::testing::Eventually([&] { return leading.load(); }));
    std::string got;
    std::thread waiter([&] {
      auto r = m.Memoize(
          "k",
          [&]() -> Result<int> {
            ++calls;
            return 42;
          },
          [&](const Error&) { return k.waiter_keeps ? std::chrono::nanoseconds(1h) : 0ns; });
      got = r ? std::to_string(*r) : r.error().Message();
    });
    ASSERT_TRUE(zc::testing::Eventually([&] { return m.Waiting("k") == 1; }));
    gate.set_value();
    leader.join();
    waiter.join();
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(calls, k.calls);
  }
}

// A call that throws keeps nothing and holds no one: its exception reaches its own caller, the
// caller that waited for it is given an error (or, would it keep errors, calls once itself), and
// the next caller calls anew rather than waiting for a call that has ended.
TEST(LRUMemoizer, ACallThatThrowsFreesItsKey) {
  struct Case {
    const char* what;
    bool waiter_keeps;  // whether the waiting caller would keep an error
    std::string want;   // what the waiting caller gets
    int calls;          // the calls made by the two
  };
  const Case cases[] = {
      {"a waiter that keeps errors", true, "42", 2},
      {"a waiter that keeps none", false, "memoize key \"k\": the call ended by an exception", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LRUMemoizer<int> m(1h);
    std::atomic<int> calls{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> leading{false};
    std::string thrown;
    std::thread leader([&] {
      try {
        (void)m.Memoize("k", [&]() -> Result<int> {
          ++calls;
          leading = true;
          opened.wait();
          throw std::runtime_error("boom");
        });
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
    });
    ASSERT_TRUE(zc::testing::Eventually([&] { return leading.load(); }));
    // The waiter's own context only lets the case end should the waiter never be answered.
    auto [ctx, cancel] = WithCancel(Context::Background());
    const Context own = ctx;
    std::string got;
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
      auto r = m.Memoize(
          own, "k",
          [&]() -> Result<int> {
            ++calls;
            return 42;
          },
          [&](const Error&) { return k.waiter_keeps ? std::chrono::nanoseconds(1h) : 0ns; });
      got = r ? std::to_string(*r) : r.error().Message();
      answered = true;
    });
    ASSERT_TRUE(zc::testing::Eventually([&] { return m.Waiting("k") == 1; }));
    gate.set_value();
    leader.join();
    EXPECT_TRUE(zc::testing::Eventually([&] { return answered.load(); })) << "the waiter was left waiting";
    cancel();
    waiter.join();
    EXPECT_EQ(thrown, "boom");
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(calls, k.calls);
    EXPECT_EQ(m.Get("k"), k.waiter_keeps ? std::optional<int>(42) : std::nullopt) << "nothing of the throw is kept";
    // A caller whose request has ended would only wait for a call under way: it finds none.
    auto [ended, end] = WithCancel(Context::Background());
    end();
    auto next = m.Memoize(ended, "k", [&]() -> Result<int> {
      ++calls;
      return 7;
    });
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, k.waiter_keeps ? 42 : 7);
  }
}

// A caller that waits for another caller's call gives up when its own request ends, at once and
// with its own context's error, whether it waits as a thread or as a fiber; the call it waited
// for goes on, and its result is kept for everyone else.
TEST(LRUMemoizer, AWaiterWhoseRequestEndsLeavesTheCallRunning) {
  struct Case {
    const char* what;
    bool in_fiber;
    bool by_deadline;  // else cancelled
    std::string want;
  };
  const Case cases[] = {
      {"a thread cancelled", false, false, "memoize key \"k\": context canceled"},
      {"a thread past its deadline", false, true, "memoize key \"k\": context deadline exceeded"},
      {"a fiber cancelled", true, false, "memoize key \"k\": context canceled"},
      {"a fiber past its deadline", true, true, "memoize key \"k\": context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LRUMemoizer<int> m(1h);
    std::atomic<int> calls{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> leading{false};
    std::thread leader([&] {
      auto r = m.Memoize("k", [&]() -> Result<int> {
        ++calls;
        leading = true;
        opened.wait();
        return 42;
      });
      EXPECT_EQ(r ? *r : -1, 42);
    });
    ASSERT_TRUE(zc::testing::Eventually([&] { return leading.load(); }));

    // A deadline that has passed already ends the wait as the waiter comes; a cancellation ends it
    // once the waiter waits.
    auto [ctx, cancel] = c.by_deadline ? WithDeadline(Context::Background(), std::chrono::steady_clock::now())
                                       : WithCancel(Context::Background());
    const Context own = ctx;
    std::promise<std::string> got;
    auto wait = [&] {
      auto r = m.Memoize(own, "k", [&]() -> Result<int> {
        ++calls;
        return 7;
      });
      got.set_value(r ? std::to_string(*r) : r.error().Message());
    };
    struct Waiter final : zc::testing::CountedTask {
      std::function<void()> fn;
      void Run() override { fn(); }
    } task;
    task.fn = wait;
    std::optional<zc::testing::CountingLoop> loop;
    std::optional<std::thread> thread;
    if (c.in_fiber) {
      loop.emplace();
      loop->Post([&] { loop->fibers().Start(&task); });
    } else {
      thread.emplace(wait);
    }
    if (!c.by_deadline) {
      ASSERT_TRUE(zc::testing::Eventually([&] { return m.Waiting("k") == 1; }));
      cancel();
    }
    // The leader's call is still held at its gate: the waiter answers before it ends.
    EXPECT_EQ(got.get_future().get(), c.want);
    EXPECT_EQ(m.Waiting("k"), 0u);
    EXPECT_EQ(calls, 1);
    gate.set_value();
    leader.join();
    if (thread) thread->join();
    loop.reset();
    EXPECT_EQ(m.Get("k"), 42);
    EXPECT_EQ(*m.Memoize(Context::Background(), "k", [&]() -> Result<int> { return ++calls; }), 42);
    EXPECT_EQ(calls, 1);
    cancel();
  }
}

TEST(LRUMemoizer, ZeroLifetimeStoresNothing) {
  LRUMemoizer<int> m(0s);
  int calls = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*m.Memoize("k", [&]() -> Result<int> { return ++calls; }), i + 1);
}

}  // namespace
}  // namespace zc::data::memoizer
