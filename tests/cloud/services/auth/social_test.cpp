// Google, VK, Apple, Facebook and Azure logins against one small fake of the providers' API
// hosts on loopback: audiences, check answers, Apple's signed ID token, Facebook's app-token
// cache, Azure's token answer.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include <atomic>
#include <mutex>

#include "cloud/services/auth/social.h"
#include "common/http/http.h"
#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"
#include "cloud/services/auth/fake_support.h"
#include "support/http_server.h"

namespace zc::services::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::Now;
using testing::Quiet;

std::string Q(const http::Request& r, const std::string& name) {
  return std::string(r.Query().Get(name));
}

class FakeProviders {
 public:
  FakeProviders() : appleKey(jwt::GenerateP256Key().value()), clientKey(jwt::GenerateP256Key().value()) {}

  jwt::PKey appleKey;   // Apple's signing key of ID tokens
  jwt::PKey clientKey;  // this back end's key of the Apple client secret
  std::mutex mu;
  std::string appleAudience = "org.example.app";
  int64_t appleExp = 300;
  std::string appleClientSecret;
  std::atomic<int> fbAppTokenFetches{0};
  // The answers of this path carry a member "pad" of padBytes bytes beside their own.
  std::string padPath;
  size_t padBytes = 0;

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server.port()); }

  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    auto [status, body] = Answer(r);
    if (!padPath.empty() && r.path == padPath && body.starts_with("{")) {
      body = R"({"pad":")" + std::string(padBytes, 'x') + "\"," + body.substr(1);
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }};

 private:
  std::pair<int, std::string> Answer(http::Request& r) {
    if (r.path == "/oauth2/v2/tokeninfo") {
      std::string t = Q(r, "access_token") + Q(r, "id_token");
      std::string aud = t == "ios-token" ? "ios-id" : t == "web-token" ? "web-id" : "someone-else";
      return {200, R"({"audience":")" + aud + R"(","issued_to":")" + aud +
                       R"(","user_id":"g-1","email":"ann@example.org","verified_email":true,"expires_in":3000})"};
    }
    if (r.path == "/oauth2/v2/userinfo") {
      if (r.header.Get("Authorization") != "Bearer web-token") return {401, "{}"};
      return {200, R"({"id":"g-1","email":"ann@example.org","verified_email":true,"name":"Ann","locale":"en"})"};
    }
    if (r.path == "/method/secure.checkToken") {
      const std::string t = Q(r, "token");
      if (Q(r, "v") != "5.62" || Q(r, "access_token") != "vk-app" || Q(r, "client_secret") != "vk-secret") return {400, "{}"};
      if (t == "ok") return {200, R"({"response":{"success":1,"user_id":77,"date":1,"expire":0}})"};
      if (t == "zero") return {200, R"({"response":{"success":0,"user_id":77}})"};
      return {200, R"({"response":{"success":1,"user_id":77},"error":{"error_code":5}})"};
    }
    if (r.path == "/access_token") {
      if (Q(r, "code") == "with-email") return {200, R"({"access_token":"t","user_id":78,"email":"vk@example.org"})"};
      return {200, R"({"access_token":"t","user_id":78})"};
    }
    if (r.path == "/auth/keys") return {200, R"({"keys":[)" + jwt::PublicJWK(appleKey, "a1", "ES256").value() + "]}"};
    if (r.path == "/auth/token") {
      auto form = r.PostForm();
      appleClientSecret = std::string(form.Get("client_secret"));
      if (form.Get("code") == "bad") return {400, R"({"error":"invalid_grant"})"};
      boost::json::object c;
      c["iss"] = URL();
      c["aud"] = appleAudience;
      c["sub"] = "apple-sub";
      c["email"] = "ann@privaterelay.example";
      c["email_verified"] = "true";
      c["exp"] = Now() + appleExp;
      c["iat"] = Now();
      auto id = jwt::SignJWS(R"({"alg":"ES256","kid":"a1"})", boost::json::serialize(c), appleKey, "ES256").value();
      return {200, R"({"access_token":"a","token_type":"Bearer","id_token":")" + id + R"("})"};
    }
    if (r.path == "/v3.2/oauth/access_token") {
      if (Q(r, "grant_type") == "client_credentials") {
        ++fbAppTokenFetches;
        return {200, R"({"access_token":"fb-app","token_type":"bearer"})"};
      }
      return {200, R"({"access_token":")" + Q(r, "code") + R"("})"};
    }
    if (r.path == "/v3.2/debug_token") {
      const std::string t = Q(r, "input_token");
      std::string app = t == "other-app" ? "999" : "fb-id";
      return {200, R"({"data":{"app_id":")" + app + R"(","is_valid":)" + (t == "invalid" ? "false" : "true") + "}}"};
    }
    if (r.path == "/v3.2/me") {
      if (Q(r, "access_token") == "blank") return {200, R"({"id":"fb-1","email":"   ","name":"Ann"})"};
      return {200, R"({"id":"fb-1","email":"ann@example.org","name":"Ann"})"};
    }
    if (r.path == "/tenant-1/oauth2/v2.0/token") {
      auto form = r.PostForm();
      std::string code(form.Get("code"));
      if (code == "bad") return {400, R"({"error":"invalid_grant"})"};
      if (code == "plain") return {200, R"({"access_token":"not-a-jwt"})"};
      if (code == "none") return {200, R"({"token_type":"Bearer"})"};
      std::string tok = jwt::SignHS256(R"({"name":"Ann A","email":"ann@example.org","given_name":"Ann","family_name":"A","unique_name":"ann@corp"})", "x");
      return {200, R"({"access_token":")" + tok + R"("})"};
    }
    return {404, "{}"};
  }
};

