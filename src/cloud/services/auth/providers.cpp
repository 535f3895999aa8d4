/*
 * Runs the Okta and ReveDU logins from redirect to user profile. Starting a login draws a state
 * and a nonce, seals them with the start time into a cookie value and puts both into the
 * provider's address. The callback runs in a fixed order: CheckState opens the cookie and spends
 * the state, the code is exchanged, the ID token is verified and its nonce compared, and only then
 * is a profile filled. Each authenticator uses its own sealer and its own record of spent states
 * across those two steps. Failures marked with ErrLoginRefused mean the login did not hold;
 * unmarked ones mean something else failed.
 */
#include "cloud/services/auth/providers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/http/cookies.h"
#include "common/http/http.h"
#include "common/strings.h"

namespace zc::services::auth {

namespace {

// The authenticators keep the address of this client beyond New, so a client passed in the options
// must outlive them.
const httpclient::Client& ClientOf(const ProviderOptions& o) {
  return o.Client ? *o.Client : httpclient::NoRedirectHTTPClient();
}

std::string Quote(std::string_view s) { return fmt::format("{:?}", s); }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as that is found at every position
  // and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The state and nonce of one login and when it began, sealed together.
struct LoginState {
  std::string State, Nonce;
  // In Unix seconds, the unit of the lifetimes it is added to.
  int64_t IssuedAt = 0;
};

// A newline can separate the parts because state and nonce are Base64 text, which holds none.
// Unpack relies on this order.
std::string Pack(const LoginState& s) { return s.State + "\n" + s.Nonce + "\n" + std::to_string(s.IssuedAt); }

// Splits at the first and the last newline: "s\nn\n1700000000" gives state s, nonce n and that
// time. With a single newline both searches hit the same place, which means the time is missing.
Result<LoginState> Unpack(const std::string& text) {
  auto nl = text.find('\n');
  if (nl == std::string::npos) return Fail(NewError("cookie state has no nonce"));
  auto at = text.rfind('\n');
  if (at == nl) return Fail(NewError("cookie state has no start time"));
  LoginState st{text.substr(0, nl), text.substr(nl + 1, at - nl - 1)};
  std::string_view when = std::string_view(text).substr(at + 1);
  auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), st.IssuedAt);
  // The number must fill the whole rest: "12x" stops at the x and is refused, and so is an empty
  // rest.
  if (ec != std::errc() || end != when.data() + when.size()) return Fail(NewError("cookie state has no start time"));
  return st;
}

// Keeps the message as it is and adds ErrLoginRefused beside the original error, so callers can
// test for either.
Error Refused(const Error& err) { return WrapWithText(err.Message(), {err, ErrLoginRefused()}); }

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The longest sealed state a cookie keeps: a state, a nonce and a time sealed are 140 characters.
constexpr size_t kMaxSealedChars = 256;

// Whether a cookie's piece has the form of a state this service seals.
bool SealedForm(std::string_view piece) {
  // Checks length and alphabet only; whether a piece opens is for StateSealer::Open to say. The
  // usual length comes from 32 + 1 + 32 + 1 + 10 = 76 characters of packed text, 104 bytes with
  // nonce and tag, and so 140 in Base64. A longer state or nonce must still fit under the limit,
  // or its piece would fail this test.
  return !piece.empty() && piece.size() <= kMaxSealedChars &&
         piece.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string_view::npos;
}

