// A TCP relay on loopback that plays a bad network between a client and a server: every
// connection it accepts is dialled on to the target port and its bytes moved both ways, until
// the test stalls it (nothing read or written, both ways, until Resume), trickles it (one byte at
// a time each way) or cuts it (a reset, SO_LINGER 0, to one side or both; a side left uncut hears
// nothing more, as when the network between vanished). Connections that come after a cut are
// relayed as usual, so a client that reconnects at once goes through the relay again. It may also
// be pointed at another port, as a name or a floating address moves to another server: the
// connections relayed until then stay with the one they reached.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zc::testing {

class FaultRelay {
 public:
  enum class Side { Both, Client, Server };

  explicit FaultRelay(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = Loopback(0);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 64) != 0) {
      throw std::runtime_error("fault relay: cannot listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FaultRelay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    Cut(Side::Both);
    std::unique_lock lk(mu_);
    for (auto& p : held_) Reset(p->server), Reset(p->client);
    cv_.notify_all();
    cv_.wait(lk, [&] { return running_ == 0; });
  }
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

  void Stall() { stalled_ = true; }
  void Resume() {
    stalled_ = false;
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  void Trickle(bool on) { trickle_ = on; }
  // Connections that come from now on are dialled on to port.
  void Retarget(int port) { target_ = port; }

  // Cuts every connection relayed now: the side(s) named get a reset; the pair moves nothing more,
  // and a side left uncut stays open, silent, until the relay goes.
  void Cut(Side side = Side::Both) {
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) {
      p->cut = true;
      if (side != Side::Server) Reset(p->client);
      if (side != Side::Client) Reset(p->server);
      held_.push_back(std::move(p));
    }
    pairs_.clear();
    cv_.notify_all();
  }

 private:
  struct Pair {
    int client = -1, server = -1;
    std::atomic<bool> cut{false};
    std::atomic<int> pumps{2};
    ~Pair() {
      ::close(client);
      ::close(server);
    }
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  // A reset now; reads and writes blocked on the socket in the pumps return.
  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
  }

  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = Loopback(target_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto p = std::make_shared<Pair>();
      p->client = c;
      p->server = s;
      {
        std::lock_guard lk(mu_);
        pairs_.push_back(p);
        running_ += 2;
      }
      ++accepted_;
      std::thread([this, p] { Pump(p, p->client, p->server); }).detach();
      std::thread([this, p] { Pump(p, p->server, p->client); }).detach();
    }
  }

  // Waits while the relay is stalled; false once the pair is cut.
  bool Flowing(Pair& p) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !stalled_ || p.cut || stop_; });
    return !p.cut;
  }

  void Pump(std::shared_ptr<Pair> p, int from, int to) {
    char buf[64 * 1024];
    while (Flowing(*p)) {
      pollfd pf{from, POLLIN, 0};
      if (::poll(&pf, 1, 20) == 0) continue;  // looks at the stall and the cut again
      if (!Flowing(*p)) break;
      ssize_t n = ::recv(from, buf, trickle_ ? 1 : sizeof buf, 0);
      if (n <= 0) {
        if (!p->cut) ::shutdown(to, SHUT_WR);  // the end passes on
        break;
      }
      for (ssize_t off = 0; off < n;) {
        if (!Flowing(*p)) break;
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  }

  std::atomic<int> target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::atomic<bool> stop_{false}, stalled_{false}, trickle_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Pair>> pairs_, held_;  // relayed; cut
  int running_ = 0;
};

}  // namespace zc::testing
