// The built-in global role sets, one table per scheme, in the order in which the roles are
// written. A role holds its own listed set, or every global permission of the catalogue.
#include "cloud/services/rolescheme/scheme.h"
#include "cloud/services/rolescheme/tables.h"

namespace zc::services::rolescheme::tables {

namespace {

// The eight dashboard rights most roles share.
#define ZC_DASHBOARDS                                                                                        \
  "viewDashboards", "editDashboards", "exportDashboards", "importDashboards", "shareDashboards", "createDashboards", \
      "loadDashboards", "viewDashboardsInMarketplace"

// ---- the sets named after the cloud roles ------------------------------------------------------

const GlobalRoleRow kDefault[] = {
    {uid::kAdmin, "reroz-admin", {}, Held::Every},
    {uid::kDefault, "reroz-user", {"createOnSiteDomains", "changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS}},
};

// The default role spells out two dashboard rights because ZC_DASHBOARDS would bring six more; it
// holds eight names. The auditor has the same eight plus viewFullAudit. Tech-Support is not an
// extension of either: it lacks editFaces, yet takes all eight dashboard rights, seventeen names
// in all. Rows inherit nothing from each other, so a right meant for several roles has to be put
// in each list.
const GlobalRoleRow kTest[] = {
    {uid::kAdmin, "reroz-admin", {}, Held::Every},
    {uid::kDefault, "reroz-user",
     {"createOnSiteDomains", "changePassword", "editFaces", "editLPR", "viewReports", "viewDashboards",
      "viewDashboardsInMarketplace", "viewUserRights"}},
    {uid::kAuditor, "Auditor",
     {"createOnSiteDomains", "changePassword", "editFaces", "editLPR", "viewReports", "viewDashboards",
      "viewDashboardsInMarketplace", "viewFullAudit", "viewUserRights"}},
    {uid::kTechSupport, "Tech-Support",
     {"createOnSiteDomains", "createCorvialDomains", "manageVideoDevices", "changePassword", "editLPR", "viewReports",
      ZC_DASHBOARDS, "editUsers", "deleteUsers", "viewUserRights"}},
};

// The administrator's braces are empty because BuildRole does not read Perms for Held::Every.
// Without that last field the row would fall back to Held::Listed, and the administrator would get
// an empty set. The default role has the thirteen names of reroz-user in kDefault plus
// createCorvialDomains, so fourteen.
const GlobalRoleRow kZarnexNetCom[] = {
    {uid::kAdmin, "reroz-admin", {}, Held::Every},
    {uid::kDefault, "reroz-user",
     {"createOnSiteDomains", "createCorvialDomains", "changePassword", "editFaces", "editLPR", "viewReports",
      ZC_DASHBOARDS}},
};

// The administrator holds every global permission, like the other administrators of these sets.
const GlobalRoleRow kDarvell[] = {
    {uid::kAdmin, "reroz-admin", {}, Held::Every},
    {uid::kDefault, "reroz-user", {"viewReports", "runMiniConfigurator"}},
};

// ---- editions ------------------------------------------------------------------------------------

const GlobalRoleRow kZarnexOneGeneric[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "createCorvialDomains", "changePassword", "editFaces", "manageAllFaces", "editLPR",
      "manageAllLPR", "viewReports", ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewUsers", "editUsers",
      "deleteUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices", "updateUploadQuota",
      "viewFullAudit", "manageGlobalRoles", "manageDoaminRoles", "useManualExport"}},
    {uid::kTechSupport, "Tech-Support",
     {"createOnSiteDomains", "createCorvialDomains", "changePassword", "editFaces", "editLPR", "viewReports",
      ZC_DASHBOARDS, "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices",
      "useManualExport"}},
    {uid::kManager, "Manager",
     {"changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "useManualExport"}},
    {uid::kDefault, "Operator", {"changePassword", "viewReports", ZC_DASHBOARDS, "useManualExport"}},
};

// Against kZarnexOneGeneric, createManagedDomains replaces createOnSiteDomains and
// createCorvialDomains, the administrator has no deleteUsers, and the manager gains editUsers and
// viewUserRights; the operator is the same. The administrator goes beyond Tech-Support by seven
// names: manageAllFaces, manageAllLPR, editDashboardsInMarketplace, updateUploadQuota,
// viewFullAudit, manageGlobalRoles and manageDoaminRoles.
const GlobalRoleRow kZarnexDatacenterGeneric[] = {
    {uid::kAdmin, "Admin",
     {"createManagedDomains", "changePassword", "editFaces", "manageAllFaces", "editLPR", "manageAllLPR",
      "viewReports", ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewUsers", "editUsers", "assignGlobalRole",
      "viewDomainPolices", "editDomainPolices", "updateUploadQuota", "viewFullAudit", "manageGlobalRoles",
      "manageDoaminRoles", "useManualExport"}},
    {uid::kTechSupport, "Tech-Support",
     {"createManagedDomains", "changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "viewUsers",
      "editUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices", "useManualExport"}},
    {uid::kManager, "Manager",
     {"changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "editUsers", "viewUserRights",
      "useManualExport"}},
    {uid::kDefault, "Operator", {"changePassword", "viewReports", ZC_DASHBOARDS, "useManualExport"}},
};

// Admin and Tech-Support are those of kZarnexDatacenterGeneric with createOnSiteDomains and
// createCorvialDomains added, so they hold all three domain creation rights. The manager adds
// domainBackupDownload and domainBackupRestore to its list there. Each row is complete in itself:
// a right given to the manager does not reach the administrator through its rank, only through the
// administrator's own list.
const GlobalRoleRow kDatacenterHybrid[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "createManagedDomains", "createCorvialDomains", "changePassword", "editFaces",
      "manageAllFaces", "editLPR", "manageAllLPR", "viewReports", ZC_DASHBOARDS, "editDashboardsInMarketplace",
      "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices", "updateUploadQuota",
      "viewFullAudit", "manageGlobalRoles", "manageDoaminRoles", "useManualExport"}},
    {uid::kTechSupport, "Tech-Support",
     {"createOnSiteDomains", "createManagedDomains", "createCorvialDomains", "changePassword", "editFaces", "editLPR",
      "viewReports", ZC_DASHBOARDS, "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices",
      "editDomainPolices", "useManualExport"}},
    {uid::kManager, "Manager",
     {"changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "editUsers", "viewUserRights",
      "domainBackupDownload", "domainBackupRestore", "useManualExport"}},
    {uid::kDefault, "Operator", {"changePassword", "viewReports", ZC_DASHBOARDS, "useManualExport"}},
};

// The UIDs and names are those of kDatacenterHybrid, so a store moving between the two keeps its
// four rows and only their permission sets change. Admin, Tech-Support and Manager gain
// manageVideoDevices, the operator does not. The backup rights sit elsewhere: the administrator
// lists all four of them here, and the manager none.
const GlobalRoleRow kDatacenterHybridWithBridge[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "createManagedDomains", "createCorvialDomains", "manageVideoDevices", "changePassword",
      "editFaces", "manageAllFaces", "editLPR", "manageAllLPR", "viewReports", ZC_DASHBOARDS,
      "editDashboardsInMarketplace", "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices",
      "editDomainPolices", "updateUploadQuota", "viewFullAudit", "editDomainBackupSchedule", "domainBackupDownload",
      "domainBackupRestore", "editDomainBackupUpdate", "manageGlobalRoles", "manageDoaminRoles", "useManualExport"}},
    {uid::kTechSupport, "Tech-Support",
     {"createOnSiteDomains", "createManagedDomains", "createCorvialDomains", "manageVideoDevices", "changePassword",
      "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "viewUsers", "editUsers", "assignGlobalRole",
      "viewDomainPolices", "editDomainPolices", "useManualExport"}},
    {uid::kManager, "Manager",
     {"manageVideoDevices", "changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "editUsers",
      "viewUserRights", "useManualExport"}},
    {uid::kDefault, "Operator", {"changePassword", "viewReports", ZC_DASHBOARDS, "useManualExport"}},
};

