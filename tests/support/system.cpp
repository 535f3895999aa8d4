/*
 * Gives tests their hold on real processes, ports and descriptors, through system calls and
 * Linux's /proc. A server test takes a port from FreeLoopbackPort, starts the program with
 * SpawnServer and hands the pid to WaitForServer, which reaps a child that does not come up.
 * ChildProcess instead owns its child and reads its standard output through a pipe. The port locks
 * last as long as the process, while DescriptorShortage changes the limit of the whole process
 * until it is destroyed.
 */
#include "support/system.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

// Present only when the sanitizer's runtime is linked in.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace zc::testing {

int64_t SanitizerHeapBytes() {
  // The weak symbol's address is null without the runtime, so it must be tested before the call;
  // -1 means that nothing was measured.
  if (!kSanitized || __sanitizer_get_current_allocated_bytes == nullptr) return -1;
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
}

int ThreadsOfTheProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

int MappingsOfTheProcess() {
  std::ifstream in("/proc/self/maps");
  if (!in) return -1;
  int count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

// The pid keeps processes that run at once apart. Within one process a name must not be used by
// two live objects, since the second would empty the first one's folder.
ScratchDir::ScratchDir(const std::string& name)
    : path_((std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string()) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WaitForTotpWindowRoom(int room) {
  const std::time_t now = std::time(nullptr);
  // Between 1 and 30 seconds are left. With now % 30 = 25 that is 5: a room of 10 sleeps those 5
  // seconds into the next window, a room of 5 returns at once.
  const int left = 30 - static_cast<int>(now % 30);
  if (left < room) std::this_thread::sleep_for(std::chrono::seconds(left));
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program's name stands in parentheses and may itself hold spaces or ')', so the state
  // letter is looked for after the last one. A zombie (Z) has ended and only waits to be reaped,
  // so it counts as not alive.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool ProcessAliveFromFile(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  return (in >> pid) && ProcessAlive(pid);
}

// True only when each thread listed is stopped (T) or held by a tracer (t). A process that is gone
// lists no thread, and a thread that ends before its file is read leaves no text: both give false.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

namespace {

// A TCP socket bound to a free loopback port: (fd, port).
std::pair<int, int> BindLoopback(bool reuseAddr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuseAddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

}  // namespace

std::pair<int, int> ListenLoopback() {
  auto bound = BindLoopback(true);
  ::listen(bound.first, 16);
  return bound;
}

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) r.out.append(buf, n);
  // This is a wait status, not an exit code: a command that exits with 3 gives 768 here.
  r.status = ::pclose(f);
  return r;
}

ShellResult PromtoolCheck(const std::string& text) {
  char path[] = "/tmp/zc-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // A file written only in part is not checked, as the verdict would be about another text.
  ShellResult r = whole ? RunShell(std::string("promtool check metrics < ") + path + " 2>&1") : ShellResult{};
  ::unlink(path);
  if (r.status >= 0) r.status = WEXITSTATUS(r.status);
  return r;
}

// Bound but never listening, so connections are refused while the caller keeps the descriptor
// open. Without SO_REUSEADDR on this socket, a server that sets it still cannot bind the port
// meanwhile.
std::pair<int, int> RefusingLoopbackPort() { return BindLoopback(false); }

