#include "data/db/postgres.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "common/pg/tx.h"
#include "data/db/pool.h"
#include "data/logger/logger.h"

namespace zc::data::db {

Result<std::shared_ptr<Postgres>> ConnectWithPool(std::string_view url, const std::optional<config::PoolConfig>& requested,
                                                  const Context& stop) {
  const auto applied = ResolvePoolConfig(requested);
  pg::PoolOptions po;
  po.max_open = static_cast<int>(applied.MaxOpenConns);
  po.max_idle = static_cast<int>(applied.MaxIdleConns);
  po.max_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(applied.ConnMaxLifetime);
  po.exec_mode = true;  // no server-side prepared statements
  auto pool = pg::Pool::New(url, po);
  if (!pool) return Fail(Errorf("open postgres with gorm: {}", pool.error()));
  auto [ctx, cancel] = WithTimeout(stop, std::chrono::seconds(30));
  auto err = (*pool)->Ping(ctx);
  cancel();
  if (err) {
    (*pool)->Close();
    return Fail(Errorf("open postgres with gorm: {}", err));
  }
  logger::Log().WithFields(AppliedConfigLogFields("main_postgres", requested, applied)).Info("database pool config applied");
  return std::make_shared<Postgres>(*pool);
}

std::shared_ptr<Postgres> ConnectPostgresWithPool(std::string_view url, const std::optional<config::PoolConfig>& pool,
                                                  const Context& stop) {
  auto db = ConnectWithPool(url, pool, stop);
  if (!db && stop.Err()) return nullptr;
  if (!db) logger::Log().Fatal("database connection failed: " + db.error().Message());
  return *db;
}

Error Postgres::Migrate(std::string_view table, std::span<const Migration> migrations) {
  auto fail = [](const Error& err) { return Errorf("run migrations: {}", err); };
  std::set<std::string_view> seen;
  for (const auto& m : migrations) {
    if (m.id == "SCHEMA_INIT") return fail(NewError(R"(reserved migration ID: "SCHEMA_INIT")"));
    if (!seen.insert(m.id).second) return fail(NewError(fmt::format("duplicated migration ID: {:?}", m.id)));
  }
  const std::string quoted = pg::QuoteIdentifier(table.empty() ? "migrations" : table);
  const Context ctx = Context::Background();
  if (auto err = stop_.Err(); err) return fail(err);
  // Two processes that start on one database at once take turns: a session lock named after the
  // migrations table is held on a connection of its own while the list runs, so each step runs
  // once. The one that waits asks again and again, idle in between: a statement waiting for the
  // lock would hold a snapshot, and a step of the holder that builds an index CONCURRENTLY waits
  // for every older snapshot to end, so both would wait for ever.
  auto lease = conn_->Acquire(ctx);
  if (!lease) return fail(lease.error());
  const std::string lock_key = "'zarnexdata migrations " + std::string(table.empty() ? "migrations" : table) + "'";
  const auto try_lock = pg::Statement::Dynamic("SELECT pg_try_advisory_lock(hashtext(" + lock_key + "))");
  for (bool said = false;; said = true) {
    auto taken = (*lease)->Run(ctx, try_lock, {}, false);
    if (!taken) return fail(taken.error());
    if (taken->Rows() > 0 && taken->At(0, 0).text() == "t") break;
    // The holder may take long (a large table's index), or hold the lock until the database
    // notices that its host has gone: the operator is told why the start waits, and a stop ends it.
    if (!said) {
      logger::Log()
          .WithField("table", std::string(table.empty() ? "migrations" : table))
          .Info("waiting for another instance's schema changes");
    }
    if (stop_.WaitFor(std::chrono::milliseconds(100))) return fail(stop_.Err());
  }
  struct Unlock {
    pg::Pool::Lease& lease;
    std::string key;
    ~Unlock() {
      if (lease->RunScript(Context::Background(), "SELECT pg_advisory_unlock(hashtext(" + key + "))")) lease.Reset();
    }
  } unlock{*lease, lock_key};
  pg::Runner r(*conn_, ctx);
  if (auto err = r.ExecScript("CREATE TABLE IF NOT EXISTS " + quoted + " (id VARCHAR(255) PRIMARY KEY)"); err) {
    return fail(err);
  }
  const auto count = pg::Statement::Dynamic("SELECT count(*) FROM " + quoted + " WHERE id = $1");
  const auto record = pg::Statement::Dynamic("INSERT INTO " + quoted + " (id) VALUES ($1)");
  for (const auto& m : migrations) {
    auto n = r.Get<int64_t>(count, m.id);
    if (!n) return fail(n.error());
    if (*n > 0) continue;
    if (auto err = m.step(*this); err) return fail(err);
    if (auto done = r.Exec(record, m.id); !done) return fail(done.error());
  }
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
