#include "common/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/fiber/fiber.h"

extern char** environ;

namespace zc::process {

struct Child::State {
  mutable std::mutex mu;
  fiber::CondVar cv;  // Wait in a fiber yields it
  std::optional<ExitStatus> status;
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

void ReadAll(int fd, std::shared_ptr<Child::State> state, bool is_err, int copy_fd, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (copy_fd >= 0) WriteAll(copy_fd, buf, static_cast<size_t>(n));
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
  if (cmd.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(NewError("pipe: " + GoErrnoText(errno)));
  if (cmd.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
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
  const int child_out = cmd.capture_stdout ? out_pipe[1] : cmd.stdout_fd;
  const int child_err = cmd.capture_stderr ? err_pipe[1] : cmd.stderr_fd;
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
  auto copy_of = [](int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1; };
  if (cmd.capture_stdout) {
    state->pending_readers++;
    state->readers.emplace_back(ReadAll, out_pipe[0], state, false, copy_of(cmd.stdout_fd), cmd.capture_limit);
  }
  if (cmd.capture_stderr) {
    state->pending_readers++;
    state->readers.emplace_back(ReadAll, err_pipe[0], state, true, copy_of(cmd.stderr_fd), cmd.capture_limit);
  }
  state->waiter = std::thread([pid, state] {
    int wstatus = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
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

Error Child::Kill() {
  if (TryStatus()) return NewError("os: process already finished");
  if (::kill(pid_, SIGKILL) != 0) return NewError("kill: " + GoErrnoText(errno));
  return Error();
}

Error Child::KillTree() {
  // The group outlives its leader when workers remain, so it is killed even after the leader
  // ended; a group that is already gone is not an error.
  if (::kill(-pid_, SIGKILL) == 0 || errno == ESRCH) return Error();
  return NewError("kill group: " + GoErrnoText(errno));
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
