// The neighbours of the user application service served directly by the store, the queue and
// the mail templates: user groups, global roles, permission checks, domains, the user tree with
// its security-sync records, the queue events about users, the in-process events and the mails.
// They keep to the rules the service relies on (ports.h); the richer services of access control,
// domains and messaging take their places in the wiring as they land.
#pragma once

#include <memory>
#include <vector>

#include "cloud/appservices/user/ports.h"
#include "cloud/config/config.h"
#include "common/log.h"

namespace zc::store {
class Store;
}
namespace zc::queue {
class Publisher;
}
namespace zc::services::email {
class Service;
}
namespace zc::event {
class EventService;
}

namespace zc::appservices::user {

struct StoreNeighbours {
  std::shared_ptr<user::Transactor> Transactor;
  std::shared_ptr<user::UsersGroups> UsersGroups;
  std::shared_ptr<user::GlobalRoles> GlobalRoles;
  std::shared_ptr<user::GlobalPerms> GlobalPerms;
  std::shared_ptr<user::DomainPerms> DomainPerms;
  std::shared_ptr<user::Domains> Domains;
  std::shared_ptr<user::DomainRoles> DomainRoles;
  std::shared_ptr<user::DomainSync> DomainSync;
  std::shared_ptr<QueueService> Queue;
  std::shared_ptr<EmailService> Email;
};

// publisher carries the queue events; mails go through the newer e-mail service given (the
// process's), else through one made here over publisher with the store's blocked addresses.
StoreNeighbours NewStoreNeighbours(const cloud::config::Config& cfg, std::shared_ptr<store::Store> db,
                                   std::shared_ptr<queue::Publisher> publisher, log::Logger log,
                                   std::shared_ptr<services::email::Service> mails = nullptr);

// The client permission token of the caller's profile, signed with the key pair of the settings
// (Auth PermissionsTokenPrivateKey and PermissionsTokenPublicKey); none without a private key.
std::shared_ptr<ClientPermissions> NewClientPermissions(const cloud::config::Config& cfg);

// The in-process events, carried by the process's event bus, where the plate-list and face
// services listen for them (each handler on a task of its own, after the publisher goes on).
class BusEvents final : public InternalQueueService {
 public:
  explicit BusEvents(std::shared_ptr<event::EventService> bus) : bus_(std::move(bus)) {}
  void PublishUserDeleted(model::DBContext& ctx, int64_t userID) override;

 private:
  std::shared_ptr<event::EventService> bus_;
};

// Adds domain ids to the request context's "syncDomains" list (made when absent).
void AddSyncDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
// The list; none when the context holds none.
const std::vector<int64_t>* SyncDomains(const model::DBContext& ctx);

}  // namespace zc::appservices::user
