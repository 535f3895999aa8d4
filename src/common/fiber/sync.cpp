#include "common/fiber/fiber.h"

#include "common/fiber/loop.h"

namespace zc::fiber {

void CondVar::WaitImpl(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until) {
  // The waiter counts itself and reads the sequence under the caller's lock; a notifier that
  // changes the condition under the same lock then moves the sequence on, so either the wait
  // sees the new sequence and returns at once or the notifier sees the waiter.
  const uint32_t seq = seq_.load(std::memory_order_acquire);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  lock.unlock();
  FutexWait(seq_, seq, until);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  lock.lock();
}

void CondVar::Notify(int n) {
  seq_.fetch_add(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  FutexWake(seq_, n);
}

CondWait::CondWait(const Context& ctx, std::optional<SteadyTime> until) : ctx_(ctx), until_(until) {
  if (auto d = ctx.Deadline(); d && (!until_ || *d < *until_)) until_ = d;
}

void CondWait::Wait(CondVar& cv, std::unique_lock<std::mutex>& lock) {
  if (InFiber()) {
    if (!registered_) {
      // Outside the caller's lock. When ctx has ended meanwhile the callback runs here at once,
      // and the wake-up it posts ends the fiber's next wait; the caller looks at ctx first anyway.
      registered_ = true;
      lock.unlock();
      woken_at_end_ = ctx_.OnDone([fiber = Current()] { fiber.Wake(); });
      lock.lock();
      return;
    }
    if (until_) {
      cv.wait_until(lock, *until_);
    } else {
      cv.wait(lock);
    }
    return;
  }
  auto until = std::chrono::steady_clock::now() + kThreadContextCheck;
  if (until_ && *until_ < until) until = *until_;
  cv.wait_until(lock, until);
}

void Mutex::lock() {
  uint32_t c = 0;
  if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    FutexWait(state_, 2);
    c = state_.exchange(2, std::memory_order_acquire);
  }
}

void Mutex::unlock() {
  if (state_.fetch_sub(1, std::memory_order_release) != 1) {
    state_.store(0, std::memory_order_release);
    FutexWake(state_, 1);
  }
}

}  // namespace zc::fiber
