// A person's own account: password and phone changes, sign-up with the address confirmation,
// recovery and reactivation, with their hostile inputs.
#include <functional>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "support/system.h"

namespace zc::appservices::user::testing {
namespace {

// Runs a whole application instance per test against a real PostgreSQL database and Redis, and
// judges it from outside. A test makes its users with MakeUser, calls in.app as a caller would,
// and then checks error keys and statuses, rows read by SQL, log lines, and the messages caught in
// in.published. One-time codes and link tokens are read back from those messages, so a step that
// needs one must follow the step that sends it. The two tests of racing password changes hold a
// lock on a separate connection and watch pg_stat_activity until the calls under test are queued,
// which makes the interleaving certain instead of lucky.
constexpr const char* kNewPass = "New pass 22?";

class AccountTest : public AppTest {
 protected:
  UserAuthParams Login(const std::string& email, const std::string& password, const std::string& client = "web-client") {
    return {.Email = email, .Password = password, .ClientID = client, .ClientType = "web", .IP = "10.0.0.1"};
  }
  // The count comes back as text, so compare it with "1" or "0", not with a number. Both arguments
  // go into the SQL as they are, so pass only values that the test built itself.
  std::string Count(const std::string& table, const std::string& where) {
    return Text("SELECT count(*)::text FROM " + table + " WHERE " + where);
  }
  // The token of the last mail that carries a link to page.
  static std::string LinkToken(const RecordingPublisher& p, const std::string& page) {
    auto mails = p.On("reroz.notification.email");
    // Walks from the newest mail back, so when several mails link to the same page the latest
    // token wins.
    for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
      auto at = it->body.find(page + "?token=");
      if (at == std::string::npos) continue;
      // Skips the page name and the 7 characters of "?token=". For emailConfirmation, which has 17
      // characters, the token starts 24 characters after the match.
      at += page.size() + 7;
      // The token ends at a backslash or a double quote, whichever comes first, so a link inside
      // an escaped string is cut correctly too. If neither follows, end is npos and substr simply
      // takes the rest of the body.
      auto end = it->body.find_first_of("\\\"", at);
      return it->body.substr(at, end - at);
    }
    // No matching mail gives an empty token; callers that check for 32 characters stop there.
    return "";
  }
};

// The order matters: the refused attempts run while both sessions are alive, so the test can show
// that a refusal ends nothing before the accepted change ends everything.
TEST_F(AccountTest, ChangePasswordAlwaysChecksTheOldPassword) {
  auto in = NewInstance();
  auto ann = MakeUser("ann", kPass, {MakeRoleGroup("changer", {"changePassword"}, 10)});
  // Two sessions on two clients.
  auto web = in.app->Authenticate(*Ctx(), Login(ann.Email, kPass));
  ASSERT_TRUE(web && web->AuthTokens);
  auto mobile = in.app->Authenticate(*Ctx(), Login(ann.Email, kPass, "mobile.vms.client.x"));
  ASSERT_TRUE(mobile && mobile->AuthTokens);

  // The NUL case passes its length, 5 + 1 + 4 = 10, because a string built from the bare literal
  // would end at "Right" and never carry the NUL byte.
  struct Row {
    std::string name, old;
  } refused[] = {{"empty old password", ""}, {"wrong old password", "Wrong pass 1!"},
                 {"old password of 1 MB", std::string(1 << 20, 'x')}, {"NUL byte", std::string("Right\0pass", 10)}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto ctx = Ctx();
    auto res = in.app->ChangePassword(*ctx, ann, {.OldPassword = r.old, .NewPassword = kNewPass, .ClientID = "web-client", .IP = "10.0.0.2"});
    ASSERT_FALSE(res);
    // All four rows must give the same key and status, so the answer doesn't tell an empty or
    // oversized password from a merely wrong one.
    EXPECT_EQ(KeyOf(res.error()), "error.wrong.old.password");
    EXPECT_EQ(StatusOf(res.error()), 403);
  }
  // Nothing changed: the old password still logs in, the sessions live.
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), Login(ann.Email, kPass)));
  EXPECT_TRUE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), mobile->AuthTokens->AccessToken));

  // Drops the messages of the refused attempts and logins, so the searches below can only match
  // what the accepted change publishes.
  in.published->Clear();
  auto ctx = Ctx();
  // The request names no client type, only a client ID, yet the new session is expected to be of
  // type "desktop".
  auto ok = in.app->ChangePassword(*ctx, ann, {.OldPassword = kPass, .NewPassword = kNewPass, .ClientID = "desktop.vms.client.1", .IP = "10.0.0.2"});
  ASSERT_TRUE(ok) << ok.error().Message();
  // Every earlier session ended; the new pair is a desktop session.
  EXPECT_FALSE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), mobile->AuthTokens->AccessToken));
  EXPECT_FALSE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), web->AuthTokens->AccessToken));
  auto fresh = in.app->GetUserWithClaimsByAccessToken(*Ctx(), ok->AccessToken);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->second.ClientType, "desktop");
  EXPECT_FALSE(in.app->Authenticate(*Ctx(), Login(ann.Email, kPass)));
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(ann.Email, kNewPass)));
  EXPECT_NE(in.published->All().find("tpl-password-changed"), std::string::npos) << in.published->All();
  EXPECT_NE(in.published->All().find("audit.auth.change.password.success"), std::string::npos);
  // The new password must not show up in the log, not even after a successful change and a login
  // with it.
  EXPECT_EQ(lines->Text().find(kNewPass), std::string::npos);

  // Without the permission: refused, and the refusal audited.
  auto bob = MakeUser("bob", kPass);
  in.published->Clear();
  auto denied = in.app->ChangePassword(*Ctx(), bob, {.OldPassword = kPass, .NewPassword = kNewPass, .ClientID = "web-client", .IP = ""});
  ASSERT_FALSE(denied);
  EXPECT_EQ(KeyOf(denied.error()), "user.has.not.required.global.permission");
  EXPECT_NE(in.published->All().find("audit.auth.change.password.failed"), std::string::npos);
}

