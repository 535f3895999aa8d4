// Opening the store at start: the pool, the ping with back-off, the schema migrations.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cloud/config/config.h"
#include "cloud/store/postgres/store.h"
#include "common/log.h"
#include "common/pg/migrate.h"

namespace zc::store {

// The schema's migration files, compiled into the program (migrations/*.sql).
std::span<const pg::EmbeddedFile> MigrationFiles();
// The set with its lock table ("migration_lock") and records table ("schema_migrations").
pg::MigrationSource Migrations();

// Parses the URL ("can't parse postgres connection config: %w"), opens the pool (exec mode when
// QueryExecModeExec), pings with back-off (its error as it is), sets the pool limits (idle,
// open, 30 s lifetime) and applies the migrations ("failed apply migrations with error: %w"),
// waiting for the server again when it restarts under them (pg::MigrateAtStart).
// sensitive_key_hex is the key of readable secrets at rest. The wait for the database ends with
// ctx's error when ctx ends first.
Result<std::shared_ptr<Store>> InitPostgresStore(const cloud::config::DbEnv& db, const std::string& sensitive_key_hex,
                                                 const log::Logger& log, const Context& ctx = Context());

// A step of the program's start in one transaction (DoInTransactionMode on a fresh context from
// make_ctx for each try): when the server restarts under it, the transaction is gone with the
// session, so the step is logged as a warning ("the database went away during start-up: waiting
// for it to run the step again"), the server is waited for (the wait of the start, naming db_url)
// and the step runs again; any other failure is the step's answer, and the wait ends with ctx's
// error when ctx ends.
Error DoInTxAtStart(Store& store, const std::function<std::shared_ptr<model::DBContext>()>& make_ctx,
                    const Store::TxFunc& fn, const log::Logger& log, const Context& ctx, const std::string& db_url);

}  // namespace zc::store
