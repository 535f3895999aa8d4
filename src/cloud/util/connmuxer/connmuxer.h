// One multiplexed session over one agent connection, whatever the protocol the agent named in
// its preamble ("yamux" or "smux"). The tunnel server is the multiplexing client of an agent's
// connection: it opens one stream per dial into the site; every stream is a netconn::Conn, so
// code written for dialled connections runs over it unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/netconn/netconn.h"
#include "common/netconn/ready.h"

namespace zc::connmuxer {

class Muxer {
 public:
  virtual ~Muxer() = default;
  // The next stream the peer opened.
  virtual Result<netconn::ConnPtr> Accept() = 0;
  // The local address of the tunnel connection (see the adapters for a connection without one).
  virtual std::optional<netconn::Addr> Addr() const = 0;
  // Ends the session and closes the tunnel connection.
  virtual Error Close() = 0;
  // The session's end, whatever its cause: WaitClosed blocks until then (false when `until`
  // passes first); OnClose runs fn once after it (at once when it has already come).
  virtual bool WaitClosed(netconn::Deadline until = netconn::kNoDeadline) const = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual bool IsClient() const = 0;
  // Whether the session has shut down; never blocks.
  virtual bool IsClosed() const = 0;
  // Opens a new stream to the peer.
  virtual Result<netconn::ConnPtr> Open() = 0;
  // The peer's word that it takes no new streams while the session goes on (yamux's normal
  // go-away; smux has none): fn runs once when it comes, at once when it has come.
  virtual void OnPeerGoAway(std::function<void()> fn) { (void)fn; }
  // This side's stream ids have run out: the session goes on with the streams it has, and no
  // stream can be opened any more. fn runs once when an open first fails so, at once when one has.
  virtual void OnStreamsExhausted(std::function<void()> fn) { (void)fn; }
  // The streams still open in the session.
  virtual size_t NumStreams() const = 0;
};

using MuxerPtr = std::shared_ptr<Muxer>;

inline constexpr std::string_view kProtocolYamux = "yamux";
inline constexpr std::string_view kProtocolSmux = "smux";

struct MuxerParams {
  std::string Protocol;
  bool IsClient = false;
  // "empty protocol"; "unsupported protocol: <word>" for anything but exactly "yamux" or "smux".
  Error Validate() const;
};

// The session for the protocol word over conn, which it takes over; the system's fixed settings.
// Fails with "failed validate muxer params: <cause>" for a bad word (conn stays the caller's).
Result<MuxerPtr> GetMuxer(netconn::ConnPtr conn, const std::string& protocol, bool is_client);

// Has a stream of either protocol tell l when it may have become readable (see
// netconn/ready.h); nullptr stops it. False for a connection that is no such stream.
bool SetReadyListener(const netconn::ConnPtr& stream, netconn::ReadyListener* l, uint64_t tag);

}  // namespace zc::connmuxer
