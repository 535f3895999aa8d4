#include "cloud/handler/v3/identity_world.h"

#include <gtest/gtest.h>

#include "cloud/appservices/domains/neighbours.h"
#include "cloud/appservices/domains/service.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/neighbours.h"
#include "cloud/appservices/lpr/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/services/lpr/service.h"
#include "cloud/appservices/user/service.h"
#include "cloud/main/layer.h"
#include "cloud/main/startup.h"
#include "cloud/store/postgres/init.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/configsync/client/client.h"
#include "cloud/service/face/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/service/backup/service.h"
#include "cloud/service/calculator/service.h"
#include "cloud/service/container/container.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/device/service.h"
#include "cloud/services/devices/service.h"
#include "cloud/service/uploader/mmexport.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/configsync/service.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/email/service.h"
#include "cloud/service/uploader/links.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/util/locker/locker.h"
#include "cloud/service/event/event.h"
#include "cloud/service/notification/neighbours.h"
#include "cloud/service/notification/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/service.h"
#include "cloud/service/streaming/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/service/role/neighbours.h"
#include "cloud/service/role/service.h"
#include "cloud/service/usergroups/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/logmap.h"

namespace zc::v3::testing {

// The queue of a world without a queue server: every publication is refused, so that what must be
// announced fails clearly.
class NoQueue final : public queue::Publisher {
 public:
  // Both strings are ignored. Services that get this object hold a publisher they can call, so a
  // publication ends in an ordinary Error and not in a null dereference.
  Error PublishEventJSON(const Context&, std::string_view, std::string_view) override {
    return NewError("no queue in this world");
  }
};

// A domain without VMS servers: backups of it find nothing to copy.
class NoNodes final : public service::backup::Nodes {
 public:
  // An empty NodeConns is a success, not an error: a caller looping over it makes zero passes and
  // has no connection to hand to the methods below.
  Result<model::NodeConns> ListZrpDomainConnectionsGroupByNodes(model::DBContext&, int64_t) override {
    return model::NodeConns{};
  }
  // This method and the two after it take a connection, which the list above does not supply. A
  // call that gets here brought its connection from elsewhere, and the error shows it.
  Result<model::NodeBackupInfo> MakeBackup(model::DBContext&, const model::ConnectionInfo&) override {
    return Fail(NewError("no tunnel in this world"));
  }
  Result<Piece> PartialDownloadBackup(model::DBContext&, const model::ConnectionInfo&, int64_t, int64_t) override {
    return Fail(NewError("no tunnel in this world"));
  }
  Error RestoreBackup(model::DBContext&, const model::ConnectionInfo&, const std::string&, const model::NodeBackupInfo&,
                      std::string) override {
    return NewError("no tunnel in this world");
  }
};

// The site service's neighbours in this world: the permission checks alone; what needs the others
// (domains, the queue, the hosting manager) fails naming them.
class PermsOnlySiteNeighbours final : public service::site::Neighbours {
 public:
  // Shares ownership of the permission service, so this object may outlive the local variables of
  // Build.
  explicit PermsOnlySiteNeighbours(std::shared_ptr<services::domainperms::Service> perms) : perms_(std::move(perms)) {}
  std::shared_ptr<service::domain::Service> Domains() const override { return nullptr; }
  std::shared_ptr<services::domainperms::Service> DomainPerms() const override { return perms_; }
  // Null although Build does create a calculator: the site service is built before it and is not
  // given it later. A test that needs prices through sites has to change this getter and that
  // order.
  std::shared_ptr<service::calculator::CalculatorService> Calculator() const override { return nullptr; }
  std::shared_ptr<service::queue::QueueService> Queue() const override { return nullptr; }
  std::shared_ptr<model::AuditService> Audit() const override { return nullptr; }
  std::shared_ptr<services::auth::Service> Auth() const override { return nullptr; }
  std::shared_ptr<service::email::Service> Email() const override { return nullptr; }
  std::shared_ptr<service::domain::ConfigSync> ConfigSync() const override { return nullptr; }
  std::shared_ptr<service::vsaasmanager::RODERManagerService> HostingManager() const override { return nullptr; }
  std::shared_ptr<event::EventService> Events() const override { return nullptr; }
  std::shared_ptr<service::site::DeviceBinds> Devices() const override { return nullptr; }
  std::shared_ptr<service::site::SecurityAudits> Sync() const override { return nullptr; }
  // Each call makes a new context over a default Context, so nothing set on one carries over to
  // the next.
  std::shared_ptr<model::DBContext> CreateContext() const override { return appcontext::NewAppContext(Context()); }

