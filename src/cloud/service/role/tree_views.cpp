// The read side of the user and domain trees as people see them: the whole user tree, the parents
// of a node, the search over node names, and the domain tree with each domain's type, coordinates,
// links and the viewer's permissions on every node. Viewers of all policies see the whole trees;
// everybody else sees only what his own policies in force reach. Nothing here writes.
//
// Trees are expanded without recursion (the user tree one level per query), so a deep tree costs
// queries, never stack.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/service/role/internal.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::role {

namespace {

// Shared by the calls in this file that wrap a failed global permission check, so that they report
// it with one text.
constexpr std::string_view kCheckViewPolicesWrap = "fail to check if user have permission viewDomainPolices or editDomainPolices";

// The prefixes of a dotted path, shortest first, the path itself last: 1.2.5 -> 1, 1.2, 1.2.5.
std::vector<std::string> PathPrefixes(const std::string& path) {
  std::vector<std::string> out;
  // The index runs one past the last character, so the end of the path closes the last segment
  // just as a dot closes the others. For "1.2" the dot at 1 gives "1" and the end at 3 gives
  // "1.2". An empty path gives one empty string.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '.') out.push_back(path.substr(0, i));
  }
  return out;
}

bool IsNotFound(const Error& err) { return store::IsPGNoRowsErr(err); }

// "domain.node.with.specified.ID.was.not.found" for a missing node, the text the callers read,
// with a not-found kind under it so that the APIs answer it as the caller's mistake (404); others
// unchanged.
Error DomainNodeNotFound(const Error& err) {
  // Other errors leave here untouched, so a failed query is not reported as a missing node.
  if (!IsNotFound(err)) return err;
  const std::string text = "domain.node.with.specified.ID.was.not.found";
  return WrapWithText(text, {apperror::NewNotFoundError("error.not.found", text, err).Err()});
}

// Every node of the forest, each before its children, depth first.
template <class F>
void Walk(const std::vector<std::shared_ptr<dr::DomainNode>>& forest, F&& visit) {
  // An explicit stack of plain pointers; the forest must stay alive and unchanged until the walk
  // ends. Roots go on in reverse so that the first one is popped first. For roots A (children B,
  // C) and D the visits are A, B, C, D.
  std::vector<const dr::DomainNode*> stack;
  for (auto it = forest.rbegin(); it != forest.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const dr::DomainNode* n = stack.back();
    stack.pop_back();
    visit(*n);
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

// Walk takes a forest of shared pointers, the form in which nodes hold their children. The nodes
// are moved, not copied, so the caller's vector is used up.
std::vector<std::shared_ptr<dr::DomainNode>> Shared(std::vector<dr::DomainNode> nodes) {
  std::vector<std::shared_ptr<dr::DomainNode>> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) out.push_back(std::make_shared<dr::DomainNode>(std::move(n)));
  return out;
}

}  // namespace

// ---- expansion ---------------------------------------------------------------------------------

Error Service::expandUserNode(model::DBContext& ctx, dr::UserNode& root) {
  // The level holds raw pointers into the tree being built. They stay valid because every child is
  // owned by its own shared pointer, so a growing Children vector does not move the nodes.
  std::vector<dr::UserNode*> level{&root};
  while (!level.empty()) {
    std::vector<int64_t> ids;
    for (auto* n : level) ids.push_back(n->ID);
    // One query brings the children of the whole level, keyed by the parent's id. A tree with
    // groups on four levels takes four queries however wide it is.
    auto children = roles().ListUserNodeChildrenByParentIDs(ctx, ids);
    if (!children) return children.error();
    std::vector<dr::UserNode*> next;
    for (auto* n : level) {
      auto it = children->find(n->ID);
      // A group with no entry in the reply is simply left without children.
      if (it == children->end()) continue;
      for (auto& c : it->second) {
        n->Children.push_back(std::make_shared<dr::UserNode>(std::move(c)));
        // Users' own nodes are leaves.
        if (n->Children.back()->IsGroup()) next.push_back(n->Children.back().get());
      }
    }
    // Once a level yields no more groups, next is empty and the loop ends.
    level = std::move(next);
  }
  return {};
}

// Unlike expandUserNode, this asks the store once per group node, not once per level. Children are
// appended to what the node already holds, so the root should come in without them. On an error
// the part read so far stays attached to root.
Error Service::expandDomainNode(model::DBContext& ctx, dr::DomainNode& root) {
  std::vector<dr::DomainNode*> stack{&root};
  while (!stack.empty()) {
    dr::DomainNode* n = stack.back();
    stack.pop_back();
    auto children = roles().ListDomainNodeChildren(ctx, n->ID);
    if (!children) return children.error();
    for (auto& c : *children) n->Children.push_back(std::make_shared<dr::DomainNode>(std::move(c)));
    // Depth first in the children's order; domains' leaves are not expanded.
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) {
      if ((*it)->IsGroup()) stack.push_back(it->get());
    }
  }
  return {};
}

