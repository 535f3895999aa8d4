// The catalogue of domain permissions and of the VMS permissions that a domain role node may
// carry. Built once on first use, read-only afterwards, read without locks.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/domainroles/records.h"

namespace zc::model::domainroles {

// One row of the domain permission table; Value is the empty string in every row.
struct DomainPerm {
  DomainPermName Name;
  std::string Value;
};

// The names of the domain permissions.
namespace perm {
inline constexpr std::string_view kRename = "rename";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kShare = "share";
inline constexpr std::string_view kUseMiniconf = "useMiniconf";
inline constexpr std::string_view kViewWebClient = "viewWebClient";
inline constexpr std::string_view kViewMediaFiles = "viewMediaFiles";
inline constexpr std::string_view kDeleteMediaFiles = "deleteMediaFiles";
inline constexpr std::string_view kUseManualExport = "useManualExport";
inline constexpr std::string_view kViewContainers = "viewContainers";
inline constexpr std::string_view kEditContainers = "editContainers";
inline constexpr std::string_view kDeleteContainers = "deleteContainers";
inline constexpr std::string_view kEncryptContainers = "encryptContainers";
inline constexpr std::string_view kViewSuperVisor = "viewSuperVisor";
inline constexpr std::string_view kViewWebConfigurator = "viewWebConfigurator";
inline constexpr std::string_view kManageNativeBl = "manageNativeBl";
inline constexpr std::string_view kViewSites = "viewSites";
inline constexpr std::string_view kEditSites = "editSites";
inline constexpr std::string_view kDeleteSites = "deleteSites";
inline constexpr std::string_view kViewVmsRoleNames = "viewVmsRoleNames";
inline constexpr std::string_view kManageChildDomainNodes = "manageChildDomainNodes";
inline constexpr std::string_view kManagePolicies = "managePolicies";
inline constexpr std::string_view kViewPolicies = "viewPolicies";
inline constexpr std::string_view kViewCameras = "viewCameras";
inline constexpr std::string_view kDeviceRename = "deviceRename";
inline constexpr std::string_view kDeviceUnbind = "deviceUnbind";
inline constexpr std::string_view kDeviceChangeCredentials = "deviceChangeCredentials";
inline constexpr std::string_view kDeviceConfigureBridge = "deviceConfigureBridge";
inline constexpr std::string_view kDeviceDownloadSupport = "deviceDownloadSupport";
inline constexpr std::string_view kCanBindLPRListToDomainNode = "canBindLPRListToDomainNode";
inline constexpr std::string_view kCanViewLPRList = "canViewLPRList";
inline constexpr std::string_view kCanManageLPRList = "canManageLPRList";
inline constexpr std::string_view kCanBindFaceListToDomainNode = "canBindFaceListToDomainNode";
inline constexpr std::string_view kCanViewFaceList = "canViewFaceList";
inline constexpr std::string_view kCanManageFaceList = "canManageFaceList";
inline constexpr std::string_view kViewZrpClientUpdateStatus = "viewZrpClientUpdateStatus";
inline constexpr std::string_view kRequestRestartZrpClient = "requestRestartZrpClient";
inline constexpr std::string_view kCanCallSupport = "canCallSupport";
inline constexpr std::string_view kCanManageBackupSchedule = "canManageBackupSchedule";
}  // namespace perm

// The 38 domain permissions in table order.
const std::vector<DomainPerm>& DomainPermsTable();

// The names of the table as a set.
const DomainPerms& DomainPermsSet();

// Whether `name` is a domain permission (exact, case-sensitive match).
bool IsDomainPerm(std::string_view name);

// The JSON key of the permission in the per-domain permission record; empty for a permission that
// is not shown to clients and for an unknown name.
std::string_view DomainPermClientKey(std::string_view name);

// The five rights on a device shared to a domain, in the order in which they are reported.
std::span<const std::string_view> ShareDevicePerms();

// The kinds of VMS security permission that a domain role node may carry.
namespace vmsperm {
inline constexpr std::string_view kUnrestrictedAccess = "UnrestrictedAccess";
inline constexpr std::string_view kMapsAccess = "MapsAccess";
inline constexpr std::string_view kFeatureAccess = "FeatureAccess";
inline constexpr std::string_view kAlertAccess = "AlertAccess";
inline constexpr std::string_view kBookmarkAccess = "BookmarkAccess";
inline constexpr std::string_view kUserRightsSetupAccess = "UserRightsSetupAccess";
inline constexpr std::string_view kDefaultCameraAccess = "DefaultCameraAccess";
inline constexpr std::string_view kDefaultMicrophoneAccess = "DefaultMicrophoneAccess";
inline constexpr std::string_view kDefaultTelemetryPriority = "DefaultTelemetryPriority";
inline constexpr std::string_view kDefaultArchiveAccess = "DefaultArchiveAccess";
inline constexpr std::string_view kDefaultVideowallAccess = "DefaultVideowallAccess";
}  // namespace vmsperm

// One kind of VMS permission: its values come from one enumeration of the VMS security schema and
// it corresponds to one field of the VMS message tolvane.bl.security.GlobalPermissions.
struct VmsPermKind {
  std::string_view Kind;
  std::string_view Enumeration;  // full name, e.g. "tolvane.bl.security.ECameraAccess"
  bool Repeated = false;         // a role node carries a list of values, not exactly one
  std::string_view Field;        // field of GlobalPermissions
  int FieldNumber = 0;
};

// The 11 kinds in the order in which the allowed values are built.
std::span<const VmsPermKind> VmsPermKinds();

// The kind named `kind`, or null.
const VmsPermKind* FindVmsPermKind(std::string_view kind);

// Kind -> the value names it accepts, in ascending number order of the enumeration.
using VmsPermAllowedValuesMap = std::map<std::string, std::vector<std::string>>;
const VmsPermAllowedValuesMap& VmsPermAllowedValues();

// Whether `value` is accepted for `kind`; false for an unknown kind.
bool IsVmsPermValueAllowed(std::string_view kind, std::string_view value);

}  // namespace zc::model::domainroles
