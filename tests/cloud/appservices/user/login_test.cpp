// Password logins with each outcome, the login blocker shared by instances through Redis, the
// session limits, logout, and hostile input at the login.
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "app_fixture.h"

namespace zc::appservices::user::testing {
namespace {

class LoginTest : public AppTest {};

UserAuthParams Params(const std::string& email, const std::string& password, const std::string& ip = "10.0.0.1") {
  return {.Email = email, .Password = password, .ClientID = "web-client", .ClientType = "web", .IP = ip};
}

TEST_F(LoginTest, OutcomesOfAPasswordLogin) {
  auto in = NewInstance();
  auto ann = MakeUser("ann", kPass);
  auto blocked = MakeUser("blocked", kPass);
  Exec("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(blocked.ID));
  struct Row {
    std::string name, email, password, key;
    int status;
  } rows[] = {
      {"unknown e-mail", Unique("nobody"), kPass, "error.user.not.found.by.email", 401},
      {"wrong password", ann.Email, "Wrong pass 1!", "error.wrong.password", 401},
      {"blocked account", blocked.Email, kPass, "error.user.blocked", 401},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = Ctx();
    auto res = in.app->Authenticate(*ctx, Params(r.email, r.password));
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), r.key);
    EXPECT_EQ(StatusOf(res.error()), r.status);
  }
  // Every refusal was audited as a failed login, none of them with a user.
  auto audits = in.published->On("zd.reroz.audit");
  ASSERT_EQ(audits.size(), 3u);
  for (const auto& m : audits) {
    EXPECT_NE(m.body.find("audit.user.login.failed"), std::string::npos) << m.body;
    EXPECT_EQ(m.body.find("user_id"), std::string::npos) << m.body;
  }

  // The right password in another spelling of the address: a session and its tokens.
  in.published->Clear();
  auto ctx = Ctx();
  std::string upper = ann.Email;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto ok = in.app->Authenticate(*ctx, Params(upper, kPass));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->AuthTokens);
  EXPECT_FALSE(ok->NeedOTPCheck);
  auto user = in.app->GetUserWithClaimsByAccessToken(*ctx, ok->AuthTokens->AccessToken);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->first.ID, ann.ID);
  EXPECT_EQ(user->second.ClientID, "web-client");
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + std::to_string(ann.ID)), "1");
  EXPECT_NE(Text("SELECT coalesce(last_activity_time::text, '') FROM users WHERE id = " + std::to_string(ann.ID)), "");
  audits = in.published->On("zd.reroz.audit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_NE(audits[0].body.find("\"event_type\":\"audit.user.login.success\""), std::string::npos) << audits[0].body;
  EXPECT_NE(audits[0].body.find("\"user_id\":" + std::to_string(ann.ID)), std::string::npos);
  EXPECT_NE(lines->Text().find("successful user log in"), std::string::npos);
  EXPECT_NE(lines->Text().find("\"source user ID\":" + std::to_string(ann.ID)), std::string::npos);

  // Logout ends that session: the access token no longer resolves.
  auto out = Ctx();
  EXPECT_FALSE(in.app->Logout(*out, "web-client", ann.ID));
  auto after = in.app->GetUserWithClaimsByAccessToken(*out, ok->AuthTokens->AccessToken);
  ASSERT_FALSE(after);
  EXPECT_EQ(KeyOf(after.error()), "error.session.is.inactive");
  EXPECT_NE(in.published->All().find("audit.user.logout.success"), std::string::npos);
  // No password ever reaches the log.
  EXPECT_EQ(lines->Text().find(kPass), std::string::npos);
  EXPECT_EQ(lines->Text().find("Wrong pass 1!"), std::string::npos);
}

