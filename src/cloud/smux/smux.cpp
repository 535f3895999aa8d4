#include "cloud/smux/smux.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zc::smux {

namespace nc = zc::netconn;
using nc::Clock;

namespace {

constexpr auto kControlFrameLimit = std::chrono::seconds(30);
// How long a writing fiber goes on frame after frame before it gives its loop a turn. A stream
// has no window in version 1 (in version 2 the peer's stream buffer), so its writer would
// otherwise hold its loop until the socket is full: the readers on that loop fall behind, the
// receiving session's budget runs out, and its reception stalls until they catch up.
constexpr auto kWriteSlice = std::chrono::microseconds(50);

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

#define ZC_SMUX_ERROR(name, text)                       \
  const Error& name() {                                 \
    static const Error& e = *new Error(NewError(text)); \
    return e;                                           \
  }

ZC_SMUX_ERROR(ErrInvalidProtocol, "invalid protocol")
ZC_SMUX_ERROR(ErrGoAway, "stream id overflows, should start a new connection")
ZC_SMUX_ERROR(ErrWouldBlock, "operation would block on IO")
ZC_SMUX_ERROR(ErrConsumed, "peer consumed more than sent")
ZC_SMUX_ERROR(ErrClosedPipe, "io: read/write on closed pipe")
const Error& ErrAllocatorPut() { return netconn::ErrPut(); }

const Error& ErrTimeout() {
  static const Error& e = *new Error(nc::NewTimeoutError("i/o deadline reached", true));
  return e;
}

void Header::Encode(char out[kHeaderSize]) const {
  out[0] = static_cast<char>(version);
  out[1] = static_cast<char>(cmd);
  out[2] = static_cast<char>(length);
  out[3] = static_cast<char>(length >> 8);
  PutU32(out + 4, stream_id);
}

Header Header::Decode(const char in[kHeaderSize]) {
  Header h;
  h.version = static_cast<uint8_t>(in[0]);
  h.cmd = static_cast<uint8_t>(in[1]);
  h.length = static_cast<uint16_t>(static_cast<uint8_t>(in[2]) | (static_cast<uint8_t>(in[3]) << 8));
  h.stream_id = GetU32(in + 4);
  return h;
}

std::shared_ptr<Config> DefaultConfig() { return std::make_shared<Config>(); }

Error VerifyConfig(const Config& c) {
  if (c.Version != 1 && c.Version != 2) return NewError("unsupported protocol version");
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval <= Duration::zero()) return NewError("keep-alive interval must be positive");
    if (c.KeepAliveTimeout < c.KeepAliveInterval)
      return NewError("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.MaxFrameSize <= 0) return NewError("max frame size must be positive");
  if (c.MaxFrameSize > 65535) return NewError("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return NewError("max receive buffer must be positive");
  if (c.MaxStreamBuffer <= 0) return NewError("max stream buffer must be positive");
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) return NewError("max stream buffer must not be larger than max receive buffer");
  if (int64_t buffer = c.MaxStreamBuffer; buffer > 2147483647)
    return NewError("max stream buffer cannot be larger than 2147483647");
  return {};
}

namespace {
void PutNode(Allocator::Node* n) { Allocator::Default().Put({n, n->data, n->len, n->cap}); }
// What a received frame held for its reader costs of the receive budget beyond its bytes: its
// buffer's own memory. A peer whose frames carry a byte each would else make the session hold
// many times its budget.
constexpr size_t kFrameCharge = 64;
}  // namespace

// ---- session ----

Session::Session(Token, nc::ConnPtr conn, std::shared_ptr<Config> config, bool client)
    : conn_(conn),
      config_(std::move(config)),
      writer_(conn, nc::FrameWriter::Options{.max_pending = kMaxShaperQueue,
                                             .classes = 2,
                                             .write_timeout = config_->KeepAliveDisabled
                                                                  ? Duration::zero()
                                                                  : std::chrono::duration_cast<Duration>(
                                                                        config_->KeepAliveTimeout),
                                             .on_write_error = [this](const Error& e) { notifyWriteError(e); }}),
      next_stream_id_(client ? 1 : 0),
      bucket_(config_->MaxReceiveBuffer),
      reader_(conn, 64 * 1024, kHeaderSize) {}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::newSession(nc::ConnPtr conn, std::shared_ptr<Config> config, bool client) {
  if (!config) config = DefaultConfig();
  if (auto err = VerifyConfig(*config); err) return Fail(err);
  auto s = std::make_shared<Session>(Token{}, std::move(conn), std::move(config), client);
  s->start();
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(nc::ConnPtr conn, std::shared_ptr<Config> config) {
  return newSession(std::move(conn), std::move(config), false);
}
Result<std::shared_ptr<Session>> Session::Client(nc::ConnPtr conn, std::shared_ptr<Config> config) {
  return newSession(std::move(conn), std::move(config), true);
}

void Session::start() {
  auto self = shared_from_this();
  if (conn_->YieldsFibers()) {
    nc::SpawnHere({[self] { self->recvLoop(); }, [self] { self->sendLoop(); }});
    return;
  }
  std::thread([self] { self->recvLoop(); }).detach();
  std::thread([self] { self->sendLoop(); }).detach();
}

std::optional<nc::Addr> Session::LocalAddr() const { return conn_->LocalAddr(); }
std::optional<nc::Addr> Session::RemoteAddr() const { return conn_->RemoteAddr(); }

size_t Session::NumStreams() const {
  if (IsClosed()) return 0;
  std::lock_guard lk(stream_mu_);
  return streams_.size();
}

void Session::SetDeadline(nc::Deadline t) {
  accept_deadline_.Store(t);
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Error Session::readError() const {
  std::lock_guard lk(mu_);
  return read_err_;
}
Error Session::writeError() const {
  std::lock_guard lk(mu_);
  return write_err_;
}
Error Session::protoError() const {
  std::lock_guard lk(mu_);
  return proto_err_;
}

bool Session::WaitClosed(nc::Deadline until) const {
  return closed_event_.Wait(until);
}

void Session::OnClose(std::function<void()> fn) { closed_event_.OnFire(std::move(fn)); }

void Session::notifyReadError(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!read_err_) read_err_ = err;
    cv_.notify_all();
  }
  Close();
}
void Session::notifyWriteError(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!write_err_) write_err_ = err;
    cv_.notify_all();
  }
  Close();
}
void Session::notifyProtoError(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!proto_err_) proto_err_ = err;
    cv_.notify_all();
  }
  Close();
}

