// User sessions: the live check and its memo, finishing and removing sessions.
#include "auth_fixture.h"

namespace zc::services::auth::testing {
namespace {

class SessionsTest : public AuthTest {
 protected:
  static std::string Key(const Error& err) {
    auto k = zc::As<apperror::UnauthenticatedError>(err);
    return k ? k->App().Key : (err ? err.Message() : "");
  }
};

TEST_F(SessionsTest, LiveCheckAndItsMemo) {
  Case("a login is live; finishing it is seen at once by this process", [&] {
    auto svc = NewService();
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), "c1", kAnn)), "error.session.is.inactive");
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "c1", "web", "a"));
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), "c1", kAnn)) << "a failure is never remembered";
    ASSERT_FALSE(svc->FinishSession(Ctx(), "c1", kAnn));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), "c1", kAnn)), "error.session.is.inactive");
  });
  Case("a remembered success outlives a session that ends by itself, in this process only", [&] {
    auto svc = NewService();
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "c2", "web", "a"));
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), "c2", kAnn));
    Sql("UPDATE user_session SET expires_at = now() - interval '1 day' WHERE client_id = 'c2'");
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), "c2", kAnn));
    EXPECT_EQ(Key(NewService()->CheckSessionIsActive(Ctx(), "c2", kAnn)), "error.session.is.inactive");
  });
  Case("memo keys of neighbouring client and user ids stay apart", [&] {
    EXPECT_NE(Service::SessionMemoKey("web-7f3a4", 2), Service::SessionMemoKey("web-7f3a", 42));
    auto svc = NewService();
    auto bob = Ann();
    bob.ID = kBob;  // 103
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "x1", "web", "a"));  // key parts "x1" and 102
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), "x1", kAnn));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), "x", 1102)), "error.session.is.inactive");
  });
}

// A token dates from its creation time, back-dated by the configured delta (added back here), or,
// without one, from the end of the second its "iat" names: one made before the user's password
// last changed is of a session that change ended.
TEST_F(SessionsTest, ATokenMadeBeforeThePasswordLastChangedIsOfAnEndedSession) {
  const model::Time change = *model::Time::FromUnix(1'800'000'000, 500'000'000);
  const auto us = std::chrono::microseconds(1);
  const auto five = std::chrono::minutes(5);
  struct Row {
    std::string what;
    std::chrono::minutes delta;
    std::optional<model::Time> created;
    int64_t iat;
    bool refused;
  };
  for (const auto& r : std::vector<Row>{
           {"made after the change", {}, change + us, 0, false},
           {"made at the change", {}, change, 0, false},
           {"made before the change", {}, change - us, 0, true},
           {"back-dated by the delta, made after the change", five, change - five + us, 0, false},
           {"back-dated by the delta, made before the change", five, change - five - us, 0, true},
           {"no creation time, \"iat\" in the second of the change", {}, std::nullopt, 1'800'000'000, false},
           {"no creation time, \"iat\" in the second before", {}, std::nullopt, 1'799'999'999, true},
       }) {
    SCOPED_TRACE(r.what);
    Settings s = TestSettings();
    s.AccessTokenCurrentTimeDelta = r.delta;
    auto svc = NewService(s);
    model::ZarnexRerozClaims claims;
    claims.UserID = kAnn;
    if (r.created) claims.CreatedAt = *r.created;
    claims.IssuedAt = r.iat;
    model::User ann = Ann();
    ann.ZNChangeTime = change;
    EXPECT_EQ(Key(svc->CheckIssuedSincePasswordChange(claims, ann)), r.refused ? "error.session.is.inactive" : "");
  }
}

TEST_F(SessionsTest, FinishingAndRemoving) {
  Case("finishing all sessions of users ends every live one and clears their memo", [&] {
    auto svc = NewService();
    auto bob = Ann();
    bob.ID = kBob;
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "a1", "web", "a"));
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "a2", "mobile", "a"));
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), bob, "b1", "", "a"));
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), "a1", kAnn));
    auto live = svc->ListActiveSessionsByUser(Ctx(), Ann());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->size(), 2u);
    ASSERT_FALSE(svc->FinishAllSessions(Ctx(), {kAnn}));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), "a1", kAnn)), "error.session.is.inactive");
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), "a2", kAnn)), "error.session.is.inactive");
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), "b1", kBob));
    EXPECT_EQ(Text("SELECT client_type FROM user_session WHERE client_id = 'b1'"), "web");
    EXPECT_FALSE(svc->FinishAllSessions(Ctx(), {kAnn})) << "nothing live is no error";
    EXPECT_FALSE(svc->FinishAllSessions(Ctx(), {}));
  });
  Case("removing chosen sessions touches only the user's own", [&] {
    auto svc = NewService();
    auto bob = Ann();
    bob.ID = kBob;
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "a1", "web", "a"));
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), bob, "b1", "web", "a"));
    int64_t bobs = Int("SELECT id FROM user_session WHERE client_id = 'b1'");
    int64_t anns = Int("SELECT id FROM user_session WHERE client_id = 'a1'");
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), "a1", kAnn));
    EXPECT_FALSE(svc->DeleteUserSpecificSessions(Ctx(), Ann(), {bobs}));
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), "b1", kBob));
    EXPECT_EQ(Int("SELECT count(*) FROM user_session WHERE client_id IN ('a1', 'b1')"), 2);
    EXPECT_FALSE(svc->DeleteUserSpecificSessions(Ctx(), Ann(), {anns, bobs}));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), "a1", kAnn)), "error.session.is.inactive");
    EXPECT_EQ(Int("SELECT count(*) FROM user_session WHERE client_id IN ('a1', 'b1')"), 1);
  });
}

}  // namespace
}  // namespace zc::services::auth::testing
