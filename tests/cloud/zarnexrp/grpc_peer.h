// The far ends of gRPC calls for tests of the tunnel server's gRPC port: a site's gRPC server
// and a user's client, both of Debian's grpcio (grpc_peer.py, named by GRPC_PEER_SCRIPT).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/system.h"

namespace zc::zrp::testing {

// The site's gRPC server in a child process; its port once it serves.
class GrpcSite {
 public:
  // port 0: a free port. age_ms (when not 0): a connection is told to take no new calls (GOAWAY)
  // once that old, and those under way go on.
  explicit GrpcSite(int port = 0, int age_ms = 0) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string p = std::to_string(port);
      const std::string age = std::to_string(age_ms);
      if (age_ms != 0) {
        execl("/usr/bin/python3", "python3", GRPC_PEER_SCRIPT, "serve", p.c_str(), age.c_str(), static_cast<char*>(nullptr));
      } else {
        execl("/usr/bin/python3", "python3", GRPC_PEER_SCRIPT, "serve", p.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
    EXPECT_GT(port_, 0) << "the site's gRPC server did not start";
  }
  ~GrpcSite() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }
  // Freezes the server (SIGSTOP): its connections stay open, the kernel takes what comes, and
  // nothing is answered until Thaw.
  // Freezes the site, once every thread of it has stopped (a stop signal is not taken at once: a
  // busy machine may let the site answer one more call first).
  void Freeze() {
    kill(pid_, SIGSTOP);
    (void)::zc::testing::Eventually([this] { return ::zc::testing::AllThreadsStopped(pid_); });
  }
  pid_t Pid() const { return pid_; }
  void Thaw() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::map<std::string, std::string> Calls(int port, const std::string& key, const std::string& token,
                                         const std::string& mode = "call", size_t want = 6,
                                         const std::string& extra = "") {
  auto r = ::zc::testing::RunShell(
      // A caller that hangs is ended, and what it printed so far shows where.
      fmt::format("timeout -k 5 150 /usr/bin/python3 {} {} {} {} {} {} 2>/dev/null", GRPC_PEER_SCRIPT, mode, port, key, token,
                  extra));
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  EXPECT_EQ(out.size(), want) << r.out;
  return out;
}

// A gRPC-looking POST by curl over cleartext HTTP/2, for the port's plain HTTP answers: the
// status, then the body.
inline std::pair<int, std::string> Curl(int port, const std::string& path, const std::string& headers = "") {
  auto r = ::zc::testing::RunShell(fmt::format(
      "curl -s --http2-prior-knowledge -X POST -H 'content-type: application/grpc' {} -w '\\n%{{http_code}}' "
      "'http://127.0.0.1:{}{}'",
      headers, port, path));
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {0, r.out};
  return {std::atoi(r.out.substr(nl + 1).c_str()), r.out.substr(0, nl)};
}

}  // namespace zc::zrp::testing