Error Session::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return ErrClosedPipe();
    closed_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  writer_.Stop(ErrClosedPipe());
  std::unordered_map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(stream_mu_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->sessionClose();
  Error err = conn_->Close();
  {
    std::lock_guard lk(mu_);
    accept_q_.clear();
  }
  closed_event_.Fire();
  return err;
}

void Session::returnTokens(size_t n) {
  // Reception is to go on: what the peer sent while the budget was spent waited unread in the
  // connection, and the keep-alive's check, which ends a session that received nothing, must not
  // take that wait for the peer's silence (marked before the budget shows, which that check reads
  // second).
  if (bucket_.load() <= 0) data_ready_.store(1);
  int64_t old = bucket_.fetch_add(static_cast<int64_t>(n));
  if (old <= 0 && old + static_cast<int64_t>(n) > 0) {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

void Session::streamClosed(uint32_t id) {
  StreamPtr s;
  {
    std::lock_guard lk(stream_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
    if (size_t n = s->recycleTokens(); n > 0) returnTokens(n);
  }
}

void Session::markStall() {
  std::lock_guard lk(stream_mu_);
  for (const auto& [id, s] : streams_) {
    std::lock_guard sl(s->mu_);
    s->taken_at_stall_ = s->taken_;
    s->uses_at_stall_ = s->uses_;
  }
}

void Session::dropStalledStreams() {
  std::vector<StreamPtr> cut, idle;
  StreamPtr worst;
  size_t most = 0;
  {
    std::lock_guard lk(stream_mu_);
    for (const auto& [id, s] : streams_) {
      std::lock_guard sl(s->mu_);
      const size_t held = s->heldLocked();
      if (held == 0) {
        // Its application stopped reading it (a user who stopped reading his download: the proxy
        // waits to write to him), and its next bytes, which may be on the way, would be held as
        // the ones before it: cut now, not at the next wait they would make. Not one that waits
        // for bytes (a long poll, a channel with nothing to say), that was used during the wait,
        // that has received nothing yet (its reader may not have begun) or whose peer has ended
        // it (nothing more comes; its reader would be told of a cut instead of its end).
        if (s->received_ && !s->fin_ && s->reading_ == 0 && !s->listener_ && s->uses_ == s->uses_at_stall_) {
          idle.push_back(s);
        }
        continue;
      }
      if (s->taken_ == s->taken_at_stall_) cut.push_back(s);
      if (held > most) {
        most = held;
        worst = s;
      }
    }
  }
  if (cut.empty() && worst) cut.push_back(worst);
  cut.insert(cut.end(), idle.begin(), idle.end());
  for (const auto& s : cut) {
    {
      std::lock_guard sl(s->mu_);
      s->die_ = true;
      s->stalled_ = true;
      s->wakeLocked();
    }
    // Out of the table, its bytes dropped and their budget given back; its bytes still on the way
    // arrive for a stream the table no longer holds, and are dropped too.
    streamClosed(s->id_);
    (void)writeControlFrame(Header{static_cast<uint8_t>(config_->Version), kCmdFIN, 0, s->id_}, {},
                            Clock::now() + kControlFrameLimit, 0);
  }
  markStall();
}

Result<size_t> Session::writeFrameInternal(const Header& hdr, std::string_view payload, nc::Deadline deadline,
                                           int cls) {
  if (IsClosed()) return Fail(ErrClosedPipe());
  char h[kHeaderSize];
  Header x = hdr;
  x.version = static_cast<uint8_t>(config_->Version);
  x.length = static_cast<uint16_t>(payload.size());
  x.Encode(h);
  if (auto err = writer_.Write(std::string_view(h, kHeaderSize), payload, cls, deadline, ErrTimeout()); err) {
    if (auto we = writeError(); we) return Fail(we);
    return Fail(err);
  }
  return payload.size();
}

Error Session::writeControlFrame(const Header& hdr, std::string_view payload, nc::Deadline deadline, int cls) {
  auto r = writeFrameInternal(hdr, payload, deadline, cls);
  // A small frame that fails with the time-out was never queued: it found no room.
  if (r || !(r.error() == ErrTimeout())) return r ? Error{} : r.error();
  // Dropped, it would be lost for good: an update the peer waits for (the reads that would
  // announce more do not come, as the peer sends no more without it), an end the peer would wait
  // for as long. A stream has few such frames waiting at once, so the queue's limit, which holds
  // writers back, is not what they need. The frame is whole within the sixteen bytes a queued
  // frame of its own copies.
  char f[kHeaderSize + kUpdSize];
  if (payload.size() > kUpdSize) return r.error();
  Header x = hdr;
  x.version = static_cast<uint8_t>(config_->Version);
  x.length = static_cast<uint16_t>(payload.size());
  x.Encode(f);
  if (!payload.empty()) std::memcpy(f + kHeaderSize, payload.data(), payload.size());
  if (auto err = writer_.Post(std::string_view(f, kHeaderSize + payload.size()), cls, nc::kNoDeadline, ErrTimeout(),
                              /*urgent=*/true);
      err) {
    if (auto we = writeError(); we) return we;
    return err;
  }
  return {};
}

Result<size_t> Session::writeFrame(const Header& hdr) {
  return writeFrameInternal(hdr, {}, Clock::now() + kControlFrameLimit, 0);
}

Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return Fail(ErrClosedPipe());
  uint32_t sid;
  {
    std::lock_guard lk(id_mu_);
    if (go_away_) return Fail(ErrGoAway());
    next_stream_id_ += 2;
    sid = next_stream_id_;
    if (sid == 0 || sid == 1) {
      go_away_ = true;
      return Fail(ErrGoAway());
    }
  }
  auto s = std::make_shared<Stream>(sid, config_->MaxFrameSize, shared_from_this());
  // In the table before its opening leaves: the peer's first frames for it (its data, or its
  // end when it takes no streams) may come back before this call returns.
  {
    std::lock_guard lk(stream_mu_);
    if (IsClosed()) return Fail(ErrClosedPipe());
    streams_[sid] = s;
  }
  auto drop = [&] {
    std::lock_guard lk(stream_mu_);
    streams_.erase(sid);
  };
  if (auto r = writeFrame(Header{1, kCmdSYN, 0, sid}); !r) return drop(), Fail(r.error());
  {
    std::lock_guard lk(mu_);
    if (read_err_) return drop(), Fail(read_err_);
    if (write_err_) return drop(), Fail(write_err_);
  }
  return s;
}

Result<nc::ConnPtr> Session::Open() {
  auto s = OpenStream();
  if (!s) return Fail(s.error());
  return nc::ConnPtr(*s);
}

Result<StreamPtr> Session::AcceptStream() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!accept_q_.empty()) {
      auto s = std::move(accept_q_.front());
      accept_q_.pop_front();
      cv_.notify_all();
      return s;
    }
    if (read_err_) return Fail(read_err_);
    if (proto_err_) return Fail(proto_err_);
    if (IsClosed()) return Fail(ErrClosedPipe());
    uint16_t waiting = 0;
    if (!nc::WaitOrDeadline(cv_, lk, accept_deadline_.Load(), waiting)) return Fail(ErrTimeout());
  }
}

