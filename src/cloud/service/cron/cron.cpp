#include "cloud/service/cron/cron.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/locker/locker.h"
#include "common/boostlib/json_parse.h"
#include "common/cron/schedule.h"
#include "common/cron/scheduler.h"
#include "common/logmap.h"
#include "common/uuid.h"

namespace zc::cron {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The forms a UUID text may take: canonical (any letter case), "urn:uuid:" + canonical,
// "{" canonical "}", or 32 hex digits.
std::optional<std::string> CanonicalUUID(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return std::nullopt;
      } else {
        hex += s[i];
      }
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    int v = HexValue(hex[i]);
    if (v < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

// Go's uuid.Nil text: a job with it is refused by the scheduler.
const Error& ErrZeroUUID() {
  static const Error& err = *new Error(NewError("job id is the zero UUID"));
  return err;
}

const Error& ErrNotLeader() {
  static const Error& err = *new Error(NewError("not leader"));
  return err;
}

const Error& ErrNotStarted() {
  static const Error& err = *new Error(NewError("cron manager not started"));
  return err;
}

}  // namespace

Error Validate(const CronJob& job) {
  if (job.ID.empty()) return NewError("cronjob must have a non-empty ID");
  if (job.CronCode.empty()) return NewError("cronjob must have a non-empty CronCode");
  if (job.Type.empty()) return NewError("cronjob must have a non-empty Type");
  if (!job.Meta.empty()) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = 64;
    zc::boostjson::Parse(job.Meta, ec, opts);
    if (ec) return NewError("cronjob meta must be valid JSON");
  }
  return Error();
}

std::string GetName(const CronJob& job) { return job.Type + "_" + job.ID; }

std::string IDToUUID(const std::string& id) { return CanonicalUUID(id).value_or(std::string(kZeroUUID)); }

std::string ScheduleText(const CronJob& job) {
  if (job.Timezone && !job.Timezone->empty()) return fmt::format("CRON_TZ={} {} ", *job.Timezone, job.CronCode);
  return job.CronCode;
}

Result<std::shared_ptr<const Schedule>> ParseJobSchedule(const CronJob& job) {
  auto schedule = ParseSchedule(ScheduleText(job));
  if (!schedule) return schedule;
  if (Error tooShort = CheckInterval(**schedule, job.CronCode)) return Fail(tooShort);
  if (Error never = CheckDue(**schedule, job.CronCode, SysTime(std::chrono::system_clock::now()))) return Fail(never);
  return schedule;
}

// ---- Redis leader lock ----

namespace {

class RedisLeaderWinner final : public LeadershipWinner {
 public:
  RedisLeaderWinner(redis::ClientPtr client, const std::string& service_id, Duration ttl)
      : locker_(util::NewRedisLocker(std::move(client), fmt::format("{}-{}", service_id, "cron-elector"), ttl)) {}

  Result<bool> WinLeadership(const Context& ctx) override {
    Error err = locker_->Lock(ctx, util::kCronLeaderKey);
    if (!err) return true;
    if (Is(err, util::ErrAlreadyLocked())) return false;
    return Fail(Errorf("failed lock in redis: {}", err));
  }
  Result<bool> ExtendLeadership(const Context& ctx, Duration ttl) override {
    auto ok = locker_->RenewLockTTL(ctx, util::kCronLeaderKey, ttl);
    if (!ok) return Fail(Errorf("failed extend lock in redis: {}", ok.error()));
    return *ok;
  }
  Error StopLeadership(const Context& ctx) override {
    if (Error err = locker_->Reset(ctx, util::kCronLeaderKey); err) return Errorf("failed delete leader: {}", err);
    return Error();
  }

