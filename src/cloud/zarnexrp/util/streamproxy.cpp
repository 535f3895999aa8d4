#include "cloud/zarnexrp/util/streamproxy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cloud/zarnexrp/util/abort.h"
#include "cloud/zarnexrp/util/beast_stream.h"
#include "cloud/zarnexrp/util/util.h"
#include "common/fiber/fiber.h"
#include "common/netconn/ready.h"

namespace zc::zrp::util {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr size_t kCopyChunk = 64 * 1024;
// The copy buffer of a long body (see ReverseProxy::ServeHTTP); small beside what a stream may
// hold unread (its receive window).
constexpr size_t kLargeCopyChunk = 1024 * 1024;
// The least of a long body's chunks lent for one write to the client; fewer are read (copied)
// instead. Lending whatever had come made the loop faster than the frames, so that it came back
// to fewer chunks each time: more, smaller writes (a tenth more system calls per GiB).
constexpr size_t kLeastLent = 256 * 1024;

bool IsHopHeader(std::string_view name) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::any_of(std::begin(kHop), std::end(kHop), [&](std::string_view h) { return http::EqualFold(h, name); });
}

Error ErrFrom(const ConnReadStream& s, const boost::system::error_code& ec, std::string_view what) {
  if (s.last) return Errorf("{}: {}", what, s.last);
  if (ec == boost::asio::error::eof || ec == bhttp::error::partial_message) {
    return Errorf("{}: unexpected EOF", what);
  }
  return Errorf("{}: {}", what, ec.message());
}

