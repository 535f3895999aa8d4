// The backup tables and a user's make-backup job.
#include <fmt/format.h>

#include "cloud/store/postgres/backups_store.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// The id is listed apart from the columns written. Columns named in neither list, such as
// is_being_deleted, get the table's default on insert, so a new column that callers must fill has
// to be added here as well.
const pg::Insert<mb::DomainBackup> kInsertBackup(
    "domain_backups", {"title", "creator_user_id", "domain_id", "create_time", "is_need_keep", "is_manual"}, {"id"});
const pg::Insert<mb::NodeBackup> kInsertNodeBackup(
    "domain_node_backups", {"node_name", "domain_backup_id", "file_key", "hash_md5", "create_time"}, {"id"});
const pg::Insert<mb::DomainBackupRestoreTask> kInsertRestoreTask(
    "domain_backup_restore_tasks", {"backup_id", "domain_id", "status", "create_time", "restore_nodes", "message"},
    {"id"});
const pg::Insert<mb::DomainMakeBackupTask> kInsertMakeTask(
    "domain_make_backup_tasks", {"domain_id", "backup_id", "status", "create_time", "message", "is_manual"}, {"id"});

// The test that the domain in question is live.
constexpr std::string_view kDomainLive =
    "EXISTS (SELECT 1 FROM domain d WHERE d.id = {}.domain_id AND d.history_time IS NULL)";
// Builds the test for the table alias of the surrounding query: "db" gives d.id = db.domain_id.
// The alias is pasted into the SQL text, so it must be a fixed name from the code, never input. It
// must not be "d" either: the subquery uses that name itself, and the condition would then compare
// domain with its own columns.
std::string DomainLive(std::string_view alias) { return fmt::format(fmt::runtime(kDomainLive), alias); }

// A backup whose domain has a history_time gives no row, just like an id that does not exist, so
// the caller cannot tell the two apart.
const pg::Statement kGetBackup("SELECT db.* FROM domain_backups db WHERE db.id = $1 AND " + DomainLive("db"));
// FOR SHARE lets several restore creations hold the same backup at once but conflicts with the FOR
// UPDATE and the UPDATE of a deletion. Under READ COMMITTED a reader that had to wait tests the
// conditions again on the committed row, so it no longer gets a backup that was marked in the
// meantime.
const pg::Statement kShareBackup("SELECT db.* FROM domain_backups db WHERE db.id = $1 AND NOT db.is_being_deleted AND " +
                                  DomainLive("db") + " FOR SHARE OF db");
// The strongest row lock: it conflicts with FOR SHARE and also with the key lock that a foreign
// key check takes, so inserting a row that refers to this backup waits as well.
const pg::Statement kLockBackup("SELECT id FROM domain_backups WHERE id = $1 FOR UPDATE");
const pg::Statement kMarkBackupBeingDeleted("UPDATE domain_backups SET is_being_deleted = true WHERE id = $1");
const pg::Statement kGetNodeBackup("SELECT * FROM domain_node_backups WHERE id = $1");
const pg::Statement kDeleteBackup("DELETE FROM domain_backups WHERE id = $1");
const pg::Statement kDeleteNodeBackup("DELETE FROM domain_node_backups WHERE id = $1");
const pg::Statement kDeleteNodeBackupsOf("DELETE FROM domain_node_backups WHERE domain_backup_id = $1");
// There is no ORDER BY, so the rows come in no guaranteed order; a caller that needs one must
// sort.
const pg::Statement kListNodeBackups("SELECT * FROM domain_node_backups WHERE domain_backup_id = $1");
const pg::Statement kListNodeNames("SELECT node_name FROM domain_node_backups WHERE domain_backup_id = $1");
const pg::Statement kListBackups("SELECT db.* FROM domain_backups db WHERE db.domain_id = $1 AND " + DomainLive("db") +
                                 " ORDER BY db.create_time ASC");
const pg::Statement kListUserBackups("SELECT db.* FROM domain_backups db WHERE db.creator_user_id = $1 AND "
                                     "db.domain_id = $2 AND " +
                                     DomainLive("db") + " ORDER BY db.create_time ASC");
// Leaves out the domain test, so backups of a domain that already has a history_time are still
// found.
const pg::Statement kListBackupsAnyState(
    "SELECT * FROM domain_backups WHERE domain_id = $1 ORDER BY create_time ASC");
