// Column types of the event tables read from the events store's own catalog, for the writer
// until the event-schema services answer them from the metadata database: the store's column
// types mapped back to the type names of the event schema.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "data/storage/datatype/datatype.h"
#include "data/storage/storage.h"

namespace zc::data::dictionary {

// The event-schema type of a catalog type, or nothing for a type the writer cannot encode.
std::optional<std::string> ColumnTypeFromPostgres(std::string_view data_type);
std::optional<std::string> ColumnTypeFromClickHouse(std::string_view type);

// The PostgreSQL form's query: table, column and data type as information_schema.columns gives
// them for the current schema.
const char* PostgresColumnsQuery();

class CatalogColumns {
 public:
  CatalogColumns(std::shared_ptr<storage::SQLConn> conn, storage::Dialect dialect)
      : conn_(std::move(conn)), dialect_(dialect) {}
  // "<table>.<column>" -> type, read anew on every call, under ctx. Error: "get schema columns: %w".
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns(const Context& ctx = Context());

 private:
  std::shared_ptr<storage::SQLConn> conn_;
  storage::Dialect dialect_;
};

}  // namespace zc::data::dictionary
