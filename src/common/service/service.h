// The frame every server program runs in: the service control handler interface with its two
// runners (console, and a service manager speaking the notification socket), the process's
// signal thread, service messages to the system log, and the child nginx beside the executable.
//
// The console runner turns every terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) into a
// stop request. The service-manager runner reports the states over the manager's notification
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
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process/process.h"
#include "common/signals.h"

namespace zc::service {

using ::zc::BlockTerminationSignals;
using ::zc::OnSignal;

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

// Starts nginx from its folder (no arguments, working directory the folder, the environment of
// NginxEnvironment) and a waiter task. It gets SIGTERM if the starting thread ends.
Result<std::shared_ptr<process::Child>> RunNginxCmd(const std::string& app_name,
                                                    const std::function<Result<ChildPaths>()>& paths);
void StopNginx(const std::shared_ptr<process::Child>& child);

}  // namespace zc::service
