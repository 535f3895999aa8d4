// The permission catalogue: every row of the global and domain tables with its client key, the
// membership lookups, and the VMS permission kinds with the value names they accept, checked
// against the enumerations of the VMS security schema.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "cloud/bl/schema.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/model/globalroles/records.h"
#include "tolvane/bl/security/GlobalPermissions.pb.h"
#include "tolvane/bl/security/ObjectsPermissions.pb.h"

namespace {

namespace gr = zc::model::globalroles;
namespace dr = zc::model::domainroles;

// One expected catalogue row. An empty client_key is also what the lookup returns for an unknown
// name, so only the membership check tells a hidden permission from one that does not exist.
struct NamedRow {
  std::string name;
  std::string client_key;  // empty: not shown to clients
};

// The tests compare by index, so a row belongs at the same position as in the catalogue. Names are
// kept letter by letter as stored, including manageDoaminRoles and viewDomainPolices. Client keys
// cannot be derived from the names: viewDiagnostics maps to canDiagnostics, and
// editDomainBackupUpdate keeps its own name as key.
const std::vector<NamedRow> kGlobalRows = {
    {"createOnSiteDomains", "canBindOnSite"},
    {"createManagedDomains", "canRunManaged"},
    {"createCorvialDomains", "canCreateCorvialDomain"},
    {"createManagedDomainsWithSingleNode", "canRunManagedWithNode"},
    {"manageVideoDevices", "canUseCamerasPage"},
    {"manageAllVideoDevices", "canManageAllVideoDevices"},
    {"viewDiagnostics", "canDiagnostics"},
    {"changePassword", "canChangePassword"},
    {"editFaces", "canFace"},
    {"manageAllFaces", "canManageAllFace"},
    {"editLPR", "canLPR"},
    {"manageAllLPR", "canManageAllLPR"},
    {"viewReports", "canReports"},
    {"viewDashboards", "canViewDashboards"},
    {"editDashboards", "canEditDashboards"},
    {"exportDashboards", "canExportDashboards"},
    {"importDashboards", "canImportDashboards"},
    {"shareDashboards", "canShareDashboards"},
    {"createDashboards", "canCreateDashboards"},
    {"loadDashboards", "canLoadDashboards"},
    {"viewDashboardsInMarketplace", "canViewDashboardsInMarketplace"},
    {"editDashboardsInMarketplace", "canEditDashboardsInMarketplace"},
    {"viewMonitoring", "canViewMonitoring"},
    {"editMonitoring", "canEditMonitoring"},
    {"viewUsers", "canViewUsers"},
    {"editUsers", "canEditUsers"},
    {"deleteUsers", "canDeleteUsers"},
    {"assignGlobalRole", "canAssignGlobalRole"},
    {"viewDomainPolices", "canViewDomainPolices"},
    {"editDomainPolices", "canEditDomainPolices"},
    {"viewClassifier", "canClassifier"},
    {"runMiniConfigurator", "canUseMiniconf"},
    {"updateUploadQuota", ""},
    {"updateUploadFixedQuota", ""},
    {"viewFullAudit", "canViewFullAudit"},
    {"viewUserRights", "canViewUserRights"},
    {"editDomainBackupSchedule", "canEditDomainBackupSchedule"},
    {"domainBackupDownload", "canDomainBackupDownload"},
    {"domainBackupRestore", "canDomainBackupRestore"},
    {"editDomainBackupUpdate", "editDomainBackupUpdate"},
    {"manageGlobalRoles", "canManageGlobalRoles"},
    {"manageDoaminRoles", "canManageDomainRoles"},
    {"manageUserGroups", "canManageUserGroups"},
    {"manageStreaming", "canManageStreaming"},
    {"useManualExport", "canUseManualExport"},
    {"manageLdapSources", "canManageLdapSources"},
    {"restartDomainSync", "canRestartDomainSync"},
    {"manageSupportGroup", ""},
    {"blockUsers", ""},
    {"manageUpdateServer", "canManageUpdateServer"},
    {"viewRecognitionLog", "canViewRecognitionLog"},
    {"useMultiWebClient", "canUseMultiWebClient"},
};

// Some names, such as useManualExport, occur in the global table as well, so a name alone does not
// tell which table it came from. Again the keys follow no pattern: delete maps to canBeDeleted and
// share to canManageRoles, while canCallSupport has no key despite its prefix.
const std::vector<NamedRow> kDomainRows = {
    {"rename", "canRename"},
    {"delete", "canBeDeleted"},
    {"share", "canManageRoles"},
    {"useMiniconf", "canUseMiniconf"},
    {"viewWebClient", "canViewWebClient"},
    {"viewMediaFiles", "canUseMediaFiles"},
    {"deleteMediaFiles", "canDeleteMediaFiles"},
    {"useManualExport", "canUseManualExport"},
    {"viewContainers", "canViewContainers"},
    {"editContainers", "canEditContainers"},
    {"deleteContainers", "canDeleteContainers"},
    {"encryptContainers", "canEncryptContainers"},
    {"viewSuperVisor", "canSupervisor"},
    {"viewWebConfigurator", "canWebConfigurator"},
    {"manageNativeBl", ""},
    {"viewSites", "canViewSites"},
    {"editSites", "canEditSites"},
    {"deleteSites", "canDeleteSites"},
    {"viewVmsRoleNames", "canViewVmsRoleNames"},
    {"manageChildDomainNodes", "canManageChildDomainNodes"},
    {"managePolicies", "canManagePolicies"},
    {"viewPolicies", "canViewPolicies"},
    {"viewCameras", "canViewCameras"},
    {"deviceRename", ""},
    {"deviceUnbind", ""},
    {"deviceChangeCredentials", ""},
    {"deviceConfigureBridge", ""},
    {"deviceDownloadSupport", ""},
    {"canBindLPRListToDomainNode", "canBindLPRListToDomainNode"},
    {"canViewLPRList", "canViewLPRList"},
    {"canManageLPRList", "canManageLPRList"},
    {"canBindFaceListToDomainNode", "canBindFaceListToDomainNode"},
    {"canViewFaceList", "canViewFaceList"},
    {"canManageFaceList", "canManageFaceList"},
    {"viewZrpClientUpdateStatus", "canViewZrpClientUpdateStatus"},
    {"requestRestartZrpClient", "canRequestRestartZrpClient"},
    {"canCallSupport", ""},
    {"canManageBackupSchedule", ""},
};

TEST(GlobalPermsCatalogue, EveryRowInTableOrderWithItsClientKey) {
  const auto& table = gr::GlobalPermsTable();
  ASSERT_EQ(table.size(), 52u);
  // The loop indexes kGlobalRows by positions of the other table, so the sizes must agree first.
  // ASSERT leaves the test on a mismatch, where EXPECT would go on and could read past the end.
  ASSERT_EQ(table.size(), kGlobalRows.size());
  for (size_t i = 0; i < table.size(); ++i) {
    // The trace counts rows from 1, while the index starts at 0.
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + kGlobalRows[i].name);
    EXPECT_EQ(table[i].Name, kGlobalRows[i].name);
    // Catalogue rows carry only a name; Value stays empty.
    EXPECT_EQ(table[i].Value, "");
    EXPECT_TRUE(gr::IsGlobalPerm(kGlobalRows[i].name));
    EXPECT_EQ(gr::GlobalPermClientKey(kGlobalRows[i].name), kGlobalRows[i].client_key);
  }
}

