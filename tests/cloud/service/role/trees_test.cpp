// The user and domain trees: group nodes created, renamed, moved and removed with the rules of
// names and paths, the VMS role changes and tree events a change brings, and the shape of a tree
// kept whole when several transactions change one subtree at once.
#include <atomic>
#include <random>
#include <thread>
#include <tuple>

#include "access_fixture.h"

namespace zc::service::role::testing {
namespace {

using namespace std::chrono_literals;

class TreesTest : public AccessTest {
 protected:
  // Live nodes whose parent is not a live node, and live nodes below a user's or domain's leaf.
  int64_t Orphans(const std::string& table) {
    return Int(fmt::format(
        "SELECT count(*) FROM {0} c WHERE c.history_time IS NULL AND nlevel(c.path) > 1 AND NOT EXISTS ("
        "SELECT 1 FROM {0} p WHERE p.history_time IS NULL AND p.path = subpath(c.path, 0, nlevel(c.path) - 1) "
        "AND p.{1} IS NULL)",
        table, table == "user_nodes" ? "user_id" : "domain_id"));
  }
  std::string PathOf(const std::string& table, int64_t id) {
    return Text(fmt::format("SELECT path::text FROM {} WHERE id = {}", table, id));
  }
};

TEST_F(TreesTest, UserGroupsAreCreatedAndRenamedByTheRulesOfNames) {
  auto ctx = Ctx();
  auto made = R().CreateGroupUserNodeByUser(*ctx, U(kEd), kStaff, "Contractors");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Path, "1.1.1") << "the first group under Staff";
  EXPECT_EQ(Key(ErrOf(R().CreateGroupUserNodeByUser(*ctx, U(kEd), kStaff, "CONTRACTORS"))),
            "error.user.group.name.already.exist");
  EXPECT_TRUE(R().CreateGroupUserNodeByUser(*ctx, U(kEd), kOps, "Contractors")) << "another parent";
  EXPECT_EQ(Key(ErrOf(R().CreateGroupUserNodeByUser(*ctx, U(kAnn), kStaff, "Mine"))),
            "user.has.not.required.global.permission");
  // A folder under a user's node: the caller named the wrong parent (400).
  Error below = ErrOf(R().CreateGroupUserNodeByUser(*ctx, U(kEd), kAnnNode, "Below"));
  EXPECT_EQ(Key(below), "errors.cant.create.node.under.user.node");
  EXPECT_EQ(services::testing::Status(below), 400) << below.Message();
  std::string longest;
  for (int i = 0; i < 256; ++i) longest += "\xD1\x8F";  // 256 code points, 512 bytes
  EXPECT_TRUE(R().CreateGroupUserNodeByUser(*ctx, U(kEd), kStaff, longest));
  EXPECT_EQ(Key(ErrOf(R().CreateGroupUserNodeByUser(*ctx, U(kEd), kStaff, longest + "\xD1\x8F"))),
            "error.user.group.name.too.long");
  // A deleted group still counts for the next number.
  Exec(fmt::format("UPDATE user_nodes SET history_time = now() WHERE id = {}", made->ID));
  auto again = R().CreateGroupUserNodeByUser(*ctx, U(kEd), kStaff, "Contractors");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, "1.1.3");

  auto actx = AuditCtx();
  EXPECT_FALSE(R().UpdateUserNodeByUser(*actx, U(kEd), again->ID, "  Night crew  "));
  EXPECT_EQ(Text(fmt::format("SELECT name FROM user_nodes WHERE id = {}", again->ID)), "Night crew");
  EXPECT_NE(model::ToJSON(*AuditOf(*actx)).find(R"("newUserNodeName":"Night crew")"), std::string::npos);
  EXPECT_FALSE(R().UpdateUserNodeByUser(*ctx, U(kEd), again->ID, "night crew")) << "its own name in other letters";
  EXPECT_EQ(Key(R().UpdateUserNodeByUser(*ctx, U(kEd), kOps, "STAFF")), "error.user.group.name.already.exist");
  EXPECT_EQ(Key(R().UpdateUserNodeByUser(*ctx, U(kEd), kOps, "   ")), "error.user.group.name.empty");
  EXPECT_EQ(Key(R().UpdateUserNodeByUser(*ctx, U(kEd), kBobNode, "Bob")), "error.cant.change.name.not.group.user.node");
  Exec("UPDATE user_nodes SET type = 'ldap' WHERE id = 34");
  EXPECT_EQ(Key(R().UpdateUserNodeByUser(*ctx, U(kEd), kNight, "Day")), "error.forbidden.rename.ldap.domain.user.group");
}