// The sealed cookie's state against the query's, as the client read it from the callback's
// address: still URL-escaped, or decoded as a URL parser gives it (a state is Base64, whose "+" a
// second unescaping would turn into a blank; no escaped form equals a state, which holds no "%").
// The cookie may keep the states of the browser's last few logins: the one the query names is
// taken. The nonce issued with it. A state that holds is spent here, before the provider is
// asked: it serves one callback only. Every failure is a refused login.
Result<std::string> CheckState(const StateSealer& sealer, SpentStates& spent, int64_t lifetime, int64_t now,
                               const std::string& cookie, const std::string& query) {
  auto q = http::Unescape(query, true);
  // st is the login the query names. newest is the first piece that opens, kept to tell a mismatch
  // from an unreadable cookie and to name the wanted state in the error.
  std::optional<LoginState> st, newest;
  Error unread;
  for (std::string_view sealed : http::KeptValues(cookie, kStatesKept)) {
    auto opened = sealer.Open(sealed);
    if (!opened) {
      // One unreadable piece must not block the others, for instance one sealed under an earlier
      // key. The first such error is kept and reported only if no piece can be read.
      if (!unread) unread = opened.error();
      continue;
    }
    auto one = Unpack(*opened);
    if (!one) {
      if (!unread) unread = one.error();
      continue;
    }
    if (!newest) newest = *one;
    // Covers both forms of the query. For the state "ab+c", an escaped "ab%2Bc" matches after
    // unescaping; an already decoded "ab+c" would unescape to "ab c" and matches by the direct
    // comparison.
    if ((q && *q == one->State) || query == one->State) {
      st = std::move(*one);
      break;
    }
  }
  if (!newest) return Fail(Refused(unread));
  if (!q) return Fail(Refused(Errorf("failed to decode query state: {}", q.error())));
  if (!st) return Fail(Refused(Errorf("states mismatch: got {}, want {}", Quote(*q), Quote(newest->State))));
  // With a start at 1000 and a lifetime of 300, the state serves up to 1299 and is refused from
  // 1300.
  const int64_t expiresAt = st->IssuedAt + lifetime;
  if (now >= expiresAt) return Fail(Refused(NewError("login state expired")));
  // Comes last, so a state that fails an earlier check is not recorded. Once spent it stays spent:
  // if the exchange fails afterwards, the user has to start a new login. The expiry goes along so
  // that the record can be dropped when the check above would refuse the state anyway.
  if (!spent.Spend(st->State, expiresAt, now)) return Fail(Refused(NewError("login state already used")));
  return st->Nonce;
}

// Accepts null, so the result of At can be passed straight in: a missing member and one that is no
// text both give an empty string.
std::string Str(const boost::json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Follows object keys downwards: in {"a":{"b":1}} the path a, b leads to 1, while a, c gives null.
// Lists are not entered, so callers loop over them. The result points into v and is valid only as
// long as v lives unchanged.
const boost::json::value* At(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const boost::json::value* cur = &v;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->as_object().find(key);
    if (it == cur->as_object().end()) return nullptr;
    cur = &it->value();
  }
  return cur;
}

}  // namespace

const Error& ErrLoginRefused() {
  static const Error& e = *new Error(NewError("login refused"));
  return e;
}

// Checks and records under one lock, so of two callbacks arriving together with the same state
// just one gets true.
bool SpentStates::Spend(const std::string& state, int64_t expiresAt, int64_t now) {
  std::lock_guard lock(mu_);
  // Expired entries are cleared only when the map has grown to the threshold, which then becomes
  // twice what is left and at least 1024: 100 remaining gives 1024, 3000 remaining gives 6000.
  // This spreads the cost of the full pass over many logins.
  if (spent_.size() >= nextSweep_) {
    // Drops an entry at the same second from which CheckState refuses its state, so forgetting it
    // does not make the state usable again.
    std::erase_if(spent_, [now](const auto& kv) { return kv.second <= now; });
    nextSweep_ = std::max<size_t>(1024, spent_.size() * 2);
  }
  // Leaves an existing entry untouched and reports it through fresh, so a repeated state keeps its
  // first expiry.
  auto [it, fresh] = spent_.try_emplace(state, expiresAt);
  if (!fresh && it->second <= now) {
    // Gone by its time already: a state is drawn afresh for every login, so it is not this one.
    it->second = expiresAt;
    return true;
  }
  return fresh;
}

// 24 bytes divide evenly into Base64 groups and give 32 characters without "=" padding. The same
// text serves as state, as nonce and as the sealer's key, so changing the length touches all
// three.
std::string NewRandomText() {
  unsigned char b[24];
  // Throws instead of going on, since a predictable state or key would void the checks built on
  // it.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  return encryption::Base64Encode(std::span<const uint8_t>(b, sizeof b));
}

