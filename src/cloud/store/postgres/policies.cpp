// Policies: grants of a role node to a user node over a domain node, in force over the half-open
// range [from_time, to_time). The exclusion constraint policies_no_overlap keeps the ranges of
// one user node on one domain node apart. Every write keeps direct_policies in step, inside the
// caller's transaction. "Now" is the host clock read at the call, except where the database's
// clock is named.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "cloud/store/postgres/role_store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// The most policies one insert statement carries; InsertPolicies cuts its input by it. It does not
// bound the direct policies that follow, which can far outnumber the policies.
constexpr size_t kPolicyBatch = 1000;
// Users whose policies one statement reads when direct policies are rebuilt.
constexpr size_t kPolicyReadsPerStatement = 500;
// Rows of rebuilt direct policies gathered before they are written.
constexpr size_t kDirectPolicyRowsPerWrite = 1000;

// A range holds its start and not its end: a policy from 10:00 to 12:00 matches at 10:00 and no
// longer at 12:00. A null to_time leaves the range open upwards. No LIMIT is needed, since
// policies_no_overlap lets at most one policy of this pair be in force at an instant.
const pg::Statement kFindExistedPolicy(
    "SELECT p.* FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id "
    "JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE p.tree_domains_id = $1 AND p.tree_users_id = $2 AND un.history_time IS NULL AND dn.history_time IS NULL "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $3::timestamptz");
// Compares the path kept in the policy row for equality, so a policy granted on an ancestor of the
// node does not count. SELECT EXISTS yields a row in either case: no match reads as false, not as
// a missing row.
const pg::Statement kFindExistedPolicyForUserNode(
    "SELECT EXISTS (SELECT 1 FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id "
    "JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE p.user_node_path = $1::ltree AND un.history_time IS NULL AND dn.history_time IS NULL "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz)");
const pg::Statement kFindExistedPolicyForDomainNode(
    "SELECT EXISTS (SELECT 1 FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id "
    "JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE p.domain_node_path = $1::ltree AND un.history_time IS NULL AND dn.history_time IS NULL "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz)");

// A policy with its three nodes; the role must not be hidden.
#define ZC_POLICY_EXT_SELECT                                                                                     \
  "SELECT p.id, p.from_time, p.from_user_id, p.to_time, p.vms_role_name_override, "                            \
  "un.id AS \"user_node.id\", un.path AS \"user_node.path\", un.name AS \"user_node.name\", "                  \
  "un.user_id AS \"user_node.user_id\", un.history_time AS \"user_node.history_time\", "                       \
  "dn.id AS \"domain_node.id\", dn.path AS \"domain_node.path\", dn.name AS \"domain_node.name\", "            \
  "dn.domain_id AS \"domain_node.domain_id\", dn.history_time AS \"domain_node.history_time\", "               \
  "rn.id AS \"role_node.id\", rn.path AS \"role_node.path\", rn.name AS \"role_node.name\", "                  \
  "rn.vms_role_name AS \"role_node.vms_role_name\", rn.permissions AS \"role_node.permissions\" "              \
  "FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id "                                              \
  "JOIN domain_nodes dn ON dn.id = p.tree_domains_id JOIN role_nodes rn ON rn.id = p.tree_roles_id "           \
  "WHERE un.history_time IS NULL AND dn.history_time IS NULL AND rn.history_time IS NULL AND NOT rn.is_hidden " \
  "AND tstzrange(p.from_time, p.to_time, '[)') @> $1::timestamptz "

// The shared text already uses $1 for the instant, so what is appended starts at $2 and callers
// bind the instant first.
const pg::Statement kFindPolicyExtByID(ZC_POLICY_EXT_SELECT "AND p.id = $2");
// Ids that fail a condition of the shared text just give no row, and there is no ORDER BY: the
// result can be shorter than the list of ids and in another order, so match rows by id and not by
// position.
const pg::Statement kFindPolicyExtByIDs(ZC_POLICY_EXT_SELECT "AND p.id = ANY($2)");
#undef ZC_POLICY_EXT_SELECT

// Matches the user's and the domain's own nodes only, with no walk up the trees. Several nodes or
// roles of the same name can match; LIMIT 1 without an order then returns an unspecified one of
// them.
const pg::Statement kFindPoliciesByUserAndDomain(
    "SELECT p.* FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id "
    "JOIN domain_nodes dn ON dn.id = p.tree_domains_id JOIN role_nodes rn ON rn.id = p.tree_roles_id "
    "WHERE un.user_id = $1 AND un.history_time IS NULL AND dn.domain_id = $2 AND dn.history_time IS NULL "
    "AND rn.history_time IS NULL AND rn.name = $3 AND tstzrange(p.from_time, p.to_time, '[)') @> $4::timestamptz "
    "LIMIT 1");

// The live domain nodes of current policies that reach one of the user's live nodes, keeping the
// top-most ones; hidden candidates still hide the ones below them. A removed node reaches nothing.
const pg::Statement kListUserDomainNodesIfHasPolicy(
    "WITH cand AS (SELECT DISTINCT dn.* FROM policies p JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE dn.history_time IS NULL AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz "
    "AND EXISTS (SELECT 1 FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL "
    "AND p.user_node_path @> un.path)) "
    "SELECT c.* FROM cand c WHERE c.is_hidden = false "
    "AND NOT EXISTS (SELECT 1 FROM cand o WHERE o.id <> c.id AND o.path @> c.path)");
// In force at the database server's clock; any of the user's live nodes reaches.
const pg::Statement kFindDomainNodesByPathListIfHasPolicy(
    "SELECT dn.* FROM domain_nodes dn LEFT JOIN domain d ON d.id = dn.domain_id "
    "WHERE dn.history_time IS NULL AND dn.path = ANY($2) AND (dn.domain_id IS NULL OR d.is_service = false) "
    "AND EXISTS (SELECT 1 FROM policies p JOIN domain_nodes pdn ON pdn.id = p.tree_domains_id "
    "WHERE tstzrange(p.from_time, p.to_time, '[)') @> now() AND pdn.path @> dn.path "
    "AND EXISTS (SELECT 1 FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL "
    "AND p.user_node_path @> un.path)) "
    "ORDER BY dn.path");

// The last list names the column read back. Both insert methods use the policy's ID right after
// the insert to look up its reach, so dropping "id" there would break them. The node paths are
// stored beside the node ids because the lookups by path and by reach compare the policy's own
// copy.
const pg::Insert<dr::Policy> kInsertPolicy("policies",
                                           {"tree_users_id", "tree_domains_id", "tree_roles_id", "user_node_path",
                                            "domain_node_path", "from_time", "from_user_id", "to_time",
                                            "vms_role_name_override"},
                                           {"id"});

// Covers policies in force and those yet to start; policies that have ended keep the name they
// had. The old name is compared with =, so a policy whose override is null is never matched.
const pg::Statement kUpdatePoliciesVmsOverrideName(
    "UPDATE policies SET vms_role_name_override = $3 WHERE tree_roles_id = $1 AND vms_role_name_override = $2 "
    "AND (to_time IS NULL OR to_time > $4)");
// A policy that starts after the instant is closed at its own start (an empty range): a range
// cannot end before it begins.
const pg::Statement kClosePolicies("UPDATE policies SET to_time = GREATEST($1, from_time) WHERE id = ANY($2)");
// Unlike the statement for open policies below, this one asks for policies in force at the
// instant: one that starts later is not returned. It looks at this exact domain node, not at those
// above or below it.
const pg::Statement kPoliciesOfUserNodesOnDomainNode(
    "SELECT p.id FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id "
    "JOIN domain_nodes dn ON dn.id = p.tree_domains_id "
    "WHERE p.tree_domains_id = $1 AND p.tree_users_id = ANY($2) AND un.history_time IS NULL "
    "AND dn.history_time IS NULL AND tstzrange(p.from_time, p.to_time, '[)') @> $3::timestamptz");
// There is no test of from_time and no join to user_nodes, so policies yet to start and policies
// of nodes already moved to history are found as well.
const pg::Statement kOpenPoliciesOfUserNodes(
    "SELECT id FROM policies WHERE tree_users_id = ANY($1) AND (to_time IS NULL OR to_time > $2)");
// The condition must stay the same as in the select above: that one picks the policies whose
// direct policies are removed, this one closes them. At 12:00 a policy from 09:00 ends at 12:00,
// while one from 15:00 gets to_time 15:00, a range that holds no instant.
const pg::Statement kCloseOpenPoliciesOfUserNodes(
    "UPDATE policies SET to_time = GREATEST($2, from_time) "
    "WHERE tree_users_id = ANY($1) AND (to_time IS NULL OR to_time > $2)");

// Every pair of a reached user and a reached domain, users outer.
void AppendPairs(std::vector<dr::DirectPolicy>& out, const dr::Policy& p, const PolicyReach& reach) {
  // Users {1, 2} and domains {7, 8} give (1,7), (1,8), (2,7), (2,8). The number of rows is the
  // product of the two lists, and if either is empty there are none.
  for (int64_t u : reach.UserIDs) {
    for (int64_t d : reach.DomainIDs) out.push_back(dr::DirectPolicy{0, p.ID, u, d, p.RoleNodeID});
  }
}

}  // namespace

