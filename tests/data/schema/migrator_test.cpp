#include "data/schema/migrator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "data/storage/postgres/client.h"
#include "data/storage/postgres/statements.h"
#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::Admin;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// The recorded identifiers are a contract with every deployed store: a changed text runs the
// entry again there.
constexpr const char* kIDs[] = {
    "init schema",
    "face, visitors, queue detectors events",
    "lpr, listed faces, archive, ip-devices, archive",
    "macro alert event",
    "additional time fields",
    "listed_lpr_detected",
    "time_utc_nano",
    "add table_name column to columns table",
    "pos_events",
    "additional time fields for pos",
    "alert fields",
    "QueueLength columns",
    "OneLine columns",
    "Alert event type column",
    "covid events columns",
    "NoHeadSegment event column",
    "bodyTemperature event columns",
    "lotsObjects event columns",
    "NoBodySegment event column",
    "NoHipsSegment event column",
    "NoHandSegment event column",
    "NoFootSegment event column",
    "NoOtherSegment event column",
    "brand new events columns",
    "brand new alerts columns",
    "add detector_vehicle_direction descriptor",
};

class EventsMigrator : public ::testing::Test {
 protected:
  void SetUp() override { Reset(0); }

  void Reset(int postgres_version) {
    Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
    Exec("DROP VIEW IF EXISTS events_status, pos_events_status, alerts_status, status_view");
    Exec("DROP TABLE IF EXISTS events_fields, columns, events, pos_events, alerts, statuses, schema_migrations "
         "CASCADE");
    const db::TableLayout layouts[] = {EventsFieldsInitialLayout(), ColumnsInitialLayout()};
    ASSERT_FALSE(db::CreateTableIfNotExists(*Admin(), Context(), layouts));
    auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    ASSERT_TRUE(db) << db.error().Message();
    metadata = *db;
    auto opened = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
    creator = std::make_shared<SQLTablesCreator>(SQLDialect::kPostgres, store->GetConnection(), postgres_version);
    auto schema = std::make_shared<Schema>(
        std::make_shared<PostgresRepository>(metadata), store->GetConnection(),
        std::make_shared<DDLBuilderOf<storage::postgres::StatementBuilder>>(storage::postgres::StatementBuilder{}));
    migrator = std::make_unique<Migrator>(
        metadata, std::string(kEventsTrackingTable), creator, schema,
        std::make_shared<UpdateBuilderOf<storage::postgres::StatementBuilder>>(storage::postgres::StatementBuilder{}),
        store->GetConnection());
  }

  static std::string Recorded() {
    return QueryText("SELECT coalesce(string_agg(id, '|' ORDER BY id), '') FROM schema_migrations");
  }
  static std::string Stored(const char* table, const char* what = "count(*)") {
    return QueryText(std::string("SELECT ") + what + " FROM information_schema.columns WHERE table_schema = 'public' "
                     "AND table_name = '" + table + "'");
  }
  static std::string Registered(const char* table, const char* what = "count(*)") {
    return QueryText(std::string("SELECT ") + what + " FROM columns WHERE table_name = '" + table + "'");
  }
  static std::string AllIDs() {
    std::vector<std::string> ids(std::begin(kIDs), std::end(kIDs));
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : "|") + id;
    return out;
  }

  std::shared_ptr<db::Postgres> metadata;
  std::shared_ptr<storage::postgres::Client> store;
  std::shared_ptr<SQLTablesCreator> creator;
  std::unique_ptr<Migrator> migrator;
};

TEST_F(EventsMigrator, TheListInOrderWithItsRecordedIdentifiers) {
  const auto& list = EventSchemaMigrations();
  ASSERT_EQ(list.size(), std::size(kIDs));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, kIDs[i]) << "entry " << i + 1;
  EXPECT_TRUE(list[7].ops.empty()) << "entry 8 changes nothing";
  const auto entries = migrator->Migrations();
  ASSERT_EQ(entries.size(), list.size());
  EXPECT_EQ(entries.back().id, "add detector_vehicle_direction descriptor");
}

