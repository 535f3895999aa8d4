// The route table of API version 3: every route with its method, path, operation and scheme, the
// scheme's refusal without credentials, the operation each route reaches, and how many
// operations still have no handler.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <set>

#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/handler/v3/identity_world.h"
#include "cloud/handler/v3/v3_fixture.h"

namespace zc::v3 {
namespace {

using testing::V3Server;

struct Route {
  const char* method;
  const char* path;  // under /api/v3/zc-backend, parameters as :name
  const char* operation;
  const char* scheme;  // "" for none
};

// The route table of the API's description.
const Route kRoutes[] = {
    {"GET", "/backups/restore-tasks", "ListBackupRestoreTasks", "AuthToken"},
    {"DELETE", "/backups/restore-tasks/:taskId", "DeleteBackupRestoreTask", "AuthToken"},
    {"DELETE", "/backups/schedule", "DeleteBackupSchedule", "AuthToken"},
    {"GET", "/backups/schedule", "GetBackupSchedule", "AuthToken"},
    {"POST", "/backups/schedule", "UpdateBackupSchedule", "AuthToken"},
    {"DELETE", "/backups/:backupId", "DeleteDomainBackup", "AuthToken"},
    {"PATCH", "/backups/:backupId", "UpdateDomainBackup", "AuthToken"},
    {"GET", "/backups/:backupId/node-backups", "ListNodeBackups", "AuthToken"},
    {"POST", "/backups/:backupId/restore-tasks", "CreateBackupRestoreTask", "AuthToken"},
    {"GET", "/calc/detectors", "GetCalcDetectors", "AuthToken"},
    {"GET", "/calc/gpu-models", "GetCalcGPUModels", "AuthToken"},
    {"GET", "/calc/resolutions", "GetCalcResolutions", "AuthToken"},
    {"POST", "/reroz-scope/domains/:domainId/sync", "RestartSynchronization", "AuthToken"},
    {"GET", "/reroz-scope/trees/domains", "GetDomainNodeTreeBasedOnGlobalPermissions", "AuthToken"},
    {"GET", "/reroz-scope/trees/domains/:domainNodeId/parents", "GetDomainNodeParentsBasedOnGlobalPermissions", "AuthToken"},
    {"GET", "/reroz-scope/trees/search", "GetUserDomainNodesBasedOnGlobalPermissions", "AuthToken"},
    {"GET", "/reroz-scope/videoDevices", "GetAllVideoDevices", "AuthToken"},
    {"DELETE", "/reroz-scope/videoDevices/:deviceInnerId", "DeleteAnyUnbindedVideoDevice", "AuthToken"},
    {"GET", "/domain-scope/trees/domains", "GetDomainNodeTreeBasedOnDomainPermissions", "AuthToken"},
    {"POST", "/domain-scope/trees/domains", "CreateDomainNode", "AuthToken"},
    {"GET", "/domain-scope/trees/domains/:domainNodeId/parents", "GetDomainNodeParentsBasedOnDomainPermissions", "AuthToken"},
    {"GET", "/domain-scope/trees/search", "GetUserDomainNodesBasedOnDomainPermissions", "AuthToken"},
    {"GET", "/domains", "ListUserDomains", "AuthToken"},
    {"POST", "/domains", "ConnectDomain", ""},
    {"GET", "/domains/domainId", "GetDomainIdByField", "AuthToken"},
    {"POST", "/domains/domainToken", "GenerateDomainTokensByDomain", "DomainToken"},
    {"GET", "/domains/groups", "ListDomainsWithGroups", "AuthToken"},
    {"POST", "/domains/corvial", "CreateCorvialDomain", "AuthToken"},
    {"GET", "/domains/list", "ListAllDomains", "AuthToken"},
    {"DELETE", "/domains/make-backup-tasks", "DeleteMakeBackupTasks", "AuthToken"},
    {"DELETE", "/domains/managed", "DeleteManagedDomain", "AuthToken"},
    {"POST", "/domains/managed", "CreateManagedDomain", "AuthToken"},
    {"POST", "/domains/managed/switch", "SwitchManagedDomain", "AuthToken"},
    {"GET", "/domains/regions", "ListDomainRegions", "AuthToken"},
    {"DELETE", "/domains/subscriptions", "DeleteDomainSubscriptions", "AuthToken"},
    {"POST", "/domains/subscriptions", "CreateDomainSubscriptions", "AuthToken"},
    {"GET", "/domains/videoStoragePaths", "ListAllVideoStoragePaths", "AuthToken"},
    {"GET", "/domains/vms-version", "ListDomainsVMSVersion", "AuthToken"},
    {"DELETE", "/domains/:domainId", "DeleteDomainByVms", "DomainToken"},
    {"GET", "/domains/:domainId", "GetDomain", "AuthToken"},
    {"PATCH", "/domains/:domainId", "UpdateDomainByVms", "DomainToken"},
    {"POST", "/domains/:domainId/zn-token", "GenRerozDomainZNToken", "AuthToken"},
    {"POST", "/domains/:domainId/archive-encrypt-password", "SetDomainContainersArchivePassword", "AuthToken"},
    {"GET", "/domains/:domainId/zrp-connections", "GetZrpConnections", "AuthToken"},
    {"GET", "/domains/:domainId/backups", "ListDomainBackups", "AuthToken"},
    {"GET", "/domains/:domainId/containers", "ListDomainContainers", "AuthToken"},
    {"DELETE", "/domains/:domainId/coordinate", "DomainRemoveCoords", "AuthToken"},
    {"PUT", "/domains/:domainId/dataLoader", "ChangeDomainDataLoaderState", "AuthToken"},
    {"PUT", "/domains/:domainId/fields", "UpdateDomainFields", "AuthToken"},
    {"DELETE", "/domains/:domainId/corvial", "DeleteCorvialDomain", "AuthToken"},
    {"POST", "/domains/:domainId/corvial/auth-token", "GenCorvialDomainToken", "AuthToken"},
    {"GET", "/domains/:domainId/make-backup-tasks", "ListMakeDomainBackupTasks", "AuthToken"},
    {"POST", "/domains/:domainId/make-backup-tasks", "CreateMakeDomainBackupTask", "AuthToken"},
    {"PUT", "/domains/:domainId/publickey", "GetDomainPublicKey", "DomainToken"},
    {"PATCH", "/domains/:domainId/quota", "UpdateQuotaForDomain", "AuthToken"},
    {"POST", "/domains/:domainId/send-archive-password", "SendDomainContainersArchivePassword", "AuthToken"},
    {"GET", "/domains/:domainId/sites", "ListDomainSites", "AuthToken"},
    {"POST", "/domains/:domainId/sites", "CreateDomainSite", "AuthToken"},
    {"GET", "/domains/:domainId/users", "ListUsersWithRolesByDomain", "AuthToken"},
    {"GET", "/domains/:domainId/videoStorageFreeSpaceLeft", "VideoStorageFreeSpaceLeft", "AuthToken"},
    {"DELETE", "/faces/bulk", "BulkDeleteFaces", "AuthToken"},
    {"GET", "/faces/diff", "GetFaceDiff", "DomainToken"},
    {"POST", "/faces/list/bindToDomainNodes", "BindFaceListsToDomainNodes", "AuthToken"},
    {"GET", "/faces/list/vms", "GetFaceListsVMS", "DomainToken"},
    {"DELETE", "/faces/list/:faceListId/bindingsToDomainNodes", "DeleteFaceListBindingsForDomainNodeIDs", "AuthToken"},
    {"GET", "/faces/list/:faceListId/bindingsToDomainNodes", "GetFaceListBindedDomainNodeIDs", "AuthToken"},
    {"DELETE", "/faces/lists/bulk", "BulkDeleteFaceLists", "AuthToken"},
    {"POST", "/faces/move", "BulkMoveFaces", "AuthToken"},
    {"POST", "/faces/status", "SaveFaceSyncStatus", "DomainToken"},
    {"POST", "/faces/sync", "SyncFaceLists", "AuthToken"},
    {"DELETE", "/global-scope/videoDevices/domainBind", "DeleteBindAnyVideoDeviceFromDomain", "AuthToken"},
    {"POST", "/global-scope/videoDevices/domainBind", "BindDeviceToDomainGlobalScope", "AuthToken"},
    {"PATCH", "/global-scope/videoDevices/:deviceInnerId", "UpdateAnyFieldsForVideoDevice", "AuthToken"},
    {"DELETE", "/ldap", "DeleteLdapSource", "AuthToken"},
    {"GET", "/ldap", "GetLdapSources", "AuthToken"},
    {"POST", "/ldap", "CreateLdapSource", "AuthToken"},
    {"PUT", "/ldap", "UpdateLdapSource", "AuthToken"},
    {"GET", "/ldap/groups", "GetLdapGroupsInLdap", "AuthToken"},
    {"DELETE", "/ldap/source/groups", "DeleteLdapGroups", "AuthToken"},
    {"GET", "/ldap/source/groups", "GetLdapGroups", "AuthToken"},
    {"POST", "/ldap/source/groups", "CreateLdapGroups", "AuthToken"},
    {"GET", "/ldap/users", "GetLdapUsers", "AuthToken"},
    {"POST", "/ldap/users/sync", "SyncLdapUsers", "AuthToken"},
    {"PUT", "/ldap/vmsuid", "UpdateLdapSourceVmsUID", "DomainToken"},
    {"GET", "/lpr/diff", "GetLPRDiff", "DomainToken"},
    {"GET", "/lpr/list", "GetLPRListsByUser", "AuthToken"},
    {"POST", "/lpr/list", "CreateLPRList", "AuthToken"},
    {"POST", "/lpr/list/bindToDomainNodes", "BindLPRListsToDomainNodes", "AuthToken"},
    {"DELETE", "/lpr/list/import/task", "DeleteAddNumbersFromFileTask", "AuthToken"},
    {"GET", "/lpr/list/import/task", "GetAddNumbersFromFileTask", "AuthToken"},
    {"GET", "/lpr/list/vms", "GetLPRListsVMS", "DomainToken"},
    {"DELETE", "/lpr/list/:lprListId", "DeleteLPRList", "AuthToken"},
    {"PATCH", "/lpr/list/:lprListId", "UpdateLPRList", "AuthToken"},
    {"DELETE", "/lpr/list/:lprListId/bindingsToDomainNodes", "DeleteLPRListBindingsForDomainNodeIDs", "AuthToken"},
    {"GET", "/lpr/list/:lprListId/bindingsToDomainNodes", "GetLPRListBindedDomainNodeIDs", "AuthToken"},
    {"GET", "/lpr/list/:lprListId/csv", "GetLPRListNumbersInCsvFile", "AuthToken"},
    {"POST", "/lpr/list/:lprListId/import/csv", "AddNumberToLPRListFromCSV", "AuthToken"},
    {"POST", "/lpr/list/:lprListId/import/excel", "AddNumberToLPRListFromExcel", "AuthToken"},
    {"GET", "/lpr/list/:lprListId/number", "GetLPRListNumbers", "AuthToken"},
    {"POST", "/lpr/list/:lprListId/number", "AddNumberToLPRList", "AuthToken"},
    {"POST", "/lpr/move", "BulkMoveLPR", "AuthToken"},
    {"DELETE", "/lpr/number/bulk", "BulkDeletePlateNumbers", "AuthToken"},
    {"DELETE", "/lpr/number/:lprNumberId", "DeletePlateNumber", "AuthToken"},
    {"PATCH", "/lpr/number/:lprNumberId", "UpdatePlateNumber", "AuthToken"},
    {"POST", "/lpr/status", "SaveLPRSyncStatus", "DomainToken"},
    {"POST", "/lpr/sync", "SyncLprLists", "AuthToken"},
    {"DELETE", "/lpr/:numberId/image", "DeleteImageFromNumber", "AuthToken"},
    {"POST", "/lpr/:numberId/image", "UploadImageToNumber", "AuthToken"},
    {"DELETE", "/mmexport/bulk", "BulkDeleteMMExport", "AuthToken"},
    {"DELETE", "/mmexport/:fileId/shared-link", "DeleteMMExportFileSharedLink", "AuthToken"},
    {"POST", "/mmexport/:fileId/shared-link", "CreateMMExportFileSharedLink", "AuthToken"},
    {"PATCH", "/mmexport/:fileId/update", "UpdateMMExportFile", "AuthToken"},
    {"GET", "/mmexport/:fileKey/shared/download", "DownloadMMExportFileShared", ""},
    {"HEAD", "/mmexport/:fileKey/shared/download", "CheckMMExportFileShared", ""},
    {"POST", "/notifications/clear", "Clear", "DomainToken"},
    {"POST", "/notifications/event", "NotificationEvent", "DomainToken"},
    {"GET", "/notifications/settings", "GetNotificationSettings", "AuthToken"},
    {"POST", "/notifications/snooze", "Snooze", "DomainToken"},
    {"POST", "/notifications/test", "NotificationTest", "DomainToken"},
    {"GET", "/policies", "ListPolicies", "AuthToken"},
    {"POST", "/policies", "CreatePolicy", "AuthToken"},
    {"DELETE", "/policies/bulk", "BulkDeletePolicies", "AuthToken"},
    {"POST", "/policies/bulk", "BulkCreatePolicies", "AuthToken"},
    {"POST", "/policies/support", "CreateSupportPolicy", "AuthToken"},
    {"DELETE", "/policies/:policyId", "DeletePolicy", "AuthToken"},
    {"DELETE", "/policies/:policyId/support", "DeleteSupportPolicy", "AuthToken"},
    {"GET", "/roles", "ListUniqueRoleNamesByDomainId", "AuthToken"},
    {"POST", "/roles/bulk", "BulkAssignRolesForUser", "AuthToken"},
    {"GET", "/roles/domain", "ListDomainRoles", "AuthToken"},
    {"PATCH", "/roles/domain", "UpdateDomainRoles", "AuthToken"},
    {"POST", "/roles/domain", "CreateDomainRole", "AuthToken"},
    {"GET", "/roles/domain/permissions", "ListDomainPermissions", "AuthToken"},
    {"DELETE", "/roles/domain/:roleId", "DeleteDomainRole", "AuthToken"},
    {"GET", "/roles/global", "ListGlobalRoles", "AuthToken"},
    {"PATCH", "/roles/global", "UpdateGlobalRoles", "AuthToken"},
    {"POST", "/roles/global", "CreateGlobalRole", "AuthToken"},
    {"POST", "/roles/global/assign", "AssignGlobalRole", "AuthToken"},
    {"GET", "/roles/global/permissions", "ListGlobalPermissions", "AuthToken"},
    {"PATCH", "/roles/global/ranks", "UpdateGlobalRolesRanks", "AuthToken"},
    {"DELETE", "/roles/global/:roleId", "DeleteGlobalRole", "AuthToken"},
    {"DELETE", "/roles/unassign", "UnassignRole", "AuthToken"},
    {"GET", "/streaming", "GetStreamingInfo", "AuthToken"},
    {"POST", "/streaming", "CreateStreamingInfo", "AuthToken"},
    {"DELETE", "/streaming/keys/:key", "DeleteStreamingInfo", "AuthToken"},
    {"GET", "/streaming/keys/:key", "GetStreamInfo", "AuthToken"},
    {"PATCH", "/streaming/keys/:key", "ChangeStreamingName", "AuthToken"},
    {"POST", "/trees/domains/move", "MoveDomainNodesTree", "AuthToken"},
    {"DELETE", "/trees/domains/:domainNodeId", "DeleteDomainNodeTree", "AuthToken"},
    {"PATCH", "/trees/domains/:domainNodeId", "UpdateDomainNodeParams", "AuthToken"},
    {"GET", "/trees/roles/:domainNodeId", "GetRoles", "AuthToken"},
    {"GET", "/trees/users", "ListUserNodeTree", "AuthToken"},
    {"POST", "/trees/users", "CreateUserNodeTree", "AuthToken"},
    {"POST", "/trees/users/move", "MoveUserNodesTree", "AuthToken"},
    {"DELETE", "/trees/users/:userNodeId", "DeleteUserNodeTree", "AuthToken"},
    {"PATCH", "/trees/users/:userNodeId", "UpdateUserNodeParams", "AuthToken"},
    {"GET", "/trees/users/:userNodeId/parents", "ListUserNodeParents", "AuthToken"},
    {"GET", "/trees/vmsRoleNames", "GetVMSRoleNames", "AuthToken"},
    {"GET", "/user-groups", "ListUserGroups", "AuthToken"},
    {"PATCH", "/user-groups", "UpdateUserGroups", "AuthToken"},
    {"GET", "/user-groups/available", "ListAvailableUserGroups", "AuthToken"},
    {"POST", "/user-groups/move-users", "MoveUsersToGroup", "AuthToken"},
    {"DELETE", "/user-groups/support", "DeleteUsersFromSupportGroup", "AuthToken"},
    {"POST", "/user-groups/support", "AddUsersToSupportGroup", "AuthToken"},
    {"DELETE", "/user-groups/users", "DeleteUsersFromGroups", "AuthToken"},
    {"POST", "/user-groups/users", "AddUsersToGroups", "AuthToken"},
    {"DELETE", "/user-groups/:groupID", "DeleteUserGroup", "AuthToken"},
    {"GET", "/user-groups/:groupID", "GetUserGroupByID", "AuthToken"},
    {"DELETE", "/users", "DeleteUsers", "AuthToken"},
    {"GET", "/users", "GetAllUsers", "AuthToken"},
    {"POST", "/users", "CreateUser", "AuthToken"},
    {"POST", "/users/appleLoginIOSMobile", "AppleLoginIOSMobile", ""},
    {"POST", "/users/changePassword", "ChangePassword", "AuthToken"},
    {"DELETE", "/users/domains/:domainId", "DeleteDomainByUser", "AuthToken"},
    {"PATCH", "/users/domains/:domainId", "UpdateDomainByUser", "AuthToken"},
    {"PATCH", "/users/domains/:domainId/region", "UpdateDomainRegion", "AuthToken"},
    {"POST", "/users/emailConfirmation", "ConfirmEmail", ""},
    {"POST", "/users/fbLoginMobile", "FBLoginMobile", ""},
    {"POST", "/users/login", "LoginByEmail", ""},
    {"POST", "/users/loginByAzure", "AzureLogin", ""},
    {"POST", "/users/loginByAzureSAML", "AzureSamlLogin", ""},
    {"GET", "/users/loginByAzureSAML/request", "AzureSamlLoginRequest", ""},
    {"GET", "/users/loginByReveDU/auth", "ReveDULoginRedirect", ""},
    {"HEAD", "/users/loginByReveDU/auth", "ReveDULoginExistence", ""},
    {"POST", "/users/loginByReveDU/callback", "ReveDULoginCallback", ""},
    {"POST", "/users/loginByFacebookToken", "FacebookLogin", ""},
    {"POST", "/users/loginByGoogleToken", "GoogleLogin", ""},
    {"GET", "/users/loginByOkta/auth", "OktaLoginRedirect", ""},
    {"POST", "/users/loginByOkta/callback", "OktaLoginCallback", ""},
    {"POST", "/users/loginByBrevik", "BrevikLogin", ""},
    {"POST", "/users/loginByVKToken", "VKLogin", ""},
    {"GET", "/users/loginTypes", "GetLoginTypes", ""},
    {"POST", "/users/logout", "UserLogout", "AuthToken"},
    {"POST", "/users/otp", "GenerateOTPForUser", "AuthToken"},
    {"POST", "/users/otp/send", "OtpSend", ""},
    {"POST", "/users/otp/verify", "OtpVerify", ""},
    {"POST", "/users/passwordRecovery", "PassRecoveryRequest", ""},
    {"PATCH", "/users/phoneNumber", "ChangeUserPhoneNumber", "AuthToken"},
    {"POST", "/users/phoneNumber", "SendOTPForAddingPhoneNumber", ""},
    {"POST", "/users/phoneNumber/verify", "VerifyPhoneNumber", "AuthToken"},
    {"PUT", "/users/phoneNumber/verify", "VerifyOTPAndAddPhoneNumber", ""},
    {"POST", "/users/reactivationConfirmation", "ReactivationConfirm", ""},
    {"POST", "/users/recoveryConfirmation", "ConfirmRecovery", ""},
    {"POST", "/users/sessionsClosingConfirmation", "SessionsClosingConfirm", ""},
    {"POST", "/users/setPasswordSocialNetwork", "SetPasswordSocialNetwork", "AuthToken"},
    {"PATCH", "/users/settings", "UpdateUserSelfSettings", "AuthToken"},
    {"POST", "/users/signup", "SignUpRequest", ""},
    {"POST", "/users/signup/otp/send", "OtpSendSignup", ""},
    {"POST", "/users/signup/otp/verify", "OtpVerifySignUp", ""},
    {"PATCH", "/users/totp", "TotpLoginVerify", ""},
    {"POST", "/users/totp", "TotpCreate", "AuthToken"},
    {"GET", "/users/totp/reserved-codes", "TotpGetReservedCodes", "AuthToken"},
    {"POST", "/users/totp/reserved-codes", "TotpRenewReservedCodes", "AuthToken"},
    {"GET", "/users/totp/reserved-codes/pdf", "TotpGetReservedCodesPDF", "AuthToken"},
    {"DELETE", "/users/totp/verify", "TotpDeleteVerify", "AuthToken"},
    {"POST", "/users/totp/verify", "TotpCreateVerify", "AuthToken"},
    {"POST", "/users/vkLoginMobile", "VKLoginMobile", ""},
    {"DELETE", "/users/:userId", "DeleteUser", "AuthToken"},
    {"GET", "/users/:userId", "CurrentUser", "AuthToken"},
    {"PATCH", "/users/:userId", "UpdateUser", "AuthToken"},
    {"POST", "/users/:userId/avatar", "UploadAvatar", "AuthToken"},
    {"PATCH", "/users/:userId/block", "UpdateUserBlockStatus", "AuthToken"},
    {"PUT", "/users/:userId/password", "ChangeUserPassword", "AuthToken"},
    {"DELETE", "/users/:userId/sessions", "SessionsDelete", "AuthToken"},
    {"GET", "/videoDevices", "GetUserVideoDevices", "AuthToken"},
    {"POST", "/videoDevices", "CreateInactiveVideoDevice", "AuthToken"},
    {"DELETE", "/videoDevices/auth", "DeleteDeviceSession", "AuthToken"},
    {"POST", "/videoDevices/auth", "AuthVideoDeviceByDeviceID", ""},
    {"DELETE", "/videoDevices/domainBind", "DeleteBindVideoDeviceFromDomain", "AuthToken"},
    {"POST", "/videoDevices/domainBind", "BindVideoDeviceToDomain", "AuthToken"},
    {"POST", "/videoDevices/excel", "GetVideoDevicesFromExcel", "AuthToken"},
    {"DELETE", "/videoDevices/pos", "DeletePosEventSourceForVideoDevice", "AuthToken"},
    {"POST", "/videoDevices/pos", "CreatePosEventSourceForVideoDevice", "AuthToken"},
    {"POST", "/videoDevices/tunnel", "ConnectTunnelVideoDevice", ""},
    {"POST", "/videoDevices/update-firmware/log", "SetVideoDeviceFirmwareUpdatingLog", "DomainToken"},
    {"POST", "/videoDevices/updateLoginPassword", "VideoDeviceUpdateLoginPassword", "AuthToken"},
    {"DELETE", "/videoDevices/:deviceInnerId", "DeleteUserVideoDevice", "AuthToken"},
    {"PATCH", "/videoDevices/:deviceInnerId", "UpdateUserFieldsForVideoDevice", "AuthToken"},
    {"GET", "/videoDevices/:deviceInnerId/ntp", "GetVideoDeviceNTP", "AuthToken"},
    {"POST", "/videoDevices/:deviceInnerId/ntp", "SetVideoDeviceNTP", "AuthToken"},
    {"POST", "/videoDevices/:deviceInnerId/reboot", "RebootVideoDevice", "AuthToken"},
    {"GET", "/videoDevices/:deviceInnerId/timeZone", "GetVideoDeviceTimeZone", "AuthToken"},
    {"POST", "/videoDevices/:deviceInnerId/timeZone", "SetVideoDeviceTimeZone", "AuthToken"},
    {"POST", "/videoDevices/:deviceInnerId/update-firmware", "UpdateVideoDeviceFirmware", "AuthToken"},
    {"GET", "/videoDevices/:deviceInnerId/update-firmware/log", "GetVideoDeviceFirmwareUpdatingLog", "AuthToken"},
    {"GET", "/about", "GetAbout", ""},
    {"GET", "/ready", "GetReadiness", ""},
    {"POST", "/audit", "SendAuditMessage", "AuthToken"},
    {"POST", "/auth/tokens", "RefreshAccessToken", ""},
    {"GET", "/cameras/uid", "GetCameraUIDByDeviceID", "AuthToken"},
    {"GET", "/clusters", "ListClusterNames", "AuthToken"},
    {"POST", "/containerVideoDevices", "ModifyContainerVideoDevices", "AuthToken"},
    {"POST", "/devices", "CreateUserDevice", "DomainToken"},
    {"DELETE", "/devices/:deviceToken", "DeleteUserDevice", "DomainToken"},
    {"GET", "/diagnostics/summary", "GetDiagnosticsSummary", "AuthToken"},
    {"POST", "/domainAddTokens", "GetOrGenerateDomainAddToken", "AuthToken"},
    {"POST", "/domainWithNode", "CreateSingleNodeManagedDomain", "AuthToken"},
    {"PATCH", "/global/domains/:domainId/backup-depth", "UpdateDomainBackupDepth", "AuthToken"},
    {"DELETE", "/me", "DeleteCurrentUser", "AuthToken"},
    {"GET", "/me", "GetCurrentUser", "AuthToken"},
    {"GET", "/node-backups/:nodeBackupId/file", "GetNodeBackupDownloadLink", "AuthToken"},
    {"GET", "/notification/unsubscribe", "UnsubscribePush", ""},
    {"GET", "/public/domains/:domainId/webclienturl", "GetWebClientDomainUrl", "AuthToken"},
    {"GET", "/quota", "QuotaRequest", "AuthToken"},
    {"GET", "/settings", "Settings", ""},
    {"DELETE", "/sites/:siteId", "DeleteDomainSite", "AuthToken"},
    {"PATCH", "/sites/:siteId", "UpdateDomainSite", "AuthToken"},
    {"POST", "/social_auth_success", "RedirectCodeFromAppleID", ""},
    {"GET", "/swagger", "GetApi", ""},
    {"PUT", "/sync/security", "RolesAndUserRoles", "DomainToken"},
    {"POST", "/user/googleLoginMobile", "GoogleLoginMobile", ""},
    {"POST", "/user-group", "CreateUserGroup", "AuthToken"},
    {"GET", "/vmsRoles", "ListVMSRoles", "AuthToken"},
    {"POST", "/zrpConn", "GetZRPConnectAddr", "DomainTokenOnlyValidate"},
};

TEST(V3Routes, TheTableOfTheDocumentIsTheAPIsTable) {
  std::map<std::string, const Route*> want;
  for (const auto& r : kRoutes) want[std::string(r.method) + " " + r.path] = &r;
  ASSERT_EQ(want.size(), 273u);
  std::map<std::string, int> by_scheme, by_method;
  const auto& routes = boilerplate::Routes();
  ASSERT_EQ(routes.size(), 273u);
  for (const auto& r : routes) {
    std::string key = std::string(r.method) + " " + std::string(r.router_path);
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << key << " is not in the API's table";
    EXPECT_EQ(r.name, it->second->operation) << key;
    EXPECT_EQ(r.operation_id, it->second->operation) << key;
    EXPECT_EQ(r.Scheme(), it->second->scheme) << key;
    EXPECT_LE(r.security.size(), 1u) << key;
    ++by_scheme[r.Scheme().empty() ? "none" : std::string(r.Scheme())];
    ++by_method[std::string(r.method)];
  }
  EXPECT_EQ(by_scheme, (std::map<std::string, int>{{"AuthToken", 210}, {"DomainToken", 19}, {"DomainTokenOnlyValidate", 1}, {"none", 43}}));
  EXPECT_EQ(by_method, (std::map<std::string, int>{{"POST", 107}, {"GET", 84}, {"DELETE", 48}, {"PATCH", 24}, {"PUT", 8}, {"HEAD", 2}}));
}

// The path with every parameter replaced by a value of its type (a user id is the caller's,
// user 5 of the stand-in tokens).
std::string Sample(std::string_view path) {
  static const std::set<std::string> texts = {"deviceToken", "key", "fileKey"};
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == ':') {
      size_t end = path.find('/', i);
      std::string name(path.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
      out += texts.count(name) ? "k1" : name == "userId" ? "5" : "17";
      i = end == std::string_view::npos ? path.size() : end;
    } else {
      out += path[i++];
    }
  }
  return out;
}

TEST(V3Routes, EveryRouteWithASchemeRefusesARequestWithoutCredentials) {
  V3Server server;  // the assembly as start-up builds it
  const std::string refusal = R"({"code":401,"description":"not authenticated","key":"error.not.authenticated"})" "\n";
  int open = 0;
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto resp = server.Do(r.method, Sample(r.path));
    if (*r.scheme != '\0') {
      EXPECT_EQ(resp.status, 401);
      EXPECT_EQ(resp.Get("content-type"), "application/json");
      if (std::string_view(r.method) != "HEAD") EXPECT_EQ(resp.body, refusal);
    } else {
      EXPECT_NE(resp.status, 401);
      ++open;
    }
  }
  EXPECT_EQ(open, 43);
}

