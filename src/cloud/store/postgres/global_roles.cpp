// Global roles: lookups, the roles and rank of a user (through the user's live groups), lists,
// writes keyed by uid, ranks, and the removal of the users' old global-role column.
#include <algorithm>

#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/store/postgres/rights_listener.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/shared_statements.h"
#include "common/pg/insert.h"

namespace zc::store {

// One entry per live group of the user: a role shared by two groups comes twice.
const pg::Statement sql::kGetUserRoles(
    "SELECT gr.* FROM users_user_groups uug "
    "JOIN user_groups ug ON ug.id = uug.user_group_id AND ug.history_time IS NULL "
    "JOIN global_roles gr ON gr.id = ug.global_role_id WHERE uug.user_id = $1");
using sql::kGetUserRoles;

namespace {

const pg::Statement kGetGlobalRoleByID("SELECT * FROM global_roles WHERE id = $1");
const pg::Statement kGetGlobalRoleByName("SELECT * FROM global_roles WHERE name = $1");
const pg::Statement kGetGlobalRoleByUID("SELECT * FROM global_roles WHERE uid = $1");
const pg::Statement kGetGlobalRoles("SELECT * FROM global_roles WHERE id = ANY($1)");
// In the order of their ids, so that two edits of some of the same roles never wait on each other.
const pg::Statement kGetGlobalRolesForUpdate("SELECT * FROM global_roles WHERE id = ANY($1) ORDER BY id FOR UPDATE");
// A group's write that names the role takes it in key share, as the reference's own check does,
// but before it reads the role: a deletion under way is waited for and its end is seen.
const pg::Statement kGetGlobalRoleForShare("SELECT * FROM global_roles WHERE id = $1 FOR KEY SHARE");
const pg::Statement kGetGlobalRoleForUpdate("SELECT * FROM global_roles WHERE id = $1 FOR UPDATE");
const pg::Statement kIsUserHasRole(
    "SELECT EXISTS (SELECT 1 FROM users_user_groups uug "
    "JOIN user_groups ug ON ug.id = uug.user_group_id AND ug.history_time IS NULL "
    "JOIN global_roles gr ON gr.id = ug.global_role_id WHERE uug.user_id = $1 AND gr.uid = $2)");
// A user without live groups has rank 0.
const pg::Statement kGetUserRoleRank(
    "SELECT COALESCE(max(gr.rank), 0) FROM users_user_groups uug "
    "JOIN user_groups ug ON ug.id = uug.user_group_id AND ug.history_time IS NULL "
    "JOIN global_roles gr ON gr.id = ug.global_role_id WHERE uug.user_id = $1");
const pg::Statement kListGlobalRoles(
    "SELECT * FROM global_roles WHERE (NOT $1 OR deprecated = false) ORDER BY id LIMIT 1000");
const pg::Insert<gr::GlobalRole> kInsertGlobalRole("global_roles", {"uid", "name", "permissions", "type"}, {"id"});

// Insert-or-update on the uid's unique index; rank, deprecated and type stay on update. A write
// that meets another one making the same role waits for it and then writes over it, where an
// update followed by an insert would collide with it. (The role scheme written at start, its one
// caller, also holds the roles' lock.) A name held by another role is still refused.
const pg::Statement kUpsertGlobalRole(
    "INSERT INTO global_roles (name, uid, permissions) VALUES ($1, $2, $3) "
    "ON CONFLICT (uid) DO UPDATE SET name = EXCLUDED.name, permissions = EXCLUDED.permissions");
const pg::Statement kUpdateGlobalRole(
    "UPDATE global_roles SET uid = $1, name = $2, permissions = $3, rank = $4, deprecated = $5 WHERE id = $6");
const pg::Statement kRenameGlobalRole("UPDATE global_roles SET name = $2 WHERE id = $1");
// The role of the group (live or not) when the role is not deprecated (a NULL flag is).
const pg::Statement kGetActiveGlobalRoleByUserGroupID(
    "SELECT gr.* FROM user_groups ug JOIN global_roles gr ON gr.id = ug.global_role_id "
    "WHERE ug.id = $1 AND gr.deprecated = false");
const pg::Statement kCheckIfGlobalRoleWithNameExist("SELECT EXISTS (SELECT 1 FROM global_roles WHERE name = $1)");
const pg::Statement kDeleteGlobalRole("DELETE FROM global_roles WHERE id = $1");
// The users who hold the role through a live group.
const pg::Statement kListHoldersOfRole(
    "SELECT DISTINCT uug.user_id FROM users_user_groups uug "
    "JOIN user_groups ug ON ug.id = uug.user_group_id AND ug.history_time IS NULL WHERE ug.global_role_id = $1");
const pg::Statement kGetAllGlobalRoles("SELECT * FROM global_roles ORDER BY id");
const pg::Statement kGetRolesTotal("SELECT count(*) FROM global_roles");
// By id: a directory pages through the roles while they may change, and the order in which the
// rows happen to lie moves with each change.
const pg::Statement kGetAllGlobalRolesForBrevik("SELECT * FROM global_roles ORDER BY id LIMIT $1 OFFSET $2");
// The ids and ranks travel as two arrays paired element by element.
const pg::Statement kUpdateGlobalRolesRanks(
    "UPDATE global_roles g SET rank = v.rank FROM unnest($1::bigint[], $2::bigint[]) AS v(id, rank) "
    "WHERE g.id = v.id");
// A schema change at run time (its index and foreign key go with the column).
constexpr std::string_view kRemoveGlobalRoleIDFromUsers = "ALTER TABLE users DROP COLUMN IF EXISTS global_role_id";

}  // namespace

Result<gr::GlobalRole> RolePQStore::GetGlobalRoleByID(model::DBContext& ctx, int64_t id) {
  return getOne<gr::GlobalRole>(ctx, kGetGlobalRoleByID, id);
}

Result<gr::GlobalRole> RolePQStore::GetGlobalRoleByName(model::DBContext& ctx, const std::string& name) {
  return getOne<gr::GlobalRole>(ctx, kGetGlobalRoleByName, name);
}

Result<gr::GlobalRole> RolePQStore::GetGlobalRoleByUID(model::DBContext& ctx, const std::string& uid) {
  return getOne<gr::GlobalRole>(ctx, kGetGlobalRoleByUID, uid);
}

Result<std::vector<gr::GlobalRole>> RolePQStore::GetGlobalRoles(model::DBContext& ctx,
                                                                const std::vector<int64_t>& ids) {
  return selectAll<gr::GlobalRole>(ctx, kGetGlobalRoles, pg::In(ids));
}

Result<std::vector<gr::GlobalRole>> RolePQStore::GetGlobalRolesForUpdate(model::DBContext& ctx,
                                                                         const std::vector<int64_t>& ids) {
  return selectAll<gr::GlobalRole>(ctx, kGetGlobalRolesForUpdate, pg::In(ids));
}

Result<gr::GlobalRole> RolePQStore::GetGlobalRoleForShare(model::DBContext& ctx, int64_t id) {
  return getOne<gr::GlobalRole>(ctx, kGetGlobalRoleForShare, id);
}

Result<gr::GlobalRole> RolePQStore::GetGlobalRoleForUpdate(model::DBContext& ctx, int64_t id) {
  return getOne<gr::GlobalRole>(ctx, kGetGlobalRoleForUpdate, id);
}

Result<std::vector<gr::GlobalRole>> RolePQStore::GetUserRoles(model::DBContext& ctx, int64_t userID) {
  return selectAll<gr::GlobalRole>(ctx, kGetUserRoles, userID);
}

Result<bool> RolePQStore::IsUserHasRole(model::DBContext& ctx, int64_t userID, const std::string& uid) {
  return getOne<bool>(ctx, kIsUserHasRole, userID, uid);
}

Result<int64_t> RolePQStore::GetUserRoleRank(model::DBContext& ctx, int64_t userID) {
  return getOne<int64_t>(ctx, kGetUserRoleRank, userID);
}

Result<std::vector<gr::GlobalRole>> RolePQStore::ListGlobalRoles(model::DBContext& ctx, bool withoutDeprecated) {
  return selectAll<gr::GlobalRole>(ctx, kListGlobalRoles, withoutDeprecated);
}

Error RolePQStore::InsertGlobalRole(model::DBContext& ctx, gr::GlobalRole& role) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertGlobalRole.One(r, role); });
}

