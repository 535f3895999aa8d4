#include "data/scheduler/service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/cron/scheduler.h"
#include "common/http/throw_trace.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "data/locker/locker.h"
#include "data/logger/logger.h"

namespace zc::data::scheduler {
namespace {

constexpr int64_t kInitPageSize = 20;
constexpr size_t kInitQueuePages = 100;
constexpr int64_t kRunLockSeconds = 3600;
// How far back a pick-up reads again: a row is stamped when its insert starts and seen once it
// commits, so one stamped before the last look may not have been visible to it.
constexpr std::chrono::minutes kPickUpOverlap{5};

std::string JobName(int64_t id) { return std::to_string(id); }

class RedisRunLock final : public RunLock {
 public:
  explicit RedisRunLock(redis::ClientPtr client) : locker_(std::move(client), std::chrono::seconds(60)) {}
  Error TakeRun(const std::string& key, int64_t hold) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    Error err = locker_.Lock(ctx, key, hold);
    cancel();
    return err;
  }

 private:
  locker::RedisLocker locker_;
};

// A queue of pages between the reader and the registering workers.
class PageQueue {
 public:
  explicit PageQueue(size_t capacity) : capacity_(capacity) {}
  void Push(std::vector<ScheduledTask> page) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return pages_.size() < capacity_; });
    pages_.push_back(std::move(page));
    not_empty_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  std::optional<std::vector<ScheduledTask>> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !pages_.empty(); });
    if (pages_.empty()) return std::nullopt;
    auto page = std::move(pages_.front());
    pages_.pop_front();
    not_full_.notify_one();
    return page;
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<std::vector<ScheduledTask>> pages_;
  bool closed_ = false;
};

// Whether the caller owns the task. A caller without a user id (a site's domain token) owns none:
// an empty owner is stored as NULL and read back empty, so every such caller would otherwise reach
// the tasks of all the others.
bool Owns(const ScheduledTask& task, std::string_view user_id) { return !user_id.empty() && task.UserID == user_id; }

