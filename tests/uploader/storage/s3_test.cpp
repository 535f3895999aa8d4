// What only the object-storage back end does, on moto_server with signatures checked.
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/process/process.h"
#include "support/moto_server.h"
#include "support/servers.h"
#include "support/system.h"
#include "uploader/authorizer/sign.h"
#include "uploader/model/errors.h"
#include "uploader/storage/s3.h"
#include "test_streams.h"

namespace zc::uploader::storage {
namespace {

::testing::AssertionResult Ok(const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err.Message();
}

using testing::CheckPattern;
using testing::Pattern;
using testing::PatternReader;

constexpr int64_t kMiB = 1 << 20;

std::string NewKey() { return *authorizer::GenerateFileKey(); }
std::string NewBucket() { return "zc-" + NewKey().substr(0, 18); }

S3StorageOptions Opts(std::string default_bucket, std::string backups_bucket = "",
                      std::string secret = zc::testing::S3SecretKey()) {
  S3StorageOptions o;
  o.client = {.endpoint = zc::testing::S3Endpoint(),
              .secure = false,
              .region = "",
              .access_key = zc::testing::S3AccessKey(),
              .secret_key = std::move(secret)};
  o.default_bucket = std::move(default_bucket);
  o.backups_bucket = std::move(backups_bucket);
  return o;
}

model::File NewFile(std::string type, std::string content_name = "a.bin") {
  model::File f;
  f.Key = NewKey();
  f.Type = std::move(type);
  f.MimeType = "application/zip";
  f.OriginalName = std::move(content_name);
  return f;
}

// Fetches a URL with the curl tool, signing the request with the test key: status line and
// headers, then the body.
std::string FetchSigned(const std::string& url) {
  process::Command cmd;
  cmd.path = "curl";
  cmd.args = {"-s", "-D", "-", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
              zc::testing::S3AccessKey() + ":" + zc::testing::S3SecretKey(), "-H",
              "x-amz-content-sha256: UNSIGNED-PAYLOAD", url};
  cmd.capture_stdout = true;
  auto out = process::Run(Context(), cmd);
  return out ? out->out : "";
}

// The signature botocore (an independent implementation of Signature Version 4) gives a
// presigned GET of the same object at the same time.
std::string BotocoreSignature(const std::string& url_without_query, const std::string& stamp, int expires) {
  process::Command cmd;
  cmd.path = "python3";
  cmd.args = {"-c",
              "import datetime,sys\n"
              "import botocore.auth as a\n"
              "from botocore.awsrequest import AWSRequest\n"
              "from botocore.credentials import Credentials\n"
              "url,stamp,exp,ak,sk=sys.argv[1:6]\n"
              "t=datetime.datetime.strptime(stamp,'%Y%m%dT%H%M%SZ')\n"
              "a.get_current_datetime=lambda *x,**k: t\n"
              "r=AWSRequest(method='GET',url=url)\n"
              "a.S3SigV4QueryAuth(Credentials(ak,sk),'s3','us-east-1',expires=int(exp)).add_auth(r)\n"
              "q=r.url.split('X-Amz-Signature=')[1]\n"
              "sys.stdout.write(q.split('&')[0])",
              url_without_query, stamp, std::to_string(expires), zc::testing::S3AccessKey(),
              zc::testing::S3SecretKey()};
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto out = process::Run(Context(), cmd);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

TEST(S3Storage, SignaturesAreChecked) {
  Context ctx;
  S3Storage wrong(Opts(NewBucket(), "", "not-the-secret"));
  Error err = wrong.CreateBuckets(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(S3ErrorCode(err), "SignatureDoesNotMatch");

  S3Storage s3(Opts(NewBucket(), NewBucket()));
  ASSERT_TRUE(Ok(s3.CreateBuckets(ctx)));
  // Starting again where the buckets exist and belong to this account.
  ASSERT_TRUE(Ok(s3.CreateBuckets(ctx)));
}

TEST(S3Storage, BackupArchivesMoveToTheirBucket) {
  Context ctx;
  std::string main_bucket = NewBucket(), backups = NewBucket();
  S3Storage before(Opts(main_bucket));
  ASSERT_TRUE(Ok(before.CreateBuckets(ctx)));
  model::File archive = NewFile("backupZip"), other = NewFile("mmexport"), lost = NewFile("backupZip");
  ASSERT_TRUE(Ok(before.WriteFile(ctx, archive, "archive bytes")));
  ASSERT_TRUE(Ok(before.WriteFile(ctx, other, "other bytes")));
  EXPECT_EQ(before.BucketOf(archive), main_bucket);
  // Without a backups bucket the move has nothing to do.
  ASSERT_TRUE(Ok(before.MoveFilesToOwnBucket(ctx, {archive, other})));
  EXPECT_EQ(*before.GetFile(ctx, archive), "archive bytes");

  S3Storage after(Opts(main_bucket, backups));
  ASSERT_TRUE(Ok(after.CreateBuckets(ctx)));
  EXPECT_EQ(after.BucketOf(archive), backups);
  auto unmoved = after.GetFile(ctx, archive);
  ASSERT_FALSE(unmoved);
  EXPECT_EQ(S3ErrorCode(unmoved.error()), "NoSuchKey");
  // A file whose object is missing is passed over.
  ASSERT_TRUE(Ok(after.MoveFilesToOwnBucket(ctx, {lost, archive, other})));
  EXPECT_EQ(*after.GetFile(ctx, archive), "archive bytes");
  EXPECT_EQ(*after.GetFile(ctx, other), "other bytes");
  EXPECT_FALSE(before.GetFile(ctx, archive));
}

TEST(S3Storage, PresignedLinksAndStoredHeaders) {
  Context ctx;
  S3Storage s3(Opts(NewBucket()));
  ASSERT_TRUE(Ok(s3.CreateBuckets(ctx)));
  model::File f = NewFile("mmexport", "a\"\r\nX-Injected: y");
  f.MimeType = "text/plain";
  ASSERT_TRUE(Ok(s3.WriteFile(ctx, f, "linked bytes")));

  std::string object_url =
      "http://" + zc::testing::S3Endpoint() + "/" + s3.BucketOf(f) + "/" + ObjectName(f.KeyText());
  std::string answer = FetchSigned(object_url);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nlinked bytes")) << answer;
  std::string lower = answer;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << answer;
  EXPECT_NE(lower.find("\r\ncontent-disposition: inline; filename=\"a\\\"x-injected: y\"\r\n"), std::string::npos)
      << answer;
  EXPECT_EQ(lower.find("\r\nx-injected"), std::string::npos) << answer;

  // A MIME type that holds a line break (a record older than the upload's check of it) is no
  // type: no field of its own reaches the store.
  model::File typed = NewFile("mmexport", "b.txt");
  typed.MimeType = "text/plain\r\nx-amz-meta-evil: 1";
  ASSERT_TRUE(Ok(s3.WriteFile(ctx, typed, "typed bytes")));
  std::string typed_answer =
      FetchSigned("http://" + zc::testing::S3Endpoint() + "/" + s3.BucketOf(typed) + "/" + ObjectName(typed.KeyText()));
  for (auto& c : typed_answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(typed_answer.find("\r\ncontent-type: application/octet-stream\r\n"), std::string::npos) << typed_answer;
  EXPECT_EQ(typed_answer.find("evil"), std::string::npos) << typed_answer;
  // Nor does the client send a request whose field holds one: nothing is stored.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "text/plain\r\nx-amz-copy-source: /" + s3.BucketOf(f) + "/" + ObjectName(f.KeyText())},
           {"Content-Type", std::string("text/plain\n")},
           {"X-Amz-Meta-A\r\nX-Amz-Meta-B", "1"}}) {
    SCOPED_TRACE(value);
    io::StringReader body("abc");
    Error put = s3.Client().PutObject(ctx, s3.BucketOf(f), "injected", body, 3, {{name, value}});
    ASSERT_TRUE(put);
    EXPECT_NE(put.Message().find("holds a control character"), std::string::npos) << put.Message();
    auto read = s3.Client().GetObject(ctx, s3.BucketOf(f), "injected");
    char buf[16];
    EXPECT_FALSE(read->Read(buf, sizeof buf)) << "the object was stored";
  }

  // moto does not check query signatures, so the link is checked against botocore's signature.
  auto link = s3.GenerateDownloadLink(ctx, f);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->starts_with(object_url + "?")) << *link;
  EXPECT_NE(link->find("X-Amz-Expires=900&"), std::string::npos) << *link;
  auto at = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7) + std::chrono::minutes(8);
  std::string fixed = s3.Client().PresignGet(s3.BucketOf(f), ObjectName(f.KeyText()), std::chrono::seconds(900), at);
  ASSERT_NE(fixed.find("X-Amz-Date=20240305T070800Z&"), std::string::npos) << fixed;
  std::string sig = fixed.substr(fixed.find("X-Amz-Signature=") + 16);
  EXPECT_EQ(sig, BotocoreSignature(object_url, "20240305T070800Z", 900));
}

TEST(S3Storage, MissingObjectFailsAtTheFirstRead) {
  Context ctx;
  S3Storage s3(Opts(NewBucket()));
  ASSERT_TRUE(Ok(s3.CreateBuckets(ctx)));
  model::File f = NewFile("mmexport");
  auto stream = s3.GetFileStream(ctx, f);
  ASSERT_TRUE(stream);
  char buf[16];
  auto n = (*stream)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(S3ErrorCode(n.error()), "NoSuchKey");
  EXPECT_EQ(n.error().Message(), "The specified key does not exist.");
}

TEST(S3Storage, LargeObjectsGoInParts) {
  Context ctx;
  auto opts = Opts(NewBucket());
  opts.max_single_put = 6 * kMiB;
  opts.part_size = 5 * kMiB;
  S3Storage s3(opts);
  ASSERT_TRUE(Ok(s3.CreateBuckets(ctx)));
  model::File f = NewFile("mmexport");
  f.Size = 12 * kMiB + 5;
  PatternReader body(*f.Size, 100000);
  ASSERT_TRUE(Ok(s3.WriteFileFromStream(ctx, f, body)));
  auto stream = s3.GetFileStream(ctx, f);
  ASSERT_TRUE(stream);
  auto n = CheckPattern(**stream);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, *f.Size);

