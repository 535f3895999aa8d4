/*
 * Implements byte-stream connections over non-blocking TCP sockets, with the buffering, lending
 * and end-of-session helpers that go with them. A read or write tries its system call first and
 * goes to waitFor when the socket is not ready, which yields a fiber or polls in a plain thread,
 * then tries again. Close sets a flag before shutting the socket down, so a woken operation finds
 * the flag and reports the closed error; the descriptor itself is kept until the destructor.
 * Listener and DialTCP turn descriptors into TCPConn objects, and BufferedReader cuts exact
 * lengths out of what a connection delivers.
 */
#include "common/netconn/netconn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace zc::netconn {

namespace {

// The concrete error behind NewTimeoutError. IsTimeout recognises it through the NetErrorImpl
// base, not by its text, so the wording can change freely.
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

// Takes the error number as an argument because a later call, a close for instance, may overwrite
// errno; callers build the error before they clean up.
Error ErrnoError(const char* op, int err) { return NewError(fmt::format("{}: {}", op, std::strerror(err))); }

// Asks the kernel at each call and stores nothing. The result is empty when the query fails, as it
// does for the peer of a socket that is not connected, or when the family is neither IPv4 nor
// IPv6.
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
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 peer of a listener on both families reads as it would on an IPv4 one.
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof(host));
      return Addr{"tcp", fmt::format("{}:{}", host, ntohs(in6->sin6_port))};
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    // The brackets keep the port apart from the colons of the address: ::1 with port 80 reads
    // [::1]:80.
    return Addr{"tcp", fmt::format("[{}]:{}", host, port)};
  }
  return std::nullopt;
}

}  // namespace

void AtomicDeadline::Store(Deadline t) {
  int64_t ns = 0;
  if (t != kNoDeadline) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Zero is kept for "no deadline", so a real deadline that converts to 0 moves to 1 ns rather
    // than vanish.
    if (ns == 0) ns = 1;
  }
  ns_.store(ns, std::memory_order_release);
}