TEST_F(TreesTest, MovingUserNodesRewritesPathsPoliciesAndWhoHoldsWhat) {
  auto ctx = AuditCtx();
  // cid stands below Night below Ops and holds East as operator through Ops.
  ASSERT_FALSE(DP().CheckPermInDomain(*ctx, kD3, U(kCid), "viewWebClient"));
  ASSERT_FALSE(R().MoveUserNodes(*ctx, U(kEd), {kNight}, kStaff));
  EXPECT_EQ(PathOf("user_nodes", kNight), "1.1.1");
  EXPECT_EQ(PathOf("user_nodes", kCidNode), "1.1.1.u103");
  EXPECT_EQ(Text("SELECT user_node_path::text FROM policies WHERE id = 3"), "1.1.1.u103") << "policies follow";
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD3, U(kCid), "viewWebClient")) << "no longer below Ops";
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD2, U(kCid), "viewWebClient")) << "now below Staff";
  // The change of VMS roles is recorded and every domain concerned is announced once.
  EXPECT_GT(Int("SELECT count(*) FROM role_sync_audit WHERE user_id = 103 AND domain_id = 3 AND NOT is_active"), 0);
  EXPECT_EQ(Published().On("reroz.domain.need.security.sync").size(), 3u)
      << "d2 (above the new parent), d3 and d4 (above the moved node)";
  EXPECT_NE(model::ToJSON(*AuditOf(*ctx)).find(R"("newParentUserNodeName":"Staff")"), std::string::npos);
  // A user's node takes its user's label; groups the next numbers, read anew for each.
  ASSERT_FALSE(R().MoveUserNodes(*ctx, U(kEd), {kBobNode}, kStaff));
  EXPECT_EQ(PathOf("user_nodes", kBobNode), "1.1.u102");
  Exec("INSERT INTO user_nodes (id, path, name) VALUES (60, '1.2.5', 'five'), (61, '1.3', 'a'), (62, '1.4', 'b')");
  ASSERT_FALSE(R().MoveUserNodes(*ctx, U(kEd), {61, 62}, kOps));
  EXPECT_EQ(PathOf("user_nodes", 61), "1.2.6");
  EXPECT_EQ(PathOf("user_nodes", 62), "1.2.7");
  EXPECT_EQ(Orphans("user_nodes"), 0);
}

