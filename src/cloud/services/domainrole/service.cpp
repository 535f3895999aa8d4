/*
 * Manages the user-tree nodes, domain-tree nodes and policies that decide which VMS roles users
 * hold, using a role store built over the shared store for each call. Operations that can change
 * those roles follow one pattern: find the domains reached, read their current VMS roles, write
 * the change, read the same roles again and hand both snapshots to the audit recorder. The first
 * snapshot has to come before the write, or there would be no difference to record. Helpers from
 * the shared header run this pattern themselves and get the recorder as a callback. A failing step
 * returns at once and undoes nothing, so the caller must roll its transaction back.
 */
#include "cloud/services/domainrole/service.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/services/rolescheme/scheme.h"
#include "cloud/services/domainrole/shared.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/utf8.h"

namespace zc::services::domainrole {

namespace {

// Counted in UTF-8 characters, not bytes. The checks use a strict comparison, so a name of 256
// characters passes and one of 257 is refused.
constexpr size_t kMaxGroupNameLength = 256;

Error Wrap(std::string_view msg, const Error& err) { return errorsutil::WrapErr(msg, err); }

// Builds a user's node in memory; its ID stays unset until the node is stored. Under a parent with
// path "1.4", user 17 gets the path "1.4.u17". The "u" keeps users apart from groups, whose last
// path segment is a bare number.
dr::UserNode OwnNode(const dr::UserNode& parent, const model::User& user) {
  dr::UserNode n;
  n.Path = fmt::format("{}.u{}", parent.Path, user.ID);
  n.Name = user.Email;
  n.UserID = user.ID;
  if (user.IsRerozLdapUser()) n.Type = "ldap";
  return n;
}

// Fills a policy without storing it. Both the ids and the paths of the two nodes are copied, so
// the nodes must come from the store or have been filled by it first. The role's own VMS role name
// becomes the override, and a caller wanting another one must set it afterwards.
dr::Policy PolicyOf(const dr::UserNode& u, const dr::DomainNode& d, const dr::RoleNode& role, Time t) {
  dr::Policy p;
  p.UserNodeID = u.ID;
  p.UserNodePath = u.Path;
  p.DomainNodeID = d.ID;
  p.DomainNodePath = d.Path;
  p.RoleNodeID = role.ID;
  p.FromTime = t;
  p.VMSRoleNameOverride = role.VMSRoleName;
  return p;
}

// A request without an audit message yields null, so the result must be tested before use.
std::shared_ptr<model::AuditMessage> AuditOf(model::DBContext& ctx) {
  const auto* m = ctx.GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>("audit");
  return m ? *m : nullptr;
}

}  // namespace

// The administrator path is settled here once, so later methods use it without checking for an
// empty string. The store check comes first because every method dereferences the store.
Result<std::shared_ptr<Service>> Service::NewDomainRolesService(Params params) {
  if (!params.Store) return Fail(Errorf("params validate error: {}", NewError("store is required")));
  if (params.AdminRolePath.empty()) {
    params.AdminRolePath = services::rolescheme::NewRoleScheme(params.Cfg.App().RoleSchemeName).AdminRolePath;
  }
  // The constructor is private, which rules out std::make_shared; the object is created with new
  // inside this member function instead.
  return std::shared_ptr<Service>(new Service(std::move(params)));
}

Service::Service(Params p) : p_(std::move(p)) {}

Time Service::now() const { return p_.Store->HostNow(); }

namespace {
// The newer layer records a change itself and leaves the domains in "syncDomains".
RecordChange Recorder(store::Store& db) {
  // The store is captured by reference, so the callback must not outlive it. The callers here pass
  // it straight into a helper call while the service still holds its shared pointer.
  return [&db](model::DBContext& ctx, Time t, const VMSRolesByDomain* before, const VMSRolesByDomain* after) {
    return domainsync::RecordVMSRolesChange(ctx, db, t, before, after);
  };
}
}  // namespace

// ---- users' own nodes --------------------------------------------------------------------------------

Result<dr::UserNode> Service::CreateUserUserNode(model::DBContext& ctx, const model::User& user,
                                                 const std::optional<dr::UserNode>& parent) {
  // A successful batch returns one node for each user given, so front() is valid for this
  // single-user list.
  auto made = CreateUserUserNodes(ctx, {user}, parent);
  if (!made) return Fail(made.error());
  return std::move(made->front());
}

// Adds one node for each user under the same parent and records the resulting role change once for
// the whole batch. The returned nodes are in the order of the users.
Result<std::vector<dr::UserNode>> Service::CreateUserUserNodes(model::DBContext& ctx,
                                                               const std::vector<model::User>& users,
                                                               const std::optional<dr::UserNode>& parent) {
  store::RolePQStore roles(*p_.Store);
  dr::UserNode under;
  if (parent) {
    under = *parent;
  } else {
    // Node 1 is the root of the user tree.
    auto root = roles.FindUserNodeByID(ctx, 1);
    if (!root) return Fail(Errorf("failed get reoot user node with error: {}", root.error()));
    under = std::move(*root);
  }
  std::vector<dr::UserNode> nodes;
  for (const auto& u : users) nodes.push_back(OwnNode(under, u));
  // With no users nothing is written or recorded. The parent is resolved before this point, so a
  // failed root lookup is still reported for an empty list.
  if (nodes.empty()) return nodes;
  const Time t = now();
  // The affected domains are found through the parent, since the new nodes are not stored yet and
  // have no ids to search by. What the new users gain here is what they inherit from that parent.
  auto domains = roles.FindDomainIDsAffectedByUserNodes(ctx, t, {under.ID});
  if (!domains) return Fail(Errorf("failed get domains affected by parent user node: {}", domains.error()));
  auto before = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!before) {
    return Fail(Errorf("failed create map of vms roles for domains affected by parent user node: {}", before.error()));
  }
  if (auto err = roles.InsertUserNodes(ctx, nodes)) return Fail(Errorf("failed insert user node in group: {}", err));
  // The domain list of the first snapshot is used again, so the two differ only by what changed in
  // between.
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!after) {
    return Fail(
        Errorf("failed create map of after vms roles for domains affected by parent user node: {}", after.error()));
  }
  if (auto err = domainsync::RecordVMSRolesChange(ctx, *p_.Store, t, &*before, &*after)) {
    return Fail(Errorf("failed publish audit vms role changed events: {}", err));
  }
  return nodes;
}

