// Managed domains (hosted by the cloud, named by their "name" field) and corvial domains: their
// creation with the creator's administrator role, their deletion, and a corvial domain's token.
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalperms/service.h"

namespace zc::appservices::domains {

namespace dperm = model::domainroles::perm;
namespace gperm = model::globalroles::perm;

// The administrator role for the creator on the new domain, announced inside the transaction.
Error AppService::assignCreatorRole(model::DBContext& tx, const model::Domain& domain, const model::User& user) {
  auto policy = p_.DomainRoleBLService->AssignDefaultRole(tx, domain.Created, domain, user);
  if (!policy) return Errorf("failed assign default role: {}", policy.error());
  return announceNewPolicy(tx, *policy);
}

// The users and domains a new policy reaches, announced at once: a refusal undoes the caller's
// transaction.
Error AppService::announceNewPolicy(model::DBContext& tx, int64_t policyID) {
  auto touched = p_.DomainRoleBLService->GetUsersAndDomainsForPolicy(tx, policyID);
  if (!touched) return touched.error();
  queue::model::PolicyChangeEvent ev{.PolicyID = policyID,
                                     .UserIDs = touched->first,
                                     .DomainIDs = touched->second,
                                     .Type = std::string(kCreatePolicyEventType)};
  if (auto e = p_.QueueService->PublishDomainPolicyChangedEvent(tx, ev)) {
    return Errorf("failed publish create policy event with error: {}", e);
  }
  return {};
}

Result<model::Domain> AppService::CreateManagedDomain(model::DBContext& ctx, const model::User& user,
                                                      const model::CreateManagedDomainParams& p) {
  std::optional<model::Domain> created;
  Error err = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kCreateManagedDomains);
  if (!err) {
    err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto d = p_.DomainBLService->CreateManagedDomain(tx, user, p);
      if (!d) return Errorf("failed create managed domain: {}", d.error());
      created = *d;
      return assignCreatorRole(tx, *d, user);
    });
  }
  if (err) created.reset();
  if (auto* msg = auditOf(ctx); msg && created) msg->WithDomain(&*created);
  audit(ctx, "audit.managed.domain.create", err);
  if (err) return Fail(err);
  return *created;
}

Result<model::Domain> AppService::CreateCorvialDomain(model::DBContext& ctx, const model::User& user,
                                                      const std::string& name) {
  if (auto err = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kCreateCorvialDomains)) return Fail(err);
  if (name.empty()) return Fail(apperror::NewValidationError("error.domain.name.required", "domain name is required").Err());
  model::Domain out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    model::DomainCreateParams params;
    params.DomainType = std::string(model::DomainTypeCorvial);
    params.DomainName = name;
    if (auto e = params.WithKeys()) return Errorf("failed create domain by service: {}", e);
    auto d = p_.DomainBLService->CreateDomain(tx, &user, std::move(params));
    if (!d) return Errorf("failed create domain by service: {}", d.error());
    out = *d;
    if (auto e = assignCreatorRole(tx, *d, user)) return Errorf("failed create domain by service: {}", e);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error AppService::DeleteManagedDomain(model::DBContext& ctx, const model::User& user,
                                      const model::DeleteManagedDomainParams& p) {
  std::optional<model::Domain> read;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    int64_t id = p.DomainID;
    if (id == 0) {
      if (!p.Field) return apperror::NewValidationError("error.params.not.set", "domainId or field not set").Err();
      auto found = p_.DomainBLService->GetDomainIDByField(tx, p.Field->Name, p.Field->Value);
      if (!found) return found.error();
      id = *found;
    }
    auto domain = liveDomain(tx, id, true, true);
    if (!domain) return domain.error();
    read = *domain;
    if (auto e = p_.DomainPermsBLService->CheckPermInDomain(tx, id, user, dperm::kDelete)) return e;
    return deleteAndAnnounceRead(tx, &user, *domain, true);
  });
  if (auto* msg = auditOf(ctx); msg && read) msg->WithDomain(&*read);
  audit(ctx, "audit.managed.domain.delete", err);
  return err;
}

Error AppService::DeleteCorvialDomain(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  return p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = p_.DomainBLService->HoldDomainByID(tx, domainID);
    if (!domain) {
      if (Is(domain.error(), store::ErrEntryNotFound())) {
        return apperror::NewValidationError("error.domain.not.found", "domain not found", domain.error()).Err();
      }
      return Errorf("failed get domain from store: {}", domain.error());
    }
    if (auto e = p_.DomainPermsBLService->CheckPermInDomain(tx, domainID, user, dperm::kDelete)) return e;
    // A corvial domain's deletion announces no "domain.deleted": it has no containers or backups.
    return deleteAndAnnounceRead(tx, &user, *domain, false);
  });
}

Result<std::pair<int64_t, std::string>> AppService::GenerateTokenCorvialDomain(model::DBContext& ctx,
                                                                               const model::User& user,
                                                                               int64_t domainID) {
  return core_->GenerateTokenCorvialDomain(ctx, user, domainID);
}

}  // namespace zc::appservices::domains
