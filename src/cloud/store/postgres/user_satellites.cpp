// Tables keyed by user: directory links (users_external), the TOTP second factor with its
// reserve codes, reminder settings (user_notify) and saved list settings. The TOTP secret and the
// reserve codes are kept in their encrypted form.
#include <fmt/format.h>

#include "cloud/store/postgres/profile_store.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/user_store.h"
#include "common/pg/failed_statement.h"
#include "common/pg/insert.h"
#include "common/pg/secrets.h"

namespace zc::store {

namespace {

// A directory's user name is one name in any letter case (the names are kept as written).
const pg::Statement kIsUserExistByExternalID(
    "SELECT EXISTS (SELECT 1 FROM users_external WHERE lower(external_id) = lower($1))");
// A deleted user's link gives up its directory id (the record stays), so the id can name a new user.
const pg::Statement kReleaseExternalIDOfDeletedUser(
    "UPDATE users_external e SET external_id = NULL FROM users u "
    "WHERE u.id = e.user_id AND lower(e.external_id) = lower($1) AND u.history_time IS NOT NULL");
const pg::Statement kCreateExternalUser("INSERT INTO users_external (user_id, external_id, data) VALUES ($1, $2, $3)");
const pg::Statement kUpdateExternalUserAll("UPDATE users_external SET external_id = $1, data = $2 WHERE user_id = $3");
const pg::Statement kDeleteExternalUserByUserID("DELETE FROM users_external WHERE user_id = $1");
const pg::Statement kGetExternalUserByUserID("SELECT * FROM users_external WHERE user_id = $1");
// The one link a filtered list names, among live users' links (a user deleted on another road
// keeps his link and its name until the name is provisioned again): links made before the names
// were compared in any case may hold two that differ only in case, and then the name as written
// wins, else the oldest link.
#define ZC_LINK_NAMED_BY_FILTER                                                                    \
  "(SELECT n.id FROM users_external n JOIN users nu ON nu.id = n.user_id "                         \
  "WHERE nu.history_time IS NULL AND lower(n.external_id) = lower($1::text) "                      \
  "ORDER BY n.external_id = $1::text DESC, n.id LIMIT 1)"
// As many as the list shows: live users' links alone.
const pg::Statement kCountExternalUsers(
    "SELECT count(*) FROM users_external e JOIN users u ON u.id = e.user_id "
    "WHERE u.history_time IS NULL AND ($1::text = '' OR e.id = " ZC_LINK_NAMED_BY_FILTER ")");
// In the order the links were made: a directory pages through them while it writes back what it
// read, and the order in which the rows happen to lie moves with each write.
const pg::Statement kListExternalUsers(
    "SELECT e.*, u.is_blocked, u.last_activity_time FROM users_external e JOIN users u ON u.id = e.user_id "
    "WHERE u.history_time IS NULL AND ($1::text = '' OR e.id = " ZC_LINK_NAMED_BY_FILTER ") "
    "ORDER BY e.id LIMIT $2 OFFSET $3");
#undef ZC_LINK_NAMED_BY_FILTER

const pg::Insert<model::UserTOTP> kCreateUserTOTP("user_totp", {"user_id", "secret", "create_time"}, {"id"});
const pg::Statement kGetUserTOTPByUser("SELECT * FROM user_totp WHERE user_id = $1");
const pg::Statement kActivateTOTPByUser("UPDATE user_totp SET enabled = true WHERE user_id = $1");
const pg::Statement kRemoveUserTOTPByID("DELETE FROM user_totp WHERE id = $1");
const pg::Statement kGetUserTOTPReservedCodes("SELECT * FROM user_totp_reserved_codes WHERE user_id = $1");
const pg::Statement kLockUserTOTPReservedCodes("SELECT * FROM user_totp_reserved_codes WHERE user_id = $1 FOR UPDATE");
const pg::Statement kDeleteUserTOTPReservedCodesByIDs("DELETE FROM user_totp_reserved_codes WHERE id = ANY($1)");
const pg::Insert<model::UserTOTPReservedCode> kInsertUserTOTPReservedCodes("user_totp_reserved_codes",
                                                                          {"code", "user_id"});
const pg::Statement kDeleteAllUserTOTPReservedCodes("DELETE FROM user_totp_reserved_codes WHERE user_id = $1");
// Rows written in the clear by earlier installations, and their encrypted replacement (only while
// the row still holds the clear value, so a concurrent change wins).
const pg::Statement kListUserTOTPSecrets("SELECT id, secret FROM user_totp");
const pg::Statement kSealUserTOTPSecret("UPDATE user_totp SET secret = $2 WHERE id = $1 AND secret = $3");
const pg::Statement kListUserTOTPReservedCodes("SELECT id, code FROM user_totp_reserved_codes");
const pg::Statement kSealUserTOTPReservedCode(
    "UPDATE user_totp_reserved_codes SET code = $2 WHERE id = $1 AND code = $3");

const pg::Statement kGetUserNotifySettings("SELECT * FROM user_notify WHERE user_id = $1");
// Update-else-insert by user in one statement. No unique index holds user_id: the writer first
// locks the user's row (kLockUserForNotifySettings) in the same transaction, so that a second
// write for the user waits for the first one to commit and then updates its row, where both would
// insert one. FOR NO KEY UPDATE leaves the rows that refer to the user free to be written.
const pg::Statement kLockUserForNotifySettings("SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE");
const pg::Statement kUpsertUserNotifySettings(
    "WITH upd AS (UPDATE user_notify SET user_id = $1, notify_before_days = $2, last_notify_time = $3 "
    "WHERE user_id = $1 RETURNING id) "
    "INSERT INTO user_notify (user_id, notify_before_days, last_notify_time) "
    "SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM upd)");
const pg::Statement kUpdateLastUserNotifyTime("UPDATE user_notify SET last_notify_time = $2 WHERE user_id = $1");
const pg::Statement kDeleteUserNotifySettings("DELETE FROM user_notify WHERE user_id = $1");

const pg::Statement kGetUserPredefinedAPISettingsListByUserID(
    "SELECT * FROM user_predefined_api_settings WHERE user_id = $1");
const pg::Statement kGetUserPredefinedAPISettingUserIDAndAPI(
    "SELECT * FROM user_predefined_api_settings WHERE user_id = $1 AND operation_id = $2");
const pg::Insert<model::UserPredefinedAPISetting> kCreatePredefinedAPISetting(
    "user_predefined_api_settings", {"user_id", "operation_id", "data", "create_time"});
const pg::Statement kUpdatePredefinedAPISettingData(
    "UPDATE user_predefined_api_settings SET data = $3 WHERE user_id = $1 AND operation_id = $2");

}  // namespace

// ---- directory links -----------------------------------------------------------------------------

Result<bool> UserPQStore::IsUserExistByExternalID(model::DBContext& ctx, const std::string& externalID) {
  return getOne<bool>(ctx, kIsUserExistByExternalID, externalID);
}

Error UserPQStore::ReleaseExternalIDOfDeletedUser(model::DBContext& ctx, const std::string& externalID) {
  return exec(ctx, kReleaseExternalIDOfDeletedUser, externalID);
}

Error UserPQStore::CreateExternalUser(model::DBContext& ctx, const model::brevik::UserStore& link) {
  return exec(ctx, kCreateExternalUser, link.UserID, link.ExternalID, link.Data);
}

Error UserPQStore::UpdateExternalUserAll(model::DBContext& ctx, const model::brevik::UserStore& link) {
  return exec(ctx, kUpdateExternalUserAll, link.ExternalID, link.Data, link.UserID);
}

Error UserPQStore::DeleteExternalUserByUserID(model::DBContext& ctx, int64_t userID) {
  return exec(ctx, kDeleteExternalUserByUserID, userID);
}

Result<model::brevik::UserStore> UserPQStore::GetExternalUserByUserID(model::DBContext& ctx, int64_t userID) {
  return getOne<model::brevik::UserStore>(ctx, kGetExternalUserByUserID, userID);
}

Result<std::pair<std::vector<model::brevik::ListUsersItem>, int64_t>> UserPQStore::GetExternalUsers(
    model::DBContext& ctx, const model::brevik::GetParams& params) {
  std::vector<model::brevik::ListUsersItem> page;
  int64_t total = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    if (auto e = r.GetInto(total, kCountExternalUsers, params.FilterUserName); e) {
      return Errorf("failed get users total: {}", e);
    }
    if (auto e = r.SelectInto(page, kListExternalUsers, params.FilterUserName, params.Count, params.StartIndex - 1); e) {
      return Errorf("failed get users: {}", e);
    }
    return Error();
  });
  if (err) return Fail(err);
  return std::make_pair(std::move(page), total);
}