 private:
  std::shared_ptr<util::RedisLocker> locker_;
};

class PQStore final : public Store {
 public:
  explicit PQStore(std::shared_ptr<store::Store> pq) : s_(std::move(pq)) {}
  Result<CronJob> GetCronJobByID(model::DBContext& ctx, const std::string& id) override {
    return s_.GetCronJobByID(ctx, id);
  }
  Result<std::vector<CronJob>> GetJobsByType(model::DBContext& ctx, const std::string& type) override {
    return s_.GetJobsByType(ctx, type);
  }
  Error InsertCronJob(model::DBContext& ctx, const CronJob& job) override { return s_.InsertCronJob(ctx, job); }
  Error UpdateCronJob(model::DBContext& ctx, const CronJob& job) override { return s_.UpdateCronJob(ctx, job); }
  Error DeleteCronJobByID(model::DBContext& ctx, const std::string& id) override {
    return s_.DeleteCronJobByID(ctx, id);
  }

 private:
  store::CronManagerPQStore s_;
};

}  // namespace

std::shared_ptr<LeadershipWinner> NewRedisLeaderWinner(redis::ClientPtr client, const std::string& service_id,
                                                       Duration ttl) {
  return std::make_shared<RedisLeaderWinner>(std::move(client), service_id, ttl);
}

std::shared_ptr<Store> NewPQStore(std::shared_ptr<store::Store> pq) { return std::make_shared<PQStore>(std::move(pq)); }

// ---- the manager ----

struct Service::State {
  std::string service_id;
  std::shared_ptr<Store> store;
  log::Logger logger;
  bool logger_set = false;
  std::shared_ptr<LeadershipWinner> winner;
  redis::ClientPtr winner_client;  // the Redis leadership option, made into a winner once the TTL is known
  Duration ttl = kLeadershipTTL;
  Duration reload_every = kReloadInterval;

  std::atomic<bool> started{false};
  std::atomic<bool> leader{false};
  // steady_clock nanoseconds until which the last successful take or renewal surely holds.
  std::atomic<int64_t> lease_until{0};
  std::optional<std::chrono::steady_clock::time_point> extended;  // last successful renewal (loop only)

  std::unique_ptr<Scheduler> scheduler;
  // The runs' context, ended by a stop before it waits for them; a start makes a fresh one.
  mutable std::mutex run_mu;
  Context run_ctx;
  CancelFunc run_cancel;

  std::shared_mutex types_mu;  // the type map; held by a registration while it schedules its jobs
  std::map<std::string, JobFunc> types;

  // Stored jobs this process schedules, by canonical id: the record each was scheduled with.
  std::mutex stored_mu;
  std::map<std::string, CronJob> stored;

  // Stored jobs left without a job for a schedule refused (ParseJobSchedule), by canonical id:
  // the schedule text refused, so that the reloads do not log it again.
  std::map<std::string, std::string> refused;

  // Schedule updates applied in the last minute: key -> when it lapses.
  std::mutex recent_mu;
  std::map<std::string, std::chrono::steady_clock::time_point> recent;

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool closing = false;
  bool step_now = false;  // a leadership step is due at once (the lock was found lost)
  std::thread loop;

  std::shared_ptr<model::DBContext> FreshContext() const { return appcontext::NewAppContext(Context(), logger); }

  bool IsLeader() const {
    if (!winner) return true;
    if (!leader.load()) return false;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    return now < lease_until.load();
  }

  // Whether a job may run now. The leader first renews its lock, which fails for a lock that is no
  // longer its own: one that lapsed or went with Redis's data, and that another process may have
  // taken since (from then on both ran every job until this one's next renewal, half a lifetime
  // after its last). It then steps down and its loop looks for the lock at once, taking it again
  // when no one else has. With Redis failing the lease of the last renewal decides, as before.
  bool MayRun() {
    if (!IsLeader()) return false;
    const auto sent = std::chrono::steady_clock::now();
    auto held = winner->ExtendLeadership(Context(), ttl);
    if (!held) return IsLeader();
    if (*held) {
      Lease(sent);
      return true;
    }
    if (leader.exchange(false)) {
      logger.Info("cron manager leader expired");
      {
        std::lock_guard lock(loop_mu);
        step_now = true;
      }
      loop_cv.notify_all();
    }
    return false;
  }

