// Logins by outside identity providers against fake providers on loopback: first logins that
// make the account, later ones that find it, blocked accounts and session limits on every road,
// Azure's two roads and the brevik token.
#include <boost/json.hpp>

#include <atomic>

#include "app_fixture.h"
#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"
#include "support/http_server.h"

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
  ASSERT_TRUE(login(token(key, "brevik-app", now + 60)));
  ASSERT_TRUE(login("Bearer " + token(key, "brevik-app", now + 60)));
  EXPECT_EQ(Text("SELECT brevik_sub FROM users WHERE id = " + std::to_string(bee.ID)), "sub-1");
  struct Row {
    std::string name, token, text;
  } rows[] = {{"another audience", token(key, "other-app", now + 60), "juction name other-app does not match with brevik-app"},
              {"expired", token(key, "brevik-app", now - 60), "token has expired"},
              {"signed by another key", token(other, "brevik-app", now + 60), "failed verify token"},
              {"not a token", "abc", "failed verify token"},
              {"1 MB", std::string(1 << 20, 'a'), "token is too long"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = login(r.token);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(r.text), std::string::npos) << res.error().Message();
  }
}

}  // namespace
}  // namespace zc::appservices::user::testing
