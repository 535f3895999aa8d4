// The program's life as an operator sees it, with local-zarnexcloud started as a process the way
// scripts/run starts it (the environment file of scripts/dev-env, the uploader and nginx beside
// it) and stopped with SIGTERM:
// - two instances on one database and one Redis: only the holder of the cron manager's lock runs
//   jobs; when it stops, the other leads at once and runs the next due job, and the lock is gone
//   once the last one has stopped;
// - the uploader child killed with SIGKILL comes back and serves again, readiness naming it down
//   meanwhile; an uploader that refuses its settings is named in the log and in readiness;
// - a stop leaves no child process behind;
// - a restart of the database (the test's own) under a start-up is waited out;
// - a stop asked for while the start-up waits for a lock ends it within seconds.
// The Redis server is the test's own: the lock's key is fixed, and every back end on the shared
// server would compete for it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/config/config.h"
#include "cloud/main/startup.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/http/test_client.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "common/process/process.h"
#include "common/redis/client.h"
#include "common/uuid.h"
#include "fixtures.h"
#include "subject_reader.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/pgserver.h"
#include "support/redis_server.h"
#include "support/servers.h"
#include "support/system.h"

extern char** environ;

namespace zc::cloud::main {
namespace {

using namespace std::chrono_literals;
using zc::testing::Eventually;
using zc::testing::kPatience;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A request on a fresh connection; status 0 when nothing listens.
http::testing::Response Request(int port, const std::string& raw) {
  try {
    return http::testing::RoundTrip(static_cast<uint16_t>(port), raw);
  } catch (const std::exception&) {
    return {};
  }
}

http::testing::Response Get(int port, const std::string& path) {
  return Request(port, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// A redis-server of the test's own on a free loopback port, storing nothing, with a client.
class OwnRedis {
 public:
  OwnRedis() {
    EXPECT_TRUE(server_.Start()) << "the test's own redis-server did not start";
    EXPECT_TRUE(Eventually([&] {
      auto c = redis::InitRedisClient(Context::Background(), redis::InitParams{.Addr = Addr()});
      if (!c) return false;
      client_ = *c;
      return true;
    }));
  }
  std::string Addr() const { return server_.Addr(); }
  redis::Reply Cmd(const std::vector<std::string>& args) const {
    auto r = client_->Do(Context::Background(), args);
    EXPECT_TRUE(r) << args[0] << ": " << (r ? "" : r.error().Message());
    return r ? *r : redis::Reply{};
  }

 private:
  zc::testing::RedisServer server_;
  redis::ClientPtr client_;
};

// A folder laid out like an installation: "uploader" and "nginx/nginx" beside the program, each
// noting its process ids in "<name>.pids".
class Install {
 public:
  explicit Install(const std::string& uploader_body = "exec sleep 600") {
    dir_ = std::filesystem::temp_directory_path() / ("zc-lifecycle-" + *NewUUIDv4());
    Script("nginx/nginx", "echo $$ >> \"$0.pids\"; exec sleep 600");
    Script("uploader", "echo $$ >> \"$0.pids\"; " + uploader_body);
  }
  ~Install() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Dir() const { return dir_; }
  std::vector<pid_t> Pids(const std::string& rel) const {
    std::vector<pid_t> out;
    std::istringstream in(Slurp(dir_ / (rel + ".pids")));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Whether any child this installation started still runs.
  bool AnyChildAlive() const {
    for (const char* rel : {"nginx/nginx", "uploader"}) {
      for (pid_t p : Pids(rel)) {
        if (zc::testing::ProcessAlive(p)) return true;
      }
    }
    return false;
  }

 private:
  void Script(const std::string& rel, const std::string& body) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir_;
};

// The environment file scripts/dev-env writes, pointed at this test's database, Redis and
// nats-server, with the given lines after it.
class EnvFile {
 public:
  EnvFile(const std::string& db_url, const std::string& redis_addr, const std::vector<std::string>& more = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("zc-lifecycle-env-" + *NewUUIDv4());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "dev.env").string();
    auto made = zc::testing::RunShell("ZC_STATE='" + dir_.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' > '" +
                                      path_ + "'");
    EXPECT_EQ(made.status, 0);
    std::ofstream out(path_, std::ios::app);
    for (const std::string& line : std::vector<std::string>{
             "ZARNEXCLOUD_LOG_LEVEL=info", "ZARNEXCLOUD_DB_URL=" + db_url, "ZARNEXCLOUD_RATE_LIMIT_REDIS_ADDR=" + redis_addr,
          "ZARNEXCLOUD_JOBRUNNER_REDIS_ADDRESS=" + redis_addr, "ZARNEXRP_DOMAIN_CONN_REDIS_ADDR=" + redis_addr,
          "ZARNEXCLOUD_JETSTREAM_URLS=" + zc::testing::OwnNatsURL()}) {
      out << line << "\n";
    }
    for (const auto& line : more) out << line << "\n";
  }
  ~EnvFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  // The value of a key as the program reads it (the last line naming it).
  std::string Value(const std::string& key) const {
    std::istringstream in(Slurp(path_));
    std::string value;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key + "=")) value = line.substr(key.size() + 1);
    }
    return value;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// One local-zarnexcloud process: its main with a listen address and installation of the test's.
class Program {
 public:
  Program(const EnvFile& env, const Install& install, const std::vector<std::string>& more_env = {})
      : port_(zc::testing::FreeLoopbackPort()) {
    // Each program keeps its queue's spool in folders of its own, under its installation: a second
    // program on the environment file's folders would refuse to start while the first runs. A
    // spool the file's last line for it leaves unset stays unset.
    const auto own_env = install.Dir() / "program.env";
    {
      const std::string text = Slurp(env.Path());
      std::ofstream out(own_env);
      out << text << "\n";
      std::istringstream in(text);
      std::map<std::string, std::string> spools;
      for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq).ends_with("_SPOOL_DIR")) spools[line.substr(0, eq)] = line.substr(eq + 1);
      }
      for (const auto& [key, value] : spools) {
        if (value.empty()) continue;
        out << key << "=" << (install.Dir() / "queue-spool" / std::filesystem::path(value).filename()).string() << "\n";
      }
    }
    process::Command cmd;
    cmd.path = ZC_BACKEND_PROBE;
    cmd.args = {"-pathToEnv", own_env.string()};
    std::vector<std::string> e;
    for (char** p = environ; *p != nullptr; ++p) e.emplace_back(*p);
    e.push_back("ZC_PROBE_BACKEND_ADDR=127.0.0.1:" + std::to_string(port_));
    e.push_back("ZC_PROBE_INSTALL=" + install.Dir().string());
    e.insert(e.end(), more_env.begin(), more_env.end());
    cmd.env = e;
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto started = process::Start(cmd);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) child_ = *started;
  }
  ~Program() {
    if (child_ && !child_->TryStatus()) {
      (void)child_->KillTree();
      (void)child_->Wait();
    }
  }
  // Whether it serves: its answer to /about.
  bool Serving() const {
    return child_ && Eventually([&] { return Get(port_, "/api/v3/zc-backend/about").status == 200 || child_->TryStatus(); },
                                kPatience, 50ms) &&
           !child_->TryStatus();
  }
  http::testing::Response Ready() const { return Get(port_, "/api/v3/zc-backend/ready"); }
  http::testing::Response Send(const std::string& method, const std::string& path, const std::string& headers,
                               const std::string& body) const {
    return Request(port_, method + " /api/v3/zc-backend" + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                              headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // SIGKILL to it and its children, once it has ended.
  void Kill() {
    EXPECT_FALSE(child_->KillTree());
    (void)child_->Wait();
  }
  // SIGTERM, and the exit status once it has ended.
  process::ExitStatus Terminate() {
    AskToStop();
    return Wait();
  }
  // SIGTERM alone, as a service manager's stop.
  void AskToStop() { EXPECT_FALSE(child_->Signal(SIGTERM)) << "it had ended before"; }
  process::ExitStatus Wait() { return child_->Wait(); }
  // Whether it has ended, without waiting.
  bool Ended() const { return child_->TryStatus().has_value(); }
  pid_t Pid() const { return child_->Pid(); }
  std::string Out() const { return child_ ? child_->Stdout() + child_->Stderr() : ""; }
  // The back end's log lines (standard output) holding every part.
  std::vector<std::string> LogLines(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    std::istringstream in(child_->Stdout());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  int port_;
  std::shared_ptr<process::Child> child_;
};

struct Tick {
  std::string pid;
  int64_t second = 0;
};

std::vector<Tick> Ticks(const OwnRedis& redis, const std::string& key) {
  std::vector<Tick> out;
  for (const auto& e : redis.Cmd({"LRANGE", key, "0", "-1"}).elements) {
    auto sp = e.str.find(' ');
    out.push_back({e.str.substr(0, sp), std::stoll(e.str.substr(sp + 1))});
  }
  return out;
}

constexpr const char* kLockKey = "locker::backend-cron-elector:leader";

TEST(ProgramLifecycle, AStoppedCronLeaderHandsTheLeadOverAtOnceAndLeavesNoLockOrChild) {
  zc::testing::TempDatabase db;
  OwnRedis redis;
  // Two instances of one cloud on one database elect the cron's leader; the development file's
  // on-premises installation ("local") runs one instance and elects none.
  EnvFile env(db.URL(), redis.Addr(), {"ZARNEXCLOUD_TYPE=unification"});
  const std::string ticks = "probe-ticks";
  Install first_install, second_install;
  Program first(env, first_install, {"ZC_PROBE_TICKS_KEY=" + ticks});
  ASSERT_TRUE(first.Serving()) << first.Out();
  // The second starts once the first has migrated the database and holds the lock.
  Program second(env, second_install, {"ZC_PROBE_TICKS_KEY=" + ticks});
  ASSERT_TRUE(second.Serving()) << second.Out();
  const std::string first_pid = std::to_string(first.Pid());
  const std::string second_pid = std::to_string(second.Pid());

  // Only the first (the lock's holder) runs the job.
  ASSERT_TRUE(Eventually([&] { return Ticks(redis, ticks).size() >= 3; }, kPatience, 50ms)) << first.Out();
  const std::string token = redis.Cmd({"GET", kLockKey}).str;
  ASSERT_FALSE(token.empty());

  auto status = first.Terminate();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(status.code, 0) << first.Out();
  // Its lock went with it: the key is gone or already the second's.
  EXPECT_NE(redis.Cmd({"GET", kLockKey}).str, token);
  EXPECT_FALSE(first_install.AnyChildAlive()) << "a child outlived the stop";

  // The second leads and runs the next due tick within about a second; before, it waited for the
  // lock to lapse (30 s) and for its next step (up to 15 s more), and the ticks due meanwhile ran
  // on neither.
  auto second_ran = [&] {
    for (const auto& t : Ticks(redis, ticks)) {
      if (t.pid == second_pid) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(second_ran, kPatience, 50ms)) << second.Out();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 10s);
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& t : Ticks(redis, ticks)) n += t.pid == second_pid;
    return n >= 2;
  }, kPatience, 50ms));
  EXPECT_FALSE(redis.Cmd({"GET", kLockKey}).str.empty());

  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
  EXPECT_EQ(redis.Cmd({"EXISTS", kLockKey}).integer, 0) << "the last leader's orderly stop left its lock";
  EXPECT_FALSE(second_install.AnyChildAlive()) << "a child outlived the stop";

  // One runner for each tick, never both; the first never ran after the second took over.
  std::map<int64_t, std::set<std::string>> per_tick;
  bool switched = false;
  for (const auto& t : Ticks(redis, ticks)) {
    per_tick[t.second].insert(t.pid);
    if (t.pid == second_pid) switched = true;
    if (switched) EXPECT_EQ(t.pid, second_pid) << "the stopped leader ran a tick after the other took over";
    if (!switched) EXPECT_EQ(t.pid, first_pid) << "the follower ran a tick while the first led";
  }
  for (const auto& [tick, pids] : per_tick) EXPECT_EQ(pids.size(), 1u) << "tick " << tick << " ran twice";
}