TEST_F(TreesTest, RefusedUserNodeMovesChangeNothing) {
  auto ctx = Ctx();
  struct Case {
    const char* why;
    std::vector<int64_t> ids;
    int64_t parent;
    const char* key;
  } cases[] = {
      {"under itself", {kOps}, kOps, "errors.parent.is.child.for.user.node"},
      {"under its own descendant", {kOps}, kNight, "errors.parent.is.child.for.user.node"},
      {"one of several under its descendant", {kStaff, kOps}, kNight, "errors.parent.is.child.for.user.node"},
      {"under a user's node", {kNight}, kBobNode, "errors.cant.move.user.node.under.user"},
      {"under nothing", {kNight}, 9999, "errors.parent.user.node.not.found"},
      {"nothing to move", {9998, 9999}, kStaff, "errors.user.nodes.not.found"},
  };
  const std::string before = Text("SELECT string_agg(id || '=' || path::text, ',' ORDER BY id) FROM user_nodes");
  for (const auto& c : cases) {
    Error err = R().MoveUserNodes(*ctx, U(kEd), c.ids, c.parent);
    EXPECT_EQ(Key(err), c.key) << c.why;
  }
  Error child = R().MoveUserNodes(*ctx, U(kEd), {kOps}, kNight);
  auto kind = As<apperror::ValidationError>(child);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->App().Values->at("userNodeId"), "32");
  auto missing = As<apperror::NotFoundError>(R().MoveUserNodes(*ctx, U(kEd), {kNight}, 9999));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->App().Values->at("parentUserNodeId"), "9999");
  EXPECT_EQ(Key(R().MoveUserNodes(*ctx, U(kAnn), {kNight}, kStaff)), "user.has.not.required.global.permission");
  Exec("UPDATE user_nodes SET type = 'ldap' WHERE id IN (30, 33)");
  EXPECT_EQ(Key(R().MoveUserNodes(*ctx, U(kEd), {kNight}, kStaff)), "error.forbidden.move.user.node.under.ldap.user.node");
  EXPECT_EQ(Key(R().MoveUserNodes(*ctx, U(kEd), {kBobNode}, kNight)), "error.forbidden.move.ldap.user.node");
  EXPECT_EQ(Text("SELECT string_agg(id || '=' || path::text, ',' ORDER BY id) FROM user_nodes"), before);
}

TEST_F(TreesTest, DomainGroupsAreManagedByThoseWhoManageTheirParent) {
  auto ctx = Ctx();
  // ann manages the child nodes of North; nothing of East.
  auto made = R().CreateGroupDomainNode(*ctx, U(kAnn), kNorth, "Depot");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Path, "1.1.3");
  EXPECT_EQ(Key(ErrOf(R().CreateGroupDomainNode(*ctx, U(kAnn), kEast, "Depot"))),
            "error.user.do.not.have.permission.for.domain.node");
  EXPECT_EQ(Key(ErrOf(R().CreateGroupDomainNode(*ctx, U(kAnn), kNorth, "DEPOT"))), "error.domain.group.name.exist");
  EXPECT_EQ(Key(ErrOf(R().CreateGroupDomainNode(*ctx, U(kAnn), kD1Node, "Below"))),
            "errors.cant.create.node.under.domain.leaf.node");
  EXPECT_EQ(Key(ErrOf(R().CreateGroupDomainNode(*ctx, U(kEd), 9999, "Lost"))), "error.not.found");
  EXPECT_FALSE(R().UpdateDomainNode(*ctx, U(kAnn), made->ID, "depot")) << "its own name";
  EXPECT_EQ(Key(R().UpdateDomainNode(*ctx, U(kAnn), made->ID, "NORTH-EAST")), "error.domain.group.name.exist");
  EXPECT_EQ(Key(R().UpdateDomainNode(*ctx, U(kAnn), kD1Node, "leaf")), "error.cant.change.name.not.group.domain.node");
  EXPECT_EQ(Key(R().UpdateDomainNode(*ctx, U(kAnn), made->ID, "")), "error.domain.group.name.empty");
  EXPECT_EQ(Key(R().UpdateDomainNode(*ctx, U(kAnn), kEast, "West")), "error.user.do.not.have.permission.for.domain.node");

  Seen<int64_t> deleted;
  ASSERT_FALSE(Events().SubscribeDomainNodeDeleted([&](int64_t id) { deleted.Add(id); }));
  EXPECT_EQ(Key(R().DeleteDomainNode(*ctx, U(kAnn), kD1Node)), "errors.cant.delete.domains.domain.node");
  EXPECT_EQ(Key(R().DeleteDomainNode(*ctx, U(kAnn), kNorthEast)), "errors.cant.delete.domain.node.not.empty");
  EXPECT_EQ(Key(R().DeleteDomainNode(*ctx, U(kEd), kNorth)), "errors.cant.delete.domain.node.not.empty");
  Exec(fmt::format("INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, "
                   "domain_node_path, from_time) VALUES (33, {}, 21, '1.2.u102', '{}', now() - interval '1 day')",
                   made->ID, made->Path));
  EXPECT_EQ(Key(R().DeleteDomainNode(*ctx, U(kAnn), made->ID)), "errors.cant.delete.domain.node.exists.policy");
  Exec(fmt::format("UPDATE policies SET to_time = now() - interval '1 hour' WHERE tree_domains_id = {}", made->ID));
  EXPECT_TRUE(deleted.Wait(0).empty());
  auto actx = AuditCtx();
  ASSERT_FALSE(R().DeleteDomainNode(*actx, U(kAnn), made->ID)) << "a policy on its parent does not hold it back";
  EXPECT_EQ(deleted.Wait(1), std::vector<int64_t>{made->ID});
  EXPECT_NE(model::ToJSON(*AuditOf(*actx)).find(R"("domainNodeName":"depot")"), std::string::npos);
  // The leaf of a deleted domain goes with an event; a domain without one is no error.
  deleted.Clear();
  ASSERT_FALSE(R().DeleteLeafDomainNodeByDomain(*ctx, kD7));
  EXPECT_EQ(deleted.Wait(1), std::vector<int64_t>{kD7Node});
  ASSERT_FALSE(R().DeleteLeafDomainNodeByDomain(*ctx, 4242));
  EXPECT_EQ(deleted.Wait(2).size(), 1u);
}

