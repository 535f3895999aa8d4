// The tunnel server's announcements and what it hears, on a nats-server of the test's own: the
// three subjects' messages as other programs receive them, byte for byte, and policy changes
// reaching every tunnel server instance.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "cloud/zarnexrp/server/queue.h"
#include "common/context.h"
#include "common/queue/queue.h"
#include "support/kept_lines.h"
#include "support/nats_server.h"

namespace zc::zrp::server {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<queue::Queue> NewTestQueue(const std::string& host, const std::string& url = "") {
  queue::NewQueueParams p;
  p.ServiceName = "zrpserver";
  p.Hostname = host;
  p.JetStreamURLs = {url.empty() ? ::zc::testing::OwnNatsURL() : url};
  auto q = queue::NewQueueV2(std::move(p));
  EXPECT_TRUE(q) << q.error().Message();
  return q ? std::shared_ptr<queue::Queue>(std::move(*q)) : nullptr;
}

// The queue's subjects on the NATS server carry the events' stream prefix.
std::string OnServer(const std::string& subject) { return "VMS_REROZ_EVENTS" + subject; }

// A plain NATS subscriber: the bodies exactly as published.
class RawSubscriber {
 public:
  explicit RawSubscriber(const std::string& subject) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, ::zc::testing::OwnNatsURL().c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, nc_, OnServer(subject).c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }
  ~RawSubscriber() {
    // The connection closes first: its reader may still be handing a message to the subscription.
    natsConnection_Destroy(nc_);
    natsSubscription_Destroy(sub_);
  }
  std::string Next() {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, 10000) != NATS_OK) return "";
    std::string body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return body;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

model::DomainInfoMsg Full() {
  model::DomainInfoMsg m;
  m.DomainID = "4711";
  m.VMSInfo = std::make_shared<model::VMSInfo>();
  m.VMSInfo->Version = {"Tolvane", "ZarnexNext", "4.5.0.0", "12"};
  m.VMSInfo->CurrentNode.Name = "node-\"1\"";
  m.AgentVersion = std::make_shared<model::AgentVersionInfo>();
  m.AgentVersion->Version = "2.3.4";
  return m;
}

// The time of a message, replaced by T; it must be UTC with at most six fraction digits.
std::string WithoutTime(std::string body, const std::string& key) {
  std::regex time("\"" + key + "\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,6})?Z)\"");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(body, m, time)) << body;
  return std::regex_replace(body, time, "\"" + key + "\":\"T\"");
}

