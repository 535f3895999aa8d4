// The writer end to end: events published on nats-server land in PostgreSQL.
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/dictionary/catalog.h"
#include "data/queue/client.h"
#include "data/storage/postgres/client.h"
#include "data/writer/service.h"
#include "pg_fixture.h"
#include "support/servers.h"

namespace zc::data::writer {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

class Catalog final : public DictionaryClient {
 public:
  explicit Catalog(std::shared_ptr<storage::SQLConn> c) : c_(std::move(c), storage::Dialect::Postgres) {}
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override { return c_.GetSchemaColumns(); }

 private:
  dictionary::CatalogColumns c_;
};

// The catalog query gives what information_schema.columns gives, over the kinds of relations and
// types an events store can hold, and the writer's types follow from it.
TEST(CatalogColumnsOnPostgres, ReadsWhatTheInformationSchemaGives) {
  Exec("DROP VIEW IF EXISTS cat_v; DROP MATERIALIZED VIEW IF EXISTS cat_mv; DROP TABLE IF EXISTS cat_t, cat_p; "
       "DROP DOMAIN IF EXISTS cat_dom, cat_arrdom; DROP TYPE IF EXISTS cat_mood");
  Exec("CREATE DOMAIN cat_dom AS integer; CREATE DOMAIN cat_arrdom AS integer[]; "
       "CREATE TYPE cat_mood AS ENUM ('calm', 'busy')");
  Exec("CREATE TABLE cat_t (a integer, b bigint, c smallint, d real, e double precision, f text, g varchar(20), "
       "h char(3), i date, j timestamp, k timestamptz, l uuid, m json, n jsonb, o boolean, p numeric(10,2), "
       "q integer[], r cat_dom, s cat_arrdom, u cat_mood, v tsvector, w point, x integer)");
  Exec("ALTER TABLE cat_t DROP COLUMN x");
  Exec("CREATE VIEW cat_v AS SELECT a, f FROM cat_t; CREATE MATERIALIZED VIEW cat_mv AS SELECT b FROM cat_t; "
       "CREATE TABLE cat_p (a integer, t timestamp) PARTITION BY RANGE (t); "
       "CREATE TABLE cat_p1 PARTITION OF cat_p FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')");
  const std::string catalog = dictionary::PostgresColumnsQuery();
  const std::string info =
      "SELECT table_name::text, column_name::text, data_type::text FROM information_schema.columns "
      "WHERE table_schema = current_schema()";
  EXPECT_EQ(QueryText("SELECT count(*) FROM ((" + catalog + " EXCEPT " + info + ") UNION ALL (" + info + " EXCEPT " +
                      catalog + ")) d"),
            "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM (" + catalog + ") c WHERE relname LIKE 'cat!_%' ESCAPE '!'"), "28");

  auto store = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
  ASSERT_TRUE(store);
  auto types = Catalog((*store)->GetConnection()).GetSchemaColumns();
  ASSERT_TRUE(types) << types.error().Message();
  const std::pair<const char*, const char*> cases[] = {
      {"cat_t.a", "Int32"},  {"cat_t.b", "Int64"},      {"cat_t.c", "Int16"},   {"cat_t.d", "Float32"},
      {"cat_t.e", "Float64"}, {"cat_t.g", "String"},    {"cat_t.h", "String"},  {"cat_t.j", "DateTime64"},
      {"cat_t.k", "DateTime64"}, {"cat_t.n", "Json"},   {"cat_t.p", "Float64"}, {"cat_t.r", "Int32"},
      {"cat_v.f", "String"}, {"cat_p.t", "DateTime64"}, {"cat_p1.a", "Int32"},  {"cat_t.q", ""},
      {"cat_t.s", ""},       {"cat_t.u", ""},           {"cat_t.v", ""},        {"cat_t.x", ""},
      {"cat_mv.b", ""}};
  for (const auto& [key, want] : cases) {
    auto it = types->find(key);
    EXPECT_EQ(it == types->end() ? "" : it->second, want) << key;
  }
  Exec("DROP VIEW cat_v; DROP MATERIALIZED VIEW cat_mv; DROP TABLE cat_t, cat_p; DROP DOMAIN cat_dom, cat_arrdom; "
       "DROP TYPE cat_mood");
}

struct NoMetrics final : MetricsRegisterer {
  void RegisterBatchProcessingDuration(const Error& err, std::chrono::nanoseconds) override { failed += err ? 1 : 0; }
  void RegisterError() override {}
  void RegisterEvent() override {}
  std::atomic<int> failed{0};
};

