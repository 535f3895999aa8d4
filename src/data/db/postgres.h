// The metadata database: one pooled handle per process, shared by every service that keeps
// tables of its own, with numbered migrations per service under a records table of its own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/pg/migrate.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "data/config/config.h"

namespace zc::data::db {

class Postgres {
 public:
  explicit Postgres(std::shared_ptr<pg::Pool> pool) : conn_(std::move(pool)) {}

  const std::shared_ptr<pg::Pool>& GetConnection() const { return conn_; }
  // Applies the migrations not yet recorded in `table` ("migrations" when empty), in order, under
  // a lock of their own ("<table>_lock"), so that two instances never migrate at once.
  // Error: "run migrations: %w".
  Error Migrate(std::string_view table, std::span<const pg::EmbeddedFile> migrations);
  // fn in one transaction: rolled back when it fails or throws, else committed.
  Error RunTransaction(const Context& ctx, const std::function<Error(pg::Executor&)>& fn);

 private:
  std::shared_ptr<pg::Pool> conn_;
};

// Opens, applies the pool settings (logged under "main_postgres") and pings once.
// Errors: "open postgres with gorm: %w", "get sql db from gorm: %w".
Result<std::shared_ptr<Postgres>> ConnectWithPool(std::string_view url, const std::optional<config::PoolConfig>& pool);
// ConnectWithPool; a failure is logged at fatal level ("database connection failed: ...") and
// ends the process.
std::shared_ptr<Postgres> ConnectPostgresWithPool(std::string_view url, const std::optional<config::PoolConfig>& pool);

}  // namespace zc::data::db
