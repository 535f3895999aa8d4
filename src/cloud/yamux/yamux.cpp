#include "cloud/yamux/yamux.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace zc::yamux {

namespace nc = zc::netconn;
using nc::Clock;

namespace {

constexpr size_t kMinChunk = 512;

nc::BufferPool& Pool() { return nc::BufferPool::Default(); }

// The last chunk of a stream's list while it is small and has room: the next small frames are
// appended to it, so a read copies out of it and leaves it on the list.
bool KeptForNextFrames(const nc::BufferPool::Node& c) { return !c.next && c.cap <= 4096 && c.len < c.cap; }
constexpr uint32_t kMaxStreamID = 4294967294u;
// Frames that may wait to be written; writers wait for room beyond that.
constexpr size_t kMaxPendingFrames = 64;

#define ZC_YAMUX_ERROR(name, text)                      \
  const Error& name() {                                 \
    static const Error& e = *new Error(NewError(text)); \
    return e;                                           \
  }

class StderrWriter final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    (void)!::write(2, data.data(), data.size());
    return {};
  }
};

class DiscardingWriter final : public io::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

bool IsQuietReadError(const Error& err) {
  if (err == nc::ErrEOF()) return true;
  auto text = err.Message();
  return text.find("closed") != std::string::npos || text.find("reset by peer") != std::string::npos;
}

}  // namespace

ZC_YAMUX_ERROR(ErrInvalidVersion, "invalid protocol version")
ZC_YAMUX_ERROR(ErrInvalidMsgType, "invalid msg type")
ZC_YAMUX_ERROR(ErrSessionShutdown, "session shutdown")
ZC_YAMUX_ERROR(ErrStreamsExhausted, "streams exhausted")
ZC_YAMUX_ERROR(ErrDuplicateStream, "duplicate stream initiated")
ZC_YAMUX_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
ZC_YAMUX_ERROR(ErrStreamClosed, "stream closed")
ZC_YAMUX_ERROR(ErrUnexpectedFlag, "unexpected flag")
ZC_YAMUX_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
ZC_YAMUX_ERROR(ErrConnectionReset, "connection reset")
ZC_YAMUX_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
ZC_YAMUX_ERROR(ErrKeepAliveTimeout, "keepalive timeout")

const Error& ErrTimeout() {
  static const Error& e = *new Error(nc::NewTimeoutError("i/o deadline reached", false));
  return e;
}

// ---- header and configuration ----

void Header::Encode(char out[kHeaderSize]) const {
  out[0] = static_cast<char>(version);
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(flags >> 8);
  out[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<char>(length >> (24 - 8 * i));
}

Header Header::Decode(const char in[kHeaderSize]) {
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[i])); };
  Header h;
  h.version = static_cast<uint8_t>(in[0]);
  h.type = static_cast<uint8_t>(in[1]);
  h.flags = static_cast<uint16_t>((u(2) << 8) | u(3));
  h.stream_id = (u(4) << 24) | (u(5) << 16) | (u(6) << 8) | u(7);
  h.length = (u(8) << 24) | (u(9) << 16) | (u(10) << 8) | u(11);
  return h;
}

std::string Header::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", version, type, flags, stream_id, length);
}

std::shared_ptr<io::Writer> DiscardWriter() {
  static const auto w = std::make_shared<DiscardingWriter>();
  return w;
}

std::shared_ptr<Config> DefaultConfig() {
  auto c = std::make_shared<Config>();
  static const auto err_out = std::make_shared<StderrWriter>();
  c->LogOutput = err_out;
  return c;
}

Error VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return NewError("backlog must be positive");
  if (c.KeepAliveInterval == Duration::zero()) return NewError("keep-alive interval must be positive");
  if (c.MaxStreamWindowSize < kInitialStreamWindow)
    return NewError(fmt::format("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow));
  if (c.LogOutput && c.LogFunc) return NewError("both Logger and LogOutput may not be set, select one");
  if (!c.LogOutput && !c.LogFunc) return NewError("one of Logger or LogOutput must be set, select one");
  return {};
}


// ---- window budget ----

uint64_t WindowBudget::takeHere(uint64_t n, bool whole) {
  const uint64_t cap = whole ? limit_ / 2 : limit_;
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (used >= cap) return 0;
    const uint64_t got = std::min(n, cap - used);
    if (whole && got < n) return 0;
    if (used_.compare_exchange_weak(used, used + got, std::memory_order_relaxed)) return got;
  }
}

uint64_t WindowBudget::Take(uint64_t n, bool whole) {
  const uint64_t got = takeHere(n, whole);
  if (got == 0 || !parent_) return got;
  const uint64_t up = parent_->Take(got, whole);
  if (up < got) used_.fetch_sub(got - up, std::memory_order_relaxed);
  return up;
}

void WindowBudget::Give(uint64_t n) {
  if (n == 0) return;
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (parent_) parent_->Give(n);
}

// ---- session ----

