/*
 * Makes, restores, prunes and deletes backups of a domain's nodes, with the archives in the file
 * store and the bookkeeping in Postgres. A request stores a task in "queue" and publishes an
 * event; the subscribers registered by StartSubServices run that task on a detached thread and
 * move its status through one state machine. Making, restoring and pruning take the domain's lock
 * in the locker, so they exclude each other across instances as well as threads. A cron pass
 * creates make tasks for the configured domains, spread over the schedule's interval. Destruction
 * wakes every pause and waits for background work.
 */
#include "cloud/service/backup/service.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/event/event.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/service/uploader/service.h"
#include "cloud/store/postgres/backups_store.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/fsm/fsm.h"
#include "cloud/util/locker/locker.h"
#include "cloud/util/random.h"
#include "cloud/util/text.h"
#include "common/crypto/encryption.h"
#include "common/utf8.h"
#include "common/xid.h"
#include "common/boostlib/json_parse.h"
#include <boost/json.hpp>
#include "common/strings.h"
#include "common/pg/errors.h"

namespace zc::service::backup {

namespace {

using namespace std::chrono_literals;

// Used both to register the cron function and as the type of the job UpdateBackupSchedule stores;
// the two have to match for a stored schedule to reach the function.
constexpr std::string_view kJobType = "global_make_backup";
// Shares the locker with the per-domain locks, whose keys are decimal domain ids, so a key made of
// letters cannot collide with one of them.
constexpr std::string_view kScheduleLockKey = "makeDomainBackups";
constexpr const char* kInterrupted = "interrupted by restart";
constexpr const char* kLocked = "operation locked by another restore or backup operation";

// An interrupted task is marked only while it is still unfinished.
const pg::Statement kMarkMake(
    "UPDATE domain_make_backup_tasks SET status = 'error', message = $2 WHERE id = $1 AND status IN ('queue', 'running')");
// Takes its parameters in the same order as kMarkMake, id first and message second, because
// markInterrupted picks one of the two statements and binds the same arguments to either.
const pg::Statement kMarkRestore(
    "UPDATE domain_backup_restore_tasks SET status = 'error', message = $2 WHERE id = $1 "
    "AND status IN ('queue', 'running')");

// The statements above and the query in markInterruptedTasks spell these two statuses out in SQL,
// so a change of the constants' values has to reach those texts too.
const std::string kQueue(mb::kTaskStatusQueue), kRunning(mb::kTaskStatusRunning);

// Lists, for each event, the states it may start from and the state it leads to; make and restore
// tasks share it. "run" starts only from "queue", so a task already running, ended or marked as
// interrupted is not run again. "delete" does not accept "running" or "warning". Restore tasks do
// not reach "warning", since RunRestoreTask sends only "run", "finish" and "error".
fsm::Machine TaskMachine() {
  return fsm::Machine("", {{"create", {""}, kQueue},
                           {"delete", {kQueue, "error", "done"}, ""},
                           {"run", {kQueue}, kRunning},
                           {"finish", {kRunning}, "done"},
                           {"finishWithError", {kRunning}, "warning"},
                           {"error", {kRunning}, "error"}});
}

// Also carries refusals that are not about a missing row, such as a busy domain or a task that is
// already active; the key is what tells these cases apart for the caller.
Error NotFound(const char* key, std::string desc, const Error& cause = {}) {
  return apperror::NewNotFoundError(key, std::move(desc), cause).Err();
}

Error DomainNotFound() { return NotFound("error.domain.not.found", "domain not found"); }

// The base64 of the MD5 of what was fed, piece by piece.
class MD5 {
 public:
  // A failed allocation or initialisation cannot be returned from a constructor, so it is kept in
  // ok_ and comes out as an error from the first Add or Base64.
  MD5() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  Error Add(std::string_view bytes) {
    if (!ok_ || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) return NewError("md5 digest failed");
    return {};
  }
  // Finishes the digest, so it is called once, after the last Add: OpenSSL takes no further update
  // on a finished context without a new initialisation. For MD5, n comes back as 16 of the
  // buffer's EVP_MAX_MD_SIZE bytes.
  Result<std::string> Base64() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &n) != 1) return Fail(NewError("md5 digest failed"));
    return encryption::Base64Encode(std::span<const uint8_t>(out, n));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

bool SameHash(const std::string& a, const std::string& b) { return EqualFold(a, b); }

// The most hours a pass can be spread over: its lock's lifetime and its waits count nanoseconds.
// (The API sets a year at most; a longer schedule stored before still runs.)
constexpr int64_t kMaxPassHours = std::chrono::duration_cast<std::chrono::hours>(std::chrono::nanoseconds::max()).count();

// The upper bound is 2562047 hours: the largest 64-bit count of nanoseconds is about 9223372036
// seconds, which is 2562047.8 hours, cut down to whole ones. One hour more would overflow when
// converted to nanoseconds.
bool IntervalInRange(int64_t hours) { return hours > 0 && hours <= kMaxPassHours; }

// "intervalHours" of a schedule's meta; 0 when missing.
Result<int64_t> IntervalOf(const std::string& meta) {
  boost::system::error_code ec;
  // An empty meta is read as an empty object, so a job stored without any meta gives 0 and not a
  // parse error. Zero is then refused by IntervalInRange when a pass is about to run.
  auto v = boostjson::Parse(meta.empty() ? "{}" : meta, ec);
  if (ec) return Fail(NewError(ec.message()));
  const auto* o = v.if_object();
  if (!o) return Fail(NewError("schedule meta is not an object"));
  auto it = o->find("intervalHours");
  if (it == o->end()) return int64_t{0};
  if (it->value().is_int64()) return it->value().as_int64();
  // Boost.JSON uses the unsigned kind for integers that do not fit the signed one, so this cast
  // wraps to a negative number: 9223372036854775808 becomes -9223372036854775808, which
  // IntervalInRange refuses. A number written with a fraction, such as 24.0, is a double and ends
  // in the error below.
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  return Fail(NewError("intervalHours is not an integer"));
}

}  // namespace

// A lock of the backup locker (a domain's operation, the scheduled pass), renewed to its full
// lifetime while held and released when dropped. Each lock taken holds a token of its own as the
// lock's value: two holders of one key in this process (a lock that lapsed while its work went on,
// and the one taken after it) are told apart, so the first one's renewals and release leave the
// second one's lock alone. The token begins with the locker's own, which names the instance.
class Service::HeldLock {
 public:
  // ErrAlreadyLocked while a live lock exists; the locker's error when it fails.
  static Result<std::unique_ptr<HeldLock>> Take(util::Locker& locker, const Context& ctx, std::string key,
                                                std::chrono::milliseconds every, util::Duration lifetime,
                                                log::Logger log) {
    std::string token = locker.OwnerToken() + "-" + RandomID();
    // The lock is taken before the object exists. When it is refused there is no HeldLock whose
    // destructor would try to release the key, and no renewing thread has been started.
    if (Error err = locker.LockWithExpireAs(ctx, key, lifetime, token)) return Fail(err);
    return std::unique_ptr<HeldLock>(new HeldLock(locker, std::move(key), std::move(token), every, lifetime, std::move(log)));
  }
  // The order matters: the flag is set under the mutex so the renewer cannot miss it between its
  // test and its sleep, the thread is joined, and only then is the key released. Releasing before
  // the join would let a renewal run against a key already given up. As the renewer holds the
  // mutex while it renews, destruction can wait for one renewal in progress.
  ~HeldLock() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    renewer_.join();
    (void)locker_.ResetAs(Context(), key_, token_);
  }

 private:
  HeldLock(util::Locker& locker, std::string key, std::string token, std::chrono::milliseconds every,
           util::Duration lifetime, log::Logger log)
      : locker_(locker), key_(std::move(key)), token_(std::move(token)) {
    // Started in the constructor's body, when all other members are ready for the thread to use.
    // The thread keeps a pointer to this object, which is why a HeldLock lives on the heap behind
    // a unique_ptr and is not moved itself.
    renewer_ = std::thread([this, every, lifetime, log = std::move(log)] {
      std::unique_lock lock(mu_);
      // wait_for returns the predicate's value: false after a full period without a release, which
      // means renew, and true once done_ is set, which ends the loop. A renewal that fails with an
      // error does not end it; the next one is tried after another period.
      while (!cv_.wait_for(lock, every, [this] { return done_; })) {
        auto held = locker_.RenewLockTTLAs(Context(), key_, lifetime, token_);
        // Gone (lapsed while the locker could not be reached) or taken by another holder since:
        // renewing it further would keep someone else's lock alive.
        if (held && !*held) {
          log.WithField("key", key_).Warn("backup lock lapsed before its work ended");
          return;
        }
      }
    });
  }

  util::Locker& locker_;
  std::string key_;
  std::string token_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread renewer_;
};

// The store is taken from p_ and not from p, which has been moved from by then. This relies on p_
// being declared before backups_ in the class, because members are initialised in declaration
// order.
Service::Service(Params p)
    : p_(std::move(p)),
      backups_(std::make_unique<store::BackupsPQStore>(p_.Store)),
      fsm_(std::make_unique<fsm::FSM>(TaskMachine())) {}

