// The pool settings of a database handle (the metadata database and the PostgreSQL and
// TimescaleDB events stores), as applied and as logged.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "data/config/config.h"

namespace zc::data::db {

using config::PoolConfig;

// The settings to apply: the defaults (25, 10, 5m, 15m) when none are given; an idle limit above
// a positive open limit is lowered to it.
PoolConfig ResolvePoolConfig(const std::optional<PoolConfig>& requested);

// "db_pool_scope", requested_* and applied_* (max_open_conns, max_idle_conns as integers,
// conn_max_idle_time, conn_max_lifetime as "5m0s"), and pool_env_* naming the environment keys
// (ZARNEXDATA_EVENTS_STORAGE_* for scopes that begin with "events_storage", else
// ZARNEXDATA_POSTGRES_*). No address or credential.
std::vector<log::Field> AppliedConfigLogFields(std::string_view scope, const std::optional<PoolConfig>& requested,
                                               const PoolConfig& applied);

}  // namespace zc::data::db
