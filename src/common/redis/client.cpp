#include "common/redis/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/fiber/fiber.h"
#include "common/log.h"
#include "common/redis/reply_reader.h"
#include "common/sigpipe.h"
#include "common/unavailable.h"

namespace zc::redis {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A failure of the connection itself (the command may be retried on another one). One that can
// have changed nothing on the server carries zc::ErrUnavailable(): nothing of the caller's
// commands was sent (a connection that could not be opened, "dial tcp ...", or whose AUTH or
// SELECT went unanswered; no pooled connection within the wait; no master that the Sentinels
// could name), or the commands only read. A write that was sent and got no answer in time does
// not: the server may still apply it.
class NetError : public ErrorImpl {
 public:
  NetError(std::string msg, bool timeout, bool away)
      : msg_(std::move(msg)), timeout_(timeout), away_(away || msg_.starts_with("dial tcp ")) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Causes() const override {
    if (away_) return {ErrUnavailable()};
    return {};
  }
  bool Timeout() const { return timeout_; }

 private:
  std::string msg_;
  bool timeout_;
  bool away_;
};

Error NetErr(std::string msg, bool timeout = false) {
  return Error(std::make_shared<NetError>(std::move(msg), timeout, false));
}

// A failure that changed nothing on the server.
Error AwayErr(std::string msg, bool timeout = false) {
  return Error(std::make_shared<NetError>(std::move(msg), timeout, true));
}

// A failure of the link while a connection was being opened, before any command of the caller's
// went out: it changed nothing on the server. Other failures pass as they are.
Error AwayWhileOpening(Error err) {
  if (auto ne = As<NetError>(err)) return AwayErr(ne->Message(), ne->Timeout());
  return err;
}

// Whether every command only reads (the commands of this system's reads, and the server's own).
bool OnlyReads(const std::vector<std::vector<std::string>>& cmds) {
  static constexpr std::string_view kReads[] = {
      "DBSIZE", "EXISTS", "GET",    "HGET",  "HGETALL", "HMGET",  "INFO",      "KEYS",   "LLEN",
      "LRANGE", "MGET",   "PING",   "PTTL",  "ROLE",    "SCAN",   "SCARD",     "SISMEMBER", "SMEMBERS",
      "STRLEN", "TTL",    "TYPE",   "ZCARD", "ZCOUNT",  "ZRANGE", "ZRANGEBYSCORE", "ZSCORE"};
  for (const auto& c : cmds) {
    if (c.empty()) return false;
    std::string name = c[0];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
    if (std::find(std::begin(kReads), std::end(kReads), name) == std::end(kReads)) return false;
  }
  return !cmds.empty();
}

bool IsNetError(const Error& err) { return As<NetError>(err) != nullptr; }

// The server's refusals of a command it did not run because it is not ready for it: loading its
// data after a start, a replica without its master, a replica asked to write (a master being
// demoted). The Sentinel client asks for the master again; the caller is told to come again.
bool NotReadyReply(std::string_view m) {
  return m.starts_with("READONLY") || m.starts_with("LOADING") || m.starts_with("MASTERDOWN");
}

// The server's refusals of a write it did not run while it still serves reads: its memory full
// under its limit with no eviction, too few replicas in reach to take the write, or its last
// snapshot failed. Another connection or server fares no better; the caller is told to come
// again, as for a server that is away.
bool WritesRefusedReply(std::string_view m) {
  return m.starts_with("OOM ") || m.starts_with("NOREPLICAS ") || m.starts_with("MISCONF ");
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Waits until the watched socket is ready for events, the deadline passes or ctx ends: a fiber
// yields to its loop meanwhile (the socket stays in the loop's epoll set between waits), a thread
// polls.
Error WaitFd(fiber::FdWatch& watch, int events, Clock::time_point deadline, const Context& ctx) {
  if (auto err = ctx.Err(); err) return err;
  if (Clock::now() >= deadline) return NetErr("i/o timeout", true);
  auto ready = watch.Wait(events, ctx, deadline);
  if (ready) return {};
  if (ready.error() == fiber::ErrTimedOut()) return NetErr("i/o timeout", true);
  if (auto err = ctx.Err(); err) return err;
  return NetErr(ready.error().Message());
}

// Whether host is an address (no name to look up).
bool IsAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A byte stream to one server: a non-blocking socket, optionally under TLS.
class Stream {
 public:
  ~Stream() {
    if (ssl_) {
      SigpipeGuard guard;
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    watch_.Close();  // before the number can go to another socket
    if (fd_ >= 0) ::close(fd_);
  }

  static Result<std::unique_ptr<Stream>> Dial(const Context& ctx, const std::string& host, int port,
                                              milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(port);
    // A name is looked up with a blocking call: a fiber hands it to its loop's worker pool.
    auto lookup = [&] { return ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); };
    int gai = IsAddress(host) ? lookup() : fiber::RunBlocking(lookup);
    if (gai != 0) return Fail(NetErr(fmt::format("dial tcp {}:{}: lookup: {}", host, port, gai_strerror(gai))));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    Error last;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      auto s = std::make_unique<Stream>();
      s->fd_ = fd;
      s->watch_.Watch(fd);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return s;
      if (errno != EINPROGRESS) {
        last = NetErr(fmt::format("dial tcp {}:{}: {}", host, port, std::strerror(errno)));
        continue;
      }
      if (auto err = WaitFd(s->watch_, fiber::kWaitWrite, deadline, ctx); err) {
        last = IsNetError(err) ? NetErr(fmt::format("dial tcp {}:{}: {}", host, port, err.Message()), true) : err;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = NetErr(fmt::format("dial tcp {}:{}: {}", host, port, std::strerror(soerr)));
        continue;
      }
      return s;
    }
    if (!last) last = NetErr(fmt::format("dial tcp {}:{}: no address", host, port));
    return Fail(last);
  }

  Error StartTLS(const Context& ctx, const std::string& host, bool skip_verify, milliseconds timeout) {
    static SSL_CTX* verify_ctx = MakeCtx(false);
    static SSL_CTX* skip_ctx = MakeCtx(true);
    SSL_CTX* c = skip_verify ? skip_ctx : verify_ctx;
    if (!c) return NetErr("tls: " + OpenSSLError());
    ssl_ = SSL_new(c);
    if (!ssl_) return NetErr("tls: " + OpenSSLError());
    SSL_set_fd(ssl_, fd_);
    bool is_ip = IsAddress(host);
    if (!is_ip) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (!skip_verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      }
    }
    auto deadline = Clock::now() + timeout;
    while (true) {
      ERR_clear_error();
      int rc;
      {
        SigpipeGuard guard;
        rc = SSL_connect(ssl_);
      }
      if (rc == 1) return {};
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto err = WaitFd(watch_, e == SSL_ERROR_WANT_READ ? fiber::kWaitRead : fiber::kWaitWrite, deadline, ctx); err) return err;
        continue;
      }
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) return NetErr(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(vr));
      return NetErr("tls handshake: " + OpenSSLError());
    }
  }

  Error WriteAll(std::string_view data, Clock::time_point deadline, const Context& ctx) {
    while (!data.empty()) {
      if (ssl_) {
        ERR_clear_error();
        int n;
        {
          SigpipeGuard guard;
          n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        }
        if (n > 0) {
          data.remove_prefix(n);
          continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (auto err = WaitFd(watch_, e == SSL_ERROR_WANT_READ ? fiber::kWaitRead : fiber::kWaitWrite, deadline, ctx); err) return err;
          continue;
        }
        return NetErr("tls write: " + OpenSSLError());
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto err = WaitFd(watch_, fiber::kWaitWrite, deadline, ctx); err) return err;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return NetErr(std::string("write: ") + std::strerror(errno));
    }
    return {};
  }

  // Reads what is available (at least one byte).
  Result<size_t> Read(char* buf, size_t cap, Clock::time_point deadline, const Context& ctx) {
    while (true) {
      if (ssl_) {
        ERR_clear_error();
        int n;
        {
          SigpipeGuard guard;  // a read may write (renegotiation, alerts)
          n = SSL_read(ssl_, buf, static_cast<int>(cap));
        }
        if (n > 0) return static_cast<size_t>(n);
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (auto err = WaitFd(watch_, e == SSL_ERROR_WANT_READ ? fiber::kWaitRead : fiber::kWaitWrite, deadline, ctx); err) return Fail(err);
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return Fail(NetErr("EOF"));
        return Fail(NetErr("tls read: " + OpenSSLError()));
      }
      ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(NetErr("EOF"));
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto err = WaitFd(watch_, fiber::kWaitRead, deadline, ctx); err) return Fail(err);
        continue;
      }
      if (errno == EINTR) continue;
      return Fail(NetErr(std::string("read: ") + std::strerror(errno)));
    }
  }

 private:
  static SSL_CTX* MakeCtx(bool skip_verify) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return nullptr;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (!skip_verify) {
      SSL_CTX_set_default_verify_paths(c);
      // Extra trust anchors (a private CA) from the usual OpenSSL variable.
      if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) SSL_CTX_load_verify_locations(c, f, nullptr);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    }
    return c;
  }

  int fd_ = -1;
  fiber::FdWatch watch_;  // fd_ in the epoll set of the loop whose fibers wait on it
  SSL* ssl_ = nullptr;
};

