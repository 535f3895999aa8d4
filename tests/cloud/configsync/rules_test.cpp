// The configuration sync service's rules that need no server: its settings, the differences of
// cameras, groups and units, the group tree, access points, layout keys and the circuit breaker.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cloud/configsync/config/config.h"
#include "cloud/configsync/model/model.h"
#include "cloud/configsync/service/service.h"
#include "common/crypto/encryption.h"

namespace zc::configsync {
namespace {

using namespace std::chrono_literals;

// ---- settings ----

std::map<std::string, std::string> Base() {
  // The least environment that reads without an error: without a back end, a database URL or a
  // queue address, ReadConfigFrom fails. Tests start from a copy and change what they are about.
  return {{"CONFIG_SYNC_BACKEND_ADDR", "127.0.0.1:8000"}, {"CONFIG_SYNC_DB_URL", "postgres://db"},
          {"CONFIG_SYNC_QUEUE_JETSTREAM_URLS", "nats://a:4222"}};
}

// Reads from the given map instead of the process's environment, so variables set on the machine
// cannot change a result.
Result<config::Config> Read(std::map<std::string, std::string> env) {
  return config::ReadConfigFrom(zc::config::MapLookup(std::move(env)));
}

TEST(ConfigSyncConfig, StartUpStopsOnTheFirstBadSettingWithItsText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string error;
  };
  // Format and range are judged apart: `90a` does not parse as a number, while 0, 65536 and -9006
  // parse and fall outside 1..65535. A duration needs its unit, so a bare `30` is refused. A
  // database URL of two spaces counts as empty, and the token's length is told in bytes.
  const std::vector<Case> cases = {
      {"no queue address of either kind", {}, {"CONFIG_SYNC_QUEUE_JETSTREAM_URLS"},
       "CONFIG_SYNC_QUEUE_URL and CONFIG_SYNC_QUEUE_JETSTREAM_URLS can't be empty at same time"},
      {"streaming without cluster id", {{"CONFIG_SYNC_QUEUE_URL", "nats://s:4222"}}, {"CONFIG_SYNC_QUEUE_JETSTREAM_URLS"},
       "CONFIG_SYNC_STAN_CLUSTER_ID and CONFIG_SYNC_QUEUE_JETSTREAM_URLS can't be empty at same time"},
      {"no back end", {}, {"CONFIG_SYNC_BACKEND_ADDR"}, "CONFIG_SYNC_BACKEND_ADDR can`t be empty"},
      {"blank database url", {{"CONFIG_SYNC_DB_URL", "  "}}, {}, "CONFIG_SYNC_DB_URL can`t be empty"},
      {"bad port", {{"CONFIG_SYNC_PORT", "90a"}}, {},
       "bad format for param: CONFIG_SYNC_PORT error: strconv.Atoi: parsing \"90a\": invalid syntax"},
      {"port 0", {{"CONFIG_SYNC_PORT", "0"}}, {}, "bad value for param: CONFIG_SYNC_PORT, must be in interval [1..65535]"},
      {"port past 65535", {{"CONFIG_SYNC_PORT", "65536"}}, {},
       "bad value for param: CONFIG_SYNC_PORT, must be in interval [1..65535]"},
      {"negative port", {{"CONFIG_SYNC_PORT", "-9006"}}, {},
       "bad value for param: CONFIG_SYNC_PORT, must be in interval [1..65535]"},
      {"bad request bound", {{"CONFIG_SYNC_DB_REQUEST_TIMEOUT", "30"}}, {},
       "bad format for param: CONFIG_SYNC_DB_REQUEST_TIMEOUT error: time: missing unit in duration \"30\""},
      {"short internal token", {{"CONFIG_SYNC_INTERNAL_API_TOKEN", "short"}}, {},
       "CONFIG_SYNC_INTERNAL_API_TOKEN is 5 bytes long: set a random secret of at least 32 bytes"},
  };
  for (const auto& c : cases) {
    auto env = Base();
    // Names are erased before others are set, which lets one case swap the JetStream address for
    // the other kind of queue address.
    for (const auto& k : c.unset) env.erase(k);
    for (const auto& [k, v] : c.set) env[k] = v;
    auto got = Read(env);
    ASSERT_FALSE(got) << c.name;
    // The full text is compared, down to the backtick in "can`t", so rewording a message in the
    // configuration code breaks this test.
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

TEST(ConfigSyncConfig, DefaultsSwitchesAndListsReadAsTheServiceExpects) {
  auto env = Base();
  // Upper case is accepted for a switch, but the `1` on the next line is not read as true.
  env["SHOW_SWAGGER_API"] = "TRUE";
  env["CONFIG_SYNC_REDIS_TLS_ENABLED"] = "1";
  env["CONFIG_SYNC_QUEUE_TLS_ENABLED"] = "true";  // not the key: the queue's has no final D
  // Blanks around each entry of a list are trimmed.
  env["CONFIG_SYNC_REDIS_SENTINEL_HOSTS"] = " s1:26379 , s2:26379 ";
  auto c = Read(env);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->ShowSwaggerSpec);
  EXPECT_FALSE(c->RedisTLSEnabled);
  EXPECT_FALSE(c->QueueTLSEnabled);
  EXPECT_EQ(c->RedisSentinelHosts, (std::vector<std::string>{"s1:26379", "s2:26379"}));
  // From here on the values are defaults that the environment above leaves unset, except for the
  // database URL, which comes from Base.
  EXPECT_EQ(c->Port, 9006);
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->Hostname, "host");
  EXPECT_EQ(c->RedisUrl, "localhost:6379");
  EXPECT_EQ(c->ZRPServerAddr, "localhost:8889");
  EXPECT_EQ(c->DBURL, "postgres://db");
  EXPECT_EQ(c->InternalAPIAllowedCIDRs, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
  EXPECT_EQ(c->DBRequestTimeout, std::chrono::seconds(30));
  env["CONFIG_SYNC_DB_REQUEST_TIMEOUT"] = "1.5s";
  // Fractions of a unit count: 1.5 s reads as 1500 ms.
  EXPECT_EQ(Read(env)->DBRequestTimeout, std::chrono::milliseconds(1500));
  env["CONFIG_SYNC_QUEUE_TLS_ENABLE"] = "true";
  EXPECT_TRUE(Read(env)->QueueTLSEnabled);

  // An encrypted database URL is read with the key; a wrong one stops start-up.
  const std::string key(64, 'a');
  auto sealed = encryption::AESCFBEncryptToHexTextWithHexKey(key, "postgres://secret@db/cs");
  ASSERT_TRUE(sealed);
  // Without the key the URL was taken as written. With the key set, the value is decrypted first,
  // so the two settings have to change together.
  env["CONFIG_SYNC_DB_URL"] = *sealed;
  env["CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX"] = key;
  EXPECT_EQ(Read(env)->DBURL, "postgres://secret@db/cs");
  // `zz` is no hex text, so it fails in decryption and not in a later attempt to connect.
  env["CONFIG_SYNC_DB_URL"] = "zz";
  auto bad = Read(env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed decrypt DB URL: ")) << bad.error().Message();
}

// ---- camera differences ----

model::RemoteCamera Remote(std::string ap, std::string node = "n1") {
  model::RemoteCamera r;
  r.AccessPoint = std::move(ap);
  r.NodeName = std::move(node);
  r.DisplayID = "1";
  r.Model = "m";
  r.Vendor = "v";
  return r;
}

// The stored camera is built from the remote one by the service's own function, so the two start
// out equal and a test's edit is the only difference between them.
CFCamera Stored(const model::RemoteCamera& r) { return service::newCameraFromRemote(r, Time::Now()); }

TEST(ConfigSyncCameraDiff, CamerasAreAddedChangedAndRemovedByAccessPointOnlyWhereTheNodeIsOnline) {
  auto a = Remote("a"), b = Remote("b", "offline-node"), c = Remote("c");
  // Deliberately out of access point order: index 0 is c, 1 is b and 2 is a. The diff has to match
  // the lists whatever order they arrive in.
  std::vector<CFCamera> stored = {Stored(c), Stored(b), Stored(a)};
  stored[0].Comment.reset();  // a stored null comment against a remote empty one: no change
  auto changed_a = a;
  changed_a.GroupsIDs = {"g2", "g1"};
  stored[2].GroupsIDs = {"g1", "g2"};  // the same ids in another order: no change either
  auto d = Remote("d");
  d.SerialNumber = "SN-1";
  d.CountStreams = 3;
  model::RemoteCameras remote = {d, changed_a, Remote("c")};  // b and a's other fields gone
  // Index 1 is a, and its new name is the one difference that should count as a change.
  remote[1].DisplayName = "Gate";
  // `n1` is the only node online, so b, which lives on `offline-node` and is missing from the
  // remote list, must not be removed.
  auto diff = service::domainCamerasDiff(Time::Now(), stored, remote, {"n1"});
  ASSERT_EQ(diff.added.size(), 1u);
  EXPECT_EQ(diff.added[0].AccessPoint, "d");
  // A plain text of the remote camera becomes an optional in the stored one, present when the
  // remote has a value.
  EXPECT_EQ(diff.added[0].SerialNumber, std::optional<std::string>("SN-1"));
  EXPECT_EQ(diff.added[0].CountStreams, 3);
  ASSERT_EQ(diff.changed.size(), 1u);
  EXPECT_EQ(diff.changed[0].DisplayName, std::optional<std::string>("Gate"));
  EXPECT_TRUE(diff.removed.empty()) << "b's node is offline: it stays";
  EXPECT_EQ(remote[0].AccessPoint, "a");  // the remote list stays sorted
  // In access point order index 2 is c, whose null comment must not have been filled in by the
  // comparison.
  EXPECT_EQ(stored[2].Comment, std::nullopt);

  // Once its node is online again and does not report it, it goes.
  diff = service::domainCamerasDiff(Time::Now(), stored, remote, {"n1", "offline-node"});
  ASSERT_EQ(diff.removed.size(), 1u);
  EXPECT_EQ(diff.removed[0].AccessPoint, "b");
}

TEST(ConfigSyncCameraDiff, FieldRulesOfTheComparison) {
  struct Case {
    const char* name;
    // Edits the stored and the remote camera, which are equal until then.
    std::function<void(CFCamera&, model::RemoteCamera&)> edit;
    bool changed;
  };
  // Group ids compare without order but with their number, so `{g}` and `{g, g}` differ.
  // Not-a-number is unequal to itself, so such a latitude counts as a change even when both sides
  // hold it. An absent text equals an empty one, but an absent Enabled differs from false.
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, false},
      {"a repeated group id", [](auto& s, auto& r) { s.GroupsIDs = {"g"}; r.GroupsIDs = {"g", "g"}; }, true},
      {"enabled no longer told", [](auto& s, auto& r) { s.Enabled = true; r.Enabled.reset(); }, true},
      {"enabled told for the first time", [](auto& s, auto& r) { s.Enabled.reset(); r.Enabled = false; }, true},
      {"not-a-number latitude", [](auto& s, auto& r) { s.GeoLatitude = std::nan(""); r.GeoLatitude = std::nan(""); }, true},
      {"a null version against an empty one", [](auto& s, auto& r) { s.Version.reset(); r.Version = ""; }, false},
      {"another node name: not compared", [](auto&, auto& r) { r.NodeName = "elsewhere"; }, false},
      {"stream count", [](auto&, auto& r) { r.CountStreams = 2; }, true},
  };
  for (const auto& c : cases) {
    auto r = Remote("x");
    auto s = Stored(r);
    c.edit(s, r);
    const auto node = s.NodeName;
    // compareCameras also writes the remote values into the stored camera: in the case "enabled no
    // longer told" the stored true is gone afterwards. The node name is left as it was even where
    // the remote one differs.
    EXPECT_EQ(service::compareCameras(s, r, Time::Now()), c.changed) << c.name;
    EXPECT_EQ(s.NodeName, node) << c.name;
    if (std::string(c.name) == "enabled no longer told") EXPECT_EQ(s.Enabled, std::nullopt);
  }
}

TEST(ConfigSyncCameraDiff, AnAccessPointReportedTwicePairsOnceAndAddsTheOther) {
  auto a = Remote("a");
  std::vector<CFCamera> stored = {Stored(a)};
  model::RemoteCameras remote = {a, a};
  // The one stored camera pairs with one of the two reports, and the other finds no partner and
  // comes out as added. Callers that want an access point once must drop repeats before the diff.
  auto diff = service::domainCamerasDiff(Time::Now(), stored, remote, {"n1"});
  EXPECT_TRUE(diff.changed.empty());
  EXPECT_EQ(diff.added.size(), 1u);
}

// ---- groups and units ----

TEST(ConfigSyncGroupDiff, GroupsCompareByIdWithOrderFreeChildren) {
  auto make = [](std::string id, std::vector<std::string> kids, std::optional<std::string> desc) {
    CFGroup g;
    // Built before `id` is moved from on the next line. The row's id differs from the group's id,
    // so matching by the wrong one would show.
    g.ID = id + "-row";
    g.GroupID = std::move(id);
    g.Name = "N";
    g.Description = std::move(desc);
    g.Parent = "";
    g.Groups = std::move(kids);
    return g;
  };
  // Against the remote list below, g1 differs in the order of its children and in a null
  // description against an empty one, neither of which is a change. g2 gains a description, `gone`
  // is no longer named, and `new` has no stored row.
  std::vector<CFGroup> stored = {make("g1", {"a", "b"}, std::nullopt), make("g2", {}, std::nullopt), make("gone", {}, "")};
  model::RemoteGroups remote = {{"g1", "N", "", "", {"b", "a"}}, {"g2", "N", "now described", "", {}}, {"new", "", "", "", {}}};
  auto d = service::domainGroupsDiff(Time::Now(), stored, remote);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.added[0].Description, std::optional<std::string>(""));  // present, although empty
  ASSERT_EQ(d.changed.size(), 1u);
  EXPECT_EQ(d.changed[0].GroupID, "g2");
  ASSERT_EQ(d.removed.size(), 1u);
  EXPECT_EQ(d.removed[0].GroupID, "gone");
}

