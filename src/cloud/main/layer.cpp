/*
 * Builds the identity, user, domain and plate application services from the configuration, the
 * store, Redis, the queue and mail, and adapts them to the interfaces of API version 3. The order
 * follows the data: NewIdentityServices yields the identity set, NewUserApp turns it into the user
 * application with its audit manager and files, NewDomainApp and NewPlatesApp draw on that, and
 * NewV3Services gathers the results. The adapter classes in the unnamed namespaces hold shared
 * pointers and translate types and errors. When a part cannot be built, its builder returns the
 * error with a prefix naming the step. A missing optional part is replaced by a fallback or left
 * null, so null has a meaning in much of this wiring.
 */
#include "cloud/main/layer.h"

#include "cloud/service/cron/cron.h"
#include "cloud/appservices/user/service.h"
#include "cloud/appservices/user/storeports.h"

#include <string>
#include <utility>

#include "cloud/appservices/domains/neighbours.h"
#include "cloud/configsync/client/client.h"
#include "cloud/services/configsync/service.h"
#include "cloud/appservices/domains/service.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/neighbours.h"
#include "cloud/appservices/lpr/service.h"
#include "cloud/services/lpr/service.h"
#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/service/container/container.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/user.h"
#include "cloud/service/role/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/uploader/links.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/service/uploader/service.h"
#include "common/uuid.h"
#include "cloud/service/usergroups/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/queue/queue.h"

namespace zc::cloud::main {

namespace {

// Gives different token failures one code and one text, and hands the cause on as the third
// argument. TokenUsers uses it for a token that does not parse and for a user row that is gone, so
// a client sees the same refusal for both.
Error NotAuthenticated(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated", cause).Err();
}

// The user behind an access token: the token verifies and is an access token, its session is
// live, its user still exists. Both the frame's scheme and the settings operation ask this.
class TokenUsers final : public v3::UsersAppService, public v3::AccessTokenUsers {
 public:
  TokenUsers(std::shared_ptr<services::auth::Service> auth, std::shared_ptr<store::UserPQStore> users)
      : auth_(std::move(auth)), users_(std::move(users)) {}

  // The claims from the first step name the session and the user for the next two, so the order is
  // fixed. Parsing takes no database context, which means a malformed token costs neither a
  // session check nor a read of the user.
  Result<std::pair<std::shared_ptr<model::User>, v3::AccessClaims>> GetUserWithClaimsByAccessToken(
      model::DBContext& ctx, const std::string& token) override {
    auto claims = auth_->ParseAccessToken(token);
    if (!claims) return Fail(NotAuthenticated(claims.error()));
    // Passed on unwrapped, unlike the parse failure above: the session check chooses its own kind
    // of error, and turning it into "not authenticated" here would hide, for example, a failed
    // lookup.
    if (auto err = auth_->CheckSessionIsActive(ctx, *claims)) return Fail(err);
    return admit(*claims, users_->GetUserByID(ctx, claims->UserID));
  }

  // The handler's first read goes in the round trip of the user's row, which decides alone; the
  // read gets its answers only with the user admitted, and a refused one's go unread.
  Result<std::pair<std::shared_ptr<model::User>, v3::AccessClaims>> GetUserWithClaimsReadingAhead(
      model::DBContext& ctx, const std::string& token, const v3::AheadReadFor& ahead) override {
    auto claims = auth_->ParseAccessToken(token);
    if (!claims) return Fail(NotAuthenticated(claims.error()));
    if (auto err = auth_->CheckSessionIsActive(ctx, *claims)) return Fail(err);
    // An empty callback and a callback that returns null both mean that there is nothing to read
    // ahead. The callback runs before the user is admitted, with an id known only from the claims,
    // so being called is no sign that access was granted.
    std::shared_ptr<store::AheadRead> read = ahead ? ahead(claims->UserID) : nullptr;
    // Without a read the method does exactly what GetUserWithClaimsByAccessToken does.
    if (!read) return admit(*claims, users_->GetUserByID(ctx, claims->UserID));
    auto both = users_->GetUserByIDReadingAhead(ctx, claims->UserID, *read);
    // The failure goes through admit too, so a missing user becomes the same "not authenticated"
    // here as on the plain path. Returning the error directly would make the two paths answer
    // differently.
    if (!both) return admit(*claims, Fail(both.error()));
    auto admitted = admit(*claims, std::move(both->User));
    // Answers can be absent although the user was found and admitted. Take is then not called and
    // the method still succeeds, so a successful result does not prove that the read has been
    // filled.
    if (admitted && both->Answers) read->Take(std::move(*both->Answers));
    return admitted;
  }

