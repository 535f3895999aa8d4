// Role nodes: reading and listing them, the roles a user may hand out on a node, creating one,
// changing several at once (with the VMS side of a change recorded and announced), deleting a
// deprecated one, the VMS role names a user may see, and the hidden role of the service domain.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/role/internal.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/errors.h"

namespace zc::service::role {

namespace gperm = model::globalroles::perm;
namespace dperm = dr::perm;

namespace {
// Shared prefix for failures of the global permission check, put on a refusal and on a failed
// lookup alike.
constexpr std::string_view kCheckGlobal = "error while checking user global permissions";
}

Result<dr::RoleNode> Service::GetRoleNode(model::DBContext& ctx, const std::string& name) {
  return roles().GetRoleByName(ctx, name);
}

Result<dr::RoleNode> Service::FindRoleNodeByName(model::DBContext& ctx, const std::string& name) {
  return roles().FindRoleNodeByName(ctx, name);
}

Result<dr::DomainVMSPerms> Service::GetRoleVMSPermissions(model::DBContext& ctx, int64_t roleID) {
  return roles().GetRoleVMSPermissionsByID(ctx, roleID);
}

Result<std::vector<dr::RoleNode>> Service::GetRoleNodes(model::DBContext& ctx, const model::User& user,
                                                        int64_t domainNodeID, bool hideDeprecated) {
  // A holder of the global right gets the whole role list whatever the domain node. Anyone else
  // gets what his own roles on that node let him hand out.
  auto viewer = p_.GlobalPerms->IsUserCanViewDomainPolices(ctx, user);
  if (!viewer) return Fail(Wrap(kCheckGlobal, viewer.error()));
  if (*viewer) return roles().GetAllDomainRoles(ctx, hideDeprecated);
  auto paths = listRolePathsWithPerm(ctx, user, domainNodeID, dperm::kManagePolicies);
  if (!paths) return Fail(Wrap("error while checking manage roles path for user and domain node ", paths.error()));
  // Without a managing role on the node the answer is an empty list, not an error, and the store
  // is never asked with an empty set of paths.
  if (paths->empty()) return std::vector<dr::RoleNode>();
  return roles().GetRolesNotHigherThanPaths(ctx, *paths, hideDeprecated);
}

Result<std::vector<dr::RoleNode>> Service::ListRoleNodes(model::DBContext& ctx, const model::User& user) {
  // Needs the right to manage roles, which is a different permission from the viewing right that
  // GetRoleNodes looks at. Deprecated roles are included, since they have to be found here before
  // they can be deleted.
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageDoaminRoles)) return Fail(Wrap(kCheckGlobal, err));
  return roles().GetAllDomainRoles(ctx, false);
}

Result<dr::RoleNode> Service::CreateDomainRoleNode(model::DBContext& ctx, const model::User& user,
                                                   const dr::DomainRoleNodeParams& params) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageDoaminRoles)) return Fail(Wrap(kCheckGlobal, err));
  // The node is built before the transaction, so parameters that cannot make a role are refused
  // without taking the lock.
  auto node = params.CreateDomainRoleNodeFromParams();
  if (!node) return Fail(Errorf("failed to create domain role node: {}", node.error()));
  // A clash of names can show up in two ways, in the lookup or at the insert, and both give the
  // same validation error. The lookup has no underlying error to pass on, while the insert hands
  // over the database's.
  auto taken = [&](const Error& cause) {
    return apperror::NewValidationError("error.domain.role.name.already.exists",
                                        fmt::format("domain role name '{}' already exists", node->Name), cause)
        .Err();
  };
  // Inside the caller's transaction, or one of its own: two creations at once are made in turn,
  // the later one finding the earlier's name and taking the path after its.
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    if (auto e = roles().LockRoleNodes(tc)) return Errorf("failed to lock domain roles: {}", e);
    auto existing = roles().GetRoleByName(tc, node->Name);
    if (existing) return taken(Error());
    // Not-found is the outcome wanted here. Any other error leaves it unknown whether the name is
    // free, so the creation stops.
    if (!Is(existing.error(), store::ErrEntryNotFound())) {
      return Errorf("failed to get role by name: {}", existing.error());
    }
    // The path contains the id, so the number has to be fetched before the row is inserted.
    auto next = p_.Store->GetNextIdForRoleNodeTable(tc);
    if (!next) return Errorf("failed while getting next id for domain role node path: {}", next.error());
    node->Path = dr::RoleNode::MakePath("1", *next);
    if (auto e = p_.Store->InsertRoleNode(tc, *node)) {
      // A rename to this name made at the same time: the name is taken all the same.
      if (pg::IsUniqueViolation(e) && pg::ConstraintName(e) == "role_nodes_name_unique_history_not_null_idx") {
        return taken(e);
      }
      return Errorf("failed while inserting new domain role node: {}", e);
    }
    return {};
  });
  if (err) return Fail(std::move(err));
  return std::move(*node);
}

