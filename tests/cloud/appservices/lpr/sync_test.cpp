// Bindings of plate lists to the domain tree and the changes a VMS server of a domain fetches.
#include "fixture.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "cloud/appservices/lpr/builds.h"
#include "cloud/service/role/service.h"
#include "cloud/store/postgres/store.h"
#include "common/io/io.h"
#include "common/pg/tx.h"
#include "support/system.h"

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

  // A forced resync sends everything again to every server, also to one whose pull was under way
  // at the resync and reports that pull's version after it: the report does not undo the resync.
  auto underWay = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(underWay);
  ASSERT_FALSE(app->SyncLPRLists(*Ctx(), owner, domain.ID));
  ASSERT_FALSE(S().UpsertLPRDomainStatus(*ctx, {.DomainID = domain.ID, .DomainVersion = underWay->Version,
                                                .ServerName = "server-1"}));
  auto again = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(NumbersOf(again->ChangedNumbers), (std::set<std::string>{"A1", "A3"}));
  // The pull made after the resync, once reported, moves the server on.
  ASSERT_FALSE(S().UpsertLPRDomainStatus(*ctx, {.DomainID = domain.ID, .DomainVersion = again->Version,
                                                .ServerName = "server-1"}));
  auto caughtUp = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-1");
  ASSERT_TRUE(caughtUp);
  EXPECT_TRUE(caughtUp->ChangedLists.empty() && caughtUp->RemovedLists.empty() && caughtUp->ChangedNumbers.empty() &&
              caughtUp->RemovedNumbers.empty());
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

// Between a move's commit and its handler's run, a list is unbound from the old parent (X) and
// another is bound to it (V): the moved domain is still told to remove X, which it held until the
// move, and never told to remove V, which it never held.
TEST_F(PlatesTest, AMovedNodeLosesTheListsItsOldParentHadAtTheMove) {
  auto owner = MakeUser("late-mover");
  auto [root, rootPath] = Group("1", "late-common");
  auto [gA, pathA] = Group(rootPath, "A");
  auto [gB, pathB] = Group(rootPath, "B");
  auto [moved, movedPath] = Group(pathA, "moved");
  auto [domain, leaf] = Domain(owner, movedPath, "late-moved-domain");
  Grant(owner, root, "canBindLPRListToDomainNode,manageChildDomainNodes");
  auto x = app->CreateLPRList(*Ctx(), owner, {.Name = "X"});
  auto v = app->CreateLPRList(*Ctx(), owner, {.Name = "V"});
  ASSERT_TRUE(x && v);
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {x->ID}, {gA}));

  std::mutex mu;
  std::vector<event::DomanNodeMovedInfo> heard;
  ASSERT_FALSE(event::Service(bus).SubscribeDomainNodeMoved([&](const event::DomanNodeMovedInfo& i) {
    std::lock_guard g(mu);
    heard.push_back(i);
  }));
  ASSERT_FALSE(params.RoleBLService->MoveDomainNodes(*Ctx(), owner, {moved}, gB));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    std::lock_guard g(mu);
    return !heard.empty();
  }));
  // The window: the handler may have run already, or may run after; it is run once more now.
  ASSERT_FALSE(app->DeleteLPRListBindingsForDomainNodeIDs(*Ctx(), owner, x->ID, {gA}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {v->ID}, {gA}));
  auto got = app->ActualizeLPRListBindingsForMovedDomainNode(*Ctx(), heard.front());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<int64_t>{domain.ID});
  bus->Stop();

  const auto removals = [&](int64_t list) {
    return Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE history_time IS NOT NULL AND lpr_list_id = " +
               std::to_string(list) + " AND domain_node_id = " + std::to_string(leaf));
  };
  EXPECT_GE(removals(x->ID), 1) << "the domain was not told to remove the list it held until the move";
  EXPECT_EQ(removals(v->ID), 0) << "the domain was told to remove a list it never held";
  auto diff = app->GetLPRDiffsWithVersion(*Ctx(), domain, "fresh");
  ASSERT_TRUE(diff);
  EXPECT_EQ(NamesOf(diff->RemovedLists), (std::set<std::string>{"X"}));
  EXPECT_TRUE(diff->ChangedLists.empty()) << NamesOf(diff->ChangedLists).size();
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

