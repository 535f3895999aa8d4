// A nats-server with JetStream of a test's own, on a free loopback port, storing under a
// temporary folder: for tests that stop, kill or restart the server, and for tests whose subjects
// are fixed by other programs (the job runner's, the back end's queue reactions, zarnexdata's
// events), which other test processes on the shared server of scripts/test would publish to or
// consume from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zc::testing {

class NatsServer {
 public:
  NatsServer();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts (or starts again, on the same port and store); false when it did not come up.
  bool Start();
  // Caps JetStream's file store at bytes (0: no cap) from the next start on: a server whose store
  // is full refuses what it cannot store, as on a full disk.
  void LimitFileStore(int64_t bytes) { max_file_store_ = bytes; }
  // Ends the process (SIGTERM) and waits for it.
  void Stop();
  // Empties JetStream's store of a stopped server: the next start knows no stream or consumer,
  // as a server whose disk was lost or replaced.
  void WipeStore();
  // Ends the process at once (SIGKILL) and waits for it.
  void Kill();
  // Sends SIGUSR2: lame-duck mode.
  void EnterLameDuck();
  // Freezes the process (SIGSTOP), once all its threads have stopped: connections stay open and
  // nothing is answered.
  void Freeze();
  // Lets it go on (SIGCONT).
  void Thaw();
  // The client URL ("nats://127.0.0.1:<port>").
  std::string URL() const;
  int Port() const { return port_; }
  // JetStream's store folder ("-sd").
  std::string StoreDir() const { return dir_ + "/js"; }

 private:
  void End(int signal);
  int port_ = 0;
  std::string dir_;
  int pid_ = -1;
  bool started_once_ = false;
  int64_t max_file_store_ = 0;
};

// A way the server goes away and comes back, for the tests of what is done while it is away.
struct NatsOutage {
  const char* how;
  std::function<void()> leave, back;
};

// Stopped and started again ("stopped"), then frozen and let go on ("frozen"). A start that fails
// fails the test.
std::vector<NatsOutage> StopAndFreeze(NatsServer& nats);

// The URL of a nats-server of this test process's own, started on first use (a failed start
// fails the test and gives an empty URL) and stopped when the process exits.
const std::string& OwnNatsURL();

}  // namespace zc::testing
