// The second login step (codes through the queue, TOTP, reserved codes) and token renewal.
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "app_fixture.h"
#include "cloud/services/otp/totp.h"
#include "common/pg/secrets.h"
#include "support/system.h"

namespace zc::appservices::user::testing {
namespace {

class FactorTest : public AppTest {
 protected:
  // The code of the last one-time-code mail on the queue.
  static std::string LastCode(const RecordingPublisher& p) {
    auto mails = p.On("reroz.notification.email");
    std::smatch m;
    for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
      static const std::regex code(R"(otp\\":\\"([0-9]+)\\")");
      if (std::regex_search(it->body, m, code)) return m[1];
    }
    return "";
  }
  // The current TOTP code of the user's stored secret, steps ahead.
  std::string TotpCode(int64_t userID, int step = 0) {
    zc::testing::WaitForTotpWindowRoom();
    auto sealed = Text("SELECT secret FROM user_totp WHERE user_id = " + std::to_string(userID));
    auto secret = S().Secrets().Open(sealed);
    EXPECT_TRUE(secret);
    auto key = services::otp::Base32Decode(*secret);
    EXPECT_TRUE(key);
    return services::otp::TOTPCodeAt(*key, std::time(nullptr) / 30 + step);
  }
  // A user with TOTP switched on.
  model::User WithTotp(AppTest::Instance& in, const std::string& name) {
    auto u = MakeUser(name, kPass);
    auto ctx = Ctx();
    auto qr = in.app->CreateTotp(*ctx, u);
    EXPECT_TRUE(qr) << qr.error().Message();
    EXPECT_TRUE(qr->starts_with("data:image/png;base64,"));
    EXPECT_FALSE(in.app->CreateVerifyTotp(*ctx, {.TOTP = TotpCode(u.ID, -1), .UserID = u.ID}));
    return u;
  }
  static UserAuthParams Params(const std::string& email, const std::string& ip = "10.0.0.1") {
    return {.Email = email, .Password = kPass, .ClientID = "web-client", .ClientType = "web", .IP = ip};
  }
};

TEST_F(FactorTest, OneTimeCodeByMailThroughTheQueueTakenOnce) {
  auto in = NewInstance([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
  });
  auto eve = MakeUser("eve", kPass);
  auto ctx = Ctx();
  auto first = in.app->Authenticate(*ctx, Params(eve.Email));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->NeedOTPCheck);
  EXPECT_TRUE(first->EnabledOTP);
  EXPECT_FALSE(first->AuthTokens);
  // A login waiting for its second factor is audited by the second step only.
  EXPECT_TRUE(in.published->On("zd.reroz.audit").empty());
  const std::string code = LastCode(*in.published);
  ASSERT_EQ(code.size(), 6u) << in.published->All();

  auto wrong = in.app->VerifyOTP(*Ctx(), eve.Email, code == "000000" ? "111111" : "000000", "web-client", "10.0.0.1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(KeyOf(wrong.error()), "error.otp.wrong");
  auto right = in.app->VerifyOTP(*Ctx(), eve.Email, code, "web-client", "10.0.0.1");
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_TRUE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), right->AccessToken));
  // The code is spent: a replay finds none.
  auto replay = in.app->VerifyOTP(*Ctx(), eve.Email, code, "web-client", "10.0.0.1");
  ASSERT_FALSE(replay);
  EXPECT_EQ(KeyOf(replay.error()), "error.otp.not.exist.for.user");
  auto audits = in.published->All();
  EXPECT_NE(audits.find("audit.user.login.failed"), std::string::npos);
  EXPECT_NE(audits.find("audit.user.login.success"), std::string::npos);
  // Neither the code nor the password reaches the log or the audit trail.
  EXPECT_EQ(lines->Text().find(code), std::string::npos);
  EXPECT_EQ(in.published->On("zd.reroz.audit").size(), 3u);
  for (const auto& a : in.published->On("zd.reroz.audit")) EXPECT_EQ(a.body.find(code), std::string::npos);
}

