/*
 * Creates and drops throwaway PostgreSQL databases for tests, each one a copy of a template
 * database. Given migrations, it names a template after their digest, builds it under a
 * server-wide lock if it is absent, and copies that; otherwise it copies template0. The destructor
 * drops the copy, while the finished template stays on the server for later tests and processes.
 */
#include "support/pgdb.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pg/migrate.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "support/servers.h"

namespace zc::testing {

namespace {
std::atomic<int> counter{0};

Error AdminExec(const std::string& sql) {
  auto pool = pg::Pool::New(PostgresURL(), pg::PoolOptions{.max_open = 1, .max_idle = 0});
  if (!pool) return pool.error();
  return pg::Runner(**pool, Context()).ExecScript(sql);
}

// "zc_tpl_" and a 64-bit FNV-1a digest of everything that decides what the migrations leave.
std::string TemplateName(const pg::MigrationSource& src) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    // Without it the texts "ab", "c" and "a", "bc" would give one digest; 0xff occurs in no UTF-8
    // text.
    h = (h ^ 0xff) * 0x100000001b3ULL;  // ends each text, so that no two lists run together
  };
  mix(src.lock_table);
  mix(src.records_table);
  for (const auto& p : src.ignored_record_prefixes) mix(p);
  for (const auto& f : src.files) {
    mix(f.name);
    mix(f.content);
  }
  return fmt::format("zc_tpl_{:016x}", h);
}

// Makes the template unless it is there: under a lock of its name, so that the test processes
// that start together make it once, on a database of the maker's own that takes the template's
// name only once every migration is in (a maker that fails leaves no half-made template).
Error EnsureTemplate(const std::string& name, const pg::MigrationSource& src) {
  static std::mutex mu;
  static std::set<std::string> made;
  // Held through the whole build, so other threads wait here and then find the name in `made`.
  std::lock_guard lock(mu);
  if (made.contains(name)) return Error();
  const Context ctx;
  // Two connections: one holds the lock's transaction, the other runs CREATE DATABASE, which
  // PostgreSQL refuses inside a transaction block.
  auto admin = pg::Pool::New(PostgresURL(), pg::PoolOptions{.max_open = 2, .max_idle = 0});
  if (!admin) return admin.error();
  auto tx = pg::Tx::Begin(*admin, ctx);
  if (!tx) return tx.error();
  auto locked = pg::Runner(**tx, ctx).Get<std::string>(
      pg::Statement::Dynamic("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))::text"), name);
  if (!locked) return locked.error();
  // Looked up only after the lock is held: a process that waited for it sees the template its
  // holder made.
  auto found = pg::Runner(**admin, ctx).Get<int64_t>(
      pg::Statement::Dynamic("SELECT count(*) FROM pg_database WHERE datname = $1"), name);
  if (!found) return found.error();
  if (*found == 0) {
    const std::string building = fmt::format("{}_b{}", name, ::getpid());
    const pg::Runner admin_runner(**admin, ctx);
    // Clears what an earlier process with the same pid may have left.
    if (auto err = admin_runner.ExecScript("DROP DATABASE IF EXISTS " + building + " WITH (FORCE)"); err) return err;
    if (auto err = admin_runner.ExecScript("CREATE DATABASE " + building + " TEMPLATE template0"); err) return err;
    Error migrated;
    {
      // The pool ends with this block because PostgreSQL will not rename a database that has
      // sessions.
      auto pool = pg::Pool::New(PostgresURLFor(building), pg::PoolOptions{.max_open = 2, .max_idle = 0});
      migrated = pool ? pg::MigrateWithExplicitLock(*pool, log::Logger(log::StderrSink(), log::Level::Panic), src)
                      : pool.error();
    }
    // An Error tests true when it holds a failure, so this runs only after a good migration, and a
    // failed rename gets the cleanup below.
    if (!migrated) migrated = admin_runner.ExecScript("ALTER DATABASE " + building + " RENAME TO " + name);
    if (migrated) {
      (void)admin_runner.ExecScript("DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
      return Errorf("making the template {} of the migrations: {}", name, migrated);
    }
  }
  if (auto err = (*tx)->Commit(ctx); err) return err;
  // Reached only on success, so a failed build is tried again by the next call.
  made.insert(name);
  return Error();
}
}  // namespace

std::string PostgresURLFor(const std::string& name) {
  std::string url = PostgresURL();
  size_t q = url.find('?');
  // Searches back from the '?', so a slash among the options is not taken for the path's.
  size_t slash = url.rfind('/', q == std::string::npos ? url.size() : q);
  if (slash == std::string::npos || slash < url.find("://") + 3) return url;
  return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

TempDatabase::TempDatabase() { CreateFrom("template0"); }

TempDatabase::TempDatabase(const pg::MigrationSource& src) {
  const std::string tpl = TemplateName(src);
  if (auto err = EnsureTemplate(tpl, src); err) {
    ADD_FAILURE() << "cannot make the template of the migrations: " << err.Message();
    return;
  }
  CreateFrom(tpl);
}

void TempDatabase::CreateFrom(const std::string& template_name) {
  std::random_device rd;
  // The counter separates databases of one process, the pid those of running processes, the random
  // part those left under a reused pid.
  name_ = fmt::format("zc_test_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
  if (auto err = AdminExec("CREATE DATABASE " + name_ + " TEMPLATE " + template_name); err) {
    ADD_FAILURE() << "cannot create test database from " << template_name << ": " << err.Message();
    return;
  }
  // Set only once the database exists; the destructor takes an empty url_ to mean there is nothing
  // to drop.
  url_ = PostgresURLFor(name_);
}

TempDatabase::~TempDatabase() {
  if (url_.empty()) return;
  if (auto err = AdminExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); err) {
    ADD_FAILURE() << "cannot drop test database: " << err.Message();
  }
}

}  // namespace zc::testing
