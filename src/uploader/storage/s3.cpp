#include "uploader/storage/s3.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "uploader/model/context.h"
#include "uploader/model/errors.h"

namespace zc::uploader::storage {

S3Storage::S3Storage(S3StorageOptions options) : opts_(std::move(options)), client_(opts_.client) {}

Error S3Storage::CreateBuckets(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  std::vector<std::string> buckets{opts_.default_bucket};
  if (!opts_.backups_bucket.empty()) buckets.push_back(opts_.backups_bucket);
  for (const auto& b : buckets) {
    if (auto err = client_.CreateBucket(limited, b); err && S3ErrorCode(err) != "BucketAlreadyOwnedByYou") {
      cancel();
      return err;
    }
  }
  cancel();
  return {};
}

Error S3Storage::AfterMissingBucket(const Context& ctx, Error err) {
  (void)MadeMissingBucket(ctx, err);
  return err;
}

bool S3Storage::MadeMissingBucket(const Context& ctx, const Error& err) {
  if (S3ErrorCode(err) != "NoSuchBucket") return false;
  // Also when the request has ended, as its undoing is.
  return !CreateBuckets(WithoutCancel(ctx));
}

namespace {

const Error& ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A reader that keeps what it hands out, so that it can hand it out again from the start
// (Rewind), followed by what its source has not given yet.
class ResendableReader final : public io::Reader {
 public:
  explicit ResendableReader(io::Reader& src) : src_(src) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ < kept_.size()) {
      size_t m = std::min(n, kept_.size() - at_);
      std::copy_n(kept_.data() + at_, m, buf);
      at_ += m;
      return m;
    }
    auto got = src_.Read(buf, n);
    if (got && *got > 0) {
      kept_.append(buf, *got);
      at_ = kept_.size();
    }
    return got;
  }
  void Rewind() { at_ = 0; }

 private:
  io::Reader& src_;
  std::string kept_;
  size_t at_ = 0;
};

}  // namespace

template <class Op>
auto S3Storage::OnceMoreForMissingBucket(const Context& ctx, Op&& op) -> decltype(op()) {
  auto r = op();
  if (!MadeMissingBucket(ctx, ErrorOf(r))) return r;
  return op();
}

const std::string& S3Storage::BucketOf(const model::File& file) const {
  if (file.Type && *file.Type == model::kTypeBackupZip && !opts_.backups_bucket.empty()) return opts_.backups_bucket;
  return opts_.default_bucket;
}

S3Client::Headers S3Storage::ObjectHeaders(const model::File& file) const {
  S3Client::Headers h;
  if (file.MimeType && !file.MimeType->empty()) h.emplace_back("Content-Type", std::string(HeaderMimeType(*file.MimeType)));
  h.emplace_back("Content-Disposition", ContentDisposition(file.OriginalName.value_or("")));
  return h;
}

Error S3Storage::AbortMultipartFile(const Context& ctx, const model::File& file) {
  // Sent again, it finds the upload gone with its bucket.
  return OnceMoreForMissingBucket(ctx, [&] {
    return client_.AbortMultipartUpload(ctx, BucketOf(file), ObjectName(file.KeyText()),
                                        file.MultipartWriteID.value_or(""));
  });
}

Error S3Storage::CommitMultipartFile(const Context& ctx, const model::File& file) {
  // One entry per part number; a number stored again counts with its latest part.
  std::map<int64_t, std::string> latest;
  for (const auto& p : file.Parts) latest[p.PartNumber.value_or(0)] = p.Info.value_or("");
  std::vector<CompletedPart> parts;
  for (const auto& [number, etag] : latest) parts.push_back({number, etag});
  Error err = OnceMoreForMissingBucket(ctx, [&] {
    return client_.CompleteMultipartUpload(ctx, BucketOf(file), ObjectName(file.KeyText()),
                                           file.MultipartWriteID.value_or(""), parts);
  });
  // Parts the store takes but will not join are the sender's to send again, larger: the upload
  // stays open with what it holds.
  if (S3ErrorCode(err) == "EntityTooSmall") {
    return model::NewHTTPError(400, fmt::format("Invalid file state: every part but the last must hold at least {} "
                                                "bytes on object storage",
                                                kMinPartBytes));
  }
  return err;
}

