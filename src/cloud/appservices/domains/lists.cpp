// The caller's domains: the paged list, the tree by groups, the permission table, the
// administrator's list of every row and one domain's details, each with the caller's rights,
// the role-sync flags, the managed fields and the tunnel state.
#include "cloud/appservices/domains/service.h"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "cloud/model/apperror/apperror.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/errors.h"
#include "cloud/util/paging.h"

namespace zc::appservices::domains {

namespace {

constexpr int64_t kAllDomainsDefaultLimit = 20;
constexpr int64_t kAllDomainsMaxLimit = 10000;
constexpr int64_t kEveryDomainLimit = 1000000000;

std::vector<int64_t> IDsOf(const std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list) {
  std::vector<int64_t> ids;
  ids.reserve(list.size());
  for (const auto& d : list) ids.push_back(d->Domain.ID);
  return ids;
}

// Rights from the permission map and sync flags from the sync map, each only when its map has an
// entry at all; a "device/tunnel" domain counts as synced.
void ApplyRightsAndSync(std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list,
                        const std::map<int64_t, model::domainroles::DomainPerms>& perms,
                        const std::map<int64_t, bool>& synced) {
  for (auto& d : list) {
    if (!perms.empty()) {
      auto it = perms.find(d->Domain.ID);
      d->Permissions = it == perms.end() ? nullptr : std::make_shared<model::domainroles::DomainPerms>(it->second);
    }
    if (!synced.empty()) {
      auto it = synced.find(d->Domain.ID);
      d->IsSynced = (it != synced.end() && it->second) || d->Domain.IsTypeTunnelDevice();
    }
  }
}

}  // namespace

Error AppService::fillRightsAndSync(model::DBContext& ctx, const model::User& user,
                                    std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list, bool rights,
                                    bool sync) {
  const auto ids = IDsOf(list);
  std::map<int64_t, bool> synced;
  if (sync) {
    auto read = p_.DomainBLService->ListSecuritySyncedStatus(ctx, user.ID, ids);
    if (!read) return Errorf("failed list security statuses: {}", read.error());
    synced = std::move(*read);
  }
  std::map<int64_t, model::domainroles::DomainPerms> perms;
  if (rights) {
    auto read = p_.DomainPermsBLService->ListUserDomainsPerms(ctx, user, ids);
    if (!read) return Errorf("failed list user domain perms: {}", read.error());
    perms = std::move(*read);
  }
  ApplyRightsAndSync(list, perms, synced);
  return {};
}

Error AppService::fillZrpDomainConnections(model::DBContext& ctx,
                                           std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list) {
  if (list.empty()) return {};
  const auto ids = IDsOf(list);
  auto selected = p_.ZrpBLService->SelectConnectionForDomains(ctx, ids, {});
  if (!selected) return Errorf("failed select conn for domains [{}]: {}", fmt::join(ids, " "), selected.error());
  for (auto& d : list) {
    auto it = selected->find(d->Domain.ID);
    if (it == selected->end() || !it->second) {
      d->Status = "offline";
      continue;
    }
    const auto& c = *it->second;
    d->Status = "online";
    d->PublicURL = c.GetWebClientURL();
    d->PublicZRPURL = c.GetPublicZRPURL();
    d->WebClientURL = c.GetWebClientURL();
    d->AdditionalWebClientURL = c.GetAdditionalWebClientURL();
    d->FailoverURL = c.GetFailoverURL();
    if (c.DomainInfoMsg && c.DomainInfoMsg->VMSInfo) d->ConnVMSServerName = c.GetVMSNodeName();
    if (c.HasWebConfiguratorCapability()) {
      d->WebConfiguratorURL = c.GetWebConfiguratorURL();
      d->AdditionalWebConfiguratorURL = c.GetAdditionalWebConfiguratorURL();
    }
    if (c.HasNblProxyCapability()) {
      d->RerozAuthority = c.NameZrpServer;
      d->RerozConnKey = c.ConnKey;
    }
  }
  return {};
}

Result<model::DomainPage> AppService::ListDomainsByUserPagedNotTx(model::DBContext& ctx,
                                                                  const std::vector<std::string>& types,
                                                                  const model::User& user,
                                                                  const util::ListPageParams& page,
                                                                  const model::ExcludeDomainInfoParams* exclude) {
  model::DomainPage out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto read = p_.DomainBLService->ListDomains(tx, types, user, page);
    if (!read) return read.error();
    out = std::move(*read);
    if (!model::IsExcludeManagedFields(exclude)) {
      if (auto e = p_.DomainBLService->FillDomainManagedFields(tx, out.Domains)) return e;
    }
    return fillRightsAndSync(tx, user, out.Domains, !model::IsExcludeUserDomainPermissions(exclude),
                             !model::IsExcludeSecuritySyncedStatus(exclude));
  });
  if (err) return Fail(err);
  if (!model::IsExcludeZrpInfo(exclude)) {
    if (auto e = fillZrpDomainConnections(ctx, out.Domains)) return Fail(e);
  }
  return out;
}