Error Service::UpdateUserNodeByUserID(model::DBContext& ctx, int64_t userID, const std::string& name) {
  return store::RolePQStore(*p_.Store).UpdateUserNodeNameByUserID(ctx, userID, name);
}

Result<bool> Service::IsUserHasUserNode(model::DBContext& ctx, int64_t userID) {
  return store::RolePQStore(*p_.Store).IsUserHasUserNode(ctx, userID);
}

Result<bool> Service::IsUserHasManyUserNodes(model::DBContext& ctx, int64_t userID) {
  return store::RolePQStore(*p_.Store).IsUserHasManyUserNodes(ctx, userID);
}

Result<std::vector<int64_t>> Service::FilterUserIDsWithSingleNode(model::DBContext& ctx,
                                                                  const std::vector<int64_t>& userIDs) {
  // An empty list is answered without a query.
  if (userIDs.empty()) return std::vector<int64_t>{};
  return store::RolePQStore(*p_.Store).FilterUserIDsWithSingleNode(ctx, userIDs);
}

// ---- group nodes ---------------------------------------------------------------------------------

Result<dr::UserNode> Service::CreateGroupUserNode(model::DBContext& ctx, int64_t parentID, const std::string& name,
                                                  const std::string& type) {
  store::RolePQStore roles(*p_.Store);
  // The name is checked before the tree lock is taken, so bad input never holds up other
  // creations.
  if (name.empty()) return Fail(apperror::NewValidationError("error.user.group.name.empty", "").Err());
  if (utf8::Characters(name) > kMaxGroupNameLength) return Fail(apperror::ErrUserGroupNameTooLong().Err());
  // The name and the next number under the parent are read and used under the tree's lock, as
  // the tree's own creations do: two creations at once never compute the same path. A REPEATABLE
  // READ caller's snapshot may still predate the other's commit: its insert then fails on the
  // path's unique index and the caller runs its transaction again (AppService::retriedTx).
  if (auto err = roles.LockUserTree(ctx)) return Fail(err);
  auto parent = roles.FindUserNodeByID(ctx, parentID);
  if (!parent) return Fail(parent.error());
  // A user's own node is a leaf of the tree and cannot have groups below it.
  if (parent->IsLeaf()) {
    return Fail(apperror::NewValidationError("errors.cant.create.node.under.user.node", "cant create node under user node")
                    .Err());
  }
  // The 0 stands where a rename passes the id of the node being renamed; at creation there is no
  // such node yet.
  auto taken = roles.CheckIfParentHasUserNodeWithTheSameName(ctx, 0, parent->Path, name);
  if (!taken) return Fail(taken.error());
  if (*taken) {
    return Fail(apperror::NewValidationError("error.user.group.name.already.exist",
                                             fmt::format("user group with name '{}' already exists", name))
                    .Err());
  }
  auto max = roles.GetUserNodeGroupWithMaxPath(ctx, parent->ID);
  if (!max) return Fail(max.error());
  dr::UserNode node;
  // Group segments are numbered under their parent. With parent "1.4" and a highest number of 6,
  // the new path is "1.4.7".
  node.Path = fmt::format("{}.{}", parent->Path, *max + 1);
  node.Name = name;
  if (!type.empty()) node.Type = type;
  if (auto err = roles.InsertUserNode(ctx, node)) return Fail(err);
  return node;
}

