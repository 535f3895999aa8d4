// The types that the server frame's sources share: the constants, the request parser and body
// pipe, the server's state (Server::Impl), the event loops and the connections. Include from the
// frame's .cpp files only: it pulls in Boost.Asio and Beast.
#pragma once
#include "common/http/head_fold.h"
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
#include <chrono>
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

// The frame's own names, seen unqualified in its sources.
namespace frame {

extern thread_local bool on_event_loop;
struct Loop;
extern thread_local Loop* current_loop;

// Responses above this size while the handler still runs leave in chunks instead of piling up.
constexpr size_t kStreamThreshold = 256 * 1024;
// A fiber's piece of a plain body at least this large is written from the handler's buffer.
constexpr size_t kDirectThreshold = 16 * 1024;
// What a closing connection reads and drops so that the client sees our answer, not a reset: this
// much, and the rest of an announced body that was refused unread (at most kLingerBodyBytes of
// it), as a proxy in front sends a whole body before it reads the answer. It waits at most
// kLingerTime for the next bytes each time, and kLingerMaxTime in all for such a body (else
// kLingerTime).
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kLingerBodyBytes = 64u << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kLingerMaxTime = std::chrono::seconds(30);
// The bytes of a body that its Content-Type is guessed from when its handler set none.
constexpr size_t kSniffBytes = 512;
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
// What a request head holds in memory before it counts against the budget: the heads of ordinary
// requests (a few KiB, cookies and tokens included) never touch it, so that they cost no update
// of a counter every loop shares. What a head holds past it counts, taken in kBudgetStep steps.
constexpr size_t kHeadUncountedBytes = 8 * 1024;

// What one request's body (or head) holds of the servers' budget; given back when the request
// ends.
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
  // Gives back what is held beyond total bytes.
  void Trim(size_t total) {
    if (taken <= total) return;
    budget->Give(taken - total);
    taken = total;
  }
  void Release() {
    if (taken > 0) budget->Give(taken);
    taken = 0;
  }
};

// "Thu, 17 Dec 2026 11:10:52 GMT", recomputed once a second per thread.
std::string_view HttpDate();
// System messages read "Address already in use"; errors here start in lower case.
std::string LowerFirst(std::string s);
std::string ErrnoText(int err);
bool BodyAllowed(int status);
// A guess at the Content-Type of a body whose handler set none.
std::string_view SniffContentType(std::string_view body);
void AppendNumber(std::string& out, uint64_t n);
// "127.0.0.1:5000", "[::1]:5000"; an IPv4 peer of a dual-stack listener in its IPv4 form.
std::string FormatAddress(const sockaddr* sa);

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
extern thread_local KeptReadBuffers tl_read_buffers;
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
extern thread_local KeptReadBuffersRelease tl_read_buffers_release;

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
// `resume` (which has the loop read the socket again). Its reads wait through common/fiber, so a
// fiber may read the body too (the tunnel's proxy sends a long body from a fiber of its own).
// With a budget, the bytes it holds are counted there: taken as they are put (in steps of
// kBudgetStep, so once per few reads of the socket), given back as the reader takes them (all of
// it once the pipe is empty). A put whose bytes find no room in the budget takes none of them and
// leaves the pipe starved: the loop tries again after the next read, or a little later when the
// pipe is empty (no read frees anything then).
class BodyPipe final : public io::Reader {
 public:
  explicit BodyPipe(size_t capacity, std::shared_ptr<BodyBudget> budget = nullptr)
      : cap_(std::max<size_t>(capacity, 1)), budget_(std::move(budget)) {}
  ~BodyPipe() override {
    if (budget_ && held_ > 0) budget_->Give(held_);
  }
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Set by the loop before the handler starts.
  std::function<void()> resume;
  std::function<void()> on_first_read;
  // Called on the reader's thread when a read has waited `long_wait` for bytes (again at each
  // such wait); the wait goes on after it.
  std::function<void()> on_long_wait;
  std::chrono::milliseconds long_wait{0};
  // Called on the reader's thread at each read, before it waits.
  std::function<void()> on_read;

