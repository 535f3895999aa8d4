// A writer over a real PostgreSQL events table and a real durable subscription, that stops dead
// (sleeps until it is killed) at a chosen point of its third batch, for the crash tests:
//
//   writer_crash_helper <database url> <nats url> <subject> <consumer> <batch> <ack wait ms> <point> <expect>
//
// point: "before-copy" (the batch's insert is about to start), "during-copy" (rows of the batch
// are in an open COPY), "after-commit" (the batch is committed, its messages not acknowledged), or
// "none": run until the table holds <expect> distinct events, then stop in order and print the
// count of redelivered messages.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "data/dictionary/catalog.h"
#include "data/queue/client.h"
#include "data/storage/postgres/client.h"
#include "data/writer/service.h"

namespace {

using namespace zc;
using namespace zc::data;

std::string point;
std::atomic<int> batches_done{0};

[[noreturn]] void StopDead(const char* where) {
  std::printf("AT %s\n", where);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// True within the batch where the chosen point is to be met (two batches are written first).
bool Armed(const char* where) { return point == where && batches_done.load() >= 2; }

class CrashingStream final : public storage::EncodedRowsStream {
 public:
  explicit CrashingStream(std::unique_ptr<storage::EncodedRowsStream> s) : s_(std::move(s)) {}
  bool Put(const storage::EncodedRows& rows) override {
    bool ok = s_->Put(rows);
    if (Armed("during-copy") && ++puts_ >= 3) StopDead("during-copy");
    return ok;
  }
  void Mark(std::vector<storage::MessageMark> marks) override { s_->Mark(std::move(marks)); }
  Error Finish(const std::vector<storage::EncodedRows>& rest) override {
    if (Armed("before-copy")) StopDead("before-copy");
    auto err = s_->Finish(rest);
    if (!err && Armed("after-commit")) StopDead("after-commit");
    ++batches_done;
    return err;
  }

 private:
  std::unique_ptr<storage::EncodedRowsStream> s_;
  std::atomic<int> puts_{0};
};

class CrashingStore final : public writer::StorageBatchWriter {
 public:
  explicit CrashingStore(std::shared_ptr<writer::StorageBatchWriter> s) : s_(std::move(s)) {}
  Error BulkInsert(const std::vector<storage::Item>& items) override { return s_->BulkInsert(items); }
  bool EncodesRows() const override { return s_->EncodesRows(); }
  Result<std::vector<storage::EncodedRows>> EncodeRows(const std::vector<storage::Item>& items) const override {
    return s_->EncodeRows(items);
  }
  Error InsertEncoded(const std::vector<storage::EncodedRows>& groups) override {
    if (Armed("before-copy") || Armed("during-copy")) StopDead(point.c_str());
    auto err = s_->InsertEncoded(groups);
    if (!err && Armed("after-commit")) StopDead("after-commit");
    ++batches_done;
    return err;
  }
  std::unique_ptr<storage::EncodedRowsStream> StreamEncoded() override {
    auto s = s_->StreamEncoded();
    if (!s) return s;
    return std::make_unique<CrashingStream>(std::move(s));
  }
  void AppendEncodedRow(std::string& data, std::span<const storage::Value> values) const override {
    s_->AppendEncodedRow(data, values);
  }
  Result<std::vector<storage::MessageMark>> Written(std::span<const storage::MessageMark> marks) override {
    return s_->Written(marks);
  }
  Error ForgetMarks(std::chrono::seconds kept) override { return s_->ForgetMarks(kept); }

 private:
  std::shared_ptr<writer::StorageBatchWriter> s_;
};

class Catalog final : public writer::DictionaryClient {
 public:
  explicit Catalog(std::shared_ptr<storage::SQLConn> c) : c_(std::move(c), storage::Dialect::Postgres) {}
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override { return c_.GetSchemaColumns(); }

 private:
  dictionary::CatalogColumns c_;
};

struct Redelivered final : writer::MetricsRegisterer {
  void RegisterBatchProcessingDuration(const Error&, std::chrono::nanoseconds) override {}
  void RegisterError() override {}
  void RegisterEvent() override {}
  void RegisterRedelivered() override { ++count; }
  std::atomic<int64_t> count{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s db nats subject consumer batch ack_wait_ms point expect\n", argv[0]);
    return 2;
  }
  const std::string db = argv[1], nats = argv[2], subject = argv[3], consumer = argv[4];
  const int64_t batch = std::stoll(argv[5]);
  const int64_t ack_wait = std::stoll(argv[6]);
  point = argv[7];
  const int64_t expect = std::stoll(argv[8]);

  auto store = storage::postgres::NewEventsStorageClientWithPool(db, "", 0, std::nullopt);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  data::queue::Config qc;
  qc.HostName = "crash-test";
  qc.JetStreamURLs = {nats};
  auto sub = qc.NewClient(consumer, subject, true);
  if (!sub) {
    std::fprintf(stderr, "queue: %s\n", sub.error().Message().c_str());
    return 1;
  }
  writer::Options o;
  o.batch_size = batch;
  o.batch_flush_period = std::chrono::seconds(1);
  o.ack_wait = std::chrono::milliseconds(ack_wait);
  o.retry.first_pause = std::chrono::milliseconds(100);
  auto metrics = std::make_shared<Redelivered>();
  writer::Service w(std::make_shared<CrashingStore>(writer::BatchWriterOf(*store)),
                    writer::SubscriberOf(std::shared_ptr<data::queue::Client>(std::move(*sub))), metrics,
                    std::make_shared<Catalog>((*store)->GetConnection()), o);
  if (auto err = w.Start(); err) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("STARTED\n");
  std::fflush(stdout);
  auto pool = pg::Pool::New(db, {.max_open = 1, .max_idle = 1});
  if (!pool) return 1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (point != "none") continue;
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic("SELECT count(DISTINCT seq) FROM events"), {});
    if (rs && rs->Rows() > 0 && std::stoll(std::string(rs->At(0, 0).text())) >= expect) break;
  }
  w.Stop();
  std::printf("REDELIVERED %lld\n", static_cast<long long>(metrics->count.load()));
  std::fflush(stdout);
  return 0;
}
