// The role tree: lookups, the roles users hold on domains, writes, the assignment rule, VMS role
// names and the VMS roles the direct policies give, and the policy listings.
#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// The tests here are mostly tables of cases: a case runs its setup SQL, makes one store call and
// compares the answer. Cases change the same fixture rows, for example role 32 is deleted in one
// and expected live in a later one, so they rely on Case to start each from the fixture's data.
// The role tree behind the expected values is admin at 1, operator at 1.1, viewer at 1.1.1 and
// guard at 1.2. Setup SQL uses plain ids, which must stay equal to the fixture's constants: 2 is
// operator, 31 viewer and 32 guard.
class RolesTest : public IdentityTest {
 protected:
  // Sorting here means that callers test which names come back and not their order. On an error
  // the failure is recorded and an empty list returned, so a caller that expects an empty list
  // still fails.
  std::vector<std::string> Names(const Result<std::vector<std::string>>& rows) {
    EXPECT_TRUE(rows) << Msg(ErrOf(rows));
    return rows ? Sorted(*rows) : std::vector<std::string>{};
  }
  // A policy inserted through the store, so that its direct policies exist.
  int64_t Grant(int64_t userNode, const std::string& userPath, int64_t domainNode, const std::string& domainPath,
                int64_t role, model::Time from, std::optional<model::Time> to = std::nullopt) {
    // The policy holds both the id and the path of its nodes, and nothing here checks that they
    // match, so callers must pass the path of that very node, such as kAnnNode with 1.1.u102.
    auto p = MakePolicy(userNode, userPath, domainNode, domainPath, role, from, to);
    auto reach = Roles().InsertPolicy(Ctx(), p);
    EXPECT_TRUE(reach) << Msg(ErrOf(reach));
    // InsertPolicy fills in the id, so it is read after the call.
    return p.ID;
  }
};

TEST_F(RolesTest, RoleNodeLookups) {
  // The finders differ in name and arguments, so each is wrapped in a lambda with one common
  // signature. That lets one table show where they differ: FindRoleNodeByName ignores letter case
  // and GetRoleByName does not.
  struct FindCase {
    const char* name;
    const char* setup;
    std::function<Result<dr::RoleNode>(RolePQStore&, model::DBContext&)> find;
    int64_t want;  // 0: not found
  } cases[] = {
      {"by name, case ignored", "", [](auto& s, auto& c) { return s.FindRoleNodeByName(c, "VIEWER"); }, kViewer},
      {"by name, a deleted role", "UPDATE role_nodes SET history_time = now() WHERE id = 31",
       [](auto& s, auto& c) { return s.FindRoleNodeByName(c, "viewer"); }, 0},
      {"by id", "", [](auto& s, auto& c) { return s.FindRoleNodeById(c, kGuard); }, kGuard},
      {"by id, a deleted role", "UPDATE role_nodes SET history_time = now() WHERE id = 32",
       [](auto& s, auto& c) { return s.FindRoleNodeById(c, kGuard); }, 0},
      {"by path", "", [](auto& s, auto& c) { return s.FindRoleNodeByPath(c, "1.1.1"); }, kViewer},
      {"by a path no role has", "", [](auto& s, auto& c) { return s.FindRoleNodeByPath(c, "1.9"); }, 0},
      {"get by exact name", "", [](auto& s, auto& c) { return s.GetRoleByName(c, "guard"); }, kGuard},
      {"get by name in other letter case", "", [](auto& s, auto& c) { return s.GetRoleByName(c, "Guard"); }, 0},
      {"get by id", "", [](auto& s, auto& c) { return s.GetRoleByID(c, kOperator); }, kOperator},
      {"get a deleted role by id", "UPDATE role_nodes SET history_time = now() WHERE id = 2",
       [](auto& s, auto& c) { return s.GetRoleByID(c, kOperator); }, 0},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      // Tests the first character, so an empty setup runs no SQL.
      if (*c.setup) Sql(c.setup);
      auto got = c.find(Roles(), Ctx());
      if (c.want == 0) {
        EXPECT_EQ(ErrOf(got), ErrEntryNotFound());
      } else {
        ASSERT_TRUE(got) << Msg(ErrOf(got));
        EXPECT_EQ(got->ID, c.want);
      }
    });
  }
  Case("a whole row", [&] {
    auto guard = *Roles().FindRoleNodeById(Ctx(), kGuard);
    EXPECT_EQ(guard.Path, "1.2");
    EXPECT_EQ(guard.VMSRoleName, std::optional<std::string>("guard"));
    EXPECT_EQ(guard.Permissions, (dr::DomainPerms{"share", "viewMediaFiles"}));
    EXPECT_FALSE(guard.HistoryTime);
  });
  Case("a path that is no ltree", [&] {
    // Two dots in a row make an empty label, which ltree does not accept. The database error has
    // to reach the caller as it is and must not be mistaken for a role that was not found.
    auto got = Roles().FindRoleNodeByPath(Ctx(), "1..x");
    EXPECT_FALSE(got);
    EXPECT_NE(ErrOf(got), ErrEntryNotFound());
  });
  Case("several ids, VMS permissions", [&] {
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 31;"
        "UPDATE role_nodes SET vms_permissions = '\"ptz\"=>\"1\", \"archive\"=>NULL' WHERE id = 32");
    // The deleted viewer and the unknown 999 are left out without an error, so a caller may get
    // fewer nodes than it asked for. An empty list of ids, in contrast, is refused.
    EXPECT_EQ(IDsOf(Roles().GetRoleNodes(Ctx(), {kViewer, kGuard, 999})), (std::vector<int64_t>{kGuard}));
    EXPECT_EQ(ErrOf(Roles().GetRoleNodes(Ctx(), {})), pg::ErrEmptyList());
    auto perms = Roles().GetRoleVMSPermissionsByID(Ctx(), kGuard);
    ASSERT_TRUE(perms) << Msg(ErrOf(perms));
    // A NULL value in the hstore comes back as a key with nullopt, so it stays distinct from a key
    // that is missing or has an empty text.
    EXPECT_EQ(*perms, (dr::DomainVMSPerms{{"archive", std::nullopt}, {"ptz", "1"}}));
    // The viewer was deleted by this case's setup, hence not found.
    EXPECT_EQ(ErrOf(Roles().GetRoleVMSPermissionsByID(Ctx(), kViewer)), ErrEntryNotFound());
  });
}

