// Storage quotas: one row per domain or user; allowances and usage are written apart.
#include "cloud/store/postgres/ahead.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// Only the owner and the three allowances are written; the usage columns are left to the table.
// Just the id is read back, so the usage fields of the caller's record stay as they were and do
// not show what the new row holds.
const pg::Insert<model::StorageQuota> kInsertDomainQuota("storage_quota",
                                                         {"domain_id", "daily_quota", "monthly_quota", "fixed_quota"},
                                                         {"id"});
const pg::Insert<model::StorageQuota> kInsertUserQuota("storage_quota",
                                                       {"user_id", "daily_quota", "monthly_quota", "fixed_quota"},
                                                       {"id"});
// The row lock serialises concurrent uploads of one owner (see media_tables.h).
const pg::Statement kGetDomainQuota("SELECT * FROM storage_quota WHERE domain_id = $1 LIMIT 1 FOR UPDATE");
// Suppose 100 is used and two uploads of 30 arrive at once. At READ COMMITTED the second read
// waits for the first transaction, finds 130 and writes 160; without the lock both could read 100
// and both write 130.
const pg::Statement kGetUserQuota("SELECT * FROM storage_quota WHERE user_id = $1 LIMIT 1 FOR UPDATE");
// The same rows as last committed, for a caller that only shows them: no lock, so no wait behind an
// upload that holds the row, and a transaction of one statement.
const pg::Statement kReadDomainQuota("SELECT * FROM storage_quota WHERE domain_id = $1 LIMIT 1");
const pg::Statement kReadUserQuota("SELECT * FROM storage_quota WHERE user_id = $1 LIMIT 1");
// Leaves the usage columns alone, so a change of allowances does not overwrite what uploads have
// counted meanwhile.
const pg::Statement kUpdateDomainQuota(
    "UPDATE storage_quota SET daily_quota = $2, monthly_quota = $3, fixed_quota = $4 WHERE domain_id = $1");
// fixed_quota is absent here, unlike in the domain's statement: a user's fixed quota is written
// when the row is created, and a different FixedQuota in the record is not stored by this update.
const pg::Statement kUpdateUserQuota(
    "UPDATE storage_quota SET daily_quota = $2, monthly_quota = $3 WHERE user_id = $1");
// Shared by both owners: $1 is left for the WHERE clause, and $2 to $6 must keep the order in
// which updateUsed passes its arguments. The values replace the stored ones and are not added to
// them, so they must be worked out from a row read under the lock. The space at the end separates
// the text from WHERE.
constexpr std::string_view kSetUsed =
    "SET daily_started = $2, daily_used = $3, monthly_started = $4, monthly_used = $5, fixed_used = $6 ";
const pg::Statement kUpdateDomainUsed("UPDATE storage_quota " + std::string(kSetUsed) + "WHERE domain_id = $1");
const pg::Statement kUpdateUserUsed("UPDATE storage_quota " + std::string(kSetUsed) + "WHERE user_id = $1");

// The statement passed in decides both whether id means a domain or a user and whether the row is
// locked.
Result<model::StorageQuota> getQuotaByEntityID(const Store& s, model::DBContext& ctx, const pg::Statement& st,
                                               int64_t id) {
  return s.getOne<model::StorageQuota>(ctx, st, id);
}

Error updateUsed(const Store& s, model::DBContext& ctx, const pg::Statement& st, const std::optional<int64_t>& owner,
                 const model::StorageQuota& q) {
  return s.exec(ctx, st, owner, q.DailyStarted, q.DailyUsed, q.MonthlyStarted, q.MonthlyUsed, q.FixedUsed);
}

}  // namespace

Error Store::CreateQuotaForDomain(model::DBContext& ctx, model::StorageQuota& quota) const {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertDomainQuota.One(r, quota); });
}

Error Store::CreateQuotaForUser(model::DBContext& ctx, model::StorageQuota& quota) const {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertUserQuota.One(r, quota); });
}

// For a charge, call this and UpdateUsedSpaceForDomain inside one DoInTx. Outside a transaction
// the row lock ends with the read, and another upload can come in between.
Result<model::StorageQuota> Store::GetQuotaForDomain(model::DBContext& ctx, int64_t domainID) const {
  return getQuotaByEntityID(*this, ctx, kGetDomainQuota, domainID);
}

Result<model::StorageQuota> Store::GetQuotaForUser(model::DBContext& ctx, int64_t userID) const {
  return getQuotaByEntityID(*this, ctx, kGetUserQuota, userID);
}

Result<model::StorageQuota> Store::ReadQuotaForDomain(model::DBContext& ctx, int64_t domainID) const {
  return getQuotaByEntityID(*this, ctx, kReadDomainQuota, domainID);
}

Result<model::StorageQuota> Store::ReadQuotaForUser(model::DBContext& ctx, int64_t userID) const {
  return getQuotaByEntityID(*this, ctx, kReadUserQuota, userID);
}

// An empty optional means that there is no answer to use, which is different from a user without a
// quota: that one is a present Result holding ErrEntryNotFound().
std::optional<Result<model::StorageQuota>> UserQuotaAhead::Row() const {
  const auto* answers = Answers();
  // Queue adds exactly one statement, so any other number of answers cannot be matched to it.
  if (!answers || answers->size() != 1) return std::nullopt;
  // The answer of the statement ReadQuotaForUser runs, read as it reads it.
  model::StorageQuota out{};
  Error err = pg::ScanFirst(answers->front(), out);
  // This answer does not pass through doWithConn, so its translation of a no-rows error is
  // repeated here.
  if (IsPGNoRowsErr(err)) return Result<model::StorageQuota>(Fail(ErrEntryNotFound()));
  if (err) return Result<model::StorageQuota>(Fail(err));
  return Result<model::StorageQuota>(std::move(out));
}

// Uses the read without a lock, so the pipeline does not wait behind an upload. A second statement
// added here would make Row give up on every answer.
void UserQuotaAhead::Queue(pg::Pipeline& p) const { p.Add(kReadUserQuota, userID_); }

Error Store::UpdateQuotaForDomain(model::DBContext& ctx, const model::StorageQuota& quota) const {
  return exec(ctx, kUpdateDomainQuota, quota.DomainID, quota.DailyQuota, quota.MonthlyQuota,
                     quota.FixedQuota);
}

Error Store::UpdateQuotaForUser(model::DBContext& ctx, const model::StorageQuota& quota) const {
  return exec(ctx, kUpdateUserQuota, quota.UserID, quota.DailyQuota, quota.MonthlyQuota);
}

Error Store::UpdateUsedSpaceForDomain(model::DBContext& ctx, const model::StorageQuota& quota) const {
  // The row is found by the owner in the record, not by the quota's own id.
  return updateUsed(*this, ctx, kUpdateDomainUsed, quota.DomainID, quota);
}

Error Store::UpdateUsedSpaceForUser(model::DBContext& ctx, const model::StorageQuota& quota) const {
  return updateUsed(*this, ctx, kUpdateUserUsed, quota.UserID, quota);
}

}  // namespace zc::store
