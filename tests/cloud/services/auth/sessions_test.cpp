// User sessions: the live check and its memo, finishing and removing sessions, and the
// announcement of the sessions ended.
#include <functional>
#include <optional>
#include <utility>

#include "auth_fixture.h"

namespace zc::services::auth::testing {
namespace {

class SessionsTest : public AuthTest {
 protected:
  static std::string Key(const Error& err) {
    auto k = zc::As<apperror::UnauthenticatedError>(err);
    return k ? k->App().Key : (err ? err.Message() : "");
  }
  // The claims of a token of the client and user made now, after the case's logins.
  static model::ZarnexRerozClaims Of(const std::string& clientID, int64_t userID) {
    model::ZarnexRerozClaims c;
    c.ClientID = clientID;
    c.UserID = userID;
    c.CreatedAt = model::Time::Now();
    return c;
  }
};

TEST_F(SessionsTest, LiveCheckAndItsMemo) {
  Case("a login is live; finishing it is seen at once by this process", [&] {
    auto svc = NewService();
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("c1", kAnn))), "error.session.is.inactive");
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "c1", "web", "a"));
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("c1", kAnn))) << "a failure is never remembered";
    ASSERT_FALSE(svc->FinishSession(Ctx(), "c1", kAnn));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("c1", kAnn))), "error.session.is.inactive");
  });
  Case("a remembered success outlives a session that ends by itself, in this process only", [&] {
    auto svc = NewService();
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "c2", "web", "a"));
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("c2", kAnn)));
    Sql("UPDATE user_session SET expires_at = now() - interval '1 day' WHERE client_id = 'c2'");
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("c2", kAnn)));
    EXPECT_EQ(Key(NewService()->CheckSessionIsActive(Ctx(), Of("c2", kAnn))), "error.session.is.inactive");
  });
  Case("memo keys of neighbouring client and user ids stay apart", [&] {
    EXPECT_NE(Service::SessionMemoKey("web-7f3a4", 2), Service::SessionMemoKey("web-7f3a", 42));
    auto svc = NewService();
    auto bob = Ann();
    bob.ID = kBob;  // 103
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "x1", "web", "a"));  // key parts "x1" and 102
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("x1", kAnn)));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("x", 1102))), "error.session.is.inactive");
  });
}

