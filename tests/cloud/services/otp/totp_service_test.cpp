// The TOTP flows on PostgreSQL and Redis: set-up, reserved codes, login attempts, a reset seen
// by a second instance.
#include <unistd.h>

#include <gmock/gmock.h>

#include "cloud/errors/apperror.h"
#include "cloud/services/error_key.h"
#include "cloud/services/otp/service.h"
#include "cloud/store/postgres/identity_fixture.h"
#include "cloud/store/postgres/user_store.h"
#include "support/servers.h"

namespace zc::services::otp {
namespace {

using namespace zc::store::fixture;

using testing::Key;

// Drives the OTP service against real stores, with a fixture holding the config, one Redis client
// and a settable clock that its services share. A test usually builds a service, enables TOTP for
// one user, then sends codes computed from the returned secret and the current clock. A login
// takes two calls in order: TOTPSaveUser parks the e-mail and address, then
// TOTPVerifyOnLoginAttempt checks the code against them. Calls that return only an error succeed
// when it converts to false, hence EXPECT_FALSE; calls that return a value succeed when the result
// is true.
class TOTPServiceTest : public IdentityTest {
 protected:
  cloud::config::Config cfg;
  redis::ClientPtr rc;
  // Unix seconds. The value is exactly 60,000,000 steps of 30 seconds, so the clock starts on a
  // step boundary and adding 30 moves it by one whole step.
  int64_t now = 1'800'000'000;

