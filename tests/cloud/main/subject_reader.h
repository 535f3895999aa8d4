// A reader of one queue subject on a nats-server, for the tests of the programs that announce on
// it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/queue/queue.h"
#include "support/nats_server.h"

namespace zc::cloud::main {

using namespace std::chrono_literals;

// A reader of one subject on the test nats-server, as the programs that consume it are.
class SubjectReader {
 public:
  // On the nats-server at url (the test process's own when empty).
  SubjectReader(const std::string& service, std::string_view subject, const std::string& url = "") {
    queue::NewQueueParams qp;
    qp.ServiceName = service;
    qp.Logger = log::Logger(log::StderrSink(), log::Level::Error);
    qp.JetStreamURLs = {url.empty() ? zc::testing::OwnNatsURL() : url};
    auto opened = queue::NewQueueV2(qp);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return;
    queue_ = std::move(*opened);
    queue::model::ListenEventParams lp;
    // Counted by their places in the stream: a message the server hands again, because the
    // acknowledgement of its first delivery never reached it (a server stopped or killed in
    // between), is one message, stored once, and is seen once.
    EXPECT_FALSE(queue_->ListenEventDeferred(subject, &lp, false, [this](std::string_view body, queue::Delivery& d) {
      auto msg = queue::UnwrapRawQueueMsg(body);
      if (!msg) return msg.error();
      std::lock_guard lock(mu_);
      const uint64_t at = d.StreamSequence();
      if (at == 0 || places_.insert(at).second) seen_.push_back(std::move(msg->eventJSON));
      return Error();
    }));
  }
  ~SubjectReader() { Stop(); }

  // Waits up to limit until the messages come that done looks for, reading on; whether they came.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(Seen()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done(Seen());
  }
  // Every message read so far.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits up to 10 s until the messages come that done looks for, then for settle, then stops
  // reading and gives every message read.
  std::vector<std::string> Collect(const std::function<bool(const std::vector<std::string>&)>& done,
                                   std::chrono::milliseconds settle = 0ms) {
    for (int i = 0; i < 1000 && !done(Seen()); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(settle);
    Stop();
    return Seen();
  }

 private:
  void Stop() {
    if (queue_) queue_->StopListening();
  }
  std::unique_ptr<queue::Queue> queue_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::unordered_set<uint64_t> places_;
};

}  // namespace zc::cloud::main