TEST_F(LoginTest, BlockerCountsEverySpellingAndIgnoresTheClientAddress) {
  auto in = NewInstance();
  auto bob = MakeUser("bob", kPass);
  std::string upper = bob.Email, title = bob.Email;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  title[0] = static_cast<char>(std::toupper(title[0]));
  const std::string spellings[] = {bob.Email, upper, title, upper, bob.Email};
  for (int i = 0; i < 5; ++i) {
    auto ctx = Ctx("10.0.0." + std::to_string(i + 1));  // a new forwarded address each time
    auto r = in.app->Authenticate(*ctx, Params(spellings[i], "Wrong pass 1!", "10.0.0." + std::to_string(i + 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "error.wrong.password") << i;
  }
  // The sixth attempt, with the right password, is refused; one mail tells the user.
  auto ctx = Ctx("10.9.9.9");
  auto sixth = in.app->Authenticate(*ctx, Params(bob.Email, kPass, "10.9.9.9"));
  ASSERT_FALSE(sixth);
  EXPECT_EQ(KeyOf(sixth.error()), "error.user.temporarily.blocked.for.login");
  EXPECT_EQ(StatusOf(sixth.error()), 403);
  auto mails = in.published->On("reroz.notification.email");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("tpl-many-failed"), std::string::npos);
  // Another instance on the same Redis refuses the same account, and sends no second mail.
  auto other = NewInstance();
  auto seventh = other.app->Authenticate(*ctx, Params(upper, kPass, "10.8.8.8"));
  ASSERT_FALSE(seventh);
  EXPECT_EQ(KeyOf(seventh.error()), "error.user.temporarily.blocked.for.login");
  EXPECT_TRUE(other.published->On("reroz.notification.email").empty());
  EXPECT_NE(lines->Text().find("user was temporarily blocked"), std::string::npos);
}

TEST_F(LoginTest, RightPasswordClearsTheCount) {
  auto in = NewInstance();
  auto cid = MakeUser("cid", kPass);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto ctx = Ctx();
      ASSERT_FALSE(in.app->Authenticate(*ctx, Params(cid.Email, "Wrong pass 1!")));
    }
    auto ctx = Ctx();
    auto ok = in.app->Authenticate(*ctx, Params(cid.Email, kPass));
    ASSERT_TRUE(ok) << round << ": " << ok.error().Message();
  }
}

TEST_F(LoginTest, SessionLimitsOfTheUserAndOfItsGroups) {
  auto in = NewInstance();
  auto own = MakeUser("own", kPass);
  Exec("UPDATE users SET session_count_web = 2 WHERE id = " + std::to_string(own.ID));
  for (int i = 0; i < 2; ++i) {
    auto ctx = Ctx();
    auto p = Params(own.Email, kPass);
    p.ClientID = "web-" + std::to_string(i);
    ASSERT_TRUE(in.app->Authenticate(*ctx, p));
  }
  auto ctx = Ctx();
  auto p = Params(own.Email, kPass);
  p.ClientID = "web-third";
  auto third = in.app->Authenticate(*ctx, p);
  ASSERT_FALSE(third);
  EXPECT_EQ(KeyOf(third.error()), "error.number.of.connection.user.sessions.exceeded");
  auto mails = in.published->On("reroz.notification.email");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("/sessionsClosingConfirmation?token="), std::string::npos);
  // The same user from a mobile client, which has no limit, passes.
  p.ClientID = "mobile.vms.client.phone";
  p.ClientType = "mobile";
  EXPECT_TRUE(in.app->Authenticate(*ctx, p));

  // A user's own limit of 0 means none, whatever its groups say.
  auto zero = MakeUser("zero", kPass, {950});
  Exec("UPDATE users SET session_count_web = 0 WHERE id = " + std::to_string(zero.ID));
  for (int i = 0; i < 3; ++i) {
    auto q = Params(zero.Email, kPass);
    q.ClientID = "zero-" + std::to_string(i);
    EXPECT_TRUE(in.app->Authenticate(*ctx, q)) << i;
  }
  // Without its own limit the largest group limit holds (groups of 1 and 3).
  auto grouped = MakeUser("grouped", kPass, {950, 951});
  for (int i = 0; i < 3; ++i) {
    auto q = Params(grouped.Email, kPass);
    q.ClientID = "g-" + std::to_string(i);
    EXPECT_TRUE(in.app->Authenticate(*ctx, q)) << i;
  }
  auto q = Params(grouped.Email, kPass);
  q.ClientID = "g-4";
  auto fourth = in.app->Authenticate(*ctx, q);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(KeyOf(fourth.error()), "error.number.of.user.sessions.in.group.exceeded");
}

