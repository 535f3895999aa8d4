// The domain tree: group nodes created, renamed, moved (with the VMS role changes a move brings and
// the in-process events of the moved nodes) and removed, a domain's leaf renamed and removed with
// its domain, the lookups, and who may manage a node.
#include <algorithm>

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

namespace zc::service::role {

namespace gperm = model::globalroles::perm;
namespace dperm = dr::perm;

// An empty Error means the user may manage the node. The global permission is asked first and
// settles the matter when held; only without it does the node's own permission `perm` count. If
// the global check itself fails, the answer is that error and the node is not consulted.
Error Service::checkManageDomainNode(model::DBContext& ctx, const model::User& user, int64_t nodeID,
                                     std::string_view perm) {
  auto global = p_.GlobalPerms->IsHasPerm(ctx, user, gperm::kEditDomainPolices);
  if (!global) return Wrap("error while checking global admin permissions", global.error());
  if (*global) return {};
  if (auto err = p_.DomainPerms->CheckPermInDomainNode(ctx, nodeID, user, perm)) {
    return Wrap("error while checking domain permission for domain node", err);
  }
  return {};
}

Result<dr::DomainNode> Service::CreateGroupDomainNode(model::DBContext& ctx, const model::User& user, int64_t parentID,
                                                      const std::string& name) {
  // Checked before the transaction opens, so a refused user never takes the tree's lock.
  if (auto err = checkManageDomainNode(ctx, user, parentID, dperm::kManageChildDomainNodes)) return Fail(err);
  // The limit counts code points, not bytes: a name of six Cyrillic letters counts as 6 although
  // it fills 12 bytes in UTF-8. A name of exactly the limit passes.
  if (CodePoints(name) > kMaxGroupNameLength) return Fail(apperror::ErrDomainGroupNameTooLong());
  std::optional<dr::DomainNode> made;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // Held from before the name check until after the insert. Without it two requests could both
    // find the name free, or the parent could be moved or removed in between.
    if (auto e = roles().LockDomainTree(tc)) return e;
    auto parent = roles().FindDomainNodeByID(tc, parentID);
    // Only a missing parent becomes the application's not-found error. Other store errors are
    // returned unchanged.
    if (!parent) return Is(parent.error(), store::ErrEntryNotFound()) ? Error(apperror::ErrNotFound()) : parent.error();
    if (parent->IsLeaf()) return apperror::NewValidationError("errors.cant.create.node.under.domain.leaf.node", "");
    // The 0 stands where a rename passes the node's own id, as the new node does not exist yet.
    auto clash = roles().CheckIfParentHasDomainNodeWithTheSameName(tc, 0, parent->Path, name);
    if (!clash) return clash.error();
    if (*clash) return apperror::NewValidationError("error.domain.group.name.exist", "");
    auto node = roles().InsertDomainNodeWithGeneratingPath(tc, parent->ID, parent->Path, name);
    if (!node) return node.error();
    made = std::move(*node);
    return {};
  });
  if (err) return Fail(err);
  // Reached only without an error, which means the last step of the transaction has filled `made`.
  return std::move(*made);
}

