// yamux's frame reader: the input is what a peer sends on the connection. The session must end
// (the input ends, or a bad frame ends it first) with an error, hand out only what the peer's
// streams carried, and hold no more than the windows allow.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cloud/yamux/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zc;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto conn = std::make_shared<netconn::TCPConn>(fds[0]);
  auto cfg = yamux::DefaultConfig();
  cfg->LogOutput = yamux::DiscardWriter();
  cfg->EnableKeepAlive = false;
  cfg->AcceptBacklog = 4;
  cfg->StreamOpenTimeout = std::chrono::nanoseconds::zero();
  auto s = yamux::Session::Server(conn, cfg);
  if (!s) std::abort();
  std::thread drain([fd = fds[1]] {
    char buf[4096];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  });
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  (*s)->WaitClosed();
  if (!(*s)->ShutdownError()) {
    std::fprintf(stderr, "session ended without a cause\n");
    std::abort();
  }
  for (;;) {  // what was accepted before the end is handed out, then the end of the stream
    auto st = (*s)->AcceptStream();
    if (!st) break;
    char buf[4096];
    size_t got = 0;
    for (;;) {
      auto n = (*st)->Read(buf, sizeof(buf));
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got > size) {
      std::fprintf(stderr, "a stream handed out more than the input carried\n");
      std::abort();
    }
  }
  (*s)->Close();
  drain.join();
  // The session's tasks are fibers of the process's shared loops: the next input starts once
  // they have let the session go, so that no input's work is still under way (and holding
  // memory) when the leak checker looks.
  std::weak_ptr<yamux::Session> gone = *s;
  s->reset();
  while (!gone.expired()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  ::close(fds[1]);
  return 0;
}