// ---- second factor -------------------------------------------------------------------------------------

Error UserPQStore::CreateUserTOTP(model::DBContext& ctx, model::UserTOTP& totp) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kCreateUserTOTP.One(r, totp); });
}

Result<model::UserTOTP> UserPQStore::GetUserTOTPByUser(model::DBContext& ctx, int64_t userID) {
  return getOne<model::UserTOTP>(ctx, kGetUserTOTPByUser, userID);
}

Error UserPQStore::ActivateTOTPByUser(model::DBContext& ctx, int64_t userID) {
  return exec(ctx, kActivateTOTPByUser, userID);
}

Error UserPQStore::LockUserTOTP(model::DBContext& ctx, int64_t userID) {
  return exec(ctx, sql::kAdvisoryXactLock, fmt::format("userTOTP:{}", userID));
}

Error UserPQStore::RemoveUserTOTPByID(model::DBContext& ctx, int64_t id) { return exec(ctx, kRemoveUserTOTPByID, id); }

Result<std::vector<model::UserTOTPReservedCode>> UserPQStore::GetUserTOTPReservedCodes(model::DBContext& ctx,
                                                                                     int64_t userID) {
  return selectAll<model::UserTOTPReservedCode>(ctx, kGetUserTOTPReservedCodes, userID);
}