void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  out += fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    out += fmt::format("${}\r\n", a.size());
    out += a;
    out += "\r\n";
  }
}

// One connection: a stream and hiredis' reply reader fed from it.
class Conn {
 public:
  Conn(std::unique_ptr<Stream> s, const ServerOptions& o, uint64_t generation)
      : stream_(std::move(s)), read_timeout_(o.read_timeout), write_timeout_(o.write_timeout),
        generation_(generation) {}

  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ServerOptions& o, uint64_t generation) {
    auto s = Stream::Dial(ctx, o.host, o.port, o.dial_timeout);
    if (!s) return Fail(s.error());
    if (o.tls) {
      if (auto err = (*s)->StartTLS(ctx, o.host, o.tls_skip_verify, o.dial_timeout); err) return Fail(AwayWhileOpening(err));
    }
    auto c = std::make_unique<Conn>(std::move(*s), o, generation);
    std::vector<std::vector<std::string>> init;
    if (!o.password.empty()) {
      if (o.username.empty()) {
        init.push_back({"AUTH", o.password});
      } else {
        init.push_back({"AUTH", o.username, o.password});
      }
    }
    if (o.db != 0) init.push_back({"SELECT", std::to_string(o.db)});
    if (!init.empty()) {
      auto replies = c->Exchange(ctx, init);
      if (!replies) return Fail(AwayWhileOpening(replies.error()));
      for (auto& r : *replies) {
        if (!r) return Fail(r.error());
      }
    }
    return c;
  }

  // Writes the commands and reads one reply per command.
  Result<std::vector<Result<Reply>>> Exchange(const Context& ctx, const std::vector<std::vector<std::string>>& cmds) {
    std::string out;
    for (const auto& c : cmds) AppendCommand(out, c);
    if (auto err = stream_->WriteAll(out, Clock::now() + write_timeout_, ctx); err) {
      broken_ = true;
      return Fail(err);
    }
    std::vector<Result<Reply>> replies;
    replies.reserve(cmds.size());
    auto deadline = Clock::now() + read_timeout_;
    while (replies.size() < cmds.size()) {
      auto r = Next(ctx, deadline);
      if (!r) {
        broken_ = true;  // a reply may still be on its way: the connection cannot be reused
        return Fail(r.error());
      }
      replies.push_back(std::move(*r));
    }
    return replies;
  }

  // Writes the commands without waiting for their replies (a PING on a subscribed connection,
  // answered among its messages).
  Error Send(const Context& ctx, const std::vector<std::vector<std::string>>& cmds) {
    std::string out;
    for (const auto& c : cmds) AppendCommand(out, c);
    if (auto err = stream_->WriteAll(out, Clock::now() + write_timeout_, ctx); err) {
      broken_ = true;
      return err;
    }
    return {};
  }

  // Reads one reply that the server sends on its own (a message of a subscription).
  Result<Reply> ReadReply(const Context& ctx, Clock::time_point deadline) {
    auto r = Next(ctx, deadline);
    if (!r) return Fail(r.error());
    return std::move(*r);
  }

  // The next reply: the outer error is a failure of the connection, the inner one an error reply.
  Result<Result<Reply>> Next(const Context& ctx, Clock::time_point deadline) {
    char buf[16384];
    while (true) {
      auto r = reader_.Next();
      if (!r) {
        broken_ = true;
        return Fail(NetErr(r.error().Message()));
      }
      if (*r) return std::move(**r);
      auto n = stream_->Read(buf, sizeof buf, deadline, ctx);
      if (!n) return Fail(n.error());
      reader_.Feed(buf, *n);
    }
  }

  bool Broken() const { return broken_; }
  // The connection is not to be used again (it reached a server that is no longer the master).
  void Discard() { broken_ = true; }
  uint64_t Generation() const { return generation_; }

 private:
  std::unique_ptr<Stream> stream_;
  ReplyReader reader_;
  milliseconds read_timeout_, write_timeout_;
  uint64_t generation_;
  bool broken_ = false;
};

