/*
 * Turns an authorisation code into checked ID-token claims. AuthCodeURL builds the address the
 * browser is sent to, Exchange trades the returned code for tokens, and IDTokenVerifier::Verify
 * has KeySource check the signature before ParseClaims reads the payload. The nonce and the access
 * token's hash are left to the caller, to compare after Verify. KeySource alone changes after
 * construction: its mutex guards the key set and the bookkeeping that lets concurrent logins share
 * one fetch. Two failures carry a cause, so that callers can tell a refused grant or missing keys
 * from other errors.
 */
#include "cloud/services/auth/oidc.h"

#include <boost/json.hpp>

#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/http/http.h"

namespace zc::services::auth::oidc {

namespace {

// Fails on valid JSON of another kind too, such as "[]", so the callers can look up members
// without checking the kind first.
Result<boost::json::object> Object(std::string_view text) {
  boost::system::error_code ec;
  auto v = boostjson::Parse(text, ec);
  if (ec) return Fail(NewError(ec.message()));
  if (!v.is_object()) return Fail(NewError("not a JSON object"));
  return std::move(v.as_object());
}

// A missing member and one of another type both read as empty: "sub": 42 gives "". Callers that
// need a member must test for empty themselves.
std::string Str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Boost.JSON keeps a number as int64, uint64 or double depending on how it is written, so all
// three are accepted: 1.7e9 arrives as a double and gives 1700000000. Missing or non-numeric gives
// 0, which the ID-token check counts as expired.
int64_t Int(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().as_double());
  return 0;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The debug format adds quotes and escapes control characters, so a stray blank or newline in a
// provider's value shows in the error text.
std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

// Built on first use and never destroyed, so the reference stays valid even while other statics
// are torn down at exit.
const Error& ErrGrantRefused() {
  static const Error& e = *new Error(NewError("oauth2: the provider refused the grant"));
  return e;
}

const Error& ErrKeySetUnavailable() {
  static const Error& e = *new Error(NewError("oidc: the provider's key set is unavailable"));
  return e;
}

Result<Endpoints> Discover(const httpclient::Client& client, std::string issuer) {
  httpclient::Request req;
  // Trimming first gives one slash before the path whether or not the issuer ends in one.
  req.url = TrimSlash(issuer) + "/.well-known/openid-configuration";
  req.max_body_bytes = kMaxAnswerBytes;
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("oidc: failed to get provider configuration: {}", resp.error()));
  if (resp->status_code != 200) {
    return Fail(Errorf("oidc: failed to get provider configuration: {}: {}", resp->status_code, resp->body));
  }
  auto doc = Object(resp->body);
  if (!doc) return Fail(Errorf("oidc: failed to decode provider discovery object: {}", doc.error()));
  // Positional: the order must follow the field order of Endpoints, and since all five are strings
  // a swap would still compile. An address the document lacks stays empty.
  Endpoints e{Str(*doc, "issuer"), Str(*doc, "authorization_endpoint"), Str(*doc, "token_endpoint"),
              Str(*doc, "jwks_uri"), Str(*doc, "userinfo_endpoint")};
  // A closing slash is no difference: the Okta caller passes one, and the document may leave it
  // out. The document's own spelling is what the caller gets back.
  if (TrimSlash(e.Issuer) != TrimSlash(issuer)) {
    return Fail(Errorf("oidc: issuer did not match the issuer returned by provider, expected {} got {}", Quote(issuer),
                       Quote(e.Issuer)));
  }
  return e;
}

// Called with mu_ released. It reads only client_ and url_, which keep their values after
// construction, and leaves storing the result to Verify.
Result<jwt::KeySet> KeySource::fetch() {
  httpclient::Request req;
  req.url = url_;
  req.max_body_bytes = kMaxAnswerBytes;
  auto resp = client_.Do(req);
  if (!resp) return Fail(Errorf("oidc: get keys failed: {}", resp.error()));
  if (resp->status_code != 200) return Fail(Errorf("oidc: get keys failed: {} {}", resp->status_code, resp->body));
  return jwt::KeySet::Parse(resp->body);
}

// Tries the set at hand first and goes for a new one only if there is none or the token names an
// unknown key. The shared_ptr copy keeps that set alive outside the lock, even if another login
// replaces it meanwhile.
Result<jwt::VerifiedJWS> KeySource::Verify(std::string_view token, const std::vector<std::string>& algs) {
  std::shared_ptr<const jwt::KeySet> keys;
  std::chrono::steady_clock::time_point seen;
  {
    std::lock_guard lock(mu_);
    keys = keys_;
    seen = fetched_;
  }
  if (keys) {
    auto v = jwt::VerifyJWS(token, *keys, algs);
    // Only a token naming a key the set lacks makes a new fetch worth it.
    if (v || v.error().Message() != "no key of the key set fits the token" ||
        std::chrono::steady_clock::now() - seen < refetchAfter_) {
      if (!v) return Fail(Errorf("failed to verify signature: {}", v.error()));
      return v;
    }
  }
  Error failed;
  {
    std::unique_lock lock(mu_);
    // seen is the fetch time read with the first copy, so a difference means another login stored
    // a newer set in between. On a first use both are the default time point.
    if (keys_ && fetched_ != seen) {
      // Fetched anew since this login looked: that set serves it.
    } else if (fetching_) {
      // Another login's fetch is under way: its outcome serves this one too.
      const uint64_t ended = fetches_;
      // Waits on the count, not on fetching_: another login may start the next fetch before this
      // one wakes, and the flag would then be true again although the awaited fetch has ended.
      fetchEnded_.wait(lock, [&] { return fetches_ != ended; });
      // A failed fetch fails its waiters even when an older set exists, since that set already
      // lacked their key.
      if (!keys_ || lastFetch_) failed = lastFetch_ ? lastFetch_ : NewError("no key set");
    } else {
      // Set before the lock is released, so logins arriving during the fetch wait for it and do
      // not start their own.
      fetching_ = true;
      lock.unlock();
      auto fresh = fetch();
      lock.lock();
      fetching_ = false;
      ++fetches_;
      if (fresh) {
        // A new object replaces the old one, which stays unchanged for logins still checking
        // against their copy. A failure leaves keys_ and fetched_ as they were.
        keys_ = std::make_shared<const jwt::KeySet>(std::move(*fresh));
        fetched_ = std::chrono::steady_clock::now();
        lastFetch_ = Error();
      } else {
        lastFetch_ = fresh.error();
        failed = fresh.error();
      }
      fetchEnded_.notify_all();
    }
    keys = keys_;
  }
  if (failed) {
    // Both causes are attached, so a caller can test for ErrKeySetUnavailable while the text still
    // tells what went wrong.
    return Fail(WrapWithText(fmt::format("failed to verify signature: fetching keys {}", failed.Message()),
                             {failed, ErrKeySetUnavailable()}));
  }
  // Checked once more and no further: a key missing from this set too is a final failure, not a
  // reason to loop.
  auto v = jwt::VerifyJWS(token, *keys, algs);
  if (!v) return Fail(Errorf("failed to verify signature: {}", v.error()));
  return v;
}

// Reads without judging: absent or mistyped claims stay empty or 0, and only text that is no JSON
// object fails. Trust comes from the caller having checked the signature.
Result<IDToken> ParseClaims(std::string_view payloadJSON) {
  auto o = Object(payloadJSON);
  if (!o) return Fail(Errorf("oidc: malformed jwt payload: {}", o.error()));
  IDToken t;
  t.Issuer = Str(*o, "iss");
  t.Subject = Str(*o, "sub");
  t.Nonce = Str(*o, "nonce");
  t.AtHash = Str(*o, "at_hash");
  t.Expiry = Int(*o, "exp");
  t.IssuedAt = Int(*o, "iat");
  t.Email = Str(*o, "email");
  t.Name = Str(*o, "name");
  t.Locale = Str(*o, "locale");
  // The standard allows one text or a list. Entries that are no text are skipped: ["a", 7, "b"]
  // gives a and b.
  if (auto it = o->find("aud"); it != o->end()) {
    if (it->value().is_string()) {
      t.Audience.emplace_back(it->value().as_string());
    } else if (it->value().is_array()) {
      for (const auto& a : it->value().as_array()) {
        if (a.is_string()) t.Audience.emplace_back(a.as_string());
      }
    }
  }
  if (auto it = o->find("email_verified"); it != o->end()) {
    t.EmailVerified = (it->value().is_bool() && it->value().as_bool()) ||
                      (it->value().is_string() && it->value().as_string() == "true");
  }
  t.Raw = std::string(payloadJSON);
  return t;
}

// Without a unixNow the system clock is used; passing one lets the caller fix the time that expiry
// is measured against.
IDTokenVerifier::IDTokenVerifier(std::shared_ptr<KeySource> keys, std::string issuer, std::string clientID,
                                 std::vector<std::string> algs, std::function<int64_t()> unixNow)
    : keys_(std::move(keys)), issuer_(std::move(issuer)), clientID_(std::move(clientID)), algs_(std::move(algs)),
      now_(unixNow ? std::move(unixNow) : [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

// The claims are read from the payload the signature check returned, not from the raw token, so
// nothing unsigned is compared below.
Result<IDToken> IDTokenVerifier::Verify(std::string_view token) const {
  auto jws = keys_->Verify(token, algs_);
  if (!jws) return Fail(jws.error());
  auto t = ParseClaims(jws->PayloadJSON);
  if (!t) return Fail(t.error());
  if (TrimSlash(t->Issuer) != TrimSlash(issuer_)) {
    return Fail(Errorf("oidc: id token issued by a different provider, expected {} got {}", Quote(issuer_),
                       Quote(t->Issuer)));
  }
  if (std::find(t->Audience.begin(), t->Audience.end(), clientID_) == t->Audience.end()) {
    std::string got;
    for (const auto& a : t->Audience) got += (got.empty() ? "" : " ") + a;
    return Fail(Errorf("oidc: expected audience {} got [{}]", Quote(clientID_), got));
  }
  // No leeway is given: with exp 1000 the token holds at 999 and is expired at 1000. An absent exp
  // reads as 0 and is refused as well.
  if (t->Expiry == 0 || now_() >= t->Expiry) {
    return Fail(Errorf("oidc: token is expired (Token Expiry: {})", t->Expiry));
  }
  return t;
}

// Ties the access token to the ID token it came with. The hash is taken as given, so idToken must
// already have passed IDTokenVerifier::Verify.
Error VerifyAccessToken(const IDToken& idToken, std::string_view accessToken) {
  if (idToken.AtHash.empty()) return NewError("oidc: id token did not have an access token hash");
  if (jwt::AccessTokenHash(accessToken) != idToken.AtHash) {
    return NewError("oidc: access token hash does not match value in ID token");
  }
  return {};
}

// Escaping keeps separators inside a value from splitting it: {a: "1&x", b: "2"} gives
// "a=1%26x&b=2".
std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

std::string OAuth2Config::AuthCodeURL(std::string_view state, const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> v = extra;
  // The fixed parameters are written over the copy of extra, so an extra entry cannot replace
  // response_type, client_id or state.
  v["response_type"] = "code";
  v["client_id"] = ClientID;
  if (!RedirectURL.empty()) v["redirect_uri"] = RedirectURL;
  if (!Scopes.empty()) {
    std::string scope;
    for (const auto& s : Scopes) scope += (scope.empty() ? "" : " ") + s;
    v["scope"] = scope;
  }
  v["state"] = std::string(state);
  // An address that already has a query is extended with "&", since a second "?" would become part
  // of a value.
  return AuthURL + (AuthURL.find('?') == std::string::npos ? "?" : "&") + EncodeForm(v);
}

Result<TokenResponse> OAuth2Config::Exchange(const httpclient::Client& client, const Context& ctx,
                                             std::string_view code) const {
  std::map<std::string, std::string> form{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  // Must be the same address AuthCodeURL sent, as OAuth 2.0 has the provider compare the two; both
  // read RedirectURL.
  if (!RedirectURL.empty()) form["redirect_uri"] = RedirectURL;
  httpclient::Request req;
  req.method = "POST";
  req.url = TokenURL;
  req.ctx = ctx;
  req.max_body_bytes = kMaxAnswerBytes;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (SecretInParams) {
    form["client_id"] = ClientID;
    form["client_secret"] = ClientSecret;
  } else {
    // Both parts are escaped before joining, so a ":" inside the id becomes "%3A" and the first
    // ":" is still the separator.
    std::string cred = http::QueryEscape(ClientID) + ":" + http::QueryEscape(ClientSecret);
    req.header.Set("Authorization", "Basic " + encryption::Base64Encode(encryption::AsBytes(cred)));
  }
  req.body = EncodeForm(form);
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    auto text = fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", resp->status_code, resp->body);
    // Only a 4xx carries ErrGrantRefused, which the logins turn into a refused login. A 503 or a
    // redirect stays a plain failure.
    if (resp->status_code >= 400 && resp->status_code <= 499) return Fail(WrapWithText(std::move(text), {ErrGrantRefused()}));
    return Fail(NewError(std::move(text)));
  }
  auto o = Object(resp->body);
  if (!o) return Fail(Errorf("oauth2: cannot parse json: {}", o.error()));
  TokenResponse t;
  t.AccessToken = Str(*o, "access_token");
  t.TokenType = Str(*o, "token_type");
  t.RefreshToken = Str(*o, "refresh_token");
  t.ExpiresIn = Int(*o, "expires_in");
  if (auto it = o->find("id_token"); it != o->end() && it->value().is_string()) {
    t.IDToken = std::string(it->value().as_string());
  }
  // A 2xx answer can still hold no token, so the status alone does not count as success.
  if (t.AccessToken.empty()) return Fail(NewError("oauth2: server response missing access_token"));
  t.Raw = std::move(resp->body);
  return t;
}

}  // namespace zc::services::auth::oidc