TEST(QueueEvents, AnnouncementsAsOtherProgramsReceiveThem) {
  auto q = NewTestQueue("zrp-a");
  ASSERT_TRUE(q);
  auto svc = NewQueueService(q, log::Logger());
  RawSubscriber online("reroz.domain.wentonline"), node_online("reroz.domain.node.wentonline"),
      node_offline("reroz.domain.node.went.offline");
  const Context ctx = Context().WithValue("XRequestIDKey", std::string("req-1"));

  model::DomainInfoMsg bare;
  bare.DomainID = "-5";
  struct Case {
    std::string name;
    model::DomainInfoMsg msg;
    std::string online, node_online, node_offline;
  };
  const std::vector<Case> cases{
      {"with VMS and agent records", Full(),
       R"({"isWrappedData":true,"requestId":"req-1","payload":{"domainId":4711,"vmsVersionInfo":{"company_name":"Tolvane","product_name":"ZarnexNext","version":"4.5.0.0","revision_number":"12"},"started":"T","serverName":"node-\"1\""}})",
       R"({"isWrappedData":true,"requestId":"req-1","payload":{"domainId":4711,"nodeName":"node-\"1\"","zrpAgentVersion":"2.3.4"}})",
       R"({"isWrappedData":true,"requestId":"req-1","payload":{"domainId":4711,"closed":"T","serverName":"node-\"1\""}})"},
      {"without them", bare,
       R"({"isWrappedData":true,"requestId":"req-1","payload":{"domainId":-5,"vmsVersionInfo":{"company_name":"","product_name":"","version":"","revision_number":""},"started":"T","serverName":""}})",
       R"({"isWrappedData":true,"requestId":"req-1","payload":{"domainId":-5,"nodeName":"","zrpAgentVersion":""}})",
       R"({"isWrappedData":true,"requestId":"req-1","payload":{"domainId":-5,"closed":"T","serverName":""}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(svc->PublishDomainWentOnline(ctx, tc.msg));
    ASSERT_FALSE(svc->PublishDomainNodeWentOnline(ctx, tc.msg));
    ASSERT_FALSE(svc->PublishDomainNodeWentOffline(ctx, tc.msg));
    EXPECT_EQ(WithoutTime(online.Next(), "started"), tc.online);
    EXPECT_EQ(node_online.Next(), tc.node_online);
    EXPECT_EQ(WithoutTime(node_offline.Next(), "closed"), tc.node_offline);
  }
  // A domain id that is not a number: an error, and nothing is sent.
  for (std::string id : {"", "12a", "99999999999999999999", " 1"}) {
    SCOPED_TRACE(id);
    model::DomainInfoMsg m;
    m.DomainID = id;
    EXPECT_TRUE(svc->PublishDomainWentOnline(ctx, m));
    EXPECT_TRUE(svc->PublishDomainNodeWentOnline(ctx, m));
    EXPECT_TRUE(svc->PublishDomainNodeWentOffline(ctx, m));
  }
  ASSERT_FALSE(svc->PublishDomainNodeWentOnline(ctx, Full()));
  EXPECT_EQ(node_online.Next(), cases[0].node_online) << "a refused message was sent";
}

// The bodies of every message the stream holds for the subject, read from its start until none
// comes for a second.
std::vector<std::string> StreamBodies(const std::string& url, const std::string& subject) {
  std::vector<std::string> out;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Config.DeliverPolicy = js_DeliverAll;
  EXPECT_EQ(js_SubscribeSync(&sub, js, OnServer(subject).c_str(), nullptr, &so, nullptr), NATS_OK);
  for (natsMsg* m = nullptr; sub != nullptr && natsSubscription_NextMsg(&m, sub, 1000) == NATS_OK; m = nullptr) {
    out.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
  }
  natsConnection_Destroy(nc);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  return out;
}

