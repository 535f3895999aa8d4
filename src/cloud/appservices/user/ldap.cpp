// LDAP sources and groups (the access structure made for each: a node of the user tree, a global
// role and a cloud user group), their synchronisation with the directory under one lock per
// source, the jobs of scheduled sources, and the start-up steps of the service.
#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/ldap_dn.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/service/cron/cron.h"
#include "cloud/services/user/service.h"
#include "cloud/util/locker/locker.h"
#include "cloud/util/random.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/cron/schedule.h"
#include "common/json/codec.h"

namespace zc::appservices::user {

namespace dr = model::domainroles;

namespace {

constexpr const char* kManageLdap = "manageLdapSources";
constexpr auto kLdapRunLimit = std::chrono::hours(1);
constexpr const char* kSecurityPoliciesJob = "securityPolicesUpdateJob";
// Minute 0 of every twelfth hour, so the job fires at hours 0 and 12 of each day.
constexpr const char* kSecurityPoliciesCron = "0 */12 * * *";
// Takes the place of the password when sources are listed, and when CreateLdapSource writes its
// source a second time without changing the stored password.
constexpr std::string_view kMaskedPassword = "********";

model::LdapSyncInfo FromState(const LdapSyncState& s) {
  return {.Status = s.Status, .Msg = s.Msg, .TimeStartedUTC = s.TimeStartedUTC, .TimeFinishedUTC = s.TimeFinishedUTC};
}
LdapSyncState ToState(const model::LdapSyncInfo& i) {
  return {.Status = i.Status, .Msg = i.Msg, .TimeStartedUTC = i.TimeStartedUTC, .TimeFinishedUTC = i.TimeFinishedUTC};
}
// Sync states are kept without expiry.
Error SaveSyncInfo(kvstore::KVStore<LdapSyncState>& store, const std::string& key, const model::LdapSyncInfo& info) {
  // A fresh context is used rather than the run's own, so that a final state can still be written
  // when the run has used up its time limit.
  if (auto err = store.Save(Context(), key, ToState(info), kvstore::Duration(0))) {
    return Errorf("failed save ldap sync info: {}", err);
  }
  return {};
}

Error Wrapped(std::string_view msg, const Error& cause) { return Wrap(msg, cause); }

// A sync schedule the cron refuses (one it cannot read, an interval shorter than one second) is
// the caller's mistake, answered with the cron's words before anything is stored.
Error CheckSyncSchedule(const model::LdapSource& source) {
  auto job = source.GetLdapSourceSyncCronJob();
  if (!job) return {};
  if (auto schedule = zc::cron::ParseJobSchedule(*job); !schedule) {
    return apperror::NewValidationError("error.bad.request", schedule.error().Message(), schedule.error());
  }
  return {};
}

}  // namespace

// The key names both the lock of a source's run and the record of its state: source 7 gives
// "ldapSyncTaskForSourceID-7". The records do not expire, so another format would leave the stored
// states behind, and two processes with differing formats could run the same source at once.
std::string LdapSourceKey(int64_t sourceID) { return fmt::format("ldapSyncTaskForSourceID-{}", sourceID); }
// Group 7 gives "ldapSyncTaskForGroupID-7-", the trailing dash included. It names a state record;
// a group takes no lock of its own, since its synchronisation is part of the source's run and lies
// under the source's lock.
std::string LdapGroupKey(int64_t groupID) { return fmt::format("ldapSyncTaskForGroupID-{}-", groupID); }

// What one run knows: who it made and removed, who exists, and the directory's users. A run
// holds every user of its source, so each is kept once (by id, the logins pointing at the ids),
// without the password forms the run never reads, and the users it made only as far as their
// announcement needs them.
struct AppService::LdapSyncCtx {
  std::vector<model::User> addedUsers;  // id and e-mail
  // Filled in two ways: syncLdapSource queues users who have left the directory before they are
  // deleted, and the later steps append users they have just deleted. runLdapSync announces the
  // whole list after the commit.
  std::vector<model::User> deletedUsers;
  // Add and Remove keep the two maps in step: currentByLogin leads to an id and currentByID to the
  // user. Changing one map alone would make ByLogin return null for a user who exists, or leave a
  // login pointing at a deleted id.
  std::unordered_map<int64_t, model::User> currentByID;
  std::unordered_map<std::string, int64_t> currentByLogin;
  // The directory's users by login. The group step keeps pointers to these elements, so nothing
  // may be erased from the map once syncLdapSource has filled it.
  std::unordered_map<std::string, model::LdapUser> external;
  // The new users' passwords, asked for while the directory is read and taken by every creation
  // of the run.
  std::unique_ptr<services::user::DirectoryPasswords> passwords;