TEST_F(RolesTest, RoleListsAndBranches) {
  Case("roles outside given branches", [&] {
    // Branch 1.1 covers operator and viewer, and 1.2 covers guard, so admin alone is left.
    EXPECT_EQ(Names(Roles().ListRolesNotChildsFor(Ctx(), pgcustomtypes::StringArray(std::vector<std::string>{
                                                             "1.1", "1.2"}))),
              (std::vector<std::string>{"admin"}));
    // Leaving out 1.1.1 removes the viewer but not the roles above it: operator at 1.1 is not
    // inside that branch.
    EXPECT_EQ(Names(Roles().ListRolesNotChildsFor(Ctx(), pgcustomtypes::StringArray(std::vector<std::string>{
                                                             "1.1.1"}))),
              (std::vector<std::string>{"admin", "guard", "operator"}));
    // With no branches given nothing is left out. An array made from an empty vector and a
    // default-built one, as below, must act alike.
    EXPECT_EQ(Names(Roles().ListRolesNotChildsFor(Ctx(), pgcustomtypes::StringArray(std::vector<std::string>{}))),
              (std::vector<std::string>{"admin", "guard", "operator", "viewer"}));
    EXPECT_EQ(Names(Roles().ListRolesNotChildsFor(Ctx(), pgcustomtypes::StringArray())),
              (std::vector<std::string>{"admin", "guard", "operator", "viewer"}));
  });
  // The expected ids stand in ascending order, as the store returns them. Hidden roles are dropped
  // whatever the flag says, while deprecated ones are dropped only when the flag is set. A NULL in
  // deprecated is then treated like true, so the filter must keep just the rows that are plainly
  // false.
  struct ListCase {
    const char* name;
    const char* setup;
    std::vector<std::string> paths;  // empty: every domain role
    bool withoutDeprecated;
    std::vector<int64_t> want;
  } cases[] = {
      {"all visible roles", "", {}, false, {kAdminRole, kOperator, kViewer, kGuard}},
      {"a hidden role is left out", "UPDATE role_nodes SET is_hidden = true WHERE id = 32", {}, false,
       {kAdminRole, kOperator, kViewer}},
      {"a deprecated role stays without the flag", "UPDATE role_nodes SET deprecated = true WHERE id = 32", {}, false,
       {kAdminRole, kOperator, kViewer, kGuard}},
      {"and goes with it", "UPDATE role_nodes SET deprecated = true WHERE id = 32", {}, true,
       {kAdminRole, kOperator, kViewer}},
      {"a NULL flag goes with it too", "UPDATE role_nodes SET deprecated = NULL WHERE id = 32", {}, true,
       {kAdminRole, kOperator, kViewer}},
      {"not higher than 1.1", "", {"1.1"}, false, {kOperator, kViewer}},
      {"not higher than 1.1.1 or 1.2", "", {"1.1.1", "1.2"}, false, {kViewer, kGuard}},
      {"not higher than the root, a deleted role left out", "UPDATE role_nodes SET history_time = now() WHERE id = 31",
       {"1"}, false, {kAdminRole, kOperator, kGuard}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      // Empty paths choose the other method here, so GetRolesNotHigherThanPaths with an empty list
      // has a case of its own below.
      auto got = c.paths.empty() ? Roles().GetAllDomainRoles(Ctx(), c.withoutDeprecated)
                                 : Roles().GetRolesNotHigherThanPaths(Ctx(), c.paths, c.withoutDeprecated);
      EXPECT_EQ(IDsOf(got), c.want);
      // Checks the order on the rows themselves.
      if (got) EXPECT_TRUE(std::ranges::is_sorted(*got, {}, &dr::RoleNode::ID));
    });
  }
  // An empty list of paths grants nothing; it must not be read as no restriction.
  Case("no paths, no roles", [&] { EXPECT_TRUE(Roles().GetRolesNotHigherThanPaths(Ctx(), {}, false)->empty()); });
  Case("the largest child number skips deleted children", [&] {
    Sql("INSERT INTO role_nodes (path, name) VALUES ('1.7', 'seven'), ('1.9', 'nine');"
        "UPDATE role_nodes SET history_time = now() WHERE path = '1.9'");
    // The live children of the root end in 1, 2 and 7, and the deleted 1.9 is not counted, so the
    // answer is 7. A role without children and an id that does not exist both give 0 and no error.
    EXPECT_EQ(*Roles().GetRoleNodeGroupMaxPath(Ctx(), kAdminRole), 7);
    EXPECT_EQ(*Roles().GetRoleNodeGroupMaxPath(Ctx(), kViewer), 0);
    EXPECT_EQ(*Roles().GetRoleNodeGroupMaxPath(Ctx(), 999), 0);
  });
  Case("a child label that is no number", [&] {
    Sql("INSERT INTO role_nodes (path, name) VALUES ('1.x', 'letters')");
    // One live child whose last label is not a number makes the whole call fail instead of being
    // skipped.
    EXPECT_FALSE(Roles().GetRoleNodeGroupMaxPath(Ctx(), kAdminRole));
  });
  Case("ltree containment of two texts", [&] {
    struct {
      const char *child, *parent;
      bool want;
    } rows[] = {{"1.1", "1", true}, {"1", "1", true}, {"1", "1.1", false}, {"1.2.3", "1.2", true}, {"2", "1", false}};
    // A path counts as inside itself, as the pair 1 and 1 shows, so callers that need a strict
    // descendant have to compare the two paths as well.
    for (const auto& r : rows) EXPECT_EQ(*S().IsChildOf(Ctx(), r.child, r.parent), r.want) << r.child << " " << r.parent;
  });
}