  void SetUp() override {
    IdentityTest::SetUp();
    // The login tests depend on this value: three wrong codes are judged, the fourth is stopped.
    cfg.Auth().OtpLoginAttemptsLimit = 3;
    cfg.Auth().OtpLoginSuspendExpireMinutes = 60;
    cfg.Auth().TOTPIssuer = "Zarnex";
    // Scheme and port are present so that the URL test can show that only the host name is kept.
    cfg.App().BasePath = "https://cloud.example.org:8443";
    auto c = redis::NewClient({.Addr = zc::testing::RedisAddr()});
    // A fatal failure in SetUp keeps the test body from running, so no test starts with a null
    // client.
    ASSERT_TRUE(c) << c.error().Message();
    rc = *c;
  }
  // Each call gives a separate instance over the same database and, by default, the same Redis
  // client. The clock lambda reads the fixture's field, so changing now also moves services
  // already built, and they must not be used after the fixture is gone.
  std::shared_ptr<Service> NewService(bool withRedis = true) {
    auto s = Service::New({.Cfg = cfg, .Redis = withRedis ? rc : nullptr,
                           .TotpStore = std::make_shared<store::UserPQStore>(S()),
                           .Queue = std::make_shared<FakePublisher>()});
    EXPECT_TRUE(s);
    (*s)->SetClock([this] { return now; });
    return *s;
  }
  model::User Ann() {
    model::User u;
    // The raw SQL in the tests writes this id as 102, so the two must stay equal.
    u.ID = kAnn;
    // Login counters in Redis are keyed by e-mail. The process id keeps parallel runs apart, but
    // tests in one process share the address and so reset its counter first.
    u.Email = fmt::format("ann-{}@example.org", getpid());
    return u;
  }
  std::string Code(const std::string& secret, int64_t offsetSteps = 0) {
    // Integer division gives the step: at 1,800,000,030 it is 60,000,001, and an offset of 1
    // yields the code of 60,000,002.
    return TOTPCodeAt(Base32Decode(secret).value(), now / 30 + offsetSteps);
  }
  // A user with TOTP set up and enabled; the secret.
  std::string Enabled(Service& svc) {
    auto secret = svc.CreateTotp(Ctx(), Ann());
    EXPECT_TRUE(secret);
    EXPECT_FALSE(svc.CreateVerifyTotp(Ctx(), {.TOTP = Code(*secret), .UserID = kAnn}));
    // Confirmation used the code of the current step. Moving one step on makes the caller's next
    // Code(secret) a different one.
    now += 30;
    return *secret;
  }
};

TEST_F(TOTPServiceTest, SetUpConfirmAndRemove) {
  Case("only the latest unconfirmed secret verifies; an enabled one cannot be made again", [&] {
    auto svc = NewService();
    EXPECT_EQ(Key(svc->GetTotpReservedCodes(Ctx(), kAnn).error()), "error.totp.not.found");
    auto s1 = svc->CreateTotp(Ctx(), Ann());
    auto s2 = svc->CreateTotp(Ctx(), Ann());
    ASSERT_TRUE(s1 && s2);
    EXPECT_NE(*s1, *s2);
    EXPECT_EQ(s1->size(), 32u);
    // Two set-ups leave one row and ten codes, not two and twenty: the second replaces the first.
    EXPECT_EQ(Int("SELECT count(*) FROM user_totp WHERE user_id = 102"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM user_totp_reserved_codes WHERE user_id = 102"), 10);
    EXPECT_NE(Text("SELECT secret FROM user_totp WHERE user_id = 102"), *s2) << "kept encrypted";
    EXPECT_EQ(Key(svc->RenewTotpReservedCodes(Ctx(), kAnn)), "error.totp.disabled");
    EXPECT_FALSE(svc->IsEnabledTOTP(Ctx(), kAnn).value());
    EXPECT_EQ(Key(svc->CreateVerifyTotp(Ctx(), {.TOTP = Code(*s1), .UserID = kAnn})), "error.totp.invalid.code");
    ASSERT_FALSE(svc->CreateVerifyTotp(Ctx(), {.TOTP = Code(*s2), .UserID = kAnn}));
    EXPECT_TRUE(svc->IsEnabledTOTP(Ctx(), kAnn).value());
    EXPECT_EQ(Key(svc->CreateTotp(Ctx(), Ann()).error()), "error.totp.already.enabled");
    now += 60;
    // A refused removal leaves TOTP in place, so the right code on the next line still has
    // something to remove.
    EXPECT_EQ(Key(svc->DeleteVerifyTotp(Ctx(), {.TOTP = "000000", .UserID = kAnn})), "error.totp.invalid.code");
    ASSERT_FALSE(svc->DeleteVerifyTotp(Ctx(), {.TOTP = Code(*s2), .UserID = kAnn}));
    EXPECT_EQ(Int("SELECT count(*) FROM user_totp_reserved_codes WHERE user_id = 102"), 0);
    EXPECT_FALSE(svc->IsEnabledTOTP(Ctx(), kAnn).value());
  });
  Case("QR code and the otpauth URL carry the cloud's host name and the issuer", [&] {
    auto svc = NewService();
    auto url = svc->TOTPGenerateURL("ann@example.org", "GEZDGNBV");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "otpauth://totp/cloud.example.org:ann@example.org?issuer=Zarnex&secret=GEZDGNBV");
    auto qr = svc->GenerateTotpQrCode(Ctx(), Ann(), "GEZDGNBV");
    ASSERT_TRUE(qr);
    // The smallest QR symbol is 21 modules wide; the bound asks for more.
    EXPECT_GT(qr->Width, 21);
  });
}

TEST_F(TOTPServiceTest, ReservedCodesWorkOnceAndExactly) {
  Case("a reserved code is spent; upper case does not match; renewal replaces the set", [&] {
    auto svc = NewService();
    Enabled(*svc);
    auto codes = svc->GetTotpReservedCodes(Ctx(), kAnn);
    ASSERT_TRUE(codes);
    ASSERT_EQ(codes->size(), 10u);
    for (const auto& c : *codes) EXPECT_THAT(c.Code, ::testing::MatchesRegex("[0-9a-f]{5}-[0-9a-f]{5}"));
    std::string code = codes->front().Code;
    std::string upper = code;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A code made only of digits has no upper-case form. Sending it here would spend it and break
    // the check that follows.
    if (upper != code) {
      EXPECT_EQ(Key(svc->TOTPVerifyUserSettingsAndOTP(Ctx(), {.TOTP = upper, .UserID = kAnn}, true).error()),
                "error.invalid.code");
    }
    EXPECT_TRUE(svc->TOTPVerifyUserSettingsAndOTP(Ctx(), {.TOTP = code, .UserID = kAnn}, true));
    EXPECT_EQ(Key(svc->TOTPVerifyUserSettingsAndOTP(Ctx(), {.TOTP = code, .UserID = kAnn}, true).error()),
              "error.invalid.code");
    // Ten less one: neither the upper-case try nor the repeated one took another code from the
    // set.
    EXPECT_EQ(svc->GetTotpReservedCodes(Ctx(), kAnn)->size(), 9u);
    ASSERT_FALSE(svc->RenewTotpReservedCodes(Ctx(), kAnn));
    auto renewed = svc->GetTotpReservedCodes(Ctx(), kAnn);
    ASSERT_EQ(renewed->size(), 10u);
    auto pdf = svc->GetTotpReservedCodesPDF(Ctx(), kAnn);
    ASSERT_TRUE(pdf);
    // Tj is the PDF operator that shows a string, so each renewed code must stand in the file as
    // plain, uncompressed text.
    for (const auto& c : *renewed) EXPECT_THAT(*pdf, ::testing::HasSubstr("(" + c.Code + ") Tj"));
  });
}

TEST_F(TOTPServiceTest, LoginAttemptsAreCountedPerEmail) {
  Case("the second step checks the parked address, counts attempts and ends the pending login", [&] {
    auto svc = NewService();
    auto secret = Enabled(*svc);
    auto email = Ann().Email;
    svc->TOTPResetLoginCounter(Ctx(), email);
    auto none = svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "10.0.0.1", {.TOTP = Code(secret), .UserID = kAnn}, true);
    // A code with no password step before it is the client's mistake, told in the store's words.
    EXPECT_EQ(Key(none), "error.bad.request");
    EXPECT_THAT(none.Message(), ::testing::StartsWith("failed to get email from kv store: "));
    ASSERT_FALSE(svc->TOTPSaveUser(Ctx(), email, "10.0.0.1"));
    EXPECT_EQ(Key(svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "10.0.0.2", {.TOTP = Code(secret), .UserID = kAnn}, true)),
              "error.wrong.ip");
    // The same code was sent in both refused calls above; being refused there did not use it up.
    ASSERT_FALSE(svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "10.0.0.1", {.TOTP = Code(secret), .UserID = kAnn}, true))
        << "the third attempt, right code: accepted";
    // The next step's code is sent so that this is not a repeat of the accepted one.
    auto after = svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "10.0.0.1", {.TOTP = Code(secret, 1), .UserID = kAnn}, true);
    EXPECT_EQ(Key(after), "error.bad.request") << "a success ends the pending login";
    EXPECT_THAT(after.Message(), ::testing::StartsWith("failed to get email from kv store: "));
  });
  Case("wrong codes from six addresses are stopped at the limit; a right code then too", [&] {
    auto svc = NewService();
    auto secret = Enabled(*svc);
    auto email = Ann().Email;
    svc->TOTPResetLoginCounter(Ctx(), email);
    std::vector<std::string> keys;
    for (int i = 1; i <= 6; ++i) {
      std::string addr = "192.0.2." + std::to_string(i);
      // Parking each new address just before its code gets the call past the address check.
      // Addresses 1 to 3 then get the invalid-code error and 4 to 6 the limit, which shows that
      // the count follows the e-mail.
      ASSERT_FALSE(svc->TOTPSaveUser(Ctx(), email, addr));
      keys.push_back(Key(svc->TOTPVerifyOnLoginAttempt(Ctx(), email, addr, {.TOTP = "000000", .UserID = kAnn}, true)));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(keys[i], "error.invalid.code") << i;
    for (int i = 3; i < 6; ++i) EXPECT_EQ(keys[i], "error.reached.login.attempts.limit") << i;
    // This address was parked last, so the refusal comes from the limit and not from a wrong
    // address.
    EXPECT_EQ(Key(svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "192.0.2.6", {.TOTP = Code(secret), .UserID = kAnn}, true)),
              "error.reached.login.attempts.limit");
    auto ttl = rc->Do(Context(), {"TTL", "counter:totpLoginAttemptsCounter:" + email + "-"});
    ASSERT_TRUE(ttl) << "the attempt key is the e-mail and an empty address part";
    svc->TOTPResetLoginCounter(Ctx(), email);
  });
}