// A user who uploads an avatar through the back end, which hands the picture to its uploader.
class Uploads {
 public:
  Uploads(const EnvFile& env, const std::string& db_url) {
    config::Config cfg;
    cfg.Db().URL = db_url;
    cfg.App().SensitiveDataSecretKeyHex = env.Value("ZARNEXCLOUD_FALLBACK_SECRET_KEY_HEX");
    auto st = OpenStore(cfg, log::InitLogs("fatal", "", "test").BackendLogs());
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return;
    store_ = *st;
    EXPECT_FALSE(store_->GetRunnerDB().ExecScript(
        "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
        "(301, 'Ann', '', 'h', 'ann@example.com', '', 'en', now())"));
    auto& auth = cfg.Auth();
    auth.AccessTokenSecret = env.Value("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET");
    auth.RefreshTokenSecret = env.Value("ZARNEXCLOUD_AUTH_REFRESH_TOKEN_SECRET");
    auth.DomainTokenSecret = env.Value("ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET");
    auth.DeviceTokenSecret = env.Value("ZARNEXCLOUD_AUTH_DEVICE_TOKEN_SECRET");
    auth.ShareTokenSecret = env.Value("ZARNEXCLOUD_AUTH_SHARE_TOKEN_SECRET");
    auth.AccessTokenTTL.Value = std::chrono::hours(1);
    auth.RefreshTokenTTL.Value = std::chrono::hours(24);
    services::auth::Service tokens(services::auth::Settings::FromEnv(auth), store_, nullptr);
    model::User u;
    u.ID = 301;
    u.Name = "Ann";
    auto ctx = appcontext::NewAppContext(Context());
    auto pair = tokens.GenerateTokens(*ctx, u, "ann-web", "web", "127.0.0.1");
    EXPECT_TRUE(pair) << pair.error().Message();
    if (pair) bearer_ = "Authorization: Bearer " + pair->AccessToken + "\r\n";
    dir_ = std::filesystem::temp_directory_path() / ("zc-lifecycle-avatar-" + *NewUUIDv4());
    std::filesystem::create_directories(dir_);
    png_ = uploader::testing::MakeImage(dir_, 300, 200, "png");
  }
  ~Uploads() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  http::testing::Response Avatar(const Program& p) const {
    return p.Send("POST", "/users/301/avatar", bearer_ + "Content-Type: application/octet-stream\r\n", png_);
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::string bearer_;
  std::filesystem::path dir_;
  std::string png_;
};

// The uploader's settings as scripts/run exports them, on a database and folder of the test's.
std::vector<std::string> UploaderSettings(const std::string& db_url, const std::filesystem::path& files, int port,
                                          const std::string& sign_secret) {
  return {"UPLOADER_LOG_DIR=",
          "UPLOADER_LOG_LEVEL=info",
          "UPLOADER_STORAGE_TYPE=local",
          "UPLOADER_AUTHORIZER_TYPE=test",
          "UPLOADER_DB_URL=" + db_url,
          "UPLOADER_LOCAL_STORAGE_DIR=" + files.string(),
          "UPLOADER_NATS_JETSTREAM_URLS=" + zc::testing::OwnNatsURL(),
          "UPLOADER_REQUESTS_SIGN_SECRET=" + sign_secret,
          "UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC=2",
          "ZC_PROBE_UPLOADER_ADDR=127.0.0.1:" + std::to_string(port)};
}

TEST(ProgramLifecycle, AKilledUploaderComesBackAndServesWhileReadinessNamesItDown) {
  zc::testing::TempDatabase db, uploader_db;
  OwnRedis redis;
  const int uploader_port = zc::testing::FreeLoopbackPort();
  EnvFile env(db.URL(), redis.Addr(), {"UPLOADER_ADDR=127.0.0.1:" + std::to_string(uploader_port)});
  Install install("exec '" ZC_UPLOADER_PROBE "'");
  const auto files = install.Dir() / "files";
  std::filesystem::create_directories(files);
  Program program(env, install,
                  UploaderSettings(uploader_db.URL(), files, uploader_port, env.Value("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET")));
  ASSERT_TRUE(program.Serving()) << program.Out();
  auto uploader_ready = [&] { return Get(uploader_port, "/api/v1/uploader/ready").status == 200; };
  ASSERT_TRUE(Eventually([&] { return program.Ready().status == 200 && uploader_ready(); }, kPatience, 50ms))
      << program.Ready().body << program.Out();
  Uploads uploads(env, db.URL());
  auto first = uploads.Avatar(program);
  ASSERT_EQ(first.status, 200) << first.body;

  // The uploader dies hard: readiness names it down until it is back, and the back end says so.
  const auto pids = install.Pids("uploader");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids.front(), SIGKILL), 0);
  http::testing::Response down;
  ASSERT_TRUE(Eventually([&] { return (down = program.Ready()).status == 503; }, kPatience, 5ms)) << program.Out();
  EXPECT_EQ(down.body,
            R"({"code":503,"description":"child process down: uploader","key":"error.service.unavailable"})" "\n");
  ASSERT_TRUE(Eventually([&] { return program.Ready().status == 200 && uploader_ready(); }, kPatience, 50ms))
      << program.Ready().body << program.Out();
  EXPECT_EQ(install.Pids("uploader").size(), 2u) << "started again once";
  auto exits = program.LogLines({"\"msg\":\"child process exited\"", "\"child\":\"uploader\"",
                                 "\"status\":\"signal: killed\"", "\"level\":\"error\""});
  EXPECT_EQ(exits.size(), 1u) << program.Out();

  // It serves again.
  auto again = uploads.Avatar(program);
  EXPECT_EQ(again.status, 200) << again.body;

  // The stop takes the children along and starts none again.
  EXPECT_EQ(program.Terminate().code, 0) << program.Out();
  EXPECT_FALSE(install.AnyChildAlive()) << "a child outlived the stop";
  EXPECT_EQ(install.Pids("uploader").size(), 2u);
}

