// A tunnel device's refused login beside its anchor, against one server in one run
// (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL: a URL of a database whose user may create databases):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:28432/postgres?sslmode=disable scripts/bench devices_bench
//
// A device that lost its domain token keeps logging in once a second while its session lives, so
// the refused login is the path every such device takes over and over: the checksum, the device
// read by its id and the session's existence in one transaction, and the reset mark (memory here).
// - 8 clients for 5 s through the service (each login on a request context of its own), beside
//   `pgbench -M prepared -c 8 -j 8 -T 5` running the two statements in one transaction;
// - with 1,000 and with 100,000 devices, each holding its session.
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
#include "cloud/model/site.h"
#include "cloud/service/device/service.h"
#include "cloud/services/devices/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/log.h"
#include "support/cloud_store.h"
#include "support/pg_server.h"

namespace bench {
namespace {

std::string DeviceID(int i) { return fmt::format("{:012X}", i); }

// A migrated database of the run with `devices` active bridges, each in its own device domain and
// holding its session, and the login each of them sends.
struct Setup {
  RunDatabase db;
  std::shared_ptr<zc::store::Store> store;
  std::shared_ptr<zc::service::device::Service> svc;
  std::vector<zc::service::device::AuthVideoDeviceParams> logins;
  int devices;

  explicit Setup(int n) : db(fmt::format("zc_devices_bench_{}_{}", ::getpid(), n)), devices(n) {
    store = OpenCloudStore(db.URL());
    Must(store->GetRunnerDB().ExecScript(fmt::format(
             "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
             "(101, 'Olga', '', 'h', 'olga@example.com', '', 'en', now());"
             "INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) "
             "SELECT 100000 + i, 101, now(), 'device ' || i, 0, 'device/tunnel' FROM generate_series(1, {0}) i;"
             "INSERT INTO device_tunnels (device_id, name, domain_id, create_time, type) "
             "SELECT upper(lpad(to_hex(i), 12, '0')), 'Bridge', 100000 + i, now(), 'bridge' FROM generate_series(1, {0}) i;"
             "INSERT INTO domain_session (client_id, domain_id) "
             "SELECT upper(lpad(to_hex(i), 12, '0')), 100000 + i FROM generate_series(1, {0}) i;"
             "ANALYZE domain; ANALYZE device_tunnels; ANALYZE domain_session;",
             n)),
         "seed");
    auto shared = zc::services::devices::Service::New({.Store = store});
    Must(shared ? zc::Error() : shared.error(), "logs");
    svc = std::make_shared<zc::service::device::Service>(zc::service::device::Neighbours{.Store = store, .Shared = *shared});
    for (int i = 1; i <= n; ++i) {
      zc::service::device::AuthVideoDeviceParams p;
      p.TimestampIso = "2026-12-19T10:00:00Z";
      p.Nonce = "n";
      p.Info.MacAddress = DeviceID(i);
      p.Info.Serial = "SN";
      p.Info.Type = "bridge";
      p.Checksum = zc::service::device::DeviceLoginChecksum(p.TimestampIso, p.Nonce, p.Info.MacAddress, p.Info.Serial);
      logins.push_back(std::move(p));
    }
  }
};

Setup& S(int devices) {
  static Setup small(1000), large(100000);
  return devices == 1000 ? small : large;
}

void BM_RefusedLogin(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& s = S(n);
  double tps = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        int64_t k = 0;
        for (int i = c; !stop.load(std::memory_order_relaxed); i += 8) {
          auto ctx = zc::appcontext::NewAppContext(zc::Context());
          auto got = s.svc->AuthDeviceByDeviceID(*ctx, s.logins[i % n]);
          auto refused = got ? nullptr : zc::As<zc::model::AuthDeviceError>(got.error());
          if (!refused || refused->Key != "error.device.forbidden.error") std::abort();
          ++k;
        }
        done += k;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& t : clients) t.join();
    tps = static_cast<double>(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["tps"] = tps;
}
BENCHMARK(BM_RefusedLogin)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// pgbench with the login's two reads in one transaction, prepared.
void BM_Pgbench(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& s = S(n);
  const std::string script = fmt::format(
      "\\set k random(1, {})\nBEGIN;\n"
      "SELECT * FROM device_tunnels WHERE device_id = upper(lpad(to_hex(:k::bigint), 12, '0')) AND history_time IS NULL;\n"
      "SELECT EXISTS (SELECT 1 FROM domain_session WHERE domain_id = 100000 + :k AND client_id = "
      "upper(lpad(to_hex(:k::bigint), 12, '0')));\nCOMMIT;\n",
      n);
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