Result<dr::UserNode> Service::FindUserNodeByID(model::DBContext& ctx, int64_t id) {
  return store::RolePQStore(*p_.Store).FindUserNodeByID(ctx, id);
}

// Loads the node and its direct children only; the children's own Children lists are not filled
// here.
Result<dr::UserNode> Service::FindUserNodeWithChildsByNodeID(model::DBContext& ctx, int64_t id) {
  store::RolePQStore roles(*p_.Store);
  auto node = roles.FindUserNodeByID(ctx, id);
  if (!node) return Fail(Wrap("failed find user node", node.error()));
  auto children = roles.ListUserNodeChildren(ctx, id);
  if (!children) return Fail(Wrap("failed find user node childs", children.error()));
  for (auto& c : *children) node->Children.push_back(std::make_shared<dr::UserNode>(std::move(c)));
  return node;
}

// The leaf test and the parent path come from the node passed in, which is not reloaded. It must
// match the stored node, otherwise the duplicate check looks under the wrong parent.
Error Service::UpdateUserNode(model::DBContext& ctx, const dr::UserNode& node, const std::string& name) {
  auto audit = AuditOf(ctx);
  // The audit message is filled before validation, so a refused rename still shows which name was
  // asked for.
  if (audit) {
    audit->SetUserNodeAdditionalParams(&node);
    audit->Parameters.Put("newUserNodeName", loose::Value(name));
  }
  if (name.empty()) return apperror::NewValidationError("error.user.group.name.empty", "");
  if (utf8::Characters(name) > kMaxGroupNameLength) {
    return apperror::NewValidationError("error.user.group.name.too.long", "user group name exceeds maximum length");
  }
  // Users' own nodes are named by e-mail and are renamed through UpdateUserNodeByUserID instead.
  if (node.IsLeaf()) {
    return apperror::NewValidationError("error.cant.change.name.not.group.user.node",
                                        "change name allow only for group user nodes");
  }
  store::RolePQStore roles(*p_.Store);
  // The node's own id goes into the duplicate check along with the parent path, so the query can
  // tell the node from its siblings.
  auto taken = roles.CheckIfParentHasUserNodeWithTheSameName(ctx, node.ID, node.GetParentPath(), name);
  if (!taken) return taken.error();
  if (*taken) {
    return apperror::NewValidationError("error.user.group.name.already.exist",
                                        fmt::format("user group with name '{}' already exists", name));
  }
  return roles.UpdateUserGroupName(ctx, node.ID, name);
}

// ---- removals ----------------------------------------------------------------------------------------

