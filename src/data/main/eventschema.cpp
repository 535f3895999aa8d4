#include "data/main/eventschema.h"

#include "data/schema/clickhouse/tables.h"
#include "data/schema/migrator.h"
#include "data/storage/clickhouse/statements.h"
#include "data/storage/postgres/statements.h"

namespace zc::data::main {

Result<StatementBuilders> StatementBuildersOf(const config::Config& cfg, storage::Dialect dialect) {
  switch (dialect) {
    case storage::Dialect::ClickHouse: {
      const storage::clickhouse::StatementBuilder b(schema::clickhouse::ModeOf(cfg.EventStorage.ClickHouseMode).on_cluster);
      return StatementBuilders{std::make_shared<schema::DDLBuilderOf<storage::clickhouse::StatementBuilder>>(b),
                               std::make_shared<schema::UpdateBuilderOf<storage::clickhouse::StatementBuilder>>(b)};
    }
    case storage::Dialect::Postgres:
    case storage::Dialect::Timescale: {
      const storage::postgres::StatementBuilder b;
      return StatementBuilders{std::make_shared<schema::DDLBuilderOf<storage::postgres::StatementBuilder>>(b),
                               std::make_shared<schema::UpdateBuilderOf<storage::postgres::StatementBuilder>>(b)};
    }
    default:
      return Fail(storage::ErrUnknownDialect());
  }
}

Error MigrateEventsSchema(const config::Config& cfg, const std::shared_ptr<db::Postgres>& metadata,
                          const std::shared_ptr<storage::EventsStorageClient>& store, storage::Dialect dialect) {
  auto builders = StatementBuildersOf(cfg, dialect);
  if (!builders) return builders.error();
  auto conn = store->GetConnection();
  std::shared_ptr<schema::TablesCreator> creator;
  if (dialect == storage::Dialect::ClickHouse) {
    const auto mode = schema::clickhouse::ModeOf(cfg.EventStorage.ClickHouseMode);
    creator = std::make_shared<schema::clickhouse::TablesCreator>(
        std::make_shared<schema::clickhouse::StoreTableCreator>(store), mode.on_cluster, mode.replicated,
        static_cast<int>(cfg.EventStorage.RecordTTLDays), cfg.EventStorage.GetClickhouseDBFromURL());
  } else if (dialect == storage::Dialect::Postgres) {
    creator = std::make_shared<schema::SQLTablesCreator>(schema::SQLDialect::kPostgres, conn,
                                                         static_cast<int>(cfg.Postgres.Version));
  } else {
    creator = std::make_shared<schema::SQLTablesCreator>(schema::SQLDialect::kTimescale, conn);
  }
  auto service =
      std::make_shared<schema::Schema>(std::make_shared<schema::PostgresRepository>(metadata), conn, builders->ddl);
  schema::Migrator migrator(metadata, std::string(schema::kEventsTrackingTable), creator, service, builders->update,
                            conn);
  return migrator.Migrate();
}

}  // namespace zc::data::main
