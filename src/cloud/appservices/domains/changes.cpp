// Changes of a domain by its users and its VMS (name, place, region, backup depth, data loader),
// its tunnel connections and web client address, the VMS versions of a user's domains, and the
// regions, clusters and video storage that new domains may take.
#include "cloud/appservices/domains/service.h"

#include <fmt/ranges.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/model/apperror/apperror.h"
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
#include "cloud/store/postgres/errors.h"

namespace zc::appservices::domains {

namespace dperm = model::domainroles::perm;
namespace gperm = model::globalroles::perm;

namespace {

constexpr uint64_t kBytesInGB = 1073741824;

Error NameTaken() {
  return apperror::NewValidationError("error.domain.with.name.already.exists", "domain with name already exists").Err();
}

}  // namespace

// ---- changes -------------------------------------------------------------------------------------

Result<model::Domain> AppService::UpdateDomainByUser(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                     const model::DomainUpdateParams& p) {
  Error sent;
  auto changed = [&]() -> Result<model::Domain> {
    if (!p.Lat && !p.Lng && p.NewName.empty()) {
      return Fail(apperror::NewValidationError("error.bad.request", "domain name cannot be empty").Err());
    }
    auto domain = liveDomain(ctx, domainID, false);
    if (!domain) return domain;
    if (auto err = p_.DomainPermsBLService->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return Fail(err);
    model::Domain out = *domain;
    if (auto* msg = auditOf(ctx)) msg->WithAdditionalParam("DomainName", domain->Name);
    Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (!p.NewName.empty()) {
        if (p.NewName == domain->Name) return NameTaken();
        auto exists = p_.DomainBLService->IsDomainExistsByName(tx, p.NewName, user.ID);
        if (!exists) return Errorf("failed check if domain exists by name: {}", exists.error());
        if (*exists) return NameTaken();
        if (auto e = p_.DomainRoleBLService->UpdateDomainNodeNameByDomainId(tx, domainID, p.NewName)) {
          return Errorf("failed update domain node name: {}", e);
        }
        out.Name = p.NewName;
      }
      if (auto e = p_.DomainBLService->UpdateDomain(tx, *domain, p)) return Errorf("failed update domain params in store: {}", e);
      return {};
    });
    if (err) return Fail(err);
    if (!p.NewName.empty()) {
      // The rename stands even when the site cannot be told now.
      if (auto e = p_.ZrpBLService->UpdateDomainFriendlyName(ctx, domainID, p.NewName)) {
        ctx.Log().WithField("domainId", domainID).WithError(e).Warn("failed update vms domain name");
        sent = e;
      }
    }
    return out;
  }();
  audit(ctx, "audit.domain.update", changed ? sent : changed.error());
  return changed;
}

Result<model::Domain> AppService::UpdateDomainByVms(model::DBContext& ctx, const model::Domain& domain,
                                                    const model::DomainUpdateParams& p) {
  auto changed = [&]() -> Result<model::Domain> {
    if (!p.Lat && !p.Lng && p.NewName.empty()) {
      return Fail(apperror::NewValidationError("error.bad.request", "error.bad.request").Err());
    }
    if (domain.IsTypeManaged()) {
      return Fail(apperror::NewForbiddenError("error.forbidden.update.domain.name",
                                              "update domain name forbidden for managed domain")
                      .Err());
    }
    model::Domain out = domain;
    Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (!p.NewName.empty()) {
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

Error AppService::UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                     const std::string& region, bool disconnect) {
  if (auto err = p_.DomainPermsBLService->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return err;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = liveDomain(tx, domainID, false);
    if (!domain) return domain.error();
    model::DomainUpdateParams p;
    p.Region = region;
    if (auto e = p_.DomainBLService->UpdateDomain(tx, *domain, p)) return Errorf("failed update domain params in store: {}", e);
    return {};
  });
  if (err) return err;
  if (disconnect) {
    if (auto e = p_.ZrpBLService->DisconnectDomain(ctx, domainID)) {
      ctx.Log().WithField("domainId", domainID).WithError(e).Error("disconnect domain error");
    }
  }
  return {};
}

Error AppService::UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    int64_t count) {
  if (auto err = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kEditDomainBackupUpdate)) return err;
  model::Domain target;
  target.ID = domainID;
  model::DomainUpdateParams p;
  p.BackupsMaxCount = count;
  if (auto err = p_.DomainBLService->UpdateDomain(ctx, target, p)) return Errorf("failed update domain params in store: {}", err);
  return {};
}