  // Takes the user by value because it strips the password forms before storing. Adding an id that
  // is already there replaces the user in place, so a pointer handed out earlier by ByLogin then
  // sees the new content.
  void Add(model::User u) {
    u.Password.clear();
    u.Salt.clear();
    u.OldPasswords.clear();
    u.ZNPassword.clear();
    u.ZNPasswordHash.clear();
    currentByLogin[u.LdapLogin.value_or("")] = u.ID;
    // The id is copied out before the user is moved, so the key does not depend on a moved-from
    // object.
    const int64_t id = u.ID;
    currentByID.insert_or_assign(id, std::move(u));
  }
  // The argument must not refer to an element of currentByID: the first erase would destroy it
  // before its login is read. The callers pass copies or elements of other lists. Afterwards
  // ByLogin finds nothing for the login, so a group synchronised later in the run creates the
  // person anew instead of linking a deleted id.
  void Remove(const model::User& u) {
    currentByID.erase(u.ID);
    if (u.LdapLogin) currentByLogin.erase(*u.LdapLogin);
  }
  // The pointer leads into currentByID. It survives later Adds, since std::unordered_map keeps its
  // elements in place when it grows, but not the removal of that user; callers copy the user at
  // once.
  const model::User* ByLogin(const std::string& login) const {
    auto it = currentByLogin.find(login);
    if (it == currentByLogin.end()) return nullptr;
    auto u = currentByID.find(it->second);
    return u == currentByID.end() ? nullptr : &u->second;
  }
  static model::User Announced(const model::User& u) {
    model::User out;
    out.ID = u.ID;
    out.Email = u.Email;
    return out;
  }
};

// ---- start-up ----

namespace {

// The job's run: the VMS of each domain of a user it blocked is told once the block committed.
void RunSecurityPolicies(model::DBContext& ctx, services::user::Service& users, QueueService& queue) {
  users.UpdateSecurityPolices(ctx);
  // The list of domains is looked up on the same context after the update has run. Without one
  // there is nobody to tell, and nothing is published.
  if (!ctx.GetContext().ValueAs<std::vector<int64_t>>(kSyncDomainsKey)) return;
  if (auto err = queue.PublishDomainsNeedSyncFromCtx(ctx)) {
    ctx.Log().WithError(err).Error("publish domains need sync from ctx error");
  }
}

}  // namespace

void AppService::UpdateSecurityPolicies(model::DBContext& ctx) { RunSecurityPolicies(ctx, *user_, *queue_); }

// Runs the start-up steps in an order in which each builds on the one before: the scheduled
// sources are started from schedules the migration has already converted, and the security
// policies job comes last. The first step that fails ends the start with its error, and the steps
// after it do not run.
Error AppService::Start() {
  auto ctx = appcontext::NewAppContext(Context(), *logger_);
  // Clear administrator passwords are sealed first: converting a schedule rewrites its source,
  // which the store refuses while the source has no sealed password, so the other order stops
  // the start at the first source kept from an older version.
  if (auto err = user_->EncryptLdapAdminPassIfNotYet(*ctx)) {
    return Errorf("failed encrypt ldap sync admin pass if not yet encrypted: {}", err);
  }
  if (auto err = user_->MigrateLdapSyncSchedsFromOldFormat(*ctx)) {
    return Errorf("failed migrate ldap sync old scheds with error: {}", err);
  }
  if (auto err = startLdapSyncSchedTasks(*ctx)) return Errorf("failed start ldap sync tasks with error: {}", err);
  model::CronJob job;
  job.Type = kSecurityPoliciesJob;
  job.CronCode = kSecurityPoliciesCron;
  // The job keeps weak pointers, so the scheduler does not prolong the life of the services. A
  // tick that comes after either is gone finds a null pointer and does nothing.
  std::weak_ptr<services::user::Service> users = user_;
  std::weak_ptr<QueueService> queue = queue_;
  auto log = *logger_;
  auto err = cron_->RunJob(job, [users, queue, log] {
    auto u = users.lock();
    auto q = queue.lock();
    if (u && q) {
      // Each tick gets a context of its own, because the one made at the top of Start is gone by
      // the time the job runs.
      auto c = appcontext::NewAppContext(Context(), log);
      RunSecurityPolicies(*c, *u, *q);
    }
  });
  if (err) return Errorf("failed start security policies update job: {}", Errorf("failed add security policies tracker job: {}", err));
  return {};
}

// Connects the scheduler to cronLdapSyncFunc, then gives a job to each source that has a schedule
// but no job id yet. Sources that already carry an id are left to the registration call, which
// also runs the jobs related to its type.
Error AppService::startLdapSyncSchedTasks(model::DBContext& ctx) {
  // The callback holds a plain this, unlike the weak pointers of the security policies job, so the
  // service has to outlive the scheduler's calls.
  if (auto err = cron_->RegisterFuncForJobTypeAndRunRelatedJobs(
          std::string(model::CronJobTypeSyncWithLdapServer), [this](const model::CronJob& j) { return cronLdapSyncFunc(j); })) {
    return Wrapped("failed register ldap sync scheduler func", err);
  }
  auto sources = user_->GetLdapSources(ctx);
  if (!sources) return Wrapped("failed get ldap sources", sources.error());
  for (auto& source : *sources) {
    // The zero UUID marks a schedule without a job. Skipping the others keeps a restart from
    // creating a second job for the same source.
    if (!source.SyncCronSchedule || source.SyncCronSchedule->CronJobId != model::kZeroUUID) continue;
    auto job = source.GetNewLdapSourceSyncCronJob();
    if (!job || job->ID.empty()) return Wrapped("failed create cron task", NewError("no job id"));
    // A schedule converted from the older format may not be one the cron can read (an hour out of
    // range, a repeat of no hours, an empty list of days), nor one it takes (an interval shorter
    // than one second, written before such were refused). Its job would be stored before the
    // cron refused it and then stop every start: the source is named and left without a job.
    if (auto readable = zc::cron::ParseJobSchedule(*job); !readable) {
      ctx.Log()
          .WithField("source id", source.ID)
          .WithError(readable.error())
          .Error("ldap sync schedule the cron can not read, the source has no scheduled sync");
      continue;
    }
    if (auto err = cron_->CreateAndRunJob(*job)) {
      return Wrapped("failed create cron task", Errorf("failed add sync job to cron sheduler for ldap source id: {} with error: {}",
                                                        source.ID, err));
    }
    auto updated = source;
    // The copy of the source still shares its schedule through the pointer. A schedule of its own
    // is made first, so that setting the job id does not change the source being iterated.
    updated.SyncCronSchedule = std::make_shared<model::LdapSyncCronSchedule>(*source.SyncCronSchedule);
    updated.SyncCronSchedule->CronJobId = job->ID;
    if (auto err = updated.UpdateScheduleDBRecord()) return Wrapped("failed create cron task", err);
    // Storing the id is what makes the next start skip this source; without this write each start
    // would create one more job for it.
    if (auto err = user_->UpdateLdapSourceByModel(ctx, updated)) {
      return Wrapped("failed update ldap source in DB after updating cron job ID", err);
    }
  }
  return {};
}

// Runs on a tick of the scheduler and returns as soon as the run has been started, not when it has
// ended. When an earlier run of the source still holds the lock, StartSyncLdapSource refuses and
// the tick ends with that error.
Error AppService::cronLdapSyncFunc(const model::CronJob& job) {
  model::LdapCronMeta meta;
  if (auto err = json::UnmarshalInto(job.Meta, meta)) return Errorf("failed unmarshal job meta: {}", err);
  // Source id 0 means the job names no source, so it is refused here rather than looked up.
  if (meta.SourceID == 0) return NewError("source id can not be zero in cron-meta");
  auto ctx = appcontext::NewAppContext(Context(), logger_->WithField("service", "ldapSyncTask"));
  ctx->Log().WithField("source id", meta.SourceID).Debug("begin to start scheduled sync ldap source and cloud");
  if (auto err = StartSyncLdapSource(*ctx, meta.SourceID)) {
    return Errorf("failed start sync ldap source id: {}, with error: {}", meta.SourceID, err);
  }
  ctx->Log().WithField("source id", meta.SourceID).Debug("finished start scheduled sync ldap source and cloud");
  return {};
}

// ---- states ----

Result<model::LdapSyncInfo> ReadLdapSyncInfo(kvstore::KVStore<LdapSyncState>& store, util::DistributedMutexer& locker,
                                             const std::string& key, int64_t sourceID) {
  // Three outcomes are kept apart: a state, an empty optional when nothing has been stored under
  // the key, and a failure of the store. Only the second may be answered with a new "not started"
  // state; doing so on a failure would overwrite a state that merely could not be read.
  auto read = [&]() -> Result<std::optional<model::LdapSyncInfo>> {
    auto stored = store.Get(Context(), key);
    if (stored) return std::optional(FromState(*stored));
    if (Is(stored.error(), model::ErrEntityNotFound())) return std::optional<model::LdapSyncInfo>();
    return Fail(Errorf("failed get ldap sync info: {}", stored.error()));
  };
  // Reading can therefore write: the fresh state is saved before it is returned, so the next
  // reader finds a record.
  auto notStarted = [&]() -> Result<model::LdapSyncInfo> {
    model::LdapSyncInfo fresh{.Status = std::string(kLdapSyncNotStarted)};
    if (auto err = SaveSyncInfo(store, key, fresh)) return Fail(err);
    return fresh;
  };
  auto info = read();
  if (!info) return Fail(info.error());
  if (!*info) return notStarted();
  // Any status but "in.progress" is settled and is returned without asking for the lock.
  if ((*info)->Status != kLdapSyncInProgress) return **info;
  // The lock is the source's even when the key belongs to a group, because a group is synchronised
  // inside its source's run.
  auto locked = locker.IsLocked(Context(), LdapSourceKey(sourceID));
  if (!locked) return Fail(NewError("failed check lock status of ldap source"));
  if (*locked) return **info;
  // No lock: the run has ended, and a run writes its outcome before it lets the lock go, so a
  // record read again now holds that outcome; one that still says "in.progress" is from a run
  // that is gone.
  auto again = read();
  if (!again) return Fail(again.error());
  // Example: the first read says "in.progress", the run then ends and unlocks, and the second read
  // gives its outcome, which is returned. If the second read still says "in.progress", the record
  // is replaced by a "not started" one.
  if (*again && (*again)->Status != kLdapSyncInProgress) return **again;
  return notStarted();
}

Result<model::LdapSyncInfo> AppService::getLdapSyncInfo(const std::string& key, int64_t sourceID) {
  return ReadLdapSyncInfo(*ldapSyncInfoStore_, *ldapSyncLocker_, key, sourceID);
}

Error AppService::saveLdapSyncInfo(const std::string& key, const model::LdapSyncInfo& info) {
  return SaveSyncInfo(*ldapSyncInfoStore_, key, info);
}

// Called while the source's lock is held. A state left at "in.progress" by a run that died is then
// returned as it is by the read, and the fields set below replace what that run wrote, its old
// message and finishing time included.
Error AppService::setLdapSyncInfoStarted(const std::string& key, int64_t sourceID) {
  auto info = getLdapSyncInfo(key, sourceID);
  if (!info) return info.error();
  info->Status = kLdapSyncInProgress;
  info->TimeStartedUTC = util::TimeMachineTimeNow();
  info->TimeFinishedUTC.reset();
  info->Msg.clear();
  return saveLdapSyncInfo(key, *info);
}

// Reads the record first so that the start time written by setLdapSyncInfoStarted is kept beside
// the outcome. This needs the source's lock to be still held: with the lock gone, the read would
// replace an "in.progress" record with a fresh one that has no start time.
Error AppService::setLdapSyncInfoFinished(const std::string& key, std::string_view status, const std::string& msg,
                                          int64_t sourceID) {
  auto info = getLdapSyncInfo(key, sourceID);
  if (!info) return info.error();
  info->Status = status;
  info->TimeFinishedUTC = util::TimeMachineTimeNow();
  info->Msg = msg;
  return saveLdapSyncInfo(key, *info);
}

// A failure to save the state is logged and not returned, so it does not change the outcome of the
// run it describes.
void AppService::setFinalLdapSyncProcessInfo(const std::string& key, const Error& err, int64_t sourceID) {
  if (err) {
    if (auto e = setLdapSyncInfoFinished(key, kLdapSyncFailed, err.Message(), sourceID)) {
      logger_->WithError(e).Error("failed set failed sync ldap process");
    }
  } else if (auto e = setLdapSyncInfoFinished(key, kLdapSyncCompleted, "", sourceID)) {
    logger_->WithError(e).Error("failed set completed sync ldap process");
  }
}

// ---- sources ----

Result<std::vector<model::LdapSource>> AppService::GetLdapSources(model::DBContext& ctx, const model::User& user) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return Fail(err);
  auto sources = user_->GetLdapSources(ctx);
  if (!sources) return Fail(Wrapped("failed get ldap sources", sources.error()));
  for (auto& s : *sources) {
    // The real password does not leave the service: the clear field is overwritten with the mask
    // and the encrypted one dropped before the list is returned.
    s.AdminPass = kMaskedPassword;
    s.AdminPassEncrypted.reset();
    // Asking for the state may also repair it: a source whose run died without an outcome is reset
    // to "not started" by this read. One state that cannot be read fails the whole list.
    auto info = getLdapSyncInfo(LdapSourceKey(s.ID), s.ID);
    if (!info) return Fail(Errorf("failed get sync info for ldap source id: {}, with error: {}", s.ID, info.error()));
    s.LdapSyncInfo = std::make_shared<model::LdapSyncInfo>(*info);
  }
  return sources;
}

