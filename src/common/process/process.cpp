#include "common/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/fiber/fiber.h"

extern char** environ;

namespace zc::process {

struct Child::State {
  mutable std::mutex mu;
  fiber::CondVar cv;  // Wait in a fiber yields it
  std::optional<ExitStatus> status;
  // Set, under mu, when the waiter has reaped the child: from then on its pid, and the id of its
  // group once the last member is gone, may name another process. While the child is not reaped
  // its zombie holds both, so a signal sent under mu reaches the child or its group.
  bool reaped = false;
  // Processes of the group that started before this (in clock ticks since boot, as /proc shows a
  // start) are the child's own; every process that took the id afterwards started later.
  long long reaped_at_ticks = 0;
  std::string out;
  std::string err;
  int pending_readers = 0;
  size_t limit = 0;  // of each captured stream, 0: none
  std::thread waiter;
  std::vector<std::thread> readers;
};

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Lower-case first letter, as Go's syscall error texts read.
std::string GoErrnoText(int e) {
  std::string s = ErrnoText(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    default: return nullptr;
  }
}

// Writes all of data to fd (a log file, this process's output); a failure drops the rest.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads a stream of the child to its end: copies it to copy_fd or sink, and keeps it (its last
// `limit` bytes) when `keep`.
void ReadAll(int fd, std::shared_ptr<Child::State> state, bool is_err, int copy_fd, size_t limit, bool keep,
             std::function<void(std::string_view)> sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (copy_fd >= 0) WriteAll(copy_fd, buf, static_cast<size_t>(n));
    if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
    if (!keep) continue;
    std::lock_guard lock(state->mu);
    std::string& text = is_err ? state->err : state->out;
    text.append(buf, static_cast<size_t>(n));
    // Trimmed once it holds twice the limit, so that each byte is moved about once.
    if (limit > 0 && text.size() > 2 * limit) text.erase(0, text.size() - limit);
  }
  if (copy_fd >= 0) ::close(copy_fd);
  ::close(fd);
  std::lock_guard lock(state->mu);
  state->pending_readers--;
  state->cv.notify_all();
}

// The clock of a process's start in /proc/<pid>/stat: ticks since boot.
long long TicksPerSecond() {
  static const long long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<long long>(v) : 100LL;
  }();
  return hz;
}

long long BootNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Waits for the start of the next tick of that clock and returns it: a process started before the
// call shows an earlier tick, one started after the return this one or a later one. (Without the
// wait, one that started a moment before and one a moment after could show the same tick.)
long long NextTickAfterNow() {
  const long long per_tick = 1'000'000'000LL / TicksPerSecond();
  const long long next = BootNanos() / per_tick + 1;
  const long long at = next * per_tick;
  const timespec until{static_cast<time_t>(at / 1'000'000'000LL), static_cast<long>(at % 1'000'000'000LL)};
  while (BootNanos() < at) {
    const int rc = ::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr);
    if (rc != 0 && rc != EINTR) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return next;
}

// The process group and start (ticks since boot) of a process, from /proc/<pid>/stat.
struct GroupAndStart {
  long long pgrp = -1;
  long long start = -1;
};
std::optional<GroupAndStart> ReadGroupAndStart(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After it: state, ppid, pgrp (the 5th field) ... starttime (the 22nd).
  GroupAndStart got;
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (field == 5 || field == 22) {
      long long v = 0;
      auto [p, ec] = std::from_chars(line.data() + at, line.data() + end, v);
      if (ec != std::errc() || p != line.data() + end) return std::nullopt;
      (field == 5 ? got.pgrp : got.start) = v;
    }
    at = end;
  }
  if (got.start < 0) return std::nullopt;
  return got;
}

