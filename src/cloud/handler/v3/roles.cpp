// Role operations of API version 3: the domain roles (the role tree that policies hand out in
// domains) and the roles a user may hand out on a domain node; the global roles with their
// permission catalogue, ranks and user groups. The domain role service and the global role service
// check the caller's rights; a handler converts the request, runs the service, writes its audit
// records after the service's transaction has ended, and answers.
#include <map>

#include "cloud/errors/apperror.h"
#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/access_records.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/service/role/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/loosejson/value.h"
#include "common/strings.h"

namespace zc::v3 {

namespace dr = model::domainroles;
namespace gr = model::globalroles;

namespace {

std::vector<bp::TreeRoleNode> RoleAnswers(const std::vector<dr::RoleNode>& roles) {
  std::vector<bp::TreeRoleNode> out;
  out.reserve(roles.size());
  for (const auto& r : roles) out.push_back(convertTreeRoleNode(r));
  return out;
}

std::vector<bp::GlobalRole> GlobalRoleAnswers(const std::vector<gr::GlobalRole>& roles) {
  std::vector<bp::GlobalRole> out;
  out.reserve(roles.size());
  for (const auto& r : roles) out.push_back(convertGlobalRoleToResp(r));
  return out;
}

// The service's form of a role in a request (a new one's or a change's); the caller decides which
// members it takes.
template <class Params>
dr::DomainRoleNodeParams RoleParams(const Params& p) {
  dr::DomainRoleNodeParams out;
  out.Name = p.Name;
  out.VmsRoleName = p.VmsRoleName;
  out.VmsPermissions = p.VmsPermissions;
  out.DomainOnly = p.DomainOnly;
  return out;
}

// Whether a JSON body is the literal null (which the frame decodes as an empty list).
bool IsNullBody(std::string_view body) { return TrimSpace(body) == "null"; }

}  // namespace

// ---- domain roles ------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::ListDomainRoles(zc::openapi::RequestContext& ctx,
                                                         bp::ListDomainRolesRequestObject) {
  if (!services_.roles) return NotImplemented(ctx, "ListDomainRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainRoles");
  auto user = getUserFromRequestCtx(ctx);
  auto roles = services_.roles->ListRoleNodes(*dbctx, *user);
  if (!roles) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list role nodes", roles.error()));
  return std::make_unique<bp::ListDomainRoles200JSONResponse>(RoleAnswers(*roles));
}

zc::openapi::Response backendV3Handlers::CreateDomainRole(zc::openapi::RequestContext& ctx,
                                                          bp::CreateDomainRoleRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "CreateDomainRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateDomainRole");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.domain.role.create", false);
  // A new role takes neither the id nor the deprecated flag of the request.
  dr::DomainRoleNodeParams params = RoleParams(request.Body);
  params.Permissions = request.Body.Permissions.value_or(std::vector<std::string>{});
  auto created = InTransaction<dr::RoleNode>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.roles->CreateDomainRoleNode(tx, *user, params); });
  audit.Msg().WithDomainRoleName(request.Body.Name);
  audit.Done(created ? Error() : created.error());
  if (!created) return handleError(dbctx->GetContext(), created.error());
  return std::make_unique<bp::CreateDomainRole201JSONResponse>(convertTreeRoleNode(*created));
}

zc::openapi::Response backendV3Handlers::UpdateDomainRoles(zc::openapi::RequestContext& ctx,
                                                           bp::UpdateDomainRolesRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "UpdateDomainRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainRole");
  auto user = getUserFromRequestCtx(ctx);
  // The list must be there (an empty one is), and each role's rules hold.
  std::optional<std::vector<bp::TreeRoleNodeParams>> body;
  if (!(request.Body.empty() && IsNullBody(ctx.request.body))) body = request.Body;
  if (auto err = validateByCustomTag(body, "required,dive")) return handleError(dbctx->GetContext(), err);
  const RequestMeta meta = getMetaFromRequest(ctx.request);
  std::vector<dr::DomainRoleNodeParams> params;
  params.reserve(request.Body.size());
  for (const auto& p : request.Body) {
    dr::DomainRoleNodeParams one = RoleParams(p);
    one.ID = p.Id;
    one.Deprecated = p.Deprecated;
    one.Permissions = p.Permissions;
    params.push_back(std::move(one));
  }
  auto updated = services_.roles->BulkUpdateRoleNodes(*dbctx, *user, params);
  for (const auto& p : request.Body) {
    AuditScope audit(*this, *dbctx, *user, meta, "audit.domain.role.update", false);
    audit.Msg().WithDomainRoleName(p.Name.value_or(""));
    audit.Done(updated ? Error() : updated.error());
  }
  if (!updated) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain role", updated.error()));
  return std::make_unique<bp::UpdateDomainRoles200JSONResponse>(RoleAnswers(*updated));
}

