// Linked into every test program: a termination signal from outside (SIGTERM, SIGINT, SIGHUP) ends
// the test as it would without this, but first names its sender on standard error, with the
// sender's command line. A test that another process ends prints nothing of its own, and the
// sender is otherwise never known (a pid that a test or script kept after its process ended may
// have been given to this one).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

void Put(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(const char* text) { Put(text, std::strlen(text)); }

// Decimal digits of value into out (at least 12 bytes), returned as a C string in it.
const char* Decimal(long value, char* out) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 22);
  int at = 0;
  if (negative) out[at++] = '-';
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
  return out;
}

void Report(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  char number[24];
  Put("\n*** this test process got signal ");
  Put(Decimal(sig, number));
  Put(" (");
  Put(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
  Put(")");
  if (info != nullptr && info->si_code <= 0) {
    // Sent by a process (kill, tgkill, sigqueue): its pid and, while it runs, its command line.
    Put(" from pid ");
    Put(Decimal(info->si_pid, number));
    char path[64] = "/proc/";
    std::strcat(path, Decimal(info->si_pid, number));
    std::strcat(path, "/cmdline");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char cmd[512];
      const ssize_t n = ::read(fd, cmd, sizeof cmd - 1);
      ::close(fd);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (cmd[i] == '\0') cmd[i] = ' ';
        }
        Put(": ");
        Put(cmd, static_cast<size_t>(n));
      }
    }
  }
  Put("\n");
  errno = saved;
  // The handler was reset on entry: the signal, pending until this returns, ends the process as
  // it would have.
  ::kill(::getpid(), sig);
}

const bool installed = [] {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now{};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;  // ignored, or taken
    struct sigaction act{};
    act.sa_sigaction = Report;
    act.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
  return true;
}();

}  // namespace
