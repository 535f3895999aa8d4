// The older layer's provisioning of brevik users: the patch cases of its rules through the one
// implementation both layers share, and this layer's own refusal to delete a user who has sessions.
#include "older_fixture.h"

namespace zc::appservices::user::testing {
namespace {

namespace brevik = model::brevik;

// Creates brevik users through the older layer, patches or deletes them, and reads them back. The
// patch test is a table: each row gets a user of its own from Rec and one operation, and either
// names part of the expected refusal or checks the patched user. The deletion test takes one user
// through a refusal, caused by a session that has already ended, and then through a deletion once
// the session row is gone.
class OlderBrevikTest : public OlderTest {
 protected:
  // Fills in the fields the patch rows work on: three e-mails to be replaced by one, a name to be
  // emptied, and the extension that must survive removal.
  brevik::User Rec(const std::string& name) {
    brevik::User u;
    u.Username = Unique(name);
    u.Emails = {{.Value = Unique(name + ".a"), .Type = "work"},
                {.Value = Unique(name), .Type = "external"},
                {.Value = Unique(name + ".b"), .Type = "home"}};
    u.Name = brevik::UserName{.GivenName = "Given", .FamilyName = "Family"};
    u.Active = true;
    u.PelgarUser = brevik::PelgarUser{.InsiderTypes = {"x"}};
    return u;
  }
  static brevik::PatchBody Patch(std::vector<brevik::Operation> ops) {
    return {.Schemas = {std::string(brevik::kPatchOpSchema)}, .Operations = std::move(ops)};
  }
  // The path stays unparsed and the value is JSON text, so a string needs its own quotes, as in
  // "x". A remove leaves the value empty.
  static brevik::Operation Op(std::string op, std::string path, std::string value = "") {
    return {.Op = std::move(op), .RawPath = std::move(path), .Value = {std::move(value)}};
  }
};

TEST_F(OlderBrevikTest, PatchCasesOfTheRules) {
  auto l = NewLayers();
  const std::string pelgar(brevik::kPelgarUserKey);
  struct Row {
    std::string name;
    brevik::Operation op;
    std::string error;  // a part of the refusal; empty: the patch goes through
    // Called twice for a patch that goes through, and never for a refused one, which is why those
    // rows may hold nullptr.
    std::function<void(const brevik::User&)> check;
  } rows[] = {
      {"add of a one-element list replaces the three e-mails",
       Op("add", "emails", R"([{"value":"new@example.com","type":"external"}])"), "",
       [](const brevik::User& u) {
         // An ASSERT inside a lambda leaves only the lambda, but that is enough to protect the
         // index on the next line.
         ASSERT_EQ(u.Emails.size(), 1u);
         EXPECT_EQ(u.Emails[0].Value, "new@example.com");
       }},
      {"remove of the pelgar extension itself leaves it", Op("remove", pelgar), "",
       [](const brevik::User& u) { EXPECT_TRUE(u.PelgarUser); }},
      {"remove of the pelgar last access date changes nothing", Op("remove", pelgar + ":lastAccessDate"), "",
       [](const brevik::User& u) { EXPECT_TRUE(u.PelgarUser); }},
      {"remove of the name leaves an empty name", Op("remove", "name"), "",
       [](const brevik::User& u) {
         // The name must still be present, with its given name changed from "Given" to empty.
         ASSERT_TRUE(u.Name);
         EXPECT_EQ(u.Name->GivenName, "");
       }},
      {"add on the pelgar extension itself", Op("add", pelgar, "{}"), "unknown path: " + pelgar, nullptr},
      {"remove of the user name", Op("remove", "userName"), "path userName is required can`t remove", nullptr},
      {"an operation in capitals", Op("Add", "title", R"("x")"), "unknown operation: Add", nullptr},
      {"roles with two names", Op("replace", "roles", R"(["a","b"])"), "value roles is too many", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto made = l.users->CreateUserForBrevik(*Ctx(), Rec("p"));
    ASSERT_TRUE(made) << made.error().Message();
    // The brevik id is the user's numeric id written as text.
    const int64_t id = std::stoll(made->ID);
    auto patched = l.users->PatchBrevikUser(*Ctx(), id, Patch({r.op}));
    if (!r.error.empty()) {
      ASSERT_FALSE(patched);
      EXPECT_NE(patched.error().Message().find(r.error), std::string::npos) << patched.error().Message();
      // Skips the checks below, where the empty function of a refused row would throw if called.
      continue;
    }
    ASSERT_TRUE(patched) << patched.error().Message();
    r.check(*patched);
    auto stored = l.users->GetBrevikUserByID(*Ctx(), id);
    ASSERT_TRUE(stored) << stored.error().Message();
    // The same check on the user read back shows that the patch was stored and not just returned.
    r.check(*stored);
  }
}

TEST_F(OlderBrevikTest, AUserWithAnySessionIsKept) {
  auto l = NewLayers();
  auto made = l.users->CreateUserForBrevik(*Ctx(), Rec("kept"));
  ASSERT_TRUE(made) << made.error().Message();
  const std::string id = made->ID;
  // Fetched from the newer layer because GenerateTokens takes that layer's user, not the brevik
  // record.
  auto user = l.newer.users->GetUserByID(*Ctx(), std::stoll(id));
  ASSERT_TRUE(user);
  // An ended session still keeps him.
  ASSERT_TRUE(l.newer.auth->GenerateTokens(*Ctx(), *user, "web-kept", "web", "10.0.0.1"));
  // Ends the session but leaves its row, and the row alone is what blocks the deletion.
  ASSERT_FALSE(l.newer.auth->FinishSession(*Ctx(), "web-kept", user->ID));
  auto refused = l.users->DeleteBrevikUser(*Ctx(), user->ID);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "forbidden");
  EXPECT_EQ(Text("SELECT (history_time IS NULL)::text FROM users WHERE id = " + id), "true");
  // Without any session row he goes, and his deletion is announced.
  Exec("DELETE FROM user_session WHERE user_id = " + id);
  ASSERT_FALSE(l.users->DeleteBrevikUser(*Ctx(), user->ID));
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM users WHERE id = " + id), "true");
  // Exactly one message after two attempts also shows that the refused one announced nothing.
  EXPECT_EQ(l.newer.published->On("reroz.user.delete").size(), 1u);
  EXPECT_EQ(l.newer.deleted->Settled(), (std::map<int64_t, int>{{user->ID, 1}}));
}

}  // namespace
}  // namespace zc::appservices::user::testing
