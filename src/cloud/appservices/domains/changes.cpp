// Changes of a domain by its users and its VMS (name, place, region, backup depth, data loader),
// its tunnel connections and web client address, the VMS versions of a user's domains, and the
// regions, clusters and video storage that new domains may take.
// A domain's storage quotas are the older layer's upload facade, held by the domain core.
#include "cloud/appservices/domains/service.h"

#include "cloud/appservices/domains/core.h"

#include <fmt/ranges.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/services/containers/service.h"
#include "cloud/services/user/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"

namespace zc::appservices::domains {

namespace dperm = model::domainroles::perm;
namespace gperm = model::globalroles::perm;

namespace {

// One error for both ways a name can be taken: it equals the domain's present name, or the lookup
// for this user finds it.
Error NameTaken() {
  return apperror::NewValidationError("error.domain.with.name.already.exists", "domain with name already exists").Err();
}

}  // namespace

// ---- changes -------------------------------------------------------------------------------------

Result<model::Domain> AppService::UpdateDomainByUser(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                     const model::DomainUpdateParams& p) {
  // Holds a failure to tell the site. It lives outside the lambda because the caller gets the
  // changed domain as a success, while the audit record must still show that the site was not
  // told.
  Error sent;
  // The work runs in a lambda called on the spot, so every early return ends at the single audit
  // call below.
  auto changed = [&]() -> Result<model::Domain> {
    // A request needs at least one of latitude, longitude or a new name. A new place with an empty
    // name is valid and skips the rename steps.
    if (!p.Lat && !p.Lng && p.NewName.empty()) {
      return Fail(apperror::NewValidationError("error.bad.request", "domain name cannot be empty").Err());
    }
    auto domain = liveDomain(ctx, domainID, false);
    if (!domain) return domain;
    if (auto err = p_.DomainPermsBLService->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return Fail(err);
    model::Domain out = *domain;
    // Records the name from before the change. It is set ahead of the transaction, so a failed
    // update carries it as well.
    if (auto* msg = auditOf(ctx)) msg->WithAdditionalParam("DomainName", domain->Name);
    Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (!p.NewName.empty()) {
        // Asking for the name the domain already has is refused here, before the store is queried.
        if (p.NewName == domain->Name) return NameTaken();
        auto exists = p_.DomainBLService->IsDomainExistsByName(tx, p.NewName, user.ID);
        if (!exists) return Errorf("failed check if domain exists by name: {}", exists.error());
        if (*exists) return NameTaken();
        // The role node and the domain's row each hold the name. Both are written in this
        // transaction, so neither can be renamed without the other.
        if (auto e = p_.DomainRoleBLService->UpdateDomainNodeNameByDomainId(tx, domainID, p.NewName)) {
          return Errorf("failed update domain node name: {}", e);
        }
        out.Name = p.NewName;
      }
      if (auto e = p_.DomainBLService->UpdateDomain(tx, *domain, p)) return Errorf("failed update domain params in store: {}", e);
      return {};
    });
    if (err) return Fail(err);
    // The site is told only after the commit, so it does not learn a name that was rolled back,
    // and the transaction is not held open during a call over the tunnel.
    if (!p.NewName.empty()) {
      // The rename stands even when the site cannot be told now.
      if (auto e = p_.ZrpBLService->UpdateDomainFriendlyName(ctx, domainID, p.NewName)) {
        ctx.Log().WithField("domainId", domainID).WithError(e).Warn("failed update vms domain name");
        sent = e;
      }
    }
    return out;
  }();
  // Three outcomes reach the audit: the error when the change failed, the site's error when the
  // change was stored but the site was not told, and no error when both worked.
  audit(ctx, "audit.domain.update", changed ? sent : changed.error());
  return changed;
}

// The counterpart of UpdateDomainByUser for a change that comes from the site itself. The caller
// passes the domain already read, there is no user whose rights could be checked, and the site is
// not told the name back.
Result<model::Domain> AppService::UpdateDomainByVms(model::DBContext& ctx, const model::Domain& domain,
                                                    const model::DomainUpdateParams& p) {
  auto changed = [&]() -> Result<model::Domain> {
    if (!p.Lat && !p.Lng && p.NewName.empty()) {
      return Fail(apperror::NewValidationError("error.bad.request", "error.bad.request").Err());
    }
    // A managed domain is refused whatever the request holds, coordinates included.
    if (domain.IsTypeManaged()) {
      return Fail(apperror::NewForbiddenError("error.forbidden.update.domain.name",
                                              "update domain name forbidden for managed domain")
                      .Err());
    }
    // The returned copy takes over only the name from the request. It is handed out after the
    // transaction has succeeded, so it does not show a rolled-back name.
    model::Domain out = domain;
    Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (!p.NewName.empty()) {
        // Renames the role node before the row is updated. Should the row update fail, the
        // transaction takes the node's new name back as well.
        if (auto e = p_.DomainRoleBLService->UpdateDomainNodeNameByDomainId(tx, domain.ID, p.NewName)) {
          return Errorf("failed update domain node name: {}", e);
        }
        out.Name = p.NewName;
      }
      if (auto e = p_.DomainBLService->UpdateDomain(tx, domain, p)) {
        return Errorf("failed update domain params in store: {}", e);
      }
      return {};
    });
    if (err) return Fail(err);
    return out;
  }();
  audit(ctx, "audit.domain.update", changed ? Error() : changed.error());
  return changed;
}

