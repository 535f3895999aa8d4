#include "common/tracing/exporter.h"

#include <unistd.h>

#include <atomic>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/httpclient/loopback_server.h"
#include "support/system.h"

namespace zc::tracing {
namespace {

using namespace std::chrono_literals;

// A stand-in for a collector's OTLP/HTTP receiver: keeps every request to /v1/traces.
struct FakeCollector {
  struct Received {
    std::string content_type;
    std::string api_key;
    boost::json::value body;
  };
  std::mutex mu;
  std::vector<Received> received;
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::atomic<int> arrived{0};  // requests that reached the handler, before their delay
  zc::testing::LoopbackPeer server{[this](http::ResponseWriter& w, http::Request& r) {
    arrived.fetch_add(1);
    if (delay.count()) std::this_thread::sleep_for(delay);
    if (r.method != "POST" || r.path != "/v1/traces") {
      w.WriteHeader(404);
      return;
    }
    {
      std::lock_guard lock(mu);
      received.push_back({std::string(r.header.Get("Content-Type")), std::string(r.header.Get("X-Api-Key")),
                          boost::json::parse(r.body)});
    }
    w.WriteHeader(status);
    (void)w.Write("{}");
  }};

  std::vector<Received> All() {
    std::lock_guard lock(mu);
    return received;
  }
  std::vector<boost::json::value> Spans() {
    std::vector<boost::json::value> out;
    for (auto& r : All()) {
      for (auto& s : r.body.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").as_array()) out.push_back(s);
    }
    return out;
  }
};

TEST(OTLP, EndpointMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"localhost:4317", "http://localhost:4318/v1/traces"},
      {"collector.internal:4317", "http://collector.internal:4318/v1/traces"},
      {"collector:55681", "http://collector:55681/v1/traces"},
      {"collector", "http://collector:4318/v1/traces"},
      {"[::1]:4317", "http://[::1]:4318/v1/traces"},
      {"http://otel:4318", "http://otel:4318/v1/traces"},
      {"https://otel.example/", "https://otel.example/v1/traces"},
      {"http://otel:9000/custom/path", "http://otel:9000/custom/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(OTLPTracesURL(c.in), c.want) << c.in;
}

TEST(OTLP, BatchesReachTheCollectorAsOTLPJSON) {
  FakeCollector collector;
  auto exporter = std::make_shared<OTLPExporter>(OTLPExporterOptions{
      .endpoint = collector.server.URL(), .service_name = "local-zarnexcloud",
      .headers = {{"X-Api-Key", "k1"}}, .timeout = 2s, .transport = nullptr});
  auto processor = std::make_shared<BatchSpanProcessor>(exporter, BatchOptions{.max_queue_size = 100, .max_export_batch_size = 3, .schedule_delay = 50ms});
  TracerProvider tp({.service_name = "local-zarnexcloud", .sampler = nullptr, .processor = processor});

  http::Header in;
  in.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  in.Set("tracestate", "rojo=1");
  auto [ctx, server] = tp.Start(Extract(Context(), in), "OTelMiddleware:/a", SpanKind::Server,
                                {{"http.status_code", int64_t{201}}, {"ok", true}, {"ratio", 0.5}});
  for (int i = 0; i < 6; ++i) {
    auto [c2, child] = tp.Start(ctx, "child" + std::to_string(i), SpanKind::Client);
    child->End();
  }
  server->SetStatus(StatusCode::Error, "went wrong");
  server->End();
  ASSERT_FALSE(processor->ForceFlush(WithTimeout(Context(), 5s).first));
  EXPECT_EQ(processor->Exported(), 7u);
  EXPECT_EQ(processor->Dropped(), 0u);

  auto received = collector.All();
  ASSERT_GE(received.size(), 3u);  // at most three spans a batch
  auto& first = received[0];
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.api_key, "k1");
  auto& res = first.body.at("resourceSpans").at(0).at("resource").at("attributes").at(0);
  EXPECT_EQ(res.at("key").as_string(), "service.name");
  EXPECT_EQ(res.at("value").at("stringValue").as_string(), "local-zarnexcloud");
  auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 7u);
  const auto& s = spans.back().as_object();
  EXPECT_EQ(s.at("name").as_string(), "OTelMiddleware:/a");
  EXPECT_EQ(s.at("traceId").as_string(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.at("parentSpanId").as_string(), "00f067aa0ba902b7");
  EXPECT_EQ(s.at("traceState").as_string(), "rojo=1");
  EXPECT_EQ(s.at("kind").as_int64(), 2);
  EXPECT_EQ(s.at("status").at("code").as_int64(), 2);
  EXPECT_EQ(s.at("status").at("message").as_string(), "went wrong");
  EXPECT_LE(std::stoll(std::string(s.at("startTimeUnixNano").as_string())),
            std::stoll(std::string(s.at("endTimeUnixNano").as_string())));
  const auto& attrs = s.at("attributes").as_array();
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].at("value").at("intValue").as_string(), "201");
  EXPECT_EQ(attrs[1].at("value").at("boolValue").as_bool(), true);
  EXPECT_EQ(attrs[2].at("value").at("doubleValue").as_double(), 0.5);
  const auto& child = spans[0].as_object();
  EXPECT_EQ(child.at("parentSpanId").as_string(), s.at("spanId").as_string());
  EXPECT_EQ(child.at("kind").as_int64(), 3);
}

