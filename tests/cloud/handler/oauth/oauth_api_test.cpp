// The OAuth 2.0 authorization server of the started back end, on its own database and the test
// Redis, driven over HTTP by Authlib (authlib_client.py) as a client application and by raw
// requests where the test attacks it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cloud/handler/oauth/server.h"
#include "cloud/main/running_backend.h"
#include "common/json/codec.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::oauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAdminPassword = "Zx9!oauth-Flow-2026";

// The life of an authorization code in these tests, in seconds.
constexpr int kCodeSeconds = 10;

// A configuration of the back end on the database and the test Redis, with the OAuth server on,
// its log at debug level in a folder of its own.
cloud::config::Config OAuthConfig(const zc::testing::TempDatabase& db, const std::string& logDir) {
  cloud::config::Config cfg = cloud::main::LoopbackConfig(db, logDir, "debug", "oauth");
  auto& o = cfg.OAuth();
  o.Enabled = true;
  o.DCREnabled = true;
  o.DCRRateLimit = 1000;
  o.LoginRequestRateLimit = 1000;
  // Between a code's issue and its exchange the client makes up to three requests, refusals among
  // them: well under a second here, several seconds when other tests crowd the machine, and a code
  // that ran out meanwhile fails the step. The expired-code step sleeps the whole life out.
  o.AuthCodeTTL = std::chrono::seconds(kCodeSeconds);
  o.LoginRequestTTL = std::chrono::minutes(10);
  return cfg;
}

// The built-in administrator signs in on the page (its password comes from the environment).
struct AdminPassword {
  AdminPassword() { ::setenv("ZARNEXCLOUD_ADMIN1_PASSWORD", kAdminPassword, 1); }
  ~AdminPassword() { ::unsetenv("ZARNEXCLOUD_ADMIN1_PASSWORD"); }
};

std::string ReadLogs(const std::string& dir) {
  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

std::string SourceFile(const char* rel) { return std::string(ZC_SOURCE_DIR) + "/tests/cloud/handler/oauth/" + rel; }

// Runs the Authlib client; its output.
zc::testing::ShellResult Authlib(const std::string& args) {
  return zc::testing::RunShell("/usr/bin/python3 '" + SourceFile("authlib_client.py") + "' " + args + " 2>&1");
}

// The secrets that the client printed on its last line.
std::vector<std::string> Secrets(const std::string& out) {
  auto at = out.rfind("secrets ");
  if (at == std::string::npos) return {};
  auto v = boost::json::parse(out.substr(at + 8));
  std::vector<std::string> list;
  for (const auto& s : v.as_array()) list.emplace_back(s.as_string());
  return list;
}

// No log line holds a secret, nor a piece of one.
void ExpectNoSecretsIn(const std::string& logs, const std::vector<std::string>& secrets) {
  ASSERT_FALSE(secrets.empty());
  for (const auto& s : secrets) {
    ASSERT_GE(s.size(), 16u) << s;
    for (size_t at = 0; at + 12 <= s.size(); at += 6) {
      EXPECT_EQ(logs.find(s.substr(at, 12)), std::string::npos) << "a piece of a secret reached the log: " << s;
    }
  }
}

std::string RedisCLI(const std::string& args) {
  return zc::testing::RunShell("redis-cli -u " + zc::testing::RedisAddr() + " " + args).out;
}

std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + http::QueryEscape(k) + "=" + http::QueryEscape(v);
  return out;
}

class OAuthServer : public ::testing::Test {
 protected:
  static std::string Adjusted(cloud::config::Config& cfg, int port) {
    cfg.OAuth().BaseURL = "http://127.0.0.1:" + std::to_string(port);
    return cfg.OAuth().BaseURL;
  }

