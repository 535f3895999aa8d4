#include "common/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/cores.h"
#include "common/fiber/fiber.h"
#include "common/fiber/loop.h"
#include "common/http/abort.h"
#include "common/http/router.h"
#include "common/http/target.h"
#include "common/tasks/worker_pool.h"

namespace zc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

thread_local bool on_event_loop = false;
struct Loop;
thread_local Loop* current_loop = nullptr;

// Responses above this size while the handler still runs leave in chunks instead of piling up.
constexpr size_t kStreamThreshold = 256 * 1024;
// A fiber's piece of a plain body at least this large is written from the handler's buffer.
constexpr size_t kDirectThreshold = 16 * 1024;
// What a closing connection reads and drops so that the client sees our answer, not a reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
// Room read at once, and buffers kept between requests up to this size.
constexpr size_t kReadChunk = 4096;
// Room read at once while a streamed body arrives.
constexpr size_t kStreamReadChunk = 64 * 1024;
constexpr size_t kKeepBuffer = 64 * 1024;
// Closed connections after which their memory is given back to the system.
constexpr size_t kTrimAfterClosed = 1000;
constexpr Clock::time_point kNever = Clock::time_point::max();
// A body takes its budget in steps of this much, so that a large one costs few atomic updates.
constexpr size_t kBudgetStep = 64 * 1024;

// What one request's body holds of the servers' body budget; given back when the request ends.
struct BodyHold {
  BodyBudget* budget = nullptr;
  size_t taken = 0;

  // Holds at least total bytes; false when the budget has no room for them.
  bool Ensure(size_t total) {
    if (total <= taken) return true;
    const size_t need = total - taken;
    size_t want = std::max(need, kBudgetStep);
    if (!budget->TryTake(want)) {
      want = need;
      if (!budget->TryTake(want)) return false;
    }
    taken += want;
    return true;
  }
  void Release() {
    if (taken > 0) budget->Give(taken);
    taken = 0;
  }
};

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

// The read buffers of a thread's connections between their requests. An idle connection holds
// no buffer, so each request of a keep-alive connection takes one and gives it back after its
// answer: to a few kept per thread instead of the allocator, so that the steady round of requests
// neither allocates nor frees a block of that size (an allocation that large also has the
// allocator sort its freed small blocks first).
constexpr size_t kKeptReadBuffers = 16;
// Trivially destructible, so that it stays usable while the thread ends (a connection may be
// destroyed after the thread's other thread-local objects, by a loop that ends at exit).
struct KeptReadBuffers {
  void* free[kKeptReadBuffers];
  size_t count;
  bool closed;  // the thread is ending: blocks go straight back to the allocator
};
thread_local KeptReadBuffers tl_read_buffers{};
// Gives the kept blocks back when the thread ends; made (its destructor registered) on the
// thread's first kept block.
struct KeptReadBuffersRelease {
  bool made = false;
  ~KeptReadBuffersRelease() {
    for (size_t i = 0; i < tl_read_buffers.count; ++i) ::operator delete(tl_read_buffers.free[i]);
    tl_read_buffers.count = 0;
    tl_read_buffers.closed = true;
  }
};
thread_local KeptReadBuffersRelease tl_read_buffers_release;

template <class T>
struct ReadBufferAlloc {
  using value_type = T;

  ReadBufferAlloc() = default;
  template <class U>
  ReadBufferAlloc(const ReadBufferAlloc<U>&) {}