Result<std::vector<dr::RoleNode>> Service::BulkUpdateRoleNodes(model::DBContext& ctx, const model::User& user,
                                                               const std::vector<dr::DomainRoleNodeParams>& params) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageDoaminRoles)) return Fail(Wrap(kCheckGlobal, err));
  std::map<int64_t, const dr::DomainRoleNodeParams*> byID;
  std::vector<int64_t> ids;
  for (const auto& p : params) {
    // insert_or_assign reports true only for a new key, so each id is listed once while the last
    // parameters given for it win. For the ids 3, 5, 3 the list is 3, 5 and role 3 takes the third
    // entry. The map points into params and must not outlive it.
    if (byID.insert_or_assign(p.ID, &p).second) ids.push_back(p.ID);
  }
  std::vector<dr::RoleNode> changed;
  std::vector<dr::VMSRoleName> kept;
  // The grants in force of each role whose domain permissions change, with the users and domains
  // they reach: the holders of cached rights (the tunnel server's answers) are told of them as of
  // a grant made anew, so that each user's next request is asked about again.
  std::vector<queue::model::PolicyChangeEvent> regranted;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // The three lists live outside the body because they are used after it. Clearing them here
    // means that, should the body run again, nothing from an earlier attempt is returned or
    // published.
    changed.clear();
    kept.clear();
    regranted.clear();
    if (ids.empty()) return {};
    // The roles' lock: each edit writes the whole role as it read it, so two edits at once are
    // made in turn, the later one reading what the earlier wrote.
    if (auto e = roles().LockRoleNodes(tc)) return Errorf("failed to lock domain roles: {}", e);
    auto stored = roles().GetRoleNodes(tc, ids);
    if (!stored) return Errorf("failed to get role by id with error: {}", stored.error());
    // The loop follows the stored rows, so the result comes in the store's order and not the
    // request's. The lookup with at() relies on the store returning only ids that were asked for.
    for (const auto& old : *stored) {
      // Yields the new row together with a flag for a change on the VMS side. The old row stays
      // untouched, as the comparisons below need both.
      auto updated = byID.at(old.ID)->GetUpdatedRoleNode(old);
      if (!updated) return Errorf("failed to get updated role node: {}", updated.error());
      auto& [node, vmsChanged] = *updated;
      if (auto e = p_.Store->UpdateRoleNode(tc, node)) {
        // The name another live role bears (also one the request gives to two roles): the caller's
        // mistake, answered as at creation.
        if (pg::IsUniqueViolation(e) && pg::ConstraintName(e) == "role_nodes_name_unique_history_not_null_idx") {
          return apperror::NewValidationError("error.domain.role.name.already.exists",
                                              fmt::format("domain role name '{}' already exists", node.Name), e)
              .Err();
        }
        return Errorf("failed update domain role with error: {}", e);
      }
      if (node.Permissions != old.Permissions) {
        auto policies = roles().ListPoliciesWithRole(tc, old.ID);
        if (!policies) return Errorf("failed to list policies with role: {}", policies.error());
        if (!policies->empty()) {
          // These are policy ids; within this block the name hides the outer list of role ids.
          std::vector<int64_t> ids;
          for (const auto& p : *policies) ids.push_back(p.ID);
          auto reach = roles().GetUsersAndDomainsForPolicies(tc, ids);
          if (!reach) return Errorf("failed to get users and domains of policies with role: {}", reach.error());
          // The reach is worked out once for all the role's policies, so every event carries the
          // combined lists. A role with policies 11 and 12 gives two events that name the same
          // users and domains.
          for (int64_t id : ids) {
            regranted.push_back({id, user.ID, reach->UserIDs, reach->DomainIDs, std::string(kEventCreatePolicy)});
          }
        }
      }
      if (vmsChanged) {
        const std::string oldName = old.VMSRoleName.value_or("");
        const std::string newName = node.VMSRoleName.value_or("");
        // The VMS side can be flagged as changed while the name stays the same. The overrides are
        // then left alone, but the audit records and sync requests below are still made. A missing
        // name compares equal to an empty one.
        if (oldName != newName) {
          if (auto e = roles().UpdatePoliciesVmsOverrideName(tc, old.ID, oldName, newName)) {
            return Errorf("failed to update vms override name: {}", e);
          }
        }
        // The rows are looked up under the old name, while the audit call gets the updated node
        // and so the new name. Passing the new name here could miss the domains that the change
        // concerns.
        auto rows = roles().ListVMSRoleNamesByName(tc, oldName);
        if (!rows) return Errorf("failed to get vms role names for updating with error: {}", rows.error());
        if (auto e = p_.Sync->CreateAuditRecordsOnDomainRoleUpdate(tc, *rows, node)) {
          return Errorf("failed to inserts audits for synchronization with error: {}", e);
        }
        kept.insert(kept.end(), rows->begin(), rows->end());
      }
      // The node is moved from, so this has to remain the last use of it in the loop.
      changed.push_back(std::move(node));
    }
    return {};
  });
  // A failure returns before the loops below, so no event or sync request goes out for edits that
  // were not kept.
  if (err) return Fail(err);
  for (const auto& ev : regranted) {
    // A failed publication is logged and the loop goes on. The edits have already succeeded, and
    // an error returned here would tell the caller that they had not.
    if (auto e = p_.Queue->PublishDomainPolicyChangedEvent(ctx, ev)) {
      ctx.Log().WithField("policyId", ev.PolicyID).WithField("error", e.Message()).Error("failed publish policy event");
    }
  }
  // One request goes out per row, not per domain: if two edited roles both have a row in domain 9,
  // that domain is asked to sync twice.
  for (const auto& row : kept) {
    model::Domain d;
    d.ID = row.DomainID;
    if (auto e = p_.Queue->PublishDomainNeedSecuritySynchronization(ctx, d)) {
      ctx.Log().WithField("DomainID", row.DomainID).WithError(e).Error("failed to to publish domain need security sync");
    }
  }
  return changed;
}

