// The back end's client of the upload service (the uploader program): the six file operations the
// back end needs, each signed in the header X-Uploader-Sign with the secret the two services
// share. Uploads sign their size in decimal, a download signs the file key, and the two requests
// that change a stored file sign "<operation>:<key>" ("commitPartialFileUpload", "deleteFile"),
// which the links handed to users can never carry.
//
// Bodies go to the upload service as they are read from the caller's stream, and a download can
// go straight into the caller's writer, so a transfer holds no whole file in memory. Every
// request, its body included, has one time limit (30 s), but a download into the caller's
// writer: the limit bounds its wait for the answer and each stall of the answer's body (no byte
// for that long), so a large file read at the pace of a slow reader is not cut. Nothing is
// retried. An upload service that takes no connection, or answers 503 (its database could not be
// reached, nothing of the request done), fails as the neighbour's absence (zc::ErrUnavailable):
// the back end asks its caller to come again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/model/file.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io/io.h"

namespace zc::httpclient {
class Client;
}
namespace zc::http {
class Values;
}

namespace zc::service::uploader {

// A whole file. The client reads OriginalName, MimeType and UploadedSize (the body's length) of
// FileInfo; the body is the caller's and is read once.
struct UploadFileParams {
  std::string FileType;
  io::Reader* Body = nullptr;
  std::optional<std::string> Convert;  // a MIME type to convert an image to
  std::optional<int64_t> ScaleTo;      // the longest side of a converted image
  model::FileInfo FileInfo;
};

// The first part of a file sent in parts: UploadedSize is the part's length, TargetSize the
// announced total (0 when unknown).
struct InitPartialUploadParams {
  std::string FileType;
  io::Reader* Body = nullptr;
  model::FileInfo FileInfo;
};

// One further part. IsLegacyAPI: the upload announced no total (read by the facade only).
struct PartialFileUploadParams {
  std::string Key;
  int64_t Index = 0;
  int64_t PartSize = 0;
  io::Reader* Body = nullptr;
  bool IsLegacyAPI = false;
};

struct FileID {
  std::string Key;
};

// "file not found in storage": the upload service does not know the key (tested by identity).
const Error& ErrFileNotFoundInStorage();

// "the upload service refused the request": among the causes of an upload start, a part or a
// commit that the upload service answered 400 (content it cannot read, a body that is not the size
// announced, parts its store cannot number or join), or a part or a commit it answered 422 (a
// part index below 1): what the caller sent, which the same request would send again.
const Error& ErrRefusedByUploadService();

class UploaderClient {
 public:
  virtual ~UploaderClient() = default;
  virtual Result<FileID> UploadFile(const Context& ctx, const UploadFileParams& params) = 0;
  virtual Result<FileID> InitPartialFileUpload(const Context& ctx, const InitPartialUploadParams& params) = 0;
  virtual Error PartialFileUpload(const Context& ctx, const PartialFileUploadParams& params) = 0;
  virtual Error CommitPartialFileUpload(const Context& ctx, const std::string& key) = 0;
  // The whole file in memory; an empty file is refused.
  virtual Result<std::string> DownloadFile(const Context& ctx, const std::string& key) = 0;
  // The file's bytes written to dst as they arrive; the number written. The time dst takes over
  // its writes counts against no limit of the client's.
  virtual Result<int64_t> DownloadFileTo(const Context& ctx, const std::string& key, io::Writer& dst) = 0;
  virtual Error DeleteFile(const Context& ctx, const std::string& key) = 0;
};

class UploaderHttpClient final : public UploaderClient {
 public:
  // address: host and port of the upload service; path: its API's base path
  // ("/api/v1/uploader"); secret: the shared sign secret. Without an address every call fails
  // with "no upload service address is configured (UPLOADER_ADDR)", without a secret with "no
  // request-sign secret of the upload service is configured": nothing goes out unsigned.
  static Result<std::shared_ptr<UploaderHttpClient>> New(const std::string& address, const std::string& path,
                                                          std::string secret,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Result<FileID> UploadFile(const Context& ctx, const UploadFileParams& params) override;
  Result<FileID> InitPartialFileUpload(const Context& ctx, const InitPartialUploadParams& params) override;
  Error PartialFileUpload(const Context& ctx, const PartialFileUploadParams& params) override;
  Error CommitPartialFileUpload(const Context& ctx, const std::string& key) override;
  Result<std::string> DownloadFile(const Context& ctx, const std::string& key) override;
  Result<int64_t> DownloadFileTo(const Context& ctx, const std::string& key, io::Writer& dst) override;
  Error DeleteFile(const Context& ctx, const std::string& key) override;

  // "http://<address><path>/", always ending in "/".
  const std::string& BaseURL() const { return base_; }

 private:
  UploaderHttpClient(std::string base, std::string secret, std::chrono::milliseconds timeout);

  Error unconfigured() const;
  // A start of an upload (whole file or first part), its answer's status and key.
  struct Started {
    int status = 0;
    std::optional<std::string> key;
    std::string body;
  };
  Result<Started> start(const Context& ctx, const std::string& path, const http::Values& q, io::Reader* body,
                        int64_t size, std::string_view send, std::string_view read);
  // A download into dst; streamed: bounded by waits (DownloadFileTo), else whole (DownloadFile).
  Result<int64_t> download(const Context& ctx, const std::string& key, io::Writer& dst, bool streamed);

  std::string base_;  // empty without an address
  std::string secret_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<httpclient::Client> http_;
};

}  // namespace zc::service::uploader
