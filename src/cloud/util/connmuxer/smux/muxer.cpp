/*
 * Builds smux sessions with fixed settings and wraps them as connmuxer::Muxer. DefaultMuxer
 * chooses the side and config, then Client or Server starts the session and adds its own prefix to
 * a failure.
 */
#include "cloud/util/connmuxer/smux/muxer.h"

namespace zc::connmuxer::smuxmuxer {

std::shared_ptr<smux::Config> DefaultConfig() {
  auto c = smux::DefaultConfig();
  c->Version = 1;
  c->KeepAliveDisabled = false;
  c->KeepAliveInterval = std::chrono::seconds(10);
  // The limit spans three keep-alive intervals of 10 s.
  c->KeepAliveTimeout = std::chrono::seconds(30);
  c->MaxFrameSize = 32768;
  // This is 64 times the 65536 set per stream below.
  c->MaxReceiveBuffer = 4194304;
  c->MaxStreamBuffer = 65536;
  return c;
}

Result<MuxerPtr> DefaultMuxer(netconn::ConnPtr conn, bool is_client) {
  if (!is_client) return Server(std::move(conn), DefaultConfig());
  // The opening side of a tunnel accepts no stream of its peer's.
  auto c = DefaultConfig();
  c->AcceptStreams = false;
  return Client(std::move(conn), std::move(c));
}

Result<MuxerPtr> Client(netconn::ConnPtr conn, std::shared_ptr<smux::Config> config) {
  auto s = smux::Session::Client(std::move(conn), std::move(config));
  if (!s) return Fail(Errorf("failed init smux client: {}", s.error()));
  // The flag only feeds IsClient(); the session's role was fixed by the factory call above.
  return std::make_shared<Muxer>(true, std::move(*s));
}

Result<MuxerPtr> Server(netconn::ConnPtr conn, std::shared_ptr<smux::Config> config) {
  auto s = smux::Session::Server(std::move(conn), std::move(config));
  if (!s) return Fail(Errorf("failed init smux server: {}", s.error()));
  return std::make_shared<Muxer>(false, std::move(*s));
}

}  // namespace zc::connmuxer::smuxmuxer