// Backups that hold no node backup (a make stopped before its first archive was stored) never
// count among those kept: they come after every backup that holds one. Beyond the count, a
// backup that holds the newest archive of one of the domain's nodes (newer backups all lack it,
// their makes failing on that node) is not deleted.
const pg::Statement kListBackupsToDelete(
    "SELECT db.* FROM domain_backups db WHERE db.id IN ("
    "  SELECT r.id FROM (SELECT a.id, row_number() OVER (ORDER BY EXISTS (SELECT 1 FROM domain_node_backups n "
    "    WHERE n.domain_backup_id = a.id) DESC, a.create_time DESC) AS place FROM domain_backups a "
    "    WHERE a.domain_id = $1 AND a.creator_user_id IS NULL AND NOT (a.is_need_keep OR a.is_manual)) r "
    "  WHERE r.place > $2) "
    "AND NOT EXISTS (SELECT 1 FROM domain_node_backups n WHERE n.domain_backup_id = db.id AND NOT EXISTS ("
    "  SELECT 1 FROM domain_node_backups later JOIN domain_backups lb ON lb.id = later.domain_backup_id "
    "  WHERE lb.domain_id = db.domain_id AND later.node_name = n.node_name AND lb.create_time > db.create_time)) "
    "ORDER BY EXISTS (SELECT 1 FROM domain_node_backups n WHERE n.domain_backup_id = db.id) DESC, db.create_time DESC");
// Kept backups are filtered out before OFFSET counts, so they use up none of the skipped places.
// With five backups not kept and a skip of 3, the newest three are passed over and the two oldest
// are returned.
const pg::Statement kListUserBackupsToDelete(
    "SELECT db.* FROM domain_backups db WHERE db.creator_user_id = $1 AND db.domain_id = $2 "
    "AND NOT db.is_need_keep ORDER BY db.create_time DESC OFFSET $3");

// Reading one task by id does not look at the domain, whereas the list below gives nothing once
// the domain is no longer live.
const pg::Statement kGetRestoreTask("SELECT * FROM domain_backup_restore_tasks WHERE id = $1");
const pg::Statement kListRestoreTasks("SELECT t.* FROM domain_backup_restore_tasks t WHERE t.domain_id = $1 AND " +
                                      DomainLive("t") + " ORDER BY t.create_time ASC");
// SELECT EXISTS gives exactly one row, true or false, so getOne has a value to read even when the
// domain has no task at all.
const pg::Statement kRestoreInStatusForDomain(
    "SELECT EXISTS (SELECT 1 FROM domain_backup_restore_tasks WHERE domain_id = $1 AND status = ANY($2))");
const pg::Statement kRestoreInStatusForBackup(
    "SELECT EXISTS (SELECT 1 FROM domain_backup_restore_tasks WHERE backup_id = $1 AND status = ANY($2))");
const pg::Statement kDeleteRestoreTask("DELETE FROM domain_backup_restore_tasks WHERE id = $1");
const pg::Statement kDeleteRestoreTasksOf("DELETE FROM domain_backup_restore_tasks WHERE backup_id = $1");

const pg::Statement kGetMakeTask("SELECT * FROM domain_make_backup_tasks WHERE id = $1");
const pg::Statement kListMakeTasks("SELECT t.* FROM domain_make_backup_tasks t WHERE t.domain_id = $1 AND " +
                                   DomainLive("t") + " ORDER BY t.create_time ASC");
const pg::Statement kMakeInStatus(
    "SELECT EXISTS (SELECT 1 FROM domain_make_backup_tasks WHERE domain_id = $1 AND status = ANY($2))");
const pg::Statement kDeleteMakeTasks("DELETE FROM domain_make_backup_tasks WHERE id = ANY($1)");
const pg::Statement kDeleteMakeTasksOf("DELETE FROM domain_make_backup_tasks WHERE backup_id = $1");

// The cast applies to the output only: WHERE does not see output names, so id there is the plain
// column.
const pg::Statement kGetSchedule("SELECT id::text AS id, schedule FROM domain_backups_schedule WHERE id = $1");
// The ids in meta may be JSON numbers or texts: ->> reads both as their text.
const pg::Statement kGetUserJob(
    "SELECT id::text, type, cron_code, time_zone, COALESCE(meta::text, '') FROM cron_jobs "
    "WHERE type = $1 AND meta->>'userId' = $2 AND meta->>'domainId' = $3 LIMIT 1");

// "UPDATE table SET a = $2, b = $3 WHERE id = $1" over the columns given; nothing to run when
// none is.
class PartialUpdate {
 public:
  // The id goes in first and so becomes $1, which the WHERE clause in Run relies on. The table
  // name is kept as a view and ends up in the SQL text, so pass a literal.
  PartialUpdate(std::string_view table, int64_t id) : table_(table) { args_.push_back(pg::ToArg(id)); }

