// The runner on a ClickHouse events store, through the stand-in of ClickHouse's HTTP interface:
// statements as the server receives them, its answers read into rows, and every way a run fails.
#include <gtest/gtest.h>

#include "data/engine/runner.h"
#include "data/storage/clickhouse/client.h"
#include "fake_clickhouse.h"

namespace zc::data::engine {
namespace {

using storage::clickhouse::testing::FakeClickHouse;

struct Store {
  FakeClickHouse ch;
  std::shared_ptr<storage::clickhouse::Client> client;
  std::shared_ptr<QueryEngine> engine;
  Store() {
    storage::clickhouse::Options o;
    o.resolver = [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{"127.0.0.1"}; };
    auto c = storage::clickhouse::Client::NewEventsStorageClient(fmt::format("clickhouse://reader:pw@localhost:{}/analytics", ch.Port()), "", o);
    EXPECT_TRUE(c) << c.error().Message();
    client = *c;
    auto e = QueryEngine::New(client, Dialect::ClickHouse);
    EXPECT_TRUE(e);
    engine = *e;
  }
};

// Maps the names used in queries to columns: "camera" is read from camera_id, "event.id" from id.
// Built once on first use, and the returned reference stays valid for later calls.
const EventsFieldsDescriptors& Descriptors() {
  static const EventsFieldsDescriptors d = [] {
    EventsFieldsDescriptors m;
    for (auto [name, key, type] : {std::tuple{"camera", "camera_id", "dictionary"}, std::tuple{"time.utc", "time_utc", "datetime"},
                                   std::tuple{"event.id", "id", "string"}, std::tuple{"quality", "recognition_quality", "number"}}) {
      FieldDescriptor f;
      f.Key = key;
      f.Type = type;
      m[name] = f;
    }
    return m;
  }();
  return d;
}

const EventsTables kTables = {"events", "alerts"};

// Covers the translations the expected SQL shows: domains {1, 2} become "domain__id IN (1,2)",
// "neq" becomes "<>", and the alias "@n" loses its sign in "AS n". The value "it's" is chosen for
// its quote, which needs escaping.
Query CountPerCamera() {
  Filter f;
  f.TeamID = "t";
  f.Domains = {1, 2};
  Clause c;
  c.Field = "camera";
  c.Operation = "neq";
  c.Value = Value("it's");
  f.Clauses = {c};
  QueryField camera, n;
  camera.Field = "camera";
  n.Field = "event.id";
  n.Alias = "@n";
  n.AggregationFunc = "count";
  Query q;
  q.Select({camera, n}).FromTable("events").Where(f).GroupBy({"camera"}).Limit(10);
  return q;
}

TEST(RunnerOnClickHouse, StatementsAnswersAndFailures) {
  Store s;
  s.ch.Answer("GROUP BY camera_id", 200,
              R"({"meta":[{"name":"camera_id","type":"String"},{"name":"n","type":"UInt64"}],"data":[["c1","3"],["c2","5"]]})");
  const Query q = CountPerCamera();
  auto rows = s.engine->Exec(kTables, Descriptors(), q);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // The server sends the UInt64 count as the string "5", and the row must hold the number 5. The
  // column type in "meta" decides this, since camera_id arrives as a string as well and stays one.
  EXPECT_EQ(*(*rows)[1].JSON(), R"({"camera_id":"c2","n":5})");
  // The engine's statement keeps its "?"; the store's client writes the values as literals.
  EXPECT_EQ(s.ch.Bodies().back(),
            "SELECT camera_id,count(id) AS n FROM events PREWHERE events.domain__id IN (1,2) AND events.camera_id<>'it\\'s' "
            "GROUP BY camera_id LIMIT 10 SETTINGS date_time_output_format='iso' FORMAT JSONCompact");

  // The server refuses: its message, and the statement with the values written in.
  Store refused;
  // Only the middle of this text may reach the caller: the "Code: 47. DB::Exception: " prefix and
  // the stack trace are cut off.
  refused.ch.Answer("GROUP BY", 404, "Code: 47. DB::Exception: Missing columns: 'camera_id' while processing query. Stack trace:\n0. x\n");
  auto err = refused.engine->Exec(kTables, Descriptors(), q);
  ASSERT_FALSE(err);
  auto qe = As<QueryError>(err.error());
  ASSERT_TRUE(qe) << err.error().Message();
  EXPECT_EQ(err.error().Message(), "Missing columns: 'camera_id' while processing query");
  // The preview is meant for reading. It leaves the quote in 'it's' unescaped and lacks the
  // SETTINGS and FORMAT parts that the client appends to the statement it sends.
  EXPECT_EQ(qe->QueryPreview,
            "SELECT camera_id,count(id) AS n FROM events PREWHERE events.domain__id IN (1,2) AND events.camera_id<>'it's' "
            "GROUP BY camera_id LIMIT 10");

  // Failures without the server's report.
  Store proxy;
  proxy.ch.Answer("GROUP BY", 502, "<html>Bad Gateway</html>");
  auto bad_gateway = proxy.engine->Exec(kTables, Descriptors(), q);
  ASSERT_FALSE(bad_gateway);
  // An HTML page from something in between is not a report by the database, so the error must not
  // be a QueryError. Its message keeps the status and body instead.
  EXPECT_FALSE(As<QueryError>(bad_gateway.error()));
  EXPECT_EQ(bad_gateway.error().Message(), "execute query: unexpected status 502: <html>Bad Gateway</html>");

  Store garbled;
  // The column's name is a number and its type is absent. The answer must fail even with status
  // 200 and no data rows.
  garbled.ch.Answer("GROUP BY", 200, R"({"meta":[{"name":1}],"data":[]})");
  auto odd = garbled.engine->Exec(kTables, Descriptors(), q);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "execute query: unexpected query answer: a column without its name and type");

