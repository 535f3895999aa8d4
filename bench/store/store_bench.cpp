// The PostgreSQL layer beside its anchors, against one server in one run (ZC_BENCH_PG_URL, else
// ZC_TEST_PG_URL: a URL of a database whose user may create databases):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable build/bench/store_bench
//
// - point reads by primary key from 8 threads through the pool (prepared, and in exec mode),
//   beside `pgbench -n -S -M prepared -c 8 -j 8` on the same pgbench tables;
// - 1000-row inserts through the layer (one multi-row INSERT with RETURNING, and COPY), beside
//   psql's \copy of the same 1000 rows.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/pg/insert.h"
#include "common/pg/pool.h"
#include "support/pg_server.h"

namespace bench {

struct Row {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  int64_t Count = 0;
  zc::Time Created;
  bool Flag = false;
};

}  // namespace bench

template <>
struct zc::pg::Columns<bench::Row> {
  using T = bench::Row;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("name", &T::Name), Col("email", &T::Email),
                                                 Col("n", &T::Count), Col("created", &T::Created),
                                                 Col("flag", &T::Flag));
};

namespace bench {
namespace {

constexpr int kScale = 10;  // pgbench_accounts holds 100000 * kScale rows
constexpr int kRows = 1000;

// A database of the run, with the pgbench tables and the insert table.
struct Setup {
  RunDatabase db{fmt::format("zc_store_bench_{}", ::getpid())};
  const std::string& url = db.URL();
  std::string rows_file = fmt::format("/tmp/zc_store_bench_{}.tsv", ::getpid());
  std::vector<Row> rows;