Result<nc::ConnPtr> Session::Accept() {
  auto s = AcceptStream();
  if (!s) return Fail(s.error());
  return nc::ConnPtr(*s);
}

// ---- receive task ----

// Marks the end of one of the session's two tasks.
struct Session::ThreadDone {
  Session* s;
  ~ThreadDone() {
    std::lock_guard lk(s->mu_);
    ++s->threads_done_;
    s->cv_.notify_all();
  }
};

void Session::WaitStopped() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return threads_done_ == 2; });
}

void Session::recvLoop() {
  char hb[kHeaderSize];
  auto self = shared_from_this();
  ThreadDone done{this};
  for (;;) {
    if (bucket_.load() <= 0) {  // the budget is spent: wait until readers give some back
      std::unique_lock lk(mu_);
      auto given = [&] { return bucket_.load() > 0 || IsClosed(); };
      if (config_->StalledStreamTimeout <= Duration::zero()) {
        cv_.wait(lk, given);
      } else {
        lk.unlock();
        markStall();
        lk.lock();
        while (!cv_.wait_for(lk, config_->StalledStreamTimeout, given)) {
          lk.unlock();
          dropStalledStreams();
          lk.lock();
        }
      }
    }
    if (IsClosed()) return;
    if (auto err = reader_.ReadFull(hb, kHeaderSize); err) {
      notifyReadError(err);
      return;
    }
    data_ready_.store(1);
    Header h = Header::Decode(hb);
    if (h.version != static_cast<uint8_t>(config_->Version)) {
      notifyProtoError(ErrInvalidProtocol());
      return;
    }
    switch (h.cmd) {
      case kCmdNOP:
        break;
      case kCmdSYN: {
        if (!config_->AcceptStreams) {
          // A SYN for an id the session holds is ignored, as a session that takes streams
          // ignores it: the FIN of a refusal would end this side's own live stream of that id.
          bool held;
          {
            std::lock_guard lk(stream_mu_);
            held = streams_.count(h.stream_id) != 0;
          }
          // Unknown to the table, its bytes are read and dropped as they come.
          if (!held) {
            (void)writeControlFrame(Header{1, kCmdFIN, 0, h.stream_id}, {}, Clock::now() + kControlFrameLimit, 0);
          }
          break;
        }
        StreamPtr s;
        {
          std::lock_guard lk(stream_mu_);
          if (!streams_.count(h.stream_id) && !IsClosed()) {
            s = std::make_shared<Stream>(h.stream_id, config_->MaxFrameSize, self);
            streams_[h.stream_id] = s;
          }
        }
        if (s) {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return accept_q_.size() < kAcceptBacklog || IsClosed(); });
          if (IsClosed()) return;
          accept_q_.push_back(std::move(s));
          cv_.notify_all();
        }
        break;
      }
      case kCmdFIN: {
        StreamPtr s;
        {
          std::lock_guard lk(stream_mu_);
          if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
        }
        if (s) s->fin();
        break;
      }
      case kCmdPSH: {
        if (h.length == 0) break;
        size_t rest = h.length;
        StreamPtr s;
        nc::DirectRead* direct = nullptr;
        {
          std::lock_guard lk(stream_mu_);
          if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
        }
        if (s) {  // the stream's lock apart from the table's, which every frame takes
          std::lock_guard sl(s->mu_);
          if (s->direct_ && !s->direct_->busy && !s->head_) {
            direct = s->direct_;
            direct->busy = true;
          }
        }
        if (direct) {  // straight into the waiting reader's buffer; never charged to the budget
          size_t k = std::min(rest, direct->len);
          Error err = reader_.ReadFull(direct->buf, k);
          bool wake;
          {
            std::lock_guard sl(s->mu_);
            direct->busy = false;
            s->direct_ = nullptr;
            s->received_ = true;
            if (!err) direct->got = k;
            s->eventLocked();
            direct->done.store(true, std::memory_order_release);
            wake = s->waiters_ > 0;
          }
          if (wake) s->cv_.notify_all();  // outside the lock, so the reader does not wake into it
          if (err) {
            notifyReadError(err);
            return;
          }
          rest -= k;
        }
        if (rest == 0) break;
        auto buf = Allocator::Default().Get(static_cast<int>(rest));
        if (auto err = reader_.ReadFull(buf.ptr, rest); err) {
          Allocator::Default().Put(buf);
          notifyReadError(err);
          return;
        }
        bool taken = false;
        {
          std::lock_guard lk(stream_mu_);
          if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
            it->second->pushBytes(buf);
            bucket_.fetch_sub(static_cast<int64_t>(rest + kFrameCharge));
            taken = true;
          }
        }
        if (!taken) Allocator::Default().Put(buf);
        break;
      }
      case kCmdUPD: {
        char p[kUpdSize];
        if (auto err = reader_.ReadFull(p, kUpdSize); err) {
          notifyReadError(err);
          return;
        }
        StreamPtr s;
        {
          std::lock_guard lk(stream_mu_);
          if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
        }
        if (s) {
          s->peer_consumed_.store(GetU32(p));
          s->peer_window_.store(GetU32(p + 4));
          std::lock_guard lk(s->mu_);
          ++s->update_events_;
          s->wakeLocked();
        }
        break;
      }
      default:
        notifyProtoError(ErrInvalidProtocol());
        return;
    }
  }
}