  // Answers for the token alone: no session is checked and no user is read. It can be true for a
  // token whose session is closed or whose user is blocked, so it cannot replace the methods that
  // return a user.
  bool AccessTokenVerifies(const std::string& token) override { return auth_->ParseAccessToken(token).has_value(); }

  // Runs the same checks as the method with claims and drops the claims from its answer.
  Result<std::shared_ptr<model::User>> GetUserByAccessToken(model::DBContext& ctx, const std::string& token) override {
    auto found = GetUserWithClaimsByAccessToken(ctx, token);
    if (!found) return Fail(found.error());
    return std::move(found->first);
  }

 private:
  // Whether the stored user lets the token in: he exists, is not blocked, and the token was
  // issued since his password last changed.
  Result<std::pair<std::shared_ptr<model::User>, v3::AccessClaims>> admit(const model::ZarnexRerozClaims& claims,
                                                                          Result<model::User> user) const {
    // The user comes in as a Result rather than a plain value, so that the callers above need not
    // sort out read errors themselves and the mapping below stays in one place.
    if (!user) {
      // Only a missing row counts as a failed login. A store that is down or a query that breaks
      // keeps its own error; otherwise an outage would tell clients that their tokens are bad.
      if (Is(user.error(), store::ErrEntryNotFound())) return Fail(NotAuthenticated(user.error()));
      return Fail(user.error());
    }
    // A blocked account is shut out at once, whatever sessions it still holds.
    if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
    // This check needs the stored row, because a token issued earlier cannot know of a later
    // password change. That is why it stands here, after the read, and not beside the parse.
    if (auto err = auth_->CheckIssuedSincePasswordChange(claims, *user)) return Fail(err);
    // The row is moved out, so user must not be used after this line. The ids come from claims,
    // which the move does not touch, and only the user id and the client id of the claims go on to
    // the caller.
    return std::make_pair(std::make_shared<model::User>(std::move(*user)),
                          v3::AccessClaims{claims.UserID, claims.ClientID});
  }

  std::shared_ptr<services::auth::Service> auth_;
  std::shared_ptr<store::UserPQStore> users_;
};

// Closing every session of a user from the link of the confirmation mail.
class Sessions final : public v3::SessionService {
 public:
  Sessions(IdentityServices identity, std::shared_ptr<appservices::user::AppService> app, std::shared_ptr<store::Store> db)
      : identity_(std::move(identity)), app_(std::move(app)), db_(std::move(db)) {}

  // Works in two stages: the token is looked up and checked on the caller's context, then a
  // transaction ends the sessions and marks the token used. The user is found by the email kept
  // with the token, not by anything the caller sends.
  Error ConfirmClosing(model::DBContext& ctx, const std::string& token) override {
    // An early refusal only. Two confirmations at once can both pass this check, because the token
    // is not marked until the transaction below. The type argument keeps a token mailed for
    // another purpose from closing sessions.
    auto found = identity_.User->FindAndCheckValidByToken(ctx, token,
                                                          std::string(model::TokenTypeUserSessionClosedConfirm));
    if (!found) return Errorf("failed check token: {}", found.error());
    // The token is taken by the same transaction that ends the sessions: of two confirmations
    // at once, the second fails as already used and ends nothing.
    return db_->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
      // From here on the calls take tx, not ctx. A call given ctx would run outside the
      // transaction and would not be undone with the rest.
      auto user = identity_.Users->GetUserByEmail(tx, found->Email);
      if (!user) return Errorf("failed get user by email: {}", user.error());
      // Through the user application, so that what the tunnel servers keep of his access goes too.
      Error err = app_ ? app_->DeleteAllUserSessions(tx, *user) : identity_.Auth->FinishAllSessions(tx, {user->ID});
      if (err) return Errorf("failed fihish all sessions for user {}: {}", user->Email, err);
      // The mark comes after the sessions are ended, so its error must leave this function. If it
      // were only logged, the transaction would commit and the second of two confirmations would
      // end sessions after all.
      if (auto taken = identity_.User->MarkTokenAsUsed(tx, *found); !taken) {
        return Errorf("failed mark confirm token as used: {}", taken.error());
      }
      return Error();
    });
  }

 private:
  IdentityServices identity_;
  std::shared_ptr<appservices::user::AppService> app_;
  std::shared_ptr<store::Store> db_;
};

// The older layer's part that the request frame uses: the domain-token check, live domains by id
// and transactions.
class OlderLayer final : public model::Services, public model::AuthService, public model::DomainService {
 public:
  // One object plays all three roles: Services, and the auth and domain services that Services
  // hands out. No separate adapters are needed for the two narrow interfaces.
  OlderLayer(std::shared_ptr<services::auth::Service> auth, std::shared_ptr<store::Store> db, log::LogMap logs)
      : auth_(std::move(auth)), db_(std::move(db)), logs_(std::move(logs)) {}

