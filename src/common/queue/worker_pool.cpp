/*
 * Submit reserves a slot under mu_, then queues the task for an idle worker or starts a thread
 * with it; Work loops over tasks until Shutdown sets stopping_ and joins.
 */
#include "common/queue/worker_pool.h"

namespace zc::queue::detail {

WorkerPool::WorkerPool(size_t max_workers) : max_(max_workers < 1 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  slot_free_.wait(lock, [&] { return stopping_ || busy_ < max_; });
  if (stopping_) return false;
  ++busy_;
  if (idle_ > 0) {
    // The submitter claims the idle worker here, before it wakes, so a second Submit cannot count
    // on the same one.
    --idle_;
    tasks_.push_back(std::move(task));
    task_ready_.notify_one();
    return true;
  }
  threads_.emplace_back([this, t = std::move(task)]() mutable { Work(std::move(t)); });
  return true;
}

void WorkerPool::Work(std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // Contained: the caller's wrapper reports its own failures.
    }
    // Destroys the task's captures before taking mu_ and before its slot is freed.
    task = nullptr;
    std::unique_lock lock(mu_);
    --busy_;
    slot_free_.notify_one();
    if (stopping_) return;
    ++idle_;
    task_ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping with nothing left for this worker
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining must happen without mu_, which finishing workers need; a later call finds threads_
    // empty.
    threads.swap(threads_);
  }
  task_ready_.notify_all();
  slot_free_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace zc::queue::detail