// ---- send task: queued frames and keep-alive ----

void Session::sendLoop() {
  auto self = shared_from_this();
  ThreadDone done{this};
  bool keepalive = !config_->KeepAliveDisabled;
  auto now = Clock::now();
  nc::Deadline next_ping = now + config_->KeepAliveInterval;
  nc::Deadline next_check = now + config_->KeepAliveTimeout;
  while (!IsClosed()) {
    nc::Deadline wake = nc::kNoDeadline;
    if (keepalive) {
      now = Clock::now();
      if (now >= next_ping) {
        char h[kHeaderSize];
        Header{static_cast<uint8_t>(config_->Version), kCmdNOP, 0, 0}.Encode(h);
        writer_.Post(std::string_view(h, kHeaderSize), 0, nc::kNoDeadline, ErrTimeout(), /*urgent=*/true);
        next_ping = now + config_->KeepAliveInterval;
        std::lock_guard lk(mu_);
        cv_.notify_all();
      }
      if (now >= next_check) {
        next_check = now + config_->KeepAliveTimeout;
        int was = 1;
        if (!data_ready_.compare_exchange_strong(was, 0) && bucket_.load() > 0) {
          Close();
          break;
        }
      }
      wake = std::min(next_ping, next_check);
    }
    writer_.Serve(wake);
    if (writer_.Stopped()) break;
  }
}

