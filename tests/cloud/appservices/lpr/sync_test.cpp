// Bindings of plate lists to the domain tree and the changes a VMS server of a domain fetches.
#include "fixture.h"

#include <set>

#include "cloud/store/postgres/store.h"

namespace zc::appservices::lpr::testing {
namespace {

std::set<std::string> NumbersOf(const std::vector<model::LPRNumber>& ns) {
  std::set<std::string> out;
  for (const auto& n : ns) out.insert(n.Number);
  return out;
}
std::set<std::string> NamesOf(const std::vector<model::LPRList>& ls) {
  std::set<std::string> out;
  for (const auto& l : ls) out.insert(l.Name);
  return out;
}

TEST_F(PlatesTest, BindingNeedsTheNodeRightAndAnnouncesTheDomainsUnderTheNodes) {
  auto owner = MakeUser("binder");
  auto other = MakeUser("other-owner");
  auto manager = MakeUser("manager", "all");
  auto [group, path] = Group("1", "region");
  auto [d1, leaf1] = Domain(owner, path, "d1");
  auto [d2, leaf2] = Domain(owner, path, "d2");
  auto list = app->CreateLPRList(*Ctx(), owner, {.Name = "Bound"});
  auto foreign = app->CreateLPRList(*Ctx(), other, {.Name = "Foreign"});
  ASSERT_TRUE(list && foreign);

  EXPECT_EQ(KeyOf(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group})),
            "error.no.permission.bind.list.to.domain.node");
  Grant(owner, group, "canBindLPRListToDomainNode");
  EXPECT_EQ(KeyOf(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group, 99999999})),
            "error.domain.node.not.found");
  EXPECT_EQ(KeyOf(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {foreign->ID}, {group})),
            "error.has.not.access.to.lpr.list");
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE lpr_list_id IN (" + std::to_string(list->ID) +
                 "," + std::to_string(foreign->ID) + ")"),
            "0")
      << "a refused request binds nothing";
  queue->Clear();
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group, leaf1}));
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{d1.ID, d2.ID}})) << "each domain once, first met first";
  auto nodes = app->GetLPRListBindedDomainNodeIDs(*Ctx(), owner, list->ID);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(std::set<int64_t>(nodes->begin(), nodes->end()), (std::set<int64_t>{group, leaf1}));

  // Binding again writes nothing and announces no domain, yet succeeds.
  queue->Clear();
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group}));
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{}}));

  // The manager binds any list; removing a binding announces the node's domains.
  Grant(manager, group, "canBindLPRListToDomainNode");
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), manager, {foreign->ID}, {leaf2}));
  queue->Clear();
  ASSERT_FALSE(app->DeleteLPRListBindingsForDomainNodeIDs(*Ctx(), owner, list->ID, {leaf1}));
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{d1.ID}}));
  nodes = app->GetLPRListBindedDomainNodeIDs(*Ctx(), owner, list->ID);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(*nodes, (std::vector<int64_t>{group}));
  auto none = app->GetLPRListBindedDomainNodeIDs(*Ctx(), owner, app->CreateLPRList(*Ctx(), owner, {.Name = "Free"})->ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A deleted domain node takes its bindings with it.
  event::Service(bus).PublishDomainNodeDeleted(*Ctx(), leaf2);
  for (int i = 0; i < 200; ++i) {
    if (Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE domain_node_id = " + std::to_string(leaf2) +
             " AND history_time IS NULL") == "0") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE domain_node_id = " + std::to_string(leaf2) +
                 " AND history_time IS NULL"),
            "0");
}

TEST_F(PlatesTest, AServerFetchesWhatChangedSinceItsVersion) {
  auto owner = MakeUser("vms");
  auto [group, path] = Group("1", "vms-region");
  auto [domain, leaf] = Domain(owner, path, "vms-domain");
  Grant(owner, group, "canBindLPRListToDomainNode,canManageLPRList");
  auto a = app->CreateLPRList(*Ctx(), owner, {.Name = "A"});
  auto b = app->CreateLPRList(*Ctx(), owner, {.Name = "B"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, a->ID, {{.Number = "A1"}, {.Number = "A2"}}));
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, b->ID, {{.Number = "B1"}}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {a->ID, b->ID}, {group}));

  // A server seen for the first time gets everything that reaches the domain.
  auto first = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(NamesOf(first->ChangedLists), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(NumbersOf(first->ChangedNumbers), (std::set<std::string>{"A1", "A2", "B1"}));
  EXPECT_TRUE(first->RemovedLists.empty());
  EXPECT_TRUE(first->RemovedNumbers.empty());

  // Until it reports, it fetches the same again (with a later version).
  auto twice = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(twice);
  EXPECT_EQ(NumbersOf(twice->ChangedNumbers), NumbersOf(first->ChangedNumbers));
  EXPECT_GT(twice->Version, first->Version);

  auto ctx = Ctx();
  ASSERT_FALSE(S().UpsertLPRDomainStatus(*ctx, {.DomainID = domain.ID, .DomainVersion = twice->Version,
                                                .ServerName = "server-1"}));
  auto quiet = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->ChangedLists.empty() && quiet->RemovedLists.empty() && quiet->ChangedNumbers.empty() &&
              quiet->RemovedNumbers.empty());

  // A number deleted, a number added, list B unbound: B comes as removed, with none of its
  // numbers (they were not deleted); the other server of the domain still gets everything.
  auto a2 = S().GetLPRNumberByNumberAndListID(*ctx, "A2", a->ID);
  ASSERT_TRUE(a2);
  ASSERT_FALSE(app->DeleteLPRNumber(*Ctx(), owner, a2->ID));
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, a->ID, {{.Number = "A3"}}));
  ASSERT_FALSE(app->DeleteLPRListBindingsForDomainNodeIDs(*Ctx(), owner, b->ID, {group}));
  auto next = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(next);
  EXPECT_EQ(NumbersOf(next->ChangedNumbers), (std::set<std::string>{"A3"}));
  EXPECT_EQ(NumbersOf(next->RemovedNumbers), (std::set<std::string>{"A2"}));
  EXPECT_TRUE(next->ChangedLists.empty());
  EXPECT_EQ(NamesOf(next->RemovedLists), (std::set<std::string>{"B"}));
  auto other = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-2");
  ASSERT_TRUE(other);
  EXPECT_EQ(NamesOf(other->ChangedLists), (std::set<std::string>{"A"}));
  EXPECT_EQ(NamesOf(other->RemovedLists), (std::set<std::string>{"B"})) << "ever unbound and not reaching now";

  // A forced resync sends everything again to every server.
  ASSERT_FALSE(app->SyncLPRLists(*Ctx(), owner, domain.ID));
  auto again = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(NumbersOf(again->ChangedNumbers), (std::set<std::string>{"A1", "A3"}));
  EXPECT_EQ(KeyOf(app->SyncLPRLists(*Ctx(), owner, 99999999)), "error.domain.node.not.found");

  model::Domain orphan;
  orphan.ID = 99999999;
  EXPECT_FALSE(app->GetLPRDiffsWithVersion(*Ctx(), orphan, "server-1")) << "a domain without a node";
}