Error Service::UpdateDomainNode(model::DBContext& ctx, const model::User& user, int64_t nodeID,
                                const std::string& name) {
  // Declared before the audit guard so that it is still alive when the guard runs on the way out.
  // It stays empty when the rename fails before the node is read, and the audit then gets a null
  // node with the requested name.
  std::optional<dr::DomainNode> node;
  OnReturn audit([&] {
    if (auto msg = AuditOf(ctx)) msg->SetUpdateDomainNodeAdditionalParams(node ? &*node : nullptr, name);
  });
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    if (auto e = checkManageDomainNode(tc, user, nodeID, dperm::kManageChildDomainNodes)) {
      return Wrap("fail to check permission to edit domain group", e);
    }
    if (name.empty()) {
      return Wrap("fail during update domain node", apperror::NewValidationError("error.domain.group.name.empty", "name must not be empty"));
    }
    if (CodePoints(name) > kMaxGroupNameLength) {
      return Wrap("fail during update domain node", apperror::ErrDomainGroupNameTooLong());
    }
    // The tree's lock: two renames to one name (or a rename beside a new group of that name, or a
    // move of the node) would each find the name free.
    if (auto e = roles().LockDomainTree(tc)) return e;
    auto found = roles().FindDomainNodeByID(tc, nodeID);
    if (!found) return Wrap("fail to find domain node by id during update domain node", found.error());
    // This copy is read before the update and not refreshed, so the audit sees the node with its
    // old name beside the new one. Refused renames from here on are audited with the node too.
    node = std::move(*found);
    // The node's own id goes along with its parent's path, so the siblings are searched with the
    // node itself known to the check.
    auto clash = roles().CheckIfParentHasDomainNodeWithTheSameName(tc, node->ID, node->GetParentPath(), name);
    if (!clash) return Wrap("fail to check if parent node has same name during update domain node", clash.error());
    if (*clash) {
      return Wrap("fail to check if parent node has same name during update domain node",
                  apperror::NewValidationError("error.domain.group.name.exist", ""));
    }
    // A leaf carries its domain's name and is renamed through UpdateDomainNodeNameByDomainId. This
    // test comes after the clash check, so a leaf with a clashing name reports the clash.
    if (node->IsLeaf()) {
      return Wrap("fail check if node is a leaf during update domain node",
                  apperror::NewValidationError("error.cant.change.name.not.group.domain.node",
                                               "change name allow only for group domain nodes"));
    }
    if (auto e = roles().UpdateDomainNodeName(tc, node->ID, name)) return Wrap("fail in updating domain node name", e);
    return {};
  });
  if (err) return Wrap("fail in transaction during update domain node", err);
  return {};
}

// Moves the nodes in one transaction that covers permissions, lock, validation and path changes.
// Notifications are only collected inside it and sent afterwards, so a move that fails announces
// nothing.
Error Service::MoveDomainNodes(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids,
                               int64_t parentID) {
  std::optional<dr::DomainNode> parent;
  std::vector<dr::DomainNode> nodes;
  OnReturn audit([&] {
    if (auto msg = AuditOf(ctx)) msg->SetMoveDomainNodesAdditionalParams(nodes, parent ? &*parent : nullptr);
  });
  std::vector<DomanNodeMovedInfo> moved;
  std::vector<::zc::queue::model::PolicyChangeEvent> announced;
  Error err = tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // Both lists live outside the transaction body. Clearing them first means that a repeated run
    // of the body could not leave entries behind and announce a move twice.
    moved.clear();
    announced.clear();
    if (auto e = checkManageDomainNode(tc, user, parentID, dperm::kManageChildDomainNodes)) {
      return Wrap("fail to check permissions for move domain node", e);
    }
    // The user needs the permission on the new parent and on every node to be moved. A single
    // refusal stops the whole move.
    for (int64_t id : ids) {
      if (auto e = checkManageDomainNode(tc, user, id, dperm::kManageChildDomainNodes)) {
        return Wrap("fail to check permissions for move domain node", e);
      }
    }
    if (auto e = roles().LockDomainTree(tc)) return e;
    // Under the tree's lock, which bindings and unbindings take too: each of them is stamped
    // before this instant or after the commit.
    const Time movedAt = Time::Now();
    auto found = roles().FindDomainNodeByID(tc, parentID);
    if (!found) {
      Error e = found.error();
      // Translated so that the caller can tell a missing parent from missing nodes; the id that
      // was asked for goes along as a value.
      if (Is(e, store::ErrEntryNotFound())) {
        e = apperror::NewNotFoundError("error.parent.domain.node.not.found", "parent domain node not found")
                .WithValue("parentNodeID", std::to_string(parentID))
                .Err();
      }
      return Wrap("fail to find domain node for move domain node", e);
    }
    parent = std::move(*found);
    if (parent->IsLeaf()) {
      return Wrap("fail during move domain node",
                  apperror::NewValidationError("errors.cant.move.domain.node.group.under.domain.node", ""));
    }
    // An empty id list skips the query and falls through to the check below, so it gets the same
    // "no domain nodes found" answer as a read that returns nothing.
    if (!ids.empty()) {
      auto read = roles().FindDomainNodesByIDs(tc, ids);
      if (!read) return Wrap("fail to find domain nodes for move domain node", read.error());
      nodes = std::move(*read);
    }
    if (nodes.empty()) {
      return Wrap("fail to find domain nodes for move domain node",
                  apperror::NewNotFoundError("errors.domain.nodes.not.found", "no domain nodes found"));
    }
    for (const auto& n : nodes) {
      // Refuses a parent that is the moved node itself or lies anywhere beneath it. Such a move
      // would cut the branch off from the tree and make it its own ancestor.
      if (dr::IsPathAtOrBelow(parent->Path, n.Path)) {
        return Wrap("fail checking is child of during move domain node",
                    apperror::NewValidationError("errors.parent.is.child.for.domain.node", "parent is child for domain node")
                        .WithValue("userNodeId", std::to_string(n.ID))
                        .Err());
      }
      // The old parent has to be looked up now, as the paths are rewritten by
      // moveDomainNodesWithSync below. A failed lookup ends the move.
      auto old = roles().FindDomainNodeByPath(tc, n.GetParentPath());
      if (!old) return Wrap("fail getting current parent for domain node", old.error());
      moved.push_back({n.ID, old->ID, parent->ID, movedAt});
    }
    if (auto e = moveDomainNodesWithSync(tc, nodes, *parent, user.ID, announced)) {
      return Wrap("fail in change domain node parent", e);
    }
    return {};
  });
  if (err) return Wrap("fail in transaction during move domain node", err);
  // Reached only when the transaction returned no error. Each entry holds the node, its old and
  // new parent and the one shared instant of the move.
  for (const auto& info : moved) p_.Events->PublishDomainNodeMoved(ctx, info);
  // After the commit: a user asked about again at once reads the moved tree.
  for (const auto& ev : announced) {
    // A failed publish is logged and the loop goes on. The move is done by then, so it is neither
    // undone nor reported as failed.
    if (auto e = p_.Queue->PublishDomainPolicyChangedEvent(ctx, ev)) {
      ctx.Log().WithField("policyId", ev.PolicyID).WithField("error", e.Message()).Error("failed publish policy event");
    }
  }
  return {};
}

