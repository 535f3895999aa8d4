// Cloud tokens: format, lifetimes, parse failures, renewal and the VMS login tokens.
#include <thread>

#include <gmock/gmock.h>

#include "support/system.h"

#include "auth_fixture.h"
#include "cloud/model/connection.h"
#include "cloud/util/errors.h"
#include "common/crypto/encryption.h"

namespace zc::services::auth::testing {
namespace {

using namespace std::chrono_literals;


std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

class TokensTest : public AuthTest {};

TEST_F(TokensTest, AccessTokenFormatCheckedByAnIndependentImplementation) {
  Case("the pair has the exact header, keys in order, whole seconds and the default lifetimes", [&] {
    auto svc = NewService();
    auto pair = svc->GenerateTokens(Ctx(), Ann(), "web-client-1", "mobile", "10.0.0.7");
    ASSERT_TRUE(pair) << ErrText(pair.error());
    EXPECT_EQ(Header(pair->AccessToken), R"({"alg":"HS256","typ":"JWT"})");
    auto payload = Payload(pair->AccessToken);
    EXPECT_THAT(payload, ::testing::MatchesRegex(
                             R"(\{"UserID":102,"UserName":"ann","ClientID":"web-client-1","ClientType":"mobile",)"
                             R"("Type":"accessToken","Version":"v2","CreatedAt":"[0-9T:.Z-]+",)"
                             R"("iss":"Reroz","exp":[0-9]+,"iat":[0-9]+\})"));
    auto access = svc->ParseAccessToken(pair->AccessToken);
    ASSERT_TRUE(access) << ErrText(access.error());
    EXPECT_EQ(access->ExpiresAt - access->IssuedAt, 24 * 3600);
    EXPECT_EQ(access->IssuedAt, access->CreatedAt.Unix()) << "iat is CreatedAt truncated";
    auto refresh = svc->ParseRefreshToken(pair->RefreshToken);
    ASSERT_TRUE(refresh) << ErrText(refresh.error());
    EXPECT_EQ(refresh->Type, "refreshToken");
    EXPECT_EQ(refresh->ExpiresAt - refresh->IssuedAt, 30 * 24 * 3600);

    // PyJWT checks the signature with the secret and HS256 only, then prints the claims it read.
    std::string py = "/usr/bin/python3 -c 'import jwt,sys,json; "
                     "c=jwt.decode(sys.argv[1], \"access-secret\", algorithms=[\"HS256\"]); "
                     "print(c[\"Type\"], c[\"UserID\"], c[\"ClientID\"], c[\"exp\"]-c[\"iat\"])' " +
                     pair->AccessToken + " 2>&1";
    EXPECT_EQ(zc::testing::RunShell(py).out, "accessToken 102 web-client-1 86400\n");
    std::string wrong = "/usr/bin/python3 -c 'import jwt,sys; "
                        "jwt.decode(sys.argv[1], \"refresh-secret\", algorithms=[\"HS256\"])' " +
                        pair->AccessToken + " 2>&1";
    EXPECT_THAT(zc::testing::RunShell(wrong).out, ::testing::HasSubstr("InvalidSignatureError"));
    // And the other way round: a token PyJWT signs is accepted here.
    std::string make = "/usr/bin/python3 -c 'import jwt,time; t=int(time.time()); print(jwt.encode("
                       "{\"UserID\":7,\"ClientID\":\"c\",\"Type\":\"accessToken\",\"Version\":\"v2\","
                       "\"CreatedAt\":\"2026-01-02T03:04:05.5Z\",\"iss\":\"Reroz\",\"iat\":t,\"exp\":t+60}, "
                       "\"access-secret\", algorithm=\"HS256\"), end=\"\")'";
    auto foreign = svc->ParseAccessToken(zc::testing::RunShell(make).out);
    ASSERT_TRUE(foreign) << ErrText(foreign.error());
    EXPECT_EQ(foreign->UserID, 7);
    EXPECT_EQ(foreign->CreatedAt.FormatRFC3339Nano(), "2026-01-02T03:04:05.5Z");
  });
  Case("back-dating by five minutes moves iat and CreatedAt, and the access token ends 23h55m after issue", [&] {
    auto fixed = model::Time::FromUnix(Now().Unix(), 987654321).value();
    auto s = TestSettings();
    s.AccessTokenCurrentTimeDelta = 5min;
    auto svc = NewService(s, [fixed] { return fixed; });
    auto pair = svc->GenerateTokens(Ctx(), Ann(), "c-delta", "", "10.0.0.7");
    ASSERT_TRUE(pair) << ErrText(pair.error());
    auto c = svc->ParseAccessToken(pair->AccessToken);
    ASSERT_TRUE(c) << ErrText(c.error());
    EXPECT_EQ(c->CreatedAt, fixed - 5min);
    EXPECT_EQ(c->IssuedAt, fixed.Unix() - 300) << "truncated, never rounded up";
    EXPECT_EQ(c->ExpiresAt, fixed.Unix() + 23 * 3600 + 55 * 60);
    EXPECT_EQ(c->ClientType, "") << "the token keeps an empty client type";
    EXPECT_EQ(Text("SELECT client_type FROM user_session WHERE client_id = 'c-delta'"), "web");
  });
}

TEST_F(TokensTest, ParseFailuresNameTheirReason) {
  auto svc = NewService();
  auto same = TestSettings();
  same.RefreshTokenSecret = same.AccessTokenSecret;
  auto svcSame = NewService(same);
  // A token from two days ago has long expired.
  auto old = NewService(TestSettings(), [] { return model::Time::Now() - 48h; });
  model::ZarnexRerozClaims c;
  c.UserID = 1;
  c.Type = "accessToken";
  auto body = json::Marshal(c);
  auto withHeader = [&](std::string_view header) {
    std::string signing = jwt::Base64URLEncode(header) + "." + jwt::Base64URLEncode(body);
    return signing + "." + jwt::SignHS256(body, "access-secret").substr(jwt::SignHS256(body, "access-secret").rfind('.') + 1);
  };
  Case("each bad token fails with its text", [&] {
    auto pair = svc->GenerateTokens(Ctx(), Ann(), "c1", "web", "a");
    ASSERT_TRUE(pair);
    auto pairSame = svcSame->GenerateTokens(Ctx(), Ann(), "c2", "web", "a");
    ASSERT_TRUE(pairSame);
    auto expired = old->GenerateTokens(Ctx(), Ann(), "c3", "web", "a");
    ASSERT_TRUE(expired);
    std::string tampered = pair->AccessToken;
    tampered[tampered.find('.') + 5] ^= 1;
    struct Row {
      const char* name;
      const Service* service;
      std::string token;
      std::string want;
    } rows[] = {
        {"refresh token under another secret", svc.get(), pair->RefreshToken,
         "token signature is invalid: signature is invalid:invalid JWT"},
        {"refresh token under the same secret", svcSame.get(), pairSame->RefreshToken, "bad type for access token"},
        {"expired", old.get(), expired->AccessToken, "token has invalid claims: token is expired:invalid JWT"},
        {"tampered payload", svc.get(), tampered, ""},
        {"two segments", svc.get(), "a.b",
         "token is malformed: token contains an invalid number of segments:invalid JWT"},
        {"four segments", svc.get(), pair->AccessToken + ".x",
         "token is malformed: token contains an invalid number of segments:invalid JWT"},
        {"empty", svc.get(), "", "token is malformed: token contains an invalid number of segments:invalid JWT"},
        {"alg none", svc.get(), jwt::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                    jwt::Base64URLEncode(body) + ".",
         "token signature is invalid: signing method none is invalid:invalid JWT"},
        {"alg HS512 with the right key", svc.get(), withHeader(R"({"alg":"HS512","typ":"JWT"})"),
         "token signature is invalid: signing method HS512 is invalid:invalid JWT"},
        {"alg RS256", svc.get(), withHeader(R"({"alg":"RS256","typ":"JWT"})"),
         "token signature is invalid: signing method RS256 is invalid:invalid JWT"},
        {"header not base64", svc.get(), "%%%." + jwt::Base64URLEncode(body) + ".x",
         "token is malformed: could not base64 decode header: illegal base64 data at input byte 0:invalid JWT"},
        {"header not JSON", svc.get(), jwt::Base64URLEncode("{") + "." + jwt::Base64URLEncode(body) + ".x", ""},
    };
    for (const auto& r : rows) {
      auto got = r.service->ParseAccessToken(r.token);
      ASSERT_FALSE(got) << r.name;
      if (!std::string(r.want).empty()) EXPECT_EQ(got.error().Message(), r.want) << r.name;
      if (std::string(r.name) != "refresh token under the same secret") {
        EXPECT_TRUE(Is(got.error(), ErrInvalidJWT())) << r.name;
      }
    }
    // A header naming HS256 with the same bytes verifies: the table's rows fail on the name alone.
    EXPECT_TRUE(svc->ParseAccessToken(withHeader(R"({"alg":"HS256","typ":"JWT"})")));
    auto r = svc->ParseRefreshToken(pair->AccessToken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "token signature is invalid: signature is invalid:invalid JWT");
  });
  Case("a token signed with the empty key passes nowhere, not even where the secrets are empty", [&] {
    // As a client forged them once start-up took unset secrets: an access token of user 1 with a
    // live client id, and a domain token of domain 1, both signed HS256 with the key "".
    model::ZarnexRerozClaims access;
    access.UserID = 1;
    access.ClientID = "web-client-1";
    access.Type = "accessToken";
    access.Version = "v2";
    access.Issuer = "Reroz";
    access.IssuedAt = model::Time::Now().Unix();
    access.ExpiresAt = access.IssuedAt + 3600;
    model::ZarnexRerozClaims domain;
    domain.DomainID = 1;
    domain.Type = "domainToken";
    domain.Version = "v2";
    domain.Issuer = "Reroz";
    domain.IssuedAt = access.IssuedAt;
    const std::string forgedAccess = jwt::SignHS256(json::Marshal(access), "");
    const std::string forgedDomain = jwt::SignHS256(json::Marshal(domain), "");
    Settings empty;
    auto open = NewService(empty);
    for (const Service* s : {svc.get(), open.get()}) {
      auto a = s->ParseAccessToken(forgedAccess);
      ASSERT_FALSE(a);
      EXPECT_TRUE(Is(a.error(), ErrInvalidJWT()));
      EXPECT_FALSE(s->ParseDomainToken(forgedDomain));
    }
    EXPECT_EQ(open->ParseAccessToken(forgedAccess).error().Message(),
              "token signature is invalid: key is invalid:invalid JWT");
    EXPECT_EQ(open->ParseDomainToken(forgedDomain).error().Message(),
              "fail to parse JWT token to domain claims: token signature is invalid: key is invalid:invalid JWT");
  });
  Case("a token with nbf or iat in the future is refused", [&] {
    model::ZarnexRerozClaims f;
    f.Type = "accessToken";
    f.IssuedAt = model::Time::Now().Unix() + 3600;
    f.NotBefore = f.IssuedAt;
    auto got = svc->ParseAccessToken(jwt::SignHS256(json::Marshal(f), "access-secret"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "token has invalid claims: token used before issued, token is not valid yet:invalid JWT");
  });
}

TEST_F(TokensTest, ATokenReadAgainIsCheckedAgain) {
  // Each thread keeps the claims of the tokens it verified last; what a kept token's text earns
  // must still depend on the secret asked for, on every byte of the text and on the clock.
  auto svc = NewService();
  auto other = TestSettings();
  other.AccessTokenSecret = "another-access-secret";
  auto otherSvc = NewService(other);
  model::ZarnexRerozClaims c;
  c.UserID = 5;
  c.ClientID = "c5";
  c.Type = "accessToken";
  c.IssuedAt = model::Time::Now().Unix();
  c.ExpiresAt = c.IssuedAt + 3600;
  const std::string token = jwt::SignHS256(json::Marshal(c), "access-secret");
  Case("verified twice, the same claims", [&] {
    for (int i = 0; i < 2; ++i) {
      auto got = svc->ParseAccessToken(token);
      ASSERT_TRUE(got) << ErrText(got.error());
      EXPECT_EQ(got->UserID, 5);
      EXPECT_EQ(got->ClientID, "c5");
    }
  });
  Case("the kept text under another secret, or with one byte changed, is refused", [&] {
    ASSERT_TRUE(svc->ParseAccessToken(token));
    auto foreign = otherSvc->ParseAccessToken(token);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Message(), "token signature is invalid: signature is invalid:invalid JWT");
    auto asRefresh = svc->ParseRefreshToken(token);
    ASSERT_FALSE(asRefresh);
    EXPECT_EQ(asRefresh.error().Message(), "token signature is invalid: signature is invalid:invalid JWT");
    for (size_t at : {token.size() - 1, token.find('.') + 3, size_t{2}}) {
      std::string changed = token;
      changed[at] = changed[at] == 'A' ? 'B' : 'A';
      EXPECT_FALSE(svc->ParseAccessToken(changed)) << "byte " << at;
    }
    EXPECT_FALSE(svc->ParseAccessToken(token + "A"));
  });
  Case("once its time is past, the kept token is expired", [&] {
    // A token that ends with the current second of the wall clock, verified (and so kept) while
    // that second lasts: one made too late in its second, or verified only after it on a busy
    // machine, is made again.
    model::ZarnexRerozClaims brief = c;
    std::string briefToken;
    ASSERT_TRUE(zc::testing::Eventually([&] {
      brief.IssuedAt = model::Time::Now().Unix();
      brief.ExpiresAt = brief.IssuedAt + 1;
      briefToken = jwt::SignHS256(json::Marshal(brief), "access-secret");
      return static_cast<bool>(svc->ParseAccessToken(briefToken));
    }));
    // The expiry is a whole second of the wall clock: wait until the clock has passed it.
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() < brief.ExpiresAt) {
      std::this_thread::yield();
    }
    auto got = svc->ParseAccessToken(briefToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "token has invalid claims: token is expired:invalid JWT");
  });
}

TEST_F(TokensTest, RenewalRotatesTheRefreshTokenOnce) {
  auto svc = NewService();
  auto notAuth = [](const Error& err) {
    auto k = zc::As<apperror::UnauthenticatedError>(err);
    return k && k->App().Key == "error.not.authenticated";
  };
  Case("a refresh token renews once; the new pair keeps client and name ids", [&] {
    auto saml = svc->GenerateTokensAzureSaml(Ctx(), Ann(), "name-id-1", "c-saml", "1.1.1.1");
    ASSERT_TRUE(saml);
    std::this_thread::sleep_for(1100ms);  // a new second, so the new refresh token differs
    auto renewed = svc->RenewTokensByRefreshToken(Ctx(), saml->RefreshToken, Ann(), "2.2.2.2");
    ASSERT_TRUE(renewed) << ErrText(renewed.error());
    auto c = svc->ParseAccessToken(renewed->AccessToken);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ClientID, "c-saml");
    EXPECT_EQ(c->ClientType, "web");
    EXPECT_EQ(c->AzureSamlNameId, "name-id-1");
    EXPECT_EQ(Text("SELECT ip FROM user_session WHERE client_id = 'c-saml'"), "1.1.1.1")
        << "a renewal keeps the stored address";
    auto again = svc->RenewTokensByRefreshToken(Ctx(), saml->RefreshToken, Ann(), "2.2.2.2");
    ASSERT_FALSE(again);
    EXPECT_TRUE(notAuth(again.error()));
    EXPECT_TRUE(Is(again.error(), util::ErrNoSuchSession()));
    EXPECT_TRUE(svc->RenewTokensByRefreshToken(Ctx(), renewed->RefreshToken, Ann(), "2.2.2.2"));
  });
  Case("a second login from the client, or a finished session, ends the earlier refresh token", [&] {
    auto first = svc->GenerateTokens(Ctx(), Ann(), "c-twice", "web", "a");
    std::this_thread::sleep_for(1100ms);
    auto second = svc->GenerateTokens(Ctx(), Ann(), "c-twice", "web", "a");
    ASSERT_TRUE(first && second);
    auto r1 = svc->RenewTokensByRefreshToken(Ctx(), first->RefreshToken, Ann(), "a");
    ASSERT_FALSE(r1);
    EXPECT_TRUE(notAuth(r1.error()));
    ASSERT_FALSE(svc->FinishSession(Ctx(), "c-twice", kAnn));
    auto r2 = svc->RenewTokensByRefreshToken(Ctx(), second->RefreshToken, Ann(), "a");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(notAuth(r2.error()));
    auto bad = svc->RenewTokensByRefreshToken(Ctx(), "not-a-token", Ann(), "a");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(notAuth(bad.error()));
    EXPECT_TRUE(Is(bad.error(), ErrInvalidJWT()));
  });
}