// The caller's own profile carries its parts (read together with one round trip): the reminder
// setting (a new account has the default one), the saved list settings, the strictest logout
// limit of the live groups; a user without them gets the empty forms.
TEST_F(AccountTest, TheProfileCarriesItsParts) {
  // kim has each part and lou has none, so one test covers both the filled and the empty forms.
  auto in = NewInstance();
  const int64_t strict = MakeRoleGroup("strict", {"viewUsers"}, 10);
  const int64_t loose = MakeRoleGroup("loose", {"viewUsers"}, 10);
  // kim is in both groups, and the smaller limit must win: of 45 and 90 minutes the profile shows
  // 45.
  Exec("UPDATE user_groups SET max_inactive_logout_ttl_min = 45 WHERE id = " + std::to_string(strict));
  Exec("UPDATE user_groups SET max_inactive_logout_ttl_min = 90 WHERE id = " + std::to_string(loose));
  auto kim = MakeUser("kim", kPass, {strict, loose});
  auto lou = MakeUser("lou", kPass);
  const std::string id = std::to_string(kim.ID);
  // This is an UPDATE, so it relies on the row that a new account already has; without that row
  // nothing would change and the check for 6 would fail.
  Exec("UPDATE user_notify SET notify_before_days = 6 WHERE user_id = " + id);
  // Deleting the row is the only way here to get a user without a reminder setting, since a new
  // account starts with one.
  Exec("DELETE FROM user_notify WHERE user_id = " + std::to_string(lou.ID));
  Exec("INSERT INTO user_predefined_api_settings (user_id, operation_id, data, create_time) VALUES (" + id +
       ", 'listCameras', '{\"sorts\": [{\"key\": \"name\", \"value\": \"asc\"}]}', now())");

  auto full = in.app->GetExtendedUserInfo(*Ctx(), kim);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->User.ID, kim.ID);
  ASSERT_TRUE(full->NotifySettings);
  EXPECT_EQ(full->NotifySettings->NotifyBeforeDays, 6);
  ASSERT_EQ(full->APISettings.size(), 1u);
  EXPECT_EQ(full->APISettings[0].OperationID, "listCameras");
  EXPECT_EQ(full->MaxLogoutTTLLimit, 45);
  EXPECT_FALSE(full->EnabledTOTP);

  auto bare = in.app->GetExtendedUserInfo(*Ctx(), lou);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_FALSE(bare->NotifySettings);
  EXPECT_TRUE(bare->APISettings.empty());
  // Zero is the form for "no limit": lou was put in neither of the groups that set one.
  EXPECT_EQ(bare->MaxLogoutTTLLimit, 0);
}

TEST_F(AccountTest, SetPasswordAfterSocialLoginOnlyWithoutAPasswordOfOnesOwn) {
  auto in = NewInstance();
  auto sam = MakeUser("sam", kPass);
  // Clears the flag by hand to put the account in the state this call is meant for. The first call
  // must set it again, or the second one below would be let through.
  Exec("UPDATE users SET user_specified_password = false WHERE id = " + std::to_string(sam.ID));
  auto first = in.app->SetPasswordAfterSocialLogin(*Ctx(), sam, {.NewPassword = kNewPass, .ClientID = "web-client", .IP = ""});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(sam.Email, kNewPass)));
  // Now the account has a password of its own: this road is closed.
  auto again = in.app->SetPasswordAfterSocialLogin(*Ctx(), sam, {.NewPassword = "Other pass 3#", .ClientID = "web-client", .IP = ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(KeyOf(again.error()), "error.wrong.old.password");
  // The refused second call must leave the first chosen password in force.
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(sam.Email, kNewPass)));
}

