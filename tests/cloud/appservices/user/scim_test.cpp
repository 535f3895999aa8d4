// Users provisioned by the brevik edition's directory: create, replace, patch, delete, read and
// list, only on provisioned users and only under their own userName.
#include "app_fixture.h"
#include "cloud/services/user/service.h"

namespace zc::appservices::user::testing {
namespace {

namespace brevik = model::brevik;

class ScimTest : public AppTest {
 protected:
  std::string Count(const std::string& table, const std::string& where) {
    return Text("SELECT count(*)::text FROM " + table + " WHERE " + where);
  }
  brevik::User Rec(const std::string& name, std::vector<std::string> roles = {}) {
    brevik::User u;
    u.Username = Unique(name);
    u.Emails = {{.Value = Unique(name + ".other"), .Type = "work"}, {.Value = Unique(name), .Type = "external"}};
    u.Name = brevik::UserName{.GivenName = "Given", .FamilyName = "Family"};
    u.Active = true;
    u.Roles = std::move(roles);
    return u;
  }
  static brevik::PatchBody Patch(std::vector<brevik::Operation> ops) {
    return {.Schemas = {std::string(brevik::kPatchOpSchema)}, .Operations = std::move(ops)};
  }
  static brevik::Operation Op(std::string op, std::string path, std::string value = "") {
    return {.Op = std::move(op), .RawPath = std::move(path), .Value = {std::move(value)}};
  }
  // The group of a role named by the fixture (its name is "role <unique>").
  std::pair<std::string, int64_t> RoleGroup(const std::string& name) {
    int64_t group = MakeRoleGroup(name, {}, 5);
    return {Text("SELECT gr.name FROM global_roles gr JOIN user_groups ug ON ug.global_role_id = gr.id WHERE ug.id = " +
                 std::to_string(group)),
            group};
  }
};

TEST_F(ScimTest, CreateWithItsRulesAndRefusals) {
  auto in = NewInstance();
  auto [role, group] = RoleGroup("scim-role");
  auto rec = Rec("made", {role});
  rec.Active = false;
  auto made = in.app->CreateUserForBrevik(*Ctx(), rec);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = made->ID;
  EXPECT_EQ(Text("SELECT email || '|' || is_blocked::text || '|' || name FROM users WHERE id = " + id),
            rec.Emails[1].Value + "|true|Given");
  EXPECT_EQ(Text("SELECT string_agg(user_group_id::text, ',') FROM users_user_groups WHERE user_id = " + id), std::to_string(group));
  EXPECT_EQ(in.published->On("reroz.user.create").size(), 1u);
  EXPECT_FALSE(in.app->GetBrevikUserByID(*Ctx(), std::stoll(id))->Active);

  // The same userName again: refused as it stands, nothing changed.
  auto twice = in.app->CreateUserForBrevik(*Ctx(), rec);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), services::user::ErrBrevikUserAlreadyExists()));
  struct Row {
    std::string name;
    std::function<void(brevik::User&)> change;
    std::string text;
  } rows[] = {{"no e-mail", [](brevik::User& u) { u.Emails.clear(); }, "email is empty"},
              {"unknown role", [](brevik::User& u) { u.Roles = {"no such role"}; }, "failed get role by name"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto bad = Rec("bad");
    r.change(bad);
    auto res = in.app->CreateUserForBrevik(*Ctx(), bad);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(r.text), std::string::npos) << res.error().Message();
    EXPECT_EQ(Count("users_external", "external_id = '" + bad.Username + "'"), "0");
  }
  // A role no group carries: the user stays in the default group.
  auto lone = MakeRoleGroup("lone", {}, 1);
  Exec("UPDATE user_groups SET history_time = now() WHERE id = " + std::to_string(lone));
  auto loneRole = Text("SELECT gr.name FROM global_roles gr JOIN user_groups ug ON ug.global_role_id = gr.id WHERE ug.id = " +
                       std::to_string(lone));
  auto plain = in.app->CreateUserForBrevik(*Ctx(), Rec("plain", {loneRole}));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Count("users_user_groups", "user_id = " + plain->ID), "1");
}