// Answers every operation with its own name, so that a request shows which operation it reached.
class Recorder final : public boilerplate::StrictServerInterface, public boilerplate::AuthMiddleWares {
 public:
  zc::openapi::Response NotImplemented(zc::openapi::RequestContext&, std::string_view operation) override {
    std::string op(operation);
    return std::make_unique<zc::openapi::FuncResponse>([op](http::ResponseWriter& w) {
      w.Header().Set("X-Operation", op);
      w.WriteHeader(299);
      return Error();
    });
  }
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override { next(w, r); }
  void DomainTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override { next(w, r); }
  void DomainTokenOnlyValidateAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
};

// Query parameters, headers and a body that the operation binds without a failure.
struct SampleRequest {
  std::string query;
  std::string headers;
  std::string body;
};

std::map<std::string, SampleRequest> SampleRequests() {
  const auto& json = boilerplate::SpecJSON();
  EXPECT_TRUE(json.has_value());
  auto doc = boost::json::parse(*json).as_object();
  std::map<std::string, SampleRequest> out;
  auto sample_of = [](const boost::json::object& schema) -> std::string {
    auto t = schema.if_contains("type");
    std::string type = t ? std::string(t->as_string()) : "";
    if (type == "integer") return "1";
    if (type == "boolean") return "true";
    if (type == "array") return "1";
    return "x";
  };
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op_value] : item.as_object()) {
      const auto& op = op_value.as_object();
      SampleRequest s;
      if (auto params = op.if_contains("parameters")) {
        for (const auto& pv : params->as_array()) {
          const auto* p = &pv.as_object();
          if (auto ref = p->if_contains("$ref")) {
            std::string name(ref->as_string());
            name = name.substr(name.rfind('/') + 1);
            p = &doc.at("components").at("parameters").at(name).as_object();
          }
          std::string in(p->at("in").as_string());
          auto req = p->if_contains("required");
          if (in != "query" || !req || !req->as_bool()) continue;
          const auto& schema = p->at("schema").as_object();
          std::string value = sample_of(schema);
          if (std::string(schema.at("type").as_string()) == "array") value = sample_of(schema.at("items").as_object());
          s.query += (s.query.empty() ? "?" : "&") + std::string(p->at("name").as_string()) + "=" + value;
        }
      }
      if (auto rb = op.if_contains("requestBody")) {
        const auto& content = rb->at("content").as_object();
        if (auto j = content.if_contains("application/json")) {
          std::string type;
          const auto& schema = j->at("schema").as_object();
          if (auto t = schema.if_contains("type")) type = t->as_string();
          s.headers = "Content-Type: application/json\r\n";
          s.body = type == "array" ? "[]" : (type == "string" ? "\"x\"" : "{}");
        } else if (content.contains("multipart/form-data")) {
          s.headers = "Content-Type: multipart/form-data; boundary=b\r\n";
          s.body = "--b--\r\n";
        } else if (content.contains("application/x-www-form-urlencoded")) {
          s.headers = "Content-Type: application/x-www-form-urlencoded\r\n";
          s.body = "code=x";
        } else {
          s.headers = "Content-Type: " + std::string(content.begin()->key()) + "\r\n";
          s.body = "x";
        }
      }
      out[std::string(op.at("operationId").as_string())] = s;
    }
  }
  return out;
}

