/*
 * Turns the proof a social login hands over, either a token from a mobile app or a one-time code
 * from the web, into user details for Google, VK, Apple, Facebook and Azure. The mobile checks ask
 * the provider about the token, or redeem Apple's code, and compare the application it was issued
 * for with the configured or requested one before any identity is returned. The web readers
 * exchange the code together with this back end's client secret, then take the user from the
 * answer or from a follow-up request. Answers are read through small JSON helpers that give empty
 * values for missing or mistyped fields, so each caller decides which empty fields are fatal.
 * Signing keys for Apple and the Facebook app token are kept in the verifier between calls.
 */
#include "cloud/services/auth/social.h"

#include <boost/json.hpp>

#include "common/boostlib/json_parse.h"
#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"

namespace zc::services::auth {

namespace {

constexpr int64_t kAppleSecretLifetime = 15551999;  // 180 days less one second
// How long a fetched app token is reused, counted from the moment it was stored and not from any
// expiry in the answer.
constexpr auto kFbAppTokenLifetime = std::chrono::hours(24);

// Gives a reference, and both classes below keep its address, so a client set in the endpoints has
// to outlive them. The fallback follows no redirects, which keeps secrets and codes from being
// passed on to another address.
const httpclient::Client& ClientOf(const SocialEndpoints& e) {
  return e.Client ? *e.Client : httpclient::NoRedirectHTTPClient();
}

// The pointer leads into v and is good only while v lives unchanged. A missing key and a v that is
// no object both give nullptr, while a key holding JSON null gives a valid pointer; that is why
// callers also test is_null() on "error".
const boost::json::value* At(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? nullptr : &it->value();
}
// A value of another type reads as "", just like a missing one: a numeric 42 is not converted
// here, as it is in IDText.
std::string Str(const boost::json::value& v, std::string_view key) {
  auto* x = At(v, key);
  return x && x->is_string() ? std::string(x->as_string()) : std::string();
}
// A number or a text of digits, as decimal text ("" when neither).
std::string IDText(const boost::json::value& v, std::string_view key) {
  auto* x = At(v, key);
  if (!x) return {};
  if (x->is_int64()) return std::to_string(x->as_int64());
  // The parser stores a whole number above 9223372036854775807 as unsigned, so large ids need this
  // second case. A fractional number such as 1.5 matches no case and gives "".
  if (x->is_uint64()) return std::to_string(x->as_uint64());
  if (x->is_string()) return std::string(x->as_string());
  return {};
}
// Accepts the boolean true and the exact text "true", since providers send flags in both forms.
// The number 1 and the text "True" count as false.
bool Truthy(const boost::json::value& v, std::string_view key) {
  auto* x = At(v, key);
  return x && ((x->is_bool() && x->as_bool()) || (x->is_string() && x->as_string() == "true"));
}

// Serves both as the query part of a URL and as the body of a form POST. The values are passed
// raw, and encoding them beforehand would encode them twice.
std::string Query(const std::map<std::string, std::string>& values) { return oidc::EncodeForm(values); }

// GET url and the answer's JSON, with the shared client's error forms.
Result<boost::json::value> GetJSON(const httpclient::Client& client, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.max_body_bytes = oidc::kMaxAnswerBytes;
  boost::json::value out;
  Error err = httpclient::DoHTTPJsonWithClient(client, req, [&](std::string_view body) -> Error {
    boost::system::error_code ec;
    out = boostjson::Parse(body, ec);
    if (ec) return NewError(ec.message());
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<boost::json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boostjson::Parse(text, ec);
  if (ec) return Fail(NewError(ec.message()));
  return v;
}

}  // namespace

// Rebuilds a multi-line PEM from a setting in which the text u000A stands where lines break:
// "Au000ABu000AC" becomes A, B and C on three lines. A setting without that marker gives an empty
// key, even if it holds real line breaks.
std::string PrepareApplePrivateKey(std::string_view setting) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at = setting.find("u000A"); at != std::string_view::npos; at = setting.find("u000A", start)) {
    pieces.emplace_back(setting.substr(start, at - start));
    // Skips the five characters of the marker, so the next search starts at the text behind it.
    start = at + 5;
  }
  pieces.emplace_back(setting.substr(start));
  if (pieces.size() < 2) return {};
  std::string key;
  // At most six pieces are joined and later ones are dropped, so a key spread over more lines
  // would come out cut short.
  for (size_t i = 0; i < pieces.size() && i < 6; ++i) key += (i ? "\n" : "") + pieces[i];
  return key;
}

// Builds the signed JWT that Apple takes in place of a fixed client secret: the team is the
// issuer, the app is the subject, and "kid" tells Apple which registered key checks the signature.
// The pem has to be an elliptic-curve key fit for ES256, and now is in Unix seconds.
Result<std::string> GenerateAppleClientSecret(std::string_view pem, std::string_view teamID, std::string_view clientID,
                                              std::string_view keyID, std::string_view audience, int64_t now) {
  auto key = jwt::ParsePrivateKeyPEM(pem);
  if (!key) return Fail(key.error());
  boost::json::object claims;
  claims["iss"] = teamID;
  claims["sub"] = clientID;
  claims["aud"] = audience;
  claims["iat"] = now;
  // With now = 1000 the secret expires at 15552999.
  claims["exp"] = now + kAppleSecretLifetime;
  boost::json::object header;
  header["alg"] = "ES256";
  header["kid"] = keyID;
  header["typ"] = "JWT";
  return jwt::SignJWS(boost::json::serialize(header), boost::json::serialize(claims), *key, "ES256");
}

TokenVerifier::TokenVerifier(const cloud::config::Config& cfg, SocialEndpoints endpoints)
    : ep_(std::move(endpoints)), client_(&ClientOf(ep_)) {
  // The settings are copied at construction, so a later change to cfg does not reach this object.
  const auto& a = cfg.Auth();
  googleIOSClientID_ = a.GoogleIOSClientID;
  googleAndroidClientID_ = a.GoogleAndroidClientID;
  vkClientSecret_ = a.VKWebClientSecret;
  vkAppToken_ = a.VKAppToken;
  appleTeamID_ = cfg.Notifications().APNSTeamID;
  appleKeyID_ = a.AppleKeyID;
  applePrivateKey_ = PrepareApplePrivateKey(a.ApplePrivateKey);
  appleRedirectURI_ = cfg.App().BasePath + "/api/v3/zc-backend/social_auth_success";
  fbAppID_ = a.FacebookWebClientID;
  fbAppSecret_ = a.FacebookWebClientSecret;
  // One key source is shared by the verifiers that VerifyAppleAccessToken builds per call, so they
  // need not each start with their own set of keys.
  appleKeys_ = std::make_shared<oidc::KeySource>(*client_, ep_.AppleID + "/auth/keys");
}

// Unix seconds, from the endpoints' own clock when one is set. Apple's client secret and the ID
// token check both use it, so the two agree on the time.
int64_t TokenVerifier::Now() const {
  if (ep_.UnixNow) return ep_.UnixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sends whichever of the two tokens the app supplied and lets Google describe it. The result
// counts only if the token was issued to one of the two mobile client ids.
Result<GoogleTokenInfo> TokenVerifier::VerifyGoogleIDToken(const model::GoogleLoginMobileParams& p) const {
  std::map<std::string, std::string> q;
  if (!p.IDToken.empty()) q["id_token"] = p.IDToken;
  if (!p.AccessToken.empty()) q["access_token"] = p.AccessToken;
  auto v = GetJSON(*client_, ep_.GoogleAPI + "/oauth2/v2/tokeninfo?" + Query(q));
  if (!v) return Fail(v.error());
  GoogleTokenInfo info{Str(*v, "audience"), Str(*v, "issued_to"), Str(*v, "user_id"), Str(*v, "email"),
                       Str(*v, "scope"), Truthy(*v, "verified_email"), 0};
  // ExpiresIn stays 0 when the field is missing or is not a whole number.
  if (auto* e = At(*v, "expires_in"); e && e->is_int64()) info.ExpiresIn = e->as_int64();
  // The empty audience is refused first because a client id left unset is also empty, and the two
  // would otherwise compare as equal.
  if (info.Audience.empty() || (info.Audience != googleIOSClientID_ && info.Audience != googleAndroidClientID_)) {
    return Fail(NewError("token.Audience not equal to our google ios or android app client id"));
  }
  return info;
}

Result<model::AuthUserInfo> TokenVerifier::VerifyVkAccessToken(const model::VKLoginMobileParams& p) const {
  // The app token and client secret identify this back end; the user's token is the one being
  // examined.
  auto v = GetJSON(*client_, ep_.VKAPI + "/method/secure.checkToken?" +
                                 Query({{"v", "5.62"},
                                        {"access_token", vkAppToken_},
                                        {"client_secret", vkClientSecret_},
                                        {"token", p.AccessToken}}));
  if (!v) return Fail(v.error());
  auto* err = At(*v, "error");
  auto* resp = At(*v, "response");
  // Only a check that says success 1 counts.
  if ((err && !err->is_null()) || !resp || IDText(*resp, "success") != "1") {
    return Fail(NewError("error.access.token.invalid"));
  }
  model::AuthUserInfo info;
  info.Email = p.Email;  // the client's word only: it never selects an existing account
  info.Locale = p.Locale;
  // The id comes from VK's answer, not from the client's parameters, so it belongs to the token
  // that was checked.
  info.VkID = IDText(*resp, "user_id");
  return info;
}

// Redeems the app's one-time code at Apple and takes the user from the ID token in the answer. The
// same BundleID is the subject of the secret, the client_id of the request and the audience
// expected in the ID token, so all three have to change together.
Result<model::AuthUserInfo> TokenVerifier::VerifyAppleAccessToken(const Context& ctx,
                                                                  const model::AppleLoginMobileParams& p) const {
  auto secret = GenerateAppleClientSecret(applePrivateKey_, appleTeamID_, p.BundleID, appleKeyID_, ep_.AppleID, Now());
  if (!secret) return Fail(secret.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = ep_.AppleID + "/auth/token";
  req.ctx = ctx;
  req.max_body_bytes = oidc::kMaxAnswerBytes;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = Query({{"client_id", p.BundleID},
                    {"client_secret", *secret},
                    {"code", p.Code},
                    {"grant_type", "authorization_code"},
                    {"redirect_uri", appleRedirectURI_}});
  auto resp = client_->Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(Errorf("Apple: {}", resp->body));
  auto v = ParseJSON(resp->body);
  // An answer that is not JSON or lacks the field gives an empty text, which is left for Verify to
  // judge instead of having an error of its own.
  std::string idToken = v ? Str(*v, "id_token") : "";
  // The ID token must be Apple's, for this app, and current.
  oidc::IDTokenVerifier verifier(appleKeys_, ep_.AppleID, p.BundleID, {"RS256", "ES256"}, [this] { return Now(); });
  auto id = verifier.Verify(idToken);
  if (!id) return Fail(id.error());
  model::AuthUserInfo info;
  info.Locale = p.Locale;
  info.Email = id->Email;
  if (!id->Subject.empty()) info.AppleID = id->Subject;
  info.EmailVerified = id->EmailVerified;
  return info;
}

// Returns the cached app token while it is at most 24 hours old and otherwise fetches a new one.
// Age is measured on the steady clock, so setting the system time neither prolongs nor shortens
// it.
Result<std::string> TokenVerifier::FbAppAccessToken() const {
  {
    std::lock_guard lock(fbLock_);
    if (!fbAppAccessToken_.empty() && std::chrono::steady_clock::now() - fbAppAccessTokenRefreshed_ <= kFbAppTokenLifetime) {
      return fbAppAccessToken_;
    }
  }
  // This lock is held during the request, so callers arriving meanwhile wait. The age is tested
  // again under it, because another thread may have stored a new token since the first test.
  std::lock_guard lock(fbLock_);
  if (!fbAppAccessToken_.empty() && std::chrono::steady_clock::now() - fbAppAccessTokenRefreshed_ <= kFbAppTokenLifetime) {
    return fbAppAccessToken_;
  }
  auto v = GetJSON(*client_, ep_.FacebookGraph + "/v3.2/oauth/access_token?" +
                                 Query({{"client_id", fbAppID_},
                                        {"client_secret", fbAppSecret_},
                                        {"grant_type", "client_credentials"}}));
  if (!v) return Fail(v.error());
  // Returns before the cache is touched, so a failed refresh stores nothing and the next call
  // tries again.
  if (auto* e = At(*v, "error"); (e && !e->is_null()) || Str(*v, "access_token").empty()) {
    return Fail(NewError("error.fb.app.access.token.response"));
  }
  fbAppAccessToken_ = Str(*v, "access_token");
  fbAppAccessTokenRefreshed_ = std::chrono::steady_clock::now();
  return fbAppAccessToken_;
}

// Asks Facebook, with the app's own token, about the user's token. The app id is compared before
// validity, so a token of another application gets its own error even if it is still valid there.
Error TokenVerifier::verifyFbAccessToken(const std::string& appToken, const std::string& userToken) const {
  auto v = GetJSON(*client_, ep_.FacebookGraph + "/v3.2/debug_token?" +
                                 Query({{"input_token", userToken}, {"access_token", appToken}}));
  if (!v) return v.error();
  auto* data = At(*v, "data");
  if (!data) return NewError("error.fb.debug.access.token.invalid");
  if (auto* e = At(*data, "error"); e && !e->is_null()) return NewError("error.fb.debug.access.token.invalid");
  if (IDText(*data, "app_id") != fbAppID_) return NewError("error.fb.app.id.dont.match");
  if (!Truthy(*data, "is_valid")) return NewError("error.fb.access.token.invalid ");
  return {};
}

// Does not check which application the token belongs to; a caller has to have settled that
// already.
Result<model::AuthUserInfo> TokenVerifier::FbUserProfile(const std::string& token) const {
  auto v = GetJSON(*client_, ep_.FacebookGraph + "/v3.2/me?" + Query({{"access_token", token}, {"fields", "name,email"}}));
  if (!v) return Fail(v.error());
  std::string email = Str(*v, "email");
  // True for an empty text as well as one of blanks only, so both are refused. An accepted address
  // is passed on untrimmed.
  if (email.find_first_not_of(" \t\r\n") == std::string::npos) return Fail(NewError("email.not.provided"));
  model::AuthUserInfo info;
  info.Email = email;
  info.Name = Str(*v, "name");
  info.FacebookID = IDText(*v, "id");
  return info;
}

// The order matters: the profile is requested only after the token is known to belong to this app,
// since Facebook would also answer for a token issued to another one.
Result<model::AuthUserInfo> TokenVerifier::VerifyFbAccessToken(const model::FBLoginMobileParams& p) const {
  auto app = FbAppAccessToken();
  if (!app) return Fail(app.error());
  if (auto err = verifyFbAccessToken(*app, p.AccessToken); err) return Fail(err);
  return FbUserProfile(p.AccessToken);
}

// The initialisers read cfg_ and ep_ because the parameters have been moved from by then. Passing
// an existing verifier shares its cached Facebook app token; without one, a new verifier is made
// from the same settings.
CodeReader::CodeReader(cloud::config::Config cfg, log::Logger logger, SocialEndpoints endpoints,
                       std::shared_ptr<TokenVerifier> facebook)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), ep_(std::move(endpoints)), client_(&ClientOf(ep_)),
      fb_(facebook ? std::move(facebook) : std::make_shared<TokenVerifier>(cfg_, ep_)) {}

Result<model::AuthUserInfo> CodeReader::GetUserInfoFromVkByCode(const Context&, const std::string& code) const {
  const auto& a = cfg_.Auth();
  auto v = GetJSON(*client_, ep_.VKOAuth + "/access_token?" +
                                 Query({{"client_id", a.VKWebClientID},
                                        {"client_secret", a.VKWebClientSecret},
                                        {"redirect_uri", cfg_.App().BasePath + "/social_auth_success"},
                                        {"code", code}}));
  if (!v) return Fail(v.error());
  std::string email = Str(*v, "email");
  if (email.empty()) return Fail(NewError("email in VK is empty"));
  model::AuthUserInfo info;
  info.Email = email;
  // The address doubles as the display name, as no name is read from this answer.
  info.Name = email;
  info.VkID = IDText(*v, "user_id");
  return info;
}

// No debug_token check is needed here: the token is obtained directly with this app's id and
// secret, not handed in by a client.
Result<model::AuthUserInfo> CodeReader::GetUserInfoFromFacebookByCode(const Context&, const std::string& code) const {
  const auto& a = cfg_.Auth();
  auto v = GetJSON(*client_, ep_.FacebookGraph + "/v3.2/oauth/access_token?" +
                                 Query({{"client_id", a.FacebookWebClientID},
                                        {"client_secret", a.FacebookWebClientSecret},
                                        {"redirect_uri", cfg_.App().BasePath + "/social_auth_success"},
                                        {"code", code}}));
  if (!v) return Fail(v.error());
  if (auto* e = At(*v, "error"); e && !e->is_null()) return Fail(NewError("error.fb.app.access.token.response"));
  return fb_->FbUserProfile(Str(*v, "access_token"));
}

Result<model::AuthAzureUserInfo> CodeReader::GetUserInfoFromAzureByCode(const Context& ctx,
                                                                        const std::string& code) const {
  const auto& a = cfg_.Auth();
  const std::string endpoint = ep_.MicrosoftLogin + "/" + a.AzureTenantID + "/oauth2/v2.0/token";
  const std::string redirect = cfg_.App().BasePath + "/social_auth_success";
  // The code and the client secret are left out of the logged fields on purpose of secrecy; a
  // field added here ends up in the log.
  logger_.WithFields({{"endpoint", endpoint}, {"client_id", a.AzureClientID}, {"redirect_uri", redirect},
                      {"scope", "openid"}, {"grant_type", "authorization_code"}})
      .Debug("Azure token request parameters form");
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.ctx = ctx;
  req.max_body_bytes = oidc::kMaxAnswerBytes;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = Query({{"code", code},
                    {"client_id", a.AzureClientID},
                    {"redirect_uri", redirect},
                    {"client_secret", a.AzureSecret},
                    {"scope", "openid"},
                    {"grant_type", "authorization_code"}});
  auto resp = client_->Do(req);
  if (!resp) return Fail(resp.error());
  logger_.WithField("status", resp->status_code).Debug("Azure response dump");
  if (resp->status_code != 200) {
    logger_.WithFields({{"status", resp->status_code}, {"body", resp->body}}).Error("error in response");
    return Fail(Errorf("error response code: {}, status: {} {}", resp->status_code, resp->status_code,
                       http::StatusText(resp->status_code)));
  }
  auto v = ParseJSON(resp->body);
  if (!v) {
    logger_.WithError(v.error()).Error("failed decoding response body");
    return Fail(v.error());
  }
  std::string access = Str(*v, "access_token");
  if (access.empty()) {
    logger_.Error("access token not found");
    return Fail(NewError("access token not found"));
  }
  logger_.Debug("Access token from Azure");
  // A token whose payload cannot be decoded or parsed is no error: the details come back empty, so
  // the caller has to check the fields it relies on.
  model::AuthAzureUserInfo info;
  // The token comes straight from Microsoft over a checked connection in exchange for this
  // client's secret; its claims are read as they stand.
  if (auto payload = jwt::UnverifiedPayload(access); payload) {
    if (auto claims = ParseJSON(*payload); claims) {
      info.Name = Str(*claims, "name");
      info.Email = Str(*claims, "email");
      info.GivenName = Str(*claims, "given_name");
      info.FamilyName = Str(*claims, "family_name");
      info.UniqueName = Str(*claims, "unique_name");
      info.EmailVerified = Truthy(*claims, "email_verified") || Truthy(*claims, "xms_edov");
    }
  }
  logger_.Debug("User info from Azure access token");
  return info;
}

// Checks the token's owner application first and only then fetches the profile. On a failure
// before the profile is parsed, the returned details are still empty, so the error has to be
// looked at first.
std::pair<model::AuthUserInfo, Error> GetUserInfoByGoogleToken(const cloud::config::Config& cfg,
                                                               const std::string& accessToken,
                                                               const SocialEndpoints& endpoints) {
  model::AuthUserInfo info;
  const auto& client = ClientOf(endpoints);
  // The token must have been issued to this back end's web client, not to another application.
  auto ti = GetJSON(client, endpoints.GoogleAPI + "/oauth2/v2/tokeninfo?" + Query({{"access_token", accessToken}}));
  if (!ti) return {info, ti.error()};
  const std::string web = cfg.Auth().GoogleWebClientID;
  std::string aud = Str(*ti, "audience"), azp = Str(*ti, "issued_to");
  // One match is enough, in either the audience or the issued_to field. An unset web client id
  // refuses everything, as it would otherwise equal a field missing from the answer.
  if (web.empty() || (aud != web && azp != web)) {
    return {info, NewError("token.Audience not equal to our google web app client id")};
  }
  httpclient::Request req;
  req.url = endpoints.GoogleAPI + "/oauth2/v2/userinfo";
  req.max_body_bytes = oidc::kMaxAnswerBytes;
  req.header.Set("Authorization", "Bearer " + accessToken);
  Error err = httpclient::DoHTTPJsonWithClient(client, req, [&](std::string_view body) -> Error {
    auto v = ParseJSON(body);
    if (!v) return v.error();
    // Numeric and text ids both end up as text, and GoogleID is left untouched when the answer has
    // none.
    if (auto id = IDText(*v, "id"); !id.empty()) info.GoogleID = id;
    info.Email = Str(*v, "email");
    info.Name = Str(*v, "name");
    info.Gender = Str(*v, "gender");
    info.Locale = Str(*v, "locale");
    info.EmailVerified = Truthy(*v, "verified_email") || Truthy(*v, "email_verified");
    return {};
  });
  return {info, err};
}

}  // namespace zc::services::auth
