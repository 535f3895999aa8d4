// One connection of the server: reading and parsing its requests, running their chains inline,
// as fibers or on the handler pool, the response writer of each request, sending the answers,
// and closing.
#include "common/http/server_internal.h"

#include <sys/ioctl.h>

#include "common/http/mask.h"

namespace zc::http::frame {

thread_local KeptReadBuffers tl_read_buffers{};
thread_local KeptReadBuffersRelease tl_read_buffers_release;

// "Thu, 17 Dec 2026 11:10:52 GMT", recomputed once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {text, len};
}

// System messages read "Address already in use"; errors here start in lower case.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A guess at the Content-Type of a body whose handler set none.
std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, kSniffBytes);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  std::string_view t = head.substr(i);
  auto starts_ci = [&](std::string_view p) { return t.size() >= p.size() && EqualFold(t.substr(0, p.size()), p); };
  if (starts_ci("<!DOCTYPE HTML") || starts_ci("<html") || starts_ci("<head") || starts_ci("<body")) {
    return "text/html; charset=utf-8";
  }
  for (char c : head) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, static_cast<size_t>(end - p));
}

// "127.0.0.1:5000", "[::1]:5000"; an IPv4 peer of a dual-stack listener in its IPv4 form.
std::string FormatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, host, sizeof(host));
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
      return "[" + std::string(host) + "]:" + std::to_string(port);
    }
  } else {
    return {};
  }
  return std::string(host) + ":" + std::to_string(port);
}

RequestLineVersion CheckRequestLineVersion(char* data, size_t size) {
  auto* end = static_cast<char*>(std::memchr(data, '\n', size));
  if (!end) return RequestLineVersion::Pending;
  std::string_view line(data, static_cast<size_t>(end - data));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "... HTTP/d.d": anything else is for the parser to refuse.
  constexpr std::string_view kName = " HTTP/";
  if (line.size() < kName.size() + 3) return RequestLineVersion::Served;
  const size_t at = line.size() - 3;
  const char major = line[at], dot = line[at + 1], minor = line[at + 2];
  if (line.substr(at - kName.size(), kName.size()) != kName || dot != '.' || major < '0' || major > '9' ||
      minor < '0' || minor > '9') {
    return RequestLineVersion::Served;
  }
  if (major != '1') return RequestLineVersion::Unsupported;
  if (minor > '1') data[at + 2] = '1';
  return RequestLineVersion::Served;
}