// The starting nodes come from the store by the viewer's policies, and the group nodes among them
// are then filled in below. What hangs under a returned group is expanded without a further policy
// check, since a policy on a group reaches what is beneath it.
Result<std::vector<dr::DomainNode>> Service::visibleTopDomainNodes(model::DBContext& ctx, const model::User& viewer) {
  auto tops = roles().ListUserDomainNodesIfHasPolicy(ctx, viewer);
  if (!tops) return Fail(tops.error());
  for (auto& node : *tops) {
    // A domain's own node is a leaf here and needs no query.
    if (!node.IsGroup()) continue;
    // A node that vanished meanwhile stays unexpanded.
    if (auto err = expandDomainNode(ctx, node); err && !IsNotFound(err)) return Fail(err);
  }
  return std::move(*tops);
}

// ---- the user tree -----------------------------------------------------------------------------

Result<dr::UserNode> Service::GetUserNodeTreeBranch(model::DBContext& ctx, const model::User& viewer) {
  // The global permission is what opens the whole tree: nothing below filters nodes by viewer, so
  // the check has to come first.
  if (auto err = p_.GlobalPerms->CheckUserCanViewDomainPolices(ctx, viewer)) return Fail(err);
  // The root of the user tree has the path "1", and expansion from there reaches every group under
  // it.
  auto root = roles().FindUserNodeByPath(ctx, "1");
  if (!root) return Fail(root.error());
  if (auto err = expandUserNode(ctx, *root)) return Fail(err);
  return std::move(*root);
}

// No walk up the tree is needed, because a node's path already names its ancestors. For a node at
// 1.2.5 the store is asked for 1, 1.2 and 1.2.5, so the node itself is part of the request.
Result<std::vector<dr::UserNode>> Service::GetUserNodeParents(model::DBContext& ctx, const model::User& viewer,
                                                              int64_t id) {
  if (auto err = p_.GlobalPerms->CheckUserCanViewDomainPolices(ctx, viewer)) return Fail(err);
  auto node = roles().FindUserNodeByID(ctx, id);
  if (!node) return Fail(node.error());
  return roles().FindUserNodesByPathList(ctx, PathPrefixes(node->Path));
}

// ---- parents of a domain node --------------------------------------------------------------------

Result<std::vector<dr::DomainNode>> Service::GetDomainNodeParentsBasedOnUserGlobalPermissions(
    model::DBContext& ctx, const model::User& viewer, int64_t id) {
  // From here on the node and its parents are read without regard to the viewer, unlike in the
  // variant based on domain permissions.
  if (auto err = p_.GlobalPerms->CheckUserCanViewDomainPolices(ctx, viewer)) return Fail(Wrap(kCheckViewPolicesWrap, err));
  auto node = roles().FindDomainNodeByID(ctx, id);
  // The raw store error is translated here, so a wrong id is answered as a missing node and not as
  // a failed query.
  if (!node) return Fail(DomainNodeNotFound(node.error()));
  auto parents = roles().FindDomainNodesByPathList(ctx, PathPrefixes(node->Path));
  if (!parents) return Fail(Wrap("failed to find domain nodes by path list", parents.error()));
  return std::move(*parents);
}

// There is no permission check up front: the viewer goes into the query for the parents, and the
// store leaves out path nodes his policies do not reach. The list can therefore have gaps or start
// below the root. The first lookup of the node by id is unfiltered, so a missing node still gives
// the not-found error.
Result<std::vector<dr::DomainNode>> Service::GetDomainNodeParentsBasedOnUserDomainPermissions(
    model::DBContext& ctx, const model::User& viewer, int64_t id) {
  auto node = roles().FindDomainNodeByID(ctx, id);
  if (!node) return Fail(DomainNodeNotFound(node.error()));
  auto parents = roles().FindDomainNodesByPathListIfHasPolicy(ctx, viewer, PathPrefixes(node->Path));
  if (!parents) return Fail(Wrap("fail check if global admin", parents.error()));
  return std::move(*parents);
}

// ---- search ------------------------------------------------------------------------------------

