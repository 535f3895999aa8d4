// smux: many byte streams over one connection, as site agents speak it. Frames have an 8-byte
// little-endian header (version, command, payload length, stream id) and at most 65,535 payload
// bytes. Version 1 has no per-stream flow control (only the session's receive budget); version 2
// adds window updates (UPD). The client side opens odd stream ids from 3, the server side even
// ones from 2.
//
// A Session owns its connection. The receive task is the only reader; frames are written by
// netconn::FrameWriter with two priority classes (control frames overtake queued data) and at
// most 1,024 frames waiting; a send task writes what writers queued and runs the keep-alive.
// Over a connection whose waits yield fibers (TCP) both tasks are fibers on the process's shared
// loops (netconn::SpawnHere: a session made by a fiber of those loops stays on its maker's
// loop), so a session costs no thread; over any other they are two threads of the session's own.
// Every wait of streams and sessions yields a fiber, and a stream's writer in a fiber gives its
// loop a turn every 50 µs that it writes without waiting (fiber::YieldAfter).
// Streams are netconn::Conn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/error.h"
#include "common/fiber/fiber.h"
#include "common/io/io.h"
#include "common/netconn/bufferpool.h"
#include "common/netconn/framewriter.h"
#include "common/netconn/netconn.h"
#include "common/netconn/ready.h"

