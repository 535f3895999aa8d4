#include "data/dictionary/catalog.h"

#include <map>

namespace zc::data::dictionary {

std::optional<std::string> ColumnTypeFromPostgres(std::string_view t) {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"smallint", "Int16"},   {"integer", "Int32"},         {"bigint", "Int64"},
      {"real", "Float32"},     {"double precision", "Float64"}, {"text", "String"},
      {"character varying", "String"}, {"character", "String"}, {"date", "Date"},
      {"timestamp without time zone", "DateTime64"}, {"timestamp with time zone", "DateTime64"},
      {"uuid", "UUID"},        {"json", "Json"},              {"jsonb", "Json"},
      {"boolean", "UInt8"},    {"numeric", "Float64"},
  };
  auto it = m.find(t);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ColumnTypeFromClickHouse(std::string_view t) {
  for (bool unwrapped = true; unwrapped;) {
    unwrapped = false;
    for (std::string_view wrap : {"Nullable(", "LowCardinality("}) {
      if (t.starts_with(wrap) && t.ends_with(")")) {
        t = t.substr(wrap.size(), t.size() - wrap.size() - 1);
        unwrapped = true;
      }
    }
  }
  if (t.starts_with("DateTime64")) return "DateTime64";
  if (t.starts_with("DateTime")) return "DateTime";
  static const std::map<std::string, std::string, std::less<>> m = {
      {"Int8", "Int8"},       {"Int16", "Int16"},   {"Int32", "Int32"},     {"Int64", "Int64"},
      {"UInt8", "UInt8"},     {"UInt16", "UInt16"}, {"UInt32", "UInt32"},   {"UInt64", "UInt64"},
      {"Float32", "Float32"}, {"Float64", "Float64"}, {"String", "String"}, {"Date", "Date"},
      {"UUID", "UUID"},       {"Bool", "UInt8"},
  };
  auto it = m.find(t);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

namespace {

// What information_schema.columns gives as table_name, column_name and data_type for the current
// schema (tables, views, foreign and partitioned tables; columns the user may reach), read from
// the system catalog directly: the view's planning alone costs several milliseconds a call, and
// the writer reads the types once per batch.
constexpr const char* kPostgresColumns = R"(SELECT c.relname::text, a.attname::text,
  CASE WHEN t.typtype = 'd' THEN
         CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY'
              WHEN nbt.nspname = 'pg_catalog' THEN format_type(t.typbasetype, NULL)
              ELSE 'USER-DEFINED' END
       ELSE CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY'
                 WHEN nt.nspname = 'pg_catalog' THEN format_type(a.atttypid, NULL)
                 ELSE 'USER-DEFINED' END
  END
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid
JOIN pg_namespace nc ON nc.oid = c.relnamespace
JOIN pg_type t ON t.oid = a.atttypid
JOIN pg_namespace nt ON nt.oid = t.typnamespace
LEFT JOIN (pg_type bt JOIN pg_namespace nbt ON nbt.oid = bt.typnamespace)
  ON t.typtype = 'd' AND t.typbasetype = bt.oid
WHERE nc.nspname = current_schema()
  AND c.relkind IN ('r', 'v', 'f', 'p')
  AND a.attnum > 0 AND NOT a.attisdropped
  AND (pg_has_role(c.relowner, 'USAGE')
       OR has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES')))";

}  // namespace

const char* PostgresColumnsQuery() { return kPostgresColumns; }

Result<storage::datatype::StorageColumnsTypes> CatalogColumns::GetSchemaColumns(const Context& ctx) {
  const bool ch = dialect_ == storage::Dialect::ClickHouse;
  auto rs = conn_->Query(ctx, ch ? "SELECT table, name, type FROM system.columns WHERE database = currentDatabase()"
                                       : kPostgresColumns);
  if (!rs) return Fail(Errorf("get schema columns: {}", rs.error()));
  storage::datatype::StorageColumnsTypes out;
  for (const auto& row : rs->Rows) {
    if (row.size() < 3) continue;
    auto text = [](const loose::Value& v) {
      if (auto s = v.As<std::string>()) return *s;
      if (auto b = v.As<loose::Bytes>()) return std::string(b->begin(), b->end());
      return std::string();
    };
    const std::string type = text(row[2]);
    auto mapped = ch ? ColumnTypeFromClickHouse(type) : ColumnTypeFromPostgres(type);
    if (!mapped) continue;
    out[text(row[0]) + "." + text(row[1])] = *mapped;
  }
  return out;
}

}  // namespace zc::data::dictionary
