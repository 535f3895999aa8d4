#include "data/memoizer/memoizer.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

TEST(LRUMemoizer, ZeroLifetimeStoresNothing) {
  LRUMemoizer<int> m(0s);
  int calls = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*m.Memoize("k", [&]() -> Result<int> { return ++calls; }), i + 1);
}

}  // namespace
}  // namespace zc::data::memoizer
