// HTTP/1.1 through the streams of a tunnel: a transport that sends a request over a stream it
// opens (or an idle one it kept from an earlier exchange) and reads the answer as it comes, and a
// reverse proxy in the shape of Go's httputil.ReverseProxy over it (a director rewrites the
// request, hop-by-hop headers are dropped both ways, bodies stream in both directions).
//
// Interim answers (1xx other than 101) are read past: each is told to the request's on_interim,
// and the final answer is read after them. A stream goes back to the idle streams only when its
// request was sent whole and its answer read to its end (a length, chunked with its trailers, or
// no body), with no byte of the site's left over and both sides keeping it; in every other case
// (an answer that came before the body was sent, one without a length, a read error, a caller
// that gave up on the answer, a switch of protocols) the stream is closed. A kept stream is
// fenced (netconn::Conn::Fence) as it goes back: what the site sent after the answer and before
// its agent heard the fence is dropped, never read as the next request's answer. A request whose
// context ends (its client went away) stops waiting for the site: the exchange fails and its
// stream is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/io/io.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::util {

// A request to send through a stream.
struct OutRequest {
  std::string method = "GET";
  std::string path = "/";  // encoded
  std::string raw_query;   // without "?"
  std::string host;        // the Host header sent
  http::Header header;
  // None: no body. A body longer than 64 KiB, or of unknown length, is read by a fiber of the
  // shared loops while the answer is read (over a stream whose waits yield fibers): its reads
  // must wait through common/fiber, as the HTTP server's streamed bodies and bytes in memory do.
  io::Reader* body = nullptr;
  int64_t content_length = -1;  // with a body: -1 sends it chunked
  Context ctx;  // its end (the client went away) abandons the exchange
  bool omit_forwarded_for = false;  // no X-Forwarded-For is added
  // Told each interim answer (1xx other than 101) read before the final one, in order.
  std::function<void(int status, const http::Header&)> on_interim;
};

// An answer read from a stream: its head at once, its body as it arrives.
class InResponse : public io::Reader {
 public:
  int status = 0;
  http::Header header;
  int64_t content_length = -1;  // -1: unknown (chunked or to the end of the stream)
  // Body bytes; 0 at the end. The stream goes back to the transport's idle streams once the body
  // has been read to its end (when both sides keep the connection).
  Result<size_t> Read(char* buf, size_t n) override = 0;
  // As Read, but without waiting for bytes yet to come: `waits` is set, and nothing read, when
  // none has come (nor the body's end). An answer that cannot tell reads as Read does.
  virtual Result<size_t> ReadArrived(char* buf, size_t n, bool& waits) {
    waits = false;
    return Read(buf, n);
  }
  // Lends body bytes that have arrived already, without a copy (netconn::Conn::Lend): at most
  // max, counted as read, when they come to at least min (or to the rest of the body). 0 when
  // not that many can be lent now (none yet, the end, an error, or a body the stream cannot
  // lend): Read then.
  virtual size_t Lend(netconn::Loan&, size_t /*min*/, size_t /*max*/) { return 0; }
  // Whether the request's body is still being sent (the site answered before it had it all).
  virtual bool SendingBody() const { return false; }
  // Whether the request's body has not been read to its end (the site answered before it could
  // have it all, or its sending broke off).
  virtual bool BodyLeftUnread() const { return false; }
  // Why the request's body could not be sent, once that is known; nil otherwise.
  virtual Error SendFailure() const { return {}; }
  // The fields the site sent after a chunked body (its trailers), once the body has been read to
  // its end; none before.
  virtual http::Header Trailers() const { return {}; }
};

class StreamTransport : public std::enable_shared_from_this<StreamTransport> {
 public:
  using DialFunc = std::function<Result<netconn::ConnPtr>()>;
  static constexpr size_t kDefaultMaxIdle = 64;
  // At most max_idle idle streams are kept for reuse (none at 0).
  explicit StreamTransport(DialFunc dial, size_t max_idle = kDefaultMaxIdle);
  ~StreamTransport();

  // Sends the request and reads the final answer's head; the body is sent as the answer is read,
  // so that a site that answers before it has read the body is heard. A kept stream that fails
  // before any byte of the answer is replaced once by a new stream, for requests without a body
  // that do no harm twice (GET, HEAD, OPTIONS, TRACE, or one with an idempotency key) or that did
  // not leave at all; a request without a body, or with one of at most 64 KiB (read whole and held
  // before it is sent), answered 408 on a kept stream (the site's idle time-out met it: the site
  // says it did not take it) goes once more on a new stream, unless an interim answer of the
  // site came before it (it had read the request). A longer body, or one of unknown length, cannot
  // go again: its request always goes on a new stream.
  Result<std::unique_ptr<InResponse>> RoundTrip(OutRequest& req);
  // Closes the idle streams and keeps no more.
  void CloseIdle();
  size_t IdleCount() const;

  // Internal: a stream whose exchange ended cleanly.
  void PutIdle(netconn::ConnPtr c);

 private:
  // An idle stream (reused), or a new one; always a new one when fresh.
  Result<netconn::ConnPtr> getConn(bool fresh, bool& reused);
  DialFunc dial_;
  size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<netconn::ConnPtr> idle_;
  bool closed_ = false;
};

struct ReverseProxy {
  std::shared_ptr<StreamTransport> transport;
  // Rewrites the outgoing request (the incoming one is read-only).
  std::function<void(OutRequest&, const http::Request&)> director;
  // Rewrites the answer before it is relayed; an error answers 502.
  std::function<Error(InResponse&)> modify_response;
  // Answers a failed exchange; none: 502 with no body.
  std::function<void(http::ResponseWriter&, const http::Request&, const Error&)> error_handler;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// One request written on conn and its answer read whole (at most max_body bytes of body): for the
// tunnel server's own requests to an agent. The caller closes conn.
struct SimpleAnswer {
  int status = 0;
  std::string body;
};
Result<SimpleAnswer> SimpleExchange(netconn::Conn& conn, std::string_view method, std::string_view path,
                                    std::string_view host, std::string_view content_type, std::string_view body,
                                    size_t max_body);

// Drops the hop-by-hop headers (and those a Connection header names).
void RemoveHopHeaders(http::Header& h);

}  // namespace zc::zrp::util
