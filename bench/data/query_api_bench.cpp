// The query service's operations over real HTTP beside the query engine alone, in the same run:
// a page of 10,000 rows and a grouped count (POST /query against QueryEngine::Exec of the same
// converted query), the CSV export of 1,000,000 rows (POST /query/csv) beside psql's
// "\copy (query) to" of the same rows, and a dashboard of 10 widgets read through the analytics
// back end and the query service beside its 10 statements run bare. Needs PostgreSQL
// (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:5432/postgres nice build/bench/data_query_api_bench
//
// ZC_BENCH_QUERY_ROWS changes the number of events (1,000,000 by default). The service holds its
// results under the process's default budget (4,500,000 rows, 1 GiB, 320 MiB in one answer, the
// rows read as PostgreSQL sends them and counted); ZC_BENCH_QUERY_BYTES=0 counts rows only (the
// rows read whole), to set the two side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "common/http/admission.h"
#include "common/http/server.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/metrics/metrics.h"
#include "data/auth/auth.h"
#include "data/backend/account/account.h"
#include "data/backend/adapters/adapters.h"
#include "data/backend/auth/auth.h"
#include "data/backend/dashboard/dashboard.h"
#include "data/backend/rest/rest.h"
#include "data/db/postgres.h"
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
    const char* bytes = std::getenv("ZC_BENCH_QUERY_BYTES");
    const bool counted = bytes == nullptr || std::string_view(bytes) != "0";
    auto budget = query::ResultBudget::New({.rows = 4'500'000,
                                            .bytes = counted ? size_t{1} << 30 : 0,
                                            .answer_bytes = counted ? size_t{320} << 20 : 0});
    service = std::make_shared<query::Service>(engine, dictionary, next, cloud, query::kMaxRows, budget);
    static zc::metrics::Registry registry;
    query::rest::Services s;
    s.query = service;
    s.dictionary = dictionary;
    s.metrics = std::make_shared<query::rest::Registry>(registry);
    caller.TeamID = kTeamA;
    caller.Domains = {1, 2};
    caller.DomainID = 1;
    query::rest::HandlerOptions opts;
    opts.auth_by_token = [c = caller](const zc::Context&, std::string_view) -> zc::Result<auth::ZarnexDataClaims> { return c; };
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

// A dashboard of 10 widgets read through the analytics back end (GET /dashboards/{id}, the caller's
// token introspected by a loopback cloud on first use) and its widgets' queries run through the
// query service (POST /query, the token's claims asked of the back end's /secured route over
// HTTP), as a dashboard page does it, beside the same 10 statements run bare on the store's pool
// (rendered once, values bound, the rows read), in turns.
// A router served on a loopback port of its own, on a thread of its own.
struct Served {
  explicit Served(const zc::http::Router& r) : server(r, zc::http::ServerOptions{.addr = "127.0.0.1:0"}) {
    bench::Must(server.Listen(), "listen");
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~Served() {
    server.Close();
    thread.join();
  }
  std::string URL() const { return "http://" + server.Addr(); }
  zc::http::Server server;
  std::thread thread;
};

struct Dashboard {
  std::unique_ptr<Served> cloud, backend;
  std::shared_ptr<zc::http::Router> backend_router;
  std::shared_ptr<zc::http::Router> query_router;
  std::shared_ptr<zc::http::Server> query_server;
  std::thread query_serving;
  std::string query_base, dashboard_url;
  std::vector<std::string> widgets;  // the query bodies, in the dashboard's order
  std::vector<engine::Statement> bare;

