// The user tree: group nodes created, renamed and moved (with the VMS role changes a move brings),
// the lookups, the role questions, emptying a group, the retrying creators, and removing user
// nodes with their policies.
#include <algorithm>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/role/internal.h"
#include "cloud/services/domainrole/shared.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/waituntil.h"
#include "common/strings.h"

namespace zc::service::role {

namespace gperm = model::globalroles::perm;

namespace {

// Creating and renaming share this error, so a taken name is answered alike in both. The name
// shown is the one that was compared, which for a rename is the trimmed one.
Error GroupNameExists(const std::string& name) {
  return apperror::NewValidationError("error.user.group.name.already.exist",
                                      fmt::format("user group with name '{}' already exists", name));
}

}  // namespace

// ---- creating and renaming groups ----------------------------------------------------------------

Result<dr::UserNode> Service::CreateGroupUserNodeByUser(model::DBContext& ctx, const model::User& user,
                                                        int64_t parentID, const std::string& name) {
  // The permission is checked here because CreateGroupUserNode takes no user and checks none. Code
  // that calls that method directly has to settle the right to create by itself.
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kEditDomainPolices)) return Fail(err);
  return CreateGroupUserNode(ctx, parentID, name, std::nullopt);
}

Result<dr::UserNode> Service::CreateGroupUserNode(model::DBContext& ctx, int64_t parentID, const std::string& name,
                                                  const std::optional<std::string>& type) {
  // Length is counted in code points, not bytes, so a name in a non-Latin script is not cut short
  // by its encoding. The test stands before the lock, so a hopeless request does not hold up other
  // changes to the tree.
  if (CodePoints(name) > kMaxGroupNameLength) return Fail(apperror::ErrUserGroupNameTooLong());
  // The next number under the parent is read and used under the tree's lock: two creations at
  // once never compute the same path.
  if (auto err = roles().LockUserTree(ctx)) return Fail(err);
  // Read after the lock is taken, so that a move cannot change the parent's path between this read
  // and the insert that builds on it.
  auto parent = roles().FindUserNodeByID(ctx, parentID);
  if (!parent) return Fail(parent.error());
  // A user's node holds no folders: the caller named the wrong parent (400, as in the newer layer).
  if (parent->IsLeaf()) {
    return Fail(apperror::NewValidationError("errors.cant.create.node.under.user.node", "cant create node under user node")
                    .Err());
  }
  auto max = roles().GetUserNodeGroupWithMaxPath(ctx, parentID);
  if (!max) return Fail(max.error());
  // The new node has no id yet, so 0 stands where a rename passes the node's own id.
  auto clash = roles().CheckIfParentHasUserNodeWithTheSameName(ctx, 0, parent->Path, name);
  if (!clash) return Fail(clash.error());
  if (*clash) return Fail(GroupNameExists(name));
  dr::UserNode node;
  // The new number is one above the highest in use among the parent's groups. Under a parent at
  // 1.4 whose highest group is 1.4.7, the new group gets 1.4.8. Gaps left by removed groups below
  // the highest are not filled.
  node.Path = dr::RoleNode::MakePath(parent->Path, *max + 1);
  node.Name = name;
  node.Type = type;
  if (auto err = roles().InsertUserNode(ctx, node)) return Fail(err);
  return node;
}

Error Service::UpdateUserNodeByUser(model::DBContext& ctx, const model::User& user, int64_t nodeID,
                                    const std::string& name) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kEditDomainPolices)) return err;
  return tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // The tree's lock: two renames to one name (or a rename beside a new group of that name, or a
    // move of the node) would each find the name free.
    if (auto err = roles().LockUserTree(tc)) return err;
    auto node = roles().FindUserNodeByID(tc, nodeID);
    if (!node) {
      // UpdateUserNode, which writes the audit details otherwise, is not reached on this path or
      // on the LDAP refusal below. Both therefore record the attempted name themselves, here
      // without a node because none was found.
      if (auto audit = AuditOf(tc)) audit->SetUpdateUserNodeAdditionalParams(nullptr, std::string(TrimSpace(name)));
      return node.error();
    }
    // An LDAP group is refused here and not in UpdateUserNode, so a caller that goes straight to
    // that method is not stopped by this rule.
    if (node->IsLdapGroup()) {
      if (auto audit = AuditOf(tc)) audit->SetUpdateUserNodeAdditionalParams(&*node, std::string(TrimSpace(name)));
      return apperror::ErrForbiddenRenameLdapDomainUserGroup();
    }
    return UpdateUserNode(tc, *node, name);
  });
}