// A session's tokens end with it. The same client logging in again opens a new session on the
// same row; the access tokens of the ended one, issued before it began, stay refused (from
// memory and from the store alike), while those of the new one, of a second window of a live
// session and of a renewal pass.
TEST_F(SessionsTest, AnEndedSessionsTokensStayRefusedAfterTheSameClientLogsInAgain) {
  auto access = [](Service& svc, const model::OAuthTokens& pair) {
    auto c = svc.ParseAccessToken(pair.AccessToken);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : model::ZarnexRerozClaims{};
  };
  auto both = [&](Service& svc, const model::ZarnexRerozClaims& c) {
    std::string memo = Key(svc.CheckSessionIsActive(Ctx(), c));
    std::string store = Key(svc.CheckSessionIsActiveInStore(Ctx(), c));
    EXPECT_EQ(memo, store) << "the memo and the store disagree";
    return memo;
  };
  struct Row {
    const char* what;
    std::function<void(Service&)> end;
  };
  for (const Row& r : std::vector<Row>{
           {"a sign-out", [&](Service& s) { ASSERT_FALSE(s.FinishSession(Ctx(), "w1", kAnn)); }},
           {"the end of all of a user's sessions", [&](Service& s) { ASSERT_FALSE(s.FinishAllSessions(Ctx(), {kAnn})); }},
           {"the end of chosen sessions",
            [&](Service& s) {
              ASSERT_FALSE(s.DeleteUserSpecificSessions(
                  Ctx(), Ann(), {Int("SELECT id FROM user_session WHERE client_id = 'w1' AND user_id = 102")}));
            }},
           {"its expiry", [&](Service&) {
              // The store's clock is pinned to the start of the test process: a day before now
              // is past for it too.
              Sql("UPDATE user_session SET expires_at = now() - interval '1 day' WHERE client_id = 'w1'");
            }},
       }) {
    Case(r.what, [&] {
      Sql("DELETE FROM user_session WHERE client_id = 'w1'");
      auto svc = NewService();
      auto first = svc->GenerateTokens(Ctx(), Ann(), "w1", "web", "a");
      ASSERT_TRUE(first);
      const auto a = access(*svc, *first);
      EXPECT_EQ(both(*svc, a), "");
      r.end(*svc);
      auto other = NewService();  // a process that remembers nothing
      EXPECT_EQ(Key(other->CheckSessionIsActive(Ctx(), a)), "error.session.is.inactive");
      auto second = svc->GenerateTokens(Ctx(), Ann(), "w1", "web", "a");
      ASSERT_TRUE(second);
      const auto b = access(*svc, *second);
      EXPECT_EQ(both(*svc, a), "error.session.is.inactive") << "the ended session's token came back";
      EXPECT_EQ(Key(other->CheckSessionIsActive(Ctx(), a)), "error.session.is.inactive");
      EXPECT_EQ(both(*svc, b), "");
      EXPECT_EQ(Key(other->CheckSessionIsActive(Ctx(), b)), "");
    });
  }
  Case("a second window of a live session and a renewal keep the session's earlier tokens", [&] {
    auto svc = NewService();
    auto first = svc->GenerateTokens(Ctx(), Ann(), "w2", "web", "a");
    ASSERT_TRUE(first);
    const auto a = access(*svc, *first);
    auto second = svc->GenerateTokens(Ctx(), Ann(), "w2", "web", "a");
    ASSERT_TRUE(second);
    EXPECT_EQ(both(*svc, a), "");
    auto renewed = svc->RenewTokensByRefreshToken(Ctx(), second->RefreshToken, Ann(), "a");
    ASSERT_TRUE(renewed) << renewed.error().Message();
    EXPECT_EQ(both(*svc, a), "");
    EXPECT_EQ(both(*svc, access(*svc, *renewed)), "");
    // Both tokens of one login carry one issue time, the session's start.
    EXPECT_EQ(svc->ParseRefreshToken(first->RefreshToken)->CreatedAt, a.CreatedAt);
  });
  Case("another instance whose clock is behind renews and logs in within the session", [&] {
    auto svc = NewService();
    auto behind = NewService(TestSettings(), [] { return model::Time::Now() - std::chrono::seconds(5); });
    auto first = svc->GenerateTokens(Ctx(), Ann(), "w5", "web", "a");
    ASSERT_TRUE(first);
    auto window = behind->GenerateTokens(Ctx(), Ann(), "w5", "web", "a");
    ASSERT_TRUE(window);
    auto renewed = behind->RenewTokensByRefreshToken(Ctx(), window->RefreshToken, Ann(), "a");
    ASSERT_TRUE(renewed) << renewed.error().Message();
    for (const auto* pair : {&*first, &*window, &*renewed}) EXPECT_EQ(both(*svc, access(*svc, *pair)), "");
  });
  Case("a session from before starts were kept dates no token", [&] {
    auto svc = NewService();
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "w3", "web", "a"));
    Sql("UPDATE user_session SET started_at = NULL WHERE client_id = 'w3'");
    model::ZarnexRerozClaims old = Of("w3", kAnn);
    old.CreatedAt = *model::Time::FromUnix(1'600'000'000);
    EXPECT_EQ(both(*NewService(), old), "");
  });
  Case("with the configured back-dating, the login's own tokens pass", [&] {
    Settings s = TestSettings();
    s.AccessTokenCurrentTimeDelta = std::chrono::minutes(5);
    auto svc = NewService(s);
    auto pair = svc->GenerateTokens(Ctx(), Ann(), "w4", "web", "a");
    ASSERT_TRUE(pair);
    EXPECT_EQ(both(*svc, access(*svc, *pair)), "");
  });
}