class SocialTest : public ::testing::Test {
 protected:
  FakeProviders fake;
  cloud::config::Config cfg;
  SocialEndpoints ep;

  void SetUp() override {
    auto& a = cfg.Auth();
    a.GoogleIOSClientID = "ios-id";
    a.GoogleAndroidClientID = "android-id";
    a.GoogleWebClientID = "web-id";
    a.VKAppToken = "vk-app";
    a.VKWebClientSecret = "vk-secret";
    a.FacebookWebClientID = "fb-id";
    a.FacebookWebClientSecret = "fb-secret";
    a.AppleKeyID = "KEY1";
    a.AzureTenantID = "tenant-1";
    cfg.Notifications().APNSTeamID = "TEAM1";
    cfg.App().BasePath = "https://cloud.example.org";
    // The key setting carries the PEM text on one line with "u000A" for each break.
    std::string pem = PEM(fake.clientKey);
    std::string oneLine;
    for (char c : pem) oneLine += c == '\n' ? std::string("u000A") : std::string(1, c);
    a.ApplePrivateKey = oneLine;
    ep.GoogleAPI = ep.VKAPI = ep.VKOAuth = ep.AppleID = ep.FacebookGraph = ep.MicrosoftLogin = fake.URL();
  }
  static std::string PEM(const jwt::PKey& key);
};

}  // namespace
}  // namespace zc::services::auth

#include <openssl/pem.h>

