#include "cloud/model/domainroles/params.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/domainroles/catalogue.h"
#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::model::domainroles::DomainPermsResponse);
ZC_JSON_INSTANTIATE(zc::model::domainroles::RoleZarnexNextParams);

namespace zc::model::domainroles {

namespace {

constexpr std::string_view kManaged = "vms/managed";
constexpr std::string_view kOnSite = "vms/on-site";

Error ValueCountError(const std::string& kind) {
  return apperror::NewValidationError("wrong.value.count.for.vms.permission",
                                      fmt::format("permission '{}' must have exactly one value", kind));
}

}  // namespace

const Error& ErrDomainRoleNameIsEmpty() {
  static const Error& e =
      *new Error(apperror::NewValidationError("error.domain.role.name.is.empty", "name of domain role can't be empty"));
  return e;
}

const Error& ErrDomainRoleVMSRoleNameIsEmpty() {
  static const Error& e =
      *new Error(
          apperror::NewValidationError("error.domain.role.vms.role.name.is.empty", "name of vms role can't be empty"));
  return e;
}

Result<PolicyExt> ToPolicyExt(const Policy& p, const UserNode& userNode, const DomainNode& domainNode,
                              const RoleNode& roleNode) {
  if (p.RoleNodeID != roleNode.ID) return Fail(NewError("failed convert policy to policyExt, bad role node"));
  if (p.UserNodeID != userNode.ID) return Fail(NewError("failed convert policy to policyExt, bad user node"));
  if (p.DomainNodeID != domainNode.ID) return Fail(NewError("failed convert policy to policyExt, bad domain node"));
  PolicyExt out;
  out.ID = p.ID;
  out.UserNode = std::make_shared<UserNode>(userNode);
  out.DomainNode = std::make_shared<DomainNode>(domainNode);
  out.RoleNode = std::make_shared<RoleNode>(roleNode);
  out.FromTime = p.FromTime;
  out.FromUserID = p.FromUserID;
  out.ToTime = p.ToTime;
  out.VMSRoleNameOverride = p.VMSRoleNameOverride;
  return out;
}

Result<DomainPerms> DomainRoleNodeParams::ConvertRawPermissionsToPermissions() const {
  DomainPerms out;
  if (!Permissions) return out;
  for (const auto& name : *Permissions) {
    if (!IsDomainPerm(name)) {
      return Fail(apperror::NewValidationError("error.unknown.domain.permission",
                                               fmt::format("unknown domain permission '{}'", name))
                      .Err());
    }
    out.insert(name);
  }
  return out;
}

Result<DomainVMSPerms> DomainRoleNodeParams::ConvertRawVmsPermissionsToVmsPermissions() const {
  DomainVMSPerms out;
  if (!VmsPermissions) return out;
  for (const auto& [kind, values] : *VmsPermissions) {
    const bool feature = kind == vmsperm::kFeatureAccess;
    if (!feature && values.size() > 1) return Fail(ValueCountError(kind));
    if (!FindVmsPermKind(kind)) {
      return Fail(apperror::NewValidationError("error.unknown.vms.permission",
                                               fmt::format("unsupported vms permission '{}'", kind))
                      .Err());
    }
    if (feature) {
      for (size_t i = 0; i < values.size(); ++i) {
        if (!IsVmsPermValueAllowed(kind, values[i])) {
          return Fail(apperror::NewValidationError(
                          "error.unknown.vms.permission.value",
                          fmt::format("invalid value '{}' for permission 'FeatureAccess'", values[i]))
                          .Err());
        }
        out[std::string(vmsperm::kFeatureAccess) + std::to_string(i + 1)] = values[i];
      }
      continue;
    }
    if (values.empty()) return Fail(ValueCountError(kind));
    if (!IsVmsPermValueAllowed(kind, values[0])) {
      return Fail(apperror::NewValidationError(
                      "error.unknown.vms.permission.value",
                      fmt::format("invalid value '{}' for permission '{}'", values[0], kind))
                      .Err());
    }
    out[kind] = values[0];
  }
  return out;
}

Result<RoleNode> DomainRoleNodeParams::CreateDomainRoleNodeFromParams() const {
  if (!Name || Name->empty()) return Fail(ErrDomainRoleNameIsEmpty());
  RoleNode node;
  node.Name = *Name;
  node.VMSRoleName = VmsRoleName && !VmsRoleName->empty() ? *VmsRoleName : *Name;
  auto perms = ConvertRawPermissionsToPermissions();
  if (!perms) return Fail(Errorf("failed to convert perms: {}", perms.error()));
  node.Permissions = std::move(*perms);
  if (VmsPermissions) {
    auto vms = ConvertRawVmsPermissionsToVmsPermissions();
    if (!vms) return Fail(Errorf("failed to convert vms perms: {}", vms.error()));
    node.VmsPermissions = std::move(*vms);
  }
  if (DomainOnly) node.DomainOnly = *DomainOnly;
  return node;
}

Result<std::pair<RoleNode, bool>> DomainRoleNodeParams::GetUpdatedRoleNode(const RoleNode& existing) const {
  RoleNode node = existing;
  bool vmsChanged = false;
  if (Name) {
    if (Name->empty()) return Fail(ErrDomainRoleNameIsEmpty());
    node.Name = *Name;
  }
  if (Permissions) {
    auto perms = ConvertRawPermissionsToPermissions();
    if (!perms) return Fail(Errorf("failed to convert perms: {}", perms.error()));
    node.Permissions = std::move(*perms);
  }
  if (VmsRoleName) {
    if (VmsRoleName->empty()) return Fail(ErrDomainRoleVMSRoleNameIsEmpty());
    node.VMSRoleName = *VmsRoleName;
    vmsChanged = true;
  }
  if (VmsPermissions && !VmsPermissions->empty()) {
    auto vms = ConvertRawVmsPermissionsToVmsPermissions();
    if (!vms) return Fail(Errorf("failed to convert vms permission: {}", vms.error()));
    node.VmsPermissions = std::move(*vms);
    vmsChanged = true;
  }
  if (DomainOnly) node.DomainOnly = *DomainOnly;
  if (Deprecated) node.Deprecated = *Deprecated;
  return std::make_pair(std::move(node), vmsChanged);
}

DomainPermsResponse NewDomainPermsResponse(const DomainPerms& p, const std::string& domainType,
                                           const DomainPermsSettings& settings) {
  auto has = [&](std::string_view name) { return p.contains(std::string(name)); };
  const bool managed = domainType == kManaged;
  const bool vms = managed || domainType == kOnSite;
  DomainPermsResponse r;
  r.CanBeDeleted = has(perm::kDelete);
  r.CanDeleteContainers = managed && has(perm::kDeleteContainers);
  r.CanDeleteMediaFiles = settings.MediaFiles && vms && has(perm::kDeleteMediaFiles);
  r.CanDeleteSites = managed && has(perm::kDeleteSites);
  r.CanEditContainers = managed && has(perm::kEditContainers);
  r.CanEncryptContainers = managed && has(perm::kEncryptContainers);
  r.CanEditSites = managed && has(perm::kEditSites);
  r.CanManageRoles = has(perm::kShare);
  r.CanRename = has(perm::kRename);
  r.CanSupervisor = has(perm::kViewSuperVisor);
  r.CanUseMediaFiles = settings.MediaFiles && vms && has(perm::kViewMediaFiles);
  r.CanUseManualExport = settings.ManualExport && vms && has(perm::kUseManualExport);
  r.CanUseMiniconf = has(perm::kUseMiniconf);
  r.CanViewContainers = managed && has(perm::kViewContainers);
  r.CanViewSites = managed && has(perm::kViewSites);
  r.CanViewWebClient = has(perm::kViewWebClient);
  r.CanWebConfigurator = has(perm::kViewWebConfigurator);
  r.CanViewVmsRoleNames = has(perm::kViewVmsRoleNames);
  r.CanManageChildDomainNodes = has(perm::kManageChildDomainNodes);
  r.CanManagePolicies = has(perm::kManagePolicies);
  r.CanViewPolicies = has(perm::kViewPolicies);
  r.CanViewZrpClientUpdateStatus = has(perm::kViewZrpClientUpdateStatus);
  r.CanRequestRestartZrpClient = has(perm::kRequestRestartZrpClient);
  r.CanViewCameras = has(perm::kViewCameras);
  r.CanBindLPRListToDomainNode = has(perm::kCanBindLPRListToDomainNode);
  r.CanBindFaceListToDomainNode = has(perm::kCanBindFaceListToDomainNode);
  return r;
}

bool IsThereAnyPermission(const DomainPermsResponse* r) {
  if (!r) return false;
  return r->CanBeDeleted || r->CanBindDevice || r->CanDeleteContainers || r->CanDeleteDomain ||
         r->CanDeleteMediaFiles || r->CanDeleteSites || r->CanEditContainers || r->CanEditSites ||
         r->CanManageRoles || r->CanRename || r->CanSupervisor || r->CanUseMediaFiles || r->CanUseMiniconf ||
         r->CanViewContainers || r->CanViewSites || r->CanViewWebClient || r->CanWebConfigurator ||
         r->CanViewVmsRoleNames || r->CanManageChildDomainNodes || r->CanManagePolicies || r->CanViewPolicies ||
         r->CanViewZrpClientUpdateStatus || r->CanRequestRestartZrpClient || r->CanViewCameras ||
         r->CanBindLPRListToDomainNode || r->CanBindFaceListToDomainNode || r->CanUseManualExport ||
         r->CanEncryptContainers;
}

}  // namespace zc::model::domainroles