zc::openapi::Response backendV3Handlers::DeleteDomainRole(zc::openapi::RequestContext& ctx,
                                                          bp::DeleteDomainRoleRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "DeleteDomainRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteDomainRole");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.domain.role.delete", true);
  audit.Msg().WithAdditionalParam("roleId", loose::Value(request.RoleId));
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->DeleteDomainRoleNode(tx, *user, request.RoleId);
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete domain role", err));
  return std::make_unique<bp::DeleteDomainRole200Response>();
}

zc::openapi::Response backendV3Handlers::GetRoles(zc::openapi::RequestContext& ctx, bp::GetRolesRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetRoles");
  auto user = getUserFromRequestCtx(ctx);
  auto roles = InTransaction<std::vector<dr::RoleNode>>(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->GetRoleNodes(tx, *user, request.DomainNodeId, request.Params.HideDeprecated);
  });
  if (!roles) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get roles", roles.error()));
  return std::make_unique<bp::GetRoles200JSONResponse>(RoleAnswers(*roles));
}

// ---- global roles ------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::ListGlobalPermissions(zc::openapi::RequestContext& ctx,
                                                               bp::ListGlobalPermissionsRequestObject) {
  if (!services_.global_perms) return NotImplemented(ctx, "ListGlobalPermissions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListGlobalPermissions");
  auto user = getUserFromRequestCtx(ctx);
  auto names = services_.global_perms->ListAllGlobalPermissions(*dbctx, *user);
  if (!names) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list global permissions", names.error()));
  }
  return std::make_unique<bp::ListGlobalPermissions200JSONResponse>(std::move(*names));
}

zc::openapi::Response backendV3Handlers::CreateGlobalRole(zc::openapi::RequestContext& ctx,
                                                          bp::CreateGlobalRoleRequestObject request) {
  if (!services_.global_roles) return NotImplemented(ctx, "CreateGlobalRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateRole");
  auto user = getUserFromRequestCtx(ctx);
  // The record is written for a request the rules refuse too.
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.global.role.create", false);
  audit.Msg().WithGlobalRoleName(request.Body.Name);
  if (auto err = validate(request.Body)) {
    audit.Done(err);
    return handleError(dbctx->GetContext(), err);
  }
  // Only the name and the permissions count: a role made here is never a directory's role.
  gr::GlobalRoleParams params{.Name = request.Body.Name, .Permissions = request.Body.Permissions};
  auto created = services_.global_roles->CreateRoleByUser(*dbctx, params, *user);
  audit.Done(created ? Error() : created.error());
  if (!created) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create global role", created.error()));
  return std::make_unique<bp::CreateGlobalRole201JSONResponse>(convertGlobalRoleToResp(*created));
}

zc::openapi::Response backendV3Handlers::ListGlobalRoles(zc::openapi::RequestContext& ctx,
                                                         bp::ListGlobalRolesRequestObject request) {
  if (!services_.global_roles) return NotImplemented(ctx, "ListGlobalRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListRoles");
  auto user = getUserFromRequestCtx(ctx);
  auto roles = services_.global_roles->ListRoles(*dbctx, *user, request.Params.HideDeprecated);
  if (!roles) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list global roles", roles.error()));
  return std::make_unique<bp::ListGlobalRoles200JSONResponse>(GlobalRoleAnswers(*roles));
}

