// The older layer's password login and password check: outcomes, blocked accounts and their
// reactivation mail, the login blocker, the captcha, the web-session limit, the second factor.
#include "older_fixture.h"

namespace zc::appservices::user::testing {
namespace {

class OlderLoginTest : public OlderTest {};

TEST_F(OlderLoginTest, OutcomesOfAPasswordLogin) {
  auto l = NewLayers();
  auto ann = MakeUser("ann", kPass);
  const std::string huge(1 << 20, 'a');
  struct Row {
    std::string name, email, password, key;
  } rows[] = {
      {"unknown e-mail", Unique("nobody"), kPass, "error.user.not.found.by.email"},
      {"wrong password", ann.Email, "Wrong pass 1!", "error.wrong.password"},
      {"1 MB e-mail", huge + "@example.com", kPass, "error.user.not.found.by.email"},
      {"NUL in the e-mail", ann.Email + std::string(1, '\0'), kPass, "error.user.not.found.by.email"},
      {"1 MB password", ann.Email, huge, "error.wrong.password"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = OlderLogin(l, r.email, r.password);
    EXPECT_FALSE(out.Entity);
    EXPECT_EQ(KeyOf(out.Err), r.key);
    EXPECT_EQ(StatusOf(out.Err), 401);
  }
  // The right password from a mobile application's client id: a web session all the same.
  auto ok = OlderLogin(l, ann.Email, kPass, "mobile.vms.client.7");
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  ASSERT_TRUE(ok.Entity && ok.Entity->AuthTokens);
  ASSERT_TRUE(ok.User);
  EXPECT_EQ(ok.User->ID, ann.ID);
  EXPECT_EQ(Text("SELECT client_type || ' ' || client_id FROM user_session WHERE user_id = " + std::to_string(ann.ID)),
            "web mobile.vms.client.7");
  EXPECT_NE(Text("SELECT coalesce(last_activity_time::text, '') FROM users WHERE id = " + std::to_string(ann.ID)), "");
  auto ctx = Ctx();
  EXPECT_TRUE(l.auth->GetUserByAccessToken(*ctx, ok.Entity->AuthTokens->AccessToken));
  EXPECT_EQ(lines->Text().find(kPass), std::string::npos);
}

TEST_F(OlderLoginTest, ABlockedAccountGetsItsReactivationLinkOutsideBrevik) {
  struct Row {
    std::string name, project;
    bool mail;
  } rows[] = {{"cloud", "", true}, {"brevik", " brevik ", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = NewLayers([&](cloud::config::Config& c) { c.App().AppProjectName = r.project; });
    auto bea = MakeUser("bea", kPass);
    Block(bea.ID);
    auto out = OlderLogin(l, bea.Email, kPass);
    EXPECT_FALSE(out.Entity);
    ASSERT_TRUE(out.User);
    EXPECT_EQ(KeyOf(out.Err), "error.user.blocked");
    EXPECT_EQ(StatusOf(out.Err), 401);
    const std::string mails = l.newer.published->All();
    EXPECT_EQ(mails.find("tpl-reactivation") != std::string::npos, r.mail) << mails;
    EXPECT_EQ(Text("SELECT count(*)::text FROM token_confirm WHERE token_type = 'TokenTypeUserReactivationConfirm' AND "
                   "email = lower('" + bea.Email + "')"),
              r.mail ? "1" : "0");
    EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + std::to_string(bea.ID)), "0");
    // The password check refuses without any mail.
    l.newer.published->Clear();
    auto ctx = Ctx();
    auto checked = l.users->CheckPassword(*ctx, bea.Email, kPass, std::nullopt);
    ASSERT_FALSE(checked);
    EXPECT_EQ(KeyOf(checked.error()), "error.user.blocked");
    EXPECT_EQ(l.newer.published->All().find("tpl-reactivation"), std::string::npos);
  }
}

TEST_F(OlderLoginTest, TheLoginBlockerCountsFailedAttemptsAndALoginClearsThem) {
  auto l = NewLayers();
  auto cid = MakeUser("cid", kPass);
  auto ctx = Ctx();
  // Four failures and a login: the count starts again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(KeyOf(OlderLogin(l, cid.Email, "Wrong 1!").Err), "error.wrong.password");
  ASSERT_FALSE(OlderLogin(l, cid.Email, kPass).Err);
  // Five more are judged; the sixth is refused even with the right password, and the notice
  // goes out once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(KeyOf(OlderLogin(l, cid.Email, "Wrong 1!").Err), "error.wrong.password") << i;
  auto sixth = OlderLogin(l, cid.Email, kPass);
  EXPECT_EQ(KeyOf(sixth.Err), "error.user.temporarily.blocked.for.login");
  EXPECT_EQ(StatusOf(sixth.Err), 403);
  EXPECT_NE(sixth.Err.Message().find("blocked for login for 900 seconds"), std::string::npos) << sixth.Err.Message();
  EXPECT_EQ(KeyOf(OlderLogin(l, cid.Email, kPass).Err), "error.user.temporarily.blocked.for.login");
  size_t notices = 0;
  for (const auto& m : l.newer.published->On("reroz.notification.email")) {
    if (m.body.find("tpl-many-failed") != std::string::npos) ++notices;
  }
  EXPECT_EQ(notices, 1u);
  // The password check is counted by the same blocker.
  EXPECT_EQ(KeyOf(l.users->CheckPassword(*ctx, cid.Email, kPass, std::nullopt).error()),
            "error.user.temporarily.blocked.for.login");
  ASSERT_FALSE(l.users->ResetLoginRateLimiter(*ctx));

  // A right password check neither counts nor clears the count: three failures, a success, two
  // failures, and the next attempt is refused.
  auto dan = MakeUser("dan", kPass);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.users->CheckPassword(*ctx, dan.Email, "Wrong 1!", std::nullopt));
  EXPECT_TRUE(l.users->CheckPassword(*ctx, dan.Email, kPass, std::nullopt));
  for (int i = 0; i < 2; ++i) {
    auto wrong = l.users->CheckPassword(*ctx, dan.Email, "Wrong 1!", std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(KeyOf(wrong.error()), "error.wrong.password");
  }
  auto refused = l.users->CheckPassword(*ctx, dan.Email, kPass, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "error.user.temporarily.blocked.for.login");
  ASSERT_FALSE(l.users->ResetLoginRateLimiter(*ctx));

  // Right passwords alone never block, however many.
  auto eli = MakeUser("eli", kPass);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(l.users->CheckPassword(*ctx, eli.Email, kPass, std::nullopt)) << i;
  ASSERT_FALSE(l.users->ResetLoginRateLimiter(*ctx));
}

TEST_F(OlderLoginTest, TheCaptchaSparesTheSystemsOwnApplications) {
  auto l = NewLayers([](cloud::config::Config& c) { c.Auth().UseCaptcha = true; });
  auto eve = MakeUser("eve", kPass);
  struct Row {
    std::string name, clientID;
    std::optional<std::string> token;
    std::string cause;  // empty: the login goes through
  } rows[] = {
      {"desktop application with a version", "desktop.vms.client.4.2", std::nullopt, ""},
      {"a prefix of the white-listed id", "mobile.vms.clien", std::nullopt, "empty captcha code"},
      {"web client without a token", "web-client", std::nullopt, "empty captcha code"},
      {"a human", "web-client", "human", ""},
      {"a bot", "web-client", "bot", "very likely a bot"},
      {"the assessment failed", "web-client", "broken", "assessment failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = Ctx();
    auto out = l.users->Authenticate(*ctx, eve.Email, kPass, r.clientID, r.token, "10.0.0.1");
    if (r.cause.empty()) {
      EXPECT_FALSE(out.Err) << out.Err.Message();
      continue;
    }
    EXPECT_EQ(KeyOf(out.Err), "error.captcha.not.verified");
    EXPECT_EQ(StatusOf(out.Err), 403);
    EXPECT_NE(out.Err.Message().find(r.cause), std::string::npos) << out.Err.Message();
  }
  // The password check never consults the white list.
  auto ctx = Ctx();
  EXPECT_EQ(KeyOf(l.users->CheckPassword(*ctx, eve.Email, kPass, std::nullopt).error()), "error.captcha.not.verified");
  EXPECT_TRUE(l.users->CheckPassword(*ctx, eve.Email, kPass, "human"));
  // Without a verifier the captcha cannot be on.
  auto none = NewOlderUsers(l, nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed init captcha: no captcha verifier is configured");
}

TEST_F(OlderLoginTest, WebSessionLimitsOfTheUserAndOfItsGroups) {
  auto l = NewLayers();
  auto own = MakeUser("own", kPass);
  Exec("UPDATE users SET session_count_web = 2 WHERE id = " + std::to_string(own.ID));
  // Sessions of other client types never count.
  auto ctx = Ctx();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(l.newer.auth->GenerateTokens(*ctx, own, "phone-" + std::to_string(i), "mobile", "10.0.0.2"));
  }
  ASSERT_FALSE(OlderLogin(l, own.Email, kPass, "web-1").Err);
  ASSERT_FALSE(OlderLogin(l, own.Email, kPass, "web-2").Err);
  l.newer.published->Clear();
  // At the limit even a client that holds a session is refused, and the closing link is mailed.
  auto third = OlderLogin(l, own.Email, kPass, "web-1");
  EXPECT_FALSE(third.Entity);
  EXPECT_EQ(KeyOf(third.Err), "error.number.of.connection.user.sessions.exceeded");
  EXPECT_EQ(StatusOf(third.Err), 403);
  auto mails = l.newer.published->On("reroz.notification.email");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("/sessionsClosingConfirmation?token="), std::string::npos);
  // A failed mail is the answer in place of the limit.
  l.newer.published->Fail("reroz.notification.email");
  auto unsent = OlderLogin(l, own.Email, kPass, "web-3");
  EXPECT_NE(unsent.Err.Message().find("failed publish sessions closing confirm with err: "), std::string::npos)
      << unsent.Err.Message();
  l.newer.published->Fail("");

  // The largest group limit holds without the user's own; its refusal mails nothing.
  auto grouped = MakeUser("grouped", kPass, {950, 951});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(OlderLogin(l, grouped.Email, kPass, "g-" + std::to_string(i)).Err) << i;
  l.newer.published->Clear();
  auto fourth = OlderLogin(l, grouped.Email, kPass, "g-4");
  EXPECT_EQ(KeyOf(fourth.Err), "error.number.of.user.sessions.in.group.exceeded");
  EXPECT_TRUE(l.newer.published->On("reroz.notification.email").empty());
  // The user's own 0 means none, whatever the groups say.
  Exec("UPDATE users SET session_count_web = 0 WHERE id = " + std::to_string(grouped.ID));
  EXPECT_FALSE(OlderLogin(l, grouped.Email, kPass, "g-4").Err);
}

TEST_F(OlderLoginTest, TheSecondFactorComesBeforeTokens) {
  auto l = NewLayers([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
  });
  auto fay = MakeUser("fay", kPass);
  auto out = OlderLogin(l, fay.Email, kPass);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_TRUE(out.Entity);
  EXPECT_TRUE(out.Entity->NeedOTPCheck);
  EXPECT_TRUE(out.Entity->EnabledOTP);
  EXPECT_FALSE(out.Entity->AuthTokens);
  EXPECT_NE(LastCode(*l.newer.published), "");
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + std::to_string(fay.ID)), "0");

