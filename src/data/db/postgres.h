// The metadata database: one pooled handle per process, shared by every service that keeps
// tables of its own, with a list of named migrations per service under a tracking table of its
// own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "data/config/config.h"

namespace zc::data::db {

class Postgres;

// One entry of a migration list: its identifier, recorded once the step has succeeded, and the
// step, which gets the handle (no transaction around it) and is written so that running it again
// after a failure half-way does no harm.
struct Migration {
  std::string id;
  std::function<Error(Postgres&)> step;
};

class Postgres {
 public:
  explicit Postgres(std::shared_ptr<pg::Pool> pool) : conn_(std::move(pool)) {}

  const std::shared_ptr<pg::Pool>& GetConnection() const { return conn_; }
  // Refuses a list holding the reserved identifier "SCHEMA_INIT" or an identifier twice, before
  // any database access; creates the tracking table `table` ("migrations" when empty; one column
  // id VARCHAR(255) PRIMARY KEY) when missing; then runs, in list order, each migration whose
  // identifier the table does not hold and records it after its step succeeded. Stops at the
  // first failure; what ran before stays recorded. Identifiers in the table that the list does
  // not hold are ignored. Error: "run migrations: %w". The whole run holds a database session
  // lock named after the table (on a pooled connection of its own, so the pool needs two), so
  // concurrent starts on one database run each migration once. A wait for that lock says so once
  // ("waiting for another instance's schema changes", field "table"), and ends with the error of
  // the context given to StopWaitsWhen once that context ends; a list that comes after that
  // context has ended is not run (the same error).
  Error Migrate(std::string_view table, std::span<const Migration> migrations);
  // The start-up's stop: ends the migrations' waits for another instance (Migrate). Set before
  // any migration runs.
  void StopWaitsWhen(Context ctx) { stop_ = std::move(ctx); }
  // fn in one transaction: rolled back when it fails or throws, else committed.
  Error RunTransaction(const Context& ctx, const std::function<Error(pg::Executor&)>& fn);

 private:
  std::shared_ptr<pg::Pool> conn_;
  Context stop_;
};

// Opens, applies the pool settings (logged under "main_postgres") and pings once, for at most
// 30 s and no longer than stop lasts. Errors: "open postgres with gorm: %w", "get sql db from
// gorm: %w".
Result<std::shared_ptr<Postgres>> ConnectWithPool(std::string_view url, const std::optional<config::PoolConfig>& pool,
                                                  const Context& stop = Context());
// ConnectWithPool; a failure is logged at fatal level ("database connection failed: ...") and
// ends the process, unless stop had ended (the start-up's stop): null then.
std::shared_ptr<Postgres> ConnectPostgresWithPool(std::string_view url, const std::optional<config::PoolConfig>& pool,
                                                  const Context& stop = Context());

}  // namespace zc::data::db
