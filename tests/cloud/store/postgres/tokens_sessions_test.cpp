// Confirmation tokens, OAuth clients, and user and domain sessions against the fixture world.
#include <atomic>
#include <chrono>
#include <functional>
#include <tuple>
#include <vector>

#include "cloud/errors/entity.h"
#include "cloud/store/postgres/oauth_store.h"
#include "common/pg/errors.h"
#include "common/pg/runner.h"
#include "common/pg/secrets.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

class TokensTest : public IdentityTest {
 protected:
  // Stores a fresh, unused token and returns the record with the ID that CreateToken filled in.
  // The record still holds the readable token, while the row holds its digest. The address is
  // passed on exactly as given, which the tests on letter case rely on.
  model::TokenConfirm Token(const std::string& token, const std::string& email,
                            std::string_view type = model::TokenTypeEmailConfirm) {
    model::TokenConfirm t;
    // The pinned instant, not the wall clock, so that times can be compared for equality.
    t.Created = Now();
    t.TTL = 3600;
    t.Email = email;
    t.Password = "hash";
    t.Token = token;
    t.TokenType = std::string(type);
    t.TokenStatus = std::string(model::TokenStatusCreated);
    t.Locale = "en";
    t.Name = "N";
    t.TimeZone = "UTC";
    auto err = S().CreateToken(Ctx(), t);
    EXPECT_FALSE(err) << Msg(err);
    EXPECT_GT(t.ID, 0);
    return t;
  }
};

TEST_F(TokensTest, FindMarkAndCreate) {
  Case("a token of another type is not found; a used one is", [&] {
    auto t = Token("tok-1", "a@x.org");
    // Text and type must both match: the same text asked for as a recovery token gives the
    // not-found error, although the row exists.
    auto other = S().FindTokenByToken(Ctx(), "tok-1", std::string(model::TokenTypePassRecoveryConfirm));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ErrEntryNotFound());
    ASSERT_FALSE(S().MarkTokenAsUsed(Ctx(), t));
    // The lookup does not filter on the status, so a caller has to look at Used or TokenStatus to
    // tell a spent token from a fresh one.
    auto used = S().FindTokenByToken(Ctx(), "tok-1", std::string(model::TokenTypeEmailConfirm));
    ASSERT_TRUE(used) << Msg(used.error());
    EXPECT_EQ(used->TokenStatus, "TokenStatusUsed");
    EXPECT_EQ(used->Used, std::optional<model::Time>(Now()));
    EXPECT_EQ(used->Email, "a@x.org");
  });
  Case("the e-mail is lower-cased, the stored value compared as it stands", [&] {
    Token("tok-2", "mixed@x.org");
    Token("tok-3", "Mixed@X.org");
    auto found = S().FindTokenByEmail(Ctx(), "MIXED@x.ORG");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // What the table keeps: the digest, never the token.
    EXPECT_EQ(found->front().Token, S().Secrets().TokenDigest("tok-2"));
    EXPECT_TRUE(S().FindTokenByEmail(Ctx(), "nobody@x.org")->empty());
  });
  Case("marking twice keeps the later time; a missing row is no error", [&] {
    auto t = Token("tok-4", "b@x.org");
    ASSERT_FALSE(S().MarkTokenAsUsed(Ctx(), t));
    // Moves only the store's clock; Now() stays at the pinned instant, which is why the later mark
    // is expected at Now() + 90s.
    Pin(Now() + 90s);
    ASSERT_FALSE(S().MarkTokenAsUsed(Ctx(), t));
    auto stored = S().FindTokenByToken(Ctx(), "tok-4", std::string(model::TokenTypeEmailConfirm));
    EXPECT_EQ(stored->Used, std::optional<model::Time>(Now() + 90s));
    // No row has this ID, so the update touches nothing. That is not reported as an error, and the
    // record passed in is marked as used all the same, so its status does not prove that a row
    // changed.
    model::TokenConfirm ghost;
    ghost.ID = 999999;
    EXPECT_FALSE(S().MarkTokenAsUsed(Ctx(), ghost));
    EXPECT_EQ(ghost.TokenStatus, "TokenStatusUsed");
  });
  Case("a second token with the same text fails on the unique token", [&] {
    Token("tok-5", "c@x.org");
    // The record found by its readable token carries that token, not the digest, so storing it
    // again digests the same text and meets the first row's value. The copy also has the first
    // row's ID, yet the constraint expected to fail is the one on the token.
    model::TokenConfirm again = *S().FindTokenByToken(Ctx(), "tok-5", std::string(model::TokenTypeEmailConfirm));
    auto err = S().CreateToken(Ctx(), again);
    EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
    EXPECT_EQ(pg::ConstraintName(err), "token_confirm__token_unique");
  });
  Case("a row an earlier version wrote (token as mailed, no name and surname) is digested once, then found", [&] {
    // Written past CreateToken on purpose, so that the column holds the readable text. The name
    // and surname columns are left out to see how they read back.
    Sql("INSERT INTO token_confirm (ttl, email, password, token, token_type, token_status, locale) "
        "VALUES (1, 'o@x.org', 'p', 'tok-old', 'TokenTypeEmailConfirm', 'TokenStatusCreated', 'en')");
    // The lookup digests what it is given before comparing, so readable text in the column does
    // not match itself.
    EXPECT_FALSE(S().FindTokenByToken(Ctx(), "tok-old", "TokenTypeEmailConfirm"));
    // Returns the number of rows it changed. One row is readable here, so the first run gives 1
    // and the second 0, which makes it harmless to run again.
    auto digested = S().DigestReadableTokens(Ctx());
    ASSERT_TRUE(digested) << Msg(digested.error());
    EXPECT_EQ(*digested, 1);
    EXPECT_EQ(*S().DigestReadableTokens(Ctx()), 0) << "a digest is never digested again";
    EXPECT_EQ(Text("SELECT token FROM token_confirm WHERE email = 'o@x.org'"), S().Secrets().TokenDigest("tok-old"));
    auto old = S().FindTokenByToken(Ctx(), "tok-old", "TokenTypeEmailConfirm");
    ASSERT_TRUE(old) << Msg(old.error());
    // A lookup by token gives back the text it was asked with, whereas the lookup by e-mail can
    // give only the stored digest.
    EXPECT_EQ(old->Token, "tok-old");
    EXPECT_EQ(old->Name, "");
    EXPECT_EQ(old->Surname, "");
  });
}

