// What a nats-server's stream holds for one subject, read from its start as a new consumer of
// another program would: for tests that count how often a message reached the stream (kept
// announcements sent again once the server is back must be there once each).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/queue/queue.h"
#include "common/xid.h"
#include "support/system.h"

namespace zc::testing {

// The payloads of every message of subject on the server at url, in the stream's order: read until
// at least `at_least` have come (or kPatience has passed), then for half a second more, so that a
// copy too many is counted too.
inline std::vector<std::string> StreamBodies(const std::string& url, std::string_view subject, size_t at_least) {
  using namespace std::chrono_literals;
  queue::NewQueueParams p;
  p.ServiceName = "stream-reader-" + RandomID();
  p.Logger = log::Logger(log::StderrSink(), log::Level::Error);
  p.JetStreamURLs = {url};
  auto reader = queue::NewQueueV2(std::move(p));
  EXPECT_TRUE(reader) << reader.error().Message();
  if (!reader) return {};
  std::mutex mu;
  std::vector<std::string> seen;
  queue::model::ListenEventParams lp;
  lp.EventsDeliverPolicy = queue::model::DeliverAllPolicy;
  EXPECT_FALSE((*reader)->ListenEvent(Context(), subject, &lp, [&](const Context&, std::string_view body) {
    std::lock_guard lock(mu);
    seen.emplace_back(body);
    return Error();
  }));
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  (void)Eventually([&] { return count() >= at_least; }, kPatience, 10ms);
  std::this_thread::sleep_for(500ms);
  (*reader)->StopListening();
  std::lock_guard lock(mu);
  return seen;
}

}  // namespace zc::testing