  // Loop: takes what fits of data; returns how much.
  size_t Put(std::string_view data) {
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = std::min(data.size(), cap_ - size_);
      starved_ = false;
      if (n > 0 && budget_ && size_ + n > held_ && !Hold(size_ + n)) {
        n = 0;
        starved_ = true;
      }
      if (!ring_ && n > 0) ring_ = std::make_unique<char[]>(cap_);  // a request without a body needs none
      size_t tail = (head_ + size_) % cap_;
      size_t first = std::min(n, cap_ - tail);
      std::memcpy(ring_.get() + tail, data.data(), first);
      std::memcpy(ring_.get(), data.data() + first, n - first);
      size_ += n;
      put_ += n;
      if (expected_ && put_ >= *expected_) done_ = true;
      if (n < data.size()) paused_ = true;
    }
    if (n > 0) cv_.notify_one();
    return n;
  }
  // Loop, before the handler starts: the body's declared length (0 for a request without one).
  // The pipe is whole as soon as that much is in, in the same step that hands the last bytes to
  // the reader: a handler that reads the declared length and answers finds its body complete
  // whether or not the loop has got to Finish yet (it would otherwise close a connection that
  // had nothing wrong with it, dropping the pipelined requests behind).
  void Expect(uint64_t length) {
    std::lock_guard lock(mu_);
    expected_ = length;
    if (put_ >= length) done_ = true;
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
  // The bytes put that the reader has not taken yet, taken out (the connection is being taken
  // over: nothing is put any more).
  std::string TakeUnread() {
    std::lock_guard lock(mu_);
    std::string out(size_, '\0');
    const size_t first = std::min(size_, cap_ - head_);
    if (size_ > 0) {
      std::memcpy(out.data(), ring_.get() + head_, first);
      std::memcpy(out.data() + first, ring_.get(), size_ - first);
    }
    head_ = size_ = 0;
    GiveBackUnused();
    return out;
  }
  // Whether the reader has taken any of the bytes put.
  bool Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  // Loop: should the reader have taken none of the bytes put yet and some wait, its first read
  // that takes some calls resume; false (nothing is asked) otherwise.
  bool ResumeOnFirstTake() {
    std::lock_guard lock(mu_);
    if (taken_ || size_ == 0) return false;
    resume_on_take_ = true;
    return true;
  }
  // Loop: whether the last put found no room in the budget (and took nothing).
  bool Starved() const {
    std::lock_guard lock(mu_);
    return starved_;
  }
  // Whether the reader waits in a read now (it learns at once of an Abort).
  bool ReaderWaiting() const {
    std::lock_guard lock(mu_);
    return readers_waiting_ > 0;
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
    if (on_read) on_read();
    bool wake_loop = false;
    size_t got;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return size_ > 0 || done_ || err_; };
      ++readers_waiting_;
      if (on_long_wait && long_wait.count() > 0 && !cv_.wait_for(lock, long_wait, ready)) {
        lock.unlock();
        on_long_wait();
        lock.lock();
      }
      cv_.wait(lock, ready);
      --readers_waiting_;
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
      taken_ = true;
      if (std::exchange(resume_on_take_, false)) wake_loop = true;
      if (held_ >= size_ + 2 * kBudgetStep || size_ == 0) GiveBackUnused();
      // A put starved of budget goes on once this read has given some back.
      if (paused_ && (cap_ - size_ >= cap_ / 2 || starved_)) {
        paused_ = false;
        wake_loop = true;
      }
    }
    if (wake_loop && resume) resume();
    return got;
  }

 private:
  // Under mu_: holds room in the budget for total bytes; false when it has none.
  bool Hold(size_t total) {
    if (!budget_) return true;
    const size_t need = total - held_;
    size_t want = std::min(std::max(need, kBudgetStep), cap_ - held_);
    if (!budget_->TryTake(want)) {
      want = need;
      if (!budget_->TryTake(want)) return false;
    }
    held_ += want;
    return true;
  }
  // Under mu_: what is held beyond the bytes in the pipe goes back.
  void GiveBackUnused() {
    if (!budget_ || held_ <= size_) return;
    budget_->Give(held_ - size_);
    held_ = size_;
  }

  mutable std::mutex mu_;
  fiber::CondVar cv_;
  std::unique_ptr<char[]> ring_;  // under mu_
  const size_t cap_;
  const std::shared_ptr<BodyBudget> budget_;  // none: nothing is counted
  size_t held_ = 0;        // under mu_: taken from the budget, at least size_ with a budget
  bool starved_ = false;   // under mu_: the last put found no room in the budget
  int readers_waiting_ = 0;  // under mu_: reads waiting for bytes
  size_t head_ = 0;  // under mu_, as are the next eight
  size_t size_ = 0;
  bool paused_ = false;
  bool taken_ = false;           // a read has taken bytes
  bool resume_on_take_ = false;  // ResumeOnFirstTake
  bool done_ = false;
  uint64_t put_ = 0;                  // bytes put so far
  std::optional<uint64_t> expected_;  // the declared length, when there is one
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
    head_bytes_ = method.size() + target.size() + sizeof(" HTTP/1.1\r\n");
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
    // Fields of a trailer are not merged into the header, which routes and proxies in front
    // judged without them; nothing here reads trailers, so they are dropped.
    if (head_done_) return;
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
    } else if (f == bhttp::field::host && host_seen_) {
      // A second Host names a second target: the proxies in front and the handlers here could
      // each take another one.
      ec = bhttp::error::bad_value;
      return;
    }
    r_.header.Add(n, v);
    head_bytes_ += n.size() + v.size() + sizeof(":\r\n");
    if (f == bhttp::field::host) {
      r_.host.assign(v);
      head_bytes_ += v.size();
      host_seen_ = true;
    } else if (f == bhttp::field::expect && EqualFold(v, "100-continue") && r_.version >= 11) {
      // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
      expect_continue = true;
    }
  }
  void on_header_impl(error_code& ec) override {
    head_done_ = true;
    on_head_(ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The length is within the body limit already; reserve no more than a modest piece of it, as
    // a client may announce much and send little.
    if (length && !pipe) r_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code&) override { chunk_left_ = size; }
  size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, error_code& ec) override {
    size_t n = Take(body, ec);
    chunk_left_ = remain - n;
    return n;
  }
  void on_finish_impl(error_code&) override {}

 public:
  // What the head parsed so far holds in memory: the bytes of its request line and fields, and
  // the room of the request's list of fields, whose every entry takes 64 bytes however short the
  // field (a head of a MiB in fields of a few bytes takes over 16 MiB).
  size_t HeadBytes() const { return head_bytes_ + r_.header.Fields().capacity() * sizeof(Header::Field); }

  // Whether the bytes the parser waits for are a chunked body's framing (a chunk's size line, the
  // line end after its data, or the trailer) rather than a chunk's data.
  bool AwaitsChunkLine() const { return head_done_ && chunked() && chunk_left_ == 0 && !is_done(); }

 private:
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
  bool head_done_ = false;  // what comes now is a trailer
  bool content_length_seen_ = false;
  bool transfer_encoding_seen_ = false;
  std::uint64_t chunk_left_ = 0;  // data bytes of the current chunk still to come
  size_t head_bytes_ = 0;         // of the request line and the fields parsed (HeadBytes)
};