// Unlike the quota and data loader changes here, this one and the backup depth change write no
// audit record in this layer: they pass straight to the core.
Error AppService::UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                     const std::string& region, bool disconnect) {
  return core_->UpdateDomainRegion(ctx, user, domainID, region, disconnect);
}

Error AppService::UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    int64_t count) {
  return core_->UpdateBackupDepthByUserGlobalMode(ctx, user, domainID, count);
}

// Layer::Newer makes the core run the change in a transaction of its own and report a missing
// domain as a not-found error. The audit call follows on success and failure alike.
Error AppService::UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                        std::optional<int64_t> userID, std::optional<int64_t> size,
                                        std::optional<int64_t> fixedSize) {
  Error err = core_->UpdateQuotaByDomainID(ctx, user, domainID, userID, size, fixedSize, Layer::Newer);
  audit(ctx, "audit.domain.quota.update", err);
  return err;
}

// Stores the wanted state first and switches the site afterwards, outside the transaction. If the
// site fails, the stored state stays and the error is returned, so the two may differ until a
// later call succeeds. Repeating the call with the same value writes the same state and asks the
// site again.
Error AppService::ChangeDomainDataLoaderStateNotTx(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                   bool enabled) {
  Error err = [&]() -> Error {
    // Switching what the site loads into the cloud is a change of the domain: it takes "rename".
    if (auto e = p_.DomainPermsBLService->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return e;
    Error stored = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto domain = p_.DomainBLService->GetDomainByID(tx, domainID);
      if (!domain) return domain.error();
      model::DomainUpdateParams p;
      // Setting only this field marks it as the one change asked. The pointer is what tells a
      // request for false apart from no request at all.
      p.DataLoaderState = std::make_shared<bool>(enabled);
      return p_.DomainBLService->UpdateDomain(tx, *domain, p);
    });
    if (stored) return stored;
    return p_.ZrpBLService->ChangeDomainDataLoaderState(ctx, domainID, enabled);
  }();
  audit(ctx, "audit.domain.change.data.loader", err);
  return err;
}

// ---- connections -----------------------------------------------------------------------------------

Result<DomainConnsInfo> AppService::GetDomainConnsInfo(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                       const std::string& connKey) {
  return core_->GetDomainConnsInfo(ctx, user, domainID, connKey, Layer::Newer);
}

// The permission check must stay in front: the core's WebClientURL does not look at the user and
// would give the address to anyone.
Result<std::string> AppService::GetPublicURLForDomain(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  if (auto err = p_.DomainPermsBLService->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(err);
  return core_->WebClientURL(ctx, domainID);
}

Result<std::vector<model::Domain>> AppService::ListDomainsVMSVersionInfo(model::DBContext& ctx, const model::User& user,
                                                                         const std::string& sortKey,
                                                                         const std::string& search) {
  return core_->ListDomainsVMSVersionInfo(ctx, user, sortKey, search);
}

// ---- regions, clusters, video storage ----------------------------------------------------------------

Result<SupportedRegions> AppService::ListSupportDomainRegions(model::DBContext& ctx, const model::User& user) {
  return core_->ListSupportDomainRegions(ctx, user);
}

Result<std::vector<std::string>> AppService::GetListClusterNames(model::DBContext& ctx, const model::User& user) {
  return core_->GetListClusterNames(ctx, user);
}

Result<std::vector<VideoStoragePath>> AppService::ListVideoStoragePaths(model::DBContext& ctx, const model::User& user) {
  return core_->ListVideoStoragePaths(ctx, user);
}

// With Layer::Newer a domain that has no archive path gets a validation error instead of a number.
Result<int64_t> AppService::GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, const model::User& user,
                                                              int64_t domainID) {
  return core_->GetVideoStorageFreeSpaceLeftBytes(ctx, user, domainID, Layer::Newer);
}

}  // namespace zc::appservices::domains
