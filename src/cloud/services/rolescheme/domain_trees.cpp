// The built-in domain role trees, one table per scheme. Rows list the nodes parents first, in the
// order in which they are written; feature accesses are numbered from FeatureAccess1 in the order
// a row gives them; the other VMS permissions follow in row order. Value names are those of the
// VMS security enumerations.
#include "cloud/services/rolescheme/tables.h"

namespace zc::services::rolescheme::tables {

namespace {

// Permission kind first, value second, the order that the Vms lists expect. In most of the trees
// the top node has this pair as its only VMS permission; brevik gives it to the second node
// instead.
constexpr std::pair<std::string_view, std::string_view> kUnrestricted{"UnrestrictedAccess", "UNRESTRICTED_ACCESS_YES"};
// Written once for the rows whose only feature it is; as the sole entry it becomes FeatureAccess1.
// The longer feature lists spell the same text out, so a changed value name has to be changed
// there too.
constexpr std::string_view kWebLogin = "FEATURE_ACCESS_WEB_UI_LOGIN";

// ---- default ---------------------------------------------------------------------------------

const NodeRow kDefault[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "useMiniconf", "viewWebClient", "viewMediaFiles", "deleteMediaFiles",
               "viewSuperVisor", "viewWebConfigurator", "viewVmsRoleNames", "manageChildDomainNodes", "managePolicies",
               "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "operator", .VMSRoleName = "operator", .Perms = {"viewWebClient", "viewMediaFiles"},
     .Features = {kWebLogin}},
};

// ---- test: two branches --------------------------------------------------------------------------

const Names kTestTechSupportFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_DOMAIN_MANAGING_OPS",
    "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_EDIT_PTZ_PRESETS",
    "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
    "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
    "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", "FEATURE_ACCESS_ALLOW_SHOW_FACES_IN_LIVE",
    "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_GROUP_PANEL",
    "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// The tech-support list above without domain managing, PTZ presets, deletion of records and faces
// in live: 19 entries become 15. Leaving entries out moves the later ones up, so the web login is
// FeatureAccess9 for tech-support and FeatureAccess7 here. A feature is therefore identified by
// its value and not by its number.
const Names kTestCustomerAdminFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
    "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE",
    "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_GROUP_PANEL",
    "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// Shared by four rows of the test tree, the tech-support and customer-admin nodes of both
// branches, so one edit changes all four. It names neither UnrestrictedAccess nor BookmarkAccess;
// the halvane and ostrada customer-admin list has the same eight pairs and a bookmark entry
// besides.
const Pairs kTestSupportVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
    {"MapsAccess", "MAP_ACCESS_FULL"},
    {"AlertAccess", "ALERT_ACCESS_FULL"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_UNSPECIFIED"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};
// Shared by the customer-admin of both branches. Only viewWebClient, share and manageNativeBl also
// stand in the tech-support row one level up; the other five do not. A child's list is thus not a
// subset of its parent's, and a higher node cannot be assumed to list everything its children
// have.
const Names kTestCustomerAdminPerms = {"viewWebClient",          "share",
                                       "managePolicies",         "viewVmsRoleNames",
                                       "manageChildDomainNodes", "manageNativeBl",
                                       "viewZrpClientUpdateStatus", "requestRestartZrpClient"};

const NodeRow kTest[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .EveryPerm = true, .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support",
     .Perms = {"viewContainers", "editContainers", "encryptContainers", "viewSites", "editSites", "viewWebConfigurator",
               "viewWebClient", "share", "manageNativeBl", "deviceUnbind"},
     .Features = kTestTechSupportFeatures, .Vms = kTestSupportVms},
    {.Path = "1.1.1", .Name = "customer-admin", .VMSRoleName = "customer-admin", .Perms = kTestCustomerAdminPerms,
     .Features = kTestCustomerAdminFeatures, .Vms = kTestSupportVms},
    {.Path = "1.1.1.1", .Name = "customer-operator", .VMSRoleName = "customer-operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl", "deviceUnbind", "deviceChangeCredentials", "deviceRename"},
     .Features = {kWebLogin}},
    {.Path = "1.1.1.2", .Name = "customer-group-operator", .VMSRoleName = "customer-operator",
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = {kWebLogin}},
    {.Path = "2", .Name = "vendor2-admin", .VMSRoleName = "admin", .EveryPerm = true, .Vms = {kUnrestricted}},
    {.Path = "2.1", .Name = "vendor2-tech-support", .VMSRoleName = "tech-support",
     .Perms = {"viewContainers", "editContainers", "encryptContainers", "viewSites", "editSites", "viewWebConfigurator",
               "viewWebClient", "share", "manageNativeBl"},
     .Features = kTestTechSupportFeatures, .Vms = kTestSupportVms},
    {.Path = "2.1.1", .Name = "vendor2-customer-admin", .VMSRoleName = "customer-admin",
     .Perms = kTestCustomerAdminPerms, .Features = kTestCustomerAdminFeatures, .Vms = kTestSupportVms},
    {.Path = "2.1.1.1", .Name = "vendor2-customer-operator", .VMSRoleName = "customer-operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = {kWebLogin}},
};

// ---- editions: one VMS permission per node ----------------------------------------------------

const Names kGenericAdminPerms = {
    "rename",   "delete",      "share",       "viewWebClient",       "viewContainers", "editContainers",
    "encryptContainers", "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator",
    "viewSuperVisor", "manageNativeBl", "viewZrpClientUpdateStatus", "requestRestartZrpClient", "viewMediaFiles",
    "useManualExport"};
// The administrator's list without viewSuperVisor, viewZrpClientUpdateStatus and
// requestRestartZrpClient: 18 entries less 3 make 15. Four trees share it, the two generic ones
// and the two hybrid ones, so a change here reaches the tech-support node of each of them.
const Names kGenericTechSupportPerms = {
    "rename", "delete", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
    "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "manageNativeBl",
    "viewMediaFiles", "useManualExport"};
// Used by the two generic trees alone. The datacenter one widens it through More, while the hybrid
// trees have a manager list of their own, so a right added here does not reach their managers.
const Names kGenericManagerPerms = {"share", "viewWebClient", "manageNativeBl", "viewMediaFiles", "useManualExport"};
// The manager's list without share. Besides the two generic and the two hybrid trees, the
// rerozManagedVMS operator uses it as well, which makes five trees to check when it changes.
const Names kGenericOperatorPerms = {"viewWebClient", "manageNativeBl", "viewMediaFiles", "useManualExport"};

// A single chain of four levels. The administrator has unrestricted access and no feature entries;
// each node below has only the web login, so its one VMS permission is FeatureAccess1. Permissions
// shrink on the way down, from 18 to 15, 5 and 4, and in this tree each list lies within the one
// above it.
const NodeRow kZarnexOneGeneric[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .Perms = kGenericAdminPerms, .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support", .Perms = kGenericTechSupportPerms,
     .Features = {kWebLogin}},
    {.Path = "1.1.1", .Name = "manager", .VMSRoleName = "manager", .Perms = kGenericManagerPerms,
     .Features = {kWebLogin}},
    {.Path = "1.1.1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = kGenericOperatorPerms, .Features = {kWebLogin}},
};

// Differs from the tree before it in the manager alone: More adds three permissions to the five
// shared ones, eight in all. None of the three is in the lists of the administrator or
// tech-support. They have to stay in More, since the shared list also feeds the zarnexOneGeneric
// manager.
const NodeRow kZarnexDatacenterGeneric[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .Perms = kGenericAdminPerms, .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support", .Perms = kGenericTechSupportPerms,
     .Features = {kWebLogin}},
    {.Path = "1.1.1", .Name = "manager", .VMSRoleName = "manager", .Perms = kGenericManagerPerms,
     .More = {"managePolicies", "viewVmsRoleNames", "manageChildDomainNodes"}, .Features = {kWebLogin}},
    {.Path = "1.1.1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = kGenericOperatorPerms, .Features = {kWebLogin}},
};

// The generic manager's five permissions plus managePolicies and viewVmsRoleNames. The third right
// that the zarnexDatacenterGeneric manager gets, manageChildDomainNodes, is not among them. Both
// hybrid trees use this list.
const Names kHybridManagerPerms = {"share",          "viewWebClient",  "manageNativeBl", "managePolicies",
                                   "viewVmsRoleNames", "viewMediaFiles", "useManualExport"};

// The administrator takes the shared generic list and adds deleteMediaFiles through More, which
// gives 19 permissions without touching the other trees that use that list. The bridge variant
// further down has rows of its own, so a right added to a row here, and not to a shared list, does
// not reach it.
const NodeRow kDatacenterHybrid[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .Perms = kGenericAdminPerms, .More = {"deleteMediaFiles"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support", .Perms = kGenericTechSupportPerms,
     .Features = {kWebLogin}},
    {.Path = "1.1.1", .Name = "manager", .VMSRoleName = "manager", .Perms = kHybridManagerPerms,
     .Features = {kWebLogin}},
    {.Path = "1.1.1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = kGenericOperatorPerms, .Features = {kWebLogin}},
};

// The datacenterHybrid tree; its three upper nodes also manage the devices bound through a bridge.
const Names kBridgePerms = {"deviceRename", "deviceUnbind", "deviceChangeCredentials", "deviceConfigureBridge",
                            "deviceDownloadSupport"};
// The same 19 permissions that the datacenterHybrid administrator gets from the generic list and
// its More. They are written out in one list here because the next table fills that row's More
// with the bridge permissions. A right added to kGenericAdminPerms therefore reaches
// datacenterHybrid and not this tree.
const Names kHybridAdminPerms = {
    "rename", "delete", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
    "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "viewSuperVisor",
    "manageNativeBl", "viewZrpClientUpdateStatus", "requestRestartZrpClient", "viewMediaFiles", "useManualExport",
    "deleteMediaFiles"};

// The bridge permissions come in through More on the upper three rows, five for each: 19 become 24
// for the administrator, 15 become 20 for tech-support and 7 become 12 for the manager. The
// operator row and the VMS side of all four nodes are the same as in datacenterHybrid.
const NodeRow kDatacenterHybridWithBridge[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .Perms = kHybridAdminPerms, .More = kBridgePerms,
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support", .Perms = kGenericTechSupportPerms,
     .More = kBridgePerms, .Features = {kWebLogin}},
    {.Path = "1.1.1", .Name = "manager", .VMSRoleName = "manager", .Perms = kHybridManagerPerms, .More = kBridgePerms,
     .Features = {kWebLogin}},
    {.Path = "1.1.1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = kGenericOperatorPerms, .Features = {kWebLogin}},
};

// Two levels only. The operator keeps 13 of the administrator's 21 permissions, among them all six
// for the LPR and face lists, and goes without share, manageNativeBl, managePolicies and
// manageChildDomainNodes, among others. Unlike the operators of the default and zarnexNetCom
// trees, which also have two levels, this one is DomainOnly.
const NodeRow kZarnexDataLocal[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "viewWebClient", "viewWebConfigurator", "viewSuperVisor", "viewMediaFiles",
               "deleteMediaFiles", "manageNativeBl", "managePolicies", "viewVmsRoleNames", "viewZrpClientUpdateStatus",
               "requestRestartZrpClient", "useMiniconf", "canViewLPRList", "canManageLPRList", "canViewFaceList",
               "canManageFaceList", "manageChildDomainNodes", "canBindLPRListToDomainNode",
               "canBindFaceListToDomainNode"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = {"rename", "delete", "viewWebClient", "viewWebConfigurator", "viewSuperVisor", "viewMediaFiles",
               "deleteMediaFiles", "canViewLPRList", "canManageLPRList", "canViewFaceList", "canManageFaceList",
               "canBindLPRListToDomainNode", "canBindFaceListToDomainNode"},
     .Features = {kWebLogin}},
};

// ---- customers: halvane and ostrada give every node the full list of VMS rights ---------------

const Names kHalvaneAdminFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_DOMAIN_MANAGING_OPS",
    "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_EDIT_PTZ_PRESETS",
    "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
    "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
    "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", "FEATURE_ACCESS_ALLOW_SHOW_FACES_IN_LIVE",
    "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_LAYOUTS_TAB",
    "FEATURE_ACCESS_DEVICES_SETUP", "FEATURE_ACCESS_ARCHIVES_SETUP", "FEATURE_ACCESS_DETECTORS_SETUP",
    "FEATURE_ACCESS_USERS_RIGHTS_SETUP", "FEATURE_ACCESS_SETTINGS_SETUP", "FEATURE_ACCESS_PROGRAMMING_SETUP",
    "FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP"};
