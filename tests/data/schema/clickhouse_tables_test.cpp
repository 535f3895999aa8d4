/*
 * Checks the ClickHouse schema code at two levels: the functions that turn a table name, version,
 * mode and TTL into SQL text, and TablesCreator, which sends such text to a store. The store is a
 * recorder that turns a call into one line of text, so a test can compare whole statements, their
 * order and their number without a server. One call can be made to fail, which shows how the
 * creator wraps the error and whether it goes on to its next step.
 */
#include "data/schema/clickhouse/tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace zc::data::schema::clickhouse {
namespace {

// The store as the creator sees it: each call with its name, engine and statement.
class RecordedCreator final : public TableCreator {
 public:
  // The overrides put the kind and name before the statement, so one string shows which method was
  // called and with which SQL.
  Error CreateMaterializedView(std::string_view name, std::string_view statement) override {
    return Record("materialized view " + std::string(name), statement);
  }
  // The engine comes in beside the statement as an argument of its own; keeping it in the label
  // lets a test check that it agrees with the engine named in the SQL.
  Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) override {
    return Record("table " + std::string(table) + " " + std::string(engine), statement);
  }
  Error CreateView(std::string_view name, std::string_view statement) override {
    return Record("view " + std::string(name), statement);
  }
  // DropTable of the creator arrives here too, so the label says only "drop" and the statement
  // tells a table from a view.
  Error DropView(std::string_view statement) override { return Record("drop", statement); }

  // Holds the failing call as well, because Record appends before it decides on the result.
  std::vector<std::string> calls;
  // The default SIZE_MAX is an index no call reaches, so a store left alone accepts everything.
  size_t fail_at = SIZE_MAX;  // the call that fails, counted from 0

 private:
  // An empty Error converts to false, which is why the tests write ASSERT_FALSE around a call that
  // must succeed.
  Error Record(std::string what, std::string_view statement) {
    calls.push_back(what + ": " + std::string(statement));
    // size() - 1 is the index of the call just appended: with fail_at 1 the first call gives 0 and
    // passes, the second gives 1 and fails.
    return calls.size() - 1 == fail_at ? NewError("server refused") : Error();
  }
};

// The match is exact and case-sensitive. An empty or unknown mode, such as "Cluster" with a
// capital, falls back to standalone instead of giving an error.
TEST(ClickHouseTables, Modes) {
  struct {
    const char* mode;
    // The flags are separate because "cluster" replicates its tables but sends its DDL without the
    // ON CLUSTER clause.
    bool on_cluster, replicated;
  } modes[] = {{"cluster-ddl", true, true}, {"cluster", false, true}, {"standalone", false, false}, {"", false, false},
               {"Cluster", false, false}};
  for (const auto& m : modes) {
    EXPECT_EQ(ModeOf(m.mode).on_cluster, m.on_cluster) << m.mode;
    EXPECT_EQ(ModeOf(m.mode).replicated, m.replicated) << m.mode;
  }
}

