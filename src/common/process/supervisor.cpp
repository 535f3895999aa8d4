#include "common/process/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zc::process {

using Clock = std::chrono::steady_clock;

struct Supervisor::State {
  SupervisorOptions opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::shared_ptr<Child> current;
  Clock::time_point run_since;
  std::thread thread;
  std::once_flag stopped;

  bool Up() const {
    std::lock_guard lock(mu);
    return current != nullptr && Clock::now() - run_since >= opts.settle;
  }

  // Waits out a pause; false when the stop came meanwhile.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void Run(std::promise<Result<std::shared_ptr<Child>>>& first) {
    bool first_start = true;
    std::chrono::milliseconds backoff = opts.first_backoff;
    auto next_pause = [&] {
      const auto pause = backoff;
      backoff = std::min(backoff * 2, opts.max_backoff);
      return pause;
    };
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      auto started = opts.start();
      if (first_start) {
        first.set_value(started);
        first_start = false;
      }
      if (!started) {
        const auto pause = next_pause();
        if (opts.on_start_failure) opts.on_start_failure(started.error(), pause);
        if (!Pause(pause)) break;
        continue;
      }
      std::shared_ptr<Child> child = *started;
      Clock::time_point since = Clock::now();
      bool stopped_meanwhile = false;
      {
        std::lock_guard lock(mu);
        if (stopping) {
          stopped_meanwhile = true;
        } else {
          current = child;
          run_since = since;
        }
      }
      if (stopped_meanwhile) {
        // The stop came while the child was starting: it must not outlive the stop.
        if (opts.stop) opts.stop(child);
        (void)child->Wait();
        break;
      }
      const ExitStatus status = child->Wait();
      {
        std::lock_guard lock(mu);
        current = nullptr;
        if (stopping) break;
      }
      if (Clock::now() - since >= opts.max_backoff) backoff = opts.first_backoff;
      const auto pause = next_pause();
      if (opts.on_exit) opts.on_exit(child, status, pause);
      if (!Pause(pause)) break;
    }
  }
};

namespace {

// Never destroyed: a supervisor may still be stopping on another thread while the process runs its
// exit handlers, and would find the registry gone.
std::mutex& RegistryMutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}
std::vector<Supervisor::State*>& Registry() {
  static std::vector<Supervisor::State*>& r = *new std::vector<Supervisor::State*>;
  return r;
}

}  // namespace

std::pair<std::shared_ptr<Supervisor>, Result<std::shared_ptr<Child>>> Supervisor::Start(SupervisorOptions opts) {
  auto st = std::make_shared<State>();
  st->opts = std::move(opts);
  {
    std::lock_guard lock(RegistryMutex());
    Registry().push_back(st.get());
  }
  std::promise<Result<std::shared_ptr<Child>>> first;
  auto first_start = first.get_future();
  // The promise lives on this stack until its value is set, which happens before Start returns.
  st->thread = std::thread([raw = st.get(), &first] { raw->Run(first); });
  auto result = first_start.get();
  return {std::shared_ptr<Supervisor>(new Supervisor(st)), std::move(result)};
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Stop() {
  State& s = *st_;
  std::call_once(s.stopped, [&s] {
    std::shared_ptr<Child> child;
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
      child = s.current;
    }
    s.cv.notify_all();
    if (child && s.opts.stop) s.opts.stop(child);
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard lock(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove(r.begin(), r.end(), &s), r.end());
  });
}

std::shared_ptr<Child> Supervisor::Current() const {
  std::lock_guard lock(st_->mu);
  return st_->current;
}

const std::string& Supervisor::Name() const { return st_->opts.name; }

bool Supervisor::Up() const { return st_->Up(); }

std::string DownChildNames() {
  std::lock_guard lock(RegistryMutex());
  std::string out;
  for (const Supervisor::State* s : Registry()) {
    if (s->Up()) continue;
    if (!out.empty()) out += ", ";
    out += s->opts.name;
  }
  return out;
}

}  // namespace zc::process
