/*
 * Turns the configured store type into an open client for one of three databases. The type text is
 * resolved to a dialect and logged with the pool settings, then the dialect picks the one
 * constructor that is called. Whichever step fails leaves client null and puts its text in err, so
 * callers must look at err before using client.
 */
#include "data/storagefactory/factory.h"

#include "common/log.h"
#include "data/logger/logger.h"
#include "data/storage/clickhouse/client.h"
#include "data/storage/postgres/client.h"

namespace zc::data::storagefactory {

Opened NewClientByDialect(std::string_view metadata_url, const config::EventStorage& cfg,
                          std::chrono::milliseconds statement_timeout) {
  Opened out;
  auto [dialect, derr] = storage::DialectFromString(cfg.Type);
  out.dialect = dialect;
  if (derr) {
    out.err = Errorf("detect events storage dialect: {}", derr);
    return out;
  }
  // Reached for a known type only. The PostgreSQL and TimescaleDB connection strings are logged as
  // set or not set, since their text can carry a password.
  logger::Log()
      .WithFields({{"events_storage_type", cfg.Type},
                   {"events_storage_dialect", static_cast<int64_t>(dialect)},
                   {"events_storage_max_open_conns", cfg.MaxOpenConns},
                   {"events_storage_max_idle_conns", cfg.MaxIdleConns},
                   {"events_storage_conn_max_idle_time", log::FormatDuration(cfg.ConnMaxIdleTime)},
                   {"events_storage_conn_max_lifetime", log::FormatDuration(cfg.ConnMaxLifetime)},
                   {"events_storage_postgres_dsn_configured", !cfg.PostgresDSN.empty()},
                   {"events_storage_timescale_dsn_configured", !cfg.TimescaleDSN.empty()}})
      .Info("events storage config resolved");
  switch (dialect) {
    case storage::Dialect::ClickHouse: {
      auto c = storage::clickhouse::Client::NewEventsStorageClient(cfg.ClickHouseDSN, cfg.ClickHouseMode);
      if (!c) {
        out.err = Errorf("create clickhouse events storage client: {}", c.error());
      } else {
        out.client = *c;
      }
      break;
    }
    case storage::Dialect::Postgres: {
      auto c = storage::postgres::NewEventsStorageClientWithPool(metadata_url, cfg.PostgresDSN, cfg.RecordTTLDays,
                                                                 cfg.ToPoolConfig(), statement_timeout);
      if (!c) {
        out.err = Errorf("create postgres events storage client: {}", c.error());
      } else {
        out.client = *c;
      }
      break;
    }
    // Timescale only, as Unknown has already returned with an error. A dialect added to the enum
    // without a case of its own would be opened here as TimescaleDB.
    default: {
      auto c = storage::postgres::NewTimescaleEventsStorageClientWithPool(cfg.TimescaleDSN, cfg.RecordTTLDays,
                                                                          cfg.ToPoolConfig(), statement_timeout);
      if (!c) {
        out.err = Errorf("create timescale events storage client: {}", c.error());
      } else {
        out.client = *c;
      }
    }
  }
  return out;
}

}  // namespace zc::data::storagefactory