// Two first passwords set at once on an account that has none of its own: both pass the look at
// the account before either is written; once the user's row is free (a second connection held
// it meanwhile), the first to take it sets its password and the other is refused as on a second
// try, one after the other.
TEST_F(AccountTest, FirstPasswordsSetAtOnceLetOneThrough) {
  auto in = NewInstance();
  auto sam = MakeUser("sam", kPass);
  Exec("UPDATE users SET user_specified_password = false WHERE id = " + std::to_string(sam.ID));
  // This transaction takes its own connection and keeps the user's row locked until the rollback
  // below. Without it one call could finish before the other had looked at the account, and the
  // race would not be tested.
  auto holder = pg::Tx::Begin(S().DBPool(), Context());
  ASSERT_TRUE(holder) << holder.error().Message();
  pg::Runner held(**holder, Context());
  // ExecScript returns an error value, so false means that the lock was taken.
  ASSERT_FALSE(held.ExecScript("SELECT id FROM users WHERE id = " + std::to_string(sam.ID) + " FOR UPDATE"));
  const std::vector<std::string> passwords{"First own 1!", "Second own 2!"};
  std::vector<Result<model::OAuthTokens>> made;
  // The two calls block on the held row, so they run from a separate thread while this one watches
  // the queue and then frees the row. The vector made belongs to that thread until the join.
  std::thread sets([&] {
    made = AtOnce(2, [&](int i) {
      return in.app->SetPasswordAfterSocialLogin(*Ctx(), sam,
                                                 {.NewPassword = passwords[i], .ClientID = "web-client", .IP = ""});
    });
  });
  const bool met = zc::testing::Eventually([&] {
    // The first waits for the holder, the second for the first (the row's lock queue).
    auto n = pg::Runner(*S().DBPool(), Context())
                 .Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE "
                                                      "wait_event_type = 'Lock' AND datname = current_database()"));
    // The count must be exactly 2, so any other session waiting for a lock in the same database
    // would disturb this check.
    return n && *n == 2;
  });
  // EXPECT and not ASSERT: an early return here would destroy a thread that can still be joined,
  // which ends the whole process, so the test must go on to the rollback and the join.
  EXPECT_TRUE(met) << "the two sets did not both wait for the held row";
  EXPECT_FALSE((*holder)->Rollback(Context()));
  sets.join();
  ASSERT_EQ(made.size(), 2u);
  int passed = 0;
  // Either call may win. What counts is that result and stored password agree: the winner's
  // password logs in and the loser's does not.
  for (size_t i = 0; i < made.size(); ++i) {
    if (made[i]) {
      ++passed;
      EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(sam.Email, passwords[i]))) << passwords[i];
    } else {
      EXPECT_EQ(KeyOf(made[i].error()), "error.wrong.old.password") << made[i].error().Message();
      EXPECT_FALSE(in.app->Authenticate(*Ctx(), Login(sam.Email, passwords[i]))) << passwords[i];
    }
  }
  EXPECT_EQ(passed, 1);
}

