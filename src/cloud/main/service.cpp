#include "cloud/main/service.h"

#include <signal.h>
#include <fcntl.h>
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

#include "common/logfile.h"
#include "common/logmap.h"
#include "common/process/supervisor.h"
#include "common/logstd.h"

extern char** environ;

namespace zc::cloud::main {

// ---- child processes ----

namespace {

// The most of the uploader's standard error kept for its exit line, and the most of it written
// into that line.
constexpr size_t kUploaderErrorKept = 64 * 1024;
constexpr size_t kUploaderErrorLogged = 4 * 1024;

std::string LastWords(const std::string& text) {
  std::string out = text.size() > kUploaderErrorLogged ? text.substr(text.size() - kUploaderErrorLogged) : text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

// This process's environment, with UPLOADER_LOG_DIR set to log_dir when it has none.
std::vector<std::string> UploaderEnvironment(const std::string& log_dir) {
  std::vector<std::string> env;
  bool has_dir = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("UPLOADER_LOG_DIR=")) {
      if (kv.size() == std::string_view("UPLOADER_LOG_DIR=").size()) continue;  // empty: replaced below
      has_dir = true;
    }
    env.emplace_back(kv);
  }
  if (!has_dir && !log_dir.empty()) env.push_back("UPLOADER_LOG_DIR=" + log_dir);
  return env;
}

// The uploader's output file, "<log_dir>/uploader-output.log", rotated as the back end's own logs
// are (10 MiB a file, 20 backups, 28 days). Null without a log directory.
std::shared_ptr<log::RotatingFileWriter> UploaderOutputFile(const std::string& log_dir) {
  if (log_dir.empty()) return nullptr;
  log::RotatingFileOptions options;
  options.filename = (std::filesystem::path(log_dir) / "uploader-output.log").string();
  options.max_size_bytes = int64_t{log::kDefaultMaxSizeMB} * 1024 * 1024;
  options.max_backups = log::kDefaultMaxBackups;
  options.max_age = std::chrono::hours(24 * log::kDefaultMaxAgeDays);
  return std::make_shared<log::RotatingFileWriter>(std::move(options));
}

// Sends a run's output to the file, or to this process's own output when the file cannot be
// opened (the line says why).
void SendUploaderOutput(const std::shared_ptr<log::RotatingFileWriter>& file, process::Command& cmd,
                        const log::Logger& log) {
  cmd.stdout_fd = 1;
  cmd.stderr_fd = 2;
  if (!file) return;
  // An empty write opens the file (and its folder) when it is not open yet.
  if (auto err = file->WriteBytes({}); err) {
    log.WithError(err).Error("failed open child output file");
    return;
  }
  cmd.output_sink = [file](std::string_view piece) {
    if (auto err = file->WriteBytes(piece); err) {
      // As the back end's own log files report a write that fails.
      const std::string line = "Failed to write to log, " + err.Message() + "\n";
      (void)!::write(2, line.data(), line.size());
    }
  };
}

}  // namespace

