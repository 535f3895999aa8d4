// The query engine on a real PostgreSQL events store: the event tables as the start-up's
// migrations make them, a generated fixture of two tenants' events, and the query table, each
// query's rows compared with those of its hand-written SQL. The same table pins the ClickHouse and
// TimescaleDB texts in golden files (written anew with ZC_UPDATE_GOLDEN set).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "data/engine/runner.h"
#include "../render_fixture.h"
#include "events_world.h"
#include "pg_fixture.h"
#include "query_table.h"

namespace zc::data::engine::testing {
namespace {

EventsWorld& World() {
  static EventsWorld world = [] {
    auto w = MigratedWorld(zc::data::testing::DatabaseURL());
    if (!w) throw std::runtime_error(w.error().Message());
    zc::data::testing::Exec(FixtureSQL());
    return std::move(*w);
  }();
  return world;
}

// The store's client with a record of the statements its connection ran.
class RecordingClient final : public storage::EventsStorageClient {
 public:
  explicit RecordingClient(std::shared_ptr<storage::EventsStorageClient> inner)
      : inner_(std::move(inner)), conn_(std::make_shared<Conn>(inner_->GetConnection(), sent, sent_mu)) {}
  Error BulkInsert(const std::vector<storage::Item>& items) override { return inner_->BulkInsert(items); }
  Error Close() override { return inner_->Close(); }
  Error CreateMaterializedView(std::string_view v, std::string_view s) override { return inner_->CreateMaterializedView(v, s); }
  Error CreateTable(std::string_view t, std::string_view e, std::string_view s) override { return inner_->CreateTable(t, e, s); }
  Error CreateView(std::string_view v, std::string_view s) override { return inner_->CreateView(v, s); }
  Error DropView(std::string_view s) override { return inner_->DropView(s); }
  std::shared_ptr<storage::SQLConn> GetConnection() override { return conn_; }
  std::string GetName() const override { return inner_->GetName(); }
  storage::RowsScanFunc GetRowsScanFunc() const override { return inner_->GetRowsScanFunc(); }
  Error Insert(const std::vector<std::string>& c, const std::vector<storage::Value>& v, std::string_view t) override {
    return inner_->Insert(c, v, t);
  }
  std::string SetVarsPlaceholders(std::string_view s, int n) const override { return inner_->SetVarsPlaceholders(s, n); }

  // Statements of queries run on several threads at once are recorded under the lock.
  std::mutex sent_mu;
  std::vector<std::string> sent;

 private:
  class Conn final : public storage::SQLConn {
   public:
    Conn(std::shared_ptr<storage::SQLConn> inner, std::vector<std::string>& sent, std::mutex& mu)
        : inner_(std::move(inner)), sent_(sent), mu_(mu) {}
    Result<int64_t> Exec(const Context& ctx, std::string_view sql, const std::vector<storage::Value>& args) override {
      Record(sql);
      return inner_->Exec(ctx, sql, args);
    }
    Result<storage::ResultSet> Query(const Context& ctx, std::string_view sql, const std::vector<storage::Value>& args) override {
      Record(sql);
      return inner_->Query(ctx, sql, args);
    }

   private:
    void Record(std::string_view sql) {
      std::lock_guard l(mu_);
      sent_.emplace_back(sql);
    }
    std::shared_ptr<storage::SQLConn> inner_;
    std::vector<std::string>& sent_;
    std::mutex& mu_;
  };
  std::shared_ptr<storage::EventsStorageClient> inner_;
  std::shared_ptr<Conn> conn_;
};

std::shared_ptr<RecordingClient>& Recorder() {
  static auto client = std::make_shared<RecordingClient>(World().store);
  return client;
}

QueryEngine& Engine() {
  static std::shared_ptr<QueryEngine> engine = [] {
    auto e = QueryEngine::New(Recorder(), Dialect::Postgres);
    if (!e) throw std::runtime_error(e.error().Message());
    return *e;
  }();
  return *engine;
}

std::vector<std::string> Canonical(const Rows& rows, bool ordered) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto json = r.JSON();
    out.push_back(json ? *json : "?");
  }
  if (!ordered) std::sort(out.begin(), out.end());
  return out;
}

