// Records of the customer directory's users (SCIM): getters, the input check, the patch body and
// the answers of list and configuration requests.
#include <gtest/gtest.h>

#include "cloud/model/integrations/brevik_scim.h"
#include "common/json/record.h"

namespace zc::model::brevik {
namespace {

TEST(BrevikUser, PhoneAndNameGetters) {
  User u;
  EXPECT_EQ(u.GetPhone(), "");
  EXPECT_EQ(u.GivenName(), "");
  EXPECT_EQ(u.MiddleName(), "");
  EXPECT_EQ(u.FamilyName(), "");
  u.PhoneNumbers = {{"+1", "work"}, {"+2", "mobile"}};
  EXPECT_EQ(u.GetPhone(), "+2");  // no "internal": the last one
  u.PhoneNumbers = {{"+1", "Internal"}, {"+2", "internal"}, {"+3", "internal"}};
  EXPECT_EQ(u.GetPhone(), "+2");  // the first exact "internal"
  u.Emails = {{"a@x", "External"}, {"b@x", "work"}};
  EXPECT_EQ(u.GetEmail(), "b@x");  // "External" is not "external"
  u.Name = UserName{.GivenName = "Ivan", .FamilyName = "Petrov", .MiddleName = "I"};
  EXPECT_EQ(u.GivenName(), "Ivan");
  EXPECT_EQ(u.MiddleName(), "I");
  EXPECT_EQ(u.FamilyName(), "Petrov");
}

TEST(BrevikUser, ValidateForInput) {
  User u;
  u.EnterpriseUser = EnterpriseUser{};
  EXPECT_EQ(u.ValidateForInput().Message(), "username is required");  // the user name first
  u.Username = "ivan";
  EXPECT_EQ(u.ValidateForInput().Message(), "employeeNumber is required");
  u.EnterpriseUser->EmployeeNumber = "42";
  EXPECT_FALSE(u.ValidateForInput());
  u.EnterpriseUser.reset();
  EXPECT_FALSE(u.ValidateForInput());  // no enterprise extension passes

  // A lastAccessDate from the directory is never kept; the rest of the extension stays.
  auto in = json::Unmarshal<User>(
      R"({"userName":"ivan","urn:brevik:pelgar:1.0:User":{"lastAccessDate":"2024-01-01","fosNodes":["a"],)"
      R"("unit":{"id":"u1","tbCode":"7"},"asManager":false}})");
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_TRUE(in->PelgarUser);
  EXPECT_EQ(in->PelgarUser->LastAccessDate, "2024-01-01");
  ASSERT_FALSE(in->ValidateForInput());
  EXPECT_EQ(in->JSON(),
            R"({"id":"","schemas":null,"userName":"ivan","active":false,)"
            R"("urn:brevik:pelgar:1.0:User":{"unit":{"id":"u1","tbCode":"7"},"fosNodes":["a"],"asManager":false}})");
}

TEST(BrevikUser, JSONForm) {
  User u;
  u.ID = "1";
  u.Schemas = {"urn:ietf:params:scim:schemas:core:2.0:User"};
  u.Username = "ivan";
  u.Active = false;
  EXPECT_EQ(u.JSON(),
            R"({"id":"1","schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"ivan","active":false})");
  u.Roles = {"r"};
  u.Title = "t";
  u.Name = UserName{.GivenName = "I"};
  u.Emails = {{"a@x", ""}};
  EXPECT_EQ(u.JSON(),
            R"({"id":"1","schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"ivan","title":"t",)"
            R"("name":{"givenName":"I"},"emails":[{"value":"a@x"}],"active":false,"roles":["r"]})");
  // Keys are read in any letter case; unknown keys are ignored.
  auto back = json::Unmarshal<User>(R"({"USERNAME":"x","Active":true,"other":1,"NAME":{"FAMILYNAME":"F"}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, "x");
  EXPECT_TRUE(back->Active);
  EXPECT_EQ(back->FamilyName(), "F");
}

TEST(BrevikUserStore, DecodeSetsTheIDFromTheUser) {
  UserStore row;
  row.UserID = 42;
  std::string data = R"({"id":"abc","userName":"ivan"})";
  row.Data.assign(data.begin(), data.end());
  auto u = DecodeJSONToExternalUser(row);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, "42");
  EXPECT_EQ(u->Username, "ivan");
  std::string bad = "[1]";
  row.Data.assign(bad.begin(), bad.end());
  EXPECT_FALSE(DecodeJSONToExternalUser(row));
}

