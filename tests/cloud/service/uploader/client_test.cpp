// The back end's client of the upload service against the uploader program started on loopback,
// and, for answers that program never gives, against a loopback peer that gives them.
#include "cloud/service/uploader/client.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/crypto/encryption.h"
#include "common/http/test_client.h"
#include "common/httpclient/loopback_server.h"
#include "common/unavailable.h"
#include "support/moto_server.h"
#include "support/running_uploader.h"

namespace zc::service::uploader {
namespace {

using namespace std::chrono_literals;

const std::string kClientSecret = "client-test-sign-secret-of-thirty-two-bytes";

// A reader of a text that hands it out in small pieces, as a request body arrives.
class Trickle final : public io::Reader {
 public:
  explicit Trickle(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, size_t{8192}, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string Pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + salt) & 0xff);
  return s;
}

std::shared_ptr<UploaderHttpClient> ClientOf(const std::string& address, const std::string& secret = kClientSecret,
                                             std::chrono::milliseconds timeout = 30s) {
  auto c = UploaderHttpClient::New(address, "/api/v1/uploader", secret, timeout);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

model::FileInfo Info(const std::string& name, int64_t size, int64_t total = 0) {
  model::FileInfo f;
  f.OriginalName = name;
  f.MimeType = "application/octet-stream";
  f.UploadedSize = size;
  f.TargetSize = total;
  return f;
}

class StringSink final : public io::Writer {
 public:
  Error Write(std::string_view d) override {
    out += d;
    return {};
  }
  std::string out;
};

TEST(UploaderClient, StoresDownloadsAndDeletesWholeAndPartialFiles) {
  testing::RunningUploader up(kClientSecret);
  auto c = ClientOf(up.Address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseURL(), "http://" + up.Address() + "/api/v1/uploader/");
  Context ctx;

  // A whole file, streamed in small pieces; read back whole and into a writer.
  const std::string whole = Pattern(700 * 1024, 3);
  Trickle body(whole);
  auto id = c->UploadFile(ctx, {.FileType = "mmexport", .Body = &body, .FileInfo = Info("clip.bin", whole.size())});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Key.size(), 36u);
  auto back = c->DownloadFile(ctx, id->Key);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, whole);
  StringSink sink;
  auto n = c->DownloadFileTo(ctx, id->Key, sink);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(sink.out, whole);

  // In three parts: the first starts it, the later ones follow by index, the commit ends it.
  const std::string a = Pattern(5000, 1), b = Pattern(4000, 2), d = Pattern(3000, 7);
  Trickle first(a);
  auto started = c->InitPartialFileUpload(
      ctx, {.FileType = "backupZip", .Body = &first, .FileInfo = Info("node.zip", a.size(), a.size() + b.size() + d.size())});
  ASSERT_TRUE(started) << started.error().Message();
  int64_t index = 2;
  for (const std::string* part : {&b, &d}) {
    Trickle p(*part);
    Error sent = c->PartialFileUpload(
        ctx, {.Key = started->Key, .Index = index++, .PartSize = static_cast<int64_t>(part->size()), .Body = &p});
    ASSERT_FALSE(sent) << sent.Message();
  }
  Error committed = c->CommitPartialFileUpload(ctx, started->Key);
  ASSERT_FALSE(committed) << committed.Message();
  back = c->DownloadFile(ctx, started->Key);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, a + b + d);

  // Deleted once; then the upload service no longer knows the key.
  for (const auto& key : {id->Key, started->Key}) {
    EXPECT_FALSE(c->DeleteFile(ctx, key));
    EXPECT_EQ(c->DeleteFile(ctx, key), ErrFileNotFoundInStorage());
    auto gone = c->DownloadFile(ctx, key);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Message().starts_with("got bad http status code: 404 with body: ")) << gone.error().Message();
  }
  EXPECT_EQ(up.StoredFiles(), 0u);
}

