// The records of access control: the global role request and the client permission record with
// its RS256 token, the role node request with its conversions, the per-domain client flags, node
// and policy helpers, and the status fields of the version-1 answers.
#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/model/user.h"
#include "cloud/service/helper/response_fields.h"
#include "cloud/services/error_key.h"
#include "common/crypto/encryption.h"
#include "common/json/record.h"
#include "common/jwt/jwt.h"

namespace zc::model {
namespace {

namespace gr = globalroles;
namespace dr = domainroles;

using services::testing::Key;

// The conversion takes an optional list of names and yields either a set or an error, so three
// inputs matter: a list with an unknown name, a list with a repeated name, and no list at all.
TEST(GlobalRoleRecords, RequestedPermissionsMustBeInTheCatalogue) {
  gr::GlobalRoleParams p;
  // The unknown name stands between two others, so the message has to pick out the offending entry
  // and not simply the first or last one.
  p.Permissions = std::vector<std::string>{"viewUsers", "viewDomainPolicies", "editUsers"};
  auto refused = p.ConvertRawPermToPermissions();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown global permission: viewDomainPolicies");
  EXPECT_EQ(apperror::NewUnknownGlobalPermValidationError(refused.error())->App().Key, "error.unknown.global.permission");
  // The result is a set, so a repeated name is no error and collapses to one entry.
  p.Permissions = std::vector<std::string>{"viewUsers", "viewUsers"};
  EXPECT_EQ(*p.ConvertRawPermToPermissions(), gr::GlobalPerms{"viewUsers"});
  // An absent list converts to an empty set; it is not refused.
  p.Permissions.reset();
  EXPECT_TRUE(p.ConvertRawPermToPermissions()->empty());
  gr::GlobalRole admin{.UID = std::string(gr::kAdminRoleUID)};
  EXPECT_TRUE(gr::IsAdmin(admin));
  // The same UID in upper case is not the admin role: the comparison is case-sensitive.
  admin.UID = "AA225A98-D7A6-48BE-903B-196A09DFCB7E";
  EXPECT_FALSE(gr::IsAdmin(admin));
  gr::GlobalRole ldap{.Type = "ldap"};
  EXPECT_TRUE(gr::IsLdapRole(&ldap));
  EXPECT_FALSE(gr::IsLdapRole(nullptr));
}

// For every permission shown to clients, a role holding only it sets exactly its key.
TEST(GlobalRoleRecords, EachPermissionSetsItsOwnClientFlag) {
  // Chosen so that a true flag can come only from the role: two-factor authentication is off,
  // which keeps its flag false, while manual export is on, since switching it off would hide the
  // flag of that permission.
  const gr::ClientPermissionSettings settings{.Enable2FA = false, .Coverage2FA = "admins", .DomainManualExport = true};
  const std::string none = json::Marshal(gr::UserPermissionResponseFromRole(settings, false, {}));
  EXPECT_EQ(none.find("true"), std::string::npos) << "no role, no right: " << none;
  for (const auto& row : gr::GlobalPermsTable()) {
    const auto key = gr::GlobalPermClientKey(row.Name);
    gr::GlobalRole role{.Permissions = {row.Name}};
    const std::string got = json::Marshal(gr::UserPermissionResponseFromRole(settings, false, {role}));
    // Counting every ":true" in the marshalled record also catches a flag that was set by mistake,
    // whatever its name.
    const size_t trues = [&] {
      size_t n = 0;
      for (size_t at = got.find(":true"); at != std::string::npos; at = got.find(":true", at + 1)) ++n;
      return n;
    }();
    // Some rows have no client key. manageSupportGroup is named separately because its flag stays
    // false even for a role that holds the permission.
    if (key.empty() || row.Name == "manageSupportGroup") {
      EXPECT_EQ(trues, 0u) << row.Name << " is shown by no flag";
    } else {
      EXPECT_EQ(trues, 1u) << row.Name;
      // With exactly one true counted above, finding this key proves that the flag belongs to this
      // row. The quotes and the colon keep a longer key that contains this one from matching.
      EXPECT_NE(got.find("\"" + std::string(key) + "\":true"), std::string::npos) << row.Name << ": " << got;
    }
  }
}

TEST(GlobalRoleRecords, FlagsThatHangOnTheUserOrTheSettings) {
  gr::GlobalRole all;
  // The role holds the whole catalogue, so a false flag below comes from the user or the settings
  // and not from a missing permission.
  for (const auto& row : gr::GlobalPermsTable()) all.Permissions.insert(row.Name);
  gr::ClientPermissionSettings off{.Enable2FA = false, .Coverage2FA = "all", .DomainManualExport = false};
  // Rights of several roles add up: the second, empty role takes nothing away from the first.
  auto r = gr::UserPermissionResponseFromRole(off, false, {all, gr::GlobalRole{}});
  EXPECT_TRUE(r.CanChangePassword);
  EXPECT_FALSE(r.CanSelfManage2FA) << "two-factor authentication is off";
  EXPECT_FALSE(r.CanManageSupportGroup);
  EXPECT_FALSE(r.CanEditLogoutTTL);
  EXPECT_FALSE(r.CanUseManualExport) << "the export setting is off";
  EXPECT_FALSE(gr::UserPermissionResponseFromRole(off, true, {all}).CanChangePassword) << "a demo profile";
  // No role is passed here, so this flag depends on the settings alone: "perUser" and "all" grant
  // it, "admins" does not.
  for (const char* coverage : {"perUser", "all"}) {
    EXPECT_TRUE(gr::UserPermissionResponseFromRole({true, coverage, true}, false, {}).CanSelfManage2FA) << coverage;
  }
  EXPECT_FALSE(gr::UserPermissionResponseFromRole({true, "admins", true}, false, {}).CanSelfManage2FA);

  User ldap;
  // A password change is refused when the LDAP source and the login are both set. Once the login
  // is cleared below, source 3 alone no longer blocks it.
  ldap.LdapSourceId = 3;
  ldap.LdapLogin = "jdoe";
  EXPECT_FALSE(gr::UserPermissionResponseFromRoleAndUser(off, {all}, ldap).CanChangePassword);
  ldap.LdapLogin = "";
  EXPECT_TRUE(gr::UserPermissionResponseFromRoleAndUser(off, {all}, ldap).CanChangePassword);
  User revedu;
  revedu.ReveDUID = SqlNull<std::string>(std::string("r-1"));
  EXPECT_FALSE(gr::UserPermissionResponseFromRoleAndUser(off, {all}, revedu).CanChangePassword);
  User demo;
  demo.DemoProfile = SqlNull<bool>(true);
  EXPECT_FALSE(gr::UserPermissionResponseFromRoleAndUser(off, {all}, demo).CanChangePassword);
}

TEST(ClientPermissionToken, SignedWithThePrivateKeyCheckedWithThePublicOne) {
  auto keys = encryption::CreateRSAKeys();
  ASSERT_TRUE(keys);
  gr::PermissionTokenKeys signer(keys->private_pem, keys->public_pem);
  gr::UserPermissionResponse record;
  record.CanViewUsers = true;
  record.CanEditDomainBackupUpdate = true;
  auto token = signer.ToJWT(record);
  ASSERT_TRUE(token) << token.error().Message();
  // The header is compared as encoded bytes, so the order of its fields and the absence of spaces
  // matter too.
  EXPECT_EQ(token->substr(0, token->find('.')), jwt::Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})"));
  gr::UserPermissionResponse read;
  // FromJWT returns an error, so false means that the token was accepted and the record filled.
  ASSERT_FALSE(signer.FromJWT(*token, read));
  EXPECT_TRUE(read.CanViewUsers);
  EXPECT_TRUE(read.CanEditDomainBackupUpdate);
  EXPECT_FALSE(read.CanEditUsers);
  // A record signed again gives the token a signer that never saw it makes (the remembered one),
  // and another record its own token.
  EXPECT_EQ(signer.ToJWT(record).value(), *token);
  // RS256 signing is deterministic: the same key and payload give the same bytes. The equality
  // would break if the payload carried anything that varies between calls, such as an issue time.
  EXPECT_EQ(gr::PermissionTokenKeys(keys->private_pem, keys->public_pem).ToJWT(record).value(), *token);
  gr::UserPermissionResponse more = record;
  more.CanEditUsers = true;
  auto other_token = signer.ToJWT(more);
  ASSERT_TRUE(other_token);
  EXPECT_NE(*other_token, *token);
  // The flag was still false after the first token was read, so the true below must come from this
  // one.
  ASSERT_FALSE(signer.FromJWT(*other_token, read));
  EXPECT_TRUE(read.CanEditUsers);

