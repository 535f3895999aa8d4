// A nats-server with JetStream of a test's own, on a free loopback port in a folder of its own:
// for tests whose subjects are fixed by other programs (the job runner's, the uploader's), which
// other test processes on the shared server of scripts/test would publish to or consume from.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace zc::process {
class Child;
}

namespace zc::testing {

class NatsServer {
 public:
  NatsServer();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // The client URL ("nats://127.0.0.1:<port>"); empty when the server did not come up (the
  // constructor has then failed the test).
  const std::string& URL() const { return url_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<process::Child> child_;
  std::string url_;
};

// The URL of a nats-server of this test process's own, started on first use and stopped when the
// process exits.
const std::string& OwnNatsURL();

}  // namespace zc::testing
