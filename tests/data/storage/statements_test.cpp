/*
 * Compares the SQL text returned by the PostgreSQL and ClickHouse statement code with literal
 * strings; no database is involved. Each test builds its statements while filling a table of
 * got/want pairs, and a loop then compares the pairs. The tests share no state and can run in any
 * order. Comparison is exact, so spacing, quoting and letter case all count.
 */
#include <gtest/gtest.h>

#include "data/storage/clickhouse/statements.h"
#include "data/storage/postgres/statements.h"

namespace zc::data::storage {
namespace {

// Column names are double-quoted, with an inner quote doubled: we"ird becomes "we""ird". The table
// name is quoted in COPY only. In the text literal of a move the single quote is doubled, so it's
// becomes 'it''s'.
TEST(PostgresStatements, Texts) {
  postgres::StatementBuilder b;
  // The final bool of the column statements is nullability: false adds NOT NULL. UInt32 maps to
  // bigint because a PostgreSQL integer is signed and ends at 2147483647. The count given to
  // SetVarsPlaceholders limits the replacements, so with 1 the second question mark stays.
  struct Case {
    std::string got, want;
  } cases[] = {
      {postgres::InsertStatement({"type", "time_utc"}, "events"),
       R"(INSERT INTO events ("type","time_utc") VALUES ($1,$2))"},
      {postgres::CopyStatement("events", {"type", "time_utc"}), R"(COPY "events" ("type", "time_utc") FROM STDIN)"},
      {postgres::CopyStatement("events", {}), R"(COPY "events" FROM STDIN)"},
      {postgres::CopyStatement("events", {"we\"ird"}), R"(COPY "events" ("we""ird") FROM STDIN)"},
      {b.AddColumnStatement("DateTime64", "time_utc_full", "alerts", true),
       R"(ALTER TABLE alerts ADD COLUMN IF NOT EXISTS "time_utc_full" timestamp)"},
      {b.AddColumnStatement("Json", "extra", "events", false),
       R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "extra" text NOT NULL)"},
      {b.AddColumnStatement("UInt32", "n", "events", true), R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "n" bigint)"},
      {b.ChangeColumnTypeStatement("Float64", "purchase_item_count", "pos_events", true),
       R"(ALTER TABLE pos_events ALTER COLUMN "purchase_item_count" TYPE double precision)"},
      {b.ChangeColumnTypeStatement("Int32", "n", "events", false),
       R"(ALTER TABLE events ALTER COLUMN "n" TYPE integer, ALTER COLUMN "n" SET NOT NULL)"},
      {b.DropColumnStatement("old", "events"), R"(ALTER TABLE events DROP COLUMN IF EXISTS "old")"},
      {b.MoveDataStatement("events", "alerts", {"a", "b"}, {"x", "y"}, "type", "alert"),
       R"(INSERT INTO alerts ("x","y") SELECT "a","b" FROM events WHERE "type"='alert')"},
      {b.MoveDataStatement("events", "alerts", {"a"}, {"x"}, "type", "it's"),
       R"(INSERT INTO alerts ("x") SELECT "a" FROM events WHERE "type"='it''s')"},
      {b.DeleteTTLRows("events", "time_utc", 720), "DELETE FROM events WHERE time_utc < now() - INTERVAL '720 HOURS'"},
      {postgres::SetVarsPlaceholders("a = ? AND b = ?", 2), "a = $1 AND b = $2"},
      {postgres::SetVarsPlaceholders("a = ? AND b = ?", 1), "a = $1 AND b = ?"},
      {postgres::SetVarsPlaceholders("a = ? AND b = ?", 0), "a = ? AND b = ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Nullability is part of the type here: true gives Nullable(Float64), false the bare type. Quotes
// and backslashes in a literal are escaped with a backslash.
TEST(ClickHouseStatements, Texts) {
  // The flag adds the ON CLUSTER clause to ALTER statements. Without it two spaces remain where
  // the clause would stand, and the wanted texts include them. A move has no such clause even from
  // the cluster builder.
  clickhouse::StatementBuilder local(false), cluster(true);
  struct Case {
    std::string got, want;
  } cases[] = {
      {clickhouse::InsertStatement({"a", "b"}, "events"), "INSERT INTO events (a,b) VALUES (?,?)"},
      {local.ChangeColumnTypeStatement("Float64", "purchase_item_count", "pos_events", true),
       "ALTER TABLE pos_events  ALTER COLUMN purchase_item_count TYPE Nullable(Float64)"},
      {cluster.ChangeColumnTypeStatement("Float64", "purchase_item_count", "pos_events", true),
       "ALTER TABLE pos_events ON CLUSTER '{cluster}' ALTER COLUMN purchase_item_count TYPE Nullable(Float64)"},
      {local.AddColumnStatement("Json", "extra", "events", false),
       "ALTER TABLE events  ADD COLUMN IF NOT EXISTS extra String"},
      {cluster.DropColumnStatement("old", "events"), "ALTER TABLE events ON CLUSTER '{cluster}' DROP COLUMN IF EXISTS old"},
      {cluster.MoveDataStatement("events", "alerts", {"a", "b"}, {"x", "y"}, "type", "alert"),
       "INSERT INTO alerts (x,y) SELECT a,b FROM events WHERE type='alert'"},
      {local.MoveDataStatement("events", "alerts", {"a"}, {"x"}, "type", R"(a'b\)"),
       R"(INSERT INTO alerts (x) SELECT a FROM events WHERE type='a\'b\\')"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zc::data::storage