std::shared_ptr<model::units::RemoteArchive> PushedArchive(std::string uid, int64_t size) {
  auto a = std::make_shared<model::units::RemoteArchive>();
  a->Data = {std::move(uid), "MultimediaStorage"};
  a->Size = size;
  return a;
}
// The type is matched exactly, and units of a type the service does not mirror are dropped by the
// diff, as `Other` is below.
std::shared_ptr<model::units::RemoteDetector> PushedDetector(std::string uid, std::string type = "AVDetector") {
  auto d = std::make_shared<model::units::RemoteDetector>();
  d->Data = {std::move(uid), std::move(type)};
  d->DetectorType = "motion";
  return d;
}

TEST(ConfigSyncUnitDiff, PushedUnitsAddUpdateAndRemoveByUid) {
  auto stored_a = std::make_shared<CFArchive>();
  stored_a->ID = "row-a", stored_a->VmsUid = "a1", stored_a->NodeName = "n", stored_a->Size = 1;
  auto stored_d = std::make_shared<CFDetector>();
  stored_d->ID = "row-d", stored_d->VmsUid = "d1", stored_d->NodeName = "n", stored_d->Type = "AVDetector";
  CFUnits stored = {stored_a, stored_d};

  model::units::RemoteUnitDiff push;
  push.NodeName = "n";
  // The stored rows decide, not the list a unit is pushed in: a1 is already stored, so its place
  // under "added" makes it a change. d2 is the one real addition, while the type `Other` and the
  // null pointer are passed over.
  push.Added = {PushedArchive("a1", 9), PushedDetector("d2"), PushedDetector("x", "Other"), nullptr,
                PushedDetector("a1")};  // a detector under an archive's uid: skipped
  // A change to a unit that is not stored is neither added nor changed, and in the next line the
  // removal of an unknown uid is ignored as well.
  push.Changed = {PushedArchive("unknown", 1)};
  push.Removed = {PushedDetector("d1"), PushedDetector("never-stored")};
  auto d = service::domainUnitsDiff(Time::Now(), 5, push, stored);
  ASSERT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.added[0]->GetUid(), "d2");
  ASSERT_EQ(d.changed.size(), 1u);
  // The lists hold units of both kinds by a common base, so the archive's size is reached through
  // a cast.
  auto upd = std::dynamic_pointer_cast<CFArchive>(d.changed[0]);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->ID, "row-a");  // the stored row, rewritten
  EXPECT_EQ(upd->Size, std::optional<int64_t>(9));
  ASSERT_EQ(d.removed.size(), 1u);
  EXPECT_EQ(d.removed[0]->GetUid(), "d1");

  // A full snapshot: whatever "added" does not name goes, "changed" and "removed" unread.
  push.NotCached = true;
  push.Added = {PushedArchive("a1", 9)};
  // d1 is named as changed, yet it is expected among the removed, because a snapshot counts only
  // what "added" lists.
  push.Changed = {PushedDetector("d1")};
  push.Removed = {};
  d = service::domainUnitsDiff(Time::Now(), 5, push, stored);
  ASSERT_EQ(d.removed.size(), 1u);
  EXPECT_EQ(d.removed[0]->GetUid(), "d1");
}

