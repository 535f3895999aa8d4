// Plate-number upserts of the store beside psql's \copy of the same rows, against one server in
// one run (ZC_BENCH_PG_URL, else ZC_TEST_PG_URL: a URL of a database whose user may create
// databases):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:32432/postgres?sslmode=disable build/bench/watchlists_bench
//
// - 10,000 numbers upserted into an empty list (every row inserted), and again into a list that
//   holds them all (every row updated), through Store::UpsertPlateNumbersWithUpdate;
// - the same 10,000 rows as a CSV file read, checked and saved as the file import does it
//   (ReadImportRows, batches of 1000 through the same upsert);
// - anchor: psql's \copy of the same 10,000 rows into an empty list of the same table.
// Each timed write goes to a list of its own, so no run meets another's rows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud/appservices/lpr/import.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/init.h"
#include "support/pg_server.h"

namespace bench {
namespace {

constexpr int kNumbers = 10000;

struct Setup {
  RunDatabase db{fmt::format("zc_watchlists_bench_{}", ::getpid())};
  const std::string& url = db.URL();
  std::shared_ptr<zc::store::Store> store;
  std::shared_ptr<zc::appcontext::AppContext> ctx = zc::appcontext::NewAppContext(zc::Context());
  int next_list = 0;

  Setup() {
    zc::cloud::config::DbEnv env;
    env.URL = url;
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 16;
    auto s = zc::store::InitPostgresStore(env, std::string(64, 'b'),
                                          zc::log::Logger(zc::log::StandardLogger().GetSink(), zc::log::Level::Panic));
    Must(s ? zc::Error() : s.error(), "open store");
    store = *s;
    Must(store->GetRunnerDB().ExecScript(
             "INSERT INTO users (id, name, password, email, zn_password, locale) VALUES (1, 'b', 'h', 'b@x', '', 'en')"),
         "user");
  }

  // A new empty list: its id and vms_id.
  std::pair<int64_t, std::string> NewList() {
    zc::model::LPRList l;
    l.Name = fmt::format("list {}", ++next_list);
    l.OwnerID = 1;
    l.Score = 0.9;
    l.ChangeTime = zc::Time::Now();
    Must(store->InsertLPRList(*ctx, l), "list");
    auto vms = store->GetRunnerDB().Get<std::string>(zc::pg::Statement::Dynamic("SELECT vms_id FROM lpr_list WHERE id = $1"), l.ID);
    Must(vms ? zc::Error() : vms.error(), "vms id");
    return {l.ID, *vms};
  }

  std::vector<zc::model::LPRNumber> Numbers(int64_t list, const std::string& vms) const {
    const zc::Time now = zc::Time::Now();
    std::vector<zc::model::LPRNumber> out(kNumbers);
    for (int i = 0; i < kNumbers; ++i) {
      auto& n = out[i];
      n.Number = fmt::format("A{:06}BC", i);
      n.LPRListID = list;
      n.LPRListVmsID = vms;
      if (i % 3 == 0) n.Comment = fmt::format("imported row {}", i);
      n.ChangeTime = now;
      n.CreateTime = now;
    }
    return out;
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void Count(benchmark::State& state, double seconds_per_batch) {
  state.counters["rows"] = seconds_per_batch > 0 ? kNumbers / seconds_per_batch : 0;
}

// Every row new: the list is empty when the batch arrives.
void BM_UpsertPlateNumbers10000New(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [list, vms] = S().NewList();
    auto rows = S().Numbers(list, vms);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto err = S().store->UpsertPlateNumbersWithUpdate(*S().ctx, rows);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  Count(state, total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UpsertPlateNumbers10000New)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Every row a conflict: the list already holds all the texts.
void BM_UpsertPlateNumbers10000Existing(benchmark::State& state) {
  auto [list, vms] = S().NewList();
  auto rows = S().Numbers(list, vms);
  Must(S().store->UpsertPlateNumbersWithUpdate(*S().ctx, rows), "fill");
  for (auto _ : state) {
    auto err = S().store->UpsertPlateNumbersWithUpdate(*S().ctx, rows);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(state.iterations()) * kNumbers,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpsertPlateNumbers10000Existing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The rows as an uploaded CSV file (number, comment) read and saved as the import does, into an
// empty list.
void BM_ImportCSV10000Numbers(benchmark::State& state) {
  std::string csv;
  for (const auto& n : S().Numbers(0, "")) csv += n.Number + "," + n.Comment.value_or("") + "\n";
  const zc::log::Logger quiet(zc::log::StandardLogger().GetSink(), zc::log::Level::Panic);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [list, vms] = S().NewList();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::vector<zc::model::LPRNumber> batch;
    zc::Error failed;
    auto flush = [&] {
      if (batch.empty() || failed) return;
      failed = S().store->UpsertPlateNumbersWithUpdate(*S().ctx, batch);
      batch.clear();
    };
    zc::appservices::lpr::ImportSink sink{.Number =
                                              [&](zc::model::LPRNumber n) {
                                                n.LPRListID = list;
                                                n.LPRListVmsID = vms;
                                                batch.push_back(std::move(n));
                                                if (batch.size() >= zc::appservices::lpr::kImportBatch) flush();
                                              },
                                          .Refused = [&](std::string text) { failed = zc::NewError(text); }};
    Must(zc::appservices::lpr::ReadImportRows(csv, false, zc::Time::Now(), sink, quiet), "read");
    flush();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      state.SkipWithError(failed.Message().c_str());
      break;
    }
  }
  Count(state, total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ImportCSV10000Numbers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// psql's \copy of the same rows, each copy into an empty list of its own: one psql run with 1
// and with 21 copies; the difference over 20 is one copy without psql's start and connection.
void BM_PsqlCopy10000Numbers(benchmark::State& state) {
  const std::string dir = fmt::format("/tmp/zc_watchlists_bench_{}", ::getpid());
  Run("mkdir -p " + dir);
  auto script = [&](int copies) {
    std::string path = fmt::format("{}/copy{}.psql", dir, copies);
    std::ofstream f(path);
    for (int i = 0; i < copies; ++i) {
      auto [list, vms] = S().NewList();
      std::string data;
      for (const auto& n : S().Numbers(list, vms)) {
        const std::string_view cols[] = {"number", "lpr_list_id", "lpr_list_vms_id", "comment", "change_time",
                                         "create_time", "expires_at"};
        auto args = zc::pg::RecordArgs(n, cols);
        Must(args ? zc::Error() : args.error(), "args");
        Must(zc::pg::AppendCopyRow(data, *args), "copy row");
      }
      std::string rows = fmt::format("{}/rows{}_{}.tsv", dir, copies, i);
      std::ofstream(rows) << data;
      f << "\\copy lpr_number (number, lpr_list_id, lpr_list_vms_id, comment, change_time, create_time, expires_at) "
           "from '"
        << rows << "'\n";
    }
    return path;
  };
  auto timed = [&](const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    Run(fmt::format("psql -q -v ON_ERROR_STOP=1 -f {} '{}' 2>&1", path, S().url));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double per_copy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto one = script(1);
    auto many = script(21);
    state.ResumeTiming();
    per_copy = (timed(many) - timed(one)) / 20;
    state.SetIterationTime(per_copy);
  }
  Run("rm -rf " + dir);
  Count(state, per_copy);
}
BENCHMARK(BM_PsqlCopy10000Numbers)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
