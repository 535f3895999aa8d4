// Policies: opening one (closing the one in force for the same pair of nodes first), creating one
// or many for holders of the global right or for managers of a node, closing them, the rule that
// keeps a manager within his own role, and the policy-change events.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/role/internal.h"
#include "cloud/services/domainrole/shared.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/contextutil.h"

namespace zc::service::role {

namespace gperm = model::globalroles::perm;
namespace dperm = dr::perm;

namespace {

// Zero hours means a policy without an end, given as an empty optional and not as an end equal to
// the start. A policy from 10:00 with 24 hours ends at 10:00 the next day.
std::optional<Time> EndAfter(Time from, int64_t hours) {
  if (hours == 0) return std::nullopt;
  return from + std::chrono::hours(hours);
}

}  // namespace

// ---- opening and closing -------------------------------------------------------------------------

Result<Service::Opened> Service::openNewPolicyWithCloseExist(model::DBContext& ctx, Time t, dr::Policy policy,
                                                             const dr::RoleNode&, bool skipBefore) {
  // policy is this function's own copy, handed to the shared routine and then returned, so callers
  // must go on with Opened.Policy and not with what they passed in. The user and domain ids
  // returned beside it are those the change reaches; the policy event is later filled with them.
  auto reach = services::domainrole::OpenNewPolicyWithCloseExist(ctx, roles(), t, policy, skipBefore, recorder());
  if (!reach) return Fail(reach.error());
  return Opened{std::move(policy), std::move(reach->UserIDs), std::move(reach->DomainIDs)};
}

// An empty list is a success without a call to the store, which lets deletePolicies pass on
// whatever is left after its filter.
Error Service::deletePoliciesFromStore(model::DBContext& ctx, Time t, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  if (auto err = roles().DeletePolicies(ctx, t, ids)) return Errorf("failed delete policy: {}", err);
  return {};
}

// Opens a policy with no end and no test of rights, of a hidden or deprecated role, or of the
// DomainOnly rule. A caller has to have settled these. It publishes nothing either: the returned
// Opened has what publishCreated needs.
Result<Service::Opened> Service::createPolicyWithoutCheck(model::DBContext& ctx, std::optional<int64_t> fromUserID,
                                                          const dr::DomainNode& domainNode,
                                                          const dr::UserNode& userNode, const dr::RoleNode& role) {
  // One reading of the clock serves as the start of the new policy and as the time of the whole
  // operation, so both agree to the tick.
  const Time t = now();
  dr::Policy p = NewPolicy(userNode, domainNode, role.ID, t);
  p.FromUserID = fromUserID;
  // The override is set only from a name that is present and not empty; otherwise the field stays
  // unset, which is distinct from an empty name.
  if (role.VMSRoleName && !role.VMSRoleName->empty()) p.VMSRoleNameOverride = role.VMSRoleName;
  return openNewPolicyWithCloseExist(ctx, t, std::move(p), role, false);
}

// Fills the event for a created policy. Inside a transaction it goes out only after the commit.
void Service::publishCreated(model::DBContext& ctx, int64_t policyID, int64_t editorID,
                             const std::vector<int64_t>& userIDs, const std::vector<int64_t>& domainIDs) {
  announceAfterCommit(ctx, {policyID, editorID, userIDs, domainIDs, std::string(kEventCreatePolicy)});
}

// Publishes at once when the context has no transaction, else after the commit, so that listeners
// do not hear of a policy that was rolled back. A failure is logged with the policy id and not
// returned, because the change itself can no longer be refused at that point.
void Service::announceAfterCommit(model::DBContext& ctx, const zc::queue::model::PolicyChangeEvent& ev) {
  // Takes the context as a parameter because the two ways out use different ones: the caller's
  // own, or the one built after the commit. The event and the queue pointer are copied in, so
  // nothing here refers to the caller's stack.
  auto publish = [queue = p_.Queue, ev](model::DBContext& c) {
    if (auto err = queue->PublishDomainPolicyChangedEvent(c, ev)) {
      c.Log().WithField("policyId", ev.PolicyID).WithField("error", err.Message()).Error("failed publish policy event");
    }
  };
  if (!ctx.GetStoreTx().has_value()) return publish(ctx);
  // The caller's context may be gone by the time the commit is over: the message carries a
  // context of its own with the request's values.
  ctx.AddAfterCommitFunc(fmt::format("policy{}{}", ev.PolicyID, ev.Type),
                         [publish, log = ctx.Log(), c = util::NewContextWithCurrentContextValues(ctx.GetContext())] {
                           // Built when the callback runs, and it lives until publish has
                           // returned.
                           auto run = appcontext::NewAppContext(c, log);
                           publish(*run);
                         });
}

// ---- finding what a policy names -----------------------------------------------------------------

Result<dr::UserNode> Service::getUserNodeByEmail(model::DBContext& ctx, const std::string& email) {
  // Two steps, since policies hang on nodes and not on users: the e-mail gives the user, and the
  // user gives the node. A failure of either is returned, and callers replace it with their own
  // user-not-found error.
  auto user = p_.Users->GetUserByEmail(ctx, email);
  if (!user) return Fail(Wrap("fail to get user by email", user.error()));
  dr::UserNode node;
  if (auto err = roles().FindUserNodeByUser(ctx, *user, node)) return Fail(err);
  return node;
}

// Loads a role and refuses it if no new policy may use it: a hidden role gives ErrForbidden, a
// deprecated one a forbidden error with its own key. Policies that already use such a role are not
// affected, as closing does not come through here.
Result<dr::RoleNode> Service::findRoleNodeForPolicy(model::DBContext& ctx, int64_t roleNodeID) {
  auto role = roles().FindRoleNodeById(ctx, roleNodeID);
  if (!role) return Fail(Wrap("fail to find role node by id during create policy", role.error()));
  if (role->IsHidden) return Fail(Wrap("fail during create policy", apperror::ErrForbidden()));
  if (role->Deprecated) {
    return Fail(apperror::NewForbiddenError("error.domain.role.is.deprecated", "error.role.is.deprecated").Err());
  }
  return std::move(*role);
}

// ---- the manager rule ------------------------------------------------------------------------------

Result<std::vector<std::string>> Service::listRolePathsWithPerm(model::DBContext& ctx, const model::User& user,
                                                                int64_t domainNodeID, std::string_view perm) {
  return roles().ListUserRolesPathsWithAnyPermissions(ctx, user.ID, domainNodeID, {std::string(perm)});
}

// An empty parents list gives false, so a user with no role that manages policies on the node may
// assign none.
Result<bool> Service::isChildOfAny(model::DBContext&, const std::string& path, const std::vector<std::string>& parents) {
  for (const auto& parent : parents) {
    if (dr::IsPathAtOrBelow(path, parent)) return true;
  }
  return false;
}

// The rule for managers has two parts. The user must hold the global right or the right to manage
// policies on this node, and the role he assigns must lie at or below the path of one of his own
// roles with that right. The second part is tested even when the global right is there.
Error Service::checkUserCanAssignRoleToDomainNode(model::DBContext& ctx, const model::User& user,
                                                  const dr::RoleNode& role, int64_t domainNodeID) {
  auto global = p_.GlobalPerms->IsHasPerm(ctx, user, gperm::kEditDomainPolices);
  if (!global) {
    return Wrap("fail to check domain node permissions",
                Wrap("error while checking global admin permissions", global.error()));
  }
  // The global right replaces only this test on the node.
  if (!*global) {
    if (auto err = p_.DomainPerms->CheckPermInDomainNode(ctx, domainNodeID, user, dperm::kManagePolicies)) {
      return Wrap("fail to check domain node permissions",
                  Wrap("error while checking domain permission for domain node", err));
    }
  }
  // Paths are asked for this one domain node, so what the user may hand out can differ from node
  // to node.
  auto paths = listRolePathsWithPerm(ctx, user, domainNodeID, dperm::kManagePolicies);
  if (!paths) return Wrap("fail to: list manage roles path", paths.error());
  auto allowed = isChildOfAny(ctx, role.Path, *paths);
  if (!allowed) return Wrap("fail to check if path is child of any path", allowed.error());
  if (!*allowed) {
    return apperror::NewForbiddenError("error.forbidden.assign.role.to.domain.node",
                                       "not.allowed.to.assign.specified.role.for.specified.domain.node.by.current.user");
  }
  return {};
}

// The role part of the manager rule for closing policies: a manager may not close a policy whose
// role lies outside his own branch. The policies must all stand on domainNodeID, and each must
// have its RoleNode loaded; the caller checks the former beforehand. One role outside the branch
// refuses the whole list.
Error Service::checkNoRolesInPoliciesHigherThanManagerRole(model::DBContext& ctx, const model::User& user,
                                                           int64_t domainNodeID,
                                                           const std::vector<dr::PolicyExt>& policies) {
  auto paths = listRolePathsWithPerm(ctx, user, domainNodeID, dperm::kManagePolicies);
  if (!paths) return Wrap("fail to: list manage roles path", paths.error());
  std::set<std::string> seen;
  for (const auto& p : policies) {
    const std::string& rolePath = p.RoleNode->Path;
    // Each role path is tested once: fifty policies over two roles need two tests.
    if (!seen.insert(rolePath).second) continue;
    auto allowed = isChildOfAny(ctx, rolePath, *paths);
    if (!allowed) return Wrap("fail to check if path is child of any path", allowed.error());
    if (!*allowed) {
      return apperror::NewForbiddenError(
          "error.forbidden.assign.role.to.domain.node",
          "not.allowed.to.assign.specified.role.for.specified.domain.node.by.current.user");
    }
  }
  return {};
}

// ---- creating --------------------------------------------------------------------------------------

Result<Service::Created> Service::createPolicyWrapper(model::DBContext& ctx, const model::User& user,
                                                      int64_t domainNodeID, int64_t roleNodeID,
                                                      const dr::UserNode& userNode, const std::string& vmsRoleName,
                                                      int64_t durationHours, bool skipManagerRule) {
  // The tests run before anything is written: the node exists, the role may be used, the role fits
  // the node, and the manager rule holds. Only then is the policy opened, so a refusal leaves the
  // policies in force untouched.
  auto domainNode = roles().FindDomainNodeByID(ctx, domainNodeID);
  if (!domainNode) {
    // A missing node becomes a not-found error for the caller; other store errors are passed on as
    // they are.
    if (Is(domainNode.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewNotFoundError("error.domain.node.not.found", "domain node not found", domainNode.error())
                      .Err());
    }
    return Fail(domainNode.error());
  }
  auto role = findRoleNodeForPolicy(ctx, roleNodeID);
  if (!role) return Fail(role.error());
  // A role marked DomainOnly cannot be granted on a group node, only on a node that is not a
  // group.
  if (domainNode->IsGroup() && role->DomainOnly) {
    return Fail(apperror::NewValidationError("error.role.can.set.only.to.domain", "").Err());
  }
  // Skipped for createPolicy, whose callers have already established the global right, and applied
  // for createPolicyByManager.
  if (!skipManagerRule) {
    if (auto err = checkUserCanAssignRoleToDomainNode(ctx, user, *role, domainNodeID)) {
      return Fail(Wrap("fail to check role node access during create policy", err));
    }
  }
  const Time t = now();
  dr::Policy p = NewPolicy(userNode, *domainNode, role->ID, t);
  p.FromUserID = user.ID;
  if (!vmsRoleName.empty()) p.VMSRoleNameOverride = vmsRoleName;
  p.ToTime = EndAfter(t, durationHours);
  auto opened = openNewPolicyWithCloseExist(ctx, t, std::move(p), *role, false);
  if (!opened) return Fail(opened.error());
  // Built from opened->Policy, since the local p was moved away in the call above.
  auto ext = dr::ToPolicyExt(opened->Policy, userNode, *domainNode, *role);
  if (!ext) return Fail(ext.error());
  return Created{std::move(*ext), std::move(opened->UserIDs), std::move(opened->DomainIDs)};
}

// For holders of the global right, which the caller must have checked. Exactly one of node id and
// e-mail has to be given: neither or both is a validation error, so it is never open which of the
// two counts.
Result<Service::Created> Service::createPolicy(model::DBContext& ctx, const model::User& user,
                                               const dr::CreatePoliceParams& p) {
  if (p.UserNodeID == 0 && p.UserEmail.empty()) {
    return Fail(apperror::NewValidationError("error.both.user.node.id.and.user.email.not.specified",
                                             "both.user.node.id.and.user.email.not.specified.in.request")
                    .Err());
  }
  if (p.UserNodeID != 0 && !p.UserEmail.empty()) {
    return Fail(apperror::NewValidationError("error.both.user.node.id.and.user.email.specified",
                                             "both.user.node.id.and.user.email.specified.in.request")
                    .Err());
  }
  dr::UserNode node;
  if (!p.UserEmail.empty()) {
    auto byEmail = getUserNodeByEmail(ctx, p.UserEmail);
    // Whatever made the lookup fail, the caller is told that the user was not found.
    if (!byEmail) return Fail(Wrap("fail to find user node by email during create policy", apperror::ErrUserNotFound()));
    node = std::move(*byEmail);
  } else {
    auto byID = roles().FindUserNodeByID(ctx, p.UserNodeID);
    if (!byID) return Fail(apperror::ErrUserNotFound());
    node = std::move(*byID);
  }
  return createPolicyWrapper(ctx, user, p.DomainNodeID, p.RoleNodeID, node, p.VmsRoleNameOverride, p.DurationInHours,
                             true);
}

// For users without the global right. The target must be named by e-mail, and UserNodeID is not
// read.
Result<Service::Created> Service::createPolicyByManager(model::DBContext& ctx, const model::User& user,
                                                        const dr::CreatePoliceParams& p) {
  if (p.UserEmail.empty()) {
    return Fail(Wrap("fail in create policy by manager",
                     apperror::NewValidationError("error.user.email.is.not.specified",
                                                  "user.email.is.not.specified.in.request")));
  }
  auto node = getUserNodeByEmail(ctx, p.UserEmail);
  if (!node) {
    return Fail(Wrap("fail to find user node by email during create policy by manager", apperror::ErrUserNotFound()));
  }
  // The 0 stands for the duration: DurationInHours is not used here, so a manager's policy has no
  // end. The false turns the manager rule on.
  return createPolicyWrapper(ctx, user, p.DomainNodeID, p.RoleNodeID, *node, p.VmsRoleNameOverride, 0, false);
}

Result<dr::PolicyExt> Service::CreatePolicy(model::DBContext& ctx, const model::User& user,
                                            const dr::CreatePoliceParams& params) {
  // The right is checked here because createPolicy goes on to skip the manager rule.
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kEditDomainPolices)) return Fail(err);
  // Looks the role up before the user, so an unknown role is reported even when the user is
  // unknown too. The value itself is not used further; createPolicyWrapper loads the role again
  // with its own tests.
  auto role = roles().FindRoleNodeById(ctx, params.RoleNodeID);
  if (!role) return Fail(Wrap("fail to find role node by id during create policy", role.error()));
  auto created = createPolicy(ctx, user, params);
  if (!created) return Fail(created.error());
  // Reached only when the policy was created; inside a transaction the event waits for the commit.
  publishCreated(ctx, created->Policy.ID, user.ID, created->UserIDs, created->DomainIDs);
  return std::move(created->Policy);
}