// A login that passed the password step and waits for its second factor when an administrator
// sets a new password gets no session from the factor: the change ends it with the user's
// sessions, as it checked the old password; the new password and the factor log in as ever.
TEST_F(FactorTest, APasswordSetEndsTheLoginsWaitingForTheirSecondFactor) {
  auto in = NewInstance([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "perUser";
  });
  auto admin = MakeUser("setter", kPass, {MakeRoleGroup("setters", {"editUsers"}, 100)});
  constexpr const char* kNewPass = "Set by admin 7!";
  struct Row {
    std::string name;
    std::function<model::User()> make;
    std::function<Result<model::OAuthTokens>(const model::User&)> second;
  } rows[] = {
      {"a code by mail",
       [&] {
         auto u = MakeUser("coded", kPass);
         Exec("UPDATE users SET two_factor_auth = true WHERE id = " + std::to_string(u.ID));
         return u;
       },
       [&](const model::User& u) {
         return in.app->VerifyOTP(*Ctx(), u.Email, LastCode(*in.published), "waiting-client", "10.0.0.1");
       }},
      {"TOTP", [&] { return WithTotp(in, "totp"); },
       [&](const model::User& u) {
         VerifyTOTPLoginParams p{.TOTP = TotpCode(u.ID), .ClientID = "waiting-client", .ClientType = "web",
                                 .Email = u.Email, .IP = "10.0.0.1"};
         return in.app->LoginVerifyTotp(*Ctx(), p);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto u = r.make();
    auto login = [&](const std::string& password) {
      UserAuthParams p = Params(u.Email);
      p.Password = password;
      p.ClientID = "waiting-client";
      return in.app->Authenticate(*Ctx(), p);
    };
    in.published->Clear();
    auto step = login(kPass);
    ASSERT_TRUE(step) << step.error().Message();
    ASSERT_TRUE(step->NeedOTPCheck);
    ASSERT_FALSE(in.app->ChangePasswordForUser(*Ctx(), admin, u.ID, kNewPass));
    auto late = r.second(u);
    EXPECT_FALSE(late) << "the factor of a login with the old password opened a session";
    EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + std::to_string(u.ID) +
                   " AND expires_at > now()"),
              "0");
    in.published->Clear();
    auto again = login(kNewPass);
    ASSERT_TRUE(again && again->NeedOTPCheck) << (again ? "" : again.error().Message());
    auto now = r.second(u);
    EXPECT_TRUE(now) << now.error().Message();
  }
}

// Set-ups started together (two tabs, a double click) take turns: each replaces the one before,
// so one row and its ten codes are left, and the secret of that row confirms.
TEST_F(FactorTest, TotpSetUpsAtOnceLeaveOneThatTheUserCanConfirm) {
  auto in = NewInstance();
  auto gil = MakeUser("gil", kPass);
  for (const auto& qr : AtOnce(12, [&](int) { return in.app->CreateTotp(*Ctx(), gil); })) {
    EXPECT_TRUE(qr) << qr.error().Message();
  }
  const std::string id = std::to_string(gil.ID);
  EXPECT_EQ(Text("SELECT count(*) FROM user_totp WHERE user_id = " + id), "1");
  EXPECT_EQ(Text("SELECT count(*) FROM user_totp_reserved_codes WHERE user_id = " + id), "10");
  auto again = in.app->CreateTotp(*Ctx(), gil);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Text("SELECT count(*) FROM user_totp WHERE user_id = " + id), "1");
  auto on = in.app->CreateVerifyTotp(*Ctx(), {.TOTP = TotpCode(gil.ID, -1), .UserID = gil.ID});
  EXPECT_FALSE(on) << on.Message();
  auto codes = in.app->GetTotpReservedCodes(*Ctx(), gil.ID);
  ASSERT_TRUE(codes) << codes.error().Message();
  EXPECT_EQ(codes->size(), 10u);
}