TEST_F(AccountTest, PhoneChangesWithAndWithoutCodes) {
  auto plain = NewInstance();
  auto ann = MakeUser("ann", kPass);
  // The remainder keeps at most 8 digits of the user ID, which gives each user a number of their
  // own. ID 123456789 leaves 23456789, so the number is +491523456789.
  const std::string phone1 = "+4915" + std::to_string(ann.ID % 100000000);
  auto sent = plain.app->ChangePhoneNumber(*Ctx(), ann, phone1);
  ASSERT_TRUE(sent) << sent.error().Message();
  // The value says whether a code was sent. False means that none is needed, and the number is
  // already in the users row.
  EXPECT_FALSE(*sent);
  EXPECT_EQ(Text("SELECT phone_number FROM users WHERE id = " + std::to_string(ann.ID)), phone1);
  // The number is taken now.
  auto bob = MakeUser("bob", kPass);
  auto taken = plain.app->ChangePhoneNumber(*Ctx(), bob, phone1);
  ASSERT_FALSE(taken);
  EXPECT_EQ(KeyOf(taken.error()), "error.phone.number.already.exist");

  // A second instance on the same database, with SMS codes switched on, so the same call now parks
  // the number until the code is confirmed.
  auto sms = NewInstance([](cloud::config::Config& c) { c.Auth().Mode2FA = "sms"; });
  const std::string phone2 = "+4916" + std::to_string(bob.ID % 100000000);
  // Nothing is parked for bob yet, so any code is refused, and with the same key that a replay
  // gets at the end.
  auto none = sms.app->VerifyPhoneNumber(*Ctx(), bob, "123456");
  EXPECT_EQ(KeyOf(none), "error.user.not.found");
  auto coded = sms.app->ChangePhoneNumber(*Ctx(), bob, phone2);
  ASSERT_TRUE(coded) << coded.error().Message();
  EXPECT_TRUE(*coded);
  EXPECT_EQ(Count("users", "id = " + std::to_string(bob.ID) + " AND phone_number IS NOT NULL"), "0");
  // The parked change lives no longer than its code.
  auto ttl = redis->Do(Context(), {"TTL", "userTempStore:" + bob.Email});
  ASSERT_TRUE(ttl);
  // Redis answers -2 for a missing key and -1 for one without an expiry, so a value above zero
  // proves both that the change is parked and that it will lapse.
  EXPECT_GT(ttl->integer, 0);
  const std::string code = LastCode(*sms.published);
  ASSERT_EQ(code.size(), 6u) << sms.published->All();
  EXPECT_NE(sms.published->All().find(phone2), std::string::npos);
  // Picks a code that is sure to differ from the real one, even if the real one happens to be
  // 000000.
  auto wrong = sms.app->VerifyPhoneNumber(*Ctx(), bob, code == "000000" ? "111111" : "000000");
  EXPECT_EQ(KeyOf(wrong), "error.otp.wrong");
  auto huge = sms.app->VerifyPhoneNumber(*Ctx(), bob, std::string(10000, '7'));
  EXPECT_EQ(KeyOf(huge), "error.otp.wrong");
  // The right code still works after two wrong attempts, so a wrong code does not use up the
  // parked change.
  ASSERT_FALSE(sms.app->VerifyPhoneNumber(*Ctx(), bob, code));
  EXPECT_EQ(Text("SELECT phone_number FROM users WHERE id = " + std::to_string(bob.ID)), phone2);
  // The code and the parked change are gone: a replay finds nothing.
  EXPECT_EQ(KeyOf(sms.app->VerifyPhoneNumber(*Ctx(), bob, code)), "error.user.not.found");
}

TEST_F(AccountTest, PhoneNumberStepOfAStoppedLogin) {
  // With the second factor required of everyone and sent by SMS, a user without a phone number
  // can't finish logging in: the password step stops and asks for a number.
  auto in = NewInstance([](cloud::config::Config& c) {
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "all";
    c.Auth().Mode2FA = "sms";
    c.Auth().SMSPortalName = "tervalis";
  });
  auto eve = MakeUser("eve", kPass);
  auto first = in.app->Authenticate(*Ctx(), Login(eve.Email, kPass));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->NeedProvidePhone);
  // An empty number is refused even for a known user whose login is waiting for one.
  EXPECT_FALSE(in.app->SendOTPForAddingPhoneNumber(*Ctx(), eve.Email, ""));
  EXPECT_EQ(KeyOf(in.app->SendOTPForAddingPhoneNumber(*Ctx(), Unique("nobody"), "+491700000").error()), "error.user.not.found");
  const std::string phone = "+4917" + std::to_string(eve.ID % 100000000);
  auto sent = in.app->SendOTPForAddingPhoneNumber(*Ctx(), eve.Email, phone);
  ASSERT_TRUE(sent) << sent.error().Message();
  const std::string code = LastCode(*in.published);
  ASSERT_EQ(code.size(), 6u);
  // From another address than the password step: refused, nothing stored.
  auto elsewhere = in.app->VerifyOTPAndAddPhoneNumber(*Ctx(), eve.Email, code, "web-client", "192.0.2.9");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(KeyOf(elsewhere.error()), "error.wrong.ip");
  // The same code from the address of the password step is accepted, so the refusal above did not
  // spend it.
  auto ok = in.app->VerifyOTPAndAddPhoneNumber(*Ctx(), eve.Email, code, "web-client", "10.0.0.1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Text("SELECT phone_number FROM users WHERE id = " + std::to_string(eve.ID)), phone);
  EXPECT_NE(in.published->All().find("audit.user.login.success"), std::string::npos);
  // Taken once.
  EXPECT_FALSE(in.app->VerifyOTPAndAddPhoneNumber(*Ctx(), eve.Email, code, "web-client", "10.0.0.1"));
}