  // With the telecom portal, a user without a phone number is parked where the newer layer's
  // phone step finds him.
  auto portal = NewLayers([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
    c.Auth().SMSPortalName = "tervalis";
  });
  auto gus = MakeUser("gus", kPass);
  auto parked = OlderLogin(portal, gus.Email, kPass);
  ASSERT_FALSE(parked.Err) << parked.Err.Message();
  EXPECT_TRUE(parked.Entity->NeedProvidePhone);
  EXPECT_FALSE(parked.Entity->NeedOTPCheck);
  EXPECT_FALSE(parked.Entity->AuthTokens);
  auto ctx = Ctx();
  auto found = portal.newer.app->TempUserStore().Get(ctx->GetContext(), "phoneNumber-" + gus.Email);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID, gus.ID);
  // A user with TOTP answers with it: the phone step, which ends the login with a code sent to a
  // number the caller types, is not offered, and nothing is parked for it.
  auto kit = MakeUser("kit", kPass);
  ASSERT_TRUE(portal.newer.app->CreateTotp(*Ctx(), kit));
  Exec("UPDATE user_totp SET enabled = true WHERE user_id = " + std::to_string(kit.ID));
  auto totpStep = OlderLogin(portal, kit.Email, kPass);
  ASSERT_FALSE(totpStep.Err) << totpStep.Err.Message();
  EXPECT_TRUE(totpStep.Entity->NeedOTPCheck);
  EXPECT_TRUE(totpStep.Entity->EnabledTOTP);
  EXPECT_FALSE(totpStep.Entity->EnabledOTP);
  EXPECT_FALSE(totpStep.Entity->NeedProvidePhone);
  EXPECT_FALSE(totpStep.Entity->AuthTokens);
  EXPECT_FALSE(portal.newer.app->TempUserStore().Get(ctx->GetContext(), "phoneNumber-" + kit.Email));

  // An unknown coverage fails every login.
  auto odd = NewLayers([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "All";
  });
  EXPECT_NE(OlderLogin(odd, fay.Email, kPass).Err.Message().find("2FA coverage has unknown type"), std::string::npos);
}

}  // namespace
}  // namespace zc::appservices::user::testing