bool ChunkLineHasBareLineFeed(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

// "OPTIONS *": what the server as a whole offers, which is nothing beyond its routes: 200 and an
// empty body, on the loop.
const RouteHandler& ServerOptionsChain() {
  static const RouteHandler& chain = *new RouteHandler([](ResponseWriter& w, Request&) { w.WriteHeader(StatusOK); });
  return chain;
}

// The ResponseWriter of one request on a connection.
class ConnWriter final : public ResponseWriter,
                         public Flusher,
                         public Hijacker,
                         public Aborter,
                         public BuffersWriter,
                         public InterimWriter,
                         public TrailerWriter {
 public:
  explicit ConnWriter(Conn& conn) : conn_(conn) {}

  void Reset(bool head_request, int version, bool keep_alive, Place place) {
    header_.Clear();
    trailers_.Clear();
    ReleaseIfLarge(pending_);
    head_request_ = head_request;
    version_ = version;
    keep_alive_ = keep_alive;
    place_ = place;
    status_ = 0;
    wrote_header_ = headers_sent_ = chunked_ = hijacked_ = broken_ = aborted_ = false;
    written_ = 0;
    declared_length_.reset();
    error_ = Error();
    head_sample_.clear();
  }

  // Between requests of an idle connection: gives its buffers back.
  void ReleaseMemory() {
    header_ = http::Header();
    trailers_ = http::Header();
    std::string().swap(pending_);
    std::string().swap(head_sample_);
  }

  http::Header& Header() override { return header_; }

  void SetTrailers(const http::Header& trailers) override { trailers_ = trailers; }

  void WriteHeader(int status) override {
    if (wrote_header_ || hijacked_) return;
    if (status < 100 || status > 999) status = StatusInternalServerError;
    wrote_header_ = true;
    status_ = status;
  }

  Result<size_t> Write(std::string_view data) override {
    if (hijacked_) return Fail(ErrHijacked());
    if (!wrote_header_) WriteHeader(StatusOK);
    if (error_) return Fail(error_);
    if (!BodyAllowed(status_)) return Fail(NewError("http: request method or response status code does not allow body"));
    if (declared_length_ && written_ + data.size() > *declared_length_) {
      return Fail(NewError("http: wrote more than the declared Content-Length"));
    }
    written_ += data.size();
    if (head_request_) {
      // Not sent, but its type is guessed as a GET's would be.
      if (!headers_sent_ && head_sample_.size() < kSniffBytes) {
        head_sample_.append(data.substr(0, kSniffBytes - head_sample_.size()));
      }
      return data.size();
    }
    // A large piece of a body already under way is framed and handed over at once, without a
    // stop in pending_: one copy of it on the way to the socket.
    if (pending_.empty() && headers_sent_ && place_ == Place::Pool && data.size() >= kStreamThreshold) {
      std::string bytes;
      bytes.reserve(data.size() + 24);
      if (chunked_) {
        AppendChunk(bytes, data);
      } else {
        bytes.append(data);
      }
      Deliver(std::move(bytes), false);
      if (error_) return Fail(error_);
      return data.size();
    }
    // A fiber waits until its bytes are written: a piece of a plain body under way leaves
    // straight from the handler's buffer.
    if (SendsStraight(data.size())) {
      DeliverView(data);
      if (error_) return Fail(error_);
      return data.size();
    }
    pending_.append(data);
    if (pending_.size() >= kStreamThreshold) {
      Stream(false);
      if (error_) return Fail(error_);
    }
    return data.size();
  }

  // A fiber's pieces of a plain body under way leave straight from where they are, in one system
  // call while the socket takes them; everything else goes as a Write each.
  Result<size_t> WriteBuffers(std::span<const iovec> pieces) override {
    size_t total = 0;
    for (const auto& p : pieces) total += p.iov_len;
    // Write reports what is wrong with the others (and skips a HEAD request's body).
    const bool direct = !hijacked_ && !error_ && !head_request_ && BodyAllowed(status_) &&
                        (!declared_length_ || written_ + total <= *declared_length_) && SendsStraight(total);
    if (!direct) {
      for (const auto& p : pieces) {
        if (auto n = Write(std::string_view(static_cast<const char*>(p.iov_base), p.iov_len)); !n) return n;
      }
      return total;
    }
    written_ += total;
    DeliverWith([&] { conn_.SendBuffers(pieces); });
    if (error_) return Fail(error_);
    return total;
  }

  void Flush() override {
    if (hijacked_ || error_) return;
    if (!wrote_header_) WriteHeader(StatusOK);
    Stream(true);
    if (place_ == Place::Pool && !error_ && !conn_.WaitSentFromPool()) {
      error_ = NewError("http: write: connection closed");
      broken_ = true;
    }
  }

  // An interim answer leaves at once, ahead of the final one. 100 is the server's own: it goes to
  // a client that asked for it when the handler first reads the body, so one relayed from
  // elsewhere is dropped.
  Error WriteInterim(int status, const http::Header& h) override {
    if (status < 100 || status > 199 || status == StatusSwitchingProtocols) {
      return NewError("http: not an interim status code");
    }
    if (hijacked_) return ErrHijacked();
    if (wrote_header_ || headers_sent_) return ErrResponseStarted();
    if (status == StatusContinue || version_ < 11) return {};
    std::string bytes = "HTTP/1.1 ";
    AppendNumber(bytes, static_cast<uint64_t>(status));
    bytes += ' ';
    std::string_view text = StatusText(status);
    bytes += text.empty() ? std::string_view("status code") : text;
    bytes += "\r\n";
    for (const auto& f : h.Fields()) {
      if (f.value.find_first_of("\r\n") != std::string::npos || f.name.find_first_of("\r\n: ") != std::string::npos) continue;
      bytes += f.name;
      bytes += ": ";
      bytes += f.value;
      bytes += "\r\n";
    }
    bytes += "\r\n";
    Deliver(std::move(bytes), false);
    return error_;
  }

  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (hijacked_) return Fail(ErrHijacked());
    if (headers_sent_) return Fail(ErrResponseStarted());
    std::string early;
    if (wrote_header_) {
      AppendHead(early, std::nullopt, std::nullopt);
      early += pending_;
      pending_.clear();
    }
    auto fd = conn_.Release();
    if (!fd) return Fail(fd.error());
    hijacked_ = true;
    // What the client sent after the head and the handler has not read: the bytes of a streamed
    // body that the loop had read (a body that never ends, as the sending channel of RTSP over
    // HTTP is, goes on in the raw bytes behind them), then those not parsed yet. Of a chunked body
    // that the handler has not begun to read these are the bytes as they came, framing and all,
    // not the decoded ones in the pipe: the connection is a byte pipe from here on. (One that read
    // part of it gets the decoded rest of what the pipe holds.)
    std::string buffered;
    if (conn_.stream_) {
      buffered = conn_.stream_->TakeUnread();
      if (conn_.keep_raw_body_ && !conn_.stream_->Taken()) buffered = std::move(conn_.raw_body_);
      conn_.DropRawBody();
    }
    buffered.append(static_cast<const char*>(conn_.in_.data().data()), conn_.in_.size());
    conn_.in_.consume(conn_.in_.size());
    auto hc = std::make_unique<HijackedConn>(*fd, std::move(buffered), conn_.remote_);
    // The handler keeps its thread as long as it keeps the connection: the pool goes on without it.
    if (place_ == Place::Pool) tasks::WorkerPool::DetachCurrentWorker();
    if (!early.empty()) {
      if (auto err = hc->WriteAll(early); err) return Fail(err);
    }
    return hc;
  }

  void Abort() override {
    if (hijacked_) return;
    aborted_ = broken_ = true;
    keep_alive_ = false;
    pending_.clear();
    if (!error_) error_ = NewError("http: response aborted");
  }

  bool Hijacked() const { return hijacked_; }
  bool HeadersSent() const { return headers_sent_; }
  // The connection ends after this response (a request body left unread).
  void CloseAfter() { keep_alive_ = false; }

  // After an exception in the handler: a 500 when nothing went out yet, else the connection ends.
  void Fail500() {
    if (hijacked_) return;
    if (headers_sent_) {
      broken_ = true;
      return;
    }
    header_.Clear();
    pending_.clear();
    written_ = 0;
    declared_length_.reset();
    wrote_header_ = false;
    WriteErrorText(*this, "Internal Server Error", StatusInternalServerError);
    keep_alive_ = false;
  }

  // Appends the rest of the response to out; returns whether the connection may stay open.
  bool Finish(std::string& out) {
    if (hijacked_ || aborted_) return false;
    if (!wrote_header_) WriteHeader(StatusOK);
    bool keep = keep_alive_ && !broken_ && !error_ && !conn_.srv_.shutting_down;
    if (!headers_sent_) {
      std::optional<uint64_t> length;
      if (BodyAllowed(status_)) {
        if (!head_request_) {
          length = pending_.size();
        } else if (!header_.Has("Content-Length") && written_ > 0) {
          length = written_;
        }
      }
      if (status_ == StatusSwitchingProtocols) keep = false;
      AppendHead(out, keep, length);
      keep = keep && keep_alive_;  // the handler may have asked for "Connection: close"
      if (!pending_.empty() && !head_request_ && BodyAllowed(status_)) out += pending_;
      return keep;
    }
    // Streaming: the last piece.
    if (broken_ || error_) return false;
    if (chunked_) {
      if (!pending_.empty()) AppendChunk(out, pending_);
      out += "0\r\n";
      AppendTrailers(out);
      out += "\r\n";
    } else {
      out += pending_;
      if (!declared_length_ || written_ != *declared_length_) keep = false;
    }
    pending_.clear();
    return keep;
  }

 private:
  // The trailers after the last chunk: none that frames or routes the message, none with a line
  // break.
  void AppendTrailers(std::string& out) const {
    for (const auto& f : trailers_.Fields()) {
      if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding") || EqualFold(f.name, "Trailer") ||
          EqualFold(f.name, "Connection") || EqualFold(f.name, "Host")) {
        continue;
      }
      if (f.name.empty() || f.value.find_first_of("\r\n") != std::string::npos ||
          f.name.find_first_of("\r\n: ") != std::string::npos) {
        continue;
      }
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
  }

  static void AppendChunk(std::string& out, std::string_view data) {
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  }

  // The status line and header fields. With `keep`, the Connection fields are the server's;
  // with `length`, so is Content-Length.
  void AppendHead(std::string& out, std::optional<bool> keep, std::optional<uint64_t> length) {
    out += "HTTP/1.1 ";
    AppendNumber(out, static_cast<uint64_t>(status_));
    out += ' ';
    std::string_view text = StatusText(status_);
    out += text.empty() ? std::string_view("status code") : text;
    out += "\r\n";
    bool has_date = false;
    bool has_type = false;
    bool close = false;
    for (const auto& f : header_.Fields()) {
      if (EqualFold(f.name, "Transfer-Encoding")) continue;
      if (keep && EqualFold(f.name, "Connection")) {
        if (EqualFold(f.value, "close")) close = true;
        continue;
      }
      if (length && EqualFold(f.name, "Content-Length")) continue;
      if (EqualFold(f.name, "Date")) has_date = true;
      if (EqualFold(f.name, "Content-Type")) has_type = true;
      // Header values cannot carry line breaks into the response.
      if (f.value.find_first_of("\r\n") != std::string::npos || f.name.find_first_of("\r\n: ") != std::string::npos) continue;
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    if (!has_date) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    const std::string& body = head_request_ ? head_sample_ : pending_;
    if (!has_type && BodyAllowed(status_) && !body.empty()) {
      out += "Content-Type: ";
      out += SniffContentType(body);
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      AppendNumber(out, *length);
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (keep) {
      if (close) keep_alive_ = false;
      if (!*keep || close) {
        out += "Connection: close\r\n";
      } else if (version_ < 11) {
        out += "Connection: keep-alive\r\n";
      }
    }
    out += "\r\n";
  }

  // Sends the headers (the first time) and what is pending now; with wait_all, waits until all
  // of it is written (else until what went before it is).
  void Stream(bool wait_all) {
    std::string bytes;
    if (!headers_sent_) {
      if (auto cl = header_.Find("Content-Length"); cl && BodyAllowed(status_)) {
        try {
          declared_length_ = std::stoull(std::string(*cl));
        } catch (...) {
          header_.Del("Content-Length");
        }
      }
      bool keep = keep_alive_ && !conn_.srv_.shutting_down;
      if (BodyAllowed(status_) && !declared_length_ && !head_request_) {
        if (version_ >= 11) {
          chunked_ = true;
        } else {
          keep = false;  // HTTP/1.0 without a length: the end of the body is the end of the connection
        }
      }
      if (!declared_length_ && !chunked_) keep = false;
      if (!keep) keep_alive_ = false;
      AppendHead(bytes, keep, std::nullopt);
      headers_sent_ = true;
    }
    if (!pending_.empty()) {
      if (chunked_) {
        AppendChunk(bytes, pending_);
      } else if (bytes.empty() && place_ != Place::Pool) {
        // Off the pool the bytes are written (or copied) before Deliver returns.
        DeliverView(pending_);
        pending_.clear();
        return;
      } else {
        bytes += pending_;
      }
      pending_.clear();
    }
    if (bytes.empty()) return;
    Deliver(std::move(bytes), wait_all);
  }

  // Whether n bytes of body leave straight from the caller's memory: a fiber's piece of a plain
  // body under way, large enough, with nothing collected before it.
  bool SendsStraight(size_t n) const {
    return pending_.empty() && headers_sent_ && !chunked_ && place_ == Place::Fiber && n >= kDirectThreshold;
  }

  // Hands bytes to the connection on its loop (a fiber or inline): written, or copied to wait.
  void DeliverView(std::string_view bytes) {
    DeliverWith([&] { conn_.Send(bytes); });
  }

  // The same for bytes that `send` hands to the connection; a fiber waits until they are written.
  template <class SendFn>
  void DeliverWith(const SendFn& send) {
    if (place_ == Place::Fiber && conn_.phase_ != Conn::Phase::Closed) {
      send();
      while (conn_.writing_ && conn_.phase_ != Conn::Phase::Closed) {
        conn_.flush_waiting_ = true;
        fiber::SuspendUntilWoken();
      }
      conn_.flush_waiting_ = false;
      if (conn_.phase_ == Conn::Phase::Closed) {
        error_ = NewError("http: write: connection closed");
        broken_ = true;
      }
    } else if (conn_.phase_ == Conn::Phase::Closed) {
      error_ = NewError("http: write: connection closed");
      broken_ = true;
    } else {
      send();
    }
  }

  // Hands bytes of the response to the connection. A fiber waits until its bytes are written
  // (the loop serves its other work meanwhile); on the loop nothing may wait: what the socket
  // does not take now leaves as it drains.
  void Deliver(std::string bytes, bool wait_all) {
    if (place_ != Place::Pool) return DeliverView(bytes);
    if (!conn_.SendFromPool(std::move(bytes), wait_all)) {
      error_ = NewError("http: write: connection closed");
      broken_ = true;
    }
  }

  Conn& conn_;
  http::Header header_;
  http::Header trailers_;  // sent after the last chunk
  std::string pending_;
  std::string head_sample_;  // the start of a HEAD request's body, for its Content-Type
  bool head_request_ = false;
  int version_ = 11;
  bool keep_alive_ = false;
  Place place_ = Place::Inline;
  int status_ = 0;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool aborted_ = false;  // Abort: nothing more is sent, the connection ends
  bool hijacked_ = false;
  bool broken_ = false;
  uint64_t written_ = 0;
  std::optional<uint64_t> declared_length_;
  zc::Error error_;
};

// ---- Conn ---------------------------------------------------------------------------------------

Conn::Conn(Loop& loop, int fd, std::string remote)
    : loop_(loop), srv_(loop.srv), fd_(fd), remote_(std::move(remote)) {
  req_.remote_addr = remote_;
  writer_ = std::make_unique<ConnWriter>(*this);
  body_hold_.budget = srv_.budget.get();
  head_hold_.budget = srv_.budget.get();
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
  body_hold_.Release();
  head_hold_.Release();
}

void Conn::Start() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // A connection closed by an earlier event of a batch stays until the loop's next turn.
  ev.data.ptr = static_cast<fiber::EventSink*>(this);
  if (::epoll_ctl(loop_.Epoll(), EPOLL_CTL_ADD, fd_, &ev) != 0) {
    srv_.opt.error_log.Errorf("http: epoll_ctl: {}", ErrnoText(errno));
    ::close(fd_);
    fd_ = -1;
    phase_ = Phase::Closed;
    srv_.ConnClosed();
    return;
  }
  self_ = shared_from_this();
  loop_.Add(this);
  // A new connection counts as idle; its head must come within the head time-out.
  SetIdle(srv_.opt.read_header_timeout);
  Read();
}

void Conn::OnEvents(uint32_t events) {
  if (phase_ == Phase::Closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    hung_up_ = true;
    if (stream_waiting_) CheckHeldBody();
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  RunIo();
}

void Conn::RunIo() {
  if (phase_ == Phase::Closed) return;
  if (writing_ && writable_ && SendPending() && woff_ >= wbuf_.size()) OnWritten(error_code());
  if (phase_ == Phase::Closed || !readable_) return;
  if (watching_client_) CheckClient();
  if (reading_ && readable_ && phase_ != Phase::Closed) ReadNow();
}

void Conn::PostIo() {
  if (io_posted_) return;
  io_posted_ = true;
  asio::post(loop_.ioc, [self = shared_from_this()] {
    self->io_posted_ = false;
    self->RunIo();
  });
}

void Conn::Read() {
  if (reading_) return;
  reading_ = true;
  // Bytes already there raise no new event: they are read from the loop soon (not from here,
  // so that pipelined requests do not nest).
  if (readable_) PostIo();
}

void Conn::ReadNow() {
  // An idle connection waits without a read buffer (thousands of keep-alive connections hold
  // none); the buffer is taken once bytes are there.
  const size_t want = phase_ == Phase::Idle && in_.size() == 0
                          ? kReadChunk
                          : std::max(stream_ || phase_ == Phase::Linger ? kStreamReadChunk : kReadChunk,
                                     in_.capacity() - in_.size());
  auto buf = in_.prepare(want);
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // A short read took all there was: more bytes raise a new event (an end that came with them
    // has already: hung_up_ keeps the socket readable).
    if (static_cast<size_t>(n) < buf.size() && !hung_up_) readable_ = false;
    return OnRead(error_code(), static_cast<size_t>(n));
  }
  if (n == 0) return OnRead(asio::error::eof, 0);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {  // nothing after all: wait for the next event
    readable_ = false;
    if (in_.size() == 0) in_.shrink_to_fit();
    return;
  }
  OnRead(error_code(errno, boost::system::system_category()), 0);
}

void Conn::ReleaseIdleMemory() {
  in_.shrink_to_fit();  // empty: its memory goes
  std::string().swap(wbuf_);
  std::string().swap(wnext_);
  req_ = Request();
  req_.remote_addr = remote_;
  writer_->ReleaseMemory();
}

void Conn::OnRead(const error_code& ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Linger) {
    in_.consume(in_.size());
    if (ec || n >= linger_left_) return Close();
    linger_left_ -= n;
    deadline_ = std::min(linger_until_, Clock::now() + kLingerTime);
    return Drain();
  }
  if (ec) return Close();
  in_.commit(n);
  if (phase_ == Phase::Idle) {
    loop_.RemoveIdle(this);
    SetPhase(Phase::Head, srv_.opt.read_header_timeout);
  }
  if (phase_ == Phase::Handler || phase_ == Phase::Write) {
    // While a handler runs only its streamed body is read; what comes after waits in the buffer.
    if (stream_ && parser_) Parse();
    return;
  }
  Parse();
}

