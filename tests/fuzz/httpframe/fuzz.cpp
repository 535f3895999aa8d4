// The HTTP server frame as a client meets it: the input is written as it stands to a connection
// of a running server on loopback, the writing side is closed, and the answer is read to the
// end. Request heads, bodies (lengths, chunks, trailers), pipelining, the router's matching and
// the request getters all read outside bytes here. The server must answer or close every
// connection it was handed, and go on accepting.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/http/middleware.h"
#include "common/http/router.h"
#include "common/http/server.h"

namespace {

class NullSink : public zc::log::Sink {
 public:
  void Write(std::string_view) override {}
};

void Echo(zc::http::ResponseWriter& w, zc::http::Request& r) {
  (void)r.ParseForm();
  std::string out = r.method + " " + r.path + " " + std::to_string(r.body.size());
  for (const auto& p : r.Query().Pairs()) out += " " + p.name + "=" + p.value;
  for (const auto& p : r.PostForm().Pairs()) out += " " + p.name + "=" + p.value;
  for (const auto& p : r.params) out += " :" + p.name + "=" + p.value;
  (void)r.KeepAlive();
  w.Header().Set("X-Host", r.host);
  (void)w.Write(out);
}

uint16_t StartServer() {
  static zc::http::Router* router = new zc::http::Router();
  router->GET("/", Echo);
  router->GET("/a/:id/*rest", Echo);
  router->POST("/form", Echo);
  router->Any("/any", Echo);
  router->POST("/blocking", zc::http::Blocking(Echo));
  // On the handler pool: a whole body, and one read as a stream (the client's end of its side,
  // after its input, ends their contexts while they run).
  router->POST("/threaded", zc::http::Threaded(Echo));
  router->POST("/upload", zc::http::StreamedBody([](zc::http::ResponseWriter& w, zc::http::Request& r) {
    char buf[4096];
    size_t total = 0;
    for (;;) {
      auto n = r.BodyReader().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total) + (r.Context().Done() ? " ended" : ""));
  }));
  router->GET("/stream", [](zc::http::ResponseWriter& w, zc::http::Request&) {
    (void)w.Write("part");
    if (auto* f = zc::http::AsFlusher(w)) f->Flush();
    (void)w.Write("rest");
  });
  zc::http::ServerOptions opt;
  opt.addr = "127.0.0.1:0";
  opt.event_loops = 1;
  opt.handler_threads = 4;
  opt.max_body_bytes = 1 << 20;
  opt.max_header_bytes = 64 << 10;
  opt.read_header_timeout = std::chrono::seconds(2);
  opt.read_body_timeout = std::chrono::seconds(2);
  opt.idle_timeout = std::chrono::seconds(2);
  opt.write_timeout = std::chrono::seconds(2);
  opt.error_log = zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Debug);
  router->Use(zc::http::NewMiddleware(zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Debug)).Func());
  static zc::http::Server* server = new zc::http::Server(*router, opt);
  if (server->Listen()) std::abort();
  std::thread([] { (void)server->Serve(); }).detach();
  return server->Port();
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// connect() that outlives signals: libFuzzer's timer interrupts a connect whose first SYN was
// dropped by a full accept queue, and the connection then goes on in the background.
bool Connect(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) return false;
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int r;
  do r = poll(&p, 1, 10'000);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = StartServer();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server closes first, so each connection leaves a TIME_WAIT entry for a minute on its
  // (address, port) pair: at a thousand inputs a second one source address runs out of ports
  // within seconds. Every connection therefore comes from the next of 64,516 loopback
  // addresses (127.1.1.1 to 127.1.254.254), and only the port is left to connect() to choose.
  // Should ports still run out, that is the machine's limit, not the server's: wait for one.
  // A refused connection is the server's fault.
  static uint32_t next_source = 0;
  const uint32_t n = next_source++ % (254 * 254);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((n / 254 + 1) << 8) | (n % 254 + 1));
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) Fail("bind to a loopback source");
    if (Connect(fd, addr)) break;
    const int err = errno;
    close(fd);
    if (err != EADDRNOTAVAIL || attempt == 600) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      Fail("the server no longer accepts");
    }
    usleep(50 * 1000);
  }
  // Longer than any of the server's time-outs: a connection still open then was forgotten.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (size_t off = 0; off < size;) {
    ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early, on a bad head
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) Fail("the server kept a finished connection open");
      break;  // reset by the server
    }
  }
  close(fd);
  return 0;
}