// Whether two addresses differ only in letter case, under simple Unicode case folding, in any
// script ("Jörg" and "JÖRG", "σοφιας" and "ΣΟΦΙΑΣ"). Bytes that are no UTF-8 must be equal.
bool SameButForCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = 0, y = 0;
    const size_t n = utf8::Decode(a, i, x);
    const size_t m = utf8::Decode(b, j, y);
    if (n == 0 || m == 0) {
      if (n != m || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (x != y && u_foldCase(static_cast<UChar32>(x), U_FOLD_CASE_DEFAULT) !=
                      u_foldCase(static_cast<UChar32>(y), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += n, j += m;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

const Error& ErrTaskNotFound() {
  static const Error& e = *new Error(NewError("task not found"));
  return e;
}
const Error& ErrTaskAccessForbidden() {
  static const Error& e = *new Error(NewError("task access forbidden"));
  return e;
}
const Error& ErrEmailNotFound() {
  static const Error& e = *new Error(NewError("email not found"));
  return e;
}
const Error& ErrInvalidSchedule() {
  static const Error& e = *new Error(NewError("invalid schedule"));
  return e;
}

std::shared_ptr<RunLock> NewRedisRunLock(redis::ClientPtr client) { return std::make_shared<RedisRunLock>(std::move(client)); }

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<Repository> repo, std::shared_ptr<QueuePublisher> queue,
                                              std::shared_ptr<ExporterClient> exporter, std::shared_ptr<ZnClient> zn,
                                              std::shared_ptr<MetricsRegisterer> metrics, std::string vendor,
                                              std::string unsubscribe_sign_secret, Options opts) {
  if (unsubscribe_sign_secret.size() != 32) {
    return Fail(NewError(fmt::format("unsubscribe sign secret must be 32 bytes long, but got {}", unsubscribe_sign_secret.size())));
  }
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  s->queue_ = std::move(queue);
  s->metrics_ = std::move(metrics);
  s->exporter_ = std::move(exporter);
  s->zn_ = std::move(zn);
  s->vendor_ = std::move(vendor);
  s->secret_ = std::move(unsubscribe_sign_secret);
  s->opts_ = std::move(opts);
  s->scheduler_ = std::make_unique<cron::Scheduler>(cron::Scheduler::Options{{}, logger::Log()});
  s->scheduler_->Start();
  return s;
}

Service::~Service() {
  StopPickUp();
  if (scheduler_) (void)scheduler_->Shutdown();
}

void Service::StopPickUp() {
  {
    std::lock_guard lock(loop_mu_);
    stopping_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

std::string Service::ScheduleText(const ScheduledTask& task) {
  if (task.Timezone.empty()) return task.CronArguments;
  return fmt::format("CRON_TZ={} {} ", task.Timezone, task.CronArguments);
}

Result<std::shared_ptr<const cron::Schedule>> Service::ParseSchedule(const ScheduledTask& task) {
  auto schedule = cron::ParseScheduleWithSeconds(ScheduleText(task));
  if (!schedule) {
    return Fail(WrapWithText(fmt::format("failed to add new cron job: {}", schedule.error().Message()),
                             {schedule.error(), ErrInvalidSchedule()}));
  }
  // An interval of no time, of less than no time or of less than a second would have the task
  // mailed every second: refused, a stored one too (its job is not registered).
  if (Error tooShort = cron::CheckInterval(**schedule, task.CronArguments)) {
    return Fail(WrapWithText(fmt::format("failed to add new cron job: {}", tooShort.Message()),
                             {tooShort, ErrInvalidSchedule()}));
  }
  // A day that never comes (the 30th of February) would have the task stored and never mailed.
  if (Error never = cron::CheckDue(**schedule, task.CronArguments, cron::SysTime(std::chrono::system_clock::now()))) {
    return Fail(WrapWithText(fmt::format("failed to add new cron job: {}", never.Message()), {never, ErrInvalidSchedule()}));
  }
  return schedule;
}

Result<int64_t> Service::AddJob(const ScheduledTask& task) {
  auto schedule = ParseSchedule(task);
  if (!schedule) return Fail(schedule.error());
  auto handler = std::make_shared<MailJobHandler>(exporter_, queue_, zn_, secret_);
  const int64_t id = ++next_job_id_;
  std::weak_ptr<Service> self = weak_from_this();
  scheduler_->AddOrReplaceWithTick(
      JobName(id), JobName(id), *schedule,
      [self, id, task_id = task.ID, text = ScheduleText(task), every = (*schedule)->Every(),
       handler](cron::SysTime tick) {
        // The recover wrapper: a fault of a run is logged and the process goes on.
        try {
          if (auto s = self.lock()) s->RunJob(task_id, id, text, every, tick, handler);
        } catch (const std::exception& e) {
          logger::Log()
              .WithField("error", std::string(e.what()))
              .WithField("stack", log::RawJSON{http::detail::ThrowStackJSON(&e)})
              .Error("panic");
        } catch (...) {
          logger::Log().WithField("error", "unknown panic").Error("panic");
        }
      });
  return id;
}

void Service::RemoveJob(int64_t job_id) {
  if (job_id != 0) scheduler_->Remove(JobName(job_id));
}

// The job gauge counts the tasks that hold a job in this process: it moves where a task gains or
// loses its job, whichever road (a creation, the start's load, a take-over, a deletion) led there.
int64_t Service::SwapTaskJob(const std::string& task_id, int64_t job_id) {
  std::lock_guard lock(task_jobs_mu_);
  auto [it, added] = task_jobs_.try_emplace(task_id, job_id);
  if (added) {
    if (metrics_) metrics_->RegisterJob();
    return 0;
  }
  return std::exchange(it->second, job_id);
}

bool Service::SwapTaskJobIf(const std::string& task_id, int64_t expected, int64_t job_id) {
  std::lock_guard lock(task_jobs_mu_);
  auto it = task_jobs_.find(task_id);
  if ((it == task_jobs_.end() ? 0 : it->second) != expected) return false;
  if (job_id == 0) {
    if (it != task_jobs_.end()) {
      task_jobs_.erase(it);
      if (metrics_) metrics_->RemoveJob();
    }
  } else if (it == task_jobs_.end()) {
    task_jobs_.emplace(task_id, job_id);
    if (metrics_) metrics_->RegisterJob();
  } else {
    it->second = job_id;
  }
  return true;
}

void Service::RemoveTaskJob(const std::string& task_id) {
  int64_t job = 0;
  {
    std::lock_guard lock(task_jobs_mu_);
    if (auto it = task_jobs_.find(task_id); it != task_jobs_.end()) {
      job = it->second;
      task_jobs_.erase(it);
      if (metrics_) metrics_->RemoveJob();
    }
  }
  RemoveJob(job);
}

int64_t Service::JobOfTask(std::string_view task_id) const {
  std::lock_guard lock(task_jobs_mu_);
  auto it = task_jobs_.find(std::string(task_id));
  return it == task_jobs_.end() ? 0 : it->second;
}

size_t Service::JobCount() const { return scheduler_->Size(); }
bool Service::HasJob(int64_t job_id) const { return scheduler_->Has(JobName(job_id)); }

void Service::RunJob(const std::string& task_id, int64_t job_id, const std::string& schedule,
                     std::optional<std::chrono::seconds> every, cron::SysTime tick,
                     const std::shared_ptr<JobHandler>& handler) {
  auto log = logger::Log();
  auto task = repo_->GetScheduledTaskByID(Context::Background(), task_id);
  if (!task) {
    log.WithError(task.error()).Error("failed to fetch task, unable to send scheduled task to the queue");
    return;
  }
  if (!*task) {
    log.WithField("task_id", task_id).Error("job task not found, unable to send scheduled task to the queue");
    // Deleted through another scheduler on the same database: this process's job goes too.
    if (SwapTaskJobIf(task_id, job_id, 0)) RemoveJob(job_id);
    return;
  }
  if (ScheduleText(**task) != schedule) {
    // Changed through another scheduler on the same database (or being changed here): this due
    // time is the old schedule's, and the task now runs on its stored one. The run lock is not
    // taken, so the scheduler whose job is on the new schedule is not kept from a due time that
    // both share.
    log.WithField("task_id", task_id).Debug("the task's schedule has changed, its job follows it");
    if (JobOfTask(task_id) == job_id) {
      auto id = AddJob(**task);
      if (!id) {
        log.WithField("task_id", task_id).WithError(id.error()).Error("failed to add new cron job");
      } else if (SwapTaskJobIf(task_id, job_id, *id)) {
        RemoveJob(job_id);
      } else {
        RemoveJob(*id);
      }
    }
    return;
  }
  if (opts_.run_lock) {
    auto due = std::chrono::floor<std::chrono::seconds>(tick).time_since_epoch().count();
    // An "@every" schedule counts from each process's registration, so the processes' due times
    // differ. Each interval of the clock (counted from the epoch) holds one due time of every
    // process: the run is named by the interval's start, and one of them runs it.
    if (every && every->count() > 0) due -= due % every->count();
    const std::string key = fmt::format("zd-scheduler:run:{}:{}", task_id, due);
    const int64_t hold = every ? std::max<int64_t>(kRunLockSeconds, every->count()) : kRunLockSeconds;
    if (auto err = opts_.run_lock->TakeRun(key, hold); err) {
      if (Is(err, locker::ErrLockAlreadyExists())) {
        log.WithField("task_id", task_id).Debug("the run of the task is taken by another scheduler");
        return;
      }
      // Without the lock store a mail may go twice, which is better than not at all.
      log.WithError(err).WithField("task_id", task_id).Error("failed to lock the run of the task, running it");
    }
  }
  if (auto err = handler->Handle(**task, vendor_); err) {
    log.WithError(err).WithField("task_id", task_id).Error("job handler failed");
  }
}

Error Service::InitScheduler(const Context& ctx) {
  auto log = logger::Log();
  auto last = repo_->GetLastTimestampForScheduledTasks(ctx);
  if (!last) return Errorf("failed to get last timestamp for scheduled tasks: {}", last.error());
  log.WithField("last_timestamp", *last).Debug("trying to initialize scheduler tasks");

  PageQueue pages(kInitQueuePages);
  unsigned n = opts_.init_workers != 0 ? opts_.init_workers : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers.emplace_back([this, &pages, ctx] {
      while (auto page = pages.Pop()) {
        for (auto& task : *page) {
          // A task changed here while loading already has its job, on what the row holds now.
          if (JobOfTask(task.ID) != 0) continue;
          auto id = AddJob(task);
          if (!id) {
            logger::Log().WithField("task", task.ID).WithError(id.error()).Error("failed to add new cron job");
            continue;
          }
          // Only the job id is written: the page was read before any change made meanwhile.
          ScheduledTask job;
          job.ID = task.ID;
          job.JobID = *id;
          if (auto err = repo_->UpdateScheduledTask(ctx, job); err) {
            logger::Log().WithField("task", task.ID).WithError(err).Error("failed to update a scheduled task");
            RemoveJob(*id);
            continue;
          }
          if (!SwapTaskJobIf(task.ID, 0, *id)) RemoveJob(*id);
        }
      }
    });
  }
  Error failure;
  for (int64_t offset = 0;; offset += kInitPageSize) {
    auto page = repo_->GetScheduledTasks(ctx, kInitPageSize, offset, *last);
    if (!page) {
      log.WithFields({{"last_timestamp", *last}, {"limit", kInitPageSize}, {"offset", offset}})
          .Debug("failed to init scheduler tasks");
      failure = Errorf("failed to get scheduled tasks: {}", page.error());
      break;
    }
    if (page->empty()) break;
    pages.Push(std::move(*page));
  }
  pages.Close();
  for (auto& w : workers) w.join();
  if (failure) return failure;
  {
    std::lock_guard lock(pick_up_mu_);
    if (*last > picked_up_to_) picked_up_to_ = *last;
  }
  if (opts_.pick_up_every.count() > 0) {
    std::lock_guard lock(loop_mu_);
    if (!stopping_ && !loop_.joinable()) {
      loop_ = std::thread([this, ctx] {
        std::unique_lock lock(loop_mu_);
        while (!loop_cv_.wait_for(lock, opts_.pick_up_every, [&] { return stopping_; })) {
          lock.unlock();
          if (auto err = PickUpNewTasks(ctx); err) logger::Log().WithError(err).Error("failed to pick up new tasks");
          lock.lock();
        }
      });
    }
  }
  return {};
}

Error Service::PickUpNewTasks(const Context& ctx) {
  std::lock_guard passes(pick_up_mu_);
  // The newest creation time is read first: whatever the read below misses of a later one is read
  // by the next pass.
  auto newest = repo_->GetLastTimestampForScheduledTasks(ctx);
  if (!newest) return Errorf("failed to pick up new scheduled tasks: {}", newest.error());
  const Time since = picked_up_to_.IsZero() ? picked_up_to_ : picked_up_to_ - kPickUpOverlap;
  auto tasks = repo_->GetScheduledTasksCreatedSince(ctx, since);
  if (!tasks) return Errorf("failed to pick up new scheduled tasks: {}", tasks.error());
  for (const auto& task : *tasks) {
    if (JobOfTask(task.ID) != 0) continue;
    auto id = AddJob(task);
    if (!id) {
      logger::Log().WithField("task", task.ID).WithError(id.error()).Error("failed to add new cron job");
      continue;
    }
    // The row is left as it is: its job id names the job of the scheduler that made the task, and
    // a change made meanwhile is not written over. A task made, changed or deleted here meanwhile
    // keeps the job it has (or none); a firing of a job whose task was deleted drops it.
    if (!SwapTaskJobIf(task.ID, 0, *id)) RemoveJob(*id);
  }
  if (*newest > picked_up_to_) picked_up_to_ = *newest;
  return {};
}

Error Service::Stop() {
  StopPickUp();
  (void)scheduler_->Shutdown();
  if (auto err = queue_->Close(); err) {
    logger::Log().WithError(err).Error("failed to close connection to the messages broker");
    return Errorf("failed to close queue client: {}", err);
  }
  return {};
}

Result<std::vector<ScheduledTask>> Service::GetTasks(const Context& ctx, std::string_view user_id,
                                                     const std::vector<std::string>& types) {
  auto tasks = repo_->GetUserScheduledTasks(ctx, user_id, types);
  if (!tasks) return Fail(Errorf("failed to fetch user tasks from the database: {}", tasks.error()));
  return tasks;
}

Result<ScheduledTask> Service::GetTask(const Context& ctx, std::string_view task_id, std::string_view user_id) {
  auto task = repo_->GetScheduledTaskByID(ctx, task_id);
  if (!task) return Fail(Errorf("failed to fetch user task from the database: {}", task.error()));
  if (!*task) return Fail(ErrTaskNotFound());
  if (!Owns(**task, user_id)) return Fail(ErrTaskAccessForbidden());
  return std::move(**task);
}

Result<ScheduledTask> Service::CreateTask(const Context& ctx, ScheduledTask task) {
  // A task nobody could read, change or delete afterwards is not made.
  if (task.UserID.empty()) return Fail(ErrTaskAccessForbidden());
  // A schedule the runner cannot take is refused before a row is written: a zone that no zone's
  // name is as long as would not fit its column either.
  if (auto schedule = ParseSchedule(task); !schedule) {
    return Fail(Errorf("failed to register task at cron: {}", schedule.error()));
  }
  if (auto err = repo_->CreateScheduledTask(ctx, task); err) {
    return Fail(Errorf("failed to create scheduled task record at the database: {}", err));
  }
  auto id = AddJob(task);
  if (!id) {
    (void)repo_->DeleteScheduledTask(ctx, task);
    return Fail(Errorf("failed to register task at cron: {}", id.error()));
  }
  task.JobID = *id;
  if (auto err = repo_->UpdateScheduledTask(ctx, task); err) {
    RemoveJob(*id);
    (void)repo_->DeleteScheduledTask(ctx, task);
    return Fail(Errorf("failed to update scheduled task record at the database: {}", err));
  }
  RemoveJob(SwapTaskJob(task.ID, *id));
  return task;
}

Error Service::UpdateTask(const Context& ctx, ScheduledTask task) {
  auto stored = repo_->GetScheduledTaskByID(ctx, task.ID);
  if (!stored) return Errorf("failed to fetch task record from the database: {}", stored.error());
  if (!*stored) return ErrTaskNotFound();
  if (!Owns(**stored, task.UserID)) return ErrTaskAccessForbidden();
  // The job runs on the schedule the row will hold: a change writes only its non-empty members, so
  // an empty schedule or zone keeps the stored one. The new job is registered before the old one
  // goes, so a change that cannot be registered or stored leaves the task firing as before.
  ScheduledTask schedule = task;
  if (schedule.CronArguments.empty()) schedule.CronArguments = (*stored)->CronArguments;
  if (schedule.Timezone.empty()) schedule.Timezone = (*stored)->Timezone;
  auto id = AddJob(schedule);
  if (!id) return Errorf("failed to update task record at cron: {}", id.error());
  task.JobID = *id;
  if (auto err = repo_->UpdateScheduledTask(ctx, task); err) {
    RemoveJob(*id);
    return Errorf("failed to update task record at the database: {}", err);
  }
  RemoveJob(SwapTaskJob(task.ID, *id));
  return {};
}

Error Service::DropTask(const Context& ctx, const ScheduledTask& task) {
  RemoveTaskJob(task.ID);
  if (auto err = repo_->DeleteScheduledTask(ctx, task); err) {
    return Errorf("failed to delete task record from the database: {}", err);
  }
  return {};
}

Error Service::DeleteTask(const Context& ctx, std::string_view task_id, std::string_view user_id) {
  auto stored = repo_->GetScheduledTaskByID(ctx, task_id);
  if (!stored) return Errorf("failed to fetch task record from the database: {}", stored.error());
  if (!*stored) return ErrTaskNotFound();
  if (!Owns(**stored, user_id)) return ErrTaskAccessForbidden();
  return DropTask(ctx, **stored);
}

Error Service::DeleteUserTasks(const Context& ctx, std::string_view user_reroz_id) {
  auto tasks = repo_->GetUserScheduledTasksByRerozID(ctx, user_reroz_id, {});
  if (!tasks) return Errorf("failed to fetch user tasks from the database: {}", tasks.error());
  for (const auto& t : *tasks) {
    if (auto err = DropTask(ctx, t); err) return err;
  }
  return {};
}

Error Service::DeleteDashboardFromPayload(const Context& ctx, std::string_view type, std::string_view dashboard_id) {
  auto only = repo_->GetTasksByDashboardID(ctx, type, dashboard_id);
  if (!only) return Errorf("failed to fetch tasks by dashboard ID: {}", only.error());
  for (const auto& t : *only) {
    RemoveTaskJob(t.ID);
  }
  if (auto err = repo_->DeleteDashboardFromPayload(ctx, type, dashboard_id); err) {
    return Errorf("failed to delete dashboard or monitoring from payload: {}", err);
  }
  return {};
}

Error Service::DeleteTasksByReportID(const Context& ctx, std::string_view report_id) {
  auto tasks = repo_->GetTasksByReportID(ctx, report_id);
  if (!tasks) return Errorf("failed to fetch tasks by report ID: {}", tasks.error());
  for (const auto& t : *tasks) {
    if (auto err = DropTask(ctx, t); err) return err;
  }
  return {};
}

Error Service::UnsubscribeFromTask(const Context& ctx, std::string_view task_id, std::string_view email) {
  // Recipients may leave at once: each change is made only on the payload it was worked out from,
  // and worked out again when another came first, so no leaving is lost.
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    auto stored = repo_->GetScheduledTaskByID(ctx, task_id);
    if (!stored) return Errorf("failed to fetch task from database: {}", stored.error());
    if (!*stored) return ErrTaskNotFound();
    ScheduledTask task = std::move(**stored);
    const std::string before = task.Payload.value_or("null");
    ScheduledTaskPayload payload;
    if (auto err = payload.Scan(before); err) return Errorf("failed to scan task payload: {}", err);
    // The sign names one address; one sealed before lists were read at ";" too may name several
    // written together, all of which that one mail reached.
    const std::vector<std::string> leaving = SplitAndTrimEmails(email);
    std::vector<std::string> kept;
    bool matched = false;
    for (auto& piece : SplitRecipientPieces(payload.Recipient)) {
      if (std::any_of(leaving.begin(), leaving.end(),
                      [&](const std::string& a) { return SameButForCase(piece.address, a); })) {
        matched = true;
      } else {
        kept.push_back(std::move(piece.text));
      }
    }
    if (!matched) return ErrEmailNotFound();
    const bool last_try = attempt == kAttempts;
    if (kept.empty()) {
      auto gone = repo_->DeleteScheduledTaskIf(ctx, task.ID, before);
      if (!gone) return Errorf("failed to delete task from database: {}", gone.error());
      if (!*gone) {
        if (!last_try) continue;
        return Errorf("failed to delete task from database: {}", NewError("the task kept changing meanwhile"));
      }
      RemoveTaskJob(task.ID);
      return {};
    }
    payload.Recipient = JoinRecipientPieces(kept);
    auto set = repo_->UpdateScheduledTaskPayloadIf(ctx, task.ID, before, payload.MarshalJSON());
    if (!set) return Errorf("failed to update task payload: {}", set.error());
    if (*set) return {};
    if (last_try) return Errorf("failed to update task payload: {}", NewError("the task kept changing meanwhile"));
  }
}

}  // namespace zc::data::scheduler
