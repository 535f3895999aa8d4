// The login and token operations of API version 3: the login types, the password login, the
// outside providers' logins and browser redirects, token renewal, logout and the zn token.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/handler/v3/identity.h"
#include "cloud/services/auth/providers.h"
#include "common/http/cookies.h"
#include "common/strings.h"

namespace zc::v3 {

namespace {

// The sealed state of a browser login lives as long as the provider's sign-in may take.
constexpr int kOktaStateCookieSec = 30;
// Five minutes, ten times the Okta limit. The browser drops the cookie after this time, and a
// callback that arrives later is refused for want of it, so the value bounds how long a user may
// spend on the provider's pages.
constexpr int kReveDUStateCookieSec = 300;
// The redirect and the callback must use the same cookie name; taking it from one constant keeps
// the pair from drifting apart.
constexpr std::string_view kOktaStateCookie = http::kOktaStateCookie;
constexpr std::string_view kReveDUStateCookie = http::kReveDUStateCookie;

// Converts the settings of one login type. An absent input stays absent in the answer, which
// differs from a type that is present with Enabled set to false.
std::optional<bp::LoginProperties> ToLoginProperties(const std::optional<model::LoginParams>& p) {
  if (!p) return std::nullopt;
  bp::LoginProperties out;
  out.Enabled = p->Enabled;
  // The extra properties are copied when there are some; otherwise the answer keeps its default.
  if (p->Properties) out.AdditionalProperties = *p->Properties;
  return out;
}

// A browser login's callback without the state cookie of its redirect.
// A callback without the cookie its redirect set: the login was not started from this browser.
Error MissingStateCookie(std::string_view name) {
  // Built as a validation error, so that it is reported as a bad request by the client and not as
  // a failure of the service. The message names the cookie that was expected.
  return apperror::NewValidationError("error.bad.request", fmt::format("http: named cookie not present: {}", name)).Err();
}

}  // namespace

// The answer shared by the logins that end in tokens and by the token renewal. It fills in the two
// tokens and leaves the fields for a second factor or a missing phone at their defaults, so a
// client can read it as a finished login.
bp::AuthTokensResponse TokensAnswer(const model::OAuthTokens& tokens) {
  bp::AuthTokensResponse out;
  out.AccessToken = tokens.AccessToken;
  out.RefreshToken = tokens.RefreshToken;
  return out;
}

// Chooses the client type of a password login. A type given by the client wins; a missing or empty
// one is derived from the client ID. So "mobile" stays "mobile", while an empty string is treated
// just like no value.
std::string LoginClientType(const std::optional<std::string>& given, std::string_view clientID) {
  if (given && !given->empty()) return *given;
  return appservices::user::ClientTypeOf(clientID);
}

// Answers a browser login's first step: sends the browser to the provider and leaves the sealed
// state in a cookie for the callback to read. The state is written into the header as it stands,
// so it must hold no character that ends a cookie value, such as a semicolon.
zc::openapi::Response RedirectWithStateCookie(std::string location, std::string_view name, const std::string& state,
                                              int maxAgeSec) {
  // With the Okta limit the attributes read Path=/; Max-Age=30; HttpOnly; Secure. The root path
  // lets the callback receive the cookie although its route differs, HttpOnly hides it from page
  // scripts, and Secure limits it to HTTPS. A new redirect replaces the cookie of the same name,
  // so the time starts again for the states kept in it too.
  std::string cookie = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure", name, state, maxAgeSec);
  // The response is written after this function has returned, so the lambda owns both strings by
  // move; capturing them by reference would leave it with dangling ones.
  return std::make_unique<zc::openapi::FuncResponse>(
      [location = std::move(location), cookie = std::move(cookie)](http::ResponseWriter& w) {
        // Add keeps any other Set-Cookie header of the response, since each cookie needs a header
        // of its own. Location may appear once, hence Set below.
        w.Header().Add("Set-Cookie", cookie);
        w.Header().Set("Location", location);
        // The status goes out after both headers, because headers changed after WriteHeader would
        // not be sent. A 303 tells the browser to fetch the target with GET whatever the method of
        // this request was.
        w.WriteHeader(303);
        // An empty Error reports that writing the response succeeded.
        return Error();
      });
}

// ---- login types, password login, logout, tokens -----------------------------------------------

zc::openapi::Response backendV3Handlers::GetLoginTypes(zc::openapi::RequestContext& ctx, bp::GetLoginTypesRequestObject) {
  // Tells a login page which ways to sign in it can offer. The handler asks for no user, as it
  // serves people who are not logged in yet. A new login type needs its own line below, or the
  // page will not hear of it.
  if (!services_.user_app) return NotImplemented(ctx, "GetLoginTypes");
  createContext(ctx.Context())->Log().Debug("zc-AuthGetLoginTypesHandler");
  model::LoginTypes t = services_.user_app->GetLoginTypes();
  bp::LoginTypes out;
  out.LoginPassword = ToLoginProperties(t.LoginPassword);
  out.AzureOAuth = ToLoginProperties(t.AzureOAuth);
  out.AzureSaml = ToLoginProperties(t.AzureSAML);
  out.GooglePlus = ToLoginProperties(t.GooglePlus);
  out.Apple = ToLoginProperties(t.Apple);
  out.Facebook = ToLoginProperties(t.Facebook);
  out.Vk = ToLoginProperties(t.Vk);
  out.Brevik = ToLoginProperties(t.Brevik);
  out.Okta = ToLoginProperties(t.Okta);
  return std::make_unique<bp::GetLoginTypes200JSONResponse>(std::move(out));
}

// The password login. A successful call to the service does not have to mean a finished login: the
// answer may instead ask for a one-time code or for a phone number, and the client has to look at
// those flags before it expects tokens.
zc::openapi::Response backendV3Handlers::LoginByEmail(zc::openapi::RequestContext& ctx,
                                                      bp::LoginByEmailRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "LoginByEmail");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-LoginByEmail");
  // The audit entry is made before the credentials are tried, so failed attempts are covered as
  // well. It also supplies the client address that the service receives.
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  // The captcha code travels as a request parameter and the credentials in the body; they are
  // joined here so that the service sees one set of parameters.
  auto res = services_.user_app->Authenticate(*dbctx, {.Email = b.Email,
                                                       .Password = b.Password,
                                                       .ClientID = b.ClientID,
                                                       .ClientType = LoginClientType(b.ClientType, b.ClientID),
                                                       .IP = audit->IPAddress,
                                                       .CaptchaCode = request.Params.CaptchaCode});
  if (!res) return handleError(dbctx->GetContext(), res.error());
  bp::AuthTokensResponse out;
  // The order of these tests matters: a pending one-time code comes first, then a missing phone,
  // and tokens are given out when neither is asked for. If the service set both NeedOTPCheck and
  // tokens, the client would get the request for the code and no tokens. With none of the three
  // set, the answer keeps its defaults.
  if (res->NeedOTPCheck) {
    out.NeedOTPCheck = true;
    out.EnabledOTP = res->EnabledOTP;
    // The answer's ActivatedTOTP is filled from EnabledTOTP, and the same flag decides whether the
    // provider list below is filled; without it the list keeps its default.
    out.ActivatedTOTP = res->EnabledTOTP;
    if (res->EnabledTOTP) out.TotpEnabledProviders = {"microsoft"};
  } else if (res->NeedProvidePhone) {
    out.NeedProvidePhone = true;
  } else if (res->AuthTokens) {
    // This assignment replaces the whole answer, which is harmless because no other branch has
    // written to it.
    out = TokensAnswer(*res->AuthTokens);
  }
  return std::make_unique<bp::LoginByEmail200JSONResponse>(std::move(out));
}

