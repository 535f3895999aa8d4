// The events store brought to the current event schema at start: the dialect's table creator and
// statement builder, the schema service over the column registry, and the events-schema migrator.
#pragma once

#include <memory>

#include "common/error.h"
#include "data/config/config.h"
#include "data/db/postgres.h"
#include "data/storage/storage.h"

namespace zc::data::main {

// Runs the events-schema migrations on the store of that dialect. The error is the migrator's
// ("migrate schema: ..."), or "unknown dialect" for a store of no known dialect.
Error MigrateEventsSchema(const config::Config& cfg, const std::shared_ptr<db::Postgres>& metadata,
                          const std::shared_ptr<storage::EventsStorageClient>& store, storage::Dialect dialect);

}  // namespace zc::data::main
