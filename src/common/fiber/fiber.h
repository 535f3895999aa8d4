// Waits that yield a fiber instead of blocking its thread.
//
// A request of a blocking route runs as a stackful fiber on the event loop of its connection
// (common/fiber/loop.h). Code below it never knows: it calls the functions of this header where
// it would block, and each one suspends the fiber while it waits and lets the loop serve its
// other connections, or blocks the calling thread as before when it runs outside a fiber (a
// worker pool thread, a program's own thread). So the database layer, the Redis client, the HTTP
// client and the queue library wait here, and nothing above them changes.
//
// - WaitFd: until a descriptor is ready (poll(2) outside a fiber); FdWatch for a descriptor that
//   is waited on many times.
// - SleepUntil / SleepFor: a pause that ends early with its context (Context::WaitFor does the
//   same in a fiber); YieldAfter: a turn for the loop's other work, for a fiber that has run long
//   without waiting.
// - CondVar and Mutex: a condition variable (with std::mutex) and a mutex that may be held
//   across a wait; both serve fibers and threads alike. A std::mutex must never be held across a
//   wait in a fiber: a second fiber of the same loop would lock it on the same thread.
// - CondWait: one caller's waits on a CondVar for something given back (a pooled connection),
//   which a fiber sleeps through until it is notified, its context ends or its limit passes.
// - FutexWait / FutexWake: the same on a bare 32-bit word, for lock-free code.
// - RunBlocking(fn): work that truly blocks or burns CPU (password hashes, libldap's synchronous
//   calls, child processes, large file I/O) runs on the loop's worker pool while the fiber
//   waits; outside a fiber fn runs at once on the calling thread.
// - RunDetached(fn): the same work handed to that pool without waiting for it.
//
// Every wait may return early for no reason a caller can see (a fiber is woken when its request
// is cancelled): callers wait in a loop on their condition, as with condition variables.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace zc::fiber {

// True while the calling code runs in a fiber.
bool InFiber();

enum WaitEvents : int {
  kWaitRead = 1,
  kWaitWrite = 2,
};

// "fiber: timed out".
const Error& ErrTimedOut();

// Waits until fd is ready for one of the events asked for and returns those that are ready
// (errors and hang-ups count as readable). Fails with ctx.Err() when ctx ends first, with
// ErrTimedOut() when `until` passes first, and with the system's error when the wait fails.
Result<int> WaitFd(int fd, int events, const Context& ctx, std::optional<SteadyTime> until = std::nullopt);

namespace detail {
struct FdEntry;
}  // namespace detail

// A descriptor that fibers wait on again and again (a database connection's socket, a Redis
// connection's): it joins the epoll set of the loop whose fiber waits on it and stays there
// between waits, so that a wait costs no system call where WaitFd costs four (it puts the
// descriptor into the loop's reactor and takes it out again). The set watches it
// level-triggered for what the waits asked; an event that no fiber waits for takes it out of the
// set again until the next wait. A wait in a fiber of another loop moves it to that loop's set;
// a wait outside a fiber polls, as WaitFd does.
//
// A registration must never outlive its socket, since the number of a closed descriptor goes to
// the next one opened: Close (or the destructor) comes before the descriptor is closed. Where a
// library may close the descriptor on its own (libpq, on a lost connection), WatchCopy watches a
// copy of it, which only Close closes.
//
// One fiber may wait for reading and one for writing at a time, on the same loop; another
// waiter at the same time (a second reader, or a fiber of another loop) waits as WaitFd does.
// Close must not run while a wait does. The waits return as WaitFd's do.
class FdWatch {
 public:
  FdWatch() = default;
  ~FdWatch() { Close(); }
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Watches fd, which stays the caller's (Close before closing it).
  void Watch(int fd);
  // Watches a copy of fd of its own; fails when no descriptor is left for the copy.
  Error WatchCopy(int fd);
  // Leaves every epoll set the descriptor is in (and closes the copy); then watches nothing.
  void Close();
  bool Watching() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  Result<int> Wait(int events, const Context& ctx, std::optional<SteadyTime> until = std::nullopt);

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool own_ = false;
  detail::FdEntry* entries_ = nullptr;  // one per loop the descriptor was waited on from
  detail::FdEntry* current_ = nullptr;  // the one whose set may hold it
  int active_ = 0;                      // waits running through current_
};

// Pauses until `until`, or until ctx ends; true when ctx ended.
bool SleepUntil(SteadyTime until, const Context& ctx = Context());
inline bool SleepFor(std::chrono::nanoseconds d, const Context& ctx = Context()) {
  return SleepUntil(std::chrono::steady_clock::now() + d, ctx);
}

