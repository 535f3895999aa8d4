/*
 * Spans that end on application threads are queued by the batch processor, and one worker thread
 * takes them out in batches, has each encoded as JSON and POSTs it through the exporter. The
 * queue, the stop flags and the flush counters are shared under mu_, which the worker releases
 * while a request is in flight, so a slow collector does not hold up OnEnd. ForceFlush and
 * Shutdown raise a request under that mutex, wake the worker and wait for its answer. InitTracing
 * wires the pieces together and installs the provider.
 */
#include "common/tracing/exporter.h"

#include "common/json/codec.h"

namespace zc::tracing {

std::string OTLPTracesURL(std::string_view endpoint) {
  std::string url(endpoint);
  if (url.find("://") != std::string::npos) {
    auto slash = url.find('/', url.find("://") + 3);
    if (slash == std::string::npos || slash + 1 == url.size()) {
      if (slash != std::string::npos) url.pop_back();
      url += "/v1/traces";
    }
    return url;
  }
  auto colon = url.rfind(':');
  // A closing bracket at the end means an IPv6 literal without a port: the last colon of "[::1]"
  // belongs to the address, so ":4318" is appended. "[::1]:4317" ends in a digit and has its port
  // replaced.
  bool bracketed = !url.empty() && url.back() == ']';
  if (colon != std::string::npos && !bracketed) {
    if (url.substr(colon + 1) == "4317") url = url.substr(0, colon) + ":4318";
  } else {
    url += ":4318";
  }
  return "http://" + url + "/v1/traces";
}

namespace {

void WriteAttributes(json::Writer& w, const std::vector<Attribute>& attrs) {
  w.BeginArray();
  for (const auto& a : attrs) {
    w.BeginObject();
    w.Key("key");
    w.String(a.key);
    w.Key("value");
    w.BeginObject();
    // The exact type of the stored alternative picks the OTLP value key. Whatever is not a string,
    // bool or int64_t falls to the double branch, so a new alternative in the variant needs a
    // branch of its own.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.Key("stringValue");
            w.String(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Key("boolValue");
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Key("intValue");
            w.String(std::to_string(v));  // int64 travels as a JSON string
          } else {
            w.Key("doubleValue");
            w.Double(v);
          }
        },
        a.value);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string EncodeOTLPJSON(std::string_view service_name, const std::vector<SpanData>& spans,
                           const std::vector<Attribute>& resource) {
  std::string out;
  out.reserve(spans.size() * 400 + 200);
  json::Writer w(out);
  w.BeginObject();
  w.Key("resourceSpans");
  w.BeginArray();
  w.BeginObject();
  w.Key("resource");
  w.BeginObject();
  w.Key("attributes");
  std::vector<Attribute> attrs{{"service.name", std::string(service_name)},
                               {"telemetry.sdk.language", std::string("cpp")}};
  // Appended without a check for duplicates: a "service.name" among the given attributes would
  // appear a second time.
  attrs.insert(attrs.end(), resource.begin(), resource.end());
  WriteAttributes(w, attrs);
  w.EndObject();
  w.Key("scopeSpans");
  w.BeginArray();
  w.BeginObject();
  w.Key("scope");
  w.BeginObject();
  w.Key("name");
  w.String("zc/tracing");
  w.EndObject();
  w.Key("spans");
  w.BeginArray();
  for (const auto& s : spans) {
    w.BeginObject();
    w.Key("traceId");
    w.String(HexID(s.context.trace_id));
    w.Key("spanId");
    w.String(HexID(s.context.span_id));
    if (!s.context.trace_state.empty()) {
      w.Key("traceState");
      w.String(s.context.trace_state);
    }
    // An all-zero parent id marks a root span, for which the parent key is left out.
    bool root = std::all_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](uint8_t b) { return b == 0; });
    if (!root) {
      w.Key("parentSpanId");
      w.String(HexID(s.parent_span_id));
    }
    w.Key("name");
    w.String(s.name);
    w.Key("kind");
    // Kind and status go out as the enums' numeric values, so renumbering either enum changes what
    // the collector reads.
    w.Int(static_cast<int>(s.kind));
    w.Key("startTimeUnixNano");
    // Nanosecond times of today exceed 2^53, beyond which a JSON number read as a double loses
    // digits; hence strings.
    w.String(std::to_string(s.start_unix_nano));
    w.Key("endTimeUnixNano");
    w.String(std::to_string(s.end_unix_nano));
    w.Key("attributes");
    WriteAttributes(w, s.attributes);
    w.Key("status");
    w.BeginObject();
    if (!s.status_message.empty()) {
      w.Key("message");
      w.String(s.status_message);
    }
    w.Key("code");
    w.Int(static_cast<int>(s.status));
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return out;
}

// url_ is built from opts_.endpoint after options has been moved from, which relies on opts_ being
// declared before url_.
OTLPExporter::OTLPExporter(OTLPExporterOptions options) : opts_(std::move(options)), url_(OTLPTracesURL(opts_.endpoint)) {
  if (!opts_.transport) opts_.transport = httpclient::DefaultTransport();
}

Error OTLPExporter::Export(const Context& ctx, const std::vector<SpanData>& spans) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = url_;
  req.header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : opts_.headers) req.header.Set(k, v);
  req.body = EncodeOTLPJSON(opts_.service_name, spans, opts_.resource);
  // The request's context derives from the caller's, so cancelling the processor's run context
  // reaches an export in flight as well as the timeout does.
  auto [tctx, cancel] = WithTimeout(ctx, opts_.timeout);
  req.ctx = tctx;
  auto resp = opts_.transport->RoundTrip(req);
  cancel();
  if (!resp) return Errorf("export spans to {}: {}", url_, resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("export spans to {}: status {}: {}", url_, resp->status_code, resp->body.substr(0, 200));
  }
  return {};
}

