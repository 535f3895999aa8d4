// The user and domain trees: lookups, the name search, numbering, names, inserts and moves.
#include <algorithm>
#include <set>

#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the input, so a test can check the order of a query directly and wraps the
// result in Sorted where the order is not part of the check.
std::vector<std::string> Paths(const std::vector<dr::UserNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Path);
  return out;
}
std::vector<std::string> Paths(const std::vector<dr::DomainNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Path);
  return out;
}
std::vector<std::string> Names(const std::vector<dr::DomainNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name);
  return out;
}

// Raw ids in the SQL refer to the seeded trees. Among user nodes 12 is Night, 14 Ann's node, 15
// Contractors and 16 Cid's node; among domain nodes 21 is North at 1.1, 22 its leaf 1.1.d201 and
// 23 the leaf 1.d202.
class TreesTest : public IdentityTest {};

TEST_F(TreesTest, UserNodesOfAUser) {
  Case("one live node, none, and several", [&] {
    dr::UserNode node;
    // Returns an error and fills the node through the last argument, so false here means success.
    EXPECT_FALSE(Roles().FindUserNodeByUser(Ctx(), UserRec(kAdmin), node));
    EXPECT_EQ(node.ID, kAdminNode);
    EXPECT_EQ(node.UserName, std::nullopt) << "this lookup joins no names";
    EXPECT_EQ(Roles().FindUserNodeByUser(Ctx(), UserRec(kDel), node), ErrEntryNotFound());
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.2.u102', 'ann again', 102)");
    dr::UserNode first;
    // With two live nodes the call reports an error but still fills the argument with one of them.
    // Only the user id is checked, because which of the two it is stays open.
    EXPECT_EQ(Roles().FindUserNodeByUser(Ctx(), UserRec(kAnn), first), ErrMoreThanOneUserNodeForUser());
    EXPECT_EQ(*first.UserID, kAnn);
    EXPECT_TRUE(*Roles().IsUserHasManyUserNodes(Ctx(), kAnn));
    EXPECT_FALSE(*Roles().IsUserHasManyUserNodes(Ctx(), kBob));
    EXPECT_TRUE(*Roles().IsUserHasUserNode(Ctx(), kBob));
    EXPECT_FALSE(*Roles().IsUserHasUserNode(Ctx(), kDel));
  });
  Case("single-node filter counts soft-deleted nodes too", [&] {
    // Bob now has one live and one deleted node, which counts as two, so he is filtered out just
    // like Ann with two live ones. Only Admin and Cid remain.
    Sql("INSERT INTO user_nodes (path, name, user_id, history_time) VALUES ('1.2.u103', 'old bob', 103, now())");
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.2.u102', 'ann again', 102)");
    auto ids = Roles().FilterUserIDsWithSingleNode(Ctx(), {kAdmin, kAnn, kBob, kCid, kDel});
    ASSERT_TRUE(ids) << Msg(ids.error());
    EXPECT_EQ(Sorted(*ids), (std::vector<int64_t>{kAdmin, kCid}));
    EXPECT_TRUE(Roles().FilterUserIDsWithSingleNode(Ctx(), {})->empty());
  });
}

