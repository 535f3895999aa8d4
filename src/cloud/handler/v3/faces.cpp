// Face lists over API version 3: users delete and move faces, delete lists, bind lists to domain
// nodes and ask for a domain's resync; VMS servers (domain token) pull the changes since their
// version, report the version they applied and learn the lists of their domain's owner. The face
// service checks every right; the handlers bind, audit, run the call (in a transaction where the
// call changes several rows) and render.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/errors/apperror.h"
#include "cloud/service/face/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"

namespace zc::v3 {

Error CheckSyncServerName(std::string_view name) {
  // The characters of a VMS server's name that its sync status rows hold.
  constexpr size_t kMaxSyncServerNameCharacters = 64;
  if (util::Characters(name) <= kMaxSyncServerNameCharacters) return Error();
  return apperror::NewValidationError("error.bad.request",
                                      fmt::format("serverName is longer than {} characters", kMaxSyncServerNameCharacters))
      .Err();
}

namespace {

bp::FaceDescription ConvertFaceDesc(const model::FaceDescription& f) {
  bp::FaceDescription out{.AdditionalComment = f.AdditionalComment.value_or(""),
                          .Age = f.Age.value_or(0),
                          .Comment = f.Comment,
                          .Department = f.Department.value_or(""),
                          .FaceListId = f.FaceListVmsID,
                          .FullName = f.Name,
                          .Gender = f.Gender.value_or(""),
                          .Id = f.VmsID,
                          .ImageURL = f.File.FileInfo.ShareLink,
                          .Name = f.Name,
                          .SurName = f.Surname.value_or(""),
                          .Title = f.Title.value_or("")};
  if (f.Surname) {
    out.FullName = f.Name + " " + *f.Surname;
    if (!out.FullName.empty() && out.FullName.back() == ' ') out.FullName.pop_back();
  }
  return out;
}

bp::FaceListDescription ConvertFaceListDesc(const model::FaceListDescription& l) {
  return {.Description = l.Description, .Id = l.VmsID, .Name = l.Name, .Score = l.Score.value_or(0)};
}

}  // namespace

bp::FacesChangeset convertFacesChangeset(const service::face::FaceSynchronizationStatus& s) {
  bp::FaceDescriptionChangeset faces;
  for (const auto& f : s.ChangedFaces) faces.Changed.push_back(ConvertFaceDesc(f));
  for (const auto& f : s.RemovedFaces) faces.Removed.push_back(ConvertFaceDesc(f));
  bp::FaceListDescriptionChangeset lists;
  for (const auto& l : s.ChangedLists) lists.Changed.push_back(ConvertFaceListDesc(l));
  for (const auto& l : s.RemovedLists) lists.Removed.push_back(ConvertFaceListDesc(l));
  // Versions travel as UTC wall-clock readings in the VMS servers' compact layout.
  return {.Faces = std::move(faces), .Lists = std::move(lists), .Version = util::FormatVMSTime(s.Version)};
}

zc::openapi::Response backendV3Handlers::SyncFaceLists(zc::openapi::RequestContext& ctx,
                                                       bp::SyncFaceListsRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "SyncFaceLists");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SyncFaceLists");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = validate(request.Params)) return handleError(ctx.Context(), err);
  if (Error err = faces->SyncFaceLists(*dbctx, *user, request.Params.DomainId)) return handleError(ctx.Context(), err);
  return std::make_unique<bp::SyncFaceLists200Response>();
}

