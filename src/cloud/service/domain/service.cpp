// Construction, creation, the service domain, the tunnel's questions, keys and the online and
// offline events of the older domain service.
#include "cloud/service/domain/service.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "cloud/appservices/domains/core.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/event/event.h"
#include "cloud/service/role/service.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/metrics/backend_metrics.h"

namespace zc::service::domain {

namespace gperm = model::globalroles::perm;
using appservices::domains::Layer;

namespace {

constexpr std::string_view kServiceDomainPrefix = "ServiceDomain-";

// Ten letters of a-z and A-Z; the name only has to differ from other domains' names.
std::string ServiceDomainName() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
  std::string out(kServiceDomainPrefix);
  for (int i = 0; i < 10; ++i) out.push_back(kLetters[pick(rng)]);
  return out;
}

}  // namespace

std::shared_ptr<Service> Service::New(Params p) { return std::shared_ptr<Service>(new Service(std::move(p))); }

Service::Service(Params p) : p_(std::move(p)) {
  sensitiveDataSecretKeyHex_ = p_.Cfg.App().SensitiveDataSecretKeyHex;
  auto cfg = std::make_shared<const cloud::config::Config>(p_.Cfg);
  // The newer business service over the same store keeps the store's rules in one place.
  if (p_.Store) {
    auto biz = services::domain::Service::New({.Cfg = cfg, .Store = p_.Store});
    if (biz) biz_ = *biz;
    tx_ = appservices::infrastructure::NewStoreTransactor(p_.Store);
  }
  std::shared_ptr<services::domainrole::Service> trees;
  if (p_.Store) {
    auto built = services::domainrole::Service::NewDomainRolesService({.Cfg = p_.Cfg, .Store = p_.Store});
    if (built) trees = *built;
  }
  core_ = std::make_shared<appservices::domains::DomainCore>(appservices::domains::DomainCore::Deps{
      .Cfg = cfg,
      .Transactor = tx_,
      .Domains = biz_,
      .DomainPerms = p_.DomainPerms,
      .GlobalPerms = p_.GlobalPerms,
      .GlobalRoles = p_.GlobalRoles,
      .DomainRoles = trees,
      .Auth = p_.Auth,
      .Users = p_.Users,
      .Zrp = p_.Zrp,
      .Devices = p_.Others.DeviceBinds,
      .Storage = p_.Others.Storage,
      .Containers = p_.Others.Containers,
      .Discovery = p_.Discovery,
      .Quotas = p_.Others.Quotas,
      .Locks = appservices::domains::NewDomainLocks(p_.Redis, p_.Cfg, p_.Log)});
}

Service::~Service() = default;

const appservices::domains::DomainLocks& Service::Locks() const { return core_->deps().Locks; }

std::shared_ptr<util::BucketRateLimiter> Service::GetRateLimiter() const { return Locks().ConnLimiter; }

Error Service::inTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn) {
  return p_.Store->DoInTransactionMode(ctx, fn);
}

void Service::countCreated() {
  if (p_.Metrics) p_.Metrics->CountDomainCreated();
}

// ---- creation ------------------------------------------------------------------------------------

Result<model::Domain> Service::CreateDomain(model::DBContext& ctx, const model::User* user,
                                            model::DomainCreateParams params) {
  if (!user) return Fail(NewError("user must be specified"));
  auto d = biz_->InsertDomain(ctx, user, std::move(params));
  if (!d) return d;
  // The role service announces the new policy.
  if (auto err = p_.Roles->AssignDefaultRole(ctx, d->Created, *d, *user)) return Fail(err);
  return d;
}

Result<model::Domain> Service::CreateDomainWithoutRoleByParams(model::DBContext& ctx, const model::User* user,
                                                               model::DomainCreateParams params) {
  return biz_->InsertDomain(ctx, user, std::move(params), services::domain::InsertOptions{.Bare = true});
}