TEST_F(TreesTest, ListLookupsAndTheirEmptyLists) {
  Case("lists answer the live rows; some refuse an empty list, some answer an empty one", [&] {
    // With the Night group deleted, Bob's node below it must still be found: a row counts as live
    // by its own history_time, not by that of its ancestors.
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 12");
    EXPECT_EQ(Sorted(Paths(*Roles().FindUserNodesByIDs(Ctx(), {kStaff, kNight, kBobNode}))),
              (std::vector<std::string>{"1.1", "1.1.1.u103"}));
    EXPECT_EQ(Paths(*Roles().FindUserNodesByUserIDs(Ctx(), {kBob})), std::vector<std::string>{"1.1.1.u103"});
    EXPECT_EQ(Paths(*Roles().FindUserNodesByUsersIds(Ctx(), {kBob})), std::vector<std::string>{"1.1.1.u103"});
    // The paths are asked for out of order. The answer comes back ordered by path, and the deleted
    // 1.1.1 and the unknown 9.9 are left out without an error.
    auto byPath = Roles().FindUserNodesByPathList(Ctx(), {"1.2.u104", "1.1", "1.1.1", "9.9"});
    ASSERT_TRUE(byPath) << Msg(byPath.error());
    EXPECT_EQ(Paths(*byPath), (std::vector<std::string>{"1.1", "1.2.u104"}));
    EXPECT_EQ(byPath->back().UserName, std::optional<std::string>("Cid"));
    EXPECT_EQ(byPath->back().UserSurname, std::nullopt);

    // One row per call. Calls that must refuse an empty list put their error in err and false in
    // empty; calls that must accept it put a blank error and the emptiness of their answer.
    struct EmptyCase {
      const char* name;
      Error err;
      bool empty;
    } cases[] = {
        {"FindUserNodesByUserIDs", ErrOf(Roles().FindUserNodesByUserIDs(Ctx(), {})), false},
        {"FindUserNodesByIDs", ErrOf(Roles().FindUserNodesByIDs(Ctx(), {})), false},
        {"FindUserNodesByPathList", ErrOf(Roles().FindUserNodesByPathList(Ctx(), {})), false},
        {"FindDomainNodesByIDs", ErrOf(Roles().FindDomainNodesByIDs(Ctx(), {})), false},
        {"FindUserNodesByUsersIds", Error(), Roles().FindUserNodesByUsersIds(Ctx(), {})->empty()},
        {"FindDomainNodesByPathList", Error(), Roles().FindDomainNodesByPathList(Ctx(), {})->empty()},
        {"FindDomainNodeLeavesByIDs", Error(), Roles().FindDomainNodeLeavesByIDs(Ctx(), {})->empty()},
    };
    for (const auto& c : cases) {
      // If a call that should refuse gives no error, its row falls into the else branch, where the
      // fixed false makes the check fail. A lost refusal therefore cannot pass unnoticed.
      if (c.err) {
        EXPECT_EQ(c.err, pg::ErrEmptyList()) << c.name;
      } else {
        EXPECT_TRUE(c.empty) << c.name;
      }
    }
  });
}