// Connections to one logical server; the server's options may change (Sentinel fail-over), which
// starts a new generation and retires the older connections.
class Pool {
 public:
  explicit Pool(int size) : size_(std::max(size, 1)) {}

  // Waits for a connection until one comes back (Release, DropIdle, a failed open giving its slot
  // back), ctx ends, or `wait` has passed ("redis: connection pool timeout"). A fiber is woken by
  // those alone: looking at its context every 50 ms made every fiber queued on a full pool wake
  // its loop 20 times a second, which takes the loops from the fibers that hold the connections.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, const ServerOptions& o, uint64_t generation,
                                        milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    fiber::CondWait waiter(ctx, deadline);
    {
      std::unique_lock lock(mu_);
      while (true) {
        while (!idle_.empty()) {
          auto c = std::move(idle_.back());
          idle_.pop_back();
          if (c->Generation() == generation) return c;
          --open_;
        }
        if (open_ < size_) {
          ++open_;
          break;
        }
        if (ctx.Done()) return Fail(ctx.Err());
        if (Clock::now() >= deadline) return Fail(AwayErr("redis: connection pool timeout", true));
        waiter.Wait(cv_, lock);
      }
    }
    auto c = Conn::Open(ctx, o, generation);
    if (!c) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
    }
    return c;
  }

  void Release(std::unique_ptr<Conn> c, uint64_t generation) {
    std::lock_guard lock(mu_);
    if (c->Broken() || c->Generation() != generation) {
      --open_;
      c.reset();
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  void DropIdle() {
    std::lock_guard lock(mu_);
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
  }

 private:
  int size_;
  std::mutex mu_;
  fiber::CondVar cv_;  // fibers of a loop wait for a connection without holding the loop
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
};

// Pause before retry n (1-based): 8 ms doubling up to 512 ms.
milliseconds Backoff(int n) { return milliseconds(std::min(512, 8 << std::min(n - 1, 6))); }

bool IsReadOnlyReply(const Error& err) {
  auto se = As<ServerError>(err);
  return se && se->Message().starts_with("READONLY");
}

bool RetryableReply(const Error& err) {
  auto se = As<ServerError>(err);
  return se && NotReadyReply(se->Message());
}

class ClientBase : public Client {
 public:
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args) override {
    auto r = Pipeline(ctx, {args});
    if (!r) return Fail(r.error());
    return std::move((*r)[0]);
  }

  Result<std::vector<Result<Reply>>> Pipeline(const Context& ctx,
                                              const std::vector<std::vector<std::string>>& cmds) override {
    Error last;
    for (int attempt = 0; attempt <= max_retries_; ++attempt) {
      if (attempt > 0) {
        if (ctx.WaitFor(Backoff(attempt))) return Fail(ctx.Err());
      }
      auto target = Target(ctx);
      if (!target) {
        last = target.error();
        if (!IsNetError(last)) return Fail(last);
        continue;
      }
      auto [opts, gen] = *target;
      auto conn = pool_.Acquire(ctx, opts, gen, opts.read_timeout + milliseconds(1000));
      if (!conn) {
        last = conn.error();
        if (!IsNetError(last)) return Fail(last);
        Invalidate(gen);
        continue;
      }
      auto replies = (*conn)->Exchange(ctx, cmds);
      // A replica's refusal of a write: the connection reached a master that was demoted, and
      // one opened anew may reach the server that took its place (a Sentinel's new master, or
      // the one a name or a floating address now leads to). The command was not run.
      const bool demoted = replies && std::ranges::any_of(*replies, [](const Result<Reply>& r) {
        return !r && IsReadOnlyReply(r.error());
      });
      if (demoted) (*conn)->Discard();
      pool_.Release(std::move(*conn), gen);
      if (!replies) {
        last = replies.error();
        // A timeout may leave the command applied; only clear failures of the link are retried.
        // Reads that went unanswered changed nothing: the server is away.
        auto ne = As<NetError>(last);
        if (!ne) return Fail(last);
        if (ne->Timeout()) return Fail(OnlyReads(cmds) ? AwayErr(ne->Message(), true) : last);
        Invalidate(gen);
        continue;
      }
      bool stale = false;
      for (auto& r : *replies) {
        if (!r && RetryableReply(r.error())) stale = true;
      }
      if (stale && (Failover() || demoted)) {
        for (auto& r : *replies) {
          if (!r) last = r.error();
        }
        Invalidate(gen);
        continue;
      }
      return replies;
    }
    return Fail(last);
  }

 protected:
  ClientBase(int pool_size, int max_retries) : pool_(pool_size), max_retries_(max_retries) {}
  // The server to talk to and its generation.
  virtual Result<std::pair<ServerOptions, uint64_t>> Target(const Context& ctx) = 0;
  // The connections of generation gen failed.
  virtual void Invalidate(uint64_t gen) { pool_.DropIdle(); }
  virtual bool Failover() const { return false; }

  Pool pool_;
  int max_retries_;
};