 private:
  std::shared_ptr<services::domainperms::Service> perms_;
};

// The security synchronisation's permission check: the global permissions.
class GlobalPermChecks final : public service::synchronization::PermChecks {
 public:
  explicit GlobalPermChecks(std::shared_ptr<services::globalperms::Service> perms) : perms_(std::move(perms)) {}
  // Adapts the permission service to the interface the synchronisation takes. The arguments and
  // the resulting Error pass through unchanged, so its verdicts match those of the other services
  // that share access.GlobalPerms.
  Error CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) override {
    return perms_->CheckPerm(ctx, user, perm);
  }

 private:
  std::shared_ptr<services::globalperms::Service> perms_;
};

// Owns the services for as long as the world lives. IdentityWorld holds it through a unique_ptr,
// which can only delete a complete type, so the destructor must stay defined after this struct.
struct IdentityWorld::Parts {
  cloud::main::UserApp app;
  cloud::main::AccessServices access;
  std::shared_ptr<cron::CronService> cron;
  std::shared_ptr<service::uploader::Service> files;
  std::shared_ptr<service::uploader::MMExportFileService> exports;
  std::shared_ptr<service::backup::Service> backups;
  std::shared_ptr<services::configsync::Service> config_sync;
  std::shared_ptr<service::site::Service> sites;
  std::shared_ptr<service::calculator::CalculatorService> calculator;
  std::shared_ptr<service::notification::Service> notifications;
  std::shared_ptr<service::streaming::Service> streaming;
  std::shared_ptr<appservices::domains::AppService> domains;
  // Filled late in Build, after the device service that reads it. That service looks this field up
  // at each call through a lambda, so the field must keep its place in Parts.
  std::shared_ptr<service::domain::Service> older_domains;
  std::shared_ptr<service::synchronization::Service> synchronization;
  std::shared_ptr<appservices::lpr::AppService> plates;
  // Kept because Services() builds the user API settings from the store after Build's own local
  // handle is gone.
  std::shared_ptr<store::Store> db;
  std::shared_ptr<service::device::Service> devices;
  std::shared_ptr<service::face::Service> faces;
};

// The gtest ASSERT macros return from the enclosing function, which compiles only where the return
// type is void and not in a constructor, hence the separate Build. The members are initialised
// before the body runs, so Build can already use the database URL and write to parts_.
IdentityWorld::IdentityWorld() : db_(store::Migrations()), parts_(std::make_unique<Parts>()) { Build(); }

