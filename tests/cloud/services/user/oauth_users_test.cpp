// Users of outside identity providers on PostgreSQL.
#include <gmock/gmock.h>

#include <functional>

#include "cloud/model/login/login.h"
#include "cloud/model/user.h"
#include "cloud/services/error_key.h"
#include "user_fixture.h"

namespace zc::services::user::testing {
namespace {

class OAuthUsersTest : public UserServiceTest {
 protected:
  model::User Load(int64_t id) { return Users().GetUserByID(Ctx(), id).value(); }
  std::string AnnEmail() { return Load(kAnn).Email; }
};

TEST_F(OAuthUsersTest, FirstLogins) {
  struct Row {
    const char* name;
    model::AuthUserInfo info;
    bool userSpecifiedPassword;
  } rows[] = {
      {"Google", {.GoogleID = "g-1", .Email = " New@X.org "}, false},
      {"Okta", {.Email = "new@x.org", .OktaID = "o-1"}, true},
      {"Apple", {.Email = "new@x.org", .AppleID = "a-1"}, true},
      {"Google with a ROdeR customer", {.GoogleID = "g-1", .Email = "new@x.org", .RODERCustomerID = "c-1"}, true},
  };
  for (const auto& r : rows) {
    Case(r.name, [&] {
      cfg.Auth().HidePasswords = true;  // outside users keep their VMS-side password all the same
      auto svc = NewService();
      auto made = svc->CreateUserByOAuthInfo(Ctx(), r.info);
      ASSERT_TRUE(made) << made.error().Message();
      auto u = Load(made->ID);
      EXPECT_EQ(u.Email, "new@x.org");
      EXPECT_EQ(u.UserSpecifiedPassword, r.userSpecifiedPassword);
      EXPECT_EQ(S().Secrets().Open(u.ZNPassword).value_or("").size(), 20u);
      EXPECT_FALSE(u.ZNPasswordHash.empty());
      EXPECT_EQ(u.Locale, "en");
      EXPECT_TRUE(svc->CheckPassword(Ctx(), u, u.Password)) << "no usable local password";
      auto again = svc->GetUserByOAuthInfo(Ctx(), r.info);
      ASSERT_TRUE(again);
      ASSERT_TRUE(*again);
      EXPECT_EQ((*again)->ID, made->ID);
    });
  }
  Case("no e-mail and no name", [&] {
    auto u = NewService()->CreateUserByOAuthInfo(Ctx(), {.Locale = " RU ", .VkID = "vk-9"}).value();
    EXPECT_THAT(u.Email, ::testing::MatchesRegex("no_email_[a-zA-Z]{16}"));
    EXPECT_EQ(u.Name, u.Email);
    EXPECT_EQ(u.Locale, "ru");
  });
}

// What a provider says that the users table cannot hold: a display name is cut to its column, an
// id or e-mail (which finds the account again) is refused as the caller's, and nothing is stored.
TEST_F(OAuthUsersTest, ValuesPastTheirColumns) {
  const std::string longName(150, 'n');
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xc3\xa4";  // 120 two-byte characters
  struct Row {
    const char* name;
    model::AuthUserInfo info;
    std::string wantName;  // empty: refused
  } rows[] = {
      {"a long name", {.Email = "long-name@x.org", .Name = longName, .OktaID = "o-long-name"}, std::string(100, 'n')},
      {"a wide name", {.Email = "wide-name@x.org", .Name = wide, .OktaID = "o-wide-name"}, wide.substr(0, 200)},
      {"a name that is no UTF-8", {.Email = "bad-name@x.org", .Name = "Ann\xff\x00", .OktaID = "o-bad-name"}, "Ann"},
      {"a long e-mail", {.Email = std::string(95, 'e') + "@x.org", .OktaID = "o-long-mail"}, ""},
      {"a long Okta id", {.Email = "long-id@x.org", .OktaID = std::string(101, 'o')}, ""},
      {"a long Google id", {.GoogleID = std::string(33, 'g'), .Email = "long-gid@x.org"}, ""},
  };
  for (const auto& r : rows) {
    Case(r.name, [&] {
      auto made = NewService()->CreateUserByOAuthInfo(Ctx(), r.info);
      if (r.wantName.empty()) {
        ASSERT_FALSE(made);
        EXPECT_EQ(Key(made.error()), "error.bad.request");
        EXPECT_EQ(zc::services::testing::Status(made.error()), 400);
        EXPECT_EQ(Int("SELECT count(*) FROM users WHERE email = '" + r.info.Email.substr(0, 100) + "'"), 0);
        return;
      }
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ(Load(made->ID).Name, r.wantName);
    });
  }
}

// An id or e-mail holding a NUL byte (PostgreSQL keeps none in a text) names no account: it is
// refused as the provider's before it is looked up or stored, on every provider's id.
TEST_F(OAuthUsersTest, AnIdentityHoldingANULIsRefused) {
  const std::string nul("n\0l", 3);
  struct Row {
    const char* name;
    model::AuthUserInfo info;
  } rows[] = {
      {"an e-mail", {.Email = "ann" + nul + "@x.org", .OktaID = "o-nul-mail", .EmailVerified = true}},
      {"a VK id", {.Email = "nul-vk@x.org", .VkID = "vk-" + nul}},
      {"a Facebook id", {.Email = "nul-fb@x.org", .FacebookID = "fb-" + nul}},
      {"a Google id", {.GoogleID = "g-" + nul, .Email = "nul-g@x.org"}},
      {"an Apple id", {.Email = "nul-a@x.org", .AppleID = "a-" + nul}},
      {"an Okta id", {.Email = "nul-o@x.org", .OktaID = "o-" + nul}},
      {"a ReveDU id", {.Email = "nul-r@x.org", .ReveDUID = "r-" + nul}},
      {"a local identity", {.Email = "nul-l@x.org", .LocalUserInfo = "l-" + nul}},
  };
  for (const auto& r : rows) {
    Case(r.name, [&] {
      auto svc = NewService();
      auto found = svc->GetUserByOAuthInfo(Ctx(), r.info);
      ASSERT_FALSE(found);
      EXPECT_EQ(Key(found.error()), "error.bad.request") << found.error().Message();
      EXPECT_EQ(zc::services::testing::Status(found.error()), 400);
      EXPECT_THAT(found.error().Message(), ::testing::HasSubstr("holds a NUL byte"));
      auto made = svc->CreateUserByOAuthInfo(Ctx(), r.info);
      ASSERT_FALSE(made);
      EXPECT_EQ(Key(made.error()), "error.bad.request") << made.error().Message();
      EXPECT_EQ(Int("SELECT count(*) FROM users WHERE email LIKE 'nul-%' OR email LIKE 'ann%@x.org' AND id <> " +
                    std::to_string(kAnn)), 0);
    });
  }
}

TEST_F(OAuthUsersTest, FindingTheUserOfAnIdentity) {
  Case("a VK match wins over the others carried by the same info", [&] {
    Sql("UPDATE users SET vk_id = 'vk-1' WHERE id = 103; UPDATE users SET google_id = 'g-1' WHERE id = 102");
    auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.GoogleID = "g-1", .VkID = "vk-1"});
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->ID, kBob);
  });
  Case("a ReveDU identity never matches by e-mail", [&] {
    auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = AnnEmail(), .ReveDUID = "r-1", .EmailVerified = true});
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u);
  });
  Case("an e-mail the provider vouches for finds the account, which then takes the id", [&] {
    auto svc = NewService();
    model::AuthUserInfo info{.GoogleID = "g-7", .Email = AnnEmail(), .EmailVerified = true};
    auto u = svc->GetUserByOAuthInfo(Ctx(), info);
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->ID, kAnn);
    ASSERT_TRUE(svc->updateUserFromInfoIfNeeded(Ctx(), **u, info));
    EXPECT_EQ(Load(kAnn).GoogleID.value, "g-7");
  });
  Case("every provider's id an account lacks is taken, and then bars another of that provider", [&] {
    auto svc = NewService();
    struct Row {
      const char* name;
      model::AuthUserInfo first, second;
      std::function<std::string(const model::User&)> id;
      std::string want;
    } rows[] = {
        {"VK", {.VkID = "vk-a"}, {.VkID = "vk-b"}, [](const model::User& u) { return u.VkID.value; }, "vk-a"},
        {"Facebook", {.FacebookID = "fb-a"}, {.FacebookID = "fb-b"}, [](const model::User& u) { return u.FacebookID.value; }, "fb-a"},
        {"Apple", {.AppleID = "ap-a"}, {.AppleID = "ap-b"}, [](const model::User& u) { return u.AppleID.value; }, "ap-a"},
        {"Okta", {.OktaID = "ok-a"}, {.OktaID = "ok-b"}, [](const model::User& u) { return u.OktaID.value; }, "ok-a"},
    };
    for (auto& r : rows) {
      SCOPED_TRACE(r.name);
      Sql("UPDATE users SET vk_id = NULL, fb_id = NULL, apple_id = NULL, okta_id = NULL WHERE id = 102");
      r.first.Email = r.second.Email = AnnEmail();
      r.first.EmailVerified = r.second.EmailVerified = true;
      auto found = svc->GetUserByOAuthInfo(Ctx(), r.first);
      ASSERT_TRUE(found && *found);
      ASSERT_TRUE(svc->updateUserFromInfoIfNeeded(Ctx(), **found, r.first));
      EXPECT_EQ(r.id(Load(kAnn)), r.want);
      auto other = svc->GetUserByOAuthInfo(Ctx(), r.second);
      ASSERT_FALSE(other);
      EXPECT_EQ(Key(other.error()), "error.forbidden");
    }
  });
  Case("an unverified e-mail of an existing account is refused and binds nothing", [&] {
    auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = AnnEmail(), .VkID = "vk-new"});
    EXPECT_EQ(Key(u.error()), "error.forbidden");
    EXPECT_FALSE(Load(kAnn).VkID.valid);
  });
  Case("an account bound to one Okta subject is not entered by another naming its e-mail", [&] {
    Sql("UPDATE users SET okta_id = 'okta-first' WHERE id = 102");
    auto svc = NewService();
    auto other = svc->GetUserByOAuthInfo(Ctx(), {.Email = AnnEmail(), .OktaID = "okta-second", .EmailVerified = true});
    ASSERT_FALSE(other);
    EXPECT_EQ(Key(other.error()), "error.forbidden");
    EXPECT_EQ(Load(kAnn).OktaID.value, "okta-first");
    auto same = svc->GetUserByOAuthInfo(Ctx(), {.Email = AnnEmail(), .OktaID = "okta-first", .EmailVerified = true});
    ASSERT_TRUE(same && *same);
    EXPECT_EQ((*same)->ID, kAnn);
    // Another provider's id is no bar: the account holds no Google id.
    auto google = svc->GetUserByOAuthInfo(Ctx(), {.GoogleID = "g-9", .Email = AnnEmail(), .EmailVerified = true});
    ASSERT_TRUE(google && *google);
    EXPECT_EQ((*google)->ID, kAnn);
  });
  Case("blanks around a vouched e-mail find the account its creation would clash with", [&] {
    const std::string padded = " " + AnnEmail() + " \n";
    auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = padded, .OktaID = "okta-pad", .EmailVerified = true});
    ASSERT_TRUE(u && *u) << (u ? "" : u.error().Message());
    EXPECT_EQ((*u)->ID, kAnn);
    auto unverified = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = padded, .OktaID = "okta-pad"});
    ASSERT_FALSE(unverified) << "the unverified address of an existing account is refused as it is unpadded";
    EXPECT_EQ(Key(unverified.error()), "error.forbidden");
  });
  Case("an e-mail that is no address (a login an account's e-mail also holds) finds nothing and is refused", [&] {
    Sql("INSERT INTO users (name, password, email, zn_password, locale) VALUES ('Dave', 'x', 'dave-login', 'x', 'en')");
    for (const char* claim : {"dave-login", "DAVE-LOGIN", "Admin1", "nobody"}) {
      SCOPED_TRACE(claim);
      auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = claim, .OktaID = "okta-login", .EmailVerified = true});
      ASSERT_FALSE(u);
      EXPECT_EQ(Key(u.error()), "error.forbidden");
    }
  });
  Case("an e-mail with a control character or a blank inside is no address mail reaches", [&] {
    const std::string ann = AnnEmail();
    const std::string local = ann.substr(0, ann.find('@')), domain = ann.substr(ann.find('@'));
    for (const std::string& claim : std::vector<std::string>{"evil\r\nBcc: victim@x.org", "evil@x.org\r\nBcc: victim@x.org", local + "\n" + domain,
                                    "ta\tb@x.org", "b ob@x.org", "bob@x .org", "b\x7f" "ob@x.org", "b\vob@x.org",
                                    "b\xc2\x85ob@x.org", "b\xc2\xa0ob@x.org", "b\xe2\x80\xa8ob@x.org", "b\xe3\x80\x80ob@x.org"}) {
      SCOPED_TRACE(claim);
      auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = claim, .OktaID = "okta-ctl", .EmailVerified = true});
      ASSERT_FALSE(u);
      EXPECT_EQ(Key(u.error()), "error.forbidden");
    }
    // Addresses as providers send them: dots, plus, hyphens, underscores, letters beyond ASCII.
    for (const std::string& claim : std::vector<std::string>{"first.last+tag@sub-domain.example.org", "o'brien_x@x.org", "j\xc3\xb6rg@b\xc3\xbc" "cher.example",
                                    "\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.example", "user@xn--bcher-kva.example"}) {
      SCOPED_TRACE(claim);
      auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.Email = claim, .OktaID = "okta-real", .EmailVerified = true});
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_FALSE(*u);
      EXPECT_TRUE(model::NamesAnAddress(claim));
    }
  });
  Case("nothing matches: no user and no error", [&] {
    auto u = NewService()->GetUserByOAuthInfo(Ctx(), {.GoogleID = "none", .Email = "nobody@x.org"});
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u);
  });
}

}  // namespace
}  // namespace zc::services::user::testing
