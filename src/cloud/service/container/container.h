// The service container of the back end's older service layer: it owns every service of that
// layer with the configuration, the loggers, the metrics registry, the Redis client and the
// transaction runner, and services reach each other only through its getters.
//
// InitServices builds it once at start-up in a fixed order: the infrastructure (PostgreSQL,
// Redis when configured, service discovery unless the application type is "local"), then the
// services, the queue reactions, the built-in role scheme, the initial metric values and the
// hidden service domain. The first failure ends the build with the error of its step, and nothing
// after that step starts. Afterwards the container is shared read-only; only the queue slot may
// be swapped (under its lock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/queue_events.h"
#include "cloud/util/urlmap.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logmap.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
}
namespace zc::discovery {
class ServiceDiscovery;
}
namespace zc::metrics {
class BackendRegistry;
}
namespace zc::cron {
class CronService;
}
namespace zc::event {
class EventService;
}
namespace zc::service::queue {
class QueueService;
}
namespace zc::services::auth {
class AuthService;
}
namespace zc::services::user {
class Service;
}
namespace zc::services::otp {
class Service;
}
namespace zc::service::s2s {
class S2SService;
}
namespace zc::service::vsaasmanager {
class RODERManagerService;
}
namespace zc::zrp::registry {
class ConnServiceHTTPClient;
}
namespace zc::service::configsync {
class Service;
}
namespace zc::service::role {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::globalrole {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::service::email {
class Service;
}
namespace zc::service::notification {
class Service;
}
namespace zc::queue {
class Publisher;
}
namespace zc::model {
class AuditService;
}
namespace zc::appservices::lpr {
class AppService;
}

namespace zc::service {
namespace domain {
class Service;
class ConfigSync;
}  // namespace domain
namespace site {
class Service;
}
namespace calculator {
class CalculatorService;
}
namespace uploader {
class Service;
class MMExportFileService;
class DomainPermissions;
}
namespace backup {
class Service;
class GlobalPerms;
}
namespace synchronization {
class Service;
}
namespace face {
class Service;
}
namespace tunnel {
class Service;
}
namespace streaming {
class Service;
}
namespace device {
class Service;
}
namespace usergroups {
class Service;
}
namespace session {
class Service;
}

// The services that the queue reactions call. Each is held by the container when this build has
// it; a reaction whose service is absent is not subscribed, so its messages stay with the queue
// group for a process that can handle them.
class SiteService {
 public:
  virtual ~SiteService() = default;
  virtual Error HandleContainerOnVMSModifyStatus(model::DBContext& ctx, const model::ContainerModifyStatusEvent& e) = 0;
  virtual Error HandleDomainsVMSObjectsChange(model::DBContext& ctx, int64_t domainID) = 0;
};
class DomainService {
 public:
  virtual ~DomainService() = default;
  virtual Error HandleDomainWentOnline(model::DBContext& ctx, const model::DomainWentOnline& e) = 0;
  virtual Error HandleDomainNodeWentOffline(model::DBContext& ctx, const model::DomainNodeWentOffline& e) = 0;
};
class SynchronizationService {
 public:
  virtual ~SynchronizationService() = default;
  virtual Error SynchronizeSecurityWithDomain(model::DBContext& ctx, const model::Domain& domain) = 0;
  virtual Error SynchronizeFacesWithDomain(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) = 0;
  virtual Error SynchronizeLPRWithDomain(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) = 0;
};
// The mobile-device side of notifications: registrations and the push ignore list.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Deletes the mobile-device registration with that push token.
  virtual Error DeleteUserDeviceByToken(model::DBContext& ctx, const std::string& token) = 0;
  // Stores the key with value "ignore" in the ignore list ("ignoreList", Redis or memory) for
  // the configured time; "failed save key: %s with error: %w".
  virtual Error HandleAddMobileDevicesToIgnoreList(model::DBContext& ctx,
                                                   const model::AddMobileDeviceToIgnoreListEvent& e) = 0;
};
// VMS alerts turned into notices for the subscribed users.
class VMSEventService {
 public:
  virtual ~VMSEventService() = default;
  virtual Error HandleVMSEvent(model::DBContext& ctx, const model::EventsVMS& e) = 0;
};


// Built first and handed back beside the container.
struct InfrastructureServices {
  std::shared_ptr<store::Store> PGStore;                          // always present
  redis::ClientPtr RedisCli;                                      // null without Redis settings
  std::shared_ptr<discovery::ServiceDiscovery> ServiceDiscovery;  // null in application type "local"
};

class ServicesContext {
 public:
  ServicesContext(cloud::config::Config cfg, log::LogMap logs, redis::ClientPtr redis, std::shared_ptr<store::Store> db);
  // Stops what runs handlers that reach into the services (StopRunners) before they go.
  ~ServicesContext();

