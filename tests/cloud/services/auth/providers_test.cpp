// Okta and ReveDU logins against a small OpenID Connect provider of our own on loopback: its
// discovery document, key set, token endpoint and (ReveDU) administration API, its ID tokens
// signed with a test key. Foreign states and nonces, other audiences, expired tokens and keys
// outside the set are refused.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud/services/auth/providers.h"
#include "common/http/http.h"
#include "common/jwt/jwks.h"
#include "cloud/services/auth/fake_oidc.h"
#include "cloud/services/auth/fake_support.h"
#include "support/http_server.h"

namespace zc::services::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::FakeOIDC;
using testing::Now;
using testing::Param;
using testing::Quiet;

// Runs the Okta and ReveDU authenticators over real HTTP against a FakeOIDC on loopback. A case
// usually begins a login with Start, which copies the nonce out of the redirect URL into the
// provider, then bends a field of the provider and ends the login with Callback, which hands back
// the state and the sealed cookie. The outcome is read from the result and from what the provider
// recorded. The server thread holds idp.mu for the whole of a request, so a test must let go of it
// before calling an authenticator, or the answer cannot come. The client is one static object, so
// it outlives the authenticators that keep a pointer to it, and it follows no redirects.
httpclient::Client& Plain() {
  static httpclient::Client c({.timeout = std::chrono::seconds(20), .follow_redirects = false});
  return c;
}

// Each case gets a provider with its own port and keys, and an authenticator that has already been
// through discovery. idp is declared first so that it is destroyed last, after the authenticator
// that talks to it.
class OktaTest : public ::testing::Test {
 protected:
  FakeOIDC idp;
  cloud::config::Config cfg;
  std::shared_ptr<OktaAuthenticator> okta;

  void SetUp() override {
    cfg.Auth().OktaLoginEnabled = true;
    cfg.Auth().OktaDomain = idp.Domain();
    cfg.Auth().OktaClientID = "client-1";
    cfg.Auth().OktaClientSecret = "secret-1";
    // The base is plain http on purpose: the first case expects the redirect URI to come out as
    // https all the same.
    cfg.App().BasePath = "http://cloud.example.org";
    // New fetches the discovery document, so the provider must be listening and OktaDomain set
    // before this call. The scheme is http because the loopback server speaks no TLS.
    auto a = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()});
    ASSERT_TRUE(a) << a.error().Message();
    okta = *a;
  }
  // Starts a login; the provider will put the login's nonce into its next ID token.
  model::OktaRedirectInfo Start() {
    auto info = okta->GenerateAuthURL(Context());
    EXPECT_TRUE(info);
    std::lock_guard lock(idp.mu);
    // The provider has one nonce slot, so a second Start overwrites the first one's. A case that
    // ends an earlier login must put that login's nonce back first.
    idp.nonce = Param(info->AuthRedirectURL, "nonce");
    return *info;
  }
  Result<model::AuthUserInfo> Callback(const model::OktaRedirectInfo& info, std::string state = "") {
    // Param returns the state already decoded, so it is escaped again to look as it does in a
    // callback address. A state given by the caller is passed on untouched.
    if (state.empty()) state = http::QueryEscape(Param(info.AuthRedirectURL, "state"));
    return okta->GetUserInfoFromOktaByCode(Context(), {.QueryCode = "code-1", .QueryState = state,
                                                       .CookieState = info.StateEncripted});
  }
};