TEST_F(AccountTest, SignUpConfirmationCreatesTheAccountOnceWithTheChosenPassword) {
  auto in = NewInstance();
  // Spaces around the address and capitals in it are there on purpose: the account must be found
  // under the trimmed, lower-case form in lower.
  const std::string typed = "  " + Unique("New.Comer") + " ";
  std::string lower = std::string(TrimSpace(typed));
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto ctx = Ctx();
  // The odd values test the clean-up: " RU " must be stored as "ru" and the unknown time zone as
  // an empty text. The stored name is expected to be the address just as typed, spaces included.
  auto res = in.app->RegisterTempUser(*ctx, {.Email = typed, .Password = kPass, .ClientID = "web-client", .Locale = " RU ",
                                             .Name = "", .Surname = "Comer", .TimeZone = "Nowhere/Atlantis"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->NeedOTPCheck);
  // No account yet; the token keeps the password encrypted.
  EXPECT_EQ(Count("users", "email = '" + lower + "'"), "0");
  auto stored = Text("SELECT password FROM token_confirm WHERE email = '" + lower + "'");
  EXPECT_EQ(stored.find(kPass), std::string::npos);
  // In SQL, joining with NULL gives NULL, so this comparison also fails if one of the three
  // columns is NULL instead of empty.
  EXPECT_EQ(Text("SELECT time_zone || '|' || locale || '|' || name FROM token_confirm WHERE email = '" + lower + "'"),
            "|ru|" + typed);
  const std::string token = LinkToken(*in.published, "emailConfirmation");
  ASSERT_EQ(token.size(), 32u) << in.published->All();
  EXPECT_EQ(lines->Text().find(kPass), std::string::npos);

  // The same address again: refused while pending? No: only an account blocks a sign-up.
  auto again = in.app->RegisterTempUser(*Ctx(), {.Email = lower, .Password = kPass, .ClientID = "web-client", .Locale = "en"});
  ASSERT_TRUE(again) << again.error().Message();

  // Sixteen confirmations of one token at once: one account, one winner.
  constexpr int kRacers = 16;
  std::vector<std::future<Result<model::OAuthTokens>>> racers;
  std::promise<void> go;
  // A shared future serves as the starting gate: each racer waits on its own copy, and one
  // set_value frees them all together.
  auto start = go.get_future().share();
  for (int i = 0; i < kRacers; ++i) {
    // The async policy is needed. A deferred task would run only inside get(), one after another,
    // and nothing would race.
    racers.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      auto c = Ctx();
      return in.app->ConfirmUserRegistration(*c, {.Token = token, .IP = "10.0.0.3", .ClientID = "web-client"});
    }));
  }
  go.set_value();
  int winners = 0;
  for (auto& r : racers) {
    auto got = r.get();
    if (got) ++winners;
  }
  EXPECT_EQ(winners, 1);
  // The database must agree with the winner count: one live account, one group membership, one
  // node row and one creation message, so the losers left nothing half done.
  EXPECT_EQ(Count("users", "email = '" + lower + "' AND history_time IS NULL"), "1");
  auto id = Text("SELECT id::text FROM users WHERE email = '" + lower + "'");
  EXPECT_EQ(Count("users_user_groups", "user_id = " + id), "1");
  EXPECT_EQ(Count("user_nodes", "user_id = " + id), "1");
  EXPECT_EQ(in.published->On("reroz.user.create").size(), 1u);
  // The chosen password logs in; the token is spent and keeps no password.
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(lower, kPass)));
  EXPECT_EQ(Text("SELECT password FROM token_confirm WHERE email = '" + lower + "'"), "");
  auto replay = in.app->ConfirmUserRegistration(*Ctx(), {.Token = token, .IP = "", .ClientID = "web-client"});
  ASSERT_FALSE(replay);
  EXPECT_EQ(KeyOf(replay.error()), "error.confirm.token.already.used");
  // An account now exists: a new sign-up is refused and mails nothing.
  in.published->Clear();
  auto taken = in.app->RegisterTempUser(*Ctx(), {.Email = lower, .Password = kPass, .ClientID = "web-client", .Locale = "en"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(KeyOf(taken.error()), "error.register.user.already.exists");
  EXPECT_TRUE(in.published->On("reroz.notification.email").empty());
}

TEST_F(AccountTest, SignUpWithAPhoneCodeFirst) {
  // With SMS codes on, a sign-up has two gates: the code sent to the phone, and only then the link
  // sent by mail.
  auto in = NewInstance([](cloud::config::Config& c) { c.Auth().Mode2FA = "sms"; });
  const std::string email = Unique("phoner");
  // There is no user ID before the account exists, so the digits come from a hash of the address,
  // cut to at most 8.
  const std::string phone = "+4918" + std::to_string(std::hash<std::string>{}(email) % 100000000);
  auto res = in.app->RegisterTempUser(*Ctx(), {.Email = email, .Password = kPass, .ClientID = "web-client", .Locale = "en",
                                               .PhoneNumber = phone, .Name = "Pho", .Surname = "Ner"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->NeedOTPCheck);
  // The confirmation mail must wait for the phone code; sent now, it would let the sign-up skip
  // that step.
  EXPECT_TRUE(in.published->On("reroz.notification.email").empty());
  // The parked sign-up keeps its password encrypted.
  auto raw = redis->Do(Context(), {"GET", "userTempStore:" + email});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->str.find(kPass), std::string::npos);
  const std::string code = LastCode(*in.published);
  ASSERT_EQ(code.size(), 6u);
  // Accepting the code is what sends the mail read below. The second try finds no parked sign-up,
  // so one code can't send two links.
  ASSERT_FALSE(in.app->VerifyOTPSignUP(*Ctx(), email, code));
  EXPECT_EQ(KeyOf(in.app->VerifyOTPSignUP(*Ctx(), email, code)), "error.user.not.found");
  const std::string token = LinkToken(*in.published, "emailConfirmation");
  auto tokens = in.app->ConfirmUserRegistration(*Ctx(), {.Token = token, .IP = "", .ClientID = "web-client"});
  ASSERT_TRUE(tokens) << tokens.error().Message();
  // Name, surname and phone number must come through both waiting steps, Redis first and then the
  // confirmation token, into the account.
  EXPECT_EQ(Text("SELECT name || '|' || surname || '|' || phone_number FROM users WHERE email = '" + email + "'"),
            "Pho|Ner|" + phone);
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(email, kPass)));
}

