// Confirmation tokens: kinds kept apart, lifetimes, single use, no plain password at rest.
#include "common/pg/secrets.h"
#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "user_fixture.h"

namespace zc::services::user::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the shared fixture but a suite name of its own.
class ConfirmTokensTest : public UserServiceTest {};

TEST_F(ConfirmTokensTest, LookupChecksInOrder) {
  Case("kinds stay apart; expiry is inclusive; used wins over expired", [&] {
    auto svc = NewService();
    auto rec = svc->CreateRecoveryConfirmToken(Ctx(), "ann@example.org", "en");
    ASSERT_TRUE(rec);
    // The lifetime is in nanoseconds: one hour is 3600 s times 1,000,000,000.
    EXPECT_EQ(rec->TTL, 3600000000000);
    EXPECT_EQ(rec->Password, "");
    EXPECT_FALSE(rec->PhoneNumber);
    // The token exists, but asking for it as another kind gives the same answer as a token that
    // does not exist, so the caller does not learn of it.
    auto other = svc->FindAndCheckValidByToken(Ctx(), rec->Token, "TokenTypeEmailConfirm");
    EXPECT_EQ(Key(other.error()), "error.confirm.token.not.found");
    // The clock is moved to one second before the limit, onto it, and one second past it. The last
    // setting stays in force for the checks that follow.
    svc->SetClock([&] { return Now() + 1h - 1s; });
    EXPECT_TRUE(svc->FindAndCheckValidByToken(Ctx(), rec->Token, "TokenTypePassRecoveryConfirm"));
    svc->SetClock([&] { return Now() + 1h; });
    EXPECT_TRUE(svc->FindAndCheckValidByToken(Ctx(), rec->Token, "TokenTypePassRecoveryConfirm"))
        << "valid at exactly creation plus lifetime";
    svc->SetClock([&] { return Now() + 1h + 1s; });
    // An expired token still yields its e-mail next to the error, so both parts of the result have
    // to be looked at. An unknown token, below, yields an empty e-mail.
    auto [email, err] = svc->GetEmailByToken(Ctx(), rec->Token, "TokenTypePassRecoveryConfirm");
    EXPECT_EQ(email, "ann@example.org");
    EXPECT_EQ(Key(err), "error.confirm.token.expired");
    // Marking does not refuse an expired token. It is now both used and expired, and the lookup
    // reports used.
    ASSERT_TRUE(svc->MarkTokenAsUsed(Ctx(), *rec));
    EXPECT_EQ(Key(svc->FindAndCheckValidByToken(Ctx(), rec->Token, "TokenTypePassRecoveryConfirm").error()),
              "error.confirm.token.already.used");
    auto [none, nf] = svc->GetEmailByToken(Ctx(), "no-such-token", "TokenTypePassRecoveryConfirm");
    EXPECT_EQ(none, "");
    EXPECT_EQ(Key(nf), "error.confirm.token.not.found");
  });
  Case("the recovery lifetime follows its setting; the others keep one hour", [&] {
    // The setting is changed before the service is made. It holds the text and the duration it
    // stands for; 30 minutes is 1800 s, or 1,800,000,000,000 ns.
    cfg.Auth().PasswordRecoveryTTL = {"PT30M", 30min};
    auto svc = NewService();
    EXPECT_EQ(svc->CreateRecoveryConfirmToken(Ctx(), "a@x.org", "en")->TTL, 1800000000000);
    EXPECT_EQ(svc->CreateUserReactivationToken(Ctx(), "a@x.org", "en")->TTL, 3600000000000);
  });
}

