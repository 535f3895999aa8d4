// The start-up's binding of the events-schema migrator to the configured store: the ClickHouse
// creator and statement builders get their flags from the store mode, the expiry days and the
// database of the store URL. ClickHouse cannot run here, so the store records what it is asked.
#include "data/main/eventschema.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "data/schema/migrator.h"
#include "data/schema/registry.h"
#include "pg_fixture.h"

namespace zc::data::main {
namespace {

using testing::Admin;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// Writes into the store's own list, so statements sent over the connection and through the store's
// methods stand in one sequence. It holds only a reference: it must not be used after its store is
// gone.
class RecordedConn final : public storage::SQLConn {
 public:
  explicit RecordedConn(std::vector<std::string>& sent) : sent_(sent) {}
  Result<int64_t> Exec(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    sent_.emplace_back(sql);
    return 0;
  }
  Result<storage::ResultSet> Query(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    sent_.emplace_back(sql);
    // An empty result without an error: whatever the migrator asks of the store, it finds no rows.
    return storage::ResultSet{};
  }

 private:
  std::vector<std::string>& sent_;
};

class RecordedStore final : public storage::EventsStorageClient {
 public:
  // The insert calls fail and record nothing, so an INSERT found in the list came as statement
  // text.
  Error BulkInsert(const std::vector<storage::Item>&) override { return NewError("not here"); }
  Error Close() override { return {}; }
  Error CreateMaterializedView(std::string_view, std::string_view statement) override { return Add(statement); }
  // The engine is a separate argument, not part of the statement. It is put in front in brackets
  // so that one search covers both, as in "[MergeTree] CREATE TABLE IF NOT EXISTS events(".
  Error CreateTable(std::string_view, std::string_view engine, std::string_view statement) override {
    return Add(fmt::format("[{}] {}", engine, statement));
  }
  Error CreateView(std::string_view, std::string_view statement) override { return Add(statement); }
  Error DropView(std::string_view statement) override { return Add(statement); }
  std::shared_ptr<storage::SQLConn> GetConnection() override { return conn_; }
  std::string GetName() const override { return "recorded"; }
  storage::RowsScanFunc GetRowsScanFunc() const override { return {}; }
  Error Insert(const std::vector<std::string>&, const std::vector<storage::Value>&, std::string_view) override {
    return NewError("not here");
  }
  std::string SetVarsPlaceholders(std::string_view statement, int) const override { return std::string(statement); }

  // True when a single statement contains the part; the order of statements and how often one was
  // sent are not checked.
  bool Sent(std::string_view part) const {
    return std::any_of(sent.begin(), sent.end(), [&](const std::string& s) { return s.find(part) != s.npos; });
  }
  std::vector<std::string> sent;