void Conn::OnHead(error_code& ec) {
  if (!ReadTarget(req_)) {
    ec = bhttp::error::bad_target;
    return;
  }
  if (req_.target == "*") {
    // The asterisk names the server itself, and only OPTIONS may ask for it; no route sees it.
    if (req_.method != "OPTIONS") {
      ec = bhttp::error::bad_target;
      return;
    }
    chain_ = &ServerOptionsChain();
  } else {
    chain_ = &srv_.route(req_);
  }
  as_fiber_ = false;
  const auto length = parser_->content_length();
  // A chunked body tells no length: should it be refused unread, as much of it as the close may
  // drop is taken to be on its way.
  unread_body_ = length ? *length : (parser_->chunked() ? kLingerBodyBytes : 0);
  const bool has_body = length ? *length > 0 : parser_->chunked();
  if (has_body && chain_->head_check && !PassesHeadCheck()) {
    // Not a byte of the body is read: the parse stops here and the chain runs without it.
    withheld_ = true;
    ec = asio::error::operation_aborted;
    return;
  }
  // A streamed route's request without a body may run as a fiber: nothing is streamed then. One
  // with a body may too, where the route says so: its body is streamed to the fiber.
  if (chain_->streamed_body && (!has_body || chain_->fiber_with_body) && chain_->fiber_without_body) {
    as_fiber_ = AcceptsFiber();
  }
  if (!chain_->blocking || !chain_->streamed_body || (as_fiber_ && !has_body)) {
    const size_t limit = chain_->max_body_bytes > 0 ? std::min(chain_->max_body_bytes, srv_.opt.max_body_bytes)
                                                    : srv_.opt.max_body_bytes;
    parser_->whole_body_limit = limit;
    if (length && *length > limit) {
      if (AnswersOverLimit()) {
        // The route answers in its own words; not a byte of the body is read.
        withheld_ = over_limit_ = true;
        ec = asio::error::operation_aborted;
        return;
      }
      ec = bhttp::error::body_limit;
    } else if (length && !srv_.budget->Fits(*length)) {
      ec = asio::error::no_buffer_space;  // answered 503
    }
    return;
  }
  // A streamed body holds what came and its handler has not read yet (at most its buffer), taken
  // from the budget as it comes: a client that announces a body and sends none of it holds
  // nothing. One whose first bytes would find no room is answered 503 at once, as a whole body is.
  if (has_body) {
    size_t first = std::min(srv_.opt.stream_buffer_bytes, kBudgetStep);
    if (length) first = static_cast<size_t>(std::min<uint64_t>(first, *length));
    if (!srv_.budget->Fits(first)) {
      ec = asio::error::no_buffer_space;
      return;
    }
  }
  stream_ = std::make_shared<BodyPipe>(srv_.opt.stream_buffer_bytes, srv_.budget);
  if (!has_body) {
    stream_->Expect(0);
  } else if (length && !parser_->chunked()) {
    stream_->Expect(*length);
  }
  stream_waiting_ = stream_starved_ = false;
  std::weak_ptr<Conn> weak = weak_from_this();
  // Both run on the handler's thread.
  stream_->resume = [weak] {
    if (auto c = weak.lock()) asio::post(c->loop_.ioc, [c] { c->ResumeBody(); });
  };
  stream_->long_wait = srv_.opt.leave_pool_after;
  stream_->on_long_wait = [weak] {
    if (auto c = weak.lock()) c->LeavePoolWhileWaiting();
  };
  if (srv_.opt.leave_pool_when_held.count() > 0) {
    stream_->on_read = [weak] {
      if (auto c = weak.lock()) c->LeavePoolIfHeldLong();
    };
  }
  if (parser_->expect_continue) {
    // The client waits for a word before it sends the body: it gets it when the handler first
    // reads, unless an answer has gone out already.
    stream_->on_first_read = [weak] {
      if (auto c = weak.lock(); c && !c->writer_->HeadersSent()) asio::post(c->loop_.ioc, [c] { c->SendContinue(); });
    };
  }
  if (parser_->chunked()) {
    // The parse stops at the head's end (Parse goes on eagerly after it), so that the body's
    // bytes are kept as they came from the first.
    keep_raw_body_ = true;
    parser_->eager(false);
  }
  parser_->pipe = stream_.get();
  req_.body_stream = stream_.get();
}

