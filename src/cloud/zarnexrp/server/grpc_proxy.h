// The tunnel server's gRPC port: users' native VMS API calls (gRPC over cleartext HTTP/2, with
// prior knowledge or by upgrade) go to the site behind one agent connection. Each call names its
// connection (X-Reroz-Connkey, else the second path segment), passes the access check of the
// public side, and gets the VMS credentials in place of the caller's. Calls travel byte for byte
// as HTTP/2 exchanges over the connection's one HTTP/2 session inside one tunnel stream (made on
// first use, made anew when it has ended), except live media calls of an agent that shares
// frames, which the media path terminates and forwards over a gRPC channel. Media Stream calls
// are video: counted as heavy requests of their connection while they run, in the gauge of
// native clients' video channels, and measured.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/zarnexrp/server/conn_service.h"
#include "cloud/zarnexrp/server/metrics.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "cloud/zarnexrp/grpcproxy/channel.h"
#include "cloud/zarnexrp/grpcproxy/forwarder.h"
#include "cloud/zarnexrp/util/h2.h"
#include "common/http/http.h"
#include "common/context.h"
#include "common/log.h"

namespace zc::zrp::server {

// The path of the live media call of the VMS API.
inline constexpr std::string_view kMediaStreamPath = "/tolvane.bl.media.MediaService/Stream";

// The keep-alive of a connection's HTTP/2 path into its site, as the media path's channels
// have it: while calls are under way a ping goes out every `time`, and a session whose ping is
// not acknowledged within `timeout` is ended.
struct NblKeepAlive {
  std::chrono::milliseconds time = std::chrono::seconds(20);
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// One connection's HTTP/2 path into its site. Its session is found dead by its keep-alive when
// the far end of its tunnel stream has gone silent while the tunnel itself lives on (the site's
// server frozen behind its agent, or the stream stalled): its calls then fail, and the next call
// opens a new session, where they would otherwise wait for their callers' deadlines (without one,
// for ever), and so would every later call of the connection.
class NblTransport {
 public:
  NblTransport(std::weak_ptr<Conn> c, log::Logger log, NblKeepAlive keepalive = {})
      : conn_(std::move(c)), log_(std::move(log)), keepalive_(keepalive) {}
  ~NblTransport();
  // The session, opened on a new tunnel stream when there is none or it has ended.
  Result<std::shared_ptr<util::H2Session>> Get();
  // Ends the session (the connection is going).
  void Close();

 private:
  // The keep-alive task of one session.
  struct Pinger {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread task;
  };
  static void KeepAlive(Pinger& p, std::weak_ptr<util::H2Session> session, NblKeepAlive keepalive, log::Logger log);
  static void Stop(const std::shared_ptr<Pinger>& p);

  std::weak_ptr<Conn> conn_;
  log::Logger log_;
  NblKeepAlive keepalive_;
  std::mutex mu_;
  std::shared_ptr<util::H2Session> session_;
  std::shared_ptr<Pinger> pinger_;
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
  // nothing before it is closed (also how long a call may wait for the first byte of its body
  // before it is reset).
  size_t max_connections = 4096;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

// A live-video request of a media call: its endpoint is a camera's source endpoint.
bool IsStartLiveVideoReq(std::string_view media_request);

using grpcproxy::GrpcFrame;
using grpcproxy::GrpcFrames;

// A media sample from an agent that shares frames, rebuilt for the user (the key and meta byte
// gone, a reference replaced by the data it names); other samples pass unchanged. stored: its
// data was stored as it came (StoreMediaSample).
Result<std::string> HandleMediaSample(std::string_view sample, std::string_view scope, int64_t cache_mb,
                                      bool stored = false);
// Stores the data such a sample carries under its key, whichever viewer's call it came on, so
// that the references of the others find it even when that call is never read to its end.
void StoreMediaSample(std::string_view sample, std::string_view scope, int64_t cache_mb);

// The media path of one connection: live media calls of an agent that shares frames, served by
// the terminating forwarder over one gRPC channel per VMS node of the connection's domain (made
// on first use, within 5 s; kept while Idle, Connecting or Ready; closed and made anew once it
// has failed or shut down). Its channels are closed when the connection goes.
class MediaGrpcProxy {
 public:
  MediaGrpcProxy(std::weak_ptr<Conn> c, int64_t buffer_mb);
  ~MediaGrpcProxy() { Close(); }
  // Serves one media call; ctx carries the call's span. The request's fields are the caller's
  // (the credentials of the site already in place).
  grpcproxy::Forwarder::Served ServeHTTP(const Context& ctx, const std::shared_ptr<util::H2Stream>& in,
                                         http::Request& r, const std::function<void(size_t)>& on_sent);
  // The channel to the connection's VMS node (the cache).
  Result<std::shared_ptr<grpcproxy::Channel>> acquireChannelForDomainNode();
  // Closes every channel (the connection is going); later calls fail.
  void Close();
  // The cached channels by key, with their states.
  std::map<std::string, grpcproxy::ChannelState> Channels();
  // Options of the channels dialled from now on (tests shorten the keep-alive).
  void SetDialOptions(std::function<void(grpcproxy::DialOptions&)> edit);

 private:
  Result<grpcproxy::Outgoing> vmsDirector(const grpcproxy::Metadata& incoming);
  std::weak_ptr<Conn> conn_;
  std::unique_ptr<grpcproxy::Forwarder> gs_;
  std::mutex connMu_;
  std::map<std::string, std::shared_ptr<grpcproxy::Channel>> connStore_;
  bool closed_ = false;
  std::function<void(grpcproxy::DialOptions&)> edit_;
};

// The head of a request as it goes to a site: the caller's fields without the cloud's own and
// the caller's credentials, the VMS credentials, the trace context of ctx.
util::H2Fields SiteHead(http::Request& r, const Context& ctx);

class GrpcProxy {
 public:
  explicit GrpcProxy(GrpcProxyOptions opts) : opts_(std::move(opts)), idle_ms_(opts_.idle_timeout.count()) {}
  // Serves one call of the gRPC port.
  void Serve(const std::shared_ptr<util::H2Stream>& in) const;
  // One request run in process through the port's handler (ServeGrpcRequest): its answer
  // recorded, the trailers as "Trailer:"-prefixed fields of the header.
  std::unique_ptr<http::ResponseRecorder> ServeInProcess(const http::Request& r) const;
  // Listens on the port and serves until ctx ends; then calls under way get up to 5 s to finish
  // (no new ones are taken) before every connection of the port is closed. The bound port goes to
  // port_out.
  Error Run(const Context& ctx, int port, std::atomic<int>& port_out);
  void SetIdleTimeout(std::chrono::milliseconds d) { idle_ms_ = d.count(); }

 private:
  GrpcProxyOptions opts_;
  std::atomic<int64_t> idle_ms_;
};

}  // namespace zc::zrp::server