// The first column of the first row of sql on a store's connection, as text.
std::string QueryTextOf(storage::EventsStorageClient& store, const std::string& sql) {
  auto rs = store.GetConnection()->Query(Context(), sql, {});
  if (!rs || rs->Rows.empty() || rs->Rows[0].empty()) return rs ? "" : rs.error().Message();
  return cast::TryString(rs->Rows[0][0]).value_or("");
}

Rows HandRows(const std::string& sql) {
  auto rs = World().store->GetConnection()->Query(Context(), sql, {});
  EXPECT_TRUE(rs) << sql << ": " << (rs ? "" : rs.error().Message());
  if (!rs) return {};
  auto rows = World().store->GetRowsScanFunc()(*rs);
  EXPECT_TRUE(rows);
  return rows ? *rows : Rows{};
}

TEST(EngineOnPostgres, EveryQueryOfTheTableGivesTheRowsOfItsHandWrittenSQL) {
  const auto table = QueryTable();
  ASSERT_GT(table.size(), 50u);
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto q = c.query();
    auto got = Engine().Exec(World().tables, World().descriptors, *q);
    auto preview = Engine().GetQueryPreview(World().tables, World().descriptors, *q);
    if (!got) {
      ADD_FAILURE() << got.error().Message() << "\n" << (preview ? preview->text : preview.error().Message());
      continue;
    }
    const Rows want = HandRows(c.sql);
    ASSERT_FALSE(want.empty()) << "the fixture has rows for " << c.sql;
    EXPECT_EQ(Canonical(*got, c.ordered), Canonical(want, c.ordered))
        << "engine: " << (preview ? preview->text : "") << "\nhand: " << c.sql;
  }
}

// TimescaleDB keeps the event time as a timestamp with time zone (PostgreSQL without one): the same
// events in tables of TimescaleDB's column types, read through the TimescaleDB builder, give every
// query of the table the rows its hand-written SQL gives on them. The hours, dates
// and times of a result time zone were read twice shifted by the zone's offset there ("dates and
// hours in Tokyo" 18 hours behind). The toolkit's lttb is TimescaleDB's own: downsampling is left
// out.
TEST(EngineOnTimescaleTables, EveryQueryOfTheTableGivesTheRowsOfItsHandWrittenSQL) {
  (void)World();
  zc::data::testing::Exec("DROP SCHEMA IF EXISTS ts CASCADE; CREATE SCHEMA ts");
  std::vector<std::string> tables = storage::EventTables();
  tables.push_back("statuses");
  for (const auto& t : tables) {
    if (zc::data::testing::QueryText(fmt::format("SELECT to_regclass('public.{}') IS NOT NULL", t)) != "t") continue;
    zc::data::testing::Exec(fmt::format("CREATE TABLE ts.{0} AS SELECT * FROM public.{0}", t));
    // TimescaleDB's analyzer events keep a timestamp without time zone.
    if (t != "analyzer_events") zc::data::testing::Exec(fmt::format("ALTER TABLE ts.{} ALTER COLUMN time_utc TYPE timestamptz", t));
  }
  const std::string& url = zc::data::testing::DatabaseURL();
  auto store = storage::postgres::NewTimescaleEventsStorageClientWithPool(
      url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3Dts,public", 0, std::nullopt,
      std::chrono::milliseconds(0));
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_EQ(QueryTextOf(**store, "SELECT pg_typeof(time_utc)::text FROM events LIMIT 1"), "timestamp with time zone");
  auto engine = QueryEngine::New(*store, Dialect::Timescale);
  ASSERT_TRUE(engine) << engine.error().Message();
  size_t compared = 0;
  for (const auto& c : QueryTable()) {
    SCOPED_TRACE(c.name);
    auto q = c.query();
    auto preview = (*engine)->GetQueryPreview(World().tables, World().descriptors, *q);
    ASSERT_TRUE(preview) << preview.error().Message();
    if (preview->text.find("lttb(") != std::string::npos) continue;
    auto got = (*engine)->Exec(World().tables, World().descriptors, *q);
    if (!got) {
      ADD_FAILURE() << got.error().Message() << "\n" << preview->text;
      continue;
    }
    // The hand-written SQL on the same tables, read as the TimescaleDB client reads (numbers held
    // as text come as numbers).
    auto hand = (*store)->GetConnection()->Query(Context(), c.sql, {});
    ASSERT_TRUE(hand) << c.sql << ": " << hand.error().Message();
    auto want = (*store)->GetRowsScanFunc()(*hand);
    ASSERT_TRUE(want);
    ASSERT_FALSE(want->empty()) << "the fixture has rows for " << c.sql;
    ++compared;
    EXPECT_EQ(Canonical(*got, c.ordered), Canonical(*want, c.ordered))
        << "engine: " << preview->text << "\nhand: " << c.sql;
  }
  EXPECT_GT(compared, 50u);
}