// A field's name in lower case, to count the fields of a name whatever their letter case.
std::string FoldedName(boost::beast::string_view name) {
  std::string out(name.data(), name.size());
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the transfer codings a head names are chunked framing at most ("identity" is none).
bool OnlyChunked(const http::Header& h) {
  for (auto v : h.Values("Transfer-Encoding")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, std::min(comma, rest.find(';')));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty() && !http::EqualFold(coding, "chunked") && !http::EqualFold(coding, "identity")) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// Runs a read of Beast's parser, whose fields take no name or value of 64 KiB or more (they throw
// std::length_error): a site's field that long, within what its head may have, fails the read
// as any head the parser refuses does, instead of leaving the handler by the exception (a 500).
template <class F>
Error ParseLimited(F&& read) {
  try {
    read();
  } catch (const std::length_error& e) {
    return NewError(e.what());
  }
  return {};
}

// At most this many interim answers before the final one: a site that sends more is not heard.
constexpr int kMaxInterim = 16;
// A body of at most this many bytes is sent before its answer is read: it fits in a stream's
// window whether or not the site reads it. A longer one, or one of unknown length, is sent by a
// task of its own while the answer is read.
constexpr int64_t kInlineBody = 64 * 1024;
// A sender in a fiber that has not waited for this long lets its loop's other fibers run.
constexpr std::chrono::microseconds kSendSlice{50};

Error SendBody(netconn::Conn& c, OutRequest& req, std::atomic<bool>* read_whole = nullptr);

// The sending of a request's body beside the reading of its answer.
struct BodySend {
  std::mutex mu;
  fiber::CondVar cv;
  bool done = false;
  Error err;
  // The caller's body has been read to its end (its last bytes may still be on their way to the
  // site): set before the site can have all of it.
  std::atomic<bool> read_whole{false};

  void Finish(Error e) {
    {
      std::lock_guard lk(mu);
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  // Why the body could not be sent, before the sender has stopped.
  void Record(Error e) {
    std::lock_guard lk(mu);
    err = std::move(e);
  }
  // Whether the body has been sent whole.
  bool SentWhole() {
    std::lock_guard lk(mu);
    return done && !err;
  }
  Error Failure() {
    std::lock_guard lk(mu);
    return err;
  }
  bool Done() {
    std::lock_guard lk(mu);
    return done;
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

// An exchange whose caller has gone (the request's context ended: the client closed its side)
// stops waiting: the stream's deadlines move into the past, which wakes its reader and its writer
// (a site that never answers would hold the request, and its stream, for ever), and the stream is
// never kept. The stream is named here only while the exchange uses it.
class Abandon {
 public:
  explicit Abandon(netconn::ConnPtr c) : conn_(std::move(c)) {}
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    if (conn_) (void)conn_->SetDeadline(netconn::kPastDeadline);
  }
  // The read deadline of a read that may not wait, and back: an exchange that has ended keeps the
  // past deadline that ended it. False when it has ended, or the stream cannot take a deadline.
  bool SetReadDeadline(netconn::Deadline d) {
    std::lock_guard lk(mu_);
    if (ended_ || !conn_) return false;
    return !conn_->SetReadDeadline(d);
  }
  // The exchange is done with the stream; whether it may still be kept.
  bool Release() {
    std::lock_guard lk(mu_);
    conn_.reset();
    return !ended_;
  }

 private:
  std::mutex mu_;
  netconn::ConnPtr conn_;
  bool ended_ = false;
};

// Ties an exchange on conn to ctx: when ctx ends, the exchange stops waiting (Abandon).
struct AbandonOnDone {
  std::shared_ptr<Abandon> abandon;
  DoneRegistration reg;
  AbandonOnDone(const Context& ctx, netconn::ConnPtr conn) : abandon(std::make_shared<Abandon>(std::move(conn))) {
    reg = ctx.OnDone([a = abandon] { a->End(); });
  }
  ~AbandonOnDone() {
    reg.Reset();
    abandon->Release();
  }
};

class StreamResponse final : public InResponse {
 public:
  StreamResponse(std::shared_ptr<StreamTransport> t, netconn::ConnPtr conn, bool head,
                 std::unique_ptr<AbandonOnDone> abandon)
      : transport_(std::move(t)), conn_(std::move(conn)), stream_{conn_.get(), {}}, head_(head),
        abandon_(std::move(abandon)) {}
  ~StreamResponse() override {
    // An answer left before its end (its user went, or it broke off): the site is told to stop
    // sending, or it would go on filling the stream's window, which nobody reads any more.
    if (conn_) conn_->Abort();
    StopSending();
  }

  // Stops a body still being sent and waits for its sender: it writes to a closed stream now, and
  // stops at its next write. The request's body is the caller's, so the sender must have stopped
  // before the caller goes on.
  void StopSending() {
    if (!send_) return;
    if (!send_->SentWhole()) send_conn_->Close();
    send_->Wait();
  }

  // Sends the request's body in a task of its own, as the answer is read: a fiber of the shared
  // loops when the stream's waits yield fibers, else a thread. Each caller waits for its sender
  // before it goes on (StopSending), so there are never more senders than callers, and as fibers
  // they take no thread of their own however many uploads run at once.
  void StartSending(OutRequest& req) {
    send_ = std::make_shared<BodySend>();
    send_conn_ = conn_;
    auto task = [s = send_, c = conn_, &req] {
      Error err;
      // A reader of the caller's that throws ends the body; the caller's wait for it still ends.
      try {
        err = SendBody(*c, req, &s->read_whole);
      } catch (const std::exception& e) {
        err = Errorf("failed read request body: {}", e.what());
      }
      if (err) {
        // Known before the stream's end can bring an answer (a peer's word on the broken body).
        s->Record(err);
        c->Close();
      }
      s->Finish(std::move(err));
    };
    if (conn_->YieldsFibers()) {
      netconn::Spawn({std::move(task)});
      return;
    }
    try {
      std::thread(task).detach();
    } catch (const std::system_error&) {
      task();  // no thread to be had: the body goes before the answer is read
    }
  }
  bool SendingBody() const override { return send_ && !send_->Done(); }
  bool BodyLeftUnread() const override { return send_ && !send_->read_whole.load(); }
  // Why the body could not be sent, once its sender knows; nil otherwise.
  Error SendFailure() const override { return send_ ? send_->Failure() : Error(); }

  // Reads the final answer's head, past the interim answers (each told to on_interim); a failure
  // with no byte of answer read is `nothing_read`.
  Error ReadHead(bool& nothing_read, const std::function<void(int, const http::Header&)>& on_interim) {
    for (int interim = 0;; ++interim) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(kMaxHeadBytes);
      if (head_) parser_->skip(true);
      boost::system::error_code ec;
      if (auto err = ParseLimited([&] { bhttp::read_header(stream_, buf_, *parser_, ec); }); err) {
        return Errorf("failed read response head: {}", err);
      }
      if (interim == 0) nothing_read = ec && buf_.size() == 0 && !parser_->got_some();
      if (ec) return ErrFrom(stream_, ec, "failed read response head");
      const auto& h = parser_->get();
      const int code = static_cast<int>(h.result_int());
      if (code >= 100 && code < 200 && code != http::StatusSwitchingProtocols) {
        if (interim >= kMaxInterim) return NewError("failed read response head: too many interim answers");
        interim_ = true;
        if (on_interim) {
          http::Header ih;
          for (const auto& f : h) {
            const auto name = f.name_string();
            const auto value = f.value();
            ih.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
          }
          on_interim(code, ih);
        }
        continue;
      }
      status = code;
      for (const auto& f : h) {
        const auto name = f.name_string();
        const auto value = f.value();
        header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
        if (parser_->chunked()) ++head_names_[FoldedName(name)];
      }
      break;
    }
    // After 101 the stream speaks another protocol: it never serves another request.
    if (status == http::StatusSwitchingProtocols) keep_ = false;
    // A body under a transfer coding besides chunked would reach the client still coded, and the
    // fields that said so are the hop's: nothing would tell him. Such an answer is not relayed.
    if (!parser_->is_done() && !OnlyChunked(header)) {
      return NewError("failed read response head: unsupported transfer coding");
    }
    if (auto len = parser_->content_length()) content_length = static_cast<int64_t>(*len);
    if (parser_->is_done()) {
      finish();
    } else if (!parser_->chunked()) {
      // A body of a known length, or one that lasts to the end of the stream, is read straight
      // into the caller's buffer (what came with the head first) instead of through the parser.
      plain_ = true;
      left_ = content_length;
    }
    return {};
  }

  // Whether an interim answer came before the final one: the site had read the request's head.
  bool HadInterim() const { return interim_; }

  http::Header Trailers() const override {
    http::Header out;
    // The parser adds a chunked body's trailers to the head's fields: after them, but one of a
    // name the head has too right after that name's last field (it keeps the fields of a name
    // together). Of each name, the fields past as many as the head had are the trailers.
    if (!done_ || plain_ || !parser_ || !parser_->chunked()) return out;
    std::unordered_map<std::string, size_t> seen;
    for (const auto& f : parser_->get()) {
      const auto name = f.name_string();
      std::string folded = FoldedName(name);
      const auto in_head = head_names_.find(folded);
      if (seen[std::move(folded)]++ < (in_head == head_names_.end() ? 0 : in_head->second)) continue;
      const auto value = f.value();
      out.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    return out;
  }

  size_t Lend(netconn::Loan& loan, size_t min, size_t max) override {
    // Only a plain body, once what came with the head is used up.
    if (!plain_ || done_ || failed_ || !conn_ || buf_.size() > 0) return 0;
    if (left_ >= 0) max = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), left_));
    const size_t got = conn_->Lend(loan, std::min(min, max), max);
    if (left_ >= 0) {
      left_ -= static_cast<int64_t>(got);
      if (left_ == 0) finish();
    }
    return got;
  }

  Result<size_t> Read(char* out, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    if (failed_) return Fail(failed_);
    if (plain_) return ReadPlain(out, n);
    for (;;) {
      parser_->get().body().data = out;
      parser_->get().body().size = n;
      boost::system::error_code ec;
      Error wide = ParseLimited([&] { bhttp::read_some(stream_, buf_, *parser_, ec); });
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_->get().body().size;
      if (ec || wide) {
        failed_ = wide ? Errorf("failed read response body: {}", wide) : ErrFrom(stream_, ec, "failed read response body");
        conn_->Close();
        conn_.reset();
        if (got > 0) return got;
        return Fail(failed_);
      }
      if (parser_->is_done()) finish();
      if (got > 0 || done_) return got;
    }
  }

  // A body of known length, or one to the end of the stream: read with a past read deadline, a
  // stream tells at once that nothing has come.
  Result<size_t> ReadArrived(char* out, size_t n, bool& waits) override {
    waits = false;
    if (done_ || failed_ || n == 0 || !plain_ || buf_.size() > 0 || !conn_) return Read(out, n);
    if (!SetReadDeadline(netconn::kPastDeadline)) return Read(out, n);
    auto r = ReadPlain(out, n, &waits);
    (void)SetReadDeadline(netconn::kNoDeadline);
    return r;
  }

 private:
  bool SetReadDeadline(netconn::Deadline d) {
    if (abandon_) return abandon_->abandon->SetReadDeadline(d);
    return !conn_->SetReadDeadline(d);
  }

  // With `waits` given, a read of the stream that times out (it has a past deadline) sets it and
  // reads nothing.
  Result<size_t> ReadPlain(char* out, size_t n, bool* waits = nullptr) {
    if (left_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    size_t got = 0;
    if (buf_.size() > 0) {
      got = std::min(n, buf_.size());
      std::memcpy(out, buf_.data().data(), got);
      buf_.consume(got);
    } else {
      auto r = conn_->Read(out, n);
      if (waits && !r && netconn::IsTimeout(r.error())) {
        *waits = true;
        return size_t{0};
      }
      // A body that lasts to the end of the stream is whole only at the site's own end: a
      // stream whose tunnel connection went ends its reads too, with the rest of the body lost.
      if (!r || (*r == 0 && (left_ > 0 || !conn_->PeerEnded()))) {
        failed_ = r ? NewError("failed read response body: unexpected EOF")
                    : Errorf("failed read response body: {}", r.error());
        conn_->Close();
        conn_.reset();
        return Fail(failed_);
      }
      got = *r;
    }
    if (left_ >= 0) left_ -= static_cast<int64_t>(got);
    if (left_ == 0 || (left_ < 0 && got == 0)) {
      // A body that lasts to the end of the stream leaves nothing to keep.
      if (left_ < 0) keep_ = false;
      finish();
    }
    return got;
  }

  // The answer has been read to its end: the stream is kept for the next request only when the
  // request went whole, both sides keep the connection and nothing of the site's is left over.
  void finish() {
    done_ = true;
    if (!conn_) return;
    auto c = std::move(conn_);
    const bool sent = !send_ || send_->SentWhole();
    const bool live = !abandon_ || abandon_->abandon->Release();
    if (keep_ && sent && live && parser_->keep_alive() && buf_.size() == 0 && !c->CrossedFence()) {
      transport_->PutIdle(std::move(c));
    } else {
      c->Close();
    }
  }

  std::shared_ptr<StreamTransport> transport_;
  netconn::ConnPtr conn_;
  ConnReadStream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  bool head_ = false;
  bool done_ = false;
  bool plain_ = false;  // the body is read without the parser
  bool keep_ = true;
  bool interim_ = false;
  int64_t left_ = -1;   // of a plain body of known length
  // Of a chunked answer, how many fields of each name (lower-cased) its head has.
  std::unordered_map<std::string, size_t> head_names_;
  Error failed_;
  std::shared_ptr<BodySend> send_;  // a body sent as the answer is read
  netconn::ConnPtr send_conn_;
  std::unique_ptr<AbandonOnDone> abandon_;
};

std::string RequestHead(const OutRequest& req) {
  std::string out;
  out.reserve(256);
  out += req.method;
  out += ' ';
  out += req.path.empty() ? "/" : req.path;
  if (!req.raw_query.empty()) {
    out += '?';
    out += req.raw_query;
  }
  out += " HTTP/1.1\r\nHost: ";
  out += req.host;
  out += "\r\n";
  for (const auto& f : req.header.Fields()) {
    if (http::EqualFold(f.name, "Host") || http::EqualFold(f.name, "Content-Length") ||
        http::EqualFold(f.name, "Transfer-Encoding") || http::EqualFold(f.name, "Connection")) {
      continue;
    }
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (req.body != nullptr) {
    if (req.content_length >= 0) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", req.content_length);
    } else {
      out += "Transfer-Encoding: chunked\r\n";
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";
  return out;
}

// Sends the request's body (chunked when its length is unknown); read_whole, when given, is set
// once the body has been read to its end.
Error SendBody(netconn::Conn& c, OutRequest& req, std::atomic<bool>* read_whole) {
  std::string buf;
  buf.resize_and_overwrite(kCopyChunk, [](char*, size_t n) { return n; });
  int64_t sent = 0;
  for (;;) {
    if (req.content_length >= 0 && sent >= req.content_length) break;
    // A body that keeps coming and a stream that keeps taking it give the loop a turn now and
    // then (a fiber of the shared loops sends it, beside the sessions' tasks).
    fiber::YieldAfter(kSendSlice);
    size_t want = buf.size();
    if (req.content_length >= 0) want = static_cast<size_t>(std::min<int64_t>(want, req.content_length - sent));
    auto n = req.body->Read(buf.data(), want);
    if (!n) return Errorf("failed read request body: {}", n.error());
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    // The last bytes are read: they may reach the site, and its answer come, before this write returns.
    if (read_whole && req.content_length >= 0 && sent >= req.content_length) read_whole->store(true);
    if (req.content_length >= 0) {
      if (auto err = c.Write(std::string_view(buf.data(), *n)); err) return err;
    } else {
      std::string chunk = fmt::format("{:x}\r\n", *n);
      chunk.append(buf.data(), *n);
      chunk += "\r\n";
      if (auto err = c.Write(chunk); err) return err;
    }
  }
  if (req.content_length >= 0 && sent < req.content_length) return NewError("failed read request body: unexpected EOF");
  if (read_whole) read_whole->store(true);
  if (req.content_length < 0) return c.Write("0\r\n\r\n");
  return {};
}

// Reads a body of a known length of at most kInlineBody bytes whole.
Result<std::string> ReadShortBody(OutRequest& req) {
  std::string out(static_cast<size_t>(req.content_length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    fiber::YieldAfter(kSendSlice);
    auto n = req.body->Read(out.data() + got, out.size() - got);
    if (!n) return Fail(Errorf("failed read request body: {}", n.error()));
    if (*n == 0) return Fail(NewError("failed read request body: unexpected EOF"));
    got += *n;
  }
  return out;
}

// Whether nothing has come on an idle stream: no byte and no end. A stream lends only whole
// buffers, and a few bytes may wait in the small one it keeps for the next frames; a read that
// may not wait finds them, and finds an end the site sent meanwhile.
bool NothingCame(netconn::Conn& c) {
  if (c.SetReadDeadline(netconn::kPastDeadline)) return false;
  char b;
  auto r = c.Read(&b, 1);
  if (c.SetReadDeadline(netconn::kNoDeadline)) return false;
  return !r && netconn::IsTimeout(r.error());
}

// Whether a request may go to the site again after a kept stream ended before any byte of its
// answer: the site may have carried it out all the same, so only one that does no harm twice.
bool Replayable(const OutRequest& req) {
  const std::string_view m = req.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || req.header.Has("Idempotency-Key") ||
         req.header.Has("X-Idempotency-Key");
}

}  // namespace

StreamTransport::StreamTransport(DialFunc dial, size_t max_idle) : dial_(std::move(dial)), max_idle_(max_idle) {}

StreamTransport::~StreamTransport() { CloseIdle(); }

void StreamTransport::CloseIdle() {
  std::vector<netconn::ConnPtr> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& c : idle) c->Close();
}

size_t StreamTransport::IdleCount() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void StreamTransport::PutIdle(netconn::ConnPtr c) {
  // What the site sends from now on until its agent has heard the fence answers no request of
  // ours: the next exchange on the stream never reads it. Without it, a second answer of the
  // site that came only after the next request had left on the stream was taken for that
  // request's answer, and each later request of the stream got the one before it. The fence's
  // word may wait for room in the session's queue: it goes before the lock is taken. A stream
  // the idle ones have no room for is closed as it is, its fence not asked for; the room is
  // looked at again once the fence has gone, as other streams may have come back meanwhile.
  auto room = [this] { return !closed_ && idle_.size() < max_idle_; };
  bool keep;
  {
    std::lock_guard lk(mu_);
    keep = room();
  }
  if (keep) {
    c->Fence();
    std::lock_guard lk(mu_);
    if (room()) {
      idle_.push_back(std::move(c));
      return;
    }
  }
  c->Close();
}

// How long a kept stream's fence may take to be answered before the stream is given up.
constexpr auto kFenceWait = std::chrono::seconds(2);

Result<netconn::ConnPtr> StreamTransport::getConn(bool fresh, bool& reused) {
  while (!fresh) {
    netconn::ConnPtr c;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) break;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // A stream whose fence has not been answered carries no request yet: an agent may answer a
    // ping after what it writes in answer to a request sent behind it (Go's yamux answers pings
    // on a goroutine of their own), so what came before the fence's answer could be that
    // request's own answer. The answer is waited for (one round trip to the agent); a stream
    // whose agent does not answer in time is closed.
    if (c->FencePending() && !c->AwaitFence(netconn::Clock::now() + kFenceWait)) {
      c->Close();
      continue;
    }
    // Bytes that came on an idle stream answer no request of ours: the stream is not used.
    netconn::Loan stale;
    if (c->CrossedFence() || c->Lend(stale, 1, kCopyChunk) > 0 || !NothingCame(*c)) {
      c->Close();
      continue;
    }
    reused = true;
    return c;
  }
  reused = false;
  return dial_();
}

Result<std::unique_ptr<InResponse>> StreamTransport::RoundTrip(OutRequest& req) {
  // A short body is read whole before it is sent, and held, so that it can go again.
  const bool short_body = req.body != nullptr && req.content_length >= 0 && req.content_length <= kInlineBody;
  // A longer body, or one of unknown length, is read once, as it is sent: it cannot go again, so
  // it never goes on a kept stream, which the site's idle time-out may end as the request comes
  // (its 408, or its close), having read none of it. A new stream has had no time to idle.
  const bool fresh = req.body != nullptr && !short_body;
  std::optional<std::string> held;
  for (int attempt = 0;; ++attempt) {
    if (auto err = req.ctx.Err(); err) return Fail(Errorf("request abandoned: {}", err));
    bool reused = false;
    // A second try goes on a new stream: the site's idle time-out, or the end that met the first,
    // may have ended the other kept streams as well.
    auto conn = getConn(fresh || attempt > 0, reused);
    if (!conn) return Fail(conn.error());
    auto abandon = std::make_unique<AbandonOnDone>(req.ctx, *conn);
    const bool may_retry = reused && req.body == nullptr && attempt == 0;
    std::string head = RequestHead(req);
    size_t written = 0;
    if (auto err = (*conn)->Write(head, &written); err) {
      (*conn)->Close();
      if (may_retry && (written == 0 || Replayable(req)) && !req.ctx.Done()) continue;
      return Fail(Errorf("failed write request: {}", err));
    }
    auto resp = std::make_unique<StreamResponse>(shared_from_this(), *conn, req.method == "HEAD", std::move(abandon));
    if (req.body != nullptr) {
      if (short_body) {
        if (!held) {
          auto body = ReadShortBody(req);
          if (!body) return Fail(body.error());
          held = std::move(*body);
        }
        if (auto err = (*conn)->Write(*held); err) return Fail(err);
      } else {
        resp->StartSending(req);
      }
    }
    bool nothing = false;
    if (auto err = resp->ReadHead(nothing, req.on_interim); err) {
      if (may_retry && nothing && Replayable(req) && !req.ctx.Done()) continue;
      // A body that could not be sent (the caller's went away, or his body broke) closed the
      // stream: that is the cause. Its sender tells it once it has stopped, which may be after the
      // closed stream ended the read of the head.
      resp->StopSending();
      Error cause = resp->SendFailure();
      return Fail(cause ? cause : err);
    }
    // A site's server whose idle time-out ended the kept connection as this request came answers
    // it 408 (and closes): in its own words it did not take the request, which goes again, once,
    // on a new stream, its short body with it. Left as it was, a user's request failed for a
    // connection he never saw. A site that sent an interim answer first (100 Continue, 102
    // Processing, early hints) had read the request and may be acting on it: its 408 is passed on.
    // A transport that keeps no streams meets such a 408 on a new stream too: an agent may keep
    // connections to its site of its own, whatever the stream (Go's reverse proxy does).
    if ((reused || max_idle_ == 0) && attempt == 0 && (req.body == nullptr || short_body) && !resp->HadInterim() &&
        resp->status == http::StatusRequestTimeout && !req.ctx.Done()) {
      continue;
    }
    return std::unique_ptr<InResponse>(std::move(resp));
  }
}

namespace {

// Reads one answer whole through p, past the interim answers before it.
void ReadFinalAnswer(ConnReadStream& s, beast::flat_buffer& buf,
                     std::optional<bhttp::response_parser<bhttp::string_body>>& p, size_t max_body,
                     boost::system::error_code& ec) {
  for (int interim = 0;; ++interim) {
    p.emplace();
    p->header_limit(64 * 1024);
    p->body_limit(max_body);
    if (ParseLimited([&] { bhttp::read_header(s, buf, *p, ec); })) ec = bhttp::error::header_limit;
    if (ec) return;
    const unsigned code = p->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
    if (interim >= kMaxInterim) {
      ec = bhttp::error::bad_status;
      return;
    }
  }
  if (!p->is_done() && ParseLimited([&] { bhttp::read(s, buf, *p, ec); })) ec = bhttp::error::header_limit;
}

}  // namespace

Result<SimpleAnswer> SimpleExchange(netconn::Conn& conn, std::string_view method, std::string_view path,
                                    std::string_view host, std::string_view content_type, std::string_view body,
                                    size_t max_body) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Go-http-client/1.1\r\n", method, path, host);
  if (!content_type.empty()) req += fmt::format("Content-Type: {}\r\n", content_type);
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  if (auto err = conn.Write(req); err) return Fail(err);
  ConnReadStream s{&conn, {}};
  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::string_body>> p;
  boost::system::error_code ec;
  ReadFinalAnswer(s, buf, p, max_body, ec);
  if (ec) {
    if (ec == bhttp::error::body_limit) return Fail(NewError("body too large"));
    return Fail(ErrFrom(s, ec, "failed read response"));
  }
  return SimpleAnswer{static_cast<int>(p->get().result_int()), std::move(p->get().body())};
}

void RemoveHopHeaders(http::Header& h) {
  std::vector<std::string> named;
  for (auto v : h.Values("Connection")) {
    std::string_view s = v;
    while (!s.empty()) {
      size_t c = s.find(',');
      std::string_view piece = s.substr(0, c);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) named.emplace_back(piece);
      if (c == std::string_view::npos) break;
      s.remove_prefix(c + 1);
    }
  }
  for (const auto& n : named) h.Del(n);
  std::vector<std::string> drop;
  for (const auto& f : h.Fields()) {
    if (IsHopHeader(f.name)) drop.push_back(f.name);
  }
  for (const auto& n : drop) h.Del(n);
}