TEST_F(RolesTest, RoleWrites) {
  Case("insert, update, delete", [&] {
    // The answer is the highest id in the table plus one, and guard has the highest id of the
    // fixture.
    EXPECT_EQ(*S().GetNextIdForRoleNodeTable(Ctx()), kGuard + 1);
    dr::RoleNode node{.Path = "1.2.1", .Name = "patrol", .VMSRoleName = "patrol", .Permissions = {"share"}};
    ASSERT_EQ(Msg(S().InsertRoleNode(Ctx(), node)), "");
    // The insert takes its id from elsewhere: the previous call had answered kGuard + 1, yet the
    // new row's id is above 1000. The number from GetNextIdForRoleNodeTable is therefore no
    // promise about the next insert.
    EXPECT_GT(node.ID, 1000);
    EXPECT_EQ(*S().GetNextIdForRoleNodeTable(Ctx()), node.ID + 1);
    node.Name = "patrol 2";
    node.Deprecated = true;
    ASSERT_EQ(Msg(S().UpdateRoleNode(Ctx(), node)), "");
    auto got = *Roles().GetRoleByID(Ctx(), node.ID);
    EXPECT_EQ(got.Name, "patrol 2");
    EXPECT_TRUE(got.Deprecated);
    ASSERT_EQ(Msg(S().DeleteRoleNode(Ctx(), node.ID)), "");
    EXPECT_EQ(ErrOf(Roles().GetRoleByID(Ctx(), node.ID)), ErrEntryNotFound());
    EXPECT_EQ(*S().GetNextIdForRoleNodeTable(Ctx()), node.ID + 1);  // deleted rows count
    node.Name = "ghost";
    ASSERT_EQ(Msg(S().UpdateRoleNode(Ctx(), node)), "");  // a deleted row stays as it is
    // Read with raw SQL because GetRoleByID no longer finds the deleted row.
    EXPECT_EQ(Text("SELECT name FROM role_nodes WHERE id = " + std::to_string(node.ID)), "patrol 2");
    // Deleting an id that does not exist is not an error.
    EXPECT_EQ(Msg(S().DeleteRoleNode(Ctx(), 999)), "");
  });
  Case("upsert of a live path keeps id and flag", [&] {
    Sql("UPDATE role_nodes SET deprecated = true WHERE id = 32");
    // The path decides which row is meant. The 777 is ignored and the row keeps id 32, and its
    // deprecated flag stays true although the node passed in leaves that field at its default.
    // Name, permissions and the hidden flag are overwritten.
    ASSERT_EQ(Msg(S().UpsertRoleNode(Ctx(), dr::RoleNode{.ID = 777, .Path = "1.2", .Name = "guards",
                                                         .Permissions = {"a"}, .IsHidden = true})),
              "");
    auto got = *Roles().GetRoleByID(Ctx(), kGuard);
    EXPECT_EQ(got.Name, "guards");
    EXPECT_TRUE(got.IsHidden);
    EXPECT_TRUE(got.Deprecated);
    EXPECT_EQ(got.Permissions, dr::DomainPerms{"a"});
    // No row has path 1.3 yet, so the same call inserts.
    ASSERT_EQ(Msg(S().UpsertRoleNode(Ctx(), dr::RoleNode{.Path = "1.3", .Name = "third"})), "");
    EXPECT_EQ(Roles().FindRoleNodeByPath(Ctx(), "1.3")->Name, "third");
  });
  Case("upsert onto a deleted node's path is refused", [&] {
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 32");
    // The name g2 is new, so the clash comes from the path, which a deleted node goes on
    // occupying. The upsert neither revives that node nor puts a second one beside it.
    EXPECT_TRUE(pg::IsUniqueViolation(S().UpsertRoleNode(Ctx(), dr::RoleNode{.Path = "1.2", .Name = "g2"})));
  });
  Case("insert of a live role's name is refused", [&] {
    // Path 1.5 is free, which leaves the name as the cause of the refusal.
    dr::RoleNode node{.Path = "1.5", .Name = "guard"};
    EXPECT_TRUE(pg::IsUniqueViolation(S().InsertRoleNode(Ctx(), node)));
  });
}

