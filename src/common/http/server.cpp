#include "common/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/http/router.h"

namespace zc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
thread_local bool on_event_loop = false;
}  // namespace

bool OnEventLoop() { return on_event_loop; }

const Error& ErrServerClosed() {
  static const Error err = NewError("http: Server closed");
  return err;
}

namespace {

// Responses above this size while the handler still runs leave in chunks instead of piling up.
constexpr size_t kStreamThreshold = 256 * 1024;
// What a closing connection reads and drops so that the client sees our answer, not a reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// "Thu, 17 Dec 2026 11:10:52 GMT", recomputed once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

// System messages read "Address already in use"; errors here start in lower case.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A guess at the Content-Type of a body whose handler set none.
std::string_view SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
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

// An elastic pool: a thread per running task up to a bound, idle threads kept for a while.
class HandlerPool {
 public:
  HandlerPool(int max_threads, std::chrono::milliseconds idle) : max_(std::max(1, max_threads)), idle_time_(idle) {}
  ~HandlerPool() { Join(); }

  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= static_cast<int>(queue_.size())) {
      cv_.notify_one();
      return;
    }
    if (threads_ < max_) {
      ++threads_;
      ReapLocked();
      uint64_t id = next_id_++;
      workers_.emplace(id, std::thread([this, id] { Run(id); }));
    }
  }

  // Waits for every task and thread to end.
  void Join() {
    std::unique_lock lock(mu_);
    stop_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
    ReapLocked();
    for (auto& [id, t] : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

 private:
  void Run(uint64_t id) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, idle_time_, [&] { return !queue_.empty() || stop_; });
        --idle_;
        if (!woke) break;  // idle too long
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --threads_;
    exited_.push_back(id);
    done_cv_.notify_all();
  }

  void ReapLocked() {
    for (uint64_t id : exited_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      // The thread has left Run's loop; joining waits only for its return.
      std::thread t = std::move(it->second);
      workers_.erase(it);
      if (t.joinable()) t.join();
    }
    exited_.clear();
  }

  const int max_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> exited_;
  uint64_t next_id_ = 0;
  int threads_ = 0;
  int idle_ = 0;
  bool stop_ = false;
};

class Session;

}  // namespace

struct Server::Impl {
  // Declared first so that they outlive the io_context: sessions destroyed with its queued
  // handlers unregister themselves here.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Session*> sessions;

  // Finds the chain of a request and whether it may block.
  std::function<const RouteHandler&(Request&)> route;
  ServerOptions opt;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  HandlerPool pool;
  zc::Context base_ctx;
  zc::CancelFunc cancel_base;

  std::string bound_addr;
  uint16_t bound_port = 0;
  bool listening = false;
  bool serving = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  Impl(std::function<const RouteHandler&(Request&)> r, ServerOptions o)
      : route(std::move(r)), opt(std::move(o)), ioc(IoThreads(opt)), pool(opt.max_handler_threads, opt.handler_thread_idle) {
    auto [ctx, cancel] = zc::WithCancel(zc::Context());
    base_ctx = ctx;
    cancel_base = cancel;
  }

  static int IoThreads(const ServerOptions& o) {
    if (o.event_loops > 0) return o.event_loops;
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }

  void Accept();
  // Closes the listening socket and returns once it is closed.
  void CloseAcceptor();
  void Register(Session* s);
  void Unregister(Session* s);
  void CloseAllSessions();
};

namespace {

class ConnWriter;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Session() { srv_->Unregister(this); }

  void Start() {
    srv_->Register(this);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }

  // From any thread: close the connection if it waits for a request.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->CloseNow();
    });
  }

  // From any thread: close at once; a handler waiting for a write is released.
  void Abort() {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    cv_.notify_all();
    if (srv_->ioc.stopped()) {
      CloseNow();
      return;
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  bool Idle() const { return idle_; }

  // ---- used by ConnWriter on the handler's thread ----

  // Sends bytes and waits until they are written. Returns the write's error.
  error_code WriteAndWait(std::shared_ptr<std::string> bytes) {
    if (inline_) {
      error_code ec;
      std::lock_guard lock(mu_);
      if (aborted_ || !stream_.socket().is_open()) return asio::error::not_connected;
      asio::write(stream_.socket(), asio::buffer(*bytes), ec);
      return ec;
    }
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if (aborted_) return asio::error::operation_aborted;
      seq = ++write_seq_;
    }
    asio::post(stream_.get_executor(), [self = shared_from_this(), bytes, seq] {
      self->stream_.expires_after(self->srv_->opt.write_timeout);
      asio::async_write(self->stream_, asio::buffer(*bytes), [self, bytes, seq](error_code ec, size_t) {
        self->stream_.expires_never();
        {
          std::lock_guard lock(self->mu_);
          self->write_done_ = seq;
          self->write_ec_ = ec;
        }
        self->cv_.notify_all();
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return write_done_ >= seq || aborted_; });
    if (write_done_ >= seq) return write_ec_;
    return asio::error::operation_aborted;
  }

  // Hands the socket over; the session forgets it.
  Result<int> ReleaseSocket() {
    std::lock_guard lock(mu_);
    if (aborted_ || !stream_.socket().is_open()) return Fail(NewError("http: connection closed"));
    error_code ec;
    int fd = stream_.socket().release(ec);
    if (ec) return Fail(NewError("http: hijack: " + ec.message()));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    hijacked_ = true;
    return fd;
  }

  // Bytes read past the current request.
  std::string TakeBuffered() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return out;
  }

  // After the handler: the final bytes (or none) and whether to keep the connection.
  void Finish(std::shared_ptr<std::string> head, std::shared_ptr<std::string> body, bool keep_alive) {
    std::shared_ptr<std::string> bytes = head ? head : body;
    if (head && body) head->append(*body);
    size_t sent = 0;
    if (!inline_ && bytes) {
      // On a handler thread, try to write the answer at once: the client then does not wait for
      // the hop back to the io thread. What the socket does not take now, the io thread sends.
      std::lock_guard lock(mu_);
      if (!aborted_ && !hijacked_ && stream_.socket().is_open()) {
        error_code ec;
        stream_.socket().non_blocking(true, ec);
        while (!ec && sent < bytes->size()) sent += stream_.socket().write_some(asio::buffer(*bytes) + sent, ec);
      }
    }
    auto run = [self = shared_from_this(), bytes, sent, keep_alive] {
      self->handler_running_ = false;
      if (self->hijacked_) {
        self->srv_->Unregister(self.get());
        return;
      }
      if (!bytes || sent >= bytes->size()) {
        self->AfterResponse(keep_alive);
        return;
      }
      self->stream_.expires_after(self->srv_->opt.write_timeout);
      asio::async_write(self->stream_, asio::buffer(*bytes) + sent, [self, bytes, keep_alive](error_code ec, size_t) {
        if (ec) {
          self->CloseNow();
          return;
        }
        self->AfterResponse(keep_alive);
      });
    };
    if (inline_) {
      run();
    } else {
      asio::post(stream_.get_executor(), std::move(run));
    }
  }

  Server::Impl* srv() const { return srv_; }
  const std::string& remote() const { return remote_; }
  bool ShuttingDown() const { return srv_->shutting_down.load(); }

 private:
  friend class ConnWriter;

  void ReadRequest() {
    if (srv_->shutting_down || !stream_.socket().is_open()) {
      CloseNow();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opt.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_->opt.max_body_bytes);
    if (requests_ > 0 && buffer_.size() == 0) {
      // Keep-alive: wait for the first byte of the next request.
      idle_ = true;
      stream_.expires_after(srv_->opt.idle_timeout);
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
        self->idle_ = false;
        if (ec) {
          self->CloseNow();
          return;
        }
        self->buffer_.commit(n);
        self->ReadHeader();
      });
      return;
    }
    if (requests_ == 0 && buffer_.size() == 0) idle_ = true;  // a new connection counts as idle
    ReadHeader();
  }

  void ReadHeader() {
    stream_.expires_after(srv_->opt.read_header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->idle_ = false;
      self->OnHeader(ec);
    });
  }

  void OnHeader(error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return RejectAndClose(StatusRequestHeaderFieldsTooLarge);
      if (ec == bhttp::error::body_limit) return RejectAndClose(StatusRequestEntityTooLarge);
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        return CloseNow();
      }
      return RejectAndClose(StatusBadRequest);
    }
    ++requests_;
    auto& req = parser_->get();
    if (parser_->is_done()) return Dispatch();
    auto expect = req[bhttp::field::expect];
    if (EqualFold(expect, "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(srv_->opt.write_timeout);
      asio::async_write(stream_, asio::buffer(*cont), [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->CloseNow();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(srv_->opt.read_body_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        if (ec == bhttp::error::body_limit) return self->RejectAndClose(StatusRequestEntityTooLarge);
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
          return self->CloseNow();
        }
        return self->RejectAndClose(StatusBadRequest);
      }
      self->Dispatch();
    });
  }

  void Dispatch();

  void AfterResponse(bool keep_alive) {
    if (!keep_alive || srv_->shutting_down) {
      LingerClose();
      return;
    }
    ReadRequest();
  }

  // Answers a request that cannot be served and closes the connection.
  void RejectAndClose(int status) {
    auto text = std::string(StatusText(status));
    auto bytes = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{} {}",
        status, text, text.size() + 4, status, text));
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*bytes), [self = shared_from_this(), bytes](error_code ec, size_t) {
      if (ec) return self->CloseNow();
      self->LingerClose();
    });
  }

  // Closes the write side, then reads and drops what the client still sends (bounded), so that
  // an answer sent before the client finished its request is not lost to a reset.
  void LingerClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    linger_left_ = kLingerBytes;
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    auto scratch = std::make_shared<std::array<char, 8192>>();
    stream_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](error_code ec, size_t n) {
      if (ec || n >= self->linger_left_) return self->CloseNow();
      self->linger_left_ -= n;
      self->Drain();
    });
  }

  void CloseNow() {
    std::lock_guard lock(mu_);
    if (hijacked_) return;
    error_code ec;
    if (stream_.socket().is_open()) {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
    stream_.expires_never();
    if (!handler_running_) srv_->Unregister(this);
  }

  Server::Impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  uint64_t requests_ = 0;
  size_t linger_left_ = 0;
  std::atomic<bool> idle_{false};
  std::atomic<bool> handler_running_{false};
  bool inline_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool aborted_ = false;
  bool hijacked_ = false;
  uint64_t write_seq_ = 0;
  uint64_t write_done_ = 0;
  error_code write_ec_;
};

