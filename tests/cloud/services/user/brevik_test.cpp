// Brevik-edition users provisioned over SCIM, on PostgreSQL.
#include <gmock/gmock.h>

#include "cloud/errors/entity.h"
#include "user_fixture.h"

namespace zc::services::user::testing {
namespace {

namespace brevik = zc::model::brevik;

// Record builds what a SCIM client would send; Load reads the user back, so the checks see what
// was stored and not just what a call returned.
class BrevikUsersTest : public UserServiceTest {
 protected:
  // The internal phone stands second on purpose of the later check: the user gets +7200, so the
  // type decides and not the position. The name parts are given name, family name, middle name.
  static brevik::User Record(std::string userName, std::vector<brevik::TypeValue> emails, bool active = true) {
    brevik::User r;
    r.Schemas = {"urn:ietf:params:scim:schemas:core:2.0:User"};
    r.Username = std::move(userName);
    r.Emails = std::move(emails);
    r.Active = active;
    r.Name = brevik::UserName{"Ivan", "Petrov", "Ivanovich"};
    r.PhoneNumbers = {{"+7100", "work"}, {"+7200", "internal"}};
    r.Roles = {"operator"};
    return r;
  }
  model::User Load(int64_t id) { return Users().GetUserByID(Ctx(), id).value(); }
};

TEST(BrevikRecord, JSONKeysAndDerivedValues) {
  brevik::User r;
  r.ID = "7";
  r.Username = "ivan";
  r.Active = true;
  // An unset list of schemas is written as null, while the other empty parts, such as the name and
  // the e-mails, leave no key at all.
  EXPECT_EQ(brevik::EncodeUser(r), R"({"id":"7","schemas":null,"userName":"ivan","active":true})");
  r.PelgarUser = brevik::PelgarUser{};
  r.PelgarUser->AsManager = false;
  // The empty second part of the extension leaves no key, yet asManager, set to false above, is
  // written. The enterprise extension comes first in the text although it is assigned last.
  r.EnterpriseUser = brevik::EnterpriseUser{"42", ""};
  EXPECT_EQ(brevik::EncodeUser(r),
            R"({"id":"7","schemas":null,"userName":"ivan","active":true,)"
            R"("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"employeeNumber":"42"},)"
            R"("urn:brevik:pelgar:1.0:User":{"asManager":false}})");
  // An external address wins over an earlier work one, and the first of two external ones is
  // taken. With no external address, home is preferred to work, so the second row gives c@x. An
  // empty list gives an empty string.
  struct Row {
    std::vector<brevik::TypeValue> emails;
    std::string want;
  } rows[] = {
      {{{"a@x", "work"}, {"b@x", "external"}}, "b@x"},
      {{{"a@x", "work"}, {"c@x", "home"}}, "c@x"},
      {{{"a@x", "external"}, {"b@x", "external"}}, "a@x"},
      {{}, ""},
  };
  for (const auto& row : rows) {
    r.Emails = row.emails;
    EXPECT_EQ(r.GetEmail(), row.want);
  }
}

