// Records of API version 3 as the document gives them: the JSON keys of the answers (members left
// out when empty unless always written) and the field rules of the request bodies with their
// exact messages. The keys are a contract with the web and mobile clients.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/handler/v3/plates.h"
#include "cloud/util/validator/validator.h"
#include "common/json/record.h"

namespace zc::v3 {
namespace {

namespace bp = boilerplate;

// One validator serves the whole test program: the function-local static is built on the first
// call and later calls get the same object, so the rules are set up once and not once per table
// row. The two dereferences go through what NewV3 returns and then through what that holds.
const util::validator::Validation& V() {
  static auto v = util::validator::NewV3();
  return **v;
}

// Decodes a request body as the frame does and checks its rules: "" when it passes.
template <class T>
std::string Rules(std::string_view body) {
  // The braces give every member its empty value before decoding, so a member the body leaves out
  // reaches the rules as empty. That is the state the "is a required field" rows depend on.
  T rec{};
  // The prefix keeps the two kinds of failure apart. No expected text in the tables starts with
  // "decode: ", so a body that fails to decode can't pass for one that a rule turned down, and the
  // failing row shows the reason.
  if (auto err = json::UnmarshalInto(body, rec); err) return "decode: " + err.Message();
  auto err = V().Struct(rec);
  return err ? err.Message() : "";
}

// The answers are compared as whole strings, which pins the order of the keys and the absence of
// others as well as the names and values. Adding a member that is written when empty changes the
// expected texts of its record here and of the records that contain it.
TEST(V3Records, AnswersOfTheUserOperationsKeepTheirKeys) {
  // The notification settings are written as an empty object, while the user and the API settings,
  // which are not set here, leave no key behind.
  EXPECT_EQ(json::Marshal(bp::UserWithPermissions{}), R"({"userNotifySettings":{}})");
  // An unset time is not left out: it is written as the first instant of year 1. The two flags
  // enabled2FA and userSpecifiedPassword are written when false, but activatedTOTP is not; it
  // shows up further down, where it is true.
  EXPECT_EQ(json::Marshal(bp::User{}),
            R"({"createdTime":"0001-01-01T00:00:00Z","enabled2FA":false,"userSpecifiedPassword":false})");
  EXPECT_EQ(json::Marshal(bp::AllUsersItem{}), R"({"indicesLimit":0,"isBlocked":false})");
  // Of the members of a managed field, the value is the one left out when empty; the id, name,
  // required flag and type stay. The domain answers further down show the same record with its
  // value filled.
  EXPECT_EQ(json::Marshal(bp::DomainManagedField{}), R"({"id":0,"name":"","required":false,"type":""})");
  EXPECT_EQ(json::Marshal(bp::UserGroup{}), "{}");

  bp::UserWithPermissions me;
  me.MaxLogoutTTLLimit = 30;
  me.Permission = "jwt";
  me.TwoFactorAuthType = "email";
  // Designated initialisers must follow the order in which the record declares its members, so a
  // new member goes at its declared place in such a list and not at the end.
  me.User = bp::User{.ActivatedTOTP = true, .Email = "a@b.c", .EnabledTOTP = {"microsoft"}, .UserId = 5};
  me.UserNotifySettings = bp::NotifySettings{.NeedNotify = true, .NotifyBefore = 3};
  bp::UserAPISetting setting;
  // This member's key is operation_id, with an underscore, although the keys around it are in
  // camel case. Clients look for that exact spelling.
  setting.OperationId = "GetAllUsers";
  setting.Data = bp::UserAPISettingData{.Sorts = {bp::UserAPISettingsInner{.Key = "sort", .Value = "-id"}}};
  me.UserAPISettings = {setting};
  // The flag enabled2FA stays false although an authenticator app is listed in enabledTOTP:
  // encoding writes what the record holds and derives no member from another. Inside the API
  // setting, "data" comes before "operation_id".
  EXPECT_EQ(json::Marshal(me),
            R"({"maxLogoutTTLLimit":30,"permission":"jwt","twoFactorAuthType":"email","user":{"activatedTOTP":true,)"
            R"("createdTime":"0001-01-01T00:00:00Z","email":"a@b.c","enabled2FA":false,"enabledTOTP":["microsoft"],)"
            R"("userId":5,"userSpecifiedPassword":false},"userAPISettings":[{"data":{"sorts":[{"key":"sort","value":"-id"}]},)"
            R"("operation_id":"GetAllUsers"}],"userNotifySettings":{"needNotify":true,"notifyBefore":3}})");

  bp::UserGroup group{.Id = 2, .IsSupportGroup = true, .Members = {bp::Member{.Email = "m@x", .UserId = 9}}, .Name = "ops"};
  EXPECT_EQ(json::Marshal(group), R"({"id":2,"isSupportGroup":true,"members":[{"email":"m@x","userId":9}],"name":"ops"})");
  EXPECT_EQ(json::Marshal(bp::IdResult{.Id = 12}), R"({"id":12})");
  EXPECT_EQ(json::Marshal(bp::DownloadLink{.DownloadLink = "/f/1"}), R"({"downloadLink":"/f/1"})");
  // An answer without content is an empty JSON object, not null and not an empty text.
  EXPECT_EQ(json::Marshal(bp::SessionsDelete200JSONResponseBody{}), "{}");
}

// The expected messages are compared in full, so a changed wording, a renamed key or a second
// broken rule in a body fails its row.
TEST(V3Records, BodiesOfTheUserOperationsAndTheirRules) {
  struct Case {
    const char* name;
    // The record type is a template argument of Rules and can't be a value in the table. Each row
    // therefore wraps its own call, which lets one table cover many record types.
    std::function<std::string()> check;
    const char* want;  // "" when the body passes
  };
  // One character past the limit of 100, the shortest login that must fail. The row that uses it
  // captures it by reference, which holds because the rows run before this function returns.
  const std::string long_login(101, 'a');
  // Lists differ in what counts as missing. For sessionIDs an empty list passes while an absent or
  // null one is "required"; for userIds of the support group the empty list fails as well. The
  // rules also run on list elements: in the group change without an id the first element is valid
  // and the second is not, and the message names just "id", without an index. An empty phone
  // number passes, but 4915112345678 fails for want of its plus.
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
    // The trace adds the row's name to a failure message. The comparison below is the same source
    // line for the whole table, so without the name the row would have to be guessed from the
    // texts.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(), c.want);
  }
  // Members decode by their keys; an absent block flag unblocks.
  auto block = json::Unmarshal<bp::UpdateUserBlockStatusParams>("{}");
  // A fatal check, because the lines after it dereference the result; a body that failed to decode
  // has to end the test here.
  ASSERT_TRUE(block.has_value());
  EXPECT_FALSE(block->IsBlocked);
  // This body is a bare JSON array, not an object with a list in it. Its keys end in a capital
  // "ID" (groupID, userID), unlike userId in the user answers.
  auto pairs = json::Unmarshal<std::vector<bp::AddUserToGroupsParams>>(R"([{"groupID":2,"userID":7}])");
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ((*pairs)[0].GroupID, 2);
  EXPECT_EQ((*pairs)[0].UserID, 7);
}


TEST(V3Records, AccountOperations) {
  // Answers: the token pair in its order, empty members left out.
  EXPECT_EQ(json::Marshal(bp::AuthTokensResponse{.AccessToken = "a", .RefreshToken = "r"}),
            R"({"accessToken":"a","refreshToken":"r"})");
  // Both tokens are left out when empty, so a client tells a missing token by its missing key and
  // not by an empty string.
  EXPECT_EQ(json::Marshal(bp::AuthTokensResponse{}), "{}");
  EXPECT_EQ(json::Marshal(bp::SignUpResult{.Description = "confirm.email.required"}),
            R"({"description":"confirm.email.required"})");
  // The two members of this answer are independent: with just the flag set no empty description is
  // written, and in the check above no false flag is.
  EXPECT_EQ(json::Marshal(bp::SignUpResult{.NeedOTPCheck = true}), R"({"needOTPCheck":true})");
  EXPECT_EQ(json::Marshal(bp::NeedOTPCheckResponse{}), "{}");
  EXPECT_EQ(json::Marshal(bp::TotpQRCode{.QrCode = "otpauth://x"}), R"({"qrCode":"otpauth://x"})");

  // Login types: each configured way with its switch and its settings as members of their own.
  bp::LoginTypes types;
  types.LoginPassword = bp::LoginProperties{.Enabled = true};
  // The extra settings are given as tenant, then clientId, but the expected text has clientId,
  // enabled, tenant. They are merged with the declared switch and come out in key order, at the
  // same level and not under a key of their own.
  types.AzureOAuth = bp::LoginProperties{.Enabled = true, .AdditionalProperties = {{"tenant", "t1"}, {"clientId", "c1"}}};
  EXPECT_EQ(json::Marshal(types),
            R"({"azureOAuth":{"clientId":"c1","enabled":true,"tenant":"t1"},"loginPassword":{"enabled":true}})");
  // The reverse direction: "domain" is no declared member of the login properties, so it has to
  // land among the additional ones instead of being dropped.
  auto read = json::Unmarshal<bp::LoginTypes>(R"({"okta":{"enabled":false,"domain":"example.okta.com"}})");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->Okta.has_value());
  EXPECT_EQ(read->Okta->AdditionalProperties.at("domain"), "example.okta.com");
  // A login type that the body doesn't mention stays unset, which differs from one that is there
  // with its switch off, as okta is here.
  EXPECT_FALSE(read->Apple.has_value());

  // Bodies: members by their keys (another case fills them too), nullable members told apart.
  auto settings = json::Unmarshal<bp::UpdateSelfSettingsParams>(
      R"({"locale":"de","notifySettings":{"needNotify":true,"notifyBefore":2},"twoFactorAuth":{"otp":"123","twoFactorAuthState":true}})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->Locale, "de");
  // The body gives neither a time zone nor a logout time. Both must stay unset, so that code
  // reading the settings can tell "not given" from an empty or zero value.
  EXPECT_FALSE(settings->Timezone.has_value());
  EXPECT_FALSE(settings->InactiveLogoutTTLMin.has_value());
  ASSERT_TRUE(settings->NotifySettings.has_value());
  EXPECT_EQ(settings->NotifySettings->NotifyBefore, 2);
  ASSERT_TRUE(settings->TwoFactorAuth.has_value());
  EXPECT_TRUE(settings->TwoFactorAuth->TwoFactorAuthState);
  // The key is spelled "clientid" here and "clientId" in the password body below; both fill their
  // member.
  auto totp = json::Unmarshal<bp::TotpLoginVerifyParams>(R"({"clientid":"web","email":"a@b.c","totp":"654321"})");
  ASSERT_TRUE(totp.has_value());
  EXPECT_EQ(totp->ClientID, "web");
  EXPECT_FALSE(totp->ClientType.has_value());
  auto change = json::Unmarshal<bp::ChangePasswordParams>(R"({"clientId":"web","newPassword":"n"})");
  ASSERT_TRUE(change.has_value());
  // The old password may be absent and then stays unset instead of becoming an empty string, so
  // the two cases remain distinct after decoding.
  EXPECT_FALSE(change->OldPassword.has_value());
}


TEST(V3Records, LdapOperations) {
  // The middle piece uses the raw-string delimiter j because the search filter ends in a
  // parenthesis followed by a quote, and that pair would close a plain raw string too early. The
  // text must end in its closing brace, since the helper below cuts off the last character.
  const std::string good =
      R"({"adminName":"cn=admin","adminPass":"secret","ldapAttrDN":"dn","ldapAttrUserLogin":"uid",)"
      R"j("ldapServerNetworkName":"ldap.example","port":389,"searchBaseDN":"dc=example","searchFilter":"(objectClass=person)",)j"
      R"("sourceName":"main"})";
  // Replaces the closing brace with a comma, the extra members and a new brace. An extra member
  // may repeat a key that the good body already has, and the later one wins: with "port":0
  // appended, the body holds port 389 and then port 0, and the rules see 0.
  auto with = [&](std::string_view extra) { return good.substr(0, good.size() - 1) + "," + std::string(extra) + "}"; };
  EXPECT_EQ(Rules<bp::LdapSource>(good), "");
  // Two broken rules give one message, joined by "; " after a single prefix. A port of 0 is
  // reported against its lower bound and not as a missing field, and the empty filter likewise
  // against its minimum length.
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("port":0,"searchFilter":"")")),
            "validation error: port must be 1 or greater; searchFilter must be at least 1 character in length");
  // The rules reach into the nested schedule, but the message names just cronCode, without the
  // path that leads to it.
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("syncSchedule":{"cronCode":"","timezone":"Europe/Berlin"})")),
            "validation error: cronCode is a required field");
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("syncSchedule":{"cronCode":"0 3 * * *","timezone":"Europe/Berlin"})")), "");
  // A null schedule counts as none, so the rules of its members don't run.
  EXPECT_EQ(Rules<bp::LdapSource>(with(R"("syncSchedule":null)")), "");
  auto zone = Rules<bp::LdapSource>(with(R"("syncSchedule":{"cronCode":"0 3 * * *","timezone":"Mars/Olympus"})"));
  // Just a part of the message is compared for this rule, unlike in the other checks. The whole
  // text is printed when the part isn't found.
  EXPECT_NE(zone.find("failed on the 'timezone' tag"), std::string::npos) << zone;
  auto src = json::Unmarshal<bp::LdapSource>(good);
  ASSERT_TRUE(src.has_value());
  EXPECT_FALSE(src->ImportNonGroupLdapUsers.has_value());  // absent: counts as true

