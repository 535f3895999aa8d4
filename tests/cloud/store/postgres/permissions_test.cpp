// Permission queries: global permissions through live groups, domain permissions through the
// policies in force now and through direct policies.
#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

class PermissionsTest : public IdentityTest {};

// Runs each user through two queries, the one that returns the whole permission set and the one
// that asks for a single name, and requires them to agree.
TEST_F(PermissionsTest, GlobalPermissionsComeFromLiveGroupsOnly) {
  using Perms = gr::GlobalPerms;
  // setup is SQL run inside the case's transaction before the query, so its changes don't reach
  // the next row. An empty want means that the user has no permissions, which the query reports as
  // an absent value and not as an error or an empty set.
  struct GlobalCase {
    const char* name;
    const char* setup;
    int64_t user;
    std::optional<Perms> want;
  } cases[] = {
      {"one group", "", kAnn, Perms{"a", "viewUsers"}},
      {"a soft-deleted group adds nothing", "", kBob, Perms{"a", "viewUsers"}},
      {"no group at all", "", kCid, std::nullopt},
      {"the only group soft-deleted", "UPDATE user_groups SET history_time = now() WHERE id = 51", kAdmin,
       std::nullopt},
      {"two roles are united", "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (102, 51)", kAnn,
       Perms{"a", "b", "editUsers", "viewUsers"}},
      {"a shared name is kept once",
       "UPDATE global_roles SET permissions = '\"a\"=>\"\", \"b\"=>\"\"' WHERE id = 41;"
       "UPDATE global_roles SET permissions = '\"b\"=>\"\", \"c\"=>\"\"' WHERE id = 42;"
       "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (102, 51)",
       kAnn, Perms{"a", "b", "c"}},
      {"roles without permissions give none", "UPDATE global_roles SET permissions = NULL WHERE id = 42", kAdmin,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      // Tests the first character: an empty string means that the world is used as it is.
      if (*c.setup) Sql(c.setup);
      auto got = S().GetGlobalRolePermissionsByUser(Ctx(), c.user);
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(*got, c.want);
      for (const auto& perm : {"a", "b", "viewUsers"}) {
        // The expected answer follows from the set above. For Bob, a is true through Staff, and b
        // is false because it comes from the manager role of his soft-deleted group. With no set
        // at all, every name must be refused.
        EXPECT_EQ(*S().HasUserGlobalPermission(Ctx(), UserRec(c.user), perm), c.want && c.want->contains(perm))
            << perm;
      }
    });
  }
}

TEST_F(PermissionsTest, OneDomainPermissionOnANode) {
  // A policy applies when its user node is the user's node or an ancestor, and its domain node is
  // the asked node or an ancestor. Bob at 1.1.1.u103 is under Staff 1.1, whose policy on North 1.1
  // covers 1.1.d201 but not 1.d202. Cid has two policies that meet at the pinned instant: the
  // start counts and the end does not, so he gets share from guard and no longer viewWebClient
  // from viewer.
  struct NodeCase {
    const char* name;
    int64_t user;
    int64_t node;
    const char* perm;
    bool want;
  } cases[] = {
      {"a group policy reaches a leaf below its domain node", kBob, kNorth1Node, "viewWebClient", true},
      {"and the group node itself", kAnn, kNorth, "viewWebClient", true},
      {"not a node beside it", kAnn, kSouth2Node, "viewWebClient", false},
      {"a permission the role lacks", kAnn, kNorth1Node, "rename", false},
      {"the root policy reaches every node", kAdmin, kServiceNode, "rename", true},
      {"a policy that starts now applies", kCid, kSouth2Node, "share", true},
      {"a policy that ends now no longer applies", kCid, kSouth2Node, "viewWebClient", false},
      {"a node no policy reaches", kCid, kNorth1Node, "share", false},
      {"a node that does not exist", kAnn, 987654, "viewWebClient", false},
      {"a user without a node", kDel, kNorth1Node, "viewWebClient", false},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      auto got = S().IsUserHasPermInDomainNode(Ctx(), UserRec(c.user), c.node, c.perm);
      // Unknown nodes and users without a node must yield a plain false, so an error here fails
      // the case.
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(*got, c.want);
    });
  }
  Case("a second before now the old policy still applies and the new one not yet", [&] {
    // At this instant viewer is in force and guard is not, the reverse of the two Cid rows in the
    // table. The store's clock decides this, not the database's.
    Pin(Now() - 1s);
    EXPECT_TRUE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kCid), kSouth2Node, "viewWebClient"));
    EXPECT_FALSE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kCid), kSouth2Node, "share"));
  });
  Case("a soft-deleted role grants nothing", [&] {
    // Role 2 is operator, the role of the Staff policy and so Ann's one source of permissions on
    // North-1. Without it the single check says no and the list is absent.
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 2");
    EXPECT_FALSE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kAnn), kNorth1Node, "viewWebClient"));
    EXPECT_FALSE(S().ListUserDomainNodePermissions(Ctx(), UserRec(kAnn), kNorth1Node)->has_value());
  });
  Case("a user with a removed second node keeps what his live node gives", [&] {
    // Ann now has two node rows, one of them removed. The removed one must neither add anything
    // nor spoil the answer from the live one.
    Sql("INSERT INTO user_nodes (path, name, user_id, history_time) VALUES ('1.2.u102', 'old', 102, now())");
    auto got = S().IsUserHasPermInDomainNode(Ctx(), UserRec(kAnn), kNorth1Node, "viewWebClient");
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_TRUE(*got);
  });
  Case("a policy reaches a user through any of his live nodes, never through a removed one", [&] {
    // Ann stands in Staff (North: operator) and, with a second node, in Contractors (south-2: guard,
    // which shares).
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.2.u102', 'again', 102)");
    EXPECT_TRUE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kAnn), kNorth1Node, "viewWebClient"));
    EXPECT_TRUE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kAnn), kSouth2Node, "share"));
    // Removes the Staff node and keeps the Contractors one. North-1 is lost and South-2 stays, so
    // each answer depends on the node that carries it.
    Sql("UPDATE user_nodes SET history_time = now() WHERE path = '1.1.u102'");
    EXPECT_FALSE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kAnn), kNorth1Node, "viewWebClient"));
    EXPECT_TRUE(*S().IsUserHasPermInDomainNode(Ctx(), UserRec(kAnn), kSouth2Node, "share"));
  });
}