// Here the default-user UID is the manager's; the operator has a UID of its own.
const GlobalRoleRow kRerozManagedVMS[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "createManagedDomains", "createCorvialDomains", "manageVideoDevices", "changePassword",
      "editLPR", "manageAllLPR", "viewReports", ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewUsers",
      "editUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices", "updateUploadQuota",
      "viewFullAudit", "editDomainBackupSchedule", "domainBackupDownload", "domainBackupRestore",
      "editDomainBackupUpdate", "manageGlobalRoles", "manageDoaminRoles", "useManualExport"}},
    {uid::kTechSupport, "Tech-Support",
     {"createOnSiteDomains", "createCorvialDomains", "manageVideoDevices", "changePassword", "editLPR", "viewReports",
      ZC_DASHBOARDS, "editUsers", "viewUserRights", "useManualExport"}},
    {uid::kDefault, "Manager",
     {"createOnSiteDomains", "manageVideoDevices", "changePassword", "editLPR", "viewReports", ZC_DASHBOARDS,
      "editUsers", "viewUserRights", "domainBackupDownload", "domainBackupRestore", "useManualExport"}},
    {uid::kManagedOperator, "Operator", {"changePassword", "viewReports", ZC_DASHBOARDS, "useManualExport"}},
};

// Two roles only, so the default role is broader than the operators of the editions above: it is
// the fourteen-name default role of kZarnexNetCom plus restartDomainSync, fifteen names against
// their eleven. Neither role lists useManualExport, and the administrator has manageUserGroups
// where the other editions list manageGlobalRoles and manageDoaminRoles.
const GlobalRoleRow kZarnexDataLocal[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "createCorvialDomains", "changePassword", "editFaces", "manageAllFaces", "editLPR",
      "manageAllLPR", "viewReports", ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewUsers", "editUsers",
      "assignGlobalRole", "viewDomainPolices", "editDomainPolices", "updateUploadQuota", "viewFullAudit",
      "manageUserGroups", "restartDomainSync"}},
    {uid::kDefault, "Operator",
     {"createOnSiteDomains", "createCorvialDomains", "changePassword", "editFaces", "editLPR", "viewReports",
      ZC_DASHBOARDS, "restartDomainSync"}},
};

