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

namespace zc::cloud::main {

// A channel of capacity one in the spirit of the start-up code: the first value waits to be
// received; values sent while it waits are dropped (only the first error decides the stop).
template <class T>
class OneSlot {
 public:
  // Returns false when the slot was full and v was dropped.
  bool Send(T v) {
    std::lock_guard lock(*mu_);
    if (slot_) return false;
    slot_ = std::move(v);
    cv_->notify_all();
    return true;
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(*mu_);
    std::optional<T> out;
    out.swap(slot_);
    return out;
  }
  // Shares the waiting primitives with another slot so that one waiter can watch both.
  void ShareWaitWith(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::condition_variable> cv) {
    mu_ = std::move(mu);
    cv_ = std::move(cv);
  }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::optional<T> slot_;
};

// Service states and controls, with the values service managers use.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class ServiceCmd : uint32_t { Stop = 1, Interrogate = 4, Shutdown = 5 };
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  uint32_t event_data = 0;
  ServiceStatus current_status;
  uintptr_t context = 0;
};

// "{Cmd:1 EventType:0 EventData:0 CurrentStatus:{State:4 Accepts:5 ...} Context:0}".
std::string FormatChangeRequest(const ChangeRequest& r);

// Requests from the runner to the handler.
class RequestQueue {
 public:
  void Push(ChangeRequest r);
  ChangeRequest Pop();  // blocks

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> items_;
};

// Where the handler reports its states.
using StatusReporter = std::function<void(const ServiceStatus&)>;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Returns (service-specific flag, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                            const StatusReporter& status) = 0;
};

// Whether the process runs in a console rather than under a service manager (a service manager
// sets INVOCATION_ID or NOTIFY_SOCKET for the processes it starts).
Result<bool> IsInteractive();

// The runners: both return when the handler returns; a non-zero exit code is an error
// ("exit status N" for the console, "service exit code N" under the manager).
Error RunConsole(const std::string& name, ServiceHandler& handler);
Error RunServiceManager(const std::string& name, ServiceHandler& handler);

// The system log in place of an event log: opened once under a mutex; before it is open, service
// messages go to the standard log as "[level] message".
void RegisterEventSource(const std::string& name);
bool EventSourceOpen();
// level "info" -> informational, "error" -> error, anything else -> warning.
void LogToSyslog(std::string_view level, std::string_view message);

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
};

// Locations of the child processes, beside the running executable.
struct ChildPaths {
  std::string uploader;   // <exe dir>/uploader
  std::string nginx_dir;  // <exe dir>/nginx
  std::string nginx;      // <exe dir>/nginx/nginx
};
Result<ChildPaths> ChildPathsBesideExecutable();

// nginx's whole environment: PATH (a standard one when unset), LANG, LC_ALL and TZ when set.
// None of this process's settings (secrets among them) reach it.
std::vector<std::string> NginxEnvironment();

// nginx keeps its pid file, logs and temporary files in its folder, so one installation runs one
// instance: the folder is held by an exclusive lock on "<nginx folder>/instance.lock" (which
// holds the holder's process id) for the life of the returned descriptor. Another holder:
// "nginx folder DIR is in use by another running instance (pid N)". A missing folder gives -1
// and no error (starting nginx then fails with its own error).
Result<int> LockNginxFolder(const std::string& nginx_dir);

// Starts the uploader (this process's environment, standard error captured) and a task that waits
// for it, logging a failure with the captured text. A start failure is an error line naming the
// path and the reason, and the service goes on without the uploader (a null child).
Result<std::shared_ptr<process::Child>> RunUploader(const std::string& app_name, const log::Logger& log,
                                                    const std::function<Result<ChildPaths>()>& paths);
void StopUploader(const std::shared_ptr<process::Child>& child);
// Starts nginx from its folder (no arguments, working directory the folder, the environment of
// NginxEnvironment) and a waiter task. It gets SIGTERM if the starting thread ends.
Result<std::shared_ptr<process::Child>> RunNginxCmd(const std::string& app_name,
                                                    const std::function<Result<ChildPaths>()>& paths);
void StopNginx(const std::shared_ptr<process::Child>& child);

class ServiceWrapper final : public ServiceHandler {
 public:
  ServiceWrapper(ServiceHost& host, OneSlot<ServiceHost*>& srv_ch, OneSlot<Error>& err_ch, log::Logger log,
                 std::function<Result<ChildPaths>()> paths = ChildPathsBesideExecutable);
  ~ServiceWrapper() override;

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                    const StatusReporter& status) override;
  // nginx, uploader, then the host's Shutdown; runs once however often it is called. Once it has
  // begun, Execute starts no child, and a child that was starting is stopped at once.
  void StopServices();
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
  std::shared_ptr<process::Child> uploader_;
  std::shared_ptr<process::Child> nginx_;
  log::Logger log_;
  std::function<Result<ChildPaths>()> paths_;
  std::once_flag stopped_;
  std::atomic<bool> stop_requested_{false};
  // Under children_mu_: the stop sequence has begun; a stop was asked for; where to ask.
  bool stopping_ = false;
  bool stop_asked_ = false;
  RequestQueue* requests_ = nullptr;
  ServiceStatus last_status_;

  ChangeRequest StopRequest() const;  // under children_mu_

  int nginx_lock_ = -1;

  // Stores a started child unless the stop has begun, when it is stopped instead (false).
  bool Keep(std::shared_ptr<process::Child>& slot, const std::shared_ptr<process::Child>& child,
            void (*stop)(const std::shared_ptr<process::Child>&));
  bool StopBegun();
};

}  // namespace zc::cloud::main