  for (int64_t sent : {*f.Size - 1, *f.Size + 1, int64_t{7 * kMiB}}) {
    model::File bad = NewFile("mmexport");
    bad.Size = f.Size;
    PatternReader short_body(sent);
    Error err = s3.WriteFileFromStream(ctx, bad, short_body);
    ASSERT_TRUE(err) << sent;
    auto h = model::HTTPErrorOf(err);
    ASSERT_TRUE(h) << err.Message();
    EXPECT_EQ(h->Status(), 400);
    EXPECT_FALSE(s3.GetFile(ctx, bad)) << sent;
  }
}

TEST(S3Storage, ContextEndStopsATransfer) {
  S3Storage s3(Opts(NewBucket()));
  ASSERT_TRUE(Ok(s3.CreateBuckets(Context())));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  model::File f = NewFile("mmexport");
  f.Size = 64 * kMiB;
  PatternReader body(*f.Size);
  Error err = s3.WriteFileFromStream(ctx, f, body);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
}

// A download read in part and dropped, or whose context ends, stops its transfer at once; the
// queue ahead of the reader stays bounded meanwhile.
TEST(S3Storage, DownloadsStopWhenDroppedOrCancelled) {
  S3Storage s3(Opts(NewBucket()));
  ASSERT_TRUE(Ok(s3.CreateBuckets(Context())));
  model::File f = NewFile("mmexport");
  f.Size = 64 * kMiB;
  PatternReader body(*f.Size);
  ASSERT_TRUE(Ok(s3.WriteFileFromStream(Context(), f, body)));
  std::string buf(kMiB, '\0');
  {
    int64_t before = testing::CurrentRSS();
    auto r = s3.GetFileStream(Context(), f);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Read(buf.data(), buf.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the transfer runs ahead, up to its bound
    EXPECT_LT(testing::CurrentRSS() - before, 16 * kMiB * zc::testing::kResidentSlack);
    auto start = std::chrono::steady_clock::now();
    r->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  auto [ctx, cancel] = WithCancel(Context());
  auto r = s3.GetFileStream(ctx, f);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Read(buf.data(), buf.size()));
  cancel();
  Result<size_t> n = size_t{1};
  for (int i = 0; i < 64 && n && *n > 0; ++i) n = (*r)->Read(buf.data(), buf.size());
  ASSERT_FALSE(n) << "a cancelled download read on";
  EXPECT_TRUE(Is(n.error(), ErrCanceled())) << n.error().Message();
  EXPECT_FALSE(s3.RemoveFile(Context(), f));
}

}  // namespace
}  // namespace zc::uploader::storage

