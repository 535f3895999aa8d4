// Tree operations of API version 3: the user tree (groups of users with one leaf per user) and the
// domain tree (groups of domains with one leaf per domain) read whole, by branch, by parents and by
// search, and their groups made, moved, renamed and removed. The domain tree and the search come
// in two scopes: the caller's own policies (/domain-scope) or the whole trees for viewers of every
// policy (/reroz-scope). The domain role service checks the caller's rights; a handler converts
// the request, runs the service, writes its audit record after the service's transaction has
// ended, and answers.
#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/access_records.h"
#include "cloud/service/role/service.h"
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::v3 {

namespace dr = model::domainroles;
namespace role = service::role;

namespace {

std::vector<bp::TreeDomainNodeWithUserDomainPermissions> BranchAnswers(
    const std::vector<dr::DomainNodeWithAdditionalData>& branches) {
  std::vector<bp::TreeDomainNodeWithUserDomainPermissions> out;
  out.reserve(branches.size());
  for (const auto& b : branches) out.push_back(convertDomainBranchWithPermsToResp(b));
  return out;
}

std::vector<bp::DomainSearchListElement> DomainParentAnswers(const std::vector<dr::DomainNode>& nodes) {
  std::vector<bp::DomainSearchListElement> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(convertDomainSearchListElement(n));
  return out;
}

// The reads that come in two scopes differ only in the role service's operation, the log line
// and the wrap text: each runs in one transaction and answers the converted result.
using Viewer = const model::User&;

template <class Answer, class T, class Convert, class... Args>
zc::openapi::Response ScopedRead(const backendV3Handlers& h, zc::openapi::RequestContext& ctx, std::string_view op,
                                 std::string_view wrap, Result<T> (role::Service::*read)(model::DBContext&, Viewer, Args...),
                                 Convert convert, const std::remove_cvref_t<Args>&... args) {
  auto dbctx = h.createContext(ctx.Context());
  dbctx->Log().Debug("zc-" + std::string(op));
  auto user = backendV3Handlers::getUserFromRequestCtx(ctx);
  auto got = InTransaction<T>(h, *dbctx, [&](model::DBContext& tx) { return ((*h.services().roles).*read)(tx, *user, args...); });
  if (!got) return h.handleError(dbctx->GetContext(), errorsutil::WrapErr(std::string(wrap), got.error()));
  return std::make_unique<Answer>(convert(*got));
}

bp::NodesSearchResult SearchAnswer(const role::Service::FoundNodes& found) {
  return convertSearchUserDomainNodesResp(found.UserNodes, found.DomainNodes);
}

}  // namespace

// ---- the user tree -----------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::ListUserNodeTree(zc::openapi::RequestContext& ctx,
                                                          bp::ListUserNodeTreeRequestObject) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "ListUserNodeTree");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUserNodeTree");
  auto user = getUserFromRequestCtx(ctx);
  auto root = InTransaction<dr::UserNode>(
      *this, *dbctx, [&](model::DBContext& tx) { return services_.roles->GetUserNodeTreeBranch(tx, *user); });
  if (!root) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list user node tree", root.error()));
  return std::make_unique<bp::ListUserNodeTree200JSONResponse>(convertUserTreeBranch(*root));
}

zc::openapi::Response backendV3Handlers::CreateUserNodeTree(zc::openapi::RequestContext& ctx,
                                                            bp::CreateUserNodeTreeRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "CreateUserNodeTree");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateUserNodeTree");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.group.user.node.create", false);
  // The group is made in a transaction of its own, retried when a concurrent change of the tree
  // gets in the way.
  auto created = services_.roles->CreateGroupUserNodeRetryIndependentTransaction(*dbctx, *user, request.Body.ParentId,
                                                                                 request.Body.Name);
  if (created) audit.Msg().SetUserNodeAdditionalParams(&*created);
  audit.Done(created ? Error() : created.error());
  if (!created) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create user node", created.error()));
  return std::make_unique<bp::CreateUserNodeTree200JSONResponse>(convertTreeUserNode(*created));
}