TEST_F(RolesTest, RolesHeldOnDomains) {
  // ann holds operator on North (a group of domains) through Staff; cid holds guard on south-2
  // from now on; admin holds admin on the root.
  struct HeldCase {
    // Rows give user and domain ids, not tree nodes, so the store has to find the nodes and follow
    // the groups above them on both sides.
    const char* name;
    const char* setup;
    int64_t user, domain;
    std::vector<std::string> want;
  } cases[] = {
      {"through a group of domains", "", kAnn, kNorth1, {"operator"}},
      {"through a group of users", "", kBob, kNorth1, {"operator"}},
      {"not on a domain outside the group", "", kAnn, kSouth2, {}},
      {"a policy that ended now adds nothing", "", kCid, kSouth2, {"guard"}},
      {"a hidden role adds nothing", "UPDATE role_nodes SET is_hidden = true WHERE id = 32", kCid, kSouth2, {}},
      {"the root reaches every domain", "", kAdmin, kService, {"admin"}},
      {"a deleted domain node reaches nothing", "UPDATE domain_nodes SET history_time = now() WHERE id = 22", kAnn,
       kNorth1, {}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      auto got = Roles().ListUniqueRoleNamesByDomain(Ctx(), UserRec(c.user), DomainRec(c.domain));
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      // Compared unsorted, since the order of the names is part of what the call promises.
      EXPECT_EQ(*got, c.want);
    });
  }
  Case("two grants of one role give its name once, names in order", [&] {
    Grant(kAnnNode, "1.1.u102", kNorth1Node, "1.1.d201", kOperator, Now() - 1h);
    // Placed on the domain root, so it reaches north-1 from above. Ann now holds operator twice,
    // through Staff and through the grant before this one, and guard once.
    Grant(kAnnNode, "1.1.u102", kDomainRoot, "1", kGuard, Now() - 1h);
    EXPECT_EQ(*Roles().ListUniqueRoleNamesByDomain(Ctx(), UserRec(kAnn), DomainRec(kNorth1)),
              (std::vector<std::string>{"guard", "operator"}));
  });
  // The expected values are role paths, not names: 1.2 is guard and 1.1 operator. One permission
  // in common is enough, so guard, which has share but not rename, matches the first row. An empty
  // list of permissions matches no role.
  struct PermCase {
    const char* name;
    int64_t user, node;
    std::vector<std::string> perms;
    std::vector<std::string> want;
  } perms[] = {
      {"one of two names", kCid, kSouth2Node, {"share", "rename"}, {"1.2"}},
      {"no common name", kCid, kSouth2Node, {"rename"}, {}},
      {"no names at all", kCid, kSouth2Node, {}, {}},
      {"through a group of domains", kBob, kNorth1Node, {"viewWebClient", "x"}, {"1.1"}},
  };
  for (const auto& c : perms) {
    Case(c.name, [&] {
      auto got = Roles().ListUserRolesPathsWithAnyPermissions(Ctx(), c.user, c.node, c.perms);
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(Sorted(*got), c.want);
    });
  }
  Case("a hidden role still counts for permissions", [&] {
    // The permission has an empty value, which shows that the key alone counts. The role is hidden
    // too: ListUniqueRoleNamesByDomain would leave it out, but what it permits still holds.
    Sql("UPDATE role_nodes SET is_hidden = true, permissions = '\"rename\"=>\"\"' WHERE id = 32");
    EXPECT_EQ(*Roles().ListUserRolesPathsWithAnyPermissions(Ctx(), kCid, kSouth2Node, {"share", "rename"}),
              (std::vector<std::string>{"1.2"}));
  });
}