// The upload service on object storage of the test's own, which freezes under a download: the
// client sees a failed download, never a shorter file that looks whole. While the store stays
// frozen an upload and a deletion fail (within the service's stall time, well inside the
// client's limit); once the store answers again the same file is downloaded whole, and deleted.
TEST(UploaderClient, TransfersThatTheStoreCutsFailAndNothingShortLooksWhole) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  testing::RunningUploader up(kClientSecret, [&](zc::uploader::config::Config& cfg) {
    cfg.StorageType = "aws";
    cfg.MinioEndpoint = moto.Endpoint();
    cfg.MinioAccessKey = "own";
    cfg.MinioSecretKey = "own-store-secret";
    cfg.MinioDefaultBucket = "zc-client-" + NewUUIDv4()->substr(0, 8);
    // Short beside the client's 30 s, long enough for a store on a busy host to start answering.
    cfg.MinioStallTimeoutSec = 4;
  });
  auto c = ClientOf(up.Address());
  ASSERT_TRUE(c);
  Context ctx;
  // Far more than the service queues ahead and the sockets hold between the three.
  const std::string big = Pattern(64 << 20, 5);
  io::StringReader body(big);
  auto id = c->UploadFile(ctx, {.FileType = "mmexport", .Body = &body, .FileInfo = Info("big.bin", big.size())});
  ASSERT_TRUE(id) << id.error().Message();

  // Freezes the store at the first bytes that arrive.
  struct FreezingSink final : io::Writer {
    explicit FreezingSink(zc::testing::MotoServer& m) : moto(m) {}
    Error Write(std::string_view d) override {
      out += d;
      if (!frozen) moto.Freeze();
      frozen = true;
      return {};
    }
    zc::testing::MotoServer& moto;
    bool frozen = false;
    std::string out;
  } sink(moto);
  auto cut = c->DownloadFileTo(ctx, id->Key, sink);
  EXPECT_TRUE(sink.frozen);
  EXPECT_FALSE(cut) << "a cut download succeeded with " << *cut << " bytes of " << big.size();
  EXPECT_LT(sink.out.size(), big.size());

  const std::string small = Pattern(4096, 6);
  io::StringReader refused(small);
  EXPECT_FALSE(c->UploadFile(ctx, {.FileType = "mmexport", .Body = &refused, .FileInfo = Info("s.bin", small.size())}));
  moto.Thaw();
  auto back = c->DownloadFile(ctx, id->Key);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == big) << "downloaded " << back->size() << " bytes of " << big.size();

  // A deletion the frozen store never answered fails; the store may apply it once it thaws (it
  // had the request), and the deletion sent again completes either way. Sent again while the
  // store is still frozen it fails as the first did: what cut the first (its connection to the
  // store, the row it kept) stops nothing later.
  moto.Freeze();
  Error kept = c->DeleteFile(ctx, id->Key);
  Error still = c->DeleteFile(ctx, id->Key);
  moto.Thaw();
  EXPECT_TRUE(kept);
  EXPECT_NE(kept, ErrFileNotFoundInStorage());
  for (const Error& err : {kept, still}) {
    EXPECT_TRUE(err.Message().starts_with("got bad http status code: 500 with body: ")) << err.Message();
    EXPECT_NE(err.Message().find("failed to remove file"), std::string::npos) << err.Message();
  }
  Error again = c->DeleteFile(ctx, id->Key);
  EXPECT_FALSE(again) << again.Message();
  Error gone = c->DeleteFile(ctx, id->Key);
  EXPECT_EQ(gone, ErrFileNotFoundInStorage()) << gone.Message();
}

TEST(UploaderClient, TheUploadServiceRefusesAnotherSecret) {
  testing::RunningUploader up(kClientSecret);
  auto c = ClientOf(up.Address(), "another-secret-of-at-least-thirty-two-bytes");
  ASSERT_TRUE(c);
  Context ctx;
  io::StringReader body("abc");
  auto id = c->UploadFile(ctx, {.FileType = "mmexport", .Body = &body, .FileInfo = Info("a.bin", 3)});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "http response with error; error: status code 0 key: invalid request sign");

  // A key the right client stored: the wrong one can neither read, commit nor delete it.
  auto right = ClientOf(up.Address());
  io::StringReader again("abc");
  auto stored = right->UploadFile(ctx, {.FileType = "mmexport", .Body = &again, .FileInfo = Info("a.bin", 3)});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(c->DownloadFile(ctx, stored->Key).error().Message().starts_with("got bad http status code: 403"));
  EXPECT_TRUE(c->DeleteFile(ctx, stored->Key).Message().starts_with("got bad http status code: 403"));
  EXPECT_TRUE(right->DownloadFile(ctx, stored->Key));
}