namespace zc::appservices::lpr::testing {
namespace {

// A node's deletion that its transaction undoes after the node's row is marked (a later step or the
// commit fails) leaves the node's bindings live; committed ones, of a group node or of a domain's
// leaf, take them. The bus is drained before the bindings are read.
TEST_F(PlatesTest, ANodesBindingsGoWithItsCommittedDeletionOnly) {
  auto owner = MakeUser("node-deleter");
  auto list = app->CreateLPRList(*Ctx(), owner, {.Name = "Kept or gone"});
  ASSERT_TRUE(list);
  auto& roles = *params.RoleBLService;
  struct Case {
    const char* name;
    bool leafOfDomain;  // the leaf of a domain, else a group node
    bool undone;
    int64_t node = 0;
    int64_t domain = 0;
  };
  Case cases[] = {
      {"a group node's deletion undone", false, true},
      {"a domain leaf's deletion undone", true, true},
      {"a group node's deletion committed", false, false},
      {"a domain leaf's deletion committed", true, false},
  };
  int n = 0;
  for (auto& c : cases) {
    auto [group, path] = Group("1", "deleted-" + std::to_string(++n));
    Grant(owner, group, "canBindLPRListToDomainNode");
    c.node = group;
    if (c.leafOfDomain) {
      auto made = Domain(owner, path, "deleted-domain-" + std::to_string(n));
      c.domain = made.first.ID;
      c.node = made.second;
    }
    ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {c.node}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Ctx();
    Error err = S().DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
      Error deleted = c.leafOfDomain ? roles.DeleteLeafDomainNodeByDomain(tx, c.domain)
                                     : roles.DeleteDomainNodeNotCheck(tx, c.node);
      if (deleted) return deleted;
      return c.undone ? NewError("a later step of the deletion failed") : Error();
    });
    EXPECT_EQ(static_cast<bool>(err), c.undone) << err.Message();
  }
  bus->Stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = std::to_string(c.node);
    EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE history_time IS NULL AND id = " + node), c.undone ? 1 : 0);
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE history_time IS NULL AND domain_node_id = " +
                  node),
              c.undone ? 1 : 0);
  }
}

// A binding and a deletion of its node that meet, each in a transaction of its own (the held one
// open until the other waits for it), in both layers: a binding that meets a deletion is refused
// as one of no node once the deletion commits; a deletion that meets a binding waits for it and
// then takes it. Either way no live binding is left on the deleted node.
TEST_F(PlatesTest, ABindingAndADeletionOfItsNodeThatMeetLeaveNoLiveBindingOnTheDeletedNode) {
  auto owner = MakeUser("met-binder");
  auto list = app->CreateLPRList(*Ctx(), owner, {.Name = "Met"});
  ASSERT_TRUE(list);
  const std::string listID = std::to_string(list->ID);
  struct Case {
    const char* name;
    bool older;
    bool heldIsDeletion;
  };
  const Case cases[] = {
      {"a binding meets a deletion of its node", false, true},
      {"an older binding meets a deletion of its node", true, true},
      {"a deletion meets a binding at its node", false, false},
  };
  std::vector<std::pair<const Case*, int64_t>> deleted;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = c.older ? Older() : app;
    auto group = Group("1", "met-" + std::to_string(++n)).first;
    Grant(owner, group, "canBindLPRListToDomainNode");
    const std::string node = std::to_string(group);
    deleted.emplace_back(&c, group);

    auto tx = pg::Tx::Begin(S().DBPool(), zc::Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    // What the deletion writes of the node, or what a binding reads and writes.
    const std::string held =
        c.heldIsDeletion
            ? "UPDATE domain_nodes SET history_time = now() WHERE id = " + node
            : "SELECT id FROM domain_nodes WHERE id = " + node + " AND history_time IS NULL FOR SHARE; "
              "INSERT INTO lpr_list_domain_node_bind (lpr_list_id, domain_node_id, create_time) VALUES (" +
                  listID + ", " + node + ", now())";
    ASSERT_FALSE((*tx)->RunScript(zc::Context(), held)) << held;

    Error err;
    std::thread other([&] {
      if (c.heldIsDeletion) {
        err = svc->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group});
      } else {
        auto ctx = Ctx();
        err = S().DoInTx(*ctx, [&](model::DBContext& t) { return params.RoleBLService->DeleteDomainNodeNotCheck(t, group); });
      }
    });
    const bool met = zc::testing::Eventually([&] { return Waiting() == 1; });
    EXPECT_FALSE((*tx)->Commit(zc::Context()));
    other.join();
    EXPECT_TRUE(met) << "the service did not wait for the held change";
    if (c.heldIsDeletion) {
      EXPECT_EQ(KeyOf(err), "error.domain.node.not.found") << err.Message();
      EXPECT_EQ(StatusOf(err), 404);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  bus->Stop();
  for (const auto& [c, group] : deleted) {
    SCOPED_TRACE(c->name);
    const std::string node = std::to_string(group);
    EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE history_time IS NULL AND id = " + node), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE history_time IS NULL AND domain_node_id = " +
                  node),
              0);
  }
}