TEST_F(AccountTest, HostileSignUpsStoreNothing) {
  auto in = NewInstance();
  // The address with a NUL byte passes its length, 3 + 1 + 13 = 17, so the bytes after the NUL are
  // kept. The name holds 0xFF and 0xFE, which can't occur in valid UTF-8.
  struct Row {
    std::string name;
    SignUpParams p;
  } rows[] = {
      {"e-mail of 1 MB", {.Email = std::string(1 << 20, 'a') + "@example.com", .Password = kPass}},
      {"NUL byte in the e-mail", {.Email = std::string("nul\0x@example.com", 17), .Password = kPass}},
      {"invalid UTF-8 name", {.Email = Unique("utf"), .Password = kPass, .Name = "\xff\xfe"}},
      {"not an address", {.Email = "not an address", .Password = kPass}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.p.ClientID = "web-client";
    auto res = in.app->RegisterTempUser(*Ctx(), r.p);
    ASSERT_FALSE(res);
    // Bad input must be answered as the caller's mistake, with 400, and not surface as a server
    // error from the database.
    EXPECT_EQ(StatusOf(res.error()), 400) << res.error().Message();
  }
  EXPECT_TRUE(in.published->On("reroz.notification.email").empty());
  // An oversized token must be answered like any unknown one.
  auto bad = in.app->ConfirmUserRegistration(*Ctx(), {.Token = std::string(1 << 20, 'T'), .IP = "", .ClientID = "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "error.confirm.token.not.found");
}

TEST_F(AccountTest, RecoveryIsCountedPerAddressAndEndsEverySession) {
  auto in = NewInstance();
  auto ann = MakeUser("ann", kPass);
  auto session = in.app->Authenticate(*Ctx(), Login(ann.Email, kPass));
  ASSERT_TRUE(session && session->AuthTokens);
  // Requests are counted under this text, so a unique value makes the count start at zero whatever
  // earlier tests left in Redis.
  const std::string ip = "ip-" + Unique("recovery");
  // Unknown address: the same success, nothing mailed.
  ASSERT_FALSE(in.app->PasswordRecoveryRequest(*Ctx(), Unique("nobody"), ip));
  EXPECT_TRUE(in.published->On("reroz.notification.email").empty());
  // The spaces around the address must not keep the user from being found.
  ASSERT_FALSE(in.app->PasswordRecoveryRequest(*Ctx(), "  " + ann.Email + " ", ip));
  const std::string token = LinkToken(*in.published, "recoveryConfirmation");
  ASSERT_EQ(token.size(), 32u) << in.published->All();
  // A password that breaks the rules leaves the token usable.
  auto strict = NewInstance([](cloud::config::Config& c) { c.Auth().EnablePasswordCharRequirements = true; c.Auth().PasswordUTF8MinLength = 8; });
  EXPECT_EQ(KeyOf(strict.app->ConfirmRecovery(*Ctx(), token, "weak")), "error.compliance.password.complexity.policies");
  in.published->Clear();
  ASSERT_FALSE(in.app->ConfirmRecovery(*Ctx(), token, kNewPass));
  EXPECT_FALSE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), session->AuthTokens->AccessToken));
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(ann.Email, kNewPass)));
  EXPECT_NE(in.published->All().find("tpl-password-changed"), std::string::npos);
  EXPECT_NE(lines->Text().find("user reset password"), std::string::npos);
  EXPECT_EQ(KeyOf(in.app->ConfirmRecovery(*Ctx(), token, "Third pass 3!")), "error.confirm.token.already.used");
  // Five requests in the window pass (two made above), the sixth is refused with the time left.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(in.app->PasswordRecoveryRequest(*Ctx(), Unique("x"), ip));
  auto sixth = in.app->PasswordRecoveryRequest(*Ctx(), ann.Email, ip);
  EXPECT_EQ(KeyOf(sixth), "error.password.reset.attempts.limit.reached");
  EXPECT_EQ(StatusOf(sixth), 429);
  auto kind = As<apperror::LoadError>(sixth);
  ASSERT_TRUE(kind);
  ASSERT_TRUE(kind->App().Values);
  // The time left travels as text among the error's values, hence the conversion from a string.
  EXPECT_GT(std::stoll(kind->App().Values->at("BlockedTimeLeftSec")), 800);
  // Another instance on the same Redis sees the block.
  auto other = NewInstance();
  EXPECT_EQ(KeyOf(other.app->PasswordRecoveryRequest(*Ctx(), ann.Email, ip)), "error.password.reset.attempts.limit.reached");
}

