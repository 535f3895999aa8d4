// The writer end to end: events published on nats-server land in PostgreSQL.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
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
  // wrap: what the writer subscribes through, given the queue client's subscriber.
  std::unique_ptr<Service> Writer(
      int64_t batch, std::chrono::milliseconds period,
      const std::function<std::shared_ptr<QueueSubscriber>(std::shared_ptr<QueueSubscriber>)>& wrap = {}) {
    auto sub = qc.NewClient("zd-writer-pgtest", subject, true);
    EXPECT_TRUE(sub);
    Options o;
    o.batch_size = batch;
    o.batch_flush_period = period;
    o.retry.first_pause = std::chrono::milliseconds(200);
    auto subscriber = SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub)));
    if (wrap) subscriber = wrap(std::move(subscriber));
    return std::make_unique<Service>(BatchWriterOf(store), std::move(subscriber), metrics,
                                     std::make_shared<Catalog>(store->GetConnection()), o);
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

// The subscription with each message's settlements recorded by the "seq" of its first event, then
// passed on as the writer gave them.
class RecordedSettlements final : public queue::Subscriber {
 public:
  explicit RecordedSettlements(std::shared_ptr<queue::Subscriber> s) : s_(std::move(s)) {}

  Error Subscribe(const Context& ctx, int64_t batch_size, queue::MessageHandlerFunc handler) override {
    return s_->Subscribe(ctx, batch_size, std::move(handler));
  }
  Error SubscribeDeferred(int64_t batch_size, queue::Settlement settlement, queue::DeferredHandlerFunc handler) override {
    return s_->SubscribeDeferred(batch_size, settlement, [this, h = std::move(handler)](std::string_view body,
                                                                                         zc::queue::Delivery& d) {
      const auto at = body.find(R"("seq":)");
      const int seq = at == std::string_view::npos ? -1 : std::atoi(std::string(body.substr(at + 6, 12)).c_str());
      auto held = std::make_shared<Held>(Held{this, seq, std::move(d)});
      zc::queue::Delivery recorded(&kOps, held.get(), held);
      return h(body, recorded);
    });
  }
  void StopListening() override { s_->StopListening(); }
  Error Unsubscribe() override { return s_->Unsubscribe(); }

  // The settlements of the message: "a" for an acknowledgement, "f" for a failure, in order.
  std::string Of(int seq) {
    std::lock_guard l(mu_);
    return settled_[seq];
  }

 private:
  struct Held {
    RecordedSettlements* owner;
    int seq;
    zc::queue::Delivery d;
  };
  static Held& H(void* msg) { return *static_cast<Held*>(msg); }
  void Note(int seq, char what) {
    std::lock_guard l(mu_);
    settled_[seq].push_back(what);
  }
  static void Ack(void* msg, void*) {
    H(msg).owner->Note(H(msg).seq, 'a');
    H(msg).d.Ack();
  }
  static void Failed(void* msg, void*, const Error& err) {
    H(msg).owner->Note(H(msg).seq, 'f');
    H(msg).d.Fail(err);
  }
  static void Progress(void* msg, void*) { H(msg).d.InProgress(); }
  static void Release(void* msg, void*) { zc::queue::Delivery back(std::move(H(msg).d)); }
  static uint64_t Delivered(void* msg) { return H(msg).d.NumDelivered(); }
  static uint64_t Sequence(void* msg) { return H(msg).d.StreamSequence(); }
  static constexpr zc::queue::detail::DeliveryOps kOps{Ack, Failed, Progress, Release, Delivered, Sequence};

  std::shared_ptr<queue::Subscriber> s_;
  std::mutex mu_;
  std::map<int, std::string> settled_;
};

// One event of a batch holds a value that its column takes in the writer's eyes but the database
// refuses: the batch's other messages are written all the same (once each), the refused one is
// given back to the queue until its deliveries run out, and the writer goes on with the next ones.
TEST(WriterOnPostgres, AnEventTheDatabaseRefusesKeepsNoOtherEventOfItsBatchOut) {
  struct Case {
    const char* what;
    const char* column;  // added to the events table
    const char* good;    // the value of the other messages
    const char* refused;
  };
  const Case cases[] = {
      {"a JSON text holding an escaped NUL", "details jsonb", R"({"a":"b"})", R"({"a":"\u0000"})"},
      {"a text longer than its column", "code varchar(8)", R"("ABC")", R"("ABCDEFGHIJ")"},
      {"a number beyond its column's precision", "amount numeric(5,2)", "12.5", "123456.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Exec(fmt::format("ALTER TABLE events ADD COLUMN {}", c.column));
    const std::string name = std::string(c.column).substr(0, std::string(c.column).find(' '));
    auto publish = [&](int from, int to, int refused) {
      for (int m = from; m < to; ++m) {
        auto body = fmt::format(
            R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":[{{"type":"motion","seq":{},"{}":{}}}],)"
            R"("account_number":""}})",
            m, name, m == refused ? c.refused : c.good);
        ASSERT_FALSE(rig.pub->PublishEvent(Context(), body));
      }
    };
    // All of them wait in the queue, so that the writer takes them as one batch.
    publish(0, 12, 4);
    std::shared_ptr<RecordedSettlements> settled;
    auto w = rig.Writer(12, std::chrono::milliseconds(200), [&](std::shared_ptr<QueueSubscriber> s) {
      settled = std::make_shared<RecordedSettlements>(std::move(s));
      return settled;
    });
    ASSERT_FALSE(w->Start());
    EXPECT_TRUE(WaitFor([&] { return rig.Rows() == 11; }, 30000)) << rig.Rows();
    EXPECT_EQ(QueryText("SELECT count(*) FROM events WHERE seq = 4"), "0");
    // Each other message acknowledged once, as its rows were committed; the refused one failed.
    EXPECT_TRUE(WaitFor([&] { return settled->Of(4).starts_with("f"); })) << settled->Of(4);
    // A message's acknowledgement follows the commit of its rows: wait until each is settled.
    EXPECT_TRUE(WaitFor([&] {
      for (int m = 0; m < 12; ++m) {
        if (m != 4 && settled->Of(m).empty()) return false;
      }
      return true;
    }));
    for (int m = 0; m < 12; ++m) {
      if (m != 4) EXPECT_EQ(settled->Of(m), "a") << m;
    }
    // The refused message does not stop the writer: later ones are written.
    publish(12, 15, -1);
    EXPECT_TRUE(WaitFor([&] { return rig.Rows() == 14; }, 30000)) << rig.Rows();
    w->Stop();
    EXPECT_EQ(QueryText("SELECT count(*) - count(DISTINCT seq) FROM events"), "0");
  }
}

}  // namespace
}  // namespace zc::data::writer
