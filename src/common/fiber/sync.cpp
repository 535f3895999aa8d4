#include "common/fiber/fiber.h"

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
