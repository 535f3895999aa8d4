// HTTP/2 over a connection (nghttp2), both roles: the server side of the tunnel server's gRPC
// port (cleartext, prior knowledge) and the client side that carries calls into a site through
// one tunnel stream. A session runs one reading task; every other task that changes the session
// (a handler answering, a call sending its body) sends what the session has to send itself, in
// order. Bodies are held per stream up to a window (1 MiB; a server's session, one caller's
// connection, 4 MiB in all; a client's, shared by the calls of many callers, bounded by its
// streams' windows alone): a reader that does not read stops its peer by flow control, a writer
// waits while its peer does not take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::util {

struct H2Field {
  std::string name;  // lower case; pseudo-headers (":path") included
  std::string value;
};
using H2Fields = std::vector<H2Field>;

// The first value of a field, empty when absent.
std::string_view H2Get(const H2Fields& f, std::string_view name);

// "EOF": the peer's connection ended (not reset, not refused).
const Error& ErrH2EOF();
// A client's exchange that its peer provably did not take: its head never left this side, the
// peer refused it (REFUSED_STREAM), or it came after the last exchange the peer's GOAWAY said it
// may have taken. Nothing of it was processed: it may go again, over another session. The
// error's text is the failure's own (a refused stream, the end of the session).
const Error& ErrH2Refused();

class H2Session;

// Sees the body bytes of a client's exchange as they come off the connection, in order, before
// its reader takes them; also those that the peer sent before it learnt that this side had reset
// the exchange (which the session drops), for a while after the reset. Called in the session's
// reading task: it must not wait.
using H2BodyTap = std::function<void(std::string_view)>;

// Follows the frames of what a peer sends (from the first byte after any connection preface) and
// hands the payload of each DATA frame, its padding left out, to `on_data` with the frame's
// stream id, piece by piece as the bytes come; `on_end` gets a stream's id when a frame ends it
// on the peer's side (END_STREAM, RST_STREAM). It judges nothing: the session does.
class H2FrameTap {
 public:
  using OnData = std::function<void(int32_t id, std::string_view data)>;
  using OnEnd = std::function<void(int32_t id)>;
  void Feed(std::string_view bytes, const OnData& on_data, const OnEnd& on_end);

 private:
  uint8_t head_[9] = {};
  size_t head_have_ = 0;
  size_t left_ = 0;   // payload bytes of the current frame not yet come
  size_t len_ = 0;    // the current frame's payload length
  uint8_t type_ = 0, flags_ = 0;
  int32_t id_ = 0;
  size_t pad_ = 0;          // DATA: padding at the frame's end
  bool pad_known_ = false;  // DATA: its pad length has come (or it has none)
};

// One exchange. The incoming side is the peer's head, body and trailers; the outgoing side ours.
class H2Stream {
 public:
  // Waits for the peer's head (the request on a server, the answer on a client; informational
  // answers are passed over). The error tells why there is none.
  Result<H2Fields> WaitHead();
  // Body bytes of the peer; 0 at its end; an error when the stream was reset or the session
  // ended first.
  Result<size_t> Read(char* buf, size_t n);
  // The peer's trailers, once Read gave 0.
  H2Fields Trailers();
  // Whether the peer ended the stream with its head (no body, no trailers).
  bool EndedWithHead();

  // Our head (the answer on a server); end_stream: no body follows.
  Error SendHead(const H2Fields& head, bool end_stream);
  // Body bytes; waits while 1 MiB of ours is not yet taken by the peer (on a server, for the
  // session's idle limit at most: then the exchange is reset).
  Error SendData(std::string_view data) { return SendData(std::string(data)); }
  Error SendData(std::string&& data);
  // The end of our side, with trailers when given.
  Error Finish(const H2Fields& trailers = {});
  // Ends the exchange both ways (RST_STREAM with the code).
  void Reset(uint32_t code);

  // Waits until the peer gives the exchange up (its RST_STREAM, or the end of the session before
  // the exchange closed) or Release is called; whether the peer gave it up. A proxy watches its
  // caller's side with it once the caller's body has ended, and cancels what it asked on the
  // caller's behalf.
  bool WaitGivenUp();
  // Wakes WaitGivenUp: the exchange is done with.
  void Release();