// Ends the session of the calling user for the client that the access token was issued to. Both
// come from the request context, so the client sends no body for it.
zc::openapi::Response backendV3Handlers::UserLogout(zc::openapi::RequestContext& ctx, bp::UserLogoutRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "UserLogout");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UserLogout");
  auto user = getUserFromRequestCtx(ctx);
  // The user is passed along here, unlike in the logins, where nobody is known yet when the audit
  // entry is made.
  putAudit(*dbctx, ctx.request, user.get());
  // The lookup gives a null pointer when the context holds no client ID. The service then receives
  // an empty string, and the pointer is not read.
  const auto* clientID = ctx.Context().ValueAs<std::string>(kAuthClientIDKey);
  if (auto err = services_.user_app->Logout(*dbctx, clientID ? *clientID : std::string(), user->ID); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::UserLogout200JSONResponse>();
}

// Exchanges a refresh token for new tokens. The refresh token is expected in the Authorization
// parameter, where other requests carry the access token.
zc::openapi::Response backendV3Handlers::RefreshAccessToken(zc::openapi::RequestContext& ctx,
                                                            bp::RefreshAccessTokenRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "RefreshAccessToken");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-RefreshAccessTokenHandler");
  std::string token = request.Params.Authorization.value_or("");
  // The erased length, 7, is that of "Bearer " with its space, so the two must change together.
  // "Bearer abc" becomes "abc", and a bare "abc" is left alone. The search is case-sensitive, so
  // "bearer abc" goes to the service unchanged. A missing header has become an empty string above
  // and is passed on as one.
  if (size_t at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);
  // The address is read straight from the request, since this operation makes no audit entry to
  // take it from.
  auto tokens = services_.user_app->RenewTokenByRefreshToken(*dbctx, token, getMetaFromRequest(ctx.request).IP);
  if (!tokens) return handleError(dbctx->GetContext(), Errorf("failed renew auth token: {}", tokens.error()));
  return std::make_unique<bp::RefreshAccessToken200JSONResponse>(TokensAnswer(*tokens));
}

