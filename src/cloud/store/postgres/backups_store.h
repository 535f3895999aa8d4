// The backup tables: domain backups, their node backups, the tasks that make and restore them,
// the backup schedule, and a user's make-backup job. BackupsPQStore holds the one Store and runs
// every operation through it, on the transaction that the request's context carries.
//
// Deletes are physical and the foreign keys have no ON DELETE action: a backup is deleted after
// its make-backup tasks, restore tasks and node backups, in that order, in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/backup/backup.h"
#include "cloud/model/ldap.h"
#include "common/error.h"

namespace zc::store {

class Store;
namespace mb = zc::model::backup;

class BackupsPQStore {
 public:
  using Ctx = model::DBContext;
  explicit BackupsPQStore(std::shared_ptr<Store> pq) : pq_(std::move(pq)) {}

  Error CreateDomainBackup(Ctx& ctx, mb::DomainBackup& backup) const;
  // Holds, until the caller's transaction ends, the creation of the domain's tasks of one kind
  // ("make" or "restore"), so that two creations at once test for a task under way one after the
  // other.
  Error LockTaskCreation(Ctx& ctx, std::string_view kind, int64_t domainID) const;
  Error CreateNodeBackup(Ctx& ctx, mb::NodeBackup& node) const;
  Error UpdateDomainBackup(Ctx& ctx, int64_t id, const mb::UpdateDomainBackupParams& params) const;
  // Only while the backup's domain is live.
  Result<mb::DomainBackup> GetDomainBackupByID(Ctx& ctx, int64_t id) const;
  // The backup while its domain is live and no deletion of it has begun, its row held until the
  // caller's transaction ends: shared by the creation of a restore task, so that a deletion of the
  // backup waits for the task made and sees it.
  Result<mb::DomainBackup> ShareDomainBackup(Ctx& ctx, int64_t id) const;
  // Marks the backup as one whose deletion has begun (ShareDomainBackup no longer finds it).
  Error MarkDomainBackupBeingDeleted(Ctx& ctx, int64_t id) const;
  // Holds the backup's row for its deletion until the caller's transaction ends (a restore task
  // created meanwhile waits for the end); ErrEntryNotFound when the row is gone.
  Error LockDomainBackup(Ctx& ctx, int64_t id) const;
  Result<mb::NodeBackup> GetNodeBackupByID(Ctx& ctx, int64_t id) const;
  Error DeleteDomainBackup(Ctx& ctx, int64_t id) const;
  Error DeleteNodeBackup(Ctx& ctx, int64_t id) const;
  Error DeleteNodeBackupsByDomainBackup(Ctx& ctx, int64_t backupID) const;
  Result<std::vector<mb::NodeBackup>> ListDomainNodeBackups(Ctx& ctx, int64_t backupID) const;
  Result<std::vector<std::string>> ListDomainBackupNodeNames(Ctx& ctx, int64_t backupID) const;
  // Oldest first; empty while the domain is deleted or absent.
  Result<std::vector<mb::DomainBackup>> ListDomainBackups(Ctx& ctx, int64_t domainID) const;
  Result<std::vector<mb::DomainBackup>> ListUserDomainBackups(Ctx& ctx, int64_t userID, int64_t domainID) const;
  // Oldest first, whatever the domain's state.
  Result<std::vector<mb::DomainBackup>> ListDomainBackupsNotCheckExist(Ctx& ctx, int64_t domainID) const;

  // Rotation: the rows beyond the newest `keep`, newest first. Scheduled backups only (no
  // creator, neither kept nor manual).
  Result<std::vector<mb::DomainBackup>> ListDomainBackupsToDelete(Ctx& ctx, int64_t domainID, int64_t keep) const;
  // The user's backups of the domain that are not kept.
  Result<std::vector<mb::DomainBackup>> ListUserDomainBackupsToDelete(Ctx& ctx, int64_t userID, int64_t domainID,
                                                                      int64_t skip) const;

  Error CreateDomainBackupRestoreTask(Ctx& ctx, mb::DomainBackupRestoreTask& task) const;
  Result<mb::DomainBackupRestoreTask> GetDomainBackupRestoreTaskByID(Ctx& ctx, int64_t id) const;
  Result<std::vector<mb::DomainBackupRestoreTask>> ListDomainBackupRestoreTasks(Ctx& ctx, int64_t domainID) const;
  // An empty status list is refused before anything is sent.
  Result<bool> IsExistRestoreTasksInStatusForDomain(Ctx& ctx, int64_t domainID,
                                                    const std::vector<std::string>& statuses) const;
  Result<bool> IsExistRestoreTasksInStatusForBackup(Ctx& ctx, int64_t backupID,
                                                    const std::vector<std::string>& statuses) const;
  // With nothing to set the row is left alone and the call succeeds.
  Error UpdateDomainRestoreTaskByParams(Ctx& ctx, int64_t id, const mb::UpdateRestoreTaskParams& params) const;
  Error DeleteDomainRestoreTask(Ctx& ctx, int64_t id) const;
  Error DeleteRestoreTasksForBackup(Ctx& ctx, int64_t backupID) const;

  Error CreateDomainMakeBackupTask(Ctx& ctx, mb::DomainMakeBackupTask& task) const;
  Result<mb::DomainMakeBackupTask> GetDomainMakeBackupTaskByID(Ctx& ctx, int64_t id) const;
  Result<std::vector<mb::DomainMakeBackupTask>> ListDomainMakeBackupTasks(Ctx& ctx, int64_t domainID) const;
  Result<bool> IsExistMakeBackupTasksInStatus(Ctx& ctx, int64_t domainID,
                                              const std::vector<std::string>& statuses) const;
  Error UpdateMakeBackupTask(Ctx& ctx, int64_t id, const mb::UpdateMakeTaskParams& params) const;
  // An empty id list is refused before anything is sent.
  Error DeleteMakeBackupTasks(Ctx& ctx, const std::vector<int64_t>& ids) const;
  Error DeleteMakeBackupTasksForBackup(Ctx& ctx, int64_t backupID) const;

  Result<mb::ScheduleStoreEntity> GetDomainBackupSchedule(Ctx& ctx) const;
  // The cron job of the type whose meta names the user and the domain (as JSON numbers or texts).
  Result<model::CronJob> GetUserMakeBackupJob(Ctx& ctx, const std::string& jobType, int64_t userID,
                                              int64_t domainID) const;

 protected:
  std::shared_ptr<Store> pq_;
};

}  // namespace zc::store