// Does the checks and the write for a rename but takes no lock. The caller should hold the tree's
// lock and pass a node read under it, as UpdateUserNodeByUser does, or the name found free may be
// taken before it is written.
Error Service::UpdateUserNode(model::DBContext& ctx, const dr::UserNode& node, const std::string& name) {
  const std::string trimmed(TrimSpace(name));
  // Stands before the checks, so that refused names are audited too.
  OnReturn audit([&] {
    if (auto msg = AuditOf(ctx)) msg->SetUpdateUserNodeAdditionalParams(&node, trimmed);
  });
  // Tested after trimming, so a name of nothing but spaces counts as empty.
  if (trimmed.empty()) return apperror::NewValidationError("error.user.group.name.empty", "");
  if (CodePoints(trimmed) > kMaxGroupNameLength) return apperror::ErrUserGroupNameTooLong();
  if (node.IsLeaf()) {
    return apperror::NewValidationError("error.cant.change.name.not.group.user.node",
                                        "change name allow only for group user nodes");
  }
  // The node's own id goes along so that the check can tell it from its siblings. The search is
  // made under the parent's path, so the same name may be used in another branch.
  auto clash = roles().CheckIfParentHasUserNodeWithTheSameName(ctx, node.ID, node.GetParentPath(), trimmed);
  if (!clash) return clash.error();
  if (*clash) return GroupNameExists(trimmed);
  return roles().UpdateUserGroupName(ctx, node.ID, trimmed);
}

// ---- moving ----------------------------------------------------------------------------------------

Error Service::MoveUserNodes(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids,
                             int64_t parentID) {
  // Kept outside the transaction because the events are sent after it: the body fills the list,
  // and the loop at the end publishes it.
  std::vector<::zc::queue::model::PolicyChangeEvent> announced;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // Drops events left from an earlier run of this body, so that a repeated transaction does not
    // announce them twice.
    announced.clear();
    std::optional<dr::UserNode> parent;
    std::vector<dr::UserNode> nodes;
    // The audit reads parent and nodes by reference when the body returns, so it records as much
    // as was known by then. After a missing parent it gets an empty list and a null parent.
    OnReturn audit([&] {
      if (auto msg = AuditOf(tc)) msg->SetMoveUserNodesAdditionalParams(nodes, parent ? &*parent : nullptr);
    });
    if (auto err = p_.GlobalPerms->CheckPerm(tc, user, gperm::kEditDomainPolices)) return err;
    if (auto err = roles().LockUserTree(tc)) return err;
    auto found = roles().FindUserNodeByID(tc, parentID);
    if (!found) {
      // A missing parent gets an error of its own that names the id, so the caller can tell it
      // from missing nodes to move. Other store failures pass through as they are.
      if (Is(found.error(), store::ErrEntryNotFound())) {
        return apperror::NewNotFoundError("errors.parent.user.node.not.found", "parent user node not found")
            .WithValue("parentUserNodeId", std::to_string(parentID))
            .Err();
      }
      return found.error();
    }
    parent = std::move(*found);
    if (parent->IsLeaf()) return apperror::NewValidationError("errors.cant.move.user.node.under.user", "");
    // An empty list skips the query and is refused further down with the error for nodes not
    // found.
    if (!ids.empty()) {
      auto read = roles().FindUserNodesByIDs(tc, ids);
      if (!read) return read.error();
      nodes = std::move(*read);
    }
    if (parent->IsLdapGroup()) return apperror::ErrForbiddenMoveUserNodeUnderLdapUserNode();
    if (nodes.empty()) return apperror::NewNotFoundError("errors.user.nodes.not.found", "no user nodes found");
    for (const auto& n : nodes) {
      if (n.IsLdapUserNode()) return apperror::ErrForbiddenMoveLdapUserNode();
      // Refuses a move that would cut a branch off the tree. A node at 1.2 cannot go under 1.2.5,
      // nor under itself, because its new path would have to contain its old one.
      if (dr::IsPathAtOrBelow(parent->Path, n.Path)) {
        return apperror::NewValidationError("errors.parent.is.child.for.user.node", "parent is child for user node")
            .WithValue("userNodeId", std::to_string(n.ID))
            .Err();
      }
    }
    return moveUserNodesWithSync(tc, nodes, *parent, user.ID, announced);
  });
  // A failed transaction ends here, so nobody is told about a move that did not take place.
  if (err) return err;
  // After the commit: a user asked about again at once reads the moved tree.
  for (const auto& ev : announced) {
    // The move is already committed, so a failed publish is logged and the remaining events are
    // still sent. Returning an error would tell the caller that the move had failed.
    if (auto e = p_.Queue->PublishDomainPolicyChangedEvent(ctx, ev)) {
      ctx.Log().WithField("policyId", ev.PolicyID).WithField("error", e.Message()).Error("failed publish policy event");
    }
  }
  return {};
}

