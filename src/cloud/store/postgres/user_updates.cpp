// Changes of the users table: the general update, single-column updates, password change,
// whole-record update, soft delete and restore, and the two periodic sweeps. An update that
// matches no row changes nothing and is no error.
#include <fmt/format.h>

#include "cloud/model/textutil.h"
#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "common/pg/secrets.h"

namespace zc::store {

namespace {

// Compare-and-set: the row changes only while its stored hash still equals $2, so a password
// changed since the caller read it is not overwritten. The salt is cleared in the same write, so
// the new hash never stands beside the old salt.
const pg::Statement kUpgradePasswordHash(
    "UPDATE users SET password = $3, salt = '' WHERE id = $1 AND password = $2 AND history_time IS NULL");
// The value is $1 and the id $2 here, the reverse of most statements below; the arguments in
// UpdateUserLocale follow this order.
const pg::Statement kUpdateUserLocale("UPDATE users SET locale = $1 WHERE id = $2 AND history_time IS NULL");
const pg::Statement kUpdateUserName("UPDATE users SET name = $2 WHERE id = $1 AND history_time IS NULL");
const pg::Statement kUpdateUserLdapDN("UPDATE users SET ldap_dn = $2 WHERE id = $1 AND history_time IS NULL");
const pg::Statement kUpdateUserPhoneNumber(
    "UPDATE users SET phone_number = $2 WHERE id = $1 AND history_time IS NULL");
const pg::Statement kUpdateUserBlock("UPDATE users SET is_blocked = $2 WHERE id = $1 AND history_time IS NULL");
const pg::Statement kUpdateUserLastActivity(
    "UPDATE users SET last_activity_time = $2 WHERE id = $1 AND history_time IS NULL");
const pg::Statement kUpdateUserZNChangeTime(
    "UPDATE users SET zn_change_time = $2 WHERE id = $1 AND history_time IS NULL");
// Value first, then id. The row is matched by id alone, so a soft-deleted user's key is written
// too.
const pg::Statement kUpdateUserAvatarKey("UPDATE users SET avatar_key = $1 WHERE id = $2");
const pg::Statement kBulkUpdateUsersLogoutTTL(
    "UPDATE users SET inactive_logout_ttl_min = $2 WHERE id = ANY($1) AND history_time IS NULL");
// All six identities are written every time, so the caller passes the complete set: one left unset
// in the record replaces what the row held.
const pg::Statement kUpdateUserSocialParams(
    "UPDATE users SET vk_id = $1, fb_id = $2, google_id = $3, apple_id = $4, okta_id = $5, radu_vo_id = $6 "
    "WHERE id = $7 AND history_time IS NULL");
// Every column of the record, id and history_time included, live or soft-deleted row.
const std::vector<std::string_view> kUserColumnNames = [] {
  // The order collected here fixes both the SET list of kUpdateUserByModel and the arguments
  // UpdateUserByModel binds. The elements are views, so the names must stay alive in the record's
  // plan.
  std::vector<std::string_view> cols;
  for (const auto& e : pg::detail::PlanOf<model::User>().entries) cols.push_back(e.name);
  return cols;
}();
// Must stay below kUserColumnNames, as namespace-scope objects of one file are initialised in
// order of definition. The columns take the first placeholders and the WHERE id the next: with 40
// columns it is $41. The row is found whether live or soft-deleted, and its history_time becomes
// that of the record.
const pg::Statement kUpdateUserByModel("UPDATE users SET " + SetList(kUserColumnNames) + " WHERE id = $" +
                                       std::to_string(kUserColumnNames.size() + 1));
// Setting the flag and the change time together restarts the period that
// kCheckAndSetPasswordsNeedToChange measures.
const pg::Statement kChangePassword(
    "UPDATE users SET zn_password = $2, password = $3, salt = $4, zn_password_hash = $5, old_passwords = $6, "
    "user_specified_password = true, zn_change_time = $7 WHERE id = $1");
// A user who is gone takes his phones with him, whichever road deleted him: no domain's push
// reaches them any more.
const pg::Statement kDeleteUsers(
    "WITH gone AS (UPDATE users SET history_time = $2 WHERE id = ANY($1) AND history_time IS NULL RETURNING id) "
    "UPDATE user_device SET history_time = $2 WHERE user_id IN (SELECT id FROM gone) AND history_time IS NULL");
// The inner SELECT is needed because PostgreSQL refuses FOR UPDATE beside an aggregate. Locking in
// id order keeps two transactions with overlapping lists from each waiting for the other. The
// locks last until the transaction ends, so they protect later steps only within the same
// transaction.
const pg::Statement kLockLiveUsers(
    "SELECT count(*) FROM (SELECT id FROM users WHERE id = ANY($1) AND history_time IS NULL ORDER BY id FOR UPDATE) live");
// Restores the user row alone; the user_device rows that kDeleteUsers marked with it stay marked.
const pg::Statement kUnmarkUserAsDeleted(
    "UPDATE users SET history_time = NULL WHERE id = $1 AND history_time IS NOT NULL");
// Whole days elapsed: the day field of the interval now minus the stored time.
const pg::Statement kCheckAndSetPasswordsNeedToChange(
    "UPDATE users SET user_specified_password = false "
    "WHERE user_specified_password AND extract(day FROM $1 - zn_change_time) >= $2");
// The users blocked for inactivity lose their sessions in the same statement, which answers them
// as they now stand.
const pg::Statement kCheckAndBlockUsers(
    "WITH blocked AS (UPDATE users SET is_blocked = true WHERE NOT is_blocked AND last_activity_time IS NOT NULL "
    "AND extract(day FROM $1 - last_activity_time) >= $2 RETURNING *), "
    "ended AS (UPDATE user_session SET expires_at = $1 WHERE user_id IN (SELECT id FROM blocked) AND expires_at > $1) "
    "SELECT " + UserColumns() + " FROM blocked ORDER BY id");

bool Blank(const std::string& s) { return model::text::TrimSpace(s).empty(); }

// A 64-bit setting where 0 means none.
std::optional<int64_t> ZeroIsNull(int64_t v) { return v == 0 ? std::nullopt : std::optional<int64_t>(v); }

}  // namespace

// Only the fields present in the params reach the SET list, so an absent one keeps its stored
// value. Column names are literals from this function, and values travel as bound arguments.
Error UserPQStore::UpdateUser(model::DBContext& ctx, int64_t id, const model::UserUpdateParams& p) {
  std::vector<std::string_view> cols;
  pg::Args args;
  // Column and argument are added together, so the column at index i always belongs to placeholder
  // i + 1.
  auto set = [&](std::string_view col, pg::Arg a) {
    cols.push_back(col);
    args.push_back(std::move(a));
  };
  // A blank value counts as not given, here and for the LDAP DN, e-mail and locale, so this update
  // cannot clear them. Name, surname and middle name may be set to an empty string.
  if (p.BrevikSub && !Blank(*p.BrevikSub)) set("brevik_sub", pg::ToArg(*p.BrevikSub));
  if (p.Name) set("name", pg::ToArg(*p.Name));
  if (p.Surname) set("surname", pg::ToArg(*p.Surname));
  if (p.LdapDN && !Blank(*p.LdapDN)) set("ldap_dn", pg::ToArg(*p.LdapDN));
  if (p.MiddleName) set("middle_name", pg::ToArg(*p.MiddleName));
  if (p.PhoneNumber) {
    set("phone_number", p.PhoneNumber->empty() ? pg::Arg{} : pg::ToArg(*p.PhoneNumber));
  }
  if (p.UserSpecifiedPassword) set("user_specified_password", pg::ToArg(*p.UserSpecifiedPassword));
  if (p.Email && !Blank(*p.Email)) set("email", pg::ToArg(*p.Email));
  if (p.Locale && !Blank(*p.Locale)) set("locale", pg::ToArg(*p.Locale));
  // A limit of 0 is stored as NULL, as are the three session counts; the logout TTL below is
  // stored as given, 0 included.
  if (p.IndicesLimit) set("indices_limit", pg::ToArg(ZeroIsNull(*p.IndicesLimit)));
  if (p.InactiveLogoutTTLMin) set("inactive_logout_ttl_min", pg::ToArg(*p.InactiveLogoutTTLMin));
  if (p.SessionCountMobile) set("session_count_mobile", pg::ToArg(ZeroIsNull(*p.SessionCountMobile)));
  if (p.SessionCountWeb) set("session_count_web", pg::ToArg(ZeroIsNull(*p.SessionCountWeb)));
  if (p.SessionCountDesktop) set("session_count_desktop", pg::ToArg(ZeroIsNull(*p.SessionCountDesktop)));
  if (p.UseLdapAuth) set("use_ldap_auth", pg::ToArg(*p.UseLdapAuth));
  if (p.IsBlock) set("is_blocked", pg::ToArg(*p.IsBlock));
  if (p.TwoFactorAuthState) set("two_factor_auth", pg::ToArg(*p.TwoFactorAuthState));
  if (p.TimeZone) set("time_zone", pg::ToArg(*p.TimeZone));
  if (p.Comments) set("comments", pg::ToArg(*p.Comments));
  // With no column the SET list would be empty, which is not valid SQL.
  if (cols.empty()) return Error();
  // The id goes last, after every column's value: with only name and locale given, they are $1 and
  // $2 and the id is $3.
  args.push_back(pg::ToArg(id));
  const auto stmt = pg::Statement::Dynamic(fmt::format("UPDATE users SET {} WHERE id = ${} AND history_time IS NULL",
                                                       SetList(cols), cols.size() + 1));
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    auto rs = r.Query(stmt, args);
    return rs ? Error() : rs.error();
  });
  return err ? Errorf("failed update user by params with err: {}", err) : Error();
}

