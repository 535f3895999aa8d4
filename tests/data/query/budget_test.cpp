// The rows of results held at once: shares fit up to the budget, small ones beside the large, a
// share that does not fit waits for one given back and is refused after its patience.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "data/query/budget.h"

namespace zc::data::query {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ResultBudget> Budget(std::chrono::milliseconds patience = 50ms, size_t trim_after = 0) {
  return ResultBudget::New({.rows = 4500, .small = 10, .patience = patience, .trim_after = trim_after});
}

TEST(ResultBudget, SharesFitUpToTheBudgetAndSmallOnesBesideTheLarge) {
  struct Take {
    size_t rows;
    int times;
    bool fits;
    size_t counted = 0;  // the rows the share counts (0: as asked)
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;  // in order, each held to the end of the case
    size_t held;
  } cases[] = {
      {"four large fill what the large may hold; a fifth is refused",
       {{1000, 4, true}, {1000, 1, false}, {50, 1, true}}, 4050},
      {"small shares beside four large ones",
       {{1000, 4, true}, {10, 45, true}, {10, 1, true}, {1, 1, true}}, 4461},
      {"small shares fill the whole budget, and nothing fits then",
       {{10, 450, true}, {1, 1, false}, {1000, 1, false}}, 4500},
      {"small shares leave the large ones less room",
       {{10, 100, true}, {1000, 3, true}, {500, 1, true}, {1000, 1, false}}, 4500},
      {"a large share beyond the room of the large runs alone, small ones beside it",
       {{9000, 1, true, 4050}, {11, 1, false}, {10, 45, true}}, 4500},
  };
  for (const auto& c : cases) {
    auto budget = Budget();
    std::vector<ResultBudget::SharePtr> held;
    for (const auto& t : c.takes) {
      for (int i = 0; i < t.times; ++i) {
        auto share = budget->Take(Context(), t.rows);
        EXPECT_EQ(share.has_value(), t.fits) << c.name << ": " << t.rows << " #" << i;
        if (!share) {
          EXPECT_EQ(share.error(), ErrResultsBusy()) << c.name;
          continue;
        }
        EXPECT_EQ((*share)->Rows(), t.counted ? t.counted : t.rows) << c.name;
        held.push_back(std::move(*share));
      }
    }
    EXPECT_EQ(budget->Held(), c.held) << c.name;
    held.clear();
    EXPECT_EQ(budget->Held(), 0u) << c.name;
  }
}

TEST(ResultBudget, AWaitingShareTakesWhatIsGivenBackAndIsRefusedOnlyAfterItsPatience) {
  auto budget = Budget(5s);
  std::vector<ResultBudget::SharePtr> large;
  for (int i = 0; i < 4; ++i) large.push_back(*budget->Take(Context(), 1000));
  // Given back while the fifth waits: it fits then.
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    large.pop_back();
  });
  const auto started = std::chrono::steady_clock::now();
  auto fifth = budget->Take(Context(), 1000);
  giver.join();
  ASSERT_TRUE(fifth) << fifth.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Shrunk to the rows read: the rest is given back at once, and a large share fits again.
  (*fifth)->Shrink(20);
  EXPECT_EQ((*fifth)->Rows(), 20u);
  EXPECT_EQ(budget->Held(), 3020u);
  auto again = budget->Take(Context(), 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(budget->Held(), 4020u);

  // Refused after its patience, not before; a cancelled caller gets its context's error.
  auto impatient = Budget(150ms);
  std::vector<ResultBudget::SharePtr> full;
  for (int i = 0; i < 4; ++i) full.push_back(*impatient->Take(Context(), 1000));
  const auto asked = std::chrono::steady_clock::now();
  auto refused = impatient->Take(Context(), 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrResultsBusy());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 150ms);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto cancelled = impatient->Take(ctx, 1000);
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error(), ErrResultsBusy());
  EXPECT_EQ(impatient->Held(), 4000u);
}

TEST(ResultBudget, FreedMemoryGoesBackOnceTheLastLargeShareIsGivenBack) {
  auto budget = Budget(50ms, 500);
  auto first = *budget->Take(Context(), 1000);
  auto second = *budget->Take(Context(), 1000);
  auto small = *budget->Take(Context(), 10);
  first.reset();
  small.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(budget->Trims(), 0u) << "a large share is still held";
  second.reset();
  for (int i = 0; i < 100 && budget->Trims() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(budget->Trims(), 1u);
}

}  // namespace
}  // namespace zc::data::query
