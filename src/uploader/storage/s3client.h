// A small S3 client on libcurl: requests are signed with AWS Signature Version 4 by libcurl
// (CURLOPT_AWS_SIGV4) with an unsigned payload, so bodies stream in both directions without being
// hashed or held in memory; presigned links are signed here with OpenSSL. Buckets are addressed
// by path ("<endpoint>/<bucket>/<object>").
//
// Calls block the calling thread and end early when their context ends, or when the store stops
// moving bytes (S3Options::stall_timeout). Safe for concurrent use:
// each call takes an easy handle of its own from a pool that keeps connections alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/io/io.h"

namespace zc::uploader::storage {

struct S3Options {
  std::string endpoint;  // "host:port", no scheme
  bool secure = false;   // https
  std::string region;    // signing region; empty signs as "us-east-1"
  std::string access_key;
  std::string secret_key;
  // An exchange that moves no byte either way for this long has stalled (a store that stopped
  // answering, or a client whose body stopped coming) and fails: its thread is not held for ever.
  // Time a caller's own reader or writer keeps it waiting does not count.
  std::chrono::seconds stall_timeout{60};
};

// An error answer of the store. Its text is the store's message ("The specified multipart upload
// does not exist."), or "<status> <reason>" when the answer carried none. A 503 (SlowDown,
// ServiceUnavailable: a store under load or still starting) took none of the work and asks to be
// asked again later: it carries ErrUnavailable as its cause.
class S3Error : public ErrorImpl {
 public:
  S3Error(int status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override;
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
};

// The text of the error that aborting an upload which no longer exists gives.
inline constexpr std::string_view kNoSuchUploadMessage = "The specified multipart upload does not exist.";

// The S3 error code of err ("NoSuchKey", "BucketAlreadyOwnedByYou"); empty when err is no S3Error.
std::string S3ErrorCode(const Error& err);

struct CompletedPart {
  int64_t number = 0;
  std::string etag;
};

class S3Client {
 public:
  explicit S3Client(S3Options options);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;

  Error CreateBucket(const Context& ctx, const std::string& bucket);
  // Stores exactly size bytes of body; a body of another length stores nothing and fails with the
  // storage's size mismatch.
  Error PutObject(const Context& ctx, const std::string& bucket, const std::string& object, io::Reader& body,
                  int64_t size, const Headers& headers);
  // A reader that fetches the object (from offset on) as it is read; the request is made at the
  // first Read, whose error reports a missing object. Each Read fills the buffer it is given
  // unless the object ends first.
  std::unique_ptr<io::Reader> GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        int64_t offset = 0);
  Error RemoveObject(const Context& ctx, const std::string& bucket, const std::string& object);
  Error CopyObject(const Context& ctx, const std::string& src_bucket, const std::string& src_object,
                   const std::string& dst_bucket, const std::string& dst_object);

  Result<std::string> CreateMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const Headers& headers);
  // Uploads one part of exactly size bytes; returns its entity tag.
  Result<std::string> UploadPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::string& upload_id, int64_t part_number, io::Reader& body, int64_t size);
  Error CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                const std::string& upload_id, std::vector<CompletedPart> parts);
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& upload_id);

  // A GET link valid for expires from now, signed with the query form of Signature Version 4.
  std::string PresignGet(const std::string& bucket, const std::string& object, std::chrono::seconds expires,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// AWS's URI encoding: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte is %XX
// with upper-case digits; "/" stays when keep_slash is set.
std::string AWSURIEncode(std::string_view s, bool keep_slash);

}  // namespace zc::uploader::storage