TEST(GlobalPermsCatalogue, SetHoldsExactlyTheTableNames) {
  std::set<std::string> want;
  for (const auto& r : kGlobalRows) want.insert(r.name);
  // Comparing whole sets finds missing and extra names alike. A set also drops duplicates, so the
  // size of 52 on the next line, equal to the row count, shows that no name occurs twice.
  EXPECT_EQ(gr::GlobalPermsSet(), gr::GlobalPerms(want.begin(), want.end()));
  EXPECT_EQ(gr::GlobalPermsSet().size(), 52u);

  // Near misses: letter case, the corrected spellings of the two stored misspellings, padding,
  // and names of the domain table only.
  for (std::string_view name : {"ViewUsers", "viewusers", "MANAGEGLOBALROLES", "manageDomainRoles",
                                "viewDomainPolicies", "editDomainPolicies", " viewUsers", "viewUsers ",
                                "", "rename", "share", "viewCameras"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(gr::IsGlobalPerm(name));
    EXPECT_FALSE(gr::GlobalPermsSet().contains(std::string(name)));
    // An unknown name gives an empty key and no failure, the same answer as for a hidden
    // permission.
    EXPECT_EQ(gr::GlobalPermClientKey(name), "");
  }
}

// The client permission record carries one boolean per client key, under that key.
TEST(GlobalPermsCatalogue, ClientKeysAreKeysOfTheClientPermissionRecord) {
  std::set<std::string> record_keys;
  // Hands the field descriptors of the record to the lambda as one parameter pack, and the fold
  // over add visits them in turn. The keys are thus read from the description that drives the
  // JSON, not from a second list that could drift.
  zc::ApplyFields(
      [&](const auto&... f) {
        auto add = [&](const auto& field) {
          // Descriptors without a key member are skipped at compile time; a plain access would not
          // compile for them.
          if constexpr (requires { field.key; }) record_keys.emplace(field.key);
        };
        (add(f), ...);
      },
      zc::json::Describe<gr::UserPermissionResponse>::fields);
  for (const auto& r : kGlobalRows) {
    // Hidden permissions have no boolean in the record to look for.
    if (r.client_key.empty()) continue;
    // The check runs one way: the record may hold keys that no catalogue row uses. A renamed key
    // on either side fails here, where a client would otherwise miss the permission.
    EXPECT_TRUE(record_keys.contains(r.client_key)) << r.name << " -> " << r.client_key;
  }
}

TEST(DomainPermsCatalogue, EveryRowInTableOrderWithItsClientKey) {
  const auto& table = dr::DomainPermsTable();
  ASSERT_EQ(table.size(), 38u);
  // As in the global test, equal sizes are required before kDomainRows is indexed.
  ASSERT_EQ(table.size(), kDomainRows.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + kDomainRows[i].name);
    EXPECT_EQ(table[i].Name, kDomainRows[i].name);
    EXPECT_EQ(table[i].Value, "");
    EXPECT_TRUE(dr::IsDomainPerm(kDomainRows[i].name));
    // Rows such as deviceRename expect an empty key here, although the line above confirms them as
    // permissions.
    EXPECT_EQ(dr::DomainPermClientKey(kDomainRows[i].name), kDomainRows[i].client_key);
  }
}

