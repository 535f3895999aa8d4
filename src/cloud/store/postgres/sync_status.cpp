// What the VMS servers of each domain have taken over: the versions of the face and plate lists
// per server, and the role-sync audit journal of security changes still to be pushed.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// Insert-or-update of ($1 domain, $2 version, $3 server) on the pair's unique index: a report
// that meets another report of the same server making its row waits for it and then writes its
// version over it, where an update followed by an insert would collide with it.
//
// A report is taken only when its version is later than the last forced resync of the domain
// (reset_at): a version that is not was computed by a pull that read the stored version before
// the resync, and writing it would undo the resync. Such a report changes nothing, and the server
// pulls from the zero time again. The row's own reset_at is checked on the row as it stands once
// locked, so a report that meets a resync under way waits for it and is then judged against it;
// a server without a row yet is judged by the domain's other rows, which the resync dated alike.
// Rows never reset (reset_at NULL) take every report.
std::string UpsertStatus(std::string_view table) {
  return fmt::format(R"(
INSERT INTO {0} AS s (domain_id, domain_version, server_name)
SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM {0} WHERE domain_id = $1 AND reset_at >= $2)
ON CONFLICT (domain_id, server_name) DO UPDATE SET domain_version = EXCLUDED.domain_version
WHERE s.reset_at IS NULL OR s.reset_at < EXCLUDED.domain_version)",
                     table);
}
// The rows of domain $1, locked before the moment of their reset is read.
std::string LockStatus(std::string_view table) {
  return fmt::format("SELECT 1 FROM {} WHERE domain_id = $1 FOR UPDATE", table);
}
// Every server of domain $1 back to version $2, reset at $3.
std::string ResetStatus(std::string_view table) {
  return fmt::format("UPDATE {} SET domain_version = $2, reset_at = $3 WHERE domain_id = $1", table);
}

const pg::Statement kGetFacesStatus(
    "SELECT domain_id, domain_version, server_name FROM zn_sync_faces WHERE domain_id = $1 AND server_name = $2");
const pg::Statement kUpsertFacesStatus(UpsertStatus("zn_sync_faces"));
const pg::Statement kLockFacesStatus(LockStatus("zn_sync_faces"));
const pg::Statement kResetFacesStatus(ResetStatus("zn_sync_faces"));
// A version never written reads as the zero time, a server without a name as "".
const pg::Statement kGetLPRStatus(
    "SELECT domain_id, coalesce(domain_version, '0001-01-01 00:00:00+00') AS domain_version, "
    "coalesce(server_name, '') AS server_name FROM zn_sync_lpr WHERE domain_id = $1 AND server_name = $2");
const pg::Statement kUpsertLPRStatus(UpsertStatus("zn_sync_lpr"));
const pg::Statement kLockLPRStatus(LockStatus("zn_sync_lpr"));
const pg::Statement kResetLPRStatus(ResetStatus("zn_sync_lpr"));

// How long ago the oldest transaction still open on the database began (0 with none), in
// microseconds of the database's clock: a change it stamped is not committed yet.
const pg::Statement kOldestOpenTransactionAge(
    "SELECT coalesce(floor(extract(epoch FROM clock_timestamp() - min(xact_start)) * 1000000), 0)::bigint "
    "FROM pg_stat_activity WHERE datname = current_database() AND backend_type = 'client backend' "
    "AND pid <> pg_backend_pid() AND xact_start IS NOT NULL");

const pg::Insert<model::RoleSyncAudit> kInsertAudits(
    "role_sync_audit", {"domain_id", "time", "type", "index", "user_id", "user_name", "user_login", "user_password",
                        "zn_password_hash", "role_id", "reroz_role_id", "role_name", "is_active", "is_applied"});
const pg::Statement kGetDomainNotAppliedAudits(
    "SELECT * FROM role_sync_audit WHERE domain_id = $1 AND NOT is_applied ORDER BY \"time\", \"index\"");
const pg::Statement kListUsersToldToDomainVMS(
    "SELECT user_id FROM (SELECT DISTINCT ON (user_id) user_id, is_active, user_login FROM role_sync_audit "
    "WHERE domain_id = $1 AND type = 'user' AND user_id IS NOT NULL AND (is_applied OR is_sent) "
    "ORDER BY user_id, \"time\" DESC, \"index\" DESC) newest "
    "WHERE is_active OR coalesce(user_login, '') <> '' ORDER BY user_id");
const pg::Statement kListAllAudits("SELECT * FROM role_sync_audit WHERE domain_id = $1 ORDER BY \"time\", \"index\"");
const pg::Statement kSetAuditsApplied("UPDATE role_sync_audit SET is_applied = $2 WHERE id = ANY($1)");
const pg::Statement kSetAuditsSent("UPDATE role_sync_audit SET is_sent = true WHERE id = ANY($1) AND NOT is_sent");
const pg::Statement kSetDomainAuditsAsApplied("UPDATE role_sync_audit SET is_applied = true WHERE domain_id = $1");
const pg::Statement kDeleteAllDomainAudits("DELETE FROM role_sync_audit WHERE domain_id = $1");