bool Conn::KeepRawBody() {
  if (stream_->Taken()) {
    DropRawBody();
    return true;
  }
  const bool full = raw_body_.size() >= srv_.opt.stream_buffer_bytes;
  const bool room = !full && body_hold_.Ensure(raw_body_.size() + in_.size());
  if (room) return true;
  // The body waits until the handler reads (the bytes kept go then) or, for room in the budget,
  // for the sweep's next try. A pipe still empty has nothing to read: it goes on past the size.
  const bool resumes = stream_->ResumeOnFirstTake();
  if (full && !resumes) return true;
  stream_waiting_ = true;
  stream_starved_ = !room && !full;
  return false;
}

void Conn::DropRawBody() {
  keep_raw_body_ = false;
  std::string().swap(raw_body_);
  body_hold_.Release();
}

bool Conn::AcceptsFiber() {
  try {
    return chain_->fiber_without_body(req_);
  } catch (const std::exception& e) {
    RequestErrorLog().Error(std::string("http: exception in a route's choice of a fiber: ") + e.what());
  } catch (...) {
    RequestErrorLog().Error("http: unknown exception in a route's choice of a fiber");
  }
  return false;
}

bool Conn::PassesHeadCheck() {
  try {
    return chain_->head_check(req_);
  } catch (const std::exception& e) {
    RequestErrorLog().Error(std::string("http: exception in a head check: ") + e.what());
  } catch (...) {
    RequestErrorLog().Error("http: unknown exception in a head check");
  }
  return false;
}

void Conn::DispatchWithheld() {
  withheld_ = false;
  req_.body_withheld = true;
  req_.body_over_limit = over_limit_;
  over_limit_ = false;
  req_.body.clear();
  Dispatch();
}

void Conn::ResumeBody() {
  if (phase_ == Phase::Closed || !stream_ || !parser_ || !stream_waiting_) return;
  stream_waiting_ = stream_starved_ = false;
  Parse();
}

void Conn::SendContinue() {
  if (phase_ == Phase::Closed || sent_continue_ || !stream_) return;
  sent_continue_ = true;
  const bool sent = sent_since_end_;  // an interim answer is none
  Send("HTTP/1.1 100 Continue\r\n\r\n");
  sent_since_end_ = sent;
}