// Process handles through the system calls themselves: this C library declares the wrappers
// without C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// SIGKILL to each process of group pgid that started before the tick `before`. Each is signalled
// through a handle opened before its start is read again: had the pid passed to another process
// in between, that one started after the handle was opened, so after `before`, and is left alone.
Error KillGroupStartedBefore(pid_t pgid, long long before) {
  if (before <= 0) return Error();
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return NewError("kill group: open /proc: " + ec.message());
  Error first;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    auto mine = [&] {
      auto gs = ReadGroupAndStart(name);
      return gs && gs->pgrp == pgid && gs->start < before;
    };
    if (!mine()) continue;
    int fd = PidfdOpen(pid);
    if (fd < 0) {
      if (errno == ESRCH) continue;
      if (errno != ENOSYS) {
        if (!first) first = NewError("kill group: " + GoErrnoText(errno));
        continue;
      }
      // A kernel without process handles: the pid as it was read a moment ago.
      if (mine() && ::kill(pid, SIGKILL) != 0 && errno != ESRCH && !first) {
        first = NewError("kill group: " + GoErrnoText(errno));
      }
      continue;
    }
    if (mine() && PidfdKill(fd) != 0 && errno != ESRCH && !first) {
      first = NewError("kill group: " + GoErrnoText(errno));
    }
    ::close(fd);
  }
  return first;
}

}  // namespace

Error ExitStatus::AsError() const {
  if (code == 0) return Error();
  if (code > 0) return NewError("exit status " + std::to_string(code));
  const char* name = SignalName(signal);
  return NewError(std::string("signal: ") + (name ? name : ("signal " + std::to_string(signal)).c_str()));
}

Result<std::shared_ptr<Child>> Start(const Command& cmd) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    const char* p = std::getenv("PATH");
    std::string dirs = p ? p : "/usr/bin:/bin";
    size_t start = 0;
    std::string found;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + path;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = end + 1;
    }
    if (found.empty()) return Fail(NewError("exec: \"" + path + "\": executable file not found in $PATH"));
    path = found;
  }
  if (!cmd.dir.empty() && !std::filesystem::is_directory(cmd.dir)) {
    return Fail(NewError("chdir " + cmd.dir + ": no such file or directory"));
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // A stream is read through a pipe when it is captured or goes to the sink.
  const bool read_out = cmd.capture_stdout || cmd.output_sink;
  const bool read_err = cmd.capture_stderr || cmd.output_sink;
  if (read_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(NewError("pipe: " + GoErrnoText(errno)));
  if (read_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_pipes();
    return Fail(NewError("pipe: " + GoErrnoText(errno)));
  }

  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    env_store = *cmd.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close_pipes();
    return Fail(NewError("pipe: " + GoErrnoText(errno)));
  }

  // Everything the child needs is ready before fork: between fork and exec only async-signal-safe
  // calls are made.
  const pid_t parent = ::getpid();
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const int death_signal = cmd.parent_death_signal;
  const int child_out = read_out ? out_pipe[1] : cmd.stdout_fd;
  const int child_err = read_err ? err_pipe[1] : cmd.stderr_fd;
  const int max_fd = static_cast<int>(std::clamp<long>(::sysconf(_SC_OPEN_MAX), 1024, 1 << 20));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_pipes();
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return Fail(NewError("fork/exec " + path + ": " + GoErrnoText(e)));
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    };
    if (death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
      // The parent may have died before the tie was made; then nobody would send the signal.
      if (::getppid() != parent) ::_exit(127);
    }
    ::setpgid(0, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) fail(errno);
    ::dup2(null_in, 0);
    ::dup2(child_out >= 0 ? child_out : null_out, 1);
    ::dup2(child_err >= 0 ? child_err : null_out, 2);
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    // The child keeps standard input, output and error only, also of descriptors some library
    // opened without close-on-exec (nginx holding our listener would keep its port after we end).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(path.c_str(), argv.data(), env);
    fail(errno);
  }
  ::setpgid(pid, pid);  // also here, so that a kill of the group right after Start finds it
  ::close(exec_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]), out_pipe[1] = -1;
  if (err_pipe[1] >= 0) ::close(err_pipe[1]), err_pipe[1] = -1;
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_pipes();
    return Fail(NewError("fork/exec " + path + ": " + GoErrnoText(exec_errno)));
  }

  auto child = std::shared_ptr<Child>(new Child());
  child->pid_ = pid;
  auto state = std::make_shared<Child::State>();
  state->limit = cmd.capture_limit;
  child->state_ = state;
  // A reader copies its stream to a duplicate of the given descriptor, which it closes at the end:
  // the caller may close its own at once.
  // With a sink the descriptors are not written.
  auto copy_of = [&cmd](int fd) { return fd >= 0 && !cmd.output_sink ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1; };
  if (read_out) {
    state->pending_readers++;
    state->readers.emplace_back(ReadAll, out_pipe[0], state, false, copy_of(cmd.stdout_fd), cmd.capture_limit,
                                cmd.capture_stdout, cmd.output_sink);
  }
  if (read_err) {
    state->pending_readers++;
    state->readers.emplace_back(ReadAll, err_pipe[0], state, true, copy_of(cmd.stderr_fd), cmd.capture_limit,
                                cmd.capture_stderr, cmd.output_sink);
  }
  state->waiter = std::thread([pid, state] {
    // The end is seen first without reaping, so that the zombie holds the pid while the time of
    // the reap is taken and a kill under the lock cannot reach a process that took the pid.
    siginfo_t info{};
    int w;
    do {
      w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (w < 0 && errno == EINTR);
    const long long reaped_at = w == 0 ? NextTickAfterNow() : 0;
    int wstatus = 0;
    pid_t r;
    {
      std::lock_guard lock(state->mu);
      do {
        r = ::waitpid(pid, &wstatus, 0);
      } while (r < 0 && errno == EINTR);
      state->reaped = true;
      // A child reaped by someone else (ended unseen) leaves no time: none of its group is
      // told apart from a stranger's any more.
      state->reaped_at_ticks = r == pid ? reaped_at : 0;
    }
    ExitStatus st;
    if (r == pid && WIFEXITED(wstatus)) {
      st.code = WEXITSTATUS(wstatus);
    } else if (r == pid && WIFSIGNALED(wstatus)) {
      st.signal = WTERMSIG(wstatus);
    }
    std::unique_lock lock(state->mu);
    // Output readers finish when every writer of the pipes (the group) has closed them; do not
    // let a grandchild that keeps the pipe open hold the status back for long.
    state->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state->pending_readers == 0; });
    state->status = st;
    state->cv.notify_all();
  });
  return child;
}

