// Helpers of the queue tests: a log sink that keeps lines, a nats-server of the test's own (for
// restarts and lame-duck mode), and a raw client connection for looking at the server's state.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/kept_lines.h"
#include "support/nats_server.h"

namespace zc::queue::testing {

using MemorySink = ::zc::testing::KeptLines;

// A logger at trace level writing into a fresh MemorySink.
struct CapturedLog {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  log::Logger logger{sink, log::Level::Trace};
};

// Polls cond every 20 ms until it holds or `limit` passes.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& cond);

// A nats-server of the test's own (for restarts and lame-duck mode).
using NatsServerProcess = zc::testing::NatsServer;

// A plain client connection to inspect streams and consumers.
class RawClient {
 public:
  explicit RawClient(const std::string& url);
  ~RawClient();
  bool ok() const { return js_ != nullptr; }
  jsCtx* js() { return js_; }
  natsConnection* nc() { return nc_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A TCP relay on loopback in front of a nats-server that can lose the server's publish
// acknowledgements on the way back (a network that drops an answer after the server acted).
class AckDroppingRelay {
 public:
  explicit AckDroppingRelay(int server_port);
  ~AckDroppingRelay();
  std::string URL() const;
  // The next n publish acknowledgements ({"stream":...} answers to a reply inbox) are dropped.
  void DropAcks(int n);
  // The next n answers to a stream's look-up (its settings and state) are dropped.
  void DropStreamInfo(int n);
  int Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A subject no other test uses: "test.<random>.<name>".
std::string UniqueSubject(const std::string& name);

}  // namespace zc::queue::testing