void Conn::Parse() {
  if (!parser_) {
    req_.Reset();
    chain_ = nullptr;
    withheld_ = false;
    over_limit_ = false;
    body_hold_.Release();
    head_hold_.Release();
    stream_.reset();
    parser_.emplace(req_, [this](error_code& ec) { OnHead(ec); });
    parser_->hold = &body_hold_;
    parser_->eager(true);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opt.max_header_bytes, UINT32_MAX)));
    // The limits of bodies are the server's own (OnHead, RequestParser::Take): a streamed body
    // has none.
    parser_->body_limit(boost::none);
    parser_->whole_body_limit = srv_.opt.max_body_bytes;
    sent_continue_ = false;
    head_scan_ = {};
    version_checked_ = false;
    unread_body_ = 0;
    DropRawBody();
  }
  while (in_.size() > 0) {
    if (!parser_->got_some() && DropLeadingLineBreaks() == 0) break;
    const bool in_head = !parser_->is_header_done();
    if (in_head && head_scan_.Folded({static_cast<const char*>(in_.data().data()), in_.data().size()})) {
      stream_.reset();
      return Reject(StatusBadRequest);
    }
    if (!version_checked_) {
      auto seen = CheckRequestLineVersion(static_cast<char*>(in_.data().data()), in_.data().size());
      if (seen == RequestLineVersion::Unsupported) {
        stream_.reset();
        return Reject(505);  // HTTP Version Not Supported
      }
      version_checked_ = seen == RequestLineVersion::Served;
    }
    if (keep_raw_body_ && !in_head && !KeepRawBody()) {
      if (hung_up_) CheckHeldBody();
      return;
    }
    error_code ec;
    const char* at = static_cast<const char*>(in_.data().data());
    size_t used = parser_->put(in_.data(), ec);
    if (keep_raw_body_ && !in_head) raw_body_.append(at, used);
    in_.consume(used);
    if (in_head) {
      if (keep_raw_body_ && parser_->is_header_done()) parser_->eager(true);
      head_scan_.Consumed(used);
      // Heads count against the budget as bodies do: however many clients send heads that never
      // end (each up to max_header_bytes, for as long as the head time-out lets them), what they
      // hold in all stays within it.
      if (!HoldHead()) {
        RequestErrorLog().Warn("http: request heads and bodies in memory are at their limit: answered 503");
        stream_.reset();
        return Reject(StatusServiceUnavailable);
      }
      // A line of the head longer than a read grew the buffer; its room goes with the head.
      if (parser_->is_header_done() && in_.capacity() > kKeepBuffer) in_.shrink_to_fit();
    }
    // A chunked body's line ended by a bare line feed would keep the parser waiting for its
    // carriage return until the body's time ran out: it is refused now.
    if (ec == bhttp::error::need_more && parser_->AwaitsChunkLine() &&
        ChunkLineHasBareLineFeed({static_cast<const char*>(in_.data().data()), in_.data().size()})) {
      ec = bhttp::error::bad_chunk;
    }
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      if (withheld_) return DispatchWithheld();
      if (stream_ && phase_ == Phase::Handler) {
        // The handler reads the body already: it learns of the fault, and the connection ends
        // after its answer.
        stream_->Abort(Errorf("{}: {}", ErrMalformedBody(), ec.message()));
        parser_.reset();
        return;
      }
      stream_.reset();
      if (ec == bhttp::error::body_limit && AnswersOverLimit()) {
        // A chunked body grew past the route's limit: the rest is not read.
        over_limit_ = true;
        return DispatchWithheld();
      }
      // A head too large whose request line never ended (the parser has seen no method yet)
      // carries a target too long.
      if (ec == bhttp::error::header_limit) {
        return Reject(req_.method.empty() ? 414 : StatusRequestHeaderFieldsTooLarge);
      }
      if (ec == bhttp::error::body_limit) return Reject(StatusRequestEntityTooLarge);
      if (ec == asio::error::no_buffer_space) {
        RequestErrorLog().Warn("http: request bodies in memory are at their limit: answered 503");
        return Reject(StatusServiceUnavailable);
      }
      return Reject(StatusBadRequest);
    }
    if (stream_ && phase_ != Phase::Handler) {
      // A streamed route's handler starts with the head; the body follows as it arrives.
      Dispatch();
      if (phase_ != Phase::Handler) return;  // refused
    }
    if (ec == bhttp::error::need_more) break;
    if (ec == bhttp::error::need_buffer) {
      // ResumeBody goes on once the handler has read, or, for bytes that found no room in the
      // budget, once the sweep finds some.
      stream_waiting_ = true;
      stream_starved_ = stream_->Starved();
      if (hung_up_) CheckHeldBody();
      return;
    }
    if (parser_->is_done()) {
      unread_body_ = 0;
      if (!stream_) return Dispatch();
      // The handler reads the rest; a next request waits until it has answered. From now on a
      // client that goes ends the request's context.
      stream_->Finish();
      parser_.reset();
      if (phase_ == Phase::Handler) WatchClient();
      return;
    }
    if (used == 0) break;
  }
  if (stream_) {
    stream_deadline_ = srv_.opt.read_body_timeout.count() > 0 ? Clock::now() + srv_.opt.read_body_timeout : kNever;
  } else if (parser_->is_header_done() && phase_ == Phase::Head) {
    SetPhase(Phase::Body, srv_.opt.read_body_timeout);
    if (parser_->expect_continue && !sent_continue_) {
      sent_continue_ = true;
      Send("HTTP/1.1 100 Continue\r\n\r\n");
      if (phase_ == Phase::Closed) return;
    }
  }
  Read();
}

log::Logger Conn::RequestErrorLog() const {
  return srv_.opt.error_log.WithField("method", CutForLog(req_.method)).WithField("path", LoggedPath(req_.path));
}

bool Conn::HoldHead() {
  const bool whole = parser_->is_header_done();
  const size_t held = parser_->HeadBytes() + (whole ? 0 : in_.size());
  if (held <= kHeadUncountedBytes && head_hold_.taken == 0) return true;
  const size_t counted = held > kHeadUncountedBytes ? held - kHeadUncountedBytes : 0;
  if (!head_hold_.Ensure(counted)) return false;
  // A whole head keeps its part for as long as its request runs (a tunnel's WebSocket may run for
  // days): only what it holds, not the rest of the last step.
  if (whole) head_hold_.Trim(counted);
  return true;
}