// Builds the access objects in the order they depend on each other: the default role supplies the
// permissions, the new role copies them, and the user group is created with that role's id.
// forGroup only picks the wording of the errors. groupID is written on success alone; on failure
// the caller's transaction undoes the role.
Error AppService::createLdapRoleAndUserGroup(model::DBContext& ctx, const std::string& name, bool forGroup,
                                             int64_t& groupID) {
  auto def = globalRoles_->GetDefaultRole(ctx);
  if (!def) {
    return Wrapped(forGroup ? "failed get default role for ldap group folder" : "failed get default role for ldap source folder",
                   def.error());
  }
  auto role = globalRoles_->CreateRole(ctx, name, def->Permissions, true);
  if (!role) {
    return Wrapped(forGroup ? "failed create default ldap global role for ldap group" : "failed create default ldap global role",
                   role.error());
  }
  auto group = usersGroups_->CreateNewUserGroup(ctx, name, role->ID, "ldap");
  if (!group) {
    return Wrapped(forGroup ? "failed create default cloud user group for ldap group" : "failed create default ldap user group",
                   group.error());
  }
  groupID = group->ID;
  return {};
}

// Creates the source together with its folder, role and user group in one transaction, and hands
// the job to the scheduler after the commit. The texts and the schedule are checked beforehand, so
// a bad request changes nothing. The returned source has an empty password.
Result<model::LdapSource> AppService::CreateLdapSource(model::DBContext& ctx, const model::User& user,
                                                       model::LdapSource source) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return Fail(Wrapped("failed check user permissions", err));
  for (const auto* text : {&source.SourceName, &source.LdapServerNetworkName, &source.AdminName, &source.SearchBaseDN,
                           &source.SearchFilter, &source.LdapAttrUserLogin, &source.LdapAttrDN}) {
    if (auto bad = CheckText("ldap source field", *text, 4096)) {
      return Fail(apperror::NewValidationError("error.bad.request", "bad request", bad));
    }
  }
  if (auto bad = CheckSyncSchedule(source)) return Fail(bad);
  model::LdapSource stored;
  std::shared_ptr<model::CronJob> job;
  // Run again when a concurrent creation took the folder's path first: each run starts afresh.
  Error err = retriedTx(ctx, [&](model::DBContext& tx) -> Error {
    // A rerun must not keep the job of the attempt that was rolled back, since the scheduler would
    // be given it after the commit.
    job.reset();
    const std::string name = source.GetSourceUserGroupName();
    auto node = domainRoles_->CreateGroupUserNode(tx, 1, name, "ldap");
    if (!node) return Wrapped("failed create default domain user group for ldap source", node.error());
    // The ids of the folder and the user group are put in the source before it is stored, because
    // later synchronisation and deletion find these objects through them.
    source.UserNodeId = node->ID;
    int64_t groupID = 0;
    if (auto e = createLdapRoleAndUserGroup(tx, name, false, groupID)) {
      return Wrapped("failed create default cloud user group for ldap source", e);
    }
    source.UserGroupId = groupID;
    auto created = user_->CreateLdapSource(tx, source);
    if (!created) return created.error();
    stored = std::move(*created);
    if (stored.SyncCronSchedule) {
      // The job is made from the stored source, which has its id by now, and not from the
      // argument: cronLdapSyncFunc refuses a job whose meta carries source id 0. The schedule then
      // needs the job's id, hence the second write of the same source.
      job = stored.GetNewLdapSourceSyncCronJob();
      stored.SyncCronSchedule->CronJobId = job->ID;
      if (auto e = stored.UpdateScheduleDBRecord()) return e;
      stored.AdminPass = kMaskedPassword;  // the stored password stays as it is
      auto again = user_->UpdateLdapSource(tx, stored);
      if (!again) return again.error();
      if (auto e = storeSyncJob(tx, *job, stored.ID)) return e;
    }
    return {};
  });
  if (err) return Fail(err);
  if (job) {
    // The source is already committed here, so a refusal by the scheduler is logged and the
    // creation still succeeds.
    if (auto e = cron_->CreateAndRunJob(*job)) {
      ctx.Log().WithError(e).Error(fmt::format("failed add sync job to cron sheduler for ldap source id: {}", stored.ID));
    }
  }
  stored.AdminPass.clear();
  return stored;
}

// Changes the source, its stored job and the names derived from it in one transaction. A schedule
// in the request gets a new job with a new id even when its times are the same: the old job is
// removed and the new one takes its place. A request without a schedule just removes the old job.
Error AppService::UpdateLdapSource(model::DBContext& ctx, const model::User& user, model::LdapSource source) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return err;
  if (auto bad = CheckSyncSchedule(source)) return bad;
  return transactor_->DoInTxIsolationRepeatableRead(ctx, [&](model::DBContext& tx) -> Error {
    std::shared_ptr<model::CronJob> job;
    if (source.SyncCronSchedule) {
      // The new id goes into the schedule before UpdateLdapSource runs, so the stored source and
      // the job stored below agree on it.
      job = source.GetNewLdapSourceSyncCronJob();
      source.SyncCronSchedule->CronJobId = job->ID;
    }
    auto changed = user_->UpdateLdapSource(tx, source);
    if (!changed) return changed.error();
    const auto& [before, after] = *changed;
    // The table's jobs change with the source; the scheduler follows once it is committed.
    if (cronJobs_ && before.SyncCronSchedule && before.SyncCronSchedule->CronJobId != model::kZeroUUID) {
      if (auto e = cronJobs_->DeleteCronJobByID(tx, before.SyncCronSchedule->CronJobId)) {
        return Wrapped("failed delete old job on source update", e);
      }
    }
    if (job) {
      if (auto e = storeSyncJob(tx, *job, after.ID)) return e;
    }
    // The scheduler learns of the change only once it is committed.
    if (before.SyncCronSchedule && before.SyncCronSchedule->CronJobId != model::kZeroUUID) {
      // The removal and the start of the new job are registered under separate keys, for source 5
      // "ldapSource5DeleteOldJob" and "ldapSource5RunNewJob". Errors inside them are logged, since
      // the transaction can no longer be undone at that point.
      tx.AddAfterCommitFunc("ldapSource" + std::to_string(before.ID) + "DeleteOldJob",
                            [this, &ctx, id = before.SyncCronSchedule->CronJobId] {
                              if (auto e = cron_->DeleteJob(id)) {
                                ctx.Log().WithError(e).Error("failed delete old job on source update");
                              }
                            });
    }
    if (job) {
      tx.AddAfterCommitFunc("ldapSource" + std::to_string(after.ID) + "RunNewJob", [this, &ctx, job, id = after.ID] {
        if (auto e = cron_->CreateAndRunJob(*job)) {
          ctx.Log().WithError(e).Error(fmt::format("failed add sync job to cron sheduler for ldap source id: {}", id));
        }
      });
    }
    // The folder, user group and role take their names from the source, so they are renamed with
    // it, inside the same transaction. An unchanged name saves these writes.
    if (before.SourceName != after.SourceName) {
      if (auto e = updateLdapSourceUserGroupNames(tx, after)) return Wrapped("failed update ldap default group names", e);
    }
    return {};
  });
}

// Writes the job's row in the caller's transaction, so that it appears and disappears with the
// source's change. Without a cron job store this succeeds and does nothing.
Error AppService::storeSyncJob(model::DBContext& tx, const model::CronJob& job, int64_t sourceID) {
  if (!cronJobs_) return {};
  if (auto e = cronJobs_->InsertCronJob(tx, job)) {
    return Errorf("failed add sync job to cron sheduler for ldap source id: {} with error: {}", sourceID, e);
  }
  return {};
}

