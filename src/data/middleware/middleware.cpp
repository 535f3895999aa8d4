/*
 * Wraps a service's handlers in recovery, request-id and metrics layers, and carries per-request
 * values in the request's context. Chain nests the layers: a request enters recovery, gets its id
 * and is then timed, its status being read from a writer placed between the handler and the real
 * one. The figures go to the registry that MetricsRegistry fills at construction and serves as
 * text. The functions that add a context value return a new context, which the caller must store,
 * as the id layer does in r.ctx, before the matching getters can see the value.
 */
#include "data/middleware/middleware.h"

#include <fmt/format.h>

#include "common/http/abort.h"
#include "common/http/mask.h"
#include "common/http/throw_trace.h"
#include "common/uuid.h"
#include "data/logger/logger.h"

namespace zc::data::middleware {
namespace {

// Context keys of their own kind: a prefix no plain key of the program uses.
std::string Key(std::string_view name) { return "zarnexdata.ContextKey:" + std::string(name); }

// Renames the families of a collector with a namespace ("process_cpu_seconds_total" ->
// "writer_process_cpu_seconds_total").
class Namespaced final : public metrics::Collector {
 public:
  Namespaced(std::shared_ptr<metrics::Collector> inner, std::string ns) : inner_(std::move(inner)), ns_(std::move(ns)) {}
  std::vector<std::string> Names() const override {
    auto names = inner_->Names();
    for (auto& n : names) n = ns_ + "_" + n;
    return names;
  }
  void Collect(std::vector<metrics::Family>& out) const override {
    // out may already hold families of other collectors, so only those the inner collector appends
    // from here on are renamed; starting at 0 would put the prefix on the others too.
    size_t from = out.size();
    inner_->Collect(out);
    for (size_t i = from; i < out.size(); ++i) out[i].name = ns_ + "_" + out[i].name;
  }

 private:
  std::shared_ptr<metrics::Collector> inner_;
  std::string ns_;
};

// Records the status and the body size of an answer.
class MetricResponseWriter final : public http::ResponseWriter, public http::Aborter {
 public:
  explicit MetricResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    w_.WriteHeader(status);
  }
  Result<size_t> Write(std::string_view data) override {
    if (size_ < 0) size_ = 0;
    auto n = w_.Write(data);
    if (n) size_ += static_cast<int64_t>(*n);
    return n;
  }
  // Passed on to the wrapped writer, so that a handler below the metrics layer can still abort the
  // answer.
  void Abort() override { http::AbortResponse(w_); }
  int Status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  // Stays 200 for a handler that never calls WriteHeader, so its request is counted as answered
  // with 200.
  int status_ = 200;
  int64_t size_ = -1;
};

}  // namespace

MetricsRegistry::MetricsRegistry(std::shared_ptr<metrics::Registry> registry, std::string_view service)
    : registry_(std::move(registry)),
      requests_total_(std::make_shared<metrics::CounterVec>(
          metrics::Opts{std::string(service) + "_http_requests_total", "Total requests served"},
          std::vector<std::string>{"status"})),
      requests_duration_sec_(std::make_shared<metrics::HistogramVec>(
          metrics::Opts{std::string(service) + "_http_request_duration_seconds", "Duration of serving api calls"},
          std::vector<std::string>{"status"})) {
  const std::string what = "register " + std::string(service) + " request metrics: ";
  registry_->MustRegister(requests_total_, what);
  registry_->MustRegister(requests_duration_sec_, what);
  // NewProcessCollector is not told the service, so Namespaced puts its name in front, as the two
  // metrics above have it in theirs.
  registry_->MustRegister(std::make_shared<Namespaced>(metrics::NewProcessCollector(), std::string(service)), what);
}

// The label is the status in decimal, so each distinct status has a counter of its own: a 404 adds
// one under status "404".
void MetricsRegistry::RegisterRequest(int status) { requests_total_->WithLabelValues({std::to_string(status)}).Inc(); }

void MetricsRegistry::RegisterRequestDuration(int status, std::chrono::nanoseconds d) {
  requests_duration_sec_->WithLabelValues({std::to_string(status)}).Observe(metrics::Seconds(d));
}

http::Handler MetricsRegistry::Handler() const {
  // The handler holds the registry and not this object, so it stays usable after the
  // MetricsRegistry is gone.
  auto reg = registry_;
  return [reg](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", std::string(metrics::kTextContentType));
    w.WriteHeader(200);
    (void)w.Write(reg->Exposition());
  };
}

