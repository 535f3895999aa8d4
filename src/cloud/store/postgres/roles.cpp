// The role tree: reads of role nodes, the assignment rule, numbering, and the writes. A role is
// higher than every role of its subtree; roles on different branches are not comparable.
#include "cloud/store/postgres/role_store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

const pg::Statement kGetRoleByName("SELECT * FROM role_nodes WHERE name = $1 AND history_time IS NULL");
const pg::Statement kGetRoleByID("SELECT * FROM role_nodes WHERE id = $1 AND history_time IS NULL");
const pg::Statement kGetRoleNodes("SELECT * FROM role_nodes WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetRoleVMSPermissionsByID(
    "SELECT vms_permissions FROM role_nodes WHERE id = $1 AND history_time IS NULL");
// With the flag only rows whose deprecated is false (a NULL flag does not pass).
const pg::Statement kGetAllDomainRoles(
    "SELECT * FROM role_nodes WHERE history_time IS NULL AND NOT is_hidden AND (NOT $1 OR deprecated = false) "
    "ORDER BY id");
const pg::Statement kGetRolesNotHigherThanPaths(
    "SELECT * FROM role_nodes WHERE history_time IS NULL AND NOT is_hidden AND (NOT $2 OR deprecated = false) "
    "AND path <@ $1::ltree[] ORDER BY id");
const pg::Statement kGetRoleNodeGroupMaxPath(
    "SELECT COALESCE(max(ltrim(subpath(c.path, -1)::text)::bigint), 0) FROM role_nodes p "
    "JOIN role_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "WHERE p.id = $1 AND p.history_time IS NULL AND c.history_time IS NULL");
// The assigner's roles: live role nodes of current policies placed at or below the domain's node
// and at or below one of the assigner's live user nodes. The user's role is found the same way
// and read as one value. The answer: one assigner role at or above the user's role (or the user
// has none there) and at or above the target role.
const pg::Statement kIsAssignerRoleAllowToChangeUserRole(
    "WITH d AS (SELECT path FROM domain_nodes WHERE domain_id = $1 AND history_time IS NULL), "
    "held AS (SELECT un.user_id, r.path FROM role_nodes r JOIN policies p ON p.tree_roles_id = r.id "
    "JOIN user_nodes un ON p.user_node_path <@ un.path AND un.history_time IS NULL AND un.user_id IN ($2, $3) "
    "WHERE r.history_time IS NULL AND p.from_time <= $5 AND (p.to_time IS NULL OR p.to_time > $5) "
    "AND p.domain_node_path <@ (SELECT path FROM d)) "
    "SELECT COALESCE(bool_or((u.path IS NULL OR a.path @> u.path) AND a.path @> t.path), false) "
    "FROM (SELECT path FROM held WHERE user_id = $2) a, "
    "(SELECT (SELECT path FROM held WHERE user_id = $3) AS path) u, "
    "(SELECT (SELECT path FROM role_nodes WHERE name = $4 AND history_time IS NULL) AS path) t");

const pg::Statement kListAllRoleNodes("SELECT * FROM role_nodes ORDER BY id");
const pg::Statement kGetNextIdForRoleNodeTable("SELECT COALESCE(max(id), 0) + 1 FROM role_nodes");
// Update-else-insert keyed by path among live rows, in one statement. Its callers (the role scheme
// at start, the service domain's role) hold the roles' lock (LockRoleNodes), so two of them never
// insert one path at once. Not an insert-or-update on the path's index: that index also holds
// removed nodes, and a write onto a removed node's path is refused by it.
const pg::Statement kUpsertRoleNode(
    "WITH upd AS (UPDATE role_nodes SET path = $1, name = $2, vms_role_name = $3, permissions = $4, "
    "vms_permissions = $5, domain_only = $6, is_hidden = $7 WHERE path = $1 AND history_time IS NULL RETURNING id) "
    "INSERT INTO role_nodes (path, name, vms_role_name, permissions, vms_permissions, domain_only, is_hidden) "
    "SELECT $1, $2, $3, $4, $5, $6, $7 WHERE NOT EXISTS (SELECT 1 FROM upd)");
const std::vector<std::string_view> kUpsertedRoleColumns{"path",        "name",           "vms_role_name",
                                                         "permissions", "vms_permissions", "domain_only",
                                                         "is_hidden"};
const pg::Insert<dr::RoleNode> kInsertRoleNode("role_nodes",
                                               {"path", "name", "vms_role_name", "permissions", "vms_permissions",
                                                "domain_only", "is_hidden", "deprecated", "history_time"},
                                               {"id"});
const std::vector<std::string_view> kRoleColumns{"id",          "path",        "name",      "vms_role_name",
                                                 "permissions", "vms_permissions", "domain_only", "is_hidden",
                                                 "deprecated",  "history_time"};
const pg::Statement kUpdateRoleNode(
    "UPDATE role_nodes SET id = $1, path = $2, name = $3, vms_role_name = $4, permissions = $5, vms_permissions = $6, "
    "domain_only = $7, is_hidden = $8, deprecated = $9, history_time = $10 WHERE id = $1 AND history_time IS NULL");
const pg::Statement kDeleteRoleNode("UPDATE role_nodes SET history_time = $2 WHERE id = $1");
const pg::Statement kIsChildOf("SELECT $1::ltree <@ $2::ltree");

}  // namespace

