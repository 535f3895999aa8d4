// The event writer's rows per second into a PostgreSQL events table, from a queue pre-filled with
// 100,000 events (1,000 messages of 100 events, writer batch size 1,000), beside psql's \copy of
// the same rows into the same table in the same run. Needs PostgreSQL and nats-server with
// JetStream (ZC_BENCH_PG_URL / ZC_BENCH_NATS_URL, else the ZC_TEST_* addresses):
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:5432/postgres ZC_BENCH_NATS_URL=nats://127.0.0.1:4222 \
//     build/bench/data_writer_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process/process.h"
#include "common/queue/queue.h"
#include "data/dictionary/catalog.h"
#include "data/event/events_dto.h"
#include "data/logger/logger.h"
#include "data/queue/client.h"
#include "data/storage/postgres/client.h"
#include "data/writer/rows.h"
#include "data/writer/service.h"

namespace {

using namespace zc::data;

constexpr int kMessages = 1000;
constexpr int kEventsPerMessage = 100;
constexpr int kRows = kMessages * kEventsPerMessage;

std::string Env(std::initializer_list<const char*> names, const char* what) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error(std::string("set ") + what);
}
std::string ServerURL() { return Env({"ZC_BENCH_PG_URL", "ZC_TEST_PG_URL"}, "ZC_BENCH_PG_URL"); }

// The benchmark's own database on the same server, so that its table can be named "events" as
// the writer routes the events.
constexpr const char* kDatabase = "zd_writer_bench";
std::string PgURL() {
  std::string url = ServerURL();
  const size_t host = url.find("://");
  const size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
  const size_t query = url.find('?');
  const std::string rest = query == std::string::npos ? "" : url.substr(query);
  return (path == std::string::npos ? url.substr(0, query) : url.substr(0, path)) + "/" + kDatabase + rest;
}
std::string NatsURL() { return Env({"ZC_BENCH_NATS_URL", "ZC_TEST_NATS_URL"}, "ZC_BENCH_NATS_URL"); }

const char* kTable =
    "CREATE TABLE IF NOT EXISTS events (type text, domain__id bigint, team__id text, time_utc timestamp, "
    "camera_id text, detector_type text, score double precision, zone integer, payload text)";

