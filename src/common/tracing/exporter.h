// Sending spans to an OpenTelemetry collector.
//
// Wire format: OTLP over HTTP with the JSON encoding (POST <collector>/v1/traces,
// Content-Type application/json), which every OpenTelemetry collector's OTLP receiver accepts
// beside gRPC. It needs neither the OTLP protobuf definitions nor an HTTP/2 stack, and the
// batches stay readable when debugging a collector.
//
// Endpoints: the configured collector is written as the gRPC receiver's "host:port" (default
// "localhost:4317"). OTLPTracesURL maps it to the HTTP receiver of the same collector: port 4317
// becomes the standard OTLP/HTTP port 4318, any other port is kept, and "/v1/traces" is appended;
// an endpoint given as a URL ("http://collector:4318" or ".../v1/traces") is used as it stands,
// with "/v1/traces" added when it has no path.
//
// The batch processor never blocks the thread that ends a span: spans wait in a bounded queue and
// a background thread sends them in batches; when the queue is full, or the collector cannot be
// reached, spans are dropped (and counted, and said in the log at most once a minute).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/client.h"
#include "common/log.h"
#include "common/tracing/trace.h"

namespace zc::tracing {

std::string OTLPTracesURL(std::string_view endpoint);

// The JSON body of an OTLP ExportTraceServiceRequest for the spans of one service: the resource
// names the service ("service.name", "telemetry.sdk.language"), then the further resource
// attributes given.
std::string EncodeOTLPJSON(std::string_view service_name, const std::vector<SpanData>& spans,
                           const std::vector<Attribute>& resource = {});

struct OTLPExporterOptions {
  std::string endpoint = "localhost:4317";
  std::string service_name;
  // Extra request headers (an API key of a hosted collector, say).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::shared_ptr<httpclient::Transport> transport;  // null: the default transport
  // Resource attributes beside the service's name (its version, the host, the process).
  std::vector<Attribute> resource;
};

class OTLPExporter {
 public:
  explicit OTLPExporter(OTLPExporterOptions options);
  // Sends one batch. Fails on a transport error or an answer other than 2xx.
  Error Export(const Context& ctx, const std::vector<SpanData>& spans) const;
  const std::string& URL() const { return url_; }

 private:
  OTLPExporterOptions opts_;
  std::string url_;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay = std::chrono::seconds(5);
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<OTLPExporter> exporter, BatchOptions options = {},
                     log::Logger logger = log::Logger());
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Error ForceFlush(const Context& ctx) override;
  // Sends what is queued (bounded by ctx) and stops the background thread; later spans are dropped.
  Error Shutdown(const Context& ctx) override;

  // Spans dropped so far (queue full, export failed, or after shutdown).
  uint64_t Dropped() const { return dropped_.load(); }
  // Spans the collector accepted so far.
  uint64_t Exported() const { return exported_.load(); }

 private:
  void Run();
  void ExportBatch(std::vector<SpanData> batch);
  // A line for the spans dropped since the last one, at most once a minute (under mu_).
  void SayDropped(bool now);

  std::shared_ptr<OTLPExporter> exporter_;
  BatchOptions opts_;
  log::Logger logger_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  uint64_t flush_requests_ = 0;
  uint64_t flushes_done_ = 0;
  bool stopping_ = false;
  bool shut_ = false;
  bool worker_done_ = false;
  Context run_ctx_;
  CancelFunc run_cancel_;
  bool export_failing_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> exported_{0};
  uint64_t dropped_said_ = 0;
  std::chrono::steady_clock::time_point dropped_said_at_{};
  std::thread worker_;
};

struct TracingOptions {
  std::string service_name;
  std::string collector = "localhost:4317";
  std::vector<std::pair<std::string, std::string>> headers;
  double sample_fraction = 1.0;  // of root spans; children follow their parent
  std::vector<Attribute> resource;  // beside the service's name
  BatchOptions batch = {};
  std::chrono::milliseconds export_timeout = std::chrono::seconds(10);
};

// Builds the OTLP exporter, the batch processor and a provider, and makes the provider the
// process-wide one. Call Shutdown on it at exit to send what is pending (bounded by its context),
// and SetTracerProvider(nullptr) after it.
std::shared_ptr<TracerProvider> InitTracing(TracingOptions options, log::Logger logger = log::Logger());

}  // namespace zc::tracing