  // The lock taken or renewed by a command sent at `sent`: Redis counts its lifetime from a later
  // moment, so this process holds it at least until sent + ttl. A tenth of the lifetime is kept
  // back for clock rates and the time a run takes to start.
  void Lease(std::chrono::steady_clock::time_point sent) {
    lease_until.store((sent + ttl - ttl / 10).time_since_epoch().count());
  }

  // Schedules job with task; the steps every scheduling shares.
  Error ScheduleJob(const CronJob& job, Task task) {
    if (!started.load()) return ErrNotStarted();
    if (Error err = Validate(job); err) return Errorf("failed validate job params: {}", err);
    const std::string id = IDToUUID(job.ID);
    if (scheduler->Has(id)) return Error();
    if (scheduler->Size() >= kJobsCountLimit) return NewError("jobs limit reached");
    if (id == kZeroUUID) return Errorf("failed add job to scheduler: {}", ErrZeroUUID());
    auto schedule = ParseJobSchedule(job);
    if (!schedule) return Errorf("failed add job to scheduler: {}", schedule.error());
    scheduler->AddOrReplace(id, job.Type, *schedule, std::move(task));
    logger.WithFields({{"type", job.Type}, {"id", job.ID}}).Info("add job to cron manager");
    return Error();
  }

  Task StoredTask(const CronJob& job, JobFunc fn) const {
    return [job, fn = std::move(fn), log = logger] {
      if (Error err = fn(job); err) log.WithError(err).WithField("jobType", job.Type).Error("failed execute job func");
    };
  }

  Error ScheduleStored(const CronJob& job, const JobFunc& fn) {
    if (Error err = ScheduleJob(job, StoredTask(job, fn)); err) return err;
    std::lock_guard lock(stored_mu);
    stored.emplace(IDToUUID(job.ID), job);
    refused.erase(IDToUUID(job.ID));
    return Error();
  }

  // Whether err is ParseJobSchedule's refusal of a schedule it reads (an interval shorter than one
  // second, no due time within five years), not a failure.
  static bool RefusedSchedule(const Error& err) { return Is(err, ErrIntervalTooShort()) || Is(err, ErrNeverDue()); }

  // A row of the table whose schedule is refused (an interval shorter than one second, or no due
  // time within five years, written before such texts were refused) gets no job, and loses the one an earlier schedule gave it; it
  // is logged once for each text, the start and the reloads go on.
  void LeaveWithoutJob(const CronJob& job, const Error& why) {
    const std::string id = IDToUUID(job.ID);
    if (scheduler->Has(id)) scheduler->Remove(id);
    std::lock_guard lock(stored_mu);
    stored.erase(id);
    const std::string text = ScheduleText(job);
    if (auto it = refused.find(id); it != refused.end() && it->second == text) return;
    refused[id] = text;
    logger.WithError(why)
        .WithFields({{"type", job.Type}, {"id", job.ID}})
        .Error("stored cron job not scheduled: its schedule is refused");
  }

  // ScheduleStored of a row of the table; false when its schedule is refused (LeaveWithoutJob).
  Result<bool> ScheduleRow(const CronJob& job, const JobFunc& fn) {
    Error err = ScheduleStored(job, fn);
    if (!err) return true;
    if (!RefusedSchedule(err)) return Fail(err);
    LeaveWithoutJob(job, err);
    return false;
  }

  JobFunc FuncOf(const std::string& type) {
    std::shared_lock lock(types_mu);
    auto it = types.find(type);
    return it == types.end() ? JobFunc() : it->second;
  }