TEST_F(OktaTest, LoginReturnsTheVerifiedIdentity) {
  auto info = Start();
  EXPECT_THAT(info.AuthRedirectURL, StartsWith(idp.Issuer() + "/oauth2/v1/authorize?"));
  EXPECT_EQ(Param(info.AuthRedirectURL, "redirect_uri"), "https://cloud.example.org/social_auth_success");
  EXPECT_EQ(Param(info.AuthRedirectURL, "scope"), "openid profile email");
  EXPECT_EQ(Param(info.AuthRedirectURL, "client_id"), "client-1");
  // The length is that of the decoded state; in the URL it can be longer, since a "+" is escaped
  // there.
  EXPECT_EQ(Param(info.AuthRedirectURL, "state").size(), 32u);
  // The cookie carries the state only in sealed form, so reading the cookie does not give the
  // state away.
  EXPECT_EQ(info.StateEncripted.find(Param(info.AuthRedirectURL, "state")), std::string::npos) << "sealed";
  auto user = Callback(info);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Email, "ann@example.org");
  EXPECT_EQ(user->Name, "Ann");
  EXPECT_EQ(user->OktaID, "sub-42");
  EXPECT_EQ(user->LocalUserInfo, "");
  EXPECT_TRUE(user->EmailVerified);
  EXPECT_THAT(idp.lastTokenForm, HasSubstr("code=code-1"));
  EXPECT_THAT(idp.lastTokenForm, HasSubstr("grant_type=authorization_code"));
  // Okta's client credentials travel in the Authorization header, where ReveDU's go in the form
  // and leave this header empty.
  EXPECT_EQ(idp.lastTokenAuth, "Basic Y2xpZW50LTE6c2VjcmV0LTE=");

  idp.emailVerified = false;
  // A new login is needed here, since the first one's state was spent by its callback.
  auto unverified = Callback(Start());
  ASSERT_TRUE(unverified);
  EXPECT_FALSE(unverified->EmailVerified) << "an unverified address may not find an existing account";
}

TEST_F(OktaTest, ForeignStatesAreRefusedBeforeAnyCall) {
  auto info = Start();
  // Built from the same configuration, yet its cookie does not open in okta: the sealing key
  // belongs to the instance and not to the settings. Logins under way therefore do not carry over
  // to another instance.
  auto other = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()}).value();
  auto foreign = other->GenerateAuthURL(Context()).value();
  struct Row {
    std::string name, cookie, state, want;
  };
  const std::string state = Param(info.AuthRedirectURL, "state");
  // The first two rows fail at opening the cookie, the last two with a good cookie and a wrong
  // query state. "%zz" is no valid percent escape, so it fails at decoding, before any comparison.
  const std::vector<Row> rows = {
      {"sealed by another process", foreign.StateEncripted, http::QueryEscape(state), "cipher: message authentication failed"},
      {"not Base64", "%%%", http::QueryEscape(state), ""},
      {"another login's state", info.StateEncripted, "abc", "states mismatch: got \"abc\", want \"" + state + "\""},
      {"a state that does not unescape", info.StateEncripted, "%zz", "failed to decode query state: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = okta->GetUserInfoFromOktaByCode(Context(), {.QueryCode = "c", .QueryState = row.state, .CookieState = row.cookie});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(row.want));
    EXPECT_TRUE(Is(r.error(), ErrLoginRefused())) << "a refused login, not a failure of the back end";
  }
  // The refusals came before the code was exchanged, so a made-up callback costs no request to the
  // provider.
  EXPECT_EQ(idp.tokenCalls.load(), 0);
  // Two of the rows above used this login's own cookie. That it still ends here shows that a
  // mismatched or unreadable state does not spend the login.
  auto ok = Callback(info, http::QueryEscape(state));
  EXPECT_TRUE(ok) << "the escaped state matches after unescaping";
}

TEST_F(OktaTest, AStateIsReadEscapedOrAsAURLParserDecodesIt) {
  // A state holds a "+" in about four logins of ten: a client that passes on what its URL parser
  // read from the callback's address sends it as it is.
  model::OktaRedirectInfo info;
  std::string state;
  // With about four states in ten holding a "+", 200 tries without one are practically impossible,
  // while the bound still ends the loop. The last Start made is the one kept in info, so its nonce
  // is the one the provider holds.
  for (int i = 0; i < 200 && state.find('+') == std::string::npos; ++i) {
    info = Start();
    state = Param(info.AuthRedirectURL, "state");
  }
  ASSERT_NE(state.find('+'), std::string::npos);
  // Sent unescaped, the "+" would turn into a blank if it were only read as query text. Success
  // shows that the state is also compared as it was sent.
  auto decoded = Callback(info, state);
  EXPECT_TRUE(decoded) << decoded.error().Message();
  auto blanked = Start();
  std::string blank = Param(blanked.AuthRedirectURL, "state");
  // Accepting two readings must not stretch to an altered state: with its first character blanked
  // it matches neither as sent nor unescaped.
  blank[0] = ' ';
  auto refused = Callback(blanked, blank);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("states mismatch: "));
  // Another Start rather than reusing blanked, and the usual escaped form, so that both readings
  // are covered in one case.
  auto raw = Start();
  auto escaped = Callback(raw);
  EXPECT_TRUE(escaped) << escaped.error().Message();
}

