/*
 * Builds the SQL text for inserts, bulk copies, schema changes, data moves and expiry of old rows;
 * nothing here runs a statement. Column names pass through QuoteIdentifier nearly everywhere and
 * embedded values through QuoteLiteral, while row values are left to numbered parameters or the
 * COPY stream. Table names mostly go in as given, so the caller passes them in the form SQL should
 * read. Column types are translated by PostgresType before they reach a statement.
 */
#include "data/storage/postgres/statements.h"

#include <fmt/format.h>

#include "data/storage/storage.h"

namespace zc::data::storage::postgres {
namespace {

std::string JoinQuoted(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += QuoteIdentifier(names[i]);
  }
  return out;
}

}  // namespace

// Doubles inner quotes, so a"b becomes "a""b", and drops NUL bytes, which PostgreSQL text cannot
// hold. Quoting also keeps upper case and makes a dot part of the name.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    if (c != '\0') out += c;
  }
  return out + "\"";
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c != '\0') out += c;
  }
  return out + "'";
}

// Parameters count from $1 in column order, so two columns give VALUES ($1,$2) and values must be
// bound in that same order.
std::string InsertStatement(const std::vector<std::string>& columns, std::string_view table) {
  std::string values;
  for (size_t i = 0; i < columns.size(); ++i) values += fmt::format("{}${}", i ? "," : "", i + 1);
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, JoinQuoted(columns, ","), values);
}

// Unlike InsertStatement, the table is quoted here as one identifier, so it must be a bare name
// without a schema prefix.
std::string CopyStatement(std::string_view table, const std::vector<std::string>& columns) {
  std::string out = "COPY " + QuoteIdentifier(table);
  // Without a list, COPY expects every column in the table's own order.
  if (!columns.empty()) out += " (" + JoinQuoted(columns, ", ") + ")";
  return out + " FROM STDIN";
}

// Numbers the first n question marks from left to right and leaves later ones alone: "a=? AND b=?"
// with n = 1 gives "a=$1 AND b=?".
std::string SetVarsPlaceholders(std::string_view statement, int n) {
  std::string out;
  // A negative n counts as zero; cast directly to size_t it would ask for an enormous buffer.
  out.reserve(statement.size() + 2 * static_cast<size_t>(n > 0 ? n : 0));
  int next = 1;
  for (char c : statement) {
    if (c == '?' && next <= n) {
      out += fmt::format("${}", next++);
    } else {
      out += c;
    }
  }
  return out;
}

std::string PostgresType(std::string_view column_type) {
  // Decided before the map lookup, so Json is text whatever the map holds. A type absent from the
  // map is passed through unchanged, which lets callers give native PostgreSQL types.
  if (column_type == "Json") return "text";
  const auto& m = PostgresTypeMap();
  auto it = m.find(column_type);
  return it == m.end() ? std::string(column_type) : it->second;
}

// Running it again does nothing, even if the existing column has another type. With nullable false
// no default is supplied, so PostgreSQL refuses it on a table that already has rows.
std::string StatementBuilder::AddColumnStatement(std::string_view column_type, std::string_view column,
                                                 std::string_view table, bool nullable) const {
  return fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {} {}{}", table, QuoteIdentifier(column),
                     PostgresType(column_type), nullable ? "" : " NOT NULL");
}

std::string StatementBuilder::ChangeColumnTypeStatement(std::string_view column_type, std::string_view column,
                                                        std::string_view table, bool nullable) const {
  std::string out = fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {}", table, QuoteIdentifier(column),
                                PostgresType(column_type));
  // Joined to the same ALTER TABLE, so the type and the constraint change together or not at all;
  // existing NULLs make both fail. A true nullable leaves an existing NOT NULL in place.
  if (!nullable) out += fmt::format(", ALTER COLUMN {} SET NOT NULL", QuoteIdentifier(column));
  return out;
}

std::string StatementBuilder::DropColumnStatement(std::string_view column, std::string_view table) const {
  return fmt::format("ALTER TABLE {} DROP COLUMN IF EXISTS {}", table, QuoteIdentifier(column));
}

