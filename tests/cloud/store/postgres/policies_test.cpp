// Policies, their time rule and exclusion constraint, and the direct policies kept in step.
#include <algorithm>
#include <set>

#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;
using Pair = std::tuple<int64_t, int64_t, int64_t, int64_t>;  // policy, user, domain, role

// Checks the policy store against a real PostgreSQL schema: which instants a policy covers, which
// policies may stand side by side, and which rows of direct_policies follow from them. Tests act
// through Roles() or S(), then read the outcome back through a lookup at a chosen instant or
// straight from the tables with DirectOf and raw SQL. Times are offsets from Now(), so edges can
// be hit to the second. Several cases insert the same ids and node pairs again, so they depend on
// each Case starting from the fixture's data.
class PoliciesTest : public IdentityTest {
 protected:
  // Reads the table with plain SQL rather than through the store, so a wrong store read cannot
  // hide wrong rows. The set makes the comparison independent of row order; a repeated quadruple
  // would count once.
  std::set<Pair> DirectOf(int64_t policy) {
    auto rows = R().Select<Pair>(pg::Statement::Dynamic(
        "SELECT policy_id, user_id, domain_id, role_id FROM direct_policies WHERE policy_id = " +
        std::to_string(policy)));
    EXPECT_TRUE(rows) << Msg(ErrOf(rows));
    return std::set<Pair>(rows->begin(), rows->end());
  }
  // Users 301 and 302 under the user group 1.4 (id 41), domains 204..206 under the domain group
  // 1.4 (id 42).
  void TwoByThree() {
    // Users and domains go in before the tree nodes that name them. Group nodes carry a NULL
    // user_id or domain_id, so they contribute no user or domain themselves. Ids 42 and 43 exist
    // in both trees: 42 is the leaf of user 301 in user_nodes but the group in domain_nodes.
    Sql("INSERT INTO users (id, name, password, email, zn_password, locale) VALUES"
        " (301, 'U1', 'h', 'u1@example.com', '', 'en'), (302, 'U2', 'h', 'u2@example.com', '', 'en');"
        "INSERT INTO user_nodes (id, path, name, user_id) VALUES (41, '1.4', 'Group', NULL),"
        " (42, '1.4.u301', 'u1', 301), (43, '1.4.u302', 'u2', 302);"
        "INSERT INTO domain (id, create_time, name, mm_size) VALUES (204, now(), 'd4', 0), (205, now(), 'd5', 0),"
        " (206, now(), 'd6', 0);"
        "INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (42, '1.4', 'DGroup', NULL),"
        " (43, '1.4.d204', 'd4', 204), (44, '1.4.d205', 'd5', 205), (45, '1.4.d206', 'd6', 206)");
  }
};

TEST_F(PoliciesTest, TheFixtureHoldsTheDirectPoliciesOfCurrentPolicies) {
  Case("policies reach the users and domains below their nodes; ended ones reach nobody", [&] {
    // The policy sits on user path 1.1 and domain path 1.1. Ann at 1.1.u102 and Bob one level
    // deeper at 1.1.1.u103 both fall under it, with one domain below, giving 2 x 1 rows. Depth
    // below the node does not matter.
    EXPECT_EQ(DirectOf(P().Staff),
              (std::set<Pair>{{P().Staff, kAnn, kNorth1, kOperator}, {P().Staff, kBob, kNorth1, kOperator}}));
    EXPECT_EQ(DirectOf(P().Admin), (std::set<Pair>{{P().Admin, kAdmin, kNorth1, kAdminRole},
                                                   {P().Admin, kAdmin, kSouth2, kAdminRole},
                                                   {P().Admin, kAdmin, kService, kAdminRole}}));
    // The old policy ends at the very instant the new one starts, on the same pair of nodes.
    // Because the end is exclusive, only the new one may have rows here.
    EXPECT_TRUE(DirectOf(P().Old).empty());
    EXPECT_EQ(DirectOf(P().New), (std::set<Pair>{{P().New, kCid, kSouth2, kGuard}}));
  });
}