  explicit Dashboard(World& w) {
    widgets = {
        // counts per camera, per type, per hour of a day and per quality band; averages, extremes,
        // a distinct count, the latest events and a filtered count.
        R"({"table":"events","fields":[{"field":"camera"},{"field":"recognition.quality","alias":"@n","aggregationFunc":"count"}],"filter":{"period":{"type":"forever"}},"groupBy":["camera"]})",
        R"({"table":"events","fields":[{"field":"detector.type"},{"field":"recognition.quality","alias":"@n","aggregationFunc":"count"}],"filter":{"period":{"type":"forever"}},"groupBy":["detector.type"]})",
        R"({"table":"events","fields":[{"field":"recognition.quality","alias":"@avg","aggregationFunc":"avg"}],"filter":{"period":{"type":"forever"}}})",
        R"({"table":"events","fields":[{"field":"recognition.quality","alias":"@max","aggregationFunc":"max"}],"filter":{"period":{"type":"forever"}}})",
        R"({"table":"events","fields":[{"field":"time.utc","alias":"@first","aggregationFunc":"min"}],"filter":{"period":{"type":"forever"}}})",
        R"({"table":"events","fields":[{"field":"camera"},{"field":"recognition.quality"},{"field":"time.utc"}],"filter":{"period":{"type":"forever"}},"orderBy":[{"field":"time.utc","desc":true}],"limit":100})",
        R"({"table":"events","fields":[{"field":"recognition.quality","alias":"@n","aggregationFunc":"count"}],"filter":{"period":{"type":"forever"},"clauses":[{"field":"recognition.quality","op":"gt","value":50}]}})",
        R"({"table":"events","fields":[{"field":"camera"},{"field":"recognition.quality","alias":"@avg","aggregationFunc":"avg"}],"filter":{"period":{"type":"forever"}},"groupBy":["camera"]})",
        R"({"table":"events","fields":[{"field":"recognition.quality","alias":"@n","aggregationFunc":"count"}],"filter":{"period":{"type":"forever"},"clauses":[{"field":"camera","op":"in","value":["cam1","cam2","cam3"]}]}})",
        R"({"table":"events","fields":[{"field":"recognition.quality"},{"field":"recognition.quality","alias":"@n","aggregationFunc":"count"}],"filter":{"period":{"type":"forever"}},"groupBy":["recognition.quality"],"orderBy":[{"field":"@n","desc":true}],"limit":10})",
    };
    // The cloud as the back end asks it: the bench's user holds every right on domains 1 and 2.
    zc::http::Router c;
    c.POST("/api/v1/auth/introspect", [](zc::http::ResponseWriter& rw, zc::http::Request&) {
      rw.Header().Set("Content-Type", "application/json");
      std::string flags;
      for (const char* f : {"canReports", "canViewDashboards", "canCreateDashboards", "canEditDashboards"}) {
        flags += fmt::format("{}\"{}\":true", flags.empty() ? "" : ",", f);
      }
      (void)rw.Write(R"({"result":"Ok","statusCode":200,"resultObject":{"active":true,"UserID":77,"TokenType":"accessToken","permissions":{)" +
                     flags + "}}}");
    });
    c.GET("/zc/v1/users/domains/permissions", [](zc::http::ResponseWriter& rw, zc::http::Request&) {
      (void)rw.Write(R"([{"domainId":1},{"domainId":2}])");
    });
    cloud = std::make_unique<Served>(c);
    const std::string cloud_url = cloud->URL();

    auto md = db::ConnectWithPool(w.db.URL(), std::nullopt);
    bench::Must(md ? zc::Error() : md.error(), "metadata");
    auto accounts_repo = std::make_shared<backend::account::PostgresRepository>(*md);
    bench::Must(accounts_repo->Migrate(), "accounts");
    auto accounts = std::make_shared<backend::account::Service>(accounts_repo);
    backend::account::User u{.Name = "bench", .RerozID = 77};
    backend::account::Team t{.Name = "bench", .RerozID = 77};
    bench::Must(accounts->CreateUser(zc::Context(), u, t, true, true), "user");
    auto dashboards_repo = std::make_shared<backend::dashboard::PostgresRepository>(*md);
    bench::Must(dashboards_repo->Migrate(), "dashboards");
    auto client = backend::auth::ZarnexNetRestClient::New(cloud_url, {.service_token = "svc"});
    bench::Must(client ? zc::Error() : client.error(), "cloud client");
    auto account_client = std::make_shared<backend::account::AccountClient>(accounts);
    backend::rest::Services bs;
    bs.accounts = accounts;
    bs.dashboards = std::make_shared<backend::dashboard::Service>(
        dashboards_repo, std::make_shared<backend::adapters::DashboardAccounts>(account_client));
    bs.auth = std::make_shared<backend::auth::ZarnexNetAuthService>(
        std::make_shared<backend::adapters::TokenAccounts>(account_client), *client);
    backend::rest::HandlerOptions bo;
    bo.admission = *zc::http::ServiceAdmission::New("svc", {});
    auto breq = std::make_shared<middleware::MetricsRegistry>(std::make_shared<zc::metrics::Registry>(), "backend");
    backend_router = backend::rest::NewHandler(std::move(bs), std::move(bo), breq, breq->Handler());
    backend = std::make_unique<Served>(*backend_router);
    const std::string backend_base = backend->URL() + "/api/v1/zd-backend";

    // The query service with the process's token check: the back end's claims over HTTP.
    auto authenticator = zc::data::auth::ZarnexDataAuthenticator::New(backend_base, {.service_token = "svc"});
    bench::Must(authenticator ? zc::Error() : authenticator.error(), "authenticator");
    static zc::metrics::Registry registry;
    query::rest::Services s;
    s.query = w.service;
    auto dictionary = std::make_shared<query::testing::FakeDictionary>();
    dictionary->tables = w.world.tables;
    dictionary->descriptors = w.world.descriptors;
    s.dictionary = dictionary;
    s.metrics = std::make_shared<query::rest::Registry>(registry);
    query::rest::HandlerOptions qo;
    qo.auth_by_token = [a = *authenticator](const zc::Context& ctx, std::string_view token) { return a->AuthByToken(ctx, token); };
    qo.auth_by_share_token = [a = *authenticator](const zc::Context& ctx, std::string_view token) { return a->AuthByShareToken(ctx, token); };
    auto qreq = std::make_shared<middleware::MetricsRegistry>(std::make_shared<zc::metrics::Registry>(), "query");
    query_router = query::rest::NewHandler(s, qo, qreq, qreq->Handler());
    query_server = std::make_shared<zc::http::Server>(*query_router, zc::http::ServerOptions{.addr = "127.0.0.1:0"});
    bench::Must(query_server->Listen(), "listen");
    query_serving = std::thread([this] { (void)query_server->Serve(); });
    query_base = "http://" + query_server->Addr() + "/api/v2/zd-query";

    // The dashboard, made by its owner: its widgets hold their queries.
    std::string doc = R"({"title":"Bench","description":"","tags":"","lang":"en","revision":"1","version":1,"widgets":[)";
    for (size_t i = 0; i < widgets.size(); ++i) {
      doc += fmt::format(R"({}{{"id":"w{}","type":"chart","query":{}}})", i ? "," : "", i, widgets[i]);
    }
    doc += "]}";
    auto made = Send("POST", backend_base + "/dashboards", doc);
    auto parsed = boost::json::parse(made.body);
    dashboard_url = backend_base + "/dashboards/" + std::string(parsed.as_object().at("id").as_string());
    for (const auto& body : widgets) {
      auto st = w.engine->Prepare(w.world.tables, w.world.descriptors, *w.Converted(body));
      bench::Must(st ? zc::Error() : st.error(), "render");
      st->text = w.world.store->SetVarsPlaceholders(st->text, static_cast<int>(st->args.size()));
      bare.push_back(std::move(*st));
    }
  }
  ~Dashboard() {
    query_server->Close();
    query_serving.join();
  }