Session::Session(Token, nc::ConnPtr conn, std::shared_ptr<Config> config, bool client)
    : conn_(conn),
      config_(std::move(config)),
      client_(client),
      next_stream_id_(client ? 1 : 2),
      writer_(conn, nc::FrameWriter::Options{.max_pending = kMaxPendingFrames,
                                             .classes = 1,
                                             .write_timeout = config_->ConnectionWriteTimeout,
                                             .on_write_error =
                                                 [this](const Error& e) {
                                                   logf(fmt::format("[ERR] yamux: Failed to write header: {}", e));
                                                   exitErr(e);
                                                 }}),
      budget_(std::make_shared<WindowBudget>(
          config_->SessionWindowBudget > 0 ? config_->SessionWindowBudget : UINT64_MAX, config_->SharedWindowBudget)),
      reader_(conn, 64 * 1024, kHeaderSize) {}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::newSession(nc::ConnPtr conn, std::shared_ptr<Config> config, bool client) {
  if (!config) config = DefaultConfig();
  if (auto err = VerifyConfig(*config); err) return Fail(err);
  auto s = std::make_shared<Session>(Token{}, std::move(conn), std::move(config), client);
  if (auto err = s->start(); err) {
    s->logf(fmt::format("[ERR] yamux: {}", err));
    s->exitErr(err);
    return Fail(err);
  }
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(nc::ConnPtr conn, std::shared_ptr<Config> config) {
  return newSession(std::move(conn), std::move(config), false);
}
Result<std::shared_ptr<Session>> Session::Client(nc::ConnPtr conn, std::shared_ptr<Config> config) {
  return newSession(std::move(conn), std::move(config), true);
}

Error Session::start() {
  if (config_->EnableKeepAlive) next_ping_ = Clock::now() + config_->KeepAliveInterval;
  auto self = shared_from_this();
  if (conn_->YieldsFibers()) {
    nc::SpawnHere({[self] { self->recvLoop(); }, [self] { self->sendLoop(); }});
    return {};
  }
  // A thread that cannot be started leaves its task not begun, which the shutdown does not wait for.
  for (auto task : {&Session::recvLoop, &Session::sendLoop}) {
    try {
      std::thread([self, task] { (self.get()->*task)(); }).detach();
    } catch (const std::system_error& e) {
      return NewError(fmt::format("cannot start the session's {} thread: {}",
                                  task == &Session::recvLoop ? "receive" : "send", e.what()));
    }
  }
  return {};
}

void Session::logf(std::string_view line) const {
  if (config_->LogFunc) {
    config_->LogFunc(line);
    return;
  }
  if (!config_->LogOutput || config_->LogOutput == DiscardWriter()) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  config_->LogOutput->Write(std::string(stamp) + std::string(line) + "\n");
}

nc::Deadline Session::writeDeadline() const {
  return config_->ConnectionWriteTimeout > Duration::zero() ? Clock::now() + config_->ConnectionWriteTimeout
                                                             : nc::kNoDeadline;
}

Error Session::waitForSendErr(const Header& hdr, std::string_view body, bool wait) {
  char buf[kHeaderSize];
  hdr.Encode(buf);
  return writer_.Write(std::string_view(buf, kHeaderSize), body, 0, writeDeadline(), ErrConnectionWriteTimeout(),
                       wait);
}

Error Session::sendNoWait(const Header& hdr) { return sendControl(hdr, /*post=*/true); }

Error Session::sendControl(const Header& hdr, bool post) {
  char buf[kHeaderSize];
  hdr.Encode(buf);
  const std::string_view frame(buf, kHeaderSize);
  // A frame without a body that fails with the time-out was never queued: it found no room.
  Error err = post ? writer_.Post(frame, 0, writeDeadline(), ErrConnectionWriteTimeout())
                   : writer_.Write(frame, {}, 0, writeDeadline(), ErrConnectionWriteTimeout());
  if (!(err == ErrConnectionWriteTimeout())) return err;
  // Dropped, it would be lost for good: a grant the peer waits for, with this side's window
  // already raised, so that no later grant makes up for it and the stream never carries the
  // peer's bytes again; an end or a reset the peer would wait for as long. A stream has few such
  // frames waiting at once (its peer sends no more before it hears the grant, and a stream ends
  // once), so the queue's limit, which holds writers back, is not what they need.
  return writer_.Post(frame, 0, nc::kNoDeadline, ErrConnectionWriteTimeout(), /*urgent=*/true);
}

netconn::Addr Session::LocalAddr() const {
  auto l = conn_->LocalAddr();
  auto r = conn_->RemoteAddr();
  if (l && r) return *l;
  return {"yamux", "yamux:local"};
}

netconn::Addr Session::RemoteAddr() const {
  auto l = conn_->LocalAddr();
  auto r = conn_->RemoteAddr();
  if (l && r) return *r;
  return {"yamux", "yamux:remote"};
}

size_t Session::NumStreams() const {
  std::lock_guard lk(stream_mu_);
  return streams_.size();
}

Error Session::ShutdownError() const {
  std::lock_guard lk(shutdown_mu_);
  return shutdown_err_;
}

bool Session::WaitClosed(nc::Deadline until) const {
  return closed_event_.Wait(until);
}

void Session::OnClose(std::function<void()> fn) { closed_event_.OnFire(std::move(fn)); }

void Session::OnRemoteGoAway(std::function<void()> fn) { remote_go_away_event_.OnFire(std::move(fn)); }

// ---- opening and accepting ----

Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return Fail(ErrSessionShutdown());
  if (remote_go_away_.load() == 1) return Fail(ErrRemoteGoAway());
  {
    std::unique_lock lk(stream_mu_);
    syn_cv_.wait(lk, [&] { return IsClosed() || syn_tokens_ < static_cast<size_t>(config_->AcceptBacklog); });
    if (IsClosed()) return Fail(ErrSessionShutdown());
    ++syn_tokens_;
  }
  uint32_t id = next_stream_id_.load();
  for (;;) {
    if (id >= kMaxStreamID) {
      // No stream was opened: its place in the backlog goes back, or every later attempt would
      // take one more until opening waited for ever instead of saying why it cannot.
      std::lock_guard lk(stream_mu_);
      if (syn_tokens_ > 0) {
        --syn_tokens_;
        syn_cv_.notify_one();
      }
      return Fail(ErrStreamsExhausted());
    }
    if (next_stream_id_.compare_exchange_weak(id, id + 2)) break;
  }
  auto stream = std::make_shared<Stream>(shared_from_this(), id, StreamState::Init);
  {
    std::lock_guard lk(stream_mu_);
    if (IsClosed()) return Fail(ErrSessionShutdown());
    streams_[id] = stream;
    inflight_[id] = true;
  }
  if (config_->StreamOpenTimeout > Duration::zero()) {
    std::lock_guard lk(timer_mu_);
    bool first = open_timers_.empty();
    open_timers_.emplace_back(Clock::now() + config_->StreamOpenTimeout, stream);
    if (first) writer_.Wake();
  }
  if (auto err = stream->sendWindowUpdate(); err) {
    std::lock_guard lk(stream_mu_);
    if (syn_tokens_ > 0) {
      --syn_tokens_;
      syn_cv_.notify_one();
    } else {
      logf("[ERR] yamux: aborted stream open without inflight syn semaphore");
    }
    return Fail(err);
  }
  return stream;
}

