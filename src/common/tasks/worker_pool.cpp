#include "common/tasks/worker_pool.h"

#include "common/tasks/report.h"

namespace zc::tasks {

const Error& ErrPoolStopped() {
  static const Error err = NewError("worker pool stopped");
  return err;
}

const Error& ErrPoolFull() {
  static const Error err = NewError("worker pool queue full");
  return err;
}

WorkerPool::WorkerPool(Options options)
    : name_(std::move(options.name)),
      capacity_(options.queue_capacity > 0 ? options.queue_capacity : 1),
      logger_(options.logger ? *options.logger : log::StandardLogger()),
      pool_logger_(logger_.WithField("pool", name_)) {
  size_t n = options.threads > 0 ? options.threads : 1;
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity)
    : WorkerPool(Options{.name = "workers", .threads = threads, .queue_capacity = queue_capacity, .logger = std::nullopt}) {}

WorkerPool::~WorkerPool() { Shutdown(); }

Error WorkerPool::Submit(std::function<void()> fn) { return Enqueue(std::move(fn), true); }

Error WorkerPool::TrySubmit(std::function<void()> fn) { return Enqueue(std::move(fn), false); }

Error WorkerPool::Enqueue(std::function<void()> fn, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) {
    not_full_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
  }
  if (stopping_) return ErrPoolStopped();
  if (queue_.size() >= capacity_) return ErrPoolFull();
  queue_.push_back(std::move(fn));
  lock.unlock();
  not_empty_.notify_one();
  return {};
}

size_t WorkerPool::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  std::lock_guard join_lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    not_full_.notify_one();
    try {
      fn();
    } catch (...) {
      ReportCurrentException();
    }
  }
}

void WorkerPool::ReportCurrentException() const noexcept {
  detail::LogCurrentException(pool_logger_, "task");
}

}  // namespace zc::tasks
