// Removing user nodes: through the API only empty groups without a policy in force, the removal of
// a user's node with the VMS role change it brings recorded once, and the removal of all the nodes
// of users when they are deleted.
#include "access_fixture.h"

namespace zc::service::role::testing {
namespace {

constexpr std::string_view kSyncSubject = "reroz.domain.need.security.sync";

class RemovalTest : public AccessTest {
 protected:
  bool Live(int64_t node) {
    return Int(fmt::format("SELECT count(*) FROM user_nodes WHERE id = {} AND history_time IS NULL", node)) == 1;
  }
  bool Open(int64_t policy) {
    return Int(fmt::format("SELECT count(*) FROM policies WHERE id = {} AND to_time IS NULL", policy)) == 1;
  }
  int64_t DirectRows(int64_t user) {
    return Int(fmt::format("SELECT count(*) FROM direct_policies WHERE user_id = {}", user));
  }
};

TEST_F(RemovalTest, TheAPIRemovesOnlyEmptyGroupsWithoutAPolicyInForce) {
  // Empty groups: one with a policy in force, one whose policy ended yesterday, one that starts
  // tomorrow, one from the directory.
  Exec("INSERT INTO user_nodes (id, path, name, type) VALUES (60, '1.3', 'Held', NULL), (61, '1.4', 'Ended', NULL), "
       "(62, '1.5', 'Later', NULL), (63, '1.6', 'Directory', 'ldap')");
  Exec(fmt::format("INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, "
                   "domain_node_path, from_time, to_time) VALUES "
                   "(60, 19, 2, '1.3', '1.d7', now() - interval '1 day', NULL), "
                   "(61, 19, 2, '1.4', '1.d7', now() - interval '3 days', now() - interval '1 day'), "
                   "(62, 19, 2, '1.5', '1.d7', now() + interval '1 day', NULL)"));
  struct Case {
    const char* name;
    int64_t actor, node;
    std::string refusal;  // key or text; empty: removed
    bool audited;         // the audit message names the node
  };
  const std::vector<Case> cases = {
      {"without the global right to edit policies", kAnn, 61, "user.has.not.required.global.permission", false},
      {"a node that does not exist", kEd, 9999, "entry not found in store", false},
      {"a directory group", kEd, 63, "error.forbidden.delete.ldap.domain.user.group", false},
      {"a user's own node", kEd, kBobNode, "errors.cant.delete.users.user.node", true},
      {"a group with a user's node below it", kEd, kNight, "errors.cant.delete.user.node.not.empty", true},
      {"a group with a policy in force", kEd, 60, "errors.cant.delete.user.node.exists.policy", true},
      {"a group whose policy ended", kEd, 61, "", true},
      {"a group whose policy starts later", kEd, 62, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = InTx([&](model::DBContext& tx) { return R().DeleteUserNodeByUser(tx, U(c.actor), c.node); });
    EXPECT_EQ(Key(err), c.refusal);
    // Each refusal of a node that exists is the caller's: a 4xx, never a failure of the server.
    if (!c.refusal.empty() && c.node != 9999) EXPECT_EQ(services::testing::Status(err) / 100, 4) << err.Message();
    if (c.node != 9999) EXPECT_EQ(Live(c.node), !c.refusal.empty());
  }
  // The audit message names the node on every way out past the directory check.
  auto ctx = AuditCtx();
  EXPECT_EQ(Key(R().DeleteUserNodeByUser(*ctx, U(kEd), kNight)), "errors.cant.delete.user.node.not.empty");
  const std::string audit = model::ToJSON(*AuditOf(*ctx));
  EXPECT_NE(audit.find(R"("userNodeId":34)"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("userNodeName":"Night")"), std::string::npos) << audit;
  // The API ends no policy and announces nothing.
  EXPECT_TRUE(Open(2));
  EXPECT_TRUE(Published().On(kSyncSubject).empty());
}

TEST_F(RemovalTest, OneOfAUsersNodesGoesWithTheChangeRecordedOnce) {
  // hal: Staff (North-East as junior) and Ops (East as operator).
  const int64_t audits = Int("SELECT count(*) FROM role_sync_audit");
  Published().Clear();
  Result<bool> deleted = false;
  ASSERT_FALSE(InTx([&](model::DBContext& tx) -> Error {
    auto node = R().FindUserNodeByID(tx, kHalSecond);
    if (!node) return node.error();
    deleted = R().DeleteUserUserNodeAndUserIfLastNode(tx, *node);
    return deleted ? Error() : deleted.error();
  }));
  EXPECT_FALSE(*deleted);
  EXPECT_FALSE(Live(kHalSecond));
  EXPECT_TRUE(Live(kHalNode));
  EXPECT_TRUE(Open(2)) << "the group's policy stays";
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE user_id = 109 AND domain_id IN (3, 4)"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE user_id = 109 AND domain_id = 2"), 1);
  // hal left d3 and d4, and lost the operator role of d3 (d4's VMS knows no such role): each
  // change recorded once, not twice.
  EXPECT_EQ(Text("SELECT string_agg(type || ':' || domain_id || ':' || coalesce((SELECT v.name FROM vms_role_names v WHERE v.id = role_id), '-') || ':' || is_active, "
                 "' ' ORDER BY domain_id, type) FROM role_sync_audit WHERE user_id = 109"),
            "user:3:-:false user_role:3:operator:false user:4:-:false");
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit") - audits, 3);
  // One security synchronisation per domain, after the commit.
  EXPECT_EQ(Published().On(kSyncSubject).size(), 2u);

  // A group is no user's node; the last node goes with its user.
  auto ctx = Ctx();
  auto staff = R().FindUserNodeByID(*ctx, kStaff);
  ASSERT_TRUE(staff);
  EXPECT_EQ(ErrOf(R().DeleteUserUserNodeAndUserIfLastNode(*ctx, *staff)).Message(), "node is not a leaf");
  ASSERT_FALSE(InTx([&](model::DBContext& tx) -> Error {
    auto node = R().FindUserNodeByID(tx, kHalNode);
    if (!node) return node.error();
    deleted = R().DeleteUserUserNodeAndUserIfLastNode(tx, *node);
    return deleted ? Error() : deleted.error();
  }));
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(Live(kHalNode));
  EXPECT_EQ(Int("SELECT count(*) FROM users WHERE id = 109 AND history_time IS NULL"), 0);
  EXPECT_EQ(DirectRows(kHal), 0);
}

TEST_F(RemovalTest, AllNodesOfUsersGoWithTheirPolicies) {
  // ann holds P1 on North; cid holds P3 on d1 and reaches East through Ops.
  const int64_t audits = Int("SELECT count(*) FROM role_sync_audit");
  Published().Clear();
  ASSERT_FALSE(InTx([&](model::DBContext& tx) { return R().DeleteUsersUserNodesWithPolicies(tx, {kAnn, kCid}); }));
  EXPECT_FALSE(Live(kAnnNode));
  EXPECT_FALSE(Live(kCidNode));
  EXPECT_FALSE(Open(1));
  EXPECT_TRUE(Open(2)) << "Ops keeps its policy";
  EXPECT_GT(Int("SELECT count(*) FROM role_sync_audit") - audits, 0);
  EXPECT_FALSE(Published().On(kSyncSubject).empty());

  // Users without a live node: nothing changes, nothing is recorded or announced.
  const int64_t now = Int("SELECT count(*) FROM role_sync_audit");
  Published().Clear();
  ASSERT_FALSE(InTx([&](model::DBContext& tx) { return R().DeleteUsersUserNodesWithPolicies(tx, {kAnn, 9999}); }));
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit"), now);
  EXPECT_TRUE(Published().On(kSyncSubject).empty());

  // A deleted user's nodes and policies: ivy's share of d6 ends with her.
  ASSERT_FALSE(InTx([&](model::DBContext& tx) { return R().DeleteLeafUserNodeByUser(tx, kIvy); }));
  EXPECT_FALSE(Live(kIvyNode));
  EXPECT_FALSE(Open(10));
  EXPECT_EQ(DirectRows(kIvy), 0);
  EXPECT_EQ(Text("SELECT string_agg(type || ':' || domain_id || ':' || coalesce((SELECT v.name FROM vms_role_names v WHERE v.id = role_id), '-') || ':' || is_active, "
                 "' ' ORDER BY domain_id, type) FROM role_sync_audit WHERE user_id = 110"),
            "user:6:-:false user_role:6:operator:false");
  // A user without any node: nothing to end, no failure.
  EXPECT_FALSE(InTx([&](model::DBContext& tx) { return R().DeleteLeafUserNodeByUser(tx, kIvy); }));
}

}  // namespace
}  // namespace zc::service::role::testing
