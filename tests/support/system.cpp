#include "support/system.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace zc::testing {

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool ProcessAliveFromFile(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  return (in >> pid) && ProcessAlive(pid);
}

std::pair<int, int> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 16);
  return {fd, ntohs(a.sin_port)};
}

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) r.out.append(buf, n);
  r.status = ::pclose(f);
  return r;
}

int FreeLoopbackPort() {
  auto [fd, port] = ListenLoopback();
  ::close(fd);
  return port;
}

}  // namespace zc::testing