TEST(EngineOnPostgres, QueriesRunConcurrentlyOnOneEngine) {
  const auto table = QueryTable();
  std::vector<std::vector<std::string>> want;
  for (const auto& c : table) want.push_back(Canonical(HandRows(c.sql), c.ordered));
  std::mutex mu;
  std::vector<std::string> mismatches;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < table.size(); i += 2) {
        auto q = table[i].query();
        auto got = Engine().Exec(World().tables, World().descriptors, *q);
        if (got) {
          const auto rows = Canonical(*got, table[i].ordered);
          if (rows == want[i]) continue;
          // A period that ends now ("last 7 days") has moved on since the hand-written rows were
          // read, seconds ago on a loaded host, and may have passed a row: read them again.
          if (rows == Canonical(HandRows(table[i].sql), table[i].ordered)) continue;
        }
        std::lock_guard lock(mu);
        mismatches.push_back(table[i].name + ": " + (got ? "other rows" : got.error().Message()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<std::string>{});
}

TEST(EngineOnPostgres, ScopeRefusalsPlaceholdersPreviewsAndServerErrors) {
  // A query on audit events without the caller's team does not run.
  Filter no_team;
  no_team.Domains = {1, 2};
  Query audit;
  audit.FromTable("audit_events").Where(no_team);
  auto refused = Engine().Exec(World().tables, World().descriptors, audit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "build SQL statement: no tenant scope for table audit_events");
  EXPECT_TRUE(Is(refused.error(), ErrNoTenantScope()));

  // Three values run as $1, $2, $3; the preview writes them in.
  Filter f;
  f.TeamID = kTeamA;
  f.Domains = {1, 2};
  Clause c;
  c.Field = "camera";
  c.Operation = "eq";
  c.Value = Value("cam3");
  f.Clauses = {c};
  Query q;
  QueryField n;
  n.Field = "event.id";
  n.Alias = "@n";
  n.AggregationFunc = "count";
  q.Select({n}).FromTable("events").Where(f);
  Recorder()->sent.clear();
  auto rows = Engine().Exec(World().tables, World().descriptors, q);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(Recorder()->sent.size(), 1u);
  EXPECT_EQ(Recorder()->sent[0],
            "SELECT count(\"id\") AS n FROM events WHERE events.\"domain__id\" IN ($1,$2) AND events.\"camera_id\"=$3");
  auto preview = Engine().GetQueryPreview(World().tables, World().descriptors, q);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text,
            "SELECT count(\"id\") AS n FROM events WHERE events.\"domain__id\" IN (1,2) AND events.\"camera_id\"='cam3'");
  EXPECT_EQ(preview->args.size(), 3u);

  // No rows: an empty list.
  c.Value = Value("no such camera");
  f.Clauses = {c};
  Query none;
  none.Select({F("camera")}).FromTable("events").Where(f);
  auto empty = Engine().Exec(World().tables, World().descriptors, none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The server refuses: its own message, and the statement with its values.
  Query bad;
  bad.Select({F("@no_such_column")}).FromTable("events").Where(f);
  auto err = Engine().Exec(World().tables, World().descriptors, bad);
  ASSERT_FALSE(err);
  auto qe = As<QueryError>(err.error());
  ASSERT_TRUE(qe) << err.error().Message();
  EXPECT_EQ(err.error().Message(), "column \"no_such_column\" does not exist");
  EXPECT_EQ(qe->QueryPreview,
            "SELECT \"no_such_column\" FROM events WHERE events.\"domain__id\" IN (1,2) AND events.\"camera_id\"='no such "
            "camera'");

  // A store that cannot be reached: no server message.
  auto closed = storage::postgres::NewEventsStorageClientWithPool(zc::data::testing::DatabaseURL(), "", 0, std::nullopt);
  ASSERT_TRUE(closed);
  auto dead = QueryEngine::New(*closed, Dialect::Postgres);
  ASSERT_TRUE(dead);
  (void)(*closed)->Close();
  auto lost = (*dead)->Exec(World().tables, World().descriptors, q);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("execute query: ")) << lost.error().Message();
  EXPECT_FALSE(As<QueryError>(lost.error()));
  auto lost_latest = (*dead)->GetLatestEventsTime(1);
  ASSERT_FALSE(lost_latest);
  EXPECT_TRUE(lost_latest.error().Message().starts_with("execute latest events time query: "));
}

