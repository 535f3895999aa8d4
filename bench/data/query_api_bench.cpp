// The query service's operations over real HTTP beside the query engine alone, in the same run:
// a page of 10,000 rows and a grouped count (POST /query against QueryEngine::Exec of the same
// converted query), and the CSV export of 1,000,000 rows (POST /query/csv) beside psql's
// "\copy (query) to" of the same rows. Needs PostgreSQL (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:5432/postgres nice build/bench/data_query_api_bench
//
// ZC_BENCH_QUERY_ROWS changes the number of events (1,000,000 by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/http/server.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/metrics/metrics.h"
#include "data/engine/runner.h"
#include "data/logger/logger.h"
#include "data/engine/pg/events_world.h"
#include "data/query/fakes.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/rest.h"
#include "support/pg_server.h"

namespace {

using namespace zc::data;
using engine::testing::kTeamA;

int64_t Rows() {
  const char* v = std::getenv("ZC_BENCH_QUERY_ROWS");
  return v != nullptr && *v != '\0' ? std::atoll(v) : 1'000'000;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct World {
  bench::RunDatabase db{fmt::format("zd_query_api_bench_{}", ::getpid())};
  engine::testing::EventsWorld world;
  std::shared_ptr<engine::QueryEngine> engine;
  std::shared_ptr<query::Service> service;
  std::shared_ptr<zc::http::Router> router;  // owns the handlers the server calls
  std::shared_ptr<zc::http::Server> server;
  std::thread serving;
  std::string base;
  auth::ZarnexDataClaims caller;
  const std::string page_query =
      R"({"table":"events","fields":[{"field":"camera"},{"field":"recognition.quality"},{"field":"time.utc"}],)"
      R"("filter":{"period":{"type":"forever"}},"orderBy":[{"field":"time.utc"}],"limit":10000})";
  const std::string grouped_query =
      R"({"table":"events","fields":[{"field":"camera"},{"field":"recognition.quality","alias":"@n",)"
      R"("aggregationFunc":"count"}],"filter":{"period":{"type":"forever"}},"groupBy":["camera"]})";
  const std::string all_query =
      R"({"table":"events","fields":[{"field":"camera"},{"field":"recognition.quality"},{"field":"time.utc"}],)"
      R"("filter":{"period":{"type":"forever"}},"limit":1000000})";

  World() {
    logger::Init("warning", {});
    auto w = engine::testing::MigratedWorld(db.URL());
    bench::Must(w ? zc::Error() : w.error(), "migrate");
    world = std::move(*w);
    auto e = engine::QueryEngine::New(world.store, engine::Dialect::Postgres);
    bench::Must(e ? zc::Error() : e.error(), "engine");
    engine = *e;
    const std::string fill = fmt::format(
        "INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, camera_id, recognition_quality) "
        "SELECT '{}'::uuid, g % 2 + 1, 'detector', 'People', timestamp '2024-01-01' + make_interval(secs => g), "
        "'cam' || (g % 10), g % 100 FROM generate_series(1, {}) g",
        kTeamA, Rows());
    bench::Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -c \"{}\" '{}' 2>&1", fill, db.URL()));
    bench::Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -c 'VACUUM ANALYZE events' '{}' 2>&1", db.URL()));

    auto dictionary = std::make_shared<query::testing::FakeDictionary>();
    dictionary->tables = world.tables;
    dictionary->descriptors = world.descriptors;
    auto cloud = std::make_shared<query::testing::FakeCloud>();
    auto next = std::make_shared<query::testing::FakeNext>();
    service = std::make_shared<query::Service>(engine, dictionary, next, cloud);
    static zc::metrics::Registry registry;
    query::rest::Services s;
    s.query = service;
    s.dictionary = dictionary;
    s.metrics = std::make_shared<query::rest::Registry>(registry);
    caller.TeamID = kTeamA;
    caller.Domains = {1, 2};
    caller.DomainID = 1;
    query::rest::HandlerOptions opts;
    opts.auth_by_token = [c = caller](std::string_view) -> zc::Result<auth::ZarnexDataClaims> { return c; };
    opts.auth_by_share_token = opts.auth_by_token;
    auto requests = std::make_shared<zc::data::middleware::MetricsRegistry>(std::make_shared<zc::metrics::Registry>(), "query");
    router = query::rest::NewHandler(s, opts, requests, requests->Handler());
    server = std::make_shared<zc::http::Server>(*router,
                                            zc::http::ServerOptions{.addr = "127.0.0.1:0"});
    bench::Must(server->Listen(), "listen");
    serving = std::thread([this] { (void)server->Serve(); });
    base = "http://" + server->Addr() + "/api/v2/zd-query";
  }
  ~World() {
    server->Close();
    serving.join();
  }

