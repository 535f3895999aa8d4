// Building blocks the tunnel server's proxies and handlers share: connection wrappers (byte
// counting, a common idle limit), raw HTTP texts for taken-over connections, the bearer-token
// helpers, the request classifiers of the public side, the canned plain-text answers and the
// request-context values through which the access check hands VMS credentials to the directors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/zarnexrp/util/wrapped_conn.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::util {

// ---- byte counting -------------------------------------------------------------------------------

class RWMetrics {
 public:
  virtual ~RWMetrics() = default;
  virtual void CountReadBytes(int64_t n) = 0;
  virtual void CountWrittenBytes(int64_t n) = 0;
};

// A connection whose reads and writes report their byte counts (also 0, also of a failed call)
// to metrics; everything else goes straight to the wrapped connection.
netconn::ConnPtr NewMetricsConnWrapper(netconn::ConnPtr conn, std::shared_ptr<RWMetrics> metrics);

// The descriptor of a taken-over connection as a connection (the caller takes the buffered bytes
// first); its writes reach the connection's count_written hook when one is set.
netconn::ConnPtr ConnFromHijacked(http::HijackedConn& h);

// Watches the socket of a taken-over connection for the end of its peer's side (a close, a
// half-close, a reset) while nobody reads it, without taking a byte, on a thread of its own:
// on the end it calls on_end once. Bytes that come are left for the connection's reader. The
// watch stops when destroyed, before the socket may be closed.
class HangUpWatch {
 public:
  HangUpWatch(int fd, std::function<void()> on_end);
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  int wake_ = -1;  // an eventfd that stops the watch
  std::thread thread_;
};

// ---- idle limit ----------------------------------------------------------------------------------

// Moves the connection's combined deadline to now + timeout before every read and write, so a
// connection served by two tasks stays open while either moves data. An expired deadline reads
// "conn [<desc>] read timeout error: <cause>" (write likewise).
class ConnWrapperWithTimeouts final : public WrappedConn {
 public:
  ConnWrapperWithTimeouts(std::string desc, netconn::ConnPtr conn, std::chrono::nanoseconds timeout)
      : WrappedConn(std::move(conn)), desc_(std::move(desc)), timeout_(timeout) {}
  using Conn::Write;
  bool YieldsFibers() const override { return conn_->YieldsFibers(); }
  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(std::string_view data, size_t* written) override;
  // From now on no read or write waits past t, those waiting included: the idle limit still
  // moves, but never beyond it.
  void LimitTo(netconn::Deadline t);

 private:
  Error moveDeadline();

  std::string desc_;
  std::chrono::nanoseconds timeout_;
  std::mutex limit_mu_;  // the limit, and the deadlines set under it
  netconn::Deadline limit_ = netconn::kNoDeadline;
};

// ---- the end of a stream -------------------------------------------------------------------------

// What a tunnel stream is given, after the session it carried is over, to end as both sides
// would have it: the time from the session's end (also the most a session's last writes may
// wait) and the bytes of the site's that it reads and drops meanwhile.
struct StreamLinger {
  std::chrono::nanoseconds time = std::chrono::seconds(2);
  size_t bytes = 4u << 20;
};

// Ends a tunnel stream whose session is over (its user went, or the site ended it). Its end goes
// to the site after all that was written to it (CloseWrite: a half close, so nothing the site
// must still get, a close frame or an RTSP request, is overtaken), and what the site still sends
// is read and dropped until the site ends its side too, which closes the stream. Past max_bytes
// nothing more is read: the stream drops what still comes as it comes (DropReads), within the
// room the site had been given, and holds none of it. A site that has not ended its side by
// `until` has the stream reset then (Abort): its agent's writes fail and it lets the site go,
// where a stream only half closed would take the site's bytes until its window is full and hold
// them until the close time-out. The reset never comes before `until`, so the agent has that
// long to take the last bytes.
void EndStream(netconn::Conn& stream, netconn::Deadline until, size_t max_bytes);

// Opens a connection; the tunnel's dialers open a new stream and ignore both arguments.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<netconn::ConnPtr> Dial(std::string_view network, std::string_view address) = 0;
};

// ---- raw HTTP ------------------------------------------------------------------------------------

// "HTTP/1.1 <code> <reason>\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: <n>\r\n\r\n<body>".
std::string WriteResp(int status, std::string_view body);

// A request head as the site receives it through a raw stream: "<method> <uri> HTTP/1.1\r\n",
// one line per header name with its first value only, "\r\n". No body.
struct RawRequest {
  std::string method;
  std::string path;       // encoded path ("/" when empty)
  std::string raw_query;  // without "?"
  http::Header header;
};
std::string WriteReq(const RawRequest& r);

// ---- tokens --------------------------------------------------------------------------------------

// The text after "Bearer " (exact case, one blank) of the Authorization header; empty otherwise.
std::string ExtractBearerToken(const http::Request& r);
// The member UserID (any case) of the unverified payload of a three-part token, in decimal;
// empty on any failure. Only fit to tell cached answers apart.
std::string ExtractUserIDFromToken(std::string_view token);

// ---- classifiers ---------------------------------------------------------------------------------

// Whether the first value of the header, split at ",", trimmed and lowered, holds token.
bool HeaderContains(const http::Request& r, std::string_view name, std::string_view token);
bool IsWebSocketRequest(const http::Request& r);
bool IsRTSPOverHTTPRequest(const http::Request& r);

// ---- canned answers ------------------------------------------------------------------------------

// The host part of the request's target URL: empty for a target that is only a path.
std::string URLHost(const http::Request& r);

void ResponseRequestNotAuthenticated(http::ResponseWriter& w, const http::Request& r);
void ResponseRequestForbidden(http::ResponseWriter& w, const http::Request& r);
void ResponseConnKeyNotFound(http::ResponseWriter& w);
void ResponseProxyNotFound(http::ResponseWriter& w, std::string_view conn_key);
void ResponseInternalServerError(http::ResponseWriter& w, const Error& err);
void ResponseUnexpectedDisconnection(http::ResponseWriter& w);

// ---- request-context values ----------------------------------------------------------------------

// The VMS login, password and user's VMS token of a tunnelled request, and its connection's
// device type, under keys of their own.
Context WithZNCredentials(const Context& ctx, const std::string& login, const std::string& password,
                          const std::string& token);
Context WithDeviceType(const Context& ctx, int64_t device_type);
// Login and password, both empty unless both are present.
std::pair<std::string, std::string> GetZnCredentials(const Context& ctx);
std::string GetZnAuthToken(const Context& ctx);
int64_t GetDeviceType(const Context& ctx);

// ---- digests -------------------------------------------------------------------------------------

std::string SHA256Hex(std::string_view data);
std::string MD5Hex(std::string_view data);

}  // namespace zc::zrp::util
