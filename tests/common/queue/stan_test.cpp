// The Streaming carrier without a streaming server (none is packaged here): settings, names,
// validation and how a failed connection is reported.
#include <gtest/gtest.h>

#include "common/queue/queue.h"
#include "common/queue/stan.h"
#include "support/servers.h"
#include "test_support.h"

namespace zc::queue::stan {
namespace {

TEST(StanQueue, NamesClientAndDurable) {
  EXPECT_EQ(ClientID("configSync", "host1"), "configSync-host1");
  EXPECT_EQ(DurableName("configSync", "reroz.domain.wentonline"), "configSync-reroz.domain.wentonline");
}

TEST(StanQueue, SubscriptionSettings) {
  struct Case {
    int64_t batch;
    int64_t policy;
    int64_t wantInflight;
    bool wantAll;
  };
  const std::vector<Case> cases = {{0, 0, 1, false}, {20, 1, 20, true}, {3, 2, 3, false}, {1, -1, 1, false}};
  for (const auto& c : cases) {
    model::ListenEventParams p;
    p.EventsBatchSizeCount = c.batch;
    p.EventsDeliverPolicy = static_cast<model::EventsDeliverPolicy>(c.policy);
    auto s = GetSubscribeOptions(p, "svc-a.b");
    EXPECT_EQ(s.maxInflight, c.wantInflight);
    EXPECT_EQ(p.EventsBatchSizeCount, c.wantInflight);  // the default is written back
    EXPECT_EQ(s.deliverAllAvailable, c.wantAll) << c.policy;
    EXPECT_EQ(s.ackWait, std::chrono::seconds(1200));
    EXPECT_EQ(s.durableName, "svc-a.b");
    EXPECT_TRUE(s.manualAck);  // acknowledged only after the handler succeeded
  }
}

TEST(StanQueue, ValidatesItsSettings) {
  NewSTANQueueParams p;
  p.StanURL = "nats://127.0.0.1:1";
  auto q = NewSTANQueueV2(p);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "failed validate params: serviceName is required");
  p.ServiceName = "svc";
  p.StanURL.clear();
  q = NewSTANQueueV2(p);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "failed validate params: stanURL is required");
}

TEST(StanQueue, ReportsAFailedConnection) {
  // A NATS server without the streaming service answers nobody on the discovery subject.
  testing::CapturedLog log;
  for (const std::string& url : {std::string("nats://127.0.0.1:1"), zc::testing::NatsURL()}) {
    NewSTANQueueParams p;
    p.Logger = log.logger;
    p.ServiceName = "svc";
    p.Hostname = "h";
    p.StanURL = url;
    auto q = NewSTANQueueV2(p);
    ASSERT_FALSE(q.has_value()) << url;
    EXPECT_TRUE(q.error().Message().starts_with("failed connect to stan: ")) << q.error().Message();
  }
}

TEST(StanQueue, ChosenWhenNoFirstJetStreamServer) {
  testing::CapturedLog log;
  struct Case {
    std::vector<std::string> js;
    bool jetstream;
  };
  const std::string url = zc::testing::NatsURL();
  for (const auto& c : std::vector<Case>{{{}, false}, {{"", url}, false}, {{url}, true}}) {
    NewQueueParams p;
    p.Logger = log.logger;
    p.ServiceName = "svc";
    p.JetStreamURLs = c.js;
    EXPECT_EQ(IsJetStreamEnabled(p), c.jetstream);
    auto q = NewQueueV2(p);
    if (c.jetstream) {
      ASSERT_TRUE(q.has_value()) << q.error().Message();
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error().Message(), "failed init queue: failed validate params: stanURL is required");
    }
  }
}

}  // namespace
}  // namespace zc::queue::stan