// A binding to two nodes while a move of both, holding the domain tree's lock, has rewritten the
// second and goes on to the first, in both layers: the binding waits for the move as a whole, so
// neither is undone as a deadlock, and then binds both moved nodes.
TEST_F(PlatesTest, ABindingThatMeetsAMoveOfItsNodesWaitsForTheWholeMove) {
  auto owner = MakeUser("moved-binder");
  for (bool olderLayer : {false, true}) {
    SCOPED_TRACE(olderLayer ? "older layer" : "newer layer");
    auto svc = olderLayer ? Older() : app;
    const std::string tag = olderLayer ? "older" : "newer";
    auto list = svc->CreateLPRList(*Ctx(), owner, {.Name = "Moved " + tag});
    ASSERT_TRUE(list);
    const int64_t first = Group("1", "moved-first-" + tag).first, second = Group("1", "moved-second-" + tag).first;
    Grant(owner, first, "canBindLPRListToDomainNode");
    Grant(owner, second, "canBindLPRListToDomainNode");

    auto tx = pg::Tx::Begin(S().DBPool(), zc::Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    // What a move writes: the tree's lock, then the paths of the moved rows one after the other.
    ASSERT_FALSE((*tx)->RunScript(zc::Context(), "SELECT pg_advisory_xact_lock(hashtextextended('domain_nodes', 0)); "
                                                 "UPDATE domain_nodes SET path = path WHERE id = " +
                                                     std::to_string(second)));
    Error err;
    std::thread binder([&] { err = svc->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {first, second}); });
    const bool met = zc::testing::Eventually([&] { return Waiting() == 1; });
    EXPECT_FALSE((*tx)->RunScript(zc::Context(), "UPDATE domain_nodes SET path = path WHERE id = " + std::to_string(first)));
    EXPECT_FALSE((*tx)->Commit(zc::Context()));
    binder.join();
    EXPECT_TRUE(met) << "the binding did not wait for the move";
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE history_time IS NULL AND lpr_list_id = " +
                  std::to_string(list->ID)),
              2);
  }
}

