// The configuration sync store on the loopback PostgreSQL: its migrations (fresh, from an older
// schema, refused when the records disagree), its transactions, and the mirror's operations.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/configsync/store/store.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/uuid.h"
#include "support/pgdb.h"

namespace zc::configsync::store {
namespace {

// Only errors reach stderr, so migrations and ordinary store work leave the test output readable.
log::Logger Quiet() { return log::Logger(log::StderrSink(), log::Level::Error); }

std::string UUID() { return *NewUUIDv4(); }

// Each test builds its own fixture and so starts on its own database. Members are destroyed in
// reverse order, so store lets go of its pool before db goes away; keep db declared first.
struct Fixture {
  zc::testing::TempDatabase db;
  std::shared_ptr<Store> store;
  std::shared_ptr<appcontext::AppContext> ctx = appcontext::NewAppContext(Context(), Quiet());

  // Checks here are EXPECT, not ASSERT, because a fatal assertion returns a void expression, which
  // a constructor can't do. When the store can't be opened, the failure is recorded and store
  // stays null. Passing migrate as false leaves the database without tables, for a test that lays
  // down its own schema first.
  explicit Fixture(std::string scheme = "", bool migrate = true) {
    auto s = Store::InitPostgresStore({.DBURL = db.URL(), .Scheme = std::move(scheme)}, Quiet());
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    store = *s;
    // An Error is true when something failed, so EXPECT_FALSE means success here. Results that
    // carry a value work the other way round: they are true on success, which is why both forms
    // appear throughout the tests.
    if (migrate) EXPECT_FALSE(store->ApplyMigrations());
  }
  // The runner gets a new Context instead of ctx, so its queries never join a transaction that ctx
  // holds. They see committed rows only, and the rollback tests depend on that.
  pg::Runner R() const { return pg::Runner(*store->Pool(), Context()); }
  // Reads any query that yields one 64-bit integer, not just COUNT(*); the units test reads an
  // archive's size with it.
  int64_t Count(const std::string& sql) { return *R().Get<int64_t>(pg::Statement::Dynamic(sql)); }
  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // carries on.
  void Sql(const std::string& sql) { ASSERT_FALSE(R().ExecScript(sql)) << sql; }
};

// Every call makes a new ID, so two cameras built with the same access point differ by id and
// clash only on domain and access point. Fields not set here keep the defaults of CFCamera until a
// test fills them.
CFCamera Camera(int64_t domain, std::string ap, std::string node = "n1") {
  CFCamera c;
  c.ID = UUID();
  c.DomainID = domain;
  c.AccessPoint = std::move(ap);
  c.DisplayID = "1";
  c.NodeName = std::move(node);
  c.Model = "m";
  c.Vendor = "v";
  c.Created = c.Updated = Time::Now();
  return c;
}

CFSync Sync(int64_t domain) {
  CFSync s;
  s.ID = UUID();
  s.DomainID = domain;
  s.Started = s.Finished = Time::Now();
  return s;
}

TEST(ConfigSyncStoreMigrations, AFreshDatabaseGetsTheThirteenMigrationsOnceAndInTheRecordsSchemaWhenOneIsSet) {
  Fixture f("cs_records");
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cs_records.configsync_schema_migrations"), 13);
  EXPECT_EQ(*f.R().Get<std::string>(pg::Statement::Dynamic(
                "SELECT id FROM cs_records.configsync_schema_migrations ORDER BY id LIMIT 1")),
            "001_camera_table.sql");
  // The tables follow the search path, not the records schema.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public' AND table_name IN "
                    "('cf_cameras','cf_archives','cf_detectors','cf_groups','cf_syncs','cf_layouts','cf_deleted_domains',"
                    "'configsync_migration_lock')"),
            8);
  // A second run has to find all 13 records and add none; a migration applied twice would raise
  // the count checked next.
  EXPECT_FALSE(f.store->ApplyMigrations());
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cs_records.configsync_schema_migrations"), 13);

  // A name that is not a plain SQL name is refused before anything opens.
  auto bad = Store::InitPostgresStore({.DBURL = f.db.URL(), .Scheme = "x; DROP TABLE y"}, Quiet());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("bad store scheme name"), std::string::npos);
}

