/*
 * Runs handlers and timers on real io threads and checks what reaches the caller: which thread ran
 * them, what a throwing callback logs, and what a timer handle reports. Results come back through
 * promises and atomics, and waits on futures stop after five seconds, so a lost callback fails the
 * test instead of hanging it. To show that something does not run, a test sleeps for longer than
 * the timer needs and then looks at a counter or flag.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/tasks/io.h"
#include "../log_test_util.h"

namespace zc::tasks {
namespace {

using namespace std::chrono_literals;
using log::testutil::MemorySink;

TEST(IoThreads, PostRunsOnTheGroupAndSurvivesThrowingHandlers) {
  auto sink = std::make_shared<MemorySink>();
  IoThreads io({.name = "net", .threads = 2, .logger = log::Logger(sink, log::Level::Info)});
  io.Start();
  io.Start();  // no second set of threads
  EXPECT_FALSE(io.InThisGroup());
  // Four throwing handlers are more than the two threads, so the handler posted after them can run
  // only if a thread outlives an exception.
  for (int i = 0; i < 4; ++i) io.Post([] { throw std::runtime_error("handler boom"); });
  std::promise<bool> in_group;
  io.Post([&] { in_group.set_value(io.InThisGroup()); });
  auto f = in_group.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  io.Stop();
  // Join comes before the sink is read, so that a handler still logging cannot race with the count
  // of four lines.
  io.Join();
  EXPECT_TRUE(io.Stopped());
  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_NE(sink->lines[0].find(R"("msg":"io handler failed: handler boom")"), std::string::npos) << sink->lines[0];
}

TEST(IoThreads, AfterFuncFiresOnceAndStopPreventsIt) {
  IoThreads io(1);
  io.Start();
  std::promise<void> fired;
  // Taken before the timer is made, so the elapsed time covers the whole 30 ms however late the
  // callback starts.
  auto t0 = std::chrono::steady_clock::now();
  TimerHandle once = io.AfterFunc(30ms, [&] { fired.set_value(); });
  EXPECT_TRUE(once.Active());
  std::atomic<bool> stopped_ran{false};
  TimerHandle stopped = io.AfterFunc(30ms, [&] { stopped_ran = true; });
  // Stop reports whether it prevented a run: true the first time, false once the timer is stopped
  // or its callback has run.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop()) << "a second Stop prevents nothing";
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_FALSE(once.Stop()) << "the callback already ran";
  // Twice the delay of the stopped timer, enough for it to show up had Stop not worked.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(stopped_ran);
}

TEST(IoThreads, EveryRepeatsUntilStoppedOrContextEnds) {
  auto sink = std::make_shared<MemorySink>();
  IoThreads io({.name = "io", .threads = 1, .logger = log::Logger(sink, log::Level::Info)});
  io.Start();
  std::atomic<int> ticks{0};
  // The throw comes on the second tick, so reaching five proves that the timer was armed again
  // after a failure.
  TimerHandle ticker = io.Every(5ms, [&] {
    if (++ticks == 2) throw std::runtime_error("tick boom");  // the timer keeps going
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ctx_ticks{0};
  // This timer is never stopped through its handle; cancelling the context has to end it.
  TimerHandle bound = io.Every(ctx, 5ms, [&] { ++ctx_ticks; });

  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((ticks < 5 || ctx_ticks < 3) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks, 5);
  EXPECT_TRUE(ticker.Stop());
  cancel();
  EXPECT_FALSE(bound.Active());
  // A tick already running may still finish; once a handler posted now has run on the single
  // thread, none is.
  std::promise<void> drained;
  io.Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  // Counts are taken after the drain, then compared after 40 ms, which is eight periods of 5 ms.
  int after_ticks = ticks, after_ctx = ctx_ticks;
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ticks, after_ticks);
  EXPECT_EQ(ctx_ticks, after_ctx);
  ASSERT_FALSE(sink->lines.empty());
  EXPECT_NE(sink->lines[0].find("timer callback failed: tick boom"), std::string::npos);
}

// The context ends before the timer is made, so not even a first tick may run in the twenty
// periods waited.
TEST(IoThreads, ContextAlreadyEndedNeverTicks) {
  IoThreads io(1);
  io.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::atomic<int> ticks{0};
  TimerHandle t = io.Every(ctx, 1ms, [&] { ++ticks; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(t.Active());
}

TEST(IoThreads, HandlesOutliveTheThreadsSafely) {
  // Declared outside the block so that it outlives the IoThreads that made it. Its one-hour timer
  // is still waiting when the threads go away.
  TimerHandle pending;
  {
    IoThreads io(1);
    io.Start();
    pending = io.AfterFunc(1h, [] {});
    // Network code reaches the io_context through io.h.
    boost::asio::steady_timer timer(io.IoContext(), 1ms);
    std::promise<void> waited;
    timer.async_wait([&](const boost::system::error_code&) { waited.set_value(); });
    ASSERT_EQ(waited.get_future().wait_for(5s), std::future_status::ready);
  }
  // With its threads gone the handle has to answer false, and must not reach into the destroyed
  // io_context.
  EXPECT_FALSE(pending.Active());
  EXPECT_FALSE(pending.Stop());
}

}  // namespace
}  // namespace zc::tasks