namespace zc::smux {

using Duration = std::chrono::nanoseconds;

enum Cmd : uint8_t { kCmdSYN = 0, kCmdFIN = 1, kCmdPSH = 2, kCmdNOP = 3, kCmdUPD = 4 };
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kUpdSize = 8;
inline constexpr uint32_t kInitialPeerWindow = 262144;
inline constexpr size_t kAcceptBacklog = 1024;
inline constexpr size_t kMaxShaperQueue = 1024;

struct Header {
  uint8_t version = 1;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t stream_id = 0;
  void Encode(char out[kHeaderSize]) const;
  static Header Decode(const char in[kHeaderSize]);
};

struct Config {
  int Version = 1;
  bool KeepAliveDisabled = false;
  Duration KeepAliveInterval = std::chrono::seconds(10);
  Duration KeepAliveTimeout = std::chrono::seconds(30);
  int MaxFrameSize = 32768;
  int MaxReceiveBuffer = 4194304;
  int MaxStreamBuffer = 65536;
  // False for a session whose owner only opens streams and never accepts any (the tunnel
  // server's side of an agent's connection): the peer's streams are ended (FIN) as they come and
  // their bytes dropped, so none holds the receive budget, nor the backlog, for an accept that
  // never comes.
  bool AcceptStreams = true;
  // Version 1 has no window of a stream: one stream whose reader takes nothing holds the whole
  // receive budget, and the session's other streams receive nothing either. Once reception has
  // waited this long for budget that no reader gave back, every stream that holds received bytes
  // and took none of them meanwhile is ended (its bytes dropped, its readers told of the cut, a
  // FIN to the peer; the one holding the most, should each have taken some). So is every stream
  // whose application stopped reading it before its next bytes came: one that received bytes
  // before, whose peer has not ended it, that nobody read, lent or wrote meanwhile and whose
  // reader is not waiting in Read (nor has a ready listener); its bytes still on the way would
  // fill the budget again (an idle stream kept for reuse is one of these too). Reception then goes
  // on: several readers that stopped at once, whether their bytes had come or not, cost the
  // others one wait (two when some stopped only during it), not one each. A reader that takes
  // bytes at all, however slowly, gives budget back and is never cut, nor is one that waits in
  // Read (a long poll, a channel with nothing to say).
  // Zero: never. Well below a peer's KeepAliveTimeout: while reception waits, the peer's writes
  // make no progress, and a peer of ours ends its session once a write has made none for that
  // long.
  Duration StalledStreamTimeout = std::chrono::seconds(20);
};

std::shared_ptr<Config> DefaultConfig();
Error VerifyConfig(const Config& config);

const Error& ErrInvalidProtocol();  // "invalid protocol"
const Error& ErrGoAway();           // "stream id overflows, should start a new connection"
const Error& ErrTimeout();          // "i/o deadline reached" (time-out and temporary)
const Error& ErrWouldBlock();       // "operation would block on IO"
const Error& ErrConsumed();         // "peer consumed more than sent"
const Error& ErrClosedPipe();       // "io: read/write on closed pipe"
const Error& ErrAllocatorPut();     // "allocator Put() incorrect buffer size"

// Receive buffers in 17 pools of powers of two (1 byte to 64 KiB), shared by the process.
using Allocator = netconn::BufferPool;

class Session;

class Stream final : public netconn::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, int frame_size, std::shared_ptr<Session> session);
  ~Stream() override;

  using Conn::Write;
  uint32_t ID() const { return id_; }
  Result<size_t> Read(char* buf, size_t n) override;
  // Lends the received frames wanted whole (netconn::Conn::Lend), counted as read.
  size_t Lend(netconn::Loan& loan, size_t min, size_t max) override;
  // Moves received frames to w until the stream ends (returns the bytes written and the error
  // that ended it, the end of the stream included).
  Result<int64_t> WriteTo(io::Writer& w, Error* end = nullptr);
  Error Write(std::string_view data, size_t* written) override;
  Error Close() override;
  // Whether the peer's FIN came (a session that ended without it ends the stream's reads too).
  bool PeerEnded() const override;
  std::optional<netconn::Addr> LocalAddr() const override;
  std::optional<netconn::Addr> RemoteAddr() const override;
  Error SetDeadline(netconn::Deadline t) override;
  Error SetReadDeadline(netconn::Deadline t) override;
  Error SetWriteDeadline(netconn::Deadline t) override;
  // Has l told (with tag) whenever the stream may have become readable, at once when it already
  // is; nullptr stops it, and no call comes after that returns (netconn/ready.h).
  bool SetReadyListener(netconn::ReadyListener* l, uint64_t tag);
  // The stream's own waits yield fibers; its writes may write the session's connection, so it
  // yields them when that connection does.
  bool YieldsFibers() const override;
  bool IsClosed() const;

 private:
  friend class Session;
  Error waitRead(std::unique_lock<std::mutex>& lk);
  // What a read of a dead stream reports instead of its end, if anything (under mu_).
  Error endError() const;
  // Counts n bytes taken by the application (version 2); the consumed total to announce, or 0.
  uint32_t countReadLocked(size_t n);
  Error sendWindowUpdate(uint32_t consumed);
  Error writeV1(std::string_view data, size_t* written);
  Error writeV2(std::string_view data, size_t* written);
  void pushBytes(Allocator::Buffer buf);
  void fin();
  void sessionClose();
  size_t recycleTokens();
  // Received bytes not yet read, of the session's budget (under mu_).
  size_t heldLocked() const;

  uint32_t id_;
  int frame_size_;
  std::shared_ptr<Session> sess_;
  Allocator::Node* head_ = nullptr;
  Allocator::Node* tail_ = nullptr;
  netconn::DirectRead* direct_ = nullptr;  // the waiting reader's buffer, when offered
  uint32_t num_read_ = 0;
  uint32_t incr_ = 0;
  uint64_t taken_ = 0;           // bytes the application took, in all (under mu_)
  uint64_t taken_at_stall_ = 0;  // taken_ when reception last began to wait for budget
  uint64_t uses_ = 0;            // the application's reads, lends and writes of the stream
  uint64_t uses_at_stall_ = 0;   // uses_ when reception last began to wait for budget
  uint16_t reading_ = 0;         // readers waiting in Read (or WriteTo) for bytes
  bool received_ = false;        // some bytes came for the stream
  std::atomic<uint32_t> num_written_{0};
  std::atomic<uint32_t> peer_consumed_{0};
  std::atomic<uint32_t> peer_window_{kInitialPeerWindow};
  netconn::AtomicDeadline read_deadline_;
  netconn::AtomicDeadline write_deadline_;
  bool die_ = false;
  bool closed_here_ = false;  // die_ by this side's Close, not by the session's end
  bool stalled_ = false;      // die_ by the session, its reader having taken nothing for too long
  bool fin_ = false;
  uint32_t read_events_ = 0;    // counts raised read events
  uint32_t update_events_ = 0;  // counts received updates
  mutable std::mutex mu_;       // receive lists, counters, events
  fiber::CondVar cv_;
  uint16_t waiters_ = 0;        // threads waiting on cv_
  void wakeLocked() {
    eventLocked();
    if (waiters_ > 0) cv_.notify_all();
  }
  // Counts an event and tells the listener (lock held).
  void eventLocked() {
    ++events_;
    if (listener_) listener_->Readable(listener_tag_);
  }
  netconn::ReadyListener* listener_ = nullptr;
  uint64_t listener_tag_ = 0;
  uint32_t events_ = 0;  // wake-ups so far (a spinning reader sees what it missed)
};

