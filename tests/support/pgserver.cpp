#include "support/pgserver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::testing {

namespace {
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// The state letter and the parent process id of pid, from /proc; 0 and 0 when unknown.
std::pair<char, pid_t> StatOf(pid_t pid) {
  // Read with plain calls: a process that ends meanwhile makes the read fail (ESRCH), which a
  // stream turns into an exception.
  int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {0, 0};
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat.size()) return {0, 0};
  std::istringstream rest(std::string(stat.substr(close + 2)));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state.empty() ? '\0' : state[0], ppid};
}

pid_t ParentOf(pid_t pid) { return StatOf(pid).second; }
}  // namespace

PrivatePostgres::PrivatePostgres() {
  const char* state = std::getenv("ZC_STATE");
  std::string base = state && *state ? state : "/tmp";
  dir_ = fmt::format("{}/private-pg-{}", base, ::getpid());
  port_ = FreeLoopbackPort();
  std::filesystem::remove_all(dir_);
  if (!Run(fmt::format("mkdir -p {0}/data {0}/sock && chown -R postgres {0}", dir_))) return;
  if (!Run(fmt::format("{}{}/initdb -D {}/data -A trust -U postgres >/dev/null", AsPostgres(), kBin, dir_))) return;
  started_ = true;
  Start();
}

bool PrivatePostgres::Run(const std::string& cmd) const {
  auto r = RunShell(cmd + " 2>&1");
  if (r.status != 0) ADD_FAILURE() << cmd << ": " << r.out;
  return r.status == 0;
}

// PostgreSQL refuses to run as root: the cluster belongs to the postgres user.
std::string PrivatePostgres::AsPostgres() const { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }

void PrivatePostgres::Start() {
  if (!started_) return;
  if (!Run(fmt::format("{}{}/pg_ctl -D {}/data -l {}/log -w -t 120 start -o \"-p {} -k {}/sock "
                       "-c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=100\" >/dev/null",
                       AsPostgres(), kBin, dir_, dir_, port_, dir_))) {
    ADD_FAILURE() << "the server's log ends: " << RunShell(fmt::format("tail -n 8 {}/log", dir_)).out;
    started_ = false;
  }
}

void PrivatePostgres::ShutDown() {
  Continue();
  if (started_) Run(fmt::format("{}{}/pg_ctl -D {}/data -m fast -w -t 120 stop >/dev/null", AsPostgres(), kBin, dir_));
}

void PrivatePostgres::Kill() {
  Continue();
  const auto procs = Processes();
  for (pid_t pid : procs) ::kill(pid, SIGKILL);
  // Gone once no process of theirs is left (the children end with their postmaster anyway).
  for (int i = 0; i < 6000; ++i) {
    bool alive = false;
    for (pid_t pid : procs) {
      const char state = StatOf(pid).first;
      if (state != 0 && state != 'Z' && state != 'X') alive = true;
    }
    if (!alive) {
      // A zombie that nobody here reaps keeps its pid, which the next start would take for a
      // server still running in the folder (its lock file names it).
      // So do the socket's lock file and the socket.
      std::error_code ec;
      std::filesystem::remove(dir_ + "/data/postmaster.pid", ec);
      std::filesystem::remove(fmt::format("{}/sock/.s.PGSQL.{}.lock", dir_, port_), ec);
      std::filesystem::remove(fmt::format("{}/sock/.s.PGSQL.{}", dir_, port_), ec);
      return;
    }
    ::usleep(10000);
  }
  ADD_FAILURE() << "the server's processes outlived SIGKILL";
}

bool PrivatePostgres::Restart(const char* mode) {
  Continue();
  if (!started_) return false;
  const bool ok = Run(fmt::format("{}{}/pg_ctl -D {}/data -l {}/log -m {} -w -t 120 restart -o \"-p {} -k {}/sock "
                                  "-c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=100\" >/dev/null",
                                  AsPostgres(), kBin, dir_, dir_, mode, port_, dir_));
  if (!ok) started_ = false;
  return ok;
}

bool PrivatePostgres::KillAndStart() {
  Continue();
  const std::vector<pid_t> procs = Processes();
  if (procs.empty()) {
    ADD_FAILURE() << "no postmaster to kill";
    return false;
  }
  ::kill(procs.front(), SIGKILL);
  const bool ended = Eventually([&] {
    for (pid_t pid : procs) {
      if (ProcessAlive(pid)) return false;
    }
    return true;
  });
  if (!ended) {
    ADD_FAILURE() << "the server's processes did not end after the postmaster was killed";
    return false;
  }
  // A killed postmaster that nobody has reaped still answers kill(pid, 0), and the next one
  // would take its lock files for a live server's.
  std::error_code ec;
  std::filesystem::remove(dir_ + "/data/postmaster.pid", ec);
  std::filesystem::remove(fmt::format("{}/sock/.s.PGSQL.{}.lock", dir_, port_), ec);
  Start();
  return started_;
}

PrivatePostgres::~PrivatePostgres() {
  Continue();
  if (started_) RunShell(fmt::format("{}{}/pg_ctl -D {}/data -m immediate -w stop >/dev/null 2>&1", AsPostgres(), kBin, dir_));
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

void ThroughEachRestart(PrivatePostgres& pg, const std::function<void(std::string_view)>& serves,
                        const std::function<void(std::string_view)>& away) {
  ASSERT_TRUE(pg.Restart());
  serves("after a fast restart");
  ASSERT_TRUE(pg.Restart("immediate"));
  serves("after an immediate restart");
  ASSERT_TRUE(pg.KillAndStart());
  serves("after the postmaster was killed");
  pg.ShutDown();
  away("shut down");
  pg.Start();
  serves("started again");
}

}  // namespace zc::testing
