#include "uploader/handler/api.h"

#include <sys/uio.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/fiber/trim.h"
#include "common/http/abort.h"
#include "common/http/answer_budget.h"
#include "common/http/texts.h"
#include "common/io/io.h"
#include "common/queue/health.h"
#include "common/strings.h"
#include "uploader/authorizer/sign.h"
#include "uploader/model/errors.h"
#include "uploader/storage/storage.h"

namespace zc::uploader::handler {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
// What a download reads at once, from disk or from object storage's queue. A download waits on
// its client with one piece in hand (and object storage's transfer with what it read ahead), so
// many stalled readers hold this much each, counted against the answer budget.
constexpr size_t kPiece = 256 * 1024;
// How long a download waits for room in the answer budget before it is refused (503): a few
// hundred stalled readers fit in it, so what waits longer meets readers that hold it for long.
constexpr auto kRoomWait = std::chrono::seconds(2);
// Object-storage downloads whose ends, since the most were open at once, are worth a trim: what
// their transfers filled came from the arenas of threads of their own.
constexpr size_t kTrimAfterDownloads = 8;

// The request's sign: the header when present and not empty, else the query parameter.
std::optional<std::string> SignOf(const std::optional<std::string>& header, const std::optional<std::string>& query) {
  if (header && !header->empty()) return header;
  if (query && !query->empty()) return query;
  return std::nullopt;
}

Error InvalidSign() { return model::NewHTTPError(403, "invalid request sign"); }

openapi::Response Status(int status) {
  return std::make_unique<openapi::FuncResponse>([status](http::ResponseWriter& w) {
    w.WriteHeader(status);
    return Error();
  });
}

openapi::Response FileID(const std::string& key) {
  return std::make_unique<openapi::FuncResponse>([body = model::FileIDBody(key)](http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (auto n = w.Write(body); !n) return n.error();
    return Error();
  });
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// The first of an upload's texts that its record could not hold (a NUL byte, bytes that are not
// UTF-8; the name has been cleaned of the latter), or, for the MIME type, which its object's and
// its downloads' headers carry, a control character: the 400 that refuses the upload before any of
// it is stored.
Error UnstorableText(model::UContext& ctx, const std::string& name, const std::string& type, const std::string& mime) {
  const std::tuple<std::string_view, const std::string&, bool> texts[] = {
      {"name", name, false}, {"type", type, false}, {"mimeType", mime, true}};
  for (const auto& [what, value, header] : texts) {
    const auto named = fmt::format("query parameter {}", what);
    if (auto bad = header ? http::CheckHeaderText(named, value) : http::CheckText(named, value)) {
      ctx.Log().Error(bad.Message());
      return model::NewHTTPError(400, bad.Message());
    }
  }
  return {};
}

}  // namespace

std::string EncodeFileName(std::string_view name) { return storage::PercentEncode(name, "-_.~$&+:=@"); }

openapi::Response ErrorResponse(const openapi::RequestContext& ctx, const Error& err) {
  model::ErrorAnswer a = model::ConvertHTTPErrorToResponse(err);
  // A body whose framing broke as it came (a bad chunk), or whose client went or stopped sending
  // before the end of it, is the client's to mend (the last two are answered to a closed
  // connection: what counts is what the request's log line and the metrics say).
  if (!model::HTTPErrorOf(err)) {
    if (int status = http::ClientBodyFailureStatus(err)) a.status = status;
  }
  bool bare = ctx.produced == kOctetStream;
  return std::make_unique<openapi::FuncResponse>([a, bare](http::ResponseWriter& w) {
    w.Header().Set("Content-Type", bare ? std::string(kOctetStream) : std::string("application/json"));
    // A database that could not be reached took none of the request: it is to come again.
    if (a.status == 503) w.Header().Set("Retry-After", "1");
    w.WriteHeader(a.status);
    auto n = w.Write(bare ? a.description : model::HTTPErrorBody(a.description));
    return n ? Error() : n.error();
  });
}

// ---- checks -----------------------------------------------------------------------------------

std::string UploaderHandlers::ValidateUploadRequest(model::UContext& ctx, const std::string& type, int64_t size) const {
  if (size == 0) {
    ctx.Log().Error("File size parameter not specified");
    return "File size parameter is not specified";
  }
  int64_t limit = svc_.GetConfig().FaceFileMaximumSizeBytes;
  if (type == model::kTypeFace && size > limit) {
    std::string text = fmt::format("Face file size is bigger than limit {}", limit);
    ctx.Log().Error(text);
    return text;
  }
  return {};
}

Error UploaderHandlers::AuthorizeUpload(const http::Request& r, const std::optional<std::string>& header,
                                        const std::optional<std::string>& query, int64_t size) const {
  if (auto sign = SignOf(header, query)) {
    return svc_.Authorizer().ValidateSign(*sign, std::to_string(size)) ? Error() : InvalidSign();
  }
  return svc_.Authorizer().Authorize(r.ctx, r.header);
}

Error UploaderHandlers::AuthorizeRequest(const http::Request& r, const std::optional<std::string>& header,
                                         const std::optional<std::string>& query, const std::string& key) const {
  if (auto sign = SignOf(header, query)) {
    return svc_.Authorizer().ValidateSign(*sign, key) ? Error() : InvalidSign();
  }
  return svc_.Authorizer().Authorize(r.ctx, r.header);
}

Error UploaderHandlers::AuthorizeOperation(const http::Request& r, const std::optional<std::string>& header,
                                           const std::optional<std::string>& query, std::string_view operation,
                                           const std::string& key) const {
  if (header && !header->empty()) {
    return svc_.Authorizer().ValidateSign(*header, authorizer::SignedOperationText(operation, key)) ? Error()
                                                                                                    : InvalidSign();
  }
  // A sign in the query comes from a link handed to a user: it reads, never changes.
  if (query && !query->empty()) return InvalidSign();
  return svc_.Authorizer().Authorize(r.ctx, r.header);
}

// ---- uploads ----------------------------------------------------------------------------------

openapi::Response UploaderHandlers::UploadFile(openapi::RequestContext& ctx, api::UploadFileRequestObject req) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  const auto& p = req.Params;
  if (auto desc = ValidateUploadRequest(uctx, p.Type, p.FileSize); !desc.empty()) {
    return ErrorResponse(ctx, model::NewHTTPError(400, desc));
  }
  std::string name = authorizer::CleanUTF8(p.Name);
  uctx.Log().WithField("original_name", name).Debug("new file upload request");
  if (auto err = UnstorableText(uctx, name, p.Type, p.MimeType); err) return ErrorResponse(ctx, err);
  if (auto err = AuthorizeUpload(ctx.request, p.XUploaderSign, p.UploaderSign, p.FileSize); err) {
    uctx.Log().WithError(err).Error("upload authorization failed");
    return ErrorResponse(ctx, err);
  }
  UploadFileParams up;
  up.FileName = name;
  up.FileType = p.Type;
  up.MimeType = p.MimeType;
  up.Size = p.FileSize;
  io::Reader& body = req.Body.Reader();
  up.Body = &body;
  if (p.Convert || p.ScaleTo) up.ConvertParams = ConvertationParams{p.Convert.value_or("image/jpeg"), p.ScaleTo};
  auto file = files_.HandleFileUpload(uctx, std::move(up));
  if (!file) {
    uctx.Log().WithError(file.error()).Error("file upload failed");
    return ErrorResponse(ctx, file.error());
  }
  uctx.Log().Debug("file successfully uploaded");
  auto& m = svc_.Metrics().GetFileMetrics();
  m.MeasureTotalProcessedFilesBytes(metrics::kModeUploaded, p.FileSize, p.Type);
  m.CountFile(metrics::kModeUploaded, p.Type);
  return FileID(file->KeyText());
}