http::Handler NewRecoveryMiddleware(http::Handler next, http::Handler answer) {
  return [next = std::move(next), answer = std::move(answer)](http::ResponseWriter& w, http::Request& r) {
    std::string error;
    const void* thrown = nullptr;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      error = e.what();
      thrown = &e;
    } catch (...) {
      error = "unknown panic";
    }
    // Without an answer handler the 500 is set before the log line. With one, the log line comes
    // first, so the failure is recorded even when answer throws, which nothing here catches.
    if (!answer) w.WriteHeader(500);
    logger::Log()
        .WithFields({{"method", http::CutForLog(r.method)},
                     {"url", http::LoggedPath(r.raw_path)},
                     {"error", error},
                     {"stack", log::RawJSON{http::detail::ThrowStackJSON(thrown)}}})
        .Error("request processing failed with panic");
    // r is the same object the inner layers changed, so answer can read the request id that
    // NewRequestIDMiddleware put into r.ctx.
    if (answer) answer(w, r);
  };
}

http::Handler NewRequestIDMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (GetXRequestIDFromCtx(r.ctx).empty()) {
      // The random source failing leaves the request without an id rather than failing it.
      if (auto id = NewUUIDv4()) r.ctx = ContextWithXRequestID(r.ctx, *id);
    }
    next(w, r);
  };
}

http::MiddlewareFunc NewMetricsMiddleware(std::shared_ptr<RequestMetricsRegistry> registry) {
  return [registry](http::Handler next) -> http::Handler {
    return [registry, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      MetricResponseWriter mw(w);
      // A steady clock, so that a change of the system time cannot distort the duration.
      const auto start = std::chrono::steady_clock::now();
      // An exception of next skips both calls to the registry below. mw lives only as long as this
      // call, so next must not keep a reference to it.
      next(mw, r);
      const auto took = std::chrono::steady_clock::now() - start;
      registry->RegisterRequest(mw.Status());
      registry->RegisterRequestDuration(mw.Status(), took);
    };
  };
}

// The order matters: recovery is outermost to catch what the other two layers throw as well, and
// the id is in the context before the timed part begins.
http::Handler Chain(std::shared_ptr<RequestMetricsRegistry> registry, http::Handler next) {
  return NewRecoveryMiddleware(NewRequestIDMiddleware(NewMetricsMiddleware(std::move(registry))(std::move(next))));
}

void HealthCheckHandlerFunc(http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }

Result<std::string> GetJWTFromRequest(const http::Request& r) {
  std::string_view h = r.header.Get("Authorization");
  if (h.empty()) return Fail(NewError("empty auth header"));
  // The scheme is matched with its case, and what follows the seven bytes of "Bearer " is returned
  // unchanged: "Bearer abc" gives "abc", while "bearer abc" is an invalid auth header.
  if (h.size() > 6 && h.starts_with("Bearer ")) return std::string(h.substr(7));
  return Fail(NewError("invalid auth header"));
}

namespace {
// A value that was never set reads as T{}, an empty string or 0, so callers cannot tell it from
// one stored empty or as 0. T must be the type the setter stores under that name.
template <class T>
T Get(const Context& ctx, std::string_view name) {
  const T* v = ctx.ValueAs<T>(Key(name));
  return v != nullptr ? *v : T{};
}
}  // namespace

Context ContextWithXRequestID(const Context& ctx, std::string id) { return ctx.WithValue(Key("XRequestIDKey"), std::move(id)); }
std::string GetXRequestIDFromCtx(const Context& ctx) { return Get<std::string>(ctx, "XRequestIDKey"); }
Context ContextWithUserID(const Context& ctx, std::string id) { return ctx.WithValue(Key("UserID"), std::move(id)); }
std::string GetUserIDFromCtx(const Context& ctx) { return Get<std::string>(ctx, "UserID"); }
Context ContextWithTeamID(const Context& ctx, std::string id) { return ctx.WithValue(Key("TeamID"), std::move(id)); }
std::string GetTeamIDFromCtx(const Context& ctx) { return Get<std::string>(ctx, "TeamID"); }
Context ContextWithUserRerozID(const Context& ctx, int64_t id) { return ctx.WithValue(Key("UserRerozID"), id); }
int64_t GetUserRerozIDFromCtx(const Context& ctx) { return Get<int64_t>(ctx, "UserRerozID"); }
Context ContextWithUserToken(const Context& ctx, std::string token) { return ctx.WithValue(Key("UserToken"), std::move(token)); }
// The ids 3, 14 and 15 become "3,14,15". An empty list is stored as an empty text, which reads the
// same as no list at all.
Context ContextWithDomainIDs(const Context& ctx, const std::vector<int64_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
  return ctx.WithValue(Key("DomainIDs"), std::move(text));
}
std::string GetDomainIDsFromCtx(const Context& ctx) { return Get<std::string>(ctx, "DomainIDs"); }

}  // namespace zc::data::middleware