void Conn::Dispatch() {
  if (!stream_) parser_.reset();
  // After a withheld body the connection's next bytes are that body: it ends with the answer.
  keep_alive_ = req_.KeepAlive() && !req_.body_withheld;
  SetPhase(Phase::Handler);
  client_ended_ = false;
  end_grace_until_ = kNever;
  sent_since_end_ = false;
  const RouteHandler& chain = *chain_;
  place_ = !chain.blocking                                            ? Place::Inline
           : (chain.threaded || chain.streamed_body) && !as_fiber_ ? Place::Pool
                                                                 : Place::Fiber;
  writer_->Reset(req_.method == "HEAD", req_.version, keep_alive_, place_);
  // The request's context is made here, on the loop, which ends it early when the client goes
  // away while a fiber or a pool thread runs the chain (CancelRequest).
  auto [ctx, cancel] = zc::WithCancel(srv_.base_ctx);
  req_.ctx = std::move(ctx);
  if (place_ == Place::Inline) return RunInline(chain, cancel);
  req_cancel_ = std::move(cancel);
  if (place_ == Place::Fiber) return StartFiber();
  if (chain.streamed_body) {
    const size_t most = srv_.opt.max_streams_on_pool;
    if (srv_.streams_on_pool.fetch_add(1) >= most && most > 0) {
      srv_.streams_on_pool.fetch_sub(1);
      RequestErrorLog().Errorf("http: {} streamed requests hold the handler pool already: answered 503", most);
      std::exchange(req_cancel_, nullptr)();
      place_ = Place::Inline;
      stream_.reset();
      return Reject(StatusServiceUnavailable);
    }
    counted_stream_ = true;
  }
  hold_ = shared_from_this();
  srv_.in_pool.fetch_add(1);
  // The pool thread ends the context with its own copy: req_cancel_ is the loop's.
  pool_cancel_ = req_cancel_;
  if (auto err = srv_.pool->TrySubmit(this); err) {
    hold_.reset();
    srv_.PoolTaskDone();
    RequestErrorLog().Errorf("http: no handler thread free: {}", err.Message());
    if (std::exchange(counted_stream_, false)) srv_.streams_on_pool.fetch_sub(1);
    pool_cancel_ = nullptr;
    std::exchange(req_cancel_, nullptr)();
    place_ = Place::Inline;
    stream_.reset();
    return Reject(StatusServiceUnavailable);
  }
  // A body that came whole is in; a streamed one is watched for once it is (Parse).
  if (!stream_) WatchClient();
}

void Conn::StartFiber() {
  if (srv_.fibers.fetch_add(1) >= srv_.opt.max_fibers) {
    srv_.fibers.fetch_sub(1);
    RequestErrorLog().Errorf("http: {} requests wait already: answered 503", srv_.opt.max_fibers);
    std::exchange(req_cancel_, nullptr)();
    place_ = Place::Inline;
    return Reject(StatusServiceUnavailable);
  }
  if (srv_.opt.inline_watchdog.count() > 0) {
    watch_name_ = req_.route.empty() ? req_.method + " " + req_.path : req_.method + " " + req_.route;
  }
  // The fiber may end before Start returns, and the connection with it.
  std::shared_ptr<Conn> self = shared_from_this();
  hold_ = self;
  WatchClient();
  loop_.fibers.Start(&fiber_task_);
}

void Conn::WatchClient() {
  // A streamed body still arriving is read, and its reads see the client go. Bytes of a next
  // request read already (pipelined) are no hang-up, nor is an end after them (a client may
  // send its requests and then close its side, waiting for the answers).
  if (watching_client_ || (stream_ && parser_) || in_.size() > 0) return;
  watching_client_ = true;
  if (readable_) PostIo();
}

void Conn::CheckClient() {
  watching_client_ = false;
  if (phase_ != Phase::Handler || place_ == Place::Inline || (stream_ && parser_) || fd_ < 0) return;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    // The client closed its side: it may still read its answer, or it may have gone. The watch
    // goes on, for the reset that writes to a client that has gone bring.
    const auto grace = srv_.opt.client_end_grace;
    if (grace.count() <= 0) return CancelRequest();
    watching_client_ = true;
    if (!client_ended_) {
      client_ended_ = true;
      sent_since_end_ = false;
      end_grace_until_ = Clock::now() + grace;
    }
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    CancelRequest();  // the connection broke
  } else if (n < 0) {
    watching_client_ = true;
    if (errno == EINTR) {
      PostIo();
    } else {
      readable_ = false;
    }
  }
  // Bytes came (a next request): they wait in the socket until the answer has gone.
}

void Conn::CheckHeldBody() {
  if (phase_ != Phase::Handler || !stream_ || !parser_ || fd_ < 0) return;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Close();  // reset
  if (n == 0) return Close();  // the body ends here, short
  // A chunked body tells no length: what is in the socket may end it.
  const auto left = parser_->content_length_remaining();
  int queued = 0;
  if (parser_->chunked() || !left || ::ioctl(fd_, FIONREAD, &queued) != 0) return;
  if (in_.size() + static_cast<uint64_t>(std::max(queued, 0)) < *left) Close();
}

void Conn::CancelRequest() {
  if (req_cancel_) req_cancel_();
  if (fiber_) fiber_.Wake();
}

void Conn::RunFiber() {
  fiber_ = fiber::Current();
  RunChain(*chain_, req_cancel_);
  req_cancel_ = nullptr;
}

void Conn::FiberDone() {
  fiber_ = fiber::Handle();
  srv_.fibers.fetch_sub(1);
  std::shared_ptr<Conn> self = std::move(hold_);
  Loop& loop = loop_;
  FinishOnLoop();
  self.reset();  // the connection may end here
  if (loop.stopping && loop.fibers.Live() == 0) loop.ioc.stop();
}

void Conn::RunChain(const RouteHandler& chain, const zc::CancelFunc& end) {
  try {
    chain.handler(*writer_, req_);
  } catch (const std::exception& e) {
    RequestErrorLog().Error(std::string("http: exception serving request: ") + e.what());
    writer_->Fail500();
  } catch (...) {
    RequestErrorLog().Error("http: unknown exception serving request");
    writer_->Fail500();
  }
  end();
}

void Conn::RunInline(const RouteHandler& chain, const zc::CancelFunc& end) {
  const bool watched = srv_.opt.inline_watchdog.count() > 0;
  if (watched) {
    {
      std::lock_guard lock(loop_.watch_mu);
      loop_.watch_route = req_.route.empty() ? req_.method + " " + req_.path : req_.method + " " + req_.route;
      loop_.watch_fiber = false;
      loop_.watch_reported = false;
    }
    loop_.Held();
  }
  RunChain(chain, end);
  if (watched) loop_.inline_since.store(0);
  FinishOnLoop();
}

void Conn::FinishOnLoop() {
  if (writer_->Hijacked()) return AfterHandler(false);
  // A fiber's streamed body that its handler left before its end is not read further: the
  // connection closes after the answer.
  bool body_left = false;
  if (stream_) {
    body_left = parser_ || !stream_->Complete();
    if (body_left) writer_->CloseAfter();
  }
  bool keep;
  if (!writing_) {
    keep = writer_->Finish(wbuf_);
    woff_ = 0;
  } else {
    keep = writer_->Finish(wnext_);
  }
  if (stream_) {
    parser_.reset();
    stream_.reset();
    stream_waiting_ = stream_starved_ = false;
    stream_deadline_ = kNever;
    DropRawBody();
  }
  AfterHandler(keep && !body_left);
}

void Conn::Run() noexcept {
  std::shared_ptr<Conn> self = std::move(hold_);
  pool_since_ = Clock::now();
  pool_thread_ = std::this_thread::get_id();
  {
    tasks::WorkerPool::ScopedLongWaitHook long_waits(this);
    RunChain(*chain_, pool_cancel_);
  }
  pool_cancel_ = nullptr;
  pool_thread_ = std::thread::id();
  // This thread ends after Run. The last of such threads gives back the pages their answers'
  // pieces left wholly free (each such thread may have had an arena of the allocator to itself).
  if (std::exchange(left_pool_, false) && srv_.left_pool.fetch_sub(1) == 1) ::malloc_trim(0);
  if (std::exchange(counted_stream_, false)) srv_.streams_on_pool.fetch_sub(1);
  if (stream_ && !stream_->Complete()) writer_->CloseAfter();
  pool_keep_ = writer_->Finish(pool_out_);
  pool_hijacked_ = writer_->Hijacked();
  Server::Impl& srv = srv_;
  Loop& loop = loop_;
  loop.HandBack(std::move(self));  // the loop owns the connection again from here
  srv.PoolTaskDone();              // the server may go away once this is done
}