// ---- the group tree ----

TEST(ConfigSyncGroupTree, ChildrenBeforeTheirParentLinkUpAndLoopsAreLeftOut) {
  auto g = [](std::string id, std::string name, std::string parent) {
    CFGroup x;
    x.GroupID = std::move(id);
    x.Name = std::move(name);
    x.Parent = std::move(parent);
    return x;
  };
  CFGroupTree t;
  // c arrives before its parent b, and b before the root, so links have to be made once the parent
  // turns up.
  t.Add(g("c", "Child", "b"));
  t.Add(g("b", "Branch", "root"));
  t.Add(g("root", "Root", ""));
  t.Add(g("x", "Loop", "y"));
  t.Add(g("y", "Loop back", "x"));  // x and y under each other: the second link is not made
  t.Add(g("lost", "Lost", "nobody"));
  const GroupNode* c = CFGroupTree::FindNode(&t, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "Child");
  EXPECT_EQ(CFGroupTree::FindNode(&t, "lost"), nullptr);  // out of the root's reach
  EXPECT_EQ(CFGroupTree::FindNode(&t, "x"), nullptr);
  // The first level is the ancestor directly below the root: c lies in b, and b in root, so the
  // answer is b.
  EXPECT_EQ(CFGroupTree::FindFirstLevel(&t, {"c"})->GroupID, "b");
  // When none of the ids is in the tree, the root itself is the answer.
  EXPECT_EQ(CFGroupTree::FindFirstLevel(&t, {"none"})->GroupID, "root");
  CFGroupTree empty;
  // Even an empty tree yields a node, with an empty id, so the result can be read without a null
  // check. FindNode, by contrast, returns null for what it does not find.
  EXPECT_EQ(CFGroupTree::FindFirstLevel(&empty, {"c"})->GroupID, "");
  EXPECT_EQ(CFGroupTree::FindNode(nullptr, "c"), nullptr);

  // A deep chain is walked without recursion.
  CFGroupTree deep;
  // Group 0 has no parent and is the root. Group 19999 then lies 19,999 links below it, deep
  // enough to strain the stack of a recursive walk.
  deep.Add(g("0", "n0", ""));
  for (int i = 1; i < 20000; ++i) deep.Add(g(std::to_string(i), "n", std::to_string(i - 1)));
  EXPECT_TRUE(CFGroupTree::FindNode(&deep, "19999"));
}

