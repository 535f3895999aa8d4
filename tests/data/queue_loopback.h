// The queue settings of zarnexdata's tests: the loopback nats-server with JetStream that the test
// script starts.
#pragma once

#include "data/queue/client.h"
#include "support/servers.h"

namespace zc::data::testing {

inline queue::Config LoopbackQueueConfig() {
  queue::Config c;
  c.HostName = "test.host";
  c.JetStreamURLs = {zc::testing::NatsURL()};
  return c;
}

}  // namespace zc::data::testing
