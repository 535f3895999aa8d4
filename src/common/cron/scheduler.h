// The in-memory scheduler under the cron manager: jobs kept by id, each with a schedule and a
// task, run on threads of their own when due. A job never runs twice at once (a run that falls
// due while the previous one still runs is skipped), and the elector, when one is set, is asked
// before every run: a run it refuses is skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cron/schedule.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::cron {

using Task = std::function<void()>;
// A task told the due time of its run (the schedule's instant, not the moment it started).
using TickTask = std::function<void(SysTime tick)>;
// Nil when this instance may run jobs now.
using Elector = std::function<Error()>;

class Scheduler {
 public:
  struct Options {
    Elector elector;  // none: every run executes
    log::Logger logger;
    std::function<SysTime()> clock;  // the wall clock; none: the system's
  };

  explicit Scheduler(Options opts);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  // Stops starting runs and waits for the runs in progress. The scheduler may be started again.
  Error Shutdown();

  // Adds the job under id; a job already held under id is replaced (its run in progress ends on
  // its own, and the new one does not start before it has). The first run is the schedule's
  // first due time after now.
  void AddOrReplace(const std::string& id, std::string name, std::shared_ptr<const Schedule> schedule, Task task);
  void AddOrReplaceWithTick(const std::string& id, std::string name, std::shared_ptr<const Schedule> schedule,
                            TickTask task);
  bool Has(const std::string& id) const;
  bool Remove(const std::string& id);
  size_t Size() const;
  std::vector<std::string> IDs() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const Schedule> schedule;
    TickTask task;
    SysTime next;
    // For an "@every" schedule (every), next on the steady clock: its interval counts from the
    // last run however the wall clock is set meanwhile.
    bool every = false;
    std::chrono::steady_clock::time_point steady_next;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  };

  SysTime Now() const;
  // Sets e's next due time: the schedule's first after now (steady_now on the steady clock).
  static void SetNext(Entry& e, SysTime now, std::chrono::steady_clock::time_point steady_now);
  void Loop();
  void Dispatch(const std::shared_ptr<Entry>& e, SysTime tick);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Entry>> jobs_;
  bool running_ = false;
  bool changed_ = false;
  std::thread loop_;
  // Runs in progress, waited for by Shutdown.
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  int runs_ = 0;
};

}  // namespace zc::cron