openapi::Response UploaderHandlers::InitPartialFileUpload(openapi::RequestContext& ctx,
                                                          api::InitPartialFileUploadRequestObject req) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  const auto& p = req.Params;
  if (auto desc = ValidateUploadRequest(uctx, p.Type, p.PartSize); !desc.empty()) {
    return ErrorResponse(ctx, model::NewHTTPError(400, desc));
  }
  std::string name = authorizer::CleanUTF8(p.Name);
  if (p.FileSize == 0 && !SignOf(p.XUploaderSign, p.UploaderSign)) {
    uctx.Log().Error("full file size not specified for partial file upload initialization");
    return ErrorResponse(ctx, model::NewHTTPError(400, "full file size not specified"));
  }
  if (auto err = UnstorableText(uctx, name, p.Type, p.MimeType); err) return ErrorResponse(ctx, err);
  // A first part larger than the whole (or a whole below 0) could never be joined into a file of
  // that size: every commit would be refused. Refused as a further part would be, before anything
  // is stored.
  if (p.FileSize != 0 && p.FileSize < p.PartSize) {
    uctx.Log().Error("attempt to upload too big file part");
    return ErrorResponse(ctx, model::NewHTTPError(400, "File part is too big"));
  }
  uctx.Log().WithField("original_name", name).Debug("new partial file upload request");
  if (auto err = AuthorizeUpload(ctx.request, p.XUploaderSign, p.UploaderSign, p.PartSize); err) {
    uctx.Log().WithError(err).Error("upload authorization failed");
    return ErrorResponse(ctx, err);
  }
  io::Reader& body = req.Body.Reader();
  auto file = files_.HandlePartialFileUploadInit(uctx, name, p.Type, p.MimeType, p.PartSize, p.FileSize, body);
  if (!file) {
    uctx.Log().WithError(file.error()).Error("partial file upload initialization failed");
    return ErrorResponse(ctx, file.error());
  }
  uctx.Log().Debug("file multipart upload successfully initialized");
  svc_.Metrics().GetFileMetrics().CountFile(metrics::kModeUploadedByParts, p.Type);
  return FileID(file->KeyText());
}