Result<dr::RoleNode> RolePQStore::GetRoleByName(model::DBContext& ctx, const std::string& name) {
  return getOne<dr::RoleNode>(ctx, kGetRoleByName, name);
}

Result<dr::RoleNode> RolePQStore::GetRoleByID(model::DBContext& ctx, int64_t id) {
  return getOne<dr::RoleNode>(ctx, kGetRoleByID, id);
}

Result<std::vector<dr::RoleNode>> RolePQStore::GetRoleNodes(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return selectAll<dr::RoleNode>(ctx, kGetRoleNodes, pg::In(ids));
}

Result<dr::DomainVMSPerms> RolePQStore::GetRoleVMSPermissionsByID(model::DBContext& ctx, int64_t id) {
  return getOne<dr::DomainVMSPerms>(ctx, kGetRoleVMSPermissionsByID, id);
}

Result<std::vector<dr::RoleNode>> RolePQStore::GetAllDomainRoles(model::DBContext& ctx, bool withoutDeprecated) {
  return selectAll<dr::RoleNode>(ctx, kGetAllDomainRoles, withoutDeprecated);
}

Result<std::vector<dr::RoleNode>> RolePQStore::GetRolesNotHigherThanPaths(model::DBContext& ctx,
                                                                          const std::vector<std::string>& paths,
                                                                          bool withoutDeprecated) {
  return selectAll<dr::RoleNode>(ctx, kGetRolesNotHigherThanPaths, paths, withoutDeprecated);
}

Result<int64_t> RolePQStore::GetRoleNodeGroupMaxPath(model::DBContext& ctx, int64_t roleNodeID) {
  return getOne<int64_t>(ctx, kGetRoleNodeGroupMaxPath, roleNodeID);
}

Result<bool> RolePQStore::IsAssignerRoleAllowToChangeUserRole(model::DBContext& ctx, const model::Domain& domain,
                                                              const model::User& assigner, const model::User& user,
                                                              const std::string& roleName) {
  return getOne<bool>(ctx, kIsAssignerRoleAllowToChangeUserRole, domain.ID, assigner.ID, user.ID, roleName,
                      HostNow());
}

Result<int64_t> Store::GetNextIdForRoleNodeTable(model::DBContext& ctx) {
  return getOne<int64_t>(ctx, kGetNextIdForRoleNodeTable);
}

Error Store::UpsertRoleNode(model::DBContext& ctx, const dr::RoleNode& node) {
  auto args = pg::RecordArgs(node, kUpsertedRoleColumns);
  if (!args) return args.error();
  return doWithConn(ctx, [&](const pg::Runner& r) {
    auto rs = r.Query(kUpsertRoleNode, *args);
    return rs ? Error() : rs.error();
  });
}

Result<std::vector<dr::RoleNode>> Store::ListAllRoleNodes(model::DBContext& ctx) {
  return selectAll<dr::RoleNode>(ctx, kListAllRoleNodes);
}

Error Store::InsertRoleNode(model::DBContext& ctx, dr::RoleNode& node) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertRoleNode.One(r, node); });
}

Error Store::UpdateRoleNode(model::DBContext& ctx, const dr::RoleNode& node) {
  auto args = pg::RecordArgs(node, kRoleColumns);
  if (!args) return args.error();
  return doWithConn(ctx, [&](const pg::Runner& r) {
    auto rs = r.Query(kUpdateRoleNode, *args);
    return rs ? Error() : rs.error();
  });
}

Error Store::DeleteRoleNode(model::DBContext& ctx, int64_t id) { return exec(ctx, kDeleteRoleNode, id, HostNow()); }

Result<bool> Store::IsChildOf(model::DBContext& ctx, const std::string& child, const std::string& parent) {
  return getOne<bool>(ctx, kIsChildOf, child, parent);
}

}  // namespace zc::store
