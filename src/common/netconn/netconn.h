// Network connections in the shape of Go's net.Conn. A Conn is a bidirectional byte stream with
// blocking reads and writes, addresses and absolute deadlines; TCP connections and the streams of
// the tunnel multiplexers (cloud/yamux, cloud/smux) both serve it, so code written for a dialled
// connection runs over a multiplexed stream unchanged.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fiber/fiber.h"
#include "common/io/io.h"
#include "common/netconn/bufferpool.h"

namespace zc::netconn {

using Clock = std::chrono::steady_clock;
// A deadline is a point of the steady clock; the default (zero) value means none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// A deadline kept where readers and writers of other threads see it (nanoseconds of the steady
// clock; 0 means none).
class AtomicDeadline {
 public:
  void Store(Deadline t);
  Deadline Load() const;

 private:
  std::atomic<int64_t> ns_{0};
};

// Waits on cv (lk held) until woken or the deadline; false, without waiting, once it has
// passed. `waiters` counts the threads waiting, for wakers that skip a notify nobody hears.
template <class CondVar, class Lock>
bool WaitOrDeadline(CondVar& cv, Lock& lk, Deadline d, uint16_t& waiters) {
  if (d != kNoDeadline && Clock::now() >= d) return false;
  ++waiters;
  if (d == kNoDeadline) {
    cv.wait(lk);
  } else {
    cv.wait_until(lk, d);
  }
  --waiters;
  return true;
}

// A reader's buffer offered to a session's receive thread while the reader waits (without a
// deadline): the next payload for its stream is read straight into it. The reader stays until
// busy is false; the receive thread does not touch it after clearing busy.
struct DirectRead {
  char* buf;
  size_t len;
  size_t got = 0;     // bytes put there
  bool busy = false;  // the receive thread is reading into buf
  std::atomic<bool> done{false};  // set (under the stream's lock) once the receive thread is done
};
// Reads of at least this many bytes offer their buffer.
inline constexpr size_t kDirectReadMin = 4096;
// How long a reader that offered its buffer looks for the bytes before it sleeps: a stream that
// is being filled then needs no wake-up (which on virtual machines costs an interrupt between
// processors) for each frame.
inline constexpr auto kDirectReadSpin = std::chrono::microseconds(50);
// Spins until flag is set or d passes; whether it was set. In a fiber it only looks once: a
// spin there would hold every other fiber of its loop.
bool SpinFor(const std::atomic<bool>& flag, std::chrono::nanoseconds d);

// The end of a session, seen by waiters and by callbacks registered before or after it.
class CloseEvent {
 public:
  // Marks the end and runs the callbacks (those registered while they run included), once.
  void Fire();
  // Whether Fire has finished.
  bool Fired() const;
  // Waits for the end; false when `until` passes first.
  bool Wait(Deadline until = kNoDeadline) const;
  // Runs fn after the end (at once when it has come).
  void OnFire(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable fiber::CondVar cv_;
  bool fired_ = false;
  bool firing_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// A network address: its network name ("tcp", "yamux") and its text ("127.0.0.1:8080").
struct Addr {
  std::string network;
  std::string text;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// An error that answers the questions of Go's net.Error.
class NetErrorImpl : public ErrorImpl {
 public:
  virtual bool Timeout() const = 0;
  virtual bool Temporary() const { return false; }
};

// Whether err (or one of its causes) is a network error that reports a time-out.
bool IsTimeout(const Error& err);

// A time-out error with the given text (timeout true, temporary as given).
Error NewTimeoutError(std::string text, bool temporary = false);

// Received bytes lent out of a stream's receive buffer without a copy (Conn::Lend): the pooled
// buffers themselves, in order, as iovecs for one gathered write. They go back to their pool when
// the loan is released (or destroyed); the loan may be filled again after that.
class Loan {
 public:
  // Buffers one loan holds at most (well below the system's limit of iovecs per call).
  static constexpr size_t kMaxBuffers = 64;

  Loan() = default;
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;
  ~Loan() { Release(); }

  // Takes a buffer off a stream's list: its bytes from off to len are lent.
  void Add(BufferPool::Node* n);
  // Takes whole buffers off the front of a stream's list (head to tail, linked by next), in
  // order, up to the first that would bring the loan past max bytes or that `kept` keeps on the
  // list, and only when they come to at least min (and to one byte at least): the bytes taken,
  // else 0 with the list as it was. Called under the stream's lock.
  size_t TakeFront(BufferPool::Node*& head, BufferPool::Node*& tail, size_t min, size_t max,
                   bool (*kept)(const BufferPool::Node&) = nullptr);
  // Buffers it may take yet.
  size_t Room() const { return kMaxBuffers - nodes_.size(); }
  std::span<const iovec> Buffers() const { return iov_; }
  size_t Size() const { return size_; }
  // Gives the buffers back to the pool.
  void Release();

 private:
  std::vector<BufferPool::Node*> nodes_;
  std::vector<iovec> iov_;
  size_t size_ = 0;
};

class Conn : public io::Reader, public io::Writer {
 public:
  // Reads up to n bytes; 0 only at the end of the stream (or for n == 0).
  Result<size_t> Read(char* buf, size_t n) override = 0;
  // Writes all of data, or fails; *written (when given) gets the bytes sent before a failure.
  virtual Error Write(std::string_view data, size_t* written) = 0;
  Error Write(std::string_view data) override { return Write(data, nullptr); }
  // Writes the buffers in order as one stream of bytes (one system call where the connection
  // can); the default writes them one by one.
  virtual Error WriteBuffers(std::span<const iovec> bufs);
  // Reads what is there (at least one byte, waiting for it) into the buffers in order; 0 only
  // at the end of the stream. The default reads into the first buffer that has room.
  virtual Result<size_t> ReadBuffers(std::span<const iovec> bufs);
  // Lends received bytes that are here already, without waiting and without a copy: whole
  // buffers of at most `max` bytes together, when they come to at least `min`, are added to loan
  // and count as read (the peer may send more at once). Returns the bytes lent; 0 when there are
  // not that many to lend now (nothing received, only part of a buffer wanted, the stream ended
  // or failed, or a connection that cannot lend, the default): Read then, which waits and
  // reports the end or the error.
  virtual size_t Lend(Loan& loan, size_t min, size_t max);
  virtual Error Close() = 0;
  // Ends the connection and tells the peer that nothing more it sends is wanted (a stream's
  // reset, where its protocol has one): for a connection given up on mid-answer, whose peer
  // would otherwise go on sending into it. A plain Close where there is no such word.
  virtual Error Abort() { return Close(); }
  // Ends this side's writing: the peer reads the end after what was written, and reads here go on
  // until the peer's own end. A plain Close where the connection cannot end one direction alone.
  virtual Error CloseWrite() { return Close(); }
  // Takes none of the peer's bytes from now on: those received and not read are dropped, and
  // so is all that comes after, as it comes, and the peer is granted no more room to send (a
  // stream's window is not renewed); reads then only report the peer's end, a reset or a
  // time-out. False (and nothing done) where the connection cannot: its reads go on as before.
  virtual bool DropReads() { return false; }
  // Whether the end its reads met (a read of 0) is the peer's own end of writing. A socket's is;
  // a multiplexed stream's reads also end when its session ends, which cuts off what the peer
  // was still sending: a body that lasts to the end of the stream is then not whole.
  virtual bool PeerEnded() const { return true; }
  // Marks the end of an exchange, for a connection kept to carry the next one: a word goes to
  // the peer, whose answer follows all it wrote before it read the word. What comes before that
  // answer came after the exchange's end, unasked, and is dropped unread; reads wait for the
  // answer, so the next exchange reads only what the peer wrote once it had the word (a stream
  // whose peer wrote a second answer to one request would otherwise hand it to the next one).
  // False (and nothing done) where the connection has no such word.
  virtual bool Fence() { return false; }
  // Whether bytes came between a fence and its answer (and were dropped): the peer sent what
  // nobody asked for, and the connection is fit for no further exchange.
  virtual bool CrossedFence() const { return false; }
  // Whether a fence went out and its answer has not come: nothing the peer sends now can be told
  // from what it sent after the exchange's end, so the connection must carry no new exchange yet.
  virtual bool FencePending() const { return false; }
  // Waits until a pending fence's answer has come; false when the deadline passed first or the
  // connection ended without it.
  virtual bool AwaitFence(Deadline until) {
    (void)until;
    return true;
  }
  // Addresses; none when the connection has none (an in-memory pipe).
  virtual std::optional<Addr> LocalAddr() const = 0;
  virtual std::optional<Addr> RemoteAddr() const = 0;
  // Absolute deadlines of reads and writes; kNoDeadline removes one. A deadline counts while an
  // operation waits: a past one makes a waiting operation fail with a time-out error.
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  // Whether every wait of its reads and writes yields a fiber instead of blocking the thread
  // (common/fiber): such a connection may be served from the shared loops (Spawn). None by
  // default; a wrapper answers for what it wraps when it adds no wait of its own.
  virtual bool YieldsFibers() const { return false; }
};

using ConnPtr = std::shared_ptr<Conn>;

// A TCP connection over a connected socket descriptor, which it owns. Close shuts the socket
// down at once (reads and writes blocked in other threads return) and the descriptor is
// released when the object goes.
class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(std::string_view data, size_t* written) override;
  Error WriteBuffers(std::span<const iovec> bufs) override;
  Result<size_t> ReadBuffers(std::span<const iovec> bufs) override;
  Error Close() override;
  std::optional<Addr> LocalAddr() const override;
  std::optional<Addr> RemoteAddr() const override;
  Error SetDeadline(Deadline t) override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  bool YieldsFibers() const override { return true; }
  // Shuts the write side down (the peer reads the end of the stream).
  Error CloseWrite() override;
  int Fd() const { return fd_; }

 private:
  Error waitFor(short events, const AtomicDeadline& deadline);

  int fd_;
  // fd_ in the epoll set of the loop whose fibers wait on it, between their waits.
  fiber::FdWatch watch_;
  std::atomic<bool> closed_{false};
  AtomicDeadline read_deadline_;
  AtomicDeadline write_deadline_;
};

// Reads of a framed protocol from a connection through a buffer of its own: headers and small
// payloads come out of the buffer; the rest of a large payload is read straight into its
// destination, with the bytes after it going into the buffer in the same system call. After a
// large payload only `after_large` bytes (the next frame's header) are read ahead, when given,
// until a small payload comes: the next large payload then lands straight in its destination
// too instead of being copied out of the buffer.
class BufferedReader {
 public:
  // Payloads of at least this many bytes are large.
  static constexpr size_t kLargePayload = 4096;
  explicit BufferedReader(ConnPtr conn, size_t size = 64 * 1024, size_t after_large = 0);
  // Exactly n bytes into dst; ErrEOF() when the stream ends first.
  Error ReadFull(char* dst, size_t n);
  // Drops n bytes.
  Error Discard(size_t n);
  // Bytes buffered and not yet taken.
  size_t Buffered() const { return end_ - pos_; }
  // The buffered bytes (valid until the next read).
  const char* Peek() const { return buf_.get() + pos_; }
  void Skip(size_t n) { pos_ += n; }

 private:
  ConnPtr conn_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t after_large_;
  bool large_ = false;  // the last payload read was large
  size_t pos_ = 0, end_ = 0;
};

// "use of closed network connection", "i/o timeout" (a time-out error), "EOF" (the peer ended
// the stream where a whole unit was expected).
const Error& ErrClosed();
const Error& ErrTimeout();
const Error& ErrEOF();

// A TCP listener on a loopback or other address of either family ("127.0.0.1", "::1"; port 0
// picks a free one), or, for the host "", on every address of both (IPv4 alone where the
// machine has no IPv6). An IPv4 peer of such a listener reads as an IPv4 address.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);
  ~Listener();
  Result<std::shared_ptr<TCPConn>> Accept();
  int Port() const { return port_; }
  void Close();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  std::atomic<int> fd_;
  int port_;
};

// Runs the functions as fibers, all on the same one of a few event loops that the process
// shares (one thread each, started on first use), so that long-lived work that mostly waits,
// such as the sessions of the tunnel multiplexers, costs no thread of its own. Everything the
// functions wait for must yield fibers (fiber::CondVar, connections whose YieldsFibers() is
// true); a std::mutex is never held across such a wait.
void Spawn(std::vector<std::function<void()>> fns);
// The same, on the loop of the calling fiber when that is one of the shared loops (else as
// Spawn): work that the caller's fibers hand each other then wakes no other thread.
void SpawnHere(std::vector<std::function<void()>> fns);
// The number of those loops.
int SpawnLoops();

// Dials a TCP address, with TCP_NODELAY set: an IPv4 or IPv6 address, or a host name, whose
// addresses are tried in turn; the connect waits (a fiber yields its loop) until `timeout`.
Result<std::shared_ptr<TCPConn>> DialTCP(const std::string& host, int port,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace zc::netconn
