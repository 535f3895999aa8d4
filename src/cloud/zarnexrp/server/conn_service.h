// The connection service: the handshake that turns an accepted agent connection into a live,
// registered tunnel connection, the pool of this instance's live connections, and their life
// (renewal of the registry record, the domain and node announcements, removal, which happens
// once whoever asks first, and the queue of per-connection facts written to the registry).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/model/connection.h"
#include "cloud/util/connmuxer/connmuxer.h"
#include "cloud/zarnexrp/server/agent_auth.h"
#include "cloud/zarnexrp/server/backend_client.h"
#include "cloud/zarnexrp/server/config.h"
#include "cloud/zarnexrp/server/connstore.h"
#include "cloud/zarnexrp/server/metrics.h"
#include "cloud/zarnexrp/server/queue.h"
#include "cloud/zarnexrp/util/streamproxy.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/log.h"
#include "common/netconn/netconn.h"
#include "common/tasks/io_threads.h"

namespace zc::tasks {
class WorkerPool;
}

namespace zc::zrp::server {

class NblTransport;
class MediaGrpcProxy;

// The fixed host name in the URLs of requests sent into a site.
inline constexpr std::string_view kPlaceholderHost = "zrp-agent";
// What the agent answers on its own paths.
inline constexpr std::string_view kAgentDomainInfoPath = "/_zarnexcloud/domainInfo";
inline constexpr std::string_view kAgentMessagePath = "/_zarnexcloud/agentMessage";

// The domain id an agent wrote in its domain info, read as a signed 64-bit decimal number (an
// optional sign, then digits only: "02" and "+2" are 2; " 2", "0x2" and "2.0" are no number), and
// written back as that number's own decimal text. Every use of the connection's domain id (the
// back end's calls, the users' kept answers and the drops that policy changes bring, the
// registry, events, metrics) takes this one text, so no form of an id escapes what names the
// domain by its number. An id that is no number fails, and the handshake with it.
Error CanonicalizeDomainID(model::DomainInfoMsg& msg);

// The per-connection handlers that carry traffic into the site.
struct ConnHandlers {
  http::Handler reverse_proxy;    // ordinary HTTP of the public side and the internal pass-through
  http::Handler cc_proxy;         // the agent's cloud-client and bridge paths
  http::Handler rtsp_proxy;       // RTSP tunnelled over HTTP
  http::Handler ws_proxy;         // WebSocket
  std::shared_ptr<NblTransport> nbl;  // the gRPC port's HTTP/2 path into the site
  std::shared_ptr<MediaGrpcProxy> nbl_media;  // its media path (frame sharing)
  std::function<void()> close;    // releases what the handlers hold when the connection goes
};

// One tunnel connection.
class Conn {
 public:
  std::string ID;  // 6 lower-case letters
  std::shared_ptr<const model::DomainInfoMsg> domainInfo;
  std::string Key;
  log::Logger Log;
  std::chrono::steady_clock::time_point createTime;
  std::string publicHost, additionalPublicHost, zrpserverName;
  int64_t deviceType = 0;
  netconn::ConnPtr agentConn;
  connmuxer::MuxerPtr connMuxer;
  std::shared_ptr<util::StreamTransport> Tr;
  ConnHandlers handlers;
  Context ctx;  // carries the connection id as request id

  // Whether the removal has started (never blocks).
  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  // Waits until the removal has finished; false when until passes first.
  bool WaitClosed(netconn::Deadline until = netconn::kNoDeadline) const { return closed_.Wait(until); }
  // A new stream into the site.
  Result<netconn::ConnPtr> OpenStream() const;
  int64_t DomainIDNum() const;
  std::string NodeName() const;

 private:
  friend class ConnService;
  std::atomic<bool> closing_{false};
  netconn::CloseEvent closed_;
  bool added_to_map_ = false;  // under the pool's lock
  std::atomic<bool> health_started_{false};
  std::atomic<bool> gone_away_{false};  // takes no new streams (the agent said so, or no id is left): out of the pool
  std::atomic<bool> health_ended_{false};
  // The registry's life the record was written in (StoreLife; empty: not known). Written before
  // the health check starts and then by its ticks alone.
  std::string store_life_;
  tasks::TimerHandle ticker_, online_timer_;
};

using ConnPtr = std::shared_ptr<Conn>;

// Update commands of connection facts kept in the registry.
enum class ConnInfoUpdate : uint8_t { HTTPError = 0, HeavyStarted = 1, HeavyEnded = 2 };

struct ConnServiceOptions {
  Config cfg;
  BackendClientPtr backend;
  ConnStorePtr store;
  QueueServicePtr queue;
  std::shared_ptr<Metrics> metrics;
  log::Logger log;
  // Builds the connection's handlers (called once per connection, before it is pooled).
  std::function<ConnHandlers(const ConnPtr&)> init_handlers;
  // The longest wait for the agent's domain-info answer and for a message to be taken.
  std::chrono::seconds agent_request_timeout{30};
  // Handshakes running at once; an accepted connection beyond it is closed at once.
  size_t max_handshakes = 4096;
};

class ConnService : public std::enable_shared_from_this<ConnService> {
 public:
  explicit ConnService(ConnServiceOptions opts);
  ~ConnService();

  // The handshake of an accepted connection (run in the caller's task); on failure the
  // connection is removed (the reason sent to the agent while its session is open) and closed.
  Result<ConnPtr> addConnSafe(netconn::ConnPtr conn, const std::string& id);
  // What an accepted connection goes through before the handshake (TLS).
  using ConnUpgrade = std::function<Result<netconn::ConnPtr>(netconn::ConnPtr)>;
  // addConnSafe in a task of its own, within the limit of handshakes at once, after upgrade
  // (when given) succeeded in that task.
  void AcceptAsync(netconn::ConnPtr conn, std::string id, ConnUpgrade upgrade = nullptr);

  // Removes a connection once; later requests only count. Blocks until it is torn down.
  void rmConn(const ConnPtr& c, const Error& reason);

  ConnPtr getConn(const std::string& key) const;
  std::vector<ConnPtr> getAllConns() const;
  size_t PoolSize() const;

  Error sendMessageToAgent(const ConnPtr& c, const std::string& text);

  // Queues a command; drops it with a warning when 30 wait.
  void sendConnInfoUpdateCommand(const std::string& conn_key, const std::string& domain_id, ConnInfoUpdate cmd);
  void sendErrConnToHandler(const Conn& c) { sendConnInfoUpdateCommand(c.Key, domainIDText(c), ConnInfoUpdate::HTTPError); }
  void sendIncConnHeavyRequestsCountCommand(const Conn& c) {
    sendConnInfoUpdateCommand(c.Key, domainIDText(c), ConnInfoUpdate::HeavyStarted);
  }
  void sendDecConnHeavyRequestsCountCommand(const Conn& c) {
    sendConnInfoUpdateCommand(c.Key, domainIDText(c), ConnInfoUpdate::HeavyEnded);
  }
  // The updater: runs until ctx ends ("finish by context: <cause>").
  Error RunConnInfoUpdateHandler(const Context& ctx);
  Error RestoreDomainStatusMetricsFromConnStore(const Context& ctx);

  void UpdateSendDomainWentOnlineMsgDelay(std::chrono::nanoseconds d) { online_delay_ = d; }
  void UpdateReadZrpProtocolDelay(std::chrono::nanoseconds d) { protocol_delay_ = d; }
  void UpdateHealthCheckInterval(std::chrono::nanoseconds d) { health_interval_ = d; }

  // Removes every pooled connection with "server shutdown"; no handshake starts afterwards.
  void Shutdown();

  const Config& cfg() const { return opts_.cfg; }
  const std::shared_ptr<Metrics>& metrics() const { return opts_.metrics; }
  const ConnStorePtr& store() const { return opts_.store; }
  ZRPAgentAuthChecker& authChecker() { return auth_; }
  size_t HandshakesRunning() const { return handshakes_.load(); }

 private:
  Result<ConnPtr> addConn(netconn::ConnPtr conn, const std::string& id, ConnPtr& out);
  Result<std::string> readZrpTunnelProtocol(netconn::Conn& conn, const log::Logger& log);
  Error RequestConnInfo(const ConnPtr& c, model::DomainInfoMsg& out);
  model::ConnectionInfo convertConnToConnInfo(const Conn& c) const;
  Error addToPool(const ConnPtr& c);
  void startHealthCheck(const ConnPtr& c);
  void healthTick(const ConnPtr& c);
  // A record the registry lost with its own restart is written again; false (the connection is to
  // be removed) when the registry did not start again since, or another holds the key now.
  bool restoreAfterStoreRestart(const ConnPtr& c);
  // The agent said it takes no new streams: the connection leaves the pool and the registry at
  // once, so requests go to the site's other connections; the streams under way go on, and the
  // session ends when the agent ends it or, at a health tick, once none is left.
  void retireConn(const ConnPtr& c, std::string_view why);
  void healthEnd(const ConnPtr& c);
  void publishDomainWentOnline(const ConnPtr& c);
  void publishDomainNodeWentOnline(const ConnPtr& c);
  void publishDomainNodeWentOfflineIfNeed(const ConnPtr& c);
  void updateDomainStatusMetricsIfNeed(const ConnPtr& c);
  Error handleConnInfoCommand(const std::string& key, const std::string& domain_id, ConnInfoUpdate cmd);
  static std::string domainIDText(const Conn& c) { return c.domainInfo ? c.domainInfo->DomainID : std::string(); }
  // Blocking work of the connections' life runs here, off the timer thread.
  void runBlocking(std::function<void()> fn);

  ConnServiceOptions opts_;
  ZRPAgentAuthChecker auth_;
  mutable std::shared_mutex cm_lock_;
  std::unordered_map<std::string, ConnPtr> conn_map_;
  // Connections whose agent went away, out of the pool until their removal (under cmLock).
  std::unordered_map<std::string, ConnPtr> gone_away_map_;
  std::atomic<std::chrono::nanoseconds> online_delay_{std::chrono::seconds(2)};
  std::atomic<std::chrono::nanoseconds> protocol_delay_{std::chrono::milliseconds(500)};
  std::atomic<std::chrono::nanoseconds> health_interval_{std::chrono::seconds(29)};
  std::atomic<size_t> handshakes_{0};
  std::atomic<bool> shut_down_{false};

  struct UpdateCmd {
    std::string key, domain_id;
    ConnInfoUpdate cmd;
  };
  std::mutex upd_mu_;
  std::condition_variable upd_cv_;
  std::deque<UpdateCmd> upd_q_;
  std::unordered_map<std::string, std::string> last_domain_conn_proxy_err_;  // the updater's only

  std::unique_ptr<tasks::IoThreads> timers_;
  std::unique_ptr<tasks::WorkerPool> pool_;
};

using ConnServicePtr = std::shared_ptr<ConnService>;

}  // namespace zc::zrp::server