Result<DomainAddInfoJWT> Service::AddDomainWithJWTByUserToken(model::DBContext& ctx, const std::string& code,
                                                              const DomainInfo& info) {
  auto* msg = p_.Audit ? p_.Audit->AuditMessageFromContext(ctx.GetContext()).get() : nullptr;
  auto token = biz_->GetDomainAddTokenByToken(ctx, code);
  if (!token) {
    if (Is(token.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewNotFoundError("error.add.domain.token.not.found", "add domain token not found",
                                             token.error())
                      .Err());
    }
    return Fail(token.error());
  }
  auto user = p_.Users->GetUserByID(ctx, token->UserID);
  if (!user) return Fail(user.error());
  // The code of a blocked user connects nothing: his credentials are all refused.
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  if (msg) {
    msg->UserID = user->ID;
    msg->Email = user->Email;
  }
  if (auto e = p_.GlobalPerms->CheckPerm(ctx, *user, gperm::kCreateOnSiteDomains)) return Fail(e);
  model::Domain domain;
  if (token->IsForAddExistDomain()) {
    auto d = core_->AcquireExistsDomain(ctx, *token->DomainID, *user);
    if (!d) return Fail(d.error());
    domain = std::move(*d);
  } else {
    model::DomainCreateParams params;
    params.DomainType = info.DomainType;
    params.DomainName = info.DomainName.empty() ? "Default" : info.DomainName;
    if (token->Region) params.Region = *token->Region;
    if (auto e = params.WithKeys()) return Fail(e);
    auto created = CreateDomain(ctx, &*user, std::move(params));
    if (!created) return Fail(created.error());
    domain = std::move(*created);
  }
  if (msg) {
    msg->DomainID = domain.ID;
    msg->Domain = domain.Name;
  }
  if (auto e = biz_->DeleteDomainAddToken(ctx, code)) return Fail(Errorf("failed mark token as used: {}", e));
  return DomainAddInfoJWT{.ID = domain.ID,
                          .UserID = user->ID,
                          .AuthToken = p_.Auth->GenerateDomainToken(domain),
                          .PublicKey = domain.PublicKey.value_or("")};
}

// ---- the service domain ----------------------------------------------------------------------------

Result<std::optional<model::Domain>> Service::FindServiceDomainWithCheck(model::DBContext& ctx) {
  return biz_->FindServiceDomainWithCheck(ctx);
}

Result<model::Domain> Service::createServiceDomain(model::DBContext& ctx) {
  model::DomainCreateParams keys;
  if (auto err = keys.WithKeys()) return Fail(err);
  model::Domain d;
  d.Type = std::string(model::DomainTypeVMSOnSite);
  d.Created = Time::Now();
  d.Name = ServiceDomainName();
  d.RunDataLoader = false;
  d.RunProxy = true;
  d.IsService = true;
  d.IsVisible = false;
  d.VMSVersion = "";
  auto sealed = p_.Store->Secrets().Seal(keys.PrivateKey);
  if (!sealed) return Fail(sealed.error());
  d.PrivateKey = std::move(*sealed);
  d.PublicKey = keys.PublicKey;
  if (auto err = p_.Store->CreateDomain(ctx, d)) return Fail(err);
  return d;
}

std::pair<std::optional<model::Domain>, Error> Service::GetServiceDomainOrCreateIfNeeded(model::DBContext& ctx) {
  // Two instances that start at once on a store without a service domain would each make one,
  // after which every lookup fails: the domain tree's lock, held to the end of the caller's
  // transaction, lets the second see the first's domain.
  if (auto err = store::RolePQStore(*p_.Store).LockDomainTree(ctx)) return {std::nullopt, err};
  auto found = FindServiceDomainWithCheck(ctx);
  if (!found) return {std::nullopt, found.error()};
  std::optional<model::Domain> domain = std::move(*found);
  if (!domain) {
    auto made = createServiceDomain(ctx);
    if (!made) return {std::nullopt, Errorf("failed to create service domain: {}", made.error())};
    domain = std::move(*made);
  }
  return {domain, p_.Roles->AssignServiceDomainRoleToAllUsers(ctx, *domain)};
}

// ---- the tunnel ------------------------------------------------------------------------------------

