// The query and field-values services on the migrated PostgreSQL events store with the fixture of
// two tenants, their neighbours stood in by fakes; requests of the query API converted and their
// rows shaped as its answers are.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <fstream>
#include <limits>
#include <thread>
#include <unistd.h>

#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/json/codec.h"
#include "common/metrics/metrics.h"
#include "data/client/zarnexnet.h"
#include "data/engine/pg/events_world.h"
#include "data/query/field/field.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/rest.h"
#include "data/query/service.h"
#include "fakes.h"
#include "pg_fixture.h"
#include "support/system.h"

namespace zc::data::query {
namespace {

using engine::testing::kTeamA;
using engine::testing::kTeamB;

// Key k of a dictionary field: in events at 10:00 (value A) and 11:00 (B), in alerts at 10:30 (C).
constexpr const char* kDictionaryRows = R"sql(
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, camera_name, detector_lpr_plate)
VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 5, 'detector', 'People', '2024-01-10 10:00:00', md5('k1')::uuid, 'cam_k', 'A', 'Cam one'),
       ('aaaaaaaa-0000-4000-8000-000000000001', 5, 'detector', 'People', '2024-01-10 11:00:00', md5('k2')::uuid, 'cam_k', 'B', 'CAMERA two'),
       ('aaaaaaaa-0000-4000-8000-000000000001', 5, 'detector', 'People', '2024-01-10 09:00:00', md5('k3')::uuid, 'cam_j', 'J', 'other'),
       ('bbbbbbbb-0000-4000-8000-000000000002', 3, 'detector', 'People', '2024-01-10 12:00:00', md5('k4')::uuid, 'cam_k', 'Z', 'cam three');
INSERT INTO alerts (team__id, domain__id, type, time_utc, id, camera_id, camera_name)
VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 5, 'alert', '2024-01-10 10:30:00', md5('k5')::uuid, 'cam_k', 'C');
)sql";

struct World {
  engine::testing::EventsWorld world;
  std::shared_ptr<engine::QueryEngine> engine;
  std::shared_ptr<testing::FakeDictionary> dictionary = std::make_shared<testing::FakeDictionary>();
  std::shared_ptr<testing::FakeCloud> cloud = std::make_shared<testing::FakeCloud>();
  std::shared_ptr<testing::FakeNext> next = std::make_shared<testing::FakeNext>();
  std::shared_ptr<testing::FakeManager> manager = std::make_shared<testing::FakeManager>();
  std::shared_ptr<testing::FakeConfigSync> sync = std::make_shared<testing::FakeConfigSync>();

  World() {
    auto w = engine::testing::MigratedWorld(zc::data::testing::DatabaseURL());
    if (!w) throw std::runtime_error(w.error().Message());
    world = std::move(*w);
    zc::data::testing::Exec(engine::testing::FixtureSQL());
    zc::data::testing::Exec(kDictionaryRows);
    auto e = engine::QueryEngine::New(world.store, engine::Dialect::Postgres);
    if (!e) throw std::runtime_error(e.error().Message());
    engine = *e;
    dictionary->tables = world.tables;
    dictionary->descriptors = world.descriptors;
    engine::FieldDescriptor plates;
    plates.Key = plates.Value = "detector_lpr_plate";
    plates.Type = "dictionary";
    plates.Tables = std::vector<std::string>{"events"};
    dictionary->descriptors["plate.dictionary"] = plates;
    cloud->domains = {{1, "One", "online"}, {2, "Two", "Offline"}};
  }
  Service Queries() const { return Service(engine, dictionary, next, cloud); }
  field::Service Fields(std::string vendor = "") const {
    return field::Service(engine, dictionary, sync, cloud, manager, next, std::move(vendor));
  }
};

World& W() {
  static World w;
  return w;
}

engine::QueryField F(std::string field, std::string alias = "", std::string agg = "") {
  engine::QueryField f;
  f.Field = std::move(field);
  f.Alias = std::move(alias);
  f.AggregationFunc = std::move(agg);
  return f;
}

engine::Filter Scope(std::optional<std::string> team, std::vector<int64_t> domains) {
  engine::Filter f;
  f.TeamID = std::move(team);
  f.Domains = std::move(domains);
  return f;
}