// Renames the three objects that CreateLdapSource made under one name. The source keeps the ids of
// its folder and user group but not of the role, so the role is reached through the group.
Error AppService::updateLdapSourceUserGroupNames(model::DBContext& ctx, const model::LdapSource& source) {
  const std::string name = source.GetSourceUserGroupName();
  auto node = domainRoles_->FindUserNodeByID(ctx, source.UserNodeId.value_or(0));
  if (!node) return node.error();
  if (auto e = domainRoles_->UpdateUserNode(ctx, *node, name)) return Wrapped("failed rename default domain ldap user group", e);
  if (auto e = usersGroups_->RenameUserGroup(ctx, source.UserGroupId.value_or(0), name)) {
    return Wrapped("failed rename default cloud ldap user group", e);
  }
  auto group = usersGroups_->GetUserGroupByID(ctx, source.UserGroupId.value_or(0));
  if (!group) return Wrapped("failed rename default cloud ldap user group", group.error());
  return globalRoles_->RenameGlobalRole(ctx, group->GlobalRoleID, name);
}

Error AppService::UpdateLdapSourceVmsUID(model::DBContext& ctx, const model::Domain& domain, int64_t sourceID,
                                         const std::string& vmsUID) {
  if (auto bad = CheckText("vms uid", vmsUID, 256)) return apperror::NewValidationError("error.bad.request", "bad request", bad);
  return transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // A source that does not exist is the caller's mistake, not a failure of the store.
    if (auto source = user_->GetLdapSourceById(tx, sourceID); !source) {
      // An absent row becomes a "not found" answer, while other errors of the store keep their own
      // cause and count as failures.
      if (!store::IsPGNoRowsErr(source.error())) return Wrapped("failed find ldap source with ID", source.error());
      return apperror::NewNotFoundError("error.not.found", fmt::format("ldap source {} does not exist", sourceID),
                                        source.error())
          .Err();
    }
    if (auto e = user_->CreateOrUpdateVmsUID(tx, sourceID, domain.ID, vmsUID)) return Wrapped("failed create or update vms uid in cloud", e);
    return {};
  });
}

// Deletes a source with what was made for it, in one transaction: first its users, then the
// folders, roles and user groups of its LDAP groups, then the groups' rows, then the same objects
// of the source, and the source's row last. The scheduler and the queues hear of it after the
// commit.
Error AppService::DeleteLdapSource(model::DBContext& ctx, const model::User& user, int64_t sourceID) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) {
    return Wrapped("failed check permissions before delete ldap source", err);
  }
  auto source = user_->GetLdapSourceById(ctx, sourceID);
  if (!source) return Wrapped("failed find ldap source with ID", source.error());
  // Filled inside the transaction and read after it, since the deleted users can no longer be
  // looked up by then.
  std::vector<model::User> removed;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto users = deleteAllLdapSourceUsers(tx, sourceID);
    if (!users) return Errorf("failed delete ldap source users with error : {}", users.error());
    removed = std::move(*users);
    auto groups = user_->GetLdapSourceGroups(tx, sourceID);
    if (!groups) return Wrapped("failed get ldap source groups for source deletion", groups.error());
    std::vector<int64_t> ids;
    for (const auto& g : *groups) {
      if (auto e = deleteLdapGroupWithUserNodeAndUserGroup(tx, g.UserNodeId, g.UserGroupId)) {
        return Wrapped("failed delete ldap source groups for source deletion", e);
      }
      ids.push_back(g.ID);
    }
    if (!ids.empty()) {
      if (auto e = user_->DeleteLdapGroups(tx, ids)) return Wrapped("failed delete ldap source groups for source deletion", e);
    }
    if (auto e = deleteLdapGroupWithUserNodeAndUserGroup(tx, source->UserNodeId, source->UserGroupId)) {
      return Wrapped("failed delete ldapsource default userNode and UserGroup", e);
    }
    if (auto e = user_->DeleteLdapSource(tx, sourceID)) return Wrapped("failed delete ldap source from store", e);
    return {};
  });
  if (err) return err;
  // The scheduler's job goes after the commit, so a rolled-back deletion leaves the source with
  // its schedule running. The result is dropped, because the source is gone whatever the scheduler
  // answers.
  if (source->SyncCronSchedule && source->SyncCronSchedule->CronJobId != model::kZeroUUID) {
    (void)cron_->DeleteJob(source->SyncCronSchedule->CronJobId);
  }
  publishRemovedUsers(ctx, removed);
  return {};
}

// To be called after the commit: a message sent from inside a transaction could announce a
// deletion that is then rolled back.
void AppService::publishRemovedUsers(model::DBContext& ctx, const std::vector<model::User>& users) {
  for (const auto& u : users) {
    internalQueue_->PublishUserDeleted(ctx, u.ID);
    publishDeleteZDUser(ctx, u.ID);
    publishDomainsNeedSync(ctx);
  }
}

// Returns the users it has deleted, as they were read before the deletion, so that
// DeleteLdapSource can announce them later.
Result<std::vector<model::User>> AppService::deleteAllLdapSourceUsers(model::DBContext& ctx, int64_t sourceID) {
  auto users = user_->GetInternalLdapUsersBySource(ctx, sourceID);
  if (!users) return Fail(Errorf("failed get ldap users: {}", users.error()));
  if (auto err = deleteLdapSourceUsers(ctx, *users)) return Fail(Errorf("failed delete ldap users with error: {}", err));
  return users;
}

// Takes the users out of the tree first, then out of their groups, and deletes their records last.
// An empty list returns at once, which is the usual case of a run in which nobody has left the
// directory.
Error AppService::deleteLdapSourceUsers(model::DBContext& ctx, const std::vector<model::User>& users) {
  if (users.empty()) return {};
  std::vector<int64_t> ids;
  for (const auto& u : users) ids.push_back(u.ID);
  if (auto err = domainRoles_->DeleteLeafUserNodesByUsers(ctx, ids)) return Errorf("failed delete ldap users user Nodes: {}", err);
  if (auto err = usersGroups_->DeleteUsersFromAllGroups(ctx, ids)) return Errorf("failed delete ldap users from user groups: {}", err);
  if (auto err = user_->DeleteUsers(ctx, ids)) return Errorf("failed delete ldap users: {}", err);
  return {};
}

Result<std::vector<model::LdapUser>> AppService::GetLdapUsersFromLdap(model::DBContext& ctx, const model::User& user,
                                                                      int64_t sourceID) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return Fail(err);
  return user_->GetLdapUsersFromLdap(ctx, sourceID);
}

Result<std::vector<model::LdapGroupInLdap>> AppService::GetLdapGroupsFromLdap(model::DBContext& ctx,
                                                                              const model::User& user, int64_t sourceID) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return Fail(err);
  return user_->GetLdapGroupsFromLdap(ctx, sourceID);
}

// ---- groups ----

Error AppService::CreateLdapGroups(model::DBContext& ctx, const model::User& user, int64_t sourceID,
                                   const std::vector<std::string>& dns) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return err;
  if (dns.empty()) return {};
  // Each DN is checked before the directory is asked, so one bad entry refuses the request without
  // any work done.
  for (const auto& dn : dns) {
    if (auto bad = CheckText("group DN", dn, 4096)) return apperror::NewValidationError("error.bad.request", "bad request", bad);
  }
  // The directory is read once, before the transaction opens, and the list serves each DN of the
  // request. The transaction does not wait for the directory's answer, and an error at any DN
  // undoes the groups created before it.
  auto inLdap = user_->GetLdapGroupsFromLdap(ctx, sourceID);
  if (!inLdap) return Wrapped("failed get ldap groups from ldap server", inLdap.error());
  return transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    for (const auto& dn : dns) {
      if (auto e = createLdapGroup(tx, sourceID, *inLdap, dn)) return Wrapped("failed create ldap group in cloud", e);
    }
    return {};
  });
}

