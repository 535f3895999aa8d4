// The older layer's tunnel-connection service. The back end never reaches a site directly: it
// asks the tunnel servers' registry for a domain's live connections, picks one connection (or one
// per VMS node) and sends its request to the tunnel server that holds it, naming the connection
// by its key. Nothing is kept here: every answer comes fresh from the registry.
//
// Choosing a connection steers away from connections that carry heavy requests: a connection is
// low-loaded while its count of heavy requests in flight is below ZrpMaxHighLoadedRequestsCount;
// among the candidates one is drawn at random. When every connection of a domain is busy the site
// is asked (on the event bus, "domain.need.create.new.conn") to open one more connection through a
// node that holds fewer than ZrpAgentPoolSize connections.
//
// The operations log what they start and wrap a failure in their own words naming the VMS node
// and the connection key; the deleted domain's VMS is unbound from the cloud.
//
// The namespace is service::tunnel, not service::zrp: a zrp inside zc::service would hide the
// tunnel server's own zc::zrp from every piece of code in zc::service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/model/agent.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/connection.h"
#include "cloud/model/domain.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/site.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "cloud/zarnexrp/zrpmodels/bridge.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::zrp::registry {
class ConnServiceHTTPClient;
}
namespace zc::zrpagent::httpclient {
class BridgeClient;
}  // namespace zc::zrpagent::httpclient
namespace zc::event {
class EventService;
}

namespace zc::service::tunnel {

// What is done through one connection.
using Action = std::function<Error(const Context& ctx, const model::ConnectionInfo& conn)>;
// The connection chosen for each domain.
using ChosenConns = std::map<int64_t, std::shared_ptr<model::ConnectionInfo>>;

struct Settings {
  int64_t MaxHighLoadedRequestsCount = 3;  // ZARNEXCLOUD_ZRP_MAX_HIGH_LOADED_REQUESTS_COUNT
  int64_t AgentPoolSize = 1;               // ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE
};

class Service {
 public:
  struct Params {
    std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> Registry;
    std::shared_ptr<zrpagent::httpclient::Client> Agents;
    std::shared_ptr<zrpagent::httpclient::BridgeClient> Bridges;
    // The bus of the new-connection requests and of the deleted domains (StartSubServices fails
    // without one).
    std::shared_ptr<event::EventService> Events;
    // A fresh request context on the given context, for work without a request.
    std::function<std::shared_ptr<model::DBContext>(const Context&)> CreateContext;
    Settings Limits;
  };
  explicit Service(Params p);
  ~Service();

  // Subscribes the reactions to "domain.deleted" (the VMS is unbound) and to
  // "domain.need.create.new.conn".
  Error StartSubServices();
  // Lets no further bus handler start, cancels the calls of those running and waits for them
  // (the destructor does it).
  void Stop();

