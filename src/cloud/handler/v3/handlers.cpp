#include "cloud/handler/v3/handlers.h"

#include "common/http/texts.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "common/pg/caller.h"
#include "common/pg/errors.h"
#include "cloud/util/params/params.h"
#include "common/http/middleware.h"
#include "common/log.h"
#include "common/tracing/trace.h"

namespace zc::v3 {

namespace {

class HTTPErrorResponse final : public zc::openapi::ResponseObject {
 public:
  explicit HTTPErrorResponse(std::shared_ptr<httperror::HTTPError> err) : err_(std::move(err)) {}
  Error WriteResponse(http::ResponseWriter& w) const override { return err_->WriteResponse(w); }

 private:
  std::shared_ptr<httperror::HTTPError> err_;
};

// The request logger, or the process's standard logger.
log::Logger RequestLogger(const zc::Context& ctx) {
  if (const auto* l = ctx.ValueAs<log::Logger>(http::kLoggerKey)) return *l;
  return log::StandardLogger();
}

apperror::Ref<apperror::UnauthenticatedError> NotAuthenticated(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated", cause);
}

}  // namespace

zc::openapi::Response ErrorResponse(std::shared_ptr<httperror::HTTPError> err) {
  return std::make_unique<HTTPErrorResponse>(std::move(err));
}

Result<std::string> getJWTFromRequest(const http::Request& r) {
  std::string_view h = r.header.Get("Authorization");
  if (h.empty()) return Fail(NewError("empty auth header"));
  if (h.size() >= 7 && h.starts_with("Bearer ")) return std::string(h.substr(7));
  return std::string(h);
}

RequestMeta getMetaFromRequest(const http::Request& r) {
  return RequestMeta{std::string(r.header.Get("Time-Zone")), util::GetClientIP(r)};
}

zc::Context ctxWithTraceParentInfo(const zc::Context& ctx, std::string_view traceparent) {
  if (traceparent.empty()) return ctx;
  auto sc = tracing::ParseTraceParent(traceparent);
  if (!sc) return ctx;
  return tracing::ContextWithRemoteSpanContext(ctx, *sc);
}

backendV3Handlers::backendV3Handlers(cloud::config::Config cfg, Services services)
    : cfg_(std::move(cfg)), services_(std::move(services)) {}

// ---- shared steps ----------------------------------------------------------------------------

std::shared_ptr<appcontext::AppContext> backendV3Handlers::createContext(const zc::Context& ctx) const {
  log::Logger logger = RequestLogger(ctx);
  tracing::SpanContext sc = tracing::SpanContextFromContext(ctx);
  if (sc.HasTraceID()) logger = logger.WithField("traceId", tracing::HexID(sc.trace_id));
  return appcontext::NewAppContext(ctx, logger);
}

void backendV3Handlers::logErr(const zc::Context& ctx, const Error& err) const {
  if (!err) return;
  // A client's mistake (an answer below 500) is not the server's error: a warning says it.
  auto line = RequestLogger(ctx).WithError(err);
  if (httperror::AppErrToHttpErr(err)->Status() >= 500) {
    line.Error("request handle error");
  } else {
    line.Warn("request handle error");
  }
}

zc::openapi::Response backendV3Handlers::handleError(const zc::Context& ctx, const Error& err) const {
  logErr(ctx, err);
  auto answer = httperror::AppErrToHttpErr(err);
  if (answer->Code == http::StatusInternalServerError && answer->Key == "internal.server.error") {
    // Two failures without a kind of their own that only a request's values cause (an empty list
    // where the operation needs at least one item, and an id that names no entry), and one of the
    // installation's settings.
    if (Is(err, pg::ErrEmptyList())) {
      answer = std::make_shared<httperror::HTTPError>(http::StatusBadRequest,
                                                      "a list of the request is empty: at least one item is required",
                                                      "error.bad.request");
    } else if (store::IsPGNoRowsErr(err) || Is(err, model::ErrEntityNotFound())) {
      answer = std::make_shared<httperror::HTTPError>(http::StatusNotFound,
                                                      "the request names an entry that does not exist", "error.not.found");
    } else if (Is(err, model::ErrPlatformCalculatorNotConfigured())) {
      // The settings name no platform calculator: what needs one is not served here.
      answer = std::make_shared<httperror::HTTPError>(http::StatusNotImplemented, "not implemented", "error.not.implemented");
    }
  }
  return ErrorResponse(std::move(answer));
}

Error backendV3Handlers::toValidationError(const Error& err) {
  if (!err) return Error();
  return apperror::NewValidationError("error.bad.request", err.Message(), err);
}

std::shared_ptr<model::User> backendV3Handlers::getUserFromRequestCtx(const zc::openapi::RequestContext& ctx) {
  const auto* u = ctx.Context().ValueAs<std::shared_ptr<model::User>>(kAuthUserKey);
  if (u == nullptr || !*u) throw std::logic_error("no authenticated user in the request context");
  return *u;
}

std::shared_ptr<model::Domain> backendV3Handlers::getDomainFromRequestCtx(const zc::openapi::RequestContext& ctx) {
  const auto* d = ctx.Context().ValueAs<std::shared_ptr<model::Domain>>(kDomainUserKey);
  if (d == nullptr || !*d) throw std::logic_error("no authenticated domain in the request context");
  return *d;
}

std::shared_ptr<model::AuditMessage> backendV3Handlers::putAudit(model::DBContext& dbctx, const http::Request& r,
                                                                const model::User* caller) const {
  RequestMeta meta = getMetaFromRequest(r);
  auto msg = model::NewAuditMessage("");
  msg->TimeZone = std::move(meta.TimeZone);
  msg->IPAddress = std::move(meta.IP);
  if (caller) {
    msg->UserID = caller->ID;
    msg->Email = caller->Email;
  }
  dbctx.AddValueToContext(kAuditContextKey, msg);
  return msg;
}

zc::openapi::Response backendV3Handlers::NotImplemented(zc::openapi::RequestContext& ctx, std::string_view operation) {
  createContext(ctx.Context())->Log().WithField("operation", std::string(operation)).Debug("operation not implemented");
  return ErrorResponse(std::make_shared<httperror::HTTPError>(http::StatusNotImplemented, "not implemented",
                                                              "error.not.implemented"));
}

// ---- security schemes --------------------------------------------------------------------------

Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> backendV3Handlers::authUserByJWT(
    model::DBContext& ctx, const http::Request& r, const AheadReadFor& ahead) const {
  auto token = getJWTFromRequest(r);
  if (!token) return Fail(NotAuthenticated(token.error()));
  if (!services_.users) {
    // No token can be checked before the user services are part of the build.
    return Fail(NotAuthenticated(NewError("access tokens cannot be checked: the user service is not built")));
  }
  auto found = ahead ? services_.users->GetUserWithClaimsReadingAhead(ctx, *token, ahead)
                     : services_.users->GetUserWithClaimsByAccessToken(ctx, *token);
  if (!found) return Fail(Errorf("failed get dined in user by token claims: {}", found.error()));
  if (!found->first) return Fail(NotAuthenticated(NewError("no user for the token")));
  if (found->first->IsBlocked) return Fail(apperror::ErrUserBlocked());
  return found;
}

Result<model::ZarnexRerozClaims> backendV3Handlers::getDomainClaimsFromReq(const http::Request& r) const {
  auto token = getJWTFromRequest(r);
  if (!token) return Fail(Errorf("failed get auth domain token from request: {}", token.error()));
  if (!services_.older) {
    return Fail(NewError("failed parse domain token: domain tokens cannot be checked: the auth service is not built"));
  }
  auto claims = services_.older->AuthService().ParseDomainToken(*token);
  if (!claims) return Fail(Errorf("failed parse domain token: {}", claims.error()));
  return claims;
}

Result<std::shared_ptr<model::Domain>> backendV3Handlers::findTokenDomain(model::DBContext& ctx,
                                                                          int64_t domain_id) const {
  auto domain = services_.older->DomainService().FindByID(ctx, domain_id);
  if (!domain) {
    if (Is(domain.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewValidationError("domain.not.found.in.token",
                                               fmt::format("Domain not found for id: {}", domain_id)));
    }
    return Fail(Errorf("failed get domain from store: {}", domain.error()));
  }
  return domain;
}

Result<std::shared_ptr<model::Domain>> backendV3Handlers::authDomainByJWT(model::DBContext& ctx,
                                                                          const http::Request& r) const {
  auto claims = getDomainClaimsFromReq(r);
  if (!claims) return Fail(NotAuthenticated(claims.error()));
  return findTokenDomain(ctx, claims->DomainID);
}

void backendV3Handlers::refuse(http::ResponseWriter& w, const zc::Context& ctx, const Error& err) const {
  logErr(ctx, err);
  (void)httperror::AppErrToHttpErr(err)->WriteResponse(w);
}

void backendV3Handlers::AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  auto dbctx = createContext(r.ctx);
  dbctx->Log().Debug("zc-AuthJWT");
  // The handler's first read, when its operation has one to send ahead, goes with the user's row;
  // it reaches the handler only through the context of a caller admitted.
  std::shared_ptr<store::AheadRead> ahead;
  AheadReadFor ahead_for;
  if (const AheadReadMaker make = aheadReadOf(r)) {
    ahead_for = [this, make, &r, &ahead](int64_t claimed) { return ahead = (this->*make)(r, claimed); };
  }
  auto found = authUserByJWT(*dbctx, r, ahead_for);
  if (!found) {
    refuse(w, r.ctx, found.error());
    return;
  }
  // The user's requests share the database's connections as one caller.
  r.ctx = pg::WithCaller(r.ctx, fmt::format("user:{}", found->first->ID))
              .WithValue(std::string(kAuthUserKey), found->first)
              .WithValue(std::string(kAuthClientIDKey), found->second.ClientID);
  if (ahead && ahead->Answers()) r.ctx = r.ctx.WithValue(std::string(kAheadReadKey), std::move(ahead));
  next(w, r);
}

