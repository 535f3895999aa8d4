// Per-request costs of tracing: reading the incoming context, the static-path filter, and a span
// started, ended and queued for export.
#include <benchmark/benchmark.h>

#include "common/tracing/exporter.h"
#include "common/tracing/middleware.h"
#include "common/tracing/trace.h"

namespace zc::tracing {
namespace {

void BM_ParseTraceParent(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"));
  }
}
BENCHMARK(BM_ParseTraceParent);

void BM_ExtractAndInject(benchmark::State& state) {
  http::Header in;
  in.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  for (auto _ : state) {
    Context ctx = Extract(Context(), in);
    http::Header out;
    Inject(ctx, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExtractAndInject);

void BM_StaticPathFilter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IsStaticPath("/api/v3/domains/12/sites"));
}
BENCHMARK(BM_StaticPathFilter);

// A span through the batch processor; the collector is away, so batches fail fast and the queue
// keeps draining (what a request pays is OnEnd, not the export).
void BM_StartEndSpan(benchmark::State& state) {
  static auto processor = std::make_shared<BatchSpanProcessor>(
      std::make_shared<OTLPExporter>(OTLPExporterOptions{
          .endpoint = "127.0.0.1:9", .service_name = "bench", .headers = {}, .timeout = std::chrono::seconds(1),
          .transport = nullptr}),
      BatchOptions{}, log::Logger(log::StderrSink(), log::Level::Error));
  static TracerProvider tp({.service_name = "bench", .sampler = nullptr, .processor = processor});
  for (auto _ : state) {
    auto [ctx, span] = tp.Start(Context(), "OTelMiddleware:/api/v3/items", SpanKind::Server,
                                {{"http.method", std::string("GET")}});
    span->SetAttribute("http.status_code", int64_t{200});
    span->End();
  }
}
BENCHMARK(BM_StartEndSpan)->ThreadRange(1, 4);

}  // namespace
}  // namespace zc::tracing
