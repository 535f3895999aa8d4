// Tables made from layouts declared in code, for migrations that create a table only where it is
// missing: an existing table is never altered (no column is added or changed).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pg/runner.h"

namespace zc::data::db {

struct ColumnLayout {
  std::string_view name;
  std::string_view type;           // SQL type text: "bigint", "text", "timestamptz", "uuid" ...
  bool primary_key = false;        // part of the primary key (several columns make a composite key)
  bool not_null = false;
  std::string_view default_value;  // SQL expression; empty: no default
};

struct IndexLayout {
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique = false;
};

struct TableLayout {
  std::string_view table;  // "table" or "schema.table"
  std::vector<ColumnLayout> columns;
  std::vector<IndexLayout> indexes;
};

// Whether a table of that name ("table" or "schema.table") is visible on the search path.
Result<bool> TableExists(const pg::Runner& r, std::string_view table);

// The statements that create the layout's table and then its indexes.
std::vector<std::string> CreateTableStatements(const TableLayout& layout);

// For each layout in order: when no table of its name exists, creates the table and its indexes.
// The first failure ends the call as "create table: %w"; later layouts are not looked at. Runs on
// the executor given (the pool, or a transaction so that a migration stays whole).
Error CreateTableIfNotExists(pg::Executor& ex, const Context& ctx, std::span<const TableLayout> layouts);

}  // namespace zc::data::db