// Setting stopping_ makes each pause return at once, so retry loops and the recheck thread give up
// their waits. Drain comes last, as background threads use this object's members until they end.
// Work that is not pausing, such as a copy in progress, is waited for in full.
Service::~Service() {
  {
    std::lock_guard g(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (recheck_.joinable()) recheck_.join();
  Drain();
}

// Returns true when the whole time has passed and false as soon as the service is stopping, also
// when it was stopping before the call. Callers use false as the sign to leave their loop.
bool Service::pause(std::chrono::milliseconds d) {
  std::unique_lock l(stopMu_);
  return !stopCv_.wait_for(l, d, [this] { return stopping_; });
}

// Retries only lost connections; any other error goes back at once. StatusWriteAttempts counts the
// first write too, so 3 means one write and at most two more, each after a pause of
// StatusWriteRetry. The write may run several times, so it has to give the same result when
// repeated, as setting a fixed status does.
Error Service::writeStatus(const std::function<Error()>& write) {
  Error err = write();
  // The database restarting under a task's end must not leave the task "running" for good.
  for (int tried = 1; err && pg::IsConnectionFailure(err) && tried < p_.StatusWriteAttempts; ++tried) {
    if (!pause(p_.StatusWriteRetry)) break;
    err = write();
  }
  return err;
}

// Refuses to build a service without the collaborators that the methods use unchecked. Audit is
// not among them, because copySingle tests it before use.
Result<std::shared_ptr<Service>> Service::New(Params p) {
  if (!p.Store || !p.Files || !p.Nodes || !p.Perms || !p.Events || !p.Cron || !p.Locker) {
    return Fail(NewError("backup service needs its store, files, nodes, permissions, events, cron manager and locker"));
  }
  return std::shared_ptr<Service>(new Service(std::move(p)));
}

// The counter is raised before the thread exists, so a Drain called right after this one already
// sees the work. The work gets a context of its own, made from the background one, so it is not
// tied to the request or event that started it. The thread is detached, and running_ is the only
// handle left for waiting on it.
void Service::background(std::function<void(model::DBContext&)> fn) {
  ++running_;
  std::thread([this, fn = std::move(fn)] {
    auto ctx = appcontext::NewAppContext(Context::Background(), p_.Log);
    fn(*ctx);
    --running_;
    running_.notify_all();
  }).detach();
}

// An atomic wait returns when the value differs from the one given, not when it is zero. With two
// pieces of work, n is 2, the wait ends at 1, and the loop waits again until 0. Work started
// during the wait is waited for as well.
void Service::Drain() {
  for (int n = running_.load(); n != 0; n = running_.load()) running_.wait(n);
}

// The lock is held for as long as the returned object lives, and callers keep it in a local so
// that each return path releases it. It cannot be taken twice by one caller: every take has a
// token of its own, so a method that holds it must not call another that takes it for the same
// domain. The parameter failed is a format string with one placeholder for the cause; busy is
// returned unchanged.
Result<std::unique_ptr<Service::HeldLock>> Service::lockDomain(model::DBContext& ctx, int64_t domainID, Error busy,
                                                                const char* failed) {
  auto held = HeldLock::Take(*p_.Locker, ctx.GetContext(), std::to_string(domainID), p_.LockRenewal,
                             util::kDomainBackupsLockerTTL, ctx.Log());
  if (!held) {
    if (Is(held.error(), util::ErrAlreadyLocked())) return Fail(busy);
    return Fail(Errorf(fmt::runtime(failed), held.error()));
  }
  return held;
}

Error Service::StartSubServices() {
  // Wraps the work of an event so that the handler returns at once and the work runs through
  // background, with its duration and result logged. The inner lambda copies what it captures,
  // since it outlives this call; start and end are string literals, so copying the pointers is
  // enough. Nobody receives the work's error, and the log is where it ends up.
  auto logged = [this](const char* start, const char* end, std::function<Error(model::DBContext&)> work) {
    background([=](model::DBContext& ctx) {
      ctx.Log().Debug(start);
      const auto began = std::chrono::steady_clock::now();
      Error err = work(ctx);
      log::LogWithError(ctx.Log().WithField("elapsed time", log::FormatDuration(std::chrono::steady_clock::now() - began)),
                        err, end);
    });
  };
  // This is where pruning starts after a make: the event carries only the backup's id, so the row
  // is read again to learn its domain.
  if (Error err = p_.Events->SubscribeDomainBackupCreated([this, logged](int64_t id) {
        logged("start handle create backup event", "finish handle create backup event", [this, id](model::DBContext& c) {
          auto b = backups_->GetDomainBackupByID(c, id);
          if (!b) return b.error();
          if (Error e = RunRetention(c, *b)) return Errorf("failed delete not need backups with error: {}", e);
          return Error();
        });
      })) {
    return Errorf("failed subscribe to domain backup create event with error: {}", err);
  }
  if (Error err = p_.Events->SubscribeDomainRestoreTaskCreated([this, logged](int64_t, int64_t task) {
        logged("run restore task for domain", "finish restore task for domain",
               [this, task](model::DBContext& c) { return RunRestoreTask(c, task); });
      })) {
    return Errorf("failed subscribe to domain restote task created event with error: {}", err);
  }
  if (Error err = p_.Events->SubscribeDomainMakeBackupTaskCreated([this, logged](int64_t, int64_t task) {
        logged("start make backup for domain", "finish make backup for domain",
               [this, task](model::DBContext& c) { return RunMakeBackupTask(c, task); });
      })) {
    return Errorf("failed subscribe to domain make backup task created event with error: {}", err);
  }
  if (Error err = p_.Events->SubscribeDomainDeleted([this, logged](int64_t domain) {
        logged("start handle deleted domain event", "finish handle deleted domain event",
               [this, domain](model::DBContext& c) { return DeleteDomainBackups(c, domain); });
      })) {
    return Errorf("failed subscribe to domain deleted event with error: {}", err);
  }
  {
    // Runs before the cron function is registered, because a pass puts new tasks in "queue", and
    // the marking takes queued tasks on unlocked domains for leftovers of a stop.
    auto ctx = appcontext::NewAppContext(Context::Background(), p_.Log);
    if (Error err = markInterruptedTasks(*ctx)) return Errorf("failed mark interrupted backup tasks: {}", err);
  }
  p_.Log.WithField("service", std::string("backup_service")).Debug("start domain backups schedule job");
  Error err = p_.Cron->RegisterFuncForJobTypeAndRunRelatedJobs(std::string(kJobType), [this](const model::CronJob& job) {
    auto hours = IntervalOf(job.Meta);
    if (!hours) {
      return Errorf("failed get interval from backup cron job, with error: {}",
                    Errorf("failed decode backup shedule job meta with error: {}", hours.error()));
    }
    // Checked before the pass is entered in passes_, so a schedule with an unusable interval
    // leaves no entry behind. runPass repeats the check because MakeBackupsForDomains calls it
    // directly.
    if (!IntervalInRange(*hours)) {
      return Errorf("failed get interval from backup cron job, with error: {}", NewError("incorrect interval value"));
    }
    // The pass waits between its chunks: it ends with the cron manager's stop, or once the
    // schedule is deleted.
    auto [run, end] = WithCancel(p_.Cron->RunContext());
    uint64_t pass = 0;
    {
      std::lock_guard g(passMu_);
      pass = nextPass_++;
      // Lets DeleteBackupSchedule find this pass and cancel it. The number keeps passes apart, so
      // each one removes its own entry and reads its own flag even if two overlap.
      passes_[pass] = {.End = end};
    }
    auto ctx = appcontext::NewAppContext(run, p_.Log);
    ctx->Log().Debug("start make backups for domains");
    const auto began = std::chrono::steady_clock::now();
    // A deletion through this instance ends the pass at once; one through another instance (the
    // schedule's row gone from the job table) when the pass next looks.
    auto scheduled = [this, pass] {
      auto c = appcontext::NewAppContext(Context::Background(), p_.Log);
      auto job = p_.Cron->GetJobByID(*c, std::string(mb::kScheduleID));
      // Only a definite "not found" counts as deleted. A lookup that fails for another reason,
      // such as the database being away, lets the pass go on instead of dropping the remaining
      // domains.
      if (job || !Is(job.error(), store::ErrEntryNotFound())) return true;
      std::lock_guard g(passMu_);
      if (auto it = passes_.find(pass); it != passes_.end()) it->second.ScheduleDeleted = true;
      return false;
    };
    Error e = runPass(*ctx, *hours, scheduled);
    bool deleted = false;
    {
      std::lock_guard g(passMu_);
      // The flag is read and the entry removed under one lock, so a deletion either marks this
      // pass before the reading or no longer finds it.
      deleted = passes_[pass].ScheduleDeleted;
      passes_.erase(pass);
    }
    end();
    // A cancelled pass is a normal end only if the schedule was deleted. The same error after the
    // cron manager's stop has no flag set and is returned as it is, and so are other errors of a
    // pass whose schedule was deleted.
    if (deleted && e && Is(e, ErrCanceled())) {
      ctx->Log().Debug("the backup schedule was deleted: its pass ends");
      e = {};
    }
    log::LogWithError(ctx->Log().WithField("elapsed time", log::FormatDuration(std::chrono::steady_clock::now() - began)),
                      e, "finish make backups for domains");
    return e;
  });
  if (err) {
    return Errorf("failed set up backup func and start cron jobs for global backup with error: {}",
                  Errorf("failed register add backup job func and start related jobs: {}", err));
  }
  return {};
}

// Tasks a stop left in "queue" or "running", on domains whose lock nobody holds, end in "error".
// A lock still held at start may be one the stopped process never gave back: its tasks are looked
// at again until the lock is gone (it lapses within the hour).
Error Service::markInterruptedTasks(model::DBContext& ctx) {
  // One query reads both tables, with a literal in the first column that tells which table a row
  // came from. Ids alone would not do, as a make task and a restore task may have the same one.
  auto rows = p_.Store->GetRunnerDB().Select<std::tuple<std::string, int64_t, int64_t>>(pg::Statement::Dynamic(
      "SELECT 'make', id, domain_id FROM domain_make_backup_tasks WHERE status IN ('queue', 'running') UNION ALL "
      "SELECT 'restore', id, domain_id FROM domain_backup_restore_tasks WHERE status IN ('queue', 'running')"));
  if (!rows) return rows.error();
  std::vector<LeftTask> left;
  for (const auto& [kind, id, domain] : *rows) left.push_back({.Make = kind == "make", .ID = id, .DomainID = domain});
  auto held = markInterrupted(ctx, std::move(left));
  // The first look runs within the start, so its failure fails StartSubServices. Later looks run
  // on the thread below, where a failure is logged and tried again.
  if (!held) return held.error();
  if (held->empty()) return {};
  // Started only if some tasks are left on locked domains, and joined by the destructor. The
  // assignment needs recheck_ to hold no running thread, as std::thread ends the program when a
  // joinable one is assigned over.
  recheck_ = std::thread([this, tasks = std::move(*held)]() mutable {
    auto c = appcontext::NewAppContext(Context::Background(), p_.Log);
    while (!tasks.empty() && pause(p_.InterruptedRecheck)) {
      // The list is passed as a copy, so that a failed look leaves it whole for the next round.
      // After a successful one it shrinks to the tasks whose domains are still locked, and the
      // thread ends when none remain.
      auto still = markInterrupted(*c, tasks);
      if (!still) {
        c->Log().WithField("error", still.error().Message()).Error("failed mark interrupted backup tasks");
        continue;
      }
      tasks = std::move(*still);
    }
  });
  return {};
}

// Returns the tasks it could not judge because their domain is locked; the rest are marked, or
// were already finished. A lock that exists may belong to work still running on another instance,
// so its tasks must not be marked. An error ends the look early, and tasks marked before it stay
// marked.
Result<std::vector<Service::LeftTask>> Service::markInterrupted(model::DBContext& ctx, std::vector<LeftTask> tasks) {
  std::vector<LeftTask> held;
  for (const auto& t : tasks) {
    auto locked = p_.Locker->IsLocked(ctx.GetContext(), std::to_string(t.DomainID));
    if (!locked) return Fail(locked.error());
    if (*locked) {
      held.push_back(t);
      continue;
    }
    // Only while still unfinished: another instance may have ended it meanwhile.
    auto n = p_.Store->GetRunnerDB().Exec(t.Make ? kMarkMake : kMarkRestore, t.ID, std::string(kInterrupted));
    if (!n) return Fail(n.error());
    // Only a make leaves a backup behind, so restore tasks skip this. A count of 0 means the task
    // had ended by itself in the meantime, and then nothing was cut off.
    if (t.Make && *n > 0) {
      if (Error err = deleteEmptyBackups(ctx, t.DomainID)) return Fail(err);
    }
  }
  return held;
}

// A make cut off by a stop leaves the backup it began without an archive: no backup at all. Under
// the domain's lock, so that no make fills one meanwhile; one a restore names stays with its task.
Error Service::deleteEmptyBackups(model::DBContext& ctx, int64_t domainID) {
  auto lock = lockDomain(ctx, domainID, NewError(kLocked), "failed lock backup delete operation with error: {}");
  if (!lock) {
    // Another instance's work on the domain began meanwhile: the empty backups wait for the next start.
    ctx.Log().WithFields({{"domainId", domainID}, {"error", lock.error().Message()}}).Warn("empty backups kept");
    return {};
  }
  auto all = backups_->ListDomainBackupsNotCheckExist(ctx, domainID);
  if (!all) return Errorf("failed list domain backups with error: {}", all.error());
  for (const auto& b : *all) {
    auto nodes = backups_->ListDomainNodeBackups(ctx, b.ID);
    if (!nodes) return Errorf("failed list domain node backups; {}", nodes.error());
    if (!nodes->empty()) continue;
    // These are all the statuses a stored task can have, so any restore task, finished or not,
    // keeps the backup. A shorter list would let deleteBackup remove the history of a restore
    // along with it.
    auto named = backups_->IsExistRestoreTasksInStatusForBackup(
        ctx, b.ID, {kQueue, kRunning, "done", "warning", "error"});
    if (!named) return Errorf("failed check exist restore tasks for backup from store with error: {}", named.error());
    if (*named) continue;
    if (Error err = deleteBackup(ctx, b)) return err;
    ctx.Log().WithFields({{"domainId", domainID}, {"backupId", b.ID}}).Info("deleted a backup an interrupted make left empty");
  }
  return {};
}

// One of the three permissions is enough to look at backups. The checks stop at the first that
// passes; if none does, the error of the last one is returned.
Error Service::canViewBackups(model::DBContext& ctx, const model::User& user) {
  Error last;
  for (const char* perm : {"domainBackupDownload", "editDomainBackupUpdate", "domainBackupRestore"}) {
    last = p_.Perms->CheckPerm(ctx, user, perm);
    if (!last) return {};
  }
  return last;
}

// ---- making ----

Result<mb::DomainMakeBackupTask> Service::CreateManualMakeBackupTask(model::DBContext& ctx, const model::User& user,
                                                                     int64_t domainID) {
  // The domain is looked up before the permission is checked, so a missing domain is answered as
  // "not found" even to a user who may not make backups.
  auto d = p_.Store->GetActiveByID(ctx, domainID);
  if (!d) return Fail(Is(d.error(), store::ErrEntryNotFound()) ? DomainNotFound() : d.error());
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupUpdate")) return Fail(err);
  return CreateMakeBackupTask(ctx, domainID, true);
}

// Stores a task and announces it without waiting for the backup. The lock is only looked at here,
// to refuse early while other work on the domain goes on; makeDomainBackup takes it. If other work
// starts in between, the task is created and then ends in "error".
Result<mb::DomainMakeBackupTask> Service::CreateMakeBackupTask(model::DBContext& ctx, int64_t domainID, bool manual) {
  auto locked = p_.Locker->IsLocked(ctx.GetContext(), std::to_string(domainID));
  if (!locked) return Fail(Errorf("failed check domain backup operation locking with error: {}", locked.error()));
  if (*locked) {
    return Fail(NotFound("error.domain.backup.busy.current",
                         "make backup operation is locked for current domain, please try again later"));
  }
  mb::DomainMakeBackupTask task{.DomainID = domainID, .Status = kQueue, .CreateTime = Time::Now(), .IsManual = manual};
  // Two creations at once (a double click, the schedule beside a user) test and store one after
  // the other.
  Error made = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    // Serialises creations of one kind for one domain, so that the test and the insert below act
    // as one step. Without it two requests could both see no active task and both store one.
    // CreateRestoreTask passes "restore", so makes and restores do not wait for each other here;
    // the domain's lock separates them when they run.
    if (Error err = backups_->LockTaskCreation(tx, "make", domainID)) {
      return Errorf("failed check exist make backup tasks from store with error: {}", err);
    }
    auto active = backups_->IsExistMakeBackupTasksInStatus(tx, domainID, {kRunning, kQueue});
    if (!active) return Errorf("failed check exist make backup tasks from store with error: {}", active.error());
    if (*active) {
      return NotFound("error.exist.active.domain.make.backup.task", "exist active(running or queue) make backup tasks");
    }
    if (Error err = backups_->CreateDomainMakeBackupTask(tx, task)) {
      return Errorf("failed save make backup task in store with error: {}", err);
    }
    return {};
  });
  if (made) return Fail(made);
  // Published after the transaction has ended, because the subscriber reads the task by its id on
  // another thread and would not find a row that is not committed yet.
  p_.Events->PublishDomainMakeBackupTaskCreated(ctx, domainID, task.ID);
  return task;
}

