// The HTTP server frame: requests, response writers, handlers and middleware.
//
// These types are plain C++ on purpose: the Beast/Asio machinery that parses and writes HTTP lives
// in the frame's .cpp files only. A handler is Go-shaped:
//
//   void Hello(zc::http::ResponseWriter& w, zc::http::Request& r) {
//     w.Header().Set("Content-Type", "text/plain");
//     w.Write("hello " + std::string(r.PathParam("name")));   // implicit 200
//   }
//
// A response writer of the server also serves the optional interfaces `Flusher` (streaming: the
// headers and what was written so far leave at once, chunked when no Content-Length is set) and
// `Hijacker` (take-over of the raw connection for upgrades); find them with AsFlusher/AsHijacker.
// `BuffersWriter` writes several pieces of body at once (http::WriteBuffers serves any writer).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io/io.h"
#include "common/strings.h"

namespace zc::http {

// ---- status codes ------------------------------------------------------------------------------

inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusPaymentRequired = 402;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusUnsupportedMediaType = 415;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;

// The reason phrase of a status ("Not Found"); empty for an unknown code.
std::string_view StatusText(int status);

// ---- headers -----------------------------------------------------------------------------------

// Header fields in the order they were added. Names are matched without regard to letter case and
// kept as first given; a name may carry several values.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of name, or none when the name is absent (an empty value is present).
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  // Appends a value, keeping those already there.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

 private:
  void Append(std::string_view name, std::string_view value);
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison of header names and tokens.
using zc::EqualFold;

// ---- URL texts ---------------------------------------------------------------------------------

// Ordered name/value pairs of a query string or form body; names may repeat.
class Values {
 public:
  struct Pair {
    std::string name;
    std::string value;
  };
  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) { pairs_.push_back({std::move(name), std::move(value)}); }
  void Set(std::string_view name, std::string value);
  const std::vector<Pair>& Pairs() const { return pairs_; }
  bool Empty() const { return pairs_.empty(); }
  // "a=1&b=x+y" with names and values escaped.
  std::string Encode() const;

 private:
  std::vector<Pair> pairs_;
};

// The most fields one query string or one form body may hold. The parsers stop reading after
// them and return ErrTooManyFields(): whatever a request carries, binding its fields costs a
// bounded time.
inline constexpr size_t kMaxFormFields = 10000;
// "http: too many fields in a query string or form body (more than 10000)".
const Error& ErrTooManyFields();

// Parses "a=1&b=2" ("+" is a blank, %XX escapes decoded). A pair with a bad escape or a ";" is
// skipped and the first such problem is returned as the error; the other pairs are kept. Past
// kMaxFormFields pairs reading stops with ErrTooManyFields().
std::pair<Values, Error> ParseQuery(std::string_view query);
// Decodes %XX escapes; with plus_as_space, "+" becomes a blank. Fails on a bad escape.
Result<std::string> Unescape(std::string_view s, bool plus_as_space);
// The text fields of a multipart/form-data body (parts that carry a file name are left out). An
// empty boundary, a body without a first delimiter, a part with a broken header or a body cut
// short before its closing delimiter is the error; the fields read before it are kept. Past
// kMaxFormFields parts reading stops with ErrTooManyFields().
std::pair<Values, Error> ParseMultipartFields(std::string_view body, std::string_view boundary);
// Escapes a query component (blank as "+").
std::string QueryEscape(std::string_view s);
// Escapes a path segment.
std::string PathEscape(std::string_view s);

// ---- requests ----------------------------------------------------------------------------------

struct RouteParam {
  std::string name;
  std::string value;
};

// One HTTP request as a handler sees it. Middleware may change it before passing it on (a new
// context, path parameters); the server owns it for the time of the handler call.
class Request {
 public:
  std::string method;       // "GET", upper case as received
  std::string target;       // the request URI as received: "/a/b%20c?x=1"
  std::string path;         // the decoded path: "/a/b c"
  std::string raw_path;     // the path as received: "/a/b%20c"
  std::string raw_query;    // after "?", without it: "x=1"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;
  std::string body;         // the whole body (bounded by the server's and the route's body limit)
  // The route's head check refused the request, so the server did not read its body: `body` is
  // empty, and the connection closes after the answer (see RouteHandler::head_check).
  bool body_withheld = false;
  // On a route that answers a body over its limit itself (RouteHandler::answers_over_limit): the
  // body was longer than the route (or the server) takes, so the server stopped reading it. `body` is empty and
  // body_withheld is set too.
  bool body_over_limit = false;
  // On a route that takes its body as a stream (StreamedBody): the body as it arrives, and
  // `body` stays empty. Read blocks until bytes come, returns 0 at the end of the body and fails
  // when the body ends early (the client went away or stalled, broken chunked framing). Null on
  // every other route.
  io::Reader* body_stream = nullptr;
  std::string remote_addr;  // the peer as "host:port" ("[::1]:5000" for IPv6)
  std::string host;         // the Host header (or the host of an absolute target)
  zc::Context ctx;          // ends when the server is closed; carries request values
  std::vector<RouteParam> params;  // filled by the router
  std::string route;              // the matched route pattern, filled by the router