openapi::Response UploaderHandlers::PartialFileUpload(openapi::RequestContext& ctx,
                                                      api::PartialFileUploadRequestObject req) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  const auto& p = req.Params;
  if (req.Key.empty()) {
    uctx.Log().Error("file key not specified for part upload");
    return ErrorResponse(ctx, model::NewHTTPError(400, "File key parameter is not specified"));
  }
  std::string key = Trim(req.Key);
  uctx.WithLogField("key", key);
  if (p.PartSize == 0) {
    uctx.Log().Error("File part size not specified");
    return ErrorResponse(ctx, model::NewHTTPError(400, "File part size parameter is not specified"));
  }
  if (auto err = AuthorizeUpload(ctx.request, p.XUploaderSign, p.UploaderSign, p.PartSize); err) {
    uctx.Log().WithError(err).Error("upload authorization failed");
    return ErrorResponse(ctx, err);
  }
  // The first part came with the start of the upload: index 1 is the second part. Part numbers
  // are stored as 32-bit integers (file_parts.part_number), so the last index is one below the
  // largest of them.
  if (p.Index >= std::numeric_limits<int32_t>::max()) {
    uctx.Log().Error("file part index too big");
    return ErrorResponse(ctx, model::NewHTTPError(400, "File part index is too big"));
  }
  io::Reader& body = req.Body.Reader();
  auto file = files_.HandleFilePartUpload(uctx, key, p.Index + 1, p.PartSize, body);
  if (!file) {
    uctx.Log().WithError(file.error()).Error("file part upload failed");
    return ErrorResponse(ctx, file.error());
  }
  uctx.Log().Debug("file part successfully uploaded");
  svc_.Metrics().GetFileMetrics().MeasureTotalProcessedFilesBytes(metrics::kModeUploadedByParts, p.PartSize,
                                                                  file->TypeText());
  return Status(204);
}