zc::openapi::Response backendV3Handlers::GetFaceDiff(zc::openapi::RequestContext& ctx,
                                                     bp::GetFaceDiffRequestObject request) {
  auto faces = services_.faces;
  auto sync = services_.sync_versions;
  if (!faces || !sync) return NotImplemented(ctx, "GetFaceDiff");
  auto dbctx = createContext(ctxWithTraceParentInfo(ctx.Context(), request.Params.Traceparent.value_or("")));
  dbctx->Log().Debug("zc-GetFaceDiff");
  auto domain = getDomainFromRequestCtx(ctx);
  // The frame refuses a pull that does not name its server, whose version it reads, and so is a
  // name too long to be kept (its version could never be reported).
  if (Error err = CheckSyncServerName(request.Params.ServerName)) return handleError(ctx.Context(), err);
  // A change stamped before the pull but committed after it read is not in what it reads; the
  // version handed out stays before it, so the server's next pull reads it (a change read twice is
  // applied again, to the same end).
  auto settled = faces->EarliestUncommittedChange(*dbctx);
  if (!settled) return handleError(ctx.Context(), errorsutil::WrapErr("failed get faces diff", settled.error()));
  // The stored version and the changes are read from one committed state.
  auto diff = KeptThrough<service::face::FaceSynchronizationStatus>(
      [&](const auto& body) { return faces->InPullSnapshot(*dbctx, body); },
      [&](model::DBContext& tx) -> Result<service::face::FaceSynchronizationStatus> {
        auto status = sync->GetFacesSyncStatus(tx, *domain, request.Params.ServerName);
        if (!status) return Fail(errorsutil::WrapErr("failed get faces sync status", status.error()));
        auto got = faces->GetFacesDiff(tx, *domain, status->DomainVersion);
        if (!got) return Fail(errorsutil::WrapErr("failed get faces diff", got.error()));
        got->Version = std::min(got->Version, *settled);
        return got;
      });
  if (!diff) return handleError(ctx.Context(), diff.error());
  return std::make_unique<bp::GetFaceDiff200JSONResponse>(convertFacesChangeset(*diff));
}

zc::openapi::Response backendV3Handlers::SaveFaceSyncStatus(zc::openapi::RequestContext& ctx,
                                                            bp::SaveFaceSyncStatusRequestObject request) {
  auto sync = services_.sync_versions;
  if (!sync) return NotImplemented(ctx, "SaveFaceSyncStatus");
  auto dbctx = createContext(ctxWithTraceParentInfo(ctx.Context(), request.Params.Traceparent.value_or("")));
  dbctx->Log().Debug("zc-SaveFaceSyncStatus");
  auto domain = getDomainFromRequestCtx(ctx);
  // What the status row cannot hold is the server's mistake, refused before anything is read.
  if (Error err = CheckSyncServerName(request.Body.ServerName)) return handleError(ctx.Context(), err);
  if (auto read = util::ParseVMSTime(request.Body.Version); !read) {
    return handleError(ctx.Context(),
                       apperror::NewValidationError("error.bad.request",
                                                    fmt::format("version is not a version of the VMS servers: {}",
                                                                read.error().Message()))
                           .Err());
  }
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return sync->SaveFacesSyncStatus(tx, *domain, request.Body.ServerName, request.Body.Version);
  });
  if (err) return handleError(ctx.Context(), errorsutil::WrapErr("failed save face sync status", err));
  return std::make_unique<bp::SaveFaceSyncStatus200Response>();
}

zc::openapi::Response backendV3Handlers::GetFaceListsVMS(zc::openapi::RequestContext& ctx,
                                                         bp::GetFaceListsVMSRequestObject) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "GetFaceListsVMS");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetFaceListsVMS");
  auto domain = getDomainFromRequestCtx(ctx);
  auto ids = InTransaction<std::vector<std::string>>(*this, *dbctx, [&](model::DBContext& tx) {
    return faces->GetFaceListsWMSIdsByUser(tx, domain->UserID.value_or(0));
  });
  if (!ids) return handleError(ctx.Context(), errorsutil::WrapErr("failed get face lists by user", ids.error()));
  return std::make_unique<bp::GetFaceListsVMS200JSONResponse>(std::move(*ids));
}

zc::openapi::Response backendV3Handlers::BulkDeleteFaces(zc::openapi::RequestContext& ctx,
                                                         bp::BulkDeleteFacesRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "BulkDeleteFaces");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkDeleteFaces");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.face.bulk.delete", true);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return faces->DeleteManyFaces(tx, *user, request.Body.FaceIds);
  });
  audit.Done(err);
  if (err) return handleError(ctx.Context(), errorsutil::WrapErr("failed bulk delete faces", err));
  return std::make_unique<bp::BulkDeleteFaces200JSONResponse>(bp::ResultResponse{.Result = "ok"});
}