// Compares the tree before and after the move. It first records leaves, policies and VMS roles,
// then rewrites the paths, then reads the same things again and derives audit records and policy
// events from the differences. It must run inside the caller's transaction with the tree locked,
// and it appends to `announced` without publishing.
Error Service::moveDomainNodesWithSync(model::DBContext& ctx, const std::vector<dr::DomainNode>& nodes,
                                       const dr::DomainNode& parent, int64_t editorID,
                                       std::vector<::zc::queue::model::PolicyChangeEvent>& announced) {
  // One instant serves both policy listings. With two clock readings, a policy that starts or
  // expires in between would look like an effect of the move.
  const Time t = now();
  std::vector<int64_t> leafIDs, domainIDs;
  // What reaches each moved node from above, and which domains it holds, before the move.
  struct Reached {
    int64_t NodeID = 0;
    std::vector<int64_t> Policies, Domains;
  };
  std::vector<Reached> reached;
  for (const auto& n : nodes) {
    auto leaves = roles().FindDomainNodeAllLeaves(ctx, n.Path);
    if (!leaves) return leaves.error();
    Reached r{n.ID, {}, {}};
    for (const auto& l : *leaves) {
      // Leaf ids are kept because they survive the move while paths do not; they are how the
      // domains are found again afterwards. A leaf without a domain adds only its id.
      leafIDs.push_back(l.ID);
      if (l.DomainID) {
        domainIDs.push_back(*l.DomainID);
        r.Domains.push_back(*l.DomainID);
      }
    }
    auto policies = roles().ListPolicyIDsAtOrAboveDomainPath(ctx, n.Path, t);
    if (!policies) return policies.error();
    r.Policies = std::move(*policies);
    reached.push_back(std::move(r));
  }
  // Must be read before the loop below changes any path, or the state before and after would be
  // the same.
  auto before = vmsRolesOf(ctx, domainIDs);
  if (!before) return before.error();
  for (const auto& listed : nodes) {
    // Read again: an earlier node of the list may have carried this one along.
    auto node = roles().FindDomainNodeByID(ctx, listed.ID);
    if (!node) return node.error();
    std::string path;
    if (node->IsLeaf()) {
      // A leaf's path ends in its domain id, so no free number has to be found: domain 27 under a
      // parent at "1.4" gets "1.4.d27".
      path = parent.Path + ".d" + std::to_string(*node->DomainID);
    } else {
      // Asked anew for each group, because every move may raise the highest number. If it is 6,
      // two groups moved together get 7 and 8; where no maximum is answered, the first gets 1.
      auto max = roles().GetDomainNodeGroupWithMaxPathByID(ctx, parent.ID);
      const int64_t n = max ? *max : 0;
      path = dr::RoleNode::MakePath(parent.Path, n + 1);
    }
    if (auto err = roles().UpdateDomainNodeParent(ctx, *node, path)) return err;
  }
  std::vector<int64_t> afterDomains;
  if (!leafIDs.empty()) {
    // Looked up by id, since the paths collected earlier no longer hold.
    auto leaves = roles().FindDomainNodeLeavesByIDs(ctx, leafIDs);
    if (!leaves) return leaves.error();
    for (const auto& l : *leaves) {
      if (l.DomainID) afterDomains.push_back(*l.DomainID);
    }
  }
  auto after = vmsRolesOf(ctx, afterDomains);
  if (!after) return after.error();
  // Needs both snapshots complete. An error here is returned to the transaction body, which fails
  // the move along with it.
  if (auto err = p_.Sync->CreateAuditRecordsOnVMSRolesChange(ctx, t, &*before, &*after)) return err;
  for (const auto& r : reached) {
    // A branch that holds no domains changes nobody's access to a domain, so no policy event is
    // made for it.
    if (r.Domains.empty()) continue;
    // The node is read once more because `nodes` still holds the path from before the move.
    auto node = roles().FindDomainNodeByID(ctx, r.NodeID);
    if (!node) return node.error();
    auto above = roles().ListPolicyIDsAtOrAboveDomainPath(ctx, node->Path, t);
    if (!above) return above.error();
    // Announces the policies found in `from` but not in `without`. With policies 3 and 5 before
    // and 5 and 8 after, the first call below announces 3 as deleted, the second 8 as created, and
    // 5 is not mentioned.
    auto announce = [&](const std::vector<int64_t>& from, const std::vector<int64_t>& without,
                        std::string_view type) -> Error {
      for (int64_t id : from) {
        if (std::find(without.begin(), without.end(), id) != without.end()) continue;
        auto users = roles().getUserIDsByPolicyID(ctx, id);
        if (!users) return users.error();
        // A policy without users affects no one, so it yields no event.
        if (users->empty()) continue;
        // The user list is moved because it is read anew for each policy. The domain list is
        // copied because further events of the same node need it.
        announced.push_back({id, editorID, std::move(*users), r.Domains, std::string(type)});
      }
      return {};
    };
    // For each node the removals are listed before the additions, and the caller publishes in list
    // order.
    if (auto err = announce(r.Policies, *above, kEventDeletePolicy)) return err;
    if (auto err = announce(*above, r.Policies, kEventCreatePolicy)) return err;
  }
  return {};
}

