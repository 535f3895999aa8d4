// Records of API version 3 as the document gives them: the JSON keys of the answers (members left
// out when empty unless always written) and the field rules of the request bodies with their
// exact messages. The keys are a contract with the web and mobile clients.
#include <gtest/gtest.h>

#include <string>

#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/util/validator/validator.h"
#include "common/json/record.h"

namespace zc::v3 {
namespace {

namespace bp = boilerplate;

const util::validator::Validation& V() {
  static auto v = util::validator::NewV3();
  return **v;
}

// Decodes a request body as the frame does and checks its rules: "" when it passes.
template <class T>
std::string Rules(std::string_view body) {
  T rec{};
  if (auto err = json::UnmarshalInto(body, rec); err) return "decode: " + err.Message();
  auto err = V().Struct(rec);
  return err ? err.Message() : "";
}

TEST(V3Records, AnswersOfTheUserOperationsKeepTheirKeys) {
  EXPECT_EQ(json::Marshal(bp::UserWithPermissions{}), R"({"userNotifySettings":{}})");
  EXPECT_EQ(json::Marshal(bp::User{}),
            R"({"createdTime":"0001-01-01T00:00:00Z","enabled2FA":false,"userSpecifiedPassword":false})");
  EXPECT_EQ(json::Marshal(bp::AllUsersItem{}), R"({"indicesLimit":0,"isBlocked":false})");
  EXPECT_EQ(json::Marshal(bp::DomainManagedField{}), R"({"id":0,"name":"","required":false,"type":""})");
  EXPECT_EQ(json::Marshal(bp::UserGroup{}), "{}");

  bp::UserWithPermissions me;
  me.MaxLogoutTTLLimit = 30;
  me.Permission = "jwt";
  me.TwoFactorAuthType = "email";
  me.User = bp::User{.ActivatedTOTP = true, .Email = "a@b.c", .EnabledTOTP = {"microsoft"}, .UserId = 5};
  me.UserNotifySettings = bp::NotifySettings{.NeedNotify = true, .NotifyBefore = 3};
  bp::UserAPISetting setting;
  setting.OperationId = "GetAllUsers";
  setting.Data = bp::UserAPISettingData{.Sorts = {bp::UserAPISettingsInner{.Key = "sort", .Value = "-id"}}};
  me.UserAPISettings = {setting};
  EXPECT_EQ(json::Marshal(me),
            R"({"maxLogoutTTLLimit":30,"permission":"jwt","twoFactorAuthType":"email","user":{"activatedTOTP":true,)"
            R"("createdTime":"0001-01-01T00:00:00Z","email":"a@b.c","enabled2FA":false,"enabledTOTP":["microsoft"],)"
            R"("userId":5,"userSpecifiedPassword":false},"userAPISettings":[{"data":{"sorts":[{"key":"sort","value":"-id"}]},)"
            R"("operation_id":"GetAllUsers"}],"userNotifySettings":{"needNotify":true,"notifyBefore":3}})");

  bp::UserGroup group{.Id = 2, .IsSupportGroup = true, .Members = {bp::Member{.Email = "m@x", .UserId = 9}}, .Name = "ops"};
  EXPECT_EQ(json::Marshal(group), R"({"id":2,"isSupportGroup":true,"members":[{"email":"m@x","userId":9}],"name":"ops"})");
  EXPECT_EQ(json::Marshal(bp::IdResult{.Id = 12}), R"({"id":12})");
  EXPECT_EQ(json::Marshal(bp::DownloadLink{.DownloadLink = "/f/1"}), R"({"downloadLink":"/f/1"})");
  EXPECT_EQ(json::Marshal(bp::SessionsDelete200JSONResponseBody{}), "{}");
}

TEST(V3Records, BodiesOfTheUserOperationsAndTheirRules) {
  struct Case {
    const char* name;
    std::function<std::string()> check;
    const char* want;  // "" when the body passes
  };
  const std::string long_login(101, 'a');
  const Case cases[] = {
      {"new user", [] { return Rules<bp::CreateUserParams>(R"({"login":"a@b.c","userGroupId":null})"); }, ""},
      {"new user without login", [] { return Rules<bp::CreateUserParams>("{}"); },
       "validation error: login is a required field"},
      {"login too long", [&] { return Rules<bp::CreateUserParams>(R"({"login":")" + long_login + R"("})"); },
       "validation error: login must be a maximum of 100 characters in length"},
      {"user changes nothing", [] { return Rules<bp::UpdateUserParams>("{}"); }, ""},
      {"null members are not given", [] { return Rules<bp::UpdateUserParams>(R"({"phoneNumber":null,"inactiveLogoutTTLMin":null})"); }, ""},
      {"negative logout time", [] { return Rules<bp::UpdateUserParams>(R"({"inactiveLogoutTTLMin":-1})"); },
       "validation error: inactiveLogoutTTLMin must be 0 or greater"},
      {"phone number cleared", [] { return Rules<bp::UpdateUserParams>(R"({"phoneNumber":""})"); }, ""},
      {"phone number without plus", [] { return Rules<bp::UpdateUserParams>(R"({"phoneNumber":"4915112345678"})"); },
       "validation error: phoneNumber must be empty or valid E.164 phone number"},
      {"sessions: an empty list", [] { return Rules<bp::SessionsDeleteJSONRequestBody>(R"({"sessionIDs":[]})"); }, ""},
      {"sessions: no list", [] { return Rules<bp::SessionsDeleteJSONRequestBody>("{}"); },
       "validation error: sessionIDs is a required field"},
      {"sessions: null", [] { return Rules<bp::SessionsDeleteJSONRequestBody>(R"({"sessionIDs":null})"); },
       "validation error: sessionIDs is a required field"},
      {"group changes", [] { return Rules<bp::UpdateUserGroupsParams>(R"({"userGroupUpdate":[{"id":3,"name":"x"}]})"); }, ""},
      {"group changes: an empty list", [] { return Rules<bp::UpdateUserGroupsParams>(R"({"userGroupUpdate":[]})"); }, ""},
      {"group changes: none", [] { return Rules<bp::UpdateUserGroupsParams>("{}"); },
       "validation error: userGroupUpdate is a required field"},
      {"group change without id", [] { return Rules<bp::UpdateUserGroupsParams>(R"({"userGroupUpdate":[{"id":3},{"name":"x"}]})"); },
       "validation error: id is a required field"},
      {"support group: users", [] { return Rules<bp::SupportGroupUsersParams>(R"({"userIds":[4]})"); }, ""},
      {"support group: no users", [] { return Rules<bp::SupportGroupUsersParams>(R"({"userIds":[]})"); },
       "validation error: userIds must contain more than 0 items"},
      {"move users", [] { return Rules<bp::MoveUsersToGroupParams>(R"({"fromGroupID":1,"toGroupID":2,"userIds":[3]})"); }, ""},
      {"move users: no group to join", [] { return Rules<bp::MoveUsersToGroupParams>(R"({"fromGroupID":1,"userIds":[3]})"); },
       "validation error: toGroupID is a required field"},
      {"move users: nobody", [] { return Rules<bp::MoveUsersToGroupParams>(R"({"fromGroupID":1,"toGroupID":2,"userIds":[]})"); },
       "validation error: userIds must contain at least 1 item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(), c.want);
  }
  // Members decode by their keys; an absent block flag unblocks.
  auto block = json::Unmarshal<bp::UpdateUserBlockStatusParams>("{}");
  ASSERT_TRUE(block.has_value());
  EXPECT_FALSE(block->IsBlocked);
  auto pairs = json::Unmarshal<std::vector<bp::AddUserToGroupsParams>>(R"([{"groupID":2,"userID":7}])");
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ((*pairs)[0].GroupID, 2);
  EXPECT_EQ((*pairs)[0].UserID, 7);
}


TEST(V3Records, AccountOperations) {
  // Answers: the token pair in its order, empty members left out.
  EXPECT_EQ(json::Marshal(bp::AuthTokensResponse{.AccessToken = "a", .RefreshToken = "r"}),
            R"({"accessToken":"a","refreshToken":"r"})");
  EXPECT_EQ(json::Marshal(bp::AuthTokensResponse{}), "{}");
  EXPECT_EQ(json::Marshal(bp::SignUpResult{.Description = "confirm.email.required"}),
            R"({"description":"confirm.email.required"})");
  EXPECT_EQ(json::Marshal(bp::SignUpResult{.NeedOTPCheck = true}), R"({"needOTPCheck":true})");
  EXPECT_EQ(json::Marshal(bp::NeedOTPCheckResponse{}), "{}");
  EXPECT_EQ(json::Marshal(bp::TotpQRCode{.QrCode = "otpauth://x"}), R"({"qrCode":"otpauth://x"})");

  // Login types: each configured way with its switch and its settings as members of their own.
  bp::LoginTypes types;
  types.LoginPassword = bp::LoginProperties{.Enabled = true};
  types.AzureOAuth = bp::LoginProperties{.Enabled = true, .AdditionalProperties = {{"tenant", "t1"}, {"clientId", "c1"}}};
  EXPECT_EQ(json::Marshal(types),
            R"({"azureOAuth":{"clientId":"c1","enabled":true,"tenant":"t1"},"loginPassword":{"enabled":true}})");
  auto read = json::Unmarshal<bp::LoginTypes>(R"({"okta":{"enabled":false,"domain":"example.okta.com"}})");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->Okta.has_value());
  EXPECT_EQ(read->Okta->AdditionalProperties.at("domain"), "example.okta.com");
  EXPECT_FALSE(read->Apple.has_value());

  // Bodies: members by their keys (another case fills them too), nullable members told apart.
  auto settings = json::Unmarshal<bp::UpdateSelfSettingsParams>(
      R"({"locale":"de","notifySettings":{"needNotify":true,"notifyBefore":2},"twoFactorAuth":{"otp":"123","twoFactorAuthState":true}})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->Locale, "de");
  EXPECT_FALSE(settings->Timezone.has_value());
  EXPECT_FALSE(settings->InactiveLogoutTTLMin.has_value());
  ASSERT_TRUE(settings->NotifySettings.has_value());
  EXPECT_EQ(settings->NotifySettings->NotifyBefore, 2);
  ASSERT_TRUE(settings->TwoFactorAuth.has_value());
  EXPECT_TRUE(settings->TwoFactorAuth->TwoFactorAuthState);
  auto totp = json::Unmarshal<bp::TotpLoginVerifyParams>(R"({"clientid":"web","email":"a@b.c","totp":"654321"})");
  ASSERT_TRUE(totp.has_value());
  EXPECT_EQ(totp->ClientID, "web");
  EXPECT_FALSE(totp->ClientType.has_value());
  auto change = json::Unmarshal<bp::ChangePasswordParams>(R"({"clientId":"web","newPassword":"n"})");
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->OldPassword.has_value());
}


TEST(V3Records, LdapOperations) {
  const std::string good =
      R"({"adminName":"cn=admin","adminPass":"secret","ldapAttrDN":"dn","ldapAttrUserLogin":"uid",)"
      R"j("ldapServerNetworkName":"ldap.example","port":389,"searchBaseDN":"dc=example","searchFilter":"(objectClass=person)",)j"
      R"("sourceName":"main"})";
  auto with = [&](std::string_view extra) { return good.substr(0, good.size() - 1) + "," + std::string(extra) + "}"; };
  EXPECT_EQ(Rules<bp::LdapSource>(good), "");
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("port":0,"searchFilter":"")")),
            "validation error: port must be 1 or greater; searchFilter must be at least 1 character in length");
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("syncSchedule":{"cronCode":"","timezone":"Europe/Berlin"})")),
            "validation error: cronCode is a required field");
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("syncSchedule":{"cronCode":"0 3 * * *","timezone":"Europe/Berlin"})")), "");
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("syncSchedule":null)")), "");
  auto zone = Rules<bp::LdapSource>(with(R"("syncSchedule":{"cronCode":"0 3 * * *","timezone":"Mars/Olympus"})"));
  EXPECT_NE(zone.find("failed on the 'timezone' tag"), std::string::npos) << zone;
  auto src = json::Unmarshal<bp::LdapSource>(good);
  ASSERT_TRUE(src.has_value());
  EXPECT_FALSE(src->ImportNonGroupLdapUsers.has_value());  // absent: counts as true

