// The uploader's run as the program makes it, stopped as a termination signal stops it, while a
// thumbnail is being made: on local disk and on object storage (moto_server, reached through a
// loopback relay that can stall the store's answers, as a store that stops answering does).
#include "uploader/main/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/http.h"
#include "common/pg/pool.h"
#include "common/process/process.h"
#include "common/uuid.h"
#include "fixtures.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/system.h"
#include "test_client.h"
#include "uploader/authorizer/sign.h"
#include "uploader/repository/repository.h"

namespace zc::uploader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP relay on loopback to an upstream server. Once told to, it stops passing on any answer
// that carries more than 1 MiB (the stored image): the store then stalls mid-answer.
class StallingRelay {
 public:
  explicit StallingRelay(std::string upstream) : upstream_port_(static_cast<uint16_t>(std::stoi(upstream.substr(upstream.rfind(':') + 1)))) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~StallingRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepting_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void StallLargeAnswers() { stall_ = true; }
  int Stalled() const { return stalled_; }

 private:
  void Accept() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(upstream_port_);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        ::close(up);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(up);
      pumps_.emplace_back([this, client, up] { Pump(client, up, false); });
      pumps_.emplace_back([this, client, up] { Pump(up, client, true); });
    }
  }
  void Pump(int from, int to, bool answers) {
    char buf[64 * 1024];
    bool stalled = false;
    while (true) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (answers && stall_ && !stalled && chunk.starts_with("HTTP/1.1 2")) {
        std::smatch m;
        std::string head(chunk.substr(0, chunk.find("\r\n\r\n")));
        if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")) && std::stoll(m[1]) > (1 << 20)) {
          stalled = true;
          ++stalled_;
        }
      }
      if (stalled) continue;  // swallowed: the client waits for bytes that never come
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    // A stalled answer never ends either: the client's side stays open until the relay goes.
    while (stalled && !stop_) std::this_thread::sleep_for(20ms);
    ::shutdown(to, SHUT_WR);
  }

  uint16_t upstream_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, stall_{false};
  std::atomic<int> stalled_{0};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// The names of the objects in a bucket (a signed GET of the bucket, as curl signs it).
std::vector<std::string> ObjectsIn(const std::string& bucket) {
  process::Command cmd;
  cmd.path = "curl";
  cmd.args = {"-sS", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
              zc::testing::S3AccessKey() + ":" + zc::testing::S3SecretKey(),
              "http://" + zc::testing::S3Endpoint() + "/" + bucket};
  cmd.capture_stdout = true;
  auto out = process::Run(Context(), cmd);
  EXPECT_TRUE(out && out->status.Success());
  std::vector<std::string> keys;
  if (!out) return keys;
  std::regex key("<Key>([^<]*)</Key>");
  for (std::sregex_iterator it(out->out.begin(), out->out.end(), key), end; it != end; ++it) keys.push_back((*it)[1]);
  return keys;
}