Result<Service::FoundNodes> Service::GetUserDomainNodesBasedOnGlobalPermissions(model::DBContext& ctx,
                                                                               const model::User& viewer,
                                                                               const std::string& search) {
  if (auto err = p_.GlobalPerms->CheckUserCanViewDomainPolices(ctx, viewer)) return Fail(Wrap(kCheckViewPolicesWrap, err));
  // One typed string is turned into a list of variants, and the same list is used for both trees,
  // so users and domains are matched alike.
  const auto variants = kblayout_->GetSearchStringOptions(search);
  FoundNodes found;
  auto users = roles().FindUserNodeByNamePart(ctx, variants);
  if (!users) return Fail(users.error());
  auto domains = roles().FindDomainNodeByNamePart(ctx, variants);
  if (!domains) return Fail(domains.error());
  found.UserNodes = std::move(*users);
  found.DomainNodes = std::move(*domains);
  return found;
}

// Searches domain nodes only: UserNodes stays empty in the result, because a viewer without the
// global permission is not shown the user tree. The search is confined to the node ids found by
// expanding what his policies reach.
Result<Service::FoundNodes> Service::GetUserDomainNodesBasedOnDomainPermissions(model::DBContext& ctx,
                                                                               const model::User& viewer,
                                                                               const std::string& search) {
  const auto variants = kblayout_->GetSearchStringOptions(search);
  auto tops = visibleTopDomainNodes(ctx, viewer);
  if (!tops) return Fail(tops.error());
  std::vector<int64_t> ids;
  // Flattens the visible forest into ids, groups and domains alike, so that a group can be found
  // by name as well. The expanded tree is used up here, since just the ids matter from this point.
  Walk(Shared(std::move(*tops)), [&](const dr::DomainNode& n) { ids.push_back(n.ID); });
  FoundNodes found;
  // With nothing to look for or nowhere to look, the answer is an empty result, not an error, and
  // the store is not asked.
  if (variants.empty() || ids.empty()) return found;
  auto domains = roles().FindDomainNodeByNamePartWithDomainListFilter(ctx, variants, ids);
  if (!domains) return Fail(domains.error());
  found.DomainNodes = std::move(*domains);
  return found;
}

// ---- the domain tree with extra fields --------------------------------------------------------------

Result<std::vector<dr::DomainNodeWithAdditionalData>>
Service::GetDomainTreeBranchesWithExtraFieldsBasedOnUserGlobalPermissions(model::DBContext& ctx,
                                                                         const model::User& viewer,
                                                                         const TreeExtraFields& params) {
  if (auto err = p_.GlobalPerms->CheckUserCanViewDomainPolices(ctx, viewer)) return Fail(Wrap(kCheckViewPolicesWrap, err));
  // The domain tree starts at path "1", like the user tree, so the result holds one root with
  // everything beneath it.
  auto root = roles().FindDomainNodeByPath(ctx, "1");
  if (!root) return Fail(Wrap("fail to get domain tree branch", root.error()));
  if (auto err = expandDomainNode(ctx, *root)) return Fail(Wrap("fail to get domain tree branch", err));
  // The viewer is passed on although he sees the whole tree, because the permissions written on
  // the nodes are his own.
  return withExtraFields(ctx, viewer, {std::move(*root)}, params);
}

Result<std::vector<dr::DomainNodeWithAdditionalData>>
Service::GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(model::DBContext& ctx,
                                                                         const model::User& viewer,
                                                                         const TreeExtraFields& params) {
  auto tops = visibleTopDomainNodes(ctx, viewer);
  if (!tops) {
    // This covers a failure to list the starting nodes. A group that vanishes while it is being
    // expanded does not come here, since visibleTopDomainNodes passes over it.
    if (IsNotFound(tops.error())) {
      return Fail(Wrap("fail in getting domain tree branch",
                       apperror::NewNotFoundError("error.domain.node.not.found", "domain node not found", tops.error())));
    }
    return Fail(Wrap("fail in getting domain tree branch", tops.error()));
  }
  return withExtraFields(ctx, viewer, *tops, params);
}

