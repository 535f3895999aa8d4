// Access-control operations of API version 3: listing, creating and closing policies and support
// access, sharing a domain's role with a user and taking it back, who holds roles in a domain, the
// VMS's report of its roles, and the role names, VMS role names and permission catalogue a caller
// may read. The domain role service checks the caller's rights; a handler converts the request,
// runs the service (in a transaction where the operation asks for one), writes its audit record
// after the transaction has ended, and answers.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/errors/apperror.h"
#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/access_records.h"
#include "cloud/model/audit.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/role/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/paging.h"
#include "common/json/codec.h"
#include "common/pg/errors.h"

namespace zc::v3 {

namespace dr = model::domainroles;

namespace {

// The most roles one report of a VMS may carry.
constexpr size_t kMaxReportedRoles = 10000;

// A type of its own because the report arrives as raw JSON text, which RolesAndUserRoles decodes
// itself.
struct RolesReport {
  std::vector<dr::RoleZarnexNextParams> Roles;
};

}  // namespace
}  // namespace zc::v3

// Tells the codec the members of RolesReport. A specialisation has to stand in a namespace
// enclosing zc::json, which is why zc::v3 is closed above and opened again below; it must also
// come before RolesAndUserRoles, whose UnmarshalInto call needs it.
template <>
struct zc::json::Describe<zc::v3::RolesReport> {
  using T = zc::v3::RolesReport;
  static constexpr auto fields = zc::Fields(Field("roles", &T::Roles));
};

