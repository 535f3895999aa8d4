/*
 * Wraps HTTP traffic in spans on both sides. For an incoming request the middleware extracts the
 * caller's trace context, starts a server span, puts the new context into the request and runs the
 * next handler against a RecordingWriter, whose status and byte count become attributes before the
 * span ends. For an outgoing request the transport starts a client span from the request's
 * context, injects it into a copy of the request and sends that copy. Both sides ask IsStaticPath
 * first and hand matching requests on untouched.
 */
#include "common/tracing/middleware.h"

#include <array>

#include "common/http/abort.h"
#include "common/http/mask.h"
#include "common/tracing/trace.h"

namespace zc::tracing {

// Looks at the ending only: "/a/app.js" matches, "/app.js/x" and "/app.JS" do not. A query must be
// cut off beforehand, as "/app.js?v=1" would not match.
bool IsStaticPath(std::string_view path) {
  static constexpr std::array<std::string_view, 12> kEndings = {".js",  ".css", ".svg", ".png",  ".ico", ".xml",
                                                                ".htc", ".cur", ".swf", ".woff", ".ttf", ".map"};
  for (auto e : kEndings) {
    if (path.size() >= e.size() && path.ends_with(e)) return true;
  }
  return false;
}

std::string ServerSpanName(std::string_view path) { return "OTelMiddleware:" + http::LoggedPath(path); }

std::string ClientSpanName(std::string_view name, std::string_view path) {
  return "OTelHTTPTransport:" + std::string(name) + ":" + std::string(path);
}

namespace {

// Passes everything to the server's writer and remembers the status and the bytes written.
class RecordingWriter final : public http::ResponseWriter,
                              public http::Flusher,
                              public http::Hijacker,
                              public http::Aborter,
                              public http::InterimWriter,
                              public http::TrailerWriter {
 public:
  explicit RecordingWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // The first status wins in the record, while later calls are still forwarded to w_.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  Result<size_t> Write(std::string_view data) override {
    // A body written before any WriteHeader counts as 200, and a later WriteHeader no longer
    // changes the record.
    if (status_ == 0) status_ = 200;
    auto n = w_.Write(data);
    // Counts what w_ reports as written, so a short write adds its real length and a failed one
    // adds nothing.
    if (n) written_ += static_cast<int64_t>(*n);
    return n;
  }
  void Flush() override {
    // This class implements the optional interfaces whether or not w_ does, so support in w_ is
    // looked up at the time of the call. Without it a flush does nothing.
    if (auto* f = http::AsFlusher(w_)) f->Flush();
  }
  Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    auto* h = http::AsHijacker(w_);
    if (!h) return Fail(http::ErrNotHijackable());
    auto conn = h->Hijack();
    // Set only when the takeover succeeded. The middleware then leaves out status and byte count,
    // because the handler answers on the raw connection and this writer no longer sees the bytes.
    if (conn) hijacked_ = true;
    return conn;
  }
  void Abort() override { http::AbortResponse(w_); }
  Error WriteInterim(int status, const http::Header& h) override {
    auto* i = http::AsInterimWriter(w_);
    // Leaves status_ alone: an interim 103 followed by a 200 is recorded as 200.
    return i ? i->WriteInterim(status, h) : Error();
  }
  void SetTrailers(const http::Header& t) override {
    if (auto* tw = http::AsTrailerWriter(w_)) tw->SetTrailers(t);
  }
  // 0 marks "nothing written yet", so a handler that returns without writing is reported as 200.
  int Status() const { return status_ == 0 ? 200 : status_; }
  int64_t Written() const { return written_; }
  bool Hijacked() const { return hijacked_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
  int64_t written_ = 0;
  bool hijacked_ = false;
};

std::string_view Scheme(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? std::string_view("http") : url.substr(0, p);
}

// The URL without user information and with the credentials of its query masked (as every log
// line masks them: common/http/mask.h), cut to its bound, as traces must not carry credentials.
std::string RedactedURL(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return http::LoggedRequestURI(url);
  auto host_end = std::min(url.find_first_of("/?#", p + 3), url.size());
  std::string_view authority = url.substr(p + 3, host_end - p - 3);
  // Cuts at the last "@", so a password that itself holds one is dropped whole: "u:p@q@h" becomes
  // "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, p + 3)) + std::string(authority) + http::LoggedRequestURI(url.substr(host_end));
}

class OTelTransport final : public httpclient::Transport {
 public:
  OTelTransport(std::string name, std::shared_ptr<httpclient::Transport> base)
      : name_(std::move(name)), base_(base ? std::move(base) : httpclient::DefaultTransport()) {}

  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) override {
    std::string path = req.Path();
    if (IsStaticPath(path)) return base_->RoundTrip(req);
    auto [ctx, span] = Start(req.ctx, ClientSpanName(name_, path), SpanKind::Client,
                             {{"http.method", req.method}, {"http.url", RedactedURL(req.url)},
                              {"http.scheme", std::string(Scheme(req.url))}});
    // req is const and its headers must change, hence the copy. Its ctx carries the new span, so
    // spans started in the base transport become children of this one.
    httpclient::Request out = req;
    out.ctx = ctx;
    // Must follow Start: the header then names the client span, not the caller's span, as the
    // parent for the receiving server.
    Inject(ctx, out.header);
    auto resp = base_->RoundTrip(out);
    if (!resp) {
      // A failed round trip has no status code, so the span gets the error's message instead.
      span->SetStatus(StatusCode::Error, resp.error().Message());
    } else {
      span->SetAttribute("http.status_code", static_cast<int64_t>(resp->status_code));
      // A client span counts 4xx as an error, while the server span below does so only from 500
      // on.
      if (resp->status_code >= 400) span->SetStatus(StatusCode::Error);
    }
    span->End();
    return resp;
  }

