// What people are shown of the trees and policies: the whole trees for viewers of all policies,
// only what their own policies in force reach for everybody else, the search over node names, the
// domain tree with its extra fields, and the policy list by viewer.
#include <algorithm>
#include <set>

#include "access_fixture.h"

namespace zc::service::role::testing {
namespace {

using Ids = std::set<int64_t>;

// Every node of a user tree, each before its children.
void Collect(const dr::UserNode& n, std::vector<std::string>& paths) {
  paths.push_back(n.Path);
  for (const auto& c : n.Children) Collect(*c, paths);
}
void Collect(const dr::DomainNodeWithAdditionalData& n, std::vector<const dr::DomainNodeWithAdditionalData*>& out) {
  out.push_back(&n);
  for (const auto& c : n.Childs) Collect(c, out);
}
std::vector<const dr::DomainNodeWithAdditionalData*> Flat(const std::vector<dr::DomainNodeWithAdditionalData>& forest) {
  std::vector<const dr::DomainNodeWithAdditionalData*> out;
  for (const auto& n : forest) Collect(n, out);
  return out;
}
const dr::DomainNodeWithAdditionalData* Find(const std::vector<dr::DomainNodeWithAdditionalData>& forest, int64_t id) {
  for (const auto* n : Flat(forest)) {
    if (n->DomainNode.ID == id) return n;
  }
  return nullptr;
}
template <class Node>
std::vector<std::string> Paths(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Path);
  return out;
}
template <class Node>
Ids IdsOf(const std::vector<Node>& nodes) {
  Ids out;
  for (const auto& n : nodes) {
    if constexpr (requires { n.DomainNode; }) {
      out.insert(n.DomainNode.ID);
    } else {
      out.insert(n.ID);
    }
  }
  return out;
}

class ViewsTest : public AccessTest {};

TEST_F(ViewsTest, WholeTreesOnlyForViewersOfAllPolicies) {
  const std::string refused = "user.has.not.required.global.permission";
  struct Viewer {
    int64_t id;
    bool allowed;
  };
  // Viewers (viewDomainPolices), editors (editDomainPolices), the administrator; a manager of
  // policies on a domain, a user holding nothing.
  for (auto [id, allowed] : {Viewer{kVic, true}, Viewer{kEd, true}, Viewer{kRoot, true}, Viewer{kAnn, false},
                             Viewer{kNobody, false}}) {
    SCOPED_TRACE(id);
    auto ctx = Ctx();
    auto users = R().GetUserNodeTreeBranch(*ctx, U(id));
    auto parents = R().GetUserNodeParents(*ctx, U(id), kCidNode);
    auto domainParents = R().GetDomainNodeParentsBasedOnUserGlobalPermissions(*ctx, U(id), kD2Node);
    auto found = R().GetUserDomainNodesBasedOnGlobalPermissions(*ctx, U(id), "north");
    auto tree = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserGlobalPermissions(*ctx, U(id), {});
    if (!allowed) {
      for (const Error& err : {ErrOf(users), ErrOf(parents), ErrOf(domainParents), ErrOf(found), ErrOf(tree)}) {
        EXPECT_EQ(Key(err), refused);
        EXPECT_EQ(err.Message().find("viewDomainPolices\""), std::string::npos);
      }
      // The user-tree forms answer the check's error as it is.
      EXPECT_EQ(ErrOf(users).Message(), apperror::ErrUserHasNotRequiredGlobalPermission().Message());
      continue;
    }
    ASSERT_TRUE(users) << ErrOf(users).Message();
    std::vector<std::string> all;
    Collect(*users, all);
    EXPECT_EQ(all.front(), "1");
    EXPECT_EQ(static_cast<int64_t>(all.size()), Int("SELECT count(*) FROM user_nodes WHERE history_time IS NULL"));
    // Children by name: under Ops the group Night before bob's node, cid below Night.
    std::vector<std::string> ops;
    for (const auto& c : users->Children) {
      if (c->ID == kOps) {
        for (const auto& cc : c->Children) ops.push_back(cc->Path);
        ASSERT_FALSE(c->Children.empty());
        EXPECT_EQ(c->Children.back()->Children.size(), 0u);
      }
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"1.2.1", "1.2.u102", "1.2.u109"}));

