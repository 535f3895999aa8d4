#include "common/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/system.h"

namespace zc::process {
namespace {

using namespace std::chrono_literals;

// Live (not zombie) processes of a process group, read from /proc.
int LiveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') n++;
  }
  return n;
}

Command Shell(std::string script) { return Command{"sh", {"-c", std::move(script)}, "", std::nullopt, true, true}; }

TEST(Process, ExitStatusAndCapturedOutput) {
  auto child = Start(Shell("echo out; echo 'err text' >&2; exit 3"));
  ASSERT_TRUE(child) << child.error().Message();
  ExitStatus st = (*child)->Wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(st.AsError().Message(), "exit status 3");
  EXPECT_EQ((*child)->Stdout(), "out\n");
  EXPECT_EQ((*child)->Stderr(), "err text\n");
}

// A child's output may go to a descriptor of the parent (a log file): a stream not captured is
// written there by the child itself, a captured one is copied there as it is read; a captured
// stream keeps only its last capture_limit bytes, however much the child writes.
TEST(Process, OutputToADescriptorAndABoundedCapture) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-process-out-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "child.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command cmd = Shell("echo to-out; i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; echo last >&2");
  cmd.capture_stdout = false;
  cmd.stdout_fd = fd;
  cmd.stderr_fd = fd;
  cmd.capture_limit = 100;
  auto child = Start(cmd);
  ::close(fd);  // the child and the reader hold their own
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_TRUE((*child)->Wait().Success());
  const std::string err = (*child)->Stderr();
  EXPECT_EQ(err.size(), 100u);
  EXPECT_TRUE(err.ends_with("line 1999\nlast\n")) << err;
  EXPECT_EQ((*child)->Stdout(), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  EXPECT_NE(file.find("to-out\n"), std::string::npos);
  EXPECT_NE(file.find("line 0\nline 1\n"), std::string::npos) << "the whole stream reached the file";
  EXPECT_NE(file.find("line 1999\nlast\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Process, StartFailuresAreErrors) {
  auto missing = Start(Command{"/nonexistent/dir/nginx"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/dir/nginx: no such file or directory");
  auto not_in_path = Start(Command{"no-such-program-zc"});
  ASSERT_FALSE(not_in_path);
  EXPECT_NE(not_in_path.error().Message().find("executable file not found"), std::string::npos);
  auto bad_dir = Start(Command{"true", {}, "/nonexistent/dir"});
  ASSERT_FALSE(bad_dir);
}

TEST(Process, ChildrenGetOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as some libraries do.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell lists its own descriptors (no pipeline: the shell would hold the pipe meanwhile).
  auto child = Start(Shell("if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo inherited; else echo clean; fi; "
                           "ls /proc/$$/fd"));
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_TRUE((*child)->Wait().Success());
  EXPECT_EQ((*child)->Stdout(), "clean\n0\n1\n2\n");
  ::close(leaky);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path();
  Command cmd = Shell("echo \"$ZC_X\"; pwd");
  cmd.env = std::vector<std::string>{"ZC_X=hello", "PATH=/usr/bin:/bin"};
  cmd.dir = dir.string();
  auto out = process::Run(Context(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "hello\n" + std::filesystem::canonical(dir).string() + "\n");
}

TEST(Process, KillTreeEndsWorkersToo) {
  // A parent with two workers, like nginx's master and worker processes.
  auto child = Start(Shell("sleep 60 & sleep 60 & echo started; wait"));
  ASSERT_TRUE(child);
  pid_t pgid = (*child)->Pid();
  for (int i = 0; i < 100 && (*child)->Stdout().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LiveInGroup(pgid), 3);
  EXPECT_FALSE((*child)->KillTree());
  ExitStatus st = (*child)->Wait();
  EXPECT_EQ(st.AsError().Message(), "signal: killed");
  for (int i = 0; i < 100 && LiveInGroup(pgid) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LiveInGroup(pgid), 0);  // no process of the group is left
  EXPECT_FALSE((*child)->KillTree());  // killing a gone group is not an error
}

TEST(Process, KillTreeEndsWorkersLeftByAnEndedLeader) {
  // The leader starts two workers and ends at once, as an nginx master that crashed would leave
  // its workers; its output is not captured, so it is reaped at once.
  auto child = Start(Command{"sh", {"-c", "sleep 60 & sleep 60 &"}});
  ASSERT_TRUE(child);
  pid_t pgid = (*child)->Pid();
  EXPECT_TRUE((*child)->Wait().Success());
  EXPECT_EQ(LiveInGroup(pgid), 2);
  EXPECT_FALSE((*child)->KillTree());
  EXPECT_TRUE(zc::testing::Eventually([&] { return LiveInGroup(pgid) == 0; })) << "a worker outlived the kill";
  EXPECT_FALSE((*child)->KillTree());  // killing a gone group is not an error
  EXPECT_EQ((*child)->Kill().Message(), "os: process already finished");
}

// Once a child has ended and been reaped, and its group is empty, its pid may go to a new process
// that leads a group of its own (a shell, a session): a kill of the old child must not reach it.
// The probe forces the pid's reuse in a pid namespace of its own.
TEST(Process, AKillOfAnEndedChildSparesTheProcessThatTookItsPid) {
  struct Case {
    const char* mode;
    const char* what;
  };
  for (const Case& c : {Case{"tree", "KillTree of a reaped child whose group is empty"},
                        Case{"alone", "Kill of a child reaped while its output is still held open"}}) {
    SCOPED_TRACE(c.what);
    Command cmd{"unshare",
                {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", ZC_REUSED_GROUP_PROBE, c.mode}};
    cmd.capture_stdout = cmd.capture_stderr = true;
    auto probe = Start(cmd);
    ASSERT_TRUE(probe) << probe.error().Message();
    ExitStatus st = (*probe)->Wait();
    const std::string err = (*probe)->Stderr();
    if (st.code == 3 || err.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "no pid namespace of our own here: " << err;
    }
    ASSERT_EQ(st.code, 0) << err.substr(0, 3000);
    EXPECT_EQ((*probe)->Stdout(), "stranger survived\n") << err.substr(0, 3000);
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err.substr(0, 3000);
  }
}

TEST(Process, ChildEndsWhenItsParentDiesHard) {
  // A parent that starts a child and is then killed with SIGKILL, as a crash or kill -9 would.
  for (int sig : {SIGKILL, SIGTERM, 0}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      Command cmd{"sleep", {"60"}};
      cmd.parent_death_signal = sig;
      auto child = Start(cmd);
      pid_t pid = child ? (*child)->Pid() : -1;
      (void)!::write(fds[1], &pid, sizeof pid);
      ::raise(SIGKILL);
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(parent, &status, 0);
    for (int i = 0; i < (sig != 0 ? 300 : 30) && zc::testing::ProcessAlive(child); ++i) std::this_thread::sleep_for(10ms);
    if (sig != 0) {
      EXPECT_FALSE(zc::testing::ProcessAlive(child)) << "the child outlived its killed parent";
    } else {
      EXPECT_TRUE(zc::testing::ProcessAlive(child)) << "without a signal the child is left alone";
      ::kill(child, SIGKILL);
    }
  }
}

TEST(Process, RunKillsWhenContextEnds) {
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto out = process::Run(ctx, Shell("sleep 30"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, ExecutablePathIsAbsolute) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::filesystem::path(*p).is_absolute());
  EXPECT_NE(p->find("process_test"), std::string::npos);
}

// A supervisor that is still stopping on another thread when the process exits finds its registry
// in place (the program's service stop may run beside the exit of main).
TEST(Supervisor, AStopThatOutlastsMainEndsCleanly) {
  Command c;
  c.path = ZC_EXIT_STOP_PROBE;
  c.capture_stdout = c.capture_stderr = true;
  auto probe = Start(c);
  ASSERT_TRUE(probe) << probe.error().Message();
  auto st = (*probe)->Wait();
  EXPECT_EQ(st.code, 0) << (*probe)->Stderr().substr(0, 3000);
  EXPECT_EQ((*probe)->Stderr().find("AddressSanitizer"), std::string::npos) << (*probe)->Stderr().substr(0, 3000);
}

}  // namespace
}  // namespace zc::process
