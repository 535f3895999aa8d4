#include "support/redis_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::testing {

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  if (!log_.empty()) std::filesystem::remove(log_, ec);
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  // The port was free when it was picked, but another process may take it before the server
  // binds it; then the server ends at once while the port still accepts (someone else's
  // listener), so it counts as up only once its own log says it listens: another port otherwise.
  if (log_.empty()) {
    const std::string base = (std::filesystem::temp_directory_path() /
                              ("zc-redis-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<uintptr_t>(this))))
                                 .string();
    log_ = base + ".log";
    // A folder of its own even when it stores nothing: a replica writes the copy it is sent to
    // its folder, and a server started in that folder would load it.
    dir_ = base + ".d";
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_, ec);
  }
  for (int i = 0; i < 5; ++i) {
    port_ = FreeLoopbackPort();
    if (Launch()) return true;
  }
  return false;
}

bool RedisServer::Restart(int loadDelayMicros) {
  if (pid_ > 0) return true;
  if (port_ == 0) return Start();
  // The port was this server's a moment ago; another process may still take it meanwhile, which
  // the caller sees as a failed restart.
  for (int i = 0; i < 5; ++i) {
    if (Launch(loadDelayMicros)) return true;
  }
  return false;
}

bool RedisServer::Launch(int loadDelayMicros) {
  const std::string port = std::to_string(port_);
  const std::string delay = std::to_string(loadDelayMicros);
  std::error_code ec;
  std::filesystem::remove(log_, ec);
  std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                   "--dir", dir_, "--logfile", log_};
  if (keep_data_) {
    args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "always", "--key-load-delay", delay});
  } else {
    args.insert(args.end(), {"--appendonly", "no"});
  }
  args.insert(args.end(), args_.begin(), args_.end());
  pid_ = SpawnServer(args);
  paused_ = false;
  if (WaitForServer(pid_, log_, loadDelayMicros > 0 ? "Server initialized" : "Ready to accept connections", port_)) {
    return true;
  }
  pid_ = -1;
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
}

void RedisServer::Pause() {
  if (pid_ <= 0 || paused_) return;
  ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void RedisServer::Resume() {
  if (pid_ <= 0 || !paused_) return;
  ::kill(pid_, SIGCONT);
  paused_ = false;
}

SentinelSet::~SentinelSet() {
  for (int pid : pids_) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SentinelSet::Start() {
  if (!servers_[0].Start()) return false;
  servers_[1].SetArgs({"--replicaof", "127.0.0.1", std::to_string(servers_[0].Port())});
  if (!servers_[1].Start()) return false;
  dir_ = (std::filesystem::temp_directory_path() /
          ("zc-sentinels-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this))))
             .string();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
  for (int i = 0; i < 3; ++i) {
    bool up = false;
    // A port taken between its pick and the Sentinel's bind: another one.
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      const int port = FreeLoopbackPort();
      const std::string conf = dir_ + "/sentinel" + std::to_string(i) + ".conf";
      const std::string log = dir_ + "/sentinel" + std::to_string(i) + ".log";
      std::filesystem::remove(log, ec);
      std::ofstream(conf) << "port " << port << "\nbind 127.0.0.1\ndir " << dir_ << "\nlogfile " << log
                          << "\nsentinel monitor " << kMasterName << " 127.0.0.1 " << servers_[0].Port() << " 2\n"
                          << "sentinel down-after-milliseconds " << kMasterName << " 2000\n"
                          << "sentinel failover-timeout " << kMasterName << " 4000\n"
                          << "sentinel parallel-syncs " << kMasterName << " 1\n";
      const pid_t pid = SpawnServer({"redis-server", conf, "--sentinel"});
      up = WaitForServer(pid, log, "+monitor master", port);
      if (up) {
        pids_.push_back(pid);
        ports_.push_back(port);
      }
    }
    if (!up) return false;
  }
  return true;
}

std::vector<std::string> SentinelSet::SentinelAddrs() const {
  std::vector<std::string> out;
  for (int p : ports_) out.push_back("127.0.0.1:" + std::to_string(p));
  return out;
}

RedisServer* SentinelSet::ServerOn(int port) {
  for (auto& s : servers_) {
    if (s.Port() == port) return &s;
  }
  return nullptr;
}

void SentinelSet::PauseSentinel(int i) { ::kill(pids_.at(i), SIGSTOP); }

void SentinelSet::ResumeSentinel(int i) { ::kill(pids_.at(i), SIGCONT); }

int OwnRedisPort() {
  static RedisServer server;
  static const int port = [] {
    const bool started = server.Start();
    EXPECT_TRUE(started) << "the test's own redis-server did not start (is redis-server installed?)";
    return started ? server.Port() : 0;
  }();
  return port;
}

}  // namespace zc::testing