namespace zc::appservices::user::testing {
namespace {

class OlderFactorTest : public OlderTest {};

// A login stopped for a phone number ends through the older layer as a web session, whatever the
// client, with the number stored; the parked user is taken once, from the login's address only.
TEST_F(OlderFactorTest, ThePhoneStepOfAStoppedLoginEndsInAWebSession) {
  auto l = NewLayers([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
    c.Auth().Mode2FA = "sms";
    c.Auth().SMSPortalName = "tervalis";
  });
  auto hal = MakeUser("hal", kPass);
  auto stopped = OlderLogin(l, hal.Email, kPass, "mobile.vms.client.7");
  ASSERT_FALSE(stopped.Err) << stopped.Err.Message();
  ASSERT_TRUE(stopped.Entity->NeedProvidePhone);
  const std::string phone = "+4915" + std::to_string(hal.ID % 100000000);
  auto sent = l.newer.app->SendOTPForAddingPhoneNumber(*Ctx(), hal.Email, phone);
  ASSERT_TRUE(sent) << sent.error().Message();
  const std::string code = LastCode(*l.newer.published);
  ASSERT_EQ(code.size(), 6u);
  const std::string wrong = code == "000000" ? "111111" : "000000";

  struct Refusal {
    std::string what, email, code, ip, key;
  };
  for (const auto& r : std::vector<Refusal>{
           {"a wrong code", hal.Email, wrong, "10.0.0.1", "error.otp.wrong"},
           {"another address", hal.Email, code, "192.0.2.9", "error.wrong.ip"},
           {"nobody parked", Unique("nobody"), code, "10.0.0.1", ""},
       }) {
    SCOPED_TRACE(r.what);
    auto out = l.users->VerifyOTPAndAddPhoneNumber(*Ctx(), r.email, r.code, "mobile.vms.client.7", r.ip);
    ASSERT_FALSE(out);
    if (!r.key.empty()) EXPECT_EQ(KeyOf(out.error()), r.key) << out.error().Message();
    if (r.key.empty()) EXPECT_NE(out.error().Message().find("failed to get tempUser with email"), std::string::npos);
  }
  EXPECT_EQ(Text("SELECT coalesce(phone_number, '') FROM users WHERE id = " + std::to_string(hal.ID)), "");

  auto done = l.users->VerifyOTPAndAddPhoneNumber(*Ctx(), hal.Email, code, "mobile.vms.client.7", "10.0.0.1");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done->first.AccessToken.empty());
  EXPECT_EQ(done->second.ID, hal.ID);
  EXPECT_EQ(done->second.PhoneNumber.value, phone);
  EXPECT_EQ(Text("SELECT phone_number FROM users WHERE id = " + std::to_string(hal.ID)), phone);
  // The older layer's session is a web one even for a mobile client (the newer's would be mobile).
  EXPECT_EQ(Text("SELECT client_type FROM user_session WHERE user_id = " + std::to_string(hal.ID)), "web");
  EXPECT_EQ(Text("SELECT (last_activity_time IS NOT NULL)::text FROM users WHERE id = " + std::to_string(hal.ID)), "true");
  auto again = l.users->VerifyOTPAndAddPhoneNumber(*Ctx(), hal.Email, code, "mobile.vms.client.7", "10.0.0.1");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("failed to get tempUser with email " + hal.Email), std::string::npos);
}

