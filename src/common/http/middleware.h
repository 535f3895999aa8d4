// The request middleware in front of the back end's API, the configuration sync API and the
// upload service: request id (taken from X-Request-Id when it is a short token, else made:
// common/http/requestid.h), echoed on the answer and put into the request context with a request
// logger; access log lines at start and end with status, time taken and size; an exception of the
// handler turned into a 500 JSON answer; listed paths answered 404 (block list) or passed through
// untouched (bypass list).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/abort.h"
#include "common/http/http.h"
#include "common/http/mask.h"
#include "common/log.h"

namespace zc::http {

inline constexpr uint64_t KB = 1024;
inline constexpr uint64_t MB = 1024 * KB;
inline constexpr uint64_t GB = 1024 * MB;

// The context key of the request logger.
inline constexpr std::string_view kLoggerKey = "loggerKey";

// Source of the current time and of elapsed time; tests put a clock of their own in its place.
class timer {
 public:
  virtual ~timer() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::nanoseconds Since(std::chrono::system_clock::time_point t) const = 0;
};

// The system clock.
class realClock final : public timer {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::nanoseconds Since(std::chrono::system_clock::time_point t) const override {
    return std::chrono::system_clock::now() - t;
  }
};

// Wraps a response writer to measure the answer: the last status given and the body bytes.
// Flush, Hijack, WriteBuffers and WriteInterim pass through to the wrapped writer when it serves
// them.
class ResponseWriterDecorator final : public ResponseWriter,
                                      public Flusher,
                                      public Hijacker,
                                      public Aborter,
                                      public BuffersWriter,
                                      public InterimWriter,
                                      public TrailerWriter {
 public:
  explicit ResponseWriterDecorator(ResponseWriter& w) : writer(w), flusher(AsFlusher(w)) {}

  http::Header& Header() override { return writer.Header(); }
  Result<size_t> Write(std::string_view data) override;
  Result<size_t> WriteBuffers(std::span<const iovec> pieces) override;
  void WriteHeader(int status) override;
  void Flush() override;
  Result<std::unique_ptr<HijackedConn>> Hijack() override;
  void Abort() override { AbortResponse(writer); }
  Error WriteInterim(int status, const http::Header& h) override {
    auto* i = AsInterimWriter(writer);
    return i ? i->WriteInterim(status, h) : Error();
  }
  void SetTrailers(const http::Header& t) override {
    if (auto* tw = AsTrailerWriter(writer)) tw->SetTrailers(t);
  }

  int GetStatusCode() const { return statusCode; }
  uint64_t GetBodySize() const { return bodySize; }
  std::string GetBodySizePretty() const;

  // Sets the recorded status without passing it on (the panic answer records 500 even when
  // another status already went out).
  void SetStatusCode(int status) { statusCode = status; }

 private:
  ResponseWriter& writer;
  Flusher* flusher;
  int statusCode = 0;
  uint64_t bodySize = 0;
};

inline ResponseWriterDecorator NewResponseWriterDecorator(ResponseWriter& w) { return ResponseWriterDecorator(w); }

// "%d Bytes", "%d KBytes", "%d MBytes" or "%d GBytes", rounded down.
std::string prettyBytesCount(uint64_t n);

class Middleware {
 public:
  // Base logger of the access log.
  log::Logger Logger;

  // A handler that runs ServeHTTP with next.
  http::Handler Handler(http::Handler next) const;
  // As a MiddlewareFunc for Router::Use or Chain.
  MiddlewareFunc Func() const;

  // Serves one request (see the steps in middleware.cpp).
  void ServeHTTP(ResponseWriter& w, Request& r, const http::Handler& next) const;

  // A copy that reads time from clock.
  Middleware WithClock(std::shared_ptr<const timer> clock) const;

  const std::string& RequestIDContextKey() const { return requestIDContextKey; }
  bool LogStarting() const { return logStarting; }
  const std::vector<std::string>& ExcludeURLs() const { return excludeURLs; }
  const std::vector<std::string>& BlockURLs() const { return blockURLs; }

 private:
  friend Middleware NewMiddleware(log::Logger logger);
  friend Middleware NewMiddlewareWithOptions(log::Logger logger, std::string requestIDContextKey,
                                             std::vector<std::string> excludeURLs, std::vector<std::string> blockURLs);
  Middleware() = default;

  std::string requestIDContextKey;
  bool logStarting = true;
  std::shared_ptr<const timer> clock;
  std::vector<std::string> excludeURLs;
  std::vector<std::string> blockURLs;
};

// The upload service's form: key "requestID", start lines on, the system clock, no bypass paths,
// the block path "/swagger.json".
Middleware NewMiddleware(log::Logger logger);
// Bypass paths that do not parse as URL references are dropped; block paths are kept as given.
Middleware NewMiddlewareWithOptions(log::Logger logger, std::string requestIDContextKey,
                                    std::vector<std::string> excludeURLs, std::vector<std::string> blockURLs);

}  // namespace zc::http
