/*
 * Builds the ClickHouse statements for the event tables, status views and aggregate views, and
 * sends them through a TableCreator. The free functions turn their arguments into text and keep no
 * state; the TablesCreator methods feed them the stored flags, database name and TTL, pass the
 * text on and wrap a returned error with the object concerned. Order matters between calls: the
 * statuses table comes first, then status_view, then the views that join it, and a target table
 * comes before the materialized view that writes into it. kTables decides which pairs of table and
 * version can be created.
 */
#include "data/schema/clickhouse/tables.h"

#include <fmt/format.h>

namespace zc::data::schema::clickhouse {
namespace {

// The braces reach ClickHouse as written, because this text is handed to fmt as an argument and
// not as a format string; the server fills in {cluster} from its macros. The spaces at both ends
// part it from its neighbours.
constexpr std::string_view kClause = " ON CLUSTER '{cluster}' ";

// Empty when off, which suits places where nothing has to stand between the neighbours, as in
// "events(". Statements where a keyword follows the name use a single space instead, or
// "status_view" and "AS" would run together.
std::string_view Clause(bool on_cluster) { return on_cluster ? kClause : std::string_view(); }

constexpr const char* kBase = "team__id UUID, domain__id Int64, type String, time_utc DateTime";
// detector_type has to be a column here because the partition and sorting keys paired with this
// list name it.
constexpr const char* kBaseWithDetector =
    "team__id UUID, domain__id Int64, type String, detector_type String, time_utc DateTime";
constexpr const char* kStatusColumns =
    "id Nullable(UUID), team__id UUID, event_id UUID, domain__id Int64, type String, user_name String, "
    "status String, comment String, time_utc DateTime";

constexpr const char* kTypeMonth = "(type, toYYYYMM(toDate(time_utc)))";
constexpr const char* kTeamTypeTime = "(team__id, type, time_utc)";
constexpr const char* kDetectorMonth = "(detector_type, toYYYYMM(toDate(time_utc)))";
constexpr const char* kTeamDetectorDomainTime = "(team__id, detector_type, domain__id, time_utc)";

// Copying an entry copies just the handle of its versions list; the numbers themselves live as
// long as kTables, which is initialised at namespace scope.
struct TableEntry {
  const char* table;
  std::initializer_list<int> versions;
  const char* columns;
  const char* partition;
  const char* order;
  bool ttl;  // the expiry clause when the TTL days are 1 or more
};

// A pair of table and version belongs in one row, since the search stops at the first match.
// Versions in one list share their text, so events 3 and events 4 give the same statement. A pair
// without a row, such as counter_events 1, has no statement.
const TableEntry kTables[] = {
    {"events", {1}, kBase, kTypeMonth, kTeamTypeTime, false},
    {"events", {2}, kBaseWithDetector, kDetectorMonth, kTeamDetectorDomainTime, false},
    {"events", {3, 4}, kBaseWithDetector, kDetectorMonth, kTeamDetectorDomainTime, true},
    {"alerts", {1}, kBase, kTypeMonth, kTeamTypeTime, false},
    {"alerts", {2}, kBase, kTypeMonth, "(team__id, time_utc)", false},
    {"alerts", {3, 4}, kBase, kTypeMonth, "(team__id, time_utc)", true},
    {"pos_events", {1}, kBase, kTypeMonth, kTeamTypeTime, false},
    {"pos_events", {2, 3}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"audit_events", {1}, kBase, kTypeMonth, kTeamTypeTime, false},
    {"audit_events", {2, 3}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"counter_events", {2, 3}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"unit_events", {2, 3}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"psim_events", {1}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"acfa_events", {1}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"analyzer_events", {1}, kBase, kTypeMonth, kTeamTypeTime, true},
    {"statuses", {1}, kStatusColumns, "(toYYYYMM(toDate(time_utc)))", "(status, time_utc)", true},
};

// The engine of a table: replicas of one table share the path named after it.
CreateStatement Engine(std::string_view table, bool replicated) {
  if (replicated) {
    // Doubled braces come out single: for events the text is
    // ReplicatedMergeTree('/clickhouse/tables/events', '{replica}'), and the server fills in
    // {replica}. The second value is the bare engine name without arguments, the form that is
    // compared with an existing table's engine.
    return {fmt::format("ReplicatedMergeTree('/clickhouse/tables/{}', '{{replica}}')", table), "ReplicatedMergeTree"};
  }
  return {"MergeTree()", "MergeTree"};
}

// The leading space lets the result follow the sorting key directly. 30 days give " TTL time_utc +
// INTERVAL 30 DAY"; 0 days, a negative number or a row with ttl off give an empty text.
std::string TTL(bool allowed, int ttl_days) {
  return allowed && ttl_days >= 1 ? fmt::format(" TTL time_utc + INTERVAL {} DAY", ttl_days) : std::string();
}

}  // namespace

// The two values are on_cluster and replicated, in that order. The match is exact, so another
// spelling or case ends with both flags off.
Mode ModeOf(std::string_view clickhouse_mode) {
  if (clickhouse_mode == "cluster-ddl") return {true, true};
  if (clickhouse_mode == "cluster") return {false, true};
  return {};
}

std::optional<CreateStatement> CreateTableStatement(std::string_view table, int version, bool on_cluster,
                                                    bool replicated, int ttl_days) {
  for (const auto& e : kTables) {
    if (table != e.table) continue;
    for (int v : e.versions) {
      if (v != version) continue;
      const CreateStatement engine = Engine(table, replicated);
      // Version 3 of events with both flags off and 30 days gives "CREATE TABLE IF NOT EXISTS
      // events(...) Engine = MergeTree() PARTITION BY (...) ORDER BY (...) TTL time_utc + INTERVAL
      // 30 DAY SETTINGS index_granularity=8192".
      return CreateStatement{
          fmt::format("CREATE TABLE IF NOT EXISTS {}{}({}) Engine = {} PARTITION BY {} ORDER BY {}{} "
                      "SETTINGS index_granularity=8192",
                      table, Clause(on_cluster), e.columns, engine.statement, e.partition, e.order,
                      TTL(e.ttl, ttl_days)),
          engine.engine};
    }
  }
  return std::nullopt;
}

// LIMIT 1 BY keeps the first row of an event, team and domain, so the ORDER BY decides which one
// stays: of statuses at 10:00 and 10:05 the descending time puts 10:05 first. The status_ aliases
// keep these names apart from the event columns when a table's view selects * from the join.
std::string StatusViewStatement(std::string_view db, bool on_cluster) {
  return fmt::format(
      "CREATE OR REPLACE VIEW status_view{}AS SELECT statuses.status AS status_status, "
      "statuses.comment AS status_comment, statuses.event_id AS status_event_id, "
      "statuses.time_utc AS status_time_utc, statuses.user_name AS status_user_name, "
      "statuses.team__id AS status_team__id, statuses.domain__id AS status_domain__id FROM {}.statuses AS statuses "
      "ORDER BY statuses.event_id, statuses.team__id, statuses.domain__id, statuses.time_utc DESC, statuses.id DESC "
      "LIMIT 1 BY statuses.event_id, statuses.team__id, statuses.domain__id",
      on_cluster ? kClause : " ", db);
}

// The LEFT JOIN keeps events that have no status yet. status_view must exist before this statement
// runs.
std::string StatusViewForTableStatement(std::string_view table, std::string_view db, bool on_cluster) {
  return fmt::format(
      "CREATE OR REPLACE VIEW {0}_status{1}AS SELECT * FROM {2}.{0} LEFT JOIN {2}.status_view "
      "ON status_view.status_event_id = {0}.id AND status_view.status_team__id = {0}.team__id "
      "AND status_view.status_domain__id = {0}.domain__id;",
      table, on_cluster ? kClause : " ", db);
}

// The column holds a max state, not a time. Rows of the same type and domain are combined in
// background merges, so a reader still has to finish the aggregation with maxMerge.
std::string LastEventTargetTableStatement(std::string_view table, bool on_cluster) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS latest_{}_time{}(type String, domain__id Int64, "
      "latest_event_time_utc AggregateFunction(max, Nullable(DateTime64(3)))) "
      "ENGINE = AggregatingMergeTree ORDER BY (type, domain__id);",
      table, on_cluster ? kClause : " ");
}