TEST(DomainPermsCatalogue, SetHoldsExactlyTheTableNames) {
  std::set<std::string> want;
  for (const auto& r : kDomainRows) want.insert(r.name);
  // Built from a sorted set, so this comparison says nothing about order, which the row test
  // covers.
  EXPECT_EQ(dr::DomainPermsSet(), dr::DomainPerms(want.begin(), want.end()));
  EXPECT_EQ(dr::DomainPermsSet().size(), 38u);

  // Covers wrong letter case, a trailing space, the empty name, and two names that exist only in
  // the global table.
  for (std::string_view name : {"Rename", "DELETE", "viewcameras", "canViewLprList", "manageDoaminRoles",
                                "viewUsers", "canManageBackupSchedule ", ""}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(dr::IsDomainPerm(name));
    EXPECT_FALSE(dr::DomainPermsSet().contains(std::string(name)));
    EXPECT_EQ(dr::DomainPermClientKey(name), "");
  }
}

TEST(DomainPermsCatalogue, ShareDeviceRightsInReportOrder) {
  // The iterators come from two separate calls, so both calls must refer to the same stored
  // sequence. The vector holds views, not copies, and the names must outlive it.
  std::vector<std::string_view> got(dr::ShareDevicePerms().begin(), dr::ShareDevicePerms().end());
  EXPECT_EQ(got, (std::vector<std::string_view>{"deviceRename", "deviceUnbind", "deviceChangeCredentials",
                                                "deviceConfigureBridge", "deviceDownloadSupport"}));
  // Each of these rights must also be a row of the domain table; otherwise a membership check
  // would refuse a right that this list reports.
  for (auto name : got) EXPECT_TRUE(dr::IsDomainPerm(name)) << name;
}

// One expected permission kind: the enumeration its values come from, the field that carries it
// with its number, whether that field is repeated, and how many value names are accepted.
struct KindRow {
  std::string kind;
  std::string enumeration;
  bool repeated;
  std::string field;
  int field_number;
  size_t values;
};