// Gives a logged-in user a token for the domain named in the path. The service gets both the user
// and the domain, so the decision whether the user may have it is made there.
zc::openapi::Response backendV3Handlers::GenRerozDomainZNToken(zc::openapi::RequestContext& ctx,
                                                               bp::GenRerozDomainZNTokenRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "GenRerozDomainZNToken");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  auto token = services_.user_app->GetRerozDomainZNToken(*dbctx, *user, request.DomainId);
  if (!token) {
    return handleError(dbctx->GetContext(), Errorf("failed exchange cloud token to vms; error: {}", token.error()));
  }
  bp::RerozDomainZNToken out;
  // The token is moved out of the result, which is not read again after this.
  out.Token = std::move(*token);
  return std::make_unique<bp::GenRerozDomainZNToken200JSONResponse>(std::move(out));
}

// ---- outside providers ----------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::GoogleLogin(zc::openapi::RequestContext& ctx, bp::GoogleLoginRequestObject request) {
  // The web form of this login: the browser already holds the provider's tokens and sends them in
  // the body. They are handed to the service with the fixed client type "web" and the audited
  // address, and the cloud's own tokens come back.
  if (!services_.user_app) return NotImplemented(ctx, "GoogleLogin");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GoogleLoginHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->GoogleLogin(*dbctx, {.AccessToken = b.AccessToken,
                                                         .ClientID = b.ClientId,
                                                         .ClientType = "web",
                                                         .ExpiresIn = b.ExpiresIn,
                                                         .Locale = b.Locale,
                                                         .RefreshToken = b.RefreshToken,
                                                         .TokenType = b.TokenType,
                                                         .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::GoogleLogin200JSONResponse>(TokensAnswer(*tokens));
}

// The app's form of the Google login. It differs from the web form in bringing an ID token and in
// having the client type "mobile", which is set here and not taken from the client.
zc::openapi::Response backendV3Handlers::GoogleLoginMobile(zc::openapi::RequestContext& ctx,
                                                           bp::GoogleLoginMobileRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "GoogleLoginMobile");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GoogleLoginMobileHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  // The access token is optional for apps. An absent one is passed on as an empty string, so the
  // service cannot tell it from one that was sent empty.
  auto tokens = services_.user_app->GoogleLoginMobile(*dbctx, {.AccessToken = b.AccessToken.value_or(""),
                                                               .ClientID = b.ClientID,
                                                               .ClientType = "mobile",
                                                               .IDToken = b.IdToken,
                                                               .Locale = b.Locale,
                                                               .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::GoogleLoginMobile200JSONResponse>(TokensAnswer(*tokens));
}

// The app sends an authorisation code and not a token. The bundle ID goes with it when the app
// names one and is an empty string otherwise.
zc::openapi::Response backendV3Handlers::AppleLoginIOSMobile(zc::openapi::RequestContext& ctx,
                                                             bp::AppleLoginIOSMobileRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "AppleLoginIOSMobile");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AppleLoginIOSMobileHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->AppleLoginIOSMobile(*dbctx, {.ClientID = b.ClientID,
                                                                 .ClientType = "mobile",
                                                                 .BundleID = b.BundleID.value_or(""),
                                                                 .Code = b.Code,
                                                                 .Locale = b.Locale,
                                                                 .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::AppleLoginIOSMobile200JSONResponse>(TokensAnswer(*tokens));
}

// The app has obtained the access token itself, so no code, redirect or state cookie is involved;
// FacebookLogin is the counterpart that starts from a code.
zc::openapi::Response backendV3Handlers::FBLoginMobile(zc::openapi::RequestContext& ctx,
                                                       bp::FBLoginMobileRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "FBLoginMobile");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-FBLoginMobileHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->FBLoginMobile(*dbctx, {.ClientID = b.ClientID,
                                                           .ClientType = "mobile",
                                                           .AccessToken = b.AccessToken,
                                                           .Locale = b.Locale,
                                                           .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::FBLoginMobile200JSONResponse>(TokensAnswer(*tokens));
}

// Works like the Facebook login for apps, but the body also brings an email, which is handed to
// the service beside the access token.
zc::openapi::Response backendV3Handlers::VKLoginMobile(zc::openapi::RequestContext& ctx,
                                                       bp::VKLoginMobileRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "VKLoginMobile");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-VkLoginMobileHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  auto tokens = services_.user_app->VKLoginMobile(*dbctx, {.ClientID = b.ClientID,
                                                           .ClientType = "mobile",
                                                           .AccessToken = b.AccessToken,
                                                           .Email = b.Email,
                                                           .Locale = b.Locale,
                                                           .IP = audit->IPAddress});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::VKLoginMobile200JSONResponse>(TokensAnswer(*tokens));
}

namespace {

// The web logins by a provider's code.
template <class Resp, class Call>
zc::openapi::Response CodeLogin(const backendV3Handlers& h, zc::openapi::RequestContext& ctx,
                                const bp::SocialCodeLoginParams& b, std::string_view tag, Call call) {
  // The shared steps run in a fixed order: context, log line, audit entry, service call. The audit
  // entry has to come before the call, because the call takes the address from it. The caller
  // supplies the operation as a callable and the response type as Resp, so a further provider of
  // this kind needs just a short handler.
  auto dbctx = h.createContext(ctx.Context());
  dbctx->Log().Debug(tag);
  auto audit = h.putAudit(*dbctx, ctx.request);
  // The callable runs here, before CodeLogin returns, so the callers may capture by reference. The
  // parameters are a temporary that lasts until the call ends; an operation that needs them longer
  // has to copy them. A missing locale becomes an empty string.
  auto tokens = call(*dbctx, appservices::user::SocialCodeLoginParams{.ClientID = b.ClientId,
                                                                       .ClientType = "web",
                                                                       .Code = b.Code,
                                                                       .Locale = b.Locale.value_or(""),
                                                                       .IP = audit->IPAddress});
  if (!tokens) return h.handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<Resp>(TokensAnswer(*tokens));
}

}  // namespace

// The provider's code is exchanged through CodeLogin. The test for the user service stays in this
// handler, because the lambda goes through services_.user_app without testing it again.
zc::openapi::Response backendV3Handlers::FacebookLogin(zc::openapi::RequestContext& ctx,
                                                       bp::FacebookLoginRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "FacebookLogin");
  return CodeLogin<bp::FacebookLogin200JSONResponse>(*this, ctx, request.Body, "zc-FacebookLoginHandler",
                                                      [&](auto& c, const auto& p) { return services_.user_app->FacebookLogin(c, p); });
}

// Same path as FacebookLogin, with its own log tag, response type and service call.
zc::openapi::Response backendV3Handlers::VKLogin(zc::openapi::RequestContext& ctx, bp::VKLoginRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "VKLogin");
  return CodeLogin<bp::VKLogin200JSONResponse>(*this, ctx, request.Body, "zc-VkLoginHandler",
                                                [&](auto& c, const auto& p) { return services_.user_app->VKLogin(c, p); });
}

// The code login for Azure OAuth. The SAML login below is separate because it needs a cookie from
// the browser as well as the code.
zc::openapi::Response backendV3Handlers::AzureLogin(zc::openapi::RequestContext& ctx, bp::AzureLoginRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "AzureLogin");
  return CodeLogin<bp::AzureLogin200JSONResponse>(*this, ctx, request.Body, "zc-AzureLoginHandle",
                                                   [&](auto& c, const auto& p) { return services_.user_app->AzureLogin(c, p); });
}