TEST(UploaderClient, ADownloadLinksSignCannotDeleteOrCommit) {
  testing::RunningUploader up(kClientSecret);
  auto c = ClientOf(up.Address());
  Context ctx;
  io::StringReader body("abc");
  auto stored = c->UploadFile(ctx, {.FileType = "mmexport", .Body = &body, .FileInfo = Info("a.bin", 3)});
  ASSERT_TRUE(stored);
  // The sign of the key alone, as links carry it, is refused on DELETE.
  const std::string link_sign = encryption::HMACSHA256URLBase64(kClientSecret, stored->Key);
  auto answer = http::testing::RoundTrip(up.Port(), "DELETE /api/v1/uploader/file/" + stored->Key +
                                                        " HTTP/1.1\r\nHost: u\r\nConnection: close\r\nX-Uploader-Sign: " +
                                                        link_sign + "\r\n\r\n");
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_TRUE(c->DownloadFile(ctx, stored->Key));
  EXPECT_FALSE(c->DeleteFile(ctx, stored->Key));
}

// A peer that answers as told and records what it was asked.
struct Told {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
};

class Peer {
 public:
  Peer()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          Told t;
          {
            std::lock_guard lock(mu_);
            paths_.push_back(r.path);
            queries_.push_back(r.raw_query);
            signs_.emplace_back(r.header.Get("X-Uploader-Sign"));
            t = told_;
          }
          std::this_thread::sleep_for(t.delay);
          if (!t.content_type.empty()) w.Header().Set("Content-Type", t.content_type);
          w.WriteHeader(t.status);
          (void)w.Write(t.body);
        }) {}
  void Tell(Told t) {
    std::lock_guard lock(mu_);
    told_ = std::move(t);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(srv_.Port()); }
  std::string LastPath() {
    std::lock_guard lock(mu_);
    return paths_.empty() ? "" : paths_.back();
  }
  std::string LastQuery() {
    std::lock_guard lock(mu_);
    return queries_.empty() ? "" : queries_.back();
  }
  std::string LastSign() {
    std::lock_guard lock(mu_);
    return signs_.empty() ? "" : signs_.back();
  }

 private:
  std::mutex mu_;
  Told told_;
  std::vector<std::string> paths_, queries_, signs_;
  testing::LoopbackPeer srv_;
};

TEST(UploaderClient, RequestsKeepTheBasePathAndSignTheirText) {
  Peer peer;
  auto c = ClientOf(peer.Address());
  Context ctx;
  peer.Tell({.body = R"({"key":"k-1"})"});
  io::StringReader empty("");
  auto id = c->UploadFile(ctx, {.FileType = "face", .Body = &empty, .Convert = "image/jpeg", .ScaleTo = 512,
                                .FileInfo = Info("a b.jpg", 0)});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Key, "k-1");
  EXPECT_EQ(peer.LastPath(), "/api/v1/uploader/file");
  EXPECT_EQ(peer.LastQuery(),
            "name=a+b.jpg&type=face&mimeType=application%2Foctet-stream&fileSize=0&convert=image%2Fjpeg&scaleTo=512");
  EXPECT_EQ(peer.LastSign(), encryption::HMACSHA256URLBase64(kClientSecret, "0"));

  peer.Tell({.status = 204, .content_type = ""});
  EXPECT_FALSE(c->CommitPartialFileUpload(ctx, "k-1"));
  EXPECT_EQ(peer.LastPath(), "/api/v1/uploader/partial_file/k-1/commit");
  EXPECT_EQ(peer.LastSign(), encryption::HMACSHA256URLBase64(kClientSecret, "commitPartialFileUpload:k-1"));
  EXPECT_FALSE(c->DeleteFile(ctx, "k-1"));
  EXPECT_EQ(peer.LastSign(), encryption::HMACSHA256URLBase64(kClientSecret, "deleteFile:k-1"));
  io::StringReader part("xyz");
  EXPECT_FALSE(c->PartialFileUpload(ctx, {.Key = "k-1", .Index = 2, .PartSize = 3, .Body = &part}));
  EXPECT_EQ(peer.LastQuery(), "index=2&partSize=3");
  EXPECT_EQ(peer.LastSign(), encryption::HMACSHA256URLBase64(kClientSecret, "3"));
}