// Each row bends one property of an otherwise good token, so the message tells which check caught
// it. The HS256 row signs with the text of the published key, which anyone can fetch; a verifier
// that let the token's header pick the algorithm would take that for a valid signature.
TEST_F(OktaTest, IDTokensThatDoNotHoldAreRefused) {
  struct Row {
    std::string name;
    std::function<void(FakeOIDC&)> bend;
    std::string want;
  };
  // A text ending in ": " is followed by the verifier's own word on what did not hold.
  const std::vector<Row> rows = {
      {"another audience", [](FakeOIDC& p) { p.audience = "someone-else"; }, "failed to verify ID Token: oidc: expected audience "},
      {"expired", [](FakeOIDC& p) { p.expOffset = -10; }, "failed to verify ID Token: oidc: token is expired"},
      {"another issuer", [](FakeOIDC& p) { p.issuer = "http://evil.example"; }, "failed to verify ID Token: "},
      {"a key outside the set", [](FakeOIDC& p) { p.signWithStranger = true; }, "failed to verify ID Token: failed to verify signature: "},
      {"no ID token", [](FakeOIDC& p) { p.omitIDToken = true; }, "no id_token field in oauth2 token"},
      {"unsigned (alg none)", [](FakeOIDC& p) { p.alg = "none"; }, "failed to verify ID Token: "},
      {"HS256 keyed with the public key", [](FakeOIDC& p) { p.alg = "HS256"; }, "failed to verify ID Token: "},
      {"no expiry", [](FakeOIDC& p) { p.omit = {"exp"}; }, "failed to verify ID Token: "},
      {"no nonce", [](FakeOIDC& p) { p.omit = {"nonce"}; }, "failed to verify ID Token: nonce mismatch"},
      {"no subject", [](FakeOIDC& p) { p.omit = {"sub"}; }, "failed to verify ID Token: no subject"},
      {"a blank subject", [](FakeOIDC& p) { p.sub = " "; }, "failed to verify ID Token: no subject"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A login per row, because a callback spends its state even when the token is refused. The
    // bend comes after Start, which sets the nonce.
    auto info = Start();
    {
      std::lock_guard lock(idp.mu);
      row.bend(idp);
    }
    auto r = Callback(info);
    ASSERT_FALSE(r);
    // The wanted texts are checked in three ways: one ending in ": " must be followed by a cause,
    // another verification text is a prefix, and the missing id_token message must match whole.
    // "oidc: expected audience " ends in a blank without the colon, so it is a plain prefix.
    if (row.want.ends_with(": ")) {
      EXPECT_THAT(r.error().Message(), StartsWith(row.want));
      EXPECT_GT(r.error().Message().size(), row.want.size()) << "the cause is told";
    } else if (row.want.starts_with("failed to verify ID Token")) {
      EXPECT_THAT(r.error().Message(), StartsWith(row.want));
    } else {
      EXPECT_EQ(r.error().Message(), row.want);
    }
    EXPECT_TRUE(Is(r.error(), ErrLoginRefused())) << "a refused login, not a failure of the back end";
    // Whatever a row can bend is put back here, so a new row that bends another field needs its
    // reset added, or later rows would fail for the wrong reason. The lock ends with the loop
    // body, before the next Start.
    std::lock_guard lock(idp.mu);
    idp.audience.clear();
    idp.expOffset = 300;
    idp.issuer.clear();
    idp.signWithStranger = false;
    idp.omitIDToken = false;
    idp.alg = "RS256";
    idp.omit.clear();
    idp.sub = "sub-42";
  }
  auto info = Start();
  {
    std::lock_guard lock(idp.mu);
    // Replaced after Start, so the token is properly signed and current but belongs to another
    // login. Only the comparison with the nonce kept for this login can tell.
    idp.nonce = "replayed-nonce";
  }
  auto r = Callback(info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to verify ID Token: nonce mismatch");
  EXPECT_TRUE(Is(r.error(), ErrLoginRefused()));
}

// A login's state serves one callback, and only within its cookie's 30 s: a captured cookie,
// state and nonce do not log in again, nor later.
TEST_F(OktaTest, AStateServesOneCallbackWithinItsLifetime) {
  std::atomic<int64_t> shift{0};
  // Only the authenticator's clock is shifted; the provider still stamps its tokens with the real
  // time. At 29 s the token, good for 300 s, is far from expiry, so the state's age alone decides.
  auto clocked = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain(), .UnixNow = [&] {
                                          return Now() + shift.load();
                                        }}).value();
  auto start = [&] {
    auto info = clocked->GenerateAuthURL(Context()).value();
    std::lock_guard lock(idp.mu);
    idp.nonce = Param(info.AuthRedirectURL, "nonce");
    return info;
  };
  auto callback = [&](const model::OktaRedirectInfo& info) {
    return clocked->GetUserInfoFromOktaByCode(
        Context(), {.QueryCode = "code-1", .QueryState = http::QueryEscape(Param(info.AuthRedirectURL, "state")),
                    .CookieState = info.StateEncripted});
  };
  auto info = start();
  ASSERT_TRUE(callback(info));
  // The provider still holds the same nonce and would issue a good token again, so the replay
  // below can fail on the spent state alone.
  const int calls = idp.tokenCalls.load();
  auto again = callback(info);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "login state already used");
  EXPECT_TRUE(Is(again.error(), ErrLoginRefused()));
  EXPECT_EQ(idp.tokenCalls.load(), calls) << "refused before Okta is asked";

  // A callback that failed at Okta spent its state all the same.
  auto failed = start();
  // The provider now answers the exchange with an error. The state is marked as spent before that
  // request goes out, so going back to 200 does not revive the login.
  idp.tokenStatus = 400;
  ASSERT_FALSE(callback(failed));
  idp.tokenStatus = 200;
  auto retried = callback(failed);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().Message(), "login state already used");

  struct Row {
    int64_t after;
    // The limit itself is outside the lifetime: a state 29 s old is taken, one 30 s old is
    // expired.
    bool taken;
  } rows[] = {{29, true}, {30, false}, {300, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.after);
    // The clock goes back to the present before the login starts, then jumps. Without this the
    // login would begin at the former row's shifted time and its age would come out wrong.
    shift = 0;
    auto late = start();
    shift = row.after;
    auto r = callback(late);
    EXPECT_EQ(bool(r), row.taken);
    if (!row.taken) {
      EXPECT_EQ(r.error().Message(), "login state expired");
      EXPECT_TRUE(Is(r.error(), ErrLoginRefused()));
    }
  }
}

