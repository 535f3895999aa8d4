// Distributed tracing: W3C trace context (traceparent / tracestate), spans, sampling and the
// process-wide tracer provider. Spans that end go to the provider's span processor (see
// exporter.h for the batching OTLP exporter); without a provider, spans do not record but the
// trace context still passes from incoming to outgoing requests.
//
// A span travels in a zc::Context: Start(ctx, ...) returns a child context that carries the new
// span, and SpanFromContext finds it again further down the call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"

namespace zc::tracing {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagsSampled = 0x01;

// The identity of a span as it crosses process borders.
struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t trace_flags = 0;
  std::string trace_state;  // the validated tracestate header value, passed on unchanged
  bool remote = false;      // made from an incoming header

  bool HasTraceID() const;
  bool HasSpanID() const;
  bool IsValid() const { return HasTraceID() && HasSpanID(); }
  bool IsSampled() const { return (trace_flags & kFlagsSampled) != 0; }
};

// "00-<trace id>-<span id>-<flags>" in lower-case hex (55 characters); empty when the span
// context's trace id or span id is all zero.
std::string GetTraceParentFromSpanCtx(const SpanContext& sc);

// Parses a traceparent header value as W3C Trace Context level 1 reads it: version 00 exactly 55
// characters, later versions at least 55 with a "-" after the flags, version ff refused, lower-case
// hex only, ids not all zero. Only the sampled flag is kept. None when invalid.
std::optional<SpanContext> ParseTraceParent(std::string_view value);

// A tracestate value when it is valid (at most 32 list members of key=value with the W3C key and
// value syntax, blanks around members removed); empty otherwise.
std::string ValidTraceState(std::string_view value);

std::string HexID(std::span<const uint8_t> id);

// ---- spans -------------------------------------------------------------------------------------

// Numbered as in OTLP.
enum class SpanKind : int { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : int { Unset = 0, Ok = 1, Error = 2 };

using AttributeValue = std::variant<std::string, bool, int64_t, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

// What a finished span hands to the processor.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::Internal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
};

// Receives ended, sampled spans. OnEnd is called on the thread that ends the span and must not
// block.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Sends what is pending; nil once done, ctx.Err() when ctx ends first.
  virtual Error ForceFlush(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class Span {
 public:
  // A span that records nothing and only carries a span context (the parent's, a remote one, or
  // an unsampled one).
  explicit Span(SpanContext sc);
  // A recording span (made by TracerProvider::Start).
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& Context() const { return data_.context; }
  bool IsRecording() const { return recording_; }
  void SetAttribute(std::string key, AttributeValue value);
  // Ok is final and Error replaces Unset, as in OpenTelemetry; the message only goes with Error.
  void SetStatus(StatusCode code, std::string_view message = {});
  void SetName(std::string name);
  // Ends the span (the first call counts) and hands it to the processor.
  void End();

 private:
  std::mutex mu_;
  SpanData data_;
  std::shared_ptr<SpanProcessor> processor_;
  bool recording_ = false;
  bool ended_ = false;
};

// The span in ctx; null when none.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// The span context of the span in ctx (invalid when none).
SpanContext SpanContextFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// A context that carries a remote parent (from an incoming header) as a non-recording span.
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

// ---- sampling ----------------------------------------------------------------------------------

// Decides for a new span: parent (invalid for a root) and the new trace id.
using Sampler = std::function<bool(const SpanContext& parent, const TraceID& trace_id)>;
Sampler AlwaysSample();
Sampler NeverSample();
// Samples the given fraction of trace ids (deterministically by trace id).
Sampler TraceIDRatioBased(double fraction);
// Follows the parent's sampled flag; roots are decided by root.
Sampler ParentBased(Sampler root);

// ---- provider ----------------------------------------------------------------------------------

struct TracerProviderOptions {
  std::string service_name;
  Sampler sampler;  // null: ParentBased(AlwaysSample())
  std::shared_ptr<SpanProcessor> processor;  // null: spans are sampled but go nowhere
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions options);
  // Starts a span as a child of the span in parent (if any); returns the child context that
  // carries it and the span.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string name, SpanKind kind,
                                                  std::vector<Attribute> attributes = {}) const;
  const std::string& ServiceName() const { return opts_.service_name; }
  Error ForceFlush(const Context& ctx) const;
  Error Shutdown(const Context& ctx) const;

 private:
  TracerProviderOptions opts_;
};

// The process-wide provider; null (the default) means no span records.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// Starts a span with the process-wide provider; without one, the span records nothing and
// carries the parent's span context.
std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string name, SpanKind kind,
                                                std::vector<Attribute> attributes = {});

// ---- propagation -------------------------------------------------------------------------------

// Whether the process-wide propagator reads and writes W3C trace context headers (on by
// default; start-up may switch it off).
void SetTraceContextPropagation(bool enabled);
bool TraceContextPropagation();

// Writes "traceparent" (and "tracestate" when not empty) for the span in ctx, when valid.
void Inject(const Context& ctx, http::Header& header);
// A child of ctx that carries the remote span context of the headers, when valid; else ctx.
Context Extract(const Context& ctx, const http::Header& header);

// Unix time now, in nanoseconds.
int64_t NowUnixNano();

}  // namespace zc::tracing