TEST_F(TreesTest, MovingDomainNodesRewritesPathsAndAnnouncesEachMoveAfterTheCommit) {
  auto ctx = Ctx();
  // Each move as (node, old parent, new parent).
  Seen<std::tuple<int64_t, int64_t, int64_t>> moved;
  ASSERT_FALSE(Events().SubscribeDomainNodeMoved([&](const DomanNodeMovedInfo& i) {
    moved.Add({i.DomainNodeID, i.OldParentDomainNodeID, i.NewParentDomainNodeID});
  }));
  // ann holds share on d2 through North; d2 leaves North for East.
  ASSERT_FALSE(DP().CheckPermInDomain(*ctx, kD2, U(kAnn), "share"));
  ASSERT_FALSE(R().MoveDomainNodes(*ctx, U(kEd), {kD2Node}, kEast));
  EXPECT_EQ(PathOf("domain_nodes", kD2Node), "1.2.d2");
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD2, U(kAnn), "share"));
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD2, U(kBob), "viewWebClient")) << "now below East";
  EXPECT_EQ(moved.Wait(1), (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{kD2Node, kNorthEast, kEast}}));
  // A group takes the next number under its new parent, deleted groups counted.
  Exec("INSERT INTO domain_nodes (path, name, history_time) VALUES ('1.2.4', 'gone', now())");
  ASSERT_FALSE(R().MoveDomainNodes(*ctx, U(kEd), {kNorthEast}, kEast));
  EXPECT_EQ(PathOf("domain_nodes", kNorthEast), "1.2.5");
  EXPECT_EQ(Text("SELECT domain_node_path::text FROM policies WHERE id = 9"), "1.2.5") << "policies follow";
  // Refusals: under its own descendant, under a leaf, without the right on one of the nodes.
  EXPECT_EQ(moved.Wait(2).size(), 2u);
  moved.Clear();
  Error child = R().MoveDomainNodes(*ctx, U(kEd), {kEast}, kNorthEast);
  EXPECT_EQ(Key(child), "errors.parent.is.child.for.domain.node");
  auto kind = As<apperror::ValidationError>(child);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->App().Values->at("userNodeId"), std::to_string(kEast));
  EXPECT_EQ(Key(R().MoveDomainNodes(*ctx, U(kEd), {kEast}, kEast)), "errors.parent.is.child.for.domain.node");
  EXPECT_EQ(Key(R().MoveDomainNodes(*ctx, U(kEd), {kNorth}, kD3Node)),
            "errors.cant.move.domain.node.group.under.domain.node");
  EXPECT_EQ(Key(R().MoveDomainNodes(*ctx, U(kAnn), {kD1Node, kD3Node}, kNorth)),
            "error.user.do.not.have.permission.for.domain.node");
  EXPECT_EQ(Key(R().MoveDomainNodes(*ctx, U(kEd), {9999}, kNorth)), "errors.domain.nodes.not.found");
  auto missing = As<apperror::NotFoundError>(R().MoveDomainNodes(*ctx, U(kEd), {kD1Node}, 9999));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->App().Values->at("parentNodeID"), "9999");
  EXPECT_TRUE(moved.Wait(0).empty()) << "a failed move publishes nothing";
  EXPECT_EQ(Orphans("domain_nodes"), 0);
}