  // Brings the scheduled stored jobs in line with the table: new rows are scheduled, changed
  // ones rescheduled, deleted ones unscheduled.
  void Reload() {
    std::map<std::string, JobFunc> funcs;
    {
      std::shared_lock lock(types_mu);
      funcs = types;
    }
    for (const auto& [type, fn] : funcs) {
      auto ctx = FreshContext();
      auto rows = store->GetJobsByType(*ctx, type);
      if (!rows) {
        logger.WithError(rows.error()).WithField("jobType", type).Error("failed reload cron jobs");
        continue;
      }
      std::map<std::string, const CronJob*> in_table;
      for (const auto& row : *rows) in_table[IDToUUID(row.ID)] = &row;
      std::vector<std::string> gone;
      {
        std::lock_guard lock(stored_mu);
        for (const auto& [id, job] : stored) {
          if (job.Type == type && !in_table.contains(id)) gone.push_back(id);
        }
      }
      for (const auto& id : gone) {
        scheduler->Remove(id);
        std::lock_guard lock(stored_mu);
        stored.erase(id);
        logger.WithField("id", id).Info("delete job from cron manager");
      }
      for (const auto& [id, row] : in_table) {
        std::optional<CronJob> have;
        {
          std::lock_guard lock(stored_mu);
          if (auto it = stored.find(id); it != stored.end()) have = it->second;
        }
        if (have && scheduler->Has(id)) {
          if (have->CronCode == row->CronCode && have->Timezone == row->Timezone && have->Meta == row->Meta) continue;
          if (Error err = Replace(*row, fn); err) {
            if (RefusedSchedule(err)) {
              LeaveWithoutJob(*row, err);
            } else {
              logger.WithError(err).WithField("id", row->ID).Error("failed reschedule stored cron job");
            }
          }
          continue;
        }
        if (auto scheduled = ScheduleRow(*row, fn); !scheduled) {
          logger.WithError(scheduled.error()).WithField("id", row->ID).Error("failed schedule stored cron job");
        }
      }
    }
  }

  // Replaces the scheduled job under the same id with one bound to the new record.
  Error Replace(const CronJob& job, const JobFunc& fn) {
    auto schedule = ParseJobSchedule(job);
    if (!schedule) return Errorf("failed update job to scheduler: {}", schedule.error());
    const std::string id = IDToUUID(job.ID);
    scheduler->AddOrReplace(id, job.Type, *schedule, StoredTask(job, fn));
    std::lock_guard lock(stored_mu);
    stored[id] = job;
    refused.erase(id);
    return Error();
  }

  // One step of the leadership loop; the pause until the next one. A leader renews every half
  // lifetime; a follower that found the lock held looks again every kFollowerStep, so that a lock
  // given up by a leader that stopped is taken at once, and after a failure waits half a lifetime.
  Duration LeadershipStep() {
    const Duration renew_step = ttl / 2;
    const Duration follower_step = std::min<Duration>(kFollowerStep, renew_step);
    Context ctx;
    if (leader.load()) {
      const auto sent = std::chrono::steady_clock::now();
      auto held = winner->ExtendLeadership(ctx, ttl);
      if (!held) {
        logger.WithError(held.error()).Error("failed extent leadership ttl");
        if (!extended || std::chrono::steady_clock::now() - *extended > ttl) leader.store(false);
        return renew_step;
      }
      if (!*held) {
        logger.Info("cron manager leader expired");
        leader.store(false);
        return follower_step;
      }
      extended = sent;
      Lease(sent);
      logger.Info("cron manager extend leadership ttl");
      return renew_step;
    }
    const auto sent = std::chrono::steady_clock::now();
    auto won = winner->WinLeadership(ctx);
    if (!won) {
      logger.WithError(won.error()).Error("failed try leader");
      return renew_step;
    }
    if (!*won) return follower_step;
    auto held = winner->ExtendLeadership(ctx, ttl);
    if (!held) {
      logger.WithError(held.error()).Error("failed verify leadership after winning");
      return renew_step;
    }
    if (!*held) {
      logger.Warn("cron manager won leadership but failed verification - another leader may exist");
      return follower_step;
    }
    extended = sent;
    Lease(sent);
    leader.store(true);
    logger.Info("cron manager became the new leader");
    Reload();
    return renew_step;
  }