TEST_F(BrevikUsersTest, CreateReadUpdateDelete) {
  Case("a record becomes a user and a stored record", [&] {
    auto svc = NewService();
    // The external address is second in the list, so the stored e-mail shows that the choice goes
    // by type here too.
    auto made = svc->CreateUserForBrevik(Ctx(), Record("ivan", {{"Work@X.org", "work"}, {"Ivan@X.org", "external"}}, false));
    ASSERT_TRUE(made) << made.error().Message();
    // These names refer into made, which has to live as long as they are used. Create and update
    // return the record first; GetExternalUserByUserID returns it second.
    auto& [rec, user] = *made;
    EXPECT_EQ(rec.ID, std::to_string(user.ID));
    auto stored = Load(user.ID);
    EXPECT_EQ(stored.Email, "Ivan@X.org") << "letter case kept";
    EXPECT_EQ(stored.Name, "Ivan");
    EXPECT_EQ(stored.Surname.value, "Petrov");
    EXPECT_EQ(stored.MiddleName.value, "Ivanovich");
    EXPECT_EQ(stored.PhoneNumber.value, "+7200");
    EXPECT_EQ(stored.Locale, "ru");
    EXPECT_TRUE(stored.UserSpecifiedPassword);
    EXPECT_TRUE(stored.IsBlocked) << "inactive records make blocked users";
    EXPECT_EQ(Text(fmt::format("SELECT external_id FROM users_external WHERE user_id = {}", user.ID)), "ivan");

    // The e-mail is a new one, so the clash is on the user name alone. The next call uses a free
    // user name, so it can get as far as the missing e-mail.
    EXPECT_EQ(svc->CreateUserForBrevik(Ctx(), Record("ivan", {{"other@x.org", ""}})).error(),
              ErrBrevikUserAlreadyExists());
    EXPECT_EQ(svc->CreateUserForBrevik(Ctx(), Record("nomail", {})).error().Message(), "email is empty");

    auto read = svc->GetExternalUserByUserID(Ctx(), user.ID);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->second.Active);
    EXPECT_FALSE(read->second.PelgarUser) << "no extension, no last access date";
    EXPECT_EQ(read->second.Roles, std::vector<std::string>{"operator"});

    // Active again, a given name left empty, the user's own e-mail in other letters.
    auto change = Record("ivan", {{"IVAN@x.ORG", "external"}}, true);
    change.Name->GivenName = "";
    change.Name->FamilyName = "Sidorov";
    // An empty extension is enough for the last access date to be filled in; the record created
    // above had none and was read back without it.
    change.PelgarUser = brevik::PelgarUser{};
    // 07:08:09.5 at +03 is 04:08:09.5 UTC; the date in the record drops the half second and ends
    // in Z.
    Sql(fmt::format("UPDATE users SET last_activity_time = '2024-05-06 07:08:09.5+03' WHERE id = {}", user.ID));
    auto updated = svc->UpdateBrevikUserAll(Ctx(), user.ID, change);
    ASSERT_TRUE(updated) << updated.error().Message();
    EXPECT_TRUE(updated->second.IsBlocked) << "the user as it was before";
    EXPECT_EQ(updated->first.PelgarUser->LastAccessDate, "2024-05-06T04:08:09Z");
    auto after = Load(user.ID);
    EXPECT_FALSE(after.IsBlocked);
    EXPECT_EQ(after.Name, "Ivan") << "an empty part never clears the stored one";
    EXPECT_EQ(after.Surname.value, "Sidorov");
    EXPECT_EQ(after.Email, "Ivan@X.org");
    auto again = svc->GetExternalUserByUserID(Ctx(), user.ID).value();
    EXPECT_EQ(again.second.Name->GivenName, "") << "the stored record is the one received";
    EXPECT_EQ(again.second.PelgarUser->LastAccessDate, "2024-05-06T04:08:09Z");

    // The taken address is stored in small letters and asked for in capitals: the clash ignores
    // case, and the message repeats the address as it was sent.
    Sql("UPDATE users SET email = 'taken@x.org' WHERE id = 102");
    auto clash = svc->UpdateBrevikUserAll(Ctx(), user.ID, Record("ivan", {{"TAKEN@x.org", "external"}}));
    EXPECT_THAT(clash.error().Message(), ::testing::HasSubstr("user with email TAKEN@x.org already exists"));
    // The user ID is valid and the record has no e-mail, but the complaint is about the user name.
    // The next call turns this round: a known user name with an unknown ID.
    EXPECT_THAT(svc->UpdateBrevikUserAll(Ctx(), user.ID, Record("stranger", {})).error().Message(),
                ::testing::HasSubstr("user not exists by username: stranger"));
    EXPECT_TRUE(zc::Is(svc->UpdateBrevikUserAll(Ctx(), 999999, change).error(), model::ErrEntityNotFound()));

    // The call returns an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(svc->DeleteBrevikUser(Ctx(), user.ID));
    EXPECT_EQ(Key(svc->GetExternalUserByUserID(Ctx(), user.ID).error()), "error.not.found");
    EXPECT_TRUE(svc->CreateUserForBrevik(Ctx(), Record("ivan", {{"new@x.org", ""}}))) << "the name is free again";
  });
  Case("listing pages with the total", [&] {
    auto svc = NewService();
    for (int i = 0; i < 12; ++i) {
      auto r = Record(fmt::format("u{:02}", i), {{fmt::format("u{}@x.org", i), "external"}});
      // Record gives the same two numbers each time; without them the twelve users have no phone
      // in common.
      r.PhoneNumbers.clear();
      if (i == 0) r.PelgarUser = brevik::PelgarUser{};
      ASSERT_TRUE(svc->CreateUserForBrevik(Ctx(), r));
    }
    // The total counts the matches over all pages, 12, while the page holds at most Count of them.
    auto page = svc->GetExternalUsers(Ctx(), {.FilterUserName = "", .StartIndex = 1, .Count = 10});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->first.size(), 10u);
    EXPECT_EQ(page->second, 12);
    // StartIndex counts from 1: with a single match, u03, a start of 1 still returns it. The total
    // follows the filter and is 1, not 12.
    auto one = svc->GetExternalUsers(Ctx(), {.FilterUserName = "u03", .StartIndex = 1, .Count = 10}).value();
    ASSERT_EQ(one.first.size(), 1u);
    EXPECT_EQ(one.second, 1);
    EXPECT_TRUE(one.first[0].Active);
  });
}

}  // namespace
}  // namespace zc::services::user::testing