zc::openapi::Response backendV3Handlers::MoveUserNodesTree(zc::openapi::RequestContext& ctx,
                                                           bp::MoveUserNodesTreeRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "MoveUserNodesTree");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-MoveUserNodesTree");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.user.nodes.move", true);
  Error err = services_.roles->MoveUserNodes(*dbctx, *user, request.Body.UserNodeIds, request.Body.NewParentId);
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed move user nodes", err));
  return std::make_unique<bp::MoveUserNodesTree200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteUserNodeTree(zc::openapi::RequestContext& ctx,
                                                            bp::DeleteUserNodeTreeRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "DeleteUserNodeTree");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUserNodeTree");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.user.node.delete", true);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->DeleteUserNodeByUser(tx, *user, request.UserNodeId);
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete user node", err));
  return std::make_unique<bp::DeleteUserNodeTree200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateUserNodeParams(zc::openapi::RequestContext& ctx,
                                                              bp::UpdateUserNodeParamsRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "UpdateUserNodeParams");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateUserNodeParams");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.user.node.update", true);
  Error err = services_.roles->UpdateUserNodeByUser(*dbctx, *user, request.UserNodeId, request.Body.Name);
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update user node", err));
  return std::make_unique<bp::UpdateUserNodeParams200Response>();
}

zc::openapi::Response backendV3Handlers::ListUserNodeParents(zc::openapi::RequestContext& ctx,
                                                             bp::ListUserNodeParentsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "ListUserNodeParents");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUserNodeParents");
  auto user = getUserFromRequestCtx(ctx);
  auto parents = InTransaction<std::vector<dr::UserNode>>(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->GetUserNodeParents(tx, *user, request.UserNodeId);
  });
  if (!parents) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get user node parents", parents.error()));
  }
  std::vector<bp::UserSearchListElement> out;
  out.reserve(parents->size());
  for (const auto& n : *parents) out.push_back(convertUserSearchListElement(n));
  return std::make_unique<bp::ListUserNodeParents200JSONResponse>(std::move(out));
}

// ---- the search --------------------------------------------------------------------------------

// A search without a name searches for the empty text.
zc::openapi::Response backendV3Handlers::GetUserDomainNodesBasedOnDomainPermissions(
    zc::openapi::RequestContext& ctx, bp::GetUserDomainNodesBasedOnDomainPermissionsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetUserDomainNodesBasedOnDomainPermissions");
  return ScopedRead<bp::GetUserDomainNodesBasedOnDomainPermissions200JSONResponse>(
      *this, ctx, "GetUserDomainNodesBasedOnDomainPermissions", "failed search user domain nodes",
      &role::Service::GetUserDomainNodesBasedOnDomainPermissions, SearchAnswer, request.Params.Name.value_or(""));
}

zc::openapi::Response backendV3Handlers::GetUserDomainNodesBasedOnGlobalPermissions(
    zc::openapi::RequestContext& ctx, bp::GetUserDomainNodesBasedOnGlobalPermissionsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetUserDomainNodesBasedOnGlobalPermissions");
  return ScopedRead<bp::GetUserDomainNodesBasedOnGlobalPermissions200JSONResponse>(
      *this, ctx, "GetUserDomainNodesBasedOnGlobalPermissions", "failed search user domain nodes",
      &role::Service::GetUserDomainNodesBasedOnGlobalPermissions, SearchAnswer, request.Params.Name.value_or(""));
}

// ---- the domain tree ---------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::GetDomainNodeTreeBasedOnDomainPermissions(
    zc::openapi::RequestContext& ctx, bp::GetDomainNodeTreeBasedOnDomainPermissionsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetDomainNodeTreeBasedOnDomainPermissions");
  return ScopedRead<bp::GetDomainNodeTreeBasedOnDomainPermissions200JSONResponse>(
      *this, ctx, "GetDomainNodeTreeBasedOnDomainPermissions", "failed list domain node tree",
      &role::Service::GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions, BranchAnswers,
      role::Service::TreeExtraFields{.FillCoordinates = request.Params.FillCoordinate, .FillLinks = request.Params.FillLinks});
}