TEST_F(PoliciesTest, TheHalfOpenTimeRule) {
  const auto ten = Now() + 24h;
  // Each row asks about one instant of the range from ten to ten + 2h. The start belongs to the
  // range and the end does not, so ten + 2h - 1s is found while ten + 2h is not.
  struct At {
    const char* name;
    model::Time at;
    bool found;
  } cases[] = {
      {"at its start", ten, true},
      {"a second before its end", ten + 2h - 1s, true},
      {"at its end", ten + 2h, false},
      {"a second before its start", ten - 1s, false},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      auto p = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kViewer, ten, ten + 2h);
      ASSERT_TRUE(Roles().InsertPolicy(Ctx(), p));
      // The lookup takes its instant as an argument, so a policy lying a day ahead can be probed
      // without moving the fixture's clock.
      auto got = Roles().FindExistedPolicy(Ctx(), c.at, kSouth2Node, kNight);
      EXPECT_EQ(bool(got), c.found) << Msg(ErrOf(got));
      if (got) EXPECT_EQ(got->ID, p.ID);
    });
  }
  Case("an open policy is in force from its start on", [&] {
    // A policy without an end must match however far ahead the instant lies, here fifty years. The
    // next line steps back 31 days, to before its start, because an open end must not open the
    // start as well.
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() + 24h * 365 * 50, kNorth, kStaff)->ID, P().Staff);
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() - 24h * 31, kNorth, kStaff).error(), ErrEntryNotFound());
  });
  Case("the fixture's touching policies: the old one ends now, the new one starts now", [&] {
    // Both ranges touch Now(). If the end were inclusive, two policies would match this instant;
    // with the half-open rule exactly one does, and one second earlier it is the other.
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now(), kSouth2Node, kContractors)->ID, P().New);
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() - 1s, kSouth2Node, kContractors)->ID, P().Old);
  });
}

TEST_F(PoliciesTest, OverlapIsRefusedAndAdjacencyAccepted) {
  const auto t = Now() + 48h;
  // A second range to try against a first one running from t to t + 2h; an empty `to` means no
  // end. From t - 2h to t shares no instant with the first, so it is accepted, while t + 1h to t +
  // 3h shares the hour up to t + 2h and is refused.
  struct Second {
    const char* name;
    model::Time from;
    std::optional<model::Time> to;
    bool ok;
  } cases[] = {
      {"starts exactly at the first one's end", t + 2h, std::nullopt, true},
      {"ends exactly at the first one's start", t - 2h, t, true},
      {"overlaps its end", t + 1h, t + 3h, false},
      {"lies inside it", t + 30min, t + 1h, false},
      {"open, starting before its end", t + 1h, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      auto first = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kViewer, t, t + 2h);
      ASSERT_TRUE(Roles().InsertPolicy(Ctx(), first));
      // The second policy carries a different role from the first on purpose: a refusal then shows
      // that the role is not part of what makes two policies collide.
      auto second = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kGuard, c.from, c.to);
      auto got = Roles().InsertPolicy(Ctx(), second);
      EXPECT_EQ(bool(got), c.ok) << Msg(ErrOf(got));
      if (!got) {
        // The store puts its own text in front, yet the wrapped error must still reveal the
        // database's cause, so that callers can tell an overlap from other failures and see which
        // constraint refused it.
        EXPECT_EQ(Msg(got.error()).rfind("failed to insert policy: ", 0), 0u);
        EXPECT_TRUE(pg::IsExclusionViolation(got.error()));
        EXPECT_EQ(pg::ConstraintName(got.error()), "policies_no_overlap");
      }
    });
  }
  Case("other user nodes or domain nodes do not collide", [&] {
    // All three are open from t, so their times overlap fully. The first shares its domain node
    // with the second and its user node with the third; only a match on both nodes would collide.
    // Node 1.1.1 lying below 1.1 makes no difference either, since nodes are compared as such and
    // not by their subtree.
    auto a = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kViewer, t);
    auto b = MakePolicy(kStaff, "1.1", kSouth2Node, "1.d202", kViewer, t);
    auto c = MakePolicy(kNight, "1.1.1", kNorth, "1.1", kViewer, t);
    for (auto* p : {&a, &b, &c}) EXPECT_TRUE(Roles().InsertPolicy(Ctx(), *p));
  });
}

