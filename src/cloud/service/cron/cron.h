// The cron manager: periodic jobs on cron schedules, run by one elected back-end process.
//
// Services hand it jobs (a cron code with an optional time zone and a job type). Jobs of the
// stored types (registered with RegisterFuncForJobTypeAndRunRelatedJobs) are kept in the table
// cron_jobs and come back at every start; jobs made with RunJob live in this process only. When
// several processes run over one Redis, leadership is a Redis lock (key
// "locker::backend-cron-elector:leader" for the back end): only the holder runs jobs. It renews the
// lock every half lifetime and counts itself leader only while its last renewal is surely still
// in force, so two processes never run the same tick; before each run it renews the lock once
// more, and one that is no longer its own (lapsed, or gone with Redis's data and taken by
// another process) makes it step down and run nothing. A follower looks for the lock every second;
// a leader that stops gives the lock up (a compare-and-delete of its own token), so another
// process leads within about a second instead of when the lock lapses. The leader reads cron_jobs again when it
// gains leadership and every minute, so a job created, changed or deleted through another process
// reaches it within a minute.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/ldap.h"
#include "common/cron/schedule.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
}

namespace zc::cron {

using model::CronJob;
using JobFunc = std::function<Error(const CronJob&)>;
using Duration = std::chrono::nanoseconds;

inline constexpr size_t kJobsCountLimit = 5000;
inline constexpr std::chrono::seconds kLeadershipTTL{30};
inline constexpr std::chrono::seconds kReloadInterval{60};
// How often a follower tries for a lock held by another (at most half the lock's lifetime).
inline constexpr std::chrono::seconds kFollowerStep{1};
inline constexpr std::chrono::seconds kRecentUpdateTTL{60};

// Checks, in this order: "cronjob must have a non-empty ID", "cronjob must have a non-empty
// CronCode", "cronjob must have a non-empty Type", "cronjob meta must be valid JSON" (an empty
// meta is no meta).
Error Validate(const CronJob& job);
// "<type>_<id>"
std::string GetName(const CronJob& job);
// The id in canonical lower-case form, or the all-zero UUID when it does not parse.
std::string IDToUUID(const std::string& id);
// The scheduler's text of a job: the code, or "CRON_TZ=<zone> <code> " with a zone.
std::string ScheduleText(const CronJob& job);
// The schedule of a job as the scheduler reads its text, refused also when the text is an "@every"
// interval shorter than one second (CheckInterval, with the job's code: "the interval of @every 0s
// is shorter than one second"), which would run the job every second, and when it has no due time
// within five years (CheckDue: "the schedule 0 3 30 2 * has no due time within five years"), which
// would be taken and never run. No job gets a schedule refused here: not from a caller, nor from
// the table (a row written before is logged and left without a job; it does not stop the start).
Result<std::shared_ptr<const Schedule>> ParseJobSchedule(const CronJob& job);

// What other services use of the cron manager (the older layer's CronService, the newer
// layer's Cron).
class CronService {
 public:
  virtual ~CronService() = default;
  // Registers the function of a stored job type and schedules every stored job of the type.
  // "job type %s is already registered"; the store's error; the first scheduling error.
  virtual Error RegisterFuncForJobTypeAndRunRelatedJobs(const std::string& type, JobFunc fn) = 0;
  // Stores the job (when not stored yet) and schedules it with its type's function.
  virtual Error CreateAndRunJob(const CronJob& job) = 0;
  // Schedules fn under the job's schedule in this process only, without storing anything; a job
  // without an id gets a fresh one (the caller's record keeps its empty id).
  virtual Error RunJob(const CronJob& job, std::function<void()> fn) = 0;
  // Updates the stored job and, when this process schedules it, its schedule.
  virtual Error UpdateJob(const CronJob& job) = 0;
  // Deletes the stored job and unschedules it here; success also when it was neither.
  virtual Error DeleteJob(const std::string& id) = 0;
  virtual Result<CronJob> GetJobByID(model::DBContext& ctx, const std::string& id) = 0;
  virtual Result<std::vector<CronJob>> GetJobsByType(model::DBContext& ctx, const std::string& type) = 0;
  // The context a job's run works under: it ends when the manager stops, whose stop waits for the
  // runs under way, so a run that waits (a pass spread over hours) waits on it.
  virtual Context RunContext() const { return Context(); }
};

// The job table.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<CronJob> GetCronJobByID(model::DBContext& ctx, const std::string& id) = 0;
  virtual Result<std::vector<CronJob>> GetJobsByType(model::DBContext& ctx, const std::string& type) = 0;
  virtual Error InsertCronJob(model::DBContext& ctx, const CronJob& job) = 0;
  virtual Error UpdateCronJob(model::DBContext& ctx, const CronJob& job) = 0;
  virtual Error DeleteCronJobByID(model::DBContext& ctx, const std::string& id) = 0;
};

