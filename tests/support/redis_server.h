// A redis-server of a test process's own, on a free loopback port, storing nothing: for tests
// that start whole programs whose Redis keys are fixed (the tunnel registry's connection records,
// the rate limiter's buckets, the job runner's locks), which other test processes on the shared
// server of scripts/test would read and write too.
#pragma once

#include <string>

namespace zc::testing {

class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it; false when it did not come up.
  bool Start();
  // Ends the process and waits for it.
  void Stop();
  // "127.0.0.1:<port>".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string log_;
};

// The port of a redis-server of this test process's own, started on first use (a failed start
// fails the test and gives 0) and stopped when the process exits.
int OwnRedisPort();

}  // namespace zc::testing