// Change sets are read whole, so the process holds a bounded number of them at once: pulls past
// the bound wait for a place (as long as their context lasts), and all get the same set.
TEST_F(PlatesTest, PullsBuildAFewAtATimeAndWaitTheirTurn) {
  auto owner = MakeUser("bounded");
  auto [group, path] = Group("1", "bounded-region");
  auto [domain, leaf] = Domain(owner, path, "bounded-domain");
  Grant(owner, group, "canBindLPRListToDomainNode,canManageLPRList");
  auto a = app->CreateLPRList(*Ctx(), owner, {.Name = "Bounded"});
  ASSERT_TRUE(a);
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, a->ID, {{.Number = "N1"}, {.Number = "N2"}, {.Number = "N3"}}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {a->ID}, {group}));

  const auto& budget = http::ProcessAnswerBudget();
  constexpr size_t kPulls = 6;
  // The test holds the whole budget, so that all the pulls queue up before any builds.
  auto mine = budget->Take(Context(), budget->Limit());
  ASSERT_TRUE(mine);
  // A pull whose context ends while it waits fails with its context's error and leaves the queue.
  {
    auto [ctx, cancel] = WithCancel(Context());
    auto dbctx = Ctx();
    dbctx->SetContext(ctx);
    std::thread stop([&, cancel = cancel] {
      while (budget->Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancel();
    });
    auto got = app->GetLPRDiffsWithVersion(*dbctx, domain, "gave-up");
    stop.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error().Message();
    EXPECT_EQ(budget->Waiting(), 0u);
  }
  std::mutex mu;
  std::vector<std::set<std::string>> sets;
  std::vector<std::thread> pulls;
  for (size_t i = 0; i < kPulls; ++i) {
    pulls.emplace_back([&, i] {
      auto got = app->GetLPRDiffsWithVersion(*Ctx(), domain, "server-" + std::to_string(i));
      std::lock_guard lock(mu);
      sets.push_back(got ? NumbersOf(got->ChangedNumbers) : std::set<std::string>{"failed: " + got.error().Message()});
    });
  }
  while (budget->Waiting() < kPulls) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(budget->Held(), budget->Limit());
  budget->ResetPeak();
  mine->Release();
  for (auto& t : pulls) t.join();
  EXPECT_LE(budget->Peak(), budget->Limit());
  EXPECT_EQ(budget->Held(), 0u);
  ASSERT_EQ(sets.size(), kPulls);
  for (const auto& got : sets) EXPECT_EQ(got, (std::set<std::string>{"N1", "N2", "N3"}));

  // Read as it goes, the set comes as the lists, then pages of numbers in the order of their ids,
  // the changed ones before the removed ones: the same set, never more than a page at a time.
  auto n2 = S().GetLPRNumberByNumberAndListID(*Ctx(), "N2", a->ID);
  ASSERT_TRUE(n2);
  auto version = app->GetLPRDiffsWithVersion(*Ctx(), domain, "paged");
  ASSERT_TRUE(version);
  ASSERT_FALSE(S().UpsertLPRDomainStatus(*Ctx(), {.DomainID = domain.ID, .DomainVersion = version->Version,
                                                  .ServerName = "paged"}));
  ASSERT_FALSE(app->DeleteLPRNumber(*Ctx(), owner, n2->ID));
  std::vector<model::LPRNumber> more;
  for (int i = 4; i <= 8; ++i) more.push_back({.Number = "N" + std::to_string(i)});
  std::vector<AddNumberParams> items;
  for (const auto& n : more) items.push_back({.Number = n.Number});
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, a->ID, items));
  std::vector<std::string> seen;
  int64_t lastID = 0;
  bool lastRemoved = false;
  LPRSyncSink sink{
      .Lists = [&](auto&& changed, auto&& removed) -> Error {
        EXPECT_TRUE(seen.empty());
        seen.push_back("lists " + std::to_string(changed.size()) + "/" + std::to_string(removed.size()));
        return {};
      },
      .Numbers = [&](bool removed, auto&& page) -> Error {
        EXPECT_LE(page.size(), 2u);
        if (removed != lastRemoved) lastID = 0;
        EXPECT_TRUE(!lastRemoved || removed) << "the removed numbers come last";
        lastRemoved = removed;
        for (const auto& n : page) {
          EXPECT_GT(n.ID, lastID);
          lastID = n.ID;
          seen.push_back((removed ? "-" : "+") + n.Number);
        }
        return {};
      },
  };
  auto paged = app->StreamLPRDiffsWithVersion(*Ctx(), domain, "paged", sink, 0, 2);
  ASSERT_TRUE(paged) << paged.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"lists 0/0", "+N4", "+N5", "+N6", "+N7", "+N8", "-N2"}));
  EXPECT_EQ(budget->Held(), 0u);
}

// A set is read under a small share first; one that turns out large is read again under a large
// share, which it waits for, while a small set of another domain is served beside the large ones
// waiting, not behind them.
TEST_F(PlatesTest, ASmallSetIsNotHeldBehindLargeOnesWaiting) {
  auto owner = MakeUser("fair");
  auto [group, path] = Group("1", "fair-region");
  auto [big, bigLeaf] = Domain(owner, path, "fair-big");
  Grant(owner, group, "canBindLPRListToDomainNode,canManageLPRList");
  auto [smallGroup, smallPath] = Group("1", "fair-small-region");
  auto [small, smallLeaf] = Domain(owner, smallPath, "fair-small");
  Grant(owner, smallGroup, "canBindLPRListToDomainNode,canManageLPRList");
  auto large = app->CreateLPRList(*Ctx(), owner, {.Name = "Large"});
  ASSERT_TRUE(large);
  constexpr size_t kLarge = kSmallChangeSetRows + 1;
  for (size_t at = 0; at < kLarge; at += 1000) {
    std::vector<AddNumberParams> items;
    for (size_t i = at; i < std::min(kLarge, at + 1000); ++i) items.push_back({.Number = fmt::format("L{:06}", i)});
    ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, large->ID, items));
  }
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {large->ID}, {group}));
  auto few = app->CreateLPRList(*Ctx(), owner, {.Name = "Few"});
  ASSERT_TRUE(few);
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, few->ID, {{.Number = "F1"}, {.Number = "F2"}}));
  ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {few->ID}, {smallGroup}));

  // The test holds three quarters of the budget: the large set's share cannot be had beside it.
  const auto& budget = http::ProcessAnswerBudget();
  auto mine = budget->Take(Context(), budget->Limit() / 4 * 3);
  ASSERT_TRUE(mine);
  Result<LPRSyncStatus> bigSet = Fail(NewError("not yet"));
  std::thread bigPull([&] { bigSet = app->GetLPRDiffsWithVersion(*Ctx(), big, "big-server"); });
  while (budget->Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
  auto dbctx = Ctx();
  dbctx->SetContext(ctx);
  auto smallSet = app->GetLPRDiffsWithVersion(*dbctx, small, "small-server");
  // (Not an ASSERT: the large pull must be let go whatever happens here.)
  EXPECT_TRUE(smallSet) << smallSet.error().Message();
  if (smallSet) EXPECT_EQ(NumbersOf(smallSet->ChangedNumbers), (std::set<std::string>{"F1", "F2"}));
  EXPECT_EQ(budget->Waiting(), 1u) << "the large set was served beside the test's share";

  mine->Release();
  bigPull.join();
  ASSERT_TRUE(bigSet) << bigSet.error().Message();
  EXPECT_EQ(bigSet->ChangedNumbers.size(), kLarge);
  EXPECT_EQ(budget->Held(), 0u);
}