  template <class V>
  void Set(std::string_view column, const V& value) {
    // The value is added before the placeholder is written, because its number is the size of
    // args_ after the addition: the first Set makes it 2 and writes $2, the next $3. In the other
    // order the first column would be set from $1, the id. The column name becomes SQL text and
    // must come from the code; the value travels as a parameter.
    args_.push_back(pg::ToArg(value));
    sets_.push_back(fmt::format("{} = ${}", column, args_.size()));
  }

  // With no column set the statement would have an empty SET list, a syntax error, so Run succeeds
  // without touching the connection. What Query returns on success is dropped, so the caller does
  // not learn how many rows matched the id.
  Error Run(const Store& s, model::DBContext& ctx) const {
    if (sets_.empty()) return Error();
    // The text depends on which columns were set, so it cannot be one of the constants above.
    // Title and is_need_keep together give "UPDATE domain_backups SET title = $2, is_need_keep =
    // $3 WHERE id = $1"; is_need_keep alone takes $2.
    const auto st = pg::Statement::Dynamic(
        fmt::format("UPDATE {} SET {} WHERE id = $1", table_, fmt::join(sets_, ", ")));
    return s.doWithConn(ctx, [&](const pg::Runner& r) {
      auto n = r.Query(st, args_);
      return n ? Error() : n.error();
    });
  }

 private:
  std::string_view table_;
  // Position n - 1 holds the value of $n: the id first, then the values in the order of the Set
  // calls, which is also the order of sets_.
  pg::Args args_;
  std::vector<std::string> sets_;
};

}  // namespace

// The key joins kind and domain, for example domainBackupTasks:make:42, so makes and restores, or
// two domains, do not wait for each other unless their hashes collide. The lock lasts as long as
// the transaction: outside one it would be gone when the statement ends. Take it before testing
// for a task in progress; it holds back only those who take it too.
Error BackupsPQStore::LockTaskCreation(model::DBContext& ctx, std::string_view kind, int64_t domainID) const {
  return pq_->exec(ctx, sql::kAdvisoryXactLock, fmt::format("domainBackupTasks:{}:{}", kind, domainID));
}

Error BackupsPQStore::CreateDomainBackup(model::DBContext& ctx, mb::DomainBackup& backup) const {
  return pq_->doWithConn(ctx, [&](const pg::Runner& r) { return kInsertBackup.One(r, backup); });
}

Error BackupsPQStore::CreateNodeBackup(model::DBContext& ctx, mb::NodeBackup& node) const {
  return pq_->doWithConn(ctx, [&](const pg::Runner& r) { return kInsertNodeBackup.One(r, node); });
}

// The tests ask whether a value was given, not what it is: false for IsNeedKeep or an empty title
// is written to the row.
Error BackupsPQStore::UpdateDomainBackup(model::DBContext& ctx, int64_t id, const mb::UpdateDomainBackupParams& params) const {
  PartialUpdate u("domain_backups", id);
  if (params.Title) u.Set("title", *params.Title);
  if (params.IsNeedKeep) u.Set("is_need_keep", *params.IsNeedKeep);
  return u.Run(*pq_, ctx);
}

Result<mb::DomainBackup> BackupsPQStore::GetDomainBackupByID(model::DBContext& ctx, int64_t id) const {
  return pq_->getOne<mb::DomainBackup>(ctx, kGetBackup, id);
}

Result<mb::DomainBackup> BackupsPQStore::ShareDomainBackup(model::DBContext& ctx, int64_t id) const {
  return pq_->getOne<mb::DomainBackup>(ctx, kShareBackup, id);
}

// Reads the id through getOne rather than exec, so that a missing row comes back as an error
// instead of passing for a lock that was taken.
Error BackupsPQStore::LockDomainBackup(model::DBContext& ctx, int64_t id) const {
  auto locked = pq_->getOne<int64_t>(ctx, kLockBackup, id);
  return locked ? Error() : locked.error();
}

// The update itself waits for transactions that hold the row through ShareDomainBackup.
Error BackupsPQStore::MarkDomainBackupBeingDeleted(model::DBContext& ctx, int64_t id) const {
  return pq_->exec(ctx, kMarkBackupBeingDeleted, id);
}

Result<mb::NodeBackup> BackupsPQStore::GetNodeBackupByID(model::DBContext& ctx, int64_t id) const {
  return pq_->getOne<mb::NodeBackup>(ctx, kGetNodeBackup, id);
}

Error BackupsPQStore::DeleteDomainBackup(model::DBContext& ctx, int64_t id) const {
  return pq_->exec(ctx, kDeleteBackup, id);
}