// ---- customers -------------------------------------------------------------------------------------

// The customer administrators' eleven: password, plates, reports and the dashboards.
#define ZC_CUSTOMER_ADMIN "changePassword", "editLPR", "viewReports", ZC_DASHBOARDS

// Tech-Support and Customer-Admin write their dashboard rights out because each takes only part of
// ZC_DASHBOARDS. Tech-Support has six, without editDashboards and exportDashboards; Customer-Admin
// has five, without createDashboards as well. Putting the macro in either row would widen the
// role. For the same reason Customer-Admin does not use ZC_CUSTOMER_ADMIN, and it also holds
// viewUserRights, which that macro lacks.
const GlobalRoleRow kHalvane[] = {
    {uid::kAdmin, "Admin",
     {"createManagedDomains", "changePassword", "editLPR", "manageAllLPR", "viewReports", ZC_DASHBOARDS,
      "editDashboardsInMarketplace", "viewUsers", "editUsers", "deleteUsers", "assignGlobalRole", "viewDomainPolices",
      "editDomainPolices", "updateUploadQuota", "viewFullAudit", "manageGlobalRoles", "manageDoaminRoles"}},
    {uid::kTechSupport, "Tech-Support",
     {"createManagedDomains", "changePassword", "editLPR", "viewReports", "viewDashboards", "importDashboards",
      "shareDashboards", "createDashboards", "loadDashboards", "viewDashboardsInMarketplace", "viewUsers", "editUsers",
      "assignGlobalRole", "viewDomainPolices", "editDomainPolices"}},
    {uid::kCustomerAdmin, "Customer-Admin",
     {"changePassword", "editLPR", "viewReports", "viewDashboards", "importDashboards", "shareDashboards",
      "loadDashboards", "viewDashboardsInMarketplace", "viewUserRights"}},
    {uid::kDefault, "Customer-Operator", {"changePassword"}},
};

// This is the one set that uses uid::kSecurity. That role manages accounts through editUsers and
// deleteUsers but has no assignGlobalRole, which stays with the administrator. The default role
// can do no more than change its password, so a right all users need has to be added to each of
// the three rows.
const GlobalRoleRow kVarkel[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "changePassword", "editFaces", "manageAllFaces", "editLPR", "manageAllLPR", "viewReports",
      ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewUsers", "editUsers", "deleteUsers", "assignGlobalRole",
      "viewDomainPolices", "editDomainPolices", "updateUploadQuota", "viewFullAudit", "editDomainBackupSchedule",
      "domainBackupDownload", "domainBackupRestore", "editDomainBackupUpdate", "manageGlobalRoles",
      "manageDoaminRoles"}},
    {uid::kSecurity, "Security", {"changePassword", "editUsers", "deleteUsers", "viewUserRights"}},
    {uid::kDefault, "User", {"changePassword"}},
};