// The table never holds a usable token: a reader of it finds only keyed digests, which no one
// without the server's key can make from a guessed token.
TEST_F(TokensTest, TokensAreKeptAsKeyedDigests) {
  auto t = Token("tok-digest", "d@x.org");
  EXPECT_EQ(t.Token, "tok-digest") << "the record keeps the token to be mailed";
  const std::string stored = Text("SELECT token FROM token_confirm WHERE id = " + std::to_string(t.ID));
  EXPECT_NE(stored, "tok-digest");
  EXPECT_EQ(stored, S().Secrets().TokenDigest("tok-digest"));
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_NE(stored, pg::TokenHash("tok-digest")) << "an unkeyed hash could be made by anyone";
  // The same text under a second key must give a different digest; if the key did not enter the
  // computation, both boxes would agree.
  auto other = pg::SecretBox::New(std::string(64, 'e'));
  ASSERT_TRUE(other);
  EXPECT_NE(other->TokenDigest("tok-digest"), stored) << "another key gives another digest";
  // The stored value itself opens nothing.
  EXPECT_FALSE(S().FindTokenByToken(Ctx(), stored, std::string(model::TokenTypeEmailConfirm)));
}

// Taking one token ends the other unused tokens of its kind for the same address, and nothing else.
TEST_F(TokensTest, TakingATokenEndsTheOthersOfItsKind) {
  // Three recovery tokens for one address, plus one that differs in type and one that differs in
  // address, so each condition for ending a token has a row that must stay untouched.
  const auto recovery = model::TokenTypePassRecoveryConfirm;
  auto first = Token("tok-r1", "e@x.org", recovery);
  // Differs from the other two only in the case of the address. Since this is the one taken below,
  // tok-r1 and tok-r3 end only if the addresses are compared without regard to case.
  auto second = Token("tok-r2", "E@x.org", recovery);
  auto third = Token("tok-r3", "e@x.org", recovery);
  auto signup = Token("tok-s1", "e@x.org");
  auto elsewhere = Token("tok-r4", "f@x.org", recovery);
  auto taken = S().FindTokenByToken(Ctx(), "tok-r2", std::string(recovery));
  ASSERT_TRUE(taken) << Msg(taken.error());
  // The result has two layers: an error if the store failed, otherwise a bool that says whether
  // this call was the one that took the token.
  auto took = S().TakeToken(Ctx(), *taken);
  ASSERT_TRUE(took) << Msg(took.error());
  EXPECT_TRUE(*took);
  // The flag tells whether the token must be used afterwards: true for the taken one and its two
  // siblings, false for the sign-up token and for the other address.
  for (const auto& [token, type, used] :
       std::vector<std::tuple<std::string, std::string_view, bool>>{{"tok-r1", recovery, true},
                                                                   {"tok-r2", recovery, true},
                                                                   {"tok-r3", recovery, true},
                                                                   {"tok-s1", model::TokenTypeEmailConfirm, false},
                                                                   {"tok-r4", recovery, false}}) {
    SCOPED_TRACE(token);
    auto found = S().FindTokenByToken(Ctx(), token, std::string(type));
    ASSERT_TRUE(found) << Msg(found.error());
    EXPECT_EQ(found->Used.has_value(), used);
    EXPECT_EQ(found->TokenStatus, used ? "TokenStatusUsed" : "TokenStatusCreated");
    // Taking a token also empties the password kept with it, on the siblings as well as on the
    // taken one.
    if (used) EXPECT_EQ(found->Password, "");
  }
  // An ended one cannot be taken any more.
  auto ended = S().FindTokenByToken(Ctx(), "tok-r1", std::string(recovery));
  // Still found, because the lookup returns used tokens too. Taking it then answers false and not
  // an error, so a caller has to read the bool.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*S().TakeToken(Ctx(), *ended));
  (void)first, (void)second, (void)third, (void)signup, (void)elsewhere;
}