Error AppService::UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                        std::optional<int64_t> userID, std::optional<int64_t> size,
                                        std::optional<int64_t> fixedSize) {
  Error err = [&]() -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kUpdateUploadQuota)) return e;
    if (fixedSize) {
      if (auto e = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kUpdateUploadFixedQuota)) return e;
    }
    const bool budget = userID && size;
    // The store takes no empty change: a size of 0 would write nothing, so it is refused.
    if ((budget && *size <= 0) || (size && *size < 0) || (fixedSize && *fixedSize < 0)) {
      return apperror::NewValidationError("error.bad.request", "quota sizes must be positive").Err();
    }
    return p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto domain = liveDomain(tx, domainID, false);
      if (!domain) return domain.error();
      if (budget) {
        auto owner = p_.UserBLService->GetUserByID(tx, *userID);
        if (!owner) return owner.error();
        model::DomainUpdateParams p;
        p.MmSize = *size;
        if (auto e = p_.DomainBLService->UpdateDomain(tx, *domain, p)) {
          return Errorf("failed update domain params in store: {}", e);
        }
        auto q = p_.UploaderBLService->UpdateQuotaForDomainAndUser(tx, domainID, owner->ID, *size);
        if (!q) return q.error();
      }
      if (fixedSize) {
        auto q = p_.UploaderBLService->UpdateFixedQuotaForDomain(tx, domainID, *fixedSize);
        if (!q) return Errorf("failed to update fixed quota for domain: {}", q.error());
      }
      return {};
    });
  }();
  audit(ctx, "audit.domain.quota.update", err);
  return err;
}