class SingleClient : public ClientBase {
 public:
  explicit SingleClient(ServerOptions o) : ClientBase(o.pool_size, o.max_retries), opts_(std::move(o)) {}
  std::string_view Kind() const override { return "single"; }
  std::string CurrentAddr() const override { return fmt::format("{}:{}", opts_.host, opts_.port); }

 protected:
  Result<std::pair<ServerOptions, uint64_t>> Target(const Context&) override { return std::pair{opts_, 0}; }

 private:
  ServerOptions opts_;
};

std::pair<std::string, int> SplitHostPort(std::string_view addr) {
  auto pos = addr.rfind(':');
  if (pos == std::string_view::npos) return {std::string(addr), 26379};
  std::string host(addr.substr(0, pos));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  std::from_chars(addr.data() + pos + 1, addr.data() + addr.size(), port);
  return {host, port};
}

// Asks the Sentinels for the master's address and follows it when it moves.
class SentinelClient : public ClientBase {
 public:
  SentinelClient(SentinelParams p, bool tls, bool skip_verify)
      : ClientBase(10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), 5),
        params_(std::move(p)), tls_(tls), skip_verify_(skip_verify) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_watch_ = cancel;
    watcher_ = std::thread([this, ctx = ctx] { Watch(ctx); });
  }
  ~SentinelClient() override {
    stop_watch_();
    watcher_.join();
  }

  std::string_view Kind() const override { return "sentinel"; }
  std::string CurrentAddr() const override {
    std::lock_guard lock(mu_);
    return master_ ? fmt::format("{}:{}", master_->host, master_->port) : std::string();
  }

 protected:
  bool Failover() const override { return true; }

  // The master known, or the one the Sentinels name now. Callers that come while the Sentinels
  // are being asked wait for that answer and share it, failure included: each asking again in
  // turn made the last of them wait one round of the Sentinels' time limits for every caller
  // queued before it. A caller waits no longer than its context allows.
  Result<std::pair<ServerOptions, uint64_t>> Target(const Context& ctx) override {
    fiber::CondWait wait(ctx);
    std::unique_lock lock(mu_);
    if (master_) return std::pair{*master_, generation_};
    const uint64_t seen = discover_rounds_;
    while (discovering_) {
      if (auto err = ctx.Err(); err) return Fail(err);
      wait.Wait(discovered_, lock);
    }
    if (master_) return std::pair{*master_, generation_};
    // A round that ended with a master shares no failure: that master was given up since.
    if (discover_rounds_ != seen && discover_failure_) return Fail(discover_failure_);
    discovering_ = true;
    lock.unlock();
    struct Ended {  // the asking ends however Discover leaves, with mu_ held again
      SentinelClient& c;
      std::unique_lock<std::mutex>& lock;
      ~Ended() {
        if (!lock.owns_lock()) lock.lock();
        c.discovering_ = false;
        c.discovered_.notify_all();
      }
    };
    auto found = [&] {
      Ended ended{*this, lock};
      return Discover(ctx);
    }();
    if (!found) {
      // The caller's own end is no answer of the Sentinels: the next caller asks them itself.
      if (!IsNetError(found.error())) return Fail(found.error());
      ++discover_rounds_;
      discover_failure_ = found.error();
      return Fail(found.error());
    }
    ++discover_rounds_;
    discover_failure_ = Error();
    master_ = *found;
    ++generation_;
    return std::pair{*master_, generation_};
  }

  void Invalidate(uint64_t gen) override {
    {
      std::lock_guard lock(mu_);
      if (gen != generation_) return;
      master_.reset();
      ++generation_;
    }
    pool_.DropIdle();
  }

 private:
  ServerOptions Base() const {
    ServerOptions o;
    o.tls = tls_;
    o.tls_skip_verify = skip_verify_;
    o.read_timeout = milliseconds(3000);
    o.write_timeout = milliseconds(3000);
    return o;
  }

  // A Sentinel's connection: its own credentials, short time limits.
  ServerOptions SentinelOptions(const std::string& addr) const {
    auto [host, port] = SplitHostPort(addr);
    ServerOptions s = Base();
    s.host = host;
    s.port = port;
    s.username = params_.SentinelUsername;
    s.password = params_.SentinelPassword;
    s.dial_timeout = milliseconds(1000);
    s.read_timeout = milliseconds(1000);
    return s;
  }

  // Asks the Sentinels in turn for the master and the master itself for its role. A server that
  // one Sentinel named and that failed is not tried again for the next one naming it: a frozen
  // master would cost each Sentinel's turn its read time limit.
  Result<ServerOptions> Discover(const Context& ctx) {
    Error last;
    std::vector<std::pair<std::string, int>> failed;
    size_t n = params_.Addrs.size();
    for (size_t i = 0; i < n; ++i) {
      if (auto err = ctx.Err(); err) return Fail(err);
      size_t idx = (first_ + i) % n;
      auto conn = Conn::Open(ctx, SentinelOptions(params_.Addrs[idx]), 0);
      if (!conn) {
        last = conn.error();
        continue;
      }
      auto r = (*conn)->Exchange(ctx, {{"SENTINEL", "get-master-addr-by-name", params_.MasterName}});
      if (!r || !(*r)[0]) {
        last = r ? (*r)[0].error() : r.error();
        continue;
      }
      const Reply& rep = *(*r)[0];
      if (rep.type != Reply::Type::Array || rep.elements.size() != 2) {
        last = NetErr(fmt::format("redis: sentinel {} does not know master {}", params_.Addrs[idx], params_.MasterName));
        continue;
      }
      ServerOptions m = Base();
      m.host = rep.elements[0].str;
      std::from_chars(rep.elements[1].str.data(), rep.elements[1].str.data() + rep.elements[1].str.size(), m.port);
      m.username = params_.RedisUsername;
      m.password = params_.RedisPassword;
      if (std::find(failed.begin(), failed.end(), std::pair{m.host, m.port}) != failed.end()) continue;
      // A Sentinel may still name a demoted master for a moment: ask the server itself.
      auto mc = Conn::Open(ctx, m, 0);
      if (!mc) {
        last = mc.error();
        failed.emplace_back(m.host, m.port);
        continue;
      }
      auto role = (*mc)->Exchange(ctx, {{"ROLE"}});
      if (!role || !(*role)[0] || (*role)[0]->elements.empty() || (*role)[0]->elements[0].str != "master") {
        last = NetErr(fmt::format("redis: {}:{} named by the sentinels is not a master", m.host, m.port));
        failed.emplace_back(m.host, m.port);
        continue;
      }
      first_ = idx;
      return m;
    }
    if (auto err = ctx.Err(); err) return Fail(err);
    if (!last) last = NetErr("redis: no sentinels configured");
    return Fail(AwayErr(fmt::format("redis: all sentinels specified in configuration are unreachable: {}", last.Message())));
  }

  // Forgets the master when a Sentinel names another one (host and port as the Sentinel gives
  // them): the next command asks the Sentinels again.
  void ForgetMasterUnlessNamed(const Reply& named) {
    if (named.type != Reply::Type::Array || named.elements.size() != 2) return;
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      if (!master_ || (master_->host == named.elements[0].str && std::to_string(master_->port) == named.elements[1].str)) {
        return;
      }
      gen = generation_;
    }
    Invalidate(gen);
  }

  // Listens to the Sentinels' "+switch-master" announcements and drops the old master's
  // connections as soon as one arrives, so that no command goes to a demoted master (nor to a
  // frozen one, whose connections only time out). A Sentinel that stops answering while its
  // socket stays open (a process stopped, a host cut off with no reset) would keep its listener
  // deaf to every later fail-over: the subscribed connection is pinged, and one whose answer is
  // late counts as broken, as a closed one does; the watch goes on with the next Sentinel of the
  // list. On each Sentinel it first asks for the master, which may have moved while no Sentinel
  // was listened to.
  void Watch(const Context& ctx) {
    size_t next = 0;
    while (!ctx.Done()) {
      auto opts = SentinelOptions(params_.Addrs[next++ % params_.Addrs.size()]);
      auto conn = Conn::Open(ctx, opts, 0);
      if (conn) {
        auto sub = (*conn)->Exchange(
            ctx, {{"SENTINEL", "get-master-addr-by-name", params_.MasterName}, {"SUBSCRIBE", "+switch-master"}});
        bool listening = sub && (*sub)[1];
        if (listening && (*sub)[0]) ForgetMasterUnlessNamed(*(*sub)[0]);
        auto ping_at = Clock::now() + kWatchPingEvery;
        // While a PING waits for its answer, by when it must come; max() while none waits.
        constexpr auto kNoPing = Clock::time_point::max();
        auto pong_by = kNoPing;
        while (listening && !ctx.Done()) {
          auto now = Clock::now();
          if (pong_by == kNoPing && now >= ping_at) {
            if ((*conn)->Send(ctx, {{"PING"}})) break;
            pong_by = now + opts.read_timeout;
          }
          auto msg = (*conn)->ReadReply(ctx, pong_by != kNoPing ? pong_by : ping_at);
          if (!msg) {
            auto ne = As<NetError>(msg.error());
            if (ne && ne->Timeout() && Clock::now() < pong_by) continue;
            break;
          }
          // ["pong", ""], or ["message", "+switch-master", "<name> <old-ip> <old-port> <new-ip> <new-port>"]
          if (msg->elements.size() == 2 && msg->elements[0].str == "pong") {
            pong_by = kNoPing;
            ping_at = Clock::now() + kWatchPingEvery;
          } else if (msg->elements.size() == 3 && msg->elements[2].str.starts_with(params_.MasterName + " ")) {
            uint64_t gen;
            {
              std::lock_guard lock(mu_);
              gen = generation_;
            }
            Invalidate(gen);
          }
        }
      }
      ctx.WaitFor(milliseconds(500));
    }
  }

  // How often the watch pings its Sentinel; the answer is awaited for the Sentinel connection's
  // read time limit.
  static constexpr milliseconds kWatchPingEvery{1000};

  SentinelParams params_;
  bool tls_, skip_verify_;
  CancelFunc stop_watch_;
  std::thread watcher_;
  mutable std::mutex mu_;
  bool discovering_ = false;      // a caller is asking the Sentinels (mu_), one at a time
  fiber::CondVar discovered_;     // notified when that asking ends
  uint64_t discover_rounds_ = 0;  // rounds of the Sentinels' asking that ended (mu_)
  Error discover_failure_;        // how the last one failed, nil when it found the master (mu_)
  std::optional<ServerOptions> master_;
  uint64_t generation_ = 0;
  size_t first_ = 0;
};

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "3s", "500ms", "1m", or plain seconds.
std::optional<milliseconds> ParseDuration(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  std::string_view unit(r.ptr, s.data() + s.size() - r.ptr);
  double ms;
  if (unit.empty() || unit == "s") ms = v * 1000;
  else if (unit == "ms") ms = v;
  else if (unit == "m") ms = v * 60000;
  else if (unit == "us" || unit == "µs") ms = v / 1000;
  else return std::nullopt;
  return milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

std::vector<Error> ServerError::Causes() const {
  if (NotReadyReply(msg_) || WritesRefusedReply(msg_)) return {ErrUnavailable()};
  return {};
}

Script::Script(std::string source, Effect effect) : source_(std::move(source)), effect_(effect) {
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(source_.data(), source_.size(), md, &len, EVP_sha1(), nullptr);
  for (unsigned i = 0; i < len; ++i) sha1_ += fmt::format("{:02x}", md[i]);
}

Result<Reply> Client::Eval(const Context& ctx, const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  auto build = [&](std::string cmd, const std::string& body) {
    std::vector<std::string> a{std::move(cmd), body, std::to_string(keys.size())};
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  };
  auto r = Do(ctx, build("EVALSHA", script.Sha1()));
  if (!r) {
    auto se = As<ServerError>(r.error());
    if (se && se->Message().starts_with("NOSCRIPT")) r = Do(ctx, build("EVAL", script.Source()));
  }
  // Left unanswered, a script that changes nothing changed nothing, whenever the server runs it
  // (or left only marks that end by themselves).
  if (!r && script.UnansweredIsNotRun() && !Is(r.error(), ErrUnavailable())) {
    if (auto ne = As<NetError>(r.error())) return Fail(AwayErr(ne->Message(), ne->Timeout()));
  }
  return r;
}

Result<ServerOptions> ParseURL(std::string_view url) {
  ServerOptions o;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    rest = url.substr(9);
    o.tls = true;
  } else {
    auto colon = url.find("://");
    std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    return Fail(NewError(fmt::format("redis: invalid URL scheme: {}", scheme)));
  }
  // The user and password end at the last "@": a password that holds "/" or "?" as they
  // are is taken whole, and no part of it can reach the texts of the refusals below (a start-up
  // error that quoted a fragment of it as a port or a database number).
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (auto c = userinfo.find(':'); c != std::string_view::npos) {
      o.username = PercentDecode(userinfo.substr(0, c));
      o.password = PercentDecode(userinfo.substr(c + 1));
    } else {
      o.username = PercentDecode(userinfo);
    }
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto p = rest.find('/'); p != std::string_view::npos) {
    path = rest.substr(p);
    rest = rest.substr(0, p);
  }
  // host, host:port, [v6]:port
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(NewError(fmt::format("redis: invalid host in URL: {:?}", std::string(rest))));
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return Fail(NewError(fmt::format("redis: invalid host in URL: {:?}", std::string(rest))));
      port = rest.substr(close + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  o.host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), o.port);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || o.port <= 0 || o.port > 65535) {
      return Fail(NewError(fmt::format("redis: invalid port in URL: {:?}", std::string(port))));
    }
  }
  std::string_view db = path;
  while (db.starts_with("/")) db.remove_prefix(1);
  while (db.ends_with("/")) db.remove_suffix(1);
  if (!db.empty()) {
    auto r = std::from_chars(db.data(), db.data() + db.size(), o.db);
    if (r.ec != std::errc() || r.ptr != db.data() + db.size() || o.db < 0) {
      return Fail(NewError(fmt::format("redis: invalid database number: {:?}", std::string(db))));
    }
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string key = PercentDecode(kv.substr(0, eq));
    std::string val = eq == std::string_view::npos ? std::string() : PercentDecode(kv.substr(eq + 1));
    auto bad = [&] { return Fail(NewError(fmt::format("redis: invalid {} number: {:?}", key, val))); };
    auto as_int = [&](int& out) {
      auto r = std::from_chars(val.data(), val.data() + val.size(), out);
      return r.ec == std::errc() && r.ptr == val.data() + val.size();
    };
    if (key == "db") {
      if (!as_int(o.db)) return bad();
    } else if (key == "pool_size") {
      if (!as_int(o.pool_size)) return bad();
    } else if (key == "max_retries") {
      if (!as_int(o.max_retries)) return bad();
    } else if (key == "dial_timeout" || key == "read_timeout" || key == "write_timeout") {
      auto d = ParseDuration(val);
      if (!d) return Fail(NewError(fmt::format("redis: invalid {} duration: {:?}", key, val)));
      (key == "dial_timeout" ? o.dial_timeout : key == "read_timeout" ? o.read_timeout : o.write_timeout) = *d;
    } else if (key == "skip_verify") {
      o.tls_skip_verify = val == "true" || val == "1";
    } else {
      return Fail(NewError(fmt::format("redis: unexpected option: {}", key)));
    }
  }
  return o;
}