// Logins begun in one browser (two tabs, a double click) share its cookie: each start keeps its
// state beside those of the last few, so any of the last 4 still ends, in any order, once each;
// an older one, or a state of another browser, is refused; the cookie stays small whatever it held.
TEST_F(OktaTest, ABrowsersLastLoginsEachEndOnce) {
  std::vector<model::OktaRedirectInfo> logins;
  std::string cookie;
  for (int i = 0; i < 6; ++i) {
    logins.push_back(Start());
    // WithState puts the newest state first, so after six logins the cookie holds those of 5, 4, 3
    // and 2, in that order.
    cookie = WithState(cookie, logins.back().StateEncripted);
  }
  // The bound depends on the number of states kept and not on how many logins were begun, six
  // here.
  EXPECT_LE(cookie.size(), kStatesKept * 141);
  auto callback = [&](const model::OktaRedirectInfo& info) {
    {
      std::lock_guard lock(idp.mu);
      // The six starts left only the last nonce in the provider, so the nonce of the login being
      // ended is put back first.
      idp.nonce = Param(info.AuthRedirectURL, "nonce");
    }
    return okta->GetUserInfoFromOktaByCode(
        Context(), {.QueryCode = "code-1", .QueryState = http::QueryEscape(Param(info.AuthRedirectURL, "state")),
                    .CookieState = cookie});
  };
  // The same cookie is sent each time, with spent states still in it. What has been used is
  // therefore remembered by the authenticator, not by the cookie.
  for (int i : {3, 5, 2, 4}) {
    SCOPED_TRACE(i);
    auto r = callback(logins[i]);
    EXPECT_TRUE(r) << r.error().Message();
  }
  // Login 1 has dropped out of the cookie, so it reads as a mismatch. Login 4 is still in it but
  // was ended above, so it reads as used. The third login's state was never added to this cookie.
  struct Row {
    const char* name;
    model::OktaRedirectInfo info;
    std::string want;
  } rows[] = {
      {"a login of the same browser begun before the last four", logins[1], "states mismatch: "},
      {"a state spent already", logins[4], "login state already used"},
      {"a login of another browser", Start(), "states mismatch: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = callback(row.info);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(row.want));
    EXPECT_TRUE(Is(r.error(), ErrLoginRefused()));
  }
  // What does not read as a sealed state is not kept; the newest kStatesKept are.
  const std::string fresh = Start().StateEncripted;
  EXPECT_EQ(WithState("", fresh), fresh);
  // The old cookie holds an overlong piece, one that is not Base64, an empty one and "a;b"; these
  // are dropped, while the good state at its end stays behind the new one.
  EXPECT_EQ(WithState(std::string(300, 'A') + ".%%%..a;b." + fresh, logins[0].StateEncripted),
            logins[0].StateEncripted + "." + fresh);
  // A full cookie loses its oldest state, the piece after the last dot: 5, 4, 3, 2 becomes fresh,
  // 5, 4, 3.
  EXPECT_EQ(WithState(cookie, fresh), fresh + "." + cookie.substr(0, cookie.rfind('.')));
  // Adding a state that is already there does not double it, so a repeat pushes out no other
  // login.
  EXPECT_EQ(WithState(fresh + "." + logins[0].StateEncripted, fresh), fresh + "." + logins[0].StateEncripted);
}

// Okta refusing the code is a refused login; Okta's token endpoint or key set out of order is not
// (the back end could not ask), so the caller answers it as its own failure. The key set's
// failure says why in the text the log shows, so an outage reads apart from a forged token.
TEST_F(OktaTest, AProviderOutOfOrderIsNoRefusal) {
  // A row sets the status of the token endpoint and of the key set, and how many bytes pad the key
  // set. 2u << 20 is 2097152 bytes, twice the bound of 1048576.
  struct Row {
    const char* name;
    int tokenStatus, jwksStatus;
    size_t jwksPad;
    bool refused;
    std::vector<std::string> told;
  } rows[] = {
      {"the code refused", 400, 200, 0, true, {}},
      {"the token endpoint failing", 503, 200, 0, false, {}},
      {"the key set failing", 200, 500, 0, false,
       {"failed to verify ID Token: failed to verify signature: fetching keys ", "500"}},
      {"the key set past the bound", 200, 200, 2u << 20, false,
       {"failed to verify ID Token: failed to verify signature: fetching keys ", "response body over 1048576 bytes"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh client: its key set is fetched at its first callback.
    okta = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()}).value();
    auto info = Start();
    {
      std::lock_guard lock(idp.mu);
      idp.tokenStatus = row.tokenStatus;
      idp.jwksStatus = row.jwksStatus;
      idp.padPath = row.jwksPad ? "/oidc/jwks" : "";
      idp.padBytes = row.jwksPad;
    }
    auto r = Callback(info);
    {
      std::lock_guard lock(idp.mu);
      idp.tokenStatus = idp.jwksStatus = 200;
      idp.padPath.clear();
      idp.padBytes = 0;
    }
    ASSERT_FALSE(r);
    // A failed key fetch carries the same "failed to verify ID Token" opening as a forged token.
    // Callers must tell the two apart by ErrLoginRefused and not by the text.
    EXPECT_EQ(Is(r.error(), ErrLoginRefused()), row.refused) << r.error().Message();
    if (!row.told.empty()) EXPECT_THAT(r.error().Message(), StartsWith(row.told[0]));
    for (const auto& part : row.told) EXPECT_THAT(r.error().Message(), HasSubstr(part));
  }
}

TEST(OktaSetUp, DiscoveryDecidesStartUp) {
  FakeOIDC idp;
  cloud::config::Config cfg;
  // A login that is switched off is a success holding a null pointer, not an error, so a caller
  // has to check the pointer as well as the result.
  EXPECT_FALSE(OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()}).value()) << "off";
  cfg.Auth().OktaLoginEnabled = true;
  // Nothing is expected to listen on port 1, so discovery fails at connecting and New returns the
  // error instead of an authenticator that cannot work.
  cfg.Auth().OktaDomain = "127.0.0.1:1";
  auto down = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Message(), StartsWith("oidc: failed to get provider configuration: "));
  cfg.Auth().OktaDomain = idp.Domain();
  // The document is still fetched from the configured domain, but it names another issuer. A
  // trailing slash is no such mismatch: the provider's usual document has one and its ID tokens do
  // not, and logins succeed.
  idp.discoveryIssuer = "http://other.example/";
  auto mismatch = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()});
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Message(), StartsWith("oidc: issuer did not match the issuer returned by provider"));
  // A discovery document past the bound of a provider's answer is not read whole.
  idp.discoveryIssuer.clear();
  idp.padPath = "/.well-known/openid-configuration";
  // The padding stands before the document's own members and keeps it valid JSON, so the size is
  // the one thing wrong with it.
  idp.padBytes = 2u << 20;
  auto huge = OktaAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()});
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().Message(), StartsWith("oidc: failed to get provider configuration: "));
  EXPECT_THAT(huge.error().Message(), HasSubstr("response body over 1048576 bytes"));
}