Error AppService::ChangeDomainDataLoaderStateNotTx(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                   bool enabled) {
  Error err = [&]() -> Error {
    // Switching what the site loads into the cloud is a change of the domain: it takes "rename".
    if (auto e = p_.DomainPermsBLService->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return e;
    Error stored = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto domain = p_.DomainBLService->GetDomainByID(tx, domainID);
      if (!domain) return domain.error();
      model::DomainUpdateParams p;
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
  auto domain = liveDomain(ctx, domainID, false);
  if (!domain) return Fail(domain.error());
  if (auto err = p_.DomainPermsBLService->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(err);
  auto conns = p_.ZrpBLService->ListZrpDomainConnections(ctx, {domainID});
  if (!conns) return Fail(Errorf("failed get domain conns from conn store: {}", conns.error()));
  DomainConnsInfo out{.Status = "offline"};
  auto it = conns->find(domainID);
  if (it == conns->end() || it->second.empty()) return out;
  out.Status = "online";
  for (const auto& c : it->second) {
    if (!c || (!connKey.empty() && c->ConnKey != connKey)) continue;
    out.Conns.push_back({.PublicURL = c->GetPublicZRPURL(),
                         .ZrpServerName = c->NameZrpServer,
                         .ConnKey = c->ConnKey,
                         .NodeName = c->DomainInfoMsg && c->DomainInfoMsg->VMSInfo ? c->GetVMSNodeName() : ""});
  }
  return out;
}

Result<std::string> AppService::GetPublicURLForDomain(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  if (auto err = p_.DomainPermsBLService->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(err);
  auto selected =
      p_.ZrpBLService->SelectConnectionForDomains(ctx, {domainID}, {std::string(model::AgentCapWebServer)});
  if (!selected) return Fail(Errorf("failed select connection for domain: {}", selected.error()));
  auto it = selected->find(domainID);
  if (it == selected->end() || !it->second) {
    return Fail(apperror::NewNotFoundError("error.conn.not.found", "connection with web server capability not found").Err());
  }
  return it->second->GetWebClientURL();
}

Result<std::vector<model::Domain>> AppService::ListDomainsVMSVersionInfo(model::DBContext& ctx, const model::User& user,
                                                                         const std::string& sortKey,
                                                                         const std::string& search) {
  auto got = p_.DomainBLService->ListUserDomainsVMSVersion(ctx, user, sortKey, search);
  if (!got) return Fail(Errorf("failed to get user on-site domains vms version: {}", got.error()));
  return got;
}

// ---- regions, clusters, video storage ----------------------------------------------------------------

Result<SupportedRegions> AppService::ListSupportDomainRegions(model::DBContext& ctx, const model::User& user) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanCreateAnyDomains(ctx, user)) return Fail(err);
  return SupportedRegions{p_.Cfg->App().RemoteDomainsRegionsSet, p_.Cfg->App().ManagedDomainsRegionsSet};
}

Result<std::vector<std::string>> AppService::GetListClusterNames(model::DBContext& ctx, const model::User& user) {
  if (auto err = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kCreateManagedDomains)) {
    return Fail(Errorf("error while checking user domain permissions for get cluster list: {}", err));
  }
  return p_.Cfg->App().Clusters;
}

// The archive sizes the live containers of the domains claim, in gigabytes (none counts 0).
Result<int64_t> AppService::claimedArchiveGB(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  auto containers = p_.ContainerBLService->GetContainersByDomainIDs(ctx, domainIDs);
  if (!containers) return Fail(containers.error());
  int64_t gb = 0;
  for (const auto& [id, list] : *containers) {
    for (const auto& c : list) gb += c.ArchiveSizeInGB.value_or(0);
  }
  return gb;
}

// Total bytes of the volume less the claimed gigabytes; an unreadable volume counts 0, logged.
Result<VideoStoragePath> AppService::unclaimedOnPath(model::DBContext& ctx, const std::string& path,
                                                     const std::vector<int64_t>& domainIDs) {
  int64_t claimed = 0;
  if (!domainIDs.empty()) {
    auto gb = claimedArchiveGB(ctx, domainIDs);
    if (!gb) return Fail(gb.error());
    claimed = *gb;
  }
  VideoStoragePath out{.Path = path};
  uint64_t total = 0;
  if (auto size = p_.StorageService->GetTotalSizeInBytes(path)) {
    total = *size;
  } else {
    out.Err = Errorf("error while getting the size path:{}", size.error());
    ctx.Log().WithField("path", path).WithError(out.Err).Error("failed get video storage size");
  }
  out.FreeSize = static_cast<int64_t>(total) - claimed * static_cast<int64_t>(kBytesInGB);
  return out;
}

Result<std::vector<VideoStoragePath>> AppService::ListVideoStoragePaths(model::DBContext& ctx, const model::User& user) {
  if (auto err = p_.GlobalPermsBLService->CheckPerm(ctx, user, gperm::kCreateManagedDomains)) return Fail(err);
  const auto& paths = p_.Cfg->App().VideoStoragePaths;
  std::vector<VideoStoragePath> out;
  if (paths.empty()) return out;
  auto byPath = p_.DomainBLService->GetDomainsByArchivePaths(ctx, paths);
  if (!byPath) return Fail(byPath.error());
  for (const auto& path : paths) {
    std::vector<int64_t> ids;
    if (auto it = byPath->find(path); it != byPath->end()) {
      for (const auto& d : it->second) ids.push_back(d.ID);
    }
    auto entry = unclaimedOnPath(ctx, path, ids);
    if (!entry) return Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<int64_t> AppService::GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, const model::User& user,
                                                              int64_t domainID) {
  if (auto err = p_.DomainPermsBLService->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(err);
  auto domain = p_.DomainBLService->GetDomainByID(ctx, domainID);
  if (!domain) return Fail(domain.error());
  if (!domain->ArchivePath || domain->ArchivePath->empty()) return Fail(NewError("archive.path.is.not.set.for.domain"));
  auto byPath = p_.DomainBLService->GetDomainsByArchivePaths(ctx, {*domain->ArchivePath});
  if (!byPath) return Fail(byPath.error());
  std::vector<int64_t> ids;
  if (auto it = byPath->find(*domain->ArchivePath); it != byPath->end()) {
    for (const auto& d : it->second) ids.push_back(d.ID);
  }
  auto entry = unclaimedOnPath(ctx, *domain->ArchivePath, ids);
  if (!entry) return Fail(entry.error());
  return entry->FreeSize;
}

}  // namespace zc::appservices::domains
