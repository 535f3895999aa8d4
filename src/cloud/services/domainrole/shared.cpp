#include "cloud/services/domainrole/shared.h"

#include "cloud/store/postgres/errors.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::services::domainrole {

Result<store::PolicyReach> OpenNewPolicyWithCloseExist(model::DBContext& ctx, store::RolePQStore& roles, Time t,
                                                       dr::Policy& policy, bool skipBefore, const RecordChange& record) {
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

}  // namespace zc::services::domainrole