// A login that read the user while his password was being changed, and checked the old password,
// gets no session once the change is answered: the change ends every session of the user, and the
// login is refused as one with the old password would be. Each road that changes a password is
// held by a trigger just after its write of the new password (the user's row held, nothing
// committed) until the login has checked the old one and waits for that row; then both go on.
TEST_F(AccountTest, ALoginThatCheckedThePasswordBeforeItsChangeGetsNoSession) {
  auto in = NewInstance();
  const int64_t setters = MakeRoleGroup("setters", {"editUsers"}, 100);
  const int64_t changers = MakeRoleGroup("changer", {"changePassword"}, 10);
  auto admin = MakeUser("setter", kPass, {setters});
  // The trigger and the holder below must use the same key, or the change would run through
  // without being held.
  constexpr int kHoldKey = 48017;
  // The trigger takes the lock in shared mode, so it waits only while a holder has it exclusively
  // and otherwise passes at once. It acts only when zn_change_time really changes, so other
  // updates of users run freely. Both locks end with their transactions, so none is left behind.
  Exec("CREATE FUNCTION hold_password_change() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.zn_change_time IS DISTINCT FROM OLD.zn_change_time THEN PERFORM pg_advisory_xact_lock_shared(" +
       std::to_string(kHoldKey) + "); END IF; RETURN NEW; END $$; "
       "CREATE TRIGGER hold_password_change AFTER UPDATE ON users FOR EACH ROW EXECUTE FUNCTION hold_password_change()");
  // Drops the trigger on every way out, including the return of a failed ASSERT; left in place, it
  // would stay on the users table, and creating it again would fail.
  struct Unhook {
    std::function<void()> drop;
    ~Unhook() { drop(); }
  } unhook{[this] { Exec("DROP TRIGGER hold_password_change ON users; DROP FUNCTION hold_password_change()"); }};
  // Brings the three roads to one shape, a call that gives an Error. The self-service change
  // returns tokens on success, so its lambda turns that into an empty Error.
  struct Row {
    std::string name;
    std::function<Error(const model::User&)> change;
  } rows[] = {
      {"set by an administrator",
       [&](const model::User& u) { return in.app->ChangePasswordForUser(*Ctx(), admin, u.ID, kNewPass); }},
      {"changed by the user",
       [&](const model::User& u) -> Error {
         auto made = in.app->ChangePassword(
             *Ctx(), u, {.OldPassword = kPass, .NewPassword = kNewPass, .ClientID = "web-client", .IP = "10.0.0.2"});
         return made ? Error() : made.error();
       }},
      {"reset by mail",
       [&](const model::User& u) -> Error {
         // A fresh requester key keeps this request clear of the recovery limit. LinkToken then
         // takes the newest recovery mail, which is the one just sent.
         if (auto e = in.app->PasswordRecoveryRequest(*Ctx(), u.Email, "ip-" + Unique("held"))) return e;
         return in.app->ConfirmRecovery(*Ctx(), LinkToken(*in.published, "recoveryConfirmation"), kNewPass);
       }},
  };
  // Waits until exactly n sessions of this database are stuck on a lock. Advisory and row locks
  // both count: 1 is the change held in the trigger, 2 adds the login waiting for the user's row.
  auto waiting = [&](int64_t n) {
    return zc::testing::Eventually([&] {
      auto got = pg::Runner(*S().DBPool(), Context())
                     .Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE "
                                                          "wait_event_type = 'Lock' AND datname = current_database()"));
      return got && *got == n;
    });
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each road needs a new user, since the one before has already changed the password. The group
    // is there for the self-service change, which is refused without its permission.
    auto ann = MakeUser("ann", kPass, {changers});
    auto holder = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    // The exclusive lock must be held before the change starts; otherwise the trigger would pass
    // and the change could commit before the login began.
    ASSERT_FALSE(pg::Runner(**holder, Context()).ExecScript("SELECT pg_advisory_xact_lock(" + std::to_string(kHoldKey) + ")"));
    auto change = std::async(std::launch::async, [&] { return r.change(ann); });
    EXPECT_TRUE(waiting(1)) << "the change was not held after its write";
    // The client ID is used nowhere else in this test, so a session made by this login can be
    // found in the table below.
    auto login = std::async(std::launch::async,
                            [&] { return in.app->Authenticate(*Ctx(), Login(ann.Email, kPass, "held-login")); });
    EXPECT_TRUE(waiting(2)) << "the login did not come to wait for the changing user's row";
    // Frees the advisory lock. The change can then commit and release the row, and only after that
    // does the waiting login go on.
    EXPECT_FALSE((*holder)->Rollback(Context()));
    const Error changed = change.get();
    ASSERT_FALSE(changed) << changed.Message();
    auto got = login.get();
    // Any success is a failure of the test, with tokens or without: even a login stopped at a
    // later step would mean that the old password was accepted.
    if (got) {
      ADD_FAILURE() << "the login with the old password got " << (got->AuthTokens ? "a session" : "through");
    } else {
      EXPECT_EQ(KeyOf(got.error()), "error.wrong.password") << got.error().Message();
      EXPECT_EQ(StatusOf(got.error()), 401);
    }
    // The table is checked as well as the answer, because a refused login could still have left a
    // live session behind.
    EXPECT_EQ(Count("user_session", "user_id = " + std::to_string(ann.ID) +
                                        " AND client_id = 'held-login' AND expires_at > now()"),
              "0");
    // The new password logs in as ever.
    EXPECT_TRUE(in.app->Authenticate(*Ctx(), Login(ann.Email, kNewPass)));
  }
}