Child::~Child() {
  if (!state_) return;
  if (state_->waiter.joinable()) {
    // The waiter only ends when the child has; a child still running is left to itself.
    if (TryStatus()) {
      state_->waiter.join();
    } else {
      state_->waiter.detach();
    }
  }
  for (auto& t : state_->readers) {
    if (t.joinable()) t.detach();
  }
}

ExitStatus Child::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::optional<ExitStatus> Child::TryStatus() {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

namespace {
std::string LastBytes(const std::string& text, size_t limit) {
  return limit > 0 && text.size() > limit ? text.substr(text.size() - limit) : text;
}
}  // namespace

std::string Child::Stdout() const {
  std::lock_guard lock(state_->mu);
  return LastBytes(state_->out, state_->limit);
}

std::string Child::Stderr() const {
  std::lock_guard lock(state_->mu);
  return LastBytes(state_->err, state_->limit);
}

Error Child::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return NewError("os: process already finished");
  if (::kill(pid_, sig) != 0) return NewError("kill: " + GoErrnoText(errno));
  return Error();
}

Error Child::Kill() { return Signal(SIGKILL); }

Error Child::KillTree() {
  long long reaped_at = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) {
      if (::kill(-pid_, SIGKILL) == 0 || errno == ESRCH) return Error();
      return NewError("kill group: " + GoErrnoText(errno));
    }
    reaped_at = state_->reaped_at_ticks;
  }
  // The group outlives its leader when workers remain, so they are killed even after the leader
  // ended; but once the last of them is gone its id is free, and a new leader of a group of its
  // own (a shell, a session) may take it: the group is not killed by its id. Its members that
  // started before the reap are killed one by one; a group that is already gone is not an error.
  return KillGroupStartedBefore(pid_, reaped_at);
}

Result<Output> Run(const Context& ctx, Command cmd) {
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto child = Start(cmd);
  if (!child) return Fail(child.error());
  std::shared_ptr<Child> c = *child;
  auto reg = ctx.OnDone([c] { c->KillTree(); });
  ExitStatus st = c->Wait();
  reg.Reset();
  Output out{st, c->Stdout(), c->Stderr()};
  if (ctx.Err()) return Fail(Join({ctx.Err(), st.AsError()}));
  return out;
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(NewError("readlink /proc/self/exe: " + ec.message()));
  return p.string();
}

}  // namespace zc::process
