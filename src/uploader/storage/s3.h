// The object-storage back end: objects named "ab/cd/ef/<key>" in the default bucket, or in the
// backups bucket for backup archives when one is configured.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "uploader/storage/s3client.h"
#include "uploader/storage/storage.h"

namespace zc::uploader::storage {

struct S3StorageOptions {
  S3Options client;
  std::string default_bucket;
  std::string backups_bucket;  // empty: none
  // Objects larger than this are stored in parts of part_size bytes (S3 takes at most 5 GiB in
  // one PUT).
  int64_t max_single_put = int64_t{5} << 30;
  int64_t part_size = int64_t{64} << 20;
  // A whole write of at most this many bytes keeps what it sent in memory while it is sent, so
  // that one which found its bucket missing can be sent again once the bucket is made again
  // (images, avatars and reports are this small). A larger write cannot be sent again.
  int64_t resend_bytes = int64_t{4} << 20;
};

class S3Storage final : public Storage {
 public:
  explicit S3Storage(S3StorageOptions options);

  // Creates each bucket (within 30 seconds); a bucket the account already owns is fine.
  Error CreateBuckets(const Context& ctx);

  // The writes, removals and moves below: a store that lost what it held (one that came back
  // empty) has lost its buckets with it, so one that the store refuses because a bucket is missing
  // makes the buckets again and is sent once more, so that the request that met the missing
  // bucket succeeds. What cannot be sent again keeps its failure, and the next request finds the
  // buckets: a part of an upload the store lost with its bucket (the upload is gone too), and a
  // whole write of more than resend_bytes whose body is spent.
  Error AbortMultipartFile(const Context& ctx, const model::File& file) override;
  Error CommitMultipartFile(const Context& ctx, const model::File& file) override;
  Result<std::string> GenerateDownloadLink(const Context& ctx, const model::File& file) override;
  Result<std::string> GetFile(const Context& ctx, const model::File& file) override;
  std::string GetFilePath(std::string_view key) const override { return ObjectName(key); }
  Result<std::unique_ptr<io::Reader>> GetFileStream(const Context& ctx, const model::File& file) override;
  Result<std::unique_ptr<io::Reader>> GetFileStreamAt(const Context& ctx, const model::File& file,
                                                      int64_t offset) override;
  Result<std::string> InitMultipartFileWrite(const Context& ctx, const model::File& file) override;
  Error MoveFilesToOwnBucket(const Context& ctx, const std::vector<model::File>& files) override;
  Error RemoveFile(const Context& ctx, const model::File& file) override;
  Error WriteFile(const Context& ctx, const model::File& file, std::string_view bytes) override;
  Error WriteFileFromStream(const Context& ctx, const model::File& file, io::Reader& body) override;
  Result<model::FilePart> WriteMultipartFile(const Context& ctx, const model::File& file, int64_t part_number,
                                             io::Reader& body, int64_t size) override;

  // The bucket that holds a file.
  const std::string& BucketOf(const model::File& file) const;
  S3Client& Client() { return client_; }

 private:
  S3Client::Headers ObjectHeaders(const model::File& file) const;
  Error PutInParts(const Context& ctx, const model::File& file, io::Reader& body);
  // err, after making the buckets again when it says that a bucket is missing.
  Error AfterMissingBucket(const Context& ctx, Error err);
  // Whether err says that a bucket is missing and the buckets were made again: the exchange that
  // failed may be sent once more.
  bool MadeMissingBucket(const Context& ctx, const Error& err);
  // op(), and once more after the buckets were made again when it found a bucket missing.
  template <class Op>
  auto OnceMoreForMissingBucket(const Context& ctx, Op&& op) -> decltype(op());
  Error Put(const Context& ctx, const model::File& file, io::Reader& body);

  S3StorageOptions opts_;
  S3Client client_;
};

// The largest part number of an upload in parts, and the fewest bytes of any of its parts but the
// last, that object storage takes.
inline constexpr int64_t kLastPartNumber = 10000;
inline constexpr int64_t kMinPartBytes = int64_t{5} << 20;

// The link lifetime of GenerateDownloadLink.
inline constexpr std::chrono::seconds kDownloadLinkLifetime{900};

}  // namespace zc::uploader::storage