// The order is the build order and not that of the field numbers: archive (13) and videowall (14)
// follow telemetry (15). FeatureAccess is the one repeated kind, so it can carry several values at
// once. Its count of 28 is one below the size of its enumeration, because one value is left out.
const std::vector<KindRow> kKinds = {
    {"UnrestrictedAccess", "tolvane.bl.security.EUnrestrictedAccess", false, "unrestricted_access", 1, 3},
    {"MapsAccess", "tolvane.bl.security.EMapAccess", false, "maps_access", 3, 5},
    {"FeatureAccess", "tolvane.bl.security.EFeatureAccess", true, "feature_access", 4, 28},
    {"AlertAccess", "tolvane.bl.security.EAlertAccess", false, "alert_access", 5, 4},
    {"BookmarkAccess", "tolvane.bl.security.EBookmarkAccess", false, "bookmark_access", 6, 5},
    {"UserRightsSetupAccess", "tolvane.bl.security.EUserRightsSetupAccess", false, "user_rights_setup_access", 7, 4},
    {"DefaultCameraAccess", "tolvane.bl.security.ECameraAccess", false, "default_camera_access", 10, 8},
    {"DefaultMicrophoneAccess", "tolvane.bl.security.EMicrophoneAccess", false, "default_microphone_access", 11, 4},
    {"DefaultTelemetryPriority", "tolvane.bl.security.ETelemetryPriority", false, "default_telemetry_priority", 15, 7},
    {"DefaultArchiveAccess", "tolvane.bl.security.EArchiveAccess", false, "default_archive_access", 13, 3},
    {"DefaultVideowallAccess", "tolvane.bl.security.EVideowallAccess", false, "default_videowall_access", 14, 3},
};

TEST(VmsPermCatalogue, KindsInBuildOrder) {
  auto kinds = dr::VmsPermKinds();
  ASSERT_EQ(kinds.size(), kKinds.size());
  const auto& allowed = dr::VmsPermAllowedValues();
  // One entry per kind and none besides, so a kind added to one structure but not to the other is
  // noticed.
  ASSERT_EQ(allowed.size(), 11u);
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kKinds[i].kind);
    EXPECT_EQ(kinds[i].Kind, kKinds[i].kind);
    EXPECT_EQ(kinds[i].Enumeration, kKinds[i].enumeration);
    EXPECT_EQ(kinds[i].Repeated, kKinds[i].repeated);
    EXPECT_EQ(kinds[i].Field, kKinds[i].field);
    EXPECT_EQ(kinds[i].FieldNumber, kKinds[i].field_number);
    // Compares addresses, not contents: the lookup must point into the same storage that kinds
    // refers to. Were either side a copy, equal contents would still fail here.
    EXPECT_EQ(dr::FindVmsPermKind(kKinds[i].kind), &kinds[i]);
    // Must stop the test on failure, since at() on the next line throws for a missing key.
    ASSERT_TRUE(allowed.contains(kKinds[i].kind));
    EXPECT_EQ(allowed.at(kKinds[i].kind).size(), kKinds[i].values);
  }
  // Lookups are case-sensitive and need the full name: featureAccess fails on its first letter and
  // CameraAccess on the missing Default. DefaultMacrosAccess follows the naming pattern but has no
  // entry.
  for (std::string_view unknown : {"MacrosAccess", "DefaultMacrosAccess", "featureAccess", "CameraAccess", ""}) {
    EXPECT_EQ(dr::FindVmsPermKind(unknown), nullptr) << unknown;
    EXPECT_FALSE(allowed.contains(std::string(unknown))) << unknown;
  }
}

// Each kind accepts every value of its enumeration in number order, the UNSPECIFIED value
// included; FeatureAccess alone leaves out user-rights set-up, a kind of its own.
TEST(VmsPermCatalogue, AllowedValuesAreTheSchemaEnumerationsInNumberOrder) {
  // A set error stops the test before names are looked up. Another test in this program makes the
  // same call, so a repeated registration must succeed too.
  ASSERT_FALSE(zc::bl::RegisterSchema());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* global = pool->FindMessageTypeByName("tolvane.bl.security.GlobalPermissions");
  ASSERT_NE(global, nullptr);
  for (const auto& kind : dr::VmsPermKinds()) {
    SCOPED_TRACE(std::string(kind.Kind));
    const auto* e = pool->FindEnumTypeByName(std::string(kind.Enumeration));
    // The pool returns null for an unknown name, and e is dereferenced below. ASSERT ends the
    // whole test, so the kinds after a failing one are not checked in that run.
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<int, std::string>> values;
    // Walks the values in declaration order, which need not be number order, hence the sort
    // afterwards.
    for (int i = 0; i < e->value_count(); ++i) {
      const auto* v = e->value(i);
      // This value is dropped by name whatever the kind, which affects only the enumeration that
      // defines it. Without the skip, want would hold 29 names for FeatureAccess against the 28
      // allowed.
      if (v->name() == "FEATURE_ACCESS_USERS_RIGHTS_SETUP") continue;
      // The number comes first in the pair so that sorting goes by number, with the name deciding
      // only between equal numbers.
      values.emplace_back(v->number(), v->name());
    }
    std::ranges::sort(values);
    std::vector<std::string> want;
    for (auto& [n, name] : values) want.push_back(name);
    const auto& got = dr::VmsPermAllowedValues().at(std::string(kind.Kind));
    // The comparison includes order, so the right names in another sequence also fail.
    EXPECT_EQ(got, want);
    for (const auto& name : got) {
      // Checks that an accepted name can be turned into its number for this enumeration, a
      // separate path from the descriptor pool used above.
      EXPECT_TRUE(zc::bl::EnumNumber(kind.Enumeration, name).has_value()) << name;
      EXPECT_TRUE(dr::IsVmsPermValueAllowed(kind.Kind, name)) << name;
    }

    // Ties the catalogue row to the message definition: the field must exist under this name and
    // agree in number, enumeration and repetition. A field renumbered in the schema fails here
    // even when the value names still match.
    const auto* field = global->FindFieldByName(std::string(kind.Field));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), kind.FieldNumber);
    // enum_type() is null for a field that is not an enumeration, so this comes before reading its
    // full name.
    ASSERT_NE(field->enum_type(), nullptr);
    EXPECT_EQ(field->enum_type()->full_name(), kind.Enumeration);
    EXPECT_EQ(field->is_repeated(), kind.Repeated);
  }
}