TEST_F(FactorTest, TotpLoginWithCodesReservedCodesAndRefusals) {
  auto in = NewInstance();
  auto fay = WithTotp(in, "fay");
  auto profile = in.app->GetExtendedUserInfo(*Ctx(), fay);
  ASSERT_TRUE(profile) << profile.error().Message();
  EXPECT_TRUE(profile->EnabledTOTP) << "the profile shows the second factor";
  auto ctx = Ctx();
  auto step = in.app->Authenticate(*ctx, Params(fay.Email));
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_TRUE(step->NeedOTPCheck);
  EXPECT_TRUE(step->EnabledTOTP);
  EXPECT_FALSE(step->EnabledOTP);
  EXPECT_TRUE(in.published->On("reroz.notification.email").empty());  // nothing is sent

  VerifyTOTPLoginParams p{.TOTP = std::string(10000, '7'), .ClientID = "web-client", .ClientType = "web",
                          .Email = fay.Email, .IP = "10.0.0.1"};
  auto huge = in.app->LoginVerifyTotp(*Ctx(), p);
  ASSERT_FALSE(huge);
  EXPECT_EQ(KeyOf(huge.error()), "error.totp.invalid.code");
  p.TOTP = TotpCode(fay.ID);
  p.IP = "10.6.6.6";
  auto elsewhere = in.app->LoginVerifyTotp(*Ctx(), p);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(KeyOf(elsewhere.error()), "error.wrong.ip");
  p.IP = "10.0.0.1";
  auto ok = in.app->LoginVerifyTotp(*Ctx(), p);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(in.published->All().find("audit.totp.login.verify.success"), std::string::npos);

  // A reserved code works once.
  auto codes = in.app->GetTotpReservedCodes(*Ctx(), fay.ID);
  ASSERT_TRUE(codes) << codes.error().Message();
  ASSERT_EQ(codes->size(), 10u);
  const std::string reserve = codes->front().Code;
  EXPECT_TRUE(std::regex_match(reserve, std::regex("[0-9a-f]{5}-[0-9a-f]{5}"))) << reserve;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(fay.Email)));
    p.TOTP = reserve;
    auto r = in.app->LoginVerifyTotp(*Ctx(), p);
    if (round == 0) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(KeyOf(r.error()), "error.totp.invalid.code");
    }
  }
  EXPECT_EQ(lines->Text().find(reserve), std::string::npos);
}

