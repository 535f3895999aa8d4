#include "data/main/eventschema.h"

#include "data/schema/clickhouse/tables.h"
#include "data/schema/migrator.h"
#include "data/storage/clickhouse/statements.h"
#include "data/storage/postgres/statements.h"

namespace zc::data::main {

Error MigrateEventsSchema(const config::Config& cfg, const std::shared_ptr<db::Postgres>& metadata,
                          const std::shared_ptr<storage::EventsStorageClient>& store, storage::Dialect dialect) {
  auto conn = store->GetConnection();
  std::shared_ptr<schema::TablesCreator> creator;
  std::shared_ptr<const schema::DDLStatementBuilder> ddl;
  std::shared_ptr<const schema::UpdateStatementBuilder> update;
  switch (dialect) {
    case storage::Dialect::ClickHouse: {
      const auto mode = schema::clickhouse::ModeOf(cfg.EventStorage.ClickHouseMode);
      creator = std::make_shared<schema::clickhouse::TablesCreator>(
          std::make_shared<schema::clickhouse::StoreTableCreator>(store), mode.on_cluster, mode.replicated,
          static_cast<int>(cfg.EventStorage.RecordTTLDays), cfg.EventStorage.GetClickhouseDBFromURL());
      const storage::clickhouse::StatementBuilder builder(mode.on_cluster);
      ddl = std::make_shared<schema::DDLBuilderOf<storage::clickhouse::StatementBuilder>>(builder);
      update = std::make_shared<schema::UpdateBuilderOf<storage::clickhouse::StatementBuilder>>(builder);
      break;
    }
    case storage::Dialect::Postgres:
    case storage::Dialect::Timescale: {
      if (dialect == storage::Dialect::Postgres) {
        creator = std::make_shared<schema::SQLTablesCreator>(schema::SQLDialect::kPostgres, conn,
                                                             static_cast<int>(cfg.Postgres.Version));
      } else {
        creator = std::make_shared<schema::SQLTablesCreator>(schema::SQLDialect::kTimescale, conn);
      }
      const storage::postgres::StatementBuilder builder;
      ddl = std::make_shared<schema::DDLBuilderOf<storage::postgres::StatementBuilder>>(builder);
      update = std::make_shared<schema::UpdateBuilderOf<storage::postgres::StatementBuilder>>(builder);
      break;
    }
    default:
      return storage::ErrUnknownDialect();
  }
  auto service = std::make_shared<schema::Schema>(std::make_shared<schema::PostgresRepository>(metadata), conn, ddl);
  schema::Migrator migrator(metadata, std::string(schema::kEventsTrackingTable), creator, service, update, conn);
  return migrator.Migrate();
}

}  // namespace zc::data::main
