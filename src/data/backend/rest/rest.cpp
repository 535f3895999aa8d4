/*
 * Answers the common, claims, user, share-token and domain-camera operations, and mounts the whole
 * surface on a router. A request passes a middleware first: for user routes
 * AuthTokenAuthMiddleWare turns the Authorization header into claims and stores them on the
 * request, and the handlers read them back from there. Handlers return a response object instead
 * of writing at once, so what a response needs later is captured by value. Failures are logged in
 * full, and each is turned into a status that tells the caller whether to sign in, come again or
 * give up. NewHandler ties the services, options and routes together once, at start.
 */
#include "data/backend/rest/rest.h"

#include "common/unavailable.h"
#include "data/backend/rest/handlers.h"

namespace zc::data::backend::rest {

namespace handlers {

// The routes under /secured/: admitted before this by the wrapper of every route of the
// surface (SecuredRoutesAdmission).
void Handlers::ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  next(w, r);
}

// Lets a request through only with claims attached. A missing header is refused with 401 before
// the auth service is asked. Every failure below writes its own answer and returns without calling
// next, so the operation behind it never runs on an unchecked token.
void Handlers::AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  const auto header = r.header.Get("Authorization");
  if (header.empty()) {
    openapi::swagger::ServeError(w, 401, 401, kUnauthenticated);
    return;
  }
  auto claims = s_.auth->AuthByZarnexNetToken(r.ctx, header);
  if (!claims) {
    // The order of the tests below matters: an error that matches ErrUnavailable as well as one of
    // the refusals is answered 503, so a caller with a good token is not told to sign in again
    // because of an outage.
    const zc::Error& err = claims.error();
    // A check that could not be made says nothing of the token: the caller comes again, and
    // nothing of the request is done.
    if (Is(err, ErrUnavailable())) {
      logger::Log().WithError(err).Error("token check failed");
      w.Header().Set("Retry-After", std::string(data::rest::kRetryAfterSeconds));
      openapi::swagger::ServeError(w, 503, 503, data::rest::kTokenCheckFailed);
      return;
    }
    if (Is(err, auth::ErrAuthenticationFailed()) || Is(err, auth::ErrTokenIntrospectionFailed())) {
      WriteRefusedToken(w, err);
      return;
    }
    // A user whose rights hold neither reports nor dashboards is refused; nothing failed.
    if (Is(err, auth::ErrReportsOrDashboardsForbidden())) {
      openapi::swagger::ServeError(w, 403, 403, err.Message());
      return;
    }
    openapi::swagger::ServeError(w, 500, 500, fmt::format("failed to authenticate by cloud token: {}", err.Message()));
    return;
  }
  // The claims must be on the request before next runs: the handlers find them only through
  // ClaimsFromRequest, and without them would work with empty claims.
  data::rest::PutClaims(r, std::move(*claims));
  next(w, r);
}

// The 501 answer names the operation with its group: an operation X whose path starts with
// "/domains" and holds no earlier match of OperationGroup is named "domains.X".
openapi::Response Handlers::NotImplemented(openapi::RequestContext&, std::string_view operation) {
  // Built as an owned string and copied into the lambda, because the response is written after
  // this call returns and the view in operation may be gone by then.
  std::string name = OperationGroup(operation) + "." + std::string(operation);
  return std::make_unique<openapi::FuncResponse>(
      [name](http::ResponseWriter& w) { return openapi::swagger::WriteNotImplemented(w, name); });
}

openapi::Response Handlers::GetVersionInfo(openapi::RequestContext& ctx, GetVersionInfoRequestObject) {
  // Copied out of the options so that the lambda carries its own value and does not reach back
  // into the handler.
  const bool full = o_.show_about_details;
  return Responder(
      [full](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(config::BuildInfoJSON(version::GetVersionInfo(), full));
      },
      ctx.request);
}

openapi::Response Handlers::Healthcheck(openapi::RequestContext& ctx, HealthcheckRequestObject) {
  return Responder(middleware::HealthCheckHandlerFunc, ctx.request);
}