zc::openapi::Response backendV3Handlers::BulkMoveFaces(zc::openapi::RequestContext& ctx,
                                                       bp::BulkMoveFacesRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "BulkMoveFaces");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkMoveFaces");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.face.bulk.move", true);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return faces->MoveFaces(tx, *user, request.Body.ListId, request.Body.FaceIds);
  });
  audit.Done(err);
  if (err) return handleError(ctx.Context(), errorsutil::WrapErr("failed move faces", err));
  return std::make_unique<bp::BulkMoveFaces200Response>();
}

zc::openapi::Response backendV3Handlers::BulkDeleteFaceLists(zc::openapi::RequestContext& ctx,
                                                             bp::BulkDeleteFaceListsRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "BulkDeleteFaceLists");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkDeleteFaceLists");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.face.list.bulk.delete", true);
  Error err = faces->BulkDeleteFaceLists(*dbctx, *user, request.Body.FaceListIds);
  audit.Done(err);
  if (err) return handleError(ctx.Context(), errorsutil::WrapErr("failed bulk delete face lists", err));
  return std::make_unique<bp::BulkDeleteFaceLists200JSONResponse>(bp::ResultResponse{});
}

zc::openapi::Response backendV3Handlers::BindFaceListsToDomainNodes(zc::openapi::RequestContext& ctx,
                                                                    bp::BindFaceListsToDomainNodesRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "BindFaceListsToDomainNodes");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BindFaceListsToDomainNodes");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = validate(request.Body)) return handleError(ctx.Context(), err);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.face.list.share", true);
  Error err = faces->BulkCreateFaceListsBindToDomainNodes(*dbctx, *user, request.Body.FaceListIds.value_or(std::vector<int64_t>{}),
                                                          request.Body.DomainNodesIDs.value_or(std::vector<int64_t>{}));
  audit.Done(err);
  if (err) return handleError(ctx.Context(), errorsutil::WrapErr("failed bulk bind face lists to domain nodes", err));
  return std::make_unique<bp::BindFaceListsToDomainNodes200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteFaceListBindingsForDomainNodeIDs(
    zc::openapi::RequestContext& ctx, bp::DeleteFaceListBindingsForDomainNodeIDsRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "DeleteFaceListBindingsForDomainNodeIDs");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteFaceListBindingsForDomainNodeIDs");
  auto user = getUserFromRequestCtx(ctx);
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.face.list.share.delete", true);
  Error err = faces->DeleteFaceListBindingsForDomainNodeIDs(*dbctx, *user, request.FaceListId,
                                                            request.Body.DomainNodesIDs.value_or(std::vector<int64_t>{}));
  audit.Done(err);
  if (err) return handleError(ctx.Context(), errorsutil::WrapErr("failed delete binding face list to domain nodes", err));
  return std::make_unique<bp::DeleteFaceListBindingsForDomainNodeIDs200Response>();
}

zc::openapi::Response backendV3Handlers::GetFaceListBindedDomainNodeIDs(
    zc::openapi::RequestContext& ctx, bp::GetFaceListBindedDomainNodeIDsRequestObject request) {
  auto faces = services_.faces;
  if (!faces) return NotImplemented(ctx, "GetFaceListBindedDomainNodeIDs");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetFaceListBindedDomainNodeIDs");
  auto user = getUserFromRequestCtx(ctx);
  auto nodes = faces->GetFaceListBindedDomainNodeIDs(*dbctx, *user, request.FaceListId);
  if (!nodes) {
    return handleError(ctx.Context(),
                       errorsutil::WrapErr("failed to get binded domain nodes IDs for face list", nodes.error()));
  }
  return std::make_unique<bp::GetFaceListBindedDomainNodeIDs200JSONResponse>(std::move(*nodes));
}

}  // namespace zc::v3