Error AppService::createLdapGroup(model::DBContext& ctx, int64_t sourceID, const std::vector<model::LdapGroupInLdap>& inLdap,
                                  const std::string& dn) {
  if (inLdap.empty()) {
    // A DN the directory does not have, as below: the caller's mistake.
    const std::string text = fmt::format("cant find target group: {} in empty Ldap group list, for sourceID: {}", dn, sourceID);
    return WrapWithText(text, {apperror::NewValidationError("error.ldap.group.not.found.in.ldap.server", text).Err()});
  }
  auto source = user_->GetLdapSourceById(ctx, sourceID);
  if (!source) return Errorf("failed find source by ID: {} for group creation, with error: {}", sourceID, source.error());
  const model::LdapGroupInLdap* found = nullptr;
  for (const auto& g : inLdap) {
    // The DN has to match byte for byte here, so it must be given as the directory's group list
    // writes it. The synchronisation is more lenient and compares DNs through LdapDNKey.
    if (g.DN == dn) {
      found = &g;
      break;
    }
  }
  if (!found) {
    return apperror::NewValidationError("error.ldap.group.not.found.in.ldap.server",
                                        fmt::format("Group DN: {} not found in LDAP server with ID: {}", dn, sourceID));
  }
  // The synchronisation recognises a group by its GUID after a rename or a move, so a group
  // without one could not be followed.
  if (found->GUID.empty()) return NewError("group has empty GUID");
  // A group the cloud cannot mirror under the directory's name or DN is refused as it stands (one
  // without a name is refused by the folder's creation, "error.user.group.name.empty").
  bool nameTooLong = false;
  if (auto bad = found->Name.empty() ? Error() : services::user::LdapGroupUnfit(*source, *found, &nameTooLong)) {
    if (nameTooLong) return apperror::ErrUserGroupNameTooLong().Err();
    return apperror::NewValidationError("error.bad.request", fmt::format("ldap group {}: {}", dn, bad.Message()), bad);
  }
  model::LdapGroup group;
  Error err = [&]() -> Error {
    // The group's folder is placed under the source's folder. For this reason the source node's
    // children include folders as well as users, which the synchronisation tells apart by the user
    // id.
    auto node = domainRoles_->CreateGroupUserNode(ctx, source->UserNodeId.value_or(0), found->Name, "ldap");
    if (!node) return Wrapped("failed create default domain user group for ldap group", node.error());
    group.UserNodeId = node->ID;
    int64_t groupID = 0;
    if (auto e = createLdapRoleAndUserGroup(ctx, source->GetLdapGroupUserGroupName(found->Name), true, groupID)) return e;
    group.UserGroupId = groupID;
    return {};
  }();
  if (err) return Wrapped("failed create ldap group roles and role node", err);
  group.SourceId = source->ID;
  group.Name = found->Name;
  group.DN = found->DN;
  group.GUID = found->GUID;
  if (auto made = user_->CreateLdapGroup(ctx, group); !made) {
    return Errorf("failed create ldap group DN: {}, for ldap source ID: {}, with error: {}", dn, source->ID, made.error());
  }
  return {};
}

Result<std::vector<model::LdapGroup>> AppService::GetLdapGroups(model::DBContext& ctx, const model::User& user,
                                                                int64_t sourceID) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return Fail(err);
  auto groups = user_->GetLdapSourceGroups(ctx, sourceID);
  if (!groups) return Fail(Wrapped("failed get ldap source groups from db", groups.error()));
  for (auto& g : *groups) {
    auto info = getLdapSyncInfo(LdapGroupKey(g.ID), sourceID);
    // The state is stored under the group's key, but whether a run is alive is judged by the lock
    // of the source, so both ids are passed.
    if (!info) return Fail(Errorf("failed get sync info for ldap group id: {}, with error: {}", g.ID, info.error()));
    g.LdapSyncInfo = std::make_shared<model::LdapSyncInfo>(*info);
  }
  return groups;
}

Error AppService::DeleteLdapGroups(model::DBContext& ctx, const model::User& user, int64_t sourceID,
                                   const std::vector<int64_t>& groupIDs) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return err;
  if (groupIDs.empty()) return {};
  auto groups = user_->GetLdapSourceGroupsByIds(ctx, sourceID, groupIDs);
  if (!groups) return Wrapped("failed get groups for ldap source", groups.error());
  // No run takes place here. The context is empty and merely collects the users that the shared
  // deletion code removes, to be announced after the commit.
  LdapSyncCtx sc;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) { return deleteLdapGroups(tx, sc, *groups); });
  if (err) return err;
  publishRemovedUsers(ctx, sc.deletedUsers);
  return {};
}

// Shared by the request that deletes groups and by the run that finds a group gone from the
// directory. The folders, role and users of each group go first, and the groups' rows are deleted
// together at the end.
Error AppService::deleteLdapGroups(model::DBContext& ctx, LdapSyncCtx& sc, const std::vector<model::LdapGroup>& groups) {
  if (groups.empty()) return {};
  std::vector<int64_t> ids;
  for (const auto& g : groups) {
    if (auto e = deleteLdapFoldersWithAllRelated(ctx, sc, g.UserNodeId.value_or(0), g.UserGroupId.value_or(0))) {
      return Errorf("failed delete default folders and role for group ID: {}, with error: {}", g.ID, e);
    }
    ids.push_back(g.ID);
  }
  if (auto e = user_->DeleteLdapGroups(ctx, ids)) return Errorf("failed delete ldap groups: {}", e);
  return {};
}

// Removes a group's folder, role and user group, then the members who have no other place in the
// tree. With members 4 and 9, where 9 also has a node in another group, 4 is deleted and recorded
// in sc while 9 stays. Compare deleteLdapGroupWithUserNodeAndUserGroup, which leaves users alone.
Error AppService::deleteLdapFoldersWithAllRelated(model::DBContext& ctx, LdapSyncCtx& sc, int64_t nodeID, int64_t groupID) {
  auto node = domainRoles_->FindUserNodeByID(ctx, nodeID);
  if (!node) return Wrapped("failed find user node group for ldap source", node.error());
  if (auto e = domainRoles_->DeleteTreeBranch(ctx, *node)) return Wrapped("failed delete user tree branch", e);
  auto group = usersGroups_->GetUserGroupByID(ctx, groupID);
  if (!group) return Wrapped("failed get default ldap cloud user group", group.error());
  // The role goes before the user group that uses it; deleteRole first moves its groups, this one
  // included, to the default role.
  if (auto e = deleteRole(ctx, group->GlobalRoleID, false)) return Errorf("failed delete role with id: {}: {}", group->GlobalRoleID, e);
  auto members = usersGroups_->DeleteUserGroupWithoutUserAutoAssign(ctx, *group);
  if (!members) return Errorf("failed delete default cloud ldap group with id: {}: {}", group->ID, members.error());
  std::vector<int64_t> gone;
  std::vector<model::User> goneUsers;
  for (int64_t id : *members) {
    // The login is asked for because sc.Remove needs it to clear currentByLogin as well as
    // currentByID.
    auto u = user_->GetUserByIDCustomResp(ctx, id, model::GetUserFields{.LdapLogin = true});
    if (!u) return Errorf("failed get user by id: {}: {}", id, u.error());
    // Asked after the branch has been deleted, so the group's own node no longer counts and a
    // remaining node means another folder.
    auto has = domainRoles_->IsUserHasUserNode(ctx, id);
    if (!has) return Wrapped("failed check user has many nodes", has.error());
    if (*has) continue;
    gone.push_back(id);
    goneUsers.push_back(*u);
  }
  if (auto e = user_->DeleteUsers(ctx, gone)) return Errorf("failed delete users: {}", e);
  for (const auto& u : goneUsers) {
    sc.deletedUsers.push_back(u);
    sc.Remove(u);
  }
  return {};
}

// Moves the groups that use the role to the default role and then deletes it. A built-in role is
// skipped with a nil error, so the callers carry on with their own deletion.
Error AppService::deleteRole(model::DBContext& ctx, int64_t roleID, bool force) {
  // The built-in roles are never deleted: nothing is moved off them either.
  auto builtIn = globalRoles_->IsBuiltInRole(ctx, roleID);
  if (!builtIn) return builtIn.error();
  if (*builtIn) {
    ctx.Log().Debug("cant delete global role for LDAP source deletion, cause role is admin type or default type");
    return {};
  }
  if (auto e = globalRoles_->HoldRole(ctx, roleID)) return Wrapped("failed delete default cloud ldap global role", e);
  auto groups = usersGroups_->GetUserGroupsByGlobalRoleID(ctx, roleID);
  if (!groups) return Errorf("failed to list user groups by global role id: {}", groups.error());
  auto def = globalRoles_->GetDefaultRole(ctx);
  if (!def) return def.error();
  for (const auto& g : *groups) {
    if (auto e = usersGroups_->AssignGlobalRoleToUserGroup(ctx, g.ID, def->ID)) {
      return Errorf("failed to assign default global role to user group with ids {}: {}", g.ID, e);
    }
  }
  if (auto e = globalRoles_->DeleteRole(ctx, roleID, force)) return Wrapped("failed delete default cloud ldap global role", e);
  return {};
}

