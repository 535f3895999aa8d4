// Users provisioned by the brevik edition's directory: create, replace, patch, delete, read and
// list, only on provisioned users and only under their own userName.
#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

#include <boost/json.hpp>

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
  // The directory's mistakes, refused as such (400), not as failures of the service.
  struct Row {
    std::string name;
    std::function<void(brevik::User&)> change;
    std::string text;
  } rows[] = {{"no e-mail", [](brevik::User& u) { u.Emails.clear(); }, "email is empty"},
              {"an e-mail of blanks", [](brevik::User& u) { u.Emails = {{.Value = "  ", .Type = "external"}}; }, "email is empty"},
              {"unknown role", [](brevik::User& u) { u.Roles = {"no such role"}; }, "failed get role by name"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto bad = Rec("bad");
    r.change(bad);
    auto res = in.app->CreateUserForBrevik(*Ctx(), bad);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(r.text), std::string::npos) << res.error().Message();
    EXPECT_EQ(StatusOf(res.error()), 400) << res.error().Message();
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

// What the users table cannot hold, or holds for another user already, is the directory's
// mistake: refused as such (400, 409), with nothing stored, where the insert or update failed
// inside the store (500) or a second account differed from the first only in letter case.
TEST_F(ScimTest, ValuesTheUserTableCannotHoldOrHoldsAlreadyAreRefused) {
  auto in = NewInstance();
  auto other = MakeUser("holder", "Right pass 1!");
  auto provisioned = in.app->CreateUserForBrevik(*Ctx(), [&] {
    auto r = Rec("phoned");
    r.PhoneNumbers = {{.Value = "+1555" + std::to_string(::getpid()) + "07", .Type = "internal"}};
    return r;
  }()).value();
  const std::string longText(101, 'x');
  struct Row {
    std::string name;
    std::function<void(brevik::User&)> change;
    int status;
    std::string text;
  } rows[] = {
      {"e-mail of another user", [&](brevik::User& u) { u.Emails[1].Value = other.Email; }, 409,
       "user with email " + other.Email + " already exists"},
      {"e-mail of another user in capitals",
       [&](brevik::User& u) {
         std::string upper = other.Email;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         u.Emails[1].Value = upper;
       },
       409, "already exists"},
      {"e-mail of another user between blanks", [&](brevik::User& u) { u.Emails[1].Value = "  " + other.Email + " "; }, 409,
       "user with email " + other.Email + " already exists"},
      {"phone of another user", [&](brevik::User& u) { u.PhoneNumbers = provisioned.PhoneNumbers; }, 409,
       "user with phone number " + provisioned.PhoneNumbers[0].Value + " already exists"},
      {"e-mail too long", [&](brevik::User& u) { u.Emails[1].Value = longText + "@example.com"; }, 400,
       "email is longer than 100 characters"},
      {"given name too long", [&](brevik::User& u) { u.Name->GivenName = longText; }, 400,
       "givenName is longer than 100 characters"},
      {"family name with NUL", [&](brevik::User& u) { u.Name->FamilyName = std::string("Fam\0ily", 7); }, 400,
       "familyName holds a NUL byte"},
      {"phone too long", [&](brevik::User& u) { u.PhoneNumbers = {{.Value = longText, .Type = "internal"}}; }, 400,
       "phone number is longer than 100 characters"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto bad = Rec("refused");
    r.change(bad);
    auto res = in.app->CreateUserForBrevik(*Ctx(), bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(StatusOf(res.error()), r.status) << res.error().Message();
    EXPECT_NE(res.error().Message().find(r.text), std::string::npos) << res.error().Message();
    EXPECT_EQ(Count("users_external", "external_id = '" + bad.Username + "'"), "0");
  }
  // A hundred characters of two bytes each fit the column.
  auto wide = Rec("wide");
  wide.Name->GivenName.clear();
  for (int i = 0; i < 100; ++i) wide.Name->GivenName += "\xd0\x96";
  ASSERT_TRUE(in.app->CreateUserForBrevik(*Ctx(), wide));

  // Replace and patch: another user's e-mail, a name too long; the user stays as he was.
  const int64_t id = std::stoll(provisioned.ID);
  auto stolen = provisioned;
  stolen.Emails = {{.Value = other.Email, .Type = "external"}};
  auto replaced = in.app->UpdateBrevikUserAll(*Ctx(), id, stolen);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(StatusOf(replaced.error()), 409) << replaced.error().Message();
  EXPECT_NE(replaced.error().Message().find("user with email " + other.Email + " already exists"), std::string::npos);
  auto patched = in.app->PatchBrevikUser(*Ctx(), id, Patch({Op("replace", "name.familyName", "\"" + longText + "\"")}));
  ASSERT_FALSE(patched);
  EXPECT_EQ(StatusOf(patched.error()), 400) << patched.error().Message();
  EXPECT_EQ(Text("SELECT email || '|' || coalesce(surname, '') FROM users WHERE id = " + provisioned.ID),
            provisioned.Emails[1].Value + "|Family");
}

// An e-mail sent between blanks on replace or patch is the e-mail without them, as on create:
// another user's is refused, and a new one is stored, and names the user's node, bare.
TEST_F(ScimTest, ReplaceAndPatchTakeTheEmailWithoutSurroundingBlanks) {
  auto in = NewInstance();
  auto other = MakeUser("blank-holder", "Right pass 1!");
  const std::string freshPut = Unique("fresh-put"), freshPatch = Unique("fresh-patch");
  struct Row {
    std::string name;
    bool patch;
    std::string sent;
    int status;  // 0: stored
    std::string stored;
  } rows[] = {
      {"replace with another user's e-mail between blanks", false, "  " + other.Email + " ", 409, ""},
      {"patch with another user's e-mail between blanks", true, " " + other.Email + "\t", 409, ""},
      {"replace with a new e-mail between blanks", false, " " + freshPut + "  ", 0, freshPut},
      {"patch with a new e-mail between blanks", true, "\t" + freshPatch + " ", 0, freshPatch},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto made = in.app->CreateUserForBrevik(*Ctx(), Rec("blanks")).value();
    const int64_t id = std::stoll(made.ID);
    const std::string before = made.Emails[1].Value;
    Result<brevik::User> res = [&] {
      if (r.patch) {
        boost::json::array emails{boost::json::object{{"value", r.sent}, {"type", "external"}}};
        return in.app->PatchBrevikUser(*Ctx(), id, Patch({Op("replace", "emails", boost::json::serialize(emails))}));
      }
      auto rec = made;
      rec.Emails = {{.Value = r.sent, .Type = "external"}};
      return in.app->UpdateBrevikUserAll(*Ctx(), id, rec);
    }();
    const std::string node = "SELECT un.name FROM user_nodes un WHERE un.user_id = " + made.ID + " AND un.history_time IS NULL";
    if (r.status) {
      ASSERT_FALSE(res);
      EXPECT_EQ(StatusOf(res.error()), r.status) << res.error().Message();
      EXPECT_EQ(Text("SELECT email FROM users WHERE id = " + made.ID), before);
      EXPECT_EQ(Count("users", "lower(trim(email)) = lower('" + other.Email + "') AND history_time IS NULL"), "1");
    } else {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(Text("SELECT email FROM users WHERE id = " + made.ID), r.stored);
      EXPECT_EQ(Text(node), r.stored);
    }
  }
}

// Creates of one user at once: one made it, each of the others was told the user exists.
void ExpectOneMadeTheOthersDuplicates(const std::vector<Error>& errs) {
  int made = 0;
  for (const auto& err : errs) {
    if (!err) {
      ++made;
      continue;
    }
    EXPECT_TRUE(Is(err, services::user::ErrBrevikUserAlreadyExists())) << err.Message();
  }
  EXPECT_EQ(made, 1);
}

// The directory's requests at once: patches of one user each land (none is lost, none fails on
// the other's write), and of creates under one userName one makes the user and the others are
// told it exists.
TEST_F(ScimTest, PatchesAndCreatesAtOnceLandOrAreToldTheUserExists) {
  auto in = NewInstance();
  auto other = NewInstance();
  const auto user = in.app->CreateUserForBrevik(*Ctx(), Rec("raced")).value();
  const int64_t id = std::stoll(user.ID);
  const std::string enterprise(brevik::kEnterpriseUserKey), pelgar(brevik::kPelgarUserKey);
  const std::vector<std::string> paths = {"title",
                                          "name.middleName",
                                          enterprise + ":organization",
                                          enterprise + ":employeeNumber",
                                          pelgar + ":unit.id",
                                          pelgar + ":unit.name",
                                          pelgar + ":functionalBlock.id",
                                          pelgar + ":functionalBlock.name"};
  const int n = static_cast<int>(paths.size());
  auto together = [&](const std::function<Error(int)>& attempt) { return AtOnce(n, attempt); };
  for (int round = 0; round < 3; ++round) {
    const std::string value = "v" + std::to_string(round);
    auto errs = together([&](int i) {
      auto& app = i % 2 ? *other.app : *in.app;
      auto r = app.PatchBrevikUser(*Ctx(), id, Patch({Op("replace", paths[i], "\"" + value + "\"")}));
      return r ? Error() : r.error();
    });
    for (int i = 0; i < n; ++i) EXPECT_FALSE(errs[i]) << paths[i] << ": " << errs[i].Message();
    auto read = in.app->GetBrevikUserByID(*Ctx(), id).value();
    EXPECT_EQ(read.Title, value);
    ASSERT_TRUE(read.Name && read.EnterpriseUser && read.PelgarUser && read.PelgarUser->Unit &&
                read.PelgarUser->FunctionalBlock);
    EXPECT_EQ(read.Name->MiddleName, value);
    EXPECT_EQ(read.EnterpriseUser->Organization, value);
    EXPECT_EQ(read.EnterpriseUser->EmployeeNumber, value);
    EXPECT_EQ(read.PelgarUser->Unit->ID, value);
    EXPECT_EQ(read.PelgarUser->Unit->Name, value);
    EXPECT_EQ(read.PelgarUser->FunctionalBlock->ID, value);
    EXPECT_EQ(read.PelgarUser->FunctionalBlock->Name, value);
  }

  const std::string userName = Unique("one-name");
  std::vector<std::string> emails;
  for (int i = 0; i < n; ++i) emails.push_back(Unique("one-name-mail"));
  auto errs = together([&](int i) {
    auto rec = Rec("one-name");
    rec.Username = userName;
    rec.Emails = {{.Value = emails[i], .Type = "external"}};
    auto& app = i % 2 ? *other.app : *in.app;
    auto r = app.CreateUserForBrevik(*Ctx(), rec);
    return r ? Error() : r.error();
  });
  ExpectOneMadeTheOthersDuplicates(errs);
  EXPECT_EQ(Count("users_external", "external_id = '" + userName + "'"), "1");
  std::string in_list;
  for (const auto& e : emails) in_list += (in_list.empty() ? "'" : ",'") + e + "'";
  EXPECT_EQ(Count("users", "email IN (" + in_list + ") AND history_time IS NULL"), "1");
}

// Creates at once of users with one phone number (each with a userName and e-mail of its own): one
// is made, and every other is told the number is taken (409), as a create after it is; the
// creates that passed the look before the first committed met the unique index instead.
TEST_F(ScimTest, CreatesAtOnceOnOnePhoneNumberMakeOneAndTheOthersAreConflicts) {
  auto in = NewInstance();
  auto other = NewInstance();
  const int n = 8;
  for (int round = 0; round < 3; ++round) {
    const std::string phone = "+1556" + std::to_string(::getpid()) + std::to_string(round);
    SCOPED_TRACE(phone);
    auto errs = AtOnce(n, [&](int i) {
      auto r = Rec("phone-race");
      r.PhoneNumbers = {{.Value = phone, .Type = "internal"}};
      auto& app = i % 2 ? *other.app : *in.app;
      auto made = app.CreateUserForBrevik(*Ctx(), r);
      return made ? Error() : made.error();
    });
    int made = 0;
    for (int i = 0; i < n; ++i) {
      if (!errs[i]) {
        ++made;
        continue;
      }
      EXPECT_EQ(StatusOf(errs[i]), 409) << errs[i].Message();
      EXPECT_NE(errs[i].Message().find("user with phone number " + phone + " already exists"), std::string::npos)
          << errs[i].Message();
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(Count("users", "phone_number = '" + phone + "' AND history_time IS NULL"), "1");
  }
}

// A userName is one name in any letter case: directories change the case of a name freely, and
// one that looks a user up by it before it creates him must find him, not make a second account.
TEST_F(ScimTest, AUserNameInAnotherLetterCaseIsTheSameUser) {
  auto in = NewInstance();
  auto other = NewInstance();
  auto rec = Rec("Dana");
  rec.Username = Unique("dana") + "@corp.example";
  auto first = in.app->CreateUserForBrevik(*Ctx(), rec);
  ASSERT_TRUE(first) << first.error().Message();
  std::string upper = rec.Username, mixed = rec.Username;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));

  for (const std::string& name : {upper, mixed, rec.Username}) {
    SCOPED_TRACE(name);
    auto again = Rec("dana-again");
    again.Username = name;
    auto twice = in.app->CreateUserForBrevik(*Ctx(), again);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(Is(twice.error(), services::user::ErrBrevikUserAlreadyExists())) << twice.error().Message();
    auto page = in.app->GetBrevikUsers(*Ctx(), {.FilterUserName = name, .StartIndex = 1, .Count = 10});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->second, 1);
    ASSERT_EQ(page->first.size(), 1u);
    EXPECT_EQ(page->first[0].ID, first->ID);
    EXPECT_EQ(page->first[0].Username, rec.Username);  // kept as written
  }
  EXPECT_EQ(Count("users_external", "lower(external_id) = lower('" + rec.Username + "')"), "1");

  // Creates at once, each in a letter case of its own: one is made, the others are duplicates.
  const std::string base = Unique("at-once") + "@corp.example";
  const int n = 6;
  auto errs = AtOnce(n, [&](int i) {
    auto r = Rec("at-once");
    r.Username = base;
    for (size_t k = 0; k < r.Username.size(); ++k) {
      if ((k + i) % (i + 2) == 0) r.Username[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(r.Username[k])));
    }
    auto& app = i % 2 ? *other.app : *in.app;
    auto made = app.CreateUserForBrevik(*Ctx(), r);
    return made ? Error() : made.error();
  });
  ExpectOneMadeTheOthersDuplicates(errs);
  EXPECT_EQ(Count("users_external", "lower(external_id) = lower('" + base + "')"), "1");
}

