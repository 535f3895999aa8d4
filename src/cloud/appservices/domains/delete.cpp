// Deleting a domain: the row is marked deleted, its device binds, role-sync records, VMS role
// names and tree leaf go in the same transaction, and the deletion is announced on the queue
// inside it (a refused message undoes the deletion); the in-process events follow the commit.
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"

namespace zc::appservices::domains {

namespace dperm = model::domainroles::perm;

Error AppService::deleteDomain(model::DBContext& ctx, const model::User* user, const model::Domain& domain) {
  if (auto err = p_.DomainBLService->DeleteDomain(ctx, user, domain)) return err;
  if (auto err = p_.DomainSyncBLService->DeleteAuditRecordsForDomain(ctx, domain.ID)) {
    return Errorf("fail delete domain audits with error: {}", err);
  }
  if (auto err = p_.DomainRoleBLService->DeleteDomainRelatedInfo(ctx, domain.ID)) {
    return Errorf("fail delete domain related info with error: {}", err);
  }
  return {};
}

void AppService::handleDomainNodeDeleteEvent(model::DBContext& ctx) {
  const auto* id = ctx.GetContext().ValueAs<int64_t>(services::domainrole::kDomainNodeIDKey);
  if (!id) {
    ctx.Log().WithError(NewError("value not found in ctx")).Error("failed to get value from context");
    return;
  }
  p_.InternalQueueService->PublishDomainNodeDeleted(ctx, *id);
}

// The deletion of a domain already read, in the caller's transaction: the core, the queue
// announcement (a refused one undoes the deletion), and after the commit the tree node's event,
// unless told otherwise "domain.deleted", and the end of the rights of the users who held any
// there (read before the deletion).
Error AppService::deleteAndAnnounceRead(model::DBContext& tx, const model::User* deleter, const model::Domain& domain,
                                        bool announceDeleted) {
  auto holders = p_.DomainRoleBLService->ListUsersWithRightsInDomain(tx, domain.ID);
  if (!holders) return Errorf("failed list the users with rights in the domain: {}", holders.error());
  if (auto err = deleteDomain(tx, deleter, domain)) return Errorf("failed delete domain: {}", err);
  if (auto err = p_.QueueService->PublishDeleteDomainEvent(tx, model::DeleteDomainEvent{domain.ID})) {
    return Errorf("failed publish delete event with error: {}", err);
  }
  const int64_t id = domain.ID;
  tx.AddAfterCommitFunc("domainDeleted-" + std::to_string(id), [this, &tx, id, announceDeleted, users = *holders] {
    handleDomainNodeDeleteEvent(tx);
    if (announceDeleted) p_.InternalQueueService->PublishDomainDeleted(tx, id);
    PublishDomainRightsEnded(tx, *p_.QueueService, id, users);
  });
  return {};
}

// The road of the user's and the VMS's deletions once the caller's right is settled: the domain
// is read, the audit record learns its name, the deletion runs and is announced.
Error AppService::deleteAndAnnounce(model::DBContext& ctx, const model::User* user, int64_t domainID,
                                    const model::User* deleter) {
  return p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // Held: a second deletion at the same time waits here and then finds the domain gone.
    auto domain = liveDomain(tx, domainID, false, true);
    if (!domain) return domain.error();
    if (user) {
      if (auto err = p_.DomainPermsBLService->CheckPermInDomain(tx, domainID, *user, dperm::kDelete)) return err;
    }
    if (auto* msg = auditOf(tx)) msg->WithAdditionalParam("domainName", domain->Name);
    return deleteAndAnnounceRead(tx, deleter, *domain, true);
  });
}

Error AppService::DeleteDomainByUser(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  Error err = deleteAndAnnounce(ctx, &user, domainID, nullptr);
  audit(ctx, "audit.domain.delete", err);
  return err;
}

Error AppService::DeleteDomainByDomain(model::DBContext& ctx, const model::Domain* tokenDomain, int64_t domainID) {
  if (Error err = RefuseAnotherDomain(ctx, tokenDomain, domainID)) {
    audit(ctx, "audit.domain.delete", err);
    return err;
  }
  Error err = deleteAndAnnounce(ctx, nullptr, domainID, nullptr);
  audit(ctx, "audit.domain.delete", err);
  return err;
}

}  // namespace zc::appservices::domains
