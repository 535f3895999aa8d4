/*
 * Fixed lookups for the events stores: settings text to dialect number, the lists of event and
 * storage tables, and the ClickHouse to PostgreSQL type map. Each list, the map and the shared
 * error are built on first use and handed out by const reference from then on, so a caller that
 * needs a changed list has to copy it.
 */
#include "data/storage/storage.h"

namespace zc::data::storage {

const Error& ErrUnknownDialect() {
  // Never deleted, so the reference stays valid even while other statics are being destroyed at
  // exit.
  static const Error& err = *new Error(NewError("unknown dialect"));
  return err;
}

std::pair<Dialect, Error> DialectFromString(std::string_view text) {
  if (text == "clickhouse") return {Dialect::ClickHouse, {}};
  if (text == "postgres") return {Dialect::Postgres, {}};
  if (text == "timescale") return {Dialect::Timescale, {}};
  return {Dialect::Unknown, Errorf("{}. {}", text, ErrUnknownDialect())};
}

const std::vector<std::string>& EventTables() {
  static const std::vector<std::string> tables = {"events",      "alerts",      "pos_events",     "audit_events",
                                                  "psim_events", "acfa_events", "analyzer_events"};
  return tables;
}

const std::vector<std::string>& StorageTables() {
  static const std::vector<std::string> tables = [] {
    // A copy, so the two extra names do not end up in the list that EventTables hands out.
    auto t = EventTables();
    t.push_back("statuses");
    t.push_back("lpr_events");
    return t;
  }();
  return tables;
}

const std::map<std::string, std::string, std::less<>>& PostgresTypeMap() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"Int8", "smallint"},   {"UInt8", "smallint"},  {"Int16", "smallint"},        {"UInt16", "integer"},
      {"Int32", "integer"},   {"UInt32", "bigint"},   {"UInt64", "bigint"},         {"Int64", "bigint"},
      {"Float32", "real"},    {"Float64", "double precision"}, {"String", "text"}, {"Date", "date"},
      {"DateTime", "timestamp"}, {"DateTime64", "timestamp"},  {"UUID", "UUID"},
  };
  return m;
}

}  // namespace zc::data::storage