Result<std::vector<mb::DomainMakeBackupTask>> Service::ListDomainMakeBackupTasks(model::DBContext& ctx,
                                                                                 const model::User& user,
                                                                                 int64_t domainID) {
  auto d = p_.Store->GetActiveByID(ctx, domainID);
  if (!d) return Fail(Is(d.error(), store::ErrEntryNotFound()) ? DomainNotFound() : d.error());
  if (Error err = canViewBackups(ctx, user)) return Fail(err);
  auto tasks = backups_->ListDomainMakeBackupTasks(ctx, domainID);
  if (!tasks) return Fail(Errorf("failed list domain make backup tasks with error: {}", tasks.error()));
  return tasks;
}

Error Service::DeleteMakeBackupTasks(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupUpdate")) return err;
  // An empty list is a success, but only for a caller who has the permission, as the check comes
  // first.
  if (ids.empty()) return {};
  if (Error err = backups_->DeleteMakeBackupTasks(ctx, ids)) return Errorf("failed delete make backup tasks with error: {}", err);
  return {};
}

// The next status follows from the status in the task passed in, not from a fresh read, so the
// caller has to keep its copy up to date between two calls. Only the write is retried; an event
// that does not fit the status fails before the database is touched.
Error Service::makeTaskStatus(model::DBContext& ctx, const mb::DomainMakeBackupTask& task, const std::string& event,
                              const std::string& message, int64_t backupID) {
  auto next = fsm_->DoTransitions(task.Status, event);
  if (!next) return Errorf("failed change make task status with error: {}", next.error());
  return writeStatus([&] {
    return backups_->UpdateMakeBackupTask(ctx, task.ID, {.Status = *next, .Message = message, .BackupID = backupID});
  });
}

