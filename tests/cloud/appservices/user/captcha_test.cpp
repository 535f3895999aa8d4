// The reCAPTCHA Enterprise verifier against a stand-in of Google's token endpoint and of the
// API on loopback: the assessment it creates, the score threshold, the token's invalid reason,
// the API's failures, and the settings it refuses to be built without.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cloud/appservices/user/captcha.h"
#include "support/recaptcha_standin.h"

namespace zc::appservices::user {
namespace {

namespace fs = std::filesystem;

struct CaptchaTest : ::testing::Test {
  zc::testing::ReCaptchaStandIn google;
  fs::path dir = fs::temp_directory_path() / ("captcha-test-" + std::to_string(::getpid()));
  ReCaptchaSettings settings;
  void SetUp() override {
    // These settings are complete and valid, and the tests below break one of them at a time.
    settings = {.ProjectID = "reroz-project", .SiteKey = "site-key-1", .AccountFilePath = google.WriteCredentials(dir),
                .APIURL = google.URL()};
  }
  // Also removes the altered credential files that single tests write next to the original.
  void TearDown() override { fs::remove_all(dir); }
};

// One verifier serves all rows, because the count of token grants at the end depends on it being
// reused. A score that is too low gives false without an error, while an invalid token or a failed
// API call gives false with one.
TEST_F(CaptchaTest, OneAssessmentPerTokenJudgedByValidityReasonAndScore) {
  auto made = NewGoogleReCaptchaEnterprise(settings);
  ASSERT_TRUE(made) << made.error().Message();
  auto& captcha = **made;
  struct Row {
    std::string token;
    bool passes;
    std::string error;  // empty: none
  } rows[] = {
      {"human", true, ""},
      {"edge", true, ""},  // a score of exactly 0.3 passes
      {"almost", false, ""},
      {"expired", false, "verify failed with reason: EXPIRED"},
      {"garbage", false, "verify failed with reason: MALFORMED"},
      {"broken", false, "verify failed with errors reCAPTCHA Enterprise answered 500: backend error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.token);
    auto [passes, err] = captcha.Verify(Context(), r.token);
    EXPECT_EQ(passes, r.passes);
    EXPECT_EQ(err ? err.Message() : "", r.error);
  }
  // Each call is one assessment under "projects/<id>", its event holding the token and the site
  // key, sent with the service account's access token (fetched once).
  auto asked = google.Assessments();
  // Six rows must give six assessments, so the token answered with a 500 was not retried. This is
  // fatal on mismatch because asked[0] is read below.
  ASSERT_EQ(asked.size(), std::size(rows));
  // Six calls with a single grant show that the access token is kept between calls.
  EXPECT_EQ(google.TokenGrants(), 1);
  for (const auto& a : asked) {
    EXPECT_EQ(a.path, "/v1/projects/reroz-project/assessments");
    EXPECT_EQ(a.authorization, std::string("Bearer ") + zc::testing::ReCaptchaStandIn::kAccessToken);
  }
  // Both sides are parsed, so member order and spacing do not matter.
  EXPECT_EQ(boost::json::parse(asked[0].body),
            boost::json::parse(R"({"event":{"token":"human","siteKey":"site-key-1"}})"));
}

TEST_F(CaptchaTest, AnUnreachableAPIIsAnErrorNotAPass) {
  // Loopback may use plain http, so the settings are accepted, and port 1 is expected to have no
  // listener. The failure therefore comes from Verify and not from construction.
  settings.APIURL = "http://127.0.0.1:1";
  auto made = NewGoogleReCaptchaEnterprise(settings);
  ASSERT_TRUE(made) << made.error().Message();
  auto [passes, err] = (*made)->Verify(Context(), "human");
  EXPECT_FALSE(passes);
  ASSERT_TRUE(err);
  // Finding the text at position 0 means the message starts with it. The rest is left open because
  // it depends on how the connection failed.
  EXPECT_EQ(err.Message().rfind("verify failed with errors ", 0), 0u) << err.Message();
}

TEST_F(CaptchaTest, AnAccessTokenThatCannotBeHadAsksNothing) {
  std::ifstream in(settings.AccountFilePath);
  auto cred = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
  // Only the token address changes and the key stays valid, so the verifier can still be built and
  // fails when it first needs an access token.
  cred["token_uri"] = google.URL() + "/no-token";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the verifier reads it.
  std::ofstream(dir / "refused.json") << boost::json::serialize(cred);
  settings.AccountFilePath = (dir / "refused.json").string();
  auto made = NewGoogleReCaptchaEnterprise(settings);
  ASSERT_TRUE(made) << made.error().Message();
  auto [passes, err] = (*made)->Verify(Context(), "human");
  EXPECT_FALSE(passes);
  EXPECT_EQ(err ? err.Message() : "", "verify failed with errors failed get access token: token endpoint answered 404");
  // Without an access token, no assessment request may be sent.
  EXPECT_TRUE(google.Assessments().empty());
}

// The three address rows show that the host itself is judged, not the beginning of the text: a
// name that merely starts with the loopback digits is another host, and whatever precedes an @
// sign is user information.
TEST_F(CaptchaTest, RefusedSettings) {
  struct Row {
    std::string name;
    std::function<void(ReCaptchaSettings&)> change;
    std::string error;
  } rows[] = {
      {"no credentials file", [](auto& s) { s.AccountFilePath.clear(); }, "not set path to service account file"},
      {"no project", [](auto& s) { s.ProjectID.clear(); }, "ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID is empty"},
      {"a project that leaves its path", [](auto& s) { s.ProjectID = "p/../../x"; },
       "ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID is not a project id"},
      {"no site key", [](auto& s) { s.SiteKey.clear(); }, "ZARNEXCLOUD_AUTH_RECAPTCHA_SITE_KEY is empty"},
      {"an API in plain http elsewhere", [](auto& s) { s.APIURL = "http://recaptcha.example.com"; },
       "ZARNEXCLOUD_AUTH_RECAPTCHA_API_URL must be an https address"},
      {"a loopback look-alike", [](auto& s) { s.APIURL = "http://127.0.0.1.example.com"; },
       "ZARNEXCLOUD_AUTH_RECAPTCHA_API_URL must be an https address"},
      {"loopback as user information", [](auto& s) { s.APIURL = "http://127.0.0.1:80@recaptcha.example.com/"; },
       "ZARNEXCLOUD_AUTH_RECAPTCHA_API_URL must be an https address"},
      {"a missing file", [](auto& s) { s.AccountFilePath = "/nonexistent/account.json"; },
       "failed creating new reCAPTCHA client: cannot read /nonexistent/account.json"},
      {"a file that is no credentials", [&](auto& s) {
         // The key is absent here, so the file parses as JSON but is refused as credentials.
         std::ofstream(dir / "bad.json") << "{\"client_email\":\"x\"}";
         s.AccountFilePath = (dir / "bad.json").string();
       }, "failed creating new reCAPTCHA client: client_email and private_key are required"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row changes a fresh copy, so its error can only come from that one change.
    auto s = settings;
    r.change(s);
    auto made = NewGoogleReCaptchaEnterprise(s);
    // Fatal because the next line reads the error, which exists only when construction was
    // refused.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message().rfind(r.error, 0), 0u) << made.error().Message();
  }
  // A token endpoint in plain http elsewhere than this machine would carry the signed grant in
  // the clear.
  std::ifstream in(settings.AccountFilePath);
  auto cred = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
  cred["token_uri"] = "http://oauth2.example.com/token";
  std::ofstream(dir / "plain.json") << boost::json::serialize(cred);
  auto s = settings;
  s.AccountFilePath = (dir / "plain.json").string();
  auto made = NewGoogleReCaptchaEnterprise(s);
  ASSERT_FALSE(made);
  // Searched for anywhere in the message, so text placed before it does not matter.
  EXPECT_NE(made.error().Message().find("token_uri must be an https address"), std::string::npos) << made.error().Message();
}

}  // namespace
}  // namespace zc::appservices::user
