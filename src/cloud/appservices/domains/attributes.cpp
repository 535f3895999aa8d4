// What a user attaches to a domain: its custom fields, the subscriptions of its users to its
// events, and its place on the map.
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/email/service.h"
#include "cloud/services/user/service.h"

namespace zc::appservices::domains {

namespace dperm = model::domainroles::perm;

// Reads the domain, checks the right, writes the fields and renames the domain's role node in one
// transaction, so a failure at any step undoes the earlier ones. The audit call sits after the
// transaction and is reached on every path, so refusals and empty requests are recorded too.
Error AppService::UpsertDomainFields(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                     const std::vector<model::DomainManagedFieldParam>& fields) {
  std::optional<model::Domain> read;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = liveDomain(tx, domainID, true);
    if (!domain) return domain.error();
    // Kept outside the transaction as soon as the domain is known, so that the audit record can
    // name it even when the permission check on the next line refuses.
    read = *domain;
    if (auto e = p_.DomainPermsBLService->CheckPermInDomain(tx, domainID, user, dperm::kRename)) return e;
    // No change asked: nothing is written.
    if (fields.empty()) return {};
    if (auto e = p_.DomainBLService->CreateOrUpdateDomainFields(tx, *domain, fields)) {
      return Errorf("failed create or update domain fields: {}", e);
    }
    // Taken a second time because the field write was handed this same record: the audit shows the
    // record as that call left it.
    read = *domain;
    // The role tree holds its own copy of the domain's name, so it is brought in line after the
    // fields are written. An empty name leaves the node as it is.
    if (!domain->Name.empty()) {
      if (auto e = p_.DomainRoleBLService->UpdateDomainNodeNameByDomainId(tx, domainID, domain->Name)) {
        return Errorf("failed update domain node name: {}", e);
      }
    }
    return {};
  });
  if (auto* msg = auditOf(ctx); msg && read) msg->WithDomain(&*read);
  audit(ctx, "audit.domain.fields.update", err);
  return err;
}

Result<int64_t> AppService::GetDomainIDByField(model::DBContext& ctx, const model::User& user, const std::string& name,
                                               const std::string& value) {
  // The lookup has to come first, since the permission check needs the id it finds. The id is
  // returned only once the user is known to hold some right in that domain.
  auto id = p_.DomainBLService->GetDomainIDByField(ctx, name, value);
  if (!id) return id;
  if (auto err = p_.DomainPermsBLService->CheckUserHasAnyPermInDomain(ctx, *id, user)) return Fail(err);
  return id;
}

Error AppService::CreateDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                           int64_t domainID, const std::string& type, bool onDetectors,
                                           bool onDisconnections) {
  // The core checks the acting user, while this callback tests the subscribed one: that user must
  // hold some right in the domain too. It runs inside the core's transaction, during this call, so
  // capturing by reference holds.
  return core_->SubscribeToDomain(ctx, user, subscribedUserID, domainID, type, onDetectors, onDisconnections,
                                  [&](model::DBContext& tx, const model::User& target) {
                                    return p_.DomainPermsBLService->CheckUserHasAnyPermInDomain(tx, domainID, target);
                                  });
}

Error AppService::DeleteDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                           int64_t domainID) {
  return core_->UnsubscribeFromDomain(ctx, user, subscribedUserID, domainID);
}

Error AppService::SendMail(model::DBContext& ctx, int64_t domainID, const std::string& subject, const std::string& body,
                           const std::vector<std::string>& recipients, const std::vector<int64_t>& fileIDs) {
  // The domain is read for its daily mail limit, which goes to the mail service with the message.
  // A missing domain is answered with a key that carries the id, such as
  // "domain.not.found.by.id.42"; other read errors pass unchanged.
  return p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = p_.DomainBLService->GetDomainByID(tx, domainID);
    if (!domain) {
      if (Is(domain.error(), store::ErrEntryNotFound())) return NewError(fmt::format("domain.not.found.by.id.{}", domainID));
      return domain.error();
    }
    // Attachment lines are best effort: a file or plate image that cannot be found is left out and
    // does not stop the mail. Either service pointer may be null.
    auto lines = MailLines(tx, p_.UploaderLinks.get(), p_.LPRBLService.get(), domainID, body, fileIDs);
    auto sent = p_.EmailBLService->SendDomainEmail(tx, domainID, subject, body, recipients, lines,
                                                  domain->EmailLimitPerDay);
    return sent ? Error() : sent.error();
  });
}

Error AppService::DeleteDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  // Removing the coordinates takes the same right as renaming the domain. The check's own error is
  // kept as the cause of the forbidden error.
  if (auto err = p_.DomainPermsBLService->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) {
    return apperror::NewForbiddenError("error.forbidden.update.domain.coordinates",
                                       "error.forbidden.update.domain.coordinates", err)
        .Err();
  }
  return p_.DomainBLService->RemoveDomainCoordinates(ctx, domainID);
}

}  // namespace zc::appservices::domains
