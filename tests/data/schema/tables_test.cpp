/*
 * Checks the DDL for event tables, their indexes and the status views in two ways. The
 * PostgresTables tests run SQLTablesCreator on a live database and read the result from the
 * catalog, while the Timescale test compares the text of the steps from CreateTableSteps and needs
 * no database. Both choose their statements by table name and table version; a pair that is not
 * known gives an error from the creator and an empty list from CreateTableSteps.
 */
#include "data/schema/tables.h"

#include <gtest/gtest.h>

#include "data/storage/postgres/client.h"
#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// The creators work on the connection of store, so the fixture keeps the client for the whole
// test.
class PostgresTables : public ::testing::Test {
 protected:
  // The views go in a single command, because PostgreSQL refuses to drop status_view while another
  // view outside that command still uses it. Dropping a partitioned table takes its partitions
  // along. One test also calls this between its cases.
  void SetUp() override {
    Exec("DROP VIEW IF EXISTS events_status, alerts_status, status_view");
    Exec("DROP TABLE IF EXISTS events, alerts, pos_events, statuses CASCADE");
    auto opened = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
  }
  // The version is a setting chosen by the test, not asked of the server, so both the plain and
  // the partitioned layout can be tried on one server.
  SQLTablesCreator Creator(int version) { return SQLTablesCreator(SQLDialect::kPostgres, store->GetConnection(), version); }

  // Gives the one-letter relkind from the catalog, or an empty text if there is no such relation,
  // which is how the cases below express a missing partition.
  static std::string Kind(const char* table) {
    return QueryText(std::string("SELECT relkind FROM pg_class WHERE relname = '") + table + "'");
  }
  // coalesce turns the NULL of an empty aggregate into an empty text, so a table without indexes
  // compares equal to "".
  static std::string Indexes(const char* table) {
    return QueryText(std::string("SELECT coalesce(string_agg(indexname, ',' ORDER BY indexname), '') FROM pg_indexes "
                                 "WHERE tablename = '") + table + "'");
  }

  std::shared_ptr<storage::postgres::Client> store;
};

// Version 10 still gives a plain table and 11 the first partitioned one, with alerts_local as its
// partition. The indexes are the same in both layouts.
TEST_F(PostgresTables, PartitionedFromVersion11AndIndexedByGeneration) {
  struct Case {
    int pg_version;
    const char* kind;  // r: plain table, p: partitioned
    const char* local;
  } cases[] = {{0, "r", ""}, {10, "r", ""}, {11, "p", "r"}, {15, "p", "r"}};
  for (const auto& c : cases) {
    // Each case needs an empty start: creating an existing table again is no error, so the layout
    // of the previous case would otherwise stay and be checked by mistake.
    SetUp();
    auto creator = Creator(c.pg_version);
    ASSERT_FALSE(creator.CreateTable("alerts", 2)) << c.pg_version;
    ASSERT_FALSE(creator.CreateTable("alerts", 2)) << "again: " << c.pg_version;
    EXPECT_EQ(Kind("alerts"), c.kind) << c.pg_version;
    EXPECT_EQ(Kind("alerts_local"), c.local) << c.pg_version;
    EXPECT_EQ(Indexes("alerts"), "idx_alert_date,idx_alert_domain_id,idx_alert_type") << c.pg_version;
    ASSERT_FALSE(creator.CreateTable("statuses", 1));
    EXPECT_EQ(Kind("statuses"), "r") << "never partitioned";
    // Unlike the Timescale layout below, time_utc comes last here and has no time zone.
    ASSERT_FALSE(creator.CreateTable("events", 4));
    EXPECT_EQ(QueryText("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) FROM "
                        "information_schema.columns WHERE table_name = 'events'"),
              "team__id uuid, domain__id bigint, type text, detector_type text, time_utc timestamp without time zone");
  }
  // For pos_events the indexes begin with table version 3. Asking for version 3 while the version
  // 2 table is already there must still add them.
  auto creator = Creator(0);
  ASSERT_FALSE(creator.CreateTable("pos_events", 2));
  EXPECT_EQ(Indexes("pos_events"), "");
  ASSERT_FALSE(creator.CreateTable("pos_events", 3));
  EXPECT_EQ(Indexes("pos_events"), "idx_pos_event_date,idx_pos_event_domain_id,idx_pos_event_type");

  // A known table with an unknown version and an unknown table fail with the same form of message.
  EXPECT_EQ(creator.CreateTable("events", 5).Message(), "creator for table events and version 5 not found");
  EXPECT_EQ(creator.CreateTable("nothing", 1).Message(), "creator for table nothing and version 1 not found");
  // An unpartitioned table met by a version that partitions.
  auto later = Creator(11);
  // The existing plain pos_events is kept, so the failure shows only at the next step, when a
  // partition is attached to a table that is not partitioned.
  auto err = later.CreateTable("pos_events", 3);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create local partition for table pos_events: ")) << err.Message();
  EXPECT_FALSE(creator.CreateLastEventMaterializedView("events"));
  EXPECT_FALSE(creator.CreateLprEventsMaterializedView());
}