// The order is what makes this work: policies, users, domains and VMS roles are read first, then
// the paths change, then the same things are read again and compared. It must run in the
// transaction and under the lock taken by MoveUserNodes. Events are collected in announced and not
// sent from here.
Error Service::moveUserNodesWithSync(model::DBContext& ctx, const std::vector<dr::UserNode>& nodes,
                                     const dr::UserNode& parent, int64_t editorID,
                                     std::vector<::zc::queue::model::PolicyChangeEvent>& announced) {
  // The same moment is used before and after the move, so a policy that expires in between does
  // not look like a change caused by the move.
  const Time t = now();
  // What reaches each moved node from above, and whom it holds, before the move.
  struct Reached {
    // The node is kept by id because its path, which the policy lookup needs, is different after
    // the move.
    int64_t NodeID = 0;
    std::vector<int64_t> Policies, Users;
  };
  std::vector<Reached> reached;
  for (const auto& n : nodes) {
    // Policies set on the node itself are in this list too. They travel with the node, appear in
    // the list read after the move as well, and so cancel out.
    auto policies = roles().ListPolicyIDsAtOrAboveUserPath(ctx, n.Path, t);
    if (!policies) return policies.error();
    auto users = roles().ListUserIDsAtOrBelowUserPath(ctx, n.Path);
    if (!users) return users.error();
    reached.push_back({n.ID, std::move(*policies), std::move(*users)});
  }
  // The new parent is included because its policies will reach the moved users. Without it,
  // domains gained by the move would be absent from both snapshots and their role changes would go
  // unrecorded.
  std::vector<int64_t> starts{parent.ID};
  for (const auto& n : nodes) starts.push_back(n.ID);
  auto domains = roles().FindDomainIDsAffectedByUserNodes(ctx, t, starts);
  if (!domains) return domains.error();
  auto before = vmsRolesOf(ctx, *domains);
  if (!before) return before.error();
  for (const auto& listed : nodes) {
    // Read again: an earlier node of the list may have carried this one along.
    auto node = roles().FindUserNodeByID(ctx, listed.ID);
    if (!node) return node.error();
    std::string path;
    // A user's node is named after the user and not numbered: user 7 under a parent at 1.4 gets
    // 1.4.u7. That makes the path the same for a given user and parent, and keeps such nodes out
    // of the numbering of groups.
    if (node->IsLeaf()) {
      path = parent.Path + ".u" + std::to_string(*node->UserID);
    } else {
      // Read anew for each group, because the group moved just before has taken a number. If the
      // highest under the parent is 3, two moved groups become 4 and 5.
      auto max = roles().GetUserNodeGroupWithMaxPath(ctx, parent.ID);
      if (!max) return max.error();
      path = dr::RoleNode::MakePath(parent.Path, *max + 1);
    }
    auto moved = roles().UpdateUserNodeParent(ctx, *node, path);
    if (!moved) return moved.error();
  }
  auto after = vmsRolesOf(ctx, *domains);
  if (!after) return after.error();
  // Compares the two snapshots over one domain list, so what differs between them is the effect of
  // the move.
  if (auto err = p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after)) return err;
  for (const auto& r : reached) {
    // A moved group that holds no users changes nobody's access, so there is no one to tell.
    if (r.Users.empty()) continue;
    auto node = roles().FindUserNodeByID(ctx, r.NodeID);
    if (!node) return node.error();
    auto above = roles().ListPolicyIDsAtOrAboveUserPath(ctx, node->Path, t);
    if (!above) return above.error();
    // Announces the policies found in from but not in without. With 3 and 5 reaching the node
    // before and 5 and 8 after, the first call announces 3 as deleted and the second 8 as created,
    // while 5 is passed over. The policies themselves still exist; the events describe what
    // changed for the users of this node.
    auto announce = [&](const std::vector<int64_t>& from, const std::vector<int64_t>& without,
                        std::string_view type) -> Error {
      for (int64_t id : from) {
        if (std::find(without.begin(), without.end(), id) != without.end()) continue;
        auto domains = roles().getDomainIDsByPolicyID(ctx, id);
        if (!domains) return domains.error();
        announced.push_back({id, editorID, r.Users, std::move(*domains), std::string(type)});
      }
      return {};
    };
    if (auto err = announce(r.Policies, *above, kEventDeletePolicy)) return err;
    if (auto err = announce(*above, r.Policies, kEventCreatePolicy)) return err;
  }
  return {};
}