openapi::Response UploaderHandlers::CommitPartialFileUpload(openapi::RequestContext& ctx,
                                                            api::CommitPartialFileUploadRequestObject req) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  if (req.Key.empty()) {
    uctx.Log().Error("file key not specified partial file commit");
    return ErrorResponse(ctx, model::NewHTTPError(400, "File key not specified partial file commit"));
  }
  std::string key = Trim(req.Key);
  uctx.WithLogField("key", key);
  if (auto err = AuthorizeOperation(ctx.request, req.Params.XUploaderSign, req.Params.UploaderSign,
                                    authorizer::kOpCommitPartialFileUpload, key);
      err) {
    return ErrorResponse(ctx, err);
  }
  if (auto err = files_.HandlePartialFileCommit(uctx, key); err) {
    uctx.Log().WithError(err).Error("commit partial file failed");
    return ErrorResponse(ctx, err);
  }
  uctx.Log().Debug("partial file successfully committed");
  return Status(204);
}

// ---- downloads --------------------------------------------------------------------------------

namespace {

// The next piece of a stored file into buf (empty at the end): the store's own buffer when it
// hands them out (object storage; buf's old buffer goes back to it), else read into buf.
Error NextPiece(io::Reader& stream, storage::PieceReader* pieces, std::string& buf) {
  if (pieces != nullptr) {
    auto piece = pieces->ReadPiece(kPiece);
    if (!piece) return piece.error();
    if (buf.capacity() > 0) pieces->Recycle(std::move(buf));
    buf = std::move(*piece);
    return {};
  }
  buf.resize(kPiece);
  auto got = stream.Read(buf.data(), buf.size());
  if (!got) return got.error();
  buf.resize(*got);
  return {};
}

// NextPiece off the event loop: the store's reads block (the disk, object storage's transfer),
// and a download runs as a fiber so that it waits on its client without holding a thread.
// A piece of a file on disk that the page cache holds is read here, on the loop, as NextPiece
// reads it (from the file's position, as much): a read that would wait for the disk is refused
// (RWF_NOWAIT) and goes to the pool. A trip to the pool and back for every piece cost a download
// from disk about a third of its rate.
Error NextPieceAside(io::Reader& stream, storage::PieceReader* pieces, std::string& buf) {
  // So is a piece of object storage's queue that is full already.
  if (pieces != nullptr) {
    if (auto piece = pieces->ReadyPiece(kPiece)) {
      if (buf.capacity() > 0) pieces->Recycle(std::move(buf));
      buf = std::move(*piece);
      return {};
    }
  }
  if (auto* file = pieces == nullptr ? dynamic_cast<io::FileReader*>(&stream) : nullptr) {
    buf.resize(kPiece);
    iovec iov{buf.data(), buf.size()};
    const ssize_t got = ::preadv2(file->Fd(), &iov, 1, -1, RWF_NOWAIT);
    if (got > 0) {
      buf.resize(static_cast<size_t>(got));
      return {};
    }
  }
  return fiber::RunBlocking([&] { return NextPiece(stream, pieces, buf); });
}

// The last hold of a store's stream let go off the event loop: object storage's reader joins its
// transfer thread.
void DropAside(std::shared_ptr<io::Reader>& stream) {
  if (stream.use_count() == 1) {
    fiber::RunBlocking([&] { stream.reset(); });
  } else {
    stream.reset();
  }
}

// Object-storage downloads open now, and the most open since the last trim. Once
// kTrimAfterDownloads of them have ended since that most, the allocator's free pages go back to
// the system: many stalled downloads that went would otherwise leave their pieces' pages behind.
struct OpenDownloads {
  std::mutex mu;
  size_t open = 0;
  size_t mark = 0;