// Announcements made while the nats-server is away (the connection taken, a node gone) are kept
// and reach the stream once the server is back, each once.
TEST(QueueEvents, AnnouncementsMadeWhileTheServerIsAwayArriveOnceItIsBack) {
  ::zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  auto q = NewTestQueue("zrp-away", nats.URL());
  ASSERT_TRUE(q);
  auto svc = NewQueueService(q, log::Logger());
  const Context ctx = Context().WithValue("XRequestIDKey", std::string("req-away"));
  // The streams are there before the server goes, as on a server that ran before.
  ASSERT_FALSE(svc->PublishDomainWentOnline(ctx, Full()));
  ASSERT_FALSE(svc->PublishDomainNodeWentOnline(ctx, Full()));
  ASSERT_FALSE(svc->PublishDomainNodeWentOffline(ctx, Full()));

  nats.Stop();
  for (int i = 0; i < 500 && q->Connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(q->Connected());
  EXPECT_FALSE(svc->PublishDomainWentOnline(ctx, Full()));
  EXPECT_FALSE(svc->PublishDomainNodeWentOnline(ctx, Full()));
  EXPECT_FALSE(svc->PublishDomainNodeWentOffline(ctx, Full()));
  ASSERT_TRUE(nats.Start());
  for (int i = 0; i < 6000 && q->KeptCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(q->KeptCount(), 0u) << "kept announcements never reached the server";
  for (const char* subject : {"reroz.domain.wentonline", "reroz.domain.node.wentonline", "reroz.domain.node.went.offline"}) {
    SCOPED_TRACE(subject);
    auto bodies = StreamBodies(nats.URL(), subject);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].find(R"("requestId":"req-away")"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[1].find(R"("domainId":4711)"), std::string::npos) << bodies[1];
  }
}

TEST(QueueEvents, PolicyChangesReachEveryInstanceAndBadBodiesNone) {
  auto a = NewQueueService(NewTestQueue("zrp-a"), log::Logger());
  auto b = NewQueueService(NewTestQueue("zrp-b"), log::Logger());
  std::mutex mu;
  std::vector<std::string> heard;
  auto handler = [&](std::string who) {
    return [&, who](const Context&, const PolicyChangeEvent& ev) -> Error {
      std::lock_guard lk(mu);
      std::string s = who;
      for (auto u : ev.UserIDs ? *ev.UserIDs : std::vector<int64_t>{}) s += " u" + std::to_string(u);
      for (auto d : ev.DomainIDs ? *ev.DomainIDs : std::vector<int64_t>{}) s += " d" + std::to_string(d);
      heard.push_back(s);
      return {};
    };
  };
  ASSERT_FALSE(a->OnDomainPolicyChanged(handler("a")));
  ASSERT_FALSE(b->OnDomainPolicyChanged(handler("b")));
  auto pub = NewTestQueue("back-end");
  ASSERT_TRUE(pub);
  // A body that is not JSON first (as a foreign publisher may send it): no handler hears it, and
  // the next event still comes.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, ::zc::testing::OwnNatsURL().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(nc, OnServer("reroz.domain.policy.change").c_str(), "{not json"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  natsConnection_Destroy(nc);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.policy.change",
                                     R"({"policyId":1,"editorId":2,"USERIDS":[7,8],"domainIds":[1,2,3],"type":"x","more":1})"));
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(mu);
      if (heard.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(mu);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"a u7 u8 d1 d2 d3", "b u7 u8 d1 d2 d3"}));
}

using KeptLines = ::zc::testing::KeptLines;

// A policy change whose payload does not read as one (JSON of another shape) can never reach the
// handler: it is dropped at its first delivery rather than handed again until its deliveries are
// spent. The change behind it is heard.
TEST(QueueEvents, APolicyChangeThatDoesNotReadIsDroppedAtItsFirstDelivery) {
  auto lines = std::make_shared<KeptLines>();
  queue::NewQueueParams p;
  p.Logger = log::Logger(lines, log::Level::Trace);
  p.ServiceName = "zrpserver";
  p.Hostname = "zrp-poison";
  p.JetStreamURLs = {::zc::testing::OwnNatsURL()};
  p.FailedMessageMaxDeliveries = 5;
  p.FailedMessageRedeliveryDelay = 1ms;
  auto opened = queue::NewQueueV2(std::move(p));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto service = NewQueueService(std::shared_ptr<queue::Queue>(std::move(*opened)), log::Logger());
  std::atomic<int> heard{0};
  ASSERT_FALSE(service->OnDomainPolicyChanged([&](const Context&, const PolicyChangeEvent& ev) -> Error {
    if (ev.UserIDs && ev.UserIDs->size() == 1 && ev.UserIDs->front() == 4242) ++heard;
    return {};
  }));
  auto pub = NewTestQueue("back-end");
  ASSERT_TRUE(pub);
  const std::vector<std::string> unreadable = {
      R"({"userIds":"seven"})", R"({"domainIds":[true]})", R"([1,2])", R"("a policy")",
  };
  for (const auto& body : unreadable) {
    ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.policy.change", body)) << body;
  }
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.policy.change", R"({"userIds":[4242]})"));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until &&
         (heard.load() == 0 || lines->Count({"dropped", "cannot parse PolicyChangeEvent"}) < unreadable.size())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(lines->Count({"dropped: it cannot be handled", "cannot parse PolicyChangeEvent"}), unreadable.size());
  EXPECT_EQ(lines->Count({"dropped after"}), 0u);
  EXPECT_EQ(lines->Count({"handle message failed", "cannot parse PolicyChangeEvent"}), unreadable.size());
}