// The alias latest_event_time_utc must equal the target's column name. Rows already stored are not
// copied: the view works on inserts made after its creation.
std::string LastEventMaterializedViewStatement(std::string_view table, bool on_cluster) {
  return fmt::format(
      "CREATE MATERIALIZED VIEW IF NOT EXISTS latest_{0}_time_mv{1}TO latest_{0}_time AS "
      "SELECT type, domain__id, maxState(time_utc_full) AS latest_event_time_utc FROM {0} GROUP BY type, domain__id",
      table, on_cluster ? kClause : " ");
}

// The same ten names as the columns of the lpr_events table below; a column added to one list
// belongs in the other.
constexpr const char* kLprColumns =
    "domain__id, detector_lpr_plate, camera_id, time_utc, datetime, utc_nanoseconds, rectangle_x, rectangle_y, "
    "rectangle_w, rectangle_h";

CreateStatement LprEventsTargetTableStatement(bool on_cluster, bool replicated, int ttl_days) {
  const CreateStatement engine = Engine("lpr_events", replicated);
  return {fmt::format("CREATE TABLE IF NOT EXISTS lpr_events{}(domain__id Int64, detector_lpr_plate String, "
                      "camera_id String, time_utc DateTime, datetime DateTime, utc_nanoseconds UInt64, "
                      "rectangle_x Float64, rectangle_y Float64, rectangle_w Float64, rectangle_h Float64) "
                      "ENGINE = {} PARTITION BY toYYYYMM(toDate(time_utc)) "
                      "ORDER BY (domain__id, detector_lpr_plate, time_utc){} SETTINGS index_granularity=8192",
                      on_cluster ? kClause : " ", engine.statement, TTL(true, ttl_days)),
          engine.engine};
}