TEST(ConfigSyncStoreMigrations, AnOlderSchemaIsBroughtUpToDateAndRecordsOutOfOrderAreRefused) {
  Fixture f("", false);
  // The first five migrations, as an earlier release applied them, with JSON group ids and a
  // soft-deleted camera of the form a later release removed.
  auto files = MigrationFiles();
  // The records table is made by hand, as the fixture skipped ApplyMigrations. With no scheme set,
  // it carries no schema prefix, and the store looks for it under that same plain name.
  std::string script = "CREATE TABLE configsync_schema_migrations (id text NOT NULL PRIMARY KEY, applied_at timestamptz);";
  for (size_t i = 0; i < 5; ++i) {
    auto m = pg::ParseMigration(files[i].name, files[i].content);
    ASSERT_TRUE(m);
    for (const auto& s : m->up) script += s + "\n";
    // Each record is written right after its migration's statements and under the file's own name,
    // since ApplyMigrations compares the recorded ids with its list by position. Five records
    // matching the first five files leave eight to run.
    script += "INSERT INTO configsync_schema_migrations VALUES ('" + std::string(files[i].name) + "', now());";
  }
  f.Sql(script);
  // history_time is added by hand because the five migrations applied so far don't create it. Of
  // the four cameras, 'a' has two groups, 'b' an empty JSON list, 'c' NULL, and 'gone' is marked
  // deleted by its history_time.
  f.Sql("ALTER TABLE cf_cameras ADD COLUMN history_time timestamptz;"
        "INSERT INTO cf_cameras (id, domain_id, access_point, display_id, model, vendor, group_ids) VALUES "
        "('" + UUID() + "', 1, 'a', '1', 'm', 'v', '[\"g1\",\"g2\"]'),"
        "('" + UUID() + "', 1, 'b', '1', 'm', 'v', '[]'),"
        "('" + UUID() + "', 1, 'c', '1', 'm', 'v', NULL);"
        "INSERT INTO cf_cameras (id, domain_id, access_point, display_id, model, vendor, history_time) VALUES "
        "('" + UUID() + "', 1, 'gone', '1', 'm', 'v', now());"
        "INSERT INTO cf_groups (id, domain_id, group_id, groups) VALUES ('" + UUID() + "', 1, 'g1', '[\"g2\"]');");
  ASSERT_FALSE(f.store->ApplyMigrations());
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM configsync_schema_migrations"), 13);
  auto cams = f.store->ListCameras(*f.ctx, 1);
  ASSERT_TRUE(cams) << cams.error().Message();
  ASSERT_EQ(cams->size(), 3u);  // the soft-deleted one is gone
  // Sorting by access point makes index 0 camera 'a' whatever order the store lists the rows in.
  std::sort(cams->begin(), cams->end(), [](const auto& a, const auto& b) { return a.AccessPoint < b.AccessPoint; });
  EXPECT_EQ((*cams)[0].GroupsIDs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_cameras WHERE group_ids IS NULL"), 2);  // [] and NULL both
  // The old rows were inserted without any enabled value, so the true read here was supplied by
  // the upgrade.
  EXPECT_EQ((*cams)[0].Enabled, std::optional<bool>(true));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM information_schema.columns WHERE column_name = 'history_time'"), 0);
  // The text form {g2} is PostgreSQL's array notation; a column still holding JSON would print
  // ["g2"]. This shows that the column's type was converted along with its content.
  EXPECT_EQ(*f.R().Get<std::string>(pg::Statement::Dynamic("SELECT groups::text FROM cf_groups")), "{g2}");

  // Records that are not a leading run of the list stop the start with both ids named.
  f.Sql("DELETE FROM configsync_schema_migrations WHERE id = '001_camera_table.sql'");
  // With the first record gone, the earliest one left is 002_archives_table.sql, which is compared
  // with the first file of the list, 001_camera_table.sql. The mismatch is an error; the missing
  // migration is not simply run again.
  Error err = f.store->ApplyMigrations();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("wrong applied migration was found: id of migration record does not match the id of "
                               "migration from list: 002_archives_table.sql != 001_camera_table.sql "),
            std::string::npos)
      << err.Message();
}