  // ---- connections ----
  Result<model::DomainConns> ListZrpDomainConnections(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  // "domain not connected" when the domain has none.
  Result<model::NodeConns> ListZrpDomainConnectionsGroupByNodes(model::DBContext& ctx, int64_t domainID);
  Result<bool> IsDomainOnline(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<int64_t>> FindOnlineDomainsFrom(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  // One connection per listed domain that has one carrying every capability asked for; after a
  // successful listing it never fails.
  Result<ChosenConns> SelectConnectionForDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs,
                                                 const std::vector<std::string>& capabilities = {});
  // Drops every connection of the domain; every one is tried and the failures are joined.
  Error DisconnectDomain(model::DBContext& ctx, int64_t domainID);
  Error DeleteConnections(model::DBContext& ctx, const std::string& connKey, const std::string& instanceAddr);
  Error RequestClientToDisconnect(model::DBContext& ctx, const std::string& connKey, const std::string& instanceAddr);

  // ---- runners ----
  // The action through the domain's first listed connection (with the capabilities asked for).
  Error DoWithAnyRerozClientConnection(model::DBContext& ctx, int64_t domainID, const Action& action,
                                       const std::vector<std::string>& capabilities = {});
  // Through one random connection of each VMS node, one node after another, stopping at the first
  // failure.
  Error DoWithAllNodesSequential(model::DBContext& ctx, int64_t domainID, const Action& action);
  // Through one random connection of each VMS node, at most five at a time; every failure is
  // reported.
  Error DoWithAllNodesParallel(model::DBContext& ctx, int64_t domainID, const Action& action);

  // ---- operations on the VMS servers ----
  // beforeSend runs once a connection is found, right before the change set goes; its failure
  // stops the call with nothing sent.
  Error UpdateDomainSecurity(model::DBContext& ctx, const model::Domain& domain, const model::Sync& sync,
                             const std::function<Error()>& beforeSend = {});
  Error UpdateDomainFriendlyName(model::DBContext& ctx, const model::Domain& domain, const std::string& name);
  Error ChangeDomainDataLoaderState(model::DBContext& ctx, const model::Domain& domain, bool enabled);
  Error SyncFaces(model::DBContext& ctx, const model::Domain& domain);
  Error SyncLPR(model::DBContext& ctx, const model::Domain& domain);
  Error UnbindVMS(model::DBContext& ctx, int64_t domainID);
  Result<model::NodeBackupInfo> MakeBackup(model::DBContext& ctx, const model::ConnectionInfo& conn);
  Result<zrpagent::httpclient::BackupPiece> PartialDownloadBackup(model::DBContext& ctx, int64_t start, int64_t length,
                                           const model::ConnectionInfo& conn);
  Error RestoreBackup(model::DBContext& ctx, const model::ConnectionInfo& conn, const std::string& restoreType,
                      const model::NodeBackupInfo& info, std::string archive);
  // The camera's VMS uid.
  Result<std::string> CreateDeviceCamera(model::DBContext& ctx, const model::Domain& domain,
                                         const model::DeviceTunnel& device);
  Error ChangeDeviceCameraParams(model::DBContext& ctx, const model::Domain& domain,
                                 const model::ChangeDeviceCameraParams& params);
  Error DeleteDeviceCamera(model::DBContext& ctx, const model::Domain& domain, const std::string& uid);

  // ---- operations on device bridges ----
  Result<zrpmodels::NTPInfo> GetNTP(model::DBContext& ctx, const model::Domain& domain);
  Error SetNTP(model::DBContext& ctx, const model::Domain& domain, const zrpmodels::NTPInfo& info);
  Result<zrpmodels::TimeZoneInfo> GetTimeZone(model::DBContext& ctx, const model::Domain& domain);
  Error SetTimeZone(model::DBContext& ctx, const model::Domain& domain, const zrpmodels::TimeZoneInfo& info);
  Error RebootDevice(model::DBContext& ctx, const model::Domain& domain);
  Error UpdateDeviceFirmware(model::DBContext& ctx, const model::Domain& domain, const std::string& url);

  // The request for one more connection of a domain (the bus handler's work): through the first
  // connection of a node below the pool size that accepts.
  void CreateNewConnForDomain(model::DBContext& ctx, int64_t domainID, const model::ConnsSet& conns);

 private:
  void requestNewConn(model::DBContext& ctx, int64_t domainID, model::ConnsSet conns);
  void handleDeletedDomain(int64_t domainID);
  void handleNewConn(int64_t domainID, const model::ConnsSet& conns);

  struct Runs;
  class Run;
  Params p_;
  std::shared_ptr<Runs> runs_;
};

// The connection drawn from candidates: with no capabilities asked for a uniformly random one;
// otherwise a uniformly random one among those that carry every capability (exact text match),
// none when no candidate does.
std::shared_ptr<model::ConnectionInfo> DrawConnection(const model::ConnsSet& candidates,
                                                      const std::vector<std::string>& capabilities);

}  // namespace zc::service::tunnel