Error BackupsPQStore::DeleteNodeBackup(model::DBContext& ctx, int64_t id) const {
  return pq_->exec(ctx, kDeleteNodeBackup, id);
}

// Deletes the rows alone; the files named by their file_key are not touched here, so read the keys
// beforehand if they are still needed.
Error BackupsPQStore::DeleteNodeBackupsByDomainBackup(model::DBContext& ctx, int64_t backupID) const {
  return pq_->exec(ctx, kDeleteNodeBackupsOf, backupID);
}

Result<std::vector<mb::NodeBackup>> BackupsPQStore::ListDomainNodeBackups(model::DBContext& ctx, int64_t backupID) const {
  return pq_->selectAll<mb::NodeBackup>(ctx, kListNodeBackups, backupID);
}

Result<std::vector<std::string>> BackupsPQStore::ListDomainBackupNodeNames(model::DBContext& ctx, int64_t backupID) const {
  return pq_->selectAll<std::string>(ctx, kListNodeNames, backupID);
}

Result<std::vector<mb::DomainBackup>> BackupsPQStore::ListDomainBackups(model::DBContext& ctx, int64_t domainID) const {
  return pq_->selectAll<mb::DomainBackup>(ctx, kListBackups, domainID);
}

Result<std::vector<mb::DomainBackup>> BackupsPQStore::ListUserDomainBackups(model::DBContext& ctx, int64_t userID,
                                                                            int64_t domainID) const {
  return pq_->selectAll<mb::DomainBackup>(ctx, kListUserBackups, userID, domainID);
}

Result<std::vector<mb::DomainBackup>> BackupsPQStore::ListDomainBackupsNotCheckExist(model::DBContext& ctx,
                                                                                     int64_t domainID) const {
  return pq_->selectAll<mb::DomainBackup>(ctx, kListBackupsAnyState, domainID);
}

// Suppose keep is 2 and the scheduled backups, newest first, are A without archives, then B, C and
// D with some. The places are B 1, C 2, D 3, A 4, so D and A lie beyond the count. A is returned.
// D is returned only if each of its nodes has an archive in a later backup of the domain, and
// there backups by users and manual ones count too.
Result<std::vector<mb::DomainBackup>> BackupsPQStore::ListDomainBackupsToDelete(model::DBContext& ctx, int64_t domainID,
                                                                                int64_t keep) const {
  // Places start at 1, so a negative count would quietly act like 0 and put every scheduled backup
  // beyond it.
  if (keep < 0) return Fail(NewError("the number of backups to keep must not be negative"));
  return pq_->selectAll<mb::DomainBackup>(ctx, kListBackupsToDelete, domainID, keep);
}

// A negative skip is not tested here; PostgreSQL refuses a negative OFFSET, and the call then
// fails.
Result<std::vector<mb::DomainBackup>> BackupsPQStore::ListUserDomainBackupsToDelete(model::DBContext& ctx, int64_t userID,
                                                                                    int64_t domainID,
                                                                                    int64_t skip) const {
  return pq_->selectAll<mb::DomainBackup>(ctx, kListUserBackupsToDelete, userID, domainID, skip);
}

Error BackupsPQStore::CreateDomainBackupRestoreTask(model::DBContext& ctx, mb::DomainBackupRestoreTask& task) const {
  return pq_->doWithConn(ctx, [&](const pg::Runner& r) { return kInsertRestoreTask.One(r, task); });
}

Result<mb::DomainBackupRestoreTask> BackupsPQStore::GetDomainBackupRestoreTaskByID(model::DBContext& ctx, int64_t id) const {
  return pq_->getOne<mb::DomainBackupRestoreTask>(ctx, kGetRestoreTask, id);
}

Result<std::vector<mb::DomainBackupRestoreTask>> BackupsPQStore::ListDomainBackupRestoreTasks(
    model::DBContext& ctx, int64_t domainID) const {
  return pq_->selectAll<mb::DomainBackupRestoreTask>(ctx, kListRestoreTasks, domainID);
}

Result<bool> BackupsPQStore::IsExistRestoreTasksInStatusForDomain(model::DBContext& ctx, int64_t domainID,
                                                                  const std::vector<std::string>& statuses) const {
  return pq_->getOne<bool>(ctx, kRestoreInStatusForDomain, domainID, pg::In(statuses));
}

// Asked after LockDomainBackup in the same transaction, under READ COMMITTED, this also sees a
// restore task whose creation the lock had to wait for.
Result<bool> BackupsPQStore::IsExistRestoreTasksInStatusForBackup(model::DBContext& ctx, int64_t backupID,
                                                                  const std::vector<std::string>& statuses) const {
  return pq_->getOne<bool>(ctx, kRestoreInStatusForBackup, backupID, pg::In(statuses));
}