TEST_F(TokensTest, OAuthClients) {
  // The argument completes the last group of the UUID, so it must be a single hex digit: eleven
  // zeros and "1" make the twelve digits needed.
  auto client = [&](const std::string& id, const std::string& secret) {
    model::auth::OAuthClient c;
    c.ID = "6f1c2b9e-0000-4000-8000-00000000000" + id;
    c.ClientID = "client-" + id;
    c.ClientSecretHash = secret;
    c.Name = "Client " + id;
    c.TokenEndpointAuthMethod = "none";
    c.GrantTypes = {"authorization_code"};
    c.IsDynamic = true;
    c.CreatedAt = Now();
    // Set a second apart from CreatedAt, so that a read that mixed up the two columns would show.
    c.UpdatedAt = Now() + 1s;
    return c;
  };
  Case("a client without a secret stores NULL and reads back empty; empty lists stay empty", [&] {
    auto c = client("1", "");
    ASSERT_FALSE(S().CreateOAuthClient(Ctx(), c));
    // Text shows SQL NULL as <null>, which keeps it apart from an empty string. The record itself
    // does not tell the two apart: both sides of the round trip have an empty hash.
    EXPECT_EQ(Text("SELECT client_secret_hash FROM oauth_clients WHERE client_id = 'client-1'"), "<null>");
    EXPECT_EQ(Text("SELECT redirect_uris::text FROM oauth_clients WHERE client_id = 'client-1'"), "{}");
    auto got = S().GetOAuthClientByClientID(Ctx(), "client-1");
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(got->ClientSecretHash, "");
    EXPECT_TRUE(got->RedirectURIs.empty());
    EXPECT_EQ(got->GrantTypes, std::vector<std::string>{"authorization_code"});
    EXPECT_EQ(got->ID, c.ID);
    EXPECT_EQ(got->UpdatedAt, c.UpdatedAt);
  });
  Case("a secret and redirect addresses with commas and quotes round-trip", [&] {
    auto c = client("2", "$2a$hash");
    // Commas and double quotes have a meaning of their own in PostgreSQL's array text form.
    // Without proper quoting the first address would split in two at the comma.
    c.RedirectURIs = {"https://a.example/cb?x=1,2", "https://b.example/\"q\""};
    ASSERT_FALSE(S().CreateOAuthClient(Ctx(), c));
    auto got = S().GetOAuthClientByClientID(Ctx(), "client-2");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ClientSecretHash, "$2a$hash");
    EXPECT_EQ(got->RedirectURIs, c.RedirectURIs);
  });
  Case("an unknown client is the shared not-found error; a duplicate is wrapped", [&] {
    auto none = S().GetOAuthClientByClientID(Ctx(), "nobody");
    ASSERT_FALSE(none);
    // Not the ErrEntryNotFound that token and session lookups give; code that handles both kinds
    // of lookup has to compare with the right one.
    EXPECT_EQ(none.error(), model::ErrEntityNotFound());
    ASSERT_FALSE(S().CreateOAuthClient(Ctx(), client("3", "")));
    auto dup = client("4", "");
    // Only the client id is reused; the ID stays that of client 4, so the clash can come only from
    // the client id.
    dup.ClientID = "client-3";
    auto err = S().CreateOAuthClient(Ctx(), dup);
    // A search that may match only at position 0 is a starts-with test. The added prefix must not
    // hide the database error, which the next check still has to recognise.
    EXPECT_EQ(Msg(err).rfind("create oauth client: ", 0), 0u) << Msg(err);
    EXPECT_TRUE(pg::IsUniqueViolation(err));
  });
  Case("a user and a client read together answer as their own reads do", [&] {
    auto c = client("5", "$2a$five");
    ASSERT_FALSE(S().CreateOAuthClient(Ctx(), c));
    // Built over the store of this test. The client just created lives in the case's transaction,
    // so the read has to be given Ctx() to see it.
    OAuthPQStore oauth(S());
    auto both = oauth.GetUserAndOAuthClient(Ctx(), 102, "client-5");
    ASSERT_TRUE(both) << Msg(both.error());
    // The single read serves as the measure: the joint read must fill the user's fields with the
    // same values, the password included.
    auto alone = Users().GetUserByID(Ctx(), 102);
    ASSERT_TRUE(alone);
    EXPECT_EQ(both->User.ID, 102);
    EXPECT_EQ(both->User.Email, alone->Email);
    EXPECT_EQ(both->User.Password, alone->Password);
    ASSERT_TRUE(both->Client.has_value());
    EXPECT_EQ(both->Client->ClientSecretHash, "$2a$five");
    EXPECT_EQ(both->Client->ID, c.ID);
    // No client of that id, or an id no registration gives: the user alone.
    for (const std::string& id : {std::string("nobody"), std::string("client-5\0", 9), std::string(256, 'c')}) {
      // The second id is the eight characters of client-5 and a NUL, kept by the explicit length
      // 9. PostgreSQL text cannot hold a NUL, so the id must neither cause an error nor be cut to
      // client-5 and match.
      auto noClient = oauth.GetUserAndOAuthClient(Ctx(), 102, id);
      ASSERT_TRUE(noClient) << Msg(noClient.error());
      EXPECT_EQ(noClient->User.ID, 102);
      EXPECT_FALSE(noClient->Client.has_value());
    }
    // A deleted or unknown user is the store's not-found error, client or not.
    for (int64_t gone : {105, 999999}) {
      auto none = oauth.GetUserAndOAuthClient(Ctx(), gone, "client-5");
      ASSERT_FALSE(none) << gone;
      EXPECT_EQ(none.error(), ErrEntryNotFound()) << Msg(none.error());
    }
    // Inside a transaction, on its connection.
    Error err = S().DoInTx(Ctx(), [&](model::DBContext& tx) -> Error {
      // Reads through tx, the context of the inner transaction, rather than Ctx(); user and client
      // must both be found from there.
      auto in = oauth.GetUserAndOAuthClient(tx, 103, "client-5");
      if (!in) return in.error();
      EXPECT_EQ(in->User.ID, 103);
      EXPECT_TRUE(in->Client.has_value());
      return Error();
    });
    EXPECT_FALSE(err) << Msg(err);
  });
}