Error UserPQStore::UpdateUserLocale(model::DBContext& ctx, const model::User& user) {
  return exec(ctx, kUpdateUserLocale, user.Locale, user.ID);
}

Error UserPQStore::UpdateUserName(model::DBContext& ctx, int64_t id, const std::string& name) {
  return exec(ctx, kUpdateUserName, id, name);
}

Error UserPQStore::UpdateUserLdapDN(model::DBContext& ctx, int64_t id, const std::string& dn) {
  return exec(ctx, kUpdateUserLdapDN, id, dn);
}

Error UserPQStore::UpdateUserPhoneNumber(model::DBContext& ctx, int64_t id, const std::string& phone) {
  return exec(ctx, kUpdateUserPhoneNumber, id, phone);
}

Error UserPQStore::UpdateUserBlock(model::DBContext& ctx, int64_t id, bool blocked) {
  return exec(ctx, kUpdateUserBlock, id, blocked);
}

Error UserPQStore::UpdateUserLastActivity(model::DBContext& ctx, int64_t id, model::Time t) {
  return exec(ctx, kUpdateUserLastActivity, id, t);
}

Error UserPQStore::UpdateUserZNChangeTime(model::DBContext& ctx, int64_t id, model::Time t) {
  return exec(ctx, kUpdateUserZNChangeTime, id, t);
}