std::string EventJSON(int m, int i) {
  return fmt::format(R"({{"type":"detector","time_utc":"2024-05-01T10:{:02d}:{:02d}.{:06d}","camera_id":"cam-{:04d}",)"
                     R"("detector_type":"motion","score":0.{:03d},"zone":{},"payload":"{{\"box\":[1,2,3,4]}}",)"
                     R"("unused_key":"dropped by the writer"}})",
                     m % 60, i % 60, i * 7, m % 1000, i % 1000, i % 16);
}

// Each round publishes the same bodies to a new stream, numbered from 1 again: the writer's marks
// of the last round would take them for messages already written.
void Truncate(zc::data::storage::SQLConn& conn) {
  auto r = conn.Exec(zc::Context(), "TRUNCATE events");
  if (!r) throw std::runtime_error(r.error().Message());
  (void)conn.Exec(zc::Context(), "TRUNCATE zd_writer.written_messages");  // absent before the first start
}

int64_t Count(zc::data::storage::SQLConn& conn) {
  auto rs = conn.Query(zc::Context(), "SELECT count(*) FROM events");
  if (!rs || rs->Rows.empty()) return -1;
  return *rs->Rows[0][0].As<int64_t>();
}

struct Fixture {
  std::shared_ptr<storage::postgres::Client> store;
  Fixture() {
    logger::Init("error", {});
    zc::process::Command create{.path = "psql",
                                .args = {ServerURL(), "-q", "-c", fmt::format("CREATE DATABASE {}", kDatabase)},
                                .capture_stderr = true};
    (void)zc::process::Run(zc::Context(), create);  // fails when it exists already
    auto s = storage::postgres::NewEventsStorageClientWithPool(PgURL(), "", 0, std::nullopt);
    if (!s) throw std::runtime_error(s.error().Message());
    store = *s;
    if (auto r = store->GetConnection()->Exec(zc::Context(), kTable); !r) throw std::runtime_error(r.error().Message());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

class CatalogDict final : public writer::DictionaryClient {
 public:
  explicit CatalogDict(std::shared_ptr<storage::SQLConn> c) : cat_(std::move(c), storage::Dialect::Postgres) {}
  zc::Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override { return cat_.GetSchemaColumns(); }

 private:
  dictionary::CatalogColumns cat_;
};

// The column types as the writer reads them.
storage::datatype::StorageColumnsTypes TableTypes() {
  auto types = CatalogDict(F().store->GetConnection()).GetSchemaColumns();
  if (!types) throw std::runtime_error(types.error().Message());
  return *types;
}

void BM_WriterFromQueue(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    Truncate(*f.store->GetConnection());
    const std::string subject = fmt::format("zd.bench.events.{}.{}", ::getpid(), std::rand());
    queue::Config qc;
    qc.HostName = "bench";
    qc.JetStreamURLs = {NatsURL()};
    auto pub = qc.NewClient("zd-supplier", subject, false);
    if (!pub) throw std::runtime_error(pub.error().Message());
    std::vector<zc::queue::Publication> sent;
    for (int m = 0; m < kMessages; ++m) {
      std::string events = "[";
      for (int i = 0; i < kEventsPerMessage; ++i) events += (i ? "," : "") + EventJSON(m, i);
      events += "]";
      auto body = fmt::format(R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":{},"account_number":""}})", events);
      sent.push_back((*pub)->PublishWrittenEventAsync(zc::Context(), body));
    }
    for (auto& p : sent) {
      if (auto err = p.Wait(zc::Context()); err) throw std::runtime_error(err.Message());
    }
    auto sub = qc.NewClient("zd-writer-bench", subject, true);
    if (!sub) throw std::runtime_error(sub.error().Message());
    struct NoMetrics final : writer::MetricsRegisterer {
      void RegisterBatchProcessingDuration(const zc::Error&, std::chrono::nanoseconds) override {}
      void RegisterError() override {}
      void RegisterEvent() override {}
    };
    writer::Options opts;
    opts.batch_size = state.range(0);
    opts.batch_flush_period = std::chrono::seconds(state.range(1));
    writer::Service w(writer::BatchWriterOf(f.store), writer::SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub))),
                      std::make_shared<NoMetrics>(), std::make_shared<CatalogDict>(f.store->GetConnection()), opts);
    state.ResumeTiming();
    if (auto err = w.Start(); err) throw std::runtime_error(err.Message());
    while (Count(*f.store->GetConnection()) < kRows) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.PauseTiming();
    w.Stop();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
// Arguments: the writer's batch size and flush period in seconds (ZARNEXDATA_EVENTS_STORAGE_BATCH_SIZE
// and _BATCH_TIMEOUT_SEC): 1000/10 as measured first, 100/2 the development settings, 1000/1
// the defaults, 1/10 the defaults before them (a transaction per message).
BENCHMARK(BM_WriterFromQueue)
    ->Args({1000, 10})
    ->Args({100, 2})
    ->Args({1000, 1})
    ->Args({1, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One queued message of 100 events, wrapped as the supplier publishes it.
std::string OneMessage() {
  std::string events = "[";
  for (int i = 0; i < kEventsPerMessage; ++i) events += (i ? "," : "") + EventJSON(7, i);
  events += "]";
  auto body = zc::queue::WrapQueueEvent(
      "req", fmt::format(R"({{"team":"t-1","team_reroz_id":1,"domain_id":7,"events":{},"account_number":""}})", events));
  if (!body) throw std::runtime_error(body.error().Message());
  return *body;
}

// The CPU cost of one message on a decoding thread: the queue envelope and the record read in one
// parse, the events routed, filtered and encoded for their column types, and the COPY text built.
void BM_DecodeAndEncodeMessage(benchmark::State& state) {
  auto& f = F();
  const std::string body = OneMessage();
  const auto types = TableTypes();
  for (auto _ : state) {
    auto dto = event::ParseQueuedEventsDTO(body);
    if (!dto) throw std::runtime_error(dto.error().Message());
    auto items = writer::PrepareEventsStmts(*dto, zc::Result<storage::datatype::StorageColumnsTypes>(types));
    if (!items) throw std::runtime_error(items.error().Message());
    auto rows = f.store->EncodeRows(*items);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEventsPerMessage) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndEncodeMessage)->Unit(benchmark::kMicrosecond);

// The same message through the writer's direct path: parsed once, each event's columns encoded
// from the parsed tree into the COPY text.
void BM_EncodeMessageRows(benchmark::State& state) {
  auto& f = F();
  const std::string body = OneMessage();
  const auto types = TableTypes();
  const writer::ColumnTypesIndex index(types);
  const writer::AppendRowFunc append = [&](std::string& data, std::span<const zc::loose::Value> values) {
    f.store->AppendEncodedRow(data, values);
  };
  for (auto _ : state) {
    auto rows = writer::EncodeMessageRows(body, index, append);
    if (!rows || rows->Groups.size() != 1) throw std::runtime_error("the message took the general path");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEventsPerMessage) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeMessageRows)->Unit(benchmark::kMicrosecond);

// The same rows (as the writer writes them) through psql's \copy.
void BM_PsqlCopy(benchmark::State& state) {
  auto& f = F();
  const auto path = std::filesystem::temp_directory_path() / fmt::format("zd-bench-{}.tsv", ::getpid());
  {
    std::ofstream out(path);
    for (int m = 0; m < kMessages; ++m) {
      for (int i = 0; i < kEventsPerMessage; ++i) {
        out << fmt::format("{}\t2024-05-01 10:{:02d}:{:02d}.{:06d}\tdetector\tmotion\t0.{:03d}\t{}\t{{\"box\":[1,2,3,4]}}\tt-1\t7\n",
                           fmt::format("cam-{:04d}", m % 1000), m % 60, i % 60, i * 7, i % 1000, i % 16);
      }
    }
  }
  const std::string copy = fmt::format(
      "\\copy events (camera_id, time_utc, type, detector_type, score, zone, payload, team__id, domain__id) "
      "FROM '{}'", path.string());
  for (auto _ : state) {
    state.PauseTiming();
    Truncate(*f.store->GetConnection());
    state.ResumeTiming();
    zc::process::Command cmd{.path = "psql", .args = {PgURL(), "-q", "-c", copy}, .capture_stderr = true};
    auto r = zc::process::Run(zc::Context(), cmd);
    if (!r || !r->status.Success()) throw std::runtime_error("psql failed: " + (r ? r->err : r.error().Message()));
  }
  if (Count(*f.store->GetConnection()) != kRows) throw std::runtime_error("psql copied a different count");
  std::filesystem::remove(path);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