// Results are asserted before they are dereferenced, and that order must hold for new steps too. A
// failed assertion leaves Build only, not the constructor: if the streaming service fails, for
// example, sites and calculator are set while devices, domains, plates and faces stay null.
void IdentityWorld::Build() {
  cloud::config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  // The value has to be valid hex: 64 digits, which decode to 32 bytes.
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  cfg.Db().URL = db_.URL();
  // A reference into cfg, so the assignments below change cfg itself. They must come before the
  // services are built from it. The five token secrets differ from each other, so code that picks
  // the wrong one for a token kind cannot pass by coincidence.
  auto& a = cfg.Auth();
  a.LoginPassword = true;
  a.AccessTokenSecret = "access-secret-access-secret-access-1";
  a.RefreshTokenSecret = "refresh-secret-refresh-secret-refresh";
  a.DomainTokenSecret = "domain-secret-domain-secret-domain-12";
  a.DeviceTokenSecret = "device-secret-device-secret-device-12";
  a.ShareTokenSecret = "share-secret-share-secret-share-12345";
  // An access token lives 1 hour and a refresh token 24, so a test that needs an expired token
  // cannot simply wait for one.
  a.AccessTokenTTL.Value = std::chrono::hours(1);
  a.RefreshTokenTTL.Value = std::chrono::hours(24);
  a.Mode2FA = "email";
  auto logs = log::InitLogs("fatal", "", "test");
  auto db = cloud::main::OpenStore(cfg, logs.BackendLogs());
  ASSERT_TRUE(db) << db.error().Message();
  auto identity = cloud::main::NewIdentityServices(cfg, logs, *db, nullptr, nullptr, metrics::InitBackendMetrics());
  ASSERT_TRUE(identity) << identity.error().Message();
  auto cron = cron::Service::New("test", cron::NewPQStore(*db), {cron::WithLogger(logs.BackendLogs())});
  ASSERT_TRUE(cron) << cron.error().Message();
  // Start returns an Error that converts to true on failure, so ASSERT_FALSE is the success check
  // here, the reverse of the ASSERT_TRUE used for results. The scheduler is running before any
  // service receives it.
  ASSERT_FALSE((*cron)->Start());
  // The event service passed here has a bus of its own. The role and backup services below get
  // separate ones too, so an event published by one of them does not reach listeners on another's
  // bus.
  auto app = cloud::main::NewUserApp(cfg, *identity, logs, *db, nullptr, nullptr, *cron,
                                     std::make_shared<event::Service>(std::make_shared<event::Bus>()));
  ASSERT_TRUE(app) << app.error().Message();
  parts_->app = std::move(*app);

  // Access control as the older layer's container builds it, with the neighbours it lacks served
  // by the store.
  auto& access = parts_->access;
  // Global permissions come first because the domain permissions and the global roles are built on
  // them. The later services receive these same shared objects and therefore judge a caller alike.
  auto global = services::globalperms::Service::New({.Store = *db});
  ASSERT_TRUE(global) << global.error().Message();
  access.GlobalPerms = *global;
  auto domain = services::domainperms::Service::New({.Store = *db, .GlobalPerms = access.GlobalPerms});
  ASSERT_TRUE(domain) << domain.error().Message();
  access.DomainPerms = *domain;
  auto globalRoles = services::globalrole::Service::New({.Store = *db, .Perms = access.GlobalPerms});
  ASSERT_TRUE(globalRoles) << globalRoles.error().Message();
  access.GlobalRoles = *globalRoles;
  // The role service and its neighbours refer to each other. The cycle is closed in three steps:
  // create the neighbours, build the service from the parameters they fill in, then give them the
  // finished service.
  auto neighbours = service::role::NewStoreNeighbours(cfg, *db, nullptr);
  service::role::Service::Params p;
  p.Cfg = cfg;
  p.Store = *db;
  p.BackendLog = logs.BackendLogs();
  p.GlobalPerms = access.GlobalPerms;
  p.DomainPerms = access.DomainPerms;
  p.Events = std::make_shared<event::Service>(std::make_shared<event::Bus>());
  // Has to run before p is moved into the role service below; after that move p must not be used
  // again.
  neighbours.Fill(p);
  auto roles = service::role::Service::NewRoleService(std::move(p));
  ASSERT_TRUE(roles) << roles.error().Message();
  access.Roles = *roles;
  // Completes the cycle. Until this call the neighbours have no role service to refer to, so it
  // belongs directly after the assertion on roles.
  neighbours.SetRoleService(access.Roles);

  // Exported media and backups over an upload facade without an upload service, and the
  // configuration sync service's client of an address nothing answers at: their operations
  // answer (the stand-in tokens' users hold no right), though no file moves.
  parts_->cron = *cron;
  // This one facade is shared by the exports, backups, plate lists and face lists. They copy the
  // pointer when they are built, so parts_->files must be set before any of them.
  auto files = service::uploader::Service::New({.Cfg = {.BasePath = "http://cloud.example"}, .Store = *db,
                                                .Log = logs.BackendLogs()});
  ASSERT_TRUE(files) << files.error().Message();
  parts_->files = *files;
  auto exports = service::uploader::MMExportFileService::New(
      {.Files = parts_->files, .Store = *db, .Perms = service::ExportRightsOf(access.DomainPerms)});
  ASSERT_TRUE(exports) << exports.error().Message();
  parts_->exports = *exports;
  // The locker keeps its locks in this process's memory, so it does not exclude a backup started
  // by another process on the same database. The scheduler passed here is already started.
  auto backups = service::backup::Service::New({.Store = *db,
                                                .Files = parts_->files,
                                                .Nodes = std::make_shared<NoNodes>(),
                                                .Perms = service::BackupRightsOf(access.GlobalPerms),
                                                .Events = std::make_shared<event::Service>(std::make_shared<event::Bus>()),
                                                .Cron = parts_->cron,
                                                .Locker = util::NewInMemoryLocker(util::kDomainBackupsLockerTTL),
                                                .Log = logs.BackendLogs()});
  ASSERT_TRUE(backups) << backups.error().Message();
  parts_->backups = *backups;
  // Port 1 on the loopback address keeps calls on this machine. Creating the client still has to
  // succeed, as the assertion demands; only a call through it is expected to fail.
  auto client = zc::configsync::client::NewConfigSyncService("127.0.0.1:1");
  ASSERT_TRUE(client) << client.error().Message();
  parts_->config_sync = std::make_shared<services::configsync::Service>(*client, access.DomainPerms);

  // Sites behind the permission checks, a platform calculator at an address nothing answers at, and
  // the notification service over the store without a queue: their operations answer.
  parts_->sites = std::make_shared<service::site::Service>(
      *db, std::make_shared<PermsOnlySiteNeighbours>(access.DomainPerms));
  // A copy, so the calculator address set on it stays out of cfg. The domain and plate services,
  // configured from cfg further down, do not see that address.
  cloud::config::Config calc_cfg = cfg;
  calc_cfg.App().PlatformCalculatorAddr = "127.0.0.1:1";
  calc_cfg.App().PlatformCalculatorScheme = "http";
  auto calc = service::calculator::Service::NewCalculatorService(calc_cfg, nullptr);
  ASSERT_TRUE(calc) << calc.error().Message();
  parts_->calculator = *calc;
  // Copied for the same reason as calc_cfg. The token secret again has to be valid hex, 64 digits
  // for 32 bytes, and differs from the sensitive data key.
  cloud::config::Config push_cfg = cfg;
  push_cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'b');
  auto notes = service::notification::Service::New(
      {.cfg = push_cfg,
       .store = *db,
       .log = logs.BackendLogs(),
       .neighbours = service::notification::NewStoreNeighbours({.store = *db, .queue = [] { return nullptr; }})});
  ASSERT_TRUE(notes) << notes.error().Message();
  parts_->notifications = *notes;
  // The streaming keys, with a media server that is not there.
  auto streaming = service::streaming::Service::New(
      {.Store = *db, .GlobalPerms = parts_->access.GlobalPerms, .Settings = {.ServerAddress = "127.0.0.1:1"}});
  ASSERT_TRUE(streaming) << streaming.error().Message();
  parts_->streaming = *streaming;

  // The device service over the store, the permission checks and the older domain service (built
  // below), without the site or tunnel services: the stand-in callers hold no right, so every
  // operation that would reach those refuses them first.
  auto device_logs = services::devices::Service::New({.Store = *db});
  ASSERT_TRUE(device_logs) << device_logs.error().Message();
  // Neighbours are given as functions, which allows one that does not exist yet. Domains reads
  // parts->older_domains when called: null if called now, the finished service once Build has set
  // it. It captures a plain pointer to Parts, so the device service may only be used while the
  // world lives. The permission and auth lambdas capture shared pointers by value and do not
  // depend on Build's locals.
  parts_->devices = std::make_shared<service::device::Service>(service::device::Neighbours{
      .Store = *db,
      .Domains = [parts = parts_.get()] { return parts->older_domains; },
      .GlobalPerms = [p = access.GlobalPerms] { return p; },
      .DomainPerms = [p = access.DomainPerms] { return p; },
      .Sites = [] { return std::shared_ptr<service::site::Service>(); },
      .HostingManager = [] { return std::shared_ptr<service::vsaasmanager::RODERManagerService>(); },
      .Tunnel = [] { return std::shared_ptr<service::tunnel::Service>(); },
      .Auth = [a = identity->Auth] { return std::shared_ptr<services::auth::Service>(a); },
      .Shared = *device_logs,
      .InternalAddr = "backend:8000",
      .PlaceholderCredential = "admin"});

  // The domain application service over the store, without a queue, a tunnel or sites: its
  // operations answer (the stand-in tokens' users hold no right, so they are refused).
  auto shared_cfg = std::make_shared<const cloud::config::Config>(cfg);
  // One refusing publisher serves the domain neighbours, the mail service, the synchronisation and
  // the plate lists. The notification service differs: its queue function returns null.
  auto queue = std::make_shared<NoQueue>();
  // Unlike the separate event services above, this one is shared: the domain neighbours, the older
  // domain service and the plate lists publish on the same bus.
  auto events = std::make_shared<event::Service>(std::make_shared<event::Bus>());
  auto n = appservices::domains::NewNeighbours(*db, queue, events, nullptr, nullptr);
  auto domains = services::domain::Service::New({.Cfg = shared_cfg, .Store = *db});
  ASSERT_TRUE(domains) << domains.error().Message();
  auto domain_roles = services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = *db});
  ASSERT_TRUE(domain_roles) << domain_roles.error().Message();
  auto containers = services::containers::Service::New(*db);
  ASSERT_TRUE(containers) << containers.error().Message();
  auto ctx = appcontext::NewAppContext(Context(), logs.BackendLogs());
  auto mails = services::email::Service::New(
      *ctx, {.Cfg = cfg, .Logger = logs.BackendLogs(), .Store = *db, .URLMap = util::URLMap{}, .Queue = queue});
  ASSERT_TRUE(mails) << mails.error().Message();
  // Combines three sources: the store-backed neighbours in n, the identity services, and the
  // access control built above. The audit service is the user application's own, so that
  // application must exist first. The links object gets the same access token secret as the
  // identity services; changing one alone would make them disagree.
  auto domain_app = appservices::domains::AppService::New(
      {.Cfg = shared_cfg,
       .Logger = std::make_shared<log::Logger>(logs.BackendLogs()),
       .Transactor = n.Transactor,
       .AuditService = parts_->app.Audit,
       .InternalQueueService = n.Events,
       .QueueService = n.Queue,
       .StorageService = n.Storage,
       .Metrics = metrics::InitBackendMetrics(),
       .AuthBLService = identity->Auth,
       .UserBLService = identity->User,
       .DomainBLService = *domains,
       .EmailBLService = *mails,
       .LPRBLService = n.LPR,
       .DeviceBLService = n.Devices,
       .ZrpBLService = n.Zrp,
       .GlobalRolesBLService = access.GlobalRoles,
       .GlobalPermsBLService = access.GlobalPerms,
       .DomainPermsBLService = access.DomainPerms,
       .DomainRoleBLService = *domain_roles,
       .DomainSyncBLService = n.DomainSync,
       .ContainerBLService = *containers,
       .UploaderBLService = std::make_shared<service::uploader::Quotas>(*db, 0),
       .UploaderLinks = std::make_shared<service::uploader::Links>(*db, "", cfg.Auth().AccessTokenSecret)});
  ASSERT_TRUE(domain_app) << domain_app.error().Message();
  parts_->domains = *domain_app;

  // The older domain service behind the managed-domain switch and creation, and the security
  // synchronisation behind its restart, without sites, a tunnel or a queue: they answer (the
  // stand-in tokens' users hold no right, so they are refused).
  parts_->older_domains = service::domain::Service::New({.Cfg = cfg,
                                                         .Log = logs.BackendLogs(),
                                                         .Store = *db,
                                                         .GlobalPerms = access.GlobalPerms,
                                                         .DomainPerms = access.DomainPerms,
                                                         .GlobalRoles = access.GlobalRoles,
                                                         .Auth = identity->Auth,
                                                         .Users = identity->User,
                                                         .Events = events});
  // One synchronisation serves four users: the plate lists, the face lists, and both the restart
  // and the version entries in Services(). It must therefore be created before the plates and
  // faces.
  parts_->synchronization = std::make_shared<service::synchronization::Service>(service::synchronization::Params{
      .Store = *db,
      .Tunnel = [] { return std::shared_ptr<service::tunnel::Service>(); },
      .Perms = std::make_shared<GlobalPermChecks>(access.GlobalPerms),
      .Publisher = queue,
      .Log = logs.BackendLogs()});
  // The plate lists over the store, the versions the VMS servers report (the synchronisation above)
  // and the upload facade's file records, without a queue: their operations answer.
  parts_->db = *db;
  auto plate_data = services::lpr::Service::New({.Config = &cfg, .Store = *db});
  ASSERT_TRUE(plate_data) << plate_data.error().Message();
  // Reuses the domain service and the configuration snapshot made for the domain application, so
  // both applications work on the same settings and rows. The synchronisation, queue and file
  // facade are wrapped in adapters because this service takes its own interfaces for them.
  auto plates = appservices::lpr::AppService::New({.Config = shared_cfg,
                                                   .Logger = std::make_shared<log::Logger>(logs.BackendLogs()),
                                                   .Transactor = appservices::infrastructure::NewStoreTransactor(*db),
                                                   .Cron = parts_->cron,
                                                   .AuditService = parts_->app.Audit,
                                                   .InternalQueueService = events,
                                                   .QueueService = appservices::lpr::NewQueue(queue),
                                                   .LPRBLService = *plate_data,
                                                   .DomainBLService = *domains,
                                                   .RoleBLService = access.Roles,
                                                   .GlobalPermsBLService = access.GlobalPerms,
                                                   .DomainPermsBLService = access.DomainPerms,
                                                   .SyncBLService = appservices::lpr::NewSync(parts_->synchronization),
                                                   .UploaderBLService = appservices::lpr::NewUploader(parts_->files)});
  ASSERT_TRUE(plates) << plates.error().Message();
  parts_->plates = *plates;

  // Face lists over the upload facade without an upload service, announcing nowhere.
  auto faces = service::face::Service::New(
      {.Store = *db,
       .GlobalPerms = access.GlobalPerms,
       .DomainPerms = access.DomainPerms,
       .Files = parts_->files,
       .Sync = parts_->synchronization,
       .Announce = [](model::DBContext&, const std::vector<int64_t>&) { return Error(); },
       .Log = logs.BackendLogs()});
  ASSERT_TRUE(faces) << faces.error().Message();
  parts_->faces = *faces;
}