namespace zc::services::auth {
namespace {

std::string SocialTest::PEM(const jwt::PKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST_F(SocialTest, GoogleTokensMustBeIssuedToOurClients) {
  TokenVerifier v(cfg, ep);
  EXPECT_TRUE(v.VerifyGoogleIDToken({.IDToken = "ios-token"}));
  auto web = v.VerifyGoogleIDToken({.IDToken = "web-token"});
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().Message(), "token.Audience not equal to our google ios or android app client id");

  auto [user, err] = GetUserInfoByGoogleToken(cfg, "web-token", ep);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(user.GoogleID, "g-1");
  EXPECT_EQ(user.Email, "ann@example.org");
  EXPECT_TRUE(user.EmailVerified);
  auto [other, otherErr] = GetUserInfoByGoogleToken(cfg, "foreign-token", ep);
  EXPECT_EQ(otherErr.Message(), "token.Audience not equal to our google web app client id");
}

TEST_F(SocialTest, VKCheckMustSaySuccess) {
  TokenVerifier v(cfg, ep);
  auto ok = v.VerifyVkAccessToken({.AccessToken = "ok", .Email = "victim@example.org", .Locale = "ru"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->VkID, "77");
  EXPECT_EQ(ok->Locale, "ru");
  EXPECT_FALSE(ok->EmailVerified) << "the client's address never selects an account";
  for (std::string bad : {"zero", "with-error"}) {
    auto r = v.VerifyVkAccessToken({.AccessToken = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "error.access.token.invalid");
  }
  CodeReader reader(cfg, Quiet(), ep);
  auto withEmail = reader.GetUserInfoFromVkByCode(Context(), "with-email");
  ASSERT_TRUE(withEmail);
  EXPECT_EQ(withEmail->Name, "vk@example.org");
  EXPECT_EQ(withEmail->VkID, "78");
  EXPECT_EQ(reader.GetUserInfoFromVkByCode(Context(), "no-email").error().Message(), "email in VK is empty");
}

TEST_F(SocialTest, AppleIDTokenIsCheckedAgainstApplesKeys) {
  TokenVerifier v(cfg, ep);
  auto ok = v.VerifyAppleAccessToken(Context(), {.BundleID = "org.example.app", .Code = "good", .Locale = "pt"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->AppleID, "apple-sub");
  EXPECT_EQ(ok->Locale, "pt");
  EXPECT_TRUE(ok->EmailVerified);
  // The client secret is an ES256 token of our key, for Apple, from our team.
  jwt::KeySet ours;
  ours.Add({"KEY1", "EC", "ES256", fake.clientKey});
  auto secret = jwt::VerifyJWS(fake.appleClientSecret, ours, {"ES256"});
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_THAT(secret->PayloadJSON, HasSubstr(R"("iss":"TEAM1","sub":"org.example.app","aud":")" + fake.URL()));
  EXPECT_THAT(secret->HeaderJSON, HasSubstr(R"("kid":"KEY1")"));

  auto other = v.VerifyAppleAccessToken(Context(), {.BundleID = "org.other.app", .Code = "good"});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(), StartsWith("oidc: expected audience \"org.other.app\""));
  fake.appleExp = -5;
  auto expired = v.VerifyAppleAccessToken(Context(), {.BundleID = "org.example.app", .Code = "good"});
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().Message(), StartsWith("oidc: token is expired"));
  auto bad = v.VerifyAppleAccessToken(Context(), {.BundleID = "org.example.app", .Code = "bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(Apple: {"error":"invalid_grant"})");
}

TEST_F(SocialTest, AppleKeySettingBecomesPEM) {
  EXPECT_EQ(PrepareApplePrivateKey("a"), "");
  EXPECT_EQ(PrepareApplePrivateKey("1u000A2u000A3u000A4u000A5u000A6u000A7"), "1\n2\n3\n4\n5\n6");
  EXPECT_EQ(PrepareApplePrivateKey(cfg.Auth().ApplePrivateKey).substr(0, 28), "-----BEGIN PRIVATE KEY-----\n");
  cfg.Auth().ApplePrivateKey = "no marker";
  TokenVerifier v(cfg, ep);
  auto r = v.VerifyAppleAccessToken(Context(), {.BundleID = "org.example.app", .Code = "good"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "empty block after decoding");
}

TEST_F(SocialTest, FacebookAppTokenIsFetchedOnceAndChecksHold) {
  TokenVerifier v(cfg, ep);
  EXPECT_TRUE(v.VerifyFbAccessToken({.AccessToken = "user-1"}));
  auto second = v.VerifyFbAccessToken({.AccessToken = "user-2"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->FacebookID, "fb-1");
  EXPECT_FALSE(second->EmailVerified);
  EXPECT_EQ(fake.fbAppTokenFetches.load(), 1);
  EXPECT_EQ(v.VerifyFbAccessToken({.AccessToken = "other-app"}).error().Message(), "error.fb.app.id.dont.match");
  EXPECT_EQ(v.VerifyFbAccessToken({.AccessToken = "invalid"}).error().Message(), "error.fb.access.token.invalid ");
  EXPECT_EQ(v.VerifyFbAccessToken({.AccessToken = "blank"}).error().Message(), "email.not.provided");
  CodeReader reader(cfg, Quiet(), ep);
  auto web = reader.GetUserInfoFromFacebookByCode(Context(), "web-user");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Email, "ann@example.org");
}

TEST_F(SocialTest, AzureTokenAnswers) {
  CodeReader reader(cfg, Quiet(), ep);
  auto ok = reader.GetUserInfoFromAzureByCode(Context(), "jwt");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Email, "ann@example.org");
  EXPECT_EQ(ok->UniqueName, "ann@corp");
  EXPECT_FALSE(ok->EmailVerified);
  auto plain = reader.GetUserInfoFromAzureByCode(Context(), "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Email, "");
  EXPECT_EQ(plain->Name, "");
  EXPECT_EQ(reader.GetUserInfoFromAzureByCode(Context(), "none").error().Message(), "access token not found");
  EXPECT_EQ(reader.GetUserInfoFromAzureByCode(Context(), "bad").error().Message(),
            "error response code: 400, status: 400 Bad Request");
}

// A provider's answer past 1 MiB fails the login before it is held whole, where each was read into
// memory however long it ran; the same logins go through with answers of their usual size.
TEST_F(SocialTest, AnswersPastTheBoundFailTheLoginUnread) {
  TokenVerifier v(cfg, ep);
  CodeReader reader(cfg, Quiet(), ep);
  struct Row {
    std::string name, path;
    std::function<Error()> login;
  };
  const std::vector<Row> rows = {
      {"Google profile", "/oauth2/v2/userinfo", [&] { return GetUserInfoByGoogleToken(cfg, "web-token", ep).second; }},
      {"VK check", "/method/secure.checkToken",
       [&] { auto r = v.VerifyVkAccessToken({.AccessToken = "ok"}); return r ? Error() : r.error(); }},
      {"Apple token", "/auth/token",
       [&] {
         auto r = v.VerifyAppleAccessToken(Context(), {.BundleID = "org.example.app", .Code = "good"});
         return r ? Error() : r.error();
       }},
      {"Azure token", "/tenant-1/oauth2/v2.0/token",
       [&] { auto r = reader.GetUserInfoFromAzureByCode(Context(), "jwt"); return r ? Error() : r.error(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(fake.mu);
      fake.padPath = row.path;
      fake.padBytes = 2u << 20;
    }
    Error err = row.login();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("response body over 1048576 bytes"));
    {
      std::lock_guard lock(fake.mu);
      fake.padBytes = 1000;
    }
    Error usual = row.login();
    EXPECT_FALSE(usual) << usual.Message();
  }
}

}  // namespace
}  // namespace zc::services::auth