TEST_F(TokensTest, ConcurrentRenewalsWithOneRefreshTokenLetOneThrough) {
  auto svc = NewService();
  auto ctx = PlainCtx();
  auto login = svc->GenerateTokens(*ctx, Ann(), "c-race", "web", "a");
  ASSERT_TRUE(login) << ErrText(login.error());
  std::this_thread::sleep_for(1100ms);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto c = PlainCtx();
      auto r = svc->RenewTokensByRefreshToken(*c, login->RefreshToken, Ann(), "a");
      (r ? ok : refused)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  (void)S().GetRunnerDB().Exec(pg::Statement::Dynamic("DELETE FROM user_session WHERE client_id = 'c-race'"));
}

TEST_F(TokensTest, DomainAndVMSLoginTokens) {
  auto svc = NewService();
  Case("a domain token never expires and carries only the domain", [&] {
    model::Domain d;
    d.ID = 77;
    auto token = svc->GenerateDomainToken(d);
    auto payload = Payload(token);
    EXPECT_THAT(payload, ::testing::MatchesRegex(
                             R"(\{"DomainID":77,"Type":"domainToken","Version":"v2","CreatedAt":"[^"]+",)"
                             R"("iss":"Reroz","iat":[0-9]+\})"));
    EXPECT_TRUE(jwt::VerifyHS256(token, "domain-secret"));
  });
  Case("three domains: no key pair, a bad key, a good key; the bad one is dropped", [&] {
    auto keys = encryption::CreateRSAKeys();
    ASSERT_TRUE(keys);
    model::Domain none, bad, good, oldVMS;
    none.ID = 1;
    bad.ID = 2;
    bad.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    good.ID = 3;
    good.PrivateKey = keys->private_pem;
    good.VMSVersion = R"({"product_name":"ZarnexNext","version":"4.5.0.0"})";
    oldVMS = good;
    oldVMS.ID = 4;
    oldVMS.VMSVersion = R"({"product_name":"ZarnexNext","version":"4.4.9.9"})";
    auto user = Ann();
    user.LdapSourceId = 0;
    user.LdapLogin = "ann.ldap";
    auto [list, err] = svc->GenerateDomainTokensByUserForDomain(user, {none, bad, good, oldVMS}, 1h);
    EXPECT_FALSE(err);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Domain.ID, 1);
    EXPECT_EQ(list[0].Token, "");
    EXPECT_EQ(list[1].Domain.ID, 3);
    EXPECT_EQ(list[2].Token, "") << "a VMS older than 4.5.0.0 gets no token";
    auto payload = Payload(list[1].Token);
    EXPECT_THAT(payload, ::testing::HasSubstr(R"("lgn":"ann@example.org")")) << "LDAP source 0: the e-mail";
    EXPECT_THAT(Header(list[1].Token), ::testing::HasSubstr(R"("alg":"RS256")"));
    user.LdapSourceId = 5;
    auto [one, err1] = svc->GenerateDomainTokenByUserForDomain(user, good, 1h);
    EXPECT_FALSE(err1);
    EXPECT_THAT(Payload(one.Token), ::testing::HasSubstr(R"("lgn":"ann.ldap")"));
    auto [failed, err2] = svc->GenerateDomainTokenByUserForDomain(user, bad, 1h);
    EXPECT_TRUE(err2);
    EXPECT_EQ(failed.Domain.ID, 2);
    EXPECT_EQ(failed.Token, "");
  });
}