  void Loop() {
    // A follower looks for the lock soon after start; the leader renews every half lifetime.
    auto next_reload = std::chrono::steady_clock::now() + reload_every;
    auto next_step = std::chrono::steady_clock::now() +
                     (winner ? (leader.load() ? Duration(ttl / 2) : std::min<Duration>(kFollowerStep, ttl / 2))
                             : Duration(reload_every));
    std::unique_lock lock(loop_mu);
    for (;;) {
      // Without an election there is no step: its time, long past, would wake the loop at once
      // again and again.
      const auto wake = winner ? std::min(next_step, next_reload) : next_reload;
      if (loop_cv.wait_until(lock, wake, [&] { return closing || step_now; }) && closing) break;
      const bool step = std::exchange(step_now, false);
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      if (winner && (step || now >= next_step)) {
        const Duration pause = LeadershipStep();
        next_step = std::chrono::steady_clock::now() + pause;
      }
      if (now >= next_reload) {
        if (IsLeader()) Reload();
        next_reload = std::chrono::steady_clock::now() + reload_every;
      }
      lock.lock();
    }
    logger.Info("cron manager acquire loop finish");
  }
};

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Service& s) {
    s.st_->logger = logger.WithField("forServiceId", s.st_->service_id);
    s.st_->logger_set = true;
    return Error();
  };
}

Option WithLeadershipWinner(std::shared_ptr<LeadershipWinner> winner) {
  return [winner = std::move(winner)](Service& s) {
    if (!winner) return NewError("leadership winner is nil");
    s.st_->winner = winner;
    return Error();
  };
}

Option WithRedisLeadershipWinner(redis::ClientPtr client) {
  return [client = std::move(client)](Service& s) {
    if (!client) return NewError("redis client is nil");
    s.st_->winner_client = client;
    return Error();
  };
}

Option WithLeadershipTTL(Duration ttl) {
  return [ttl](Service& s) {
    if (ttl < 100ms) return NewError("leadership ttl below 100 ms");
    s.st_->ttl = ttl;
    return Error();
  };
}

Option WithReloadInterval(Duration every) {
  return [every](Service& s) {
    if (every < 100ms) return NewError("reload interval below 100 ms");
    s.st_->reload_every = every;
    return Error();
  };
}

Service::Service(std::unique_ptr<State> st) : st_(std::move(st)) {}

Service::~Service() {
  Stop();
}

Result<std::shared_ptr<Service>> Service::New(std::string service_id, std::shared_ptr<Store> store,
                                              std::vector<Option> options) {
  if (!store) return Fail(NewError("store is nil"));
  auto st = std::make_unique<State>();
  st->service_id = std::move(service_id);
  st->store = std::move(store);
  std::shared_ptr<Service> s(new Service(std::move(st)));
  for (auto& opt : options) {
    if (Error err = opt(*s); err) return Fail(Errorf("failed apply option cron manager: {}", err));
  }
  State& state = *s->st_;
  if (!state.logger_set) {
    state.logger = log::Logger(log::StdoutSink(), log::Level::Debug).WithField("forServiceId", state.service_id);
  }
  if (state.winner_client && !state.winner) {
    state.winner = NewRedisLeaderWinner(state.winner_client, state.service_id, state.ttl);
  }
  Scheduler::Options sopts;
  sopts.logger = state.logger;
  if (state.winner) {
    State* raw = s->st_.get();
    sopts.elector = [raw]() -> Error { return raw->MayRun() ? Error() : ErrNotLeader(); };
  }
  state.scheduler = std::make_unique<Scheduler>(std::move(sopts));
  return s;
}