 private:
  friend class H2Session;
  std::weak_ptr<H2Session> session_;
  int32_t id_ = -1;
  std::condition_variable cv_;
  // Under the session's lock:
  H2Fields head_, trailers_, building_;
  bool head_done_ = false, in_end_ = false, ended_with_head_ = false;
  std::deque<std::string> in_;
  size_t in_off_ = 0;
  Error error_;  // reset or session end before in_end_
  std::deque<std::string> out_;
  size_t out_bytes_ = 0;
  bool out_eof_ = false, out_started_ = false, closed_ = false;
  std::optional<H2Fields> out_trailers_;
  bool local_body_ = false;  // the body came with an HTTP/1.1 upgrade request, not through the session
  bool head_sent_ = false;   // a client's: our head has been made into bytes for the connection
  bool given_up_ = false;    // the peer reset the exchange, or the session ended while it was open
  bool released_ = false;
  // A server's: by when a byte of the request's body (or its end) is to come while the exchange
  // has neither one nor an answer begun; the end of time once either has.
  netconn::Deadline body_due_ = netconn::Deadline::max();
};

// A client's exchange that may go again: the stream it goes over and, until the peer's answer
// begins, what of its body went on it. An exchange its peer did not take (ErrH2Refused) goes again
// over another stream with the same bytes, so long as they were kept whole (at most kKeepLimit; a
// longer body fails as it stands); the body goes on meanwhile. No wait on a stream (its window)
// holds the lock.
class H2Call {
 public:
  static constexpr size_t kKeepLimit = 64 << 10;

  explicit H2Call(std::shared_ptr<H2Stream> up) : up_(std::move(up)) {}
  std::shared_ptr<H2Stream> Up();
  // The next body bytes; an error when the exchange cannot go on. Up to kKeepLimit of them are
  // kept, and a refusal finds the body whole: the exchange goes again over the stream Resend gives
  // it. Past that the exchange can go no more.
  Error Send(std::string_view data);
  // The end of the body.
  Error Finish();
  void Reset(uint32_t code);
  // The peer's answer has begun: the exchange goes no more.
  void Answered();
  // Submits the exchange on a stream of the way readied for it.
  using Opener = std::function<Result<std::shared_ptr<H2Stream>>()>;
  // Sends the exchange again over the stream `open` submits (a fresh stream takes the body so far
  // without waiting); fails when the exchange was given up or its body was not kept.
  Result<std::shared_ptr<H2Stream>> Resend(const Opener& open);
  // Waits for the answer's head; an exchange the peer refused goes again over the way `next`
  // readies (another session or channel, outside the exchange's lock), up to `tries` tries in
  // all, while next readies one and the body was kept. The exchange goes no more once it returns;
  // Up() is then the stream that answered.
  Result<H2Fields> WaitAnswer(int tries, const std::function<Result<Opener>()>& next);

 private:
  // A failure of a write is no failure of the exchange while it may go again (its answer's wait
  // tells).
  Error GoesAgain(Error err);
  void Drop();

  std::mutex mu_;
  std::shared_ptr<H2Stream> up_;
  std::string sent_;
  bool keep_ = true, finished_ = false, given_up_ = false;
};

// How a user's connection began, read before its HTTP/2 session starts (ReadH2Opening).
struct H2Opening {
  // Bytes already read that belong to the HTTP/2 connection (the preface onwards).
  std::string initial;
  // HTTP/2 by upgrade: the HTTP/1.1 request that asked for it (Upgrade: h2c) becomes stream 1,
  // with the settings it carried (HTTP2-Settings, decoded).
  bool upgrade = false;
  std::string settings;
  H2Fields head;
  std::string body;
};

