#include "cloud/handler/rest/rest.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/appservices/domains/service.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/ports.h"
#include "cloud/appservices/user/service.h"
#include "cloud/handler/rest/api.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/handler/shared/download.h"
#include "cloud/handler/shared/faces.h"
#include "cloud/handler/shared/ratelimit.h"
#include "cloud/handler/shared/roder.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/model/domainauth/domainauth.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/service/auth/service.h"
#include "cloud/service/email/service.h"
#include "cloud/service/face/service.h"
#include "cloud/service/uploader/mmexport.h"
#include "cloud/services/domainperms/service.h"
#include "common/http/abort.h"
#include "cloud/service/session/service.h"
#include "cloud/service/user/service.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/otp/service.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/http/cookies.h"
#include "common/utf8.h"
#include "common/http/clientip.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"
#include "common/strings.h"
#include "common/xid.h"

namespace zc::rest {

namespace records {

// The login body; every member optional.
struct EmailPasswordBody {
  std::string Email;
  std::string Password;
  std::string ClientID;
  std::string ClientType;  // read and not used: tokens of this login are always "web"
};

struct IntrospectionParams {
  std::optional<std::string> Token;
};

// The build information of GET /about.
struct AboutDetails {
  std::string PlanKey, BuildNumber, BranchName, RevisionNumber;
};
struct About {
  std::string BuildNumber, BranchName;
};

struct UserData {
  int64_t UserID = 0;  // "userId"
};

// What the paged domain list adds to a domain's own members.
struct PresentedDomainExtras {
  std::string PublicURL, WebClientURL, FailoverURL, Status;
  model::domainroles::DomainPermsResponse Permissions;
  bool ArmedMode = false;
};

}  // namespace records
}  // namespace zc::rest

template <>
struct zc::json::Describe<zc::rest::records::EmailPasswordBody> {
  using T = zc::rest::records::EmailPasswordBody;
  static constexpr auto fields = zc::Fields(Field("email", &T::Email), Field("password", &T::Password),
                                            Field("clientId", &T::ClientID), Field("clientType", &T::ClientType));
};
template <>
struct zc::json::Describe<zc::rest::records::IntrospectionParams> {
  using T = zc::rest::records::IntrospectionParams;
  static constexpr auto fields = zc::Fields(Field("token", &T::Token));
};
template <>
struct zc::json::Describe<zc::rest::records::AboutDetails> {
  using T = zc::rest::records::AboutDetails;
  static constexpr auto fields = zc::Fields(Field("planKey", &T::PlanKey), Field("buildNumber", &T::BuildNumber),
                                            Field("branchName", &T::BranchName),
                                            Field("revisionNumber", &T::RevisionNumber));
};
template <>
struct zc::json::Describe<zc::rest::records::About> {
  using T = zc::rest::records::About;
  static constexpr auto fields = zc::Fields(Field("buildNumber", &T::BuildNumber), Field("branchName", &T::BranchName));
};

template <>
struct zc::json::Describe<zc::rest::records::UserData> {
  using T = zc::rest::records::UserData;
  static constexpr auto fields = zc::Fields(Field("userId", &T::UserID));
};
template <>
struct zc::json::Describe<zc::rest::records::PresentedDomainExtras> {
  using T = zc::rest::records::PresentedDomainExtras;
  static constexpr auto fields =
      zc::Fields(Field("publicUrl", &T::PublicURL), Field("webClientUrl", &T::WebClientURL),
                 Field("failoverUrl", &T::FailoverURL), Field("status", &T::Status),
                 Field("permissions", &T::Permissions), Field("armedMode", &T::ArmedMode));
};

namespace zc::rest {

using namespace records;

namespace {

constexpr int64_t kMaxAuthBodyBytes = 64 * 1024;

// The letters of s in small case as the account lookup's lower() makes them on a database of
// character type C.UTF-8 (the cluster scripts/run makes takes it from the environment), where
// PostgreSQL lowers each character with glibc's towlower in that locale. Bytes that begin no
// UTF-8 sequence are kept; without that locale, ASCII letters alone are lowered.
std::string LowerAsTheStore(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    i += n;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (utf8 != locale_t{}) {
      const wint_t folded = towlower_l(static_cast<wint_t>(cp), utf8);
      if (folded > 0 && folded <= 0x10FFFF && (folded < 0xD800 || folded > 0xDFFF)) cp = static_cast<char32_t>(folded);
    }
    utf8::Append(out, cp);
  }
  return out;
}

// The e-mail login limiter's key of an address as typed: "login:" and the address in small
// letters, lowered as the account lookup lowers them (the account is found whatever their case,
// so its attempts count under one key however it is spelled, "JÜRGEN@" as "jürgen@"). An address
// longer than any account's, which no login can match, stands in the key by its digest
// ("login:#sha256:<64 hex digits>"), so that the limiter's entries, in Redis and in this process,
// cost a bounded size whatever a caller sends. A digest has no "@": should an address typed as one
// meet it, both name no account.
std::string LoginLimitKey(std::string_view email) {
  std::string lowered = LowerAsTheStore(email);
  if (lowered.size() <= appservices::user::kMaxEmailBytes) return "login:" + lowered;
  return "login:#sha256:" + encryption::HexEncode(encryption::CalcSHA256(encryption::AsBytes(lowered)));
}

Error BadRequest(const Error& cause) { return apperror::NewValidationError("error.bad.request", "bad request", cause); }

// File operations are for VMS domains only.
Error ErrDomainNoFileOperations() {
  static const Error& err =
      *new Error(
          apperror::NewForbiddenError("error.domain.does.not.support.file.operations", "domain.does.not.support.file.operations"));
  return err;
}
bool SupportsFileOperations(const model::Domain& d) {
  return d.Type == model::DomainTypeManaged || d.Type == model::DomainTypeVMSOnSite;
}

// The first 8 bytes of a token followed by "…", or the whole token when it is no longer: what
// the debug lines of the introspection show of it.
std::string TokenPrefix(std::string_view token) {
  if (token.size() <= 8) return std::string(token);
  return std::string(token.substr(0, 8)) + "\xE2\x80\xA6";
}

// The request in HTTP wire form: request line, headers, blank line, body.
std::string DumpRequest(const http::Request& r) {
  const std::string& target = r.target.empty() ? r.raw_path : r.target;
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, target, r.version / 10, r.version % 10);
  if (!r.host.empty() && !r.header.Has("Host")) out += fmt::format("Host: {}\r\n", r.host);
  for (const auto& f : r.header.Fields()) out += fmt::format("{}: {}\r\n", f.name, f.value);
  out += "\r\n";
  out += r.body;
  return out;
}