Deadline AtomicDeadline::Load() const {
  int64_t ns = ns_.load(std::memory_order_acquire);
  return ns == 0 ? kNoDeadline : Deadline(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Callbacks run with the lock released, so they may call OnFire themselves; what they add lands in
// the emptied list and the next round takes it. A second Fire returns at once, possibly while the
// first is still running callbacks. Since fired_ is set after the last of them, a callback must
// not wait without a deadline for this same event: it would wait for itself.
void CloseEvent::Fire() {
  std::unique_lock lk(mu_);
  if (fired_ || firing_) return;
  firing_ = true;
  while (!callbacks_.empty()) {
    auto fns = std::move(callbacks_);
    callbacks_.clear();
    lk.unlock();
    for (auto& fn : fns) fn();
    lk.lock();
  }
  // Set under the same lock hold that found the list empty. A concurrent OnFire thus either got
  // its callback in before that check or sees fired_ and runs it itself; none is left behind.
  fired_ = true;
  cv_.notify_all();
}

bool CloseEvent::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool CloseEvent::Wait(Deadline until) const {
  std::unique_lock lk(mu_);
  if (until == kNoDeadline) {
    cv_.wait(lk, [&] { return fired_; });
    return true;
  }
  return cv_.wait_until(lk, until, [&] { return fired_; });
}

// Before the end fn is stored and later runs on the thread that calls Fire; after it, fn runs here
// on the caller's thread, with the lock released first so that it may use the event again.
void CloseEvent::OnFire(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (fired_) {
    lk.unlock();
    fn();
    return;
  }
  callbacks_.push_back(std::move(fn));
}

bool SpinFor(const std::atomic<bool>& flag, std::chrono::nanoseconds d) {
  if (fiber::InFiber()) return flag.load(std::memory_order_acquire);
  auto until = Clock::now() + d;
  for (int i = 0;; ++i) {
    if (flag.load(std::memory_order_acquire)) return true;
    // The clock is read on one look in 64 (i = 63, 127, ...), which keeps the loop mostly on the
    // flag; the wait can therefore run slightly past d.
    if ((i & 63) == 63 && Clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

bool IsTimeout(const Error& err) {
  auto ne = As<NetErrorImpl>(err);
  return ne && ne->Timeout();
}

Error NewTimeoutError(std::string text, bool temporary) {
  return Error(std::make_shared<TimeoutError>(std::move(text), temporary));
}

// This and the two errors below are allocated once and not freed, so the references stay valid
// even while other static objects are being destroyed at exit. Callers can also compare against
// them.
const Error& ErrClosed() {
  static const Error& e = *new Error(NewError("use of closed network connection"));
  return e;
}
const Error& ErrEOF() {
  static const Error& e = *new Error(NewError("EOF"));
  return e;
}
const Error& ErrTimeout() {
  static const Error& e = *new Error(NewTimeoutError("i/o timeout", true));
  return e;
}

// The loan now holds the node and gives it back in Release, so the caller must have unlinked it
// first. The iovec points into the node's own memory and is valid until then.
void Loan::Add(BufferPool::Node* n) {
  nodes_.push_back(n);
  iov_.push_back({n->data + n->off, n->len - n->off});
  size_ += n->len - n->off;
}

// Works in two passes: the first counts and changes nothing, so a refusal leaves list and loan
// untouched; the second unlinks exactly the buffers counted. With buffers of 1000, 2000 and 3000
// bytes and max 4000, the first two are taken (3000), as the third exceeds the 1000 left. With min
// 3500 the same list yields 0. The limit max applies to this call's bytes, not to what the loan
// held before.
size_t Loan::TakeFront(BufferPool::Node*& head, BufferPool::Node*& tail, size_t min, size_t max,
                       bool (*kept)(const BufferPool::Node&)) {
  size_t taken = 0;
  size_t count = 0;
  for (auto* n = head; n != nullptr && count < Room(); n = n->next, ++count) {
    const size_t have = n->len - n->off;
    // taken stays at or below max, so the subtraction cannot wrap, whereas adding have to taken
    // could if max is near the top of its range.
    if (have == 0 || have > max - taken || (kept != nullptr && kept(*n))) break;
    taken += have;
  }
  if (taken == 0 || taken < min) return 0;
  for (; count > 0; --count) {
    auto* n = head;
    head = n->next;
    // An emptied list must not keep a tail that points at a buffer now on loan.
    if (head == nullptr) tail = nullptr;
    n->next = nullptr;
    Add(n);
  }
  return taken;
}

// Clearing the lists makes a second call harmless, which matters because the destructor calls this
// too.
void Loan::Release() {
  for (auto* n : nodes_) BufferPool::Default().Give(n);
  nodes_.clear();
  iov_.clear();
  size_ = 0;
}

size_t Conn::Lend(Loan&, size_t, size_t) { return 0; }

// Stops at the first failure; the buffers before it have been sent by then, and the caller is not
// told how many.
Error Conn::WriteBuffers(std::span<const iovec> bufs) {
  for (const auto& b : bufs) {
    if (auto err = Write(std::string_view(static_cast<const char*>(b.iov_base), b.iov_len), nullptr); err) return err;
  }
  return {};
}

// One Read and no more: after it has returned bytes, another could block although there is
// something to hand over.
Result<size_t> Conn::ReadBuffers(std::span<const iovec> bufs) {
  for (const auto& b : bufs) {
    if (b.iov_len > 0) return Read(static_cast<char*>(b.iov_base), b.iov_len);
  }
  return 0;
}

// after_large is cut to the buffer's size because ReadFull uses it as the length of a read into
// that buffer.
BufferedReader::BufferedReader(ConnPtr conn, size_t size, size_t after_large)
    : conn_(std::move(conn)), buf_(new char[size]), size_(size), after_large_(std::min(after_large, size)) {}

// Empties the buffer first, then reads the rest with two-part reads. For n = 10000 with 100 bytes
// buffered, 9900 are still wanted; if a read brings 9950, they fill dst and 50 stay in the buffer
// for the next call. On an error or an early end, dst may be partly filled and those bytes are
// gone from the stream.
Error BufferedReader::ReadFull(char* dst, size_t n) {
  // A payload's read tells whether the frames come large; a header's (no longer than the
  // read-ahead after a large payload) keeps what the last payload said.
  if (n > after_large_) large_ = n >= kLargePayload;
  size_t have = std::min(n, end_ - pos_);
  if (have > 0) {
    std::memcpy(dst, buf_.get() + pos_, have);
    pos_ += have;
    dst += have;
    n -= have;
  }
  const size_t ahead = large_ && after_large_ > 0 ? after_large_ : size_;
  while (n > 0) {
    // The buffer is empty here: the payload's rest straight to dst, what follows to the buffer.
    iovec iov[2] = {{dst, n}, {buf_.get(), ahead}};
    auto r = conn_->ReadBuffers(iov);
    if (!r) return r.error();
    if (*r == 0) return ErrEOF();
    // Nothing spilled into the buffer, so pos_ and end_ stay equal and the loop may read into it
    // again from its start.
    if (*r <= n) {
      dst += *r;
      n -= *r;
      continue;
    }
    pos_ = 0;
    end_ = *r - n;
    n = 0;
  }
  return {};
}

// Skips buffered bytes by moving pos_ and reads into scratch once the buffer is empty. These reads
// also fill the buffer with what follows, so a later round may again need no system call.
Error BufferedReader::Discard(size_t n) {
  char scratch[4096];
  while (n > 0) {
    size_t have = std::min(n, end_ - pos_);
    if (have > 0) {
      pos_ += have;
      n -= have;
      continue;
    }
    size_t k = std::min(n, sizeof(scratch));
    if (auto err = ReadFull(scratch, k); err) return err;
    n -= k;
  }
  return {};
}

// Takes over the descriptor and makes it non-blocking, which the read and write loops rely on:
// they expect EAGAIN where a blocking socket would hold the thread and ignore the deadline.
TCPConn::TCPConn(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (fd_ >= 0) watch_.Watch(fd_);
}

TCPConn::~TCPConn() {
  watch_.Close();  // before the number can go to another socket
  if (fd_ >= 0) ::close(fd_);
}

// Success means the socket is worth another try, not that bytes will move: an error or hang-up
// also counts as ready, and the caller's next system call reports it.
Error TCPConn::waitFor(short events, const AtomicDeadline& deadline) {
  if (fiber::InFiber()) {
    // The fiber yields its loop while the socket is not ready (Close shuts the socket down,
    // which makes it ready).
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    std::optional<SteadyTime> until;
    if (Deadline d = deadline.Load(); d != kNoDeadline) {
      if (Clock::now() >= d) return ErrTimeout();
      until = d;
    }
    int want = ((events & POLLIN) ? fiber::kWaitRead : 0) | ((events & POLLOUT) ? fiber::kWaitWrite : 0);
    auto r = watch_.Wait(want, Context(), until);
    if (!r) return r.error() == fiber::ErrTimedOut() ? ErrTimeout() : r.error();
    return {};
  }
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    int timeout_ms = -1;
    if (Deadline d = deadline.Load(); d != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(d - Clock::now()).count();
      if (left <= 0) return ErrTimeout();
      // Rounded up to whole milliseconds: with 0.3 ms left, rounding down would give 0 and make
      // poll spin until the deadline. The cap keeps the value within an int; a poll that ends
      // early because of it goes round again and computes what is left.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1'000'000'000));
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return ErrnoError("poll", errno);
  }
}

Result<size_t> TCPConn::Read(char* buf, size_t n) {
  // An empty request is answered here because a 0 from the socket means the end of the stream.
  if (n == 0) return 0;
  iovec v{buf, n};
  return ReadBuffers(std::span<const iovec>(&v, 1));
}

Result<size_t> TCPConn::ReadBuffers(std::span<const iovec> bufs) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed());
    ssize_t r = ::readv(fd_, bufs.data(), static_cast<int>(std::min<size_t>(bufs.size(), IOV_MAX)));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A failure that follows Close is reported as the closed error, whatever errno the shutdown
      // produced.
      if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed());
      return Fail(ErrnoError("read", errno));
    }
    if (auto err = waitFor(POLLIN, read_deadline_); err) return Fail(err);
  }
}

