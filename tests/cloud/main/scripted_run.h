// The programs as `scripts/run --with-zarnexdata` starts them, for the tests that walk a user's
// road over HTTP: local-zarnexcloud from its main (as backend_probe), which starts the bundled
// nginx and the uploader (as uploader_probe); zarnexdata beside it, from an installation folder of
// its own; each from the files scripts/dev-env writes. Every fixed port of the files moves to a free
// one, in the listeners and in every setting that names it alike, and the programs get databases,
// a nats-server and a redis-server of their own. Nothing else of the files changes.
//
// The including test defines ZC_SOURCE_DIR, ZC_BACKEND_PROBE, ZC_UPLOADER_PROBE and
// ZC_ZARNEXDATA_BIN.
#pragma once

#include <algorithm>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/config/config.h"
#include "cloud/main/startup.h"
#include "cloud/store/postgres/store.h"
#include "common/config/envtable.h"
#include "common/http/test_client.h"
#include "common/log.h"
#include "common/pg/statement.h"
#include "common/process/process.h"
#include "common/uuid.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/pgserver.h"
#include "support/redis_server.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::cloud::main::scripted_run {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;
using Vars = std::map<std::string, std::string>;

inline Vars ParseEnv(const std::string& text) {
  Vars out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// What scripts/dev-env prints (args: "" or "--zarnexdata"), its secrets kept under state.
inline Vars DevEnv(const fs::path& state, const std::string& args = "") {
  auto made = zc::testing::RunShell("ZC_STATE='" + state.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' " + args);
  EXPECT_EQ(made.status, 0) << made.out;
  return ParseEnv(made.out);
}

inline void WriteEnv(const fs::path& file, const Vars& vars) {
  std::ofstream out(file);
  for (const auto& [k, v] : vars) out << k << "=" << v << "\n";
}

inline std::vector<std::string> ThisEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (!v.starts_with("ALLUSERSPROFILE=") && !v.starts_with("INVOCATION_ID=") && !v.starts_with("NOTIFY_SOCKET=")) {
      out.push_back(v);
    }
  }
  return out;
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bj::value Json(const http::testing::Response& r) {
  boost::system::error_code ec;
  auto v = bj::parse(r.body, ec);
  return ec ? bj::value() : v;
}
inline std::string Str(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}
inline int64_t Int(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_int64() ? m->as_int64() : 0;
}
inline std::string ErrorKey(const http::testing::Response& r) {
  auto at = r.body.find("\"key\":\"");
  if (at == std::string::npos) return "";
  at += 7;
  return r.body.substr(at, r.body.find('"', at) - at);
}

// The log lines that say something went wrong: JSON lines at level error, fatal or panic, and
// nginx's lines of its error levels. The checking build's notes on fibers that held their loop (a
// diagnostic of that build, slowed by its sanitizers) are not among them.
inline std::vector<std::string> ErrorLines(const std::string& name, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("has held its event loop for more than") != std::string::npos) continue;
    bool bad = false;
    for (const char* level : {"error", "fatal", "panic"}) {
      bad = bad || line.find(std::string("\"level\":\"") + level + "\"") != std::string::npos;
    }
    for (const char* level : {"[error]", "[crit]", "[alert]", "[emerg]"}) bad = bad || line.find(level) != std::string::npos;
    if (bad) out.push_back(name + ": " + line);
  }
  return out;
}

// The installation folder the back end starts its children from, as an installation has it beside
// the program: the bundled nginx (deploy/nginx, its addresses moved to the test's ports) and the
// uploader (its main, listening where UPLOADER_ADDR says).
class Installation {
 public:
  Installation(const fs::path& dir, int nginx_port, int backend_port, int uploader_port, int scheduler_port)
      : dir_(dir) {
    fs::create_directories(dir_ / "nginx");
    for (auto name : {"nginx", "nginx.conf"}) {
      fs::copy_file(fs::path(ZC_SOURCE_DIR) / "deploy" / "nginx" / name, dir_ / "nginx" / name,
                    fs::copy_options::overwrite_existing);
    }
    std::string conf = Slurp(dir_ / "nginx" / "nginx.conf");
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:8088"), "127.0.0.1:" + std::to_string(nginx_port));
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:8000"), "127.0.0.1:" + std::to_string(backend_port));
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:8001"), "127.0.0.1:" + std::to_string(uploader_port));
    // zarnexdata's report scheduler, at the default set-up's port (scripts/run moves it alike).
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:25790"), "127.0.0.1:" + std::to_string(scheduler_port));
    std::ofstream(dir_ / "nginx" / "nginx.conf", std::ios::trunc) << conf;
    std::ofstream(dir_ / "uploader") << "#!/bin/sh\nexec '" ZC_UPLOADER_PROBE "' \"$@\"\n";
    fs::permissions(dir_ / "uploader", fs::perms::owner_all);
  }
  const fs::path& Dir() const { return dir_; }
  std::string NginxLog() const { return Slurp(dir_ / "nginx" / "logs" / "error.log"); }

