// Upkeep of the user and domain trees and the tree queries.
#include <set>

#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// The SQL strings use raw ids of the seeded user tree: 12 is kNight at 1.1.1, 13 is Bob's node at
// 1.1.1.u103, 14 is Ann's at 1.1.u102 and 15 is kContractors at 1.2. Calls that return only an
// error are checked with ASSERT_FALSE, because an empty error converts to false; calls that return
// a value are checked with ASSERT_TRUE.
class TreeUpkeepTest : public IdentityTest {
 protected:
  // Answers false both for a soft-deleted row and for an id that does not exist, so a false result
  // alone does not tell the two apart.
  bool Live(const std::string& table, int64_t id) {
    return Int("SELECT count(*) FROM " + table + " WHERE history_time IS NULL AND id = " + std::to_string(id)) == 1;
  }
};

TEST_F(TreeUpkeepTest, Children) {
  Case("live children by name with the person's names; no grandchildren", [&] {
    // The new names run against the id order: node 14 becomes 'a' and node 12 'b', so Ann's node
    // must come first. An answer in id order would fail.
    Sql("UPDATE user_nodes SET name = 'b' WHERE id = 12; UPDATE user_nodes SET name = 'a' WHERE id = 14;"
        "INSERT INTO user_nodes (path, name, history_time) VALUES ('1.1.5', '0 deleted', now())");
    auto kids = Roles().ListUserNodeChildren(Ctx(), kStaff);
    ASSERT_TRUE(kids) << Msg(ErrOf(kids));
    ASSERT_EQ(kids->size(), 2u);
    EXPECT_EQ(kids->at(0).Path, "1.1.u102");
    EXPECT_EQ(kids->at(0).UserName, std::optional<std::string>("Anna"));
    EXPECT_EQ(kids->at(0).UserSurname, std::optional<std::string>("Ant"));
    EXPECT_EQ(kids->at(1).Path, "1.1.1");
    EXPECT_EQ(kids->at(1).UserName, std::nullopt);
    // An unknown parent gives an empty list, not an error.
    EXPECT_TRUE(Roles().ListUserNodeChildren(Ctx(), 987654)->empty());
  });
  Case("children of several parents, grouped and ordered", [&] {
    Sql("UPDATE user_nodes SET name = 'b' WHERE id = 12; UPDATE user_nodes SET name = 'a' WHERE id = 14");
    EXPECT_TRUE(Roles().ListUserNodeChildrenByParentIDs(Ctx(), {})->empty());
    auto by = Roles().ListUserNodeChildrenByParentIDs(Ctx(), {kStaff, kContractors, kBobNode});
    ASSERT_TRUE(by) << Msg(ErrOf(by));
    // Three parents are asked for but the map has two keys: Bob's node has no children, so it gets
    // no entry at all, and at() on it would throw.
    ASSERT_EQ(by->size(), 2u);
    EXPECT_EQ(by->at(kStaff).size(), 2u);
    EXPECT_EQ(by->at(kStaff).front().Name, "a");
    EXPECT_EQ(by->at(kStaff).back().Name, "b");
    EXPECT_EQ(by->at(kContractors).front().UserName, std::optional<std::string>("Cid"));
  });
}

TEST_F(TreeUpkeepTest, Renames) {
  Case("a group rename touches that row, live or not", [&] {
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 12");
    ASSERT_FALSE(Roles().UpdateUserGroupName(Ctx(), kNight, "Late shift"));
    EXPECT_EQ(Text("SELECT name FROM user_nodes WHERE id = 12"), "Late shift");
  });
  Case("renaming a user's nodes leaves rows that already bear the name", [&] {
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.2.u102', 'Anna A.', 102)");
    // PostgreSQL stamps each row version with the id of the transaction that wrote it, and an
    // UPDATE writes a new version even if the value stays the same. The later comparison of xmin
    // therefore looks for a skipped row, which the name alone could not show.
    const auto before = Text("SELECT xmin::text FROM user_nodes WHERE path = '1.2.u102'");
    ASSERT_FALSE(Roles().UpdateUserNodeNameByUserID(Ctx(), kAnn, "Anna A."));
    EXPECT_EQ(Text("SELECT name FROM user_nodes WHERE id = 14"), "Anna A.");
    EXPECT_EQ(Text("SELECT xmin::text FROM user_nodes WHERE path = '1.2.u102'"), before) << "not rewritten";
  });
}