// ---- stream ----

Stream::Stream(uint32_t id, int frame_size, std::shared_ptr<Session> session)
    : id_(id), frame_size_(frame_size), sess_(std::move(session)) {}

Stream::~Stream() {
  while (head_) {
    auto* n = head_->next;
    PutNode(head_);
    head_ = n;
  }
}

bool Stream::IsClosed() const {
  std::lock_guard lk(mu_);
  return die_;
}

bool Stream::YieldsFibers() const { return sess_->conn_->YieldsFibers(); }

std::optional<nc::Addr> Stream::LocalAddr() const { return sess_->LocalAddr(); }
std::optional<nc::Addr> Stream::RemoteAddr() const { return sess_->RemoteAddr(); }

Error Stream::SetReadDeadline(nc::Deadline t) {
  read_deadline_.Store(t);
  std::lock_guard lk(mu_);
  ++read_events_;
  wakeLocked();
  return {};
}
bool Stream::SetReadyListener(nc::ReadyListener* l, uint64_t tag) {
  std::lock_guard lk(mu_);
  listener_ = l;
  listener_tag_ = tag;
  if (l && (head_ || fin_ || die_)) l->Readable(tag);
  return true;
}

Error Stream::SetWriteDeadline(nc::Deadline t) {
  write_deadline_.Store(t);
  return {};
}
Error Stream::SetDeadline(nc::Deadline t) {
  write_deadline_.Store(t);
  return SetReadDeadline(t);
}