Result<nc::ConnPtr> Session::Open() {
  auto s = OpenStream();
  if (!s) return Fail(s.error());
  return nc::ConnPtr(*s);
}

Result<StreamPtr> Session::AcceptStreamWithContext(const Context& ctx) {
  StreamPtr s;
  {
    std::unique_lock lk(accept_mu_);
    std::optional<DoneRegistration> reg;
    if (ctx.Done()) return Fail(ctx.Err());
    reg.emplace(ctx.OnDone([this] {
      std::lock_guard g(accept_mu_);
      accept_cv_.notify_all();
    }));
    accept_cv_.wait(lk, [&] { return !accept_q_.empty() || IsClosed() || ctx.Done(); });
    if (accept_q_.empty()) {
      if (IsClosed()) {
        lk.unlock();
        return Fail(ShutdownError());
      }
      return Fail(ctx.Err());
    }
    s = std::move(accept_q_.front());
    accept_q_.pop_front();
    lk.unlock();
    reg.reset();
  }
  if (auto err = s->sendWindowUpdate(); err) return Fail(err);
  return s;
}

Result<StreamPtr> Session::AcceptStream() {
  StreamPtr s;
  {
    std::unique_lock lk(accept_mu_);
    accept_cv_.wait(lk, [&] { return !accept_q_.empty() || IsClosed(); });
    if (accept_q_.empty()) {
      lk.unlock();
      return Fail(ShutdownError());
    }
    s = std::move(accept_q_.front());
    accept_q_.pop_front();
  }
  if (auto err = s->sendWindowUpdate(); err) return Fail(err);
  return s;
}

Result<nc::ConnPtr> Session::Accept() {
  auto s = AcceptStream();
  if (!s) return Fail(s.error());
  return nc::ConnPtr(*s);
}

void Session::establishStream(uint32_t id) {
  std::lock_guard lk(stream_mu_);
  if (inflight_.erase(id) == 0) logf("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  if (syn_tokens_ > 0) {
    --syn_tokens_;
    syn_cv_.notify_one();
  } else {
    logf("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
  }
}

void Session::closeStream(uint32_t id) {
  std::lock_guard lk(stream_mu_);
  if (inflight_.erase(id) > 0) {
    if (syn_tokens_ > 0) {
      --syn_tokens_;
      syn_cv_.notify_one();
    } else {
      logf("[ERR] yamux: SYN tracking out of sync");
    }
  }
  streams_.erase(id);
}

void Session::addCloseTimer(const StreamPtr& s) {
  std::lock_guard lk(timer_mu_);
  bool first = close_timers_.empty();
  close_timers_.emplace_back(Clock::now() + config_->StreamCloseTimeout, s);
  if (first) writer_.Wake();
}

// ---- go-away, ping, shutdown ----

Error Session::GoAway() {
  local_go_away_.store(1);
  return waitForSendErr(Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayNormal}, {}, /*wait=*/true);
}

void Session::sendGoAwayProtoErr() {
  local_go_away_.store(1);
  // Written before the session ends on the error that follows (not only queued).
  if (auto err = waitForSendErr(Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayProtoErr}, {}, /*wait=*/true); err)
    logf(fmt::format("[WARN] yamux: failed to send go away: {}", err));
}

Result<Duration> Session::Ping() {
  uint32_t id;
  {
    std::lock_guard lk(ping_mu_);
    id = ping_id_++;
    pings_[id] = false;
  }
  if (auto err = waitForSendErr(Header{kProtoVersion, kTypePing, kFlagSYN, 0, id}, {}, /*wait=*/true); err) {
    std::lock_guard lk(ping_mu_);
    pings_.erase(id);
    return Fail(err);
  }
  auto start = Clock::now();
  std::unique_lock lk(ping_mu_);
  bool ok = ping_cv_.wait_until(lk, start + config_->ConnectionWriteTimeout, [&] {
    auto it = pings_.find(id);
    return IsClosed() || it == pings_.end() || it->second;
  });
  auto it = pings_.find(id);
  bool answered = it != pings_.end() && it->second;
  if (it != pings_.end()) pings_.erase(it);
  if (answered) return std::chrono::duration_cast<Duration>(Clock::now() - start);
  if (IsClosed() && ok) return Fail(ErrSessionShutdown());
  return Fail(ErrTimeout());
}

void Session::addFence(const std::shared_ptr<Stream>& s) {
  std::lock_guard lk(ping_mu_);
  fence_batch_.push_back(s);
  // One fence ping under way at a time serves every stream fenced meanwhile, with the next one.
  if (fences_.empty()) sendFenceLocked();
}

void Session::fenceBeforeWrite(const Stream* s) {
  std::lock_guard lk(ping_mu_);
  if (std::any_of(fence_batch_.begin(), fence_batch_.end(), [&](const auto& f) { return f.get() == s; })) {
    sendFenceLocked();
  }
}

void Session::sendFenceLocked() {
  if (fence_batch_.empty()) return;
  const uint32_t id = ping_id_++;
  char buf[kHeaderSize];
  Header{kProtoVersion, kTypePing, kFlagSYN, 0, id}.Encode(buf);
  // Queued without a wait (the send task's own words go the same way); a session whose writer has
  // stopped has ended, and its streams with it.
  if (writer_.Post(std::string_view(buf, kHeaderSize), 0, nc::kNoDeadline, ErrConnectionWriteTimeout(), true)) {
    fence_batch_.clear();
    return;
  }
  auto& streams = fences_[id];
  streams.reserve(fence_batch_.size());
  for (auto& f : fence_batch_) streams.push_back(f);
  fence_batch_.clear();
}

void Session::exitErr(const Error& err) {
  {
    std::lock_guard lk(shutdown_mu_);
    if (!shutdown_err_) shutdown_err_ = err;
  }
  Close();
}