  // Go's Request.Context().
  const zc::Context& Context() const { return ctx; }
  void SetContext(zc::Context c) { ctx = std::move(c); }

  // The value of a path parameter (":id" or "*path"); empty when absent.
  std::string_view PathParam(std::string_view name) const;
  std::optional<std::string_view> FindPathParam(std::string_view name) const;

  // The parsed query string (parsed on first use; pairs with bad escapes are skipped).
  const Values& Query() const;
  // The form body of a POST, PUT or PATCH request with an urlencoded or multipart/form-data
  // body (text fields only); empty for any other request.
  const Values& PostForm() const;
  // Go's FormValue: the first value of name from the form body, then from the query string.
  std::optional<std::string_view> FormValue(std::string_view name) const;
  // Go's ParseForm: the first problem met reading the form body (a multipart body included),
  // then the query string; nil when both read cleanly. Query() and PostForm() keep what could
  // be read either way.
  Error ParseForm() const;
  // The problem met reading the query string (ErrTooManyFields() among them), or of the form
  // body; each reads what it has not read yet.
  Error QueryError() const;
  Error PostFormError() const;

  // The body as a stream: body_stream on a streamed route, else a reader over `body`.
  io::Reader& BodyReader() const;

  // The client's wish to keep the connection (HTTP/1.1 default, "Connection: close" ...); never
  // after an HTTP/1.0 request that names a transfer coding.
  bool KeepAlive() const;

  // Empties the request for the next one read on the same connection (remote_addr stays); the
  // room its texts took is kept unless it is large.
  void Reset();

 private:
  mutable std::optional<Values> query_;
  mutable std::optional<Values> form_;
  mutable Error query_err_;
  mutable Error form_err_;
  mutable std::optional<io::ViewReader> body_view_;
};

// ---- responses ---------------------------------------------------------------------------------

// Go's http.ResponseWriter. Header() may be changed until the status is written; Write without a
// status writes 200 first. Headers are written once: a second WriteHeader is ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; returns the number written or the error of the connection.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// Served by writers that can send what was written so far at once (streaming responses).
class Flusher {
 public:
  virtual ~Flusher() = default;
  // Sends the headers (when not yet sent) and the buffered body. On a blocking or threaded
  // route it waits until they are written to the connection (a fiber yields meanwhile); inline,
  // what the socket does not take at once leaves as the socket drains (the loop never waits).
  // Errors of the connection show in the next Write.
  virtual void Flush() = 0;
};

// A connection handed over by Hijack. The caller owns it: the server neither reads, writes nor
// closes it afterwards (it is no longer counted for Shutdown). Read and WriteAll wait until they
// are done (in a fiber they yield it, common/fiber); Release() gives the descriptor away for use
// with another I/O library (an Asio socket can adopt it with assign()).
class HijackedConn {
 public:
  HijackedConn(int fd, std::string buffered, std::string remote_addr);
  ~HijackedConn();
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;

  // The socket descriptor (blocking mode); -1 after Release or Close.
  int Fd() const { return fd_; }
  // Gives the descriptor to the caller, who must close it.
  int Release();
  // Bytes the client sent after the request's head that the server had already read and the
  // handler had not (on a streamed route, the body's bytes it had not taken; of a chunked body
  // it had not begun to read, the bytes as they came, framing and all). Read() returns them
  // first; a caller that takes the descriptor must take these too.
  const std::string& Buffered() const { return buffered_; }
  std::string TakeBuffered();
  const std::string& RemoteAddr() const { return remote_addr_; }

  // Reads up to n bytes (buffered bytes first); 0 at end of stream.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of data.
  Error WriteAll(std::string_view data);
  // Shuts down the write side (half close).
  Error CloseWrite();
  void Close();

  // Told the count of every write to the connection, by WriteAll and by whoever takes the
  // descriptor (a writer that measures an answer sets it; the taker must honour it).
  std::function<void(size_t)> count_written;

