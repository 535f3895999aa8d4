/*
 * Holds the fixed catalogues of domain permissions and of VMS permission kinds with their accepted
 * values, and answers lookups in them. Domain permissions come from one row table, from which the
 * vector, the name set and the client keys are derived. VMS kinds live in two parallel arrays,
 * kKinds and KindValues, tied together only by position, so they must be changed together. The
 * derived containers are built on first use and then shared by reference, without changes.
 */
#include "cloud/model/domainroles/catalogue.h"

#include <algorithm>
#include <array>

#include "cloud/model/permrows.h"

namespace zc::model::domainroles {
namespace {

using permrows::Row;

// The single source for the domain permission functions below: a permission added here reaches the
// table, the name set, the name test and the client key lookup together. An empty second string
// means that the row carries no client key, as for the device permissions.
constexpr std::array kRows = {
    Row{perm::kRename, "canRename"},
    Row{perm::kDelete, "canBeDeleted"},
    Row{perm::kShare, "canManageRoles"},
    Row{perm::kUseMiniconf, "canUseMiniconf"},
    Row{perm::kViewWebClient, "canViewWebClient"},
    Row{perm::kViewMediaFiles, "canUseMediaFiles"},
    Row{perm::kDeleteMediaFiles, "canDeleteMediaFiles"},
    Row{perm::kUseManualExport, "canUseManualExport"},
    Row{perm::kViewContainers, "canViewContainers"},
    Row{perm::kEditContainers, "canEditContainers"},
    Row{perm::kDeleteContainers, "canDeleteContainers"},
    Row{perm::kEncryptContainers, "canEncryptContainers"},
    Row{perm::kViewSuperVisor, "canSupervisor"},
    Row{perm::kViewWebConfigurator, "canWebConfigurator"},
    Row{perm::kManageNativeBl, ""},
    Row{perm::kViewSites, "canViewSites"},
    Row{perm::kEditSites, "canEditSites"},
    Row{perm::kDeleteSites, "canDeleteSites"},
    Row{perm::kViewVmsRoleNames, "canViewVmsRoleNames"},
    Row{perm::kManageChildDomainNodes, "canManageChildDomainNodes"},
    Row{perm::kManagePolicies, "canManagePolicies"},
    Row{perm::kViewPolicies, "canViewPolicies"},
    Row{perm::kViewCameras, "canViewCameras"},
    Row{perm::kDeviceRename, ""},
    Row{perm::kDeviceUnbind, ""},
    Row{perm::kDeviceChangeCredentials, ""},
    Row{perm::kDeviceConfigureBridge, ""},
    Row{perm::kDeviceDownloadSupport, ""},
    Row{perm::kCanBindLPRListToDomainNode, "canBindLPRListToDomainNode"},
    Row{perm::kCanViewLPRList, "canViewLPRList"},
    Row{perm::kCanManageLPRList, "canManageLPRList"},
    Row{perm::kCanBindFaceListToDomainNode, "canBindFaceListToDomainNode"},
    Row{perm::kCanViewFaceList, "canViewFaceList"},
    Row{perm::kCanManageFaceList, "canManageFaceList"},
    Row{perm::kViewZrpClientUpdateStatus, "canViewZrpClientUpdateStatus"},
    Row{perm::kRequestRestartZrpClient, "canRequestRestartZrpClient"},
    Row{perm::kCanCallSupport, ""},
    Row{perm::kCanManageBackupSchedule, ""},
};

// Each name here also has a row in kRows. This list only selects a subset, so a name added here
// needs its row there as well.
constexpr std::array kShareDevicePerms = {
    perm::kDeviceRename, perm::kDeviceUnbind, perm::kDeviceChangeCredentials,
    perm::kDeviceConfigureBridge, perm::kDeviceDownloadSupport,
};

// The position of a row matters, not the number at its end: the numbers are not ascending here (15
// stands before 13). Row i belongs to list i of KindValues, so inserting or moving a row without
// doing the same there would pair kinds with the values of others.
constexpr std::array kKinds = {
    VmsPermKind{vmsperm::kUnrestrictedAccess, "tolvane.bl.security.EUnrestrictedAccess", false,
                "unrestricted_access", 1},
    VmsPermKind{vmsperm::kMapsAccess, "tolvane.bl.security.EMapAccess", false, "maps_access", 3},
    VmsPermKind{vmsperm::kFeatureAccess, "tolvane.bl.security.EFeatureAccess", true, "feature_access", 4},
    VmsPermKind{vmsperm::kAlertAccess, "tolvane.bl.security.EAlertAccess", false, "alert_access", 5},
    VmsPermKind{vmsperm::kBookmarkAccess, "tolvane.bl.security.EBookmarkAccess", false, "bookmark_access", 6},
    VmsPermKind{vmsperm::kUserRightsSetupAccess, "tolvane.bl.security.EUserRightsSetupAccess", false,
                "user_rights_setup_access", 7},
    VmsPermKind{vmsperm::kDefaultCameraAccess, "tolvane.bl.security.ECameraAccess", false,
                "default_camera_access", 10},
    VmsPermKind{vmsperm::kDefaultMicrophoneAccess, "tolvane.bl.security.EMicrophoneAccess", false,
                "default_microphone_access", 11},
    VmsPermKind{vmsperm::kDefaultTelemetryPriority, "tolvane.bl.security.ETelemetryPriority", false,
                "default_telemetry_priority", 15},
    VmsPermKind{vmsperm::kDefaultArchiveAccess, "tolvane.bl.security.EArchiveAccess", false,
                "default_archive_access", 13},
    VmsPermKind{vmsperm::kDefaultVideowallAccess, "tolvane.bl.security.EVideowallAccess", false,
                "default_videowall_access", 14},
};

// The accepted value names of each kind, in the order of kKinds; within a kind in ascending
// number order. FeatureAccess leaves out FEATURE_ACCESS_USERS_RIGHTS_SETUP (4): user-rights
// set-up is a kind of its own.
const std::array<std::vector<std::string_view>, kKinds.size()>& KindValues() {
  // The array's size follows kKinds. One list too many does not compile, but a missing one at the
  // end does: it becomes an empty list, and every value of that kind is then refused. Ten of the
  // lists begin with their UNSPECIFIED name, which is therefore accepted as a value; the feature
  // list begins with FEATURE_ACCESS_FORBID_ALL instead.
  static const std::array<std::vector<std::string_view>, kKinds.size()> values = {{
      {"UNRESTRICTED_ACCESS_UNSPECIFIED", "UNRESTRICTED_ACCESS_NO", "UNRESTRICTED_ACCESS_YES"},
      {"MAP_ACCESS_UNSPECIFIED", "MAP_ACCESS_FORBID", "MAP_ACCESS_VIEW_ONLY", "MAP_ACCESS_VIEW_SCALE",
       "MAP_ACCESS_FULL"},
      {"FEATURE_ACCESS_FORBID_ALL",
       "FEATURE_ACCESS_DEVICES_SETUP",
       "FEATURE_ACCESS_ARCHIVES_SETUP",
       "FEATURE_ACCESS_DETECTORS_SETUP",
       "FEATURE_ACCESS_CHANGING_LAYOUTS",
       "FEATURE_ACCESS_EXPORT",
       "FEATURE_ACCESS_LAYOUTS_TAB",
       "FEATURE_ACCESS_SETTINGS_SETUP",
       "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
       "FEATURE_ACCESS_SYSTEM_JOURNAL",
       "FEATURE_ACCESS_DOMAIN_MANAGING_OPS",
       "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING",
       "FEATURE_ACCESS_SEARCH",
       "FEATURE_ACCESS_EDIT_PTZ_PRESETS",
       "FEATURE_ACCESS_PROGRAMMING_SETUP",
       "FEATURE_ACCESS_WEB_UI_LOGIN",
       "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA",
       "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
       "FEATURE_ACCESS_SHOW_ERROR_MESSAGES",
       "FEATURE_ACCESS_IS_GUARD_ROLE",
       "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
       "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE",
       "FEATURE_ACCESS_ALLOW_SHOW_FACES_IN_LIVE",
       "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
       "FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP",
       "FEATURE_ACCESS_CONFIDENTIAL_BOOKMARKS",
       "FEATURE_ACCESS_GROUP_PANEL",
       "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"},
      {"ALERT_ACCESS_UNSPECIFIED", "ALERT_ACCESS_FORBID", "ALERT_ACCESS_VIEW_ONLY", "ALERT_ACCESS_FULL"},
      {"BOOKMARK_ACCESS_UNSPECIFIED", "BOOKMARK_ACCESS_NO", "BOOKMARK_ACCESS_CREATE",
       "BOOKMARK_ACCESS_CREATE_PROTECT", "BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE"},
      {"USER_RIGHTS_SETUP_ACCESS_UNSPECIFIED", "USER_RIGHTS_SETUP_ACCESS_NO",
       "USER_RIGHTS_SETUP_ACCESS_DEVICES_RIGHTS_ONLY", "USER_RIGHTS_SETUP_ACCESS_ALL"},
      {"CAMERA_ACCESS_UNSPECIFIED", "CAMERA_ACCESS_FORBID", "CAMERA_ACCESS_ONLY_ARCHIVE",
       "CAMERA_ACCESS_MONITORING_ON_PROTECTION", "CAMERA_ACCESS_MONITORING", "CAMERA_ACCESS_ARCHIVE",
       "CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE", "CAMERA_ACCESS_FULL"},
      {"MICROPHONE_ACCESS_UNSPECIFIED", "MICROPHONE_ACCESS_FORBID", "MICROPHONE_ACCESS_MONITORING",
       "MICROPHONE_ACCESS_FULL"},
      {"TELEMETRY_PRIORITY_UNSPECIFIED", "TELEMETRY_PRIORITY_HIGHEST", "TELEMETRY_PRIORITY_HIGH",
       "TELEMETRY_PRIORITY_NORMAL", "TELEMETRY_PRIORITY_LOW", "TELEMETRY_PRIORITY_LOWEST",
       "TELEMETRY_PRIORITY_NO_ACCESS"},
      {"ARCHIVE_ACCESS_UNSPECIFIED", "ARCHIVE_ACCESS_FORBID", "ARCHIVE_ACCESS_FULL"},
      {"VIDEOWALL_ACCESS_UNSPECIFIED", "VIDEOWALL_ACCESS_FORBID", "VIDEOWALL_ACCESS_FULL"},
  }};
  return values;
}

}  // namespace

const std::vector<DomainPerm>& DomainPermsTable() {
  // Built on the first call, which C++ guarantees to happen once even with several threads; later
  // calls return the same object, so callers may keep the reference.
  static const auto table = permrows::Table<DomainPerm>(kRows);
  return table;
}

const DomainPerms& DomainPermsSet() {
  // Calls DomainPermsTable inside its own initializer, so the table exists in time whichever of
  // the two functions is used first.
  static const auto set = permrows::NameSet<DomainPerms>(DomainPermsTable());
  return set;
}

bool IsDomainPerm(std::string_view name) { return permrows::Find(kRows, name) != nullptr; }

std::string_view DomainPermClientKey(std::string_view name) { return permrows::ClientKey(kRows, name); }

// The span points at a constant array that lives as long as the program, so it may be kept without
// copying.
std::span<const std::string_view> ShareDevicePerms() { return kShareDevicePerms; }

std::span<const VmsPermKind> VmsPermKinds() { return kKinds; }

// Compares the whole name, case included, and gives null for an unknown kind. The result points
// into kKinds itself, not at a copy; IsVmsPermValueAllowed relies on that to work out the row's
// index.
const VmsPermKind* FindVmsPermKind(std::string_view kind) {
  auto it = std::ranges::find(kKinds, kind, &VmsPermKind::Kind);
  return it == kKinds.end() ? nullptr : &*it;
}

const VmsPermAllowedValuesMap& VmsPermAllowedValues() {
  // The lambda fills the map completely before it becomes the constant static, so no caller sees
  // it half built.
  static const VmsPermAllowedValuesMap map = [] {
    VmsPermAllowedValuesMap m;
    for (size_t i = 0; i < kKinds.size(); ++i) {
      // Indexing creates the entry, so a kind whose value list is empty still appears in the map.
      // At i = 9 the key is kDefaultArchiveAccess and the list receives the three ARCHIVE_ACCESS
      // names.
      auto& list = m[std::string(kKinds[i].Kind)];
      for (auto v : KindValues()[i]) list.emplace_back(v);
    }
    return m;
  }();
  return map;
}

// A value counts only for its own kind: with kAlertAccess, "ALERT_ACCESS_FULL" is accepted and
// "MAP_ACCESS_FULL" is not. Names are compared as text, so a number such as "3" is refused, and an
// unknown kind accepts nothing.
bool IsVmsPermValueAllowed(std::string_view kind, std::string_view value) {
  const VmsPermKind* k = FindVmsPermKind(kind);
  if (k == nullptr) return false;
  // The distance from the start of kKinds is the row's index and so selects the matching list:
  // kAlertAccess is row 3 and gets list 3. The null test above must come first, since the
  // subtraction has meaning only for a pointer into the array.
  const auto& values = KindValues()[static_cast<size_t>(k - kKinds.data())];
  return std::ranges::find(values, value) != values.end();
}

}  // namespace zc::model::domainroles