  T* allocate(size_t n) {
    KeptReadBuffers& kept = tl_read_buffers;
    if (n * sizeof(T) == kReadChunk && kept.count > 0) return static_cast<T*>(kept.free[--kept.count]);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    KeptReadBuffers& kept = tl_read_buffers;
    if (n * sizeof(T) == kReadChunk && !kept.closed && kept.count < kKeptReadBuffers) {
      tl_read_buffers_release.made = true;  // its destructor gives them back
      kept.free[kept.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  friend bool operator==(const ReadBufferAlloc&, const ReadBufferAlloc&) { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAlloc<char>>;

template <class S>
void ReleaseIfLarge(S& s) {
  if (s.capacity() > kKeepBuffer) {
    S().swap(s);
  } else {
    s.clear();
  }
}

// The body of a request on a streamed route, between the connection's loop, which puts bytes in
// as they arrive, and the handler on the pool, which reads them. It holds at most `capacity`
// bytes: a put that does not fit marks it paused, and the read that frees half of it calls
// `resume` (which has the loop read the socket again).
class BodyPipe final : public io::Reader {
 public:
  explicit BodyPipe(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}

  // Set by the loop before the handler starts.
  std::function<void()> resume;
  std::function<void()> on_first_read;

  // Loop: takes what fits of data; returns how much.
  size_t Put(std::string_view data) {
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = std::min(data.size(), cap_ - size_);
      if (!ring_ && n > 0) ring_ = std::make_unique<char[]>(cap_);  // a request without a body needs none
      size_t tail = (head_ + size_) % cap_;
      size_t first = std::min(n, cap_ - tail);
      std::memcpy(ring_.get() + tail, data.data(), first);
      std::memcpy(ring_.get(), data.data() + first, n - first);
      size_ += n;
      if (n < data.size()) paused_ = true;
    }
    if (n > 0) cv_.notify_one();
    return n;
  }
  // Loop: the whole body is in.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Loop: the body ends early; reads fail with err once the bytes put before are taken.
  void Abort(Error err) {
    {
      std::lock_guard lock(mu_);
      if (done_ || err_) return;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }
  // Whether the whole body arrived.
  bool Complete() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!first_read_) {
      first_read_ = true;
      if (on_first_read) on_first_read();
    }
    if (n == 0) return size_t{0};
    bool wake_loop = false;
    size_t got;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return size_ > 0 || done_ || err_; });
      if (size_ == 0) {
        if (err_) return Fail(err_);
        return size_t{0};
      }
      got = std::min(n, size_);
      size_t first = std::min(got, cap_ - head_);
      std::memcpy(buf, ring_.get() + head_, first);
      std::memcpy(buf + first, ring_.get(), got - first);
      head_ = (head_ + got) % cap_;
      size_ -= got;
      if (size_ == 0) head_ = 0;
      if (paused_ && cap_ - size_ >= cap_ / 2) {
        paused_ = false;
        wake_loop = true;
      }
    }
    if (wake_loop && resume) resume();
    return got;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<char[]> ring_;  // under mu_
  const size_t cap_;
  size_t head_ = 0;  // under mu_, as are the next four
  size_t size_ = 0;
  bool paused_ = false;
  bool done_ = false;
  Error err_;
  bool first_read_ = false;  // the reader's thread
};

// Fills a Request straight from the parser's callbacks: no intermediate message. The body goes
// into the request (at most body_limit bytes) or, once on_head chose so, into a pipe.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, std::function<void(error_code&)> on_head) : r_(r), on_head_(std::move(on_head)) {}
  bool expect_continue = false;
  size_t whole_body_limit = SIZE_MAX;
  BodyPipe* pipe = nullptr;
  BodyHold* hold = nullptr;  // the budget a whole body's bytes are counted against

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    r_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
    // The trailer of a streamed body is dropped: its handler reads the header meanwhile.
    if (pipe) return;
    std::string_view n(name.data(), name.size());
    std::string_view v(value.data(), value.size());
    // Framing a proxy behind this server could read otherwise is refused (400): a second
    // Content-Length (also an equal one), and a Transfer-Encoding other than one "chunked".
    if (f == bhttp::field::content_length) {
      if (content_length_seen_) {
        ec = bhttp::error::bad_content_length;
        return;
      }
      content_length_seen_ = true;
    } else if (f == bhttp::field::transfer_encoding) {
      if (transfer_encoding_seen_ || !EqualFold(TrimOWS(v), "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      transfer_encoding_seen_ = true;
    }
    r_.header.Add(n, v);
    if (f == bhttp::field::host && !host_seen_) {
      r_.host.assign(v);
      host_seen_ = true;
    } else if (f == bhttp::field::expect && EqualFold(v, "100-continue")) {
      expect_continue = true;
    }
  }
  void on_header_impl(error_code& ec) override { on_head_(ec); }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The length is within the body limit already; reserve no more than a modest piece of it, as
    // a client may announce much and send little.
    if (length && !pipe) r_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Take(beast::string_view body, error_code& ec) {
    if (pipe) {
      // A full pipe stops the parser (need_buffer) until the handler has read.
      size_t n = pipe->Put({body.data(), body.size()});
      if (n == 0 && !body.empty()) ec = bhttp::error::need_buffer;
      return n;
    }
    if (body.size() > whole_body_limit - r_.body.size()) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (hold && !hold->Ensure(r_.body.size() + body.size())) {
      ec = asio::error::no_buffer_space;  // answered 503
      return 0;
    }
    r_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& r_;
  static std::string_view TrimOWS(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }

  std::function<void(error_code&)> on_head_;
  bool host_seen_ = false;
  bool content_length_seen_ = false;
  bool transfer_encoding_seen_ = false;
};

// Looks for a header line continued on the next (obs-fold), which this server refuses rather than
// join, in the head at the start of data, from `scanned` on (bytes before it were looked at
// already; SIZE_MAX once the head's end was seen).
bool HeadHasFoldedLine(std::string_view data, size_t& scanned) {
  if (scanned == SIZE_MAX) return false;
  for (size_t i = scanned; i + 1 < data.size(); ++i) {
    if (data[i] != '\n') continue;
    const char next = data[i + 1];
    if (next == ' ' || next == '\t') return true;
    if (next == '\r' || next == '\n') {
      scanned = SIZE_MAX;
      return false;
    }
  }
  scanned = data.empty() ? 0 : data.size() - 1;
  return false;
}

class Conn;
class ConnWriter;

}  // namespace

struct Server::Impl {
  // Finds the chain of a request and whether it may block.
  std::function<const RouteHandler&(Request&)> route;
  ServerOptions opt;
  std::shared_ptr<BodyBudget> budget;  // opt.body_budget or the process's
  std::shared_ptr<tasks::WorkerPool> pool;
  std::vector<std::unique_ptr<Loop>> loops;  // made at construction, run by Serve
  std::optional<tcp::acceptor> acceptor;     // on the first loop
  std::optional<asio::steady_timer> accept_retry;
  size_t next_loop = 0;  // the first loop's thread only
  zc::Context base_ctx;
  zc::CancelFunc cancel_base;
  Clock::duration sweep_period{};
  bool v6 = false;  // the listener's family, which accepted sockets share

  mutable std::mutex mu;
  std::condition_variable cv;  // connections closed, blocking handlers done, Serve left
  std::atomic<size_t> open{0};     // connections counted for Shutdown
  std::atomic<size_t> in_pool{0};  // connections whose threaded handler is queued or running
  std::atomic<size_t> fibers{0};   // requests running as fibers, on every loop
  // The most connections open since memory was last given back to the system (the first
  // loop's thread): once many of them have closed, the allocator returns its free pages.
  std::atomic<size_t> trim_mark{0};
  std::string bound_addr;
  uint16_t bound_port = 0;
  bool listening = false;
  bool serving = false;  // under mu
  bool loops_stopping = false;  // under mu: the loops were told to stop
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::thread watchdog;
  std::atomic<bool> watchdog_stop{false};

  Impl(std::function<const RouteHandler&(Request&)> r, ServerOptions o);
  ~Impl();

  void StartAccept();
  void OnAcceptable();
  void StartConn(Loop& loop, int fd, std::string remote);
  // Posts fn to every loop (runs it here when the loops do not run) and waits for it, or 2 s.
  void OnEveryLoop(const std::function<void(Loop&)>& fn);
  void StopLoops();
  void Watch();

  void ConnClosed() {
    if (open.fetch_sub(1) == 1 && shutting_down) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  // Once kTrimAfterClosed connections have closed since the most that were open, the freed
  // memory of their buffers goes back to the system (malloc_trim on the handler pool: it walks
  // every arena of the allocator).
  void TrimAfterCloses() {
    const size_t now_open = open.load(std::memory_order_relaxed);
    const size_t mark = trim_mark.load(std::memory_order_relaxed);
    if (mark < now_open + kTrimAfterClosed || !pool) return;
    trim_mark.store(now_open, std::memory_order_relaxed);
    (void)pool->TrySubmit([] { ::malloc_trim(0); });
  }
  // The last thing a blocking task does with the server: after it the server may be gone, so
  // nobody is notified (the destructor looks every few milliseconds).
  void PoolTaskDone() { in_pool.fetch_sub(1); }
};

namespace {

struct Loop final : fiber::Observer {
  explicit Loop(Server::Impl& s)
      : srv(s), ioc(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO), sweep(ioc),
        fibers(ioc, {.stack_bytes = s.opt.fiber_stack_bytes}), epoll_fd(fibers.EventSet()) {
    if (s.opt.inline_watchdog.count() > 0) fibers.SetObserver(this);
  }

