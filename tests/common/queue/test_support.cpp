#include "test_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/xid.h"

namespace zc::queue::testing {

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t MemorySink::Count(std::initializer_list<std::string_view> parts) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

NatsServerProcess::NatsServerProcess() : port_(FreePort()) {
  auto base = std::filesystem::temp_directory_path() / ("zc-queue-nats-" + RandomID());
  std::filesystem::create_directories(base);
  dir_ = base.string();
}

NatsServerProcess::~NatsServerProcess() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool NatsServerProcess::Start() {
  if (pid_ > 0) return true;
  const std::string port = std::to_string(port_);
  const std::string store = dir_ + "/js";
  const std::string logFile = dir_ + "/nats.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", port.c_str(), "-js", "-sd", store.c_str(), "-l",
             logFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  return WaitUntil(std::chrono::seconds(10), [&] { return Accepts(port_); });
}

void NatsServerProcess::End(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void NatsServerProcess::Stop() { End(SIGTERM); }

void NatsServerProcess::Kill() { End(SIGKILL); }

void NatsServerProcess::EnterLameDuck() {
  if (pid_ > 0) ::kill(pid_, SIGUSR2);
}

std::string NatsServerProcess::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

RawClient::RawClient(const std::string& url) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) {
    nc_ = nullptr;
    return;
  }
  if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) js_ = nullptr;
}

RawClient::~RawClient() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

std::string UniqueSubject(const std::string& name) { return "test." + RandomID() + "." + name; }

}  // namespace zc::queue::testing
