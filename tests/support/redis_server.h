// A redis-server of a test process's own, on a free loopback port, storing nothing: for tests
// that start whole programs whose Redis keys are fixed (the tunnel registry's connection records,
// the rate limiter's buckets, the job runner's locks), which other test processes on the shared
// server of scripts/test would read and write too.
#pragma once

#include <string>
#include <vector>

namespace zc::testing {

class RedisServer {
 public:
  // keepData: the server writes each change to an append-only file in a folder of its own before
  // it answers, so that one started again after Stop (even a SIGKILL) finds every acknowledged
  // write; otherwise it stores nothing and starts again empty.
  explicit RedisServer(bool keepData = false) : keep_data_(keepData) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Arguments added to each start (a replica's "--replicaof", "127.0.0.1", "<port>").
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }

  // Starts it; false when it did not come up.
  bool Start();
  // Ends the process with SIGKILL and waits for it.
  void Stop();
  // Starts it again, on the port it had (after Stop); false when it did not come up. With
  // loadDelayMicros (keepData) it reads its file back that many microseconds a key, and is given
  // back while it still loads (answering LOADING) rather than once it is ready.
  bool Restart(int loadDelayMicros = 0);
  // Stops the process (SIGSTOP): it accepts connections (the kernel does) but answers nothing
  // until Resume.
  void Pause();
  void Resume();
  // "127.0.0.1:<port>".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  // Forks the server on port_; true once its own log says it listens (or loads, with a delay).
  bool Launch(int loadDelayMicros = 0);

  bool keep_data_ = false;
  std::vector<std::string> args_;
  bool paused_ = false;
  int port_ = 0;
  int pid_ = -1;
  std::string log_;
  std::string dir_;  // its working folder (the append-only file's, with keepData)
};

// A master and its replica of the test's own, watched by three Sentinels of its own under
// kMasterName (quorum two, a master unanswering for two seconds is down): for tests that kill the
// master under a running program. Everything is killed with the set.
class SentinelSet {
 public:
  static constexpr const char* kMasterName = "zcoutage";
  SentinelSet() = default;
  ~SentinelSet();
  SentinelSet(const SentinelSet&) = delete;
  SentinelSet& operator=(const SentinelSet&) = delete;

  // Starts the servers, then the Sentinels once each of them watches the master; false when one
  // did not come up.
  bool Start();
  // "127.0.0.1:<port>" of each Sentinel.
  std::vector<std::string> SentinelAddrs() const;
  // The two servers: the first is the master at the start.
  RedisServer& Server(int i) { return servers_[i]; }
  // The one of the two that listens on port (nullptr when neither does).
  RedisServer* ServerOn(int port);
  // Stops Sentinel i (SIGSTOP): the kernel keeps its connections open and takes new ones, and it
  // answers nothing until ResumeSentinel.
  void PauseSentinel(int i);
  void ResumeSentinel(int i);

 private:
  RedisServer servers_[2];
  std::vector<int> ports_;
  std::vector<int> pids_;
  std::string dir_;
};

// The port of a redis-server of this test process's own, started on first use (a failed start
// fails the test and gives 0) and stopped when the process exits.
int OwnRedisPort();

}  // namespace zc::testing
