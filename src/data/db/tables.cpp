/*
 * Turns table layouts declared in code into SQL and runs it for tables that are missing.
 * CreateTableIfNotExists asks TableExists about each layout, then runs the statements from
 * CreateTableStatements in order, the table before its indexes.
 */
#include "data/db/tables.h"

#include <fmt/format.h>

namespace zc::data::db {
namespace {

// to_regclass gives NULL for an unknown name instead of an error, so a missing table is a plain
// false.
const pg::Statement kTableExists("SELECT to_regclass($1) IS NOT NULL");

std::string QuotedList(std::span<const std::string_view> names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += pg::QuoteIdentifier(n);
  }
  return out;
}

}  // namespace

Result<bool> TableExists(const pg::Runner& r, std::string_view table) {
  // to_regclass parses its argument as an SQL identifier; without quotes it would fold capitals to
  // lower case.
  return r.Get<bool>(kTableExists, pg::QuoteIdentifier(table));
}

std::vector<std::string> CreateTableStatements(const TableLayout& layout) {
  std::string sql = "CREATE TABLE " + pg::QuoteIdentifier(layout.table) + " (";
  std::vector<std::string_view> key;
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    const auto& c = layout.columns[i];
    if (i > 0) sql += ", ";
    sql += pg::QuoteIdentifier(c.name);
    sql += ' ';
    sql += c.type;
    if (c.not_null) sql += " NOT NULL";
    if (!c.default_value.empty()) fmt::format_to(std::back_inserter(sql), " DEFAULT {}", c.default_value);
    // Key columns are gathered for one table-level clause, since a composite key cannot be
    // declared column by column.
    if (c.primary_key) key.push_back(c.name);
  }
  if (!key.empty()) sql += ", PRIMARY KEY (" + QuotedList(key) + ")";
  sql += ')';
  std::vector<std::string> out{std::move(sql)};
  for (const auto& ix : layout.indexes) {
    out.push_back(fmt::format("CREATE {}INDEX {} ON {} ({})", ix.unique ? "UNIQUE " : "", pg::QuoteIdentifier(ix.name),
                              pg::QuoteIdentifier(layout.table), QuotedList(ix.columns)));
  }
  return out;
}

Error CreateTableIfNotExists(pg::Executor& ex, const Context& ctx, std::span<const TableLayout> layouts) {
  pg::Runner r(ex, ctx);
  for (const auto& layout : layouts) {
    auto exists = TableExists(r, layout.table);
    if (!exists) return Errorf("create table: {}", exists.error());
    // Indexes are skipped along with the table, so one that failed after its table was committed
    // is not retried.
    if (*exists) continue;
    for (const auto& sql : CreateTableStatements(layout)) {
      if (auto rs = ex.Run(ctx, pg::Statement::Dynamic(sql), {}); !rs) return Errorf("create table: {}", rs.error());
    }
  }
  return {};
}

}  // namespace zc::data::db
