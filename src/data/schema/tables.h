// The creators of the event tables and their status views in a PostgreSQL or TimescaleDB events
// store. A creator makes only the key columns of a table; the events-schema migrations add every
// other column through the schema service. Every statement is of the IF NOT EXISTS or OR REPLACE
// kind (or checks the hypertable catalogue first), so a builder stopped half-way continues where
// it stopped when it runs again.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "data/storage/storage.h"

namespace zc::data::schema {

class TablesCreator {
 public:
  virtual ~TablesCreator() = default;
  // Error for an unknown pair: "creator for table %s and version %d not found".
  virtual Error CreateTable(std::string_view table, int version) = 0;
  virtual Error CreateStatusView() = 0;
  virtual Error CreateStatusViewForTable(std::string_view table) = 0;
  virtual Error DropView(std::string_view view) = 0;
  // Drops the table, if it exists, with what depends on it. Error: "failed to drop table %s: %w".
  virtual Error DropTable(std::string_view table) = 0;
  // Only ClickHouse has these; the SQL creators do nothing.
  virtual Error CreateLastEventMaterializedView(std::string_view table) = 0;
  virtual Error CreateLprEventsMaterializedView() = 0;
};

// One statement and the text its failure is wrapped in ("...: {}").
struct TableStep {
  std::string sql;
  std::string failure;
};

// Names reach the creators' statements as written: they come from the code's own table lists, and
// anything but letters a-z, digits and underscores is refused.
bool PlainName(std::string_view name);

enum class SQLDialect { kPostgres, kTimescale };

// The steps of (table, version); none for an unknown pair. postgres_version only matters for
// PostgreSQL: above 10 the event tables are partitioned by domain__id with one default partition
// "<table>_local".
std::vector<TableStep> CreateTableSteps(SQLDialect dialect, std::string_view table, int version, int postgres_version);

// The latest status of each event of a team's domain (one row per event, team and domain; equal
// times are broken by the status id): status_status, status_comment, status_event_id,
// status_time_utc, status_user_name, status_team__id and status_domain__id. Every site's domain
// token carries the same all-zero team, so only the domain tells one site's statuses from
// another's; every status is pushed with its caller's domain.
std::string StatusViewStatement();
// The table's rows with their latest status, joined on the event id, the team and the domain.
std::string StatusViewForTableStatement(std::string_view table);

class SQLTablesCreator final : public TablesCreator {
 public:
  SQLTablesCreator(SQLDialect dialect, std::shared_ptr<storage::SQLConn> conn, int postgres_version = 0)
      : dialect_(dialect), conn_(std::move(conn)), postgres_version_(postgres_version) {}

  Error CreateTable(std::string_view table, int version) override;
  Error CreateStatusView() override;
  // Drops "<table>_status" if it exists and makes it again (a replace in place refuses a table
  // that gained columns since the view was made).
  Error CreateStatusViewForTable(std::string_view table) override;
  Error DropView(std::string_view view) override;
  Error DropTable(std::string_view table) override;
  Error CreateLastEventMaterializedView(std::string_view) override { return {}; }
  Error CreateLprEventsMaterializedView() override { return {}; }

 private:
  Error Run(const std::string& sql) const;

  SQLDialect dialect_;
  std::shared_ptr<storage::SQLConn> conn_;
  int postgres_version_;
};

}  // namespace zc::data::schema