Result<DomainZrpConnectAddrInfo> Service::GetZrpConnectAddr(model::DBContext& ctx, const GetZRPConnectAddrParams& p) {
  DomainZrpConnectAddrInfo out;
  auto domain = p_.Store->GetActiveByID(ctx, p.DomainID);
  if (!domain) {
    if (Is(domain.error(), store::ErrEntryNotFound())) {
      ctx.Log().WithField("domainId", p.DomainID).WithError(domain.error()).Error("domain deleted in cloud");
      out.Reason = "domain.deleted.in.reroz";
      return out;
    }
    return Fail(Errorf("fail to get active domain for getZrpConnectAddr: {}", domain.error()));
  }
  // The older layer stores a new VMS UID before anything may refuse the agent.
  if (p.Body.Vms && !p.Body.Vms->DomainVmsUID.empty() && p.Body.Vms->DomainVmsUID != domain->VmsUID.value_or("")) {
    if (auto err = p_.Store->UpdateDomainVmsUID(ctx, domain->ID, p.Body.Vms->DomainVmsUID)) {
      return Fail(Errorf("failed update vmsUID in DB: {}", err));
    }
  }
  if (domain->IsTypeCorvial()) {
    return Fail(Errorf("connect forbidden for corvial domain: {}", NewError("forbidden domain type")));
  }
  if (auto refused = core_->CheckConnectRate(ctx, appservices::domains::ConnectAttemptKey(p), Layer::Older)) {
    return Fail(Errorf("fail to check rate limit for getZrpConnectAddr, for domain id: {}, with error: {}", p.DomainID,
                       refused));
  }
  if (domain->IsTypeTunnelDevice()) {
    if (p.Body.BridgeFirmwareVersion) {
      if (p_.Others.Devices) {
        if (auto err = p_.Others.Devices->CompleteVideoDeviceFirmwareUpdating(ctx, *domain, *p.Body.BridgeFirmwareVersion)) {
          return Fail(Errorf("failed process device firmware updating completed: {}", err));
        }
      } else {
        ctx.Log().WithField("domainId", domain->ID).Debug("no video device service to take the bridge's firmware report");
      }
    }
    auto online = p_.Zrp->IsDomainOnline(ctx, domain->ID);
    if (!online) return Fail(Errorf("failed check domaon online: {}", online.error()));
    if (*online) {
      ctx.Log().WithField("domainId", domain->ID).Error("video device already online");
      out.Reason = "video.device.already.online";
      return out;
    }
  }
  return core_->ConnectReply(*domain, p.Body);
}

Result<ZRPValidationResult> Service::ValidateConnectZrpDomainJWTTokenNotTx(model::DBContext& ctx,
                                                                           const model::Domain& domain,
                                                                           const std::string& signToken,
                                                                           const std::string& nodeName) {
  auto claims = p_.Auth->ParseDomainToken(signToken);
  if (!claims) {
    return Fail(apperror::NewValidationError(
                    "error.bad.request", "bad request",
                    Errorf("fail to parse domain token during checkDomainAuthToken: {}", claims.error()))
                    .Err());
  }
  if (claims->DomainID != domain.ID) {
    return Fail(apperror::NewForbiddenError(
                    "error.forbidden", "error.forbidden",
                    NewError(fmt::format("the sign token is not of domain {}", domain.ID)))
                    .Err());
  }
  std::string key;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto stored = p_.Store->GetZRPConnKey(tx, domain.ID, nodeName);
    if (stored) {
      key = std::move(*stored);
      return {};
    }
    if (!Is(stored.error(), store::ErrEntryNotFound())) return stored.error();
    auto made = p_.Store->InsertNewZRPConnKey(tx, domain.ID, nodeName);
    if (!made) return made.error();
    key = std::move(*made);
    return {};
  });
  if (err) return Fail(err);
  return ZRPValidationResult{.Key = key};
}

// ---- keys and online state ---------------------------------------------------------------------------

Result<std::string> Service::UpdateDomainKeys(model::DBContext& ctx, const model::Domain& domain) {
  return core_->UpdateDomainKeys(ctx, domain.ID);
}

Result<std::string> Service::GetDomainPrivateKey(model::DBContext& ctx, const model::Domain& domain) {
  auto live = p_.Store->GetActiveByID(ctx, domain.ID);
  if (!live) return Fail(live.error());
  auto key = p_.Store->GetDomainPrivateKey(ctx, live->ID);
  if (!key) return Fail(key.error());
  // The store keeps the key encrypted; it is opened here, to sign.
  model::Domain keyed = *live;
  keyed.PrivateKey = std::move(*key);
  if (auto err = biz_->OpenPrivateKey(keyed)) return Fail(err);
  return keyed.PrivateKey.value_or("");
}

Error Service::UpdateDomainVersion(model::DBContext& ctx, const model::DomainWentOnline& e) {
  model::DomainUpdateParams up;
  up.VmsVersion = std::make_shared<model::VMSVersionInfo>(e.VMSVersionInfo);
  Error err = p_.Store->UpdateDomain(ctx, e.DomainID, up);
  auto log = ctx.Log().WithField("event", json::Marshal(e));
  if (err) log.WithError(err).Error("domain vms version updated");
  else log.Debug("domain vms version updated");
  return err;
}

