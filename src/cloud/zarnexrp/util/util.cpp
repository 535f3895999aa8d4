/*
 * Gathers the helpers the proxy needs around its connections and HTTP exchanges: wrappers that
 * count bytes or put a deadline on each wait, a thread that watches a socket for its end, the
 * winding down of a stream, and functions over requests, answers, contexts and digests. A
 * taken-over HTTP connection goes through ConnFromHijacked, which reuses the counting wrapper to
 * feed the connection's own hook. Credentials and the device type travel in a Context under
 * private keys, so the functions that store them and those that read them must agree on key and
 * type.
 */
#include "cloud/zarnexrp/util/util.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/fiber/fiber.h"
#include "common/jwt/jwt.h"

namespace zc::zrp::util {

// ---- byte counting -------------------------------------------------------------------------------

namespace {

// Passes calls on to the wrapped connection and reports each read and write to m_ once it has
// returned. A failed read is reported too, as 0 bytes, so an implementation of RWMetrics must
// accept zero counts.
class MetricsConn final : public WrappedConn {
 public:
  MetricsConn(netconn::ConnPtr conn, std::shared_ptr<RWMetrics> m) : WrappedConn(std::move(conn)), m_(std::move(m)) {}
  using Conn::Write;
  bool YieldsFibers() const override { return conn_->YieldsFibers(); }
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = conn_->Read(buf, n);
    m_->CountReadBytes(r ? static_cast<int64_t>(*r) : 0);
    return r;
  }
  Result<size_t> ReadBuffers(std::span<const iovec> bufs) override {
    auto r = conn_->ReadBuffers(bufs);
    m_->CountReadBytes(r ? static_cast<int64_t>(*r) : 0);
    return r;
  }
  Error Write(std::string_view data, size_t* written) override {
    // A count of its own, because the caller may pass a null written while the metrics still need
    // the number.
    size_t w = 0;
    Error err = conn_->Write(data, &w);
    if (written) *written = w;
    // A write that succeeded counts in full; one that failed counts what got out before the error,
    // so 1000 bytes that broke off after 300 count as 300.
    m_->CountWrittenBytes(static_cast<int64_t>(err ? w : data.size()));
    return err;
  }
  Error WriteBuffers(std::span<const iovec> bufs) override {
    Error err = conn_->WriteBuffers(bufs);
    // WriteBuffers does not tell how much was sent before an error, so a failed call counts as 0.
    size_t n = 0;
    if (!err) {
      for (const auto& b : bufs) n += b.iov_len;
    }
    m_->CountWrittenBytes(static_cast<int64_t>(n));
    return err;
  }

 private:
  std::shared_ptr<RWMetrics> m_;
};

}  // namespace

netconn::ConnPtr NewMetricsConnWrapper(netconn::ConnPtr conn, std::shared_ptr<RWMetrics> metrics) {
  return std::make_shared<MetricsConn>(std::move(conn), std::move(metrics));
}

namespace {

// Hands the written counts to the hook of a taken-over connection; reads are not counted.
class WrittenCounter final : public RWMetrics {
 public:
  explicit WrittenCounter(std::function<void(size_t)> f) : f_(std::move(f)) {}
  void CountReadBytes(int64_t) override {}
  void CountWrittenBytes(int64_t n) override {
    // The metrics wrapper also reports zero counts, for instance for failed writes; the hook is
    // not called for those.
    if (n > 0) f_(static_cast<size_t>(n));
  }

 private:
  std::function<void(size_t)> f_;
};

}  // namespace

netconn::ConnPtr ConnFromHijacked(http::HijackedConn& h) {
  auto count = h.count_written;
  netconn::ConnPtr c = std::make_shared<netconn::TCPConn>(h.Release());
  // Without a hook the plain TCP connection is returned, and its reads and writes skip the extra
  // layer.
  if (count) c = NewMetricsConnWrapper(std::move(c), std::make_shared<WrittenCounter>(std::move(count)));
  return c;
}