// One who knows only a user's e-mail, and not the password, cannot use up the user's attempts:
// a code posted with no password step waiting for it, or from another address than the one that
// passed the password step, checks nothing and counts nothing.
TEST_F(TOTPServiceTest, AStrangersCodesDoNotLockTheUserOut) {
  auto svc = NewService();
  auto secret = Enabled(*svc);
  auto email = Ann().Email;
  svc->TOTPResetLoginCounter(Ctx(), email);
  struct Row {
    std::string name;
    bool userWaits;  // the user's password step is done and waits for the code
    std::string want;
  };
  for (const auto& row : std::vector<Row>{{"before the user's password step", false, "error.bad.request"},
                                          {"while the user's login waits", true, "error.wrong.ip"}}) {
    SCOPED_TRACE(row.name);
    if (row.userWaits) ASSERT_FALSE(svc->TOTPSaveUser(Ctx(), email, "10.0.0.1"));
    // Ten tries are well over the limit of three; if they counted, the expected error would change
    // partway.
    for (int i = 0; i < 10; ++i) {
      auto e = svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "203.0.113.9", {.TOTP = "000000", .UserID = kAnn}, true);
      ASSERT_EQ(Key(e), row.want) << i;
    }
    // In the first row the password step comes only after the stranger's codes. The successful
    // login below ends it, so the second row starts with nothing parked.
    if (!row.userWaits) ASSERT_FALSE(svc->TOTPSaveUser(Ctx(), email, "10.0.0.1"));
    EXPECT_FALSE(svc->TOTPVerifyOnLoginAttempt(Ctx(), email, "10.0.0.1", {.TOTP = Code(secret), .UserID = kAnn}, true))
        << "the user's own code is still taken";
    now += 30;
  }
}

