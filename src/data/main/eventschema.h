// The events store brought to the current event schema at start: the dialect's table creator and
// statement builders, the schema service over the column registry, and the events-schema migrator.
#pragma once

#include <memory>

#include "common/error.h"
#include "data/config/config.h"
#include "data/db/postgres.h"
#include "data/storage/storage.h"

namespace zc::data::schema {
class DDLStatementBuilder;
class UpdateStatementBuilder;
}  // namespace zc::data::schema

namespace zc::data::main {

// The statement builders of a store's dialect: ClickHouse's, with ON CLUSTER in the "cluster-ddl"
// store mode, or PostgreSQL's for PostgreSQL and Timescale.
struct StatementBuilders {
  std::shared_ptr<const schema::DDLStatementBuilder> ddl;
  std::shared_ptr<const schema::UpdateStatementBuilder> update;
};
// Error: "unknown dialect" (storage::ErrUnknownDialect) for a store of no known dialect.
Result<StatementBuilders> StatementBuildersOf(const config::Config& cfg, storage::Dialect dialect);

// Runs the events-schema migrations on the store of that dialect. The error is the migrator's
// ("migrate schema: ..."), or "unknown dialect" for a store of no known dialect.
Error MigrateEventsSchema(const config::Config& cfg, const std::shared_ptr<db::Postgres>& metadata,
                          const std::shared_ptr<storage::EventsStorageClient>& store, storage::Dialect dialect);

}  // namespace zc::data::main