TEST_F(PlatesTest, AMovedNodeLosesAndGainsTheListsOfItsParents) {
  auto owner = MakeUser("mover");
  auto [root, rootPath] = Group("1", "common");
  auto [gA, pathA] = Group(rootPath, "A");
  auto [gB, pathB] = Group(rootPath, "B");
  auto [moved, movedPath] = Group(pathA, "moved");
  auto [domain, leaf] = Domain(owner, movedPath, "moved-domain");
  Grant(owner, root, "canBindLPRListToDomainNode");
  auto x = app->CreateLPRList(*Ctx(), owner, {.Name = "X"});
  auto y = app->CreateLPRList(*Ctx(), owner, {.Name = "Y"});
  auto z = app->CreateLPRList(*Ctx(), owner, {.Name = "Z"});
  auto w = app->CreateLPRList(*Ctx(), owner, {.Name = "W"});
  ASSERT_TRUE(x && y && z && w);
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {x->ID}, {gA}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {y->ID}, {gB}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {z->ID}, {root}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {w->ID}, {moved}));
  auto stamp = [&](int64_t id) { return Text("SELECT change_time::text FROM lpr_list WHERE id = " + std::to_string(id)); };
  const auto yBefore = stamp(y->ID), zBefore = stamp(z->ID);

  // The tree takes its new shape first (the move is committed when the event comes).
  const std::string newPath = pathB + movedPath.substr(movedPath.rfind('.'));
  Exec("UPDATE domain_nodes SET path = CASE WHEN path = '" + movedPath + "' THEN '" + newPath + "'::ltree ELSE '" + newPath +
       "' || subpath(path, nlevel('" + movedPath + "')) END WHERE path <@ '" + movedPath + "'");
  queue->Clear();
  event::Service(bus).PublishDomainNodeMoved(
      *Ctx(), {.DomainNodeID = moved, .OldParentDomainNodeID = gA, .NewParentDomainNodeID = gB});
  for (int i = 0; i < 200 && NeedSync(*queue).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{domain.ID}}));
  // X lost: a binding row already closed on the domain's leaf; Y gained: stamped; Z and W as they were.
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE lpr_list_id = " + std::to_string(x->ID) +
                 " AND domain_node_id = " + std::to_string(leaf) + " AND history_time IS NOT NULL"),
            "1");
  EXPECT_NE(stamp(y->ID), yBefore);
  EXPECT_EQ(stamp(z->ID), zBefore);
  auto diff = app->GetLPRDiffsWithVersion(*Ctx(), domain, "fresh");
  ASSERT_TRUE(diff);
  EXPECT_EQ(NamesOf(diff->ChangedLists), (std::set<std::string>{"Y", "Z", "W"}));
  EXPECT_EQ(NamesOf(diff->RemovedLists), (std::set<std::string>{"X"}));

  // A node with no domain under it announces nothing.
  auto [empty, emptyPath] = Group(rootPath, "empty");
  auto got = app->ActualizeLPRListBindingsForMovedDomainNode(
      *Ctx(), {.DomainNodeID = empty, .OldParentDomainNodeID = root, .NewParentDomainNodeID = gB});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(PlatesTest, TheOneOffMigrationBindsListsToTheirOwnersDomainsOnce) {
  auto owner = MakeUser("migrating");
  auto [domain, leaf] = Domain(owner, "1", "migrated-domain");
  auto list = app->CreateLPRList(*Ctx(), owner, {.Name = "Old"});
  ASSERT_TRUE(list);
  // Lists of other tests are in the database too; only this one's rows are looked at.
  Exec("UPDATE lpr_list_domain_node_bind SET history_time = now() WHERE history_time IS NULL");
  ASSERT_FALSE(app->SyncLPRListsWithNewMechanism(*Ctx()));
  EXPECT_EQ(Text("SELECT count(*)::text FROM lpr_list_domain_node_bind WHERE lpr_list_id = " + std::to_string(list->ID) +
                 " AND domain_node_id = " + std::to_string(leaf) + " AND history_time IS NULL"),
            "1");
  EXPECT_TRUE(app->SyncLPRListsWithNewMechanism(*Ctx())) << "a second run meets the live bindings and fails whole";
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