Error Service::DeleteUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node) {
  store::RolePQStore roles(*p_.Store);
  // A user's own node goes through the shared helper, which gets the recorder because the user may
  // lose VMS roles. The group path below records nothing: it only goes on when no node stands
  // below the group.
  if (node.IsLeaf()) return DeleteUserOwnNodeWithPolicies(ctx, roles, now(), node, Recorder(*p_.Store));
  auto children = roles.ListUserNodeChildren(ctx, node.ID);
  if (!children) return children.error();
  if (!children->empty()) return apperror::NewValidationError("errors.cant.delete.user.node.not.empty", "");
  // Policies go before the node they refer to.
  if (auto err = roles.DeletePoliciesByUserNodeIDs(ctx, {node.ID})) return Wrap("failed delete user node policies", err);
  return roles.DeleteUserNode(ctx, node);
}

// Removes users' own nodes with a single pair of snapshots, so many nodes give one change record
// rather than one for each node. The ids must belong to leaves; this is not checked here.
Error Service::deleteLeafNodesBatch(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  store::RolePQStore roles(*p_.Store);
  const Time t = now();
  // The reach has to be worked out while the nodes and their policies still exist, because it is
  // found through them.
  auto domains = roles.FindDomainIDsAffectedByUserNodes(ctx, t, ids);
  if (!domains) return Errorf("failed get domains affected by user nodes: {}", domains.error());
  auto before = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!before) return Errorf("failed get current vms roles before deletion: {}", before.error());
  if (auto err = roles.DeletePoliciesByUserNodeIDs(ctx, ids)) return Errorf("failed delete leaf nodes policies: {}", err);
  // Each node goes with its user's direct policies rebuilt from his remaining nodes.
  auto nodes = roles.FindUserNodesByIDs(ctx, ids);
  if (!nodes) return Errorf("failed delete leaf nodes: {}", nodes.error());
  for (const auto& n : *nodes) {
    if (auto err = roles.DeleteUserNode(ctx, n)) return Errorf("failed delete leaf nodes: {}", err);
  }
  // Read for the domains found before the deletion; searching again now would miss those reached
  // only through the removed nodes.
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!after) return Errorf("failed get current vms roles after deletion: {}", after.error());
  return domainsync::RecordVMSRolesChange(ctx, *p_.Store, t, &*before, &*after);
}

// Splits the list into users' own nodes and groups, checks all the groups, and only then starts
// deleting.
Error Service::DeleteUserNodesWithPolicies(model::DBContext& ctx, const std::vector<dr::UserNode>& nodes) {
  if (nodes.empty()) return {};
  std::vector<int64_t> leaves, groups;
  for (const auto& n : nodes) (n.IsLeaf() ? leaves : groups).push_back(n.ID);
  store::RolePQStore roles(*p_.Store);
  if (!groups.empty()) {
    // This check runs before the first write, so a refusal leaves nothing half done by this call.
    // If the list holds group 5 and its only child, user node 9, the call is refused although 9
    // would have been removed too. DeleteTreeBranch is the way to remove a group with its
    // contents.
    auto children = roles.ListUserNodeChildrenByParentIDs(ctx, groups);
    if (!children) return Errorf("failed to get children for nodes: {}", children.error());
    for (int64_t g : groups) {
      if (auto it = children->find(g); it != children->end() && !it->second.empty()) {
        return apperror::NewValidationError("errors.cant.delete.user.node.not.empty",
                                            fmt::format("node {} has children", g));
      }
    }
  }
  // With no leaves in the list this returns success without touching the store.
  if (auto err = deleteLeafNodesBatch(ctx, leaves)) return err;
  if (!groups.empty()) {
    if (auto err = roles.DeletePoliciesByUserNodeIDs(ctx, groups)) {
      return Errorf("failed delete group nodes policies: {}", err);
    }
    if (auto err = roles.DeleteUserNodesByIds(ctx, groups)) return Errorf("failed delete group nodes: {}", err);
  }
  return {};
}