TEST_F(TreeUpkeepTest, SubtreeMovesKeepDescendantsAndRebuildDirectPolicies) {
  Case("1.2 to 1.5.2 turns 1.2.7 into 1.5.2.7 and leaves 1.22 alone", [&] {
    Sql("INSERT INTO user_nodes (path, name) VALUES ('1.2.7', 'seven'), ('1.22', 'twenty-two'), ('1.5', 'five');"
        "INSERT INTO user_nodes (path, name, history_time) VALUES ('1.2.7.3', 'gone', now())");
    dr::UserNode contractors;
    contractors.ID = kContractors;
    // Path is the node's current place; the new one is the separate last argument.
    contractors.Path = "1.2";
    auto moved = Roles().UpdateUserNodeParent(Ctx(), contractors, "1.5.2");
    ASSERT_TRUE(moved) << Msg(ErrOf(moved));
    EXPECT_EQ(moved->Path, "1.5.2");
    EXPECT_EQ(moved->ID, kContractors);
    auto paths = R().Select<std::string>(pg::Statement::Dynamic(
        "SELECT path::text FROM user_nodes WHERE name IN ('seven', 'twenty-two', 'gone', 'cid@example.com') "
        "ORDER BY path"));
    EXPECT_EQ(*paths, (std::vector<std::string>{"1.22", "1.5.2.7", "1.5.2.7.3", "1.5.2.u104"}));
    // Policies keep their own copy of the user node's path, so a move has to rewrite it along with
    // the tree.
    EXPECT_EQ(Text("SELECT user_node_path::text FROM policies WHERE id = " + std::to_string(P().New)), "1.5.2");
    EXPECT_EQ(DirectOfUser(kCid), (std::set<std::pair<int64_t, int64_t>>{{kSouth2, kGuard}}));
  });
  Case("a moved group takes its people's direct policies along", [&] {
    dr::UserNode night;
    night.ID = kNight;
    night.Path = "1.1.1";
    ASSERT_TRUE(Roles().UpdateUserNodeParent(Ctx(), night, "1.2.1"));
    EXPECT_EQ(Text("SELECT path::text FROM user_nodes WHERE id = 13"), "1.2.1.u103");
    // Under 1.2 Bob inherits the grant of Contractors, the same pair Cid holds, and loses what
    // came from Staff. Ann's node stays at 1.1.u102, so her set must not change.
    EXPECT_EQ(DirectOfUser(kBob), (std::set<std::pair<int64_t, int64_t>>{{kSouth2, kGuard}}));
    EXPECT_EQ(DirectOfUser(kAnn), (std::set<std::pair<int64_t, int64_t>>{{kNorth1, kOperator}}));
  });
  Case("a deleted node cannot be answered after the move", [&] {
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 12");
    dr::UserNode night;
    night.ID = kNight;
    night.Path = "1.1.1";
    auto moved = Roles().UpdateUserNodeParent(Ctx(), night, "1.2.1");
    ASSERT_FALSE(moved);
    EXPECT_EQ(Msg(moved.error()), "failed update user node parent, with error: entry not found in store");
    // The added message prefix must not hide the cause: the error is still recognised as a no-rows
    // error.
    EXPECT_TRUE(IsPGNoRowsErr(moved.error()));
  });
}

TEST_F(TreeUpkeepTest, SoftDeletes) {
  Case("a group's delete leaves its children live", [&] {
    dr::UserNode staff;
    staff.ID = kStaff;
    ASSERT_FALSE(Roles().DeleteUserNode(Ctx(), staff));
    EXPECT_FALSE(Live("user_nodes", kStaff));
    EXPECT_TRUE(Live("user_nodes", kNight));
    EXPECT_TRUE(Live("user_nodes", kAnnNode));
  });
  Case("a person's delete rebuilds the person's direct policies", [&] {
    // The node is loaded whole, so the delete also receives its user, whereas the group case above
    // passes nothing but an id.
    auto ann = *Roles().FindUserNodeByID(Ctx(), kAnnNode);
    ASSERT_FALSE(Roles().DeleteUserNode(Ctx(), ann));
    EXPECT_TRUE(DirectOfUser(kAnn).empty());
    EXPECT_FALSE(DirectOfUser(kBob).empty());
  });
  Case("by ids (no rebuild) and by users (rebuild); empty lists", [&] {
    // The two list calls differ on empty input: by ids it succeeds and does nothing, by users it
    // is refused with ErrEmptyList.
    EXPECT_FALSE(Roles().DeleteUserNodesByIds(Ctx(), {}));
    EXPECT_EQ(Roles().DeleteUserNodesByUserIDs(Ctx(), {}), pg::ErrEmptyList());
    ASSERT_FALSE(Roles().DeleteUserNodesByIds(Ctx(), {kNight, kAnnNode}));
    EXPECT_FALSE(Live("user_nodes", kNight));
    EXPECT_FALSE(DirectOfUser(kAnn).empty()) << "direct policies are not touched";
    ASSERT_FALSE(Roles().DeleteUserNodesByUserIDs(Ctx(), {kBob, kCid}));
    EXPECT_FALSE(Live("user_nodes", kBobNode));
    EXPECT_TRUE(DirectOfUser(kBob).empty());
    EXPECT_TRUE(DirectOfUser(kCid).empty());
  });
  Case("domain nodes by node and by domain", [&] {
    dr::DomainNode north;
    north.ID = kNorth;
    ASSERT_FALSE(Roles().DeleteDomainNode(Ctx(), north));
    // This call takes a domain id, the one above a node id. Deleting North leaves its leaf
    // kNorth1Node live, as with user groups.
    ASSERT_FALSE(Roles().DeleteDomainNodeByDomain(Ctx(), kSouth2));
    EXPECT_FALSE(Live("domain_nodes", kNorth));
    EXPECT_FALSE(Live("domain_nodes", kSouth2Node));
    EXPECT_TRUE(Live("domain_nodes", kNorth1Node));
  });
}