TEST_F(EventsMigrator, BuildsTheEventTablesOnAnEmptyStoreAndRepeatsSafely) {
  struct Case {
    int postgres_version;
    const char* kind;  // r: plain table, p: partitioned by domain
  } cases[] = {{0, "r"}, {15, "p"}};
  for (const auto& c : cases) {
    Reset(c.postgres_version);
    ASSERT_FALSE(migrator->Migrate()) << c.postgres_version;
    EXPECT_EQ(Recorded(), AllIDs());
    EXPECT_EQ(QueryText("SELECT relkind FROM pg_class WHERE relname = 'events'"), c.kind);
    EXPECT_EQ(QueryText("SELECT relkind FROM pg_class WHERE relname = 'pos_events'"), c.kind);

    // Five base columns, then those of entries 2-7, 11-24 and 26 in list order (the
    // detector_type of entry 24 is a base column already).
    EXPECT_EQ(Stored("events"), "266") << c.postgres_version;
    EXPECT_EQ(Stored("events", "string_agg(column_name, ',' ORDER BY ordinal_position) FILTER "
                               "(WHERE ordinal_position <= 7 OR ordinal_position IN (212, 213, 214, 265, 266))"),
              "team__id,domain__id,type,detector_type,time_utc,id,version,"
              "event_detector_NoOtherSegment_rectangle_y,event_detector_NoOtherSegment_rectangle_index,datetime,"
              "detector_listedFace_score,detector_vehicle_direction");
    EXPECT_EQ(Stored("alerts"), "74");
    EXPECT_EQ(Stored("alerts", "string_agg(column_name || ' ' || data_type, ',' ORDER BY ordinal_position) FILTER "
                               "(WHERE ordinal_position IN (5, 7, 8, 74))"),
              "id uuid,version integer,datetime timestamp without time zone,reason_mask integer");
    EXPECT_EQ(Stored("events", "count(*) FILTER (WHERE is_nullable = 'NO')"), "0") << "every added column is nullable";
    // Four base columns, then entry 9's and entry 10's.
    EXPECT_EQ(Stored("pos_events"), "57");
    EXPECT_EQ(Stored("pos_events", "string_agg(column_name || ' ' || data_type, ',' ORDER BY ordinal_position) FILTER "
                                   "(WHERE ordinal_position >= 55)"),
              "time_nano bigint,time_weekday text,time_utc__nano bigint");

    // One registry row per column and table, with the schema's own type names.
    EXPECT_EQ(Registered("events"), "266");
    EXPECT_EQ(Registered("pos_events"), "57");
    EXPECT_EQ(Registered("alerts"), "74");
    EXPECT_EQ(Registered("events", "string_agg(name || ' ' || type || ' ' || is_nullable, ',' ORDER BY name) FILTER "
                                   "(WHERE name IN ('type', 'domain__id', 'time_min__of__day__x5', "
                                   "'event_detector_oneLine_multi__phase__id', "
                                   "'event_detector_EvasionDetected_multi__phase__id', 'event_bookmark_is__protected'))"),
              "domain__id Int64 true,event_bookmark_is__protected UInt8 true,"
              "event_detector_EvasionDetected_multi__phase__id String true,"
              "event_detector_oneLine_multi__phase__id UUID true,time_min__of__day__x5 String true,type String false");
    // Fields come with second-schema columns only; the vehicle direction reuses the identifier of
    // the plate direction, which was there first and stays.
    EXPECT_EQ(QueryText("SELECT string_agg(name || ' ' || descriptor::text, ', ' ORDER BY name) FROM events_fields "
                        "WHERE name LIKE 'detector.%'"),
              R"(detector.lpr.country {"key": "detector_lpr_country", "type": "string", "tables": null}, )"
              R"(detector.lpr.direction {"key": "detector_lpr_direction", "type": "set", "tables": null}, )"
              R"(detector.lpr.plate {"key": "detector_lpr_plate", "type": "string", "tables": null})");
    EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "7");

    // Up to date: nothing runs; every entry forgotten: each runs again and changes nothing.
    ASSERT_FALSE(migrator->Migrate());
    Exec("INSERT INTO events (team__id, type, detector_type, time_utc, \"event_detector_faceAppeared_age\") "
         "VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 'detector', 'faceAppeared', now(), 31)");
    Exec("DELETE FROM schema_migrations");
    ASSERT_FALSE(migrator->Migrate());
    EXPECT_EQ(Recorded(), AllIDs());
    EXPECT_EQ(Stored("events"), "266");
    EXPECT_EQ(Registered("events"), "266");
    EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "7");
    EXPECT_EQ(QueryText("SELECT \"event_detector_faceAppeared_age\" FROM events"), "31");
  }
}

