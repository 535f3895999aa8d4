/*
 * Runs nats-server as a child process and moves it between running, frozen and ended by signals. A
 * positive pid_ means there is a process to signal; the methods that signal test it first, and End
 * resets it after reaping the child, which lets Start launch again. Store, log and limits file
 * share one temporary folder that lasts as long as the object, so stored data survives a restart.
 */
#include "support/nats_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/xid.h"
#include "support/system.h"

namespace zc::testing {

NatsServer::NatsServer() : port_(FreeLoopbackPort()) {
  auto base = std::filesystem::temp_directory_path() / ("zc-nats-" + RandomID());
  std::filesystem::create_directories(base);
  dir_ = base.string();
}

NatsServer::~NatsServer() {
  // The server must have ended before its folder is removed, since it could still be writing
  // there.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool NatsServer::Start() {
  if (pid_ > 0) return true;
  // The port was free when it was picked, but another process on the machine may take it before
  // the server binds it; then the server ends at once while the port still accepts (someone
  // else's listener). The first start picks another port then; a restart keeps its port.
  const int tries = started_once_ ? 1 : 5;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) port_ = FreeLoopbackPort();
    const std::string port = std::to_string(port_);
    const std::string store = StoreDir();
    const std::string log_file = dir_ + "/nats.log";
    std::error_code ec;
    // A ready line left in the log by an earlier run must not be taken for this start's.
    std::filesystem::remove(log_file, ec);
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", port, "-js", "-sd", store, "-l", log_file};
    if (max_file_store_ > 0) {
      const std::string conf = dir_ + "/limits.conf";
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the server is launched.
      std::ofstream(conf) << "jetstream {\n  max_file_store: " << max_file_store_ << "\n}\n";
      args.insert(args.end(), {"-c", conf});
    }
    pid_ = SpawnServer(args);
    if (WaitForServer(pid_, log_file, "Server is ready", port_)) {
      started_once_ = true;
      return true;
    }
    pid_ = -1;
  }
  return false;
}

// Waits without a time limit. Calling it again is harmless, as when the destructor runs after
// Kill, because pid_ is then -1.
void NatsServer::End(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a frozen server must run to end
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void NatsServer::Stop() { End(SIGTERM); }

void NatsServer::Kill() { End(SIGKILL); }

void NatsServer::WipeStore() {
  // A running server keeps its store: the call does nothing until Stop or Kill.
  if (pid_ > 0) return;
  std::error_code ec;
  std::filesystem::remove_all(StoreDir(), ec);
}

void NatsServer::EnterLameDuck() {
  if (pid_ > 0) ::kill(pid_, SIGUSR2);
}

void NatsServer::Freeze() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // kill returns before every thread has halted, and one still running could answer a request.
  EXPECT_TRUE(Eventually([this] { return AllThreadsStopped(pid_); }))
      << "nats-server did not stop on SIGSTOP";
}

void NatsServer::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string NatsServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::vector<NatsOutage> StopAndFreeze(NatsServer& nats) {
  // The functions hold nats by reference, so it must outlive the returned list.
  return {
      {"stopped", [&nats] { nats.Stop(); }, [&nats] { ASSERT_TRUE(nats.Start()) << "the queue server did not start again"; }},
      {"frozen", [&nats] { nats.Freeze(); }, [&nats] { nats.Thaw(); }},
  };
}

const std::string& OwnNatsURL() {
  // Declared before url, whose initializer starts it. That initializer runs once, so after a
  // failed start later calls get the same empty URL without another try.
  static NatsServer server;
  static const std::string url = [] {
    const bool started = server.Start();
    EXPECT_TRUE(started) << "the test's own nats-server did not start (is nats-server installed?)";
    return started ? server.URL() : std::string();
  }();
  return url;
}

}  // namespace zc::testing