  // Another key pair, a changed payload, an HMAC token and a token past its expiry are refused.
  auto other = encryption::CreateRSAKeys();
  ASSERT_TRUE(other);
  gr::PermissionTokenKeys stranger(other->private_pem, other->public_pem);
  EXPECT_TRUE(stranger.FromJWT(*token, read));
  std::string tampered = *token;
  // The two dots enclose the payload, which is p2 - p1 - 1 characters long. Only that part is
  // replaced; header and signature stay, so the signature no longer fits.
  const size_t p1 = tampered.find('.'), p2 = tampered.find('.', p1 + 1);
  tampered.replace(p1 + 1, p2 - p1 - 1, jwt::Base64URLEncode(R"({"canEditUsers":true})"));
  EXPECT_TRUE(signer.FromJWT(tampered, read));
  // The public PEM serves as the HMAC secret here. A check that took its algorithm from the
  // token's header would accept this token, so FromJWT must insist on RS256.
  EXPECT_TRUE(signer.FromJWT(jwt::SignHS256(R"({"canEditUsers":true})", keys->public_pem), read));
  gr::UserPermissionResponse expired;
  // Expiry counts in seconds since the epoch, so 1000 lies in January 1970. Signing such a record
  // still works; the refusal comes on reading.
  expired.Claims.ExpiresAt = 1000;
  auto old = signer.ToJWT(expired);
  ASSERT_TRUE(old);
  EXPECT_TRUE(signer.FromJWT(*old, read));
  // Keys that do not read.
  gr::PermissionTokenKeys empty("", "no key here");
  // Building the signer with unreadable keys does not fail; the error appears when a token is made
  // or read. Reading reports the private block as well, although verifying a signature needs only
  // the public key.
  auto unsigned_ = empty.ToJWT(record);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Message(), "private block not found");
  EXPECT_EQ(empty.FromJWT(*token, read).Message(), "private block not found");
  // The two PEM checks return an error, so true means refused and false means the block was
  // accepted.
  EXPECT_TRUE(gr::CheckPKCS1PrivateKeyPEM(keys->public_pem)) << "a public block is no private key";
  EXPECT_FALSE(gr::CheckPKCS1PublicKeyPEM(keys->public_pem));
}

