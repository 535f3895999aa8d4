// Requests per second of the HTTP server on a trivial route over loopback, with keep-alive
// clients (one connection per benchmark thread, one request in flight per connection), and the
// heap allocations each request costs the server.
//
// Servers: the route inline or marked blocking, each bare and behind the request middleware
// (its logger at level error, as in production, so no access line is written).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "common/http/middleware.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "support/keepalive_client.h"
#include "support/serving_thread.h"

// Every allocation of the process is counted (the client's loop makes none once warm).
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::aligned_alloc(static_cast<size_t>(a), (n + static_cast<size_t>(a) - 1) & ~(static_cast<size_t>(a) - 1))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace zc::http;

enum Mode { kInline = 0, kBlocking = 1, kInlineMiddleware = 2, kBlockingMiddleware = 3 };

class BenchServer {
 public:
  explicit BenchServer(Mode mode) {
    const bool blocking = mode == kBlocking || mode == kBlockingMiddleware;
    if (mode == kInlineMiddleware || mode == kBlockingMiddleware) {
      zc::log::Logger logger(std::make_shared<zc::bench::NullSink>(), zc::log::Level::Error);
      router_.Use(NewMiddleware(logger).Func());
    }
    Handler ping = [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("pong");
    };
    router_.GET("/ping", blocking ? Blocking(ping) : RouteHandler(ping));
    ServerOptions opt;
    opt.event_loops = 2;
    serving_ = std::make_unique<zc::bench::ServingThread>(router_, opt);
  }
  uint16_t port() const { return serving_->port(); }

 private:
  Router router_;
  std::unique_ptr<zc::bench::ServingThread> serving_;
};

BenchServer& ServerFor(int mode) {
  static BenchServer inline_bare(kInline);
  static BenchServer blocking_bare(kBlocking);
  static BenchServer inline_mw(kInlineMiddleware);
  static BenchServer blocking_mw(kBlockingMiddleware);
  switch (mode) {
    case kInline: return inline_bare;
    case kBlocking: return blocking_bare;
    case kInlineMiddleware: return inline_mw;
    default: return blocking_mw;
  }
}

using Client = zc::bench::KeepAliveClient;

void BM_KeepAliveRequests(benchmark::State& state) {
  BenchServer& srv = ServerFor(static_cast<int>(state.range(0)));
  Client client(srv.port());
  const std::string request = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < 100; ++i) client.RoundTrip(request);  // warm the connection's buffers
  uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!client.RoundTrip(request)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  uint64_t after = allocations.load();
  state.SetItemsProcessed(state.iterations());
  if (state.threads() == 1 && state.iterations() > 0) {
    state.counters["allocs/req"] = static_cast<double>(after - before) / static_cast<double>(state.iterations());
  }
}

void Modes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mode"});
  for (int mode : {kInline, kBlocking, kInlineMiddleware, kBlockingMiddleware}) b->Arg(mode);
}

BENCHMARK(BM_KeepAliveRequests)->Apply(Modes)->UseRealTime()->Threads(1);
BENCHMARK(BM_KeepAliveRequests)->Apply(Modes)->UseRealTime()->Threads(8);

}  // namespace