  // The sign-in page for the client, the administrator's sign-in on it and the code of the
  // redirect (PKCE with RFC 7636's example challenge); empty with a failure.
  static std::string SignedInCode(const cloud::main::ServingBackend& be, const std::string& id,
                                  const std::string& redirect) {
    auto page = be.Get("/oauth/authorize?client_id=" + id + "&redirect_uri=" + http::QueryEscape(redirect) +
                       "&response_type=code&state=s&code_challenge_method=S256"
                       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string cookie = page.Get("set-cookie");
    const std::string session = cookie.substr(14, cookie.find(';') - 14);
    auto signedIn = be.Send("POST", "/oauth/authorize/login",
                            "Content-Type: application/x-www-form-urlencoded\r\nCookie: oauth_session=" + session + "\r\n",
                            Form({{"csrf_token", signCSRF(session, be.Config().Auth().AccessTokenSecret)},
                                  {"email", "Admin1"},
                                  {"password", kAdminPassword}}));
    EXPECT_EQ(signedIn.status, 302) << signedIn.body;
    const std::string location = signedIn.Get("location");
    const size_t at = location.find("code=");
    EXPECT_NE(at, std::string::npos) << location;
    if (at == std::string::npos) return {};
    return location.substr(at + 5, location.find('&', at) - at - 5);
  }
  static constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

  // The refresh token of a signed-in code exchanged by the client (auth: its Authorization header
  // line, or none); empty with a failure.
  static std::string RefreshTokenOf(const cloud::main::ServingBackend& be, const std::string& id,
                                    const std::string& redirect, const std::string& auth) {
    const std::string code = SignedInCode(be, id, redirect);
    if (code.empty()) return {};
    auto exchanged = be.Send("POST", "/oauth/token", "Content-Type: application/x-www-form-urlencoded\r\n" + auth,
                             Form({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", redirect},
                                   {"client_id", id},
                                   {"code_verifier", kVerifier}}));
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    if (exchanged.status != 200) return {};
    return std::string(boost::json::parse(exchanged.body).at("refresh_token").as_string());
  }

  // Registers a client; its answer.
  static boost::json::object Register(const cloud::main::ServingBackend& be, const std::string& body,
                                      std::string headers = "") {
    auto resp = be.Send("POST", "/oauth/register", "Content-Type: application/json\r\n" + headers, body);
    EXPECT_EQ(resp.status, 201) << resp.body;
    if (resp.status != 201) return {};
    return boost::json::parse(resp.body).as_object();
  }
};

TEST_F(OAuthServer, AuthlibRunsTheCodeFlowWithPKCEAndEveryRefusalLogsNoSecret) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-flow-logs");
  cloud::main::ServingBackend be(OAuthConfig(db, logs), [](cloud::config::Config& c, int port) { Adjusted(c, port); });

  auto run = Authlib("flow " + be.BaseURL() + " Admin1 '" + kAdminPassword + "' " + std::to_string(kCodeSeconds));
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* step : {"metadata", "code exchanged", "token used", "token refreshed",
                           "reused code refused and its grant revoked", "wrong verifier refused",
                           "other redirect uri refused", "expired code refused",
                           "client secret of another client refused", "refresh token bound to its client",
                           "code of another client refused", "wider scope on refresh not granted",
                           "refresh token and code sent at once serve once"}) {
    EXPECT_THAT(run.out, HasSubstr(std::string("ok ") + step + "\n")) << run.out;
  }
  const std::string written = ReadLogs(logs);
  EXPECT_THAT(written, HasSubstr("oauth token: authorization_code grant succeeded, returning tokens"));
  EXPECT_THAT(written, HasSubstr("oauth authorize: rejected — redirect_uri not registered"));
  // A registration hashes its secret and writes the store: it waits off the connections' event
  // loop, which held every other connection of that loop while it did so.
  EXPECT_EQ(written.find("inline handler of POST /oauth/register"), std::string::npos)
      << "a registration held the event loop";
  ExpectNoSecretsIn(written, Secrets(run.out));
}