// Two JSON objects as one: the members of a, then those of b.
std::string MergeObjects(const std::string& a, const std::string& b) {
  if (a.size() <= 2) return b;
  if (b.size() <= 2) return a;
  return a.substr(0, a.size() - 1) + "," + b.substr(1);
}

// The user and password of "Authorization: Basic <base64 of user:password>", as Go's
// Request.BasicAuth reads them.
std::optional<std::pair<std::string, std::string>> BasicAuth(std::string_view header) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() < kScheme.size() || !EqualFold(header.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auto raw = encryption::Base64Decode(header.substr(kScheme.size()));
  if (!raw) return std::nullopt;
  std::string text(raw->begin(), raw->end());
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

// The host of a URL, without its port or brackets: "https://cloud.example.org:8443/x" gives
// "cloud.example.org".
std::string BaseHost(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  explicit Handler(Deps deps) : d_(std::move(deps)) {
    const auto& rl = d_.Cfg.RateLimit();
    login_limiter_ = shared::newRateLimit(rl.Burst, nullptr, rl.Limit, d_.Redis);
    about_limiter_ = shared::newRateLimit(rl.Burst, nullptr, rl.Limit, d_.Redis);
    user_limiter_ = shared::newRateLimit(rl.Burst, nullptr, rl.Limit, d_.Redis);
    shared_files_ = shared::newRateLimit(rl.Burst, nullptr, rl.Limit, d_.Redis);
    cookieDomain_ = BaseHost(d_.Cfg.App().BasePath);
  }

  void Mount(const http::RouteGroup& group) {
    zc::openapi::RegisterOptions opts;
    opts.blocking = true;
    opts.error_handler = [log = d_.Logger](http::ResponseWriter& w, http::Request& r, const Error& err, int status) {
      shared::WriteBindingError(w, r, err, status, log);
    };
    // A text the store cannot hold is the caller's mistake, answered before any work is done.
    opts.wrap_route = [log = d_.Logger](http::Handler next) { return shared::RefuseBadText(std::move(next), log); };
    const auto& app = d_.Cfg.App();
    const bool roder = app.DarvellMode;
    const bool saml = app.DarvellMode || app.Mode == "test";
    const bool email_login = !d_.Cfg.Auth().Enable2FA;
    api::RegisterHandlers(
        [&](std::string_view method, std::string_view path, http::RouteHandler h) {
          const bool roder_off_only = path == "/azureSaml/acs" || path == "/mailjetEvents" ||
                                      path.starts_with("/domains/:domainId/files") || path == "/files/:fileId" ||
                                      path == "/download/files/:fileId";
          if (roder && roder_off_only) return;
          if (!saml && path == "/users/loginBySAML") return;
          if (!email_login && path == "/users/login") return;
          // Checking a SAML response's signature is work of the processor: on the handler pool.
          if (path == "/users/loginBySAML") h.threaded = true;
          // A photo, or a multipart body of photos, goes to the upload service as it arrives.
          if (method == "POST" && path.starts_with("/faceLists/:faceListId/faces")) {
            h.threaded = true;
            h.streamed_body = true;
            h.max_body_bytes = path.ends_with("/bulk") ? 0 : service::face::kMaxFacePhotoBytes;
          }
          group.Handle(method, path, std::move(h));
        },
        *this, *this, opts);
  }

  // ---- schemes ----

  // An access token whose session is active; then the caller's rate-limit bucket.
  void AccessTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    auto ctx = c.ToAppContext();
    auto found = d_.App->GetUserWithClaimsByAccessToken(*ctx, c.GetAuthToken());
    if (!found) return respondToAuthResult(c, found.error());
    c.SetUser(std::make_shared<model::User>(std::move(found->first)));
    if (!allowUser(c)) return;
    next(w, r);
  }

  // A refresh token of a live user; then the caller's rate-limit bucket.
  void RefreshTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    auto ctx = c.ToAppContext();
    const std::string token = c.GetAuthToken();
    Result<model::User> user = Fail(Error());
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      user = d_.Auth->GetUserByRefreshToken(tx, token);
      return user ? Error() : user.error();
    });
    if (err) return respondToAuthResult(c, err);
    c.SetUser(std::make_shared<model::User>(std::move(*user)));
    if (!allowUser(c)) return;
    next(w, r);
  }

  // Mailjet's webhook: its basic credentials are checked by the operation, which answers them
  // missing or wrong 403 "error.forbidden" in the older envelope.
  void MailjetHookAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }

  // ---- operations ----

  zc::openapi::Response GetAbout(zc::openapi::RequestContext& rc, api::GetAboutRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *about_limiter_, "about")) return shared::Written();
    const auto& v = d_.Cfg.Version();
    if (d_.Cfg.App().ShowAboutDetails) {
      c.ResponseJSONSuccess(AboutDetails{v.PlanKey, v.BuildNumber, v.BranchName, v.RevisionNumber});
    } else {
      c.ResponseJSONSuccess(About{v.BuildNumber, v.BranchName});
    }
    return shared::Written();
  }

  zc::openapi::Response EchoGet(zc::openapi::RequestContext& rc, api::EchoGetRequestObject) override { return echo(rc); }
  zc::openapi::Response EchoPost(zc::openapi::RequestContext& rc, api::EchoPostRequestObject) override { return echo(rc); }
  zc::openapi::Response EchoPut(zc::openapi::RequestContext& rc, api::EchoPutRequestObject) override { return echo(rc); }
  zc::openapi::Response EchoPatch(zc::openapi::RequestContext& rc, api::EchoPatchRequestObject) override {
    return echo(rc);
  }
  zc::openapi::Response EchoDelete(zc::openapi::RequestContext& rc, api::EchoDeleteRequestObject) override {
    return echo(rc);
  }

  zc::openapi::Response HandleAzureSAMLResponse(zc::openapi::RequestContext& rc,
                                                api::HandleAzureSAMLResponseRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    // A form that does not decode is the sender's mistake.
    if (Error err = rc.request.ParseForm()) {
      c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "SAMLResponse: the form does not decode", err));
      return shared::Written();
    }
    auto value = rc.request.FormValue("SAMLResponse");
    auto ctx = c.ToAppContext();
    // The browser that posts must be the one that asked for the request the answer names.
    const std::string mark = http::CookieValue(rc.request, services::auth::kAzureSAMLBrowserCookie).value_or("");
    auto registered = d_.App->AzureSAMLRegistration(*ctx, value ? *value : std::string_view(), mark);
    if (!registered) {
      c.ResponseJSONError(registered.error());
      return shared::Written();
    }
    rc.writer.Header().Set("Location", d_.Cfg.App().BasePath + "/social_auth_success");
    rc.writer.WriteHeader(303);
    return shared::Written();
  }

  // The customer SAML login: the identity provider's signed response (form field "SAMLResponse")
  // names a customer; the customer's user, found or made, gets a role in the customer's domain in
  // a first transaction and a web session in a second, and the browser goes back to the web
  // client with the pair in two short-lived cookies.
  zc::openapi::Response LoginBySAML(zc::openapi::RequestContext& rc, api::LoginBySAMLRequestObject) override {
    if (!d_.SAML) return NotImplemented(rc, "LoginBySAML");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    c.Log().Debug("LoginBySAML");
    auto ctx = c.ToAppContext();
    const std::string ip = http::ClientIP(rc.request);
    const std::string tz(rc.request.header.Get("Time-Zone"));
    model::User resolved;
    std::string customerID;
    auto securityLog = [&] {
      return log::LoggerWithSecurityParams(c.Log(), resolved.ID, resolved.Email, ip, tz, 0, "")
          .WithField("customerID", customerID);
    };
    auto fail = [&](const Error& err) {
      securityLog().Warn("failed user log in by SAML");
      c.ResponseJSONError(err);
      return shared::Written();
    };
    auto redirect = [&] {
      rc.writer.Header().Set("Location", d_.Cfg.App().BasePath);
      rc.writer.WriteHeader(http::StatusFound);
      return shared::Written();
    };

    std::optional<std::string_view> posted;
    if (!rc.request.ParseForm()) posted = rc.request.FormValue("SAMLResponse");
    if (!posted) return fail(apperror::NewValidationError("SAMLResponse not found", "SAMLResponse not found"));
    auto info = d_.SAML->ProcessSAMLResponse(ctx->GetContext(), TrimSpace(*posted));
    if (!info) {
      return fail(apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated", info.error()));
    }
    resolved.Email = info->Email;
    if (!info->RODERCustomerID) {
      return fail(apperror::NewUnauthenticatedError("customer_id not retrieved from request params",
                                                    "errors.customer_id.not.retrieved.from.request.params"));
    }
    customerID = *info->RODERCustomerID;

    handler::shared::RoderObjects made;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto got = handler::shared::RoderCreateObjects(tx, d_.Roder, *info);
      if (!got) return got.error();
      made = std::move(*got);
      return Error();
    });
    if (err) {
      if (Is(err, handler::shared::ErrDomainNotFoundForCustomer())) {
        securityLog().Warn("failed user log in by SAML");
        return redirect();
      }
      return fail(err);
    }
    resolved = made.User;
    if (made.UserMade && d_.AfterUserMade) d_.AfterUserMade(*ctx, made.User);
    // A blocked account gets no session, whichever provider vouches for it.
    if (made.User.IsBlocked) return fail(apperror::ErrUserBlocked());

    model::OAuthTokens tokens;
    err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto issued = d_.Tokens->GenerateTokens(tx, made.User, "saml-" + made.Domain.Name + "-" + RandomID(), "web", ip);
      if (!issued) return issued.error();
      tokens = std::move(*issued);
      return Error();
    });
    if (err) return fail(err);
    c.Log().WithFields({{"rerozBasePath", d_.Cfg.App().BasePath}, {"rerozDomain", cookieDomain_}})
        .Debug("User authenticated, redirecting");
    for (const auto& [name, value] : {std::pair{http::kAccessTokenCookie, &tokens.AccessToken}, std::pair{http::kRefreshTokenCookie, &tokens.RefreshToken}}) {
      rc.writer.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Domain={}; Max-Age=10; Secure", name, *value,
                                                       cookieDomain_));
    }
    securityLog().Info("successful user log in by SAML");
    return redirect();
  }

  zc::openapi::Response LoginByEmail(zc::openapi::RequestContext& rc, api::LoginByEmailRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    EmailPasswordBody body;
    if (Error err = c.BindWithReadLimit(body, kMaxAuthBodyBytes)) {
      c.ResponseJSONError(BadRequest(err));
      return shared::Written();
    }
    if (!allow(c, *login_limiter_, LoginLimitKey(body.Email), /*envelope=*/true)) return shared::Written();
    auto ctx = c.ToAppContext();
    const std::string ip = http::ClientIP(rc.request);
    model::OAuthTokens tokens;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto user = d_.Users->CheckPassword(tx, body.Email, body.Password, std::nullopt);
      if (!user) return user.error();
      if (user->IsBlocked) return apperror::ErrUserBlocked();
      // This login cannot carry a one-time code: a user whose second factor is on logs in where
      // the code is asked for, never here without it.
      auto admin = d_.Roles->IsUserHasRole(tx, user->ID, appservices::user::kAdminGlobalRoleUID);
      if (!admin) return admin.error();
      auto mfa = d_.Otp->GetMfaUserSettings(tx, *user, *admin);
      if (mfa.Err) return mfa.Err;
      if (mfa.Settings.IsTotpEnabled() || mfa.Settings.IsRerozBasedOTPEnabled()) {
        c.Log().WithField("userId", user->ID).Info("version-1 login refused: the user's second factor is on");
        return apperror::ErrNotAuthenticated();
      }
      if (Error limit = d_.Sessions->CheckSessionsLimit(tx, *user)) return limit;
      c.Log().WithFields({{"userId", user->ID}, {"email", user->Email}}).Debug("User logged in");
      auto issued = d_.Tokens->GenerateTokens(tx, *user, body.ClientID, "web", ip);
      if (!issued) return issued.error();
      tokens = std::move(*issued);
      return Error();
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    c.JSONResponseOk(model::NewAuthTokensResponse(tokens, nullptr));
    return shared::Written();
  }

  zc::openapi::Response RefreshAccessToken(zc::openapi::RequestContext& rc, api::RefreshAccessTokenRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto user = c.GetUserFromContext();
    auto ctx = c.ToAppContext();
    const std::string token = c.GetAuthToken();
    const std::string ip = http::ClientIP(rc.request);
    model::OAuthTokens tokens;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto renewed = d_.Tokens->RenewTokensByRefreshToken(tx, token, *user, ip);
      if (!renewed) return renewed.error();
      tokens = std::move(*renewed);
      return Error();
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    c.JSONResponseOk(model::NewAuthTokensResponse(tokens, user.get()));
    return shared::Written();
  }

  zc::openapi::Response Introspect(zc::openapi::RequestContext& rc, api::IntrospectRequestObject) override {
    return introspect<service::auth::CommonClaims>(
        rc, "introspect", [this](model::DBContext& ctx, const std::string& token) { return d_.Auth->IntrospectJWT(ctx, token); },
        [](model::ZCContext& c, const service::auth::CommonClaims& claims, const log::Logger& log) {
          log.WithField("user_id", claims.UserID.value_or(0)).Debug("introspect: token valid");
          // "active" first, then the claims' members in the same object.
          std::string members = zc::json::Marshal(claims);
          std::string object = members.size() > 2 ? "{\"active\":true," + members.substr(1) : "{\"active\":true}";
          c.ResponseJSONSuccessStatusRaw(http::StatusOK, std::move(object));
        });
  }

  zc::openapi::Response IntrospectUserToken(zc::openapi::RequestContext& rc,
                                            api::IntrospectUserTokenRequestObject) override {
    return introspect<service::auth::UserAccessControlDataByJWTResp>(
        rc, "introspect-user-token",
        [this](model::DBContext& ctx, const std::string& token) -> Result<service::auth::UserAccessControlDataByJWTResp> {
          auto got = d_.Auth->IntrospectUserToken(ctx, token);
          // A domain's or device's token is no user's: an answer of status 0, as any token that
          // vouches for no user.
          if (!got && Is(got.error(), service::auth::ErrNotAUserToken())) {
            return service::auth::UserAccessControlDataByJWTResp{.Error = got.error().Message()};
          }
          return got;
        },
        [](model::ZCContext& c, const service::auth::UserAccessControlDataByJWTResp& data, const log::Logger& log) {
          log.Debug("introspect-user-token: token valid");
          c.RenderJSON(http::StatusOK, zc::json::Marshal(data));
        });
  }

  zc::openapi::Response AuthorizeUploaderRequest(zc::openapi::RequestContext& rc,
                                                 api::AuthorizeUploaderRequestRequestObject) override {
    // The retired call answers the bare error record, not the envelope.
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    c.Log().WithError(NewError("request is deprecated")).Warn("upload service authorisation refused");
    c.Abort();
    c.RenderJSON(http::StatusForbidden, R"({"code":403,"description":"error.forbidden","key":"error.forbidden"})");
    return shared::Written();
  }

  // ---- domains ----

  // The caller's on-site and managed domains, paged, each with its tunnel addresses, its state
  // and the caller's rights there as flags.
  zc::openapi::Response GetUserDomainsPaged(zc::openapi::RequestContext& rc, api::GetUserDomainsPagedRequestObject) override {
    if (!d_.Domains) return NotImplemented(rc, "GetUserDomainsPaged");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto user = c.GetUserFromContext();
    auto page = c.ParsePageParamsFromContextOrDefault();
    auto ctx = c.ToAppContext();
    auto got = d_.Domains->ListDomainsByUserPagedNotTx(
        *ctx, {std::string(model::DomainTypeVMSOnSite), std::string(model::DomainTypeManaged)}, *user, page, nullptr);
    if (!got) {
      c.ResponseJSONError(got.error());
      return shared::Written();
    }
    const model::domainroles::DomainPermsSettings settings{.MediaFiles = d_.Cfg.App().UserPermissionDomainMediaFiles,
                                                           .ManualExport = d_.Cfg.App().UserPermissionDomainManualExport};
    std::string list = "[";
    for (const auto& d : got->Domains) {
      if (!d) continue;
      PresentedDomainExtras extras{.PublicURL = d->PublicURL,
                                   .WebClientURL = d->WebClientURL,
                                   .FailoverURL = d->FailoverURL,
                                   .Status = d->Status};
      if (d->Permissions) {
        extras.Permissions = model::domainroles::NewDomainPermsResponse(*d->Permissions, d->Domain.Type, settings);
        // This list tells none of the tree, agent and watch-list flags.
        extras.Permissions.CanManageChildDomainNodes = false;
        extras.Permissions.CanViewZrpClientUpdateStatus = false;
        extras.Permissions.CanRequestRestartZrpClient = false;
        extras.Permissions.CanBindLPRListToDomainNode = false;
        extras.Permissions.CanBindFaceListToDomainNode = false;
      }
      if (list.size() > 1) list += ",";
      list += MergeObjects(zc::json::Marshal(d->Domain), zc::json::Marshal(extras));
    }
    list += "]";
    util::ResultHolder body{.Result = util::ActionResultOk,
                            .ResultObject = zc::json::RawMessage(std::move(list)),
                            .StatusCode = http::StatusOK,
                            .Count = got->Count,
                            .Total = got->Total};
    c.RenderJSON(http::StatusOK, zc::json::Marshal(body));
    return shared::Written();
  }

  // The creator of a live domain, 0 when it has none.
  zc::openapi::Response GetDomainUserID(zc::openapi::RequestContext& rc, api::GetDomainUserIDRequestObject request) override {
    if (!d_.Domains) return NotImplemented(rc, "GetDomainUserID");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto ctx = c.ToAppContext();
    auto domain = d_.Domains->GetDomainByID(*ctx, request.DomainId);
    if (!domain) {
      c.ResponseJSONError(domain.error());
      return shared::Written();
    }
    c.RenderJSON(http::StatusOK, zc::json::Marshal(UserData{domain->UserID.value_or(0)}));
    return shared::Written();
  }

  // ---- the caller's sessions ----

  zc::openapi::Response ListUserSessions(zc::openapi::RequestContext& rc, api::ListUserSessionsRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!sameUser(c, request.UserId)) return shared::Written();
    auto user = c.GetUserFromContext();
    auto page = c.ParsePageParamsFromContextOrDefault();
    auto ctx = c.ToAppContext();
    model::UserSessionsPage sessions;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto got = d_.Sessions->ListSessionsByUser(tx, *user, page);
      if (!got) return got.error();
      sessions = std::move(*got);
      return Error();
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    std::vector<model::UserSession> list;
    list.reserve(sessions.Sessions.size());
    for (const auto& s : sessions.Sessions) {
      if (s) list.push_back(*s);
    }
    util::ResultHolder body{.Result = util::ActionResultOk,
                            .ResultObject = zc::json::RawMessage(zc::json::Marshal(list)),
                            .StatusCode = http::StatusOK,
                            .Count = sessions.Count,
                            .Total = sessions.Total};
    c.RenderJSON(http::StatusOK, zc::json::Marshal(body));
    return shared::Written();
  }

  // Ends every session of the caller.
  zc::openapi::Response CloseUserSessions(zc::openapi::RequestContext& rc, api::CloseUserSessionsRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!sameUser(c, request.UserId)) return shared::Written();
    auto user = c.GetUserFromContext();
    auto ctx = c.ToAppContext();
    Error err = d_.Store->DoInTransactionMode(
        *ctx, [&](model::DBContext& tx) { return d_.App->DeleteAllUserSessions(tx, *user); });
    c.ResponseJSONStatus(http::StatusOK, std::string("OK"), err);
    return shared::Written();
  }

  // ---- Mailjet's event webhook ----

  // Every address an event names is blocked; the hook's credentials are the two settings, and
  // with either of them empty nobody is admitted.
  zc::openapi::Response HandleMailjetEvents(zc::openapi::RequestContext& rc, api::HandleMailjetEventsRequestObject request) override {
    if (!d_.Email) return NotImplemented(rc, "HandleMailjetEvents");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    const auto& mail = d_.Cfg.Email();
    auto given = BasicAuth(rc.request.header.Get("Authorization"));
    if (!given) {
      c.ResponseJSONError(apperror::NewForbiddenError("error.forbidden", "error.forbidden", NewError("basic auth not specified")));
      return shared::Written();
    }
    if (mail.MailjetHookUser.empty() || mail.MailjetHookPassword.empty() || !model::ConstantTimeEqual(given->first, mail.MailjetHookUser) ||
        !model::ConstantTimeEqual(given->second, mail.MailjetHookPassword)) {
      c.Log().Warn("Basic auth for mailjet not valid");
      c.ResponseJSONError(apperror::NewForbiddenError("error.forbidden", "error.forbidden", NewError("basic auth not valid")));
      return shared::Written();
    }
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = zc::json::kMaxDepth;
    boost::json::value parsed = zc::json::ParseBounded(request.Body.Data(), ec, opts);
    if (ec || !parsed.is_array()) {
      c.Log().WithError(ec ? NewError(ec.message()) : NewError("the events are not a list")).Error("Parsing mailjet events");
      c.Abort();
      c.RenderJSON(http::StatusBadRequest, "null");
      return shared::Written();
    }
    auto ctx = c.ToAppContext();
    // An address that could not be stored is not answered as taken: the whole list is undone and
    // refused, so that Mailjet sends it again (a blocked address is blocked once, whatever it sends).
    Error failed = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      for (const auto& event : parsed.as_array()) {
        const std::string raw = boost::json::serialize(event);
        const auto* email = event.is_object() ? event.as_object().if_contains("email") : nullptr;
        if (!email) {
          c.Log().WithField("rawJson", raw).Error("Field email not found in rawEvent");
          continue;
        }
        if (!email->is_string()) {
          c.Log().WithField("rawJson", raw).Error("Field email not string");
          continue;
        }
        if (auto saved = d_.Email->SaveBlockedEmail(tx, std::string(email->as_string()), raw); !saved) {
          return Errorf("failed save blocked email: {}", saved.error());
        }
      }
      return Error();
    });
    if (failed) {
      c.ResponseJSONError(failed);
      return shared::Written();
    }
    rc.writer.WriteHeader(http::StatusOK);
    return shared::Written();
  }

  // ---- a domain's exported media files ----

  // The domain's ready files, one page, sorted and filtered; "viewMediaFiles" in the domain.
  zc::openapi::Response ListDomainFiles(zc::openapi::RequestContext& rc, api::ListDomainFilesRequestObject request) override {
    if (!filesServed()) return NotImplemented(rc, "ListDomainFiles");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto domain = domainForFiles(c, request.DomainId);
    if (!domain) return shared::Written();
    model::ListMmExportFilesParameters params;
    if (Error err = params.ParseAndValidateParams(rc.request)) return answer(c, BadRequest(err));
    if (!SupportsFileOperations(*domain)) return answer(c, ErrDomainNoFileOperations());
    params.SetDomain(*domain);
    auto ctx = c.ToAppContext();
    model::MmExportFilePage page;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto got = d_.Exports->ListFiles(tx, params);
      if (!got) return got.error();
      page = std::move(*got);
      return Error();
    });
    if (err) return answer(c, err);
    renderPage(c, page.Files, page.Count, page.Total);
    return shared::Written();
  }

  // The domain's manual exports whose upload has not ended, newest first.
  zc::openapi::Response ListDomainUnreadyFiles(zc::openapi::RequestContext& rc,
                                               api::ListDomainUnreadyFilesRequestObject request) override {
    if (!filesServed()) return NotImplemented(rc, "ListDomainUnreadyFiles");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto domain = domainForFiles(c, request.DomainId);
    if (!domain) return shared::Written();
    if (!SupportsFileOperations(*domain)) return answer(c, ErrDomainNoFileOperations());
    model::ListMmExportFilesParameters params;
    params.ListPageParamsImpl = c.ParsePageParamsFromContextOrDefault();
    params.SetDomain(*domain);
    auto ctx = c.ToAppContext();
    auto page = d_.Exports->ListUnreadyFiles(*ctx, params);
    if (!page) return answer(c, page.error());
    renderPage(c, page->Files, page->Count, page->Total);
    return shared::Written();
  }

  // One file of a domain where the caller holds any right; null when the domain has no such file.
  zc::openapi::Response GetFileMeta(zc::openapi::RequestContext& rc, api::GetFileMetaRequestObject request) override {
    if (!filesServed()) return NotImplemented(rc, "GetFileMeta");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto domain = domainOfFile(c, request.FileId, "");
    if (!domain) return shared::Written();
    if (!SupportsFileOperations(*domain)) return answer(c, ErrDomainNoFileOperations());
    auto ctx = c.ToAppContext();
    auto file = d_.Exports->FindFileByDomainAndID(*ctx, domain->ID, request.FileId);
    if (!file) {
      c.Log().WithError(file.error()).Error("failed find exported file");
      c.Abort();
      c.String(http::StatusBadRequest, fmt::format("Unable to find file by id: {}", request.FileId));
      return shared::Written();
    }
    c.ResponseJSONSuccessStatusRaw(http::StatusOK, *file ? zc::json::Marshal(**file) : std::string("null"));
    return shared::Written();
  }

  // The right version 3's deletion asks in the file's domain ("useManualExport" for a manual
  // export, else "deleteMediaFiles"); the stored bytes go with the record.
  zc::openapi::Response DeleteFile(zc::openapi::RequestContext& rc, api::DeleteFileRequestObject request) override {
    if (!filesServed()) return NotImplemented(rc, "DeleteFile");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto domain = domainOfFile(c, request.FileId, service::uploader::DeletionRight(false),
                               service::uploader::DeletionRight(true));
    if (!domain) return shared::Written();
    if (!SupportsFileOperations(*domain)) return answer(c, ErrDomainNoFileOperations());
    auto ctx = c.ToAppContext();
    std::optional<model::MmExportFile> deleted;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
      auto [found, e] = d_.Exports->DeleteMMExportFile(tx, domain->ID, request.FileId);
      deleted = std::move(found);
      return e;
    });
    if (err) return answer(c, err);
    c.ResponseJSONSuccess(*deleted);
    return shared::Written();
  }

  // Without a login, a manual export whose shared link is live (with its password when it has
  // one) streams from the upload service; anything else is "Not found".
  zc::openapi::Response DownloadFile(zc::openapi::RequestContext& rc, api::DownloadFileRequestObject request) override {
    if (!filesServed()) return NotImplemented(rc, "DownloadFile");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto notFound = [&] {
      c.Abort();
      c.String(http::StatusNotFound, "Not found");
      return shared::Written();
    };
    // A link whose id is no number leads to no file, as one whose file is gone.
    auto id = strconv::ParseInt(request.FileId);
    if (!id) return notFound();
    auto ctx = c.ToAppContext();
    auto file = d_.Exports->FindFileByID(*ctx, *id);
    if (!file || !*file || !(*file)->File.FileInfo.DomainID) return notFound();
    // A removed domain's exports are served by none of their links: the shared-link check says so.
    if (!allow(c, *shared_files_, fmt::format("sharedFiles:domain:{}", *(*file)->File.FileInfo.DomainID))) {
      return shared::Written();
    }
    shared::DownloadWriter out(rc.writer);
    auto got = d_.Exports->DownloadSharedFileTo(*ctx, (*file)->File.FileInfo.Key, request.Params.Password,
                                                [&](const model::MmExportFile& f) -> io::Writer& {
                                                  out.Start(f.File.FileInfo.MimeType, f.File.FileInfo.UploadedSize);
                                                  return out;
                                                });
    Error err = got ? out.Send() : got.error();
    if (!err) return shared::Written();
    c.Log().WithError(err).Info("shared file not served");
    if (!out.Started()) return notFound();
    http::AbortResponse(rc.writer);
    return shared::Written();
  }

  // ---- face lists (cloud/handler/shared/faces.h) ----

  zc::openapi::Response GetFaceLists(zc::openapi::RequestContext& rc, api::GetFaceListsRequestObject) override {
    if (!d_.Faces) return NotImplemented(rc, "GetFaceLists");
    d_.Faces->GetFaceLists(shared::ConvertContext(rc.writer, rc.request, d_.Logger));
    return shared::Written();
  }
  zc::openapi::Response CreateFaceList(zc::openapi::RequestContext& rc, api::CreateFaceListRequestObject) override {
    if (!d_.Faces) return NotImplemented(rc, "CreateFaceList");
    d_.Faces->CreateFaceList(shared::ConvertContext(rc.writer, rc.request, d_.Logger));
    return shared::Written();
  }
  zc::openapi::Response UpdateFaceList(zc::openapi::RequestContext& rc, api::UpdateFaceListRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "UpdateFaceList");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceListInPath(c, request.FaceListId, true)) d_.Faces->UpdateFaceList(c, request.FaceListId);
    return shared::Written();
  }
  zc::openapi::Response DeleteFaceList(zc::openapi::RequestContext& rc, api::DeleteFaceListRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "DeleteFaceList");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceListInPath(c, request.FaceListId, true)) d_.Faces->DeleteFaceList(c);
    return shared::Written();
  }
  zc::openapi::Response ListFaces(zc::openapi::RequestContext& rc, api::ListFacesRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "ListFaces");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceListInPath(c, request.FaceListId, false)) d_.Faces->ListFaces(c, request.FaceListId);
    return shared::Written();
  }
  zc::openapi::Response UpdateFace(zc::openapi::RequestContext& rc, api::UpdateFaceRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "UpdateFace");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceInPath(c, request.FaceId)) d_.Faces->UpdateFace(c, request.FaceId);
    return shared::Written();
  }
  zc::openapi::Response DeleteFace(zc::openapi::RequestContext& rc, api::DeleteFaceRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "DeleteFace");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceInPath(c, request.FaceId)) d_.Faces->DeleteFace(c, request.FaceId);
    return shared::Written();
  }
  zc::openapi::Response UploadFace(zc::openapi::RequestContext& rc, api::UploadFaceRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "UploadFace");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceListInPath(c, request.FaceListId, true)) d_.Faces->FaceUploadV1(c);
    return shared::Written();
  }
  zc::openapi::Response BulkUploadFaces(zc::openapi::RequestContext& rc, api::BulkUploadFacesRequestObject request) override {
    if (!d_.Faces) return NotImplemented(rc, "BulkUploadFaces");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (d_.Faces->CheckFaceListInPath(c, request.FaceListId, true)) d_.Faces->BulkFaceUploadV1(c);
    return shared::Written();
  }

  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& rc, std::string_view operation) override {
    return shared::NotImplementedAnswer(rc.request, operation, d_.Logger);
  }

 private:
  bool filesServed() const { return d_.Exports && d_.DomainPerms && d_.Domains; }

  static zc::openapi::Response answer(model::ZCContext& c, const Error& err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }

  template <class T>
  static void renderPage(model::ZCContext& c, const std::vector<std::shared_ptr<T>>& items, int count, int64_t total) {
    std::vector<T> list;
    list.reserve(items.size());
    for (const auto& f : items) {
      if (f) list.push_back(*f);
    }
    util::ResultHolder body{.Result = util::ActionResultOk,
                            .ResultObject = zc::json::RawMessage(zc::json::Marshal(list)),
                            .StatusCode = http::StatusOK,
                            .Count = count,
                            .Total = total};
    c.RenderJSON(http::StatusOK, zc::json::Marshal(body));
  }

  // The live domain of the path when the caller holds "viewMediaFiles" there; otherwise the
  // refusal is answered ("error.forbidden" for a domain that does not exist).
  std::shared_ptr<model::Domain> domainForFiles(model::ZCContext& c, int64_t domainID) {
    auto user = c.GetUserFromContext();
    auto ctx = c.ToAppContext();
    auto domain = d_.Domains->GetDomainByID(*ctx, domainID);
    if (!domain) {
      c.ResponseJSONError(apperror::ErrForbidden());
      return nullptr;
    }
    if (Error err = d_.DomainPerms->CheckPermInDomain(*ctx, domain->ID, *user, "viewMediaFiles")) {
      c.ResponseJSONError(Errorf("failed to check user permission to view media files: {}", err));
      return nullptr;
    }
    auto d = std::make_shared<model::Domain>(std::move(*domain));
    c.SetDomain(d);
    return d;
  }

  // The domain of an exported file when the caller may act on it: perm in that domain (manual_perm
  // instead for a manual export, when set), or any right there when perm is empty. Every refusal is
  // "error.forbidden".
  std::shared_ptr<model::Domain> domainOfFile(model::ZCContext& c, int64_t fileID, std::string_view perm,
                                              std::string_view manual_perm = {}) {
    auto user = c.GetUserFromContext();
    auto ctx = c.ToAppContext();
    auto file = d_.Exports->FindFileByID(*ctx, fileID);
    std::optional<model::Domain> domain;
    if (file && *file && (*file)->File.FileInfo.DomainID) {
      if (auto d = d_.Domains->GetDomainByID(*ctx, *(*file)->File.FileInfo.DomainID)) domain = std::move(*d);
    }
    if (!domain) {
      c.ResponseJSONError(apperror::ErrForbidden());
      return nullptr;
    }
    if (!manual_perm.empty() && (*file)->IsManual) perm = manual_perm;
    bool allowed = false;
    if (perm.empty()) {
      auto any = d_.DomainPerms->IsUserHasAnyPermInDomain(*ctx, *domain, *user);
      if (!any) {
        c.ResponseJSONError(any.error());
        return nullptr;
      }
      allowed = *any;
    } else {
      Error refused = d_.DomainPerms->CheckPermInDomain(*ctx, domain->ID, *user, perm);
      if (refused && !zc::As<apperror::ForbiddenError>(refused)) {
        c.ResponseJSONError(refused);
        return nullptr;
      }
      allowed = !refused;
    }
    if (!allowed) {
      c.ResponseJSONError(apperror::ErrForbidden());
      return nullptr;
    }
    auto d = std::make_shared<model::Domain>(std::move(*domain));
    c.SetDomain(d);
    return d;
  }

  // The shared not-authenticated error for every token refusal; other failures as they are.
  static void respondToAuthResult(model::ZCContext& c, const Error& err) {
    if (zc::Is(err, apperror::ErrNotAuthenticated())) {
      c.ResponseJSONError(apperror::ErrNotAuthenticated(), true);
      return;
    }
    c.ResponseJSONError(err);
  }

  // The limiter's answer for key: 429 with an empty body (or, for the login, the error envelope
  // with an empty key) when it refuses or cannot decide.
  static bool allow(model::ZCContext& c, const shared::RateLimiter& limiter, const std::string& key,
                    bool envelope = false) {
    auto [allowed, err] = limiter.Allowed(key, c.Log());
    if (allowed && !err) return true;
    if (envelope) {
      c.ResponseJSONError(apperror::NewLoadError("", ""), true);
    } else {
      c.Abort();
      c.Writer().WriteHeader(http::StatusTooManyRequests);
    }
    return false;
  }

  // The path's user must be the caller: another one is answered as a bad token.
  static bool sameUser(model::ZCContext& c, int64_t userID) {
    if (c.GetUserFromContext()->ID == userID) return true;
    c.ResponseJSONError(apperror::ErrNotAuthenticated(), true);
    return false;
  }

  bool allowUser(model::ZCContext& c) const {
    return allow(c, *user_limiter_, fmt::format("user:{}", c.GetUserFromContext()->ID));
  }

  // {"token"} of an introspection; a body that does not bind, or without "token", is answered
  // 400 "error.bad.request".
  static std::optional<std::string> bindToken(model::ZCContext& c) {
    IntrospectionParams body;
    Error err = c.BindWithReadLimit(body, kMaxAuthBodyBytes);
    if (!err && !body.Token) err = NewError("token is required");
    if (err) {
      c.ResponseJSONError(BadRequest(err));
      return std::nullopt;
    }
    return std::move(body.Token);
  }

  // The steps both introspections share: the body's token, the debug lines that show only its
  // first bytes, the service's answer or its error.
  template <class T>
  zc::openapi::Response introspect(
      zc::openapi::RequestContext& rc, std::string_view name,
      const std::function<Result<T>(model::DBContext&, const std::string&)>& check,
      const std::function<void(model::ZCContext&, const T&, const log::Logger&)>& answer) {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto token = bindToken(c);
    if (!token) return shared::Written();
    const log::Logger log = c.Log().WithField("token_prefix", TokenPrefix(*token));
    log.WithFields({{"token_len", static_cast<int64_t>(token->size())},
                    {"token_is_jwt", token->size() >= 3 && token->starts_with("eyJ")}})
        .Debug(fmt::format("{}: validating token", name));
    auto ctx = c.ToAppContext();
    auto result = check(*ctx, *token);
    if (!result) {
      log.WithField("error", result.error().Message()).Debug(fmt::format("{}: token validation failed", name));
      c.ResponseJSONError(result.error());
      return shared::Written();
    }
    answer(c, *result, log);
    return shared::Written();
  }

  zc::openapi::Response echo(zc::openapi::RequestContext& rc) {
    rc.writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    rc.writer.WriteHeader(http::StatusOK);
    (void)rc.writer.Write(DumpRequest(rc.request));
    return shared::Written();
  }

  Deps d_;
  // "sharedFiles:domain:<id>" counts the downloads of a domain's shared files.
  std::shared_ptr<shared::RateLimiter> login_limiter_, about_limiter_, user_limiter_, shared_files_;
  // The host of BASE_PATH: the domain of the customer SAML login's cookies (an attribute that
  // names a port would make browsers drop them).
  std::string cookieDomain_;
};

Result<std::shared_ptr<Handler>> AddClientRoutes(const http::RouteGroup& api_v1, Deps deps) {
  auto missing = [](const char* what) { return Fail(Errorf("version-1 api: {} is required", what)); };
  if (!deps.Auth) return missing("the token service");
  if (!deps.Users) return missing("the user service");
  if (!deps.Sessions) return missing("the session service");
  if (!deps.Tokens) return missing("the token issuer");
  if (!deps.Otp) return missing("the one-time-code service");
  if (!deps.Roles) return missing("the global roles");
  if (!deps.App) return missing("the user application service");
  if (!deps.Store) return missing("the store");
  // The limits divide by the rate and count in the burst: neither may be zero, negative or NaN.
  const auto& rl = deps.Cfg.RateLimit();
  if (!(rl.Limit > 0)) return Fail(Errorf("ZARNEXCLOUD_RATE_LIMIT_LIMIT must be above 0, is {}", rl.Limit));
  if (rl.Burst <= 0) return Fail(Errorf("ZARNEXCLOUD_RATE_LIMIT_BURST must be above 0, is {}", rl.Burst));
  auto h = std::make_shared<Handler>(std::move(deps));
  h->Mount(api_v1);
  return h;
}

}  // namespace zc::rest
