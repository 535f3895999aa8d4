// Access-control operations of API version 3: creating and closing policies, sharing a domain's
// role with a user and taking it back, the VMS's report of its roles, and the role names, VMS role
// names and permission catalogue a caller may read. The services check the caller's rights; a
// handler converts the request, runs the service (in a transaction where the operation asks for
// one), writes its audit record after the transaction has ended, and answers.
#include <fmt/format.h>

#include "cloud/handler/v3/handlers.h"
#include "cloud/model/apperror/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/json/codec.h"

namespace zc::v3 {

namespace dr = model::domainroles;

namespace {

// The most roles one report of a VMS may carry.
constexpr size_t kMaxReportedRoles = 10000;

struct RolesReport {
  std::vector<dr::RoleZarnexNextParams> Roles;
};

}  // namespace
}  // namespace zc::v3

template <>
struct zc::json::Describe<zc::v3::RolesReport> {
  using T = zc::v3::RolesReport;
  static constexpr auto fields = zc::Fields(Field("roles", &T::Roles));
};

namespace zc::v3 {

namespace {

// The audit record of an operation, made before the service call and written on every way out.
class AuditScope {
 public:
  AuditScope(const backendV3Handlers& h, model::DBContext& ctx, const model::User& user, const RequestMeta& meta,
             std::string key, bool prepared)
      : h_(h), ctx_(ctx), key_(std::move(key)), msg_(std::make_shared<model::AuditMessage>()) {
    msg_->SetUser(&user);
    msg_->SetTZ(meta.TimeZone);
    msg_->SetIP(meta.IP);
    if (prepared) ctx_.AddValueToContext("audit", msg_);
  }
  model::AuditMessage& Msg() { return *msg_; }
  void Done(const Error& err) {
    msg_->Init(key_, err);
    if (auto audit = h_.services().audit) audit->LogUserAction(ctx_, *msg_);
  }

 private:
  const backendV3Handlers& h_;
  model::DBContext& ctx_;
  std::string key_;
  std::shared_ptr<model::AuditMessage> msg_;
};

}  // namespace

zc::openapi::Response backendV3Handlers::BulkCreatePolicies(zc::openapi::RequestContext& ctx,
                                                            bp::BulkCreatePoliciesRequestObject request) {
  if (!services_.access) return NotImplemented(ctx, "BulkCreatePolicies");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkCreatePolicies");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.policy.create", false);
  std::vector<dr::CreatePoliceParams> params;
  params.reserve(request.Body.size());
  for (const auto& p : request.Body) {
    params.push_back({.DomainNodeID = p.DomainNodeId, .RoleNodeID = p.RoleNodeId, .UserEmail = p.UserEmail,
                      .UserNodeID = p.UserNodeId, .VmsRoleNameOverride = p.VmsRoleNameOverride});
  }
  auto created = services_.access->BulkCreatePolicyNotTx(*dbctx, *user, params);
  if (!created) {
    for (const auto& p : params) {
      audit.Msg().WithAdditionalParam("domainNodeId", loose::Value(p.DomainNodeID));
      audit.Msg().WithAdditionalParam("roleNodeId", loose::Value(p.RoleNodeID));
      audit.Msg().WithAdditionalParam("userNodeId", loose::Value(p.UserNodeID));
      audit.Msg().WithAdditionalParam("vmsRoleNameOverride", loose::Value(p.VmsRoleNameOverride));
    }
    audit.Done(created.error());
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed bulk create policy", created.error()));
  }
  audit.Msg().SetPolicyArrayAdditionalParams(*created);
  audit.Done({});
  return std::make_unique<bp::BulkCreatePolicies200Response>();
}

zc::openapi::Response backendV3Handlers::BulkDeletePolicies(zc::openapi::RequestContext& ctx,
                                                            bp::BulkDeletePoliciesRequestObject request) {
  if (!services_.access || !services_.older) return NotImplemented(ctx, "BulkDeletePolicies");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkDeletePolicies");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.bulk.policy.delete", true);
  std::vector<int64_t> deleted;
  Error err = services_.older->TransactionService().DoInTransactionMode(*dbctx, [&](model::DBContext& tx) -> Error {
    auto closed = services_.access->BulkDeletePoliciesByUser(tx, *user, request.Body);
    if (!closed) return closed.error();
    deleted = std::move(*closed);
    return Error();
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete policy", err));
  std::string body = "{}";
  if (!deleted.empty()) {
    body = R"({"deletedPoliciesIDs":)" + json::Marshal(deleted) + "}";
  }
  return std::make_unique<bp::BulkDeletePolicies200JSONResponse>(json::RawMessage{std::move(body)});
}

zc::openapi::Response backendV3Handlers::DeletePolicy(zc::openapi::RequestContext& ctx,
                                                      bp::DeletePolicyRequestObject request) {
  if (!services_.access || !services_.older) return NotImplemented(ctx, "DeletePolicy");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeletePolicy");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.policy.delete", true);
  Error err = services_.older->TransactionService().DoInTransactionMode(*dbctx, [&](model::DBContext& tx) -> Error {
    auto closed = services_.access->BulkDeletePoliciesByUser(tx, *user, {request.PolicyId});
    return closed ? Error() : closed.error();
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete policy", err));
  return std::make_unique<bp::DeletePolicy200Response>();
}

zc::openapi::Response backendV3Handlers::RolesAndUserRoles(zc::openapi::RequestContext& ctx,
                                                           bp::RolesAndUserRolesRequestObject request) {
  if (!services_.access) return NotImplemented(ctx, "RolesAndUserRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-RolesAndUserRoles");
  auto domain = getDomainFromRequestCtx(ctx);
  RolesReport report;
  if (auto err = json::UnmarshalInto(request.Body.text.empty() ? "{}" : request.Body.text, report)) {
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request", fmt::format("failed decode body: {}", err.Message())));
  }
  // A VMS knows tens of roles; a report of more is refused before anything is read of the store.
  if (report.Roles.size() > kMaxReportedRoles) {
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request",
                                                    fmt::format("a report holds at most {} roles", kMaxReportedRoles)));
  }
  if (auto err = services_.access->UpdateRoleNamesFromVMS(*dbctx, *domain, report.Roles)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update role names from vms", err));
  }
  return std::make_unique<bp::RolesAndUserRoles200JSONResponse>(json::RawMessage{"{}"});
}