TEST_F(OAuthServer, SignInPageEscapesWhatItEchoesIsNeverFramedAndRefusesForgedOrReplayedForms) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-page-logs");
  cloud::main::ServingBackend be(OAuthConfig(db, logs), [](cloud::config::Config& c, int port) { Adjusted(c, port); });
  const std::string redirect = "https://app.example/cb?cb=1";
  auto client = Register(be, R"({"redirect_uris":["https://app.example/cb?cb=1"],"client_name":"<img src=x onerror=alert(1)>\"'&"})");
  ASSERT_FALSE(client.empty());
  const std::string id(client["client_id"].as_string());
  EXPECT_FALSE(client.contains("client_secret"));
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  auto authorize = [&](const std::string& extra) {
    return be.Get("/oauth/authorize?client_id=" + id + "&redirect_uri=" + http::QueryEscape(redirect) + extra);
  };
  const std::string good = "&response_type=code&code_challenge=" + challenge + "&code_challenge_method=S256";

  auto page = authorize(good + "&state=" + http::QueryEscape("s 1&x=<y>"));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("<strong>&lt;img src=x onerror=alert(1)&gt;&#34;&#39;&amp;</strong> is requesting access"));
  EXPECT_THAT(page.body, Not(HasSubstr("<img")));
  EXPECT_THAT(page.body, HasSubstr("<title>Sign in – ZarnexReroz</title>"));
  EXPECT_THAT(page.body, HasSubstr(R"(href="https://app.example/cb?cb=1&amp;error=access_denied&amp;state=s+1%26x%3D%3Cy%3E")"));
  EXPECT_EQ(page.Get("x-frame-options"), "DENY");
  EXPECT_THAT(page.Get("content-security-policy"), HasSubstr("frame-ancestors 'none'"));
  EXPECT_EQ(page.Get("cache-control"), "no-store");
  const std::string cookie = page.Get("set-cookie");
  EXPECT_THAT(cookie, HasSubstr("; Path=/oauth; Max-Age=600; HttpOnly; SameSite=Lax"));
  EXPECT_THAT(cookie, Not(HasSubstr("Secure")));
  const std::string session = cookie.substr(14, cookie.find(';') - 14);
  ASSERT_EQ(session.size(), 32u) << cookie;
  // The parked request is kept under the session key's digest, never under the key itself.
  EXPECT_EQ(RedisCLI("EXISTS oauth:login_req:" + StoreKey(session)), "1\n");
  EXPECT_EQ(RedisCLI("EXISTS oauth:login_req:" + session), "0\n");
  const std::string csrf = signCSRF(session, be.Config().Auth().AccessTokenSecret);
  EXPECT_THAT(page.body, HasSubstr(R"(name="csrf_token" value=")" + csrf + "\""));

  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  auto post = [&](const std::string& headers, const std::string& body) {
    return be.Send("POST", "/oauth/authorize/login", form + headers, body);
  };
  auto fields = Form({{"csrf_token", csrf}, {"email", "Admin1"}, {"password", "wrong-password"}});
  auto noCookie = post("", fields);
  EXPECT_EQ(noCookie.status, 400);
  EXPECT_EQ(noCookie.body, R"({"error":"missing session cookie"})" "\n");
  auto otherSession = post("Cookie: oauth_session=" + session + "\r\n",
                           Form({{"csrf_token", signCSRF("another-session-key-0123456789ab", be.Config().Auth().AccessTokenSecret)},
                                 {"email", "Admin1"},
                                 {"password", kAdminPassword}}));
  EXPECT_EQ(otherSession.status, 403);
  EXPECT_EQ(otherSession.body, R"({"error":"invalid csrf token"})" "\n");
  // The password only from the body: one in the query string is not read.
  auto viaQuery = be.Send("POST", "/oauth/authorize/login?password=" + http::QueryEscape(kAdminPassword),
                          form + "Cookie: oauth_session=" + session + "\r\n",
                          Form({{"csrf_token", csrf}, {"email", "Admin1"}}));
  ASSERT_EQ(viaQuery.status, 302) << viaQuery.body;
  EXPECT_EQ(viaQuery.Get("location"),
            "https://app.example/cb?cb=1&error=access_denied&error_description=authentication+failed&state=s+1%26x%3D%3Cy%3E");
  auto again = post("Cookie: oauth_session=" + session + "\r\n", fields);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"session expired or not found"})" "\n");

  // The checks of the request itself answer the client by redirect; the client and its URI do not.
  struct Case {
    std::string query;
    int status;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"&response_type=token&state=s", 302,
       "https://app.example/cb?cb=1&error=unsupported_response_type&error_description=only+response_type%3Dcode+is+supported&state=s"},
      {"&response_type=code&code_challenge=" + challenge + "&code_challenge_method=S256", 302,
       "https://app.example/cb?cb=1&error=invalid_request&error_description=state+is+required"},
      {"&response_type=code&code_challenge=" + challenge + "&code_challenge_method=plain&state=s", 302,
       "https://app.example/cb?cb=1&error=invalid_request&error_description=only+code_challenge_method%3DS256+is+supported&state=s"},
      {"&response_type=code&state=s", 302,
       "https://app.example/cb?cb=1&error=invalid_request&error_description=code_challenge+is+required+%28PKCE+S256%29&state=s"},
  };
  for (const auto& c : cases) {
    auto resp = authorize(c.query);
    EXPECT_EQ(resp.status, c.status) << c.query << resp.body;
    EXPECT_EQ(resp.Get("location"), c.where) << c.query;
  }
  // Byte for byte: a trailing slash, letter case, a missing query, a userinfo, an encoded
  // character or a port make another URI.
  for (const std::string uri : {redirect + "/", std::string("HTTPS://app.example/cb?cb=1"), std::string("https://app.example/cb"),
                                std::string("https://evil@app.example/cb?cb=1"), std::string("https://app.example/%63b?cb=1"),
                                std::string("https://app.example:443/cb?cb=1"), std::string("https://app.example:8443/cb?cb=1"),
                                std::string("https://app.example/cb?cb=1#x")}) {
    auto resp = be.Get("/oauth/authorize?client_id=" + id + "&redirect_uri=" + http::QueryEscape(uri) + good + "&state=s");
    EXPECT_EQ(resp.status, 400) << uri;
    EXPECT_THAT(resp.body, HasSubstr("<p>redirect_uri not registered</p>"));
    EXPECT_EQ(resp.Get("location"), "");
  }
  // Client ids no registration gives (not UTF-8 among them, which the store cannot even compare)
  // name no client.
  for (const std::string unknownID : {"%3Cb%3E", "%FF", "%C0%80", "a%00b"}) {
    auto unknown = be.Get("/oauth/authorize?client_id=" + unknownID + "&redirect_uri=x" + good + "&state=s");
    EXPECT_EQ(unknown.status, 400) << unknownID;
    EXPECT_THAT(unknown.body, HasSubstr("<h1>Authorization Error</h1><p>Unknown client_id</p>")) << unknownID;
  }

  // Registrations that cannot be served are refused.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"redirect_uris":[]})", R"({"error":"invalid_redirect_uri","error_description":"redirect_uris is required"})"},
      {R"({"redirect_uris":"https://a.example/cb"})", "invalid_client_metadata"},
      {R"({"redirect_uris":["/cb"]})", "a redirect URI is not an absolute URI"},
      {R"({"redirect_uris":["https://a.example/cb#frag"]})", "a redirect URI must not have a fragment"},
      {R"({"redirect_uris":["javascript:alert(1)//"]})", "a redirect URI has a scheme that is not allowed"},
      {R"({"redirect_uris":["https://a.example/c b"]})", "a redirect URI holds a blank or a control character"},
      {R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"none\u0000"})",
       R"({"error":"invalid_client_metadata","error_description":"bad token_endpoint_auth_method"})"},
      {R"({"redirect_uris":["https://a.example/cb"],"client_name":"a\u0000b"})", "invalid_client_metadata"},
      {R"({"redirect_uris":["https://a.example/cb"],"grant_types":["refresh_token\u0000"]})", "invalid_client_metadata"},
      {"[", "invalid_client_metadata"},
      {"", "invalid_client_metadata"},
  };
  for (const auto& [body, want] : refusals) {
    auto resp = be.Send("POST", "/oauth/register", "Content-Type: application/json\r\n", body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_THAT(resp.body, HasSubstr(want)) << body;
  }
  // A secret is made for any method other than "none", kept only as its bcrypt hash.
  auto other = Register(be, R"({"redirect_uris":["https://b.example/cb"],"token_endpoint_auth_method":"private_key_jwt"})");
  EXPECT_EQ(other["client_secret"].as_string().size(), 43u);
  EXPECT_EQ(other["token_endpoint_auth_method"].as_string(), "private_key_jwt");
  EXPECT_EQ(other["grant_types"], boost::json::parse(R"(["authorization_code","refresh_token"])"));
}

TEST_F(OAuthServer, TokenEndpointReadsItsBodyOnlyAndAnswersRFC6749Errors) {
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-token-logs");
  cloud::main::ServingBackend be(OAuthConfig(db, logs), [](cloud::config::Config& c, int port) { Adjusted(c, port); });
  struct Case {
    std::string target, type, body;
    int status;
    std::string answer;
    std::string basic = {};  // HTTP Basic credentials, encoded
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<Case> cases = {
      {"/oauth/token", form, "grant_type=password&username=a&password=b", 400, R"({"error":"unsupported_grant_type"})"},
      {"/oauth/token", form, "grant_type=client_credentials", 400, R"({"error":"unsupported_grant_type"})"},
      {"/oauth/token", form, "", 400, R"({"error":"unsupported_grant_type"})"},
      // Codes and tokens never come from the URL.
      {"/oauth/token?grant_type=refresh_token&refresh_token=x", form, "", 400, R"({"error":"unsupported_grant_type"})"},
      {"/oauth/token", form, "grant_type=authorization_code&code=c&redirect_uri=r&client_id=i", 400,
       R"({"error":"invalid_request","error_description":"missing required parameters"})"},
      {"/oauth/token", form, "grant_type=authorization_code&code=c&code=d&redirect_uri=r&client_id=i&code_verifier=v", 400,
       R"({"error":"invalid_request","error_description":"parameter code is given more than once"})"},
      {"/oauth/token", form, "grant_type=authorization_code&code=never-issued&redirect_uri=r&client_id=i&code_verifier=v",
       400, R"({"error":"invalid_grant","error_description":"code not found or expired"})"},
      // A client id that no registration gives names no client, whether in the body or in HTTP
      // Basic, and the code is looked for as with any other.
      {"/oauth/token", form, "grant_type=authorization_code&code=c&redirect_uri=r&client_id=%FF&code_verifier=v", 400,
       R"({"error":"invalid_grant","error_description":"code not found or expired"})"},
      {"/oauth/token", form, "grant_type=authorization_code&code=c&redirect_uri=r&client_id=a%00b&code_verifier=v", 400,
       R"({"error":"invalid_grant","error_description":"code not found or expired"})"},
      {"/oauth/token", form, "grant_type=authorization_code&code=c&redirect_uri=r&code_verifier=v", 400,
       R"({"error":"invalid_grant","error_description":"code not found or expired"})", json::Base64Encode("\xed\xa0\x80:x")},
      {"/oauth/token", form, "grant_type=authorization_code&code=c&redirect_uri=r&code_verifier=v", 400,
       R"({"error":"invalid_grant","error_description":"code not found or expired"})", json::Base64Encode("%C0%80:x")},
      {"/oauth/token", form, "grant_type=refresh_token", 400,
       R"({"error":"invalid_request","error_description":"refresh_token is required"})"},
      {"/oauth/token", form, "grant_type=refresh_token&refresh_token=eyJhbGciOiJIUzI1NiJ9.e30.x", 401,
       R"({"error":"invalid_grant","error_description":"invalid refresh token"})"},
      // In JSON only the member names count, in any letter case.
      {"/oauth/token", "application/json", R"({"grant_type":"refresh_token","refresh_token":"x"})", 400,
       R"({"error":"unsupported_grant_type"})"},
      {"/oauth/token", "application/json", R"({"granttype":"refresh_token"})", 400,
       R"({"error":"invalid_request","error_description":"refresh_token is required"})"},
      {"/oauth/token", "application/json", R"({"GrantType":7})", 400,
       R"({"error":"invalid_request","error_description":"member GrantType of the JSON body is not a string"})"},
      {"/oauth/token", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"grant_type\"\r\n\r\nrefresh_token\r\n--b--\r\n",
       400, R"({"error":"invalid_request","error_description":"refresh_token is required"})"},
  };
  for (const auto& c : cases) {
    const std::string auth = c.basic.empty() ? "" : "Authorization: Basic " + c.basic + "\r\n";
    auto resp = be.Send("POST", c.target, "Content-Type: " + c.type + "\r\n" + auth, c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.answer + "\n") << c.body;
    EXPECT_EQ(resp.Get("cache-control"), "no-store") << c.body;
  }
  // A JSON body nested past the decoder's depth is refused, not followed; a body past 64 KiB is
  // not read at all.
  auto deep = be.Send("POST", "/oauth/token", "Content-Type: application/json\r\n", std::string(60000, '['));
  EXPECT_EQ(deep.status, 400);
  EXPECT_THAT(deep.body, HasSubstr("invalid_request"));
  auto huge = be.Send("POST", "/oauth/token", "Content-Type: application/x-www-form-urlencoded\r\n",
                      "grant_type=refresh_token&refresh_token=" + std::string(70000, 'a'));
  EXPECT_EQ(huge.status, 413);
}

// An address whose failed renewals passed the limit renews nothing, not even with a good refresh
// token (the renewal blocker is asked while the token's user and client are read), and tries no
// client secret there (a wrong one is answered as the block, not invalid_client); the same token
// renews from another address. The blocker counts in Redis under the address.
TEST_F(OAuthServer, ABlockedAddressRenewsNothingEvenWithAGoodRefreshToken) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-blocked-logs");
  auto cfg = OAuthConfig(db, logs);
  cfg.Auth().BlockTooManyTokenRefreshAttempts = true;
  cfg.Auth().TooManyTokenRefreshAttemptsLimit = 2;
  cfg.Auth().BlockTooManyTokenRefreshAttemptsTimeoutMinutes = 5;
  cloud::main::ServingBackend be(cfg, [](cloud::config::Config& c, int port) { Adjusted(c, port); });

  // A confidential client's token pair: the sign-in page, the code, its exchange (RFC 7636's
  // example verifier and challenge).
  const std::string redirect = "https://app.example/cb";
  auto client =
      Register(be, R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})");
  ASSERT_FALSE(client.empty());
  const std::string id(client["client_id"].as_string());
  auto basic = [&](const std::string& secret) {
    return "Authorization: Basic " + json::Base64Encode(id + ":" + secret) + "\r\n";
  };
  const std::string proven = basic(std::string(client["client_secret"].as_string()));
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string refresh = RefreshTokenOf(be, id, redirect, proven);
  ASSERT_FALSE(refresh.empty());

  std::mt19937_64 rng(std::random_device{}());
  const std::string suffix = std::to_string(rng() % 250 + 1);
  const std::string blocked = "X-Real-IP: 203.0.113." + suffix + "\r\n", other = "X-Real-IP: 192.0.2." + suffix + "\r\n";
  auto renew = [&](const std::string& from, const std::string& token, const std::string& auth) {
    return be.Send("POST", "/oauth/token", form + from + auth,
                   Form({{"grant_type", "refresh_token"}, {"refresh_token", token}}));
  };
  // Before the block a wrong secret is invalid_client (and counts as a failed renewal); one more
  // failure is counted, and the third passes the limit and blocks the address.
  auto wrongSecret = renew(blocked, refresh, basic("not-the-secret"));
  EXPECT_EQ(wrongSecret.status, 401) << wrongSecret.body;
  EXPECT_THAT(wrongSecret.body, HasSubstr(R"("error":"invalid_client")"));
  const std::string forged = refresh.substr(0, refresh.size() - 2) + (refresh.ends_with("AA") ? "BB" : "AA");
  auto failed = renew(blocked, forged, proven);
  EXPECT_EQ(failed.status, 401) << failed.body;
  auto third = renew(blocked, forged, proven);
  EXPECT_EQ(third.status, 429) << third.body;
  for (const std::string& auth : {proven, basic("not-the-secret")}) {
    auto good = renew(blocked, refresh, auth);
    EXPECT_EQ(good.status, 429) << good.body;
    EXPECT_THAT(good.body, HasSubstr(R"("error":"temporarily_unavailable")"));
  }
  auto elsewhere = renew(other, refresh, proven);
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  EXPECT_THAT(elsewhere.body, HasSubstr(R"("refresh_token":")"));
}

// A user blocked or deleted between the sign-in and the code's redemption: the grant went with
// him, so the code gives no tokens (invalid_grant), where a blocked user got a pair that nothing
// then took and a deleted one a 500.
TEST_F(OAuthServer, ACodeWhoseUserWasBlockedOrDeletedMeanwhileGivesNoTokens) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-gone-logs");
  cloud::main::ServingBackend be(OAuthConfig(db, logs), [](cloud::config::Config& c, int port) { Adjusted(c, port); });
  const std::string redirect = "https://app.example/cb";
  auto client = Register(be, R"({"redirect_uris":["https://app.example/cb"]})");
  ASSERT_FALSE(client.empty());
  const std::string id(client["client_id"].as_string());
  auto sql = [&](const std::string& statement) {
    auto r = zc::testing::RunShell("psql -q -X -v ON_ERROR_STOP=1 '" + db.URL() + "' -c \"" + statement + "\" 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  };
  auto redeem = [&](const std::string& code) {
    return be.Send("POST", "/oauth/token", "Content-Type: application/x-www-form-urlencoded\r\n",
                   Form({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirect},
                         {"client_id", id},
                         {"code_verifier", kVerifier}}));
  };
  struct Case {
    std::string what, change, undo;
  } cases[] = {
      {"blocked", "UPDATE users SET is_blocked = true WHERE lower(email) = 'admin1'",
       "UPDATE users SET is_blocked = false WHERE lower(email) = 'admin1'"},
      {"deleted", "UPDATE users SET history_time = now() WHERE lower(email) = 'admin1' AND history_time IS NULL",
       "UPDATE users SET history_time = NULL WHERE lower(email) = 'admin1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string code = SignedInCode(be, id, redirect);
    ASSERT_FALSE(code.empty());
    sql(c.change);
    auto refused = redeem(code);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"invalid_grant","error_description":"the user is blocked or no longer exists"})" "\n");
    sql(c.undo);
  }
  // Back as he was, the user's next code gives tokens.
  auto good = redeem(SignedInCode(be, id, redirect));
  EXPECT_EQ(good.status, 200) << good.body;
}

// A confidential client's refresh token renews only where the client proves itself. The system's
// own renewal routes (API versions 3 and 1) ask for no client secret: they refuse such a token and
// leave it whole for the token endpoint, where they renewed it for anyone who held it. A public
// client's token renews there as before.
TEST_F(OAuthServer, AConfidentialClientsRefreshTokenRenewsOnlyAtTheTokenEndpoint) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-renewal-routes-logs");
  cloud::main::ServingBackend be(OAuthConfig(db, logs), [](cloud::config::Config& c, int port) { Adjusted(c, port); });
  const std::string redirect = "https://app.example/cb";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string route, method;
    int status;
  } cases[] = {
      {"/api/v3/zc-backend/auth/tokens", "client_secret_basic", 401},
      {"/api/v1/auth/tokens", "client_secret_basic", 401},
      {"/api/v3/zc-backend/auth/tokens", "none", 200},
      {"/api/v1/auth/tokens", "none", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.method);
    auto client = Register(be, R"({"redirect_uris":["https://app.example/cb"],"token_endpoint_auth_method":")" +
                                   c.method + R"("})");
    ASSERT_FALSE(client.empty());
    const std::string id(client["client_id"].as_string());
    const std::string basic =
        c.method == "none"
            ? std::string()
            : "Authorization: Basic " + json::Base64Encode(id + ":" + std::string(client["client_secret"].as_string())) + "\r\n";
    const std::string refresh = RefreshTokenOf(be, id, redirect, basic);
    ASSERT_FALSE(refresh.empty());

    auto ordinary = be.Send("POST", c.route, "Authorization: Bearer " + refresh + "\r\nContent-Type: application/json\r\n", "{}");
    EXPECT_EQ(ordinary.status, c.status) << ordinary.body;
    if (c.status != 401) continue;
    EXPECT_THAT(ordinary.body, Not(HasSubstr(R"("refreshToken")")));
    EXPECT_THAT(ordinary.body, Not(HasSubstr(R"("refresh_token")")));
    auto proven = be.Send("POST", "/oauth/token", form + basic,
                          Form({{"grant_type", "refresh_token"}, {"refresh_token", refresh}}));
    EXPECT_EQ(proven.status, 200) << proven.body;
  }
}

TEST_F(OAuthServer, CodesSignInsAndRegistrationLimitsLiveInRedisAcrossTwoInstances) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logsA("oauth-two-a"), logsB("oauth-two-b");
  auto cfgA = OAuthConfig(db, logsA), cfgB = OAuthConfig(db, logsB);
  cfgA.OAuth().DCRRateLimit = 3;
  cfgB.OAuth().DCRRateLimit = 3;
  cloud::main::ServingBackend a(cfgA, [](cloud::config::Config& c, int port) { Adjusted(c, port); });
  // B serves under the same issuer as A: one installation behind one address.
  const std::string issuer = a.BaseURL();
  cloud::main::ServingBackend b(cfgB, [&](cloud::config::Config& c, int) { c.OAuth().BaseURL = issuer; });

  auto run = Authlib("two " + a.BaseURL() + " " + b.BaseURL() + " Admin1 '" + kAdminPassword + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("ok signed in at the other instance\n"));
  EXPECT_THAT(run.out, HasSubstr("ok code exchanged at the other instance\n"));

  // One bucket of registrations per client address for both instances.
  std::mt19937_64 rng(std::random_device{}());
  const std::string from = "X-Real-IP: 198.51.100." + std::to_string(rng() % 250 + 1) + "\r\n";
  const std::string body = R"({"redirect_uris":["https://c.example/cb"]})";
  EXPECT_FALSE(Register(a, body, from).empty());
  EXPECT_FALSE(Register(b, body, from).empty());
  EXPECT_FALSE(Register(a, body, from).empty());
  auto fourth = b.Send("POST", "/oauth/register", "Content-Type: application/json\r\n" + from, body);
  EXPECT_EQ(fourth.status, 429) << fourth.body;
  EXPECT_THAT(fourth.body, HasSubstr(R"("error":"temporarily_unavailable")"));
}