// Runs one task from "queue" to its final status. A make that fails on all nodes ends in "error",
// one that fails on some in "warning", and one without failures in "done". The returned error
// covers failed makes and failed status writes; a partial backup counts as success here and keeps
// its failures in the task's message.
Error Service::RunMakeBackupTask(model::DBContext& ctx, int64_t taskID) {
  auto task = backups_->GetDomainMakeBackupTaskByID(ctx, taskID);
  if (!task) {
    if (Is(task.error(), store::ErrEntryNotFound())) return Errorf("make backup task with id {} not found", taskID);
    return Errorf("failed get make backup task from store with error: {}", task.error());
  }
  if (Error err = makeTaskStatus(ctx, *task, "run", "", 0)) {
    return Errorf("failed update make task status for domain {} with error: {}", task->DomainID, err);
  }
  // The stored status has changed, and the copy has to follow: "finish", "finishWithError" and
  // "error" start only from "running".
  task->Status = kRunning;
  auto made = makeDomainBackup(ctx, task->DomainID, task->IsManual);
  Error written;
  if (!made) {
    // When this write succeeds the make's own error is returned. When it fails, control falls
    // through to the check below and the write's error is returned in its place.
    written = makeTaskStatus(ctx, *task, "error", made.error().Message(), 0);
    if (!written) return Errorf("failed make backup for domain with {} with error: {}", task->DomainID, made.error());
  } else if (made->Complete) {
    written = makeTaskStatus(ctx, *task, "finish", "", made->Backup.ID);
  } else {
    written = makeTaskStatus(ctx, *task, "finishWithError", made->Message, made->Backup.ID);
  }
  if (written) return Errorf("failed update make task status for domain {} with error: {}", task->DomainID, written);
  // Announced once the domain's lock is free, so that the retention it starts can take it.
  if (made) p_.Events->PublishDomainBackupCreated(ctx, made->Backup.ID);
  return {};
}

