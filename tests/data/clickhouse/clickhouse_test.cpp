// The ClickHouse store against golden request bodies and a fake ClickHouse HTTP endpoint on
// loopback (no ClickHouse server that can run the events schema is available here).
#include "data/storage/clickhouse/client.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "fake_clickhouse.h"

namespace zc::data::storage::clickhouse {
namespace {

using testing::FakeClickHouse;

using loose::Value;

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(ZC_CLICKHOUSE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Options Resolving(std::vector<std::string> ips) {
  Options o;
  o.resolver = [ips](const std::string&) -> Result<std::vector<std::string>> { return ips; };
  return o;
}

std::string URL(uint16_t port, std::string_view path = "/analytics") {
  return fmt::format("clickhouse://writer:s3cret@localhost:{}{}", port, path);
}

loose::DateTime Time(std::string_view text) { return *cast::ParseDefaultDateTime(text); }

TEST(ClickHouseStore, BulkInsertRequestsMatchTheGoldenFile) {
  FakeClickHouse ch;
  auto c = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({"127.0.0.1"}));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<Item> items = {
      {{"domain__id", "text", "time_utc"}, {Value(int64_t{12}), Value("it's a \\ test\n"), Value(Time("2024-03-05T07:08:09.123456"))}, "events"},
      {{"domain__id", "level"}, {Value(int64_t{12}), Value(int32_t{3})}, "alerts"},
      {{"domain__id", "text", "time_utc"}, {Value(int64_t{13}), Value(""), Value(Time("2024-03-05T07:08:10"))}, "events"},
      {{"text", "domain__id"}, {Value("reordered"), Value(uint64_t{18446744073709551615ull})}, "events"},
      {{"ratio", "payload"}, {Value(0.1), Value("{\"a\":[1,2]}")}, "analyzer_events"},
  };
  ASSERT_FALSE((*c)->BulkInsert(items));
  std::string got;
  for (const auto& b : ch.Bodies()) got += b + "\n";
  EXPECT_EQ(got, Golden("bulk_insert.golden"));
  // Credentials travel in headers only; the database and settings in the query string.
  for (const auto& h : ch.Headers()) {
    EXPECT_EQ(h, "POST /?database=analytics&date_time_input_format=best_effort user=writer key=s3cret");
  }
}

TEST(ClickHouseStore, StatementsAndViewsMatchTheGoldenFile) {
  FakeClickHouse ch;
  auto c = Client::NewEventsStorageClient(URL(ch.Port()), "cluster-ddl", Resolving({}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Replicas().empty());  // nothing is resolved in this mode
  ASSERT_FALSE((*c)->CreateTable("events", "ReplicatedMergeTree",
                                 "CREATE TABLE IF NOT EXISTS events ON CLUSTER '{cluster}' (a Int64) ENGINE = ReplicatedMergeTree ORDER BY a"));
  ASSERT_FALSE((*c)->CreateView("v", "CREATE VIEW IF NOT EXISTS v ON CLUSTER '{cluster}' AS SELECT 1"));
  ASSERT_FALSE((*c)->DropView("DROP VIEW IF EXISTS v ON CLUSTER '{cluster}'"));
  ASSERT_FALSE((*c)->Insert({"a", "b"}, {Value(int64_t{1}), Value(nullptr)}, "events"));
  std::string got;
  for (const auto& b : ch.Bodies()) got += b + "\n";
  EXPECT_EQ(got, Golden("statements.golden"));  // no rename check in cluster-ddl mode
}

TEST(ClickHouseStore, OpeningByMode) {
  FakeClickHouse ch;
  auto standalone = Client::NewEventsStorageClient(URL(ch.Port()), "standalone", Resolving({"127.0.0.1", "127.0.0.2"}));
  ASSERT_FALSE(standalone);
  EXPECT_EQ(standalone.error().Message(),
            fmt::format("more than one instance resolved from url clickhouse://localhost:{}/analytics but ClickHouse "
                        "mode is standalone", ch.Port()));
  for (const char* mode : {"cluster", ""}) {
    auto c = Client::NewEventsStorageClient(URL(ch.Port()), mode, Resolving({"127.0.0.1", "127.0.0.2"}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Replicas(), (std::vector<std::string>{
                                    fmt::format("clickhouse://writer:s3cret@127.0.0.1:{}/analytics", ch.Port()),
                                    fmt::format("clickhouse://writer:s3cret@127.0.0.2:{}/analytics", ch.Port())}));
  }
  auto none = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no IP-addresses resolved from host localhost");

  ch.Answer("/ping", 516, "Code: 516. DB::Exception: writer: Authentication failed. Stack trace:\n0. frame\n");
  auto refused = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({"127.0.0.1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ping clickhouse connection: code: 516, message: writer: Authentication failed");
  EXPECT_EQ(refused.error().Message().find("s3cret"), std::string::npos);

  auto unreachable = Client::NewEventsStorageClient("clickhouse://127.0.0.1:1/db", "", Resolving({"127.0.0.1"}));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("ping clickhouse connection: ")) << unreachable.error().Message();
}

TEST(ClickHouseStore, TableOfAnotherEngineIsMovedAside) {
  FakeClickHouse ch;
  ch.Answer("exists table events", 200, R"({"meta":[{"name":"result","type":"UInt8"}],"data":[[1]]})");
  ch.Answer("select engine", 200, R"({"meta":[{"name":"engine","type":"String"}],"data":[["MergeTree"]]})");
  auto c = Client::NewEventsStorageClient(URL(ch.Port()), "cluster", Resolving({"127.0.0.1"}));
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->CreateTable("events", "ReplicatedMergeTree", "CREATE TABLE IF NOT EXISTS events (a Int64)"));
  auto bodies = ch.Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2], "RENAME TABLE events TO events_bak");
  EXPECT_EQ(bodies[3], "CREATE TABLE IF NOT EXISTS events (a Int64)");

