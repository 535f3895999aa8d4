/*
 * Adapters that answer the role service's neighbour interfaces from the store, the message queue,
 * the tunnel connection registry and the mail helper. One factory builds the set on a single
 * shared store, and the synchronisation adapter publishes through the queue adapter built just
 * before it. Reads mostly pass straight to the store, with a few translating a missing entry into
 * an application error. Mails are composed during the call but handed to the queue only after the
 * commit. The user adapter needs a reference back to the role service, which has to be set after
 * construction and before a user is deleted.
 */
#include "cloud/service/role/neighbours.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/announce.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/rolesync.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/services/helpers/emailhelper/emailhelper.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "common/json/codec.h"
#include "common/queue/queue.h"
#include "common/strings.h"

namespace zc::service::role {

namespace {

constexpr std::string_view kEmailSubject = "reroz.notification.email";
// Carries one domain record per message. When the message comes from a change of VMS roles, only
// the record's ID is filled in (see StoreSync).
constexpr std::string_view kNeedSecuritySyncSubject = "reroz.domain.need.security.sync";

// Lookups go straight to the user store. Deletion also spans the role service, the user groups and
// the sessions, so it runs in one transaction here.
class StoreUsers final : public UserService {
 public:
  // users_ is built from *db_ and not from the parameter, which has already been moved from. This
  // relies on db_ being declared before users_, because members are initialised in the order of
  // declaration.
  explicit StoreUsers(std::shared_ptr<store::Store> db) : db_(std::move(db)), users_(*db_) {}

  Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email) override {
    return users_.GetUserByEmail(ctx, email);
  }
  Result<model::User> GetUserByID(model::DBContext& ctx, int64_t id) override { return users_.GetUserByID(ctx, id); }
  Result<bool> CheckIfExistUsers(model::DBContext& ctx) override { return users_.CheckIfExistUsers(ctx); }
  Result<model::UsersNodesPage> ListByDomain(model::DBContext& ctx, const model::Domain& domain,
                                             const model::User& actor, const util::ListPageParams& page,
                                             const std::string& search) override {
    return users_.ListUsersByDomainWithRoles(ctx, domain, actor, page, search);
  }
  // Removes a user together with what hangs on him: first his node in the role tree, then his
  // group memberships, then the user record, and last his sessions. An error from one of the first
  // three steps is returned from the transaction body, so the steps stand or fall together.
  Error DeleteUser(model::DBContext& ctx, int64_t userID) override {
    // The lock keeps the role service alive for the whole deletion. It gives null before
    // SetRoleService was called or after the role service was destroyed, and then nothing is
    // touched.
    auto roles = roles_.lock();
    if (!roles) return NewError("the role service is gone");
    return db_->DoInTx(ctx, [&](model::DBContext& tc) -> Error {
      auto user = users_.GetUserByID(tc, userID);
      if (!user) {
        return apperror::NewValidationError("error.bad.request", "bad request",
                                            Errorf("user for delete with id: {} not found", userID));
      }
      // The inner steps take tc, the transaction's context, and not ctx; with ctx they would not
      // be tied to this transaction.
      if (auto err = roles->DeleteLeafUserNodeByUser(tc, userID)) return err;
      if (auto err = db_->DeleteUserFromAllGroups(tc, userID)) return Errorf("failed delete user from all user groups: {}", err);
      if (auto err = users_.DeleteUser(tc, userID)) return err;
      // Expiring the sessions is the one step whose failure does not end the deletion with an
      // error: it is logged with the user's id and the body still returns success.
      if (auto err = db_->MarkAllSessionsExpired(tc, {userID})) {
        tc.Log().WithError(err).WithField("userId", userID).Error("failed finish user sessions");
      }
      return {};
    });
  }
  // Must be called before the first DeleteUser, which otherwise refuses with an error. The other
  // methods do not need it.
  void SetRoleService(std::weak_ptr<Service> roles) { roles_ = std::move(roles); }