// An empty RestoreNodes counts as not given, so this call cannot clear the list. Status and
// Message are tested for presence and may be set to an empty text.
Error BackupsPQStore::UpdateDomainRestoreTaskByParams(model::DBContext& ctx, int64_t id,
                                                      const mb::UpdateRestoreTaskParams& params) const {
  PartialUpdate u("domain_backup_restore_tasks", id);
  if (!params.RestoreNodes.empty()) u.Set("restore_nodes", params.RestoreNodes);
  if (params.Status) u.Set("status", *params.Status);
  if (params.Message) u.Set("message", *params.Message);
  return u.Run(*pq_, ctx);
}

Error BackupsPQStore::DeleteDomainRestoreTask(model::DBContext& ctx, int64_t id) const {
  return pq_->exec(ctx, kDeleteRestoreTask, id);
}

Error BackupsPQStore::DeleteRestoreTasksForBackup(model::DBContext& ctx, int64_t backupID) const {
  return pq_->exec(ctx, kDeleteRestoreTasksOf, backupID);
}

Error BackupsPQStore::CreateDomainMakeBackupTask(model::DBContext& ctx, mb::DomainMakeBackupTask& task) const {
  return pq_->doWithConn(ctx, [&](const pg::Runner& r) { return kInsertMakeTask.One(r, task); });
}

Result<mb::DomainMakeBackupTask> BackupsPQStore::GetDomainMakeBackupTaskByID(model::DBContext& ctx, int64_t id) const {
  return pq_->getOne<mb::DomainMakeBackupTask>(ctx, kGetMakeTask, id);
}

Result<std::vector<mb::DomainMakeBackupTask>> BackupsPQStore::ListDomainMakeBackupTasks(model::DBContext& ctx,
                                                                                        int64_t domainID) const {
  return pq_->selectAll<mb::DomainMakeBackupTask>(ctx, kListMakeTasks, domainID);
}

Result<bool> BackupsPQStore::IsExistMakeBackupTasksInStatus(model::DBContext& ctx, int64_t domainID,
                                                            const std::vector<std::string>& statuses) const {
  return pq_->getOne<bool>(ctx, kMakeInStatus, domainID, pg::In(statuses));
}

// Unlike the restore task's update, empty texts and a BackupID of 0 mean "leave as it is", so a
// message or backup once stored can be replaced but not cleared through this call.
Error BackupsPQStore::UpdateMakeBackupTask(model::DBContext& ctx, int64_t id, const mb::UpdateMakeTaskParams& params) const {
  PartialUpdate u("domain_make_backup_tasks", id);
  if (!params.Status.empty()) u.Set("status", params.Status);
  if (!params.Message.empty()) u.Set("message", params.Message);
  if (params.BackupID != 0) u.Set("backup_id", params.BackupID);
  return u.Run(*pq_, ctx);
}

Error BackupsPQStore::DeleteMakeBackupTasks(model::DBContext& ctx, const std::vector<int64_t>& ids) const {
  return pq_->exec(ctx, kDeleteMakeTasks, pg::In(ids));
}

Error BackupsPQStore::DeleteMakeBackupTasksForBackup(model::DBContext& ctx, int64_t backupID) const {
  return pq_->exec(ctx, kDeleteMakeTasksOf, backupID);
}

// The id is a constant, so all callers read the same single schedule row.
Result<mb::ScheduleStoreEntity> BackupsPQStore::GetDomainBackupSchedule(model::DBContext& ctx) const {
  return pq_->getOne<mb::ScheduleStoreEntity>(ctx, kGetSchedule, std::string(mb::kScheduleID));
}

Result<model::CronJob> BackupsPQStore::GetUserMakeBackupJob(model::DBContext& ctx, const std::string& jobType, int64_t userID,
                                                            int64_t domainID) const {
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string>;
  // The ids are passed as text because ->> yields text: 7 becomes "7", which matches both 7 and
  // "7" in meta. The tuple is filled by position, so its types must follow the column order of
  // kGetUserJob. If several jobs match, LIMIT 1 without an order picks an arbitrary one.
  auto row = pq_->getOne<Row>(ctx, kGetUserJob, jobType, std::to_string(userID), std::to_string(domainID));
  if (!row) return Fail(row.error());
  // The names are references into the local row, so the moves below empty it; do not read row
  // after them.
  auto& [id, type, code, zone, meta] = *row;
  return model::CronJob{.ID = std::move(id), .Type = std::move(type), .CronCode = std::move(code),
                        .Timezone = std::move(zone), .Meta = std::move(meta)};
}

}  // namespace zc::store
