// Client channels of gRPC calls into a site: one HTTP/2 session over a connection that a dialer
// opens (a tunnel stream), dialled in full before use, kept alive by pings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/zarnexrp/util/h2.h"
#include "common/error.h"
#include "common/log.h"
#include "common/netconn/netconn.h"

namespace zc::zrp::grpcproxy {

// The states of a channel, as gRPC names them.
enum class ChannelState { Idle, Connecting, Ready, TransientFailure, Shutdown };
std::string_view ChannelStateName(ChannelState s);

struct DialOptions {
  // Opens the connection the channel's session runs over.
  std::function<Result<netconn::ConnPtr>()> dialer;
  // The whole dial, the session's first SETTINGS included.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // A ping after this long; without its acknowledgement within the ping time-out the session is
  // taken for dead (the channel falls into TransientFailure).
  std::chrono::milliseconds keepalive_time = std::chrono::seconds(20);
  std::chrono::milliseconds keepalive_timeout = std::chrono::seconds(20);
  // Pings also while no call is under way.
  bool permit_without_stream = true;
  log::Logger log;
};

class Channel {
 public:
  // Dials and returns once the channel is Ready; a dialer's failure comes back as it is, a site
  // that ends the connection first as "connection closed before server preface received", a dial
  // that does not finish within the time-out as "context deadline exceeded".
  static Result<std::shared_ptr<Channel>> Dial(std::string target, DialOptions opts);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Ready while the session carries calls; TransientFailure once it has ended, its pings went
  // unanswered or the site sent GOAWAY; Shutdown once closed.
  ChannelState GetState();
  const std::string& Target() const { return target_; }
  // A call on the channel: its request head (pseudo-headers included); the body follows. tap
  // (when set) sees the answer's body bytes as they come (util::H2BodyTap).
  Result<std::shared_ptr<util::H2Stream>> NewStream(const util::H2Fields& head, util::H2BodyTap tap = nullptr);
  // Ends the channel (Shutdown): its calls fail, its keep-alive task ends.
  void Close();

 private:
  Channel(std::string target, DialOptions opts, std::shared_ptr<util::H2Session> s)
      : target_(std::move(target)), opts_(std::move(opts)), session_(std::move(s)) {}
  void KeepAlive();

  std::string target_;
  DialOptions opts_;
  std::shared_ptr<util::H2Session> session_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::thread keepalive_;
};

}  // namespace zc::zrp::grpcproxy
