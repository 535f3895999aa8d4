// The Muxer over a yamux session, with the system's settings: window up to 16,000,000 bytes per
// stream, within 64,000,000 bytes of window beyond the initial ones per session and 256,000,000
// in the process (yamux::WindowBudget), frame write time-out 20 s, keep-alive every 30 s, log
// lines dropped.
#pragma once

#include "cloud/util/connmuxer/connmuxer.h"
#include "cloud/yamux/yamux.h"

namespace zc::connmuxer::yamuxmuxer {

inline constexpr uint32_t kMaxStreamWindowSize = 16'000'000;
// What readers that take nothing can make the process hold of the agents' bytes, beyond the
// initial window of each stream: a session's streams take no more than kSessionWindowBudget of
// window beyond it, all sessions together no more than kProcessWindowBudget.
inline constexpr uint64_t kSessionWindowBudget = 4 * uint64_t{kMaxStreamWindowSize};
inline constexpr uint64_t kProcessWindowBudget = 16 * uint64_t{kMaxStreamWindowSize};
// The process's budget, shared by every session of DefaultConfig.
const std::shared_ptr<yamux::WindowBudget>& ProcessWindowBudget();
inline constexpr auto kConnectionWriteTimeout = std::chrono::seconds(20);

// The protocol's defaults with the log output, write time-out, stream window and its budgets
// replaced.
std::shared_ptr<yamux::Config> DefaultConfig();
Result<MuxerPtr> DefaultMuxer(netconn::ConnPtr conn, bool is_client);
// "failed init yamux client: <cause>", "failed init yamux server: <cause>".
Result<MuxerPtr> Client(netconn::ConnPtr conn, std::shared_ptr<yamux::Config> config);
Result<MuxerPtr> Server(netconn::ConnPtr conn, std::shared_ptr<yamux::Config> config);

class Muxer final : public connmuxer::Muxer {
 public:
  Muxer(bool is_client, std::shared_ptr<yamux::Session> session) : is_client_(is_client), session_(std::move(session)) {}
  Result<netconn::ConnPtr> Accept() override { return session_->Accept(); }
  // The connection's local address, or the "yamux" network's "yamux:local".
  std::optional<netconn::Addr> Addr() const override { return session_->Addr(); }
  // A normal go-away first (its error ignored), then the session's close; never an error.
  Error Close() override;
  bool WaitClosed(netconn::Deadline until) const override { return session_->WaitClosed(until); }
  void OnClose(std::function<void()> fn) override { session_->OnClose(std::move(fn)); }
  bool IsClient() const override { return is_client_; }
  bool IsClosed() const override { return session_->IsClosed(); }
  Result<netconn::ConnPtr> Open() override {
    auto s = session_->Open();
    if (!s && Is(s.error(), yamux::ErrStreamsExhausted())) exhausted_.Fire();
    return s;
  }
  void OnStreamsExhausted(std::function<void()> fn) override { exhausted_.OnFire(std::move(fn)); }
  void OnPeerGoAway(std::function<void()> fn) override { session_->OnRemoteGoAway(std::move(fn)); }
  size_t NumStreams() const override { return session_->NumStreams(); }
  const std::shared_ptr<yamux::Session>& Session() const { return session_; }

 private:
  bool is_client_;
  std::shared_ptr<yamux::Session> session_;
  netconn::CloseEvent exhausted_;  // an open failed for want of an id
};

}  // namespace zc::connmuxer::yamuxmuxer
