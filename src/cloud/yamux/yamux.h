// yamux: many bidirectional, flow-controlled byte streams over one connection, as site agents
// speak it. Frames have a 12-byte big-endian header (version 0, type, flags, stream id, length);
// data frames carry `length` payload bytes. Every stream starts with a window of 256 KiB in
// each direction; window updates grant more. The client side opens odd stream ids, the server
// side even ones.
//
// A Session owns its connection from creation on. Two tasks serve it: the receive task (the only
// reader of the connection) and the send task, which writes queued frames, sends the keep-alive
// pings and runs the open and close time-outs; writers whose frame finds the connection idle
// write it themselves (netconn::FrameWriter). Over a connection whose waits yield fibers (TCP)
// both tasks are fibers on the process's shared loops (netconn::SpawnHere: a session made by a
// fiber of those loops stays on its maker's loop), so a session costs no thread; over any other
// they are two threads of the session's own. Every wait of streams and sessions yields a fiber,
// so streams may be used from fibers too. Streams are netconn::Conn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"
#include "common/fiber/loop.h"
#include "common/io/io.h"
#include "common/netconn/bufferpool.h"
#include "common/netconn/framewriter.h"
#include "common/netconn/netconn.h"
#include "common/netconn/ready.h"

namespace zc::yamux {

using Duration = std::chrono::nanoseconds;

inline constexpr uint8_t kProtoVersion = 0;
enum FrameType : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum Flags : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2 };
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  void Encode(char out[kHeaderSize]) const;
  static Header Decode(const char in[kHeaderSize]);
  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
  std::string String() const;
};

// Room for receive windows beyond the protocol's initial one (kInitialStreamWindow), shared by
// streams: a session has one of its own, within one that the config may name for many sessions
// (the process's). A stream's window above the initial one is taken from it and given back when
// the stream goes, so that what the peers may have sent and nobody has read yet stays bounded in
// total, whatever the number of streams whose readers take nothing (each holds at most its
// initial window beyond the budget).
class WindowBudget {
 public:
  explicit WindowBudget(uint64_t limit, std::shared_ptr<WindowBudget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}
  // Takes n bytes from this budget and its parent's: all of them only when each keeps at least
  // half of its limit free after it (`whole`), else as many as both have room for; returns what
  // it took.
  uint64_t Take(uint64_t n, bool whole);
  void Give(uint64_t n);
  uint64_t Used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }

 private:
  uint64_t takeHere(uint64_t n, bool whole);
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::shared_ptr<WindowBudget> parent_;
};

// Receives the session's log lines (one call per line, Printf-formatted text).
using Logger = std::function<void(std::string_view line)>;

struct Config {
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  Duration KeepAliveInterval = std::chrono::seconds(30);
  Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // The most a stream's window grows to. A stream opened or accepted is granted all of it at once
  // while its session's budget (and the shared one) stays at least half free after it; otherwise
  // it starts with the initial window, which doubles, within the budgets, each time its peer has
  // spent nearly all its credit while its reader had waited for bytes (a reader that does not
  // keep up, or takes nothing, never grows its window).
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // The session's own budget of window above the initial one (0: none), and a budget it shares
  // with other sessions (none when null); see WindowBudget.
  uint64_t SessionWindowBudget = 0;
  std::shared_ptr<WindowBudget> SharedWindowBudget;
  Duration StreamOpenTimeout = std::chrono::seconds(75);
  Duration StreamCloseTimeout = std::chrono::seconds(300);
  // False for a session whose owner only opens streams and never accepts any (the tunnel
  // server's side of an agent's connection): the peer's streams are reset as they come, so none
  // waits in the backlog with a window's worth of the peer's bytes for an accept that never comes.
  bool AcceptStreams = true;
  // Where log lines go when no Logger is given (the default: standard error).
  std::shared_ptr<io::Writer> LogOutput;
  Logger LogFunc;
};

// The defaults (log output on standard error).
std::shared_ptr<Config> DefaultConfig();
// A writer that drops everything (for LogOutput).
std::shared_ptr<io::Writer> DiscardWriter();
Error VerifyConfig(const Config& config);