// Creates all policies of the list or none. It opens the transaction itself and picks the way for
// each entry by the acting user's global right, which is read once for the whole list. The events
// are collected inside and announced only after the transaction has succeeded.
Result<std::vector<dr::PolicyExt>> Service::BulkCreatePolicyNotTx(model::DBContext& ctx, const model::User& user,
                                                                  const std::vector<dr::CreatePoliceParams>& params) {
  std::vector<dr::PolicyExt> out;
  std::vector<queue::model::PolicyChangeEvent> events;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // Both lists live outside the lambda, so they are emptied on entry; if the body is run a
    // second time, no policies or events from the first run remain.
    out.clear();
    events.clear();
    auto global = p_.GlobalPerms->IsHasPerm(tc, user, gperm::kEditDomainPolices);
    if (!global) return Wrap("error while checking user global permissions in bulk create policies", global.error());
    // One policy per user and node in a list: a user is known by his node, whether the entry
    // names it or his e-mail (an e-mail that names nobody by itself, in lower case; its entry is
    // refused as naming nobody).
    //
    // Two lists that name some of the same users in another order would each take the user node
    // it opens first and wait for the other's: the nodes are taken up front, in the order of
    // their ids, so that the later list waits for the earlier's commit at the first one they
    // share.
    std::set<std::string> keys;
    // Holds the nodes to lock. Entries that resolve to no node are left out.
    std::vector<int64_t> nodes;
    for (const auto& p : params) {
      // When an entry has an e-mail, the e-mail decides and the given node id is overwritten, by 0
      // if nobody is found.
      int64_t node = p.UserNodeID;
      std::string who;
      if (!p.UserEmail.empty()) {
        auto n = getUserNodeByEmail(tc, p.UserEmail);
        node = n ? n->ID : 0;
        if (!n) {
          who = "e:" + p.UserEmail;
          std::transform(who.begin(), who.end(), who.begin(), [](unsigned char c) { return std::tolower(c); });
        }
      }
      if (who.empty()) who = std::to_string(node);
      // For domain node 7, an entry with user node 42 and one with the e-mail of the same user
      // both give the key 7.42, and the second is refused. The same user on domain node 8 gives
      // 8.42 and passes. The e: prefix keeps e-mail keys apart from node numbers.
      if (!keys.insert(fmt::format("{}.{}", p.DomainNodeID, who)).second) {
        return apperror::NewValidationError(
            "error.validate.policy.create.params", "",
            Wrap("fail to validate params during bulk create policy",
                 Errorf("only one policy can be created for user node {} and domain node {}", node, p.DomainNodeID)));
      }
      if (node != 0) nodes.push_back(node);
    }
    if (auto e = roles().LockUserNodesPolicies(tc, nodes)) return Wrap("fail to lock user nodes during bulk create policy", e);
    // Copied and not referenced, because the override name is filled in below while params is
    // const.
    for (auto p : params) {
      auto role = roles().FindRoleNodeById(tc, p.RoleNodeID);
      if (!role) return Wrap("fail to find role node by id during create policy", role.error());
      // Nobody changes his own policies: the target is resolved first (e-mails without regard to
      // case, nodes by their user) and compared with the acting user.
      std::optional<int64_t> target;
      if (!p.UserEmail.empty()) {
        // A failed lookup leaves target empty, and the comparison is then passed over; the
        // creation below looks the target up again and refuses the entry if that fails too.
        if (auto u = p_.Users->GetUserByEmail(tc, p.UserEmail)) target = u->ID;
      } else if (p.UserNodeID != 0) {
        if (auto n = roles().FindUserNodeByID(tc, p.UserNodeID); n && n->UserID) target = *n->UserID;
      }
      if (target && *target == user.ID) {
        return Wrap("fail to modify own policies during bulk create policy", apperror::ErrForbidden());
      }
      // An entry without a name of its own takes the role's VMS name, or the role's plain name if
      // it has none. A VMS name that is present but empty is taken as it is, and
      // createPolicyWrapper then sets no override.
      if (p.VmsRoleNameOverride.empty()) p.VmsRoleNameOverride = role->VMSRoleName ? *role->VMSRoleName : role->Name;
      Result<Created> created = *global ? createPolicy(tc, user, p) : createPolicyByManager(tc, user, p);
      if (!created) {
        return Wrap(*global ? "fail to create policy by global admin during bulk create policy"
                            : "fail to create policy by manager during bulk create policy",
                    created.error());
      }
      events.push_back({created->Policy.ID, user.ID, created->UserIDs, created->DomainIDs,
                        std::string(kEventCreatePolicy)});
      // Moves the policy away, so the event above has to be filled first, while its ID and the id
      // lists are still there.
      out.push_back(std::move(created->Policy));
    }
    return {};
  });
  if (err) return Fail(Wrap("error in transaction during bulk create policy", err));
  // Uses the outer ctx: if the caller runs in a transaction of his own, the events wait for that
  // commit too.
  for (const auto& ev : events) announceAfterCommit(ctx, ev);
  return out;
}

