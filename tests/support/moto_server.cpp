#include "support/moto_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/http/test_client.h"
#include "support/system.h"

namespace zc::testing {
namespace {

// moto builds its S3 back end on the first S3 request, which takes seconds on a loaded machine.
// A test that gives its store a stall time of a second must not meet that first request as a
// stall, so a start is done once a bucket listing has been answered.
bool AnswersAListing(int port, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    try {
      auto r = http::testing::RoundTrip(static_cast<uint16_t>(port),
                                        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      if (r.status > 0) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

MotoServer::MotoServer() : port_(FreeLoopbackPort()) {}

MotoServer::~MotoServer() { Kill(); }

bool MotoServer::Start() {
  if (pid_ > 0) return true;
  // As for the test's own nats-server: a first start whose port another process took picks
  // another port; a restart keeps its port.
  const int tries = started_once_ ? 1 : 5;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) port_ = FreeLoopbackPort();
    // moto keeps an object above 5 MiB in a temporary file; on a machine whose disk is busy,
    // reading or dropping one (a 64 MiB download, its deletion) stops it for longer than a
    // test's stall time of a second. The test's store keeps everything in memory, so that it
    // stalls only when the test freezes it. (env execs moto in its own process: the pid is moto's.)
    pid_ = SpawnServer({"env", "MOTO_S3_DEFAULT_KEY_BUFFER_SIZE=1073741824", "moto_server", "-H", "127.0.0.1", "-p",
                        std::to_string(port_)});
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
        if (!AnswersAListing(port_, until)) break;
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
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  // Back once it answers a request again: a process just let go may take a while.
  (void)AnswersAListing(port_, std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

std::string MotoServer::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace zc::testing