  // Here the import flag is written as false when nothing is set. In the source record decoded
  // above, the same flag can be absent. The two records don't share that behaviour although they
  // share the name.
  EXPECT_EQ(json::Marshal(bp::LdapSourceWithSyncInfo{}), R"({"importNonGroupLdapUsers":false})");
  EXPECT_EQ(json::Marshal(bp::LdapSyncInfo{}), "{}");
  bp::LdapSyncInfo running;
  running.Status = "in.progress";
  running.StartedTimeUTC = zc::Time::ParseRFC3339("2026-01-02T03:04:05Z").value();
  // An explicit zero is set on purpose: the expected text holds "syncProcessDurationSec":0,
  // whereas the untouched record above writes no such key. Zero seconds and no duration are
  // different answers.
  running.SyncProcessDurationSec = 0;
  EXPECT_EQ(json::Marshal(running), R"({"startedTimeUTC":"2026-01-02T03:04:05Z","status":"in.progress","syncProcessDurationSec":0})");
  EXPECT_EQ(json::Marshal(bp::LdapUser{}), R"({"dn":"","login":""})");
  EXPECT_EQ(json::Marshal(bp::LdapGroupInLdap{.Dn = "cn=g", .Member = {bp::LdapGroupMember{.Dn = "uid=a", .Login = "a"}}}),
            R"({"dn":"cn=g","member":[{"dn":"uid=a","login":"a"}]})");
  // The key is "Id" with a capital letter, where other records write "id". It is part of the
  // contract, so making it uniform would break clients that read it.
  EXPECT_EQ(json::Marshal(bp::LdapSourceVmsUID{.Id = 4, .VmsUID = "vms-1"}), R"({"Id":4,"vmsUID":"vms-1"})");
}


