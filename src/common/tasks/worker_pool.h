// A bounded pool of threads for blocking work (database calls, HTTP clients, file I/O, child
// processes), so that such work never stalls the network threads.
//
// The pool has a fixed number of threads and a queue of fixed capacity. Submit waits while the
// queue is full (back pressure on the producer); TrySubmit refuses instead. A task that throws is
// logged and the worker goes on with the next task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // Stops taking tasks, runs the queued ones and joins the threads. Idempotent.
  void Shutdown();

  size_t Threads() const { return threads_.size(); }
  size_t QueueCapacity() const { return capacity_; }
  // Tasks queued and not yet started.
  size_t Pending() const;

 private:
  template <class F, class R>
  Result<std::future<R>> AsyncImpl(F fn, bool wait) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto body = std::make_shared<F>(std::move(fn));
    Error err = Enqueue(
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

  Error Enqueue(std::function<void()> fn, bool wait);
  void Loop();
  // Logs the exception being handled; never throws.
  void ReportCurrentException() const noexcept;

  std::string name_;
  size_t capacity_;
  log::Logger logger_;
  log::Logger pool_logger_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::mutex join_mu_;
};

}  // namespace zc::tasks
