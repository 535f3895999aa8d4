// The tunnel server's gRPC port: users' native VMS API calls (gRPC over cleartext HTTP/2) go to
// the site behind one agent connection. Each call names its connection (X-Reroz-Connkey, else
// the second path segment), passes the access check of the public side, gets the VMS
// credentials in place of the caller's, and travels byte for byte as an HTTP/2 exchange over the
// connection's one HTTP/2 session inside one tunnel stream (made on first use, made anew when it
// has ended). Media Stream calls are video: counted as heavy requests of their connection while
// they run, in the gauge of native clients' video channels, and measured.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/metrics.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "cloud/zarnexrp/util/h2.h"
#include "common/context.h"
#include "common/log.h"

namespace zc::zrp::server {

// The path of the live media call of the VMS API.
inline constexpr std::string_view kMediaStreamPath = "/tolvane.bl.media.MediaService/Stream";

// One connection's HTTP/2 path into its site.
class NblTransport {
 public:
  explicit NblTransport(std::weak_ptr<Conn> c, log::Logger log) : conn_(std::move(c)), log_(std::move(log)) {}
  // The session, opened on a new tunnel stream when there is none or it has ended.
  Result<std::shared_ptr<util::H2Session>> Get();
  // Ends the session (the connection is going).
  void Close();

 private:
  std::weak_ptr<Conn> conn_;
  log::Logger log_;
  std::mutex mu_;
  std::shared_ptr<util::H2Session> session_;
  bool closed_ = false;
};

struct GrpcProxyOptions {
  log::Logger log;
  ConnServicePtr conns;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<PublicAuthChecker> checker;
  // Frame sharing of live media calls for agents that offer it (off: every call as it stands),
  // and the size of the process's cache of shared samples.
  bool video_traffic_opt_disable = false;
  int64_t video_traffic_buffer_mb = 150;
  // Users' connections held at once (one more is closed at once), and how long one may carry
  // nothing before it is closed.
  size_t max_connections = 4096;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

// A live-video request of a media call: its endpoint is a camera's source endpoint.
bool IsStartLiveVideoReq(std::string_view media_request);

// The messages of a gRPC byte stream (a flag byte, a 4-byte big-endian length, the message).
class GrpcFrames {
 public:
  void Put(std::string_view bytes) { buf_.append(bytes); }
  struct Message {
    uint8_t flag = 0;  // 1: compressed
    std::string data;
  };
  // The next whole message; none while more bytes are needed; an error for one over the limit.
  Result<std::optional<Message>> Next(size_t limit);

 private:
  std::string buf_;
  size_t off_ = 0;
};

// The frame of one message.
std::string GrpcFrame(std::string_view message);

// A media sample from an agent that shares frames, rebuilt for the user (the key and meta byte
// gone, a reference replaced by the data it names); other samples pass unchanged.
Result<std::string> HandleMediaSample(std::string_view sample, std::string_view scope, int64_t cache_mb);

class GrpcProxy {
 public:
  explicit GrpcProxy(GrpcProxyOptions opts) : opts_(std::move(opts)), idle_ms_(opts_.idle_timeout.count()) {}
  // Serves one call of the gRPC port.
  void Serve(const std::shared_ptr<util::H2Stream>& in) const;
  // Listens on the port and serves until ctx ends; then calls under way get up to 5 s to finish
  // (no new ones are taken) before every connection of the port is closed. The bound port goes to
  // port_out.
  Error Run(const Context& ctx, int port, std::atomic<int>& port_out);
  void SetIdleTimeout(std::chrono::milliseconds d) { idle_ms_ = d.count(); }

 private:
  void FailCall(const std::shared_ptr<util::H2Stream>& in, std::string_view message) const;
  GrpcProxyOptions opts_;
  std::atomic<int64_t> idle_ms_;
};

}  // namespace zc::zrp::server
