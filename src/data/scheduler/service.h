// The task scheduler: one cron job for every stored task. Stored tasks are loaded into an
// in-process cron scheduler at start; creating, changing and deleting a task registers, replaces
// and removes its job; each firing reads the task afresh and hands it to the mail delivery.
//
// Jobs are numbered from 1 in the order they are added; the number is stored as the task's JobID
// and means something only inside the process that registered it.
//
// With a run lock (several scheduler processes on one database), each firing of a task is run by
// the one process that takes the lock of that task's due time; without one, every process runs
// every firing. Such processes also take up, every pick_up_every, the tasks created through the
// others since their start, so every process holds every task and a task made through one still
// runs when that one is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/redis/client.h"
#include "data/scheduler/delivery.h"
#include "data/scheduler/task.h"

namespace zc::cron {
class Schedule;
class Scheduler;
}

namespace zc::data::scheduler {

// "task not found", "task access forbidden", "email not found" (compared by identity).
const Error& ErrTaskNotFound();
const Error& ErrTaskAccessForbidden();
const Error& ErrEmailNotFound();
// "invalid schedule": among the causes of a task's schedule (its cron expression or time zone)
// that the cron parser refuses, a mistake of the caller's.
const Error& ErrInvalidSchedule();

// Who runs one firing of a task when several processes share the tasks: nil when this process
// does, data::locker::ErrLockAlreadyExists when another one took it first.
class RunLock {
 public:
  virtual ~RunLock() = default;
  // The key is held for `hold` seconds.
  virtual Error TakeRun(const std::string& key, int64_t hold) = 0;
};

// A Redis key per task and due time ("zd-scheduler:run:<task id>:<unix seconds>"; for an "@every"
// schedule the start of the interval of the clock that holds the due time), set once for an hour,
// or for the interval when it is longer.
std::shared_ptr<RunLock> NewRedisRunLock(redis::ClientPtr client);

struct ServiceOptions {
  std::shared_ptr<RunLock> run_lock;  // none: every process runs every firing
  // How many workers register stored tasks at start; 0: one per logical processor.
  unsigned init_workers = 0;
  // How often, once the stored tasks are loaded, the tasks created since (through another
  // scheduler on the same database) are registered here; 0: never (one scheduler per database).
  std::chrono::milliseconds pick_up_every{0};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  using Options = ServiceOptions;

  // Builds and starts the cron scheduler. Error: "unsubscribe sign secret must be 32 bytes long,
  // but got %d".
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<Repository> repo, std::shared_ptr<QueuePublisher> queue,
                                              std::shared_ptr<ExporterClient> exporter, std::shared_ptr<ZnClient> zn,
                                              std::shared_ptr<MetricsRegisterer> metrics, std::string vendor,
                                              std::string unsubscribe_sign_secret, Options opts = {});
  ~Service();

  // Registers every stored task created up to the newest one's creation time, in pages of 20 read
  // newest first, with a queue of at most 100 pages and one worker per logical processor. A task
  // that cannot be registered is logged and skipped. Errors: "failed to get last timestamp for
  // scheduled tasks: %w", "failed to get scheduled tasks: %w". With pick_up_every, PickUpNewTasks
  // then runs at that pace until Stop.
  Error InitScheduler(const Context& ctx);
  // Registers the stored tasks that were created since the last look (since the loading at start
  // for the first one; the last few minutes are read again, for rows committed late) and have no
  // job here. A task that cannot be registered is logged and skipped. Error: "failed to pick up new
  // scheduled tasks: %w".
  Error PickUpNewTasks(const Context& ctx);
  // Stops firing, waits for the runs in progress, closes the queue client. Error: "failed to close
  // queue client: %w".
  Error Stop();