TEST_F(AccountTest, ReactivationNeedsTheTokenTheBlockAndThePassword) {
  auto in = NewInstance();
  auto bea = MakeUser("bea", kPass);
  auto ctx = Ctx();
  // The token comes straight from the user service, so this test needs no mail. The same token
  // serves all the calls below, which shows that a refusal does not spend it.
  auto token = in.users->CreateUserReactivationToken(*ctx, bea.Email, "en");
  ASSERT_TRUE(token) << token.error().Message();
  // The password is right here, so the only thing in the way is that the account is not blocked.
  auto notBlocked = in.app->ReactivationConfirm(*Ctx(), {.Token = token->Token, .Password = kPass, .IP = "", .ClientID = "web-client"});
  ASSERT_FALSE(notBlocked);
  EXPECT_EQ(KeyOf(notBlocked.error()), "error.user.not.blocked");
  Exec("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(bea.ID));
  auto wrong = in.app->ReactivationConfirm(*Ctx(), {.Token = token->Token, .Password = "Wrong 1!", .IP = "", .ClientID = "web-client"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(KeyOf(wrong.error()), "error.wrong.password");
  EXPECT_EQ(Text("SELECT is_blocked::text FROM users WHERE id = " + std::to_string(bea.ID)), "true");
  auto ok = in.app->ReactivationConfirm(*Ctx(), {.Token = token->Token, .Password = kPass, .IP = "", .ClientID = "web-client"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Text("SELECT is_blocked::text FROM users WHERE id = " + std::to_string(bea.ID)), "false");
  EXPECT_NE(lines->Text().find("user was enabled"), std::string::npos);
  // By now the account is unblocked as well, yet the answer names the spent token, so the token
  // must be checked before the block.
  auto replay = in.app->ReactivationConfirm(*Ctx(), {.Token = token->Token, .Password = kPass, .IP = "", .ClientID = "web-client"});
  ASSERT_FALSE(replay);
  EXPECT_EQ(KeyOf(replay.error()), "error.confirm.token.already.used");
}

}  // namespace
}  // namespace zc::appservices::user::testing