TEST_F(PoliciesTest, InsertWritesOneDirectPolicyPerUserAndDomain) {
  Case("a group of two users on a group of three domains gives six rows", [&] {
    TwoByThree();
    // The start lies an hour back so that the policy is already in force; direct rows are written
    // at insert only for a policy in force at that time.
    auto p = MakePolicy(41, "1.4", 42, "1.4", kViewer, Now() - 1h);
    auto reach = Roles().InsertPolicy(Ctx(), p);
    ASSERT_TRUE(reach) << Msg(ErrOf(reach));
    EXPECT_EQ(Sorted(reach->UserIDs), (std::vector<int64_t>{301, 302}));
    EXPECT_EQ(Sorted(reach->DomainIDs), (std::vector<int64_t>{204, 205, 206}));
    std::set<Pair> want;
    for (int64_t u : {301, 302}) {
      // The expected rows can only be built after the insert, because InsertPolicy fills in p.ID.
      for (int64_t d : {204, 205, 206}) want.insert({p.ID, u, d, kViewer});
    }
    EXPECT_EQ(DirectOf(p.ID), want);
  });
  Case("a policy that starts later reaches nobody yet", [&] {
    TwoByThree();
    // One second ahead is enough to count as not started. The policy itself is still stored and
    // gets its id, as the last check of this case shows; only its reach stays empty.
    auto p = MakePolicy(41, "1.4", 42, "1.4", kViewer, Now() + 1s);
    auto reach = Roles().InsertPolicy(Ctx(), p);
    ASSERT_TRUE(reach);
    EXPECT_TRUE(reach->UserIDs.empty());
    EXPECT_TRUE(DirectOf(p.ID).empty());
    EXPECT_GT(p.ID, 0);
  });
  Case("many policies: ids in input order, the reach of the last one", [&] {
    TwoByThree();
    // The two policies cross the reused ids: user node 42 with domain node 43, then user node 43
    // with domain node 42. A mix-up of the two trees would therefore show in the rows.
    std::vector<dr::Policy> ps{MakePolicy(42, "1.4.u301", 43, "1.4.d204", kViewer, Now() - 1h),
                               MakePolicy(43, "1.4.u302", 42, "1.4", kGuard, Now() - 1h)};
    auto reach = Roles().InsertPolicies(Ctx(), ps);
    ASSERT_TRUE(reach) << Msg(ErrOf(reach));
    // The returned reach is not the union over the batch: user 301, reached by the first policy,
    // is absent. A caller that needs everyone must ask for the reach of all the ids.
    EXPECT_EQ(reach->UserIDs, std::vector<int64_t>{302});
    EXPECT_EQ(Sorted(reach->DomainIDs), (std::vector<int64_t>{204, 205, 206}));
    // Reading the user node back by id ties each returned id to its own input element; merely
    // checking that ids were set would miss a swap.
    EXPECT_EQ(Int("SELECT tree_users_id FROM policies WHERE id = " + std::to_string(ps[0].ID)), 42);
    EXPECT_EQ(Int("SELECT tree_users_id FROM policies WHERE id = " + std::to_string(ps[1].ID)), 43);
    EXPECT_EQ(DirectOf(ps[0].ID), (std::set<Pair>{{ps[0].ID, 301, 204, kViewer}}));
    EXPECT_EQ(DirectOf(ps[1].ID).size(), 3u);
    std::vector<dr::Policy> none;
    // An empty batch is a success with an empty reach, unlike DeletePolicies, which reports
    // ErrEmptyList for an empty list.
    auto empty = Roles().InsertPolicies(Ctx(), none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->UserIDs.empty() && empty->DomainIDs.empty());
  });
  Case("a failing batch names its positions and wraps the cause", [&] {
    // Both policies are open from Now() on the same pair of nodes, so the second collides with the
    // first inside the same call. The positions in the message are half-open too: [0:2] covers
    // elements 0 and 1.
    std::vector<dr::Policy> ps{MakePolicy(kNight, "1.1.1", kNorth, "1.1", kViewer, Now()),
                               MakePolicy(kNight, "1.1.1", kNorth, "1.1", kGuard, Now())};
    auto err = ErrOf(Roles().InsertPolicies(Ctx(), ps));
    EXPECT_EQ(Msg(err).rfind("failed to insert policies: failed to insert policies batch [0:2]: ", 0), 0u) << Msg(err);
    EXPECT_TRUE(pg::IsExclusionViolation(err));
  });
}

