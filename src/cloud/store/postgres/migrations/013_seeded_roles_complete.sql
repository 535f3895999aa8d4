-- The first seeding gave the administrator and default global roles no permission set, and the
-- first two role nodes only part of the default role tree. The start-up writer fills them on a new
-- installation (no user yet) or a local one; an installation that already had users kept the
-- partial rows. This brings the rows that were never touched since the seeding to the default
-- scheme: the administrator role holds every global permission, the default role its thirteen,
-- the administrator node its fourteen domain permissions with unrestricted VMS access, and the
-- operator node its VMS role name, its two permissions and the web interface login. Rows changed
-- since (by a scheme, an administrator or the API) are left alone.
-- +migrate Up
UPDATE global_roles
   SET permissions = (SELECT hstore(array_agg(k), array_agg(''::text)) FROM unnest(ARRAY[
       'createOnSiteDomains', 'createManagedDomains', 'createCorvialDomains', 'createManagedDomainsWithSingleNode',
       'manageVideoDevices', 'manageAllVideoDevices', 'viewDiagnostics', 'changePassword', 'editFaces',
       'manageAllFaces', 'editLPR', 'manageAllLPR', 'viewReports', 'viewDashboards', 'editDashboards',
       'exportDashboards', 'importDashboards', 'shareDashboards', 'createDashboards', 'loadDashboards',
       'viewDashboardsInMarketplace', 'editDashboardsInMarketplace', 'viewMonitoring', 'editMonitoring', 'viewUsers',
       'editUsers', 'deleteUsers', 'assignGlobalRole', 'viewDomainPolices', 'editDomainPolices', 'viewClassifier',
       'runMiniConfigurator', 'updateUploadQuota', 'updateUploadFixedQuota', 'viewFullAudit', 'viewUserRights',
       'editDomainBackupSchedule', 'domainBackupDownload', 'domainBackupRestore', 'editDomainBackupUpdate',
       'manageGlobalRoles', 'manageDoaminRoles', 'manageUserGroups', 'manageStreaming', 'useManualExport',
       'manageLdapSources', 'restartDomainSync', 'manageSupportGroup', 'blockUsers', 'manageUpdateServer',
       'viewRecognitionLog', 'useMultiWebClient']) AS k)
 WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e' AND name = 'reroz-admin' AND permissions IS NULL;

UPDATE global_roles
   SET permissions = '"createOnSiteDomains"=>"", "changePassword"=>"", "editFaces"=>"", "editLPR"=>"",
       "viewReports"=>"", "viewDashboards"=>"", "editDashboards"=>"", "exportDashboards"=>"",
       "importDashboards"=>"", "shareDashboards"=>"", "createDashboards"=>"", "loadDashboards"=>"",
       "viewDashboardsInMarketplace"=>""'
 WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b' AND name = 'reroz-user' AND permissions IS NULL;

UPDATE role_nodes
   SET vms_role_name = 'admin',
       permissions = '"rename"=>"", "delete"=>"", "share"=>"", "useMiniconf"=>"", "viewWebClient"=>"",
           "viewMediaFiles"=>"", "deleteMediaFiles"=>"", "viewSuperVisor"=>"", "viewWebConfigurator"=>"",
           "viewVmsRoleNames"=>"", "manageChildDomainNodes"=>"", "managePolicies"=>"",
           "viewZrpClientUpdateStatus"=>"", "requestRestartZrpClient"=>""',
       vms_permissions = '"UnrestrictedAccess"=>"UNRESTRICTED_ACCESS_YES"'
 WHERE path = '1' AND name = 'admin' AND history_time IS NULL AND vms_permissions IS NULL
   AND permissions = '"viewWebClient"=>"", "viewMediaFiles"=>"", "share"=>"", "rename"=>"", "delete"=>""';

UPDATE role_nodes
   SET vms_role_name = 'operator',
       permissions = '"viewWebClient"=>"", "viewMediaFiles"=>""',
       vms_permissions = '"FeatureAccess1"=>"FEATURE_ACCESS_WEB_UI_LOGIN"'
 WHERE path = '1.1' AND name = 'operator' AND history_time IS NULL AND vms_role_name IS NULL
   AND vms_permissions IS NULL AND permissions = '"viewWebClient"=>""';

-- +migrate Down
-- The completed rows stay: the partial ones gave the administrator role no permission at all.