void backendV3Handlers::DomainTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  auto dbctx = createContext(r.ctx);
  dbctx->Log().Debug("zc-VmsAuthJWT");
  auto domain = authDomainByJWT(*dbctx, r);
  if (!domain) {
    refuse(w, r.ctx, domain.error());
    return;
  }
  r.ctx = pg::WithCaller(r.ctx, fmt::format("domain:{}", (*domain)->ID)).WithValue(std::string(kDomainUserKey), *domain);
  next(w, r);
}

bool backendV3Handlers::HeadCheck(std::string_view scheme, const http::Request& r) {
  auto token = getJWTFromRequest(r);
  if (!token) return false;
  if (scheme == "AuthToken") return services_.users && services_.users->AccessTokenVerifies(*token);
  if (scheme == "DomainToken" || scheme == "DomainTokenOnlyValidate") {
    return services_.older && services_.older->AuthService().ParseDomainToken(*token).has_value();
  }
  return true;
}

void backendV3Handlers::DomainTokenOnlyValidateAuthMiddleWare(http::ResponseWriter& w, http::Request& r,
                                                              const http::Handler& next) {
  auto dbctx = createContext(r.ctx);
  dbctx->Log().Debug("zc-VmsAuthJWTOnlyValidate");
  auto claims = getDomainClaimsFromReq(r);
  if (!claims) {
    refuse(w, r.ctx, NotAuthenticated(claims.error()));
    return;
  }
  // A deleted domain's token is refused here too: only the domain's existence is checked.
  if (auto domain = findTokenDomain(*dbctx, claims->DomainID); !domain) {
    refuse(w, r.ctx, domain.error());
    return;
  }
  auto only_id = std::make_shared<model::Domain>();
  only_id->ID = claims->DomainID;
  r.ctx = pg::WithCaller(r.ctx, fmt::format("domain:{}", claims->DomainID))
              .WithValue(std::string(kDomainUserKey), std::move(only_id));
  next(w, r);
}