  Setup() {
    Run(fmt::format("pgbench -i -q -s {} '{}' 2>&1", kScale, url));
    auto pool = *zc::pg::Pool::New(url);
    Must(zc::pg::Runner(*pool, zc::Context())
             .ExecScript("CREATE TABLE bench_rows (id bigserial PRIMARY KEY, name text NOT NULL, email text NOT NULL, "
                         "n bigint NOT NULL, created timestamptz NOT NULL, flag boolean NOT NULL)"),
         "create table");
    const zc::Time now = zc::Time::Now();
    std::string data;
    for (int i = 0; i < kRows; ++i) {
      Row r{0, fmt::format("user {} with a name", i), fmt::format("user{}@example.com", i), i, now, i % 2 == 0};
      const std::string_view cols[] = {"name", "email", "n", "created", "flag"};
      auto args = zc::pg::RecordArgs(r, cols);
      Must(zc::pg::AppendCopyRow(data, *args), "copy row");
      rows.push_back(std::move(r));
    }
    std::ofstream(rows_file) << data;
  }
  ~Setup() { std::remove(rows_file.c_str()); }
};

Setup& S() {
  static Setup s;
  return s;
}

// ---- point reads -------------------------------------------------------------------------------

const zc::pg::Statement kPointRead("SELECT abalance FROM pgbench_accounts WHERE aid = $1");

void PointReads(benchmark::State& state, bool exec_mode) {
  static std::shared_ptr<zc::pg::Pool> pool;
  if (state.thread_index() == 0) {
    zc::pg::PoolOptions opts;  // the back end's settings: 16 open, 4 idle, 30 s
    opts.exec_mode = exec_mode;
    pool = *zc::pg::Pool::New(S().url, opts);
  }
  std::mt19937 rng(static_cast<unsigned>(state.thread_index() + 1));
  std::uniform_int_distribution<int32_t> aid(1, 100000 * kScale);
  for (auto _ : state) {
    // Each read borrows a connection for itself, as store operations outside a transaction do.
    auto v = zc::pg::Runner(*pool, zc::Context()).Get<int32_t>(kPointRead, aid(rng));
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*v);
  }
  state.counters["tps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) state.counters["opened"] = static_cast<double>(pool->GetStats().opened);
}

void BM_LayerPointRead(benchmark::State& state) { PointReads(state, false); }
void BM_LayerPointReadExecMode(benchmark::State& state) { PointReads(state, true); }
BENCHMARK(BM_LayerPointRead)->Threads(8)->UseRealTime()->MinTime(5);
BENCHMARK(BM_LayerPointReadExecMode)->Threads(8)->UseRealTime()->MinTime(5);

// The same reads as pgbench runs them: 8 clients for 5 seconds, each a thread of its own that
// reads through the shared pool.
void PointReadClients(benchmark::State& state, bool exec_mode, bool pinned = false) {
  zc::pg::PoolOptions opts;
  opts.exec_mode = exec_mode;
  auto pool = *zc::pg::Pool::New(S().url, opts);
  double tps = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::vector<std::thread> clients;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 rng(static_cast<unsigned>(c + 1));
        std::uniform_int_distribution<int32_t> aid(1, 100000 * kScale);
        int64_t n = 0;
        zc::pg::Pool::Lease lease;
        if (pinned) lease = *pool->Acquire(zc::Context());
        while (!stop.load(std::memory_order_relaxed)) {
          auto args = zc::pg::MakeArgs(aid(rng));
          if (pinned) {
            auto rs = lease->Run(zc::Context(), kPointRead, args, true);
            int32_t v = 0;
            if (!rs || zc::pg::ScanFirst(*rs, v)) std::abort();
          } else {
            auto v = zc::pg::Runner(*pool, zc::Context()).Get<int32_t>(kPointRead, args);
            if (!v) std::abort();
          }
          ++n;
        }
        done += n;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& t : clients) t.join();
    tps = static_cast<double>(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["tps"] = tps;
  state.counters["opened"] = static_cast<double>(pool->GetStats().opened);
}
void BM_LayerPointReadClients(benchmark::State& state) { PointReadClients(state, false); }
BENCHMARK(BM_LayerPointReadClients)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_LayerPointReadPinned(benchmark::State& state) { PointReadClients(state, false, true); }
BENCHMARK(BM_LayerPointReadPinned)->Iterations(1)->Unit(benchmark::kMillisecond);

// pgbench's select-only script (one point read per transaction) with prepared statements.
void BM_PgbenchSelectOnly(benchmark::State& state) {
  double tps = 0;
  for (auto _ : state) {
    auto got = PgbenchTPS(fmt::format("-S -c 8 -j 8 -T 5 '{}'", S().url));
    if (!got) {
      state.SkipWithError("no tps in pgbench's output");
      break;
    }
    tps = *got;
  }
  state.counters["tps"] = tps;
}
BENCHMARK(BM_PgbenchSelectOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- 1000-row inserts --------------------------------------------------------------------------

const zc::pg::Insert<Row> kInsertRow("bench_rows", {"name", "email", "n", "created", "flag"}, {"id"});

std::shared_ptr<zc::pg::Pool> InsertPool() {
  static auto pool = *zc::pg::Pool::New(S().url);
  return pool;
}

void BM_LayerInsert1000Rows(benchmark::State& state) {
  auto pool = InsertPool();
  std::vector<Row> rows = S().rows;
  for (auto _ : state) {
    zc::Error err = kInsertRow.Many(zc::pg::Runner(*pool, zc::Context()), std::span<Row>(rows));
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayerInsert1000Rows)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_LayerCopy1000Rows(benchmark::State& state) {
  auto pool = InsertPool();
  const std::string_view cols[] = {"name", "email", "n", "created", "flag"};
  for (auto _ : state) {
    auto n = zc::pg::Runner(*pool, zc::Context()).CopyFrom<Row>("bench_rows", cols, S().rows);
    if (!n) {
      state.SkipWithError(n.error().Message().c_str());
      break;
    }
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayerCopy1000Rows)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// psql's \copy of the same rows: one psql run with 1 and with 51 copies; the difference over 50
// is the time of one copy without psql's start and connection.
void BM_PsqlCopy1000Rows(benchmark::State& state) {
  auto timed = [&](int copies) {
    std::string script = fmt::format("/tmp/zc_store_bench_{}.psql", ::getpid());
    {
      std::ofstream f(script);
      for (int i = 0; i < copies; ++i) {
        f << "\\copy bench_rows (name, email, n, created, flag) from '" << S().rows_file << "'\n";
      }
    }
    auto start = std::chrono::steady_clock::now();
    Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -f {} '{}' 2>&1", script, S().url));
    auto d = std::chrono::steady_clock::now() - start;
    std::remove(script.c_str());
    return std::chrono::duration<double>(d).count();
  };
  double per_copy = 0;
  for (auto _ : state) {
    double one = timed(1);
    double many = timed(51);
    per_copy = (many - one) / 50;
    state.SetIterationTime(per_copy);
  }
  state.counters["rows"] = kRows / per_copy;
}
BENCHMARK(BM_PsqlCopy1000Rows)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