// Holds the domain's lock until it returns, which covers the copying from all nodes. A manual
// backup is also marked as one to keep. The result tells a full backup from a partial one by
// Complete, and Message then names the failed nodes.
Result<Service::MadeBackup> Service::makeDomainBackup(model::DBContext& ctx, int64_t domainID, bool manual) {
  auto lock = lockDomain(ctx, domainID, NewError(fmt::format("domain: {} locked skip create backup", domainID)),
                         "failed lock backup operation with error: {}");
  if (!lock) return Fail(lock.error());
  auto domain = p_.Store->GetActiveByID(ctx, domainID);
  if (!domain) {
    Error why = Is(domain.error(), store::ErrEntryNotFound()) ? apperror::NewDomainWithIDNotFound(domainID)
                                                             : domain.error();
    return Fail(Errorf("failed get domain with error:{}", why));
  }
  auto nodes = p_.Nodes->ListZrpDomainConnectionsGroupByNodes(ctx, domainID);
  if (!nodes) return Fail(Errorf("failed list domain conns group by nodes: {}", nodes.error()));
  MadeBackup out;
  out.Backup = {.Title = domain->Name, .CreateTime = Time::Now(), .DomainID = domainID, .IsNeedKeep = manual,
                .IsManual = manual};
  // The row comes first because each node backup refers to its id. A stop after this point can
  // leave the row with no node backups, which deleteEmptyBackups clears at a later start.
  if (Error err = backups_->CreateDomainBackup(ctx, out.Backup)) return Fail(Errorf("failed save domain backup to store: {}", err));

  std::mutex mu;
  std::vector<mb::NodeBackup> made;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::shared_ptr<model::ConnectionInfo>>> picked;
  for (const auto& [name, conns] : *nodes) {
    // One connection per node is enough, picked at random among those open. Nodes without a
    // connection are left out and do not count as failures.
    if (!conns.empty()) picked.emplace_back(name, util::GetRandomEntityFrom<std::shared_ptr<model::ConnectionInfo>>(conns));
  }
  // At most ten nodes at once.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // Starts no more threads than there are nodes: 3 nodes give 3 workers, 25 give 10, which take
  // the next node as they become free. With no nodes no thread starts, and the empty result is
  // handled after the joins.
  for (size_t w = 0; w < std::min<size_t>(10, picked.size()); ++w) {
    workers.emplace_back([&] {
      auto wctx = appcontext::NewAppContext(ctx.GetContext(), ctx.Log());
      // The atomic increment hands each index to exactly one worker. Every worker takes one index
      // past the end before it stops, which is why the bound is tested after the increment.
      for (size_t i; (i = next++) < picked.size();) {
        const auto& [nodeName, connPtr] = picked[i];
        const auto& conn = *connPtr;
        auto log = ctx.Log().WithField("connKey", conn.ConnKey).WithField("nodeName", nodeName);
        log.Debug("start make backup for vms server");
        auto node = makeNodeBackup(*wctx, *domain, out.Backup.ID, conn);
        // Taken only after the node's copy is finished, so the slow transfers run side by side and
        // just the two result lists are guarded.
        std::lock_guard g(mu);
        if (node) {
          made.push_back(std::move(*node));
          log.Debug("backup for vms server created success");
        } else {
          failures.push_back(fmt::format("failed make backup for node: {}: {}", nodeName, node.error().Message()));
          log.WithField("error", node.error().Message()).Error("failed make backup for vms server");
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // Covers both the case where every node failed and the case where none was connected. The row is
  // removed because a backup without archives cannot be restored; if that removal fails, it is
  // logged and the make's own error is still the one returned.
  if (made.empty()) {
    if (Error err = backups_->DeleteDomainBackup(ctx, out.Backup.ID)) {
      ctx.Log().WithField("domainBackupId", out.Backup.ID).WithField("error", err.Message())
          .Error("failed delete domain backup from store during rollback");
    }
    return Fail(NewError("make backup failed for all active domain servers"));
  }
  // With three nodes of which one failed, Message holds one line and Complete is false, so the
  // task ends in "warning" while the two good archives stay usable.
  out.Message = fmt::format("{}", fmt::join(failures, "\n"));
  out.Complete = failures.empty();
  return out;
}

// Has the node build its archive, copies it into the file store and then records it. The size the
// node reports chooses the way: up to kSinglePartBytes in one request, above that in parts.
Result<mb::NodeBackup> Service::makeNodeBackup(model::DBContext& ctx, const model::Domain& domain, int64_t backupID,
                                               const model::ConnectionInfo& conn) {
  auto info = p_.Nodes->MakeBackup(ctx, conn);
  if (!info) return Fail(Errorf("failed make backup for vms node with error: {}", info.error()));
  auto stored = info->SizeBytes <= kSinglePartBytes ? copySingle(ctx, domain, conn, *info) : copyPartial(ctx, domain, conn, *info);
  if (!stored) {
    // Quota errors are passed on without the "failed download" prefix, since the quota is the
    // reason and not the download.
    if (Is(stored.error(), uploader::ErrDailyQuotaExceeded()) || Is(stored.error(), uploader::ErrMonthlyQuotaExceeded())) {
      return Fail(stored.error());
    }
    return Fail(Errorf("failed download vms server backup file: {}", stored.error()));
  }
  mb::NodeBackup node{.DomainBackupID = backupID, .NodeName = info->NodeName, .FileKey = stored->Key,
                      .CreatedUTC = info->CreatedUTC, .HashMD5 = info->HashMD5Base64};
  // If the row cannot be saved, the stored file is deleted again. Later deletions find archives
  // through these rows, so a file without one would stay for good.
  if (Error err = backups_->CreateNodeBackup(ctx, node)) {
    if (Error undo = p_.Files->DeleteFile(ctx, stored->Key)) ctx.Log().WithError(err).Error("failed delete file during rollback");
    return Fail(Errorf("failed save vms server backup in store: {}", err));
  }
  return node;
}

namespace {

// The characters a file record keeps of a name.
constexpr size_t kFileNameCharacters = 256;

// Fills what both copy methods have in common. UploadedSize starts as the size the node reported;
// the callers replace it with the bytes they actually send.
model::FileInfo ArchiveInfo(const model::Domain& domain, const model::NodeBackupInfo& info) {
  model::FileInfo f;
  // The name the server gave its archive is only shown: a longer one than the record keeps, or
  // one with bytes no text column takes (NUL, no UTF-8), does not cost the server's backup.
  std::string name = util::CleanUTF8(info.FileName);
  std::erase(name, '\0');
  // The cut comes after the cleaning, so bytes that are dropped do not use up the 256 characters.
  f.OriginalName = std::string(utf8::Prefix(name, kFileNameCharacters));
  f.MimeType = "application/zip";
  f.UploadedSize = info.SizeBytes;
  f.DomainID = domain.ID;
  f.StorageLimitType = "renewable";
  f.CreationTime = Time::Now();
  return f;
}

}  // namespace

// Copies an archive in one request, keeping it whole in memory. The hash is checked before the
// upload, so a damaged copy does not reach the file store and needs no rollback.
Result<model::FileInfo> Service::copySingle(model::DBContext& ctx, const model::Domain& domain,
                                            const model::ConnectionInfo& conn, const model::NodeBackupInfo& info) {
  auto piece = p_.Nodes->PartialDownloadBackup(ctx, conn, 0, info.SizeBytes);
  if (!piece) return Fail(Errorf("failed download vms server backup zip: {}", piece.error()));
  // More bytes than the node announced means the archive is not the one described by info, so the
  // copy is refused. A shorter answer is not caught here but by the hash below.
  if (piece->More) return Fail(Errorf("error partial backup download for size: {}", info.SizeBytes));
  MD5 md5;
  if (Error err = md5.Add(piece->Bytes)) return Fail(Errorf("failed calc md5 hash: {}", err));
  auto sum = md5.Base64();
  if (!sum) return Fail(Errorf("failed calc md5 hash: {}", sum.error()));
  if (!SameHash(*sum, info.HashMD5Base64)) return Fail(NewError("wrong hash for downloaded file"));
  // The reader only views the bytes, so piece has to stay alive and unchanged until UploadFile has
  // returned.
  io::ViewReader body(piece->Bytes);
  model::FileInfo f = ArchiveInfo(domain, info);
  f.UploadedSize = static_cast<int64_t>(piece->Bytes.size());
  auto stored = p_.Files->UploadFile(ctx, {.FileType = "backupZip", .Body = &body, .FileInfo = f});
  if (!stored) {
    if (Is(stored.error(), uploader::ErrDailyQuotaExceeded()) || Is(stored.error(), uploader::ErrMonthlyQuotaExceeded())) {
      // Audit is optional, so a service built without it still reports the quota error to its
      // caller and just leaves no audit message.
      if (p_.Audit) {
        auto msg = model::NewAuditMessage("audit.uploader.quota.exceeded");
        msg->SetDomainID(domain.ID);
        msg->WithAdditionalParam("domainName", loose::Value(domain.Name));
        p_.Audit->LogUserAction(ctx, *msg);
      }
      return Fail(stored.error());
    }
    return Fail(Errorf("failed upload backupZip file to uploader with error: {}", stored.error()));
  }
  return stored;
}

// Streams an archive larger than one part: pieces from the node are hashed, gathered and uploaded
// part by part, and the upload is committed only after the total size and the hash have matched.
// At most about one part is held in memory, provided the node answers with no more than it was
// asked for.
Result<model::FileInfo> Service::copyPartial(model::DBContext& ctx, const model::Domain& domain,
                                             const model::ConnectionInfo& conn, const model::NodeBackupInfo& info) {
  // Tested before each piece, so a request in progress is not cut short. It also bounds a node
  // that keeps answering with empty pieces and More set, which would otherwise loop without
  // advancing.
  const auto deadline = std::chrono::steady_clock::now() + 30min;
  MD5 md5;
  // The variable total is both the offset of the next piece and the size compared at the end. The
  // variable index is the number of the last part sent, starting at 1, with 0 meaning that no
  // upload has begun.
  int64_t total = 0, index = 0;
  std::optional<model::FileInfo> stored;
  bool committed = false;
  // An upload begun and not committed (the tunnel cut, a wrong size or hash) is deleted again, so
  // that it holds neither a file nor the domain's quota.
  struct Unfinished {
    // These are references, so the destructor sees the values at the time of the return and not
    // those at construction. It is declared after the variables it refers to and therefore
    // destroyed before them.
    Service& s;
    model::DBContext& ctx;
    const std::optional<model::FileInfo>& stored;
    const bool& committed;
    ~Unfinished() {
      if (!stored || committed) return;
      if (Error err = s.p_.Files->DeleteUnfinishedFile(ctx, stored->Key)) {
        ctx.Log().WithField("error", err.Message()).Error("failed delete unfinished backup file");
      }
    }
  } unfinished{*this, ctx, stored, committed};
  // The agent may answer a piece with fewer bytes than asked; its pieces are gathered into parts of
  // kSinglePartBytes (the last may be shorter), as object storage joins no smaller part but the last.
  std::string part;
  // Sends what is gathered as the upload's next part (its first begins the upload).
  auto send = [&]() -> Error {
    ++index;
    const auto size = static_cast<int64_t>(part.size());
    io::ViewReader body(part);
    // The first part goes with the file's full record and the expected total size; the answer
    // brings the key that later parts and the commit need. If this call fails, stored remains
    // empty and there is nothing to clean up.
    if (index == 1) {
      model::FileInfo f = ArchiveInfo(domain, info);
      f.TargetSize = info.SizeBytes;
      f.UploadedSize = size;
      f.PartIndex = 1;
      auto started = p_.Files->InitPartialFileUpload(ctx, {.FileType = "backupZip", .Body = &body, .FileInfo = f});
      if (!started) return Errorf("failed init partial upload for vms server backup file: {}", started.error());
      stored = std::move(*started);
    } else if (Error err = p_.Files->PartialFileUpload(
                   ctx, {.Key = stored->Key, .Index = index, .PartSize = size, .Body = &body, .IsLegacyAPI = false})) {
      return Errorf("failed partial upload for vms server backup file: {}", err);
    }
    // Cleared only after the upload call has returned, because body is a view of this buffer.
    part.clear();
    return {};
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail(NewError("backup download stopped by timer"));
    // Asks only for what the current part still lacks. For an archive of two and a half parts and
    // a node that answers in half parts, pieces 1 and 2 fill part 1, pieces 3 and 4 fill part 2,
    // and piece 5 goes out as the short last one. A full part has been sent and cleared by now, so
    // the length asked for is above zero.
    auto piece = p_.Nodes->PartialDownloadBackup(ctx, conn, total, kSinglePartBytes - static_cast<int64_t>(part.size()));
    if (!piece) return Fail(Errorf("failed download vms server backup zip file part: {}", piece.error()));
    const auto size = static_cast<int64_t>(piece->Bytes.size());
    if (Error err = md5.Add(piece->Bytes)) return Fail(Errorf("failed calc hash: {}", err));
    total += size;
    part += piece->Bytes;
    // The node still offers data although the announced size has been reached, so the sizes cannot
    // match any more; stopping here saves the rest of the transfer.
    if (piece->More && total >= info.SizeBytes) {
      return Fail(Errorf("wrong backup size downloaded in partial mode need {} bytes have {} bytes", info.SizeBytes, total));
    }
    // The last part goes however short; an empty one only when it is the upload's first.
    const bool last = !piece->More;
    if (static_cast<int64_t>(part.size()) >= kSinglePartBytes || (last && (!part.empty() || index == 0))) {
      if (Error err = send()) return Fail(err);
    }
    if (last) break;
  }
  // Catches an archive that ended early: More was false, but fewer bytes came than announced. The
  // parts already uploaded are removed by unfinished on this return, and likewise on the hash
  // errors below.
  if (total != info.SizeBytes) {
    return Fail(Errorf("wrong backup size downloaded need {} bytes have {} bytes", info.SizeBytes, total));
  }
  auto sum = md5.Base64();
  if (!sum) return Fail(Errorf("failed calc hash: {}", sum.error()));
  if (!SameHash(*sum, info.HashMD5Base64)) return Fail(NewError("wrong hash for downloaded file"));
  if (Error err = p_.Files->CommitPartialFileUpload(ctx, stored->Key, std::nullopt)) {
    return Fail(Errorf("failed commit partial upload vms server backup zip file: {}", err));
  }
  // Set only after the commit has succeeded; until then each return deletes the upload. The record
  // returned is the one from the first part, and the caller uses its key.
  committed = true;
  return *stored;
}

// ---- restoring ----

Result<mb::DomainBackupRestoreTask> Service::CreateRestoreTask(model::DBContext& ctx, const model::User& user,
                                                               int64_t backupID) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "domainBackupRestore")) return Fail(err);
  // Read outside the transaction to learn which domain's task creation has to be locked. The
  // backup may be deleted in between, so it is looked up again inside.
  auto b = backups_->GetDomainBackupByID(ctx, backupID);
  if (!b) {
    if (Is(b.error(), store::ErrEntryNotFound())) return Fail(NotFound("error.domain.backup.not.found", "backup for domain not found"));
    return Fail(Errorf("failed get domain backup from store with error: {}", b.error()));
  }
  mb::DomainBackupRestoreTask task{.DomainID = b->DomainID, .BackupID = backupID, .Status = kQueue, .CreateTime = Time::Now()};
  Error made = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    if (Error err = backups_->LockTaskCreation(tx, "restore", b->DomainID)) {
      return Errorf("failed check exist restore tasks from store with error: {}", err);
    }
    // A deletion of the backup under way ends first: the task is then refused as one of no backup.
    auto held = backups_->ShareDomainBackup(tx, backupID);
    if (!held) {
      if (Is(held.error(), store::ErrEntryNotFound())) return NotFound("error.domain.backup.not.found", "backup for domain not found");
      return Errorf("failed get domain backup from store with error: {}", held.error());
    }
    auto active = backups_->IsExistRestoreTasksInStatusForDomain(tx, b->DomainID, {kRunning, kQueue});
    if (!active) return Errorf("failed check exist restore tasks from store with error: {}", active.error());
    if (*active) {
      return NotFound("error.exist.active.domain.backup.restore.task", "exist active(running or queue) restore tasks");
    }
    if (Error err = backups_->CreateDomainBackupRestoreTask(tx, task)) {
      return Errorf("failed save backup restore task in store with error: {}", err);
    }
    return {};
  });
  if (made) return Fail(made);
  // As with make tasks, the event follows the transaction, since the handler loads the task by its
  // id.
  p_.Events->PublishDomainRestoreTaskCreated(ctx, b->DomainID, task.ID);
  return task;
}

