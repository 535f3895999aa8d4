// A PostgreSQL server of the test's own (a cluster made with initdb in the run's state folder),
// for tests that stop the server or change it in ways the shared one must not see.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::testing {

class PrivatePostgres {
 public:
  // Makes and starts the cluster on a free loopback port; a failure is recorded as a test
  // failure and URL() is then empty.
  PrivatePostgres();
  // Lets it go on if stopped, stops it and removes its folder.
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // "postgres://postgres@127.0.0.1:<port>/postgres?sslmode=disable" plus extra query options.
  std::string URL(const std::string& options = "") const;

  // Freezes every process of the server (SIGSTOP): connections stay open and nothing answers.
  void Stop();
  // Lets them go on (SIGCONT).
  void Continue();

  // Stops the server as an administrator would ("fast": its sessions end with an error) and
  // waits until it has stopped.
  void ShutDown();
  // Kills every process of the server (SIGKILL) and waits until they are gone.
  void Kill();
  // Starts it again on the same port after ShutDown or Kill (recovering after a kill), and waits
  // until it takes sessions.
  void Start();

  // pg_ctl restart -m fast: every session is ended by the server (57P01) and the server starts
  // again on the same port; returns once it takes connections. False (and a test failure) when
  // it does not come back. With mode "immediate" the server quits at once, its sessions cut
  // (57P02 or a closed socket), and recovers as after a crash when it starts.
  bool Restart(const char* mode = "fast");
  // kill -9 of the postmaster alone, as a crash would: its sessions end on their own once they
  // notice; waits until every one has, then starts the server again and waits until it takes
  // connections.
  bool KillAndStart();

 private:
  std::vector<pid_t> Processes() const;
  bool Run(const std::string& cmd) const;
  std::string AsPostgres() const;
  std::string dir_;
  int port_ = 0;
  bool started_ = false;
  std::vector<pid_t> stopped_;
};

// Takes the server through each kind of restart an operator or a crash gives it, calling `serves`
// with the phase's name after each: a fast and an immediate restart, a killed postmaster, then a
// shut-down (`away` is called while it is down) and a start again.
void ThroughEachRestart(PrivatePostgres& pg, const std::function<void(std::string_view)>& serves,
                        const std::function<void(std::string_view)>& away);

}  // namespace zc::testing
