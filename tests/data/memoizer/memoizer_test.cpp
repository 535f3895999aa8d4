#include "data/memoizer/memoizer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

TEST(LRUMemoizer, ZeroLifetimeStoresNothing) {
  LRUMemoizer<int> m(0s);
  int calls = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*m.Memoize("k", [&]() -> Result<int> { return ++calls; }), i + 1);
}

}  // namespace
}  // namespace zc::data::memoizer