// Like the administrator's list this one has 25 entries, but not the same ones: domain managing
// and faces in live are gone, and the group panel and the object and camera search panel come in
// at the end. The numbers differ from the fifth entry on; the web login is FeatureAccess9 there
// and FeatureAccess8 here.
const Names kHalvaneTechSupportFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_EDIT_PTZ_PRESETS", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA",
    "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
    "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
    "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_DEVICES_SETUP",
    "FEATURE_ACCESS_ARCHIVES_SETUP", "FEATURE_ACCESS_DETECTORS_SETUP", "FEATURE_ACCESS_USERS_RIGHTS_SETUP",
    "FEATURE_ACCESS_SETTINGS_SETUP", "FEATURE_ACCESS_PROGRAMMING_SETUP", "FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP",
    "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// Of the setup accesses that tech-support has, only the settings setup is left; devices, archives,
// detectors, users' rights, programming and realtime recognition are out, 25 less 6 making 19. The
// settings setup thereby moves from FeatureAccess21 to FeatureAccess17.
const Names kHalvaneCustomerAdminFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_EDIT_PTZ_PRESETS", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA",
    "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
    "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
    "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_SETTINGS_SETUP",
    "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// The customer-admin's list without PTZ presets, deletion of records and the settings setup, 16
// entries. The ostrada operator uses this same list, while ostrada's tech-support and
// customer-admin have their own, so a change meant for halvane operators alone needs a separate
// list.
const Names kHalvaneCustomerOperatorFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
    "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE",
    "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_LAYOUTS_TAB",
    "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// The ostrada support roles: the halvane lists without the users' rights setup (tech-support) and
