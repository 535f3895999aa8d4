#include <gtest/gtest.h>

#include <chrono>

#include "cloud/model/user.h"
#include "cloud/util/timeutil.h"

namespace zc::model {
namespace {

using namespace std::chrono_literals;

Time At(std::string_view rfc3339) { return *zc::Time::ParseRFC3339(rfc3339); }

TEST(UserRecord, JSONFormPinnedFieldByField) {
  User u;
  u.ID = 42;
  u.Created = At("2024-03-05T07:08:09.12Z");
  u.Name = "Ann";
  u.Surname = std::string("Lee");
  u.Email = "ann@example.com";
  u.Locale = "en";
  u.Timezone = "Europe/Berlin";
  u.TwoFactorAuth = true;
  u.LdapSourceId = 3;
  u.UserSpecifiedPassword = true;
  // Never in JSON.
  u.Password = "hash";
  u.Salt = "salt";
  u.ZNPassword = "enc";
  u.ZNPasswordHash = "vmshash";
  u.OldPasswords = {"h1"};
  u.GoogleID = std::string("g-1");
  const std::string want =
      R"({"id":42,"created":"2024-03-05T07:08:09.12Z","name":"Ann","surname":{"String":"Lee","Valid":true},)"
      R"("middleName":{"String":"","Valid":false},"email":"ann@example.com","locale":"en",)"
      R"("time_zone":"Europe/Berlin","two_factor_auth":{"Bool":true,"Valid":true},)"
      R"("phone_number":{"String":"","Valid":false},"ldap_login":null,"ldap_source_id":3,"ldap_dn":null,)"
      R"("userSpecifiedPassword":true})";
  EXPECT_EQ(zc::json::Marshal(u), want);

  auto back = zc::json::Unmarshal<User>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Surname, u.Surname);
  EXPECT_EQ(back->TwoFactorAuth, u.TwoFactorAuth);
  EXPECT_EQ(back->LdapSourceId, u.LdapSourceId);
  EXPECT_EQ(back->Created, u.Created);
  EXPECT_TRUE(back->Password.empty());
  EXPECT_EQ(zc::json::Marshal(*back), want);

