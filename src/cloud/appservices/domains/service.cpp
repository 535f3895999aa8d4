/*
 * Checks and wires the dependencies of the domain application service, and carries out the
 * exchange of a user's add code for a new or restored domain. Construction goes through a factory
 * that validates the parameters first; the constructor then builds a core object that holds its
 * own copies of many of the same pointers and of the locks. Domain lookup, restoring, region and
 * key work is handed to that core. Operations that write several things do so inside one
 * transaction callback, where returning an error abandons the work, and copy their result to a
 * local outside it.
 */
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include <chrono>
#include <limits>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/util/locker/locker.h"
#include "cloud/util/ratecontrol/ratecontrol.h"

namespace zc::appservices::domains {

namespace {

Error Required(const char* name) { return NewError(std::string(name) + " is required"); }

}  // namespace

// Stops at the first null pointer, so with both Cfg and Metrics absent the answer is "config is
// required". Redis and Locks are not checked, because the constructor copes without them.
Error InitParams::Validate() const {
  if (!Cfg) return Required("config");
  if (!Logger) return Required("logger");
  if (!Transactor) return Required("transactor");
  if (!AuditService) return Required("auditService");
  if (!InternalQueueService) return Required("internalQueueService");
  if (!QueueService) return Required("queueService");
  if (!StorageService) return Required("storageService");
  if (!Metrics) return Required("metrics");
  if (!AuthBLService) return Required("authBLService");
  if (!UserBLService) return Required("userBLService");
  if (!DomainBLService) return Required("domainBLService");
  if (!EmailBLService) return Required("emailBLService");
  if (!LPRBLService) return Required("lprBLService");
  if (!DeviceBLService) return Required("deviceBLService");
  if (!ZrpBLService) return Required("zrpBLService");
  if (!GlobalRolesBLService) return Required("globalRolesBLService");
  if (!GlobalPermsBLService) return Required("globalPermsBLService");
  if (!DomainPermsBLService) return Required("domainPermsBLService");
  if (!DomainRoleBLService) return Required("domainRoleBLService");
  if (!DomainSyncBLService) return Required("domainSyncBLService");
  if (!ContainerBLService) return Required("containerBLService");
  if (!UploaderBLService) return Required("uploaderBLService");
  // An empty Error converts to false, which callers read as success.
  return {};
}

// Validation has to come before construction, since the constructor may dereference Cfg and
// Logger. A missing logger gives "params validate error: logger is required".
Result<std::shared_ptr<AppService>> AppService::New(InitParams p) {
  if (auto err = p.Validate()) return Fail(Errorf("params validate error: {}", err));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<AppService>(new AppService(std::move(p)));
}

AppService::AppService(InitParams p) : p_(std::move(p)) {
  // Must be set before the core is built, because the core takes a copy of these locks. Locks
  // passed in win over making new ones, and Redis is then not consulted.
  locks_ = p_.Locks ? *p_.Locks : NewDomainLocks(p_.Redis, *p_.Cfg, *p_.Logger);
  core_ = std::make_shared<DomainCore>(DomainCore::Deps{.Cfg = p_.Cfg,
                                                        .Transactor = p_.Transactor,
                                                        .Domains = p_.DomainBLService,
                                                        .DomainPerms = p_.DomainPermsBLService,
                                                        .GlobalPerms = p_.GlobalPermsBLService,
                                                        .GlobalRoles = p_.GlobalRolesBLService,
                                                        .DomainRoles = p_.DomainRoleBLService,
                                                        .Auth = p_.AuthBLService,
                                                        .Users = p_.UserBLService,
                                                        .Zrp = p_.ZrpBLService,
                                                        .Devices = p_.DeviceBLService,
                                                        .Storage = p_.StorageService,
                                                        .Containers = p_.ContainerBLService,
                                                        .Discovery = p_.ServiceDiscovery,
                                                        .Quotas = p_.UploaderBLService,
                                                        .Locks = locks_});
  // The Redis client serves construction only.
  p_.Redis.reset();
}

AppService::~AppService() = default;

// The core keeps its own pointer to this service, so both copies have to change together;
// replacing only one would leave the two halves talking to different registries.
void AppService::ReplaceZrpService(std::shared_ptr<bl::ZRPService> z) {
  p_.ZrpBLService = z;
  core_->ReplaceZrpService(std::move(z));
}

// The core is not given the e-mail service, so only this copy changes. The returned function
// captures this object and must not be called after it is destroyed.
std::function<void()> AppService::ReplaceEmailService(std::shared_ptr<services::email::Service> e) {
  auto previous = p_.EmailBLService;
  p_.EmailBLService = std::move(e);
  return [this, previous] { p_.EmailBLService = previous; };
}

// The result may be null, so code that fills in its fields tests it first.
model::AuditMessage* AppService::auditOf(model::DBContext& ctx) const {
  return p_.AuditService->AuditMessageFromContext(ctx.GetContext()).get();
}

void AppService::audit(model::DBContext& ctx, const std::string& key, const Error& err) {
  p_.AuditService->LogUserActionByKey(ctx, key, auditOf(ctx), err);
}

Result<model::Domain> AppService::liveDomain(model::DBContext& ctx, int64_t id, bool asValidation, bool held) {
  return core_->LiveDomain(ctx, id, asValidation, held);
}

// ---- creation by a user's code -------------------------------------------------------------------

Result<DomainAddInfoJWT> AppService::AddDomainWithJWTByUserToken(model::DBContext& ctx, const std::string& code,
                                                                 const DomainInfo& info) {
  // Declared outside the transaction callback because the answer is built from it after the
  // commit.
  model::Domain domain;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto* msg = auditOf(tx);
    auto token = p_.DomainBLService->GetDomainAddTokenByToken(tx, code);
    if (!token) {
      // Only an unknown code becomes the not-found answer; other store errors pass through
      // unchanged.
      if (Is(token.error(), store::ErrEntryNotFound())) {
        return apperror::NewNotFoundError("error.add.domain.token.not.found", "add domain token not found",
                                          token.error())
            .Err();
      }
      return token.error();
    }
    auto user = p_.UserBLService->GetUserByID(tx, token->UserID);
    if (!user) return user.error();
    // The code of a blocked user connects nothing: his credentials are all refused.
    if (user->IsBlocked) return apperror::ErrUserBlocked();
    // Filled in as soon as the user is known, so a refusal further down is still audited under his
    // name.
    if (msg) {
      msg->UserID = user->ID;
      msg->Email = user->Email;
    }
    // Applies to restoring a domain as well as to creating one.
    if (auto e = p_.GlobalPermsBLService->CheckPerm(tx, *user, model::globalroles::perm::kCreateOnSiteDomains)) return e;

    // Stays 0 when a domain is restored: no role is assigned on that path, so no policy is
    // announced at the end.
    int64_t policyID = 0;
    if (token->IsForAddExistDomain()) {
      auto d = core_->AcquireExistsDomain(tx, *token->DomainID, *user);
      if (!d) return Errorf("failed acquire domain: {}", d.error());
      domain = std::move(*d);
    } else {
      model::DomainCreateParams params;
      params.DomainType = info.DomainType;
      // The name and type sent by the site count only for a new domain; the region comes from the
      // code, not from the site.
      params.DomainName = info.DomainName.empty() ? "Default" : info.DomainName;
      if (token->Region) params.Region = *token->Region;
      if (auto e = params.WithKeys()) return Errorf("failed acquire domain: {}", e);
      auto created = p_.DomainBLService->CreateDomain(tx, &*user, std::move(params));
      // Wrapped twice, so the text reads "failed acquire domain: failed create domain: <cause>".
      if (!created) return Errorf("failed acquire domain: {}", Errorf("failed create domain: {}", created.error()));
      domain = std::move(*created);
      auto policy = p_.DomainRoleBLService->AssignDefaultRole(tx, domain.Created, domain, *user);
      if (!policy) return Errorf("failed acquire domain: {}", Errorf("failed assign default role: {}", policy.error()));
      policyID = *policy;
    }
    if (msg) {
      msg->DomainID = domain.ID;
      msg->Domain = domain.Name;
    }
    // Deleted in the same transaction as the domain work, so a code is used up only if everything
    // commits; a later failure leaves it valid for another try.
    if (auto e = p_.DomainBLService->DeleteDomainAddToken(tx, code)) return Errorf("failed mark token as used: {}", e);
    // Sent before the commit: a message the queue refuses undoes the new domain.
    if (policyID > 0) return announceNewPolicy(tx, policyID);
    return {};
  });
  // Runs after the transaction has ended and before the error check, so success and failure are
  // both recorded, once each.
  audit(ctx, "audit.domain.connect", err);
  if (err) return Fail(err);
  // The token is made only once the domain is committed. A domain without a public key answers
  // with an empty string.
  return DomainAddInfoJWT{.ID = domain.ID,
                          .AuthToken = p_.AuthBLService->GenerateDomainToken(domain),
                          .PublicKey = domain.PublicKey.value_or("")};
}

