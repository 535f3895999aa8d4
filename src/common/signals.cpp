/*
 * Turns termination signals into ordinary function calls: one detached thread waits for them with
 * sigwait and passes each to the subscribers in the order they were added. sigwait needs the
 * signals blocked, so the first OnSignal blocks them in its caller just before it starts the
 * thread, which inherits that mask. The subscriber list sits in one mutex-guarded hub that
 * registering threads and the signal thread share.
 */
#include "common/signals.h"

#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

namespace zc {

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
  ::signal(SIGXFSZ, SIG_IGN);
}

void BlockProcessSignalsButFaults() {
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, fault);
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
        // Copied so that the calls run without the lock: a subscriber may itself call OnSignal
        // without a deadlock.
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

}  // namespace zc
