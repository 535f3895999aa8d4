// SQL texts of the ClickHouse events store: the insert statement and the DDL and data-move
// statements of the event schema, with or without the ON CLUSTER clause.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zc::data::storage::clickhouse {

// INSERT INTO events (a,b) VALUES (?,?)
std::string InsertStatement(const std::vector<std::string>& columns, std::string_view table);
// 'text' with backslashes, single quotes and control characters escaped by a backslash.
std::string QuoteString(std::string_view text);

class StatementBuilder {
 public:
  explicit StatementBuilder(bool on_cluster = false) : on_cluster_(on_cluster) {}

  // "ALTER TABLE t  ADD COLUMN IF NOT EXISTS c Nullable(Int32)" (two blanks without the cluster
  // clause; "ALTER TABLE t ON CLUSTER '{cluster}' ADD ..." with it).
  std::string AddColumnStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                 bool nullable) const;
  std::string ChangeColumnTypeStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                        bool nullable) const;
  std::string DropColumnStatement(std::string_view column, std::string_view table) const;
  // INSERT INTO dst (a,b) SELECT x,y FROM src WHERE f='v' (never on the cluster).
  std::string MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                const std::vector<std::string>& source_columns,
                                const std::vector<std::string>& target_columns, std::string_view filter_column,
                                std::string_view filter_value) const;

  // ALTER TABLE t DELETE WHERE f='v' (a mutation the server runs after the statement returns, in
  // order with the table's later mutations).
  std::string DeleteDataStatement(std::string_view table, std::string_view filter_column,
                                  std::string_view filter_value) const;
  // One row when t holds a copy made by MoveDataStatement of the rows whose source_column is v
  // (see the PostgreSQL builder).
  std::string CopiedRowsQuery(std::string_view table, std::string_view source_column, std::string_view target_column,
                              std::string_view value, std::string_view key_column) const;
  // ALTER TABLE t UPDATE target = CAST(source AS Nullable(T)) where target is empty.
  std::string CopyColumnStatement(std::string_view table, std::string_view source_column,
                                  std::string_view target_column, std::string_view target_type) const;
  // Values that do not read as a UUID are cleared first, then the column is retyped.
  std::vector<std::string> ConvertColumnToUUIDStatements(std::string_view column, std::string_view table) const;

  bool OnCluster() const { return on_cluster_; }

 private:
  std::string Prefix(std::string_view table) const;
  bool on_cluster_;
};

// The type word of a column: Json is written as String; nullable types as Nullable(T).
std::string TypeWord(std::string_view column_type, bool nullable);

}  // namespace zc::data::storage::clickhouse
