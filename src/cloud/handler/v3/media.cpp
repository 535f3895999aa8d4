// Exported media files over API version 3: deleted in bulk, renamed, commented and kept longer,
// shared by a link that may need a password and expires, and that link checked and downloaded
// without a login (the file streamed from the upload service as it arrives); and the camera UID of
// a video device from the configuration sync service's mirror. The services check every right.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cloud/handler/shared/download.h"
#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/service/uploader/mmexport.h"
#include "cloud/services/configsync/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/http/abort.h"

namespace zc::v3 {

// Deletes the listed files inside one transaction and closes the audit record with its outcome
// before answering.
zc::openapi::Response backendV3Handlers::BulkDeleteMMExport(zc::openapi::RequestContext& ctx,
                                                            bp::BulkDeleteMMExportRequestObject request) {
  auto files = services_.mm_export;
  if (!files) return NotImplemented(ctx, "BulkDeleteMMExport");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkDeleteMMExport");
  auto user = getUserFromRequestCtx(ctx);
  // The service names the files it reached in the record, whatever the outcome.
  AuditScope audit(*this, *dbctx, *user, getMetaFromRequest(ctx.request), "audit.mmexportFile.bulk.delete", true);
  // The service must be given tx and not the outer context, or its work would fall outside the
  // transaction. The audit scope is built on the outer context instead, so that the record of a
  // failed attempt doesn't hang on the transaction.
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    return files->BulkDeleteMMExportFiles(tx, *user, request.Body.MmexportFileIds);
  });
  // Done gets the result of the transaction as a whole, not just of the service call, and must run
  // before the error return below so that failures are recorded too.
  audit.Done(err);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed bulk delete mm export files", err));
  return std::make_unique<bp::BulkDeleteMMExport200JSONResponse>(bp::ResultResponse{.Result = "ok"});
}

// Changes the name, comment and expiry time of one file. The three values are passed on as sent,
// so it is up to the service to tell a field left out from one to be changed.
zc::openapi::Response backendV3Handlers::UpdateMMExportFile(zc::openapi::RequestContext& ctx,
                                                            bp::UpdateMMExportFileRequestObject request) {
  auto files = services_.mm_export;
  if (!files) return NotImplemented(ctx, "UpdateMMExportFile");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateMMExportFile");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // An Error tests as true when it holds a failure, so the branch is the failing path; the same
  // form is used by the handlers below.
  if (Error err = files->UpdateMMExportFile(*dbctx, *user, request.FileId, b.Filename, b.Comment, b.ExpiryTime)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update mm export file", err));
  }
  return std::make_unique<bp::UpdateMMExportFile200Response>();
}

zc::openapi::Response backendV3Handlers::CreateMMExportFileSharedLink(
    zc::openapi::RequestContext& ctx, bp::CreateMMExportFileSharedLinkRequestObject request) {
  auto files = services_.mm_export;
  if (!files) return NotImplemented(ctx, "CreateMMExportFileSharedLink");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateMMExportFileSharedLink");
  auto user = getUserFromRequestCtx(ctx);
  // The password and the expiry time come from the body and are handed on unchanged. The service
  // makes the link; the handler only wraps it in the answer.
  auto link = files->CreateSharedFileLink(*dbctx, {.User = *user,
                                                   .FileID = request.FileId,
                                                   .Password = request.Body.Password,
                                                   .ExpiresAt = request.Body.ExpiresAt});
  if (!link) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create mm export file shared link", link.error()));
  return std::make_unique<bp::CreateMMExportFileSharedLink200JSONResponse>(bp::SharedLink{.Link = std::move(*link)});
}

// Removes the link by the id of its file, not by the key in the link: the signed-in caller names
// the file, whereas the two handlers that work without a login know only the key.
zc::openapi::Response backendV3Handlers::DeleteMMExportFileSharedLink(
    zc::openapi::RequestContext& ctx, bp::DeleteMMExportFileSharedLinkRequestObject request) {
  auto files = services_.mm_export;
  if (!files) return NotImplemented(ctx, "DeleteMMExportFileSharedLink");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteMMExportFileSharedLink");
  auto user = getUserFromRequestCtx(ctx);
  if (Error err = files->DeleteSharedFileLink(*dbctx, *user, request.FileId)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete mm export file shared link", err));
  }
  return std::make_unique<bp::DeleteMMExportFileSharedLink200Response>();
}