  static zc::httpclient::Response Send(const std::string& method, const std::string& url, const std::string& body) {
    zc::httpclient::Request r;
    r.method = method;
    r.url = url;
    r.header.Set("Authorization", "Bearer dashboard-viewer");
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    r.body = body;
    static zc::httpclient::Client client;
    auto a = client.Do(r);
    if (!a || a->status_code != 200) throw std::runtime_error(url + ": " + (a ? a->body.substr(0, 300) : a.error().Message()));
    return *a;
  }

  // The page's work: the dashboard, then each widget's query as the dashboard holds it.
  size_t Load() {
    auto d = Send("GET", dashboard_url, "");
    auto doc = boost::json::parse(d.body).as_object();
    size_t answered = 0;
    for (const auto& widget : doc.at("widgets").as_array()) {
      auto q = Send("POST", query_base + "/query", boost::json::serialize(widget.as_object().at("query")));
      answered += q.body.size() > 0;
    }
    return answered;
  }
};

void BM_DashboardOf10WidgetsThroughTheBackEndBesideBareQueries(benchmark::State& state) {
  auto& w = W();
  static Dashboard d(w);
  if (d.Load() != d.widgets.size()) state.SkipWithError("widgets");  // warms the token's claims
  std::vector<double> through, bare;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const size_t answered = d.Load();
    const double t = Since(start);
    state.SetIterationTime(t);
    through.push_back(t);
    if (answered != d.widgets.size()) state.SkipWithError("widgets");
    start = std::chrono::steady_clock::now();
    for (const auto& st : d.bare) {
      auto rows = w.world.store->GetConnection()->Query(zc::Context(), st.text, st.args);
      if (!rows) state.SkipWithError(rows.error().Message().c_str());
      benchmark::DoNotOptimize(rows);
    }
    bare.push_back(Since(start));
  }
  state.counters["dashboard_ms"] = Median(through) * 1000;
  state.counters["bare_ms"] = Median(bare) * 1000;
  state.counters["ratio"] = Median(through) / Median(bare);
}
BENCHMARK(BM_DashboardOf10WidgetsThroughTheBackEndBesideBareQueries)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace
