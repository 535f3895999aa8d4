// The service's clients of its neighbours: the domains' agents through the tunnel server, the
// queue, and the back end's token checks.
#pragma once

#include <memory>
#include <string>

#include "cloud/configsync/service/service.h"

namespace zc::queue {
class Queue;
}
namespace zc::zrp::registry {
class ConnServiceHTTPClient;
}
namespace zc::discovery {
class ServiceDiscovery;
}

namespace zc::configsync::service {

inline constexpr std::string_view kCapNodeListCameras = "agent.cap.node.list.cameras";
inline constexpr std::string_view kCapListCameras = "agent.cap.list.cameras";
inline constexpr std::string_view kCapListNodes = "agent.cap.list.nodes";
inline constexpr std::string_view kCapListGroups = "agent.cap.list.groups";

inline constexpr std::string_view kSubjectDomainWentOnline = "reroz.domain.wentonline";
inline constexpr std::string_view kSubjectDomainNodeWentOnline = "reroz.domain.node.wentonline";
inline constexpr std::string_view kSubjectDeleteDomain = "reroz.delete.domain";
inline constexpr std::string_view kSubjectCamerasConfigChanged = "reroz.domain.cameras.config.changed";
inline constexpr std::string_view kSubjectGroupsConfigChanged = "reroz.domain.groups.config.changed";
inline constexpr std::string_view kSubjectUnitStatistics = "zd.reroz.unit";

// The agents of a domain, found in the tunnel server's registry (ZRPServerAddr in local mode,
// else the tunnel server that the discovery names); the registry and the agents' calls through the
// tunnel servers carry the service's internal token.
std::shared_ptr<ZRPService> NewZRPServiceClient(const config::Config& cfg,
                                                std::shared_ptr<discovery::ServiceDiscovery> discovery);
std::shared_ptr<ZRPService> NewZRPServiceClient(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns);
// The same with the agents' list answers read up to max_list_bytes each (256 MiB above), and
// service_token sent on the agents' calls when set.
std::shared_ptr<ZRPService> NewZRPServiceClient(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns,
                                                size_t max_list_bytes, std::string service_token = {});

// The queue client over one connection; subscriptions are queue-group members "configSync".
class QueueImpl final : public QueueService {
 public:
  QueueImpl(log::Logger log, std::shared_ptr<queue::Queue> q) : log_(std::move(log)), q_(std::move(q)) {}
  Error OnDomainDeleted(DomainHandler h) override;
  Error OnDomainNodeWentOnline(NodeHandler h) override;
  Error OnDomainWentOnline(DomainHandler h) override;
  Error PublishDomainCameraConfigChanged(const Context& ctx, int64_t domain_id) override;
  Error PublishDomainGroupConfigChanged(const Context& ctx, int64_t domain_id) override;
  Error PublishUnitStatistics(const Context& ctx, const UnitStatistics& s) override;
  queue::Queue& Queue() { return *q_; }

 private:
  log::Logger log_;
  std::shared_ptr<queue::Queue> q_;
};

// The queue connection named "configSync" with the client id ("failed init queue: %w").
Result<std::shared_ptr<QueueImpl>> NewQueue(const log::Logger& log, const std::string& client_id,
                                            const config::Config& cfg);

// The back end's token checks over HTTP at "host:port": POST /api/v1/auth/introspect,
// POST /api/v1/auth/introspect-user-token, GET /zc/v1/users/domains/permissions (with the
// internal token when one is set), 20 s per request, redirects not followed.
std::shared_ptr<BackendClient> NewBackendClient(std::string backend_addr, std::string internal_token);

}  // namespace zc::configsync::service
