// Domain sharing: a user given a domain role directly on a domain (a policy from his own user node
// to the domain's own node, without end), taken back, several domains at once, and the default
// role of a domain's creator.
#include <algorithm>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/role/internal.h"
#include "cloud/service/role/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "common/strings.h"

namespace zc::service::role {

namespace {

// Compares byte by byte without regard to letter case, so "Viewer" equals "viewer". The size test
// must come first: std::equal is given no end for b and would read past it if b were shorter. The
// lambda takes unsigned char because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// Changes only its own copy of the role. The name is replaced only where the role already carries
// one: with "Viewer" set, a request for "Guard" gives "Guard", while a role without a VMSRoleName
// stays without, and an empty request keeps what is there.
dr::RoleNode Service::withVMSRoleName(dr::RoleNode role, const std::string& vmsRoleName) {
  if (!vmsRoleName.empty() && role.VMSRoleName && *role.VMSRoleName != vmsRoleName) role.VMSRoleName = vmsRoleName;
  return role;
}

// Two gates: the actor must hold the share permission on the domain, and then be allowed to change
// this target to this role. A null actor passes both, which AssignDefaultRole relies on.
Error Service::checkCanAssignRoleInDomain(model::DBContext& ctx, const model::Domain& domain, const model::User* actor,
                                          const model::User& target, const std::string& roleName) {
  if (!actor) return {};
  auto perms = getPermissionsInDomains(ctx, *actor, {domain});
  if (!perms) return perms.error();
  const auto& set = (*perms)[domain.ID];
  // An empty entry for the domain counts the same as a set that lacks the share permission.
  if (!set || !set->contains(std::string(dr::perm::kShare))) {
    return apperror::NewForbiddenError("errors.user.cant.share.domain", "user has no permission to share this domain");
  }
  auto allowed = roles().IsAssignerRoleAllowToChangeUserRole(ctx, domain, *actor, target, roleName);
  if (!allowed) return allowed.error();
  if (!*allowed) {
    return apperror::NewForbiddenError(
        "errors.user.has.no.access.to.role",
        "assigner doesn't have so powerful role in this domain as he want to assign to other user");
  }
  return {};
}

// Opens the policy and returns the role name to show and whether that name is new to the domain.
// It sends no mail, so a caller can share several domains and put the results into one message.
Result<std::pair<std::string, bool>> Service::DirectShareDomainWithoutSendEmail(model::DBContext& ctx,
                                                                                 const model::Domain& domain,
                                                                                 const model::User* sharer,
                                                                                 const model::User& target,
                                                                                 const dr::RoleNode& role) {
  // Read once, so that the new policy and the closing of existing ones work from the same moment.
  const Time t = now();
  if (auto err = checkCanAssignRoleInDomain(ctx, domain, sharer, target, role.Name)) return Fail(err);
  dr::DomainNode domainNode;
  // The path is built from the id alone: domain 42 gets "1.d42".
  domainNode.Path = "1.d" + std::to_string(domain.ID);
  domainNode.Name = domain.Name;
  domainNode.DomainID = domain.ID;
  auto inserted = roles().FindOrInsertDomainNode(ctx, domainNode);
  if (!inserted) return Fail(inserted.error());
  dr::UserNode userNode;
  if (auto err = roles().FindUserNodeByUser(ctx, target, userNode)) return Fail(err);
  // A hidden role is refused here for all callers, including those with a null sharer, whom the
  // check above lets through.
  if (role.IsHidden) return Fail(apperror::ErrForbidden());
  dr::Policy p = NewPolicy(userNode, domainNode, role.ID, t);
  p.VMSRoleNameOverride = role.VMSRoleName;
  if (sharer) p.FromUserID = sharer->ID;
  // An override that is set but empty counts as none, and the role's own name is used.
  const std::string used = role.VMSRoleName && !role.VMSRoleName->empty() ? *role.VMSRoleName : role.Name;
  // Read before the policy is opened, so that isNew speaks of the domain as it was before this
  // share. With "Viewer" known, "viewer" is not new but "Guard" is.
  auto known = roles().GetVMSRoleNamesByDomain(ctx, domain.ID, domain.IsTypeManaged(), {});
  if (!known) return Fail(known.error());
  const bool isNew = std::none_of(known->begin(), known->end(), [&](const std::string& n) { return EqualFold(n, used); });
  // p is moved from here; the policy's id and the users and domains to announce are taken from the
  // result.
  auto opened = openNewPolicyWithCloseExist(ctx, t, std::move(p), role, *inserted);
  if (!opened) return Fail(Errorf("failed create policy with error: {}", opened.error()));
  announceAfterCommit(ctx, {opened->Policy.ID, 0, opened->UserIDs, opened->DomainIDs, std::string(kEventCreatePolicy)});
  return std::make_pair(used, isNew);
}

// Shares one domain and mails the target. The mail gets the requested roleName, while its line
// carries the name in effect, which may be the override. A mail error is returned as the error of
// the whole call.
Error Service::DirectShareDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& sharer,
                                 const model::User& target, const std::string& roleName,
                                 const std::string& vmsRoleName) {
  auto role = roles().FindRoleNodeByName(ctx, roleName);
  if (!role) return Errorf("failed find role with name {}: {}", roleName, role.error());
  auto shared = DirectShareDomainWithoutSendEmail(ctx, domain, &sharer, target, withVMSRoleName(*role, vmsRoleName));
  if (!shared) return shared.error();
  AnalizedDomain line{.DomainLink = {}, .DomainName = domain.Name, .RoleName = shared->first, .IsRoleNew = shared->second};
  return p_.Email->SendGrantedAccessToDomains(ctx, &sharer, target, roleName, {line});
}

// Loads and checks all the domains before the first policy is opened, then shares them one by one
// and sends a single mail with a line for each.
Error Service::BulkAssignRoles(model::DBContext& ctx, const model::User& assigner,
                               const std::vector<int64_t>& domainIDs, const std::string& targetEmail,
                               const std::string& roleName, const std::string& vmsRoleName,
                               const std::vector<std::string>&) {
  std::vector<model::Domain> domains;
  for (int64_t id : domainIDs) {
    auto d = p_.Domains->FindByIDEnsureExist(ctx, id);
    if (!d) return d.error();
    domains.push_back(std::move(*d));
  }
  auto self = [&] {
    return apperror::NewValidationError("error.cant.assign.domain.role.to.self",
                                        fmt::format("can't assign domain role of {} to self", roleName))
        .Err();
  };
  // Catches the exact spelling before permissions or the target are looked up.
  if (targetEmail == assigner.Email) return self();
  auto perms = getPermissionsInDomains(ctx, assigner, domains);
  if (!perms) return perms.error();
  // The sharing below checks each domain again, but this pass makes a missing permission on the
  // third domain stop the call before the first two are shared.
  for (const auto& d : domains) {
    const auto& set = (*perms)[d.ID];
    if (!set || !set->contains(std::string(dr::perm::kShare))) return apperror::ErrAccessNotAllowed();
  }
  auto target = p_.Users->GetUserByEmail(ctx, targetEmail);
  if (!target) {
    // Permissions were checked first, so an assigner without the share right on a listed domain
    // gets the access error whether or not the address is known.
    if (Is(target.error(), store::ErrEntryNotFound())) return apperror::ErrNotFound();
    return target.error();
  }
  // The target is found without regard to case: the same person named in other letters is still
  // the assigning user.
  if (target->ID == assigner.ID) return self();
  auto role = roles().FindRoleNodeByName(ctx, roleName);
  if (!role) return Errorf("failed get role with name {}: {}", roleName, role.error());
  const dr::RoleNode given = withVMSRoleName(*role, vmsRoleName);
  std::vector<AnalizedDomain> lines;
  for (const auto& d : domains) {
    auto shared = DirectShareDomainWithoutSendEmail(ctx, d, &assigner, *target, given);
    if (!shared) return shared.error();
    lines.push_back({.DomainLink = {}, .DomainName = d.Name, .RoleName = shared->first, .IsRoleNew = shared->second});
  }
  return p_.Email->SendGrantedAccessToDomains(ctx, &assigner, *target, roleName, lines);
}

// Taking a role back passes the same check as giving it. The work then runs in order: find the
// policy, record its effect, delete it, audit the difference, announce, remove devices, send the
// mail.
Error Service::DirectUnshareDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& unsharer,
                                   const model::User& target, const std::string& roleName) {
  if (auto err = checkCanAssignRoleInDomain(ctx, domain, &unsharer, target, roleName)) return err;
  const Time t = now();
  auto policy = roles().FindPoliciesByUserAndDomain(ctx, t, domain, target, roleName);
  if (!policy) {
    // Nothing to close: the target is told nothing.
    if (Is(policy.error(), store::ErrEntryNotFound())) return {};
    return policy.error();
  }
  // The VMS roles are read on both sides of the deletion, since the audit records are made from
  // the difference between the two.
  auto before = roles().FindCurrentVMSRolesForPolicyDomains(ctx, policy->ID);
  if (!before) return before.error();
  // Taken while the policy still stands, for the announcement made after it is deleted.
  auto reach = roles().GetUsersAndDomainsForPolicy(ctx, policy->ID);
  if (!reach) return reach.error();
  if (auto err = deletePoliciesFromStore(ctx, t, {policy->ID})) return err;
  auto after = roles().FindCurrentVMSRolesForPolicyDomains(ctx, policy->ID);
  if (!after) return after.error();
  if (auto err = p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after)) return err;
  announceAfterCommit(ctx, {policy->ID, unsharer.ID, reach->UserIDs, reach->DomainIDs, std::string(kEventDeletePolicy)});
  if (auto err = p_.Notifications->DeleteAllUserDevicesForDomain(ctx, domain.ID, target.ID)) return err;
  // A caller that names the domain by its id alone (API version 3's unassignment): the mail names
  // the domain all the same.
  model::Domain named = domain;
  if (named.Name.empty()) {
    auto found = p_.Domains->FindByIDEnsureExist(ctx, domain.ID);
    if (!found) return found.error();
    named = std::move(*found);
  }
  // A failed mail is logged and also returned, so the caller sees the whole call as failed.
  if (auto err = p_.Email->SendRevokeAccessToDomain(ctx, named, unsharer, target, roleName)) {
    ctx.Log().WithError(err).Error("send revoke access to domain failed");
    return err;
  }
  return {};
}

