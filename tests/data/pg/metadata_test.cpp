/*
 * Runs migrations and transactions through a database handle against a live Postgres, then reads
 * the outcome with QueryText. That helper has a pool of its own, so it sees only what the handle
 * has committed. The tests share one database per process and leave their tables behind, so a new
 * test needs table names no other uses. An Error is true when it holds a failure, which is why
 * calls that must succeed stand in ASSERT_FALSE.
 */
#include "data/db/postgres.h"

#include <gtest/gtest.h>

#include "pg_fixture.h"

namespace zc::data::db {
namespace {

using testing::DatabaseURL;
using testing::QueryText;

// A step that runs fixed SQL.
std::function<Error(Postgres&)> RunSQL(std::string sql) {
  // The closure owns its SQL, because the step runs long after the argument of RunSQL is gone.
  return [sql = std::move(sql)](Postgres& db) {
    pg::Runner r(*db.GetConnection(), Context());
    return r.ExecScript(sql);
  };
}

TEST(MetadataDatabase, MigrationsRunOncePerListAndStopAtTheFirstFailure) {
  auto db = ConnectWithPool(DatabaseURL(), config::PoolConfig{5, 10, std::chrono::minutes(5), std::chrono::minutes(15)});
  ASSERT_TRUE(db) << db.error().Message();
  std::vector<Migration> first{{"accounts", RunSQL("CREATE TABLE zd_accounts (id bigint PRIMARY KEY, name text)")},
                               {"seed first account", RunSQL("INSERT INTO zd_accounts VALUES (1, 'first')")}};
  ASSERT_FALSE((*db)->Migrate("account_migrations", first));
  // Running the steps twice would fail at CREATE TABLE, so success here already shows that they
  // were skipped.
  ASSERT_FALSE((*db)->Migrate("account_migrations", first));  // nothing runs again
  EXPECT_EQ(QueryText("SELECT count(*) FROM zd_accounts"), "1");
  auto extended = first;
  extended.push_back({"seed second account", RunSQL("INSERT INTO zd_accounts VALUES (2, 'second')")});
  ASSERT_FALSE((*db)->Migrate("account_migrations", extended));  // only the new one
  EXPECT_EQ(QueryText("SELECT string_agg(name, ',' ORDER BY id) FROM zd_accounts"), "first,second");
  EXPECT_EQ(QueryText("SELECT string_agg(id, ',' ORDER BY id) FROM account_migrations"),
            "accounts,seed first account,seed second account");
  // Identifiers the list no longer holds are left alone.
  ASSERT_FALSE((*db)->Migrate("account_migrations", std::span<const Migration>(extended).subspan(2)));
  // The type name and its length are joined without a space, so a varchar(255) column reads
  // "character varying255".
  EXPECT_EQ(QueryText("SELECT data_type || character_maximum_length FROM information_schema.columns "
                      "WHERE table_name = 'account_migrations'"),
            "character varying255");

  // Counts steps across both runs: "one" and "two" make 2, then "two" and "three" make 4.
  int ran = 0;
  std::vector<Migration> broken{{"one", [&](Postgres&) { ++ran; return Error(); }},
                                {"two", [&](Postgres&) { ++ran; return NewError("disk full"); }},
                                {"three", [&](Postgres&) { ++ran; return Error(); }}};
  auto err = (*db)->Migrate("", broken);
  EXPECT_EQ(err.Message(), "run migrations: disk full");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(QueryText("SELECT string_agg(id, ',') FROM migrations"), "one") << "the default table; the failed step unrecorded";
  // The identifier "two" stays and only its function changes; having no record, it is run again,
  // while "one" is skipped.
  broken[1].step = [&](Postgres&) { ++ran; return Error(); };
  ASSERT_FALSE((*db)->Migrate("", broken));
  EXPECT_EQ(ran, 4) << "the failed step and the one after it, once each";
}

TEST(MetadataDatabase, BadListsAreRefusedBeforeTheDatabase) {
  auto db = ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(db);
  auto ok = [](Postgres&) { return Error(); };
  struct Case {
    std::vector<Migration> list;
    const char* error;
  } cases[] = {
      {{{"a", ok}, {"SCHEMA_INIT", ok}}, R"(run migrations: reserved migration ID: "SCHEMA_INIT")"},
      {{{"a", ok}, {"b", ok}, {"a", ok}}, R"(run migrations: duplicated migration ID: "a")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*db)->Migrate("refused_migrations", c.list).Message(), c.error);
  }
  // to_regclass gives null for an unknown table instead of an error, so "t" means that not even
  // the bookkeeping table was created.
  EXPECT_EQ(QueryText("SELECT to_regclass('refused_migrations') IS NULL"), "t");
}

TEST(MetadataDatabase, TransactionsCommitOrRollBack) {
  auto db = ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(db);
  testing::Exec("CREATE TABLE zd_tx (v int)");
  auto insert = [](pg::Executor& ex) -> Error {
    auto rs = ex.Run(Context(), pg::Statement::Dynamic("INSERT INTO zd_tx VALUES (1)"), {});
    return rs ? Error() : rs.error();
  };
  ASSERT_FALSE((*db)->RunTransaction(Context(), insert));
  auto failed = (*db)->RunTransaction(Context(), [&](pg::Executor& ex) -> Error {
    (void)insert(ex);
    // The row is already inserted when this error is returned, so only a rollback can remove it.
    return NewError("changed my mind");
  });
  EXPECT_EQ(failed.Message(), "changed my mind");
  EXPECT_THROW((void)(*db)->RunTransaction(Context(), [&](pg::Executor& ex) -> Error {
    (void)insert(ex);
    throw std::runtime_error("panic");
  }), std::runtime_error);
  // Three inserts ran, but only the first transaction committed: the error and the exception each
  // undid theirs.
  EXPECT_EQ(QueryText("SELECT count(*) FROM zd_tx"), "1");
}

TEST(MetadataDatabase, UnreachableDatabase) {
  // connect_timeout bounds the wait to about two seconds should the address not refuse at once.
  auto db = ConnectWithPool("postgres://u@127.0.0.1:1/x?connect_timeout=2", std::nullopt);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("open postgres with gorm: ")) << db.error().Message();
}

}  // namespace
}  // namespace zc::data::db