  Result<model::ZarnexRerozClaims> ParseDomainToken(const std::string& token) override {
    return auth_->ParseDomainToken(token);
  }
  // The store returns the domain by value; it is moved into a shared object of its own, so a
  // change the caller makes to it does not reach the store.
  Result<std::shared_ptr<model::Domain>> FindByID(model::DBContext& ctx, int64_t id) override {
    auto d = db_->GetActiveByID(ctx, id);
    if (!d) return Fail(d.error());
    return std::make_shared<model::Domain>(std::move(*d));
  }
  const log::LogMap& LogMap() const override { return logs_; }
  // This and the next accessor return the object itself under another interface. The references
  // are therefore valid only as long as the layer lives, and a caller must not keep them longer.
  model::AuthService& AuthService() override { return *this; }
  model::DomainService& DomainService() override { return *this; }
  // The store itself serves as the transaction service. It is dereferenced without a check, so the
  // layer must be built with a store that is not null.
  model::TransactionService& TransactionService() override { return *db_; }

 private:
  std::shared_ptr<services::auth::Service> auth_;
  std::shared_ptr<store::Store> db_;
  // Held by value because LogMap() returns a reference to it. A reference to the constructor's
  // argument would dangle once the constructor returned.
  log::LogMap logs_;
};

// The domains a user acts in: those his policies reach now.
class DomainsOfUser final : public v3::DomainAccess {
 public:
  explicit DomainsOfUser(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  Result<std::shared_ptr<model::Domain>> GetUserDomain(model::DBContext& ctx, const model::User& user,
                                                      int64_t domain_id) override {
    // The list is read afresh on each call and nothing is cached here, so a policy that is
    // withdrawn counts from the next request. A failed read returns its own error and is not
    // reported as a refusal.
    auto reached = db_->ListAllDomainsByUser(ctx, user);
    if (!reached) return Fail(reached.error());
    for (auto& d : *reached) {
      if (d.ID == domain_id) return std::make_shared<model::Domain>(std::move(d));
    }
    // Reached when no listed domain has the id. With reachable domains 3 and 8, asking for 5 ends
    // here whether domain 5 exists or not, so the answer does not reveal which ids are taken.
    return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden").Err());
  }

 private:
  std::shared_ptr<store::Store> db_;
};

// The Azure SAML login requests the auth service issues.
class AzureSAMLRequests final : public v3::AzureSAMLRequestService {
 public:
  explicit AzureSAMLRequests(std::shared_ptr<services::auth::AuthService> auth) : auth_(std::move(auth)) {}
  Result<v3::AzureSAMLLoginRequest> NewAzureSAMLLoginRequest() override {
    auto req = auth_->NewAzureSAMLLoginRequest();
    if (!req) return Fail(req.error());
    return v3::AzureSAMLLoginRequest{std::move(req->RequestID), std::move(req->LoginURL), std::move(req->BrowserMark)};
  }

 private:
  std::shared_ptr<services::auth::AuthService> auth_;
};

// Copies the settings of three environments into one structure. The inner braces are filled by
// position, issuer first and certificate second, so that order must be kept when a pair is added
// or edited.
services::auth::CustomerSAMLSettings CustomerSAML(const config::AuthEnv& a) {
  return {.Production = {a.DarvellSamlProdIssuer, a.DarvellSamlProdCertificate},
          .AcceptanceTest = {a.DarvellSamlAcceptanceIssuer, a.DarvellSamlAcceptanceCertificate},
          .QualityTest = {a.DarvellSamlQualityIssuer, a.DarvellSamlQualityCertificate},
          .MailDomain = a.DarvellSamlMailDomain};
}

// The permission checks and ranks of the user groups, as the user application service has them.
class GroupChecks final : public service::usergroups::Checks {
 public:
  GroupChecks(std::shared_ptr<appservices::user::GlobalPerms> perms, std::shared_ptr<appservices::user::GlobalRoles> roles)
      : perms_(std::move(perms)), roles_(std::move(roles)) {}
  Error CheckPerm(model::DBContext& ctx, const model::User& user, const std::string& perm) override {
    return perms_->CheckPerm(ctx, user, perm);
  }
  Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID) override {
    return roles_->GetUserRoleRank(ctx, userID);
  }

 private:
  std::shared_ptr<appservices::user::GlobalPerms> perms_;
  std::shared_ptr<appservices::user::GlobalRoles> roles_;
};

