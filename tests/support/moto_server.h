// A moto_server (S3) of a test's own, which the test may kill, freeze and start again. It checks
// no signatures: any access key is taken. It keeps every object in memory. Started again after
// Kill it holds nothing (no buckets, no objects), as a store that lost its data.
#pragma once

#include <string>

namespace zc::testing {

class MotoServer {
 public:
  MotoServer();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // Starts (or starts again, on the same port); false when it did not come up.
  bool Start();
  // Ends the process at once (SIGKILL) and waits for it.
  void Kill();
  // Freezes the process (SIGSTOP): connections are still taken by the kernel, nothing answers.
  void Freeze();
  // Lets it go on (SIGCONT) and returns once it answers a request again (within a minute).
  void Thaw();
  // "127.0.0.1:<port>"
  std::string Endpoint() const;

 private:
  int port_ = 0;
  int pid_ = -1;
  bool started_once_ = false;
};

}  // namespace zc::testing
