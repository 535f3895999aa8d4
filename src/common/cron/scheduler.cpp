#include "common/cron/scheduler.h"

#include <chrono>
#include <exception>

namespace zc::cron {

namespace {
// How far the wall clock must go back against the steady clock to count as set back: more than
// the two clocks drift between two looks, which are a second apart at most.
constexpr std::chrono::seconds kClockSetBack{2};
// A clock set back further than this is a new time: every job takes its due times from it.
constexpr std::chrono::hours kClockSetBackFar{3};
}  // namespace

Scheduler::Scheduler(Options opts) : opts_(std::move(opts)) {}

SysTime Scheduler::Now() const {
  if (opts_.clock) return opts_.clock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Scheduler::~Scheduler() { Shutdown(); }

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  const SysTime now = Now();
  const auto steady_now = std::chrono::steady_clock::now();
  for (auto& [id, e] : jobs_) SetNext(*e, now, steady_now);
  loop_ = std::thread([this] { Loop(); });
}

Error Scheduler::Shutdown() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return Error();
    running_ = false;
    loop = std::move(loop_);
  }
  cv_.notify_all();
  if (loop.joinable()) loop.join();
  std::unique_lock lock(runs_mu_);
  runs_cv_.wait(lock, [&] { return runs_ == 0; });
  return Error();
}

void Scheduler::AddOrReplace(const std::string& id, std::string name, std::shared_ptr<const Schedule> schedule,
                             Task task) {
  AddOrReplaceWithTick(id, std::move(name), std::move(schedule), [task = std::move(task)](SysTime) { task(); });
}

void Scheduler::AddOrReplaceWithTick(const std::string& id, std::string name, std::shared_ptr<const Schedule> schedule,
                                     TickTask task) {
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  e->schedule = std::move(schedule);
  e->task = std::move(task);
  e->every = e->schedule->Every().has_value();
  SetNext(*e, Now(), std::chrono::steady_clock::now());
  {
    std::lock_guard lock(mu_);
    auto& held = jobs_[id];
    // The replaced job's run in progress still counts as the job's: the new schedule's due times
    // meanwhile are skipped, as the old one's were.
    if (held) e->running = held->running;
    held = std::move(e);
    changed_ = true;
  }
  cv_.notify_all();
}

bool Scheduler::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(id);
}

bool Scheduler::Remove(const std::string& id) {
  bool erased = false;
  {
    std::lock_guard lock(mu_);
    erased = jobs_.erase(id) > 0;
    changed_ = true;
  }
  cv_.notify_all();
  return erased;
}

size_t Scheduler::Size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::vector<std::string> Scheduler::IDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(jobs_.size());
  for (const auto& [id, e] : jobs_) out.push_back(id);
  return out;
}

void Scheduler::SetNext(Entry& e, SysTime now, std::chrono::steady_clock::time_point steady_now) {
  e.next = e.schedule->Next(now);
  if (e.every && e.next != SysTime()) {
    e.steady_next = steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(e.next - now);
  }
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  SysTime last_now;
  std::chrono::steady_clock::time_point last_steady;
  while (running_) {
    const SysTime now = Now();
    const auto steady_now = std::chrono::steady_clock::now();
    // The wall clock set back (by an operator, by a time service) shows wall times again: jobs of
    // every hour run in them as in any others, and when it went back more than 3 hours every job
    // takes its due times from the clock as it now is, as cron does. Else a job would wait for
    // the wall clock to come back to its next due time, as long as the clock went back.
    if (last_now != SysTime()) {
      const auto back = last_now + (steady_now - last_steady) - now;
      if (back > kClockSetBack) {
        for (auto& [id, e] : jobs_) {
          if (e->every || e->next == SysTime()) continue;
          if (back > kClockSetBackFar || e->schedule->EveryHour()) SetNext(*e, now, steady_now);
        }
      }
    }
    last_now = now;
    last_steady = steady_now;
    SysTime earliest = SysTime::max();
    std::vector<std::pair<std::shared_ptr<Entry>, SysTime>> due;
    for (auto& [id, e] : jobs_) {
      if (e->next == SysTime()) continue;  // never due again
      // The wall clock may have been set since: an interval's end stays where the steady clock
      // has it, and its due time is that end on the wall clock as it is now, in whole seconds as
      // the schedule gives its due times (the two clocks are read a moment apart, and a due time
      // a few nanoseconds before its second would be told as the second before).
      if (e->every) {
        e->next = std::chrono::round<std::chrono::seconds>(
            now + std::chrono::duration_cast<SysTime::duration>(e->steady_next - steady_now));
      }
      if (e->next <= now) {
        due.emplace_back(e, e->next);
        // The next tick after this one, or after now when the loop woke late (a suspended
        // process runs a missed tick once, not once per tick it missed).
        SetNext(*e, now, steady_now);
      }
      if (e->next != SysTime() && e->next < earliest) earliest = e->next;
    }
    for (auto& [e, tick] : due) Dispatch(e, tick);
    changed_ = false;
    if (earliest == SysTime::max()) {
      cv_.wait(lock, [&] { return !running_ || changed_; });
    } else {
      // Sleep in bounded steps so that a change of the wall clock is noticed.
      const auto wait = std::min<SysTime::duration>(earliest - Now(), std::chrono::seconds(1));
      cv_.wait_for(lock, wait, [&] { return !running_ || changed_; });
    }
  }
}

void Scheduler::Dispatch(const std::shared_ptr<Entry>& e, SysTime tick) {
  bool expected = false;
  if (!e->running->compare_exchange_strong(expected, true)) {
    opts_.logger.WithField("name", e->name).Debug("job run skipped: the previous run is still in progress");
    return;
  }
  {
    std::lock_guard lock(runs_mu_);
    ++runs_;
  }
  std::thread([this, running = e->running, task = e->task, name = e->name, elector = opts_.elector, tick] {
    try {
      if (!elector || !elector()) task(tick);
    } catch (const std::exception& ex) {
      opts_.logger.WithField("name", name).WithField("error", std::string(ex.what())).Error("job run failed");
    } catch (...) {
      opts_.logger.WithField("name", name).Error("job run failed");
    }
    running->store(false);
    std::lock_guard lock(runs_mu_);
    --runs_;
    runs_cv_.notify_all();
  }).detach();
}

}  // namespace zc::cron