// A reactivation link with the password enables a blocked person; one who has a second factor
// (TOTP, or a code by mail) gets no session from it and logs in where the factor is asked for.
TEST_F(FactorTest, ReactivationOpensNoSessionPastTheSecondFactor) {
  auto in = NewInstance([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "perUser";
  });
  auto withTotp = WithTotp(in, "hal");
  auto withCode = MakeUser("ida", kPass);
  Exec("UPDATE users SET two_factor_auth = true WHERE id = " + std::to_string(withCode.ID));
  auto plain = MakeUser("jon", kPass);
  for (const auto& [who, due] : std::vector<std::pair<model::User, bool>>{{withTotp, true}, {withCode, true}, {plain, false}}) {
    SCOPED_TRACE(who.Email);
    const std::string id = std::to_string(who.ID);
    auto token = in.users->CreateUserReactivationToken(*Ctx(), who.Email, "en");
    ASSERT_TRUE(token) << token.error().Message();
    Exec("UPDATE users SET is_blocked = true WHERE id = " + id);
    auto sessions = [&] { return Text("SELECT count(*)::text FROM user_session WHERE user_id = " + id); };
    const std::string before = sessions();
    auto r = in.app->ReactivationConfirm(*Ctx(), {.Token = token->Token, .Password = kPass, .IP = "10.0.0.1",
                                                  .ClientID = "web-client"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Text("SELECT is_blocked::text FROM users WHERE id = " + id), "false");
    EXPECT_EQ(r->AccessToken.empty(), due);
    EXPECT_EQ(r->RefreshToken.empty(), due);
    EXPECT_EQ(sessions() == before, due);
    // The link is spent either way.
    auto replay = in.app->ReactivationConfirm(*Ctx(), {.Token = token->Token, .Password = kPass, .IP = "10.0.0.1",
                                                       .ClientID = "web-client"});
    ASSERT_FALSE(replay);
    EXPECT_EQ(KeyOf(replay.error()), "error.confirm.token.already.used");
    auto login = in.app->Authenticate(*Ctx(), Params(who.Email));
    ASSERT_TRUE(login) << login.error().Message();
    EXPECT_EQ(login->NeedOTPCheck, due);
  }
}

// With the telecom portal a user without a phone number is asked for one, and the login ends with
// a code sent to the number the caller types. A user with TOTP is asked for TOTP instead: the
// password and a phone of the caller's choosing do not make a session.
TEST_F(FactorTest, TheTelecomPhoneStepIsNoWayPastTOTP) {
  auto in = NewInstance([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
    c.Auth().Mode2FA = "sms";
    c.Auth().SMSPortalName = "tervalis";
  });
  auto kim = WithTotp(in, "kim");
  auto step = in.app->Authenticate(*Ctx(), Params(kim.Email));
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_TRUE(step->NeedOTPCheck);
  EXPECT_TRUE(step->EnabledTOTP);
  EXPECT_FALSE(step->EnabledOTP);
  EXPECT_FALSE(step->NeedProvidePhone);
  EXPECT_FALSE(step->AuthTokens);
  auto phone = in.app->SendOTPForAddingPhoneNumber(*Ctx(), kim.Email, "+4917" + std::to_string(kim.ID % 100000000));
  ASSERT_FALSE(phone);
  EXPECT_EQ(KeyOf(phone.error()), "error.user.not.found");
  EXPECT_TRUE(in.published->On("reroz.notification.sms").empty());
  VerifyTOTPLoginParams p{.TOTP = TotpCode(kim.ID), .ClientID = "web-client", .ClientType = "web", .Email = kim.Email,
                          .IP = "10.0.0.1"};
  auto ok = in.app->LoginVerifyTotp(*Ctx(), p);
  EXPECT_TRUE(ok) << ok.error().Message();
}

// The TOTP step at the session limit is refused with the limit and mails the offer to close
// sessions, for the one who passed the password step; from anywhere else the code step refuses the
// attempt, and nothing is mailed: knowing the address is not enough to have the mail sent.
TEST_F(FactorTest, TheTOTPStepMailsTheSessionsOfferOnlyAfterThePasswordStep) {
  auto in = NewInstance();
  auto lea = WithTotp(in, "lea");
  const std::string id = std::to_string(lea.ID);
  auto offers = [&] {
    auto mails = in.published->On("reroz.notification.email");
    return std::count_if(mails.begin(), mails.end(),
                         [](const auto& m) { return m.body.find("sessionsClosingConfirmation?token=") != std::string::npos; });
  };
  VerifyTOTPLoginParams p{.ClientID = "web-client", .ClientType = "web", .Email = lea.Email, .IP = "10.0.0.1"};
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(lea.Email)));
  p.TOTP = TotpCode(lea.ID);
  ASSERT_TRUE(in.app->LoginVerifyTotp(*Ctx(), p));
  // A second password step, then the limit is reached meanwhile.
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(lea.Email)));
  Exec("UPDATE users SET session_count_web = 1 WHERE id = " + id);
  p.TOTP = TotpCode(lea.ID, 1);
  auto limited = in.app->LoginVerifyTotp(*Ctx(), p);
  ASSERT_FALSE(limited);
  EXPECT_EQ(KeyOf(limited.error()), "error.number.of.connection.user.sessions.exceeded");
  EXPECT_EQ(offers(), 1);
  // Someone elsewhere who names the address, with any code.
  for (const std::string& code : {std::string("000000"), TotpCode(lea.ID, -1)}) {
    auto stranger = in.app->LoginVerifyTotp(*Ctx(), {.TOTP = code, .ClientID = "web-client", .ClientType = "web",
                                                     .Email = lea.Email, .IP = "192.0.2.66"});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(KeyOf(stranger.error()), "error.wrong.ip");
  }
  EXPECT_EQ(offers(), 1);
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE user_id = " + id), "1");
}

