// Upkeep of the user and domain trees (children, group numbers, renames, moves, soft deletes)
// and the tree queries that tell which nodes and domains users reach through current policies.
// The soft-delete time and "now" are the host clock read at the call.
#include "cloud/store/postgres/role_store.h"

namespace zc::store {

namespace {

const pg::Statement kListUserNodeChildren(
    "SELECT c.*, u.name AS user_name, u.surname AS user_surname FROM user_nodes p "
    "JOIN user_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "LEFT JOIN users u ON u.id = c.user_id WHERE p.id = $1 AND c.history_time IS NULL ORDER BY c.name");
const pg::Statement kListUserNodeChildrenByParentIDs(
    "SELECT p.id AS parent_id, c.*, u.name AS user_name, u.surname AS user_surname FROM user_nodes p "
    "JOIN user_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "LEFT JOIN users u ON u.id = c.user_id WHERE p.id = ANY($1) AND c.history_time IS NULL ORDER BY p.id, c.name");
const pg::Statement kGetUserNodeGroupWithMaxPath(
    "SELECT COALESCE(max(ltrim(subpath(c.path, -1)::text)::bigint), 0) FROM user_nodes p "
    "JOIN user_nodes c ON c.path <@ p.path AND nlevel(c.path) = nlevel(p.path) + 1 "
    "WHERE p.id = $1 AND c.user_id IS NULL");
const pg::Statement kUpdateUserGroupName("UPDATE user_nodes SET name = $2 WHERE id = $1");
const pg::Statement kUpdateUserNodeNameByUserID(
    "UPDATE user_nodes SET name = $2 WHERE user_id = $1 AND history_time IS NULL AND name IS DISTINCT FROM $2");
const pg::Statement kGetUserIDsInUserNode(
    "SELECT c.user_id FROM user_nodes n JOIN user_nodes c ON c.path <@ n.path "
    "WHERE n.id = $1 AND c.history_time IS NULL AND c.user_id IS NOT NULL");
// The node becomes newPath, a descendant newPath followed by its labels below the old path.
const pg::Statement kMoveUserSubtree(
    "UPDATE user_nodes SET path = CASE WHEN path = $1::ltree THEN $2::ltree "
    "ELSE $2::ltree || subpath(path, nlevel($1::ltree)) END WHERE path <@ $1::ltree");
const pg::Statement kGetUserNodeById("SELECT * FROM user_nodes WHERE id = $1 AND history_time IS NULL");
const pg::Statement kDeleteUserNode("UPDATE user_nodes SET history_time = $2 WHERE id = $1");
const pg::Statement kDeleteUserNodesByIds("UPDATE user_nodes SET history_time = $2 WHERE id = ANY($1)");
const pg::Statement kDeleteUserNodesByUserIDs("UPDATE user_nodes SET history_time = $2 WHERE user_id = ANY($1)");
const pg::Statement kDeleteDomainNode("UPDATE domain_nodes SET history_time = $2 WHERE id = $1");
const pg::Statement kDeleteDomainNodeByDomain("UPDATE domain_nodes SET history_time = $2 WHERE domain_id = $1");
const pg::Statement kFindDomainIDsAffectedByUserNodes(
    "SELECT dn.domain_id FROM domain_nodes dn WHERE dn.history_time IS NULL AND dn.domain_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM policies p WHERE tstzrange(p.from_time, p.to_time, '[)') @> $1::timestamptz "
    "AND dn.path <@ p.domain_node_path "
    "AND EXISTS (SELECT 1 FROM user_nodes un WHERE un.id = ANY($2) AND p.user_node_path @> un.path))");
const pg::Statement kGetAllUserNodesNotAssignToRole(
    "SELECT un.id, un.path FROM user_nodes un WHERE un.history_time IS NULL AND un.user_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM policies p JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE p.tree_users_id = un.id AND p.tree_roles_id = $1 AND dn.history_time IS NULL "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz)");

const pg::Statement kGetUserNodesIDByUserIDs(
    "SELECT DISTINCT a.id FROM user_nodes un JOIN user_nodes a ON a.path @> un.path "
    "WHERE un.user_id = ANY($1) AND a.history_time IS NULL");
const pg::Statement kGetDomainNodesIDsFromUserNodesPolicies(
    "SELECT DISTINCT dn.id FROM policies p JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE p.tree_users_id = ANY($1) AND dn.history_time IS NULL "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz");
const pg::Statement kGetDomainNodesIDsAffectedByUserNode(
    "SELECT dn.id FROM domain_nodes dn WHERE EXISTS (SELECT 1 FROM policies p JOIN user_nodes un ON un.id = $1 "
    "WHERE tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz AND p.user_node_path @> un.path "
    "AND dn.path <@ p.domain_node_path)");
const pg::Statement kGetDomainIDsUnderDomainNodes(
    "SELECT dn.domain_id FROM domain_nodes dn WHERE dn.history_time IS NULL AND dn.domain_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM domain_nodes g WHERE g.id = ANY($1) AND dn.path <@ g.path)");

// A child row with the id of the listed parent it belongs to.
struct userNodeWithParent : dr::UserNode {
  int64_t ParentID = 0;
};

}  // namespace

}  // namespace zc::store

template <>
struct zc::pg::Columns<zc::store::userNodeWithParent> {
  using T = zc::store::userNodeWithParent;
  static constexpr auto fields =
      zc::Fields(zc::pg::Base<zc::model::domainroles::UserNode>(), Col("parent_id", &T::ParentID));
};

namespace zc::store {

Result<std::vector<dr::UserNode>> RolePQStore::ListUserNodeChildren(model::DBContext& ctx, int64_t nodeID) {
  return selectAll<dr::UserNode>(ctx, kListUserNodeChildren, nodeID);
}

Result<std::map<int64_t, std::vector<dr::UserNode>>> RolePQStore::ListUserNodeChildrenByParentIDs(
    model::DBContext& ctx, const std::vector<int64_t>& parentIDs) {
  std::map<int64_t, std::vector<dr::UserNode>> out;
  if (parentIDs.empty()) return out;
  auto rows = selectAll<userNodeWithParent>(ctx, kListUserNodeChildrenByParentIDs, pg::In(parentIDs));
  if (!rows) return Fail(rows.error());
  for (auto& row : *rows) out[row.ParentID].push_back(std::move(static_cast<dr::UserNode&>(row)));
  return out;
}

Result<int64_t> RolePQStore::GetUserNodeGroupWithMaxPath(model::DBContext& ctx, int64_t nodeID) {
  return getOne<int64_t>(ctx, kGetUserNodeGroupWithMaxPath, nodeID);
}

Error RolePQStore::UpdateUserGroupName(model::DBContext& ctx, int64_t nodeID, const std::string& name) {
  return exec(ctx, kUpdateUserGroupName, nodeID, name);
}

Error RolePQStore::UpdateUserNodeNameByUserID(model::DBContext& ctx, int64_t userID, const std::string& name) {
  return exec(ctx, kUpdateUserNodeNameByUserID, userID, name);
}

Result<dr::UserNode> RolePQStore::UpdateUserNodeParent(model::DBContext& ctx, const dr::UserNode& node,
                                                       const std::string& newPath) {
  auto users = selectAll<int64_t>(ctx, kGetUserIDsInUserNode, node.ID);
  if (!users) return Fail(Errorf("GetUserIDsInUserNode failed: {}", users.error()));
  auto moved = [&]() -> Result<dr::UserNode> {
    if (auto err = exec(ctx, kMoveUserSubtree, node.Path, newPath); err) return Fail(err);
    return getOne<dr::UserNode>(ctx, kGetUserNodeById, node.ID);
  }();
  if (!moved) return Fail(Errorf("failed update user node parent, with error: {}", moved.error()));
  if (auto err = reCreateUsersDirectPolicies(ctx, *users); err) {
    return Fail(Errorf("failed recreate users direct policies, with error: {}", err));
  }
  return moved;
}

Error RolePQStore::DeleteUserNode(model::DBContext& ctx, const dr::UserNode& node) {
  if (auto err = exec(ctx, kDeleteUserNode, node.ID, HostNow()); err) return err;
  if (!node.UserID) return Error();
  return reCreateUsersDirectPolicies(ctx, {*node.UserID});
}

Error RolePQStore::DeleteUserNodesByIds(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return Error();
  return exec(ctx, kDeleteUserNodesByIds, pg::In(ids), HostNow());
}

Error RolePQStore::DeleteUserNodesByUserIDs(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (auto err = exec(ctx, kDeleteUserNodesByUserIDs, pg::In(userIDs), HostNow()); err) return err;
  return reCreateUsersDirectPolicies(ctx, userIDs);
}

Error RolePQStore::DeleteDomainNode(model::DBContext& ctx, const dr::DomainNode& node) {
  return exec(ctx, kDeleteDomainNode, node.ID, HostNow());
}

Error RolePQStore::DeleteDomainNodeByDomain(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kDeleteDomainNodeByDomain, domainID, HostNow());
}

Result<std::vector<int64_t>> RolePQStore::FindDomainIDsAffectedByUserNodes(model::DBContext& ctx, model::Time at,
                                                                           const std::vector<int64_t>& userNodeIDs) {
  return selectAll<int64_t>(ctx, kFindDomainIDsAffectedByUserNodes, at, pg::In(userNodeIDs));
}

Result<std::vector<dr::UserNode>> RolePQStore::GetAllUserNodesNotAssignToRole(model::DBContext& ctx,
                                                                              int64_t roleNodeID) {
  return selectAll<dr::UserNode>(ctx, kGetAllUserNodesNotAssignToRole, roleNodeID, HostNow());
}

// ---- tree queries ------------------------------------------------------------------------------------

Result<std::vector<int64_t>> Store::GetUserNodesIDByUserIDs(model::DBContext& ctx,
                                                            const std::vector<int64_t>& userIDs) {
  return selectAll<int64_t>(ctx, kGetUserNodesIDByUserIDs, pg::In(userIDs));
}

Result<std::vector<int64_t>> Store::GetDomainNodesIDsFromUserNodesPolicies(model::DBContext& ctx,
                                                                           const std::vector<int64_t>& userNodeIDs) {
  return selectAll<int64_t>(ctx, kGetDomainNodesIDsFromUserNodesPolicies, pg::In(userNodeIDs), HostNow());
}

Result<std::vector<int64_t>> Store::GetDomainNodesIDsAffectedByUserNode(model::DBContext& ctx, int64_t userNodeID) {
  return selectAll<int64_t>(ctx, kGetDomainNodesIDsAffectedByUserNode, userNodeID, HostNow());
}

Result<std::vector<int64_t>> Store::GetDomainIDsUnderDomainNodes(model::DBContext& ctx,
                                                                 const std::vector<int64_t>& domainNodeIDs) {
  return selectAll<int64_t>(ctx, kGetDomainIDsUnderDomainNodes, pg::In(domainNodeIDs));
}

}  // namespace zc::store