bool WaitFor(const std::function<bool()>& cond, int ms = 15000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct Rig {
  std::string subject = fmt::format("zd.events.pgtest.{}.{}", ::getpid(), std::rand());
  std::shared_ptr<storage::postgres::Client> store;
  std::shared_ptr<NoMetrics> metrics = std::make_shared<NoMetrics>();
  std::unique_ptr<queue::Client> pub;
  queue::Config qc;
  Rig() {
    Exec("DROP TABLE IF EXISTS events, alerts");
    Exec("CREATE TABLE events (type text, seq bigint, domain__id bigint, team__id text, time_utc timestamp)");
    Exec("CREATE TABLE alerts (type text, seq bigint, domain__id bigint, team__id text, time_utc timestamp)");
    auto s = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
    EXPECT_TRUE(s);
    store = *s;
    qc.HostName = "test";
    qc.JetStreamURLs = {zc::testing::NatsURL()};
    auto p = qc.NewClient("zd-supplier", subject, false);
    EXPECT_TRUE(p);
    pub = std::move(*p);
  }
  std::unique_ptr<Service> Writer(int64_t batch, std::chrono::milliseconds period) {
    auto sub = qc.NewClient("zd-writer-pgtest", subject, true);
    EXPECT_TRUE(sub);
    Options o;
    o.batch_size = batch;
    o.batch_flush_period = period;
    o.retry.first_pause = std::chrono::milliseconds(200);
    return std::make_unique<Service>(BatchWriterOf(store), SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub))),
                                     metrics, std::make_shared<Catalog>(store->GetConnection()), o);
  }
  void Publish(int from, int to, int events) {
    for (int m = from; m < to; ++m) {
      std::string list;
      for (int i = 0; i < events; ++i) {
        list += fmt::format(R"({}{{"type":"{}","seq":{},"time_utc":"2024-03-05T07:08:09.5","extra":"dropped"}})",
                            i ? "," : "", i % 2 ? "alert" : "motion", m * 100 + i);
      }
      auto body = fmt::format(R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":[{}],"account_number":""}})", list);
      ASSERT_FALSE(pub->PublishEvent(Context(), body));
    }
  }
  int Rows() { return std::stoi(QueryText("SELECT (SELECT count(*) FROM events) + (SELECT count(*) FROM alerts)")); }
};

TEST(WriterOnPostgres, EventsLandRetriedAndFlushedAtStop) {
  Rig rig;
  auto w = rig.Writer(8, std::chrono::milliseconds(200));
  ASSERT_FALSE(w->Start());
  rig.Publish(0, 20, 5);
  ASSERT_TRUE(WaitFor([&] { return rig.Rows() == 100; })) << rig.Rows();
  EXPECT_EQ(QueryText("SELECT count(DISTINCT seq) FROM alerts"), "40");
  EXPECT_EQ(QueryText("SELECT domain__id || '/' || team__id || '/' || time_utc FROM events WHERE seq = 0"),
            "7/t-1/2024-03-05 07:08:09.5");

  // A transient database error: the flush is tried again and its rows are written once.
  Exec("ALTER TABLE events ADD CONSTRAINT refuse_rows CHECK (false) NOT VALID");
  std::thread lift([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Exec("ALTER TABLE events DROP CONSTRAINT refuse_rows");
  });
  rig.Publish(20, 28, 5);
  ASSERT_TRUE(WaitFor([&] { return rig.Rows() == 140; })) << rig.Rows();
  lift.join();
  EXPECT_GE(rig.metrics->failed.load(), 1);
  w->Stop();

  // Buffered messages are written at stop.
  auto slow = rig.Writer(50, std::chrono::hours(1));
  ASSERT_FALSE(slow->Start());
  rig.Publish(28, 33, 2);
  ASSERT_TRUE(WaitFor([&] { return slow->Buffered() == 5; }));
  EXPECT_EQ(rig.Rows(), 140);
  slow->Stop();
  EXPECT_EQ(rig.Rows(), 150);
  EXPECT_EQ(QueryText("SELECT count(*) - count(DISTINCT seq) FROM events"), "0");
}

// A UUID passes the writer in each of its usual text forms (statuses of pushed events name their
// event so, as the loader wrote it): each is stored, as the one UUID it names, beside the rows of
// the other messages of the batch.
TEST(WriterOnPostgres, UUIDsInEachOfTheirTextFormsAreStored) {
  Rig rig;
  Exec("DROP TABLE IF EXISTS statuses");
  Exec("CREATE TABLE statuses (type text, seq bigint, domain__id bigint, team__id text, event_id uuid, "
       "time_utc timestamp)");
  const char* forms[] = {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                         "{7c9e6679-7425-40de-944b-e07fc1f90ae7}", "7c9e6679742540de944be07fc1f90ae7",
                         "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", "URN:UUID:7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                         "(7c9e6679-7425-40de-944b-e07fc1f90ae7)"};
  auto w = rig.Writer(static_cast<int64_t>(std::size(forms)) + 1, std::chrono::milliseconds(200));
  ASSERT_FALSE(w->Start());
  for (size_t i = 0; i < std::size(forms); ++i) {
    auto body = fmt::format(R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":[{{"type":"status","seq":{},)"
                            R"("event_id":"{}","time_utc":"2024-03-05T07:08:09"}}],"account_number":""}})",
                            i, forms[i]);
    ASSERT_FALSE(rig.pub->PublishEvent(Context(), body));
  }
  rig.Publish(100, 101, 1);
  ASSERT_TRUE(WaitFor([&] {
    return QueryText("SELECT count(*) FROM statuses") == std::to_string(std::size(forms)) && rig.Rows() == 1;
  })) << QueryText("SELECT count(*) FROM statuses") << " statuses, " << rig.Rows() << " events";
  for (size_t i = 0; i < std::size(forms); ++i) {
    EXPECT_EQ(QueryText(fmt::format("SELECT event_id::text FROM statuses WHERE seq = {}", i)),
              "7c9e6679-7425-40de-944b-e07fc1f90ae7")
        << forms[i];
  }
  w->Stop();
  Exec("DROP TABLE statuses");
}

}  // namespace
}  // namespace zc::data::writer
