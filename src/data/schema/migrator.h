// The events-schema migrator: one ordered list of named migrations that bring the event tables of
// the events store, and their columns in the registry, to the current schema. The list is data
// (eventschema.cpp): each entry is a sequence of steps (table creations, column registrations,
// additions and drops, view rebuilds, the move of the first event schema's rows, registry
// updates), and the same list drives every dialect through the collaborators the migrator is
// given. Which entries ran is kept in the tracking table of the
// metadata database (one row per entry, written by the shared migration runner).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "data/db/postgres.h"
#include "data/engine/descriptor.h"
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
  virtual std::string DeleteDataStatement(std::string_view table, std::string_view condition_column,
                                          std::string_view condition_value) const = 0;
  // A query that gives a row when the table holds copies of the rows whose source column is
  // `value` (see the dialects' builders).
  virtual std::string CopiedRowsQuery(std::string_view table, std::string_view source_column,
                                      std::string_view target_column, std::string_view value,
                                      std::string_view key_column) const = 0;
  virtual std::string CopyColumnStatement(std::string_view table, std::string_view source_column,
                                          std::string_view target_column, std::string_view target_type) const = 0;
  virtual std::vector<std::string> ConvertColumnToUUIDStatements(std::string_view column,
                                                                 std::string_view table) const = 0;
};

// A dialect's statement builder (storage/postgres or storage/clickhouse) as an
// UpdateStatementBuilder.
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
  std::string DeleteDataStatement(std::string_view table, std::string_view condition_column,
                                  std::string_view condition_value) const override {
    return b_.DeleteDataStatement(table, condition_column, condition_value);
  }
  std::string CopiedRowsQuery(std::string_view table, std::string_view source_column, std::string_view target_column,
                              std::string_view value, std::string_view key_column) const override {
    return b_.CopiedRowsQuery(table, source_column, target_column, value, key_column);
  }
  std::string CopyColumnStatement(std::string_view table, std::string_view source_column,
                                  std::string_view target_column, std::string_view target_type) const override {
    return b_.CopyColumnStatement(table, source_column, target_column, target_type);
  }
  std::vector<std::string> ConvertColumnToUUIDStatements(std::string_view column,
                                                         std::string_view table) const override {
    return b_.ConvertColumnToUUIDStatements(column, table);
  }

 private:
  Builder b_;
};

// One column of a migration's step: nullable unless said otherwise, of the step's table unless
// it names its own (a step may add to several tables in one call).
struct ColumnSpec {
  std::string name;
  std::string type;
  bool nullable = true;
  std::string table;
};

// The event field registered with a column of the same step. A field whose identifier the
// registry holds already stays as it is.
struct FieldSpec {
  std::string column;
  std::string id;  // fixed, the same on every installation
  std::string name;
  std::string type;
  std::string value;                                // a dictionary's display column
  std::optional<std::vector<std::string>> tables;  // null when the field names none
  std::string result_type;
  std::string key;    // the descriptor's key when it is not the column's name
  std::string table;  // the column's table when the step's columns are of several tables

  engine::FieldDescriptor Descriptor() const;
};

// One step of a migration.
struct SchemaOp {
  enum class Kind {
    kCreateTable,             // table at version, through the tables creator
    kRegister,                // columns the creator made already: registry only
    kAddColumns,              // registry and storage together, undone on a failure
    kDropColumns,             // registry and storage together, undone on a failure
    kRecreateStatusView,      // table's "<table>_status" view dropped and made again
    kCreateStatusView,        // status_view made or replaced
    kCreateTableStatusView,   // table's "<table>_status" view made or replaced
    kDropView,                // the view named by table, if it exists
    kDropTable,               // the table with what depends on it, in the events store, and its registry rows
    kChangeColumnType,        // columns[0] retyped in the store (the dialect's statement), then in the registry
    kConvertColumnToUUID,     // columns[0] retyped to UUID in the store with its values kept, and in the registry
    kMoveToSecondSchema,      // the first event schema's rows copied into the second schema's columns
    kCreateLastEventView,     // ClickHouse: the latest event time of the table
    kCreateLprEventsView,     // ClickHouse: the plate-recognition extract
    kSetFieldDescriptors,     // metadata database: each field's stored descriptor replaced
    kDeleteFields,            // metadata database: each field with its titles
  };
  Kind kind;
  std::string table;
  int version = 0;
  std::vector<ColumnSpec> columns;
  std::vector<FieldSpec> fields;
  bool logs_failure = false;  // the step logs its own failure before returning it
};

struct EventSchemaMigration {
  std::string id;
  std::vector<SchemaOp> ops;  // none: the entry changes nothing and succeeds
};

// One kind of first-schema detector event, copied into the second schema's columns: the rows
// whose event_detector_type_id is `kind`, and the column pairs it copies after the shared ones.
struct DataMove {
  std::string label;
  std::string kind;
  std::vector<std::pair<std::string, std::string>> columns;  // first-schema column, second-schema column
};

// The 29 pairs every move copies first (the keys of event::kFirstSchemaKeys), and the 17 moves in
// order.
const std::vector<std::pair<std::string, std::string>>& SharedMoveColumns();
const std::vector<DataMove>& SecondSchemaMoves();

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
  // Copies the rows of each first-schema detector kind into the second schema's columns of
  // `events` (one labelled step per kind, run through RunMigration), then the plate direction
  // into the vehicle direction. A kind whose copies are there already is not copied again, and a
  // kind's source rows are deleted once it is copied, so a run stopped half-way and started
  // again leaves each event once.
  Error MigrateToV2Schema();

 private:
  Error Apply(const EventSchemaMigration& m, db::Postgres& metadata);
  Error Apply(const SchemaOp& op, db::Postgres& metadata);
  Error Move(const DataMove& move);
  Error Store(const std::string& stmt);

  std::shared_ptr<db::Postgres> tracking_db_;
  std::string tracking_table_;
  std::shared_ptr<TablesCreator> tables_creator_;
  std::shared_ptr<const Schema> schema_;
  std::shared_ptr<const UpdateStatementBuilder> update_stmt_builder_;
  std::shared_ptr<storage::SQLConn> storage_client_;
};

}  // namespace zc::data::schema