TEST_F(RolesTest, WhoMayGiveWhichRole) {
  // Policies placed on the domain's own node and the persons' own user nodes.
  struct AssignCase {
    const char* name;
    // These are added to the policies of the fixture, which sit on nodes above north-1 or on other
    // domains and do not count for this rule.
    std::vector<std::pair<int64_t, int64_t>> grants;  // (user, role) on north-1
    int64_t assigner, user;
    const char* role;
    bool want;
  } cases[] = {
      {"the assigner's own role", {{kAnn, kOperator}}, kAnn, kBob, "operator", true},
      {"a role below the assigner's", {{kAnn, kOperator}}, kAnn, kBob, "viewer", true},
      {"a role on another branch", {{kAnn, kOperator}}, kAnn, kBob, "guard", false},
      {"a user whose role is higher", {{kAnn, kViewer}, {kBob, kOperator}}, kAnn, kBob, "viewer", false},
      {"a user whose role is lower", {{kAnn, kOperator}, {kBob, kViewer}}, kAnn, kBob, "operator", true},
      {"a role no live node bears", {{kAnn, kOperator}}, kAnn, kBob, "nobody", false},
      {"an assigner without a role there", {}, kAnn, kBob, "viewer", false},
  };
  // Maps a user id to the id and path of that person's own node, both of which Grant needs.
  const std::map<int64_t, std::pair<int64_t, std::string>> nodes{{kAnn, {kAnnNode, "1.1.u102"}},
                                                                 {kBob, {kBobNode, "1.1.1.u103"}}};
  // Two conditions must hold: the role to give lies at or below the assigner's, and the user's
  // present role is not above it. With ann as operator at 1.1, viewer at 1.1.1 is allowed and
  // guard at 1.2 is not. With ann as viewer at 1.1.1 and bob as operator at 1.1, even viewer is
  // refused. An unknown role name or an assigner without a role gives false and no error.
  for (const auto& c : cases) {
    Case(c.name, [&] {
      for (auto [user, role] : c.grants) {
        Grant(nodes.at(user).first, nodes.at(user).second, kNorth1Node, "1.1.d201", role, Now() - 1h);
      }
      auto got = Roles().IsAssignerRoleAllowToChangeUserRole(Ctx(), DomainRec(kNorth1), UserRec(c.assigner),
                                                             UserRec(c.user), c.role);
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(*got, c.want);
    });
  }
  // ListUniqueRoleNamesByDomain does report operator for ann on north-1 through this same policy,
  // so the two methods must not be used in place of each other.
  Case("a policy on a group of domains above the domain does not count", [&] {
    // ann's operator on North (the fixture's Staff policy) is placed above north-1.
    EXPECT_FALSE(*Roles().IsAssignerRoleAllowToChangeUserRole(Ctx(), DomainRec(kNorth1), UserRec(kAnn),
                                                              UserRec(kCid), "viewer"));
  });
  Case("a user with roles through two user nodes is an error", [&] {
    // Ann gets a role first because an assigner without one would give a plain false, and the
    // error under test would not show.
    Grant(kAnnNode, "1.1.u102", kNorth1Node, "1.1.d201", kOperator, Now() - 1h);
    Sql("INSERT INTO user_nodes (id, path, name, user_id) VALUES (90, '1.2.u103', 'bob again', 103)");
    Grant(kBobNode, "1.1.1.u103", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    Grant(90, "1.2.u103", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    // Tests the result itself, without a star: the call must fail, not answer false. Both of bob's
    // grants are for the same role, so two user nodes are enough to cause the error.
    EXPECT_FALSE(Roles().IsAssignerRoleAllowToChangeUserRole(Ctx(), DomainRec(kNorth1), UserRec(kAnn),
                                                             UserRec(kBob), "viewer"));
  });
}

TEST_F(RolesTest, VMSRoleNames) {
  Case("get or create keeps a live row, creates beside a deleted one", [&] {
    Sql("INSERT INTO site (id, name, domain_id) VALUES (301, 'gate', 201), (302, 'yard', 201);"
        "INSERT INTO vms_role_names (id, domain_id, name, site_id) VALUES (61, 201, 'Guards', 301);"
        "INSERT INTO vms_role_names (id, domain_id, name, history_time) VALUES (62, 202, 'Guards', now())");
    // The site passed in is used for a new row and does not touch an existing one: domain 201
    // keeps row 61 with site 301, while domain 202, whose row 62 is deleted, gets a new row with
    // site 302.
    auto got = Roles().GetOrCreateVMSRoleNames(Ctx(), {DomainRec(kNorth1), DomainRec(kSouth2)}, "Guards", 302);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at(kNorth1).ID, 61);
    EXPECT_EQ(got->at(kNorth1).SiteID, std::optional<int64_t>(301));
    EXPECT_NE(got->at(kSouth2).ID, 62);
    EXPECT_EQ(got->at(kSouth2).SiteID, std::optional<int64_t>(302));
    EXPECT_EQ(got->at(kSouth2).Name, "Guards");
    // No domains give an empty map, not an error.
    EXPECT_TRUE(Roles().GetOrCreateVMSRoleNames(Ctx(), {}, "Guards", std::nullopt)->empty());

    Sql("INSERT INTO vms_role_names (domain_id, name) VALUES (201, 'Admins'), (201, 'Night');"
        "INSERT INTO vms_role_names (domain_id, name, history_time) VALUES (201, 'Gone', now())");
    EXPECT_EQ(Sorted(*Roles().GetVMSRoleNamesByDomain(Ctx(), kNorth1, false, {})),
              (std::vector<std::string>{"Admins", "Guards", "Night"}));
    // The last argument lists names to leave out. Night goes, and x, which no row has, changes
    // nothing.
    EXPECT_EQ(Sorted(*Roles().GetVMSRoleNamesByDomain(Ctx(), kNorth1, false, {"Night", "x"})),
              (std::vector<std::string>{"Admins", "Guards"}));
    // With true Guards alone remains; it is the one live name of the domain with a site, as Admins
    // and Night were added without one.
    EXPECT_EQ(*Roles().GetVMSRoleNamesByDomain(Ctx(), kNorth1, true, {}), (std::vector<std::string>{"Guards"}));
    EXPECT_EQ(Roles().GetVMSRoleByDomainAndName(Ctx(), kNorth1, "Guards")->ID, 61);
    // The name must match in letter case, and a deleted name such as Gone is not found.
    EXPECT_EQ(ErrOf(Roles().GetVMSRoleByDomainAndName(Ctx(), kNorth1, "guards")), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(Roles().GetVMSRoleByDomainAndName(Ctx(), kNorth1, "Gone")), ErrEntryNotFound());
    EXPECT_EQ(Roles().ListVMSRoleNamesByDomain(Ctx(), DomainRec(kNorth1))->size(), 3u);
    // Counts across domains: row 61 and the row just created in 202, but not the deleted 62.
    EXPECT_EQ(Roles().ListVMSRoleNamesByName(Ctx(), "Guards")->size(), 2u);
  });
  Case("names of several domains, tested on the list as a whole", [&] {
    Sql("INSERT INTO vms_role_names (domain_id, name) VALUES (201, 'A'), (202, 'B'), (202, 'A');"
        "UPDATE domain SET history_time = now() WHERE id = 202");
    // Domain 202 is deleted, yet its name B is listed because 201 in the same list is live. A
    // occurs in both domains and is given once.
    EXPECT_EQ(Names(Roles().ListVMSRoleNamesByDomains(Ctx(), {DomainRec(kNorth1), DomainRec(kSouth2)})),
              (std::vector<std::string>{"A", "B"}));
    // Asked for alone, the deleted domain gives no names.
    EXPECT_EQ(Names(Roles().ListVMSRoleNamesByDomains(Ctx(), {DomainRec(kSouth2)})), std::vector<std::string>{});
    EXPECT_EQ(ErrOf(Roles().ListVMSRoleNamesByDomains(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("rename and delete within the domain", [&] {
    Sql("INSERT INTO vms_role_names (id, domain_id, name) VALUES (61, 201, 'A'), (62, 201, 'B'), (63, 202, 'C')");
    // Naming a domain that does not own the row is not reported as an error, so a caller cannot
    // tell from the result whether a rename took place.
    ASSERT_EQ(Msg(Roles().UpdateVMSRoleByID(Ctx(), DomainRec(kSouth2), 61, "X")), "");  // another domain
    ASSERT_EQ(Msg(Roles().UpdateVMSRoleByID(Ctx(), DomainRec(kNorth1), 61, "A2")), "");
    EXPECT_EQ(Text("SELECT name FROM vms_role_names WHERE id = 61"), "A2");
    ASSERT_EQ(Msg(Roles().MarkVMSRoleDeleted(Ctx(), DomainRec(kNorth1), 62)), "");
    // Row 61 is left. Deleting the rest of domain 201 afterwards must not touch row 63 of domain
    // 202.
    EXPECT_EQ(Roles().ListVMSRoleNamesByDomain(Ctx(), DomainRec(kNorth1))->size(), 1u);
    ASSERT_EQ(Msg(Roles().MarkDomainAllVMSRolesDeleted(Ctx(), kNorth1)), "");
    EXPECT_EQ(Roles().ListVMSRoleNamesByDomain(Ctx(), DomainRec(kNorth1))->size(), 0u);
    EXPECT_EQ(Roles().ListVMSRoleNamesByDomain(Ctx(), DomainRec(kSouth2))->size(), 1u);
    auto deleted = R().Get<model::Time>(pg::Statement::Dynamic("SELECT history_time FROM vms_role_names WHERE id = 62"));
    ASSERT_TRUE(deleted);
    // The stamp has to equal the test's own Now() exactly, not merely be set.
    EXPECT_EQ(*deleted, Now());
  });
  Case("a rename onto a live name of the domain is refused", [&] {
    Sql("INSERT INTO vms_role_names (id, domain_id, name) VALUES (61, 201, 'A'), (62, 201, 'B')");
    // Live names are unique within a domain, and a rename is held to that as much as an insert.
    EXPECT_TRUE(pg::IsUniqueViolation(Roles().UpdateVMSRoleByID(Ctx(), DomainRec(kNorth1), 61, "B")));
  });
  Case("a role node's VMS role", [&] {
    EXPECT_TRUE(*Roles().IsVMSRoleBasedOnRerozDomainRole(Ctx(), kGuard, "guard"));
    // Letter case matters. A deleted role node also answers false and not an error, as shown
    // below.
    EXPECT_FALSE(*Roles().IsVMSRoleBasedOnRerozDomainRole(Ctx(), kGuard, "Guard"));
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 32");
    EXPECT_FALSE(*Roles().IsVMSRoleBasedOnRerozDomainRole(Ctx(), kGuard, "guard"));
  });
}

TEST_F(RolesTest, CurrentVMSRolesFromDirectPolicies) {
  using ByDomain = RolePQStore::VMSRolesByDomain;
  Case("the role node's name, or the policy's override", [&] {
    // The result is nested: domain, then user, then VMS role name, with the role's id and the name
    // again as the value. Ann and bob get operator on north-1 through Staff, and admin appears
    // under both domains through the root.
    auto got = Roles().FindCurrentVMSRolesForDomains(Ctx(), {kNorth1, kSouth2});
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(*got, (ByDomain{{kNorth1,
                               {{kAnn, {{"operator", {kOperator, "operator"}}}},
                                {kBob, {{"operator", {kOperator, "operator"}}}},
                                {kAdmin, {{"admin", {kAdminRole, "admin"}}}}}},
                              {kSouth2,
                               {{kCid, {{"guard", {kGuard, "guard"}}}},
                                {kAdmin, {{"admin", {kAdminRole, "admin"}}}}}}}));
    // The override replaces the name, both as key and in the value, while the role id stays that
    // of guard.
    Sql("UPDATE policies SET vms_role_name_override = 'Night guards' WHERE id = " + std::to_string(P().New));
    auto one = Roles().FindCurrentVMSRolesForPolicyDomains(Ctx(), P().New);
    ASSERT_TRUE(one) << Msg(ErrOf(one));
    // Admin also holds a role on south-2 but is missing here, because the answer is limited to
    // what this one policy gives.
    EXPECT_EQ(*one, (ByDomain{{kSouth2, {{kCid, {{"Night guards", {kGuard, "Night guards"}}}}}}}));
    // An empty override counts as none, so the role node's own name returns.
    Sql("UPDATE policies SET vms_role_name_override = '' WHERE id = " + std::to_string(P().New));
    EXPECT_EQ(*Roles().FindCurrentVMSRolesForPoliciesDomains(Ctx(), {P().New}),
              (ByDomain{{kSouth2, {{kCid, {{"guard", {kGuard, "guard"}}}}}}}));
  });
  Case("an override naming another held role gives one VMS role", [&] {
    // Cid now has guard from one policy and viewer from another, and the override gives the second
    // the name guard as well. The inner map is keyed by that name, so the two fall together into
    // one entry. Which of the two role ids it keeps is not tested.
    auto extra = Grant(kCidNode, "1.2.u104", kSouth2Node, "1.d202", kViewer, Now() - 1h);
    Sql("UPDATE policies SET vms_role_name_override = 'guard' WHERE id = " + std::to_string(extra));
    auto got = *Roles().FindCurrentVMSRolesForPoliciesDomains(Ctx(), {P().New, extra});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[kSouth2][kCid].size(), 1u);
    EXPECT_EQ(got[kSouth2][kCid].begin()->first, "guard");
  });
  Case("a deleted role node gives none; empty lists", [&] {
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 32");
    // The policy still exists, but without a live role node there is no VMS role to give, and the
    // answer is an empty map.
    EXPECT_TRUE(Roles().FindCurrentVMSRolesForPolicyDomains(Ctx(), P().New)->empty());
    EXPECT_TRUE(Roles().FindCurrentVMSRolesForDomains(Ctx(), {})->empty());
    // Empty input is handled in two ways: a list of domains gives an empty map, as above, and a
    // list of policies is refused with an error.
    EXPECT_EQ(ErrOf(Roles().FindCurrentVMSRolesForPoliciesDomains(Ctx(), {})), pg::ErrEmptyList());
  });
}

TEST_F(RolesTest, PolicyListings) {
  // Keeps the order of the rows, so the comparisons below test sorting as well as content. An
  // error is recorded and gives an empty list.
  auto ids = [](const Result<std::vector<dr::PolicyExt>>& rows) {
    EXPECT_TRUE(rows) << Msg(ErrOf(rows));
    std::vector<int64_t> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  };
  Case("one policy, current now only", [&] {
    EXPECT_EQ(Roles().GetPolicyByID(Ctx(), P().New)->ID, P().New);
    EXPECT_EQ(ErrOf(Roles().GetPolicyByID(Ctx(), P().Old)), ErrEntryNotFound());  // ended exactly now
    // Starts in an hour, so it is not current yet and must be as invisible as the one that has
    // ended.
    auto later = Grant(kCidNode, "1.2.u104", kNorth1Node, "1.1.d201", kViewer, Now() + 1h);
    EXPECT_EQ(ErrOf(Roles().GetPolicyByID(Ctx(), later)), ErrEntryNotFound());
    EXPECT_EQ(*S().GetPolicyIDsByUserNodeId(Ctx(), kContractors), std::vector<int64_t>{P().New});
    // Cid is reached by the policy on the contractors' node, but this call counts only policies
    // placed on the node itself. The one just placed there has not begun.
    EXPECT_TRUE(S().GetPolicyIDsByUserNodeId(Ctx(), kCidNode)->empty());
  });
  Case("the policies of a role, with their nodes", [&] {
    auto rows = Roles().ListPoliciesWithRole(Ctx(), kOperator);
    ASSERT_TRUE(rows) << Msg(ErrOf(rows));
    ASSERT_EQ(rows->size(), 1u);
    const auto& p = rows->front();
    EXPECT_EQ(p.ID, P().Staff);
    // Stops the test if a node was not loaded, since the next lines read through all three.
    ASSERT_TRUE(p.UserNode && p.DomainNode && p.RoleNode);
    EXPECT_EQ(p.UserNode->Path, "1.1");
    EXPECT_EQ(p.DomainNode->Name, "North");
    EXPECT_EQ(p.RoleNode->Permissions, (dr::DomainPerms{"viewWebClient", "viewMediaFiles"}));
  });
  Case("a user's names come with a person's node", [&] {
    // The user node filter is enough to pick out admin's policy. Its node is a person's, so it
    // carries the user's id, name and surname.
    auto rows = *Roles().ListPolicies(Ctx(), std::nullopt, kAdminNode, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].UserNode->UserName, std::optional<std::string>("Admin"));
    EXPECT_EQ(rows[0].UserNode->UserSurname, std::optional<std::string>("Root"));
    EXPECT_EQ(rows[0].UserNode->UserID, std::optional<int64_t>(kAdmin));
  });
  // An empty optional means that this filter is off, and for hidden it means both hidden and
  // visible roles. Search text is taken literally: o_t finds so_th, but s_uth does not find south,
  // so the wildcard characters must be escaped before they reach the pattern.
  struct ListCase {
    const char* name;
    const char* setup;
    std::optional<int64_t> domainNode, userNode;
    std::optional<dr::QueryParams> params;
    std::optional<bool> hidden;
    std::vector<const char*> want;  // policy names, in order
  } cases[] = {
      {"no params: by start", "", {}, {}, {}, {}, {"Staff", "Admin", "New"}},
      {"reaching a domain node", "", kNorth1Node, {}, {}, {}, {"Staff", "Admin"}},
      {"a deleted domain node matches nothing", "UPDATE domain_nodes SET history_time = now() WHERE id = 22",
       kNorth1Node, {}, {}, {}, {}},
      {"at or above a user node", "", {}, kBobNode, {}, {}, {"Staff"}},
      {"a deleted user node matches nothing", "UPDATE user_nodes SET history_time = now() WHERE id = 13", {},
       kBobNode, {}, {}, {}},
      {"hidden roles only", "UPDATE role_nodes SET is_hidden = true WHERE id = 32", {}, {}, {}, true, {"New"}},
      {"visible roles only", "UPDATE role_nodes SET is_hidden = true WHERE id = 32", {}, {}, {}, false,
       {"Staff", "Admin"}},
      {"a policy on a deleted user node is gone", "UPDATE user_nodes SET history_time = now() WHERE id = 15", {}, {},
       {}, {}, {"Staff", "Admin"}},
      {"search ignores case, inside names too", "", {}, {}, dr::QueryParams{.SearchString = "ORTH"}, {},
       {"Staff"}},
      {"search in the user's surname", "UPDATE users SET surname = 'Zedd' WHERE id = 101", {}, {},
       dr::QueryParams{.SearchString = "ZED"}, {}, {"Admin"}},
      {"an underscore matches itself only", "UPDATE domain_nodes SET name = 'so_th' WHERE id = 23", {}, {},
       dr::QueryParams{.SearchString = "o_t"}, {}, {"New"}},
      {"an underscore is no wildcard", "", {}, {}, dr::QueryParams{.SearchString = "s_uth"}, {}, {}},
      {"a percent sign is no wildcard", "", {}, {}, dr::QueryParams{.SearchString = "n%h"}, {}, {}},
      {"users, groups first, by role; DESC in capitals is ascending", "", {}, {},
       dr::QueryParams{.DataType = "user", .RowName = "role", .Order = "DESC"}, {}, {"New", "Staff", "Admin"}},
      {"users, groups first, by role descending", "", {}, {},
       dr::QueryParams{.DataType = "user", .RowName = "role", .Order = "desc"}, {}, {"Staff", "New", "Admin"}},
      {"domains, groups first, by node name", "", {}, {}, dr::QueryParams{.DataType = "domain"}, {},
       {"Staff", "Admin", "New"}},
      {"domains by node name descending", "", {}, {}, dr::QueryParams{.DataType = "domain", .Order = "desc"}, {},
       {"Admin", "Staff", "New"}},
      {"an unknown data type sorts by start", "", {}, {}, dr::QueryParams{.DataType = "x", .Order = "desc"}, {},
       {"Staff", "Admin", "New"}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      // Distinct start times give the order by start.
      Sql("UPDATE policies SET from_time = from_time + interval '1 minute' WHERE id = " + std::to_string(P().Admin));
      // Names make a failed comparison readable. The ended policy is in the map as well, so it
      // would show as Old if it were listed by mistake, and an unknown id shows as a question
      // mark.
      const std::map<int64_t, const char*> names{
          {P().Staff, "Staff"}, {P().Admin, "Admin"}, {P().Old, "Old"}, {P().New, "New"}};
      std::vector<std::string> got, want(c.want.begin(), c.want.end());
      // For the user and domain data types groups come first in either direction, and the order
      // applies within groups and within single nodes. By role ascending, guard on a group (New)
      // precedes operator (Staff), and Admin, placed on a person, stays last even when descending.
      // Just the lower-case desc reverses; with an unknown data type the order by start time
      // stays.
      for (auto id : ids(Roles().ListPolicies(Ctx(), c.domainNode, c.userNode, c.params, c.hidden))) {
        got.push_back(names.contains(id) ? names.at(id) : "?");
      }
      EXPECT_EQ(got, want);
    });
  }
  Case("restricted to roles at or below given roles", [&] {
    // Staff gives operator at 1.1 and New gives guard at 1.2. Admin's role at 1 lies above both
    // paths and is left out.
    EXPECT_EQ(ids(Roles().ListPoliciesWithRoleRestriction(Ctx(), std::nullopt, std::nullopt, std::nullopt,
                                                          {"1.1", "1.2"})),
              (std::vector<int64_t>{P().Staff, P().New}));
    // The domain filter and the role restriction apply together: south-2 is reached by guard and
    // admin, and neither lies at or below 1.1.
    EXPECT_EQ(ids(Roles().ListPoliciesWithRoleRestriction(Ctx(), kSouth2Node, std::nullopt, std::nullopt, {"1.1"})),
              std::vector<int64_t>{});
    // An empty list of roles allows no policies; it does not lift the restriction.
    EXPECT_EQ(ids(Roles().ListPoliciesWithRoleRestriction(Ctx(), std::nullopt, std::nullopt, std::nullopt, {})),
              std::vector<int64_t>{});
  });
}

}  // namespace
}  // namespace zc::store::fixture
