// The domain answers of API version 3 as clients read them: the permission record by domain type,
// setting and kind of answer (a domain or a tree node), the domain record's always-written keys,
// the groups' counts, the VMS version taken from the stored text, and the agent's request as the
// domain service takes it.
#include <gtest/gtest.h>

#include "cloud/handler/v3/domain_records.h"
#include "common/json/codec.h"

namespace zc::v3 {
namespace {

// Builds a domain of the given type that holds the given permissions. The set is allocated even
// when the list is empty, so a domain with no set at all has to be built by hand, as the end of
// the permissions test does.
model::DomainWithAdditionalData Held(std::string type, std::initializer_list<const char*> perms) {
  model::DomainWithAdditionalData d;
  d.Domain.Type = std::move(type);
  d.Permissions = std::make_shared<model::domainroles::DomainPerms>();
  for (const char* p : perms) d.Permissions->insert(p);
  return d;
}

// Sets just the two switches that the permission record depends on in these tests; the rest of the
// configuration keeps its defaults.
cloud::config::Config Settings(bool mediaFiles, bool manualExport) {
  cloud::config::Config cfg;
  cfg.App().UserPermissionDomainMediaFiles = mediaFiles;
  cfg.App().UserPermissionDomainManualExport = manualExport;
  return cfg;
}

// Each row converts one permission set twice. The domain's answer is filtered by type and
// settings, while the node's answer sees only the set, so a key may be missing from the first and
// present in the second.
TEST(V3DomainRecords, PermissionsFollowTheDomainTypeAndTheSettings) {
  // The rows hold pointers to these two configurations, so they must be declared before the table
  // and live as long as it does.
  const auto on = Settings(true, true);
  const auto off = Settings(false, false);
  struct Case {
    const char* what;
    std::string type;
    // An initializer_list does not own its elements. They live as long as the table, so a row must
    // not be copied into anything that outlives it.
    std::initializer_list<const char*> perms;
    const cloud::config::Config* cfg;
    const char* domainAnswer;  // convertPermissionToResp
    const char* nodeAnswer;    // convertPermissions: no type, no settings, no watch-list flags
  };
  // Types are compared whole: vms/on-site-managed contains both known names, yet gets neither's
  // permissions. With the settings off, even a managed domain loses use, delete and export, while
  // the node's answer keeps all three. Of the watch-list keys, only the binding one reaches the
  // node's answer. The two keys starting with a capital C come first because uppercase sorts
  // before lowercase.
  const Case cases[] = {
      {"containers on an on-site domain", "vms/on-site", {"viewContainers"}, &on, "{}", R"({"canViewContainers":true})"},
      {"containers on a managed domain", "vms/managed", {"viewContainers"}, &on, R"({"canViewContainers":true})",
       R"({"canViewContainers":true})"},
      {"media files, setting on", "vms/on-site", {"viewMediaFiles", "useManualExport"}, &on,
       R"({"canUseManualExport":true,"canUseMediaFiles":true})", R"({"canUseManualExport":true,"canUseMediaFiles":true})"},
      {"media files, setting off", "vms/managed", {"viewMediaFiles", "deleteMediaFiles", "useManualExport"}, &off, "{}",
       R"({"canDeleteMediaFiles":true,"canUseManualExport":true,"canUseMediaFiles":true})"},
      {"neither managed nor on-site", "vms/on-site-managed", {"viewSites", "editContainers", "viewMediaFiles"}, &on, "{}",
       R"({"canEditContainers":true,"canUseMediaFiles":true,"canViewSites":true})"},
      {"a tunnel device", "device/tunnel", {"deleteSites", "useManualExport", "rename"}, &on, R"({"canRename":true})",
       R"({"canDeleteSites":true,"canRename":true,"canUseManualExport":true})"},
      {"watch lists", "vms/on-site", {"canViewLPRList", "canManageFaceList", "canBindLPRListToDomainNode"}, &on,
       R"({"canBindLPRListToDomainNode":true,"canManageFaceList":true,"canViewLPRList":true})",
       R"({"canBindLPRListToDomainNode":true})"},
      {"capitalised keys, share and supervisor", "vms/on-site",
       {"requestRestartZrpClient", "viewZrpClientUpdateStatus", "share", "viewSuperVisor", "delete"}, &on,
       R"({"CanRequestRestartZrpClient":true,"CanViewZrpClientUpdateStatus":true,"canBeDeleted":true,)"
       R"("canManageRoles":true,"canSupervisor":true})",
       R"({"CanRequestRestartZrpClient":true,"CanViewZrpClientUpdateStatus":true,"canBeDeleted":true,)"
       R"("canManageRoles":true,"canSupervisor":true})"},
      {"support, keys and devices are never offered", "vms/on-site", {"canCallSupport", "deviceRename"}, &on, "{}", "{}"},
  };
  for (const auto& c : cases) {
    // The loop makes two checks per row, and the trace adds the row's name to a failure of either.
    SCOPED_TRACE(c.what);
    auto d = Held(c.type, c.perms);
    EXPECT_EQ(json::Marshal(convertPermissionToResp(&d, *c.cfg)), c.domainAnswer);
    EXPECT_EQ(json::Marshal(convertPermissions(d.Permissions.get())), c.nodeAnswer);
  }
  // No permission set is assigned here, not even an empty one. A missing set, a missing domain and
  // a null set passed directly must all give an empty record.
  model::DomainWithAdditionalData none;
  none.Domain.Type = "vms/managed";
  EXPECT_EQ(json::Marshal(convertPermissionToResp(&none, on)), "{}");
  EXPECT_EQ(json::Marshal(convertPermissionToResp(nullptr, on)), "{}");
  EXPECT_EQ(json::Marshal(convertPermissions(nullptr)), "{}");
}

TEST(V3DomainRecords, DomainsKeepTheirAlwaysWrittenKeysAndNoSecrets) {
  const auto cfg = Settings(true, true);
  // Even without a domain the answer says isSynced, so clients can rely on that key being present.
  EXPECT_EQ(json::Marshal(convertPresentDomain(nullptr, cfg)), R"({"isSynced":false})");
  model::DomainWithAdditionalData d;
  d.Domain.ID = 7;
  d.Domain.Name = "North";
  d.Domain.Type = "vms/on-site";
  // The secret and both keys are filled in so that the whole-string comparison below fails if one
  // of them is ever written.
  d.Domain.Secret = {1, 2, 3};
  d.Domain.PrivateKey = "PRIVATE";
  d.Domain.PublicKey = "PUBLIC";
  d.Domain.BackupsMaxCount = std::nullopt;
  d.Domain.UserID = std::nullopt;
  // Status and DomainNodeId sit side by side here but part ways in the answer: status moves inside
  // the domain record, while domainNodeId stays next to it.
  d.Status = "online";
  d.DomainNodeId = 11;
  // A managed field without a value leaves out the value key but still writes required as false.
  d.DomainManagedFields = {model::DomainField{.ID = 2, .Name = "contacts", .Type = "string", .Value = std::nullopt}};
  // The creation time was never set and is still written, as the zero time in year 1. The two
  // limits set to nullopt above leave no key.
  EXPECT_EQ(json::Marshal(convertPresentDomain(&d, cfg)),
            R"({"domain":{"createTime":"0001-01-01T00:00:00Z","domainId":7,"isService":false,"isVisible":false,)"
            R"("name":"North","status":"online","type":"vms/on-site"},)"
            R"("domainManagedFields":[{"id":2,"name":"contacts","required":false,"type":"string"}],"domainNodeId":11,)"
            R"("isSynced":false,"permission":{}})");
  // The stored password shows only as a flag. The flag's key is absent from the string above,
  // where no password was set, and the text itself must not appear.
  d.Domain.ArchivePasswordEncrypted = "sealed";
  d.Domain.IsService = true;
  const std::string withPassword = json::Marshal(convertDomain(d));
  EXPECT_NE(withPassword.find(R"("isArchiveEncryptionPasswordSet":true)"), std::string::npos) << withPassword;
  EXPECT_EQ(withPassword.find("sealed"), std::string::npos);
  EXPECT_EQ(withPassword.find("PRIVATE"), std::string::npos);
}

TEST(V3DomainRecords, GroupsCountsAndVmsVersions) {
  model::DomainsWithGroups list;
  auto node = std::make_shared<model::domainroles::DomainNode>();
  node->ID = 4;
  node->Name = "Sites";
  node->Path = "1.4";
  // The two numbers are the total and the online count; the offline count is derived. For 3 and 5
  // the difference would be -2, so it is held at 0; for 4 and 1 it is 3. A group without a node
  // keeps its counts but has no id, name or path.
  list.DomainGroups = {std::make_shared<model::domainroles::DomainGroupWithAdditionalData>(
                           model::domainroles::DomainGroupWithAdditionalData{node, 3, 5}),
                       std::make_shared<model::domainroles::DomainGroupWithAdditionalData>(
                           model::domainroles::DomainGroupWithAdditionalData{nullptr, 4, 1})};
  auto [groups, domains] = convertDomainListWithGroups(list, Settings(true, true));
  EXPECT_EQ(json::Marshal(groups),
            R"([{"domainsCount":3,"id":4,"name":"Sites","offlineDomainsCount":0,"onlineDomainsCount":5,"path":"1.4"},)"
            R"({"domainsCount":4,"offlineDomainsCount":3,"onlineDomainsCount":1}])");
  EXPECT_TRUE(domains.empty());

  struct Case {
    const char* stored;
    const char* version;
  };
  // The version is taken only when the text is a JSON object with a string under version. A
  // missing key, broken JSON, null, the number 7 and an empty text all give an empty version
  // instead of an error.
  for (const auto& c : {Case{R"({"product_name":"ZarnexNext","version":"4.6.1.0"})", "4.6.1.0"}, Case{"{}", ""},
                        Case{"not json", ""}, Case{"null", ""}, Case{R"({"version":7})", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.stored);
    model::Domain d{.ID = 3, .Name = "N"};
    d.VMSVersion = c.stored;
    EXPECT_EQ(convertDomainToDomainVMSVersion(&d).VmsVersion, c.version);
  }
  EXPECT_EQ(json::Marshal(convertDomainToDomainVMSVersion(nullptr)), "{}");
}

// One body is filled step by step and converted after each step, so the order matters: the checks
// for absent Vms and firmware version must run before those fields are set.
TEST(V3DomainRecords, TheAgentsRequestAsTheServiceTakesIt) {
  EXPECT_FALSE(convertGetZrpParamsBody(nullptr));
  boilerplate::GetZrpConnAddrBody body;
  body.Area = "external";
  body.Version = "2";
  body.AcceptZrpTunnelProtocol = {"smux", "yamux"};
  body.ZrpAgent = {.BranchName = "b", .BuildNumber = "7", .PlanKey = "p", .RevisionNumber = "r"};
  auto plain = convertGetZrpParamsBody(&body);
  // ASSERT ends the test on an empty result, so the dereferences that follow are not reached.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Vms);
  EXPECT_FALSE(plain->BridgeFirmwareVersion);
  EXPECT_EQ(plain->ZrpAgent.PlanKey, "p");
  EXPECT_EQ(plain->AcceptZrpTunnelProtocol.size(), 2u);
  body.Vms = boilerplate::Vms{.NodeName = "n1", .ProductName = "ZarnexNext", .RevisionNumber = "9", .Version = "4.6"};
  body.BridgeFirmwareVersion = "1.2";
  auto withVms = convertGetZrpParamsBody(&body);
  ASSERT_TRUE(withVms && withVms->Vms);
  EXPECT_EQ(withVms->Vms->NodeName, "n1");
  // The agent left the UID out, and the service receives an empty string in its place.
  EXPECT_EQ(withVms->Vms->DomainVmsUID, "");
  // The fallback turns a missing version into a plain mismatch.
  EXPECT_EQ(withVms->BridgeFirmwareVersion.value_or(""), "1.2");
  // Vms was filled in above, so it can be dereferenced here. A UID that is present must arrive
  // unchanged.
  body.Vms->DomainVmsUID = "uid-1";
  EXPECT_EQ(convertGetZrpParamsBody(&body)->Vms->DomainVmsUID, "uid-1");
}

}  // namespace
}  // namespace zc::v3