// The queue server comes back without its store: the policy-change stream and every instance's
// consumer of it are gone. A change the back end publishes afterwards still reaches every
// instance: none is left deaf to the changes that take access away.
TEST(QueueEvents, PolicyChangesStillReachEveryInstanceAfterTheServerLosesItsStore) {
  ::zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  auto a = NewQueueService(NewTestQueue("zrp-wiped-a", nats.URL()), log::Logger());
  auto b = NewQueueService(NewTestQueue("zrp-wiped-b", nats.URL()), log::Logger());
  std::mutex mu;
  std::multiset<std::string> heard;
  auto handler = [&](std::string who) {
    return [&, who](const Context&, const PolicyChangeEvent& ev) -> Error {
      std::lock_guard lk(mu);
      heard.insert(who + " p" + std::to_string(ev.PolicyID));
      return {};
    };
  };
  ASSERT_FALSE(a->OnDomainPolicyChanged(handler("a")));
  ASSERT_FALSE(b->OnDomainPolicyChanged(handler("b")));
  auto pub = NewTestQueue("back-end-wiped", nats.URL());
  ASSERT_TRUE(pub);
  auto heardAll = [&](const std::multiset<std::string>& want) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (heard == want) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lk(mu);
    return heard == want;
  };
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.policy.change", R"({"policyId":1,"userIds":[7]})"));
  ASSERT_TRUE(heardAll({"a p1", "b p1"}));

  nats.Stop();
  nats.WipeStore();
  ASSERT_TRUE(nats.Start());
  for (int i = 0; i < 1500 && !pub->Connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pub->Connected());
  auto [ctx, cancel] = WithTimeout(Context(), 20s);
  Error err = pub->PublishEventJSON(ctx, "reroz.domain.policy.change", R"({"policyId":2,"userIds":[7]})");
  cancel();
  ASSERT_FALSE(err) << err.Message();
  std::multiset<std::string> want{"a p1", "b p1", "a p2", "b p2"};
  EXPECT_TRUE(heardAll(want)) << heard.size() << " heard of 4";
}

// Without a queue, announcements of domains coming online and nodes going offline go to the debug
// log only, a node coming online nowhere, and policy changes are never heard.
TEST(QueueEvents, WithoutAQueueOnlyTheLogHearsOfThem) {
  struct Lines : log::Sink {
    void Write(std::string_view l) override {
      std::lock_guard lk(mu);
      text += l;
    }
    std::mutex mu;
    std::string text;
  };
  auto lines = std::make_shared<Lines>();
  auto svc = NewQueueService(nullptr, log::Logger(lines, log::Level::Debug));
  EXPECT_FALSE(svc->PublishDomainWentOnline(Context(), Full()));
  EXPECT_FALSE(svc->PublishDomainNodeWentOnline(Context(), Full()));
  EXPECT_FALSE(svc->PublishDomainNodeWentOffline(Context(), Full()));
  bool called = false;
  EXPECT_FALSE(svc->OnDomainPolicyChanged([&](const Context&, const PolicyChangeEvent&) {
    called = true;
    return Error();
  }));
  EXPECT_FALSE(svc->Disconnect());
  std::lock_guard lk(lines->mu);
  EXPECT_NE(lines->text.find(R"("msg":"PublishDomainWentOnline")"), std::string::npos) << lines->text;
  EXPECT_NE(lines->text.find(R"("msg":"PublishDomainNodeWentOffline")"), std::string::npos) << lines->text;
  EXPECT_EQ(lines->text.find("NodeWentOnline"), std::string::npos) << lines->text;
  EXPECT_NE(lines->text.find("4711"), std::string::npos) << "the whole domain info message is logged";
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zc::zrp::server
