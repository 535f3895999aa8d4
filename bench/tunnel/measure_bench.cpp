// What measuring a proxied video or event stream costs per write: the public side's measuring
// writer (one atomic add per write into the answer's count) beside its anchor, a writer that only
// counts the bytes in a plain integer, both over a writer that drops the bytes; and the
// reporter's tick over many live answers, beside adding the same counts straight to the
// labelled counter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/zarnexrp/server/metrics.h"

namespace {

using zc::zrp::server::Metrics;
using zc::zrp::server::ResponseWriterForMetrics;

class Drop final : public zc::http::ResponseWriter {
 public:
  zc::http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  zc::Result<size_t> Write(std::string_view d) override { return d.size(); }

 private:
  zc::http::Header h_;
};

// Anchor: the bytes counted in a plain integer on the serving thread.
class Counting final : public zc::http::ResponseWriter {
 public:
  explicit Counting(zc::http::ResponseWriter& w) : w_(w) {}
  zc::http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int s) override { w_.WriteHeader(s); }
  zc::Result<size_t> Write(std::string_view d) override {
    auto n = w_.Write(d);
    if (n) bytes_ += *n;
    return n;
  }
  int64_t bytes_ = 0;

 private:
  zc::http::ResponseWriter& w_;
};

const std::string& Chunk(size_t n) {
  static std::string s(1 << 20, 'v');
  static std::string out;
  out.assign(s.data(), n);
  return out;
}

void BM_CountingWriteAnchor(benchmark::State& state) {
  Drop drop;
  Counting w(drop);
  const std::string& c = Chunk(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.Write(c));
  benchmark::DoNotOptimize(w.bytes_);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountingWriteAnchor)->Arg(1460)->Arg(16 << 10)->ThreadRange(1, 8);

void BM_MeasuredWrite(benchmark::State& state) {
  static auto metrics = Metrics::New();
  Drop drop;
  auto m = metrics->StartMeasuring({"video", "web", "17", "42"});
  ResponseWriterForMetrics w(drop, m->Traffic());
  const std::string& c = Chunk(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.Write(c));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MeasuredWrite)->Arg(1460)->Arg(16 << 10)->ThreadRange(1, 8);

// A measured answer from start to end with one write: registration with the reporter, the
// write, and the end's addition to the labelled counter.
void BM_MeasuredAnswerLifetime(benchmark::State& state) {
  static auto metrics = Metrics::New();
  Drop drop;
  const std::string& c = Chunk(1460);
  for (auto _ : state) {
    auto m = metrics->StartMeasuring({"video", "web", "17", "42"});
    ResponseWriterForMetrics w(drop, m->Traffic());
    benchmark::DoNotOptimize(w.Write(c));
  }
}
BENCHMARK(BM_MeasuredAnswerLifetime)->ThreadRange(1, 8);

// Anchor of the above: the same addition to the labelled counter alone.
void BM_LabelledCounterAddAnchor(benchmark::State& state) {
  static auto metrics = Metrics::New();
  const zc::zrp::server::SocketMeasuringTrafficInfo info{"video", "web", "17", "42"};
  for (auto _ : state) metrics->MeasureBytesSentTotalBySocketType(1460, info);
}
BENCHMARK(BM_LabelledCounterAddAnchor)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
