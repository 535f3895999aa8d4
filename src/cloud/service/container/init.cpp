/*
 * Builds the back end's older service layer in a fixed order and takes its running parts down
 * again. InitServices opens the store, Redis and discovery through Builder, fills one
 * ServicesContext slot by slot, subscribes the queue reactions and then writes roles and reads
 * counts in transactions. Because services need each other in both directions, many of them get
 * small adapters that keep a plain pointer to the container and read its slot at the call, so a
 * neighbour may be built later. Such adapters must not outlive the container, and a slot has to be
 * filled before the first call that reads it.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/service/container/container.h"
#include "cloud/appservices/domains/neighbours.h"
#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/service/calculator/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/device/service.h"
#include "cloud/service/site/neighbours.h"
#include "cloud/service/site/service.h"
#include "cloud/service/streaming/service.h"
#include "cloud/service/uploader/links.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/service/backup/service.h"
#include "cloud/service/uploader/mmexport.h"
#include "cloud/util/locker/locker.h"
#include "cloud/service/uploader/service.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/devices/service.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "cloud/service/configsync/configsync.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/email/service.h"
#include "cloud/service/face/service.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/neighbours.h"
#include "cloud/appservices/lpr/service.h"
#include "cloud/appservices/user/storeports.h"
#include "cloud/service/session/service.h"
#include "cloud/service/usergroups/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/lpr/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/rights_listener.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/service/notification/neighbours.h"
#include "cloud/service/notification/service.h"
#include "cloud/service/event/event.h"
#include "cloud/service/queue/queue.h"
#include "cloud/service/role/neighbours.h"
#include "cloud/service/role/service.h"
#include "cloud/services/rolescheme/scheme.h"
#include "cloud/service/s2s/s2s.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/service/zrp/service.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/discovery/discovery.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/redis/init_params.h"
#include "common/queue/queue.h"
#include "common/strings.h"

namespace zc::service {

// ---- the container ----

ServicesContext::ServicesContext(cloud::config::Config cfg, log::LogMap logs, redis::ClientPtr redis,
                                 std::shared_ptr<store::Store> db)
    : cfg_(std::move(cfg)), logs_(std::move(logs)), redis_(std::move(redis)), db_(std::move(db)) {}

// The body of a destructor runs before the members are destroyed, so the handlers and jobs that
// StopRunners waits for still find each service in its slot. After an explicit stop this call does
// nothing.
ServicesContext::~ServicesContext() { StopRunners(); }

void ServicesContext::StopRunners() {
  // A second caller that arrives during the stop waits here until the first one is done, so a
  // return from StopRunners means that everything has stopped. For the same reason no queue
  // handler may call it: the stop waits for that handler while the handler would wait for the
  // stop.
  std::call_once(runners_stopped_, [this] {
    // The queue reactions run on the connection's handler threads and reach into the services (a
    // security synchronisation may still be pushing to a VMS): the connection stops listening,
    // which waits for the handlers under way, before anything goes. The cron manager's tasks and
    // the site service's clean-ups and the in-process events' handlers reach back into services
    // as well: stop them next.
    if (auto q = QueueService()) {
      // QueueService() gives back a copy and has already released its lock, so the slot stays
      // readable for the handlers that this call waits for.
      if (auto conn = q->GetQueue()) conn->StopListening();
    }
    // The slot holds the interface and Stop belongs to the concrete class. The cast gives null for
    // an empty slot, which a build that failed early leaves behind, and for another
    // implementation; both are passed over.
    if (auto c = std::dynamic_pointer_cast<cron::Service>(cron_)) {
      // A failure is only logged, so the steps below still run and nothing that reaches into the
      // services is left going.
      if (Error err = c->Stop(); err) logs_.BackendLogs().WithError(err).Error("failed stop cron manager");
    }
    // The in-process events' handlers (face and plate lists, backups, sites) run on the bus's
    // workers: what is queued runs now, while every service is still there.
    if (auto e = std::dynamic_pointer_cast<event::Service>(events_)) e->GetBus().Stop();
    // Both slots can be null: when a build step fails, InitServices drops a half-filled container
    // and its destructor comes through here as well.
    if (sites_) sites_->Stop();
    if (zrp_) zrp_->Stop();
    // Last, once nothing publishes any more: what the queue keeps goes to its server while it
    // takes it, and what is left waits in the spool or is named lost.
    if (auto q = QueueService()) {
      // StopListening ended only the receiving side. The connection is kept until here so that
      // handlers, jobs and clean-ups that were finishing above could still publish.
      if (auto conn = q->GetQueue()) {
        if (Error err = conn->Disconnect()) logs_.BackendLogs().WithError(err).Error("failed disconnect queue");
      }
    }
  });
}

std::shared_ptr<model::DBContext> ServicesContext::CreateContext(std::optional<Context> ctx) const {
  return appcontext::NewAppContext(ctx ? *ctx : Context::Background(), logs_.BackendLogs());
}

// Returns a copy of the pointer made under the shared lock. The caller's copy keeps the service
// alive even when the slot is swapped right afterwards, so the lock need not be held while the
// service is used; take it once per operation instead of reading the slot twice.
std::shared_ptr<queue::QueueService> ServicesContext::QueueService() const {
  std::shared_lock lock(mu_change_service_);
  return queue_;
}

// The former service may lose its last reference while the exclusive lock is held. Its destructor
// must therefore not ask this container for the queue service, as the lock is not recursive.
void ServicesContext::SetQueueService(std::shared_ptr<queue::QueueService> q) {
  std::unique_lock lock(mu_change_service_);
  queue_ = std::move(q);
}

// The order matters because subscribeToEvents finds the queue service through the container. A
// failed subscription does not put the former service back: the new one stays in the slot.
Error ServicesContext::SetQueueServiceAndSubscribe(std::shared_ptr<queue::QueueService> q) {
  SetQueueService(std::move(q));
  return subscribeToEvents(*this);
}

// Reading the former service and writing the new one happen under one lock, so no other swap can
// fall between them. Undo nested replacements in reverse order: with A in the slot, replace by B
// and then by C; calling the first undo and then the second ends with B, not A. The returned
// function holds the container's plain pointer and must not be called after the container is gone.
std::function<void()> ServicesContext::ReplaceQueueService(std::shared_ptr<queue::QueueService> q) {
  std::unique_lock lock(mu_change_service_);
  auto former = std::exchange(queue_, std::move(q));
  return [this, former] { SetQueueService(former); };
}

// The lock guards the queue slot alone, so this swap must not run beside readers of the slot. It
// reaches those who ask for the tunnel service at each call, such as the synchronisation and
// device services. The backup service took its pointer when it was built and keeps the former one.
std::function<void()> ServicesContext::ReplaceZRPService(std::shared_ptr<tunnel::Service> s) {
  auto former = std::exchange(zrp_, std::move(s));
  return [this, former] { zrp_ = former; };
}

// As with the tunnel service, no lock is taken. Services that copied the pointer during the build,
// namely the domain service and the session service, go on with the former one; the site and
// device services read the slot at each call and see the new one.
std::function<void()> ServicesContext::ReplaceAuthService(std::shared_ptr<services::auth::AuthService> s) {
  auto former = std::exchange(auth_, std::move(s));
  return [this, former] { auth_ = former; };
}

// Overwrites all three slots together, so a null argument empties its slot. The build copies auth_
// and user_ into later services, and auth_ also decides whether the session service is built, so
// the call belongs in the identity step, before those are made.
void ServicesContext::SetIdentityServices(std::shared_ptr<services::auth::AuthService> auth,
                                          std::shared_ptr<services::user::Service> user,
                                          std::shared_ptr<services::otp::Service> otp) {
  auth_ = std::move(auth);
  user_ = std::move(user);
  otp_ = std::move(otp);
}

namespace {

// A publisher that can be handed out before a queue exists. The role, synchronisation and audit
// services receive one many steps before the connection is opened, so the connection is looked up
// at each publish. That also makes a swapped queue service take effect at once for all publishers
// already given out. Until the slot is filled, a publish fails with an error that names the
// subject.
class SlotPublisher final : public zc::queue::Publisher {
 public:
  explicit SlotPublisher(const ServicesContext* sc) : sc_(sc) {}
  Error PublishEventJSON(const Context& ctx, std::string_view subject, std::string_view json) override {
    auto q = sc_->QueueService();
    // There are two ways to have no connection: no service in the slot, or a service that holds
    // none. Both end in the same error below.
    auto conn = q ? q->GetQueue() : nullptr;
    if (!conn) return Errorf("no queue connected to publish on {}", subject);
    return conn->PublishEventJSON(ctx, subject, json);
  }
  // Keeping an event is the work of the connection, so without one the event is refused with an
  // error here and not kept anywhere.
  Error PublishEventKept(const Context& ctx, std::string_view subject, std::string_view json) override {
    auto q = sc_->QueueService();
    auto conn = q ? q->GetQueue() : nullptr;
    if (!conn) return Errorf("no queue connected to publish on {}", subject);
    return conn->PublishEventKept(ctx, subject, json);
  }

 private:
  const ServicesContext* sc_;
};

// The domain role service's access mails through the container's e-mail service, and its
// removals of push registrations through the notification service; both are built after it, so
// each call takes the service in the container's slot.
class RoleMessaging final : public role::EmailService, public role::NotificationService {
 public:
  explicit RoleMessaging(const ServicesContext* sc) : sc_(sc) {}

  Error SendGrantedAccessToDomains(model::DBContext& ctx, const model::User* assigner, const model::User& target,
                                   const std::string& roleName, const std::vector<role::AnalizedDomain>& domains) override {
    auto mails = sc_->EmailService();
    // The role service is built and started before the e-mail step, so the slot can still be empty
    // at a call. The caller then gets an error where a dereference would end the process.
    if (!mails) return NewError("no e-mail service to send the access mail");
    std::vector<model::AnalizedDomain> lines;
    lines.reserve(domains.size());
    // The two layers have separate types for the same line of the mail, so the fields are copied
    // one by one. A field added to both types reaches the mail only when it is added here too.
    for (const auto& d : domains) {
      lines.push_back({.DomainLink = d.DomainLink, .DomainName = d.DomainName, .RoleName = d.RoleName,
                       .IsRoleNew = d.IsRoleNew});
    }
    auto sent = mails->SendGrantedAccessToDomains(ctx, assigner, target, roleName, lines);
    // The role service's interface has room only for an error, so whatever else the mail service
    // reports on success is dropped. The other mail adapters here do the same.
    return sent ? Error() : sent.error();
  }
  Error SendRevokeAccessToDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& unassigner,
                                 const model::User& target, const std::string& roleName) override {
    auto mails = sc_->EmailService();
    if (!mails) return NewError("no e-mail service to send the access mail");
    auto sent = mails->SendRevokeAccessToDomain(ctx, domain, unassigner, target, roleName);
    return sent ? Error() : sent.error();
  }
  Error DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID) override {
    auto n = sc_->Notifications();
    if (!n) return NewError("no notification service to remove push registrations");
    return n->DeleteAllUserDevicesForDomain(ctx, domainID, userID);
  }
  Error DeleteAllUserDevices(model::DBContext& ctx, int64_t userID) override {
    auto n = sc_->Notifications();
    if (!n) return NewError("no notification service to remove push registrations");
    return n->DeleteAllUserDevices(ctx, userID);
  }

 private:
  const ServicesContext* sc_;
};

// The role service reaches the domain service, built after it, in the container's slot.
class LateDomains final : public role::DomainService {
 public:
  explicit LateDomains(const ServicesContext* sc) : sc_(sc) {}

  // These calls only forward, so the role service sees the domain service's own results and
  // errors. None of them tests the slot, which is filled at the "domain service" step, long after
  // the role service is built: no call may come before then.
  Result<model::Domain> FindByIDEnsureExist(model::DBContext& ctx, int64_t id) override { return d()->FindByIDEnsureExist(ctx, id); }
  Result<model::Domain> FindByID(model::DBContext& ctx, int64_t id) override { return d()->FindByID(ctx, id); }
  Result<model::Domain> GetDomainAnyByID(model::DBContext& ctx, int64_t id) override { return d()->GetDomainAnyByID(ctx, id); }
  Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx) override {
    return d()->FindServiceDomainWithCheck(ctx);
  }
  Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& ctx, int64_t domainID, int64_t userID) override {
    return d()->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(ctx, domainID, userID);
  }
  Result<std::map<int64_t, std::string>> GetDomainsTypes(model::DBContext& ctx, const std::vector<int64_t>& ids) override {
    return d()->GetDomainsTypes(ctx, ids);
  }
  Result<std::map<int64_t, role::dr::Point>> GetDomainsCoordinates(model::DBContext& ctx,
                                                             const std::vector<int64_t>& ids) override {
    return d()->GetDomainsCoordinates(ctx, ids);
  }
  Result<std::map<int64_t, role::dr::DomainLinksData>> GetDomainsLinks(model::DBContext& ctx,
                                                                 const std::vector<int64_t>& ids) override {
    return d()->GetDomainsLinks(ctx, ids);
  }

 private:
  // Built before any request runs; the role service asks nothing of domains while the container
  // is being built.
  domain::Service* d() const { return sc_->Domains().get(); }
  const ServicesContext* sc_;
};

// The domain service's status pushes through the notification service and its mails through the
// e-mail service, each taken from the container's slot at the call.
class DomainMessaging final : public domain::StatusNotifier, public domain::DomainMails {
 public:
  // One object stands for two interfaces: BuildDomainService passes the same instance as the
  // domain service's notifier and as its mail sender. That is possible because it keeps nothing
  // but the container's pointer.
  explicit DomainMessaging(const ServicesContext* sc) : sc_(sc) {}
  Error HandlerSentStatusDomainEvent(model::DBContext& ctx, const model::Domain& domain, const std::string& serverName,
                                     const std::string& eventType, Time at) override {
    auto n = sc_->Notifications();
    if (!n) return NewError("no notification service");
    return n->HandlerSentStatusDomainEvent(ctx, domain, serverName, eventType, at);
  }
  Error SendDomainEmail(model::DBContext& ctx, int64_t domainID, const std::string& subject, const std::string& body,
                        const std::vector<std::string>& recipients, const std::vector<model::Attachment>& lines,
                        int64_t limit) override {
    auto mails = sc_->EmailService();
    if (!mails) return NewError("no e-mail service to send the domain's mail");
    auto sent = mails->SendDomainEmail(ctx, domainID, subject, body, recipients, lines, limit);
    return sent ? Error() : sent.error();
  }

 private:
  const ServicesContext* sc_;
};

// The expiring-files mail of the upload facade through the container's e-mail service.
class ExpiryMails final : public uploader::ExpiryMails {
 public:
  explicit ExpiryMails(const ServicesContext* sc) : sc_(sc) {}
  Error SendFileExpirationNotification(model::DBContext& ctx, const model::User& user,
                                       const std::vector<std::string>& names, int64_t days) override {
    auto mails = sc_->EmailService();
    if (!mails) return NewError("no e-mail service to send the expiring files mail");
    auto sent = mails->SendFileExpirationNotification(ctx, user, names, days);
    return sent ? Error() : sent.error();
  }

 private:
  const ServicesContext* sc_;
};

// The domain permission check of the exported-media service.
class ExportRights final : public uploader::DomainPermissions {
 public:
  // Holds the permission service itself and has no tie to the container, so ExportRightsOf can
  // also be used with a service that no container owns.
  explicit ExportRights(std::shared_ptr<services::domainperms::Service> perms) : perms_(std::move(perms)) {}
  Error CheckPermInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user,
                          std::string_view perm) override {
    return perms_->CheckPermInDomain(ctx, domainID, user, perm);
  }

 private:
  std::shared_ptr<services::domainperms::Service> perms_;
};

// The domain's VMS servers for backups: the tunnel registry's connections and the agents' API.
// The backup service's VMS nodes, reached through the tunnel-connection service.
class BackupNodes final : public backup::Nodes {
 public:
  // Takes the service directly because the tunnel step comes before the backup step. The backup
  // service is thereby bound to the tunnel service of build time; a later ReplaceZRPService does
  // not reach it.
  explicit BackupNodes(std::shared_ptr<tunnel::Service> zrp) : zrp_(std::move(zrp)) {}
  Result<model::NodeConns> ListZrpDomainConnectionsGroupByNodes(model::DBContext& ctx, int64_t domainID) override {
    return zrp_->ListZrpDomainConnectionsGroupByNodes(ctx, domainID);
  }
  Result<model::NodeBackupInfo> MakeBackup(model::DBContext& ctx, const model::ConnectionInfo& conn) override {
    return zrp_->MakeBackup(ctx, conn);
  }
  Result<Piece> PartialDownloadBackup(model::DBContext& ctx, const model::ConnectionInfo& conn, int64_t offset,
                                      int64_t length) override {
    // The tunnel service takes offset and length before the connection, while this interface takes
    // them after it. Both are plain 64-bit integers, so the compiler would accept them swapped:
    // keep offset first.
    auto got = zrp_->PartialDownloadBackup(ctx, offset, length, conn);
    if (!got) return Fail(got.error());
    return Piece{.Bytes = std::move(got->Bytes), .More = got->More};
  }
  Error RestoreBackup(model::DBContext& ctx, const model::ConnectionInfo& conn, const std::string& type,
                      const model::NodeBackupInfo& info, std::string body) override {
    return zrp_->RestoreBackup(ctx, conn, type, info, std::move(body));
  }

 private:
  std::shared_ptr<tunnel::Service> zrp_;
};

// Narrows the global permission service to the single check that the backup service's interface
// knows, so the backup code does not depend on the permission service's type.
class BackupPerms final : public backup::GlobalPerms {
 public:
  explicit BackupPerms(std::shared_ptr<services::globalperms::Service> perms) : perms_(std::move(perms)) {}
  Error CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) override {
    return perms_->CheckPerm(ctx, user, perm);
  }

 private:
  std::shared_ptr<services::globalperms::Service> perms_;
};

// The lock of one domain's security pushes: "locker:domainSecuritySync:domain<id>".
constexpr const char* kSecuritySyncLocker = "domainSecuritySync";
// One lifetime for both forms of the lock, over Redis and in memory, so a push has the same time
// under the lock whether or not Redis is configured.
constexpr std::chrono::seconds kSecuritySyncLockerTTL{10};

// A domain that came online is synchronised whole by the synchronisation service.
class DomainSync final : public domain::Synchronization {
 public:
  explicit DomainSync(std::shared_ptr<synchronization::Service> s) : s_(std::move(s)) {}
  Error SynchronizeWithDomain(model::DBContext& ctx, int64_t domainID) override {
    return s_->SynchronizeWithDomain(ctx, domainID);
  }

 private:
  std::shared_ptr<synchronization::Service> s_;
};

// The queue reactions' calls into the synchronisation service.
class SyncReactions final : public service::SynchronizationService {
 public:
  explicit SyncReactions(std::shared_ptr<synchronization::Service> s) : s_(std::move(s)) {}
  Error SynchronizeSecurityWithDomain(model::DBContext& ctx, const model::Domain& domain) override {
    return s_->SynchronizeSecurityWithDomain(ctx, domain);
  }
  Error SynchronizeFacesWithDomain(model::DBContext& ctx, const std::vector<int64_t>& ids) override {
    return s_->SynchronizeFacesWithDomain(ctx, ids);
  }
  Error SynchronizeLPRWithDomain(model::DBContext& ctx, const std::vector<int64_t>& ids) override {
    return s_->SynchronizeLPRWithDomain(ctx, ids);
  }

 private:
  std::shared_ptr<synchronization::Service> s_;
};

// The global permission checks of the security synchronisation.
class SyncPerms final : public synchronization::PermChecks {
 public:
  explicit SyncPerms(const ServicesContext* sc) : sc_(sc) {}
  Error CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) override {
    // No test for null is needed: the permission step comes before the synchronisation service is
    // built, and its failure ends the build. The same holds for the role service that SyncRoles
    // reads.
    return sc_->GlobalPermsService()->CheckPerm(ctx, user, perm);
  }

 private:
  const ServicesContext* sc_;
};

// The role service's answers for the security synchronisation.
class SyncRoles final : public synchronization::RoleReads {
 public:
  explicit SyncRoles(const ServicesContext* sc) : sc_(sc) {}
  Result<bool> IsVMSRoleBasedOnRerozDomainRole(model::DBContext& ctx, int64_t roleNodeID,
                                               const std::string& name) override {
    return sc_->RoleService()->IsVMSRoleBasedOnRerozDomainRole(ctx, roleNodeID, name);
  }
  Result<model::domainroles::DomainVMSPerms> GetRoleVMSPermissions(model::DBContext& ctx, int64_t roleNodeID) override {
    return sc_->RoleService()->GetRoleVMSPermissions(ctx, roleNodeID);
  }

 private:
  const ServicesContext* sc_;
};

// The user service's records for the security synchronisation, taken at each call.
class SyncUsers final : public synchronization::UserReads {
 public:
  explicit SyncUsers(const ServicesContext* sc) : sc_(sc) {}
  Result<model::User> GetUserByID(model::DBContext& ctx, int64_t id) override {
    // Holding the result in a local keeps a share of the user service for the length of the call,
    // even if the slot is given another service meanwhile.
    auto u = users();
    if (!u) return Fail(u.error());
    return (*u)->GetUserByID(ctx, id);
  }
  Result<model::LdapSource> GetLdapSourceWithDecryptedPass(model::DBContext& ctx, int64_t id) override {
    auto u = users();
    if (!u) return Fail(u.error());
    return (*u)->GetLdapSourceWithDecryptedPass(ctx, id);
  }
  Result<std::string> GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID) override {
    auto u = users();
    if (!u) return Fail(u.error());
    return (*u)->GetLdapSourceVmsUID(ctx, sourceID, domainID);
  }
  Result<model::LdapUser> FindLdapExternalUser(const model::LdapSource& source, const std::string& login) override {
    auto u = users();
    if (!u) return Fail(u.error());
    return (*u)->FindLdapExternalUser(source, login);
  }

 private:
  // The user service is optional, unlike the role and permission services: a build without the
  // identity hook leaves its slot empty. The test is made here once for the reads above, which
  // turn a missing service into an error of the synchronisation.
  Result<std::shared_ptr<services::user::Service>> users() const {
    auto u = sc_->UserService();
    if (!u) return Fail(NewError("no user service to read the users of the security sync"));
    return u;
  }
  const ServicesContext* sc_;
};

// What the site service asks of its siblings, each taken from the container's slot at the call:
// several are built after it.
class SiteNeighbours final : public site::Neighbours {
 public:
  // The store is read at once, since the container has it from its construction. The domain
  // service and the hosting manager go in as functions that read the slot when called, so a
  // replacement set later is seen. The functions copy the pointer and do not refer to the
  // constructor's parameter, which is gone when they run.
  explicit SiteNeighbours(const ServicesContext* sc)
      : sc_(sc),
        devices_(std::make_shared<site::StoreDeviceBinds>(
            sc->Store(), [sc] { return sc->Domains(); }, [sc] { return sc->RODERManagerService(); })),
        sync_(std::make_shared<site::StoreSecurityAudits>(sc->Store())) {}
  std::shared_ptr<domain::Service> Domains() const override { return sc_->Domains(); }
  std::shared_ptr<services::domainperms::Service> DomainPerms() const override { return sc_->DomainPermsService(); }
  std::shared_ptr<calculator::CalculatorService> Calculator() const override { return sc_->CalculatorService(); }
  std::shared_ptr<queue::QueueService> Queue() const override { return sc_->QueueService(); }
  std::shared_ptr<model::AuditService> Audit() const override { return sc_->AuditService(); }
  // The return converts to the base class. Without the identity hook the slot is empty and the
  // answer is null.
  std::shared_ptr<services::auth::Service> Auth() const override {
    return sc_->AuthService();
  }
  std::shared_ptr<email::Service> Email() const override { return sc_->EmailService(); }
  std::shared_ptr<domain::ConfigSync> ConfigSync() const override { return sc_->ConfigSync(); }
  std::shared_ptr<vsaasmanager::RODERManagerService> HostingManager() const override {
    return sc_->RODERManagerService();
  }
  std::shared_ptr<event::EventService> Events() const override { return sc_->EventService(); }
  std::shared_ptr<site::DeviceBinds> Devices() const override { return devices_; }
  std::shared_ptr<site::SecurityAudits> Sync() const override { return sync_; }
  // Passes no context on, so the site service's own work runs on the background context and is not
  // ended by the request or start-up step that set it off.
  std::shared_ptr<model::DBContext> CreateContext() const override { return sc_->CreateContext(); }

 private:
  const ServicesContext* sc_;
  std::shared_ptr<site::DeviceBinds> devices_;
  std::shared_ptr<site::SecurityAudits> sync_;
};

// The queue reactions' calls into the site service.
class SiteReactions final : public service::SiteService {
 public:
  explicit SiteReactions(std::shared_ptr<site::Service> s) : s_(std::move(s)) {}
  Error HandleContainerOnVMSModifyStatus(model::DBContext& ctx, const model::ContainerModifyStatusEvent& e) override {
    return s_->HandleContainerOnVMSModifyStatus(ctx, e);
  }
  Error HandleDomainsVMSObjectsChange(model::DBContext& ctx, int64_t domainID) override {
    return s_->HandleDomainsVMSObjectsChange(ctx, domainID);
  }

 private:
  std::shared_ptr<site::Service> s_;
};

// The domain service's calls into the site service, built after it.
class LateSites final : public domain::Sites {
 public:
  explicit LateSites(const ServicesContext* sc) : sc_(sc) {}
  Error SwitchDomainContainers(model::DBContext& ctx, int64_t domainID, const std::string& status) override {
    auto s = sc_->Sites();
    // The domain service exists one step before the site service and two before the device
    // service. A call made in between gets an error from this test, or from the like one in
    // LateDevices.
    if (!s) return NewError("no site service to switch the domain's containers");
    return s->SwitchDomainContainers(ctx, domainID, status);
  }
  Result<std::vector<int64_t>> CreateContainers(model::DBContext& ctx, const model::User& user,
                                                const domain::ContainerParams& params) override {
    auto s = sc_->Sites();
    if (!s) return Fail(NewError("no site service to create the domain's container"));
    auto made = s->CreateNewDomainNode(ctx, user, params);
    if (!made) return Fail(made.error());
    // The domain service wants only the identifiers, which keep the order in which the site
    // service gave the containers. If none were made the list is empty, and that counts as
    // success.
    std::vector<int64_t> ids;
    for (const auto& c : *made) ids.push_back(c.ID);
    return ids;
  }

 private:
  const ServicesContext* sc_;
};

// The domain service's calls into the device service, built after it.
class LateDevices final : public domain::Devices {
 public:
  explicit LateDevices(const ServicesContext* sc) : sc_(sc) {}
  Error CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, const model::Domain& domain,
                                            const std::string& firmwareVersion) override {
    auto s = sc_->DeviceService();
    if (!s) return NewError("no device service to take the bridge's firmware report");
    return s->CompleteVideoDeviceFirmwareUpdating(ctx, domain, firmwareVersion);
  }

 private:
  const ServicesContext* sc_;
};

// The calculator's look-up of a domain through the domain service.
class CalculatorDomains final : public calculator::Domains {
 public:
  explicit CalculatorDomains(const ServicesContext* sc) : sc_(sc) {}
  Result<model::Domain> FindByIDEnsureExist(model::DBContext& ctx, int64_t id) override {
    // The calculator's client is built well before the domain service and the slot is not tested,
    // so a calculation that looks up a domain may run only once the "domain service" step is done.
    return sc_->Domains()->FindByIDEnsureExist(ctx, id);
  }

 private:
  const ServicesContext* sc_;
};

// The permission checks and ranks of the user groups, through access control's services.
class GroupChecks final : public usergroups::Checks {
 public:
  explicit GroupChecks(const ServicesContext* sc) : sc_(sc) {}
  Error CheckPerm(model::DBContext& ctx, const model::User& user, const std::string& perm) override {
    return sc_->GlobalPermsService()->CheckPerm(ctx, user, perm);
  }
  Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID) override {
    // The rank comes from the global role service, while the check above comes from the permission
    // service; both are filled long before the user groups are built.
    return sc_->GlobalRoleService()->GetUserRoleRank(ctx, userID);
  }

 private:
  const ServicesContext* sc_;
};

}  // namespace

// ExportRights is local to this source file, so this function is the one way for other code to get
// it.
std::shared_ptr<uploader::DomainPermissions> ExportRightsOf(std::shared_ptr<services::domainperms::Service> perms) {
  return std::make_shared<ExportRights>(std::move(perms));
}

std::shared_ptr<backup::GlobalPerms> BackupRightsOf(std::shared_ptr<services::globalperms::Service> perms) {
  return std::make_shared<BackupPerms>(std::move(perms));
}

// Each call makes a new publisher. They hold no state besides the container's pointer, so it does
// not matter how many are in use or when they were made.
std::shared_ptr<zc::queue::Publisher> ServicesContext::QueuePublisher() const {
  return std::make_shared<SlotPublisher>(this);
}

// ---- the build ----

const std::vector<std::string>& NotBuiltServices() {
  // The list is empty: no step is named as left out. It is a function-local static so that the
  // returned reference stays valid for the whole run.
  static const std::vector<std::string> names;
  return names;
}

// Carries the build from step to step and, as a friend of the container, writes its slots
// directly. It only refers to the configuration, the loggers and the options, so it must not
// outlive the InitServices call that made it. A step that fails returns at once and leaves the
// slots filled so far; the container's destructor stops what already runs. The numbers in the step
// comments are labels and do not give the running order, which is the order of the code.
class Builder {
 public:
  Builder(const cloud::config::Config& cfg, const log::LogMap& logs, InitOptions& opts)
      : cfg_(cfg), logs_(logs), opts_(opts) {}

  void Step(std::string_view name) {
    // The hook is told before the work begins, so after a failed build the last name it received
    // is the step that was under way.
    if (opts_.on_step) opts_.on_step(name);
  }

  // Discovery comes last because it is given the Redis client. When a later part fails, the local
  // result goes out of scope and gives up its shares of what was opened before it.
  Result<InfrastructureServices> Infrastructure() {
    InfrastructureServices infra;
    const auto& app = cfg_.App();
    Step("postgres store");
    // A missing opener is reported with the same prefix that the opener puts on its own errors, so
    // callers see one form of failure for this step. The opener's own error is passed on unchanged
    // below.
    if (!opts_.open_store) return Fail(Errorf("failed init postgres store: {}", NewError("no store opener")));
    auto db = opts_.open_store(cfg_, logs_.BackendLogs(), opts_.ctx);  // "failed init postgres store: ..."
    if (!db) return Fail(db.error());
    infra.PGStore = std::move(*db);

    // Redis is optional. Without it RedisCli stays null, and later steps act on that: the
    // security-push and backup locks become in-memory locks, and the cron manager gets no Redis
    // leadership. A Redis that is configured but cannot be set up does end the build.
    if (redis::Configured(app, cfg_.RateLimit().RedisAddr)) {
      Step("redis client");
      const int64_t pool = cfg_.RateLimit().RedisPoolSize;
      // A pool size of zero or less means 5 connections: a setting of 0 gives 5, a setting of 20
      // gives 20.
      auto p = redis::ParamsFromApp(app, cfg_.RateLimit().RedisAddr, pool > 0 ? static_cast<int>(pool) : 5);
      auto client = redis::InitRedisClient(opts_.ctx, p);
      if (!client) return Fail(Errorf("failed init redis client: {}", client.error()));
      infra.RedisCli = *client;
    }

    if (!app.IsLocalAppType()) {
      Step("service discovery");
      auto sd = discovery::NewServiceDiscovery(app.ConsulAddress, infra.RedisCli, logs_.BackendLogs());
      if (!sd) return Fail(Errorf("failed init service discovery: {}", sd.error()));
      infra.ServiceDiscovery = *sd;
    }
    return infra;
  }

  // Fills the container from top to bottom. Many constructors copy a slot's pointer as it is at
  // that moment, so a step may be moved up only if it uses no slot filled by the steps it passes,
  // other than through an adapter or function that reads the slot later. The compiler does not
  // check this: a slot read too early is simply null.
  Error ServiceLayer(ServicesContext& sc, const InfrastructureServices& infra) {
    const auto& app = cfg_.App();
    // 1. The cron manager first: the services' start steps register their jobs on it.
    Step("cron manager");
    if (Error err = CronManager(sc, infra)) return Errorf("failed init cron manager: {}", err);
    // 2. The default limits of new domains.
    Step("default domain limits");
    // These defaults belong to the process and not to the container, so building a second
    // container in the same process overwrites them. They are set before any service that could
    // create a domain exists.
    model::DefaultMMSize = app.MmSize;
    model::DefaultEmailLimit = 100;
    model::DefaultEventLimit = static_cast<int>(app.EventLimit);
    // 3. The link builder.
    Step("url map");
    // Must be set before the e-mail and domain services are built, as both take a copy of it.
    sc.url_map_ = util::URLMap{.BasePath = app.BasePath};
    // 6. The event bus, before the start steps that subscribe to it.
    Step("event bus");
    // StopRunners finds the bus by casting the slot to event::Service. An implementation of
    // another type put here would not be stopped before the services go.
    sc.events_ = std::make_shared<event::Service>(
        std::make_shared<event::Bus>(event::Bus::Options{.logger = logs_.BackendLogs()}));
    // 25 and 5. Access control: the permission checks, which hold no state, then the domain role
    // service that takes them, after the bus it announces tree changes on; its start puts the
    // expired-policy job on the cron manager.
    // 9 (its registry client). The tunnel connections' registry, which the role service and the
    // federation targets ask.
    Step("tunnel connection registry");
    sc.zrp_conns_ =
        zc::zrp::registry::ConnServiceHTTPClient::New(app.AppType, app.ZRPServerAddr, infra.ServiceDiscovery, app.InternalAPIToken);
    // 9. The tunnel-connection service over that registry; its start subscribes the unbinding of
    // deleted domains' VMS and the requests for new connections on the bus.
    Step("tunnel service");
    // Helpers differ in who names the failed step. This one, the permission, role, upload,
    // plate-list and face helpers put the prefix on themselves, so their errors go up as they are.
    // The e-mail, notification, backup and domain helpers return the bare cause and are wrapped at
    // the call; doing both would double the prefix.
    if (Error err = TunnelService(sc)) return err;
    Step("permission services");
    if (Error err = PermissionServices(sc)) return err;
    Step("role service");
    if (Error err = RoleService(sc)) return err;
    // 12. The platform calculator's client.
    Step("price-calculator client");
    {
      auto calc = calculator::Service::NewCalculatorService(cfg_, std::make_shared<CalculatorDomains>(&sc));
      if (!calc) return Errorf("failed init calculator service: {}", calc.error());
      sc.calculator_ = *calc;
    }
    // 16. The hosting manager's client.
    Step("hosting-manager client");
    {
      auto manager = vsaasmanager::Client::NewRODERManagerClient(app.RODERManagerAddr);
      if (!manager) return Errorf("failed init vsaasmanager client service: {}", manager.error());
      sc.roder_manager_ = *manager;
    }
    // 18. The streaming keys, with the media server's client, over the permission checks.
    Step("streaming service");
    {
      auto streaming = streaming::Service::New({.Store = sc.db_,
                                                .GlobalPerms = sc.global_perms_,
                                                .BasePath = app.BasePath,
                                                .Settings = cfg_.Streaming(),
                                                .Log = logs_.BackendLogs()});
      if (!streaming) return Errorf("failed init streaming service: {}", streaming.error());
      sc.streaming_ = *streaming;
    }
    // 26. The metrics registry, before the services that count into it at construction.
    Step("metrics registry");
    sc.metrics_ = metrics::InitBackendMetrics();
    // 19 and 22. The identity services (auth, user, one-time codes).
    if (opts_.build_identity) {
      Step("identity services");
      // The hook gets a container with the slots above filled and those below still empty. Without
      // a hook the auth, user and one-time code slots stay null: the domain service is then built
      // with null identity services, the security synchronisation answers user reads with an
      // error, and no session service is made.
      if (Error err = opts_.build_identity(sc)) return err;
    }
    // 9. The configuration sync service's client: object counts for the domain service, group
    // names of cameras for the VMS alerts.
    Step("configuration sync client");
    {
      auto cs = configsync::NewConfigSyncService(app.ConfigSyncAddr, app.InternalAPIToken);
      if (!cs) return Errorf("failed init configsync service: {}", cs.error());
      sc.configsync_ = *cs;
      // One client in two slots. The domain and notification services are given configsync_
      // directly, while the site service reads config_sync_ at each call. SetConfigSync therefore
      // changes what the site service asks and leaves the other two as they were.
      sc.config_sync_ = sc.configsync_;
    }
    // 20. The e-mail service, with the addresses no mail goes to.
    Step("e-mail service");
    if (Error err = BuildEmailService(sc)) return Errorf("failed init email service: {}", err);
    // 21. The notification service: pushes, mobile-device registrations with the push ignore
    // list, VMS alerts by e-mail and SMS.
    Step("notification service");
    if (Error err = BuildNotificationService(sc)) return Errorf("failed init notification service: {}", err);
    // 11. The upload facade, its expired-files jobs on the running cron manager.
    Step("upload facade");
    if (Error err = BuildUploader(sc)) return err;
    // 1 and 32. The audit records, then the domain service, once the services it calls are there.
    Step("audit service");
    {
      // The queue is opened only near the end of the build. The publisher looks for it at each
      // use, so the audit service can be made now, ahead of the exported-media, backup, domain,
      // plate-list and user-groups services that take it.
      auto audit = appservices::audit::AuditManager::New(app.AuditMode, sc.QueuePublisher(), logs_.BackendLogs());
      if (!audit) return Errorf("failed init audit service: {}", audit.error());
      sc.audit_ = *audit;
    }
    // 12. The exported media files, over the upload facade.
    Step("exported-media service");
    {
      using namespace std::chrono_literals;
      auto built = uploader::MMExportFileService::New(
          {.Files = sc.uploader_,
           .Store = sc.db_,
           .Perms = ExportRightsOf(sc.domain_perms_),
           .Audit = sc.audit_,
           .WrongPasswords = util::InitRateBlockerOnFloatingTime(sc.redis_, logs_.BackendLogs(),
                                                                 "sharedFileLinkPasswords", true, 10, 10min, 10min),
           .BasePath = app.BasePath,
           .KeepMMExportFilePeriodDays = cfg_.Uploader().KeepMMExportFilePeriod,
           .KeepManualExportFilePeriodDays = cfg_.Uploader().KeepManualExportFilePeriod});
      if (!built) return Errorf("failed init mmexport file service: {}", built.error());
      sc.mm_export_ = *built;
    }
    // 4. The backups of the domains' VMS servers, their tasks on the event bus and their schedule.
    Step("backup service");
    if (Error err = BuildBackupService(sc)) return Errorf("failed init backup service: {}", err);
    // The synchronisation of the domains' VMS servers, which the domain service's online handler
    // and the queue reactions call.
    Step("synchronisation service");
    // This step has no error to report, but its place matters: the domain, plate-list and face
    // services copy the pointer when they are built and would receive null if it came after them.
    BuildSynchronizationService(sc);
    Step("domain service");
    if (Error err = BuildDomainService(sc, infra)) return Errorf("failed init domain service: {}", err);
    // 5. The site service, with its clean-up of deleted domains on the event bus.
    Step("site service");
    {
      auto sites = std::make_shared<site::Service>(sc.db_, std::make_shared<SiteNeighbours>(&sc));
      // The service is started before it goes into its slot. If the start fails, sites_ stays null
      // and StopRunners does not call Stop on it.
      if (Error err = sites->StartSubServices()) return Errorf("failed start site sub services: {}", err);
      sc.sites_ = sites;
      // A reaction target that a caller has already set is kept. Sites() and SiteService() can
      // therefore lead to different objects, and only the latter follows the caller's choice.
      if (!sc.site_) sc.site_ = std::make_shared<SiteReactions>(sites);
    }
    // 31. The device service: tunnel devices, their binds, records and maintenance.
    Step("device service");
    {
      auto shared = services::devices::Service::New({.Store = sc.db_, .Redis = sc.redis_});
      if (!shared) return Errorf("failed init device service: {}", shared.error());
      // The functions below copy this pointer, so they stay valid after this block ends and for as
      // long as the container lives. They read the slot at each call, which is how the device
      // service sees a tunnel or auth service replaced later.
      const ServicesContext* c = &sc;
      sc.devices_ = std::make_shared<device::Service>(device::Neighbours{
          .Store = sc.db_,
          .Domains = [c] { return c->Domains(); },
          .GlobalPerms = [c] { return c->GlobalPermsService(); },
          .DomainPerms = [c] { return c->DomainPermsService(); },
          .Sites = [c] { return c->Sites(); },
          .HostingManager = [c] { return c->RODERManagerService(); },
          .Tunnel = [c] { return c->ZRPService(); },
          .Auth = [c] { return std::shared_ptr<services::auth::Service>(c->AuthService()); },
          .Shared = *shared,
          .InternalAddr = app.InternalAddr,
          .PlaceholderCredential = app.TunnelDeviceCredential,
          .AnnounceAccessEnded = [c](model::DBContext& ctx, const std::vector<int64_t>& users, int64_t domainID) -> Error {
            auto q = c->QueueService();
            if (!q) return Errorf("no queue connected to publish on {}", zc::queue::model::PolicyChangeSubject);
            // Names the users together with the one domain they lost. For users 7 and 9 and domain
            // 42 it publishes a single event that carries both users and the domain list {42}.
            return q->PublishDomainPolicyChangedEvent(ctx, zc::queue::model::AccessEndedEvent(users, {domainID}));
          }});
    }
    // 10. The plate lists with the older layer's rules; its start registers the expiry of numbers.
    Step("plate-list service");
    if (Error err = BuildLPRService(sc)) return err;
    // 17. The user groups, over access control's checks and the audit records.
    Step("user-groups service");
    sc.user_groups_ = std::make_shared<usergroups::Service>(std::make_shared<store::UserPQStore>(*sc.db_),
                                                            std::make_shared<GroupChecks>(&sc), sc.audit_);
    // 7. The face lists, their clean-up of deleted users and domain nodes and the node moves on
    // the event bus.
    Step("face service");
    if (Error err = BuildFaceService(sc)) return err;
    // 29. The session rules over the identity core's sessions, when the identity services are
    // built.
    if (sc.auth_) {
      Step("session service");
      // Of these neighbours only the user groups and the mails are used; the sessions themselves
      // come from the auth service, whose presence the condition above has established.
      auto n = appservices::user::NewStoreNeighbours(cfg_, sc.db_, sc.QueuePublisher(), logs_.BackendLogs());
      sc.sessions_ = std::make_shared<session::Service>(sc.auth_, n.UsersGroups, n.Email, sc.db_);
    }
    // 30. The queue service: the one connection of the back end.
    Step("queue service");
    // Opening has three outcomes: an error ends the build, a null queue means that none is
    // configured, and otherwise the connection goes into the queue service below.
    auto q = queue::OpenQueue(cfg_, logs_.BackendLogs());
    if (!q) return q.error();  // "failed init queue: ..."
    // A user whose global rights narrowed keeps none of the tunnel's answers they shaped: the
    // change names his users and no domain, a bounded number of users per message.
    store::OnGlobalRightsNarrowed(*sc.db_, [c = static_cast<const ServicesContext*>(&sc)](
                                               model::DBContext& ctx, const std::vector<int64_t>& users) {
      // The queue is looked up when rights change, not when the hook is registered, so a swapped
      // queue service is used. The hook returns nothing, so without a queue service the change
      // passes with no message and no error.
      auto queue = c->QueueService();
      if (!queue) return;
      constexpr size_t kPerMessage = 1000;
      // The list is cut into parts of at most 1000 users. With 2500 users, at takes the values 0,
      // 1000 and 2000 and the parts hold 1000, 1000 and 500; the min keeps the last part inside
      // the list. An empty list publishes nothing.
      for (size_t at = 0; at < users.size(); at += kPerMessage) {
        std::vector<int64_t> part(users.begin() + at, users.begin() + std::min(users.size(), at + kPerMessage));
        // A part that cannot be published is logged and the loop goes on, so one failure does not
        // hold back the message for the remaining users.
        if (auto err = queue->PublishDomainPolicyChangedEvent(ctx, zc::queue::model::AccessEndedEvent(std::move(part), {}))) {
          ctx.Log().WithError(err).Error("failed publish the end of the access given by global rights");
        }
      }
    });
    if (*q) {
      // Filling the slot starts no reaction. InitServices subscribes them after the whole layer
      // stands and the before_subscribe hook has run.
      sc.queue_ = std::make_shared<queue::Service>(std::move(*q), sc.metrics_);
    } else {
      // Having no queue is allowed and the build goes on. The slot stays null, so InitServices
      // skips the subscriptions, and each attempt to publish through QueuePublisher gives its "no
      // queue connected" error.
      logs_.BackendLogs().Warn(
          "no queue is configured (ZARNEXCLOUD_JETSTREAM_URLS, ZARNEXCLOUD_QUEUE_URL): queue reactions are not "
          "subscribed and messages cannot be published");
    }
    // 33. Service-to-service support.
    Step("s2s service");
    // Receives the container itself, so it may reach any service, and is made last, when the slots
    // this build fills are filled.
    sc.s2s_ = std::make_shared<s2s::Service>(&sc, sc.db_);
    return Error();
  }

  Error BuildDomainService(ServicesContext& sc, const InfrastructureServices& infra) {
    const auto& app = cfg_.App();
    // A second agent client with the same arguments as the one in TunnelService. A change to those
    // arguments most likely belongs in both places.
    auto agents = std::make_shared<zrpagent::httpclient::Client>(
        app.OTelTraceEnable, zrpagent::httpclient::Client::kMaxListBytes, nullptr, app.InternalAPIToken);
    auto n = appservices::domains::NewNeighbours(sc.db_, sc.QueuePublisher(), sc.events_, sc.zrp_conns_, std::move(agents));
    auto containers = services::containers::Service::New(sc.db_);
    if (!containers) return containers.error();
    auto messaging = std::make_shared<DomainMessaging>(&sc);
    // The shared links and quotas are taken from the upload facade right here, so the upload step
    // must have succeeded before. The synchronisation is wrapped only when it exists, since a
    // wrapper around null would fail at its first call.
    domain::Neighbours others{
        .Sync = sc.synchronization_ ? std::make_shared<DomainSync>(sc.synchronization_) : nullptr,
        .Notifications = messaging,
        .ConfigSync = sc.configsync_,
        .Mails = messaging,
        .Files = sc.uploader_->SharedLinks(),
        .Quotas = sc.uploader_->SharedQuotas(),
        .LPR = n.LPR,
        .DeviceBinds = n.Devices,
        .Storage = n.Storage,
        .Containers = *containers};
    // The site and device services are built after this one, so the domain service gets wrappers
    // that find them in their slots when called.
    others.Sites = std::make_shared<LateSites>(&sc);
    others.Devices = std::make_shared<LateDevices>(&sc);
    // The pointers are copied as they are now. Auth and Users are null without the identity hook,
    // Redis without its settings and Discovery in a local installation. A later ReplaceAuthService
    // does not change what the domain service holds.
    sc.domains_ = domain::Service::New({.Cfg = cfg_,
                                        .Log = logs_.BackendLogs(),
                                        .Store = sc.db_,
                                        .Redis = sc.redis_,
                                        .Discovery = infra.ServiceDiscovery,
                                        .URLMap = sc.url_map_,
                                        .Roles = sc.role_,
                                        .GlobalPerms = sc.global_perms_,
                                        .DomainPerms = sc.domain_perms_,
                                        .GlobalRoles = sc.global_role_,
                                        .Auth = sc.auth_,
                                        .Users = sc.user_,
                                        .Zrp = n.Zrp,
                                        .Queue = n.Queue,
                                        .Events = sc.events_,
                                        .Audit = sc.audit_,
                                        .Metrics = sc.metrics_,
                                        .Others = std::move(others)});
    // domains_ always gets the real service, while the slot for the queue reactions is filled only
    // if no caller has claimed it. Code that needs the real service must go through Domains().
    if (!sc.domain_) sc.domain_ = sc.domains_;
    return Error();
  }

  // The one implementation of the plate-list operations, with the older layer's rules.
  Error BuildLPRService(ServicesContext& sc) {
    // The copy is made once and shared by the three services below. The first receives only a
    // plain pointer to it, which does not keep it alive; the other two receive the shared pointer.
    auto shared_cfg = std::make_shared<const cloud::config::Config>(cfg_);
    auto data = services::lpr::Service::New({.Config = shared_cfg.get(), .Store = sc.db_});
    if (!data) return Errorf("failed init lpr service: {}", data.error());
    auto domains = services::domain::Service::New({.Cfg = shared_cfg, .Store = sc.db_});
    if (!domains) return Errorf("failed init lpr service: {}", domains.error());
    // The plate-list service wants the concrete audit manager, while the slot holds the interface.
    // The cast gives null if the slot ever holds another implementation, and this function does
    // not test for that.
    auto audit = std::dynamic_pointer_cast<appservices::audit::AuditManager>(sc.audit_);
    auto built = appservices::lpr::AppService::New(
        {.Config = shared_cfg,
         .Logger = std::make_shared<log::Logger>(logs_.BackendLogs()),
         .Transactor = appservices::infrastructure::NewStoreTransactor(sc.db_),
         .Cron = sc.cron_,
         .AuditService = std::move(audit),
         .InternalQueueService = sc.events_,
         .QueueService = appservices::lpr::NewQueue(sc.QueuePublisher()),
         .LPRBLService = *data,
         .DomainBLService = *domains,
         .RoleBLService = sc.role_,
         .GlobalPermsBLService = sc.global_perms_,
         .DomainPermsBLService = sc.domain_perms_,
         .SyncBLService = sc.synchronization_ ? appservices::lpr::NewSync(sc.synchronization_) : nullptr,
         .UploaderBLService = sc.uploader_ ? appservices::lpr::NewUploader(sc.uploader_) : nullptr,
         .Redis = sc.redis_,
         .OlderLayer = true});
    if (!built) return Errorf("failed init lpr service: {}", built.error());
    // The start registers the expiry job, so the cron manager must already be in its slot. The
    // service is stored only after a successful start; until then lpr_ stays null.
    if (Error err = (*built)->Start()) return Errorf("failed start lpr sub services: {}", err);
    sc.lpr_ = *built;
    return Error();
  }

  Error BuildFaceService(ServicesContext& sc) {
    const ServicesContext* c = &sc;
    auto built = face::Service::New(
        {.Store = sc.db_,
         .GlobalPerms = sc.global_perms_,
         .DomainPerms = sc.domain_perms_,
         .Files = sc.uploader_,
         .Sync = sc.synchronization_,
         .Announce = [c](model::DBContext& ctx, const std::vector<int64_t>& ids) -> Error {
           auto q = c->QueueService();
           // Face changes can be announced only once the queue step has filled the slot. Before
           // that, or with no queue configured, the face service gets this error back and the
           // nudge is not sent.
           if (!q) return Errorf("no queue connected to publish on {}", queue::kNeedFaceSyncSubject);
           return q->PublishDomainNeedFaceSynchronization(ctx, ids);
         },
         .Events = sc.events_,
         .Log = logs_.BackendLogs()});
    if (!built) return Errorf("failed init face service: {}", built.error());
    // The start subscribes handlers on the event bus, which therefore has to exist by now. As with
    // the plate lists, the slot is filled only when the start succeeds.
    if (Error err = (*built)->StartSubServices()) return Errorf("failed start face sub services: {}", err);
    sc.faces_ = *built;
    return Error();
  }

  void BuildSynchronizationService(ServicesContext& sc) {
    // Pushes of one domain wait for each other, across the processes that share the Redis.
    std::shared_ptr<util::Locker> locker;
    if (sc.redis_) {
      locker = util::NewRedisLocker(sc.redis_, kSecuritySyncLocker, kSecuritySyncLockerTTL);
    } else {
      // Without Redis the lock is known to this process alone: two pushes of one domain wait for
      // each other here, but not for a push from another process.
      locker = util::NewInMemoryLocker(kSecuritySyncLockerTTL);
    }
    // The metrics registry is copied, so its step must come first. The tunnel service is read
    // through a function at each push, which lets ReplaceZRPService take effect here. The role,
    // user and permission adapters read their slots at each call too.
    sc.synchronization_ = std::make_shared<synchronization::Service>(synchronization::Params{
        .Store = sc.db_,
        .Tunnel = [c = &sc] { return c->ZRPService(); },
        .Roles = std::make_shared<SyncRoles>(&sc),
        .Users = std::make_shared<SyncUsers>(&sc),
        .PushMutex = std::make_shared<util::DistributedMutex>(std::move(locker)),
        .Perms = std::make_shared<SyncPerms>(&sc),
        .Publisher = sc.QueuePublisher(),
        .Metrics = sc.metrics_,
        .Log = logs_.BackendLogs()});
    // Keeps a target that a caller has set, as the site and domain slots do. synchronization_
    // still holds the real service, which the domain, plate-list and face services use in either
    // case.
    if (!sc.sync_) sc.sync_ = std::make_shared<SyncReactions>(sc.synchronization_);
  }

  Error BuildUploader(ServicesContext& sc) {
    const auto& app = cfg_.App();
    const auto& files = cfg_.Uploader();
    // If no signing secret of its own is set, the upload facade signs with the secret of the
    // access tokens. In that setup a change of the token secret also changes how the upload facade
    // signs.
    auto built = uploader::Service::New(
        {.Cfg = {.BasePath = app.BasePath,
                 .UploaderAddress = app.UploaderAddress,
                 .SignSecret = files.SignSecret.empty() ? cfg_.Auth().AccessTokenSecret : files.SignSecret,
                 .UserDailyStorageQuota = app.UserDailyStorageQuota,
                 .PartialFilesTTLHours = files.PartialFilesTTLHours,
                 .ExpiredFilesCleanPeriodHours = files.ExpiredFilesCleanPeriodHours,
                 .ExpiringFilesNotifierRunningTime = files.ExpiringFilesNotifierRunningTime,
                 .ManualExportEnabled = app.UserPermissionDomainManualExport,
                 .StoredFileRemovalRetry = files.StoredFileRemovalRetry},
         .Store = sc.db_,
         .Log = logs_.BackendLogs()});
    if (!built) return Errorf("failed init uploader service: {}", built.error());
    sc.uploader_ = *built;
    // The cron manager is dereferenced, so it has to be in its slot; it is running already, and
    // the jobs join it at once. The mails go through an adapter that asks the container for the
    // e-mail service whenever it has something to send.
    if (Error err = sc.uploader_->StartSubServices(*sc.cron_, std::make_shared<ExpiryMails>(&sc))) {
      return Errorf("failed start uploader sub services: {}", err);
    }
    return Error();
  }

  Error BuildBackupService(ServicesContext& sc) {
    std::shared_ptr<util::Locker> locker;
    if (sc.redis_) {
      // The name and the lifetime of the lock come from shared constants, so other code that uses
      // the same constants over the same Redis meets the same lock. The in-memory form below
      // covers this process only.
      locker = util::NewRedisLocker(sc.redis_, util::kDomainBackupsLocker, util::kDomainBackupsLockerTTL);
    } else {
      locker = util::NewInMemoryLocker(util::kDomainBackupsLockerTTL);
    }
    // The upload facade, tunnel service, event bus, cron manager and audit records are copied
    // here, which is why the backup step follows all of their steps.
    auto built = backup::Service::New(
        {.Store = sc.db_,
         .Files = sc.uploader_,
         .Nodes = std::make_shared<BackupNodes>(sc.zrp_),
         .Perms = BackupRightsOf(sc.global_perms_),
         .Events = sc.events_,
         .Cron = sc.cron_,
         .Audit = sc.audit_,
         .Locker = std::move(locker),
         .DomainTypes = cfg_.App().DomainTypesForBackups,
         .Log = logs_.BackendLogs()});
    if (!built) return built.error();
    sc.backup_ = *built;
    // The error goes up without a prefix, since the caller adds the one for the backup service to
    // both this failure and a failed construction.
    return sc.backup_->StartSubServices();
  }

  Error TunnelService(ServicesContext& sc) {
    const auto& app = cfg_.App();
    const ServicesContext* c = &sc;
    // The service is in its slot before it starts. If the start fails half-way, StopRunners still
    // finds it and stops whatever had begun.
    sc.zrp_ = std::make_shared<tunnel::Service>(tunnel::Service::Params{
        .Registry = sc.zrp_conns_,
        .Agents = std::make_shared<zrpagent::httpclient::Client>(
            app.OTelTraceEnable, zrpagent::httpclient::Client::kMaxListBytes, nullptr, app.InternalAPIToken),
        .Bridges = std::make_shared<zrpagent::httpclient::BridgeClient>(),
        .Events = sc.events_,
        .CreateContext = [c](const Context& ctx) { return c->CreateContext(ctx); },
        .Limits = {.MaxHighLoadedRequestsCount = app.ZrpMaxHighLoadedRequestsCount,
                   .AgentPoolSize = app.ZrpAgentPoolSize}});
    // The start subscribes to events, so the bus has to be made before this helper is called.
    if (Error err = sc.zrp_->StartSubServices()) return Errorf("failed start zrp sub services: {}", err);
    return Error();
  }

  Error PermissionServices(ServicesContext& sc) {
    auto global = services::globalperms::Service::New({.Store = sc.db_});
    if (!global) return Errorf("failed init global perms service: {}", global.error());
    sc.global_perms_ = *global;
    // The domain checks are built over the global ones, hence the order of the two.
    auto domain = services::domainperms::Service::New({.Store = sc.db_, .GlobalPerms = sc.global_perms_});
    if (!domain) return Errorf("failed init domain perms service: {}", domain.error());
    sc.domain_perms_ = *domain;
    // The global roles of the role scheme that RoleSchemeName names, written at start.
    auto roles = services::globalrole::Service::New(
        {.Store = sc.db_,
         .Perms = sc.global_perms_,
         .BuiltInRoles = services::rolescheme::NewGlobalRoleScheme(cfg_.App().RoleSchemeName).Roles,
         .AppType = cfg_.App().AppType});
    if (!roles) return Errorf("failed init global role service: {}", roles.error());
    // The built-in global roles are only handed over in this step. They are migrated later by
    // MigrateRoleSchemeIfNeeded, inside the role-scheme transaction of InitServices.
    sc.global_role_ = *roles;
    return Error();
  }

  Error RoleService(ServicesContext& sc) {
    // The neighbours not built here are served over the store, the queue and the mail templates.
    auto neighbours = role::NewStoreNeighbours(
        cfg_, sc.db_, sc.QueuePublisher(), sc.zrp_conns_);
    auto messaging = std::make_shared<RoleMessaging>(&sc);
    // Replaces some of the store-backed neighbours with adapters that lead to the container's own
    // services. This has to come before Fill, which carries the neighbours into the parameters.
    neighbours.Domains = std::make_shared<LateDomains>(&sc);
    neighbours.Email = messaging;
    neighbours.Notifications = messaging;
    role::Service::Params p;
    p.Cfg = cfg_;
    p.Store = sc.db_;
    p.Redis = sc.redis_;
    p.BackendLog = logs_.BackendLogs();
    p.GlobalPerms = sc.global_perms_;
    p.DomainPerms = sc.domain_perms_;
    p.Events = sc.events_;
    p.Cron = role::NewCronLeaderJobs(sc.cron_);
    neighbours.Fill(p);
    auto roles = role::Service::NewRoleService(std::move(p));
    if (!roles) return Errorf("failed init role service: {}", roles.error());
    sc.role_ = *roles;
    // The role service and its neighbours need each other. The circle is closed in two moves: the
    // service is built with neighbours that do not know it yet, and they are told of it now. This
    // comes before the start, so no started job meets a neighbour without its role service.
    neighbours.SetRoleService(sc.role_);
    if (Error err = sc.role_->StartSubServices()) return Errorf("failed start role sub services: {}", err);
    return Error();
  }

  Error BuildEmailService(ServicesContext& sc) {
    // This context exists for the construction only and is given up when the function returns. It
    // is derived from the process context, so a stop during start-up reaches the work done in New.
    auto ctx = sc.CreateContext(opts_.ctx);
    const ServicesContext* c = &sc;
    // The queue goes in as a function because it is opened many steps later; the link builder, by
    // contrast, is copied and must be set already.
    auto built = email::Service::New(*ctx, {.cfg = cfg_,
                                            .urlMap = sc.url_map_,
                                            .redis = sc.redis_,
                                            .store = sc.db_,
                                            .users = email::NewStoreUsers(sc.db_),
                                            .queue = [c] { return c->QueueService(); },
                                            .log = logs_.BackendLogs()});
    if (!built) return built.error();
    sc.email_ = *built;
    return Error();
  }

  Error BuildNotificationService(ServicesContext& sc) {
    const ServicesContext* c = &sc;
    // User, e-mail, queue and role services are looked up at each call, so they may be missing now
    // or be replaced later. The configuration sync client is copied and stays the one the
    // container built.
    auto neighbours = notification::NewStoreNeighbours(
        {.store = sc.db_,
         .userService = [c] { return c->UserService(); },
         .email = [c] { return c->EmailService(); },
         .queue = [c] { return c->QueueService(); },
         .assignDefaultRole = [c](model::DBContext& ctx, Time t, const model::Domain& d, const model::User& u) {
           auto roles = c->RoleService();
           if (!roles) return NewError("no role service to give the domain's default role");
           return roles->AssignDefaultRole(ctx, t, d, u);
         },
         .createUserNode = [c](model::DBContext& ctx, const model::User& u) -> Error {
           auto roles = c->RoleService();
           if (!roles) return NewError("no role service to make the user's node");
           auto node = roles->CreateUserUserNode(ctx, u, nullptr);
           // Only success or failure matters to the notification service, so the created node
           // itself is dropped.
           return node ? Error() : node.error();
         },
         .configsync = sc.configsync_});
    auto built = notification::Service::New(
        {.cfg = cfg_, .store = sc.db_, .redis = sc.redis_, .log = logs_.BackendLogs(), .neighbours = neighbours});
    if (!built) return built.error();
    // One object fills three slots: the full service and the two narrow targets of the queue
    // reactions. Unlike the site, domain and synchronisation targets, these are overwritten
    // without a test, so a caller that wants its own must set it after this step, for example in
    // before_subscribe.
    sc.notifications_ = *built;
    sc.notification_ = *built;
    sc.vms_events_ = *built;
    return Error();
  }

  Error CronManager(ServicesContext& sc, const InfrastructureServices& infra) {
    std::vector<cron::Option> options{
        cron::WithLogger(logs_.BackendLogs().WithField("forServiceId", std::string("backend")))};
    // Leadership over Redis needs both conditions. A local installation goes without it even when
    // Redis is configured, and any other type goes without it when Redis is not.
    if (!cfg_.App().IsLocalAppType() && infra.RedisCli) {
      options.push_back(cron::WithRedisLeadershipWinner(infra.RedisCli));
    }
    auto manager = cron::Service::New("backend", cron::NewPQStore(infra.PGStore), std::move(options));
    if (!manager) return Errorf("failed init cron manager: {}", manager.error());
    // Storing comes before the start so that StopRunners can stop a manager whose start failed
    // part of the way. From here on the manager runs, and the later steps add their jobs to a live
    // manager.
    sc.cron_ = *manager;  // stored at once
    return (*manager)->Start();  // "failed start cron manager: ..."
  }

 private:
  const cloud::config::Config& cfg_;
  const log::LogMap& logs_;
  InitOptions& opts_;
};

// Works in four phases: infrastructure, service layer, queue subscriptions, and the start-up
// writes and counts. Each early return drops the last reference to the container held here, and
// its destructor then stops the cron manager, the bus and the queue that were already running. A
// caller thus gets either a finished container or an error, never a half-built one.
Result<std::pair<std::shared_ptr<ServicesContext>, InfrastructureServices>> InitServices(
    const cloud::config::Config& cfg, const log::LogMap& logs, InitOptions opts) {
  Builder b(cfg, logs, opts);
  auto infra = b.Infrastructure();
  if (!infra) return Fail(Errorf("failed init infra services: {}", infra.error()));
  // The container goes straight into shared ownership at a fixed address, because the adapters
  // store that address during the build; it must not be copied or moved afterwards.
  auto sc = std::make_shared<ServicesContext>(cfg, logs, infra->RedisCli, infra->PGStore);
  if (Error err = b.ServiceLayer(*sc, *infra)) return Fail(Errorf("failed init app services: {}", err));

  if (opts.before_subscribe) opts.before_subscribe(*sc);
  // The slot is read after the hook has run, so a queue service that the hook puts in gets the
  // subscriptions, and with an empty slot the step is skipped without an error.
  if (sc->QueueService()) {
    b.Step("queue subscriptions");
    if (Error err = subscribeToEvents(*sc)) return Fail(Errorf("failed subscribe to events: {}", err));
  }

  // The global role scheme, then the domain role scheme (each on a local installation, or while
  // no user exists), then the user groups, in one transaction.
  // Each step in one transaction, run again when the database restarts under it.
  auto in_tx = [&](const store::Store::TxFunc& fn) {
    // The context is passed as a function so that each attempt starts with a fresh one. As fn may
    // run more than once, it must give the same outcome when repeated: assign results, do not add
    // to them, and do nothing outside the transaction that a rollback cannot undo.
    return store::DoInTxAtStart(*sc->Store(), [&] { return sc->CreateContext(opts.ctx); }, fn, logs.BackendLogs(),
                                opts.ctx, cfg.Db().URL);
  };
  b.Step("role scheme");
  {
    Error err = in_tx([&](model::DBContext& tx) -> Error {
      // Programs starting at once on one database write the scheme in turn, each reading what the
      // one before it committed: taken first, the lock leaves the later start holding nothing the
      // earlier one waits for (the first start's user groups drop a column of users, which waits
      // for every transaction that has touched global_roles or users). Creations of domain roles
      // by a running program take the same lock.
      if (Error e = store::RolePQStore(*sc->Store()).LockRoleNodes(tx)) return Errorf("failed lock role scheme: {}", e);
      // The steps share one transaction, so an error from the domain roles or from the hook also
      // undoes the global roles written before. This error goes up without a prefix of its own and
      // gets "failed create roles" outside.
      if (Error e = sc->GlobalRoleService()->MigrateRoleSchemeIfNeeded(tx)) return e;
      if (Error e = sc->RoleService()->MigrateRoleSchemeIfNeeded(tx)) {
        return Errorf("failed migrate domain role scheme: {}", e);
      }
      // The hook runs last and still under the lock, so it finds both role schemes written.
      // Without a hook the transaction commits with the schemes alone.
      return opts.migrate_roles ? opts.migrate_roles(tx) : Error();
    });
    if (err) return Fail(Errorf("failed create roles: {}", err));
  }

  b.Step("initial metric values");
  {
    Result<std::pair<int64_t, int64_t>> counted = std::make_pair(int64_t{0}, int64_t{0});
    Error err = in_tx([&](model::DBContext& tx) -> Error {
      // The pair is stored outside the function because the transaction passes back only an error.
      // A repeated attempt overwrites the earlier answer, so nothing is counted twice.
      counted = sc->Store()->CountDomains(tx);
      return counted ? Error() : Errorf("failed to count domains: {}", counted.error());
    });
    if (err) return Fail(Errorf("failed initial metrics values: {}", err));
    // Reading the pair needs no further test: the last attempt returned no error only if the count
    // succeeded, and the zeros it began with have been replaced by then.
    sc->Metrics()->SetInitialDomainCount(counted->first, counted->second);
  }

  if (cfg.App().ServiceDomainEnable) {
    b.Step("service domain");
    Error err = in_tx([&](model::DBContext& tx) -> Error {
      // Only the error half of the answer is used; the domain itself is not needed here. The call
      // goes to the real domain service, so a reaction target set by the hook does not affect it.
      return sc->Domains()->GetServiceDomainOrCreateIfNeeded(tx).second;
    });
    if (err) return Fail(Errorf("failed handle service domain: {}", err));
  }
  // The container holds its own shares of the store and the Redis client, so a caller that drops
  // the returned infrastructure does not close them under the services.
  return std::make_pair(std::move(sc), std::move(*infra));
}

}  // namespace zc::service