TEST_F(TreesTest, NodeLookupsWithNamesAndTheServiceDomainRule) {
  Case("user nodes by id and path carry the user's names", [&] {
    auto bob = Roles().FindUserNodeByID(Ctx(), kBobNode);
    ASSERT_TRUE(bob) << Msg(bob.error());
    EXPECT_EQ(bob->UserName, std::optional<std::string>("Bob"));
    EXPECT_EQ(bob->UserSurname, std::optional<std::string>("Bee"));
    auto group = Roles().FindUserNodeByPath(Ctx(), "1.2");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->ID, kContractors);
    EXPECT_EQ(group->UserName, std::nullopt);
    EXPECT_EQ(group->Type, std::optional<std::string>("ldap"));
    // A well-formed path with no node gives ErrEntryNotFound, while a malformed one is rejected by
    // the database when it is read as an ltree, so callers see two different kinds of failure.
    EXPECT_EQ(Roles().FindUserNodeByPath(Ctx(), "1.7").error(), ErrEntryNotFound());
    EXPECT_FALSE(Roles().FindUserNodeByPath(Ctx(), "not a path!")) << "an invalid ltree is the database's error";
  });
  Case("a service domain's node is found by its domain only", [&] {
    EXPECT_EQ(Roles().FindDomainNodeByID(Ctx(), kServiceNode).error(), ErrEntryNotFound());
    EXPECT_EQ(Roles().FindDomainNodeByPath(Ctx(), "1.d203").error(), ErrEntryNotFound());
    // This is the one lookup in the case that answers the hidden service node. By id, by path, in
    // both list calls and among the root's children it is left out silently or reported as not
    // found.
    auto byDomain = Roles().FindDomainNodeByDomainID(Ctx(), kService);
    ASSERT_TRUE(byDomain);
    EXPECT_TRUE(byDomain->IsHidden);
    EXPECT_EQ(Paths(*Roles().FindDomainNodesByIDs(Ctx(), {kNorth, kServiceNode})), std::vector<std::string>{"1.1"});
    EXPECT_EQ(Paths(*Roles().FindDomainNodesByPathList(Ctx(), {"1.d203", "1.d202", "1.1"})),
              (std::vector<std::string>{"1.1", "1.d202"}));
    EXPECT_EQ(Names(*Roles().ListDomainNodeChildren(Ctx(), kDomainRoot)),
              (std::vector<std::string>{"North", "south-2"}));
    EXPECT_TRUE(Roles().ListDomainNodeChildren(Ctx(), 987654)->empty());
  });
  Case("leaves: all of them, or the ids of the visible ones", [&] {
    // NULL is neither true nor false in SQL, and a NULL is_hidden does not count as visible. So
    // 1.d202 stays in the list of all leaves, but its domain is missing from the two lists of
    // visible domain ids.
    Sql("UPDATE domain_nodes SET is_hidden = NULL WHERE id = 23");
    EXPECT_EQ(Sorted(Paths(*Roles().FindDomainNodeAllLeaves(Ctx(), "1"))),
              (std::vector<std::string>{"1.1.d201", "1.d202", "1.d203"}));
    EXPECT_EQ(*Roles().GetDomainGroupDomainIDs(Ctx(), "1"), std::vector<int64_t>{kNorth1});
    EXPECT_EQ(*S().GetDomainIDsInDomainNode(Ctx(), kDomainRoot), std::vector<int64_t>{kNorth1});
    EXPECT_TRUE(S().GetDomainIDsInDomainNode(Ctx(), 987654)->empty());
    // Answers the nodes with the given ids themselves, here a group and the hidden service node;
    // it does not descend to the leaves under North.
    EXPECT_EQ(Sorted(Paths(*Roles().FindDomainNodeLeavesByIDs(Ctx(), {kNorth, kServiceNode}))),
              (std::vector<std::string>{"1.1", "1.d203"}));
  });
  Case("by domain name: blanks and letter case do not count, deleted domains do", [&] {
    // Blanks here include the trailing tab, and both sides are compared without regard to letter
    // case.
    auto n = Roles().FindDomainNodeByDomainName(Ctx(), "  NORTH-1\t");
    ASSERT_TRUE(n) << Msg(n.error());
    EXPECT_EQ(n->ID, kNorth1Node);
    // Only the domain row is marked deleted and its tree node stays live, yet the lookup must
    // fail: it depends on the domain being live as well.
    Sql("UPDATE domain SET history_time = now() WHERE id = 202");
    EXPECT_EQ(Roles().FindDomainNodeByDomainName(Ctx(), "south-2").error(), ErrEntryNotFound());
  });
}

TEST_F(TreesTest, GroupNumbersSkipDeletedGroupsAndLeaves) {
  Case("under a node with only a domain leaf the first group is .1", [&] {
    // The only child of North is the leaf 1.1.d201. Its label is not a number, so the highest
    // group number is 0 and the first generated path is 1.1.1.
    EXPECT_EQ(*Roles().GetDomainNodeGroupWithMaxPathByID(Ctx(), kNorth), 0);
    auto g = Roles().InsertDomainNodeWithGeneratingPath(Ctx(), kNorth, "1.1", "West");
    ASSERT_TRUE(g) << Msg(g.error());
    EXPECT_EQ(g->Path, "1.1.1");
    EXPECT_EQ(g->Name, "West");
    EXPECT_FALSE(g->IsHidden);
    EXPECT_EQ(g->DomainID, std::nullopt);
  });
  Case("children 1 and 4 and a deleted 7 give 7, and the next group is 8", [&] {
    // The next number is the highest ever used plus one, 7 + 1 = 8. The gaps 2, 3, 5 and 6 are not
    // filled, and the deleted 7 is not given out again.
    Sql("INSERT INTO domain_nodes (path, name) VALUES ('1.1.1', 'a'), ('1.1.4', 'b');"
        "INSERT INTO domain_nodes (path, name, history_time) VALUES ('1.1.7', 'c', now())");
    EXPECT_EQ(*Roles().GetDomainNodeGroupWithMaxPathByID(Ctx(), kNorth), 7);
    EXPECT_EQ(Roles().InsertDomainNodeWithGeneratingPath(Ctx(), kNorth, "1.1", "d")->Path, "1.1.8");
    // An unknown node also gives 0, the same answer as a node without groups, so the result does
    // not prove that the node exists.
    EXPECT_EQ(*Roles().GetDomainNodeGroupWithMaxPathByID(Ctx(), 987654), 0);
  });
  Case("user groups number the same way", [&] {
    Sql("INSERT INTO user_nodes (path, name) VALUES ('1.1.3', 'x');"
        "INSERT INTO user_nodes (path, name, history_time) VALUES ('1.1.8', 'y', now())");
    // Staff has Night at 1.1.1, the new 1.1.3 and the deleted 1.1.8, which gives 8. Contractors
    // holds only a person's leaf, which gives 0.
    EXPECT_EQ(*Roles().GetUserNodeGroupWithMaxPath(Ctx(), kStaff), 8);
    EXPECT_EQ(*Roles().GetUserNodeGroupWithMaxPath(Ctx(), kContractors), 0);
  });
}

