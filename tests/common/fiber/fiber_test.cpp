#include "common/fiber/fiber.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/loop.h"
#include "common/tasks/worker_pool.h"
#include "support/system.h"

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

// A fiber that runs long without waiting (a writer whose socket keeps taking its bytes) gives
// its loop a turn with YieldAfter: posted work, woken fibers and timers run meanwhile, and it goes
// on after them. Before its slice has passed, and outside fibers, YieldAfter returns at once.
TEST(Fibers, YieldAfterGivesTheLoopATurnToALongRunningFiber) {
  EXPECT_FALSE(YieldAfter(0ns));
  std::atomic<bool> busy{true}, early{true}, sleeper_done{false};
  std::atomic<int> yields{0}, ticks{0};
  LoopThread loop;
  loop.Spawn([&] {
    early = YieldAfter(1h);
    // Runs until it has yielded ten times and the sleeper has had ten turns between its slices
    // (some 300 ms on a quiet machine); a loaded machine's slices come later, not fewer.
    auto until = std::chrono::steady_clock::now() + 60s;
    while ((yields < 10 || ticks < 10) && std::chrono::steady_clock::now() < until) {
      if (YieldAfter(1ms)) ++yields;
    }
    busy = false;
  });
  loop.Spawn([&] {
    while (busy) {
      SleepFor(1ms);
      ++ticks;
    }
    sleeper_done = true;
  });
  EXPECT_EQ(loop.OnLoop([&] { return busy.load(); }), true) << "posted work ran while the fiber ran";
  ASSERT_TRUE(Eventually([&] { return !busy.load() && sleeper_done.load(); }));
  EXPECT_FALSE(early);
  EXPECT_GE(yields, 10);
  EXPECT_GE(ticks, 10) << "a sleeping fiber's timer came between the long-running fiber's slices";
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

// A notify_one wakes the fiber that has waited longest: a pool's waiters are served in the order
// they came, and a steady stream of new ones never passes over an old one until its time runs out.
TEST(Fibers, ACondVarWakesItsFibersInTheOrderTheyWaited) {
  LoopThread loop;
  std::mutex mu;
  CondVar cv;
  int permits = 0, waiting = 0;
  std::vector<int> served;
  constexpr int kFibers = 40;
  for (int i = 0; i < kFibers; ++i) {
    loop.Spawn([&, i] {
      std::unique_lock lock(mu);
      ++waiting;
      cv.wait(lock, [&] { return permits > 0; });
      --permits;
      served.push_back(i);
    });
    // The next one queues behind this one.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return waiting == i + 1;
    }));
  }
  for (int k = 0; k < kFibers; ++k) {
    {
      std::lock_guard lock(mu);
      ++permits;
      cv.notify_one();
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return static_cast<int>(served.size()) == k + 1;
    }));
  }
  std::vector<int> in_order(kFibers);
  for (int i = 0; i < kFibers; ++i) in_order[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(served, in_order);
}

// Waits without a time limit hand a turn back and forth between a thread and a fiber and
// between two threads thousands of times: a wake-up that finds only fibers parked makes no
// system call, and no sleeping thread misses one (a lost wake-up would hang here).
TEST(Fibers, PingPongBetweenThreadsAndFibersLosesNoWakeUp) {
  constexpr int kRounds = 2000;
  std::mutex mu;
  CondVar cv;
  int turn = 0;  // even: the thread's turn, odd: the other side's
  std::atomic<bool> fiber_done{false};
  LoopThread loop;
  auto play = [&](int parity) {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn % 2 == parity; });
      ++turn;
      cv.notify_all();
    }
  };
  loop.Spawn([&] {
    play(1);
    fiber_done = true;
  });
  play(0);
  ASSERT_TRUE(Eventually([&] { return fiber_done.load(); }));
  EXPECT_EQ(turn, 2 * kRounds);
  turn = 0;
  std::thread other([&] { play(1); });
  play(0);
  other.join();
  EXPECT_EQ(turn, 2 * kRounds);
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

// ---- FdWatch ------------------------------------------------------------------------------------