// Exchanges the code of a finished SAML sign-in for tokens. It does not go through CodeLogin,
// since its parameters also include the mark that ties the code to a browser.
zc::openapi::Response backendV3Handlers::AzureSamlLogin(zc::openapi::RequestContext& ctx,
                                                        bp::AzureSamlLoginRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "AzureSamlLogin");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AzureSAMLLoginHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  // The mark is read from the browser's cookie and not from the body. An absent cookie is passed
  // on as an empty mark and judged by the service, whereas the Okta and ReveDU callbacks stop in
  // the handler when theirs is missing.
  auto tokens = services_.user_app->AzureSAMLGetTokens(
      *dbctx, {.Code = b.Code, .Locale = b.Locale.value_or(""), .ClientId = b.ClientID, .Ip = audit->IPAddress,
               .BrowserMark = http::CookieValue(ctx.request, services::auth::kAzureSAMLBrowserCookie).value_or("")});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::AzureSamlLogin200JSONResponse>(TokensAnswer(*tokens));
}

// Here the provider's token comes as a request parameter, while the client ID and locale come in
// the body; both are needed for the one service call.
zc::openapi::Response backendV3Handlers::BrevikLogin(zc::openapi::RequestContext& ctx, bp::BrevikLoginRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "BrevikLogin");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BrevikLoginHandler");
  auto audit = putAudit(*dbctx, ctx.request);
  auto tokens = services_.user_app->BrevikLogin(*dbctx, {.ClientID = request.Body.ClientId,
                                                         .Locale = request.Body.Locale,
                                                         .IP = audit->IPAddress,
                                                         .AuthToken = request.Params.AuthToken,
                                                         .ClientType = cfg_.App().BrevikClientID});
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::BrevikLogin200JSONResponse>(TokensAnswer(*tokens));
}

