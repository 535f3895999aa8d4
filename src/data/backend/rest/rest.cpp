#include "data/backend/rest/rest.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/openapi/bind.h"
#include "data/backend/rest/api.h"
#include "data/config/config.h"
#include "data/logger/logger.h"

namespace zc::data::backend::rest {
namespace {

using data::rest::Responder;

const std::string kInternal = "internal server error";
constexpr std::string_view kUnauthenticated = "unauthenticated for invalid credentials";

// A refused token's answer. Its stack-trace member is kept for the clients that read it, but
// never carries a trace of the server.
void WriteRefusedToken(http::ResponseWriter& w, const zc::Error& err) {
  boost::json::object o;
  o["description"] = err.Message();
  o["inner"] = nullptr;
  o["stacktrace"] = "stacktrace content masked";
  (void)openapi::WriteJSON(w, 401, boost::json::serialize(o));
}

template <class R>
openapi::Response Message(std::string text) {
  R r;
  r.Body.Message = std::move(text);
  return std::make_unique<R>(std::move(r));
}

std::string ParamsText(std::initializer_list<std::pair<std::string_view, std::string>> params) {
  boost::json::object o;
  for (const auto& [k, v] : params) o[k] = v;
  return boost::json::serialize(o);
}

class Handlers final : public StrictServerInterface, public AuthMiddleWares {
 public:
  Handlers(Services s, HandlerOptions o, http::Handler metrics)
      : s_(std::move(s)), o_(std::move(o)), metrics_(std::move(metrics)) {}

  // ---- security ----
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    const auto header = r.header.Get("Authorization");
    if (header.empty()) {
      openapi::swagger::ServeError(w, 401, 401, kUnauthenticated);
      return;
    }
    auto claims = s_.auth->AuthByZarnexNetToken(header);
    if (!claims) {
      const zc::Error& err = claims.error();
      if (Is(err, auth::ErrAuthenticationFailed()) || Is(err, auth::ErrTokenIntrospectionFailed())) {
        WriteRefusedToken(w, err);
        return;
      }
      openapi::swagger::ServeError(w, 500, 500, fmt::format("failed to authenticate by cloud token: {}", err.Message()));
      return;
    }
    data::rest::PutClaims(r, std::move(*claims));
    next(w, r);
  }

  openapi::Response NotImplemented(openapi::RequestContext&, std::string_view operation) override {
    std::string name = OperationGroup(operation) + "." + std::string(operation);
    return std::make_unique<openapi::FuncResponse>(
        [name](http::ResponseWriter& w) { return openapi::swagger::WriteNotImplemented(w, name); });
  }

  // ---- common ----
  openapi::Response GetVersionInfo(openapi::RequestContext& ctx, GetVersionInfoRequestObject) override {
    const bool full = o_.show_about_details;
    return Responder(
        [full](http::ResponseWriter& w, http::Request&) {
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(config::BuildInfoJSON(version::GetVersionInfo(), full));
        },
        ctx.request);
  }
  openapi::Response Healthcheck(openapi::RequestContext& ctx, HealthcheckRequestObject) override {
    return Responder(middleware::HealthCheckHandlerFunc, ctx.request);
  }
  openapi::Response GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) override {
    return Responder(metrics_, ctx.request);
  }
  openapi::Response GetOpenAPISpec(openapi::RequestContext& ctx, GetOpenAPISpecRequestObject) override {
    return data::rest::SpecResponder(SpecJSON(), o_.show_swagger_api, ctx.request);
  }

  // ---- claims of the other analytics services ----
  openapi::Response GetAuthClaims(openapi::RequestContext&, GetAuthClaimsRequestObject req) override {
    const auto& p = req.Params;
    Result<auth::ZarnexDataClaims> claims = Fail(auth::ErrAuthenticationFailed());
    if (p.UserId) {
      claims = s_.auth->AuthByZarnexNetUserID(*p.UserId);
    } else if (p.Token && !p.Token->empty()) {
      claims = s_.auth->AuthByZarnexNetToken(*p.Token);
    } else {
      return std::make_unique<GetAuthClaims401Response>();
    }
    if (!claims) {
      const zc::Error& err = claims.error();
      if (Is(err, auth::ErrAuthenticationFailed()) || Is(err, auth::ErrTokenIntrospectionFailed())) {
        return std::make_unique<GetAuthClaims401Response>();
      }
      logger::Log().WithError(err).WithField("user_id", p.UserId.value_or(0)).Error("failed to get auth claims");
      return Message<GetAuthClaims500JSONResponse>(kInternal);
    }
    AuthClaims out;
    out.DomainId = claims->DomainID;
    // Claims of a domain token or of a cloud user id name no domains (null); those of a user's
    // token a list, possibly empty.
    if (claims->TokenType == "domainToken" || p.UserId) {
      out.Domains.reset();
    } else {
      out.Domains = claims->Domains;
    }
    AuthClaimsPermissions perms;
    const auto& u = claims->Permissions;
    perms.CanCreateDashboards = u.CanCreateDashboards;
    perms.CanEditDashboards = u.CanEditDashboards;
    perms.CanEditDashboardsInMarketplace = u.CanCreateAndEditDashboardsInMarketplace;
    perms.CanEditMonitoring = u.CanEditMonitoring;
    perms.CanExportDashboards = u.CanExportDashboards;
    perms.CanImportDashboards = u.CanImportDashboards;
    perms.CanLoadDashboards = u.CanLoadDashboards;
    perms.CanReports = u.CanReports;
    perms.CanShareDashboards = u.CanShareDashboards;
    perms.CanViewDashboards = u.CanViewDashboards;
    perms.CanViewDashboardsInMarketplace = u.CanViewDashboardsInMarketplace;
    perms.CanViewFullAudit = u.CanViewFullAudit;
    perms.CanViewMonitoring = u.CanViewMonitoring;
    perms.CanViewRecognitionLog = u.CanViewRecognitionLog;
    out.Permissions = perms;
    out.TeamRerozId = claims->TeamRerozID;
    out.TeamId = claims->TeamID;
    out.TeamName = claims->TeamName;
    out.TokenType = claims->TokenType;
    out.UserRerozId = claims->UserRerozID;
    out.UserId = claims->UserID;
    return std::make_unique<GetAuthClaims200JSONResponse>(std::move(out));
  }