// Uploads that trickle into the uploader a byte at a time, more than it takes at once, hold it
// full: an avatar upload through the back end meanwhile is answered 503 "service.unavailable"
// with Retry-After within moments (the uploader refuses the picture from its head), where it
// waited for the back end's time limit and answered 500; once the slow clients have gone, it is
// served again.
TEST(ProgramLifecycle, AnAvatarUploadWhileSlowUploadsFillTheUploaderIsAskedToComeAgain) {
  constexpr int kSlow = 300;  // past the 176 uploads the uploader takes at once
  zc::testing::TempDatabase db, uploader_db;
  OwnRedis redis;
  const int uploader_port = zc::testing::FreeLoopbackPort();
  EnvFile env(db.URL(), redis.Addr(), {"UPLOADER_ADDR=127.0.0.1:" + std::to_string(uploader_port)});
  Install install("exec '" ZC_UPLOADER_PROBE "'");
  const auto files = install.Dir() / "files";
  std::filesystem::create_directories(files);
  const std::string secret = env.Value("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET");
  Program program(env, install, UploaderSettings(uploader_db.URL(), files, uploader_port, secret));
  ASSERT_TRUE(program.Serving()) << program.Out();
  ASSERT_TRUE(Eventually([&] {
    return program.Ready().status == 200 && Get(uploader_port, "/api/v1/uploader/ready").status == 200;
  }, kPatience, 50ms)) << program.Ready().body << program.Out();
  Uploads uploads(env, db.URL());
  auto first = uploads.Avatar(program);
  ASSERT_EQ(first.status, 200) << first.body;

  const std::string head = "POST /api/v1/uploader/file?fileSize=1000&mimeType=a%2Fb&name=n&type=slow HTTP/1.1\r\n"
                           "Host: u\r\nContent-Type: application/octet-stream\r\nX-Uploader-Sign: " +
                           encryption::HMACSHA256URLBase64(secret, "1000") + "\r\nContent-Length: 1000\r\n\r\nx";
  std::vector<std::unique_ptr<http::testing::Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<http::testing::Conn>(static_cast<uint16_t>(uploader_port)));
    slow.back()->Send(head);
  }
  std::this_thread::sleep_for(3s);  // past the uploader's hand-off times: those taken hold what they may
  for (auto& c : slow) c->Send("x");
  const auto t0 = std::chrono::steady_clock::now();
  auto held = uploads.Avatar(program);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(held.status, 503) << held.body;
  EXPECT_NE(held.body.find("service.unavailable"), std::string::npos) << held.body;
  EXPECT_FALSE(held.Get("retry-after").empty()) << held.body;
  EXPECT_LT(took, 10s);

  slow.clear();
  http::testing::Response again;
  EXPECT_TRUE(Eventually([&] { return (again = uploads.Avatar(program)).status == 200; }, kPatience, 200ms))
      << again.status << " " << again.body;
  EXPECT_EQ(program.Terminate().code, 0) << program.Out();
}

// An uploader without its sign secret refuses to start: the back end's log names the child and
// the reason, readiness names it down, and the back end serves on.
TEST(ProgramLifecycle, AnUploaderThatRefusesItsSettingsIsNamedInTheLogAndInReadiness) {
  zc::testing::TempDatabase db, uploader_db;
  OwnRedis redis;
  const int uploader_port = zc::testing::FreeLoopbackPort();
  EnvFile env(db.URL(), redis.Addr(), {"UPLOADER_ADDR=127.0.0.1:" + std::to_string(uploader_port)});
  Install install("exec '" ZC_UPLOADER_PROBE "'");
  const auto files = install.Dir() / "files";
  std::filesystem::create_directories(files);
  Program program(env, install, UploaderSettings(uploader_db.URL(), files, uploader_port, ""));
  ASSERT_TRUE(program.Serving()) << program.Out();
  std::vector<std::string> refused;
  ASSERT_TRUE(Eventually([&] {
    refused = program.LogLines({"\"msg\":\"child process exited\"", "\"child\":\"uploader\"", "\"level\":\"error\""});
    return !refused.empty();
  }, kPatience, 50ms)) << program.Out();
  EXPECT_NE(refused.front().find("UPLOADER_REQUESTS_SIGN_SECRET is empty"), std::string::npos) << refused.front();
  EXPECT_NE(refused.front().find("\"status\":\"exit status 2\""), std::string::npos) << refused.front();
  auto ready = program.Ready();
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find("child process down: uploader"), std::string::npos) << ready.body;
  EXPECT_EQ(Get(uploader_port, "/api/v1/uploader/ready").status, 0) << "nothing listens for the uploader";
  EXPECT_EQ(program.Terminate().code, 0) << program.Out();
  EXPECT_FALSE(install.AnyChildAlive()) << "a child outlived the stop";
}

