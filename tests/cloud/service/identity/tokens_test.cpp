// The older layer's token service: share and device tokens, the users behind tokens with blocked
// and logged-out users refused, and both introspections.
#include <boost/json.hpp>

#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "older_fixture.h"

namespace zc::appservices::user::testing {
namespace {

// Checks the older token service against a real database, with the newer layer issuing the access
// and refresh tokens. Each test builds its own layers, makes users or domains, obtains tokens and
// then changes the state behind them by logout, blocking or deletion. Signatures stay valid
// through such changes, so those refusals show that state is looked up when a token is used. The
// order of steps matters within a test: successes are checked before the state that would spoil
// them is changed.
class OlderTokensTest : public OlderTest {};

// Reads the claims without verifying the signature, so a token's content can be checked apart from
// the service's own parser. For "a.b.c" the dots are at 1 and 3, and substr(2, 1) gives "b". A
// segment that does not decode gives an empty text.
std::string PayloadOf(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto p = jwt::Base64URLDecode(token.substr(first + 1, second - first - 1));
  return p ? *p : "";
}

// Issues the pair directly, without a password check. The clientID given here is the one a test
// later passes to FinishSession to end this login. On failure the test is marked failed and an
// empty pair is returned.
model::OAuthTokens Login(OlderTest::Layers& l, const model::User& user, const std::string& clientID) {
  auto ctx = appcontext::NewAppContext(Context());
  auto t = l.newer.auth->GenerateTokens(*ctx, user, clientID, "web", "10.0.0.1");
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : model::OAuthTokens{};
}

TEST_F(OlderTokensTest, ShareAndDeviceTokensHaveTheirOwnFormAndSecret) {
  auto l = NewLayers();
  auto& tokens = l.auth->Tokens();
  const std::string share = tokens.GenerateShareToken(77);
  const std::string device = tokens.GenerateDeviceToken(12);
  const std::string domain = tokens.GenerateDomainToken(model::Domain{.ID = 12});

  // The payloads: the share token expires after its lifetime, the device token never, carries
  // version "3", its own issuer and the zero creation time.
  auto sp = json::ParseText(PayloadOf(share));
  ASSERT_TRUE(sp);
  auto& so = sp->as_object();
  EXPECT_EQ(so.at("Type").as_string(), "shareToken");
  EXPECT_EQ(so.at("Version").as_string(), "v2");
  EXPECT_EQ(so.at("UserID").as_int64(), 77);
  // 30 * 24 * 3600 is 2,592,000 seconds, the ShareTokenTTL set by NewLayers. Comparing the
  // difference keeps the check independent of the clock.
  EXPECT_EQ(so.at("exp").as_int64() - so.at("iat").as_int64(), 30 * 24 * 3600);
  auto dp = json::ParseText(PayloadOf(device));
  ASSERT_TRUE(dp);
  auto& dobj = dp->as_object();
  EXPECT_EQ(dobj.at("Type").as_string(), "device");
  EXPECT_EQ(dobj.at("Version").as_string(), "3");
  EXPECT_EQ(dobj.at("iss").as_string(), "zuzudado");
  EXPECT_EQ(dobj.at("CreatedAt").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(dobj.at("DomainID").as_int64(), 12);
  EXPECT_FALSE(dobj.contains("exp"));

  // Each parse takes only its own kind: another kind's token fails the signature.
  struct Row {
    // The flags say which parser must accept the token. The domain token has both false, so it
    // serves as the foreign kind for both parsers.
    std::string name, token;
    bool share, device;
  } rows[] = {{"share", share, true, false}, {"device", device, false, true}, {"domain", domain, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(tokens.ParseShareToken(r.token).has_value(), r.share);
    EXPECT_EQ(tokens.ParseDeviceToken(r.token).has_value(), r.device);
  }
  // A share token's failures wrap "invalid JWT"; a device token's are the verifier's own.
  auto badShare = tokens.ParseShareToken(device);
  ASSERT_FALSE(badShare);
  EXPECT_TRUE(Is(badShare.error(), services::auth::ErrInvalidJWT()));
  auto badDevice = tokens.ParseDeviceToken(share);
  ASSERT_FALSE(badDevice);
  EXPECT_FALSE(Is(badDevice.error(), services::auth::ErrInvalidJWT()));
  EXPECT_EQ(badDevice.error().Message(), "token signature is invalid: signature is invalid");
}

TEST_F(OlderTokensTest, UsersBehindTokensAndTheirRefusals) {
  auto l = NewLayers();
  auto ann = MakeUser("ann", kPass);
  auto bob = MakeUser("bob", kPass);
  auto pair = Login(l, ann, "web-ann");
  auto bobPair = Login(l, bob, "web-bob");
  const std::string share = l.auth->Tokens().GenerateShareToken(ann.ID);
  auto ctx = Ctx();

  // The successes come first, while ann's session is still open and nobody is blocked.
  auto byAccess = l.auth->GetUserByAccessToken(*ctx, pair.AccessToken);
  ASSERT_TRUE(byAccess) << byAccess.error().Message();
  EXPECT_EQ(byAccess->ID, ann.ID);
  auto byShare = l.auth->GetUserByShareToken(*ctx, share);
  ASSERT_TRUE(byShare) << byShare.error().Message();
  EXPECT_EQ(byShare->ID, ann.ID);
  auto byRefresh = l.auth->GetUserByRefreshToken(*ctx, pair.RefreshToken);
  ASSERT_TRUE(byRefresh) << byRefresh.error().Message();

  // Forged and cross-kind tokens, an unknown user.
  struct Row {
    // The calls are kept as closures and run only in the loop below, capturing by reference, so
    // the layers, context and tokens must outlive the table. The token of nobody is properly
    // signed: its refusal comes from looking up user 987654321, not from the signature.
    std::string name;
    std::function<Result<model::User>()> call;
    std::string key;
  } refusals[] = {
      {"refresh token as access token", [&] { return l.auth->GetUserByAccessToken(*ctx, pair.RefreshToken); },
       "error.not.authenticated"},
      {"access token as share token", [&] { return l.auth->GetUserByShareToken(*ctx, pair.AccessToken); },
       "error.not.authenticated"},
      {"huge token", [&] { return l.auth->GetUserByAccessToken(*ctx, std::string(1 << 20, 'a')); },
       "error.not.authenticated"},
      {"share token of nobody",
       [&] { return l.auth->GetUserByShareToken(*ctx, l.auth->Tokens().GenerateShareToken(987654321)); },
       "error.not.authenticated"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res = r.call();
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), r.key);
    EXPECT_EQ(StatusOf(res.error()), 401);
  }
  // A refresh token's parse failure stays the parse error.
  auto wrongKind = l.auth->GetUserByRefreshToken(*ctx, pair.AccessToken);
  // Unlike the refusals above, this error is checked by identity, not by key and status.
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(Is(wrongKind.error(), services::auth::ErrInvalidJWT()));

  // Logout ends the access token, not the share token.
  ASSERT_FALSE(l.newer.auth->FinishSession(*ctx, "web-ann", ann.ID));
  // The token itself has not changed since it was accepted above. The newer layer ended the
  // session and the older layer sees it, because both use the same auth service.
  auto afterLogout = l.auth->GetUserByAccessToken(*ctx, pair.AccessToken);
  ASSERT_FALSE(afterLogout);
  EXPECT_EQ(KeyOf(afterLogout.error()), "error.session.is.inactive");
  EXPECT_TRUE(l.auth->GetUserByShareToken(*ctx, share));

  // A blocked user is shut out by every kind of his tokens.
  Block(bob.ID);
  // Made after the block on purpose: generating a share token does not fail for a blocked user,
  // the refusal comes when the token is used.
  const std::string bobShare = l.auth->Tokens().GenerateShareToken(bob.ID);
  for (auto res : {l.auth->GetUserByAccessToken(*ctx, bobPair.AccessToken),
                   l.auth->GetUserByRefreshToken(*ctx, bobPair.RefreshToken),
                   l.auth->GetUserByShareToken(*ctx, bobShare)}) {
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), "error.user.blocked");
    EXPECT_EQ(StatusOf(res.error()), 401);
  }
  // Parsing still succeeds for a blocked user, since it yields the claims only. The block is found
  // when the claims are turned into a user.
  auto claims = l.newer.auth->ParseAccessToken(bobPair.AccessToken);
  ASSERT_TRUE(claims);
  auto signedIn = l.auth->GetSignedInUserByTokenClaims(*ctx, *claims);
  ASSERT_FALSE(signedIn);
  EXPECT_EQ(KeyOf(signedIn.error()), "error.user.blocked");
}

TEST_F(OlderTokensTest, IntrospectingUserTokens) {
  auto l = NewLayers();
  // One user per state: ann stays active, bob gets blocked and cid gets logged out. Each logs in
  // before the change, so the tokens themselves are well formed.
  auto ann = MakeUser("ann", kPass);
  auto bob = MakeUser("bob", kPass);
  auto cid = MakeUser("cid", kPass);
  auto pair = Login(l, ann, "web-ann");
  auto bobPair = Login(l, bob, "web-bob");
  auto cidPair = Login(l, cid, "web-cid");
  Block(bob.ID);
  auto ctx = Ctx();
  ASSERT_FALSE(l.newer.auth->FinishSession(*ctx, "web-cid", cid.ID));

  // An access token that expired a second ago, signed with the right secret.
  auto expiredClaims = l.newer.auth->ParseAccessToken(pair.AccessToken);
  ASSERT_TRUE(expiredClaims);
  // ExpiresAt must be set before IssuedAt moves. For a token issued at 1000 this gives an expiry
  // of 999 and then an issue time of 990, so the token is past its end yet still expires after it
  // was issued.
  expiredClaims->ExpiresAt = expiredClaims->IssuedAt - 1;
  expiredClaims->IssuedAt -= 10;
  const std::string expired = jwt::SignHS256(json::Marshal(*expiredClaims), l.newer.cfg.Auth().AccessTokenSecret);

  // Status 0 rows are refusals and status 1 rows are accepted tokens. The accepted ones belong to
  // ann, which the loop relies on when it compares the user ID.
  struct Row {
    std::string name, token;
    int status;
    std::string error;  // the start of the answer's error text
    std::string type;
  } rows[] = {
      {"two segments", "abc.def", 0, "failed decode token with error: too few token segments: invalid JWT", ""},
      {"payload not Base64url", "abc.!!!.def", 0, "failed decode token with error: failed decode token segment: ", ""},
      {"payload not JSON", "abc." + jwt::Base64URLEncode("[1,") + ".def", 0,
       "failed decode token with error: failed unmarshal token segment: ", ""},
      {"expired", expired, 0, "failed parse token with error: token has invalid claims: token is expired:invalid JWT",
       ""},
      {"forged", pair.AccessToken.substr(0, pair.AccessToken.rfind('.')) + ".AAAA", 0,
       "failed parse token with error: token signature is invalid", ""},
      {"blocked user", bobPair.AccessToken, 0, "user is blocked", ""},
      {"ended session", cidPair.AccessToken, 0, "failed check session with error: error.session.is.inactive", ""},
      {"access token", pair.AccessToken, 1, "", "accessToken"},
      {"refresh token", pair.RefreshToken, 1, "", "refreshToken"},
      {"share token", l.auth->Tokens().GenerateShareToken(ann.ID), 1, "", "shareToken"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = l.auth->IntrospectUserToken(*ctx, r.token);
    // A refused token is still a successful call: the reason travels in the answer's Error, not in
    // the Result's error.
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Status, r.status);
    EXPECT_TRUE(res->Error.starts_with(r.error)) << res->Error;
    // starts_with accepts any text for an empty prefix, so the rows without an error need this
    // exact comparison.
    if (r.error.empty()) EXPECT_EQ(res->Error, "");
    EXPECT_EQ(res->TokenType, r.type);
    EXPECT_EQ(res->AccessData.has_value(), r.status == 1);
    if (r.status == 1) {
      ASSERT_TRUE(res->AccessData->AuthData);
      EXPECT_EQ(res->AccessData->AuthData->UserID, ann.ID);
      // A share token names only its user.
      EXPECT_EQ(res->AccessData->AuthData->UserName, r.type == "shareToken" ? "" : "ann");
      // Permissions are present for the refresh token here too, whereas IntrospectJWT leaves them
      // out for that kind.
      EXPECT_TRUE(res->AccessData->AuthData->Permissions);
    }
  }
  // The answer's JSON keys.
  auto ok = l.auth->IntrospectUserToken(*ctx, pair.AccessToken);
  ASSERT_TRUE(ok);
  const std::string body = json::Marshal(*ok);
  // tokenType directly follows status, which shows that an empty error is not written. The refused
  // answer below is the reverse: it has no accessData but still writes its empty tokenType.
  EXPECT_TRUE(body.starts_with(R"({"status":1,"tokenType":"accessToken","accessData":{"authData":{"userId":)")) << body;
  EXPECT_NE(body.find(R"("userName":"ann","permissions":{)"), std::string::npos) << body;
  auto refused = l.auth->IntrospectUserToken(*ctx, "abc.def");
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::Marshal(*refused),
            R"({"status":0,"error":"failed decode token with error: too few token segments: invalid JWT","tokenType":""})");

