// The one-time conversion of stored VMS passwords (encrypted) into VMS-side hashes: the users
// and the "user" entries of the role-sync journal that still hold a password, and the writes that
// replace it by its hash.
#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/store.h"

namespace zc::store {

namespace {

const pg::Statement kListUsersWithPasswords(
    "SELECT " + UserColumns() + " FROM users WHERE history_time IS NULL AND zn_password <> ''");
const pg::Statement kUpdateUserToZnPasswordHash(
    "UPDATE users SET zn_password = '', zn_password_hash = $2 WHERE id = $1");
const pg::Statement kListUserRoleSyncAuditsWithPasswords(
    "SELECT * FROM role_sync_audit WHERE type = 'user' AND is_active AND user_password IS NOT NULL "
    "AND user_password <> ''");
const pg::Statement kUpdateUserRoleSyncAuditToZnPasswordHash(
    "UPDATE role_sync_audit SET user_password = '', zn_password_hash = $2 WHERE id = $1");

}  // namespace

Result<std::vector<model::User>> Store::ListUsersWithPasswords(model::DBContext& ctx) {
  return selectAll<model::User>(ctx, kListUsersWithPasswords);
}

Error Store::UpdateUserToZnPasswordHash(model::DBContext& ctx, int64_t userID, const std::string& hash) {
  auto err = exec(ctx, kUpdateUserToZnPasswordHash, userID, hash);
  return err ? Errorf("failed update user zn password hash with error: {}", err) : Error();
}

Result<std::vector<model::RoleSyncAudit>> Store::ListUserRoleSyncAuditsWithPasswords(model::DBContext& ctx) {
  return selectAll<model::RoleSyncAudit>(ctx, kListUserRoleSyncAuditsWithPasswords);
}

Error Store::UpdateUserRoleSyncAuditToZnPasswordHash(model::DBContext& ctx, int64_t auditID, const std::string& hash) {
  auto err = exec(ctx, kUpdateUserRoleSyncAuditToZnPasswordHash, auditID, hash);
  return err ? Errorf("failed update audit zn password hash with error: {}", err) : Error();
}

}  // namespace zc::store
