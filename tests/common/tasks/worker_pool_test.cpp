#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tasks/worker_pool.h"
#include "../log_test_util.h"

namespace zc::tasks {
namespace {

using namespace std::chrono_literals;
using log::testutil::MemorySink;

// Holds a worker until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

// Keeps a worker busy until the gate opens; returns once the worker is inside.
void HoldWorker(WorkerPool& pool, const Gate& gate) {
  std::promise<void> started;
  ASSERT_FALSE(pool.Submit([&started, &gate] {
    started.set_value();
    gate.Wait();
  }));
  started.get_future().wait();
}

TEST(WorkerPool, QueueIsBoundedSubmitWaitsTrySubmitRefuses) {
  WorkerPool pool(1, 2);
  Gate gate;
  std::atomic<int> ran{0};
  std::promise<void> started;
  ASSERT_FALSE(pool.Submit([&] {
    started.set_value();
    gate.Wait();
    ++ran;
  }));
  started.get_future().wait();  // the worker is busy; the queue is empty
  ASSERT_FALSE(pool.Submit([&] { ++ran; }));
  ASSERT_FALSE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_EQ(pool.Pending(), 2u);
  EXPECT_EQ(pool.TrySubmit([&] { ++ran; }), ErrPoolFull());

  auto refused = pool.TryAsync([] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrPoolFull());

  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_FALSE(pool.Submit([&] { ++ran; }));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "Submit must wait while the queue is full";
  gate.open.set_value();
  producer.join();
  pool.Shutdown();
  EXPECT_EQ(ran, 4);
}

// A worker takes no process signal (a stop request goes to the thread that waits for it), but a
// fault of its own (a bad access, a division by zero) still reaches the handlers that report it,
// whatever mask the thread that made the pool had.
TEST(WorkerPool, WorkersBlockProcessSignalsButNotTheirOwnFaults) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &none, &before);
  WorkerPool pool(2, 8);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  auto mask = pool.Async([] {
    sigset_t m;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &m);
    return m;
  });
  ASSERT_TRUE(mask);
  const sigset_t m = mask->get();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGCHLD}) EXPECT_EQ(sigismember(&m, sig), 1) << sig;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) EXPECT_EQ(sigismember(&m, sig), 0) << sig;
}

TEST(WorkerPool, ThrowingTasksAreLoggedAndThePoolGoesOn) {
  auto sink = std::make_shared<MemorySink>();
  WorkerPool pool({.name = "blocking", .threads = 1, .queue_capacity = 8, .logger = log::Logger(sink, log::Level::Info)});
  std::atomic<int> ran{0};
  ASSERT_FALSE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(pool.Submit([] { throw 42; }));
  ASSERT_FALSE(pool.Submit([] { throw log::PanicException("panicked"); }));
  ASSERT_FALSE(pool.Submit([&] { ++ran; }));

  auto value = pool.Async([] { return 7; });
  auto failing = pool.Async([]() -> int { throw std::runtime_error("async boom"); });
  ASSERT_TRUE(value);
  ASSERT_TRUE(failing);
  EXPECT_EQ(value->get(), 7);
  EXPECT_THROW(failing->get(), std::runtime_error);
  pool.Shutdown();
  EXPECT_EQ(ran, 1);

  std::vector<std::string> msgs;
  for (auto& l : sink->lines) {
    EXPECT_NE(l.find(R"("level":"error")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("pool":"blocking")"), std::string::npos) << l;
    auto pos = l.find(R"("msg":")");
    msgs.push_back(l.substr(pos + 7, l.find('"', pos + 7) - pos - 7));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"task failed: boom", "task failed with a non-standard exception",
                                            "task failed: panicked", "task failed: async boom"}));
}