// ---- sessions ----------------------------------------------------------------------------------

class SessionsTest : public IdentityTest {
 protected:
  // Signs a client in and returns the row as read back, not the record sent: it has the ID, and
  // its RefreshToken is the hash. If reading back fails, the test is marked failed and the sent
  // record is returned so that the case can go on.
  model::UserSession Session(int64_t user, const std::string& client, model::Time expires,
                             const std::string& ip = "10.0.0.1", const std::string& token = "rt") {
    model::UserSession s;
    s.UserID = user;
    s.ClientID = client;
    s.ClientType = "web";
    s.RefreshToken = token;
    s.IP = ip;
    s.ExpiresAt = expires;
    auto err = S().UpsertSession(Ctx(), s);
    EXPECT_FALSE(err) << Msg(err);
    auto stored = S().GetSession(Ctx(), user, client);
    EXPECT_TRUE(stored) << Msg(stored.error());
    return stored ? *stored : s;
  }
  // Counts expired rows too, so it tells a deleted session from one that has merely ended.
  int64_t Rows(int64_t user) { return Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(user)); }
};

TEST_F(SessionsTest, UpsertKeepsTheRowOfAClientAndHashesTheToken) {
  Case("a client that signs in again keeps its id and takes the new values", [&] {
    auto first = Session(kAnn, "c1", Now() + 1h, "10.0.0.1", "token-a");
    EXPECT_EQ(first.RefreshToken, pg::TokenHash("token-a"));
    EXPECT_NE(first.RefreshToken, "token-a");
    // Shares only the user and the client with the first sign-in. That pair identifies the row, so
    // all the other values must be replaced.
    model::UserSession again;
    again.UserID = kAnn;
    again.ClientID = "c1";
    again.ClientType = "mobile";
    again.RefreshToken = "token-b";
    again.IP = "10.0.0.2";
    again.ExpiresAt = Now() + 2h;
    ASSERT_FALSE(S().UpsertSession(Ctx(), again));
    auto got = *S().GetSession(Ctx(), kAnn, "c1");
    // The same ID shows that the row was updated in place and not deleted and inserted anew.
    EXPECT_EQ(got.ID, first.ID);
    EXPECT_EQ(got.ClientType, "mobile");
    EXPECT_EQ(got.IP, "10.0.0.2");
    EXPECT_EQ(got.ExpiresAt, Now() + 2h);
    EXPECT_EQ(got.RefreshToken, pg::TokenHash("token-b"));
    Session(kAnn, "c2", Now() + 1h);
    EXPECT_EQ(Rows(kAnn), 2);
  });
}