// Works in two passes over the same forest. The first gathers node and domain ids, so that
// permissions, types, coordinates and links are each fetched in one call. The second builds the
// records and looks the values up in maps. This keeps the number of calls fixed, however many
// nodes the tree has.
Result<std::vector<dr::DomainNodeWithAdditionalData>> Service::withExtraFields(
    model::DBContext& ctx, const model::User& viewer, const std::vector<dr::DomainNode>& forest,
    const TreeExtraFields& params) {
  std::vector<std::shared_ptr<dr::DomainNode>> roots;
  // Copies the root nodes because the forest is const. Their children are held by shared pointers,
  // so the subtrees are shared with the caller's forest and must not be changed here.
  for (const auto& n : forest) roots.push_back(std::make_shared<dr::DomainNode>(n));

  // The domains of the leaves, depth first, and every node.
  std::vector<int64_t> ids;
  std::vector<int64_t> nodeIDs;
  Walk(roots, [&](const dr::DomainNode& n) {
    nodeIDs.push_back(n.ID);
    // Group nodes carry no domain id, so ids may well be shorter than nodeIDs.
    if (n.DomainID) ids.push_back(*n.DomainID);
  });
  // The viewer's permissions on every node, in one read.
  auto perms = p_.DomainPerms->ListUserDomainNodesPerms(ctx, nodeIDs, viewer);
  if (!perms) return Fail(Wrap("failed to get user domain perms while adding perms to domain node", perms.error()));
  std::map<int64_t, std::string> types;
  std::map<int64_t, dr::Point> coordinates;
  std::map<int64_t, dr::DomainLinksData> links;
  // A forest of groups without domains needs none of these reads, and the maps stay empty. Types
  // are read whenever there is a domain; coordinates and links wait for their flags.
  if (!ids.empty()) {
    auto t = p_.Domains->GetDomainsTypes(ctx, ids);
    if (!t) return Fail(t.error());
    types = std::move(*t);
    // A flag that was not given counts as false, so the extra read has to be asked for.
    if (params.FillCoordinates.value_or(false)) {
      auto c = p_.Domains->GetDomainsCoordinates(ctx, ids);
      if (!c) return Fail(c.error());
      coordinates = std::move(*c);
    }
    if (params.FillLinks.value_or(false)) {
      auto l = p_.Domains->GetDomainsLinks(ctx, ids);
      if (!l) return Fail(l.error());
      links = std::move(*l);
    }
  }

  // Each record is sized before its children are filled, so the addresses stay valid.
  std::vector<dr::DomainNodeWithAdditionalData> out(roots.size());
  // Pairs a source node with the record it fills. The record already sits in its parent's Childs,
  // or in out for a root, so nothing has to be moved into place afterwards.
  struct Item {
    const dr::DomainNode* src;
    dr::DomainNodeWithAdditionalData* dst;
  };
  std::vector<Item> stack;
  // Counts down with an unsigned index: the test comes before the decrement takes effect, so two
  // roots give 1 and then 0, and an empty forest skips the body.
  for (size_t i = roots.size(); i-- > 0;) stack.push_back({roots[i].get(), &out[i]});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const dr::DomainNode& n = *it.src;
    auto& rec = *it.dst;
    rec.DomainNode = n;  // its children as expanded
    // Set for groups as well, so a reader of the finished tree finds an object in every record,
    // though its fields may be unset.
    rec.DomainData = std::make_shared<dr::DomainExtraData>();
    if (n.DomainID) {
      const int64_t d = *n.DomainID;
      // Looked up with find, not with an index, so a domain that has no coordinates keeps a null
      // pointer instead of a made-up zero point.
      if (auto c = coordinates.find(d); c != coordinates.end()) {
        rec.DomainData->Coordinates = std::make_shared<dr::Point>(c->second);
      }
      if (auto l = links.find(d); l != links.end()) {
        rec.DomainData->DomainLinksData = std::make_shared<dr::DomainLinksData>(l->second);
      }
      if (auto t = types.find(d); t != types.end()) rec.DomainData->Type = t->second;
    }
    // A node for which the reply has no entry keeps UserDomainNodePermissions unset, which differs
    // from an entry with nothing granted in it.
    if (auto held = perms->find(n.ID); held != perms->end()) {
      rec.UserDomainNodePermissions = std::make_shared<dr::DomainPerms>(std::move(held->second));
    }
    // Childs gets its final size before pointers to its elements go on the stack. Appending to it
    // later could move the records and leave those pointers dangling.
    rec.Childs.resize(n.Children.size());
    for (size_t i = n.Children.size(); i-- > 0;) stack.push_back({n.Children[i].get(), &rec.Childs[i]});
  }
  return out;
}

// ---- ids for other services ----------------------------------------------------------------------

Result<std::vector<int64_t>> Service::GetDomainGroupDomainIDs(model::DBContext& ctx, const std::string& path) {
  return roles().GetDomainGroupDomainIDs(ctx, path);
}

// Takes the id of a user node, not of a user, and the ids returned are those of domain nodes, not
// of domains.
Result<std::vector<int64_t>> Service::GetDomainNodesIDAffectedByUserNode(model::DBContext& ctx, int64_t userNodeID) {
  auto ids = p_.Store->GetDomainNodesIDsAffectedByUserNode(ctx, userNodeID);
  if (!ids) {
    return Fail(Errorf("faieled get domain node ids affected by user node [{}] from store: {}", userNodeID, ids.error()));
  }
  return std::move(*ids);
}

}  // namespace zc::service::role