 private:
  std::shared_ptr<store::Store> db_;
  store::UserPQStore users_;
  // Weak because the role service receives this object among its parameters: two shared pointers
  // to each other would keep both alive for ever.
  std::weak_ptr<Service> roles_;
};

// Domain lookups from the store, plus the online state and web addresses of domains, which come
// from the connection registry. conns_ may be null; only GetDomainsLinks uses it.
class StoreDomains final : public DomainService {
 public:
  StoreDomains(std::shared_ptr<store::Store> db, std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns)
      : db_(std::move(db)), conns_(std::move(conns)) {}

  // Like FindByID, but a missing entry becomes the application's domain-not-found error carrying
  // the id. Other store errors pass through unchanged, so a failed query is not mistaken for a
  // missing domain.
  Result<model::Domain> FindByIDEnsureExist(model::DBContext& ctx, int64_t id) override {
    auto d = db_->GetActiveByID(ctx, id);
    if (!d && Is(d.error(), store::ErrEntryNotFound())) return Fail(apperror::NewDomainWithIDNotFound(id));
    return d;
  }
  Result<model::Domain> FindByID(model::DBContext& ctx, int64_t id) override { return db_->GetActiveByID(ctx, id); }
  Result<model::Domain> GetDomainAnyByID(model::DBContext& ctx, int64_t id) override { return db_->GetAnyByID(ctx, id); }
  Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx) override {
    return db_->FindServiceDomainWithCheck(ctx);
  }
  Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& ctx, int64_t domainID, int64_t userID) override {
    return db_->FindDomainWithAdditionalData(ctx, domainID, userID);
  }
  Result<std::map<int64_t, std::string>> GetDomainsTypes(model::DBContext& ctx,
                                                         const std::vector<int64_t>& ids) override {
    // An empty list is answered without a query.
    if (ids.empty()) return std::map<int64_t, std::string>{};
    return db_->GetDomainsTypesByIDs(ctx, ids);
  }
  // The result can be smaller than the list asked for: a domain that has no coordinates, or that
  // the store does not return, gets no entry. Callers have to look ids up and not assume that they
  // are present.
  Result<std::map<int64_t, dr::Point>> GetDomainsCoordinates(model::DBContext& ctx,
                                                             const std::vector<int64_t>& ids) override {
    std::map<int64_t, dr::Point> out;
    if (ids.empty()) return out;
    auto domains = db_->GetDomainsByIDs(ctx, ids);
    if (!domains) return Fail(domains.error());
    for (const auto& d : *domains) {
      if (d.Coordinates) out[d.ID] = dr::Point{d.Coordinates->X, d.Coordinates->Y};
    }
    return out;
  }
  // The first connection of a domain whose agent serves the web client decides.
  Result<std::map<int64_t, dr::DomainLinksData>> GetDomainsLinks(model::DBContext& ctx,
                                                                 const std::vector<int64_t>& ids) override {
    std::map<int64_t, dr::DomainLinksData> out;
    // This test stands before the one for the registry, so an empty list succeeds even when there
    // is no registry.
    if (ids.empty()) return out;
    if (!conns_) return Fail(Errorf("failed selet domains connections: {}", NewError("no tunnel connection registry")));
    auto listed = conns_->ListZrpDomainConnections(ctx.GetContext(), ids);
    if (!listed) return Fail(Errorf("failed selet domains connections: {}", listed.error()));
    // The loop runs over the ids asked for and not over the registry's answer, so each id gets an
    // entry. A domain without a suitable connection is entered with a default DomainLinksData.
    for (int64_t id : ids) {
      dr::DomainLinksData links;
      if (auto it = listed->find(id); it != listed->end()) {
        for (const auto& conn : it->second) {
          // Null connections and those without the web server capability are passed over. With the
          // list null, A (no web server), B (web server), C (web server), the links come from B
          // and C is never looked at.
          if (!conn || !conn->HasWebServerCapability()) continue;
          links.Online = true;
          links.WebClientURL = conn->GetWebClientURL();
          // The configurator address is taken from the same connection as the client address. If
          // that connection lacks the capability the address stays unset, even when a later
          // connection has it.
          if (conn->HasWebConfiguratorCapability()) links.WebConfiguratorURL = conn->GetWebConfiguratorURL();
          break;
        }
      }
      out[id] = std::move(links);
    }
    return out;
  }

 private:
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns_;
};

