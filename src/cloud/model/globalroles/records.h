// The client's global permissions: the registered claims of a JWT followed by one flag per
// global permission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/globalroles/catalogue.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model::globalroles {

// The registered claims of a JWT, each written only when set.
struct RegisteredClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  int64_t ExpiresAt = 0;              // "exp", Unix seconds
  int64_t NotBefore = 0;              // "nbf"
  int64_t IssuedAt = 0;               // "iat"
  std::string ID;                     // "jti"
};

struct UserPermissionResponse {
  RegisteredClaims Claims;
  bool CanBindOnSite = false;  // "canBindOnSite"
  bool CanFace = false;  // "canFace"
  bool CanManageAllFace = false;  // "canManageAllFace"
  bool CanLPR = false;  // "canLPR"
  bool CanManageAllLPR = false;  // "canManageAllLPR"
  bool CanChangePassword = false;  // "canChangePassword"
  bool CanUseMiniconf = false;  // "canUseMiniconf"
  bool CanRunManaged = false;  // "canRunManaged"
  bool CanCreateCorvialDomain = false;  // "canCreateCorvialDomain"
  bool CanRunManagedWithNode = false;  // "canRunManagedWithNode"
  bool CanUseCamerasPage = false;  // "canUseCamerasPage"
  bool CanReports = false;  // "canReports"
  bool CanViewDashboards = false;  // "canViewDashboards"
  bool CanCreateDashboards = false;  // "canCreateDashboards"
  bool CanLoadDashboards = false;  // "canLoadDashboards"
  bool CanEditDashboards = false;  // "canEditDashboards"
  bool CanExportDashboards = false;  // "canExportDashboards"
  bool CanImportDashboards = false;  // "canImportDashboards"
  bool CanShareDashboards = false;  // "canShareDashboards"
  bool CanViewDashboardsInMarketplace = false;  // "canViewDashboardsInMarketplace"
  bool CanEditDashboardsInMarketplace = false;  // "canEditDashboardsInMarketplace"
  bool CanViewMonitoring = false;  // "canViewMonitoring"
  bool CanEditMonitoring = false;  // "canEditMonitoring"
  bool CanClassifier = false;  // "canClassifier"
  bool CanDiagnostics = false;  // "canDiagnostics"
  bool CanViewUsers = false;  // "canViewUsers"
  bool CanEditUsers = false;  // "canEditUsers"
  bool CanDeleteUsers = false;  // "canDeleteUsers"
  bool CanAssignGlobalRole = false;  // "canAssignGlobalRole"
  bool CanViewDomainPolices = false;  // "canViewDomainPolices"
  bool CanEditDomainPolices = false;  // "canEditDomainPolices"
  bool CanViewFullAudit = false;  // "canViewFullAudit"
  bool CanSelfManage2FA = false;  // "canSelfManage2FA"
  bool CanViewUserRights = false;  // "canViewUserRights"
  bool CanEditDomainBackupSchedule = false;  // "canEditDomainBackupSchedule"
  bool CanDomainBackupDownload = false;  // "canDomainBackupDownload"
  bool CanDomainBackupRestore = false;  // "canDomainBackupRestore"
  bool CanEditDomainBackupUpdate = false;  // "editDomainBackupUpdate"
  bool CanManageGlobalRoles = false;  // "canManageGlobalRoles"
  bool CanManageDomainRoles = false;  // "canManageDomainRoles"
  bool CanUseManualExport = false;  // "canUseManualExport"
  bool CanManageUserGroups = false;  // "canManageUserGroups"
  bool CanManageStreaming = false;  // "canManageStreaming"
  bool CanManageLdapSources = false;  // "canManageLdapSources"
  bool CanManageSupportGroup = false;  // "canManageSupportGroup"
  bool CanRestartDomainSync = false;  // "canRestartDomainSync"
  bool CanEditLogoutTTL = false;  // "canEditLogoutTTL"
  bool CanManageAllVideoDevices = false;  // "canManageAllVideoDevices"
  bool CanManageUpdateServer = false;  // "canManageUpdateServer"
  bool CanViewRecognitionLog = false;  // "canViewRecognitionLog"
  bool CanViewUseMultiWebClient = false;  // "canUseMultiWebClient"
};

// The fixed UIDs of the built-in administrator role ("reroz-admin") and of the default role of
// users ("reroz-user"); the store's migrations make both.
inline constexpr std::string_view kAdminRoleUID = "aa225a98-d7a6-48be-903b-196a09dfcb7e";
inline constexpr std::string_view kDefaultRoleUID = "f14e888d-f0da-4900-9454-969bdfb8697b";

// A global role: a named set of global permissions with a rank (larger is higher).
struct GlobalRole {
  int64_t ID = 0;                   // id
  std::string UID;                  // uid: fixed for the built-in roles
  std::string Name;                 // name
  GlobalPerms Permissions;          // permissions (empty: NULL)
  int64_t Rank = 0;                 // rank
  bool Deprecated = false;          // deprecated
  std::optional<std::string> Type;  // type: "ldap" for an LDAP role
  friend bool operator==(const GlobalRole&, const GlobalRole&) = default;
};

}  // namespace zc::model::globalroles