namespace {

// Whether a server could bind 127.0.0.1:port now (with SO_REUSEADDR, as servers do).
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Gives a port that this process holds by a file lock, or 0 when the run's range is not configured
// or has none free. The ports run from base + 700 to base + 998.
int PortOfTheRun() {
  const char* base_text = std::getenv("ZC_PORT_BASE");
  const char* state = std::getenv("ZC_STATE");
  if (base_text == nullptr || state == nullptr || *state == '\0') return 0;
  const int base = std::atoi(base_text);
  constexpr int kFirst = 700, kCount = 299;
  if (base <= 0 || base + kFirst + kCount > 65535) return 0;
  static std::mutex mu;
  static std::vector<int> held;  // lock descriptors, kept open for the life of the process
  std::lock_guard lock(mu);
  const std::filesystem::path dir = std::filesystem::path(state) / "ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Processes start at different places to seldom meet on a lock. With base 20000 and pid 1000,
  // 1000 % 299 = 103, so 20803 is tried first; after 20998 the search wraps to 20700.
  const int start = static_cast<int>(::getpid() % kCount);
  for (int i = 0; i < kCount; ++i) {
    const int port = base + kFirst + (start + i) % kCount;
    const std::string path = (dir / std::to_string(port)).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    // The lock comes before the probe, so two processes never probe the same port at once. A flock
    // belongs to the open file, so a later call in this same process also fails on a port it
    // already holds and moves on. Bindable then passes over ports used by programs that take no
    // lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  return 0;
}

}  // namespace

int FreeLoopbackPort() {
  // The run's port comes first because its lock outlasts this call; the fallback's port is merely
  // one that was free a moment ago.
  if (int port = PortOfTheRun(); port != 0) return port;
  auto [fd, port] = ListenLoopback();
  ::close(fd);
  return port;
}

void MovePorts(std::map<std::string, std::string>& vars, const std::map<int, int>& moves) {
  auto moved = [&](std::string_view digits) -> std::optional<std::string> {
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // No digits, or a number too large for an int, is no port: the text stays as it was.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    auto it = moves.find(port);
    if (it == moves.end()) return std::nullopt;
    return std::to_string(it->second);
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::string_view kHost = "127.0.0.1:";
  for (auto& [key, value] : vars) {
    if (!value.empty() && std::all_of(value.begin(), value.end(), is_digit)) {
      if (auto to = moved(value)) value = *to;
      continue;
    }
    // The result is built apart and never searched again, so moves that swap two ports work.
    std::string out;
    size_t at = 0;
    for (size_t found; (found = value.find(kHost, at)) != std::string::npos;) {
      size_t end = found + kHost.size();
      while (end < value.size() && is_digit(value[end])) ++end;
      out.append(value, at, found + kHost.size() - at);
      const std::string_view digits(value.data() + found + kHost.size(), end - found - kHost.size());
      if (auto to = moved(digits)) {
        out += *to;
      } else {
        out.append(digits);
      }
      at = end;
    }
    out.append(value, at, std::string::npos);
    value = std::move(out);
  }
}

bool AcceptsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes connections for a listening socket, so success does not show that the
  // server answers.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t SpawnServer(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers lead into argv's own strings and are gathered before the fork, so that the child,
  // which may come from a process with several threads, need not allocate memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server's output is dropped, so what WaitForServer looks for must come from a log file
    // that the server writes itself.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// When a started server fails here, no child is left: it was reaped on ending by itself, or is
// killed and reaped at the limit. The caller must not signal that pid afterwards.
bool WaitForServer(pid_t pid, const std::string& log, std::string_view marker, int port,
                   std::chrono::milliseconds limit) {
  if (pid <= 0) return false;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    // A log that does not exist yet reads as empty, so the wait just goes on.
    if (ReadWholeFile(log).find(marker) != std::string::npos && AcceptsOnLoopback(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGCONT);  // a frozen server must run to end
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

bool ListensInThisProcess(int port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode", addresses as hex "IP:PORT" in
  // host order; state 0A is LISTEN.
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char want[8];
  // Port 8080 gives ":1F90", always five characters, which the cut of the address below relies on.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A" || !local.ends_with(want)) continue;
    const std::string ip = local.substr(0, local.size() - 5);
    if (ip == "0100007F" || ip == "00000000") inodes.insert(inode);
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // The table covers other processes too, so the socket must also be among this one's descriptors.
  // Their links read "socket:[123]": 8 characters before the inode and 1 after it, hence the 9.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  // dup2 clears close-on-exec on the child's standard output alone. Programs started elsewhere do
  // not inherit the write end, which would keep ReadLine from seeing the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
  // A constructor that throws gets no destructor call, so the read end is closed by hand.
  if (pid_ < 0) {
    ::close(out_);
    throw std::runtime_error("fork");
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Blocks until a whole line or the end of the output. For "a\nb" it gives "a", then "b", then
// empty strings, so an empty line and the end look alike.
std::string ChildProcess::ReadLine() {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n = ::read(out_, buf, sizeof(buf));
    if (n <= 0) {
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait() {
  int status = 0;
  // Once reaped, the pid may be given to another process; -1 keeps Signal and the destructor off
  // it. A further call returns 0.
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::chrono::microseconds longest = std::max<std::chrono::microseconds>(poll, std::chrono::milliseconds(25));
  std::chrono::microseconds pause = poll;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(pause);
    // Pauses grow by a quarter: from 1 ms to 1.25 ms, then 1.562 ms, up to 25 ms. A poll above 25
    // ms stays constant. The condition is tested before the clock, so one that holds after the
    // last pause still counts.
    pause = std::min(longest, pause + pause / 4);
  }
  return true;
}

DescriptorShortage::DescriptorShortage(int spare) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  saved_cur_ = lim.rlim_cur;
  rlim_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  // Lowering the soft limit leaves few descriptors to take: with 10 counted, new ones must be
  // numbered below 18. The hard limit is untouched, so the destructor can raise the soft one
  // again.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, open + 8);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (first < 0) return;
  fds_.push_back(first);
  for (int fd; (fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0)) >= 0;) fds_.push_back(fd);
  // Gives back up to spare descriptors, so that exactly those can still be opened.
  for (; spare > 0 && !fds_.empty(); --spare) {
    ::close(fds_.back());
    fds_.pop_back();
  }
}

DescriptorShortage::~DescriptorShortage() {
  for (int fd : fds_) ::close(fd);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(saved_cur_);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

int DescriptorShortage::Left() {
  std::vector<int> taken;
  // Counts by taking every free descriptor for a moment, so another thread that opens one
  // meanwhile would fail.
  for (int fd; (fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
  for (int fd : taken) ::close(fd);
  return static_cast<int>(taken.size());
}

bool DescriptorShortage::NoneLeft() {
  int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  // EMFILE tells a full table from other failures, such as descriptor 2 being closed.
  return fd < 0 && errno == EMFILE;
}

}  // namespace zc::testing