// What a VMS server holds after applying the pulls it made: lists by id, numbers by id with
// their list; a removed list takes its numbers along.
struct Site {
  std::map<int64_t, std::string> lists;
  std::map<int64_t, std::pair<std::string, int64_t>> numbers;
  void Apply(const LPRSyncStatus& d) {
    for (const auto& l : d.RemovedLists) {
      lists.erase(l.ID);
      std::erase_if(numbers, [&](const auto& n) { return n.second.second == l.ID; });
    }
    for (const auto& l : d.ChangedLists) lists[l.ID] = l.Name;
    for (const auto& n : d.RemovedNumbers) numbers.erase(n.ID);
    for (const auto& n : d.ChangedNumbers) numbers[n.ID] = {n.Number, n.LPRListID};
  }
  std::set<std::string> ListNames() const {
    std::set<std::string> out;
    for (const auto& [id, name] : lists) out.insert(name);
    return out;
  }
  std::set<std::string> Numbers() const {
    std::set<std::string> out;
    for (const auto& [id, n] : numbers) out.insert(n.first);
    return out;
  }
};

// A domain under its own group node ("moved", first under gA) and a list bound to each of gA and
// gB with three numbers; the moved node goes from one group to the other as a move of the tree
// does, and the handler of the move is run on it.
struct MoveWorld {
  int64_t gA = 0, gB = 0, moved = 0;
  std::string pathA, pathB, movedPath;
  model::Domain domain;
};

class PlateMovesTest : public PlatesTest {
 protected:
  MoveWorld Build(const std::string& tag) {
    MoveWorld w;
    auto owner = MakeUser("move-" + tag);
    auto [root, rootPath] = Group("1", "moves-" + tag);
    std::tie(w.gA, w.pathA) = Group(rootPath, "A");
    std::tie(w.gB, w.pathB) = Group(rootPath, "B");
    std::tie(w.moved, w.movedPath) = Group(w.pathA, "moved");
    w.domain = Domain(owner, w.movedPath, "moves-domain-" + tag).first;
    Grant(owner, root, "canBindLPRListToDomainNode");
    for (const auto& [group, name] : {std::pair{w.gA, std::string("A")}, std::pair{w.gB, std::string("B")}}) {
      auto list = app->CreateLPRList(*Ctx(), owner, {.Name = name});
      EXPECT_TRUE(list);
      if (!list) return w;
      EXPECT_TRUE(app->AddNumbersToList(*Ctx(), owner, list->ID,
                                        {{.Number = name + "1"}, {.Number = name + "2"}, {.Number = name + "3"}}));
      EXPECT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {group}));
    }
    return w;
  }
  // The tree's part of a move of the node under the group (the handler runs after it).
  void MoveTree(MoveWorld& w, const std::string& parentPath) {
    const std::string to = parentPath + w.movedPath.substr(w.movedPath.rfind('.'));
    Exec("UPDATE domain_nodes SET path = CASE WHEN path = '" + w.movedPath + "' THEN '" + to + "'::ltree ELSE '" + to +
         "' || subpath(path, nlevel('" + w.movedPath + "')) END WHERE path <@ '" + w.movedPath + "'");
    w.movedPath = to;
  }
  // A pull of the server, applied and reported as a VMS server does.
  Result<LPRSyncStatus> Pull(const MoveWorld& w, Site& site, const std::string& server = "site") {
    auto d = app->GetLPRDiffsWithVersion(*Ctx(), w.domain, server);
    if (!d) return d;
    site.Apply(*d);
    auto ctx = Ctx();
    if (auto err = S().UpsertLPRDomainStatus(*ctx, {.DomainID = w.domain.ID, .DomainVersion = d->Version,
                                                    .ServerName = server})) {
      return Fail(err);
    }
    return d;
  }
  // What a server seen for the first time would hold.
  Site Fresh(const MoveWorld& w) {
    Site s;
    auto d = app->GetLPRDiffsWithVersion(*Ctx(), w.domain, "fresh-" + std::to_string(++fresh_));
    EXPECT_TRUE(d) << d.error().Message();
    if (d) s.Apply(*d);
    return s;
  }
  int fresh_ = 0;
};