namespace zc::uploader::storage {
namespace {

// Object storage on a moto_server of the test's own, with the stall time at a second.
S3StorageOptions OwnStoreOpts(const zc::testing::MotoServer& moto) {
  S3StorageOptions o;
  o.client = {.endpoint = moto.Endpoint(), .access_key = "own", .secret_key = "own-store-secret",
              .stall_timeout = std::chrono::seconds(1)};
  o.default_bucket = NewBucket();
  return o;
}

// Every call that reaches the store, each on an object of its own; nil when all succeeded, else
// the failures by name. Reads take the whole object (checked against the pattern).
std::vector<std::pair<std::string, Error>> EveryCall(S3Storage& s3, const model::File& stored) {
  Context ctx;
  std::vector<std::pair<std::string, Error>> out;
  model::File fresh = NewFile("mmexport");
  fresh.Size = kMiB;
  PatternReader body(kMiB);
  out.emplace_back("whole write", s3.WriteFileFromStream(ctx, fresh, body));
  auto read = [&](Result<std::unique_ptr<io::Reader>> stream, int64_t want) -> Error {
    if (!stream) return stream.error();
    auto n = CheckPattern(**stream);
    if (!n) return n.error();
    if (*n != want) return NewError(fmt::format("read {} bytes of {}", *n, want));
    return {};
  };
  out.emplace_back("read", read(s3.GetFileStream(ctx, stored), stored.SizeValue()));
  auto at = s3.GetFileStreamAt(ctx, stored, 0);
  out.emplace_back("read from an offset", read(std::move(at), stored.SizeValue()));
  auto id = s3.InitMultipartFileWrite(ctx, fresh);
  out.emplace_back("open a write in parts", id ? Error() : id.error());
  if (id) {
    model::File parted = fresh;
    parted.MultipartWriteID = *id;
    PatternReader part(kMiB);
    auto p = s3.WriteMultipartFile(ctx, parted, 1, part, kMiB);
    out.emplace_back("write a part", p ? Error() : p.error());
    out.emplace_back("abandon the write", s3.AbortMultipartFile(ctx, parted));
  }
  out.emplace_back("remove", s3.RemoveFile(ctx, fresh));
  return out;
}

// The store freezes (its process stopped, its connections still taken by the kernel), dies and
// comes back: each call fails within the stall time instead of waiting for ever, and the same
// client serves again once the store does.
TEST(S3Storage, AStoreThatStopsAnsweringFailsEachCallAndIsServedAgainOnceBack) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  S3Storage s3(OwnStoreOpts(moto));
  ASSERT_TRUE(Ok(s3.CreateBuckets(Context())));
  model::File stored = NewFile("mmexport");
  stored.Size = 3 * kMiB;
  PatternReader body(*stored.Size);
  ASSERT_TRUE(Ok(s3.WriteFileFromStream(Context(), stored, body)));
  for (const auto& [what, err] : EveryCall(s3, stored)) EXPECT_TRUE(Ok(err)) << what;

