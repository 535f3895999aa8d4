#include "cloud/main/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/main/signals.h"
#include "common/logstd.h"

namespace zc::cloud::main {

// ---- signals ----

namespace {

const std::vector<int>& TerminationSignals() {
  static const std::vector<int> sigs = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPWR};
  return sigs;
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : TerminationSignals()) sigaddset(&set, s);
  return set;
}

struct SignalHub {
  std::mutex mu;
  std::vector<std::function<void(int)>> subscribers;
  std::once_flag started;
};

SignalHub& Hub() {
  static SignalHub* hub = new SignalHub();  // lives until the process ends
  return *hub;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnSignal(std::function<void(int)> fn) {
  auto& hub = Hub();
  {
    std::lock_guard lock(hub.mu);
    hub.subscribers.push_back(std::move(fn));
  }
  std::call_once(hub.started, [] {
    BlockTerminationSignals();
    std::thread([] {
      sigset_t set = TerminationSet();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::vector<std::function<void(int)>> subs;
        {
          std::lock_guard lock(Hub().mu);
          subs = Hub().subscribers;
        }
        for (auto& s : subs) s(sig);
      }
    }).detach();
  });
}

// ---- requests and states ----

std::string FormatChangeRequest(const ChangeRequest& r) {
  const auto& s = r.current_status;
  return fmt::format(
      "{{Cmd:{} EventType:{} EventData:{} CurrentStatus:{{State:{} Accepts:{} CheckPoint:{} WaitHint:{} "
      "ProcessId:{} Win32ExitCode:{} ServiceSpecificExitCode:{}}} Context:{}}}",
      r.cmd, r.event_type, r.event_data, static_cast<uint32_t>(s.state), s.accepts, s.checkpoint, s.wait_hint,
      s.process_id, s.win32_exit_code, s.service_specific_exit_code, r.context);
}

void RequestQueue::Push(ChangeRequest r) {
  std::lock_guard lock(mu_);
  items_.push_back(r);
  cv_.notify_one();
}

ChangeRequest RequestQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty(); });
  ChangeRequest r = items_.front();
  items_.pop_front();
  return r;
}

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
  auto queue = std::make_shared<RequestQueue>();
  auto last = std::make_shared<std::pair<std::mutex, ServiceStatus>>();
  OnSignal([queue, last, to_cmd](int sig) {
    ChangeRequest r;
    r.cmd = to_cmd(sig);
    {
      std::lock_guard lock(last->first);
      r.current_status = last->second;
    }
    queue->Push(r);
  });
  StatusReporter status = [last, report](const ServiceStatus& s) {
    {
      std::lock_guard lock(last->first);
      last->second = s;
    }
    if (report) report(s);
  };
  return handler.Execute({name}, *queue, status);
}

void Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::min(std::strlen(path), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

Error RunConsole(const std::string& name, ServiceHandler& handler) {
  auto [specific, code] = RunHandler(
      handler, name, [](int) { return static_cast<uint32_t>(ServiceCmd::Stop); }, nullptr);
  if (code != 0) return NewError("exit status " + std::to_string(code));
  return Error();
}

Error RunServiceManager(const std::string& name, ServiceHandler& handler) {
  auto to_cmd = [](int sig) -> uint32_t {
    if (sig == SIGPWR) return static_cast<uint32_t>(ServiceCmd::Shutdown);
    if (sig == SIGHUP) return static_cast<uint32_t>(ServiceCmd::Interrogate);
    return static_cast<uint32_t>(ServiceCmd::Stop);
  };
  auto report = [](const ServiceStatus& s) {
    switch (s.state) {
      case ServiceState::StartPending: Notify("STATUS=starting"); break;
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
  static EventSource* s = new EventSource();
  return *s;
}
}  // namespace

void RegisterEventSource(const std::string& name) {
  auto& s = Source();
  std::lock_guard lock(s.mu);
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
  if (EventSourceOpen()) {
    int priority = level == "info" ? LOG_INFO : level == "error" ? LOG_ERR : LOG_WARNING;
    syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
    return;
  }
  log::StdLog(fmt::format("[{}] {}", level, message));
}

// ---- child processes ----

Result<ChildPaths> ChildPathsBesideExecutable() {
  auto exe = process::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  ChildPaths p;
  p.uploader = (dir / "uploader").string();
  p.nginx_dir = (dir / "nginx").string();
  p.nginx = (dir / "nginx" / "nginx").string();
  return p;
}

Result<std::shared_ptr<process::Child>> RunUploader(const std::string& app_name, const log::Logger& log,
                                                    const std::function<Result<ChildPaths>()>& paths) {
  auto p = paths();
  if (!p) {
    LogToSyslog("error", fmt::format("failed to get CWD for {} service. Error: {}", app_name, p.error().Message()));
    return Fail(p.error());
  }
  LogToSyslog("info", "start uploader from " + p->uploader);
  process::Command cmd;
  cmd.path = p->uploader;
  cmd.capture_stderr = true;
  LogToSyslog("info", "uploader invoked successfully");
  auto started = process::Start(cmd);
  if (!started) {
    // Starting is part of the uploader's own task: the failure is only logged.
    LogToSyslog("error", fmt::format("run uploader call failed with error {} {}", started.error().Message(), ""));
    return std::shared_ptr<process::Child>();
  }
  std::shared_ptr<process::Child> child = *started;
  std::thread([child] {
    auto st = child->Wait();
    if (auto err = st.AsError(); err) {
      LogToSyslog("error", fmt::format("run uploader call failed with error {} {}", err.Message(), child->Stderr()));
    }
  }).detach();
  return child;
}

void StopUploader(const std::shared_ptr<process::Child>& child) {
  if (!child) return;
  LogToSyslog("info", "killing uploader process");
  if (auto err = child->Kill(); err) {
    LogToSyslog("error", "stop uploader process failed: " + err.Message());
    return;
  }
  LogToSyslog("info", "stop uploader successfully");
}

Result<std::shared_ptr<process::Child>> RunNginxCmd(const std::string& app_name,
                                                    const std::function<Result<ChildPaths>()>& paths) {
  auto p = paths();
  if (!p) {
    LogToSyslog("error", fmt::format("failed to get CWD for {} service. Error: {}", app_name, p.error().Message()));
    return Fail(p.error());
  }
  LogToSyslog("info", fmt::format("trying to invoke {} for {} service with working dir {}", p->nginx, app_name,
                                  p->nginx_dir));
  process::Command cmd;
  cmd.path = p->nginx;
  cmd.dir = p->nginx_dir;
  auto started = process::Start(cmd);
  if (!started) {
    LogToSyslog("error", fmt::format("invoke {} for {} service with working dir {} failed with error {}. Output: {}",
                                     p->nginx, app_name, p->nginx_dir, started.error().Message(), ""));
    return Fail(started.error());
  }
  LogToSyslog("info", fmt::format("invoke {} for {} service with working dir {} successfully completed. Output: {}",
                                  p->nginx, app_name, p->nginx_dir, ""));
  std::shared_ptr<process::Child> child = *started;
  std::thread([child] {
    auto st = child->Wait();
    if (auto err = st.AsError(); err) LogToSyslog("info", "nginx call failed with error " + err.Message());
  }).detach();
  return child;
}

void StopNginx(const std::shared_ptr<process::Child>& child) {
  if (!child) return;
  LogToSyslog("info", fmt::format("killing nginx process: {}", child->Pid()));
  if (auto err = child->KillTree(); err) {
    LogToSyslog("error", "error killing nginx process");
    return;
  }
  LogToSyslog("info", "stop nginx successfully");
}

// ---- the handler ----

ServiceWrapper::ServiceWrapper(ServiceHost& host, OneSlot<ServiceHost*>& srv_ch, OneSlot<Error>& err_ch,
                               log::Logger log, std::function<Result<ChildPaths>()> paths)
    : host_(host), srv_ch_(srv_ch), err_ch_(err_ch), log_(std::move(log)), paths_(std::move(paths)) {}

std::pair<bool, uint32_t> ServiceWrapper::Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                                  const StatusReporter& status) {
  status(ServiceStatus{ServiceState::StartPending});
  const std::string app = host_.AppName();
  LogToSyslog("info", app + " starting...");
  host_.StartZrpServer();
  host_.RunBackendWindows(err_ch_);
  host_.RunConfigSyncWindows(err_ch_);
  LogToSyslog("info", app + " started");

  LogToSyslog("info", "Nginx starting...");
  auto nginx = RunNginxCmd(app, paths_);
  if (!nginx) {
    LogToSyslog("error", "Nginx failed: " + nginx.error().Message());
    err_ch_.Send(nginx.error());
    return {true, 1};
  }
  {
    std::lock_guard lock(children_mu_);
    nginx_ = *nginx;
  }
  LogToSyslog("info", "Nginx started");
  LogToSyslog("info", "Uploader starting...");
  auto uploader = RunUploader(app, log_, paths_);
  if (!uploader) {
    LogToSyslog("error", "uploader failed: " + uploader.error().Message());
    err_ch_.Send(uploader.error());
    return {true, 1};
  }
  LogToSyslog("info", "Uploader started");
  {
    std::lock_guard lock(children_mu_);
    uploader_ = *uploader;
  }
  ServiceStatus running{ServiceState::Running, kAcceptStop | kAcceptShutdown};
  status(running);
  srv_ch_.Send(&host_);

  for (;;) {
    ChangeRequest r = requests.Pop();
    LogToSyslog("info", "change: " + FormatChangeRequest(r));
    switch (static_cast<ServiceCmd>(r.cmd)) {
      case ServiceCmd::Stop:
      case ServiceCmd::Shutdown:
        stop_requested_ = true;
        status(ServiceStatus{ServiceState::StopPending});
        StopServices();
        status(ServiceStatus{ServiceState::Stopped});
        return {false, 0};
      case ServiceCmd::Interrogate:
        status(r.current_status);
        break;
      default:
        log_.WithField("cmd", static_cast<int64_t>(r.cmd)).Debug("unexpected control request");
    }
  }
}

void ServiceWrapper::StopServices() {
  std::call_once(stopped_, [this] {
    std::shared_ptr<process::Child> nginx, uploader;
    {
      std::lock_guard lock(children_mu_);
      nginx = nginx_;
      uploader = uploader_;
    }
    StopNginx(nginx);
    StopUploader(uploader);
    host_.Shutdown();
  });
}

}  // namespace zc::cloud::main