// What the request line at the start of data says of its version, once the line has ended. A
// later minor version of HTTP/1 is rewritten in place to "HTTP/1.1" (a recipient reads such a
// request as the highest minor version it knows); another major version is not served here.
enum class RequestLineVersion { Pending, Served, Unsupported };
RequestLineVersion CheckRequestLineVersion(char* data, size_t size);

// Whether the chunked framing at the start of data, which the parser waits to complete, holds a
// line feed without its carriage return: such a line never ends for the parser.
bool ChunkLineHasBareLineFeed(std::string_view data);

class Conn;
class ConnWriter;

}  // namespace frame

using namespace frame;

struct Server::Impl {
  // Finds the chain of a request and whether it may block.
  std::function<const RouteHandler&(Request&)> route;
  ServerOptions opt;
  std::shared_ptr<BodyBudget> budget;  // opt.body_budget or the process's
  std::shared_ptr<ConnectionBound> conn_bound;  // opt.connection_bound or the process's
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
  // Pool threads that gave their places up while their chains wait on clients (ServerOptions::
  // max_threads_waiting_on_clients).
  std::atomic<size_t> left_pool{0};
  // Requests of streamed routes queued for or running on the pool (ServerOptions::
  // max_streams_on_pool).
  std::atomic<size_t> streams_on_pool{0};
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
  // While no loop is held the watchdog sleeps on watch_wakes (watch_idle set) instead of looking
  // every few milliseconds: the first loop held after that wakes it (Loop::Held), as does the stop.
  std::atomic<uint64_t> watch_wakes{0};
  std::atomic<bool> watch_idle{false};