TEST(QueryService, AuditDescriptionsTotalsAndCompositeTimes) {
  auto& w = W();
  w.dictionary->templates = {{"audit.user.create.success", "{user} from {ip} in {domain}"},
                             {"audit.domain.update.success", "{user} renamed {param1}"}};
  engine::Query audit;
  audit.Select({F("audit.event.description"), F("audit.event.ip")}).FromTable("audit_events").Where(Scope(kTeamA, {}));
  auto r = w.Queries().ExecuteQuery(Context(), audit, LoadImagesSettings{}, "tok", "en", false, 7);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> names;
  for (const auto& f : audit.GetFields()) names.push_back(f.Field);
  EXPECT_EQ(names, (std::vector<std::string>{"audit.event.description", "audit.event.ip", "audit.event.type",
                                             "audit.event.params", "audit.event.previous.params", "audit.user.name",
                                             "reroz.domain"}));
  ASSERT_EQ(r->rows.size(), 60u) << "team A's audit entries only";
  for (const auto& row : r->rows) {
    const std::string type = row.GetFieldAsString("event_type");
    const std::string domain = row.GetFieldAsInt64("domain__id") == 1 ? "One" : row.GetFieldAsInt64("domain__id") == 2 ? "Two" : "";
    const std::string want = type == "audit.user.create.success"
                                 ? fmt::format("{} from {} in {}", row.GetFieldAsString("user_name"), row.GetFieldAsString("ip"), domain)
                                 : fmt::format("{} renamed ", row.GetFieldAsString("user_name"));
    EXPECT_EQ(row.GetFieldAsString("description"), want);
  }
  // Without the cloud's domains the descriptions go on with an empty domain name.
  w.cloud->domains_error = NewError("cloud down");
  engine::Query again;
  again.Select({F("audit.event.description")}).FromTable("audit_events").Where(Scope(kTeamA, {})).Limit(1);
  auto quiet = w.Queries().ExecuteQuery(Context(), again, LoadImagesSettings{}, "tok", "en", false, 7);
  w.cloud->domains_error = {};
  ASSERT_TRUE(quiet) << quiet.error().Message();
  ASSERT_EQ(quiet->rows.size(), 1u);
  EXPECT_TRUE(quiet->rows[0].GetFieldAsString("description").ends_with(" in ") ||
              quiet->rows[0].GetFieldAsString("description").find("renamed") != std::string::npos);

  // Totals: all rows of the query whatever its limit; none with an offset.
  engine::Filter cam3 = Scope(kTeamA, {1, 2});
  engine::Clause c;
  c.Field = "camera";
  c.Operation = "eq";
  c.Value = loose::Value("cam3");
  cam3.Clauses = {c};
  engine::Query counted;
  counted.Select({F("event.id"), F("datetime.hour")}).FromTable("events").Where(cam3).Limit(10).CountRows();
  auto total = w.Queries().ExecuteQuery(Context(), counted, LoadImagesSettings{}, "", "en", false, 0);
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(total->rows.size(), 10u);
  EXPECT_EQ(total->total, 200);
  EXPECT_EQ(counted.GetLimit(), 10);
  for (const auto& row : total->rows) {
    const std::string composite = *row.Members().at("datetime.hour").As<std::string>();
    EXPECT_EQ(composite.size(), 20u) << composite;
    EXPECT_TRUE(composite.ends_with(":00:00Z")) << composite;
  }
  counted.Offset(5);
  auto paged = w.Queries().ExecuteQuery(Context(), counted, LoadImagesSettings{}, "", "en", false, 0);
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->total, 0);
  cam3.Clauses[0].Value = loose::Value("no camera");
  engine::Query nothing;
  nothing.Select({F("event.id")}).FromTable("events").Where(cam3).CountRows();
  auto none = w.Queries().ExecuteQuery(Context(), nothing, LoadImagesSettings{}, "", "en", false, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->rows.empty());

  // The count query fails as the query would.
  engine::Query unscoped;
  unscoped.Select({F("event.id")}).FromTable("events").CountRows();
  auto refused = w.Queries().ExecuteQuery(Context(), unscoped, LoadImagesSettings{}, "", "en", false, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "failed to get total rows count from query: failed to execute total query: build SQL statement: no tenant scope "
            "for table events");
}

// The cloud out of reach (nothing listens on its port) while a query's rows get their snapshot
// links: the rows are answered without links, and the failed lookup of the domains' web-server
// addresses is logged once for the answer, with the number of rows it left without links, where
// every row asked the cloud again and logged its own failure.
TEST(QueryService, SnapshotLinksWhileTheCloudIsOutOfReach) {
  auto& w = W();
  const int port = zc::testing::FreeLoopbackPort();
  auto cloud = client::ZarnexNetRestClient::New(fmt::format("http://127.0.0.1:{}", port), {});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  Service service(w.engine, w.dictionary, w.next, *cloud);
  engine::Query q;
  q.Select({F("camera"), F("time.utc"), F("time.utc_nano"), F("domain.id"), F("rectangle.x"), F("rectangle.y"),
            F("rectangle.w"), F("rectangle.h")})
      .FromTable("events")
      .Where(Scope(kTeamA, {1, 2}));
  LoadImagesSettings snapshots;
  snapshots.LoadSnapshots = true;
  auto lines = testing::ErrorLines::Install();
  auto r = service.ExecuteQuery(Context(), q, snapshots, "tok", "en", false, 7);
  testing::ErrorLines::Uninstall();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_GT(r->rows.size(), 100u);
  std::set<int64_t> domains;
  for (const auto& row : r->rows) {
    domains.insert(row.GetFieldAsInt64("domain__id"));
    EXPECT_TRUE(row.GetField("snapshot_url").IsNull());
    EXPECT_TRUE(row.GetField("original_snapshot_url").IsNull());
  }
  EXPECT_EQ(domains, (std::set<int64_t>{1, 2}));
  EXPECT_EQ(lines->Count("failed to prefetch domain connection info for snapshot URLs"), 1);
  EXPECT_EQ(lines->Count("failed to perform post-query operation for result row"), 1);
  EXPECT_EQ(lines->Total(), 2) << r->rows.size() << " rows";
}