// ---- batching ----

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<OTLPExporter> exporter, BatchOptions options, log::Logger logger)
    : exporter_(std::move(exporter)), opts_(options), logger_(std::move(logger)) {
  // The worker passes run_ctx_ to its exports, so it must be set before the thread starts.
  std::tie(run_ctx_, run_cancel_) = WithCancel(Context());
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  (void)Shutdown(ctx);
  cancel();
  run_cancel_();
}

// Logs the growth since the last line: with 5 drops already reported and 12 now, "dropped" is 7
// and "droppedTotal" 12. Passing now skips the one-minute limit, but not the check that something
// new was dropped.
void BatchSpanProcessor::SayDropped(bool now) {
  const uint64_t dropped = dropped_.load();
  if (dropped == dropped_said_) return;
  const auto at = std::chrono::steady_clock::now();
  const bool said_lately =
      dropped_said_at_ != std::chrono::steady_clock::time_point{} && at - dropped_said_at_ < std::chrono::minutes(1);
  if (!now && said_lately) return;
  logger_.WithFields({{"dropped", static_cast<int64_t>(dropped - dropped_said_)},
                      {"droppedTotal", static_cast<int64_t>(dropped)},
                      {"exportedTotal", static_cast<int64_t>(exported_.load())}})
      .Warn("trace spans dropped: the collector is away or slower than the spans come");
  dropped_said_ = dropped;
  dropped_said_at_ = at;
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= opts_.max_queue_size) {
    dropped_++;
    return;
  }
  queue_.push_back(std::move(span));
  // A smaller queue does not wake the worker; its spans wait for schedule_delay, a flush or
  // shutdown.
  if (queue_.size() >= opts_.max_export_batch_size) wake_.notify_one();
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A timeout also falls through to the drain below, which is how partly filled batches get
    // sent.
    wake_.wait_for(lock, opts_.schedule_delay, [&] {
      return stopping_ || flush_requests_ > flushes_done_ || queue_.size() >= opts_.max_export_batch_size;
    });
    // Both values are taken before the drain, since the mutex is released during exports. A flush
    // requested meanwhile is not marked done by this round; the wait's condition then holds at
    // once and another round serves it.
    uint64_t flushing = flush_requests_;
    bool stop = stopping_;
    // With the default batch size, 1200 queued spans go out as 512, 512 and 176.
    while (!queue_.empty()) {
      size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
      std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
      queue_.erase(queue_.begin(), queue_.begin() + n);
      // ExportBatch locks mu_ itself, so calling it with the lock held would deadlock.
      lock.unlock();
      ExportBatch(std::move(batch));
      lock.lock();
    }
    flushes_done_ = flushing;
    SayDropped(false);
    if (stop) worker_done_ = true;
    flushed_.notify_all();
    if (stop) return;
  }
}

void BatchSpanProcessor::ExportBatch(std::vector<SpanData> batch) {
  Error err = exporter_->Export(run_ctx_, batch);
  if (err) {
    dropped_ += batch.size();
    // One line when the collector goes away and one when it is back, not one per batch.
    std::lock_guard lock(mu_);
    if (!export_failing_) logger_.WithError(err).Warn("trace collector unreachable, dropping spans");
    export_failing_ = true;
    return;
  }
  exported_ += batch.size();
  std::lock_guard lock(mu_);
  if (export_failing_) logger_.Info("trace collector reachable again");
  export_failing_ = false;
}

// Takes a number from flush_requests_ and waits until the worker has finished a round that began
// at or after it. An empty result means the queue was worked through, not that the collector
// accepted the spans; failed exports show only in the dropped count and the log.
Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  uint64_t want = ++flush_requests_;
  wake_.notify_one();
  while (flushes_done_ < want) {
    if (ctx.Done()) return ctx.Err();
    // The end of ctx does not signal flushed_, so the wait is cut into 20 ms slices to notice it.
    flushed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return {};
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  Error result;
  {
    std::unique_lock lock(mu_);
    // A repeated call returns at once, which lets the destructor call Shutdown after an explicit
    // one without joining the thread twice.
    if (shut_) return {};
    shut_ = true;
    stopping_ = true;
    wake_.notify_one();
    // The worker sends what is queued, then ends. When ctx ends first, the export in flight is
    // cancelled and the rest dropped.
    while (!worker_done_) {
      if (ctx.Done()) {
        result = ctx.Err();
        run_cancel_();
        break;
      }
      flushed_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  // Joined with mu_ released, because the worker needs the mutex to finish its drain. This also
  // holds after ctx has ended: the remaining batches still pass through ExportBatch, now with a
  // cancelled context.
  worker_.join();
  std::lock_guard lock(mu_);
  dropped_ += queue_.size();
  queue_.clear();
  SayDropped(true);
  return result;
}

std::shared_ptr<TracerProvider> InitTracing(TracingOptions options, log::Logger logger) {
  // An empty collector falls back to the default endpoint, and the null transport is filled in by
  // the exporter's constructor.
  auto exporter = std::make_shared<OTLPExporter>(OTLPExporterOptions{
      .endpoint = options.collector.empty() ? "localhost:4317" : options.collector,
      .service_name = options.service_name,
      .headers = options.headers,
      .timeout = options.export_timeout,
      .transport = nullptr,
      .resource = options.resource,
  });
  auto processor = std::make_shared<BatchSpanProcessor>(exporter, options.batch, logger);
  auto provider = std::make_shared<TracerProvider>(TracerProviderOptions{
      .service_name = options.service_name,
      .sampler = ParentBased(TraceIDRatioBased(options.sample_fraction)),
      .processor = processor,
  });
  SetTracerProvider(provider);
  return provider;
}

}  // namespace zc::tracing