// A key set whose fetch stalls (a provider slow to answer while its keys turn over) holds up no
// token of a key already known, and the logins that name the new key share the one fetch.
TEST(KeySourceTest, AFetchUnderWayHoldsUpNoTokenOfAKnownKey) {
  auto k1 = jwt::GenerateRSAKey().value(), k2 = jwt::GenerateRSAKey().value();
  const std::string first = R"({"keys":[)" + jwt::PublicJWK(k1, "k1", "RS256").value() + "]}";
  const std::string later = R"({"keys":[)" + jwt::PublicJWK(k1, "k1", "RS256").value() + "," +
                            jwt::PublicJWK(k2, "k2", "RS256").value() + "]}";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int asked = 0;
  // The first request is answered at once with k1 alone; a later one waits for release and then
  // gets both keys. Waiting on cv lets go of mu, so a further request would still be counted in
  // asked.
  zc::testing::LoopbackServer jwks{[&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    const int n = ++asked;
    cv.notify_all();
    if (n > 1) cv.wait(lock, [&] { return release; });
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(n == 1 ? first : later);
  }};
  // The payload is an empty object, as KeySource checks the signature and leaves the claims to its
  // callers.
  auto token = [](const jwt::PKey& k, const char* kid) {
    return jwt::SignJWS(fmt::format(R"({{"alg":"RS256","kid":"{}"}})", kid), "{}", k, "RS256").value();
  };
  const std::string old = token(k1, "k1"), rotated = token(k2, "k2");
  oidc::KeySource keys(Plain(), fmt::format("http://127.0.0.1:{}/jwks", jwks.port()), std::chrono::seconds(0));
  // Loads the first key set, which makes k1 a known key and brings asked to 1.
  ASSERT_TRUE(keys.Verify(old, {"RS256"}));

  // k2 is not in the set loaded so far, so this call starts the second fetch, the one that stalls.
  auto newKey = std::async(std::launch::async, [&] { return keys.Verify(rotated, {"RS256"}); });
  {
    std::unique_lock lock(mu);
    // The other two calls must begin while the fetch is under way, so the test first waits until
    // the server has seen it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked == 2; }));
  }
  auto alsoNew = std::async(std::launch::async, [&] { return keys.Verify(rotated, {"RS256"}); });
  auto known = std::async(std::launch::async, [&] { return keys.Verify(old, {"RS256"}); });
  // Measured against a wait that lasts as long as the stalled fetch: until it is let go below.
  const bool served = known.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    // Released before any result is read: the two logins of the new key cannot finish until the
    // stalled answer arrives, so calling get on them earlier would hang.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(served) << "a token of a known key waited for another login's fetch";
  EXPECT_TRUE(known.get());
  auto a = newKey.get(), b = alsoNew.get();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  std::lock_guard lock(mu);
  // One request loaded k1 and one brought k2. A third would mean that the second login of the new
  // key had asked for itself.
  EXPECT_EQ(asked, 2) << "one fetch for both logins of the new key";
}