// ---- lookups -------------------------------------------------------------------------------------------

Result<dr::Policy> RolePQStore::FindExistedPolicy(model::DBContext& ctx, model::Time at, int64_t domainNodeID,
                                                  int64_t userNodeID) {
  // The statement numbers the domain node first, the user node second and the instant last, unlike
  // the parameters of the method. Both ids are int64_t, so swapping them would compile and quietly
  // look up the wrong pair.
  return getOne<dr::Policy>(ctx, kFindExistedPolicy, domainNodeID, userNodeID, at);
}

Result<bool> RolePQStore::FindExistedPolicyForUserNode(model::DBContext& ctx, const dr::UserNode& node) {
  return getOne<bool>(ctx, kFindExistedPolicyForUserNode, node.Path, HostNow());
}

Result<bool> RolePQStore::FindExistedPolicyForDomainNode(model::DBContext& ctx, const dr::DomainNode& node) {
  return getOne<bool>(ctx, kFindExistedPolicyForDomainNode, node.Path, HostNow());
}

// An id whose policy is out of its range at the instant, has a removed node or grants a hidden
// role finds no row, just as an unknown id does.
Result<dr::PolicyExt> RolePQStore::FindPolicyExtByID(model::DBContext& ctx, model::Time at, int64_t policyID) {
  return getOne<dr::PolicyExt>(ctx, kFindPolicyExtByID, at, policyID);
}

