// The creator of the event tables, status views and aggregates in a ClickHouse events store. It
// chooses the statement texts and the engine names; where a statement runs (once, or at each
// replica) is the store's business. Every CREATE is of the IF NOT EXISTS or OR REPLACE kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "data/schema/tables.h"
#include "data/storage/storage.h"

namespace zc::data::schema::clickhouse {

// What the creator needs of the ClickHouse events store.
class TableCreator {
 public:
  virtual ~TableCreator() = default;
  // The name only labels the store's log lines.
  virtual Error CreateMaterializedView(std::string_view name, std::string_view statement) = 0;
  // An existing table of that name whose engine differs is renamed aside first (outside the
  // on-cluster mode).
  virtual Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) = 0;
  virtual Error CreateView(std::string_view name, std::string_view statement) = 0;
  // Runs the given DROP statement.
  virtual Error DropView(std::string_view statement) = 0;
};

// The events store client narrowed to what the creator needs.
class StoreTableCreator final : public TableCreator {
 public:
  explicit StoreTableCreator(std::shared_ptr<storage::EventsStorageClient> store) : store_(std::move(store)) {}
  Error CreateMaterializedView(std::string_view name, std::string_view statement) override {
    return store_->CreateMaterializedView(name, statement);
  }
  Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) override {
    return store_->CreateTable(table, engine, statement);
  }
  Error CreateView(std::string_view name, std::string_view statement) override {
    return store_->CreateView(name, statement);
  }
  Error DropView(std::string_view statement) override { return store_->DropView(statement); }

 private:
  std::shared_ptr<storage::EventsStorageClient> store_;
};

// The deployment flags of a store mode: "cluster-ddl" replicates and puts every CREATE and DROP
// on the cluster; "cluster" replicates without the clause; any other mode ("standalone") does
// neither.
struct Mode {
  bool on_cluster = false;
  bool replicated = false;
};
Mode ModeOf(std::string_view clickhouse_mode);

// A table's CREATE statement and the engine name the store compares with an existing table's.
struct CreateStatement {
  std::string statement;
  std::string engine;
};

// The statement of (table, version); none for a pair the creator does not know.
std::optional<CreateStatement> CreateTableStatement(std::string_view table, int version, bool on_cluster,
                                                    bool replicated, int ttl_days);
// The latest status of each event of a team (one row per event and team; equal times are broken
// by the status id).
std::string StatusViewStatement(std::string_view db, bool on_cluster);
// The table's rows with their latest status, joined on the event id and the team.
std::string StatusViewForTableStatement(std::string_view table, std::string_view db, bool on_cluster);
std::string LastEventTargetTableStatement(std::string_view table, bool on_cluster);
std::string LastEventMaterializedViewStatement(std::string_view table, bool on_cluster);
CreateStatement LprEventsTargetTableStatement(bool on_cluster, bool replicated, int ttl_days);
std::string LprEventsMaterializedViewStatement(bool on_cluster);
std::string DropViewStatement(std::string_view db, std::string_view view, bool on_cluster);
std::string DropTableStatement(std::string_view table, bool on_cluster);

class TablesCreator final : public schema::TablesCreator {
 public:
  TablesCreator(std::shared_ptr<TableCreator> creator, bool on_cluster, bool replicated, int table_ttl_days,
                std::string db)
      : db_(std::move(db)),
        replicated_(replicated),
        on_cluster_(on_cluster),
        table_ttl_days_(table_ttl_days),
        creator_(std::move(creator)) {}

  // Errors: "creator for table %s and version %d not found" (nothing is sent), "failed to create
  // table %s: %w".
  Error CreateTable(std::string_view table, int version) override;
  // Error: "failed to create status view: %w".
  Error CreateStatusView() override;
  // Error: "failed to create status view for table %s: %w".
  Error CreateStatusViewForTable(std::string_view table) override;
  // Error: "failed to drop view %s: %w".
  Error DropView(std::string_view view) override;
  // Error: "failed to drop table %s: %w".
  Error DropTable(std::string_view table) override;
  // Errors: "failed to create last event target table %s: %w", "failed to create last event
  // materialized view %s: %w"; no view is tried when its table could not be made.
  Error CreateLastEventMaterializedView(std::string_view table) override;
  // Errors: "failed to create lpr_events target table: %w", "failed to create lpr_events
  // materialized view: %w".
  Error CreateLprEventsMaterializedView() override;

 private:
  std::string db_;
  bool replicated_;
  bool on_cluster_;
  int table_ttl_days_;
  std::shared_ptr<TableCreator> creator_;
};

}  // namespace zc::data::schema::clickhouse
