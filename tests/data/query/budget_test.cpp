// The rows of results held at once: shares fit up to the budget, small ones beside the large, a
// share that does not fit waits for one given back and is refused after its patience. The bytes
// of the rows alike, as a share grows by them, and a share never past the bytes of one answer.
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

// Bytes: 1000 in all, 400 in one answer, the first 20 of each share beside the large ones.
std::shared_ptr<ResultBudget> BytesBudget(size_t rows = 0, std::chrono::milliseconds patience = 50ms) {
  return ResultBudget::New({.rows = rows, .small = 10, .patience = patience, .trim_after = 0, .bytes = 1000,
                            .answer_bytes = 400, .small_bytes = 20, .trim_after_bytes = 0});
}

struct Grow {
  int share;  // of the case's shares, taken as needed
  size_t bytes;
  std::string refused;  // "": fits; "answer": beyond the answer's bound; "busy": beside the others
};

// Fifty shares of their small bytes, then a byte more for a new one and for the first.
std::vector<Grow> SmallOnes() {
  std::vector<Grow> g;
  for (int i = 0; i < 50; ++i) g.push_back({i, 20, ""});
  g.push_back({50, 1, "busy"});
  g.push_back({0, 1, "busy"});
  return g;
}

TEST(ResultBudget, SharesGrowByTheBytesOfTheirRowsUpToTheAnswersBoundAndTheBudget) {
  struct Case {
    const char* name;
    std::vector<Grow> grows;
    size_t held;
  } cases[] = {
      {"a share up to the answer's bound, and not a byte beyond, in one step or many",
       {{0, 300, ""}, {0, 100, ""}, {0, 1, "answer"}, {1, 401, "answer"}, {1, 400, ""}}, 800},
      {"large shares together leave a tenth of the budget to the small bytes of the others",
       {{0, 400, ""}, {1, 400, ""}, {2, 160, ""}, {2, 1, "busy"}, {3, 20, ""}, {4, 20, ""}, {5, 1, "busy"}}, 1000},
      {"small bytes fill the whole budget, and nothing grows then", SmallOnes(), 1000},
  };
  for (const auto& c : cases) {
    auto budget = BytesBudget();
    std::vector<ResultBudget::SharePtr> shares;
    size_t held = 0;
    for (const auto& g : c.grows) {
      while (shares.size() <= static_cast<size_t>(g.share)) shares.push_back(*budget->Take(Context(), 1));
      auto& share = *shares[static_cast<size_t>(g.share)];
      const size_t before = share.Bytes();
      auto err = share.Grow(Context(), g.bytes);
      if (g.refused.empty()) {
        EXPECT_FALSE(err) << c.name << ": " << g.share << " by " << g.bytes << ": " << err.Message();
        held += g.bytes;
      } else {
        EXPECT_EQ(err, g.refused == "answer" ? ErrAnswerBytes() : ErrResultsBusy()) << c.name << ": " << g.share;
        EXPECT_EQ(share.Bytes(), before) << c.name << ": a refused share holds what it held";
      }
    }
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(budget->HeldBytes(), c.held) << c.name;
    shares.clear();
    EXPECT_EQ(budget->HeldBytes(), 0u) << c.name;
  }
}

TEST(ResultBudget, BytesGivenBackLetAWaitingShareGrowAndBytesAloneMakeABudget) {
  auto budget = BytesBudget(4500, 5s);
  auto first = *budget->Take(Context(), 1000);
  auto second = *budget->Take(Context(), 1000);
  ASSERT_FALSE(first->Grow(Context(), 400));
  ASSERT_FALSE(second->Grow(Context(), 400));
  auto third = *budget->Take(Context(), 1000);
  ASSERT_FALSE(third->Grow(Context(), 100));
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    first.reset();
  });
  auto err = third->Grow(Context(), 200);  // waits for the first's bytes
  giver.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(budget->HeldBytes(), 700u);
  EXPECT_EQ(budget->Held(), 2000u);
  // The rows' share shrinks, its bytes stay until it goes.
  third->Shrink(5);
  EXPECT_EQ(budget->HeldBytes(), 700u);
  third.reset();
  second.reset();
  EXPECT_EQ(budget->HeldBytes(), 0u);
  EXPECT_EQ(budget->Held(), 0u);

  // Without a budget of rows the bytes are counted all the same; without either, nothing is.
  auto bytes_only = BytesBudget(0);
  auto share = *bytes_only->Take(Context(), 1'000'000);
  EXPECT_EQ(share->Grow(Context(), 401), ErrAnswerBytes());
  ASSERT_FALSE(share->Grow(Context(), 400));
  EXPECT_EQ(bytes_only->HeldBytes(), 400u);
  auto none = ResultBudget::New({});
  auto free_share = *none->Take(Context(), 10);
  EXPECT_FALSE(free_share->Grow(Context(), size_t{1} << 40));
  // One share can come to no more than the budget lets one share hold: that is its answer's bound.
  EXPECT_EQ(ResultBudget::New({.bytes = 1000, .small_bytes = 50})->AnswerBytes(), 950u);
  EXPECT_EQ(ResultBudget::New({.bytes = 1000, .answer_bytes = 2000, .small_bytes = 500})->AnswerBytes(), 1000u);
  EXPECT_EQ(ResultBudget::New({.answer_bytes = 64})->AnswerBytes(), 64u);
}

}  // namespace
}  // namespace zc::data::query
