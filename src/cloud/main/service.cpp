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

#include "common/files.h"
#include "common/logstd.h"

namespace zc::cloud::main {

// ---- child processes ----

Result<std::shared_ptr<process::Child>> RunUploader(const std::string& app_name, const log::Logger& log,
                                                    const std::function<Result<ChildPaths>()>& paths) {
  auto p = paths();
  if (!p) {
    LogToSyslog("error", fmt::format("failed to get CWD for {} service. Error: {}", app_name, p.error().Message()));
    return Fail(p.error());
  }
  LogToSyslog("info", "start uploader from " + p->uploader);
  // The uploader is the system's own program: it keeps this process's environment.
  process::Command cmd;
  cmd.path = p->uploader;
  cmd.capture_stderr = true;
  auto started = process::Start(cmd);
  if (!started) {
    // The service goes on without the uploader; the line names the path and the reason.
    LogToSyslog("error", fmt::format("run uploader call failed with error {} {}", started.error().Message(), ""));
    return std::shared_ptr<process::Child>();
  }
  LogToSyslog("info", "uploader invoked successfully");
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

// ---- the handler ----

ServiceWrapper::ServiceWrapper(ServiceHost& host, OneSlot<ServiceHost*>& srv_ch, OneSlot<Error>& err_ch,
                               log::Logger log, std::function<Result<ChildPaths>()> paths)
    : host_(host), srv_ch_(srv_ch), err_ch_(err_ch), log_(std::move(log)), paths_(std::move(paths)) {}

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
    auto uploader = RunUploader(app, log_, paths_);
    if (!uploader) {
      LogToSyslog("error", "uploader failed: " + uploader.error().Message());
      err_ch_.Send(uploader.error());
      return {true, 1};
    }
    if (*uploader) {
      if (!Keep(uploader_, *uploader, StopUploader)) return aborted();
      LogToSyslog("info", "Uploader started");
    }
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
    std::shared_ptr<process::Child> nginx, uploader;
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
    StopUploader(uploader);
    host_.Shutdown();
  });
}

bool ServiceWrapper::HoldsNginxFolder() {
  std::lock_guard lock(children_mu_);
  return nginx_lock_ >= 0;
}

}  // namespace zc::cloud::main