  moto.Freeze();
  for (const auto& [what, err] : EveryCall(s3, stored)) EXPECT_TRUE(err) << what << " succeeded on a frozen store";
  moto.Thaw();
  for (const auto& [what, err] : EveryCall(s3, stored)) EXPECT_TRUE(Ok(err)) << what << " after the store thawed";

  moto.Kill();
  for (const auto& [what, err] : EveryCall(s3, stored)) EXPECT_TRUE(err) << what << " succeeded on a dead store";
}

// The stall time guards every exchange: none at all is refused at start.
TEST(S3Storage, AStallTimeBelowASecondStopsTheStart) {
  config::Config cfg;
  cfg.StorageType = "aws";
  cfg.MinioEndpoint = zc::testing::S3Endpoint();
  cfg.MinioStallTimeoutSec = 0;
  auto s = NewStorage(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "UPLOADER_MINIO_STALL_TIMEOUT_SEC must be at least 1, not 0");
}

// A read that has begun when the store freezes ends with an error, not with a short object.
TEST(S3Storage, AReadCutByAFrozenStoreFails) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  // The stand-in store takes its time to begin an object this large on a loaded machine (more
  // than one second, once): a stall is a silence of five seconds here.
  auto opts = OwnStoreOpts(moto);
  opts.client.stall_timeout = std::chrono::seconds(5);
  S3Storage s3(opts);
  ASSERT_TRUE(Ok(s3.CreateBuckets(Context())));
  model::File stored = NewFile("mmexport");
  // Far more than the reader queues ahead and the sockets hold between them.
  stored.Size = 96 * kMiB;
  PatternReader body(*stored.Size);
  ASSERT_TRUE(Ok(s3.WriteFileFromStream(Context(), stored, body)));
  auto stream = s3.GetFileStream(Context(), stored);
  ASSERT_TRUE(stream);
  std::string first(kMiB, '\0');
  auto n = (*stream)->Read(first.data(), first.size());
  ASSERT_TRUE(n) << n.error().Message();
  moto.Freeze();
  int64_t total = static_cast<int64_t>(*n);
  std::string buf(kMiB, '\0');
  Error err;
  while (true) {
    auto got = (*stream)->Read(buf.data(), buf.size());
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) break;
    total += static_cast<int64_t>(*got);
  }
  moto.Thaw();
  EXPECT_TRUE(err) << "the read ended as if whole after " << total << " bytes";
  EXPECT_LT(total, *stored.Size);
}

}  // namespace
}  // namespace zc::uploader::storage
