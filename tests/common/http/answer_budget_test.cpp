// The budget of large answers: who waits, in which order, and what a request that ends while it
// waits leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

#include "common/http/answer_budget.h"

namespace zc::http {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds (at most 10 s).
template <class Cond>
bool Eventually(Cond cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(AnswerBudget, RequestsBeyondTheLimitWaitTheirTurnInOrderAndTheLargestIsServedAlone) {
  // Free pages go back to the system after a lease of 100 bytes or more.
  auto budget = std::make_shared<AnswerBudget>(100, 100);
  auto first = budget->Take(Context(), 60);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget->Held(), 60u);

  // Behind it, in this order: 50 (does not fit beside 60), 10 (would fit, but comes after 50),
  // 500 (more than the whole limit).
  struct Waiter {
    size_t bytes;
    std::atomic<bool> served{false};
    AnswerBudget::Lease lease;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (size_t b : {50u, 10u, 500u}) {
    waiters.push_back(std::make_unique<Waiter>());
    waiters.back()->bytes = b;
  }
  std::mutex order_mu;
  std::vector<size_t> order;
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < waiters.size(); ++i) {
    threads.emplace_back([&, i] {
      auto l = budget->Take(Context(), waiters[i]->bytes);
      ASSERT_TRUE(l);
      {
        std::lock_guard lock(order_mu);
        order.push_back(waiters[i]->bytes);
      }
      waiters[i]->lease = std::move(*l);
      waiters[i]->served = true;
    });
    ASSERT_TRUE(Eventually([&] { return budget->Waiting() == i + 1; }));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(budget->Held(), 60u) << "a later small request passed the one waiting before it";

  first->Release();
  ASSERT_TRUE(Eventually([&] { return waiters[0]->served && waiters[1]->served; }));
  EXPECT_EQ(budget->Held(), 60u);
  EXPECT_FALSE(waiters[2]->served) << "the largest was served beside others";
  waiters[0]->lease.Release();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiters[2]->served);
  waiters[1]->lease.Release();
  ASSERT_TRUE(Eventually([&] { return waiters[2]->served.load(); }));
  EXPECT_EQ(budget->Held(), 500u);
  EXPECT_EQ(budget->Peak(), 500u);
  EXPECT_EQ(budget->Trims(), 0u);
  waiters[2]->lease.Release();
  EXPECT_EQ(budget->Trims(), 1u);
  threads.clear();
  // The two served together when the first was released may note their turn either way round;
  // the largest came after both.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(std::set<size_t>(order.begin(), order.begin() + 2), (std::set<size_t>{10, 50}));
  EXPECT_EQ(order[2], 500u);
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(budget->Waiting(), 0u);
}

TEST(AnswerBudget, ARequestThatEndsWhileItWaitsHoldsNothingAndTheNextGoesOn) {
  auto budget = std::make_shared<AnswerBudget>(100);
  auto held = budget->Take(Context(), 80);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context());
  Result<AnswerBudget::Lease> ended = Fail(NewError("not yet"));
  std::jthread leaving([&, c = ctx] { ended = budget->Take(c, 50); });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  std::atomic<bool> next_served{false};
  std::jthread next([&] {
    auto l = budget->Take(Context(), 20);
    EXPECT_TRUE(l);
    next_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 2; }));
  cancel();
  leaving.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled()));
  // 20 fits beside 80 once the one before it has gone.
  ASSERT_TRUE(Eventually([&] { return next_served.load(); }));
  next.join();
  EXPECT_EQ(budget->Waiting(), 0u);
  EXPECT_EQ(budget->Held(), 80u);

  // An answer that came out larger than its estimate holds the rest at once, past the limit.
  held->Grow(70);
  EXPECT_EQ(budget->Held(), 150u);
  held->Release();
  EXPECT_EQ(budget->Held(), 0u);

  // A share made what its answer came to gives the rest back, and the one behind it goes on.
  auto share = budget->Take(Context(), 100);
  ASSERT_TRUE(share);
  std::atomic<bool> behind_served{false};
  std::jthread behind([&] {
    auto l = budget->Take(Context(), 60);
    EXPECT_TRUE(l);
    behind_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  share->Resize(30);
  ASSERT_TRUE(Eventually([&] { return behind_served.load(); }));
  behind.join();
  EXPECT_EQ(budget->Held(), 30u);
  share->Resize(130);
  EXPECT_EQ(budget->Held(), 130u);
}

// A small answer is not held behind large ones waiting, but what goes ahead always leaves the
// first large one room to be served once the others have gone; one larger than the whole limit
// lets nothing pass it.
TEST(AnswerBudget, ASmallAnswerGoesAheadOfLargeOnesWaitingButNeverHoldsThemBack) {
  // Small: at most 100 bytes (a 64th of the limit).
  auto budget = std::make_shared<AnswerBudget>(6400);
  auto plain = budget->Take(Context(), 1000);
  ASSERT_TRUE(plain);
  std::atomic<bool> large_served{false};
  AnswerBudget::Lease large;
  std::jthread waiting([&] {
    auto l = budget->Take(Context(), 6000);
    ASSERT_TRUE(l);
    large = std::move(*l);
    large_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));

  // Four small ones go ahead at once (1000 + 4 x 100 beside the 6000 waiting would still leave
  // room for it once the 1000 has gone); the fifth would not, and waits behind it.
  std::vector<AnswerBudget::Lease> ahead;
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    auto l = budget->Take(ctx, 100);
    ASSERT_TRUE(l) << i;
    ahead.push_back(std::move(*l));
  }
  EXPECT_EQ(budget->Held(), 1400u);
  // A request only a little larger than small keeps its turn.
  std::atomic<bool> fifth_served{false}, medium_served{false};
  std::jthread fifth([&] {
    EXPECT_TRUE(budget->Take(Context(), 100));
    fifth_served = true;
  });
  std::jthread medium([&] {
    EXPECT_TRUE(budget->Take(Context(), 101));
    medium_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 3; }));
  EXPECT_FALSE(fifth_served || medium_served || large_served);

  // Once the plain lease has gone, the large one fits beside those that went ahead.
  plain->Release();
  ASSERT_TRUE(Eventually([&] { return large_served.load(); }));
  EXPECT_EQ(budget->Held(), 6400u);
  ahead.clear();
  ASSERT_TRUE(Eventually([&] { return fifth_served && medium_served; }));
  fifth.join();
  medium.join();
  waiting.join();
  large.Release();
  EXPECT_EQ(budget->Held(), 0u);

  // One larger than the limit is served alone: small ones wait for it.
  auto first = budget->Take(Context(), 100);
  ASSERT_TRUE(first);
  std::atomic<bool> huge_served{false}, small_served{false};
  AnswerBudget::Lease huge;
  std::jthread huge_waiter([&] {
    auto l = budget->Take(Context(), 7000);
    ASSERT_TRUE(l);
    huge = std::move(*l);
    huge_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 1; }));
  std::jthread small([&] {
    EXPECT_TRUE(budget->Take(Context(), 50));
    small_served = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget->Waiting() == 2; }));
  EXPECT_FALSE(small_served);
  first->Release();
  ASSERT_TRUE(Eventually([&] { return huge_served.load(); }));
  EXPECT_FALSE(small_served);
  huge_waiter.join();
  huge.Release();
  ASSERT_TRUE(Eventually([&] { return small_served.load(); }));
}

}  // namespace
}  // namespace zc::http