TEST_F(TOTPServiceTest, ResetOnOneInstanceIsSeenByAnother) {
  auto a = NewService();
  auto b = NewService();
  auto ctx = PlainCtx();
  auto user = Ann();
  auto s1 = a->CreateTotp(*ctx, user);
  ASSERT_TRUE(s1);
  ASSERT_FALSE(a->CreateVerifyTotp(*ctx, {.TOTP = Code(*s1), .UserID = kAnn}));
  now += 30;
  // This call must come before the reset, or b would have no old secret to hold on to and the
  // later refusal would prove little.
  ASSERT_TRUE(b->TOTPVerifyUserSettingsAndOTP(*ctx, {.TOTP = Code(*s1), .UserID = kAnn}, true))
      << "b caches the first secret";
  now += 30;
  ASSERT_FALSE(a->DeleteVerifyTotp(*ctx, {.TOTP = Code(*s1), .UserID = kAnn}));
  auto s2 = a->CreateTotp(*ctx, user);
  ASSERT_TRUE(s2);
  ASSERT_FALSE(a->CreateVerifyTotp(*ctx, {.TOTP = Code(*s2), .UserID = kAnn}));
  now += 30;
  // The code is correct for the old secret at the current step, so only b's knowledge of the reset
  // can refuse it.
  EXPECT_EQ(Key(b->TOTPVerifyUserSettingsAndOTP(*ctx, {.TOTP = Code(*s1), .UserID = kAnn}, true).error()),
            "error.invalid.code");
  // The clock has not moved, so b accepts a code one step ahead of it.
  EXPECT_TRUE(b->TOTPVerifyUserSettingsAndOTP(*ctx, {.TOTP = Code(*s2, 1), .UserID = kAnn}, true));
  (void)S().GetRunnerDB().Exec(pg::Statement::Dynamic("DELETE FROM user_totp_reserved_codes WHERE user_id = 102"));
  (void)S().GetRunnerDB().Exec(pg::Statement::Dynamic("DELETE FROM user_totp WHERE user_id = 102"));
}

TEST_F(TOTPServiceTest, MemoryFormsWithoutRedis) {
  Case("without Redis the pending login and the count live in the process", [&] {
    auto svc = NewService(false);
    auto secret = Enabled(*svc);
    // The e-mail here is not Ann's: the pending login is found by the address given, the secret by
    // UserID. The new service has its own memory, so no counter reset is needed.
    ASSERT_FALSE(svc->TOTPSaveUser(Ctx(), "mem@example.org", "a"));
    EXPECT_FALSE(svc->TOTPVerifyOnLoginAttempt(Ctx(), "mem@example.org", "a", {.TOTP = Code(secret), .UserID = kAnn}, true));
  });
}

}  // namespace
}  // namespace zc::services::otp
