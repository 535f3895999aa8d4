// Support access: a member of the support group let into one domain with the role "tech-support"
// for a number of hours, and that access ended early.
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/role/internal.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::role {

namespace {

// Both refusals in DeleteSupportPolicy use this error: an id with no policy, and a policy that
// carries another role. The caller gets the same answer in both cases and learns nothing about a
// policy that is not support access.
Error PolicyNotFound() { return apperror::NewValidationError("error.policy.not.found", "policy is not found"); }

}  // namespace

// Two users take part here: user asks for the access and must hold kCanCallSupport in the domain,
// while params.UserID names the one who is let in. The checks run before createPolicy, so a
// refusal leaves no policy behind.
Result<dr::PolicyExt> Service::CreateSupportPolicy(model::DBContext& ctx, const model::User& user,
                                                   const dr::CreateSupportPolicyParams& params) {
  if (auto err = p_.DomainPerms->CheckPermInDomain(ctx, params.DomainID, user, dr::perm::kCanCallSupport)) {
    return Fail(Wrap("error while checking user domain permission to call support", err));
  }
  auto supportUser = p_.Users->GetUserByID(ctx, params.UserID);
  if (!supportUser) return Fail(Errorf("failed to get user by id with err: {}", supportUser.error()));
  auto inGroup = p_.UserGroups->IsUserInSupportGroup(ctx, supportUser->ID);
  if (!inGroup) return Fail(Wrap("failedcheck if user in support group", inGroup.error()));
  if (!*inGroup) return Fail(apperror::ErrUserMustBeInSupportGroup());
  auto role = roles().GetRoleByName(ctx, std::string(kTechSupportRoleName));
  if (!role) {
    // A missing role is turned into a forbidden error with its own code, while other store errors
    // go up as plain failures.
    if (Is(role.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewForbiddenError("error.tech.support.domain.role.not.found",
                                              "tech-support domain role not found")
                      .Err());
    }
    return Fail(Errorf("failed to get technical support domain role with err: {}", role.error()));
  }
  // The lookup is made for the asking user, not for the support user. It is needed because a
  // policy is tied to a node of the domain tree, and params carries just the domain's id.
  auto domain = p_.Domains->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(ctx, params.DomainID, user.ID);
  if (!domain) {
    return Fail(Errorf("failed to find domain with additional data by id and user id with err: {}", domain.error()));
  }
  dr::CreatePoliceParams p;
  p.DomainNodeID = domain->DomainNodeId;
  p.RoleNodeID = role->ID;
  p.UserEmail = supportUser->Email;
  p.DurationInHours = params.DurationInHours;
  auto created = createPolicy(ctx, user, p);
  if (!created) return Fail(created.error());
  // Must come before the return below, which moves Policy out of created.
  publishCreated(ctx, created->Policy.ID, user.ID, created->UserIDs, created->DomainIDs);
  return std::move(created->Policy);
}

Error Service::DeleteSupportPolicy(model::DBContext& ctx, const model::User& user, int64_t policyID) {
  // One moment serves the lookup, the deletion and the audit records, so a policy cannot be in
  // force for one step and expired for the next.
  const Time t = now();
  auto policy = roles().FindPolicyExtByID(ctx, t, policyID);
  if (!policy) {
    if (Is(policy.error(), store::ErrEntryNotFound())) return PolicyNotFound();
    return Errorf("failed to get policy by id with err: {}", policy.error());
  }
  // Keeps this call from ending ordinary policies, which the permission to call support does not
  // cover.
  if (policy->RoleNode->Name != kTechSupportRoleName) return PolicyNotFound();
  // Set up once the policy is known to be support access, so a refused permission or a failed
  // deletion further down is audited with the policy's details too.
  OnReturn audit([&] {
    if (auto msg = AuditOf(ctx)) msg->SetPolicyAdditionalParams(&*policy);
  });
  const int64_t domainID = policy->DomainNode->DomainID.value_or(0);
  if (auto err = p_.DomainPerms->CheckPermInDomain(ctx, domainID, user, dr::perm::kCanCallSupport)) {
    return Wrap("error while checking user domain permission to call support", err);
  }
  // Read before the deletion, because the users and domains are found through the policy itself.
  // The same domain list then serves both role snapshots and the event.
  auto reach = roles().GetUsersAndDomainsForPolicy(ctx, policyID);
  if (!reach) return Errorf("failed to get and domains for policy: {}", reach.error());
  auto before = vmsRolesOf(ctx, reach->DomainIDs);
  if (!before) return Errorf("failed to find current vms roles for domains: {}", before.error());
  if (auto err = deletePoliciesFromStore(ctx, t, {policyID})) return Errorf("failed to delete policies: {}", err);
  auto after = vmsRolesOf(ctx, reach->DomainIDs);
  if (!after) return Errorf("failed to find current vms roles for domains: {}", after.error());
  if (auto err = p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after)) {
    return Errorf("failed to audit vms role changes: {}", err);
  }
  announceAfterCommit(ctx, {policyID, user.ID, reach->UserIDs, reach->DomainIDs, std::string(kEventDeletePolicy)});
  return {};
}

}  // namespace zc::service::role