TEST_F(TreesTest, NameSearchTakesPartsLiterallyAndRanksByPosition) {
  // The paths are fixed and a taken path is refused, so the seed runs inside each Case and relies
  // on the rows of the previous one being gone. The deleted 'Annabel' matches 'ann' and must never
  // appear in an answer.
  auto seed = [&] {
    Sql("INSERT INTO domain_nodes (path, name) VALUES ('1.5', 'xa.by'), ('1.6', 'axb'), ('1.7', 'Joanna'),"
      " ('1.8', 'Anna'), ('1.9', 'bo (main)'), ('1.10', 'anna and ann'), ('1.11', '100% x_y');"
      "INSERT INTO domain_nodes (path, name, history_time) VALUES ('1.12', 'Annabel', now())");
  };
  struct SearchCase {
    const char* name;
    std::vector<std::string> parts;
    // For 'ann' the last match starts at character 1 in 'Anna', 3 in 'Joanna' and 10 in 'anna and
    // ann', which gives that order. 'Anna' and 'bo (main)' both match at 1, so the name decides
    // between them.
    std::vector<std::string> want;  // in rank order
  } cases[] = {
      {"a point is a point", {"a.b"}, {"xa.by"}},
      {"ranked by the last place of a match, then by name", {"ann"}, {"Anna", "Joanna", "anna and ann"}},
      {"any of several parts", {"ANN", "bo"}, {"Anna", "bo (main)", "Joanna", "anna and ann"}},
      {"brackets and stars are plain characters", {"o (m"}, {"bo (main)"}},
      {"percent and underscore are plain characters", {"0% x_"}, {"100% x_y"}},
      {"a bar inside a part splits it", {"axb|xa.b"}, {"axb", "xa.by"}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      seed();
      auto got = Roles().FindDomainNodeByNamePart(Ctx(), c.parts);
      ASSERT_TRUE(got) << Msg(got.error());
      EXPECT_EQ(Names(*got), c.want);
    });
  }
  Case("no parts: up to ten live nodes, the shortest names first", [&] {
    seed();
    auto got = Roles().FindDomainNodeByNamePart(Ctx(), {});
    ASSERT_TRUE(got);
    // The seven live seeded nodes and those of the fixture together reach the limit of ten, so the
    // size check also tests the cut-off.
    ASSERT_EQ(got->size(), 10u);
    EXPECT_EQ(got->front().Name, "axb");
  });
  Case("the filtered search keeps the listed nodes and answers nothing for empty lists", [&] {
    seed();
    EXPECT_EQ(Names(*Roles().FindDomainNodeByNamePartWithDomainListFilter(Ctx(), {"ann"}, {1007, 1010})),
              std::vector<std::string>{});
    // The seed lets the database choose the ids, so Joanna's has to be looked up. The filter then
    // keeps her and drops the other names that match 'ann'.
    auto ids = R().Select<int64_t>(pg::Statement::Dynamic("SELECT id FROM domain_nodes WHERE name = 'Joanna'"));
    EXPECT_EQ(Names(*Roles().FindDomainNodeByNamePartWithDomainListFilter(Ctx(), {"ann"}, *ids)),
              std::vector<std::string>{"Joanna"});
    // No parts means no answer here, unlike the unfiltered search above, which then lists up to
    // ten nodes.
    EXPECT_TRUE(Roles().FindDomainNodeByNamePartWithDomainListFilter(Ctx(), {}, *ids)->empty());
    EXPECT_TRUE(Roles().FindDomainNodeByNamePartWithDomainListFilter(Ctx(), {"ann"}, {})->empty());
  });
  Case("user nodes match their own name or their user's name and surname", [&] {
    // 'contr' matches the group's own name and 'bee' matches Bob's surname, which is stored with
    // the user and not on the node. Matching ignores letter case.
    auto got = Roles().FindUserNodeByNamePart(Ctx(), {"bee", "contr"});
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(Paths(*got), (std::vector<std::string>{"1.2", "1.1.1.u103"}));
    EXPECT_EQ(got->back().UserSurname, std::optional<std::string>("Bee"));
  });
}