TEST_F(OlderFactorTest, CodesOfAnyKindAndWhetherTOTPIsOn) {
  auto l = NewLayers([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
  });
  auto ivy = MakeUser("ivy", kPass);
  // No code made yet.
  EXPECT_EQ(KeyOf(l.users->VerifyOTPSimple(*Ctx(), ivy, "123456", "10.0.0.1")), "error.otp.not.exist.for.user");
  // A login sends one by e-mail: a wrong one is refused with what is left, the right one passes once.
  ASSERT_FALSE(OlderLogin(l, ivy.Email, kPass).Err);
  const std::string code = LastCode(*l.newer.published);
  ASSERT_EQ(code.size(), 6u);
  Error wrong = l.users->VerifyOTPSimple(*Ctx(), ivy, code == "000000" ? "111111" : "000000", "10.0.0.1");
  EXPECT_EQ(KeyOf(wrong), "error.otp.wrong");
  EXPECT_FALSE(l.users->VerifyOTPSimple(*Ctx(), ivy, code, "10.0.0.1"));
  EXPECT_EQ(KeyOf(l.users->VerifyOTPSimple(*Ctx(), ivy, code, "10.0.0.1")), "error.otp.not.exist.for.user");
  // A code of 10,000 digits is a wrong code, not a fault.
  ASSERT_FALSE(OlderLogin(l, ivy.Email, kPass).Err);
  EXPECT_EQ(KeyOf(l.users->VerifyOTPSimple(*Ctx(), ivy, std::string(10000, '7'), "10.0.0.1")), "error.otp.wrong");

  // TOTP: off without a record, off while not confirmed, on once enabled.
  auto none = l.users->EnabledTOTP(*Ctx(), ivy.ID);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  auto qr = l.newer.app->CreateTotp(*Ctx(), ivy);
  ASSERT_TRUE(qr) << qr.error().Message();
  EXPECT_FALSE(l.users->EnabledTOTP(*Ctx(), ivy.ID).value());
  Exec("UPDATE user_totp SET enabled = true WHERE user_id = " + std::to_string(ivy.ID));
  EXPECT_TRUE(l.users->EnabledTOTP(*Ctx(), ivy.ID).value());
}