TEST(RoleNodeRequest, VMSPermissionsAreCheckedAgainstTheCatalogue) {
  using Vms = std::map<std::string, std::vector<std::string>>;
  dr::DomainRoleNodeParams p;
  // Each permission comes with a list of values, while the converted form holds one value per key.
  // FeatureAccess may have several, so its values are spread over numbered keys starting at 1;
  // DefaultCameraAccess keeps its plain name.
  p.VmsPermissions = Vms{{"FeatureAccess", {"FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_SEARCH"}},
                         {"DefaultCameraAccess", {"CAMERA_ACCESS_FULL"}}};
  auto vms = p.ConvertRawVmsPermissionsToVmsPermissions();
  ASSERT_TRUE(vms) << vms.error().Message();
  EXPECT_EQ(*vms, (dr::DomainVMSPerms{{"DefaultCameraAccess", "CAMERA_ACCESS_FULL"},
                                      {"FeatureAccess1", "FEATURE_ACCESS_EXPORT"},
                                      {"FeatureAccess2", "FEATURE_ACCESS_SEARCH"}}));
  // The cases also fix the order of the checks. MacrosAccess with two values fails on the count,
  // and only with a single value is it reported as unsupported, so the count is checked before the
  // name.
  struct Case {
    Vms vms;
    const char* key;
    const char* desc;
  } cases[] = {
      {{{"FeatureAccess", {"FEATURE_ACCESS_USERS_RIGHTS_SETUP"}}}, "error.unknown.vms.permission.value",
       "invalid value 'FEATURE_ACCESS_USERS_RIGHTS_SETUP' for permission 'FeatureAccess'"},
      {{{"DefaultCameraAccess", {"CAMERA_ACCESS_FULL", "CAMERA_ACCESS_FORBID"}}}, "wrong.value.count.for.vms.permission",
       "permission 'DefaultCameraAccess' must have exactly one value"},
      {{{"DefaultCameraAccess", {}}}, "wrong.value.count.for.vms.permission",
       "permission 'DefaultCameraAccess' must have exactly one value"},
      {{{"MacrosAccess", {"MACROS_ACCESS_FULL", "MACROS_ACCESS_FORBID"}}}, "wrong.value.count.for.vms.permission",
       "permission 'MacrosAccess' must have exactly one value"},
      {{{"MacrosAccess", {"MACROS_ACCESS_FULL"}}}, "error.unknown.vms.permission", "unsupported vms permission 'MacrosAccess'"},
      {{{"MapsAccess", {"CAMERA_ACCESS_FULL"}}}, "error.unknown.vms.permission.value",
       "invalid value 'CAMERA_ACCESS_FULL' for permission 'MapsAccess'"},
  };
  for (const auto& c : cases) {
    p.VmsPermissions = c.vms;
    auto got = p.ConvertRawVmsPermissionsToVmsPermissions();
    ASSERT_FALSE(got) << c.key;
    // The error must be a ValidationError in kind, because the key and description are read from
    // its App part.
    auto kind = As<apperror::ValidationError>(got.error());
    ASSERT_TRUE(kind) << c.key;
    EXPECT_EQ(kind->App().Key, c.key);
    EXPECT_EQ(kind->App().Desc, c.desc);
  }
  // The VMS side is cleared before the domain permissions are tried; these have a converter and an
  // error key of their own.
  p.VmsPermissions.reset();
  p.Permissions = std::vector<std::string>{"rename", "manageDomainRoles"};
  EXPECT_EQ(Key(p.ConvertRawPermissionsToPermissions().error()), "error.unknown.domain.permission");
}