 private:
  fs::path dir_;
};

// zarnexdata's own installation folder, as scripts/run makes it under its state: a hard link to the
// build's executable, so that the nginx it starts is the one beside it (deploy/nginx's launcher with
// the analytics' front proxy, its addresses moved to the test's ports), not local-zarnexcloud's.
class DataInstallation {
 public:
  DataInstallation(const fs::path& dir, int nginx_port, int backend_port, int query_port) : dir_(dir) {
    fs::create_directories(dir_ / "nginx");
    fs::copy_file(fs::path(ZC_SOURCE_DIR) / "deploy" / "nginx" / "nginx", dir_ / "nginx" / "nginx",
                  fs::copy_options::overwrite_existing);
    std::string conf = Slurp(fs::path(ZC_SOURCE_DIR) / "deploy" / "nginx-zarnexdata" / "nginx.conf");
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:25787"), "127.0.0.1:" + std::to_string(nginx_port));
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:25701"), "127.0.0.1:" + std::to_string(backend_port));
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:8789"), "127.0.0.1:" + std::to_string(query_port));
    std::ofstream(dir_ / "nginx" / "nginx.conf", std::ios::trunc) << conf;
    std::error_code ec;
    fs::create_hard_link(ZC_ZARNEXDATA_BIN, Program(), ec);
    if (ec) fs::copy_file(ZC_ZARNEXDATA_BIN, Program(), fs::copy_options::overwrite_existing);
  }
  fs::path Program() const { return dir_ / "zarnexdata"; }
  std::string NginxLog() const { return Slurp(dir_ / "nginx" / "logs" / "error.log"); }

 private:
  fs::path dir_;
};

// One HTTP exchange on a fresh connection; every answer of 500 or above fails the road unless the
// step asked for one.
struct Client {
  http::testing::Response Do(int port, std::string_view method, std::string_view target, std::string_view headers = "",
                             std::string_view body = "", bool server_failure_expected = false) const {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Connection: close\r\n" + std::string(headers);
    if (method != "GET" && method != "HEAD") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + std::string(body);
    http::testing::Response r;
    try {
      r = http::testing::RoundTrip(static_cast<uint16_t>(port), raw, method == "HEAD");
    } catch (const std::exception& e) {
      ADD_FAILURE() << method << " " << target << ": " << e.what();
      return r;
    }
    if (!server_failure_expected) EXPECT_LT(r.status, 500) << method << " " << target << ": " << r.body;
    return r;
  }
};

inline std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
inline constexpr const char* kJSON = "Content-Type: application/json\r\n";