Result<std::vector<dr::PolicyExt>> RolePQStore::FindPolicyExtByIDs(model::DBContext& ctx, model::Time at,
                                                                   const std::vector<int64_t>& policyIDs) {
  if (policyIDs.empty()) return std::vector<dr::PolicyExt>{};
  return selectAll<dr::PolicyExt>(ctx, kFindPolicyExtByIDs, at, pg::In(policyIDs));
}

Result<dr::Policy> RolePQStore::FindPoliciesByUserAndDomain(model::DBContext& ctx, model::Time at,
                                                            const model::Domain& domain, const model::User& user,
                                                            const std::string& roleName) {
  // Bound in the statement's order, user before domain, although the method takes the domain
  // first.
  return getOne<dr::Policy>(ctx, kFindPoliciesByUserAndDomain, user.ID, domain.ID, roleName, at);
}

Result<std::vector<dr::DomainNode>> RolePQStore::ListUserDomainNodesIfHasPolicy(model::DBContext& ctx,
                                                                                const model::User& user) {
  // If policies reach the user on domain nodes a and a.b, only a is returned; if a is hidden,
  // neither is, because a still covers a.b.
  return selectAll<dr::DomainNode>(ctx, kListUserDomainNodesIfHasPolicy, user.ID, HostNow());
}