  // Declared outside the block so that the engine taken from gone survives it. The shared pointer
  // keeps the engine alive while the server it talks to is destroyed.
  auto engine = s.engine;
  {
    Store gone;
    engine = gone.engine;
  }  // the stand-in has stopped
  auto lost = engine->Exec(kTables, Descriptors(), q);
  ASSERT_FALSE(lost);
  // Only the prefix is compared, because the rest describes the connection failure and may differ
  // between systems.
  EXPECT_TRUE(lost.error().Message().starts_with("execute query: ")) << lost.error().Message();

  // A statement that does not render never reaches the server.
  Query unscoped;
  // No Where is given, hence no domains. The query must fail while being built, and the unchanged
  // count of received bodies proves nothing was sent.
  unscoped.FromTable("events");
  const size_t sent = s.ch.Bodies().size();
  auto not_rendered = s.engine->Exec(kTables, Descriptors(), unscoped);
  ASSERT_FALSE(not_rendered);
  EXPECT_EQ(not_rendered.error().Message(), "build SQL statement: no tenant scope for table events");
  EXPECT_EQ(s.ch.Bodies().size(), sent);
}

TEST(RunnerOnClickHouse, LatestEventTimesAndDownsampledSeries) {
  Store s;
  s.ch.Answer("latest_events_time", 200,
              R"({"meta":[{"name":"domain__id","type":"Int64"},{"name":"type","type":"String"},)"
              R"({"name":"latest_event_time_utc","type":"DateTime"}],"data":[["7","detector","2024-03-05T07:08:09Z"]]})");
  auto rows = s.engine->GetLatestEventsTime(7);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // The keys come out in alphabetical order, not in the order of "meta", and the time keeps the
  // text the server sent.
  EXPECT_EQ(*(*rows)[0].JSON(), R"({"domain__id":7,"latest_event_time_utc":"2024-03-05T07:08:09Z","type":"detector"})");
  const std::string body = s.ch.Bodies().back();
  size_t bound = 0;
  // Counts how often the domain condition occurs, moving one character past each hit. The expected
  // 7 is the number of tables listed below and only happens to equal the domain id, so changing
  // the id must not change it.
  for (size_t at = body.find("WHERE domain__id = 7"); at != std::string::npos; at = body.find("WHERE domain__id = 7", at + 1)) ++bound;
  EXPECT_EQ(bound, 7u) << body;
  for (const char* table : {"latest_events_time", "latest_alerts_time", "latest_pos_events_time", "latest_audit_events_time",
                            "latest_psim_events_time", "latest_acfa_events_time", "latest_analyzer_events_time"}) {
    // The newline after the name pins its end, so a table with a longer name cannot match in its
    // place.
    EXPECT_NE(body.find(std::string("FROM ") + table + "\n"), std::string::npos) << table;
  }
  Store old;
  // Unlike Exec above, this call keeps the server's code in its message: "Code: 60. DB::Exception:
  // ..." turns into "code: 60, message: ...".
  old.ch.Answer("latest_", 500, "Code: 60. DB::Exception: Table analytics.latest_events_time does not exist.");
  auto missing = old.engine->GetLatestEventsTime(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "execute latest events time query: code: 60, message: Table analytics.latest_events_time does not exist.");

  // One row of (time, value) pairs becomes one object per pair.
  Store series;
  // The raw strings use the delimiter j because the column name contains )" which would end a
  // plain raw string early.
  series.ch.Answer("largestTriangleThreeBuckets", 200,
                   R"j({"meta":[{"name":"largestTriangleThreeBuckets(2)(time_utc, recognition_quality)",)j"
                   R"j("type":"Array(Tuple(DateTime, Float64))"}],"data":[[[["2024-03-05T07:00:00Z",1.5],["2024-03-05T08:00:00Z",2]]]]})j");
  auto inner = NewQuery();
  QueryField t, v;
  t.Field = "time.utc";
  v.Field = "quality";
  Filter f;
  f.Domains = {1};
  // The domain filter sits on the inner query only. The outer one has none and still renders,
  // since it reads from this subquery and not from a table.
  inner->Select({t, v}).FromTable("events").Where(f);
  auto ds = std::make_shared<Downsampling>();
  ds->First = t;
  ds->Second = v;
  // The number of points to keep, which appears as the (2) in the function's column name above.
  ds->Number = 2;
  QueryField field;
  field.Downsampling = ds;
  Query q;
  q.Select({field}).FromSubquery(inner, "");
  auto points = series.engine->Exec(kTables, Descriptors(), q);
  ASSERT_TRUE(points) << points.error().Message();
  ASSERT_EQ(points->size(), 2u);
  // The single row holds an array of two pairs, and the second becomes this object. Its keys are
  // the two column names, not the long function name from "meta".
  EXPECT_EQ(*(*points)[1].JSON(), R"({"recognition_quality":2,"time_utc":"2024-03-05T08:00:00Z"})");
}

}  // namespace
}  // namespace zc::data::engine