TEST_F(PermissionsTest, AllDomainPermissionsOnANode) {
  Case("the union of the roles of every applying policy", [&] {
    // Small permission sets that overlap in rename, so the union can be told from either role
    // alone.
    Sql("UPDATE role_nodes SET permissions = '\"rename\"=>\"\"' WHERE id = 2;"
        "UPDATE role_nodes SET permissions = '\"rename\"=>\"\", \"delete\"=>\"\"' WHERE id = 31");
    // Adds a second policy for Bob, who is under both Night shift and Staff. He gets rename from
    // operator and rename with delete from viewer, together delete and rename. Ann at 1.1.u102 is
    // not under 1.1.1, so the new policy leaves her with rename.
    auto p = MakePolicy(kNight, "1.1.1", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), p));
    auto got = S().ListUserDomainNodePermissions(Ctx(), UserRec(kBob), kNorth1Node);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(*got, std::optional<dr::DomainPerms>(dr::DomainPerms{"delete", "rename"}));
    EXPECT_EQ(**S().ListUserDomainNodePermissions(Ctx(), UserRec(kAnn), kNorth1Node), dr::DomainPerms{"rename"});
  });
  Case("no applying policy is absent, not an error", [&] {
    auto got = S().ListUserDomainNodePermissions(Ctx(), UserRec(kAnn), kSouth2Node);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  });
  Case("several user nodes: the policies of each count", [&] {
    // Puts Ann into Night shift as well, with her Staff node kept. The policy added below reaches
    // her through the new node, the Staff policy through both.
    Sql("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.1.1.u102', 'again', 102)");
    Sql("UPDATE role_nodes SET permissions = '\"rename\"=>\"\"' WHERE id = 2");
    auto p = MakePolicy(kNight, "1.1.1", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), p));
    // Changed after the policy was inserted, yet the read must return delete: permissions are
    // taken from the role when asked and not kept from the time of the insert.
    Sql("UPDATE role_nodes SET permissions = '\"delete\"=>\"\"' WHERE id = 31");
    auto got = S().ListUserDomainNodePermissions(Ctx(), UserRec(kAnn), kNorth1Node);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(*got, std::optional<dr::DomainPerms>(dr::DomainPerms{"delete", "rename"}));
  });
}