Error UserPQStore::UpdateUserAvatarKey(model::DBContext& ctx, const std::string& key, int64_t id) {
  return exec(ctx, kUpdateUserAvatarKey, key, id);
}

Error UserPQStore::BulkUpdateUsersLogoutTTL(model::DBContext& ctx, const std::vector<int64_t>& ids, int64_t ttl) {
  if (ids.empty()) return Error();
  return exec(ctx, kBulkUpdateUsersLogoutTTL, pg::In(ids), ttl);
}

Error UserPQStore::UpdateUserSocialParams(model::DBContext& ctx, const model::User& u) {
  return exec(ctx, kUpdateUserSocialParams, u.VkID, u.FacebookID, u.GoogleID, u.AppleID, u.OktaID, u.ReveDUID, u.ID);
}

Error UserPQStore::UpdateUserByModel(model::DBContext& ctx, const model::User& user) {
  // Built before a connection is asked for, so a record that cannot be turned into arguments ends
  // the call with nothing sent.
  auto args = pg::RecordArgs(user, kUserColumnNames);
  if (!args) return args.error();
  args->push_back(pg::ToArg(user.ID));
  return doWithConn(ctx, [&](const pg::Runner& r) {
    auto rs = r.Query(kUpdateUserByModel, *args);
    return rs ? Error() : rs.error();
  });
}