// The counterpart of OktaTest for ReveDU: it has the same Start and Callback, but a login here
// also reads the user's profile, and for a resident the home, from the administration API.
class ReveDUTest : public ::testing::Test {
 protected:
  FakeOIDC idp;
  cloud::config::Config cfg;
  std::shared_ptr<ReveDUAuthenticator> revedu;

  void SetUp() override {
    cfg.Auth().ReveDULoginEnabled = true;
    cfg.Auth().ReveDUDomain = idp.Domain();
    cfg.Auth().ReveDUClientID = "client-1";
    cfg.Auth().ReveDUClientSecret = "secret-2";
    // Must be https here, as New refuses a plain http base for ReveDU; see CallbackMustBeHTTPS.
    cfg.App().BasePath = "https://cloud.example.org";
    auto a = ReveDUAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()});
    ASSERT_TRUE(a) << a.error().Message();
    revedu = *a;
  }
  model::OIDCRedirectInfo Start() {
    auto info = revedu->GetAuthRedirectURL();
    EXPECT_TRUE(info);
    std::lock_guard lock(idp.mu);
    idp.nonce = Param(info->AuthRedirectURL, "nonce");
    return *info;
  }
  // Without a resident ID a login can still end, while an ID that is present but empty fails it.
  // Hence an optional rather than a plain string.
  Result<model::ReveDUUserInfo> Callback(const model::OIDCRedirectInfo& info, std::optional<std::string> resident) {
    return revedu->GetUserInfoFromReveDUByCode(
        Context(), {.Code = "code-9", .QueryState = http::QueryEscape(Param(info.AuthRedirectURL, "state")),
                    .CookieState = info.StateEncripted, .ResidentID = std::move(resident)});
  }
};