// ---- lookups and role questions ------------------------------------------------------------------

Result<dr::UserNode> Service::FindUserNodeByUser(model::DBContext& ctx, const model::User& user) {
  // The store fills the node passed to it and returns just an error, so the node is handed on only
  // when that error is empty.
  dr::UserNode node;
  if (auto err = roles().FindUserNodeByUser(ctx, user, node)) return Fail(err);
  return node;
}

Result<dr::UserNode> Service::FindUserNodeByID(model::DBContext& ctx, int64_t id) {
  return roles().FindUserNodeByID(ctx, id);
}

// Attaches the direct children and goes no deeper: a child group comes back with its own children
// not loaded. The whole tree comes from GetUserNodeTreeBranch.
Result<dr::UserNode> Service::FindUserNodeWithChildsByNodeID(model::DBContext& ctx, int64_t id) {
  auto node = roles().FindUserNodeByID(ctx, id);
  if (!node) return Fail(Wrap("failed find user node", node.error()));
  auto children = roles().ListUserNodeChildren(ctx, id);
  if (!children) return Fail(Wrap("failed find user node childs", children.error()));
  for (auto& c : *children) node->Children.push_back(std::make_shared<dr::UserNode>(std::move(c)));
  return std::move(*node);
}

Result<dr::UserNode> Service::FindUserNodeByPath(model::DBContext& ctx, const std::string& path) {
  return roles().FindUserNodeByPath(ctx, path);
}

Result<bool> Service::IsUserHasRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                            const model::User& user) {
  auto perms = p_.DomainPerms->ListUserDomainsPerms(ctx, user, {domain.ID});
  if (!perms) return Fail(perms.error());
  // An entry for the domain is enough for a yes; which permissions it holds is not looked at. A
  // domain absent from the reply means the user has no role there.
  return perms->contains(domain.ID);
}

// Gives the same answer as IsUserHasRoleInDomain and runs in whatever context the caller passes.
Result<bool> Service::IsUserHasRoleInDomainNotTx(model::DBContext& ctx, const model::Domain& domain,
                                                 const model::User& user) {
  return IsUserHasRoleInDomain(ctx, domain, user);
}