// Loops over partial sends: if 6 of 10 bytes go out, the next send starts at offset 6 with 4 left.
// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that would
// by default end the process.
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

// Like Write, but gathers up to IOV_MAX buffers per call and resumes in the middle of one. If
// buffers of 16 and 100 bytes meet a send of 50, the first is passed over and the second goes on
// from offset 34 with 66 bytes left.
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
    // An empty buffer is passed over even when left is 0, so empty ones at the end do not keep the
    // loop going.
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0 && left > 0) {
      // The caller's array is const, so it is copied before its first entry is trimmed, and only
      // once; a write that ends on buffer boundaries needs no copy. Later trims change the copy.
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
  // The descriptor stays open here: closing it could give its number to a new socket while another
  // thread is about to read or write with it.
  if (closed_.exchange(true)) return ErrClosed();
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// Leaves closed_ unset so that reads go on until the peer ends its side.
Error TCPConn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return ErrnoError("shutdown", errno);
  return {};
}

std::optional<Addr> TCPConn::LocalAddr() const { return SockAddr(fd_, false); }
std::optional<Addr> TCPConn::RemoteAddr() const { return SockAddr(fd_, true); }

Error TCPConn::SetDeadline(Deadline t) {
  read_deadline_.Store(t);
  write_deadline_.Store(t);
  return {};
}
Error TCPConn::SetReadDeadline(Deadline t) {
  read_deadline_.Store(t);
  return {};
}
Error TCPConn::SetWriteDeadline(Deadline t) {
  write_deadline_.Store(t);
  return {};
}