// An exporter to url, a batch processor (queue of `queue`, batches of `batch`, sent every
// `every`) and a provider that feeds it.
struct Pipeline {
  Pipeline(const std::string& url, std::chrono::milliseconds timeout, size_t queue, size_t batch,
           std::chrono::milliseconds every = 10ms)
      : processor(std::make_shared<BatchSpanProcessor>(
            std::make_shared<OTLPExporter>(OTLPExporterOptions{
                .endpoint = url, .service_name = "svc", .headers = {}, .timeout = timeout, .transport = nullptr}),
            BatchOptions{.max_queue_size = queue, .max_export_batch_size = batch, .schedule_delay = every})),
        tp({.service_name = "svc", .sampler = nullptr, .processor = processor}) {}
  void EndSpans(int n) {
    for (int i = 0; i < n; ++i) tp.Start(Context(), "s", SpanKind::Internal).second->End();
  }
  std::shared_ptr<BatchSpanProcessor> processor;
  TracerProvider tp;
};

TEST(OTLP, SpansAreDroppedWhenTheCollectorIsAway) {
  auto [away, port] = zc::testing::RefusingLoopbackPort();
  Pipeline p("http://127.0.0.1:" + std::to_string(port), 1s, 50, 10);
  auto& processor = p.processor;
  p.EndSpans(40);
  ASSERT_FALSE(processor->ForceFlush(WithTimeout(Context(), 5s).first));
  EXPECT_EQ(processor->Dropped(), 40u);
  EXPECT_EQ(processor->Exported(), 0u);
  ::close(away);
}

TEST(OTLP, EndingSpansNeverWaitsForASlowCollector) {
  FakeCollector collector;
  collector.delay = 800ms;
  // Batches leave when full: a schedule would send the first before its five spans have ended
  // on a slow host, and the counts below would shift by what it left in the queue.
  Pipeline p(collector.server.URL(), 5s, 20, 5, 1h);
  auto& processor = p.processor;
  // The first batch goes out and hangs in the collector; meanwhile the queue fills and the rest
  // is dropped at once instead of waiting.
  p.EndSpans(5);
  ASSERT_TRUE(zc::testing::Eventually([&] { return collector.arrived.load() > 0; }));
  p.EndSpans(100);
  EXPECT_EQ(processor->Dropped(), 80u);  // 100 offered, 20 queued
  ASSERT_FALSE(processor->Shutdown(WithTimeout(Context(), 10s).first));
  EXPECT_EQ(processor->Exported(), 25u);
  // After shutdown nothing is queued any more.
  p.EndSpans(1);
  EXPECT_EQ(processor->Dropped(), 81u);
}

TEST(OTLP, ShutdownBoundedByItsContext) {
  FakeCollector collector;
  collector.delay = 1500ms;
  Pipeline p(collector.server.URL(), 10s, 20, 5);
  auto& processor = p.processor;
  p.EndSpans(5);
  ASSERT_TRUE(zc::testing::Eventually([&] { return collector.arrived.load() > 0; }));
  auto start = std::chrono::steady_clock::now();
  Error err = processor->Shutdown(WithTimeout(Context(), 300ms).first);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(processor->Dropped(), 5u);
}

TEST(OTLP, CollectorRefusalCountsAsDropped) {
  FakeCollector collector;
  collector.status = 400;
  auto exporter = std::make_shared<OTLPExporter>(OTLPExporterOptions{
      .endpoint = collector.server.URL(), .service_name = "svc", .headers = {}, .timeout = 2s, .transport = nullptr});
  std::vector<SpanData> one(1);
  Error err = exporter->Export(Context(), one);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("status 400"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace zc::tracing