TEST_F(PermissionsTest, PermissionsOnManyNodesInOneRead) {
  // The read of many nodes answers for each node what the read of that node alone answers.
  auto agree = [&] {
    // Ends with an id that has no node. The users below include Del, who has no user node, so both
    // empty sides are compared too.
    const std::vector<int64_t> nodes{kNorth1Node, kSouth2Node, kServiceNode, 987654};
    for (int64_t user : {kAnn, kBob, kCid, kAdmin, kDel}) {
      auto many = S().ListUserDomainNodesPermissions(Ctx(), UserRec(user), nodes);
      ASSERT_TRUE(many) << Msg(ErrOf(many));
      for (int64_t node : nodes) {
        auto one = S().ListUserDomainNodePermissions(Ctx(), UserRec(user), node);
        ASSERT_TRUE(one) << Msg(ErrOf(one));
        auto it = many->find(node);
        // A node without permissions must be missing from the map, just where the single read
        // gives an absent value. An entry with an empty set would not do. The sets are compared
        // when both sides have one.
        EXPECT_EQ(it != many->end(), one->has_value()) << "user " << user << ", node " << node;
        if (it != many->end() && one->has_value()) EXPECT_EQ(it->second, **one) << "user " << user << ", node " << node;
      }
    }
  };
  Case("the fixture's policies", agree);
  Case("the union of several policies, a role without permissions among them", [&] {
    Sql("UPDATE role_nodes SET permissions = '\"rename\"=>\"\"' WHERE id = 2");
    auto p = MakePolicy(kNight, "1.1.1", kNorth1Node, "1.1.d201", kViewer, Now() - 1h);
    ASSERT_TRUE(Roles().InsertPolicy(Ctx(), p));
    // Viewer now applies to Bob but has NULL permissions. In the union it must count as nothing
    // and leave him rename from operator, in both reads.
    Sql("UPDATE role_nodes SET permissions = NULL WHERE id = 31");
    agree();
  });
  Case("no node, no read", [&] {
    // No nodes asked for gives an empty map and no error.
    auto none = S().ListUserDomainNodesPermissions(Ctx(), UserRec(kAnn), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  });
}

TEST_F(PermissionsTest, PermissionsPerDomainFromDirectPolicies) {
  Case("only domains with direct policies appear", [&] {
    // Both domains are asked for, but Ann's policy covers North-1 alone. South-2 must be missing
    // from the map and not be there with an empty set.
    auto got = S().ListUserDomainsPermissions(Ctx(), UserRec(kAnn), {kNorth1, kSouth2});
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (std::map<int64_t, dr::DomainPerms>{{kNorth1, {"viewWebClient", "viewMediaFiles"}}}));
    // The admin's policy is on the domain root, so it spreads to all three domains, the service
    // domain with its hidden node among them.
    auto admin = **S().ListUserDomainsPermissions(Ctx(), UserRec(kAdmin), {kNorth1, kSouth2, kService});
    EXPECT_EQ(admin.size(), 3u);
    EXPECT_EQ(admin[kService], (dr::DomainPerms{"rename", "delete", "share", "useMiniconf", "viewWebClient",
                                                "viewMediaFiles", "deleteMediaFiles", "viewSuperVisor",
                                                "viewWebConfigurator", "viewVmsRoleNames", "manageChildDomainNodes",
                                                "managePolicies", "viewZrpClientUpdateStatus",
                                                "requestRestartZrpClient"}));
  });
  Case("an empty list is absent at once", [&] {
    auto got = S().ListUserDomainsPermissions(Ctx(), UserRec(kAnn), {});
    ASSERT_TRUE(got);
    // Absent, unlike the empty maps in the next case: there domains were asked for and none gave
    // permissions.
    EXPECT_FALSE(got->has_value());
  });
  Case("a role without permissions and a deleted role are skipped", [&] {
    // Operator is the one role that gives Ann anything on North-1, so the domain drops out and the
    // map is present but empty.
    Sql("UPDATE role_nodes SET permissions = NULL WHERE id = 2");
    EXPECT_TRUE((*S().ListUserDomainsPermissions(Ctx(), UserRec(kAnn), {kNorth1}))->empty());
    // Role 32 is guard, from Cid's policy in force on South-2. His viewer policy there ended at
    // the pinned instant and can't step in.
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 32");
    EXPECT_TRUE((*S().ListUserDomainsPermissions(Ctx(), UserRec(kCid), {kSouth2}))->empty());
    // About ten years ahead: the admin's policy has no end, so it must still count. Its role was
    // not touched above.
    Pin(Now() + 24h * 3650);
    EXPECT_EQ((*S().ListUserDomainsPermissions(Ctx(), UserRec(kAdmin), {kNorth1}))->size(), 1u);
  });
  Case("a direct policy counts only while its policy is in force", [&] {
    // The policy ends in an hour; its direct policies stay until the expired-policy job runs.
    Sql("UPDATE policies SET to_time = '" + (Now() + 1h).FormatRFC3339Nano() + "' WHERE tree_users_id = 11");
    EXPECT_EQ((*S().ListUserDomainsPermissions(Ctx(), UserRec(kAnn), {kNorth1}))->size(), 1u);
    // One microsecond, the resolution of a PostgreSQL timestamp, before the end: the last instant
    // at which the policy holds. At the end itself it no longer does.
    Pin(Now() + 1h - 1us);
    EXPECT_EQ((*S().ListUserDomainsPermissions(Ctx(), UserRec(kAnn), {kNorth1}))->size(), 1u);
    Pin(Now() + 1h);
    EXPECT_TRUE((*S().ListUserDomainsPermissions(Ctx(), UserRec(kAnn), {kNorth1}))->empty());
    // The direct rows are still stored, so the empty map above comes from the check of the
    // policy's time and not from missing rows.
    EXPECT_GT(Int("SELECT count(*) FROM direct_policies WHERE user_id = 102"), 0);
  });
}

}  // namespace
}  // namespace zc::store::fixture