Error Session::Close() {
  std::unique_lock lk(shutdown_mu_);
  if (shutdown_) {
    // A later call returns once the first one has finished (at once on the session's threads
    // and in the closing thread itself, such as from a close callback).
    auto me = Runner::Self();
    if (!(me == recv_runner_) && !(me == send_runner_) && !(me == closer_runner_)) {
      shutdown_cv_.wait(lk, [&] { return torn_down_; });
    }
    return {};
  }
  shutdown_ = true;
  closer_runner_ = Runner::Self();
  if (!shutdown_err_) shutdown_err_ = ErrSessionShutdown();
  closed_.store(true, std::memory_order_release);
  shutdown_cv_.notify_all();
  lk.unlock();

  writer_.Stop(ErrSessionShutdown());
  conn_->Close();
  closed_event_.Fire();
  {
    std::lock_guard g(accept_mu_);
    accept_cv_.notify_all();
  }
  {
    std::lock_guard g(stream_mu_);
    syn_cv_.notify_all();
  }
  {
    std::lock_guard g(ping_mu_);
    fences_.clear();
    fence_batch_.clear();
    ping_cv_.notify_all();
  }
  auto me = Runner::Self();
  lk.lock();
  shutdown_cv_.wait(lk, [&] { return !recv_running_ || recv_runner_ == me; });
  lk.unlock();
  std::unordered_map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard g(stream_mu_);
    streams.swap(streams_);
    inflight_.clear();
  }
  for (auto& [id, s] : streams) s->forceClose();
  {
    std::lock_guard g(accept_mu_);
    accept_q_.clear();
  }
  {
    std::lock_guard g(timer_mu_);
    open_timers_.clear();
    close_timers_.clear();
  }
  lk.lock();
  shutdown_cv_.wait(lk, [&] { return !send_running_ || send_runner_ == me; });
  torn_down_ = true;
  shutdown_cv_.notify_all();
  return {};
}

// ---- receive task ----

bool Session::beginTask(bool& running, Runner& runner) {
  std::lock_guard lk(shutdown_mu_);
  if (shutdown_) return false;
  running = true;
  runner = Runner::Self();
  return true;
}

void Session::endTask(bool& running) {
  std::lock_guard lk(shutdown_mu_);
  running = false;
  shutdown_cv_.notify_all();
}

void Session::recvLoop() {
  if (!beginTask(recv_running_, recv_runner_)) return;
  struct End {
    Session* s;
    ~End() { s->endTask(s->recv_running_); }
  } end{this};
  Error err;
  try {
    err = recvFrames();
  } catch (const std::exception& e) {
    // Whatever ends the task ends the session: its Close would otherwise wait for this task.
    err = NewError(fmt::format("receive task: {}", e.what()));
    logf(fmt::format("[ERR] yamux: {}", err));
  }
  exitErr(err);
}

Error Session::recvFrames() {
  Error err;
  char hb[kHeaderSize];
  for (;;) {
    if (err = reader_.ReadFull(hb, kHeaderSize); err) {
      if (!IsQuietReadError(err) && !IsClosed()) logf(fmt::format("[ERR] yamux: Failed to read header: {}", err));
      break;
    }
    Header hdr = Header::Decode(hb);
    if (hdr.version != kProtoVersion) {
      logf(fmt::format("[ERR] yamux: Invalid protocol version: {}", hdr.version));
      err = ErrInvalidVersion();
      break;
    }
    if (hdr.type > kTypeGoAway) {
      err = ErrInvalidMsgType();
      break;
    }
    switch (hdr.type) {
      case kTypeData:
      case kTypeWindowUpdate:
        err = handleStreamMessage(hdr);
        break;
      case kTypePing:
        err = handlePing(hdr);
        break;
      default:
        err = handleGoAway(hdr);
        break;
    }
    if (err) break;
  }
  return err;
}

Error Session::handleStreamMessage(const Header& hdr) {
  if (hdr.flags & kFlagSYN) {
    if (auto err = incomingStream(hdr.stream_id); err) return err;
  }
  StreamPtr stream;
  {
    std::lock_guard lk(stream_mu_);
    auto it = streams_.find(hdr.stream_id);
    if (it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    if (hdr.type == kTypeData && hdr.length > 0) {
      logf(fmt::format("[WARN] yamux: Discarding data for stream: {}", hdr.stream_id));
      if (auto err = reader_.Discard(hdr.length); err) logf(fmt::format("[ERR] yamux: Failed to discard data: {}", err));
    } else {
      logf(fmt::format("[WARN] yamux: frame for missing stream: {}", hdr.String()));
    }
    return {};
  }
  Error err = hdr.type == kTypeWindowUpdate ? stream->incrSendWindow(hdr) : stream->readData(hdr);
  if (err) {
    sendGoAwayProtoErr();
    return err;
  }
  return {};
}

Error Session::incomingStream(uint32_t id) {
  auto rst = Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0};
  // A stream opened on the id of one that lives (this side's own, or the peer's) is the peer's
  // protocol error, whether or not this side takes streams: refused with a reset, it would reset
  // the live stream at the peer and leave it waiting here for ever.
  const bool refused = local_go_away_.load() == 1 || !config_->AcceptStreams;
  auto stream = refused ? nullptr : std::make_shared<Stream>(shared_from_this(), id, StreamState::SYNReceived);
  bool duplicate = false;
  {
    std::lock_guard lk(stream_mu_);
    duplicate = streams_.count(id) > 0;
    if (!duplicate && !refused) {
      if (IsClosed()) return ErrSessionShutdown();
      streams_[id] = stream;
    }
  }
  if (!duplicate && refused) return sendNoWait(rst);
  if (duplicate) {
    // The go-away is written outside the table's lock: its write may wait.
    logf("[ERR] yamux: duplicate stream declared");
    sendGoAwayProtoErr();
    return ErrDuplicateStream();
  }
  {
    std::lock_guard lk(accept_mu_);
    if (accept_q_.size() < static_cast<size_t>(config_->AcceptBacklog)) {
      accept_q_.push_back(std::move(stream));
      accept_cv_.notify_one();
      return {};
    }
  }
  logf("[WARN] yamux: backlog exceeded, forcing connection reset");
  {
    std::lock_guard lk(stream_mu_);
    streams_.erase(id);
  }
  return sendNoWait(rst);
}