// Deletes a folder with its role and user group but does not look at the members the group had.
// DeleteLdapSource can use it because it has already deleted the source's users; elsewhere it
// would leave users without a folder.
Error AppService::deleteLdapGroupWithUserNodeAndUserGroup(model::DBContext& ctx, std::optional<int64_t> nodeID,
                                                          std::optional<int64_t> groupID) {
  auto node = domainRoles_->FindUserNodeByID(ctx, nodeID.value_or(0));
  if (!node) return Wrapped("failed find user node group", node.error());
  if (auto e = domainRoles_->DeleteUserNodeWithPolicies(ctx, *node)) return Wrapped("failed delete default domain ldap user group", e);
  auto group = usersGroups_->GetUserGroupByID(ctx, groupID.value_or(0));
  if (!group) return Wrapped("failed get default ldap cloud user group", group.error());
  if (auto e = deleteRole(ctx, group->GlobalRoleID, false)) return e;
  auto members = usersGroups_->DeleteUserGroupWithoutUserAutoAssign(ctx, *group);
  if (!members) return Wrapped("failed delete default cloud ldap group", members.error());
  return {};
}

// ---- synchronisation ----

Error AppService::StartSyncLdapSourceByUser(model::DBContext& ctx, const model::User& user, int64_t sourceID) {
  if (auto err = globalPerms_->CheckPerm(ctx, user, kManageLdap)) return err;
  // A run of a source that does not exist could only fail: the caller hears so now, rather than
  // a start acknowledged for nothing.
  if (auto source = user_->GetLdapSourceById(ctx, sourceID); !source) return source.error();
  return StartSyncLdapSource(ctx, sourceID);
}

// Returns once the lock is taken, the state is set to started and the run has its own thread; the
// outcome is then found in the stored state. A nil error therefore means started, not finished.
// done is called at the end of the run, also when it fails, but not when the start itself is
// refused.
Error AppService::StartSyncLdapSource(model::DBContext& ctx, int64_t sourceID, std::function<void()> done) {
  ctx.Log().WithField("source id", sourceID).Info("LdapLogKey start sync ldap source");
  const std::string key = LdapSourceKey(sourceID);
  // The lock is taken here, before the answer, so that of two starts at once one is refused; it
  // is kept alive by the run's own context, which outlives the request.
  auto [runCtx, cancel] = WithTimeout(Context(), kLdapRunLimit);
  auto held = ldapSyncLocker_->TryLock(runCtx, key);
  if (!held) {
    cancel();
    // A lock held by another run is an expected answer for the caller, not a failure of the
    // locker, and gets an error key of its own.
    if (Is(held.error(), util::ErrAlreadyLocked())) {
      return apperror::NewValidationError("error.ldap.sync.process.already.in.progres", "");
    }
    return Errorf("failed lock new sync process for ldap source id: {}, with error: {}", sourceID, held.error());
  }
  if (auto err = setLdapSyncInfoStarted(key, sourceID)) {
    // The lock is left to lapse at the end of its lifetime.
    cancel();
    return Errorf("failed set ldap sync process started for key: {}, with error: {}", key, err);
  }
  {
    // The run is counted before its thread exists. Were it counted inside the thread,
    // WaitLdapSyncs could see zero between the start and the count and let the service be
    // destroyed under the run.
    std::lock_guard lock(ldapRunsMu_);
    ++ldapRuns_;
  }
  // The logger, the callback and the lock's token are held by value, since the request's context
  // may be gone while the run goes on. The thread is detached, so ldapRuns_ is the one means of
  // waiting for it.
  std::thread([this, sourceID, log = ctx.Log(), done = std::move(done), runCtx, cancel, token = *held] {
    runLdapSync(sourceID, log, done, runCtx, cancel, token);
  }).detach();
  return {};
}

// The detached runs use this service, so its destruction waits until the last of them has
// finished.
AppService::~AppService() { WaitLdapSyncs(); }

void AppService::WaitLdapSyncs() {
  std::unique_lock lock(ldapRunsMu_);
  ldapRunsCv_.wait(lock, [&] { return ldapRuns_ == 0; });
}

// Carries out one run on its own thread: the synchronisation in a single transaction, then the
// final state, the announcements, the unlock and the end of the context. An error from the
// synchronisation rolls back the users and groups of the whole run.
void AppService::runLdapSync(int64_t sourceID, log::Logger log, std::function<void()> done, Context runCtx,
                             CancelFunc cancel, const std::string& lockToken) {
  // Declared first, so its destructor runs after the other locals are gone. done is called outside
  // the mutex. The count is lowered and the waiters notified under it, because the service may be
  // destroyed once a waiter sees zero, and the condition variable must not be touched after that.
  struct Finish {
    AppService* s;
    std::function<void()>& done;
    ~Finish() {
      if (done) done();
      std::lock_guard lock(s->ldapRunsMu_);
      --s->ldapRuns_;
      s->ldapRunsCv_.notify_all();
    }
  } finish{this, done};
  const std::string key = LdapSourceKey(sourceID);
  auto ctx = appcontext::NewAppContext(runCtx, log);
  LdapSyncCtx sc;
  Error err = transactor_->DoInTx(*ctx, [&](model::DBContext& tx) { return syncLdapSource(tx, sc, sourceID); });
  // The final state is written once the commit's outcome is known: a failed commit is a failure.
  setFinalLdapSyncProcessInfo(key, err, sourceID);
  if (err) {
    log.WithError(err).Error(fmt::format("failed sync ldap source {}", sourceID));
  } else {
    // Announced after the commit, so no receiver hears of a user whose creation was rolled back.
    for (const auto& u : sc.addedUsers) publishCreateZDUser(*ctx, u);
    for (const auto& u : sc.deletedUsers) {
      publishDeleteZDUser(*ctx, u.ID);
      internalQueue_->PublishUserDeleted(*ctx, u.ID);
    }
    publishDomainsNeedSync(*ctx);
  }
  // Comes after the final state has been written, which ReadLdapSyncInfo depends on, and before
  // cancel, since the call still uses the run's context. The token is the one TryLock returned for
  // this run.
  if (auto e = ldapSyncLocker_->Unlock(runCtx, key, lockToken)) {
    log.WithError(e).Error(fmt::format("failed unlock ldap sync process for key: {}", key));
  }
  cancel();
}

// Loads both sides of the comparison into sc, then synchronises the source's own folder and after
// it the groups. The folder step must come first: it deletes the users who left the directory and
// creates those the groups can then simply link.
Error AppService::syncLdapSource(model::DBContext& ctx, LdapSyncCtx& sc, int64_t sourceID) {
  ctx.Log().WithField("sourceId", sourceID).Debug("started ldap source sync process");
  Error err = [&]() -> Error {
    sc.passwords = user_->NewDirectoryPasswords();
    auto info = user_->GetAllLDAPUsersBySource(ctx, sourceID, sc.passwords.get());
    if (!info) return Errorf("failed get ldap soiurce info: {}", info.error());
    sc.external.clear();
    sc.external.reserve(info->ExternalUsers.size());
    for (auto& u : info->ExternalUsers) {
      // The login is copied before the entry is moved into the map. When two directory entries
      // share a login, the later one replaces the earlier.
      std::string login = u.Login;
      sc.external[login] = std::move(u);
    }
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // for the rest of the run.
    std::vector<model::LdapUser>().swap(info->ExternalUsers);
    sc.currentByLogin.clear();
    sc.currentByID.clear();
    for (auto& u : info->InternalUsers) {
      // Without a login a user cannot be matched to a directory entry, so he is left as he is,
      // neither updated nor deleted. The later steps may therefore read the login of a user from
      // these maps.
      if (!u.LdapLogin || u.LdapLogin->empty()) continue;
      if (sc.external.contains(*u.LdapLogin)) {
        sc.Add(std::move(u));
      } else {
        // Only queued here: syncUsersOfLdapSourceWithoutGroups does the deletion. He is not in the
        // maps, so no later step can link him.
        sc.deletedUsers.push_back(u);
        sc.Remove(u);
      }
    }
    std::vector<model::User>().swap(info->InternalUsers);
    if (auto e = syncUsersOfLdapSourceWithoutGroups(ctx, sc, info->Source)) return Wrapped("failed sync users of ldap source", e);
    if (auto e = syncUsersOfLdapSourceGroups(ctx, sc, info->Source)) return Wrapped("failed sync users of ldap source groups", e);
    ctx.Log().WithField("source id", sourceID).Info("LdapLogKey finished sync ldap source");
    return {};
  }();
  if (err) {
    ctx.Log().WithError(err).WithField("sourceId", sourceID).Debug("finished ldap source sync process with error");
  } else {
    ctx.Log().WithField("sourceId", sourceID).Debug("finished ldap source sync process");
  }
  return err;
}