 private:
  Error Add(std::string_view statement) {
    sent.emplace_back(statement);
    return {};
  }
  // Declared after the list it refers to, so the list is built before it and destroyed after it.
  std::shared_ptr<storage::SQLConn> conn_ = std::make_shared<RecordedConn>(sent);
};

// Empties the test database's public schema and makes the two registry tables the migrations build
// on. The CASCADE takes the uuid-ossp extension along when it lives in that schema, hence its
// creation anew. Returns null, with the failure recorded, when the pool cannot be made.
std::shared_ptr<db::Postgres> FreshMetadata() {
  Exec(R"(DROP SCHEMA public CASCADE; CREATE SCHEMA public; CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
  const db::TableLayout layouts[] = {schema::EventsFieldsInitialLayout(), schema::ColumnsInitialLayout()};
  EXPECT_FALSE(db::CreateTableIfNotExists(*Admin(), Context(), layouts));
  auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? *db : nullptr;
}

TEST(EventsSchemaAtStart, ClickHouseFlagsComeFromTheStoreSettings) {
  struct Case {
    const char* mode;
    int64_t ttl_days;
    const char* url;
    // Parts that must and must not occur. "cluster-ddl" gives replicated engines and ON CLUSTER,
    // "cluster" the engines only, "standalone" neither. An expiry of 0 days leaves the TTL clause
    // out, and a URL without a path means the database "default".
    std::vector<std::string> sent, not_sent;
  } cases[] = {
      {"cluster-ddl", 30, "clickhouse://u:p@ch:9000/analytics",
       {"[ReplicatedMergeTree] CREATE TABLE IF NOT EXISTS events ON CLUSTER '{cluster}' (",
        "TTL time_utc + INTERVAL 30 DAY", "FROM analytics.statuses AS statuses",
        "ALTER TABLE events ON CLUSTER '{cluster}' ADD COLUMN IF NOT EXISTS camera_id Nullable(String)",
        "DROP TABLE IF EXISTS unit_events ON CLUSTER '{cluster}' ", "INSERT INTO events (domain__id,detector_type,"},
       {}},
      {"cluster", 0, "clickhouse://ch:9000/analytics",
       {"[ReplicatedMergeTree] CREATE TABLE IF NOT EXISTS events(",
        "ALTER TABLE events  ADD COLUMN IF NOT EXISTS camera_id Nullable(String)"},
       {"ON CLUSTER", "TTL time_utc"}},
      {"standalone", 7, "clickhouse://ch:9000",
       {"[MergeTree] CREATE TABLE IF NOT EXISTS events(", "TTL time_utc + INTERVAL 7 DAY",
        "FROM default.statuses AS statuses"},
       {"ON CLUSTER", "Replicated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Needed for each case: the finished steps are recorded in the metadata database, so a second
    // case on the same one would find them all done and send nothing.
    auto metadata = FreshMetadata();
    ASSERT_NE(metadata, nullptr);
    config::Config cfg;
    cfg.EventStorage.Type = "clickhouse";
    cfg.EventStorage.ClickHouseMode = c.mode;
    cfg.EventStorage.RecordTTLDays = c.ttl_days;
    cfg.EventStorage.ClickHouseDSN = c.url;
    auto store = std::make_shared<RecordedStore>();
    auto err = MigrateEventsSchema(cfg, metadata, store, storage::Dialect::ClickHouse);
    ASSERT_FALSE(err) << err.Message();
    // The record of steps is kept in PostgreSQL even when the events go to ClickHouse.
    EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations"), "100");
    for (const auto& part : c.sent) EXPECT_TRUE(store->Sent(part)) << part;
    for (const auto& part : c.not_sent) EXPECT_FALSE(store->Sent(part)) << part;
  }
}

// The one choice of builders serves the migrator and the dictionary's schema service.
TEST(EventsSchemaAtStart, StatementBuildersFollowTheDialectAndTheStoreMode) {
  // The texts are compared whole, so the double space in "events  ADD" counts: it is where the ON
  // CLUSTER clause stands in the other mode. PostgreSQL and Timescale give the same text whatever
  // the mode.
  struct Case {
    storage::Dialect dialect;
    const char* mode;
    const char* add;     // ddl: a nullable text column added to events
    const char* change;  // update: that column made a non-null integer
  } cases[] = {
      {storage::Dialect::ClickHouse, "cluster-ddl",
       "ALTER TABLE events ON CLUSTER '{cluster}' ADD COLUMN IF NOT EXISTS c Nullable(String)",
       "ALTER TABLE events ON CLUSTER '{cluster}' ALTER COLUMN c TYPE Int64"},
      {storage::Dialect::ClickHouse, "cluster", "ALTER TABLE events  ADD COLUMN IF NOT EXISTS c Nullable(String)",
       "ALTER TABLE events  ALTER COLUMN c TYPE Int64"},
      {storage::Dialect::Postgres, "cluster-ddl", "ALTER TABLE events ADD COLUMN IF NOT EXISTS \"c\" text",
       "ALTER TABLE events ALTER COLUMN \"c\" TYPE bigint, ALTER COLUMN \"c\" SET NOT NULL"},
      {storage::Dialect::Timescale, "", "ALTER TABLE events ADD COLUMN IF NOT EXISTS \"c\" text",
       "ALTER TABLE events ALTER COLUMN \"c\" TYPE bigint, ALTER COLUMN \"c\" SET NOT NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(c.dialect), c.mode));
    config::Config cfg;
    cfg.EventStorage.ClickHouseMode = c.mode;
    auto b = StatementBuildersOf(cfg, c.dialect);
    ASSERT_TRUE(b) << b.error().Message();
    // Column types are passed under their ClickHouse names; the PostgreSQL builders translate
    // them, String to text and Int64 to bigint. Nullability is part of the type in ClickHouse,
    // while PostgreSQL needs a second action, SET NOT NULL.
    EXPECT_EQ(b->ddl->AddColumnStatement("String", "c", "events", true), c.add);
    EXPECT_EQ(b->update->ChangeColumnTypeStatement("Int64", "c", "events", false), c.change);
  }
  auto unknown = StatementBuildersOf(config::Config{}, storage::Dialect::Unknown);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error() == storage::ErrUnknownDialect());
}

// The refusal comes before any work: nothing is sent to the store, and not even the table that
// records the steps is made.
TEST(EventsSchemaAtStart, AStoreOfNoKnownDialectIsRefused) {
  auto metadata = FreshMetadata();
  ASSERT_NE(metadata, nullptr);
  auto store = std::make_shared<RecordedStore>();
  auto err = MigrateEventsSchema(config::Config{}, metadata, store, storage::Dialect::Unknown);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err == storage::ErrUnknownDialect());
  EXPECT_TRUE(store->sent.empty());
  // to_regclass gives NULL for a table that does not exist, where a plain count would fail with an
  // error.
  EXPECT_EQ(QueryText("SELECT to_regclass('schema_migrations') IS NULL"), "t");
}

}  // namespace
}  // namespace zc::data::main
