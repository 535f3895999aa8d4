#include "data/db/pool.h"

#include <gtest/gtest.h>

namespace zc::data::db {
namespace {

std::map<std::string, std::string> Show(const std::vector<log::Field>& fields) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    std::string v;
    if (auto s = std::get_if<std::string>(&f.value)) v = *s;
    if (auto i = std::get_if<int64_t>(&f.value)) v = std::to_string(*i);
    out[f.key] = v;
  }
  return out;
}

TEST(PoolConfig, AppliedSettingsAndTheirLogFields) {
  using namespace std::chrono;
  EXPECT_EQ(ResolvePoolConfig(std::nullopt), (PoolConfig{25, 10, minutes(5), minutes(15)}));
  EXPECT_EQ(ResolvePoolConfig(PoolConfig{5, 10, minutes(1), minutes(2)}).MaxIdleConns, 5);
  EXPECT_EQ(ResolvePoolConfig(PoolConfig{0, 10, minutes(1), minutes(2)}).MaxIdleConns, 10);

  PoolConfig req{5, 10, minutes(5), minutes(15)};
  auto f = Show(AppliedConfigLogFields("events_storage_postgres", req, ResolvePoolConfig(req)));
  EXPECT_EQ(f["db_pool_scope"], "events_storage_postgres");
  EXPECT_EQ(f["requested_max_idle_conns"], "10");
  EXPECT_EQ(f["applied_max_idle_conns"], "5");
  EXPECT_EQ(f["applied_conn_max_idle_time"], "5m0s");
  EXPECT_EQ(f["applied_conn_max_lifetime"], "15m0s");
  EXPECT_EQ(f["pool_env_max_open_conns"], "ZARNEXDATA_EVENTS_STORAGE_MAX_OPEN_CONNS");
  EXPECT_EQ(f.size(), 13u);
  auto m = Show(AppliedConfigLogFields("main_postgres", std::nullopt, ResolvePoolConfig(std::nullopt)));
  EXPECT_EQ(m["pool_env_conn_max_lifetime"], "ZARNEXDATA_POSTGRES_CONN_MAX_LIFETIME");
  EXPECT_EQ(m["requested_max_open_conns"], "25");
}

}  // namespace
}  // namespace zc::data::db
