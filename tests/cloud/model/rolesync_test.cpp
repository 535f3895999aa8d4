#include <gtest/gtest.h>

#include "cloud/model/rolesync.h"

namespace zc::model {
namespace {

TEST(RoleSyncAudits, AppendOperations) {
  RoleSyncAudits list;
  EXPECT_TRUE(list.GetAuditIDs().empty());
  const Time t = *zc::Time::ParseRFC3339("2024-01-01T00:00:00Z");
  domainroles::VMSRoleName role{.ID = 8, .DomainID = 2, .Name = "Operators"};

  list.AddActiveRoleAudit(t, 2, 0, role);
  list.AddActiveRoleAudit(t, 2, 5, role);
  EXPECT_FALSE(list[0]->RerozRoleID);
  EXPECT_EQ(list[1]->RerozRoleID, 5);
  EXPECT_EQ(list[1]->Type, "role");
  EXPECT_EQ(list[1]->RoleName, "Operators");
  EXPECT_TRUE(list[1]->IsActive);

  User ldap;
  ldap.ID = 4;
  ldap.Email = "ops@example.com";
  ldap.LdapSourceId = 3;
  ldap.LdapLogin = "ops1";
  ldap.ZNPassword = "enc";
  list.AddActiveUserAudit(t, 2, ldap);
  EXPECT_EQ(list[2]->UserName, "ops1");
  EXPECT_EQ(list[2]->UserLogin, "ops1");
  EXPECT_EQ(list[2]->UserPassword, "enc");
  EXPECT_EQ(list[2]->ZNPasswordHash, "");
  ldap.LdapSourceId = 0;
  list.AddActiveUserAudit(t, 2, ldap);
  EXPECT_EQ(list[3]->UserLogin, "ops@example.com");

  list.AddInactiveUserRoleAudit(t, 2, 4, role);
  EXPECT_EQ(list[4]->Type, "user_role");
  EXPECT_EQ(list[4]->RoleID, 8);
  EXPECT_FALSE(list[4]->RoleName);
  EXPECT_FALSE(list[4]->IsActive);
  list.AddInactiveUserAudit(t, 2, 4);
  list.AddActiveUserRoleAudit(t, 2, 4, role);
  EXPECT_EQ(list.Len(), 7);
  list[6]->ID = 99;
  EXPECT_EQ(list.GetAuditIDs(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 99}));
}

TEST(VMSAccessValues, FromDomainRolePermissions) {
  auto only = NewVMSAccessValuesFromDomainVMSPerms({{"DefaultCameraAccess", "CAMERA_ACCESS_FULL"}});
  EXPECT_EQ(zc::json::Marshal(only),
            R"({"defaultCameraAccess":"CAMERA_ACCESS_FULL","featureAccess":null,"userRightsSetupAccess":""})");
  auto empty = NewVMSAccessValuesFromDomainVMSPerms({});
  EXPECT_EQ(zc::json::Marshal(empty), R"({"featureAccess":null,"userRightsSetupAccess":""})");

  auto many = NewVMSAccessValuesFromDomainVMSPerms({{"FeatureAccess1", "FEATURE_ACCESS_A"},
                                                    {"FeatureAccess2", "FEATURE_ACCESS_B"},
                                                    {"AlertAccess", std::nullopt},
                                                    {"defaultcameraaccess", "ignored"},
                                                    {"Unknown", "x"}});
  std::sort(many.FeatureAccess.begin(), many.FeatureAccess.end());
  EXPECT_EQ(many.FeatureAccess, (std::vector<std::string>{"FEATURE_ACCESS_A", "FEATURE_ACCESS_B"}));
  EXPECT_EQ(many.DefaultCameraAccess, "");
  EXPECT_EQ(many.AlertAccess, "");
}

TEST(UserRolesDiffs, LdapSourcesTextAndJSON) {
  UserRolesDiffs d;
  EXPECT_EQ(d.String(), "");
  EXPECT_EQ(d.GetLdapConfig(1), nullptr);

  LdapSource src;
  src.ID = 1;
  src.AdminPass = "plain";
  src.AdminPassEncrypted = "cipher";
  d.AddLdapConfig(1, src);
  ASSERT_TRUE(d.GetLdapConfig(1));
  EXPECT_EQ(d.GetLdapConfig(1)->AdminPass, "plain");

  d.Users.push_back(UserDiff{.ID = 4, .Name = "Ann", .Login = "ann", .Email = "a@x", .Password = "pw", .IsActive = true});
  d.Roles.push_back(RoleDiff{.ID = 8, .Name = "Ops", .IsActive = true, .RerozRoleID = 2});
  d.Roles.push_back(RoleDiff{.ID = 9,
                             .Name = "Sec",
                             .VMSPermissions = std::make_shared<VMSAccessValues>(VMSAccessValues{
                                 .AlertAccess = "A", .FeatureAccess = {"F1", "F2"}, .UserRightsSetupAccess = "U"})});
  d.UserRoles.push_back(UserRoleDiff{.UserID = 4, .IsActive = true});
  d.UserRolesDeleted.push_back(UserRoleDiff{.UserID = 5, .RoleID = 8});
  EXPECT_EQ(d.String(),
            "------------users------------|user: ann, email: a@x, id: 4, active: true|"
            "------------roles------------|role: Ops, id: 8, active: true, vms perms: <nil>|"
            "------------roles------------|role: Sec, id: 9, active: false, vms perms: &{A     [F1 F2]    U }|"
            "------------user roles------------|role id: 0, user id: 4, active: true|"
            "------------user roles deleted------------|role id: 8, user id: 5, active: false|");

  // The VMS reads the plain password of the directory it binds to; the encrypted form stays home.
  const std::string json = zc::json::Marshal(d);
  EXPECT_NE(json.find(R"("LdapSources":{"1":{"id":1,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("adminPass":"plain")"), std::string::npos);
  EXPECT_EQ(json.find("cipher"), std::string::npos);
  EXPECT_NE(json.find(R"("userRoles":[{"userId":4,"roleId":null,"isActive":true}])"), std::string::npos);

  Sync s;
  s.Diffs = d;
  s.Timestamp.T = *zc::Time::ParseRFC3339("2024-01-02T03:04:05Z");
  auto sj = zc::json::Marshal(s);
  EXPECT_NE(sj.find(R"("timestamp":"20240102T030405")"), std::string::npos) << sj;
  auto back = zc::json::Unmarshal<Sync>(sj);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(zc::json::Marshal(*back), sj);
}

}  // namespace
}  // namespace zc::model