// The user application service's pictures through the upload facade: a JPEG scaled to side,
// named with a new UUID, charged to the user's renewable quota.
class FacadePictures final : public appservices::user::Uploader {
 public:
  explicit FacadePictures(std::shared_ptr<service::uploader::Service> files) : files_(std::move(files)) {}
  Result<Stored> UploadUserPicture(model::DBContext& ctx, int64_t userID, const std::string& bytes, int side) override {
    // The name is made before anything is uploaded, so a failure here leaves nothing stored and
    // nothing charged.
    auto name = NewUUIDv4();
    if (!name) return Fail(name.error());
    model::FileInfo info;
    info.OriginalName = *name;
    info.MimeType = "image/jpeg";
    // The size of the bytes as received, before conversion and scaling. A picture of 300000 bytes
    // is entered as 300000 here, however small the scaled JPEG turns out.
    info.UploadedSize = static_cast<int64_t>(bytes.size());
    info.UserID = userID;
    info.StorageLimitType = "renewable";
    info.CreationTime = model::Time::Now();
    // The reader lives on this stack frame and is passed by address below, so it is good only
    // until UploadFile returns. Handing the upload to another thread would need a body that owns
    // its bytes.
    io::ViewReader body(bytes);
    auto stored = files_->UploadFile(ctx, {.FileType = "face",
                                           .Body = &body,
                                           .Convert = std::string("image/jpeg"),
                                           .ScaleTo = side,
                                           .FileInfo = std::move(info)});
    if (!stored) return Fail(stored.error());
    // Only the key is returned. Links are made from it on demand by DownloadLink, so callers
    // should keep the key and not a link.
    return Stored{.Key = stored->Key};
  }
  Result<std::string> DownloadLink(const std::string& key) override { return files_->CreateLinks(key).DownloadLink; }

 private:
  std::shared_ptr<service::uploader::Service> files_;
};

// Stands for the queue when none is configured: codes cannot be sent, with a clear error.
class UnconnectedPublisher final : public queue::Publisher {
 public:
  // The error names the subject and leaves out the payload, which may carry a code that must not
  // end up in a log.
  Error PublishEventJSON(const Context&, std::string_view subject, std::string_view) override {
    return Errorf("no queue connected to publish on {}", subject);
  }
};

}  // namespace

// The store must not be null, since it is dereferenced at once. The queue may be null. On a
// failure the services built so far are released with the local result, so the caller gets either
// the full set or an error.
Result<IdentityServices> NewIdentityServices(const config::Config& cfg, const log::LogMap& logs,
                                             std::shared_ptr<store::Store> db, redis::ClientPtr redis,
                                             std::shared_ptr<queue::Publisher> queue,
                                             std::shared_ptr<metrics::BackendMetrics> metrics) {
  IdentityServices out;
  // Built first because the one-time-password service below takes this same object as its
  // TotpStore.
  out.Users = std::make_shared<store::UserPQStore>(*db);
  // The store and Redis are copied in here since both are needed again further down, while metrics
  // has its last use and is moved.
  auto auth = services::auth::AuthService::New({.Cfg = cfg,
                                                .Logger = logs.BackendLogs(),
                                                .Store = db,
                                                .Redis = redis,
                                                .Metrics = std::move(metrics),
                                                .CustomerSAML = CustomerSAML(cfg.Auth())});
  if (!auth) return Fail(Errorf("failed init auth bl service: {}", auth.error()));
  out.Auth = std::move(*auth);
  auto user_store = std::make_shared<store::UserServicePQStore>(store::UserPQStore(*db), store::LdapPQStore(*db));
  auto user = services::user::Service::New(
      {.Cfg = cfg, .Logger = std::make_shared<log::Logger>(logs.BackendLogs()), .Store = std::move(user_store)});
  if (!user) return Fail(Errorf("failed init user service: {}", user.error()));
  out.User = std::move(*user);
  // Redis and the queue have their last use here and are moved. Without a queue the service still
  // starts with UnconnectedPublisher, so a missing queue shows when something is published and not
  // at start-up.
  auto otp = services::otp::Service::New({.Cfg = cfg,
                                          .Redis = std::move(redis),
                                          .TotpStore = out.Users,
                                          .Queue = queue ? std::move(queue) : std::make_shared<UnconnectedPublisher>()});
  if (!otp) return Fail(Errorf("failed init otp service: {}", otp.error()));
  out.Otp = std::move(*otp);
  return out;
}

