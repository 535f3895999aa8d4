// The adapters that serve the domain application service's ports with the back end's services:
// the store, the queue with its subjects, the older layer's in-process event bus, the tunnel
// registry and the disk. The domains reach the older layer's event bus here and through the
// ports only.
#include "cloud/appservices/domains/neighbours.h"

#include <random>

#include "cloud/model/appcontext/announce.h"
#include "cloud/model/domain.h"
#include "cloud/model/queue_subjects.h"
#include "cloud/service/event/event.h"
#include "cloud/services/devices/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/disk/disk.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "common/json/codec.h"
#include "common/queue/queue.h"

namespace zc::appservices::domains {

namespace {


class QueueMessages final : public bl::QueueService {
 public:
  explicit QueueMessages(std::shared_ptr<queue::Publisher> p) : p_(std::move(p)) {}
  Error PublishDeleteDomainEvent(model::DBContext& ctx, const model::DeleteDomainEvent& e) override {
    return model::Announce(*p_, ctx, service::queue::kDeleteDomainSubject, json::Marshal(e));
  }
  Error PublishDomainPolicyChangedEvent(model::DBContext& ctx, const queue::model::PolicyChangeEvent& e) override {
    return model::Announce(*p_, ctx, queue::model::PolicyChangeSubject, queue::model::ToJSON(e));
  }

 private:
  std::shared_ptr<queue::Publisher> p_;
};

class EventBus final : public bl::InternalQueueService {
 public:
  explicit EventBus(std::shared_ptr<event::EventService> e) : e_(std::move(e)) {}
  void PublishDomainDeleted(model::DBContext& ctx, int64_t domainID) override { e_->PublishDomainDeleted(ctx, domainID); }
  void PublishDomainNodeDeleted(model::DBContext& ctx, int64_t nodeID) override {
    e_->PublishDomainNodeDeleted(ctx, nodeID);
  }

 private:
  std::shared_ptr<event::EventService> e_;
};

class Registry final : public bl::ZRPService {
 public:
  Registry(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> c, std::shared_ptr<zrpagent::httpclient::Client> a)
      : c_(std::move(c)), a_(std::move(a)) {}
  Result<std::vector<int64_t>> FindOnlineDomainsFrom(model::DBContext& ctx, const std::vector<int64_t>& ids) override {
    return c_->FindOnlineDomainsFrom(ctx.GetContext(), ids);
  }
  Result<bool> IsDomainOnline(model::DBContext& ctx, int64_t domainID) override {
    auto online = c_->FindOnlineDomainsFrom(ctx.GetContext(), {domainID});
    if (!online) return Fail(online.error());
    return !online->empty();
  }
  Result<model::DomainConns> ListZrpDomainConnections(model::DBContext& ctx, const std::vector<int64_t>& ids) override {
    return c_->ListZrpDomainConnections(ctx.GetContext(), ids);
  }
  Result<std::map<int64_t, std::shared_ptr<model::ConnectionInfo>>> SelectConnectionForDomains(
      model::DBContext& ctx, const std::vector<int64_t>& ids, const std::vector<std::string>& caps) override {
    auto conns = c_->ListZrpDomainConnections(ctx.GetContext(), ids);
    if (!conns) return Fail(conns.error());
    return SelectConnections(*conns, caps);
  }
  Error UpdateDomainFriendlyName(model::DBContext& ctx, int64_t domainID, const std::string& name) override {
    auto conn = c_->GetAnyZrpDomainConnection(ctx.GetContext(), domainID);
    if (!conn) return conn.error();
    return a_->EditDomain(ctx.GetContext(), **conn, name);
  }
  Error DisconnectDomain(model::DBContext& ctx, int64_t domainID) override {
    auto conns = c_->GetAllZrpDomainConnections(ctx.GetContext(), domainID);
    if (!conns) return Is(conns.error(), model::ErrDomainNotConnected()) ? Error() : conns.error();
    for (const auto& conn : *conns) {
      if (auto err = c_->RequestClientToDisconnect(ctx.GetContext(), conn->ConnKey, conn->ZRPInstanceS2SAddress)) {
        return err;
      }
    }
    return {};
  }
  Error ChangeDomainDataLoaderState(model::DBContext& ctx, int64_t domainID, bool enabled) override {
    auto nodes = c_->ListZrpDomainConnectionsGroupByNodes(ctx.GetContext(), domainID);
    if (!nodes) return Is(nodes.error(), model::ErrDomainNotConnected()) ? Error() : nodes.error();
    for (const auto& [node, set] : *nodes) {
      auto conn = set.GetRandomConn();
      if (!conn) continue;
      if (auto err = a_->ChangeDataLoaderState(ctx.GetContext(), *conn, enabled)) return err;
    }
    return {};
  }