TEST_F(SessionsTest, ExpiryAndRotation) {
  Case("an expired session is kept but not active", [&] {
    Session(kAnn, "c1", Now() + 1h);
    // Client first, then user, here and in GetActiveSessionByClient; GetSession takes them the
    // other way round.
    ASSERT_FALSE(S().MarkSessionExpired(Ctx(), "c1", kAnn));
    EXPECT_EQ(S().GetActiveSessionByClient(Ctx(), "c1", kAnn).error(), ErrEntryNotFound());
    EXPECT_TRUE(S().GetSession(Ctx(), kAnn, "c1"));
    // Asks whether the user has any session row, so the one just expired still counts.
    EXPECT_TRUE(*S().IsExistSessionsForUser(Ctx(), kAnn));
    EXPECT_FALSE(*S().IsExistSessionsForUser(Ctx(), kBob));
  });
  Case("a session that ends exactly now is listed as active but not found active by client", [&] {
    // The boundary case: with an expiry equal to the clock, the two list reads still include the
    // session, while the lookup by client needs an expiry strictly later than now.
    Session(kAnn, "edge", Now());
    EXPECT_EQ(S().ListActiveSessionsByUser(Ctx(), UserRec(kAnn))->size(), 1u);
    EXPECT_EQ(S().GetSessionsByUserIDs(Ctx(), {kAnn})->size(), 1u);
    EXPECT_EQ(S().GetActiveSessionByClient(Ctx(), "edge", kAnn).error(), ErrEntryNotFound());
  });
  Case("rotation with the right old token changes the row once", [&] {
    Session(kAnn, "c1", Now() + 1h, "10.0.0.1", "old");
    // The stored hash moves along the chain: "wrong" matches nothing, "old" matches and is
    // replaced by "new", a second "old" then finds nothing, and "new" matches and leaves "newest".
    // A refused rotation shows as 0 changed rows, not as an error.
    struct Step {
      const char* old_token;
      const char* new_token;
      int64_t want;
    } steps[] = {{"wrong", "x", 0}, {"old", "new", 1}, {"old", "newer", 0}, {"new", "newest", 1}};
    for (const auto& st : steps) {
      model::UserSession s;
      s.UserID = kAnn;
      s.ClientID = "c1";
      s.OldRefreshToken = st.old_token;
      s.RefreshToken = st.new_token;
      s.ExpiresAt = Now() + 3h;
      auto n = S().UpdateSession(Ctx(), s);
      ASSERT_TRUE(n) << Msg(n.error());
      EXPECT_EQ(*n, st.want) << st.old_token;
    }
    EXPECT_EQ(S().GetSession(Ctx(), kAnn, "c1")->RefreshToken, pg::TokenHash("newest"));
  });
  Case("rotation of an expired session changes nothing", [&] {
    // The old token is right, so only the expiry can stop the rotation. An expiry equal to now
    // already counts as ended here, as it does in the lookup by client.
    Session(kAnn, "c1", Now(), "10.0.0.1", "old");
    model::UserSession s;
    s.UserID = kAnn;
    s.ClientID = "c1";
    s.OldRefreshToken = "old";
    s.RefreshToken = "new";
    s.ExpiresAt = Now() + 1h;
    EXPECT_EQ(*S().UpdateSession(Ctx(), s), 0);
  });
  Case("expiring all sessions of users moves expired ones to now too", [&] {
    Session(kAnn, "c1", Now() + 1h);
    // Ended five hours ago. Marking overwrites its expiry with the present instant, which moves it
    // forward, so it reappears in the list that includes the boundary, and that list holds 2
    // sessions.
    Session(kAnn, "c2", Now() - 5h);
    Session(kBob, "c3", Now() + 1h);
    ASSERT_FALSE(S().MarkAllSessionsExpired(Ctx(), {kAnn}));
    auto active = S().ListActiveSessionsByUser(Ctx(), UserRec(kAnn));
    for (const auto& s : *active) EXPECT_EQ(s.ExpiresAt, Now());
    EXPECT_EQ(S().ListActiveSessionsByUser(Ctx(), UserRec(kAnn))->size(), 2u);
    // Bob was not in the list of users, so his session must still be active.
    EXPECT_EQ(S().GetActiveSessionByClient(Ctx(), "c3", kBob)->ClientID, "c3");
  });
}