// ---- browser redirects ------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::RedirectCodeFromAppleID(zc::openapi::RequestContext& ctx,
                                                                 bp::RedirectCodeFromAppleIDRequestObject request) {
  // This step just forwards the browser and calls no service, which is why the usual test for the
  // user service is absent.
  createContext(ctx.Context());
  // The code goes on as one query value, whatever it holds.
  auto resp = std::make_unique<bp::RedirectCodeFromAppleID303Response>();
  // Escaping keeps a code with reserved characters in one piece: "a&b=c" is sent as "a%26b%3Dc".
  // Unescaped, the page would read the code as "a" and find a second parameter b.
  resp->Headers.Location = fmt::format("{}/social_auth_success?code={}", cfg_.App().BasePath,
                                       http::QueryEscape(request.Body.Code));
  return resp;
}

// First half of the Okta login. The service supplies the provider's address and a sealed state;
// the browser is sent to the address and keeps the state in a cookie until OktaLoginCallback asks
// for it.
zc::openapi::Response backendV3Handlers::OktaLoginRedirect(zc::openapi::RequestContext& ctx,
                                                           bp::OktaLoginRedirectRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "OktaLoginRedirect");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-OktaLoginRedirect");
  // The result holds two separate strings. The address is moved out below while the state is read
  // in the same call; that works in whatever order the arguments are evaluated, as moving one
  // member leaves the other intact.
  auto info = services_.user_app->OktaLoginRedirect(*dbctx);
  if (!info) return handleError(dbctx->GetContext(), info.error());
  // A browser that began other logins (two tabs, a double click) keeps their states beside this one.
  return RedirectWithStateCookie(std::move(info->AuthRedirectURL), kOktaStateCookie,
                                 services::auth::WithState(http::CookieValue(ctx.request, kOktaStateCookie).value_or(""),
                                                           info->StateEncripted),
                                 kOktaStateCookieSec);
}