// Queries without a limit whose rows are more than an answer holds, alone or in a batch, are
// refused in words (the caller's to narrow) before any row is completed or enriched: the cloud is
// asked nothing for their links, and the query keeps no limit. Within the bound, or
// with a limit, they are answered as before. The items of a batch, with limits or without, are
// one answer: together they hold no more rows than its bound (each item was bounded alone, and a
// batch of many items held as many times the bound).
TEST(QueryService, RowsBeyondWhatAnAnswerHoldsAreRefusedBeforeTheyAreEnriched) {
  auto& w = W();
  const size_t n = std::stoul(zc::data::testing::QueryText(
      fmt::format("SELECT count(*) FROM events WHERE team__id = '{}' AND domain__id IN (1, 2)", kTeamA)));
  ASSERT_GT(n, 10u);
  struct Case {
    const char* name;
    size_t bound;  // 0: none
    int64_t limit;
    bool batch;
    std::string refusal;  // empty: answered
    size_t items = 1;       // of the batch, each the same query
  } cases[] = {
      {"one row beyond", n - 1, 0, false, fmt::format("result beyond {} rows: ask with a limit, or export it as CSV", n - 1)},
      {"in a batch", n - 1, 0, true, fmt::format("result beyond {} rows: ask with a limit, or export it as CSV", n - 1)},
      {"at the bound", n, 0, false, ""},
      {"in a batch at the bound", n, 0, true, ""},
      {"with a limit", 5, 8, false, ""},
      {"no bound", 0, 0, false, ""},
      {"two in a batch beyond the bound together", n + 1, 0, true,
       fmt::format("results of the batch beyond {} rows together: ask for fewer rows", n + 1), 2},
      {"two with limits beyond the bound together", 10, 6, true,
       "results of the batch beyond 10 rows together: ask for fewer rows", 2},
      {"two with limits within the bound together", 12, 6, true, "", 2},
      {"two in a batch of no bound", 0, 0, true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloud = std::make_shared<testing::FakeCloud>();
    cloud->conn_info = {{1, "https://one.example", ""}, {2, "https://two.example", ""}};
    Service service(w.engine, w.dictionary, w.next, cloud, c.bound);
    auto q = engine::NewQuery();
    q->Select({F("camera"), F("time.utc"), F("domain.id")})
        .FromTable("events")
        .Where(Scope(kTeamA, {1, 2}));
    if (c.limit) q->Limit(c.limit);
    LoadImagesSettings snapshots;
    snapshots.LoadSnapshots = true;
    std::vector<engine::Rows> sets;
    Error failure;
    if (c.batch) {
      auto r = service.ExecuteBatchQuery(Context(), std::vector<BatchItem>(c.items, BatchItem{q, snapshots}), "tok",
                                         int64_t{7}, false);
      if (r) sets = std::move(r->sets);
      if (!r) failure = r.error();
    } else {
      auto r = service.ExecuteQuery(Context(), *q, snapshots, "tok", "en", false, 7);
      if (r) sets.push_back(std::move(r->rows));
      if (!r) failure = r.error();
    }
    if (!c.refusal.empty()) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure.Message(), c.refusal);
      EXPECT_TRUE(As<RowBoundError>(failure));
      EXPECT_EQ(cloud->Calls(), 0);
      EXPECT_EQ(q->GetLimit(), c.limit);
      continue;
    }
    ASSERT_FALSE(failure) << failure.Message();
    ASSERT_EQ(sets.size(), c.items);
    for (const auto& set : sets) {
      EXPECT_EQ(set.size(), c.limit ? static_cast<size_t>(c.limit) : n);
      EXPECT_TRUE(set.front().GetFieldAsString("snapshot_url").starts_with("https://"));
    }
    EXPECT_EQ(cloud->calls["GetDomainConnInfo"], static_cast<int>(c.items));
    EXPECT_EQ(q->GetLimit(), c.limit);
  }
}

TEST(QueryService, BatchesTeamsPreviewsAndLatestTimes) {
  auto& w = W();
  auto item = [](std::string field) {
    auto q = engine::NewQuery();
    q->Select({F(std::move(field))}).FromTable("events").Where(Scope(kTeamA, {1})).Limit(2);
    return BatchItem{q, {}};
  };
  auto batch = w.Queries().ExecuteBatchQuery(Context(), {item("camera"), item("event.id")}, "tok", std::nullopt, false);
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_EQ(batch->sets.size(), 2u);
  EXPECT_EQ(batch->sets[1].size(), 2u);
  auto failed = w.Queries().ExecuteBatchQuery(Context(), {item("camera"), item("event.id"), item("@no_such_column")}, "",
                                              int64_t{7}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "query execution failed: column \"no_such_column\" does not exist");
  EXPECT_TRUE(As<engine::QueryError>(failed.error()));

  auto teams = w.Queries().SecuredGetTeams(0);
  ASSERT_TRUE(teams) << teams.error().Message();
  std::sort(teams->begin(), teams->end());
  EXPECT_EQ(*teams, (std::vector<std::string>{kTeamA, kTeamB}));
  EXPECT_EQ(w.Queries().SecuredGetTeams(-1)->size(), 2u);
  EXPECT_EQ(w.Queries().SecuredGetTeams(1)->size(), 1u);

  engine::Query q;
  q.Select({F("camera")}).FromTable("events").Where(Scope(kTeamA, {1}));
  auto preview = w.Queries().GetQueryPreview(Context(), q);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text, "SELECT \"camera_id\" FROM events WHERE events.\"domain__id\" IN (1)");
  auto latest = w.Queries().GetLatestEventsTime(5);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->size(), 2u);

  w.dictionary->error = NewError("dictionary down");
  EXPECT_EQ(w.Queries().GetQueryPreview(Context(), q).error().Message(), "failed to get tables from dictionary: dictionary down");
  EXPECT_EQ(w.Queries().SecuredGetTeams(0).error().Message(), "failed to get tables from dictionary: dictionary down");
  engine::Query again = q;
  EXPECT_EQ(w.Queries().ExecuteQuery(Context(), again, {}, "", "en", false, 0).error().Message(),
            "failed to get tables from dictionary: dictionary down");
  w.dictionary->error = {};
}

rest::Query Request(std::string_view body) {
  rest::Query q;
  auto err = zc::json::UnmarshalInto(body, q);
  EXPECT_FALSE(err) << err.Message() << " in " << body;
  return q;
}

// A caller of team A reading the one domain its test fills.
auth::ZarnexDataClaims CallerOf(int64_t domain) {
  auth::ZarnexDataClaims c;
  c.UserID = "u-1";
  c.TeamID = kTeamA;
  c.Domains = {domain};
  return c;
}

// A request's query as POST /query runs it.
engine::QueryPtr Converted(const rest::Query& q, int64_t domain, const engine::EventsFieldsDescriptors& d) {
  rest::Converter conv(rest::Dialect::Postgres, false, nullptr);
  auto r = conv.Query(q, CallerOf(domain), &d);
  if (auto* refused = std::get_if<rest::ConversionError>(&r)) {
    ADD_FAILURE() << refused->message;
    return nullptr;
  }
  return std::get<rest::Converted>(r).query;
}

