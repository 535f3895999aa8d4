// WebSocket connections (RFC 6455) over any netconn::Conn, a tunnel stream included: the opening
// handshakes of both roles and message reading and writing. One thread reads a connection while
// others write to it: every frame is written whole under the connection's lock, pings are
// answered and a received close is answered with the same code, as browsers expect.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::util {

enum class WSOpcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseInternal = 1011;

// A close frame received from the peer ("websocket: close <code> <reason>").
class WSCloseError final : public ErrorImpl {
 public:
  WSCloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The close a received close error carries; none for any other error.
const WSCloseError* AsCloseError(const Error& err);

struct WSMessage {
  WSOpcode type = WSOpcode::Text;
  std::string data;
};

class WSConn {
 public:
  // client: frames sent are masked (and received ones must not be). prefix: bytes already read
  // from conn. A message longer than max_message is refused (close 1009).
  WSConn(netconn::ConnPtr conn, bool client, std::string prefix, size_t max_message);
  ~WSConn();

  // The next data message; a close from the peer fails with a WSCloseError (after the close has
  // been answered), any other failure with its cause.
  Result<WSMessage> ReadMessage();
  Error WriteMessage(WSOpcode type, std::string_view data);
  // A close frame with code and reason; a payload over 125 bytes is not sent (false).
  Result<bool> WriteClose(int code, std::string_view reason);
  void Close();
  const netconn::ConnPtr& Raw() const { return conn_; }

 private:
  Error readFull(char* dst, size_t n);
  Error writeFrame(WSOpcode op, std::string_view payload, bool fin = true);

  netconn::ConnPtr conn_;
  bool client_;
  std::string buf_;
  size_t pos_ = 0;
  size_t max_message_;
  std::mutex write_mu_;
  bool close_sent_ = false;  // under write_mu_
};

// The key's answer: Base64 of SHA-1 of the key and the protocol's GUID.
std::string WSAcceptKey(std::string_view key);

// Completes a user's opening handshake on a taken-over connection: the request must be a valid
// WebSocket opening (GET, version 13, a 16-byte key) or the raw 400 answer is written and the
// error returned. extra: headers added to the 101 answer.
Result<std::unique_ptr<WSConn>> AcceptWebSocket(const http::Request& r, netconn::ConnPtr conn, std::string prefix,
                                                const http::Header& extra, size_t max_message);

// The site's answer to a refused opening handshake.
struct WSHandshakeRefusal {
  int status = 0;
  http::Header header;
  std::string body;
};

// Opens a WebSocket as a client over conn: GET target with the headers; on a 101 answer the
// connection and the answer's headers; otherwise the error, with the site's answer when it gave
// one other than a 101 (a 101 that does not complete the handshake is no answer to relay).
struct WSDialResult {
  std::unique_ptr<WSConn> conn;
  http::Header response_header;
};
Result<WSDialResult> DialWebSocket(netconn::ConnPtr conn, std::string_view host, std::string_view target,
                                   const http::Header& headers, size_t max_message,
                                   std::optional<WSHandshakeRefusal>* refusal);

}  // namespace zc::zrp::util