Error Service::DeleteDomainRoleNode(model::DBContext& ctx, const model::User& user, int64_t roleID) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kManageDoaminRoles)) return Wrap(kCheckGlobal, err);
  // Opens no transaction of its own, unlike creation and bulk update: closing the policies and
  // deleting the role both run in the context the caller passes.
  auto role = roles().GetRoleByID(ctx, roleID);
  if (!role) {
    if (Is(role.error(), store::ErrEntryNotFound())) {
      return apperror::NewValidationError("error.domain.role.not.exist",
                                          fmt::format("domain role with id: {} not found", roleID));
    }
    return Errorf("failed to get role by id with error: {}", role.error());
  }
  // The administrator role is known by its path, so renaming it does not lift the protection. The
  // test comes before the one for deprecation, and marking the role deprecated does not help
  // either.
  if (role->Path == scheme_.AdminRolePath) return apperror::ErrNotAllowedToDeleteAdminDomainRole();
  // Deletion takes two steps: a role must first be marked deprecated through an update, and only
  // then can it be removed.
  if (!role->Deprecated) {
    return apperror::NewValidationError("error.domain.role.is.not.deprecated",
                                        fmt::format("domain role with name {} is not marked as deprecated", role->Name));
  }
  // One moment is taken for the whole removal, so all the policies are closed as of the same time.
  const Time t = now();
  auto policies = roles().ListPoliciesWithRole(ctx, roleID);
  if (!policies) return Errorf("failed to list policies with role: {}", policies.error());
  // The policies are closed as any removal of policies closes them: the VMS role changes of the
  // domains they reach are recorded once, and one event per policy tells the holders of cached
  // rights.
  if (auto closed = deletePolicies(ctx, *policies, t, user.ID); !closed) {
    return Errorf("failed to delete policies: {}", closed.error());
  }
  // The role goes last, after its policies are closed, so that closing them still finds the role
  // in place.
  if (auto err = p_.Store->DeleteRoleNode(ctx, roleID)) return Errorf("failed to delete domain role: {}", err);
  return {};
}