// A session the server ends under a query (an administrator's pg_terminate_backend, or a restart
// of the database, which ends every session so) says nothing of the query: it is no refusal of the
// statement (a QueryError, which the query service answers 400 as the caller's mistake) but the
// store's absence, read as such by the store itself. The query waits on a lock while its session
// is ended, so that the end comes while it runs.
TEST(EngineOnPostgres, ASessionTheServerEndsUnderAQueryIsNoRefusalOfIt) {
  (void)Engine();
  Filter f;
  f.TeamID = kTeamA;
  f.Domains = {1, 2};
  Query q;
  q.Select({F("event.id", "@n", "count")}).FromTable("events").Where(f);
  struct Way {
    std::string name;
    std::function<Error()> run;
  };
  const std::vector<Way> ways{
      {"rows", [&] { auto r = Engine().Exec(World().tables, World().descriptors, q); return r ? Error() : r.error(); }},
      {"streamed", [&] { return Engine().Stream(World().tables, World().descriptors, q, 100, [](Rows&) { return Error(); }); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto holder = zc::data::testing::Admin()->Acquire(Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    Error locked = (*holder)->RunScript(Context(), "BEGIN; LOCK TABLE events IN ACCESS EXCLUSIVE MODE");
    ASSERT_FALSE(locked) << locked.Message();
    Error err;
    std::thread running([&] { err = way.run(); });
    // The query's session, once it waits for the lock, is ended.
    bool ended = false;
    for (int look = 0; !ended && look < 3000; ++look) {
      ended = zc::data::testing::QueryText(
                  "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock' AND query LIKE '%FROM events%'") == "1";
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE((*holder)->RunScript(Context(), "ROLLBACK"));
    holder->Reset();
    running.join();
    ASSERT_TRUE(ended) << "the query never waited for the lock";
    ASSERT_TRUE(err) << "the query ran in an ended session";
    EXPECT_FALSE(As<QueryError>(err)) << err.Message();
    EXPECT_TRUE(World().store->Unavailable(err)) << err.Message();
  }
  // The store serves the next query.
  EXPECT_TRUE(Engine().Exec(World().tables, World().descriptors, q));
}

// A text to match is the user's text, never a pattern, on both dialects of PostgreSQL: what a
// regular expression would read as one (an unbalanced group, a bad range, a lone backslash, a
// repetition out of order, nested quantifiers, a back-reference, a director) matches only itself,
// ignoring case. A NUL byte, which no PostgreSQL text holds, and a text beyond the bound are the
// query's fault and refused before the store is asked; bytes the store refuses (invalid UTF-8) are
// its refusal of the statement. The store has one connection, and each case runs after the one
// before it failed or not: none leaves it unfit for the next.
TEST(EngineOnPostgres, TextsToMatchMatchOnlyThemselvesAndOnesTheStoreCannotTakeAreRefused) {
  (void)World();
  const std::string at_bound(kMaxMatchedTextBytes, 'a');
  const std::vector<std::string> plates{"(",   "[a-",     "\\",    "a{2,1}", "(a+)+$", "x\\1x", "aaaa",
                                        "AA{2}", "***:x", "zz",  "A.B",    "AXB",    at_bound};
  std::string values;
  for (size_t i = 0; i < plates.size(); ++i) {
    std::string quoted;
    for (char ch : plates[i]) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    values += fmt::format("{}('{}', 1, 'detector', now(), md5('matched-{}')::uuid, '{}')", i ? ", " : "", kTeamA, i, quoted);
  }
  zc::data::testing::Exec("DROP SCHEMA IF EXISTS matched CASCADE; CREATE SCHEMA matched; "
                          "CREATE TABLE matched.events (LIKE public.events INCLUDING DEFAULTS); "
                          "INSERT INTO matched.events (team__id, domain__id, type, time_utc, id, detector_lpr_plate) "
                          "VALUES " + values);
  const std::string& url = zc::data::testing::DatabaseURL();
  config::PoolConfig one;
  one.MaxOpenConns = 1;
  one.MaxIdleConns = 1;
  auto store = storage::postgres::NewEventsStorageClientWithPool(
      url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3Dmatched,public", "", 0, one);
  ASSERT_TRUE(store) << store.error().Message();
  auto L = [](std::vector<Value> items) { return List(std::move(items)); };
  using Plates = std::vector<std::string>;
  struct Case {
    std::string op;
    Value value;
    Plates want;          // the plates matched, in order; or
    std::string refused;  // the refusal's message
    bool by_store = false;
  };
  const std::vector<Case> cases{
      {"contains", Value("("), {"(", "(a+)+$"}},
      {"contains", Value("[a-"), {"[a-"}},
      {"contains", Value("\\"), {"\\", "x\\1x"}},
      {"contains", Value("a{2,1}"), {"a{2,1}"}},
      {"contains", Value("(a+)+$"), {"(a+)+$"}},
      {"contains", Value("\\1"), {"x\\1x"}},
      {"contains", Value("a{2}"), {"AA{2}"}},
      {"contains", Value("***:"), {"***:x"}},
      {"contains", Value("a.b"), {"A.B"}},
      {"contains", Value(std::string("zz\0(", 4)), {}, "a text value holds a NUL byte, which PostgreSQL cannot store"},
      {"eq", Value(std::string("zz\0", 3)), {}, "a text value holds a NUL byte, which PostgreSQL cannot store"},
      {"contains", Value("\xff("), {}, "invalid byte sequence for encoding \"UTF8\": 0xff", true},
      {"notcontains", Value("a"), {"(", "***:x", "\\", "x\\1x", "zz"}},
      {"containsor", L({Value("[a-"), Value("a{2,1}")}), {"[a-", "a{2,1}"}},
      {"containsand", L({Value("("), Value("+)")}), {"(a+)+$"}},
      {"containsor", L({Value("zz"), Value(std::string("x\0", 2))}), {}, "a text value holds a NUL byte, which PostgreSQL cannot store"},
      {"contains", Value(at_bound), {at_bound}},
      {"contains", Value(at_bound + "a"), {}, fmt::format("text to match too long: at most {} bytes", kMaxMatchedTextBytes)},
      {"containsor", L({Value("zz"), Value(std::string(100'000, 'a'))}), {},
       fmt::format("text to match too long: at most {} bytes", kMaxMatchedTextBytes)},
      {"eq", Value("zz"), {"zz"}},
  };
  for (auto [dialect, name] : {std::pair{Dialect::Postgres, "postgres"}, std::pair{Dialect::Timescale, "timescale"}}) {
    auto engine = QueryEngine::New(*store, dialect);
    ASSERT_TRUE(engine) << engine.error().Message();
    for (const auto& c : cases) {
      const std::string shown = c.value.As<std::string>() ? *c.value.As<std::string>() : loose::ToJSON(c.value).value_or("?");
      SCOPED_TRACE(fmt::format("{} {} {:?}", name, c.op, shown.substr(0, 40)));
      Filter f;
      f.TeamID = kTeamA;
      f.Domains = {1};
      f.Clauses = {C("detector.lpr.plate", c.op, c.value)};
      Query q;
      q.Select({F("detector.lpr.plate", "@p")}).FromTable("events").Where(f);
      auto rows = (*engine)->Exec(World().tables, World().descriptors, q);
      if (!c.refused.empty()) {
        if (rows) {
          ADD_FAILURE() << "ran, " << rows->size() << " rows";
          continue;
        }
        if (c.by_store) {
          EXPECT_TRUE(As<QueryError>(rows.error())) << rows.error().Message();
        } else {
          EXPECT_TRUE(As<StatementError>(rows.error())) << rows.error().Message();
        }
        EXPECT_NE(rows.error().Message().find(c.refused), std::string::npos) << rows.error().Message().substr(0, 300);
        continue;
      }
      if (!rows) {
        ADD_FAILURE() << rows.error().Message().substr(0, 300);
        continue;
      }
      Plates got;
      for (const auto& r : *rows) got.push_back(r.GetFieldAsString("p"));
      std::sort(got.begin(), got.end());
      Plates want = c.want;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

// Pages read one after another, each with its offset, hold every row of the answer exactly once,
// also where the request's sort items leave thousands of rows equal: PostgreSQL sorted the equal
// rows anew for each page (a top-N sort bounded by the page's end, in parallel workers), so that
// such pages skipped some events and showed others twice. A page of the status view, and one of
// groups, likewise.
TEST(EngineOnPostgres, PagesOfAnOrderWithTiesHoldEveryRowOnce) {
  (void)World();
  constexpr int kRows = 20000, kCameras = 2000, kPage = 1000;
  constexpr const char* kTeamC = "cccccccc-0000-4000-8000-000000000003";
  zc::data::testing::Exec(fmt::format(
      "INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, object_class) "
      "SELECT '{}', 9, 'detector', 'People', timestamp '2024-05-10 12:00:00', md5('tie' || g)::uuid, 'cam' || (g % {}), "
      "'class' || (g % 4) FROM generate_series(1, {}) g; ANALYZE events",
      kTeamC, kCameras, kRows));
  Filter scope;
  scope.TeamID = kTeamC;
  scope.Domains = {9};
  const struct {
    const char* name;
    std::vector<QueryField> fields;
    std::vector<std::string> groups;
    std::vector<Sort> order;
    const char* key;  // the column that names a row
    int rows;
  } cases[] = {
      {"four classes", {F("event.id"), F("event.object.class")}, {}, {Sort{"event.object.class", false, false}}, "id", kRows},
      {"one time for all", {F("event.id"), F("time.utc")}, {}, {Sort{"time.utc", true, false}}, "id", kRows},
      // Read through the status view, whose rows have no place of their own.
      {"statuses none has", {F("event.id"), F("status.event.id")}, {}, {Sort{"status.event.id", false, false}}, "id", kRows},
      {"cameras of equal counts",
       {F("camera"), F("event.id", "@n", "count")},
       {"camera"},
       {Sort{"@n", true, false}},
       "camera_id",
       kCameras},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> seen;
    int read = 0;
    for (int offset = 0; offset <= c.rows; offset += kPage) {
      Query q;
      q.Select(c.fields).FromTable("events").Where(scope).OrderBy(c.order).Limit(kPage).Offset(offset);
      if (!c.groups.empty()) q.GroupBy(c.groups);
      auto rows = Engine().Exec(World().tables, World().descriptors, q);
      ASSERT_TRUE(rows) << rows.error().Message();
      for (const auto& r : *rows) ++seen[r.GetFieldAsString(c.key)];
      read += static_cast<int>(rows->size());
      if (rows->size() < static_cast<size_t>(kPage)) break;
    }
    EXPECT_EQ(read, c.rows);
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.rows)) << "rows on no page: " << c.rows - static_cast<int>(seen.size());
    int twice = 0;
    for (const auto& [key, n] : seen) twice += n > 1;
    EXPECT_EQ(twice, 0) << "rows on more than one page";
  }
}

TEST(EngineOnPostgres, LatestEventTimesOfADomain) {
  Recorder()->sent.clear();
  auto rows = Engine().GetLatestEventsTime(1);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(Recorder()->sent.size(), 1u);
  const std::string& sent = Recorder()->sent[0];
  for (int i = 1; i <= 7; ++i) EXPECT_NE(sent.find(fmt::format("domain__id = ${}", i)), std::string::npos) << sent;
  EXPECT_EQ(sent.find('?'), std::string::npos);
  EXPECT_NE(sent.find("\n\t\t\tSELECT\n\t\t\t\tdomain__id,\n\t\t\t\ttype,\n\t\t\t\tMAX(time_utc) AS latest_event_time_utc\n\t\t\tFROM "
                      "analyzer_events\n\t\t\tWHERE domain__id = $7\n\t\t\tGROUP BY\n\t\t\t\tdomain__id,\n\t\t\t\ttype"),
            std::string::npos)
      << sent;
  EXPECT_EQ(Canonical(*rows, false),
            Canonical(HandRows("SELECT domain__id, type, max(time_utc) AS latest_event_time_utc FROM (SELECT domain__id, type, "
                               "time_utc FROM events UNION ALL SELECT domain__id, type, time_utc FROM alerts UNION ALL SELECT "
                               "domain__id, type, time_utc FROM audit_events) t WHERE domain__id = 1 GROUP BY 1, 2"),
                      false));
  auto none = Engine().GetLatestEventsTime(99);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(EnginePreview, ValuesWrittenInPlaceOfThePlaceholders) {
  const auto at = *Time::Date(2024, 3, 1, 5, 30, 7);
  EXPECT_EQ(PreviewText("a=? AND b=? AND c=? AND d=? AND e IN (?,?) AND f=? AND g=?",
                        {Value(int64_t{5}), Value(5.0), Value("abc"), Value(loose::DateTime{at, 3 * 3600}), Value(true),
                         Value(), Value(loose::Bytes{'x', 'y'}), Value(uint8_t{7})}),
            "a=5 AND b=5.000000 AND c='abc' AND d='2024-03-01 08:30:07' AND e IN (true,<nil>) AND f='xy' AND g=7");
  // A "?" inside a value written in is not taken for the next placeholder.
  EXPECT_EQ(PreviewText("x=? AND y=?", {Value("what?"), Value(int64_t{2})}), "x='what?' AND y=2");
}

// Calendar bounds and user-defined times follow the clock: the golden texts keep their place.
std::string Stable(std::string text) {
  static const std::regex literal("'[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'");
  return std::regex_replace(text, literal, "'<time>'");
}

std::string GoldenArgs(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ", ";
    out += a.As<loose::DateTime>() ? "<time>" : a.GoSyntax();
  }
  return out;
}

void CompareGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(ZC_SOURCE_DIR) + "/tests/data/engine/golden/" + name;
  if (std::getenv("ZC_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << text;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, golden) << "statements of " << name << " differ from the golden text";
}

TEST(EngineGolden, ClickHouseAndTimescaleTextsOfTheQueryTable) {
  for (const auto& [file, builder] : {std::pair{std::string("clickhouse.sql"), NewClickHouseBuilder(false)},
                                      std::pair{std::string("timescale.sql"), NewTimescaleBuilder()}}) {
    std::string text;
    for (const auto& c : QueryTable()) {
      auto q = c.query();
      auto s = q->ToSQL(*builder, World().tables, World().descriptors, nullptr);
      text += "-- " + c.name + "\n";
      text += s ? Stable(s->text) + "\nargs: " + GoldenArgs(s->args) : "error: " + s.error().Message();
      text += "\n\n";
    }
    text += "-- latest events time\n" + LatestEventsTimeStatement(builder->GetDialect()) + "\n";
    CompareGolden(file, text);
  }
}

}  // namespace
}  // namespace zc::data::engine::testing
