// Further domain operations of API version 3: a domain found by the value of a custom field, the
// data loader of a domain switched on or off, the code that adds or restores an installation, a
// domain's public key (its key pair made on first use) and the clusters managed domains may be
// placed in, and a domain's storage quotas. The domain application service checks every right.
#include "cloud/appservices/domains/service.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/loosejson/value.h"

namespace zc::v3 {

zc::openapi::Response backendV3Handlers::GetDomainIdByField(zc::openapi::RequestContext& ctx,
                                                            bp::GetDomainIdByFieldRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetDomainIdByField");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetDomainIdByField(");
  auto user = getUserFromRequestCtx(ctx);
  auto id = app->GetDomainIDByField(*dbctx, *user, request.Params.FieldName, request.Params.FieldValue);
  if (!id) return handleError(dbctx->GetContext(), id.error());
  return std::make_unique<bp::GetDomainIdByField200JSONResponse>(bp::DomainIdResult{.DomainId = *id});
}

zc::openapi::Response backendV3Handlers::ChangeDomainDataLoaderState(zc::openapi::RequestContext& ctx,
                                                                     bp::ChangeDomainDataLoaderStateRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ChangeDomainDataLoaderState");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ChangeDomainDataLoaderState");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get())->DomainID = request.DomainId;
  // The state is given, true or false: a body without it (or with null) names none.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  if (auto err = app->ChangeDomainDataLoaderStateNotTx(*dbctx, *user, request.DomainId, *request.Body.Enabled)) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::ChangeDomainDataLoaderState204Response>();
}

zc::openapi::Response backendV3Handlers::UpdateQuotaForDomain(zc::openapi::RequestContext& ctx,
                                                              bp::UpdateQuotaForDomainRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "UpdateQuotaForDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateQuotaForDomain");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  auto audit = putAudit(*dbctx, ctx.request, user.get());
  audit->DomainID = request.DomainId;
  audit->WithAdditionalParam("mmSize", b.MmSize ? loose::Value(*b.MmSize) : loose::Value(nullptr));
  if (auto err = app->UpdateQuotaByDomainID(*dbctx, *user, request.DomainId, request.Params.UserId, b.MmSize,
                                            b.FixedSize)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update quota", err));
  }
  return std::make_unique<bp::UpdateQuotaForDomain200JSONResponse>(
      bp::DescriptionResponse{.Description = "Quota for the domain has been updated"});
}

zc::openapi::Response backendV3Handlers::GetOrGenerateDomainAddToken(zc::openapi::RequestContext& ctx,
                                                                     bp::GetOrGenerateDomainAddTokenRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetOrGenerateDomainAddToken");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetOrGenerateDomainAddToken");
  auto user = getUserFromRequestCtx(ctx);
  auto token = app->ObtainDomainAddToken(*dbctx, *user, request.Params.Region, request.Params.DomainId);
  if (!token) {
    return handleError(dbctx->GetContext(),
                       errorsutil::WrapErr("failed get or generate add domain token", token.error()));
  }
  return std::make_unique<bp::GetOrGenerateDomainAddToken200JSONResponse>(
      bp::DomainAddToken{.DomainId = token->DomainID.value_or(0),
                         .Region = token->Region.value_or(""),
                         .Token = std::move(token->Token)});
}

zc::openapi::Response backendV3Handlers::GetDomainPublicKey(zc::openapi::RequestContext& ctx,
                                                            bp::GetDomainPublicKeyRequestObject) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetDomainPublicKey");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetDomainPublicKey");
  // The key of the domain that presented the token, whatever the path names.
  auto domain = getDomainFromRequestCtx(ctx);
  auto key = app->UpdateDomainKeys(*dbctx, *domain);
  if (!key) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain keys", key.error()));
  return std::make_unique<bp::GetDomainPublicKey200JSONResponse>(
      bp::DomainPublicKey{.DomainId = domain->ID, .PublicKey = std::move(*key)});
}

zc::openapi::Response backendV3Handlers::ListClusterNames(zc::openapi::RequestContext& ctx,
                                                          bp::ListClusterNamesRequestObject) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListClusterNames");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListClusterNames");
  auto user = getUserFromRequestCtx(ctx);
  auto names = app->GetListClusterNames(*dbctx, *user);
  if (!names) return handleError(dbctx->GetContext(), names.error());
  return std::make_unique<bp::ListClusterNames200JSONResponse>(std::move(*names));
}

}  // namespace zc::v3