// The body runs before any member is destroyed, so the store and services still exist while LDAP
// syncs and backups finish; waiting later could leave them working on a closed database. The null
// tests cover a Build that stopped early: if the store did not open, both pointers are null, and
// if only the backup service failed, the syncs are still awaited.
IdentityWorld::~IdentityWorld() {
  if (parts_->app.App) parts_->app.App->WaitLdapSyncs();
  if (parts_->backups) parts_->backups->Drain();
}

// Copies shared pointers, so bundles from repeated calls refer to the same services and the same
// data. After a fatal failure in Build some entries are null, so a test should stop on that
// failure before using the bundle. The bundle should not outlive the world, since the device
// service looks into Parts.
v3::Services IdentityWorld::Services() const {
  v3::Services s;
  s.user_app = parts_->app.App;
  s.user_groups = parts_->app.Groups;
  s.roles = parts_->access.Roles;
  s.domain_perms = parts_->access.DomainPerms;
  s.global_perms = parts_->access.GlobalPerms;
  s.global_roles = parts_->access.GlobalRoles;
  s.backups = parts_->backups;
  s.mm_export = parts_->exports;
  s.config_sync = parts_->config_sync;
  s.sites = parts_->sites;
  s.calculator = parts_->calculator;
  s.notifications = parts_->notifications;
  s.streaming = parts_->streaming;
  s.devices = parts_->devices;
  s.domain_app = parts_->domains;
  // This wrapper, like those for the restart and the user API settings, is created anew at each
  // call, so compare the services behind them and not these pointers.
  s.managed_domains = cloud::main::NewManagedDomains(parts_->older_domains);
  s.synchronization = cloud::main::NewRestartSync(parts_->synchronization);
  s.lpr_app = parts_->plates;
  s.sync_versions = parts_->synchronization;
  s.user_api_settings = cloud::main::NewUserAPISettings(parts_->db);
  s.faces = parts_->faces;
  return s;
}

}  // namespace zc::v3::testing