TEST(RoleNodeRequest, CreatingAndUpdatingANode) {
  dr::DomainRoleNodeParams create;
  create.Name = "Operator";
  auto node = create.CreateDomainRoleNodeFromParams();
  ASSERT_TRUE(node);
  // Without a VMS role name of its own, the node takes over Name.
  EXPECT_EQ(node->VMSRoleName, std::optional<std::string>("Operator"));
  // The path stays empty because it ends in the node's ID, as MakePath shows below, and the
  // request has no ID.
  EXPECT_TRUE(node->Path.empty());
  // On creation an empty VMS role name counts as absent and falls back to Name; on update, further
  // down, it is an error.
  create.VmsRoleName = "";
  EXPECT_EQ(create.CreateDomainRoleNodeFromParams()->VMSRoleName, std::optional<std::string>("Operator"));
  create.Name = "";
  EXPECT_TRUE(Is(create.CreateDomainRoleNodeFromParams().error(), dr::ErrDomainRoleNameIsEmpty()));

  dr::RoleNode stored;
  stored.ID = 7;
  stored.Name = "Guard";
  stored.VMSRoleName = "guard";
  stored.Permissions = {"rename", "share"};
  stored.VmsPermissions = {{"MapsAccess", "MAP_ACCESS_FULL"}};
  dr::DomainRoleNodeParams update;
  // Present but empty is different from absent: the empty list here clears the permissions,
  // whereas the reset further down leaves the stored ones alone.
  update.Permissions = std::vector<std::string>{};
  update.VmsPermissions = std::map<std::string, std::vector<std::string>>{};
  auto updated = update.GetUpdatedRoleNode(stored);
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->first.Permissions.empty()) << "an empty list empties the set";
  EXPECT_EQ(updated->first.VmsPermissions, stored.VmsPermissions) << "an empty map keeps the VMS side";
  // The second half of the pair tells whether the VMS side counts as changed. Emptying the domain
  // permissions does not set it.
  EXPECT_FALSE(updated->second);
  update.Permissions.reset();
  update.VmsRoleName = "guard";
  updated = update.GetUpdatedRoleNode(stored);
  EXPECT_EQ(updated->first.Permissions, stored.Permissions);
  EXPECT_TRUE(updated->second) << "a VMS role name counts as a change even when it is the same";
  update.VmsRoleName = "";
  EXPECT_TRUE(Is(update.GetUpdatedRoleNode(stored).error(), dr::ErrDomainRoleVMSRoleNameIsEmpty()));
  EXPECT_EQ(stored.Name, "Guard") << "the stored node is never touched";
}