// ---- closing ---------------------------------------------------------------------------------------

Result<std::vector<int64_t>> Service::deletePolicies(model::DBContext& ctx, const std::vector<dr::PolicyExt>& policies,
                                                     Time t, int64_t editorID) {
  // Nothing to close means no queries, no audit and no events.
  if (policies.empty()) return std::vector<int64_t>();
  std::vector<int64_t> ids;
  for (const auto& p : policies) {
    // Skips policies that ended before t. With t at 10:00, one that ended at 09:59 is left out,
    // while one ending at 10:00, later or never is closed. The returned ids are those that passed
    // this test.
    if (!p.ToTime || !(*p.ToTime < t)) ids.push_back(p.ID);
  }
  store::PolicyReach reach;
  if (!ids.empty()) {
    // Has to be read before the closing, while the policies still show whom and what they reach.
    auto r = roles().GetUsersAndDomainsForPolicies(ctx, ids);
    if (!r) return Fail(r.error());
    reach = std::move(*r);
  }
  // The roles are read once before and once after the closing, for the same domains, and the audit
  // is made from the difference. Reading both on one side of the deletion would show no change.
  auto before = vmsRolesOf(ctx, reach.DomainIDs);
  if (!before) return Fail(before.error());
  if (auto err = deletePoliciesFromStore(ctx, t, ids)) return Fail(err);
  auto after = vmsRolesOf(ctx, reach.DomainIDs);
  if (!after) return Fail(after.error());
  if (auto err = p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after)) return Fail(err);
  // Runs over all the policies given, including those the filter left out. Every event carries the
  // same users and domains, gathered for the whole list and not for its single policy.
  for (const auto& p : policies) {
    queue::model::PolicyChangeEvent ev{p.ID, editorID, reach.UserIDs, reach.DomainIDs, std::string(kEventDeletePolicy)};
    // Here a failure is returned, unlike in announceAfterCommit, so a caller's transaction can
    // still be rolled back.
    if (auto err = p_.Queue->PublishDomainPolicyChangedEvent(ctx, ev)) {
      return Fail(Errorf("failed publish policy with id {} change event: {}", p.ID, err));
    }
    // Published inside the transaction, the change reaches the holders of kept rights before it
    // is committed: one that asks again at once reads the policy still in force and keeps that.
    // The change goes again once committed.
    if (ctx.GetStoreTx().has_value()) announceAfterCommit(ctx, ev);
  }
  return ids;
}