Result<std::vector<dr::DomainNode>> RolePQStore::FindDomainNodesByPathListIfHasPolicy(
    model::DBContext& ctx, const model::User& user, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<dr::DomainNode>{};
  // No instant is bound, since the statement uses now(). PostgreSQL keeps now() fixed at the start
  // of the transaction, so a policy inserted earlier in the same transaction with a later
  // from_time is not yet in force here.
  return selectAll<dr::DomainNode>(ctx, kFindDomainNodesByPathListIfHasPolicy, user.ID, paths);
}

// ---- writes ----------------------------------------------------------------------------------------------

Result<PolicyReach> RolePQStore::InsertPolicy(model::DBContext& ctx, dr::Policy& policy) {
  // The policy row has to go in first: the reach is looked up by its id, and the direct policies
  // carry that id. If a later step fails the row is already written, so the caller must roll its
  // transaction back.
  if (auto err = doWithConn(ctx, [&](const pg::Runner& r) { return kInsertPolicy.One(r, policy); }); err) {
    return Fail(Errorf("failed to insert policy: {}", err));
  }
  auto reach = GetUsersAndDomainsForPolicy(ctx, policy.ID);
  if (!reach) return Fail(Errorf("failed to get users and domains: {}", reach.error()));
  std::vector<dr::DirectPolicy> rows;
  AppendPairs(rows, policy, *reach);
  if (auto err = insertDirectPoliciesInBatches(ctx, rows); err) {
    return Fail(Errorf("failed to insert direct policies: {}", err));
  }
  return reach;
}

// Returns the reach of the last policy alone, not the union of them all; with no policies it is a
// default PolicyReach.
Result<PolicyReach> RolePQStore::InsertPolicies(model::DBContext& ctx, std::vector<dr::Policy>& policies) {
  // 2500 policies go in as [0:1000], [1000:2000] and [2000:2500]; std::min keeps the last batch
  // inside the vector.
  for (size_t start = 0; start < policies.size(); start += kPolicyBatch) {
    const size_t end = std::min(policies.size(), start + kPolicyBatch);
    auto err = doWithConn(ctx, [&](const pg::Runner& r) {
      // The span views the caller's own elements, so ids read back land in them; the loop below
      // depends on p.ID being set.
      return kInsertPolicy.Many(r, std::span<dr::Policy>(policies).subspan(start, end - start));
    });
    if (err) {
      return Fail(Errorf("failed to insert policies: {}",
                         Errorf("failed to insert policies batch [{}:{}]: {}", start, end, err)));
    }
  }
  // Reaches are read once every policy is in, one lookup per policy, and the rows of all of them
  // are gathered in memory for a single write call.
  std::vector<dr::DirectPolicy> rows;
  PolicyReach last;
  for (const auto& p : policies) {
    auto reach = GetUsersAndDomainsForPolicy(ctx, p.ID);
    if (!reach) return Fail(Errorf("failed to get users and domains: {}", reach.error()));
    AppendPairs(rows, p, *reach);
    last = std::move(*reach);
  }
  if (auto err = insertDirectPoliciesInBatches(ctx, rows); err) {
    return Fail(Errorf("failed to insert direct policies: {}", err));
  }
  return last;
}

Error RolePQStore::UpdatePoliciesVmsOverrideName(model::DBContext& ctx, int64_t roleNodeID, const std::string& oldName,
                                                 const std::string& newName) {
  // Direct policies need no rebuild here: their rows hold the policy, user, domain and role node,
  // not the override name.
  return exec(ctx, kUpdatePoliciesVmsOverrideName, roleNodeID, oldName, newName, HostNow());
}

