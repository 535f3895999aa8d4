#include "common/tasks/worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/signals.h"
#include "common/tasks/report.h"

namespace zc::tasks {

const Error& ErrPoolStopped() {
  static const Error& err = *new Error(NewError("worker pool stopped"));
  return err;
}

const Error& ErrPoolFull() {
  static const Error& err = *new Error(NewError("worker pool queue full"));
  return err;
}

namespace {

// One thread's wake-up: a futex word. (std::binary_semaphore spins with sched_yield before it
// sleeps, which costs more than it saves when threads outnumber cores.)
class Parker {
 public:
  void Park() {
    for (;;) {
      if (state_.exchange(0, std::memory_order_acquire) == kNotified) return;
      int expected = kEmpty;
      if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) continue;
      ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }
  // Wakes the thread; the system is asked only when it really sleeps.
  void Unpark() {
    if (state_.exchange(kNotified, std::memory_order_release) == kSleeping) {
      ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kNotified = 1;
  static constexpr int kSleeping = -1;
  std::atomic<int> state_{kEmpty};
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
};

}  // namespace

struct WorkerPool::Worker {
  Parker wake;
  Task* task = nullptr;   // handed over while idle; null with the wake-up means: stop
  bool detached = false;  // under the pool's mutex
  bool done = false;      // under the pool's mutex: left its loop
  std::thread thread;
};

// A function queued by Submit: the one allocation of that form.
class WorkerPool::FunctionTask final : public Task {
 public:
  FunctionTask(WorkerPool* pool, std::function<void()> fn) : pool_(pool), fn_(std::move(fn)) {}
  void Run() noexcept override {
    try {
      fn_();
    } catch (...) {
      pool_->ReportCurrentException();
    }
    delete this;
  }