namespace zc::v3 {

namespace {

// The overlap of two live policies the table refuses, or a node path that moved under the write.
bool MetPolicyChange(const Error& err) {
  // PostgreSQL reports 23P01 for a broken exclusion constraint and 23503 for a broken foreign key.
  // Another state, such as 23505 for a duplicate key, gives false, so this test does not ask for
  // another run.
  const std::string state = pg::SqlState(err);
  return state == "23P01" || state == "23503";
}

}  // namespace

// Gives fn a new transaction on each run, so fn may run several times: it must work through the
// context it is handed and overwrite, not extend, what it captured from outside. The older
// services must be set, since they supply the transaction service.
Error InTransactionDoRunAgainOnRace(const backendV3Handlers& h, model::DBContext& ctx,
                                    const std::function<Error(model::DBContext&)>& fn) {
  return appservices::infrastructure::RunAgainOnLostRace(
      ctx, [&] { return h.services().older->TransactionService().DoInTransactionMode(ctx, fn); }, MetPolicyChange);
}

// Collects the audit record of one operation. A handler makes it before the work, so that a
// failure is recorded as well, adds details through Msg and ends with Done.
AuditScope::AuditScope(const backendV3Handlers& h, model::DBContext& ctx, const model::User& user,
                       const RequestMeta& meta, std::string key, bool prepared)
    : h_(h), ctx_(ctx), key_(std::move(key)), msg_(std::make_shared<model::AuditMessage>()) {
  msg_->SetUser(&user);
  msg_->SetTZ(meta.TimeZone);
  msg_->SetIP(meta.IP);
  // With prepared set, code working on this context can find the message under kAuditContextKey
  // and add details; the deleting operations use this. The creating ones pass false and fill the
  // message themselves. The pointer is shared, so additions made through the context reach the
  // message that Done sends.
  if (prepared) ctx_.AddValueToContext(kAuditContextKey, msg_);
}

// Completes the record with the outcome, an empty error meaning success, and sends it, so details
// have to be added before this call. Without an audit service the record is dropped and the
// operation's result stays as it is.
void AuditScope::Done(const Error& err) {
  msg_->Init(key_, err);
  if (auto audit = h_.services().audit) audit->LogUserAction(ctx_, *msg_);
}

// Validates each entry first, so one bad entry refuses the whole list, and does so before the
// audit scope exists: such a refusal leaves no audit record. After that, success and failure are
// both recorded.
zc::openapi::Response backendV3Handlers::BulkCreatePolicies(zc::openapi::RequestContext& ctx,
                                                            bp::BulkCreatePoliciesRequestObject request) {
  // Only roles is tested, as the service opens the transaction itself; the operations that use the
  // InTransaction helpers need older as well.
  if (!services_.roles) return NotImplemented(ctx, "BulkCreatePolicies");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkCreatePolicies");
  auto user = getUserFromRequestCtx(ctx);
  // An override longer than a grant keeps is refused before anything is looked up.
  for (const auto& p : request.Body) {
    if (auto err = validate(p); err) return handleError(dbctx->GetContext(), err);
  }
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.policy.create", false);
  std::vector<dr::CreatePoliceParams> params;
  params.reserve(request.Body.size());
  for (const auto& p : request.Body) {
    params.push_back({.DomainNodeID = p.DomainNodeId, .RoleNodeID = p.RoleNodeId, .UserEmail = p.UserEmail,
                      .UserNodeID = p.UserNodeId, .VmsRoleNameOverride = p.VmsRoleNameOverride});
  }
  // The list runs in a transaction of its own, again in a new one while it meets a concurrent
  // change of the same nodes or policies, as a single grant does.
  Result<std::vector<dr::PolicyExt>> created;
  // The returned value is not needed: created is assigned on each run and so holds the outcome of
  // the last one, with nothing left over from a run that lost the race.
  appservices::infrastructure::RunAgainOnLostRace(
      *dbctx,
      [&] {
        created = services_.roles->BulkCreatePolicyNotTx(*dbctx, *user, params);
        return created ? Error() : created.error();
      },
      MetPolicyChange);
  if (!created) {
    // A failed run has no created policies to describe, so the record takes the requested node ids
    // and role overrides instead.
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

// Closes the listed policies in one transaction and answers with the ids the service returned, not
// with those asked for, so the two lists may differ.
zc::openapi::Response backendV3Handlers::BulkDeletePolicies(zc::openapi::RequestContext& ctx,
                                                            bp::BulkDeletePoliciesRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "BulkDeletePolicies");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkDeletePolicies");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.bulk.policy.delete", true);
  auto deleted = InTransactionRunAgainOnRace<std::vector<int64_t>>(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->BulkDeletePoliciesByUser(tx, *user, request.Body);
  });
  audit.Done(deleted ? Error() : deleted.error());
  if (!deleted) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete policy", deleted.error()));
  // An empty result is answered as {} without the member; ids 3 and 7 give
  // {"deletedPoliciesIDs":[3,7]}. The text is sent as raw JSON, so it must stay a complete object.
  std::string body = "{}";
  if (!deleted->empty()) {
    body = R"({"deletedPoliciesIDs":)" + json::Marshal(*deleted) + "}";
  }
  return std::make_unique<bp::BulkDeletePolicies200JSONResponse>(json::RawMessage{std::move(body)});
}

// Closes one policy through the same service call as the bulk operation, with a list of one id.
// The returned ids are not looked at: if the service closes nothing and reports no error, the
// answer is still 200.
zc::openapi::Response backendV3Handlers::DeletePolicy(zc::openapi::RequestContext& ctx,
                                                      bp::DeletePolicyRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "DeletePolicy");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeletePolicy");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.policy.delete", true);
  auto closed = InTransactionRunAgainOnRace<std::vector<int64_t>>(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->BulkDeletePoliciesByUser(tx, *user, {request.PolicyId});
  });
  // Reduced to one value because the record and the answer both need it; Done comes first so that
  // a failure is recorded before the early return.
  Error err = closed ? Error() : closed.error();
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete policy", err));
  return std::make_unique<bp::DeletePolicy200Response>();
}

