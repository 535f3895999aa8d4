// Backups of the configuration of a domain's VMS servers (nodes). A domain backup groups one node
// backup per server that delivered its archive; the archive lives in the upload service. All long
// work runs as stored tasks in the background, announced on the in-process event bus: make-backup
// tasks (a user's, or the global schedule's) and restore tasks, through one state machine:
//
//   "queue" --run--> "running" --finish--> "done" | --finishWithError--> "warning" | --error--> "error"
//   "queue", "error", "done" --delete--> (gone)
//
// Work on one domain's backups (a make, a restore, a retention run, a deletion asked for) holds
// the domain's lock in the locker "domainBackups" (Redis when configured), renewed while the work
// runs; a second one fails at once. Tasks that a stop left in "queue" or "running" are marked
// "error" ("interrupted by restart") at start when their domain's lock is free, so they no longer
// block their domain; those whose lock is still held are marked once it is gone, and the backups
// an interrupted make left without archives go with them. A task's status that could not be
// written because the database was away is written again once it answers. Deleting the schedule
// ends its pass under way in this process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/model/agent.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/backup/backup.h"
#include "cloud/model/connection.h"
#include "cloud/model/domain.h"
#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class Store;
class BackupsPQStore;
}
namespace zc::util {
class Locker;
}
namespace zc::fsm {
class FSM;
}
namespace zc::event {
class EventService;
}
namespace zc::cron {
class CronService;
}
namespace zc::model {
class AuditService;
}
namespace zc::service::uploader {
class Service;
}

namespace zc::service::backup {

namespace mb = zc::model::backup;

// The domain's VMS servers, reached through the tunnel.
class Nodes {
 public:
  virtual ~Nodes() = default;
  struct Piece {
    std::string Bytes;
    bool More = false;
  };
  virtual Result<model::NodeConns> ListZrpDomainConnectionsGroupByNodes(model::DBContext& ctx, int64_t domainID) = 0;
  virtual Result<model::NodeBackupInfo> MakeBackup(model::DBContext& ctx, const model::ConnectionInfo& conn) = 0;
  virtual Result<Piece> PartialDownloadBackup(model::DBContext& ctx, const model::ConnectionInfo& conn, int64_t offset,
                                              int64_t length) = 0;
  virtual Error RestoreBackup(model::DBContext& ctx, const model::ConnectionInfo& conn, const std::string& restoreType,
                              const model::NodeBackupInfo& info, std::string body) = 0;
};

class GlobalPerms {
 public:
  virtual ~GlobalPerms() = default;
  virtual Error CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) = 0;
};

// The schedule as the API reads and writes it.
struct ScheduleJobParams {
  std::string CronCode;
  std::string TimeZone;
  int64_t IntervalHours = 0;
};

// The archive size up to which a node's archive is copied in one piece; beyond it, in parts of
// this size.
inline constexpr int64_t kSinglePartBytes = 6291456;