// The ResponseWriter of one request, used on the handler's thread.
class ConnWriter final : public ResponseWriter, public Flusher, public Hijacker {
 public:
  ConnWriter(std::shared_ptr<Session> session, bool head_request, int version, bool keep_alive)
      : session_(std::move(session)), head_request_(head_request), version_(version), keep_alive_(keep_alive) {}

  http::Header& Header() override { return header_; }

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
    if (head_request_) return data.size();
    pending_.append(data);
    if (pending_.size() >= kStreamThreshold) {
      Send(false);
      if (error_) return Fail(error_);
    }
    return data.size();
  }

  void Flush() override {
    if (hijacked_ || error_) return;
    if (!wrote_header_) WriteHeader(StatusOK);
    Send(false);
  }

  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (hijacked_) return Fail(ErrHijacked());
    if (headers_sent_) return Fail(ErrResponseStarted());
    std::string early;
    if (wrote_header_) {
      early = StatusLine() + HeaderLines() + "\r\n" + pending_;
      pending_.clear();
    }
    auto fd = session_->ReleaseSocket();
    if (!fd) return Fail(fd.error());
    hijacked_ = true;
    auto conn = std::make_unique<HijackedConn>(*fd, session_->TakeBuffered(), session_->remote());
    if (!early.empty()) {
      if (auto err = conn->WriteAll(early); err) return Fail(err);
    }
    return conn;
  }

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

  // Hands the rest of the response to the connection.
  void Finish() {
    if (hijacked_) {
      session_->Finish(nullptr, nullptr, false);
      return;
    }
    if (!wrote_header_) WriteHeader(StatusOK);
    bool keep = keep_alive_ && !broken_ && !error_ && !session_->ShuttingDown();
    if (!headers_sent_) {
      if (BodyAllowed(status_)) {
        if (!head_request_) {
          header_.Set("Content-Length", std::to_string(pending_.size()));
        } else if (!header_.Has("Content-Length") && written_ > 0) {
          header_.Set("Content-Length", std::to_string(written_));
        }
      }
      if (status_ == StatusSwitchingProtocols) keep = false;
      auto head = std::make_shared<std::string>(StatusLine() + HeaderLines(keep) + "\r\n");
      keep = keep && keep_alive_;  // the handler may have asked for "Connection: close"
      std::shared_ptr<std::string> body;
      if (!pending_.empty() && !head_request_ && BodyAllowed(status_)) body = std::make_shared<std::string>(std::move(pending_));
      session_->Finish(std::move(head), std::move(body), keep);
      return;
    }
    // Streaming: the last piece.
    std::string tail;
    if (chunked_) {
      if (!pending_.empty()) AppendChunk(tail, pending_);
      tail += "0\r\n\r\n";
    } else {
      tail = std::move(pending_);
      if (!declared_length_ || written_ != *declared_length_) keep = false;
    }
    pending_.clear();
    if (broken_ || error_) {
      session_->Finish(nullptr, nullptr, false);
      return;
    }
    session_->Finish(nullptr, tail.empty() ? nullptr : std::make_shared<std::string>(std::move(tail)), keep);
  }

 private:
  static void AppendChunk(std::string& out, std::string_view data) {
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  }

  std::string StatusLine() const {
    std::string_view text = StatusText(status_);
    return fmt::format("HTTP/1.1 {} {}\r\n", status_, text.empty() ? "status code" : text);
  }

  std::string HeaderLines(std::optional<bool> keep = std::nullopt) {
    std::string out;
    out.reserve(256);
    bool has_date = false;
    bool has_type = false;
    bool close = false;
    for (const auto& f : header_.Fields()) {
      if (EqualFold(f.name, "Transfer-Encoding")) continue;
      if (EqualFold(f.name, "Connection")) {
        if (keep.has_value()) {
          if (EqualFold(f.value, "close")) close = true;
          continue;
        }
      }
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
    if (!has_type && BodyAllowed(status_) && !pending_.empty()) {
      out += "Content-Type: ";
      out += SniffContentType(pending_);
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (keep.has_value()) {
      if (close) keep_alive_ = false;
      if (!*keep || close) {
        out += "Connection: close\r\n";
      } else if (version_ < 11) {
        out += "Connection: keep-alive\r\n";
      }
    }
    return out;
  }

  // Sends the headers (first time) and what is pending, and waits for the write.
  void Send(bool) {
    std::string bytes;
    if (!headers_sent_) {
      if (auto cl = header_.Find("Content-Length"); cl && BodyAllowed(status_)) {
        try {
          declared_length_ = std::stoull(std::string(*cl));
        } catch (...) {
          header_.Del("Content-Length");
        }
      }
      bool keep = keep_alive_ && !session_->ShuttingDown();
      if (BodyAllowed(status_) && !declared_length_ && !head_request_) {
        if (version_ >= 11) {
          chunked_ = true;
        } else {
          keep = false;  // HTTP/1.0 without a length: the end of the body is the end of the connection
        }
      }
      if (!declared_length_ && !chunked_) keep = false;
      if (!keep) keep_alive_ = false;
      bytes = StatusLine() + HeaderLines(keep) + "\r\n";
      headers_sent_ = true;
    }
    if (!pending_.empty()) {
      if (chunked_) {
        AppendChunk(bytes, pending_);
      } else {
        bytes += pending_;
      }
      pending_.clear();
    }
    if (bytes.empty()) return;
    auto ec = session_->WriteAndWait(std::make_shared<std::string>(std::move(bytes)));
    if (ec) {
      error_ = NewError("http: write: " + ec.message());
      broken_ = true;
    }
  }

  std::shared_ptr<Session> session_;
  http::Header header_;
  std::string pending_;
  bool head_request_;
  int version_;
  bool keep_alive_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  uint64_t written_ = 0;
  std::optional<uint64_t> declared_length_;
  zc::Error error_;
};

// Splits the request target into path and query; an absolute target loses scheme and authority.
bool FillTarget(Request& r) {
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t scheme_end = t.find("://") + 3;
    size_t path_start = t.find_first_of("/?", scheme_end);
    if (r.host.empty()) r.host = std::string(t.substr(scheme_end, path_start == t.npos ? t.npos : path_start - scheme_end));
    t = path_start == t.npos ? std::string_view("/") : t.substr(path_start);
  }
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  size_t hash = r.raw_query.find('#');
  if (hash != std::string::npos) r.raw_query.resize(hash);
  if (raw_path.empty()) raw_path = "/";
  r.raw_path = std::string(raw_path);
  auto decoded = Unescape(raw_path, false);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

void Session::Dispatch() {
  auto msg = parser_->release();
  parser_.reset();
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = static_cast<int>(msg.version());
  for (const auto& f : msg) req->header.Add(f.name_string(), f.value());
  req->host = std::string(msg[bhttp::field::host]);
  req->body = std::move(msg.body());
  req->remote_addr = remote_;
  if (!FillTarget(*req)) return RejectAndClose(StatusBadRequest);
  bool keep_alive = req->KeepAlive();
  handler_running_ = true;
  stream_.expires_never();
  const RouteHandler& chain = srv_->route(*req);
  inline_ = !chain.blocking;
  auto run = [self = shared_from_this(), req, keep_alive, &chain] {
    auto [ctx, cancel] = zc::WithCancel(self->srv_->base_ctx);
    req->ctx = ctx;
    ConnWriter w(self, req->method == "HEAD", req->version, keep_alive);
    try {
      chain.handler(w, *req);
    } catch (const std::exception& e) {
      self->srv_->opt.error_log.WithField("method", req->method).WithField("path", req->path)
          .Error(std::string("http: exception serving request: ") + e.what());
      w.Fail500();
    } catch (...) {
      self->srv_->opt.error_log.WithField("method", req->method).WithField("path", req->path)
          .Error("http: unknown exception serving request");
      w.Fail500();
    }
    cancel();
    w.Finish();
  };
  if (inline_) {
    run();
  } else {
    srv_->pool.Submit(std::move(run));
  }
}

}  // namespace