TEST_F(TreesTest, SiblingNamesAndRenames) {
  struct NameCase {
    const char* name;
    // Id of a node left out of the comparison, so that a group can keep its own name when it is
    // saved; 0 leaves out none.
    int64_t except;
    // Path of the parent. Only its direct child groups are compared, so 'North', which is itself
    // 1.1, is not found under 1.1.
    const char* parent;
    const char* text;
    bool want;
  } cases[] = {
      {"same name, other case", 0, "1", "NORTH", true},
      {"the node itself", kNorth, "1", "North", false},
      {"surrounding blanks count", 0, "1", " North", false},
      {"leaves are no groups", 0, "1", "south-2", false},
      {"only one level below", 0, "1.1", "North", false},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      EXPECT_EQ(*Roles().CheckIfParentHasDomainNodeWithTheSameName(Ctx(), c.except, c.parent, c.text), c.want);
    });
  }
  Case("user groups, and a deleted group does not count", [&] {
    EXPECT_TRUE(*Roles().CheckIfParentHasUserNodeWithTheSameName(Ctx(), 0, "1.1", "night SHIFT"));
    // Deleting the group frees its name for a new sibling.
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 12");
    EXPECT_FALSE(*Roles().CheckIfParentHasUserNodeWithTheSameName(Ctx(), 0, "1.1", "night SHIFT"));
  });
  Case("renames by node and by domain, also of deleted rows", [&] {
    Sql("UPDATE domain_nodes SET history_time = now() WHERE id = 23");
    ASSERT_FALSE(Roles().UpdateDomainNodeName(Ctx(), kNorth, "Nord"));
    ASSERT_FALSE(Roles().UpdateDomainNodeNameByDomainId(Ctx(), kSouth2, "sud-2"));
    // A rename that matches no row is not an error, so callers cannot use it to learn whether the
    // node exists.
    ASSERT_FALSE(Roles().UpdateDomainNodeName(Ctx(), 987654, "nobody"));
    EXPECT_EQ(Text("SELECT name FROM domain_nodes WHERE id = 21"), "Nord");
    EXPECT_EQ(Text("SELECT name FROM domain_nodes WHERE id = 23"), "sud-2");
  });
}

