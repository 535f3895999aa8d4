#include "data/dictionary/catalog.h"

#include <gtest/gtest.h>

namespace zc::data::dictionary {
namespace {

TEST(CatalogColumns, TypesMapBackToTheSchemaNames) {
  struct Case {
    bool clickhouse;
    const char* type;
    const char* want;  // "" for none
  } cases[] = {
      {false, "bigint", "Int64"},       {false, "timestamp without time zone", "DateTime64"},
      {false, "text", "String"},        {false, "double precision", "Float64"},
      {false, "uuid", "UUID"},          {false, "tsvector", ""},
      {true, "Nullable(Int32)", "Int32"}, {true, "LowCardinality(Nullable(String))", "String"},
      {true, "DateTime64(3, 'UTC')", "DateTime64"}, {true, "DateTime('UTC')", "DateTime"},
      {true, "Array(String)", ""},      {true, "UInt64", "UInt64"},
  };
  for (const auto& c : cases) {
    auto got = c.clickhouse ? ColumnTypeFromClickHouse(c.type) : ColumnTypeFromPostgres(c.type);
    EXPECT_EQ(got.value_or(""), c.want) << c.type;
  }
}

class FixedConn final : public storage::SQLConn {
 public:
  Result<int64_t> Exec(const Context&, std::string_view, const std::vector<storage::Value>&) override { return 0; }
  Result<storage::ResultSet> Query(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    last = sql;
    if (fail) return Fail(NewError("connection refused"));
    return storage::ResultSet{{"t", "c", "type"},
                              {{storage::Value("events"), storage::Value("type"), storage::Value("text")},
                               {storage::Value("events"), storage::Value("geom"), storage::Value("point")},
                               {storage::Value("alerts"), storage::Value("time_utc"),
                                storage::Value("timestamp without time zone")}}};
  }
  std::string last;
  bool fail = false;
};

TEST(CatalogColumns, ReadsTheStoreCatalog) {
  auto conn = std::make_shared<FixedConn>();
  CatalogColumns c(conn, storage::Dialect::Postgres);
  auto got = c.GetSchemaColumns();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (storage::datatype::StorageColumnsTypes{{"events.type", "String"}, {"alerts.time_utc", "DateTime64"}}));
  conn->fail = true;
  auto err = c.GetSchemaColumns();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "get schema columns: connection refused");
}

}  // namespace
}  // namespace zc::data::dictionary