TEST(V3Records, DomainOperations) {
  // A bare member without the outer braces, so that each row can put it between its own braces and
  // add further members after it.
  const std::string agent = R"("zrpAgent":{"branchName":"b","buildNumber":"1","planKey":"p","revisionNumber":"r"})";
  struct Case {
    const char* name;
    // The body is an owning string because many rows are joined at run time. Within one table the
    // record type is the same for each row, so the loop names it and the rows carry just the data.
    std::string body;
    const char* want;
  };
  // When the agent is missing, the message lists its four members and not "zrpAgent" itself: the
  // rules run on the empty nested record. The version is not required, as the rows without it
  // pass. For a wrong protocol the message gives the zero-based position: in ["yamux","tcp"] the
  // second entry is reported as [1]. The allowed values appear in the rule's own order, yamux
  // before smux.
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
  // The coordinates may be null, and then their ranges are not checked. An empty name passes as
  // well, so the rules on leading and trailing spaces concern names that have text. The values
  // 90.5 and -180.01 lie just outside limits that are themselves allowed.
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
  // An absent count decodes as 0 and fails the lower bound, so the message speaks of "1 or
  // greater" and not of a required field.
  EXPECT_EQ(Rules<bp::UpdateDomainBackupDepthParams>("{}"), "validation error: backupsMaxCount must be 1 or greater");
  EXPECT_EQ(Rules<bp::UpdateDomainBackupDepthParams>(R"({"backupsMaxCount":3})"), "");

  auto fields = json::Unmarshal<bp::DomainManagedFieldsParams>(R"({"domainManagedFields":[{"id":4,"value":"x"}]})");
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->DomainManagedFields.size(), 1u);
  EXPECT_EQ(fields->DomainManagedFields[0].Id, 4);
  auto quota = json::Unmarshal<bp::UpdateQuotaForDomainJSONRequestBody>(R"({"mmSize":null,"fixedSize":10})");
  ASSERT_TRUE(quota.has_value());
  // Null leaves this size unset, while the other size in the same body is taken over.
  EXPECT_FALSE(quota->MmSize.has_value());
  EXPECT_EQ(quota->FixedSize, 10);

  EXPECT_EQ(json::Marshal(bp::ZrpConnectAddr{}), R"({"connSecured":false})");
  // The protocol comes first and connAddr follows, so the keys are not sorted by name here: they
  // follow the record. Moving a member there would change this text.
  EXPECT_EQ(json::Marshal(bp::ZrpConnectAddr{.ZrpTunnelProtocol = "yamux", .ConnAddr = "zrp:443", .PoolSize = 4}),
            R"({"zrpTunnelProtocol":"yamux","connAddr":"zrp:443","connSecured":false,"poolSize":4})");
  EXPECT_EQ(json::Marshal(bp::CameraUID{}), R"({"uid":""})");

  // Answers of the domain operations: empty members left out, the "always" ones written.
  EXPECT_EQ(json::Marshal(bp::DomainRegions{}), R"({"managedDomainsRegions":[],"remoteDomainsRegions":[]})");
  EXPECT_EQ(json::Marshal(bp::ZrpConnections{}), R"({"conns":[]})");
  EXPECT_EQ(json::Marshal(bp::ZrpConnections{.Conns = {bp::Conn{.NodeName = "n1"}}, .Status = "online"}),
            R"({"conns":[{"nodeName":"n1"}],"status":"online"})");
  // The reason is written even when it is empty, and its key has an underscore.
  EXPECT_EQ(json::Marshal(bp::VideoStoragePath{}), R"({"error_reason":""})");
  // The largest unsigned 64-bit number. It must come out digit for digit: a signed type would turn
  // it into -1, and a double would round it up to 18446744073709551616.
  EXPECT_EQ(json::Marshal(bp::VideoStorageFreeSpace{.FreeSpaceLeftBytes = 18446744073709551615u}),
            R"({"freeSpaceLeftBytes":18446744073709551615})");
  EXPECT_EQ(json::Marshal(bp::SingleNodeManagedDomainResult{.DomainId = 3, .SiteId = {7, 8}}), R"({"domainId":3,"siteId":[7,8]})");
  EXPECT_EQ(json::Marshal(bp::ConnectDomainResult{}), "{}");
  EXPECT_EQ(json::Marshal(bp::DomainVMSVersion{.DomainId = 2, .VmsVersion = "5.1"}), R"({"domainId":2,"vmsVersion":"5.1"})");
}