TEST_F(TreesTest, InsertingNodesBringsDirectPoliciesAlong) {
  Case("a new domain leaf under North gets the direct policies reaching it", [&] {
    // The new leaf refers to domain 204, so the domain row is created first.
    Sql("INSERT INTO domain (id, create_time, name, mm_size) VALUES (204, now(), 'North-4', 0)");
    dr::DomainNode leaf;
    leaf.Path = "1.1.d204";
    leaf.Name = "north-4";
    leaf.DomainID = 204;
    ASSERT_FALSE(Roles().InsertDomainNode(Ctx(), leaf));
    EXPECT_GT(leaf.ID, 0);
    // Ann and Bob receive the new domain because Staff's grant on North covers everything below
    // it. Cid's grant reaches only South-2, so his set must not gain it.
    EXPECT_EQ(DirectOfUser(kAnn).count({204, kOperator}), 1u);
    EXPECT_EQ(DirectOfUser(kBob).count({204, kOperator}), 1u);
    EXPECT_EQ(DirectOfUser(kAdmin).count({204, kAdminRole}), 1u);
    EXPECT_EQ(DirectOfUser(kCid).count({204, kGuard}), 0u);
  });
  Case("find-or-insert: found, inserted, or refused for a soft-deleted node", [&] {
    dr::DomainNode found;
    found.DomainID = kNorth1;
    // The returned flag says whether a row was inserted. In both outcomes the node's id is filled
    // in, and for a hit the domain id alone is enough.
    EXPECT_EQ(*Roles().FindOrInsertDomainNode(Ctx(), found), false);
    EXPECT_EQ(found.ID, kNorth1Node);
    Sql("INSERT INTO domain (id, create_time, name, mm_size) VALUES (205, now(), 'New', 0)");
    dr::DomainNode fresh;
    fresh.DomainID = 205;
    fresh.Path = "1.d205";
    fresh.Name = "new";
    EXPECT_EQ(*Roles().FindOrInsertDomainNode(Ctx(), fresh), true);
    EXPECT_GT(fresh.ID, 0);
    EXPECT_EQ(DirectOfUser(kAdmin).count({205, kAdminRole}), 1u);
    // The find step does not see the deleted node, but its row still occupies the unique domain
    // id, so the insert fails. The new path differs from the old one on purpose: the conflict must
    // come from the domain and not from the path.
    Sql("UPDATE domain_nodes SET history_time = now() WHERE id = 23");
    dr::DomainNode again;
    again.DomainID = kSouth2;
    again.Path = "1.1.d202";
    again.Name = "again";
    auto refused = Roles().FindOrInsertDomainNode(Ctx(), again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(pg::ConstraintName(refused.error()), "domain_nodes_domain_id_key");
  });
  Case("a user node with the path of a soft-deleted one comes back under its old id", [&] {
    Sql("UPDATE user_nodes SET history_time = now() WHERE id = 16");
    dr::UserNode cid;
    cid.Path = "1.2.u104";
    cid.Name = "cid again";
    cid.UserID = kCid;
    ASSERT_FALSE(Roles().InsertUserNode(Ctx(), cid));
    // The insert revives the deleted row: the old id stays, history_time is cleared and the new
    // name is stored. References to id 16 therefore stay valid, whereas a deleted domain node is
    // refused in the case above.
    EXPECT_EQ(cid.ID, kCidNode);
    EXPECT_EQ(Text("SELECT history_time FROM user_nodes WHERE id = 16"), "<null>");
    EXPECT_EQ(Text("SELECT name FROM user_nodes WHERE id = 16"), "cid again");
  });
  Case("a new node of a user rebuilds the user's direct policies", [&] {
    dr::UserNode extra;
    extra.Path = "1.1.u104";
    extra.Name = "cid in staff";
    extra.UserID = kCid;
    ASSERT_FALSE(Roles().InsertUserNode(Ctx(), extra));
    // A new row gets an id above 1000, which tells it apart from a revived fixture row with its
    // small id.
    EXPECT_GT(extra.ID, 1000);
    // Cid now has two nodes, and his direct policies are the union of what Staff and Contractors
    // grant.
    EXPECT_EQ(DirectOfUser(kCid), (std::set<std::pair<int64_t, int64_t>>{{kNorth1, kOperator}, {kSouth2, kGuard}}));
  });
}

TEST_F(TreesTest, BatchInsertOfUserNodesMapsIdsByPath) {
  Case("2500 nodes: every record gets the id stored under its path", [&] {
    // Records are sent in batches of 1000, so 2500 of them make two full batches and a last one of
    // 500. That covers the mapping of ids across batch borders.
    std::vector<dr::UserNode> nodes(2500);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].Path = "1.3." + std::to_string(i + 1);
      nodes[i].Name = "g" + std::to_string(i);
      nodes[i].Type = i % 2 ? std::optional<std::string>("ldap") : std::nullopt;
    }
    // This replaces 1.3.3, so 2499 paths remain under 1.3. Index 2 is even and so has no type,
    // which leaves 1250 - 1 = 1249 rows with a NULL type there.
    nodes[2].Path = "1.2";  // an existing group: updated in place
    ASSERT_FALSE(Roles().InsertUserNodes(Ctx(), nodes));
    EXPECT_EQ(nodes[2].ID, kContractors);
    EXPECT_EQ(Text("SELECT name FROM user_nodes WHERE id = 15"), "g2");
    auto stored = R().Select<std::tuple<int64_t, std::string>>(
        pg::Statement::Dynamic("SELECT id, path::text FROM user_nodes WHERE path <@ '1.3'"));
    ASSERT_TRUE(stored);
    std::map<std::string, int64_t> byPath;
    for (auto& [id, path] : *stored) byPath[path] = id;
    EXPECT_EQ(byPath.size(), 2499u);
    for (const auto& n : nodes) {
      // A path that was not stored would read as 0 from the map and fail against the record's id.
      if (n.Path != "1.2") EXPECT_EQ(byPath[n.Path], n.ID) << n.Path;
    }
    EXPECT_EQ(Int("SELECT count(*) FROM user_nodes WHERE path <@ '1.3' AND type IS NULL"), 1249);
  });
  Case("a failing second batch names its positions", [&] {
    std::vector<dr::UserNode> nodes(2500);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].Path = "1.3." + std::to_string(i + 1);
      nodes[i].Name = "g";
    }
    // A blank is not allowed in an ltree label. Index 1500 falls in the second batch, so the
    // message must name [1000:2000]. Only the beginning is compared, since the rest is the
    // database's own text.
    nodes[1500].Path = "1.3.bad label";
    auto err = Roles().InsertUserNodes(Ctx(), nodes);
    EXPECT_EQ(Msg(err).rfind("failed to insert user nodes batch [1000:2000]: ", 0), 0u) << Msg(err);
  });
  Case("1,200 new users under Staff each get Staff's grant once, repeated users too; others keep theirs", [&] {
    Sql("INSERT INTO users (id, name, password, email, zn_password, locale, create_time) "
        "SELECT 5000 + g, 'u' || g, 'h', 'u' || g || '@example.com', '', 'en', now() FROM generate_series(1, 1200) g");
    // Bob also sits under Staff but is not named in the batch, so his set is kept to show that the
    // rebuild leaves him alone.
    const auto bob = DirectOfUser(kBob);
    std::vector<dr::UserNode> nodes(1200);
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].Path = "1.1.u" + std::to_string(5001 + i);
      nodes[i].Name = "u" + std::to_string(i + 1);
      nodes[i].UserID = 5001 + static_cast<int64_t>(i);
    }
    // This is record 1200 and falls in the second batch, while the same user's first node is
    // record 0 in the first. Night lies below Staff, so both nodes lead to the same grant and the
    // total must stay at 1200, not 1201.
    dr::UserNode second;  // a user named twice: its rows are written once
    second.Path = "1.1.1.u5001";
    second.Name = "u1 at night";
    second.UserID = 5001;
    nodes.push_back(second);
    ASSERT_FALSE(Roles().InsertUserNodes(Ctx(), nodes));
    EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE user_id > 5000"), 1200);
    // The same count as the unfiltered one above, so none of the new users holds any other pair.
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM direct_policies WHERE user_id > 5000 AND domain_id = {} AND "
                              "role_id = {}",
                              kNorth1, kOperator)),
              1200);
    EXPECT_EQ(DirectOfUser(5777), (std::set<std::pair<int64_t, int64_t>>{{kNorth1, kOperator}}));
    EXPECT_EQ(DirectOfUser(kBob), bob);
  });
  Case("users named by the batch get their direct policies rebuilt", [&] {
    std::vector<dr::UserNode> nodes(1);
    nodes[0].Path = "1.1.u104";
    nodes[0].Name = "cid";
    nodes[0].UserID = kCid;
    ASSERT_FALSE(Roles().InsertUserNodes(Ctx(), nodes));
    EXPECT_EQ(DirectOfUser(kCid).count({kNorth1, kOperator}), 1u);
  });
}