// With the "fields" view a column key that several fields share (time_utc is "time.utc" and
// "statuses.time.utc") gives its value to every one of their names: the field the query asked for
// is there whatever the other names are, and the CSV text has a column of each name.
TEST(QueryAPI, TheFieldsViewNamesEveryFieldOfAColumn) {
  auto& w = W();
  constexpr int64_t kDomain = 61;
  zc::data::testing::Exec(fmt::format(
      "INSERT INTO events (team__id, domain__id, type, time_utc, id, server_id, phase) VALUES "
      "('{}', {}, 'detector', '2024-03-01 10:15:00', md5('fields-1')::uuid, 'srv-1', 'armed')",
      kTeamA, kDomain));
  const char* body = R"({"table":"events","fields":[{"field":"event.id"},{"field":"time.utc"},{"field":"server"},
                         {"field":"phase"},{"field":"domain.id"}],"filter":{"period":{"type":"forever"}},"view":"fields"})";
  auto q = Converted(Request(body), kDomain, w.world.descriptors);
  ASSERT_TRUE(q);
  auto ran = w.Queries().ExecuteQuery(Context(), *q, {}, "", "en", false, 0);
  zc::data::testing::Exec(fmt::format("DELETE FROM events WHERE domain__id = {}", kDomain));
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_EQ(ran->rows.size(), 1u);
  const loose::PlainMap columns = ran->rows.front().Members();  // a copy: rows share their members
  engine::Rows& rows = ran->rows;
  rest::ReplaceEventKeysWithFields(rows, ran->descriptors);
  const auto& row = rows.front();

  // Each column's value under each name of its key, and the key itself only where it is a name.
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& [name, d] : ran->descriptors) names[d.Key].push_back(name);
  std::set<std::string> want;
  for (const auto& [key, value] : columns) {
    SCOPED_TRACE(key);
    auto of = names.find(key);
    if (of == names.end()) {
      want.insert(key);  // a column of no field stays as it is
      continue;
    }
    for (const auto& name : of->second) {
      want.insert(name);
      ASSERT_TRUE(row.Members().contains(name)) << name;
      EXPECT_EQ(loose::ToJSON(row.Members().at(name)).value_or("?"), loose::ToJSON(value).value_or("!")) << name;
    }
  }
  std::set<std::string> got;
  for (const auto& [k, v] : row.Members()) got.insert(k);
  EXPECT_EQ(got, want);
  for (const char* name : {"time.utc", "statuses.time.utc", "server", "psim.server.id", "phase", "acfa.phase"}) {
    EXPECT_TRUE(got.contains(name)) << name;
  }
  EXPECT_FALSE(got.contains("time_utc"));
  EXPECT_FALSE(got.contains("server_id"));
  EXPECT_EQ(row.GetFieldAsString("server"), "srv-1");
  EXPECT_EQ(row.GetFieldAsString("phase"), "armed");

  auto csv = rest::ConvertQueryResultToCSV(rows, "", true);
  ASSERT_TRUE(csv) << csv.error().Message();
  EXPECT_EQ(csv->substr(0, csv->find('\n')), fmt::format("{}", fmt::join(want, ",")));
}

// Counting the events of each type over events made unique by their object class: the projection
// of the deduplicating aggregation runs as its preview shows it, alone and in a batch, also when
// the service bounds its rows, and is refused in words beyond the bound.
TEST(QueryAPI, ADeduplicatedAggregationRunsAsItsPreviewShows) {
  auto& w = W();
  constexpr int64_t kDomain = 62;
  // Object classes of one type each: car and bike of motion, person, bag and dog of detector.
  zc::data::testing::Exec(fmt::format(
      "INSERT INTO events (team__id, domain__id, type, time_utc, id, object_class) "
      "SELECT '{}', {}, t, '2024-03-01 10:00:00'::timestamp + make_interval(secs => g), md5('dedup' || g)::uuid, c "
      "FROM generate_series(1, 11) g, LATERAL (SELECT (ARRAY['motion','motion','motion','motion','motion','detector',"
      "'detector','detector','detector','detector','detector'])[g] AS t, (ARRAY['car','car','car','bike','bike',"
      "'person','person','person','person','bag','dog'])[g] AS c) v",
      kTeamA, kDomain));
  const char* body = R"({"subquery":{"table":"events","distinctOn":[{"field":"event.object.class"}],
      "fields":[{"field":"event.type"},{"field":"event.id","aggregationFunc":"count","alias":"@n"}],
      "filter":{"period":{"type":"forever"}},"groupBy":["event.type"]},
    "subqueryAlias":"@s",
    "fields":[{"field":"event.type","prefix":"s"},{"field":"event.id","aggregationFunc":"count","alias":"@n","prefix":"s"}]})";
  const auto request = Request(body);
  auto q = Converted(request, kDomain, w.world.descriptors);
  ASSERT_TRUE(q);
  auto preview = w.Queries().GetQueryPreview(Context(), *q);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_NE(preview->text.find("AS deduplicated GROUP BY"), std::string::npos) << preview->text;

  auto counts = [](const engine::Rows& rows) {
    std::map<std::string, int64_t> out;
    for (const auto& row : rows) out[row.GetFieldAsString("type")] = row.GetFieldAsInt64("n");
    return out;
  };
  const std::map<std::string, int64_t> want{{"motion", 2}, {"detector", 3}};
  for (size_t bound : {kMaxRows, size_t{2}, size_t{0}}) {
    SCOPED_TRACE(fmt::format("bound {}", bound));
    Service service(w.engine, w.dictionary, w.next, w.cloud, bound);
    auto one = service.ExecuteQuery(Context(), *q, {}, "", "en", false, 0);
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(counts(one->rows), want);
    EXPECT_EQ(q->GetLimit(), 0);
    rest::Converter conv(rest::Dialect::Postgres, false, nullptr);
    auto items = conv.Queries({request}, CallerOf(kDomain));
    ASSERT_TRUE(std::holds_alternative<std::vector<BatchItem>>(items));
    auto batch = service.ExecuteBatchQuery(Context(), std::get<std::vector<BatchItem>>(items), "", std::nullopt, false);
    ASSERT_TRUE(batch) << batch.error().Message();
    ASSERT_EQ(batch->sets.size(), 1u);
    EXPECT_EQ(counts(batch->sets[0]), want);
  }
  Service narrow(w.engine, w.dictionary, w.next, w.cloud, 1);
  auto refused = narrow.ExecuteQuery(Context(), *q, {}, "", "en", false, 0);
  zc::data::testing::Exec(fmt::format("DELETE FROM events WHERE domain__id = {}", kDomain));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "result beyond 1 rows: ask with a limit, or export it as CSV");
}