// The path, the ids of nodes and the ids of users or domains are separate members throughout these
// records, and the samples use different numbers for them so that a mix-up would show.
TEST(V3Records, RoleTreeAndPolicyAnswers) {
  // Members held by value are written even when empty; the rest only when set.
  const std::pair<std::string, std::string> empty[] = {
      {json::Marshal(bp::TreeRoleNode{}), R"({"domainOnly":false,"id":0,"name":""})"},
      {json::Marshal(bp::TreeUserNode{}), R"({"id":0,"name":""})"},
      {json::Marshal(bp::TreeDomainNode{}), R"({"id":0,"name":""})"},
      {json::Marshal(bp::PolicyExt{}), R"({"fromTime":"0001-01-01T00:00:00Z"})"},
      {json::Marshal(bp::UserNode{}), R"({"role":{},"user":{}})"},
      {json::Marshal(bp::UserNodeSubscription{}), R"({"eventTypes":{}})"},
      {json::Marshal(bp::UsersWithRolesPage{}), R"({"countInPage":0,"totalCount":0,"usersNodes":[]})"},
      {json::Marshal(bp::GlobalRole{}), "{}"},
      {json::Marshal(bp::NodesSearchResult{}), "{}"},
      {json::Marshal(bp::TreeDomainNodeWithUserDomainPermissions{}), "{}"},
      {json::Marshal(bp::DomainPermissions{}), "{}"},
  };
  // The rows have no names; a failure prints both texts, and these are enough to see which record
  // it was. A mismatch in one row doesn't stop the others.
  for (const auto& [got, want] : empty) EXPECT_EQ(got, want);

  // The permissions are given with FeatureAccess first and written with CameraAccess first: the
  // keys of a map come out sorted, so the order in which they are filled doesn't matter. The
  // domainOnly flag is not set here and still appears as false.
  bp::TreeRoleNode role{.Deprecated = true, .Id = 4, .Name = "guard", .Path = "1.2", .Permissions = {"viewCameras"},
                        .VmsPermissions = {{"FeatureAccess", "Archive"}, {"CameraAccess", "Live"}}, .VmsRoleName = "Guards"};
  // A child is written by the same rules as its parent, so it carries its own domainOnly flag but
  // no empty path, permission list or list of children.
  role.Children.push_back(bp::TreeRoleNode{.Id = 5, .Name = "night"});
  EXPECT_EQ(json::Marshal(role),
            R"({"children":[{"domainOnly":false,"id":5,"name":"night"}],"deprecated":true,"domainOnly":false,"id":4,)"
            R"("name":"guard","path":"1.2","permissions":["viewCameras"],)"
            R"("vmsPermissions":{"CameraAccess":"Live","FeatureAccess":"Archive"},"vmsRoleName":"Guards"})");
  // The node's id is 14 and the user's id is 102. In this sample the path 1.1.14 ends in the id of
  // the node, not in that of the user.
  bp::TreeUserNode user{.Id = 14, .Name = "ann", .Path = "1.1.14", .UserId = 102, .UserName = "Ann", .UserSurname = "Ant"};
  EXPECT_EQ(json::Marshal(user),
            R"({"id":14,"name":"ann","path":"1.1.14","userId":102,"userName":"Ann","userSurname":"Ant"})");

  bp::PolicyExt policy;
  policy.DomainNode = bp::TreeDomainNode{.DomainId = 201, .Id = 22, .Name = "north-1", .Path = "1.1.22"};
  // The half second is written back as ".5Z", with no padding to three digits. The end time below
  // has no fraction and gets none.
  policy.FromTime = zc::Time::ParseRFC3339("2023-11-14T22:13:20.5Z").value();
  policy.Id = 9;
  policy.RoleNode = bp::TreeRoleNode{.Id = 2, .Name = "operator"};
  // The end of a policy can be missing: the empty policy in the table above writes a start time of
  // year 1 but no toTime key at all.
  policy.ToTime = zc::Time::ParseRFC3339("2027-01-15T08:00:00Z").value();
  policy.UserNode = bp::TreeUserNode{.Id = 11, .Name = "Staff"};
  policy.VmsRoleNameOverride = "ops";
  EXPECT_EQ(json::Marshal(policy),
            R"({"domainNode":{"domainId":201,"id":22,"name":"north-1","path":"1.1.22"},)"
            R"("fromTime":"2023-11-14T22:13:20.5Z","id":9,"roleNode":{"domainOnly":false,"id":2,"name":"operator"},)"
            R"("toTime":"2027-01-15T08:00:00Z","userNode":{"id":11,"name":"Staff"},"vmsRoleNameOverride":"ops"})");

  bp::UserNode holder{.Name = "ann", .Role = bp::UserNodeRole{.Name = "guard"}, .Type = "user",
                      .User = bp::UserNodeUser{.Email = "ann@example.com", .Id = 102, .Title = "Ann"}};
  // Once a subscription is set, its event types are written even when no type is chosen, as the
  // table above shows. Of the event flags, just those that are true appear.
  holder.Subscription = bp::UserNodeSubscription{
      .Actual = "email", .Can = {"email", "sms"}, .EventTypes = bp::UserNodeSubscriptionEventTypes{.SubscribedOnDetectorAlarms = true}};
  EXPECT_EQ(json::Marshal(holder),
            R"({"name":"ann","role":{"name":"guard"},"subscription":{"actual":"email","can":["email","sms"],)"
            R"("eventTypes":{"subscribedOnDetectorAlarms":true}},"type":"user",)"
            R"("user":{"email":"ann@example.com","id":102,"title":"Ann"}})");

  bp::TreeDomainNodeWithUserDomainPermissions branch;
  branch.DomainNode = bp::TreeDomainNode{.Id = 1, .Name = "root"};
  // An empty permission record is assigned on purpose. It makes the key appear with {}, whereas a
  // node on which nothing was assigned leaves the key out. "No permissions" and "permissions not
  // given" are thus different answers.
  branch.UserDomainPermissions = bp::Permission{};
  bp::TreeDomainNodeWithUserDomainPermissions leaf;
  leaf.DomainData = bp::DomainNodeWithPermsDomainData{.Coords = bp::Coords{.Lng = 13.4}, .Type = "vms/on-site"};
  // The two flags differ in the case of their first letter in JSON: CanRequestRestartZrpClient
  // against canViewCameras. Clients depend on both spellings.
  leaf.UserDomainPermissions = bp::Permission{.CanRequestRestartZrpClient = true, .CanViewCameras = true};
  // The list takes a copy, so the leaf has to be complete before this line; later changes to it
  // would not reach the branch. The JSON key is "childs", while the role tree above uses
  // "children".
  branch.Childs.push_back(leaf);
  EXPECT_EQ(json::Marshal(branch),
            R"({"childs":[{"domainData":{"coords":{"lng":13.4},"type":"vms/on-site"},)"
            R"("userDomainPermissions":{"CanRequestRestartZrpClient":true,"canViewCameras":true}}],)"
            R"("domainNode":{"id":1,"name":"root"},"userDomainPermissions":{}})");

  EXPECT_EQ(json::Marshal(bp::NodesSearchResult{.DomainNodesList = {bp::DomainSearchListElement{.Id = 3, .Name = "n"}},
                                                .UserNodesList = {bp::UserSearchListElement{.UserId = 7}}}),
            R"({"domainNodesList":[{"id":3,"name":"n"}],"userNodesList":[{"userId":7}]})");
  // Here each kind of VMS permission maps to a list of names. In the role node above, the same key
  // maps to a single text, so the two shapes can't be exchanged.
  EXPECT_EQ(json::Marshal(bp::DomainPermissions{.RerozPermissions = {"rename"},
                                                .VmsPermissions = {{"FeatureAccess", {"Archive", "Export"}}}}),
            R"({"rerozPermissions":["rename"],"vmsPermissions":{"FeatureAccess":["Archive","Export"]}})");
  // This record is both an answer and a request body: the next test runs the field rules on the
  // same type. A change to its members therefore affects both directions.
  EXPECT_EQ(json::Marshal(bp::GlobalRole{.Id = 41, .IsLdapRole = true, .Name = "auditor", .Permissions = std::vector<std::string>{"viewDiagnostics"}, .Rank = 10}),
            R"({"id":41,"isLdapRole":true,"name":"auditor","permissions":["viewDiagnostics"],"rank":10})");
}