// Eight workers move, create and remove the groups of one subtree at once, each change in a
// transaction of its own; whatever order they commit in, every live node keeps a live parent that
// is a group.
TEST_F(TreesTest, ConcurrentChangesOfOneSubtreeLeaveAWholeTree) {
  Exec(R"SQL(
INSERT INTO user_nodes (path, name) SELECT ('1.3.' || g)::ltree, 'u' || g FROM generate_series(1, 6) g;
INSERT INTO user_nodes (path, name) VALUES ('1.3', 'subtree');
INSERT INTO user_nodes (path, name) SELECT ('1.3.' || g || '.' || h)::ltree, 'u' || g || '.' || h
  FROM generate_series(1, 6) g, generate_series(1, 3) h;
INSERT INTO domain_nodes (path, name) VALUES ('1.3', 'subtree');
INSERT INTO domain_nodes (path, name) SELECT ('1.3.' || g)::ltree, 'd' || g FROM generate_series(1, 6) g;
INSERT INTO domain_nodes (path, name) SELECT ('1.3.' || g || '.' || h)::ltree, 'd' || g || '.' || h
  FROM generate_series(1, 6) g, generate_series(1, 3) h;
)SQL");
  auto ids = [&](const std::string& table) {
    std::vector<int64_t> out;
    auto rows = S().GetRunnerDB().Select<int64_t>(
        pg::Statement::Dynamic("SELECT id FROM " + table + " WHERE path <@ '1.3' ORDER BY id"));
    EXPECT_TRUE(rows);
    if (rows) out = *rows;
    return out;
  };
  const auto userNodes = ids("user_nodes");
  const auto domainNodes = ids("domain_nodes");
  std::atomic<int> applied{0}, refused{0};
  std::vector<std::thread> workers;
  const auto editor = U(kEd);
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rnd(1000 + w);
      auto pick = [&](const std::vector<int64_t>& v) { return v[rnd() % v.size()]; };
      for (int i = 0; i < 40; ++i) {
        auto ctx = Ctx();
        Error err;
        switch (rnd() % 6) {
          case 0:
            err = R().MoveUserNodes(*ctx, editor, {pick(userNodes)}, pick(userNodes));
            break;
          case 1:
            err = S().DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
              return R().DeleteUserNodeByUser(tx, editor, pick(userNodes));
            });
            break;
          case 2:
            err = S().DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
              auto made = R().CreateGroupUserNodeByUser(tx, editor, pick(userNodes), fmt::format("w{}-{}", w, i));
              return made ? Error() : made.error();
            });
            break;
          case 3:
            err = R().MoveDomainNodes(*ctx, editor, {pick(domainNodes)}, pick(domainNodes));
            break;
          case 4:
            err = R().DeleteDomainNode(*ctx, editor, pick(domainNodes));
            break;
          default: {
            auto made = R().CreateGroupDomainNode(*ctx, editor, pick(domainNodes), fmt::format("w{}-{}", w, i));
            err = made ? Error() : made.error();
          }
        }
        (err ? refused : applied)++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_GT(applied.load(), 40);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(Orphans("user_nodes"), 0);
  EXPECT_EQ(Orphans("domain_nodes"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM (SELECT path FROM user_nodes GROUP BY path HAVING count(*) > 1) d"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM policies p LEFT JOIN user_nodes u ON u.id = p.tree_users_id "
                "WHERE u.path <> p.user_node_path"),
            0);
}

}  // namespace
}  // namespace zc::service::role::testing
