// The service wrapper of local-zarnexcloud: the control handler that starts the servers, the two
// child processes (nginx and the uploader), reports service states and routes service messages.
//
// Two runners drive the same handler. The console runner turns every terminating signal
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) into a stop request. The service-manager runner is used when
// a service manager started the process: it reports the states over the manager's notification
// socket (READY=1 / STOPPING=1 / STATUS=...), takes SIGTERM as stop, SIGPWR as shutdown and SIGHUP
// as interrogate, and service messages go to the system log under the application's name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/process/process.h"
#include "common/process/supervisor.h"
#include "common/service/service.h"

namespace zc::cloud::main {

using ::zc::service::ChangeRequest;
using ::zc::service::ChildPaths;
using ::zc::service::ChildPathsBesideExecutable;
using ::zc::service::EventSourceOpen;
using ::zc::service::FormatChangeRequest;
using ::zc::service::IsInteractive;
using ::zc::service::kAcceptShutdown;
using ::zc::service::kAcceptStop;
using ::zc::service::LockNginxFolder;
using ::zc::service::LogToSyslog;
using ::zc::service::NginxEnvironment;
using ::zc::service::OneSlot;
using ::zc::service::RegisterEventSource;
using ::zc::service::RequestQueue;
using ::zc::service::RunConsole;
using ::zc::service::RunNginxCmd;
using ::zc::service::RunServiceManager;
using ::zc::service::ServiceCmd;
using ::zc::service::ServiceHandler;
using ::zc::service::ServiceState;
using ::zc::service::ServiceStatus;
using ::zc::service::StatusReporter;
using ::zc::service::StopNginx;

// What the wrapper needs of the assembled servers.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual std::string AppName() const = 0;
  // Starts the tunnel server in its own task; its result is not examined.
  virtual void StartZrpServer() = 0;
  // Start the back end and the configuration sync service in tasks of their own; failures go to
  // the error channel.
  virtual void RunBackendWindows(OneSlot<Error>& err_ch) = 0;
  virtual void RunConfigSyncWindows(OneSlot<Error>& err_ch) = 0;
  // Graceful stop of the listeners.
  virtual void Shutdown() = 0;
  // The back end's log directory; empty: its logs go to its standard output.
  virtual std::string LogDir() const { return {}; }
};

// The uploader kept running: its supervisor, and whether its first start succeeded.
struct UploaderRun {
  std::shared_ptr<process::Supervisor> supervisor;
  bool started = false;
};

// How the supervisor paces the uploader's restarts (tests shorten them).
struct UploaderPacing {
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds settle{2000};
};

// Starts the uploader under a supervisor: this process's environment (with UPLOADER_LOG_DIR set to
// log_dir when it has none, so that its log lands beside the back end's), its standard output and
// error in "<log_dir>/uploader-output.log" (this process's own output when log_dir is empty), the
// last of its standard error kept for the exit line. Each exit and each failed start is an error
// line naming the child, its status and its last words, and the child is started again after a
// pause that doubles up to half a minute; while it is down the back end's readiness names it. A
// path that cannot be found is an error (the service does not start).
Result<UploaderRun> RunUploader(const std::string& app_name, const log::Logger& log,
                                const std::function<Result<ChildPaths>()>& paths, const std::string& log_dir,
                                const UploaderPacing& pacing = {});
void StopUploader(const std::shared_ptr<process::Child>& child);
class ServiceWrapper final : public ServiceHandler {
 public:
  ServiceWrapper(ServiceHost& host, OneSlot<ServiceHost*>& srv_ch, OneSlot<Error>& err_ch, log::Logger log,
                 std::function<Result<ChildPaths>()> paths = ChildPathsBesideExecutable, UploaderPacing pacing = {});
  ~ServiceWrapper() override;

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                    const StatusReporter& status) override;
  // nginx, uploader, then the host's Shutdown; runs once however often it is called. Once it has
  // begun, Execute starts no child, a child that was starting is stopped at once, and the
  // uploader is not started again.
  void StopServices();
  // The uploader's supervisor once started (null before, or when the stop came first).
  std::shared_ptr<process::Supervisor> Uploader();
  // A stop request from outside the runner (the process context ended): served as the handler's
  // next request, also when it comes before Execute runs or while it is starting.
  void RequestStop();
  // Whether a stop or shutdown request arrived; set before the services stop, so the listeners'
  // closed errors of that stop can be told from failures.
  bool StopRequested() const { return stop_requested_; }

 private:
  ServiceHost& host_;
  OneSlot<ServiceHost*>& srv_ch_;
  OneSlot<Error>& err_ch_;
  std::mutex children_mu_;
  std::shared_ptr<process::Supervisor> uploader_;
  std::shared_ptr<process::Child> nginx_;
  log::Logger log_;
  std::function<Result<ChildPaths>()> paths_;
  UploaderPacing pacing_;
  std::once_flag stopped_;
  std::atomic<bool> stop_requested_{false};
  // Under children_mu_: the stop sequence has begun; a stop was asked for; where to ask.
  bool stopping_ = false;
  bool stop_asked_ = false;
  RequestQueue* requests_ = nullptr;
  ServiceStatus last_status_;

  ChangeRequest StopRequest() const;  // under children_mu_

  bool HoldsNginxFolder();
  // Under children_mu_: the lock on the nginx folder, held from nginx's start until it has ended.
  int nginx_lock_ = -1;

  // Stores a started child unless the stop has begun, when it is stopped instead (false).
  bool Keep(std::shared_ptr<process::Child>& slot, const std::shared_ptr<process::Child>& child,
            void (*stop)(const std::shared_ptr<process::Child>&));
  bool StopBegun();
};

}  // namespace zc::cloud::main