// Besides the application, the result carries the audit manager, the cron manager, the files and
// the user groups, which the later builders take from it. Its Domains and Plates members are not
// filled here.
Result<UserApp> NewUserApp(const config::Config& cfg, const IdentityServices& identity, const log::LogMap& logs,
                           std::shared_ptr<store::Store> db, redis::ClientPtr redis,
                           std::shared_ptr<queue::Publisher> publisher, std::shared_ptr<cron::CronService> cron,
                           std::shared_ptr<event::EventService> events,
                           std::shared_ptr<services::email::Service> mails,
                           std::shared_ptr<service::uploader::Service> files,
                           std::shared_ptr<service::usergroups::Service> groups) {
  UserApp out;
  // Stored even when null. The later builders test Files and choose their own fallback.
  out.Files = files;
  // Must come before the audit manager and the neighbours are built: both receive publisher and so
  // get one that is not null.
  if (!publisher) publisher = std::make_shared<UnconnectedPublisher>();
  auto audit = appservices::audit::AuditManager::New(cfg.App().AuditMode, publisher, logs.BackendLogs());
  if (!audit) return Fail(Errorf("failed init audit manager: {}", audit.error()));
  out.Audit = std::move(*audit);
  // The back end's cron manager, built and started with the service container.
  out.Cron = std::move(cron);
  // These neighbours are used twice, in the parameters below and again for the groups' checks at
  // the end, so they are copied into p and not moved.
  auto n = appservices::user::NewStoreNeighbours(cfg, db, publisher, logs.BackendLogs(), std::move(mails));
  // Deleted users are announced on the process's event bus, where the watch lists' services hear.
  std::shared_ptr<appservices::user::InternalQueueService> bus;
  // Without an event service bus stays null and goes into the parameters as null.
  if (events) bus = std::make_shared<appservices::user::BusEvents>(std::move(events));
  // The configuration and the logger are copied into shared objects, so the application does not
  // depend on the caller's references outliving it.
  appservices::user::InitParams p{.Cfg = std::make_shared<config::Config>(cfg),
                                  .Logger = std::make_shared<log::Logger>(logs.BackendLogs()),
                                  .Redis = redis,
                                  .Transactor = n.Transactor,
                                  .AuditService = out.Audit,
                                  .InternalQueue = bus,
                                  .Queue = n.Queue,
                                  .User = identity.User,
                                  .Auth = identity.Auth,
                                  .Otp = identity.Otp,
                                  .UsersGroups = n.UsersGroups,
                                  .GlobalRoles = n.GlobalRoles,
                                  .Domains = n.Domains,
                                  .DomainRoles = n.DomainRoles,
                                  .DomainSync = n.DomainSync,
                                  .GlobalPerms = n.GlobalPerms,
                                  .DomainPerms = n.DomainPerms,
                                  .Email = n.Email,
                                  .Cron = out.Cron,
                                  .CronJobs = cron::NewPQStore(db),
                                  .Permissions = appservices::user::NewClientPermissions(cfg)};
  // Set only when there is an upload facade, because FacadePictures uses its pointer without a
  // check. Otherwise the parameter keeps its default.
  if (files) p.Uploader = std::make_shared<FacadePictures>(files);
  auto app = appservices::user::AppService::New(std::move(p));
  if (!app) return Fail(Errorf("failed init user app service: {}", app.error()));
  out.App = std::move(*app);
  // Starting is a step apart from building. If it fails, the error is returned and out, with the
  // application in it, is dropped, so no caller receives an application whose subservices did not
  // start.
  if (auto err = out.App->Start()) return Fail(Errorf("failed start user app service subservices: {}", err));
  // A groups service passed in is used as it is. Otherwise one is built on the same permission and
  // rank objects as the application and on out.Audit, which is why the audit manager has to exist
  // by now.
  out.Groups = groups ? std::move(groups) : std::make_shared<service::usergroups::Service>(
      std::make_shared<store::UserPQStore>(*db), std::make_shared<GroupChecks>(n.GlobalPerms, n.GlobalRoles), out.Audit);
  return out;
}