Error Service::Start() {
  State& s = *st_;
  if (s.started.load()) return NewError("cron manager already started");
  if (s.winner) {
    const auto sent = std::chrono::steady_clock::now();
    auto won = s.winner->WinLeadership(Context());
    if (!won) return Errorf("failed start cron manager: {}", Errorf("failed try leader: {}", won.error()));
    s.logger.Info(fmt::format("cron manager is leader status: {}", *won ? "true" : "false"));
    if (*won) s.Lease(sent);
    s.leader.store(*won);
  } else {
    s.logger.Info("cron manager leader trier not set");
  }
  {
    std::lock_guard lock(s.run_mu);
    std::tie(s.run_ctx, s.run_cancel) = WithCancel(Context());
  }
  s.started.store(true);
  s.scheduler->Start();
  {
    std::lock_guard lock(s.loop_mu);
    s.closing = false;
  }
  s.loop = std::thread([&s] { s.Loop(); });
  s.logger.Info("cron manager started");
  return Error();
}

Error Service::Stop() {
  State& s = *st_;
  if (!s.started.exchange(false)) return Error();
  {
    std::lock_guard lock(s.loop_mu);
    s.closing = true;
  }
  s.loop_cv.notify_all();
  if (s.loop.joinable()) s.loop.join();
  // No run starts once the flag is clear; the lock is given up next, so that another process
  // takes the lead without waiting for it to lapse. The release deletes the key only while it
  // holds this process's own token, so it is asked for also when a failed renewal cleared the
  // flag. A release that fails (Redis away) leaves the lock to lapse; the scheduler stops all
  // the same, since the services its jobs use go after this.
  s.leader.store(false);
  Error released;
  if (s.winner) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
    released = s.winner->StopLeadership(ctx);
    cancel();
    if (released) s.logger.WithError(released).Error("failed give up cron manager leadership");
    else s.logger.Info("cron manager gave up leadership");
  }
  {
    std::lock_guard lock(s.run_mu);
    if (s.run_cancel) s.run_cancel();
  }
  Error stopped = s.scheduler->Shutdown();
  return released ? released : stopped;
}

Context Service::RunContext() const {
  std::lock_guard lock(st_->run_mu);
  return st_->run_ctx;
}

bool Service::IsLeader() const { return st_->IsLeader(); }
size_t Service::ScheduledCount() const { return st_->scheduler->Size(); }
bool Service::IsScheduled(const std::string& id) const { return st_->scheduler->Has(IDToUUID(id)); }
const std::string& Service::ServiceID() const { return st_->service_id; }

Error Service::RegisterFuncForJobTypeAndRunRelatedJobs(const std::string& type, JobFunc fn) {
  State& s = *st_;
  std::unique_lock lock(s.types_mu);
  if (s.types.contains(type)) return NewError(fmt::format("job type {} is already registered", type));
  s.types.emplace(type, fn);
  auto ctx = s.FreshContext();
  auto jobs = s.store->GetJobsByType(*ctx, type);
  if (!jobs) return jobs.error();
  for (const auto& job : *jobs) {
    if (auto scheduled = s.ScheduleRow(job, fn); !scheduled) return scheduled.error();
  }
  return Error();
}

Error Service::CreateAndRunJob(const CronJob& job) {
  State& s = *st_;
  if (Error err = Validate(job); err) return err;
  JobFunc fn = s.FuncOf(job.Type);
  if (!fn) return NewError(fmt::format("job func is not registered for type {}", job.Type));
  // A schedule the scheduler refuses is not stored: the row would be refused at every start.
  if (auto schedule = ParseJobSchedule(job); !schedule) return Errorf("failed add job to scheduler: {}", schedule.error());
  auto ctx = s.FreshContext();
  if (auto found = s.store->GetCronJobByID(*ctx, job.ID); !found) {
    s.logger.Info("job was not saved in store before add to scheduler");
    if (Error err = s.store->InsertCronJob(*ctx, job); err) {
      return Errorf("failed find job with ID in DB:{} with error {}", job.ID, err);
    }
  }
  return s.ScheduleStored(job, fn);
}