TEST(VmsPermCatalogue, NoKindTakesMacrosValues) {
  ASSERT_FALSE(zc::bl::RegisterSchema());
  for (const auto& kind : dr::VmsPermKinds()) {
    // A macros kind could slip in through its enumeration, its field or its values, so all three
    // are checked.
    EXPECT_NE(kind.Enumeration, "tolvane.bl.security.EMacrosAccess");
    EXPECT_NE(kind.Field, "default_macros_access");
    for (const auto& name : dr::VmsPermAllowedValues().at(std::string(kind.Kind))) {
      // No accepted name may resolve in the macros enumeration, which also catches a value listed
      // under an unrelated kind.
      EXPECT_FALSE(zc::bl::EnumNumber("tolvane.bl.security.EMacrosAccess", name).has_value()) << name;
    }
  }
}

TEST(VmsPermCatalogue, ValueAllowedForKind) {
  struct Case {
    std::string_view kind, value;
    bool allowed;
  };
  // Values are accepted by name only, so the text 60 is refused. The rights set-up value is
  // refused under FeatureAccess, while USER_RIGHTS_SETUP_ACCESS_ALL passes under its own kind.
  // UNSPECIFIED is an ordinary accepted name, but an empty string is not.
  const Case cases[] = {
      {"FeatureAccess", "FEATURE_ACCESS_FORBID_ALL", true},
      {"FeatureAccess", "FEATURE_ACCESS_OBJECT_PANEL_AND_CAMERA_SEARCH_PANEL", true},
      {"FeatureAccess", "FEATURE_ACCESS_USERS_RIGHTS_SETUP", false},
      {"UserRightsSetupAccess", "USER_RIGHTS_SETUP_ACCESS_ALL", true},
      {"DefaultCameraAccess", "CAMERA_ACCESS_UNSPECIFIED", true},
      {"DefaultCameraAccess", "CAMERA_ACCESS_ONLY_ARCHIVE", true},
      {"DefaultTelemetryPriority", "TELEMETRY_PRIORITY_NO_ACCESS", true},
      // A value of another kind's enumeration, a number, the wrong letter case.
      {"DefaultCameraAccess", "MICROPHONE_ACCESS_FULL", false},
      {"DefaultCameraAccess", "60", false},
      {"DefaultCameraAccess", "camera_access_full", false},
      {"DefaultArchiveAccess", "", false},
      // Unknown kinds, the macros enumeration above all.
      {"MacrosAccess", "MACROS_ACCESS_FULL", false},
      {"DefaultMacrosAccess", "MACROS_ACCESS_FULL", false},
      {"defaultCameraAccess", "CAMERA_ACCESS_FULL", false},
  };
  for (const auto& c : cases) {
    // An unknown kind gives false and no failure, so a caller cannot tell it from a wrong value by
    // this call alone. EXPECT lets the loop go on and list each mismatch with its kind and value.
    EXPECT_EQ(dr::IsVmsPermValueAllowed(c.kind, c.value), c.allowed) << c.kind << " " << c.value;
  }
}

}  // namespace
