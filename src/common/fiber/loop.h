// The fibers of one event loop: stackful fibers (Boost.Context) that run on the thread of an Asio
// io_context and wait through it (common/fiber/fiber.h).
//
// A fiber starts at once on the loop's thread and runs until it first waits; whatever it waits
// for (a descriptor, a timer, a wake-up from another thread) resumes it later on the same loop,
// between the loop's other work. A fiber never moves to another thread. Stacks are taken when a
// fiber starts and kept for the next one (up to `cached_stacks` per loop; the rest are given back
// to the system when their fiber ends), so a busy loop allocates none. A stack is reserved
// address space of `stack_bytes` with a guard page below it; only the pages a fiber touches take
// memory.
//
//   fiber::Loop fibers(ioc, {.blocking_pool = pool});
//   fibers.Start(&task);   // on the loop's thread: task.Run() in a fiber, then task.Done()
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zc::tasks {
class WorkerPool;
}  // namespace zc::tasks

namespace zc::fiber {

// Work run as a fiber. It stays alive until Done has been called.
class Task {
 public:
  // Runs in the fiber. An exception that escapes is reported on the standard log.
  virtual void Run() = 0;
  // Runs on the loop's own stack after the fiber has ended (its stack is free again): the place
  // to start what follows, such as another fiber.
  virtual void Done() noexcept {}

 protected:
  ~Task() = default;
};

namespace detail {
struct FiberState;
}  // namespace detail

// A running fiber, for waking it from outside. Copies share the fiber; a handle may outlive it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(detail::FiberState* f);  // takes a reference
  Handle(const Handle& o);
  Handle(Handle&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  Handle& operator=(Handle o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~Handle();
  explicit operator bool() const { return f_ != nullptr; }
  // Whether both name the same fiber (or both none).
  friend bool operator==(const Handle& a, const Handle& b) { return a.f_ == b.f_; }

  // Resumes the fiber soon if it waits, from any thread (it returns from its wait as if woken
  // for no reason, and looks at its context and its condition again); nothing if it has ended.
  void Wake() const;

 private:
  detail::FiberState* f_ = nullptr;
};

// Fibers alive in the process, on every loop.
size_t LiveFibers();

// The running fiber (empty outside a fiber).
Handle Current();
// Suspends the running fiber until its Handle::Wake (or any other wake-up); must run in a fiber.
void SuspendUntilWoken();

// Told when the loop switches into and out of a fiber (for a watchdog).
class Observer {
 public:
  virtual void Resumed(Task* task) = 0;
  virtual void Suspended(Task* task) = 0;

 protected:
  ~Observer() = default;
};

// What the loop's epoll set holds besides the descriptors of FdWatch (the HTTP server's
// connections, with their own sink as the epoll data): told their events on the loop's thread, a
// batch per turn of the loop. A sink taken out of the set must stay alive until the events of it
// already taken have come, that is until a function posted to the loop after its removal runs.
class EventSink {
 public:
  virtual void OnEvents(uint32_t events) = 0;

 protected:
  ~EventSink() = default;
};

// The stack reserved per fiber by default: 256 KiB (1 MiB in sanitizer builds, whose frames are
// larger).
size_t DefaultStackBytes();

struct LoopOptions {
  size_t stack_bytes = 0;  // 0: DefaultStackBytes()
  size_t cached_stacks = 64;
  // Where RunBlocking sends work; none: a pool of the process's own.
  std::shared_ptr<tasks::WorkerPool> blocking_pool;
  Observer* observer = nullptr;
};

class Loop {
 public:
  Loop(boost::asio::io_context& ioc, LoopOptions options = {});
  // No fiber may be alive.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void SetBlockingPool(std::shared_ptr<tasks::WorkerPool> pool);
  void SetObserver(Observer* observer);

  // Starts task as a fiber on the calling thread, which must be the loop's and not in a fiber;
  // returns once the fiber first waits (or has ended, after Done). The handle wakes the fiber.
  Handle Start(Task* task);

  // Fibers started and not yet ended; may be asked from any thread.
  size_t Live() const;

  // The loop's epoll set, for descriptors whose epoll data is an EventSink* (added and removed
  // with epoll_ctl on the loop's thread). One set serves them and the fibers' watched
  // descriptors, so that a turn of the loop waits once for all of them.
  int EventSet();
  // While held (on the loop's thread), the loop watches its set even when no fiber waits on it;
  // otherwise only while one does, so that a loop whose fibers are done has no work left.
  void HoldEvents();
  void ReleaseEvents();

  struct Stats {
    size_t live = 0;
    size_t stacks = 0;          // stacks held: in use and cached
    size_t stack_reserved = 0;  // their address space, guard pages included
    size_t stack_resident = 0;  // the bytes of them in memory now
  };
  // Counts the resident pages of every stack (mincore): for tests and reports, not hot paths.
  Stats GetStats() const;

  struct Impl;  // defined in fiber.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc::fiber