zc::openapi::Response backendV3Handlers::GetDomainNodeTreeBasedOnGlobalPermissions(
    zc::openapi::RequestContext& ctx, bp::GetDomainNodeTreeBasedOnGlobalPermissionsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetDomainNodeTreeBasedOnGlobalPermissions");
  return ScopedRead<bp::GetDomainNodeTreeBasedOnGlobalPermissions200JSONResponse>(
      *this, ctx, "GetDomainNodeTreeBasedOnGlobalPermissions", "failed get domain node tree",
      &role::Service::GetDomainTreeBranchesWithExtraFieldsBasedOnUserGlobalPermissions, BranchAnswers,
      role::Service::TreeExtraFields{.FillCoordinates = request.Params.FillCoordinate, .FillLinks = request.Params.FillLinks});
}

zc::openapi::Response backendV3Handlers::CreateDomainNode(zc::openapi::RequestContext& ctx,
                                                          bp::CreateDomainNodeRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "CreateDomainNode");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateDomainNode");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.group.domain.node.create", false);
  auto created = services_.roles->CreateGroupDomainNode(*dbctx, *user, request.Body.ParentId, request.Body.Name);
  if (created) audit.Msg().SetDomainNodeAdditionalParams(&*created);
  audit.Done(created ? Error() : created.error());
  if (!created) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create domain node", created.error()));
  return std::make_unique<bp::CreateDomainNode200JSONResponse>(convertTreeDomainNode(*created));
}

zc::openapi::Response backendV3Handlers::MoveDomainNodesTree(zc::openapi::RequestContext& ctx,
                                                             bp::MoveDomainNodesTreeRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "MoveDomainNodesTree");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-MoveDomainNodesTree");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.domain.nodes.move", true);
  Error err = services_.roles->MoveDomainNodes(*dbctx, *user, request.Body.DomainNodeIds, request.Body.NewParentId);
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed move domain node", err));
  return std::make_unique<bp::MoveDomainNodesTree200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteDomainNodeTree(zc::openapi::RequestContext& ctx,
                                                              bp::DeleteDomainNodeTreeRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "DeleteDomainNodeTree");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteDomainNodeTree");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.domain.node.delete", true);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return services_.roles->DeleteDomainNode(tx, *user, request.DomainNodeId);
  });
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete domain node", err));
  return std::make_unique<bp::DeleteDomainNodeTree200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateDomainNodeParams(zc::openapi::RequestContext& ctx,
                                                                bp::UpdateDomainNodeParamsRequestObject request) {
  if (!services_.roles) return NotImplemented(ctx, "UpdateDomainNodeParams");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainNodeParams");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.domain.node.update", true);
  Error err = services_.roles->UpdateDomainNode(*dbctx, *user, request.DomainNodeId, request.Body.Name);
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain node", err));
  return std::make_unique<bp::UpdateDomainNodeParams200Response>();
}

zc::openapi::Response backendV3Handlers::GetDomainNodeParentsBasedOnDomainPermissions(
    zc::openapi::RequestContext& ctx, bp::GetDomainNodeParentsBasedOnDomainPermissionsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetDomainNodeParentsBasedOnDomainPermissions");
  return ScopedRead<bp::GetDomainNodeParentsBasedOnDomainPermissions200JSONResponse>(
      *this, ctx, "GetDomainNodeParentsBasedOnDomainPermissions", "failed list domain node parents",
      &role::Service::GetDomainNodeParentsBasedOnUserDomainPermissions, DomainParentAnswers, request.DomainNodeId);
}

zc::openapi::Response backendV3Handlers::GetDomainNodeParentsBasedOnGlobalPermissions(
    zc::openapi::RequestContext& ctx, bp::GetDomainNodeParentsBasedOnGlobalPermissionsRequestObject request) {
  if (!services_.roles || !services_.older) return NotImplemented(ctx, "GetDomainNodeParentsBasedOnGlobalPermissions");
  return ScopedRead<bp::GetDomainNodeParentsBasedOnGlobalPermissions200JSONResponse>(
      *this, ctx, "GetDomainNodeParentsBasedOnGlobalPermissions", "failed list domain node parents",
      &role::Service::GetDomainNodeParentsBasedOnUserGlobalPermissions, DomainParentAnswers, request.DomainNodeId);
}

}  // namespace zc::v3