// Asks about one role, the one found at the scheme's AdminRolePath. A user who holds some other
// role in the domain gets false here and may get true from IsUserHasRoleInDomain. A scheme path
// without a role is an error, not a no.
Result<bool> Service::IsUserHasDefaultRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                                   const model::User& user) {
  auto role = roles().FindRoleNodeByPath(ctx, scheme_.AdminRolePath);
  if (!role) return Fail(Wrap("failed get role node", role.error()));
  auto has = p_.Store->IsRoleAssignedToUserAndDomain(ctx, user.ID, domain.ID, role->ID);
  if (!has) return Fail(Wrap("failed check exists direct policy", has.error()));
  return *has;
}

// ---- emptying a group and the retrying creators --------------------------------------------------

Error Service::DeleteChildUserNodesAndUsersIfLastNode(model::DBContext& ctx, const dr::UserNode* node) {
  // The parent group comes as a pointer, and null is answered with an error before anything is
  // touched.
  if (!node) return NewError("error.parent.group.not.set");
  // Taken again in the recursion and in the methods called below, all in the same context, so the
  // lock has to allow being taken repeatedly by one holder.
  if (auto err = roles().LockUserTree(ctx)) return err;
  auto children = roles().ListUserNodeChildren(ctx, node->ID);
  if (!children) return Wrap("failed get user node childs", children.error());
  for (const auto& child : *children) {
    if (child.IsLeaf()) {
      // This may remove the user as well as the node, namely when it is his last one. The true or
      // false it returns makes no difference here.
      if (auto deleted = DeleteUserUserNodeAndUserIfLastNode(ctx, child); !deleted) {
        return Wrap("failed delete user user node", deleted.error());
      }
      continue;
    }
    // The child group is emptied before it is deleted, because DeleteUserNodeWithPolicies refuses
    // a group that still has children. The group passed in by the outer caller is emptied but
    // stays. The recursion goes as deep as the groups are nested.
    if (auto err = DeleteChildUserNodesAndUsersIfLastNode(ctx, &child)) {
      return Errorf("failed delete users nodes for nodeID: {}, with error: {}", child.ID, err);
    }
    if (auto err = DeleteUserNodeWithPolicies(ctx, child)) {
      return Errorf("failed delete user nodewith policies for nodeID: {}, with error: {}", child.ID, err);
    }
  }
  return {};
}

namespace {

// Runs create up to 5 times, 100 ms apart, each try in a transaction of its own limited to 1 s.
template <class T, class F>
Result<T> RetryInOwnTransactions(model::DBContext& ctx, model::TransactionService& tx, std::string_view action,
                                 F&& create) {
  // Lives outside the tries so that the result of a successful one survives the end of its
  // transaction.
  std::optional<T> made;
  // The caller's context is put aside because ctx is lent to each try with a context of its own.
  const Context outer = ctx.GetContext();
  Error err = util::WaitUntil(
      outer, 5, std::chrono::milliseconds(100), std::chrono::seconds(1), action,
      [&](const Context& tryCtx) -> std::pair<bool, Error> {
        // Clears the result of the previous try, so what is returned at the end belongs to the try
        // that succeeded.
        made.reset();
        ctx.SetContext(tryCtx);
        Error e = tx.DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
          auto r = create(tc);
          if (!r) return r.error();
          // Filled before the commit, which can still fail; the reset after the transaction covers
          // that case.
          made = std::move(*r);
          return Error();
        });
        // Put back after failure as well as success, so the caller is not left with a context
        // whose time limit belonged to one try.
        ctx.SetContext(outer);
        if (e) made.reset();
        // The first value says whether the work is done. A refusal, such as a taken name or a
        // missing permission, is reported in the same way as a passing database failure.
        return {!e, e};
      });
  if (err) return Fail(err);
  // Guards the dereference below in case the wait ends without an error and without a node.
  if (!made) return Fail(NewError("no attempt created the node"));
  return std::move(*made);
}

}  // namespace

