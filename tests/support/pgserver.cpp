#include "support/pgserver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::testing {

namespace {
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// The parent process id of pid, from /proc; 0 when unknown.
pid_t ParentOf(pid_t pid) {
  // Read with plain calls: a process that ends meanwhile makes the read fail (ESRCH), which a
  // stream turns into an exception.
  int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(std::string(stat.substr(close + 2)));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}
}  // namespace

PrivatePostgres::PrivatePostgres() {
  const char* state = std::getenv("ZC_STATE");
  std::string base = state && *state ? state : "/tmp";
  dir_ = fmt::format("{}/private-pg-{}", base, ::getpid());
  port_ = FreeLoopbackPort();
  // PostgreSQL refuses to run as root: the cluster belongs to the postgres user.
  auto run = [&](const std::string& cmd) {
    auto r = RunShell(cmd + " 2>&1");
    if (r.status != 0) ADD_FAILURE() << cmd << ": " << r.out;
    return r.status == 0;
  };
  std::filesystem::remove_all(dir_);
  if (!run(fmt::format("mkdir -p {0}/data {0}/sock && chown -R postgres {0}", dir_))) return;
  const std::string as_pg = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  if (!run(fmt::format("{}{}/initdb -D {}/data -A trust -U postgres >/dev/null", as_pg, kBin, dir_))) return;
  if (!run(fmt::format("{}{}/pg_ctl -D {}/data -l {}/log -w start -o \"-p {} -k {}/sock -c listen_addresses=127.0.0.1 "
                       "-c fsync=off -c max_connections=100\" >/dev/null",
                       as_pg, kBin, dir_, dir_, port_, dir_))) {
    return;
  }
  started_ = true;
}

PrivatePostgres::~PrivatePostgres() {
  Continue();
  if (started_) {
    const std::string as_pg = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    RunShell(fmt::format("{}{}/pg_ctl -D {}/data -m immediate -w stop >/dev/null 2>&1", as_pg, kBin, dir_));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PrivatePostgres::URL(const std::string& options) const {
  if (!started_) return {};
  std::string url = fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", port_);
  if (!options.empty()) url += "&" + options;
  return url;
}

std::vector<pid_t> PrivatePostgres::Processes() const {
  std::vector<pid_t> out;
  std::ifstream pidfile(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidfile >> postmaster) || postmaster <= 0) return out;
  out.push_back(postmaster);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (ParentOf(pid) == postmaster) out.push_back(pid);
  }
  return out;
}

void PrivatePostgres::Stop() {
  for (pid_t pid : Processes()) {
    if (::kill(pid, SIGSTOP) == 0) stopped_.push_back(pid);
  }
}

void PrivatePostgres::Continue() {
  for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) ::kill(*it, SIGCONT);
  stopped_.clear();
}

}  // namespace zc::testing