Error Session::handlePing(const Header& hdr) {
  if (hdr.flags & kFlagSYN) {
    char buf[kHeaderSize];
    Header{kProtoVersion, kTypePing, kFlagACK, 0, hdr.length}.Encode(buf);
    // The answer goes ahead of the queue's limit, as a ping measures the way and not the queue;
    // but a peer that pings faster than it reads (or never reads) would have the answers pile up
    // without bound, so beyond twice the limit reading waits for room as any writer does.
    const bool urgent = writer_.Queued() < 2 * kMaxPendingFrames;
    if (auto err = writer_.Post(std::string_view(buf, kHeaderSize), 0, writeDeadline(), ErrConnectionWriteTimeout(),
                                urgent);
        err)
      logf(fmt::format("[WARN] yamux: failed to send ping reply: {}", err));
    return {};
  }
  std::vector<std::weak_ptr<Stream>> fenced;
  {
    std::lock_guard lk(ping_mu_);
    auto it = pings_.find(hdr.length);
    if (it != pings_.end()) {
      it->second = true;
      ping_cv_.notify_all();
    }
    if (auto f = fences_.find(hdr.length); f != fences_.end()) {
      fenced = std::move(f->second);
      fences_.erase(f);
      if (fences_.empty()) sendFenceLocked();
    }
  }
  for (auto& w : fenced) {
    if (auto f = w.lock()) f->fenceAnswered();
  }
  std::lock_guard lk(timer_mu_);
  if (keepalive_ping_ && *keepalive_ping_ == hdr.length) {
    keepalive_ping_.reset();
    next_ping_ = Clock::now() + config_->KeepAliveInterval;
    writer_.Wake();
  }
  return {};
}

Error Session::handleGoAway(const Header& hdr) {
  switch (hdr.length) {
    case kGoAwayNormal:
      remote_go_away_.store(1);
      remote_go_away_event_.Fire();
      return {};
    case kGoAwayProtoErr:
      logf("[ERR] yamux: received protocol error go away");
      return NewError("yamux protocol error");
    case kGoAwayInternalErr:
      logf("[ERR] yamux: received internal error go away");
      return NewError("remote yamux internal error");
    default:
      logf("[ERR] yamux: received unexpected go away");
      return NewError("unexpected go away received");
  }
}

// ---- send task: frames, keep-alive, time-outs ----

void Session::runTimers() {
  auto now = Clock::now();
  bool keepalive_failed = false;
  std::vector<StreamPtr> unacked, expired;
  {
    std::lock_guard lk(timer_mu_);
    if (config_->EnableKeepAlive) {
      if (keepalive_ping_) {
        if (now >= ping_deadline_) keepalive_failed = true;
      } else if (now >= next_ping_) {
        uint32_t id;
        {
          std::lock_guard g(ping_mu_);
          id = ping_id_++;
        }
        char buf[kHeaderSize];
        Header{kProtoVersion, kTypePing, kFlagSYN, 0, id}.Encode(buf);
        writer_.Post(std::string_view(buf, kHeaderSize), 0, nc::kNoDeadline, ErrConnectionWriteTimeout(), true);
        keepalive_ping_ = id;
        ping_deadline_ = now + config_->ConnectionWriteTimeout;
      }
    }
    while (!open_timers_.empty() && open_timers_.front().first <= now) {
      if (auto s = open_timers_.front().second.lock()) unacked.push_back(std::move(s));
      open_timers_.pop_front();
    }
    while (!close_timers_.empty() && close_timers_.front().first <= now) {
      if (auto s = close_timers_.front().second.lock()) expired.push_back(std::move(s));
      close_timers_.pop_front();
    }
  }
  for (auto& s : expired) {
    bool armed;
    {
      std::lock_guard lk(s->mu_);
      armed = s->close_timer_;
    }
    if (armed) s->closeTimeout();
  }
  for (auto& s : unacked) {
    StreamState st = s->State();
    bool established;
    {
      std::lock_guard lk(s->mu_);
      established = s->establish_signal_;
    }
    if (!established && (st == StreamState::SYNSent || st == StreamState::Init) && !IsClosed()) {
      auto remote = RemoteAddr();
      logf(fmt::format("[ERR] yamux: aborted stream open (destination={}): {}", remote.text, ErrTimeout()));
      Close();
      return;
    }
  }
  if (keepalive_failed) {
    logf(fmt::format("[ERR] yamux: keepalive failed: {}", ErrTimeout()));
    exitErr(ErrKeepAliveTimeout());
  }
}

void Session::sendLoop() {
  if (!beginTask(send_running_, send_runner_)) return;
  struct End {
    Session* s;
    ~End() { s->endTask(s->send_running_); }
  } end{this};
  try {
    sendFrames();
  } catch (const std::exception& e) {
    auto err = NewError(fmt::format("send task: {}", e.what()));
    logf(fmt::format("[ERR] yamux: {}", err));
    exitErr(err);
  }
}

void Session::sendFrames() {
  while (!IsClosed()) {
    runTimers();
    if (IsClosed()) break;
    nc::Deadline wake = nc::kNoDeadline;
    auto consider = [&](nc::Deadline t) {
      if (t != nc::kNoDeadline && (wake == nc::kNoDeadline || t < wake)) wake = t;
    };
    {
      std::lock_guard lk(timer_mu_);
      if (config_->EnableKeepAlive) consider(keepalive_ping_ ? ping_deadline_ : next_ping_);
      if (!open_timers_.empty()) consider(open_timers_.front().first);
      if (!close_timers_.empty()) consider(close_timers_.front().first);
    }
    writer_.Serve(wake);
    if (writer_.Stopped() && !IsClosed()) {
      logf("[ERR] yamux: Failed to write header: write failed");
      exitErr(NewError("write failed"));
    }
  }
}

// ---- stream ----

Stream::Stream(std::shared_ptr<Session> session, uint32_t id, StreamState state)
    : session_(std::move(session)), id_(id), state_(state) {}

Stream::~Stream() {
  freeChunks();
  releaseWindowLocked();  // nobody else holds the stream now
}

void Stream::releaseWindowLocked() {
  session_->budget_->Give(borrowed_);
  borrowed_ = 0;
}