// ---- reads sent ahead ----------------------------------------------------------------------------

namespace {

// The operations whose handler's first read the token check sends ahead, by operationId; each
// maker is written beside its handler.
struct AheadReadOperation {
  std::string_view operation;
  backendV3Handlers::AheadReadMaker make;
};
const AheadReadOperation kAheadReadOperations[] = {
    {"QuotaRequest", &backendV3Handlers::quotaRequestAhead},
    {"GetCurrentUser", &backendV3Handlers::getCurrentUserAhead},
};

}  // namespace

Error backendV3Handlers::SetAheadReads(std::string_view prefix, std::string_view base) {
  for (const auto& op : kAheadReadOperations) {
    const auto& routes = bp::Routes();
    auto route = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.operation_id == op.operation; });
    if (route == routes.end()) return Errorf("read ahead for {}: no such operation", op.operation);
    // Only the access token's check reads the caller's user row.
    if (route->security.size() != 1 || route->security[0].size() != 1 || route->security[0][0] != "AuthToken") {
      return Errorf("read ahead for {}: its route is not guarded by the access token alone", op.operation);
    }
    // The pattern as the route group joins it (prefix, then the base and the route's path).
    const std::string path = std::string(base) + std::string(route->router_path);
    std::string pattern(prefix);
    while (!pattern.empty() && pattern.back() == '/' && path.starts_with('/')) pattern.pop_back();
    if (!path.starts_with('/') && (pattern.empty() || pattern.back() != '/')) pattern += '/';
    pattern += path;
    ahead_routes_.push_back(AheadRoute{.method = std::string(route->method), .pattern = std::move(pattern), .make = op.make});
  }
  return Error();
}