// A client id is text the client chose. One the store cannot hold or compare (a NUL byte, bytes
// that are not UTF-8) is a bad request wherever a session is looked up, written or ended, before
// any statement; a login from it signs nothing and writes no session (a token would have carried
// it changed, each stray byte made U+FFFD, so that different ids shared one session).
TEST_F(SessionsTest, AClientIdTheStoreCannotHoldIsABadRequest) {
  auto svc = NewService();
  auto bad_request = [](const Error& err) {
    auto v = zc::As<apperror::ValidationError>(err);
    return v ? v->App().Key + ": " + v->App().Desc : (err ? "not a bad request: " + err.Message() : "no error");
  };
  struct Row {
    std::string what, client, desc;
  };
  for (const auto& r : std::vector<Row>{
           {"a NUL byte", std::string("ann\0web", 7), "client id holds a NUL byte"},
           {"a stray byte", "ann\xff", "client id is not valid UTF-8"},
           {"a sequence cut short", "ann\xc3", "client id is not valid UTF-8"},
           {"an encoded surrogate", "\xed\xb0\x80", "client id is not valid UTF-8"},
           {"an overlong slash", "\xc0\xaf", "client id is not valid UTF-8"},
           {"past U+10FFFF", "\xf4\x90\x80\x80", "client id is not valid UTF-8"},
       }) {
    SCOPED_TRACE(r.what);
    const std::string want = "error.bad.request: " + r.desc;
    auto pair = svc->GenerateTokens(Ctx(), Ann(), r.client, "web", "a");
    ASSERT_FALSE(pair);
    EXPECT_EQ(bad_request(pair.error()), want);
    EXPECT_EQ(Int("SELECT count(*) FROM user_session WHERE user_id = 102"), 0);
    EXPECT_EQ(bad_request(svc->CheckSessionIsActive(Ctx(), Of(r.client, kAnn))), want);
    EXPECT_EQ(bad_request(svc->CheckSessionIsActiveInStore(Ctx(), Of(r.client, kAnn))), want);
    EXPECT_EQ(bad_request(svc->FinishSession(Ctx(), r.client, kAnn)), want);
  }
  // Text of any script and the longest sequences are client ids as any other.
  for (const std::string client : {"web-\xc3\xa9t\xc3\xa9", "\xe6\x89\x8b\xe6\x9c\xba", "\xf0\x9f\x93\xb1-\xf4\x8f\xbf\xbf"}) {
    SCOPED_TRACE(client);
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), client, "web", "a"));
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), Of(client, kAnn)));
    EXPECT_EQ(Int("SELECT count(*) FROM user_session WHERE user_id = 102 AND client_id = '" + client + "'"), 1);
    EXPECT_FALSE(svc->FinishSession(Ctx(), client, kAnn));
  }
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