TEST(WorkerPool, RunsOnAllThreadsAtOnce) {
  constexpr int kThreads = 4;
  WorkerPool pool(kThreads, 16);
  std::latch all_in(kThreads);
  std::vector<std::future<std::thread::id>> ids;
  for (int i = 0; i < kThreads; ++i) {
    auto f = pool.Async([&] {
      all_in.arrive_and_wait();  // only returns once every thread is inside a task
      return std::this_thread::get_id();
    });
    ASSERT_TRUE(f);
    ids.push_back(std::move(*f));
  }
  std::set<std::thread::id> distinct;
  for (auto& f : ids) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    distinct.insert(f.get());
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(WorkerPool, ShutdownRunsQueuedTasksThenRefuses) {
  std::atomic<int> ran{0};
  WorkerPool pool(1, 100);
  Gate gate;
  ASSERT_FALSE(pool.Submit([&] { gate.Wait(); }));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(pool.Submit([&] { ++ran; }));
  std::thread stopper([&] { pool.Shutdown(); });
  std::this_thread::sleep_for(20ms);
  gate.open.set_value();
  stopper.join();
  EXPECT_EQ(ran, 50);
  EXPECT_EQ(pool.Submit([] {}), ErrPoolStopped());
  EXPECT_EQ(pool.TrySubmit([] {}), ErrPoolStopped());
  auto late = pool.Async([] { return 1; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrPoolStopped());
  pool.Shutdown();  // again: nothing happens
}

TEST(WorkerPool, ShutdownReleasesWaitingProducers) {
  WorkerPool pool(1, 1);
  Gate gate;
  HoldWorker(pool, gate);
  ASSERT_FALSE(pool.Submit([] {}));  // fills the queue
  std::promise<Error> result;
  std::thread producer([&] { result.set_value(pool.Submit([] {})); });
  std::this_thread::sleep_for(20ms);
  std::thread stopper([&] { pool.Shutdown(); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a waiting producer must not hang on shutdown";
  EXPECT_EQ(f.get(), ErrPoolStopped());
  gate.open.set_value();
  producer.join();
  stopper.join();
}

TEST(WorkerPool, TasksQueueInOrderWithoutCopies) {
  // Objects that live elsewhere run in the order submitted, each once, on a single worker.
  struct Step final : WorkerPool::Task {
    std::vector<int>* log = nullptr;
    int n = 0;
    void Run() noexcept override { log->push_back(n); }
  };
  WorkerPool pool(1, 8);
  Gate gate;
  HoldWorker(pool, gate);
  std::vector<int> order;
  std::vector<Step> steps(8);
  for (int i = 0; i < 8; ++i) {
    steps[i].log = &order;
    steps[i].n = i;
  }
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(pool.TrySubmit(&steps[i]));
  ASSERT_FALSE(pool.Submit(&steps[7]));
  EXPECT_EQ(pool.TrySubmit([] {}), ErrPoolFull());
  gate.open.set_value();
  pool.Shutdown();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(pool.TrySubmit(&steps[0]), ErrPoolStopped());
}

TEST(WorkerPool, DetachedWorkerIsReplacedAndLeavesWhenDone) {
  EXPECT_FALSE(WorkerPool::DetachCurrentWorker());  // not a worker
  WorkerPool pool(1, 8);
  Gate held;
  std::promise<bool> detached;
  std::promise<std::thread::id> holder;
  ASSERT_FALSE(pool.Submit([&] {
    detached.set_value(WorkerPool::DetachCurrentWorker());
    holder.set_value(std::this_thread::get_id());
    held.Wait();  // a taken-over connection, say
  }));
  ASSERT_TRUE(detached.get_future().get());
  auto holder_id = holder.get_future().get();
  EXPECT_EQ(pool.Threads(), 1u);
  // The single-thread pool still serves while the detached task holds its thread.
  auto other = pool.Async([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(other);
  ASSERT_EQ(other->wait_for(5s), std::future_status::ready);
  EXPECT_NE(other->get(), holder_id);
  // A second detach from the replacement also works; the pool stays at one taking thread.
  auto again = pool.Async([] { return WorkerPool::DetachCurrentWorker(); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->get());
  EXPECT_EQ(pool.Threads(), 1u);
  held.open.set_value();
  auto last = pool.Async([] { return 5; });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->get(), 5);
  pool.Shutdown();  // joins the detached threads too
}

}  // namespace
}  // namespace zc::tasks