  int Epoll() const { return epoll_fd; }

  Server::Impl& srv;
  asio::io_context ioc;
  asio::steady_timer sweep;
  // The fibers of blocking routes; destroyed before the io_context, once none is alive.
  fiber::Loop fibers;
  // The loop's own epoll set (the fibers' set, which also holds the descriptors their requests
  // wait on): every connection's socket is in it, edge-triggered, from its start to its close,
  // and the loop waits on the set as one descriptor of Asio's reactor. So a connection leaves
  // nothing behind when it closes (Asio's reactor keeps a record for every descriptor it ever
  // watched at once, for its next sockets, and those records would pin the pages of the closed
  // connections' memory), and one wait per turn of the loop serves the connections and the
  // fibers' database and Redis sockets alike.
  const int epoll_fd;
  bool stopping = false;  // the loop's thread: it ends once its last fiber has
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Conn* conns = nullptr;  // the loop's connections, linked through Conn::prev/next
  std::thread thread;
  bool running = false;  // under srv.mu

  // Connections whose blocking handler has ended, handed back by the pool. One drain is posted
  // for however many arrive meanwhile.
  std::mutex done_mu;
  std::vector<std::shared_ptr<Conn>> done;  // under done_mu
  bool drain_posted = false;                // under done_mu
  std::vector<std::shared_ptr<Conn>> draining;

  // For the watchdog: since when the inline handler or the fiber now running holds the loop
  // (0: neither), and its route.
  std::atomic<int64_t> inline_since{0};
  std::mutex watch_mu;
  std::string watch_route;
  bool watch_fiber = false;
  bool watch_reported = false;

  // fiber::Observer, set while the watchdog runs.
  void Resumed(fiber::Task* task) override;
  void Suspended(fiber::Task*) override { inline_since.store(0); }
  // Ends the loop now, or once its last fiber has ended.
  void StopWhenIdle() {
    stopping = true;
    if (fibers.Live() == 0) ioc.stop();
  }

  void Add(Conn* c);
  void Remove(Conn* c);
  void Sweep();
  void ScheduleSweep();
  void CloseAll();
  void CloseIdle();
  // From the pool: the connection's handler has ended.
  void HandBack(std::shared_ptr<Conn> c);
  void DrainDone();
};

// Where a request's chain runs (see RouteHandler).
enum class Place { Inline, Fiber, Pool };

// One connection, owned by its loop: everything but a threaded handler's run happens on the
// loop's thread.
class Conn final : public std::enable_shared_from_this<Conn>, public tasks::WorkerPool::Task, public fiber::EventSink {
 public:
  Conn(Loop& loop, int fd, std::string remote);
  ~Conn();

  void Start();
  void Close();
  // The loop's epoll set reports events of the socket.
  void OnEvents(uint32_t events) override;
  void CloseIfIdle() {
    if (phase_ == Phase::Idle) Close();
  }
  void CheckDeadline(Clock::time_point now) {
    if (stream_ && parser_ && !stream_waiting_ && now >= stream_deadline_) {
      stream_->Abort(NewError("http: request body: no bytes within the read time-out"));
      return Close();
    }
    if (now >= deadline_ || (writing_ && now >= write_deadline_)) Close();
  }

  // On the pool: runs the route's chain.
  void Run() noexcept override;
  // Back on the loop after Run.
  void AfterPool();
  // In the connection's fiber: runs the route's chain; then, on the loop, the answer goes out.
  void RunFiber();
  void FiberDone();
  // The client has gone (or the connection was closed) while the request's fiber runs: its
  // context ends and the fiber is woken to see it.
  void CancelRequest();
  const std::string& WatchName() const { return watch_name_; }

  // The fiber of a blocking route's request.
  struct FiberRun final : fiber::Task {
    explicit FiberRun(Conn* c) : conn(c) {}
    void Run() override { conn->RunFiber(); }
    void Done() noexcept override { conn->FiberDone(); }
    Conn* conn;
  };

  Conn* prev = nullptr;
  Conn* next = nullptr;

 private:
  friend class ConnWriter;
  enum class Phase { Idle, Head, Body, Handler, Write, Linger, Closed };

  void SetPhase(Phase p, std::chrono::milliseconds timeout) {
    phase_ = p;
    deadline_ = timeout.count() > 0 ? Clock::now() + timeout : kNever;
  }
  void SetPhase(Phase p) {
    phase_ = p;
    deadline_ = kNever;
  }

  // Asks for the socket's next bytes: OnRead gets them once they are there.
  void Read();
  // Does what waits on the socket and can go on now (a read, a write, the watch of the client).
  void RunIo();
  // Has RunIo run from the loop soon (the socket is ready already: no event will say so again).
  void PostIo();
  // Reads what the socket has: an idle connection takes its read buffer only now.
  void ReadNow();
  void OnRead(const error_code& ec, size_t n);
  // Gives back the buffers of an idle connection; its next request takes them again.
  void ReleaseIdleMemory();
  void Parse();
  // The parser read the request head: finds the route, checks the head and where the body goes.
  void OnHead(error_code& ec);
  // Whether the route's head check lets the request send its body.
  bool PassesHeadCheck();
  // Whether the streamed route runs this request (which has no body) as a fiber.
  bool AcceptsFiber();
  // The head check refused a request with a body: its chain runs without it.
  void DispatchWithheld();
  // Whether the matched route answers a body over its own limit itself.
  bool AnswersOverLimit() const { return chain_ && chain_->answers_over_limit && chain_->max_body_bytes > 0 && !stream_; }
  // A streamed body's handler has made room, or asks for the interim 100 answer.
  void ResumeBody();
  void SendContinue();
  void Dispatch();
  void StartFiber();
  // While the request's fiber runs: notices a client that closes its side.
  void WatchClient();
  void RunInline(const RouteHandler& chain);
  // Sends or queues what the handler left, on the loop, and goes on with the connection.
  void FinishOnLoop();
  void RunChain(const RouteHandler& chain);
  void AfterHandler(bool keep);
  void Next();
  void Reject(int status);
  void LingerClose();
  void Drain();