// Errors of the package (one shared value each).
const Error& ErrInvalidVersion();      // "invalid protocol version"
const Error& ErrInvalidMsgType();      // "invalid msg type"
const Error& ErrSessionShutdown();     // "session shutdown"
const Error& ErrStreamsExhausted();    // "streams exhausted"
const Error& ErrDuplicateStream();     // "duplicate stream initiated"
const Error& ErrRecvWindowExceeded();  // "recv window exceeded"
const Error& ErrTimeout();             // "i/o deadline reached" (a time-out network error)
const Error& ErrStreamClosed();        // "stream closed"
const Error& ErrUnexpectedFlag();      // "unexpected flag"
const Error& ErrRemoteGoAway();        // "remote end is not accepting connections"
const Error& ErrConnectionReset();     // "connection reset"
const Error& ErrConnectionWriteTimeout();  // "connection write timeout"
const Error& ErrKeepAliveTimeout();    // "keepalive timeout"

class Session;

enum class StreamState : uint8_t {
  Init = 0, SYNSent = 1, SYNReceived = 2, Established = 3, LocalClose = 4, RemoteClose = 5, Closed = 6, Reset = 7
};

// One stream of a session. Reads hand out received bytes in order (0 at the end of the stream);
// Close sends FIN (a half close: the peer may go on writing until it closes too).
class Stream final : public netconn::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, uint32_t id, StreamState state);
  ~Stream() override;

  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override;
  // Lends the received chunks wanted whole (netconn::Conn::Lend); the window grows as for a read.
  size_t Lend(netconn::Loan& loan, size_t min, size_t max) override;
  Error Write(std::string_view data, size_t* written) override;
  Error Close() override;
  // Sends FIN as Close does, but reads go on until the peer's FIN (or reset): after a Close they
  // end once the bytes received so far are read, as in Go's yamux. A Close after it ends them so.
  Error CloseWrite() override;
  // Whether the peer's FIN came (a session that ended without it ends the stream's reads too).
  bool PeerEnded() const override;
  // Resets the stream: the peer's writes fail, and what it sent and what it still sends is
  // dropped (a Close only ends this side's writing; the peer may go on until its window is spent).
  Error Abort() override;
  // The stream's receive buffer is emptied and the peer's data frames are dropped as they come,
  // within the window already granted, which is never renewed: the peer can send no more than
  // that, and nothing of it is held. Its FIN and RST are still heard.
  bool DropReads() override;
  // A ping of the session is the word: the peer answers it after the frames it wrote before it
  // read the ping, in order on the one connection.
  bool Fence() override;
  bool CrossedFence() const override;
  bool FencePending() const override;
  bool AwaitFence(netconn::Deadline until) override;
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

  uint32_t StreamID() const { return id_; }
  const std::shared_ptr<Session>& GetSession() const { return session_; }
  StreamState State() const;
  // Drops the receive buffer while it holds no unread byte.
  void Shrink();
  // Unread bytes held (for tests and diagnostics).
  size_t Buffered() const;
  // The window this stream grants its peer now: what it has buffered plus what the peer may
  // still send, once the reader has taken half of it (for tests and diagnostics).
  uint32_t Window() const;
  // Takes a frame of this stream without a payload as the receive task does once it has found
  // the stream in the session's table, and returns the error that would end the session (for
  // tests: a frame that meets the stream between that look-up and a change of its state).
  Error HandleFrameForTest(const Header& hdr);

 private:
  friend class Session;
  // Received bytes of one frame (or of several small ones), from the shared buffer pool.
  using Chunk = netconn::BufferPool::Node;
  using DirectRead = netconn::DirectRead;

  uint16_t sendFlagsLocked();
  // Whether reads have come to the end once the buffer is empty (lock held).
  bool readEndedLocked() const {
    return state_ == StreamState::RemoteClose || state_ == StreamState::Closed ||
           (state_ == StreamState::LocalClose && !read_after_close_);
  }
  Error closeLocal(bool keep_reading);
  Error sendWindowUpdate();
  Error readData(const Header& hdr);
  Error incrSendWindow(const Header& hdr);
  Error processFlagsLocked(uint16_t flags, bool& finish);
  void finish();
  void forceClose();
  void closeTimeout();
  // Wakes the waiting readers and writers (lock held).
  void wakeLocked() {
    eventLocked();
    if (waiters_ > 0) cv_.notify_all();
  }
  // Counts an event and tells the listener (lock held).
  void eventLocked() {
    ++events_;
    if (listener_) listener_->Readable(listener_tag_);
  }
  void freeChunks();
  // Gives the window taken from the budgets back (lock held): nothing will be held for the peer
  // beyond what is buffered now, which goes with the stream.
  void releaseWindowLocked();
  // The answer to the fence's ping came (receive task): what is buffered came before it.
  void fenceAnswered();

  std::shared_ptr<Session> session_;
  uint32_t id_;
  StreamState state_;
  bool establish_signal_ = false;
  bool close_timer_ = false;
  bool read_after_close_ = false;  // CloseWrite: in LocalClose reads wait for the peer's end
  bool drop_reads_ = false;        // DropReads: data frames are dropped as they come
  bool peer_fin_ = false;          // the peer's FIN came
  bool fence_pending_ = false;     // Fence: its ping not yet answered; reads wait
  bool fence_crossed_ = false;     // bytes came between a fence and its answer
  uint16_t waiters_ = 0;  // threads waiting on cv_
  uint32_t events_ = 0;   // wake-ups so far (a spinning reader sees what it missed)
  bool starved_ = false;        // the peer's credit ran low since the last grant
  bool reader_waited_ = false;  // a reader waited for bytes since the last grant
  uint32_t recv_window_ = kInitialStreamWindow;
  uint32_t window_ = kInitialStreamWindow;  // buffered + credit granted, at most
  uint32_t borrowed_ = 0;                   // of window_, taken from the budgets
  std::atomic<uint32_t> send_window_{kInitialStreamWindow};
  Chunk* head_ = nullptr;
  DirectRead* direct_ = nullptr;  // the waiting reader's buffer, when offered
  Chunk* tail_ = nullptr;
  size_t buffered_ = 0;
  netconn::ReadyListener* listener_ = nullptr;
  uint64_t listener_tag_ = 0;
  netconn::AtomicDeadline read_deadline_;
  netconn::AtomicDeadline write_deadline_;
  mutable std::mutex mu_;  // state, receive buffer, receive window
  fiber::CondVar cv_;      // readers, writers waiting for credit, openers waiting for ACK
  fiber::Mutex send_mu_;   // whole writes (held across their waits)
};