// The client type names one of the three limits as written: any other spelling is refused before
// anything is counted or issued, so that no session escapes the web limit.
TEST_F(LoginTest, AClientTypeOutsideTheThreeIsRefused) {
  auto in = NewInstance();
  auto eve = MakeUser("eve", kPass);
  Exec("UPDATE users SET session_count_web = 1 WHERE id = " + std::to_string(eve.ID));
  auto first = Params(eve.Email, kPass);
  first.ClientID = "web-first";
  first.ClientType = "";
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), first));
  const std::vector<std::string> types{"WEB", "Web", "web ", " web", "foo", "mobile\n", "MOBILE", "Desktop",
                                       std::string("web\0", 4)};
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    for (const std::string& password : {std::string(kPass), std::string("Wrong pass 1!")}) {
      auto p = Params(eve.Email, password);
      p.ClientID = "web-" + type;
      p.ClientType = type;
      auto r = in.app->Authenticate(*Ctx(), p);
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), 400) << r.error().Message();
      EXPECT_EQ(KeyOf(r.error()), "error.bad.request");
    }
    VerifyTOTPLoginParams totp{.TOTP = "123456", .ClientID = "web-x", .ClientType = type, .Email = eve.Email, .IP = "10.0.0.1"};
    auto t = in.app->LoginVerifyTotp(*Ctx(), totp);
    ASSERT_FALSE(t);
    EXPECT_EQ(StatusOf(t.error()), 400) << t.error().Message();
  }
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + std::to_string(eve.ID)), "1");
  // The refusals counted no failed attempt: the account is open.
  auto web = Params(eve.Email, kPass);
  web.ClientID = "web-second";
  auto limited = in.app->Authenticate(*Ctx(), web);
  ASSERT_FALSE(limited);
  EXPECT_EQ(KeyOf(limited.error()), "error.number.of.connection.user.sessions.exceeded");
  for (const char* type : {"mobile", "desktop"}) {
    auto p = Params(eve.Email, kPass);
    p.ClientID = std::string(type) + "-client";
    p.ClientType = type;
    EXPECT_TRUE(in.app->Authenticate(*Ctx(), p)) << type;
  }
}

// Logins at once against the shared Redis: right passwords never lock the account, and however
// many attempts meet the block at the same moment, each is refused as blocked, never failed, and
// one mail tells the user.
TEST_F(LoginTest, ParallelLoginsNeitherLockTheAccountNorFail) {
  auto in = NewInstance();
  auto other = NewInstance();
  auto fay = MakeUser("fay", kPass);
  constexpr int kParallel = 16;
  auto together = [&](const std::function<Result<UserAuthenticateEntity>(int)>& attempt) {
    return AtOnce(kParallel, attempt);
  };
  auto login = [&](int i, const std::string& password) {
    auto p = Params(fay.Email, password);
    p.ClientID = "web-" + std::to_string(i);
    auto& app = i % 2 ? *other.app : *in.app;
    return app.Authenticate(*Ctx(), p);
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : together([&](int i) { return login(i, kPass); })) {
      EXPECT_TRUE(r && r->AuthTokens) << (r ? "" : r.error().Message());
    }
  }
  ASSERT_TRUE(login(100, kPass));

  // Four failures, then right and wrong passwords at once: none of them fails with an error.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(KeyOf(login(200 + i, "Wrong pass 1!").error()), "error.wrong.password");
  for (const auto& r : together([&](int i) { return login(300 + i, i % 4 ? "Wrong pass 1!" : kPass); })) {
    if (r) continue;
    EXPECT_NE(StatusOf(r.error()), 500) << r.error().Message();
    EXPECT_TRUE(KeyOf(r.error()) == "error.wrong.password" || KeyOf(r.error()) == "error.user.temporarily.blocked.for.login")
        << r.error().Message();
  }
  // Five failures in a row of another account: attempts at once all meet the block, none fails.
  fay = MakeUser("gus", kPass);
  in.published->Clear();
  other.published->Clear();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(KeyOf(login(400 + i, "Wrong pass 1!").error()), "error.wrong.password");
  for (const auto& r : together([&](int i) { return login(500 + i, kPass); })) {
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "error.user.temporarily.blocked.for.login") << r.error().Message();
    EXPECT_EQ(StatusOf(r.error()), 403);
  }
  EXPECT_EQ(in.published->On("reroz.notification.email").size() + other.published->On("reroz.notification.email").size(), 1u);
}