TEST_F(PoliciesTest, ClosingPolicies) {
  Case("closing at a later instant drops the direct policies at once, the policy stays until then", [&] {
    // The call returns an error value that tests false on success, hence ASSERT_FALSE. The direct
    // rows do not wait for the closing instant: they are gone now, although the lookup still finds
    // the policy 59 minutes ahead and loses it at exactly one hour.
    ASSERT_FALSE(Roles().DeletePolicies(Ctx(), Now() + 1h, {P().Staff}));
    EXPECT_TRUE(DirectOf(P().Staff).empty());
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() + 59min, kNorth, kStaff)->ID, P().Staff);
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() + 1h, kNorth, kStaff).error(), ErrEntryNotFound());
    EXPECT_EQ(Roles().DeletePolicies(Ctx(), Now(), {}), pg::ErrEmptyList());
  });
  Case("a policy that has not started is closed at its start and never comes into force", [&] {
    auto later = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kViewer, Now() + 5h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), later));
    // Closing at Now() would put the end five hours before the start. The end is set to the start
    // instead, which leaves a range holding no instant: nothing is found at Now() + 5h, and a new
    // policy may take the same start on the same nodes.
    ASSERT_FALSE(Roles().DeletePolicies(Ctx(), Now(), {later.ID}));
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() + 5h, kSouth2Node, kNight).error(), ErrEntryNotFound());
    auto next = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kGuard, Now() + 5h);
    EXPECT_TRUE(Roles().InsertPolicy(Ctx(), next)) << "the closed range no longer blocks its time";
  });
  Case("closing the open policies of user nodes leaves ended ones alone", [&] {
    // The end is kept as text and compared after the call, to show that the old policy's to_time
    // was not rewritten even though its user node is in the list.
    auto before = Text("SELECT to_time::text FROM policies WHERE id = " + std::to_string(P().Old));
    // This call takes no instant and closes at Now(): the staff policy is still found one second
    // before and no longer at Now() itself. Its direct rows and those of the new policy go with
    // it, while the admin policy, on another user node, keeps all three of its rows.
    ASSERT_FALSE(Roles().DeletePoliciesByUserNodeIDs(Ctx(), {kContractors, kStaff}));
    EXPECT_EQ(Text("SELECT to_time::text FROM policies WHERE id = " + std::to_string(P().Old)), before);
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() - 1s, kNorth, kStaff)->ID, P().Staff);
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now(), kNorth, kStaff).error(), ErrEntryNotFound());
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now(), kSouth2Node, kContractors).error(), ErrEntryNotFound());
    EXPECT_TRUE(DirectOf(P().Staff).empty());
    EXPECT_TRUE(DirectOf(P().New).empty());
    EXPECT_EQ(DirectOf(P().Admin).size(), 3u);
    EXPECT_FALSE(Roles().DeletePoliciesByUserNodeIDs(Ctx(), {}));
  });
  Case("closing the policies of user nodes on one domain node at an instant", [&] {
    // One second before Now() the policy in force on this pair is the old one, so its end moves
    // back from Now() to Now() - 1s. It is then found at Now() - 2s but not at Now() - 1s, and the
    // new policy keeps its direct row.
    ASSERT_FALSE(Roles().DeletePoliciesByDomainAndUserNodeIDs(Ctx(), Now() - 1s, kSouth2Node, {kContractors}));
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() - 2s, kSouth2Node, kContractors)->ID, P().Old);
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now() - 1s, kSouth2Node, kContractors).error(), ErrEntryNotFound());
    EXPECT_EQ(DirectOf(P().New).size(), 1u) << "the policy in force at that instant was the old one";
    EXPECT_FALSE(Roles().DeletePoliciesByDomainAndUserNodeIDs(Ctx(), Now(), kNorth, {}));
  });
}

TEST_F(PoliciesTest, VmsOverrideRenames) {
  Case("only open policies of the role whose override equals the old name", [&] {
    // Only the first of the four policies should be renamed. Each of the others misses one
    // condition: one has ended, one has a different override, one has none. They share a domain
    // node but sit on different user nodes, so the overlap constraint lets all four in.
    auto open = MakePolicy(kNight, "1.1.1", kSouth2Node, "1.d202", kViewer, Now() - 2h);
    open.VMSRoleNameOverride = "operator";
    auto closed = MakePolicy(kAnnNode, "1.1.u102", kSouth2Node, "1.d202", kViewer, Now() - 2h, Now() - 1h);
    closed.VMSRoleNameOverride = "operator";
    auto other = MakePolicy(kCidNode, "1.2.u104", kSouth2Node, "1.d202", kViewer, Now() - 2h);
    other.VMSRoleNameOverride = "guest";
    auto none = MakePolicy(kAdminNode, "1.u101", kSouth2Node, "1.d202", kViewer, Now() - 2h);
    for (auto* p : {&open, &closed, &other, &none}) ASSERT_TRUE(Roles().InsertPolicy(Ctx(), *p));
    ASSERT_FALSE(Roles().UpdatePoliciesVmsOverrideName(Ctx(), kViewer, "operator", "viewer"));
    auto name = [&](const dr::Policy& p) {
      return Text("SELECT vms_role_name_override FROM policies WHERE id = " + std::to_string(p.ID));
    };
    EXPECT_EQ(name(open), "viewer");
    EXPECT_EQ(name(closed), "operator");
    EXPECT_EQ(name(other), "guest");
    EXPECT_EQ(name(none), "<null>");
  });
}