// Adds a new login's sealed state to those the cookie carries, so logins begun in several tabs can
// each finish. CheckState reads with the same kStatesKept; if it read fewer than are kept here,
// older logins would fail.
std::string WithState(std::string_view cookie, std::string_view sealed) {
  return http::WithKeptValue(cookie, sealed, kStatesKept, SealedForm);
}

// The key is drawn per sealer and held in memory. A cookie opens only with the instance that
// sealed it, so logins under way at a restart have to begin again. The 32 characters are used as
// the key bytes directly, the length AES-256 takes.
StateSealer::StateSealer() : key_(NewRandomText()) {}

std::string StateSealer::Seal(std::string_view plain) const {
  encryption::AESGCM gcm(encryption::Bytes(key_.begin(), key_.end()));
  unsigned char nonce[encryption::AESGCM::kNonceSize];
  // GCM must not see the same nonce twice under one key, hence a fresh one for each call. It is
  // not the login's nonce.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("random source failed");
  auto sealed = gcm.Seal(std::span<const uint8_t>(nonce, sizeof nonce), encryption::AsBytes(plain));
  if (!sealed) throw std::runtime_error(sealed.error().Message());
  // The nonce goes in front in the clear because Open needs it to decrypt; Open cuts at the same
  // kNonceSize.
  encryption::Bytes all(nonce, nonce + sizeof nonce);
  all.insert(all.end(), sealed->begin(), sealed->end());
  return encryption::Base64Encode(all);
}

Result<std::string> StateSealer::Open(std::string_view sealed) const {
  auto raw = encryption::Base64Decode(sealed);
  if (!raw) return Fail(raw.error());
  // Guards the split below, as taking more bytes than a span holds is undefined. Exactly this size
  // would be an empty text, which Unpack then refuses.
  if (raw->size() < encryption::AESGCM::kNonceSize + encryption::AESGCM::kTagSize) {
    return Fail(NewError("sealed state is too short"));
  }
  encryption::AESGCM gcm(encryption::Bytes(key_.begin(), key_.end()));
  std::span<const uint8_t> all(raw->data(), raw->size());
  // GCM authenticates as well as decrypts: a changed byte or another key fails here, so a cookie
  // that opens holds what Seal was given.
  auto plain = gcm.Open(all.first(encryption::AESGCM::kNonceSize), all.subspan(encryption::AESGCM::kNonceSize));
  if (!plain) return Fail(plain.error());
  return std::string(plain->begin(), plain->end());
}

// ---- Okta ----

Result<std::shared_ptr<OktaAuthenticator>> OktaAuthenticator::New(const log::Logger& logger,
                                                                  const cloud::config::Config& cfg,
                                                                  ProviderOptions opts) {
  logger.Debug("init OktaAuthenticationService");
  const auto& auth = cfg.Auth();
  if (!auth.OktaLoginEnabled) {
    logger.WithField("enabled", false).Debug("OktaLogin is turned off");
    // A switched-off login is a success holding a null pointer, so callers must test the pointer
    // as well as the Result.
    return std::shared_ptr<OktaAuthenticator>();
  }
  const auto& client = ClientOf(opts);
  // Asks Okta while starting up: if the discovery document cannot be had, New fails and no
  // authenticator exists.
  auto endpoints = oidc::Discover(client, opts.Scheme + "://" + auth.OktaDomain + "/");
  if (!endpoints) return Fail(endpoints.error());
  std::shared_ptr<OktaAuthenticator> a(new OktaAuthenticator());
  a->client_ = &client;
  a->endpoints_ = *endpoints;
  a->config_ = oidc::OAuth2Config{.ClientID = auth.OktaClientID,
                                  .ClientSecret = auth.OktaClientSecret,
                                  .AuthURL = endpoints->AuthURL,
                                  .TokenURL = endpoints->TokenURL,
                                  .RedirectURL = ReplaceAll(cfg.App().BasePath + "/social_auth_success", "http://", "https://"),
                                  .Scopes = {"openid", "profile", "email"}};
  // Uses the issuer as the discovery document spells it. Creating the KeySource fetches nothing;
  // the keys are loaded when the first token is verified.
  a->verifier_ = std::make_unique<oidc::IDTokenVerifier>(std::make_shared<oidc::KeySource>(client, endpoints->JWKSURL),
                                                         endpoints->Issuer, auth.OktaClientID,
                                                         std::vector<std::string>{"RS256", "ES256"}, opts.UnixNow);
  // The same clock as the verifier's, so login states and tokens are measured against one time.
  a->now_ = opts.UnixNow ? opts.UnixNow : std::function<int64_t()>(UnixNow);
  return a;
}