// A provisioned user whom another road deletes (his own account, an administrator, one by id or
// several) is gone for the directory: no read, list or count shows him, and provisioning his
// userName again, as written or in another letter case, makes him anew, where the deleted user's
// link kept the name and every create answered that the user exists, though no read or list
// showed him.
TEST_F(ScimTest, AUserDeletedByAnotherRoadMayBeProvisionedAgain) {
  auto in = NewInstance();
  const int64_t admins = MakeRoleGroup("scim-admins", {"editUsers", "deleteUsers", "blockUsers", "viewUsers"}, 100);
  auto admin = MakeUser("scim-admin", "Right pass 1!", {admins});
  struct Road {
    std::string name;
    std::function<Error(const model::User&)> remove;
  } roads[] = {
      {"his own account", [&](const model::User& u) { return in.app->DeleteUser(*Ctx(), u); }},
      {"an administrator, by id", [&](const model::User& u) { return in.app->DeleteUserByUserID(*Ctx(), admin, u.ID); }},
      {"an administrator, in a list", [&](const model::User& u) { return in.app->DeleteUsersByUserIDs(*Ctx(), admin, {u.ID}); }},
  };
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Every spelling of the name finds one user, or none.
  auto expectFound = [&](const std::string& name, const std::string& id) {
    for (const std::string& spelling : {name, upper(name)}) {
      SCOPED_TRACE("filter " + spelling);
      auto page = in.app->GetBrevikUsers(*Ctx(), {.FilterUserName = spelling, .StartIndex = 1, .Count = 10});
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(page->second, id.empty() ? 0 : 1);
      ASSERT_EQ(page->first.size(), id.empty() ? 0u : 1u);
      if (!id.empty()) EXPECT_EQ(page->first[0].ID, id);
    }
  };
  for (const auto& road : roads) {
    for (const bool sameCase : {true, false}) {
      SCOPED_TRACE(road.name + (sameCase ? ", again as written" : ", again in another case"));
      auto rec = Rec("again");
      auto first = in.app->CreateUserForBrevik(*Ctx(), rec);
      ASSERT_TRUE(first) << first.error().Message();
      const int64_t firstID = std::stoll(first->ID);
      auto stored = in.users->GetUserByID(*Ctx(), firstID);
      ASSERT_TRUE(stored) << stored.error().Message();
      ASSERT_FALSE(road.remove(*stored));
      EXPECT_EQ(StatusOf(in.app->GetBrevikUserByID(*Ctx(), firstID).error()), 404);
      expectFound(rec.Username, "");

      auto anew = rec;
      if (!sameCase) anew.Username = upper(rec.Username);
      auto again = in.app->CreateUserForBrevik(*Ctx(), anew);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_NE(again->ID, first->ID);
      auto read = in.app->GetBrevikUserByID(*Ctx(), std::stoll(again->ID));
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(read->Username, anew.Username);
      expectFound(rec.Username, again->ID);
      // The deleted user stays out of reach by his id.
      auto replaced = rec;
      replaced.ID = first->ID;
      auto put = in.app->UpdateBrevikUserAll(*Ctx(), firstID, replaced);
      ASSERT_FALSE(put);
      EXPECT_EQ(StatusOf(put.error()), 404);
      auto patched = in.app->PatchBrevikUser(*Ctx(), firstID, Patch({Op("replace", "title", "\"x\"")}));
      ASSERT_FALSE(patched);
      EXPECT_EQ(StatusOf(patched.error()), 404);
      EXPECT_EQ(StatusOf(in.app->DeleteBrevikUser(*Ctx(), firstID)), 404);
      // The name is the new user's, and a second create under it, in either case, is still refused.
      for (const std::string& name : {rec.Username, upper(rec.Username)}) {
        auto dup = rec;
        dup.Username = name;
        auto twice = in.app->CreateUserForBrevik(*Ctx(), dup);
        ASSERT_FALSE(twice);
        EXPECT_TRUE(Is(twice.error(), services::user::ErrBrevikUserAlreadyExists())) << twice.error().Message();
      }
      expectFound(rec.Username, again->ID);
    }
  }
}

}  // namespace
}  // namespace zc::appservices::user::testing