TEST(DomainRecords, PathsNodesAndPolicies) {
  // The parent is everything before the last dot, so a path with one segment has an empty parent.
  EXPECT_EQ(dr::ParentPath("1"), "");
  EXPECT_EQ(dr::ParentPath("1.4.u7"), "1.4");
  EXPECT_EQ(dr::RoleNode::MakePath("1.2", 13), "1.2.13");
  EXPECT_TRUE(dr::IsPathAtOrBelow("1.2.3", "1.2"));
  EXPECT_TRUE(dr::IsPathAtOrBelow("1.2", "1.2"));
  // "1.23" starts with the characters "1.2" but is a sibling, not a child. A plain prefix test
  // would accept it; the match has to end at a dot or at the end of the path.
  EXPECT_FALSE(dr::IsPathAtOrBelow("1.23", "1.2"));
  EXPECT_FALSE(dr::IsPathAtOrBelow("1", "1.2"));
  dr::UserNode ldapGroup{.Type = "ldap"};
  EXPECT_TRUE(ldapGroup.IsLdapGroup());
  EXPECT_FALSE(ldapGroup.IsLdapUserNode());

  dr::Policy p{.ID = 5, .UserNodeID = 1, .DomainNodeID = 2, .RoleNodeID = 3};
  // Both the user node and the role node carry ID 9 instead of 1 and 3, yet the error names the
  // role node, so that mismatch is the one reported.
  auto wrong = dr::ToPolicyExt(p, dr::UserNode{.ID = 9}, dr::DomainNode{.ID = 2}, dr::RoleNode{.ID = 9});
  EXPECT_EQ(wrong.error().Message(), "failed convert policy to policyExt, bad role node");
  auto ext = dr::ToPolicyExt(p, dr::UserNode{.ID = 1}, dr::DomainNode{.ID = 2}, dr::RoleNode{.ID = 3});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->ID, 5);

  // Roles are kept by user ID and then by role name. User 4 gets "operator" first with role 10 and
  // then with role 11, which leaves one entry.
  dr::VMSRolesByUser roles;
  dr::AddUserVMSRole(roles, 4, 10, "operator");
  dr::AddUserVMSRole(roles, 4, 11, "operator");
  EXPECT_EQ(roles[4].at("operator").RErozRoleID, 11) << "a second role of the same name replaces the first";
}

TEST(DomainRecords, ClientFlagsOfAUsersRightsInADomain) {
  dr::DomainPerms perms;
  // Every domain permission is granted, so a false flag below is due to the domain type, the
  // settings, or a flag that no permission sets.
  for (const auto& row : dr::DomainPermsTable()) perms.insert(row.Name);
  // The default settings leave media files and manual export switched on; the tests below rely on
  // that.
  const dr::DomainPermsSettings on{}, off{.MediaFiles = false, .ManualExport = false};
  auto managed = dr::NewDomainPermsResponse(perms, "vms/managed", on);
  EXPECT_TRUE(managed.CanViewContainers && managed.CanEditSites && managed.CanUseMediaFiles && managed.CanUseManualExport);
  EXPECT_FALSE(managed.CanViewLPRList || managed.CanBindDevice || managed.CanDeleteDomain) << "flags nothing sets";
  auto onSite = dr::NewDomainPermsResponse(perms, "vms/on-site", on);
  EXPECT_FALSE(onSite.CanViewContainers || onSite.CanEditSites) << "managed domains only";
  EXPECT_TRUE(onSite.CanUseMediaFiles);
  EXPECT_FALSE(dr::NewDomainPermsResponse(perms, "vms/on-site", off).CanUseMediaFiles);
  // Here the domain type alone withholds manual export, since both the permission and the setting
  // are present.
  EXPECT_FALSE(dr::NewDomainPermsResponse(perms, "device/tunnel", on).CanUseManualExport);
  // CanViewLPRList does not count as a permission: a record with only this flag is treated like an
  // empty one.
  dr::DomainPermsResponse listOnly;
  listOnly.CanViewLPRList = true;
  EXPECT_FALSE(dr::IsThereAnyPermission(&listOnly));
  EXPECT_FALSE(dr::IsThereAnyPermission(nullptr));
  EXPECT_TRUE(dr::IsThereAnyPermission(&onSite));
}

TEST(CommonResponseFields, FilledJustBeforeTheAnswer) {
  service::helper::CommonPageResponseFields page;
  // An unfilled record still writes all its fields, zeros and the empty result included.
  EXPECT_EQ(json::Marshal(page), R"({"result":"","statusCode":0,"countInPage":0,"totalCount":0})");
  // A local type that shares no base with the real pages is enough: the fill needs just these two
  // members, by name.
  struct Page {
    int64_t TotalCount = 41;
    int CountInPage = 3;
  };
  page.FillCommonFields(200, Page{});
  EXPECT_EQ(json::Marshal(page), R"({"result":"Ok","statusCode":200,"countInPage":3,"totalCount":41})");
  EXPECT_EQ(page.HTTPStatus(), 200);
}

}  // namespace
}  // namespace zc::model