  // Loop thread: queues bytes for the socket and sends what it takes at once.
  void Send(std::string_view bytes);
  // The same for several pieces, sent together (one system call while the socket takes them).
  void SendBuffers(std::span<const iovec> pieces);
  void StartWrite();
  // Sends what wbuf_ still holds while the socket takes it; false when it failed (and closed).
  bool SendPending();
  void OnWritten(const error_code& ec);
  // While the request's fiber runs: the socket became readable; has the client gone?
  void CheckClient();

  // Pool thread: has the loop send bytes and waits until they are written (or the connection
  // ends). False when they could not be written.
  // Hands bytes to the loop from the handler pool and waits until they are written, or with
  // !wait_all only until the bytes handed over before them are (the next piece is prepared
  // while this one leaves). False when the connection ended first.
  bool SendFromPool(std::string bytes, bool wait_all);
  // Waits until everything handed over from the pool is written.
  bool WaitSentFromPool();
  // On the loop: bytes of pool send seq.
  void SendPooled(std::string&& bytes, uint64_t seq);
  void NotifySent(uint64_t seq);
  // Takes the socket away from the loop (blocking mode); on the loop thread or from the pool.
  Result<int> Release();
  Result<int> ReleaseOnLoop();

  Loop& loop_;
  Server::Impl& srv_;
  int fd_ = -1;  // in the loop's epoll set from Start until Close or Release
  // What the socket's edge-triggered events said and nothing has used up yet: bytes (or the end)
  // to read, room to write; after a hang-up or an error it stays readable.
  bool readable_ = false;
  bool writable_ = true;
  bool hung_up_ = false;
  bool io_posted_ = false;
  std::shared_ptr<Conn> self_;  // the loop's epoll set refers to the connection until it closes
  std::string remote_;
  ReadBuffer in_;
  size_t head_scanned_ = 0;  // how much of the head in in_ was looked at for folded lines
  std::optional<RequestParser> parser_;
  Request req_;
  std::unique_ptr<ConnWriter> writer_;
  const RouteHandler* chain_ = nullptr;  // the request's route, found with its head
  bool withheld_ = false;  // the head check refused the request: its body is not read
  bool over_limit_ = false;  // withheld as longer than its route takes (answers_over_limit)
  bool as_fiber_ = false;  // a streamed route's request without a body runs as a fiber
  BodyHold body_hold_;     // the request body's part of the budget
  bool keep_alive_ = false;
  bool reading_ = false;  // a read of the socket is asked for

  // The body of a streamed route while its handler runs; the parser stays until the body is in.
  std::shared_ptr<BodyPipe> stream_;
  bool stream_waiting_ = false;  // the pipe is full: no reads until the handler makes room
  Clock::time_point stream_deadline_ = kNever;  // the next body bytes must come by then

  Phase phase_ = Phase::Idle;
  Clock::time_point deadline_ = kNever;
  Clock::time_point write_deadline_ = kNever;  // of the write in progress
  bool sent_continue_ = false;
  int pipelined_depth_ = 0;
  Place place_ = Place::Inline;  // where the current request's chain runs
  bool hijacked_ = false;
  size_t linger_left_ = 0;

  // Writes: wbuf_ is being written, wnext_ collects what comes meanwhile.
  std::string wbuf_;
  size_t woff_ = 0;
  std::string wnext_;
  bool writing_ = false;
  bool after_write_ = false;  // go on with the connection once the writes drain
  bool after_keep_ = false;

  // A blocking handler waiting for its Flush or Hijack: the loop counts the sends it has
  // written and hands the released socket over.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t sends_done_ = 0;      // under mu_
  bool aborted_ = false;         // under mu_
  std::optional<Result<int>> released_;  // under mu_
  uint64_t sends_asked_ = 0;     // pool thread
  uint64_t sends_seen_ = 0;      // loop thread: the last pool send queued
  uint64_t sends_notified_ = 0;  // loop thread
  uint64_t wbuf_seq_ = 0;        // loop thread: the last pool send whose bytes are in wbuf_
  uint64_t wnext_seq_ = 0;       // loop thread: the same for wnext_
  std::shared_ptr<Conn> hold_;  // keeps the connection while the pool or its fiber has it
  // The request's fiber while it runs, the end of its context, and what the watchdog calls it.
  FiberRun fiber_task_{this};
  fiber::Handle fiber_;
  zc::CancelFunc req_cancel_;
  bool flush_waiting_ = false;   // the fiber waits for its streamed bytes to be written
  bool watching_client_ = false;
  std::string watch_name_;
  // What a blocking handler left for the loop to send.
  std::string pool_out_;
  bool pool_keep_ = false;
  bool pool_hijacked_ = false;
};

// The ResponseWriter of one request on a connection.
class ConnWriter final : public ResponseWriter,
                         public Flusher,
                         public Hijacker,
                         public Aborter,
                         public BuffersWriter,
                         public InterimWriter {
 public:
  explicit ConnWriter(Conn& conn) : conn_(conn) {}

  void Reset(bool head_request, int version, bool keep_alive, Place place) {
    header_.Clear();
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
  }

  // Between requests of an idle connection: gives its buffers back.
  void ReleaseMemory() {
    header_ = http::Header();
    std::string().swap(pending_);
  }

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
    std::string buffered(static_cast<const char*>(conn_.in_.data().data()), conn_.in_.size());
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
      out += "0\r\n\r\n";
    } else {
      out += pending_;
      if (!declared_length_ || written_ != *declared_length_) keep = false;
    }
    pending_.clear();
    return keep;
  }

