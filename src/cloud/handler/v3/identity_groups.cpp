// User groups in API version 3: creation, changes, listings, deletion and the members of groups,
// the support group among them.
#include "cloud/appservices/user/service.h"
#include "cloud/handler/v3/identity.h"

namespace zc::v3 {

namespace {

int64_t Or0(const model::SqlNull<int64_t>& v) { return v.valid ? v.value : 0; }

bp::UserGroup GroupAnswer(const model::UserGroup& g) {
  bp::UserGroup out;
  out.Id = g.ID;
  out.Name = g.Name;
  out.IsDefaultGroup = g.IsDefaultGroup;
  out.IsSupportGroup = g.IsSupportGroup;
  out.GlobalRoleID = g.GlobalRoleID;
  out.SessionCountMobile = Or0(g.SessionCountMobile);
  out.SessionCountWeb = Or0(g.SessionCountWeb);
  out.SessionCountDesktop = Or0(g.SessionCountDesktop);
  out.MaxInactiveLogoutTTLMin = Or0(g.MaxInactiveLogoutTTLMin);
  return out;
}

std::vector<bp::UserGroup> GroupsAnswer(const std::vector<model::UserGroup>& groups) {
  std::vector<bp::UserGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(GroupAnswer(g));
  return out;
}

}  // namespace

zc::openapi::Response backendV3Handlers::CreateUserGroup(zc::openapi::RequestContext& ctx,
                                                         bp::CreateUserGroupRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "CreateUserGroup");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateUserGroup");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // A name longer than the group record keeps is refused before anything is looked up.
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  model::UserGroup p;
  p.Name = b.Name;
  p.IsDefaultGroup = b.IsDefaultGroup;
  p.GlobalRoleID = b.GlobalRoleID;
  p.SessionCountMobile = b.SessionCountMobile;
  p.SessionCountWeb = b.SessionCountWeb;
  p.SessionCountDesktop = b.SessionCountDesktop;
  p.MaxInactiveLogoutTTLMin = b.MaxInactiveLogoutTTLMin;
  auto made = services_.user_groups->CreateUserGroup(*dbctx, p, *user);
  if (!made) return handleError(dbctx->GetContext(), Errorf("failed create user group; error: {}", made.error()));
  return std::make_unique<bp::CreateUserGroup200JSONResponse>(GroupAnswer(*made));
}

zc::openapi::Response backendV3Handlers::ListUserGroups(zc::openapi::RequestContext& ctx, bp::ListUserGroupsRequestObject) {
  if (!services_.user_groups) return NotImplemented(ctx, "ListUserGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUsersGroups");
  auto user = getUserFromRequestCtx(ctx);
  auto groups = services_.user_groups->ListUserGroupsWithMembers(*dbctx, *user);
  if (!groups) return handleError(dbctx->GetContext(), Errorf("failed get user groups; error: {}", groups.error()));
  std::vector<bp::UserGroup> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) {
    bp::UserGroup item = g.UserGroup ? GroupAnswer(*g.UserGroup) : bp::UserGroup{};
    for (const auto& m : g.Members) {
      if (m) item.Members.push_back(bp::Member{.Email = m->Email, .UserId = m->ID});
    }
    out.push_back(std::move(item));
  }
  return std::make_unique<bp::ListUserGroups200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::UpdateUserGroups(zc::openapi::RequestContext& ctx,
                                                          bp::UpdateUserGroupsRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "UpdateUserGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateUserGroups");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body); err) return handleError(dbctx->GetContext(), err);
  std::vector<model::UserGroupUpdateParams> params;
  for (const auto& e : *request.Body.UserGroupUpdate) {
    params.push_back(model::UserGroupUpdateParams{.GroupID = e.Id,
                                                  .Name = e.Name,
                                                  .IsDefaultGroup = e.IsDefaultGroup,
                                                  .GlobalRoleID = e.GlobalRoleID,
                                                  .SessionCountMobile = e.SessionCountMobile,
                                                  .SessionCountWeb = e.SessionCountWeb,
                                                  .SessionCountDesktop = e.SessionCountDesktop,
                                                  .MaxInactiveLogoutTTLMin = e.MaxInactiveLogoutTTLMin});
  }
  auto groups = services_.user_groups->UpdateUserGroups(*dbctx, params, *user);
  if (!groups) return handleError(dbctx->GetContext(), Errorf("failed update user groups; error: {}", groups.error()));
  return std::make_unique<bp::UpdateUserGroups200JSONResponse>(GroupsAnswer(*groups));
}

zc::openapi::Response backendV3Handlers::ListAvailableUserGroups(zc::openapi::RequestContext& ctx,
                                                                 bp::ListAvailableUserGroupsRequestObject) {
  if (!services_.user_groups) return NotImplemented(ctx, "ListAvailableUserGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListAvailableUserGroups");
  auto user = getUserFromRequestCtx(ctx);
  auto groups = services_.user_groups->ListAvailableUserGroups(*dbctx, *user);
  if (!groups) {
    return handleError(dbctx->GetContext(), Errorf("failed get available user groups; error: {}", groups.error()));
  }
  return std::make_unique<bp::ListAvailableUserGroups200JSONResponse>(GroupsAnswer(*groups));
}