// Turns the two kinds of domain events into JSON and hands them to model::Announce under their
// subjects. The result of Announce is returned, so it is the caller who decides whether a failure
// matters.
class QueueEvents final : public QueueService {
 public:
  explicit QueueEvents(std::shared_ptr<queue::Publisher> publisher) : publisher_(std::move(publisher)) {}

  Error PublishDomainPolicyChangedEvent(model::DBContext& ctx, const queue::model::PolicyChangeEvent& ev) override {
    return model::Announce(*publisher_, ctx, queue::model::PolicyChangeSubject, queue::model::ToJSON(ev));
  }
  Error PublishDomainNeedSecuritySynchronization(model::DBContext& ctx, const model::Domain& domain) override {
    return model::Announce(*publisher_, ctx, kNeedSecuritySyncSubject, json::Marshal(model::DomainNeedSecuritySync{domain}));
  }

 private:
  std::shared_ptr<queue::Publisher> publisher_;
};

// Writes the audit records for changes of VMS roles and tells which domains need a security
// synchronisation. The records go into the store through the caller's context.
class StoreSync final : public SynchronizationService {
 public:
  StoreSync(std::shared_ptr<store::Store> db, std::shared_ptr<QueueService> queue)
      : db_(std::move(db)), queue_(std::move(queue)) {}

  // Takes the roles by domain as they were before and after a change. WriteVMSRolesChangeAudits
  // writes the records and returns domain ids, and a synchronisation is then announced for those
  // domains. If writing fails, nothing is announced.
  Error CreateAuditRecordsOnVMSRolesChange(model::DBContext& ctx, Time t, const VMSRolesByDomain* before,
                                           const VMSRolesByDomain* after) override {
    auto domains = services::domainsync::WriteVMSRolesChangeAudits(ctx, *db_, t, before, after);
    if (!domains) return domains.error();
    std::vector<model::Domain> records;
    for (int64_t id : *domains) {
      // The announcement carries a record with nothing but the ID set, since the other fields are
      // not loaded here.
      model::Domain d;
      d.ID = id;
      records.push_back(std::move(d));
    }
    PublishNeedSecuritySync(ctx, records);
    return {};
  }

  // Records a changed role for each row. The name in a row is replaced by the role's present VMS
  // name, or by an empty one if the role has none, so the audit does not depend on the name the
  // rows were loaded with.
  Error CreateAuditRecordsOnDomainRoleUpdate(model::DBContext& ctx, const std::vector<dr::VMSRoleName>& rows,
                                             const dr::RoleNode& role) override {
    model::RoleSyncAudits audits;
    // Read once before the loop, so that all records of one change bear the same moment.
    const Time t = db_->HostNow();
    for (const auto& row : rows) {
      dr::VMSRoleName named = row;
      named.Name = role.VMSRoleName.value_or("");
      audits.AddActiveRoleAudit(t, row.DomainID, role.ID, named);
    }
    if (audits.empty()) return {};
    return db_->InsertAudits(ctx, audits);
  }

  // The domain is the argument and not the row's own DomainID, and the role id is passed as 0.
  // With domain 5 and three rows, AddActiveRoleAudit is called three times for domain 5 and role
  // 0, with one common time.
  Error CreateAuditRecordsOnNewVMSRoles(model::DBContext& ctx, int64_t domainID,
                                        const std::vector<dr::VMSRoleName>& rows) override {
    model::RoleSyncAudits audits;
    const Time t = db_->HostNow();
    for (const auto& row : rows) audits.AddActiveRoleAudit(t, domainID, 0, row);
    if (audits.empty()) return {};
    return db_->InsertAudits(ctx, audits);
  }