Result<std::vector<std::string>> Service::GetVMSRoleNames(model::DBContext& ctx, const model::User& user,
                                                          int64_t domainID) {
  std::vector<std::string> names;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    auto viewer = p_.GlobalPerms->IsUserCanViewDomainPolices(tc, user);
    if (!viewer) return Wrap("error while checking user global permissions during get vms role names", viewer.error());
    std::vector<std::string> excluded;
    // For a holder of the global right the exclusion list stays empty and no name is held back.
    // Others need the permission in this domain and then lose the names of roles outside their own
    // branches.
    if (!*viewer) {
      if (auto e = p_.DomainPerms->CheckPermInDomain(tc, domainID, user, dperm::kViewVmsRoleNames)) {
        return Wrap("error in checking manage permission during get vms role names", e);
      }
      // Run on the spot, so that its three lookups can each return early and still share the one
      // error message below.
      auto notAllowed = [&]() -> Result<std::vector<std::string>> {
        auto leaf = roles().FindDomainNodeByDomainID(tc, domainID);
        if (!leaf) return Fail(leaf.error());
        auto paths = listRolePathsWithPerm(tc, user, leaf->ID, dperm::kViewVmsRoleNames);
        if (!paths) return Fail(paths.error());
        return roles().ListRolesNotChildsFor(tc, store::pgcustomtypes::StringArray(*paths));
      }();
      if (!notAllowed) {
        return Wrap("error in getting not allowed rol names during get vms role names", notAllowed.error());
      }
      excluded = std::move(*notAllowed);
    }
    // The domain is loaded for its type: whether it is managed is passed on to the name query.
    auto domain = p_.Domains->FindByID(tc, domainID);
    if (!domain) return Wrap("error in getting domain by id during get vms role names", domain.error());
    auto got = roles().GetVMSRoleNamesByDomain(tc, domainID, domain->IsTypeManaged(), excluded);
    if (!got) return Wrap("error in get vms role names", got.error());
    names = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return names;
}

// ---- the service domain's role -----------------------------------------------------------------