// The app argument must already hold the audit manager, and the files if there are any. The store,
// Redis, the queue and the event service come from services, so they are the ones the older layer
// uses.
Result<std::shared_ptr<appservices::domains::AppService>> NewDomainApp(
    const config::Config& cfg, const IdentityServices& identity, const UserApp& app, const log::LogMap& logs,
    const service::ServicesContext& services, std::shared_ptr<discovery::ServiceDiscovery> discovery,
    std::shared_ptr<services::email::Service> mails) {
  auto shared_cfg = std::make_shared<const config::Config>(cfg);
  auto db = services.Store();
  auto domains = services::domain::Service::New({.Cfg = shared_cfg, .Store = db});
  if (!domains) return Fail(Errorf("failed init domain bl service: {}", domains.error()));
  auto roles = services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = db});
  if (!roles) return Fail(Errorf("failed init domain role bl service: {}", roles.error()));
  auto containers = services::containers::Service::New(db);
  if (!containers) return Fail(Errorf("failed init container bl service: {}", containers.error()));
  // The discovery pointer is copied here because the parameters below move it in. Moving it at
  // this point would leave the application with an empty one.
  auto registry = zc::zrp::registry::ConnServiceHTTPClient::New(cfg.App().AppType, cfg.App().ZRPServerAddr, discovery,
                                                                cfg.App().InternalAPIToken);
  auto agents = std::make_shared<zrpagent::httpclient::Client>(
      cfg.App().OTelTraceEnable, zrpagent::httpclient::Client::kMaxListBytes, nullptr, cfg.App().InternalAPIToken);
  auto n = appservices::domains::NewNeighbours(db, services.QueuePublisher(), services.EventService(), registry,
                                               std::move(agents), services.RedisClient());
  // With an upload facade the application shares its quotas and links, so both count and sign
  // alike. Without one they are built from the configuration, and links are then signed with the
  // uploader's secret or, if that is empty, with the access token secret; in that case changing
  // the token secret also changes link signing.
  appservices::domains::InitParams p{
      .Cfg = shared_cfg,
      .Logger = std::make_shared<log::Logger>(logs.BackendLogs()),
      .Transactor = n.Transactor,
      .AuditService = app.Audit,
      .InternalQueueService = n.Events,
      .QueueService = n.Queue,
      .StorageService = n.Storage,
      .ServiceDiscovery = std::move(discovery),
      .Metrics = services.Metrics(),
      .AuthBLService = identity.Auth,
      .UserBLService = identity.User,
      .DomainBLService = *domains,
      .EmailBLService = std::move(mails),
      .LPRBLService = n.LPR,
      .DeviceBLService = n.Devices,
      .ZrpBLService = n.Zrp,
      .GlobalRolesBLService = services.GlobalRoleService(),
      .GlobalPermsBLService = services.GlobalPermsService(),
      .DomainPermsBLService = services.DomainPermsService(),
      .DomainRoleBLService = *roles,
      .DomainSyncBLService = n.DomainSync,
      .ContainerBLService = *containers,
      .UploaderBLService = app.Files ? app.Files->SharedQuotas()
                                     : std::make_shared<service::uploader::Quotas>(db, cfg.App().UserDailyStorageQuota),
      .UploaderLinks = app.Files ? app.Files->SharedLinks()
                                 : std::make_shared<service::uploader::Links>(db, cfg.App().BasePath,
                                                                              cfg.Uploader().SignSecret.empty()
                                                                                  ? cfg.Auth().AccessTokenSecret
                                                                                  : cfg.Uploader().SignSecret),
      .Redis = services.RedisClient()};
  // One lock and one limiter for both layers' domain services.
  if (auto older = services.Domains()) p.Locks = older->Locks();
  auto built = appservices::domains::AppService::New(std::move(p));
  if (!built) {
    // Two prefixes are nested on purpose of the text: a cause "x" reads "failed init domain app
    // service from params: failed init domain app service: x".
    return Fail(Errorf("failed init domain app service from params: {}",
                       Errorf("failed init domain app service: {}", built.error())));
  }
  return *built;
}

// Call it after NewUserApp, whose audit manager it takes from app. Files and cron are taken from
// app first and from services only if app has none, so both applications share them where
// possible.
Result<std::shared_ptr<appservices::lpr::AppService>> NewPlatesApp(const config::Config& cfg, const UserApp& app,
                                                                   const log::LogMap& logs,
                                                                   const service::ServicesContext& services) {
  auto db = services.Store();
  auto data = services::lpr::Service::New({.Config = &cfg, .Store = db});
  if (!data) return Fail(Errorf("failed init lpr bl service: {}", data.error()));
  auto shared_cfg = std::make_shared<const config::Config>(cfg);
  auto domains = services::domain::Service::New({.Cfg = shared_cfg, .Store = db});
  if (!domains) return Fail(Errorf("failed init lpr app service: {}", domains.error()));
  // Can still be null when neither side has an upload facade; the parameter below is then null as
  // well.
  auto files = app.Files ? app.Files : services.Uploader();
  // The sync and upload adapters are created only around services that exist. An adapter wrapped
  // around null would itself be non-null and would pass a later test for presence.
  auto built = appservices::lpr::AppService::New(
      {.Config = shared_cfg,
       .Logger = std::make_shared<log::Logger>(logs.BackendLogs()),
       .Transactor = appservices::infrastructure::NewStoreTransactor(db),
       .Cron = app.Cron ? app.Cron : services.CronService(),
       .AuditService = app.Audit,
       .InternalQueueService = services.EventService(),
       .QueueService = appservices::lpr::NewQueue(services.QueuePublisher()),
       .LPRBLService = *data,
       .DomainBLService = *domains,
       .RoleBLService = services.RoleService(),
       .GlobalPermsBLService = services.GlobalPermsService(),
       .DomainPermsBLService = services.DomainPermsService(),
       .SyncBLService = services.Synchronizations() ? appservices::lpr::NewSync(services.Synchronizations()) : nullptr,
       .UploaderBLService = files ? appservices::lpr::NewUploader(files) : nullptr,
       .Redis = services.RedisClient()});
  if (!built) return Fail(Errorf("failed init lpr app service: {}", built.error()));
  // As with the user application, the service is handed out only once its subservices have
  // started.
  if (auto err = (*built)->Start()) return Fail(Errorf("failed start lpr app service subservices: {}", err));
  return *built;
}

