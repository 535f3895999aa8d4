// The media server's check of a publisher's key (the streaming service's Authentication: the key
// taken from the path, the live row of a live, unblocked owner read by key) beside its anchors,
// against one server in one run (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL: a URL of a database whose
// user may create databases):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:28432/postgres?sslmode=disable scripts/bench streaming_bench
//
// - 8 clients for 5 s through the service, beside the same statement through the PostgreSQL layer's
//   pool and `pgbench -M prepared -c 8 -j 8 -T 5` running it as a custom script;
// - each with 1,000 and with 100,000 live keys in the table (the key column has no index).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/streaming/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/log.h"
#include "support/cloud_store.h"
#include "support/pg_server.h"

namespace bench {
namespace {

// A migrated database of the run with one user and `keys` live streaming keys ("K-1" ...).
struct Setup {
  RunDatabase db;
  std::shared_ptr<zc::store::Store> store;
  std::shared_ptr<zc::service::streaming::Service> svc;
  int keys;

  explicit Setup(int n) : db(fmt::format("zc_streaming_bench_{}_{}", ::getpid(), n)), keys(n) {
    store = OpenCloudStore(db.URL());
    Must(store->GetRunnerDB().ExecScript(fmt::format(
             "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
             "(101, 'Olga', '', 'h', 'olga@example.com', '', 'en', now());"
             "INSERT INTO streaming_info (key, name, user_id, create_time) "
             "SELECT 'K-' || i, '', 101, now() FROM generate_series(1, {}) i; ANALYZE streaming_info;",
             n)),
         "seed");
    auto perms = zc::services::globalperms::Service::New({.Store = store});
    Must(perms ? zc::Error() : perms.error(), "perms");
    auto made = zc::service::streaming::Service::New(
        {.Store = store, .GlobalPerms = *perms, .Settings = {.ServerAddress = "127.0.0.1:1", .KeyPrefix = "live"}});
    Must(made ? zc::Error() : made.error(), "service");
    svc = *made;
  }
};

Setup& S(int keys) {
  static Setup small(1000), large(100000);
  return keys == 1000 ? small : large;
}

// The store's read of a key the media server may admit: a live key of a live, unblocked owner.
const zc::pg::Statement kIDByKey(
    "SELECT s.id FROM streaming_info s JOIN users u ON u.id = s.user_id "
    "WHERE s.key = $1 AND s.history_time IS NULL AND u.history_time IS NULL AND NOT u.is_blocked");

// 8 clients for 5 seconds, each asking about a key of its own turn; the checks per second.
template <class Ask>
double Clients(int keys, const Ask& ask) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      int64_t n = 0;
      for (int i = c; !stop.load(std::memory_order_relaxed); i += 8) {
        if (!ask(fmt::format("K-{}", 1 + i % keys))) std::abort();
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ServiceAuthentication(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  auto& s = S(keys);
  double tps = 0;
  for (auto _ : state) {
    tps = Clients(keys, [&](const std::string& key) {
      auto ctx = zc::appcontext::NewAppContext(zc::Context());
      return !s.svc->Authentication(*ctx, {.Path = "live/" + key});
    });
  }
  state.counters["tps"] = tps;
}
BENCHMARK(BM_ServiceAuthentication)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareStatement(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  auto& s = S(keys);
  auto pool = *zc::pg::Pool::New(s.db.URL());
  double tps = 0;
  for (auto _ : state) {
    tps = Clients(keys, [&](const std::string& key) {
      return zc::pg::Runner(*pool, zc::Context()).Get<int64_t>(kIDByKey, key).has_value();
    });
  }
  state.counters["tps"] = tps;
}
BENCHMARK(BM_BareStatement)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// pgbench with the store's statement as a custom script, prepared.
void BM_Pgbench(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  auto& s = S(keys);
  const std::string script = fmt::format(
      "\\set k random(1, {})\nSELECT s.* FROM streaming_info s JOIN users u ON u.id = s.user_id WHERE s.key = 'K-' || :k "
      "AND s.history_time IS NULL AND u.history_time IS NULL AND NOT u.is_blocked;\n", keys);
  double tps = 0;
  for (auto _ : state) {
    auto got = PgbenchScriptTPS(script, 8, s.db.URL());
    if (!got) {
      state.SkipWithError("no tps in pgbench's output");
      break;
    }
    tps = *got;
  }
  state.counters["tps"] = tps;
}
BENCHMARK(BM_Pgbench)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
