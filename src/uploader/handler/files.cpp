#include "uploader/handler/files.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "uploader/authorizer/sign.h"
#include "uploader/model/errors.h"
#include "uploader/repository/repository.h"
#include "uploader/storage/s3client.h"
#include "uploader/storage/storage.h"
#include "uploader/thumbnailer/image.h"

namespace zc::uploader::handler {
namespace {

// The sum of the recorded parts' sizes.
int64_t PartsSum(const model::File& file) {
  int64_t sum = 0;
  for (const auto& p : file.Parts) sum += p.Size.value_or(0);
  return sum;
}

Error LoggedFailure(const model::UContext& ctx, const Error& err, std::string_view msg) {
  ctx.Log().WithError(err).Error(msg);
  return err;
}

// Content the image code refuses (no image it reads, past its limits, a type it cannot make) is
// the caller's to mend and answers 400 with the refusal's text; any other failure of a conversion
// or a thumbnail stays the service's own (500).
Error RefusedAsBadRequest(Error err) {
  if (!thumbnailer::IsRefusedContent(err) || model::HTTPErrorOf(err)) return err;
  return model::NewHTTPError(400, err.Message());
}

}  // namespace

Result<KeyLocks::Hold> FileRequestsHandler::HoldKey(model::UContext& ctx, std::string_view key, bool alone) {
  auto hold = alone ? keys_.Own(ctx.GetContext(), key) : keys_.Share(ctx.GetContext(), key);
  if (!hold) ctx.Log().WithError(hold.error()).Error("the request ended while waiting for another request of its file");
  return hold;
}

Result<std::string> FileRequestsHandler::ResizeBeforeUpload(model::UContext& ctx, const ConvertationParams& params,
                                                           io::Reader& body, int64_t size) {
  // A conversion holds the whole image in memory: its size is bounded, unlike a stored upload's.
  if (size > kMaxConvertBytes) {
    std::string text = fmt::format("File to convert is bigger than limit {}", kMaxConvertBytes);
    ctx.Log().Error(text);
    return Fail(model::NewHTTPError(400, text));
  }
  // One byte more than declared is enough to tell a longer body.
  io::LimitedReader limited(body, size < 0 ? 1 : size + 1);
  // The first bytes tell whether the upload is an image at all, before the rest is read.
  std::string bytes(static_cast<size_t>(std::clamp<int64_t>(size, 0, thumbnailer::kFormatBytes)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = limited.Read(bytes.data() + got, bytes.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  const bool whole_head = got == bytes.size();
  if (whole_head && !bytes.empty()) {
    if (auto err = thumbnailer::CheckConvertible(bytes, params.MimeType); err) return Fail(RefusedAsBadRequest(err));
  }
  bytes.resize(got);
  if (whole_head) {
    // The rest, read straight behind the first bytes.
    while (true) {
      size_t at = bytes.size();
      bytes.resize(at + io::kCopyBufferSize);
      auto n = limited.Read(bytes.data() + at, io::kCopyBufferSize);
      if (!n) return Fail(n.error());
      bytes.resize(at + *n);
      if (*n == 0) break;
    }
  }
  if (static_cast<int64_t>(bytes.size()) != size) {
    return Fail(storage::SizeMismatch(static_cast<int64_t>(bytes.size()), size));
  }
  auto converted = svc_.Thumbnailer().Convert(ctx, bytes, params.MimeType, params.ScaleTo);
  if (!converted) return Fail(RefusedAsBadRequest(converted.error()));
  return converted;
}

bool FileRequestsHandler::Undo(model::UContext& ctx, const model::File& file, bool delete_record) {
  // The request may have ended (its client left, the service is stopping): the undoing runs in a
  // context of its own.
  model::UndoContext undo(ctx);
  // The record goes first: a record left (the database away) keeps its stored file, since one
  // that names nothing would be listed and never served.
  if (delete_record) {
    if (auto err = svc_.Repository().DeleteFileMetadata(undo.Ctx(), file); err) {
      ctx.Log()
          .WithError(err)
          .WithField("key", file.Key.value_or(""))
          .Error("file metadata not deleted while undoing: its stored file is kept");
      return false;
    }
  }
  if (auto err = svc_.Storage().RemoveFile(undo.GetContext(), file); err) {
    ctx.Log().WithError(err).Warn("stored file not removed while undoing");
  }
  return true;
}

// A row whose session was lost after its INSERT or COMMIT went out may be stored. Removing the
// stored bytes then would leave a row that names nothing, so the row is looked for, again while the
// database is away (a restart), within the undo's time limit. When it cannot be told, the bytes
// stay: a file that no row names costs space, a row without its file loses the upload.
FileRequestsHandler::Written FileRequestsHandler::CheckCreated(model::UContext& ctx, model::File& file,
                                                                const Error& err) {
  if (!repository::MayHaveBeenWritten(err)) return Written::kNo;
  const std::string key = file.Key.value_or("");
  model::UndoContext undo(ctx);
  while (true) {
    auto found = svc_.Repository().GetFileMetadataByKey(undo.Ctx(), key);
    if (found) {
      ctx.Log().Warn("the file's row was stored all the same: the upload is kept");
      file = std::move(*found);
      return Written::kYes;
    }
    if (auto http = model::HTTPErrorOf(found.error()); http && http->Status() == 404) return Written::kNo;
    if (fiber::SleepFor(std::chrono::milliseconds(200), undo.GetContext())) {
      ctx.Log()
          .WithError(found.error())
          .WithField("key", key)
          .Error("whether the file's row was stored cannot be told: its stored bytes are kept");
      return Written::kUnknown;
    }
  }
}

Result<model::File> FileRequestsHandler::HandleFileUpload(model::UContext& ctx, UploadFileParams p) {
  ctx.WithLogField("original_name", p.FileName);
  auto key = authorizer::GenerateFileKey();
  if (!key) return Fail(LoggedFailure(ctx, key.error(), "file key generation error"));

  io::Reader* body = p.Body;
  std::optional<io::StringReader> converted;
  if (p.ConvertParams) {
    auto bytes = ResizeBeforeUpload(ctx, *p.ConvertParams, *body, p.Size);
    if (!bytes) return Fail(bytes.error());
    p.Size = static_cast<int64_t>(bytes->size());
    p.MimeType = p.ConvertParams->MimeType;
    converted.emplace(std::move(*bytes));
    body = &*converted;
  }

  model::File file;
  file.Key = *key;
  file.Type = p.FileType;
  file.MimeType = p.MimeType;
  file.OriginalName = p.FileName;
  file.Size = p.Size;
  if (auto err = svc_.Storage().WriteFileFromStream(ctx.GetContext(), file, *body); err) {
    return Fail(LoggedFailure(ctx, err, "file upload failed"));
  }
  file.State = model::kStateReady;
  if (auto err = svc_.Repository().CreateFileMetadata(ctx, file); err) {
    LoggedFailure(ctx, err, "file metadata creation in the database failed");
    switch (CheckCreated(ctx, file, err)) {
      case Written::kYes:
        break;
      case Written::kNo:
        Undo(ctx, file, false);
        return Fail(err);
      case Written::kUnknown:
        return Fail(err);
    }
  }
  if (auto err = svc_.Thumbnailer().Thumbnail(ctx, file.ID); err) {
    LoggedFailure(ctx, err, "file thumbnail generation failed");
    // A row left (the database away) is a stored upload: no come-again, however the database failed.
    if (!Undo(ctx, file, true)) return Fail(model::LeftDone(RefusedAsBadRequest(err)));
    return Fail(RefusedAsBadRequest(err));
  }
  return file;
}

Result<model::File> FileRequestsHandler::HandlePartialFileUploadInit(model::UContext& ctx, std::string file_name,
                                                                     std::string file_type, std::string mime_type,
                                                                     int64_t part_size, int64_t total_size,
                                                                     io::Reader& body) {
  ctx.WithLogField("original_name", file_name);
  auto key = authorizer::GenerateFileKey();
  if (!key) return Fail(LoggedFailure(ctx, key.error(), "file key generation error"));
  model::File file;
  file.Key = *key;
  file.Type = std::move(file_type);
  file.MimeType = std::move(mime_type);
  file.OriginalName = std::move(file_name);
  file.Size = total_size;
  auto write_id = svc_.Storage().InitMultipartFileWrite(ctx.GetContext(), file);
  if (!write_id) return Fail(LoggedFailure(ctx, write_id.error(), "multipart file write operation initialization failed"));
  file.MultipartWriteID = *write_id;
  auto abort = [&] {
    model::UndoContext undo(ctx);
    (void)svc_.Storage().AbortMultipartFile(undo.GetContext(), file);
  };
  auto part = svc_.Storage().WriteMultipartFile(ctx.GetContext(), file, 1, body, part_size);
  if (!part) {
    LoggedFailure(ctx, part.error(), "first file part upload failed");
    abort();
    return Fail(part.error());
  }
  file.Parts = {*part};
  file.State = model::kStatePartial;
  if (auto err = svc_.Repository().CreateFileMetadata(ctx, file); err) {
    LoggedFailure(ctx, err, "file metadata creation in the database failed");
    switch (CheckCreated(ctx, file, err)) {
      case Written::kYes:
        break;
      case Written::kNo:
        abort();
        return Fail(err);
      case Written::kUnknown:
        return Fail(err);
    }
  }
  return file;
}

Result<model::File> FileRequestsHandler::HandleFilePartUpload(model::UContext& ctx, std::string_view key,
                                                              int64_t part_number, int64_t part_size,
                                                              io::Reader& body) {
  ctx.WithLogField("key", std::string(key));
  auto held = HoldKey(ctx, key, false);
  if (!held) return Fail(held.error());
  auto file = svc_.Repository().GetFileMetadataByKey(ctx, key);
  if (!file) return Fail(LoggedFailure(ctx, file.error(), "file metadata read error"));
  if (file->StateValue() != model::kStatePartial) {
    ctx.Log().Error("file is not partial");
    return Fail(model::NewHTTPError(400, "Invalid file state: file is not partial"));
  }
  // A part sent again replaces the one recorded under its number.
  std::erase_if(file->Parts, [&](const model::FilePart& p) { return p.PartNumber.value_or(0) == part_number; });
  // A part size beyond any sum (the sum would not fit in 64 bits) is too big as well.
  int64_t with_part = 0;
  const bool beyond = __builtin_add_overflow(part_size, PartsSum(*file), &with_part);
  if (file->SizeValue() != 0 && (beyond || file->SizeValue() < with_part)) {
    ctx.Log().Error("attempt to upload too big file part");
    return Fail(model::NewHTTPError(400, "File part is too big"));
  }
  auto part = svc_.Storage().WriteMultipartFile(ctx.GetContext(), *file, part_number, body, part_size);
  if (!part) {
    LoggedFailure(ctx, part.error(), "write file part to storage failed");
    if (Is(part.error(), storage::ErrWriteCannotBeJoined())) {
      // No part to come can make the upload whole: it is given up now, its open write and its
      // row, as a deletion would (which waits for the other parts under way).
      held->Release();
      model::UndoContext undo(ctx);
      if (auto err = HandleFileDelete(undo.Ctx(), key); err) {
        ctx.Log().WithError(err).Error("an upload that can never be joined was not given up");
      } else {
        ctx.Log().Warn("an upload that can never be joined was given up");
      }
    }
    return Fail(part.error());
  }
  file->Parts.push_back(*part);
  if (auto err = svc_.Repository().UpdateFileMetadata(ctx, *file); err) {
    return Fail(LoggedFailure(ctx, err, "file metadata update in the database failed"));
  }
  return std::move(*file);
}

Error FileRequestsHandler::HandlePartialFileCommit(model::UContext& ctx, std::string_view key) {
  ctx.WithLogField("key", std::string(key));
  auto held = HoldKey(ctx, key, true);
  if (!held) return held.error();
  auto file = svc_.Repository().GetFileMetadataByKey(ctx, key);
  if (!file) return LoggedFailure(ctx, file.error(), "file metadata read error");
  if (file->StateValue() != model::kStatePartial) {
    ctx.Log().Error("file is not partial");
    return model::NewHTTPError(400, "Invalid file state: file is not partial");
  }
  if (file->Parts.empty()) {
    ctx.Log().Error("file doesn't contain any parts");
    return model::NewHTTPError(400, "Invalid file state: file doesn't contain any parts");
  }
  int64_t sum = PartsSum(*file);
  if (file->SizeValue() == 0) file->Size = sum;
  if (file->SizeValue() != sum) {
    ctx.Log().Errorf("attempt to commit invalid partial file: expected size: {}, current size: {}", file->SizeValue(), sum);
    return model::NewHTTPError(400, "Invalid file state: not all file parts loaded");
  }
  if (auto err = svc_.Storage().CommitMultipartFile(ctx.GetContext(), *file); err) {
    return LoggedFailure(ctx, err, "partial file commit error");
  }
  file->State = model::kStateReady;
  if (auto err = svc_.Repository().UpdateFileMetadata(ctx, *file); err) {
    LoggedFailure(ctx, err, "file metadata update in the database failed");
    // Undone, the upload is given up with its parts, and a commit sent again finds nothing: no
    // come-again. Left (the database away), the commit sent again completes it.
    if (Undo(ctx, *file, true)) return model::LeftDone(err);
    return err;
  }
  if (auto err = svc_.Thumbnailer().ThumbnailAsync(ctx, file->ID); err) {
    // Without thumbnail workers the joined file is kept without a thumbnail: no commit could ever
    // queue one, and undoing it would throw away every upload in parts.
    if (Is(err, thumbnailer::ErrNoAsyncWorkers())) {
      ctx.Log().WithField("fileId", file->ID).Warn("file stored without a thumbnail: the uploader has no thumbnail workers");
      return {};
    }
    LoggedFailure(ctx, err, "file thumbnail generation failed");
    // The joined file's row left ready (the database away) is a commit done.
    if (!Undo(ctx, *file, true)) return model::LeftDone(err);
    return err;
  }
  return {};
}

Result<FileStream> FileRequestsHandler::HandleFileGet(model::UContext& ctx, std::string_view key) {
  ctx.WithLogField("key", std::string(key));
  auto file = svc_.Repository().GetFileMetadataByKey(ctx, key);
  if (!file) return Fail(LoggedFailure(ctx, file.error(), "file metadata read error"));
  if (file->StateValue() != model::kStateReady) {
    ctx.Log().Error("file not ready for download");
    return Fail(model::NewHTTPError(400, "Invalid file state: file not ready for download"));
  }
  auto stream = svc_.Storage().GetFileStream(ctx.GetContext(), *file);
  if (!stream) return Fail(LoggedFailure(ctx, stream.error(), "fetch file from storage failed"));
  return FileStream{file->OriginalName.value_or(""), file->MimeTypeText(), std::move(*stream), file->SizeValue()};
}

Result<FileStream> FileRequestsHandler::HandleFileThumbnailGet(model::UContext& ctx, std::string_view key) {
  ctx.WithLogField("key", std::string(key));
  auto file = svc_.Repository().GetFileMetadataByKey(ctx, key);
  if (!file) return Fail(LoggedFailure(ctx, file.error(), "file metadata read error"));
  if (file->StateValue() != model::kStateReady) {
    ctx.Log().Error("file not ready for download or preview");
    return Fail(model::NewHTTPError(400, "Invalid file state: file not ready for download or preview"));
  }
  auto thumb = svc_.Repository().GetThumbnail(ctx, file->ThumbnailID.value_or(0));
  if (!thumb) return Fail(LoggedFailure(ctx, thumb.error(), "file thumbnail metadata read error"));
  auto stream = svc_.Storage().GetFileStream(ctx.GetContext(), thumb->ConvertToFile());
  if (!stream) return Fail(LoggedFailure(ctx, stream.error(), "fetch file thumbnail from storage failed"));
  return FileStream{"", thumb->MimeType.value_or(""), std::move(*stream), thumb->Size.value_or(0)};
}

Error FileRequestsHandler::RemoveThumbnail(model::UContext& ctx, int64_t thumbnail_id, bool logged) {
  auto thumb = svc_.Repository().GetThumbnail(ctx, thumbnail_id);
  if (!thumb) {
    if (thumb.error().Message().find("thumbnail not found") != std::string::npos) {
      if (logged) ctx.Log().WithError(thumb.error()).Warn("thumbnail not found");
      return {};
    }
    return Errorf("failed get thumbnail from repository: {}", thumb.error());
  }
  if (auto err = svc_.Storage().RemoveFile(ctx.GetContext(), thumb->ConvertToFile()); err) {
    if (!Is(err, storage::ErrNoSuchFile())) return Errorf("failed thumbnail deletion from storage with error: {}", err);
    ctx.Log().WithError(err).Warn("stored thumbnail already missing");
  }
  if (auto err = svc_.Repository().DeleteThumbnail(ctx, *thumb); err) {
    return Errorf("failed mark thumbnail as deleted in Postgres with error: {}", err);
  }
  return {};
}

Error FileRequestsHandler::RemoveFile(model::UContext& ctx, const model::File& file) {
  // A file still in parts may have been joined all the same (its commit's row could not be
  // written), so its object is removed as well; one never joined has none, and one already missing
  // (removed underneath, or by a deletion that failed after it) is what the removal wants, on disk
  // as in object storage: its rows go, so that the deletion sent again completes.
  if (auto err = svc_.Storage().RemoveFile(ctx.GetContext(), file); err) {
    if (!Is(err, storage::ErrNoSuchFile())) return Errorf("failed file deletion from storage with error: {}", err);
    if (file.StateValue() != model::kStatePartial) ctx.Log().WithError(err).Warn("stored file already missing");
  }
  if (auto err = svc_.Repository().DeleteFileMetadata(ctx, file); err) {
    return Errorf("failed file metadata deletion with error: {}", err);
  }
  return {};
}

Error FileRequestsHandler::HandleFileDelete(model::UContext& ctx, std::string_view key) {
  ctx.WithLogField("key", std::string(key));
  auto held = HoldKey(ctx, key, true);
  if (!held) return held.error();
  auto file = svc_.Repository().GetFileMetadataByKey(ctx, key);
  if (!file) return Errorf("failed read file metadata with error: {}", file.error());
  if (file->StateValue() == model::kStatePartial) {
    if (auto err = svc_.Storage().AbortMultipartFile(ctx.GetContext(), *file); err) {
      if (err.Message() == storage::kNoSuchUploadMessage) {
        ctx.Log().Debug(err.Message());
      } else {
        return LoggedFailure(ctx, err, "multipart file upload abort failed");
      }
    }
  }
  if (auto err = RemoveThumbnail(ctx, file->ThumbnailID.value_or(0), true); err) {
    LoggedFailure(ctx, err, "failed to remove thumbnail");
    return Errorf("failed to remove thumbnail: {}", err);
  }
  if (auto err = RemoveFile(ctx, *file); err) {
    LoggedFailure(ctx, err, "failed to remove file");
    return Errorf("failed to remove file: {}", err);
  }
  return {};
}

Error FileRequestsHandler::HandleFileRemove(model::UContext& ctx, std::string_view key) {
  auto held = HoldKey(ctx, key, true);
  if (!held) return held.error();
  auto file = svc_.Repository().GetFileMetadataByKey(ctx, key);
  if (!file) return Errorf("failed read file metadata with error: {}", file.error());
  if (file->StateValue() == model::kStatePartial) {
    if (auto err = svc_.Storage().AbortMultipartFile(ctx.GetContext(), *file); err) {
      return Errorf("multipart file upload abort with error: {}", err);
    }
  }
  // The thumbnail's row refers to the file's row: it goes first, with its object.
  if (auto err = RemoveThumbnail(ctx, file->ThumbnailID.value_or(0), false); err) return err;
  return RemoveFile(ctx, *file);
}

Error FileRequestsHandler::HandleMoveBackups(model::UContext& ctx) {
  auto files = svc_.Repository().GetFilesMetadataByCategory(ctx, model::kTypeBackupZip);
  if (!files) return LoggedFailure(ctx, files.error(), "get backup files metadata failed");
  if (auto err = svc_.Storage().MoveFilesToOwnBucket(ctx.GetContext(), *files); err) {
    return LoggedFailure(ctx, err, "move backups files to another bucket failed");
  }
  return {};
}

}  // namespace zc::uploader::handler
