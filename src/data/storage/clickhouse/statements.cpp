/*
 * Builds ClickHouse statement texts by substitution and sends nothing itself. Table names, column
 * names and filter columns go into the text as given, while filter and compared values pass
 * through QuoteString. The ALTER statements share Prefix, which adds the cluster clause, and new
 * column types go through TypeWord; the INSERT and SELECT texts carry no cluster clause.
 */
#include "data/storage/clickhouse/statements.h"

#include <fmt/format.h>

namespace zc::data::storage::clickhouse {
namespace {

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

// There is one mark per column, so three columns give "?,?,?", and the values must be bound in the
// order of the columns.
std::string InsertStatement(const std::vector<std::string>& columns, std::string_view table) {
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) marks += i ? ",?" : "?";
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, Join(columns), marks);
}

// The backslash has to be escaped along with the quote: a text ending in a backslash would
// otherwise swallow the closing quote. For example, it's becomes 'it\'s'.
std::string QuoteString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out + "'";
}

// Json is mapped before the wrapping, so a nullable Json column becomes Nullable(String).
std::string TypeWord(std::string_view column_type, bool nullable) {
  std::string word = column_type == "Json" ? "String" : std::string(column_type);
  return nullable ? "Nullable(" + word + ")" : word;
}

std::string StatementBuilder::Prefix(std::string_view table) const {
  // The braces of {cluster} stand in an argument and not in the format string, so fmt leaves them
  // alone and the server fills in its own macro.
  return fmt::format("ALTER TABLE {} {}", table, on_cluster_ ? "ON CLUSTER '{cluster}'" : "");
}

std::string StatementBuilder::AddColumnStatement(std::string_view column_type, std::string_view column,
                                                 std::string_view table, bool nullable) const {
  return fmt::format("{} ADD COLUMN IF NOT EXISTS {} {}", Prefix(table), column, TypeWord(column_type, nullable));
}

std::string StatementBuilder::ChangeColumnTypeStatement(std::string_view column_type, std::string_view column,
                                                        std::string_view table, bool nullable) const {
  return fmt::format("{} ALTER COLUMN {} TYPE {}", Prefix(table), column, TypeWord(column_type, nullable));
}

std::string StatementBuilder::DropColumnStatement(std::string_view column, std::string_view table) const {
  return fmt::format("{} DROP COLUMN IF EXISTS {}", Prefix(table), column);
}

std::string StatementBuilder::MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                                const std::vector<std::string>& source_columns,
                                                const std::vector<std::string>& target_columns,
                                                std::string_view filter_column,
                                                std::string_view filter_value) const {
  // Columns pair by position: the first source column fills the first target column, so both lists
  // need the same length and order.
  return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} WHERE {}={}", target_table, Join(target_columns),
                     Join(source_columns), source_table, filter_column, QuoteString(filter_value));
}

std::string StatementBuilder::DeleteDataStatement(std::string_view table, std::string_view filter_column,
                                                  std::string_view filter_value) const {
  return fmt::format("{} DELETE WHERE {}={}", Prefix(table), filter_column, QuoteString(filter_value));
}

// A copy is recognised by two things together: its target column holds the value while its source
// column is NULL, and another row with the same key still has the value in the source column. The
// first alone would also match rows that were written straight to the target.
std::string StatementBuilder::CopiedRowsQuery(std::string_view table, std::string_view source_column,
                                              std::string_view target_column, std::string_view value,
                                              std::string_view key_column) const {
  return fmt::format("SELECT 1 FROM {0} WHERE {1}={2} AND {3} IS NULL AND {4} IN (SELECT {4} FROM {0} WHERE {3}={2}) "
                     "LIMIT 1",
                     table, target_column, QuoteString(value), source_column, key_column);
}

// The type is made nullable whatever the caller names. Rows whose target is already filled are
// skipped, so a repeated run does not overwrite them.
std::string StatementBuilder::CopyColumnStatement(std::string_view table, std::string_view source_column,
                                                  std::string_view target_column,
                                                  std::string_view target_type) const {
  return fmt::format("{0} UPDATE {1} = CAST({2} AS {3}) WHERE {2} IS NOT NULL AND {1} IS NULL", Prefix(table),
                     target_column, source_column, TypeWord(target_type, true));
}

std::vector<std::string> StatementBuilder::ConvertColumnToUUIDStatements(std::string_view column,
                                                                         std::string_view table) const {
  // The statements must run in this order, as the retyping would fail on a text such as "abc" that
  // the first one turns into NULL.
  return {fmt::format("{0} UPDATE {1} = NULL WHERE {1} IS NOT NULL AND toUUIDOrNull(toString({1})) IS NULL",
                      Prefix(table), column),
          ChangeColumnTypeStatement("UUID", column, table, true)};
}

}  // namespace zc::data::storage::clickhouse