namespace {

// The users' listing choices in the store: one record per user and operation.
class StoredAPISettings final : public v3::UserAPISettings {
 public:
  explicit StoredAPISettings(std::shared_ptr<store::Store> db) : users_(std::make_shared<store::UserPQStore>(*db)) {}
  // Saves by looking first and then creating or updating. The record is built before the store is
  // touched, so choices that cannot be turned into a record fail without a query.
  Error HandleUserPredefinedAPISettings(model::DBContext& ctx, int64_t userID, const std::string& api,
                                        const std::vector<model::Param>& sorts,
                                        const std::vector<model::Param>& filters,
                                        const std::vector<model::Param>& searches) override {
    auto fresh = model::NewUserPredefinedAPISetting(userID, api, sorts, filters, searches);
    if (!fresh) return fresh.error();
    auto existing = users_->GetUserPredefinedAPISettingUserIDAndAPI(ctx, userID, api);
    if (!existing) {
      // Only "no rows" means that the user saves this operation's choices for the first time.
      // Other errors are returned, since creating a record after a failed read could clash with
      // one that is already there.
      if (!store::IsPGNoRowsErr(existing.error())) return existing.error();
      return users_->CreatePredefinedAPISetting(ctx, *fresh);
    }
    // Only the data is replaced, found by user and operation; the rest of the freshly built record
    // is not used on this path.
    return users_->UpdatePredefinedAPISettingData(ctx, userID, api, fresh->Data);
  }

 private:
  std::shared_ptr<store::UserPQStore> users_;
};

}  // namespace

std::shared_ptr<v3::UserAPISettings> NewUserAPISettings(std::shared_ptr<store::Store> db) {
  return std::make_shared<StoredAPISettings>(std::move(db));
}

namespace {

// Turns the older domain service's summary, a map from domain to node to amounts, into the API's
// own types of the same shape. Which domains appear is left to that service, which receives the
// user.
class Diagnostics final : public v3::DiagnosticsService {
 public:
  explicit Diagnostics(std::shared_ptr<service::domain::Service> d) : d_(std::move(d)) {}
  Result<v3::ObjectsAmountMap> GetDiagnosticsSummary(model::DBContext& ctx, const model::User& user) override {
    auto got = d_->GetDiagnosticsSummary(ctx, user);
    if (!got) return Fail(got.error());
    v3::ObjectsAmountMap out;
    for (const auto& [domain, nodes] : *got) {
      for (const auto& [node, a] : nodes) {
        v3::VMSObjectsAmount v{.Cameras = a.Cameras, .Archives = a.Archives};
        // Detectors stays null when the source has none, which keeps "not reported" apart from a
        // total of 0. A node with 4 cameras, 2 archives and no detector data gives 4, 2 and null.
        if (a.Detectors) {
          v.Detectors = std::make_shared<v3::VMSDetectorsAmount>();
          v.Detectors->Total = a.Detectors->Total;
          for (const auto& t : a.Detectors->Types) {
            v.Detectors->Types.push_back(std::make_shared<v3::VMSDetectorTypesAmount>(
                v3::VMSDetectorTypesAmount{.DetectorType = t.DetectorType, .Amount = t.Amount}));
          }
        }
        // The indexing creates the domain's inner map at its first node. A domain whose node map
        // is empty never gets here and so has no entry in the result.
        out[domain][node] = std::move(v);
      }
    }
    return out;
  }

 private:
  std::shared_ptr<service::domain::Service> d_;
};

// API version 3's managed-domain switch and single-node creation through the older domain service.
class OlderManagedDomains final : public v3::ManagedDomainsService {
 public:
  explicit OlderManagedDomains(std::shared_ptr<service::domain::Service> d) : d_(std::move(d)) {}
  Error SwitchManagedDomain(model::DBContext& ctx, const model::User& user, int64_t domainID,
                            std::optional<model::DomainManagedFieldParam> field, const std::string& status) override {
    return d_->SwitchManagedDomain(ctx, user, {.DomainID = domainID, .Field = std::move(field), .Status = status});
  }
  Result<std::pair<int64_t, std::vector<int64_t>>> CreateSingleNodeManagedDomain(
      model::DBContext& ctx, const model::User& user, const std::vector<model::DomainManagedFieldParam>& fields) override {
    auto made = d_->CreateSingleNodeManagedDomain(ctx, user, fields);
    if (!made) return Fail(made.error());
    // The first value is the new domain's id and the second the ids of its containers: domain 7
    // with container 12 gives 7 and a list holding 12.
    return std::pair{made->DomainID, made->ContainerIDs};
  }