Result<dr::UserNode> Service::CreateGroupUserNodeRetryIndependentTransaction(model::DBContext& ctx,
                                                                             const model::User& user, int64_t parentID,
                                                                             const std::string& name) {
  // The creator gets tc, the context of the try's own transaction, and not ctx, so that its reads,
  // its lock and its insert succeed or roll back together. The permission check is part of the try
  // and is repeated with it.
  return RetryInOwnTransactions<dr::UserNode>(ctx, tx(), "create userNode", [&](model::DBContext& tc) {
    return CreateGroupUserNodeByUser(tc, user, parentID, name);
  });
}

Result<dr::DomainNode> Service::CreateGroupDomainNodeRetryIndependentTransaction(model::DBContext& ctx,
                                                                                 const model::User& user,
                                                                                 int64_t parentID,
                                                                                 const std::string& name) {
  return RetryInOwnTransactions<dr::DomainNode>(ctx, tx(), "create domainNode", [&](model::DBContext& tc) {
    return CreateGroupDomainNode(tc, user, parentID, name);
  });
}

// ---- removing user nodes and their policies ------------------------------------------------------

Error Service::recordChange(model::DBContext& ctx, Time t, const std::vector<int64_t>& domainIDs,
                            const VMSRolesByDomain& before) {
  // The caller takes the before snapshot ahead of its change and calls this afterwards with the
  // same domain list. With different lists, a domain present in just one of them would look like a
  // gain or loss of roles.
  auto after = vmsRolesOf(ctx, domainIDs);
  if (!after) return after.error();
  return p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &before, &*after);
}

// The careful way to delete a group: it has to be empty and without policies, and nothing is
// removed along with it. DeleteUserNodeWithPolicies is the one that takes a group's policies too.
// The checks and the deletion share the tree's lock, so a child cannot slip in between them.
Error Service::DeleteUserNodeByUser(model::DBContext& ctx, const model::User& user, int64_t nodeID) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kEditDomainPolices)) return err;
  if (auto err = roles().LockUserTree(ctx)) return err;
  auto node = roles().FindUserNodeByID(ctx, nodeID);
  if (!node) return node.error();
  if (node->IsLdapGroup()) return apperror::ErrForbiddenDeleteLdapDomainUserGroup();
  OnReturn audit([&] {
    if (auto msg = AuditOf(ctx)) msg->SetUserNodeAdditionalParams(&*node);
  });
  // A user's own node goes only with the user: the caller named the wrong node (400).
  if (node->IsLeaf()) {
    return apperror::NewValidationError("errors.cant.delete.users.user.node", "a user's own node is deleted with the user");
  }
  auto children = roles().ListUserNodeChildren(ctx, node->ID);
  if (!children) return children.error();
  if (!children->empty()) return apperror::NewValidationError("errors.cant.delete.user.node.not.empty", "");
  // A group may be empty and still hold policies, so this is asked separately from the children.
  auto held = roles().FindExistedPolicyForUserNode(ctx, *node);
  if (!held) return held.error();
  if (*held) return apperror::NewValidationError("errors.cant.delete.user.node.exists.policy", "");
  return roles().DeleteUserNode(ctx, *node);
}

// The recorder is passed along so that the removal can record the VMS role changes itself; callers
// should not record them a second time.
Error Service::deleteUserUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node) {
  return services::domainrole::DeleteUserOwnNodeWithPolicies(ctx, roles(), now(), node, recorder());
}

// A user's node and a group take different ways. The first goes through a removal that has a
// recorder for VMS role changes. The group must have no children, so its policies reach no user
// through it, and no snapshots are taken. It checks no permission, so the caller has to have done
// that.
Error Service::DeleteUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node) {
  if (auto err = roles().LockUserTree(ctx)) return err;
  if (node.IsLeaf()) return deleteUserUserNodeWithPolicies(ctx, node);
  auto children = roles().ListUserNodeChildren(ctx, node.ID);
  if (!children) return children.error();
  if (!children->empty()) return apperror::NewValidationError("errors.cant.delete.user.node.not.empty", "");
  // The policies refer to the node, so they go first.
  if (auto err = roles().DeletePoliciesByUserNodeIDs(ctx, {node.ID})) return Wrap("failed delete user node policies", err);
  return roles().DeleteUserNode(ctx, node);
}