// A site's tree 100,000 deep, listed from the bottom up, and one 100,000 wide, each with every
// group looked up (as the camera queries look up each camera's groups): the tree is built and
// read in one pass over it, not one per group, and every group is found under the first level it
// lies in.
TEST(ConfigSyncGroupTree, DeepAndWideTreesAreReadWithoutAWalkPerLookUp) {
  constexpr int kGroups = 100000;
  auto g = [](std::string id, std::string parent) {
    CFGroup x;
    x.GroupID = id;
    x.Name = "name " + id;
    x.Parent = std::move(parent);
    return x;
  };
  struct Shape {
    const char* name;
    std::function<void(CFGroupTree&)> build;
    std::function<std::string(int)> firstLevel;  // the first level group i lies in
  } shapes[] = {
      {"deep, bottom up",
       [&](CFGroupTree& t) {
         // Runs from 99999 down to 1, so a group's parent is not there yet when the group is
         // added.
         for (int i = kGroups - 1; i >= 1; --i) t.Add(g(std::to_string(i), std::to_string(i - 1)));
         t.Add(g("0", "root"));
         t.Add(g("root", ""));
         // Group 0 comes a second time, now under its own child. Had that link been made, 0 would
         // have lost its place below the root and with it the whole chain.
         t.Add(g("0", "1"));  // a loop back from the bottom is left out
       },
       [](int) { return std::string("0"); }},
      {"wide, children first",
       [&](CFGroupTree& t) {
         // The parent of all these groups is added last, so 100,000 children wait for one root.
         for (int i = 0; i < kGroups; ++i) t.Add(g(std::to_string(i), "root"));
         t.Add(g("root", ""));
       },
       [](int i) { return std::to_string(i); }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    CFGroupTree t;
    shape.build(t);
    // Matches are counted and compared once after the loop, so a broken tree gives two wrong
    // totals instead of a failure per group.
    int found = 0, placed = 0;
    for (int i = 0; i < kGroups; ++i) {
      const std::string id = std::to_string(i);
      const GroupNode* n = CFGroupTree::FindNode(&t, id);
      // Adds 1 when the whole condition holds. The null check comes first, so a missing node
      // counts as 0 and is not read.
      found += n && n->GroupID == id && n->Name == "name " + id;
      // The unknown id in front has to be passed over in favour of the next one, and must not lead
      // straight to the root.
      const GroupNode* level = CFGroupTree::FindFirstLevel(&t, {"unknown", id});
      placed += level && level->GroupID == shape.firstLevel(i);
    }
    EXPECT_EQ(found, kGroups);
    EXPECT_EQ(placed, kGroups);
    EXPECT_EQ(CFGroupTree::FindFirstLevel(&t, {"unknown"})->GroupID, "root");
  }
}

TEST(ConfigSyncTexts, AccessPointsAndLayoutKeys) {
  // The last colon and what follows it are cut off: `video:0:0` becomes `video:0`.
  EXPECT_EQ(*GetAccessPointCommonPart("hosts/A/DeviceDravo.3/SourceEndpoint.video:0:0"),
            "hosts/A/DeviceDravo.3/SourceEndpoint.video:0");
  // With a single colon there is no such part to cut, and the text is refused instead of being
  // shortened to `hosts/A`.
  EXPECT_EQ(GetAccessPointCommonPart("hosts/A:0").error().Message(), "unexpected access point format for: hosts/A:0");

  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Upper case, braces, the URN prefix in either case and the bare 32 digits are accepted, and all
  // come out in lower case with dashes, so one layout has one key however it was written.
  for (const std::string form : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                 "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"}) {
    auto id = ParseLayoutUUID(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(*id, canon) << form;
  }
  // In turn: nothing at all, one digit short, an underscore for a dash, a closing bracket that
  // does not match the brace, and a letter that is no hex digit in the form without dashes.
  for (const std::string bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
                                "{0f8fad5b-d9cb-469f-a165-70867728950e)", "zf8fad5bd9cb469fa16570867728950e"}) {
    auto id = ParseLayoutUUID(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_TRUE(id.error().Message().starts_with("bad id format: ")) << bad;
  }
}

// ---- the circuit breaker ----

TEST(ConfigSyncBreaker, FourTimeOutsOpenItForAMinuteThenThreeRunsDecide) {
  // The breaker reads this variable through the lambda below, so adding to it moves the breaker's
  // clock and the test needs no waiting.
  auto now = std::chrono::steady_clock::now();
  service::CircuitBreaker b({}, log::Logger(log::StderrSink(), log::Level::Error), [&] { return now; });
  const Error timeout = service::ErrSyncTimeout();
  // Only the time-out counts against the breaker. Another error is handed back to the caller but
  // is a good run for the breaker, which `ok` relies on.
  auto is_failure = [&](const Error& e) { return e == timeout; };
  auto fail = [&] { return timeout; };
  auto ok = [] { return NewError("a failed run is no failure of the breaker's"); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Execute(fail, is_failure), timeout);
  EXPECT_TRUE(b.Execute(ok, is_failure));
  EXPECT_EQ(b.CurrentState(), service::CircuitBreaker::State::kClosed);
  // The fourth time-out opens the breaker although a good run came after the third: 3 + 1 failures
  // count together and need not follow one another.
  EXPECT_EQ(b.Execute(fail, is_failure), timeout);
  EXPECT_EQ(b.CurrentState(), service::CircuitBreaker::State::kOpen);
  // While open, the breaker answers with its own error. The text `ok` would return does not come
  // back.
  EXPECT_EQ(b.Execute(ok, is_failure), service::CircuitBreaker::ErrOpenState());

  now += 61s;
  // The state follows the clock alone: with 61 s gone it reads half-open before another run was
  // tried.
  EXPECT_EQ(b.CurrentState(), service::CircuitBreaker::State::kHalfOpen);
  EXPECT_EQ(b.Execute(fail, is_failure), timeout);  // one failure half-open opens it again
  EXPECT_EQ(b.CurrentState(), service::CircuitBreaker::State::kOpen);
  now += 61s;
  // Three good runs in a row are let through half-open, and the third closes the breaker. The
  // check is on the refusal, since `ok` returns an error of its own.
  for (int i = 0; i < 3; ++i) EXPECT_NE(b.Execute(ok, is_failure), service::CircuitBreaker::ErrTooManyRequests());
  EXPECT_EQ(b.CurrentState(), service::CircuitBreaker::State::kClosed);

  // Failures counted while closed are cleared every 600 s.
  for (int i = 0; i < 3; ++i) (void)b.Execute(fail, is_failure);
  now += 601s;
  (void)b.Execute(fail, is_failure);
  EXPECT_EQ(b.CurrentState(), service::CircuitBreaker::State::kClosed);
}

}  // namespace
}  // namespace zc::configsync