// Second half of the Okta login. It needs the cookie set by OktaLoginRedirect, so it has to come
// from the same browser and within the cookie's lifetime.
zc::openapi::Response backendV3Handlers::OktaLoginCallback(zc::openapi::RequestContext& ctx,
                                                           bp::OktaLoginCallbackRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "OktaLoginCallback");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-OktaLoginCallback");
  auto cookie = http::CookieValue(ctx.request, kOktaStateCookie);
  // Refused before the audit entry and the service call: without the cookie there is nothing to
  // compare the returned state with.
  if (!cookie) return handleError(dbctx->GetContext(), MissingStateCookie(kOktaStateCookie));
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  // The state from the provider's answer and the one from the cookie travel side by side, and the
  // service compares them; nothing is compared here. The cookie value may hold the states of
  // several logins, so it must not be expected to equal QueryState as a whole. The code is given
  // twice, once for the login itself and once among the callback values.
  appservices::user::OktaCallbackParams p{.ClientID = b.ClientId,
                                          .ClientType = "web",
                                          .Code = b.Code,
                                          .Locale = b.Locale,
                                          .IP = audit->IPAddress,
                                          .Callback = {.QueryCode = b.Code, .QueryState = b.State, .CookieState = *cookie}};
  auto tokens = services_.user_app->OktaLoginCallback(*dbctx, p);
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::OktaLoginCallback200JSONResponse>(TokensAnswer(*tokens));
}

// First half of the ReveDU login, built like the Okta one but with its own cookie name and the
// longer lifetime. The separate name lets both logins be under way in one browser without
// overwriting each other's states.
zc::openapi::Response backendV3Handlers::ReveDULoginRedirect(zc::openapi::RequestContext& ctx,
                                                             bp::ReveDULoginRedirectRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "ReveDULoginRedirect");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ReveDULoginRedirect");
  auto info = services_.user_app->ReveDULoginRedirect();
  if (!info) return handleError(dbctx->GetContext(), info.error());
  // The callback must bring back the state this redirect sealed, as the Okta login does (the
  // states of the browser's other logins kept beside it).
  return RedirectWithStateCookie(std::move(info->AuthRedirectURL), kReveDUStateCookie,
                                 services::auth::WithState(http::CookieValue(ctx.request, kReveDUStateCookie).value_or(""),
                                                           info->StateEncripted),
                                 kReveDUStateCookieSec);
}

// Answers 200 without asking the user service, so the reply says nothing about whether a login
// would succeed.
zc::openapi::Response backendV3Handlers::ReveDULoginExistence(zc::openapi::RequestContext& ctx,
                                                              bp::ReveDULoginExistenceRequestObject) {
  createContext(ctx.Context())->Log().Debug("zc-ReveDULoginExistence");
  return std::make_unique<bp::ReveDULoginExistence200Response>();
}

// Second half of the ReveDU login. As with Okta, the cookie from the redirect must still be there,
// and the request ends here if it is not.
zc::openapi::Response backendV3Handlers::ReveDULoginCallback(zc::openapi::RequestContext& ctx,
                                                             bp::ReveDULoginCallbackRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "ReveDULoginCallback");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ReveDULoginCallback");
  auto cookie = http::CookieValue(ctx.request, kReveDUStateCookie);
  if (!cookie) return handleError(dbctx->GetContext(), MissingStateCookie(kReveDUStateCookie));
  auto audit = putAudit(*dbctx, ctx.request);
  const auto& b = request.Body;
  // The two states are plain fields here and not a nested group as in the Okta parameters, but
  // they play the same part: QueryState comes back through the body and CookieState from the
  // browser. The resident ID is an extra value that the Okta login does not have.
  appservices::user::ReveDUCallbackParams p{.ClientID = b.ClientId,
                                            .ClientType = "web",
                                            .Code = b.Code,
                                            .Locale = b.Locale,
                                            .IP = audit->IPAddress,
                                            .ResidentID = b.ResidentId,
                                            .QueryState = b.State,
                                            .CookieState = *cookie};
  auto tokens = services_.user_app->ReveDULoginCallback(*dbctx, p);
  if (!tokens) return handleError(dbctx->GetContext(), tokens.error());
  return std::make_unique<bp::ReveDULoginCallback200JSONResponse>(TokensAnswer(*tokens));
}

}  // namespace zc::v3