// The state travels twice, sealed in the cookie and plain in the address, and CheckState later
// matches the two. The nonce goes to Okta, which returns it inside the signed ID token.
Result<model::OktaRedirectInfo> OktaAuthenticator::GenerateAuthURL(const Context&) const {
  LoginState st{NewRandomText(), NewRandomText(), now_()};
  return model::OktaRedirectInfo{sealer_.Seal(Pack(st)), config_.AuthCodeURL(st.State, {{"nonce", st.Nonce}})};
}

Result<model::AuthUserInfo> OktaAuthenticator::GetUserInfoFromOktaByCode(const Context& ctx,
                                                                          const model::OktaAuthCallbackParams& p) const {
  // Runs before any request to Okta, so a callback without a matching cookie costs no network
  // call.
  auto nonce = CheckState(sealer_, spent_, kOktaStateLifetimeSec, now_(), p.CookieState, p.QueryState);
  if (!nonce) return Fail(nonce.error());
  auto token = config_.Exchange(*client_, ctx, p.QueryCode);
  if (!token) {
    auto err = Errorf("failed to convert an authorization code into a token: {}", token.error());
    // Okta's refusal of the code is a refused login; Okta out of reach is not.
    return Fail(Is(token.error(), oidc::ErrGrantRefused()) ? Refused(err) : err);
  }
  if (!token->IDToken) return Fail(Refused(NewError("no id_token field in oauth2 token")));
  auto id = verifier_->Verify(*token->IDToken);
  if (!id) {
    // The cause stays in the text the log shows: a provider whose keys could not be had reads
    // apart from a token that does not hold. The client is told no more than before.
    auto err = Errorf("failed to verify ID Token: {}", id.error());
    return Fail(Is(id.error(), oidc::ErrKeySetUnavailable()) ? err : Refused(err));
  }
  // The state ties the callback to this browser, the nonce ties the token to this login: a validly
  // signed token issued for another login stops here.
  if (id->Nonce != *nonce) return Fail(Refused(NewError("failed to verify ID Token: nonce mismatch")));
  // The subject is the person at Okta; a token without one names nobody.
  if (TrimSpace(id->Subject).empty()) return Fail(Refused(NewError("failed to verify ID Token: no subject")));
  model::AuthUserInfo info;
  info.Email = id->Email;
  info.Name = id->Name;
  info.Locale = id->Locale;
  info.OktaID = id->Subject;
  info.LocalUserInfo = std::string();
  info.EmailVerified = id->EmailVerified;
  return info;
}

// ---- ReveDU ----

Result<std::shared_ptr<ReveDUAuthenticator>> ReveDUAuthenticator::New(const log::Logger& logger,
                                                                      const cloud::config::Config& cfg,
                                                                      ProviderOptions opts) {
  logger.Debug("init ReveDUAuthenticationService");
  const auto& auth = cfg.Auth();
  if (!auth.ReveDULoginEnabled) {
    logger.WithField("enabled", false).Debug("ReveDULogin is turned off");
    return std::shared_ptr<ReveDUAuthenticator>();
  }
  // The endpoints are put together from the domain without discovery, so New makes no network call
  // here and a wrong domain shows only at the first login.
  const std::string issuer = opts.Scheme + "://" + auth.ReveDUDomain;
  const std::string callback = cfg.App().BasePath + "/radu-vo/oidc/callback";
  // Unlike the Okta login, which rewrites the scheme, this refuses to start on a base path that is
  // not https.
  if (!callback.starts_with("https://")) {
    return Fail(Errorf("ReveDU authentication callback URL must start with \"https://\", got {}", Quote(callback)));
  }
  const auto& client = ClientOf(opts);
  std::shared_ptr<ReveDUAuthenticator> a(new ReveDUAuthenticator());
  a->client_ = &client;
  a->adminAPI_ = issuer + "/admin/api";
  a->config_ = oidc::OAuth2Config{.ClientID = auth.ReveDUClientID,
                                  .ClientSecret = auth.ReveDUClientSecret,
                                  .AuthURL = issuer + "/oidc/auth",
                                  .TokenURL = issuer + "/oidc/token",
                                  .RedirectURL = callback,
                                  .Scopes = {"openid"},
                                  .SecretInParams = true};
  a->verifier_ = std::make_unique<oidc::IDTokenVerifier>(std::make_shared<oidc::KeySource>(client, issuer + "/oidc/jwks"),
                                                         issuer, auth.ReveDUClientID, std::vector<std::string>{"RS256"},
                                                         opts.UnixNow);
  a->now_ = opts.UnixNow ? opts.UnixNow : std::function<int64_t()>(UnixNow);
  return a;
}

