// A keep-alive HTTP/1.1 client for the loopback benchmarks: one connection, one request in
// flight; reads answers that carry a Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zc::bench {

class KeepAliveClient {
 public:
  explicit KeepAliveClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    buf_.reserve(4096);  // no allocation per request once warm
  }
  ~KeepAliveClient() { ::close(fd_); }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // Sends the request and reads one answer; true when it is a 200.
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
  // The last answer, head and body.
  const std::string& Last() const { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace zc::bench