void Stream::pushBytes(Allocator::Buffer buf) {
  std::unique_lock lk(mu_);
  buf.node->next = nullptr;
  buf.node->off = 0;
  if (tail_) {
    tail_->next = buf.node;
  } else {
    head_ = buf.node;
  }
  tail_ = buf.node;
  received_ = true;
  ++read_events_;
  if (listener_) listener_->Readable(listener_tag_);
  bool wake = waiters_ > 0;
  lk.unlock();
  if (wake) cv_.notify_all();
}

void Stream::fin() {
  std::lock_guard lk(mu_);
  fin_ = true;
  ++read_events_;
  wakeLocked();
}

bool Stream::PeerEnded() const {
  std::lock_guard lk(mu_);
  return fin_;
}

void Stream::sessionClose() {
  std::lock_guard lk(mu_);
  die_ = true;
  wakeLocked();
}

size_t Stream::heldLocked() const {
  size_t n = 0;
  for (auto* f = head_; f; f = f->next) n += f->len - f->off;
  return n;
}

size_t Stream::recycleTokens() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  while (head_) {
    n += head_->len - head_->off + kFrameCharge;
    auto* next = head_->next;
    PutNode(head_);
    head_ = next;
  }
  tail_ = nullptr;
  return n;
}

uint32_t Stream::countReadLocked(size_t n) {
  taken_ += n;
  if (sess_->config_->Version != 2) return 0;
  num_read_ += static_cast<uint32_t>(n);
  incr_ += static_cast<uint32_t>(n);
  // The first data of the stream, and then each half of the stream buffer, is announced.
  if (incr_ >= static_cast<uint32_t>(sess_->config_->MaxStreamBuffer / 2) || num_read_ == n) {
    incr_ = 0;
    return num_read_;
  }
  return 0;
}

Error Stream::endError() const {
  // A stream that died with its session, before its peer's FIN, because the peer broke the
  // protocol, ends with that error, as a reader waiting at that moment is told, rather than with a
  // clean end that would pass a cut-off stream for a whole one.
  if (stalled_) return ErrClosedPipe();  // cut: what it had received was dropped
  if (closed_here_ || fin_) return {};
  return sess_->protoError();
}

