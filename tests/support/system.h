// Small looks at the operating system that several tests need.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc::testing {

// Whether this build runs under AddressSanitizer (the checking build of scripts/test).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// How many times looser a bound on resident memory is in this build. Under AddressSanitizer every
// block carries redzones and freed blocks wait in a quarantine before they are reused, so a
// stream of short-lived buffers raises the resident size more than it does in the optimised
// build; what such a test shows (memory bounded, not growing with the input) holds in both.
inline constexpr int64_t kResidentSlack = kSanitized ? 4 : 1;

// The bytes of the heap's live blocks under AddressSanitizer, as its allocator counts them; -1 in
// other builds. A bound on the memory a path holds is better read here than from the resident
// size in that build, which also counts the freed blocks waiting in the quarantine, the redzones
// and the shadow pages, and moves with the host's timing by far more than the path's buffers.
int64_t SanitizerHeapBytes();

// The threads of this process now (its "Threads:" in /proc/self/status); -1 when unreadable.
int ThreadsOfTheProcess();
// The memory mappings of this process now (the lines of /proc/self/maps); -1 when unreadable. The
// kernel refuses a mapping beyond vm.max_map_count, and a thread's stack and guard are two.
int MappingsOfTheProcess();

// The same for a bound on elapsed time that must hold on a busy machine: unoptimised code with
// the checks compiled in runs several times slower.
inline constexpr int kTimeSlack = kSanitized ? 3 : 1;

// The limit of a wait for what must come but whose time is not what the test shows: a child
// process's start, the next run of a periodic step, a server's reply while other tests crowd the
// machine. Such a wait returns as soon as its condition holds, so a long limit costs a passing run
// nothing, and a case ends on it only when the awaited thing never comes. Where time is the point
// (served at once, replaced within a lock's lifetime), the bound stays its own and is measured
// against the alternative it rules out.
inline constexpr std::chrono::seconds kPatience{60};

// Whether cond holds, looked at until it does or `limit` has passed: the wait for what must come
// (see kPatience). The first looks are `poll` apart; each miss lengthens the pause by a quarter, up
// to 25 ms (or `poll`, when longer), so a wait of minutes does not ask its database or its peer
// hundreds of times a second, and a condition met is seen within a quarter of the wait so far.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// Sleeps, when less than `room` seconds are left of the current 30-s TOTP window, until the next
// window begins. A test that sends a code of the step before or of the current one then has
// that long before the server's clock moves two steps past it (codes one step away count, two do
// not), however slowly a loaded machine answers.
void WaitForTotpWindowRoom(int room = 10);

// Whether pid is a live process (a zombie counts as ended), read from /proc.
bool ProcessAlive(pid_t pid);
// ProcessAlive of the process id a file holds; false when the file holds none.
bool ProcessAliveFromFile(const std::string& pid_file);
// Whether every thread of the process has stopped: a SIGSTOP takes effect a moment after it is
// sent, and a thread running meanwhile can still answer what reached it.
bool AllThreadsStopped(pid_t pid);

// Runs a shell command line; its exit status (as pclose gives it) and standard output.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult RunShell(const std::string& command);
// `promtool check metrics` on an exposition text: its exit status (0 clean, 3 lint remarks only)
// and what it printed.
ShellResult PromtoolCheck(const std::string& text);

// A TCP socket listening on 127.0.0.1 on a free port (for fake peers): the descriptor and port.
std::pair<int, int> ListenLoopback();
// A loopback port that refuses connections for as long as the returned socket stays open (bound,
// never listening, so no other socket can take the port meanwhile): (fd, port).
std::pair<int, int> RefusingLoopbackPort();
// A loopback TCP port for a server the test starts on it. Under scripts/test (ZC_PORT_BASE and
// ZC_STATE set) it comes from the run's own range, offsets 700-998, which the kernel never hands
// out for port 0 or outgoing connections, and stays this process's own until it ends (a lock
// under $ZC_STATE/ports), so tests running side by side never pick the same one. Elsewhere: a
// port the kernel found free a moment ago (also once the run's range is all held).
int FreeLoopbackPort();
// Moves the ports of an environment file's settings at once: every value that is a bare port of
// `moves`, and every "127.0.0.1:<port>" of one, names its new port. All at once, since a new port
// may be another setting's old one (the run's range holds the fixed ports scripts/dev-env writes):
// moved one after the other, the second move would carry the first one's setting along.
void MovePorts(std::map<std::string, std::string>& vars, const std::map<int, int>& moves);
// Whether this process holds a socket listening on 127.0.0.1:port (or on any address at that
// port), read from /proc: tells a server started in the test from another program that took
// a free port first.
bool ListensInThisProcess(int port);
// Whether a connection to 127.0.0.1:port is accepted now (by whichever program listens there).
bool AcceptsOnLoopback(int port);
// The whole text of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// A setting of the process's environment for the life of the value.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const std::string& value) : key_(key) { ::setenv(key, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(key_); }

 private:
  const char* key_;
};

// A directory of the test's own under the system's temporary directory (its name and the
// process id), empty at the start and removed with everything in it when the value goes. Declared
// before the programs that write into it, it outlives them: removed while a program still wrote
// there, it could fail with "Directory not empty".
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  operator const std::string&() const { return path_; }

 private:
  std::string path_;
};

// Starts a server for a test: argv[0] found on PATH, its standard streams on /dev/null (the
// server of an aborted test, which runs no destructor, would hold ctest waiting on its output
// pipe). No death signal: it would come when the thread that started the server ends, and tests
// restart servers from threads. The child's pid, or -1.
pid_t SpawnServer(const std::vector<std::string>& argv);
// Waits until the server started as pid has written marker to its log and takes connections on
// 127.0.0.1:port (true). False when it exited first (reaped) or did neither within limit (then
// it is killed and reaped).
bool WaitForServer(pid_t pid, const std::string& log, std::string_view marker, int port,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// A program run as a child process, its standard output read line by line; killed (SIGKILL)
// when the object goes, unless it has ended before.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's next line of standard output ("" at its end).
  std::string ReadLine();
  // Sends sig to the child.
  void Signal(int sig);
  // Waits for the child to end; its status as waitpid gives it.
  int Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// The process's descriptors used up on purpose for as long as the object lives: the soft limit
// (RLIMIT_NOFILE) lowered to a few above what the process holds, and every number still free
// under it taken by a copy of one descriptor (all but `spare` of them); both given back at its
// end. Sanitizer runtimes need descriptors for some of their first checks of a type: run the code
// once before, so that what it checks is known. Even so, the undefined-behaviour checker's type
// cache may miss again (two types whose entries collide, by where the libraries were loaded) and
// its check then opens a pipe: code that must run in a process out of descriptors is best run
// with two spare and checked to have taken none of them (Left).
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int spare = 0);
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  // Whether no descriptor can be had now.
  static bool NoneLeft();
  // How many descriptors can be had now (each taken and given back).
  static int Left();

 private:
  uint64_t saved_cur_ = 0;
  std::vector<int> fds_;
};

}  // namespace zc::testing
