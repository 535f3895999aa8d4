#include "cloud/handler/v3/domain_records.h"

#include <algorithm>
#include <string_view>

#include "cloud/model/connection.h"
#include "cloud/model/domainroles/catalogue.h"
#include "common/json/codec.h"

namespace zc::v3 {

namespace bp = boilerplate;
namespace perm = model::domainroles::perm;

namespace {

// When a flag of a domain's answer is offered besides the permission being held.
enum class Offered {
  Always,
  ManagedOnly,         // "vms/managed" domains
  MediaFilesOnVms,     // managed and on-site domains, while the media-files setting is on
  ManualExportOnVms,   // managed and on-site domains, while the manual-export setting is on
  DomainAnswersOnly,   // the watch-list flags: shown on domains, never on tree nodes
};

struct Flag {
  std::string_view permission;
  bool bp::Permission::*member;
  Offered offered;
};

// The flags in the record's order; canBindDevice, canCallSupport, canCreateKeys and
// canDeleteDomain are never set.
constexpr Flag kFlags[] = {
    {perm::kRequestRestartZrpClient, &bp::Permission::CanRequestRestartZrpClient, Offered::Always},
    {perm::kViewZrpClientUpdateStatus, &bp::Permission::CanViewZrpClientUpdateStatus, Offered::Always},
    {perm::kDelete, &bp::Permission::CanBeDeleted, Offered::Always},
    {perm::kCanBindFaceListToDomainNode, &bp::Permission::CanBindFaceListToDomainNode, Offered::Always},
    {perm::kCanBindLPRListToDomainNode, &bp::Permission::CanBindLPRListToDomainNode, Offered::Always},
    {perm::kDeleteContainers, &bp::Permission::CanDeleteContainers, Offered::ManagedOnly},
    {perm::kDeleteMediaFiles, &bp::Permission::CanDeleteMediaFiles, Offered::MediaFilesOnVms},
    {perm::kDeleteSites, &bp::Permission::CanDeleteSites, Offered::ManagedOnly},
    {perm::kEditContainers, &bp::Permission::CanEditContainers, Offered::ManagedOnly},
    {perm::kEditSites, &bp::Permission::CanEditSites, Offered::ManagedOnly},
    {perm::kEncryptContainers, &bp::Permission::CanEncryptContainers, Offered::ManagedOnly},
    {perm::kManageChildDomainNodes, &bp::Permission::CanManageChildDomainNodes, Offered::Always},
    {perm::kCanManageFaceList, &bp::Permission::CanManageFaceList, Offered::DomainAnswersOnly},
    {perm::kCanManageLPRList, &bp::Permission::CanManageLPRList, Offered::DomainAnswersOnly},
    {perm::kManagePolicies, &bp::Permission::CanManagePolicies, Offered::Always},
    {perm::kShare, &bp::Permission::CanManageRoles, Offered::Always},
    {perm::kRename, &bp::Permission::CanRename, Offered::Always},
    {perm::kViewSuperVisor, &bp::Permission::CanSupervisor, Offered::Always},
    {perm::kUseManualExport, &bp::Permission::CanUseManualExport, Offered::ManualExportOnVms},
    {perm::kViewMediaFiles, &bp::Permission::CanUseMediaFiles, Offered::MediaFilesOnVms},
    {perm::kUseMiniconf, &bp::Permission::CanUseMiniconf, Offered::Always},
    {perm::kViewCameras, &bp::Permission::CanViewCameras, Offered::Always},
    {perm::kViewContainers, &bp::Permission::CanViewContainers, Offered::ManagedOnly},
    {perm::kCanViewFaceList, &bp::Permission::CanViewFaceList, Offered::DomainAnswersOnly},
    {perm::kCanViewLPRList, &bp::Permission::CanViewLPRList, Offered::DomainAnswersOnly},
    {perm::kViewPolicies, &bp::Permission::CanViewPolicies, Offered::Always},
    {perm::kViewSites, &bp::Permission::CanViewSites, Offered::ManagedOnly},
    {perm::kViewVmsRoleNames, &bp::Permission::CanViewVmsRoleNames, Offered::Always},
    {perm::kViewWebClient, &bp::Permission::CanViewWebClient, Offered::Always},
    {perm::kViewWebConfigurator, &bp::Permission::CanWebConfigurator, Offered::Always},
};

bool Has(const model::domainroles::DomainPerms& perms, std::string_view name) {
  return perms.find(std::string(name)) != perms.end();
}

}  // namespace

bp::Domain convertDomain(const model::DomainWithAdditionalData& d) {
  const model::Domain& s = d.Domain;
  bp::Domain out;
  out.AdditionalWebClientURL = d.AdditionalWebClientURL;
  out.AdditionalWebConfiguratorURL = d.AdditionalWebConfiguratorURL;
  out.ArchivePath = s.ArchivePath.value_or("");
  out.BackupsMaxCount = s.BackupsMaxCount.value_or(0);
  out.RerozAuthority = d.RerozAuthority;
  out.RerozConnKey = d.RerozConnKey;
  out.ClusterName = s.ClusterName.value_or("");
  out.ConnServerName = d.ConnVMSServerName;
  out.CreateTime = s.Created;
  out.Description = s.Description.value_or("");
  out.DomainId = s.ID;
  out.EmailLimit = s.EmailLimitPerDay;
  out.EventLimit = s.EventLimit;
  out.FailoverURL = d.FailoverURL;
  out.IsArchiveEncryptionPasswordSet = s.ArchivePasswordEncrypted.has_value();
  out.IsService = s.IsService;
  out.IsVisible = s.IsVisible;
  out.MmSize = s.MmSize;
  out.Name = s.Name;
  out.PublicZrpURL = d.PublicZRPURL;
  out.PublicURL = d.PublicURL;
  out.Region = s.Region.value_or("");
  out.Status = d.Status;
  out.Type = s.Type;
  out.UserId = s.UserID.value_or(0);
  out.WebClientURL = d.WebClientURL;
  out.WebConfiguratorURL = d.WebConfiguratorURL;
  return out;
}

bp::Permission convertPermissionToResp(const model::DomainWithAdditionalData* d, const cloud::config::Config& cfg) {
  bp::Permission out;
  if (!d || !d->Permissions) return out;
  const std::string& type = d->Domain.Type;
  const bool managed = type == model::DomainTypeManaged;
  const bool vms = managed || type == model::DomainTypeVMSOnSite;
  const auto& app = cfg.App();
  for (const Flag& f : kFlags) {
    bool offered = true;
    switch (f.offered) {
      case Offered::ManagedOnly: offered = managed; break;
      case Offered::MediaFilesOnVms: offered = vms && app.UserPermissionDomainMediaFiles; break;
      case Offered::ManualExportOnVms: offered = vms && app.UserPermissionDomainManualExport; break;
      case Offered::Always:
      case Offered::DomainAnswersOnly: break;
    }
    out.*f.member = offered && Has(*d->Permissions, f.permission);
  }
  return out;
}

bp::Permission convertPermissions(const model::domainroles::DomainPerms* perms) {
  bp::Permission out;
  if (!perms) return out;
  for (const Flag& f : kFlags) {
    out.*f.member = f.offered != Offered::DomainAnswersOnly && Has(*perms, f.permission);
  }
  return out;
}

bp::PresentDomain convertPresentDomain(const model::DomainWithAdditionalData* d, const cloud::config::Config& cfg) {
  bp::PresentDomain out;
  if (!d) return out;
  out.Domain = convertDomain(*d);
  out.Permission = convertPermissionToResp(d, cfg);
  out.DomainManagedFields.reserve(d->DomainManagedFields.size());
  for (const auto& f : d->DomainManagedFields) out.DomainManagedFields.push_back(convertDomainManagedField(f));
  out.DomainNodeId = d->DomainNodeId;
  out.IsSynced = d->IsSynced;
  return out;
}

bp::DomainManagedField convertDomainManagedField(const model::DomainField& f) {
  return bp::DomainManagedField{.Description = f.Description.value_or(""),
                                .EnumValues = f.EnumValues,
                                .Id = f.ID,
                                .Name = f.Name,
                                .Required = f.Required,
                                .Type = f.Type,
                                .Value = f.Value.value_or("")};
}

std::pair<std::vector<bp::DomainGroup>, std::vector<bp::PresentDomain>> convertDomainListWithGroups(
    const model::DomainsWithGroups& list, const cloud::config::Config& cfg) {
  std::pair<std::vector<bp::DomainGroup>, std::vector<bp::PresentDomain>> out;
  out.first.reserve(list.DomainGroups.size());
  for (const auto& g : list.DomainGroups) {
    if (!g) continue;
    bp::DomainGroup group{.DomainsCount = g->DomainsCount,
                          .OfflineDomainsCount = std::max<int64_t>(0, g->DomainsCount - g->DomainsOnlineCount),
                          .OnlineDomainsCount = g->DomainsOnlineCount};
    if (g->DomainNode) {
      group.Id = g->DomainNode->ID;
      group.Name = g->DomainNode->Name;
      group.Path = g->DomainNode->Path;
    }
    out.first.push_back(std::move(group));
  }
  out.second.reserve(list.Domains.size());
  for (const auto& d : list.Domains) out.second.push_back(convertPresentDomain(d.get(), cfg));
  return out;
}

bp::DomainVMSVersion convertDomainToDomainVMSVersion(const model::Domain* d) {
  bp::DomainVMSVersion out;
  if (!d) return out;
  out.DomainId = d->ID;
  out.DomainIsService = d->IsService;
  out.DomainIsVisible = d->IsVisible;
  out.DomainName = d->Name;
  out.DomainType = d->Type;
  model::VMSVersionInfo info;
  if (!json::UnmarshalInto(d->VMSVersion, info)) out.VmsVersion = info.Version;
  return out;
}

std::optional<appservices::domains::GetZRPConnectAddrBody> convertGetZrpParamsBody(const bp::GetZrpConnAddrBody* body) {
  if (!body) return std::nullopt;
  appservices::domains::GetZRPConnectAddrBody out;
  out.Area = body->Area;
  out.Version = body->Version;
  out.AcceptZrpTunnelProtocol = body->AcceptZrpTunnelProtocol;
  out.BridgeFirmwareVersion = body->BridgeFirmwareVersion;
  out.ZrpAgent = {.BranchName = body->ZrpAgent.BranchName,
                  .BuildNumber = body->ZrpAgent.BuildNumber,
                  .PlanKey = body->ZrpAgent.PlanKey,
                  .RevisionNumber = body->ZrpAgent.RevisionNumber};
  out.Vms = convertVMS(body->Vms ? &*body->Vms : nullptr);
  return out;
}

std::optional<appservices::domains::ZrpConnectVms> convertVMS(const bp::Vms* vms) {
  if (!vms) return std::nullopt;
  return appservices::domains::ZrpConnectVms{.NodeName = vms->NodeName,
                                             .ProductName = vms->ProductName,
                                             .RevisionNumber = vms->RevisionNumber,
                                             .Version = vms->Version,
                                             .DomainVmsUID = vms->DomainVmsUID.value_or("")};
}

}  // namespace zc::v3
