#include "cloud/services/domainrole/shared.h"

#include "cloud/errors/store.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::services::domainrole {

Result<store::PolicyReach> OpenNewPolicyWithCloseExist(model::DBContext& ctx, store::RolePQStore& roles, Time t,
                                                       dr::Policy& policy, bool skipBefore, const RecordChange& record) {
  // Two openings for one pair of nodes at once would both close the policy in force and both open
  // one, and the overlap constraint would refuse the later. The user node's lock makes the later
  // wait for the earlier's commit; its instant is then taken anew, so that it finds and closes the
  // policy the earlier one opened and its own follows that one.
  if (auto err = roles.LockUserNodePolicies(ctx, policy.UserNodeID)) return Fail(err);
  // The domain node next, before the policy in force is closed: a move of the node holds the node
  // while it rewrites the paths of the node's policies, and would wait for the closed one while
  // the new one's reference waited for the node (a deadlock). Held first, the move waits for the
  // opening's commit, or the opening for the move's.
  if (auto err = roles.HoldDomainNodeForPolicies(ctx, policy.DomainNodeID)) return Fail(err);
  if (const Time now = roles.HostNow(); now > t) {
    const auto waited = now - t;
    t = now;
    policy.FromTime += waited;
    if (policy.ToTime) *policy.ToTime += waited;
  }
  std::optional<dr::Policy> existing;
  auto found = roles.FindExistedPolicy(ctx, t, policy.DomainNodeID, policy.UserNodeID);
  if (found) {
    existing = std::move(*found);
  } else if (!Is(found.error(), store::ErrEntryNotFound())) {
    return Fail(found.error());
  }
  auto domainIDs = roles.GetDomainIDsUnderDomainNodes(ctx, {policy.DomainNodeID});
  if (!domainIDs) return Fail(Errorf("failed list domain node domains: {}", domainIDs.error()));
  std::optional<VMSRolesByDomain> before;
  if (!skipBefore) {
    auto b = roles.FindCurrentVMSRolesForDomains(ctx, *domainIDs);
    if (!b) return Fail(b.error());
    before = std::move(*b);
  }
  if (existing) {
    if (auto err = roles.DeletePolicies(ctx, t, {existing->ID})) return Fail(Errorf("failed delete policy: {}", err));
  }
  auto reach = roles.InsertPolicy(ctx, policy);
  if (!reach) return Fail(reach.error());
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, reach->DomainIDs);
  if (!after) return Fail(after.error());
  if (auto err = record(ctx, t, before ? &*before : nullptr, &*after)) return Fail(err);
  return std::move(*reach);
}

Error DeleteUserOwnNodeWithPolicies(model::DBContext& ctx, store::RolePQStore& roles, Time t, const dr::UserNode& node,
                                    const RecordChange& record) {
  auto domains = roles.FindDomainIDsAffectedByUserNodes(ctx, t, {node.ID});
  if (!domains) return Errorf("failed get domains affected by user node {}: {}", node.ID, domains.error());
  auto before = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!before) return Errorf("failed get current vms roles user node {} domains: {}", node.ID, before.error());
  if (auto err = roles.DeletePoliciesByUserNodeIDs(ctx, {node.ID})) {
    return errorsutil::WrapErr("failed delete user node policies", err);
  }
  if (auto err = roles.DeleteUserNode(ctx, node)) return errorsutil::WrapErr("failed delete user user from store", err);
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!after) return Errorf("failed get current vms roles user node {} domains: {}", node.ID, after.error());
  return record(ctx, t, &*before, &*after);
}

Result<std::vector<int64_t>> DomainIDsReachedByUsers(model::DBContext& ctx, store::RolePQStore& roles,
                                                     const std::vector<int64_t>& userIDs) {
  auto nodeIDs = roles.GetUserNodesIDByUserIDs(ctx, userIDs);
  if (!nodeIDs) return Fail(nodeIDs.error());
  if (nodeIDs->empty()) return std::vector<int64_t>{};
  auto domainNodes = roles.GetDomainNodesIDsFromUserNodesPolicies(ctx, *nodeIDs);
  if (!domainNodes) return Fail(domainNodes.error());
  if (domainNodes->empty()) return std::vector<int64_t>{};
  return roles.GetDomainIDsUnderDomainNodes(ctx, *domainNodes);
}

Error RemoveUsersNodesAndPolicies(model::DBContext& ctx, store::RolePQStore& roles, const std::vector<int64_t>& userIDs) {
  auto nodes = roles.FindUserNodesByUserIDs(ctx, userIDs);
  if (!nodes) return errorsutil::WrapErr("failed to find user node while deleting user policies", nodes.error());
  std::vector<int64_t> ids;
  for (const auto& n : *nodes) ids.push_back(n.ID);
  if (!ids.empty()) {
    if (auto err = roles.DeletePoliciesByUserNodeIDs(ctx, ids)) {
      return errorsutil::WrapErr("failed to delete user policies while deleting user", err);
    }
  }
  return roles.DeleteUserNodesByUserIDs(ctx, userIDs);
}

}  // namespace zc::services::domainrole
