#include "common/http/middleware.h"

#include <exception>
#include <optional>

#include <boost/url/parse.hpp>

#include "common/http/clientip.h"
#include "common/http/mask.h"
#include "common/http/requestid.h"
#include "common/http/throw_trace.h"

namespace zc::http {

namespace {

const std::string& PanicBody() {
  // The JSON of {Message: "internal.server.error"} followed by a line feed.
  static const std::string body = [] {
    std::string out = "{\"Message\":";
    log::AppendJSONString(out, "internal.server.error", true);
    out += "}\n";
    return out;
  }();
  return body;
}

}  // namespace

// ---- ResponseWriterDecorator --------------------------------------------------------------------

Result<size_t> ResponseWriterDecorator::Write(std::string_view data) {
  auto n = writer.Write(data);
  if (n) bodySize += *n;
  return n;
}

Result<size_t> ResponseWriterDecorator::WriteBuffers(std::span<const iovec> pieces) {
  auto n = http::WriteBuffers(writer, pieces);
  if (n) bodySize += *n;
  return n;
}

void ResponseWriterDecorator::WriteHeader(int status) {
  statusCode = status;
  writer.WriteHeader(status);
}

void ResponseWriterDecorator::Flush() {
  if (flusher) flusher->Flush();
}

Result<std::unique_ptr<HijackedConn>> ResponseWriterDecorator::Hijack() {
  if (auto* h = AsHijacker(writer)) return h->Hijack();
  return Fail(ErrNotHijackable());
}

std::string ResponseWriterDecorator::GetBodySizePretty() const { return prettyBytesCount(bodySize); }

std::string prettyBytesCount(uint64_t n) {
  if (n < KB) return fmt::format("{} Bytes", n);
  if (n < MB) return fmt::format("{} KBytes", n / KB);
  if (n < GB) return fmt::format("{} MBytes", n / MB);
  return fmt::format("{} GBytes", n / GB);
}

// ---- Middleware ---------------------------------------------------------------------------------

Middleware NewMiddleware(log::Logger logger) {
  Middleware m;
  m.Logger = std::move(logger);
  m.requestIDContextKey = "requestID";
  m.logStarting = true;
  m.clock = std::make_shared<realClock>();
  m.blockURLs = {"/swagger.json"};
  return m;
}

Middleware NewMiddlewareWithOptions(log::Logger logger, std::string requestIDContextKey,
                                    std::vector<std::string> excludeURLs, std::vector<std::string> blockURLs) {
  Middleware m;
  m.Logger = std::move(logger);
  m.requestIDContextKey = std::move(requestIDContextKey);
  m.logStarting = true;
  m.clock = std::make_shared<realClock>();
  for (auto& u : excludeURLs) {
    if (boost::urls::parse_uri_reference(u)) m.excludeURLs.push_back(std::move(u));
  }
  m.blockURLs = std::move(blockURLs);
  return m;
}

Middleware Middleware::WithClock(std::shared_ptr<const timer> c) const {
  Middleware m = *this;
  m.clock = std::move(c);
  return m;
}

http::Handler Middleware::Handler(http::Handler next) const {
  auto self = std::make_shared<const Middleware>(*this);
  return [self, next = std::move(next)](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r, next); };
}

MiddlewareFunc Middleware::Func() const {
  auto self = std::make_shared<const Middleware>(*this);
  return [self](http::Handler next) { return self->Handler(std::move(next)); };
}

// For each request:
//  1. a path of the block list is answered 404 with no body, nothing logged;
//  2. a path of the bypass list goes to next untouched;
//  3-6. the request id (X-Request-Id when it is a short token, else a new one: requestid.h), a
//     request logger with "xRequestId", both put into the request's context (the request is
//     changed in place: the server hands each request to one handler chain, so nobody sees the
//     old context afterwards);
//  7-8. access-log fields request (credentials masked, cut to its bound: common/http/mask.h),
//     method, remote (the client address by the trusted-proxy rule of common/http/clientip.h),
//     made only when a line will be written (level debug, or an exception); the start line;
//  9-10. the measuring writer, X-Request-Id on the answer, next;
//  11. an exception becomes the JSON 500 answer and an error line; the end line always.
void Middleware::ServeHTTP(ResponseWriter& w, Request& r, const http::Handler& next) const {
  for (const auto& u : blockURLs) {
    if (r.path == u) {
      w.WriteHeader(StatusNotFound);
      return;
    }
  }
  for (const auto& u : excludeURLs) {
    if (r.path == u) {
      next(w, r);
      return;
    }
  }

  const timer& clk = clock ? *clock : static_cast<const timer&>(realClock());
  auto start = clk.Now();

  std::string requestID = RequestIDOf(r.header);

  log::Logger reqLogger = Logger.WithField("xRequestId", requestID);
  w.Header().Add("X-Request-Id", requestID);
  r.ctx = r.ctx.WithValue(requestIDContextKey, std::move(requestID)).WithValue(std::string(kLoggerKey), reqLogger);

  // The access-log fields cost a copy of the target and more: built only for a line written.
  auto accessLogger = [&] {
    // The client a trusted proxy speaks for, else the connection's own address with its port.
    std::string remote = ClientIP(r);
    if (remote.empty() || remote == PeerHost(r)) remote = r.remote_addr;
    return reqLogger.WithFields({
        {"request", LoggedRequestURI(r.target)},
        {"method", CutForLog(r.method)},
        {"remote", std::move(remote)},
    });
  };
  std::optional<log::Logger> access;
  if (Logger.Enabled(log::Level::Debug)) access = accessLogger();
  if (logStarting && access) access->Debug("started handling request");

  ResponseWriterDecorator d(w);

  auto recover = [&](std::string err, const void* thrown) {
    if (!access) access = accessLogger();
    access->WithFields({{"stack", log::RawJSON{detail::ThrowStackJSON(thrown)}}, {"err", std::move(err)}})
        .Error("panic while serving request");
    d.SetStatusCode(StatusInternalServerError);
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    d.WriteHeader(StatusInternalServerError);
    (void)d.Write(PanicBody());
  };
  try {
    next(d, r);
  } catch (const std::exception& e) {
    recover(e.what(), dynamic_cast<const void*>(&e));
  } catch (const std::string& e) {
    recover(e, &e);
  } catch (const char* e) {
    recover(e ? e : "", nullptr);
  } catch (...) {
    recover("unknown exception", nullptr);
  }

  if (!Logger.Enabled(log::Level::Debug)) return;
  if (!access) access = accessLogger();
  access
      ->WithFields({
          {"status", static_cast<int64_t>(d.GetStatusCode())},
          {"took", log::FormatDuration(clk.Since(start))},
          {"size", d.GetBodySizePretty()},
      })
      .Debug("completed handling request");
}

}  // namespace zc::http