TEST_F(TreeUpkeepTest, TreeQueries) {
  Case("domains that user nodes reach at an instant", [&] {
    EXPECT_EQ(*Roles().FindDomainIDsAffectedByUserNodes(Ctx(), Now(), {kNight}), std::vector<int64_t>{kNorth1});
    EXPECT_EQ(Sorted(*Roles().FindDomainIDsAffectedByUserNodes(Ctx(), Now(), {kAdminNode, kCidNode})),
              (std::vector<int64_t>{kNorth1, kSouth2, kService}));
    // The instant matters: 40 days earlier no policy that reaches Night was in force, so the list
    // is empty, not an error.
    EXPECT_TRUE(Roles().FindDomainIDsAffectedByUserNodes(Ctx(), Now() - 24h * 40, {kNight})->empty());
    EXPECT_EQ(ErrOf(Roles().FindDomainIDsAffectedByUserNodes(Ctx(), Now(), {})), pg::ErrEmptyList());
  });
  Case("person nodes without a current policy of the role on that very node", [&] {
    // Runs the query anew on each call, so the same lambda gives the lists before and after the
    // insert.
    auto ids = [&] {
      std::vector<int64_t> out;
      auto nodes = Roles().GetAllUserNodesNotAssignToRole(Ctx(), kOperator);
      for (const auto& n : *nodes) out.push_back(n.ID);
      return Sorted(out);
    };
    // Ann is listed although she holds kOperator through Staff: an inherited role does not count
    // here. Once the policy sits on her own node she drops out, whichever domain node it names.
    EXPECT_EQ(ids(), (std::vector<int64_t>{kBobNode, kAnnNode, kCidNode, kAdminNode}));
    auto p = MakePolicy(kAnnNode, "1.1.u102", kSouth2Node, "1.d202", kOperator, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), p));
    EXPECT_EQ(ids(), (std::vector<int64_t>{kBobNode, kCidNode, kAdminNode}));
  });
  Case("a user's nodes and their live ancestors", [&] {
    EXPECT_EQ(Sorted(*S().GetUserNodesIDByUserIDs(Ctx(), {kBob})),
              (std::vector<int64_t>{kUserRoot, kStaff, kNight, kBobNode}));
    // Deleting Night removes only that id. Staff and the root above it are still found for Bob,
    // and they appear once although Ann shares them.
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 12");
    EXPECT_EQ(Sorted(*S().GetUserNodesIDByUserIDs(Ctx(), {kBob, kAnn})),
              (std::vector<int64_t>{kUserRoot, kStaff, kBobNode, kAnnNode}));
    EXPECT_EQ(ErrOf(S().GetUserNodesIDByUserIDs(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("domain nodes of the policies placed on user nodes", [&] {
    EXPECT_EQ(Sorted(*S().GetDomainNodesIDsFromUserNodesPolicies(Ctx(), {kStaff, kContractors, kNight})),
              (std::vector<int64_t>{kNorth, kSouth2Node}));
    EXPECT_EQ(ErrOf(S().GetDomainNodesIDsFromUserNodesPolicies(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("domain nodes at or below the nodes of policies above a user node", [&] {
    EXPECT_EQ(Sorted(*S().GetDomainNodesIDsAffectedByUserNode(Ctx(), kNight)),
              (std::vector<int64_t>{kNorth, kNorth1Node}));
    // The id is given explicitly so that the call can name the node. The empty answer also shows
    // that nothing is granted at the root of the user tree.
    Sql("INSERT INTO user_nodes (id, path, name) VALUES (60, '1.6', 'Nobody')");
    EXPECT_TRUE(S().GetDomainNodesIDsAffectedByUserNode(Ctx(), 60)->empty());
  });
  Case("domains under domain nodes", [&] {
    EXPECT_EQ(*S().GetDomainIDsUnderDomainNodes(Ctx(), {kNorth}), std::vector<int64_t>{kNorth1});
    // North lies inside the root, yet its domain is expected once. The hidden service domain is
    // included.
    EXPECT_EQ(Sorted(*S().GetDomainIDsUnderDomainNodes(Ctx(), {kDomainRoot, kNorth})),
              (std::vector<int64_t>{kNorth1, kSouth2, kService}));
    EXPECT_EQ(ErrOf(S().GetDomainIDsUnderDomainNodes(Ctx(), {})), pg::ErrEmptyList());
  });
}

}  // namespace
}  // namespace zc::store::fixture