// A search phrase over a list that selects the events' ids (uuid in the store, text fields in the
// dictionary) finds the events whose other fields hold it, and those whose id holds it.
TEST(QueryAPI, ASearchPhraseMatchesTheIdsAsText) {
  auto& w = W();
  constexpr int64_t kDomain = 63;
  zc::data::testing::Exec(fmt::format(
      "INSERT INTO events (team__id, domain__id, type, time_utc, id, object_class) "
      "SELECT '{}', {}, 'detector', '2024-03-01 10:00:00'::timestamp + make_interval(secs => g), "
      "md5('search' || g)::uuid, (ARRAY['bike', 'car', 'motorbike', 'person'])[g] FROM generate_series(1, 4) g",
      kTeamA, kDomain));
  const std::string id3 = zc::data::testing::QueryText("SELECT md5('search3')::uuid::text");
  struct Case {
    std::string phrase;
    std::set<std::string> classes;  // of the events found
  } cases[] = {
      {"bike", {"bike", "motorbike"}},
      {id3.substr(0, 13), {"motorbike"}},
      {id3.substr(9, 4), {"motorbike"}},
      {id3.substr(0, 8) + "*", {"motorbike"}},  // a wildcard phrase
      {"no such text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    const std::string body = fmt::format(
        R"({{"table":"events","fields":[{{"field":"event.id"}},{{"field":"event.object.class"}}],
            "filter":{{"period":{{"type":"forever"}},"search":{}}},"limit":10}})",
        zc::json::Marshal(c.phrase));
    auto q = Converted(Request(body), kDomain, w.world.descriptors);
    ASSERT_TRUE(q);
    auto ran = w.Queries().ExecuteQuery(Context(), *q, {}, "", "en", false, 0);
    ASSERT_TRUE(ran) << ran.error().Message();
    std::set<std::string> classes;
    for (const auto& row : ran->rows) classes.insert(row.GetFieldAsString("object_class"));
    EXPECT_EQ(classes, c.classes);
  }
  zc::data::testing::Exec(fmt::format("DELETE FROM events WHERE domain__id = {}", kDomain));
}

TEST(FieldValues, DictionaryFieldsTakeTheValueOfTheLatestEvent) {
  auto& w = W();
  w.dictionary->tables = {"events", "alerts"};
  engine::Filter filter = Scope(kTeamA, {5});
  auto values = w.Fields().GetDictionaryFieldValues(Context(), 0, "", "camera", filter, {});
  w.dictionary->tables = w.world.tables;
  ASSERT_TRUE(values) << values.error().Message();
  ASSERT_EQ(values->fields.size(), 2u);
  std::map<std::string, std::string> got;
  for (const auto& f : values->fields) got[f.Key.DefaultText()] = f.Value->DefaultText();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"cam_j", "J"}, {"cam_k", "B"}}));
  EXPECT_EQ(values->total, 2);
  EXPECT_EQ(filter.Clauses.size(), 2u) << "the filter is extended in place";

  engine::Filter same = Scope(kTeamA, {5});
  auto plates = w.Fields().GetDictionaryFieldValues(Context(), 0, "", "plate.dictionary", same, {});
  ASSERT_TRUE(plates) << plates.error().Message();
  ASSERT_EQ(plates->fields.size(), 3u);
  for (const auto& f : plates->fields) EXPECT_EQ(f.Key.DefaultText(), f.Value->DefaultText());

  // A filter without the caller's scope does not run.
  engine::Filter bare;
  auto refused = w.Fields().GetDictionaryFieldValues(Context(), 0, "", "camera", bare, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), engine::ErrNoTenantScope()));

  // Lists: by the cloud id even with a token, ending with the pseudo-list.
  w.cloud->face_lists = {{"f1", "Staff"}};
  field::DictionaryFieldRequest r;
  r.Token = "tok";
  engine::Filter f2 = Scope(kTeamA, {5});
  auto lists = w.Fields().GetDictionaryFieldValues(Context(), 7, "", "detector.listedFace.list", f2, r);
  ASSERT_TRUE(lists) << lists.error().Message();
  EXPECT_EQ(*field::FieldsJSON(lists->fields),
            R"([{"key":"f1","value":"Staff"},{"key":"00000000-0000-0000-0000-000000000000","value":"Not in any list"}])");
  EXPECT_EQ(w.cloud->calls["GetFacesListsByUserID"], 1);
  EXPECT_EQ(w.cloud->calls["GetFacesLists"], 0);
  EXPECT_EQ(w.Fields().GetDictionaryFieldValues(Context(), 0, "", "detector.listedFace.list", f2, {}).error().Message(),
            "user's token and cloud ID are both empty");

  // Errors before anything is asked.
  EXPECT_TRUE(w.Fields().GetDictionaryFieldValues(Context(), 0, "", "no.such.field", f2, r).error() == field::ErrFieldNotFound());
  EXPECT_TRUE(w.Fields().GetDictionaryFieldValues(Context(), 0, "", "recognition.quality", f2, r).error() ==
              field::ErrInvalidFieldType());
  const int calls = w.cloud->Calls();
  EXPECT_TRUE(w.Fields().GetDictionaryFieldValues(Context(), 0, "", "reroz.domain.cameras", f2, r).error() ==
              field::ErrParentFieldValueNotSpecified());
  EXPECT_EQ(w.cloud->Calls(), calls);
  r.ParentValue = "abc";
  auto parse = w.Fields().GetDictionaryFieldValues(Context(), 0, "", "reroz.domain.cameras", f2, r);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().Message().starts_with("parse domain ID: ")) << parse.error().Message();
  r.ParentValue = "12";
  r.Domains = {5, 12};
  w.sync->cameras = {{"hosts/S/c1", {"hosts/S/c1", "1", "Gate"}}};
  auto cameras = w.Fields().GetDictionaryFieldValues(Context(), 0, "", "reroz.domain.cameras", f2, r);
  ASSERT_TRUE(cameras);
  EXPECT_EQ(*field::FieldsJSON(cameras->fields), R"([{"key":"hosts/S/c1","value":"Gate"}])");
  EXPECT_EQ(w.sync->last_domain, 12);
  // The sync service would answer for any domain: a parent domain that is not the caller's lists
  // nothing, and the service is not asked.
  for (const auto& [parent, domains] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
           {"13", {5, 12}}, {"12", {5}}, {"0", {5}}, {"-12", {5, 12}}}) {
    SCOPED_TRACE(parent);
    w.sync->last_domain = 0;
    field::DictionaryFieldRequest other = r;
    other.ParentValue = parent;
    other.Domains = domains;
    auto foreign = w.Fields().GetDictionaryFieldValues(Context(), 0, "", "reroz.domain.cameras", f2, other);
    ASSERT_TRUE(foreign) << foreign.error().Message();
    EXPECT_EQ(*field::FieldsJSON(foreign->fields), "[]");
    EXPECT_EQ(foreign->total, 0);
    EXPECT_EQ(w.sync->last_domain, 0) << "the sync service was asked";
  }
  // The darvell vendor lists the cameras of the first online domain.
  w.next->cameras = {{"c9", "Nine"}};
  auto darvell = w.Fields("Darvell").GetDictionaryFieldValues(Context(), 0, "", "reroz.domain.cameras", f2, r);
  ASSERT_TRUE(darvell) << darvell.error().Message();
  EXPECT_EQ(w.next->last, "1");
}