  void Opened() {
    std::lock_guard lock(mu);
    mark = std::max(mark, ++open);
  }
  void Closed() {
    {
      std::lock_guard lock(mu);
      --open;
      if (mark < open + kTrimAfterDownloads) return;
      mark = open;
    }
    (void)fiber::TrimFreePagesDetached();
  }
};

OpenDownloads& ObjectDownloads() {
  static OpenDownloads* downloads = new OpenDownloads;
  return *downloads;
}

// The headers of a download: a file's as an attachment, a thumbnail's to be kept by the browser.
void SetDownloadHeaders(http::ResponseWriter& w, const std::string& type, const std::string& disposition,
                        bool attachment) {
  w.Header().Set("Content-Type", type);
  if (attachment) {
    w.Header().Set("Content-Disposition", disposition);
  } else {
    w.Header().Set("Cache-Control", "public, max-age=31536000");
  }
}

}  // namespace

openapi::Response UploaderHandlers::Stream(openapi::RequestContext& ctx, model::UContext& uctx, FileStream file,
                                           bool attachment, std::string_view failure_log) {
  // What the answer holds (its piece in hand while the client takes it, and what object
  // storage's transfer reads ahead) is leased from the process's answer budget for as long as it
  // runs: stalled readers, however many, hold at most the budget between them. A download that
  // finds no room within a short wait is refused as the service's other wants of room are.
  struct Held {
    std::shared_ptr<io::Reader> stream;
    http::AnswerBudget::Lease lease;
    bool counted = false;  // among ObjectDownloads()
    ~Held() {
      DropAside(stream);
      lease.Release();
      if (counted) ObjectDownloads().Closed();
    }
  };
  auto held = std::make_shared<Held>();
  held->stream = std::move(file.Stream);
  auto* pieces = dynamic_cast<storage::PieceReader*>(held->stream.get());
  auto [waiting, stop_waiting] = WithTimeout(uctx.GetContext(), kRoomWait);
  auto lease = http::ProcessAnswerBudget()->Take(waiting, pieces != nullptr ? kPiece + pieces->MostHeld() : kPiece);
  stop_waiting();
  if (!lease) {
    if (uctx.GetContext().Done()) {
      uctx.Log().WithError(lease.error()).Warn("download ended while it waited for room");
      return ErrorResponse(ctx, lease.error());
    }
    uctx.Log().Warn("download refused: no room for it in the answer budget");
    return ErrorResponse(ctx, model::NewHTTPError(503, "no room for another download now"));
  }
  held->lease = std::move(*lease);
  if (pieces != nullptr) {
    ObjectDownloads().Opened();
    held->counted = true;
  }
  // The first bytes are read before the answer starts, so that a store that fails at once (an
  // object gone from S3) is answered as an error rather than as an empty success.
  auto first = std::make_shared<std::string>();
  if (auto err = NextPieceAside(*held->stream, pieces, *first); err) {
    uctx.Log().WithError(err).Error(failure_log);
    return ErrorResponse(ctx, err);
  }
  // The stored bytes must be the recorded size: a file cut short underneath (by a crash before
  // the disk had it all, a truncation, damage) or grown is not answered as if whole. Nothing at
  // all is an error before the status; a difference found later ends the answer unfinished.
  const int64_t size = file.Size;
  if (first->empty() && size > 0) {
    Error err = NewError(fmt::format("stored file holds 0 bytes, {} recorded", size));
    uctx.Log().WithError(err).Error(failure_log);
    return ErrorResponse(ctx, err);
  }
  std::string type = file.MimeType.empty() && attachment ? std::string(kOctetStream)
                                                         : std::string(storage::HeaderMimeType(file.MimeType));
  std::string disposition =
      attachment ? "attachment; filename*=utf-8''" + EncodeFileName(storage::HeaderFileName(file.OriginalName)) : "";
  // A HEAD of a file of known size carries none of its bytes: the download's headers with the
  // recorded size as its length, once the store has answered; the rest is not read from the store.
  if (ctx.request.method == "HEAD" && size > 0) {
    return std::make_unique<openapi::FuncResponse>([type, disposition, attachment, size](http::ResponseWriter& w) {
      SetDownloadHeaders(w, type, disposition, attachment);
      w.Header().Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      return Error();
    });
  }
  log::Logger log = uctx.Log();
  return std::make_unique<openapi::FuncResponse>(
      [first, held, pieces, type, disposition, attachment, log, size](http::ResponseWriter& w) -> Error {
        io::Reader& stream = *held->stream;
        SetDownloadHeaders(w, type, disposition, attachment);
        // The recorded size is the answer's length, so that an answer cut short shows as such to
        // every client: one of HTTP/1.0, or an HTTP/1.0 hop between, takes the end of the
        // connection for the end of a body of no length.
        if (size > 0) w.Header().Set("Content-Length", std::to_string(size));
        w.WriteHeader(200);
        // The head leaves on its own, so that each piece after it leaves from buf itself, with no
        // copy kept beside it while the client takes it.
        if (auto* f = http::AsFlusher(w)) f->Flush();
        std::string buf = std::move(*first);
        int64_t sent = 0;
        while (!buf.empty()) {
          if (size > 0 && sent + static_cast<int64_t>(buf.size()) > size) break;
          // A piece of object storage may come out larger than the lease's share.
          if (buf.capacity() > held->lease.Bytes()) held->lease.Resize(buf.capacity());
          // The write waits, yielding the fiber, until the client has taken the piece.
          if (auto wrote = w.Write(buf); !wrote) return Error();  // the client went away
          sent += static_cast<int64_t>(buf.size());
          if (auto err = NextPieceAside(stream, pieces, buf); err) {
            // The status is out: the answer ends where it stands, unfinished, so that the client
            // sees a broken transfer rather than a shorter file that looks whole.
            log.WithError(err).Error("file stream interrupted");
            http::AbortResponse(w);
            return Error();
          }
        }
        if (size > 0 && (sent != size || !buf.empty())) {
          log.WithField("sent", sent)
              .WithField("size", size)
              .Error("file stream interrupted: the stored file is not the recorded size");
          http::AbortResponse(w);
        }
        return Error();
      });
}