// deprecated is a nullable flag whose NULL means false.
template <>
struct zc::pg::Columns<zc::model::globalroles::GlobalRole> {
  using T = zc::model::globalroles::GlobalRole;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("uid", &T::UID), Col("name", &T::Name), Col("permissions", &T::Permissions),
      Col("rank", &T::Rank), Col("deprecated", &T::Deprecated, zc::pg::kNullAsZero), Col("type", &T::Type));
};

template <>
struct zc::json::Describe<zc::model::globalroles::RegisteredClaims> {
  using T = zc::model::globalroles::RegisteredClaims;
  static constexpr auto fields = zc::Fields(
      Field("iss", &T::Issuer, kOmitEmpty), Field("sub", &T::Subject, kOmitEmpty),
      Field("aud", &T::Audience, kOmitEmpty), Field("exp", &T::ExpiresAt, kOmitEmpty),
      Field("nbf", &T::NotBefore, kOmitEmpty), Field("iat", &T::IssuedAt, kOmitEmpty),
      Field("jti", &T::ID, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::globalroles::UserPermissionResponse> {
  using T = zc::model::globalroles::UserPermissionResponse;
  static constexpr auto fields = zc::Fields(
      Embed(&T::Claims),
      Field("canBindOnSite", &T::CanBindOnSite),
      Field("canFace", &T::CanFace),
      Field("canManageAllFace", &T::CanManageAllFace),
      Field("canLPR", &T::CanLPR),
      Field("canManageAllLPR", &T::CanManageAllLPR),
      Field("canChangePassword", &T::CanChangePassword),
      Field("canUseMiniconf", &T::CanUseMiniconf),
      Field("canRunManaged", &T::CanRunManaged),
      Field("canCreateCorvialDomain", &T::CanCreateCorvialDomain),
      Field("canRunManagedWithNode", &T::CanRunManagedWithNode),
      Field("canUseCamerasPage", &T::CanUseCamerasPage),
      Field("canReports", &T::CanReports),
      Field("canViewDashboards", &T::CanViewDashboards),
      Field("canCreateDashboards", &T::CanCreateDashboards),
      Field("canLoadDashboards", &T::CanLoadDashboards),
      Field("canEditDashboards", &T::CanEditDashboards),
      Field("canExportDashboards", &T::CanExportDashboards),
      Field("canImportDashboards", &T::CanImportDashboards),
      Field("canShareDashboards", &T::CanShareDashboards),
      Field("canViewDashboardsInMarketplace", &T::CanViewDashboardsInMarketplace),
      Field("canEditDashboardsInMarketplace", &T::CanEditDashboardsInMarketplace),
      Field("canViewMonitoring", &T::CanViewMonitoring),
      Field("canEditMonitoring", &T::CanEditMonitoring),
      Field("canClassifier", &T::CanClassifier),
      Field("canDiagnostics", &T::CanDiagnostics),
      Field("canViewUsers", &T::CanViewUsers),
      Field("canEditUsers", &T::CanEditUsers),
      Field("canDeleteUsers", &T::CanDeleteUsers),
      Field("canAssignGlobalRole", &T::CanAssignGlobalRole),
      Field("canViewDomainPolices", &T::CanViewDomainPolices),
      Field("canEditDomainPolices", &T::CanEditDomainPolices),
      Field("canViewFullAudit", &T::CanViewFullAudit),
      Field("canSelfManage2FA", &T::CanSelfManage2FA),
      Field("canViewUserRights", &T::CanViewUserRights),
      Field("canEditDomainBackupSchedule", &T::CanEditDomainBackupSchedule),
      Field("canDomainBackupDownload", &T::CanDomainBackupDownload),
      Field("canDomainBackupRestore", &T::CanDomainBackupRestore),
      Field("editDomainBackupUpdate", &T::CanEditDomainBackupUpdate),
      Field("canManageGlobalRoles", &T::CanManageGlobalRoles),
      Field("canManageDomainRoles", &T::CanManageDomainRoles),
      Field("canUseManualExport", &T::CanUseManualExport),
      Field("canManageUserGroups", &T::CanManageUserGroups),
      Field("canManageStreaming", &T::CanManageStreaming),
      Field("canManageLdapSources", &T::CanManageLdapSources),
      Field("canManageSupportGroup", &T::CanManageSupportGroup),
      Field("canRestartDomainSync", &T::CanRestartDomainSync),
      Field("canEditLogoutTTL", &T::CanEditLogoutTTL),
      Field("canManageAllVideoDevices", &T::CanManageAllVideoDevices),
      Field("canManageUpdateServer", &T::CanManageUpdateServer),
      Field("canViewRecognitionLog", &T::CanViewRecognitionLog),
      Field("canUseMultiWebClient", &T::CanViewUseMultiWebClient));
};