Error Service::DeleteRestoreTask(model::DBContext& ctx, const model::User& user, int64_t taskID) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "domainBackupRestore")) return err;
  auto task = backups_->GetDomainBackupRestoreTaskByID(ctx, taskID);
  if (!task) {
    if (Is(task.error(), store::ErrEntryNotFound())) {
      return apperror::NewNotFoundError("error.not.found", fmt::format("task with id {} not found", taskID), task.error())
          .Err();
    }
    return Errorf("failed get restore task from store with error: {}", task.error());
  }
  // The state machine serves only as a guard here: the resulting state is not stored, because the
  // row itself is deleted. A running restore is refused, so its task is still there when the
  // result is written.
  auto next = fsm_->DoTransitions(task->Status, "delete");
  if (!next) {
    if (Is(next.error(), fsm::ErrWrongTransition())) {
      return NotFound("error.wrong.status.for.delete", "task cant delete in current status", next.error());
    }
    return Errorf("failed made task status transition with error: {}", next.error());
  }
  if (Error err = backups_->DeleteDomainRestoreTask(ctx, taskID)) return Errorf("failed delete restore task with error: {}", err);
  return {};
}

Result<std::vector<mb::DomainBackupRestoreTask>> Service::ListBackupRestoreTasks(model::DBContext& ctx,
                                                                                 const model::User& user,
                                                                                 std::optional<int64_t> domainID) {
  if (Error err = canViewBackups(ctx, user)) return Fail(err);
  // Without a domain the answer is an empty list, not the tasks of all domains.
  if (!domainID) return std::vector<mb::DomainBackupRestoreTask>{};
  auto tasks = backups_->ListDomainBackupRestoreTasks(ctx, *domainID);
  if (!tasks) return Fail(Errorf("failed list domain backup restore tasks with error: {}", tasks.error()));
  return tasks;
}

// The restore counterpart of makeTaskStatus, with the same need for an up-to-date status in task.
// On "run" no message is handed to the store, while "finish" hands an empty one and "error" the
// cause.
Error Service::restoreTaskStatus(model::DBContext& ctx, const mb::DomainBackupRestoreTask& task, const std::string& event,
                                 std::optional<std::string> message) {
  auto next = fsm_->DoTransitions(task.Status, event);
  if (!next) return Errorf("failed change restore task status with error: {}", next.error());
  if (Error err = writeStatus([&] {
        return backups_->UpdateDomainRestoreTaskByParams(ctx, task.ID, {.Status = *next, .Message = message});
      })) {
    return Errorf("failed upadate restore task status in store with error: {}", err);
  }
  return {};
}

// Follows the same path as RunMakeBackupTask, with no partial outcome: if one node fails, the
// whole task ends in "error", even when other nodes were restored.
Error Service::RunRestoreTask(model::DBContext& ctx, int64_t taskID) {
  auto task = backups_->GetDomainBackupRestoreTaskByID(ctx, taskID);
  if (!task) {
    if (Is(task.error(), store::ErrEntryNotFound())) {
      return apperror::NewNotFoundError("error.not.found", fmt::format("task with id {} not found", taskID), task.error())
          .Err();
    }
    return Errorf("failed get restore task from store with error: {}", task.error());
  }
  if (Error err = restoreTaskStatus(ctx, *task, "run", std::nullopt)) {
    return Errorf("failed update restore task status for domain {} with error: {}", task->DomainID, err);
  }
  task->Status = kRunning;
  if (Error failed = restoreBackup(ctx, *task)) {
    if (Error err = restoreTaskStatus(ctx, *task, "error", failed.Message())) {
      return Errorf("failed update restore task status for domain {} with error: {}", task->DomainID, err);
    }
    return Errorf("failed restore backup with id {} for domain with {} with error: {}", task->BackupID, task->DomainID,
                  failed);
  }
  if (Error err = restoreTaskStatus(ctx, *task, "finish", std::string())) {
    return Errorf("failed change restore task status for domain {} with error: {}", task->DomainID, err);
  }
  return {};
}

// Restores one node after another while holding the domain's lock. Nodes of the backup that are
// not connected are skipped; it fails before touching any node if none is left.
Error Service::restoreBackup(model::DBContext& ctx, const mb::DomainBackupRestoreTask& task) {
  auto b = backups_->GetDomainBackupByID(ctx, task.BackupID);
  if (!b) {
    if (Is(b.error(), store::ErrEntryNotFound())) return Errorf("backup with id {} not found in store: {}", task.BackupID, b.error());
    return Errorf("failed get backup with id {} from store", task.BackupID);
  }
  auto nodes = backups_->ListDomainNodeBackups(ctx, b->ID);
  if (!nodes) return Errorf("failed list node backups from store: {}", nodes.error());
  if (nodes->empty()) return NewError("node backups not found");
  auto lock = lockDomain(ctx, b->DomainID, NewError(kLocked), "failed lock backup restore operation with error: {}");
  if (!lock) return lock.error();
  auto conns = p_.Nodes->ListZrpDomainConnectionsGroupByNodes(ctx, b->DomainID);
  if (!conns) return Errorf("failed list domain conns group by nodes: {}", conns.error());
  // Ordered by node name, so the choice of the first node below does not depend on the order the
  // store returned. Each name has one entry, and a repeated name keeps the last backup listed.
  std::map<std::string, std::pair<mb::NodeBackup, std::shared_ptr<model::ConnectionInfo>>> plan;
  for (const auto& n : *nodes) {
    auto it = conns->find(n.NodeName);
    if (it == conns->end() || it->second.empty()) {
      ctx.Log().WithField("nodeName", n.NodeName).Debug("skip restore for node, not connected");
      continue;
    }
    plan[n.NodeName] = {n, util::GetRandomEntityFrom<std::shared_ptr<model::ConnectionInfo>>(it->second)};
  }
  if (plan.empty()) return NewError("not found backups for connected nodes");
  std::vector<std::string> names;
  for (const auto& [name, _] : plan) names.push_back(name);
  // Recorded before the first node is touched, so that the task shows which nodes were chosen even
  // if the restore fails. If this write fails, nothing is restored.
  if (Error err = backups_->UpdateDomainRestoreTaskByParams(ctx, task.ID, {.RestoreNodes = names})) {
    return Errorf("failed update nodes for restore task with error: {}", err);
  }
  std::vector<std::string> failed;
  bool first = true;
  for (const auto& [name, entry] : plan) {
    // For connected nodes a, b and c, node a gets "all" and the other two get "local". Exactly one
    // node per restore is sent "all".
    const std::string type = first ? "all" : "local";
    first = false;
    auto log = ctx.Log().WithField("nodeName", name);
    log.Debug("start restore for node");
    // The lambda turns the steps for one node into a single error, so a failure is noted and the
    // loop goes on with the next node instead of leaving the method.
    Error err = [&]() -> Error {
      auto bytes = p_.Files->DownloadFile(entry.first.FileKey);
      if (!bytes) return Errorf("failed download backup file from file store: {}", bytes.error());
      model::NodeBackupInfo info{.NodeName = entry.first.NodeName, .HashMD5Base64 = entry.first.HashMD5};
      if (Error e = p_.Nodes->RestoreBackup(ctx, *entry.second, type, info, std::move(*bytes))) {
        return Errorf("failed restore backup on vms with error: {}", e);
      }
      return {};
    }();
    if (err) {
      log.WithField("error", err.Message()).Error("failed restore backup for node");
      failed.push_back(name);
    }
    log.Debug("finish restore for node");
  }
  // One failed node is enough to fail the task. The message lists only the names; the causes are
  // in the log entries written above.
  if (!failed.empty()) {
    return Errorf("restore failed for nodes: {} see logs for more information", fmt::join(failed, ", "));
  }
  return {};
}

// ---- backups ----

Result<std::vector<mb::DomainBackup>> Service::ListDomainBackups(model::DBContext& ctx, const model::User& user,
                                                                 int64_t domainID) {
  if (Error err = canViewBackups(ctx, user)) return Fail(err);
  auto list = backups_->ListDomainBackups(ctx, domainID);
  if (!list) return Fail(Errorf("failed list domain backups with error: {}", list.error()));
  // The node names are not part of the list query and are fetched backup by backup, which costs
  // one more query for each. A failure on one of them fails the whole list.
  for (auto& b : *list) {
    auto names = backups_->ListDomainBackupNodeNames(ctx, b.ID);
    if (!names) return Fail(Errorf("failed get domain backup node names: {}", names.error()));
    b.AffectedNodes = std::move(*names);
  }
  return list;
}

Result<std::vector<mb::NodeBackup>> Service::ListNodeBackups(model::DBContext& ctx, const model::User& user,
                                                             int64_t backupID) {
  if (Error err = canViewBackups(ctx, user)) return Fail(err);
  // Looked up first, so that an unknown backup gives an error and not an empty list of nodes.
  auto b = backups_->GetDomainBackupByID(ctx, backupID);
  if (!b) return Fail(Errorf("failed get backup with error: {}", b.error()));
  auto nodes = backups_->ListDomainNodeBackups(ctx, backupID);
  if (!nodes) return Fail(Errorf("failed list domain nodes backups with error: {}", nodes.error()));
  return nodes;
}