Error Service::DeleteDomainNode(model::DBContext& ctx, const model::User& user, int64_t nodeID) {
  if (auto err = checkManageDomainNode(ctx, user, nodeID, dperm::kManageChildDomainNodes)) {
    return Wrap("fail to check permission to delete domain group", err);
  }
  std::optional<dr::DomainNode> node;
  OnReturn audit([&] {
    // Unlike the rename, a deletion that ends before the node was found adds nothing to the audit
    // message.
    if (auto msg = AuditOf(ctx); msg && node) msg->SetDomainNodeAdditionalParams(&*node);
  });
  // Inside the caller's transaction, or one of its own: the tree's lock needs one.
  return tx().DoInTransactionMode(ctx, [&](model::DBContext& tc) -> Error {
    // CreateGroupDomainNode and MoveDomainNodes take the same lock, so no child can arrive between
    // the emptiness check below and the deletion.
    if (auto e = roles().LockDomainTree(tc)) return e;
    auto found = roles().FindDomainNodeByID(tc, nodeID);
    if (!found) return Wrap("fail find domainNode by id for delete domain node", found.error());
    node = std::move(*found);
    // A leaf belongs to its domain and is removed through DeleteLeafDomainNodeByDomain.
    if (node->IsLeaf()) {
      return Wrap("fail check if domain node is a leaf for delete domain node",
                  apperror::NewValidationError("errors.cant.delete.domains.domain.node",
                                               "errors.cant.delete.domains.domain.node"));
    }
    auto children = roles().ListDomainNodeChildren(tc, node->ID);
    if (!children) return Wrap("fail list domain node childer for delete domain node", children.error());
    // Only an empty group may go, so a deletion never takes a subtree with it or leaves nodes
    // without a parent.
    if (!children->empty()) {
      return Wrap("fail children len more than zero for delete domain node",
                  apperror::NewValidationError("errors.cant.delete.domain.node.not.empty",
                                               "errors.cant.delete.domain_node.not_empty"));
    }
    auto held = roles().FindExistedPolicyForDomainNode(tc, *node);
    if (!held) return Wrap("fail during find existing policy for domainNode during delete domain node", held.error());
    // A policy that still refers to the node blocks the deletion; it has to be removed first.
    if (*held) {
      return Wrap("fail find existing policy for domainNode during delete domain node",
                  apperror::NewValidationError("errors.cant.delete.domain.node.exists.policy",
                                               "errors.cant.delete.domain_node.exists.policy"));
    }
    if (auto e = DeleteDomainNodeNotCheck(tc, node->ID)) return Wrap("fail to delete domain node", e);
    return {};
  });
}

