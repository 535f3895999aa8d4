// An installation folder for start-up tests: nginx and an uploader that note their process ids
// and wait, where the service wrapper looks for its child programs.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "cloud/main/service.h"
#include "support/system.h"

namespace zc::cloud::main {

class Install {
 public:
  Install() {
    dir_ = std::filesystem::temp_directory_path() / ("zc-startup-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    for (auto rel : {"nginx/nginx", "uploader"}) {
      auto p = dir_ / rel;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n";
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
  }
  // Whether nginx or the uploader is running (a zombie counts as ended).
  bool AnyChildAlive() const {
    return zc::testing::ProcessAliveFromFile(dir_ / "nginx/nginx.pid") ||
           zc::testing::ProcessAliveFromFile(dir_ / "uploader.pid");
  }
  // A child the program is still starting or stopping as the test ends (a run that returned on an
  // error leaves that to its runner) may write its pid file meanwhile: the removal goes again.
  ~Install() {
    std::error_code ec;
    for (int i = 0; i < 100 && std::filesystem::remove_all(dir_, ec) == static_cast<std::uintmax_t>(-1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static inline int counter_ = 0;
  std::function<Result<ChildPaths>()> Paths() const {
    auto d = dir_;
    return [d]() -> Result<ChildPaths> {
      return ChildPaths{(d / "uploader").string(), (d / "nginx").string(), (d / "nginx" / "nginx").string()};
    };
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace zc::cloud::main