Result<UploaderRun> RunUploader(const std::string& app_name, const log::Logger& log,
                                const std::function<Result<ChildPaths>()>& paths, const std::string& log_dir,
                                const UploaderPacing& pacing) {
  auto p = paths();
  if (!p) {
    LogToSyslog("error", fmt::format("failed to get CWD for {} service. Error: {}", app_name, p.error().Message()));
    return Fail(p.error());
  }
  const log::Logger child_log = log.WithField("child", std::string("uploader"));
  auto starts = std::make_shared<int>(0);
  auto output = UploaderOutputFile(log_dir);
  process::SupervisorOptions opts;
  opts.name = "uploader";
  opts.first_backoff = pacing.first_backoff;
  opts.max_backoff = pacing.max_backoff;
  opts.settle = pacing.settle;
  opts.start = [paths, app_name, log_dir, child_log, starts, output]() -> Result<std::shared_ptr<process::Child>> {
    auto where = paths();
    if (!where) {
      LogToSyslog("error", fmt::format("failed to get CWD for {} service. Error: {}", app_name, where.error().Message()));
      return Fail(where.error());
    }
    LogToSyslog("info", "start uploader from " + where->uploader);
    // The uploader is the system's own program: it keeps this process's environment.
    process::Command cmd;
    cmd.path = where->uploader;
    cmd.env = UploaderEnvironment(log_dir);
    SendUploaderOutput(output, cmd, child_log);
    cmd.capture_stderr = true;
    cmd.capture_limit = kUploaderErrorKept;
    auto started = process::Start(cmd);
    if (!started) {
      LogToSyslog("error", fmt::format("run uploader call failed with error {} {}", started.error().Message(), ""));
      return Fail(started.error());
    }
    LogToSyslog("info", "uploader invoked successfully");
    if ((*starts)++ > 0) child_log.WithField("pid", static_cast<int64_t>((*started)->Pid())).Info("child process started again");
    return started;
  };
  opts.stop = StopUploader;
  opts.on_start_failure = [child_log](const Error& err, std::chrono::milliseconds restart_in) {
    child_log.WithError(err).WithField("restartIn", Millis(restart_in)).Error("child process failed to start");
  };
  opts.on_exit = [child_log](const std::shared_ptr<process::Child>& child, const process::ExitStatus& st,
                             std::chrono::milliseconds restart_in) {
    const std::string words = LastWords(child->Stderr());
    Error err = st.AsError();
    if (err) LogToSyslog("error", fmt::format("run uploader call failed with error {} {}", err.Message(), child->Stderr()));
    child_log
        .WithFields({{"pid", static_cast<int64_t>(child->Pid())},
                     {"status", err ? err.Message() : std::string("exit status 0")},
                     {"output", words},
                     {"restartIn", Millis(restart_in)}})
        .Error("child process exited");
  };
  auto [supervisor, first] = process::Supervisor::Start(std::move(opts));
  return UploaderRun{.supervisor = supervisor, .started = first.has_value()};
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

// ---- the handler ----

ServiceWrapper::ServiceWrapper(ServiceHost& host, OneSlot<ServiceHost*>& srv_ch, OneSlot<Error>& err_ch,
                               log::Logger log, std::function<Result<ChildPaths>()> paths, UploaderPacing pacing)
    : host_(host),
      srv_ch_(srv_ch),
      err_ch_(err_ch),
      log_(std::move(log)),
      paths_(std::move(paths)),
      pacing_(pacing) {}

ServiceWrapper::~ServiceWrapper() {
  if (nginx_lock_ >= 0) ::close(nginx_lock_);
}

ChangeRequest ServiceWrapper::StopRequest() const {
  ChangeRequest r;
  r.cmd = static_cast<uint32_t>(ServiceCmd::Stop);
  r.current_status = last_status_;  // like a runner's request: the last reported status
  return r;
}

void ServiceWrapper::RequestStop() {
  std::lock_guard lock(children_mu_);
  if (stop_asked_) return;
  stop_asked_ = true;
  if (requests_ != nullptr) requests_->Push(StopRequest());
}

bool ServiceWrapper::Keep(std::shared_ptr<process::Child>& slot, const std::shared_ptr<process::Child>& child,
                          void (*stop)(const std::shared_ptr<process::Child>&)) {
  {
    std::lock_guard lock(children_mu_);
    if (!stopping_) {
      slot = child;
      return true;
    }
  }
  // The stop sequence began while the child was starting: it must not outlive the stop.
  stop(child);
  return false;
}

bool ServiceWrapper::StopBegun() {
  std::lock_guard lock(children_mu_);
  return stopping_;
}

std::pair<bool, uint32_t> ServiceWrapper::Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                                  const StatusReporter& report) {
  auto status = [&](const ServiceStatus& s) {
    {
      std::lock_guard lock(children_mu_);
      last_status_ = s;
    }
    report(s);
  };
  {
    // A stop asked for before the handler ran (a signal early in start-up) is its first request.
    std::lock_guard lock(children_mu_);
    requests_ = &requests;
    if (stop_asked_) requests.Push(StopRequest());
  }
  struct Forget {
    ServiceWrapper* w;
    ~Forget() {
      std::lock_guard lock(w->children_mu_);
      w->requests_ = nullptr;
    }
  } forget{this};
  status(ServiceStatus{ServiceState::StartPending});
  const std::string app = host_.AppName();
  LogToSyslog("info", app + " starting...");
  host_.StartZrpServer();
  host_.RunBackendWindows(err_ch_);
  host_.RunConfigSyncWindows(err_ch_);
  LogToSyslog("info", app + " started");

  // A stop that has begun (a server failed at once) starts nothing more; a stop request that is
  // waiting skips the children and is served below.
  auto stop_pending = [&] {
    std::lock_guard lock(children_mu_);
    return stopping_ || stop_asked_;
  };
  auto aborted = [&] {
    LogToSyslog("info", app + " is stopping: no more services are started");
    return std::make_pair(true, uint32_t{1});
  };
  if (!stop_pending()) {
    LogToSyslog("info", "Nginx starting...");
    auto nginx_failed = [&](const Error& err) {
      LogToSyslog("error", "Nginx failed: " + err.Message());
      err_ch_.Send(err);
      return std::make_pair(true, uint32_t{1});
    };
    if (auto p = paths_(); p && !HoldsNginxFolder()) {
      auto lock = LockNginxFolder(p->nginx_dir);
      if (!lock) return nginx_failed(lock.error());
      std::lock_guard guard(children_mu_);
      if (stopping_) {
        // The stop has already let the folder go; it stays free.
        if (*lock >= 0) ::close(*lock);
        return aborted();
      }
      nginx_lock_ = *lock;
    }
    auto nginx = RunNginxCmd(app, paths_);
    if (!nginx) return nginx_failed(nginx.error());
    if (!Keep(nginx_, *nginx, StopNginx)) return aborted();
    LogToSyslog("info", "Nginx started");
  }
  if (!stop_pending()) {
    LogToSyslog("info", "Uploader starting...");
    auto uploader = RunUploader(app, log_, paths_, host_.LogDir(), pacing_);
    if (!uploader) {
      LogToSyslog("error", "uploader failed: " + uploader.error().Message());
      err_ch_.Send(uploader.error());
      return {true, 1};
    }
    {
      std::unique_lock lock(children_mu_);
      if (stopping_) {
        // The stop sequence began while the uploader was starting: it must not outlive the stop.
        lock.unlock();
        uploader->supervisor->Stop();
        return aborted();
      }
      uploader_ = uploader->supervisor;
    }
    // A start that failed is retried by the supervisor, and logged each time.
    if (uploader->started) LogToSyslog("info", "Uploader started");
  }
  if (StopBegun()) return aborted();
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
    std::shared_ptr<process::Child> nginx;
    std::shared_ptr<process::Supervisor> uploader;
    {
      std::lock_guard lock(children_mu_);
      stopping_ = true;
      nginx = nginx_;
      uploader = uploader_;
    }
    StopNginx(nginx);
    // Once nginx has ended its folder is free again: a run that ends on an error lets it go
    // even when this object lives on with a control loop that waits.
    if (nginx) (void)nginx->Wait();
    {
      std::lock_guard lock(children_mu_);
      if (nginx_lock_ >= 0) ::close(nginx_lock_);
      nginx_lock_ = -1;
    }
    // No restart follows; the run under way is killed and waited for.
    if (uploader) uploader->Stop();
    host_.Shutdown();
  });
}

std::shared_ptr<process::Supervisor> ServiceWrapper::Uploader() {
  std::lock_guard lock(children_mu_);
  return uploader_;
}

bool ServiceWrapper::HoldsNginxFolder() {
  std::lock_guard lock(children_mu_);
  return nginx_lock_ >= 0;
}

}  // namespace zc::cloud::main