TEST_F(EventsMigrator, AFailingEntryStopsTheRunAndRunsAgainFromItsStart) {
  // time_utc__nano registered with another type before entry 7 runs.
  Exec("CREATE TABLE schema_migrations (id VARCHAR(255) PRIMARY KEY)");
  Exec("INSERT INTO schema_migrations VALUES ('written by a later release')");
  Exec("INSERT INTO columns (name, type, is_nullable, table_name) VALUES ('time_utc__nano', 'String', true, 'events')");
  auto err = migrator->Migrate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "migrate schema: run migrations: column exists");
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id <> 'written by a later release'"), "6");
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'time_utc_nano'"), "0");
  EXPECT_EQ(QueryText("SELECT to_regclass('pos_events') IS NULL"), "t") << "later entries did not run";
  EXPECT_EQ(Stored("events", "count(*) FILTER (WHERE column_name = 'time_utc__nano')"), "0");

  Exec("DELETE FROM columns WHERE name = 'time_utc__nano'");
  ASSERT_FALSE(migrator->Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations"), std::to_string(std::size(kIDs) + 1));
  EXPECT_EQ(Stored("events", "string_agg(data_type, ',') FILTER (WHERE column_name = 'time_utc__nano')"), "bigint");
  EXPECT_EQ(Registered("events", "string_agg(type, ',') FILTER (WHERE name = 'time_utc__nano')"), "UInt64");

  // Only a missing row runs: its columns exist already, so nothing changes.
  Exec("DELETE FROM schema_migrations WHERE id = 'macro alert event'");
  Exec("ALTER TABLE pos_events DROP COLUMN entirety");
  ASSERT_FALSE(migrator->Migrate());
  EXPECT_EQ(Stored("pos_events", "count(*) FILTER (WHERE column_name = 'entirety')"), "0")
      << "a recorded entry does not run again";
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'macro alert event'"), "1");
}

TEST_F(EventsMigrator, RecreatedStatusViewShowsTheTableAsItIsNow) {
  ASSERT_FALSE(creator->CreateTable("statuses", 1));
  ASSERT_FALSE(creator->CreateStatusView());
  ASSERT_FALSE(migrator->Migrate());
  // No view yet: the drop changes nothing and the view is made.
  ASSERT_FALSE(migrator->RecreateStatusView("pos_events"));
  EXPECT_EQ(Stored("pos_events_status", "count(*) FILTER (WHERE column_name = 'entirety')"), "1");
  Exec("ALTER TABLE pos_events ADD COLUMN later_value text");
  EXPECT_EQ(Stored("pos_events_status", "count(*) FILTER (WHERE column_name = 'later_value')"), "0");
  ASSERT_FALSE(migrator->RecreateStatusView("pos_events"));
  EXPECT_EQ(Stored("pos_events_status", "count(*) FILTER (WHERE column_name = 'later_value')"), "1");

  auto err = migrator->RecreateStatusView("no_such_table");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create status view for table: ")) << err.Message();
  err = migrator->RecreateStatusView("bad\"name");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("drop status view: ")) << err.Message();
}