Result<std::string> Service::MakeNodeBackupDownloadLink(model::DBContext& ctx, const model::User& user,
                                                        int64_t nodeBackupID) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "domainBackupDownload")) return Fail(err);
  auto node = backups_->GetNodeBackupByID(ctx, nodeBackupID);
  if (!node) {
    if (Is(node.error(), store::ErrEntryNotFound())) {
      return Fail(NotFound("error.domain.node.backup.not.found", node.error().Message()));
    }
    return Fail(Errorf("failed get domain node backup from store with error: {}", node.error()));
  }
  // The result is used only as a check: a node backup whose backup cannot be read gets no link.
  auto b = backups_->GetDomainBackupByID(ctx, node->DomainBackupID);
  if (!b) return Fail(Errorf("failed get backup with error: {}", b.error()));
  return p_.Files->CreateLinks(node->FileKey).DownloadLink;
}

Error Service::UpdateDomainBackup(model::DBContext& ctx, const model::User& user, int64_t backupID,
                                  const mb::UpdateDomainBackupParams& params) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupUpdate")) return err;
  auto b = backups_->GetDomainBackupByID(ctx, backupID);
  if (!b) {
    if (Is(b.error(), store::ErrEntryNotFound())) return NotFound("error.domain.backup.not.found", "backup for domain not found");
    return Errorf("failed get domain backup from store with error: {}", b.error());
  }
  if (Error err = backups_->UpdateDomainBackup(ctx, backupID, params)) return Errorf("failed update domain backup with error: {}", err);
  // Runs only if the keep option was sent and is false, as that can make the backup one too many.
  // The pruning may take long, so it goes to the background with its own copy of the row, because
  // the request's locals are gone by then. The copy is older than the update, which does no harm
  // as RunRetention reads only its domain.
  if (params.IsNeedKeep && !*params.IsNeedKeep) {
    background([this, backup = *b](model::DBContext& c) {
      if (Error err = RunRetention(c, backup)) {
        c.Log().WithField("domainId", backup.DomainID).WithField("error", err.Message())
            .Error("failed delete backups after change is keep option");
      }
    });
  }
  return {};
}

Error Service::DeleteDomainBackup(model::DBContext& ctx, const model::User& user, int64_t backupID) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupUpdate")) return err;
  auto b = backups_->GetDomainBackupByID(ctx, backupID);
  if (!b) {
    if (Is(b.error(), store::ErrEntryNotFound())) return NotFound("error.domain.backup.not.found", "backup for domain not found");
    return Errorf("failed get domain backup from store with error: {}", b.error());
  }
  // A backup whose make is still filling it, or one a retention run is deleting, is not touched.
  auto lock = lockDomain(ctx, b->DomainID,
                         NotFound("error.domain.backup.busy.current", kLocked),
                         "failed lock backup delete operation with error: {}");
  // The lock lives to the end of the method, so it covers the archives and rows as well as the
  // check for restore tasks.
  if (!lock) return Errorf("failed delete domain backup with error: {}", lock.error());
  if (Error err = guardedDelete(ctx, *b)) return Errorf("failed delete domain backup with error: {}", err);
  return {};
}

// The backup's row is held from the test for restore tasks to its mark as being deleted, in one
// short transaction: a restore task made before is seen by the test, one asked for meanwhile waits
// and then finds the backup marked, as every later one does. The archives then go with no
// transaction held open while the upload service answers, and the rows after them. A deletion
// that fails on an archive leaves the backup marked (some of its archives may be gone already);
// sent again, it goes on.
Error Service::guardedDelete(model::DBContext& ctx, const mb::DomainBackup& backup) {
  Error marked = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    // Holding the row is what makes the test below reliable: CreateRestoreTask takes a share of
    // the same row before it stores a task, so no new one can slip in between the test and the
    // mark.
    if (Error e = backups_->LockDomainBackup(tx, backup.ID)) {
      if (Is(e, store::ErrEntryNotFound())) return NotFound("error.domain.backup.not.found", "backup for domain not found");
      return Errorf("failed lock domain backup with error: {}", e);
    }
    auto busy = backups_->IsExistRestoreTasksInStatusForBackup(tx, backup.ID, {kRunning, kQueue});
    if (!busy) return Errorf("failed check exist restore tasks for backup from store with error: {}", busy.error());
    if (*busy) {
      return NotFound("error.exist.active.domain.backup.restore.task",
                      fmt::format("exists run or queue restore tasks for backup {}", backup.ID));
    }
    if (Error e = backups_->MarkDomainBackupBeingDeleted(tx, backup.ID)) {
      return Errorf("failed mark domain backup as being deleted with error: {}", e);
    }
    return {};
  });
  if (marked) return marked;
  return deleteBackup(ctx, backup);
}

// The archives go before the rows because the rows hold the file keys. The other way round, a
// failure on an archive would leave a file that nothing refers to. It neither takes the domain's
// lock nor looks for restore tasks; callers that need either do it first.
Error Service::deleteBackup(model::DBContext& ctx, const mb::DomainBackup& backup) {
  if (Error e = deleteArchives(ctx, backup)) return e;
  return p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) { return deleteRows(tx, backup); });
}

Error Service::deleteArchives(model::DBContext& ctx, const mb::DomainBackup& backup) {
  auto nodes = backups_->ListDomainNodeBackups(ctx, backup.ID);
  if (!nodes) return Errorf("failed list domain node backups; {}", nodes.error());
  for (const auto& n : *nodes) {
    Error err = p_.Files->DeleteFile(ctx, n.FileKey);
    if (err && Is(err, store::ErrEntryNotFound())) {
      // The archive's record is gone, so its bytes went before it: an earlier deletion of this
      // backup got past this archive and stopped at a later one (a stop, the upload service away).
      ctx.Log().WithFields({{"backupId", backup.ID}, {"fileKey", n.FileKey}}).Warn("backup file already deleted");
      continue;
    }
    // Stops at the first real failure. The rows are then not touched, so the keys of the remaining
    // archives are kept for another attempt.
    if (err) return Errorf("failed delete backup file from file store with error: {}", err);
  }
  return {};
}

// Meant to run inside a transaction, so that a failure half-way takes back the deletions before
// it. Rows that refer to the backup go first and the backup itself last.
Error Service::deleteRows(model::DBContext& tx, const mb::DomainBackup& backup) {
  if (Error e = backups_->DeleteMakeBackupTasksForBackup(tx, backup.ID)) {
    return Errorf("failed delete make backup tasks {} from store with error: {}", backup.ID, e);
  }
  if (Error e = backups_->DeleteRestoreTasksForBackup(tx, backup.ID)) {
    return Errorf("failed delete backup tasks {} from store with error: {}", backup.ID, e);
  }
  if (Error e = backups_->DeleteNodeBackupsByDomainBackup(tx, backup.ID)) {
    return Errorf("failed delete node backups from store with error: {}", e);
  }
  if (Error e = backups_->DeleteDomainBackup(tx, backup.ID)) {
    return Errorf("failed delete backup {} from store with error: {}", backup.ID, e);
  }
  return {};
}

// Deletes the domain's surplus backups; of the backup passed in, only the domain id is used. A
// domain busy with other work gives an error here, and no later attempt is made for this call.
Error Service::RunRetention(model::DBContext& ctx, const mb::DomainBackup& backup) {
  auto lock = lockDomain(ctx, backup.DomainID, NewError(kLocked), "failed lock backup restore operation with error: {}");
  if (!lock) return lock.error();
  auto domain = p_.Store->GetActiveByID(ctx, backup.DomainID);
  if (!domain) return Errorf("failed get domain depth param from store: {}", domain.error());
  const int64_t keep = domain->BackupsMaxCount.value_or(0);
  // No count set: nothing is deleted by count.
  if (keep <= 0) return {};
  auto old = backups_->ListDomainBackupsToDelete(ctx, backup.DomainID, keep);
  if (!old) return Errorf("failed list old domain backups with error {}", old.error());
  if (old->empty()) ctx.Log().Debug("skip delete by loop, old backups not found");
  for (const auto& b : *old) {
    auto log = ctx.Log().WithField("backupId", b.ID);
    log.Debug("start delete backup");
    // A backup that cannot be deleted, for instance because a restore task for it is active, is
    // logged and the next one is tried. The method still returns success. It calls guardedDelete
    // and not DeleteDomainBackup, which would ask for the lock already held here.
    log::LogWithError(log, guardedDelete(ctx, b), "delete backup finish");
  }
  return {};
}

// Nobody asks again for a deleted domain's backups: those whose deletion failed (the upload service
// not listening yet at a start, the database away) are looked up and deleted again after a pause,
// a bounded number of times, while the service runs and the domain stays deleted.
Error Service::DeleteDomainBackups(model::DBContext& ctx, int64_t domainID) {
  // The pause doubles up to DeletionRetryMax. Starting at 10 seconds with a maximum of 60, the
  // waits would be 10, 20, 40, 60 and 60 seconds. DeletionAttempts counts the first round, so 3
  // attempts have 2 pauses.
  auto wait = p_.DeletionRetry;
  for (int tried = 1;; ++tried) {
    bool failed = false;
    Error err = [&]() -> Error {
      // The list is read again each round, so backups deleted earlier do not come back and only
      // the failed ones are left to try.
      auto all = backups_->ListDomainBackupsNotCheckExist(ctx, domainID);
      if (!all) return Errorf("failed list domain backups with error: {}", all.error());
      for (const auto& b : *all) {
        Error e = deleteBackup(ctx, b);
        failed = failed || e;
        log::LogWithError(ctx.Log().WithField("backupId", b.ID), e, "delete backup");
      }
      return {};
    }();
    // Ends on full success, on the last attempt or when the service stops during the pause. The
    // returned error is that of the listing; failures of single backups are counted in failed,
    // which asks for another round, and appear in the log.
    if ((!err && !failed) || tried >= p_.DeletionAttempts || !pause(wait)) return err;
    wait = std::min(wait * 2, p_.DeletionRetryMax);
    // A domain whose deletion was undone meanwhile keeps what it still has.
    if (auto live = p_.Store->GetActiveByID(ctx, domainID); live) {
      ctx.Log().WithField("domainId", domainID).Info("the domain is live again: its backups stay");
      return {};
    }
  }
}

