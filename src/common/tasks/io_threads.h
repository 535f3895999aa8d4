// The threads that run network I/O: one Boost.Asio io_context served by a fixed number of
// threads, plus timers on it. Network code that needs the io_context itself includes
// "common/tasks/io.h"; everything else uses this header, which stays free of Asio.
//
// Handlers must not block: blocking work goes to a WorkerPool. An exception that escapes a
// handler or a timer callback is logged and the thread goes on serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/log.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zc::tasks {

// Stops a timer started by IoThreads::AfterFunc or IoThreads::Every. Copies share the timer;
// dropping every copy does not stop it.
class TimerHandle {
 public:
  struct State;
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Stops the timer. True when this prevented a pending call: for AfterFunc, the callback had not
  // started; for Every, the timer was still running.
  bool Stop() const;
  // True while a call is still to come.
  bool Active() const;

 private:
  friend class IoThreads;
  std::shared_ptr<State> state_;
};

class IoThreads {
 public:
  struct Options {
    std::string name = "io";
    size_t threads = 2;
    std::optional<log::Logger> logger;
  };

  explicit IoThreads(Options options);
  explicit IoThreads(size_t threads);
  // Stop() and Join().
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Starts the threads; they serve until Stop. Calling it again does nothing.
  void Start();
  // Ends serving: handlers not yet run are dropped, running ones finish. Callable from any thread,
  // also from a handler.
  void Stop();
  // Waits for the threads to end (not from one of them).
  void Join();
  bool Stopped() const;

  size_t Threads() const;
  // True on one of this group's threads.
  bool InThisGroup() const;

  // Runs fn on one of the threads.
  void Post(std::function<void()> fn);

  // Runs fn once after d.
  TimerHandle AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);
  // Runs fn every period (the first call after one period) until stopped. A call that takes
  // longer than the period delays the next one; calls never overlap.
  TimerHandle Every(std::chrono::nanoseconds period, std::function<void()> fn);
  // As above, and stops by itself when ctx ends.
  TimerHandle Every(const Context& ctx, std::chrono::nanoseconds period, std::function<void()> fn);

  boost::asio::io_context& IoContext();

 private:
  bool InThisGroupLocked() const;
  // A repeating timer's state, not yet armed.
  std::shared_ptr<TimerHandle::State> NewRepeating(std::chrono::nanoseconds period, std::function<void()> fn);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zc::tasks
