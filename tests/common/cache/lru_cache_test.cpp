#include "common/cache/lru_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace zc::cache {
namespace {

using namespace std::chrono_literals;

TEST(LRUCache, SetGetReplaceDelete) {
  LRUCache<int> c;
  EXPECT_EQ(c.Get("a"), nullptr);
  c.Set("a", 1, 1h);
  ASSERT_NE(c.Get("a"), nullptr);
  EXPECT_EQ(c.Get("a")->Value(), 1);
  c.Set("a", 2, 1h);
  EXPECT_EQ(c.Get("a")->Value(), 2);
  EXPECT_TRUE(c.Delete("a"));
  EXPECT_FALSE(c.Delete("a"));
  EXPECT_EQ(c.Get("a"), nullptr);
  c.Sync();
  EXPECT_EQ(c.Size(), 0u);
}

TEST(LRUCache, ExpiredEntryStaysButIsNotLive) {
  LRUCache<int> c;
  c.Set("a", 1, 20ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(c.GetLive("a"), nullptr);
  ASSERT_NE(c.Get("a"), nullptr);  // held until pruned, replaced, deleted or cleared
  EXPECT_TRUE(c.Get("a")->Expired());
  int visited = 0;
  c.ForEach([&](const std::string&, int) { return ++visited, true; });
  EXPECT_EQ(visited, 1);
}

TEST(LRUCache, PrunesLeastRecentlyUsedWhenFull) {
  std::atomic<int> removed{0};
  LRUCache<int> c(Settings{}, [&](const int&) { removed++; });
  for (int i = 0; i < 5000; ++i) c.Set("k" + std::to_string(i), i, 1h);
  c.Sync();
  EXPECT_EQ(c.Size(), 5000u);
  EXPECT_EQ(removed.load(), 0);
  // Reading the oldest key three times moves it to the front, so it survives the pruning.
  for (int i = 0; i < 3; ++i) c.Get("k0");
  c.Sync();
  c.Set("k5000", 5000, 1h);
  c.Sync();
  EXPECT_EQ(c.Size(), 4501u);
  EXPECT_EQ(removed.load(), 500);
  EXPECT_NE(c.Get("k0"), nullptr);
  EXPECT_EQ(c.Get("k1"), nullptr);
  EXPECT_EQ(c.Get("k500"), nullptr);
  EXPECT_NE(c.Get("k501"), nullptr);
  EXPECT_NE(c.Get("k5000"), nullptr);
}

// Reads hand their promotions to the cache's thread in batches; one still waiting for its batch is
// applied before the write that follows it, so the entry read survives the pruning that write makes.
TEST(LRUCache, AReadsPromotionComesBeforeTheNextWritesPruning) {
  LRUCache<int> c;
  for (int i = 0; i < 5000; ++i) c.Set("k" + std::to_string(i), i, 1h);
  c.Sync();
  for (int i = 0; i < 3; ++i) c.Get("k0");  // one promotion, far from a whole batch
  c.Set("k5000", 5000, 1h);
  c.Sync();
  EXPECT_NE(c.Get("k0"), nullptr);
  EXPECT_EQ(c.Get("k1"), nullptr);
  // Many reads of one entry with no write between them: every batch is applied.
  for (int i = 0; i < 3 * 32 * 4; ++i) ASSERT_NE(c.Get("k501"), nullptr);
  c.Sync();
  EXPECT_EQ(c.Size(), 4501u);
}

TEST(LRUCache, ReplacementAndDeleteReportRemovalClearDoesNot) {
  std::vector<int> removed;
  std::mutex mu;
  LRUCache<int> c(Settings{}, [&](const int& v) {
    std::lock_guard l(mu);
    removed.push_back(v);
  });
  c.Set("a", 1, 1h);
  c.Set("a", 2, 1h);
  c.Set("b", 3, 1h);
  c.Delete("b");
  c.Set("c", 4, 1h);
  c.Sync();
  c.Clear();
  c.Sync();
  std::lock_guard l(mu);
  EXPECT_EQ(removed, (std::vector<int>{1, 3}));
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.Get("c"), nullptr);
}

TEST(LRUCache, ForEachStopsWhenVisitorSaysSo) {
  LRUCache<int> c;
  for (int i = 0; i < 50; ++i) c.Set(std::to_string(i), i, 1h);
  int visited = 0;
  c.ForEach([&](const std::string&, int) { return ++visited, false; });
  EXPECT_EQ(visited, 1);
}

TEST(LRUCache, UpdateIsAtomicPerKey) {
  LRUCache<int> c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.Update("n", [](const Item<int>* cur) {
          return std::optional(std::pair((cur ? cur->Value() : 0) + 1, Clock::now() + 1h));
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Get("n")->Value(), 8000);
  c.Sync();
  EXPECT_EQ(c.Size(), 1u);
}

TEST(LRUCache, ConcurrentWritersAndReadersKeepTheBound) {
  LRUCache<int> c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        c.Set(std::to_string(t) + ":" + std::to_string(i), i, 1h);
        c.Get(std::to_string(t) + ":" + std::to_string(i / 2));
        if (i % 7 == 0) c.Delete(std::to_string(t) + ":" + std::to_string(i / 3));
      }
    });
  }
  for (auto& t : ts) t.join();
  c.Sync();
  EXPECT_LE(c.Size(), 5000u);
  size_t held = 0;
  c.ForEach([&](const std::string&, int) { return ++held, true; });
  EXPECT_EQ(held, c.Size());
}

}  // namespace
}  // namespace zc::cache
