// The query engine: rendering alone over the queries of the engine's test table (every form of
// the query model, on the field descriptors of the migrated registry), and a grouped count over
// 10 million events on PostgreSQL through the engine beside the same statement run by psql in the
// same run. Needs PostgreSQL (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:5432/postgres nice build/bench/data_engine_bench
//
// ZC_BENCH_ENGINE_ROWS changes the number of events (10,000,000 by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "data/engine/runner.h"
#include "data/logger/logger.h"
#include "data/engine/pg/events_world.h"
#include "data/engine/pg/query_table.h"
#include "support/pg_server.h"

namespace {

using namespace zc::data::engine;

int64_t Rows() {
  const char* v = std::getenv("ZC_BENCH_ENGINE_ROWS");
  return v != nullptr && *v != '\0' ? std::atoll(v) : 10'000'000;
}

struct World {
  bench::RunDatabase db{fmt::format("zd_engine_bench_{}", ::getpid())};
  testing::EventsWorld world;
  std::shared_ptr<QueryEngine> engine;
  std::vector<QueryPtr> table;
  Query grouped;
  std::string grouped_sql;  // the statement with its values written in, as psql runs it

  World() {
    zc::data::logger::Init("warning", {});
    auto w = testing::MigratedWorld(db.URL());
    bench::Must(w ? zc::Error() : w.error(), "migrate");
    world = std::move(*w);
    auto e = QueryEngine::New(world.store, Dialect::Postgres);
    bench::Must(e ? zc::Error() : e.error(), "engine");
    engine = *e;
    for (const auto& c : testing::QueryTable()) table.push_back(c.query());

    // Ten cameras over two domains of one team, spread over 60 days.
    const std::string fill = fmt::format(
        "INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, camera_id, recognition_quality) "
        "SELECT '{}'::uuid, g % 2 + 1, 'detector', 'People', timestamp '2024-01-01' + make_interval(secs => g % 5184000), "
        "'cam' || (g % 10), g % 100 FROM generate_series(1, {}) g",
        testing::kTeamA, Rows());
    bench::Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -c \"{}\" '{}' 2>&1", fill, db.URL()));
    bench::Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -c 'VACUUM ANALYZE events' '{}' 2>&1", db.URL()));

    Filter f;
    f.TeamID = testing::kTeamA;
    f.Domains = {1, 2};
    QueryField camera, n;
    camera.Field = "camera";
    n.Field = "recognition.quality";
    n.Alias = "@n";
    n.AggregationFunc = "count";
    grouped.Select({camera, n}).FromTable("events").Where(f).GroupBy({"camera"});
    auto preview = engine->GetQueryPreview(world.tables, world.descriptors, grouped);
    bench::Must(preview ? zc::Error() : preview.error(), "preview");
    grouped_sql = preview->text;
  }
};

World& W() {
  static World w;
  return w;
}

void Render(benchmark::State& state, const std::shared_ptr<const DialectQueryBuilder>& builder) {
  auto& w = W();
  for (auto _ : state) {
    for (const auto& q : w.table) {
      auto s = q->ToSQL(*builder, w.world.tables, w.world.descriptors, nullptr);
      if (!s) state.SkipWithError(s.error().Message().c_str());
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["queries"] = static_cast<double>(w.table.size());
  state.counters["per_query_us"] = benchmark::Counter(
      static_cast<double>(state.iterations() * w.table.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

void BM_RenderTablePostgres(benchmark::State& state) { Render(state, NewPostgresBuilder()); }
void BM_RenderTableClickHouse(benchmark::State& state) { Render(state, NewClickHouseBuilder(false)); }
void BM_RenderTableTimescale(benchmark::State& state) { Render(state, NewTimescaleBuilder()); }
BENCHMARK(BM_RenderTablePostgres)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderTableClickHouse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderTableTimescale)->Unit(benchmark::kMicrosecond);

// The grouped count through the engine (rendering, the store's placeholders, the run on the pool,
// the rows read into objects) beside the same statement run by psql, taken in turns so that the
// load of the machine weighs on both alike. psql's time of one statement is the difference
// between a run of three statements and a run of one, over two (its start and connection left
// out). Manual time is the engine's; the counters give both medians and their ratio.
void BM_GroupedCountEngineBesidePsql(benchmark::State& state) {
  auto& w = W();
  auto psql = [&](int statements) {
    const std::string script = fmt::format("/tmp/zc_engine_bench_{}.psql", ::getpid());
    {
      std::ofstream f(script);
      for (int i = 0; i < statements; ++i) f << w.grouped_sql << ";\n";
    }
    auto start = std::chrono::steady_clock::now();
    bench::Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -o /dev/null -f {} '{}' 2>&1", script, w.db.URL()));
    auto d = std::chrono::steady_clock::now() - start;
    std::remove(script.c_str());
    return std::chrono::duration<double>(d).count();
  };
  std::vector<double> engine, anchor;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, w.grouped);
    const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!rows || rows->size() != 10) state.SkipWithError(rows ? "rows" : rows.error().Message().c_str());
    state.SetIterationTime(e);
    engine.push_back(e);
    const double one = psql(1);
    anchor.push_back((psql(3) - one) / 2);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["engine_ms"] = median(engine) * 1000;
  state.counters["psql_ms"] = median(anchor) * 1000;
  state.counters["ratio"] = median(engine) / median(anchor);
  state.counters["rows"] = static_cast<double>(Rows());
}
BENCHMARK(BM_GroupedCountEngineBesidePsql)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