bool Stream::Fence() {
  {
    std::lock_guard lk(mu_);
    if (fence_pending_) return true;
    if (state_ != StreamState::Established && state_ != StreamState::SYNSent && state_ != StreamState::SYNReceived) {
      return false;
    }
    fence_pending_ = true;
  }
  session_->addFence(shared_from_this());
  return true;
}

bool Stream::CrossedFence() const {
  std::lock_guard lk(mu_);
  return fence_crossed_;
}

bool Stream::FencePending() const {
  std::lock_guard lk(mu_);
  return fence_pending_;
}

bool Stream::AwaitFence(nc::Deadline until) {
  std::unique_lock lk(mu_);
  while (fence_pending_ && state_ != StreamState::Reset && !session_->IsClosed()) {
    if (!nc::WaitOrDeadline(cv_, lk, until, waiters_)) return false;
  }
  return !fence_pending_;
}

void Stream::fenceAnswered() {
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    if (!fence_pending_) return;
    fence_pending_ = false;
    // No reader takes bytes while the fence waits, so all that is buffered came after the
    // exchange's end and before the peer read the fence.
    if (buffered_ > 0) {
      fence_crossed_ = true;
      dropped = true;
      freeChunks();
    }
    wakeLocked();
  }
  if (dropped) (void)sendWindowUpdate();  // the dropped bytes' room goes back, as after a read
}

void Stream::freeChunks() {
  while (head_) {
    Chunk* n = head_->next;
    Pool().Give(head_);
    head_ = n;
  }
  tail_ = nullptr;
  buffered_ = 0;
}

StreamState Stream::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

size_t Stream::Buffered() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

uint32_t Stream::Window() const {
  std::lock_guard lk(mu_);
  return window_;
}

void Stream::Shrink() {
  std::lock_guard lk(mu_);
  if (buffered_ == 0) freeChunks();
}

bool Stream::YieldsFibers() const { return session_->conn_->YieldsFibers(); }

std::optional<nc::Addr> Stream::LocalAddr() const { return session_->LocalAddr(); }
std::optional<nc::Addr> Stream::RemoteAddr() const { return session_->RemoteAddr(); }

Error Stream::SetDeadline(nc::Deadline t) {
  read_deadline_.Store(t);
  write_deadline_.Store(t);
  std::lock_guard lk(mu_);
  wakeLocked();
  return {};
}
Error Stream::SetReadDeadline(nc::Deadline t) {
  read_deadline_.Store(t);
  std::lock_guard lk(mu_);
  wakeLocked();
  return {};
}
bool Stream::SetReadyListener(nc::ReadyListener* l, uint64_t tag) {
  std::lock_guard lk(mu_);
  listener_ = l;
  listener_tag_ = tag;
  if (l && (buffered_ > 0 || readEndedLocked() || state_ == StreamState::Reset)) {
    l->Readable(tag);
  }
  return true;
}

Error Stream::SetWriteDeadline(nc::Deadline t) {
  write_deadline_.Store(t);
  std::lock_guard lk(mu_);
  wakeLocked();
  return {};
}

uint16_t Stream::sendFlagsLocked() {
  if (state_ == StreamState::Init) {
    state_ = StreamState::SYNSent;
    return kFlagSYN;
  }
  if (state_ == StreamState::SYNReceived) {
    state_ = StreamState::Established;
    return kFlagACK;
  }
  return 0;
}

Error Stream::sendWindowUpdate() {
  const uint32_t max = session_->config_->MaxStreamWindowSize;
  uint32_t delta;
  uint16_t flags;
  {
    std::lock_guard lk(mu_);
    if (drop_reads_ || state_ == StreamState::Reset) return {};
    flags = sendFlagsLocked();
    delta = window_ - static_cast<uint32_t>(buffered_) - recv_window_;
    if (delta < window_ / 2 && flags == 0) return {};
    if (window_ < max) {
      uint32_t got = 0;
      if (flags & (kFlagSYN | kFlagACK)) {
        // Opened or accepted: the whole window at once while the budgets have room to spare.
        got = static_cast<uint32_t>(session_->budget_->Take(max - window_, /*whole=*/true));
      } else if (starved_ && reader_waited_) {
        // The peer ran out of credit while the reader waited for bytes: the window is what holds
        // the stream back. It doubles, as far as the budgets have room.
        got = static_cast<uint32_t>(session_->budget_->Take(std::min(window_, max - window_), /*whole=*/false));
      }
      window_ += got;
      borrowed_ += got;
      delta += got;
    }
    recv_window_ += delta;
    starved_ = reader_waited_ = false;
  }
  const Header hdr{kProtoVersion, kTypeWindowUpdate, flags, id_, delta};
  // Opening and accepting report a failure to their callers, who never get the stream.
  if (flags != 0) return session_->waitForSendErr(hdr, {});
  return session_->sendControl(hdr);
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (state_ == StreamState::Reset) {
      wakeLocked();
      return Fail(ErrConnectionReset());
    }
    // Nothing is read before the fence's answer: what comes before it answers nobody. A session
    // that has ended brings no answer (its streams end with it).
    if (fence_pending_ && !session_->IsClosed() && n > 0) {
      if (!nc::WaitOrDeadline(cv_, lk, read_deadline_.Load(), waiters_)) return Fail(ErrTimeout());
      continue;
    }
    if (buffered_ > 0) break;
    if (readEndedLocked()) {
      wakeLocked();
      return 0;
    }
    if (n == 0) return 0;
    reader_waited_ = true;
    nc::Deadline deadline = read_deadline_.Load();
    if (deadline == nc::kNoDeadline && n >= nc::kDirectReadMin && !direct_) {
      // Wait with the buffer offered: the next frame's bytes may be read straight into it.
      DirectRead d{buf, n};
      direct_ = &d;
      uint32_t seen = events_;
      lk.unlock();
      bool filled = nc::SpinFor(d.done, nc::kDirectReadSpin);
      lk.lock();
      if (!filled && events_ == seen) {
        do {
          ++waiters_;
          cv_.wait(lk);
          --waiters_;
        } while (d.busy);
      }
      while (d.busy) {  // woken for something else while the receive thread fills the buffer
        ++waiters_;
        cv_.wait(lk);
        --waiters_;
      }
      if (direct_ == &d) direct_ = nullptr;
      if (d.got > 0) {
        lk.unlock();
        sendWindowUpdate();
        return d.got;
      }
      continue;
    }
    if (!nc::WaitOrDeadline(cv_, lk, deadline, waiters_)) return Fail(ErrTimeout());
  }
  // Chunks wanted whole leave the list under the lock and are copied after it, so that the
  // receive task, which appends under the lock, does not wait for a long copy; only a chunk
  // wanted in part, or the small last one kept for the next frames, is copied under it (it ends
  // the read).
  Chunk* taken = nullptr;
  Chunk** last = &taken;
  size_t done = 0;  // the taken chunks go to buf's first bytes
  while (done < n && head_) {
    const size_t have = head_->len - head_->off;
    Chunk* next = head_->next;
    const bool kept = KeptForNextFrames(*head_);
    if (have <= n - done && !kept) {
      Chunk* c = head_;
      head_ = next;
      if (!head_) tail_ = nullptr;
      c->next = nullptr;
      *last = c;
      last = &c->next;
      done += have;
      continue;
    }
    size_t take = std::min<size_t>(n - done, have);
    std::memcpy(buf + done, head_->data + head_->off, take);
    head_->off += static_cast<uint32_t>(take);
    done += take;
    if (head_->off == head_->len) {
      head_->off = head_->len = 0;  // keep the last chunk for the next frames
      break;
    }
  }
  buffered_ -= done;
  lk.unlock();
  for (size_t at = 0; taken;) {
    Chunk* c = taken;
    taken = c->next;
    std::memcpy(buf + at, c->data + c->off, c->len - c->off);
    at += c->len - c->off;
    Pool().Give(c);
  }
  sendWindowUpdate();  // fails only once the session is down; the bytes read are handed out
  return done;
}