Result<model::OIDCRedirectInfo> ReveDUAuthenticator::GetAuthRedirectURL() const {
  LoginState st{NewRandomText(), NewRandomText(), now_()};
  // response_mode "fragment" has the provider put the code and state behind "#". Browsers do not
  // send that part to the server, so the page has to read it and pass the values on.
  return model::OIDCRedirectInfo{sealer_.Seal(Pack(st)),
                                 config_.AuthCodeURL(st.State, {{"nonce", st.Nonce}, {"response_mode", "fragment"}})};
}

// Returns the answer's "data" member as JSON text, which callers parse again. Transport errors,
// statuses other than 200 and errors reported inside the answer all come back as failures.
Result<std::string> ReveDUAuthenticator::graphQL(const std::string& accessToken, const std::string& query,
                                                 const std::string& variablesJSON) const {
  boost::json::object body;
  body["query"] = query;
  boost::system::error_code ec;
  // No variables are sent as JSON null; otherwise the text is parsed, so that it goes into the
  // body as an object and not as a quoted string.
  body["variables"] = variablesJSON.empty() ? boost::json::value(nullptr) : boostjson::Parse(variablesJSON, ec);
  httpclient::Request req;
  req.method = "POST";
  req.url = adminAPI_;
  req.max_body_bytes = oidc::kMaxAnswerBytes;
  req.body = boost::json::serialize(body);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + accessToken);
  auto resp = client_->Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(Errorf("non-200 OK status code: {} body: {}", resp->status_code, resp->body));
  auto v = boostjson::Parse(resp->body, ec);
  if (ec || !v.is_object()) return Fail(Errorf("failed to decode graphql answer: {}", ec ? ec.message() : "not an object"));
  // GraphQL can report errors in an answer with status 200, so the body has to be looked at too.
  // Only the first message is passed on, and an empty list counts as success.
  if (auto* errs = At(v, {"errors"}); errs && errs->is_array() && !errs->as_array().empty()) {
    return Fail(NewError(Str(At(errs->as_array()[0], {"message"}))));
  }
  auto* data = At(v, {"data"});
  // Concerns a missing member only. "data": null passes and returns the text "null", in which the
  // callers then find no member.
  if (!data) return Fail(NewError("graphql answer without data"));
  return boost::json::serialize(*data);
}