TEST(FieldValues, PlainFieldsSearchedAndPaged) {
  auto& w = W();
  engine::Filter filter = Scope(kTeamA, {5});
  auto found = w.Fields().GetNonDictionaryFieldValues("string", "detector.lpr.plate", "en", "", "team-1", {}, filter, "Cam", 0, 0);
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> plates;
  for (const auto& f : found->fields) plates.push_back(f.Key.DefaultText());
  std::sort(plates.begin(), plates.end());
  EXPECT_EQ(plates, (std::vector<std::string>{"CAMERA two", "Cam one"}));
  ASSERT_EQ(filter.Clauses.size(), 2u);
  EXPECT_EQ(filter.Clauses[1].Operation, "contains");
  engine::Filter numbers = Scope(kTeamA, {1, 2});
  auto ages = w.Fields().GetNonDictionaryFieldValues("number", "detector.face.age", "en", "", "team-1", {}, numbers, "Cam", 5, 0);
  ASSERT_TRUE(ages) << ages.error().Message();
  EXPECT_EQ(numbers.Clauses.size(), 1u) << "no search on numbers";
  EXPECT_EQ(ages->fields.size(), 5u);
  EXPECT_TRUE(w.Fields().GetNonDictionaryFieldValues("set", "detector.face.age", "en", "", "team-1", {}, numbers, "", 0, 0).error() ==
              field::ErrInvalidFieldType());

  std::vector<field::Field> letters;
  for (const char* l : {"a", "b", "c", "d", "e"}) letters.push_back(field::Field{loose::Value(l), loose::Value(l)});
  auto keys = [](const field::Values& v) {
    std::string out;
    for (const auto& f : v.fields) out += f.Key.DefaultText();
    return out + "/" + std::to_string(v.total);
  };
  EXPECT_EQ(keys(field::SearchAndPage(letters, "", 5, 3)), "de/5");
  EXPECT_EQ(keys(field::SearchAndPage(letters, "", 5, 6)), "/5");
  EXPECT_EQ(keys(field::SearchAndPage(letters, "", 2, -2)), "ab/5");
  EXPECT_EQ(keys(field::SearchAndPage(letters, "C", 0, 0)), "c/1");
  // A page of the largest size a request can ask for holds what is left after the offset.
  EXPECT_EQ(keys(field::SearchAndPage(letters, "", std::numeric_limits<int64_t>::max(), 1)), "bcde/5");

  // A hosting site's cameras, of one of the team's own sites only: the manager is not asked for
  // another customer's.
  w.manager->sites = {{"site-1", "Harbour"}};
  w.manager->cameras = {"cam1", "cam2"};
  auto site = w.Fields().GetNonDictionaryFieldValues("set", "roder.site.cameras", "en", "site-1", "team-1", {},
                                                     numbers, "nil", 0, 0);
  ASSERT_TRUE(site) << site.error().Message();
  EXPECT_EQ(site->total, 2);
  EXPECT_EQ(w.manager->last, "site-1");
  auto none = w.Fields().GetNonDictionaryFieldValues("set", "roder.site.cameras", "en", "site-1", "team-1", {},
                                                     numbers, "x", 0, 0);
  EXPECT_EQ(none->total, 0);
  // Another customer's sites; a caller of no team has none, and the manager is not asked.
  w.manager->sites = {{"site-2", "Depot"}};
  for (const char* team : {"team-2", ""}) {
    auto other = w.Fields().GetNonDictionaryFieldValues("set", "roder.site.cameras", "en", "site-1", team, {},
                                                        numbers, "", 0, 0);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(other->total, 0) << team;
    EXPECT_EQ(w.manager->last, "team-2") << "only the team's own sites were asked for";
  }

  // Camera-group names are searched by the names themselves (the default group by the key of its
  // name) and paged; the answer carries each name as its key alone.
  w.sync->groups = {{"g1", "Yard"}, {"g2", "Back yard"}, {"g3", "Hall"}, {std::string(field::kDefaultCameraGroup), "Default"}};
  struct GroupCase {
    std::string search;
    int64_t limit, offset;
    std::string want;  // the sorted keys, "/", the total
  } group_cases[] = {
      {"", 0, 0, "Back yard,Hall,Yard,camera.group.default.name,/4"},
      {"YARD", 0, 0, "Back yard,Yard,/2"},
      {"default", 0, 0, "camera.group.default.name,/1"},
      {"Default", 0, 0, "camera.group.default.name,/1"},
      {"nil", 0, 0, "/0"},
      {"zzz", 0, 0, "/0"},
      {"a", 1, 0, "?/4"},
  };
  for (const auto& c : group_cases) {
    SCOPED_TRACE(c.search);
    engine::Filter groups_filter = Scope(kTeamA, {1, 2});
    auto got = w.Fields().GetNonDictionaryFieldValues("set", "camera.group.name", "en", "", "team-1", {1, 2}, groups_filter,
                                                      c.search, c.limit, c.offset);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const auto& f : got->fields) {
      EXPECT_FALSE(f.Value.has_value()) << "a name is a key alone";
      names.push_back(f.Key.DefaultText());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + ",";
    if (c.want.starts_with("?")) {
      EXPECT_EQ(names.size(), 1u);
      EXPECT_EQ("?/" + std::to_string(got->total), c.want);
    } else {
      EXPECT_EQ(text + "/" + std::to_string(got->total), c.want);
    }
  }
}

