// A blocking loopback client for the server tests: raw sockets, so that tests can send
// malformed or slow requests and watch bytes arrive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zc::http::testing {

struct Response {
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  std::multimap<std::string, std::string> trailers;  // of a chunked body, names lower-cased

  std::string Get(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class Conn {
 public:
  // from: the loopback address the connection comes from (host order; 0 lets the system choose),
  // so that a test can be a client of an address of its own.
  explicit Conn(uint16_t port, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  // A socket made now and connected by Connect later: a client that needs no descriptor then.
  struct Unconnected {};
  explicit Conn(Unconnected) { fd_ = ::socket(AF_INET, SOCK_STREAM, 0); }
  bool Connect(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // The local port: tells whether two requests used the same connection.
  uint16_t LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what arrives within timeout (at least one byte unless closed or timed out). Empty on
  // end of stream or time-out; `closed` tells which.
  std::string ReadSome(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    if (closed) *closed = false;
    if (buffered_.size() > 0) {
      std::string out = std::move(buffered_);
      buffered_.clear();
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  // True when the server closed the connection (end of stream or reset) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      bool closed = false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string got = ReadSome(std::max(left, std::chrono::milliseconds(1)), &closed);
      if (closed) return true;
      if (got.empty()) continue;
    }
    return false;
  }

  // Reads one response. `head_request` for a response without body. Throws on time-out.
  Response ReadResponse(bool head_request = false, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Response r;
    std::string head = ReadUntil("\r\n\r\n", timeout);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 OK"
    size_t sp1 = status_line.find(' ');
    size_t sp2 = status_line.find(' ', sp1 + 1);
    r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    size_t pos = line_end + 2;
    while (pos < head.size() - 2) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      pos = e + 2;
    }
    if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.Get("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string size_line = ReadUntil("\r\n", timeout);
        size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          // The trailer fields, up to the empty line.
          for (std::string line; (line = ReadUntil("\r\n", timeout)) != "\r\n";) {
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1, line.size() - colon - 3);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.trailers.emplace(name, value);
          }
          break;
        }
        r.body += ReadExactly(n, timeout);
        ReadExactly(2, timeout);
      }
    } else if (r.Has("content-length")) {
      r.body = ReadExactly(std::stoul(r.Get("content-length")), timeout);
    } else {
      // Until the connection closes.
      for (;;) {
        bool closed = false;
        std::string got = ReadSome(timeout, &closed);
        if (got.empty()) break;
        r.body += got;
      }
    }
    return r;
  }

  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t at = pending_.find(marker);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      Fill(deadline);
    }
  }

  std::string ReadExactly(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < n) Fill(deadline);
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

 private:
  void Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("read timed out; have: " + pending_);
    bool closed = false;
    std::string got = ReadSome(left, &closed);
    if (closed) throw std::runtime_error("connection closed; have: " + pending_);
    pending_ += got;
  }

  int fd_ = -1;
  std::string buffered_;
  std::string pending_;
};

// One request on a fresh connection.
inline Response RoundTrip(uint16_t port, const std::string& raw, bool head_request = false) {
  Conn c(port);
  c.Send(raw);
  return c.ReadResponse(head_request);
}

inline std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace zc::http::testing
