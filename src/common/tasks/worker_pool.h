// A bounded pool of threads for blocking work (database calls, HTTP clients, file I/O, child
// processes, blocking HTTP routes, queue message handlers), so that such work never stalls the
// network threads.
//
// The pool has a fixed number of threads and a queue of fixed capacity. Submit waits while the
// queue is full (back pressure on the producer); TrySubmit refuses instead. A task that throws is
// logged and the worker goes on with the next task.
//
// Each idle worker sleeps on a wake-up of its own: a task submitted while a worker is idle goes
// straight to that worker (the most recently idle one, whose cache is warm) and wakes only it.
// Objects that already live elsewhere (a connection, a message) can be queued as a `Task`
// without any allocation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace zc::tasks {

// "worker pool stopped" and "worker pool queue full".
const Error& ErrPoolStopped();
const Error& ErrPoolFull();

class WorkerPool {
 public:
  struct Options {
    std::string name = "workers";
    size_t threads = 4;
    size_t queue_capacity = 1024;
    // Where failing tasks are reported; the standard logger when unset.
    std::optional<log::Logger> logger;
  };

  // Work queued without an allocation. It must stay alive until Run has returned, and Run must
  // not throw. One object is in the pool at most once at a time.
  class Task {
   public:
    virtual void Run() noexcept = 0;

   protected:
    ~Task() = default;

   private:
    friend class WorkerPool;
    Task* next_ = nullptr;
  };

  explicit WorkerPool(Options options);
  WorkerPool(size_t threads, size_t queue_capacity);
  // Shutdown(): runs what is queued, then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn, waiting while the queue is full. ErrPoolStopped once Shutdown has begun. A task of
  // this pool must not wait on it (with every worker waiting, nothing would drain the queue).
  Error Submit(std::function<void()> fn);
  // Queues fn when there is room; ErrPoolFull when the queue is full, ErrPoolStopped after Shutdown.
  Error TrySubmit(std::function<void()> fn);
  // The same for a Task.
  Error Submit(Task* task);
  Error TrySubmit(Task* task);

  // Queues fn (waiting for room) and returns the future of its result. A task that throws is
  // logged and its exception is stored in the future.
  template <class F, class R = std::invoke_result_t<F&>>
  Result<std::future<R>> Async(F fn) {
    return AsyncImpl<F, R>(std::move(fn), true);
  }
  // As Async, but ErrPoolFull instead of waiting; for callers that must not block (Asio handlers).
  template <class F, class R = std::invoke_result_t<F&>>
  Result<std::future<R>> TryAsync(F fn) {
    return AsyncImpl<F, R>(std::move(fn), false);
  }

  // Called by a task that will hold its thread for long (a taken-over connection kept for the
  // life of a WebSocket): a new worker takes this one's place at once, so the pool keeps its
  // size for other work, and this thread leaves the pool when the task returns. False outside a
  // worker, or when the pool is shutting down.
  static bool DetachCurrentWorker();

  // How the task running on a thread gives its thread's place up before a wait of its own whose
  // end nobody can tell (a turn at scarce work shared by the process, not a wait on the pool): a
  // task that knows how names a hook for as long as it runs (ScopedLongWaitHook), and code deep
  // inside it calls BeforeLongWait before such a wait, which does nothing on a thread without a
  // hook. The HTTP server's threaded chains hand their places over as they do when they wait long
  // on their clients, within the same bound.
  class LongWaitHook {
   public:
    virtual void BeforeLongWait() = 0;

   protected:
    ~LongWaitHook() = default;
  };
  class ScopedLongWaitHook {
   public:
    explicit ScopedLongWaitHook(LongWaitHook* hook);
    ~ScopedLongWaitHook();
    ScopedLongWaitHook(const ScopedLongWaitHook&) = delete;
    ScopedLongWaitHook& operator=(const ScopedLongWaitHook&) = delete;

   private:
    LongWaitHook* before_;
  };
  static void BeforeLongWait();

  // Stops taking tasks, runs the queued ones and joins the threads (detached ones too). Idempotent.
  // Called on one of the pool's own workers, it joins the others; that one must still be joined,
  // which the pool's destructor cannot do from that thread either.
  void Shutdown();

  // Whether the calling thread is one of this pool's workers, running one of its tasks.
  bool OnAWorker() const;

  // Workers taking tasks now (detached ones not counted).
  size_t Threads() const;
  size_t QueueCapacity() const { return capacity_; }
  // Tasks queued and not yet started.
  size_t Pending() const;

 private:
  struct Worker;
  class FunctionTask;

  template <class F, class R>
  Result<std::future<R>> AsyncImpl(F fn, bool wait) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto body = std::make_shared<F>(std::move(fn));
    Error err = EnqueueFunction(
        [this, promise, body] {
          try {
            if constexpr (std::is_void_v<R>) {
              (*body)();
              promise->set_value();
            } else {
              promise->set_value((*body)());
            }
          } catch (...) {
            ReportCurrentException();
            promise->set_exception(std::current_exception());
          }
        },
        wait);
    if (err) return Fail(err);
    return future;
  }

  Error EnqueueFunction(std::function<void()> fn, bool wait);
  Error Enqueue(Task* task, bool wait);
  Task* PopLocked();
  void StartWorkerLocked();
  void Loop(Worker* self);
  // Logs the exception being handled; never throws.
  void ReportCurrentException() const noexcept;

  std::string name_;
  size_t capacity_;
  log::Logger logger_;
  log::Logger pool_logger_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;  // producers waiting for room
  size_t waiting_producers_ = 0;
  Task* head_ = nullptr;
  Task* tail_ = nullptr;
  std::atomic<size_t> queued_{0};  // changed under mu_; read without it by a spinning worker
  int spinning_ = 0;               // under mu_: workers looking for work before they sleep
  std::vector<Worker*> idle_;  // a stack: the last to go idle is woken first
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t active_ = 0;  // workers not detached
  bool stopping_ = false;
  std::mutex join_mu_;
};

}  // namespace zc::tasks