TEST_F(ScimTest, ReplacePatchAndDeleteOnlyProvisionedUsersUnderTheirOwnName) {
  auto in = NewInstance();
  auto [role, group] = RoleGroup("replace-role");
  auto a = in.app->CreateUserForBrevik(*Ctx(), Rec("a")).value();
  auto b = in.app->CreateUserForBrevik(*Ctx(), Rec("b")).value();
  const int64_t aID = std::stoll(a.ID), bID = std::stoll(b.ID);
  auto admin = MakeUser("admin", "Right pass 1!");

  // A's record under B's userName: not found, B unchanged.
  auto stolen = a;
  stolen.Username = b.Username;
  EXPECT_EQ(StatusOf(in.app->UpdateBrevikUserAll(*Ctx(), aID, stolen).error()), 404);
  EXPECT_EQ(Text("SELECT external_id FROM users_external WHERE user_id = " + b.ID), b.Username);
  // A user the directory did not provision: not found, unchanged.
  EXPECT_EQ(StatusOf(in.app->UpdateBrevikUserAll(*Ctx(), admin.ID, a).error()), 404);
  EXPECT_EQ(StatusOf(in.app->PatchBrevikUser(*Ctx(), admin.ID, Patch({Op("replace", "title", "\"x\"")})).error()), 404);
  EXPECT_EQ(StatusOf(in.app->DeleteBrevikUser(*Ctx(), admin.ID)), 404);
  EXPECT_EQ(Count("users", "id = " + std::to_string(admin.ID) + " AND history_time IS NULL"), "1");

  // Replace with one role moves A into its group; with none, out of every group.
  auto withRole = a;
  withRole.Roles = {role};
  ASSERT_TRUE(in.app->UpdateBrevikUserAll(*Ctx(), aID, withRole));
  EXPECT_EQ(Text("SELECT string_agg(user_group_id::text, ',') FROM users_user_groups WHERE user_id = " + a.ID), std::to_string(group));
  ASSERT_TRUE(in.app->UpdateBrevikUserAll(*Ctx(), aID, a));
  EXPECT_EQ(Count("users_user_groups", "user_id = " + a.ID), "0");

  // Patches: a bad operation stores nothing.
  struct Row {
    std::string name;
    std::vector<brevik::Operation> ops;
    std::string text;
  } refused[] = {
      {"op in capitals", {Op("Add", "title", "\"t\"")}, "unknown operation: Add"},
      {"two roles", {Op("add", "roles", R"(["r1","r2"])")}, "value roles is too many"},
      {"remove userName", {Op("remove", "userName")}, "path userName is required can`t remove"},
      {"title then bad name field", {Op("replace", "title", "\"new\""), Op("add", "name.nick", "\"n\"")}, "unsupported name field: nick"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto res = in.app->PatchBrevikUser(*Ctx(), aID, Patch(r.ops));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(r.text), std::string::npos) << res.error().Message();
  }
  EXPECT_EQ(in.app->GetBrevikUserByID(*Ctx(), aID)->Title, "");
  auto patched = in.app->PatchBrevikUser(
      *Ctx(), aID,
      Patch({Op("remove", "no.such.path"), Op("add", std::string(brevik::kPelgarUserKey) + ":unit.tbCode", "\"TB-1\""),
             Op("replace", "name", R"({"givenName":"New"})")}));
  ASSERT_TRUE(patched) << patched.error().Message();
  auto read = in.app->GetBrevikUserByID(*Ctx(), aID).value();
  ASSERT_TRUE(read.PelgarUser && read.PelgarUser->Unit);
  EXPECT_EQ(read.PelgarUser->Unit->TbCode, "TB-1");
  EXPECT_EQ(Text("SELECT name FROM users WHERE id = " + a.ID), "New");

  // The list counts every provisioned row; delete announces the user's end.
  auto page = in.app->GetBrevikUsers(*Ctx(), {.FilterUserName = b.Username, .StartIndex = 1, .Count = 10});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->second, 1);
  ASSERT_EQ(page->first.size(), 1u);
  in.published->Clear();
  ASSERT_FALSE(in.app->DeleteBrevikUser(*Ctx(), bID));
  EXPECT_EQ(Count("users", "id = " + b.ID + " AND history_time IS NULL"), "0");
  EXPECT_EQ(in.published->On("reroz.user.delete").size(), 1u);
  EXPECT_EQ(StatusOf(in.app->DeleteBrevikUser(*Ctx(), bID)), 404);
  EXPECT_EQ(in.deleted->Settled(), (std::map<int64_t, int>{{bID, 1}}));
}

}  // namespace
}  // namespace zc::appservices::user::testing