Result<std::vector<int64_t>> Service::bulkDeletePoliciesByUserBasedOnDomainPermissions(
    model::DBContext& ctx, const std::vector<dr::PolicyExt>& policies, Time t, const model::User& user) {
  // Ids that name no policy in force are the caller's mistake.
  if (policies.empty()) return Fail(apperror::NewNotFoundError("error.not.found", "no policies found for the provided IDs").Err());
  // The first policy gives the node. The loop below makes sure the others share it, because the
  // rights are then checked for this node alone.
  const int64_t nodeID = policies.front().DomainNode->ID;
  // Policies on several nodes in one request are the caller's mistake; the refusal names none of
  // the nodes, which may lie outside what he manages.
  for (const auto& p : policies) {
    if (p.DomainNode->ID != nodeID) {
      return Fail(apperror::NewValidationError(
                      "error.bad.request", "the policies of one request must stand on one domain node",
                      Errorf("failed check policy.DomainNode.ID, domain nodes cant be differen : {} vs {}",
                             p.DomainNode->ID, nodeID))
                      .Err());
    }
  }
  // Comes after the test for one common node and before any write. The role rule follows as a
  // second test, so the right to manage the node is not enough by itself.
  if (auto err = p_.DomainPerms->CheckPermInDomainNode(ctx, nodeID, user, dperm::kManagePolicies)) {
    return Fail(Wrap("error while checking domain permission for domain node", err));
  }
  if (auto err = checkNoRolesInPoliciesHigherThanManagerRole(ctx, user, nodeID, policies)) {
    return Fail(Wrap("fail to check role node access during delete policy by manager", err));
  }
  auto closed = deletePolicies(ctx, policies, t, user.ID);
  if (!closed) return Fail(Wrap("fail bulk delete policies as non global admin", closed.error()));
  return closed;
}

