// The seed of the field registry: the named migrations that create the registry's tables and fill
// events_fields, run at start under the tracking table "schema_entities_migrations" before the
// events-schema migrations.
#pragma once

#include <string_view>
#include <vector>

#include "data/db/postgres.h"

namespace zc::data::schema {

inline constexpr std::string_view kSeedTrackingTable = "schema_entities_migrations";

// In list order.
std::vector<db::Migration> SeedMigrations();

// The number of fields "initial" inserts into a new registry.
size_t InitialFieldCount();

}  // namespace zc::data::schema