TEST_F(PostgresTables, StatusViewsKeepOneLatestStatusPerEventOfTheTeamAndDomain) {
  auto creator = Creator(0);
  ASSERT_FALSE(creator.CreateTable("statuses", 1));
  ASSERT_FALSE(creator.CreateTable("alerts", 2));
  // Version 2 of alerts has no id column, but the view matches statuses to events by id, so the
  // column must exist before the view is made.
  Exec("ALTER TABLE alerts ADD COLUMN id UUID");
  // The literals carry their own SQL quotes and can be joined straight into the statements.
  const std::string team_a = "'aaaaaaaa-0000-4000-8000-000000000001'", team_b = "'bbbbbbbb-0000-4000-8000-000000000002'";
  const std::string event = "'eeeeeeee-0000-4000-8000-000000000001'";
  // One event id appears three times, under team A domain 1, team B domain 2 and team A domain 3,
  // so the id alone does not identify an event.
  Exec("INSERT INTO alerts (id, team__id, domain__id, type) VALUES (" + event + ", " + team_a + ", 1, 'alert'), (" +
       event + ", " + team_b + ", 2, 'alert'), (" + event + ", " + team_a + ", 3, 'alert')");
  // Team A's domain 1: two statuses at the same latest time (the higher status id wins) and an
  // older one; team B's status names the same event id but belongs to team B's event only; so
  // does the latest status of team A's domain 3 (two sites' domain tokens carry one team).
  Exec("INSERT INTO statuses (id, team__id, domain__id, event_id, status, time_utc) VALUES "
       "('00000000-0000-4000-8000-000000000001', " + team_a + ", 1, " + event + ", 'old', '2024-01-01 10:00'), "
       "('00000000-0000-4000-8000-000000000002', " + team_a + ", 1, " + event + ", 'first', '2024-01-01 11:00'), "
       "('00000000-0000-4000-8000-000000000003', " + team_a + ", 1, " + event + ", 'second', '2024-01-01 11:00'), "
       "('00000000-0000-4000-8000-000000000004', " + team_b + ", 2, " + event + ", 'foreign', '2024-01-01 12:00'), "
       "('00000000-0000-4000-8000-000000000005', " + team_a + ", 3, " + event + ", 'other site', '2024-01-01 13:00')");
  // The shared view comes first because the view for each table is built on it.
  ASSERT_FALSE(creator.CreateStatusView());
  ASSERT_FALSE(creator.CreateStatusViewForTable("alerts"));
  ASSERT_FALSE(creator.CreateStatusView());  // again: no change
  // Matching by event id alone would give all three rows "other site", the latest at 13:00;
  // matching by id and team would still give it to domain 1. A dash would mark an event without a
  // status.
  EXPECT_EQ(QueryText("SELECT string_agg(domain__id || ':' || coalesce(status_status, '-'), ',' ORDER BY domain__id) "
                      "FROM alerts_status"),
            "1:second,2:foreign,3:other site");

  // The base view cannot go while a table's view stands on it; a missing view is no error.
  auto err = creator.DropView("status_view");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to drop view status_view: ")) << err.Message();
  ASSERT_FALSE(creator.DropView("alerts_status"));
  ASSERT_FALSE(creator.DropView("alerts_status"));
  ASSERT_FALSE(creator.DropView("status_view"));
  // A name that is more than one identifier must come back as an error, and the check after it
  // shows that alerts is still there.
  EXPECT_TRUE(creator.DropView("x; DROP TABLE alerts"));
  EXPECT_EQ(Kind("alerts"), "r");
}

