#include "cloud/zarnexrp/grpcproxy/channel.h"

namespace zc::zrp::grpcproxy {

std::string_view ChannelStateName(ChannelState s) {
  switch (s) {
    case ChannelState::Idle:
      return "IDLE";
    case ChannelState::Connecting:
      return "CONNECTING";
    case ChannelState::Ready:
      return "READY";
    case ChannelState::TransientFailure:
      return "TRANSIENT_FAILURE";
    case ChannelState::Shutdown:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

namespace {

// One dial, shared by the caller and the task that runs it: a caller that gives up leaves the
// task to close what it made.
struct Attempt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, abandoned = false;
  Error err;
  std::shared_ptr<util::H2Session> session;
};

const Error& ErrDeadline() {
  static const Error& err = *new Error(NewError("context deadline exceeded"));
  return err;
}

}  // namespace

Result<std::shared_ptr<Channel>> Channel::Dial(std::string target, DialOptions opts) {
  const auto until = netconn::Clock::now() + opts.timeout;
  auto a = std::make_shared<Attempt>();
  std::thread([a, dialer = opts.dialer, log = opts.log, until] {
    Error err;
    std::shared_ptr<util::H2Session> session;
    auto conn = dialer ? dialer() : Result<netconn::ConnPtr>(Fail(NewError("no dialer")));
    if (!conn) {
      err = conn.error();
    } else {
      auto s = util::H2Session::Start(*conn, util::H2Session::Role::Client, nullptr, log);
      if (!s) {
        err = s.error();
      } else if (!(*s)->WaitPeerSettings(until)) {
        err = (*s)->Alive() ? ErrDeadline() : NewError("connection closed before server preface received");
        (*s)->Close();
      } else {
        session = *s;
      }
    }
    std::lock_guard lk(a->mu);
    if (a->abandoned) {
      if (session) session->Close();
      return;
    }
    a->done = true;
    a->err = err;
    a->session = std::move(session);
    a->cv.notify_all();
  }).detach();
  std::unique_lock lk(a->mu);
  if (!a->cv.wait_until(lk, until, [&] { return a->done; })) {
    a->abandoned = true;
    return Fail(ErrDeadline());
  }
  if (a->err) return Fail(a->err);
  std::shared_ptr<Channel> ch(new Channel(std::move(target), std::move(opts), std::move(a->session)));
  ch->keepalive_ = std::thread([raw = ch.get()] { raw->KeepAlive(); });
  return ch;
}

Channel::~Channel() { Close(); }

void Channel::KeepAlive() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (cv_.wait_for(lk, opts_.keepalive_time, [&] { return closed_; })) return;
    if (!opts_.permit_without_stream && session_->OpenStreams() == 0) continue;
    lk.unlock();
    const bool acked = session_->Ping(opts_.keepalive_timeout);
    lk.lock();
    if (closed_) return;
    if (!acked) {
      if (session_->Alive()) opts_.log.WithField("target", target_).Warn("grpc channel keep-alive ping not acknowledged");
      session_->Close();
      return;
    }
  }
}

ChannelState Channel::GetState() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ChannelState::Shutdown;
  }
  // A site that said it takes no new call (GOAWAY) leaves the channel unusable as well.
  return session_->Alive() && !session_->GoingAway() ? ChannelState::Ready : ChannelState::TransientFailure;
}

Result<std::shared_ptr<util::H2Stream>> Channel::NewStream(const util::H2Fields& head, util::H2BodyTap tap) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(NewError("grpc: the client connection is closing"));
  }
  return session_->Submit(head, false, std::move(tap));
}

void Channel::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  session_->Close();
  if (keepalive_.joinable() && keepalive_.get_id() != std::this_thread::get_id()) keepalive_.join();
}

}  // namespace zc::zrp::grpcproxy
