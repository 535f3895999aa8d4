// Permission queries. A user's global permissions come from the global roles of the user's live
// groups; domain permissions from the policies that apply to the user on a domain node now (host
// clock, read when the statement is built), or per domain from the direct policies of policies in
// force now. Each query is one statement.
//
// A policy applies to a user through any of the user's live nodes of the user tree: a user may
// stand in several groups, and a removed node grants nothing. A direct policy counts only while its
// policy is in force, so a policy whose end has passed grants nothing even before the job that
// removes its direct policies has run.
#include "cloud/store/postgres/store.h"

namespace zc::store {

namespace {

// The keys and values of every role's map, gathered into one hstore; NULL when there are none.
const pg::Statement kGetGlobalRolePermissionsByUser(
    "SELECT hstore(array_agg(e.key), array_agg(e.value)) AS permissions "
    "FROM users_user_groups uug JOIN user_groups ug ON ug.id = uug.user_group_id AND ug.history_time IS NULL "
    "JOIN global_roles gr ON gr.id = ug.global_role_id, LATERAL each(gr.permissions) e "
    "WHERE uug.user_id = $1");
const pg::Statement kHasUserGlobalPermission(
    "SELECT COALESCE(bool_or(gr.permissions ? $2), false) "
    "FROM users_user_groups uug JOIN user_groups ug ON ug.id = uug.user_group_id AND ug.history_time IS NULL "
    "JOIN global_roles gr ON gr.id = ug.global_role_id WHERE uug.user_id = $1");
// A policy applies when its role node is live, its domain path contains the node's path, its user
// path contains the path of one of the user's live nodes (the array holds those paths: "ltree[] <@
// ltree" asks whether one of them lies at or below the policy's path), and it is in force at $3.
// The time test is written as two comparisons, not as the range: the path indexes select the few
// candidate policies, while the range index would match every open policy.
const pg::Statement kIsUserHasPermInDomainNode(
    "SELECT COALESCE(bool_or(rn.permissions ? $4), false) FROM policies p "
    "JOIN role_nodes rn ON rn.id = p.tree_roles_id "
    "WHERE rn.history_time IS NULL "
    "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.id = $2) "
    "AND ARRAY(SELECT un.path FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL) "
    "<@ p.user_node_path "
    "AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)");
const pg::Statement kListUserDomainNodePermissions(
    "SELECT rn.permissions FROM policies p JOIN role_nodes rn ON rn.id = p.tree_roles_id "
    "WHERE rn.history_time IS NULL "
    "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.id = $2) "
    "AND ARRAY(SELECT un.path FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL) "
    "<@ p.user_node_path "
    "AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)");
const pg::Statement kListUserDomainNodesPermissions(
    "SELECT dn.id AS node_id, COALESCE(rn.permissions, ''::hstore) AS permissions "
    "FROM domain_nodes dn JOIN policies p ON p.domain_node_path @> dn.path "
    "JOIN role_nodes rn ON rn.id = p.tree_roles_id "
    "WHERE dn.id = ANY($2) AND rn.history_time IS NULL "
    "AND ARRAY(SELECT un.path FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL) "
    "<@ p.user_node_path "
    "AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)");
const pg::Statement kListUserDomainsPermissions(
    "SELECT dp.domain_id, rn.permissions FROM direct_policies dp JOIN role_nodes rn ON rn.id = dp.role_id "
    "JOIN policies p ON p.id = dp.policy_id "
    "WHERE dp.user_id = $1 AND dp.domain_id = ANY($2) AND rn.history_time IS NULL AND rn.permissions IS NOT NULL "
    "AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3)");

struct userPerm {
  std::optional<gr::GlobalPerms> Permissions;
};

struct nodePermissions {
  int64_t NodeID = 0;
  dr::DomainPerms Permissions;
};

struct userDomainPermissions {
  int64_t DomainID = 0;
  std::optional<std::string> VMSRoleName;
  dr::DomainPerms Permissions;
};

}  // namespace

}  // namespace zc::store

template <>
struct zc::pg::Columns<zc::store::userPerm> {
  using T = zc::store::userPerm;
  static constexpr auto fields = zc::Fields(Col("permissions", &T::Permissions));
};

template <>
struct zc::pg::Columns<zc::store::nodePermissions> {
  using T = zc::store::nodePermissions;
  static constexpr auto fields = zc::Fields(Col("node_id", &T::NodeID), Col("permissions", &T::Permissions));
};

template <>
struct zc::pg::Columns<zc::store::userDomainPermissions> {
  using T = zc::store::userDomainPermissions;
  static constexpr auto fields = zc::Fields(Col("domain_id", &T::DomainID),
                                                 Col("vms_role_name", &T::VMSRoleName),
                                                 Col("permissions", &T::Permissions));
};

namespace zc::store {

Result<std::optional<gr::GlobalPerms>> Store::GetGlobalRolePermissionsByUser(model::DBContext& ctx, int64_t userID) {
  auto row = getOne<userPerm>(ctx, kGetGlobalRolePermissionsByUser, userID);
  if (!row) return Fail(row.error());
  return std::move(row->Permissions);
}

Result<bool> Store::HasUserGlobalPermission(model::DBContext& ctx, const model::User& user, const std::string& perm) {
  return getOne<bool>(ctx, kHasUserGlobalPermission, user.ID, perm);
}

Result<bool> Store::IsUserHasPermInDomainNode(model::DBContext& ctx, const model::User& user, int64_t domainNodeID,
                                              const std::string& perm) {
  return getOne<bool>(ctx, kIsUserHasPermInDomainNode, user.ID, domainNodeID, HostNow(), perm);
}

Result<std::optional<dr::DomainPerms>> Store::ListUserDomainNodePermissions(model::DBContext& ctx,
                                                                            const model::User& user,
                                                                            int64_t domainNodeID) {
  auto rows = selectAll<dr::DomainPerms>(ctx, kListUserDomainNodePermissions, user.ID, domainNodeID, HostNow());
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<dr::DomainPerms>();
  dr::DomainPerms out;
  for (const auto& set : *rows) out.insert(set.begin(), set.end());
  return std::optional<dr::DomainPerms>(std::move(out));
}

Result<std::map<int64_t, dr::DomainPerms>> Store::ListUserDomainNodesPermissions(model::DBContext& ctx,
                                                                                 const model::User& user,
                                                                                 const std::vector<int64_t>& domainNodeIDs) {
  std::map<int64_t, dr::DomainPerms> out;
  if (domainNodeIDs.empty()) return out;
  auto rows = selectAll<nodePermissions>(ctx, kListUserDomainNodesPermissions, user.ID, pg::In(domainNodeIDs), HostNow());
  if (!rows) return Fail(rows.error());
  for (auto& row : *rows) out[row.NodeID].insert(row.Permissions.begin(), row.Permissions.end());
  return out;
}

Result<std::optional<std::map<int64_t, dr::DomainPerms>>> Store::ListUserDomainsPermissions(
    model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& domainIDs) {
  using Out = std::optional<std::map<int64_t, dr::DomainPerms>>;
  if (domainIDs.empty()) return Out();
  auto rows = selectAll<userDomainPermissions>(ctx, kListUserDomainsPermissions, user.ID, pg::In(domainIDs), HostNow());
  if (!rows) return Fail(rows.error());
  std::map<int64_t, dr::DomainPerms> out;
  for (const auto& row : *rows) out[row.DomainID].insert(row.Permissions.begin(), row.Permissions.end());
  return Out(std::move(out));
}

}  // namespace zc::store