// The ids of the uploads in parts open in a bucket.
std::vector<std::string> UploadsIn(const std::string& bucket) {
  process::Command cmd;
  cmd.path = "curl";
  cmd.args = {"-sS", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
              zc::testing::S3AccessKey() + ":" + zc::testing::S3SecretKey(),
              "http://" + zc::testing::S3Endpoint() + "/" + bucket + "?uploads="};
  cmd.capture_stdout = true;
  auto out = process::Run(Context(), cmd);
  EXPECT_TRUE(out && out->status.Success());
  std::vector<std::string> ids;
  if (!out) return ids;
  std::regex id("<UploadId>([^<]*)</UploadId>");
  for (std::sregex_iterator it(out->out.begin(), out->out.end(), id), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

struct Case {
  std::string name;
  std::string storage;
  int64_t graceful;
  std::chrono::milliseconds signal_after;  // from the start of the upload
  bool stall;                              // the store stalls while the image is read
};

class ShutdownDuringAThumbnail : public ::testing::TestWithParam<Case> {};

// A PNG bomb is uploaded and the termination signal comes while its thumbnail is made. Whatever
// the timing, the upload is either whole (row, bytes and thumbnail, answered 200) or undone (no
// row, no bytes): never a ready row without its bytes. The exit line is the last line, after the
// last handler ended, and the run ends within the graceful limit and the undoing's own time.
TEST_P(ShutdownDuringAThumbnail, LeavesAWholeFileOrNothingAndExitsLast) {
  const Case& c = GetParam();
  zc::testing::TempDatabase db;
  fs::path dir = fs::temp_directory_path() / ("zc-program-" + *NewUUIDv4());
  fs::create_directories(dir / "files");
  std::unique_ptr<StallingRelay> relay;
  config::Config cfg;
  cfg.LogDir = "";  // the service log goes to standard output with the start, access and exit lines
  cfg.LogLevel = "debug";
  cfg.DBURL = db.URL();
  cfg.StorageType = c.storage;
  cfg.LocalStorageDir = (dir / "files").string();
  if (c.storage == "aws") {
    relay = std::make_unique<StallingRelay>(zc::testing::S3Endpoint());
    cfg.MinioEndpoint = relay->Endpoint();
    cfg.MinioAccessKey = zc::testing::S3AccessKey();
    cfg.MinioSecretKey = zc::testing::S3SecretKey();
    cfg.MinioDefaultBucket = "zc-" + NewUUIDv4()->substr(0, 18);
  }
  cfg.NatsThumbsWorkersCount = 0;
  cfg.AuthorizerType = "test";
  cfg.RequestsSignSecret = "program-sign-secret-of-the-uploader-run";
  cfg.GracefulShutdownTimeoutSec = c.graceful;
  cfg.MediaThumbnailMaxPixels = int64_t{1} << 40;  // the bomb is decoded, not refused from its header
  const std::string bomb = testing::MakePNGBomb(30000, 30000);

  ::testing::internal::CaptureStdout();
  auto stopper = std::make_shared<program::Stopper>();
  std::promise<uint16_t> listening;
  std::atomic<int> status{-1};
  std::thread running([&] {
    status = program::Run(cfg, log::StandardLogger(),
                          {.stopper = stopper,
                           .listen_addr = "127.0.0.1:0",
                           .debug_addr = "",
                           .on_listening = [&](uint16_t port) { listening.set_value(port); }});
  });
  auto port_ready = listening.get_future();
  if (port_ready.wait_for(30s) != std::future_status::ready) {
    stopper->Signal();
    running.join();
    std::string out = ::testing::internal::GetCapturedStdout();
    FAIL() << "the uploader did not start (status " << status.load() << "): " << out;
  }
  uint16_t port = port_ready.get();
  if (relay && c.stall) relay->StallLargeAnswers();

  std::string size = std::to_string(bomb.size());
  http::testing::Response answer;
  // The signal's delay counts from when the client has handed over the whole body (at once on a
  // quiet host; later on a loaded one, whose server reads more slowly).
  std::promise<void> sent;
  std::thread client([&] {
    http::testing::Conn conn(port);  // a refused connection fails the test by its exception
    conn.Send("POST /api/v1/uploader/file?fileSize=" + size + "&mimeType=image%2Fpng&name=bomb.png&type=bomb HTTP/1.1\r\n"
              "Host: u\r\nContent-Type: application/octet-stream\r\nX-Uploader-Sign: " +
              authorizer::HMACSign(cfg.RequestsSignSecret, size) + "\r\nContent-Length: " + size + "\r\n\r\n");
    conn.Send(bomb);
    sent.set_value();
    try {
      answer = conn.ReadResponse(false, 60s);
    } catch (const std::exception&) {
      // Closed without an answer.
    }
  });
  auto body_sent = sent.get_future();
  body_sent.wait_for(30s);
  std::this_thread::sleep_for(c.signal_after);
  auto signalled = std::chrono::steady_clock::now();
  stopper->Signal();
  stopper->Signal();  // a second signal changes nothing
  running.join();
  auto took = std::chrono::steady_clock::now() - signalled;
  client.join();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(status.load(), 0);
  EXPECT_LT(took, std::chrono::seconds(c.graceful) + 10s);
  // The exit line is the last line, after the last handler's lines.
  auto last_of = [&](const std::string& what) { return out.rfind(what); };
  size_t exit_line = last_of("\"msg\":\"exit with ok\"");
  ASSERT_NE(exit_line, std::string::npos) << out;
  EXPECT_NE(out.find("application uploader with version", exit_line), std::string::npos);
  size_t handled = last_of("\"msg\":\"completed handling request\"");
  // Without a graceful time a request still being read when the signal comes never reaches its
  // handler (nothing is stored then, as checked below); with one, its handler runs and ends.
  if (c.graceful > 0) ASSERT_NE(handled, std::string::npos) << "the handler never ended: " << out;
  if (handled != std::string::npos) EXPECT_LT(handled, exit_line);
  EXPECT_NE(out.find("\"msg\":\"Server already shutting down\""), std::string::npos);

  // A whole file, or nothing.
  auto repo = repository::New(cfg, log::Logger(log::StderrSink(), log::Level::Panic));
  ASSERT_TRUE(repo) << repo.error().Message();
  model::UContext ctx = model::NewContext(Context(), log::Logger(log::StderrSink(), log::Level::Panic));
  auto rows = (*repo)->GetFilesMetadataByCategory(ctx, "bomb");
  ASSERT_TRUE(rows);
  std::vector<std::string> stored;
  if (c.storage == "local") {
    for (const auto& e : fs::recursive_directory_iterator(dir / "files")) {
      if (e.is_regular_file()) stored.push_back(e.path().filename().string());
    }
  } else {
    for (const auto& k : ObjectsIn(cfg.MinioDefaultBucket)) stored.push_back(k.substr(k.rfind('/') + 1));
  }
  if (rows->empty()) {
    EXPECT_TRUE(stored.empty()) << "bytes left without a row: " << stored.size();
    EXPECT_NE(answer.status, 200);
  } else {
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_NE(handled, std::string::npos) << "a stored file whose handler never ended: " << out;
    const model::File& f = rows->front();
    EXPECT_EQ(f.StateValue(), model::kStateReady);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(std::find(stored.begin(), stored.end(), f.KeyText()), stored.end()) << "a ready row without its bytes";
    EXPECT_TRUE(f.ThumbnailID.value_or(0) != 0) << "a ready row without its thumbnail";
    EXPECT_EQ(stored.size(), 2u);
  }
  if (c.stall) {
    // The store stalled past the graceful limit: the request ended without an answer, and undid
    // its upload in a context of its own.
    EXPECT_GE(relay->Stalled(), 1);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(answer.status, 0) << answer.body;
    EXPECT_NE(out.find("\"msg\":\"file thumbnail generation failed\""), std::string::npos);
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Uploader, ShutdownDuringAThumbnail,
    ::testing::Values(Case{"disk, the thumbnail ends within the graceful limit", "local", 3, 1500ms, false},
                      Case{"disk, no graceful time", "local", 0, 300ms, false},
                      Case{"object storage, the store stalls past the graceful limit", "aws", 3, 1500ms, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// The uploader's run on object storage, walked as the back end walks an upload in parts: a part
// number beyond the store's last and parts the store will not join (below 5 MiB but the last) are
// refused with 400 and a text that tells the sender why; a small first part of a whole not known
// is refused with the second part, and the upload given up then leaves nothing in the bucket, not
// even an open upload.
TEST(UploaderRunOnObjectStorage, PartsTheStoreCannotTakeAreRefusedAsTheSendersMistake) {
  zc::testing::TempDatabase db;
  config::Config cfg;
  cfg.LogDir = "";
  cfg.DBURL = db.URL();
  cfg.StorageType = "aws";
  cfg.MinioEndpoint = zc::testing::S3Endpoint();
  cfg.MinioAccessKey = zc::testing::S3AccessKey();
  cfg.MinioSecretKey = zc::testing::S3SecretKey();
  cfg.MinioDefaultBucket = "zc-" + NewUUIDv4()->substr(0, 18);
  cfg.NatsThumbsWorkersCount = 0;
  cfg.AuthorizerType = "test";
  cfg.RequestsSignSecret = "program-sign-secret-of-the-uploader-run";

  ::testing::internal::CaptureStdout();
  auto stopper = std::make_shared<program::Stopper>();
  std::promise<uint16_t> listening;
  std::atomic<int> status{-1};
  std::thread running([&] {
    status = program::Run(cfg, log::StandardLogger(),
                          {.stopper = stopper,
                           .listen_addr = "127.0.0.1:0",
                           .debug_addr = "",
                           .on_listening = [&](uint16_t port) { listening.set_value(port); }});
  });
  auto port_ready = listening.get_future();
  if (port_ready.wait_for(30s) != std::future_status::ready) {
    stopper->Signal();
    running.join();
    FAIL() << "the uploader did not start (status " << status.load() << "): " << ::testing::internal::GetCapturedStdout();
  }
  const uint16_t port = port_ready.get();
  auto exchange = [&](const std::string& method, const std::string& target, const std::string& signed_text,
                      const std::string& body) {
    http::testing::Conn conn(port);
    conn.Send(method + " /api/v1/uploader" + target + " HTTP/1.1\r\nHost: u\r\nContent-Type: application/octet-stream\r\n" +
              "X-Uploader-Sign: " + authorizer::HMACSign(cfg.RequestsSignSecret, signed_text) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return conn.ReadResponse(false, 30s);
  };
  // The walk; the run is stopped after it however it ends.
  auto walk = [&] {
    // A first part too small for the whole it is not: no commit could join it, and it cannot be
    // sent again.
    auto small = exchange("POST", "/partial_file?fileSize=10&partSize=5&mimeType=text%2Fplain&name=a.txt&type=mmexport",
                          "5", "hello");
    EXPECT_EQ(small.status, 400);
    EXPECT_EQ(small.body, R"({"description":"File part is too small: every part but the last must hold at least )"
                          R"(5242880 bytes on object storage","inner":null,"stacktrace":""})" "\n");
    // The whole not yet known: the start cannot tell, a second part does. The upload, which no
    // commit could join any more, is given up then: nothing of it stays open at the store.
    auto started = exchange("POST", "/partial_file?fileSize=0&partSize=5&mimeType=text%2Fplain&name=a.txt&type=mmexport",
                            "5", "hello");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string key = started.body.substr(8, 36);
    auto beyond = exchange("PUT", "/partial_file/" + key + "?index=10000&partSize=5", "5", "world");
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body, R"({"description":"File part index is too big","inner":null,"stacktrace":""})" "\n");
    EXPECT_EQ(UploadsIn(cfg.MinioDefaultBucket).size(), 1u);
    auto second = exchange("PUT", "/partial_file/" + key + "?index=9999&partSize=5", "5", "world");
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body, R"({"description":"File part is too small: every part but the last must hold at least )"
                           R"(5242880 bytes on object storage","inner":null,"stacktrace":""})" "\n");
    EXPECT_TRUE(UploadsIn(cfg.MinioDefaultBucket).empty());
    EXPECT_EQ(exchange("PUT", "/partial_file/" + key + "/commit", "commitPartialFileUpload:" + key, "").status, 404);
  };
  walk();
  stopper->Signal();
  running.join();
  // The failures above were written among the run's captured lines.
  std::string out = ::testing::internal::GetCapturedStdout();
  if (HasFailure()) std::cerr << out;
  EXPECT_EQ(status.load(), 0);
  EXPECT_TRUE(ObjectsIn(cfg.MinioDefaultBucket).empty());
}

// The program started on its own whose database does not answer waits for it; a termination
// signal during that wait ends the run at once with the exit line, and the database is neither
// waited for further nor migrated. The termination, interrupt, hang-up and quit signals alike.
TEST(UploaderStart, AStopSignalWhileWaitingForTheDatabaseEndsTheRun) {
  fs::path dir = fs::temp_directory_path() / ("zc-program-wait-" + *NewUUIDv4());
  fs::create_directories(dir / "files");
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    process::Command cmd;
    cmd.path = ZC_UPLOADER_BIN;
    cmd.dir = dir.string();
    cmd.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "UPLOADER_LOG_LEVEL=debug", "UPLOADER_STORAGE_TYPE=local",
        "UPLOADER_LOCAL_STORAGE_DIR=" + (dir / "files").string(), "UPLOADER_AUTHORIZER_TYPE=test",
        "UPLOADER_REQUESTS_SIGN_SECRET=program-sign-secret-of-the-uploader-run", "UPLOADER_NATS_THUMBS_WORKERS_COUNT=0",
        "UPLOADER_DB_URL=postgres://postgres@127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()) +
            "/uploader?sslmode=disable"};
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto child = process::Start(cmd);
    ASSERT_TRUE(child) << child.error().Message();
    bool waits = false;
    for (int i = 0; i < 3000 && !waits && !(*child)->TryStatus(); ++i) {
      waits = (*child)->Stdout().find("\"msg\":\"pinging database failed\"") != std::string::npos;
      if (!waits) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waits) << (*child)->Stdout() << (*child)->Stderr();
    ASSERT_FALSE((*child)->Signal(sig));
    std::optional<process::ExitStatus> st;
    for (int i = 0; i < 3000 && !st; ++i) {
      st = (*child)->TryStatus();
      if (!st) std::this_thread::sleep_for(10ms);
    }
    if (!st) (void)(*child)->Kill();
    const process::ExitStatus ended = (*child)->Wait();
    const std::string out = (*child)->Stdout();
    ASSERT_TRUE(st) << "the run kept waiting for the database after the signal: " << out;
    EXPECT_EQ(ended.code, 0) << out << (*child)->Stderr();
    EXPECT_NE(out.find("\"msg\":\"Shutting down... \""), std::string::npos) << out;
    EXPECT_NE(out.find("application uploader with version"), std::string::npos) << out;
    EXPECT_EQ(out.find("Serving uploader files storage"), std::string::npos) << out;
  }
  fs::remove_all(dir);
}