// A pull made while a move's handler is between its writes (the stamp of the numbers waits for a
// lock held by a session outside any transaction) sees the handler's writes whole or not at all,
// and the server ends with the gained list and all its numbers. That the gained list comes in
// such a pull tells nothing by itself: the node's new place is committed before the handler runs,
// so a server whose version lies before the list's last stamp (a version stays before the start
// of every transaction open while it is read) is sent the list, with all its numbers, as changed
// since then. The handler's own writes tell: the list's newer change time and the removal of the
// lost list. Both servers are met: one up to date, and one whose version another request's
// transaction, open from before the lists were made until its first pull had read, kept early.
TEST_F(PlateMovesTest, APullDuringAMoveSeesAllOfItOrNone) {
  struct Case {
    const char* tag;
    bool earlyVersion;
  };
  for (const Case c : {Case{"held", false}, Case{"held-early", true}}) {
    SCOPED_TRACE(c.tag);
    std::shared_ptr<pg::Tx> open;
    if (c.earlyVersion) {
      auto begun = pg::Tx::Begin(S().DBPool(), zc::Context());
      ASSERT_TRUE(begun) << begun.error().Message();
      open = *begun;
      ASSERT_FALSE(open->RunScript(zc::Context(), "SELECT 1"));
    }
    auto w = Build(c.tag);
    // The change time of the list bound to gB, in microseconds.
    const auto stampOfB = [&] {
      return Int(fmt::format("SELECT (extract(epoch FROM l.change_time) * 1000000)::bigint FROM lpr_list l "
                             "JOIN lpr_list_domain_node_bind b ON b.lpr_list_id = l.id AND b.history_time IS NULL "
                             "WHERE b.domain_node_id = {}",
                             w.gB));
    };
    Site site;
    auto first = Pull(w, site);
    ASSERT_TRUE(first) << first.error().Message();
    if (open) {
      ASSERT_FALSE(open->Commit(zc::Context()));
      ASSERT_LT(first->Version.UnixMicro(), stampOfB()) << "the open transaction did not keep the version early";
    }
    ASSERT_EQ(site.ListNames(), (std::set<std::string>{"A"}));
    ASSERT_EQ(site.Numbers(), (std::set<std::string>{"A1", "A2", "A3"}));
    const int64_t stampedBefore = stampOfB();

    MoveTree(w, w.pathB);
    Exec("CREATE FUNCTION test_hold_number_stamps() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(4711); RETURN NULL; END $$; "
         "CREATE TRIGGER test_hold_number_stamps BEFORE UPDATE ON lpr_number FOR EACH STATEMENT "
         "EXECUTE FUNCTION test_hold_number_stamps()");
    auto holder = S().DBPool()->Acquire(zc::Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_FALSE((*holder)->RunScript(zc::Context(), "SELECT pg_advisory_lock(4711)"));
    Result<std::vector<int64_t>> moved = std::vector<int64_t>{};
    std::thread mover([&] {
      moved = app->ActualizeLPRListBindingsForMovedDomainNode(
          *Ctx(), {.DomainNodeID = w.moved, .OldParentDomainNodeID = w.gA, .NewParentDomainNodeID = w.gB});
    });
    const bool met = zc::testing::Eventually([&] { return Waiting() == 1; });
    auto mid = Pull(w, site);
    EXPECT_FALSE((*holder)->RunScript(zc::Context(), "SELECT pg_advisory_unlock(4711)"));
    mover.join();
    holder->Reset();
    Exec("DROP TRIGGER test_hold_number_stamps ON lpr_number; DROP FUNCTION test_hold_number_stamps()");
    ASSERT_TRUE(met) << "the move's handler did not wait for the held lock";
    ASSERT_TRUE(moved) << moved.error().Message();
    ASSERT_TRUE(mid) << mid.error().Message();
    const auto sent = std::find_if(mid->ChangedLists.begin(), mid->ChangedLists.end(),
                                   [](const auto& l) { return l.Name == "B"; });
    const bool listSent = sent != mid->ChangedLists.end();
    if (c.earlyVersion) EXPECT_TRUE(listSent) << "the list changed since the server's version was not sent";
    EXPECT_EQ(NumbersOf(mid->ChangedNumbers),
              (listSent ? std::set<std::string>{"B1", "B2", "B3"} : std::set<std::string>{}))
        << "a pull saw the gained list without its numbers";
    const bool stampSeen = listSent && sent->ChangeTime.UnixMicro() != stampedBefore;
    EXPECT_EQ(NamesOf(mid->RemovedLists).contains("A"), stampSeen) << "a pull saw a part of the move";

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Pull(w, site));
    EXPECT_EQ(site.ListNames(), (std::set<std::string>{"B"}));
    EXPECT_EQ(site.Numbers(), (std::set<std::string>{"B1", "B2", "B3"}));
  }
}

