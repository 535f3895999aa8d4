// The work behind the file routes, on storage, the metadata store and the thumbnailer, with the
// undoing of a request's own earlier steps when a later one fails. Callers get HTTPErrors for
// what the client did wrong (400, 403, 404) and plain errors for failures (answered 500).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/io/io.h"
#include "uploader/handler/key_locks.h"
#include "uploader/model/context.h"
#include "uploader/model/records.h"
#include "uploader/service/uploader.h"

namespace zc::uploader::handler {

// The largest upload that is converted before it is stored (conversions read it whole).
inline constexpr int64_t kMaxConvertBytes = int64_t{1} << 30;

// A conversion of an image before it is stored.
struct ConvertationParams {
  std::string MimeType;
  std::optional<int64_t> ScaleTo;
};

struct UploadFileParams {
  std::string FileName;
  std::string FileType;
  std::string MimeType;
  int64_t Size = 0;
  io::Reader* Body = nullptr;
  std::optional<ConvertationParams> ConvertParams;
};

// A stored file (or thumbnail) to stream to a client.
struct FileStream {
  std::string OriginalName;
  std::string MimeType;
  std::unique_ptr<io::Reader> Stream;
  int64_t Size = 0;
};

// A commit and a deletion of a file hold its key alone and the sends of its parts hold it together
// (KeyLocks), from their read of the file's row to their last step: each finds the file as the
// request before it left it.
class FileRequestsHandler {
 public:
  explicit FileRequestsHandler(const service::Uploader& svc) : svc_(svc) {}

  Result<model::File> HandleFileUpload(model::UContext& ctx, UploadFileParams params);
  Result<model::File> HandlePartialFileUploadInit(model::UContext& ctx, std::string file_name, std::string file_type,
                                                  std::string mime_type, int64_t part_size, int64_t total_size,
                                                  io::Reader& body);
  // Stores part number part_number; a number stored before is replaced (its size no longer counts
  // toward the declared total).
  Result<model::File> HandleFilePartUpload(model::UContext& ctx, std::string_view key, int64_t part_number,
                                           int64_t part_size, io::Reader& body);
  Error HandlePartialFileCommit(model::UContext& ctx, std::string_view key);
  Result<FileStream> HandleFileGet(model::UContext& ctx, std::string_view key);
  Result<FileStream> HandleFileThumbnailGet(model::UContext& ctx, std::string_view key);
  // Deletes the file with its thumbnail and parts.
  Error HandleFileDelete(model::UContext& ctx, std::string_view key);
  // The same through the other route, which reports its failures with texts of its own.
  Error HandleFileRemove(model::UContext& ctx, std::string_view key);
  Error HandleMoveBackups(model::UContext& ctx);

 private:
  // Reads a whole body to convert it; the bytes read must be the declared size.
  Result<std::string> ResizeBeforeUpload(model::UContext& ctx, const ConvertationParams& params, io::Reader& body,
                                         int64_t size);
  Error RemoveThumbnail(model::UContext& ctx, int64_t thumbnail_id, bool logged);
  Error RemoveFile(model::UContext& ctx, const model::File& file);
  // Deletes the record (with delete_record), then removes the stored object; a record that could
  // not be deleted keeps its object. Failures are logged (undoing).
  // False when the file's record could not be deleted (the database away): it stays, with its
  // stored file.
  bool Undo(model::UContext& ctx, const model::File& file, bool delete_record);
  // After the creation of a file's row failed with err: whether the row is there all the same
  // (file then holds it as stored), is not, or cannot be told within the undo's time limit.
  enum class Written { kNo, kYes, kUnknown };
  Written CheckCreated(model::UContext& ctx, model::File& file, const Error& err);

  // The key of a request that changes a stored file, held alone or beside the other sends of parts;
  // ctx's error when ctx ends while another request holds it (logged).
  Result<KeyLocks::Hold> HoldKey(model::UContext& ctx, std::string_view key, bool alone);

  const service::Uploader& svc_;
  KeyLocks keys_;
};

}  // namespace zc::uploader::handler
