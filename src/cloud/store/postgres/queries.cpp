/*
 * Builds SQL text for the store's operations: escaped LIKE patterns, column lists and updates by
 * id, where values appear only as numbered placeholders and table and column names are pasted in
 * as given.
 */
#include "cloud/store/postgres/queries.h"

#include <fmt/format.h>

#include "cloud/model/user.h"
#include "common/pg/rows.h"

namespace zc::store {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, 50%_a becomes 50\%\_a.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string UserColumns(std::string_view alias) { return pg::ColumnList<model::User>(alias); }

std::string SetList(std::span<const std::string_view> columns, int first) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{} = ${}", columns[i], first + static_cast<int>(i));
  }
  return out;
}

std::string UpdateByIDSQL(std::string_view table, std::span<const std::string_view> columns, std::string_view tail) {
  // The id takes the number after the last column: two columns use $1 and $2, the id $3.
  // UpdateByID relies on this when it appends the id to the arguments.
  std::string sql =
      fmt::format("UPDATE {} SET {} WHERE id = ${}", table, SetList(columns), static_cast<int>(columns.size()) + 1);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return sql;
}

}  // namespace zc::store