// Moves back and forth while the server pulls without pause: after each move, once the server has
// pulled twice more, it holds the list of the group the node is under with its numbers, as a
// server seen for the first time gets it.
TEST_F(PlateMovesTest, MovesRacingPullsLeaveTheServerAsTheBackEndHasIt) {
  auto w = Build("racing");
  Site site;
  std::mutex mu;
  std::atomic<int64_t> pulls = 0;
  std::atomic<bool> stop = false;
  std::vector<std::string> errors;
  std::thread puller([&] {
    while (!stop) {
      {
        std::lock_guard g(mu);
        if (auto d = Pull(w, site); !d) errors.push_back(d.error().Message());
      }
      ++pulls;
      // Room for the look at the server's lists between two pulls.
      std::this_thread::yield();
    }
  });
  constexpr int kMoves = 30;
  int wrong = 0;
  std::string last;
  for (int i = 0; i < kMoves; ++i) {
    const bool toB = i % 2 == 0;
    MoveTree(w, toB ? w.pathB : w.pathA);
    auto got = app->ActualizeLPRListBindingsForMovedDomainNode(
        *Ctx(), {.DomainNodeID = w.moved, .OldParentDomainNodeID = toB ? w.gA : w.gB,
                 .NewParentDomainNodeID = toB ? w.gB : w.gA});
    EXPECT_TRUE(got) << got.error().Message();
    const int64_t after = pulls;
    if (!zc::testing::Eventually([&] { return pulls >= after + 2; })) {
      ADD_FAILURE() << "the server stopped pulling";
      break;
    }
    const std::string name = toB ? "B" : "A";
    std::lock_guard g(mu);
    if (site.ListNames() != std::set<std::string>{name} ||
        site.Numbers() != std::set<std::string>{name + "1", name + "2", name + "3"}) {
      ++wrong;
      last = fmt::format("after move {}: lists {} numbers {}", i, fmt::join(site.ListNames(), ","),
                         fmt::join(site.Numbers(), ","));
    }
  }
  stop = true;
  puller.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(wrong, 0) << "the server held other lists or numbers than the back end after some moves; " << last;
  const auto fresh = Fresh(w);
  EXPECT_EQ(fresh.ListNames(), (std::set<std::string>{"A"}));
  EXPECT_EQ(site.ListNames(), fresh.ListNames());
  EXPECT_EQ(site.Numbers(), fresh.Numbers());
}