  Impl(std::function<const RouteHandler&(Request&)> r, ServerOptions o);
  ~Impl();

  void StartAccept();
  void OnAcceptable();
  // Accept found no descriptor: has an idle connection closed and tries again soon, or refuses
  // the next client when none is idle; false when accepting waits a while.
  bool OutOfDescriptors(int err);
  void RetryAcceptAfter(std::chrono::milliseconds wait);
  void StartConn(Loop& loop, int fd, std::string remote);
  // Posts fn to every loop (runs it here when the loops do not run) and waits for it, or 2 s.
  void OnEveryLoop(const std::function<void(Loop&)>& fn);
  void StopLoops();
  void Watch();

  void ConnClosed() {
    conn_bound->Give();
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

namespace frame {

struct Loop final : fiber::Observer, ConnectionBound::IdleSource {
  explicit Loop(Server::Impl& s)
      : srv(s), ioc(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO), sweep(ioc),
        fibers(ioc, {.stack_bytes = s.opt.fiber_stack_bytes}), epoll_fd(fibers.EventSet()) {
    if (s.opt.inline_watchdog.count() > 0) fibers.SetObserver(this);
    s.conn_bound->Register(this);
  }
  ~Loop() override { srv.conn_bound->Unregister(this); }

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
  // The idle ones among them, oldest first, linked through Conn::idle_prev/idle_next: those that
  // wait for a request with nothing of it read. The bound's count and oldest_since follow them.
  Conn* idle_first = nullptr;
  Conn* idle_last = nullptr;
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

  // The inline handler or fiber now starting holds the loop from now on (for the watchdog).
  void Held();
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
  // c waits for a request from now on (since: now), or no longer.
  void AddIdle(Conn* c, Clock::time_point since);
  void RemoveIdle(Conn* c);
  // ConnectionBound::IdleSource: from any thread.
  void CloseOldestIdle(std::shared_ptr<ConnectionBound> bound, int64_t asked_at) override;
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
class Conn final : public std::enable_shared_from_this<Conn>,
                   public tasks::WorkerPool::Task,
                   public tasks::WorkerPool::LongWaitHook,
                   public fiber::EventSink {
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
      stream_->Abort(ErrBodyStalled());
      return Close();
    }
    if (stream_starved_ && stream_ && parser_) {
      // Bytes that found no room in the budget: another try, from the loop.
      stream_starved_ = false;
      asio::post(loop_.ioc, [self = shared_from_this()] { self->ResumeBody(); });
    }
    if (now >= end_grace_until_) {
      end_grace_until_ = kNever;
      if (phase_ == Phase::Handler && sent_since_end_) {
        sent_since_end_ = false;
        end_grace_until_ = now + srv_.opt.client_end_grace;
      } else if (phase_ == Phase::Handler) {
        CancelRequest();
      }
    }
    if (now >= deadline_ || (writing_ && now >= write_deadline_)) Close();
  }

  // On the pool: runs the route's chain.
  void Run() noexcept override;
  // On the pool thread running the chain, when it has waited long on the client: the thread gives
  // its place in the pool to a new one (while the server has room for such threads).
  void LeavePoolWhileWaiting();
  // On the thread running the chain, at each exchange with the client: the same, once the chain
  // has held its place for ServerOptions::leave_pool_when_held, waiting or not.
  void LeavePoolIfHeldLong();
  // On the pool thread running the chain, before the handler waits long for something that is
  // not its client's (WorkerPool::BeforeLongWait): the same as a long wait on the client.
  void BeforeLongWait() override { LeavePoolWhileWaiting(); }
  // Back on the loop after Run.
  void AfterPool();
  // In the connection's fiber: runs the route's chain; then, on the loop, the answer goes out.
  void RunFiber();
  void FiberDone();
  // On the loop, while a streamed body waits for its handler to make room: the client's end (or
  // reset) behind bytes not read yet ends the connection when those bytes cannot make the body
  // whole, as reading them would.
  void CheckHeldBody();
  // The client has gone (or the connection was closed) while the request's fiber or pool
  // thread runs its chain: its context ends (and a fiber is woken to see it).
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
  // In the loop's idle list (Loop::AddIdle).
  Conn* idle_prev = nullptr;
  Conn* idle_next = nullptr;
  bool in_idle = false;
  Clock::time_point idle_since{};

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
  // Waits for a request, nothing of it read: one of the loop's idle connections, which the
  // connection bound may close to make room.
  void SetIdle(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    phase_ = Phase::Idle;
    deadline_ = timeout.count() > 0 ? now + timeout : kNever;
    loop_.AddIdle(this, now);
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
  // Holds room in the budget for what the head being read holds in memory (parsed, and what the
  // read buffer keeps of it), past its first kHeadUncountedBytes; false when there is none.
  bool HoldHead();
  // The error log with the request's method and path, each cut to its bound (common/http/mask.h).
  log::Logger RequestErrorLog() const;
  // Whether the route's head check lets the request send its body.
  bool PassesHeadCheck();
  // Whether the streamed route runs this request (which has no body) as a fiber.
  bool AcceptsFiber();
  // The head check refused a request with a body: its chain runs without it.
  void DispatchWithheld();
  // Whether the matched route answers a body over its limit (its own, else the server's) itself.
  bool AnswersOverLimit() const { return chain_ && chain_->answers_over_limit && !stream_; }
  // A streamed body's handler has made room, or asks for the interim 100 answer.
  void ResumeBody();
  // Before a put of a chunked body's bytes while they are kept as they came (raw_body_): whether
  // the parse goes on; false: it waits, as for a full pipe.
  bool KeepRawBody();
  void DropRawBody();
  void SendContinue();
  void Dispatch();
  void StartFiber();
  // While the request's fiber or pool thread runs its chain (its body in): notices a client
  // that closes its side or breaks the connection.
  void WatchClient();
  void RunInline(const RouteHandler& chain, const zc::CancelFunc& end);
  // Sends or queues what the handler left, on the loop, and goes on with the connection.
  void FinishOnLoop();
  // Runs the chain on the request's context, which end ends once the chain returns.
  void RunChain(const RouteHandler& chain, const zc::CancelFunc& end);
  void AfterHandler(bool keep);
  void Next();
  // Passes over the empty lines that may come before a request line; returns the bytes left.
  size_t DropLeadingLineBreaks();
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
  // While the request's chain runs off the loop: the socket became readable; has the client gone?
  void CheckClient();

  // Pool thread: has the loop send bytes and waits until they are written (or the connection
  // ends). False when they could not be written.
  // Hands bytes to the loop from the handler pool and waits until they are written, or with
  // !wait_all only until the bytes handed over before them are (the next piece is prepared
  // while this one leaves). False when the connection ended first.
  bool SendFromPool(std::string bytes, bool wait_all);
  // Waits until everything handed over from the pool is written.
  bool WaitSentFromPool();
  // A pool thread's wait under mu_ for done(), with LeavePoolWhileWaiting once it has been long.
  template <class Pred>
  void WaitOnClient(std::unique_lock<std::mutex>& lock, Pred done);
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
  HeadFoldScan head_scan_;  // the head in in_ looked at for folded lines
  bool version_checked_ = false;  // the request line's version was looked at
  std::optional<RequestParser> parser_;
  Request req_;
  std::unique_ptr<ConnWriter> writer_;
  const RouteHandler* chain_ = nullptr;  // the request's route, found with its head
  bool withheld_ = false;  // the head check refused the request: its body is not read
  bool over_limit_ = false;  // withheld as longer than its route takes (answers_over_limit)
  bool as_fiber_ = false;  // a streamed route's request without a body runs as a fiber
  BodyHold body_hold_;     // the request body's part of the budget
  // The request head's part, from the read that takes it past kHeadUncountedBytes until the
  // request ends (its handler reads the head).
  BodyHold head_hold_;
  bool keep_alive_ = false;
  bool reading_ = false;  // a read of the socket is asked for

  // The body of a streamed route while its handler runs; the parser stays until the body is in.
  std::shared_ptr<BodyPipe> stream_;
  bool stream_waiting_ = false;  // the pipe is full, or starved: no reads until there is room
  bool stream_starved_ = false;  // the pipe waits for room in the budget: the sweep tries again
  Clock::time_point stream_deadline_ = kNever;  // the next body bytes must come by then
  // A chunked body streamed to a handler that has taken none of it yet: the bytes that came after
  // the head, framing and all, as they came. A handler that takes the connection over (RTSP over
  // HTTP sends its commands in a POST body that never ends) gets these, not the decoded ones the
  // pipe holds: the same bytes whatever the reads the client's packets fell into. Kept up to the
  // pipe's size; the body waits beyond that until the handler reads (then they go).
  std::string raw_body_;
  bool keep_raw_body_ = false;

  Phase phase_ = Phase::Idle;
  Clock::time_point deadline_ = kNever;
  Clock::time_point write_deadline_ = kNever;  // of the write in progress
  // The client ended its side while its request ran: the request's context ends by then, unless
  // bytes of the answer left meanwhile (sent_since_end_), which put the end off again.
  bool client_ended_ = false;
  Clock::time_point end_grace_until_ = kNever;
  bool sent_since_end_ = false;
  bool sent_continue_ = false;
  int pipelined_depth_ = 0;
  Place place_ = Place::Inline;  // where the current request's chain runs
  bool hijacked_ = false;
  size_t linger_left_ = 0;
  Clock::time_point linger_until_ = kNever;  // the latest end of a linger
  // The announced length of the request body being read, until all of it is in: what a close
  // before then still has to read.
  uint64_t unread_body_ = 0;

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
  zc::CancelFunc req_cancel_;   // loop thread: ends the context of a fiber's or pool thread's request
  zc::CancelFunc pool_cancel_;  // the pool thread's copy, for the end of its chain
  bool flush_waiting_ = false;   // the fiber waits for its streamed bytes to be written
  bool watching_client_ = false;
  std::string watch_name_;
  // What a blocking handler left for the loop to send.
  std::string pool_out_;
  bool pool_keep_ = false;
  bool pool_hijacked_ = false;
  // The pool thread running the chain, and whether it has left the pool's count (both that
  // thread's own).
  std::atomic<std::thread::id> pool_thread_{};
  bool left_pool_ = false;
  bool counted_stream_ = false;  // counted in Impl::streams_on_pool until its chain ends
  Clock::time_point pool_since_{};  // when the chain started on its pool thread
};

}  // namespace frame

}  // namespace zc::http
