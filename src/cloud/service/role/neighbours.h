// The neighbours of the domain role service served directly by the store, the queue and the mail
// templates, for the services of the back end that are not built yet (the older user, domain,
// synchronisation, notification and user-group services). They keep to the rules the role service
// relies on (ports.h). The event bus and the cron manager come from the back end's container.
#pragma once

#include <memory>

#include "cloud/config/config.h"
#include "cloud/service/role/ports.h"
#include "common/log.h"

namespace zc::store {
class Store;
}
namespace zc::queue {
class Publisher;
}
namespace zc::cron {
class CronService;
}
namespace zc::zrp::registry {
class ConnServiceHTTPClient;
}

namespace zc::service::role {

class Service;

struct StoreNeighbours {
  std::shared_ptr<UserService> Users;
  std::shared_ptr<DomainService> Domains;
  std::shared_ptr<SynchronizationService> Sync;
  std::shared_ptr<QueueService> Queue;
  std::shared_ptr<EmailService> Email;
  std::shared_ptr<NotificationService> Notifications;
  std::shared_ptr<UserGroupsService> UserGroups;

  // Fills the neighbour slots of the role service's parameters.
  template <class Params>
  void Fill(Params& p) const {
    p.Users = Users;
    p.Domains = Domains;
    p.Sync = Sync;
    p.Queue = Queue;
    p.Email = Email;
    p.Notifications = Notifications;
    p.UserGroups = UserGroups;
  }
  // The user service deletes users' nodes through the role service once it is built.
  void SetRoleService(std::weak_ptr<Service> roles) const;
};

// The housekeeping jobs of the role service on the cron manager: scheduled in this process, run by
// the leader only.
std::shared_ptr<LeaderJobs> NewCronLeaderJobs(std::shared_ptr<cron::CronService> cron);

// publisher carries the queue messages and the mails ("reroz.notification.email"); conns is the
// tunnel connection registry that tells which domains are online (without one, asking for the
// domains' links fails).
StoreNeighbours NewStoreNeighbours(const cloud::config::Config& cfg, std::shared_ptr<store::Store> db,
                                   std::shared_ptr<zc::queue::Publisher> publisher,
                                   std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns = nullptr);

}  // namespace zc::service::role