  // Stops, in this order, the queue's listening, the cron manager (which gives up its leader lock,
  // so that another process takes the lead at once), the in-process event bus and the sites' and
  // the tunnel's clean-ups; the services stay usable for requests still under way. Runs once; the
  // orderly stop of the process calls it before the process exits, the destructor in any case.
  void StopRunners();

  // A fresh request context on ctx (the background context without one) with the "backendLogs"
  // logger, for work that runs without a request.
  std::shared_ptr<model::DBContext> CreateContext(std::optional<Context> ctx = std::nullopt) const;

  const cloud::config::Config& Config() const { return cfg_; }
  const log::LogMap& LogMap() const { return logs_; }
  const util::URLMap& URLMap() const { return url_map_; }
  store::Store& TransactionService() const { return *db_; }
  const std::shared_ptr<store::Store>& Store() const { return db_; }
  const redis::ClientPtr& RedisClient() const { return redis_; }
  const std::shared_ptr<metrics::BackendRegistry>& Metrics() const { return metrics_; }
  const std::shared_ptr<cron::CronService>& CronService() const { return cron_; }
  const std::shared_ptr<event::EventService>& EventService() const { return events_; }
  std::shared_ptr<queue::QueueService> QueueService() const;
  // Publishes over the connection of the queue service in the slot at the time of the call; fails
  // "no queue connected to publish on <subject>" without one.
  std::shared_ptr<zc::queue::Publisher> QueuePublisher() const;
  const std::shared_ptr<services::auth::AuthService>& AuthService() const { return auth_; }
  const std::shared_ptr<services::user::Service>& UserService() const { return user_; }
  const std::shared_ptr<services::otp::Service>& OtpService() const { return otp_; }
  const std::shared_ptr<s2s::S2SService>& S2SService() const { return s2s_; }
  // The hosting manager's client (RODERManagerAddr).
  const std::shared_ptr<vsaasmanager::RODERManagerService>& RODERManagerService() const { return roder_manager_; }
  // The tunnel servers' connection registry: a fixed address (ZRPServerAddr) in application type
  // "local", else found by service discovery.
  const std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient>& ZRPConnections() const { return zrp_conns_; }
  // The tunnel-connection service: the domains' live connections, the choice of one, and the
  // operations run on VMS servers and device bridges through them.
  const std::shared_ptr<tunnel::Service>& ZRPService() const { return zrp_; }
  // Access control: the domain role service and the global and domain permission checks.
  const std::shared_ptr<role::Service>& RoleService() const { return role_; }
  const std::shared_ptr<services::globalperms::Service>& GlobalPermsService() const { return global_perms_; }
  const std::shared_ptr<services::globalrole::Service>& GlobalRoleService() const { return global_role_; }
  const std::shared_ptr<services::domainperms::Service>& DomainPermsService() const { return domain_perms_; }
  // The queue reactions' side of the site service (the site service itself unless a caller set
  // another), and the site service.
  const std::shared_ptr<service::SiteService>& SiteService() const { return site_; }
  const std::shared_ptr<site::Service>& Sites() const { return sites_; }
  // The platform calculator's client (PlatformCalculatorAddr).
  const std::shared_ptr<calculator::CalculatorService>& CalculatorService() const { return calculator_; }
  const std::shared_ptr<service::DomainService>& DomainService() const { return domain_; }
  // The older domain service itself (DomainService() holds it too unless a caller set another).
  const std::shared_ptr<domain::Service>& Domains() const { return domains_; }
  // The audit records of the older layer's services ("zd.reroz.audit" when audit mode is on).
  const std::shared_ptr<model::AuditService>& AuditService() const { return audit_; }
  const std::shared_ptr<service::SynchronizationService>& SynchronizationService() const { return sync_; }
  // The synchronisation service itself (SynchronizationService() holds it too unless a caller set
  // another): security pushes to the domains' VMS and the nudges to pull faces and plate lists.
  const std::shared_ptr<synchronization::Service>& Synchronizations() const { return synchronization_; }
  const std::shared_ptr<service::NotificationService>& NotificationService() const { return notification_; }
  const std::shared_ptr<service::VMSEventService>& VMSEventService() const { return vms_events_; }
  // The e-mail service (account, access, file and domain mails).
  const std::shared_ptr<email::Service>& EmailService() const { return email_; }
  // The upload facade (stored files, their quotas and links, the expired-files jobs), which the
  // newer layer shares.
  const std::shared_ptr<uploader::Service>& Uploader() const { return uploader_; }
  // The media files VMS servers export, with their shared links.
  const std::shared_ptr<uploader::MMExportFileService>& MMExportFileService() const { return mm_export_; }
  // Backups of domains' VMS servers, their tasks, retention and schedule.
  const std::shared_ptr<backup::Service>& BackupService() const { return backup_; }
  // The whole notification service (pushes, registrations, VMS alerts); the two slots above
  // hold it too unless a caller set others.
  const std::shared_ptr<notification::Service>& Notifications() const { return notifications_; }
  // Users' streaming keys and the media server's check of a publisher's key.
  const std::shared_ptr<streaming::Service>& StreamingService() const { return streaming_; }
  // The tunnel devices: their login, binds to VMS domains, records and maintenance.
  const std::shared_ptr<device::Service>& DeviceService() const { return devices_; }
  // Face lists, their faces with the photos in the file store, and their bindings; it announces
  // the domains whose VMS servers must pull their faces on "reroz.domain.needfacesync".
  const std::shared_ptr<face::Service>& FaceService() const { return faces_; }
  // Plate lists, their numbers and bindings, with the older layer's rules over the one
  // implementation of the plate-list operations; its start registers the expiry of numbers (the
  // newer layer's plate-list service alone handles the user and domain-node events).
  const std::shared_ptr<appservices::lpr::AppService>& LPRService() const { return lpr_; }
  // User groups and their members as the group operations change them.
  const std::shared_ptr<usergroups::Service>& UserGroupsService() const { return user_groups_; }
  // The older layer's session rules (the web-session limit at password login, the sessions-closing
  // mail, the pages of a user's sessions) over the identity core's sessions; absent without the
  // identity services.
  const std::shared_ptr<session::Service>& SessionService() const { return sessions_; }