// Two ReveDU logins begun in one browser both end, in either order, from the cookie that keeps both.
TEST_F(ReveDUTest, TwoLoginsOfOneBrowserBothEnd) {
  auto first = Start(), second = Start();
  // The cookie holds the second login's state and then the first's. The older login is ended
  // first, so its state is found behind a newer one.
  const std::string cookie = WithState(WithState("", first.StateEncripted), second.StateEncripted);
  for (const auto* info : {&first, &second}) {
    {
      std::lock_guard lock(idp.mu);
      idp.nonce = Param(info->AuthRedirectURL, "nonce");
    }
    auto r = revedu->GetUserInfoFromReveDUByCode(
        Context(), {.Code = "code-9", .QueryState = http::QueryEscape(Param(info->AuthRedirectURL, "state")),
                    .CookieState = cookie, .ResidentID = "res-5"});
    EXPECT_TRUE(r) << r.error().Message();
  }
}

TEST_F(ReveDUTest, ResidentGetsTheSectionOfItsUnit) {
  auto info = Start();
  EXPECT_THAT(info.AuthRedirectURL, StartsWith(idp.Issuer() + "/oidc/auth?"));
  EXPECT_EQ(Param(info.AuthRedirectURL, "response_mode"), "fragment");
  EXPECT_EQ(Param(info.AuthRedirectURL, "redirect_uri"), "https://cloud.example.org/radu-vo/oidc/callback");
  EXPECT_FALSE(Param(info.AuthRedirectURL, "state").empty()) << "a random state, not an empty one";
  auto r = Callback(info, "res-5");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->UserInfo.ReveDUID, "rd-7");
  EXPECT_EQ(r->UserInfo.Locale, "ru");
  // The ID token says the address is verified, but the user's details come from the administration
  // API, whose answer says nothing of that, so it stays false.
  EXPECT_FALSE(r->UserInfo.EmailVerified);
  EXPECT_EQ(r->PhoneNumber, "+7900");
  EXPECT_EQ(r->CondoUserType, "resident");
  EXPECT_EQ(r->CondoAddress, "Main st 1");
  EXPECT_TRUE(r->CondoVerified);
  // Unit 12 is on the second floor of B and again in C, while A has only unit 11. The search goes
  // through the floors of a section before the next section, and B wins.
  EXPECT_EQ(r->CondoSectionName, "B") << "the first section with the unit, in answer order";
  // lastGQL keeps the latest request alone, so this is the resident query, which follows the
  // profile query. After the "|" comes its Authorization header, with the access token from the
  // exchange.
  EXPECT_THAT(idp.lastGQL, HasSubstr(R"("residentId":"res-5")"));
  EXPECT_THAT(idp.lastGQL, HasSubstr("|Bearer access-"));
  EXPECT_THAT(idp.lastTokenForm, HasSubstr("client_secret=secret-2"));
  EXPECT_EQ(idp.lastTokenAuth, "") << "the secret goes in the form";

  // The provider still reports a resident, for whom the home must be looked up, so the empty ID is
  // an error and not a reason to skip the query.
  auto empty = Callback(Start(), std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "failed to get resident info: residentID is empty");
}

