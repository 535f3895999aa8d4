// Logins by outside identity providers against fake providers on loopback: first logins that
// make the account, later ones that find it, blocked accounts and session limits on every road,
// Azure's two roads and the brevik token.
#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <map>

#include "app_fixture.h"
#include "cloud/services/auth/fake_oidc.h"
#include "common/http/http.h"
#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"
#include "support/system.h"
#include "support/held_transaction.h"
#include "support/http_server.h"
#include "support/saml_idp.h"

namespace zc::appservices::user::testing {
namespace {

class FakeProviders {
 public:
  std::atomic<int> googleAsked{0};
  std::string googleEmail, googleID = "g-1", azureUniqueName;

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    auto [status, body] = Answer(r);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }};

 private:
  std::pair<int, std::string> Answer(http::Request& r) {
    if (r.path == "/oauth2/v2/tokeninfo") {
      ++googleAsked;
      return {200, R"({"audience":"web-id","issued_to":"web-id","user_id":"x","expires_in":3000})"};
    }
    if (r.path == "/oauth2/v2/userinfo") {
      ++googleAsked;
      if (r.header.Get("Authorization") != "Bearer web-token") return {401, "{}"};
      return {200, R"({"id":")" + googleID + R"(","email":")" + googleEmail + R"(","verified_email":true,"name":"Gee","locale":"de"})"};
    }
    if (r.path == "/method/secure.checkToken") {
      return {200, R"({"response":{"success":1,"user_id":)" + std::string(r.Query().Get("token")) + R"(,"date":1,"expire":0}})"};
    }
    if (r.path == "/tenant-1/oauth2/v2.0/token") {
      std::string tok = jwt::SignHS256(R"({"name":"Az","email":"x@y","unique_name":")" + azureUniqueName + R"("})", "x");
      return {200, R"({"access_token":")" + tok + R"("})"};
    }
    return {404, "{}"};
  }
};