// Brings the source's own folder in line with the directory. Users who left are deleted and
// changed names and DNs are written in either case; the rest depends on ImportNonGroupLdapUsers.
// When it is off the folder is emptied of users, and when it is on each directory user gets a
// place in it.
Error AppService::syncUsersOfLdapSourceWithoutGroups(model::DBContext& ctx, LdapSyncCtx& sc, const model::LdapSource& source) {
  ctx.Log().WithField("sourceId", source.ID).Debug("started ldap users sync process");
  Error err = [&]() -> Error {
    auto node = domainRoles_->FindUserNodeWithChildsByNodeID(ctx, source.UserNodeId.value_or(0));
    if (!node) return Wrapped("failed get ldap source domain user node for sync", node.error());
    // Users of the run's maps (nothing below removes one from them while this is read).
    std::unordered_map<std::string, const model::User*> placed;
    for (const auto& c : node->Children) {
      // Children without a user id are folders, such as those of the source's groups, and are not
      // touched by this step.
      if (!c->UserID) continue;
      if (auto it = sc.currentByID.find(*c->UserID); it != sc.currentByID.end()) placed[*it->second.LdapLogin] = &it->second;
    }
    // At this point the list holds just the users syncLdapSource found gone from the directory.
    // Users deleted later in the run are appended after their deletion, so this call must stay
    // ahead of those steps, or they would be deleted twice.
    if (auto e = deleteLdapSourceUsers(ctx, sc.deletedUsers)) return Errorf("failed delete users of ldap during sync: {}", e);
    for (const auto& [id, u] : sc.currentByID) {
      // at() cannot fail here: syncLdapSource adds a user to currentByID only when his login is in
      // external.
      const auto& ext = sc.external.at(u.LdapLogin.value_or(""));
      if (ext.Name == u.Name && ext.DN == u.LdapDN.value_or("")) continue;
      UpdateUserParams p{.UserID = u.ID, .Name = ext.Name, .LdapDN = ext.DN};
      // Inside the run's transaction; the domains learn of it once the run commits.
      if (auto e = updateUserTx(ctx, p)) return Errorf("failed update user of ldap during sync: {}", e);
    }
    if (!source.ImportNonGroupLdapUsers) {
      std::vector<model::User> out;
      // The users are copied out of the maps, because the deletion below removes them from sc and
      // would leave the pointers in placed dangling.
      for (const auto& [_, u] : placed) out.push_back(*u);
      if (auto e = deleteUsersFromUserGroupsAndUserIfNoMoreGroups(ctx, sc, out, *node, source.UserGroupId.value_or(0))) {
        return Errorf("failed delete users from domain user group: {}", e);
      }
      return {};
    }
    std::vector<model::User> link;
    std::vector<model::CreateLdapUserParams> create;
    for (const auto& [login, ext] : sc.external) {
      // Sorts the directory's users into three cases. With ann placed in this folder, bob known to
      // the cloud but placed only in a group, and cid unknown, ann is skipped, bob is linked and
      // cid is created.
      if (placed.contains(login)) continue;
      if (const auto* u = sc.ByLogin(login)) {
        link.push_back(*u);
      } else {
        create.push_back({.LDAPUser = ext, .LDAPSourceId = source.ID, .IndicesLimit = 0});
      }
    }
    return createAndLinkLdapUsers(ctx, sc, create, std::move(link), *node, source.UserGroupId.value_or(0));
  }();
  ctx.Log().Debug("finished ldap users sync process");
  return err;
}

// Matches the cloud's groups to the directory's by GUID: a group without a counterpart is deleted,
// the others get their members synchronised, and changed names and DNs are written at the end.
// Directory groups unknown to the cloud are not created here; that is done by CreateLdapGroups.
Error AppService::syncUsersOfLdapSourceGroups(model::DBContext& ctx, LdapSyncCtx& sc, const model::LdapSource& source) {
  ctx.Log().WithField("ldapSourceID", source.ID).Debug("started ldap groups sync process");
  Error err = [&]() -> Error {
    auto groups = user_->GetAllLDAPGroupsBySource(ctx, source);
    if (!groups) return groups.error();
    // An ordered map, since the key is a byte vector, for which the standard library has no hash.
    // The values point into groups->GroupsInLDAP, which lives until the end of this step.
    std::map<std::vector<uint8_t>, const model::LdapGroupInLdap*> byGUID;
    for (const auto& g : groups->GroupsInLDAP) byGUID.emplace(g.GUID, &g);
    // Directory users by DN, for the members of the groups: compared as the directory compares
    // DNs, since a member list may write an entry in other letter case or spacing than the entry.
    std::unordered_map<std::string, const model::LdapUser*> byDN;
    for (const auto& [_, u] : sc.external) byDN.emplace(model::LdapDNKey(u.DN), &u);
    // Groups the directory renamed take their new names once the groups that left it are gone: a
    // group that left may still hold the name (of its folder, cloud group and role) that another
    // takes in the same change. Members do not depend on the names.
    std::vector<model::LdapGroup> renamed;
    // Each group is copied, because its name and DN are overwritten below while the stored list
    // stays as it was read.
    for (auto group : groups->GroupsInternal) {
      auto it = byGUID.find(group.GUID);
      if (it == byGUID.end()) {
        ctx.Log().WithFields({{"old ldap group name", group.Name}, {"old ldap group GUID", encryption::HexEncode(group.GUID)}})
            .Debug("ldap group not present on ldap side any more; going to delete this group.");
        // Besides the database, this removes the deleted users from sc, so the groups that follow
        // in the loop no longer see them as existing.
        if (auto e = deleteLdapGroups(ctx, sc, {group})) return Wrapped("failed delete ldap group", e);
        continue;
      }
      const auto& inLdap = *it->second;
      if (inLdap.DN != group.DN || inLdap.Name != group.Name) {
        group.DN = inLdap.DN;
        group.Name = inLdap.Name;
        renamed.push_back(group);
      }
      std::vector<model::LdapUser> members;
      std::vector<std::string> missing;
      std::unordered_set<const model::LdapUser*> taken;  // a member written twice is one member
      for (const auto& m : inLdap.Member) {
        auto u = byDN.find(model::LdapDNKey(m.DN));
        // A member the directory's user list does not contain is logged and skipped, and the rest
        // of the group is still synchronised. A member can be absent because it is not a user
        // entry or is left out by the source's search.
        if (u == byDN.end()) missing.push_back(m.DN);
        else if (taken.insert(u->second).second) members.push_back(*u->second);
      }
      if (!missing.empty()) {
        ctx.Log().WithFields({{"ldap group DN", group.DN}, {"ldap group name ", group.Name}, {"not found users DNs", fmt::format("{}", fmt::join(missing, ","))}})
            .Error("not all group members found among all LDAP users");
      }
      if (auto e = syncUsersOfLdapSourceGroup(ctx, sc, source, members, group)) {
        return Errorf("failed sync users for ldap group: {}, of ldap source: {}, with error: {}", group.Name, source.SourceName, e);
      }
    }
    // A name and a DN are each held by one group of the source: groups that swap them, or pass
    // them along, would each meet the one another still holds. With more than one rename, each
    // group first takes a name and DN of its own, which no directory entry bears, then the new.
    if (renamed.size() > 1) {
      // Example: group 3 goes from Sales to Support and group 5 from Support to Sales. The first
      // pass names them "~renaming.3." and "~renaming.5.", each followed by a random id, which
      // frees both names; the second pass gives Support to 3 and Sales to 5. Renaming 3 directly
      // would meet the name 5 still holds.
      for (auto group : renamed) {
        group.Name = fmt::format("~renaming.{}.{}", group.ID, util::RandomID());
        group.DN = group.Name;
        if (auto e = updateLdapGroup(ctx, group)) return Wrapped("failed update ldap group", e);
      }
    }
    for (const auto& group : renamed) {
      if (auto e = updateLdapGroup(ctx, group)) return Wrapped("failed update ldap group", e);
    }
    return {};
  }();
  ctx.Log().Debug("finished ldap groups sync process");
  return err;
}

// Writes the group's record first and then renames its folder, user group and role. The folder
// bears the plain group name, while the user group and the role bear the longer name that
// GetUserGroupExpectedName gives. The role is reached through the user group, as the LDAP group
// does not keep its id.
Error AppService::updateLdapGroup(model::DBContext& ctx, const model::LdapGroup& group) {
  if (auto e = user_->UpdateLdapGroupByModel(ctx, group)) return Wrapped("failed update ldap group in cloud", e);
  Error err = [&]() -> Error {
    auto node = domainRoles_->FindUserNodeByID(ctx, group.UserNodeId.value_or(0));
    if (!node) return node.error();
    if (auto e = domainRoles_->UpdateUserNode(ctx, *node, group.Name)) return Wrapped("failed rename default domain ldap user group", e);
    const std::string name = group.GetUserGroupExpectedName();
    if (auto e = usersGroups_->RenameUserGroup(ctx, group.UserGroupId.value_or(0), name)) {
      return Wrapped("failed rename default cloud ldap user group", e);
    }
    auto ug = usersGroups_->GetUserGroupByID(ctx, group.UserGroupId.value_or(0));
    if (!ug) return Wrapped("failed rename default cloud ldap user group", ug.error());
    return globalRoles_->RenameGlobalRole(ctx, ug->GlobalRoleID, name);
  }();
  if (err) return Wrapped("failed rename ldap group default groups", err);
  return {};
}