TEST_F(TreesTest, DomainSubtreeMovesKeepDescendantsAndPolicies) {
  Case("1.3 to 1.5.2 keeps every label below it and leaves 1.33 alone", [&] {
    // The ids are fixed so that the result can be read back by id. 1.33 shares the characters 1.3
    // but is a separate node, and the deleted 1.3.4 must move along with the live ones.
    Sql("INSERT INTO domain (id, create_time, name, mm_size) VALUES (209, now(), 'East-9', 0);"
        "INSERT INTO domain_nodes (id, path, name) VALUES (31, '1.3', 'East'), (33, '1.33', 'Other'),"
        " (35, '1.5', 'Target');"
        "INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (32, '1.3.d209', 'east-9', 209);"
        "INSERT INTO domain_nodes (id, path, name, history_time) VALUES (34, '1.3.4', 'gone', now())");
    // The grant is placed on the group that will move, so the case can check both the path copied
    // into the policy and the direct policy derived for the domain below it.
    auto p = MakePolicy(kContractors, "1.2", 31, "1.3", kViewer, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), p));
    EXPECT_EQ(DirectOfUser(kCid).count({209, kViewer}), 1u);

    dr::DomainNode east;
    east.ID = 31;
    east.Path = "1.3";
    ASSERT_FALSE(Roles().UpdateDomainNodeParent(Ctx(), east, "1.5.2"));
    auto moved = R().Select<std::tuple<int64_t, std::string>>(
        pg::Statement::Dynamic("SELECT id, path::text FROM domain_nodes WHERE id IN (31, 32, 33, 34) ORDER BY id"));
    // The labels after 1.3 are kept and put behind the new path: 1.3.d209 becomes 1.5.2.d209 and
    // 1.3.4 becomes 1.5.2.4.
    EXPECT_EQ(*moved, (std::vector<std::tuple<int64_t, std::string>>{
                          {31, "1.5.2"}, {32, "1.5.2.d209"}, {33, "1.33"}, {34, "1.5.2.4"}}));
    EXPECT_EQ(Text("SELECT domain_node_path::text FROM policies WHERE id = " + std::to_string(p.ID)), "1.5.2");
    EXPECT_EQ(DirectOfUser(kCid).count({209, kViewer}), 1u);
  });
  Case("direct policies follow a domain leaf moved out of a group", [&] {
    EXPECT_EQ(DirectOfUser(kAnn).count({kNorth1, kOperator}), 1u);
    dr::DomainNode leaf;
    leaf.ID = kNorth1Node;
    leaf.Path = "1.1.d201";
    ASSERT_FALSE(Roles().UpdateDomainNodeParent(Ctx(), leaf, "1.d201"));
    // Once the leaf is outside North, the grant on North no longer reaches it, and neither Ann nor
    // Bob has any other. Admin's grant does not depend on North and remains.
    EXPECT_TRUE(DirectOfUser(kAnn).empty());
    EXPECT_TRUE(DirectOfUser(kBob).empty());
    EXPECT_EQ(DirectOfUser(kAdmin).count({kNorth1, kAdminRole}), 1u);
    EXPECT_EQ(Text("SELECT path::text FROM domain_nodes WHERE id = 22"), "1.d201");
  });
  Case("a move onto a taken path fails and says so", [&] {
    dr::DomainNode leaf;
    leaf.ID = kNorth1Node;
    leaf.Path = "1.1.d201";
    // 1.d202 belongs to the South-2 leaf. The error gains a prefix but must still be recognisable
    // as a unique violation, so callers can tell a taken path from other failures.
    auto err = Roles().UpdateDomainNodeParent(Ctx(), leaf, "1.d202");
    EXPECT_EQ(Msg(err).rfind("failed update domain node parent, with error: ", 0), 0u) << Msg(err);
    EXPECT_TRUE(pg::IsUniqueViolation(err));
  });
}

}  // namespace
}  // namespace zc::store::fixture