// Closes policies on behalf of a user. With the global right it closes whatever was found; without
// it, the rules for managers apply. An empty id list thus gives an empty result in the first case
// and a not-found error in the second.
Result<std::vector<int64_t>> Service::BulkDeletePoliciesByUser(model::DBContext& ctx, const model::User& user,
                                                               const std::vector<int64_t>& ids) {
  auto global = p_.GlobalPerms->IsHasPerm(ctx, user, gperm::kEditDomainPolices);
  if (!global) return Fail(Wrap("error while checking user global permissions for delete policy", global.error()));
  // Used both for finding the policies and for closing them, so a policy cannot lapse between the
  // two steps.
  const Time t = now();
  std::vector<dr::PolicyExt> loaded;
  if (!ids.empty()) {
    auto found = roles().FindPolicyExtByIDs(ctx, t, ids);
    if (!found) return Fail(found.error());
    loaded = std::move(*found);
  }
  // Fills in the audit message even when the request is refused, so that the attempt shows which
  // policies it was aimed at. The guard is declared after loaded and therefore runs before loaded
  // is destroyed. Errors returned above this line leave the message unfilled.
  OnReturn audit([&] {
    if (auto msg = AuditOf(ctx); msg && !loaded.empty()) msg->SetPolicyArrayAdditionalParams(loaded);
  });
  if (*global) {
    auto closed = deletePolicies(ctx, loaded, t, user.ID);
    if (!closed) return Fail(Wrap("fail bulk delete policies as global admin", closed.error()));
    return closed;
  }
  auto closed = bulkDeletePoliciesByUserBasedOnDomainPermissions(ctx, loaded, t, user);
  if (!closed) return Fail(Wrap("fail bulk delete policies as non global admin", closed.error()));
  return closed;
}

// Closes policies for the system and not for a user: there is no test of rights, the audit message
// is not filled, and the events name 0 as the editor. Callers must have decided already that the
// policies may go.
Error Service::BulkDeletePolicies(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  const Time t = now();
  if (ids.empty()) return {};
  auto loaded = roles().FindPolicyExtByIDs(ctx, t, ids);
  if (!loaded) return loaded.error();
  auto closed = deletePolicies(ctx, *loaded, t, 0);
  if (!closed) return Wrap("fail bulk delete policies as system", closed.error());
  return {};
}

}  // namespace zc::service::role
