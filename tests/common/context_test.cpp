#include "common/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zc {
namespace {

using namespace std::chrono_literals;

TEST(Context, ValuesAreInheritedAndShadowed) {
  Context root;
  Context a = root.WithValue("XRequestIDKey", std::string("abc"));
  Context b = a.WithValue("XRequestIDKey", std::string("def")).WithValue("other", 5);
  EXPECT_EQ(root.Value("XRequestIDKey"), nullptr);
  EXPECT_EQ(*a.ValueAs<std::string>("XRequestIDKey"), "abc");
  EXPECT_EQ(*b.ValueAs<std::string>("XRequestIDKey"), "def");
  EXPECT_EQ(*b.ValueAs<int>("other"), 5);
  EXPECT_EQ(b.ValueAs<std::string>("other"), nullptr);  // wrong type reads as absent
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent.WithValue("k", 1));
  Context grandchild = child.WithValue("x", 2);
  cancel_child();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled());
  EXPECT_FALSE(parent.Done());
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(other.Err(), ErrCanceled());
  cancel_other();  // second cancel is harmless
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { calls++; });
  // Ended already only where this thread was held past the deadline (a loaded machine).
  if (ctx.Done()) EXPECT_GE(std::chrono::steady_clock::now(), *ctx.Deadline()) << "ended before its deadline";
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  // The callback runs on the timer thread right after the deadline.
  for (int i = 0; i < 100 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 1);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());  // the first reason stays
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context(), 20ms);
  auto [child, c2] = WithTimeout(parent, 10s);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());
}

TEST(Context, OnDoneRunsAtOnceWhenEndedAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Context());
  int removed_calls = 0;
  {
    auto reg = ctx.OnDone([&] { removed_calls++; });
  }  // registration dropped
  cancel();
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  auto reg = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitForTimesOutOnLiveContext) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::thread t([c = cancel] { std::this_thread::sleep_for(10ms); c(); });
  EXPECT_TRUE(ctx.WaitFor(5s));
  t.join();
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellation) {
  auto [ctx, cancel] = WithCancel(Context().WithValue("XRequestIDKey", std::string("id1")));
  cancel();
  Context detached = WithoutCancel(ctx);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<std::string>("XRequestIDKey"), "id1");
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateOnParent) {
  auto [parent, cancel] = WithCancel(Context());
  // Children that end every way a child ends, and callbacks given up: each takes its link to the
  // parent with it.
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = WithCancel(parent);
    c();
  }
  for (int i = 0; i < 1000; ++i) {
    auto dropped = WithCancel(parent);  // never cancelled, only let go
    auto reg = parent.OnDone([] {});
  }
  std::vector<std::pair<Context, CancelFunc>> timed;
  for (int i = 0; i < 100; ++i) timed.push_back(WithTimeout(parent, 1ms));
  for (auto& [child, c] : timed) child.Wait();
  // The timer thread unlinks a child just after waking its waiters.
  for (int i = 0; i < 200 && parent.PendingDoneCallbacks() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(parent.PendingDoneCallbacks(), 0u);

  // A live child nobody waits on costs its parent nothing; once someone waits on a grandchild,
  // the grandchild hangs on the child and the child on the parent, one callback each.
  auto [live, live_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithCancel(live);
  EXPECT_EQ(parent.PendingDoneCallbacks(), 0u);
  EXPECT_EQ(live.PendingDoneCallbacks(), 0u);
  bool reached = false;
  auto waiting = grandchild.OnDone([&] { reached = true; });
  EXPECT_EQ(parent.PendingDoneCallbacks(), 1u);
  EXPECT_EQ(live.PendingDoneCallbacks(), 1u);
  // Cancelling the parent afterwards reaches the live ones and touches no released child.
  cancel();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(parent.PendingDoneCallbacks(), 0u);
  EXPECT_EQ(live.PendingDoneCallbacks(), 0u);
}

TEST(Context, WaitersLearnOfAnAncestorsEndWhereverTheyStartWaiting) {
  // Children link to their parents only when someone waits on them: the end of any ancestor
  // must still reach a waiter, whether it started waiting before or after that end.
  struct Case {
    const char* name;
    bool wait_before_end;
    bool end_by_deadline;
  };
  for (const Case& tc : std::vector<Case>{{"callback before cancel", true, false},
                                         {"callback after cancel", false, false},
                                         {"callback before deadline", true, true}}) {
    SCOPED_TRACE(tc.name);
    auto [root, cancel_root] = tc.end_by_deadline ? WithTimeout(Context(), 30ms) : WithCancel(Context());
    auto [mid, cancel_mid] = WithCancel(root.WithValue("k", 1));
    auto [leaf, cancel_leaf] = WithCancel(mid);
    std::atomic<int> calls{0};
    DoneRegistration reg;
    if (tc.wait_before_end) reg = leaf.OnDone([&] { ++calls; });
    if (!tc.end_by_deadline) cancel_root();
    EXPECT_TRUE(leaf.WaitFor(5s));
    if (!tc.wait_before_end) reg = leaf.OnDone([&] { ++calls; });
    for (int i = 0; i < 100 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(leaf.Err(), tc.end_by_deadline ? ErrDeadlineExceeded() : ErrCanceled());
    EXPECT_TRUE(mid.Done());
    // The leaf's own cancel afterwards changes nothing.
    cancel_leaf();
    EXPECT_EQ(leaf.Err(), tc.end_by_deadline ? ErrDeadlineExceeded() : ErrCanceled());
  }
}

TEST(Context, ChildMadeAfterItsParentEndedIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, c] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled());
  int calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.WaitFor(1s));
}

}  // namespace
}  // namespace zc
