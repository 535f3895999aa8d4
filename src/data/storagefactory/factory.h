// Opens the events store that the settings name.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "data/config/config.h"
#include "data/storage/storage.h"

namespace zc::data::storagefactory {

struct Opened {
  std::shared_ptr<storage::EventsStorageClient> client;  // null on failure
  storage::Dialect dialect = storage::Dialect::Unknown;
  Error err;
};

// The store of EventStorage.Type: "clickhouse" (ClickHouseDSN and ClickHouseMode), "postgres"
// (PostgresDSN, or the metadata URL when it is empty) or "timescale" (TimescaleDSN), with the
// section's pool settings for the last two. Logs "events storage config resolved" (no URL) for a
// known type. Errors: "detect events storage dialect: %w", "create clickhouse events storage
// client: %w", "create postgres events storage client: %w", "create timescale events storage
// client: %w"; the dialect comes back also on failure (4 for an unknown type).
// A positive statement_timeout bounds each statement of a PostgreSQL or TimescaleDB store.
Opened NewClientByDialect(std::string_view metadata_url, const config::EventStorage& cfg,
                          std::chrono::milliseconds statement_timeout = {});

}  // namespace zc::data::storagefactory
