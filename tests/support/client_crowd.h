// Many client connections to a loopback server, made by a child process (so that the test's own
// process keeps few descriptors): each sends one request and, when an ending is given, reads its
// answer up to that ending; the connections stay open until the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zc::testing {

class ClientCrowd {
 public:
  // n connections to 127.0.0.1:port, each sending request; answer_ending: each answer is read
  // until it ends so (empty: nothing is read). Waits for the child at most wait_ms.
  ClientCrowd(uint16_t port, int n, const std::string& request, std::string_view answer_ending = {},
              int wait_ms = 120000) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char status = 'y';
      for (int i = 0; i < n && status == 'y'; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          status = 'n';
          break;
        }
        if (!answer_ending.empty() && !ReadUntil(fd, answer_ending)) status = 'n';
      }
      (void)!::write(ready[1], &status, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    char status = 'n';
    if (::poll(&p, 1, wait_ms) == 1) (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    ok_ = status == 'y';
  }
  ~ClientCrowd() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  ClientCrowd(const ClientCrowd&) = delete;
  ClientCrowd& operator=(const ClientCrowd&) = delete;
  // Every connection was made, sent its request and (when asked) read its answer.
  bool ok() const { return ok_; }

 private:
  static bool ReadUntil(int fd, std::string_view ending) {
    char buf[512];
    size_t got = 0;
    while (got < ending.size() || std::string_view(buf + got - ending.size(), ending.size()) != ending) {
      ssize_t k = ::recv(fd, buf + got, sizeof(buf) - got, 0);
      if (k <= 0 || got + static_cast<size_t>(k) >= sizeof(buf)) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

}  // namespace zc::testing
