/*
 * Turns a table name and version into an ordered list of SQL steps and runs them on a PostgreSQL
 * or TimescaleDB connection. Two constant tables hold the known pairs: CreateTableSteps looks a
 * pair up in the one for the dialect and hands the entry to PostgresSteps or TimescaleSteps, which
 * only build text. SQLTablesCreator then executes the steps one by one and stops at the first
 * failure. Order matters for the views: the statuses table comes first, then the shared
 * status_view, then the view of each event table, which reads status_view.
 */
#include "data/schema/tables.h"

#include <fmt/format.h>

namespace zc::data::schema {
namespace {

constexpr const char* kPgBase = "team__id UUID, domain__id bigint, type text, time_utc timestamp";
constexpr const char* kPgDetector = "team__id UUID, domain__id bigint, type text, detector_type text, time_utc timestamp";
constexpr const char* kPgStatuses =
    "id UUID, team__id UUID, domain__id bigint, event_id UUID, user_name text, status text, type text, comment text, "
    "time_utc timestamp";
constexpr const char* kTsBase = "time_utc timestamptz, team__id UUID, domain__id bigint, type text";
constexpr const char* kTsDetector = "time_utc timestamptz, team__id UUID, domain__id bigint, type text, detector_type text";
// time_utc has no time zone here, unlike in the other TimescaleDB lists, because the date index of
// analyzer_events casts it to DATE. PostgreSQL takes only immutable expressions in an index, and a
// cast from timestamptz depends on the session's time zone, so it would be refused.
constexpr const char* kTsAnalyzer = "team__id UUID, domain__id bigint, type text, time_utc timestamp";
constexpr const char* kTsStatuses =
    "time_utc timestamptz, id UUID, team__id UUID, domain__id bigint, event_id UUID, user_name text, status text, "
    "type text, comment text";

// ---- PostgreSQL ----

enum class PgTable { kPlain, kEventsWithDetectorType, kStatuses };
// kEventsWithDetectorType indexes the detector_type column, so an entry that uses it needs the
// table kind of the same name; the plain column list lacks that column.
enum class PgIndexes { kNone, kEventsFirst, kEventsWithDetectorType, kSet };

struct PgEntry {
  const char* table;
  int version;
  PgTable kind;
  PgIndexes indexes;
  // Read only for kSet, where it forms the index names: "alert" gives idx_alert_domain_id. Index
  // names are unique per schema in PostgreSQL, so two tables must not share a prefix.
  const char* prefix = "";
};

// The lookup takes the first entry that matches both name and version. A pair that is not listed,
// such as counter_events 1, makes CreateTable fail before any statement runs.
constexpr PgEntry kPostgres[] = {
    {"events", 1, PgTable::kPlain, PgIndexes::kEventsFirst},
    {"events", 2, PgTable::kEventsWithDetectorType, PgIndexes::kEventsWithDetectorType},
    {"events", 3, PgTable::kEventsWithDetectorType, PgIndexes::kEventsWithDetectorType},
    {"events", 4, PgTable::kEventsWithDetectorType, PgIndexes::kEventsWithDetectorType},
    {"alerts", 1, PgTable::kPlain, PgIndexes::kNone},
    {"alerts", 2, PgTable::kPlain, PgIndexes::kSet, "alert"},
    {"alerts", 3, PgTable::kPlain, PgIndexes::kSet, "alert"},
    {"alerts", 4, PgTable::kPlain, PgIndexes::kSet, "alert"},
    {"pos_events", 1, PgTable::kPlain, PgIndexes::kNone},
    {"pos_events", 2, PgTable::kPlain, PgIndexes::kNone},
    {"pos_events", 3, PgTable::kPlain, PgIndexes::kSet, "pos_event"},
    {"audit_events", 1, PgTable::kPlain, PgIndexes::kNone},
    {"audit_events", 2, PgTable::kPlain, PgIndexes::kNone},
    {"audit_events", 3, PgTable::kPlain, PgIndexes::kSet, "audit_event"},
    {"counter_events", 2, PgTable::kPlain, PgIndexes::kNone},
    {"counter_events", 3, PgTable::kPlain, PgIndexes::kSet, "counter_event"},
    {"unit_events", 2, PgTable::kPlain, PgIndexes::kSet, "unit_event"},
    {"unit_events", 3, PgTable::kPlain, PgIndexes::kSet, "unit_event"},
    {"psim_events", 1, PgTable::kPlain, PgIndexes::kSet, "psim_event"},
    {"acfa_events", 1, PgTable::kPlain, PgIndexes::kSet, "acfa_event"},
    {"analyzer_events", 1, PgTable::kPlain, PgIndexes::kSet, "analyzer_event"},
    {"statuses", 1, PgTable::kStatuses, PgIndexes::kNone},
};

// IF NOT EXISTS compares the index name alone: an index of that name on another table or other
// columns makes the step do nothing. The text in "on" is put between the parentheses as written,
// so an expression must bring a pair of its own, as "(time_utc::DATE)" does.
void Index(std::vector<TableStep>& out, std::string_view name, std::string_view table, std::string_view on) {
  out.push_back({fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", name, table, on), fmt::format("create {}", name)});
}

std::vector<TableStep> PostgresSteps(const PgEntry& e, int pg_version) {
  std::vector<TableStep> out;
  // Default partitions, and indexes declared on a partitioned parent, exist in PostgreSQL from
  // version 11 on, and the steps below need both. A version of 0, the constructor's default, gives
  // plain tables.
  const bool partitioned = pg_version > 10;
  const std::string t = e.table;
  switch (e.kind) {
    case PgTable::kStatuses:
      out.push_back({fmt::format("CREATE TABLE IF NOT EXISTS statuses ({})", kPgStatuses), "create statuses table"});
      break;
    case PgTable::kPlain:
    case PgTable::kEventsWithDetectorType: {
      const bool detector = e.kind == PgTable::kEventsWithDetectorType;
      out.push_back({fmt::format("CREATE TABLE IF NOT EXISTS {} ({}){}", t, detector ? kPgDetector : kPgBase,
                                 partitioned ? " PARTITION BY RANGE (domain__id)" : ""),
                     detector ? "create events table with detector type" : "failed to create table " + t});
      // An insert into a partitioned table fails when no partition takes the row, so the default
      // one must be there before data arrives; it can only be made after its parent.
      if (partitioned) {
        out.push_back({fmt::format("CREATE TABLE IF NOT EXISTS {}_local PARTITION OF {} DEFAULT", t, t),
                       detector ? "create events_local partition" : "failed to create local partition for table " + t});
      }
      break;
    }
  }
  switch (e.indexes) {
    case PgIndexes::kNone: break;
    case PgIndexes::kEventsFirst:
    case PgIndexes::kEventsWithDetectorType:
      Index(out, "idx_event_domain_id", t, "domain__id");
      Index(out, "idx_event_date", t, "(time_utc::DATE)");
      if (e.indexes == PgIndexes::kEventsWithDetectorType) Index(out, "idx_event_detector_type", t, "detector_type");
      break;
    case PgIndexes::kSet:
      Index(out, fmt::format("idx_{}_domain_id", e.prefix), t, "domain__id");
      Index(out, fmt::format("idx_{}_date", e.prefix), t, "(time_utc::DATE)");
      Index(out, fmt::format("idx_{}_type", e.prefix), t, "type");
      break;
  }
  return out;
}

// ---- TimescaleDB ----

enum class TsIndexes { kDomainAndType, kEvents, kAnalyzer, kNone };

struct TsEntry {
  const char* table;
  // An initializer_list refers to its array and does not own it. The arrays live as long as
  // kTimescale because they are written in its own initializer; an entry built as a temporary and
  // copied would be left with a dangling list.
  std::initializer_list<int> versions;
  const char* columns;
  const char* label;     // "pos events": in the table and hypertable messages
  const char* singular;  // "pos event": in the index messages
  const char* prefix;    // "pos_event": in the index names
  TsIndexes indexes;
};

const TsEntry kTimescale[] = {
    {"events", {2, 3, 4}, kTsDetector, "events", "event", "event", TsIndexes::kEvents},
    {"alerts", {2, 3, 4}, kTsBase, "alerts", "alert", "alert", TsIndexes::kDomainAndType},
    {"pos_events", {2, 3}, kTsBase, "pos events", "pos event", "pos_event", TsIndexes::kDomainAndType},
    {"audit_events", {2, 3}, kTsBase, "audit events", "audit event", "audit_event", TsIndexes::kDomainAndType},
    {"counter_events", {2, 3}, kTsBase, "counter events", "counter event", "counter_event", TsIndexes::kDomainAndType},
    {"unit_events", {2, 3}, kTsBase, "unit events", "unit event", "unit_event", TsIndexes::kDomainAndType},
    {"psim_events", {1}, kTsBase, "psim events", "psim event", "psim_event", TsIndexes::kDomainAndType},
    {"acfa_events", {1}, kTsBase, "acfa events", "acfa event", "acfa_event", TsIndexes::kDomainAndType},
    {"analyzer_events", {1}, kTsAnalyzer, "analyzer events", "analyzer event", "", TsIndexes::kAnalyzer},
    {"statuses", {1}, kTsStatuses, "statuses", "", "", TsIndexes::kNone},
};

std::vector<TableStep> TimescaleSteps(const TsEntry& e) {
  const std::string t = e.table;
  // create_hypertable fails on a table that already is a hypertable, so the second step asks the
  // catalogue first: a count of 0 converts the table, any other count yields NULL and changes
  // nothing. The table has to exist by then, hence the order.
  std::vector<TableStep> out{
      {fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", t, e.columns), fmt::format("create {} table", e.label)},
      {fmt::format("SELECT CASE WHEN (SELECT count(*) FROM timescaledb_information.hypertables WHERE hypertable_name = "
                   "'{}') = 0 THEN create_hypertable('{}', by_range('time_utc')) END",
                   t, t),
       fmt::format("create {} hypertable", e.label)}};
  // For pos_events the kDomainAndType case gives the index pos_event_domain_id_idx with the
  // failure text "create pos event domain id index".
  auto index = [&](std::string name, std::string_view on, std::string_view what) {
    out.push_back({fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", name, t, on),
                   fmt::format("create {} {} index", e.singular, what)});
  };
  switch (e.indexes) {
    case TsIndexes::kNone: break;
    case TsIndexes::kEvents:
      index("event_domain_id_idx", "domain__id", "domain id");
      index("event_detector_type_idx", "detector_type", "detector type");
      break;
    case TsIndexes::kDomainAndType:
      index(fmt::format("{}_domain_id_idx", e.prefix), "domain__id", "domain id");
      index(fmt::format("{}_type_idx", e.prefix), "type", "type");
      break;
    case TsIndexes::kAnalyzer:
      // The names are fixed, as this entry's prefix is empty. They do not clash with those of
      // unit_events, which in this dialect are unit_event_domain_id_idx and unit_event_type_idx.
      index("idx_unit_event_team_id", "team__id", "team id");
      index("idx_unit_event_domain_team_id", "domain__id, team__id", "domain team id");
      index("idx_unit_event_date", "(time_utc::DATE)", "date");
      break;
  }
  return out;
}

}  // namespace

// Table and view names cannot be bound as statement parameters, so they are formatted into the SQL
// text and checked here first. "pos_events" passes; an empty name, "Events" and the qualified
// "public.events" do not.
bool PlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A known pair gives at least one step, so CreateTable can read an empty list as "not found". The
// dialects know different versions: events 1 exists only for PostgreSQL.
std::vector<TableStep> CreateTableSteps(SQLDialect dialect, std::string_view table, int version, int postgres_version) {
  if (dialect == SQLDialect::kPostgres) {
    for (const auto& e : kPostgres) {
      if (table == e.table && version == e.version) return PostgresSteps(e, postgres_version);
    }
    return {};
  }
  for (const auto& e : kTimescale) {
    if (table != e.table) continue;
    for (int v : e.versions) {
      if (v == version) return TimescaleSteps(e);
    }
  }
  return {};
}

// DISTINCT ON keeps the first row of each group, so ORDER BY must start with the same three
// columns and then put the newest first: of two statuses at 10:00 and 10:05 the later one stays.
// The status_ prefix keeps the names apart from the event table's own, since a view cannot have
// two columns of one name.
std::string StatusViewStatement() {
  return "CREATE OR REPLACE VIEW status_view AS SELECT DISTINCT ON (statuses.event_id, statuses.team__id, "
         "statuses.domain__id) "
         "statuses.status AS status_status, statuses.comment AS status_comment, statuses.event_id AS status_event_id, "
         "statuses.time_utc AS status_time_utc, statuses.user_name AS status_user_name, "
         "statuses.team__id AS status_team__id, statuses.domain__id AS status_domain__id FROM statuses "
         "ORDER BY statuses.event_id, statuses.team__id, statuses.domain__id, statuses.time_utc DESC, statuses.id DESC";
}

// The LEFT JOIN keeps events that have no status, with nulls in the status columns. status_view
// must exist, and so must the table's id column, which the column lists of the event tables above
// do not include.
std::string StatusViewForTableStatement(std::string_view table) {
  return fmt::format(
      "CREATE OR REPLACE VIEW {0}_status AS SELECT * FROM {0} LEFT JOIN status_view "
      "ON status_view.status_event_id = {0}.id AND status_view.status_team__id = {0}.team__id "
      "AND status_view.status_domain__id = {0}.domain__id;",
      table);
}

// The row count is dropped, as only success matters for these statements. The background context
// sets no deadline.
Error SQLTablesCreator::Run(const std::string& sql) const {
  auto n = conn_->Exec(Context::Background(), sql);
  return n ? Error() : n.error();
}

Error SQLTablesCreator::CreateTable(std::string_view table, int version) {
  auto steps = CreateTableSteps(dialect_, table, version, postgres_version_);
  if (steps.empty()) return Errorf("creator for table {} and version {} not found", table, version);
  // The steps are separate statements with no transaction around them: those done before a failure
  // stay in place.
  for (const auto& s : steps) {
    if (auto err = Run(s.sql); err) return Errorf("{}: {}", s.failure, err);
  }
  return {};
}

Error SQLTablesCreator::CreateStatusView() {
  if (auto err = Run(StatusViewStatement()); err) return Errorf("create status view: {}", err);
  return {};
}

Error SQLTablesCreator::CreateStatusViewForTable(std::string_view table) {
  if (!PlainName(table)) return Errorf("create status view for table {}: invalid table name", table);
  // A view over "SELECT *" keeps the columns the table had when it was made, and PostgreSQL
  // replaces a view only when the new column list extends the old one at its end; the table's
  // newer columns come before the status columns, so the view is dropped and made anew.
  for (const auto& stmt : {fmt::format("DROP VIEW IF EXISTS {}_status", table), StatusViewForTableStatement(table)}) {
    // If the second statement fails, the table is left without its status view until the next
    // successful call. The drop has no CASCADE, so it fails while another object depends on the
    // view.
    if (auto err = Run(stmt); err) return Errorf("create status view for table {}: {}", table, err);
  }
  return {};
}

Error SQLTablesCreator::DropView(std::string_view view) {
  // Only the wording of the error depends on the dialect; the statement is the same for both.
  const char* failure = dialect_ == SQLDialect::kPostgres ? "failed to drop view" : "drop view";
  if (!PlainName(view)) return Errorf("{} {}: invalid view name", failure, view);
  if (auto err = Run(fmt::format("DROP VIEW IF EXISTS {}", view)); err) return Errorf("{} {}: {}", failure, view, err);
  return {};
}

Error SQLTablesCreator::DropTable(std::string_view table) {
  if (!PlainName(table)) return Errorf("failed to drop table {}: invalid table name", table);
  // CASCADE also removes the table's status view, which would otherwise block the drop.
  if (auto err = Run(fmt::format("DROP TABLE IF EXISTS {} CASCADE", table)); err) {
    return Errorf("failed to drop table {}: {}", table, err);
  }
  return {};
}

}  // namespace zc::data::schema