void Conn::AfterPool() {
  // The handler has ended its context; the watch of its client ends with it.
  req_cancel_ = nullptr;
  watching_client_ = false;
  if (sends_seen_ < sends_asked_) {
    // Bytes the handler handed over without waiting for them (an interim answer, a piece of the
    // body) are still on their way to the loop: the loop may take handed-back connections in a
    // batch that was posted before them. The end of the answer goes after them: this comes again
    // once they are queued (they were posted before the hand-back, so the next turn has them).
    asio::post(loop_.ioc, [self = shared_from_this()] { self->AfterPool(); });
    return;
  }
  if (stream_) {
    // A body the handler left before its end is not read further: the connection closes.
    if (parser_ || !stream_->Complete()) {
      parser_.reset();
      pool_keep_ = false;
    }
    stream_.reset();
    stream_waiting_ = stream_starved_ = false;
    stream_deadline_ = kNever;
    DropRawBody();
  }
  if (pool_hijacked_ || phase_ == Phase::Closed) {
    pool_out_.clear();
    return AfterHandler(false);
  }
  if (!pool_out_.empty()) {
    if (!writing_ && wbuf_.empty()) {
      wbuf_.swap(pool_out_);
      woff_ = 0;
    } else {
      Send(pool_out_);
      pool_out_.clear();
    }
  }
  ReleaseIfLarge(pool_out_);
  AfterHandler(pool_keep_);
}

void Conn::AfterHandler(bool keep) {
  body_hold_.Release();  // the handler has left the body and the head
  head_hold_.Release();
  if (hijacked_) {
    // The handler owns the socket now; the loop forgets the connection.
    return;
  }
  if (phase_ == Phase::Closed) {
    srv_.ConnClosed();  // counted until its handler ended
    return;
  }
  ReleaseIfLarge(req_.body);
  if (writing_) {
    // The answer is still leaving: go on once it has.
    after_write_ = true;
    after_keep_ = keep;
    SetPhase(Phase::Write);
    return;
  }
  if (!wbuf_.empty()) {
    // An inline answer is in wbuf_: send it now.
    after_write_ = true;
    after_keep_ = keep;
    SetPhase(Phase::Write);
    StartWrite();
    return;
  }
  if (!keep || srv_.shutting_down) return LingerClose();
  Next();
}

size_t Conn::DropLeadingLineBreaks() {
  const std::string_view data(static_cast<const char*>(in_.data().data()), in_.data().size());
  size_t n = 0;
  while (n < data.size() && (data[n] == '\r' || data[n] == '\n')) ++n;
  in_.consume(n);
  return in_.size();
}

void Conn::Next() {
  // A client may end a request with one more line break: it is no start of a next request.
  DropLeadingLineBreaks();
  if (in_.size() > 0) {
    // Pipelined: the next request is here already. Every few requests the loop gets a turn, so
    // that a long pipeline neither starves the others nor deepens the stack.
    SetPhase(Phase::Head, srv_.opt.read_header_timeout);
    if (++pipelined_depth_ < 8) return Parse();
    pipelined_depth_ = 0;
    asio::post(loop_.ioc, [self = shared_from_this()] {
      if (self->phase_ == Phase::Head) self->Parse();
    });
    return;
  }
  pipelined_depth_ = 0;
  SetIdle(srv_.opt.idle_timeout);
  ReleaseIdleMemory();
  Read();
}

void Conn::Send(std::string_view bytes) {
  const iovec one{const_cast<char*>(bytes.data()), bytes.size()};
  SendBuffers(std::span<const iovec>(&one, 1));
}

void Conn::SendBuffers(std::span<const iovec> pieces) {
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Handler) sent_since_end_ = true;
  size_t i = 0;     // the first piece not sent whole
  size_t done = 0;  // bytes of it sent
  if (writing_) {
    for (const auto& p : pieces) wnext_.append(static_cast<const char*>(p.iov_base), p.iov_len);
    return;
  }
  // Nothing waits to be written: what the socket takes now leaves straight from the pieces, only
  // the rest is copied to wait for room.
  iovec iov[64];
  while (woff_ >= wbuf_.size()) {
    while (i < pieces.size() && pieces[i].iov_len == done) {
      ++i;
      done = 0;
    }
    if (i == pieces.size()) break;
    size_t k = 0;
    for (size_t j = i; j < pieces.size() && k < std::size(iov); ++j) iov[k++] = pieces[j];
    iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + done;
    iov[0].iov_len -= done;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writable_ = false;
      break;
    }
    if (n <= 0) {
      Close();
      return;
    }
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t step = std::min(left, pieces[i].iov_len - done);
      done += step;
      left -= step;
      if (done == pieces[i].iov_len) {
        ++i;
        done = 0;
      }
    }
  }
  for (; i < pieces.size(); ++i, done = 0) {
    wbuf_.append(static_cast<const char*>(pieces[i].iov_base) + done, pieces[i].iov_len - done);
  }
  StartWrite();
}

void Conn::StartWrite() {
  // Whatever the socket takes now goes without a trip through the loop.
  if (!SendPending()) return;
  if (woff_ >= wbuf_.size()) return OnWritten(error_code());
  // The rest goes once the socket reports room (RunIo).
  writing_ = true;
  write_deadline_ = Clock::now() + srv_.opt.write_timeout;
}

bool Conn::SendPending() {
  while (woff_ < wbuf_.size()) {
    ssize_t n = ::send(fd_, wbuf_.data() + woff_, wbuf_.size() - woff_, MSG_NOSIGNAL);
    if (n > 0) {
      woff_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writable_ = false;
      return true;
    }
    writing_ = false;
    Close();
    return false;
  }
  return true;
}

void Conn::OnWritten(const error_code& ec) {
  writing_ = false;
  if (phase_ == Phase::Closed) return;
  if (ec) return Close();
  ReleaseIfLarge(wbuf_);
  woff_ = 0;
  if (!wnext_.empty()) {
    uint64_t written = wbuf_seq_;
    wbuf_.swap(wnext_);
    wbuf_seq_ = wnext_seq_;
    // The pool sends in the buffer just written are out: their handler may go on.
    NotifySent(written);
    return StartWrite();
  }
  NotifySent(sends_seen_);
  if (flush_waiting_) fiber_.Wake();  // the fiber's streamed bytes are out
  if (after_write_) {
    after_write_ = false;
    if (!after_keep_ || srv_.shutting_down) return LingerClose();
    Next();
  }
}

void Conn::NotifySent(uint64_t seq) {
  if (seq <= sends_notified_) return;
  // A blocking handler waits for these bytes.
  sends_notified_ = seq;
  {
    std::lock_guard lock(mu_);
    sends_done_ = seq;
  }
  cv_.notify_all();
}