    ASSERT_TRUE(parents) << ErrOf(parents).Message();
    EXPECT_EQ(Paths(*parents), (std::vector<std::string>{"1", "1.2", "1.2.1", "1.2.1.u103"}));
    ASSERT_TRUE(domainParents) << ErrOf(domainParents).Message();
    EXPECT_EQ(Paths(*domainParents), (std::vector<std::string>{"1", "1.1", "1.1.2", "1.1.2.d2"}));

    ASSERT_TRUE(found) << ErrOf(found).Message();
    EXPECT_EQ(IdsOf(found->DomainNodes), (Ids{kNorth, kNorthEast, kD1Node, kD2Node}));
    // The shortest name first.
    EXPECT_EQ(found->DomainNodes.front().ID, kNorth);

    ASSERT_TRUE(tree) << ErrOf(tree).Message();
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ(tree->front().DomainNode.Path, "1");
    EXPECT_EQ(static_cast<int64_t>(Flat(*tree).size()),
              Int("SELECT count(*) FROM domain_nodes WHERE history_time IS NULL"));
  }
}

TEST_F(ViewsTest, ParentsAndTheirEnds) {
  auto ctx = Ctx();
  auto root = R().GetUserNodeParents(*ctx, U(kVic), 1);
  ASSERT_TRUE(root) << ErrOf(root).Message();
  EXPECT_EQ(Paths(*root), std::vector<std::string>{"1"});
  // A removed node is not found; a removed parent is left out of the chain.
  Exec("UPDATE user_nodes SET history_time = now() WHERE id = 33");
  EXPECT_EQ(ErrOf(R().GetUserNodeParents(*ctx, U(kVic), kBobNode)).Message(), "entry not found in store");
  Exec("UPDATE domain_nodes SET history_time = now() WHERE id = 12");
  auto gap = R().GetDomainNodeParentsBasedOnUserGlobalPermissions(*ctx, U(kVic), kD2Node);
  ASSERT_TRUE(gap) << ErrOf(gap).Message();
  EXPECT_EQ(Paths(*gap), (std::vector<std::string>{"1", "1.1", "1.1.2.d2"}));
  for (int64_t missing : {int64_t{12}, int64_t{9999}}) {
    EXPECT_EQ(ErrOf(R().GetDomainNodeParentsBasedOnUserGlobalPermissions(*ctx, U(kVic), missing)).Message(),
              "domain.node.with.specified.ID.was.not.found");
    EXPECT_EQ(ErrOf(R().GetDomainNodeParentsBasedOnUserDomainPermissions(*ctx, U(kAnn), missing)).Message(),
              "domain.node.with.specified.ID.was.not.found");
  }
}