// without the settings setup (customer-admin).
const Names kOstradaTechSupportFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_EDIT_PTZ_PRESETS", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA",
    "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
    "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
    "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_DEVICES_SETUP",
    "FEATURE_ACCESS_ARCHIVES_SETUP", "FEATURE_ACCESS_DETECTORS_SETUP", "FEATURE_ACCESS_SETTINGS_SETUP",
    "FEATURE_ACCESS_PROGRAMMING_SETUP", "FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP", "FEATURE_ACCESS_GROUP_PANEL",
    "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// The entry left out stood before the two panels, so the group panel is FeatureAccess17 here and
// FeatureAccess18 in halvane: the same role name in the two trees has different numbers for the
// same right.
const Names kOstradaCustomerAdminFeatures = {
    "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_EDIT_PTZ_PRESETS", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA",
    "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_ALLOW_DELETE_RECORDS",
    "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
    "FEATURE_ACCESS_IS_GUARD_ROLE", "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_GROUP_PANEL",
    "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};

// The VMS rights other than features, by node; UnrestrictedAccess is the administrator's alone.
const Pairs kFullRightsAdminVms = {
    kUnrestricted,
    {"DefaultCameraAccess", "CAMERA_ACCESS_FULL"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
    {"MapsAccess", "MAP_ACCESS_FULL"},
    {"AlertAccess", "ALERT_ACCESS_FULL"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_UNSPECIFIED"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};
// Equal to the administrator's list, value for value, but for the unrestricted pair. It is a
// separate table, so a value changed in one has to be changed in the other where both should move.
// Halvane and ostrada both use it.
const Pairs kFullRightsTechSupportVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_FULL"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
    {"MapsAccess", "MAP_ACCESS_FULL"},
    {"AlertAccess", "ALERT_ACCESS_FULL"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_UNSPECIFIED"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};
// One value below tech-support: camera access drops from CAMERA_ACCESS_FULL to
// CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE. The other eight pairs are equal.
const Pairs kFullRightsCustomerAdminVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
    {"MapsAccess", "MAP_ACCESS_FULL"},
    {"AlertAccess", "ALERT_ACCESS_FULL"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_UNSPECIFIED"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};
// Two values below the customer-admin: telemetry goes from highest to high, and bookmarks keep
// creation and protection but lose editing and deletion. Everything else stays as it is, including
// UserRightsSetupAccess, which has the same value in all four of these lists.
const Pairs kFullRightsCustomerOperatorVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGH"},
    {"MapsAccess", "MAP_ACCESS_FULL"},
    {"AlertAccess", "ALERT_ACCESS_FULL"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_UNSPECIFIED"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};

// Fourteen permissions, the base for the administrators of both halvane and ostrada. The two that
// only ostrada has, viewZrpClientUpdateStatus and requestRestartZrpClient, stand in that row's
// More; put here, they would reach halvane too.
const Names kHalvaneAdminPerms = {"share",       "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
                                  "deleteContainers", "viewSites", "editSites",   "deleteSites",    "delete",
                                  "viewSuperVisor", "viewWebConfigurator", "rename", "manageNativeBl"};
// The administrator's list less deleteContainers, deleteSites, delete and viewSuperVisor, ten
// entries. Ostrada gives the three deleting rights back through More, which brings its
// tech-support to 13 and leaves viewSuperVisor as the only difference from the shared
// administrator list.
const Names kHalvaneTechSupportPerms = {"viewContainers", "editContainers",      "encryptContainers", "viewSites",
                                        "editSites",      "viewWebConfigurator", "viewWebClient",     "share",
                                        "rename",         "manageNativeBl"};

// The administrator has 25 features and nine further VMS rights listed beside UnrestrictedAccess;
// ostrada is the only other tree whose top node does so. The customer-admin holds viewVmsRoleNames
// and managePolicies, which neither row above it lists. The VMS lists narrow level by level: first
// the unrestricted pair goes, then camera access is reduced, then telemetry and bookmarks.
const NodeRow kHalvane[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .Perms = kHalvaneAdminPerms,
     .Features = kHalvaneAdminFeatures, .Vms = kFullRightsAdminVms},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support", .Perms = kHalvaneTechSupportPerms,
     .Features = kHalvaneTechSupportFeatures, .Vms = kFullRightsTechSupportVms},
    {.Path = "1.1.1", .Name = "customer-admin", .VMSRoleName = "customer-admin",
     .Perms = {"viewWebClient", "share", "manageNativeBl", "viewVmsRoleNames", "managePolicies"},
     .Features = kHalvaneCustomerAdminFeatures, .Vms = kFullRightsCustomerAdminVms},
    {.Path = "1.1.1.1", .Name = "customer-operator", .VMSRoleName = "customer-operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = kHalvaneCustomerOperatorFeatures,
     .Vms = kFullRightsCustomerOperatorVms},
};

// The halvane tree with a few more rights above and fewer features for support.
const NodeRow kOstrada[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin", .Perms = kHalvaneAdminPerms,
     .More = {"viewZrpClientUpdateStatus", "requestRestartZrpClient"}, .Features = kHalvaneAdminFeatures,
     .Vms = kFullRightsAdminVms},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support", .Perms = kHalvaneTechSupportPerms,
     .More = {"deleteContainers", "deleteSites", "delete"}, .Features = kOstradaTechSupportFeatures,
     .Vms = kFullRightsTechSupportVms},
    {.Path = "1.1.1", .Name = "customer-admin", .VMSRoleName = "customer-admin",
     .Perms = {"viewWebClient", "share", "manageNativeBl", "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Features = kOstradaCustomerAdminFeatures, .Vms = kFullRightsCustomerAdminVms},
    {.Path = "1.1.1.1", .Name = "customer-operator", .VMSRoleName = "customer-operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = kHalvaneCustomerOperatorFeatures,
     .Vms = kFullRightsCustomerOperatorVms},
};

// Mirelta and quenby_roder ship the same tree.
const NodeRow kMireltaAndQuenbyRoder[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
               "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "viewSuperVisor",
               "manageNativeBl", "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support",
     .Perms = {"rename", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
               "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "manageNativeBl"},
     .Features = {kWebLogin}},
    {.Path = "1.1.1", .Name = "customer-admin", .VMSRoleName = "customer-admin",
     .Perms = {"share", "viewWebClient", "manageNativeBl", "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Features = {kWebLogin}},
    {.Path = "1.1.1.1", .Name = "customer-operator", .VMSRoleName = "customer-operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = {kWebLogin}},
};

// A tree of one node: no tech-support, manager or operator is built in. It has only four
// permissions, yet its VMS side is unrestricted; the two kinds of rights are set independently of
// each other.
const NodeRow kDarvell[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"viewWebClient", "useMiniconf", "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Vms = {kUnrestricted}},
};

// ---- the hosted-VMS edition and the smaller customer trees ------------------------------------

const NodeRow kRerozManagedVMS[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
               "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "viewSuperVisor",
               "viewMediaFiles", "deleteMediaFiles", "useManualExport", "manageNativeBl", "deviceRename",
               "deviceUnbind", "deviceChangeCredentials", "deviceConfigureBridge", "deviceDownloadSupport",
               "viewZrpClientUpdateStatus", "requestRestartZrpClient", "manageChildDomainNodes"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support",
     .Perms = {"share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers", "deleteContainers",
               "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "manageNativeBl", "deviceRename",
               "deviceUnbind", "deviceChangeCredentials", "deviceConfigureBridge", "deviceDownloadSupport",
               "viewVmsRoleNames", "manageChildDomainNodes", "viewPolicies", "managePolicies", "viewMediaFiles",
               "useManualExport"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1.1", .Name = "manager", .VMSRoleName = "manager",
     .Perms = {"rename", "delete", "share", "viewWebClient", "viewWebConfigurator", "manageNativeBl", "managePolicies",
               "viewVmsRoleNames", "deviceRename", "deviceUnbind", "deviceChangeCredentials", "deviceConfigureBridge",
               "deviceDownloadSupport", "manageChildDomainNodes", "viewPolicies", "viewMediaFiles", "useManualExport"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1.1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = kGenericOperatorPerms, .Features = {kWebLogin}},
};

// The default tree with six permissions for the LPR and face lists added to both nodes: 14 become
// 20 for the administrator and 2 become 8 for the operator. The rows are written out and do not
// refer to kDefault, so a change of the default tree does not carry over by itself.
const NodeRow kZarnexNetCom[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "useMiniconf", "viewWebClient", "viewMediaFiles", "deleteMediaFiles",
               "viewSuperVisor", "viewWebConfigurator", "viewVmsRoleNames", "manageChildDomainNodes", "managePolicies",
               "viewZrpClientUpdateStatus", "requestRestartZrpClient", "canViewLPRList", "canManageLPRList",
               "canViewFaceList", "canManageFaceList", "canBindLPRListToDomainNode", "canBindFaceListToDomainNode"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "operator", .VMSRoleName = "operator",
     .Perms = {"viewWebClient", "viewMediaFiles", "canViewLPRList", "canManageLPRList", "canViewFaceList",
               "canManageFaceList", "canBindLPRListToDomainNode", "canBindFaceListToDomainNode"},
     .Features = {kWebLogin}},
};


// The manager has the administrator's list without the seven container and site rights, 12 of 19,
// and unrestricted VMS access as well; beside that pair it still lists the web login as
// FeatureAccess1. The operator drops to the web login and two permissions, one of which,
// manageNativeBl, is in neither list above it.
const NodeRow kNorvale[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
               "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "viewSuperVisor",
               "viewMediaFiles", "deleteMediaFiles", "manageChildDomainNodes", "managePolicies", "viewVmsRoleNames",
               "viewPolicies"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "manager", .VMSRoleName = "manager",
     .Perms = {"viewMediaFiles", "deleteMediaFiles", "manageChildDomainNodes", "rename", "managePolicies",
               "viewVmsRoleNames", "viewPolicies", "share", "viewSuperVisor", "viewWebConfigurator", "delete",
               "viewWebClient"},
     .Features = {kWebLogin}, .Vms = {kUnrestricted}},
    {.Path = "1.1.1", .Name = "operator", .VMSRoleName = "operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = {kWebLogin}},
};

// Shared by customer-admin and customer-operator of the ostrada-lpr tree. The tech-support row
// writes the same ten in the same order and puts the devices setup at the end, as FeatureAccess11,
// so numbers 1 to 10 stand for the same rights on all three nodes. An entry inserted into only one
// of the two lists before its end would break that.
const Names kOstradaLPRFeatures = {
    "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT",
    "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING",
    "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
    "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL", "FEATURE_ACCESS_LAYOUTS_TAB"};
// Also the first six of the seven pairs in the tech-support row; only UserRightsSetupAccess is
// left out here. Video wall and maps have no entry in either place, unlike varkel and brevik,
// which list the video wall and forbid it outright.
const Pairs kOstradaLPRCustomerVms = {
    {"AlertAccess", "ALERT_ACCESS_FULL"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE"},
    {"DefaultCameraAccess", "CAMERA_ACCESS_ARCHIVE"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_MONITORING"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_NORMAL"}};

// Shares no permission, feature or VMS list with kOstrada in spite of the name, so a change to the
// lists of one does not reach the other. Customer-admin and customer-operator have identical VMS
// rights; they differ in their permissions, 8 against 2, and in DomainOnly.
const NodeRow kOstradaLPR[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
               "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "viewSuperVisor",
               "manageNativeBl", "managePolicies", "viewVmsRoleNames", "viewZrpClientUpdateStatus",
               "requestRestartZrpClient"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "tech-support", .VMSRoleName = "tech-support",
     .Perms = {"rename", "share", "viewWebClient", "viewContainers", "editContainers", "encryptContainers",
               "deleteContainers", "viewSites", "editSites", "deleteSites", "viewWebConfigurator", "manageNativeBl",
               "managePolicies", "viewVmsRoleNames"},
     .Features = {"FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT",
                  "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING",
                  "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA",
                  "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL",
                  "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_DEVICES_SETUP"},
     .Vms = {{"AlertAccess", "ALERT_ACCESS_FULL"},
             {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE"},
             {"DefaultCameraAccess", "CAMERA_ACCESS_ARCHIVE"},
             {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_MONITORING"},
             {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"},
             {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_NORMAL"},
             {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}}},
    {.Path = "1.1.1", .Name = "customer-admin", .VMSRoleName = "customer-admin",
     .Perms = {"share", "viewWebClient", "manageNativeBl", "managePolicies", "viewVmsRoleNames",
               "manageChildDomainNodes", "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Features = kOstradaLPRFeatures, .Vms = kOstradaLPRCustomerVms},
    {.Path = "1.1.1.1", .Name = "customer-operator", .VMSRoleName = "customer-operator", .DomainOnly = true,
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = kOstradaLPRFeatures, .Vms = kOstradaLPRCustomerVms},
};

// ---- varkel: one chain of twelve ---------------------------------------------------------------

const Names kVarkelPlain = {"viewWebClient", "manageNativeBl"};
// The same eight features as the manager's list that follows, in another order, which shows in the
// numbers: export is FeatureAccess1 here and FeatureAccess4 there. Merging the two lists would
// renumber the accesses of one role without changing what it may do.
const Names kVarkelWideFeatures = {  // security
    "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_WEB_UI_LOGIN",
    "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_LAYOUTS_TAB",
    "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
const Names kVarkelManagerFeatures = {
    "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_EXPORT",
    "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_GROUP_PANEL",
    "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// Six entries: the security list without export and unprotected export. The web login comes last,
// as FeatureAccess6, while the other varkel lists have it second or third.
const Names kVarkelOhranaFeatures = {
    "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_LAYOUTS_TAB",
    "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL",
    "FEATURE_ACCESS_WEB_UI_LOGIN"};
// The same six features as for ohrana-web and for the lower nodes, in a third order: search is
// FeatureAccess1 here and FeatureAccess2 in both others.
const Names kVarkelDefectrateFeatures = {
    "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// Seven nodes share this list, from supervisor down to chop, so from supervisor on the rows differ
// only in path, names and VMS pairs.
const Names kVarkelLowerFeatures = {
    "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_WEB_UI_LOGIN",
    "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"};
// Telemetry drops to high at "stockman", maps are forbidden from "mechanic" down.
const Pairs kVarkelUpperVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_FULL"},          {"DefaultArchiveAccess", "ARCHIVE_ACCESS_UNSPECIFIED"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},  {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
    {"MapsAccess", "MAP_ACCESS_VIEW_SCALE"},                {"AlertAccess", "ALERT_ACCESS_FORBID"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_UNSPECIFIED"},      {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_MONITORING"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};
// Used by one node, and equal to the upper list except for the telemetry value. It is the middle
// step between its two neighbours: maps can still be viewed and scaled here and are forbidden in
// the list after it.
const Pairs kVarkelStockmanVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_FULL"},          {"DefaultArchiveAccess", "ARCHIVE_ACCESS_UNSPECIFIED"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},  {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGH"},
    {"MapsAccess", "MAP_ACCESS_VIEW_SCALE"},                {"AlertAccess", "ALERT_ACCESS_FORBID"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_UNSPECIFIED"},      {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_MONITORING"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};
// For the last five nodes, mechanic to chop. Archive and bookmark access are written as
// unspecified in all three varkel lists, a value distinct from the forbid that the video wall, the
// alerts and, in this list, the maps have.
const Pairs kVarkelLowerVms = {
    {"DefaultCameraAccess", "CAMERA_ACCESS_FULL"},          {"DefaultArchiveAccess", "ARCHIVE_ACCESS_UNSPECIFIED"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},  {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGH"},
    {"MapsAccess", "MAP_ACCESS_FORBID"},                    {"AlertAccess", "ALERT_ACCESS_FORBID"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_UNSPECIFIED"},      {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_MONITORING"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"}};

// Every node is the only child of the one before it, so each path is its parent's with .1 added,
// and the twelfth has twelve parts. A node put into the middle changes the path of all nodes below
// it. Depth is no measure of rights: manager at level four has the export feature and ohrana-web
// at level three has not, and the last five rows are equal but for path and names. No row is
// DomainOnly, not even the last.
const NodeRow kVarkel[] = {
    {.Path = "1", .Name = "admin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "viewWebClient", "viewWebConfigurator", "viewSuperVisor", "manageNativeBl",
               "viewZrpClientUpdateStatus", "requestRestartZrpClient"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1", .Name = "security", .VMSRoleName = "security",
     .Perms = {"viewWebClient", "manageNativeBl", "managePolicies", "viewVmsRoleNames"},
     .Features = kVarkelWideFeatures, .Vms = kVarkelUpperVms},
    {.Path = "1.1.1", .Name = "ohrana-web", .VMSRoleName = "ohrana-web", .Perms = kVarkelPlain,
     .Features = kVarkelOhranaFeatures, .Vms = kVarkelUpperVms},
    {.Path = "1.1.1.1", .Name = "manager", .VMSRoleName = "manager", .Perms = kVarkelPlain,
     .Features = kVarkelManagerFeatures, .Vms = kVarkelUpperVms},
    {.Path = "1.1.1.1.1", .Name = "defectrate", .VMSRoleName = "defectrate", .Perms = kVarkelPlain,
     .Features = kVarkelDefectrateFeatures, .Vms = kVarkelUpperVms},
    {.Path = "1.1.1.1.1.1", .Name = "supervisor", .VMSRoleName = "supervisor", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelUpperVms},
    {.Path = "1.1.1.1.1.1.1", .Name = "stockman", .VMSRoleName = "stockman", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelStockmanVms},
    {.Path = "1.1.1.1.1.1.1.1", .Name = "mechanic", .VMSRoleName = "mechanic", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelLowerVms},
    {.Path = "1.1.1.1.1.1.1.1.1", .Name = "baker", .VMSRoleName = "baker", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelLowerVms},
    {.Path = "1.1.1.1.1.1.1.1.1.1", .Name = "drug", .VMSRoleName = "drug", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelLowerVms},
    {.Path = "1.1.1.1.1.1.1.1.1.1.1", .Name = "viewer", .VMSRoleName = "viewer", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelLowerVms},
    {.Path = "1.1.1.1.1.1.1.1.1.1.1.1", .Name = "chop", .VMSRoleName = "chop", .Perms = kVarkelPlain,
     .Features = kVarkelLowerFeatures, .Vms = kVarkelLowerVms},
};

// ---- brevik: six levels, from the VMS administrator to the operators ----------------------------

const Names kBrevikSupervisorFeatures = {
    "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_SYSTEM_JOURNAL",
    "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL",
    "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_CHANGING_LAYOUTS",
    "FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP", "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
    "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_EXPORT"};
// Numbers 1 to 11 agree with the supervisor's; after that each right is one lower, so the minmax
// button is FeatureAccess12 here and FeatureAccess13 there. Only the operator TSV/SKUD TQZ row
// uses this list; the lowest operator writes out its own ten features.
const Names kBrevikOperatorFeatures = {  // the supervisor's without the camera button menu
    "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_SYSTEM_JOURNAL",
    "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL",
    "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING", "FEATURE_ACCESS_CHANGING_LAYOUTS",
    "FEATURE_ACCESS_REALTIME_RECOGNITION_SETUP", "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SEARCH",
    "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_EXPORT"};
// Shared by both operator rows, although the auditor stands between them in the chain. Four values
// are lower than the supervisor's: maps, alerts, bookmarks and camera. The auditor row equals this
// list but for maps and camera; being written out, it does not follow a change made here.
const Pairs kBrevikOperatorVms = {
    {"MapsAccess", "MAP_ACCESS_VIEW_SCALE"},
    {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_NO"},
    {"AlertAccess", "ALERT_ACCESS_VIEW_ONLY"},
    {"BookmarkAccess", "BOOKMARK_ACCESS_NO"},
    {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},
    {"DefaultCameraAccess", "CAMERA_ACCESS_ARCHIVE"},
    {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_FULL"},
    {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
    {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"}};

// The top node, administrator, has setup and managing rights, but camera, archive, microphone and
// telemetry access are refused to it, and it carries no unrestricted pair. That pair is on the
// second node, superadmin, whose VMSRoleName is admin; it has the administrator's ten permissions
// and viewWebClient. Code that takes path 1 for the unrestricted role does not fit this tree. Its
// entry in kTrees is the only one that gives a name beside the table.
const NodeRow kBrevik[] = {
    {.Path = "1", .Name = "administrator", .VMSRoleName = "administrator",
     .Perms = {"rename", "viewVmsRoleNames", "manageChildDomainNodes", "managePolicies", "viewPolicies", "delete",
               "share", "viewWebConfigurator", "viewSuperVisor", "manageNativeBl"},
     .Features = {"FEATURE_ACCESS_DETECTORS_SETUP", "FEATURE_ACCESS_SETTINGS_SETUP",
                  "FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_SYSTEM_JOURNAL",
                  "FEATURE_ACCESS_DOMAIN_MANAGING_OPS", "FEATURE_ACCESS_ARCHIVES_SETUP", "FEATURE_ACCESS_DEVICES_SETUP",
                  "FEATURE_ACCESS_PROGRAMMING_SETUP", "FEATURE_ACCESS_WEB_UI_LOGIN"},
     .Vms = {{"MapsAccess", "MAP_ACCESS_VIEW_SCALE"},
             {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL"},
             {"AlertAccess", "ALERT_ACCESS_FORBID"},
             {"BookmarkAccess", "BOOKMARK_ACCESS_NO"},
             {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},
             {"DefaultCameraAccess", "CAMERA_ACCESS_FORBID"},
             {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_FORBID"},
             {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_NO_ACCESS"},
             {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FORBID"}}},
    {.Path = "1.1", .Name = "superadmin", .VMSRoleName = "admin",
     .Perms = {"rename", "delete", "share", "viewVmsRoleNames", "manageChildDomainNodes", "managePolicies",
               "viewPolicies", "viewWebClient", "viewWebConfigurator", "viewSuperVisor", "manageNativeBl"},
     .Vms = {kUnrestricted}},
    {.Path = "1.1.1", .Name = "supervisor", .VMSRoleName = "supervisor", .Perms = {"viewWebClient", "manageNativeBl"},
     .Features = kBrevikSupervisorFeatures,
     .Vms = {{"MapsAccess", "MAP_ACCESS_FULL"},
             {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_NO"},
             {"AlertAccess", "ALERT_ACCESS_FULL"},
             {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT"},
             {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},
             {"DefaultCameraAccess", "CAMERA_ACCESS_MONITORING_ARCHIVE_MANAGE"},
             {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_FULL"},
             {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
             {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"}}},
    {.Path = "1.1.1.1", .Name = "operator TSV/SKUD TQZ", .VMSRoleName = "operator TSV/SKUD TQZ",
     .Perms = {"viewWebClient", "manageNativeBl"}, .Features = kBrevikOperatorFeatures, .Vms = kBrevikOperatorVms},
    {.Path = "1.1.1.1.1", .Name = "auditor", .VMSRoleName = "auditor", .Perms = {"manageNativeBl", "viewWebClient"},
     .Features = {"FEATURE_ACCESS_SYSTEM_JOURNAL", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT", "FEATURE_ACCESS_EXPORT",
                  "FEATURE_ACCESS_LAYOUTS_TAB", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING",
                  "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_WEB_UI_LOGIN"},
     .Vms = {{"MapsAccess", "MAP_ACCESS_VIEW_ONLY"},
             {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_NO"},
             {"AlertAccess", "ALERT_ACCESS_VIEW_ONLY"},
             {"BookmarkAccess", "BOOKMARK_ACCESS_NO"},
             {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},
             {"DefaultCameraAccess", "CAMERA_ACCESS_ONLY_ARCHIVE"},
             {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_FULL"},
             {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_HIGHEST"},
             {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FULL"}}},
    {.Path = "1.1.1.1.1.1", .Name = "operator TSV TQZ", .VMSRoleName = "operator TSV TQZ",
     .Perms = {"viewWebClient", "manageNativeBl"},
     .Features = {"FEATURE_ACCESS_SHOW_ERROR_MESSAGES", "FEATURE_ACCESS_WEB_UI_LOGIN", "FEATURE_ACCESS_LAYOUTS_TAB",
                  "FEATURE_ACCESS_GROUP_PANEL", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL",
                  "FEATURE_ACCESS_ALLOW_SHOW_TITLES", "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED",
                  "FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING"},
     .Vms = kBrevikOperatorVms},
};

// ---- the service domain's hidden role (path and name are the caller's) -------------------------

// The feature enumeration's values in ascending order, without "forbid all", the setup accesses,
// the error messages and the guard role. The VMS permission kinds are fixed: the macros access,
// which is not one of them, is not carried.
const NodeRow kServiceDomainRole = {
    .Perms = {"viewWebClient", "manageNativeBl"},
    .Features = {"FEATURE_ACCESS_CHANGING_LAYOUTS", "FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_LAYOUTS_TAB",
                 "FEATURE_ACCESS_MINMAX_BUTTON_ALLOWED", "FEATURE_ACCESS_SYSTEM_JOURNAL",
                 "FEATURE_ACCESS_DOMAIN_MANAGING_OPS", "FEATURE_ACCESS_ADD_CAMERA_TO_LAYOUT_IN_MONITORING",
                 "FEATURE_ACCESS_SEARCH", "FEATURE_ACCESS_EDIT_PTZ_PRESETS", "FEATURE_ACCESS_WEB_UI_LOGIN",
                 "FEATURE_ACCESS_ALLOW_BUTTON_MENU_CAMERA", "FEATURE_ACCESS_ALLOW_SHOW_TITLES",
                 "FEATURE_ACCESS_ALLOW_DELETE_RECORDS", "FEATURE_ACCESS_ALLOW_SHOW_PRIVACY_VIDEO_IN_ARCHIVE",
                 "FEATURE_ACCESS_ALLOW_SHOW_FACES_IN_LIVE", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT",
                 "FEATURE_ACCESS_CONFIDENTIAL_BOOKMARKS", "FEATURE_ACCESS_GROUP_PANEL",
                 "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL"},
    .Vms = {{"AlertAccess", "ALERT_ACCESS_FULL"},
            {"BookmarkAccess", "BOOKMARK_ACCESS_CREATE_PROTECT_EDIT_DELETE"},
            {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_NO"},
            {"DefaultCameraAccess", "CAMERA_ACCESS_FORBID"},
            {"DefaultMicrophoneAccess", "MICROPHONE_ACCESS_FORBID"},
            {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_NO_ACCESS"},
            {"DefaultArchiveAccess", "ARCHIVE_ACCESS_FORBID"},
            {"DefaultVideowallAccess", "VIDEOWALL_ACCESS_FORBID"},
            {"MapsAccess", "MAP_ACCESS_FULL"},
            {"UnrestrictedAccess", "UNRESTRICTED_ACCESS_NO"}},
};

// Ties a scheme name to its tree, so that a new scheme needs a table and one entry in kTrees but
// no new code in TreeOf.
struct NamedTree {
  // Views a string literal, which lives as long as the program, so no copy is needed.
  std::string_view Name;
  DomainTree Tree;
};

// Order is free as long as the names are distinct; of two equal names the later would never be
// reached. Spelling follows no single style, as ostrada-lpr, quenby_roder and zarnexNetCom show,
// and a name that does not match exactly is not reported but leads to the default tree. That tree
// has no entry here. The 17 names stand for 16 tables, as mirelta and quenby_roder share one.
const NamedTree kTrees[] = {
    {"test", {kTest}},
    {"zarnexOneGeneric", {kZarnexOneGeneric}},
    {"zarnexDatacenterGeneric", {kZarnexDatacenterGeneric}},
    {"datacenterHybrid", {kDatacenterHybrid}},
    {"datacenterHybridWithBridge", {kDatacenterHybridWithBridge}},
    {"zarnexDataLocal", {kZarnexDataLocal}},
    {"halvane", {kHalvane}},
    {"ostrada", {kOstrada}},
    {"mirelta", {kMireltaAndQuenbyRoder}},
    {"darvell", {kDarvell}},
    {"ostrada-lpr", {kOstradaLPR}},
    {"quenby_roder", {kMireltaAndQuenbyRoder}},
    {"varkel", {kVarkel}},
    {"brevik", {kBrevik, "administrator"}},
    {"rerozManagedVMS", {kRerozManagedVMS}},
    {"zarnexNetCom", {kZarnexNetCom}},
    {"norvale", {kNorvale}},
};

}  // namespace

// Always returns a tree, by exact match with case included, or else the default one. Halvane with
// a capital H, an empty name and the word default all end at kDefault, so a caller cannot tell an
// unknown scheme from the default by the result.
DomainTree TreeOf(std::string_view scheme) {
  for (const auto& t : kTrees) {
    if (t.Name == scheme) return t.Tree;
  }
  return {kDefault};
}

// The row leaves Path, Name and VMSRoleName unset and is const, so a caller fills them in on a
// copy. The reference stays valid for the rest of the program, since the row is a namespace-scope
// object. It belongs to no tree and is not reached through TreeOf.
const NodeRow& ServiceDomainRoleRow() { return kServiceDomainRole; }

}  // namespace zc::services::rolescheme::tables