// Each group is met twice on the stack: first to push its children, then, marked expanded, to be
// removed. For group 5 with children A and B the stack goes from 5 to 5, B, A; A is popped and
// deleted, then B, and then 5 is on top again and is deleted as an empty group.
Error Service::DeleteTreeBranch(model::DBContext& ctx, const dr::UserNode* node) {
  if (!node) return NewError("error.parent.group.not.set");
  // Depth first without recursion: a group is removed once everything below it is.
  store::RolePQStore roles(*p_.Store);
  struct Item {
    dr::UserNode node;
    bool expanded = false;
  };
  std::vector<Item> stack{{*node, false}};
  while (!stack.empty()) {
    if (stack.back().node.IsLeaf() || stack.back().expanded) {
      // The node is moved out before pop_back, which destroys the stack entry.
      dr::UserNode n = std::move(stack.back().node);
      stack.pop_back();
      // This call lists a group's children again, so a child still present at that moment makes
      // the removal fail instead of being orphaned.
      if (auto err = DeleteUserNodeWithPolicies(ctx, n)) {
        // An error on the starting node is returned as it is; one on a node below it is wrapped
        // with that node's id to show where the walk stopped.
        if (n.ID == node->ID) return err;
        return Errorf("failed delete users nodes for nodeID: {}, with error: {}", n.ID, err);
      }
      continue;
    }
    // The mark must be set before the children are pushed. Afterwards back() is a child, and the
    // push may have moved the entries in memory.
    stack.back().expanded = true;
    auto children = roles.ListUserNodeChildren(ctx, stack.back().node.ID);
    if (!children) return Wrap("failed get user node childs", children.error());
    // Children in name order: the first is removed first.
    for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back({std::move(*it), false});
  }
  return {};
}

// Finds the users' nodes first and works from the node ids. Users without nodes end in success
// with nothing written.
Error Service::DeleteUsersUserNodesWithPolicies(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  store::RolePQStore roles(*p_.Store);
  if (userIDs.empty()) return {};
  auto nodes = roles.FindUserNodesByUsersIds(ctx, userIDs);
  if (!nodes) return Wrap("failed get users user nodes", nodes.error());
  if (nodes->empty()) return {};
  std::vector<int64_t> ids;
  for (const auto& n : *nodes) ids.push_back(n.ID);
  const Time t = now();
  auto domains = roles.FindDomainIDsAffectedByUserNodes(ctx, t, ids);
  if (!domains) return Errorf("failed get domains affected by users user nodes: {}", domains.error());
  auto before = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!before) return Errorf("failed get current vms roles by users user nodes:: {}", before.error());
  // All policies go in one call before the loop removes the nodes one by one. Both steps lie
  // between the two snapshots, so the record shows their combined effect.
  if (auto err = roles.DeletePoliciesByUserNodeIDs(ctx, ids)) return Wrap("failed delete user node policies", err);
  for (const auto& n : *nodes) {
    if (auto err = roles.DeleteUserNode(ctx, n)) {
      // UserID is optional, and 0 is printed when the node has none.
      return Errorf("failed delete users user node with {} and user id {} from store: {}", n.ID, n.UserID.value_or(0),
                    err);
    }
  }
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!after) return Errorf("failed get current vms roles by users user nodes: {}", after.error());
  return domainsync::RecordVMSRolesChange(ctx, *p_.Store, t, &*before, &*after);
}

// Starts from the users rather than from node ids: the shared helpers find the domains and do the
// removal.
Error Service::DeleteLeafUserNodesByUsers(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return {};
  store::RolePQStore roles(*p_.Store);
  // Must precede the removal, after which the users' nodes and policies no longer lead to these
  // domains.
  auto reached = DomainIDsReachedByUsers(ctx, roles, userIDs);
  if (!reached) return reached.error();
  const std::vector<int64_t>& domains = *reached;
  auto before = roles.FindCurrentVMSRolesForDomains(ctx, domains);
  if (!before) return before.error();
  if (auto err = RemoveUsersNodesAndPolicies(ctx, roles, userIDs)) return err;
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, domains);
  if (!after) return after.error();
  return domainsync::RecordVMSRolesChange(ctx, *p_.Store, now(), &*before, &*after);
}

Error Service::DeleteLeafUserNodeByUser(model::DBContext& ctx, int64_t userID) {
  return DeleteLeafUserNodesByUsers(ctx, {userID});
}

// ---- roles and policies -----------------------------------------------------------------------------