TEST_F(ViewsTest, OthersSeeWhatTheirOwnPoliciesReach) {
  struct Case {
    const char* name;
    int64_t viewer;
    Ids tops;          // the visible top nodes
    Ids seen;          // every node of the view
    std::vector<std::string> parentsOfD2;
  };
  const std::vector<Case> cases = {
      {"a manager of a group sees it whole", kAnn, {kNorth}, {kNorth, kD1Node, kNorthEast, kD2Node},
       {"1.1", "1.1.2", "1.1.2.d2"}},
      {"a user with two nodes sees what either reaches", kHal, {kNorthEast, kEast},
       {kNorthEast, kD2Node, kEast, kD3Node, kD4Node}, {"1.1.2", "1.1.2.d2"}},
      {"a policy on a group and another below it give one top", kAll, {kNorth},
       {kNorth, kD1Node, kNorthEast, kD2Node}, {"1.1", "1.1.2", "1.1.2.d2"}},
      {"a role without permissions still shows its domain", kEmp, {kD7Node}, {kD7Node}, {}},
      {"no policy: nothing", kNobody, {}, {}, {}},
      {"an ended policy shows nothing", kGus, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Ctx();
    auto tree = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(*ctx, U(c.viewer), {});
    ASSERT_TRUE(tree) << ErrOf(tree).Message();
    Ids tops;
    for (const auto& t : *tree) tops.insert(t.DomainNode.ID);
    EXPECT_EQ(tops, c.tops);
    Ids seen;
    for (const auto* n : Flat(*tree)) seen.insert(n->DomainNode.ID);
    EXPECT_EQ(seen, c.seen);
    auto parents = R().GetDomainNodeParentsBasedOnUserDomainPermissions(*ctx, U(c.viewer), kD2Node);
    ASSERT_TRUE(parents) << ErrOf(parents).Message();
    EXPECT_EQ(Paths(*parents), c.parentsOfD2);
    // The search looks among the visible nodes only.
    auto found = R().GetUserDomainNodesBasedOnDomainPermissions(*ctx, U(c.viewer), "north");
    ASSERT_TRUE(found) << ErrOf(found).Message();
    EXPECT_TRUE(found->UserNodes.empty());
    for (const auto& n : found->DomainNodes) EXPECT_TRUE(c.seen.contains(n.ID)) << n.Path;
  }
  // Hal: the search finds North-East and its domain, never North.
  auto hal = R().GetUserDomainNodesBasedOnDomainPermissions(*Ctx(), U(kHal), "north");
  EXPECT_EQ(IdsOf(hal->DomainNodes), (Ids{kNorthEast, kD2Node}));
  // A removed user node reaches nothing any more: hal keeps what his group Staff reaches.
  Exec("UPDATE user_nodes SET history_time = now() WHERE id = 42");
  auto after = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(*Ctx(), U(kHal), {});
  ASSERT_TRUE(after) << ErrOf(after).Message();
  EXPECT_EQ(IdsOf(*after), Ids{kNorthEast});
  // A hidden policy node hides what lies below it.
  Exec("UPDATE domain_nodes SET is_hidden = true WHERE id = 10");
  auto hidden = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(*Ctx(), U(kAnn), {});
  ASSERT_TRUE(hidden) << ErrOf(hidden).Message();
  EXPECT_TRUE(hidden->empty());
}

TEST_F(ViewsTest, SearchMatchesTheOtherKeyboardLayoutAndLiteralCharacters) {
  auto ctx = Ctx();
  // "north" typed on a Russian layout.
  auto typed = R().GetUserDomainNodesBasedOnGlobalPermissions(*ctx, U(kVic), "тщкер");
  ASSERT_TRUE(typed) << ErrOf(typed).Message();
  EXPECT_EQ(IdsOf(typed->DomainNodes), (Ids{kNorth, kNorthEast, kD1Node, kD2Node}));
  // User nodes match by the node's name and the user's name, any case.
  auto users = R().GetUserDomainNodesBasedOnGlobalPermissions(*ctx, U(kVic), "HAL");
  ASSERT_TRUE(users) << ErrOf(users).Message();
  EXPECT_EQ(IdsOf(users->UserNodes), (Ids{kHalNode, kHalSecond}));
  // Pattern characters are taken literally; an empty text matches every node, ten at most.
  for (const char* text : {".*", "(", "[a-z]", "%", "\\"}) {
    auto odd = R().GetUserDomainNodesBasedOnGlobalPermissions(*ctx, U(kVic), text);
    ASSERT_TRUE(odd) << text << ": " << ErrOf(odd).Message();
    EXPECT_TRUE(odd->DomainNodes.empty()) << text;
  }
  auto every = R().GetUserDomainNodesBasedOnGlobalPermissions(*ctx, U(kVic), "");
  ASSERT_TRUE(every) << ErrOf(every).Message();
  EXPECT_EQ(every->DomainNodes.size(), 10u);
  EXPECT_EQ(every->UserNodes.size(), 10u);
}

TEST_F(ViewsTest, DomainTreeCarriesTypesCoordinatesAndTheViewersPermissions) {
  Exec("UPDATE domain SET coordinates = point(52.25, 4.5) WHERE id = 1");
  auto ctx = Ctx();
  // Without extra fields: the types alone.
  auto plain = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(*ctx, U(kAnn), {});
  ASSERT_TRUE(plain) << ErrOf(plain).Message();
  const auto* d1 = Find(*plain, kD1Node);
  const auto* d2 = Find(*plain, kD2Node);
  const auto* north = Find(*plain, kNorth);
  ASSERT_TRUE(d1 && d2 && north);
  EXPECT_EQ(d1->DomainData->Type, "vms/managed");
  EXPECT_EQ(d2->DomainData->Type, "vms/on-site");
  EXPECT_EQ(north->DomainData->Type, "");
  EXPECT_FALSE(d1->DomainData->Coordinates);
  EXPECT_FALSE(d1->DomainData->DomainLinksData);
  EXPECT_FALSE(d1->IsOnline());
  // The viewer's permissions on each node: ann manages North, and through her role the nodes
  // below; the children are in name order.
  ASSERT_TRUE(north->UserDomainNodePermissions);
  EXPECT_TRUE(north->UserDomainNodePermissions->contains("managePolicies"));
  ASSERT_TRUE(d2->UserDomainNodePermissions);
  EXPECT_TRUE(d2->UserDomainNodePermissions->contains("share"));
  ASSERT_EQ(north->Childs.size(), 2u);
  EXPECT_EQ(north->Childs[0].DomainNode.Name, "North-East");
  EXPECT_EQ(north->Childs[1].DomainNode.Name, "d-north");

  auto located = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(
      *ctx, U(kAnn), {.FillCoordinates = true, .FillLinks = std::nullopt});
  ASSERT_TRUE(located) << ErrOf(located).Message();
  ASSERT_TRUE(Find(*located, kD1Node)->DomainData->Coordinates);
  EXPECT_DOUBLE_EQ(Find(*located, kD1Node)->DomainData->Coordinates->Lat, 52.25);
  EXPECT_DOUBLE_EQ(Find(*located, kD1Node)->DomainData->Coordinates->Lng, 4.5);
  EXPECT_FALSE(Find(*located, kD2Node)->DomainData->Coordinates);

  // A viewer of all policies: his permissions are those his own policies give, none elsewhere.
  auto whole = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserGlobalPermissions(*ctx, U(kVic), {});
  ASSERT_TRUE(whole) << ErrOf(whole).Message();
  for (const auto* n : Flat(*whole)) EXPECT_FALSE(n->UserDomainNodePermissions) << n->DomainNode.Path;
}

TEST_F(ViewsTest, TheServiceDomainIsShownNowhere) {
  Exec("INSERT INTO domain (id, create_time, name, mm_size, type, is_service) "
       "VALUES (8, now(), 'service', 0, 'vms/on-site', true)");
  Exec("INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (20, '1.1.d8', 'service', 8, true)");
  Exec("INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, "
       "from_time) VALUES (31, 20, 1, '1.1.u101', '1.1.d8', now() - interval '1 day')");
  auto ctx = Ctx();
  auto whole = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserGlobalPermissions(*ctx, U(kVic), {});
  ASSERT_TRUE(whole) << ErrOf(whole).Message();
  EXPECT_FALSE(Find(*whole, 20));
  auto own = R().GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(*ctx, U(kAnn), {});
  ASSERT_TRUE(own) << ErrOf(own).Message();
  EXPECT_FALSE(Find(*own, 20));
  EXPECT_EQ(ErrOf(R().GetDomainNodeParentsBasedOnUserGlobalPermissions(*ctx, U(kVic), 20)).Message(),
            "domain.node.with.specified.ID.was.not.found");
  auto ids = R().GetDomainGroupDomainIDs(*ctx, "1.1");
  ASSERT_TRUE(ids) << ErrOf(ids).Message();
  EXPECT_EQ(Ids(ids->begin(), ids->end()), (Ids{kD1, kD2}));
}

TEST_F(ViewsTest, DomainNodesAUserNodeReaches) {
  auto ctx = Ctx();
  struct Case {
    int64_t node;
    Ids reached;
  };
  // Staff's policy on North-East reaches ann's node below it; Ops reaches East for bob; ann's own
  // policy on North adds North and all below.
  for (const auto& c : {Case{kStaff, {kNorthEast, kD2Node}}, Case{kBobNode, {kEast, kD3Node, kD4Node}},
                        Case{kAnnNode, {kNorth, kD1Node, kNorthEast, kD2Node}}, Case{kStaff + 1000, {}}}) {
    auto got = R().GetDomainNodesIDAffectedByUserNode(*ctx, c.node);
    ASSERT_TRUE(got) << ErrOf(got).Message();
    EXPECT_EQ(Ids(got->begin(), got->end()), c.reached) << c.node;
  }
}

// ---- the policy list -------------------------------------------------------------------------------

std::vector<int64_t> PolicyIDs(const std::vector<dr::PolicyExt>& ps) {
  std::vector<int64_t> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}

TEST_F(ViewsTest, PoliciesListedByWhatTheViewerMaySee) {
  struct Case {
    const char* name;
    int64_t viewer;
    std::optional<int64_t> domainNode, userNode;
    std::string refusal;  // the key of a refusal
    Ids policies;
  };
  const std::vector<Case> cases = {
      {"a viewer of all names nothing", kVic, std::nullopt, std::nullopt, "error.query.params.not.set", {}},
      {"a viewer of all: a user node and its ancestors over every domain", kVic, std::nullopt, kCidNode, "",
       {2, 3}},
      {"a viewer of all: a domain node and its ancestors, every user", kVic, kD1Node, std::nullopt, "", {1, 3, 12}},
      {"a viewer of all: both filters", kVic, kD1Node, kCidNode, "", {3}},
      {"others must name a domain node", kAnn, std::nullopt, kCidNode, "error.query.domain.id.param.is.not.set", {}},
      {"a manager sees the roles at or below his own", kAnn, kD1Node, std::nullopt, "", {1, 3}},
      {"a junior viewer of policies sees his own level and below", kHal, kD2Node, std::nullopt, "", {9}},
      {"without view or manage rights: what reaches his own node", kBob, kD3Node, std::nullopt, "", {2}},
      {"nothing at all", kNobody, kD3Node, std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = R().ListPoliciesExt(*Ctx(), U(c.viewer), c.domainNode, c.userNode, {});
    if (!c.refusal.empty()) {
      EXPECT_EQ(Key(ErrOf(got)), c.refusal);
      EXPECT_EQ(services::testing::Status(ErrOf(got)), 400);
      continue;
    }
    ASSERT_TRUE(got) << ErrOf(got).Message();
    auto ids = PolicyIDs(*got);
    EXPECT_EQ(Ids(ids.begin(), ids.end()), c.policies);
  }
  // A policy granting a hidden role is never listed.
  Exec("UPDATE role_nodes SET is_hidden = true WHERE id = 21");
  auto hidden = R().ListPoliciesExt(*Ctx(), U(kVic), kD1Node, std::nullopt, {});
  ASSERT_TRUE(hidden) << ErrOf(hidden).Message();
  auto ids = PolicyIDs(*hidden);
  EXPECT_EQ(Ids(ids.begin(), ids.end()), (Ids{1, 12}));
}

TEST_F(ViewsTest, PolicyListSearchAndOrder) {
  auto ctx = Ctx();
  auto list = [&](dr::QueryParams q) {
    auto got = R().ListPoliciesExt(*ctx, U(kVic), kD2Node, std::nullopt, q);
    EXPECT_TRUE(got) << ErrOf(got).Message();
    return got ? PolicyIDs(*got) : std::vector<int64_t>{};
  };
  // On d2 and its ancestors: P1 ann/manager, P9 Staff/junior, P12 all/admin, all three started
  // at the same instant.
  auto plain = list({});
  EXPECT_EQ(Ids(plain.begin(), plain.end()), (Ids{1, 9, 12}));
  Exec("UPDATE policies SET from_time = from_time - interval '1 day' WHERE id = 12");
  EXPECT_EQ(list({}).front(), 12);  // by start, ascending
  EXPECT_EQ(list({.DataType = "user", .RowName = "role", .Order = "desc"}), (std::vector<int64_t>{9, 1, 12}));
  EXPECT_EQ(list({.DataType = "user", .RowName = "role"}), (std::vector<int64_t>{9, 12, 1}));
  EXPECT_EQ(list({.DataType = "domain", .RowName = "username"}).size(), 3u);
  EXPECT_EQ(list({.SearchString = "STAFF"}), std::vector<int64_t>{9});
  EXPECT_EQ(list({.SearchString = "Ann@"}), std::vector<int64_t>{1});
  // The search text is taken literally.
  EXPECT_TRUE(list({.SearchString = "a_n"}).empty());
  EXPECT_TRUE(list({.SearchString = "%"}).empty());
}

TEST_F(ViewsTest, RolePathsAndTheVMSRoleNamesOfDomains) {
  auto ctx = Ctx();
  EXPECT_EQ(*R().ListRolesPathsWithManagePolicies(*ctx, U(kAnn), kD2Node), std::vector<std::string>{"1.2"});
  EXPECT_TRUE(R().ListRolesPathsWithManagePolicies(*ctx, U(kHal), kD2Node)->empty());
  EXPECT_EQ(*R().ListRolesPathsWithViewOrManagePolicies(*ctx, U(kHal), kD2Node), std::vector<std::string>{"1.2.1"});

  // One live row per domain and name: asked twice, the same row; marked deleted, a new one.
  auto first = R().GetOrCreateVMSRoleNamesByDomain(*ctx, kD1, "guard");
  ASSERT_TRUE(first) << ErrOf(first).Message();
  EXPECT_EQ(R().GetOrCreateVMSRoleNamesByDomain(*ctx, kD1, "guard")->ID, first->ID);
  EXPECT_EQ(R().GetVMSRoleByDomainAndName(*ctx, kD1, "guard")->ID, first->ID);
  EXPECT_EQ(ErrOf(R().GetVMSRoleByDomainAndName(*ctx, kD1, "Guard")).Message(), "entry not found in store");
  auto both = R().GetVMSRoleNamesByDomains(*ctx, {D(kD1), D(kD2)}, "guard");
  ASSERT_TRUE(both) << ErrOf(both).Message();
  EXPECT_EQ(both->at(kD1).ID, first->ID);
  EXPECT_EQ(both->at(kD2).DomainID, kD2);
  ASSERT_FALSE(R().MarkDomainVMSRolesDeleted(*ctx, kD1));
  EXPECT_EQ(ErrOf(R().GetVMSRoleByDomainAndName(*ctx, kD1, "guard")).Message(), "entry not found in store");
  auto again = R().GetOrCreateVMSRoleNamesByDomain(*ctx, kD1, "guard");
  ASSERT_TRUE(again) << ErrOf(again).Message();
  EXPECT_NE(again->ID, first->ID);
  EXPECT_EQ(R().GetVMSRoleByDomainAndName(*ctx, kD2, "guard")->ID, both->at(kD2).ID);

  EXPECT_TRUE(*R().IsVMSRoleBasedOnRerozDomainRole(*ctx, kManager, "manager"));
  EXPECT_FALSE(*R().IsVMSRoleBasedOnRerozDomainRole(*ctx, kManager, "Manager"));
  EXPECT_FALSE(*R().IsVMSRoleBasedOnRerozDomainRole(*ctx, kGone, "gone"));
}

}  // namespace
}  // namespace zc::service::role::testing