TEST_F(ReveDUTest, StaffMakesNoResidentQuery) {
  idp.userType = "staff";
  auto r = Callback(Start(), "res-5");
  ASSERT_TRUE(r) << r.error().Message();
  // The one call is the profile query. The type it returns decides whether the home is asked for,
  // even though a resident ID was passed in.
  EXPECT_EQ(idp.gqlCalls.load(), 1);
  EXPECT_EQ(r->CondoAddress, "");
  EXPECT_EQ(r->CondoSectionName, "");
}

TEST_F(ReveDUTest, ForeignNonceStateAndAccessTokenAreRefused) {
  auto info = Start();
  {
    std::lock_guard lock(idp.mu);
    idp.nonce = "someone-elses";
  }
  auto r = Callback(info, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to verify id_token: nonce mismatch");
  EXPECT_TRUE(Is(r.error(), ErrLoginRefused()));

  auto other = Start();
  // The first login's state meets the second login's cookie. Both are genuine, but they do not
  // belong together.
  auto mixed = revedu->GetUserInfoFromReveDUByCode(
      Context(), {.Code = "c", .QueryState = http::QueryEscape(Param(info.AuthRedirectURL, "state")),
                  .CookieState = other.StateEncripted});
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().Message(), StartsWith("states mismatch: "));
  EXPECT_TRUE(Is(mixed.error(), ErrLoginRefused()));

  // The ID token now carries the hash of another access token. It passes its own checks, so the
  // failure comes from the later comparison with the access token received beside it.
  idp.badAtHash = true;
  auto hash = Callback(Start(), std::nullopt);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().Message(),
            "failed to verify access token by hash: oidc: access token hash does not match value in ID token");
  idp.badAtHash = false;
  idp.audience = "another-client";
  auto aud = Callback(Start(), std::nullopt);
  ASSERT_FALSE(aud);
  EXPECT_THAT(aud.error().Message(), StartsWith("failed to verify id_token: oidc: expected audience \"client-1\""));
  idp.audience.clear();
  // One second past expiry is enough to be refused: the check allows no leeway for clocks that
  // differ.
  idp.expOffset = -1;
  auto expired = Callback(Start(), std::nullopt);
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().Message(), StartsWith("failed to verify id_token: oidc: token is expired"));
}

// A provider's answer past 1 MiB (token answer, key set, profile) fails the login before it is
// held whole, where each was read into memory however long it ran; a login after it goes through.
TEST_F(ReveDUTest, AnswersPastTheBoundFailTheLoginUnread) {
  struct Row {
    std::string path, want;
  };
  // The order matters, since one authenticator serves the three rows. The first fails before any
  // key is needed and the second at fetching the keys. The third is the first to get them, and
  // after it a known key would need no fetch, so a key set row placed later would not meet the
  // padded answer.
  const std::vector<Row> rows = {
      {"/oidc/token", "failed to exchange code for access token: "},
      {"/oidc/jwks", "failed to verify id_token: failed to verify signature: fetching keys "},
      {"/admin/api", "failed to send GQL request: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto info = Start();
    {
      std::lock_guard lock(idp.mu);
      idp.padPath = row.path;
      idp.padBytes = 2u << 20;
    }
    auto r = Callback(info, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(row.want));
    EXPECT_THAT(r.error().Message(), HasSubstr("response body over 1048576 bytes"));
  }
  {
    std::lock_guard lock(idp.mu);
    // padPath still names the administration API from the last row, so it is the profile answer
    // that carries the extra bytes.
    idp.padBytes = 1000;  // a little more than the answer needs is read as before
  }
  auto ok = Callback(Start(), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->UserInfo.ReveDUID, "rd-7");
}

TEST(ReveDUSetUp, CallbackMustBeHTTPS) {
  cloud::config::Config cfg;
  cfg.Auth().ReveDULoginEnabled = true;
  // Okta turns an http base into an https redirect URI, whereas ReveDU refuses it at start-up. No
  // provider runs in this case, so the configuration alone brings the refusal.
  cfg.App().BasePath = "http://cloud.example.org";
  auto r = ReveDUAuthenticator::New(Quiet(), cfg, {.Scheme = "http", .Client = &Plain()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("must start with \"https://\""));
}

}  // namespace
}  // namespace zc::services::auth