  void PublishNeedSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains) override {
    // The callback holds its own shared pointer to the queue service, so it does not depend on
    // this object's lifetime.
    services::domainsync::AnnounceSecuritySync(ctx, domains, [queue = queue_](model::DBContext& c, const model::Domain& d) {
      return queue->PublishDomainNeedSecuritySynchronization(c, d);
    });
  }

 private:
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<QueueService> queue_;
};

// Composes the access mails from the stored users and puts them on the queue once the surrounding
// work is committed. Errors while loading or composing are returned to the caller; errors while
// publishing come too late for that and are only logged.
class QueueMails final : public EmailService {
 public:
  QueueMails(const cloud::config::Config& cfg, std::shared_ptr<store::Store> db,
             std::shared_ptr<queue::Publisher> publisher)
      : dashboard_(cfg.App().BasePath + "/dashboard"),
        db_(std::move(db)),
        publisher_(std::move(publisher)),
        helper_(services::emailhelper::NewEmailHelper(cfg)) {}

  // assigner may be null, and the mail then carries an empty name for the one who granted access.
  // A target whose stored e-mail is blank gets no mail, which counts as success.
  Error SendGrantedAccessToDomains(model::DBContext& ctx, const model::User* assigner, const model::User& target,
                                   const std::string& roleName, const std::vector<AnalizedDomain>& domains) override {
    // Both users are read again from the store, so the address, locale and names are the stored
    // ones and the arguments need only valid IDs.
    auto users = loadUsers(ctx, assigner, target);
    if (!users) return Errorf("failed load users for granted access mail: {}", users.error());
    const auto& [from, to] = *users;
    if (TrimSpace(to.Email).empty()) return {};
    std::vector<services::emailhelper::EmailHelper::GrantedDomain> lines;
    for (const auto& d : domains) lines.push_back({d.DomainName, d.RoleName, d.IsRoleNew});
    auto mail = helper_->NewGrantedAccessToDomainsEmail(to.Email, to.Locale, from ? from->Name : "", roleName,
                                                        dashboard_, lines);
    if (!mail) return mail.error();
    return queueAfterCommit(ctx, std::move(*mail), "GrantedAccessToDomains");
  }

  Error SendRevokeAccessToDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& unassigner,
                                 const model::User& target, const std::string&) override {
    auto users = loadUsers(ctx, &unassigner, target);
    if (!users) return Errorf("failed load users for revoked access mail: {}", users.error());
    const auto& [from, to] = *users;
    if (TrimSpace(to.Email).empty()) return {};
    // Only domain.ID is used from the argument. The name in the mail comes from the stored record,
    // through the same lookup as GetDomainAnyByID and not the one for active domains.
    auto stored = db_->GetAnyByID(ctx, domain.ID);
    if (!stored) return Errorf("failed load domain for revoked access mail: {}", stored.error());
    auto mail = helper_->NewRevokeAccessToDomainEmail(to.Email, to.Locale, stored->Name, stored->ID,
                                                      from ? from->Name : "");
    if (!mail) return mail.error();
    return queueAfterCommit(ctx, std::move(*mail), "RevokeAccessToDomain");
  }

 private:
  // Drops the mail without an error when the recipient is on the blocked list. Otherwise the
  // publishing is registered to run after the commit, so a transaction that is rolled back sends
  // no mail.
  Error queueAfterCommit(model::DBContext& ctx, model::Email mail, std::string_view kind) {
    auto blocked = db_->IsBlockedExists(ctx, mail.Recipient);
    if (!blocked) return blocked.error();
    if (*blocked) return {};
    auto publisher = publisher_;
    auto log = ctx.Log();
    // Serialised now, because the callback runs later and must own all it needs: the body, the
    // logger, the context and the publisher are captured by value.
    const std::string body = json::Marshal(mail);
    ctx.AddAfterCommitFunc(fmt::format("send{}Email{}", kind, mail.Recipient), [publisher, log, body, c = ctx.GetContext()] {
      if (auto err = publisher->PublishEventKept(c, kEmailSubject, body)) {
        log.WithError(err).Error("failed publish email notification");
      }
    });
    return {};
  }

  // The acting user (when one is given) and the target as stored.
  Result<std::pair<std::optional<model::User>, model::User>> loadUsers(model::DBContext& ctx, const model::User* from,
                                                                       const model::User& to) {
    // Fails if either user cannot be loaded. The first of the pair is empty only when from was
    // null.
    store::UserPQStore users(*db_);
    std::optional<model::User> actor;
    if (from) {
      auto a = users.GetUserByID(ctx, from->ID);
      if (!a) return Fail(a.error());
      actor = std::move(*a);
    }
    auto target = users.GetUserByID(ctx, to.ID);
    if (!target) return Fail(target.error());
    return std::make_pair(std::move(actor), std::move(*target));
  }

  std::string dashboard_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<queue::Publisher> publisher_;
  std::shared_ptr<const services::emailhelper::EmailHelper> helper_;
};