// Statements are compared as whole strings, so a changed column, key order or space shows up here.
TEST(ClickHouseTables, TableStatementsByVersionModeAndTTL) {
  // Standalone, 30 days.
  auto events3 = CreateTableStatement("events", 3, false, false, 30);
  // Stops the test when there is no statement, since the result is dereferenced from here on.
  ASSERT_TRUE(events3);
  // From version 3 on, events has detector_type in its columns, its partition key and its sorting
  // key; version 1 further down uses type in these keys.
  EXPECT_EQ(events3->statement,
            "CREATE TABLE IF NOT EXISTS events(team__id UUID, domain__id Int64, type String, detector_type String, "
            "time_utc DateTime) Engine = MergeTree() PARTITION BY (detector_type, toYYYYMM(toDate(time_utc))) "
            "ORDER BY (team__id, detector_type, domain__id, time_utc) TTL time_utc + INTERVAL 30 DAY "
            "SETTINGS index_granularity=8192");
  // The engine is reported by its bare name, without the parentheses and arguments it has in the
  // statement.
  EXPECT_EQ(events3->engine, "MergeTree");
  // Versions 3 and 4 of events give the same creation text.
  EXPECT_EQ(CreateTableStatement("events", 4, false, false, 30)->statement, events3->statement);
  // Generations without expiry ignore the TTL days; 0 and below give none.
  EXPECT_EQ(CreateTableStatement("alerts", 3, false, false, 30)->statement,
            "CREATE TABLE IF NOT EXISTS alerts(team__id UUID, domain__id Int64, type String, time_utc DateTime) "
            "Engine = MergeTree() PARTITION BY (type, toYYYYMM(toDate(time_utc))) ORDER BY (team__id, time_utc) "
            "TTL time_utc + INTERVAL 30 DAY SETTINGS index_granularity=8192");
  // Version 2 has no expiry even with 30 days given; version 3 has one only for a positive number,
  // so 0 and -5 leave the TTL clause out.
  for (auto [version, days] : {std::pair{2, 30}, std::pair{3, 0}, std::pair{3, -5}}) {
    EXPECT_EQ(CreateTableStatement("alerts", version, false, false, days)->statement.find("TTL"), std::string::npos)
        << version << " " << days;
  }
  // Replicated: the path of the table's own name and the replica macro; on the cluster the clause
  // follows the name.
  auto statuses = CreateTableStatement("statuses", 1, true, true, 0);
  // The braces of {cluster} and {replica} are literal text: they are ClickHouse macros that the
  // server replaces with its own values, so one statement suits all replicas.
  EXPECT_EQ(statuses->statement,
            "CREATE TABLE IF NOT EXISTS statuses ON CLUSTER '{cluster}' (id Nullable(UUID), team__id UUID, "
            "event_id UUID, domain__id Int64, type String, user_name String, status String, comment String, "
            "time_utc DateTime) Engine = ReplicatedMergeTree('/clickhouse/tables/statuses', '{replica}') "
            "PARTITION BY (toYYYYMM(toDate(time_utc))) ORDER BY (status, time_utc) SETTINGS index_granularity=8192");
  EXPECT_EQ(statuses->engine, "ReplicatedMergeTree");
  // Replicated without the cluster clause. The 9 days leave no trace, because version 1 has no
  // expiry.
  EXPECT_EQ(CreateTableStatement("events", 1, false, true, 9)->statement,
            "CREATE TABLE IF NOT EXISTS events(team__id UUID, domain__id Int64, type String, time_utc DateTime) "
            "Engine = ReplicatedMergeTree('/clickhouse/tables/events', '{replica}') "
            "PARTITION BY (type, toYYYYMM(toDate(time_utc))) ORDER BY (team__id, type, time_utc) "
            "SETTINGS index_granularity=8192");
  // The accepted pairs, and a few that are not.
  const std::pair<const char*, int> known[] = {
      {"events", 1},       {"events", 2},         {"events", 3},         {"events", 4},         {"alerts", 1},
      {"alerts", 2},       {"alerts", 3},         {"alerts", 4},         {"pos_events", 1},     {"pos_events", 2},
      {"pos_events", 3},   {"audit_events", 1},   {"audit_events", 2},   {"audit_events", 3},   {"counter_events", 2},
      {"counter_events", 3}, {"unit_events", 2},  {"unit_events", 3},    {"psim_events", 1},    {"acfa_events", 1},
      {"analyzer_events", 1}, {"statuses", 1}};
  // Success is enough here; counter_events and unit_events start at version 2, so their version 1
  // is not a known pair.
  for (const auto& [table, version] : known) EXPECT_TRUE(CreateTableStatement(table, version, false, false, 0));
  for (const auto& [table, version] : {std::pair{"events", 5}, std::pair{"counter_events", 1},
                                       std::pair{"lpr_events", 1}, std::pair{"statuses", 2}}) {
    EXPECT_FALSE(CreateTableStatement(table, version, false, false, 0)) << table << version;
  }
}

