// Contexts: request-scoped values, a deadline and cancellation, passed as the first argument of
// every operation that may block or that needs the request id and logger.
//
// A Context is a cheap, immutable handle; deriving one (WithValue, WithCancel, WithTimeout) never
// changes the parent. Cancelling a parent ends every context derived from it. Blocking code either
// polls `Done()`, waits with `WaitFor`, or registers a callback with `OnDone` (used to cancel Asio
// timers and sockets when a request is abandoned).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace zc {

namespace detail {
struct CtxNode;
struct CancelState;
}  // namespace detail

using SteadyTime = std::chrono::steady_clock::time_point;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// Removes its OnDone callback when destroyed or reset. Movable, not copyable.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: no values, no deadline, never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that carries `value` under `key` (keys are plain texts, such as "XRequestIDKey").
  Context WithValue(std::string key, std::any value) const;
  // The value under key in this context or its ancestors; null when absent.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<SteadyTime> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // nil while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;

  // Runs cb once when the context ends: at once, on this thread, when it already has; else on the
  // thread that cancels it (or the timer thread for a deadline). cb must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> cb) const;

  // How many callbacks wait for this context's end (OnDone registrations and the links of
  // children that have not ended); a count that only grows is a leak.
  size_t PendingDoneCallbacks() const;

  // Blocks until the context ends or `d` passes. Returns true when the context has ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<const detail::CtxNode> node) : node_(std::move(node)) {}
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithoutCancel(const Context&);
  std::shared_ptr<const detail::CtxNode> node_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// The parent's values without its deadline or cancellation.
Context WithoutCancel(const Context& parent);

namespace detail {
// How a fiber waits in WaitFor (set once by the fiber runtime, common/fiber): true when the caller
// runs in a fiber and has waited, with `ended` telling whether ctx ended; false outside a fiber,
// where the thread waits as usual.
using WaitHook = bool (*)(const Context& ctx, SteadyTime until, bool& ended);
void SetWaitHook(WaitHook hook);
}  // namespace detail

}  // namespace zc
