#include "common/tasks/io_threads.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/tasks/report.h"

namespace zc::tasks {
struct TimerHandle::State {
  enum class Status { Pending, Fired, Stopped };
  std::mutex mu;
  std::optional<boost::asio::steady_timer> timer;
  std::function<void()> fn;
  std::chrono::nanoseconds period{0};  // zero: once
  Status status = Status::Pending;
  DoneRegistration on_done;
};

bool TimerHandle::Stop() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  bool prevented = state_->status == State::Status::Pending;
  state_->status = State::Status::Stopped;
  if (state_->timer) state_->timer->cancel();
  return prevented;
}

bool TimerHandle::Active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->status == State::Status::Pending;
}

struct IoThreads::Impl {
  std::string name;
  size_t thread_count = 1;
  log::Logger logger;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  bool started = false;
  std::vector<std::weak_ptr<TimerHandle::State>> timers;

  void Run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        detail::LogCurrentException(logger, "io handler");
      }
    }
  }

  void Track(const std::shared_ptr<TimerHandle::State>& state) {
    std::lock_guard lock(mu);
    if (timers.size() >= 64) {
      std::erase_if(timers, [](const auto& w) { return w.expired(); });
    }
    timers.push_back(state);
  }

  void Arm(const std::shared_ptr<TimerHandle::State>& state) {
    // Called with state->mu held.
    state->timer->async_wait([this, state](const boost::system::error_code& ec) { Fire(state, ec); });
  }

  void Fire(const std::shared_ptr<TimerHandle::State>& state, const boost::system::error_code& ec) {
    std::function<void()> fn;
    {
      std::lock_guard lock(state->mu);
      if (ec || state->status != TimerHandle::State::Status::Pending || !state->timer) return;
      if (state->period.count() == 0) {
        state->status = TimerHandle::State::Status::Fired;
        fn = std::move(state->fn);
      } else {
        fn = state->fn;
      }
    }
    try {
      fn();
    } catch (...) {
      detail::LogCurrentException(logger, "timer callback");
    }
    if (state->period.count() == 0) return;
    std::lock_guard lock(state->mu);
    if (state->status != TimerHandle::State::Status::Pending || !state->timer) return;
    auto next = state->timer->expiry() + state->period;
    auto now = std::chrono::steady_clock::now();
    state->timer->expires_at(next > now ? next : now);
    Arm(state);
  }
};

IoThreads::IoThreads(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(options.name);
  impl_->thread_count = options.threads > 0 ? options.threads : 1;
  impl_->logger = (options.logger ? *options.logger : log::StandardLogger()).WithField("ioGroup", impl_->name);
}

IoThreads::IoThreads(size_t threads) : IoThreads(Options{.name = "io", .threads = threads, .logger = std::nullopt}) {}

IoThreads::~IoThreads() {
  Stop();
  Join();
  // Timers still referenced by handles must not outlive the io_context they are bound to.
  std::vector<std::weak_ptr<TimerHandle::State>> timers;
  {
    std::lock_guard lock(impl_->mu);
    timers.swap(impl_->timers);
  }
  for (auto& w : timers) {
    if (auto state = w.lock()) {
      std::lock_guard lock(state->mu);
      if (state->status == TimerHandle::State::Status::Pending) state->status = TimerHandle::State::Status::Stopped;
      state->timer.reset();
    }
  }
}

void IoThreads::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->work.emplace(impl_->io.get_executor());
  for (size_t i = 0; i < impl_->thread_count; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Run(); });
    impl_->ids.push_back(impl_->threads.back().get_id());
  }
}

void IoThreads::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.reset();
  }
  impl_->io.stop();
}

void IoThreads::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (InThisGroupLocked()) return;
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

bool IoThreads::Stopped() const { return impl_->io.stopped(); }

size_t IoThreads::Threads() const { return impl_->thread_count; }

bool IoThreads::InThisGroup() const {
  std::lock_guard lock(impl_->mu);
  return InThisGroupLocked();
}

bool IoThreads::InThisGroupLocked() const {
  auto id = std::this_thread::get_id();
  return std::find(impl_->ids.begin(), impl_->ids.end(), id) != impl_->ids.end();
}

void IoThreads::Post(std::function<void()> fn) {
  boost::asio::post(impl_->io, std::move(fn));
}

TimerHandle IoThreads::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  state->fn = std::move(fn);
  impl_->Track(state);
  std::lock_guard lock(state->mu);
  state->timer.emplace(impl_->io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  impl_->Arm(state);
  return TimerHandle(state);
}

std::shared_ptr<TimerHandle::State> IoThreads::NewRepeating(std::chrono::nanoseconds period, std::function<void()> fn) {
  if (period.count() <= 0) period = std::chrono::milliseconds(1);
  auto state = std::make_shared<TimerHandle::State>();
  state->fn = std::move(fn);
  state->period = period;
  impl_->Track(state);
  state->timer.emplace(impl_->io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
  return state;
}

TimerHandle IoThreads::Every(std::chrono::nanoseconds period, std::function<void()> fn) {
  auto state = NewRepeating(period, std::move(fn));
  std::lock_guard lock(state->mu);
  impl_->Arm(state);
  return TimerHandle(state);
}

TimerHandle IoThreads::Every(const Context& ctx, std::chrono::nanoseconds period, std::function<void()> fn) {
  // The end is registered before the timer is armed: a context that has already ended stops the
  // timer here, and it never ticks.
  auto state = NewRepeating(period, std::move(fn));
  std::weak_ptr<TimerHandle::State> weak = state;
  auto reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) TimerHandle(s).Stop();
  });
  std::lock_guard lock(state->mu);
  state->on_done = std::move(reg);
  if (state->status == TimerHandle::State::Status::Pending) impl_->Arm(state);
  return TimerHandle(state);
}

boost::asio::io_context& IoThreads::IoContext() { return impl_->io; }

}  // namespace zc::tasks