// The administrator's names are the same as in kHalvane. Tech-Support and Customer-admin hold the
// same eleven names, but they stay two rows because stored roles are matched by UID. The spelling
// of a name counts too: a store that has "Customer-Admin" under this UID from another set gets
// that row renamed to "Customer-admin" when this set is written.
const GlobalRoleRow kMirelta[] = {
    {uid::kAdmin, "Admin",
     {"createManagedDomains", "changePassword", "editLPR", "manageAllLPR", "viewReports", ZC_DASHBOARDS,
      "editDashboardsInMarketplace", "viewUsers", "editUsers", "deleteUsers", "assignGlobalRole", "viewDomainPolices",
      "editDomainPolices", "updateUploadQuota", "viewFullAudit", "manageGlobalRoles", "manageDoaminRoles"}},
    {uid::kTechSupport, "Tech-Support", {ZC_CUSTOMER_ADMIN}},
    {uid::kCustomerAdmin, "Customer-admin", {ZC_CUSTOMER_ADMIN}},
    {uid::kDefault, "Customer-operator", {"changePassword"}},
};

// Tech-Support has no dashboard right at all, while Customer-Admin gets all eight through
// ZC_CUSTOMER_ADMIN; neither list contains the other. Tech-Support's ten names are about domains,
// users and policies instead. The administrator can create both on-site and managed domains but,
// unlike the one in kMirelta, has no deleteUsers.
const GlobalRoleRow kOstrada[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "createManagedDomains", "changePassword", "editLPR", "manageAllLPR", "viewReports",
      ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices",
      "editDomainPolices", "updateUploadQuota", "viewFullAudit", "manageGlobalRoles", "manageDoaminRoles"}},
    {uid::kTechSupport, "Tech-Support",
     {"createOnSiteDomains", "createManagedDomains", "changePassword", "editLPR", "viewReports", "viewUsers",
      "editUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices"}},
    {uid::kCustomerAdmin, "Customer-Admin", {ZC_CUSTOMER_ADMIN}},
    {uid::kDefault, "Customer-Operator", {"changePassword"}},
};

// A set of its own, not an addition to kOstrada: nothing is merged when this scheme is chosen. The
// administrator has no createManagedDomains, manageGlobalRoles or manageDoaminRoles, but holds the
// four backup rights. Tech-Support has the eleven names of ZC_CUSTOMER_ADMIN and the same four
// backup rights, fifteen in all.
const GlobalRoleRow kOstradaLPR[] = {
    {uid::kAdmin, "Admin",
     {"createOnSiteDomains", "changePassword", "editLPR", "manageAllLPR", "viewReports", ZC_DASHBOARDS,
      "editDashboardsInMarketplace", "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices",
      "editDomainPolices", "updateUploadQuota", "viewFullAudit", "editDomainBackupSchedule", "domainBackupDownload",
      "domainBackupRestore", "editDomainBackupUpdate"}},
    {uid::kTechSupport, "Tech-Support",
     {ZC_CUSTOMER_ADMIN, "editDomainBackupSchedule", "domainBackupDownload", "domainBackupRestore",
      "editDomainBackupUpdate"}},
    {uid::kCustomerAdmin, "Customer-admin", {ZC_CUSTOMER_ADMIN}},
    {uid::kDefault, "Customer-operator", {"changePassword"}},
};

// No role here lists a dashboard right, the administrator included, which is why neither macro
// appears. ZC_CUSTOMER_ADMIN would not fit the two middle roles: it brings eight dashboard rights
// and lacks editFaces. Those two roles hold the same four names and differ by UID and name alone.
const GlobalRoleRow kQuenbyRoder[] = {
    {uid::kAdmin, "Admin",
     {"createManagedDomains", "changePassword", "editFaces", "manageAllFaces", "editLPR", "manageAllLPR",
      "viewReports", "viewUsers", "editUsers", "assignGlobalRole", "viewDomainPolices", "editDomainPolices",
      "updateUploadQuota", "viewFullAudit", "manageGlobalRoles", "manageDoaminRoles"}},
    {uid::kTechSupport, "Tech-Support", {"changePassword", "editFaces", "editLPR", "viewReports"}},
    {uid::kCustomerAdmin, "Customer-admin", {"changePassword", "editFaces", "editLPR", "viewReports"}},
    {uid::kDefault, "Customer-operator", {"changePassword"}},
};

