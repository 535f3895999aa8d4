/*
 * Gives the test process one scratch database, created on the first use of any helper here and
 * dropped when statics are destroyed at exit. The helpers share its pool.
 */
#include "pg_fixture.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pg/runner.h"
#include "support/servers.h"

namespace zc::data::testing {
namespace {

struct Database {
  std::string name;
  std::string url;
  std::shared_ptr<pg::Pool> pool;
  Database() {
    const std::string base = zc::testing::PostgresURL();
    // The process id keeps test processes running side by side on one host apart.
    name = fmt::format("zd_data_{}", ::getpid());
    auto admin = pg::Pool::New(base, {.max_open = 1, .max_idle = 0});
    if (!admin) throw std::runtime_error(admin.error().Message());
    (void)(*admin)->RunScript(Context(), "DROP DATABASE IF EXISTS " + name);
    if (auto err = (*admin)->RunScript(Context(), "CREATE DATABASE " + name); err) throw std::runtime_error(err.Message());
    (*admin)->Close();
    auto q = base.find('?');
    auto slash = base.rfind('/', q == std::string::npos ? base.size() : q);
    url = base.substr(0, slash + 1) + name + (q == std::string::npos ? "" : base.substr(q));
    auto p = pg::Pool::New(url, {.max_open = 4, .max_idle = 2});
    if (!p) throw std::runtime_error(p.error().Message());
    pool = *p;
  }
  ~Database() {
    pool->Close();
    auto admin = pg::Pool::New(zc::testing::PostgresURL(), {.max_open = 1, .max_idle = 0});
    // FORCE ends sessions still open on the database, which would otherwise block the drop.
    if (admin) (void)(*admin)->RunScript(Context(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }
};

Database& DB() {
  static Database db;
  return db;
}

}  // namespace

const std::string& DatabaseURL() { return DB().url; }
const std::shared_ptr<pg::Pool>& Admin() { return DB().pool; }

void Exec(const std::string& sql) {
  auto err = Admin()->RunScript(Context(), sql);
  // A fatal assertion returns from Exec alone; the calling test goes on.
  ASSERT_FALSE(err) << sql << ": " << err.Message();
}

std::string QueryText(const std::string& sql) {
  auto rs = Admin()->Run(Context(), pg::Statement::Dynamic(sql), {});
  if (!rs) {
    ADD_FAILURE() << sql << ": " << rs.error().Message();
    return "";
  }
  // No rows and null both read as "", as does a failed query, which also fails the test.
  if (rs->Rows() == 0 || rs->At(0, 0).null) return "";
  return std::string(rs->At(0, 0).text());
}

}  // namespace zc::data::testing