backendV3Handlers::AheadReadMaker backendV3Handlers::aheadReadOf(const http::Request& r) const {
  for (const auto& a : ahead_routes_) {
    if (a.pattern == r.route && a.method == r.method) return a.make;
  }
  return nullptr;
}

// ---- assembly ----------------------------------------------------------------------------------

Result<std::unique_ptr<backendV3Handlers>> InitV3handlers(const http::RouteGroup& router, cloud::config::Config cfg,
                                                          Services services, std::string_view base_path) {
  auto h = std::make_unique<backendV3Handlers>(std::move(cfg), std::move(services));
  zc::openapi::RegisterOptions options;
  options.base_url = std::string(base_path);
  options.blocking = true;
  // A text the store cannot hold is the caller's mistake, answered before any work is done.
  options.wrap_route = [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (auto bad = http::FindBadText(r)) {
        RequestLogger(r.ctx).WithError(bad).Warn("request refused");
        (void)httperror::AppErrToHttpErr(apperror::NewValidationError("error.bad.request", bad.Message(), bad).Err())
            ->WriteResponse(w);
        return;
      }
      next(w, r);
    };
  };
  // A body longer than its operation takes is refused unread, in the API's error record.
  options.over_limit = [](http::ResponseWriter& w, http::Request& r, size_t limit) {
    const std::string description =
        limit > 0 ? fmt::format("the request body is larger than the {} bytes this operation takes", limit)
                  : std::string("the request body is larger than this operation takes");
    auto err = apperror::NewLimitExceededError("error.body.too.large", description).Err();
    RequestLogger(r.ctx).WithError(err).Warn("request refused");
    (void)httperror::AppErrToHttpErr(err)->WriteResponse(w);
  };
  bp::RegisterHandlersWithOptions(router, *h, *h, options);
  if (auto err = h->SetAheadReads(router.Prefix(), base_path)) return Fail(err);
  auto validator = util::validator::NewV3();
  if (!validator) return Fail(Errorf("failed init validator: {}", validator.error()));
  h->SetValidator(std::move(*validator));
  return h;
}

}  // namespace zc::v3