TEST(ConfigSyncStore, AnApplyWritesItsChangesAndItsSyncRowOrNothing) {
  Fixture f;
  auto& ctx = *f.ctx;
  // Nothing to change: nothing written, not even a sync row.
  std::vector<CFCamera> none;
  ASSERT_FALSE(f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyCameraChanges(c, Sync(7), none, {}, {}); }));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_syncs"), 0);

  std::vector<CFCamera> added = {Camera(7, "hosts/A/DeviceDravo.1/SourceEndpoint.video:0:0"), Camera(7, "b")};
  added[0].GroupsIDs = {"g1"};
  added[0].GeoLatitude = 1.5;
  added[0].Enabled = false;
  ASSERT_FALSE(f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyCameraChanges(c, Sync(7), added, {}, {}); }));
  auto cams = *f.store->ListCameras(ctx, 7);
  ASSERT_EQ(cams.size(), 2u);
  // The camera is picked by access point, since the order of ListCameras is not relied on.
  auto first = std::find_if(cams.begin(), cams.end(), [](const auto& c) { return c.AccessPoint != "b"; });
  EXPECT_EQ(first->GroupsIDs, std::vector<std::string>{"g1"});
  EXPECT_EQ(first->GeoLatitude, std::optional<double>(1.5));
  // Only the latitude was set, so the longitude must come back as absent, not as 0, which would be
  // a real coordinate.
  EXPECT_EQ(first->GeoLongitude, std::nullopt);
  EXPECT_EQ(first->Enabled, std::optional<bool>(false));

  // A change and a removal in one run; only removals still write a sync row.
  CFCamera changed = *first;
  changed.DisplayName = "Gate";
  // The stored value is false at this point. Clearing it checks that an update writes NULL for an
  // absent optional instead of leaving the old value in the column.
  changed.Enabled.reset();
  std::vector<CFCamera> removed = {*std::find_if(cams.begin(), cams.end(), [](const auto& c) { return c.AccessPoint == "b"; })};
  ASSERT_FALSE(f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyCameraChanges(c, Sync(7), none, {changed}, removed); }));
  cams = *f.store->ListCameras(ctx, 7);
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].DisplayName, std::optional<std::string>("Gate"));
  EXPECT_EQ(cams[0].Enabled, std::nullopt);
  // One row per run that changed something: the insert of two cameras gave the first, the combined
  // change and removal the second. The empty run at the start gave none.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = 7"), 2);

  // An added camera whose access point the domain has fails the insert; the transaction leaves
  // nothing of the run behind, the update before it included.
  changed.DisplayName = "Other";
  // Camera() gives this one an ID of its own, so the clash comes from the access point within
  // domain 7, not from the primary key.
  std::vector<CFCamera> dup = {Camera(7, changed.AccessPoint)};
  Error err = f.store->DoInTransactionMode(ctx, [&](Ctx& c) -> Error {
    if (Error e = f.store->ApplyCameraChanges(c, Sync(7), none, {changed}, {})) return e;
    return f.store->ApplyCameraChanges(c, Sync(7), dup, {}, {});
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed insert cameras: failed exec insert query to store: ")) << err.Message();
  // The first call inside the failed run had already set "Other" and written a third sync row.
  // Reading "Gate" and a count of 2 shows that both were undone with the failed insert.
  EXPECT_EQ(f.store->ListCameras(ctx, 7)->at(0).DisplayName, std::optional<std::string>("Gate"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_syncs WHERE domain_id = 7"), 2);
  // The context must hold no transaction after a failure; otherwise the next DoInTransactionMode
  // on it would join a finished one instead of starting its own.
  EXPECT_FALSE(ctx.GetStoreTx().has_value());
}

TEST(ConfigSyncStore, NestedRunsJoinTheOuterTransactionAndAnExceptionRollsBack) {
  Fixture f;
  auto& ctx = *f.ctx;
  std::vector<CFCamera> one = {Camera(8, "x")};
  Error err = f.store->DoInTransactionMode(ctx, [&](Ctx& outer) -> Error {
    // The inner run is given outer, the context that carries the open transaction, and that is how
    // it comes to join it.
    Error inner = f.store->DoInTransactionMode(outer, [&](Ctx& c) { return f.store->ApplyCameraChanges(c, Sync(8), one, {}, {}); });
    if (inner) return inner;
    // The inner run neither committed nor rolled back: the row is seen inside only.
    EXPECT_EQ(f.store->ListCameras(outer, 8)->size(), 1u);
    // Count reads outside the transaction, so it still finds 0 while ListCameras through outer
    // finds 1. Had the inner run committed by itself, this would be 1.
    EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_cameras WHERE domain_id = 8"), 0);
    return NewError("outer fails");
  });
  EXPECT_EQ(err.Message(), "outer fails");
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_cameras WHERE domain_id = 8"), 0);

  std::vector<CFCamera> two = {Camera(8, "y")};
  EXPECT_THROW((void)f.store->DoInTransactionMode(ctx,
                                                  [&](Ctx& c) -> Error {
                                                    (void)f.store->ApplyCameraChanges(c, Sync(8), two, {}, {});
                                                    // The exception has to leave DoInTransactionMode
                                                    // with its type intact, after the rollback and after
                                                    // the transaction is taken off the context; the
                                                    // checks below cover both.
                                                    throw std::runtime_error("boom");
                                                  }),
               std::runtime_error);
  EXPECT_FALSE(ctx.GetStoreTx().has_value());
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_cameras WHERE domain_id = 8"), 0);
}

TEST(ConfigSyncStore, CameraQueriesFilterEscapeAndStayInTheirDomain) {
  Fixture f;
  auto& ctx = *f.ctx;
  // The data is built to catch loose matching: devices 3 and 13 share an ending, and the last
  // camera repeats the first one's access point in another domain, which is allowed because access
  // points are unique per domain only.
  std::vector<CFCamera> cams = {Camera(1, "hosts/A/DeviceDravo.3/SourceEndpoint.video:0:0", "A"),
                                Camera(1, "hosts/A/DeviceDravo.13/SourceEndpoint.video:0:0", "A"),
                                Camera(1, "hosts/B/DeviceDravo.4/SourceEndpoint.video:0:0", "B"),
                                Camera(2, "hosts/A/DeviceDravo.3/SourceEndpoint.video:0:0", "A")};
  cams[0].VmsUid = "hosts/A/DeviceDravo.3";
  cams[1].VmsUid = "hosts/A/DeviceDravo.13";
  cams[3].VmsUid = "hosts/A/DeviceDravo.3";
  // As a LIKE pattern "a_b" would match "axb" too, so the display id filter further down would
  // return two cameras if the underscore weren't escaped.
  cams[0].DisplayID = "a_b";
  cams[1].DisplayID = "axb";
  cams[0].GroupsIDs = {"g2", "missing"};
  cams[0].GeoLatitude = 10;
  cams[0].GeoLongitude = 20;
  cams[0].DisplayName = "Gate 50%";
  cams[1].GeoLatitude = 1;  // no longitude: not on a map
  // Zero is a valid coordinate: this camera counts as placed on a map, unlike the one above with a
  // latitude only.
  cams[3].GeoLatitude = cams[3].GeoLongitude = 0;
  cams[3].Enabled = false;
  cams[3].GroupsIDs = {"g2"};
  for (int64_t d : {1, 2}) {
    std::vector<CFCamera> part;
    for (const auto& c : cams) if (c.DomainID == d) part.push_back(c);
    ASSERT_FALSE(f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyCameraChanges(c, Sync(d), part, {}, {}); }));
  }
  CFGroup root, child;
  root.ID = UUID(), root.DomainID = 1, root.GroupID = "g1", root.Name = "Root", root.Parent = "";
  child.ID = UUID(), child.DomainID = 1, child.GroupID = "g2", child.Name = "Yard", child.Parent = "g1";
  std::vector<CFGroup> groups = {child, root};  // the child first: linked once its parent comes
  ASSERT_FALSE(f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyGroupChanges(c, Sync(1), groups, {}, {}); }));
  CFGroup shed;
  // The group id g2 is used again on purpose. Looked up by group id without the domain, the
  // cameras of domains 1 and 2 would mix up "Yard" and "Shed".
  shed.ID = UUID(), shed.DomainID = 2, shed.GroupID = "g2", shed.Name = "Shed", shed.Parent = "";
  std::vector<CFGroup> other = {shed};
  ASSERT_FALSE(
      f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyGroupChanges(c, Sync(2), other, {}, {}); }));
  std::vector<CFDetector> none;
  auto det = std::make_shared<CFDetector>();
  det->ID = UUID(), det->DomainID = 1, det->VmsUid = "d1", det->NodeName = "A", det->Type = "AVDetector",
  det->DetectorType = "motion", det->CameraAccessPoint = cams[0].AccessPoint;
  // Unit changes take no sync record, and the call also works outside DoInTransactionMode.
  ASSERT_FALSE(f.store->ApplyUnitChanges(ctx, {det}, {}, {}));

  // Display ids match literally: "_" is no wildcard.
  GetCamerasParams p;
  p.DomainID = 1;
  p.Filters = GetCamerasFilters{.DisplayID = "a_b"};
  p.Include = {"groups", "detectors"};
  auto got = f.store->GetCamerasByParams(ctx, p);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ((*got)[0].Groups.size(), 1u);  // the id the tree does not hold is skipped
  EXPECT_EQ((*got)[0].Groups[0].GroupName, "Yard");
  ASSERT_EQ((*got)[0].Detectors.size(), 1u);
  EXPECT_EQ((*got)[0].Detectors[0].DetectorType, "motion");
  // Several domains, a node, access points.
  p = {};
  p.DomainIDs = {1, 2};
  p.NodeName = "A";
  // Node A has cameras 0 and 1 in domain 1 and camera 3 in domain 2, so three match. The next
  // query keeps this node and adds an access point, which leaves cameras 0 and 3.
  EXPECT_EQ(f.store->GetCamerasByParams(ctx, p)->size(), 3u);
  p.Filters = GetCamerasFilters{.AccessPoints = std::vector<std::string>{cams[0].AccessPoint}};
  EXPECT_EQ(f.store->GetCamerasByParams(ctx, p)->size(), 2u);
  p = {};  // domain 0
  // Parameters that name no domain mean domain 0, which holds no cameras, and not every domain.
  EXPECT_TRUE(f.store->GetCamerasByParams(ctx, p)->empty());
  // Cameras of several domains at one access point are each told their own domain's groups and
  // detectors, whether a single domain is named beside the list or not.
  for (int64_t single : {1, 2, 0}) {
    p = {};
    // A single domain named beside the list doesn't narrow the result: all three passes expect
    // both cameras. It mustn't decide whose groups and detectors are attached either.
    p.DomainID = single;
    p.DomainIDs = {1, 2};
    p.Filters = GetCamerasFilters{.AccessPoints = std::vector<std::string>{cams[0].AccessPoint}};
    p.Include = {"groups", "detectors"};
    got = f.store->GetCamerasByParams(ctx, p);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 2u) << single;
    for (const auto& c : *got) {
      std::vector<std::string> names;
      for (const auto& g : c.Groups) names.push_back(g.GroupName);
      EXPECT_EQ(names, std::vector<std::string>{c.DomainID == 1 ? "Yard" : "Shed"}) << single << " " << c.DomainID;
      // The one detector belongs to domain 1 but names an access point that domain 2 has as well,
      // so matching on the access point alone would give the second camera a detector too.
      EXPECT_EQ(c.Detectors.size(), c.DomainID == 1 ? 1u : 0u) << single << " " << c.DomainID;
    }
  }

  // Device uids: the domain's own cameras of that device, not the same number in another
  // domain nor a longer one.
  auto uids = f.store->GetCameraUIDsByDeviceID(ctx, 1, "3");
  ASSERT_TRUE(uids);
  EXPECT_EQ(*uids, std::vector<std::string>{"hosts/A/DeviceDravo.3"});
  EXPECT_TRUE(f.store->GetCameraUIDsByDeviceID(ctx, 1, "%")->empty());

  // Map cameras: both coordinates; names matched in any case and literally; enabled only.
  auto geo = f.store->ListGeoCamerasByParams(ctx, {}, {.SearchName = "gate 50%"});
  ASSERT_TRUE(geo);
  // An empty domain list sets no limit here, unlike in GetCamerasAmount, where it is an error.
  EXPECT_EQ(geo->size(), 1u);
  // Read as a pattern, "gate 5_%" would match "Gate 50%", with the underscore standing for 0. An
  // empty result shows that both wildcards are escaped.
  EXPECT_TRUE(f.store->ListGeoCamerasByParams(ctx, {}, {.SearchName = "gate 5_%"})->empty());
  EXPECT_EQ(f.store->ListGeoCamerasByParams(ctx, {1, 2}, {})->size(), 2u);
  EXPECT_EQ(f.store->ListGeoCamerasByParams(ctx, {1, 2}, {.EnabledOnly = true})->size(), 1u);

  // Group look-ups by a camera's access point.
  auto ids = f.store->GetCameraGroupsByAccessPointPart(ctx, 1, "hosts/A/DeviceDravo.3/SourceEndpoint.video:0");
  ASSERT_TRUE(ids);
  // The ids come back as stored on the camera, "missing" included; only GetGroupNamesByGroupIds
  // drops those without a group.
  EXPECT_EQ(*ids, (std::vector<std::string>{"g2", "missing"}));
  EXPECT_EQ(f.store->GetCameraGroupsByAccessPointPart(ctx, 1, "nothing").error(), zc::store::ErrEntryNotFound());
  // Two failures are kept apart: no camera matches the part (entry not found, above), or a camera
  // matches but has no groups, as device 4 here.
  EXPECT_EQ(f.store->GetCameraGroupsByAccessPointPart(ctx, 1, "DeviceDravo.4").error().Message(), "no groups found");
  EXPECT_EQ(*f.store->GetGroupNamesByGroupIds(ctx, 1, *ids), std::vector<std::string>{"Yard"});
  EXPECT_EQ(f.store->GetGroupNamesByGroupIds(ctx, 1, {"none"}).error().Message(), "no group names found");

  // Counts per domain and node; empty lists are refused before the database.
  auto amounts = f.store->GetCamerasAmount(ctx, {1, 2});
  ASSERT_TRUE(amounts);
  // One entry per pair of domain and node: domain 1 with A and with B, and domain 2 with A.
  EXPECT_EQ(amounts->size(), 3u);
  auto empty = f.store->GetCamerasAmount(ctx, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Message().starts_with("failed exec get to cf_cameras: ")) << empty.error().Message();
  EXPECT_FALSE(f.store->ListGroupShortInfoByDomainIDs(ctx, {}));

  // Deleting by nodes, then the whole domain.
  ASSERT_FALSE(f.store->DeleteCamerasByParams(ctx, 1, {"B"}));
  EXPECT_EQ(f.store->ListCameras(ctx, 1)->size(), 2u);
  // An empty node list widens the deletion to the whole domain, so a caller must not pass one to
  // mean "no nodes". Domain 2 keeps its camera.
  ASSERT_FALSE(f.store->DeleteCamerasByParams(ctx, 1, {}));
  EXPECT_TRUE(f.store->ListCameras(ctx, 1)->empty());
  EXPECT_EQ(f.store->ListCameras(ctx, 2)->size(), 1u);
}