TEST_F(PoliciesTest, LookupsWithNodes) {
  Case("a policy with its three nodes", [&] {
    auto ext = Roles().FindPolicyExtByID(Ctx(), Now(), P().Staff);
    ASSERT_TRUE(ext) << Msg(ErrOf(ext));
    EXPECT_EQ(ext->UserNode->Path, "1.1");
    EXPECT_EQ(ext->DomainNode->Name, "North");
    EXPECT_EQ(ext->RoleNode->Name, "operator");
    EXPECT_EQ(ext->RoleNode->Permissions, (dr::DomainPerms{"viewWebClient", "viewMediaFiles"}));
    EXPECT_EQ(ext->ToTime, std::nullopt);
    EXPECT_EQ(Roles().FindPolicyExtByID(Ctx(), Now(), P().Old).error(), ErrEntryNotFound());
    // The list lookup leaves out ids without a policy in force instead of failing: three ids go in
    // and two policies come back. The single lookup above answers the same ended policy with
    // ErrEntryNotFound.
    auto many = Roles().FindPolicyExtByIDs(Ctx(), Now(), {P().Staff, P().Admin, P().Old});
    EXPECT_EQ(many->size(), 2u);
    EXPECT_TRUE(Roles().FindPolicyExtByIDs(Ctx(), Now(), {})->empty());
  });
  Case("a hidden role or a soft-deleted user node hides the policy", [&] {
    // The policy row itself stays untouched here; hiding its role node is enough to make the
    // lookup miss it. A set history_time on the user node has the same effect on the admin policy
    // below, in both the lookup by id and the lookup by nodes.
    Sql("UPDATE role_nodes SET is_hidden = true WHERE id = 2");
    EXPECT_EQ(Roles().FindPolicyExtByID(Ctx(), Now(), P().Staff).error(), ErrEntryNotFound());
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 17");
    EXPECT_EQ(Roles().FindPolicyExtByID(Ctx(), Now(), P().Admin).error(), ErrEntryNotFound());
    EXPECT_EQ(Roles().FindExistedPolicy(Ctx(), Now(), kDomainRoot, kAdminNode).error(), ErrEntryNotFound());
  });
  Case("by user and domain: only policies on the user's own node and the domain's own node", [&] {
    // Ann does hold the operator role on this domain, but through the groups above her node and
    // the domain's. This lookup does not climb to parent nodes, so it finds nothing until a policy
    // sits on both leaves.
    EXPECT_EQ(Roles().FindPoliciesByUserAndDomain(Ctx(), Now(), DomainRec(kNorth1), UserRec(kAnn), "operator").error(),
              ErrEntryNotFound());
    auto own = MakePolicy(kCidNode, "1.2.u104", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), own));
    EXPECT_EQ(Roles().FindPoliciesByUserAndDomain(Ctx(), Now(), DomainRec(kNorth1), UserRec(kCid), "viewer")->ID,
              own.ID);
    // The role name is matched with its case: "viewer" finds the policy, "Viewer" does not.
    EXPECT_EQ(Roles().FindPoliciesByUserAndDomain(Ctx(), Now(), DomainRec(kNorth1), UserRec(kCid), "Viewer").error(),
              ErrEntryNotFound());
  });
  Case("current policies placed exactly on a node", [&] {
    // Only Path is filled in, which is all these checks need to find the node.
    dr::UserNode staff;
    staff.Path = "1.1";
    EXPECT_TRUE(*Roles().FindExistedPolicyForUserNode(Ctx(), staff));
    // Node 1.1.1 is covered by the policy on 1.1, yet the answer is false because no current
    // policy is placed on that node itself.
    staff.Path = "1.1.1";
    EXPECT_FALSE(*Roles().FindExistedPolicyForUserNode(Ctx(), staff));
    dr::DomainNode south;
    south.Path = "1.d202";
    EXPECT_TRUE(*Roles().FindExistedPolicyForDomainNode(Ctx(), south));
    // Moves the clock a hundred years on, to show that open policies still count as current. The
    // same variable is then pointed at path 1.1, and removing that domain node turns the answer to
    // false although its policy has not ended.
    Pin(Now() + 24h * 365 * 100);
    south.Path = "1.1";
    EXPECT_TRUE(*Roles().FindExistedPolicyForDomainNode(Ctx(), south));
    Sql("UPDATE domain_nodes SET history_time = now() WHERE id = 21");
    EXPECT_FALSE(*Roles().FindExistedPolicyForDomainNode(Ctx(), south));
  });
}

