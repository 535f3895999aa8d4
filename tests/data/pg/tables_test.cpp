/*
 * Checks table creation from layouts in two ways: as the exact SQL texts built from a layout, with
 * no server involved, and by running layouts against PostgreSQL and reading the result back from
 * its catalog. The database tests share one database, so each starts by dropping the tables it
 * names. Both the pool and an open transaction are used to run the statements, because a failure
 * leaves different things behind on each.
 */
#include "data/db/tables.h"

#include <gtest/gtest.h>

#include "common/pg/tx.h"
#include "pg_fixture.h"

namespace zc::data::db {
namespace {

using testing::Admin;
using testing::Exec;
using testing::QueryText;

// A column's first flag puts it in the PRIMARY KEY and its second makes it NOT NULL. The last text
// goes raw into DEFAULT, so a string literal brings its own quotes, and an empty text gives no
// DEFAULT clause. An index's flag makes it UNIQUE.
const TableLayout kTasks{
    "zd_tasks",
    {{"id", "uuid", true, true, "gen_random_uuid()"},
     {"team_id", "text", false, true, ""},
     {"name", "text", false, false, "'unnamed'"},
     {"created_at", "timestamptz", false, true, "now()"}},
    {{"zd_tasks__team_id_index", {"team_id"}, false}, {"zd_tasks__team_name_uindex", {"team_id", "name"}, true}},
};

TEST(CreateTableIfNotExists, StatementsOfALayout) {
  EXPECT_EQ(CreateTableStatements(kTasks),
            (std::vector<std::string>{
                R"(CREATE TABLE "zd_tasks" ("id" uuid NOT NULL DEFAULT gen_random_uuid(), "team_id" text NOT NULL, )"
                R"("name" text DEFAULT 'unnamed', "created_at" timestamptz NOT NULL DEFAULT now(), PRIMARY KEY ("id")))",
                R"(CREATE INDEX "zd_tasks__team_id_index" ON "zd_tasks" ("team_id"))",
                R"(CREATE UNIQUE INDEX "zd_tasks__team_name_uindex" ON "zd_tasks" ("team_id", "name"))"}));
}

TEST(CreateTableIfNotExists, CreatesMissingTablesAndLeavesOthersAlone) {
  Exec("DROP TABLE IF EXISTS zd_tasks, zd_links");
  // An older zd_links without the second column stays as it is.
  Exec("CREATE TABLE zd_links (a bigint); INSERT INTO zd_links VALUES (7)");
  const TableLayout links{"zd_links", {{"a", "bigint", true, true, ""}, {"b", "bigint", true, true, ""}}, {}};
  const TableLayout layouts[] = {kTasks, links};
  ASSERT_FALSE(CreateTableIfNotExists(*Admin(), Context(), layouts));
  ASSERT_FALSE(CreateTableIfNotExists(*Admin(), Context(), layouts));  // a second run changes nothing

  Exec("INSERT INTO zd_tasks (team_id) VALUES ('t-1')");
  // Only team_id was inserted, so both parts come from defaults: the name and a generated UUID, 36
  // characters as text.
  EXPECT_EQ(QueryText("SELECT name || '/' || length(id::text) FROM zd_tasks"), "unnamed/36");
  // The layout's two indexes and the one PostgreSQL makes itself for the primary key.
  EXPECT_EQ(QueryText("SELECT count(*) FROM pg_indexes WHERE tablename = 'zd_tasks'"), "3");
  EXPECT_EQ(QueryText("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                      "WHERE table_name = 'zd_links'"),
            "a");
  EXPECT_EQ(QueryText("SELECT a FROM zd_links"), "7");
}

TEST(CreateTableIfNotExists, TheFirstFailureStopsAndATransactionKeepsNothing) {
  Exec("DROP TABLE IF EXISTS zd_first, zd_broken, zd_after");
  const TableLayout layouts[] = {
      {"zd_first", {{"id", "bigint", true, true, ""}}, {}},
      {"zd_broken", {{"id", "no_such_type", false, false, ""}}, {}},
      {"zd_after", {{"id", "bigint", false, false, ""}}, {}},
  };
  auto tx = pg::Tx::Begin(Admin(), Context());
  ASSERT_TRUE(tx);
  auto err = CreateTableIfNotExists(**tx, Context(), layouts);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create table: ")) << err.Message();
  EXPECT_NE(err.Message().find("no_such_type"), std::string::npos) << err.Message();
  (void)(*tx)->Rollback(Context());
  // DDL is transactional in PostgreSQL, so the rollback also removes zd_first, which was created
  // before the failure. The pool run below needs that clean start.
  EXPECT_EQ(QueryText("SELECT count(*) FROM pg_tables WHERE tablename IN ('zd_first', 'zd_broken', 'zd_after')"), "0");

  // On the pool, what ran before the failure stays and nothing after it is made.
  ASSERT_TRUE(CreateTableIfNotExists(*Admin(), Context(), layouts));
  EXPECT_EQ(QueryText("SELECT string_agg(tablename, ',') FROM pg_tables WHERE tablename IN ('zd_first', 'zd_broken', 'zd_after')"),
            "zd_first");
}

}  // namespace
}  // namespace zc::data::db