Result<ClientPtr> NewClient(const InitParams& p) {
  if (!p.IsSingeRedis()) {
    return ClientPtr(std::make_shared<SentinelClient>(*p.Sentinel, p.TLSEnabled, p.TLSSkipVerify));
  }
  ServerOptions o;
  std::string_view addr = p.Addr;
  auto parts = std::count(addr.begin(), addr.end(), ':') + 1;
  if (!addr.starts_with("redis://") && !addr.starts_with("rediss://") && parts == 2) {
    auto c = addr.find(':');
    o.host = std::string(addr.substr(0, c));
    std::string_view port = addr.substr(c + 1);
    auto r = std::from_chars(port.data(), port.data() + port.size(), o.port);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size()) {
      return Fail(Errorf("failed init redis redis client: {}",
                         Errorf("failed init single redis config: {}",
                                Errorf("failed parse redis addr: {}",
                                       NewError(fmt::format("redis: invalid port in address: {:?}", std::string(port)))))));
    }
  } else {
    std::string url = p.Addr;
    if (p.TLSEnabled) {
      if (auto pos = url.find("redis://"); pos != std::string::npos) url.replace(pos, 8, "rediss://");
    }
    auto parsed = ParseURL(url);
    if (!parsed) {
      return Fail(Errorf("failed init redis redis client: {}",
                         Errorf("failed init single redis config: {}", Errorf("failed parse redis addr: {}", parsed.error()))));
    }
    o = *parsed;
  }
  o.pool_size = p.PoolSize > 0 ? p.PoolSize : o.pool_size;
  if (p.TLSEnabled) {
    o.tls = true;
    o.tls_skip_verify = p.TLSSkipVerify;
  }
  if (!p.Password.empty()) o.password = p.Password;
  return ClientPtr(std::make_shared<SingleClient>(std::move(o)));
}

Result<ClientPtr> InitRedisClient(const Context& ctx, const InitParams& params) {
  auto client = NewClient(params);
  if (!client) return client;
  auto pong = (*client)->Do(ctx, {"PING"});
  if (!pong) return Fail(Errorf("failed ping redis with error: {}", pong.error()));
  if (pong->type != Reply::Type::Status || pong->str != "PONG") {
    return Fail(NewError("failed ping redis, not got PONG response"));
  }
  return client;
}

std::string MakeRedisKeyFromParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace zc::redis