// Columns pair up by position, so both lists need the same length and order. The source rows stay;
// DeleteDataStatement with the same filter removes them.
std::string StatementBuilder::MoveDataStatement(std::string_view source_table, std::string_view target_table,
                                                const std::vector<std::string>& source_columns,
                                                const std::vector<std::string>& target_columns,
                                                std::string_view filter_column,
                                                std::string_view filter_value) const {
  return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} WHERE {}={}", target_table,
                     JoinQuoted(target_columns, ","), JoinQuoted(source_columns, ","), source_table,
                     QuoteIdentifier(filter_column), QuoteLiteral(filter_value));
}

std::string StatementBuilder::DeleteDataStatement(std::string_view table, std::string_view filter_column,
                                                  std::string_view filter_value) const {
  return fmt::format("DELETE FROM {} WHERE {}={}", table, QuoteIdentifier(filter_column), QuoteLiteral(filter_value));
}

// Returns a row when some row has value in the target column and NULL in the source column, while
// another with the same key still has value in the source column. For example, (k1, source v)
// beside (k1, source NULL, target v) matches.
std::string StatementBuilder::CopiedRowsQuery(std::string_view table, std::string_view source_column,
                                              std::string_view target_column, std::string_view value,
                                              std::string_view key_column) const {
  const std::string source = QuoteIdentifier(source_column), key = QuoteIdentifier(key_column);
  const std::string v = QuoteLiteral(value);
  return fmt::format("SELECT 1 FROM {0} WHERE {1}={2} AND {3} IS NULL AND {4} IN (SELECT {4} FROM {0} WHERE {3}={2}) "
                     "LIMIT 1",
                     table, QuoteIdentifier(target_column), v, source, key);
}

// Fills only targets that are still NULL, so a repeated run skips rows already copied and never
// overwrites a target value.
std::string StatementBuilder::CopyColumnStatement(std::string_view table, std::string_view source_column,
                                                  std::string_view target_column,
                                                  std::string_view target_type) const {
  const std::string source = QuoteIdentifier(source_column), target = QuoteIdentifier(target_column);
  return fmt::format("UPDATE {0} SET {1} = CAST({2} AS {3}) WHERE {2} IS NOT NULL AND {1} IS NULL", table, target,
                     source, PostgresType(target_type));
}

std::vector<std::string> StatementBuilder::ConvertColumnToUUIDStatements(std::string_view column,
                                                                         std::string_view table) const {
  // The forms the uuid type reads that matter here: 32 hex digits, with or without the hyphens
  // of the usual grouping, with or without a pair of braces. Anything else would make the cast
  // fail the whole statement, so it becomes NULL. A column that is UUID already is left alone
  // (a rewrite would cost a pass over the table, and views over it would refuse it).
  constexpr std::string_view digits = "[0-9a-f]{8}-?([0-9a-f]{4}-?){3}[0-9a-f]{12}";
  // The table name is both compared as text with information_schema and placed unquoted in ALTER
  // TABLE, so both uses agree only for a bare lower-case name. In the format string doubled braces
  // yield single ones; the braces inside digits need no doubling because it is an argument.
  const std::string c = QuoteIdentifier(column);
  return {fmt::format(
      "DO $$BEGIN IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
      "table_name = {0} AND column_name = {1} AND data_type <> 'uuid') THEN "
      "ALTER TABLE {2} ALTER COLUMN {3} TYPE UUID USING CASE WHEN {3}::text ~* '^({4}|[{{]{4}[}}])$' "
      "THEN {3}::text::uuid END; END IF; END$$",
      QuoteLiteral(table), QuoteLiteral(column), table, c, digits)};
}

// Age is measured by the server's clock: hours = 48 deletes rows more than two days old. Rows
// whose time is NULL never match and stay.
std::string StatementBuilder::DeleteTTLRows(std::string_view table, std::string_view time_column,
                                            int64_t hours) const {
  return fmt::format("DELETE FROM {} WHERE {} < now() - INTERVAL '{} HOURS'", table, time_column, hours);
}

}  // namespace zc::data::storage::postgres