// ---- Server::Impl -------------------------------------------------------------------------------

void Server::Impl::Register(Session* s) {
  std::lock_guard lock(mu);
  sessions.insert(s);
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) > 0) cv.notify_all();
}

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open() || shutting_down) return;
      opt.error_log.Errorf("http: accept error: {}; retrying", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](error_code) {
        if (!shutting_down && acceptor->is_open()) Accept();
      });
      return;
    }
    if (shutting_down) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    std::make_shared<Session>(this, std::move(socket))->Start();
    Accept();
  });
}

void Server::Impl::CloseAcceptor() {
  auto close = [this] {
    error_code ec;
    if (acceptor) acceptor->close(ec);
  };
  bool running;
  {
    std::lock_guard lock(mu);
    running = serving && !ioc.stopped();
  }
  if (running) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc, [close, done] {
      close();
      done->set_value();
    });
    if (fut.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return;
  }
  // No io thread runs the acceptor (or none answered): close it from here.
  close();
}

void Server::Impl::CloseAllSessions() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu);
    for (Session* s : sessions) {
      if (auto sp = s->weak_from_this().lock()) all.push_back(std::move(sp));
    }
  }
  for (auto& s : all) s->Abort();
}

// ---- Server -------------------------------------------------------------------------------------

Server::Server(RouteHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          [h = std::move(handler)](Request&) -> const RouteHandler& { return h; }, std::move(options))) {}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>([router](Request& r) -> const RouteHandler& { return router.Route(r); },
                                   std::move(options))) {}