Error Service::AssignServiceDomainRoleToAllUsers(model::DBContext& ctx, const model::Domain& serviceDomain) {
  // The role and the hidden domain node are both made when absent, so this can run before either
  // exists. AssignServiceDomainRoleToUserNode expects to find both.
  auto role = findOrCreateServiceDomainRole(ctx);
  if (!role) return role.error();
  auto leaf = roles().FindDomainNodeByDomainID(ctx, serviceDomain.ID);
  dr::DomainNode node;
  if (leaf) {
    node = std::move(*leaf);
  } else if (Is(leaf.error(), store::ErrEntryNotFound())) {
    // A service domain with id 42 gets the path 1.d42, directly below the root.
    node.Path = "1.d" + std::to_string(serviceDomain.ID);
    node.Name = serviceDomain.Name;
    node.DomainID = serviceDomain.ID;
    node.IsHidden = true;
    // The loop below uses node.ID, so the node has to carry its id once this call returns.
    if (auto err = roles().InsertDomainNode(ctx, node)) {
      return Errorf("failed insert service domain role to store with error: {}", err);
    }
  } else {
    return leaf.error();
  }
  // Only user nodes still without the role are visited, so a repeated run passes over those
  // already served.
  auto users = roles().GetAllUserNodesNotAssignToRole(ctx, role->ID);
  if (!users) return users.error();
  for (const auto& un : *users) {
    auto existing = roles().FindExistedPolicy(ctx, now(), node.ID, un.ID);
    if (existing) {
      // A policy in force on this node under another role is closed first, and the service role
      // takes its place. The single-node method below does the reverse and keeps what it finds.
      if (auto err = deletePoliciesFromStore(ctx, now(), {existing->ID})) return err;
    } else if (!Is(existing.error(), store::ErrEntryNotFound())) {
      return existing.error();
    }
    auto opened = createPolicyWithoutCheck(ctx, std::nullopt, node, un, *role);
    if (!opened) return opened.error();
    // The second field holds the acting user's id in the bulk update's events. No user acts here,
    // so it is 0.
    announceAfterCommit(ctx, {opened->Policy.ID, 0, opened->UserIDs, opened->DomainIDs, std::string(kEventCreatePolicy)});
  }
  return {};
}

Error Service::AssignServiceDomainRole(model::DBContext& ctx, const model::User& user) {
  auto nodes = roles().FindUserNodesByUserIDs(ctx, {user.ID});
  if (!nodes) return nodes.error();
  // A user may have several nodes, and each gets the role. The first failure stops the loop, and a
  // user without nodes counts as success.
  for (const auto& n : *nodes) {
    if (auto err = AssignServiceDomainRoleToUserNode(ctx, n)) return err;
  }
  return {};
}

Error Service::AssignServiceDomainRoleToUserNode(model::DBContext& ctx, const dr::UserNode& node) {
  auto domain = p_.Domains->FindServiceDomainWithCheck(ctx);
  if (!domain) return domain.error();
  // The result has two layers: the outer one holds a failed lookup, several service domains
  // included, and the inner one is empty when there is none. Both must be passed before the domain
  // is read.
  if (!*domain) return NewError("service domain not created");
  auto leaf = roles().FindDomainNodeByDomainID(ctx, (*domain)->ID);
  if (!leaf) return NewError("service domain node not exist");
  const Time t = now();
  auto existing = roles().FindExistedPolicy(ctx, t, leaf->ID, node.ID);
  // Whatever policy is already in force on the service node is kept, even one with a different
  // role, so calling this again for the same node changes nothing.
  if (existing) return {};
  if (!Is(existing.error(), store::ErrEntryNotFound())) return Errorf("failed find existed policy: {}", existing.error());
  auto role = roles().FindRoleNodeByName(ctx, p_.Cfg.App().ServiceDomainRoleName);
  if (!role) return NewError("service domain role not exist");
  dr::Policy p = NewPolicy(node, *leaf, role->ID, t);
  // The role's VMS name is copied into the policy itself, so a later rename of the role has to
  // reach it through the override update in BulkUpdateRoleNodes.
  p.VMSRoleNameOverride = role->VMSRoleName;
  auto opened = openNewPolicyWithCloseExist(ctx, t, std::move(p), *role, false);
  if (!opened) return Errorf("failed create policy: {}", opened.error());
  return {};
}

}  // namespace zc::service::role