 private:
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
    if (!has_type && BodyAllowed(status_) && !pending_.empty()) {
      out += "Content-Type: ";
      out += SniffContentType(pending_);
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
  std::string pending_;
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

// ---- Loop ---------------------------------------------------------------------------------------

void Loop::Add(Conn* c) {
  c->prev = nullptr;
  c->next = conns;
  if (conns) conns->prev = c;
  conns = c;
}

void Loop::Remove(Conn* c) {
  if (c->prev) {
    c->prev->next = c->next;
  } else if (conns == c) {
    conns = c->next;
  }
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void Loop::Sweep() {
  if (this == srv.loops.front().get()) srv.TrimAfterCloses();
  auto now = Clock::now();
  for (Conn* c = conns; c != nullptr;) {
    Conn* next = c->next;  // c may leave the list
    c->CheckDeadline(now);
    c = next;
  }
}

void Loop::ScheduleSweep() {
  sweep.expires_after(srv.sweep_period);
  sweep.async_wait([this](const error_code& ec) {
    if (ec) return;
    Sweep();
    ScheduleSweep();
  });
}

void Loop::HandBack(std::shared_ptr<Conn> c) {
  bool post;
  {
    std::lock_guard lock(done_mu);
    done.push_back(std::move(c));
    post = !drain_posted;
    drain_posted = true;
  }
  if (post) asio::post(ioc, [this] { DrainDone(); });
}

void Loop::DrainDone() {
  {
    std::lock_guard lock(done_mu);
    draining.swap(done);
    drain_posted = false;
  }
  for (auto& c : draining) c->AfterPool();
  draining.clear();
}

void Loop::Resumed(fiber::Task* task) {
  const Conn& c = *static_cast<Conn::FiberRun*>(task)->conn;
  {
    std::lock_guard lock(watch_mu);
    watch_route = c.WatchName();
    watch_fiber = true;
    watch_reported = false;
  }
  inline_since.store(Clock::now().time_since_epoch().count());
}

void Loop::CloseAll() {
  while (conns) conns->Close();
}

void Loop::CloseIdle() {
  for (Conn* c = conns; c != nullptr;) {
    Conn* next = c->next;
    c->CloseIfIdle();
    c = next;
  }
}

// ---- Conn ---------------------------------------------------------------------------------------

Conn::Conn(Loop& loop, int fd, std::string remote)
    : loop_(loop), srv_(loop.srv), fd_(fd), remote_(std::move(remote)) {
  req_.remote_addr = remote_;
  writer_ = std::make_unique<ConnWriter>(*this);
  body_hold_.budget = srv_.budget.get();
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
  body_hold_.Release();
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
  SetPhase(Phase::Idle, srv_.opt.read_header_timeout);
  Read();
}

void Conn::OnEvents(uint32_t events) {
  if (phase_ == Phase::Closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hung_up_ = true;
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
                          : std::max(stream_ ? kStreamReadChunk : kReadChunk, in_.capacity() - in_.size());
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
    return Drain();
  }
  if (ec) return Close();
  in_.commit(n);
  if (phase_ == Phase::Idle) SetPhase(Phase::Head, srv_.opt.read_header_timeout);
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
  chain_ = &srv_.route(req_);
  as_fiber_ = false;
  const auto length = parser_->content_length();
  const bool has_body = length ? *length > 0 : parser_->chunked();
  if (has_body && chain_->head_check && !PassesHeadCheck()) {
    // Not a byte of the body is read: the parse stops here and the chain runs without it.
    withheld_ = true;
    ec = asio::error::operation_aborted;
    return;
  }
  // A streamed route's request without a body may run as a fiber: nothing is streamed then.
  if (chain_->streamed_body && !has_body && chain_->fiber_without_body) as_fiber_ = AcceptsFiber();
  if (!chain_->blocking || !chain_->streamed_body || as_fiber_) {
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
  // A streamed body holds at most its buffer: that much is taken from the budget at once.
  if (has_body && !body_hold_.Ensure(srv_.opt.stream_buffer_bytes)) {
    ec = asio::error::no_buffer_space;
    return;
  }
  stream_ = std::make_shared<BodyPipe>(srv_.opt.stream_buffer_bytes);
  stream_waiting_ = false;
  std::weak_ptr<Conn> weak = weak_from_this();
  // Both run on the handler's thread.
  stream_->resume = [weak] {
    if (auto c = weak.lock()) asio::post(c->loop_.ioc, [c] { c->ResumeBody(); });
  };
  if (parser_->expect_continue) {
    // The client waits for a word before it sends the body: it gets it when the handler first
    // reads, unless an answer has gone out already.
    stream_->on_first_read = [weak] {
      if (auto c = weak.lock(); c && !c->writer_->HeadersSent()) asio::post(c->loop_.ioc, [c] { c->SendContinue(); });
    };
  }
  parser_->pipe = stream_.get();
  req_.body_stream = stream_.get();
}

bool Conn::AcceptsFiber() {
  try {
    return chain_->fiber_without_body(req_);
  } catch (const std::exception& e) {
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Error(std::string("http: exception in a route's choice of a fiber: ") + e.what());
  } catch (...) {
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Error("http: unknown exception in a route's choice of a fiber");
  }
  return false;
}

bool Conn::PassesHeadCheck() {
  try {
    return chain_->head_check(req_);
  } catch (const std::exception& e) {
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Error(std::string("http: exception in a head check: ") + e.what());
  } catch (...) {
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Error("http: unknown exception in a head check");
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
  stream_waiting_ = false;
  Parse();
}

void Conn::SendContinue() {
  if (phase_ == Phase::Closed || sent_continue_ || !stream_) return;
  sent_continue_ = true;
  Send("HTTP/1.1 100 Continue\r\n\r\n");
}

void Conn::Parse() {
  if (!parser_) {
    req_.Reset();
    chain_ = nullptr;
    withheld_ = false;
    over_limit_ = false;
    body_hold_.Release();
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
    head_scanned_ = 0;
  }
  while (in_.size() > 0) {
    if (!parser_->is_header_done() &&
        HeadHasFoldedLine({static_cast<const char*>(in_.data().data()), in_.data().size()}, head_scanned_)) {
      stream_.reset();
      return Reject(StatusBadRequest);
    }
    error_code ec;
    size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      if (withheld_) return DispatchWithheld();
      if (stream_ && phase_ == Phase::Handler) {
        // The handler reads the body already: it learns of the fault, and the connection ends
        // after its answer.
        stream_->Abort(NewError("http: malformed request body: " + ec.message()));
        parser_.reset();
        return;
      }
      stream_.reset();
      if (ec == bhttp::error::body_limit && AnswersOverLimit()) {
        // A chunked body grew past the route's limit: the rest is not read.
        over_limit_ = true;
        return DispatchWithheld();
      }
      if (ec == bhttp::error::header_limit) return Reject(StatusRequestHeaderFieldsTooLarge);
      if (ec == bhttp::error::body_limit) return Reject(StatusRequestEntityTooLarge);
      if (ec == asio::error::no_buffer_space) {
        srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
            .Warn("http: request bodies in memory are at their limit: answered 503");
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
      stream_waiting_ = true;  // ResumeBody goes on once the handler has read
      return;
    }
    if (parser_->is_done()) {
      if (!stream_) return Dispatch();
      // The handler reads the rest; a next request waits until it has answered.
      stream_->Finish();
      parser_.reset();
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

void Conn::Dispatch() {
  if (!stream_) parser_.reset();
  // After a withheld body the connection's next bytes are that body: it ends with the answer.
  keep_alive_ = req_.KeepAlive() && !req_.body_withheld;
  SetPhase(Phase::Handler);
  const RouteHandler& chain = *chain_;
  place_ = !chain.blocking                                            ? Place::Inline
           : (chain.threaded || chain.streamed_body) && !as_fiber_ ? Place::Pool
                                                                 : Place::Fiber;
  writer_->Reset(req_.method == "HEAD", req_.version, keep_alive_, place_);
  if (place_ == Place::Inline) return RunInline(chain);
  if (place_ == Place::Fiber) return StartFiber();
  hold_ = shared_from_this();
  srv_.in_pool.fetch_add(1);
  if (auto err = srv_.pool->TrySubmit(this); err) {
    hold_.reset();
    srv_.PoolTaskDone();
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Errorf("http: no handler thread free: {}", err.Message());
    place_ = Place::Inline;
    stream_.reset();
    return Reject(StatusServiceUnavailable);
  }
}

void Conn::StartFiber() {
  if (srv_.fibers.fetch_add(1) >= srv_.opt.max_fibers) {
    srv_.fibers.fetch_sub(1);
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Errorf("http: {} requests wait already: answered 503", srv_.opt.max_fibers);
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
  if (watching_client_ || stream_) return;
  watching_client_ = true;
  if (readable_) PostIo();
}

void Conn::CheckClient() {
  watching_client_ = false;
  if (phase_ != Phase::Handler || place_ != Place::Fiber) return;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    CancelRequest();  // the client closed its side, or the connection broke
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

void Conn::CancelRequest() {
  if (req_cancel_) req_cancel_();
  if (fiber_) fiber_.Wake();
}

void Conn::RunFiber() {
  fiber_ = fiber::Current();
  RunChain(*chain_);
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

void Conn::RunChain(const RouteHandler& chain) {
  auto [ctx, cancel] = zc::WithCancel(srv_.base_ctx);
  req_.ctx = std::move(ctx);
  // A fiber's context ends early when its client goes away (CancelRequest, on the loop).
  if (place_ == Place::Fiber) req_cancel_ = std::move(cancel);
  zc::CancelFunc& end = place_ == Place::Fiber ? req_cancel_ : cancel;
  try {
    chain.handler(*writer_, req_);
  } catch (const std::exception& e) {
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Error(std::string("http: exception serving request: ") + e.what());
    writer_->Fail500();
  } catch (...) {
    srv_.opt.error_log.WithField("method", req_.method).WithField("path", req_.path)
        .Error("http: unknown exception serving request");
    writer_->Fail500();
  }
  end();
  if (place_ == Place::Fiber) req_cancel_ = nullptr;
}

void Conn::RunInline(const RouteHandler& chain) {
  const bool watched = srv_.opt.inline_watchdog.count() > 0;
  if (watched) {
    {
      std::lock_guard lock(loop_.watch_mu);
      loop_.watch_route = req_.route.empty() ? req_.method + " " + req_.path : req_.method + " " + req_.route;
      loop_.watch_fiber = false;
      loop_.watch_reported = false;
    }
    loop_.inline_since.store(Clock::now().time_since_epoch().count());
  }
  RunChain(chain);
  if (watched) loop_.inline_since.store(0);
  FinishOnLoop();
}

void Conn::FinishOnLoop() {
  if (writer_->Hijacked()) return AfterHandler(false);
  bool keep;
  if (!writing_) {
    keep = writer_->Finish(wbuf_);
    woff_ = 0;
  } else {
    keep = writer_->Finish(wnext_);
  }
  AfterHandler(keep);
}

void Conn::Run() noexcept {
  std::shared_ptr<Conn> self = std::move(hold_);
  RunChain(*chain_);
  if (stream_ && !stream_->Complete()) writer_->CloseAfter();
  pool_keep_ = writer_->Finish(pool_out_);
  pool_hijacked_ = writer_->Hijacked();
  Server::Impl& srv = srv_;
  Loop& loop = loop_;
  loop.HandBack(std::move(self));  // the loop owns the connection again from here
  srv.PoolTaskDone();              // the server may go away once this is done
}

void Conn::AfterPool() {
  if (stream_) {
    // A body the handler left before its end is not read further: the connection closes.
    if (parser_ || !stream_->Complete()) {
      parser_.reset();
      pool_keep_ = false;
    }
    stream_.reset();
    stream_waiting_ = false;
    stream_deadline_ = kNever;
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
  body_hold_.Release();  // the handler has left the body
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

void Conn::Next() {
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
  SetPhase(Phase::Idle, srv_.opt.idle_timeout);
  ReleaseIdleMemory();
  Read();
}

void Conn::Send(std::string_view bytes) {
  const iovec one{const_cast<char*>(bytes.data()), bytes.size()};
  SendBuffers(std::span<const iovec>(&one, 1));
}

void Conn::SendBuffers(std::span<const iovec> pieces) {
  if (phase_ == Phase::Closed) return;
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
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sends_done_ >= need || aborted_; });
  return sends_done_ >= seq || !aborted_;
}

bool Conn::WaitSentFromPool() {
  uint64_t seq = sends_asked_;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sends_done_ >= seq || aborted_; });
  return sends_done_ >= seq;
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
  body_hold_.Release();
  std::string_view text = StatusText(status);
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{} {}",
      status, text, text.size() + 4, status, text);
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
  linger_left_ = kLingerBytes;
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
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
  if (stream_) stream_->Abort(NewError("http: request body cut short: connection closed"));
  if (handler_running && place_ == Place::Fiber) CancelRequest();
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
    srv_.ConnClosed();
  }
}

}  // namespace

// ---- BodyBudget ---------------------------------------------------------------------------------

bool BodyBudget::TryTake(size_t n) {
  const size_t limit = Limit();
  size_t cur = in_use_.load(std::memory_order_relaxed);
  do {
    if (n > limit || cur > limit - n) return false;
  } while (!in_use_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(size_t n) { in_use_.fetch_sub(n, std::memory_order_relaxed); }

bool BodyBudget::Fits(size_t n) const {
  const size_t limit = Limit();
  const size_t cur = InUse();
  return n <= limit && cur <= limit - n;
}

const std::shared_ptr<BodyBudget>& ProcessBodyBudget() {
  static const auto budget = std::make_shared<BodyBudget>(kDefaultBodyBudgetBytes);
  return budget;
}

// ---- Server::Impl -------------------------------------------------------------------------------

Server::Impl::Impl(std::function<const RouteHandler&(Request&)> r, ServerOptions o)
    : route(std::move(r)), opt(std::move(o)) {
  auto [ctx, cancel] = zc::WithCancel(zc::Context());
  base_ctx = ctx;
  cancel_base = cancel;
  budget = opt.body_budget ? opt.body_budget : ProcessBodyBudget();
  pool = opt.handler_pool;  // or one of the server's own, made when serving starts
  int n = opt.event_loops > 0 ? opt.event_loops : zc::AllowedCores();
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*this));
  // Each loop looks at its deadlines a few times per shortest time-out.
  auto shortest = std::min({opt.read_header_timeout, opt.idle_timeout, opt.read_body_timeout, opt.write_timeout});
  sweep_period = std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

Server::Impl::~Impl() = default;

void Server::Impl::StartAccept() {
  if (shutting_down || !acceptor || !acceptor->is_open()) return;
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (ec || shutting_down) return;
    OnAcceptable();
  });
}

void Server::Impl::OnAcceptable() {
  // Take what the backlog holds (up to a bound, so the first loop's own connections get served).
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: wait a little rather than spin.
      opt.error_log.Errorf("http: accept error: {}; retrying", ErrnoText(err));
      if (!accept_retry) accept_retry.emplace(loops[0]->ioc);
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](const error_code& ec) {
        if (!ec) StartAccept();
      });
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string remote = FormatAddress(reinterpret_cast<sockaddr*>(&sa));
    const size_t now_open = open.fetch_add(1) + 1;
    if (now_open > trim_mark.load(std::memory_order_relaxed)) trim_mark.store(now_open, std::memory_order_relaxed);
    Loop& loop = *loops[next_loop++ % loops.size()];
    if (&loop == loops[0].get()) {
      StartConn(loop, fd, std::move(remote));
    } else {
      asio::post(loop.ioc, [this, &loop, fd, remote = std::move(remote)]() mutable { StartConn(loop, fd, std::move(remote)); });
    }
  }
  StartAccept();
}

void Server::Impl::StartConn(Loop& loop, int fd, std::string remote) {
  if (shutting_down) {
    ::close(fd);
    ConnClosed();
    return;
  }
  std::make_shared<Conn>(loop, fd, std::move(remote))->Start();
}

void Server::Impl::OnEveryLoop(const std::function<void(Loop&)>& fn) {
  // A loop's part of the call: taken either by the loop, which runs fn, or by the caller once it
  // has waited long enough, so that fn (and what it refers to) is never used after the caller
  // has gone on.
  struct Part {
    std::atomic<int> state{0};  // 0 queued, 1 taken by the loop, 2 given up by the caller
    std::promise<void> done;
  };
  std::vector<std::pair<std::shared_ptr<Part>, std::future<void>>> parts;
  for (auto& l : loops) {
    bool running, stopping;
    {
      std::lock_guard lock(mu);
      running = l->running;
      stopping = loops_stopping;
    }
    if (running && stopping && l.get() != current_loop) {
      // It is about to end; Serve closes what it leaves.
      continue;
    }
    if (!running || l.get() == current_loop) {
      fn(*l);
      continue;
    }
    auto part = std::make_shared<Part>();
    parts.emplace_back(part, part->done.get_future());
    asio::post(l->ioc, [&fn, loop = l.get(), part] {
      int queued = 0;
      if (!part->state.compare_exchange_strong(queued, 1, std::memory_order_acq_rel)) return;
      fn(*loop);
      part->done.set_value();
    });
  }
  auto until = Clock::now() + std::chrono::seconds(2);
  for (auto& [part, done] : parts) {
    if (done.wait_until(until) == std::future_status::ready) continue;
    int queued = 0;
    if (part->state.compare_exchange_strong(queued, 2, std::memory_order_acq_rel)) {
      // A loop held by a handler that does not return: go on without it.
      opt.error_log.Error("http: an event loop did not answer within 2 s");
      continue;
    }
    done.wait();  // the loop has just taken it: fn ends in a moment
  }
}

void Server::Impl::StopLoops() {
  {
    std::lock_guard lock(mu);
    if (loops_stopping) return;
    loops_stopping = true;
  }
  for (auto& l : loops) {
    asio::post(l->ioc, [loop = l.get()] {
      loop->sweep.cancel();
      loop->work.reset();
      loop->StopWhenIdle();  // a fiber still running ends first (its context has ended)
    });
  }
}

void Server::Impl::Watch() {
  const auto limit = opt.inline_watchdog;
  const auto period = std::max<std::chrono::milliseconds>(limit / 2, std::chrono::milliseconds(1));
  while (!watchdog_stop) {
    std::this_thread::sleep_for(period);
    auto now = Clock::now().time_since_epoch().count();
    for (auto& l : loops) {
      int64_t since = l->inline_since.load();
      if (since == 0 || now - since < std::chrono::duration_cast<Clock::duration>(limit).count()) continue;
      std::string route;
      bool in_fiber = false;
      {
        std::lock_guard lock(l->watch_mu);
        if (l->watch_reported || l->inline_since.load() != since) continue;
        l->watch_reported = true;
        route = l->watch_route;
        in_fiber = l->watch_fiber;
      }
      if (in_fiber) {
        opt.error_log.WithField("route", route)
            .Errorf("http: the fiber of {} has held its event loop for more than {} ms without waiting; hand "
                    "blocking work to fiber::RunBlocking or mark the route threaded",
                    route, limit.count());
      } else {
        opt.error_log.WithField("route", route)
            .Errorf("http: inline handler of {} has held its event loop for more than {} ms; mark the route blocking",
                    route, limit.count());
      }
    }
  }
}

// ---- Server -------------------------------------------------------------------------------------

bool OnEventLoop() { return on_event_loop && !fiber::InFiber(); }

const Error& ErrServerClosed() {
  static const Error err = NewError("http: Server closed");
  return err;
}

Server::Server(RouteHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          [h = std::move(handler)](Request&) -> const RouteHandler& { return h; }, std::move(options))) {}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>([router](Request& r) -> const RouteHandler& { return router.Route(r); },
                                   std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  // Serve has left (its loops are done), and no blocking handler uses a connection any more.
  while (impl_->serving || impl_->in_pool.load() != 0) impl_->cv.wait_for(lock, std::chrono::milliseconds(5));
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
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  bool any = host.empty();
  if (any) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port_number));
    sa_len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : LowerFirst(::gai_strerror(rc));
      if (res) ::freeaddrinfo(res);
      return NewError(fmt::format("listen tcp {}: {}", addr, rc != 0 ? why : "no address"));
    }
    std::memcpy(&sa, res->ai_addr, res->ai_addrlen);
    sa_len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }
  // Close-on-exec from the start: a child started at any moment never inherits the listener.
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && any) {  // no IPv6 on this machine
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    sa = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port_number));
    sa_len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return NewError(fmt::format("listen tcp {}: socket: {}", addr, ErrnoText(errno)));
  int one = 1;
  int zero = 0;
  if (sa.ss_family == AF_INET6 && any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) {
    int err = errno;
    ::close(fd);
    return NewError(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return NewError(fmt::format("listen tcp {}: listen: {}", addr, ErrnoText(err)));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  impl_->bound_addr = FormatAddress(reinterpret_cast<sockaddr*>(&local));
  impl_->bound_port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  error_code ec;
  impl_->v6 = sa.ss_family == AF_INET6;
  impl_->acceptor.emplace(impl_->loops[0]->ioc);
  impl_->acceptor->assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    impl_->acceptor.reset();
    return NewError(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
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
  Impl* impl = impl_.get();
  if (impl->closed || impl->shutting_down) return ErrServerClosed();
  if (auto err = Listen(); err) return err;
  {
    std::lock_guard lock(impl->mu);
    if (impl->serving) return NewError("http: Serve called twice");
    if (impl->closed || impl->shutting_down) return ErrServerClosed();
    impl->serving = true;
    for (auto& l : impl->loops) {
      l->work.emplace(l->ioc.get_executor());
      l->running = true;
    }
  }
  if (!impl->pool) {
    size_t threads = static_cast<size_t>(std::max(1, impl->opt.handler_threads));
    impl->pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{
        .name = "http-handlers", .threads = threads, .queue_capacity = std::max<size_t>(threads * 64, 4096),
        .logger = impl->opt.error_log});
  }
  for (auto& l : impl->loops) l->fibers.SetBlockingPool(impl->pool);
  if (impl->opt.inline_watchdog.count() > 0) impl->watchdog = std::thread([impl] { impl->Watch(); });
  auto run = [impl](Loop& loop) {
    on_event_loop = true;
    current_loop = &loop;
    loop.ScheduleSweep();
    loop.fibers.HoldEvents();
    for (;;) {
      try {
        loop.ioc.run();
        break;
      } catch (const std::exception& e) {
        impl->opt.error_log.Errorf("http: event loop: {}", e.what());
      } catch (...) {
        impl->opt.error_log.Error("http: event loop: unknown exception");
      }
    }
    on_event_loop = false;
    current_loop = nullptr;
    std::lock_guard lock(impl->mu);
    loop.running = false;
  };
  for (size_t i = 1; i < impl->loops.size(); ++i) {
    Loop* loop = impl->loops[i].get();
    loop->thread = std::thread([run, loop] {
      // Process signals are for the thread that waits for them (the first loop keeps the
      // caller's mask).
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      run(*loop);
    });
  }
  asio::post(impl->loops[0]->ioc, [impl] { impl->StartAccept(); });
  run(*impl->loops[0]);
  for (size_t i = 1; i < impl->loops.size(); ++i) impl->loops[i]->thread.join();
  // No loop runs now: close what is left (connections of blocking handlers still running).
  if (impl->acceptor) {
    error_code ec;
    impl->acceptor->close(ec);
  }
  for (auto& l : impl->loops) l->CloseAll();
  if (impl->watchdog.joinable()) {
    impl->watchdog_stop = true;
    impl->watchdog.join();
  }
  {
    std::lock_guard lock(impl->mu);
    impl->serving = false;
  }
  impl->cv.notify_all();
  return ErrServerClosed();
}

Error Server::Shutdown(const zc::Context& ctx) {
  Impl* impl = impl_.get();
  impl->shutting_down = true;
  impl->OnEveryLoop([impl](Loop& loop) {
    if (&loop == impl->loops[0].get() && impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
    }
    // Idle connections go at once; the others close after their current response.
    loop.CloseIdle();
  });
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  {
    std::unique_lock lock(impl->mu);
    while (impl->open.load() > 0 && !ctx.Done()) impl->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (impl->open.load() > 0) {
    Close();
    return ctx.Err() ? ctx.Err() : ErrCanceled();
  }
  impl->cancel_base();
  impl->StopLoops();
  return {};
}

void Server::Close() {
  Impl* impl = impl_.get();
  impl->shutting_down = true;
  impl->closed = true;
  impl->cancel_base();
  impl->OnEveryLoop([impl](Loop& loop) {
    if (&loop == impl->loops[0].get() && impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
    }
    loop.CloseAll();
  });
  impl->StopLoops();
}

size_t Server::OpenConnections() const { return impl_->open.load(); }

Server::FiberStats Server::Fibers() const {
  std::mutex mu;
  FiberStats out;
  impl_->OnEveryLoop([&](Loop& loop) {
    auto st = loop.fibers.GetStats();
    std::lock_guard lock(mu);
    out.running += st.live;
    out.stacks += st.stacks;
    out.stack_reserved += st.stack_reserved;
    out.stack_resident += st.stack_resident;
  });
  return out;
}

size_t Server::RunningFibers() const {
  // Read from here, not asked of each loop: a loop busy for more than OnEveryLoop's 2 s would be
  // left out, and the count came out too low (0 while thousands still ran).
  size_t running = 0;
  for (const auto& l : impl_->loops) running += l->fibers.Live();
  return running;
}

}  // namespace zc::http