Result<dr::RoleNode> Service::serviceDomainRole(model::DBContext& ctx) {
  const std::string& name = p_.Cfg.App().ServiceDomainRoleName;
  auto role = store::RolePQStore(*p_.Store).FindRoleNodeByName(ctx, name);
  // Only "not found" is reworded, to name the configured role; other store errors pass through
  // unchanged.
  if (!role && Is(role.error(), store::ErrEntryNotFound())) {
    return Fail(NewError(fmt::format("service domain role with name {} not exists", name)));
  }
  return role;
}

Result<dr::DomainNode> Service::serviceDomainNode(model::DBContext& ctx, const model::Domain& domain) {
  // An ordinary domain is refused before any query, which keeps the service role from being
  // granted on it.
  if (!domain.IsService) return Fail(NewError(fmt::format("domain with id {} is not sevice", domain.ID)));
  auto leaf = store::RolePQStore(*p_.Store).FindDomainNodeByDomainID(ctx, domain.ID);
  if (!leaf && Is(leaf.error(), store::ErrEntryNotFound())) {
    return Fail(NewError(fmt::format("domain with id {} not exist", domain.ID)));
  }
  return leaf;
}

// Works node by node, so a repeated call adds nothing where a policy is already in force. For a
// user with nodes 11 and 12 and a policy on 11 only, just 12 gets the role.
Error Service::AssignServiceDomainRole(model::DBContext& ctx, const model::User& user,
                                       const model::Domain& serviceDomain) {
  store::RolePQStore roles(*p_.Store);
  auto leaf = serviceDomainNode(ctx, serviceDomain);
  if (!leaf) return leaf.error();
  auto nodes = roles.FindUserNodesByUserIDs(ctx, {user.ID});
  if (!nodes) return nodes.error();
  for (const auto& node : *nodes) {
    const Time t = now();
    auto existing = roles.FindExistedPolicy(ctx, t, leaf->ID, node.ID);
    // A current policy of whatever role counts; it is not compared with the service role and is
    // left as it is.
    if (existing) continue;
    // "Not found" is the case that leads to a new policy. Any other error stops the loop, since it
    // says nothing about whether a policy exists.
    if (!Is(existing.error(), store::ErrEntryNotFound())) return existing.error();
    // Looked up only when a policy is needed, so a user who already has one everywhere succeeds
    // even if the role is missing.
    auto role = serviceDomainRole(ctx);
    if (!role) return role.error();
    dr::Policy p = PolicyOf(node, *leaf, *role, now());
    // The false flag says that the domain node was found, not created by this operation;
    // AssignDefaultRole passes the real answer of its insert.
    auto opened = OpenNewPolicyWithCloseExist(ctx, roles, t, p, false, Recorder(*p_.Store));
    if (!opened) return Errorf("failed create policy: {}", opened.error());
  }
  return {};
}

// Does not look for existing policies as the single-user method does: what is in force is ended
// and one new policy is inserted for each node, all under one change record.
Error Service::AssignServiceDomainRoleToUsers(model::DBContext& ctx, const std::vector<model::User>& users,
                                              const model::Domain& serviceDomain) {
  store::RolePQStore roles(*p_.Store);
  auto leaf = serviceDomainNode(ctx, serviceDomain);
  if (!leaf) return leaf.error();
  if (users.empty()) return {};
  std::vector<int64_t> ids;
  for (const auto& u : users) ids.push_back(u.ID);
  auto nodes = roles.FindUserNodesByUsersIds(ctx, ids);
  if (!nodes) return nodes.error();
  // Looked up before the empty-node check, so a missing role is reported even when there is no
  // node to give it to.
  auto role = serviceDomainRole(ctx);
  if (!role) return role.error();
  if (nodes->empty()) return {};
  // Every current policy of these nodes there is ended and replaced.
  const Time t = now();
  auto domains = p_.Store->GetDomainIDsUnderDomainNodes(ctx, {leaf->ID});
  if (!domains) return Errorf("failed create policies: {}", Errorf("failed list domain node domains: {}", domains.error()));
  auto before = roles.FindCurrentVMSRolesForDomains(ctx, *domains);
  if (!before) return Errorf("failed create policies: {}", before.error());
  std::vector<int64_t> nodeIDs;
  for (const auto& n : *nodes) nodeIDs.push_back(n.ID);
  // Must run before the insert; afterwards the same domain and node ids would also match the new
  // policies.
  if (auto err = roles.DeletePoliciesByDomainAndUserNodeIDs(ctx, t, leaf->ID, nodeIDs)) {
    return Errorf("failed create policies: {}", err);
  }
  std::vector<dr::Policy> policies;
  for (const auto& n : *nodes) policies.push_back(PolicyOf(n, *leaf, *role, now()));
  auto reach = roles.InsertPolicies(ctx, policies);
  if (!reach) return Errorf("failed create policies: {}", reach.error());
  auto after = roles.FindCurrentVMSRolesForDomains(ctx, reach->DomainIDs);
  if (!after) return Errorf("failed create policies: {}", after.error());
  if (auto err = domainsync::RecordVMSRolesChange(ctx, *p_.Store, t, &*before, &*after)) {
    return Errorf("failed create policies: {}", err);
  }
  return {};
}

