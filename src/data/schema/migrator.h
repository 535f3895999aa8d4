// The events-schema migrator: one ordered list of named migrations that bring the event tables of
// the events store, and their columns in the registry, to the current schema. The list is data
// (eventschema.cpp): each entry is a sequence of table creations, column registrations, column
// additions and status-view rebuilds, and the same list drives every dialect through the
// collaborators the migrator is given. Which entries ran is kept in the tracking table of the
// metadata database (one row per entry, written by the shared migration runner).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "data/db/postgres.h"
#include "data/schema/schema.h"
#include "data/schema/tables.h"
#include "data/storage/storage.h"

namespace zc::data::schema {

inline constexpr std::string_view kEventsTrackingTable = "schema_migrations";

// The data statements of the events store's dialect; each returns one statement's text.
class UpdateStatementBuilder {
 public:
  virtual ~UpdateStatementBuilder() = default;
  virtual std::string ChangeColumnTypeStatement(std::string_view column_type, std::string_view column,
                                                std::string_view table, bool nullable) const = 0;
  virtual std::string MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                        const std::vector<std::string>& source_columns,
                                        const std::vector<std::string>& target_columns,
                                        std::string_view condition_column, std::string_view condition_value) const = 0;
};

template <class Builder>
class UpdateBuilderOf final : public UpdateStatementBuilder {
 public:
  explicit UpdateBuilderOf(Builder b) : b_(std::move(b)) {}
  std::string ChangeColumnTypeStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                        bool nullable) const override {
    return b_.ChangeColumnTypeStatement(column_type, column, table, nullable);
  }
  std::string MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                const std::vector<std::string>& source_columns,
                                const std::vector<std::string>& target_columns, std::string_view condition_column,
                                std::string_view condition_value) const override {
    return b_.MoveDataStatement(source_table, target_table, source_columns, target_columns, condition_column,
                                condition_value);
  }

 private:
  Builder b_;
};

// One column of a migration's table: nullable unless said otherwise.
struct ColumnSpec {
  std::string name;
  std::string type;
  bool nullable = true;
};

// The event field registered with a column of the same step (its descriptor's key is the
// column's name). A field whose identifier the registry holds already stays as it is.
struct FieldSpec {
  std::string column;
  std::string id;  // fixed, the same on every installation
  std::string name;
  std::string type;
  std::string value;                                // a dictionary's display column
  std::optional<std::vector<std::string>> tables;  // null when the field names none
};

// One step of a migration.
struct SchemaOp {
  enum class Kind {
    kCreateTable,         // table at version, through the tables creator
    kRegister,            // columns the creator made already: registry only
    kAddColumns,          // registry and storage together, undone on a failure
    kRecreateStatusView,  // table's "<table>_status" view dropped and made again
  };
  Kind kind;
  std::string table;
  int version = 0;
  std::vector<ColumnSpec> columns;
  std::vector<FieldSpec> fields;
};

struct EventSchemaMigration {
  std::string id;
  std::vector<SchemaOp> ops;  // none: the entry changes nothing and succeeds
};

// The whole list, in order (built once).
const std::vector<EventSchemaMigration>& EventSchemaMigrations();

class Migrator {
 public:
  Migrator(std::shared_ptr<db::Postgres> tracking_db, std::string tracking_table,
           std::shared_ptr<TablesCreator> tables_creator, std::shared_ptr<const Schema> schema,
           std::shared_ptr<const UpdateStatementBuilder> update_stmt_builder,
           std::shared_ptr<storage::SQLConn> storage_client)
      : tracking_db_(std::move(tracking_db)),
        tracking_table_(std::move(tracking_table)),
        tables_creator_(std::move(tables_creator)),
        schema_(std::move(schema)),
        update_stmt_builder_(std::move(update_stmt_builder)),
        storage_client_(std::move(storage_client)) {}

  // Runs every entry not yet recorded, in list order. Error: "migrate schema: %w" around the
  // runner's "run migrations: %w" around the failing step's error.
  Error Migrate();
  // The runner's entries, one per EventSchemaMigrations() entry; nothing touches a database.
  std::vector<db::Migration> Migrations();
  // Logs the attempt, its failure ("failed to migrate %s") or its success, and returns the step's
  // error unchanged.
  static Error RunMigration(std::string_view label, const std::function<Error()>& step);
  // Drops "<table>_status" and builds it again from the table's current columns.
  // Errors: "drop status view: %w", "create status view for table: %w".
  Error RecreateStatusView(std::string_view table);

 private:
  Error Apply(const EventSchemaMigration& m);

  std::shared_ptr<db::Postgres> tracking_db_;
  std::string tracking_table_;
  std::shared_ptr<TablesCreator> tables_creator_;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<const UpdateStatementBuilder> update_stmt_builder_;
  std::shared_ptr<storage::SQLConn> storage_client_;
};

}  // namespace zc::data::schema
