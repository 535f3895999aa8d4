// Requests and answers of the domain role trees: the create/update request of a role node with
// its conversions and validation, the requests that open policies, a user's rights in one domain
// as client flags, and domain tree nodes with the data shown beside them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "common/error.h"

namespace zc::model::domainroles {

// The create/update request of a role node. Permissions absent and empty differ for updates.
struct DomainRoleNodeParams {
  int64_t ID = 0;
  std::optional<std::string> Name;
  std::optional<std::string> VmsRoleName;
  std::optional<std::vector<DomainPermName>> Permissions;
  // kind -> value names.
  std::optional<std::map<std::string, std::vector<std::string>>> VmsPermissions;
  std::optional<bool> DomainOnly;
  std::optional<bool> Deprecated;

  // The set of the request's names (present even when empty or absent); a name outside the
  // catalogue is ValidationError "error.unknown.domain.permission".
  Result<DomainPerms> ConvertRawPermissionsToPermissions() const;
  // The VMS permissions of the request; the first offending entry decides the validation error
  // ("wrong.value.count.for.vms.permission", "error.unknown.vms.permission",
  // "error.unknown.vms.permission.value"). FeatureAccess values are stored as FeatureAccess1,
  // FeatureAccess2, ... in request order.
  Result<DomainVMSPerms> ConvertRawVmsPermissionsToVmsPermissions() const;
  // A new node (no id, no path): the VMS role name defaults to the name.
  Result<RoleNode> CreateDomainRoleNodeFromParams() const;
  // A changed copy of existing and whether its VMS side changed; existing is never touched.
  Result<std::pair<RoleNode, bool>> GetUpdatedRoleNode(const RoleNode& existing) const;
};

// The validation errors made once: an empty role name, an empty VMS role name.
const Error& ErrDomainRoleNameIsEmpty();
const Error& ErrDomainRoleVMSRoleNameIsEmpty();

// One policy to open; the user is named by exactly one of UserEmail and UserNodeID.
struct CreatePoliceParams {
  int64_t DomainNodeID = 0;
  int64_t RoleNodeID = 0;
  std::string UserEmail;
  int64_t UserNodeID = 0;
  std::string VmsRoleNameOverride;
  int64_t DurationInHours = 0;
};

// Support access: the support user let into the domain for a number of hours.
struct CreateSupportPolicyParams {
  int64_t DomainID = 0;
  int64_t UserID = 0;
  int64_t DurationInHours = 0;
};

struct Point {
  double Lat = 0;
  double Lng = 0;
};

struct DomainLinksData {
  bool Online = false;
  std::string WebClientURL;
  std::string WebConfiguratorURL;
};

struct DomainExtraData {
  std::shared_ptr<domainroles::Point> Coordinates;
  std::shared_ptr<domainroles::DomainLinksData> DomainLinksData;
  std::string Type;
};

struct DomainNodeWithAdditionalData {
  domainroles::DomainNode DomainNode;
  std::shared_ptr<DomainExtraData> DomainData;
  std::shared_ptr<DomainPerms> UserDomainNodePermissions;
  std::vector<DomainNodeWithAdditionalData> Childs;

  // A domain leaf whose links say it is online.
  bool IsOnline() const {
    return DomainNode.DomainID && DomainData && DomainData->DomainLinksData && DomainData->DomainLinksData->Online;
  }
};

// A user's rights in one domain as client flags.
struct DomainPermsResponse {
  bool CanBeDeleted = false;                 // "canBeDeleted"
  bool CanBindDevice = false;                // "canBindDevice"
  bool CanDeleteContainers = false;          // "canDeleteContainers"
  bool CanDeleteDomain = false;              // "canDeleteDomain"
  bool CanDeleteMediaFiles = false;          // "canDeleteMediaFiles"
  bool CanDeleteSites = false;               // "canDeleteSites"
  bool CanEditContainers = false;            // "canEditContainers"
  bool CanEncryptContainers = false;         // "canEncryptContainers"
  bool CanEditSites = false;                 // "canEditSites"
  bool CanManageRoles = false;               // "canManageRoles"
  bool CanRename = false;                    // "canRename"
  bool CanSupervisor = false;                // "canSupervisor"
  bool CanUseMediaFiles = false;             // "canUseMediaFiles"
  bool CanUseManualExport = false;           // "canUseManualExport"
  bool CanUseMiniconf = false;               // "canUseMiniconf"
  bool CanViewContainers = false;            // "canViewContainers"
  bool CanViewSites = false;                 // "canViewSites"
  bool CanViewWebClient = false;             // "canViewWebClient"
  bool CanWebConfigurator = false;           // "canWebConfigurator"
  bool CanViewVmsRoleNames = false;          // "canViewVmsRoleNames"
  bool CanManageChildDomainNodes = false;    // "canManageChildDomainNodes"
  bool CanManagePolicies = false;            // "canManagePolicies"
  bool CanViewPolicies = false;              // "canViewPolicies"
  bool CanViewZrpClientUpdateStatus = false;  // "canViewZrpClientUpdateStatus"
  bool CanRequestRestartZrpClient = false;   // "canRequestRestartZrpClient"
  bool CanViewCameras = false;               // "canViewCameras"
  bool CanBindLPRListToDomainNode = false;   // "canBindLPRListToDomainNode"
  bool CanViewLPRList = false;               // "canViewLPRList"
  bool CanManageLPRList = false;             // "canManageLPRList"
  bool CanBindFaceListToDomainNode = false;  // "canBindFaceListToDomainNode"
  bool CanViewFaceList = false;              // "canViewFaceList"
  bool CanManageFaceList = false;            // "canManageFaceList"
};

// The settings that gate some flags of the per-domain record.
struct DomainPermsSettings {
  bool MediaFiles = true;    // ZARNEXCLOUD_USER_PERMISSION_DOMAIN_MEDIA_FILES
  bool ManualExport = true;  // ZARNEXCLOUD_USER_PERMISSION_DOMAIN_MANUAL_EXPORT
};

// The flags of a user's permission set in a domain of the given type: container and site flags
// for "vms/managed" domains only, media and export flags with their setting on and for
// "vms/managed" or "vms/on-site" domains; the list flags stay false.
DomainPermsResponse NewDomainPermsResponse(const DomainPerms& perms, const std::string& domainType,
                                           const DomainPermsSettings& settings);
// Whether any flag but the four list flags is set; false for an absent record.
bool IsThereAnyPermission(const DomainPermsResponse* r);

}  // namespace zc::model::domainroles