Error Service::RunJob(const CronJob& job, std::function<void()> fn) {
  CronJob copy = job;
  if (copy.ID.empty()) {
    auto id = NewUUIDv4();
    if (!id) return id.error();
    copy.ID = *id;
  }
  return st_->ScheduleJob(copy, [fn = std::move(fn)] { fn(); });
}

Error Service::UpdateJob(const CronJob& job) {
  State& s = *st_;
  if (Error err = Validate(job); err) return err;
  if (auto schedule = ParseJobSchedule(job); !schedule) {
    return Errorf("failed update job to scheduler: {}", schedule.error());
  }
  {
    auto ctx = s.FreshContext();
    if (Error err = s.store->UpdateCronJob(*ctx, job); err) return Errorf("failed update job in store: {}", err);
  }
  const std::string id = IDToUUID(job.ID);
  if (!s.scheduler->Has(id)) return Error();
  JobFunc fn = s.FuncOf(job.Type);
  if (!fn) return NewError(fmt::format("job func is not registered for type {}", job.Type));

  if (!s.started.load()) return ErrNotStarted();
  if (Error err = Validate(job); err) return Errorf("failed validate job params: {}", err);
  if (!s.scheduler->Has(id)) return NewError(fmt::format("cron manager job with id {} not found", id));
  // The meta is part of the key: a changed meta reaches the schedule at once.
  const std::string key = fmt::format("{}-{}-{}-{}", job.ID, job.Timezone.value_or(""), job.CronCode, job.Meta);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(s.recent_mu);
    std::erase_if(s.recent, [&](const auto& kv) { return kv.second <= now; });
    if (s.recent.contains(key)) return Error();
  }
  {
    auto ctx = s.FreshContext();
    auto found = s.store->GetCronJobByID(*ctx, job.ID);
    if (!found) {
      s.logger.WithError(found.error()).Info("job was not saved in store before add to scheduler");
      if (Error err = s.store->InsertCronJob(*ctx, job); err) {
        return Errorf("failed update job in store: {}", Errorf("failed find job with ID in DB:{} with error {}", job.ID, err));
      }
    } else if (found->CronCode != job.CronCode || found->Timezone.value_or("") != job.Timezone.value_or("") ||
               found->Meta != job.Meta) {
      if (Error err = s.store->UpdateCronJob(*ctx, job); err) {
        return Errorf("failed update job in store: {}",
                      Errorf("failed update job with ID in DB:{} with error {}", job.ID, err));
      }
    }
  }
  if (Error err = s.Replace(job, fn); err) return err;
  {
    std::lock_guard lock(s.recent_mu);
    s.recent[key] = now + kRecentUpdateTTL;
  }
  s.logger.WithField("name", GetName(job)).Info("update job for cron manager");
  return Error();
}

Error Service::DeleteJob(const std::string& id) {
  State& s = *st_;
  if (!s.started.load()) return ErrNotStarted();
  const std::string canonical = IDToUUID(id);
  {
    auto ctx = s.FreshContext();
    if (Error err = s.store->DeleteCronJobByID(*ctx, canonical); err) {
      return Errorf("failed delete cron job with id: {} from store with error: {}", canonical, err);
    }
  }
  {
    std::lock_guard lock(s.stored_mu);
    s.refused.erase(canonical);
  }
  if (s.scheduler->Has(canonical)) {
    s.scheduler->Remove(canonical);
    {
      std::lock_guard lock(s.stored_mu);
      s.stored.erase(canonical);
    }
    s.logger.WithField("id", canonical).Info("delete job from cron manager");
  }
  return Error();
}

Result<CronJob> Service::GetJobByID(model::DBContext& ctx, const std::string& id) {
  return st_->store->GetCronJobByID(ctx, id);
}

Result<std::vector<CronJob>> Service::GetJobsByType(model::DBContext& ctx, const std::string& type) {
  return st_->store->GetJobsByType(ctx, type);
}

}  // namespace zc::cron