// One creator and one store serve the whole test, so the count of recorded calls adds up from step
// to step.
TEST(ClickHouseTables, CreatorCallsTheStoreAndWrapsItsFailures) {
  auto store = std::make_shared<RecordedCreator>();
  // Plain mode, no expiry, and the database name that the view statements put before their tables.
  TablesCreator creator(store, false, false, 0, "analytics");
  // The pair is looked up before anything is sent, so the error comes from the creator itself and
  // carries no store message.
  EXPECT_EQ(creator.CreateTable("events", 5).Message(), "creator for table events and version 5 not found");
  EXPECT_EQ(creator.CreateTable("counter_events", 1).Message(),
            "creator for table counter_events and version 1 not found");
  EXPECT_TRUE(store->calls.empty()) << "an unknown pair sends nothing";

  ASSERT_FALSE(creator.CreateTable("pos_events", 2));
  ASSERT_FALSE(creator.CreateStatusView());
  ASSERT_FALSE(creator.CreateStatusViewForTable("events"));
  ASSERT_FALSE(creator.DropView("events_status"));
  ASSERT_FALSE(creator.DropTable("unit_events"));
  // Guards the indexes 0 to 4 used below.
  ASSERT_EQ(store->calls.size(), 5u);
  EXPECT_TRUE(store->calls[0].starts_with("table pos_events MergeTree: CREATE TABLE IF NOT EXISTS pos_events("))
      << store->calls[0];
  // The view keeps the newest status per event, team and domain. The rows are sorted newest first
  // and LIMIT 1 BY takes the first of each group: of two statuses at 10:00 and 10:05 the later one
  // stays, and equal times are decided by the higher id.
  EXPECT_EQ(store->calls[1],
            "view status_view: CREATE OR REPLACE VIEW status_view AS SELECT statuses.status AS status_status, "
            "statuses.comment AS status_comment, statuses.event_id AS status_event_id, statuses.time_utc AS "
            "status_time_utc, statuses.user_name AS status_user_name, statuses.team__id AS status_team__id, "
            "statuses.domain__id AS status_domain__id FROM analytics.statuses AS statuses ORDER BY statuses.event_id, "
            "statuses.team__id, statuses.domain__id, statuses.time_utc DESC, statuses.id DESC LIMIT 1 BY "
            "statuses.event_id, statuses.team__id, statuses.domain__id");
  // The left join keeps events that have no status. The join compares team and domain as well as
  // the event id, the same three columns that status_view is unique by.
  EXPECT_EQ(store->calls[2],
            "view events: CREATE OR REPLACE VIEW events_status AS SELECT * FROM analytics.events LEFT JOIN "
            "analytics.status_view ON status_view.status_event_id = events.id AND status_view.status_team__id = "
            "events.team__id AND status_view.status_domain__id = events.domain__id;");
  // Views are dropped with the database name in front, tables by their bare name.
  EXPECT_EQ(store->calls[3], "drop: DROP VIEW IF EXISTS analytics.events_status ");
  EXPECT_EQ(store->calls[4], "drop: DROP TABLE IF EXISTS unit_events");

  // The calls field is the number the store must have seen, the failing one included. The two
  // materialized view methods send the target table first and the view second: failing at 0 leaves
  // 1 call, failing at 1 leaves 2.
  struct Failing {
    std::function<Error(TablesCreator&)> call;
    size_t fail_at;
    const char* message;
    size_t calls;
  } failing[] = {
      {[](TablesCreator& c) { return c.CreateTable("alerts", 3); }, 0, "failed to create table alerts: server refused", 1},
      {[](TablesCreator& c) { return c.CreateStatusView(); }, 0, "failed to create status view: server refused", 1},
      {[](TablesCreator& c) { return c.CreateStatusViewForTable("alerts"); }, 0,
       "failed to create status view for table alerts: server refused", 1},
      {[](TablesCreator& c) { return c.DropView("alerts_status"); }, 0,
       "failed to drop view alerts_status: server refused", 1},
      {[](TablesCreator& c) { return c.CreateLastEventMaterializedView("alerts"); }, 0,
       "failed to create last event target table latest_alerts_time: server refused", 1},
      {[](TablesCreator& c) { return c.CreateLastEventMaterializedView("alerts"); }, 1,
       "failed to create last event materialized view latest_alerts_time_mv: server refused", 2},
      {[](TablesCreator& c) { return c.CreateLprEventsMaterializedView(); }, 0,
       "failed to create lpr_events target table: server refused", 1},
      {[](TablesCreator& c) { return c.CreateLprEventsMaterializedView(); }, 1,
       "failed to create lpr_events materialized view: server refused", 2},
  };
  for (const auto& f : failing) {
    // A fresh store for each case, so that fail_at counts from the case's own first call.
    auto s = std::make_shared<RecordedCreator>();
    s->fail_at = f.fail_at;
    TablesCreator c(s, false, false, 0, "default");
    EXPECT_EQ(f.call(c).Message(), f.message);
    EXPECT_EQ(s->calls.size(), f.calls) << f.message;
  }
  // Names reach the statements only as plain identifiers.
  EXPECT_TRUE(creator.DropView("x; DROP TABLE events"));
  EXPECT_TRUE(creator.CreateStatusViewForTable("events status"));
  EXPECT_TRUE(creator.DropTable("events'"));
  // Still the 5 calls from before: the rejected names were stopped ahead of the store.
  EXPECT_EQ(store->calls.size(), 5u);
}