void Conn::SendPooled(std::string&& bytes, uint64_t seq) {
  sends_seen_ = seq;
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Handler) sent_since_end_ = true;
  if (writing_) {
    if (wnext_.empty()) {
      wnext_ = std::move(bytes);
    } else {
      wnext_.append(bytes);
    }
    wnext_seq_ = seq;
    return;
  }
  if (wbuf_.empty()) {
    wbuf_ = std::move(bytes);
    woff_ = 0;
  } else {
    wbuf_.append(bytes);
  }
  wbuf_seq_ = seq;
  StartWrite();
}

bool Conn::SendFromPool(std::string bytes, bool wait_all) {
  uint64_t seq = ++sends_asked_;
  asio::post(loop_.ioc, [self = shared_from_this(), bytes = std::move(bytes), seq]() mutable {
    self->SendPooled(std::move(bytes), seq);
  });
  uint64_t need = wait_all ? seq : seq - 1;
  LeavePoolIfHeldLong();
  std::unique_lock lock(mu_);
  WaitOnClient(lock, [&] { return sends_done_ >= need || aborted_; });
  return sends_done_ >= seq || !aborted_;
}

bool Conn::WaitSentFromPool() {
  uint64_t seq = sends_asked_;
  LeavePoolIfHeldLong();
  std::unique_lock lock(mu_);
  WaitOnClient(lock, [&] { return sends_done_ >= seq || aborted_; });
  return sends_done_ >= seq;
}

template <class Pred>
void Conn::WaitOnClient(std::unique_lock<std::mutex>& lock, Pred done) {
  const auto after = srv_.opt.leave_pool_after;
  if (after.count() > 0 && !cv_.wait_for(lock, after, done)) {
    lock.unlock();
    LeavePoolWhileWaiting();
    lock.lock();
  }
  cv_.wait(lock, done);
}

void Conn::LeavePoolWhileWaiting() {
  const size_t most = srv_.opt.max_threads_waiting_on_clients;
  if (left_pool_ || most == 0 || place_ != Place::Pool || std::this_thread::get_id() != pool_thread_.load()) return;
  if (srv_.left_pool.fetch_add(1) >= most) {
    srv_.left_pool.fetch_sub(1);
    return;
  }
  if (!tasks::WorkerPool::DetachCurrentWorker()) {
    srv_.left_pool.fetch_sub(1);
    return;
  }
  left_pool_ = true;
}

void Conn::LeavePoolIfHeldLong() {
  const auto held = srv_.opt.leave_pool_when_held;
  if (held.count() <= 0 || std::this_thread::get_id() != pool_thread_.load() || left_pool_) return;
  if (Clock::now() - pool_since_ < held) return;
  // While the bound is taken, each exchange only reads the count.
  if (srv_.left_pool.load(std::memory_order_relaxed) >= srv_.opt.max_threads_waiting_on_clients) return;
  LeavePoolWhileWaiting();
}

Result<int> Conn::ReleaseOnLoop() {
  if (phase_ == Phase::Closed || writing_) return Fail(NewError("http: connection closed"));
  if (::epoll_ctl(loop_.Epoll(), EPOLL_CTL_DEL, fd_, nullptr) != 0) {
    return Fail(NewError("http: hijack: " + ErrnoText(errno)));
  }
  const int fd = std::exchange(fd_, -1);
  watching_client_ = reading_ = false;
  asio::post(loop_.ioc, [self = std::move(self_)] {});  // after the events already taken
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  hijacked_ = true;
  loop_.Remove(this);
  phase_ = Phase::Closed;
  srv_.ConnClosed();
  return fd;
}

Result<int> Conn::Release() {
  if (place_ != Place::Pool) return ReleaseOnLoop();
  asio::post(loop_.ioc, [self = shared_from_this()] {
    auto fd = self->ReleaseOnLoop();
    {
      std::lock_guard lock(self->mu_);
      self->released_ = std::move(fd);
    }
    self->cv_.notify_all();
  });
  // The connection may end first (Close, or the loops stop): then it is not handed over.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_.has_value() || aborted_; });
  if (!released_) return Fail(NewError("http: connection closed"));
  return std::move(*released_);
}

void Conn::Reject(int status) {
  parser_.reset();
  DropRawBody();
  body_hold_.Release();
  head_hold_.Release();
  // Nothing reads the request any more: what its head and the read buffer hold goes now, not
  // after the close's linger (a refused head of a MiB would stay uncounted meanwhile).
  req_ = Request();
  req_.remote_addr = remote_;
  in_.consume(in_.size());
  in_.shrink_to_fit();
  std::string_view text = StatusText(status);
  // A 503 here says the server is out of room for now (fibers, threads, the budget of heads and
  // bodies): the client may come again in a moment.
  std::string_view retry = status == StatusServiceUnavailable ? "Retry-After: 1\r\n" : "";
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{} {}",
      status, text, retry, text.size() + 4, status, text);
  after_keep_ = false;
  after_write_ = true;
  SetPhase(Phase::Write, std::chrono::seconds(5));
  Send(bytes);
}

// Closes the write side, then reads and drops what the client still sends (bounded), so that
// an answer sent before the client finished its request is not lost to a reset.
void Conn::LingerClose() {
  if (phase_ == Phase::Closed) return;
  if (::shutdown(fd_, SHUT_WR) != 0) return Close();
  // The rest of a body refused unread is read as long as it keeps coming; other lingers are short.
  linger_left_ = kLingerBytes + static_cast<size_t>(std::min<uint64_t>(unread_body_, kLingerBodyBytes));
  linger_until_ = Clock::now() + (unread_body_ > 0 ? kLingerMaxTime : kLingerTime);
  SetPhase(Phase::Linger, std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  Drain();
}

void Conn::Drain() {
  in_.consume(in_.size());
  Read();
}

void Conn::Close() {
  if (phase_ == Phase::Closed) return;
  bool handler_running = phase_ == Phase::Handler;
  phase_ = Phase::Closed;
  deadline_ = kNever;
  loop_.Remove(this);
  loop_.RemoveIdle(this);
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
  // A streamed body still arriving tells its handler through its reads, which fail from here
  // (the handler reports the cut body as such); a request whose body is in has its context ended.
  // So has one whose handler is not reading its body now: it waits for something else (a
  // tunnel's upload for room at its site) and would hear of the end only once it reads again.
  const bool body_arriving = stream_ && parser_;
  const bool body_read_now = body_arriving && stream_->ReaderWaiting();
  if (stream_) stream_->Abort(ErrBodyCutShort());
  if (handler_running && place_ != Place::Inline && !body_read_now) CancelRequest();
  if (fd_ >= 0) {
    // Out of the epoll set first: a copy of the descriptor (a child between fork and exec)
    // would keep it there.
    ::epoll_ctl(loop_.Epoll(), EPOLL_CTL_DEL, fd_, nullptr);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  reading_ = writing_ = watching_client_ = false;
  // Events of this connection already taken from the epoll set may still come in this turn of
  // the loop: the set lets go of it after them.
  if (self_) asio::post(loop_.ioc, [self = std::move(self_)] {});
  parser_.reset();
  // A connection whose handler still runs stays counted until the handler ends, and keeps its
  // body's budget as long as the handler may read the body.
  if (!handler_running) {
    body_hold_.Release();
    head_hold_.Release();
    srv_.ConnClosed();
  }
}

}  // namespace zc::http::frame
