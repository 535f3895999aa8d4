/*
 * Creates spans, carries them in a Context and translates their identity to and from the
 * traceparent and tracestate headers. Extract parses the headers into a non-recording remote span,
 * Start derives a child from the span it finds in the context, and Inject writes the child's
 * identity for the next hop. The sampler decides in Start whether the child records; a recording
 * span collects data under its own mutex until End passes a copy to the processor. The provider
 * pointer and the propagation switch are shared by the whole process, while id generators are kept
 * per thread.
 */
#include "common/tracing/trace.h"

#include <random>
#include <shared_mutex>

namespace zc::tracing {
namespace {

// A single key for all spans: a nested ContextWithSpan hides the outer span in the child context,
// and the outer context still yields its own.
constexpr std::string_view kSpanKey = "zc.tracing.span";

bool AllZero(std::span<const uint8_t> id) {
  for (uint8_t b : id) {
    if (b) return false;
  }
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed
}

// Turns two digits into one byte, high digit first: "a7" is 10 * 16 + 7 = 167. After a failure out
// may be partly overwritten, so callers must discard it.
bool ParseHex(std::string_view s, std::span<uint8_t> out) {
  if (s.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool LcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool KeyChar(char c) { return LcAlpha(c) || Digit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// simple-key = lcalpha 0*255(lcalpha / DIGIT / "_" / "-"/ "*" / "/")
// multi-tenant-key = tenant-id "@" system-id; tenant-id = ( lcalpha / DIGIT ) 0*240( ... );
// system-id = lcalpha 0*13( ... )
bool ValidKey(std::string_view k) {
  auto at = k.find('@');
  // Without "@" the key must start with a letter: "a1" passes, "1a" fails. As a tenant, "1a" is
  // accepted in "1a@x".
  if (at == std::string_view::npos) {
    if (k.empty() || k.size() > 256 || !LcAlpha(k[0])) return false;
    for (char c : k) {
      if (!KeyChar(c)) return false;
    }
    return true;
  }
  // Splits at the first "@". A second one ends up in system, where KeyChar refuses it.
  std::string_view tenant = k.substr(0, at), system = k.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(LcAlpha(tenant[0]) || Digit(tenant[0]))) return false;
  if (system.empty() || system.size() > 14 || !LcAlpha(system[0])) return false;
  for (char c : tenant) {
    if (!KeyChar(c)) return false;
  }
  for (char c : system) {
    if (!KeyChar(c)) return false;
  }
  return true;
}

// value = 0*255(chr) nblk-chr; nblk-chr = %x21-2B / %x2D-3C / %x3E-7E; chr = %x20 / nblk-chr
bool ValidValue(std::string_view v) {
  // A blank may stand inside the value but not at its end. The empty check must come before
  // back(), which needs at least one character.
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative numbers they are
    // below 0x20, as positive ones above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

struct IDGen {
  std::mt19937_64 rng;
  IDGen() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    rng.seed(seq);
  }
  template <size_t N>
  std::array<uint8_t, N> Make() {
    std::array<uint8_t, N> id{};
    // Draws again when all bytes are zero, because such an id counts as invalid. Each 64-bit
    // number fills up to eight bytes, so a trace id takes two draws and a span id one.
    do {
      for (size_t i = 0; i < N; i += 8) {
        uint64_t v = rng();
        for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(v >> (8 * j));
      }
    } while (AllZero(id));
    return id;
  }
};

IDGen& Gen() {
  // One generator per thread, as mt19937_64 must not be used by several threads at once without a
  // lock.
  thread_local IDGen gen;
  return gen;
}

// Guards globalProvider: readers share the lock, SetTracerProvider takes it alone.
std::shared_mutex providerMu;
std::shared_ptr<TracerProvider> globalProvider;
std::atomic<bool> propagation{true};

}  // namespace

bool SpanContext::HasTraceID() const { return !AllZero(trace_id); }
bool SpanContext::HasSpanID() const { return !AllZero(span_id); }

std::string HexID(std::span<const uint8_t> id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string GetTraceParentFromSpanCtx(const SpanContext& sc) {
  // An all-zero id must not go on the wire, as ParseTraceParent refuses it. Otherwise the length
  // is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55.
  if (!sc.HasTraceID() || !sc.HasSpanID()) return "";
  uint8_t flags[1] = {sc.trace_flags};
  return "00-" + HexID(sc.trace_id) + "-" + HexID(sc.span_id) + "-" + HexID(flags);
}

std::optional<SpanContext> ParseTraceParent(std::string_view h) {
  h = TrimOWS(h);
  // Comes first so that the fixed positions below stay in bounds: version at 0, trace id at 3,
  // span id at 36, flags at 53, with dashes at 2, 35 and 52.
  if (h.size() < 55) return std::nullopt;
  uint8_t version[1];
  if (!ParseHex(h.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  // A later version may append fields, but only after another dash. What follows it is ignored.
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  if (h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  SpanContext sc;
  uint8_t flags[1];
  if (!ParseHex(h.substr(3, 32), sc.trace_id) || !ParseHex(h.substr(36, 16), sc.span_id) ||
      !ParseHex(h.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // Other flag bits are dropped: "03" is kept as 01 and "02" as 00.
  sc.trace_flags = flags[0] & kFlagsSampled;
  sc.remote = true;
  return sc;
}

// One bad member discards the whole list, not just itself. "a=1, ,b=2" becomes "a=1,b=2", while
// "a=1,b" becomes empty.
std::string ValidTraceState(std::string_view value) {
  std::string out;
  size_t members = 0;
  std::vector<std::string_view> keys;
  size_t pos = 0;
  // pos may equal the size, which reads the empty member after a trailing comma. size + 1 marks
  // the end and stops the loop.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view m = TrimOWS(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (m.empty()) continue;  // empty list members are allowed and dropped
    // Splits at the first "="; a second one falls into the value and ValidValue refuses it.
    auto eq = m.find('=');
    if (eq == std::string_view::npos) return "";
    std::string_view k = m.substr(0, eq), v = m.substr(eq + 1);
    if (!ValidKey(k) || !ValidValue(v)) return "";
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) return "";  // duplicate key
    keys.push_back(k);
    // Empty members were skipped above and do not count; the 33rd real one voids the list.
    if (++members > 32) return "";
    if (!out.empty()) out += ',';
    out.append(m);
  }
  return out;
}

// ---- spans ----

Span::Span(SpanContext sc) { data_.context = std::move(sc); }

// recording_ is set at construction and not changed afterwards, which is why the setters and End
// may read it before they take the lock.
Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : data_(std::move(data)), processor_(std::move(processor)), recording_(true) {}

Span::~Span() = default;

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Setting a key again replaces its value in place, so later calls can correct an attribute given
  // to Start.
  for (auto& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

void Span::SetStatus(StatusCode code, std::string_view message) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  // The enum's numbers cannot be compared directly, as Error (2) is above Ok (1) there but must
  // rank below it. With equal rank the later call wins: a second Error replaces the first message,
  // and Unset after Error is ignored.
  auto rank = [](StatusCode c) { return c == StatusCode::Ok ? 2 : c == StatusCode::Error ? 1 : 0; };
  if (ended_ || rank(data_.status) > rank(code)) return;
  data_.status = code;
  data_.status_message = code == StatusCode::Error ? std::string(message) : "";
}

void Span::SetName(std::string name) {
  if (!recording_) return;
  std::lock_guard lock(mu_);
  if (!ended_) data_.name = std::move(name);
}

void Span::End() {
  if (!recording_) return;
  // The copy is made under the lock and handed over after its release, so the processor does not
  // run with mu_ held. ended_ lets only the first of several concurrent calls get that far.
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end_unix_nano = NowUnixNano();
    // Copied, not moved, because Context() returns a reference into data_ and may still be used
    // after the end.
    done = data_;
  }
  if (processor_) processor_->OnEnd(std::move(done));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  auto* s = ctx.ValueAs<std::shared_ptr<Span>>(kSpanKey);
  return s ? *s : nullptr;
}

SpanContext SpanContextFromContext(const Context& ctx) {
  auto s = SpanFromContext(ctx);
  return s ? s->Context() : SpanContext{};
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(std::string(kSpanKey), std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<Span>(std::move(sc)));
}

// ---- sampling ----

Sampler AlwaysSample() {
  return [](const SpanContext&, const TraceID&) { return true; };
}

Sampler NeverSample() {
  return [](const SpanContext&, const TraceID&) { return false; };
}

Sampler TraceIDRatioBased(double fraction) {
  // NaN fails this test and also "fraction > 0" below, so it samples nothing.
  if (fraction >= 1) return AlwaysSample();
  if (!(fraction > 0)) return NeverSample();
  // Scales the fraction to 63 bits: 0.5 gives 2^62. The last eight bytes of the trace id, read
  // big-endian and shifted right by one, must lie below it. The same id and fraction thus give the
  // same answer in each process.
  uint64_t bound = static_cast<uint64_t>(fraction * static_cast<double>(uint64_t{1} << 63));
  return [bound](const SpanContext&, const TraceID& id) {
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = (x << 8) | id[i];
    return (x >> 1) < bound;
  };
}

Sampler ParentBased(Sampler root) {
  return [root = std::move(root)](const SpanContext& parent, const TraceID& id) {
    // A valid parent decides alone and root is not asked, which keeps a trace whole: its spans are
    // all recorded or all left out as long as the services on the way follow the flag.
    if (parent.IsValid()) return parent.IsSampled();
    return root(parent, id);
  };
}

// ---- provider ----

TracerProvider::TracerProvider(TracerProviderOptions options) : opts_(std::move(options)) {
  // Guarantees a callable sampler, as calling an empty std::function in Start would throw.
  if (!opts_.sampler) opts_.sampler = ParentBased(AlwaysSample());
}

std::pair<Context, std::shared_ptr<Span>> TracerProvider::Start(const Context& parent, std::string name, SpanKind kind,
                                                                std::vector<Attribute> attributes) const {
  SpanContext p = SpanContextFromContext(parent);
  SpanContext sc;
  // A child stays in its parent's trace and takes over its trace state; without a valid parent a
  // new trace begins. The id must be known before the sampler runs, since a ratio sampler decides
  // by it.
  sc.trace_id = p.IsValid() ? p.trace_id : Gen().Make<16>();
  sc.span_id = Gen().Make<8>();
  sc.trace_state = p.IsValid() ? p.trace_state : "";
  bool sampled = opts_.sampler(p, sc.trace_id);
  sc.trace_flags = sampled ? kFlagsSampled : 0;
  std::shared_ptr<Span> span;
  if (!sampled) {
    // An unsampled span still gets its own span id and goes into the context. Children and the
    // next service then see a valid parent with the flag cleared and do not record either under
    // ParentBased. Name and attributes are dropped.
    span = std::make_shared<Span>(std::move(sc));
  } else {
    SpanData d;
    d.context = std::move(sc);
    if (p.IsValid()) d.parent_span_id = p.span_id;
    d.name = std::move(name);
    d.kind = kind;
    d.start_unix_nano = NowUnixNano();
    d.attributes = std::move(attributes);
    span = std::make_shared<Span>(std::move(d), opts_.processor);
  }
  return {ContextWithSpan(parent, span), span};
}

Error TracerProvider::ForceFlush(const Context& ctx) const {
  return opts_.processor ? opts_.processor->ForceFlush(ctx) : Error{};
}

Error TracerProvider::Shutdown(const Context& ctx) const {
  return opts_.processor ? opts_.processor->Shutdown(ctx) : Error{};
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::unique_lock lock(providerMu);
  globalProvider = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::shared_lock lock(providerMu);
  // Returns a shared owner, so a caller can finish with the old provider while another thread
  // replaces it.
  return globalProvider;
}

std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string name, SpanKind kind,
                                                std::vector<Attribute> attributes) {
  if (auto p = GetTracerProvider()) return p->Start(parent, std::move(name), kind, std::move(attributes));
  // The context goes back unchanged, so a remote parent stays the current span and Inject forwards
  // the ids that came in.
  auto span = std::make_shared<Span>(SpanContextFromContext(parent));
  return {parent, span};
}

// ---- propagation ----

void SetTraceContextPropagation(bool enabled) { propagation.store(enabled); }
bool TraceContextPropagation() { return propagation.load(); }

void Inject(const Context& ctx, http::Header& header) {
  if (!TraceContextPropagation()) return;
  SpanContext sc = SpanContextFromContext(ctx);
  // Without a valid span the headers are left as they are.
  if (!sc.IsValid()) return;
  header.Set("traceparent", GetTraceParentFromSpanCtx(sc));
  if (!sc.trace_state.empty()) header.Set("tracestate", sc.trace_state);
}

Context Extract(const Context& ctx, const http::Header& header) {
  if (!TraceContextPropagation()) return ctx;
  auto sc = ParseTraceParent(header.Get("traceparent"));
  if (!sc) return ctx;
  // Several tracestate fields form one list.
  std::string state;
  // The fields are joined before the check, so duplicate keys and the limit of 32 members are
  // judged over all of them together.
  for (auto v : header.Values("tracestate")) {
    if (!state.empty()) state += ',';
    state.append(v);
  }
  // A bad tracestate costs only itself: the parent from traceparent stays in force with an empty
  // state.
  sc->trace_state = ValidTraceState(state);
  return ContextWithRemoteSpanContext(ctx, std::move(*sc));
}

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace zc::tracing