TEST(TimescaleTables, StatementsOfTheBuilders) {
  // The order matters: the table must exist before it can become a hypertable or get indexes. Each
  // step carries the text that names it when it fails.
  const std::vector<TableStep> events = CreateTableSteps(SQLDialect::kTimescale, "events", 2, 0);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].sql,
            "CREATE TABLE IF NOT EXISTS events (time_utc timestamptz, team__id UUID, domain__id bigint, type text, "
            "detector_type text)");
  EXPECT_EQ(events[0].failure, "create events table");
  // create_hypertable raises an error on a table that is already a hypertable. The CASE calls it
  // only when the count is 0, so the step can be repeated.
  EXPECT_EQ(events[1].sql,
            "SELECT CASE WHEN (SELECT count(*) FROM timescaledb_information.hypertables WHERE hypertable_name = "
            "'events') = 0 THEN create_hypertable('events', by_range('time_utc')) END");
  EXPECT_EQ(events[1].failure, "create events hypertable");
  EXPECT_EQ(events[2].sql, "CREATE INDEX IF NOT EXISTS event_domain_id_idx ON events (domain__id)");
  EXPECT_EQ(events[3].failure, "create event detector type index");
  // Versions 3 and 4 of events produce exactly the statements of version 2.
  for (int v : {3, 4}) {
    auto again = CreateTableSteps(SQLDialect::kTimescale, "events", v, 0);
    ASSERT_EQ(again.size(), events.size()) << v;
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].sql, events[i].sql) << v;
  }
  struct Case {
    const char* table;
    int version;
    size_t steps;  // 0: not accepted
    const char* last;
  } cases[] = {
      {"events", 1, 0, ""},
      {"pos_events", 1, 0, ""},
      {"pos_events", 3, 4, "CREATE INDEX IF NOT EXISTS pos_event_type_idx ON pos_events (type)"},
      {"analyzer_events", 1, 5, "CREATE INDEX IF NOT EXISTS idx_unit_event_date ON analyzer_events ((time_utc::DATE))"},
      {"statuses", 1, 2,
       "SELECT CASE WHEN (SELECT count(*) FROM timescaledb_information.hypertables WHERE hypertable_name = 'statuses') = "
       "0 THEN create_hypertable('statuses', by_range('time_utc')) END"},
  };
  for (const auto& c : cases) {
    auto steps = CreateTableSteps(SQLDialect::kTimescale, c.table, c.version, 0);
    ASSERT_EQ(steps.size(), c.steps) << c.table << " " << c.version;
    // The guard is needed because back() on an empty list is undefined, and the rows with 0 steps
    // expect an empty list.
    if (c.steps) EXPECT_EQ(steps.back().sql, c.last) << c.table;
  }
  // time_utc is a plain timestamp here, which the date index in the last step depends on: casting
  // timestamptz to a date varies with the session's time zone, and PostgreSQL does not allow such
  // an expression in an index.
  EXPECT_EQ(CreateTableSteps(SQLDialect::kTimescale, "analyzer_events", 1, 0)[0].sql,
            "CREATE TABLE IF NOT EXISTS analyzer_events (team__id UUID, domain__id bigint, type text, time_utc timestamp)");
  EXPECT_EQ(CreateTableSteps(SQLDialect::kTimescale, "analyzer_events", 1, 0)[3].failure,
            "create analyzer event domain team id index");
  // The partitioning setting is PostgreSQL's only.
  EXPECT_EQ(CreateTableSteps(SQLDialect::kTimescale, "alerts", 2, 15)[0].sql,
            "CREATE TABLE IF NOT EXISTS alerts (time_utc timestamptz, team__id UUID, domain__id bigint, type text)");
}

}  // namespace
}  // namespace zc::data::schema