openapi::Response UploaderHandlers::Download(openapi::RequestContext& ctx, const DownloadRoute& route,
                                             const std::string& raw_key, const std::optional<std::string>& header,
                                             const std::optional<std::string>& query) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  if (raw_key.empty()) {
    uctx.Log().Error(route.empty_key_log);
    return ErrorResponse(ctx, model::NewHTTPError(400, "File key parameter is not specified"));
  }
  std::string key = Trim(raw_key);
  uctx.WithLogField("key", key);
  if (auto err = AuthorizeRequest(ctx.request, header, query, key); err) return ErrorResponse(ctx, err);
  // The row's read and the store's opening block (object storage's first exchange): off the loop.
  auto file = fiber::RunBlocking(
      [&] { return route.thumbnail ? files_.HandleFileThumbnailGet(uctx, key) : files_.HandleFileGet(uctx, key); });
  if (!file) {
    uctx.Log().WithError(file.error()).Error(route.failure_log);
    return ErrorResponse(ctx, file.error());
  }
  int64_t size = file->Size;
  auto resp = Stream(ctx, uctx, std::move(*file), !route.thumbnail, route.failure_log);
  uctx.Log().Info(route.success_log);
  // A HEAD is answered by the same road but carries no bytes: it is no download.
  if (ctx.request.method != "HEAD") {
    auto& m = svc_.Metrics().GetFileMetrics();
    m.MeasureTotalProcessedFilesBytes(metrics::kModeDownloaded, size, metrics::kEntityAny);
    m.CountFile(metrics::kModeDownloaded, metrics::kEntityAny);
  }
  return resp;
}

openapi::Response UploaderHandlers::DownloadFile(openapi::RequestContext& ctx, api::DownloadFileRequestObject req) {
  static const DownloadRoute route{false, "file key not specified for download", "download file request failed",
                                   "file download request successfully served"};
  return Download(ctx, route, req.Key, req.Params.XUploaderSign, req.Params.UploaderSign);
}

openapi::Response UploaderHandlers::DownloadFileThumbnail(openapi::RequestContext& ctx,
                                                          api::DownloadFileThumbnailRequestObject req) {
  static const DownloadRoute route{true, "file key not specified for thumbnail download",
                                   "file thumbnail download request failed",
                                   "file thumbnail download request successfully served"};
  return Download(ctx, route, req.Key, req.Params.XUploaderSign, req.Params.UploaderSign);
}