Server::~Server() {
  Close();
  {
    // Wait until Serve has left (its io threads are done).
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return !impl_->serving; });
  }
  impl_->pool.Join();
}

Error Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed || impl_->shutting_down) return ErrServerClosed();
  if (impl_->listening) return {};
  const std::string& addr = impl_->opt.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return NewError(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port_number = 0;
  try {
    size_t used = 0;
    port_number = std::stoul(port, &used);
    if (used != port.size() || port_number > 65535) throw std::out_of_range("port");
  } catch (...) {
    return NewError(fmt::format("listen tcp {}: invalid port \"{}\"", addr, port));
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_number));
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return NewError(fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
    }
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acc(impl_->ioc);
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return NewError(fmt::format("listen tcp {}: {}", addr, ec.message()));
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return NewError(fmt::format("listen tcp {}: bind: {}", addr, LowerFirst(ec.message())));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NewError(fmt::format("listen tcp {}: listen: {}", addr, LowerFirst(ec.message())));
  auto local = acc.local_endpoint(ec);
  impl_->bound_port = local.port();
  impl_->bound_addr = FormatEndpoint(local);
  impl_->acceptor.emplace(std::move(acc));
  impl_->listening = true;
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_addr;
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

Error Server::Serve() {
  if (impl_->closed || impl_->shutting_down) return ErrServerClosed();
  if (auto err = Listen(); err) return err;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving) return NewError("http: Serve called twice");
    if (impl_->closed || impl_->shutting_down) return ErrServerClosed();
    impl_->serving = true;
    impl_->work.emplace(impl_->ioc.get_executor());
  }
  asio::post(impl_->ioc, [impl = impl_.get()] {
    if (!impl->shutting_down) impl->Accept();
  });
  int n = Impl::IoThreads(impl_->opt);
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) {
    threads.emplace_back([impl = impl_.get()] {
      on_event_loop = true;
      impl->ioc.run();
    });
  }
  on_event_loop = true;
  impl_->ioc.run();
  on_event_loop = false;
  for (auto& t : threads) t.join();
  // No io thread runs now: close what is left (connections of handlers still running).
  impl_->CloseAllSessions();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  return ErrServerClosed();
}

