// The notification service's neighbours served by what is built: users and their subscriptions
// from the store (placeholder users made by the user service), whether a user has a role in a
// domain from the store's permission rows, domains and site names from the store, VMS alert mails
// by the older e-mail service.
#pragma once

#include <functional>
#include <memory>

#include "cloud/service/notification/ports.h"

namespace zc::store {
class Store;
}
namespace zc::services::user {
class Service;
}
namespace zc::service::email {
class Service;
}

namespace zc::service::notification {

struct StoreNeighbourParams {
  std::shared_ptr<store::Store> store;
  // Each taken at the time of the call; may give null: then that step fails with a clear error.
  std::function<std::shared_ptr<services::user::Service>()> userService;  // makes placeholder users
  std::function<std::shared_ptr<service::email::Service>()> email;
  std::function<std::shared_ptr<service::queue::QueueService>()> queue;
  // The domain role service's default-role assignment; without one a login a domain does not know
  // cannot register a phone ("no role service to give the domain's default role").
  std::function<Error(model::DBContext&, Time, const model::Domain&, const model::User&)> assignDefaultRole;
  // The role service's node of a user in the user tree (under its root), which a placeholder user
  // needs before any role is given to it.
  std::function<Error(model::DBContext&, const model::User&)> createUserNode;
  std::shared_ptr<ConfigSync> configsync;
};

Neighbours NewStoreNeighbours(StoreNeighbourParams p);

}  // namespace zc::service::notification