Result<int64_t> Service::AssignDefaultRole(model::DBContext& ctx, Time t, const model::Domain& domain,
                                           const model::User& user) {
  store::RolePQStore roles(*p_.Store);
  auto role = roles.FindRoleNodeByPath(ctx, p_.AdminRolePath);
  if (!role) return Fail(Errorf("failed get role with path {}: {}", p_.AdminRolePath, role.error()));
  dr::DomainNode leaf;
  // The domain hangs directly under the domain tree's root: domain 42 gets the path "1.d42".
  leaf.Path = fmt::format("1.d{}", domain.ID);
  leaf.Name = domain.Name;
  leaf.DomainID = domain.ID;
  // Fills leaf, whose ID the policy needs below, and tells whether the node was newly made; that
  // answer goes on to the policy helper.
  auto inserted = roles.FindOrInsertDomainNode(ctx, leaf);
  if (!inserted) return Fail(inserted.error());
  dr::UserNode own;
  if (auto err = roles.FindUserNodeByUser(ctx, user, own)) return Fail(err);
  // A hidden role is never handed out here. The domain node may already have been inserted by now,
  // so the caller must roll back on this error as on any other.
  if (role->IsHidden) return Fail(apperror::ErrForbidden().Err());
  dr::Policy p = PolicyOf(own, leaf, *role, t);
  auto opened = OpenNewPolicyWithCloseExist(ctx, roles, t, p, *inserted, Recorder(*p_.Store));
  if (!opened) return Fail(Errorf("failed create policy with error: {}", opened.error()));
  // Meaningful only after the helper has succeeded, since PolicyOf leaves the id unset.
  return p.ID;
}

// Every lookup must succeed before anything is written: the role, exactly one domain named by the
// address, the section as a VMS role of that domain, and the user's own node.
Error Service::AssignReveDUResidentPolicy(model::DBContext& ctx, const model::User& user, const std::string& address,
                                          const std::string& section, const std::string& roleName) {
  store::RolePQStore roles(*p_.Store);
  const Time t = now();
  auto role = roles.FindRoleNodeByName(ctx, roleName);
  if (!role) return Errorf("find role {:?}: {}", roleName, role.error());
  auto matches = roles.FindDomainNodesByDomainName(ctx, address);
  if (!matches) return Errorf("find domain node by address {:?}: {}", address, matches.error());
  if (matches->empty()) return NewError(fmt::format("no domain matches resident address {:?}", address));
  // Which of several same-named properties the resident lives in cannot be told: none is granted.
  if (matches->size() > 1) return NewError(fmt::format("ambiguous resident address {:?}", address));
  const dr::DomainNode& leaf = matches->front();
  // DomainID is optional on a tree node, so it is tested before it is dereferenced on the next
  // line.
  if (!leaf.DomainID) return NewError(fmt::format("domain node {} for address {:?} has no domain id", leaf.ID, address));
  const int64_t domainID = *leaf.DomainID;
  // The section must already exist among the domain's VMS roles; otherwise the policy would carry
  // a name that matches nothing there.
  auto vms = roles.GetVMSRoleByDomainAndName(ctx, domainID, section);
  if (!vms) {
    if (Is(vms.error(), store::ErrEntryNotFound())) {
      return NewError(fmt::format("vms role {:?} not found in domain {}", section, domainID));
    }
    return Errorf("find vms role {:?} in domain {}: {}", section, domainID, vms.error());
  }
  dr::UserNode own;
  if (auto err = roles.FindUserNodeByUser(ctx, user, own)) return Errorf("find user node: {}", err);
  auto current = roles.FindExistedPolicy(ctx, t, leaf.ID, own.ID);
  if (current) {
    // Same role and same section means the resident already has what is asked, so a repeat writes
    // nothing. If the section differs, say "A" now and "B" asked, the code goes on and the helper
    // replaces the policy.
    if (current->RoleNodeID == role->ID && current->VMSRoleNameOverride && *current->VMSRoleNameOverride == section) {
      return {};
    }
  } else if (!Is(current.error(), store::ErrEntryNotFound())) {
    return Errorf("check existing policy: {}", current.error());
  }
  dr::Policy p = PolicyOf(own, leaf, *role, t);
  // Has to follow PolicyOf, which has just put the role's own VMS role name here.
  p.VMSRoleNameOverride = section;
  auto opened = OpenNewPolicyWithCloseExist(ctx, roles, t, p, false, Recorder(*p_.Store));
  if (!opened) return Errorf("create policy: {}", opened.error());
  return {};
}