TEST(ConfigSyncStore, UnitsAreSplitByTypeAndCountedPerNode) {
  Fixture f;
  auto& ctx = *f.ctx;
  // The size is part of the uid, so node A's two archives get different ones, a-A10 and a-A5.
  auto archive = [&](std::string node, int64_t size) {
    auto a = std::make_shared<CFArchive>();
    a->ID = UUID(), a->DomainID = 3, a->VmsUid = "a-" + node + std::to_string(size), a->NodeName = node, a->Size = size;
    return a;
  };
  auto detector = [&](std::string node, std::string type, std::string what) {
    auto d = std::make_shared<CFDetector>();
    d->ID = UUID(), d->DomainID = 3, d->VmsUid = "d-" + node + what, d->NodeName = node, d->Type = type, d->DetectorType = what;
    return d;
  };
  auto odd = detector("A", "Other", "x");  // neither archive nor detector: not written
  CFUnits added = {archive("A", 10), archive("A", 5), archive("B", 7), detector("A", "AVDetector", "motion"),
                   detector("A", "AppDataDetector", "face"), detector("B", "AVDetector", "motion"), odd};
  ASSERT_FALSE(f.store->DoInTransactionMode(ctx, [&](Ctx& c) { return f.store->ApplyUnitChanges(c, added, {}, {}); }));
  EXPECT_EQ(f.store->ListDetectors(ctx, 3)->size(), 3u);
  auto units = f.store->ListUnits(ctx, 3, "A");
  ASSERT_TRUE(units);
  // Node A has two detectors and two archives. The unit of type "Other" was also given node A, so
  // a fifth entry would mean it had been stored.
  ASSERT_EQ(units->size(), 4u);
  EXPECT_TRUE(IsDetectorType((*units)[0]->GetType()));
  EXPECT_EQ((*units)[3]->GetType(), "MultimediaStorage");  // detectors first, then archives
  auto sums = *f.store->GetArchivesAmount(ctx, {3});
  std::map<std::string, int64_t> by_node;
  for (const auto& s : sums) by_node[s.NodeName] = s.Count;
  // Despite its name, Count holds the sum of the archive sizes: 10 + 5 = 15 for node A, which has
  // two archives.
  EXPECT_EQ(by_node, (std::map<std::string, int64_t>{{"A", 15}, {"B", 7}}));
  // Detectors are counted per node and type: motion on A, face on A, motion on B. Grouping by type
  // alone would give 2.
  EXPECT_EQ(f.store->GetDetectorTypesAmount(ctx, {3})->size(), 3u);
  auto nodes = *f.store->GetNodesFromUnits(ctx, 3);
  std::sort(nodes.begin(), nodes.end());
  // Sorting doesn't remove duplicates, so this also checks that each node is given once, though
  // several units share it.
  EXPECT_EQ(nodes, (std::vector<std::string>{"A", "B"}));

  // Changes and removals by id; the node of a changed unit stays.
  auto a = std::dynamic_pointer_cast<CFArchive>((*units)[3]);
  a->Size = 99;
  a->NodeName = "elsewhere";
  // The arguments are added, changed and removed units. The archive is found by its ID and gets
  // its new size, while the altered NodeName is not written.
  ASSERT_FALSE(f.store->ApplyUnitChanges(ctx, {}, {a}, {(*units)[0]}));
  EXPECT_EQ(f.Count("SELECT size FROM cf_archives WHERE id = '" + a->ID + "'"), 99);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_archives WHERE node_name = 'elsewhere'"), 0);
  EXPECT_EQ(f.store->ListDetectors(ctx, 3)->size(), 2u);
  ASSERT_FALSE(f.store->DeleteDetectorsByParams(ctx, 3, {"B"}));
  // As with cameras, an empty node list removes the domain's archives on all nodes. The detector
  // deletion above names B, so node A's remaining detector survives.
  ASSERT_FALSE(f.store->DeleteArchivesByParams(ctx, 3, {}));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_archives"), 0);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM cf_detectors"), 1);
}