Error Store::UpsertGlobalRole(model::DBContext& ctx, const gr::GlobalRole& role) {
  return exec(ctx, kUpsertGlobalRole, role.Name, role.UID, role.Permissions);
}

Error Store::UpdateGlobalRole(model::DBContext& ctx, const gr::GlobalRole& role) {
  auto was = getOne<gr::GlobalRole>(ctx, kGetGlobalRoleByID, role.ID);
  if (!was && !Is(was.error(), ErrEntryNotFound())) return was.error();
  if (Error err = exec(ctx, kUpdateGlobalRole, role.UID, role.Name, role.Permissions, role.Rank, role.Deprecated,
                       role.ID)) {
    return err;
  }
  // A permission the role no longer gives is taken from those who hold it.
  const bool cut = was && std::ranges::any_of(was->Permissions, [&](const auto& name) {
                     return !role.Permissions.contains(name);
                   });
  if (!cut) return Error();
  auto holders = selectAll<int64_t>(ctx, kListHoldersOfRole, role.ID);
  if (!holders) return holders.error();
  GlobalRightsNarrowed(*this, ctx, std::move(*holders));
  return Error();
}

Error Store::RenameGlobalRole(model::DBContext& ctx, int64_t id, const std::string& name) {
  return exec(ctx, kRenameGlobalRole, id, name);
}