TEST_F(ConfirmTokensTest, SignUpTokenHoldsNoPlainPassword) {
  Case("the row keeps the password encrypted; the confirmation reads it back", [&] {
    auto svc = NewService();
    auto t = svc->CreateEmailConfirmToken(Ctx(), {.Email = "new@x.org", .Password = "My pass 1!",
                                                 .PhoneNumber = "+100", .Locale = "en", .Name = "N"});
    ASSERT_TRUE(t) << t.error().Message();
    // The row is found by the digest of the token. The token itself is in the returned object, so
    // a query by t->Token would not serve here.
    auto stored = Text("SELECT password FROM token_confirm WHERE token = '" + S().Secrets().TokenDigest(t->Token) + "'");
    EXPECT_TRUE(pg::IsSealedSecret(stored)) << stored;
    EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("My pass")));
    // Only the password is sealed; the phone number is stored as it was given.
    EXPECT_EQ(Text("SELECT phone_number FROM token_confirm WHERE token = '" + S().Secrets().TokenDigest(t->Token) + "'"), "+100");
    auto found = svc->FindAndCheckValidByToken(Ctx(), t->Token, "TokenTypeEmailConfirm");
    ASSERT_TRUE(found);
    // Reading the password back takes two steps: the lookup checks kind, use and expiry, and a
    // separate call opens the sealed value of the row it found.
    auto plain = svc->OpenTokenPassword(*found);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, "My pass 1!");
  });
  Case("a taken token keeps no password, and a second redemption is refused as used", [&] {
    auto svc = NewService();
    auto t = svc->CreateEmailConfirmToken(Ctx(), {.Email = "taken@x.org", .Password = "My pass 1!", .Locale = "en"});
    ASSERT_TRUE(t);
    ASSERT_TRUE(svc->MarkTokenAsUsed(Ctx(), *t));
    // The password is emptied but the row stays. Were the row deleted, the second redemption would
    // be answered with not found instead of already used.
    EXPECT_EQ(Text("SELECT password FROM token_confirm WHERE token = '" + S().Secrets().TokenDigest(t->Token) + "'"), "");
    EXPECT_EQ(Key(svc->FindAndCheckValidByToken(Ctx(), t->Token, "TokenTypeEmailConfirm").error()),
              "error.confirm.token.already.used");
  });
  Case("an expired sign-up token is deleted, and so are the others that lapsed", [&] {
    auto svc = NewService();
    auto old = svc->CreateEmailConfirmToken(Ctx(), {.Email = "late@x.org", .Password = "My pass 1!", .Locale = "en"});
    auto older = svc->CreateEmailConfirmToken(Ctx(), {.Email = "later@x.org", .Password = "My pass 2!", .Locale = "en"});
    ASSERT_TRUE(old && older);
    // Two hours is past the one-hour lifetime of both tokens.
    Pin(Now() + 2h);
    svc->SetClock([&] { return Now() + 2h; });
    EXPECT_EQ(Key(svc->FindAndCheckValidByToken(Ctx(), old->Token, "TokenTypeEmailConfirm").error()),
              "error.confirm.token.expired");
    // The failed lookup itself removes the row, and the sealed password with it. The recovery
    // token in the first test, by contrast, could still be marked as used after it had expired.
    EXPECT_EQ(Text("SELECT count(*) FROM token_confirm WHERE token = '" + S().Secrets().TokenDigest(old->Token) + "'"), "0");
    ASSERT_TRUE(svc->CreateEmailConfirmToken(Ctx(), {.Email = "new2@x.org", .Password = "My pass 3!", .Locale = "en"}));
    // This token was not looked up after it lapsed; by the time the next sign-up token has been
    // created, its row is gone.
    EXPECT_EQ(Text("SELECT count(*) FROM token_confirm WHERE token = '" + S().Secrets().TokenDigest(older->Token) + "'"), "0");
  });
}

TEST_F(ConfirmTokensTest, ConcurrentRedemptionsTakeTheTokenOnce) {
  auto svc = NewService();
  // The token is made on a plain context, as the threads use contexts of their own and must find
  // the row. It is deleted by hand at the end.
  auto ctx = PlainCtx();
  auto t = svc->CreateUserReactivationToken(*ctx, "race@x.org", "en");
  ASSERT_TRUE(t);
  // Another kind of error raises neither counter, so it shows as a sum below four.
  std::atomic<int> ok{0}, used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto c = PlainCtx();
      // The threads share one token object, which still looks unused to each of them. That one
      // call succeeds has to be decided on the stored row.
      auto r = svc->MarkTokenAsUsed(*c, *t);
      if (r) ok++;
      else if (Key(r.error()) == "error.confirm.token.already.used") used++;
    });
  }
  // The threads refer to locals of this test, and the counters are final only once they have
  // ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(used.load(), 3);
  (void)S().GetRunnerDB().Exec(pg::Statement::Dynamic("DELETE FROM token_confirm WHERE email = 'race@x.org'"));
}

}  // namespace
}  // namespace zc::services::user::testing