Error Stream::waitRead(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (head_) return {};
    if (fin_) return nc::ErrEOF();
    if (auto e = sess_->readError(); e) return e;
    if (auto e = sess_->protoError(); e) return e;
    if (die_) return ErrClosedPipe();
    ++reading_;
    const bool woken = nc::WaitOrDeadline(cv_, lk, read_deadline_.Load(), waiters_);
    --reading_;
    if (!woken) return ErrTimeout();
  }
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  ++uses_;
  for (;;) {
    if (head_) {
      auto* f = head_;
      size_t take = std::min<size_t>(n, f->len - f->off);
      if (take == f->len - f->off) {
        // The rest of the frame: off the list, and copied outside the lock, which the receive
        // task takes for every frame of the stream.
        head_ = f->next;
        if (!head_) tail_ = nullptr;
        uint32_t notify = countReadLocked(take);
        lk.unlock();
        std::memcpy(buf, f->data + f->off, take);
        PutNode(f);
        sess_->returnTokens(take + kFrameCharge);
        if (notify != 0) sendWindowUpdate(notify);
        return take;
      }
      std::memcpy(buf, f->data + f->off, take);  // a part of it, under the lock
      f->off += static_cast<uint32_t>(take);
      uint32_t notify = countReadLocked(take);
      lk.unlock();
      sess_->returnTokens(take);
      if (notify != 0) sendWindowUpdate(notify);
      return take;
    }
    if (die_) {
      if (auto err = endError()) return Fail(err);
      return 0;
    }
    if (!fin_ && !direct_ && n >= nc::kDirectReadMin && read_deadline_.Load() == nc::kNoDeadline &&
        !sess_->readError() && !sess_->protoError()) {
      // Wait with the buffer offered: the next frame's bytes may be read straight into it.
      nc::DirectRead d{buf, n};
      direct_ = &d;
      ++reading_;
      uint32_t seen = read_events_ + events_;
      lk.unlock();
      bool filled = nc::SpinFor(d.done, nc::kDirectReadSpin);
      lk.lock();
      if (!filled && read_events_ + events_ == seen) {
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
      --reading_;
      if (d.got > 0) {
        uint32_t notify = countReadLocked(d.got);
        lk.unlock();
        if (notify != 0) sendWindowUpdate(notify);
        return d.got;
      }
      continue;
    }
    if (auto err = waitRead(lk); err) {
      if (err == nc::ErrEOF()) return 0;
      return Fail(err);
    }
  }
}

size_t Stream::Lend(nc::Loan& loan, size_t min, size_t max) {
  size_t lent = 0, frames = 0;
  uint32_t notify = 0;
  {
    std::lock_guard lk(mu_);
    ++uses_;
    const size_t room = loan.Room();
    lent = loan.TakeFront(head_, tail_, min, max);
    if (lent == 0) return 0;
    frames = room - loan.Room();
    notify = countReadLocked(lent);
  }
  sess_->returnTokens(lent + frames * kFrameCharge);
  if (notify != 0) sendWindowUpdate(notify);
  return lent;
}

Result<int64_t> Stream::WriteTo(io::Writer& w, Error* end) {
  int64_t total = 0;
  for (;;) {
    std::unique_lock lk(mu_);
    ++uses_;
    if (!head_) {
      Error err;
      if (die_) {
        err = endError();
        if (!err) err = nc::ErrEOF();
      } else {
        err = waitRead(lk);
      }
      if (err) {
        if (end) *end = err;
        if (err == nc::ErrEOF()) return total;
        return Fail(err);
      }
      continue;
    }
    auto* f = head_;
    head_ = f->next;
    if (!head_) tail_ = nullptr;
    size_t len = f->len - f->off;
    uint32_t notify = countReadLocked(len);
    lk.unlock();
    Error err = w.Write(std::string_view(f->data + f->off, len));
    sess_->returnTokens(len + kFrameCharge);
    PutNode(f);
    if (err) {
      if (end) *end = err;
      return Fail(err);
    }
    total += static_cast<int64_t>(len);
    if (notify != 0) {
      if (auto e = sendWindowUpdate(notify); e) {
        if (end) *end = e;
        return Fail(e);
      }
    }
  }
}