// The link and its password are checked before the first byte; a failure after it can no longer
// become an error answer, so the transfer is broken off instead of looking whole.
zc::openapi::Response backendV3Handlers::DownloadMMExportFileShared(zc::openapi::RequestContext& ctx,
                                                                    bp::DownloadMMExportFileSharedRequestObject request) {
  auto files = services_.mm_export;
  // Decided here and not inside the function below, so a missing service is answered in the
  // ordinary way before any streaming is set up.
  if (!files) return NotImplemented(ctx, "DownloadMMExportFileShared");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DownloadMMExportFileShared");
  // Nothing is sent yet: the function runs later, when the response is written and this handler
  // has returned. It therefore owns what it needs, with the service pointer and context copied and
  // the key and password moved out of the request. Capturing ctx or request by reference would
  // leave it with dangling references.
  return std::make_unique<zc::openapi::FuncResponse>(
      [this, files, dbctx, key = std::move(request.FileKey),
       password = std::move(request.Params.Password)](http::ResponseWriter& w) -> Error {
        shared::DownloadWriter out(w);
        // The service calls back with the file's record once it has one, and writes the content to
        // the writer it gets in return. That is how the type and size are known before the first
        // byte without a second lookup.
        auto got = files->DownloadSharedFileTo(*dbctx, key, password, [&](const model::MmExportFile& f) -> io::Writer& {
          out.Start(f.File.FileInfo.MimeType, f.File.FileInfo.UploadedSize);
          return out;
        });
        // Send is called only if the service succeeded, and its own failure counts as a failed
        // download. If the service failed, its error is taken and Send is skipped.
        Error err = got ? out.Send() : got.error();
        if (!err) return Error();
        err = errorsutil::WrapErr("failed download mm export file", err);
        // While nothing has started, the client can still get a proper error answer, for example
        // for a wrong password, so the usual error response is written to the same writer.
        if (!out.Started()) return handleError(dbctx->GetContext(), err)->WriteResponse(w);
        logErr(dbctx->GetContext(), err);
        // The headers may already promise the full size, so the connection is broken to let the
        // client notice the missing rest. The empty error returned next means the failure has been
        // dealt with: it is logged above and there is no answer left to write.
        http::AbortResponse(w);
        return Error();
      });
}

// Tests a link's key and password without sending the file; success has an answer with no content
// of its own. The download takes the same two values again and doesn't depend on this call having
// been made.
zc::openapi::Response backendV3Handlers::CheckMMExportFileShared(zc::openapi::RequestContext& ctx,
                                                                 bp::CheckMMExportFileSharedRequestObject request) {
  auto files = services_.mm_export;
  if (!files) return NotImplemented(ctx, "CheckMMExportFileShared");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CheckMMExportFileShared");
  if (Error err = files->CheckSharedFile(*dbctx, request.FileKey, request.Params.Password)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("check mm export file", err));
  }
  return std::make_unique<bp::CheckMMExportFileShared200Response>();
}

zc::openapi::Response backendV3Handlers::GetCameraUIDByDeviceID(zc::openapi::RequestContext& ctx,
                                                                bp::GetCameraUIDByDeviceIDRequestObject request) {
  auto sync = services_.config_sync;
  if (!sync) return NotImplemented(ctx, "GetCameraUIDByDeviceID");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetCameraUIDByDeviceID");
  auto user = getUserFromRequestCtx(ctx);
  // The device is looked up within the domain given beside it, for the signed-in user. The error
  // goes back without an added prefix, unlike in the export handlers above.
  auto uid = sync->GetCameraUIDByDeviceID(*dbctx, *user, request.Params.DomainId, request.Params.DeviceId);
  if (!uid) return handleError(dbctx->GetContext(), uid.error());
  return std::make_unique<bp::GetCameraUIDByDeviceID200JSONResponse>(bp::CameraUID{.Uid = std::move(*uid)});
}

}  // namespace zc::v3