// Another instance holds the migrations' lock (it migrates, for as long as that takes): a stop
// request while this start waits for the lock ends the run at once, with the exit line, and this
// start migrates nothing.
TEST(UploaderStart, AStopWhileAnotherInstanceMigratesEndsTheRun) {
  zc::testing::TempDatabase db;
  auto pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto text = [&](const std::string& sql) {
    auto rs = (*pool)->Run(Context(), pg::Statement::Dynamic(sql), {});
    EXPECT_TRUE(rs) << sql << ": " << rs.error().Message();
    return rs && rs->Rows() > 0 ? std::string(rs->At(0, 0).text()) : std::string();
  };
  auto other = (*pool)->Acquire(Context());
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_FALSE((*other)->RunScript(Context(), "CREATE TABLE uploader_migration_lock (id BIGSERIAL)"));
  ASSERT_FALSE((*other)->RunScript(Context(), "BEGIN; LOCK TABLE uploader_migration_lock IN ACCESS EXCLUSIVE MODE"));
  fs::path dir = fs::temp_directory_path() / ("zc-program-lock-" + *NewUUIDv4());
  fs::create_directories(dir / "files");
  config::Config cfg;
  cfg.LogLevel = "debug";
  cfg.DBURL = db.URL();
  cfg.StorageType = "local";
  cfg.LocalStorageDir = (dir / "files").string();
  cfg.NatsThumbsWorkersCount = 0;
  cfg.AuthorizerType = "test";
  cfg.RequestsSignSecret = "program-sign-secret-of-the-uploader-run";

  ::testing::internal::CaptureStdout();
  auto stopper = std::make_shared<program::Stopper>();
  std::promise<int> ended;
  std::thread running([&] {
    ended.set_value(program::Run(cfg, log::StandardLogger(),
                                 {.stopper = stopper, .listen_addr = "127.0.0.1:0", .debug_addr = ""}));
  });
  const bool waits = zc::testing::Eventually(
      [&] {
        return text("SELECT count(*) FROM pg_locks WHERE relation = 'uploader_migration_lock'::regclass AND "
                    "NOT granted") == "1";
      },
      60s, 20ms);
  stopper->Signal();
  auto status = ended.get_future();
  const bool stopped = status.wait_for(30s) == std::future_status::ready;
  // The other instance ends its migrations: a run that kept waiting goes on from here.
  EXPECT_FALSE((*other)->RunScript(Context(), "ROLLBACK"));
  running.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  fs::remove_all(dir);
  ASSERT_TRUE(waits) << "the start never waited for the lock: " << out;
  ASSERT_TRUE(stopped) << "the start kept waiting for the lock after the stop request: " << out;
  EXPECT_EQ(status.get(), 0) << out;
  EXPECT_NE(out.find("\"msg\":\"exit with ok\""), std::string::npos) << out;
  EXPECT_EQ(text("SELECT count(*) FROM pg_tables WHERE tablename = 'files'"), "0");
}

// The program started with a graceful limit beyond 100 years stops at start naming the setting,
// where it served and then, at its stop, overflowed the clock.
TEST(UploaderStart, AGracefulLimitBeyondAHundredYearsStopsStartUp) {
  process::Command cmd;
  cmd.path = ZC_UPLOADER_BIN;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "UPLOADER_STORAGE_TYPE=local",
                                     "UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC=99999999999"};
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto r = process::Run(Context(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status.code, 1) << r->out << r->err;
  EXPECT_NE((r->out + r->err).find("Failed to load configuration: UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC must be at "
                                   "most 3153600000 (100 years), not 99999999999"),
            std::string::npos)
      << r->out << r->err;
}

}  // namespace
}  // namespace zc::uploader
