// Cost of recording: the hot paths of request handlers and queue handlers.
#include <benchmark/benchmark.h>

#include "common/metrics/metrics.h"

namespace zc::metrics {
namespace {

void BM_CounterInc(benchmark::State& state) {
  static Counter c;
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8);

void BM_CounterVecLookupAndInc(benchmark::State& state) {
  static CounterVec v(Opts{"http_requests_total", "x"}, {"status"});
  for (auto _ : state) v.WithLabelValues({"200"}).Inc();
}
BENCHMARK(BM_CounterVecLookupAndInc)->ThreadRange(1, 8);

void BM_HistogramObserve(benchmark::State& state) {
  static Histogram h(DefBuckets());
  double v = 0.0001;
  for (auto _ : state) {
    h.Observe(v);
    v = v > 20 ? 0.0001 : v * 1.7;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8);

void BM_HistogramVecLookupAndObserve(benchmark::State& state) {
  static HistogramVec v(Opts{"http_request_duration_seconds", "x"}, {"status"});
  for (auto _ : state) v.WithLabelValues({"200"}).Observe(0.042);
}
BENCHMARK(BM_HistogramVecLookupAndObserve)->ThreadRange(1, 8);

void BM_Exposition(benchmark::State& state) {
  Registry reg;
  auto h = std::make_shared<HistogramVec>(Opts{"d_seconds", "x"}, std::vector<std::string>{"status"});
  auto c = std::make_shared<CounterVec>(Opts{"r_total", "x"}, std::vector<std::string>{"status"});
  reg.MustRegister(h);
  reg.MustRegister(c);
  for (int i = 0; i < 50; ++i) {
    h->WithLabelValues({std::to_string(200 + i)}).Observe(0.1 * i);
    c->WithLabelValues({std::to_string(200 + i)}).Inc();
  }
  for (auto _ : state) benchmark::DoNotOptimize(reg.Exposition());
}
BENCHMARK(BM_Exposition);

}  // namespace
}  // namespace zc::metrics
