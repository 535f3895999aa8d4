/*
 * Builds yamux sessions with the system's settings and wraps them as connmuxer::Muxer. Sessions
 * made through DefaultConfig draw on one process-wide window budget, while Client and Server take
 * whatever config they are given.
 */
#include "cloud/util/connmuxer/yamux/muxer.h"

namespace zc::connmuxer::yamuxmuxer {

const std::shared_ptr<yamux::WindowBudget>& ProcessWindowBudget() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static const auto& b = *new std::shared_ptr<yamux::WindowBudget>(std::make_shared<yamux::WindowBudget>(kProcessWindowBudget));
  return b;
}

std::shared_ptr<yamux::Config> DefaultConfig() {
  auto c = yamux::DefaultConfig();
  c->LogOutput = yamux::DiscardWriter();
  c->ConnectionWriteTimeout = kConnectionWriteTimeout;
  c->MaxStreamWindowSize = kMaxStreamWindowSize;
  // Four sessions that each use their full 64,000,000 bytes exhaust the process budget of
  // 256,000,000.
  c->SessionWindowBudget = kSessionWindowBudget;
  c->SharedWindowBudget = ProcessWindowBudget();
  return c;
}

Result<MuxerPtr> DefaultMuxer(netconn::ConnPtr conn, bool is_client) {
  if (!is_client) return Server(std::move(conn), DefaultConfig());
  // The opening side of a tunnel accepts no stream of its peer's.
  auto c = DefaultConfig();
  c->AcceptStreams = false;
  return Client(std::move(conn), std::move(c));
}

Result<MuxerPtr> Client(netconn::ConnPtr conn, std::shared_ptr<yamux::Config> config) {
  auto s = yamux::Session::Client(std::move(conn), std::move(config));
  if (!s) return Fail(Errorf("failed init yamux client: {}", s.error()));
  return std::make_shared<Muxer>(true, std::move(*s));
}

Result<MuxerPtr> Server(netconn::ConnPtr conn, std::shared_ptr<yamux::Config> config) {
  auto s = yamux::Session::Server(std::move(conn), std::move(config));
  if (!s) return Fail(Errorf("failed init yamux server: {}", s.error()));
  return std::make_shared<Muxer>(false, std::move(*s));
}

Error Muxer::Close() {
  // The go-away must precede Close, since a closed session can no longer tell the peer; it is
  // skipped when the session has already ended.
  if (!session_->IsClosed()) session_->GoAway();
  return session_->Close();
}

}  // namespace zc::connmuxer::yamuxmuxer
