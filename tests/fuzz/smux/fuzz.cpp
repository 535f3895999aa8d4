// smux's frame reader: the input's first byte picks the protocol version (1 or 2), the rest is
// what a peer sends. The session must end with an error when the input ends or a bad frame
// comes, and streams hand out at most what the peer's frames carried.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cloud/smux/smux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zc;
  if (size < 1) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto conn = std::make_shared<netconn::TCPConn>(fds[0]);
  auto cfg = smux::DefaultConfig();
  cfg->Version = 1 + (data[0] & 1);
  cfg->KeepAliveDisabled = true;
  auto s = smux::Session::Server(conn, cfg);
  if (!s) std::abort();
  std::thread drain([fd = fds[1]] {
    char buf[4096];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  });
  // Streams are taken and read while the input flows, so that reception never waits on them.
  size_t carried = 0;
  std::thread reader([&] {
    std::vector<std::thread> rs;
    std::vector<size_t> counts(64, 0);
    for (size_t i = 0;; ++i) {
      auto st = (*s)->AcceptStream();
      if (!st) break;
      rs.emplace_back([st = *st, &c = counts[i % counts.size()]] {
        char buf[4096];
        for (;;) {
          auto n = st->Read(buf, sizeof(buf));
          if (!n || *n == 0) break;
          c += *n;
        }
      });
      if (rs.size() >= 64) break;
    }
    for (auto& t : rs) t.join();
    for (auto c : counts) carried += c;
  });
  size_t off = 1;
  while (off < size) {
    ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  (*s)->WaitClosed();
  reader.join();
  if (carried > size) {
    std::fprintf(stderr, "streams handed out more than the input carried\n");
    std::abort();
  }
  (*s)->WaitStopped();
  drain.join();
  // The session's tasks are fibers of the process's shared loops: the next input starts once
  // they have let the session go, so that no input's work is still under way (and holding
  // memory) when the leak checker looks.
  std::weak_ptr<smux::Session> gone = *s;
  s->reset();
  while (!gone.expired()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  ::close(fds[1]);
  return 0;
}