TEST_F(EventsMigrator, RunMigrationPassesTheStepsErrorOn) {
  int runs = 0;
  EXPECT_FALSE(Migrator::RunMigration("events", [&] { ++runs; return Error(); }));
  auto err = Migrator::RunMigration("events", [&] { ++runs; return NewError("copy failed"); });
  EXPECT_EQ(err.Message(), "copy failed");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zc::data::schema

namespace zc::data::schema {
namespace {

// A TimescaleDB store seen from the outside: the statements it is sent, in order. The hypertable
// catalogue answers that no table is a hypertable yet.
class RecordedStore final : public storage::SQLConn {
 public:
  Result<int64_t> Exec(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    sent.emplace_back(sql);
    return 0;
  }
  Result<storage::ResultSet> Query(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    sent.emplace_back(sql);
    return storage::ResultSet{};
  }
  std::vector<std::string> sent;
};

TEST_F(EventsMigrator, TimescaleStatementsOfTheSameList) {
  auto recorded = std::make_shared<RecordedStore>();
  const storage::postgres::StatementBuilder builder;
  auto schema = std::make_shared<Schema>(std::make_shared<PostgresRepository>(metadata), recorded,
                                         std::make_shared<DDLBuilderOf<storage::postgres::StatementBuilder>>(builder));
  Migrator timescale(metadata, std::string(kEventsTrackingTable),
                     std::make_shared<SQLTablesCreator>(SQLDialect::kTimescale, recorded), schema,
                     std::make_shared<UpdateBuilderOf<storage::postgres::StatementBuilder>>(builder), recorded);
  ASSERT_FALSE(timescale.Migrate());
  EXPECT_EQ(Recorded(), AllIDs());

  // Entry 1 is the creator's statements for events at version 3, entry 7 one column; entry 8
  // sends nothing.
  const auto creation = CreateTableSteps(SQLDialect::kTimescale, "events", 3, 0);
  ASSERT_GT(recorded->sent.size(), creation.size());
  for (size_t i = 0; i < creation.size(); ++i) EXPECT_EQ(recorded->sent[i], creation[i].sql) << i;
  const auto at = [&](std::string_view stmt) {
    return std::find(recorded->sent.begin(), recorded->sent.end(), stmt) - recorded->sent.begin();
  };
  const auto nano = at(R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "time_utc__nano" bigint)");
  const auto pos = at(CreateTableSteps(SQLDialect::kTimescale, "pos_events", 2, 0)[0].sql);
  ASSERT_LT(nano, pos);
  EXPECT_EQ(recorded->sent[nano - 1],
            R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "event_detector_listed__lpr__detected_phase" text)");
  EXPECT_EQ(recorded->sent[nano + 1], CreateTableSteps(SQLDialect::kTimescale, "pos_events", 2, 0)[0].sql)
      << "entry 8 sends nothing";
  for (const char* golden : {
           R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "time_date" date)",
           R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "event_detector_oneLine_multi__phase__id" UUID)",
           R"(ALTER TABLE pos_events ADD COLUMN IF NOT EXISTS "event_document_index" bigint)",
           R"(ALTER TABLE alerts ADD COLUMN IF NOT EXISTS "bookmark_is_protected" smallint)",
           R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "detector_vehicle_direction" text)",
       }) {
    EXPECT_LT(at(golden), static_cast<ptrdiff_t>(recorded->sent.size())) << golden;
  }
  // A column the table has from its creation is sent in the form that leaves it as it is.
  EXPECT_LT(at(R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "detector_type" text NOT NULL)"),
            static_cast<ptrdiff_t>(recorded->sent.size()));

  // Up to date: nothing reaches the store.
  recorded->sent.clear();
  ASSERT_FALSE(timescale.Migrate());
  EXPECT_TRUE(recorded->sent.empty());
}

}  // namespace
}  // namespace zc::data::schema