using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> Server(netconn::ConnPtr conn, std::shared_ptr<Config> config = nullptr);
  static Result<std::shared_ptr<Session>> Client(netconn::ConnPtr conn, std::shared_ptr<Config> config = nullptr);
  ~Session();

  Result<StreamPtr> OpenStream();
  Result<netconn::ConnPtr> Open();
  Result<StreamPtr> AcceptStream();
  Result<netconn::ConnPtr> Accept();
  // Closes the session; the closed-pipe error on a session already closed.
  Error Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  bool WaitClosed(netconn::Deadline until = netconn::kNoDeadline) const;
  void OnClose(std::function<void()> fn);
  // After Close: waits until the session's threads have ended.
  void WaitStopped() const;
  size_t NumStreams() const;
  // Frames waiting to be written: what a peer that does not read makes this side hold.
  size_t QueuedFrames() const { return writer_.Queued(); }
  // Deadline of AcceptStream (kNoDeadline: none).
  void SetDeadline(netconn::Deadline t);
  std::optional<netconn::Addr> LocalAddr() const;
  std::optional<netconn::Addr> RemoteAddr() const;
  const Config& GetConfig() const { return *config_; }
  // The id counter, which the next stream opened on this side adds 2 to: lets a test reach the
  // end of the id space.
  void SetNextStreamIDForTest(uint32_t id) {
    std::lock_guard lk(id_mu_);
    next_stream_id_ = id;
  }

  // For the streams: submit one frame (class 0 control, 1 data); the payload bytes written.
  Result<size_t> writeFrameInternal(const Header& hdr, std::string_view payload, netconn::Deadline deadline, int cls);
  Result<size_t> writeFrame(const Header& hdr);
  // A stream's own small frame (its window update, its end), submitted as writeFrameInternal
  // does; when it finds no room in the queue before the deadline, it is queued past the limit
  // all the same.
  Error writeControlFrame(const Header& hdr, std::string_view payload, netconn::Deadline deadline, int cls);

 private:
  friend class Stream;
  struct Token {};
  struct ThreadDone;

 public:
  Session(Token, netconn::ConnPtr conn, std::shared_ptr<Config> config, bool client);

 private:
  static Result<std::shared_ptr<Session>> newSession(netconn::ConnPtr conn, std::shared_ptr<Config> config,
                                                     bool client);
  void start();
  void recvLoop();
  void sendLoop();
  void returnTokens(size_t n);
  void streamClosed(uint32_t id);
  // Marks what each stream has taken so far, and how often it was used, as reception starts to
  // wait for budget.
  void markStall();
  // Ends each stream that holds some of the spent receive budget and took nothing since
  // markStall, or the one that holds the most when every one took some; and each stream whose
  // application stopped reading it (StalledStreamTimeout).
  void dropStalledStreams();
  void notifyReadError(const Error& err);
  void notifyWriteError(const Error& err);
  void notifyProtoError(const Error& err);
  Error readError() const;
  Error writeError() const;
  Error protoError() const;

  netconn::ConnPtr conn_;
  std::shared_ptr<Config> config_;
  netconn::FrameWriter writer_;

  std::mutex id_mu_;
  uint32_t next_stream_id_;
  bool go_away_ = false;

  std::atomic<int64_t> bucket_;
  std::atomic<int> data_ready_{0};
  netconn::AtomicDeadline accept_deadline_;

  mutable std::mutex stream_mu_;
  std::unordered_map<uint32_t, StreamPtr> streams_;

  // errors, closing, accept queue and the receive budget share one lock and one condition
  mutable std::mutex mu_;
  mutable fiber::CondVar cv_;
  std::deque<StreamPtr> accept_q_;
  Error read_err_, write_err_, proto_err_;
  std::atomic<bool> closed_{false};
  int threads_done_ = 0;
  netconn::CloseEvent closed_event_;  // fired after the close, callbacks run

  netconn::BufferedReader reader_;  // the receive thread's only
};

}  // namespace zc::smux