// Makes one group's folder and user group match its list of members. Those who left are taken out
// first; then users known to the cloud are linked and unknown ones created. The group has a state
// of its own, kept outside the transaction, so its progress can be read while the run goes on.
Error AppService::syncUsersOfLdapSourceGroup(model::DBContext& ctx, LdapSyncCtx& sc, const model::LdapSource& source,
                                             const std::vector<model::LdapUser>& members, const model::LdapGroup& group) {
  ctx.Log().WithField("groupName", group.Name).Debug("started ldap group sync process");
  const std::string key = LdapGroupKey(group.ID);
  if (auto e = setLdapSyncInfoStarted(key, source.ID)) {
    return Errorf("failed set ldap sync process started for key: {}, with error: {}", key, e);
  }
  Error err = [&]() -> Error {
    auto node = domainRoles_->FindUserNodeWithChildsByNodeID(ctx, group.UserNodeId.value_or(0));
    if (!node) return Wrapped("failed get ldap source domain user node for sync", node.error());
    // Users of the run's maps; once the users who left are removed below, only its keys are read.
    std::unordered_map<std::string, const model::User*> placed;
    for (const auto& c : node->Children) {
      if (!c->UserID) continue;
      if (auto it = sc.currentByID.find(*c->UserID); it != sc.currentByID.end()) placed[*it->second.LdapLogin] = &it->second;
    }
    std::unordered_set<std::string> memberLogins;
    for (const auto& m : members) memberLogins.insert(m.Login);
    std::vector<model::User> left;
    for (const auto& [login, u] : placed) {
      // Copies again, since the removal below erases some of these users from sc. After it the
      // pointers in placed may dangle, so just its keys may be used.
      if (!memberLogins.contains(login)) left.push_back(*u);
    }
    if (auto e = deleteUsersFromUserGroupsAndUserIfNoMoreGroups(ctx, sc, left, *node, group.UserGroupId.value_or(0))) {
      return Errorf("failed delete users from domain user group: {}", e);
    }
    std::vector<model::User> link;
    std::unordered_set<std::string> linked;
    std::vector<model::CreateLdapUserParams> create;
    for (const auto& m : members) {
      if (placed.contains(m.Login)) continue;
      if (const auto* u = sc.ByLogin(m.Login)) {
        // The set of logins keeps a person from being linked or created twice when two directory
        // entries among the members share a login.
        if (linked.insert(m.Login).second) link.push_back(*u);
      } else if (linked.insert(m.Login).second) {
        create.push_back({.LDAPUser = m, .LDAPSourceId = source.ID, .IndicesLimit = 0});
      }
    }
    return createAndLinkLdapUsers(ctx, sc, create, std::move(link), *node, group.UserGroupId.value_or(0));
  }();
  // Written on success and failure alike, so the group does not stay at "in.progress" after its
  // step has ended.
  setFinalLdapSyncProcessInfo(key, err, source.ID);
  if (err) {
    ctx.Log().WithError(err).WithField("groupName", group.Name).Debug("finished ldap group sync process with error");
  } else {
    ctx.Log().WithField("groupName", group.Name).Debug("finished ldap group sync process");
  }
  return err;
}

// Takes users out of a folder and its user group and deletes those for whom it was the last place.
// With users 4 and 9, where 9 also has a node elsewhere, both leave the folder and the group, but
// only 4 is deleted and recorded in sc.
Error AppService::deleteUsersFromUserGroupsAndUserIfNoMoreGroups(model::DBContext& ctx, LdapSyncCtx& sc,
                                                                 const std::vector<model::User>& users,
                                                                 const dr::UserNode& node, int64_t groupID) {
  if (users.empty()) return {};
  std::vector<dr::UserNode> nodes;
  std::vector<int64_t> ids;
  for (const auto& u : users) {
    ids.push_back(u.ID);
    for (const auto& c : node.Children) {
      if (c->UserID && *c->UserID == u.ID) {
        nodes.push_back(*c);
        break;
      }
    }
  }
  // Each user adds at most one node, so fewer nodes than users means that someone has no place in
  // this folder. Nothing has been changed yet when this is refused.
  if (nodes.size() < users.size()) {
    return NewError(fmt::format("failed to find all requested LDAP user nodes: expected {}, got {}", users.size(), nodes.size()));
  }
  // Must be asked before the nodes are deleted: a single node then means the one in this folder.
  // Asked afterwards, a user with one other place would look like the one to delete.
  auto single = domainRoles_->FilterUserIDsWithSingleNode(ctx, ids);
  if (!single) return Errorf("failed to verify if users have multiple nodes: {}", single.error());
  if (auto e = user_->DeleteUsers(ctx, *single)) return Errorf("failed to delete users has one node: {}", e);
  std::unordered_set<int64_t> gone(single->begin(), single->end());
  for (const auto& u : users) {
    if (!gone.contains(u.ID)) continue;
    sc.deletedUsers.push_back(u);
    sc.Remove(u);
  }
  if (auto e = domainRoles_->DeleteUserNodesWithPolicies(ctx, nodes)) return Wrapped("failed delete user from domain user group", e);
  if (auto e = usersGroups_->DeleteUsersFromGroup(ctx, ids, groupID)) return Wrapped("failed delete user from cloud user group", e);
  return {};
}

// Places the given users in a folder and its user group, the existing ones directly and the new
// ones slice by slice as they are created. New users are put in sc as well, so a later group of
// the same run finds them with ByLogin and links them instead of creating them again.
Error AppService::createAndLinkLdapUsers(model::DBContext& ctx, LdapSyncCtx& sc,
                                          const std::vector<model::CreateLdapUserParams>& create,
                                          std::vector<model::User> link, const dr::UserNode& node, int64_t groupID) {
  // The cloud's users first, then each slice of new users once it is written: their nodes and
  // group wait on the database while the next slices' passwords are made.
  if (!link.empty()) {
    if (auto e = linkLdapUsers(ctx, link, node, groupID, /*created=*/false)) return Errorf("failed link LDAP user with folders while syncing with LDAP: {}", e);
  }
  // Keeps the error of a link made inside the callback, so that it can be told from a failure of
  // the creation, which is reported in other words.
  Error linkErr;
  auto made = user_->CreateUsersByLdapParams(ctx, create, [&](std::span<const model::User> slice) -> Error {
    std::vector<model::User> users(slice.begin(), slice.end());
    for (const auto& u : users) {
      // Only the id and e-mail are kept for the announcement, while Add takes a full copy less the
      // password forms.
      sc.addedUsers.push_back(LdapSyncCtx::Announced(u));
      sc.Add(u);
    }
    linkErr = linkLdapUsers(ctx, users, node, groupID, /*created=*/true);
    return linkErr;
  }, sc.passwords.get());
  if (linkErr) return Errorf("failed link LDAP user with folders while syncing with LDAP: {}", linkErr);
  if (!made) return Errorf("failed to create users by LDAP params: {}", made.error());
  return {};
}

// Gives the users their nodes, shares them with the service domain where needed and adds them to
// the user group. created tells whether they were made in this very run, which selects the group
// call meant for new users.
Error AppService::linkLdapUsers(model::DBContext& ctx, const std::vector<model::User>& users, const dr::UserNode& node,
                                int64_t groupID, bool created) {
  if (auto e = domainRoles_->CreateUserUserNodes(ctx, users, node)) return Errorf("failed create users node: {}", e);
  if (auto e = shareUsersForServiceDomainIfNeededBatch(ctx, users)) return Errorf("failed to share user to service domain: {}", e);
  std::vector<int64_t> ids;
  ids.reserve(users.size());
  for (const auto& u : users) ids.push_back(u.ID);
  auto linked = created ? usersGroups_->AddCreatedUsersToGroup(ctx, ids, groupID) : usersGroups_->AddUsersToGroup(ctx, ids, groupID);
  // linked holds an Error, so it is true when the linking failed.
  if (linked) return Wrapped("failed link ldap user in cloud with user group", linked);
  return {};
}

}  // namespace zc::appservices::user