Error Service::DeleteUsersUserNodesWithPolicies(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (auto err = roles().LockUserTree(ctx)) return err;
  auto nodes = roles().FindUserNodesByUsersIds(ctx, userIDs);
  if (!nodes) return Wrap("failed get users user nodes", nodes.error());
  // Users without nodes are not an error: there is nothing to remove, and the snapshots are
  // skipped.
  if (nodes->empty()) return {};
  std::vector<int64_t> ids;
  for (const auto& n : *nodes) ids.push_back(n.ID);
  const Time t = now();
  // Must be read while the nodes and policies still exist, since the domains are found through
  // them. After the deletion the list would come out without the very domains to be compared.
  auto domains = roles().FindDomainIDsAffectedByUserNodes(ctx, t, ids);
  if (!domains) return Errorf("failed get domains affected by users user nodes: {}", domains.error());
  auto before = vmsRolesOf(ctx, *domains);
  if (!before) return Errorf("failed get current vms roles by users user nodes:: {}", before.error());
  // The two deletions share a transaction, so a failure of the second does not leave nodes
  // stripped of their policies.
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    if (auto e = roles().DeletePoliciesByUserNodeIDs(tc, ids)) return Wrap("failed delete user node policies", e);
    if (auto e = roles().DeleteUserNodesByIds(tc, ids)) return Wrap("failed delete users usernodes from store", e);
    return {};
  });
  if (err) return Wrap("failed delete users", err);
  auto after = vmsRolesOf(ctx, *domains);
  if (!after) return Errorf("failed get current vms roles by users user nodes: {}", after.error());
  return p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after);
}

// Takes a user's id, not a node's, and clears what RemoveUsersNodesAndPolicies finds for him. The
// domains and the first snapshot come before the removal, because afterwards the user no longer
// leads to them.
Error Service::DeleteLeafUserNodeByUser(model::DBContext& ctx, int64_t userID) {
  if (auto err = roles().LockUserTree(ctx)) return err;
  auto reached = services::domainrole::DomainIDsReachedByUsers(ctx, roles(), {userID});
  if (!reached) return reached.error();
  const std::vector<int64_t>& domains = *reached;
  auto before = vmsRolesOf(ctx, domains);
  if (!before) return before.error();
  if (auto err = services::domainrole::RemoveUsersNodesAndPolicies(ctx, roles(), {userID})) return err;
  auto after = vmsRolesOf(ctx, domains);
  if (!after) return after.error();
  // Runs after the access is gone; if it fails, the error is returned before the role changes are
  // recorded, so the caller must treat the whole call as failed.
  if (auto err = p_.Notifications->DeleteAllUserDevices(ctx, userID)) return err;
  return p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, now(), &*before, &*after);
}

// The result tells how far the removal went: true means the user himself was deleted, false that
// he lost this node and lives on in other groups.
Result<bool> Service::DeleteUserUserNodeAndUserIfLastNode(model::DBContext& ctx, const dr::UserNode& node) {
  // Makes sure the node belongs to a user before UserID is dereferenced below, as a group has no
  // user behind it.
  if (!node.IsLeaf()) return Fail(NewError("node is not a leaf"));
  // The count and the removal have to be under one lock. Otherwise two removals of a user's last
  // two nodes could both see that he has another, and he would be left with none.
  if (auto err = roles().LockUserTree(ctx)) return Fail(err);
  auto many = roles().IsUserHasManyUserNodes(ctx, *node.UserID);
  if (!many) return Fail(Wrap("failed check user userNodes count", many.error()));
  if (*many) {
    // The removal records the VMS role change it sees itself, once.
    if (auto err = DeleteUserNodeWithPolicies(ctx, node)) return Fail(Wrap("failed delete user userNode policies", err));
    return false;
  }
  // This was his last node, so the call goes to the user service to delete the user, and no
  // separate node deletion is made here.
  if (auto err = p_.Users->DeleteUser(ctx, *node.UserID)) return Fail(err);
  return true;
}

}  // namespace zc::service::role