class StoreNotifications final : public NotificationService {
 public:
  explicit StoreNotifications(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Error DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID) override {
    return db_->DeleteAllUserDevicesForDomain(ctx, domainID, userID);
  }
  Error DeleteAllUserDevices(model::DBContext& ctx, int64_t userID) override {
    return db_->DeleteAllUserDevices(ctx, userID);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

class StoreUserGroups final : public UserGroupsService {
 public:
  explicit StoreUserGroups(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  // Compares the user's groups with the support group by ID. A group whose HistoryTime is set does
  // not count: with support group 3, a user whose only entry for group 3 has a HistoryTime gets
  // false. When there is no support group the answer is ErrNotFound and not false.
  Result<bool> IsUserInSupportGroup(model::DBContext& ctx, int64_t userID) override {
    auto support = db_->GetSupportGroup(ctx);
    if (!support) {
      if (Is(support.error(), store::ErrEntryNotFound())) return Fail(apperror::ErrNotFound());
      return Fail(support.error());
    }
    auto groups = db_->GetUserUserGroups(ctx, userID);
    if (!groups) return Fail(groups.error());
    return std::any_of(groups->begin(), groups->end(),
                       [&](const model::UserGroup& g) { return g.ID == support->ID && !g.HistoryTime; });
  }

 private:
  std::shared_ptr<store::Store> db_;
};

// Passes jobs to the cron service unchanged and returns what RunJob returns.
class CronJobs final : public LeaderJobs {
 public:
  explicit CronJobs(std::shared_ptr<cron::CronService> cron) : cron_(std::move(cron)) {}
  Error RunJob(const model::CronJob& job, std::function<void()> fn) override { return cron_->RunJob(job, std::move(fn)); }

 private:
  std::shared_ptr<cron::CronService> cron_;
};

}  // namespace

std::shared_ptr<LeaderJobs> NewCronLeaderJobs(std::shared_ptr<cron::CronService> cron) {
  return std::make_shared<CronJobs>(std::move(cron));
}

StoreNeighbours NewStoreNeighbours(const cloud::config::Config& cfg, std::shared_ptr<store::Store> db,
                                   std::shared_ptr<queue::Publisher> publisher,
                                   std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns) {
  StoreNeighbours n;
  n.Users = std::make_shared<StoreUsers>(db);
  n.Domains = std::make_shared<StoreDomains>(db, std::move(conns));
  n.Queue = std::make_shared<QueueEvents>(publisher);
  // Must follow the line that creates the queue adapter: StoreSync copies the pointer held in
  // n.Queue at this moment, and would hold null if the order were changed.
  n.Sync = std::make_shared<StoreSync>(db, n.Queue);
  n.Email = std::make_shared<QueueMails>(cfg, db, publisher);
  n.Notifications = std::make_shared<StoreNotifications>(db);
  n.UserGroups = std::make_shared<StoreUserGroups>(db);
  return n;
}

// Const because only the object behind Users changes, not the struct. If Users has been replaced
// by another implementation the cast gives null and the call does nothing.
void StoreNeighbours::SetRoleService(std::weak_ptr<Service> roles) const {
  if (auto users = std::dynamic_pointer_cast<StoreUsers>(Users)) users->SetRoleService(std::move(roles));
}

}  // namespace zc::service::role