Result<model::ReveDUUserInfo> ReveDUAuthenticator::GetUserInfoFromReveDUByCode(const Context& ctx,
                                                                                const ReveDUCallbackParams& p) const {
  auto nonce = CheckState(sealer_, spent_, kReveDUStateLifetimeSec, now_(), p.CookieState, p.QueryState);
  if (!nonce) return Fail(nonce.error());
  auto token = config_.Exchange(*client_, ctx, p.Code);
  if (!token) {
    auto err = Errorf("failed to exchange code for access token: {}", token.error());
    // Only the provider's own 4xx refusal marks the login as refused; an unreachable provider or a
    // 5xx stays a plain failure.
    return Fail(Is(token.error(), oidc::ErrGrantRefused()) ? Refused(err) : err);
  }
  if (!token->IDToken) return Fail(Refused(NewError("no id_token field in oauth2 token")));
  auto id = verifier_->Verify(*token->IDToken);
  if (!id) {
    auto err = Errorf("failed to verify id_token: {}", id.error());
    // Missing keys say nothing about the token, so that case is not marked as a refused login.
    return Fail(Is(id.error(), oidc::ErrKeySetUnavailable()) ? err : Refused(err));
  }
  if (id->Nonce != *nonce) return Fail(Refused(NewError("failed to verify id_token: nonce mismatch")));
  // Has to pass before the access token is used for the queries below: the ID token's signature
  // covers its hash, not the token itself.
  if (auto err = oidc::VerifyAccessToken(*id, token->AccessToken); err) {
    return Fail(Refused(Errorf("failed to verify access token by hash: {}", err)));
  }
  auto profile = graphQL(token->AccessToken, "{authenticatedUser{id,name,locale,email,phone,type}}", "");
  // Not marked as refused, because the login itself has held by now and only the profile could not
  // be read.
  if (!profile) return Fail(Errorf("failed to send GQL request: {}", profile.error()));
  boost::system::error_code ec;
  auto pv = boostjson::Parse(*profile, ec);
  // user points into pv, so pv has to stay in scope for as long as the fields are read.
  const boost::json::value* user = ec ? nullptr : At(pv, {"authenticatedUser"});
  model::ReveDUUserInfo out;
  if (user) {
    out.UserInfo.Email = Str(At(*user, {"email"}));
    out.UserInfo.Name = Str(At(*user, {"name"}));
    out.UserInfo.Locale = Str(At(*user, {"locale"}));
    out.UserInfo.ReveDUID = Str(At(*user, {"id"}));
    out.PhoneNumber = Str(At(*user, {"phone"}));
    out.CondoUserType = Str(At(*user, {"type"}));
  }
  out.UserInfo.LocalUserInfo = std::string();
  // Only a resident whose callback names a ResidentID gets the second query. An absent id skips it
  // and leaves the condo fields unset, while an id that is present but empty is an error.
  if (out.CondoUserType == "resident" && p.ResidentID) {
    if (p.ResidentID->empty()) return Fail(Errorf("failed to get resident info: {}", NewError("residentID is empty")));
    boost::json::object vars;
    // The id is sent as a variable and not pasted into the query text, so quotes or braces in it
    // cannot alter the query.
    vars["residentId"] = *p.ResidentID;
    auto resident = graphQL(token->AccessToken,
                            "query($residentId:ID!){Resident(where: {id: $residentId}){unitName,address,"
                            "isVerifiedByManagingCompany,property{map{sections{name,floors{units{label}}}}}}}",
                            boost::json::serialize(vars));
    if (!resident) return Fail(Errorf("failed to get resident info: {}", resident.error()));
    auto rv = boostjson::Parse(*resident, ec);
    const boost::json::value* r = ec ? nullptr : At(rv, {"Resident"});
    if (r) {
      out.CondoAddress = Str(At(*r, {"address"}));
      auto* verified = At(*r, {"isVerifiedByManagingCompany"});
      // Only a JSON true counts. A missing member, null or the text "true" leaves the resident
      // unverified.
      out.CondoVerified = verified && verified->is_bool() && verified->as_bool();
      const std::string unit = Str(At(*r, {"unitName"}));
      // The answer names the unit but not its section, so the section is found by searching the
      // building's map. Any level that is missing or of another type is passed over and leaves the
      // section name empty.
      auto* sections = At(*r, {"property", "map", "sections"});
      if (sections && sections->is_array()) {
        for (const auto& s : sections->as_array()) {
          // Reset for each section, since a match on any floor decides for the section as a whole.
          // With unit "12", section A holding 10 and 11 and section B holding 12, the result is B.
          bool found = false;
          if (auto* floors = At(s, {"floors"}); floors && floors->is_array()) {
            for (const auto& f : floors->as_array()) {
              if (auto* units = At(f, {"units"}); units && units->is_array()) {
                for (const auto& u : units->as_array()) found = found || Str(At(u, {"label"})) == unit;
              }
            }
          }
          // The first matching section wins, so a label that occurs in several sections resolves
          // to the earliest in the list.
          if (found) {
            out.CondoSectionName = Str(At(s, {"name"}));
            break;
          }
        }
      }
    }
  }
  return out;
}

}  // namespace zc::services::auth