 private:
  std::shared_ptr<service::domain::Service> d_;
};

// Narrows the synchronization service to the one operation that API version 3 needs. It uses its
// pointer unchecked and relies on NewRestartSync never building it around null.
class RestartSync final : public v3::SynchronizationService {
 public:
  explicit RestartSync(std::shared_ptr<service::synchronization::Service> s) : s_(std::move(s)) {}
  Error PublishNeedSecuritySyncWithAuditResetByUser(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    bool reset) override {
    return s_->PublishNeedSecuritySyncWithAuditResetByUser(ctx, user, domainID, reset);
  }

 private:
  std::shared_ptr<service::synchronization::Service> s_;
};

}  // namespace

// Null in gives null out, so whoever holds the result can tell from the pointer whether the
// operation is available.
std::shared_ptr<v3::SynchronizationService> NewRestartSync(std::shared_ptr<service::synchronization::Service> sync) {
  return sync ? std::make_shared<RestartSync>(std::move(sync)) : nullptr;
}

std::shared_ptr<v3::DiagnosticsService> NewDiagnostics(std::shared_ptr<service::domain::Service> domains) {
  // Diagnostics calls its service without a check, so this test is what keeps a null from reaching
  // it.
  if (!domains) return nullptr;
  return std::make_shared<Diagnostics>(std::move(domains));
}

// Follows the same rule: without the older domain service there is no adapter, only a null
// pointer.
std::shared_ptr<v3::ManagedDomainsService> NewManagedDomains(std::shared_ptr<service::domain::Service> older) {
  return older ? std::make_shared<OlderManagedDomains>(std::move(older)) : nullptr;
}

// Collects what the other builders made and adds the adapters that need only the identity services
// and the store. It cannot report an error, so a part that is absent shows only as an empty member
// of the result.
v3::Services NewV3Services(const config::Config& cfg, const IdentityServices& identity, const UserApp& app,
                           const AccessServices& access, const log::LogMap& logs,
                           std::shared_ptr<store::Store> db) {
  v3::Services s;
  s.roles = access.Roles;
  s.domain_perms = access.DomainPerms;
  s.global_perms = access.GlobalPerms;
  s.global_roles = access.GlobalRoles;
  // One object is set under two interfaces, so the request frame and the settings operation judge
  // a token by the same code.
  auto users = std::make_shared<TokenUsers>(identity.Auth, identity.Users);
  s.users = users;
  s.access_tokens = users;
  s.sessions = std::make_shared<Sessions>(identity, app.App, db);
  s.domain_access = std::make_shared<DomainsOfUser>(db);
  s.audit = app.Audit;
  s.user_app = app.App;
  // NewUserApp leaves Domains and Plates empty, so they must be assigned to app before this call.
  // The pointers are copied here, and assigning them to app later would not reach s.
  s.domain_app = app.Domains;
  s.lpr_app = app.Plates;
  s.user_api_settings = NewUserAPISettings(db);
  s.user_groups = app.Groups;
  // Shares the facade's quotas where there is one, as NewDomainApp does; otherwise it builds its
  // own over the same store with the same daily limit.
  s.uploader = app.Files ? app.Files->SharedQuotas()
                         : std::make_shared<service::uploader::Quotas>(db, cfg.App().UserDailyStorageQuota);
  s.azure_saml_requests = std::make_shared<AzureSAMLRequests>(identity.Auth);
  // The last use of db, hence the move. A member that needs the store has to be set above this
  // line.
  s.older = std::make_shared<OlderLayer>(identity.Auth, std::move(db), logs);
  // The camera UIDs of the configuration sync service's mirror, behind the caller's domain right;
  // an address the client cannot take leaves the operation unserved (start-up has refused it
  // already where the older layer asks the same service).
  if (auto client = zc::configsync::client::NewConfigSyncService(cfg.App().ConfigSyncAddr, cfg.App().InternalAPIToken)) {
    // Takes the same domain permission object as s.domain_perms, so the right checked here is the
    // one checked elsewhere. If no client was made, config_sync stays empty and the remaining
    // services are returned as usual.
    s.config_sync = std::make_shared<services::configsync::Service>(*client, access.DomainPerms);
  }
  return s;
}

}  // namespace zc::cloud::main