  // Kinds that are no user's are errors, not answers.
  auto domain = l.auth->IntrospectUserToken(*ctx, l.auth->Tokens().GenerateDomainToken(model::Domain{.ID = 3}));
  // The message names the kind, so the token was refused for what it is and not because domain 3
  // could not be found.
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().Message(), "unknown token type: domainToken");
}

TEST_F(OlderTokensTest, IntrospectingTokensOfEveryKind) {
  auto l = NewLayers();
  auto ann = MakeUser("ann", kPass);
  auto pair = Login(l, ann, "web-ann");
  // ann is the creator, which is why the domain token's answer further down has her ID as the
  // organization.
  const int64_t domainID = MakeDomain("Site " + Unique("d"), ann.ID);
  auto& tokens = l.auth->Tokens();
  auto ctx = Ctx();

  auto access = l.auth->IntrospectJWT(*ctx, pair.AccessToken);
  ASSERT_TRUE(access) << access.error().Message();
  EXPECT_EQ(access->UserID, ann.ID);
  // For a user's own token the organization is the user: the same ID, and the user's name as the
  // organization name.
  EXPECT_EQ(access->OrganizationID, ann.ID);
  EXPECT_EQ(access->OrganizationName, "ann");
  EXPECT_TRUE(access->Permissions);
  EXPECT_EQ(access->TokenType, "accessToken");

  auto refresh = l.auth->IntrospectJWT(*ctx, pair.RefreshToken);
  ASSERT_TRUE(refresh) << refresh.error().Message();
  EXPECT_FALSE(refresh->Permissions);
  EXPECT_EQ(refresh->TokenType, "refreshToken");

  auto device = l.auth->IntrospectJWT(*ctx, tokens.GenerateDeviceToken(domainID));
  ASSERT_TRUE(device) << device.error().Message();
  // The whole text is compared, so a user or organization field added to a device answer would
  // fail here. For domain 42 it is {"DomainID":42,"TokenType":"device"}.
  EXPECT_EQ(json::Marshal(*device), R"({"DomainID":)" + std::to_string(domainID) + R"(,"TokenType":"device"})");

  auto domain = l.auth->IntrospectJWT(*ctx, tokens.GenerateDomainToken(model::Domain{.ID = domainID}));
  ASSERT_TRUE(domain) << domain.error().Message();
  EXPECT_EQ(domain->OrganizationID, ann.ID);
  // The ID is the creator's but the name is the domain's own, so the two organization fields come
  // from different records.
  EXPECT_TRUE(domain->OrganizationName->starts_with("Site "));
  EXPECT_EQ(domain->TokenType, "domainToken");

  // A domain token without a kind is read as a domain token; its empty kind is still written.
  model::ZarnexRerozClaims untyped;
  // Type is left unset. The token is signed with the domain token secret, because that is the kind
  // it is taken for.
  untyped.DomainID = domainID;
  untyped.IssuedAt = 1;
  const std::string bare = jwt::SignHS256(json::Marshal(untyped), l.newer.cfg.Auth().DomainTokenSecret);
  auto bareRes = l.auth->IntrospectJWT(*ctx, bare);
  ASSERT_TRUE(bareRes) << bareRes.error().Message();
  // The answer repeats the kind as the token carries it, not the kind it was treated as.
  EXPECT_NE(json::Marshal(*bareRes).find(R"("TokenType":"")"), std::string::npos);

  // An unknown kind, a logged-out access token, a blocked user, a deleted domain.
  model::ZarnexRerozClaims odd;
  odd.Type = "superToken";
  // The signing secret is arbitrary: the expected message complains of the type and not of the
  // signature.
  const std::string oddToken = jwt::SignHS256(json::Marshal(odd), "x");
  auto unknown = l.auth->IntrospectJWT(*ctx, oddToken);
  ASSERT_FALSE(unknown);
  // A token that does not verify is refused as not authenticated, with the reason kept.
  EXPECT_EQ(unknown.error().Message(), "error.not.authenticated: not authenticated: unrecognized token type");
  auto segments = l.auth->IntrospectJWT(*ctx, "a.b");
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().Message(), "error.not.authenticated: not authenticated: too few token segments");
  // Only the last two characters change, so header and claims stay readable and the signature is
  // what fails. The check covers the common prefix, leaving the verifier's own reason open.
  auto forged = l.auth->IntrospectJWT(*ctx, pair.AccessToken.substr(0, pair.AccessToken.size() - 2) + "xx");
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().Message().starts_with("error.not.authenticated: not authenticated: "))
      << forged.error().Message();

  ASSERT_FALSE(l.newer.auth->FinishSession(*ctx, "web-ann", ann.ID));
  // Must run before ann is blocked, so that the ended session is the only reason to refuse. The
  // share token used after the block is not tied to that session, so it shows the block by itself.
  auto ended = l.auth->IntrospectJWT(*ctx, pair.AccessToken);
  ASSERT_FALSE(ended);
  EXPECT_EQ(KeyOf(ended.error()), "error.session.is.inactive");
  Block(ann.ID);
  auto blockedShare = l.auth->IntrospectJWT(*ctx, tokens.GenerateShareToken(ann.ID));
  ASSERT_FALSE(blockedShare);
  EXPECT_EQ(KeyOf(blockedShare.error()), "error.user.blocked");
  // Deletion is a mark in history_time and the row stays. The token below is generated after it,
  // so generating does not notice the deletion and introspection does.
  Exec("UPDATE domain SET history_time = now() WHERE id = " + std::to_string(domainID));
  // Deleting the domain revokes its tokens: the caller's token is refused, no failure of the service.
  auto gone = l.auth->IntrospectJWT(*ctx, tokens.GenerateDomainToken(model::Domain{.ID = domainID}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(KeyOf(gone.error()), "error.not.authenticated") << gone.error().Message();
}

TEST_F(OlderTokensTest, VMSLoginTokensOfTheDomainsUsers) {
  auto l = NewLayers();
  auto ann = MakeUser("ann", kPass);
  auto bob = MakeUser("bob", kPass);
  const int64_t domainID = MakeDomain("Site " + Unique("d"), ann.ID);
  // One registered device per user ties both to the domain. The user's ID in the device token
  // keeps the two rows distinct.
  for (const auto& u : {ann, bob}) {
    Exec("INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time) VALUES (" +
         std::to_string(u.ID) + ", " + std::to_string(domainID) + ", 'ios', 'tok-" + std::to_string(u.ID) +
         "', now())");
  }
  auto ctx = Ctx();
  // Built by hand with only the ID, not read back from the database, so the key and version the
  // service sees are those set in this test.
  model::Domain domain{.ID = domainID};
  // Without a private key the domain takes no VMS token: one empty text per user.
  auto none = l.auth->GenerateDomainsTokenByDomainUser(*ctx, domain);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, (std::vector<std::string>{"", ""}));
  // A key that cannot be read leaves every user out.
  domain.PrivateKey = "not a key";
  domain.VMSVersion = "99.0.0";
  auto bad = l.auth->GenerateDomainsTokenByDomainUser(*ctx, domain);
  // An unreadable key is not a failure of the call. The two cases differ in size: without a key
  // the list has two empty texts, with a bad key it has no entries.
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_TRUE(bad->empty());
}

}  // namespace
}  // namespace zc::appservices::user::testing