// A burst of wrong passwords at once has no more of them checked than the limit of failures
// allows, through two instances sharing Redis: the attempts beyond those under way wait for them
// and then meet the block, so that guessing in parallel gains nothing over guessing in turn. The
// account is blocked afterwards, for the right password too.
TEST_F(LoginTest, WrongPasswordsAtOnceAreCheckedNoMoreOftenThanTheLimitAllows) {
  auto in = NewInstance();
  auto other = NewInstance();
  auto hal = MakeUser("hal", kPass);
  auto login = [&](int i, const std::string& password) {
    auto p = Params(hal.Email, password);
    p.ClientID = "web-" + std::to_string(i);
    auto& app = i % 2 ? *other.app : *in.app;
    return app.Authenticate(*Ctx(), p);
  };
  int checked = 0, blocked = 0;
  for (const auto& r : AtOnce(24, [&](int i) { return login(i, "Wrong pass " + std::to_string(i) + "!"); })) {
    ASSERT_FALSE(r);
    const std::string key = KeyOf(r.error());
    if (key == "error.wrong.password") ++checked;
    else if (key == "error.user.temporarily.blocked.for.login") ++blocked;
    else ADD_FAILURE() << r.error().Message();
  }
  EXPECT_LE(checked, 5) << "guesses checked at once";
  EXPECT_EQ(checked + blocked, 24);
  auto right = login(100, kPass);
  ASSERT_FALSE(right) << "the right password after the burst";
  EXPECT_EQ(KeyOf(right.error()), "error.user.temporarily.blocked.for.login");
}

TEST_F(LoginTest, ClosingTheSessionsOfAnotherUserIsForbidden) {
  auto in = NewInstance();
  auto a = MakeUser("a", kPass);
  auto b = MakeUser("b", kPass);
  auto ctx = Ctx();
  EXPECT_EQ(KeyOf(in.app->FinishUserSpecificSessions(*ctx, a, b.ID, {1})), "error.forbidden");
  EXPECT_EQ(KeyOf(in.app->FinishUserSpecificSessions(*ctx, a, 99999999, {1})), "error.user.not.found");
  EXPECT_FALSE(in.app->FinishUserSpecificSessions(*ctx, a, a.ID, {}));
}

TEST_F(LoginTest, HostileLoginInputIsRefusedWithoutReachingTheStore) {
  auto in = NewInstance();
  auto dan = MakeUser("dan", kPass);
  const std::string huge(1 << 20, 'a');
  struct Row {
    std::string name, email, password, key;
  } rows[] = {
      {"1 MB e-mail", huge + "@example.com", kPass, "error.user.not.found.by.email"},
      {"NUL in the e-mail", dan.Email + std::string(1, '\0') + "x", kPass, "error.user.not.found.by.email"},
      {"invalid UTF-8", "\xff\xfe" + dan.Email, kPass, "error.user.not.found.by.email"},
      {"1 MB password", dan.Email, huge, "error.wrong.password"},
      {"NUL in the password", dan.Email, std::string(kPass) + std::string(1, '\0'), "error.wrong.password"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = Ctx();
    auto res = in.app->Authenticate(*ctx, Params(r.email, r.password));
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), r.key);
    EXPECT_NE(StatusOf(res.error()), 500);
  }
  EXPECT_EQ(lines->Text().find(huge), std::string::npos);
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + std::to_string(dan.ID)), "0");
}

TEST_F(LoginTest, ConstructionChecksItsDependenciesInOrder) {
  InitParams p;
  auto none = AppService::New(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "params validate error: config is required");
  p.Cfg = std::make_shared<cloud::config::Config>(AppConfig());
  p.Logger = std::make_shared<log::Logger>(log);
  EXPECT_EQ(AppService::New(p).error().Message(), "params validate error: transactor is required");
  auto in = NewInstance({}, false);  // no Redis: the memory forms
  ASSERT_TRUE(in.app);
  EXPECT_EQ(RenewalWindow(std::chrono::seconds(90)), std::chrono::minutes(1));
  EXPECT_EQ(RenewalWindow(std::chrono::hours(24)), std::chrono::minutes(1440));
  EXPECT_EQ(ClientTypeOf("mobile.vms.client.x"), "mobile");
  EXPECT_EQ(ClientTypeOf("desktop.vms.client"), "desktop");
  EXPECT_EQ(ClientTypeOf("mobile"), "web");
}

}  // namespace
}  // namespace zc::appservices::user::testing
