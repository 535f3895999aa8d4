// A child process kept running: started from a thread of the supervisor's own (so the child is
// tied to it and never outlives the supervisor or a killed parent), started again after each exit
// with a pause that doubles up to a cap, and stopped for good by Stop, which no restart follows.
// Every supervised child is registered while its supervisor lives: it counts as down from its
// start until a run has lasted a moment (a child that exits at once, refusing its settings, never
// counts as up), and from its exit until the next run has; readiness answers ask DownChildNames.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/process/process.h"

namespace zc::process {

struct SupervisorOptions {
  std::string name;  // names the child in the registry ("uploader")
  // Starts one run; called on the supervisor's thread.
  std::function<Result<std::shared_ptr<Child>>()> start;
  // Ends the run under way at the stop (the supervisor waits for the child afterwards).
  std::function<void(const std::shared_ptr<Child>&)> stop;
  // Told of a start that failed and of a run that ended by itself, with the pause before the next
  // start; not told of the run that Stop ends.
  std::function<void(const Error&, std::chrono::milliseconds restart_in)> on_start_failure;
  std::function<void(const std::shared_ptr<Child>&, const ExitStatus&, std::chrono::milliseconds restart_in)> on_exit;
  // The pause after the first exit, doubled after each next one up to max_backoff; a run that
  // lasted max_backoff or more starts the doubling afresh.
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  // How long a run must last to count as up.
  std::chrono::milliseconds settle{2000};
};

class Supervisor {
 public:
  // Starts the supervisor's thread and waits for its first start: the child of that start, or
  // the start's error (the supervisor then goes on trying, with its pauses).
  static std::pair<std::shared_ptr<Supervisor>, Result<std::shared_ptr<Child>>> Start(SupervisorOptions opts);
  ~Supervisor();  // Stop
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // No start follows; the run under way is ended (SupervisorOptions::stop) and waited for, and
  // the thread joined. Runs once; later calls return at once.
  void Stop();
  // The run under way, or null between runs.
  std::shared_ptr<Child> Current() const;
  const std::string& Name() const;
  // Whether the child counts as up now.
  bool Up() const;

  struct State;

 private:
  explicit Supervisor(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// The names of the supervised children that are down now, in the order their supervisors were
// started, joined by ", " (empty when every one is up).
std::string DownChildNames();

}  // namespace zc::process