// Asks for the administrator role alone; a policy of another role on the domain gives false. If
// the role node itself cannot be found, that is an error and not false.
Result<bool> Service::IsUserHasDefaultRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                                   const model::User& user) {
  auto role = store::RolePQStore(*p_.Store).FindRoleNodeByPath(ctx, p_.AdminRolePath);
  if (!role) return Fail(Wrap("failed get role node", role.error()));
  auto has = p_.Store->IsRoleAssignedToUserAndDomain(ctx, user.ID, domain.ID, role->ID);
  if (!has) return Fail(Wrap("failed check exists direct policy", has.error()));
  return *has;
}

Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> Service::GetUsersAndDomainsForPolicy(
    model::DBContext& ctx, int64_t policyID) {
  auto reach = store::RolePQStore(*p_.Store).GetUsersAndDomainsForPolicy(ctx, policyID);
  if (!reach) return Fail(reach.error());
  // Users come first, domains second. Both lists have the same type, so the compiler would not
  // notice them being swapped.
  return std::make_pair(std::move(reach->UserIDs), std::move(reach->DomainIDs));
}

// ---- domains -----------------------------------------------------------------------------------------

Result<std::vector<int64_t>> Service::GetDomainGroupDomainIDs(model::DBContext& ctx, const std::string& path) {
  return store::RolePQStore(*p_.Store).GetDomainGroupDomainIDs(ctx, path);
}

Error Service::UpdateDomainNodeNameByDomainId(model::DBContext& ctx, int64_t domainID, const std::string& name) {
  return store::RolePQStore(*p_.Store).UpdateDomainNodeNameByDomainId(ctx, domainID, name);
}

Result<std::vector<int64_t>> Service::ListUsersWithRightsInDomain(model::DBContext& ctx, int64_t domainID) {
  return store::RolePQStore(*p_.Store).ListUserIDsOfDomainDirectPolicies(ctx, domainID);
}

Error Service::DeleteDomainRelatedInfo(model::DBContext& ctx, int64_t domainID) {
  store::RolePQStore roles(*p_.Store);
  if (auto err = roles.MarkDomainAllVMSRolesDeleted(ctx, domainID)) {
    return Errorf("failed mark all vmw roles as deleted for domain id {}: {}", domainID, err);
  }
  // The node is read before it is removed, because its id is needed for the request value
  // afterwards.
  auto leaf = roles.FindDomainNodeByDomainID(ctx, domainID);
  if (!leaf) return Errorf("failed find domain node by id {}: {}", domainID, leaf.error());
  if (auto err = roles.DeleteDomainNodeByDomain(ctx, domainID)) {
    return Errorf("failed delete domain node by id {}: {}", domainID, err);
  }
  // Set only after the removal has succeeded, so a caller never finds the id of a node that is
  // still in place.
  ctx.AddValueToContext(kDomainNodeIDKey, leaf->ID);
  return {};
}

}  // namespace zc::services::domainrole