TEST(ZNTokenVersions, OnlyNewZarnexNextOrOtherProducts) {
  struct Row {
    const char* json;
    bool want;
  } rows[] = {
      {R"({"product_name":"ZarnexNext","version":"4.5.0.0"})", true},
      {R"({"product_name":"ZarnexNext","version":"4.10.0.0"})", true},
      {R"({"product_name":"ZarnexNext","version":"5.0.0.1"})", true},
      {R"({"product_name":"ZarnexNext","version":"4.4.99.99"})", false},
      {R"({"product_name":"ZarnexNext","version":"4.5.0"})", false},
      {R"({"product_name":"ZarnexNext","version":"4.5.0.0.1"})", false},
      {R"({"product_name":"ZarnexNext","version":"4.5.x.0"})", false},
      {R"({"product_name":"ZarnexNext","version":""})", false},
      {R"({"product_name":"Other","version":"1.0"})", true},
      {"not json", true},
      {"", true},
  };
  for (const auto& r : rows) EXPECT_EQ(model::IsZNTokenAllowed(r.json), r.want) << r.json;
}

TEST_F(TokensTest, SessionsClosingTokenKeepsItsLifetime) {
  auto svc = NewService();
  Case("the default lifetime is one hour in nanoseconds", [&] {
    auto t = svc->CreateUserSessionsClosingToken(Ctx(), "ann@example.org", "en");
    ASSERT_TRUE(t) << ErrText(t.error());
    EXPECT_EQ(t->Token.size(), 32u);
    EXPECT_EQ(Int("SELECT ttl FROM token_confirm WHERE email = 'ann@example.org'"), 3600000000000);
    EXPECT_EQ(Text("SELECT token_type || ' ' || token_status || ' ' || password FROM token_confirm "
                   "WHERE email = 'ann@example.org'"),
              "TokenTypeUserSessionClosedConfirm TokenStatusCreated ");
  });
}

}  // namespace
}  // namespace zc::services::auth::testing