// n events of a domain of their own in team A, each of another camera (a dictionary field, with
// the camera's name as its value) and another plate (a plain string field).
void FillDomain(int64_t domain, int64_t n) {
  zc::data::testing::Exec(fmt::format(
      "INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, camera_name, "
      "detector_lpr_plate) SELECT '{}', {}, 'detector', 'Lpr', timestamp '2024-02-01' + make_interval(secs => g), "
      "md5('values{}-' || g)::uuid, 'cam' || g, 'Camera ' || g, 'P' || g FROM generate_series(1, {}) g",
      kTeamA, domain, domain, n));
  // The statistics a live store's autovacuum keeps: without them the planner may take the
  // domain's cameras for a handful and match each camera's latest time row by row, a quadratic
  // join over 100,000 cameras.
  zc::data::testing::Exec("ANALYZE events_local");
}

// A filter that matches every event of a domain holding more values than an answer holds: the
// answer is refused in words (the caller's mistake) once the value beyond the bound comes, rather
// than every value read into the process; a page within the bound is answered, and so is a field
// of exactly the bound's values.
TEST(FieldValues, MoreValuesThanAnAnswerHoldsAreRefused) {
  auto& w = W();
  constexpr int64_t kDomain = 77;
  constexpr int64_t kBound = field::kMaxValues;
  struct Case {
    int64_t events;     // of the domain, each with values of its own
    std::string type;   // "dictionary", or the plain field's
    std::string field;
    int64_t limit;
    std::string want;   // the error's text, or the number of values
  } cases[] = {
      {kBound + 1, "dictionary", "camera", 0, "more than 100000 values: narrow the filter"},
      {kBound + 1, "dictionary", "camera", 10, "more than 100000 values: narrow the filter"},
      {kBound + 1, "string", "detector.lpr.plate", 0, "more than 100000 values: ask with a limit, or narrow the filter"},
      {kBound + 1, "string", "detector.lpr.plate", kBound + 1,
       "more than 100000 values: ask with a limit, or narrow the filter"},
      {kBound + 1, "string", "detector.lpr.plate", 10, "10"},
      {kBound + 1, "string", "detector.lpr.plate", kBound, "100000"},
      {kBound, "dictionary", "camera", 0, "100000"},
      {kBound, "string", "detector.lpr.plate", 0, "100000"},
  };
  int64_t filled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} events, {} {} limit {}", c.events, c.type, c.field, c.limit));
    if (c.events != filled) {
      zc::data::testing::Exec(fmt::format("DELETE FROM events WHERE domain__id = {}", kDomain));
      FillDomain(kDomain, c.events);
      filled = c.events;
    }
    engine::Filter filter = Scope(kTeamA, {kDomain});
    Result<field::Values> got;
    if (c.type == "dictionary") {
      field::DictionaryFieldRequest r;
      r.Limit = c.limit;
      got = w.Fields().GetDictionaryFieldValues(Context(), 0, "", c.field, filter, r);
    } else {
      got = w.Fields().GetNonDictionaryFieldValues(c.type, c.field, "en", "", "team-1", {kDomain}, filter, "", c.limit, 0);
    }
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(Is(got.error(), field::ErrTooManyValues()) || Is(got.error(), field::ErrTooManyDictionaryValues()));
      continue;
    }
    EXPECT_EQ(std::to_string(got->fields.size()), c.want);
    EXPECT_EQ(std::to_string(got->total), c.want);
  }
  zc::data::testing::Exec(fmt::format("DELETE FROM events WHERE domain__id = {}", kDomain));
}

// The query API on the events store, its service under a budget (or none).
struct QuerySurface {
  std::shared_ptr<ResultBudget> budget;
  metrics::Registry registry;
  std::shared_ptr<http::Router> router;
  std::shared_ptr<http::Server> server;
  std::thread serving;
  uint16_t port = 0;

