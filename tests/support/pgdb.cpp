#include "support/pgdb.h"

#include <unistd.h>

#include <atomic>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pg/pool.h"
#include "support/servers.h"

namespace zc::testing {

namespace {
std::atomic<int> counter{0};

Error AdminExec(const std::string& sql) {
  auto pool = pg::Pool::New(PostgresURL(), pg::PoolOptions{.max_open = 1, .max_idle = 0});
  if (!pool) return pool.error();
  return pg::Runner(**pool, Context()).ExecScript(sql);
}
}  // namespace

std::string PostgresURLFor(const std::string& name) {
  std::string url = PostgresURL();
  size_t q = url.find('?');
  size_t slash = url.rfind('/', q == std::string::npos ? url.size() : q);
  if (slash == std::string::npos || slash < url.find("://") + 3) return url;
  return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

TempDatabase::TempDatabase() {
  std::random_device rd;
  name_ = fmt::format("zc_test_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
  if (auto err = AdminExec("CREATE DATABASE " + name_ + " TEMPLATE template0"); err) {
    ADD_FAILURE() << "cannot create test database: " << err.Message();
    return;
  }
  url_ = PostgresURLFor(name_);
}

TempDatabase::~TempDatabase() {
  if (url_.empty()) return;
  if (auto err = AdminExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); err) {
    ADD_FAILURE() << "cannot drop test database: " << err.Message();
  }
}

}  // namespace zc::testing