std::string LprEventsMaterializedViewStatement(bool on_cluster) {
  return fmt::format(
      "CREATE MATERIALIZED VIEW IF NOT EXISTS lpr_events_mv{}TO lpr_events AS SELECT {} FROM events "
      "WHERE detector_type = 'plateRecognized'",
      on_cluster ? kClause : " ", kLprColumns);
}

std::string DropViewStatement(std::string_view db, std::string_view view, bool on_cluster) {
  return fmt::format("DROP VIEW IF EXISTS {}.{} {}", db, view, Clause(on_cluster));
}

std::string DropTableStatement(std::string_view table, bool on_cluster) {
  return fmt::format("DROP TABLE IF EXISTS {}{}", table, Clause(on_cluster));
}

// The lookup doubles as the name check, as a table outside kTables returns before anything is
// sent.
Error TablesCreator::CreateTable(std::string_view table, int version) {
  auto stmt = CreateTableStatement(table, version, on_cluster_, replicated_, table_ttl_days_);
  if (!stmt) return Errorf("creator for table {} and version {} not found", table, version);
  if (auto err = creator_->CreateTable(table, stmt->engine, stmt->statement); err) {
    return Errorf("failed to create table {}: {}", table, err);
  }
  return {};
}

Error TablesCreator::CreateStatusView() {
  if (auto err = creator_->CreateView("status_view", StatusViewStatement(db_, on_cluster_)); err) {
    return Errorf("failed to create status view: {}", err);
  }
  return {};
}

Error TablesCreator::CreateStatusViewForTable(std::string_view table) {
  // The name is pasted into the statement without quoting, so it is checked before the text is
  // built.
  if (!PlainName(table)) return Errorf("failed to create status view for table {}: invalid table name", table);
  if (auto err = creator_->CreateView(table, StatusViewForTableStatement(table, db_, on_cluster_)); err) {
    return Errorf("failed to create status view for table {}: {}", table, err);
  }
  return {};
}

Error TablesCreator::DropView(std::string_view view) {
  if (!PlainName(view)) return Errorf("failed to drop view {}: invalid view name", view);
  if (auto err = creator_->DropView(DropViewStatement(db_, view, on_cluster_)); err) {
    return Errorf("failed to drop view {}: {}", view, err);
  }
  return {};
}

Error TablesCreator::DropTable(std::string_view table) {
  if (!PlainName(table)) return Errorf("failed to drop table {}: invalid table name", table);
  // The creator's DropView runs whatever DROP text it is given, so it serves tables as well.
  if (auto err = creator_->DropView(DropTableStatement(table, on_cluster_)); err) {
    return Errorf("failed to drop table {}: {}", table, err);
  }
  return {};
}

Error TablesCreator::CreateLastEventMaterializedView(std::string_view table) {
  // For events the names are latest_events_time and latest_events_time_mv. The statement functions
  // build the same names on their own, so a change of pattern has to be made in both places.
  const std::string target = fmt::format("latest_{}_time", table);
  if (!PlainName(table)) return Errorf("failed to create last event target table {}: invalid table name", target);
  if (auto err = creator_->CreateTable(target, "AggregatingMergeTree", LastEventTargetTableStatement(table, on_cluster_));
      err) {
    return Errorf("failed to create last event target table {}: {}", target, err);
  }
  const std::string view = target + "_mv";
  if (auto err = creator_->CreateMaterializedView(view, LastEventMaterializedViewStatement(table, on_cluster_)); err) {
    return Errorf("failed to create last event materialized view {}: {}", view, err);
  }
  return {};
}

Error TablesCreator::CreateLprEventsMaterializedView() {
  const auto target = LprEventsTargetTableStatement(on_cluster_, replicated_, table_ttl_days_);
  // The table goes first because the view's TO clause names it; on an error the view is not tried.
  if (auto err = creator_->CreateTable("lpr_events", target.engine, target.statement); err) {
    return Errorf("failed to create lpr_events target table: {}", err);
  }
  if (auto err = creator_->CreateMaterializedView("lpr_events_mv", LprEventsMaterializedViewStatement(on_cluster_));
      err) {
    return Errorf("failed to create lpr_events materialized view: {}", err);
  }
  return {};
}

}  // namespace zc::data::schema::clickhouse