// Sets the versions of a domain back to the zero time and dates the reset. A pull hands out a
// version no later than the start of the oldest transaction open just before it read the stored
// version (Store::EarliestUncommittedChange). The moment is read once this transaction has begun
// on the server (its first statement has run), so every pull that read the version before the
// reset commits, whether it began before this transaction or while it was open, hands out a
// version earlier than the moment, and its report is refused.
Error ResetVersions(const pg::Runner& r, const pg::Statement& lock, const pg::Statement& reset, int64_t domainID,
                    const std::function<model::Time()>& now) {
  if (auto locked = r.Exec(lock, domainID); !locked) return locked.error();
  auto reset_rows = r.Exec(reset, domainID, model::Time{}, now());
  return reset_rows ? Error() : reset_rows.error();
}

Result<model::RoleSyncAudits> Journal(Result<std::vector<model::RoleSyncAudit>> rows) {
  if (!rows) return Fail(rows.error());
  model::RoleSyncAudits out;
  for (auto& a : *rows) out.push_back(std::make_shared<model::RoleSyncAudit>(std::move(a)));
  return out;
}

}  // namespace

Result<model::DomainFaceSynchronizationStatus> Store::GetFacesDomainStatusWithServerName(
    model::DBContext& ctx, int64_t domainID, const std::string& serverName) {
  return getOne<model::DomainFaceSynchronizationStatus>(ctx, kGetFacesStatus, domainID, serverName);
}

Error Store::UpsertFacesDomainStatus(model::DBContext& ctx, const model::DomainFaceSynchronizationStatus& status) {
  return exec(ctx, kUpsertFacesStatus, status.DomainID, status.DomainVersion, status.ServerName);
}

Error Store::ResetFacesDomainStatus(model::DBContext& ctx, int64_t domainID) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) {
    return ResetVersions(r, kLockFacesStatus, kResetFacesStatus, domainID, [this] { return ProcessNow(); });
  });
}

Result<model::DomainLPRSyncStatus> Store::GetLPRDomainStatusWithServerName(model::DBContext& ctx, int64_t domainID,
                                                                           const std::string& serverName) {
  return getOne<model::DomainLPRSyncStatus>(ctx, kGetLPRStatus, domainID, serverName);
}

Error Store::UpsertLPRDomainStatus(model::DBContext& ctx, const model::DomainLPRSyncStatus& status) {
  return exec(ctx, kUpsertLPRStatus, status.DomainID, status.DomainVersion, status.ServerName);
}

Error Store::ResetLPRDomainStatus(model::DBContext& ctx, int64_t domainID) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) {
    return ResetVersions(r, kLockLPRStatus, kResetLPRStatus, domainID, [this] { return ProcessNow(); });
  });
}

Result<model::Time> Store::EarliestUncommittedChange(model::DBContext& ctx) {
  // Taken before the database is asked, so the reading errs towards the earlier moment; only the
  // age crosses from the database's clock to the process's, so a skew between them does not count.
  const model::Time now = model::Time::Now();
  auto age = getOne<int64_t>(ctx, kOldestOpenTransactionAge);
  if (!age) return Fail(Errorf("failed read the transactions in flight with error: {}", age.error()));
  if (*age <= 0) return now;
  auto at = now.Add(std::chrono::microseconds(-*age));
  if (!at) return Fail(at.error());
  return *at;
}

Error Store::InsertAudits(model::DBContext& ctx, model::RoleSyncAudits& audits) {
  if (audits.empty()) return {};
  std::vector<model::RoleSyncAudit> rows;
  rows.reserve(audits.size());
  for (size_t i = 0; i < audits.size(); ++i) {
    if (!audits[i]) return NewError("a role-sync audit entry is missing");
    audits[i]->Index = static_cast<int64_t>(i);
    rows.push_back(*audits[i]);
  }
  // A long journal takes several statements; they commit together.
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return kInsertAudits.Many(r, rows); });
}

Result<model::RoleSyncAudits> Store::GetDomainNotAppliedAudits(model::DBContext& ctx, const model::Domain& d) {
  return Journal(selectAll<model::RoleSyncAudit>(ctx, kGetDomainNotAppliedAudits, d.ID));
}

Result<model::RoleSyncAudits> Store::ListAllAudits(model::DBContext& ctx, const model::Domain& d) {
  return Journal(selectAll<model::RoleSyncAudit>(ctx, kListAllAudits, d.ID));
}

Error Store::ApplyAudits(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return exec(ctx, kSetAuditsApplied, pg::In(ids), true);
}

Result<std::vector<int64_t>> Store::ListUsersToldToDomainVMS(model::DBContext& ctx, const model::Domain& d) {
  return selectAll<int64_t>(ctx, kListUsersToldToDomainVMS, d.ID);
}

Error Store::MarkAuditsAsSent(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return exec(ctx, kSetAuditsSent, pg::In(ids));
}

Error Store::MarkAuditsAsNotApply(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return exec(ctx, kSetAuditsApplied, pg::In(ids), false);
}

Error Store::SetDomainAuditsAsApplied(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kSetDomainAuditsAsApplied, domainID);
}

Error Store::DeleteAllDomainAudits(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kDeleteAllDomainAudits, domainID);
}

Error Store::LockDomainAudits(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, sql::kAdvisoryXactLock, fmt::format("domainAudits:{}", domainID));
}

}  // namespace zc::store
