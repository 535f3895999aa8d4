#include "support/muxpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace zc::testing {

std::string MuxPeerPath() { return ZC_MUXPEER_PATH; }

MuxPeer::MuxPeer(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string path = MuxPeerPath();
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
  for (const auto& a : args) {
    if (a == "-listen") {
      std::string line = ReadLine();
      if (line.rfind("LISTEN ", 0) != 0) throw std::runtime_error("peer did not listen: " + line);
      port_ = std::stoi(line.substr(7));
    }
  }
}

MuxPeer::~MuxPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::shared_ptr<netconn::TCPConn> MuxPeer::Dial() const {
  auto c = netconn::DialTCP("127.0.0.1", port_);
  if (!c) throw std::runtime_error("dial peer: " + c.error().Message());
  return *c;
}

std::string MuxPeer::ReadLine() {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n = ::read(out_, buf, sizeof(buf));
    if (n <= 0) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int MuxPeer::Wait() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

}  // namespace zc::testing