// The codes are stored encrypted, so the match is made here: every code of the user that opens
// to the given one is deleted; the answer is whether the delete took a row (of two concurrent
// uses of one code, one wins).
Result<bool> UserPQStore::DeleteUserTOTPReservedCodeIfExists(model::DBContext& ctx, int64_t userID,
                                                             const std::string& code) {
  auto stored = selectAll<model::UserTOTPReservedCode>(ctx, kLockUserTOTPReservedCodes, userID);
  if (!stored) return Fail(stored.error());
  std::vector<int64_t> matching;
  for (const auto& row : *stored) {
    // A code an earlier installation kept in the clear is compared as it stands; a row that does
    // not open is skipped, never failing the user's other codes.
    std::string plain = row.Code;
    if (pg::IsSealedSecret(row.Code)) {
      auto opened = Secrets().Open(row.Code);
      if (!opened) continue;
      plain = std::move(*opened);
    }
    if (!code.empty() && plain == code) matching.push_back(row.ID);
  }
  if (matching.empty()) return false;
  auto n = execCount(ctx, kDeleteUserTOTPReservedCodesByIDs, pg::In(matching));
  if (!n) return Fail(n.error());
  return *n > 0;
}

Error UserPQStore::InsertUserTOTPReservedCodes(model::DBContext& ctx, int64_t userID,
                                               const std::vector<std::string>& sealedCodes) {
  if (sealedCodes.empty()) return ErrNoValuesOrRecords();
  std::vector<model::UserTOTPReservedCode> rows;
  rows.reserve(sealedCodes.size());
  for (const auto& c : sealedCodes) rows.push_back(model::UserTOTPReservedCode{0, userID, c});
  return doWithConn(ctx, [&](const pg::Runner& r) {
    return kInsertUserTOTPReservedCodes.Many(r, std::span<model::UserTOTPReservedCode>(rows));
  });
}

Result<int64_t> UserPQStore::SealClearTOTPSecrets(model::DBContext& ctx) {
  int64_t sealed = 0;
  auto seal = [&](const pg::Statement& list, const pg::Statement& update) -> Error {
    auto rows = selectAll<std::tuple<int64_t, std::string>>(ctx, list);
    if (!rows) return rows.error();
    for (const auto& [id, value] : *rows) {
      if (value.empty() || pg::IsSealedSecret(value)) continue;
      auto enc = Secrets().Seal(value);
      if (!enc) return enc.error();
      auto n = execCount(ctx, update, id, *enc, value);
      if (!n) return n.error();
      sealed += *n;
    }
    return {};
  };
  Error err = DoInTx(ctx, [&](model::DBContext&) -> Error {
    if (auto e = seal(kListUserTOTPSecrets, kSealUserTOTPSecret)) return e;
    return seal(kListUserTOTPReservedCodes, kSealUserTOTPReservedCode);
  });
  if (err) return Fail(err);
  return sealed;
}

Error UserPQStore::DeleteAllUserTOTPReservedCodes(model::DBContext& ctx, int64_t userID) {
  return exec(ctx, kDeleteAllUserTOTPReservedCodes, userID);
}

// ---- reminder settings -----------------------------------------------------------------------------------

Result<model::UserNotifySettings> UserPQStore::GetUserNotifySettings(model::DBContext& ctx, int64_t userID) {
  return getOne<model::UserNotifySettings>(ctx, kGetUserNotifySettings, userID);
}

Error UserPQStore::UpsertUserNotifySettings(model::DBContext& ctx, const model::UserNotifySettings& s) {
  return DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (Error err = exec(tx, kLockUserForNotifySettings, s.UserID)) return err;
    return exec(tx, kUpsertUserNotifySettings, s.UserID, s.NotifyBeforeDays, s.LastNotifyTime);
  });
}