zc::openapi::Response backendV3Handlers::UpdateGlobalRoles(zc::openapi::RequestContext& ctx,
                                                           bp::UpdateGlobalRolesRequestObject request) {
  if (!services_.global_roles || !services_.older) return NotImplemented(ctx, "UpdateGlobalRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateRole");
  auto user = getUserFromRequestCtx(ctx);
  const RequestMeta meta = getMetaFromRequest(ctx.request);
  std::vector<gr::GlobalRoleParams> params;
  params.reserve(request.Body.size());
  for (const auto& p : request.Body) {
    // A new name as long as a role's name may be when made, which the role record keeps.
    if (validateByCustomTag(p.Name, "omitempty,max=256")) {
      return handleError(dbctx->GetContext(),
                         apperror::NewValidationError("error.bad.request",
                                                      "validation error: name must be a maximum of 256 characters in length"));
    }
    params.push_back(gr::GlobalRoleParams{.ID = p.Id, .Name = p.Name, .Deprecated = p.Deprecated, .Permissions = p.Permissions});
  }
  // The roles change together: a refusal of one (a role ranked above the caller, a directory's
  // role renamed) leaves every role as it was.
  auto updated = InTransaction<std::vector<gr::GlobalRole>>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.global_roles->UpdateRoles(tx, params, *user); });
  for (const auto& p : request.Body) {
    AuditScope audit(*this, *dbctx, *user, meta, "audit.global.role.update", false);
    audit.Msg().WithGlobalRoleName(p.Name);
    audit.Done(updated ? Error() : updated.error());
  }
  if (!updated) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update global role", updated.error()));
  return std::make_unique<bp::UpdateGlobalRoles200JSONResponse>(GlobalRoleAnswers(*updated));
}

zc::openapi::Response backendV3Handlers::DeleteGlobalRole(zc::openapi::RequestContext& ctx,
                                                          bp::DeleteGlobalRoleRequestObject request) {
  if (!services_.global_roles || !services_.older) return NotImplemented(ctx, "DeleteGlobalRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteRole");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.global.role.delete", true);
  audit.Msg().WithAdditionalParam("roleId", loose::Value(request.RoleId));
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.global_roles->DeleteRoleByUser(tx, request.RoleId, *user);
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete global role", err));
  return std::make_unique<bp::DeleteGlobalRole200Response>();
}

zc::openapi::Response backendV3Handlers::AssignGlobalRole(zc::openapi::RequestContext& ctx,
                                                          bp::AssignGlobalRoleRequestObject request) {
  if (!services_.global_roles || !services_.older) return NotImplemented(ctx, "AssignGlobalRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AssignRole");
  auto user = getUserFromRequestCtx(ctx);
  const RequestMeta meta = getMetaFromRequest(ctx.request);
  AuditScope audit(*this, *dbctx, *user, meta, "audit.role.change", true);
  // The service's security log line names where the change came from.
  dbctx->AddValueToContext("ip", meta.IP);
  dbctx->AddValueToContext("timezone", meta.TimeZone);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.global_roles->AssignRoleByUser(tx, *user, request.Body.UserGroupId, request.Body.GlobalRoleId);
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed assign global role to users", err));
  return std::make_unique<bp::AssignGlobalRole200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateGlobalRolesRanks(zc::openapi::RequestContext& ctx,
                                                                bp::UpdateGlobalRolesRanksRequestObject request) {
  if (!services_.global_roles) return NotImplemented(ctx, "UpdateGlobalRolesRanks");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateGlobalRolesRanks");
  auto user = getUserFromRequestCtx(ctx);
  // The whole ranking: a role named twice keeps its last rank, a role not named gets 0.
  std::map<int64_t, int64_t> ranks;
  for (const auto& r : request.Body) ranks[r.RoleId] = r.Rank;
  if (auto err = services_.global_roles->UpdateGlobalRolesRanks(*dbctx, *user, ranks)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update global roles ranks", err));
  }
  return std::make_unique<bp::UpdateGlobalRolesRanks200Response>();
}

}  // namespace zc::v3