TEST_F(PoliciesTest, DomainNodesAUserReaches) {
  Case("the top-most live nodes of current policies", [&] {
    auto ann = Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kAnn));
    ASSERT_TRUE(ann) << Msg(ErrOf(ann));
    EXPECT_EQ(ann->size(), 1u);
    EXPECT_EQ(ann->front().ID, kNorth);
    EXPECT_EQ(Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kAdmin))->front().ID, kDomainRoot);
    EXPECT_EQ(Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kCid))->front().ID, kSouth2Node);
    EXPECT_TRUE(Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kDel))->empty());
  });
  Case("a group and a leaf under it give the group; a hidden group gives neither", [&] {
    // Bob now reaches the domain twice, through the group 1.1 and through its leaf 1.1.d201. The
    // leaf is dropped from the result because the group above it already covers it.
    auto leaf = MakePolicy(kBobNode, "1.1.1.u103", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), leaf));
    auto bob = Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kBob));
    ASSERT_EQ(bob->size(), 1u);
    EXPECT_EQ(bob->front().ID, kNorth);
    // With the group hidden, the leaf does not step up in its place, even though Bob has a policy
    // placed directly on it.
    Sql("UPDATE domain_nodes SET is_hidden = true WHERE id = 21");
    EXPECT_TRUE(Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kBob))->empty());
  });
  Case("listed paths that a policy in force at the database's clock reaches", [&] {
    // The paths are given out of order, and the result is expected sorted by path. 1.d202 and
    // 1.d203 lie outside the policy's subtree, and the root 1 lies above it: reach goes downwards
    // only.
    auto got = Roles().FindDomainNodesByPathListIfHasPolicy(Ctx(), UserRec(kAnn),
                                                           {"1.d203", "1.d202", "1.1.d201", "1.1", "1"});
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(std::vector<std::string>({got->at(0).Path, got->at(1).Path}),
              (std::vector<std::string>{"1.1", "1.1.d201"}));
    EXPECT_EQ(got->size(), 2u);
    EXPECT_TRUE(Roles().FindDomainNodesByPathListIfHasPolicy(Ctx(), UserRec(kAnn), {})->empty());
    EXPECT_TRUE(Roles().FindDomainNodesByPathListIfHasPolicy(Ctx(), UserRec(kDel), {"1.1"})->empty());
    // A second live node of the user: either node reaches (no refusal of the statement).
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.2.u102', 'ann again', 102)");
    // Both of Ann's nodes now belong to the same query, but only the one below 1.1 leads to a
    // policy. The path must still come back once.
    auto twice = Roles().FindDomainNodesByPathListIfHasPolicy(Ctx(), UserRec(kAnn), {"1.1"});
    ASSERT_TRUE(twice) << Msg(ErrOf(twice));
    ASSERT_EQ(twice->size(), 1u);
    EXPECT_EQ(twice->front().Path, "1.1");
  });
  Case("a removed user node reaches nothing", [&] {
    ASSERT_FALSE(Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kAnn))->empty());
    Sql("UPDATE user_nodes SET history_time = now() WHERE user_id = 102");
    EXPECT_TRUE(Roles().ListUserDomainNodesIfHasPolicy(Ctx(), UserRec(kAnn))->empty());
    EXPECT_TRUE(Roles().FindDomainNodesByPathListIfHasPolicy(Ctx(), UserRec(kAnn), {"1.1", "1.1.d201"})->empty());
  });
}

// ---- direct policies ------------------------------------------------------------------------------