// The two operators hold an empty set: no global permission at all.
const GlobalRoleRow kBrevik[] = {
    {uid::kAdmin, "Administrator",
     {"createOnSiteDomains", "changePassword", "viewUsers", "editUsers", "deleteUsers", "assignGlobalRole",
      "viewDomainPolices", "editDomainPolices", "manageGlobalRoles", "manageDoaminRoles"}},
    {uid::kSupervisor, "Supervisor", {"viewReports", "viewUsers"}},
    {uid::kOperatorTcb, "Operator TSV/SKUD QVD", {}},
    {uid::kAuditor, "Auditor", {"viewReports", ZC_DASHBOARDS, "editDashboardsInMarketplace", "viewFullAudit"}},
    {uid::kDefault, "Operator TSV QVD", {}},
};

// "Admin" administers users only; "Manager" is the default "reroz-user" with three user rights.
const GlobalRoleRow kNorvale[] = {
    {uid::kAdmin, "Admin", {"changePassword", "viewUsers", "editUsers", "assignGlobalRole"}},
    {uid::kManager, "Manager",
     {"createOnSiteDomains", "changePassword", "editFaces", "editLPR", "viewReports", ZC_DASHBOARDS, "viewUsers",
      "editUsers", "viewUserRights"}},
    {uid::kDefault, "Operator", {"changePassword", "viewReports", ZC_DASHBOARDS}},
};

#undef ZC_CUSTOMER_ADMIN
#undef ZC_DASHBOARDS

// Ties a scheme name to its table. Both members are views and own nothing, which holds because the
// names are literals and the tables live at namespace scope for the whole run. A row's Perms is an
// initializer_list, also without ownership, so rows built inside a function and handed out this
// way would leave dangling lists.
struct NamedSet {
  std::string_view Name;
  std::span<const GlobalRoleRow> Roles;
};

// The lookup table of GlobalSetOf. Its seventeen names are the same as those of kSchemeNames in
// scheme.cpp, in another order, which does not matter. A new scheme needs an entry in both: with
// its table missing here, the name would quietly get the default roles. kDefault has no entry on
// purpose of the lookup, which reaches it by falling through.
const NamedSet kSets[] = {
    {"test", kTest},
    {"zarnexNetCom", kZarnexNetCom},
    {"darvell", kDarvell},
    {"zarnexOneGeneric", kZarnexOneGeneric},
    {"zarnexDatacenterGeneric", kZarnexDatacenterGeneric},
    {"datacenterHybrid", kDatacenterHybrid},
    {"datacenterHybridWithBridge", kDatacenterHybridWithBridge},
    {"rerozManagedVMS", kRerozManagedVMS},
    {"zarnexDataLocal", kZarnexDataLocal},
    {"halvane", kHalvane},
    {"varkel", kVarkel},
    {"mirelta", kMirelta},
    {"ostrada", kOstrada},
    {"ostrada-lpr", kOstradaLPR},
    {"quenby_roder", kQuenbyRoder},
    {"brevik", kBrevik},
    {"norvale", kNorvale},
};

}  // namespace

// Walks kSets and returns a view of the first table whose name matches. It cannot report an
// unknown name: "Test" or "ostrada " with a trailing blank gives the two roles of kDefault, just
// as "default" does. A caller that has to tell a misspelt name from the default must check it
// against SchemeNames first.
std::span<const GlobalRoleRow> GlobalSetOf(std::string_view scheme) {
  for (const auto& s : kSets) {
    // Whole names are compared, never prefixes, so "ostrada" and "ostrada-lpr" cannot be taken for
    // each other whatever their order in kSets.
    if (s.Name == scheme) return s.Roles;
  }
  // The array converts to a span that carries its length, here two rows, so the caller needs no
  // end marker.
  return kDefault;
}

}  // namespace zc::services::rolescheme::tables