// Reads the start of a user's connection until it is known how HTTP/2 begins: the connection
// preface (prior knowledge), or a whole HTTP/1.1 request with "Upgrade: h2c" (its body at most
// max_body bytes). Any other request is answered on the connection (426 naming h2c for a plain
// HTTP/1.1 request, 400 for a malformed one, 413 for a body over the limit) and gives an error,
// as does a connection that ends or passes `until` first.
Result<H2Opening> ReadH2Opening(netconn::Conn& conn, netconn::Deadline until, size_t max_body = 1 << 20);

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  enum class Role { Server, Client };
  // A server's requests, each handed to a task of its own once its head is complete.
  using OnRequest = std::function<void(std::shared_ptr<H2Stream>)>;

  // Starts the session and its reading task over conn (which it owns from now on). A server's
  // session ends when it has carried no exchange for `idle`: with none open, that long after the
  // end of its last one or its peer's last bytes (the preface included), whichever is later; or
  // when its peer has taken none of what it writes for as long. A server's exchange whose request
  // head left its body to follow is reset (CANCEL) when nothing of the body, nor its end, has come
  // within `idle` of the head and no answer has begun: a caller who never sends the body holds
  // neither the exchange nor, through it, the session.
  static Result<std::shared_ptr<H2Session>> Start(netconn::ConnPtr conn, Role role, OnRequest on_request,
                                                  log::Logger log,
                                                  std::chrono::milliseconds idle = std::chrono::seconds(60),
                                                  H2Opening opening = {});
  // Requests served at once by all server sessions of the process; one more is refused
  // (REFUSED_STREAM) while this many run.
  static constexpr int kMaxHandlers = 4096;
  ~H2Session();

  // A client's request; end_stream: it has no body.
  // tap (when set) sees its answer's body bytes as they come (H2BodyTap).
  Result<std::shared_ptr<H2Stream>> Submit(const H2Fields& head, bool end_stream, H2BodyTap tap = nullptr);
  // Whether the session still carries exchanges.
  bool Alive();
  // Ends the session: every open exchange fails, the connection is closed.
  void Close();
  // Tells the peer that no new exchange is taken (GOAWAY); those under way go on.
  void Drain();
  // Exchanges under way.
  size_t OpenStreams();
  // Waits until the reading task has ended.
  void Wait();
  // A client's session: whether the peer's first SETTINGS came (the session is usable) by `until`.
  bool WaitPeerSettings(netconn::Deadline until);
  // Whether the session takes no new exchange: the peer said so (GOAWAY), or a client's session
  // has used its last stream id.
  bool GoingAway();
  // A client's next stream id from now on (tests reach the end of the ids with it).
  void SetNextStreamID(int32_t id);
  // Sends a PING; whether its acknowledgement came within `limit`.
  bool Ping(std::chrono::milliseconds limit);

  // Internal (nghttp2 callbacks).
  struct Impl;

 private:
  friend class H2Stream;
  H2Session() = default;
  void ReadLoop();
  // A server's: when its reading task is to look again whether the session is idle (under mu_).
  // With an exchange open that is an idle limit on; without, the end of the limit.
  netconn::Deadline IdleCheck() const;
  // A server's: whether it has an exchange open, one whose request head is complete (under mu_).
  bool Carrying() const;
  // A server's: resets the exchanges whose request body is overdue (under mu_); whether any was.
  bool ResetSilentRequests(netconn::Deadline now);
  // Hands the body bytes of tapped streams among what came to their taps (under mu_).
  void TapBodies(std::string_view bytes);
  // Sends what the session has to send; mu_ is taken and given back, never held while a write
  // waits.
  Error Flush();
  // Takes what nghttp2 has to send into pending_ (under mu_).
  Error Produce();
  void Abort(const Error& err);
  // Submits a PING (under mu_); its number, which its acknowledgement brings back; 0 when none
  // could be submitted.
  uint64_t SubmitPing();

  netconn::ConnPtr conn_;
  Role role_ = Role::Server;
  OnRequest on_request_;
  log::Logger log_;
  std::chrono::milliseconds idle_{std::chrono::seconds(60)};
  // A server's: the later of the peer's last bytes and the end of its last exchange (under mu_).
  netconn::Deadline quiet_since_ = netconn::Clock::now();
  std::mutex mu_;       // the nghttp2 session and every stream's state
  std::mutex send_mu_;  // writes to conn_, in the order the session made them
  std::string pending_;  // made, not yet written (under mu_; taken by the holder of send_mu_)
  // Unread body bytes of streams closed since, to go back to the connection's window (under mu_).
  size_t unread_closed_ = 0;
  void* session_ = nullptr;
  bool dead_ = false;
  Error dead_err_;
  bool peer_settings_ = false;
  bool goaway_ = false;
  int32_t peer_last_id_ = INT32_MAX;  // the lowest last-stream-id of the peer's GOAWAYs
  uint64_t pings_sent_ = 0, pings_acked_ = 0;  // the numbers of our last PING and of its last ack
  std::condition_variable state_cv_;  // peer_settings_, pings_acked_, dead_ (under mu_)
  std::string initial_;               // read before the session started, taken first
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // A client's taps by stream id (under mu_), kept until the peer ends the stream or a while
  // after it closed (`until`).
  struct Tap {
    H2BodyTap fn;
    netconn::Deadline until = netconn::kNoDeadline;
  };
  std::unordered_map<int32_t, Tap> taps_;
  H2FrameTap frames_;  // what the peer sends (a client's; under mu_)
  std::mutex reader_mu_;
  std::condition_variable reader_cv_;
  bool reader_done_ = false;
};

}  // namespace zc::zrp::util