TEST_F(PoliciesTest, DirectPolicyRows) {
  Case("2500 rows go in batches and again change nothing", [&] {
    Sql("INSERT INTO users (id, name, password, email, zn_password, locale) "
        "SELECT 400 + g, 'u', 'h', 'bulk' || g || '@example.com', '', 'en' FROM generate_series(1, 50) g;"
        "INSERT INTO domain (id, create_time, name, mm_size) SELECT 500 + g, now(), 'd', 0 FROM generate_series(1, 50) g");
    std::vector<dr::DirectPolicy> rows;
    // 50 users times 50 domains gives 2500 rows. They are hung on the ended policy because it has
    // no direct rows of its own, so the count is exactly what was inserted.
    for (int64_t u = 401; u <= 450; ++u) {
      for (int64_t d = 501; d <= 550; ++d) rows.push_back({0, P().Old, u, d, kViewer});
    }
    ASSERT_FALSE(S().insertDirectPoliciesInBatches(Ctx(), rows));
    EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE policy_id = " + std::to_string(P().Old)), 2500);
    // Sending the same rows again must neither fail nor add any, so a repeated write of the same
    // direct policies is harmless to the count.
    ASSERT_FALSE(S().insertDirectPoliciesInBatches(Ctx(), rows));
    EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE policy_id = " + std::to_string(P().Old)), 2500);
    EXPECT_FALSE(S().insertDirectPoliciesInBatches(Ctx(), {}));
  });
  Case("a row naming a missing user fails its batch with the batch text", [&] {
    // The policy, domain and role exist, so the missing user is the only reference that can fail.
    auto err = S().insertDirectPoliciesInBatches(Ctx(), {{0, P().Old, 999999, kNorth1, kViewer}});
    EXPECT_EQ(Msg(err).rfind("failed to insert policies batch: ", 0), 0u) << Msg(err);
    EXPECT_TRUE(pg::IsForeignKeyViolation(err));
  });
  Case("deletes by policy, user and domain; empty lists send nothing", [&] {
    // The three deletes build on each other. Removing Ann leaves Bob's row of the staff policy,
    // removing one domain takes the admin policy from three rows to two, and the delete by policy
    // clears those two.
    ASSERT_FALSE(S().deleteDirectPoliciesByUserIDs(Ctx(), {kAnn}));
    EXPECT_EQ(DirectOf(P().Staff).size(), 1u);
    ASSERT_FALSE(S().deleteDirectPoliciesByDomainIDs(Ctx(), {kService}));
    EXPECT_EQ(DirectOf(P().Admin).size(), 2u);
    ASSERT_FALSE(S().deleteDirectPoliciesByPolicyIDs(Ctx(), {P().Admin}));
    EXPECT_TRUE(DirectOf(P().Admin).empty());
    EXPECT_FALSE(S().deleteDirectPoliciesByUserIDs(Ctx(), {}));
    EXPECT_FALSE(S().deleteDirectPoliciesByDomainIDs(Ctx(), {}));
    EXPECT_FALSE(S().deleteDirectPoliciesByPolicyIDs(Ctx(), {}));
  });
  Case("role checks are per domain", [&] {
    // The three checks differ in one value at a time, first the domain and then the role, so a
    // query that ignored either would be caught.
    EXPECT_TRUE(*S().IsRoleAssignedToUserAndDomain(Ctx(), kAnn, kNorth1, kOperator));
    EXPECT_FALSE(*S().IsRoleAssignedToUserAndDomain(Ctx(), kAnn, kSouth2, kOperator));
    EXPECT_FALSE(*S().IsRoleAssignedToUserAndDomain(Ctx(), kAnn, kNorth1, kViewer));
    auto rows = S().ListDirectPoliciesByUserAndDomain(Ctx(), kAdmin, kSouth2);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().PolicyID, P().Admin);
    EXPECT_EQ(rows->front().RoleNodeID, kAdminRole);
  });
}