Error Server::Shutdown(const zc::Context& ctx) {
  Impl* impl = impl_.get();
  impl->shutting_down = true;
  impl->CloseAcceptor();
  // Idle connections go at once; the others close after their current response.
  auto close_idle = [impl] {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(impl->mu);
      for (Session* s : impl->sessions) {
        if (auto sp = s->weak_from_this().lock()) all.push_back(std::move(sp));
      }
    }
    for (auto& s : all) s->CloseIfIdle();
  };
  close_idle();
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock lock(impl->mu);
  while (!impl->sessions.empty() && !ctx.Done()) {
    impl->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!impl->sessions.empty()) {
      lock.unlock();
      close_idle();  // connections that went idle since
      lock.lock();
    }
  }
  bool clean = impl->sessions.empty();
  lock.unlock();
  if (!clean) {
    Close();
    return ctx.Err() ? ctx.Err() : ErrCanceled();
  }
  impl->cancel_base();
  impl->work.reset();
  impl->ioc.stop();
  return {};
}

void Server::Close() {
  Impl* impl = impl_.get();
  impl->shutting_down = true;
  impl->closed = true;
  impl->cancel_base();
  impl->CloseAcceptor();
  impl->CloseAllSessions();
  // Let the posted closes run, then stop the io threads.
  asio::post(impl->ioc, [impl] {
    impl->work.reset();
    impl->ioc.stop();
  });
  {
    std::lock_guard lock(impl->mu);
    if (!impl->serving) {
      impl->work.reset();
      impl->ioc.stop();
    }
  }
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace zc::http
