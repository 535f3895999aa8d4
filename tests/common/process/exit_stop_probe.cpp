// A supervisor still stopping on another thread while the process runs its exit handlers: main
// returns while the supervisor's stop waits in its child's stop, which goes on only once the exit
// handlers run (after the ones of everything the supervisor made). Exits 0 when that stop ends
// cleanly.
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/process/process.h"
#include "common/process/supervisor.h"

namespace {

std::mutex mu;
std::condition_variable cv;
bool exiting = false;
std::thread* stopper = nullptr;

}  // namespace

int main() {
  // Registered before the supervisor exists: runs after whatever it made is torn down.
  std::atexit([] {
    {
      std::lock_guard lock(mu);
      exiting = true;
    }
    cv.notify_all();
    if (stopper != nullptr && stopper->joinable()) stopper->join();
  });
  zc::process::SupervisorOptions o;
  o.name = "sleeper";
  o.start = [] {
    zc::process::Command c;
    c.path = "sleep";
    c.args = {"30"};
    return zc::process::Start(c);
  };
  o.stop = [](const std::shared_ptr<zc::process::Child>& child) {
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return exiting; });
    (void)child->Kill();
  };
  auto [supervisor, first] = zc::process::Supervisor::Start(std::move(o));
  if (!first) return 2;
  // Kept to the end (never destroyed, so no exit handler stops it before the stopper does).
  auto* held = new std::shared_ptr<zc::process::Supervisor>(supervisor);
  stopper = new std::thread([held] { (*held)->Stop(); });
  return 0;
}