  // The engine query the service would run for a body.
  engine::QueryPtr Converted(const std::string& body) {
    query::rest::Query q;
    bench::Must(zc::json::UnmarshalInto(body, q), "body");
    query::rest::Converter conv(query::rest::Dialect::Postgres, false, nullptr);
    auto c = conv.Query(q, caller, &world.descriptors);
    auto* ok = std::get_if<query::rest::Converted>(&c);
    if (!ok || !ok->query) throw std::runtime_error("conversion");
    return ok->query;
  }

  zc::httpclient::Response Post(const std::string& path, const std::string& body) {
    zc::httpclient::Request r;
    r.method = "POST";
    r.url = base + path;
    r.header.Set("Authorization", "Bearer bench");
    r.header.Set("Content-Type", "application/json");
    r.body = body;
    static zc::httpclient::Client client;
    auto a = client.Do(r);
    if (!a || a->status_code != 200) throw std::runtime_error(a ? a->body.substr(0, 300) : a.error().Message());
    return *a;
  }
};

World& W() {
  static World w;
  return w;
}

// POST /query beside QueryEngine::Exec of the same converted query, in turns. Manual time is the
// service's; the counters give both medians and their ratio.
void QueryBesideEngine(benchmark::State& state, const std::string& body, size_t rows_wanted) {
  auto& w = W();
  auto q = w.Converted(body);
  std::vector<double> api, engine;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto a = w.Post("/query", body);
    const double t = Since(start);
    benchmark::DoNotOptimize(a);
    state.SetIterationTime(t);
    api.push_back(t);
    start = std::chrono::steady_clock::now();
    auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *q);
    engine.push_back(Since(start));
    if (!rows || rows->size() != rows_wanted) state.SkipWithError(rows ? "rows" : rows.error().Message().c_str());
  }
  state.counters["api_ms"] = Median(api) * 1000;
  state.counters["engine_ms"] = Median(engine) * 1000;
  state.counters["ratio"] = Median(api) / Median(engine);
}

// A page of 10,000 rows ordered by time.
void BM_PageOverHTTPBesideEngine(benchmark::State& state) { QueryBesideEngine(state, W().page_query, 10000); }
BENCHMARK(BM_PageOverHTTPBesideEngine)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
// The count of each camera's events.
void BM_GroupedCountOverHTTPBesideEngine(benchmark::State& state) { QueryBesideEngine(state, W().grouped_query, 10); }
BENCHMARK(BM_GroupedCountOverHTTPBesideEngine)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

// POST /query/csv of all the events beside psql's \copy (query) to a file of the same rows, in
// turns; throughput ratio = psql's time over the service's.
void BM_CSVExportBesidePsqlCopy(benchmark::State& state) {
  auto& w = W();
  auto preview = w.engine->GetQueryPreview(w.world.tables, w.world.descriptors, *w.Converted(w.all_query));
  bench::Must(preview ? zc::Error() : preview.error(), "preview");
  const std::string out = fmt::format("/tmp/zc_query_api_bench_{}.csv", ::getpid());
  std::vector<double> api, psql;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto a = w.Post("/query/csv", R"({"displayHeader":true,"query":)" + w.all_query + "}");
    const double t = Since(start);
    state.SetIterationTime(t);
    api.push_back(t);
    if (static_cast<int64_t>(std::count(a.body.begin(), a.body.end(), '\n')) != std::min<int64_t>(Rows(), 1000000) + 1) {
      state.SkipWithError("rows of the CSV text");
    }
    start = std::chrono::steady_clock::now();
    bench::Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -c \"\\copy ({}) to '{}' with (format csv, header)\" '{}' 2>&1",
                           preview->text, out, w.db.URL()));
    psql.push_back(Since(start));
  }
  std::remove(out.c_str());
  state.counters["api_ms"] = Median(api) * 1000;
  state.counters["psql_copy_ms"] = Median(psql) * 1000;
  state.counters["throughput_ratio"] = Median(psql) / Median(api);
  state.counters["rows"] = static_cast<double>(std::min<int64_t>(Rows(), 1000000));
}
BENCHMARK(BM_CSVExportBesidePsqlCopy)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
