// Reads of role nodes by name, id and path, of the roles a user holds on a domain through the
// current policies (host clock), and of the VMS role names recorded for domains.
#include "cloud/store/postgres/role_store.h"

namespace zc::store {

namespace {

// Both sides are lowered, so case does not matter here, unlike in the VMS role name lookups below,
// which compare names exactly.
const pg::Statement kFindRoleNodeByName(
    "SELECT * FROM role_nodes WHERE lower(name) = lower($1) AND history_time IS NULL LIMIT 1");
const pg::Statement kFindRoleNodeById("SELECT * FROM role_nodes WHERE id = $1 AND history_time IS NULL");
// The text is cast to ltree by the server, so a malformed path fails the statement instead of
// matching nothing.
const pg::Statement kFindRoleNodeByPath("SELECT * FROM role_nodes WHERE path = $1::ltree AND history_time IS NULL");
// `path <@ array` holds when an element of the array is the path or one of its ancestors.
const pg::Statement kListRolesNotChildsFor(
    "SELECT name FROM role_nodes WHERE history_time IS NULL AND NOT COALESCE(path <@ $1::ltree[], false)");
// A policy counts when its user node and its domain node are each at or above those of the user
// and the domain: one placed on 1.4 reaches 1.4.9 but not 1.5. The user may have several live
// nodes, and one match is enough. The domain's path is a scalar subquery: without a live node it
// is NULL and no role is found, and more than one live node would fail the statement.
const pg::Statement kListUniqueRoleNamesByDomain(
    "SELECT DISTINCT rn.name FROM role_nodes rn WHERE rn.history_time IS NULL AND NOT rn.is_hidden "
    "AND EXISTS (SELECT 1 FROM policies p WHERE p.tree_roles_id = rn.id "
    "AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3) "
    "AND EXISTS (SELECT 1 FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL "
    "AND p.user_node_path @> un.path) "
    "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.domain_id = $2 "
    "AND dn.history_time IS NULL)) ORDER BY rn.name");
// This differs from the statement above in three ways: $2 is the id of a domain node, not of a
// domain, so a group node can be asked about too; hidden roles are included; and the role must
// hold at least one of the permissions in $3. An empty permission list therefore finds nothing.
const pg::Statement kListUserRolesPathsWithAnyPermissions(
    "SELECT rn.path FROM role_nodes rn WHERE rn.history_time IS NULL AND rn.permissions ?| $3::text[] "
    "AND EXISTS (SELECT 1 FROM policies p WHERE p.tree_roles_id = rn.id "
    "AND p.from_time <= $4 AND (p.to_time IS NULL OR p.to_time > $4) "
    "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.id = $2 AND dn.history_time IS NULL) "
    "AND EXISTS (SELECT 1 FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL "
    "AND p.user_node_path @> un.path))");
// The test of the domains is on the list as a whole: one live domain of the list is enough.
const pg::Statement kListVMSRoleNamesByDomains(
    "SELECT DISTINCT name FROM vms_role_names WHERE domain_id = ANY($1) AND history_time IS NULL "
    "AND EXISTS (SELECT 1 FROM domain d WHERE d.id = ANY($1) AND d.history_time IS NULL)");
// Whole records are read here, where the statement for several domains gives distinct names only.
// The domain's own row is not consulted.
const pg::Statement kListVMSRoleNamesByDomain(
    "SELECT * FROM vms_role_names WHERE domain_id = $1 AND history_time IS NULL");
// The name is looked up across domains, so the same name can come back once for each domain that
// records it.
const pg::Statement kListVMSRoleNamesByName("SELECT * FROM vms_role_names WHERE name = $1 AND history_time IS NULL");
const pg::Statement kGetVMSRoleByDomainAndName(
    "SELECT * FROM vms_role_names WHERE domain_id = $1 AND name = $2 AND history_time IS NULL");

}  // namespace

Result<dr::RoleNode> RolePQStore::FindRoleNodeByName(model::DBContext& ctx, const std::string& name) {
  return getOne<dr::RoleNode>(ctx, kFindRoleNodeByName, name);
}

Result<dr::RoleNode> RolePQStore::FindRoleNodeById(model::DBContext& ctx, int64_t id) {
  return getOne<dr::RoleNode>(ctx, kFindRoleNodeById, id);
}

Result<dr::RoleNode> RolePQStore::FindRoleNodeByPath(model::DBContext& ctx, const std::string& path) {
  return getOne<dr::RoleNode>(ctx, kFindRoleNodeByPath, path);
}

Result<std::vector<std::string>> RolePQStore::ListRolesNotChildsFor(model::DBContext& ctx,
                                                                    const pgcustomtypes::StringArray& rolePaths) {
  // With the list {1.2}, the roles at 1.2 and 1.2.5 are left out and 1.3 stays. A NULL list makes
  // the containment test NULL; COALESCE turns that into false, so every live role is kept. Without
  // it the negation would stay NULL and no role would be returned.
  return selectAll<std::string>(ctx, kListRolesNotChildsFor, rolePaths);
}

Result<std::vector<std::string>> RolePQStore::ListUniqueRoleNamesByDomain(model::DBContext& ctx,
                                                                          const model::User& user,
                                                                          const model::Domain& domain) {
  // The host clock is read once and bound to $3, which the statement uses for both ends of a
  // policy's range, so start and end are judged at the same instant.
  return selectAll<std::string>(ctx, kListUniqueRoleNamesByDomain, user.ID, domain.ID, HostNow());
}

Result<std::vector<std::string>> RolePQStore::ListUserRolesPathsWithAnyPermissions(
    model::DBContext& ctx, int64_t userID, int64_t domainNodeID, const std::vector<std::string>& perms) {
  // The instant is $4 here, since the permissions take $3.
  return selectAll<std::string>(ctx, kListUserRolesPathsWithAnyPermissions, userID, domainNodeID, perms, HostNow());
}

Result<std::vector<std::string>> RolePQStore::ListVMSRoleNamesByDomains(model::DBContext& ctx,
                                                                        const std::vector<model::Domain>& domains) {
  std::vector<int64_t> ids;
  ids.reserve(domains.size());
  for (const auto& d : domains) ids.push_back(d.ID);
  // The ids are bound once as $1 and used twice, for the names and for the test of the domains. An
  // empty list matches no row. The result does not tell which domain a name came from, and a name
  // shared by several domains appears once.
  return selectAll<std::string>(ctx, kListVMSRoleNamesByDomains, pg::In(ids));
}

Result<std::vector<dr::VMSRoleName>> RolePQStore::ListVMSRoleNamesByDomain(model::DBContext& ctx,
                                                                           const model::Domain& domain) {
  return selectAll<dr::VMSRoleName>(ctx, kListVMSRoleNamesByDomain, domain.ID);
}

Result<std::vector<dr::VMSRoleName>> RolePQStore::ListVMSRoleNamesByName(model::DBContext& ctx,
                                                                         const std::string& name) {
  return selectAll<dr::VMSRoleName>(ctx, kListVMSRoleNamesByName, name);
}

Result<dr::VMSRoleName> RolePQStore::GetVMSRoleByDomainAndName(model::DBContext& ctx, int64_t domainID,
                                                               const std::string& name) {
  return getOne<dr::VMSRoleName>(ctx, kGetVMSRoleByDomainAndName, domainID, name);
}

}  // namespace zc::store