TEST(V3Records, RoleTreeAndPolicyBodies) {
  struct Case {
    const char* name;
    std::function<std::string()> check;
    const char* want;
  };
  // Each of these two texts is one character past its limit, 256 for role names and 200 for the
  // names of user nodes.
  const std::string long_name(257, 'r');
  const std::string long_node(201, 'n');
  // The hours run from 1 to 168, that is 7 times 24. A given 0 is reported as a missing field,
  // because the rule can't tell it from an absent number. The ids in the support body are not
  // required, as the row with nothing but hours passes. A role node may come without a name, while
  // a user group node with nothing but spaces for a name is refused as blank.
  const Case cases[] = {
      {"support for one hour", [] { return Rules<bp::CreateSupportPolicyParams>(R"({"domainId":1,"userId":2,"durationInHours":1})"); }, ""},
      {"support for a week", [] { return Rules<bp::CreateSupportPolicyParams>(R"({"durationInHours":168})"); }, ""},
      {"support without hours", [] { return Rules<bp::CreateSupportPolicyParams>(R"({"durationInHours":0})"); },
       "validation error: durationInHours is a required field"},
      {"support past a week", [] { return Rules<bp::CreateSupportPolicyParams>(R"({"durationInHours":169})"); },
       "validation error: durationInHours must be 168 or less"},
      {"global role", [] { return Rules<bp::GlobalRole>(R"({"name":"ops","permissions":["viewDiagnostics"]})"); }, ""},
      // An empty list is given, and too short; no list is none.
      {"global role without permissions", [] { return Rules<bp::GlobalRole>(R"({"name":"ops","permissions":[]})"); },
       "validation error: permissions must contain at least 1 item"},
      {"global role with no list of permissions", [] { return Rules<bp::GlobalRole>(R"({"name":"ops"})"); },
       "validation error: permissions is a required field"},
      {"global role name too long", [&] { return Rules<bp::GlobalRole>(R"({"name":")" + long_name + R"(","permissions":["x"]})"); },
       "validation error: name must be a maximum of 256 characters in length"},
      {"role without a name", [] { return Rules<bp::TreeRoleNodeParams>("{}"); }, ""},
      {"role name too long", [&] { return Rules<bp::TreeRoleNodeParams>(R"({"name":")" + long_name + R"("})"); },
       "validation error: name must be a maximum of 256 characters in length"},
      {"user group node", [] { return Rules<bp::CreateUserNodeParams>(R"({"name":"Night","parentId":1})"); }, ""},
      {"blank user group node", [] { return Rules<bp::CreateUserNodeParams>(R"({"name":"  ","parentId":1})"); },
       "validation error: name must not be blank"},
      {"user node renamed too long", [&] { return Rules<bp::UpdateUserNodeName>(R"({"name":")" + long_node + R"("})"); },
       "validation error: name must be a maximum of 200 characters in length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(), c.want);
  }

  // Absent and null stay absent; a given empty value is given.
  auto absent = json::Unmarshal<bp::TreeRoleNodeParams>(R"({"name":null,"permissions":null})");
  // The three checks after this one cover both ways of giving nothing: name and permissions are
  // null in the body, and vmsPermissions is not there at all.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->Name.has_value());
  EXPECT_FALSE(absent->Permissions.has_value());
  EXPECT_FALSE(absent->VmsPermissions.has_value());
  auto given = json::Unmarshal<bp::TreeRoleNodeParams>(
      R"({"name":"","permissions":[],"vmsPermissions":{"FeatureAccess":["Archive"]},"domainOnly":false})");
  ASSERT_TRUE(given.has_value());
  // The comparison is with a set optional that holds an empty text. An unset one would not be
  // equal, so this proves that the empty name arrived as a given value. The checks on the empty
  // list and the false flag work the same way.
  EXPECT_EQ(given->Name, std::optional<std::string>(""));
  EXPECT_EQ(given->Permissions, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  ASSERT_TRUE(given->VmsPermissions.has_value());
  EXPECT_EQ(given->VmsPermissions->at("FeatureAccess"), std::vector<std::string>{"Archive"});
  EXPECT_EQ(given->DomainOnly, std::optional<bool>(false));

  auto policies = json::Unmarshal<std::vector<bp::CreatePoliceParams>>(
      R"([{"domainNodeId":22,"roleNodeId":2,"userEmail":"ann@example.com"},{"domainNodeId":23,"roleNodeId":31,"userNodeId":15,"vmsRoleNameOverride":"x"}])");
  ASSERT_TRUE(policies.has_value());
  ASSERT_EQ(policies->size(), 2u);
  // The two entries name their user in different ways, the first by e-mail address and the second
  // by the id of a user node, and one request may mix them.
  EXPECT_EQ((*policies)[0].UserEmail, "ann@example.com");
  EXPECT_EQ((*policies)[1].UserNodeId, 15);
  auto assign = json::Unmarshal<bp::BulkAssignRolesForUserParams>(
      R"({"domainIds":[1,2],"name":"guard","user":{"email":"a@b.c"},"vmsNodes":["n1"],"vmsRoleName":"G"})");
  ASSERT_TRUE(assign.has_value());
  EXPECT_EQ(assign->User.Email, "a@b.c");
  EXPECT_EQ(assign->DomainIds, (std::vector<int64_t>{1, 2}));
  auto moved = json::Unmarshal<bp::MoveUserNodesTreeParams>(R"({"newParentId":11,"userNodeIds":[14,16]})");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->UserNodeIds, (std::vector<int64_t>{14, 16}));
  auto renamed = json::Unmarshal<bp::UpdateDomainNodeName>(R"({"name":null})");
  ASSERT_TRUE(renamed.has_value());
  // Null gives a plain empty text here. The member can't be unset, unlike the name in the role
  // body above, so for this operation null and "" look the same after decoding.
  EXPECT_EQ(renamed->Name, "");
  auto update = json::Unmarshal<bp::UpdateGlobalRoleParams>(R"({"id":41,"name":"a","permissions":["x"]})");
  ASSERT_TRUE(update.has_value());
  // An update that doesn't mention the flag leaves it unset, which keeps "not mentioned" apart
  // from a given false.
  EXPECT_FALSE(update->Deprecated.has_value());
}

TEST(V3Records, DomainAnswers) {
  // isService and isVisible are written when false, but isArchiveEncryptionPasswordSet is not: it
  // appears in the full example below, where it is true.
  EXPECT_EQ(json::Marshal(bp::Domain{}), R"({"createTime":"0001-01-01T00:00:00Z","isService":false,"isVisible":false})");
  EXPECT_EQ(json::Marshal(bp::PresentDomain{}), R"({"isSynced":false})");
  EXPECT_EQ(json::Marshal(bp::Permission{}), "{}");
  // A page for a user always carries its counts and its list, even when empty. The page of all
  // domains, checked below, drops all three and becomes {}.
  EXPECT_EQ(json::Marshal(bp::UserDomainsPage{}), R"({"countInPage":0,"domains":[],"totalCount":0})");
  EXPECT_EQ(json::Marshal(bp::DomainListWithGroups{}), R"({"domainGroups":[],"domains":[]})");
  EXPECT_EQ(json::Marshal(bp::DomainGroup{}), R"({"domainsCount":0,"offlineDomainsCount":0,"onlineDomainsCount":0})");
  EXPECT_EQ(json::Marshal(bp::AllDomainsPage{}), "{}");
  // The domain in this list uses the key create_time, while the domain record above uses
  // createTime. They are two records with different spellings of the same idea.
  EXPECT_EQ(json::Marshal(bp::ListDomainWithFields{}), R"({"domain":{"create_time":"0001-01-01T00:00:00Z"}})");

  bp::PresentDomain present;
  present.Domain = bp::Domain{.ClusterName = "c1", .CreateTime = zc::Time::ParseRFC3339("2023-11-14T22:13:20Z").value(), .DomainId = 201,
                              .IsArchiveEncryptionPasswordSet = true, .IsVisible = true, .Name = "North",
                              .SaleSystemId = "s-1", .Type = "vms/managed", .UserId = 101};
  present.DomainManagedFields = {bp::DomainManagedField{.Id = 1, .Name = "site", .Type = "string", .Value = "x"}};
  present.DomainNodeId = 22;
  present.IsSynced = true;
  // The flags whose keys start with a capital letter come before the others in the text, as
  // CanViewZrpClientUpdateStatus does before canBeDeleted. Flags that are false, such as the one
  // for viewing cameras, are left out.
  present.Permission = bp::Permission{.CanViewZrpClientUpdateStatus = true, .CanBeDeleted = true, .CanWebConfigurator = true};
  EXPECT_EQ(json::Marshal(present),
            R"({"domain":{"clusterName":"c1","createTime":"2023-11-14T22:13:20Z","domainId":201,)"
            R"("isArchiveEncryptionPasswordSet":true,"isService":false,"isVisible":true,"name":"North",)"
            R"("saleSystemId":"s-1","type":"vms/managed","userId":101},)"
            R"("domainManagedFields":[{"id":1,"name":"site","required":false,"type":"string","value":"x"}],)"
            R"("domainNodeId":22,"isSynced":true,)"
            R"("permission":{"CanViewZrpClientUpdateStatus":true,"canBeDeleted":true,"canWebConfigurator":true}})");
  bp::DomainListWithGroups groups;
  // The number of offline domains is not set here and is still written as 0, so the three counts
  // of a group are there together.
  groups.DomainGroups = {bp::DomainGroup{.DomainsCount = 3, .Id = 21, .Name = "North", .OnlineDomainsCount = 3, .Path = "1.21"}};
  groups.Domains = {bp::PresentDomain{}};
  EXPECT_EQ(json::Marshal(groups),
            R"({"domainGroups":[{"domainsCount":3,"id":21,"name":"North","offlineDomainsCount":0,"onlineDomainsCount":3,"path":"1.21"}],)"
            R"("domains":[{"isSynced":false}]})");
  // The page holds 1 domain while the total is 9. The record doesn't compare the two or derive one
  // from the other.
  EXPECT_EQ(json::Marshal(bp::AllDomainsPage{.Count = 1, .Domains = {bp::ListDomainWithFields{.Domain = bp::ListDomain{.Id = 5, .Name = "d"}}}, .Total = 9}),
            R"({"count":1,"domains":[{"domain":{"create_time":"0001-01-01T00:00:00Z","id":5,"name":"d"}}],"total":9})");
}

TEST(V3Records, DeviceSiteStreamingNotificationMediaAndBackupAnswers) {
  // Backups and backup tasks hold a real time and write year 1 when it is unset. The creation time
  // of a video device is a text and is left out when empty. The face change set has its two halves
  // set to empty records, which is why both appear as {}; a half that is not set leaves no key.
  const std::pair<std::string, std::string> empty[] = {
      {json::Marshal(bp::VideoDevice{}), R"({"isReset":false})"},
      {json::Marshal(bp::VideoDeviceTimeZones{}), R"({"currentTimeZone":{}})"},
      {json::Marshal(bp::FirmwareUpdatingLog{}), R"({"timestamp":""})"},  // the reader's zone: a text
      {json::Marshal(bp::DeviceLoginError{.Key = "device.blocked", .RepeatAfterMs = 3000}),
       R"({"key":"device.blocked","repeatAfterMs":3000})"},
      {json::Marshal(bp::Container{}),
       R"({"archiveEncrypted":false,"createdCamerasCount":0,"description":"","id":0,"name":"","status":"",)"
       R"("videoDevices":[],"vmsNodeName":""})"},
      {json::Marshal(bp::ContainerVideoDeviceParams{}), R"({"channels":[],"name":"","percentRecordsPerDay":0,"type":"","vms_uid":""})"},
      {json::Marshal(bp::StreamParams{}), R"({"bitrate":0,"codecName":"","detectors":[],"fps":0,"id":0,"resolution":""})"},
      {json::Marshal(bp::Detector{}), R"({"definition":"","id":0})"},
      {json::Marshal(bp::Resolution{}), R"({"definition":"","height":0,"id":0,"resolution":"","width":0})"},
      {json::Marshal(bp::Site{}), "{}"},
      {json::Marshal(bp::StreamingInfo{}), "{}"},
      {json::Marshal(bp::StreamInfo{}), "{}"},
      {json::Marshal(bp::NotificationSettings{.APNSTeamID = "T1"}), R"({"APNSTeamID":"T1"})"},
      {json::Marshal(bp::SharedLink{}), R"({"link":""})"},
      {json::Marshal(bp::ResultResponse{}), "{}"},
      {json::Marshal(bp::DomainBackup{}), R"({"create_time":"0001-01-01T00:00:00Z","isManual":false,"isNeedKeep":false})"},
      {json::Marshal(bp::DomainMakeBackupTask{}), R"({"create_time":"0001-01-01T00:00:00Z"})"},
      {json::Marshal(bp::DomainBackupRestoreTask{}), R"({"create_time":"0001-01-01T00:00:00Z"})"},
      {json::Marshal(bp::NodeBackup{}), R"({"create_time":"0001-01-01T00:00:00Z"})"},
      {json::Marshal(bp::DomainBackupSchedule{}), R"({"timezone":""})"},
      {json::Marshal(bp::FacesChangeset{.Faces = bp::FaceDescriptionChangeset{}, .Lists = bp::FaceListDescriptionChangeset{}}),
       R"({"faces":{},"lists":{}})"},
      {json::Marshal(bp::FaceDescription{}), R"({"additionalComment":"","comment":"","faceListId":"","id":"","imageURL":""})"},
      {json::Marshal(bp::FaceListDescription{}), R"({"description":"","id":"","name":"","score":0})"},
  };
  for (const auto& [got, want] : empty) EXPECT_EQ(got, want);

  // The creation time is a text and passes through unchanged, with its ".000" kept. A time value
  // would lose those zeros, as the policy times above suggest. The slashes in the address are not
  // escaped either.
  bp::VideoDevice device{.BindDomainId = 201, .CreateTime = "2026-01-02T03:04:05.000Z", .DeviceId = "A1B2C3D4E5F6",
                         .Id = 7, .Name = "gate", .Online = true,
                         .Perms = {"deviceRename", "deviceUnbind"}, .PtyURL = "//zrp.example/t/k/api/v1/bridge/pty",
                         .Shared = true, .Type = "bridge"};
  EXPECT_EQ(json::Marshal(device),
            R"({"bindDomainId":201,"createTime":"2026-01-02T03:04:05.000Z","deviceId":"A1B2C3D4E5F6","id":7,)"
            R"("isReset":false,"name":"gate","online":true,"perms":["deviceRename","deviceUnbind"],)"
            R"("ptyURL":"//zrp.example/t/k/api/v1/bridge/pty","shared":true,"type":"bridge"})");
  bp::Container container{.Id = 3, .Name = "c", .Status = "running", .VmsNodeName = "node-1"};
  // The error is left out of a container that has none, as the empty one in the table shows;
  // setting it adds the key with just the members that are filled.
  container.Error = bp::ContainerError{.Key = "container.failed"};
  // Three levels are nested here, and each writes its own fixed members: the stream gets an empty
  // list of detectors and an id of 0, and both the channel and the device get an empty vms_uid,
  // although none of these is set.
  container.VideoDevices.push_back(bp::ContainerVideoDeviceParams{
      .Channels = {bp::ContainerVideoDeviceChannelParams{
          .Name = "ch", .Streams = {bp::StreamParams{.Bitrate = 2.5, .CodecName = "H264", .Fps = 25, .Resolution = "1080p"}}}},
      .Name = "cam", .PercentRecordsPerDay = 100, .Type = "camera"});
  EXPECT_EQ(json::Marshal(container),
            R"({"archiveEncrypted":false,"createdCamerasCount":0,"description":"","error":{"key":"container.failed"},)"
            R"("id":3,"name":"c","status":"running","videoDevices":[{"channels":[{"name":"ch","streams":[{"bitrate":2.5,)"
            R"("codecName":"H264","detectors":[],"fps":25,"id":0,"resolution":"1080p"}],"vms_uid":""}],"name":"cam",)"
            R"("percentRecordsPerDay":100,"type":"camera","vms_uid":""}],"vmsNodeName":"node-1"})");
  // Just the half with the faces is set, so there is no "lists" key. The comment, additional
  // comment and image address are written empty, while the three name members appear because they
  // have text.
  EXPECT_EQ(json::Marshal(bp::FacesChangeset{.Faces = bp::FaceDescriptionChangeset{.Changed = {bp::FaceDescription{
                                                 .FaceListId = "l1", .FullName = "Ann Lee", .Id = "f1", .Name = "Ann", .SurName = "Lee"}}},
                                             .Version = "v7"}),
            R"({"faces":{"changed":[{"additionalComment":"","comment":"","faceListId":"l1","fullName":"Ann Lee","id":"f1",)"
            R"("imageURL":"","name":"Ann","surName":"Lee"}]},"version":"v7"})");
}

TEST(V3Records, DeviceContainerAndBackupBodies) {
  // Puts devices into the "added" list and keeps the other two lists empty but present, because a
  // missing list breaks a rule of its own and would add to the message under test.
  auto body = [](std::string_view added, std::string_view extra = "") {
    return std::string(R"({"domainId":5,"videoDevices":{"added":[)") + std::string(added) +
           R"(],"changed":[],"deleted":[]})" + std::string(extra) + "}";
  };
  // Wraps one stream in one channel of one device. The second argument replaces the name, the
  // recording share and the type together, so a row that changes one of them has to repeat the
  // other two, or it would break more rules than it means to.
  auto device = [](std::string_view stream, std::string_view device_extra = R"("name":"cam","percentRecordsPerDay":50,"type":"camera")") {
    return "{" + std::string(device_extra) + R"(,"channels":[{"name":"c","streams":[)" + std::string(stream) + "]}]}";
  };
  // A valid stream close to the edges: 50 is the highest frame rate allowed. A bitrate of 0.3 has
  // no exact binary form, and a plain remainder by 0.1 would not be zero, so the row that uses it
  // also shows that the step rule copes with rounding.
  const std::string good_stream = R"({"bitrate":0.3,"codecName":"H265","fps":50,"resolution":"720p"})";
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // An empty "added" list passes, yet an empty "channels" list is reported as required, so the
  // same word covers two different rules. The domain id is not required: the row with null lists
  // has none, and the message speaks of the list alone. A bitrate of 0 fails the lower bound, and
  // 0.15 is above it but between the steps 0.1 and 0.2, so it fails the step rule.
  const Case containers[] = {
      {"three empty lists", body(""), ""},
      {"a device", body(device(good_stream)), ""},
      {"the lists are missing", R"({"domainId":5,"videoDevices":{}})",
       "validation error: added is a required field; changed is a required field; deleted is a required field"},
      {"null lists", R"({"videoDevices":{"added":null,"changed":[],"deleted":[]}})", "validation error: added is a required field"},
      {"a device without channels", body(R"({"name":"cam","percentRecordsPerDay":50,"type":"camera","channels":[]})"),
       "validation error: channels is a required field"},
      {"a blank name", body(device(good_stream, R"("name":"  ","percentRecordsPerDay":50,"type":"camera")")),
       "validation error: name must not be blank"},
      {"an unknown type", body(device(good_stream, R"("name":"a","percentRecordsPerDay":50,"type":"radar")")),
       "validation error: type must be one of [camera nvr bridge quillet]"},
      {"no recording", body(device(good_stream, R"("name":"a","percentRecordsPerDay":0,"type":"nvr")")),
       "validation error: percentRecordsPerDay must be 1 or greater"},
      {"bitrate of 1000", body(device(R"({"bitrate":1000,"codecName":"MJPEG","fps":1,"resolution":"r"})")), ""},
      {"bitrate below a tenth", body(device(R"({"bitrate":0,"codecName":"H264","fps":1,"resolution":"r"})")),
       "validation error: bitrate must be 0.1 or greater"},
      {"bitrate between steps", body(device(R"({"bitrate":0.15,"codecName":"H264","fps":1,"resolution":"r"})")),
       "validation error: bitrate must be in increments of 0.1"},
      {"too fast", body(device(R"({"bitrate":1,"codecName":"H264","fps":51,"resolution":"r"})")),
       "validation error: fps must be 50 or less"},
      {"unknown codec", body(device(R"({"bitrate":1,"codecName":"VP9","fps":5,"resolution":"r"})")),
       "validation error: codecName must be one of [H264 H265 MJPEG]"},
  };
  for (const auto& c : containers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rules<bp::ModifyContainerVideoDevicesParams>(c.body), c.want);
  }

  // The interval runs from 2 hours to 8760, which is 365 times 24. The message writes the upper
  // limit with a comma, as 8,760. An absent interval is reported as required, whereas a given 1 is
  // reported against the lower limit.
  const Case schedules[] = {
      {"every night", R"({"cronCode":"0 3 * * *","intervalHours":24,"timezone":"Europe/Berlin"})", ""},
      {"nothing", "{}",
       "validation error: cronCode is a required field; intervalHours is a required field; timezone is a required field"},
      {"too often", R"({"cronCode":"0 3 * * *","intervalHours":1,"timezone":"UTC"})",
       "validation error: intervalHours must be 2 or greater"},
      {"spread over a year", R"({"cronCode":"0 3 * * *","intervalHours":8760,"timezone":"UTC"})", ""},
      {"spread over more than a year", R"({"cronCode":"0 3 * * *","intervalHours":8761,"timezone":"UTC"})",
       "validation error: intervalHours must be 8,760 or less"},
  };
  for (const auto& c : schedules) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rules<bp::DomainBackupSchedule>(c.body), c.want);
  }
  // Null passes as no new title; the length limit of 200 applies to a title that is given, as the
  // next check shows with 201 characters.
  EXPECT_EQ(Rules<bp::UpdateDomainBackupParams>(R"({"title":null})"), "");
  EXPECT_EQ(Rules<bp::UpdateDomainBackupParams>(R"({"title":")" + std::string(201, 't') + R"("})"),
            "validation error: title must be a maximum of 200 characters in length");
  // For the device name an empty text counts as missing, so it gets the message of a required
  // field and not one about length.
  EXPECT_EQ(Rules<bp::VideoDeviceNameParams>(R"({"name":""})"), "validation error: name is a required field");
  EXPECT_EQ(Rules<bp::VideoDeviceLoginPasswordParams>(R"({"deviceInnerId":3,"password":")" + std::string(201, 'p') + R"("})"),
            "validation error: password must be a maximum of 200 characters in length");

  auto login = json::Unmarshal<bp::AuthVideoDeviceParams>(
      R"({"checksum":"c","timestampIso":"t","nonce":"n","deviceInfo":{"macAddress":"a1:b2:c3:d4:e5:f6","serial":"s","type":"camera","licence":"l"}})");
  // From here on the bodies are just decoded and their rules are not run, so these checks say
  // which member a key fills and not whether the values would be accepted.
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->DeviceInfo.MacAddress, "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(login->DeviceInfo.Licence, "l");
  auto event = json::Unmarshal<bp::NotificationEventParams>(R"({"title":"t","content-available":1,"mutable-content":1,"eventData":{"camera":"gate"}})");
  ASSERT_TRUE(event.has_value());
  // The keys content-available and mutable-content contain hyphens, which no C++ member name can
  // have, so the link between key and member rests on the record's own table of names.
  EXPECT_EQ(event->ContentAvailable, 1);
  ASSERT_TRUE(event->EventData.has_value());
  auto no_data = json::Unmarshal<bp::NotificationEventParams>(R"({"eventData":null})");
  ASSERT_TRUE(no_data.has_value());
  // A null event payload leaves the member unset, the same as when it is not sent. The check
  // before this one shows that an object sets it.
  EXPECT_FALSE(no_data->EventData.has_value());
  auto link = json::Unmarshal<bp::CreateMMExportFileSharedLinkParams>(R"({"expiresAt":"2026-05-01T00:00:00Z","password":""})");
  ASSERT_TRUE(link.has_value());
  // An empty password arrives as a given value. Whoever handles the link can therefore distinguish
  // it from a body without a password.
  EXPECT_EQ(link->Password, std::optional<std::string>(""));
  auto site = json::Unmarshal<bp::UpdateDomainSiteParams>(R"({"address":null,"name":""})");
  ASSERT_TRUE(site.has_value());
  // Null and the empty text part ways within one body: the address stays unset, while the name is
  // set to an empty text.
  EXPECT_FALSE(site->Address.has_value());
  EXPECT_EQ(site->Name, std::optional<std::string>(""));
}