// Each sign-in page parks its request in Redis for the login request's lifetime, for anyone who
// knows a client id (registration is open): an address parks a bounded number of them, and past
// it gets a 429 page with nothing parked. Requests refused before parking are not counted, and
// another address signs in as before.
TEST_F(OAuthServer, AnAddressParksABoundedNumberOfSignIns) {
  AdminPassword admin;
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-parked-logs");
  auto cfg = OAuthConfig(db, logs);
  cfg.OAuth().LoginRequestRateLimit = 3;
  cloud::main::ServingBackend be(cfg, [](cloud::config::Config& c, int port) { Adjusted(c, port); });
  const std::string redirect = "https://app.example/cb";
  auto client = Register(be, R"({"redirect_uris":["https://app.example/cb"]})");
  ASSERT_FALSE(client.empty());
  const std::string id(client["client_id"].as_string());
  const std::string query = "&redirect_uri=" + http::QueryEscape(redirect) +
                            "&response_type=code&state=s&code_challenge_method=S256"
                            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  std::mt19937_64 rng(std::random_device{}());
  const std::string suffix = std::to_string(rng() % 250 + 1);
  const std::string from = "X-Real-IP: 203.0.113." + suffix + "\r\n", other = "X-Real-IP: 198.51.100." + suffix + "\r\n";
  auto page = [&](const std::string& client_id, const std::string& address) {
    return be.Send("GET", "/oauth/authorize?client_id=" + client_id + query, address, "");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page("no-such-client-" + std::to_string(i), from).status, 400);
  for (int i = 0; i < 3; ++i) {
    auto parked = page(id, from);
    EXPECT_EQ(parked.status, 200) << parked.body;
    EXPECT_THAT(parked.Get("set-cookie"), HasSubstr("oauth_session="));
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = page(id, from);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("Too many sign-in requests from this address"));
    EXPECT_EQ(refused.Get("set-cookie"), "");
  }
  auto elsewhere = page(id, other);
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  const std::string cookie = elsewhere.Get("set-cookie");
  const std::string session = cookie.substr(14, cookie.find(';') - 14);
  auto signedIn = be.Send("POST", "/oauth/authorize/login",
                          "Content-Type: application/x-www-form-urlencoded\r\nCookie: oauth_session=" + session + "\r\n" +
                              other,
                          Form({{"csrf_token", signCSRF(session, be.Config().Auth().AccessTokenSecret)},
                                {"email", "Admin1"},
                                {"password", kAdminPassword}}));
  EXPECT_EQ(signedIn.status, 302) << signedIn.body;
  EXPECT_THAT(signedIn.Get("location"), HasSubstr("code="));
}