Result<model::DomainsWithGroups> AppService::ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx,
                                                                              const model::User& user,
                                                                              std::optional<int64_t> parentGroupID) {
  auto read = p_.DomainBLService->ListDomainsWithGroups(ctx, user, parentGroupID.value_or(0));
  if (!read) return Fail(read.error());
  auto out = std::move(*read);
  for (auto& g : out.DomainGroups) {
    auto ids = p_.DomainRoleBLService->GetDomainGroupDomainIDs(ctx, g->DomainNode ? g->DomainNode->Path : "");
    Error err;
    if (!ids) {
      err = Errorf("failed get domain group ids with error: {}", ids.error());
    } else {
      g->DomainsCount = static_cast<int64_t>(ids->size());
      if (!ids->empty()) {
        auto online = p_.ZrpBLService->FindOnlineDomainsFrom(ctx, *ids);
        if (!online) err = Errorf("failed find online domains: {}", online.error());
        else g->DomainsOnlineCount = static_cast<int64_t>(online->size());
      }
    }
    if (err) return Fail(Errorf("failed fill domain groups addinational data: {}", err));
  }
  if (auto err = p_.DomainBLService->FillDomainManagedFields(ctx, out.Domains)) return Fail(err);
  {
    // The sync and permission reads pass their errors on as they came.
    const auto ids = IDsOf(out.Domains);
    auto synced = p_.DomainBLService->ListSecuritySyncedStatus(ctx, user.ID, ids);
    if (!synced) return Fail(synced.error());
    auto perms = p_.DomainPermsBLService->ListUserDomainsPerms(ctx, user, ids);
    if (!perms) return Fail(perms.error());
    ApplyRightsAndSync(out.Domains, *perms, *synced);
  }
  if (auto err = fillZrpDomainConnections(ctx, out.Domains)) return Fail(err);
  return out;
}

Result<std::vector<DomainWithPermission>> AppService::GetUserDomainPermissions(model::DBContext& ctx, int64_t userID) {
  auto user = p_.UserBLService->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(Errorf("user with id {} not found", userID));
    return Fail(user.error());
  }
  util::ListPageParamsImpl all(0, kEveryDomainLimit);
  auto page = p_.DomainBLService->ListDomains(ctx, {}, *user, all);
  if (!page) return Fail(page.error());
  std::vector<DomainWithPermission> out;
  if (page->Domains.empty()) return out;
  auto perms = p_.DomainPermsBLService->ListUserDomainsPerms(ctx, *user, IDsOf(page->Domains));
  if (!perms) return Fail(Errorf("failed get domain permissions with error: {}", perms.error()));
  const model::domainroles::DomainPermsSettings settings{p_.Cfg->App().UserPermissionDomainMediaFiles,
                                                         p_.Cfg->App().UserPermissionDomainManualExport};
  for (const auto& d : page->Domains) {
    if (d->Domain.IsService) continue;
    auto it = perms->find(d->Domain.ID);
    if (it == perms->end()) continue;
    out.push_back({d->Domain.ID, model::domainroles::NewDomainPermsResponse(it->second, d->Domain.Type, settings)});
  }
  return out;
}

Result<model::DomainPage> AppService::ListAllDomains(model::DBContext& ctx, const model::User& user,
                                                     std::optional<int64_t> limit, std::optional<int64_t> offset) {
  auto admin = p_.GlobalRolesBLService->IsUserHasRole(ctx, user.ID, std::string(model::globalroles::kAdminRoleUID));
  if (!admin) return Fail(admin.error());
  if (!*admin) return Fail(apperror::ErrUserHasNotRequiredGlobalPermission().Err());
  int64_t l = limit.value_or(kAllDomainsDefaultLimit);
  if (l > kAllDomainsMaxLimit) l = kAllDomainsMaxLimit;
  // A negative limit reads nothing rather than every row.
  if (l < 0) l = 0;
  int64_t o = offset.value_or(0);
  if (o < 0) o = 0;
  model::DomainPage out;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto read = p_.DomainBLService->ListAllDomains(tx, l, o);
    if (!read) return read.error();
    out = std::move(*read);
    return p_.DomainBLService->FillDomainManagedFields(tx, out.Domains);
  });
  if (err) return Fail(err);
  return out;
}

Result<model::Domain> AppService::GetDomainByID(model::DBContext& ctx, int64_t id) {
  auto d = p_.DomainBLService->GetDomainByID(ctx, id);
  if (!d && Is(d.error(), store::ErrEntryNotFound())) {
    return Fail(apperror::NewNotFoundError("error.not.found", "error.not.found", d.error()).Err());
  }
  return d;
}

Result<std::vector<model::BasicDomainData>> AppService::ListAllDomainsBasicData(model::DBContext& ctx) {
  return p_.DomainBLService->ListAllDomainsBasicData(ctx);
}

Result<model::DomainWithAdditionalData> AppService::FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
    model::DBContext& ctx, int64_t domainID, int64_t userID) {
  model::User user;
  user.ID = userID;
  std::vector<std::shared_ptr<model::DomainWithAdditionalData>> one;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto d = p_.DomainBLService->GetDomainWithAdditionalData(tx, domainID, userID);
    if (!d) {
      if (Is(d.error(), store::ErrEntryNotFound())) {
        return apperror::NewNotFoundError("error.domain.not.found", "domain not found", d.error()).Err();
      }
      return Errorf("failed to find domain with additional data: {}", d.error());
    }
    one.push_back(std::make_shared<model::DomainWithAdditionalData>(std::move(*d)));
    auto perms = p_.DomainPermsBLService->ListUserDomainsPerms(tx, user, {domainID});
    if (!perms) return perms.error();
    if (!perms->contains(domainID)) {
      return apperror::NewForbiddenError("error.user.has.not.required.permission.in.domain",
                                         "error user do not have permission for domain")
          .Err();
    }
    auto synced = p_.DomainBLService->ListSecuritySyncedStatus(tx, userID, {domainID});
    if (!synced) return synced.error();
    ApplyRightsAndSync(one, *perms, *synced);
    return {};
  });
  if (err) return Fail(err);
  if (auto e = fillZrpDomainConnections(ctx, one)) return Fail(e);
  if (auto e = p_.DomainBLService->FillDomainManagedFields(ctx, one)) return Fail(e);
  return std::move(*one.front());
}

}  // namespace zc::appservices::domains
