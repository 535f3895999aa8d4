// The policies a person may see, the role paths through which a user manages or views policies on
// a node, and the VMS role names of domains as the synchronisation and the domain services read
// and extend them.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/role/internal.h"
#include "cloud/service/role/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::role {

namespace dperm = dr::perm;

// ---- policies --------------------------------------------------------------------------------------

Result<std::vector<dr::PolicyExt>> Service::ListPoliciesExt(model::DBContext& ctx, const model::User& viewer,
                                                           std::optional<int64_t> domainNodeID,
                                                           std::optional<int64_t> userNodeID,
                                                           const dr::QueryParams& params) {
  // The global right is settled first because it picks the branch. A viewer who holds it is served
  // by node filters alone, with no look at his roles. A failed check ends the call instead of
  // falling through to the narrower branch.
  auto global = p_.GlobalPerms->IsUserCanViewDomainPolices(ctx, viewer);
  if (!global) return Fail(Wrap("fail to check permission to view domain policies during list policies ext", global.error()));
  if (*global) {
    // Either id is enough on its own: domain node 5 alone, user node 7 alone, or both together go
    // to the store, and only a request with neither is refused.
    if (!domainNodeID && !userNodeID) {
      return Fail(Wrap("fail in list policies for global admin",
                       apperror::NewValidationError("error.query.params.not.set",
                                                    "domainNodeId or userNodeId must be given")));
    }
    return roles().ListPolicies(ctx, domainNodeID, userNodeID, params, false);
  }
  // A regular viewer has to name the domain node, since the path lookup below dereferences it. A
  // user node id given alone does not count.
  if (!domainNodeID) {
    return Fail(Wrap("fail in list policies for regular user",
                     apperror::NewValidationError("error.query.domain.id.param.is.not.set",
                                                  "domainNodeId must be given")));
  }
  // Holding either of the two permissions is enough for a path to be returned. The paths then
  // serve as the restriction on which policies are listed, not merely as proof of access.
  auto paths = roles().ListUserRolesPathsWithAnyPermissions(
      ctx, viewer.ID, *domainNodeID, {std::string(dperm::kManagePolicies), std::string(dperm::kViewPolicies)});
  if (!paths) return Fail(Wrap("fail to: list manage roles path; in method: list policies", paths.error()));
  // An empty list of paths is no error here. It means that the viewer has neither right on the
  // node, and control moves on to his own policies.
  if (!paths->empty()) return roles().ListPoliciesWithRoleRestriction(ctx, domainNodeID, params, false, *paths);
  // Neither right on the node: only what reaches the viewer's own node.
  // A viewer with several nodes is shown what reaches the first of them.
  auto user = p_.Users->GetUserByEmail(ctx, viewer.Email);
  if (!user) {
    return Fail(Wrap("fail to: get user node by email; in method: list policies",
                     Wrap("fail to get user by email", user.error())));
  }
  dr::UserNode own;
  // The error for several nodes is the one failure let through, on the strength of own being
  // filled by then. Whatever else the lookup reports ends the call before own.ID is read.
  if (auto err = roles().FindUserNodeByUser(ctx, *user, own); err && !Is(err, store::ErrMoreThanOneUserNodeForUser())) {
    return Fail(Wrap("fail to: get user node by email; in method: list policies", err));
  }
  // The viewer's own node id takes the place of the caller's userNodeID, so passing someone else's
  // node id here does not widen the listing.
  return roles().ListPolicies(ctx, domainNodeID, own.ID, params, false);
}

Result<std::vector<std::string>> Service::ListRolesPathsWithManagePolicies(model::DBContext& ctx,
                                                                          const model::User& user,
                                                                          int64_t domainNodeID) {
  // Global rights are not consulted: a user whose access comes only from a global permission is
  // not treated specially here, and the caller has to check that separately, as ListPoliciesExt
  // does.
  return roles().ListUserRolesPathsWithAnyPermissions(ctx, user.ID, domainNodeID, {std::string(dperm::kManagePolicies)});
}

Result<std::vector<std::string>> Service::ListRolesPathsWithViewOrManagePolicies(model::DBContext& ctx,
                                                                                const model::User& user,
                                                                                int64_t domainNodeID) {
  return roles().ListUserRolesPathsWithAnyPermissions(
      ctx, user.ID, domainNodeID, {std::string(dperm::kManagePolicies), std::string(dperm::kViewPolicies)});
}

// ---- VMS role names of domains -------------------------------------------------------------------

Result<std::map<int64_t, dr::VMSRoleName>> Service::GetVMSRoleNamesByDomains(model::DBContext& ctx,
                                                                            const std::vector<model::Domain>& domains,
                                                                            const std::string& name) {
  // Goes through the store's get-or-create call, so a caller must expect this to write as well as
  // read.
  return roles().GetOrCreateVMSRoleNames(ctx, domains, name, std::nullopt);
}

Result<dr::VMSRoleName> Service::GetOrCreateVMSRoleNamesByDomain(model::DBContext& ctx, int64_t domainID,
                                                                const std::string& name) {
  // Only the id is filled in, so the batch call has to manage with a domain that carries no other
  // data.
  model::Domain d;
  d.ID = domainID;
  auto rows = roles().GetOrCreateVMSRoleNames(ctx, {d}, name, std::nullopt);
  if (!rows) return Fail(rows.error());
  auto it = rows->find(domainID);
  // The batch call can succeed without a row for this domain. That case becomes an error, because
  // dereferencing the end iterator would be undefined behaviour.
  if (it == rows->end()) return Fail(Errorf("no vms role name {} made for domain {}", name, domainID));
  return it->second;
}

Result<dr::VMSRoleName> Service::GetVMSRoleByDomainAndName(model::DBContext& ctx, int64_t domainID,
                                                          const std::string& name) {
  return roles().GetVMSRoleByDomainAndName(ctx, domainID, name);
}

// This method itself writes no audit record and asks for no security sync. A caller who needs the
// VMS told of the change has to see to that.
Error Service::MarkDomainVMSRolesDeleted(model::DBContext& ctx, int64_t domainID) {
  return roles().MarkDomainAllVMSRolesDeleted(ctx, domainID);
}

Result<bool> Service::IsVMSRoleBasedOnRerozDomainRole(model::DBContext& ctx, int64_t roleNodeID,
                                                      const std::string& name) {
  return roles().IsVMSRoleBasedOnRerozDomainRole(ctx, roleNodeID, name);
}

}  // namespace zc::service::role