// on_end runs at most once, on the watch's own thread. It must not destroy the watch, because the
// destructor joins that thread. The watch does not own fd: the caller keeps it open for as long as
// the watch lives.
HangUpWatch::HangUpWatch(int fd, std::function<void()> on_end) {
  if (fd < 0) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return;
  try {
    // The descriptors are captured by value, so the thread does not touch the object's members
    // while the constructor is still assigning thread_.
    thread_ = std::thread([fd, wake = wake_, on_end = std::move(on_end)] {
      // Only the end is asked for: bytes that come do not wake the watch.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The wake-up is looked at before the socket: when the watch is being destroyed just as
        // the connection ends, the thread leaves without calling on_end.
        if (n < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          on_end();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the connection goes unwatched, as before the watch.
    ::close(wake_);
    // Tells the destructor that there is neither a thread to join nor a descriptor to close.
    wake_ = -1;
  }
}

HangUpWatch::~HangUpWatch() {
  if (wake_ < 0) return;
  // Adding 1 to the eventfd makes it readable, which ends the thread's endless poll.
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Joined before wake_ is closed, or the thread could still be polling a descriptor number that
  // is already closed or in use for something else.
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
}

// ---- idle limit ----------------------------------------------------------------------------------

Error ConnWrapperWithTimeouts::moveDeadline() {
  // Picks the earlier of now + timeout_ and limit_: with a time-out of 60 s and a limit 10 s away,
  // the wait ends after 10 s. The lock covers SetDeadline as well, so a deadline worked out from
  // an old limit cannot overwrite one that LimitTo has just set.
  std::lock_guard lk(limit_mu_);
  netconn::Deadline d = netconn::Clock::now() + timeout_;
  if (limit_ != netconn::kNoDeadline && limit_ < d) d = limit_;
  return conn_->SetDeadline(d);
}

void ConnWrapperWithTimeouts::LimitTo(netconn::Deadline t) {
  std::lock_guard lk(limit_mu_);
  // Later reads and writes no longer push the deadline past t. Passing kNoDeadline lifts the
  // limit, and the next read or write sets the idle deadline again.
  limit_ = t;
  (void)conn_->SetDeadline(t);
}

Result<size_t> ConnWrapperWithTimeouts::Read(char* buf, size_t n) {
  if (auto err = moveDeadline(); err) return Fail(Errorf("set read deadline error: {}", err));
  auto r = conn_->Read(buf, n);
  // Only a time-out is given the connection's description; other errors, and the end of the data,
  // pass through unchanged.
  if (!r && netconn::IsTimeout(r.error())) return Fail(Errorf("conn [{}] read timeout error: {}", desc_, r.error()));
  return r;
}

Error ConnWrapperWithTimeouts::Write(std::string_view data, size_t* written) {
  if (auto err = moveDeadline(); err) return Errorf("set write deadline error: {}", err);
  Error err = conn_->Write(data, written);
  if (err && netconn::IsTimeout(err)) return Errorf("conn [{}] write timeout error: {}", desc_, err);
  return err;
}

// ---- the end of a stream -------------------------------------------------------------------------

void EndStream(netconn::Conn& stream, netconn::Deadline until, size_t max_bytes) {
  (void)stream.CloseWrite();
  (void)stream.SetReadDeadline(until);
  // Scratch space: what is read into it is thrown away, only its length counts.
  std::string buf(16 * 1024, '\0');
  size_t dropped = 0;
  bool dropping = false;  // the stream drops what still comes, unread
  for (;;) {
    if (!dropping && dropped >= max_bytes) {
      // Enough read for nobody: the site may send what room it still has, which the stream
      // drops as it comes, and its end (or the reset) is awaited.
      if (!stream.DropReads()) break;
      dropping = true;
    }
    // Asks for no more than is left of max_bytes: with 20000 allowed, the first read takes up to
    // 16384 and, if that came whole, the next up to 3616. Once dropping, the allowance is used up
    // and the subtraction could wrap around, so the full buffer size is used.
    auto n = stream.Read(buf.data(), dropping ? buf.size() : std::min(buf.size(), max_bytes - dropped));
    // Our side was closed for writing at the start, so with the peer's end both directions are
    // done and no Abort is needed.
    if (n && *n == 0) return;  // the site's end too: the stream is closed
    if (!n) {
      // Reset by the agent, or gone with its session (or closed for good here): nothing comes.
      if (!netconn::IsTimeout(n.error())) return;
      // The time is up and the peer has not ended its side, so the stream is aborted below.
      break;
    }
    dropped += *n;
  }
  // The site's agent has until then to take what was written; a stream that ended meanwhile is
  // not reset.
  (void)fiber::SleepUntil(until);
  (void)stream.Abort();
}

// ---- raw HTTP ------------------------------------------------------------------------------------

std::string WriteResp(int status, std::string_view body) {
  // Content-Length is the size of body in bytes, not characters, so a UTF-8 body is framed
  // correctly; an empty body gives 0.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: {}\r\n\r\n{}",
                     status, http::StatusText(status), body.size(), body);
}

std::string WriteReq(const RawRequest& r) {
  // An empty path becomes "/", since a request line needs a target. The query is stored without
  // its "?", which is added only when there is one.
  std::string out = r.method + " " + (r.path.empty() ? std::string("/") : r.path);
  if (!r.raw_query.empty()) out += "?" + r.raw_query;
  out += " HTTP/1.1\r\n";
  std::vector<std::string_view> seen;
  for (const auto& f : r.header.Fields()) {
    // Of fields that share a name, in whatever letter case, only the first is written: "X-A: 1"
    // followed by "x-a: 2" sends just "X-A: 1".
    bool dup = std::any_of(seen.begin(), seen.end(), [&](std::string_view s) { return http::EqualFold(s, f.name); });
    if (dup) continue;
    seen.push_back(f.name);
    out += f.name + ": " + f.value + "\r\n";
  }
  out += "\r\n";
  return out;
}

// ---- tokens --------------------------------------------------------------------------------------

std::string ExtractBearerToken(const http::Request& r) {
  std::string_view v = r.header.Get("Authorization");
  // The seven characters compared include the space, so "Bearer abc" gives "abc". A missing header
  // and another scheme both give an empty string.
  if (v.size() < 7 || v.substr(0, 7) != "Bearer ") return "";
  return std::string(v.substr(7));
}

// Decodes only the middle part of the token and takes the user's number from it; the signature is
// not looked at here. Whatever cannot be read gives an empty string, so callers see one kind of
// failure.
std::string ExtractUserIDFromToken(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return "";
  size_t b = token.find('.', a + 1);
  // Exactly two dots are required: "a.b.c" has the payload "b", while "a.b" and "a.b.c.d" are
  // refused.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return "";
  std::string_view payload = token.substr(a + 1, b - a - 1);
  // JWT parts are base64url without padding, so a "=" means this is not one.
  if (payload.find('=') != std::string_view::npos) return "";
  auto decoded = jwt::Base64URLDecode(payload);
  if (!decoded) return "";
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Bounds the nesting the parser follows, so a deeply nested payload ends in a parse error and an
  // empty result.
  opts.max_depth = 64;
  auto v = boostjson::Parse(*decoded, ec, opts);
  if (ec || !v.is_object()) return "";
  const boost::json::value* found = nullptr;
  for (const auto& kv : v.as_object()) {
    // The exact spelling wins wherever it stands; failing that, the first key that differs only in
    // letter case is used. {"userid":1,"UserID":2} gives 2, and {"userid":1,"USERID":3} gives 1.
    if (kv.key() == "UserID") {
      found = &kv.value();
      break;
    }
    if (!found && http::EqualFold(kv.key(), "UserID")) found = &kv.value();
  }
  if (found == nullptr) return "";
  if (found->is_int64()) return std::to_string(found->as_int64());
  // A number above INT64_MAX is refused, not wrapped to a negative one.
  if (found->is_uint64() && found->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return std::to_string(found->as_uint64());
  }
  if (found->is_double()) {
    double d = found->as_double();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  // Values that are not numbers end here as well, so a UserID given as the string "42" yields
  // nothing.
  return "";
}

// ---- classifiers ---------------------------------------------------------------------------------

bool HeaderContains(const http::Request& r, std::string_view name, std::string_view token) {
  // A list field may come on several lines: together they are one list.
  for (std::string_view v : r.header.Values(name)) {
    while (true) {
      size_t c = v.find(',');
      // With no comma left, c is npos and the piece is the whole rest. "keep-alive, Upgrade" is
      // tried as "keep-alive" and then, trimmed, as "Upgrade", which matches the token "upgrade".
      std::string_view piece = v.substr(0, c);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (http::EqualFold(piece, token)) return true;
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
  }
  return false;
}

bool IsWebSocketRequest(const http::Request& r) {
  // Both fields are needed. Each is searched as a list, because Connection often names other
  // options beside upgrade.
  return HeaderContains(r, "Connection", "upgrade") && HeaderContains(r, "Upgrade", "websocket");
}

bool IsRTSPOverHTTPRequest(const http::Request& r) {
  // Either mark is enough: a session cookie that is not empty, or the tunnelled content type.
  return !r.header.Get("x-sessioncookie").empty() || HeaderContains(r, "Content-Type", "application/x-rtsp-tunnelled");
}

// ---- canned answers ------------------------------------------------------------------------------

namespace {

void Plain(http::ResponseWriter& w, int status, std::string_view body) {
  // A content type already set on w is kept. This has to come before WriteHeader, which sends the
  // headers.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// The host of an absolute-form target ("http://h/x"), empty for the origin form.
std::string URLHost(const http::Request& r) {
  std::string_view t = r.target;
  size_t p = t.find("://");
  if (p == std::string_view::npos || t.front() == '/') return "";
  t.remove_prefix(p + 3);
  return std::string(t.substr(0, t.find_first_of("/?#")));
}

void ResponseRequestNotAuthenticated(http::ResponseWriter& w, const http::Request& r) {
  Plain(w, 401, fmt::format("User not authorized to have access to this url {}", URLHost(r)));
}
void ResponseRequestForbidden(http::ResponseWriter& w, const http::Request& r) {
  Plain(w, 403, fmt::format("User has no valid permissions to access this url {}", URLHost(r)));
}
void ResponseConnKeyNotFound(http::ResponseWriter& w) { Plain(w, 404, "Conn key not found in request"); }
void ResponseProxyNotFound(http::ResponseWriter& w, std::string_view conn_key) {
  Plain(w, 404, fmt::format("Proxy with key {} not found", conn_key));
}
void ResponseInternalServerError(http::ResponseWriter& w, const Error& err) { Plain(w, 500, err.Message()); }
void ResponseUnexpectedDisconnection(http::ResponseWriter& w) { Plain(w, 503, "Unexpected disconnection"); }

// ---- request-context values ----------------------------------------------------------------------

namespace {
// Keys no other part of the system uses: they start with a NUL byte.
const std::string kLoginKey("\0zrp.ctx.0", 10);
// The length is passed because a plain C string would end at the leading NUL, which would make all
// these keys the same empty string. It counts the NUL: one byte and nine characters.
const std::string kPasswordKey("\0zrp.ctx.1", 10);
const std::string kTokenKey("\0zrp.ctx.3", 10);
const std::string kDeviceTypeKey("\0zrp.ctx.5", 10);
}  // namespace

Context WithZNCredentials(const Context& ctx, const std::string& login, const std::string& password,
                          const std::string& token) {
  // Each WithValue gives a new context on top of the last, so the caller's ctx stays as it was and
  // the returned one must be used.
  return ctx.WithValue(kLoginKey, login).WithValue(kPasswordKey, password).WithValue(kTokenKey, token);
}

Context WithDeviceType(const Context& ctx, int64_t device_type) { return ctx.WithValue(kDeviceTypeKey, device_type); }

std::pair<std::string, std::string> GetZnCredentials(const Context& ctx) {
  const auto* l = ctx.ValueAs<std::string>(kLoginKey);
  const auto* p = ctx.ValueAs<std::string>(kPasswordKey);
  // Both or neither: a login without its password counts as no credentials. The strings are
  // returned as copies, so they may outlive ctx.
  if (l == nullptr || p == nullptr) return {};
  return {*l, *p};
}

std::string GetZnAuthToken(const Context& ctx) {
  const auto* t = ctx.ValueAs<std::string>(kTokenKey);
  return t ? *t : std::string();
}

int64_t GetDeviceType(const Context& ctx) {
  // Must ask for the same type that WithDeviceType stores, int64_t. A stored 0 looks the same to
  // the caller as no device type at all.
  const auto* d = ctx.ValueAs<int64_t>(kDeviceTypeKey);
  return d ? *d : 0;
}

// ---- digests -------------------------------------------------------------------------------------

namespace {
// The digest of data in hex. The algorithm is fetched from the provider once, and each thread
// keeps a context of its own, so that a digest per request costs neither the implicit fetch (a
// lookup under the library's lock) nor a context's allocation.
enum class Algorithm { kMD5, kSHA256 };

std::string Digest(Algorithm a, std::string_view data) {
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  // Made on a thread's first digest and freed when the thread ends. No lock is needed, since
  // threads do not share it.
  thread_local Ctx ctx;
  // Fetched once, under C++'s guard for static locals, and kept for the life of the process. A
  // failed fetch stays null, and each digest then takes the fallback below.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = a == Algorithm::kMD5 ? md5 : sha256;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The init call starts the context afresh, so nothing of the thread's previous digest, finished
  // or not, enters this one.
  if (md == nullptr || ctx.ctx == nullptr || EVP_DigestInit_ex2(ctx.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.ctx, out, &n) != 1) {
    // Never expected; the one-call form as before.
    EVP_Digest(data.data(), data.size(), out, &n, a == Algorithm::kMD5 ? EVP_md5() : EVP_sha256(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Two hex digits for each byte: MD5's 16 bytes give 32 characters, SHA-256's 32 give 64.
  s.resize(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // The high four bits come first: the byte 0xAF has 10 and 15, written "af".
    s[2 * i] = kHex[out[i] >> 4];
    s[2 * i + 1] = kHex[out[i] & 15];
  }
  return s;
}
}  // namespace

std::string SHA256Hex(std::string_view data) { return Digest(Algorithm::kSHA256, data); }
std::string MD5Hex(std::string_view data) { return Digest(Algorithm::kMD5, data); }

}  // namespace zc::zrp::util
