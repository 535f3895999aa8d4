// JetStream carrier: names, stream settings and construction errors.
#include <gtest/gtest.h>

#include "common/queue/jetstream.h"
#include "common/queue/queue.h"
#include "test_support.h"

namespace zc::queue::jetstream {
namespace {

TEST(JetStreamNaming, StreamsAndConsumers) {
  struct Case {
    std::string subject, streamSubject, stream, consumer;
  };
  const std::vector<Case> cases = {
      {"reroz.domain.wentonline", "VMS_REROZ_EVENTSreroz.domain.wentonline", "VMS_REROZ_EVENTSrerozdomainwentonline",
       "configSync-rerozdomainwentonline"},
      {"reroz.user.create", "VMS_REROZ_EVENTSreroz.user.create", "VMS_REROZ_EVENTSrerozusercreate",
       "configSync-rerozusercreate"},
      {"zd.*.alerts.>", "VMS_REROZ_EVENTSzd.*.alerts.>", "VMS_REROZ_EVENTSzdalerts", "configSync-zd*alerts>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamSubject(c.subject), c.streamSubject);
    EXPECT_EQ(PurifyStreamName(c.streamSubject), c.stream);
    EXPECT_EQ(ConsumerBaseName("configSync", c.subject), c.consumer);
  }
}

TEST(JetStreamNaming, StreamSettings) {
  auto s = StreamSettingsFor("reroz.user.create", false);
  EXPECT_EQ(s.name, "VMS_REROZ_EVENTSrerozusercreate");
  EXPECT_EQ(s.subject, "VMS_REROZ_EVENTSreroz.user.create");
  EXPECT_EQ(s.maxAge, std::chrono::hours(3));
  EXPECT_EQ(s.maxMsgSize, 10485760);
  EXPECT_EQ(s.replicas, 0);
  EXPECT_EQ(StreamSettingsFor("a", true).replicas, 3);
}

TEST(JetStreamQueue, ValidatesItsSettings) {
  NewJetStreamParams p;
  p.Logger = log::Logger(std::make_shared<testing::MemorySink>(), log::Level::Trace);
  auto q = NewJetStreamQueueV2(p);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "failed validate params: serviceName is required");
  p.ServiceName = "svc";
  q = NewJetStreamQueueV2(p);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "failed validate params: jestStreamServers is required");

  p.JestStreamServers = {"nats://127.0.0.1:1"};
  q = NewJetStreamQueueV2(p);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Message().starts_with("failed connect to NATS server v2, with error: ")) << q.error().Message();

  NewQueueParams qp;
  qp.ServiceName = "svc";
  qp.Logger = p.Logger;
  qp.JetStreamURLs = {"nats://127.0.0.1:1"};
  auto queue = NewQueueV2(qp);
  ASSERT_FALSE(queue.has_value());
  EXPECT_TRUE(queue.error().Message().starts_with("failed init queue: failed connect to NATS server v2")) << queue.error().Message();
}

TEST(JetStreamQueue, ServerURLsAreLoggedWithoutTheirPasswords) {
  // Both carriers log their servers at start; a password in a URL, and a token (a user with no
  // password, which the server takes as its token), are written as "xxxxx".
  for (bool jetstream : {true, false}) {
    SCOPED_TRACE(jetstream ? "JetStream" : "NATS Streaming");
    testing::CapturedLog log;
    NewQueueParams qp;
    qp.ServiceName = "svc";
    qp.Logger = log.logger;
    if (jetstream) {
      qp.JetStreamURLs = {"nats://queue:s3cr3t@127.0.0.1:1", "nats://127.0.0.1:2", "nats://t0ken-s3cr3t@127.0.0.1:3"};
    } else {
      qp.StanURL = "nats://queue:s3cr3t@127.0.0.1:1";
      qp.StanClusterID = "c";
    }
    ASSERT_FALSE(NewQueueV2(qp).has_value());
    auto lines = log.sink->Lines();
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
    const std::string want = jetstream ? R"("jetStreamUrls":["nats://queue:xxxxx@127.0.0.1:1","nats://127.0.0.1:2","nats://xxxxx@127.0.0.1:3"])"
                                       : R"("stanUrl":"nats://queue:xxxxx@127.0.0.1:1")";
    EXPECT_NE(all.find(want), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace zc::queue::jetstream