// The attempt limit of the TOTP step is one per account, whatever spelling of its address is
// typed (limit 3: ann@, Ann@ and ANN@ do not each get three tries).
TEST_F(FactorTest, TotpAttemptLimitIsPerAccountNotPerSpelling) {
  auto in = NewInstance();
  auto ann = WithTotp(in, "ann");
  std::string title = ann.Email, upper = ann.Email;
  title[0] = static_cast<char>(std::toupper(title[0]));
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  int refusedByLimit = 0;
  int tries = 0;
  for (const auto& spelling : {ann.Email, title, upper}) {
    ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(spelling)));
    for (int i = 0; i < 3; ++i) {
      VerifyTOTPLoginParams p{.TOTP = "000000", .ClientID = "web-client", .ClientType = "web", .Email = spelling,
                              .IP = "10.0.0.1"};
      auto r = in.app->LoginVerifyTotp(*Ctx(), p);
      ASSERT_FALSE(r);
      ++tries;
      if (KeyOf(r.error()) == "error.login.attempts.limit.reached") ++refusedByLimit;
    }
  }
  // Three wrong codes are checked; every later try is refused by the limit.
  EXPECT_EQ(refusedByLimit, tries - 3);
}

// Reserve codes and a TOTP secret an older installation kept in the clear: one clear row beside
// ten encrypted ones never fails the others, and the start-up step encrypts it once.
TEST_F(FactorTest, ClearReserveCodeRowDoesNotBreakTheOthers) {
  auto in = NewInstance();
  auto gil = WithTotp(in, "gil");
  Exec("INSERT INTO user_totp_reserved_codes (code, user_id) VALUES ('abcde-12345', " + std::to_string(gil.ID) + ")");
  auto codes = in.app->GetTotpReservedCodes(*Ctx(), gil.ID);
  ASSERT_TRUE(codes) << codes.error().Message();
  EXPECT_EQ(codes->size(), 11u);
  // An encrypted code redeems while the clear row stands.
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(gil.Email)));
  std::string encrypted = codes->front().Code == "abcde-12345" ? codes->back().Code : codes->front().Code;
  VerifyTOTPLoginParams p{.TOTP = encrypted, .ClientID = "web-client", .ClientType = "web", .Email = gil.Email,
                          .IP = "10.0.0.1"};
  auto r = in.app->LoginVerifyTotp(*Ctx(), p);
  EXPECT_TRUE(r) << r.error().Message();
  // So does the clear one.
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(gil.Email)));
  p.TOTP = "abcde-12345";
  r = in.app->LoginVerifyTotp(*Ctx(), p);
  EXPECT_TRUE(r) << r.error().Message();

  // The migration seals clear rows, secrets included, and changes nothing the second time.
  Exec("INSERT INTO user_totp_reserved_codes (code, user_id) VALUES ('fffff-00000', " + std::to_string(gil.ID) + ")");
  auto clearSecret = S().Secrets().Open(Text("SELECT secret FROM user_totp WHERE user_id = " + std::to_string(gil.ID)));
  ASSERT_TRUE(clearSecret);
  Exec("UPDATE user_totp SET secret = '" + *clearSecret + "' WHERE user_id = " + std::to_string(gil.ID));
  auto ctx = appcontext::NewAppContext(Context(), log);
  store::UserPQStore users(S());
  auto sealed = users.SealClearTOTPSecrets(*ctx);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_GE(*sealed, 2);
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_totp_reserved_codes WHERE code LIKE '%-%'"), "0");
  EXPECT_TRUE(pg::IsSealedSecret(Text("SELECT secret FROM user_totp WHERE user_id = " + std::to_string(gil.ID))));
  auto again = users.SealClearTOTPSecrets(*ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), Params(gil.Email)));
  p.TOTP = "fffff-00000";
  EXPECT_TRUE(in.app->LoginVerifyTotp(*Ctx(), p));
}

class RenewalTest : public AppTest {};