TEST(BrevikPatchBody, Validate) {
  const std::string schema(kPatchOpSchema);
  struct Row {
    std::string body, want;
  } rows[] = {
      {R"({"schemas":[")" + schema + R"(","other"],"Operations":[{"op":"add"}]})", "invalid patch schema"},
      {R"({"schemas":["other"],"Operations":[{"op":"add"}]})", "invalid patch schema"},
      {R"({"Operations":[{"op":"add"}]})", "invalid patch schema"},
      {R"({"schemas":[")" + schema + R"("]})", "missing operations"},
      {R"({"schemas":[")" + schema + R"("],"Operations":[]})", "missing operations"},
      {R"({"schemas":[")" + schema + R"("],"operations":[{"op":"replace","path":"active","value":false}]})", ""},
  };
  for (const auto& row : rows) {
    auto b = DecodePatchBody(row.body);
    ASSERT_TRUE(b) << row.body;
    Error err = b->Validate();
    EXPECT_EQ(err ? err.Message() : "", row.want) << row.body;
  }
  auto b = DecodePatchBody(R"({"schemas":[")" + schema + R"("],"Operations":[{"op":"replace","path":"name","value":{"a":[1,2]}}]})");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Operations.size(), 1u);
  EXPECT_EQ(b->Operations[0].Op, "replace");
  EXPECT_EQ(b->Operations[0].RawPath, "name");
  EXPECT_EQ(b->Operations[0].Value.text, R"({"a":[1,2]})");
}

TEST(BrevikAnswers, ListAndConfigurationForms) {
  GetResponse<User> users;
  users.Schemas = {"urn:ietf:params:scim:api:messages:2.0:ListResponse"};
  EXPECT_EQ(ToJSON(users),
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":0,"Resources":[]})")
      << "an empty page's Resources are an empty array, which clients that page through iterate";
  users.StartIndex = 1;
  users.ItemsPerPage = 0;
  users.TotalResults = 1;
  users.Resources.push_back(User{.ID = "5", .Username = "u", .Active = true});
  EXPECT_EQ(ToJSON(users),
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":1,"startIndex":1,)"
            R"("itemsPerPage":0,"Resources":[{"id":"5","schemas":null,"userName":"u","active":true}]})");
  GetResponse<ListRolesItem> roles;
  roles.Resources.push_back({.ID = "r1", .DisplayName = "Operator", .Archive = true});
  EXPECT_EQ(ToJSON(roles),
            R"({"schemas":null,"totalResults":0,"Resources":[{"id":"r1","schemas":null,"displayName":"Operator","archive":true}]})");
  ServiceProviderConfigResp cfg;
  cfg.Patch.Supported = true;
  cfg.Filter = {.Supported = true, .MaxResults = 200};
  cfg.AuthenticationSchemes.push_back({"OAuth Bearer Token", "oauthbearertoken", "token"});
  EXPECT_EQ(ToJSON(cfg),
            R"({"schemas":null,"Patch":{"supported":true},"Bulk":{"supported":false},)"
            R"("Filter":{"supported":true,"maxResults":200},"ChangePassword":{"supported":false},)"
            R"("Sort":{"supported":false},"Etag":{"supported":false},)"
            R"("authenticationSchemes":[{"name":"OAuth Bearer Token","type":"oauthbearertoken","description":"token"}]})");
}

}  // namespace
}  // namespace zc::model::brevik