TEST_F(SessionsTest, DeletesAndListsBySessionIds) {
  Case("only unexpired sessions of that user go", [&] {
    auto live = Session(kAnn, "c1", Now() + 1h);
    auto expired = Session(kAnn, "c2", Now() - 1h);
    auto other = Session(kBob, "c3", Now() + 1h);
    // One id for each reason to be kept or dropped: a live session of the user, an expired one,
    // and a live one of somebody else. Only the first passes both conditions, in the read and in
    // the delete.
    std::vector<int64_t> ids{live.ID, expired.ID, other.ID};
    EXPECT_EQ(S().GetSessionsByUserIdAndSessionId(Ctx(), kAnn, ids)->size(), 1u);
    ASSERT_FALSE(S().DeleteSessionByUserIdAndSessionIds(Ctx(), kAnn, ids));
    EXPECT_EQ(Rows(kAnn), 1);
    EXPECT_EQ(S().GetSession(Ctx(), kAnn, "c2")->ID, expired.ID);
    EXPECT_EQ(Rows(kBob), 1);
    // Unlike the delete by ids, this one takes expired sessions as well, so no row of the user is
    // left.
    ASSERT_FALSE(S().DeleteSessionsByUser(Ctx(), UserRec(kAnn)));
    EXPECT_EQ(Rows(kAnn), 0);
  });
  Case("lists of ids that must not be empty refuse an empty one before sending", [&] {
    EXPECT_EQ(S().MarkAllSessionsExpired(Ctx(), {}), pg::ErrEmptyList());
    EXPECT_EQ(S().DeleteSessionByUserIdAndSessionIds(Ctx(), kAnn, {}), pg::ErrEmptyList());
    EXPECT_EQ(S().GetSessionsByUserIdAndSessionId(Ctx(), kAnn, {}).error(), pg::ErrEmptyList());
    EXPECT_EQ(S().GetSessionsByUserIDs(Ctx(), {}).error(), pg::ErrEmptyList());
    // The exception among these calls: an empty list of users is a valid question here, and the
    // answer is an empty map.
    EXPECT_TRUE(S().GetUserSessionIPsByUserIDs(Ctx(), {})->empty());
  });
}

