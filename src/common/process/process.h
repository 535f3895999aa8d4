// Child processes: started in a process group of their own so that a whole tree (nginx and its
// workers) can be killed at once, with standard error optionally captured into memory. A child is
// tied to its parent: it gets a signal when the thread that started it ends (PR_SET_PDEATHSIG;
// when the process dies hard, every thread ends), so no child outlives a killed parent.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace zc::process {

struct Command {
  std::string path;               // executable; looked up in PATH when it has no '/'
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working directory; empty: this process's
  // Environment of the child; nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  bool capture_stdout = false;  // otherwise discarded, or written to stdout_fd
  bool capture_stderr = false;  // otherwise discarded, or written to stderr_fd
  // A descriptor of this process that the child's output goes to: the child's standard output
  // (or error) is a duplicate of it when that stream is not captured; a captured stream is copied
  // to it as it is read. -1: none (a stream neither captured nor given is discarded).
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Where both streams go as they are read, in place of stdout_fd and stderr_fd (a rotating log
  // file): each is read through a pipe, also when it is not captured, and every piece read is
  // handed over on that stream's reader thread, so the two streams' calls may come at once. A
  // piece is whatever one read took: a line may be cut between two pieces.
  std::function<void(std::string_view)> output_sink;
  // The most bytes of each captured stream kept (its last ones); 0: all of it. A child that lives
  // long and writes much keeps only its latest words in memory.
  size_t capture_limit = 0;
  // Sent to the child when the thread that started it ends; 0 leaves the child alone. Start from
  // a thread that lives as long as the child should (SIGTERM lets nginx take its workers along).
  int parent_death_signal = SIGKILL;
};

// How a child ended. Error texts follow Go's exec package: "exit status 3", "signal: killed".
struct ExitStatus {
  int code = -1;    // exit code, or -1 when ended by a signal
  int signal = 0;   // signal number when ended by one
  bool Success() const { return code == 0; }
  Error AsError() const;  // nil on success
};

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until the child has ended (a fiber yields meanwhile); safe to call from several threads
  // and more than once.
  ExitStatus Wait();
  // Non-blocking: the status once the child has ended.
  std::optional<ExitStatus> TryStatus();
  // Captured output so far (complete after Wait).
  std::string Stdout() const;
  std::string Stderr() const;
  // Sends sig to the child alone; once it has ended (been reaped): "os: process already
  // finished", and no signal is sent (its pid may name another process by then).
  Error Signal(int sig);
  // Signal(SIGKILL).
  Error Kill();
  // Kills the child's whole process group (SIGKILL), like a forced tree kill, also the workers
  // an ended child left behind. After the child was reaped only the processes of its group that
  // started before are killed (one that a worker starts afterwards is not): a group whose members
  // are all gone may have given its id to a stranger's new group. A gone group is not an error.
  Error KillTree();

  struct State;  // shared with the waiter and output reader threads

 private:
  friend Result<std::shared_ptr<Child>> Start(const Command& cmd);
  Child() = default;
  pid_t pid_ = -1;
  std::shared_ptr<State> state_;
};

// Starts the child in a new process group. Fails when the executable cannot be started
// (missing, not executable, bad directory): "fork/exec PATH: REASON".
Result<std::shared_ptr<Child>> Start(const Command& cmd);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a command to its end, killing its group when ctx ends first (the error is then the
// context's error joined with the exit status).
Result<Output> Run(const Context& ctx, Command cmd);

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace zc::process