TEST(UploaderClient, AnswersThatAreNotSuccessesBecomeTheirErrors) {
  Peer peer;
  auto c = ClientOf(peer.Address());
  Context ctx;
  auto upload = [&] {
    io::StringReader b("abc");
    auto r = c->UploadFile(ctx, {.FileType = "mmexport", .Body = &b, .FileInfo = Info("a", 3)});
    return r ? Error() : r.error();
  };
  auto init = [&] {
    io::StringReader b("abc");
    auto r = c->InitPartialFileUpload(ctx, {.FileType = "mmexport", .Body = &b, .FileInfo = Info("a", 3, 9)});
    return r ? Error() : r.error();
  };
  auto download = [&] {
    auto r = c->DownloadFile(ctx, "k");
    return r ? Error() : r.error();
  };
  auto remove = [&] { return c->DeleteFile(ctx, "k"); };
  struct Case {
    std::string name;
    Told told;
    std::function<Error()> call;
    std::string error;
  } cases[] = {
      {"a refusal with a code", {.status = 403, .body = R"({"code":403,"description":"no"})"}, upload,
       "http response with error; error: status code 403 key: no"},
      {"too large", {.status = 413, .body = R"({"description":"big"})"}, init,
       "http response with error; error: status code 0 key: big"},
      {"a plain-text failure", {.status = 500, .content_type = "text/plain", .body = "boom"}, upload,
       "got unregisted bad status code: 500"},
      {"an upload answered 201 without a body", {.status = 201, .content_type = ""}, upload,
       "got empty body with correct status code: 201"},
      {"a start answered 201", {.status = 201, .body = R"({"key":"k"})"}, init, "got unregisted bad status code: 201"},
      {"a start answered 200 without JSON", {.status = 200, .content_type = "text/plain", .body = "k"}, init,
       "got empty body object with correct status code: 200 with raw body k"},
      {"an answer that is no JSON record", {.status = 200, .body = "[1"}, upload,
       "failed read and parse upload file http response; error: "},
      {"a delete answered 500", {.status = 500, .content_type = "text/plain", .body = "broken disk"}, remove,
       "got bad http status code: 500 with body: broken disk"},
      {"an empty download", {.status = 200, .content_type = ""}, download,
       "got empty body with correct status code: 200"},
  };
  for (const auto& tc : cases) {
    peer.Tell(tc.told);
    Error err = tc.call();
    ASSERT_TRUE(err) << tc.name;
    EXPECT_TRUE(err.Message().starts_with(tc.error)) << tc.name << ": " << err.Message();
  }
  peer.Tell({.status = 404, .content_type = ""});
  EXPECT_EQ(remove(), ErrFileNotFoundInStorage());
}

// An upload service that takes no connection (it is being started again) is away: every request
// fails as the neighbour's absence, which the back end answers 503 with Retry-After; one that
// answered and failed is not.
TEST(UploaderClient, AnUploadServiceThatTakesNoConnectionIsAway) {
  int closed = 0;
  {
    Peer gone;
    closed = std::stoi(gone.Address().substr(gone.Address().rfind(':') + 1));
  }
  auto c = ClientOf("127.0.0.1:" + std::to_string(closed));
  Context ctx;
  auto ErrOf = [](const auto& r) { return r ? Error() : r.error(); };
  io::StringReader b1("abc"), b2("abc"), b3("abc");
  const std::pair<const char*, Error> calls[] = {
      {"upload", ErrOf(c->UploadFile(ctx, {.FileType = "mmexport", .Body = &b1, .FileInfo = Info("a", 3)}))},
      {"start", ErrOf(c->InitPartialFileUpload(ctx, {.FileType = "mmexport", .Body = &b2, .FileInfo = Info("a", 3, 9)}))},
      {"part", c->PartialFileUpload(ctx, {.Key = "k", .PartSize = 3, .Body = &b3})},
      {"commit", c->CommitPartialFileUpload(ctx, "k")},
      {"download", ErrOf(c->DownloadFile(ctx, "k"))},
      {"delete", c->DeleteFile(ctx, "k")},
  };
  for (const auto& [name, err] : calls) {
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(Is(err, ErrUnavailable())) << name << ": " << err.Message();
    EXPECT_EQ(httperror::AppErrToHttpErr(err)->Status(), 503) << name << ": " << err.Message();
  }
  Peer peer;
  peer.Tell({.status = 500, .content_type = "text/plain", .body = "boom"});
  EXPECT_FALSE(Is(ClientOf(peer.Address())->DeleteFile(ctx, "k"), ErrUnavailable()));
}

