/*
 * Runs a server program's handler and looks after the nginx child beside it. Both runners go
 * through RunHandler, which turns signals into queued requests for the handler and keeps the last
 * reported status so that each request can carry it; under a service manager the states are also
 * sent to the notification socket. Messages go to the standard log until RegisterEventSource has
 * opened the system log, so that call belongs early. RunNginxCmd does not lock the nginx folder
 * itself: LockNginxFolder is a separate call that belongs before it.
 */
#include "common/service/service.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/http/mask.h"
#include "common/logstd.h"

namespace zc::service {

// ---- requests and states ----

std::string FormatChangeRequest(const ChangeRequest& r) {
  const auto& s = r.current_status;
  // Doubled braces are fmt's escape for literal ones. The state is cast because an enum class has
  // no formatter of its own.
  return fmt::format(
      "{{Cmd:{} EventType:{} EventData:{} CurrentStatus:{{State:{} Accepts:{} CheckPoint:{} WaitHint:{} "
      "ProcessId:{} Win32ExitCode:{} ServiceSpecificExitCode:{}}} Context:{}}}",
      r.cmd, r.event_type, r.event_data, static_cast<uint32_t>(s.state), s.accepts, s.checkpoint, s.wait_hint,
      s.process_id, s.win32_exit_code, s.service_specific_exit_code, r.context);
}

// The queue has no upper bound and drops nothing: two equal stop requests arrive as two.
void RequestQueue::Push(ChangeRequest r) {
  std::lock_guard lock(mu_);
  items_.push_back(r);
  cv_.notify_one();
}

ChangeRequest RequestQueue::Pop() {
  std::unique_lock lock(mu_);
  // The predicate covers both a wakeup without cause and a request pushed before the wait began,
  // whose notification nobody heard.
  cv_.wait(lock, [&] { return !items_.empty(); });
  ChangeRequest r = items_.front();
  items_.pop_front();
  return r;
}

// A variable that is set but empty counts as unset. No path here gives an error.
Result<bool> IsInteractive() {
  for (const char* key : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
    const char* v = std::getenv(key);
    if (v != nullptr && *v != '\0') return false;
  }
  return true;
}

namespace {

// Runs the handler with requests made from signals; `to_cmd` maps a signal to a control.
std::pair<bool, uint32_t> RunHandler(ServiceHandler& handler, const std::string& name,
                                     const std::function<uint32_t(int)>& to_cmd, const StatusReporter& report) {
  // The signal callback copies these shared pointers, so a signal that comes after Execute has
  // returned still finds the queue and the status alive.
  auto queue = std::make_shared<RequestQueue>();
  auto last = std::make_shared<std::pair<std::mutex, ServiceStatus>>();
  OnSignal([queue, last, to_cmd](int sig) {
    ChangeRequest r;
    r.cmd = to_cmd(sig);
    {
      // The lock covers only the copy of the status; the push happens after it is released, so
      // this mutex and the queue's are never held together.
      std::lock_guard lock(last->first);
      r.current_status = last->second;
    }
    queue->Push(r);
  });
  StatusReporter status = [last, report](const ServiceStatus& s) {
    {
      // The status is stored before it is reported, so a request made from then on already carries
      // the new state. The report runs outside the lock, so a slow socket cannot hold up the
      // signal callback.
      std::lock_guard lock(last->first);
      last->second = s;
    }
    // The console runner passes no reporter, and calling an empty std::function would throw.
    if (report) report(s);
  };
  return handler.Execute({name}, *queue, status);
}

// Best effort: without a socket, or when a step fails, the state is dropped silently and the
// service carries on.
void Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::min(std::strlen(path), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path, path, len);
  // An abstract name starts with a zero byte and ends where the address length says, not at a
  // terminator. "@run" becomes a zero byte and "run", with 4 bytes counted after the offset of
  // sun_path.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

Error RunConsole(const std::string& name, ServiceHandler& handler) {
  // The service-specific flag plays no part in the result; only the code decides. A code of 3
  // gives "exit status 3".
  auto [specific, code] = RunHandler(
      handler, name, [](int) { return static_cast<uint32_t>(ServiceCmd::Stop); }, nullptr);
  if (code != 0) return NewError("exit status " + std::to_string(code));
  return Error();
}

Error RunServiceManager(const std::string& name, ServiceHandler& handler) {
  // Signals not named here fall through to stop.
  auto to_cmd = [](int sig) -> uint32_t {
    if (sig == SIGPWR) return static_cast<uint32_t>(ServiceCmd::Shutdown);
    if (sig == SIGHUP) return static_cast<uint32_t>(ServiceCmd::Interrogate);
    return static_cast<uint32_t>(ServiceCmd::Stop);
  };
  auto report = [](const ServiceStatus& s) {
    switch (s.state) {
      case ServiceState::StartPending: Notify("STATUS=starting"); break;
      // One datagram carries several assignments, separated by newlines. READY=1 goes out each
      // time Running is reported, not only the first time.
      case ServiceState::Running: Notify("READY=1\nSTATUS=running"); break;
      case ServiceState::StopPending: Notify("STOPPING=1\nSTATUS=stopping"); break;
      case ServiceState::Stopped: Notify("STATUS=stopped"); break;
    }
  };
  auto [specific, code] = RunHandler(handler, name, to_cmd, report);
  if (code != 0) return NewError("service exit code " + std::to_string(code));
  return Error();
}

// ---- system log ----

namespace {
struct EventSource {
  std::mutex mu;
  bool open = false;
  std::string ident;  // openlog keeps the pointer
};
EventSource& Source() {
  // Allocated once and never destroyed, so that detached threads can still log while static
  // objects are being torn down at exit.
  static EventSource* s = new EventSource();
  return *s;
}
}  // namespace

void RegisterEventSource(const std::string& name) {
  auto& s = Source();
  std::lock_guard lock(s.mu);
  // The first name wins; later calls change nothing, whatever name they bring.
  if (s.open) return;
  s.ident = name;
  openlog(s.ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  s.open = true;
}

bool EventSourceOpen() {
  auto& s = Source();
  std::lock_guard lock(s.mu);
  return s.open;
}

void LogToSyslog(std::string_view level, std::string_view message) {
  // The mutex is released again before syslog is called. That is enough because open never goes
  // back to false.
  if (EventSourceOpen()) {
    int priority = level == "info" ? LOG_INFO : level == "error" ? LOG_ERR : LOG_WARNING;
    // The message is passed as an argument, so percent signs in it are not read as formats. The
    // precision bounds it, since a string_view need not end in a zero byte.
    syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
    return;
  }
  log::StdLog(fmt::format("[{}] {}", level, message));
}

// ---- child processes ----

Result<ChildPaths> ChildPathsBesideExecutable() {
  // The paths are only composed, not checked for existence: /opt/app/server gives
  // /opt/app/uploader and /opt/app/nginx/nginx.
  auto exe = process::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  ChildPaths p;
  p.uploader = (dir / "uploader").string();
  p.nginx_dir = (dir / "nginx").string();
  p.nginx = (dir / "nginx" / "nginx").string();
  return p;
}

std::vector<std::string> NginxEnvironment() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  for (const char* key : {"LANG", "LC_ALL", "TZ"}) {
    // Unlike PATH, these are passed on even when empty, because TZ set to nothing differs from TZ
    // unset.
    if (const char* v = std::getenv(key); v != nullptr) env.push_back(std::string(key) + "=" + v);
  }
  return env;
}

Result<int> LockNginxFolder(const std::string& nginx_dir) {
  if (!std::filesystem::is_directory(nginx_dir)) return -1;
  const std::string path = (std::filesystem::path(nginx_dir) / "instance.lock").string();
  auto fd = files::OpenForWriting(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return Fail(fd.error());
  // An open-file-description lock: a second holder is refused also within one process.
  struct flock fl{};
  // The zeroed start and length cover the whole file, and l_pid has to stay 0 for this kind of
  // lock. F_OFD_SETLK returns at once instead of waiting for the holder.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(*fd, F_OFD_SETLK, &fl) != 0) {
    // Saved first, because pread and close may overwrite errno.
    int e = errno;
    char buf[32] = {};
    ssize_t n = ::pread(*fd, buf, sizeof buf - 1, 0);
    ::close(*fd);
    if (e != EAGAIN && e != EACCES) return Fail(files::PathError("lock", path, e));
    // The holder takes the lock before it writes its id, so the file can be empty for a moment;
    // the message then says "unknown".
    std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "unknown";
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return Fail(NewError(
        fmt::format("nginx folder {} is in use by another running instance (pid {})", nginx_dir, holder)));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter id would leave digits of an older one behind: "678\n" written over
  // "12345\n" would read "678\n5\n". The file is touched only once the lock is held, so a refused
  // instance leaves the holder's id intact.
  if (::ftruncate(*fd, 0) != 0 || ::pwrite(*fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int e = errno;
    ::close(*fd);
    return Fail(files::PathError("write", path, e));
  }
  // The descriptor stays open on purpose: closing it gives up the lock.
  return *fd;
}

namespace {

// What nginx writes to its standard error (its error log: the start script and the configuration
// send it there) goes to logs/error.log of its folder a line at a time, with the credentials that
// its request lines, upstream URLs and referrers carry masked: nginx writes them as they came.
class NginxErrorLog {
 public:
  explicit NginxErrorLog(std::string dir) : dir_(std::move(dir)) {}
  NginxErrorLog(const NginxErrorLog&) = delete;
  NginxErrorLog& operator=(const NginxErrorLog&) = delete;
  // Writes out a last line that never got its newline. No lock is needed, as the last owner is the
  // one destroying the object.
  ~NginxErrorLog() {
    if (!pending_.empty()) append(http::MaskLogLine(pending_) + "\n");
  }

  // Pieces may end anywhere, so only whole lines are masked and written; a credential split
  // between two pieces is joined again first. "ab\ncd" writes "ab" and keeps "cd"; a following
  // "e\n" then writes "cde". The mutex is held through the write, which keeps the lines in order.
  void Take(std::string_view piece) {
    std::lock_guard lk(mu_);
    pending_.append(piece);
    std::string out;
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      out += http::MaskLogLine(std::string_view(pending_).substr(0, nl));
      out += '\n';
      pending_.erase(0, nl + 1);
    }
    // nginx's lines are at most 2 KB: a longer run without an end of line is written as it stands.
    if (pending_.size() > kMostLine) {
      out += http::MaskLogLine(pending_) + "\n";
      // What follows of the same run is treated as the start of a new line.
      pending_.clear();
    }
    if (!out.empty()) append(out);
  }

 private:
  static constexpr size_t kMostLine = 64 * 1024;

  // The file is opened for each write, so that a log moved aside is followed by a new one. The
  // start script refuses a logs/ folder that is a link or another user's: nothing is written
  // through one either (the words go to the system log instead).
  void append(const std::string& text) {
    // The folder is opened once, checked through its descriptor and used through it, so swapping
    // the path between check and use has no effect.
    const int dir = ::open((dir_ + "/logs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    int fd = -1;
    if (dir >= 0 && ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid()) {
      fd = ::openat(dir, "error.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    }
    if (dir >= 0) ::close(dir);
    // A missing folder ends up here as well, since only error.log is created, not logs/.
    if (fd < 0) {
      LogToSyslog("info", "nginx: " + text);
      return;
    }
    // A write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted write is repeated; after another failure the rest is dropped.
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  const std::string dir_;
  std::mutex mu_;
  // The bytes after the last newline seen, guarded by mu_.
  std::string pending_;
};

}  // namespace

Result<std::shared_ptr<process::Child>> RunNginxCmd(const std::string& app_name,
                                                    const std::function<Result<ChildPaths>()>& paths) {
  auto p = paths();
  if (!p) {
    LogToSyslog("error", fmt::format("failed to get CWD for {} service. Error: {}", app_name, p.error().Message()));
    return Fail(p.error());
  }
  LogToSyslog("info", fmt::format("trying to invoke {} for {} service with working dir {}", p->nginx, app_name,
                                  p->nginx_dir));
  // Logs a failed start and returns the same error, so the caller need not log it again.
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<process::Child>> {
    LogToSyslog("error", fmt::format("invoke {} for {} service with working dir {} failed with error {}. Output: {}",
                                     p->nginx, app_name, p->nginx_dir, err.Message(), ""));
    return Fail(err);
  };
  process::Command cmd;
  cmd.path = p->nginx;
  cmd.dir = p->nginx_dir;
  // nginx needs none of this process's settings (secrets among them).
  cmd.env = NginxEnvironment();
  // The master stops its workers on SIGTERM; SIGKILL would leave them behind.
  cmd.parent_death_signal = SIGTERM;
  // Shared because std::function copies what it captures; the log lives until the last copy of the
  // sink is gone.
  auto error_log = std::make_shared<NginxErrorLog>(p->nginx_dir);
  cmd.output_sink = [error_log](std::string_view piece) { error_log->Take(piece); };
  auto started = process::Start(cmd);
  if (!started) return fail(started.error());
  LogToSyslog("info", fmt::format("invoke {} for {} service with working dir {} successfully completed. Output: {}",
                                  p->nginx, app_name, p->nginx_dir, ""));
  std::shared_ptr<process::Child> child = *started;
  // The thread holds its own reference, so the child object outlives a caller that drops the
  // returned pointer. How nginx ended is only logged here; the caller is not told.
  std::thread([child] {
    auto st = child->Wait();
    if (auto err = st.AsError(); err) LogToSyslog("info", "nginx call failed with error " + err.Message());
  }).detach();
  return child;
}

// A null child is accepted, so this may be called when nginx was never started. A failed kill is
// logged and not returned.
void StopNginx(const std::shared_ptr<process::Child>& child) {
  if (!child) return;
  LogToSyslog("info", fmt::format("killing nginx process: {}", child->Pid()));
  if (auto err = child->KillTree(); err) {
    LogToSyslog("error", "error killing nginx process");
    return;
  }
  LogToSyslog("info", "stop nginx successfully");
}

}  // namespace zc::service