zc::openapi::Response backendV3Handlers::BulkAssignRolesForUser(zc::openapi::RequestContext& ctx,
                                                                bp::BulkAssignRolesForUserRequestObject request) {
  if (!services_.access || !services_.older) return NotImplemented(ctx, "BulkAssignRolesForUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkAssignRolesForUser");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  Error err = services_.older->TransactionService().DoInTransactionMode(*dbctx, [&](model::DBContext& tx) {
    return services_.access->BulkAssignRoles(tx, *user, b.DomainIds, b.User.Email, b.Name, b.VmsRoleName, b.VmsNodes);
  });
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed bulk assign roles", err));
  return std::make_unique<bp::BulkAssignRolesForUser200Response>();
}

zc::openapi::Response backendV3Handlers::UnassignRole(zc::openapi::RequestContext& ctx,
                                                      bp::UnassignRoleRequestObject request) {
  if (!services_.access || !services_.older) return NotImplemented(ctx, "UnassignRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UnassignRole");
  auto user = getUserFromRequestCtx(ctx);
  model::Domain domain;
  domain.ID = request.Body.DomainId;
  model::User target;
  target.ID = request.Body.UserId;
  Error err = services_.older->TransactionService().DoInTransactionMode(*dbctx, [&](model::DBContext& tx) {
    return services_.access->DirectUnshareDomain(tx, domain, *user, target, request.Body.RoleName);
  });
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed unassign role", err));
  return std::make_unique<bp::UnassignRole200Response>();
}

zc::openapi::Response backendV3Handlers::ListUniqueRoleNamesByDomainId(
    zc::openapi::RequestContext& ctx, bp::ListUniqueRoleNamesByDomainIdRequestObject request) {
  if (!services_.access || !services_.older) return NotImplemented(ctx, "ListUniqueRoleNamesByDomainId");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUniqueRoleNamesByDomainId");
  auto user = getUserFromRequestCtx(ctx);
  model::Domain domain;
  domain.ID = request.Params.DomainId;
  std::vector<std::string> names;
  Error err = services_.older->TransactionService().DoInTransactionMode(*dbctx, [&](model::DBContext& tx) -> Error {
    auto listed = services_.access->ListUniqueRoleNamesByDomain(tx, *user, domain);
    if (!listed) return listed.error();
    names = std::move(*listed);
    return Error();
  });
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list unique role names", err));
  return std::make_unique<bp::ListUniqueRoleNamesByDomainId200JSONResponse>(std::move(names));
}

zc::openapi::Response backendV3Handlers::GetVMSRoleNames(zc::openapi::RequestContext& ctx,
                                                         bp::GetVMSRoleNamesRequestObject request) {
  if (!services_.access) return NotImplemented(ctx, "GetVMSRoleNames");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetVMSRoleNames");
  auto user = getUserFromRequestCtx(ctx);
  auto names = services_.access->GetVMSRoleNames(*dbctx, *user, request.Params.DomainId);
  if (!names) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get vms role names", names.error()));
  return std::make_unique<bp::GetVMSRoleNames200JSONResponse>(std::move(*names));
}

zc::openapi::Response backendV3Handlers::ListDomainPermissions(zc::openapi::RequestContext& ctx,
                                                               bp::ListDomainPermissionsRequestObject) {
  if (!services_.access) return NotImplemented(ctx, "ListDomainPermissions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainPermissions");
  auto user = getUserFromRequestCtx(ctx);
  auto perms = services_.access->ListAllDomainPerms(*dbctx, *user);
  if (!perms) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list domain permissions", perms.error()));
  bp::DomainPermissions body;
  body.RerozPermissions = std::move(perms->Names);
  body.VmsPermissions = std::move(perms->VmsPermissions);
  return std::make_unique<bp::ListDomainPermissions200JSONResponse>(std::move(body));
}

}  // namespace zc::v3