// The two rules of the security-policies job, through the older layer: each only when switched on,
// at the whole-day boundary.
TEST_F(OlderFactorTest, TheSecurityPolicyRules) {
  auto jay = MakeUser("jay", kPass);
  auto kim = MakeUser("kim", kPass);
  auto lee = MakeUser("lee", kPass);
  auto setAges = [&] {
    Exec("UPDATE users SET is_blocked = false, user_specified_password = true, last_activity_time = NULL, "
         "zn_change_time = now() - interval '45 days' WHERE id = " + std::to_string(jay.ID));
    Exec("UPDATE users SET is_blocked = false, user_specified_password = true, "
         "last_activity_time = now() - interval '90 days', "
         "zn_change_time = now() - interval '44 days 23 hours' WHERE id = " + std::to_string(kim.ID));
    Exec("UPDATE users SET is_blocked = false, user_specified_password = true, "
         "last_activity_time = now() - interval '89 days 23 hours', zn_change_time = now() WHERE id = " +
         std::to_string(lee.ID));
  };
  auto state = [&](const model::User& u) {
    return Text("SELECT user_specified_password::text || ' ' || is_blocked::text FROM users WHERE id = " +
                std::to_string(u.ID));
  };
  auto run = [&](OlderTest::Layers& l) {
    setAges();
    EXPECT_FALSE(l.users->SetIfNeededPasswordsNeedChange(*Ctx()));
    EXPECT_FALSE(l.users->BlockInactiveUsersIfNeeded(*Ctx()));
  };

  auto off = NewLayers();
  run(off);
  for (const auto* u : {&jay, &kim, &lee}) EXPECT_EQ(state(*u), "true false") << u->Email;

  auto on = NewLayers([](cloud::config::Config& c) {
    c.Auth().EnableForcePasswordChange = true;
    c.Auth().ForcePasswordChangeInterval = 45;
    c.Auth().BlockInActiveUser = true;
    c.Auth().BlockInActiveUserAfterDays = 90;
  });
  run(on);
  EXPECT_EQ(state(jay), "false false");  // 45 days old; no activity ever is never blocked
  EXPECT_EQ(state(kim), "true true");    // 44 days 23 hours old; 90 days without activity
  EXPECT_EQ(state(lee), "true false");
}

}  // namespace
}  // namespace zc::appservices::user::testing