zc::openapi::Response backendV3Handlers::GetUserGroupByID(zc::openapi::RequestContext& ctx,
                                                          bp::GetUserGroupByIDRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "GetUserGroupByID");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetUserGroupByID");
  auto user = getUserFromRequestCtx(ctx);
  auto group = services_.user_groups->GetUserGroupByIDWithCheckPermissions(*dbctx, request.GroupID, *user);
  if (!group) return handleError(dbctx->GetContext(), Errorf("failed get user group by id; error: {}", group.error()));
  return std::make_unique<bp::GetUserGroupByID200JSONResponse>(GroupAnswer(*group));
}

zc::openapi::Response backendV3Handlers::DeleteUserGroup(zc::openapi::RequestContext& ctx,
                                                         bp::DeleteUserGroupRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "DeleteUserGroup");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUserGroup");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_groups->DeleteUserGroupByUser(*dbctx, request.GroupID, *user); err) {
    return handleError(dbctx->GetContext(), Errorf("failed delete user group; error: {}", err));
  }
  return std::make_unique<bp::DeleteUserGroup200Response>();
}

zc::openapi::Response backendV3Handlers::MoveUsersToGroup(zc::openapi::RequestContext& ctx,
                                                          bp::MoveUsersToGroupRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "MoveUsersToGroup");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-MoveUsersToGroup");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  if (auto err = validate(b); err) return handleError(dbctx->GetContext(), err);
  if (auto err = services_.user_groups->MoveUsersToGroupByUser(*dbctx, *user, b.UserIds, *b.FromGroupID, *b.ToGroupID);
      err) {
    return handleError(dbctx->GetContext(), Errorf("failed add users to group; error: {}", err));
  }
  return std::make_unique<bp::MoveUsersToGroup200Response>();
}

zc::openapi::Response backendV3Handlers::AddUsersToSupportGroup(zc::openapi::RequestContext& ctx,
                                                                bp::AddUsersToSupportGroupRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "AddUsersToSupportGroup");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AddUsersToSupportGroup");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body); err) return handleError(dbctx->GetContext(), err);
  if (auto err = services_.user_groups->AddUsersToSupportGroup(*dbctx, *user, *request.Body.UserIds); err) {
    return handleError(dbctx->GetContext(), Errorf("failed to add users to support group; error: {}", err));
  }
  return std::make_unique<bp::AddUsersToSupportGroup200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteUsersFromSupportGroup(zc::openapi::RequestContext& ctx,
                                                                     bp::DeleteUsersFromSupportGroupRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "DeleteUsersFromSupportGroup");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUsersFromSupportGroup");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body); err) return handleError(dbctx->GetContext(), err);
  if (auto err = services_.user_groups->DeleteUsersFromSupportGroup(*dbctx, *user, *request.Body.UserIds); err) {
    return handleError(dbctx->GetContext(), Errorf("failed to delete users from support group; error: {}", err));
  }
  return std::make_unique<bp::DeleteUsersFromSupportGroup200Response>();
}

namespace {

// The membership changes of a request, each recorded in the request's list of audit records,
// which is published whatever the outcome.
template <class Pairs, class Call>
Error WithAuditedPairs(const backendV3Handlers& h, zc::openapi::RequestContext& ctx, model::DBContext& dbctx,
                       const model::User& user, const Pairs& body, Call call) {
  auto list = std::make_shared<model::AuditArray>();
  dbctx.AddValueToContext(kAuditArrayContextKey, list);
  std::vector<UserGroupPair> pairs;
  pairs.reserve(body.size());
  for (const auto& p : body) pairs.push_back(UserGroupPair{.UserID = p.UserID, .GroupID = p.GroupID});
  Error err = call(pairs);
  RequestMeta meta = getMetaFromRequest(ctx.request);
  list->SetBasicParams(&user, meta.TimeZone, meta.IP);
  if (h.services().audit) h.services().audit->LogUserActions(dbctx, *list);
  return err;
}

}  // namespace

zc::openapi::Response backendV3Handlers::AddUsersToGroups(zc::openapi::RequestContext& ctx,
                                                          bp::AddUsersToGroupsRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "AddUsersToGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AddUsersToGroups");
  auto user = getUserFromRequestCtx(ctx);
  Error err = WithAuditedPairs(*this, ctx, *dbctx, *user, request.Body, [&](const std::vector<UserGroupPair>& pairs) {
    return services_.user_groups->AddUsersToGroupsByUser(*dbctx, *user, pairs);
  });
  if (err) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::AddUsersToGroups200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteUsersFromGroups(zc::openapi::RequestContext& ctx,
                                                               bp::DeleteUsersFromGroupsRequestObject request) {
  if (!services_.user_groups) return NotImplemented(ctx, "DeleteUsersFromGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUsersFromGroups");
  auto user = getUserFromRequestCtx(ctx);
  Error err = WithAuditedPairs(*this, ctx, *dbctx, *user, request.Body, [&](const std::vector<UserGroupPair>& pairs) {
    return services_.user_groups->DeleteUsersFromGroups(*dbctx, *user, pairs);
  });
  if (err) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::DeleteUsersFromGroups200Response>();
}

}  // namespace zc::v3