// Applies a VMS's report of its roles to the domain found in the request context. The caller is
// that domain and not a user, so no user is read here, and the body supplies only the roles.
zc::openapi::Response backendV3Handlers::RolesAndUserRoles(zc::openapi::RequestContext& ctx,
                                                           bp::RolesAndUserRolesRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "RolesAndUserRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-RolesAndUserRoles");
  auto domain = getDomainFromRequestCtx(ctx);
  RolesReport report;
  // An empty body is decoded as {}, so it counts as a report without roles and still goes on to
  // the service. Text that does not decode is answered as a validation error with the decoder's
  // message.
  if (auto err = json::UnmarshalInto(request.Body.text.empty() ? "{}" : request.Body.text, report)) {
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request", fmt::format("failed decode body: {}", err.Message())));
  }
  // A VMS knows tens of roles; a report of more is refused before anything is read of the store.
  if (report.Roles.size() > kMaxReportedRoles) {
    // Exactly 10000 roles still pass; 10001 is the first count refused.
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request",
                                                    fmt::format("a report holds at most {} roles", kMaxReportedRoles)));
  }
  if (auto err = services_.roles->UpdateRoleNamesFromVMS(*dbctx, *domain, report.Roles)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update role names from vms", err));
  }
  return std::make_unique<bp::RolesAndUserRoles200JSONResponse>(json::RawMessage{"{}"});
}

// Shares a role in several domains with the user named by e-mail. One transaction covers the whole
// list, so a failure in one domain leaves none of them shared.
zc::openapi::Response backendV3Handlers::BulkAssignRolesForUser(zc::openapi::RequestContext& ctx,
                                                                bp::BulkAssignRolesForUserRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "BulkAssignRolesForUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkAssignRolesForUser");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->BulkAssignRoles(tx, *user, b.DomainIds, b.User.Email, b.Name, b.VmsRoleName, b.VmsNodes);
  });
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed bulk assign roles", err));
  return std::make_unique<bp::BulkAssignRolesForUser200Response>();
}

// Takes a role in one domain back from a user. The Domain and User objects made here carry only
// the ids from the request, so the service must not count on their other fields.
zc::openapi::Response backendV3Handlers::UnassignRole(zc::openapi::RequestContext& ctx,
                                                      bp::UnassignRoleRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "UnassignRole");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UnassignRole");
  auto user = getUserFromRequestCtx(ctx);
  model::Domain domain;
  domain.ID = request.Body.DomainId;
  model::User target;
  target.ID = request.Body.UserId;
  // Two users take part and are easily swapped: user is the caller whose rights count, target the
  // one who loses the role.
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->DirectUnshareDomain(tx, domain, *user, target, request.Body.RoleName);
  });
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed unassign role", err));
  return std::make_unique<bp::UnassignRole200Response>();
}

// Runs in a transaction although it only reads, so the service's rights check and its listing
// share one. The domain passed along has nothing but its ID set.
zc::openapi::Response backendV3Handlers::ListUniqueRoleNamesByDomainId(
    zc::openapi::RequestContext& ctx, bp::ListUniqueRoleNamesByDomainIdRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "ListUniqueRoleNamesByDomainId");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUniqueRoleNamesByDomainId");
  auto user = getUserFromRequestCtx(ctx);
  model::Domain domain;
  domain.ID = request.Params.DomainId;
  auto names = InTransaction<std::vector<std::string>>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.roles->ListUniqueRoleNamesByDomain(tx, *user, domain); });
  if (!names) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list unique role names", names.error()));
  }
  return std::make_unique<bp::ListUniqueRoleNamesByDomainId200JSONResponse>(std::move(*names));
}

// Works on the plain context without a transaction, which is why older is not tested here. The
// service gets the calling user to check the rights.
zc::openapi::Response backendV3Handlers::GetVMSRoleNames(zc::openapi::RequestContext& ctx,
                                                         bp::GetVMSRoleNamesRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "GetVMSRoleNames");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetVMSRoleNames");
  auto user = getUserFromRequestCtx(ctx);
  auto names = services_.roles->GetVMSRoleNames(*dbctx, *user, request.Params.DomainId);
  if (!names) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get vms role names", names.error()));
  return std::make_unique<bp::GetVMSRoleNames200JSONResponse>(std::move(*names));
}