using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Running sessions over conn; a null config means the defaults. The configuration is checked
  // with VerifyConfig.
  static Result<std::shared_ptr<Session>> Server(netconn::ConnPtr conn, std::shared_ptr<Config> config = nullptr);
  static Result<std::shared_ptr<Session>> Client(netconn::ConnPtr conn, std::shared_ptr<Config> config = nullptr);
  ~Session();

  Result<StreamPtr> OpenStream();
  Result<netconn::ConnPtr> Open();
  Result<StreamPtr> AcceptStream();
  Result<StreamPtr> AcceptStreamWithContext(const Context& ctx);
  Result<netconn::ConnPtr> Accept();
  // Shuts the session down; always no error, also a second time (which returns once the first
  // has finished).
  Error Close();
  // Tells the peer that this side accepts no new streams (normal go-away).
  Error GoAway();
  // One ping, and its round trip.
  Result<Duration> Ping();
  // Frames waiting to be written: what a peer that does not read makes this side hold.
  size_t QueuedFrames() const { return writer_.Queued(); }
  size_t NumStreams() const;
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Waits until the session has shut down (the end of the deadline, when given, returns false).
  bool WaitClosed(netconn::Deadline until = netconn::kNoDeadline) const;
  // Called once, from the thread that shuts the session down, after the shutdown.
  void OnClose(std::function<void()> fn);
  // Called once, from the receiving thread, when the peer says it takes no new streams (normal
  // go-away); at once when it has already said so.
  void OnRemoteGoAway(std::function<void()> fn);
  // The first cause of the shutdown (nil while running).
  Error ShutdownError() const;
  netconn::Addr Addr() const { return LocalAddr(); }
  // The session's budget of stream windows beyond the initial ones.
  const WindowBudget& StreamWindowBudget() const { return *budget_; }
  netconn::Addr LocalAddr() const;
  netconn::Addr RemoteAddr() const;
  const Config& GetConfig() const { return *config_; }
  bool IsClient() const { return client_; }
  // The id the next stream opened on this side takes: lets a test reach the end of the id space.
  void SetNextStreamIDForTest(uint32_t id) { next_stream_id_.store(id); }

 private:
  friend class Stream;
  struct Token {};
  // Who runs the receive and the send task and the first Close: a thread, or a fiber on one.
  struct Runner {
    std::thread::id tid;
    fiber::Handle fib;
    static Runner Self() { return {std::this_thread::get_id(), fiber::Current()}; }
    bool operator==(const Runner& o) const { return tid == o.tid && fib == o.fib; }
  };

 public:
  Session(Token, netconn::ConnPtr conn, std::shared_ptr<Config> config, bool client);

 private:
  static Result<std::shared_ptr<Session>> newSession(netconn::ConnPtr conn, std::shared_ptr<Config> config,
                                                     bool client);
  // Starts the receive and the send task; fails when a thread for one of them cannot be had
  // (the session is then to be shut down).
  Error start();
  void logf(std::string_view line) const;
  netconn::Deadline writeDeadline() const;
  // Sends a frame; `wait`: return only once it is written.
  Error waitForSendErr(const Header& hdr, std::string_view body, bool wait = false);
  // Queues a frame without a body, as sendControl does (the receive task's resets of the streams
  // it refuses, which would otherwise end the session when the queue stays full that long).
  Error sendNoWait(const Header& hdr);
  // Sends a stream's own frame without a body (a window grant, its end, its reset), written or
  // queued as any frame (`post`: only queued); when the queue stays full for the whole write
  // time-out, on a connection that still moves, it is queued past the limit all the same.
  Error sendControl(const Header& hdr, bool post = false);
  void recvLoop();
  Error recvFrames();
  void sendLoop();
  void sendFrames();
  // Marks the start of the receive or the send task (`running`); false when the session has
  // already shut down, and the task is then not to run at all.
  bool beginTask(bool& running, Runner& runner);
  void endTask(bool& running);
  Error handleStreamMessage(const Header& hdr);
  Error handlePing(const Header& hdr);
  // Fences s (Stream::Fence): its stream joins the next fence ping, which goes at once when no
  // other is under way, else when the one under way is answered or s is next written to.
  void addFence(const std::shared_ptr<Stream>& s);
  // Before s's data is written: the ping of its fence has been queued ahead of it.
  void fenceBeforeWrite(const Stream* s);
  // Queues a ping for the streams fenced since the last one (ping_mu_ held: nothing written after
  // it may pass it).
  void sendFenceLocked();
  Error handleGoAway(const Header& hdr);
  Error incomingStream(uint32_t id);
  void establishStream(uint32_t id);
  void closeStream(uint32_t id);
  void exitErr(const Error& err);
  void sendGoAwayProtoErr();
  void runTimers();
  void addCloseTimer(const StreamPtr& s);

  netconn::ConnPtr conn_;
  std::shared_ptr<Config> config_;
  bool client_;
  std::atomic<int> remote_go_away_{0};
  std::atomic<int> local_go_away_{0};
  std::atomic<uint32_t> next_stream_id_;
  netconn::FrameWriter writer_;
  std::shared_ptr<WindowBudget> budget_;

  netconn::BufferedReader reader_;  // the receive thread's only

  mutable std::mutex stream_mu_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::unordered_map<uint32_t, bool> inflight_;
  size_t syn_tokens_ = 0;  // opening slots taken
  fiber::CondVar syn_cv_;

  std::mutex accept_mu_;
  fiber::CondVar accept_cv_;
  std::deque<StreamPtr> accept_q_;

  std::mutex ping_mu_;
  fiber::CondVar ping_cv_;
  std::map<uint32_t, bool> pings_;  // id -> answered
  // Fence pings under way, each with its streams; the streams fenced since the last one.
  std::unordered_map<uint32_t, std::vector<std::weak_ptr<Stream>>> fences_;
  std::vector<std::shared_ptr<Stream>> fence_batch_;
  uint32_t ping_id_ = 0;

  // timers, run by the send task
  std::mutex timer_mu_;
  std::deque<std::pair<netconn::Deadline, std::weak_ptr<Stream>>> open_timers_;
  std::deque<std::pair<netconn::Deadline, std::weak_ptr<Stream>>> close_timers_;
  netconn::Deadline next_ping_;
  netconn::Deadline ping_deadline_;
  std::optional<uint32_t> keepalive_ping_;

  mutable std::mutex shutdown_mu_;
  mutable fiber::CondVar shutdown_cv_;
  std::atomic<bool> closed_{false};
  bool shutdown_ = false;
  bool torn_down_ = false;       // the first Close has finished
  Error shutdown_err_;
  // Whether the receive and the send task run: set as each begins (a task that begins after the
  // shutdown does nothing), cleared as it ends, however it ends (an exception too). The first
  // Close waits for the tasks that run, and not for one that never began (a fiber or a thread
  // that could not be had).
  bool recv_running_ = false, send_running_ = false;
  Runner recv_runner_, send_runner_, closer_runner_;
  netconn::CloseEvent closed_event_;  // fired after the shutdown, callbacks run
  netconn::CloseEvent remote_go_away_event_;  // fired on the peer's normal go-away
};

}  // namespace zc::yamux