// Accepts literal addresses only, with no name lookup. in and in6 are two views of the same
// storage, and the family written there decides what kind of socket is made.
Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  const bool any = host.empty();
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (any || ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    if (any) in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof(sockaddr_in6);
  } else if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof(sockaddr_in);
  } else {
    return Fail(NewError("listen: bad address " + host));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && any) {  // no IPv6 on this machine: every IPv4 address
    // Clears the IPv6 fields first, since the IPv4 address is written over the same bytes.
    ss = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Every address of both families, as the HTTP listeners take them.
  if (any && ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0 || ::listen(fd, 4096) != 0) {
    // Built before the close, which may change errno.
    auto err = ErrnoError("listen", errno);
    ::close(fd);
    return Fail(err);
  }
  // Read back from the socket because port 0 lets the kernel choose.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Listener>(new Listener(fd, bound_port));
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // The exchange lets one caller alone take the descriptor, so Close followed by the destructor
  // does not close the number twice.
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// Blocks the calling thread, as the listening socket is a blocking one; in a fiber it would hold
// up the whole loop.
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
    // A peer that gave up before it was accepted concerns that connection alone, so the listener
    // carries on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(ErrnoError("accept", errno));
  }
}

Result<std::shared_ptr<TCPConn>> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // Fixed before the lookup, so time spent on the name counts against the connects. The lookup
  // itself is not cut short by it.
  const auto until = Clock::now() + timeout;
  if (port <= 0 || port > 65535) return Fail(NewError(fmt::format("dial: bad port {}", port)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // c_str() would end at an embedded NUL, and a shorter name than the one given would be looked
  // up.
  if (host.empty() || host.find('\0') != std::string::npos) return Fail(NewError("dial: bad address " + host));
  in6_addr any6{};
  in_addr any4{};
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &any4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any6) == 1;
  // With this flag the resolver just parses the address and asks no server, so the call below can
  // run directly on a fiber's loop.
  if (literal) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // A name is looked up with a blocking call, which a fiber hands to its loop's worker pool.
  auto lookup = [&] { return ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); };
  const int gai = literal ? lookup() : fiber::RunBlocking(lookup);
  if (gai != 0) return Fail(NewError(fmt::format("dial: lookup {}: {}", host, ::gai_strerror(gai))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(res, ::freeaddrinfo);
  // Each address the name has, in the order the resolver gives them (a host whose name gives
  // IPv6 first and listens on IPv4 alone is reached on its second address).
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto ready = fiber::WaitFd(fd, fiber::kWaitWrite, Context(), until);
      if (!ready) {
        ::close(fd);
        // Ends the whole dial, since the remaining addresses share the deadline that has just
        // passed.
        if (ready.error() == fiber::ErrTimedOut()) return Fail(NewError("dial " + host + ": timed out"));
        last = ready.error();
        continue;
      }
      // Writable means that the connect has finished, not that it succeeded; SO_ERROR holds the
      // outcome. It is put into errno so that the check below handles an immediate and a delayed
      // failure alike.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = ErrnoError("dial", errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return std::make_shared<TCPConn>(fd);
  }
  // After a failed round the caller gets the error of the last address tried; this text is for a
  // list that gave none.
  if (!last) last = NewError("dial: no address for " + host);
  return Fail(last);
}

}  // namespace zc::netconn