TEST_F(SessionsTest, IPsAndPages) {
  Case("addresses per user, newest expiry first, repeats kept", [&] {
    Session(kAnn, "c1", Now() + 1h, "10.0.0.1");
    Session(kAnn, "c2", Now() + 3h, "10.0.0.1");
    Session(kAnn, "c3", Now() + 2h, "10.0.0.9");
    Session(kAnn, "c4", Now() - 1h, "10.0.0.7");
    Session(kBob, "c5", Now() - 1h, "10.0.0.8");
    auto ips = S().GetUserSessionIPsByUserIDs(Ctx(), {kAnn, kBob, kCid});
    ASSERT_TRUE(ips) << Msg(ips.error());
    ASSERT_EQ(ips->size(), 1u);
    EXPECT_EQ(ips->at(kAnn), (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.1"}));
  });
  Case("no unexpired session gives an empty page", [&] {
    Session(kAnn, "gone", Now() - 1h);
    util::ListPageParamsImpl page(0, 20);
    auto p = S().ListSessionsByUser(Ctx(), UserRec(kAnn), page);
    ASSERT_TRUE(p) << Msg(p.error());
    EXPECT_EQ(p->Total, 0);
    EXPECT_EQ(p->Count, 0);
    EXPECT_TRUE(p->Sessions.empty());
  });
  Case("25 sessions: the third page of 20 holds the 5 oldest", [&] {
    std::vector<int64_t> ids;
    // All 25 share one expiry, so the expected order follows creation, and ids holds the sessions
    // from oldest to newest.
    for (int i = 0; i < 25; ++i) ids.push_back(Session(kAnn, "c" + std::to_string(i), Now() + 1h).ID);
    // Skips the 20 newest, ids[24] down to ids[5], and leaves ids[4] to ids[0]. Total stays at 25
    // whatever the page, while Count is the number of sessions on this page.
    util::ListPageParamsImpl page(20, 20);
    auto p = *S().ListSessionsByUser(Ctx(), UserRec(kAnn), page);
    EXPECT_EQ(p.Total, 25);
    EXPECT_EQ(p.Count, 5);
    ASSERT_EQ(p.Sessions.size(), 5u);
    EXPECT_EQ(p.Sessions.front()->ID, ids[4]);
    EXPECT_EQ(p.Sessions.back()->ID, ids[0]);
  });
}

TEST_F(SessionsTest, DomainSessions) {
  Case("one row per client and domain; the delete takes every client", [&] {
    model::DomainSession d{0, kNorth1, "device-1", Now() + 1h};
    ASSERT_FALSE(S().UpsertDomainSession(Ctx(), d));
    d.ExpiresAt = Now() + 2h;
    // Same domain and same client with a later expiry: the row is updated, so the count stays 1.
    ASSERT_FALSE(S().UpsertDomainSession(Ctx(), d));
    EXPECT_EQ(Int("SELECT count(*) FROM domain_session WHERE domain_id = 201"), 1);
    // One session without an expiry and one already past it. The existence check finds both, so it
    // answers whether a row is there and not whether the session is still valid.
    model::DomainSession none{0, kNorth1, "device-2", std::nullopt};
    model::DomainSession past{0, kNorth1, "device-3", Now() - 1h};
    ASSERT_FALSE(S().UpsertDomainSession(Ctx(), none));
    ASSERT_FALSE(S().UpsertDomainSession(Ctx(), past));
    EXPECT_TRUE(*S().IsExistDomainSessionExist(Ctx(), kNorth1, "device-2"));
    EXPECT_TRUE(*S().IsExistDomainSessionExist(Ctx(), kNorth1, "device-3"));
    // The client id alone is not enough: device-1 has a session on the other domain only.
    EXPECT_FALSE(*S().IsExistDomainSessionExist(Ctx(), kSouth2, "device-1"));
    // Takes the domain and no client, so the rows of all three devices go in one call.
    ASSERT_FALSE(S().DeleteDomainSession(Ctx(), kNorth1));
    EXPECT_EQ(Int("SELECT count(*) FROM domain_session WHERE domain_id = 201"), 0);
  });
}

// Two first sign-ins of one client race: both find no row, the second waits for the first one's
// key and, once that commits, writes over its row; one row remains, the second's.
TEST_F(SessionsTest, ConcurrentFirstSignInsLeaveOneRowHoldingTheLaterOne) {
  model::UserSession s;
  s.UserID = kCid;
  s.ClientID = "race-client";
  s.ClientType = "web";
  s.RefreshToken = "rt";
  s.IP = "10.0.0.1";
  s.ExpiresAt = Now() + 1h;
  // Same user and client but another token and address, so the surviving row tells which sign-in
  // wrote last.
  model::UserSession later = s;
  later.RefreshToken = "rt-later";
  later.IP = "10.0.0.2";

  // Each write must use the context it is handed. Through Ctx() both would share the case's
  // transaction, and neither could wait for the other.
  auto raced = WriteWhileAnotherWrites([&](model::DBContext& c) { return S().UpsertSession(c, s); },
                                       [&](model::DBContext& c) { return S().UpsertSession(c, later); });
  EXPECT_TRUE(raced.met) << "the second sign-in did not meet the first";
  EXPECT_FALSE(raced.second) << Msg(raced.second);

  // A context outside the case's transaction, needed to read what the race has committed.
  auto plain = PlainCtx();
  auto rows = S().ListActiveSessionsByUser(*plain, UserRec(kCid));
  ASSERT_TRUE(rows) << Msg(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().IP, "10.0.0.2");
  EXPECT_EQ(rows->front().RefreshToken, pg::TokenHash("rt-later"));
  auto retry = S().UpsertSession(*plain, s);
  EXPECT_FALSE(retry) << Msg(retry);  // a sign-in after both updates the same row
  EXPECT_EQ(S().ListActiveSessionsByUser(*plain, UserRec(kCid))->size(), 1u);
  // Committed rows are not rolled back with the case. Left behind, this session would give kCid an
  // address in IPsAndPages, which expects none.
  ASSERT_FALSE(S().DeleteSessionsByUser(*plain, UserRec(kCid)));
}

// Two first sessions of one device on one domain at once: the second waits for the first one's
// key and, once that commits, writes its expiry over that row.
TEST_F(SessionsTest, ConcurrentFirstDeviceSessionsLeaveOneRowHoldingTheLaterOne) {
  // The two differ only in their expiry, so the expiry read at the end shows whose write stayed.
  const model::DomainSession first{0, kSouth2, "race-device", Now() + 1h};
  const model::DomainSession later{0, kSouth2, "race-device", Now() + 2h};
  auto raced = WriteWhileAnotherWrites([&](model::DBContext& c) { return S().UpsertDomainSession(c, first); },
                                       [&](model::DBContext& c) { return S().UpsertDomainSession(c, later); });
  EXPECT_TRUE(raced.met) << "the second session did not meet the first";
  EXPECT_FALSE(raced.second) << Msg(raced.second);

  // Reads straight from the pool, and so sees the committed state that another connection would
  // see.
  auto r = pg::Runner(*World::Get().base->DBPool(), Context());
  auto rows = r.Get<int64_t>(pg::Statement::Dynamic(
      "SELECT count(*) FROM domain_session WHERE domain_id = 202 AND client_id = 'race-device'"));
  ASSERT_TRUE(rows) << Msg(rows.error());
  EXPECT_EQ(*rows, 1);
  auto expiry = r.Get<model::Time>(pg::Statement::Dynamic(
      "SELECT expires_at FROM domain_session WHERE domain_id = 202 AND client_id = 'race-device'"));
  ASSERT_TRUE(expiry) << Msg(expiry.error());
  EXPECT_EQ(*expiry, Now() + 2h);
  // The rows were committed by the race, so they have to be removed by hand for the cases that
  // follow.
  ASSERT_FALSE(r.ExecScript("DELETE FROM domain_session WHERE client_id = 'race-device'"));
}

// A renewal and an end of the same session at once: one of them wins wholly. An end that holds
// the row first and writes its expiry at a later instant than the one the renewal started at
// (the end's clock was read after it) leaves the renewal refused once it commits; a renewal that
// holds the row first is followed by the end, which ends the renewed session as well.
TEST_F(SessionsTest, ARenewalRacingAnEndOfItsSessionNeverRevivesIt) {
  // Atomic because the end of the session advances it while the renewal is under way and may read
  // the clock.
  std::atomic<int> step = 0;  // seconds past the pinned instant
  auto clock = [this, &step] { return Now() + std::chrono::seconds(step.load()); };
  S().SetClocks(clock, clock);
  // Makes a writer that reports the number of changed rows through changed. A refused renewal is 0
  // rows and no error, so the count is the only sign of it; the variable passed in must live until
  // the race is over.
  auto renewal = [&](int64_t& changed) {
    return [&](model::DBContext& c) -> Error {
      model::UserSession s;
      s.UserID = kCid;
      s.ClientID = "renew-race";
      s.OldRefreshToken = "old";
      s.RefreshToken = "new";
      s.ExpiresAt = Now() + 2h;
      auto n = S().UpdateSession(c, s);
      if (!n) return n.error();
      changed = *n;
      return Error();
    };
  };
  // Takes the row lock that an ordinary update of non-key columns takes, but changes nothing. The
  // renewal therefore blocks on the row before the end has written its expiry.
  auto holdRow = [&](model::DBContext& c) -> Error {
    auto held = S().getRunnerConn(c).Exec(pg::Statement::Dynamic(
        "SELECT id FROM user_session WHERE client_id = 'renew-race' FOR NO KEY UPDATE"));
    return held ? Error() : held.error();
  };
  const std::function<Error(model::DBContext&)> logout = [&](model::DBContext& c) {
    return S().MarkSessionExpired(c, "renew-race", kCid);
  };
  const std::function<Error(model::DBContext&)> allOfTheUser = [&](model::DBContext& c) {
    return S().MarkAllSessionsExpired(c, {kCid});
  };
  struct Row {
    const char* what;
    bool renewalFirst;
    std::function<Error(model::DBContext&)> end;
  };
  // Both ways of ending a session, each in both orders, so that neither the kind of end nor the
  // order of arrival can bring the session back.
  for (const Row& r : std::vector<Row>{
           {"a sign-out holds the row, the renewal waits", false, logout},
           {"the end of all of the user's sessions holds the row, the renewal waits", false, allOfTheUser},
           {"the renewal holds the row, a sign-out waits", true, logout},
           {"the renewal holds the row, the end of all of the user's sessions waits", true, allOfTheUser},
       }) {
    SCOPED_TRACE(r.what);
    // The previous round may have left the clock one second ahead.
    step = 0;
    auto plain = PlainCtx();
    model::UserSession live;
    live.UserID = kCid;
    live.ClientID = "renew-race";
    live.ClientType = "web";
    live.RefreshToken = "old";
    live.IP = "10.0.0.1";
    live.ExpiresAt = Now() + 1h;
    ASSERT_FALSE(S().UpsertSession(*plain, live));
    // Starts at -1 so that a renewal that never finished is not mistaken for one that changed 0
    // rows.
    int64_t renewed = -1;
    StoreCase::Raced raced;
    if (r.renewalFirst) {
      // The clock stays at the pinned instant here. The renewal commits an expiry two hours ahead,
      // then the waiting end goes through and sets it back to now.
      raced = WriteWhileAnotherWrites(renewal(renewed), r.end);
    } else {
      // The order is: lock the row, let the renewal start and wait, then write the end under the
      // lock. The end stores Now() + 1s, which is later than the Now() the renewal started with.
      // Compared with that earlier instant the session would still look alive, so the renewal has
      // to be refused on a newer reading of the time or of the row.
      raced = WriteWhileAnotherWrites(holdRow, renewal(renewed), [&](model::DBContext& c) {
        step = 1;  // the end reads its clock after the renewal began
        return r.end(c);
      });
    }
    EXPECT_TRUE(raced.met) << "the second did not wait for the first";
    EXPECT_FALSE(raced.second) << Msg(raced.second);
    EXPECT_EQ(renewed, r.renewalFirst ? 1 : 0) << "the renewal should " << (r.renewalFirst ? "pass" : "be refused");
    // Holds in both orders because the lookup needs an expiry strictly after the clock: Now()
    // against Now() when the renewal came first, Now() + 1s against Now() + 1s otherwise.
    EXPECT_EQ(S().GetActiveSessionByClient(*plain, "renew-race", kCid).error(), ErrEntryNotFound())
        << "the ended session came back";
    auto row = S().GetSession(*plain, kCid, "renew-race");
    ASSERT_TRUE(row) << Msg(row.error());
    // The token shows whether the renewal wrote at all: a refused one must leave the old hash in
    // place, not just the old expiry.
    EXPECT_EQ(row->RefreshToken, pg::TokenHash(r.renewalFirst ? "new" : "old"));
    auto r2 = pg::Runner(*World::Get().base->DBPool(), Context());
    // Gives the next round a newly inserted row and leaves nothing committed behind after the last
    // one.
    ASSERT_FALSE(r2.ExecScript("DELETE FROM user_session WHERE client_id = 'renew-race'"));
  }
}

}  // namespace
}  // namespace zc::store::fixture
