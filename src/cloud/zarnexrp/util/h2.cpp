#include "cloud/zarnexrp/util/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace zc::zrp::util {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
// A server's session is one caller's connection. A client's session carries the calls of every
// caller of a site: its window leaves each call's stream window (what its caller has not yet
// taken) as the only bound, so one caller who does not read holds up none of the others.
constexpr int32_t kSessionWindow = 4 << 20;
constexpr int32_t kClientSessionWindow = 1 << 30;
constexpr size_t kOutLimit = 1 << 20;
constexpr size_t kWriteChunk = 64 << 10;
// What the session has made and not yet written, at most (the rest waits in nghttp2's queues).
constexpr size_t kPendingLimit = 1 << 20;
constexpr size_t kMaxHeadBytes = 64 << 10;
constexpr uint32_t kMaxStreams = 256;
// How long a client's tap sees its stream's bytes after the stream closed.
constexpr auto kTapLinger = std::chrono::seconds(5);

nghttp2_session* S(void* p) { return static_cast<nghttp2_session*>(p); }

// Handler tasks of server sessions running now, process-wide.
std::atomic<int> g_handlers{0};

std::vector<nghttp2_nv> NV(const H2Fields& f) {
  std::vector<nghttp2_nv> out;
  out.reserve(f.size());
  for (const auto& h : f) {
    out.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

size_t FieldBytes(const H2Fields& f) {
  size_t n = 0;
  for (const auto& h : f) n += h.name.size() + h.value.size() + 32;
  return n;
}

}  // namespace

std::string_view H2Get(const H2Fields& f, std::string_view name) {
  for (const auto& h : f) {
    if (h.name == name) return h.value;
  }
  return {};
}

const Error& ErrH2EOF() {
  static const Error& err = *new Error(NewError("EOF"));
  return err;
}

const Error& ErrH2Refused() {
  static const Error& err = *new Error(NewError("http2: the peer did not take the exchange"));
  return err;
}

namespace {

// err, marked as the failure of an exchange its peer did not take.
Error Refused(const Error& err) { return WrapWithText(err.Message(), {ErrH2Refused(), err}); }

}  // namespace

void H2FrameTap::Feed(std::string_view bytes, const OnData& on_data, const OnEnd& on_end) {
  constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3;
  constexpr uint8_t kEndStream = 0x1, kPadded = 0x8;
  while (!bytes.empty()) {
    if (head_have_ < sizeof head_) {
      const size_t k = std::min(bytes.size(), sizeof head_ - head_have_);
      std::memcpy(head_ + head_have_, bytes.data(), k);
      head_have_ += k;
      bytes.remove_prefix(k);
      if (head_have_ < sizeof head_) return;
      len_ = left_ = (size_t{head_[0]} << 16) | (size_t{head_[1]} << 8) | size_t{head_[2]};
      type_ = head_[3];
      flags_ = head_[4];
      id_ = static_cast<int32_t>(((uint32_t{head_[5]} << 24) | (uint32_t{head_[6]} << 16) | (uint32_t{head_[7]} << 8) |
                                  uint32_t{head_[8]}) &
                                 0x7fffffffu);
      pad_ = 0;
      pad_known_ = type_ != kData || (flags_ & kPadded) == 0;
    }
    if (left_ > 0) {
      const size_t off = len_ - left_;  // of this piece in the frame's payload
      const size_t k = std::min(bytes.size(), left_);
      if (!pad_known_) {
        pad_ = static_cast<uint8_t>(bytes.front());
        pad_known_ = true;
      }
      if (type_ == kData) {
        // The data lies between the pad length byte (a padded frame's) and the padding (none
        // when the padding claims more than the frame holds: the session refuses such a frame).
        const size_t lead = (flags_ & kPadded) != 0 ? 1 : 0;
        const size_t end = len_ >= lead + pad_ ? len_ - pad_ : lead;
        const size_t from = std::max(off, lead), to = std::min(off + k, end);
        if (to > from) on_data(id_, bytes.substr(from - off, to - from));
      }
      bytes.remove_prefix(k);
      left_ -= k;
      if (left_ > 0) return;
    }
    head_have_ = 0;
    if (((type_ == kData || type_ == kHeaders) && (flags_ & kEndStream) != 0) || type_ == kRst) on_end(id_);
  }
}

struct H2Session::Impl {
  static H2Stream* StreamOf(nghttp2_session* s, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (self->role_ == Role::Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<H2Stream>();
      st->session_ = self->weak_from_this();
      st->id_ = frame->hd.stream_id;
      self->streams_[st->id_] = st;
      nghttp2_session_set_stream_user_data(s, st->id_, st.get());
      return 0;
    }
    if (auto* st = StreamOf(s, frame->hd.stream_id)) st->building_.clear();
    return 0;
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    auto* st = StreamOf(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (FieldBytes(st->building_) + namelen + valuelen > kMaxHeadBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    st->building_.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                             std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
  }

  // Hands a server's complete request to a task of its own (refused while too many run).
  static void Dispatch(H2Session* self, nghttp2_session* s, const std::shared_ptr<H2Stream>& sp) {
    if (g_handlers.fetch_add(1) >= kMaxHandlers) {
      g_handlers.fetch_sub(1);
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, sp->id_, NGHTTP2_REFUSED_STREAM);
      return;
    }
    std::thread([fn = self->on_request_, sp, keep = self->shared_from_this()] {
      fn(sp);
      g_handlers.fetch_sub(1);
    }).detach();
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      uint64_t n = 0;
      for (uint8_t b : frame->ping.opaque_data) n = (n << 8) | b;
      // An acknowledgement of a PING never sent proves nothing.
      if (n <= self->pings_sent_) self->pings_acked_ = std::max(self->pings_acked_, n);
      self->state_cv_.notify_all();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      self->peer_last_id_ = std::min(self->peer_last_id_, frame->goaway.last_stream_id);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self->peer_settings_ = true;
      self->state_cv_.notify_all();
      return 0;
    }
    auto* st = StreamOf(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      st->given_up_ = true;
      st->cv_.notify_all();
      return 0;
    }
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (!st->head_done_) {
        auto status = H2Get(st->building_, ":status");
        if (self->role_ == Role::Client && status.size() == 3 && status[0] == '1') {
          st->building_.clear();  // informational: the real answer follows
          return 0;
        }
        st->head_ = std::move(st->building_);
        st->building_.clear();
        st->head_done_ = true;
        if (end) st->ended_with_head_ = st->in_end_ = true;
        if (self->role_ == Role::Server && !end && !st->out_started_) st->body_due_ = netconn::Clock::now() + self->idle_;
        st->cv_.notify_all();
        if (self->role_ == Role::Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST && self->on_request_) {
          Dispatch(self, s, self->streams_[st->id_]);
        }
      } else {
        st->trailers_ = std::move(st->building_);
        st->building_.clear();
        st->in_end_ = true;
        st->body_due_ = netconn::Deadline::max();
        st->cv_.notify_all();
      }
    } else if (frame->hd.type == NGHTTP2_DATA && end) {
      st->in_end_ = true;
      st->body_due_ = netconn::Deadline::max();
      st->cv_.notify_all();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    auto* st = StreamOf(s, id);
    if (st == nullptr) {
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    st->in_.emplace_back(reinterpret_cast<const char*>(data), len);
    if (len > 0) st->body_due_ = netconn::Deadline::max();
    st->cv_.notify_all();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    if (self->role_ != Role::Client || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (auto* st = StreamOf(s, frame->hd.stream_id)) st->head_sent_ = true;
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<H2Session*>(ud);
    // A tap goes on for a while: what the peer sent before it learnt of our reset still comes.
    if (!self->taps_.empty()) {
      const auto now = netconn::Clock::now();
      std::erase_if(self->taps_, [&](const auto& t) {
        return t.second.until != netconn::kNoDeadline && now >= t.second.until;
      });
      if (auto it = self->taps_.find(id); it != self->taps_.end()) it->second.until = now + kTapLinger;
    }
    auto* st = StreamOf(s, id);
    if (st == nullptr) return 0;
    st->closed_ = true;
    // What of the peer's body is still unread goes back to the connection's window now: the
    // exchange may never be read to its end (refused, reset, its reader gone), and kept, each
    // such exchange would take its bytes from the window for good until the connection carried
    // nothing more. (Nothing more comes on a closed stream; what is left may still be read.)
    if (!st->local_body_) {
      size_t unread = 0;
      for (const auto& chunk : st->in_) unread += chunk.size();
      self->unread_closed_ += unread - st->in_off_;
    }
    if (!st->in_end_) {
      st->error_ = Errorf("stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code));
      // A request refused before any answer: the peer reset it so, the library did not send it
      // once the peer had said it takes no new exchange, or the peer's GOAWAY named a lower
      // last stream id.
      if (self->role_ == Role::Client && code == NGHTTP2_REFUSED_STREAM && !st->head_done_) {
        st->error_ = Refused(st->error_);
      }
      st->in_end_ = true;
    }
    st->cv_.notify_all();
    // The session's idle limit counts from the end of its last exchange.
    if (self->role_ == Role::Server && st->head_done_) self->quiet_since_ = netconn::Clock::now();
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    self->streams_.erase(id);
    return 0;
  }

  static ssize_t ReadOut(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    size_t copied = 0;
    while (copied < length && !st->out_.empty()) {
      std::string& front = st->out_.front();
      size_t k = std::min(length - copied, front.size());
      std::memcpy(buf + copied, front.data(), k);
      copied += k;
      if (k == front.size()) {
        st->out_.pop_front();
      } else {
        front.erase(0, k);
      }
    }
    st->out_bytes_ -= copied;
    if (copied > 0) st->cv_.notify_all();
    if (!st->out_.empty()) return static_cast<ssize_t>(copied);
    if (!st->out_eof_) return copied > 0 ? static_cast<ssize_t>(copied) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (st->out_trailers_ && !st->out_trailers_->empty()) {
      auto nv = NV(*st->out_trailers_);
      if (nghttp2_submit_trailer(s, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(copied);
  }
};

Result<std::shared_ptr<H2Session>> H2Session::Start(netconn::ConnPtr conn, Role role, OnRequest on_request,
                                                    log::Logger log, std::chrono::milliseconds idle,
                                                    H2Opening opening) {
  if (opening.upgrade) {
    if (role != Role::Server) return Fail(NewError("http2: only a server takes an upgrade"));
    if (auto err = conn->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"); err) {
      (void)conn->Close();
      return Fail(err);
    }
  }
  std::shared_ptr<H2Session> self(new H2Session());
  self->initial_ = std::move(opening.initial);
  self->idle_ = idle;
  self->conn_ = std::move(conn);
  self->role_ = role;
  self->on_request_ = std::move(on_request);
  self->log_ = std::move(log);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Impl::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Impl::OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* s = nullptr;
  int rv = role == Role::Server ? nghttp2_session_server_new2(&s, cbs, self.get(), opt)
                                : nghttp2_session_client_new2(&s, cbs, self.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(Errorf("http2: {}", nghttp2_strerror(rv)));
  self->session_ = s;
  std::shared_ptr<H2Stream> upgraded;
  if (opening.upgrade) {
    // The upgrade request is stream 1, half closed: its body came with it.
    upgraded = std::make_shared<H2Stream>();
    upgraded->session_ = self;
    upgraded->id_ = 1;
    upgraded->head_ = std::move(opening.head);
    upgraded->head_done_ = upgraded->in_end_ = true;
    upgraded->local_body_ = true;
    upgraded->ended_with_head_ = opening.body.empty();
    if (!opening.body.empty()) upgraded->in_.push_back(std::move(opening.body));
    rv = nghttp2_session_upgrade2(s, reinterpret_cast<const uint8_t*>(opening.settings.data()), opening.settings.size(),
                                  H2Get(upgraded->head_, ":method") == "HEAD", upgraded.get());
    if (rv != 0) {
      (void)self->conn_->Close();
      return Fail(Errorf("http2: upgrade: {}", nghttp2_strerror(rv)));
    }
    self->streams_[1] = upgraded;
  }
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeadBytes}};
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0,
                                        role == Role::Client ? kClientSessionWindow : kSessionWindow);
  if (upgraded && self->on_request_) {
    std::lock_guard lk(self->mu_);
    Impl::Dispatch(self.get(), s, upgraded);
  }
  if (auto err = self->Flush(); err) return Fail(err);
  std::thread([self] { self->ReadLoop(); }).detach();
  return self;
}

H2Session::~H2Session() {
  if (session_ != nullptr) nghttp2_session_del(S(session_));
}

bool H2Session::Carrying() const {
  // A stream whose head never completes does not count.
  return std::ranges::any_of(streams_, [](const auto& kv) { return kv.second->head_done_; });
}

netconn::Deadline H2Session::IdleCheck() const {
  if (!Carrying()) return quiet_since_ + idle_;
  netconn::Deadline at = netconn::Clock::now() + idle_;
  for (const auto& [id, st] : streams_) at = std::min(at, st->body_due_);
  return at;
}

bool H2Session::ResetSilentRequests(netconn::Deadline now) {
  bool any = false;
  for (const auto& [id, st] : streams_) {
    if (st->body_due_ > now) continue;
    st->body_due_ = netconn::Deadline::max();
    if (st->closed_ || st->out_started_ || st->in_end_) continue;
    // The handler's wait for the body ends with the stream's reset as it closes.
    nghttp2_submit_rst_stream(S(session_), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    log_.WithField("stream", static_cast<int64_t>(id))
        .Warn("call reset: nothing of its request body came within the idle limit");
    any = true;
  }
  return any;
}

void H2Session::TapBodies(std::string_view bytes) {
  frames_.Feed(
      bytes,
      [this](int32_t id, std::string_view data) {
        auto it = taps_.find(id);
        if (it == taps_.end()) return;
        if (it->second.until != netconn::kNoDeadline && netconn::Clock::now() >= it->second.until) {
          taps_.erase(it);
          return;
        }
        it->second.fn(data);
      },
      [this](int32_t id) { taps_.erase(id); });
}

void H2Session::ReadLoop() {
  std::vector<char> buf(64 << 10);
  for (;;) {
    if (role_ == Role::Server) {
      // A call whose caller sends nothing of its body is reset when the body is due, whatever
      // else the connection carries meanwhile (other calls, pings); once it has closed, the
      // connection's idle limit counts from its end.
      bool silent = false;
      {
        std::lock_guard lk(mu_);
        silent = !dead_ && ResetSilentRequests(netconn::Clock::now());
      }
      if (silent) {
        if (auto ferr = Flush(); ferr) {
          Abort(ferr);
          break;
        }
      }
      // A user's connection that carries nothing is not kept. The read never waits without a
      // deadline: an exchange that ends while it waits (its answer sent, or reset because its
      // caller took nothing of it) leaves nothing to wake it, and the connection would be held
      // for as long as its caller stays silent.
      std::lock_guard lk(mu_);
      (void)conn_->SetReadDeadline(IdleCheck());
    }
    Result<size_t> n = size_t{0};
    if (!initial_.empty()) {
      // What was read before the session started comes first.
      n = std::min(initial_.size(), buf.size());
      std::memcpy(buf.data(), initial_.data(), *n);
      initial_.erase(0, *n);
    } else {
      n = conn_->Read(buf.data(), buf.size());
    }
    if (!n && role_ == Role::Server && netconn::IsTimeout(n.error())) {
      // A read that timed out took nothing: it goes on while an exchange is open or the limit,
      // counted from the end of the exchange that closed meanwhile, has not passed.
      std::lock_guard lk(mu_);
      if (!dead_ && (Carrying() || netconn::Clock::now() < quiet_since_ + idle_)) continue;
    }
    if (!n || *n == 0) {
      Abort(n ? ErrH2EOF() : n.error());
      break;
    }
    Error err;
    {
      std::lock_guard lk(mu_);
      if (dead_) break;
      quiet_since_ = netconn::Clock::now();
      if (role_ == Role::Client) TapBodies(std::string_view(buf.data(), *n));
      ssize_t rv = nghttp2_session_mem_recv(S(session_), reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (rv < 0) err = Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv)));
    }
    if (err) {
      (void)Flush();  // the GOAWAY that says why
      Abort(err);
      break;
    }
    if (auto ferr = Flush(); ferr) {
      Abort(ferr);
      break;
    }
    std::lock_guard lk(mu_);
    if (!nghttp2_session_want_read(S(session_)) && !nghttp2_session_want_write(S(session_))) {
      dead_err_ = ErrH2EOF();
      break;
    }
  }
  Abort(ErrH2EOF());
  std::lock_guard lk(reader_mu_);
  reader_done_ = true;
  reader_cv_.notify_all();
}

Error H2Session::Produce() {
  while (pending_.size() < kPendingLimit) {
    // Streams that close as their frames go (our reset sent) have their unread bytes credited
    // before the loop ends, so the window update leaves with them.
    if (unread_closed_ > 0) {
      (void)nghttp2_session_consume_connection(S(session_), unread_closed_);
      unread_closed_ = 0;
    }
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(S(session_), &data);
    if (n < 0) return Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) {
      if (unread_closed_ > 0) continue;
      break;
    }
    pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return {};
}

Error H2Session::Flush() {
  {
    std::lock_guard lk(mu_);
    if (dead_) return dead_err_ ? dead_err_ : ErrH2EOF();
    if (auto err = Produce(); err) return err;
    if (pending_.empty()) return {};
  }
  // The session's lock is not held while a write waits: the reading task, the keep-alive and the
  // other exchanges go on meanwhile, and what they make waits in pending_, in order, for the
  // writer under way, which writes it after its own.
  std::unique_lock send(send_mu_);
  Error err;
  for (;;) {
    std::string out;
    {
      std::lock_guard lk(mu_);
      if (dead_) return dead_err_ ? dead_err_ : ErrH2EOF();
      if (auto perr = Produce(); perr) return perr;
      out.swap(pending_);
    }
    if (out.empty()) return {};
    if (role_ == Role::Server) {
      // A caller who takes nothing of what he is sent for the idle limit loses his connection;
      // one who reads slowly but reads keeps it (each chunk of 64 KiB has the limit anew).
      for (size_t off = 0; off < out.size() && !err; off += kWriteChunk) {
        (void)conn_->SetWriteDeadline(netconn::Clock::now() + idle_);
        err = conn_->Write(std::string_view(out).substr(off, kWriteChunk), nullptr);
      }
    } else {
      err = conn_->Write(out, nullptr);
    }
    if (err) break;
  }
  // A write that failed ends the connection before the next writer takes its turn: the writers
  // that wait for it would each wait out the limit anew on the connection that is to end.
  (void)conn_->Close();
  send.unlock();
  Abort(err);
  // The reader may have ended the session while this write was under way (the peer's end of
  // stream), closing the connection under it: the exchange then fails with that end, as it would
  // have a moment earlier, not with the closed connection.
  std::lock_guard dl(mu_);
  return dead_err_ ? dead_err_ : err;
}

void H2Session::Abort(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    dead_ = true;
    dead_err_ = err;
    for (auto& [id, st] : streams_) {
      st->closed_ = true;
      st->given_up_ = true;
      if (!st->in_end_) {
        st->error_ = err;
        // A request whose head never left, or above the last stream id of the peer's GOAWAY,
        // was not taken.
        if (role_ == Role::Client && !st->head_done_ && (!st->head_sent_ || id > peer_last_id_)) {
          st->error_ = Refused(err);
        }
        st->in_end_ = true;
      }
      st->cv_.notify_all();
    }
    streams_.clear();
    taps_.clear();
    state_cv_.notify_all();
  }
  (void)conn_->Close();
}

bool H2Session::Alive() {
  std::lock_guard lk(mu_);
  return !dead_;
}

void H2Session::Close() { Abort(NewError("http2 session closed")); }

void H2Session::Drain() {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    nghttp2_submit_goaway(S(session_), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(S(session_)),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  (void)Flush();
}

size_t H2Session::OpenStreams() {
  std::lock_guard lk(mu_);
  return dead_ ? 0 : streams_.size();
}

bool H2Session::WaitPeerSettings(netconn::Deadline until) {
  std::unique_lock lk(mu_);
  state_cv_.wait_until(lk, until, [&] { return peer_settings_ || dead_; });
  return peer_settings_ && !dead_;
}

bool H2Session::GoingAway() {
  std::lock_guard lk(mu_);
  return goaway_ || (role_ == Role::Client && session_ != nullptr &&
                     nghttp2_session_get_next_stream_id(S(session_)) > uint32_t{0x7fffffff});
}

void H2Session::SetNextStreamID(int32_t id) {
  std::lock_guard lk(mu_);
  if (session_ != nullptr) (void)nghttp2_session_set_next_stream_id(S(session_), id);
}

uint64_t H2Session::SubmitPing() {
  if (dead_) return 0;
  uint8_t opaque[8];
  const uint64_t n = pings_sent_ + 1;
  for (int i = 0; i < 8; ++i) opaque[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  if (nghttp2_submit_ping(S(session_), NGHTTP2_FLAG_NONE, opaque) != 0) return 0;
  pings_sent_ = n;
  return n;
}

bool H2Session::Ping(std::chrono::milliseconds limit) {
  uint64_t want = 0;
  {
    std::lock_guard lk(mu_);
    want = SubmitPing();
    if (want == 0) return false;
  }
  // The ping goes out from a task of its own: a write that waits on the connection (a site that
  // has stopped reading) would hold the ping's verdict with it, where its time-out is to tell
  // that the session carries nothing.
  std::thread([self = shared_from_this()] { (void)self->Flush(); }).detach();
  std::unique_lock lk(mu_);
  return state_cv_.wait_for(lk, limit, [&] { return pings_acked_ >= want || dead_; }) && !dead_;
}

void H2Session::Wait() {
  std::unique_lock lk(reader_mu_);
  reader_cv_.wait(lk, [&] { return reader_done_; });
}

Result<std::shared_ptr<H2Stream>> H2Session::Submit(const H2Fields& head, bool end_stream, H2BodyTap tap) {
  auto st = std::make_shared<H2Stream>();
  st->session_ = weak_from_this();
  {
    std::lock_guard lk(mu_);
    // Nothing of the request leaves: it may go over another session.
    if (dead_) return Fail(Refused(dead_err_ ? dead_err_ : ErrH2EOF()));
    auto nv = NV(head);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = Impl::ReadOut;
    int32_t id = nghttp2_submit_request(S(session_), nullptr, nv.data(), nv.size(), end_stream ? nullptr : &prd, st.get());
    if (id < 0) return Fail(Refused(Errorf("http2: {}", nghttp2_strerror(id))));
    st->id_ = id;
    st->out_started_ = true;
    st->out_eof_ = end_stream;
    streams_[id] = st;
    if (tap) taps_[id] = Tap{std::move(tap)};
  }
  if (auto err = Flush(); err) {
    // The session ended meanwhile: the stream's own failure tells whether its head had left.
    std::lock_guard lk(mu_);
    return Fail(st->error_ ? st->error_ : err);
  }
  return st;
}

// ---- streams -------------------------------------------------------------------------------------

Result<H2Fields> H2Stream::WaitHead() {
  auto s = session_.lock();
  if (!s) return Fail(error_ ? error_ : ErrH2EOF());
  std::unique_lock lk(s->mu_);
  cv_.wait(lk, [&] { return head_done_ || in_end_; });
  if (!head_done_) return Fail(error_ ? error_ : ErrH2EOF());
  return head_;
}

bool H2Stream::EndedWithHead() {
  auto s = session_.lock();
  if (!s) return false;
  std::lock_guard lk(s->mu_);
  return ended_with_head_;
}

Result<size_t> H2Stream::Read(char* buf, size_t n) {
  auto s = session_.lock();
  if (!s) return Fail(ErrH2EOF());
  size_t k = 0;
  {
    std::unique_lock lk(s->mu_);
    cv_.wait(lk, [&] { return !in_.empty() || in_end_; });
    if (in_.empty()) {
      if (error_) return Fail(error_);
      return size_t{0};
    }
    std::string& front = in_.front();
    k = std::min(n, front.size() - in_off_);
    std::memcpy(buf, front.data() + in_off_, k);
    in_off_ += k;
    if (in_off_ == front.size()) {
      in_.pop_front();
      in_off_ = 0;
    }
    // A closed stream's bytes went back to the connection as it closed.
    if (!s->dead_ && !local_body_ && !closed_) nghttp2_session_consume(S(s->session_), id_, k);
  }
  (void)s->Flush();
  return k;
}

H2Fields H2Stream::Trailers() {
  auto s = session_.lock();
  if (!s) return {};
  std::lock_guard lk(s->mu_);
  return trailers_;
}

Error H2Stream::SendHead(const H2Fields& head, bool end_stream) {
  auto s = session_.lock();
  if (!s) return ErrH2EOF();
  {
    std::lock_guard lk(s->mu_);
    if (s->dead_ || closed_) return error_ ? error_ : ErrH2EOF();
    auto nv = NV(head);
    nghttp2_data_provider prd{};
    prd.source.ptr = this;
    prd.read_callback = H2Session::Impl::ReadOut;
    int rv = nghttp2_submit_response(S(s->session_), id_, nv.data(), nv.size(), end_stream ? nullptr : &prd);
    if (rv != 0) return Errorf("http2: {}", nghttp2_strerror(rv));
    out_started_ = true;
    out_eof_ = end_stream;
    body_due_ = netconn::Deadline::max();  // answered: the call goes on as its two ends see fit
  }
  return s->Flush();
}

// A stream whose session has gone (a client's, replaced once it took no new exchange) keeps the
// failure it ended with: one the peer refused is still refused, and may go again.
Error H2Stream::SendData(std::string&& data) {
  auto s = session_.lock();
  if (!s) return error_ ? error_ : ErrH2EOF();
  {
    std::unique_lock lk(s->mu_);
    auto room = [&] { return out_bytes_ < kOutLimit || closed_ || s->dead_; };
    if (s->role_ == H2Session::Role::Server) {
      // A caller whose window stays shut for the idle limit has the exchange reset.
      if (!cv_.wait_for(lk, s->idle_, room)) {
        nghttp2_submit_rst_stream(S(s->session_), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
        lk.unlock();
        (void)s->Flush();
        return NewError("http2: the caller took nothing of the answer within the idle limit");
      }
    } else {
      cv_.wait(lk, room);
    }
    if (s->dead_ || closed_) return error_ ? error_ : ErrH2EOF();
    out_bytes_ += data.size();
    out_.push_back(std::move(data));
    nghttp2_session_resume_data(S(s->session_), id_);
  }
  return s->Flush();
}

Error H2Stream::Finish(const H2Fields& trailers) {
  auto s = session_.lock();
  if (!s) return error_ ? error_ : ErrH2EOF();
  {
    std::lock_guard lk(s->mu_);
    if (s->dead_ || closed_) return error_ ? error_ : ErrH2EOF();
    out_eof_ = true;
    if (!trailers.empty()) out_trailers_ = trailers;
    nghttp2_session_resume_data(S(s->session_), id_);
  }
  return s->Flush();
}

bool H2Stream::WaitGivenUp() {
  auto s = session_.lock();
  if (!s) return true;
  std::unique_lock lk(s->mu_);
  cv_.wait(lk, [&] { return given_up_ || released_; });
  return given_up_;
}

void H2Stream::Release() {
  auto s = session_.lock();
  if (!s) return;
  std::lock_guard lk(s->mu_);
  released_ = true;
  cv_.notify_all();
}

void H2Stream::Reset(uint32_t code) {
  auto s = session_.lock();
  if (!s) return;
  {
    std::lock_guard lk(s->mu_);
    if (s->dead_ || closed_) return;
    nghttp2_submit_rst_stream(S(s->session_), NGHTTP2_FLAG_NONE, id_, code);
  }
  (void)s->Flush();
}

std::shared_ptr<H2Stream> H2Call::Up() {
  std::lock_guard lk(mu_);
  return up_;
}

Error H2Call::Send(std::string_view data) {
  std::shared_ptr<H2Stream> up;
  {
    std::lock_guard lk(mu_);
    up = up_;
    // Beyond what is kept the exchange can go no more: its body goes on as it comes. A wait for
    // the peer to show that it took the exchange would take a PING per call, and gRPC servers
    // end a connection that is pinged more often than their policy allows ("too many pings").
    if (keep_ && !given_up_) {
      if (sent_.size() + data.size() <= kKeepLimit) {
        sent_.append(data);
      } else {
        Drop();
      }
    }
  }
  return GoesAgain(up->SendData(data));
}

Error H2Call::Finish() {
  std::shared_ptr<H2Stream> up;
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    up = up_;
  }
  return GoesAgain(up->Finish());
}

void H2Call::Reset(uint32_t code) {
  std::shared_ptr<H2Stream> up;
  {
    std::lock_guard lk(mu_);
    given_up_ = true;
    up = up_;
  }
  up->Reset(code);
}

void H2Call::Answered() {
  std::lock_guard lk(mu_);
  Drop();
}

Result<H2Fields> H2Call::WaitAnswer(int tries, const std::function<Result<Opener>()>& next) {
  auto resp = Up()->WaitHead();
  for (int n = 1; !resp && Is(resp.error(), ErrH2Refused()) && n < tries; ++n) {
    auto open = next();
    if (!open) break;
    auto again = Resend(*open);
    if (!again) {
      if (Is(again.error(), ErrH2Refused())) continue;
      break;
    }
    resp = (*again)->WaitHead();
  }
  Answered();
  return resp;
}

Result<std::shared_ptr<H2Stream>> H2Call::Resend(const Opener& open) {
  std::lock_guard lk(mu_);
  if (!keep_ || given_up_) return Fail(NewError("the call cannot go again"));
  auto st = open();
  if (!st) return Fail(st.error());
  up_ = *st;
  // A write that fails (the session ends with the peer's refusal) leaves it to the wait for the
  // answer to tell whether the exchange goes again.
  Error err;
  if (!sent_.empty()) err = up_->SendData(std::string_view(sent_));
  if (!err && finished_) (void)up_->Finish();
  return up_;
}

Error H2Call::GoesAgain(Error err) {
  if (!err) return err;
  // While the exchange may go again, the wait for its answer tells whether it does: a write may
  // fail first with the end of the session that the peer's refusal came with.
  std::lock_guard lk(mu_);
  return keep_ && !given_up_ ? Error() : err;
}

void H2Call::Drop() {
  keep_ = false;
  std::string().swap(sent_);
}

}  // namespace zc::zrp::util
