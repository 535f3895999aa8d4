// Stand-ins for the writer's store and dictionary, recording what the writer hands them.
#pragma once

#include <atomic>
#include <mutex>

#include "data/writer/service.h"

namespace zc::data::writer::testing {

class RecordingStore final : public StorageBatchWriter {
 public:
  // A failing call is counted but its items are not kept. With fail_next at 2 and a caller that
  // tries three times, calls ends at 3 and batches at 1.
  Error BulkInsert(const std::vector<storage::Item>& items) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail_next > 0) {
      --fail_next;
      return NewError("connection refused");
    }
    batches.push_back(items);
    return {};
  }
  // With unavailable set, its failures say the store could not be had.
  bool Unavailable(const Error& err) const override { return unavailable && err; }
  // Takes mu itself, and std::mutex is not recursive, so a caller must not hold it.
  size_t Rows() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
  std::mutex mu;
  int calls = 0;
  int fail_next = 0;
  // Atomic because Unavailable reads it without taking mu.
  std::atomic<bool> unavailable{false};
  std::vector<std::vector<storage::Item>> batches;
};

class FixedDictionary final : public DictionaryClient {
 public:
  explicit FixedDictionary(storage::datatype::StorageColumnsTypes t) : types(std::move(t)) {}
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
    ++calls;
    if (fail) return Fail(NewError("metadata database is down"));
    return types;
  }
  storage::datatype::StorageColumnsTypes types;
  std::atomic<int> calls{0};
  // Atomic so that a test can flip it while a service thread is inside GetSchemaColumns.
  std::atomic<bool> fail{false};
};

class CountingMetrics final : public MetricsRegisterer {
 public:
  // An error counts the batch as failed, an empty one as ok, so each attempt reported here adds to
  // exactly one of the two.
  void RegisterBatchProcessingDuration(const Error& err, std::chrono::nanoseconds) override { (err ? failed : ok)++; }
  void RegisterError() override { errors++; }
  void RegisterEvent() override { events++; }
  std::atomic<int> ok{0}, failed{0}, errors{0}, events{0};
};

}  // namespace zc::data::writer::testing
