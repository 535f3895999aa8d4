// A bounded pool of worker threads for the queue's handlers and background publishes.
//
// At most `max_workers` tasks run at once; `Submit` blocks while that many are running, so a
// producer (a fetch loop, a publisher) is held back instead of piling up work in memory. Threads
// are started on demand and kept for the next task. A task that throws is contained: the
// exception is dropped here (callers catch and report their own) and the worker goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zc::queue::detail {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker, waiting while all workers are busy. Returns false (and drops the task)
  // once the pool has been shut down.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, waits for the running ones and joins the workers. Idempotent.
  void Shutdown();

  size_t MaxWorkers() const { return max_; }

 private:
  void Work(std::function<void()> first);

  const size_t max_;
  std::mutex mu_;
  std::condition_variable task_ready_;
  std::condition_variable slot_free_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;  // tasks handed out and not yet finished (queued or running)
  size_t idle_ = 0;  // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace zc::queue::detail
