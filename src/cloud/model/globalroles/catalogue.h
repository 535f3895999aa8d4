// The catalogue of global permissions: the rights a user holds system-wide through the global
// roles of his user groups. Built once on first use, read-only afterwards, read without locks.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zc::model::globalroles {

// The name of one global permission: case-sensitive, used as it stands in the database (hstore
// keys of global roles) and on the wire.
using GlobalPermName = std::string;
// A set of global permission names (an hstore column: names with empty values).
using GlobalPerms = std::set<GlobalPermName>;

// One row of the global permission table; Value is the empty string in every row.
struct GlobalPerm {
  GlobalPermName Name;
  std::string Value;
};

// The names of the global permissions. `manageDoaminRoles` and `viewDomainPolices` are spelt so:
// they are stored keys.
namespace perm {
inline constexpr std::string_view kCreateOnSiteDomains = "createOnSiteDomains";
inline constexpr std::string_view kCreateManagedDomains = "createManagedDomains";
inline constexpr std::string_view kCreateCorvialDomains = "createCorvialDomains";
inline constexpr std::string_view kCreateManagedDomainsWithSingleNode = "createManagedDomainsWithSingleNode";
inline constexpr std::string_view kManageVideoDevices = "manageVideoDevices";
inline constexpr std::string_view kManageAllVideoDevices = "manageAllVideoDevices";
inline constexpr std::string_view kViewDiagnostics = "viewDiagnostics";
inline constexpr std::string_view kChangePassword = "changePassword";
inline constexpr std::string_view kEditFaces = "editFaces";
inline constexpr std::string_view kManageAllFaces = "manageAllFaces";
inline constexpr std::string_view kEditLPR = "editLPR";
inline constexpr std::string_view kManageAllLPR = "manageAllLPR";
inline constexpr std::string_view kViewReports = "viewReports";
inline constexpr std::string_view kViewDashboards = "viewDashboards";
inline constexpr std::string_view kEditDashboards = "editDashboards";
inline constexpr std::string_view kExportDashboards = "exportDashboards";
inline constexpr std::string_view kImportDashboards = "importDashboards";
inline constexpr std::string_view kShareDashboards = "shareDashboards";
inline constexpr std::string_view kCreateDashboards = "createDashboards";
inline constexpr std::string_view kLoadDashboards = "loadDashboards";
inline constexpr std::string_view kViewDashboardsInMarketplace = "viewDashboardsInMarketplace";
inline constexpr std::string_view kEditDashboardsInMarketplace = "editDashboardsInMarketplace";
inline constexpr std::string_view kViewMonitoring = "viewMonitoring";
inline constexpr std::string_view kEditMonitoring = "editMonitoring";
inline constexpr std::string_view kViewUsers = "viewUsers";
inline constexpr std::string_view kEditUsers = "editUsers";
inline constexpr std::string_view kDeleteUsers = "deleteUsers";
inline constexpr std::string_view kAssignGlobalRole = "assignGlobalRole";
inline constexpr std::string_view kViewDomainPolices = "viewDomainPolices";
inline constexpr std::string_view kEditDomainPolices = "editDomainPolices";
inline constexpr std::string_view kViewClassifier = "viewClassifier";
inline constexpr std::string_view kRunMiniConfigurator = "runMiniConfigurator";
inline constexpr std::string_view kUpdateUploadQuota = "updateUploadQuota";
inline constexpr std::string_view kUpdateUploadFixedQuota = "updateUploadFixedQuota";
inline constexpr std::string_view kViewFullAudit = "viewFullAudit";
inline constexpr std::string_view kViewUserRights = "viewUserRights";
inline constexpr std::string_view kEditDomainBackupSchedule = "editDomainBackupSchedule";
inline constexpr std::string_view kDomainBackupDownload = "domainBackupDownload";
inline constexpr std::string_view kDomainBackupRestore = "domainBackupRestore";
inline constexpr std::string_view kEditDomainBackupUpdate = "editDomainBackupUpdate";
inline constexpr std::string_view kManageGlobalRoles = "manageGlobalRoles";
inline constexpr std::string_view kManageDoaminRoles = "manageDoaminRoles";
inline constexpr std::string_view kManageUserGroups = "manageUserGroups";
inline constexpr std::string_view kManageStreaming = "manageStreaming";
inline constexpr std::string_view kUseManualExport = "useManualExport";
inline constexpr std::string_view kManageLdapSources = "manageLdapSources";
inline constexpr std::string_view kRestartDomainSync = "restartDomainSync";
inline constexpr std::string_view kManageSupportGroup = "manageSupportGroup";
inline constexpr std::string_view kBlockUsers = "blockUsers";
inline constexpr std::string_view kManageUpdateServer = "manageUpdateServer";
inline constexpr std::string_view kViewRecognitionLog = "viewRecognitionLog";
inline constexpr std::string_view kUseMultiWebClient = "useMultiWebClient";
}  // namespace perm

// The 52 global permissions in table order.
const std::vector<GlobalPerm>& GlobalPermsTable();

// The names of the table as a set.
const GlobalPerms& GlobalPermsSet();

// Whether `name` is a global permission (exact, case-sensitive match).
bool IsGlobalPerm(std::string_view name);

// The JSON key of the boolean that carries the permission to clients in the client permission
// record; empty for a permission that is not shown to clients and for an unknown name.
std::string_view GlobalPermClientKey(std::string_view name);

}  // namespace zc::model::globalroles