  Result<std::vector<ScheduledTask>> GetTasks(const Context& ctx, std::string_view user_id,
                                              const std::vector<std::string>& types);
  // The owner's only: ErrTaskAccessForbidden for another user's task, and for a caller without a
  // user id (who owns none), as for changing and deleting.
  Result<ScheduledTask> GetTask(const Context& ctx, std::string_view task_id, std::string_view user_id);
  // ErrTaskAccessForbidden when task.UserID is empty: nobody could reach the task afterwards.
  Result<ScheduledTask> CreateTask(const Context& ctx, ScheduledTask task);
  // task.ID names the stored task, task.UserID is the caller; empty members keep the stored ones.
  Error UpdateTask(const Context& ctx, ScheduledTask task);
  Error DeleteTask(const Context& ctx, std::string_view task_id, std::string_view user_id);
  Error DeleteUserTasks(const Context& ctx, std::string_view user_reroz_id);
  Error DeleteDashboardFromPayload(const Context& ctx, std::string_view type, std::string_view dashboard_id);
  Error DeleteTasksByReportID(const Context& ctx, std::string_view report_id);
  Error UnsubscribeFromTask(const Context& ctx, std::string_view task_id, std::string_view email);
  const std::string& GetUnsubscribeSignSecret() const { return secret_; }

  // The number of jobs the cron scheduler holds now (tests).
  size_t JobCount() const;
  // Whether a job of that number is held now (tests).
  bool HasJob(int64_t job_id) const;
  // The number of the task's job in this process, 0 when it has none (tests).
  int64_t JobOfTask(std::string_view task_id) const;

 private:
  Service() = default;
  // The schedule text of a task: its arguments, or "CRON_TZ=<zone> <arguments> " with a zone.
  static std::string ScheduleText(const ScheduledTask& task);
  // The task's schedule as the cron runner takes it. Error (an ErrInvalidSchedule): "failed to add
  // new cron job: %w".
  static Result<std::shared_ptr<const cron::Schedule>> ParseSchedule(const ScheduledTask& task);
  // Registers a task: its new job id. Error: ParseSchedule's.
  Result<int64_t> AddJob(const ScheduledTask& task);
  void RemoveJob(int64_t job_id);
  // The task's job in this process becomes job_id; the one it had (0 for none) is returned, not
  // removed.
  int64_t SwapTaskJob(const std::string& task_id, int64_t job_id);
  // The same only while the task's job is `expected` (0: it has none); false, changing nothing,
  // when it is not.
  bool SwapTaskJobIf(const std::string& task_id, int64_t expected, int64_t job_id);
  // Removes the task's job in this process, whatever the stored job id says.
  void RemoveTaskJob(const std::string& task_id);
  // One firing of a task's job (job_id, registered on the schedule text `schedule`; `every`, the
  // interval of an "@every" schedule).
  void RunJob(const std::string& task_id, int64_t job_id, const std::string& schedule,
              std::optional<std::chrono::seconds> every, std::chrono::sys_time<std::chrono::nanoseconds> tick,
              const std::shared_ptr<JobHandler>& handler);
  // Removes the job, deletes the row and lowers the gauge.
  Error DropTask(const Context& ctx, const ScheduledTask& task);
  // Ends the pick-up loop and waits for it.
  void StopPickUp();

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<QueuePublisher> queue_;
  std::unique_ptr<cron::Scheduler> scheduler_;
  std::shared_ptr<MetricsRegisterer> metrics_;
  std::shared_ptr<ExporterClient> exporter_;
  std::shared_ptr<ZnClient> zn_;
  std::string vendor_;
  std::string secret_;
  Options opts_;
  std::atomic<int64_t> next_job_id_{0};
  // The job of each task in this process. A stored job id names a job of the process that wrote it
  // last (another scheduler on the same database, or this one before its restart), so jobs are
  // removed by this map, never by the stored number.
  mutable std::mutex task_jobs_mu_;
  std::unordered_map<std::string, int64_t> task_jobs_;
  // The newest creation time looked at by the loading or the last pick-up.
  std::mutex pick_up_mu_;
  Time picked_up_to_;  // under pick_up_mu_
  // The pick-up loop and its stop.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stopping_ = false;  // under loop_mu_
  std::thread loop_;
};

}  // namespace zc::data::scheduler