Result<std::string> S3Storage::GenerateDownloadLink(const Context&, const model::File& file) {
  return client_.PresignGet(BucketOf(file), ObjectName(file.KeyText()), kDownloadLinkLifetime);
}

Result<std::string> S3Storage::GetFile(const Context& ctx, const model::File& file) {
  auto reader = client_.GetObject(ctx, BucketOf(file), ObjectName(file.KeyText()));
  return io::ReadAll(*reader);
}

Result<std::unique_ptr<io::Reader>> S3Storage::GetFileStream(const Context& ctx, const model::File& file) {
  return client_.GetObject(ctx, BucketOf(file), ObjectName(file.KeyText()));
}

Result<std::unique_ptr<io::Reader>> S3Storage::GetFileStreamAt(const Context& ctx, const model::File& file,
                                                               int64_t offset) {
  if (offset < 0 || offset > file.SizeValue()) {
    return Fail(NewError(fmt::format("read {} from {}: beyond its {} bytes", file.KeyText(), offset, file.SizeValue())));
  }
  // The store refuses a range that starts at the end.
  if (offset > 0 && offset == file.SizeValue()) return std::unique_ptr<io::Reader>(std::make_unique<io::StringReader>(""));
  return client_.GetObject(ctx, BucketOf(file), ObjectName(file.KeyText()), offset);
}

Result<std::string> S3Storage::InitMultipartFileWrite(const Context& ctx, const model::File& file) {
  return OnceMoreForMissingBucket(ctx, [&] {
    return client_.CreateMultipartUpload(ctx, BucketOf(file), ObjectName(file.KeyText()), ObjectHeaders(file));
  });
}

Error S3Storage::MoveFilesToOwnBucket(const Context& ctx, const std::vector<model::File>& files) {
  for (const auto& file : files) {
    const std::string& target = BucketOf(file);
    if (target == opts_.default_bucket) continue;
    std::string object = ObjectName(file.KeyText());
    auto copied = OnceMoreForMissingBucket(
        ctx, [&] { return client_.CopyObject(ctx, opts_.default_bucket, object, target, object); });
    if (copied) {
      if (S3ErrorCode(copied) == "NoSuchKey") continue;
      return AfterMissingBucket(ctx, copied);
    }
    if (auto err =
            OnceMoreForMissingBucket(ctx, [&] { return client_.RemoveObject(ctx, opts_.default_bucket, object); });
        err) {
      return err;
    }
  }
  return {};
}

Error S3Storage::RemoveFile(const Context& ctx, const model::File& file) {
  return OnceMoreForMissingBucket(
      ctx, [&] { return client_.RemoveObject(ctx, BucketOf(file), ObjectName(file.KeyText())); });
}

Error S3Storage::WriteFile(const Context& ctx, const model::File& file, std::string_view bytes) {
  model::File f = file;
  f.Size = static_cast<int64_t>(bytes.size());
  // The bytes are at hand: sent again whatever their size.
  return OnceMoreForMissingBucket(ctx, [&] {
    io::ViewReader body{bytes};
    return Put(ctx, f, body);
  });
}

Error S3Storage::WriteFileFromStream(const Context& ctx, const model::File& file, io::Reader& body) {
  if (file.SizeValue() > opts_.resend_bytes) return AfterMissingBucket(ctx, Put(ctx, file, body));
  ResendableReader kept(body);
  bool again = false;
  return OnceMoreForMissingBucket(ctx, [&] {
    if (again) kept.Rewind();
    again = true;
    return Put(ctx, file, kept);
  });
}