  // Hooks that swap a service before the container is shared. The Replace forms give back a
  // function that puts the former service back.
  void SetQueueService(std::shared_ptr<queue::QueueService> q);
  // Writes the slot, then subscribes the reactions on the new queue service.
  Error SetQueueServiceAndSubscribe(std::shared_ptr<queue::QueueService> q);
  std::function<void()> ReplaceQueueService(std::shared_ptr<queue::QueueService> q);
  std::function<void()> ReplaceAuthService(std::shared_ptr<services::auth::AuthService> s);
  void SetIdentityServices(std::shared_ptr<services::auth::AuthService> auth, std::shared_ptr<services::user::Service> user,
                           std::shared_ptr<services::otp::Service> otp);
  void SetRODERManagerService(std::shared_ptr<vsaasmanager::RODERManagerService> s) { roder_manager_ = std::move(s); }
  void SetZRPConnections(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> c) { zrp_conns_ = std::move(c); }
  std::function<void()> ReplaceZRPService(std::shared_ptr<tunnel::Service> s);
  void SetSiteService(std::shared_ptr<service::SiteService> s) { site_ = std::move(s); }
  // The configuration sync client whose object counts the site service asks (the container's own
  // unless a caller set another); read at each call.
  void SetConfigSync(std::shared_ptr<domain::ConfigSync> c) { config_sync_ = std::move(c); }
  const std::shared_ptr<domain::ConfigSync>& ConfigSync() const { return config_sync_; }
  void SetDomainService(std::shared_ptr<service::DomainService> s) { domain_ = std::move(s); }
  void SetSynchronizationService(std::shared_ptr<service::SynchronizationService> s) { sync_ = std::move(s); }
  void SetNotificationService(std::shared_ptr<service::NotificationService> s) { notification_ = std::move(s); }
  void SetVMSEventService(std::shared_ptr<service::VMSEventService> s) { vms_events_ = std::move(s); }