openapi::Response Handlers::GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) {
  return Responder(metrics_, ctx.request);
}

openapi::Response Handlers::GetOpenAPISpec(openapi::RequestContext& ctx, GetOpenAPISpecRequestObject) {
  return data::rest::SpecResponder(SpecJSON(), o_.show_swagger_api, ctx.request);
}

// Gives another service the claims behind a cloud user id or a token. The user id wins when both
// are sent, and the token is then not looked at. With neither, or with an empty token, the answer
// is 401 without asking the auth service.
openapi::Response Handlers::GetAuthClaims(openapi::RequestContext& ctx, GetAuthClaimsRequestObject req) {
  const auto& p = req.Params;
  // A Result has to start as something, so it starts as a refusal; each branch below either
  // replaces it or returns.
  Result<auth::ZarnexDataClaims> claims = Fail(auth::ErrAuthenticationFailed());
  if (p.UserId) {
    claims = s_.auth->AuthByZarnexNetUserID(ctx.Context(), *p.UserId);
  } else if (p.Token && !p.Token->empty()) {
    claims = s_.auth->AuthByZarnexNetToken(ctx.Context(), *p.Token);
  } else {
    return std::make_unique<GetAuthClaims401Response>();
  }
  if (!claims) {
    const zc::Error& err = claims.error();
    // A refused token, or one without the analytics rights, opens nothing of the asking service;
    // a check that could not be made is no refusal: that service answers its caller to come again.
    if (!Is(err, ErrUnavailable()) &&
        (Is(err, auth::ErrAuthenticationFailed()) || Is(err, auth::ErrTokenIntrospectionFailed()) ||
         Is(err, auth::ErrReportsOrDashboardsForbidden()))) {
      return std::make_unique<GetAuthClaims401Response>();
    }
    // What is left is a failure of the check itself, ErrUnavailable included. The cause goes to
    // the log and the caller sees only the general text. A user_id of 0 in the log means the call
    // came with a token.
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
  // The one permission here whose name differs between the two sides: the claims' right to create
  // and edit in the marketplace is published as the right to edit there.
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

// Tells the caller who he is and whether he may create reports in the team his token speaks for.
// The right is read from the stored roles, not from the claims, so a user without an account gets
// 404.
openapi::Response Handlers::GetUserInfo(openapi::RequestContext& ctx, GetUserInfoRequestObject) {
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
    return FailureAnswer<GetUserInfo500JSONResponse>(roles.error());
  }
  // Only the role of the claims' own team counts. With roles in teams A and B and a token for B,
  // B's flag is answered whatever A's says; with no role in that team the answer stays false.
  for (const auto& role : *roles) {
    if (role.TeamID == claims.TeamID) {
      out.CanCreateReports = role.CanCreateReports;
      break;
    }
  }
  return std::make_unique<GetUserInfo200JSONResponse>(std::move(out));
}

openapi::Response Handlers::GetUserShareToken(openapi::RequestContext& ctx, GetUserShareTokenRequestObject) {
  auto claims = data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
  logger::Log()
      .WithField("where", "getUserShareToken")
      .WithField("params", ParamsText({}))
      .Debug("Trying to get user share token");
  constexpr std::string_view kNoShare = "user does not have permissions to share dashboards";
  // Checked before a token is made; the refusal logs the whole permission set, so that a 403 can
  // be explained from the log.
  if (!claims.Permissions.CanShareDashboards) {
    logger::Log().WithField("permissions", auth::PermissionsJSON(claims.Permissions)).Error(kNoShare);
    return Message<GetUserShareToken403JSONResponse>(std::string(kNoShare));
  }
  return ShareTokenOf<GetUserShareToken200JSONResponse, GetUserShareToken500JSONResponse>(claims.UserRerozID);
}

// The same token as GetUserShareToken makes, but for a user named in the request. There are no
// user claims on this route, so the account is looked up first to turn the user id into the
// RerozID the token is made for.
openapi::Response Handlers::SecuredGetUserShareToken(openapi::RequestContext& ctx,
                                           SecuredGetUserShareTokenRequestObject req) {
  logger::Log()
      .WithField("where", "securedGetUserShareToken")
      .WithField("params", ParamsText({{"userId", req.UserId}}))
      .Debug("Trying to get user share token");
  auto user = s_.accounts->GetUserByID(ctx.Context(), req.UserId);
  if (!user) {
    logger::Log().WithError(user.error()).Error("failed to get user by id");
    return FailureAnswer<SecuredGetUserShareToken500JSONResponse>(user.error());
  }
  return ShareTokenOf<SecuredGetUserShareToken200JSONResponse, SecuredGetUserShareToken500JSONResponse>(
      user->RerozID);
}

// Lists a domain's access points with their detectors. Ownership is settled before the camera
// source is asked, so a foreign domain id is refused without a lookup. A DomainID of 0 in the
// claims means no domain: with DomainID 0 and Domains {5, 7}, a request for 7 is served and one
// for 0 is refused.
openapi::Response Handlers::GetDomainCameras(openapi::RequestContext& ctx, GetDomainCamerasRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"domainId", std::to_string(req.DomainId)}}));
  l.Debug("trying to get domain cameras");
  // The caller reads its own domains only: the domain of a domain token, or one the user holds
  // rights on.
  const bool own = (c.DomainID != 0 && c.DomainID == req.DomainId) ||
                   std::find(c.Domains.begin(), c.Domains.end(), req.DomainId) != c.Domains.end();
  if (!own) {
    l.Error("the domain is not one of the caller's");
    return Message<GetDomainCameras403JSONResponse>("domain access forbidden");
  }
  // The source is an optional function, and calling an empty std::function throws; without one the
  // answer is 500, as when the source fails.
  if (!s_.domain_cameras) {
    l.Error("failed to get domain cameras");
    return Message<GetDomainCameras500JSONResponse>(kInternal);
  }
  auto cameras = s_.domain_cameras(req.DomainId);
  if (!cameras) {
    l.WithError(cameras.error()).Error("failed to get domain cameras");
    return Message<GetDomainCameras500JSONResponse>(kInternal);
  }
  DomainCamerasList out;
  for (auto& [ap, detectors] : *cameras) {
    DomainCamera d;
    d.AccessPoint = ap;
    d.Detectors = detectors;
    out.push_back(std::move(d));
  }
  l.Debug("got domain cameras");
  return std::make_unique<GetDomainCameras200JSONResponse>(std::move(out));
}