// The stamps a pull reads (a list's or a number's change and deletion, a binding's end) are each
// written by a transaction that began before the stamp was taken: the version a pull hands out
// stays before the start of every transaction still open, so a later stamp is never skipped. A
// trigger notes each stamp written earlier than its transaction's start; every writer is run once.
TEST_F(PlateMovesTest, EveryWriterStampsAfterItsTransactionBegan) {
  Exec(R"SQL(
    CREATE TABLE test_late_stamps (tbl text, col text, stamp timestamptz, began timestamptz);
    CREATE FUNCTION test_note_late_stamps() RETURNS trigger LANGUAGE plpgsql AS $$
    DECLARE n jsonb := to_jsonb(NEW); o jsonb := CASE WHEN TG_OP = 'UPDATE' THEN to_jsonb(OLD) END; c text;
    BEGIN
      FOREACH c IN ARRAY TG_ARGV LOOP
        IF n->>c IS NOT NULL AND (o IS NULL OR o->>c IS DISTINCT FROM n->>c)
           AND (n->>c)::timestamptz < transaction_timestamp() THEN
          INSERT INTO test_late_stamps VALUES (TG_TABLE_NAME, c, (n->>c)::timestamptz, transaction_timestamp());
        END IF;
      END LOOP;
      RETURN NULL;
    END $$;
    CREATE TRIGGER test_note_late_stamps AFTER INSERT OR UPDATE ON lpr_list FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('change_time', 'history_time');
    CREATE TRIGGER test_note_late_stamps AFTER INSERT OR UPDATE ON lpr_number FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('change_time', 'history_time');
    CREATE TRIGGER test_note_late_stamps AFTER INSERT OR UPDATE ON lpr_list_domain_node_bind FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('history_time');
  )SQL");
  auto w = Build("stamps");
  auto owner = MakeUser("stamps-owner");
  Grant(owner, w.gA, "canBindLPRListToDomainNode");
  auto list = app->CreateLPRList(*Ctx(), owner, {.Name = "Stamped"});
  auto other = app->CreateLPRList(*Ctx(), owner, {.Name = "Other"});
  ASSERT_TRUE(list && other);
  std::vector<model::LPRNumber> numbers;
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"a list edited", [&] { return app->UpdateLPRList(*Ctx(), owner, list->ID, {.Name = "Stamped again"}); }},
      {"numbers added",
       [&] {
         auto got = app->AddNumbersToList(*Ctx(), owner, list->ID,
                                          {{.Number = "S1"}, {.Number = "S2"}, {.Number = "S3"}, {.Number = "S4"}});
         if (!got) return got.error();
         numbers = *got;
         return Error();
       }},
      {"a number edited", [&] { return app->UpdateLPRNumber(*Ctx(), owner, numbers.at(0).ID, {.Comment = "seen"}); }},
      {"a number deleted", [&] { return app->DeleteLPRNumber(*Ctx(), owner, numbers.at(1).ID); }},
      {"a number moved", [&] { return app->MoveLPRNumbers(*Ctx(), owner, other->ID, {numbers.at(2).ID}); }},
      {"numbers expired",
       [&] {
         Exec("UPDATE lpr_number SET expires_at = now() - interval '1 day' WHERE id = " +
              std::to_string(numbers.at(3).ID));
         return app->DeleteExpiredNumbers(*Ctx());
       }},
      {"a list bound", [&] { return app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list->ID}, {w.gA}); }},
      {"a list unbound", [&] { return app->DeleteLPRListBindingsForDomainNodeIDs(*Ctx(), owner, list->ID, {w.gA}); }},
      {"numbers imported",
       [&] {
         io::ViewReader body("I1\nI2\n");
         auto started = app->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, list->ID);
         app->WaitImports();
         return started ? Error() : started.error();
       }},
      {"a node moved",
       [&] {
         MoveTree(w, w.pathB);
         auto got = app->ActualizeLPRListBindingsForMovedDomainNode(
             *Ctx(), {.DomainNodeID = w.moved, .OldParentDomainNodeID = w.gA, .NewParentDomainNodeID = w.gB});
         return got ? Error() : got.error();
       }},
      {"a list deleted", [&] { return app->DeleteLPRList(*Ctx(), owner, other->ID).second; }},
      {"a node deleted",
       [&] {
         event::Service(bus).PublishDomainNodeDeleted(*Ctx(), w.gB);
         const bool done = zc::testing::Eventually([&] {
           return Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE history_time IS NULL AND domain_node_id = " +
                      std::to_string(w.gB)) == 0;
         });
         return done ? Error() : NewError("the node's bindings stayed");
       }},
      {"a user deleted",
       [&] {
         event::Service(bus).PublishUserDeleted(*Ctx(), owner.ID);
         const bool done = zc::testing::Eventually([&] {
           return Int("SELECT count(*) FROM lpr_list WHERE history_time IS NULL AND owner_id = " +
                      std::to_string(owner.ID)) == 0;
         });
         return done ? Error() : NewError("the user's lists stayed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Text("SELECT coalesce(string_agg(tbl || '.' || col || ' ' || stamp || ' < ' || began, '; '), '') "
                   "FROM test_late_stamps"),
              "");
    Exec("DELETE FROM test_late_stamps");
  }
  Exec("DROP TABLE test_late_stamps CASCADE; DROP TRIGGER test_note_late_stamps ON lpr_list; "
       "DROP TRIGGER test_note_late_stamps ON lpr_number; DROP TRIGGER test_note_late_stamps ON lpr_list_domain_node_bind; "
       "DROP FUNCTION test_note_late_stamps()");
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
