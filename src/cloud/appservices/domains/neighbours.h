// The back end's services behind the domain application service's narrow neighbours: the
// store's transactions, role-sync records and plate lists, the queue, the in-process event bus,
// the tunnel registry and the disk.
#pragma once

#include <memory>

#include "cloud/appservices/domains/bl.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
}
namespace zc::queue {
class Publisher;
}
namespace zc::event {
class EventService;
}
namespace zc::zrp::registry {
class ConnServiceHTTPClient;
}
namespace zc::zrpagent::httpclient {
class Client;
}

namespace zc::appservices::domains {

struct Neighbours {
  std::shared_ptr<bl::Transactor> Transactor;
  std::shared_ptr<bl::QueueService> Queue;
  std::shared_ptr<bl::InternalQueueService> Events;
  std::shared_ptr<bl::ZRPService> Zrp;
  std::shared_ptr<bl::DomainSyncService> DomainSync;
  std::shared_ptr<bl::StorageService> Storage;
  std::shared_ptr<bl::LPRService> LPR;
  std::shared_ptr<bl::DeviceService> Devices;
};

// publisher sends the queue messages (JSON); events is the in-process bus; registry answers the
// tunnel questions and agents carries the calls to the sites through their tunnel servers; the
// devices' firmware logs live in redis when a client is given, else in memory.
Neighbours NewNeighbours(std::shared_ptr<store::Store> db, std::shared_ptr<queue::Publisher> publisher,
                         std::shared_ptr<event::EventService> events,
                         std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> registry,
                         std::shared_ptr<zrpagent::httpclient::Client> agents, redis::ClientPtr redis = nullptr);

// One connection per domain among conns (those with every capability asked for; none asked: any),
// the least loaded first, at random among equals.
std::map<int64_t, std::shared_ptr<model::ConnectionInfo>> SelectConnections(const model::DomainConns& conns,
                                                                           const std::vector<std::string>& capabilities);

}  // namespace zc::appservices::domains