 private:
  int fd_;
  std::string buffered_;
  size_t buffered_pos_ = 0;
  std::string remote_addr_;
};

// Served by writers that can hand over their connection (for WebSocket or RTSP upgrades).
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Takes over the connection. A status or body written before but not yet sent is sent first,
  // as it stands (no framing added). Fails once headers were sent or after a first Hijack.
  virtual Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};

// Served by writers that can write several pieces of body without joining them first: one
// system call for them all where the connection takes them at once.
class BuffersWriter {
 public:
  virtual ~BuffersWriter() = default;
  // Writes the pieces in order, as Write would one after the other; the bytes written or the
  // error of the connection.
  virtual Result<size_t> WriteBuffers(std::span<const iovec> pieces) = 0;
};

// Served by writers that can send an interim answer (1xx other than 101) before the final one,
// such as a proxy relays from the server behind it. An answer of 100 goes only to a client that
// asked for it and has not had it yet (the server sends it itself when the body is first read);
// a client of HTTP/1.0 gets none. Nothing is sent once the final answer has begun.
class InterimWriter {
 public:
  virtual ~InterimWriter() = default;
  virtual Error WriteInterim(int status, const Header& header) = 0;
};

// Served by writers that can send fields after a body (its trailers). They follow the last chunk
// of a body sent chunked; a body that goes with a length, or to the end of the connection (to an
// HTTP/1.0 client), has no place for them, and they are dropped. Fields that frame or route the
// message (Content-Length, Transfer-Encoding, Trailer, Connection, Host) are never sent there.
class TrailerWriter {
 public:
  virtual ~TrailerWriter() = default;
  // Replaces the trailers set before; called before the handler returns.
  virtual void SetTrailers(const Header& trailers) = 0;
};

inline Flusher* AsFlusher(ResponseWriter& w) { return dynamic_cast<Flusher*>(&w); }
inline TrailerWriter* AsTrailerWriter(ResponseWriter& w) { return dynamic_cast<TrailerWriter*>(&w); }
inline InterimWriter* AsInterimWriter(ResponseWriter& w) { return dynamic_cast<InterimWriter*>(&w); }
inline Hijacker* AsHijacker(ResponseWriter& w) { return dynamic_cast<Hijacker*>(&w); }
inline BuffersWriter* AsBuffersWriter(ResponseWriter& w) { return dynamic_cast<BuffersWriter*>(&w); }

// Writes the pieces through w at once when it serves BuffersWriter, else with a Write each.
Result<size_t> WriteBuffers(ResponseWriter& w, std::span<const iovec> pieces);

// "http: connection has been hijacked", "http: response already started", "http: Hijack not
// supported" (writer without a connection).
const Error& ErrHijacked();
const Error& ErrResponseStarted();
const Error& ErrNotHijackable();
// "http: malformed request body": a streamed body whose framing broke as it came (the reads of
// r.body_stream fail with an error of this cause); the client's fault, not the handler's.
const Error& ErrMalformedBody();
// "http: request body cut short: connection closed": a streamed body whose client went before
// sending all of it; "http: request body: no bytes within the read time-out": one whose client
// stopped sending (the connection is closed then). Both the client's, not the handler's.
const Error& ErrBodyCutShort();
const Error& ErrBodyStalled();
// The status that answers a request whose streamed body failed with err (or a cause of it) by
// the client's doing: 400 for broken framing or a body cut short, 408 for one that stalled; 0
// for any other error.
int ClientBodyFailureStatus(const Error& err);

// ---- handlers and middleware -------------------------------------------------------------------

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Wraps a handler with behaviour of its own (logging, authentication, ...).
using MiddlewareFunc = std::function<Handler(Handler)>;

