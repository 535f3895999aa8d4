#include "support/redis_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::testing {

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  if (!log_.empty()) std::filesystem::remove(log_, ec);
}

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  // The port was free when it was picked, but another process may take it before the server
  // binds it; then the server ends at once while the port still accepts (someone else's
  // listener), so it counts as up only once its own log says it listens: another port otherwise.
  if (log_.empty()) {
    log_ = (std::filesystem::temp_directory_path() / ("zc-redis-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log"))
               .string();
  }
  for (int i = 0; i < 5; ++i) {
    port_ = FreeLoopbackPort();
    const std::string port = std::to_string(port_);
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Nothing of ctest's output pipe is kept: the server of an aborted test would hold ctest.
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--logfile", log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    bool exited = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !exited && std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
      } else if (ReadWholeFile(log_).find("Ready to accept connections") != std::string::npos &&
                 AcceptsOnLoopback(port_)) {
        return true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!exited) Stop();
    pid_ = -1;
  }
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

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
