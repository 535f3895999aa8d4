#include "common/httpclient/client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/url.hpp>

#include "common/curltls/curltls.h"
#include "common/fiber/fiber.h"
#include "common/log.h"
#include "common/strings.h"

namespace zc::httpclient {

std::string Request::Path() const {
  std::string_view u = url;
  size_t start = 0;
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
    // The authority ends at the first "/", "?" or "#"; a "/" after it belongs to the query.
    start = u.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos || u[start] != '/') return "/";
  }
  size_t end = u.find_first_of("?#", start);
  std::string_view raw = u.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (raw.empty()) return "/";
  auto decoded = http::Unescape(raw, false);
  return decoded ? *decoded : std::string(raw);
}

namespace {

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

// The sockets that libcurl wants watched, mirrored into an epoll set, and the time it wants to be
// called back: a fiber waits on the epoll descriptor, so a transfer yields its loop.
struct SocketWatch {
  int epfd = -1;
  std::optional<std::chrono::steady_clock::time_point> timer;

  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* w = static_cast<SocketWatch*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(w->epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (::epoll_ctl(w->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) ::epoll_ctl(w->epfd, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }
  static int OnTimer(CURLM*, long ms, void* user) {
    auto* w = static_cast<SocketWatch*>(user);
    if (ms < 0) {
      w->timer.reset();
    } else {
      w->timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
};

// An easy handle with the multi handle that drives it; the pair keeps its connections alive
// between requests.
struct Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  SocketWatch watch;
  // watch.epfd in the epoll set of the loop whose fibers wait on it, between their waits.
  fiber::FdWatch waits;
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    waits.Close();
    if (watch.epfd >= 0) ::close(watch.epfd);
  }
};

struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Exchange {
  using Clock = std::chrono::steady_clock;

  Response resp;
  bool in_head = true;  // until the end of the final head (not an interim 1xx one)
  io::Reader* reader = nullptr;
  int64_t left = 0;  // bytes of the streamed body still to send
  io::Writer* sink = nullptr;
  size_t max_body = 0;  // 0: no limit
  CURL* easy = nullptr;
  Error failed;  // of the reader or the sink
  // Request::stream_wait_limit where it applies (0: nowhere), from the exchange's start until the
  // head has come, then from the last bytes of the body taken.
  std::chrono::milliseconds wait_limit{0};
  Clock::time_point started, last_moved;

  void Moved() {
    if (wait_limit.count() > 0) last_moved = Clock::now();
  }
  // When the wait for the head, or the stall of the body, runs out.
  std::optional<Clock::time_point> WaitEnd() const {
    if (wait_limit.count() <= 0) return std::nullopt;
    return (in_head ? started : last_moved) + wait_limit;
  }
  Error WaitedOut() const {
    const Error& cause = ErrDeadlineExceeded();
    if (in_head) return WrapWithText(cause.Message() + " (Client.Timeout exceeded while awaiting headers)", {cause});
    return WrapWithText(fmt::format("{} (no byte of the answer's body for {})", cause.Message(), log::FormatDuration(wait_limit)),
                        {cause});
  }
};

// How a drive of a transfer stopped: it ended (with its own result), the request's context ended,
// or the wait for the head, or a stall of the body, ran out.
enum class Stop { kEnded, kCancelled, kWaitedOut };

// What an answer that is not a success keeps of its body when the body goes to a sink.
constexpr size_t kKeptErrorBody = 64 * 1024;

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->sink) {
    if (ex->max_body > 0 && size * n > ex->max_body - std::min(ex->max_body, ex->resp.body.size())) {
      ex->failed = Errorf("response body over {} bytes", ex->max_body);
      ex->resp.body.clear();
      return 0;  // ends the transfer
    }
    ex->resp.body.append(data, size * n);
    return size * n;
  }
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    ex->resp.body.append(data, std::min(size * n, kKeptErrorBody - std::min(kKeptErrorBody, ex->resp.body.size())));
    ex->Moved();
    return size * n;
  }
  if (Error err = ex->sink->Write(std::string_view(data, size * n))) {
    ex->failed = err;
    return 0;  // ends the transfer
  }
  ex->Moved();  // after the sink's write: the time it takes is not the peer's
  return size * n;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t want = std::min<size_t>(size * n, static_cast<size_t>(std::max<int64_t>(ex->left, 0)));
  if (want == 0) return 0;
  auto got = ex->reader->Read(buf, want);
  if (!got) {
    ex->failed = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    ex->failed = io::ErrUnexpectedEOF();
    return CURL_READFUNC_ABORT;
  }
  ex->left -= static_cast<int64_t>(*got);
  return *got;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->resp.header.Clear();  // a new head (after 100 Continue, say)
    return size * n;
  }
  if (line.empty()) {  // the end of a head: the answer's own, unless it was an interim one
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 199) {
      ex->in_head = false;
      ex->Moved();
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->resp.header.Add(name, value);
  return size * n;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts = {}) : opts_(opts) { GlobalInit(); }

  Result<Response> RoundTrip(const Request& req) override {
    if (auto err = req.ctx.Err(); err) return Fail(err);
    std::unique_ptr<Conn> conn = Take();
    if (!conn) return Fail(NewError("cannot create a libcurl handle"));
    auto result = Perform(*conn, req);
    Give(std::move(conn));
    return result;
  }

 private:
  std::unique_ptr<Conn> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    c->watch.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (!c->easy || !c->multi || c->watch.epfd < 0) return nullptr;
    c->waits.Watch(c->watch.epfd);
    curl_multi_setopt(c->multi, CURLMOPT_SOCKETFUNCTION, &SocketWatch::OnSocket);
    curl_multi_setopt(c->multi, CURLMOPT_SOCKETDATA, &c->watch);
    curl_multi_setopt(c->multi, CURLMOPT_TIMERFUNCTION, &SocketWatch::OnTimer);
    curl_multi_setopt(c->multi, CURLMOPT_TIMERDATA, &c->watch);
    return c;
  }

  void Give(std::unique_ptr<Conn> c) {
    curl_easy_reset(c->easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < 64) idle_.push_back(std::move(c));
  }

  Result<Response> Perform(Conn& c, const Request& req) {
    CURL* h = c.easy;
    Exchange ex;
    ex.reader = req.body_reader;
    ex.left = req.body_size;
    ex.sink = req.body_sink;
    ex.max_body = req.max_body_bytes;
    ex.easy = h;
    if (req.body_sink && req.stream_wait_limit.count() > 0) {
      ex.wait_limit = req.stream_wait_limit;
      ex.started = ex.last_moved = Exchange::Clock::now();
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (CURLcode rc = curltls::Apply(h); rc != CURLE_OK) return Fail(NewError(curl_easy_strerror(rc)));
    if (opts_.insecure_skip_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.body_reader) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_slist* headers = nullptr;
    bool has_ua = false, has_ct = false;
    for (const auto& f : req.header.Fields()) {
      std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
      headers = curl_slist_append(headers, line.c_str());
      has_ua = has_ua || http::EqualFold(f.name, "User-Agent");
      has_ct = has_ct || http::EqualFold(f.name, "Content-Type");
    }
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    if (!has_ct) headers = curl_slist_append(headers, "Content-Type:");  // no form type of its own
    if (!has_ua) headers = curl_slist_append(headers, "User-Agent: zarnex-http-client/1.1");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    auto deadline = req.ctx.Deadline();
    if (deadline) {
      // Rounded up: curl's limit must not end the transfer before the context's deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        curl_slist_free_all(headers);
        return Fail(ErrDeadlineExceeded());
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // The multi interface lets the end of the context wake the transfer at once.
    CURLM* m = c.multi;
    curl_multi_add_handle(m, h);
    // The callback may still be running on the cancelling thread after Reset; it reaches the
    // multi handle only through the waker, which is cleared before the handle goes back.
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    DoneRegistration reg = req.ctx.OnDone([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
    CURLcode code = CURLE_OK;
    Stop stop = Stop::kEnded;
    if (fiber::InFiber()) {
      stop = DriveInFiber(c, req.ctx, ex, code, errbuf);
    } else {
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          code = CURLE_FAILED_INIT;
          snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
          }
          break;
        }
        if (req.ctx.Done()) {
          stop = Stop::kCancelled;
          break;
        }
        std::chrono::milliseconds wait{1000};
        if (auto end = ex.WaitEnd()) {
          const auto now = Exchange::Clock::now();
          if (now >= *end) {
            stop = Stop::kWaitedOut;
            break;
          }
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
        }
        curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
    reg.Reset();
    {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    curl_multi_remove_handle(m, h);
    curl_slist_free_all(headers);

    if (stop == Stop::kCancelled || (code != CURLE_OK && req.ctx.Done())) {
      Error err = req.ctx.Err();
      return Fail(err ? err : ErrCanceled());
    }
    if (stop == Stop::kWaitedOut) return Fail(ex.WaitedOut());
    if (code != CURLE_OK && ex.failed) return Fail(ex.failed);
    if (code != CURLE_OK) {
      if (code == CURLE_OPERATION_TIMEDOUT && deadline) {
        // curl keeps time by a clock and a start of its own and may end the transfer a moment
        // before the deadline: the failure comes back once the context has ended too, so that a
        // caller that asks its context why (a time limit against another failure) is told so.
        const auto now = std::chrono::steady_clock::now();
        if (now < *deadline) (void)req.ctx.WaitFor(*deadline - now + std::chrono::milliseconds(1));
        return Fail(ErrDeadlineExceeded());
      }
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
      if (code == CURLE_COULDNT_CONNECT) return Fail(WrapWithText(std::move(text), {ErrCouldNotConnect()}));
      return Fail(NewError(std::move(text)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.resp.status_code = static_cast<int>(status);
    return std::move(ex.resp);
  }

  // Runs the transfer of c on libcurl's socket interface: the fiber waits on the epoll set of the
  // transfer's sockets (and libcurl's timer), so its loop serves other connections meanwhile.
  // code is the transfer's result when it ended.
  static Stop DriveInFiber(Conn& c, const Context& ctx, const Exchange& ex, CURLcode& code, char* errbuf) {
    CURLM* m = c.multi;
    int running = 0;
    auto act = [&](curl_socket_t s, int flags) {
      if (CURLMcode mc = curl_multi_socket_action(m, s, flags, &running); mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
        return false;
      }
      return true;
    };
    if (!act(CURL_SOCKET_TIMEOUT, 0)) return Stop::kEnded;
    for (;;) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          return Stop::kEnded;
        }
      }
      if (running == 0) return Stop::kEnded;
      if (ctx.Done()) return Stop::kCancelled;
      auto now = std::chrono::steady_clock::now();
      const auto end = ex.WaitEnd();
      if (end && now >= *end) return Stop::kWaitedOut;
      if (c.watch.timer && *c.watch.timer <= now) {
        c.watch.timer.reset();
        if (!act(CURL_SOCKET_TIMEOUT, 0)) return Stop::kEnded;
        continue;
      }
      auto until = now + std::chrono::seconds(1);
      if (c.watch.timer) until = std::min(until, *c.watch.timer);
      if (end) until = std::min(until, *end);
      auto ready = c.waits.Wait(fiber::kWaitRead, ctx, until);
      if (!ready) continue;  // the timer, the context or a failed wait: looked at above
      epoll_event events[16];
      int n = ::epoll_wait(c.watch.epfd, events, 16, 0);
      for (int i = 0; i < n; ++i) {
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        if (!act(events[i].data.fd, flags)) return Stop::kEnded;
      }
    }
  }

  TransportOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Go's url.Error operation: "Get", "Post", ...
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials, as Go's client drops them on a redirect to another host.
constexpr const char* kSensitiveHeaders[] = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                                             "Proxy-Authorization", "Proxy-Authenticate"};

// The host of an absolute URL in lower case, without port or brackets.
std::string HostName(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string host(u->host_address());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Go's isDomainOrSubdomain: sub is parent, or ends with "." + parent (names only, not addresses).
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string_view::npos) return false;  // an IPv6 address
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

Result<std::string> Resolve(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Fail(Errorf("failed to parse Location header \"{}\"", location));
  boost::urls::url out;
  auto r = boost::urls::resolve(*b, *ref, out);
  if (!r) return Fail(Errorf("failed to parse Location header \"{}\"", location));
  return std::string(out.buffer());
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = std::make_shared<CurlTransport>();
  return t;
}

std::shared_ptr<Transport> NewTransport(TransportOptions options) { return std::make_shared<CurlTransport>(options); }

Client::Client(ClientOptions options) : opts_(std::move(options)) {
  if (!opts_.transport) opts_.transport = DefaultTransport();
}

Result<Response> Client::Do(const Request& original) const {
  Request req = original;
  CancelFunc cancel;
  // A body streamed to a sink under its own wait limit is bounded by that limit instead.
  const bool waits_limited = original.body_sink && original.stream_wait_limit.count() > 0;
  if (opts_.timeout.count() > 0 && !waits_limited) {
    auto [ctx, c] = WithTimeout(original.ctx, opts_.timeout);
    req.ctx = ctx;
    cancel = c;
  }
  auto fail = [&](const Request& r, const Error& err) -> Result<Response> {
    if (cancel) cancel();
    // The URL as Go's client writes it in errors: without its password.
    const std::string url = RedactedURL(r.url);
    if (err == ErrDeadlineExceeded() && opts_.timeout.count() > 0 && !original.ctx.Done()) {
      return Fail(Errorf("{} \"{}\": {} (Client.Timeout exceeded while awaiting headers)", Op(r.method), url, err));
    }
    return Fail(Errorf("{} \"{}\": {}", Op(r.method), url, err));
  };
  // Credentials go only to the host they were meant for: a redirect to another host (one that is
  // neither it nor below it) drops them, and they stay dropped for the rest of the chain.
  const std::string initial_host = HostName(original.url);
  bool stripped = false;
  for (int hops = 0;; ++hops) {
    auto resp = opts_.transport->RoundTrip(req);
    if (!resp) return fail(req, resp.error());
    if (!opts_.follow_redirects || req.body_reader || req.body_sink || !IsRedirect(resp->status_code) ||
        !resp->header.Has("Location")) {
      if (cancel) cancel();
      return resp;
    }
    if (hops + 1 >= 10) return fail(req, NewError("stopped after 10 redirects"));
    auto next = Resolve(req.url, resp->header.Get("Location"));
    if (!next) return fail(req, next.error());
    if (resp->status_code <= 303 && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
      req.header.Del("Content-Length");
    }
    if (!stripped && !IsDomainOrSubdomain(HostName(*next), initial_host)) {
      for (const char* name : kSensitiveHeaders) req.header.Del(name);
      stripped = true;
    }
    req.url = std::move(*next);
  }
}

const Client& NoRedirectHTTPClient() {
  static const Client client(ClientOptions{.timeout = std::chrono::seconds(20), .follow_redirects = false, .transport = nullptr});
  return client;
}

Result<Response> DoHTTPWithClient(const Client& client, const Request& req) { return client.Do(req); }

Result<std::string> GetBodyRaw(const Result<Response>& resp) {
  if (!resp) return Fail(resp.error());
  return resp->body;
}

Error UnmarshalBody(const Result<Response>& resp, const BodyDecoder& decode) {
  auto body = GetBodyRaw(resp);
  if (!body) return body.error();
  return decode(*body);
}

Error DoHTTPJsonWithClient(const Client& client, const Request& req, const BodyDecoder& decode) {
  auto resp = DoHTTPWithClient(client, req);
  if (!resp) return NewError(fmt::format("error: '{}'", resp.error().Message()));
  int status = resp->status_code;
  if (status < 200 || status > 399) {
    auto body = GetBodyRaw(resp);
    std::string readErr = body ? "" : body.error().Message();
    return NewError(fmt::format("error: '{}', status: {}. errorBody: '{}'", readErr, status, body ? *body : ""));
  }
  if (decode) {
    if (auto err = UnmarshalBody(resp, decode); err) {
      return NewError(fmt::format("error: '{}', status: {}", err.Message(), status));
    }
  }
  return {};
}

// ---- generated REST clients ----

#define ZC_HTTP_ERROR(fn, text)                         \
  const Error& fn() {                                   \
    static const Error& e = *new Error(NewError(text)); \
    return e;                                           \
  }
ZC_HTTP_ERROR(ErrHTTPBadRequest, "bad request")
ZC_HTTP_ERROR(ErrHTTPUnauthorized, "unauthorized")
ZC_HTTP_ERROR(ErrHTTPForbidden, "forbidden")
ZC_HTTP_ERROR(ErrHTTPEntityNotFound, "entity not found")
ZC_HTTP_ERROR(ErrHTTPEntityStatusConflict, "entity status conflict")
ZC_HTTP_ERROR(ErrHTTPInternalError, "internal error")

const Error& ErrCouldNotConnect() {
  static const Error& e = *new Error(NewError("could not connect to the server"));
  return e;
}
#undef ZC_HTTP_ERROR

Error HandleErr(int status, std::string_view body) {
  const Error* kind = &ErrHTTPInternalError();
  switch (status) {
    case 400: kind = &ErrHTTPBadRequest(); break;
    case 401: kind = &ErrHTTPUnauthorized(); break;
    case 403: kind = &ErrHTTPForbidden(); break;
    case 404: kind = &ErrHTTPEntityNotFound(); break;
    case 409: kind = &ErrHTTPEntityStatusConflict(); break;
    default: break;
  }
  return Errorf("error {} status code: {}, body: {} ", *kind, status, body);
}

Error WrapRequestErr(std::string_view msg, const Error& err) {
  if (!err) return {};
  return Errorf("{}; error: {}", msg, err);
}

}  // namespace zc::httpclient
