// The registry of event fields and event-table columns in the metadata database: events_fields
// (one row per named field, with its descriptor document) and columns (one row per column of an
// event table, with its storage type and nullability). The seed migrations create and fill it;
// the schema service keeps columns in step with the event storage.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pg/runner.h"
#include "data/db/postgres.h"
#include "data/db/tables.h"
#include "data/engine/descriptor.h"

namespace zc::data::schema {

struct EventField {
  std::string ID;     // UUID text; seeded and migrated fields carry fixed ones
  std::string Name;   // dotted name ("time.utc"); not unique
  std::string Title;  // read only: no column holds it
  std::shared_ptr<engine::FieldDescriptor> Descriptor;
};

struct Column {
  std::string Name;
  std::string Type;  // ClickHouse type name, for every dialect
  bool IsNullable = false;
  std::string TableName;
  std::shared_ptr<EventField> Field;  // only when a column is added; reads leave it empty

  Column& WithTable(std::string table) {
    TableName = std::move(table);
    return *this;
  }
  Column& WithEventField(std::shared_ptr<EventField> f) {
    Field = std::move(f);
    return *this;
  }
};

Column NewColumn(std::string name, std::string type, bool nullable);

// The layouts the seed creates the two tables from (events_fields.id defaults to
// uuid_generate_v4() of the "uuid-ossp" extension).
const db::TableLayout& EventsFieldsInitialLayout();
const db::TableLayout& ColumnsInitialLayout();

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Error ChangeColumnType(const Context& ctx, const Column* column) = 0;
  virtual Error CreateColumn(const Context& ctx, const std::vector<Column>& columns) = 0;
  virtual Error DeleteColumn(const Context& ctx, const Column* column) = 0;
  virtual Error DeleteEventField(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::optional<Column>> GetColumn(const Context& ctx, const Column& column) = 0;
  virtual Result<std::vector<Column>> GetColumns(const Context& ctx) = 0;
};

class FieldRepository {
 public:
  virtual ~FieldRepository() = default;
  virtual Result<std::vector<EventField>> GetEventsFields(const Context& ctx) = 0;
};

class PostgresRepository final : public Repository, public FieldRepository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}

  // Runs the seed (data/schema/seed.h) under its tracking table; the error comes back unchanged.
  Error Migrate();

  // Every row, unordered; a descriptor that does not decode fails the whole call.
  Result<std::vector<EventField>> GetEventsFields(const Context& ctx) override;
  Result<std::vector<Column>> GetColumns(const Context& ctx) override;
  // The row of (Name, TableName); none when it is not registered.
  Result<std::optional<Column>> GetColumn(const Context& ctx, const Column& column) override;
  // In one transaction: the column rows, and the field rows of columns whose field has a
  // descriptor; rows whose key exists already are left as they are.
  Error CreateColumn(const Context& ctx, const std::vector<Column>& columns) override;
  // Error: "column is nil". A missing row is no error.
  Error DeleteColumn(const Context& ctx, const Column* column) override;
  Error ChangeColumnType(const Context& ctx, const Column* column) override;
  // Every field row of that name.
  Error DeleteEventField(const Context& ctx, const std::string& name) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

// For the seed steps: removes the field's rows of the legacy tables translations and
// events_fields_locales (where they exist), then the field's row.
Error DeleteEventFieldAndLegacyFKs(pg::Executor& ex, const Context& ctx, const std::string& id);

// For the migrations: the registry rows of the columns of a table that is gone.
Error DeleteTableColumns(pg::Executor& ex, const Context& ctx, const std::string& table);
// For the migrations: the stored descriptor of the field with that identifier is replaced; a
// missing field is no error.
Error SetFieldDescriptor(pg::Executor& ex, const Context& ctx, const std::string& id,
                         const engine::FieldDescriptor& descriptor);

class FieldService {
 public:
  explicit FieldService(std::shared_ptr<FieldRepository> repo) : repo_(std::move(repo)) {}
  // Error: "failed to fetch events fields from the database: %w".
  Result<std::vector<EventField>> GetEventsFields(const Context& ctx) const;

 private:
  std::shared_ptr<FieldRepository> repo_;
};

}  // namespace zc::data::schema