// ---- schedule ----

Result<ScheduleJobParams> Service::GetBackupSchedule(model::DBContext& ctx, const model::User& user) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupSchedule")) return Fail(err);
  auto job = p_.Cron->GetJobByID(ctx, std::string(mb::kScheduleID));
  if (!job) {
    if (Is(job.error(), store::ErrEntryNotFound())) {
      return Fail(NotFound("error.schedule.not.found", job.error().Message()));
    }
    return Fail(Errorf("failed get schedule from store with error: {}", job.error()));
  }
  // A meta without the interval is reported as 0 hours, while one that cannot be read is an error.
  auto hours = IntervalOf(job->Meta);
  if (!hours) return Fail(Errorf("decode intervals error: {}", hours.error()));
  return ScheduleJobParams{.CronCode = job->CronCode, .TimeZone = job->Timezone.value_or(""), .IntervalHours = *hours};
}

Error Service::UpdateBackupSchedule(model::DBContext& ctx, const model::User& user, const ScheduleJobParams& params) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupSchedule")) return err;
  // The doubled braces are fmt's way to write a single one: an interval of 24 gives
  // {"intervalHours":24}, which IntervalOf reads back. The fixed id means there is a single
  // schedule, which an update replaces.
  model::CronJob job{.ID = std::string(mb::kScheduleID),
                     .Type = std::string(kJobType),
                     .CronCode = params.CronCode,
                     .Timezone = params.TimeZone,
                     .Meta = fmt::format("{{\"intervalHours\":{}}}", params.IntervalHours)};
  // A schedule the cron refuses (one it cannot read, an interval shorter than one second) is the
  // caller's mistake, answered with the cron's words before anything is stored.
  if (auto schedule = cron::ParseJobSchedule(job); !schedule) {
    return apperror::NewValidationError("error.bad.request", schedule.error().Message(), schedule.error());
  }
  auto found = p_.Cron->GetJobByID(ctx, job.ID);
  if (!found && Is(found.error(), store::ErrEntryNotFound())) {
    if (Error err = p_.Cron->CreateAndRunJob(job)) return Errorf("failed add job with ID: {} to cron with error: {}", job.ID, err);
  }
  if (Error err = p_.Cron->UpdateJob(job)) return Errorf("failed update schedule job with error: {}", err);
  return {};
}

Error Service::DeleteBackupSchedule(model::DBContext& ctx, const model::User& user) {
  if (Error err = p_.Perms->CheckPerm(ctx, user, "editDomainBackupSchedule")) return err;
  if (Error err = p_.Cron->DeleteJob(std::string(mb::kScheduleID))) {
    return Errorf("failed delete backup schedule job from cron manager with error: {}", err);
  }
  // A pass of the schedule that waits here for its next chunk makes no more tasks.
  std::lock_guard g(passMu_);
  // The flag has to be set for the cancelled pass to count as ended by the deletion and not by a
  // failure. The pass reads it under the same mutex, so it cannot see the cancellation without the
  // flag.
  for (auto& [_, pass] : passes_) {
    pass.ScheduleDeleted = true;
    pass.End();
  }
  return {};
}

// Translates the configured words into stored domain types and lists those domains. Words other
// than these three are ignored, and with none left the result is empty without a query.
Result<std::vector<model::Domain>> Service::domainsForBackup(model::DBContext& ctx) {
  std::vector<std::string> types;
  for (const auto& t : p_.DomainTypes) {
    if (t == "bridge") types.push_back("device/tunnel");
    if (t == "remote") types.push_back("vms/on-site");
    if (t == "datacenter") types.push_back("vms/managed");
  }
  if (types.empty()) return std::vector<model::Domain>{};
  auto all = p_.Store->ListAllDomainsByTypes(ctx, types);
  if (!all) return Fail(Errorf("failed list domains by types with error: {}", all.error()));
  std::vector<model::Domain> out;
  for (auto& d : *all) {
    if (d.Type != "device/tunnel") {
      out.push_back(std::move(d));
      continue;
    }
    auto device = p_.Store->GetTunnelDeviceByDomainID(ctx, d.ID);
    // A failed device lookup fails the whole list, so the pass makes no backups at this firing,
    // not even for domains of the other types.
    if (!device) return Fail(Errorf("failed get tunnel device by domain with error: {}", device.error()));
    if (device->Type && *device->Type == "bridge") out.push_back(std::move(d));
  }
  return out;
}

// Runs a pass that no stored schedule stands behind. With an empty function in place of the check,
// the waits are not cut into steps, and only the context can end the pass early.
Error Service::MakeBackupsForDomains(model::DBContext& ctx, int64_t intervalHours) {
  return runPass(ctx, intervalHours, nullptr);
}

Error Service::runPass(model::DBContext& ctx, int64_t intervalHours, const std::function<bool()>& scheduled) {
  if (!IntervalInRange(intervalHours)) return NewError("incorrect interval value");
  // A firing of a schedule deleted through another instance, before this one has unscheduled it.
  if (scheduled && !scheduled()) return ErrCanceled();
  const std::string key(kScheduleLockKey);
  // The lock lives a few minutes and is renewed while the pass runs, rather than living for the
  // whole interval: the pass of a process that was killed then blocks the passes after it (on
  // whichever process leads next) for those minutes only, not for the rest of its interval, whose
  // end fell on the next firing of a schedule as often as not.
  const auto lifetime = std::min<util::Duration>(p_.PassLockLifetime, std::chrono::hours(intervalHours));
  // Renewing at a third of the lifetime leaves room for failed renewals: with a lifetime of 5
  // minutes it happens every 100 seconds, so two can fail before the lock lapses. The lower bound
  // of 1 ms keeps a tiny lifetime from giving a period of zero, which would make the renewer spin.
  auto held = HeldLock::Take(
      *p_.Locker, ctx.GetContext(), key,
      std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(lifetime / 3), 1ms),
      lifetime, ctx.Log());
  if (!held) {
    // Another pass being at work is an expected outcome when several instances fire the same
    // schedule, so it counts as success and not as an error.
    if (Is(held.error(), util::ErrAlreadyLocked())) {
      ctx.Log().Debug("make backups operation locked by other backend, skip");
      return {};
    }
    return Errorf("failed lock make domain backups operation with error: {}", held.error());
  }
  auto domains = domainsForBackup(ctx);
  if (!domains) return Errorf("get domains for backup with error: {}", domains.error());
  if (domains->empty()) {
    ctx.Log().Debug("not found domains for make backup");
    return {};
  }
  // Rounds up to groups of three: 7 domains give 3 chunks of 3, 3 and 1. With an interval of 24
  // hours the gap is 1440 / 3 = 480 minutes, so they start at hours 0, 8 and 16. Many chunks in a
  // short interval can round to zero, as with 60 minutes over 100 chunks; MinChunkGap then
  // applies. The empty list has returned above, so there is no division by zero.
  const size_t chunks = (domains->size() + 2) / 3;
  const auto gap = std::max<std::chrono::milliseconds>(
      std::chrono::minutes(intervalHours * 60 / static_cast<int64_t>(chunks)), p_.MinChunkGap);
  for (size_t c = 0; c < chunks; ++c) {
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = c * 3; i < std::min(domains->size(), c * 3 + 3); ++i) {
      const int64_t id = (*domains)[i].ID;
      // A domain that is locked or already has an active task is logged and skipped until the next
      // pass; the others are not held up by it.
      if (auto made = CreateMakeBackupTask(ctx, id, false); !made) {
        ctx.Log().WithField("domainId", id).WithField("error", made.error().Message()).Error("failed create make backup task");
      }
    }
    // There is no wait after the last chunk, so the pass ends and frees its lock a gap before the
    // interval is over. In the 24-hour example that is shortly after hour 16, well before a firing
    // at hour 24.
    if (c + 1 == chunks) break;
    // The time spent on creating the tasks is taken off, so the gap runs from the start of one
    // chunk to the start of the next and delays do not add up.
    const auto left = gap - (std::chrono::steady_clock::now() - began);
    if (left > std::chrono::nanoseconds(0)) {
      ctx.Log().Debug(fmt::format("next domain backups chunk after {}",
                                  log::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left))));
      const auto until = std::chrono::steady_clock::now() + left;
      // The rest is computed anew from a fixed end, so the time the schedule lookups take counts
      // as part of the wait instead of lengthening it.
      for (auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(left); rest > std::chrono::nanoseconds(0);
           rest = until - std::chrono::steady_clock::now()) {
        // With a schedule the wait is cut into steps of at most ScheduleCheck, so a deletion
        // through another instance is noticed within about one step and not only at the next
        // chunk.
        const auto step = scheduled ? std::min<std::chrono::nanoseconds>(rest, p_.ScheduleCheck) : rest;
        if (ctx.GetContext().WaitFor(step)) return ctx.GetContext().Err();
        if (scheduled && !scheduled()) return ErrCanceled();
      }
    }
  }
  return {};
}

}  // namespace zc::service::backup