  QuerySurface(const World& w, std::shared_ptr<ResultBudget> b, int64_t domain) : budget(std::move(b)) {
    rest::Services s;
    s.query = std::make_shared<Service>(w.engine, w.dictionary, w.next, w.cloud, kMaxRows, budget);
    s.dictionary = w.dictionary;
    s.metrics = std::make_shared<rest::Registry>(registry);
    rest::HandlerOptions opts;
    opts.auth_by_token = [domain](const Context&, std::string_view) -> Result<auth::ZarnexDataClaims> {
      auto c = CallerOf(domain);
      c.DomainID = domain;
      return c;
    };
    opts.auth_by_share_token = opts.auth_by_token;
    auto requests = std::make_shared<middleware::MetricsRegistry>(std::make_shared<metrics::Registry>(), "query");
    router = rest::NewHandler(s, opts, requests, requests->Handler());
    server = std::make_shared<http::Server>(*router, http::ServerOptions{.addr = "127.0.0.1:0"});
    if (auto err = server->Listen(); err) throw std::runtime_error(err.Message());
    serving = std::thread([this] { (void)server->Serve(); });
    port = static_cast<uint16_t>(std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1)));
  }
  ~QuerySurface() {
    server->Close();
    serving.join();
  }
  http::testing::Response Post(const std::string& path, const std::string& body) const {
    return http::testing::RoundTrip(
        port, fmt::format("POST /api/v2/zd-query{} HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer t\r\n"
                          "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                          path, body.size(), body));
  }
};

// The process's resident bytes now.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Rows few but wide: a query whose rows come to more bytes than an answer holds is refused in words
// (400, as an answer of too many rows is) once the first of them are read, the rest never read nor
// built: the process grows by a piece of rows, not by the answer; every byte is given back. The
// batch alike. Narrow queries on the same rows are answered as they are without a budget of bytes.
TEST(QueryAPI, RowsBeyondTheBytesAnAnswerHoldsAreRefusedAsTheyAreRead) {
  auto& w = W();
  constexpr int64_t kDomain = 63;
  constexpr int kRows = 120;
  // 100 KiB of camera name in each row: eight fields of it make 800 KiB a row, 96 MiB in all.
  zc::data::testing::Exec(fmt::format(
      "INSERT INTO events (team__id, domain__id, type, time_utc, id, camera_id, camera_name) "
      "SELECT '{}', {}, 'detector', '2024-05-01'::timestamp + g * interval '1 second', md5('wide-' || g)::uuid, "
      "'cam_' || g, repeat(md5(g::text), 3200) FROM generate_series(1, {}) g",
      kTeamA, kDomain, kRows));
  constexpr size_t kAnswerBytes = 4u << 20;
  QuerySurface bounded(w, ResultBudget::New({.rows = 4'500'000, .bytes = 4 * kAnswerBytes, .answer_bytes = kAnswerBytes}),
                       kDomain);
  QuerySurface plain(w, nullptr, kDomain);

  std::string wide_fields = R"({"field":"camera.name"})";
  for (int i = 1; i < 8; ++i) wide_fields += fmt::format(R"(,{{"field":"camera.name","alias":"@n{}"}})", i);
  const std::string period = R"("filter":{"period":{"type":"forever"}},"orderBy":[{"field":"time.utc"}])";
  const std::string wide = R"({"table":"events","fields":[)" + wide_fields + "]," + period + "}";
  const std::string wide_limited = R"({"table":"events","fields":[)" + wide_fields + "]," + period + ",\"limit\":100}";
  const std::string narrow =
      R"({"table":"events","fields":[{"field":"event.id"},{"field":"time.utc"},{"field":"camera"}],)" + period + "}";
  const std::string narrow_page = R"({"table":"events","fields":[{"field":"event.id"},{"field":"camera.name"}],)" +
                                  period + ",\"limit\":3,\"offset\":2}";

  const std::string one = fmt::format(R"({{"errorMessage":"result beyond {} bytes: ask for fewer rows or fields, or export it as CSV"}})",
                                      kAnswerBytes) + "\n";
  const std::string batch = fmt::format(R"({{"errorMessage":"results of the batch beyond {} bytes together: ask for fewer rows or fields"}})",
                                        kAnswerBytes) + "\n";
  struct Refused {
    const char* name;
    std::string path, body, answer;
  } refused[] = {
      {"a query without a limit", "/query", wide, one},
      {"a query with a limit", "/query", wide_limited, one},
      {"a batch of one", "/query/batch", "[" + wide_limited + "]", batch},
      {"a batch of a narrow item and a wide one", "/query/batch",
       "[" + narrow_page + "," + wide + "]", batch},
  };
  // The first query's work makes the allocator's arenas of the threads it runs on: what it keeps
  // of them is not the answer's.
  (void)bounded.Post("/query", wide);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const size_t before = ResidentBytes();
    std::atomic<bool> done{false};
    size_t peak = before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, ResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto r = bounded.Post(c.path, c.body);
    done = true;
    sampler.join();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body == c.answer) << r.body.substr(0, 300);
    // Less than half the rows' text (96 MiB), which an answer built whole holds several times over.
    EXPECT_LT(peak - before, size_t{48} << 20) << "grew by " << (peak - before) / (1 << 20) << " MiB";
    EXPECT_EQ(bounded.budget->HeldBytes(), 0u);
    EXPECT_EQ(bounded.budget->Held(), 0u);
  }

  struct Answered {
    const char* name;
    std::string path, body;
  } answered[] = {
      {"every row of narrow fields", "/query", narrow},
      {"a page of a wide field", "/query", narrow_page},
      {"a batch of both", "/query/batch", "[" + narrow + "," + narrow_page + "]"},
      {"a wide field of a few rows", "/query",
       R"({"table":"events","fields":[{"field":"camera.name"},{"field":"camera.name","alias":"@again"}],)" + period +
           ",\"limit\":10}"},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.name);
    auto got = bounded.Post(c.path, c.body);
    auto want = plain.Post(c.path, c.body);
    EXPECT_EQ(want.status, 200) << want.body.substr(0, 300);
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
    EXPECT_GT(got.body.size(), 1000u);
    EXPECT_TRUE(got.body == want.body) << got.body.substr(0, 300) << "\nnot\n" << want.body.substr(0, 300);
    EXPECT_EQ(bounded.budget->HeldBytes(), 0u);
  }
  zc::data::testing::Exec(fmt::format("DELETE FROM events WHERE domain__id = {}", kDomain));
}

}  // namespace
}  // namespace zc::data::query