// A handler with the way the server runs it, in one of three places:
// - inline (a plain handler): on the event loop of its connection, beside the other connections
//   of that loop. It must answer from memory: it never waits.
// - blocking (Blocking(h)): as a fiber on that same loop (common/fiber). The chain may wait on
//   the database, Redis, the queue, an outside HTTP service or a sleep: those waits suspend the
//   fiber and the loop serves its other connections meanwhile. Work that holds a thread
//   (password hashes, libldap, child processes, large files, a CPU-heavy computation) goes
//   through fiber::RunBlocking, which runs it on the handler pool while the fiber waits. A
//   fiber never blocks its thread otherwise: no std::this_thread::sleep_for, no waits on
//   std::condition_variable or std::future, no std::mutex held across a wait.
// - threaded (Threaded(h)): the whole chain on the server's handler pool, its answer handed back
//   to the loop. For handlers that hold their thread by nature: they move large files with
//   blocking reads and writes, or call libraries that block and have no fiber-aware form.
//
//   router.GET("/about", About);                      // answers from memory: inline
//   api.GET("/users/:id", http::Blocking(GetUser));   // reads the database: a fiber
//   auto v3 = router.BlockingGroup("/api/v3");        // every route of the group: fibers
//   files.GET("/*path", http::Threaded(GetFile));     // streams a large file: the pool
//
// A route may take its request body as a stream (StreamedBody, threaded): its chain starts as
// soon as the request head is read, with no body limit, and reads the body from
// r.body_stream while the client sends it. The connection's loop holds at most the server's
// `stream_buffer_bytes` of it and stops reading the socket while the handler has not taken
// them, so a body of any size passes through bounded memory.
//
// A route may judge a request by its head before any body byte is read (`head_check`, e.g. that
// it carries a credential its security scheme would take): the check runs on the connection's
// loop as soon as the head is in, so it answers from memory and never waits. A request it refuses
// that announces a body is not read further: its chain runs at once with `body_withheld` set and
// an empty body (the chain's own check then answers the refusal, logged as any answer), and the
// connection closes after the answer. A route may also take less body than the server
// (`max_body_bytes`): a longer body is answered 413 from its announced length, before it is read.
struct RouteHandler {
  Handler handler;
  bool blocking = false;
  bool threaded = false;  // on the handler pool (implies blocking)
  bool streamed_body = false;
  // Whether the request may send its body, from its head alone; none: every request may.
  std::function<bool(const Request&)> head_check;
  // The most bytes of body the route takes whole; 0: the server's max_body_bytes.
  size_t max_body_bytes = 0;
  // A body over the route's limit (max_body_bytes, or the server's when it is 0) is not answered
  // 413 by the server: the chain runs without it (body_withheld and body_over_limit set) and
  // answers in the route's own words, and the connection closes after the answer. Not on a
  // streamed route, which has no limit.
  bool answers_over_limit = false;
  // On a streamed route: whether a request that announces no body runs as a fiber (as a blocking
  // route's) instead of on the handler pool, judged from its head on the connection's loop (it
  // must answer from memory, as head_check). For handlers whose every wait yields a fiber for
  // such requests: they are spared the hand-over to the pool and back. None: always the pool.
  std::function<bool(const Request&)> fiber_without_body;
  // With fiber_without_body: a request that announces a body and that it accepts runs as a fiber
  // too, its body streamed as on the pool (its reads yield the fiber). For handlers whose waits on
  // what they send the body to yield a fiber as well: a wait there that lasts holds no thread of
  // the pool, which every other request with a body would need.
  bool fiber_with_body = false;

  RouteHandler() = default;
  template <class F>
    requires(std::is_invocable_v<F&, ResponseWriter&, Request&> && !std::is_same_v<std::decay_t<F>, RouteHandler>)
  RouteHandler(F&& f) : handler(std::forward<F>(f)) {}  // NOLINT: a plain handler runs inline
};

// The handler marked blocking: it runs as a fiber (see RouteHandler).
RouteHandler Blocking(Handler h);
// The handler marked threaded: it runs on the handler pool (see RouteHandler).
RouteHandler Threaded(Handler h);
// The handler marked threaded, taking its request body as a stream (see RouteHandler).
RouteHandler StreamedBody(Handler h);

// Applies middleware so that the first in the list runs first (outermost).
Handler Chain(Handler h, const std::vector<MiddlewareFunc>& middleware);

// Go's http.Error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// the status, then body and a line feed.
void WriteErrorText(ResponseWriter& w, std::string_view body, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// ---- a writer that records, for tests and for handlers that build an answer in memory ---------

class ResponseRecorder final : public ResponseWriter, public Flusher {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  void Flush() override { flushed_ = true; }

  // The status written; 200 after a Write without a status; 0 when nothing was written.
  int Code() const { return code_; }
  bool WroteHeader() const { return wrote_header_; }
  // The header as it was when the status was written (changes after that do not count).
  const http::Header& ResultHeader() const { return wrote_header_ ? snapshot_ : header_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }

 private:
  http::Header header_;
  http::Header snapshot_;
  std::string body_;
  int code_ = 0;
  bool wrote_header_ = false;
  bool flushed_ = false;
};

}  // namespace zc::http
