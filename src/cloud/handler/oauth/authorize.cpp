// The authorization endpoint: the client's request checked and parked under a fresh session key
// (the cookie "oauth_session"), the sign-in page with its CSRF token, and the form that signs the
// person in and sends the browser back to the client with a single-use code bound to PKCE.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/service.h"
#include "cloud/handler/oauth/server.h"
#include "cloud/model/audit.h"
#include "cloud/model/auth/oauth.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/http/clientip.h"
#include "common/http/cookies.h"
#include "common/html.h"
#include "common/unavailable.h"

namespace zc::oauth {

namespace {

// Longest text of one request parameter that is parked or echoed.
constexpr size_t kMaxParamBytes = 2048;

// Nothing of the server's pages may be framed, cached, or read by other origins' scripts.
void SetPageHeaders(http::ResponseWriter& w) {
  // Both callers run this before WriteHeader, because headers have to be in place when the status
  // line goes out.
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  // The sign-in page holds a CSRF token signed for one session key. A cached copy shown after a
  // new cookie was set would post a token that no longer matches, and authorizePOST would answer
  // 403.
  h.Set("Cache-Control", "no-store");
  h.Set("Pragma", "no-cache");
  h.Set("X-Frame-Options", "DENY");
  // The page loads no script, image or font, so default-src is 'none'; the inline style block of
  // LoginPage is the one thing that needs an exception. base-uri and frame-ancestors do not fall
  // back to default-src and so are stated. form-action does not fall back either, which is why the
  // sign-in form can still post under this policy.
  h.Set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  // The address of the sign-in page carries the state and the code challenge in its query; without
  // this header, following the Cancel link could pass parts of that address on as the referrer.
  h.Set("Referrer-Policy", "no-referrer");
}

// Builds the whole page as one string. Each value from outside is escaped before it enters the
// markup, and a cancel address that SafeLinkURL turns down is replaced by "#", so the link then
// leads nowhere.
std::string LoginPage(std::string_view clientName, std::string_view csrf, std::string_view cancelURL) {
  // The subtitle is itself markup and goes into the page unescaped, so the client's name must be
  // escaped here. A client without a name gets the neutral sentence instead of an empty bold
  // element.
  std::string subtitle = clientName.empty()
                             ? std::string("Sign in with your ZarnexReroz account.")
                             : fmt::format("<strong>{}</strong> is requesting access to your account.",
                                           HTMLEscape(clientName));
  // This is a format string: literal braces in the CSS are doubled, and a single one added there
  // would be read as a placeholder. The three placeholders are filled by position: subtitle, CSRF
  // token, cancel address.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in – ZarnexReroz</title>
<style>
body {{ font-family: system-ui, sans-serif; background: #f3f4f6; margin: 0; display: flex; min-height: 100vh; align-items: center; justify-content: center; }}
.card {{ background: #fff; border-radius: 8px; box-shadow: 0 2px 12px rgba(0,0,0,.12); padding: 32px; width: 100%; max-width: 360px; box-sizing: border-box; }}
h1 {{ font-size: 22px; margin: 0 0 8px; }}
p {{ color: #4b5563; margin: 0 0 24px; }}
label {{ display: block; font-size: 14px; margin: 12px 0 4px; }}
input[type=text], input[type=password] {{ width: 100%; padding: 8px; box-sizing: border-box; border: 1px solid #d1d5db; border-radius: 4px; }}
button {{ margin-top: 20px; width: 100%; padding: 10px; border: 0; border-radius: 4px; background: #2563eb; color: #fff; font-size: 15px; }}
.cancel {{ display: block; text-align: center; margin-top: 16px; color: #6b7280; }}
</style>
</head>
<body>
<div class="card">
<h1>Sign in to continue</h1>
<p>{}</p>
<form method="POST" action="/oauth/authorize/login">
<input type="hidden" name="csrf_token" value="{}">
<label for="email">Login</label>
<input type="text" id="email" name="email" required autofocus autocomplete="username">
<label for="password">Password</label>
<input type="password" id="password" name="password" required autocomplete="current-password">
<button type="submit">Sign in</button>
</form>
<a class="cancel" href="{}">Cancel</a>
</div>
</body>
</html>
)",
                     subtitle, HTMLEscape(csrf), HTMLEscape(SafeLinkURL(cancelURL) ? cancelURL : "#"));
}

// The limit holds for each value by itself and counts bytes, not characters: three values of 2048
// bytes pass, while one of 2049 fails whatever the others are.
bool TooLong(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (v.size() > kMaxParamBytes) return true;
  }
  return false;
}

}  // namespace

// For failures answered on the server's own page instead of at the client, above all those found
// before the redirect address is known to be registered. The message is escaped, so callers pass
// plain text.
void Server::renderErrorPage(http::ResponseWriter& w, int status, std::string_view message) const {
  SetPageHeaders(w);
  w.WriteHeader(status);
  (void)w.Write(fmt::format("<!DOCTYPE html><html><body><h1>Authorization Error</h1><p>{}</p></body></html>",
                            HTMLEscape(message)));
}

// Does not check uri itself: callers must pass an address already matched against the client's
// registered ones. authorizeGET calls it only after that match, and authorizePOST uses the address
// that was parked after it.
void Server::redirectError(http::ResponseWriter& w, std::string_view uri, std::string_view state,
                           std::string_view error, std::string_view description) const {
  w.Header().Set("Location", BuildRedirectURL(uri, {.State = state, .Error = error, .Description = description}));
  w.Header().Set("Cache-Control", "no-store");
  // With a 302 browsers follow by GET even after a form post. A 307 would make them send the
  // posted form, password included, on to the client.
  w.WriteHeader(http::StatusFound);
}

// On false the redirect has already been written, so the caller must return without writing
// anything more. The first failing check decides the answer: a request lacking both the challenge
// and the state is told about the challenge only.
bool Server::validateAuthorizeRequest(http::ResponseWriter& w, model::DBContext& ctx, std::string_view redirectURI,
                                      std::string_view state, std::string_view responseType,
                                      std::string_view challenge, std::string_view method) const {
  const log::Logger& log = ctx.Log();
  if (responseType != "code") {
    log.WithField("response_type", std::string(responseType)).Debug("oauth authorize: rejected — unsupported response_type");
    redirectError(w, redirectURI, state, "unsupported_response_type", "only response_type=code is supported");
    return false;
  }
  if (challenge.empty()) {
    log.Debug("oauth authorize: rejected — code_challenge missing");
    redirectError(w, redirectURI, state, "invalid_request", "code_challenge is required (PKCE S256)");
    return false;
  }
  // The comparison is exact, so "s256" is refused. So is a request that leaves the method out,
  // which RFC 7636 would read as "plain".
  if (method != "S256") {
    log.WithField("code_challenge_method", std::string(method))
        .Debug("oauth authorize: rejected — unsupported code_challenge_method");
    redirectError(w, redirectURI, state, "invalid_request", "only code_challenge_method=S256 is supported");
    return false;
  }
  // OAuth 2.0 only recommends state, but this server insists on it. The error redirect here
  // necessarily has no state to give back.
  if (state.empty()) {
    log.Debug("oauth authorize: rejected — state is required");
    redirectError(w, redirectURI, state, "invalid_request", "state is required");
    return false;
  }
  return true;
}

// Checks run from the client to its redirect address, then the protocol parameters, their lengths
// and the rate. Only when all pass is a request parked and a cookie set, so a refused request
// leaves no session behind.
void Server::authorizeGET(http::ResponseWriter& w, http::Request& r) {
  auto dbctx = newContext(r);
  const log::Logger& log = dbctx->Log();
  const http::Values& q = r.Query();
  const std::string clientID(q.Get("client_id")), redirectURI(q.Get("redirect_uri")),
      responseType(q.Get("response_type")), challenge(q.Get("code_challenge")),
      method(q.Get("code_challenge_method")), state(q.Get("state")), scope(q.Get("scope"));
  log.WithFields({{"client_id", clientID},
                  {"redirect_uri", redirectURI},
                  {"response_type", responseType},
                  {"code_challenge_method", method},
                  {"scope", scope},
                  {"has_state", !state.empty()},
                  {"has_code_challenge", !challenge.empty()},
                  {"remote_addr", r.remote_addr}})
      .Debug("oauth authorize: GET request received");
  // Without both values there is no address that could be checked against a client, so the answer
  // is a page and not a redirect.
  if (clientID.empty() || redirectURI.empty()) {
    log.WithFields({{"client_id_empty", clientID.empty()}, {"redirect_uri_empty", redirectURI.empty()}})
        .Debug("oauth authorize: rejected — missing client_id or redirect_uri");
    return renderErrorPage(w, http::StatusBadRequest, "Missing client_id or redirect_uri");
  }
  // A text no registered client can have is not looked up.
  if (!model::auth::RegistrableOAuthClientID(clientID)) {
    log.Debug("oauth authorize: rejected — unknown client_id");
    // Same status and text as for an id the store does not find, so the caller cannot tell the two
    // cases apart.
    return renderErrorPage(w, http::StatusBadRequest, "Unknown client_id");
  }
  auto client = deps_.Clients->GetOAuthClientByClientID(*dbctx, clientID);
  if (!client) {
    // Only a not-found error blames the request with a 400; any other store error is answered 500
    // and logged as an error.
    if (NoSuchEntry(client.error())) {
      log.WithField("client_id", clientID).Debug("oauth authorize: rejected — unknown client_id");
      return renderErrorPage(w, http::StatusBadRequest, "Unknown client_id");
    }
    log.WithError(client.error()).Error("oauth authorize: failed to fetch client");
    return renderErrorPage(w, http::StatusInternalServerError, "Internal server error");
  }
  log.WithFields({{"client_id", clientID}, {"client_name", client->Name}, {"registered_redirect_uris", int64_t(client->RedirectURIs.size())}})
      .Debug("oauth authorize: client found");
  // Byte for byte: no normalisation, no prefix match.
  if (std::find(client->RedirectURIs.begin(), client->RedirectURIs.end(), redirectURI) == client->RedirectURIs.end()) {
    log.WithFields({{"client_id", clientID}, {"redirect_uri", redirectURI}})
        .Debug("oauth authorize: rejected — redirect_uri not registered");
    // Redirecting here would let anyone use the server to send browsers to an address of their
    // choice, so the refusal stays on this page.
    return renderErrorPage(w, http::StatusBadRequest, "redirect_uri not registered");
  }
  // From here on redirectURI equals one of the client's registered addresses, so protocol errors
  // may go back to the client.
  if (!validateAuthorizeRequest(w, *dbctx, redirectURI, state, responseType, challenge, method)) return;
  // The other parameters need no length check by now: the client id was found, the redirect
  // address equals a registered one, and the response type and method equal fixed words.
  if (TooLong({state, scope, challenge})) {
    log.Debug("oauth authorize: rejected — a parameter is too long");
    // The state is left out because it may itself be the overlong value.
    return redirectError(w, redirectURI, {}, "invalid_request", "a request parameter is too long");
  }
  // Without a limiter the rate goes unchecked. What is counted is requests for the sign-in page,
  // not password attempts, and only those that passed the checks above.
  if (loginReqLimiter_) {
    const std::string ip = http::ClientIP(r);
    // When no client address can be worked out, the peer address is the key, so such requests do
    // not all share one empty key.
    if (auto err = loginReqLimiter_->CheckRate(dbctx->GetContext(), ip.empty() ? r.remote_addr : ip); err) {
      if (Is(err, util::ErrBucketLimitExceededFirstTime()) || Is(err, util::ErrBucketLimitOverThreshold())) {
        log.WithField("ip", ip).Debug("oauth authorize: rejected — too many sign-in requests from this address");
        return renderErrorPage(w, http::StatusTooManyRequests,
                               "Too many sign-in requests from this address. Please try again later.");
      }
      // Counted in Redis: while it cannot count one, none is parked.
      if (Is(err, ErrUnavailable())) {
        log.WithError(err).Warn("oauth authorize: the sign-in rate cannot be checked for the moment");
        // Has to be set before renderErrorPage, which writes the status; SetPageHeaders leaves
        // this header alone.
        w.Header().Set("Retry-After", httperror::kRetryAfterSeconds);
        return renderErrorPage(w, http::StatusServiceUnavailable, "Sign-in is unavailable for the moment");
      }
      log.WithError(err).Error("oauth authorize: failed to check the sign-in rate");
      return renderErrorPage(w, http::StatusInternalServerError, "Internal server error");
    }
  }

  // One key ties three things together: the cookie carries it as it is, the parked request is
  // stored under StoreKey of it, and the CSRF token is signed from it. authorizePOST needs all
  // three to agree.
  auto sessionKey = generateOpaqueToken(24);
  if (!sessionKey) {
    log.Error("oauth authorize: failed to generate session key");
    return renderErrorPage(w, http::StatusInternalServerError, "Internal server error");
  }
  // The form sends none of these values back. authorizePOST reads them from here, so the browser
  // cannot swap the client, redirect address or challenge between the checks and the issuing of
  // the code.
  OAuthLoginRequest parked{.ClientID = clientID,
                           .RedirectURI = redirectURI,
                           .State = state,
                           .CodeChallenge = challenge,
                           .CodeChallengeMethod = method,
                           .Scope = scope,
                           .Nonce = ""};
  // The same duration limits the stored request and the cookie, so neither is meant to outlast the
  // other.
  const auto ttl = loginReqTTL();
  // Saving comes before the cookie is set, so a failed save leaves the browser without a key to
  // nothing.
  if (auto err = loginReqs_->Save(dbctx->GetContext(), StoreKey(*sessionKey), parked, ttl); err) {
    log.WithError(err).Error("oauth authorize: failed to save login request");
    return renderErrorPage(w, http::StatusInternalServerError, "Internal server error");
  }
  log.WithFields({{"client_id", clientID}, {"ttl", GoDuration(ttl)}})
      .Debug("oauth authorize: login request saved to Redis, rendering login page");

  // The token is not stored: authorizePOST computes it again from the cookie's key and the same
  // secret. Changing that secret makes sign-in pages already open fail with 403.
  const std::string csrf = signCSRF(*sessionKey, deps_.Cfg.Auth().AccessTokenSecret);
  // The path covers the form's target, /oauth/authorize/login. HttpOnly hides the key from
  // scripts, and SameSite=Lax keeps browsers from sending it with a form posted from another site.
  // Max-Age is in whole seconds, rounded down: 90.5 seconds would give 90.
  std::string cookie = fmt::format("{}={}; Path=/oauth; Max-Age={}; HttpOnly; SameSite=Lax", kSessionCookie, *sessionKey,
                                   std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  // Served over https, the cookie never travels in the clear.
  if (baseURL_.starts_with("https://")) cookie += "; Secure";
  w.Header().Add("Set-Cookie", cookie);
  // Cancel is a plain link to the client with access_denied and its state. It does not pass
  // through this server, so the parked request simply stays until its time runs out.
  const std::string cancel = BuildRedirectURL(redirectURI, {.State = state, .Error = "access_denied"});
  SetPageHeaders(w);
  w.WriteHeader(http::StatusOK);
  // The 200 has already been written, so a failed write can only be logged, not turned into an
  // error page.
  if (auto written = w.Write(LoginPage(client->Name, csrf, cancel)); !written) {
    log.WithError(written.error()).Error("oauth authorize: failed to render login page");
  }
}

// Until the parked request is retrieved there is no known address to return to, so the early
// failures are answered directly. After that each failure goes back to the client as a redirect
// with its state.
void Server::authorizePOST(http::ResponseWriter& w, http::Request& r) {
  auto dbctx = newContext(r);
  const log::Logger& log = dbctx->Log();
  const std::string ip = http::ClientIP(r);
  log.WithFields({{"remote_addr", r.remote_addr}, {"ip", ip}}).Debug("oauth authorize: POST login request received");
  const std::optional<std::string> sessionKey = http::CookieValue(r, kSessionCookie);
  if (!sessionKey) {
    log.Debug("oauth authorize: rejected — missing oauth_session cookie");
    return WriteOAuthError(w, http::StatusBadRequest, "missing session cookie");
  }
  log.Debug("oauth authorize: session cookie found, validating CSRF token");
  // The form's fields come from the body alone: a password never travels in a URL.
  const http::Values& form = r.PostForm();
  const std::string_view csrf = form.Get("csrf_token");
  // A token from a page opened under one key does not match a cookie holding another, so opening a
  // second sign-in page makes the first one's form fail. The check comes before Take, so a forged
  // post cannot touch the parked request.
  if (!EqualSecrets(signCSRF(*sessionKey, deps_.Cfg.Auth().AccessTokenSecret), csrf)) {
    log.Debug("oauth authorize: rejected — CSRF token mismatch");
    return WriteOAuthError(w, http::StatusForbidden, "invalid csrf token");
  }
  log.Debug("oauth authorize: CSRF valid, retrieving in-flight login request from Redis");
  auto parked = loginReqs_->Take(dbctx->GetContext(), StoreKey(*sessionKey));
  if (!parked) {
    log.WithError(parked.error()).Debug("oauth authorize: rejected — session expired or not found in Redis");
    return WriteOAuthError(w, http::StatusBadRequest, "session expired or not found");
  }
  // The cookie has served: the browser drops it.
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path=/oauth; Max-Age=0; HttpOnly; SameSite=Lax", kSessionCookie));
  log.WithFields({{"client_id", parked->ClientID}, {"redirect_uri", parked->RedirectURI}, {"scope", parked->Scope}})
      .Debug("oauth authorize: login request retrieved, attempting authentication");

  const std::string email(form.Get("email"));
  const std::string password(form.Get("password"));
  log.WithFields({{"email", email}, {"client_id", parked->ClientID}, {"ip", ip}})
      .Debug("oauth authorize: calling Authenticate");
  dbctx->AddValueToContext(appservices::audit::kAuditKey, std::make_shared<model::AuditMessage>());
  // The client id comes from the parked request, not from the form. The sign-in page has no
  // captcha field, so there is never a code to pass.
  appservices::user::UserAuthParams params{.Email = email,
                                           .Password = password,
                                           .ClientID = parked->ClientID,
                                           .ClientType = appservices::user::ClientTypeOf(parked->ClientID),
                                           .IP = ip,
                                           .CaptchaCode = std::nullopt};
  auto outcome = deps_.App->Authenticate(*dbctx, params);

  // Made before the outcome is examined, so failed and successful attempts are both recorded. It
  // covers the Authenticate call alone: a sign-in turned away below for needing a second factor is
  // recorded here without an error.
  auto audit = model::NewAuditMessage("audit.oauth.authorize", outcome ? Error() : outcome.error());
  audit->WithEmail(email).WithIP(ip).WithAdditionalParam("client_id", parked->ClientID);
  deps_.App->AuditManager()->LogUserAction(*dbctx, *audit);

  if (!outcome) {
    log.WithError(outcome.error()).WithField("email", email)
        .Debug("oauth authorize: authentication failed, redirecting with access_denied");
    // The client gets the same fixed text whatever the cause; the actual error goes to the log.
    // The person is not shown the form again, so another try starts at the client.
    return redirectError(w, parked->RedirectURI, parked->State, "access_denied", "authentication failed");
  }
  log.WithFields({{"email", email}, {"need_otp_check", outcome->NeedOTPCheck}})
      .Debug("oauth authorize: authentication succeeded");
  // The test for missing tokens also protects the dereference of AuthTokens below.
  if (outcome->NeedOTPCheck || !outcome->AuthTokens) {
    log.WithField("email", email)
        .Debug("oauth authorize: rejected — MFA required, not supported in OAuth flow (Phase 1)");
    return redirectError(w, parked->RedirectURI, parked->State, "access_denied", "multi-factor authentication required");
  }
  // The access token serves here only to learn the user's id. It is not sent to the browser; the
  // client gets a code to exchange instead.
  auto claims = deps_.App->ParseOAuthAccessToken(outcome->AuthTokens->AccessToken);
  if (!claims) {
    log.WithError(claims.error()).Error("oauth authorize: failed to parse access token");
    return redirectError(w, parked->RedirectURI, parked->State, "server_error", {});
  }
  issueAuthCodeAndRedirect(w, *dbctx, *parked, claims->UserID);
}

// Requires a person already signed in and a redirect address already checked, as it verifies
// neither. It writes the response on each path, so the caller has nothing left to do.
void Server::issueAuthCodeAndRedirect(http::ResponseWriter& w, model::DBContext& ctx, const OAuthLoginRequest& req,
                                      int64_t userID) {
  const log::Logger& log = ctx.Log();
  log.WithFields({{"user_id", userID}, {"client_id", req.ClientID}}).Debug("oauth authorize: issuing authorization code");
  auto code = generateOpaqueToken(32);
  if (!code) {
    log.Error("oauth authorize: failed to generate authorization code");
    return redirectError(w, req.RedirectURI, req.State, "server_error", {});
  }
  // Code stays empty because the record is filed under StoreKey of the code, which keeps the code
  // itself out of the record. The redirect address and challenge are copied so that the exchange
  // can be held to the request that began it.
  OAuthAuthorizationCode record{.Code = "",
                                .ClientID = req.ClientID,
                                .UserID = userID,
                                .RedirectURI = req.RedirectURI,
                                .CodeChallenge = req.CodeChallenge,
                                .CodeChallengeMethod = req.CodeChallengeMethod,
                                .Scope = req.Scope,
                                .IssuedAt = Time::Now()};
  const auto ttl = authCodeTTL();
  // The record must be stored before the browser learns the code, since the client may try to
  // exchange it at once. If saving fails, the client gets server_error and no code.
  if (auto err = authCodes_->Save(ctx.GetContext(), StoreKey(*code), record, ttl); err) {
    log.WithError(err).Error("oauth authorize: failed to save auth code");
    return redirectError(w, req.RedirectURI, req.State, "server_error", {});
  }
  log.WithFields({{"user_id", userID}, {"client_id", req.ClientID}, {"ttl", GoDuration(ttl)}, {"redirect_uri", req.RedirectURI}})
      .Debug("oauth authorize: auth code saved, redirecting to client");
  w.Header().Set("Location", BuildRedirectURL(req.RedirectURI, {.State = req.State, .Code = *code}));
  // The address in Location contains the code, so the answer must not be kept in a cache.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(http::StatusFound);
}

}  // namespace zc::oauth