Result<gr::GlobalRole> Store::GetActiveGlobalRoleByUserGroupID(model::DBContext& ctx, int64_t groupID) {
  return getOne<gr::GlobalRole>(ctx, kGetActiveGlobalRoleByUserGroupID, groupID);
}

Result<bool> Store::CheckIfGlobalRoleWithNameExist(model::DBContext& ctx, const std::string& name) {
  return getOne<bool>(ctx, kCheckIfGlobalRoleWithNameExist, name);
}

Error Store::DeleteGlobalRole(model::DBContext& ctx, int64_t id) {
  auto holders = selectAll<int64_t>(ctx, kListHoldersOfRole, id);
  if (!holders) return holders.error();
  if (Error err = exec(ctx, kDeleteGlobalRole, id)) return err;
  GlobalRightsNarrowed(*this, ctx, std::move(*holders));
  return Error();
}

Result<std::vector<gr::GlobalRole>> Store::GetAllGlobalRoles(model::DBContext& ctx) {
  return selectAll<gr::GlobalRole>(ctx, kGetAllGlobalRoles);
}

Result<std::pair<std::vector<gr::GlobalRole>, int64_t>> Store::GetAllGlobalRolesForBrevik(
    model::DBContext& ctx, const model::brevik::GetParams& params) {
  auto total = getOne<int64_t>(ctx, kGetRolesTotal);
  if (!total) return Fail(Errorf("failed get roles total: {}", total.error()));
  // A start index below 1 reads as 1, as the directory protocol reads it.
  const int64_t offset = std::max<int64_t>(0, params.StartIndex - 1);
  auto page = selectAll<gr::GlobalRole>(ctx, kGetAllGlobalRolesForBrevik, params.Count, offset);
  if (!page) return Fail(Errorf("failed get global roles: {}", page.error()));
  return std::make_pair(std::move(*page), *total);
}

Error Store::UpdateGlobalRolesRanks(model::DBContext& ctx, const std::vector<gr::GlobalRole>& roles) {
  std::vector<int64_t> ids, ranks;
  for (const auto& r : roles) {
    ids.push_back(r.ID);
    ranks.push_back(r.Rank);
  }
  return exec(ctx, kUpdateGlobalRolesRanks, pgcustomtypes::Int64Array(ids), pgcustomtypes::Int64Array(ranks));
}

Error Store::RemoveGlobalRoleIDFromUsers(model::DBContext& ctx) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return r.ExecScript(kRemoveGlobalRoleIDFromUsers); });
}

}  // namespace zc::store
