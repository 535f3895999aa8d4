// API version 3 of the back end: the handler record that serves every operation of the generated
// frame (cloud/handler/v3/boilerplate, made from api/v3/openapi.yaml) and its three security
// schemes.
//
// A handler method follows one pattern:
//   auto dbctx = createContext(ctx.Context());
//   dbctx->Log().Debug("zc-<OperationId>");
//   auto user = getUserFromRequestCtx(ctx);                 // AuthToken routes
//   if (auto err = validate(request.Body); err) return handleError(ctx.Context(), err);
//   ... call the services with *dbctx; an error: return handleError(ctx.Context(), err);
//   return std::make_unique<boilerplate::X200JSONResponse>(...);
// Every operation without a method here answers 501 with the standard error body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/config/config.h"
#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/handler/v3/services.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/validator/validator.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/openapi/runtime.h"

namespace zc::v3 {

namespace bp = zc::v3::boilerplate;

// The base path of API version 3.
inline constexpr std::string_view kBasePath = "/api/v3/zc-backend";

// Keys under which the scheme checks store what they found in the request's context.
inline constexpr std::string_view kAuthUserKey = "authUserKey";          // std::shared_ptr<model::User>
inline constexpr std::string_view kAuthClientIDKey = "authClientIDKey";  // std::string
inline constexpr std::string_view kDomainUserKey = "domainUserKey";      // std::shared_ptr<model::Domain>

// An HTTPError as the answer of any operation.
zc::openapi::Response ErrorResponse(std::shared_ptr<httperror::HTTPError> err);

// The token of the Authorization header: the value after "Bearer " (exactly that case), else the
// whole value; "empty auth header" when the header is absent or empty.
Result<std::string> getJWTFromRequest(const http::Request& r);

// The client's time zone (header "Time-Zone") and address (X-Real-Ip, else the first entry of
// X-Forwarded-For, else empty).
struct RequestMeta {
  std::string TimeZone;
  std::string IP;
};
RequestMeta getMetaFromRequest(const http::Request& r);

// The diagnostics answer: one entry per domain with one per VMS server; a server without a
// detector record gets an empty one.
std::vector<bp::DomainObjectsAmount> convertObjectsAmountMapToResp(const ObjectsAmountMap& amounts);

// The caller's trace continued from a traceparent text; unchanged without one.
zc::Context ctxWithTraceParentInfo(const zc::Context& ctx, std::string_view traceparent);

class backendV3Handlers final : public bp::StrictServerInterface, public bp::AuthMiddleWares {
 public:
  backendV3Handlers(cloud::config::Config cfg, Services services);

  void SetValidator(std::unique_ptr<util::validator::Validation> v) { validator_ = std::move(v); }

  // ---- security schemes ----
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  void DomainTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  // A request may send its body only with a token that verifies as its scheme's kind (signature,
  // kind and times, from memory): one without is refused before its body is read.
  bool HeadCheck(std::string_view scheme, const http::Request& r) override;
  void DomainTokenOnlyValidateAuthMiddleWare(http::ResponseWriter& w, http::Request& r,
                                             const http::Handler& next) override;

  // ---- description operations ----
  zc::openapi::Response GetApi(zc::openapi::RequestContext& ctx, bp::GetApiRequestObject request) override;
  zc::openapi::Response GetAbout(zc::openapi::RequestContext& ctx, bp::GetAboutRequestObject request) override;
  zc::openapi::Response GetReadiness(zc::openapi::RequestContext& ctx, bp::GetReadinessRequestObject request) override;
  zc::openapi::Response Settings(zc::openapi::RequestContext& ctx, bp::SettingsRequestObject request) override;

  // ---- service operations ----
  zc::openapi::Response SessionsClosingConfirm(zc::openapi::RequestContext& ctx,
                                               bp::SessionsClosingConfirmRequestObject request) override;
  zc::openapi::Response RestartSynchronization(zc::openapi::RequestContext& ctx,
                                               bp::RestartSynchronizationRequestObject request) override;
  zc::openapi::Response GetDiagnosticsSummary(zc::openapi::RequestContext& ctx,
                                              bp::GetDiagnosticsSummaryRequestObject request) override;
  zc::openapi::Response SendAuditMessage(zc::openapi::RequestContext& ctx,
                                         bp::SendAuditMessageRequestObject request) override;
  zc::openapi::Response QuotaRequest(zc::openapi::RequestContext& ctx, bp::QuotaRequestRequestObject request) override;

  // ---- logins ----
  zc::openapi::Response GetLoginTypes(zc::openapi::RequestContext& ctx, bp::GetLoginTypesRequestObject request) override;
  zc::openapi::Response AzureSamlLoginRequest(zc::openapi::RequestContext& ctx,
                                              bp::AzureSamlLoginRequestRequestObject request) override;

  // 501 {"code":501,"description":"not implemented","key":"error.not.implemented"}.
  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& ctx, std::string_view operation) override;

  // ---- what every operation shares ----
  // A new per-request context: the request logger (with "traceId" when the request carries a
  // valid trace), the request id.
  std::shared_ptr<appcontext::AppContext> createContext(const zc::Context& ctx) const;
  // Logs the error ("request handle error") and maps it to its answer.
  zc::openapi::Response handleError(const zc::Context& ctx, const Error& err) const;
  void logErr(const zc::Context& ctx, const Error& err) const;
  // A ValidationError "error.bad.request" with the validator's text, or nil.
  template <class T>
  Error validate(const T& rec) const {
    return toValidationError(validator_->Struct(rec));
  }
  template <class V>
  Error validateByCustomTag(const V& value, std::string_view rules) const {
    return toValidationError(validator_->Var(value, rules));
  }
  // The user and domain the scheme checks stored; a request without them is an internal failure
  // (an exception, answered 500 by the request middleware).
  static std::shared_ptr<model::User> getUserFromRequestCtx(const zc::openapi::RequestContext& ctx);
  static std::shared_ptr<model::Domain> getDomainFromRequestCtx(const zc::openapi::RequestContext& ctx);

  const Services& services() const { return services_; }
  cloud::config::Config& cfg() { return cfg_; }

 private:
  static Error toValidationError(const Error& err);
  Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> authUserByJWT(model::DBContext& ctx,
                                                                             const http::Request& r) const;
  Result<model::ZarnexRerozClaims> getDomainClaimsFromReq(const http::Request& r) const;
  Result<std::shared_ptr<model::Domain>> authDomainByJWT(model::DBContext& ctx, const http::Request& r) const;
  // The stored domain of a token's claims: "domain.not.found.in.token" when there is none.
  Result<std::shared_ptr<model::Domain>> findTokenDomain(model::DBContext& ctx, int64_t domain_id) const;
  void refuse(http::ResponseWriter& w, const zc::Context& ctx, const Error& err) const;

  cloud::config::Config cfg_;
  Services services_;
  std::unique_ptr<util::validator::Validation> validator_;
};

// Builds the handler record, mounts the routes of API version 3 under base_path on the router as
// blocking routes (their handlers call services) and builds the validator. The record must
// outlive the router. "failed init validator: %w" when the validator cannot be built.
Result<std::unique_ptr<backendV3Handlers>> InitV3handlers(const http::RouteGroup& router, cloud::config::Config cfg,
                                                          Services services, std::string_view base_path);

}  // namespace zc::v3