Error Stream::sendWindowUpdate(uint32_t consumed) {
  char p[kUpdSize];
  PutU32(p, consumed);
  PutU32(p + 4, static_cast<uint32_t>(sess_->config_->MaxStreamBuffer));
  return sess_->writeControlFrame(Header{1, kCmdUPD, 0, id_}, std::string_view(p, kUpdSize), read_deadline_.Load(), 1);
}

Error Stream::Write(std::string_view data, size_t* written) {
  return sess_->config_->Version == 2 ? writeV2(data, written) : writeV1(data, written);
}

Error Stream::writeV1(std::string_view data, size_t* written) {
  nc::Deadline deadline = write_deadline_.Load();
  size_t sent = 0;
  auto done = [&](Error err) {
    if (written) *written = sent;
    return err;
  };
  {
    std::lock_guard lk(mu_);
    ++uses_;
    if (die_) return done(ErrClosedPipe());
  }
  while (sent < data.size()) {
    size_t n = std::min<size_t>(frame_size_, data.size() - sent);
    auto r = sess_->writeFrameInternal(Header{1, kCmdPSH, 0, id_}, data.substr(sent, n), deadline, 1);
    num_written_.fetch_add(1);
    if (!r) return done(r.error());
    sent += *r;
    fiber::YieldAfter(kWriteSlice);
  }
  return done({});
}

Error Stream::writeV2(std::string_view data, size_t* written) {
  size_t sent = 0;
  auto done = [&](Error err) {
    if (written) *written = sent;
    return err;
  };
  if (data.empty()) return done({});
  {
    std::lock_guard lk(mu_);
    ++uses_;
    if (die_) return done(ErrClosedPipe());
  }
  nc::Deadline deadline = write_deadline_.Load();
  for (;;) {
    uint32_t seen_updates;
    {
      std::lock_guard lk(mu_);
      seen_updates = update_events_;
    }
    auto inflight = static_cast<int32_t>(num_written_.load() - peer_consumed_.load());
    if (inflight < 0) return done(ErrConsumed());
    auto win = static_cast<int32_t>(peer_window_.load() - static_cast<uint32_t>(inflight));
    if (win > 0) {
      size_t take = std::min<size_t>(static_cast<size_t>(win), data.size() - sent);
      size_t end = sent + take;
      while (sent < end) {
        size_t n = std::min<size_t>(frame_size_, end - sent);
        auto r = sess_->writeFrameInternal(Header{1, kCmdPSH, 0, id_}, data.substr(sent, n), deadline, 1);
        num_written_.fetch_add(static_cast<uint32_t>(n));
        if (!r) return done(r.error());
        sent += *r;
        fiber::YieldAfter(kWriteSlice);
      }
    }
    if (sent >= data.size()) return done({});
    std::unique_lock lk(mu_);
    for (;;) {
      if (update_events_ != seen_updates) break;
      if (fin_) {
        sent = 0;
        return done(nc::ErrEOF());
      }
      if (die_) return done(ErrClosedPipe());
      if (auto e = sess_->writeError(); e) return done(e);
      if (!nc::WaitOrDeadline(cv_, lk, deadline, waiters_)) return done(ErrTimeout());
    }
  }
}

Error Stream::Close() {
  {
    std::lock_guard lk(mu_);
    if (die_) return ErrClosedPipe();
    die_ = true;
    closed_here_ = true;
    wakeLocked();
  }
  // In the data class: a write returns once its frames are queued, so the FIN must not overtake
  // this stream's data still waiting to be written.
  auto err = sess_->writeControlFrame(Header{1, kCmdFIN, 0, id_}, {}, nc::Clock::now() + kControlFrameLimit, 1);
  sess_->streamClosed(id_);
  return err;
}

}  // namespace zc::smux