TEST_F(PoliciesTest, ReachOfPolicies) {
  Case("an ended policy reaches nobody", [&] {
    auto r = Roles().GetUsersAndDomainsForPolicy(Ctx(), P().Old);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->UserIDs.empty());
    EXPECT_TRUE(r->DomainIDs.empty());
    // An unknown policy id is not an error: it gives the same empty reach as an ended policy, so
    // callers cannot tell the two apart from this result.
    auto missing = Roles().GetUsersAndDomainsForPolicy(Ctx(), 987654);
    EXPECT_TRUE(missing && missing->UserIDs.empty());
  });
  Case("the roots reach every live user and every live domain, hidden ones too", [&] {
    auto p = MakePolicy(kUserRoot, "1", kDomainRoot, "1", kViewer, Now() - 1h);
    // The node has to be removed before the insert, because the reach is worked out there. Cid is
    // accordingly missing from the expected users although the policy sits on the root.
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 16");
    auto reach = Roles().InsertPolicy(Ctx(), p);
    ASSERT_TRUE(reach);
    EXPECT_EQ(Sorted(reach->UserIDs), (std::vector<int64_t>{kAdmin, kAnn, kBob}));
    EXPECT_EQ(Sorted(reach->DomainIDs), (std::vector<int64_t>{kNorth1, kSouth2, kService}));
  });
  Case("several policies: each node once; an empty list fails", [&] {
    // The reaches overlap: the staff and admin policies share one domain, and the admin and new
    // policies share another. Each id must still appear once, and the ended policy adds nothing.
    auto r = Roles().GetUsersAndDomainsForPolicies(Ctx(), {P().Staff, P().Admin, P().New, P().Old});
    ASSERT_TRUE(r) << Msg(ErrOf(r));
    EXPECT_EQ(Sorted(r->UserIDs), (std::vector<int64_t>{kAdmin, kAnn, kBob, kCid}));
    EXPECT_EQ(Sorted(r->DomainIDs), (std::vector<int64_t>{kNorth1, kSouth2, kService}));
    EXPECT_EQ(ErrOf(Roles().GetUsersAndDomainsForPolicies(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("policies that reach a user or a domain", [&] {
    auto forBob = Roles().getPoliciesByUserId(Ctx(), kBob);
    ASSERT_EQ(forBob->size(), 1u);
    EXPECT_EQ(forBob->front().ID, P().Staff);
    // The read by domain goes on counting a removed domain node, so the policies above it are
    // still listed. The read by user differs: there a removed node reaches nothing.
    Sql("UPDATE domain_nodes SET history_time = now() WHERE id = 23");
    EXPECT_EQ(IDsOf(Roles().getPoliciesByDomainId(Ctx(), kSouth2)), Sorted(std::vector<int64_t>{P().Admin, P().New}))
        << "a deleted node still counts";
  });
}

TEST_F(PoliciesTest, ASliceOfUsersReadsThePoliciesEachReadsAlone) {
  // Repeated, deleted and unknown users among them, in no order.
  const std::vector<int64_t> users{kBob, kAdmin, kDel, kAnn, 999, kCid, kBob};
  auto inOrder = [](const std::vector<dr::Policy>& policies) {
    std::vector<int64_t> ids;
    for (const auto& p : policies) ids.push_back(p.ID);
    return ids;
  };
  // Each user's policies in the order of their ids, as the user's own read finds them.
  auto same = [&] {
    // Compares the read for the whole list with one single read per user, so the two queries
    // cannot drift apart. The size is asserted first because the loop indexes the result by the
    // positions of the input. Policies are taken in the order returned, so an unsorted entry fails
    // as well.
    auto slice = Roles().getPoliciesByUserIds(Ctx(), users);
    ASSERT_TRUE(slice) << Msg(ErrOf(slice));
    ASSERT_EQ(slice->size(), users.size());
    for (size_t i = 0; i < users.size(); ++i) {
      EXPECT_EQ(inOrder((*slice)[i]), IDsOf(Roles().getPoliciesByUserId(Ctx(), users[i])))
          << "user " << users[i] << " at " << i;
    }
  };
  Case("the fixture's policies", [&] {
    same();
    EXPECT_EQ(inOrder((*Roles().getPoliciesByUserIds(Ctx(), users))[0]), std::vector<int64_t>{P().Staff});
  });
  Case("a policy above two nodes of a user comes once", [&] {
    // Bob's new node 1.1.u103 joins his existing 1.1.1.u103, both below 1.1. A join over his nodes
    // would meet the staff policy twice, and it must be listed once.
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.1.u103', 'bob again', 103)");
    same();
    EXPECT_EQ(inOrder((*Roles().getPoliciesByUserIds(Ctx(), users))[6]), std::vector<int64_t>{P().Staff});
  });
  Case("a removed node reaches nothing", [&] {
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 14");
    same();
    EXPECT_TRUE((*Roles().getPoliciesByUserIds(Ctx(), users))[3].empty());
  });
  Case("no policy in force: nobody has one", [&] {
    // An end equal to the start makes every range empty, so no instant lies in any of them. This
    // takes all policies out of force without deleting a row or touching the nodes.
    Sql("UPDATE policies SET to_time = from_time");
    same();
    auto slice = Roles().getPoliciesByUserIds(Ctx(), users);
    for (const auto& got : *slice) EXPECT_TRUE(got.empty());
  });
  Case("no users", [&] { EXPECT_TRUE(Roles().getPoliciesByUserIds(Ctx(), {})->empty()); });
}

}  // namespace
}  // namespace zc::store::fixture
