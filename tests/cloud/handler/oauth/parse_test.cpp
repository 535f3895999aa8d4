// What the authorization server reads from outside and the pieces of its answers, without a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/handler/oauth/parse.h"
#include "cloud/handler/oauth/server.h"
#include "common/jwt/jwt.h"
#include "common/html.h"
#include "common/http/cookies.h"

namespace zc::oauth {
namespace {

// Each row goes through ReadTokenRequest: the content type picks the parser, and the result must
// be either the wanted fields or an error. An empty type and text/plain are read as a form, just
// like the urlencoded type.
TEST(OAuthParse, TokenRequestsAreReadFromTheBodyByTheirContentType) {
  struct Case {
    std::string type, body;
    // Fields a row leaves out must come back empty. So {} with no error means the body was read
    // but nothing in it matched: JSON members match without regard to case, so "GRANTTYPE" fills
    // GrantType, but "grant_type" with its underscore is ignored, and null leaves ClientID empty.
    TokenRequest want;
    std::string error;  // empty: read
  };
  // Form values are decoded, so c%2B1 arrives as "c+1". Names may not repeat, and in JSON "Code"
  // and "code" count as the same one. The 200 nested brackets are well-formed, yet they must fail
  // as invalid JSON rather than as "not an object", which holds the parser to a nesting limit.
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "grant_type=authorization_code&code=c%2B1&redirect_uri=https%3A%2F%2Fa%2Fcb&client_id=i&code_verifier=v",
       {.GrantType = "authorization_code", .Code = "c+1", .RedirectURI = "https://a/cb", .ClientID = "i", .CodeVerifier = "v"}, ""},
      {"", "grant_type=refresh_token&refresh_token=r", {.GrantType = "refresh_token", .RefreshToken = "r"}, ""},
      {"text/plain", "grant_type=refresh_token&refresh_token=r", {.GrantType = "refresh_token", .RefreshToken = "r"}, ""},
      {"Application/JSON; charset=utf-8", R"({"GRANTTYPE":"refresh_token","refreshToken":"r","other":[1,{"a":2}]})",
       {.GrantType = "refresh_token", .RefreshToken = "r"}, ""},
      {"application/json", R"({"grant_type":"refresh_token","refresh_token":"r"})", {}, ""},
      {"application/json", R"({"ClientID":null})", {}, ""},
      {"multipart/form-data; boundary=\"xx\"",
       "--xx\r\nContent-Disposition: form-data; name=\"grant_type\"\r\n\r\nrefresh_token\r\n--xx--\r\n",
       {.GrantType = "refresh_token"}, ""},
      {"application/x-www-form-urlencoded", "grant_type=a&grant_type=b", {}, "parameter grant_type is given more than once"},
      {"application/x-www-form-urlencoded", "code=%zz", {}, "invalid URL escape"},
      {"application/json", R"({"Code":"a","code":"b"})", {}, "member Code is given more than once"},
      {"application/json", R"({"Code":1})", {}, "member Code of the JSON body is not a string"},
      {"application/json", "[]", {}, "the JSON body is not an object"},
      {"application/json", "{", {}, "invalid JSON body"},
      {"application/json", std::string(200, '[') + std::string(200, ']'), {}, "invalid JSON body"},
      {"multipart/form-data", "--x\r\n", {}, "no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    auto got = ReadTokenRequest(c.type, c.body);
    if (!c.error.empty()) {
      // ASSERT leaves the test here, so error() is not called on a result that holds a value.
      ASSERT_FALSE(got) << c.body;
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.error)) << c.body;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->GrantType, c.want.GrantType) << c.body;
    EXPECT_EQ(got->Code, c.want.Code) << c.body;
    EXPECT_EQ(got->RedirectURI, c.want.RedirectURI) << c.body;
    EXPECT_EQ(got->ClientID, c.want.ClientID) << c.body;
    EXPECT_EQ(got->CodeVerifier, c.want.CodeVerifier) << c.body;
    EXPECT_EQ(got->RefreshToken, c.want.RefreshToken) << c.body;
  }
}