// Returns empty claims when the request carries none. A handler that compares ids must therefore
// refuse an empty UserID itself, or a request with an empty id would match.
auth::ZarnexDataClaims Handlers::Caller(openapi::RequestContext& ctx) {
  return data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
}

}  // namespace handlers

using handlers::Handlers;

// Finds the route by its exact operation name and derives the group from its path. A name that is
// in no route, like a path that matches nothing, gives "common".
std::string OperationGroup(std::string_view name) {
  for (const auto& r : Routes()) {
    if (r.name != name) continue;
    const std::string_view p = r.path;
    // The first match wins, so the order is part of the result: a path with both "widgets" and
    // "dashboards" is "widgets", and one with "monitoring" and "dashboards" is "monitoring". A new
    // test belongs above the broader ones it overlaps with.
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
  // Filled before the handlers are made, because opts is moved into them below and its admission
  // pointer would be empty afterwards.
  data::rest::SurfaceOptions so;
  so.admission = opts.admission;
  so.show_swagger_api = opts.show_swagger_api;
  so.stores_documents = true;
  auto handlers = std::make_shared<Handlers>(std::move(services), std::move(opts), std::move(metrics_handler));
  return data::rest::MountSurface(handlers, std::move(registry), kBasePath, SpecJSON, "ZarnexData Backend", so,
                                  [](const http::RouteGroup& g, AuthMiddleWares& a, StrictServerInterface& si,
                                     const openapi::RegisterOptions& ro) { RegisterHandlersWithOptions(g, a, si, ro); });
}

}  // namespace zc::data::backend::rest
