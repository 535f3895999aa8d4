// Run as the first process of a pid namespace of its own (unshare --pid --fork --mount-proc), where
// it can hand an ended child's pid to a new process: a child started with process::Start ends and
// is reaped, a stranger that leads a group of its own takes the same pid, and then the old child is
// killed (`tree`: KillTree; `alone`: Kill, while a process of another group still holds the
// child's output open, so that the child is reaped but its status not yet set).
//
// Prints one line and exits 0: "stranger survived" or "stranger killed"; exits 3 when this is
// not a namespace where the next pid can be chosen, 1 on any other failure (with the reason).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/process/process.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// The state and process group of pid ('\0' when it does not exist).
std::pair<char, long> StateAndGroup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {'\0', -1};
  auto close = line.rfind(')');
  if (close == std::string::npos) return {'\0', -1};
  std::istringstream rest(line.substr(close + 2));
  char state = '\0';
  long ppid = 0, pgrp = -1;
  rest >> state >> ppid >> pgrp;
  return {state, pgrp};
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether cond holds, looked at every 5 ms for up to a minute.
template <typename F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A `sleep 60` that leads a session and group of its own, started as pid `want` (0 when the pid
// could not be had).
pid_t StrangerAs(pid_t want) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << (want - 1);
      if (!last) return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      ::setsid();
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid == want) return pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "tree";
  if (::getpid() != 1 || ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) return 3;

  zc::process::Command cmd;
  cmd.path = "sh";
  if (mode == "tree") {
    cmd.args = {"-c", "exit 0"};
  } else {
    // The child ends at once; a process of a session of its own keeps the captured output open.
    cmd.args = {"-c", "setsid sleep 60 & exit 0"};
    cmd.capture_stdout = true;
  }
  auto started = zc::process::Start(cmd);
  if (!started) return Fail("start: " + started.error().Message());
  std::shared_ptr<zc::process::Child> child = *started;
  const pid_t old = child->Pid();
  if (mode == "tree") {
    (void)child->Wait();
  } else {
    // Reaped (the pid is free) while the output is still held open.
    if (!Eventually([&] { return StateAndGroup(old).first == '\0'; })) return Fail("the child was never reaped");
  }

  const pid_t stranger = StrangerAs(old);
  if (stranger < 0) return 3;
  if (stranger == 0) return Fail("pid " + std::to_string(old) + " could not be had again");
  if (!Eventually([&] { return StateAndGroup(stranger).second == stranger && Comm(stranger) == "sleep"; })) {
    return Fail("the stranger never led its group");
  }

  // What either says is not the point: whether the stranger lives on.
  (void)(mode == "tree" ? child->KillTree() : child->Kill());

  // A SIGKILL sent above ends the stranger whatever comes after it; otherwise this SIGTERM does.
  ::kill(stranger, SIGTERM);
  int status = 0;
  if (::waitpid(stranger, &status, 0) != stranger || !WIFSIGNALED(status)) return Fail("the stranger did not end");
  std::printf("%s\n", WTERMSIG(status) == SIGKILL ? "stranger killed" : "stranger survived");
  (void)child->Wait();
  return 0;
}