Error UserPQStore::ChangePassword(model::DBContext& ctx, const model::User& user, const std::string& znPassword,
                                  const std::string& passwordHash, const std::string& salt,
                                  const std::string& znPasswordHash, const std::vector<std::string>& oldPasswords) {
  // A value that fails this check is refused before any column is written, so the old password
  // stays whole.
  if (auto err = pg::CheckSealed("zn_password", znPassword); err) return err;
  return exec(ctx, kChangePassword, user.ID, znPassword, passwordHash, salt, znPasswordHash,
              pgcustomtypes::StringArray(oldPasswords), ProcessNow());
}

// Gives the number of rows changed: 0 means the user is gone or the stored hash is no longer
// oldHash.
Result<int64_t> UserPQStore::UpgradePasswordHash(model::DBContext& ctx, int64_t id, const std::string& oldHash,
                                                 const std::string& newHash) {
  return execCount(ctx, kUpgradePasswordHash, id, oldHash, newHash);
}

Error UserPQStore::DeleteUser(model::DBContext& ctx, int64_t id) { return DeleteUsers(ctx, {id}); }

Error UserPQStore::DeleteUsers(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return Error();
  // One time is bound for both tables, so users and their devices carry the same history_time.
  return exec(ctx, kDeleteUsers, pg::In(ids), HostNow());
}

// Counts rows, not list entries: for ids 5, 5, 9, all live, the answer is 2. A caller comparing it
// with the list's size needs distinct ids.
Result<int64_t> UserPQStore::LockLiveUsers(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return int64_t{0};
  return getOne<int64_t>(ctx, kLockLiveUsers, pg::In(ids));
}

Error UserPQStore::UnmarkUserAsDeleted(model::DBContext& ctx, int64_t id) { return exec(ctx, kUnmarkUserAsDeleted, id); }

// Counts only users whose flag turned in this run, as those already false are not matched. With
// days = 90, a password 89 days and 23 hours old has day field 89 and is left alone.
Result<int64_t> UserPQStore::CheckAndSetPasswordsNeedToChange(model::DBContext& ctx, model::Time now, int days) {
  auto n = execCount(ctx, kCheckAndSetPasswordsNeedToChange, now, static_cast<int64_t>(days));
  if (!n) return Fail(n.error());
  return n;
}

// Returns just the users this run blocked; a repeat does not return them again while they stay
// blocked. Users with no recorded activity are passed over.
Result<std::vector<model::User>> UserPQStore::BlockInactiveUsers(model::DBContext& ctx, model::Time now, int days) {
  return selectAll<model::User>(ctx, kCheckAndBlockUsers, now, static_cast<int64_t>(days));
}

Result<int64_t> UserPQStore::CheckAndBlockUsers(model::DBContext& ctx, model::Time now, int days) {
  // Does the same blocking, ending of sessions included, and reads the full rows only to count
  // them.
  auto blocked = BlockInactiveUsers(ctx, now, days);
  if (!blocked) return Fail(blocked.error());
  return static_cast<int64_t>(blocked->size());
}

}  // namespace zc::store