// The steps of a start-up that wait for a lock another session may hold: the back end's
// migrations, those of its configuration sync service and of the uploader it starts, and the back
// end's later steps (its role scheme, its built-in administrator).
struct LockedStep {
  const char* who;
  const char* lock;
  bool migrated;  // the database is migrated before the start: the lock is that of a later step
  const char* mode = "ACCESS EXCLUSIVE";
};
constexpr LockedStep kLockedSteps[] = {{"back end", "migration_lock", false},
                                       {"configuration sync", "configsync_migration_lock", false},
                                       {"uploader", "uploader_migration_lock", false},
                                       {"back end's role scheme", "global_roles", true},
                                       // Read on, but not written: the built-in administrator waits to be made.
                                       {"back end's administrators", "user_nodes", true, "SHARE"}};

// A start-up, with its uploader, on the database at url, whose step's lock the test holds.
class HeldStart {
 public:
  HeldStart(const std::string& url, const LockedStep& step)
      : step_(step),
        uploader_port_(zc::testing::FreeLoopbackPort()),
        env_(url, redis_.Addr(), {"CONFIG_SYNC_DB_URL=" + url, "UPLOADER_ADDR=127.0.0.1:" + std::to_string(uploader_port_)}),
        install_("exec '" ZC_UPLOADER_PROBE "'") {
    auto pool = pg::Pool::New(url, {.max_open = 2, .max_idle = 0});
    EXPECT_TRUE(pool);
    if (!pool) return;
    pool_ = *pool;
    if (step.migrated) {
      config::Config cfg;
      cfg.Db().URL = url;
      cfg.App().SensitiveDataSecretKeyHex = env_.Value("ZARNEXCLOUD_FALLBACK_SECRET_KEY_HEX");
      auto st = OpenStore(cfg, log::InitLogs("fatal", "", "test").BackendLogs());
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      EXPECT_FALSE(Own().ExecScript(std::string("CREATE TABLE ") + step.lock + " (id BIGSERIAL)"));
    }
    auto held = pg::Tx::Begin(pool_, Context());
    EXPECT_TRUE(held);
    if (!held) return;
    held_ = *held;
    EXPECT_FALSE(pg::Runner(*held_, Context()).ExecScript(std::string("LOCK TABLE ") + step.lock + " IN " + step.mode + " MODE"));
    const auto files = install_.Dir() / "files";
    std::filesystem::create_directories(files);
    settings_ = UploaderSettings(url, files, uploader_port_, env_.Value("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET"));
    settings_.push_back("ZC_PROBE_CONFIGSYNC_ADDR=127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()));
  }

  // A program of this start; it has not yet reached the lock.
  std::unique_ptr<Program> Start() const { return std::make_unique<Program>(env_, install_, settings_); }
  // Whether the program's start-up waits for the lock now.
  bool Waiting() const {
    const pg::Statement waiting(std::string("SELECT count(*)::int8 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                            "WHERE c.relname = '") + step_.lock + "' AND NOT l.granted");
    return Eventually([&] {
      auto n = Own().Get<int64_t>(waiting);
      return n && *n == 1;
    }, kPatience, 20ms);
  }
  void Release() { held_.reset(); }
  pg::Runner Own() const { return pg::Runner(*pool_, Context()); }
  const EnvFile& Env() const { return env_; }
  const Install& Installation() const { return install_; }
  int UploaderPort() const { return uploader_port_; }
  // Admin1's login through the program: its status.
  int AdminLogin(const Program& p) const {
    auto in = p.Send("POST", "/users/login", "Content-Type: application/json\r\n",
                     R"({"email":"admin1","password":")" + env_.Value("ZARNEXCLOUD_ADMIN1_PASSWORD") +
                         R"(","clientID":"restart-web"})");
    EXPECT_EQ(in.status, 200) << in.body;
    return in.status;
  }

 private:
  LockedStep step_;
  OwnRedis redis_;
  int uploader_port_;
  EnvFile env_;
  Install install_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<pg::Tx> held_;
  std::vector<std::string> settings_;
};

// The database restarts under a start-up, while a step waits for a lock the test holds. The start
// waits for the server again and goes on, and the same process serves; none ends.
TEST(ProgramLifecycle, ADatabaseRestartDuringStartUpIsWaitedOut) {
  for (const auto& step : kLockedSteps) {
    SCOPED_TRACE(step.who);
    zc::testing::PrivatePostgres pg;
    ASSERT_FALSE(pg.URL().empty());
    HeldStart start(pg.URL(), step);
    auto program = start.Start();
    ASSERT_TRUE(start.Waiting()) << "the start-up never waited for the lock\n" << program->Out();
    ASSERT_TRUE(pg.Restart());
    start.Release();

    ASSERT_TRUE(program->Serving()) << program->Out();
    ASSERT_TRUE(Eventually([&] { return program->Ready().status == 200; }, kPatience, 50ms))
        << program->Ready().body << program->Out();
    start.AdminLogin(*program);
    // The back end counts its uploader up once it has run two seconds, not once it listens: an
    // uploader that lost its session to the restart migrates again before it listens. One that
    // ended on the way is logged by the back end, and found below.
    EXPECT_TRUE(Eventually([&] { return Get(start.UploaderPort(), "/api/v1/uploader/ready").status == 200; }, kPatience,
                           50ms))
        << program->Out();
    EXPECT_EQ(program->Terminate().code, 0) << program->Out();
    EXPECT_TRUE(program->LogLines({"\"msg\":\"child process exited\""}).empty()) << program->Out();
  }
}

// A stop asked for (SIGTERM, as a service manager's) while the start-up waits in each of those
// steps: the program and its uploader end within seconds, not once the lock is let go, and leave
// nothing half done, so the next start serves.
TEST(ProgramLifecycle, AStopWhileTheStartUpWaitsEndsItAtOnceAndTheNextStartServes) {
  for (const auto& step : kLockedSteps) {
    SCOPED_TRACE(step.who);
    zc::testing::TempDatabase db;
    HeldStart start(db.URL(), step);
    {
      auto program = start.Start();
      ASSERT_TRUE(start.Waiting()) << "the start-up never waited for the lock\n" << program->Out();
      const auto asked = std::chrono::steady_clock::now();
      program->AskToStop();
      EXPECT_TRUE(Eventually([&] { return program->Ended(); }, 15s, 20ms)) << "the stop waited for the lock\n"
                                                                             << program->Out();
      const auto took = std::chrono::steady_clock::now() - asked;
      start.Release();
      const auto status = program->Wait();
      EXPECT_LT(took, 15s);
      EXPECT_EQ(status.code, 0) << program->Out();
      EXPECT_TRUE(Eventually([&] { return !start.Installation().AnyChildAlive(); }, 10s, 50ms))
          << "a child outlived the stop";
      // Nothing of the stopped start still waits on the database.
      EXPECT_TRUE(Eventually([&] {
        auto n = start.Own().Get<int64_t>(pg::Statement::Dynamic(
            "SELECT count(*)::int8 FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"));
        return n && *n == 0;
      }, 10s, 50ms)) << "a session of the stopped start stayed";
    }

    auto again = start.Start();
    ASSERT_TRUE(again->Serving()) << again->Out();
    start.AdminLogin(*again);
    EXPECT_TRUE(Eventually([&] { return Get(start.UploaderPort(), "/api/v1/uploader/ready").status == 200; }, kPatience,
                           50ms))
        << again->Out();
    EXPECT_EQ(again->Terminate().code, 0) << again->Out();
  }
}

// Admin1's bearer header, from a login with the password of the environment file.
std::string AdminBearer(const Program& p, const EnvFile& env) {
  auto in = p.Send("POST", "/users/login", "Content-Type: application/json\r\n",
                   R"({"email":"admin1","password":")" + env.Value("ZARNEXCLOUD_ADMIN1_PASSWORD") +
                       R"(","clientID":"lifecycle-web"})");
  EXPECT_EQ(in.status, 200) << in.body;
  const std::string key = "\"accessToken\":\"";
  const auto at = in.body.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return "Authorization: Bearer " + in.body.substr(from, in.body.find('"', from) - from) + "\r\n";
}