 private:
  std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> c_;
  std::shared_ptr<zrpagent::httpclient::Client> a_;
};

class StoreDomainSync final : public bl::DomainSyncService {
 public:
  explicit StoreDomainSync(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Error DeleteAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) override {
    return db_->DeleteAllDomainAudits(ctx, domainID);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

class Disk final : public bl::StorageService {
 public:
  Result<uint64_t> GetTotalSizeInBytes(const std::string& path) override { return disk::Storage{}.GetTotalSizeInBytes(path); }
};

class StoreLPR final : public bl::LPRService {
 public:
  explicit StoreLPR(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Result<std::string> GetLPRReferenceImageFileKeyByDomainAndNumber(model::DBContext& ctx, int64_t domainID,
                                                                   const std::string& number) override {
    return db_->GetLPRReferenceImageFileKeyByDomainAndNumber(ctx, domainID, number);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

class StoreDevices final : public bl::DeviceService {
 public:
  explicit StoreDevices(std::shared_ptr<services::devices::Service> s) : s_(std::move(s)) {}
  Result<int64_t> GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t deviceDomainID) override {
    return s_->GetBindDomainIDByDeviceDomainID(ctx, deviceDomainID);
  }
  Error CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, int64_t deviceDomainID,
                                            const std::string& version) override {
    return s_->CompleteVideoDeviceFirmwareUpdating(ctx, deviceDomainID, version);
  }

 private:
  std::shared_ptr<services::devices::Service> s_;
};

}  // namespace

std::map<int64_t, std::shared_ptr<model::ConnectionInfo>> SelectConnections(const model::DomainConns& conns,
                                                                           const std::vector<std::string>& caps) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::map<int64_t, std::shared_ptr<model::ConnectionInfo>> out;
  for (const auto& [domainID, set] : conns) {
    std::vector<std::shared_ptr<model::ConnectionInfo>> best;
    int64_t least = 0;
    for (const auto& c : set) {
      if (!c || (!caps.empty() && !c->HasAllCapabilities(caps))) continue;
      if (best.empty() || c->HighLoadedRequestsCount < least) {
        best.clear();
        least = c->HighLoadedRequestsCount;
      }
      if (c->HighLoadedRequestsCount == least) best.push_back(c);
    }
    if (best.empty()) continue;
    if (best.size() == 1) {
      out[domainID] = best.front();
      continue;
    }
    std::uniform_int_distribution<size_t> pick(0, best.size() - 1);
    out[domainID] = best[pick(rng)];
  }
  return out;
}

Neighbours NewNeighbours(std::shared_ptr<store::Store> db, std::shared_ptr<queue::Publisher> publisher,
                         std::shared_ptr<event::EventService> events,
                         std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> registry,
                         std::shared_ptr<zrpagent::httpclient::Client> agents, redis::ClientPtr redis) {
  auto devices = services::devices::Service::New({.Store = db, .Redis = std::move(redis)});
  return {.Transactor = infrastructure::NewStoreTransactor(db),
          .Queue = std::make_shared<QueueMessages>(std::move(publisher)),
          .Events = std::make_shared<EventBus>(std::move(events)),
          .Zrp = std::make_shared<Registry>(std::move(registry), std::move(agents)),
          .DomainSync = std::make_shared<StoreDomainSync>(db),
          .Storage = std::make_shared<Disk>(),
          .LPR = std::make_shared<StoreLPR>(db),
          .Devices = std::make_shared<StoreDevices>(*devices)};
}

}  // namespace zc::appservices::domains