// The node's handlers (its lists' bindings go) run on connections of their own: they hear of the
// deletion once it is committed, never of one that a later step or the commit undoes.
void Service::announceDomainNodeDeleted(model::DBContext& ctx, int64_t nodeID) {
  // The name contains the node id, for example "domainNodeDeleted-42", so deletions of different
  // nodes in one transaction register under different names. The closure holds ctx by reference,
  // so ctx must still exist when the function runs, while `events` is held by copy.
  ctx.AddAfterCommitFunc("domainNodeDeleted-" + std::to_string(nodeID),
                         [events = p_.Events, &ctx, nodeID] { events->PublishDomainNodeDeleted(ctx, nodeID); });
}

// Checks no permission, children or policies and takes no lock; DeleteDomainNode does all of that
// before calling it. Other callers have to meet the same conditions themselves.
Error Service::DeleteDomainNodeNotCheck(model::DBContext& ctx, int64_t nodeID) {
  dr::DomainNode node;
  // Only the id is filled in; the name and path of this node stay at their defaults.
  node.ID = nodeID;
  if (auto e = roles().DeleteDomainNode(ctx, node)) return e;
  announceDomainNodeDeleted(ctx, nodeID);
  return {};
}

Error Service::DeleteLeafDomainNodeByDomain(model::DBContext& ctx, int64_t domainID) {
  // Read before the deletion because the event needs the node's id, which can no longer be found
  // by domain id afterwards.
  auto leaf = roles().FindDomainNodeByDomainID(ctx, domainID);
  if (!leaf) {
    // A domain without a leaf counts as success, so removing the same domain's leaf again does no
    // harm and announces nothing.
    if (Is(leaf.error(), store::ErrEntryNotFound())) {
      ctx.Log().Debug(fmt::format("nothing to delete. Not found domain node with domain id: {}", domainID));
      return {};
    }
    return Errorf("failed to get domain node by domain id with id: {} for publish event with error: {}", domainID,
                  leaf.error());
  }
  if (auto e = roles().DeleteDomainNodeByDomain(ctx, domainID)) return e;
  announceDomainNodeDeleted(ctx, leaf->ID);
  return {};
}

// The way to rename a leaf, which UpdateDomainNode refuses. Permission, length and name clashes
// are not checked here; the name goes to the store as given.
Error Service::UpdateDomainNodeNameByDomainId(model::DBContext& ctx, int64_t domainID, const std::string& name) {
  return roles().UpdateDomainNodeNameByDomainId(ctx, domainID, name);
}

// Only the domain's ID is used, so the other fields may be unset.
Result<dr::DomainNode> Service::FindDomainNodeByDomain(model::DBContext& ctx, const model::Domain& domain) {
  return roles().FindDomainNodeByDomainID(ctx, domain.ID);
}

// A missing node comes back as the store's own error, without the translation to an application
// error that CreateGroupDomainNode makes. The lookup by path behaves the same.
Result<dr::DomainNode> Service::FindDomainNodeByID(model::DBContext& ctx, int64_t id) {
  return roles().FindDomainNodeByID(ctx, id);
}

Result<dr::DomainNode> Service::FindDomainNodeByPath(model::DBContext& ctx, const std::string& path) {
  return roles().FindDomainNodeByPath(ctx, path);
}

}  // namespace zc::service::role
