// The Muxer over an smux session, with the protocol's defaults: version 1, keep-alive every
// 10 s with a 30 s silence limit, frames of at most 32,768 bytes, 4 MiB of unread data per
// session, 64 KiB per stream.
#pragma once

#include "cloud/smux/smux.h"
#include "cloud/util/connmuxer/connmuxer.h"

namespace zc::connmuxer::smuxmuxer {

std::shared_ptr<smux::Config> DefaultConfig();
Result<MuxerPtr> DefaultMuxer(netconn::ConnPtr conn, bool is_client);
// "failed init smux client: <cause>", "failed init smux server: <cause>".
Result<MuxerPtr> Client(netconn::ConnPtr conn, std::shared_ptr<smux::Config> config);
Result<MuxerPtr> Server(netconn::ConnPtr conn, std::shared_ptr<smux::Config> config);

class Muxer final : public connmuxer::Muxer {
 public:
  Muxer(bool is_client, std::shared_ptr<smux::Session> session) : is_client_(is_client), session_(std::move(session)) {}
  Result<netconn::ConnPtr> Accept() override { return session_->Accept(); }
  // The connection's local address, none when it has none.
  std::optional<netconn::Addr> Addr() const override { return session_->LocalAddr(); }
  // The session's close: the closed-pipe error when it was closed already.
  Error Close() override { return session_->Close(); }
  bool WaitClosed(netconn::Deadline until) const override { return session_->WaitClosed(until); }
  void OnClose(std::function<void()> fn) override { session_->OnClose(std::move(fn)); }
  bool IsClient() const override { return is_client_; }
  bool IsClosed() const override { return session_->IsClosed(); }
  Result<netconn::ConnPtr> Open() override {
    auto s = session_->Open();
    if (!s && Is(s.error(), smux::ErrGoAway())) exhausted_.Fire();
    return s;
  }
  void OnStreamsExhausted(std::function<void()> fn) override { exhausted_.OnFire(std::move(fn)); }
  size_t NumStreams() const override { return session_->NumStreams(); }
  const std::shared_ptr<smux::Session>& Session() const { return session_; }

 private:
  bool is_client_;
  std::shared_ptr<smux::Session> session_;
  netconn::CloseEvent exhausted_;  // an open failed for want of an id
};

}  // namespace zc::connmuxer::smuxmuxer