 private:
  friend class Builder;
  cloud::config::Config cfg_;
  log::LogMap logs_;
  redis::ClientPtr redis_;
  std::shared_ptr<store::Store> db_;
  util::URLMap url_map_;
  std::shared_ptr<metrics::BackendRegistry> metrics_;
  std::shared_ptr<cron::CronService> cron_;
  std::shared_ptr<event::EventService> events_;
  mutable std::shared_mutex mu_change_service_;  // guards queue_ only
  std::once_flag runners_stopped_;
  std::shared_ptr<queue::QueueService> queue_;
  std::shared_ptr<services::auth::AuthService> auth_;
  std::shared_ptr<services::user::Service> user_;
  std::shared_ptr<services::otp::Service> otp_;
  std::shared_ptr<s2s::S2SService> s2s_;
  std::shared_ptr<vsaasmanager::RODERManagerService> roder_manager_;
  std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> zrp_conns_;
  std::shared_ptr<tunnel::Service> zrp_;
  std::shared_ptr<role::Service> role_;
  std::shared_ptr<services::globalperms::Service> global_perms_;
  std::shared_ptr<services::globalrole::Service> global_role_;
  std::shared_ptr<services::domainperms::Service> domain_perms_;
  std::shared_ptr<service::SiteService> site_;
  std::shared_ptr<site::Service> sites_;
  std::shared_ptr<calculator::CalculatorService> calculator_;
  std::shared_ptr<domain::ConfigSync> config_sync_;
  std::shared_ptr<service::DomainService> domain_;
  std::shared_ptr<domain::Service> domains_;
  std::shared_ptr<model::AuditService> audit_;
  std::shared_ptr<service::SynchronizationService> sync_;
  std::shared_ptr<synchronization::Service> synchronization_;
  std::shared_ptr<service::NotificationService> notification_;
  std::shared_ptr<service::VMSEventService> vms_events_;
  std::shared_ptr<email::Service> email_;
  std::shared_ptr<uploader::Service> uploader_;
  std::shared_ptr<uploader::MMExportFileService> mm_export_;
  std::shared_ptr<backup::Service> backup_;
  std::shared_ptr<notification::Service> notifications_;
  std::shared_ptr<streaming::Service> streaming_;
  std::shared_ptr<device::Service> devices_;
  std::shared_ptr<face::Service> faces_;
  std::shared_ptr<appservices::lpr::AppService> lpr_;
  std::shared_ptr<usergroups::Service> user_groups_;
  std::shared_ptr<session::Service> sessions_;
  // The configuration sync service's client (built in every layer; its calls fail while the
  // service is unreachable).
  std::shared_ptr<configsync::Service> configsync_;
};

struct InitOptions {
  // The process context: waiting for the database ends with it.
  Context ctx;
  // Opens the PostgreSQL store ("failed init postgres store: ..."); tests replace it.
  std::function<Result<std::shared_ptr<store::Store>>(const cloud::config::Config&, const log::Logger&, const Context&)>
      open_store;
  // Told the name of each step as it begins (the start-up journal).
  std::function<void(std::string_view step)> on_step;
  // The identity services (auth, user, one-time codes) put into the container; its error ends
  // the build ("failed init auth service: ..." or the like).
  std::function<Error(ServicesContext&)> build_identity;
  // Called with the built container just before the queue reactions are subscribed: a caller
  // may set services of its own there (tests set stand-ins).
  std::function<void(ServicesContext&)> before_subscribe;
  // The user groups (and what else start-up migrates), in the role-scheme step's transaction
  // after the domain role scheme.
  std::function<Error(model::DBContext&)> migrate_roles;
};

// The steps this build leaves out of the older layer's build order (services of other parts of
// the system that are not built here), in that order.
const std::vector<std::string>& NotBuiltServices();

// Builds the infrastructure and the container. Errors, each wrapping its cause: "failed init infra
// services: ..." ("failed init postgres store", "failed init redis client", "failed init service
// discovery"), "failed init app services: ..." (a service's own step, the cron manager's "failed
// init cron manager" first, the queue's "failed init queue" last), "failed subscribe to events: ...",
// "failed create roles: ..." (around "failed migrate domain role scheme: ..." or the hook's error),
// "failed initial metrics values: ...".
Result<std::pair<std::shared_ptr<ServicesContext>, InfrastructureServices>> InitServices(
    const cloud::config::Config& cfg, const log::LogMap& logs, InitOptions opts);

// The rights the exported-media service asks for ("useManualExport", "deleteMediaFiles" in a
// file's domain) and those the backup service asks for (global), over access control's checks.
std::shared_ptr<uploader::DomainPermissions> ExportRightsOf(std::shared_ptr<services::domainperms::Service> perms);
std::shared_ptr<backup::GlobalPerms> BackupRightsOf(std::shared_ptr<services::globalperms::Service> perms);

// Subscribes the queue reactions on the container's queue service, in their order; the first
// registration that fails ends it with its error.
Error subscribeToEvents(ServicesContext& sc);

}  // namespace zc::service