size_t Stream::Lend(nc::Loan& loan, size_t min, size_t max) {
  size_t lent = 0;
  {
    std::lock_guard lk(mu_);
    if (state_ == StreamState::Reset || fence_pending_) return 0;
    // The small last chunk kept for the next frames stays (a read copies out of it).
    lent = loan.TakeFront(head_, tail_, min, max, KeptForNextFrames);
    if (lent == 0) return 0;
    buffered_ -= lent;
  }
  sendWindowUpdate();  // fails only once the session is down, as after a read
  return lent;
}

Error Stream::Write(std::string_view data, size_t* written) {
  std::lock_guard sl(send_mu_);
  bool fenced;
  {
    std::lock_guard lk(mu_);
    fenced = fence_pending_;
  }
  // What is written after a fence goes after its ping, which the peer answers before anything it
  // writes in return.
  if (fenced) session_->fenceBeforeWrite(this);
  size_t total = 0;
  auto fail = [&](const Error& err) {
    if (written) *written = total;
    return err;
  };
  while (total < data.size()) {
    uint32_t n;
    uint16_t flags;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (state_ == StreamState::LocalClose || state_ == StreamState::Closed) return fail(ErrStreamClosed());
        if (state_ == StreamState::Reset) return fail(ErrConnectionReset());
        if (send_window_.load() > 0) break;
        if (!nc::WaitOrDeadline(cv_, lk, write_deadline_.Load(), waiters_)) return fail(ErrTimeout());
      }
      flags = sendFlagsLocked();
      n = static_cast<uint32_t>(std::min<size_t>(send_window_.load(), data.size() - total));
    }
    if (auto err = session_->waitForSendErr(Header{kProtoVersion, kTypeData, flags, id_, n}, data.substr(total, n));
        err)
      return fail(err);
    send_window_.fetch_sub(n);
    total += n;
  }
  if (written) *written = total;
  return {};
}

Error Stream::Close() { return closeLocal(false); }

Error Stream::CloseWrite() { return closeLocal(true); }

Error Stream::closeLocal(bool keep_reading) {
  std::unique_lock lk(mu_);
  bool finished = false;
  switch (state_) {
    case StreamState::SYNSent:
    case StreamState::SYNReceived:
    case StreamState::Established:
      state_ = StreamState::LocalClose;
      read_after_close_ = keep_reading;
      if (session_->config_->StreamCloseTimeout > Duration::zero()) {
        close_timer_ = true;
        session_->addCloseTimer(shared_from_this());
      }
      break;
    case StreamState::RemoteClose:
      state_ = StreamState::Closed;
      close_timer_ = false;
      finished = true;
      break;
    case StreamState::LocalClose:
      // A Close after CloseWrite: reads end with what has come.
      if (!keep_reading && read_after_close_) {
        read_after_close_ = false;
        wakeLocked();
      }
      return {};
    default:
      return {};
  }
  uint16_t flags = kFlagFIN | sendFlagsLocked();
  lk.unlock();
  session_->sendControl(Header{kProtoVersion, kTypeWindowUpdate, flags, id_, 0});
  lk.lock();
  wakeLocked();
  lk.unlock();
  if (finished) session_->closeStream(id_);
  return {};
}

Error Stream::Abort() {
  {
    std::lock_guard lk(mu_);
    if (state_ == StreamState::Closed || state_ == StreamState::Reset) return {};
    state_ = StreamState::Reset;
    close_timer_ = false;
    freeChunks();  // no read takes them now
    releaseWindowLocked();
    wakeLocked();
  }
  session_->closeStream(id_);
  (void)session_->sendControl(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id_, 0}, /*post=*/true);
  return {};
}

bool Stream::DropReads() {
  std::lock_guard lk(mu_);
  drop_reads_ = true;
  freeChunks();
  releaseWindowLocked();  // what still comes is dropped
  wakeLocked();
  return true;
}

bool Stream::PeerEnded() const {
  std::lock_guard lk(mu_);
  return peer_fin_;
}

void Stream::forceClose() {
  std::lock_guard lk(mu_);
  state_ = StreamState::Closed;
  close_timer_ = false;
  wakeLocked();
}

