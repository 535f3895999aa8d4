/*
 * Checks a state machine that is given the current state with each call: DoTransitions takes a
 * state and an event and returns the next state or an error. Is tells a transition that is not in
 * the table from one that a callback refused. One machine is also shared by several threads, whose
 * steps must not mix.
 */
#include "cloud/util/fsm/fsm.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zc::fsm {
namespace {

// The shape of the backup task machine.
Machine BackupMachine(std::map<std::string, Callback> callbacks = {}) {
  // Each row holds an event, the states it may start from and the state it leads to. "delete"
  // leaves out "running", which the refusal test relies on.
  return Machine("new",
                 {
                     {"start", {"new"}, "running"},
                     {"finish", {"running"}, "done"},
                     {"fail", {"running"}, "failed"},
                     {"delete", {"new", "done", "failed"}, "deleted"},
                 },
                 std::move(callbacks));
}

TEST(FSM, AllowedAndRefusedTransitions) {
  FSM m(BackupMachine());
  EXPECT_EQ(*m.DoTransitions("done", "delete"), "deleted");
  EXPECT_EQ(*m.DoTransitions("running", "finish"), "done");
  auto wrong = m.DoTransitions("running", "delete");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongTransition()));
  EXPECT_EQ(wrong.error().Message(), "wrong event delete for status running wrong transition");
  // A state that no row lists is refused like any other wrong transition.
  EXPECT_FALSE(m.DoTransitions("unknown", "start"));
}

TEST(FSM, RefusingCallbackIsWrapped) {
  auto refuse = NewError("storage busy");
  // The callback returns the very error held by the test, so Is can find it again under the added
  // text.
  FSM m(BackupMachine({{"start", [&](const std::string&, const std::string&, const std::string&) { return refuse; }}}));
  auto r = m.DoTransitions("new", "start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed change state with error: storage busy");
  EXPECT_TRUE(Is(r.error(), refuse));
  EXPECT_FALSE(Is(r.error(), ErrWrongTransition()));
}

TEST(FSM, ConcurrentStepsEachSeeTheirOwnState) {
  FSM m(BackupMachine());
  // The threads only count mismatches; the one expectation runs after they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Neighbouring threads ask for different events at the same step: with i = 0, thread 0
        // finishes while thread 1 starts. A state leaking between calls would show as a refusal or
        // the wrong result.
        bool even = (t + i) % 2 == 0;
        auto r = even ? m.DoTransitions("running", "finish") : m.DoTransitions("new", "start");
        if (!r || *r != (even ? "done" : "running")) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zc::fsm