  // Secrets in the input are not taken over.
  auto injected = zc::json::Unmarshal<User>(R"({"Password":"x","Salt":"y","ZNPassword":"z"})");
  ASSERT_TRUE(injected);
  EXPECT_TRUE(injected->Password.empty());
  EXPECT_TRUE(injected->Salt.empty());
  EXPECT_TRUE(injected->ZNPassword.empty());
}

TEST(UserRecord, SessionCountsAndIdentityTests) {
  User u;
  EXPECT_FALSE(u.GetSessionCountByClientType("web"));
  u.SessionCountWeb = int64_t{3};
  EXPECT_EQ(u.GetSessionCountByClientType("web"), 3);
  EXPECT_FALSE(u.GetSessionCountByClientType("Web"));
  EXPECT_FALSE(u.GetSessionCountByClientType("mobile"));

  u.Email = "Ann@Example.com";
  EXPECT_TRUE(u.IsEmailEqual("ann@example.COM "));
  EXPECT_FALSE(u.IsEmailEqual("ann@example.org"));

  User apple;
  apple.AppleID = std::string("a");
  EXPECT_TRUE(apple.IsOAuthEnabled());
  EXPECT_FALSE(apple.IsSocialNetworkEnabled());
  User okta;
  okta.OktaID = std::string("o");
  EXPECT_TRUE(okta.IsOAuthEnabled());
  EXPECT_FALSE(okta.IsSocialNetworkEnabled());
  User vk;
  vk.VkID = std::string("v");
  EXPECT_TRUE(vk.IsSocialNetworkEnabled());

  User ldap;
  ldap.LdapLogin = "ops1";
  ldap.LdapSourceId = 0;
  EXPECT_FALSE(ldap.IsRerozLdapUser());
  ldap.LdapSourceId = 3;
  EXPECT_TRUE(ldap.IsRerozLdapUser());
  ldap.LdapLogin = "";
  EXPECT_FALSE(ldap.IsRerozLdapUser());

  User full;
  full.Name = "n";
  full.Password = "p";
  full.Salt = "s";
  full.Email = "e";
  full.Locale = "en";
  EXPECT_TRUE(full.IsPopulated());
  full.Salt.clear();
  EXPECT_FALSE(full.IsPopulated());

  User phone;
  EXPECT_FALSE(phone.IsPhoneExists());
  phone.PhoneNumber = std::string("+100");
  EXPECT_TRUE(phone.IsEqualPhoneNumber("+100"));
  EXPECT_FALSE(phone.IsEqualPhoneNumber("+100 "));
  EXPECT_FALSE(User{}.HasEmail());

  User active;
  EXPECT_EQ(active.LastActivityTimeUTCString(), "");
  active.LastActivityTime = At("2024-03-05T10:08:09.75+03:00");
  EXPECT_EQ(active.LastActivityTimeUTCString(), "2024-03-05T07:08:09Z");
}

TEST(UserRecord, PasswordHistoryKeepsEightNewestFirst) {
  User u;
  u.AddOldPassword("h1");
  ASSERT_EQ(u.OldPasswords.size(), 8u);
  EXPECT_EQ(u.OldPasswords[0], "h1");
  EXPECT_EQ(u.OldPasswords[1], "");
  for (int i = 2; i <= 9; ++i) u.AddOldPassword("h" + std::to_string(i));
  ASSERT_EQ(u.OldPasswords.size(), 8u);
  EXPECT_EQ(u.OldPasswords[0], "h9");
  EXPECT_EQ(u.OldPasswords[7], "h2");
  EXPECT_FALSE(u.IsPasswordUsed("h1"));
  EXPECT_TRUE(u.IsPasswordUsed("h5"));

  User stored;
  stored.OldPasswords = {"a", "b", "c"};
  stored.AddOldPassword("d");
  EXPECT_EQ(stored.OldPasswords, (std::vector<std::string>{"d", "a", "b"}));
}

TEST(UserRecord, OneTimeCodes) {
  auto otp = NewOTP(60);
  ASSERT_TRUE(otp);
  EXPECT_EQ(otp->Code.size(), 6u);
  EXPECT_TRUE(std::all_of(otp->Code.begin(), otp->Code.end(), ::isdigit));
  EXPECT_EQ(otp->SendCount, 0);
  EXPECT_EQ(otp->ExpireIntervalSec, 60);
  EXPECT_FALSE(otp->IsExpired());
  EXPECT_TRUE(otp->EqualTo(otp->Code));
  otp->IncSendCount();
  otp->ExpiresAt = zc::Time::Now() - 1s;
  EXPECT_TRUE(otp->IsExpired());
  ASSERT_FALSE(otp->GenAndSetNewCode());
  EXPECT_FALSE(otp->IsExpired());
  EXPECT_EQ(otp->GetSendCount(), 1);

  OTPVerifyStatus v;
  v.SetExpiredReason();
  EXPECT_TRUE(v.IsExpired());
  EXPECT_FALSE(v.IsWrongOTP());
  v.SetTooManyFailedAttempts();
  EXPECT_TRUE(v.IsTooManyFailedAttempts());
  OTPResendStatus r;
  EXPECT_FALSE(r.IsLimitReachedReason());
  r.SetLimitReachedReason();
  EXPECT_TRUE(r.IsLimitReachedReason());
}

TEST(UserRecord, LdapGroupsCannotBeRenamedOrMadeDefault) {
  UserGroup ldap;
  ldap.Name = "LDAP.1 - Sales";
  ldap.Type = "ldap";
  struct Case {
    std::string name;
    bool makeDefault;
    bool want;
  };
  for (const auto& c : {Case{"", false, true}, Case{"Other", false, false}, Case{"LDAP.1 - Sales", true, false},
                        Case{"LDAP.1 - Sales", false, true}}) {
    UserGroupUpdateParams p;
    p.Name = c.name;
    p.IsDefaultGroup = c.makeDefault;
    EXPECT_EQ(IsCanUpdate(&ldap, p), c.want) << c.name << " " << c.makeDefault;
  }
  UserGroup plain;
  UserGroupUpdateParams rename;
  rename.Name = "x";
  rename.IsDefaultGroup = true;
  EXPECT_TRUE(IsCanUpdate(&plain, rename));
  EXPECT_TRUE(IsCanUpdate(nullptr, rename));
  EXPECT_FALSE(IsLdapGroup(nullptr));
}

TEST(UserRecord, TokenExpiryIsStrictlyAfterTTL) {
  TokenConfirm t;
  t.TTL = std::chrono::nanoseconds(1h).count();
  const auto now = util::TimeMachineTimeNow();
  t.Created = now - 1h + 1s;
  EXPECT_FALSE(t.IsExpired());
  t.Created = now - 1h - 1ns;
  EXPECT_TRUE(t.IsExpired());

  // At the very instant Created + TTL the token still holds; one nanosecond later it has expired.
  t.Created = *Time::ParseRFC3339("2024-03-05T07:08:09.5Z");
  const Time end = t.Created + 1h;
  EXPECT_FALSE(t.IsExpiredAt(end - 1ns));
  EXPECT_FALSE(t.IsExpiredAt(end));
  EXPECT_TRUE(t.IsExpiredAt(end + 1ns));
  // A token of the zero time with a TTL near the limit of a duration stays within the range.
  t.Created = Time{};
  t.TTL = INT64_MAX;
  EXPECT_FALSE(t.IsExpiredAt(Time{} + std::chrono::nanoseconds(INT64_MAX)));
  EXPECT_TRUE(t.IsExpiredAt(Time::Max()));
}

TEST(UserRecord, SavedListSettingsColumn) {
  UserPreDefinedAPIData d;
  EXPECT_EQ(d.Scan(std::any()).Message(), "type assertion to []byte failed");
  EXPECT_EQ(d.Scan(std::any(42)).Message(), "type assertion to []byte failed");
  EXPECT_TRUE(d.Scan(std::any(std::string("{bad"))));
  ASSERT_FALSE(d.Scan(std::any(std::string(R"({"sorts":[{"key":"name","value":"asc"}]})"))));
  EXPECT_EQ(d.Sorts, (std::vector<Param>{{"name", "asc"}}));
  EXPECT_EQ(*d.Value(), R"({"sorts":[{"key":"name","value":"asc"}]})");
  EXPECT_EQ(*UserPreDefinedAPIData{}.Value(), "{}");

  auto s = NewUserPredefinedAPISetting(7, "listUsers", {}, {{"k", "v"}}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, 0);
  EXPECT_EQ(UserPredefinedAPISetting::Columns(),
            (std::vector<std::string>{"id", "user_id", "operation_id", "data", "create_time"}));
  EXPECT_EQ(UserTOTP::Columns().size(), 5u);
}

TEST(UserRecord, SecondFactorSecretsStayOutOfJSON) {
  UserTOTP t;
  t.ID = 1;
  t.UserID = 2;
  t.Secret = "JBSWY3DPEHPK3PXP";
  t.Enabled = true;
  t.CreateTime = At("2024-01-01T00:00:00Z");
  EXPECT_EQ(zc::json::Marshal(t), R"({"id":1,"userId":2,"enabled":true,"createTime":"2024-01-01T00:00:00Z"})");
  UserSession s;
  s.ID = 3;
  s.RefreshToken = "secret-refresh";
  s.ClientType = "web";
  EXPECT_EQ(zc::json::Marshal(s).find("secret-refresh"), std::string::npos);
}

TEST(UserRecord, CreationEmailAndPermissionAnswer) {
  UserCreateInternalParams p;
  p.Email = "  Ann@Example.COM ";
  EXPECT_EQ(p.GetEmail(), "ann@example.com");
  p.SetIsEmailCaseSensitive(true);
  EXPECT_EQ(p.GetEmail(), "Ann@Example.COM");

  globalroles::UserPermissionResponse fromRoles;
  fromRoles.CanChangePassword = true;
  User ldap;
  ldap.LdapSourceId = 3;
  ldap.LdapLogin = "ops1";
  EXPECT_FALSE(UserPermissionResponseFromRoleAndUser(fromRoles, ldap)->CanChangePassword);
  User revedu;
  revedu.ReveDUID = std::string("r1");
  EXPECT_FALSE(UserPermissionResponseFromRoleAndUser(fromRoles, revedu)->CanChangePassword);
  EXPECT_TRUE(UserPermissionResponseFromRoleAndUser(fromRoles, User{})->CanChangePassword);
}

TEST(UserRecord, NotifySettingsZone) {
  UserNotifySettings s;
  s.Timezone = "Europe/Berlin";
  EXPECT_TRUE(s.GetTimezoneLocation());
  s.Timezone = "Mars/Olympus";
  auto bad = s.GetTimezoneLocation();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed parse timezone with error: ")) << bad.error().Message();
}

}  // namespace
}  // namespace zc::model