 private:
  std::string name_;
  std::shared_ptr<httpclient::Transport> base_;
};

}  // namespace

http::MiddlewareFunc BaseOTelMiddleware(std::string service_name) {
  // The outer function runs once for each handler it wraps, the inner one once per request.
  // service_name is therefore copied into the inner one instead of being moved.
  return [service_name = std::move(service_name)](http::Handler next) -> http::Handler {
    return [service_name, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (IsStaticPath(r.path)) {
        next(w, r);
        return;
      }
      Context parent = Extract(r.ctx, r.header);
      std::vector<Attribute> attrs{{"http.server_name", service_name},
                                   {"http.method", r.method},
                                   {"http.target", http::LoggedPath(r.path)},
                                   {"http.scheme", std::string("http")},
                                   {"http.flavor", std::string(r.version == 10 ? "1.0" : "1.1")}};
      if (!r.host.empty()) attrs.push_back({"net.host.name", http::CutForLog(r.host)});
      if (auto ua = r.header.Get("User-Agent"); !ua.empty()) attrs.push_back({"http.user_agent", http::CutForLog(ua)});
      if (!r.remote_addr.empty()) attrs.push_back({"net.sock.peer.addr", r.remote_addr});
      auto [ctx, span] = Start(parent, ServerSpanName(r.path), SpanKind::Server, std::move(attrs));
      // The request belongs to the caller. Its context is put back on both ways out, or outer
      // layers would go on with a span that has already ended.
      Context original = r.ctx;
      r.SetContext(ctx);
      RecordingWriter rw(w);
      try {
        next(rw, r);
      } catch (...) {
        // The status is left out here because the answer to a failed handler is not settled yet.
        // The exception goes on to the outer layers after the span has ended.
        span->SetStatus(StatusCode::Error, "handler failed");
        span->End();
        r.SetContext(original);
        throw;
      }
      r.SetContext(original);
      // Read after next, so that a route set on r while the request was handled is seen.
      if (!r.route.empty()) span->SetAttribute("http.route", r.route);
      if (!rw.Hijacked()) {
        span->SetAttribute("http.status_code", static_cast<int64_t>(rw.Status()));
        span->SetAttribute("http.wrote_bytes", rw.Written());
        if (rw.Status() >= 500) span->SetStatus(StatusCode::Error);
      }
      span->End();
    };
  };
}

std::shared_ptr<httpclient::Transport> BaseOTelHTTPTransportWrapper(std::string name,
                                                                   std::shared_ptr<httpclient::Transport> base) {
  return std::make_shared<OTelTransport>(std::move(name), std::move(base));
}

}  // namespace zc::tracing