Error UserPQStore::UpdateLastUserNotifyTime(model::DBContext& ctx, int64_t userID, model::Time t) {
  return exec(ctx, kUpdateLastUserNotifyTime, userID, t);
}

Error UserPQStore::DeleteUserNotifySettings(model::DBContext& ctx, int64_t userID) {
  return exec(ctx, kDeleteUserNotifySettings, userID);
}

// ---- saved list settings ---------------------------------------------------------------------------------

Result<std::vector<model::UserPredefinedAPISetting>> UserPQStore::GetUserPredefinedAPISettingsListByUserID(
    model::DBContext& ctx, int64_t userID) {
  return selectAll<model::UserPredefinedAPISetting>(ctx, kGetUserPredefinedAPISettingsListByUserID, userID);
}

namespace {

// The answers of the profile's reads in the order queueProfileParts sends them. A row that cannot
// be read fails as its statement would.
Error scanProfileParts(std::span<const pg::ResultSet> sets, UserProfileParts& out) {
  enum : size_t { roles, fields, settings, notify, totp, limit };
  if (auto e = pg::ScanAll(sets[roles], out.Roles); e) return pg::FailedStatement(roles, e);
  if (auto e = pg::ScanAll(sets[fields], out.DomainFields); e) return pg::FailedStatement(fields, e);
  if (auto e = pg::ScanAll(sets[settings], out.APISettings); e) return pg::FailedStatement(settings, e);
  if (sets[notify].Rows() > 0) {
    if (auto e = pg::ScanFirst(sets[notify], out.NotifySettings.emplace()); e) return pg::FailedStatement(notify, e);
  }
  if (sets[totp].Rows() > 0) {
    if (auto e = pg::ScanFirst(sets[totp], out.TOTP.emplace()); e) return pg::FailedStatement(totp, e);
  }
  return pg::FailedStatement(limit, pg::ScanFirst(sets[limit], out.MaxInactiveLogoutTTLMin));
}

void queueProfileParts(pg::Pipeline& p, const int64_t& userID) {
  p.Add(sql::kGetUserRoles, userID);
  p.Add(sql::kGetDomainFields);
  p.Add(kGetUserPredefinedAPISettingsListByUserID, userID);
  p.Add(kGetUserNotifySettings, userID);
  p.Add(kGetUserTOTPByUser, userID);
  p.Add(sql::kGetUserMaxInactiveLogoutTTLMin, userID);
}

}  // namespace

Result<UserProfileParts> ProfilePQStore::GetUserProfileParts(model::DBContext& ctx, int64_t userID) {
  UserProfileParts out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    pg::Pipeline p(r);
    queueProfileParts(p, userID);
    auto sets = p.Run();
    if (!sets) return sets.error();
    return scanProfileParts(*sets, out);
  });
  if (err) return Fail(err);
  return out;
}

void ProfilePartsAhead::Queue(pg::Pipeline& p) const { queueProfileParts(p, userID_); }

std::optional<Result<UserProfileParts>> ProfilePartsAhead::Parts() const {
  const auto* answers = Answers();
  if (!answers || answers->size() != Statements()) return std::nullopt;
  UserProfileParts out;
  // As doWithConn gives it (no read here fails for want of a row).
  Error err = scanProfileParts(*answers, out);
  if (IsPGNoRowsErr(err)) err = ErrEntryNotFound();
  if (err) return Result<UserProfileParts>(Fail(err));
  return Result<UserProfileParts>(std::move(out));
}

Result<model::UserPredefinedAPISetting> UserPQStore::GetUserPredefinedAPISettingUserIDAndAPI(
    model::DBContext& ctx, int64_t userID, const std::string& operationID) {
  return getOne<model::UserPredefinedAPISetting>(ctx, kGetUserPredefinedAPISettingUserIDAndAPI, userID, operationID);
}

Error UserPQStore::CreatePredefinedAPISetting(model::DBContext& ctx, const model::UserPredefinedAPISetting& setting) {
  auto copy = setting;
  return doWithConn(ctx, [&](const pg::Runner& r) { return kCreatePredefinedAPISetting.One(r, copy); });
}

Error UserPQStore::UpdatePredefinedAPISettingData(model::DBContext& ctx, int64_t userID, const std::string& operationID,
                                                  const model::UserPreDefinedAPIData& data) {
  return exec(ctx, kUpdatePredefinedAPISettingData, userID, operationID, data);
}

}  // namespace zc::store