  // Same engine: left alone.
  ASSERT_FALSE((*c)->CreateTable("events", "MergeTree", "CREATE TABLE IF NOT EXISTS events (a Int64)"));
  EXPECT_EQ(ch.Bodies().size(), 7u);

  // The backup name is taken already.
  ch.Answer("RENAME TABLE", 500, "Code: 57. DB::Exception: Table default.events_bak already exists.\n");
  auto err = (*c)->CreateTable("events", "ReplicatedMergeTree", "CREATE TABLE IF NOT EXISTS events (a Int64)");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rename table to backup: code: 57, message: Table default.events_bak already exists.");
}

TEST(ClickHouseStore, SecondReplicaFailing) {
  FakeClickHouse first("127.0.0.1");
  FakeClickHouse second("127.0.0.2", first.Port());
  second.Answer("CREATE TABLE", 500, "Code: 242. DB::Exception: Table is in readonly mode.\n");
  auto c = Client::NewEventsStorageClient(URL(first.Port()), "cluster", Resolving({"127.0.0.1", "127.0.0.2"}));
  ASSERT_TRUE(c) << c.error().Message();
  auto err = (*c)->CreateTable("events", "ReplicatedMergeTree", "CREATE TABLE IF NOT EXISTS events (a Int64)");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "create table at replica: code: 242, message: Table is in readonly mode.");
  EXPECT_EQ(first.Bodies().back(), "CREATE TABLE IF NOT EXISTS events (a Int64)");  // the first keeps its table

  auto drop = (*c)->DropView("DROP VIEW IF EXISTS v");
  EXPECT_FALSE(drop);
  EXPECT_EQ(second.Bodies().back(), "DROP VIEW IF EXISTS v");
}

TEST(ClickHouseStore, FailedInsertsNameTheStep) {
  FakeClickHouse ch;
  ch.Answer("INSERT INTO alerts", 500, "Code: 60. DB::Exception: Table analytics.alerts doesn't exist.\n");
  auto c = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({"127.0.0.1"}));
  ASSERT_TRUE(c);
  auto err = (*c)->BulkInsert({{{"a"}, {Value(int64_t{1})}, "events"}, {{"a"}, {Value(int64_t{1})}, "alerts"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "commit bulk insert batches: code: 60, message: Table analytics.alerts doesn't exist.");
  auto one = (*c)->Insert({"a"}, {Value(int64_t{1})}, "alerts");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one.Message().starts_with("execute insert statement: code: 60")) << one.Message();
}

// What the writer waits out (the server away, a gateway before it that cannot reach it, an
// exception of a passing kind) and what it takes as a refusal of the rows.
TEST(ClickHouseStore, TellsAnAbsentServerFromARefusedInsert) {
  struct Case {
    int status;
    std::string body;
    bool unavailable;
  };
  const Case cases[] = {
      {500, "Code: 60. DB::Exception: Table analytics.events doesn't exist.\n", false},
      {500, "Code: 27. DB::Exception: Cannot parse input: expected ',' before: 'x'.\n", false},
      {400, "bad request", false},
      {503, "no healthy upstream", true},
      {502, "", true},
      {500, "Code: 241. DB::Exception: Memory limit (total) exceeded.\n", true},
      {500, "Code: 252. DB::Exception: Too many parts (300).\n", true},
      {500, "Code: 242. DB::Exception: Table is in readonly mode.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClickHouse ch;
    ch.Answer("INSERT INTO events", c.status, c.body);
    auto client = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({"127.0.0.1"}));
    ASSERT_TRUE(client) << client.error().Message();
    auto err = (*client)->BulkInsert({{{"a"}, {Value(int64_t{1})}, "events"}});
    ASSERT_TRUE(err);
    EXPECT_EQ((*client)->Unavailable(err), c.unavailable) << err.Message();
  }
  // A server that has gone: nothing answers on its port.
  uint16_t port = 0;
  std::shared_ptr<Client> client;
  {
    FakeClickHouse ch;
    port = ch.Port();
    auto made = Client::NewEventsStorageClient(URL(port), "", Resolving({"127.0.0.1"}));
    ASSERT_TRUE(made) << made.error().Message();
    client = *made;
  }
  auto gone = client->BulkInsert({{{"a"}, {Value(int64_t{1})}, "events"}});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(client->Unavailable(gone)) << gone.Message();
  // A row the client itself refuses never reaches the server.
  auto uneven = client->BulkInsert({{{"a", "b"}, {Value(int64_t{1})}, "events"}});
  ASSERT_TRUE(uneven);
  EXPECT_FALSE(client->Unavailable(uneven)) << uneven.Message();
}