namespace {

std::string HostOf(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t e = remote.find(']');
    return std::string(remote.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = remote.rfind(':');
  return std::string(c == std::string_view::npos ? remote : remote.substr(0, c));
}

}  // namespace

void ReverseProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  OutRequest out;
  out.method = r.method;
  out.path = r.raw_path.empty() ? r.path : r.raw_path;
  out.raw_query = r.raw_query;
  out.host = r.host;
  out.header = r.header;
  out.ctx = r.ctx;
  int64_t declared = -1;
  if (auto cl = r.header.Find("Content-Length")) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && p == cl->data() + cl->size() && v >= 0) declared = v;
  }
  // Transfer codings are named in any letter case ("Chunked" is as good as "chunked"): a body the
  // client's server took as chunked goes on to the site, never dropped as if there were none.
  const bool chunked = HeaderContains(r, "Transfer-Encoding", "chunked");
  if (r.body_stream != nullptr) {
    if (declared > 0 || chunked) {
      out.body = r.body_stream;
      out.content_length = chunked ? -1 : declared;
    }
  } else if (!r.body.empty()) {
    out.body = &r.BodyReader();
    out.content_length = static_cast<int64_t>(r.body.size());
  }
  // The client's hop-by-hop fields, those his Connection field names among them, go before the
  // director runs: a director that drops the Connection field took the names with it, and the
  // fields they name reached the site.
  RemoveHopHeaders(out.header);
  if (director) director(out, r);
  RemoveHopHeaders(out.header);
  if (!out.omit_forwarded_for && !r.remote_addr.empty()) {
    std::string prior;
    for (auto v : out.header.Values("X-Forwarded-For")) {
      if (!prior.empty()) prior += ", ";
      prior += v;
    }
    std::string ip = HostOf(r.remote_addr);
    out.header.Set("X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
  }
  out.omit_forwarded_for = false;

  auto fail = [&](const Error& err) {
    if (error_handler) {
      error_handler(w, r, err);
    } else {
      w.WriteHeader(http::StatusBadGateway);
    }
  };
  // The site's interim answers go on to the client as they come (its 100 is the client's own
  // server's business: it is sent when the body is first read, to a client that asked).
  auto* interim = http::AsInterimWriter(w);
  out.on_interim = [interim](int status, const http::Header& h) {
    if (interim == nullptr || status == http::StatusContinue) return;
    http::Header relayed = h;
    RemoveHopHeaders(relayed);
    (void)interim->WriteInterim(status, relayed);
  };
  auto resp = transport->RoundTrip(out);
  // A body whose framing broke as the client sent it, or that he cut short or stopped sending, is
  // his mistake, not the site's failure; an answer read meanwhile is the agent's word on the
  // stream that this ended.
  if (!resp) {
    if (int status = http::ClientBodyFailureStatus(resp.error())) return w.WriteHeader(status);
    return fail(resp.error());
  }
  if (int status = http::ClientBodyFailureStatus((*resp)->SendFailure())) return w.WriteHeader(status);
  // Upgrades are not forwarded (Upgrade is a hop-by-hop header), so a switch of protocols was
  // asked by nobody here: the stream is closed and the client told the site failed.
  if ((*resp)->status == http::StatusSwitchingProtocols) {
    return fail(NewError("the site switched protocols on a request that asked for no upgrade"));
  }
  if (modify_response) {
    if (auto err = modify_response(**resp); err) return fail(err);
  }
  // The trailers the site announces are announced to the client too (the field itself is the
  // hop's, and goes with the others).
  std::vector<std::string> announced;
  for (auto v : (*resp)->header.Values("Trailer")) announced.emplace_back(v);
  RemoveHopHeaders((*resp)->header);
  for (const auto& v : announced) (*resp)->header.Add("Trailer", v);
  for (const auto& f : (*resp)->header.Fields()) {
    if (http::EqualFold(f.name, "Content-Length")) continue;
    w.Header().Add(f.name, f.value);
  }
  const int64_t length = (*resp)->content_length;
  // A 204 has no body, and names no length for one: clients refuse a length on it (OkHttp's,
  // one above 0), whatever the site sent.
  if (length >= 0 && (*resp)->status != http::StatusNoContent) w.Header().Set("Content-Length", std::to_string(length));
  // The site answered before it had the client's whole body (a refusal, most often): the body
  // stops once the answer has gone, and a connection whose request body was left unread carries
  // no further request. The answer says so, so that the client sends its next request on a new
  // connection instead of into one that closes under it.
  if ((*resp)->BodyLeftUnread() && r.body_stream != nullptr) w.Header().Set("Connection", "close");
  w.WriteHeader((*resp)->status);
  auto* flusher = http::AsFlusher(w);
  // One copy buffer per handler thread, made once (not zeroed per request). Fibers of one loop
  // share their thread, and a read may wait with its buffer offered to the stream: each fiber
  // takes a buffer of its own. A body that keeps filling the buffer moves on to a larger one of
  // its own, so that a long download crosses from the tunnel to the client in fewer, larger
  // pieces (each piece a wake-up of this fiber and a write to the client). A fiber's first buffer
  // is no larger than a body of known length needs: a short answer takes a small block instead
  // of 64 KiB (an allocation that large also has the allocator sort its freed small blocks).
  thread_local std::unique_ptr<char[]> copy_buf(new char[kCopyChunk]);
  std::unique_ptr<char[]> own_buf;
  size_t size = kCopyChunk;
  if (fiber::InFiber()) {
    if (length >= 0 && static_cast<uint64_t>(length) < kCopyChunk) {
      size = std::max<size_t>(static_cast<size_t>(length), 1);
    }
    own_buf.reset(new char[size]);
  }
  char* buf = own_buf ? own_buf.get() : copy_buf.get();
  int full_reads = 0;
  // Once a body has moved on to the large buffer, the stream's chunks that are there already
  // leave as they are, in one gathered write to the client, instead of through a copy into the
  // buffer. The buffer serves the reads that wait (the next frame lands in it straight) and
  // those of fewer chunks than kLeastLent.
  netconn::Loan loan;
  auto* gather = http::AsBuffersWriter(w);
  for (;;) {
    if (gather && size == kLargeCopyChunk) {
      if ((*resp)->Lend(loan, kLeastLent, size) > 0) {
        auto wr = gather->WriteBuffers(loan.Buffers());
        loan.Release();
        if (!wr) throw AbortHandler();
        if (length < 0 && flusher) flusher->Flush();
        continue;
      }
    }
    // What the site has sent of a body of known length reaches the client before the proxy waits
    // for more: held back, a site that pauses would keep a whole buffer of it (and the answer's
    // head) from the client for as long as it pauses. A chunked body goes on at each read.
    bool waits = false;
    auto n = length >= 0 && flusher ? (*resp)->ReadArrived(buf, size, waits) : (*resp)->Read(buf, size);
    if (waits) {
      flusher->Flush();
      n = (*resp)->Read(buf, size);
    }
    if (!n) {
      if (flusher) flusher->Flush();
      throw AbortHandler();
    }
    if (*n == 0) break;
    if (auto wr = w.Write(std::string_view(buf, *n)); !wr) throw AbortHandler();
    if (*n == size && size < kLargeCopyChunk && ++full_reads == 4) {
      size = kLargeCopyChunk;
      own_buf.reset(new char[size]);
      buf = own_buf.get();
    }
    if (length < 0 && flusher) flusher->Flush();
  }
  // The site's trailers follow the body's last chunk: the head goes out now if it has not (an
  // empty body), so that the answer is chunked.
  if (auto trailers = (*resp)->Trailers(); !trailers.Empty()) {
    if (auto* tw = http::AsTrailerWriter(w)) {
      if (flusher) flusher->Flush();
      tw->SetTrailers(trailers);
    }
  }
  // The answer leaves now: a body still being sent (to a site that answered early) is stopped
  // only after the answer, and its sender may wait for the client.
  if ((*resp)->SendingBody() && flusher) flusher->Flush();
}

}  // namespace zc::zrp::util