Error S3Storage::Put(const Context& ctx, const model::File& file, io::Reader& body) {
  if (file.SizeValue() > opts_.max_single_put) return PutInParts(ctx, file, body);
  return client_.PutObject(ctx, BucketOf(file), ObjectName(file.KeyText()), body, file.SizeValue(),
                           ObjectHeaders(file));
}

Error S3Storage::PutInParts(const Context& ctx, const model::File& file, io::Reader& body) {
  const std::string& bucket = BucketOf(file);
  std::string object = ObjectName(file.KeyText());
  int64_t size = file.SizeValue();
  // At most kLastPartNumber parts.
  int64_t part_size = std::max(opts_.part_size, size / kLastPartNumber + (size % kLastPartNumber != 0));
  // Nothing of the body is read before the upload is open.
  auto id = OnceMoreForMissingBucket(
      ctx, [&] { return client_.CreateMultipartUpload(ctx, bucket, object, ObjectHeaders(file)); });
  if (!id) return id.error();
  std::vector<CompletedPart> parts;
  Error err;
  for (int64_t offset = 0, number = 1; offset < size && !err; offset += part_size, ++number) {
    int64_t n = std::min(part_size, size - offset);
    bool last = offset + n == size;
    io::LimitedReader limited(body, n);
    // The last part reads the body itself, so that bytes beyond the size are noticed.
    auto etag = client_.UploadPart(ctx, bucket, object, *id, number, last ? body : limited, n);
    if (!etag) {
      err = etag.error();
      // A middle part that ended early is short by the rest of the file as well.
      if (auto h = model::HTTPErrorOf(err); h && !last) err = SizeMismatch(offset + (n - limited.Left()), size);
      break;
    }
    parts.push_back({number, *etag});
  }
  if (!err) err = client_.CompleteMultipartUpload(ctx, bucket, object, *id, std::move(parts));
  if (err) {
    // Undone also when ctx has ended, within a time of its own.
    auto [undo, cancel] = WithTimeout(WithoutCancel(ctx), model::kUndoTimeLimit);
    (void)client_.AbortMultipartUpload(undo, bucket, object, *id);
    cancel();
  }
  return err;
}

Result<model::FilePart> S3Storage::WriteMultipartFile(const Context& ctx, const model::File& file,
                                                      int64_t part_number, io::Reader& body, int64_t size) {
  // The store numbers the parts of an upload up to kLastPartNumber and refuses any other number.
  if (part_number > kLastPartNumber) return Fail(model::NewHTTPError(400, "File part index is too big"));
  // The store joins no part below kMinPartBytes but the last, and the first part, sent with the
  // upload's start, cannot be sent again: one that is not the whole file would leave an upload
  // that no commit can complete. Refused before its body is read.
  const auto too_small = [] {
    return model::NewHTTPError(400, fmt::format("File part is too small: every part but the last must hold at "
                                                "least {} bytes on object storage",
                                                kMinPartBytes));
  };
  if (part_number == 1 && size < kMinPartBytes && file.Size.value_or(0) > size) return Fail(too_small());
  // A first part that small, taken while the whole was not known, had to be the whole file: a
  // further part shows that it is not, and no commit can join the upload any more. Refused before
  // its body is read, marked so that the upload is given up.
  if (part_number > 1) {
    for (const auto& p : file.Parts) {
      if (p.PartNumber.value_or(0) != 1 || p.Size.value_or(0) >= kMinPartBytes) continue;
      Error err = too_small();
      return Fail(WrapWithText(err.Message(), {err, ErrWriteCannotBeJoined()}));
    }
  }
  auto etag = client_.UploadPart(ctx, BucketOf(file), ObjectName(file.KeyText()), file.MultipartWriteID.value_or(""),
                                 part_number, body, size);
  if (!etag) return Fail(AfterMissingBucket(ctx, etag.error()));
  model::FilePart part;
  part.PartNumber = part_number;
  part.Info = *etag;
  part.Size = size;
  return part;
}

}  // namespace zc::uploader::storage
