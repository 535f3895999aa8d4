// Outgoing HTTP on libcurl, in the shape of Go's net/http client: a Request, a Transport that
// makes one exchange (RoundTrip), and a Client that adds the whole-request time limit and the
// redirect policy on top of its transport.
//
// Blocking: Do and RoundTrip block the calling thread until the answer has been read (or the
// time limit, or the end of the request's context). Call them from HTTP handler threads or the
// worker pool (zc::tasks::WorkerPool, common/tasks/worker_pool.h), never from an Asio io thread,
// where they would stall every connection of that thread; code on an io thread hands the call to
// the pool with TryAsync.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/io/io.h"
#include "common/json/record.h"

namespace zc::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: "http://host:port/path?query"
  http::Header header;
  std::string body;
  zc::Context ctx;  // cancels the exchange when it ends; its deadline bounds it
  // A body sent from a stream as it is read, in place of body: exactly body_size bytes, announced
  // as the Content-Length. A stream that ends early, or fails, fails the exchange. The reader is
  // the caller's and must outlive the call; it is read once.
  io::Reader* body_reader = nullptr;
  int64_t body_size = 0;
  // Where the body of a success answer (2xx) goes as it arrives, in place of Response::body,
  // which then stays empty; other answers keep their body (at most 64 KiB of it) in
  // Response::body. A failed write ends the exchange with that error.
  io::Writer* body_sink = nullptr;
  // For a request whose answer goes to body_sink: the limit of the wait for the answer's head,
  // from the request's start, and once the head has come, of any stall of its body (no byte of it
  // for this long; the time the sink takes over a write is not the peer's and does not count). It
  // takes the place of the client's whole-request limit, which does not apply to such a request,
  // so a transfer lasts as long as its bytes keep coming; the context's deadline and cancellation
  // still do. A head that does not come fails as the client's limit does ("... (Client.Timeout
  // exceeded while awaiting headers)"), a stall with "... (no byte of the answer's body for <d>)",
  // both with ErrDeadlineExceeded() among the causes. Zero, or a request without a sink: the
  // client's limit bounds the whole request.
  std::chrono::milliseconds stream_wait_limit{0};
  // The most bytes of answer body read into Response::body; a longer body ends the exchange with
  // "response body over <n> bytes" (the peer's answer is not kept). 0: no limit. A body that goes
  // to body_sink is the sink's to bound.
  size_t max_body_bytes = 0;
  // A request with a streamed body or a sink is never redirected: a redirect answer is returned
  // as it is.

  // The path of the URL, without query or fragment ("/" when the URL has none).
  std::string Path() const;
};

struct Response {
  int status_code = 0;
  http::Header header;
  std::string body;  // read whole
};

// Makes one HTTP exchange; never follows redirects. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

// The process's libcurl transport (keep-alive connections are reused across requests).
std::shared_ptr<Transport> DefaultTransport();

struct TransportOptions {
  // The peer's certificate and host name are not checked: only for a peer on premises with a
  // self-signed certificate, behind a setting that is off by default.
  bool insecure_skip_verify = false;
};

// A libcurl transport of its own, with its own keep-alive connections.
std::shared_ptr<Transport> NewTransport(TransportOptions options);

struct ClientOptions {
  // Limit of the whole request, the body read included (but see Request::stream_wait_limit); zero
  // means none.
  std::chrono::milliseconds timeout{0};
  // Follow redirects (at most 10, as Go's default client does); when false, a redirect answer
  // is returned as the answer itself.
  bool follow_redirects = true;
  // Null: DefaultTransport().
  std::shared_ptr<Transport> transport;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Sends the request. Failures read like Go's: `Get "http://...": <cause>`, with the cause
  // (ErrCanceled(), ErrDeadlineExceeded(), the transport's error) retrievable.
  Result<Response> Do(const Request& req) const;
  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// The client for calls between the system's own services: 20 s per whole request, redirects
// answered as they are. Made on first use, shared by every caller.
const Client& NoRedirectHTTPClient();

// Sends the request; the response, or the client's error.
Result<Response> DoHTTPWithClient(const Client& client, const Request& req);

// The body of a response (the error when the exchange failed).
Result<std::string> GetBodyRaw(const Result<Response>& resp);

// Decodes the body of a response into a destination.
using BodyDecoder = std::function<Error(std::string_view body)>;
Error UnmarshalBody(const Result<Response>& resp, const BodyDecoder& decode);

// Sends the request and checks the answer (see the .cpp for the error texts): statuses 200 to 399
// succeed, redirects included; a decoder, when given, decodes the body.
Error DoHTTPJsonWithClient(const Client& client, const Request& req, const BodyDecoder& decode = {});

// The same with a JSON record (one described with zc::json::Describe) as the destination;
// a null destination decodes nothing.
template <class T>
Error DoHTTPJsonWithClient(const Client& client, const Request& req, T* dest) {
  if (!dest) return DoHTTPJsonWithClient(client, req, BodyDecoder{});
  return DoHTTPJsonWithClient(client, req, [dest](std::string_view body) { return json::UnmarshalInto(body, *dest); });
}

// ---- calls of generated REST clients ----

// "bad request", "unauthorized", "forbidden", "entity not found", "entity status conflict",
// "internal error": one shared value each, tested by identity.
// The cause of a transport failure in which no connection to the server could be made (it
// refused it, or nothing listens): the request was not sent.
const Error& ErrCouldNotConnect();

const Error& ErrHTTPBadRequest();
const Error& ErrHTTPUnauthorized();
const Error& ErrHTTPForbidden();
const Error& ErrHTTPEntityNotFound();
const Error& ErrHTTPEntityStatusConflict();
const Error& ErrHTTPInternalError();

// A typed answer of a generated REST client: the raw body and the HTTP status.
template <class T>
concept RespDataGetter = requires(const T& t) {
  { t.GetBody() } -> std::convertible_to<std::string_view>;
  { t.StatusCode() } -> std::convertible_to<int>;
};

// The error for an unexpected status: "error <kind> status code: <status>, body: <body> " with the
// kind (ErrHTTPBadRequest() ... ErrHTTPInternalError()) retrievable.
Error HandleErr(int status, std::string_view body);
template <RespDataGetter T>
Error HandleErr(const T& resp) {
  return HandleErr(resp.StatusCode(), resp.GetBody());
}

template <RespDataGetter T>
struct CodegenReqExecParams {
  std::function<Result<Response>()> Requester;
  std::function<Result<T>(const Response&)> RespParser;
  int ExpectedCode = 200;
};

// "<msg>; error: <cause>", keeping the cause retrievable.
Error WrapRequestErr(std::string_view msg, const Error& err);

// Sends with Requester, parses with RespParser and returns the answer when its status is the
// expected one; otherwise the HandleErr error of the answer.
template <RespDataGetter T>
Result<T> CodegenReqExec(const CodegenReqExecParams<T>& p) {
  auto raw = p.Requester();
  if (!raw) return Fail(WrapRequestErr("failed exec request", raw.error()));
  auto parsed = p.RespParser(*raw);
  if (!parsed) return Fail(WrapRequestErr("failed parse request response", parsed.error()));
  if (parsed->StatusCode() == p.ExpectedCode) return std::move(*parsed);
  return Fail(HandleErr(*parsed));
}

}  // namespace zc::httpclient