  EXPECT_EQ(json::Marshal(bp::LdapSourceWithSyncInfo{}), R"({"importNonGroupLdapUsers":false})");
  EXPECT_EQ(json::Marshal(bp::LdapSyncInfo{}), "{}");
  bp::LdapSyncInfo running;
  running.Status = "in.progress";
  running.StartedTimeUTC = zc::Time::ParseRFC3339("2026-01-02T03:04:05Z").value();
  running.SyncProcessDurationSec = 0;
  EXPECT_EQ(json::Marshal(running), R"({"startedTimeUTC":"2026-01-02T03:04:05Z","status":"in.progress","syncProcessDurationSec":0})");
  EXPECT_EQ(json::Marshal(bp::LdapUser{}), R"({"dn":"","login":""})");
  EXPECT_EQ(json::Marshal(bp::LdapGroupInLdap{.Dn = "cn=g", .Member = {bp::LdapGroupMember{.Dn = "uid=a", .Login = "a"}}}),
            R"({"dn":"cn=g","member":[{"dn":"uid=a","login":"a"}]})");
  EXPECT_EQ(json::Marshal(bp::LdapSourceVmsUID{.Id = 4, .VmsUID = "vms-1"}), R"({"Id":4,"vmsUID":"vms-1"})");
}


TEST(V3Records, DomainOperations) {
  const std::string agent = R"("zrpAgent":{"branchName":"b","buildNumber":"1","planKey":"p","revisionNumber":"r"})";
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case zrp[] = {
      {"the least a VMS sends", "{" + agent + R"(,"version":"5"})", ""},
      {"no agent", R"({"version":"5"})",
       "validation error: branchName is a required field; buildNumber is a required field; planKey is a required field; "
       "revisionNumber is a required field"},
      {"known tunnel protocols", "{" + agent + R"(,"acceptZrpTunnelProtocol":["smux","yamux"]})", ""},
      {"an unknown tunnel protocol", "{" + agent + R"(,"acceptZrpTunnelProtocol":["yamux","tcp"]})",
       "validation error: acceptZrpTunnelProtocol[1] must be one of [yamux smux]"},
      {"a VMS without its product", "{" + agent + R"(,"vms":{"revisionNumber":"r","version":"v"}})",
       "validation error: productName is a required field"},
  };
  for (const auto& c : zrp) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rules<bp::GetZrpConnAddrBody>(c.body), c.want);
  }
  const Case place[] = {
      {"nothing", "{}", ""},
      {"null place", R"({"lat":null,"lng":null,"newName":""})", ""},
      {"north of the pole", R"({"lat":90.5})", "validation error: lat must be 90 or less"},
      {"west of the date line", R"({"lng":-180.01})", "validation error: lng must be -180 or greater"},
      {"name with a leading blank", R"({"newName":" Site"})", "validation error: newName must not start with a space"},
      {"name with a trailing blank", R"({"newName":"Site "})", "validation error: newName must not end with a space"},
  };
  for (const auto& c : place) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rules<bp::UpdateDomainByUserParams>(c.body), c.want);
  }
  EXPECT_EQ(Rules<bp::UpdateDomainBackupDepthParams>("{}"), "validation error: backupsMaxCount must be 1 or greater");
  EXPECT_EQ(Rules<bp::UpdateDomainBackupDepthParams>(R"({"backupsMaxCount":3})"), "");

  auto fields = json::Unmarshal<bp::DomainManagedFieldsParams>(R"({"domainManagedFields":[{"id":4,"value":"x"}]})");
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->DomainManagedFields.size(), 1u);
  EXPECT_EQ(fields->DomainManagedFields[0].Id, 4);
  auto quota = json::Unmarshal<bp::UpdateQuotaForDomainJSONRequestBody>(R"({"mmSize":null,"fixedSize":10})");
  ASSERT_TRUE(quota.has_value());
  EXPECT_FALSE(quota->MmSize.has_value());
  EXPECT_EQ(quota->FixedSize, 10);

  EXPECT_EQ(json::Marshal(bp::ZrpConnectAddr{}), R"({"connSecured":false})");
  EXPECT_EQ(json::Marshal(bp::ZrpConnectAddr{.ZrpTunnelProtocol = "yamux", .ConnAddr = "zrp:443", .PoolSize = 4}),
            R"({"zrpTunnelProtocol":"yamux","connAddr":"zrp:443","connSecured":false,"poolSize":4})");
  EXPECT_EQ(json::Marshal(bp::CameraUID{}), R"({"uid":""})");

  // Answers of the domain operations: empty members left out, the "always" ones written.
  EXPECT_EQ(json::Marshal(bp::DomainRegions{}), R"({"managedDomainsRegions":[],"remoteDomainsRegions":[]})");
  EXPECT_EQ(json::Marshal(bp::ZrpConnections{}), R"({"conns":[]})");
  EXPECT_EQ(json::Marshal(bp::ZrpConnections{.Conns = {bp::Conn{.NodeName = "n1"}}, .Status = "online"}),
            R"({"conns":[{"nodeName":"n1"}],"status":"online"})");
  EXPECT_EQ(json::Marshal(bp::VideoStoragePath{}), R"({"error_reason":""})");
  EXPECT_EQ(json::Marshal(bp::VideoStorageFreeSpace{.FreeSpaceLeftBytes = 18446744073709551615u}),
            R"({"freeSpaceLeftBytes":18446744073709551615})");
  EXPECT_EQ(json::Marshal(bp::SingleNodeManagedDomainResult{.DomainId = 3, .SiteId = {7, 8}}), R"({"domainId":3,"siteId":[7,8]})");
  EXPECT_EQ(json::Marshal(bp::ConnectDomainResult{}), "{}");
  EXPECT_EQ(json::Marshal(bp::DomainVMSVersion{.DomainId = 2, .VmsVersion = "5.1"}), R"({"domainId":2,"vmsVersion":"5.1"})");
}

}  // namespace
}  // namespace zc::v3