TEST_F(RenewalTest, ARefreshTokenRenewsOnceAndRefusalsAreKinded) {
  auto in = NewInstance();
  auto hal = MakeUser("hal", kPass);
  auto login = in.app->Authenticate(*Ctx(), {.Email = hal.Email, .Password = kPass, .ClientID = "c1", .IP = "10.1.1.1"});
  ASSERT_TRUE(login && login->AuthTokens);
  const std::string refresh = login->AuthTokens->RefreshToken;

  struct Row {
    std::string name, token, key;
    int status;
  } rows[] = {
      {"empty", "", "error.token.is.empty", 400},
      {"null", "null", "error.token.is.empty", 400},
      {"forged", "eyJhbGciOiJIUzI1NiJ9.eyJVc2VySUQiOjF9.c2lnbmF0dXJl", "error.not.authenticated", 401},
      {"an access token", login->AuthTokens->AccessToken, "error.not.authenticated", 401},
      {"huge", std::string(1 << 20, 'x'), "error.not.authenticated", 401},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = in.app->RenewTokenByRefreshToken(*Ctx(), r.token, "10.1.1.1");
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), r.key);
    EXPECT_EQ(StatusOf(res.error()), r.status);
  }

  // Sixteen renewals of one token at once: exactly one wins.
  std::vector<std::future<Result<model::OAuthTokens>>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return in.app->RenewTokenByRefreshToken(*Ctx(), refresh, "10.1.1.1"); }));
  }
  int won = 0;
  std::optional<model::OAuthTokens> renewed;
  for (auto& f : runs) {
    auto r = f.get();
    if (r) {
      ++won;
      renewed = *r;
    } else {
      EXPECT_EQ(StatusOf(r.error()), 401) << r.error().Message();
    }
  }
  EXPECT_EQ(won, 1);
  ASSERT_TRUE(renewed);
  // The old token is spent; the new pair works and renews in turn.
  EXPECT_EQ(KeyOf(in.app->RenewTokenByRefreshToken(*Ctx(), refresh, "10.1.1.1").error()), "error.not.authenticated");
  EXPECT_TRUE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), renewed->AccessToken));
  auto next = in.app->RenewTokenByRefreshToken(*Ctx(), renewed->RefreshToken, "10.1.1.1");
  ASSERT_TRUE(next) << next.error().Message();

  // A blocked user's token renews no more.
  Exec("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(hal.ID));
  auto blocked = in.app->RenewTokenByRefreshToken(*Ctx(), next->RefreshToken, "10.1.1.1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(StatusOf(blocked.error()), 401);
}

TEST_F(RenewalTest, FailedRenewalsOfAnAddressAreBlocked) {
  auto in = NewInstance([](cloud::config::Config& c) { c.Auth().TooManyTokenRefreshAttemptsLimit = 3; });
  auto ivy = MakeUser("ivy", kPass);
  const std::string ip = "10.77." + std::to_string(::getpid() % 250) + ".9";
  auto login = in.app->Authenticate(*Ctx(), {.Email = ivy.Email, .Password = kPass, .ClientID = "c1", .IP = ip});
  ASSERT_TRUE(login && login->AuthTokens);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KeyOf(in.app->RenewTokenByRefreshToken(*Ctx(), "bad.token.x", ip).error()), "error.not.authenticated");
  }
  auto fourth = in.app->RenewTokenByRefreshToken(*Ctx(), "bad.token.x", ip);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(KeyOf(fourth.error()), "error.tokens.refresh.attempts.limit.reached");
  EXPECT_EQ(StatusOf(fourth.error()), 429);
  // A valid renewal from the blocked address is refused the same way; another address renews.
  auto valid = in.app->RenewTokenByRefreshToken(*Ctx(), login->AuthTokens->RefreshToken, ip);
  ASSERT_FALSE(valid);
  EXPECT_EQ(KeyOf(valid.error()), "error.tokens.refresh.attempts.limit.reached");
  EXPECT_TRUE(in.app->RenewTokenByRefreshToken(*Ctx(), login->AuthTokens->RefreshToken, ip + "0"));
}

}  // namespace
}  // namespace zc::appservices::user::testing