// A VMS server's change set is encoded straight from the rows: byte for byte the record the
// document gives (lists and numbers always there, their empty arrays left out), escapes and all.
TEST(RecordsTest, TheChangeSetIsEncodedAsItsRecord) {
  // Builds a number whose VMS id follows from its text, so "A1" gets "vms-A1". The comment and the
  // list id may be unset, which is not the same input as an empty text.
  auto number = [](std::string text, std::optional<std::string> comment, std::optional<std::string> list) {
    model::LPRNumber n;
    n.Number = std::move(text);
    // Reads the text back from the record, because the parameter was moved from on the line above
    // and no longer has a dependable value.
    n.VmsID = "vms-" + n.Number;
    n.Comment = std::move(comment);
    n.LPRListVmsID = std::move(list);
    return n;
  };
  model::LPRList list;
  // The angle brackets, the ampersand and the quotes here, and the line break and the accented
  // letter below, are characters on which two JSON writers may easily differ in their escaping.
  list.Name = "A <list> & \"q\"";
  list.Description = "d\n\u00e9";
  list.Score = 0.75;
  list.VmsID = "list-vms";
  appservices::lpr::LPRSyncStatus full;
  full.Version = *Time::ParseRFC3339("2031-02-03T04:05:06.789Z");
  full.ChangedLists = {list};
  full.RemovedLists = {list};
  // The first number has neither a comment nor a list, the second has both and needs escaping. The
  // removed number below has them set but empty, which must be encoded just like unset ones.
  full.ChangedNumbers = {number("A1", std::nullopt, std::nullopt), number("B<2>", "c, \"x\" & y", "list-vms")};
  full.RemovedNumbers = {number("", "", "")};
  appservices::lpr::LPRSyncStatus none;
  // Has a version but no changes, so both halves of the encoded record have to appear with nothing
  // in them.
  none.Version = full.Version;
  // Starts as a copy of the full set and loses its lists and its removed numbers. That leaves one
  // array filled in one half and the other half empty, where a misplaced comma or bracket would
  // show.
  appservices::lpr::LPRSyncStatus numbersOnly = full;
  numbersOnly.ChangedLists.clear();
  numbersOnly.RemovedLists.clear();
  numbersOnly.RemovedNumbers.clear();
  for (const auto* set : {&full, &none, &numbersOnly}) {
    bp::LprChangeset want;
    want.Version = set->Version;
    // Both halves are created before anything is added, even if the set has no changes: an unset
    // half would be left out of the text, and the pushes below would have nothing to write to.
    want.Lists.emplace();
    want.Numbers.emplace();
    for (const auto& l : set->ChangedLists) {
      want.Lists->Changed.push_back({.Description = l.Description, .Name = l.Name, .Score = l.Score, .VmsId = l.VmsID});
    }
    for (const auto& l : set->RemovedLists) {
      want.Lists->Removed.push_back({.Description = l.Description, .Name = l.Name, .Score = l.Score, .VmsId = l.VmsID});
    }
    // Turns a stored number into the record for the VMS. An unset comment or list id becomes an
    // empty text, so unset and empty end up the same in the expected JSON.
    auto vms = [](const model::LPRNumber& n) {
      return bp::LprNumberForVMS{.Comment = n.Comment.value_or(""), .LprListVmsId = n.LPRListVmsID.value_or(""),
                                 .Number = n.Number, .VmsId = n.VmsID};
    };
    for (const auto& n : set->ChangedNumbers) want.Numbers->Changed.push_back(vms(n));
    for (const auto& n : set->RemovedNumbers) want.Numbers->Removed.push_back(vms(n));
    // The encoder is handed its argument by move, and the set is reached through a pointer to
    // const, so a copy is made to be given away. The expected record was built from the set itself
    // and doesn't depend on that copy.
    auto copy = *set;
    // The general JSON writer supplies the expected text, so a change to the record's keys or to
    // the escaping has to be matched by the direct encoder, or this comparison fails.
    EXPECT_EQ(EncodeLPRChangeSet(std::move(copy)), json::Marshal(want));
  }
}

}  // namespace
}  // namespace zc::v3