TEST(ClickHouseStore, QueryResultsAreTyped) {
  FakeClickHouse ch;
  ch.Answer("SELECT", 200,
            R"J({"meta":[{"name":"n","type":"UInt64"},{"name":"t","type":"DateTime64(3)"},{"name":"s","type":"Nullable(String)"},)J"
            R"J({"name":"f","type":"Float64"}],"data":[["18446744073709551615","2024-03-05T07:08:09.5Z",null,1.5]]})J");
  auto c = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({"127.0.0.1"}));
  ASSERT_TRUE(c);
  auto rs = (*c)->GetConnection()->Query(Context(), "SELECT n, t, s, f FROM x WHERE a = ? AND b = '?'", {Value("o'k")});
  ASSERT_TRUE(rs) << rs.error().Message();
  EXPECT_EQ(ch.Bodies().back(),
            R"(SELECT n, t, s, f FROM x WHERE a = 'o\'k' AND b = '?' SETTINGS date_time_output_format='iso' FORMAT JSONCompact)");
  auto objs = (*c)->GetRowsScanFunc()(*rs);
  ASSERT_TRUE(objs);
  ASSERT_EQ(objs->size(), 1u);
  const auto& o = (*objs)[0];
  EXPECT_EQ(*o.GetField("n").As<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(cast::FormatRFC3339(*o.GetField("t").As<loose::DateTime>()), "2024-03-05T07:08:09Z");
  EXPECT_TRUE(o.GetField("s").IsNull());
  EXPECT_EQ(*o.GetField("f").As<double>(), 1.5);
}

TEST(ClickHouseStore, MalformedQueryAnswersAreErrors) {
  FakeClickHouse ch;
  auto c = Client::NewEventsStorageClient(URL(ch.Port()), "", Resolving({"127.0.0.1"}));
  ASSERT_TRUE(c);
  const char* answers[] = {R"({"meta":[1],"data":[]})", R"({"meta":[{"name":"n"}],"data":[]})",
                           R"({"meta":[{"name":"n","type":"UInt8"}],"data":[7]})", "[1,2]", "not json"};
  for (size_t i = 0; i < std::size(answers); ++i) {
    const std::string sql = fmt::format("SELECT {} AS answer{}", i, i);
    ch.Answer(sql, 200, answers[i]);
    auto rs = (*c)->GetConnection()->Query(Context(), sql, {});
    ASSERT_FALSE(rs) << answers[i];
    EXPECT_TRUE(rs.error().Message().starts_with("unexpected query answer")) << rs.error().Message();
  }
}

TEST(ClickHouseStore, DownsampledSeries) {
  auto tuples = [](int n) {
    loose::List l;
    for (int i = 0; i < n; ++i) l.push_back(Value(loose::List{Value(int64_t{i}), Value(double(i) / 2)}));
    return Value(std::move(l));
  };
  ResultSet rs{{" largestTriangleThreeBuckets(3)(time_utc, value) "}, {{tuples(3)}, {tuples(3)}}};
  auto got = ScanRows(rs);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ(*(*got)[4].JSON(), R"({"time_utc":1,"value":0.5})");

  struct Case {
    std::string column;
    Value row;
    std::string want;
  } cases[] = {
      {"largestTriangleThreeBuckets(3)(t,v)", tuples(2), "wrong number of values: "},
      {"largestTriangleThreeBuckets(0)(t,v)", tuples(0), "number is less than 1: largestTriangleThreeBuckets(0)(t,v)"},
      {"largestTriangleThreeBuckets(x)(t,v)", tuples(1), "failed to parse number: "},
      {"largestTriangleThreeBuckets(1)(t,v,w)", tuples(1), "wrong number of columns: "},
      {"largestTriangleThreeBuckets(1)(t,v)", Value(loose::List{Value(loose::List{Value(int64_t{1})})}),
       "number of vals is less 2: "},
  };
  for (const auto& c : cases) {
    auto r = ScanRows(ResultSet{{c.column}, {{c.row}}});
    ASSERT_FALSE(r) << c.column;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  auto plain = ScanRows(ResultSet{{"count()"}, {{Value(uint64_t{7})}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*(*plain)[0].JSON(), R"J({"count()":7})J");
}

}  // namespace
}  // namespace zc::data::storage::clickhouse