// An upload service whose database cannot be reached answers 503 (JSON on most routes, the bare
// description on a download) and did none of the request: every call fails as the neighbour's
// absence, answered 503, and a start keeps the service's description. So does every call that its
// HTTP server refuses for want of room (plain text, from the request's head: an upload past the
// number it takes at once, a request that finds no thread).
TEST(UploaderClient, AnUploadServiceWhoseDatabaseIsAwayAsksToComeAgain) {
  Peer peer;
  auto c = ClientOf(peer.Address());
  Context ctx;
  auto ErrOf = [](const auto& r) { return r ? Error() : r.error(); };
  const Told json{.status = 503, .body = R"({"description":"transaction failed: the database failed","inner":null,"stacktrace":""})"};
  const Told bare{.status = 503, .content_type = "application/octet-stream", .body = "get file by key failed: the database failed"};
  const struct {
    const char* name;
    Told told;
    std::function<Error()> call;
  } calls[] = {
      {"upload", json, [&] {
         io::StringReader b("abc");
         return ErrOf(c->UploadFile(ctx, {.FileType = "mmexport", .Body = &b, .FileInfo = Info("a", 3)}));
       }},
      {"start", json, [&] {
         io::StringReader b("abc");
         return ErrOf(c->InitPartialFileUpload(ctx, {.FileType = "mmexport", .Body = &b, .FileInfo = Info("a", 3, 9)}));
       }},
      {"part", json, [&] {
         io::StringReader b("abc");
         return c->PartialFileUpload(ctx, {.Key = "k", .PartSize = 3, .Body = &b});
       }},
      {"commit", json, [&] { return c->CommitPartialFileUpload(ctx, "k"); }},
      {"download", bare, [&] { return ErrOf(c->DownloadFile(ctx, "k")); }},
      {"delete", json, [&] { return c->DeleteFile(ctx, "k"); }},
  };
  for (const auto& call : calls) {
    peer.Tell(call.told);
    Error err = call.call();
    ASSERT_TRUE(err) << call.name;
    EXPECT_TRUE(Is(err, ErrUnavailable())) << call.name << ": " << err.Message();
    EXPECT_EQ(httperror::AppErrToHttpErr(err)->Status(), 503) << call.name << ": " << err.Message();
    EXPECT_NE(err.Message().find("the database failed"), std::string::npos) << call.name << ": " << err.Message();
  }
  const Told refused{.status = 503, .content_type = "text/plain; charset=utf-8", .body = "503 Service Unavailable"};
  for (const auto& call : calls) {
    peer.Tell(refused);
    Error err = call.call();
    ASSERT_TRUE(err) << call.name;
    EXPECT_TRUE(Is(err, ErrUnavailable())) << call.name << ", refused for want of room: " << err.Message();
    EXPECT_EQ(httperror::AppErrToHttpErr(err)->Status(), 503) << call.name << ": " << err.Message();
  }
}

TEST(UploaderClient, ATransferBeyondTheTimeLimitFailsAsItsSending) {
  Peer peer;
  auto c = ClientOf(peer.Address(), kClientSecret, 300ms);
  peer.Tell({.status = 200, .body = "late", .delay = 1500ms});
  auto start = std::chrono::steady_clock::now();
  auto r = c->DownloadFile(Context(), "k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed exec download file http request; error: ")) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));

  auto refused = UploaderHttpClient::New("127.0.0.1:1", "/api/v1/uploader", kClientSecret);
  ASSERT_TRUE(refused);
  io::StringReader b("abc");
  auto id = (*refused)->UploadFile(Context(), {.FileType = "x", .Body = &b, .FileInfo = Info("a", 3)});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Message().starts_with("failed exec upload file http request; error: ")) << id.error().Message();

  auto none = UploaderHttpClient::New("", "/api/v1/uploader", kClientSecret);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->DeleteFile(Context(), "k").Message(), "no upload service address is configured (UPLOADER_ADDR)");
  EXPECT_FALSE(UploaderHttpClient::New("a/b", "/api/v1/uploader", kClientSecret));
  auto unsigned_ = UploaderHttpClient::New("127.0.0.1:1", "/api/v1/uploader", "");
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ((*unsigned_)->DeleteFile(Context(), "k").Message(), "no request-sign secret of the upload service is configured");
}

}  // namespace
}  // namespace zc::service::uploader
