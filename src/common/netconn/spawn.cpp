// The shared event loops of Spawn: a few threads, each running an Asio io_context with the fibers
// started on it. They live as long as the process (never torn down, so fibers still waiting at
// exit hold nothing that static destruction frees).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/cores.h"
#include "common/fiber/loop.h"
#include "common/log.h"
#include "common/netconn/netconn.h"

namespace zc::netconn {

namespace {

struct SpawnLoop {
  boost::asio::io_context ioc{1};
  fiber::Loop fibers{ioc};
};

// The shared loop whose thread this is (none on other threads).
thread_local SpawnLoop* this_loop = nullptr;

class LoopSet {
 public:
  LoopSet() {
    const int cores = AllowedCores();
    // One loop per core, at most 8: enough to spread many sessions, few enough to stay a
    // handful of threads.
    const int n = std::clamp(cores, 2, 8);
    for (int i = 0; i < n; ++i) {
      auto* l = new SpawnLoop();
      // The loop's event set, and Asio's reactor with it, made now rather than at the first wait
      // of one of its fibers: a wait or a timed wait that comes when the process has no
      // descriptor left then still works. Without descriptors now, the first wait tries again.
      try {
        (void)l->fibers.EventSet();
      } catch (const std::exception&) {
      }
      loops_.push_back(l);
      std::thread([l, i] {
        ::pthread_setname_np(::pthread_self(), ("netconn-loop" + std::to_string(i)).c_str());
        this_loop = l;
        auto guard = boost::asio::make_work_guard(l->ioc);
        l->ioc.run();
      }).detach();
    }
  }
  SpawnLoop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  int Size() const { return static_cast<int>(loops_.size()); }

 private:
  std::vector<SpawnLoop*> loops_;
  std::atomic<size_t> next_{0};
};

LoopSet& Shared() {
  static auto* loops = new LoopSet();
  return *loops;
}

class SpawnedTask final : public fiber::Task {
 public:
  explicit SpawnedTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }
  void Done() noexcept override { delete this; }

 private:
  std::function<void()> fn_;
};

void SpawnOn(SpawnLoop& l, std::vector<std::function<void()>> fns) {
  boost::asio::post(l.ioc, [&l, fns = std::move(fns)]() mutable {
    for (auto& fn : fns) {
      auto* task = new SpawnedTask(std::move(fn));
      try {
        l.fibers.Start(task);
      } catch (const std::exception& e) {
        // No stack for the fiber: the work is dropped with what it holds (the loop goes on).
        log::StandardLogger().Errorf("netconn: fiber not started: {}", e.what());
        delete task;
      }
    }
  });
}

}  // namespace

void Spawn(std::vector<std::function<void()>> fns) { SpawnOn(Shared().Next(), std::move(fns)); }

void SpawnHere(std::vector<std::function<void()>> fns) {
  SpawnOn(this_loop ? *this_loop : Shared().Next(), std::move(fns));
}

int SpawnLoops() { return Shared().Size(); }

}  // namespace zc::netconn
