/*
 * Settles the pool limits for a database handle and describes them for the log. ResolvePoolConfig
 * yields the limits to apply; AppliedConfigLogFields then takes both the request and that result,
 * so a lowered idle limit shows up as a difference between the two.
 */
#include "data/db/pool.h"

#include <string>

namespace zc::data::db {

PoolConfig ResolvePoolConfig(const std::optional<PoolConfig>& requested) {
  PoolConfig c = requested.value_or(PoolConfig{});
  // Open 5 with idle 10 gives idle 5. An open limit of 0 is not compared, so idle 10 stays.
  if (c.MaxOpenConns > 0 && c.MaxOpenConns < c.MaxIdleConns) c.MaxIdleConns = c.MaxOpenConns;
  return c;
}

std::vector<log::Field> AppliedConfigLogFields(std::string_view scope, const std::optional<PoolConfig>& requested,
                                               const PoolConfig& applied) {
  std::vector<log::Field> out;
  out.push_back({"db_pool_scope", std::string(scope)});
  auto side = [&](const char* name, const PoolConfig& c) {
    const std::string p(name);
    out.push_back({p + "_max_open_conns", c.MaxOpenConns});
    out.push_back({p + "_max_idle_conns", c.MaxIdleConns});
    out.push_back({p + "_conn_max_idle_time", log::FormatDuration(c.ConnMaxIdleTime)});
    out.push_back({p + "_conn_max_lifetime", log::FormatDuration(c.ConnMaxLifetime)});
  };
  // With no request the defaults are logged as the requested values.
  side("requested", requested.value_or(PoolConfig{}));
  side("applied", applied);
  const std::string prefix = scope.starts_with("events_storage") ? "ZARNEXDATA_EVENTS_STORAGE" : "ZARNEXDATA_POSTGRES";
  out.push_back({"pool_env_max_open_conns", prefix + "_MAX_OPEN_CONNS"});
  out.push_back({"pool_env_max_idle_conns", prefix + "_MAX_IDLE_CONNS"});
  out.push_back({"pool_env_conn_max_idle_time", prefix + "_CONN_MAX_IDLE_TIME"});
  out.push_back({"pool_env_conn_max_lifetime", prefix + "_CONN_MAX_LIFETIME"});
  return out;
}

}  // namespace zc::data::db
