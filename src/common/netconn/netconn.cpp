#include "common/netconn/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace zc::netconn {

namespace {

class TimeoutError final : public NetErrorImpl {
 public:
  TimeoutError(std::string text, bool temporary) : text_(std::move(text)), temporary_(temporary) {}
  std::string Message() const override { return text_; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return temporary_; }

 private:
  std::string text_;
  bool temporary_;
};

int64_t ToNanos(Deadline t) {
  if (t == kNoDeadline) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

Error ErrnoError(const char* op, int err) { return NewError(fmt::format("{}: {}", op, std::strerror(err))); }

std::optional<Addr> SockAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return Addr{"tcp", fmt::format("{}:{}", host, port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    return Addr{"tcp", fmt::format("[{}]:{}", host, port)};
  }
  return std::nullopt;
}

}  // namespace

bool IsTimeout(const Error& err) {
  auto ne = As<NetErrorImpl>(err);
  return ne && ne->Timeout();
}

Error NewTimeoutError(std::string text, bool temporary) {
  return Error(std::make_shared<TimeoutError>(std::move(text), temporary));
}

const Error& ErrClosed() {
  static const Error e = NewError("use of closed network connection");
  return e;
}
const Error& ErrEOF() {
  static const Error e = NewError("EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = NewTimeoutError("i/o timeout", true);
  return e;
}

Error Conn::WriteBuffers(std::span<const iovec> bufs) {
  for (const auto& b : bufs) {
    if (auto err = Write(std::string_view(static_cast<const char*>(b.iov_base), b.iov_len), nullptr); err) return err;
  }
  return {};
}

TCPConn::TCPConn(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TCPConn::~TCPConn() {
  if (fd_ >= 0) ::close(fd_);
}

Error TCPConn::waitFor(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    int timeout_ms = -1;
    if (int64_t d = deadline.load(std::memory_order_acquire); d != 0) {
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      if (now >= d) return ErrTimeout();
      timeout_ms = static_cast<int>(std::min<int64_t>((d - now + 999'999) / 1'000'000, 1'000'000'000));
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return ErrnoError("poll", errno);
  }
}

Result<size_t> TCPConn::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed());
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed());
      return Fail(ErrnoError("read", errno));
    }
    if (auto err = waitFor(POLLIN, read_deadline_); err) return Fail(err);
  }
}

Error TCPConn::Write(std::string_view data, size_t* written) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  size_t done = 0;
  size_t total = data.size();
  while (done < total) {
    if (closed_.load(std::memory_order_acquire)) {
      if (written) *written = done;
      return ErrClosed();
    }
    ssize_t r = ::send(fd_, static_cast<char*>(v.iov_base) + done, total - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (written) *written = done;
      return closed_.load() ? ErrClosed() : ErrnoError("write", errno);
    }
    if (auto err = waitFor(POLLOUT, write_deadline_); err) {
      if (written) *written = done;
      return err;
    }
  }
  if (written) *written = done;
  return {};
}

Error TCPConn::WriteBuffers(std::span<const iovec> bufs) {
  std::vector<iovec> local;
  const iovec* iov = bufs.data();
  size_t cnt = bufs.size();
  bool copied = false;
  while (cnt > 0) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = std::min<size_t>(cnt, IOV_MAX);
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return closed_.load() ? ErrClosed() : ErrnoError("write", errno);
      if (auto err = waitFor(POLLOUT, write_deadline_); err) return err;
      continue;
    }
    size_t left = static_cast<size_t>(r);
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0 && left > 0) {
      if (!copied) {
        local.assign(iov, iov + cnt);
        iov = local.data();
        copied = true;
      }
      auto* first = const_cast<iovec*>(iov);
      first->iov_base = static_cast<char*>(first->iov_base) + left;
      first->iov_len -= left;
    }
  }
  return {};
}

Error TCPConn::Close() {
  if (closed_.exchange(true)) return ErrClosed();
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

Error TCPConn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return ErrnoError("shutdown", errno);
  return {};
}

std::optional<Addr> TCPConn::LocalAddr() const { return SockAddr(fd_, false); }
std::optional<Addr> TCPConn::RemoteAddr() const { return SockAddr(fd_, true); }

Error TCPConn::SetDeadline(Deadline t) {
  read_deadline_.store(ToNanos(t));
  write_deadline_.store(ToNanos(t));
  return {};
}
Error TCPConn::SetReadDeadline(Deadline t) {
  read_deadline_.store(ToNanos(t));
  return {};
}
Error TCPConn::SetWriteDeadline(Deadline t) {
  write_deadline_.store(ToNanos(t));
  return {};
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return Fail(NewError("listen: bad address " + host));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1024) != 0) {
    auto err = ErrnoError("listen", errno);
    ::close(fd);
    return Fail(err);
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::unique_ptr<Listener>(new Listener(fd, ntohs(a.sin_port)));
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

Result<std::shared_ptr<TCPConn>> Listener::Accept() {
  for (;;) {
    int lfd = fd_.load();
    if (lfd < 0) return Fail(ErrClosed());
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return std::make_shared<TCPConn>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(ErrnoError("accept", errno));
  }
}

Result<std::shared_ptr<TCPConn>> DialTCP(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return Fail(NewError("dial: bad address " + host));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    auto err = ErrnoError("dial", errno);
    ::close(fd);
    return Fail(err);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::make_shared<TCPConn>(fd);
}

}  // namespace zc::netconn