// Runs the same calls with both cluster flags off and then on, and builds the expected text from
// the parts that differ.
TEST(ClickHouseTables, AggregatesAndTheirClauses) {
  for (bool cluster : {false, true}) {
    auto store = std::make_shared<RecordedCreator>();
    TablesCreator creator(store, cluster, cluster, 30, "analytics");
    ASSERT_FALSE(creator.CreateLastEventMaterializedView("alerts"));
    ASSERT_FALSE(creator.CreateLprEventsMaterializedView());
    ASSERT_FALSE(creator.DropView("events_status"));
    // The spaces around the clause belong to it; without a cluster one space remains between the
    // name and what follows.
    const std::string on = cluster ? " ON CLUSTER '{cluster}' " : " ";
    // The latest-event tables never replicate, whatever the mode; lpr_events follows it.
    EXPECT_EQ(store->calls[0], "table latest_alerts_time AggregatingMergeTree: CREATE TABLE IF NOT EXISTS "
                               "latest_alerts_time" + on + "(type String, domain__id Int64, latest_event_time_utc "
                               "AggregateFunction(max, Nullable(DateTime64(3)))) ENGINE = AggregatingMergeTree "
                               "ORDER BY (type, domain__id);");
    // maxState writes a partial aggregate, which is what the AggregateFunction column of the
    // target table stores. TO names a table that has to exist already, hence the table comes
    // first.
    EXPECT_EQ(store->calls[1], "materialized view latest_alerts_time_mv: CREATE MATERIALIZED VIEW IF NOT EXISTS "
                               "latest_alerts_time_mv" + on + "TO latest_alerts_time AS SELECT type, domain__id, "
                               "maxState(time_utc_full) AS latest_event_time_utc FROM alerts GROUP BY type, domain__id");
    // Here the 30 days given to the creator do reach the statement, and the engine changes in both
    // the label and the SQL.
    EXPECT_EQ(store->calls[2],
              std::string("table lpr_events ") + (cluster ? "ReplicatedMergeTree" : "MergeTree") +
                  ": CREATE TABLE IF NOT EXISTS lpr_events" + on +
                  "(domain__id Int64, detector_lpr_plate String, camera_id String, time_utc DateTime, datetime "
                  "DateTime, utc_nanoseconds UInt64, rectangle_x Float64, rectangle_y Float64, rectangle_w Float64, "
                  "rectangle_h Float64) ENGINE = " +
                  (cluster ? "ReplicatedMergeTree('/clickhouse/tables/lpr_events', '{replica}')" : "MergeTree()") +
                  " PARTITION BY toYYYYMM(toDate(time_utc)) ORDER BY (domain__id, detector_lpr_plate, time_utc) "
                  "TTL time_utc + INTERVAL 30 DAY SETTINGS index_granularity=8192");
    // The selected names equal the target's column names, by which ClickHouse fills the target
    // table. Only plate events of the events table pass the filter.
    EXPECT_EQ(store->calls[3], "materialized view lpr_events_mv: CREATE MATERIALIZED VIEW IF NOT EXISTS lpr_events_mv" +
                                   on +
                                   "TO lpr_events AS SELECT domain__id, detector_lpr_plate, camera_id, time_utc, "
                                   "datetime, utc_nanoseconds, rectangle_x, rectangle_y, rectangle_w, rectangle_h "
                                   "FROM events WHERE detector_type = 'plateRecognized'");
    // In a drop the cluster clause stands at the very end, after the space that already follows
    // the name.
    EXPECT_EQ(store->calls[4], std::string("drop: DROP VIEW IF EXISTS analytics.events_status ") +
                                   (cluster ? " ON CLUSTER '{cluster}' " : ""));
  }
}

}  // namespace
}  // namespace zc::data::schema::clickhouse