TEST(ConfigSyncStore, LayoutsBelongToTheirUser) {
  Fixture f;
  auto& ctx = *f.ctx;
  const std::string id = UUID();
  ASSERT_FALSE(f.store->InsertUserLayout(ctx, {.ID = id, .UserID = 5, .Data = R"({"id":"x","n":1})"}));
  EXPECT_TRUE(*f.store->IsLayoutExist(ctx, id));
  EXPECT_TRUE(*f.store->IsLayoutBelongToUser(ctx, id, 5));
  EXPECT_FALSE(*f.store->IsLayoutBelongToUser(ctx, id, 6));
  // Another user's update matches nothing.
  ASSERT_FALSE(f.store->UpdateUserLayout(ctx, {.ID = id, .UserID = 6, .Data = R"({"n":2})"}));
  // The stored JSON is not the inserted text: keys are reordered, the shorter first, and spaces
  // are added, as PostgreSQL's jsonb prints them. The value of n is still 1, so the other user's
  // update changed nothing, although it returned no error.
  EXPECT_EQ(*f.store->ListUserLayoutsData(ctx, 5), std::vector<std::string>{R"({"n": 1, "id": "x"})"});
  // A layout id is unique across users, so user 6 can't insert one that user 5 already has.
  Error dup = f.store->InsertUserLayout(ctx, {.ID = id, .UserID = 6, .Data = "{}"});
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup.Message().starts_with("failed exec insert layout query: "));
  EXPECT_EQ(*f.store->CountUserLayouts(ctx, 5), 1);
  // Deletion goes by layout id alone, with no user in the call; a caller that cares about the
  // owner has to ask IsLayoutBelongToUser first.
  ASSERT_FALSE(f.store->DeleteLayouts(ctx, {id}));
  EXPECT_TRUE(f.store->ListUserLayoutsData(ctx, 5)->empty());
}

}  // namespace
}  // namespace zc::configsync::store