zc::openapi::Response backendV3Handlers::ListDomainPermissions(zc::openapi::RequestContext& ctx,
                                                               bp::ListDomainPermissionsRequestObject) {
  if (!services_.domain_perms) return NotImplemented(ctx, "ListDomainPermissions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainPermissions");
  auto user = getUserFromRequestCtx(ctx);
  auto perms = services_.domain_perms->ListAllDomainPerms(*dbctx, *user);
  if (!perms) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list domain permissions", perms.error()));
  // The catalogue's two parts go to different members: Names becomes RerozPermissions, and each
  // kind of VMS permission keeps its own list in VmsPermissions. Names can be moved out first
  // because the loop reads only VmsPerms.
  bp::DomainPermissions body;
  body.RerozPermissions = std::move(perms->Names);
  for (const auto& [kind, values] : perms->VmsPerms) body.VmsPermissions[kind] = values;
  return std::make_unique<bp::ListDomainPermissions200JSONResponse>(std::move(body));
}

zc::openapi::Response backendV3Handlers::ListPolicies(zc::openapi::RequestContext& ctx,
                                                      bp::ListPoliciesRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "ListPolicies");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListPolicies");
  auto user = getUserFromRequestCtx(ctx);
  const auto& q = request.Params;
  // The names differ between request and service: Sort is passed as DataType, SortBy as RowName
  // and OrderBy as Order. Take care not to cross them.
  dr::QueryParams params{.DataType = q.Sort, .RowName = q.SortBy, .Order = q.OrderBy, .SearchString = q.SearchString};
  auto listed = services_.roles->ListPoliciesExt(*dbctx, *user, q.DomainNodeId, q.UserNodeId, params);
  if (!listed) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list policies", listed.error()));
  std::vector<bp::PolicyExt> out;
  out.reserve(listed->size());
  for (const auto& p : *listed) out.push_back(convertPolicyExt(&p));
  return std::make_unique<bp::ListPolicies200JSONResponse>(std::move(out));
}

// Creates one policy in a transaction that may run again after a lost race. The created policy
// serves twice, for the details of the audit record and for the answer.
zc::openapi::Response backendV3Handlers::CreatePolicy(zc::openapi::RequestContext& ctx,
                                                      bp::CreatePolicyRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "CreatePolicy");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreatePolicy");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // An override longer than a grant keeps is refused before anything is looked up.
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.policy.create", false);
  dr::CreatePoliceParams params{.DomainNodeID = b.DomainNodeId, .RoleNodeID = b.RoleNodeId, .UserEmail = b.UserEmail,
                                .UserNodeID = b.UserNodeId, .VmsRoleNameOverride = b.VmsRoleNameOverride};
  auto created = InTransactionRunAgainOnRace<dr::PolicyExt>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.roles->CreatePolicy(tx, *user, params); });
  // A failed creation has no policy to describe; its record carries the user, address, time zone,
  // key and error alone.
  if (created) audit.Msg().SetPolicyAdditionalParams(&*created);
  audit.Done(created ? Error() : created.error());
  if (!created) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create policy", created.error()));
  return std::make_unique<bp::CreatePolicy200JSONResponse>(convertPolicyExt(&*created));
}

// Grants support access in a domain for a number of hours. Validation comes before the audit
// scope, so a request it refuses leaves no audit record, while a refusal by the service does leave
// one.
zc::openapi::Response backendV3Handlers::CreateSupportPolicy(zc::openapi::RequestContext& ctx,
                                                             bp::CreateSupportPolicyRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "CreateSupportPolicy");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateSupportPolicy");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.support.policy.create", false);
  const auto& b = request.Body;
  dr::CreateSupportPolicyParams params{.DomainID = b.DomainId, .UserID = b.UserId, .DurationInHours = b.DurationInHours};
  auto created = InTransaction<dr::PolicyExt>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.roles->CreateSupportPolicy(tx, *user, params); });
  if (created) audit.Msg().SetPolicyAdditionalParams(&*created);
  audit.Done(created ? Error() : created.error());
  if (!created) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create support policy", created.error()));
  }
  return std::make_unique<bp::CreateSupportPolicy200JSONResponse>(convertPolicyExt(&*created));
}