// An administrator sets the automatic backups' schedule. Its pass makes the first chunk's tasks
// and waits for the next chunk, hours ahead (four domains over a day: twelve hours). Texts the
// cron manager cannot read, and codes or zones longer than its job table holds, are refused
// meanwhile and replace nothing: every start schedules what is stored, and one it cannot read
// stopped the start. A stop ends the program at once, the tasks
// made stay, and the next start serves with the schedule set.
TEST(ProgramLifecycle, TheBackupScheduleOutlivesAStopInTheMiddleOfItsPass) {
  zc::testing::TempDatabase db;
  OwnRedis redis;
  EnvFile env(db.URL(), redis.Addr(), {"ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES=datacenter"});
  Install first_install, second_install;
  Program first(env, first_install);
  ASSERT_TRUE(first.Serving()) << first.Out();
  auto pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
  ASSERT_TRUE(pool) << pool.error().Message();
  pg::Runner own(**pool, Context());
  const std::string admin = AdminBearer(first, env);
  for (const char* name : {"Plant", "Depot", "Dock", "Yard"}) {
    auto made = first.Send("POST", "/domains/managed", admin + "Content-Type: application/json\r\n",
                           std::string(R"({"domainManagedFields":[{"id":5,"value":")") + name + R"("}]})");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  auto schedule = [&](const std::string& code, const std::string& zone = "UTC") {
    return first.Send("POST", "/backups/schedule", admin + "Content-Type: application/json\r\n",
                      R"({"cronCode":")" + code + R"(","timezone":")" + zone + R"(","intervalHours":24})");
  };
  auto set = schedule("@every 1s");
  ASSERT_EQ(set.status, 200) << set.body;
  auto tasks = [&] {
    auto n = own.Get<int64_t>(pg::Statement("SELECT count(*)::int8 FROM domain_make_backup_tasks WHERE NOT is_manual"));
    return n ? *n : -1;
  };
  ASSERT_TRUE(Eventually([&] { return tasks() == 3; }, kPatience, 50ms)) << tasks() << "\n" << first.Out();
  // Six fields (seconds first), a minute out of range, words around a number, a zone of its own.
  for (const char* code : {"0 0 3 * * *", "61 * * * *", "at 3 every day", "CRON_TZ=UTC 0 3 * * *"}) {
    auto refused = schedule(code);
    EXPECT_EQ(refused.status, 400) << code << ": " << refused.body;
    EXPECT_NE(refused.body.find("cronCode must be a valid cron expression"), std::string::npos) << refused.body;
  }
  // A code or a zone longer than the job table holds, valid ones both.
  const struct {
    const char *code, *zone, *says;
  } tooLong[] = {
      {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17 * * * *", "UTC", "cronCode must be a maximum of 50"},
      {"0 3 * * *", "America/Argentina/Buenos_Aires", "timezone must be a maximum of 20"},
  };
  for (const auto& c : tooLong) {
    auto refused = schedule(c.code, c.zone);
    EXPECT_EQ(refused.status, 400) << c.code << " " << c.zone << ": " << refused.body;
    EXPECT_NE(refused.body.find(c.says), std::string::npos) << refused.body;
  }

  first.AskToStop();
  const bool ended = Eventually([&] { return first.Ended(); }, kPatience, 50ms);
  EXPECT_TRUE(ended) << "the stop waits for the pass's next chunk\n" << first.Out();
  if (ended) {
    EXPECT_EQ(first.Wait().code, 0) << first.Out();
  } else {
    first.Kill();
  }
  EXPECT_EQ(tasks(), 3);

  Program second(env, second_install);
  ASSERT_TRUE(second.Serving()) << second.Out();
  auto read = second.Send("GET", "/backups/schedule", AdminBearer(second, env), "");
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_NE(read.body.find(R"("cronCode":"@every 1s")"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("timezone":"UTC")"), std::string::npos) << read.body;
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
}

// Two instances electing the cron's leader. The administrator sets the automatic backups'
// schedule through the first, which leads: its pass makes the first chunk's tasks and waits twelve
// hours for the next, holding the pass's lock. He deletes the schedule through the second, as a
// balancer may send him: the leader's pass ends within seconds and lets its lock go, where it went
// on to make the rest of its tasks (the second had no pass of its own to end).
TEST(ProgramLifecycle, AScheduleDeletedThroughTheOtherInstanceEndsTheLeadersPass) {
  zc::testing::TempDatabase db;
  OwnRedis redis;
  EnvFile env(db.URL(), redis.Addr(), {"ZARNEXCLOUD_TYPE=unification", "ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES=datacenter"});
  Install first_install, second_install;
  Program first(env, first_install);
  ASSERT_TRUE(first.Serving()) << first.Out();
  Program second(env, second_install);
  ASSERT_TRUE(second.Serving()) << second.Out();
  auto pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
  ASSERT_TRUE(pool) << pool.error().Message();
  pg::Runner own(**pool, Context());
  const std::string admin = AdminBearer(first, env);
  for (const char* name : {"Plant", "Depot", "Dock", "Yard"}) {
    auto made = first.Send("POST", "/domains/managed", admin + "Content-Type: application/json\r\n",
                           std::string(R"({"domainManagedFields":[{"id":5,"value":")") + name + R"("}]})");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  auto set = first.Send("POST", "/backups/schedule", admin + "Content-Type: application/json\r\n",
                        R"({"cronCode":"@every 1s","timezone":"UTC","intervalHours":24})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto tasks = [&] {
    auto n = own.Get<int64_t>(pg::Statement("SELECT count(*)::int8 FROM domain_make_backup_tasks WHERE NOT is_manual"));
    return n ? *n : -1;
  };
  const std::string pass_lock = "locker::domainBackups:makeDomainBackups";
  ASSERT_TRUE(Eventually([&] { return tasks() == 3; }, kPatience, 50ms)) << tasks() << "\n" << first.Out();
  ASSERT_EQ(redis.Cmd({"EXISTS", pass_lock}).integer, 1) << "the pass waiting for its next chunk holds its lock";

  auto deleted = second.Send("DELETE", "/backups/schedule", AdminBearer(second, env), "");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(Eventually([&] { return redis.Cmd({"EXISTS", pass_lock}).integer == 0; }, kPatience, 100ms))
      << "the leader's pass of the deleted schedule still holds its lock\n" << first.Out().substr(0, 3000);
  // The leader's cron fires the schedule until it reads the job table again (every minute): those
  // firings make nothing.
  EXPECT_TRUE(Eventually([&] { return !first.LogLines({"delete job from cron manager"}).empty(); }, kPatience + 30s,
                         100ms));
  EXPECT_EQ(tasks(), 3);
  auto read = first.Send("GET", "/backups/schedule", AdminBearer(first, env), "");
  EXPECT_EQ(read.status, 404) << read.body;
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
  EXPECT_EQ(first.Terminate().code, 0) << first.Out();
}

// A period the cron step of its job cannot express (a cleaner's hours beyond a day, a plate expiry
// interval beyond an hour: each ran once a day, once an hour, whatever it said; no hours at all
// could not be read) ends the start, and the operator reads which setting to mend.
TEST(ProgramLifecycle, APeriodItsJobCannotKeepEndsTheStartNamingItsSetting) {
  const struct {
    const char *setting, *says;
  } cases[] = {
      {"ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS=48",
       "ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS must be a number of hours from 1 to 24, is 48"},
      {"ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS=0",
       "ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS must be a number of hours from 1 to 24, is 0"},
      {"ZARNEXCLOUD_DELETE_EXPIRED_NUMBERS_INTERVAL_MINUTES=90",
       "ZARNEXCLOUD_DELETE_EXPIRED_NUMBERS_INTERVAL_MINUTES must be a number of minutes from 1 to 59, is 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    zc::testing::TempDatabase db;
    OwnRedis redis;
    EnvFile env(db.URL(), redis.Addr(), {c.setting});
    Install install;
    Program program(env, install);
    ASSERT_TRUE(Eventually([&] { return program.Ended(); }, kPatience, 50ms)) << "it serves\n" << program.Out();
    EXPECT_NE(program.Wait().code, 0);
    EXPECT_NE(program.Out().find(c.says), std::string::npos) << program.Out().substr(0, 4000);
    EXPECT_FALSE(install.AnyChildAlive()) << "a child outlived the failed start";
  }
}

// A source whose schedule an older version stored in its own form, with an empty list of days:
// converted at the next start, its cron code has four fields, which the cron cannot read. The
// program starts and serves all the same, names the source in its log and lists it, and makes it
// no job; before, that start failed, and so did every later one on the job row it had stored.
TEST(ProgramLifecycle, AnOlderLdapScheduleTheCronCannotReadStopsNoStart) {
  zc::testing::TempDatabase db;
  OwnRedis redis;
  EnvFile env(db.URL(), redis.Addr());
  Install first_install, second_install;
  {
    Program first(env, first_install);
    ASSERT_TRUE(first.Serving()) << first.Out();
    // The directory the test harness runs.
    const std::string url = zc::testing::RequiredEnv("ZC_TEST_LDAP_URL");
    const std::string source = R"({"sourceName":"Corp","ldapServerNetworkName":"127.0.0.1","port":)" +
                               url.substr(url.rfind(':') + 1) +
                               R"(,"adminName":"cn=admin,dc=example,dc=test","adminPass":"admin-secret",)"
                               R"j("searchBaseDN":"dc=example,dc=test","searchFilter":"(objectClass=inetOrgPerson)",)j"
                               R"("ldapAttrDN":"entryDN","ldapAttrUserLogin":"uid","ldapAttrUserName":"cn"})";
    auto created = first.Send("POST", "/ldap", AdminBearer(first, env) + "Content-Type: application/json\r\n", source);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(first.Terminate().code, 0) << first.Out();
  }
  auto pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
  ASSERT_TRUE(pool) << pool.error().Message();
  pg::Runner own(**pool, Context());
  ASSERT_FALSE(own.ExecScript(
      R"(UPDATE ldap_sources SET sync_schedule = '{"TimeZone":"UTC","StartTime":{"Hours":8,"Minutes":30},"Repeat":{"WeekDays":[]}}')"));

  Program second(env, second_install);
  ASSERT_TRUE(second.Serving()) << second.Out();
  EXPECT_FALSE(second.LogLines({"ldap sync schedule the cron can not read"}).empty()) << second.Out().substr(0, 4000);
  auto listed = second.Send("GET", "/ldap", AdminBearer(second, env), "");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(R"("sourceName":"Corp")"), std::string::npos) << listed.body;
  auto jobs = own.Get<int64_t>(pg::Statement("SELECT count(*)::int8 FROM cron_jobs WHERE type = 'sync_with_ldap_server'"));
  ASSERT_TRUE(jobs) << jobs.error().Message();
  EXPECT_EQ(*jobs, 0);
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
}

// A program on a database of the test's own, killed in the middle of its work: an installation
// for its next start, and the test's own connection to the database.
class KilledProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(first.Serving()) << first.Out(); }

  zc::testing::TempDatabase db;
  OwnRedis redis;
  EnvFile env{db.URL(), redis.Addr()};
  Install first_install, second_install;
  Program first{env, first_install};
  Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
  pg::Runner own{**pool, Context()};
};

// Kills the program once that many of its sessions (two by default) wait for the locks the test
// holds (its reactions to a call already answered, or its work of its own), then lets the locks go
// (release) and waits until the killed program's sessions have ended: what they had begun in a
// transaction is undone.
::testing::AssertionResult KillWhileItsReactionsWait(Program& p, const pg::Runner& own,
                                                     const std::function<void()>& release, int sessions = 2) {
  const pg::Statement waiting(
      "SELECT count(*)::int8 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
  const bool reached = Eventually([&] {
    auto n = own.Get<int64_t>(waiting);
    return n && *n >= sessions;
  }, kPatience, 20ms);
  p.Kill();
  release();
  if (!reached) return ::testing::AssertionFailure() << "the reactions never reached what the test holds\n" << p.Out();
  const pg::Statement busy(
      "SELECT count(*)::int8 FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND state <> 'idle'");
  if (!Eventually([&] {
        auto n = own.Get<int64_t>(busy);
        return n && *n == 0;
      }, kPatience, 20ms)) {
    return ::testing::AssertionFailure() << "the killed program's sessions did not end";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(KilledProgram, AUserDeletedJustBeforeAKillLosesHisWatchListsAtTheNextStart) {
  // Ann owns a plate list with a number and a face list; Dan owns the same and stays.
  for (const char* u : {"901", "902"}) {
    const std::string id = u;
    ASSERT_FALSE(own.ExecScript(
        "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES (" + id +
        ", 'U" + id + "', '', 'h', 'u" + id + "@example.com', '', 'en', now());"
        "INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u" + id + "', 'u" + id + "@example.com', " + id + ");"
        "WITH l AS (INSERT INTO lpr_list (owner_id, name) VALUES (" + id + ", 'Gate') RETURNING id, vms_id) "
        "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id) SELECT 'A" + id + "', id, vms_id FROM l;"
        "INSERT INTO face_list (owner_id, name) VALUES (" + id + ", 'Faces');"));
  }
  auto live = [&](const std::string& id) {
    auto n = own.Get<std::string>(pg::Statement::Dynamic(
        "SELECT (SELECT count(*) FROM lpr_list WHERE owner_id = " + id + " AND history_time IS NULL) || '|' || "
        "(SELECT count(*) FROM lpr_number n JOIN lpr_list l ON l.id = n.lpr_list_id WHERE l.owner_id = " + id +
        " AND n.history_time IS NULL) || '|' || "
        "(SELECT count(*) FROM face_list WHERE owner_id = " + id + " AND history_time IS NULL)"));
    return n ? *n : n.error().Message();
  };
  ASSERT_EQ(live("901"), "1|1|1");

  // The lists' rows are held, so that the deletion's reactions wait after its commit; the
  // program is killed there.
  auto held = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(held);
  ASSERT_FALSE(pg::Runner(**held, Context())
                   .ExecScript("SELECT id FROM lpr_list WHERE owner_id = 901 FOR UPDATE;"
                               "SELECT id FROM face_list WHERE owner_id = 901 FOR UPDATE"));
  auto deleted = first.Send("DELETE", "/users/901", AdminBearer(first, env), "");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(KillWhileItsReactionsWait(first, own, [&] { held->reset(); }));
  ASSERT_EQ(live("901"), "1|1|1") << "the killed program's reactions ran after all";

  Program second(env, second_install);
  ASSERT_TRUE(second.Serving()) << second.Out();
  EXPECT_TRUE(Eventually([&] { return live("901") == "0|0|0"; }, kPatience, 50ms))
      << live("901") << "\n" << second.Out();
  EXPECT_EQ(live("902"), "1|1|1");
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
}

TEST_F(KilledProgram, ADomainDeletedJustBeforeAKillLosesItsSitesAndBackupsAtTheNextStart) {
  const std::string admin = AdminBearer(first, env);
  // Two managed domains, each with a site and a backup; the first is deleted, the other stays.
  std::vector<std::string> ids;
  for (const char* name : {"Plant", "Depot"}) {
    auto made = first.Send("POST", "/domains/managed", admin + "Content-Type: application/json\r\n",
                           std::string(R"({"domainManagedFields":[{"id":5,"value":")") + name + R"("}]})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto id = own.Get<int64_t>(pg::Statement::Dynamic(std::string("SELECT id FROM domain WHERE name = '") + name + "'"));
    ASSERT_TRUE(id) << id.error().Message();
    ids.push_back(std::to_string(*id));
    ASSERT_FALSE(own.ExecScript("INSERT INTO site (name, domain_id) VALUES ('Main', " + ids.back() + ");"
                                "INSERT INTO domain_backups (title, domain_id, create_time, is_need_keep, is_manual) "
                                "VALUES ('Nightly', " + ids.back() + ", now(), false, false)"));
  }
  auto left = [&](const std::string& id) {
    auto n = own.Get<std::string>(pg::Statement::Dynamic(
        "SELECT (SELECT count(*) FROM site WHERE domain_id = " + id + " AND history_time IS NULL) || '|' || "
        "(SELECT count(*) FROM domain_backups WHERE domain_id = " + id + ")"));
    return n ? *n : n.error().Message();
  };
  ASSERT_EQ(left(ids[0]), "1|1");
  // A corvial domain's deletion cleans nothing up: its site stays, also after the next start.
  auto corvial = first.Send("POST", "/domains/corvial", admin + "Content-Type: application/json\r\n", R"({"name":"Cam"})");
  ASSERT_EQ(corvial.status, 201) << corvial.body;
  auto corvial_id = own.Get<int64_t>(pg::Statement::Dynamic("SELECT id FROM domain WHERE name LIKE 'Cam%'"));
  ASSERT_TRUE(corvial_id) << corvial_id.error().Message();
  const std::string cam = std::to_string(*corvial_id);
  ASSERT_FALSE(own.ExecScript("INSERT INTO site (name, domain_id) VALUES ('Main', " + cam + ")"));
  auto dropped = first.Send("DELETE", "/domains/" + cam + "/corvial", admin, "");
  ASSERT_EQ(dropped.status, 200) << dropped.body;

  // The containers (which the sites' clean-up reads first) and the backup are held, so that the
  // deletion's reactions wait after its commit; the program is killed there.
  auto held = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(held);
  ASSERT_FALSE(pg::Runner(**held, Context())
                   .ExecScript("LOCK TABLE containers IN ACCESS EXCLUSIVE MODE;"
                               "SELECT id FROM domain_backups WHERE domain_id = " + ids[0] + " FOR UPDATE"));
  auto deleted = first.Send("DELETE", "/domains/managed", admin + "Content-Type: application/json\r\n",
                            R"({"domainId":)" + ids[0] + "}");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(KillWhileItsReactionsWait(first, own, [&] { held->reset(); }));
  ASSERT_EQ(left(ids[0]), "1|1") << "the killed program's reactions ran after all";

  Program second(env, second_install);
  ASSERT_TRUE(second.Serving()) << second.Out();
  EXPECT_TRUE(Eventually([&] { return left(ids[0]) == "0|0"; }, kPatience, 50ms)) << left(ids[0]) << "\n" << second.Out();
  EXPECT_EQ(left(ids[1]), "1|1");
  EXPECT_EQ(left(cam), "1|0");
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
}

// A plate-number import whose program is killed in the middle of the file: the next program
// reports the task failed, in words, within seconds (not "running" until its record lapses), and
// takes the user's next import of the file, which ends with every row.
TEST_F(KilledProgram, AnImportKilledMidwayReadsFailedAndTheNextImportRuns) {
  const std::string admin = AdminBearer(first, env);
  const std::string json = "Content-Type: application/json\r\n", csv = "Content-Type: text/csv\r\n";
  auto made = first.Send("POST", "/lpr/list", admin + json, R"({"name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto listID = own.Get<int64_t>(pg::Statement("SELECT id FROM lpr_list WHERE name = 'Gate'"));
  ASSERT_TRUE(listID) << listID.error().Message();
  const std::string list = std::to_string(*listID);
  std::string file;
  for (int i = 0; i < 2500; ++i) file += fmt::format("K{:05}\n", i);
  auto numbers = [&] {
    auto n = own.Get<int64_t>(pg::Statement::Dynamic(
        "SELECT count(*)::int8 FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + list));
    return n ? *n : -1;
  };

  // The list's row is held, so that the import's first batch waits; the program is killed there.
  auto held = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(held);
  ASSERT_FALSE(pg::Runner(**held, Context()).ExecScript("SELECT id FROM lpr_list WHERE id = " + list + " FOR UPDATE"));
  auto started = first.Send("POST", "/lpr/list/" + list + "/import/csv", admin + csv, file);
  ASSERT_EQ(started.status, 201) << started.body;
  auto running = first.Send("GET", "/lpr/list/import/task", admin, "");
  EXPECT_EQ(running.body, R"({"status":"running"})" "\n");
  auto again = first.Send("POST", "/lpr/list/" + list + "/import/csv", admin + csv, file);
  EXPECT_EQ(again.status, 403) << "a live import holds the user's place\n" << again.body;
  ASSERT_TRUE(KillWhileItsReactionsWait(first, own, [&] { held->reset(); }, 1));
  ASSERT_EQ(numbers(), 0);

  Program second(env, second_install);
  ASSERT_TRUE(second.Serving()) << second.Out();
  const std::string admin2 = AdminBearer(second, env);
  http::testing::Response task;
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] {
    task = second.Send("GET", "/lpr/list/import/task", admin2, "");
    return task.body.find(R"("status":"running")") == std::string::npos;
  }, kPatience, 200ms)) << "the task no program runs still reads running";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
  EXPECT_EQ(task.status, 200) << task.body;
  EXPECT_NE(task.body.find(R"("status":"error")"), std::string::npos) << task.body;
  EXPECT_NE(task.body.find("the import stopped before the end of the file"), std::string::npos) << task.body;

  auto next = second.Send("POST", "/lpr/list/" + list + "/import/csv", admin2 + csv, file);
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_TRUE(Eventually([&] {
    task = second.Send("GET", "/lpr/list/import/task", admin2, "");
    return task.body.find(R"("status":"running")") == std::string::npos;
  }, kPatience, 50ms));
  EXPECT_EQ(task.body, R"({"status":"done"})" "\n");
  EXPECT_EQ(numbers(), 2500);
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
}

// A domain whose backup holds an archive, deleted while the uploader does not answer: the run
// whose uploader never answers is killed, and the next start announces the deletion again before
// its own uploader listens. The backup goes once that uploader answers, in the same run.
TEST(DeletedDomainBackups, GoOnceALateUploaderAnswersInTheRunThatAnnouncedThem) {
  zc::testing::TempDatabase db, uploader_db;
  OwnRedis redis;
  const int uploader_port = zc::testing::FreeLoopbackPort();
  EnvFile env(db.URL(), redis.Addr(), {"UPLOADER_ADDR=127.0.0.1:" + std::to_string(uploader_port)});
  Install first_install;
  Program first(env, first_install);
  ASSERT_TRUE(first.Serving()) << first.Out();
  auto pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
  ASSERT_TRUE(pool) << pool.error().Message();
  pg::Runner own(**pool, Context());

  const std::string admin = AdminBearer(first, env);
  auto made = first.Send("POST", "/domains/managed", admin + "Content-Type: application/json\r\n",
                         R"({"domainManagedFields":[{"id":5,"value":"Plant"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto id = own.Get<int64_t>(pg::Statement::Dynamic("SELECT id FROM domain WHERE name = 'Plant'"));
  ASSERT_TRUE(id) << id.error().Message();
  const std::string domain = std::to_string(*id);
  ASSERT_FALSE(own.ExecScript(
      "INSERT INTO file_info (key, uploaded_size, domain_id, create_time) VALUES ('archive-of-n1', 10, " + domain +
      ", now());"
      "INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota, daily_started, daily_used, monthly_started, "
      "monthly_used) SELECT " + domain + ", 1000, 30000, now(), 10, now(), 10 "
      "WHERE NOT EXISTS (SELECT 1 FROM storage_quota WHERE domain_id = " + domain + ");"
      "WITH b AS (INSERT INTO domain_backups (title, domain_id, create_time, is_need_keep, is_manual) VALUES ('Nightly', " +
      domain + ", now(), false, false) RETURNING id) "
      "INSERT INTO domain_node_backups (node_name, domain_backup_id, file_key, hash_md5, create_time) "
      "SELECT 'n1', id, 'archive-of-n1', 'x', now() FROM b"));
  auto left = [&] {
    auto n = own.Get<std::string>(pg::Statement::Dynamic(
        "SELECT (SELECT count(*) FROM domain_backups WHERE domain_id = " + domain + ") || '|' || "
        "(SELECT count(*) FROM file_info WHERE key = 'archive-of-n1' AND history_time IS NULL)"));
    return n ? *n : n.error().Message();
  };
  ASSERT_EQ(left(), "1|1");
  const std::vector<std::string> refused = {"\"msg\":\"delete backup\"",
                                            "failed delete backup file from file store with error"};

  auto deleted = first.Send("DELETE", "/domains/managed", admin + "Content-Type: application/json\r\n",
                            R"({"domainId":)" + domain + "}");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(Eventually([&] { return !first.LogLines(refused).empty(); }, kPatience, 50ms)) << first.Out();
  first.Kill();
  ASSERT_EQ(left(), "1|1");

  // The next start's uploader waits for the test's word before it starts.
  Install second_install("while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done; exec '" ZC_UPLOADER_PROBE "'");
  const auto files = second_install.Dir() / "files";
  std::filesystem::create_directories(files);
  Program second(env, second_install,
                 UploaderSettings(uploader_db.URL(), files, uploader_port, env.Value("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET")));
  ASSERT_TRUE(second.Serving()) << second.Out();
  ASSERT_TRUE(Eventually([&] { return !second.LogLines(refused).empty(); }, kPatience, 50ms)) << second.Out();
  std::ofstream(second_install.Dir() / "go") << "";
  EXPECT_TRUE(Eventually([&] { return left() == "0|0"; }, kPatience, 50ms)) << left() << "\n" << second.Out();
  EXPECT_EQ(second.Terminate().code, 0) << second.Out();
}

// Whether something listens on the loopback port.
bool Listens(int port) {
  return !zc::testing::RunShell(fmt::format("ss -Htln '( sport = :{} )'", port)).out.empty();
}

// The established TCP connections of a process to a port.
size_t ConnectionsTo(pid_t pid, int port) {
  auto listed = zc::testing::RunShell(fmt::format("ss -Htnp state established '( dport = :{} )'", port));
  size_t n = 0;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) n += line.find(fmt::format("pid={},", pid)) != std::string::npos;
  return n;
}

// A stop (SIGTERM) while a request is under way, with the tunnel server running as the program
// runs it: the request ends and is answered, and what it announces reaches the queue's server
// before the program exits, with its spool and without one. The tunnel server, which stops first,
// closed the back end's queue connection while the back end's requests still published on it:
// their announcements waited in the spool for a next start, or were lost without a word.
TEST(ProgramLifecycle, ARequestUnderWayAtAStopIsAnsweredAndAnnouncedBeforeTheExit) {
  const struct {
    const char* name;
    std::vector<std::string> settings;
  } cases[] = {{"with its spool", {}}, {"without a spool", {"ZARNEXCLOUD_QUEUE_SPOOL_DIR="}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zc::testing::NatsServer nats;
    ASSERT_TRUE(nats.Start());
    zc::testing::TempDatabase db;
    OwnRedis redis;
    auto settings = c.settings;
    settings.push_back("ZARNEXCLOUD_JETSTREAM_URLS=" + nats.URL());
    EnvFile env(db.URL(), redis.Addr(), settings);
    Install install;
    const int agent = zc::testing::FreeLoopbackPort();
    Program program(env, install,
                    {fmt::format("ZC_PROBE_ZRP_PORTS={},{},{},{}", agent, zc::testing::FreeLoopbackPort(),
                                 zc::testing::FreeLoopbackPort(), zc::testing::FreeLoopbackPort())});
    ASSERT_TRUE(program.Serving()) << program.Out();
    auto pool = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
    ASSERT_TRUE(pool) << pool.error().Message();
    pg::Runner own(**pool, Context());
    ASSERT_FALSE(own.ExecScript(
        "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
        "(901, 'Ann', '', 'h', 'ann@example.com', '', 'en', now());"
        "INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u901', 'ann@example.com', 901)"));
    SubjectReader deletions("lifecycle-reader", "reroz.user.delete", nats.URL());
    const std::string admin = AdminBearer(program, env);
    const size_t connections = ConnectionsTo(program.Pid(), nats.Port());
    ASSERT_GT(connections, 0u) << program.Out();

    // Ann's row is held, so that her deletion waits in the middle of its work.
    auto held = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(held);
    ASSERT_FALSE(pg::Runner(**held, Context()).ExecScript("SELECT 1 FROM users WHERE id = 901 FOR UPDATE"));
    auto deleted = std::async(std::launch::async, [&] { return program.Send("DELETE", "/users/901", admin, ""); });
    const pg::Statement waiting(
        "SELECT count(*)::int8 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    ASSERT_TRUE(Eventually([&] {
      auto n = own.Get<int64_t>(waiting);
      return n && *n >= 1;
    }, kPatience, 20ms)) << program.Out();

    program.AskToStop();
    // The stop is under way once the tunnel server's agent port is closed; the row goes once the
    // back end's queue connection went with it, or after a moment when it stays (as it should).
    ASSERT_TRUE(Eventually([&] { return !Listens(agent); }, kPatience, 20ms)) << program.Out();
    (void)Eventually([&] { return ConnectionsTo(program.Pid(), nats.Port()) < connections; }, 2s, 20ms);
    held->reset();
    const auto answer = deleted.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(program.Wait().code, 0) << program.Out();
    EXPECT_TRUE(deletions.WaitFor(
        [](const auto& seen) {
          return std::ranges::count_if(seen, [](const std::string& m) { return m.find("\"userId\":901") != m.npos; }) == 1;
        },
        kPatience))
        << "the deletion answered " << answer.status << " was not announced by the stopped program\n" << program.Out();
    EXPECT_TRUE(program.LogLines({"\"level\":\"error\"", "lost"}).empty()) << program.Out();
  }
}
}  // namespace
}  // namespace zc::cloud::main
