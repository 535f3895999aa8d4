#include "support/moto_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/system.h"

namespace zc::testing {

MotoServer::MotoServer() : port_(FreeLoopbackPort()) {}

MotoServer::~MotoServer() { Kill(); }

bool MotoServer::Start() {
  if (pid_ > 0) return true;
  // As for the test's own nats-server: a first start whose port another process took picks
  // another port; a restart keeps its port.
  const int tries = started_once_ ? 1 : 5;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) port_ = FreeLoopbackPort();
    pid_ = SpawnServer({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)});
    // moto writes its start line only once it serves; the port taking connections while the
    // process still runs is the same sign. Python's start is slow on a loaded machine.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (AcceptsOnLoopback(port_)) {
        started_once_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) Kill();
  }
  return false;
}

void MotoServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a frozen server must run to end
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MotoServer::Freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void MotoServer::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string MotoServer::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace zc::testing