// Closes a support policy by its id. The audit key and the error text are those of DeletePolicy,
// so neither tells which of the two operations ran.
zc::openapi::Response backendV3Handlers::DeleteSupportPolicy(zc::openapi::RequestContext& ctx,
                                                             bp::DeleteSupportPolicyRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "DeleteSupportPolicy");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteSupportPolicy");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.policy.delete", true);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->DeleteSupportPolicy(tx, *user, request.PolicyId);
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete policy", err));
  return std::make_unique<bp::DeleteSupportPolicy200Response>();
}

// Lists the VMS role names of several domains in one call. The service takes domains and not ids,
// so each id is wrapped in a Domain with only its ID set.
zc::openapi::Response backendV3Handlers::ListVMSRoles(zc::openapi::RequestContext& ctx,
                                                      bp::ListVMSRolesRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "ListVMSRoles");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListVMSRoles");
  auto user = getUserFromRequestCtx(ctx);
  std::vector<model::Domain> domains;
  domains.reserve(request.Params.DomainIds.size());
  for (int64_t id : request.Params.DomainIds) domains.push_back(model::Domain{.ID = id});
  auto names = InTransaction<std::vector<std::string>>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.roles->ListVMSRolesByDomains(tx, *user, domains); });
  if (!names) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list vms roles by domains", names.error()));
  }
  return std::make_unique<bp::ListVMSRoles200JSONResponse>(std::move(*names));
}

// Gives one page of the users who hold roles in a domain. Unlike the other listings here, the
// handler itself asks for a permission, kShare in that domain, before the service reads the users.
// Both run in one transaction, and a refusal leaves it before the list is read.
zc::openapi::Response backendV3Handlers::ListUsersWithRolesByDomain(zc::openapi::RequestContext& ctx,
                                                                    bp::ListUsersWithRolesByDomainRequestObject request) {
  if (!services_.roles || !services_.domain_perms || !services_.older) {
    return NotImplemented(ctx, "ListUsersWithRolesByDomain");
  }
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUsersWithRolesByDomain");
  auto user = getUserFromRequestCtx(ctx);
  const auto& q = request.Params;
  if (auto err = validate(q)) return handleError(dbctx->GetContext(), err);
  // A request without paging values starts at offset 0 with the default limit.
  util::ListPageParamsImpl page(q.PageOffset.value_or(0), q.PageLimit.value_or(util::kDefaultPageLimit));
  auto listed = InTransaction<model::UsersNodesPage>(*this, *dbctx, [&](model::DBContext& tx) -> Result<model::UsersNodesPage> {
    if (auto err = services_.domain_perms->CheckPermInDomain(tx, request.DomainId, *user, dr::perm::kShare)) {
      return Fail(err);
    }
    return services_.roles->ListUserPermissionsByDomainID(tx, *user, request.DomainId, page, q.FilterAny.value_or(""));
  });
  if (!listed) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list users by domain", listed.error()));
  bp::UsersWithRolesPage out;
  out.UsersNodes.reserve(listed->UserNodes.size());
  for (const auto& entry : listed->UserNodes) out.UsersNodes.push_back(convertUserNode(entry.get()));
  // CountInPage is the size of this page, TotalCount the service's total: 45 users read from
  // offset 40 with a limit of 20 give 5 and 45.
  out.CountInPage = static_cast<int64_t>(out.UsersNodes.size());
  out.TotalCount = listed->Total;
  return std::make_unique<bp::ListUsersWithRolesByDomain200JSONResponse>(std::move(out));
}

}  // namespace zc::v3
