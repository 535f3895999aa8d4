// The request entries of the upload service: one per route of its API document. Each makes the
// request's context, checks and authorises the request, calls the file request handler, counts
// metrics and builds the answer. Error answers carry the HTTPError body as JSON, or, on the two
// download routes when the client takes bytes, the bare description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "uploader/api/api.h"
#include "uploader/handler/files.h"
#include "uploader/service/uploader.h"

namespace zc::uploader::handler {

class UploaderHandlers final : public api::StrictServerInterface {
 public:
  explicit UploaderHandlers(const service::Uploader& svc) : svc_(svc), files_(svc) {}
  // The settings of the service the handlers serve.
  const config::Config& Config() const { return svc_.GetConfig(); }

  openapi::Response UploadFile(openapi::RequestContext& ctx, api::UploadFileRequestObject req) override;
  openapi::Response InitPartialFileUpload(openapi::RequestContext& ctx,
                                          api::InitPartialFileUploadRequestObject req) override;
  openapi::Response PartialFileUpload(openapi::RequestContext& ctx, api::PartialFileUploadRequestObject req) override;
  openapi::Response CommitPartialFileUpload(openapi::RequestContext& ctx,
                                            api::CommitPartialFileUploadRequestObject req) override;
  openapi::Response DownloadFile(openapi::RequestContext& ctx, api::DownloadFileRequestObject req) override;
  openapi::Response DownloadFileThumbnail(openapi::RequestContext& ctx,
                                          api::DownloadFileThumbnailRequestObject req) override;
  openapi::Response DeleteFile(openapi::RequestContext& ctx, api::DeleteFileRequestObject req) override;
  openapi::Response RemoveFile(openapi::RequestContext& ctx, api::RemoveFileRequestObject req) override;
  openapi::Response MoveBackupsToBucket(openapi::RequestContext& ctx, api::MoveBackupsToBucketRequestObject req) override;
  openapi::Response GetHeartbeat(openapi::RequestContext& ctx, api::GetHeartbeatRequestObject req) override;
  // 200 while every queue connection of the process is up, else 503.
  openapi::Response GetReadiness(openapi::RequestContext& ctx, api::GetReadinessRequestObject req) override;
  openapi::Response GetMetrics(openapi::RequestContext& ctx, api::GetMetricsRequestObject req) override;
  openapi::Response GetApi(openapi::RequestContext& ctx, api::GetApiRequestObject req) override;

 private:
  // nil when the upload may proceed: a sign (header, else query) over the size, or the authorizer.
  Error AuthorizeUpload(const http::Request& r, const std::optional<std::string>& header,
                        const std::optional<std::string>& query, int64_t size) const;
  // nil when a read of the file may proceed: a sign (header, else query) over the key.
  Error AuthorizeRequest(const http::Request& r, const std::optional<std::string>& header,
                         const std::optional<std::string>& query, const std::string& key) const;
  // nil when a change of the file may proceed: the back end's header sign over
  // "<operation>:<key>", or the authorizer for a request without any sign. A link's sign (query)
  // is refused.
  Error AuthorizeOperation(const http::Request& r, const std::optional<std::string>& header,
                           const std::optional<std::string>& query, std::string_view operation,
                           const std::string& key) const;
  // The upload checks that need no sign: a size of 0, a face file above its limit.
  std::string ValidateUploadRequest(model::UContext& ctx, const std::string& type, int64_t size) const;
  openapi::Response Stream(openapi::RequestContext& ctx, model::UContext& uctx, FileStream file, bool attachment,
                           std::string_view failure_log);

  // The two downloads, told apart by what they read and the words of their log lines.
  struct DownloadRoute {
    bool thumbnail;
    std::string_view empty_key_log;
    std::string_view failure_log;
    std::string_view success_log;
  };
  openapi::Response Download(openapi::RequestContext& ctx, const DownloadRoute& route, const std::string& raw_key,
                             const std::optional<std::string>& header, const std::optional<std::string>& query);
  // The two deletions: "deleteFile" (with the thumbnail) and "removeFile".
  openapi::Response Delete(openapi::RequestContext& ctx, std::string_view operation, const std::string& raw_key,
                           const std::optional<std::string>& header, const std::optional<std::string>& query);

  const service::Uploader& svc_;
  FileRequestsHandler files_;
};

// The error answer of err in the form chosen for the route's answer.
openapi::Response ErrorResponse(const openapi::RequestContext& ctx, const Error& err);

// A file name as the download's Content-Disposition writes it (filename*=utf-8''...): ASCII
// letters, digits and - _ . ~ $ & + : = @ as they are, every other byte %XX.
std::string EncodeFileName(std::string_view name);

}  // namespace zc::uploader::handler
