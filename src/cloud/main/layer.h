// The service layer of the back end as far as it is built: the identity services, made once at
// start on the store and the Redis client, and what the API handlers reach of them and of the
// store.
#pragma once

#include <memory>

#include "cloud/config/config.h"
#include "cloud/handler/v3/services.h"
#include "common/error.h"
#include "common/logmap.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
class UserPQStore;
}  // namespace zc::store
namespace zc::queue {
class Queue;
class Publisher;
}  // namespace zc::queue
namespace zc::services::auth {
class AuthService;
}
namespace zc::metrics {
class BackendMetrics;
}
namespace zc::services::user {
class Service;
}
namespace zc::services::otp {
class Service;
}
namespace zc::services::email {
class Service;
}

namespace zc::appservices::user {
class AppService;
}
namespace zc::service::uploader {
class Service;
}
namespace zc::service::synchronization {
class Service;
}
namespace zc::cron {
class CronService;
}
namespace zc::event {
class EventService;
}
namespace zc::appservices::audit {
class AuditManager;
}
namespace zc::service::usergroups {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::service::role {
class Service;
}
namespace zc::service::domain {
class Service;
}
namespace zc::services::globalrole {
class Service;
}

namespace zc::appservices::domains {
class AppService;
}
namespace zc::appservices::lpr {
class AppService;
}
namespace zc::service {
class ServicesContext;
namespace domain {
class Service;
}
}  // namespace zc::service
namespace zc::discovery {
class ServiceDiscovery;
}

namespace zc::cloud::main {

// Access control as the container built it: the permission checks, the domain role service and
// the global roles.
struct AccessServices {
  std::shared_ptr<services::globalperms::Service> GlobalPerms;
  std::shared_ptr<services::domainperms::Service> DomainPerms;
  std::shared_ptr<service::role::Service> Roles;
  std::shared_ptr<services::globalrole::Service> GlobalRoles;
};

struct IdentityServices {
  std::shared_ptr<services::auth::AuthService> Auth;  // tokens, sessions, login methods, outside providers
  std::shared_ptr<services::user::Service> User;  // passwords, confirmation tokens
  std::shared_ptr<services::otp::Service> Otp;    // TOTP and reserved codes
  std::shared_ptr<store::UserPQStore> Users;
};

// Builds the services over the store; redis may be null (the services' memory forms).
// "failed init auth bl service: <cause>" (a configured outside provider that cannot be reached
// is one), "failed init user service: <cause>", "failed init otp service: <cause>".
// queue may be null: the one-time codes then cannot be sent, with a clear error.
Result<IdentityServices> NewIdentityServices(const config::Config& cfg, const log::LogMap& logs,
                                             std::shared_ptr<store::Store> db, redis::ClientPtr redis,
                                             std::shared_ptr<queue::Publisher> queue,
                                             std::shared_ptr<metrics::BackendMetrics> metrics);

// The user application service with its audit manager, its jobs registered on the back end's
// running cron manager.
struct UserApp {
  std::shared_ptr<appservices::audit::AuditManager> Audit;
  std::shared_ptr<cron::CronService> Cron;
  std::shared_ptr<appservices::user::AppService> App;
  // The user groups as the group operations change them, on the same permission checks.
  std::shared_ptr<service::usergroups::Service> Groups;
  // The domain application service, built after the user application service (NewDomainApp).
  std::shared_ptr<appservices::domains::AppService> Domains;
  // The plate-list application service, built and started after the domain one (NewPlatesApp).
  std::shared_ptr<appservices::lpr::AppService> Plates;
  // The upload facade both layers share (the older layer's container builds it); null: avatars
  // are refused, and quotas and links are served over the store alone.
  std::shared_ptr<service::uploader::Service> Files;
};

// "failed init audit manager: <cause>", "failed init user app service: <cause>", "failed start
// user app service subservices: <cause>". queue may be null: audit records and mails then fail
// to go out, each logged.
// events: the process's event bus (the container's), on which a deleted user is announced to the
// plate-list and face services; "internalQueueService is required" without it.
// mails: the newer layer's e-mail service of the process (one is made over publisher when absent).
// groups: the user-groups service of the older layer's container (one is made over the store when
// absent).
Result<UserApp> NewUserApp(const config::Config& cfg, const IdentityServices& identity, const log::LogMap& logs,
                           std::shared_ptr<store::Store> db, redis::ClientPtr redis,
                           std::shared_ptr<queue::Publisher> publisher, std::shared_ptr<cron::CronService> cron,
                           std::shared_ptr<event::EventService> events,
                           std::shared_ptr<services::email::Service> mails = nullptr,
                           std::shared_ptr<service::uploader::Service> files = nullptr,
                           std::shared_ptr<service::usergroups::Service> groups = nullptr);

// The domain application service over the business services of the newer layer, built after the
// user application service: "failed init domain bl service: <cause>", "failed init container bl
// service: <cause>", then "failed init domain app service from params: failed init domain app
// service: <cause>". Nothing is started.
Result<std::shared_ptr<appservices::domains::AppService>> NewDomainApp(
    const config::Config& cfg, const IdentityServices& identity, const UserApp& app, const log::LogMap& logs,
    const service::ServicesContext& services, std::shared_ptr<discovery::ServiceDiscovery> discovery,
    std::shared_ptr<services::email::Service> mails);

// The plate-list application service over the newer layer's business services and the older
// layer's role tree, synchronisation versions and upload facade, started (its expiry job and its
// event handlers): "failed init lpr bl service: <cause>", "failed init lpr app service: <cause>",
// "failed start lpr app service subservices: <cause>".
Result<std::shared_ptr<appservices::lpr::AppService>> NewPlatesApp(const config::Config& cfg, const UserApp& app,
                                                                   const log::LogMap& logs,
                                                                   const service::ServicesContext& services);

// The users' listing choices over the store.
std::shared_ptr<v3::UserAPISettings> NewUserAPISettings(std::shared_ptr<store::Store> db);

// What API version 3 calls: the user of an access token (with its live session), the closing of
// every session by a confirmation token, the domain-token check and live domains, the domains a
// user reaches, the storage quotas, the login methods, access control (policies, sharing, VMS role
// names) and the audit trail (published on the queue, which may be null).
// The diagnostics of API version 3 over the older layer's domain service (the counts come from
// the configuration sync service).
std::shared_ptr<v3::DiagnosticsService> NewDiagnostics(std::shared_ptr<service::domain::Service> domains);
// The managed-domain operations of API version 3 over the older domain service (none without it).
std::shared_ptr<v3::ManagedDomainsService> NewManagedDomains(std::shared_ptr<service::domain::Service> older);
// The restart of a domain's security synchronisation over the older synchronisation service (none
// without it).
std::shared_ptr<v3::SynchronizationService> NewRestartSync(std::shared_ptr<service::synchronization::Service> sync);

v3::Services NewV3Services(const config::Config& cfg, const IdentityServices& identity, const UserApp& app,
                           const AccessServices& access, const log::LogMap& logs,
                           std::shared_ptr<store::Store> db);


}  // namespace zc::cloud::main