// How many epoll sets of the process hold descriptor fd (from /proc/self/fdinfo of each set).
int SetsHolding(int fd) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream in(line);
      std::string key;
      int tfd = -1;
      if (in >> key >> tfd && key == "tfd:" && tfd == fd) ++n;
    }
  }
  return n;
}

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Reads what is there (a fiber, after its wait); the bytes read.
std::string Drain(int fd) {
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A fiber waiting on a socket of its own, so that the loop watches its epoll set meanwhile.
struct OtherWaiter {
  explicit OtherWaiter(LoopThread& loop) {
    watch.Watch(pair.a);
    loop.Spawn([this] {
      EXPECT_TRUE(watch.Wait(kWaitRead, Context()).has_value());
      done = true;
    });
  }
  void Release() {
    ASSERT_EQ(::write(pair.b, "o", 1), 1);
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
  }
  SocketPair pair;
  FdWatch watch;
  std::atomic<bool> done{false};
};

// A loop that has not made its epoll set when the process has no descriptor left for it: a
// fiber's wait fails with the system's error and the fiber goes on (no exception ends it); once
// descriptors are free again, the next wait on that loop works.
TEST(FdWatch, AWaitThatFindsNoDescriptorForItsLoopsSetFailsAndTheNextOneWorks) {
  SocketPair p;
  ASSERT_GE(p.a, 0);
  {
    // The same once on another loop, with descriptors (the checking build's runtime needs some
    // for its first checks of each type).
    LoopThread warm;
    FdWatch w;
    w.Watch(p.a);
    std::atomic<bool> done{false};
    ASSERT_EQ(::write(p.b, "w", 1), 1);
    warm.Spawn([&] {
      auto r = w.Wait(kWaitRead, Context());
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(Drain(p.a), "w");
      EXPECT_EQ(NewError("w").Message(), "w");
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    warm.OnLoop([&] { w.Close(); });
  }
  LoopThread loop;
  FdWatch watch;
  watch.Watch(p.a);
  std::atomic<int> stage{0};
  std::string first, second;
  {
    ::zc::testing::DescriptorShortage shortage;
    ASSERT_TRUE(::zc::testing::DescriptorShortage::NoneLeft());
    loop.Spawn([&] {
      auto r = watch.Wait(kWaitRead, Context());
      first = r ? "ready" : r.error().Message();
      stage = 1;
    });
    ASSERT_TRUE(Eventually([&] { return stage == 1; })) << "the fiber ended without its wait's result";
  }
  ASSERT_EQ(::write(p.b, "x", 1), 1);
  loop.Spawn([&] {
    auto r = watch.Wait(kWaitRead, Context());
    second = r ? Drain(p.a) : r.error().Message();
    stage = 2;
  });
  ASSERT_TRUE(Eventually([&] { return stage == 2; }));
  EXPECT_NE(first.find("Too many open files"), std::string::npos) << first;
  EXPECT_EQ(second, "x");
  loop.OnLoop([&] { watch.Close(); });
}

TEST(FdWatch, KeepsItsDescriptorInTheLoopsSetBetweenWaitsAndLeavesItOnClose) {
  LoopThread loop;
  SocketPair p;
  ASSERT_GE(p.a, 0);
  auto watch = std::make_unique<FdWatch>();
  watch->Watch(p.a);
  constexpr int kRounds = 300;
  std::atomic<int> round{0}, in_set_between{0};
  std::string got;
  std::atomic<bool> done{false};
  loop.Spawn([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto ready = watch->Wait(kWaitRead, Context());
      ASSERT_TRUE(ready.has_value()) << ready.error().Message();
      EXPECT_EQ(*ready, kWaitRead);
      got += Drain(p.a);
      if (SetsHolding(p.a) == 1) ++in_set_between;
      ++round;
    }
    // Waiting for room to write: the socket has it at once.
    auto w = watch->Wait(kWaitWrite, Context());
    EXPECT_TRUE(w.has_value() && *w == kWaitWrite);
    done = true;
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(Eventually([&] { return round == i; }));
    ASSERT_EQ(::write(p.b, "x", 1), 1);
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(got, std::string(kRounds, 'x'));
  EXPECT_EQ(in_set_between, kRounds);
  // While the loop watches its set (another fiber waits on it), bytes that nobody waits for
  // take the descriptor out of the set, else the loop would be woken for them at every turn;
  // the next wait puts it back and finds them.
  OtherWaiter other(loop);
  ASSERT_EQ(::write(p.b, "yz", 2), 2);
  ASSERT_TRUE(Eventually([&] { return SetsHolding(p.a) == 0; }));
  std::atomic<bool> second{false};
  loop.Spawn([&] {
    auto ready = watch->Wait(kWaitRead, Context());
    EXPECT_TRUE(ready.has_value());
    EXPECT_EQ(Drain(p.a), "yz");
    second = true;
  });
  ASSERT_TRUE(Eventually([&] { return second.load(); }));
  EXPECT_EQ(SetsHolding(p.a), 1);
  loop.OnLoop([&] { watch.reset(); });
  EXPECT_EQ(SetsHolding(p.a), 0);
  other.Release();
}

TEST(FdWatch, WaitsEndWithTheirContextOrTimeAndTheWatchServesTheNextWait) {
  LoopThread loop;
  SocketPair p;
  FdWatch watch;
  watch.Watch(p.a);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> stage{0};
  std::string cancelled, timed_out, after;
  loop.Spawn([&, ctx = ctx] {
    auto r = watch.Wait(kWaitRead, Context(), std::chrono::steady_clock::now() + 30ms);
    timed_out = r ? "ready" : r.error().Message();
    stage = 1;
    r = watch.Wait(kWaitRead, ctx);
    cancelled = r ? "ready" : r.error().Message();
    stage = 2;
    r = watch.Wait(kWaitRead, Context());
    after = r ? Drain(p.a) : r.error().Message();
    stage = 3;
  });
  ASSERT_TRUE(Eventually([&] { return stage == 1; }));
  std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_TRUE(Eventually([&] { return stage == 2; }));
  ASSERT_EQ(::write(p.b, "ok", 2), 2);
  ASSERT_TRUE(Eventually([&] { return stage == 3; }));
  EXPECT_EQ(timed_out, "fiber: timed out");
  EXPECT_EQ(cancelled, "context canceled");
  EXPECT_EQ(after, "ok");
}

// A descriptor closed and its number given to a new socket while other fibers wait: a closed
// watch leaves nothing in the set that could catch the new socket's events or take another
// watch's registration away.
TEST(FdWatch, ANumberReusedAfterACloseServesOnlyItsNewSocket) {
  LoopThread loop;
  SocketPair waited, closed;
  FdWatch other;
  other.Watch(waited.a);
  std::atomic<int> woke{0};
  loop.Spawn([&] {
    auto r = other.Wait(kWaitRead, Context());
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(Drain(waited.a), "w");
    ++woke;
  });
  const int number = closed.a;
  {
    auto first = std::make_unique<FdWatch>();
    first->Watch(closed.a);
    std::atomic<bool> waited_once{false};
    loop.Spawn([&] {
      ASSERT_TRUE(::write(closed.b, "1", 1) == 1);
      EXPECT_TRUE(first->Wait(kWaitRead, Context()).has_value());
      Drain(closed.a);
      waited_once = true;
    });
    ASSERT_TRUE(Eventually([&] { return waited_once.load(); }));
    // Closed while in the set, with an event of the old socket pending as it closes.
    loop.OnLoop([&] {
      EXPECT_EQ(::write(closed.b, "2", 1), 1);
      first.reset();
      ::close(closed.a);
      closed.a = -1;
    });
  }
  // The number goes to a new socket, watched by a new watch, with a fiber waiting on it.
  SocketPair fresh;
  ASSERT_EQ(fresh.a == number || fresh.b == number, true);
  const int reused = fresh.a == number ? fresh.a : fresh.b;
  const int peer = fresh.a == number ? fresh.b : fresh.a;
  FdWatch again;
  again.Watch(reused);
  loop.Spawn([&] {
    auto r = again.Wait(kWaitRead, Context());
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(Drain(reused), "new");
    ++woke;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);  // the old socket's pending event woke nobody
  ASSERT_EQ(::write(peer, "new", 3), 3);
  ASSERT_TRUE(Eventually([&] { return woke == 1; }));
  ASSERT_EQ(::write(waited.b, "w", 1), 1);
  ASSERT_TRUE(Eventually([&] { return woke == 2; }));

  // A library closes the descriptor behind its owner's back (libpq on a lost connection) and
  // the number goes to another watched socket: a watch of a copy keeps its own registration,
  // and its close leaves the other one's in place.
  SocketPair lib;
  FdWatch copy;
  ASSERT_FALSE(copy.WatchCopy(lib.a));
  const int lib_number = lib.a;
  ::close(lib.a);
  lib.a = -1;
  SocketPair next;
  const int next_fd = next.a == lib_number ? next.a : next.b;
  const int next_peer = next.a == lib_number ? next.b : next.a;
  ASSERT_EQ(next_fd, lib_number);
  FdWatch next_watch;
  next_watch.Watch(next_fd);
  std::atomic<int> stage{0};
  loop.Spawn([&] {
    // The copy still sees its socket: the peer's end arrives as readable.
    ::close(lib.b);
    lib.b = -1;
    EXPECT_TRUE(copy.Wait(kWaitRead, Context()).has_value());
    stage = 1;
    EXPECT_TRUE(next_watch.Wait(kWaitRead, Context()).has_value());
    EXPECT_EQ(Drain(next_fd), "n");
    stage = 2;
  });
  ASSERT_TRUE(Eventually([&] { return stage == 1; }));
  loop.OnLoop([&] { copy.Close(); });
  EXPECT_EQ(SetsHolding(next_fd), 1);
  ASSERT_EQ(::write(next_peer, "n", 1), 1);
  EXPECT_TRUE(Eventually([&] { return stage == 2; }));
}

TEST(FdWatch, AResetWakesItsReaderAndAResetNobodyWaitsForLeavesTheSet) {
  LoopThread loop;
  // TCP on loopback, closed with a reset (linger 0).
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto connect = [&] {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    return std::pair{c, s};
  };
  auto reset = [](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  };
  auto [c1, s1] = connect();
  FdWatch w1;
  w1.Watch(c1);
  std::atomic<bool> woke{false};
  std::string read_error;
  loop.Spawn([&, c1 = c1] {
    auto r = w1.Wait(kWaitRead, Context());
    EXPECT_TRUE(r.has_value() && (*r & kWaitRead));
    char b;
    if (::read(c1, &b, 1) < 0) read_error = std::strerror(errno);
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  reset(s1);
  ASSERT_TRUE(Eventually([&] { return woke.load(); }));
  EXPECT_EQ(read_error, std::strerror(ECONNRESET));

  // Reset while nobody waits on it, with the descriptor in the set from an earlier wait, as the
  // loop watches its set for another fiber: the set reports a hang-up whatever it asks for, so the
  // descriptor leaves it (else the loop would spin on it).
  OtherWaiter other(loop);
  auto [c2, s2] = connect();
  FdWatch w2;
  w2.Watch(c2);
  std::atomic<bool> once{false};
  loop.Spawn([&, s2 = s2, c2 = c2] {
    ::write(s2, "a", 1);
    EXPECT_TRUE(w2.Wait(kWaitRead, Context()).has_value());
    char b;
    (void)::read(c2, &b, 1);
    once = true;
  });
  ASSERT_TRUE(Eventually([&] { return once.load(); }));
  EXPECT_EQ(SetsHolding(c2), 1);
  reset(s2);
  EXPECT_TRUE(Eventually([&] { return SetsHolding(c2) == 0; }));
  // The loop is idle again, not spinning on the hang-up.
  clockid_t clock{};
  loop.OnLoop([&] { ::pthread_getcpuclockid(::pthread_self(), &clock); });
  timespec t0{}, t1{};
  ::clock_gettime(clock, &t0);
  std::this_thread::sleep_for(100ms);
  ::clock_gettime(clock, &t1);
  const double spent = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
  EXPECT_LT(spent, 0.02);
  other.Release();
  w1.Close();
  w2.Close();
  ::close(c1);
  ::close(c2);
  ::close(lfd);
}

TEST(FdWatch, MovesBetweenLoopsAndThreadsAndOutlivesALoop) {
  auto first = std::make_unique<LoopThread>();
  LoopThread second;
  SocketPair p;
  FdWatch watch;
  watch.Watch(p.a);
  auto wait_on = [&](LoopThread& loop) {
    std::atomic<bool> done{false};
    std::string got;
    loop.Spawn([&] {
      EXPECT_TRUE(watch.Wait(kWaitRead, Context()).has_value());
      got = Drain(p.a);
      done = true;
    });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::write(p.b, "m", 1), 1);
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    return got;
  };
  EXPECT_EQ(wait_on(*first), "m");
  EXPECT_EQ(SetsHolding(p.a), 1);
  EXPECT_EQ(wait_on(second), "m");
  EXPECT_EQ(SetsHolding(p.a), 1);  // out of the first loop's set, in the second's
  // A thread polls, and takes the descriptor out of the loop's set.
  ASSERT_EQ(::write(p.b, "t", 1), 1);
  EXPECT_TRUE(watch.Wait(kWaitRead, Context()).has_value());
  EXPECT_EQ(Drain(p.a), "t");
  EXPECT_EQ(SetsHolding(p.a), 0);
  EXPECT_EQ(wait_on(*first), "m");
  // The first loop ends while the watch has an entry in its set; the watch goes on elsewhere.
  first->Stop();
  first.reset();
  EXPECT_EQ(wait_on(second), "m");
  watch.Close();
  EXPECT_EQ(SetsHolding(p.a), 0);
}

TEST(FdWatch, AReaderAndAWriterShareAWatchAndAThirdWaitsOnItsOwn) {
  LoopThread loop;
  SocketPair p;
  FdWatch watch;
  watch.Watch(p.a);
  // Fill the socket's send buffer so that a writer must wait.
  std::string chunk(4096, 'f');
  while (::write(p.a, chunk.data(), chunk.size()) > 0) {
  }
  std::atomic<int> done{0};
  std::string read1, read2;
  loop.Spawn([&] {
    EXPECT_TRUE(watch.Wait(kWaitRead, Context()).has_value());
    read1 = Drain(p.a);
    ++done;
  });
  loop.Spawn([&] {
    auto r = watch.Wait(kWaitWrite, Context());
    EXPECT_TRUE(r.has_value() && *r == kWaitWrite);
    ++done;
  });
  loop.Spawn([&] {
    // A second reader at the same time: a wait of its own.
    EXPECT_TRUE(watch.Wait(kWaitRead, Context()).has_value());
    read2 = Drain(p.a);
    ++done;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done, 0);
  // One byte wakes a reader (the first that looks finds it; the other may find it gone and wait
  // on, as poll(2) would have it); a second one wakes the other.
  ASSERT_EQ(::write(p.b, "r", 1), 1);
  ASSERT_TRUE(Eventually([&] { return done >= 1; }));
  std::this_thread::sleep_for(10ms);
  if (done == 1) ASSERT_EQ(::write(p.b, "s", 1), 1);
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  const std::string got = read1 + read2;
  EXPECT_TRUE(got == "r" || got == "rs" || got == "sr") << got;
  Drain(p.b);  // room to write again
  ASSERT_TRUE(Eventually([&] { return done == 3; }));
}

TEST(FdWatch, TenThousandFibersWaitOnTheirOwnWatchesOfOneLoop) {
  constexpr int kPairs = 5000;  // 10,000 descriptors, each with its fiber
  LoopThread loop;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<FdWatch>> watches;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    ASSERT_GE(pairs.back()->a, 0) << "descriptors ran out at pair " << i;
    for (int fd : {pairs.back()->a, pairs.back()->b}) {
      watches.push_back(std::make_unique<FdWatch>());
      watches.back()->Watch(fd);
    }
  }
  std::atomic<int> waiting{0}, woke{0}, wrong{0};
  for (size_t i = 0; i < watches.size(); ++i) {
    loop.Spawn([&, i] {
      const int fd = watches[i]->Fd();
      ++waiting;
      auto r = watches[i]->Wait(kWaitRead, Context());
      // Each fiber gets the byte its peer wrote, and nobody else's wake-up.
      if (!r || Drain(fd) != std::to_string(i % 10)) ++wrong;
      ++woke;
    });
  }
  ASSERT_TRUE(Eventually([&] { return waiting == 2 * kPairs; }, 60s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);
  for (size_t i = 0; i < watches.size(); ++i) {
    const auto& pr = *pairs[i / 2];
    const int peer = i % 2 == 0 ? pr.b : pr.a;
    const std::string b = std::to_string(i % 10);
    ASSERT_EQ(::write(peer, b.data(), 1), 1);
  }
  ASSERT_TRUE(Eventually([&] { return woke == 2 * kPairs; }, 60s));
  EXPECT_EQ(wrong, 0);
  loop.OnLoop([&] { watches.clear(); });
  for (int i = 0; i < kPairs; i += 499) EXPECT_EQ(SetsHolding(pairs[static_cast<size_t>(i)]->a), 0);
}

}  // namespace
}  // namespace zc::fiber
