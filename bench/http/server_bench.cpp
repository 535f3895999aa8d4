// Requests per second of the HTTP server on a trivial route over loopback, with keep-alive
// clients (one connection per benchmark thread, one request in flight per connection).
//
// Servers: handlers on the handler threads (the default), handlers on the io threads, and the
// default with the request middleware in front (its log lines go to a sink that drops them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/http/middleware.h"
#include "common/http/router.h"
#include "common/http/server.h"

namespace {

using namespace zc::http;

struct NullSink : zc::log::Sink {
  void Write(std::string_view) override {}
};

class BenchServer {
 public:
  BenchServer(bool on_io_threads, bool with_middleware) {
    if (with_middleware) {
      zc::log::Logger logger(std::make_shared<NullSink>(), zc::log::Level::Debug);
      router_.Use(NewMiddleware(logger).Func());
    }
    Handler ping = [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("pong");
    };
    router_.GET("/ping", on_io_threads ? RouteHandler(ping) : Blocking(ping));
    ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(router_, opt);
    if (auto err = server_->Listen(); err) throw std::runtime_error(err.Message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~BenchServer() {
    server_->Close();
    thread_.join();
  }
  uint16_t port() const { return server_->Port(); }

 private:
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

BenchServer& ServerFor(int mode) {
  static BenchServer handler_threads(false, false);
  static BenchServer io_threads(true, false);
  static BenchServer with_middleware(false, true);
  switch (mode) {
    case 0: return handler_threads;
    case 1: return io_threads;
    default: return with_middleware;
  }
}

// A keep-alive client: sends the request, reads one response with a Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Client() { ::close(fd_); }

  bool RoundTrip(std::string_view request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buf_.clear();
    for (;;) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      size_t head_end = buf_.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t cl = buf_.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return false;
      size_t len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
      if (buf_.size() >= head_end + 4 + len) return buf_.compare(0, 12, "HTTP/1.1 200") == 0;
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

void BM_KeepAliveRequests(benchmark::State& state) {
  BenchServer& srv = ServerFor(static_cast<int>(state.range(0)));
  Client client(srv.port());
  const std::string request = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    if (!client.RoundTrip(request)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Modes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mode"});
  for (int mode : {0, 1, 2}) b->Arg(mode);
}

BENCHMARK(BM_KeepAliveRequests)->Apply(Modes)->UseRealTime()->Threads(1);
BENCHMARK(BM_KeepAliveRequests)->Apply(Modes)->UseRealTime()->Threads(8);
BENCHMARK(BM_KeepAliveRequests)->Apply(Modes)->UseRealTime()->Threads(32);

}  // namespace