// A clock set back since the user's password last changed: the tokens of a login made now are
// dated from the change (their "iat" and expiry still from the clock), so they are of a live
// session, where a token made before the change stays refused.
TEST_F(SessionsTest, ALoginAfterTheClockWasSetBackBehindThePasswordChangeIsOfALiveSession) {
  const model::Time now = model::Time::Now().Truncate(std::chrono::seconds(1));
  for (auto delta : {std::chrono::minutes(0), std::chrono::minutes(5)}) {
    SCOPED_TRACE(delta.count());
    Settings settings = TestSettings();
    settings.AccessTokenCurrentTimeDelta = delta;
    auto svc = NewService(settings, [now] { return now; });
    model::User ann = Ann();
    ann.ZNChangeTime = now + std::chrono::minutes(10);  // changed ten minutes "from now"
    // As the store has it: the login read the user with that change time.
    ASSERT_TRUE(R().Exec(pg::Statement::Dynamic("UPDATE users SET zn_change_time = $1 WHERE id = $2"), ann.ZNChangeTime, kAnn));
    const std::string client = "back-" + std::to_string(delta.count());
    auto tokens = svc->GenerateTokens(Ctx(), ann, client, "web", "a");
    ASSERT_TRUE(tokens) << tokens.error().Message();
    auto claims = svc->ParseAccessToken(tokens->AccessToken);
    ASSERT_TRUE(claims) << claims.error().Message();
    EXPECT_EQ(Key(svc->CheckIssuedSincePasswordChange(*claims, ann)), "");
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), *claims)), "");
    EXPECT_EQ(claims->IssuedAt, (now - delta).Unix()) << "\"iat\" stays the clock's";
    EXPECT_EQ(claims->ExpiresAt, (now - delta + settings.AccessTokenTTL).Unix());
    model::ZarnexRerozClaims before = *claims;
    before.CreatedAt = ann.ZNChangeTime - delta - std::chrono::microseconds(1);
    EXPECT_EQ(Key(svc->CheckIssuedSincePasswordChange(before, ann)), "error.session.is.inactive");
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
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("a1", kAnn)));
    auto live = svc->ListActiveSessionsByUser(Ctx(), Ann());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->size(), 2u);
    ASSERT_FALSE(svc->FinishAllSessions(Ctx(), {kAnn}));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("a1", kAnn))), "error.session.is.inactive");
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("a2", kAnn))), "error.session.is.inactive");
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("b1", kBob)));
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
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("a1", kAnn)));
    EXPECT_FALSE(svc->DeleteUserSpecificSessions(Ctx(), Ann(), {bobs}));
    EXPECT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("b1", kBob)));
    EXPECT_EQ(Int("SELECT count(*) FROM user_session WHERE client_id IN ('a1', 'b1')"), 2);
    EXPECT_FALSE(svc->DeleteUserSpecificSessions(Ctx(), Ann(), {anns, bobs}));
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("a1", kAnn))), "error.session.is.inactive");
    EXPECT_EQ(Int("SELECT count(*) FROM user_session WHERE client_id IN ('a1', 'b1')"), 1);
  });
}