template <>
struct zc::json::Describe<zc::model::domainroles::DomainPermsResponse> {
  using T = zc::model::domainroles::DomainPermsResponse;
  static constexpr auto fields = zc::Fields(
      Field("canBeDeleted", &T::CanBeDeleted), Field("canBindDevice", &T::CanBindDevice),
      Field("canDeleteContainers", &T::CanDeleteContainers), Field("canDeleteDomain", &T::CanDeleteDomain),
      Field("canDeleteMediaFiles", &T::CanDeleteMediaFiles), Field("canDeleteSites", &T::CanDeleteSites),
      Field("canEditContainers", &T::CanEditContainers), Field("canEncryptContainers", &T::CanEncryptContainers),
      Field("canEditSites", &T::CanEditSites), Field("canManageRoles", &T::CanManageRoles),
      Field("canRename", &T::CanRename), Field("canSupervisor", &T::CanSupervisor),
      Field("canUseMediaFiles", &T::CanUseMediaFiles), Field("canUseManualExport", &T::CanUseManualExport),
      Field("canUseMiniconf", &T::CanUseMiniconf), Field("canViewContainers", &T::CanViewContainers),
      Field("canViewSites", &T::CanViewSites), Field("canViewWebClient", &T::CanViewWebClient),
      Field("canWebConfigurator", &T::CanWebConfigurator), Field("canViewVmsRoleNames", &T::CanViewVmsRoleNames),
      Field("canManageChildDomainNodes", &T::CanManageChildDomainNodes),
      Field("canManagePolicies", &T::CanManagePolicies), Field("canViewPolicies", &T::CanViewPolicies),
      Field("canViewZrpClientUpdateStatus", &T::CanViewZrpClientUpdateStatus),
      Field("canRequestRestartZrpClient", &T::CanRequestRestartZrpClient),
      Field("canViewCameras", &T::CanViewCameras),
      Field("canBindLPRListToDomainNode", &T::CanBindLPRListToDomainNode),
      Field("canViewLPRList", &T::CanViewLPRList), Field("canManageLPRList", &T::CanManageLPRList),
      Field("canBindFaceListToDomainNode", &T::CanBindFaceListToDomainNode),
      Field("canViewFaceList", &T::CanViewFaceList), Field("canManageFaceList", &T::CanManageFaceList));
};

namespace zc::model::domainroles {

// One role as a domain's VMS reports it.
struct RoleZarnexNextParams {
  int64_t RerozID = 0;     // "rerozId": the id of the back end's VMS role name row the VMS holds; 0: none
  std::string Comment;     // "comment": the site the role belongs to, as a decimal integer
  std::string Index;       // "index"
  std::string Name;        // "name"
  std::string Supervisor;  // "supervisor"
  std::string TimezoneID;  // "timezoneId"
};

}  // namespace zc::model::domainroles

template <>
struct zc::json::Describe<zc::model::domainroles::RoleZarnexNextParams> {
  using T = zc::model::domainroles::RoleZarnexNextParams;
  static constexpr auto fields =
      zc::Fields(Field("rerozId", &T::RerozID), Field("comment", &T::Comment), Field("index", &T::Index),
                      Field("name", &T::Name), Field("supervisor", &T::Supervisor), Field("timezoneId", &T::TimezoneID));
};