// ---- deletions --------------------------------------------------------------------------------

openapi::Response UploaderHandlers::Delete(openapi::RequestContext& ctx, std::string_view operation,
                                           const std::string& raw_key, const std::optional<std::string>& header,
                                           const std::optional<std::string>& query) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  if (raw_key.empty()) {
    uctx.Log().Error("file key not specified for delete");
    return ErrorResponse(ctx, model::NewHTTPError(400, "File key parameter is not specified"));
  }
  std::string key = Trim(raw_key);
  uctx.WithLogField("key", key);
  if (auto err = AuthorizeOperation(ctx.request, header, query, operation, key); err) return ErrorResponse(ctx, err);
  Error err = operation == authorizer::kOpDeleteFile ? files_.HandleFileDelete(uctx, key)
                                                     : files_.HandleFileRemove(uctx, key);
  if (err) {
    uctx.Log().WithError(err).Error("delete file failed");
    return ErrorResponse(ctx, err);
  }
  uctx.Log().Debug("file successfully deleted");
  return Status(204);
}

openapi::Response UploaderHandlers::DeleteFile(openapi::RequestContext& ctx, api::DeleteFileRequestObject req) {
  return Delete(ctx, authorizer::kOpDeleteFile, req.Key, req.Params.XUploaderSign, req.Params.UploaderSign);
}

openapi::Response UploaderHandlers::RemoveFile(openapi::RequestContext& ctx, api::RemoveFileRequestObject req) {
  return Delete(ctx, authorizer::kOpRemoveFile, req.Key, req.Params.XUploaderSign, req.Params.UploaderSign);
}

// ---- service routes -----------------------------------------------------------------------------

openapi::Response UploaderHandlers::MoveBackupsToBucket(openapi::RequestContext& ctx,
                                                        api::MoveBackupsToBucketRequestObject req) {
  model::UContext uctx = svc_.CreateContext(ctx.Context());
  uctx.Log().Info("move backup files request serving started");
  // Only the back end moves backups: its header sign over the fixed text.
  const auto& sign = req.Params.XUploaderSign;
  if (!sign || !svc_.Authorizer().ValidateSign(*sign, authorizer::kMoveBackupsSignText)) {
    return ErrorResponse(ctx, InvalidSign());
  }
  if (auto err = files_.HandleMoveBackups(uctx); err) {
    uctx.Log().WithError(err).Error("move backup files failed");
    return ErrorResponse(ctx, err);
  }
  uctx.Log().Info("move backup files request successfully served");
  return Status(200);
}

openapi::Response UploaderHandlers::GetHeartbeat(openapi::RequestContext&, api::GetHeartbeatRequestObject) {
  return Status(200);
}

openapi::Response UploaderHandlers::GetReadiness(openapi::RequestContext&, api::GetReadinessRequestObject) {
  const std::string down = zc::queue::DownConnectionNames();
  return Status(down.empty() ? 200 : 503);
}

openapi::Response UploaderHandlers::GetMetrics(openapi::RequestContext& ctx, api::GetMetricsRequestObject) {
  http::Request* r = &ctx.request;
  http::Handler handler = svc_.Metrics().MetricsHandler();
  return std::make_unique<openapi::FuncResponse>([r, handler](http::ResponseWriter& w) {
    handler(w, *r);
    return Error();
  });
}

openapi::Response UploaderHandlers::GetApi(openapi::RequestContext& ctx, api::GetApiRequestObject) {
  if (!svc_.GetConfig().ShowSwaggerAPI) return Status(404);
  const auto& doc = api::SpecJSON();
  if (!doc) return ErrorResponse(ctx, doc.error());
  return std::make_unique<openapi::FuncResponse>([&doc](http::ResponseWriter& w) {
    return openapi::WriteJSON(w, 200, *doc);
  });
}

}  // namespace zc::uploader::handler
