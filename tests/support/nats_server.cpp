#include "support/nats_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process/process.h"
#include "common/uuid.h"

namespace zc::testing {

namespace fs = std::filesystem;

NatsServer::NatsServer() {
  dir_ = fs::temp_directory_path() / ("zc-nats-" + *NewUUIDv4());
  fs::create_directories(dir_);
  process::Command cmd;
  cmd.path = "nats-server";
  cmd.args = {"-a", "127.0.0.1", "-p", "-1", "-js", "-sd", dir_.string(), "--ports_file_dir", dir_.string()};
  auto child = process::Start(cmd);
  EXPECT_TRUE(child) << "nats-server must be installed: " << (child ? "" : child.error().Message());
  if (!child) return;
  child_ = *child;
  // nats-server writes "<name>_<pid>.ports" with its client URL once it listens.
  for (int i = 0; i < 200 && url_.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".ports") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      auto at = text.find("nats://");
      if (at != std::string::npos) url_ = text.substr(at, text.find('"', at) - at);
    }
    if (url_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(url_.empty()) << "nats-server did not come up";
}

NatsServer::~NatsServer() {
  if (child_) {
    (void)child_->KillTree();
    child_->Wait();
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

const std::string& OwnNatsURL() {
  static NatsServer server;
  return server.URL();
}

}  // namespace zc::testing