// Policies are closed, not removed, so their rows remain as history. The update does not look at
// the old to_time: a policy that ended at 10:00 and is passed here with 12:00 would then end at
// 12:00, so pass only ids still open at the instant.
Error RolePQStore::DeletePolicies(model::DBContext& ctx, model::Time at, const std::vector<int64_t>& policyIDs) {
  if (auto err = deleteDirectPoliciesByPolicyIDs(ctx, policyIDs); err) return err;
  return exec(ctx, kClosePolicies, at, pg::In(policyIDs));
}

Error RolePQStore::DeletePoliciesByDomainAndUserNodeIDs(model::DBContext& ctx, model::Time at, int64_t domainNodeID,
                                                        const std::vector<int64_t>& userNodeIDs) {
  // Having no nodes, or no policy in force for them, counts as success and writes nothing.
  if (userNodeIDs.empty()) return Error();
  auto ids = selectAll<int64_t>(ctx, kPoliciesOfUserNodesOnDomainNode, domainNodeID, pg::In(userNodeIDs), at);
  if (!ids) return ids.error();
  if (ids->empty()) return Error();
  return DeletePolicies(ctx, at, *ids);
}

Error RolePQStore::DeletePoliciesByUserNodeIDs(model::DBContext& ctx, const std::vector<int64_t>& userNodeIDs) {
  if (userNodeIDs.empty()) return Error();
  // The ids are read before the update, because once the policies are closed this condition no
  // longer finds them and their direct policies could not be told apart.
  auto ids = selectAll<int64_t>(ctx, kOpenPoliciesOfUserNodes, pg::In(userNodeIDs), HostNow());
  if (!ids) return ids.error();
  if (auto err = deleteDirectPoliciesByPolicyIDs(ctx, *ids); err) return err;
  return exec(ctx, kCloseOpenPoliciesOfUserNodes, pg::In(userNodeIDs), HostNow());
}

// ---- re-creation of direct policies ----------------------------------------------------------------------

Error RolePQStore::reCreateUsersDirectPolicies(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  // All old rows of these users go before any new one is made; what follows only adds rows. A user
  // left with no policies therefore ends up with no direct policies.
  if (auto err = deleteDirectPoliciesByUserIDs(ctx, userIDs); err) {
    return Errorf("failed delete direct policies by user ids, with error: {}", err);
  }
  // The policies of a slice of users are read in one statement (a directory's sync brings
  // thousands of users at once), then each user's rows are made in order and written once a
  // batch of them has gathered.
  std::unordered_map<int64_t, std::vector<int64_t>> domains;
  // Shared by all users and slices, so rows of many users with few policies go out together. The
  // user named in a write error is only the first in the batch.
  std::vector<dr::DirectPolicy> pending;
  auto write = [&]() -> Error {
    if (auto err = insertDirectPoliciesInBatches(ctx, pending); err) {
      return Errorf("failed create user direct policies: failed insert direct policies in batch for user id: {}, "
                    "with error: {}",
                    pending.front().UserID, err);
    }
    pending.clear();
    return Error();
  };
  const std::span<const int64_t> all(userIDs);
  // 1200 users are read as slices of 500, 500 and 200; the span avoids copying ids.
  for (size_t start = 0; start < all.size(); start += kPolicyReadsPerStatement) {
    const auto slice = all.subspan(start, std::min(kPolicyReadsPerStatement, all.size() - start));
    auto policies = getPoliciesByUserIds(ctx, slice);
    if (!policies) {
      // One statement reads the slice; its failure is told under the slice's first user.
      return Errorf("failed create user direct policies: failed get polcies affecting user ID: {}, with error: {}",
                    slice.front(), policies.error());
    }
    // The policies come back by position: entry i belongs to user i of the slice, so both must be
    // indexed together.
    for (size_t i = 0; i < slice.size(); ++i) {
      if (auto err = createUserDirectPolicies(ctx, slice[i], (*policies)[i], domains, pending); err) {
        return Errorf("failed create user direct policies: {}", err);
      }
      // The size is tested after a whole user, so a write can exceed the limit: 990 rows waiting
      // plus 50 of the next user make one write of 1040.
      if (pending.size() >= kDirectPolicyRowsPerWrite) {
        if (auto err = write(); err) return err;
      }
    }
  }
  // Writes what is left under the limit; without it the rows of the last users would be lost.
  return write();
}

