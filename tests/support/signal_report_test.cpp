// A test process ended by another's termination signal names the sender first, and still ends by
// that signal (ctest reports it as before).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Forks a child for each signal, which inherits the handler installed at start-up, then signals it
// and reads what it wrote on standard error. The child writes a byte to a second pipe once its
// standard error is redirected, so the signal cannot come before its report has somewhere to go.
TEST(TestFrame, ATerminationFromOutsideNamesItsSenderAndStillEnds) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    int out[2], ready[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], 2);
      ::close(out[0]);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(out[1]);
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    std::string said;
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    std::string me;
    // Only the first argument, up to its NUL: the report joins the arguments with spaces, so this
    // much must follow the pid.
    std::getline(std::ifstream("/proc/self/cmdline"), me, '\0');
    const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_NE(said.find("*** this test process got signal " + std::to_string(sig) + " (" + name + ") from pid " +
                        std::to_string(::getpid()) + ": " + me),
              std::string::npos)
        << said;
  }
}

}  // namespace