Result<model::DomainAddToken> AppService::ObtainDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                               const std::string& region, int64_t domainID) {
  // Checked before the transaction opens, so a refused user costs no store transaction.
  if (auto err = p_.GlobalPermsBLService->CheckPerm(ctx, user, model::globalroles::perm::kCreateOnSiteDomains)) {
    return Fail(err);
  }
  model::DomainAddToken out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    Result<model::DomainAddToken> token;
    // Zero and negative ids both mean a new domain; 42, say, asks for a code that restores domain
    // 42.
    if (domainID <= 0) {
      token = p_.DomainBLService->ObtainAddDomainToken(tx, user);
    } else {
      // Serves as a check here: the domain itself is not used, but a failure stops the restore
      // code from being issued. The same call is made again when the code is presented.
      auto d = core_->AcquireExistsDomain(tx, domainID, user);
      if (!d) return d.error();
      token = p_.DomainBLService->ObtainRestoreDomainToken(tx, user, domainID);
    }
    if (!token) return token.error();
    // Inside the transaction, so a region that is refused also undoes the code just obtained.
    if (auto e = core_->ApplyAddTokenRegion(tx, *token, region)) return e;
    out = std::move(*token);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// ---- keys ----------------------------------------------------------------------------------------

Result<std::string> AppService::UpdateDomainKeys(model::DBContext& ctx, const model::Domain& domain) {
  // Passes on the id alone; the other fields of the caller's copy are not used.
  return core_->UpdateDomainKeys(ctx, domain.ID);
}

}  // namespace zc::appservices::domains
