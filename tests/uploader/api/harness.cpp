/*
 * Stands up a whole upload service for one test and talks to it over real HTTP. The constructor
 * fills one config, builds the service from it, optionally swaps some of its parts, then binds a
 * server and runs it on a second thread. Requests go through Do, which writes raw HTTP to the
 * bound port; Upload adds the query and signature on top of it. The destructor undoes this in
 * reverse, since the server's handlers use the service until they end.
 */
#include "harness.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "support/servers.h"
#include "uploader/authorizer/sign.h"
#include "uploader/handler/server.h"
#include "uploader/repository/store.h"
#include "uploader/thumbnailer/thumbnailer.h"

namespace zc::uploader::testing {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a log not yet written is no error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Harness::Harness(HarnessOptions opts) : db_(repository::Migrations()) {
  dir_ = fs::temp_directory_path() / ("zc-uploader-" + *NewUUIDv4());
  fs::create_directories(dir_ / "files");
  cfg_.LogDir = (dir_ / "log").string();
  cfg_.LogLevel = "debug";
  cfg_.DBURL = db_.URL();
  cfg_.StorageType = opts.storage;
  cfg_.LocalStorageDir = (dir_ / "files").string();
  if (opts.storage == "aws") {
    cfg_.MinioEndpoint = zc::testing::S3Endpoint();
    cfg_.MinioAccessKey = zc::testing::S3AccessKey();
    cfg_.MinioSecretKey = zc::testing::S3SecretKey();
    // The first 18 characters are three UUID groups with their hyphens (8+1+4+1+4), so the name
    // has 21 characters and ends in a hex digit, as S3 names may not end in a hyphen.
    cfg_.MinioDefaultBucket = "zc-" + NewUUIDv4()->substr(0, 18);
    cfg_.MinioBackupsBucket = "zc-" + NewUUIDv4()->substr(0, 18);
  }
  if (opts.queue) {
    nats_ = std::make_unique<zc::testing::NatsServer>();
    EXPECT_TRUE(nats_->Start()) << "the test's nats-server did not start";
    cfg_.NatsJetStreamURLs = {nats_->URL()};
  } else {
    cfg_.NatsThumbsWorkersCount = 0;
  }
  cfg_.AuthorizerType = opts.authorizer;
  cfg_.AuthorizerURL = opts.authorizer_url;
  cfg_.RequestsSignSecret = "test-sign-secret-of-the-uploader-api";
  cfg_.ShowSwaggerAPI = opts.show_swagger;
  // Runs after the settings above and before Init, so a test can override any of them.
  if (opts.tweak) opts.tweak(cfg_);

  auto svc = service::Init(cfg_);
  EXPECT_TRUE(svc) << (svc ? "" : svc.error().Message());
  // Leaves server_ null, which Do, Port, Pool and the destructor check for.
  if (!svc) return;
  svc_ = *svc;
  if (opts.wrap_repository || opts.wrap_storage) {
    service::Parts parts = svc_->GetParts();
    if (opts.wrap_repository) parts.repository = opts.wrap_repository(parts.repository);
    if (opts.wrap_storage) parts.storage = opts.wrap_storage(parts.storage);
    // The existing thumbnailer was built before the wrapping, so replacing parts.storage alone
    // would not reach it. The old one is closed first, and the new one takes the already wrapped
    // parts.
    if (opts.thumbnails_from_wrapped_storage) {
      EXPECT_FALSE(opts.queue) << "the thumbnailer is built anew without the queue";
      (void)parts.thumbnailer->CloseThumbnailer();
      auto thumbs = thumbnailer::NewThumbnailer(parts.log, cfg_, {.storage = parts.storage, .repository = parts.repository,
                                                                  .metrics = parts.metrics});
      EXPECT_TRUE(thumbs) << (thumbs ? "" : thumbs.error().Message());
      if (thumbs) parts.thumbnailer = std::move(*thumbs);
    }
    svc_ = std::make_shared<service::Uploader>(std::move(parts));
  }
  // Must follow the wrapping, so that the handlers get the final service.
  handlers_ = std::make_unique<handler::UploaderHandlers>(*svc_);
  log::Logger quiet(log::StderrSink(), log::Level::Panic);
  // Port 0 lets the system pick a free port, so harnesses can run side by side.
  http::ServerOptions server_opts = handler::ServerOptionsFor("127.0.0.1:0", quiet);
  if (opts.tweak_server) opts.tweak_server(server_opts);
  server_ = std::make_unique<http::Server>(handler::BindAPI(*handlers_, quiet), server_opts);
  auto err = server_->Listen();
  EXPECT_FALSE(err) << err.Message();
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

Harness::~Harness() {
  if (server_) {
    // Close comes before the join because the thread is inside Serve until the server stops.
    server_->Close();
    if (serving_.joinable()) serving_.join();
    // Waits for handlers still running (an upload whose client left): they use the service.
    server_.reset();
  }
  if (svc_) (void)svc_->Shutdown();
  handlers_.reset();
  svc_.reset();
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  fs::remove_all(dir_, ec);
}

http::testing::Response Harness::Do(std::string_view method, std::string_view target, std::string_view headers,
                                    std::string_view body) const {
  // A harness whose service did not start has said so; its requests answer nothing.
  if (!server_) return {};
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: uploader\r\n" +
                    std::string(headers);
  if (!body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  // A HEAD response has no body even if it states a length, so the reader is told.
  return http::testing::RoundTrip(server_->Port(), raw, method == "HEAD");
}

std::string Harness::Sign(std::string_view text) const { return authorizer::HMACSign(cfg_.RequestsSignSecret, text); }

std::string Harness::Upload(const std::string& bytes, const std::string& mime, const std::string& name,
                            const std::string& type, const std::string& extra_query) {
  // The signature covers this decimal size, not the content: 5 bytes give fileSize=5 and a
  // signature of "5". extra_query is appended unescaped and needs its own leading "&".
  std::string size = std::to_string(bytes.size());
  auto resp = Do("POST",
                 Path("/file?fileSize=" + size + "&mimeType=" + http::QueryEscape(mime) + "&name=" +
                      http::QueryEscape(name) + "&type=" + type + extra_query),
                 "Content-Type: application/octet-stream\r\n" + SignHeader(size), bytes);
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto at = resp.body.find("\"key\":\"");
  if (resp.status != 200 || at == std::string::npos) return "";
  // Skips the 7 characters of "key":" and takes 36, the length of a UUID in text form.
  return resp.body.substr(at + 7, 36);
}

std::string Harness::ServiceLog() const { return ReadFile(dir_ / "log" / "uploader.log"); }

}  // namespace zc::uploader::testing
