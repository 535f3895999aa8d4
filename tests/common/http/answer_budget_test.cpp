// The budget of large answers: who waits, in which order, and what a request that ends while it
// waits leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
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
  EXPECT_EQ(order, (std::vector<size_t>{50, 10, 500}));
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

}  // namespace
}  // namespace zc::http
