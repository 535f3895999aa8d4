#include "data/db/postgres.h"

#include <gtest/gtest.h>

#include "pg_fixture.h"

namespace zc::data::db {
namespace {

using testing::DatabaseURL;
using testing::QueryText;

const pg::EmbeddedFile kFirst[] = {
    {"001_accounts.sql", "-- +migrate Up\nCREATE TABLE zd_accounts (id bigint PRIMARY KEY, name text);\n"},
    {"002_seed.sql", "-- +migrate Up\nINSERT INTO zd_accounts VALUES (1, 'first');\n"},
};
const pg::EmbeddedFile kExtended[] = {
    {"001_accounts.sql", "-- +migrate Up\nCREATE TABLE zd_accounts (id bigint PRIMARY KEY, name text);\n"},
    {"002_seed.sql", "-- +migrate Up\nINSERT INTO zd_accounts VALUES (1, 'first');\n"},
    {"003_more.sql", "-- +migrate Up\nINSERT INTO zd_accounts VALUES (2, 'second');\n"},
};

TEST(MetadataDatabase, MigrationsRunOncePerList) {
  auto db = ConnectWithPool(DatabaseURL(), config::PoolConfig{5, 10, std::chrono::minutes(5), std::chrono::minutes(15)});
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_FALSE((*db)->Migrate("account_migrations", kFirst));
  ASSERT_FALSE((*db)->Migrate("account_migrations", kFirst));  // nothing runs again
  EXPECT_EQ(QueryText("SELECT count(*) FROM zd_accounts"), "1");
  ASSERT_FALSE((*db)->Migrate("account_migrations", kExtended));  // only the new one
  EXPECT_EQ(QueryText("SELECT string_agg(name, ',' ORDER BY id) FROM zd_accounts"), "first,second");
  EXPECT_EQ(QueryText("SELECT count(*) FROM account_migrations"), "3");

  const pg::EmbeddedFile broken[] = {{"001_bad.sql", "-- +migrate Up\nCREATE TABLE (;\n"}};
  auto err = (*db)->Migrate("other_migrations", broken);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("run migrations: ")) << err.Message();
}

TEST(MetadataDatabase, TransactionsCommitOrRollBack) {
  auto db = ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(db);
  ASSERT_FALSE((*db)->Migrate("tx_migrations", std::span<const pg::EmbeddedFile>(
                                                   std::initializer_list<pg::EmbeddedFile>{
                                                       {"001_t.sql", "-- +migrate Up\nCREATE TABLE zd_tx (v int);\n"}})));
  auto insert = [](pg::Executor& ex) -> Error {
    auto rs = ex.Run(Context(), pg::Statement::Dynamic("INSERT INTO zd_tx VALUES (1)"), {});
    return rs ? Error() : rs.error();
  };
  ASSERT_FALSE((*db)->RunTransaction(Context(), insert));
  auto failed = (*db)->RunTransaction(Context(), [&](pg::Executor& ex) -> Error {
    (void)insert(ex);
    return NewError("changed my mind");
  });
  EXPECT_EQ(failed.Message(), "changed my mind");
  EXPECT_THROW((void)(*db)->RunTransaction(Context(), [&](pg::Executor& ex) -> Error {
    (void)insert(ex);
    throw std::runtime_error("panic");
  }), std::runtime_error);
  EXPECT_EQ(QueryText("SELECT count(*) FROM zd_tx"), "1");
}

TEST(MetadataDatabase, UnreachableDatabase) {
  auto db = ConnectWithPool("postgres://u@127.0.0.1:1/x?connect_timeout=2", std::nullopt);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("open postgres with gorm: ")) << db.error().Message();
}

}  // namespace
}  // namespace zc::data::db
