// SQL texts of the PostgreSQL and TimescaleDB events stores: inserts, COPY, placeholders and the
// DDL and data-move statements of the event schema. Table names are written as given (they come
// from the schema's fixed lists); column names are quoted identifiers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zc::data::storage::postgres {

// "name" with inner double quotes doubled.
std::string QuoteIdentifier(std::string_view name);
// 'text' with inner single quotes doubled.
std::string QuoteLiteral(std::string_view text);

// INSERT INTO events ("type","time_utc") VALUES ($1,$2)
std::string InsertStatement(const std::vector<std::string>& columns, std::string_view table);
// COPY "events" ("type", "time_utc") FROM STDIN (no columns: COPY "events" FROM STDIN)
std::string CopyStatement(std::string_view table, const std::vector<std::string>& columns);
// Numbers the first n "?" from the left as $1..$n; n = 0 leaves the text unchanged.
std::string SetVarsPlaceholders(std::string_view statement, int n);

// The DDL and data-move statements, the same for PostgreSQL and TimescaleDB.
class StatementBuilder {
 public:
  // ALTER TABLE t ADD COLUMN IF NOT EXISTS "c" <type>[ NOT NULL]
  std::string AddColumnStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                 bool nullable) const;
  // ALTER TABLE t ALTER COLUMN "c" TYPE <type>; a column that is not nullable gets its own
  // SET NOT NULL clause, since NOT NULL cannot follow TYPE.
  std::string ChangeColumnTypeStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                        bool nullable) const;
  // ALTER TABLE t DROP COLUMN IF EXISTS "c"
  std::string DropColumnStatement(std::string_view column, std::string_view table) const;
  // INSERT INTO dst ("a","b") SELECT "x","y" FROM src WHERE "f"='v'
  std::string MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                const std::vector<std::string>& source_columns,
                                const std::vector<std::string>& target_columns, std::string_view filter_column,
                                std::string_view filter_value) const;
  // DELETE FROM t WHERE "f"='v'
  std::string DeleteDataStatement(std::string_view table, std::string_view filter_column,
                                  std::string_view filter_value) const;
  // One row when t holds a copy made by MoveDataStatement of the rows whose source_column is v:
  // a row whose target_column is v, whose source_column is empty and whose key is the key of
  // such a row.
  std::string CopiedRowsQuery(std::string_view table, std::string_view source_column, std::string_view target_column,
                              std::string_view value, std::string_view key_column) const;
  // Fills the empty target column of every row from its source column, cast to the target's type.
  std::string CopyColumnStatement(std::string_view table, std::string_view source_column,
                                  std::string_view target_column, std::string_view target_type) const;
  // Retypes a column to UUID in place, unless it is UUID already: values that read as a UUID
  // keep it, others become NULL.
  std::vector<std::string> ConvertColumnToUUIDStatements(std::string_view column, std::string_view table) const;
  // DELETE FROM t WHERE c < now() - INTERVAL 'N HOURS'
  std::string DeleteTTLRows(std::string_view table, std::string_view time_column, int64_t hours) const;
};

// The PostgreSQL type of a column type: text for Json, else its entry of PostgresTypeMap (the
// type name itself when it has none).
std::string PostgresType(std::string_view column_type);

}  // namespace zc::data::storage::postgres