class ProviderTest : public AppTest {
 protected:
  FakeProviders fake;
  // A login run while another transaction holds the making of the same person's account: it is
  // seen waiting at that account, the other commits, and the login's outcome is given.
  Result<model::OAuthTokens> BehindAnotherMaking(zc::testing::HeldTransaction& other,
                                                 const std::function<Result<model::OAuthTokens>()>& log_in) {
    std::optional<Result<model::OAuthTokens>> res;
    std::thread login([&] { res.emplace(log_in()); });
    EXPECT_TRUE(zc::testing::Eventually([&] {
      return Text("SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == "1";
    })) << "the login waits at the account the other is making";
    other.Commit();
    login.join();
    return std::move(*res);
  }
  void SetUp() override {
    AppTest::SetUp();
    services::auth::SocialEndpoints ep;
    ep.GoogleAPI = ep.VKAPI = ep.VKOAuth = ep.AppleID = ep.FacebookGraph = ep.MicrosoftLogin = fake.URL();
    social = ep;
  }
  static void Providers(cloud::config::Config& c) {
    c.Auth().VKAppToken = "vk-app";
    c.Auth().VKWebClientSecret = "vk-secret";
    c.Auth().AzureTenantID = "tenant-1";
    c.Auth().GoogleWebClientID = "web-id";
  }
  std::string Count(const std::string& table, const std::string& where) {
    return Text("SELECT count(*)::text FROM " + table + " WHERE " + where);
  }
  GoogleLoginParams Google(const std::string& expires = "3600") {
    return {.AccessToken = "web-token", .ClientID = "web-client", .ClientType = "web", .ExpiresIn = expires, .Locale = "RU", .IP = "10.1.1.1"};
  }
};

TEST_F(ProviderTest, AFirstGoogleLoginMakesTheAccountALaterOneFindsIt) {
  auto in = NewInstance(Providers);
  fake.googleEmail = Unique("gee");
  fake.googleID = "g-" + fake.googleEmail;
  // A lifetime that is no number of seconds: refused before Google is asked.
  auto bad = in.app->GoogleLogin(*Ctx(), Google("abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "error.bad.request");
  EXPECT_EQ(fake.googleAsked, 0);

  auto first = in.app->GoogleLogin(*Ctx(), Google());
  ASSERT_TRUE(first) << first.error().Message();
  const std::string id = Text("SELECT id::text FROM users WHERE email = '" + fake.googleEmail + "'");
  EXPECT_EQ(Count("users_user_groups", "user_id = " + id), "1");
  EXPECT_EQ(Count("user_nodes", "user_id = " + id + " AND history_time IS NULL"), "1");
  EXPECT_EQ(Text("SELECT locale FROM users WHERE id = " + id), "ru");
  EXPECT_EQ(in.published->On("reroz.user.create").size(), 1u);
  EXPECT_NE(in.published->All().find("tpl-need-setup"), std::string::npos);
  EXPECT_NE(in.published->All().find("audit.user.login.success"), std::string::npos);
  EXPECT_NE(lines->Text().find("successful user log in via Google"), std::string::npos);

  in.published->Clear();
  auto second = in.app->GoogleLogin(*Ctx(), Google());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(in.published->On("reroz.user.create").empty());
  EXPECT_TRUE(in.published->On("reroz.notification.email").empty());
  EXPECT_EQ(Count("users", "email = '" + fake.googleEmail + "'"), "1");

  // Blocked: refused before the session limit and the tokens.
  Exec("UPDATE users SET is_blocked = true WHERE id = " + id);
  auto blocked = in.app->GoogleLogin(*Ctx(), Google());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(KeyOf(blocked.error()), "error.user.blocked");
  EXPECT_EQ(StatusOf(blocked.error()), 400);
}

TEST_F(ProviderTest, SessionLimitRefusesAndMailsTheClosingLink) {
  auto in = NewInstance(Providers);
  auto ann = MakeUser("ann", kPass, {950});  // the group allows one web session
  fake.googleEmail = ann.Email;
  fake.googleID = "g-" + ann.Email;
  ASSERT_TRUE(in.app->Authenticate(*Ctx(), {.Email = ann.Email, .Password = kPass, .ClientID = "c1", .ClientType = "web", .IP = "10.0.0.1"}));
  in.published->Clear();
  auto res = in.app->GoogleLogin(*Ctx(), Google());
  ASSERT_FALSE(res);
  EXPECT_EQ(KeyOf(res.error()), "error.number.of.user.sessions.in.group.exceeded");
  EXPECT_NE(in.published->All().find("sessionsClosingConfirmation"), std::string::npos);
  EXPECT_EQ(Count("user_session", "user_id = " + std::to_string(ann.ID)), "1");
}

TEST_F(ProviderTest, AnUnvouchedAddressNeverFindsAnAccount) {
  auto in = NewInstance(Providers);
  auto ann = MakeUser("ann", kPass);
  // VK vouches for the VK id only; the e-mail is the client's word.
  auto res = in.app->VKLoginMobile(*Ctx(), {.ClientID = "mobile.vms.client", .ClientType = "mobile",
                                            .AccessToken = std::to_string(900000 + ann.ID % 1000), .Email = ann.Email, .IP = ""});
  ASSERT_FALSE(res);
  EXPECT_EQ(Count("user_session", "user_id = " + std::to_string(ann.ID)), "0");
}

TEST_F(ProviderTest, AzureChecksTheAccountTheBlockAndTheLimit) {
  auto in = NewInstance(Providers);
  SocialCodeLoginParams p{.ClientID = "web-client", .ClientType = "web", .Code = "code", .IP = "10.0.0.7"};
  fake.azureUniqueName = Unique("nobody");
  auto unknown = in.app->AzureLogin(*Ctx(), p);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(KeyOf(unknown.error()), "error.not.authenticated");
  EXPECT_EQ(Count("users", "email = '" + fake.azureUniqueName + "'"), "0");

  // A name that is no address (an account's "email" also holds logins) finds no account.
  Exec("INSERT INTO users (name, password, email, zn_password, locale) VALUES ('Dave', 'x', 'dave-azure', 'x', 'en')");
  for (const std::string name : {"dave-azure", "DAVE-AZURE", "Admin1", "a b@example.test", "a\\tb@example.test",
                                 "a\\u0000b@example.test"}) {
    fake.azureUniqueName = name;
    auto refused = in.app->AzureLogin(*Ctx(), p);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(KeyOf(refused.error()), "error.not.authenticated") << name;
  }

  auto az = MakeUser("az", kPass);
  fake.azureUniqueName = az.Email;
  ASSERT_TRUE(in.app->AzureLogin(*Ctx(), p));
  Exec("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(az.ID));
  auto blocked = in.app->AzureLogin(*Ctx(), p);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(KeyOf(blocked.error()), "error.user.blocked");
  EXPECT_EQ(StatusOf(blocked.error()), 401);
}

TEST_F(ProviderTest, BrevikTokensAreCheckedByTheProvidersKey) {
  auto key = jwt::GenerateRSAKey().value();
  auto other = jwt::GenerateRSAKey().value();
  const std::string jwks = R"({"keys":[)" + jwt::PublicJWK(key, "k1", "RS256").value() + "]}";
  auto in = NewInstance([&](cloud::config::Config& c) { c.App().BrevikIdPKeySet = jwks; });
  auto bee = MakeUser("bee", kPass);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = [&](const jwt::PKey& k, const std::string& aud, int64_t exp) {
    boost::json::object c{{"email", bee.Email}, {"sub", "sub-1"}, {"aud", aud}, {"exp", exp}};
    return jwt::SignJWS(R"({"alg":"RS256","kid":"k1"})", boost::json::serialize(c), k, "RS256").value();
  };
  auto login = [&](const std::string& t) {
    return in.app->BrevikLogin(*Ctx(), {.ClientID = "web-client", .IP = "", .AuthToken = t, .ClientType = "brevik-app"});
  };
  auto claiming = [&](const std::string& email, const std::string& sub) {
    boost::json::object c{{"email", email}, {"sub", sub}, {"aud", "brevik-app"}, {"exp", now + 60}};
    return jwt::SignJWS(R"({"alg":"RS256","kid":"k1"})", boost::json::serialize(c), key, "RS256").value();
  };
  const std::string nul("\0", 1);
  ASSERT_TRUE(login(token(key, "brevik-app", now + 60)));
  ASSERT_TRUE(login("Bearer " + token(key, "brevik-app", now + 60)));
  EXPECT_EQ(Text("SELECT brevik_sub FROM users WHERE id = " + std::to_string(bee.ID)), "sub-1");
  struct Row {
    std::string name, token, text;
  } rows[] = {{"another audience", token(key, "other-app", now + 60), "juction name other-app does not match with brevik-app"},
              {"expired", token(key, "brevik-app", now - 60), "token has expired"},
              {"signed by another key", token(other, "brevik-app", now + 60), "failed verify token"},
              {"not a token", "abc", "failed verify token"},
              {"1 MB", std::string(1 << 20, 'a'), "token is too long"},
              {"a NUL in the e-mail", claiming(bee.Email + nul, "sub-1"), "holds a NUL byte"},
              {"a NUL in the subject", claiming(bee.Email, "sub" + nul + "2"), "holds a NUL byte"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = login(r.token);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(r.text), std::string::npos) << res.error().Message();
    EXPECT_EQ(KeyOf(res.error()), "error.not.authenticated");
  }
  EXPECT_EQ(Text("SELECT brevik_sub FROM users WHERE id = " + std::to_string(bee.ID)), "sub-1");
}

// The Okta road against an OpenID Connect provider of the test's own: what the callback refuses
// is a refused login (401 "error.not.authenticated"), the provider out of order the back end's
// failure; a token without a subject makes no account.
class OktaRoadTest : public ProviderTest {
 protected:
  services::auth::testing::FakeOIDC idp;
  httpclient::Client client{{.timeout = std::chrono::seconds(20), .follow_redirects = false}};
  void SetUp() override {
    ProviderTest::SetUp();
    providers = services::auth::ProviderOptions{.Scheme = "http", .Client = &client};
  }
  Instance Okta() {
    return NewInstance([&](cloud::config::Config& c) {
      c.Auth().OktaLoginEnabled = true;
      c.Auth().OktaDomain = idp.Domain();
      c.Auth().OktaClientID = "client-1";
      c.Auth().OktaClientSecret = "secret-1";
    });
  }
  // A started login whose nonce the provider's next token carries.
  OktaCallbackParams Started(Instance& in) {
    auto info = in.app->OktaLoginRedirect(*Ctx());
    EXPECT_TRUE(info);
    std::lock_guard lock(idp.mu);
    idp.nonce = services::auth::testing::Param(info->AuthRedirectURL, "nonce");
    return {.ClientID = "web-client", .ClientType = "web", .Locale = "en", .IP = "10.0.0.9",
            .Callback = {.QueryCode = "code-1",
                         .QueryState = http::QueryEscape(services::auth::testing::Param(info->AuthRedirectURL, "state")),
                         .CookieState = info->StateEncripted}};
  }
};

TEST_F(OktaRoadTest, RefusedCallbacksAreNotAuthenticated) {
  auto in = Okta();
  idp.email = Unique("okta");
  idp.sub = "sub-" + idp.email;
  struct Row {
    const char* name;
    std::function<void(OktaCallbackParams&)> bend;
    int status;
  } rows[] = {
      {"a forged state", [](OktaCallbackParams& p) { p.Callback.QueryState = "forged"; }, 401},
      {"a cookie not of this back end", [](OktaCallbackParams& p) { p.Callback.CookieState = "Z2FyYmFnZQ=="; }, 401},
      {"another nonce", [&](OktaCallbackParams&) { idp.nonce = "other"; }, 401},
      {"unsigned", [&](OktaCallbackParams&) { idp.alg = "none"; }, 401},
      {"another audience", [&](OktaCallbackParams&) { idp.audience = "someone-else"; }, 401},
      {"expired", [&](OktaCallbackParams&) { idp.expOffset = -10; }, 401},
      {"no subject", [&](OktaCallbackParams&) { idp.omit = {"sub"}; }, 401},
      {"the code refused by Okta", [&](OktaCallbackParams&) { idp.tokenStatus = 400; }, 401},
      {"Okta's token endpoint failing", [&](OktaCallbackParams&) { idp.tokenStatus = 503; }, 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = Started(in);
    {
      std::lock_guard lock(idp.mu);
      row.bend(p);
    }
    auto res = in.app->OktaLoginCallback(*Ctx(), p);
    {
      std::lock_guard lock(idp.mu);
      idp.alg = "RS256";
      idp.audience.clear();
      idp.expOffset = 300;
      idp.omit.clear();
      idp.tokenStatus = 200;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(StatusOf(res.error()), row.status) << res.error().Message();
    if (row.status == 401) EXPECT_EQ(KeyOf(res.error()), "error.not.authenticated");
  }
  EXPECT_EQ(Count("users", "email = '" + idp.email + "'"), "0");
  EXPECT_EQ(Count("users", "email LIKE 'no_email_%' AND okta_id IS NULL AND create_time > now() - interval '1 minute'"), "0");

  auto p = Started(in);
  auto first = in.app->OktaLoginCallback(*Ctx(), p);
  ASSERT_TRUE(first) << first.error().Message();
  // The same cookie, state and nonce once more: refused, however good the provider's answer.
  auto replay = in.app->OktaLoginCallback(*Ctx(), p);
  ASSERT_FALSE(replay);
  EXPECT_EQ(StatusOf(replay.error()), 401);
  EXPECT_EQ(Count("users", "email = '" + idp.email + "'"), "1");
}

// One Okta person's account is not entered by another Okta person who names its e-mail.
TEST_F(OktaRoadTest, AnAccountOfOneSubjectIsNotEnteredByAnother) {
  auto in = Okta();
  idp.email = Unique("bound");
  idp.sub = "sub-first-" + idp.email;
  ASSERT_TRUE(in.app->OktaLoginCallback(*Ctx(), Started(in)));
  const std::string id = Text("SELECT id::text FROM users WHERE email = '" + idp.email + "'");
  idp.sub = "sub-second-" + idp.email;
  auto other = in.app->OktaLoginCallback(*Ctx(), Started(in));
  ASSERT_FALSE(other);
  EXPECT_EQ(StatusOf(other.error()), 403);
  EXPECT_EQ(Count("user_session", "user_id = " + id), "1");
  EXPECT_EQ(Text("SELECT okta_id FROM users WHERE id = " + id), "sub-first-" + idp.email);
  // An account made with a password, bound to no Okta person, is still found by its vouched
  // e-mail, and is bound to the person who found it: another Okta person naming the same e-mail
  // later is refused as above, the first still logs in.
  auto ann = MakeUser("ann", kPass);
  const std::string annID = std::to_string(ann.ID);
  idp.email = ann.Email;
  idp.sub = "sub-a-" + ann.Email;
  auto found = in.app->OktaLoginCallback(*Ctx(), Started(in));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(Count("user_session", "user_id = " + annID), "1");
  EXPECT_EQ(Text("SELECT okta_id FROM users WHERE id = " + annID), "sub-a-" + ann.Email);
  idp.sub = "sub-b-" + ann.Email;
  auto stranger = in.app->OktaLoginCallback(*Ctx(), Started(in));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(StatusOf(stranger.error()), 403) << stranger.error().Message();
  EXPECT_EQ(Count("user_session", "user_id = " + annID), "1");
  EXPECT_EQ(Text("SELECT okta_id FROM users WHERE id = " + annID), "sub-a-" + ann.Email);
  idp.sub = "sub-a-" + ann.Email;
  auto again = in.app->OktaLoginCallback(*Ctx(), Started(in));
  ASSERT_TRUE(again) << again.error().Message();
}

// The same on Google's road: an account an administrator made is bound to the Google person who
// first enters it by the address Google vouches for.
TEST_F(ProviderTest, AGoogleLoginBindsTheAccountItFindsByItsAddress) {
  auto in = NewInstance(Providers);
  auto cat = MakeUser("cat", kPass);
  const std::string catID = std::to_string(cat.ID);
  fake.googleEmail = cat.Email;
  fake.googleID = "g-a-" + catID;
  ASSERT_TRUE(in.app->GoogleLogin(*Ctx(), Google()));
  EXPECT_EQ(Text("SELECT google_id FROM users WHERE id = " + catID), "g-a-" + catID);
  fake.googleID = "g-b-" + catID;
  auto stranger = in.app->GoogleLogin(*Ctx(), Google());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(StatusOf(stranger.error()), 403) << stranger.error().Message();
  fake.googleID = "g-a-" + catID;
  ASSERT_TRUE(in.app->GoogleLogin(*Ctx(), Google()));
  EXPECT_EQ(Count("users", "google_id LIKE 'g-_-" + catID + "'"), "1");
}

// What Okta says that an account cannot hold: a long name is cut (it is only shown), a long
// subject or e-mail refused as the provider's, with a 4xx and no account.
TEST_F(OktaRoadTest, ValuesPastTheColumnsAreCutOrRefused) {
  auto in = Okta();
  auto ann = MakeUser("ann", kPass);
  idp.email = Unique("long");
  idp.sub = "sub-" + idp.email;
  idp.name = std::string(300, 'n');
  auto named = in.app->OktaLoginCallback(*Ctx(), Started(in));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(Text("SELECT name FROM users WHERE email = '" + idp.email + "'"), std::string(100, 'n'));
  idp.name = "Ann";
  // A client's locale longer than the account keeps one is fitted to it, its last subtags dropped.
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"ca-ES-valencia", "ca-es"}, {"en-US-POSIX", "en-us"}, {std::string(300, 'l'), "en"}}) {
    SCOPED_TRACE(given);
    idp.email = Unique("locale");
    idp.sub = "sub-" + idp.email;
    auto p = Started(in);
    p.Locale = given;
    auto res = in.app->OktaLoginCallback(*Ctx(), p);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(Text("SELECT locale FROM users WHERE email = '" + idp.email + "'"), kept);
  }
  // A NUL byte, which no account holds, is refused as a too long value is, first login or not.
  const std::string nul("\0", 1);
  const std::string nulMail = Unique("nul-mail");
  struct Row {
    const char* name;
    std::string sub, email;
  } rows[] = {{"a long subject", std::string(300, 's'), Unique("long-sub")},
              {"a long e-mail", "sub-long-mail", std::string(300, 'e') + "@example.org"},
              {"a NUL in the subject", "sub-nul" + nul + "x", Unique("nul-sub")},
              {"a NUL in the e-mail", "sub-nul-mail", nul + nulMail},
              {"a NUL in the e-mail of an account", "sub-nul-ann", ann.Email + nul}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    idp.sub = row.sub;
    idp.email = row.email;
    auto res = in.app->OktaLoginCallback(*Ctx(), Started(in));
    ASSERT_FALSE(res);
    EXPECT_EQ(StatusOf(res.error()), 400) << res.error().Message();
    if (row.sub.find('\0') == std::string::npos) EXPECT_EQ(Count("users", "okta_id = '" + row.sub.substr(0, 100) + "'"), "0");
  }
  EXPECT_EQ(Count("users", "okta_id LIKE 'sub-nul%' OR email LIKE '%" + nulMail + "'"), "0");
  EXPECT_EQ(Count("user_session", "user_id = " + std::to_string(ann.ID)), "0");
}

// An e-mail no mail reaches (a line break, a tab or a blank inside it) is no address: the login
// is refused as for a name that is no address, and no account is made with it.
TEST_F(OktaRoadTest, AnEMailNoMailReachesMakesNoAccount) {
  auto in = Okta();
  // One address per run: its local part, and the domain after it.
  const std::string mail = Unique("ctl"), tag = mail.substr(0, mail.find('@'));
  for (const std::string email : {tag + "\r\nBcc: victim@example.com", "ta\tb" + tag + "@example.com", "b ob" + tag + "@example.com"}) {
    SCOPED_TRACE(email);
    idp.email = email;
    idp.sub = "sub-ctl-" + std::to_string(email.size()) + tag;
    auto res = in.app->OktaLoginCallback(*Ctx(), Started(in));
    ASSERT_FALSE(res);
    EXPECT_EQ(StatusOf(res.error()), 403) << res.error().Message();
    EXPECT_EQ(KeyOf(res.error()), "error.forbidden");
  }
  EXPECT_EQ(Count("users", "okta_id LIKE 'sub-ctl-%" + tag + "' OR email LIKE '%" + tag + "%'"), "0");
}

// A first login that meets another making the same person's account at once (held here, so the
// two meet in a known order) finds the account the other made and logs in.
TEST_F(ProviderTest, ALoginThatLosesTheMakingOfTheAccountFindsIt) {
  auto in = NewInstance(Providers);
  fake.googleEmail = Unique("race");
  fake.googleID = "g-" + std::to_string(std::hash<std::string>{}(fake.googleEmail) % 1000000000);
  zc::testing::HeldTransaction other(AppWorld::Get().url,
                                     "INSERT INTO users (name, password, email, zn_password, locale, google_id, "
                                     "user_specified_password) VALUES ('Other', 'x', '" + fake.googleEmail + "', 'x', "
                                     "'en', '" + fake.googleID + "', false)");
  auto res = BehindAnotherMaking(other, [&] { return in.app->GoogleLogin(*Ctx(), Google()); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(Count("users", "email = '" + fake.googleEmail + "'"), "1");
  EXPECT_EQ(Count("user_session", "user_id = (SELECT id FROM users WHERE email = '" + fake.googleEmail + "')"), "1");
}

// The Azure SAML road meets another login making the same person's account at once (held here)
// and logs in to the account the other made; an address with blanks around it finds its account.
TEST_F(ProviderTest, AnAzureSAMLLoginThatLosesTheMakingOfTheAccountFindsIt) {
  zc::testing::TestIdP idp{"azure"};
  const std::string metadata =
      R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example.org"><md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol"><md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" +
      idp.Cert() +
      R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor><md:SingleSignOnService Binding="b" Location="https://idp.example.org/sso"/></md:IDPSSODescriptor></md:EntityDescriptor>)";
  zc::testing::LoopbackServer md{[&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(metadata);
  }};
  auto in = NewInstance([&](cloud::config::Config& c) {
    c.Auth().AzureSAMLLoginEnabled = true;
    c.Auth().AzureSAMLMetadataUrl = fmt::format("http://127.0.0.1:{}/metadata", md.port());
    c.Auth().AzureSAMLEntityId = "app-1";
  });
  // A signed answer to a request of this back end, parked; its request id collects it, from the
  // browser that keeps the request's mark.
  std::map<std::string, std::string> marks;
  auto parked = [&](const std::string& email) {
    auto req = in.auth->NewAzureSAMLLoginRequest();
    EXPECT_TRUE(req) << req.error().Message();
    zc::testing::TestIdP::Shape s;
    s.sign = zc::testing::TestIdP::Shape::Sign::Assertion;
    s.inResponseTo = req->RequestID;
    s.destination = in.cfg.App().BasePath + "/api/v1/azureSaml/acs";
    s.attributes = {{services::auth::kAzureEmailClaim, email}};
    auto r = in.app->AzureSAMLRegistration(*Ctx(), idp.Base64(s), req->BrowserMark);
    EXPECT_TRUE(r) << r.error().Message();
    marks[req->RequestID] = req->BrowserMark;
    return req->RequestID;
  };
  const std::string email = Unique("saml-race");
  const std::string code = parked(email);
  zc::testing::HeldTransaction other(AppWorld::Get().url,
                                     "INSERT INTO users (name, password, email, zn_password, locale) VALUES ('Other', "
                                     "'x', '" + email + "', 'x', 'en')");
  auto res = BehindAnotherMaking(other, [&] {
    return in.app->AzureSAMLGetTokens(*Ctx(), {.Code = code, .Locale = "en", .ClientId = "web", .Ip = "", .BrowserMark = marks[code]});
  });
  ASSERT_TRUE(res) << res.error().Message();
  const std::string id = Text("SELECT id::text FROM users WHERE email = '" + email + "'");
  EXPECT_EQ(Count("user_session", "user_id = " + id), "1");

  const std::string again = parked("  " + email + "\n ");
  auto padded = in.app->AzureSAMLGetTokens(
      *Ctx(), {.Code = again, .Locale = "en", .ClientId = "web-2", .Ip = "", .BrowserMark = marks[again]});
  ASSERT_TRUE(padded) << padded.error().Message();
  EXPECT_EQ(Count("user_session", "user_id = " + id), "2");
  EXPECT_EQ(Count("users", "email LIKE '%" + email + "%'"), "1");

  // A client's locale longer than the account keeps one is fitted to it.
  const std::string localeEmail = Unique("saml-locale");
  const std::string withLocale = parked(localeEmail);
  auto fitted = in.app->AzureSAMLGetTokens(
      *Ctx(), {.Code = withLocale, .Locale = "ca-ES-valencia", .ClientId = "web", .Ip = "", .BrowserMark = marks[withLocale]});
  ASSERT_TRUE(fitted) << fitted.error().Message();
  EXPECT_EQ(Text("SELECT locale FROM users WHERE email = '" + localeEmail + "'"), "ca-ES");

  // An account's "email" also holds logins (the built-in administrators', directory users'): an
  // assertion naming one, in any case, enters no account and makes none.
  Exec("INSERT INTO users (name, password, email, zn_password, locale) VALUES ('Dave', 'x', 'dave-login', 'x', 'en')");
  for (const std::string claim : {"Admin1", "ADMIN1", "dave-login", "Dave-Login ", "@example.com", "x@", "a b@example.test",
                                   "a\tb@example.test"}) {
    SCOPED_TRACE(claim);
    const std::string c = parked(claim);
    auto refused = in.app->AzureSAMLGetTokens(*Ctx(), {.Code = c, .Locale = "en", .ClientId = "web", .Ip = "", .BrowserMark = marks[c]});
    ASSERT_FALSE(refused);
    EXPECT_EQ(KeyOf(refused.error()), "error.forbidden");
  }
  EXPECT_EQ(Count("user_session", "user_id IN (SELECT id FROM users WHERE email IN ('Admin1', 'dave-login'))"), "0");
  EXPECT_EQ(Count("users", "email IN ('@example.com', 'x@') OR email LIKE 'a%b@example.test'"), "0");
}

}  // namespace
}  // namespace zc::appservices::user::testing