 private:
  WorkerPool* pool_;
  std::function<void()> fn_;
};

namespace {
// How long a worker out of work looks for more before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}
// The pool and worker of the current thread, for DetachCurrentWorker.
thread_local WorkerPool* current_pool = nullptr;
thread_local void* current_worker = nullptr;
// What the task running on this thread does before a long wait of its own.
thread_local WorkerPool::LongWaitHook* long_wait_hook = nullptr;
}  // namespace

WorkerPool::ScopedLongWaitHook::ScopedLongWaitHook(LongWaitHook* hook) : before_(std::exchange(long_wait_hook, hook)) {}
WorkerPool::ScopedLongWaitHook::~ScopedLongWaitHook() { long_wait_hook = before_; }

void WorkerPool::BeforeLongWait() {
  if (long_wait_hook != nullptr) long_wait_hook->BeforeLongWait();
}

WorkerPool::WorkerPool(Options options)
    : name_(std::move(options.name)),
      capacity_(options.queue_capacity > 0 ? options.queue_capacity : 1),
      logger_(options.logger ? *options.logger : log::StandardLogger()),
      pool_logger_(logger_.WithField("pool", name_)) {
  size_t n = options.threads > 0 ? options.threads : 1;
  std::lock_guard lock(mu_);
  workers_.reserve(n);
  idle_.reserve(n);
  for (size_t i = 0; i < n; ++i) StartWorkerLocked();
}

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity)
    : WorkerPool(Options{.name = "workers", .threads = threads, .queue_capacity = queue_capacity, .logger = std::nullopt}) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::StartWorkerLocked() {
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  workers_.push_back(std::move(w));
  ++active_;
  raw->thread = std::thread([this, raw] { Loop(raw); });
}

Error WorkerPool::Submit(std::function<void()> fn) { return EnqueueFunction(std::move(fn), true); }

Error WorkerPool::TrySubmit(std::function<void()> fn) { return EnqueueFunction(std::move(fn), false); }

Error WorkerPool::Submit(Task* task) { return Enqueue(task, true); }

Error WorkerPool::TrySubmit(Task* task) { return Enqueue(task, false); }

Error WorkerPool::EnqueueFunction(std::function<void()> fn, bool wait) {
  auto* task = new FunctionTask(this, std::move(fn));
  Error err = Enqueue(task, wait);
  if (err) delete task;
  return err;
}

Error WorkerPool::Enqueue(Task* task, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) {
    while (!stopping_ && idle_.empty() && queued_ >= capacity_) {
      ++waiting_producers_;
      not_full_.wait(lock);
      --waiting_producers_;
    }
  }
  if (stopping_) return ErrPoolStopped();
  // A sleeping worker gets the task directly, unless one that looks for work takes it from the
  // queue without being woken (and the queue has room).
  if (!idle_.empty() && (spinning_ == 0 || queued_ >= capacity_)) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = task;
    lock.unlock();
    w->wake.Unpark();
    return {};
  }
  if (queued_ >= capacity_) return ErrPoolFull();
  task->next_ = nullptr;
  if (tail_) {
    tail_->next_ = task;
  } else {
    head_ = task;
  }
  tail_ = task;
  queued_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

WorkerPool::Task* WorkerPool::PopLocked() {
  Task* task = head_;
  if (!task) return nullptr;
  head_ = task->next_;
  if (!head_) tail_ = nullptr;
  queued_.fetch_sub(1, std::memory_order_relaxed);
  if (waiting_producers_ > 0) not_full_.notify_one();
  return task;
}

void WorkerPool::Loop(Worker* self) {
  // Process signals (a stop request, a hang-up) go to the thread that waits for them, never to
  // a worker, whatever mask the thread that made the pool had; a fault of the worker itself still
  // reaches its handlers.
  BlockProcessSignalsButFaults();
  current_pool = this;
  current_worker = self;
  // Sleeping workers that get a queued task when this one has taken its own.
  std::vector<Worker*> wake;
  auto share_queue = [&] {
    while (head_ && !idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = PopLocked();
      wake.push_back(w);
    }
  };
  auto wake_them = [&] {
    for (Worker* w : wake) w->wake.Unpark();
    wake.clear();
  };
  for (;;) {
    Task* task = nullptr;
    bool spin = false;
    {
      std::lock_guard lock(mu_);
      if (self->detached) break;
      task = PopLocked();
      share_queue();
      if (!task) {
        if (stopping_) break;
        // One worker at a time looks for work a little before it sleeps: under load the next
        // task comes within that time and nobody has to be woken for it.
        if (spinning_ == 0) {
          spinning_ = 1;
          spin = true;
        } else {
          idle_.push_back(self);
        }
      }
    }
    wake_them();
    if (spin) {
      auto until = std::chrono::steady_clock::now() + kSpin;
      while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i) CpuRelax();
      }
      std::lock_guard lock(mu_);
      spinning_ = 0;
      task = PopLocked();
      // What came while this one looked goes to the sleepers: nobody woke them for it.
      share_queue();
      if (!task) {
        if (stopping_) break;
        idle_.push_back(self);
      }
    }
    wake_them();
    if (!task) {
      self->wake.Park();
      task = std::exchange(self->task, nullptr);
      if (!task) break;  // woken to stop
    }
    task->Run();
  }
  wake_them();
  current_pool = nullptr;
  current_worker = nullptr;
  std::lock_guard lock(mu_);
  self->done = true;
}

bool WorkerPool::DetachCurrentWorker() {
  WorkerPool* pool = current_pool;
  auto* self = static_cast<Worker*>(current_worker);
  if (!pool || !self) return false;
  std::lock_guard lock(pool->mu_);
  if (self->detached || pool->stopping_) return false;
  self->detached = true;
  --pool->active_;
  // Threads detached earlier whose tasks have ended are joined here, so they do not pile up.
  std::erase_if(pool->workers_, [](const std::unique_ptr<Worker>& w) {
    if (!w->detached || !w->done) return false;
    if (w->thread.joinable()) w->thread.join();  // it has returned from its loop: no wait
    return true;
  });
  pool->StartWorkerLocked();
  return true;
}

bool WorkerPool::OnAWorker() const { return current_pool == this; }

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return active_;
}

size_t WorkerPool::Pending() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->task = nullptr;
      w->wake.Unpark();
    }
    idle_.clear();
  }
  not_full_.notify_all();
  std::lock_guard join_lock(join_mu_);
  // With stopping_ set no worker is added or removed any more.
  for (auto& w : workers_) {
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
}

void WorkerPool::ReportCurrentException() const noexcept {
  detail::LogCurrentException(pool_logger_, "task");
}

}  // namespace zc::tasks