TEST_F(OAuthServer, WithoutRegistrationTheRouteIsGoneAndTheMetadataSaysSo) {
  zc::testing::TempDatabase db;
  const zc::testing::ScratchDir logs("oauth-nodcr-logs");
  auto cfg = OAuthConfig(db, logs);
  cfg.OAuth().DCREnabled = false;
  cfg.OAuth().BaseURL = "https://id.example/";
  cloud::main::ServingBackend be(cfg);
  auto meta = be.Get("/.well-known/oauth-authorization-server");
  ASSERT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body,
            R"({"issuer":"https://id.example/","authorization_endpoint":"https://id.example//oauth/authorize",)"
            R"("token_endpoint":"https://id.example//oauth/token","response_types_supported":["code"],)"
            R"("grant_types_supported":["authorization_code","refresh_token"],"code_challenge_methods_supported":["S256"],)"
            R"("token_endpoint_auth_methods_supported":["none","client_secret_basic"]})"
            "\n");
  auto resource = be.Get("/.well-known/oauth-protected-resource");
  EXPECT_EQ(resource.body, R"({"authorization_servers":["https://id.example/"],"resource":"https://id.example/"})" "\n");
  auto reg = be.Send("POST", "/oauth/register", "Content-Type: application/json\r\n", R"({"redirect_uris":["https://a.example/cb"]})");
  EXPECT_EQ(reg.status, 404);
}

}  // namespace
}  // namespace zc::oauth
