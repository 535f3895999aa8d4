/*
 * Pairs each global permission name with the key under which clients see it, in one compile-time
 * array from which the whole catalogue is answered. The table is built from the array on first
 * call and the name set from that table; both are then handed out by reference. The two lookups by
 * name bypass them and search the array itself, so they need no earlier call.
 */
#include "cloud/model/globalroles/catalogue.h"

#include <algorithm>
#include <array>

#include "cloud/model/permrows.h"

namespace zc::model::globalroles {
namespace {

using permrows::Row;

// The order here is the table order. A client key has to be written out because it does not follow
// from the name: createOnSiteDomains goes with canBindOnSite, and editDomainBackupUpdate has no
// "can". An empty key marks a permission without a client boolean. A constant added to perm
// without a row here stays unknown to IsGlobalPerm, and ConvertRawPermToPermissions then refuses
// it.
constexpr std::array kRows = {
    Row{perm::kCreateOnSiteDomains, "canBindOnSite"},
    Row{perm::kCreateManagedDomains, "canRunManaged"},
    Row{perm::kCreateCorvialDomains, "canCreateCorvialDomain"},
    Row{perm::kCreateManagedDomainsWithSingleNode, "canRunManagedWithNode"},
    Row{perm::kManageVideoDevices, "canUseCamerasPage"},
    Row{perm::kManageAllVideoDevices, "canManageAllVideoDevices"},
    Row{perm::kViewDiagnostics, "canDiagnostics"},
    Row{perm::kChangePassword, "canChangePassword"},
    Row{perm::kEditFaces, "canFace"},
    Row{perm::kManageAllFaces, "canManageAllFace"},
    Row{perm::kEditLPR, "canLPR"},
    Row{perm::kManageAllLPR, "canManageAllLPR"},
    Row{perm::kViewReports, "canReports"},
    Row{perm::kViewDashboards, "canViewDashboards"},
    Row{perm::kEditDashboards, "canEditDashboards"},
    Row{perm::kExportDashboards, "canExportDashboards"},
    Row{perm::kImportDashboards, "canImportDashboards"},
    Row{perm::kShareDashboards, "canShareDashboards"},
    Row{perm::kCreateDashboards, "canCreateDashboards"},
    Row{perm::kLoadDashboards, "canLoadDashboards"},
    Row{perm::kViewDashboardsInMarketplace, "canViewDashboardsInMarketplace"},
    Row{perm::kEditDashboardsInMarketplace, "canEditDashboardsInMarketplace"},
    Row{perm::kViewMonitoring, "canViewMonitoring"},
    Row{perm::kEditMonitoring, "canEditMonitoring"},
    Row{perm::kViewUsers, "canViewUsers"},
    Row{perm::kEditUsers, "canEditUsers"},
    Row{perm::kDeleteUsers, "canDeleteUsers"},
    Row{perm::kAssignGlobalRole, "canAssignGlobalRole"},
    Row{perm::kViewDomainPolices, "canViewDomainPolices"},
    Row{perm::kEditDomainPolices, "canEditDomainPolices"},
    Row{perm::kViewClassifier, "canClassifier"},
    Row{perm::kRunMiniConfigurator, "canUseMiniconf"},
    Row{perm::kUpdateUploadQuota, ""},
    Row{perm::kUpdateUploadFixedQuota, ""},
    Row{perm::kViewFullAudit, "canViewFullAudit"},
    Row{perm::kViewUserRights, "canViewUserRights"},
    Row{perm::kEditDomainBackupSchedule, "canEditDomainBackupSchedule"},
    Row{perm::kDomainBackupDownload, "canDomainBackupDownload"},
    Row{perm::kDomainBackupRestore, "canDomainBackupRestore"},
    Row{perm::kEditDomainBackupUpdate, "editDomainBackupUpdate"},
    Row{perm::kManageGlobalRoles, "canManageGlobalRoles"},
    Row{perm::kManageDoaminRoles, "canManageDomainRoles"},
    Row{perm::kManageUserGroups, "canManageUserGroups"},
    Row{perm::kManageStreaming, "canManageStreaming"},
    Row{perm::kUseManualExport, "canUseManualExport"},
    Row{perm::kManageLdapSources, "canManageLdapSources"},
    Row{perm::kRestartDomainSync, "canRestartDomainSync"},
    Row{perm::kManageSupportGroup, ""},
    Row{perm::kBlockUsers, ""},
    Row{perm::kManageUpdateServer, "canManageUpdateServer"},
    Row{perm::kViewRecognitionLog, "canViewRecognitionLog"},
    Row{perm::kUseMultiWebClient, "canUseMultiWebClient"},
};

}  // namespace

// The language runs the initialiser of a local static once, even when several threads make the
// first call together, so the reference stays valid and unchanged for later callers.
const std::vector<GlobalPerm>& GlobalPermsTable() {
  static const auto table = permrows::Table<GlobalPerm>(kRows);
  return table;
}

// Asking for the table inside the initialiser makes the table exist first, whichever of the two
// functions is called first.
const GlobalPerms& GlobalPermsSet() {
  static const auto set = permrows::NameSet<GlobalPerms>(GlobalPermsTable());
  return set;
}

// Tests for the row and not for its key, so "blockUsers" is a permission although its client key
// is empty.
bool IsGlobalPerm(std::string_view name) { return permrows::Find(kRows, name) != nullptr; }

// An empty answer has two meanings; IsGlobalPerm tells them apart.
std::string_view GlobalPermClientKey(std::string_view name) { return permrows::ClientKey(kRows, name); }

}  // namespace zc::model::globalroles