// Gives the role at the scheme's admin path with no sharer: the permission check is skipped,
// FromUserID is not set and no mail is sent.
Error Service::AssignDefaultRole(model::DBContext& ctx, Time, const model::Domain& domain, const model::User& user) {
  auto role = roles().FindRoleNodeByPath(ctx, scheme_.AdminRolePath);
  if (!role) return Errorf("failed get role with path {}: {}", scheme_.AdminRolePath, role.error());
  auto shared = DirectShareDomainWithoutSendEmail(ctx, domain, nullptr, user, *role);
  return shared ? Error() : shared.error();
}

// Finds the role by the same path as AssignDefaultRole and compares by its id, so a changed role
// name does not matter. A failed lookup is an error, not false.
Result<bool> Service::IsHasDefaultRole(model::DBContext& ctx, const model::Domain& domain, const model::User& user) {
  auto role = roles().FindRoleNodeByPath(ctx, scheme_.AdminRolePath);
  if (!role) return Fail(Errorf("failed get default role from store: {}", role.error()));
  auto has = p_.Store->IsRoleAssignedToUserAndDomain(ctx, user.ID, domain.ID, role->ID);
  if (!has) return Fail(Errorf("failed check user has default role in domain: {}", has.error()));
  return *has;
}

}  // namespace zc::service::role
