#include "data/db/postgres.h"

#include "common/pg/tx.h"
#include "data/db/pool.h"
#include "data/logger/logger.h"

namespace zc::data::db {

Result<std::shared_ptr<Postgres>> ConnectWithPool(std::string_view url, const std::optional<config::PoolConfig>& requested) {
  const auto applied = ResolvePoolConfig(requested);
  pg::PoolOptions po;
  po.max_open = static_cast<int>(applied.MaxOpenConns);
  po.max_idle = static_cast<int>(applied.MaxIdleConns);
  po.max_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(applied.ConnMaxLifetime);
  po.exec_mode = true;  // no server-side prepared statements
  auto pool = pg::Pool::New(url, po);
  if (!pool) return Fail(Errorf("open postgres with gorm: {}", pool.error()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto err = (*pool)->Ping(ctx);
  cancel();
  if (err) {
    (*pool)->Close();
    return Fail(Errorf("open postgres with gorm: {}", err));
  }
  logger::Log().WithFields(AppliedConfigLogFields("main_postgres", requested, applied)).Info("database pool config applied");
  return std::make_shared<Postgres>(*pool);
}

std::shared_ptr<Postgres> ConnectPostgresWithPool(std::string_view url, const std::optional<config::PoolConfig>& pool) {
  auto db = ConnectWithPool(url, pool);
  if (!db) logger::Log().Fatal("database connection failed: " + db.error().Message());
  return *db;
}

Error Postgres::Migrate(std::string_view table, std::span<const pg::EmbeddedFile> migrations) {
  pg::MigrationSource src;
  src.files = migrations;
  src.records_table = table.empty() ? "migrations" : std::string(table);
  src.lock_table = src.records_table + "_lock";
  if (auto err = pg::MigrateWithExplicitLock(conn_, logger::Log(), src); err) return Errorf("run migrations: {}", err);
  return {};
}

Error Postgres::RunTransaction(const Context& ctx, const std::function<Error(pg::Executor&)>& fn) {
  auto tx = pg::Tx::Begin(conn_, ctx);
  if (!tx) return tx.error();
  Error err;
  try {
    err = fn(**tx);
  } catch (...) {
    (void)(*tx)->Rollback(ctx);
    throw;
  }
  if (err) {
    (void)(*tx)->Rollback(ctx);
    return err;
  }
  return (*tx)->Commit(ctx);
}

}  // namespace zc::data::db