// The programs as scripts/run --with-zarnexdata starts them.
class Programs {
 public:
  // On the nats-server at nats_url (the test process's own when empty). With pg, every program's
  // database is on that server of the test's own, as scripts/run has them on its one server: the
  // back end's and the configuration sync service's "postgres", the uploader's "uploader" and
  // zarnexdata's "zarnexdata"; else each is a database of its own on the shared server. The
  // programs' Redis is the redis-server on redis_port (the test process's own when 0).
  explicit Programs(const std::string& nats_url = "", zc::testing::PrivatePostgres* pg = nullptr, int redis_port = 0) {
    const std::string nats = nats_url.empty() ? zc::testing::OwnNatsURL() : nats_url;
    std::string cloud_url, uploader_url, data_url;
    if (pg) {
      cloud_url = pg->URL();
      for (auto [name, url] : {std::pair{"uploader", &uploader_url}, std::pair{"zarnexdata", &data_url}}) {
        auto made = zc::testing::RunShell(fmt::format("psql -q '{}' -c 'CREATE DATABASE {}' 2>&1", pg->URL(), name));
        EXPECT_EQ(made.status, 0) << made.out;
        *url = std::regex_replace(pg->URL(), std::regex("/postgres\\?"), std::string("/") + name + "?");
      }
    } else {
      cloud_url = dbs_.emplace_back().URL();
      uploader_url = dbs_.emplace_back().URL();
      data_url = dbs_.emplace_back().URL();
    }
    state_ = fs::temp_directory_path() / ("zc-first-steps-" + *NewUUIDv4());
    fs::create_directories(state_);
    const int base = std::atoi(std::getenv("ZC_PORT_BASE") ? std::getenv("ZC_PORT_BASE") : "25000");
    cloud_ = DevEnv(state_);
    data_ = DevEnv(state_, "--zarnexdata");
    uploader_ = DevEnv(state_, "--uploader");

    // The fixed ports of the files and the programs, each moved to a free one.
    backend = zc::testing::FreeLoopbackPort();
    uploader = zc::testing::FreeLoopbackPort();
    nginx = zc::testing::FreeLoopbackPort();
    data_nginx = zc::testing::FreeLoopbackPort();
    agent = zc::testing::FreeLoopbackPort();
    tunnel_internal = zc::testing::FreeLoopbackPort();
    tunnel_public = zc::testing::FreeLoopbackPort();
    grpc = zc::testing::FreeLoopbackPort();
    configsync = zc::testing::FreeLoopbackPort();
    data_backend = zc::testing::FreeLoopbackPort();
    dictionary = zc::testing::FreeLoopbackPort();
    supplier = zc::testing::FreeLoopbackPort();
    scheduler = zc::testing::FreeLoopbackPort();
    query = zc::testing::FreeLoopbackPort();
    // All at once: a free port may be another setting's fixed one (see MovePorts).
    const std::map<int, int> moves = {
        {8000, backend}, {8001, uploader}, {8088, nginx}, {8889, tunnel_internal}, {8080, agent}, {9006, configsync},
        {base + 888, tunnel_public},
        // The tunnel registry's records, the rate limiter's buckets and the job runner's locks
        // have fixed keys: a Redis of the test's own, so no other program of the run reads them.
        {base + 379, redis_port != 0 ? redis_port : zc::testing::OwnRedisPort()},
        {base + 701, data_backend}, {base + 706, dictionary}, {base + 780, supplier}, {base + 790, scheduler}};
    for (Vars* v : {&cloud_, &data_}) zc::testing::MovePorts(*v, moves);
    data_["ZARNEXDATA_QUERY_PORT"] = std::to_string(query);
    data_["ZARNEXDATA_PROFILER_PORT"] = std::to_string(zc::testing::FreeLoopbackPort());
    // Databases and a nats-server of the test's own.
    for (const char* key : {"ZARNEXCLOUD_DB_URL", "CONFIG_SYNC_DB_URL"}) cloud_[key] = cloud_url;
    for (const char* key : {"ZARNEXCLOUD_JETSTREAM_URLS", "CONFIG_SYNC_QUEUE_JETSTREAM_URLS"}) {
      cloud_[key] = nats;
    }
    uploader_["UPLOADER_DB_URL"] = uploader_url;
    uploader_["UPLOADER_NATS_JETSTREAM_URLS"] = nats;
    data_["ZARNEXDATA_POSTGRES_URL"] = data_db_ = data_url;
    data_["ZARNEXDATA_JETSTREAM_URLS"] = nats;
    WriteEnv(state_ / "dev.env", cloud_);
    WriteEnv(state_ / "zarnexdata.env", data_);
    install_ = std::make_unique<Installation>(state_ / "install", nginx, backend, uploader, scheduler);
    data_install_ = std::make_unique<DataInstallation>(state_ / "zarnexdata-install", data_nginx, data_backend, query);
    fs::create_directories(uploader_.at("UPLOADER_LOCAL_STORAGE_DIR"));
  }
  // A second local-zarnexcloud beside first, as a site that grows runs it behind one address: the
  // first's settings and secrets, its databases, nats-server and Redis, with listeners of its own
  // (the back end, its nginx and uploader, its tunnel server and configuration sync service). The
  // uploaders keep their files in one folder, as a shared volume. zarnexdata stays the first's.
  struct Beside {};
  Programs(const Programs& first, Beside) : with_data_(false) {
    state_ = fs::temp_directory_path() / ("zc-second-" + *NewUUIDv4());
    fs::create_directories(state_);
    cloud_ = first.cloud_;
    data_ = first.data_;
    uploader_ = first.uploader_;
    data_db_ = first.data_db_;
    // Each process keeps its queue's spool in a folder of its own: a second one on the first's
    // folder would refuse to start.
    for (Vars* vars : {&cloud_, &uploader_}) {
      for (auto& [key, value] : *vars) {
        if (key.ends_with("_SPOOL_DIR")) value = (state_ / "queue-spool" / fs::path(value).filename()).string();
      }
    }
    backend = zc::testing::FreeLoopbackPort();
    uploader = zc::testing::FreeLoopbackPort();
    nginx = zc::testing::FreeLoopbackPort();
    agent = zc::testing::FreeLoopbackPort();
    tunnel_internal = zc::testing::FreeLoopbackPort();
    tunnel_public = zc::testing::FreeLoopbackPort();
    grpc = zc::testing::FreeLoopbackPort();
    configsync = zc::testing::FreeLoopbackPort();
    data_nginx = first.data_nginx, data_backend = first.data_backend, dictionary = first.dictionary;
    supplier = first.supplier, scheduler = first.scheduler, query = first.query;
    zc::testing::MovePorts(cloud_, {{first.backend, backend}, {first.uploader, uploader}, {first.nginx, nginx},
                                    {first.tunnel_internal, tunnel_internal}, {first.agent, agent},
                                    {first.configsync, configsync}, {first.tunnel_public, tunnel_public}});
    WriteEnv(state_ / "dev.env", cloud_);
    install_ = std::make_unique<Installation>(state_ / "install", nginx, backend, uploader, scheduler);
  }
  ~Programs() {
    Stop();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }

  // zarnexdata first, then local-zarnexcloud, as scripts/run starts them.
  void Start() {
    if (with_data_) {
      ASSERT_NO_FATAL_FAILURE(StartData());
    }
    ASSERT_NO_FATAL_FAILURE(StartCloud());
    if (!with_data_) return;
    // zarnexdata's start brings two fresh databases to the current schema. Its back end serves
    // once its subscriptions to the cloud's subjects are made (a queue server lost during them
    // ends the start), the query service once its own are.
    ASSERT_TRUE(zc::testing::Eventually(
        [&] {
          if (data_child_->TryStatus()) return true;
          const std::string out = data_child_->Stdout();
          return out.find("Serving zarnex data query at http://") != std::string::npos &&
                 out.find("Serving zarnex data backend at http://") != std::string::npos;
        },
        180s, 50ms))
        << DataOut();
    ASSERT_FALSE(data_child_->TryStatus()) << "zarnexdata ended: " << DataOut();
  }

  // local-zarnexcloud killed with SIGKILL, as a machine that fails: it says nothing to its peers, and
  // its children (nginx, the uploader) are killed after it.
  void KillCloud() {
    if (!cloud_child_ || cloud_child_->TryStatus()) return;
    // Its descendants, read before it dies: an orphan's parent is no longer the program. Each is
    // held by a process handle, as one that ends meanwhile leaves its pid to any other process.
    std::vector<int> descendants;
    std::vector<pid_t> next = {cloud_child_->Pid()};
    while (!next.empty()) {
      const pid_t at = next.back();
      next.pop_back();
      std::ifstream in(fmt::format("/proc/{}/task/{}/children", at, at));
      for (pid_t child; in >> child;) {
        next.push_back(child);
        if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0)); fd >= 0) descendants.push_back(fd);
      }
    }
    (void)cloud_child_->Signal(SIGKILL);
    (void)cloud_child_->Wait();
    for (int fd : descendants) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }

 private:
  void StartData() {
    process::Command data;
    data.path = data_install_->Program().string();
    data.args = {"-env-file", (state_ / "zarnexdata.env").string()};
    data.env = ThisEnvironment();
    data.env->push_back("ALLUSERSPROFILE=" + state_.string());
    data.capture_stdout = data.capture_stderr = true;
    auto d = process::Start(data);
    ASSERT_TRUE(d) << d.error().Message();
    data_child_ = *d;
  }

 public:
  // local-zarnexcloud (again, after KillCloud), as scripts/run starts it, until it serves.
  void StartCloud() {
    ASSERT_NO_FATAL_FAILURE(LaunchCloud());
    ASSERT_NO_FATAL_FAILURE(AwaitCloud());
  }

  // local-zarnexcloud started, without waiting for it: several programs may then start at once.
  void LaunchCloud() {
    // The uploader, which local-zarnexcloud starts, takes its settings from the environment, where
    // scripts/run exports them.
    process::Command cloud;
    cloud.path = ZC_BACKEND_PROBE;
    cloud.args = {"-pathToEnv", (state_ / "dev.env").string()};
    cloud.env = ThisEnvironment();
    for (const auto& [k, v] : uploader_) cloud.env->push_back(k + "=" + v);
    for (const std::string& e : std::vector<std::string>{
             // The probes' listen addresses: the programs' own are fixed.
             "ZC_PROBE_UPLOADER_ADDR=127.0.0.1:" + std::to_string(uploader),
             "ZC_PROBE_BACKEND_ADDR=127.0.0.1:" + std::to_string(backend),
             "ZC_PROBE_INSTALL=" + install_->Dir().string(),
             fmt::format("ZC_PROBE_ZRP_PORTS={},{},{},{}", agent, tunnel_internal, tunnel_public, grpc),
             "ZC_PROBE_CONFIGSYNC_ADDR=127.0.0.1:" + std::to_string(configsync)}) {
      cloud.env->push_back(e);
    }
    for (const std::string& e : probe_env_) cloud.env->push_back(e);
    cloud.capture_stdout = cloud.capture_stderr = true;
    auto c = process::Start(cloud);
    ASSERT_TRUE(c) << c.error().Message();
    cloud_child_ = *c;
  }

  // Waits until the local-zarnexcloud that LaunchCloud started serves, with nginx and the uploader.
  void AwaitCloud() {
    ASSERT_TRUE(zc::testing::Eventually(
        [&] {
          if (cloud_child_->TryStatus()) return true;
          try {
            return http::testing::RoundTrip(static_cast<uint16_t>(backend),
                                            "GET /api/v3/zc-backend/settings HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                       .status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        180s, 50ms));
    ASSERT_FALSE(cloud_child_->TryStatus()) << "local-zarnexcloud ended: " << CloudOut();
    // Its children, nginx and the uploader, start beside it.
    for (int port : {nginx, uploader}) {
      EXPECT_TRUE(zc::testing::Eventually([&] {
        try {
          return http::testing::RoundTrip(static_cast<uint16_t>(port),
                                          "GET /api/v3/zc-backend/settings HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                     .status != 0;
        } catch (const std::exception&) {
          return false;
        }
      })) << "nothing answers on " << port << ": " << CloudOut();
    }
  }

 public:

  // A stop request to each, as Ctrl+C to scripts/run: zarnexdata first.
  void Stop() {
    StopData();
    for (auto* child : {&data_child_, &cloud_child_}) {
      if (!*child || (*child)->TryStatus()) continue;
      (void)(*child)->Signal(SIGTERM);
      auto st = (*child)->Wait();
      EXPECT_EQ(st.code, 0) << (child == &data_child_ ? DataOut() : CloudOut());
    }
  }

  void StopData() {
    if (!data_child_ || data_child_->TryStatus()) return;
    (void)data_child_->Signal(SIGTERM);
    auto st = data_child_->Wait();
    EXPECT_EQ(st.code, 0) << DataOut();
  }

  // Whether local-zarnexcloud and zarnexdata both still run, as started.
  bool Running() const {
    return cloud_child_ && !cloud_child_->TryStatus() && (!with_data_ || (data_child_ && !data_child_->TryStatus()));
  }

  // zarnexdata's database (its events store).
  const std::string& DataDB() const { return data_db_; }

  std::string CloudOut() const { return cloud_child_ ? cloud_child_->Stdout() + cloud_child_->Stderr() : ""; }
  // What the bundled nginx logged.
  std::string NginxLog() const { return install_->NginxLog(); }
  std::string DataOut() const { return data_child_ ? data_child_->Stdout() + data_child_->Stderr() : ""; }
  // Every program's log: the back end's output (with the uploader's, which it starts), nginx's
  // error log, zarnexdata's output and log folder.
  std::vector<std::pair<std::string, std::string>> Logs() const {
    std::vector<std::pair<std::string, std::string>> out = {
        {"local-zarnexcloud", CloudOut()}, {"nginx", install_->NginxLog()}};
    if (!with_data_) return out;
    out.emplace_back("zarnexdata", DataOut());
    out.emplace_back("zarnexdata's nginx", data_install_->NginxLog());
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(state_ / "zarnexdata-logs", ec)) {
      if (e.is_regular_file()) out.emplace_back("zarnexdata " + e.path().filename().string(), Slurp(e.path()));
    }
    return out;
  }

  const Vars& Cloud() const { return cloud_; }
  // A setting of zarnexdata's file, before Start.
  void SetData(const std::string& key, const std::string& value) {
    data_[key] = value;
    WriteEnv(state_ / "zarnexdata.env", data_);
  }
  // A setting of local-zarnexcloud's file (with its configuration sync service's), before Start.
  void SetCloud(const std::string& key, const std::string& value) {
    cloud_[key] = value;
    WriteEnv(state_ / "dev.env", cloud_);
  }
  // A setting of the probe's environment ("NAME=value"), before Start: ZC_PROBE_TICKS_KEY gives
  // the back end its job of every second.
  void AddProbeEnv(const std::string& setting) { probe_env_.push_back(setting); }
  pid_t CloudPid() const { return cloud_child_ ? cloud_child_->Pid() : 0; }
  // A setting of the uploader's environment, before Start.
  void SetUploader(const std::string& key, const std::string& value) { uploader_[key] = value; }
  const Vars& Uploader() const { return uploader_; }
  const fs::path& State() const { return state_; }

  // The back end's store, as the test's own reader of the database (the TOTP secret a user's
  // authenticator would read from the QR code).
  store::Store& Store() {
    if (!store_) {
      auto cfg = config::LoadConfig(zc::config::MapLookup(cloud_));
      EXPECT_TRUE(cfg) << cfg.error().Message();
      auto st = OpenStore(*cfg, log::InitLogs("fatal", "", "test").BackendLogs());
      EXPECT_TRUE(st) << st.error().Message();
      store_ = *st;
    }
    return *store_;
  }
  std::string Text(const std::string& sql) {
    auto v = Store().GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql;
    return v ? *v : "";
  }

  int backend = 0, uploader = 0, nginx = 0, data_nginx = 0, agent = 0, tunnel_internal = 0, tunnel_public = 0, grpc = 0,
      configsync = 0, data_backend = 0, dictionary = 0, supplier = 0, scheduler = 0, query = 0;

 private:
  bool with_data_ = true;
  fs::path state_;
  std::string data_db_;
  Vars cloud_, data_, uploader_;
  std::vector<std::string> probe_env_;
  std::list<zc::testing::TempDatabase> dbs_;
  std::unique_ptr<Installation> install_;
  std::unique_ptr<DataInstallation> data_install_;
  std::shared_ptr<process::Child> data_child_, cloud_child_;
  std::shared_ptr<store::Store> store_;
};

// The mails the SMTP sink took for the address (the raw message of each), in the order they came.
inline std::vector<std::string> SinkMailsTo(const std::string& address) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& f : fs::directory_iterator(zc::testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR"))) {
    if (f.path().extension() != ".json") continue;
    const std::string text = Slurp(f.path());
    if (text.find(address) == std::string::npos) continue;
    boost::system::error_code ec;
    auto v = bj::parse(text, ec);
    if (ec || !v.is_object()) continue;
    found.emplace_back(f.path().filename().string(), Str(v, "data"));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [name, data] : found) out.push_back(std::move(data));
  return out;
}

}  // namespace zc::cloud::main::scripted_run