// The table cron_jobs of the PostgreSQL store.
std::shared_ptr<Store> NewPQStore(std::shared_ptr<store::Store> pq);

// The leader lock.
class LeadershipWinner {
 public:
  virtual ~LeadershipWinner() = default;
  // Whether the lock was still held by this process and now lives ttl more.
  virtual Result<bool> ExtendLeadership(const Context& ctx, Duration ttl) = 0;
  virtual Error StopLeadership(const Context& ctx) = 0;
  virtual Result<bool> WinLeadership(const Context& ctx) = 0;
};

// The Redis lock "locker:" ":" "<service id>-cron-elector" ":" "leader", holding this process's
// owner token while taken.
std::shared_ptr<LeadershipWinner> NewRedisLeaderWinner(redis::ClientPtr client, const std::string& service_id,
                                                       Duration ttl);

class Service;
using Option = std::function<Error(Service&)>;

// The manager logs through logger, with the field forServiceId.
Option WithLogger(log::Logger logger);
// Leader election over Redis (without it every process runs every job).
Option WithRedisLeadershipWinner(redis::ClientPtr client);
Option WithLeadershipWinner(std::shared_ptr<LeadershipWinner> winner);
// The lock's lifetime (30 s); the leadership loop steps every half of it.
Option WithLeadershipTTL(Duration ttl);
// How often the leader reads the stored jobs again (60 s).
Option WithReloadInterval(Duration every);

class Service final : public CronService, public std::enable_shared_from_this<Service> {
 public:
  // "store is nil"; "failed apply option cron manager: %w".
  static Result<std::shared_ptr<Service>> New(std::string service_id, std::shared_ptr<Store> store,
                                              std::vector<Option> options = {});
  ~Service() override;

  // "cron manager already started"; "failed start cron manager: %w" (the first try for the lock
  // failed: "failed try leader: %w").
  Error Start();
  // Stops the leadership loop, gives up the lock (only while it holds this process's token) and
  // stops the scheduler, waiting for the runs under way; nothing when not started. A release
  // that fails is returned after the scheduler has stopped.
  Error Stop();

  Error RegisterFuncForJobTypeAndRunRelatedJobs(const std::string& type, JobFunc fn) override;
  Error CreateAndRunJob(const CronJob& job) override;
  Error RunJob(const CronJob& job, std::function<void()> fn) override;
  Error UpdateJob(const CronJob& job) override;
  Error DeleteJob(const std::string& id) override;
  Result<CronJob> GetJobByID(model::DBContext& ctx, const std::string& id) override;
  Result<std::vector<CronJob>> GetJobsByType(model::DBContext& ctx, const std::string& type) override;
  Context RunContext() const override;

  // Whether this process runs jobs now (always, without election).
  bool IsLeader() const;
  // Jobs this process schedules.
  size_t ScheduledCount() const;
  bool IsScheduled(const std::string& id) const;
  const std::string& ServiceID() const;

  struct State;

 private:
  explicit Service(std::unique_ptr<State> st);
  friend Option WithLogger(log::Logger);
  friend Option WithLeadershipWinner(std::shared_ptr<LeadershipWinner>);
  friend Option WithRedisLeadershipWinner(redis::ClientPtr);
  friend Option WithLeadershipTTL(Duration);
  friend Option WithReloadInterval(Duration);
  std::unique_ptr<State> st_;
};

}  // namespace zc::cron
