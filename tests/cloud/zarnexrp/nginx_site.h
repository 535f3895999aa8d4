// nginx as a site behind an agent: one worker on a free loopback port, its files and logs in a
// scratch directory of the test process's own, removed with the object.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::zrp::testing {

class NginxSite {
 public:
  // name: the scratch directory's (it gets the process id); prepare fills <dir>/www, the server's
  // root, before nginx starts; locations: the server block's locations.
  NginxSite(const std::string& name, const std::function<void(const std::string& www)>& prepare,
            const std::string& locations)
      : dir_((std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())).string()) {
    namespace fs = std::filesystem;
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/logs");
    fs::create_directories(dir_ + "/www");
    if (prepare) prepare(dir_ + "/www");
    port_ = ::zc::testing::FreeLoopbackPort();
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1;\nerror_log " << dir_ << "/logs/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << dir_ << "/body; proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fcgi; uwsgi_temp_path " << dir_ << "/uwsgi; scgi_temp_path " << dir_
        << "/scgi;\n"
        << "  large_client_header_buffers 8 32k;\n  keepalive_requests 10000;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << "/www;\n"
        << locations << "  }\n}\n";
    Start();
  }
  ~NginxSite() {
    if (master_ > 0) {
      ::kill(master_, SIGTERM);
      for (int i = 0; i < 500 && ::zc::testing::ProcessAlive(master_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::filesystem::remove_all(dir_);
  }
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;
  int Port() const { return port_; }

  // Starts nginx (again, on the same port, after Kill).
  void Start() {
    std::filesystem::remove(dir_ + "/nginx.pid");
    master_ = 0;
    auto r = ::zc::testing::RunShell(Command() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    for (int i = 0; i < 500 && master_ <= 0; ++i) {
      if (!(std::ifstream(dir_ + "/nginx.pid") >> master_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(master_, 0);
    EXPECT_TRUE(::zc::testing::Eventually([&] { return ::zc::testing::AcceptsOnLoopback(port_); }));
  }
  // New workers take over, the old ones finish the requests they have and go.
  void Reload() {
    auto r = ::zc::testing::RunShell(Command() + " -s reload 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // SIGKILL to the master and its workers at once, as a machine's end would; returns once all are gone.
  void Kill() {
    if (master_ <= 0) return;
    std::vector<pid_t> all{master_};
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == master_) all.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    for (pid_t p : all) ::kill(p, SIGKILL);
    for (pid_t p : all) {
      for (int i = 0; i < 500 && ::zc::testing::ProcessAlive(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    master_ = 0;
  }

 private:
  std::string Command() const {
    return "/usr/sbin/nginx -p " + dir_ + " -c " + dir_ + "/nginx.conf -e " + dir_ + "/logs/error.log";
  }

  std::string dir_;
  int port_ = 0;
  pid_t master_ = 0;
};

}  // namespace zc::zrp::testing