Error RolePQStore::reCreateUsersDirectPoliciesIfNeeded(model::DBContext& ctx, std::span<const dr::UserNode> nodes) {
  std::vector<int64_t> ids;
  for (const auto& n : nodes) {
    // Nodes without a user, such as groups, have no direct policies of their own and are skipped.
    if (n.UserID) ids.push_back(*n.UserID);
  }
  if (ids.empty()) return Error();
  if (auto err = reCreateUsersDirectPolicies(ctx, ids); err) {
    return Errorf("failed to re-create users direct policies: {}", err);
  }
  return Error();
}

Error RolePQStore::createUserDirectPolicies(model::DBContext& ctx, int64_t userID,
                                            const std::vector<dr::Policy>& policies,
                                            std::unordered_map<int64_t, std::vector<int64_t>>& domains,
                                            std::vector<dr::DirectPolicy>& pending) {
  for (const auto& p : policies) {
    // The cache is keyed by policy and outlives the single user: a policy that reaches 300 users
    // has its domains read once, not 300 times. This holds only while the reach of policies does
    // not change during the rebuild.
    auto it = domains.find(p.ID);
    if (it == domains.end()) {
      auto reached = getDomainIDsByPolicyID(ctx, p.ID);
      if (!reached) {
        return Errorf("failed get domains for policy ID: {}, with error: {}", p.ID, reached.error());
      }
      it = domains.emplace(p.ID, std::move(*reached)).first;
    }
    for (int64_t d : it->second) pending.push_back(dr::DirectPolicy{0, p.ID, userID, d, p.RoleNodeID});
  }
  return Error();
}

Error RolePQStore::reCreateDomainsDirectPolicies(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  // As with users, the old rows go first and the loop only adds. An error part way leaves some
  // domains without rows until the caller rolls back.
  if (auto err = deleteDirectPoliciesByDomainIDs(ctx, domainIDs); err) {
    return Errorf("failed delete direct policies by domain ids, with error: {}", err);
  }
  for (int64_t id : domainIDs) {
    if (auto err = createDomainDirectPolicies(ctx, id); err) return err;
  }
  return Error();
}

// The mirror of the rebuild for a user: the domain is fixed and each policy's users are looked up.
// Nothing is cached between domains, and rows are written policy by policy.
Error RolePQStore::createDomainDirectPolicies(model::DBContext& ctx, int64_t domainID) {
  auto policies = getPoliciesByDomainId(ctx, domainID);
  if (!policies) {
    return Errorf("failed get polcies affecting domain ID: {}, with error: {}", domainID, policies.error());
  }
  for (const auto& p : *policies) {
    auto users = getUserIDsByPolicyID(ctx, p.ID);
    if (!users) return Errorf("failed get users for policy ID: {}, with error: {}", p.ID, users.error());
    std::vector<dr::DirectPolicy> rows;
    rows.reserve(users->size());
    for (int64_t u : *users) rows.push_back(dr::DirectPolicy{0, p.ID, u, domainID, p.RoleNodeID});
    if (auto err = insertDirectPoliciesInBatches(ctx, rows); err) {
      return Errorf("failed insert direct policies in batch for domain id: {}, with error: {}", domainID, err);
    }
  }
  return Error();
}

}  // namespace zc::store