TEST(V3Routes, EveryRouteReachesItsOwnOperation) {
  Recorder recorder;
  http::Router router;
  boilerplate::RegisterHandlersWithOptions(router.Group(""), recorder, recorder, {.base_url = std::string(kBasePath)});
  zc::testing::LoopbackServer server(router);
  auto samples = SampleRequests();
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const auto& s = samples[r.operation];
    auto resp = server.Do(r.method, std::string(kBasePath) + Sample(r.path) + s.query, s.headers, s.body);
    EXPECT_EQ(resp.status, 299) << resp.body;
    EXPECT_EQ(resp.Get("x-operation"), r.operation);
  }
}

TEST(V3Routes, OperationsThatStillAnswer501) {
  // The operations whose handlers are not built yet answer 501 with the standard error body even
  // to a caller with valid credentials. This number only falls: lower it when a handler lands.
  // (AzureSamlLoginRequest, added with its handler, answers 501 here, where no service is wired.)
  // The identity and access-control operations reach the user application service, the user
  // groups, the domain role service, the permission checks and the global roles on a database of
  // their own, and so do the domain, backup, exported-media, camera-UID, site, container,
  // calculator, push, managed-domain, synchronisation-restart, streaming-key, plate-list,
  // video-device and face-list operations; the stand-in tokens' users are not in it, so their use
  // cases refuse them, but answer. What is left: the few operations of services not built.
  constexpr int kStillNotImplemented = 5;
  testing::IdentityWorld world;
  V3Server server(world.Services());
  auto samples = SampleRequests();
  std::vector<std::string> not_implemented;
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const auto& s = samples[r.operation];
    std::string auth = std::string_view(r.scheme) == "AuthToken" ? std::string(testing::kUser)
                       : *r.scheme != '\0'                        ? std::string(testing::kDomain)
                                                                   : std::string();
    auto resp = server.Do(r.method, Sample(r.path) + s.query, auth + s.headers, s.body);
    // The sample binds: no binding or decoding failure, and the scheme takes the stand-in token
    // (a use case may still refuse the request, an unknown login with 401 among them).
    if (resp.status == 400) {
      EXPECT_EQ(resp.body.find("\"msg\""), std::string::npos) << resp.body;
      EXPECT_EQ(resp.body.find("failed decode body"), std::string::npos) << resp.body;
    }
    if (*r.scheme != '\0') EXPECT_NE(resp.status, 401) << resp.body;
    if (resp.status == 501) {
      if (std::string_view(r.method) != "HEAD") {
        EXPECT_EQ(resp.body, R"({"code":501,"description":"not implemented","key":"error.not.implemented"})" "\n");
      }
      not_implemented.push_back(r.operation);
    }
  }
  EXPECT_EQ(static_cast<int>(not_implemented.size()), kStillNotImplemented)
      << "operations with a handler now: lower kStillNotImplemented; still 501: "
      << ::testing::PrintToString(not_implemented);
}

}  // namespace
}  // namespace zc::v3