void Service::audit(model::DBContext& ctx, const std::string& key, const model::Domain& domain, Time at) {
  if (!p_.Audit) return;
  model::AuditMessage msg;
  msg.Key = key;
  msg.DomainID = domain.ID;
  msg.Domain = domain.Name;
  msg.Timestamp.T = at;
  p_.Audit->LogUserAction(ctx, msg);
}

Error Service::HandleDomainWentOnline(model::DBContext& ctx, const model::DomainWentOnline& e) {
  // A version that cannot be stored does not stop the rest.
  (void)UpdateDomainVersion(ctx, e);
  if (p_.Others.Sync) {
    const auto start = std::chrono::steady_clock::now();
    if (auto err = p_.Others.Sync->SynchronizeWithDomain(ctx, e.DomainID)) {
      return Errorf("error during handle OnDomainWentOnline - error in Synchronization service: {}", err);
    }
    if (p_.Metrics) p_.Metrics->MeasureSyncSecurityDuration({}, std::chrono::steady_clock::now() - start);
  } else {
    ctx.Log().WithField("domainId", e.DomainID).Debug("no synchronisation service: the domain is not synchronised");
  }
  auto domain = p_.Store->GetAnyByID(ctx, e.DomainID);
  if (!domain) return Errorf("error during handle OnDomainWentOnline in attempt to get domain by id: {}", domain.error());
  p_.Log.WithField("subtitle", "TheConnectionIsEstablished").Debug("Pass OnDomainWentOnline event to NotificationService");
  if (!p_.Others.Notifications) {
    return Errorf("error during handle OnDomainWentOnline, can not send event to notification service: {}",
                  NewError("no notification service"));
  }
  if (auto err = p_.Others.Notifications->HandlerSentStatusDomainEvent(ctx, *domain, e.ServerName.value_or(""),
                                                                       "TheConnectionIsEstablished", e.Started)) {
    return Errorf("error during handle OnDomainWentOnline, can not send event to notification service: {}", err);
  }
  audit(ctx, "audit.domain.online", *domain, e.Started);
  return {};
}

Error Service::HandleDomainNodeWentOffline(model::DBContext& ctx, const model::DomainNodeWentOffline& e) {
  auto domain = p_.Store->GetAnyByID(ctx, e.DomainID);
  if (!domain) {
    if (Is(domain.error(), store::ErrEntryNotFound())) {
      return NewError("error during handle OnDomainNodeWentOffline in attempt to get domain by id - domain is nil");
    }
    return Errorf("error during handle OnDomainNodeWentOffline in attempt to get domain by id: {}", domain.error());
  }
  ctx.Log().WithField("subtitle", "TheConnectionIsLost").Debug("Pass OnDomainNodeWentOffline event to NotificationService");
  if (!p_.Others.Notifications) {
    return Errorf("error during handle OnDomainNodeWentOffline, can not send event to notification service: {}",
                  NewError("no notification service"));
  }
  if (auto err = p_.Others.Notifications->HandlerSentStatusDomainEvent(ctx, *domain, e.ServerName.value_or(""),
                                                                       "TheConnectionIsLost", e.Closed)) {
    return Errorf("error during handle OnDomainNodeWentOffline, can not send event to notification service: {}", err);
  }
  audit(ctx, "audit.domain.offline", *domain, e.Closed);
  return {};
}

// ---- tokens --------------------------------------------------------------------------------------------

Result<UserDomainResponse> Service::GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                               int64_t domainID) {
  return core_->GetZrpUserDomainResponseV2(ctx, user, domainID);
}

Result<model::DomainAddToken> Service::GetOrGenerateDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                                   const std::string& region, int64_t domainID) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kCreateOnSiteDomains)) return Fail(err);
  Result<model::DomainAddToken> token;
  if (domainID <= 0) {
    token = biz_->ObtainAddDomainToken(ctx, user);
  } else {
    auto d = core_->AcquireExistsDomain(ctx, domainID, user);
    if (!d) return Fail(d.error());
    token = biz_->ObtainRestoreDomainToken(ctx, user, domainID);
  }
  if (!token) return token;
  if (auto e = core_->ApplyAddTokenRegion(ctx, *token, region)) return Fail(e);
  return token;
}

}  // namespace zc::service::domain
