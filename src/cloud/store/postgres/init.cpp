/*
 * Opens the pool, brings the schema up to date and hands both the pool and the key box to the
 * Store it returns. The order matters: the ping waits for the server before the migrations need
 * it, and the store exists only once the schema is ready, so a caller never holds one over a
 * half-prepared database. Later start steps that need a transaction go through DoInTxAtStart with
 * that store.
 */
#include "cloud/store/postgres/init.h"

#include "common/pg/errors.h"
#include "common/pg/migrate.h"
#include "common/pg/ping.h"

namespace zc::store {

pg::MigrationSource Migrations() {
  pg::MigrationSource src;
  src.files = MigrationFiles();
  src.lock_table = "migration_lock";
  src.records_table = "schema_migrations";
  // Databases of the first releases carry a record of a migration that was withdrawn; its number,
  // 020, is never given to another migration.
  src.ignored_record_prefixes = {"020_"};
  return src;
}

Result<std::shared_ptr<Store>> InitPostgresStore(const cloud::config::DbEnv& db, const std::string& sensitive_key_hex,
                                                 const log::Logger& log, const Context& ctx) {
  // The key is checked before the pool is opened, so a bad key fails at once instead of after the
  // wait for the database.
  auto secrets = pg::SecretBox::New(sensitive_key_hex);
  if (!secrets) return Fail(secrets.error());
  pg::PoolOptions opts;
  opts.exec_mode = db.QueryExecModeExec;
  auto pool = pg::Pool::New(db.URL, opts);
  if (!pool) return Fail(Errorf("can't parse postgres connection config: {}", pool.error()));
  if (auto err = pg::MustPing(**pool, log, pg::Backoff(), ctx, pg::PingTarget{"ZARNEXCLOUD_DB_URL", db.URL}); err) return Fail(err);
  (*pool)->SetMaxIdle(static_cast<int>(db.MaxIdleConns));
  (*pool)->SetMaxOpen(static_cast<int>(db.MaxOpenConns));
  (*pool)->SetMaxLifetime(std::chrono::seconds(30));
  if (auto err = pg::MigrateAtStart(*pool, log, Migrations(), ctx, pg::PingTarget{"ZARNEXCLOUD_DB_URL", db.URL}); err) {
    return Fail(Errorf("failed apply migrations with error: {}", err));
  }
  // The pool and the box are given away only here, since the ping, the limits and the migrations
  // still use the pool above.
  return std::make_shared<Store>(std::move(*pool), std::move(*secrets));
}

Error DoInTxAtStart(Store& store, const std::function<std::shared_ptr<model::DBContext>()>& make_ctx,
                    const Store::TxFunc& fn, const log::Logger& log, const Context& ctx, const std::string& db_url) {
  return pg::RunAtStart(*store.DBPool(), log, ctx, pg::PingTarget{"ZARNEXCLOUD_DB_URL", db_url},
                        "the database went away during start-up: waiting for it to run the step again",
                        [&] { return store.DoInTransactionMode(*make_ctx(), fn); });
}

}  // namespace zc::store