class Service {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<uploader::Service> Files;
    std::shared_ptr<backup::Nodes> Nodes;
    std::shared_ptr<GlobalPerms> Perms;
    std::shared_ptr<event::EventService> Events;
    std::shared_ptr<cron::CronService> Cron;
    std::shared_ptr<model::AuditService> Audit;  // may be null
    // The locker "domainBackups" (the Redis form when configured).
    std::shared_ptr<util::Locker> Locker;
    // ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES: "bridge", "remote", "datacenter".
    std::vector<std::string> DomainTypes;
    log::Logger Log;
    // How often a held domain lock is renewed (to its full hour).
    std::chrono::milliseconds LockRenewal = std::chrono::minutes(20);
    // The lifetime of the scheduled pass's lock, renewed every third of it while the pass runs
    // (at most the pass's interval).
    std::chrono::milliseconds PassLockLifetime = std::chrono::minutes(5);
    // How often the schedule's pass, while it waits for its next chunk, looks whether the
    // schedule is still stored: one deleted through another instance ends it then.
    std::chrono::milliseconds ScheduleCheck = std::chrono::seconds(10);
    // The least gap between two chunks of a scheduled pass.
    std::chrono::milliseconds MinChunkGap = std::chrono::minutes(3);
    // How often tasks a stop left behind on a domain whose lock was still held at start are
    // looked at again, until the lock is gone and they are marked.
    std::chrono::milliseconds InterruptedRecheck = std::chrono::minutes(1);
    // The pause before a task's status is written again after the database was away, and how
    // many times it is tried.
    std::chrono::milliseconds StatusWriteRetry = std::chrono::seconds(5);
    int StatusWriteAttempts = 720;
    // A deleted domain's backups whose deletion failed (the upload service not answering yet,
    // the database away) are deleted again after a pause that doubles from the first up to the
    // longest, as many times at most.
    std::chrono::milliseconds DeletionRetry = std::chrono::seconds(1);
    std::chrono::milliseconds DeletionRetryMax = std::chrono::minutes(1);
    int DeletionAttempts = 12;
  };
  static Result<std::shared_ptr<Service>> New(Params p);
  ~Service();

  // Subscribes the four event handlers, marks interrupted tasks, and registers the schedule's
  // job type on the cron manager.
  Error StartSubServices();
  // Waits for the background work started so far (for an orderly stop and for tests).
  void Drain();

  // ---- making ----
  Result<mb::DomainMakeBackupTask> CreateManualMakeBackupTask(model::DBContext& ctx, const model::User& user,
                                                              int64_t domainID);
  Result<std::vector<mb::DomainMakeBackupTask>> ListDomainMakeBackupTasks(model::DBContext& ctx,
                                                                          const model::User& user, int64_t domainID);
  Error DeleteMakeBackupTasks(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids);
  Error RunMakeBackupTask(model::DBContext& ctx, int64_t taskID);
  // The creation the schedule makes (no user checks).
  Result<mb::DomainMakeBackupTask> CreateMakeBackupTask(model::DBContext& ctx, int64_t domainID, bool manual);

  // ---- restoring ----
  Result<mb::DomainBackupRestoreTask> CreateRestoreTask(model::DBContext& ctx, const model::User& user,
                                                        int64_t backupID);
  Error DeleteRestoreTask(model::DBContext& ctx, const model::User& user, int64_t taskID);
  Result<std::vector<mb::DomainBackupRestoreTask>> ListBackupRestoreTasks(model::DBContext& ctx,
                                                                          const model::User& user,
                                                                          std::optional<int64_t> domainID);
  Error RunRestoreTask(model::DBContext& ctx, int64_t taskID);

  // ---- backups ----
  Result<std::vector<mb::DomainBackup>> ListDomainBackups(model::DBContext& ctx, const model::User& user,
                                                          int64_t domainID);
  Result<std::vector<mb::NodeBackup>> ListNodeBackups(model::DBContext& ctx, const model::User& user,
                                                      int64_t backupID);
  Result<std::string> MakeNodeBackupDownloadLink(model::DBContext& ctx, const model::User& user, int64_t nodeBackupID);
  Error UpdateDomainBackup(model::DBContext& ctx, const model::User& user, int64_t backupID,
                           const mb::UpdateDomainBackupParams& params);
  Error DeleteDomainBackup(model::DBContext& ctx, const model::User& user, int64_t backupID);
  // Retention after a backup: the newest BackupsMaxCount automatic backups of its domain stay
  // (all when the count is 0 or unset), older ones go unless a restore waits on them.
  Error RunRetention(model::DBContext& ctx, const mb::DomainBackup& backup);
  // Every backup of a deleted domain.
  Error DeleteDomainBackups(model::DBContext& ctx, int64_t domainID);

  // ---- schedule ----
  Result<ScheduleJobParams> GetBackupSchedule(model::DBContext& ctx, const model::User& user);
  Error UpdateBackupSchedule(model::DBContext& ctx, const model::User& user, const ScheduleJobParams& params);
  Error DeleteBackupSchedule(model::DBContext& ctx, const model::User& user);
  // One scheduled pass over the chosen domains, spread over intervalHours.
  Error MakeBackupsForDomains(model::DBContext& ctx, int64_t intervalHours);

 private:
  explicit Service(Params p);
  class HeldLock;
  Result<std::unique_ptr<HeldLock>> lockDomain(model::DBContext& ctx, int64_t domainID, Error busy,
                                                const char* failed);
  // The pass; scheduled, when given, is asked while the pass waits for its next chunk whether its
  // schedule is still there (false ends the pass with ErrCanceled).
  Error runPass(model::DBContext& ctx, int64_t intervalHours, const std::function<bool()>& scheduled);
  struct MadeBackup {
    mb::DomainBackup Backup;
    std::string Message;
    bool Complete = false;
  };
  Result<MadeBackup> makeDomainBackup(model::DBContext& ctx, int64_t domainID, bool manual);
  Result<mb::NodeBackup> makeNodeBackup(model::DBContext& ctx, const model::Domain& domain, int64_t backupID,
                                        const model::ConnectionInfo& conn);
  Result<model::FileInfo> copySingle(model::DBContext& ctx, const model::Domain& domain,
                                     const model::ConnectionInfo& conn, const model::NodeBackupInfo& info);
  Result<model::FileInfo> copyPartial(model::DBContext& ctx, const model::Domain& domain,
                                      const model::ConnectionInfo& conn, const model::NodeBackupInfo& info);
  Error restoreBackup(model::DBContext& ctx, const mb::DomainBackupRestoreTask& task);
  Error guardedDelete(model::DBContext& ctx, const mb::DomainBackup& backup);
  Error deleteBackup(model::DBContext& ctx, const mb::DomainBackup& backup);
  // The two steps of deleteBackup: the archives, each deleted on its own, then the rows.
  Error deleteArchives(model::DBContext& ctx, const mb::DomainBackup& backup);
  Error deleteRows(model::DBContext& ctx, const mb::DomainBackup& backup);
  Error makeTaskStatus(model::DBContext& ctx, const mb::DomainMakeBackupTask& task, const std::string& event,
                       const std::string& message, int64_t backupID);
  Error restoreTaskStatus(model::DBContext& ctx, const mb::DomainBackupRestoreTask& task, const std::string& event,
                          std::optional<std::string> message);
  Result<std::vector<model::Domain>> domainsForBackup(model::DBContext& ctx);
  struct LeftTask {
    bool Make = false;
    int64_t ID = 0, DomainID = 0;
  };
  // Marks the tasks whose domain's lock is free; returns those whose lock is still held.
  Result<std::vector<LeftTask>> markInterrupted(model::DBContext& ctx, std::vector<LeftTask> tasks);
  Error markInterruptedTasks(model::DBContext& ctx);
  Error deleteEmptyBackups(model::DBContext& ctx, int64_t domainID);
  // Writes a task's status, again after a pause while the database is away.
  Error writeStatus(const std::function<Error()>& write);
  // Waits for d; false when the service is stopping.
  bool pause(std::chrono::milliseconds d);
  Error canViewBackups(model::DBContext& ctx, const model::User& user);
  // Runs fn on a task of its own with a fresh context.
  void background(std::function<void(model::DBContext&)> fn);

  Params p_;
  std::unique_ptr<store::BackupsPQStore> backups_;
  std::unique_ptr<fsm::FSM> fsm_;
  std::atomic<int> running_{0};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread recheck_;
  // The scheduled passes under way in this process: the deletion of the schedule ends them.
  struct Pass {
    std::function<void()> End;
    bool ScheduleDeleted = false;
  };
  std::mutex passMu_;
  std::map<uint64_t, Pass> passes_;
  uint64_t nextPass_ = 0;
};

}  // namespace zc::service::backup
