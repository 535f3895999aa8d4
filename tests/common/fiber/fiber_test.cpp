#include "common/fiber/fiber.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/loop.h"
#include "common/tasks/worker_pool.h"

namespace zc::fiber {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A function run as a fiber, deleting itself when done.
class FnTask final : public Task {
 public:
  explicit FnTask(std::function<void()> fn, std::function<void()> done = {}) : fn_(std::move(fn)), done_(std::move(done)) {}
  void Run() override { fn_(); }
  void Done() noexcept override {
    if (done_) done_();
    delete this;
  }

 private:
  std::function<void()> fn_;
  std::function<void()> done_;
};

// An event loop on a thread of its own with its fibers.
class LoopThread {
 public:
  explicit LoopThread(LoopOptions opt = {}) : work_(ioc_.get_executor()), fibers_(ioc_, std::move(opt)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopThread() {
    Stop();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    thread_.join();
  }
  // Starts fn as a fiber on the loop; done runs on the loop after it ended.
  void Spawn(std::function<void()> fn, std::function<void()> done = {}) {
    asio::post(ioc_, [this, fn = std::move(fn), done = std::move(done)]() mutable {
      fibers_.Start(new FnTask(std::move(fn), std::move(done)));
    });
  }
  // Runs fn on the loop's thread (outside any fiber) and waits for it.
  template <class F>
  auto OnLoop(F fn) {
    std::promise<decltype(fn())> p;
    asio::post(ioc_, [&] {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return p.get_future().get();
  }
  Loop& fibers() { return fibers_; }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Loop fibers_;
  std::thread thread_;
};

// Waits (as the test's thread) until cond holds or 10 s pass.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Fibers, WaitsYieldTheLoopToOtherFibersAndItsOwnWork) {
  LoopThread loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::atomic<int> stage{0};
  std::atomic<bool> in_fiber{false};
  std::string got;
  loop.Spawn([&] {
    in_fiber = InFiber();
    stage = 1;
    auto ready = WaitFd(fds[0], kWaitRead, Context());
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
    EXPECT_EQ(*ready, kWaitRead);
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    stage = 2;
  });
  ASSERT_TRUE(Eventually([&] { return stage == 1; }));
  EXPECT_TRUE(in_fiber);
  // The fiber waits; the loop runs other work and other fibers meanwhile.
  EXPECT_EQ(loop.OnLoop([] { return InFiber(); }), false);
  std::atomic<bool> other{false};
  loop.Spawn([&] { other = true; });
  ASSERT_TRUE(Eventually([&] { return other.load(); }));
  EXPECT_EQ(stage, 1);
  EXPECT_EQ(loop.OnLoop([&] { return loop.fibers().Live(); }), 1u);
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ASSERT_TRUE(Eventually([&] { return stage == 2; }));
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(Eventually([&] { return loop.OnLoop([&] { return loop.fibers().Live(); }) == 0; }));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Fibers, WaitFdEndsWithItsContextOrItsTime) {
  LoopThread loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> outcome{0};
  std::string cancelled, timed_out, deadline;
  loop.Spawn([&, ctx = ctx] {
    auto r = WaitFd(fds[0], kWaitRead, ctx);
    cancelled = r ? "ready" : r.error().Message();
    ++outcome;
  });
  loop.Spawn([&] {
    auto r = WaitFd(fds[0], kWaitRead, Context(), std::chrono::steady_clock::now() + 50ms);
    timed_out = r ? "ready" : r.error().Message();
    ++outcome;
  });
  loop.Spawn([&] {
    auto [dctx, dcancel] = WithTimeout(Context(), 30ms);
    auto r = WaitFd(fds[0], kWaitRead, dctx);
    deadline = r ? "ready" : r.error().Message();
    ++outcome;
  });
  ASSERT_TRUE(Eventually([&] { return outcome == 2; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return outcome == 3; }));
  EXPECT_EQ(cancelled, "context canceled");
  EXPECT_EQ(timed_out, "fiber: timed out");
  EXPECT_EQ(deadline, "context deadline exceeded");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Fibers, SleepsAndContextWaitsYield) {
  LoopThread loop;
  std::atomic<int> done{0};
  auto t0 = std::chrono::steady_clock::now();
  // A hundred fibers sleep 100 ms each on one loop: together they take about 100 ms.
  for (int i = 0; i < 100; ++i) {
    loop.Spawn([&, i] {
      if (i % 2 == 0) {
        SleepFor(100ms);
      } else {
        auto [ctx, cancel] = WithCancel(Context());
        EXPECT_FALSE(ctx.WaitFor(100ms));
      }
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return done == 100; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A sleep ends with its context.
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> ended{false};
  loop.Spawn([&, ctx = ctx] { ended = SleepFor(1h, ctx); });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

TEST(Fibers, CondVarAndMutexServeFibersAndThreads) {
  LoopThread a, b;
  std::mutex mu;
  CondVar cv;
  int value = 0;
  Mutex held;  // held across waits by its owner
  std::atomic<int> finished{0};
  constexpr int kPerSide = 50;
  auto worker = [&](int id) {
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard g(held);
        int before = value;
        SleepFor(std::chrono::microseconds(50 + id % 7));  // suspended while holding it
        value = before + 1;
      }
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    ++finished;
  };
  for (int i = 0; i < kPerSide; ++i) {
    a.Spawn([&, i] { worker(i); });
    b.Spawn([&, i] { worker(i + 1000); });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { worker(i + 2000); });
  // A thread and a fiber wait on the condition variable for the total.
  constexpr int kTotal = (2 * kPerSide + 4) * 20;
  std::atomic<bool> fiber_saw{false};
  a.Spawn([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value == kTotal; });
    fiber_saw = true;
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return value == kTotal; }));
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Eventually([&] { return fiber_saw.load() && finished == 2 * kPerSide + 4; }));
  EXPECT_EQ(value, kTotal);
}

TEST(Fibers, RunBlockingHandsWorkToThePoolWhileTheLoopGoesOn) {
  auto pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{.name = "t", .threads = 2, .queue_capacity = 4});
  LoopThread loop({.blocking_pool = pool});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> result{0};
  std::atomic<bool> threw{false};
  loop.Spawn([&] {
    std::thread::id here = std::this_thread::get_id();
    int r = RunBlocking([&] {
      EXPECT_FALSE(InFiber());
      EXPECT_NE(std::this_thread::get_id(), here);
      released.wait();
      return 42;
    });
    EXPECT_EQ(std::this_thread::get_id(), here);  // back on its loop
    result = r;
    try {
      RunBlocking([] { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "from the pool";
    }
  });
  // While the fiber's work blocks a pool thread, other fibers of the loop run.
  std::atomic<int> others{0};
  for (int i = 0; i < 10; ++i) loop.Spawn([&] { ++others; });
  EXPECT_TRUE(Eventually([&] { return others == 10; }));
  EXPECT_EQ(result, 0);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return result == 42 && threw; }));
  // Outside a fiber the work runs on the calling thread.
  EXPECT_EQ(RunBlocking([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

// RunDetached hands work to the loop's pool and the fiber goes on at once; a full pool refuses
// (the work does not run), and outside a fiber the work goes to the process's pool.
TEST(Fibers, RunDetachedHandsWorkOverWithoutWaiting) {
  auto pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{.name = "t", .threads = 1, .queue_capacity = 1});
  LoopThread loop({.blocking_pool = pool});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> fiber_went_on{false};
  std::atomic<int> refused{0};
  std::atomic<bool> started{false};
  loop.Spawn([&] {
    const auto here = std::this_thread::get_id();
    // The first holds the pool's one thread, the second fills its queue of one.
    EXPECT_TRUE(RunDetached([&, here] {
      EXPECT_NE(std::this_thread::get_id(), here);
      started = true;
      released.wait();
      ++ran;
    }));
    fiber_went_on = true;
    EXPECT_TRUE(Eventually([&] { return started.load(); }));
    EXPECT_TRUE(RunDetached([&] { ++ran; }));
    for (int i = 0; i < 3; ++i) {
      if (!RunDetached([&] { ran += 100; })) ++refused;
    }
  });
  EXPECT_TRUE(Eventually([&] { return fiber_went_on && refused == 3; }));
  EXPECT_EQ(ran, 0);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return ran == 2; }));
  std::atomic<bool> outside{false};
  EXPECT_TRUE(RunDetached([&] { outside = true; }));
  EXPECT_TRUE(Eventually([&] { return outside.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 2);  // the refused work never ran
}

TEST(Fibers, FutexWakesFromOtherThreads) {
  LoopThread loop;
  std::atomic<uint32_t> word{0};
  std::atomic<int> woke{0};
  for (int i = 0; i < 20; ++i) {
    loop.Spawn([&] {
      while (word.load() == 0) FutexWait(word, 0);
      ++woke;
    });
  }
  std::thread waiter([&] {
    while (word.load() == 0) FutexWait(word, 0, std::chrono::steady_clock::now() + 5s);
    ++woke;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);
  word = 1;
  FutexWake(word);
  waiter.join();
  EXPECT_TRUE(Eventually([&] { return woke == 21; }));
}

TEST(Fibers, StacksAreReusedAndGivenBack) {
  LoopThread loop({.cached_stacks = 4});
  std::atomic<uint32_t> gate{0};
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 100; ++i) {
    loop.Spawn([&] {
      ++started;
      while (gate.load() == 0) FutexWait(gate, 0);
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 100; }));
  auto busy = loop.OnLoop([&] { return loop.fibers().GetStats(); });
  EXPECT_EQ(busy.live, 100u);
  EXPECT_EQ(busy.stacks, 100u);
  EXPECT_GT(busy.stack_resident, 0u);
  EXPECT_LE(busy.stack_resident, busy.stack_reserved);
  gate = 1;
  FutexWake(gate);
  ASSERT_TRUE(Eventually([&] { return done == 100; }));
  ASSERT_TRUE(Eventually([&] { return loop.OnLoop([&] { return loop.fibers().Live(); }) == 0; }));
  auto idle = loop.OnLoop([&] { return loop.fibers().GetStats(); });
  EXPECT_EQ(idle.stacks, 4u);  // the cache; the others went back to the system
}

TEST(Fibers, ExceptionsStayInTheirFiber) {
  LoopThread loop;
  std::atomic<bool> done{false};
  loop.Spawn([] { throw std::runtime_error("lost"); }, [&] { done = true; });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  std::atomic<bool> next{false};
  loop.Spawn([&] { next = true; });
  EXPECT_TRUE(Eventually([&] { return next.load(); }));
}

}  // namespace
}  // namespace zc::fiber