// What one process ends, every process forgets: the sessions ended are announced once the work is
// committed, and a process that hears the announcement stops answering from its memory of them.
TEST_F(SessionsTest, EndedSessionsAreAnnouncedAfterTheCommitAndForgottenWhereHeard) {
  struct Sent {
    std::string subject, json;
  };
  std::vector<Sent> sent;
  Error answer;  // what the queue answers a publish
  auto announcing = [&] {
    auto svc = NewService();
    svc->AnnounceEndedSessions([&](const Context&, std::string_view subject, std::string_view json) {
      sent.push_back({std::string(subject), std::string(json)});
      return answer;
    });
    return svc;
  };
  // Runs what the case's transaction keeps for after its commit.
  auto commit = [&] {
    auto funcs = std::exchange(Ctx().GetAfterCommitFuncs(), {});
    for (auto& [name, fn] : funcs) fn();
  };
  // Every session the announcements named, in order of client id.
  auto named = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& s : sent) {
      EXPECT_EQ(s.subject, "reroz.user.sessions.ended");
      auto read = ReadEndedSessions(s.json);
      EXPECT_TRUE(read) << s.json;
      if (read) {
        for (const auto& e : *read) out.emplace_back(e.ClientID, e.UserID);
      }
    }
    return Sorted(out);
  };

  struct Row {
    const char* what;
    std::vector<std::string> clients;  // Ann's logins
    std::function<Error(Service&)> end;
  };
  for (const Row& r : std::vector<Row>{
           {"a sign-out", {"c1"}, [&](Service& s) { return s.FinishSession(Ctx(), "c1", kAnn); }},
           {"the end of all of a user's sessions", {"a1", "a2"},
            [&](Service& s) { return s.FinishAllSessions(Ctx(), {kAnn}); }},
           {"the end of chosen sessions", {"d1"},
            [&](Service& s) {
              return s.DeleteUserSpecificSessions(Ctx(), Ann(), {Int("SELECT id FROM user_session WHERE client_id = 'd1'")});
            }},
       }) {
    Case(r.what, [&] {
      sent.clear();
      auto svc = announcing();
      auto other = NewService();  // another process on the same database
      std::vector<std::pair<std::string, int64_t>> ended;
      for (const auto& c : r.clients) {
        ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), c, "web", "a"));
        ASSERT_FALSE(other->CheckSessionIsActive(Ctx(), Of(c, kAnn)));
        ended.emplace_back(c, kAnn);
      }
      ASSERT_FALSE(r.end(*svc));
      EXPECT_TRUE(sent.empty()) << "announced before the commit";
      commit();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(named(), ended);
      for (const auto& c : r.clients) {
        EXPECT_FALSE(other->CheckSessionIsActive(Ctx(), Of(c, kAnn))) << "the other still remembers it until it hears";
      }
      for (const auto& s : sent) other->ForgetEndedSessions(*ReadEndedSessions(s.json));
      for (const auto& c : r.clients) {
        EXPECT_EQ(Key(other->CheckSessionIsActive(Ctx(), Of(c, kAnn))), "error.session.is.inactive") << c;
        EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of(c, kAnn))), "error.session.is.inactive") << c;
      }
    });
  }
  Case("a queue that is away fails no sign-out", [&] {
    sent.clear();
    answer = NewError("no queue connected");
    auto svc = announcing();
    ASSERT_TRUE(svc->GenerateTokens(Ctx(), Ann(), "q1", "web", "a"));
    ASSERT_FALSE(svc->CheckSessionIsActive(Ctx(), Of("q1", kAnn)));
    EXPECT_FALSE(svc->FinishSession(Ctx(), "q1", kAnn));
    commit();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(Key(svc->CheckSessionIsActive(Ctx(), Of("q1", kAnn))), "error.session.is.inactive");
    answer = Error();
  });
  Case("nothing live ended, nothing announced", [&] {
    sent.clear();
    auto svc = announcing();
    EXPECT_FALSE(svc->FinishAllSessions(Ctx(), {kAnn}));
    EXPECT_FALSE(svc->DeleteUserSpecificSessions(Ctx(), Ann(), {-1}));
    commit();
    EXPECT_TRUE(sent.empty());
  });
  Case("many sessions go out in several announcements, each far below the queue's largest message", [&] {
    sent.clear();
    auto svc = announcing();
    Sql("INSERT INTO user_session (ip, client_id, client_type, refresh_token, user_id, expires_at) "
        "SELECT 'a', repeat('x', 200) || g, 'web', 'r' || g, " + std::to_string(kAnn) +
        ", now() + interval '1 day' FROM generate_series(1, 2000) g");
    ASSERT_FALSE(svc->FinishAllSessions(Ctx(), {kAnn}));
    commit();
    EXPECT_GT(sent.size(), 1u);
    for (const auto& s : sent) EXPECT_LE(s.json.size(), 128u * 1024);
    EXPECT_EQ(named().size(), 2000u);
  });
}

TEST(EndedSessionsForm, KeysAreAContract) {
  EXPECT_EQ(EndedSessionsJSON({{.ClientID = "web-\"7\"", .UserID = 7}, {.ClientID = "m", .UserID = 8}}),
            R"({"sessions":[{"clientID":"web-\"7\"","userID":7},{"clientID":"m","userID":8}]})");
  EXPECT_EQ(EndedSessionsJSON({}), R"({"sessions":[]})");
  struct Row {
    const char* text;
    std::optional<std::vector<EndedSession>> read;  // none: refused
  };
  for (const Row& r : std::vector<Row>{
           {R"({"sessions":[{"clientID":"a","userID":2}]})", std::vector<EndedSession>{{"a", 2}}},
           {R"({"Sessions":[{"clientid":"a","USERID":2,"other":1}],"more":true})", std::vector<EndedSession>{{"a", 2}}},
           {R"({})", std::vector<EndedSession>{}},
           {R"({"sessions":"a"})", std::nullopt},
           {R"({"sessions":[{"clientID":"a","userID":"2"}]})", std::nullopt},
           {R"([])", std::nullopt},
           {"not json", std::nullopt},
       }) {
    SCOPED_TRACE(r.text);
    auto read = ReadEndedSessions(r.text);
    if (!r.read) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Message().starts_with("cannot parse ended sessions: ")) << read.error().Message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, *r.read);
  }
}

}  // namespace
}  // namespace zc::services::auth::testing