void Stream::closeTimeout() {
  forceClose();
  session_->closeStream(id_);
  char buf[kHeaderSize];
  Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id_, 0}.Encode(buf);
  session_->writer_.Post(std::string_view(buf, kHeaderSize), 0, nc::kNoDeadline, ErrConnectionWriteTimeout(), true);
}

Error Stream::processFlagsLocked(uint16_t flags, bool& finish) {
  if (flags & kFlagACK) {
    if (state_ == StreamState::SYNSent) state_ = StreamState::Established;
    establish_signal_ = true;
    session_->establishStream(id_);
  }
  if ((flags & kFlagFIN) && state_ == StreamState::Reset) {
    // The peer ended its side as this side reset the stream: the two frames crossed on the wire,
    // or the receive task took the stream from the table just before the reset took it out. The
    // stream is over either way; the session goes on.
    flags = static_cast<uint16_t>(flags & ~kFlagFIN);
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case StreamState::SYNSent:
      case StreamState::SYNReceived:
      case StreamState::Established:
        peer_fin_ = true;
        state_ = StreamState::RemoteClose;
        wakeLocked();
        break;
      case StreamState::LocalClose:
        peer_fin_ = true;
        state_ = StreamState::Closed;
        finish = true;
        wakeLocked();
        break;
      default:
        session_->logf(fmt::format("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_)));
        return ErrUnexpectedFlag();
    }
  }
  if (flags & kFlagRST) {
    state_ = StreamState::Reset;
    finish = true;
    wakeLocked();
  }
  if (finish) close_timer_ = false;
  return {};
}

Error Stream::HandleFrameForTest(const Header& hdr) {
  if (hdr.type == kTypeData && hdr.length > 0) return NewError("a frame with a payload is read from the connection");
  return hdr.type == kTypeWindowUpdate ? incrSendWindow(hdr) : readData(hdr);
}

Error Stream::incrSendWindow(const Header& hdr) {
  bool fin = false;
  {
    std::lock_guard lk(mu_);
    if (auto err = processFlagsLocked(hdr.flags, fin); err) return err;
    send_window_.fetch_add(hdr.length);
    wakeLocked();
  }
  if (fin) session_->closeStream(id_);
  return {};
}

Error Stream::readData(const Header& hdr) {
  bool fin = false;
  uint32_t len = hdr.length;
  Session& s = *session_;
  DirectRead* direct = nullptr;
  bool drop = false;
  {
    std::lock_guard lk(mu_);
    if (auto err = processFlagsLocked(hdr.flags, fin); err) return err;
    if (len > 0 && len > recv_window_) {
      s.logf(fmt::format("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", id_, recv_window_,
                         len));
      return ErrRecvWindowExceeded();
    }
    if (len > 0 && recv_window_ - len <= window_ / 8) starved_ = true;
    // A reader told of each arrival (it never waits in a read) that had taken all before it.
    if (len > 0 && buffered_ == 0 && listener_) reader_waited_ = true;
    if (drop_reads_) {
      drop = true;
      recv_window_ -= len;
    } else if (len > 0 && direct_ && !direct_->busy && buffered_ == 0) {
      // A reader waits with its buffer and nothing is buffered before this frame.
      direct = direct_;
      direct->busy = true;
    } else if (len > 0 && s.reader_.Buffered() >= len && tail_ && tail_->cap - tail_->len >= len) {
      // Small frame already read: append to the last chunk.
      std::memcpy(tail_->data + tail_->len, s.reader_.Peek(), len);
      s.reader_.Skip(len);
      tail_->len += len;
      buffered_ += len;
      recv_window_ -= len;
      len = 0;
    }
    if (len == 0 && !drop) wakeLocked();
  }
  if (drop) {
    if (len > 0) {
      if (auto err = s.reader_.Discard(len); err) {
        s.logf(fmt::format("[ERR] yamux: Failed to read stream data: {}", err));
        return err;
      }
    }
    if (fin) s.closeStream(id_);
    return {};
  }
  if (direct) {
    size_t k = std::min<size_t>(len, direct->len);
    Error err = s.reader_.ReadFull(direct->buf, k);
    bool wake;
    {
      std::lock_guard lk(mu_);
      direct->busy = false;
      direct_ = nullptr;
      if (!err) {
        direct->got = k;  // the reader may leave once the lock is released: direct is not used after
        recv_window_ -= static_cast<uint32_t>(k);
        len -= static_cast<uint32_t>(k);
      }
      eventLocked();
      direct->done.store(true, std::memory_order_release);
      wake = waiters_ > 0;
    }
    if (wake) cv_.notify_all();  // outside the lock, so the reader does not wake into it
    if (err) {
      s.logf(fmt::format("[ERR] yamux: Failed to read stream data: {}", err));
      return err;
    }
  }
  // The rest into chunks of the pools, 64 KiB at most each: a large frame (a peer may send up to
  // its whole window in one) then takes pooled buffers instead of a heap block of its size, which
  // the allocator would map afresh (page faults) for each frame and unmap once it is read.
  while (len > 0) {
    const uint32_t piece = std::min<uint32_t>(len, nc::BufferPool::kMaxPooled);
    Chunk* c = Pool().Take(std::max<size_t>(piece, kMinChunk));
    if (auto err = s.reader_.ReadFull(c->data, piece); err) {
      Pool().Give(c);
      s.logf(fmt::format("[ERR] yamux: Failed to read stream data: {}", err));
      return err;
    }
    c->len = piece;
    std::unique_lock lk(mu_);
    if (drop_reads_) {  // since this frame began
      Pool().Give(c);
      recv_window_ -= piece;
      len -= piece;
      continue;
    }
    if (tail_) {
      tail_->next = c;
    } else {
      head_ = c;
    }
    tail_ = c;
    if (head_ != c && head_->off == head_->len && head_->next == c) {
      // The first chunk was kept empty for small frames: drop it now.
      Chunk* old = head_;
      head_ = c;
      Pool().Give(old);
    }
    buffered_ += piece;
    recv_window_ -= piece;
    len -= piece;
    eventLocked();
    bool wake = waiters_ > 0;
    lk.unlock();
    if (wake) cv_.notify_all();
  }
  if (fin) s.closeStream(id_);
  return {};
}

}  // namespace zc::yamux
