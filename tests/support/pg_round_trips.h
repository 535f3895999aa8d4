// A TCP relay on loopback in front of PostgreSQL that counts round trips: the server ends each
// answer to a client's sync (a statement alone, or a whole pipeline) and to each simple query
// with one ReadyForQuery message, and the relay counts those it passes on. Give the client a URL
// through it (RelayedURL) with SSL and GSS encryption off, so that every byte the server sends is
// a message of the protocol.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zc::testing {

class PgRoundTrips {
 public:
  explicit PgRoundTrips(int server_port) : server_port_(server_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = Loopback(0);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 64) != 0) {
      throw std::runtime_error("round-trip relay: cannot listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~PgRoundTrips() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    std::vector<std::thread> pairs;
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pairs.swap(pairs_);
    }
    for (auto& t : pairs) t.join();
    // Closed only now, so that no number shut down above had gone to another descriptor.
    for (int fd : fds_) ::close(fd);
  }
  PgRoundTrips(const PgRoundTrips&) = delete;
  PgRoundTrips& operator=(const PgRoundTrips&) = delete;

  int Port() const { return port_; }
  // ReadyForQuery messages passed on so far, over every connection.
  int64_t Count() const { return count_.load(); }

  // url (postgres://user@host:port/db?...) pointed at the relay, with encryption off.
  std::string RelayedURL(const std::string& url) const {
    const size_t at = url.find('@') == std::string::npos ? url.find("://") + 3 : url.find('@') + 1;
    const size_t end = url.find('/', at);
    std::string out = url.substr(0, at) + "127.0.0.1:" + std::to_string(port_) + url.substr(end);
    out += out.find('?') == std::string::npos ? "?" : "&";
    return out + "gssencmode=disable";
  }
  // The port of a URL of the same form.
  static int PortOf(const std::string& url) {
    const size_t at = url.find('@') == std::string::npos ? url.find("://") + 3 : url.find('@') + 1;
    const size_t colon = url.find(':', at);
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
  }

  void AcceptLoop() {
    while (!stop_) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = Loopback(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pairs_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  // Moves bytes both ways until either side closes, reading the server's messages as they pass.
  void Relay(int client, int server) {
    uint8_t head[5];
    size_t in_head = 0;   // bytes of the current message's type and length read so far
    uint64_t left = 0;    // bytes of the current message's body still to pass
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 1) {
          for (ssize_t k = 0; k < n;) {
            if (left > 0) {
              const uint64_t take = std::min<uint64_t>(left, static_cast<uint64_t>(n - k));
              left -= take;
              k += static_cast<ssize_t>(take);
              continue;
            }
            head[in_head++] = static_cast<uint8_t>(buf[k++]);
            if (in_head < 5) continue;
            in_head = 0;
            const uint32_t len = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
            left = len >= 4 ? len - 4 : 0;
            if (head[0] == 'Z') ++count_;
          }
        }
        const int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }

  int server_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> count_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pairs_;
};

}  // namespace zc::testing