  // ---- the calling user ----
  openapi::Response GetUserInfo(openapi::RequestContext& ctx, GetUserInfoRequestObject) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
    logger::Log().WithField("where", "getUserInfo").WithField("params", ParamsText({})).Debug("Trying to get user info");
    UserInfo out;
    out.UserId = claims.UserID;
    out.CanCreateReports = false;
    auto roles = s_.accounts->GetUserRoles(ctx.Context(), claims.UserID);
    if (!roles) {
      logger::Log().WithError(roles.error()).Error("failed to get user roles");
      if (Is(roles.error(), account::ErrUserNotFound())) {
        return Message<GetUserInfo404JSONResponse>(roles.error().Message());
      }
      return Message<GetUserInfo500JSONResponse>(kInternal);
    }
    for (const auto& role : *roles) {
      if (role.TeamID == claims.TeamID) {
        out.CanCreateReports = role.CanCreateReports;
        break;
      }
    }
    return std::make_unique<GetUserInfo200JSONResponse>(std::move(out));
  }

  openapi::Response GetUserShareToken(openapi::RequestContext& ctx, GetUserShareTokenRequestObject) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
    logger::Log()
        .WithField("where", "getUserShareToken")
        .WithField("params", ParamsText({}))
        .Debug("Trying to get user share token");
    constexpr std::string_view kNoShare = "user does not have permissions to share dashboards";
    if (!claims.Permissions.CanShareDashboards) {
      logger::Log().WithField("permissions", auth::PermissionsJSON(claims.Permissions)).Error(kNoShare);
      return Message<GetUserShareToken403JSONResponse>(std::string(kNoShare));
    }
    return ShareTokenOf<GetUserShareToken200JSONResponse, GetUserShareToken500JSONResponse>(claims.UserRerozID);
  }

  openapi::Response SecuredGetUserShareToken(openapi::RequestContext& ctx,
                                             SecuredGetUserShareTokenRequestObject req) override {
    logger::Log()
        .WithField("where", "securedGetUserShareToken")
        .WithField("params", ParamsText({{"userId", req.UserId}}))
        .Debug("Trying to get user share token");
    auto user = s_.accounts->GetUserByID(ctx.Context(), req.UserId);
    if (!user) {
      logger::Log().WithError(user.error()).Error("failed to get user by id");
      return Message<SecuredGetUserShareToken500JSONResponse>(kInternal);
    }
    return ShareTokenOf<SecuredGetUserShareToken200JSONResponse, SecuredGetUserShareToken500JSONResponse>(
        user->RerozID);
  }

 private:
  template <class OK, class Failed>
  openapi::Response ShareTokenOf(int64_t reroz_id) {
    auto token = s_.auth->GetShareToken(reroz_id);
    if (!token) {
      logger::Log().WithError(token.error()).Error("failed to get user share token");
      return Message<Failed>(kInternal);
    }
    ShareTokenInfo out;
    out.ShareToken = std::move(*token);
    return std::make_unique<OK>(std::move(out));
  }

  Services s_;
  HandlerOptions o_;
  http::Handler metrics_;
};

}  // namespace

std::string OperationGroup(std::string_view name) {
  for (const auto& r : Routes()) {
    if (r.name != name) continue;
    const std::string_view p = r.path;
    if (p.find("widgets") != std::string_view::npos) return "widgets";
    if (p.find("share/token") != std::string_view::npos || p == "/userInfo") return "users";
    if (p.find("/auth/") != std::string_view::npos) return "private";
    if (p.starts_with("/domains")) return "domains";
    if (p.find("monitoring") != std::string_view::npos) return "monitoring";
    if (p.find("dashboards") != std::string_view::npos) return "dashboards";
    if (p.find("reports") != std::string_view::npos || p.find("{reportId}") != std::string_view::npos) {
      return "reports";
    }
    return "common";
  }
  return "common";
}

std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler) {
  data::rest::SurfaceOptions so;
  so.admission = opts.admission;
  so.show_swagger_api = opts.show_swagger_api;
  auto handlers = std::make_shared<Handlers>(std::move(services), std::move(opts), std::move(metrics_handler));
  return data::rest::MountSurface(handlers, std::move(registry), kBasePath, SpecJSON, "ZarnexData Backend", so,
                                  [](const http::RouteGroup& g, AuthMiddleWares& a, StrictServerInterface& si,
                                     const openapi::RegisterOptions& ro) { RegisterHandlersWithOptions(g, a, si, ro); });
}

}  // namespace zc::data::backend::rest