// In a fiber that has run `slice` or longer since it last waited, lets the loop run what else it
// has ready (woken fibers, events of its descriptors) before the fiber goes on, and returns
// true; otherwise, and outside fibers, returns false at once. For fibers that may go on for long
// without waiting, such as a writer whose socket keeps taking its bytes.
bool YieldAfter(std::chrono::nanoseconds slice);

// Waits while word holds expected, until FutexWake(word) or `until`; may return early.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, std::optional<SteadyTime> until = std::nullopt);
// Wakes up to n of the fibers and threads waiting on word.
void FutexWake(std::atomic<uint32_t>& word, int n = INT_MAX);

// std::condition_variable for fibers and threads alike (with std::unique_lock<std::mutex>).
class CondVar {
 public:
  void wait(std::unique_lock<std::mutex>& lock) { WaitImpl(lock, std::nullopt); }
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, SteadyTime until) {
    WaitImpl(lock, until);
    return std::chrono::steady_clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, SteadyTime until, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }
  void notify_one() { Notify(1); }
  void notify_all() { Notify(INT_MAX); }

 private:
  void WaitImpl(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until);
  void Notify(int n);
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> waiters_{0};
};

// One caller's waits on a CondVar for something that others give back and notify (a connection
// of a pool), bounded by ctx and by `until` (the caller's own limit, if any). In a fiber the
// first Wait registers ctx.OnDone to wake the fiber and returns at once. After that the fiber
// sleeps until a notify, the end of ctx, or the earlier of `until` and ctx's deadline, and is
// never woken on a timer besides. The thousands of fibers a full pool may queue then cost their
// loops nothing while they wait. A thread looks at ctx every kThreadContextCheck too.
// Like every wait, Wait may return early. The caller loops: under the lock it looks at its
// condition, at ctx.Err() and at its limit, then calls Wait. Keep the object for the whole loop,
// since it holds the registration. Declare it before the std::unique_lock, so that the
// registration goes after the lock has been released.
class CondWait {
 public:
  static constexpr std::chrono::milliseconds kThreadContextCheck{100};

  explicit CondWait(const Context& ctx, std::optional<SteadyTime> until = std::nullopt);
  CondWait(const CondWait&) = delete;
  CondWait& operator=(const CondWait&) = delete;

  // lock holds cv's mutex, and holds it again on return.
  void Wait(CondVar& cv, std::unique_lock<std::mutex>& lock);

 private:
  const Context& ctx_;
  std::optional<SteadyTime> until_;  // the earlier of `until` and ctx's deadline
  DoneRegistration woken_at_end_;
  bool registered_ = false;
};

// A mutex that may be held while its owner waits (a fiber that holds it may be suspended); the
// others wait for it as fibers or threads. Usable with std::lock_guard and std::unique_lock.
class Mutex {
 public:
  void lock();
  bool try_lock() {
    uint32_t c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock();

 private:
  std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held with waiters
};

// Runs fn on the worker pool of the calling fiber's loop (elsewhere on the process's pool of
// blocking work) without waiting for it. False when the pool is full or has stopped: fn does not
// run then.
bool RunDetached(std::function<void()> fn);

namespace detail {
// Runs call(arg) on the loop's worker pool and suspends the fiber until it has returned; call
// must not throw.
void RunOnPool(void (*call)(void*) noexcept, void* arg);
}  // namespace detail

// Runs fn where it may block: in a fiber, on its loop's worker pool while the fiber waits (the
// fiber resumes on its loop with fn's result or exception); elsewhere on this thread at once.
// fn's side effects are complete when RunBlocking returns. A pool that is full makes the fiber
// wait for room; a pool that has stopped runs fn here.
template <class F>
std::invoke_result_t<F&> RunBlocking(F&& fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "RunBlocking returns values, not references");
  if (!InFiber()) return fn();
  struct Call {
    std::remove_reference_t<F>* fn = nullptr;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    static void Run(void* p) noexcept {
      auto* c = static_cast<Call*>(p);
      try {
        if constexpr (std::is_void_v<R>) {
          (*c->fn)();
        } else {
          c->out.emplace((*c->fn)());
        }
      } catch (...) {
        c->error = std::current_exception();
      }
    }
  } call;
  call.fn = &fn;
  detail::RunOnPool(&Call::Run, &call);
  if (call.error) std::rethrow_exception(call.error);
  if constexpr (!std::is_void_v<R>) return std::move(*call.out);
}

}  // namespace zc::fiber