// CheckRedirectURI returns something that tests true when it refuses a URI, so EXPECT_FALSE below
// means accepted.
TEST(OAuthParse, BasicCredentialsCookiesAndRedirectURIs) {
  // "client%3A1" : "s+cr%C3%A9t" form-encoded, as RFC 6749 section 2.3.1 has clients send them.
  auto basic = ParseBasicAuth("bAsIc Y2xpZW50JTNBMTpzK2NyJUMzJUE5dA==");
  // The pair has to be split at the raw colon before the percent escapes are decoded. Decoding
  // first would give "client:1:s cr..." and cut the ID down to "client".
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->ClientID, "client:1");
  EXPECT_EQ(basic->Secret, "s cr\xC3\xA9t");
  // YWJj decodes to "abc", which has no colon, and JXp6OmE= to "%zz:a", whose ID is a broken
  // escape.
  for (std::string_view bad : {"Bearer abc", "Basic !!!", "Basic YWJj", "Basic", "Basic JXp6OmE="}) {
    EXPECT_FALSE(ParseBasicAuth(bad)) << bad;
  }

  EXPECT_EQ(http::CookieValue("a=1; oauth_session=abc; b=2", "oauth_session"), "abc");
  EXPECT_EQ(http::CookieValue("oauth_session=\"q\"", "oauth_session"), "q");
  // Names match whole, so xoauth_session is passed over, and the first of two equal names wins.
  EXPECT_EQ(http::CookieValue("xoauth_session=1;oauth_session=2;oauth_session=3", "oauth_session"), "2");
  EXPECT_FALSE(http::CookieValue("oauth_sessionx=1; a", "oauth_session"));

  for (std::string_view good : {"https://a.example/cb?x=1", "http://127.0.0.1:9/cb", "com.example.app:/oauth2redirect"}) {
    EXPECT_FALSE(CheckRedirectURI(good)) << good;
  }
  // Schemes are compared without regard to case, and control characters, non-ASCII bytes and
  // braces are refused wherever they stand.
  for (std::string_view bad : {"", "/cb", "a.example/cb", "https://a.example/#f", "javascript:alert(1)",
                               "JavaScript://%0aalert(1)", "data:text/html,x", "https://a.example/\tcb",
                               "https://a.example/\xff", "comPle.appp:\xfc", "cpp:|", "Crp:]", "x:?", "https://a.example/{x}"}) {
    EXPECT_TRUE(CheckRedirectURI(bad)) << bad;
  }
  // Nothing but the length, 18 + 2048 characters, sets this apart from an acceptable URI.
  EXPECT_TRUE(CheckRedirectURI("https://a.example/" + std::string(2048, 'a')));
}

TEST(OAuthParse, RedirectsKeepTheClientsParametersInNameOrder) {
  EXPECT_EQ(BuildRedirectURL("https://a.example/cb?cb=1", {.State = "s t", .Code = "c/1"}),
            "https://a.example/cb?cb=1&code=c%2F1&state=s+t");
  // The state already in the query is replaced, not sent twice, and an unset Code adds no
  // parameter.
  EXPECT_EQ(BuildRedirectURL("https://a.example/cb?state=old&z=2&a=1", {.State = "new", .Error = "access_denied"}),
            "https://a.example/cb?a=1&error=access_denied&state=new&z=2");
  EXPECT_EQ(BuildRedirectURL("https://a.example/cb", {.Error = "server_error"}), "https://a.example/cb?error=server_error");
  // A URI that does not parse is never registered, so it never gets here.
  EXPECT_TRUE(CheckRedirectURI("https://a.example/cb?x=%zz&y=1"));
  EXPECT_EQ(BuildRedirectURL("app:/cb", {.State = "&"}), "app:/cb?state=%26");
  // With no way to add parameters, the input comes back unchanged.
  EXPECT_EQ(BuildRedirectURL("not a uri", {.State = "s"}), "not a uri");

  EXPECT_EQ(HTMLEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // Here true means accepted, the reverse of CheckRedirectURI.
  EXPECT_TRUE(SafeLinkURL("https://a.example/cb"));
  EXPECT_FALSE(SafeLinkURL("javascript:alert(1)"));
  EXPECT_FALSE(SafeLinkURL("/relative"));
}

TEST(OAuthParse, PKCESecretsAndLogValues) {
  // RFC 7636 appendix B.
  EXPECT_TRUE(verifyPKCE("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(verifyPKCE("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXj", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  // The challenge is compared as exact text, so base64 padding is enough to make it fail.
  EXPECT_FALSE(verifyPKCE("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM="));
  auto key = generateOpaqueToken(24);
  auto code = generateOpaqueToken(32);
  ASSERT_TRUE(key && code);
  // The argument counts random bytes, not characters: 24 bytes make 32 base64 characters, and 32
  // bytes make 43 without padding.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(code->size(), 43u);
  EXPECT_NE(*key, *generateOpaqueToken(24));
  EXPECT_EQ(signCSRF("k", "s").size(), 43u);
  EXPECT_NE(signCSRF("k", "s"), signCSRF("k", "t"));
  // The length does not follow the input: four characters still give 43, the unpadded base64 size
  // of 32 bytes.
  EXPECT_EQ(StoreKey("code").size(), 43u);
  EXPECT_EQ(GoDuration(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(GoDuration(std::chrono::minutes(10)), "10m0s");
  EXPECT_EQ(GoDuration(std::chrono::milliseconds(1500)), "1.5s");
  // Zero units after the first nonzero one are kept, hence 0m here and 0s above.
  EXPECT_EQ(GoDuration(std::chrono::hours(1) + std::chrono::seconds(1)), "1h0m1s");
  auto info = jwtInfo(jwt::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      jwt::Base64URLEncode(R"({"sub":"7","exp":20,"iat":10})") + ".sig.more");
  // The text has four dotted pieces but counts as 3, so ".more" does not add a part. "sig" is no
  // real signature and the claims are still returned, so these values prove nothing about the
  // token.
  EXPECT_EQ(info.parts, 3);
  EXPECT_EQ(info.alg, "HS256");
  EXPECT_EQ(info.typ, "JWT");
  EXPECT_EQ(info.sub, "7");
  EXPECT_EQ(info.exp, 20);
  EXPECT_EQ(info.iat, 10);
  EXPECT_EQ(jwtInfo("opaque").parts, 1);
  // A header that cannot be decoded leaves alg empty instead of failing.
  EXPECT_EQ(jwtInfo("!!.!!").alg, "");
}

}  // namespace
}  // namespace zc::oauth
