// The JetStream carrier against nats-server with JetStream on loopback: the shared server of the
// test run, and servers of the tests' own where they are restarted or put in lame-duck mode.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/loop.h"
#include "common/queue/jetstream.h"
#include "common/commonutil/requestid.h"
#include "common/queue/health.h"
#include "common/queue/nats_util.h"
#include "common/queue/queue.h"
#include "common/unavailable.h"
#include "support/servers.h"
#include "support/stream_bodies.h"
#include "test_support.h"

namespace zc::queue {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::NatsServerProcess;
using testing::RawClient;
using testing::UniqueSubject;
using testing::WaitUntil;

NewQueueParams Params(const std::string& url, const std::string& service, const log::Logger& logger) {
  NewQueueParams p;
  p.Logger = logger;
  p.ServiceName = service;
  p.Hostname = "testhost";
  p.JetStreamURLs = {url};
  return p;
}

std::unique_ptr<Queue> MustQueue(const NewQueueParams& p) {
  auto q = NewQueueV2(p);
  if (!q) throw std::runtime_error(q.error().Message());
  return std::move(*q);
}

jetstream::JetStreamQueue& JS(Queue& q) { return dynamic_cast<jetstream::JetStreamQueue&>(q.Backend()); }

// What handlers saw: event texts with their request ids, in arrival order.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  EventHandler Handler(std::chrono::milliseconds work = 0ms) {
    return [this, work](const Context& ctx, std::string_view ev) {
      if (work > 0ms) std::this_thread::sleep_for(work);
      std::lock_guard lock(mu);
      events.emplace_back(std::string(ev), commonutil::GetRequestIdFromCtx(ctx));
      return Error();
    };
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::vector<std::pair<std::string, std::string>> Copy() {
    std::lock_guard lock(mu);
    return events;
  }
};

std::string N(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

std::string StreamName(const std::string& subject) {
  return jetstream::PurifyStreamName(jetstream::StreamSubject(subject));
}

// The durable consumer of a service's queue group: "<service>-<subject without dots>".
std::string GroupConsumerName(const std::string& service, std::string subject) {
  std::erase(subject, '.');
  return service + "-" + subject;
}

// The consumer's settings on the server; null when it does not exist.
std::shared_ptr<jsConsumerInfo> ConsumerOnServer(RawClient& c, const std::string& stream, const std::string& name) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_GetConsumerInfo(&ci, c.js(), stream.c_str(), name.c_str(), nullptr, &jerr) != NATS_OK) return nullptr;
  return std::shared_ptr<jsConsumerInfo>(ci, jsConsumerInfo_Destroy);
}

// Handlers of instances of a group, counting each message's attempts and which instance handled
// them. The first attempt of a message in holdOnce waits for release; that of one in failOnce
// fails.
struct GroupAttempts {
  std::mutex mu;
  std::map<std::string, int> attempts;
  std::map<std::string, std::set<int>> instances;
  std::set<std::string> holdOnce;
  std::set<std::string> failOnce;
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  int Count(int i) {
    std::lock_guard lock(mu);
    return attempts[N(i)];
  }
  bool HandledBy(int i, int instance) {
    std::lock_guard lock(mu);
    return instances[N(i)].contains(instance);
  }
  EventHandler Handler(int instance) {
    return [this, instance](const Context&, std::string_view ev) -> Error {
      int n;
      bool hold = false, fail = false;
      {
        std::lock_guard lock(mu);
        n = ++attempts[std::string(ev)];
        instances[std::string(ev)].insert(instance);
        hold = n == 1 && holdOnce.contains(std::string(ev));
        fail = n == 1 && failOnce.contains(std::string(ev));
      }
      if (hold) {
        ++holding;
        while (!release.load()) std::this_thread::sleep_for(5ms);
      }
      if (fail) return NewError("failed once");
      return Error();
    };
  }
};

// Deletes the consumer as an operator would. nats-server 2.9 now and then answers a deletion
// under way with a general stream failure: asked again then.
bool DeleteConsumer(RawClient& raw, const std::string& stream, const std::string& name) {
  for (int i = 0; i < 10; ++i) {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_DeleteConsumer(raw.js(), stream.c_str(), name.c_str(), nullptr, &jerr) == NATS_OK) return true;
    if (jerr == JSConsumerNotFoundErr && i > 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Lets held handlers go when the test ends early, before the instances running them close.
struct ReleaseAtEnd {
  std::atomic<bool>& release;
  ~ReleaseAtEnd() { release = true; }
};

// The consumer's creation time on the server (0: none).
int64_t ConsumerCreated(RawClient& raw, const std::string& stream, const std::string& name) {
  auto ci = ConsumerOnServer(raw, stream, name);
  return ci ? ci->Created : 0;
}

TEST(JetStreamServer, CreatesStreamsAndConsumersAsNamed) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  auto q = MustQueue(Params(url, "svcA", log.logger));
  EXPECT_EQ(JS(*q).ConnName(), "testhost-svcA");
  EXPECT_FALSE(JS(*q).IsClusterMode());
  const std::string subject = UniqueSubject("named.event");
  Seen group, single;
  model::ListenEventParams gp;
  gp.HandleInNumberThreads = 2;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &gp, group.Handler()));
  EXPECT_EQ(gp.EventsBatchSizeCount, 100);
  model::ListenEventParams sp;
  sp.EventsBatchSizeCount = 7;
  ASSERT_FALSE(q->ListenEvent(Context(), subject, &sp, single.Handler()));
  EXPECT_EQ(sp.EventsBatchSizeCount, 7);

  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr), NATS_OK);
  ASSERT_EQ(si->Config->SubjectsLen, 1);
  EXPECT_EQ(std::string(si->Config->Subjects[0]), "VMS_REROZ_EVENTS" + subject);
  EXPECT_EQ(si->Config->MaxAge, int64_t(3) * 3600 * 1000000000);
  EXPECT_EQ(si->Config->MaxMsgSize, 10485760);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->Config->Retention, js_LimitsPolicy);
  EXPECT_EQ(si->Config->Discard, js_DiscardOld);
  EXPECT_EQ(si->Config->Replicas, 1);
  jsStreamInfo_Destroy(si);

  std::string base = "svcA-" + subject;
  std::erase(base, '.');
  auto ci = ConsumerOnServer(raw, StreamName(subject), base);
  ASSERT_TRUE(ci);
  EXPECT_EQ(std::string(ci->Config->Durable), base);
  EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
  EXPECT_EQ(ci->Config->AckWait, int64_t(900) * 1000000000);
  EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverNew);

  auto singles = JS(*q).NonGroupConsumerNames();
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_TRUE(singles[0].starts_with(base + "-"));
  EXPECT_EQ(singles[0].size(), base.size() + 1 + 20);
  auto sci = ConsumerOnServer(raw, StreamName(subject), singles[0]);
  ASSERT_TRUE(sci);
  EXPECT_TRUE(sci->Config->Durable == nullptr || std::string(sci->Config->Durable).empty());

  Context ctx = Context().WithValue("XRequestIDKey", std::string("req-1"));
  ASSERT_FALSE(q->PublishEvent(ctx, subject, model::UserDeleteEvent{7}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return group.Size() == 1 && single.Size() == 1; }));
  EXPECT_EQ(group.Copy()[0], (std::pair<std::string, std::string>{R"({"userId":7})", "req-1"}));
  EXPECT_EQ(single.Copy()[0], group.Copy()[0]);

  // What went over the wire is the envelope.
  natsMsg* m = nullptr;
  ASSERT_EQ(js_GetMsg(&m, raw.js(), StreamName(subject).c_str(), 1, nullptr, nullptr), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)),
            R"({"isWrappedData":true,"requestId":"req-1","payload":{"userId":7}})");
  natsMsg_Destroy(m);
}

// Programs that start together on one server each look a subject's stream up, find none and
// make it: the server refuses every creation but the first as a clash, and each of them goes on
// with the stream the first made.
TEST(JetStreamServer, ProgramsMakingOneStreamAtOnceAllGoOnWithIt) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  constexpr int kPrograms = 24;
  Seen seen;  // outlives the queues, whose listeners hand it what they get
  std::vector<std::unique_ptr<Queue>> queues;
  for (int i = 0; i < kPrograms; ++i) queues.push_back(MustQueue(Params(url, "svc" + std::to_string(i), log.logger)));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string subject = UniqueSubject("together.event");
    std::atomic<int> ready{0};
    std::vector<Error> errors(kPrograms);
    {
      std::vector<std::jthread> starts;
      for (int i = 0; i < kPrograms; ++i) {
        starts.emplace_back([&, i] {
          ++ready;
          while (ready.load() < kPrograms) std::this_thread::yield();
          model::ListenEventParams lp;
          errors[i] = i % 2 ? queues[i]->PublishEvent(Context(), subject, model::UserDeleteEvent{i})
                            : queues[i]->ListenEventInQueueGroup(Context(), subject, &lp, seen.Handler());
        });
      }
    }
    for (int i = 0; i < kPrograms; ++i) EXPECT_FALSE(errors[i]) << i << ": " << errors[i].Message();
    RawClient raw(url);
    ASSERT_TRUE(raw.ok());
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->State.Msgs, static_cast<uint64_t>(kPrograms / 2));
    jsStreamInfo_Destroy(si);
  }
}

TEST(JetStreamServer, DeliveryPolicyOfNewAndExistingConsumers) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("policy");
  auto pub = MustQueue(Params(url, "publisher", log.logger));
  ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  RawClient raw(url);
  ASSERT_TRUE(WaitUntil(10s, [&] {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr) != NATS_OK) return false;
    bool one = si->State.Msgs == 1;
    jsStreamInfo_Destroy(si);
    return one;
  }));

  auto qNew = MustQueue(Params(url, "newSvc", log.logger));
  auto qAll = MustQueue(Params(url, "allSvc", log.logger));
  Seen seenNew, seenAll;
  model::ListenEventParams pNew, pAll;
  pAll.EventsDeliverPolicy = static_cast<model::EventsDeliverPolicy>(5);  // anything but "new" means "all"
  ASSERT_FALSE(qNew->ListenEventInQueueGroup(Context(), subject, &pNew, seenNew.Handler()));
  ASSERT_FALSE(qAll->ListenEventInQueueGroup(Context(), subject, &pAll, seenAll.Handler()));
  ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return seenAll.Size() == 2 && seenNew.Size() == 1; }));
  EXPECT_EQ(seenNew.Copy()[0].first, N(2));
  auto ci = ConsumerOnServer(raw, StreamName(subject), GroupConsumerName("allSvc", subject));
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverAll);

  // Another instance of allSvc asking for "new" keeps the group's "all".
  qAll.reset();
  auto qAll2 = MustQueue(Params(url, "allSvc", log.logger));
  model::ListenEventParams pAll2;
  Seen seenAll2;
  ASSERT_FALSE(qAll2->ListenEventInQueueGroup(Context(), subject, &pAll2, seenAll2.Handler()));
  ci = ConsumerOnServer(raw, StreamName(subject), GroupConsumerName("allSvc", subject));
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverAll);
}

TEST(JetStreamServer, RestartedServiceResumesWhereItsGroupStopped) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("resume");
  auto pub = MustQueue(Params(url, "resumePub", log.logger));
  Seen first, second;
  {
    auto q = MustQueue(Params(url, "resumeSvc", log.logger));
    model::ListenEventParams p;
    ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &p, first.Handler()));
    ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return first.Size() == 1; }));
  }
  // Published while no instance of the service runs.
  ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(3)}));
  auto q = MustQueue(Params(url, "resumeSvc", log.logger));
  model::ListenEventParams p;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &p, second.Handler()));
  ASSERT_TRUE(WaitUntil(10s, [&] { return second.Size() == 2; }));
  std::this_thread::sleep_for(200ms);
  // Background publishes are not ordered among themselves: compare as a set.
  std::set<std::string> got;
  for (auto& e : second.Copy()) got.insert(e.first);
  EXPECT_EQ(got, (std::set<std::string>{N(2), N(3)}));
}

// Stops q in one of three ways, by the round: its destruction, StopListening, Disconnect.
void StopTheRoundsWay(std::unique_ptr<Queue>& q, int round) {
  if (round % 3 == 0) {
    q.reset();
  } else if (round % 3 == 1) {
    q->StopListening();
  } else {
    EXPECT_FALSE(q->Disconnect());
  }
}

// An instance that stops leaves no pull open on the server: a message published the moment it
// has gone waits for the next instance, not for the acknowledgement wait of a pull whose
// connection is gone. The same holds for StopListening, where the connection stays, and for
// Disconnect.
TEST(JetStreamServer, AStoppedInstanceLeavesNoPullForTheNextMessage) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  const std::string subject = UniqueSubject("handover");
  const std::string consumer = GroupConsumerName("handoverSvc", subject);
  auto pub = MustQueue(Params(url, "handoverPub", log.logger));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Seen seen;
    auto q = MustQueue(Params(url, "handoverSvc", log.logger));
    model::ListenEventParams p;
    ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &p, seen.Handler()));
    ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(round)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() == 1; }));
    // The loop has pulled again by now and waits on the server.
    std::this_thread::sleep_for(50ms);
    StopTheRoundsWay(q, round);
    ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(1000 + round)}));
    std::this_thread::sleep_for(100ms);
    auto ci = ConsumerOnServer(raw, StreamName(subject), consumer);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->NumAckPending, 0) << "handed to a pull nobody reads";
    EXPECT_EQ(ci->NumPending, 1);
    // The next round's instance takes "next" first: read it away.
    q.reset();
    Seen drain;
    auto d = MustQueue(Params(url, "handoverSvc", log.logger));
    model::ListenEventParams dp;
    ASSERT_FALSE(d->ListenEventInQueueGroup(Context(), subject, &dp, drain.Handler()));
    ASSERT_TRUE(WaitUntil(10s, [&] { return drain.Size() == 1; }));
  }
}

// A pull's time on the server runs from when the server reads it. A server that stalls reads the
// loop's last pull late, and that pull outlasts the loop's own wait and StopListening. The message
// published next still waits for the next reader, for a plain receiver and for one that settles
// late alike.
TEST(JetStreamServer, StopListeningLeavesNoPullBehindOnAStalledServer) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  RawClient raw(server.URL());
  ASSERT_TRUE(raw.ok());
  auto pub = MustQueue(Params(server.URL(), "stallPub", log.logger));
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "settles late" : "plain");
    const std::string subject = UniqueSubject("stall");
    auto q = MustQueue(Params(server.URL(), "stallSvc", log.logger));
    Seen seen;
    model::ListenEventParams p;
    if (deferred) {
      ASSERT_FALSE(q->ListenEventDeferred(subject, &p, true, [&](std::string_view body, Delivery& d) {
        seen.Handler()(Context(), body);
        d.Ack();
        return Error();
      }));
    } else {
      ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &p, seen.Handler()));
    }
    ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() == 1; }));
    // Frozen for longer than two of the loop's waits: the loop pulls again while the server
    // sleeps and stops while it still does; the server reads that pull when it wakes.
    server.Freeze();
    std::this_thread::sleep_for(600ms);
    std::thread stopper([&] { q->StopListening(); });
    std::this_thread::sleep_for(600ms);
    server.Thaw();
    stopper.join();
    ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
    std::this_thread::sleep_for(200ms);
    auto ci = ConsumerOnServer(raw, StreamName(subject), GroupConsumerName("stallSvc", subject));
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->NumAckPending, 0) << "handed to a pull nobody reads";
    EXPECT_EQ(ci->NumPending, 1u);
    EXPECT_EQ(seen.Size(), 1u);
  }
}

// A stop that comes while messages stream in loses none of them to the acknowledgement wait: what
// the server had already sent toward the stopping instance is given back, and the next instance
// gets everything at once, each message once. Each way of stopping is taken ten times.
TEST(JetStreamServer, AStopWhileMessagesFlowGivesBackWhatWasUnderWay) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("midbatch");
  auto pub = MustQueue(Params(url, "midbatchPub", log.logger));
  Seen seen;
  auto listen = [&](Queue& q) {
    model::ListenEventParams p;
    p.EventsBatchSizeCount = 7;
    // A little work per message, so that the stops come while batches are under way.
    return q.ListenEventInQueueGroup(Context(), subject, &p, seen.Handler(1ms));
  };
  // The group's consumer starts with the first instance; the messages come after it.
  auto q = MustQueue(Params(url, "midbatchSvc", log.logger));
  ASSERT_FALSE(listen(*q));
  constexpr int kCount = 600;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    if (!q) {
      q = MustQueue(Params(url, "midbatchSvc", log.logger));
      ASSERT_FALSE(listen(*q));
    }
    const size_t target = (round + 1) * 15;
    ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() >= target; })) << seen.Size();
    StopTheRoundsWay(q, round);
    q.reset();
  }
  auto last = MustQueue(Params(url, "midbatchSvc", log.logger));
  ASSERT_FALSE(listen(*last));
  EXPECT_TRUE(WaitUntil(10s, [&] { return seen.Size() >= kCount; })) << seen.Size() << " of " << kCount;
  std::this_thread::sleep_for(200ms);
  std::set<std::string> distinct;
  for (auto& e : seen.Copy()) distinct.insert(e.first);
  EXPECT_EQ(distinct.size(), size_t(kCount));
  EXPECT_EQ(seen.Size(), size_t(kCount)) << "a message was handled twice";
}

// A receiver that settles late (a batch written at the program's stop) still acknowledges what it
// holds once the queue has stopped listening: the server does not deliver it again.
TEST(JetStreamServer, DeliveriesHeldAcrossStopListeningAreStillAcknowledged) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  const std::string subject = UniqueSubject("held");
  const std::string consumer = GroupConsumerName("heldSvc", subject);
  auto pub = MustQueue(Params(url, "heldPub", log.logger));
  auto q = MustQueue(Params(url, "heldSvc", log.logger));
  std::mutex mu;
  std::vector<Delivery> held;
  model::ListenEventParams p;
  ASSERT_FALSE(q->ListenEventDeferred(subject, &p, true, [&](std::string_view, Delivery& d) {
    std::lock_guard lock(mu);
    held.push_back(std::move(d));
    return Error();
  }));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] {
    std::lock_guard lock(mu);
    return held.size() == 3;
  }));
  q->StopListening();
  {
    std::lock_guard lock(mu);
    for (auto& d : held) d.Ack();
  }
  ASSERT_TRUE(WaitUntil(5s, [&] {
    auto ci = ConsumerOnServer(raw, StreamName(subject), consumer);
    return ci && ci->NumAckPending == 0;
  })) << "the acknowledgements did not reach the server";
  auto ci = ConsumerOnServer(raw, StreamName(subject), consumer);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->NumPending, 0u);
  EXPECT_EQ(ci->NumRedelivered, 0);
}

TEST(JetStreamServer, QueueGroupSharesWorkWhileOtherServicesGetEverything) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("shared");
  auto a = MustQueue(Params(url, "shared", log.logger));
  auto b = MustQueue(Params(url, "shared", log.logger));
  auto other = MustQueue(Params(url, "other", log.logger));
  Seen seenA, seenB, seenOther;
  model::ListenEventParams pa, pb, po;
  pa.EventsBatchSizeCount = pb.EventsBatchSizeCount = 5;
  po.HandleInNumberThreads = 4;
  ASSERT_FALSE(a->ListenEventInQueueGroup(Context(), subject, &pa, seenA.Handler(2ms)));
  ASSERT_FALSE(b->ListenEventInQueueGroup(Context(), subject, &pb, seenB.Handler(2ms)));
  ASSERT_FALSE(other->ListenEventInQueueGroup(Context(), subject, &po, seenOther.Handler()));
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(a->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(30s, [&] { return seenA.Size() + seenB.Size() >= kCount && seenOther.Size() >= kCount; }));
  std::this_thread::sleep_for(300ms);
  std::multiset<std::string> shared;
  for (auto& e : seenA.Copy()) shared.insert(e.first);
  for (auto& e : seenB.Copy()) shared.insert(e.first);
  EXPECT_EQ(shared.size(), size_t(kCount));
  EXPECT_EQ(std::set<std::string>(shared.begin(), shared.end()).size(), size_t(kCount));  // each exactly once
  EXPECT_GT(seenA.Size(), 0u);
  EXPECT_GT(seenB.Size(), 0u);
  EXPECT_EQ(seenOther.Size(), size_t(kCount));
}

TEST(JetStreamServer, FailedHandlersGetBoundedRedeliveryThenTermination) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("redeliver");
  auto p = Params(url, "retrySvc", log.logger);
  p.FailedMessageMaxDeliveries = 3;
  p.FailedMessageRedeliveryDelay = 50ms;
  auto q = MustQueue(p);
  std::mutex mu;
  std::map<std::string, int> attempts;
  model::ListenEventParams lp;
  lp.HandleInNumberThreads = 3;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, [&](const Context&, std::string_view ev) -> Error {
    int n;
    {
      std::lock_guard lock(mu);
      n = ++attempts[std::string(ev)];
    }
    if (ev == N(1) && n < 3) return NewError("not yet");  // succeeds on the third delivery
    if (ev == N(2)) return NewError("always fails");
    if (ev == N(3)) throw std::runtime_error("handler crashed");
    if (ev == N(5)) return Undeliverable(NewError("not a message of ours"));  // settled at once
    return Error();
  }));
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  auto count = [&](int i) {
    std::lock_guard lock(mu);
    return attempts[N(i)];
  };
  ASSERT_TRUE(WaitUntil(15s, [&] {
    return count(1) == 3 && count(2) == 3 && count(3) == 3 && count(4) == 1 && count(5) == 1;
  }));
  std::this_thread::sleep_for(1s);  // nothing more comes
  EXPECT_EQ(count(1), 3);
  EXPECT_EQ(count(2), 3);
  EXPECT_EQ(count(3), 3);
  EXPECT_EQ(count(4), 1);
  EXPECT_EQ(count(5), 1);
  EXPECT_EQ(log.sink->Count({R"("level":"error")", "dropped after 3 failed deliveries", subject}), 2u);
  EXPECT_EQ(log.sink->Count({R"("level":"error")", "dropped: it cannot be handled", subject, "not a message of ours"}), 1u);
  EXPECT_GE(log.sink->Count({R"("msg":"handle message failed")", "handler ended abnormally: handler crashed"}), 3u);

  RawClient raw(url);
  std::string base = "retrySvc-" + subject;
  std::erase(base, '.');
  ASSERT_TRUE(WaitUntil(5s, [&] {
    auto ci = ConsumerOnServer(raw, StreamName(subject), base);
    return ci && ci->NumAckPending == 0 && ci->NumPending == 0;
  }));
}

TEST(JetStreamServer, AcceptsBareBodiesAndRejectsUnreadableOnes) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("bare");
  auto p = Params(url, "bareSvc", log.logger);
  p.FailedMessageMaxDeliveries = 2;
  p.FailedMessageRedeliveryDelay = 20ms;
  auto q = MustQueue(p);
  Seen seen;
  model::ListenEventParams lp;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, seen.Handler()));
  RawClient raw(url);
  const std::string streamSubject = jetstream::StreamSubject(subject);
  for (std::string body : {"[1,2]", R"({ "userId" : 7 })"}) {
    ASSERT_EQ(js_Publish(nullptr, raw.js(), streamSubject.c_str(), body.data(), int(body.size()), nullptr, nullptr),
              NATS_OK);
  }
  // The unreadable body is dropped at its first delivery: no delivery could read it.
  ASSERT_TRUE(WaitUntil(10s, [&] {
    return seen.Size() == 1 && log.sink->Count({"dropped: it cannot be handled", subject}) == 1;
  }));
  std::this_thread::sleep_for(200ms);  // past the redelivery delay
  EXPECT_GE(log.sink->Count({"failed unmarshal raw Queue msg: [1,2], for subject: " + subject}), 1u);
  EXPECT_EQ(log.sink->Count({"dropped: it cannot be handled", subject}), 1u);
  EXPECT_EQ(log.sink->Count({"dropped after 2 failed deliveries", subject}), 0u);
  EXPECT_EQ(seen.Copy()[0], (std::pair<std::string, std::string>{R"({ "userId" : 7 })", ""}));
}

TEST(JetStreamServer, UnsubscribeNonGroupEndsOnlyTheSingleSubscriptions) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("single");
  auto q = MustQueue(Params(url, "singleSvc", log.logger));
  Seen group, one, two;
  model::ListenEventParams gp, p1, p2;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &gp, group.Handler()));
  ASSERT_FALSE(q->ListenEvent(Context(), subject, &p1, one.Handler()));
  ASSERT_FALSE(q->ListenEvent(Context(), subject, &p2, two.Handler()));
  auto names = JS(*q).NonGroupConsumerNames();
  ASSERT_EQ(names.size(), 2u);
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return group.Size() == 1 && one.Size() == 1 && two.Size() == 1; }));

  q->UnsubscribeNonGroup();
  EXPECT_TRUE(JS(*q).NonGroupConsumerNames().empty());
  RawClient raw(url);
  for (const auto& n : names) EXPECT_FALSE(ConsumerOnServer(raw, StreamName(subject), n)) << n;
  ASSERT_TRUE(WaitUntil(10s, [&] { return log.sink->Count({"consumer closed. Ending handler in multi-thread"}) == 2; }));
  q->UnsubscribeNonGroup();  // nothing left: does nothing

  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return group.Size() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(one.Size(), 1u);
  EXPECT_EQ(two.Size(), 1u);
}

TEST(JetStreamServer, ResumesAfterTheServerRestartsWithoutLosingMessages) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto q = MustQueue(Params(server.URL(), "restartSvc", log.logger));
  const std::string subject = UniqueSubject("restart");
  Seen seen;
  model::ListenEventParams lp;
  lp.HandleInNumberThreads = 4;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, seen.Handler()));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() >= 50; }));

  server.Stop();
  ASSERT_TRUE(WaitUntil(5s, [&] { return log.sink->Count({"disconnected from NATS server"}) >= 1; }));
  EXPECT_FALSE(q->Connected());
  // Published while the server is down: held by the client, acknowledged once it is back.
  std::vector<Error> outcomes;
  std::thread publisher([&] {
    auto [ctx, cancel] = WithTimeout(Context(), 30s);
    std::vector<Publication> sent;
    for (int i = 50; i < 60; ++i) sent.push_back(q->PublishWrittenEventAsync(ctx, subject, N(i)));
    for (auto& p : sent) outcomes.push_back(p.Wait(ctx));
    cancel();
  });
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.Start());
  publisher.join();
  for (const auto& err : outcomes) EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(WaitUntil(15s, [&] { return log.sink->Count({"successfully reconnected to NATS server"}) >= 1; }));
  EXPECT_TRUE(q->Connected());
  for (int i = 60; i < 100; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));

  std::set<std::string> distinct;
  ASSERT_TRUE(WaitUntil(40s, [&] {
    distinct.clear();
    for (auto& e : seen.Copy()) distinct.insert(e.first);
    return distinct.size() == 100;
  })) << distinct.size() << " of 100 handled";
  EXPECT_EQ(q->PublishLossCount(), 0u);
}

// A server that comes back without its store (a lost or replaced disk) knows neither the streams
// nor the consumers: the queue makes them again, so that what is published after the restart is
// stored and handled by the group and by the subscription outside it alike, while the queue's
// publisher still remembers the stream it made before.
TEST(JetStreamServer, StreamsAndConsumersLostWithTheServersStoreAreMadeAgain) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto q = MustQueue(Params(server.URL(), "wipedSvc", log.logger));
  auto other = MustQueue(Params(server.URL(), "wipedOther", log.logger));
  const std::string subject = UniqueSubject("wiped");
  Seen group, single;
  model::ListenEventParams gp, sp;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &gp, group.Handler()));
  ASSERT_FALSE(other->ListenEvent(Context(), subject, &sp, single.Handler()));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return group.Size() == 1 && single.Size() == 1; }));

  server.Stop();
  server.WipeStore();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(15s, [&] { return log.sink->Count({"successfully reconnected to NATS server"}) >= 2; }));

  for (int i = 2; i <= 4; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    Error err = q->PublishEvent(ctx, subject, RawJSONEvent{N(i)});
    cancel();
    ASSERT_FALSE(err) << err.Message();
  }
  auto texts = [](Seen& s) {
    std::multiset<std::string> out;
    for (auto& e : s.Copy()) out.insert(e.first);
    return out;
  };
  const std::multiset<std::string> want{N(1), N(2), N(3), N(4)};
  EXPECT_TRUE(WaitUntil(20s, [&] { return texts(group) == want; })) << group.Size() << " handled by the group";
  EXPECT_TRUE(WaitUntil(20s, [&] { return texts(single) == want; })) << single.Size() << " handled outside it";
  EXPECT_EQ(q->PublishLossCount(), 0u);
}

// A consumer made again on a stream the server made anew (lost with its store) resumes, when it
// is lost once more, where the subscription got to in the new stream, not in the old one, which
// had gone further: what the new stream took meanwhile is handed over.
TEST(JetStreamServer, AConsumerLostAgainOnAStreamMadeAnewResumesInTheNewStream) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto q = MustQueue(Params(server.URL(), "anewAgainSvc", log.logger));
  const std::string subject = UniqueSubject("anewagain");
  GroupAttempts g;
  g.holdOnce = {N(7)};
  ReleaseAtEnd releaseAtEnd{g.release};
  model::ListenEventParams lp;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, g.Handler(0)));
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(5) == 1; }));

  server.Stop();
  server.WipeStore();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(15s, [&] { return log.sink->Count({"successfully reconnected to NATS server"}) >= 1; }));
  for (int i = 6; i <= 7; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    Error err = q->PublishEvent(ctx, subject, RawJSONEvent{N(i)});
    cancel();
    ASSERT_FALSE(err) << err.Message();
  }
  ASSERT_TRUE(WaitUntil(45s, [&] { return g.holding.load() == 1; })) << "the new stream's messages were not handed over";

  // While the seventh is in its handler, the consumer goes and the stream takes two more.
  RawClient raw(server.URL());
  ASSERT_TRUE(raw.ok());
  const std::string stream = StreamName(subject), consumer = GroupConsumerName("anewAgainSvc", subject);
  const int64_t before = ConsumerCreated(raw, stream, consumer);
  ASSERT_TRUE(DeleteConsumer(raw, stream, consumer));
  for (int i = 8; i <= 9; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  g.release = true;
  ASSERT_TRUE(WaitUntil(75s, [&] {
    const int64_t now = ConsumerCreated(raw, stream, consumer);
    return now != 0 && now != before;
  })) << "the consumer was not made again";
  EXPECT_TRUE(WaitUntil(15s, [&] { return g.Count(8) == 1 && g.Count(9) == 1; }))
      << "what the new stream took while the consumer was away was skipped";
  std::this_thread::sleep_for(300ms);  // nothing more comes
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(g.Count(i), 1) << N(i);
}

// A group's consumer deleted on the server under a running subscription is made again where the
// subscription had got to: what is published afterwards is handled, what was handled before is
// not handed over again.
TEST(JetStreamServer, AGroupConsumerDeletedUnderItsSubscriptionIsMadeAgain) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  const std::string subject = UniqueSubject("deleted");
  auto q = MustQueue(Params(url, "deletedSvc", log.logger));
  Seen seen;
  model::ListenEventParams lp;
  lp.EventsDeliverPolicy = model::DeliverAllPolicy;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, seen.Handler()));
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() == 3; }));

  const std::string consumer = GroupConsumerName("deletedSvc", subject);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_TRUE(DeleteConsumer(raw, StreamName(subject), consumer));
  // A pull waiting at the deletion hears of it at once; a pull sent after it goes unanswered, and
  // the loop finds the consumer gone at its next look-up, after 30 s without messages.
  ASSERT_TRUE(WaitUntil(75s, [&] { return ConsumerOnServer(raw, StreamName(subject), consumer) != nullptr; }))
      << "the consumer was not made again";
  for (int i = 4; i <= 6; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(15s, [&] { return seen.Size() >= 6; })) << seen.Size() << " of 6 handled";
  std::this_thread::sleep_for(300ms);
  std::multiset<std::string> got;
  for (auto& e : seen.Copy()) got.insert(e.first);
  EXPECT_EQ(got, (std::multiset<std::string>{N(1), N(2), N(3), N(4), N(5), N(6)}));
  EXPECT_EQ(js_DeleteStream(raw.js(), StreamName(subject).c_str(), nullptr, &jerr), NATS_OK);
}

// What the handlers of a lost consumer's messages failed is offered again once the consumer is
// made again, after its put-off delay and with its deliveries counted on: a message that fails
// once is handled on its second delivery, one that always fails is dropped after the most
// deliveries in all. What was handled is not handed over again. For a group's consumer and for
// one outside a group alike.
TEST(JetStreamServer, WhatAHandlerFailedBeforeItsConsumerWasLostIsOfferedAgain) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  auto p = Params(url, "failedLostSvc", log.logger);
  p.FailedMessageMaxDeliveries = 3;
  p.FailedMessageRedeliveryDelay = 2s;
  for (bool inGroup : {true, false}) {
    SCOPED_TRACE(inGroup ? "group" : "outside a group");
    const std::string subject = UniqueSubject("failedlost");
    auto q = MustQueue(p);
    std::mutex mu;
    std::map<int, std::vector<uint64_t>> deliveries;  // by message: the delivery numbers it was handed
    auto seen = [&](int n) {
      std::lock_guard lock(mu);
      return deliveries[n];
    };
    model::ListenEventParams lp;
    lp.EventsDeliverPolicy = model::DeliverAllPolicy;
    ASSERT_FALSE(q->ListenEventDeferred(subject, &lp, inGroup, [&](std::string_view body, Delivery& d) -> Error {
      int n = 0;
      for (int i = 1; i <= 4; ++i) {
        if (body.find(N(i)) != std::string_view::npos) n = i;
      }
      {
        std::lock_guard lock(mu);
        deliveries[n].push_back(d.NumDelivered());
      }
      if (n == 1 && d.NumDelivered() == 1) return NewError("not yet");
      if (n == 2) return NewError("always fails");
      return Error();
    }));
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return seen(1).size() == 1 && seen(2).size() == 1 && seen(3).size() == 1; }));

    const std::string consumer = inGroup ? GroupConsumerName("failedLostSvc", subject) : JS(*q).NonGroupConsumerNames().at(0);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    ASSERT_TRUE(DeleteConsumer(raw, StreamName(subject), consumer));
    ASSERT_TRUE(WaitUntil(75s, [&] { return ConsumerOnServer(raw, StreamName(subject), consumer) != nullptr; }))
        << "the consumer was not made again";
    ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(4)}));
    ASSERT_TRUE(WaitUntil(30s, [&] { return seen(1).size() == 2 && seen(2).size() == 3 && seen(4).size() == 1; }))
        << seen(1).size() << " deliveries of the one that failed once, " << seen(2).size() << " of the one that always fails";
    std::this_thread::sleep_for(1s);  // nothing more comes
    EXPECT_EQ(seen(1), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(seen(2), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(seen(3), (std::vector<uint64_t>{1}));
    EXPECT_EQ(seen(4), (std::vector<uint64_t>{1}));
    EXPECT_EQ(seen(0), (std::vector<uint64_t>{}));
    EXPECT_EQ(log.sink->Count({R"("level":"error")", "dropped after 3 failed deliveries", subject}), 1u);
    q.reset();
    js_DeleteStream(raw.js(), StreamName(subject).c_str(), nullptr, &jerr);
  }
}

// A message still in its handler when its consumer is lost is offered again once the consumer is
// made again if its handler then fails it, and not if it succeeds. With handlers on a pool (the
// loop hears of the loss while they run) and on the loop itself (it finds the consumer gone
// after the handler).
TEST(JetStreamServer, AMessageInItsHandlerWhenItsConsumerIsLostIsOfferedAgainIfItFails) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  auto p = Params(url, "handlingLostSvc", log.logger);
  p.FailedMessageRedeliveryDelay = 200ms;
  for (int64_t workers : {2, 1}) {
    SCOPED_TRACE(workers > 1 ? "on a pool" : "on the loop");
    const std::string subject = UniqueSubject("handlinglost");
    std::mutex mu;
    std::map<std::string, int> attempts;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    // The queue, and the handlers it runs, end before what they use, even when the case stops
    // early; the handlers are let go first.
    auto q = MustQueue(p);
    ReleaseAtEnd releaseAtEnd{release};
    auto count = [&](int i) {
      std::lock_guard lock(mu);
      return attempts[N(i)];
    };
    model::ListenEventParams lp;
    lp.HandleInNumberThreads = workers;
    ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, [&](const Context&, std::string_view ev) -> Error {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++attempts[std::string(ev)];
      }
      ++holding;
      while (!release.load()) std::this_thread::sleep_for(5ms);
      if (ev == N(1) && n == 1) return NewError("failed after its consumer was lost");
      return Error();
    }));
    ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
    ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return holding.load() == (workers > 1 ? 2 : 1); }));

    const std::string consumer = GroupConsumerName("handlingLostSvc", subject);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    ASSERT_TRUE(DeleteConsumer(raw, StreamName(subject), consumer));
    if (workers > 1) {
      // With both workers busy the loop may have no pull waiting to hear of the loss; it then
      // finds the consumer gone at its look-up every 30 s.
      ASSERT_TRUE(WaitUntil(45s, [&] { return ConsumerOnServer(raw, StreamName(subject), consumer) != nullptr; }))
          << "the consumer was not made again";
    }
    release = true;
    ASSERT_TRUE(WaitUntil(75s, [&] { return count(1) == 2 && count(2) == 1; }))
        << count(1) << " deliveries of the one that failed, " << count(2) << " of the one that did not";
    ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(3)}));
    ASSERT_TRUE(WaitUntil(15s, [&] { return count(3) == 1; }));
    std::this_thread::sleep_for(1s);  // nothing more comes
    EXPECT_EQ(count(1), 2);
    EXPECT_EQ(count(2), 1);
    EXPECT_EQ(count(3), 1);
    q.reset();
    js_DeleteStream(raw.js(), StreamName(subject).c_str(), nullptr, &jerr);
  }
}


// A group's consumer kept from an earlier run of its service, which the next run's subscription
// updates, is the same consumer at the subscription's look-ups: nothing is taken for a loss, and
// what the earlier run acknowledged is not handed over again.
TEST(JetStreamServer, AGroupConsumerKeptFromAnEarlierRunIsNotTakenForOneMadeAgain) {
  CapturedLog log;
  // The server is started again between the runs, as a run of the whole set-up does, and keeps
  // its streams and consumers on disk.
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  const std::string url = server.URL();
  const std::string subject = UniqueSubject("keptgroup");
  auto p = Params(url, "keptGroupSvc", log.logger);
  std::mutex mu;
  std::map<std::string, int> attempts;
  auto handler = [&](const Context&, std::string_view ev) -> Error {
    std::lock_guard lock(mu);
    ++attempts[std::string(ev)];
    return Error();
  };
  auto count = [&](int i) {
    std::lock_guard lock(mu);
    return attempts[N(i)];
  };
  {
    auto first = MustQueue(p);
    model::ListenEventParams lp;
    ASSERT_FALSE(first->ListenEventInQueueGroup(Context(), subject, &lp, handler));
    ASSERT_FALSE(first->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return count(1) == 1; }));
  }
  server.Stop();
  ASSERT_TRUE(server.Start());
  auto next = MustQueue(p);
  model::ListenEventParams lp;
  ASSERT_FALSE(next->ListenEventInQueueGroup(Context(), subject, &lp, handler));
  ASSERT_FALSE(next->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return count(2) == 1; }));
  // Past the subscription's look-up of its consumer, every 30 s.
  std::this_thread::sleep_for(33s);
  EXPECT_EQ(log.sink->Count({"made again by another instance"}), 0u);
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(count(2), 1);
}

// An instance of a group whose handler holds a message (on its loop, so that it pulls nothing
// meanwhile) while the group's consumer is deleted, and the other instance makes it again, goes
// on with the new consumer, which never had that message: when its handler fails the message
// afterwards, the instance offers it again itself, once. Nothing that was acknowledged is handed
// over again.
TEST(JetStreamServer, AGroupInstanceThatMissedItsConsumersLossOffersWhatItHeld) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  const std::string subject = UniqueSubject("missedloss");
  const std::string stream = StreamName(subject);
  const std::string consumer = GroupConsumerName("missedLossSvc", subject);
  auto p = Params(url, "missedLossSvc", log.logger);
  p.FailedMessageRedeliveryDelay = 200ms;
  GroupAttempts g;
  g.holdOnce = {N(1)};
  g.failOnce = {N(1)};
  std::vector<std::unique_ptr<Queue>> instances;
  ReleaseAtEnd releaseAtEnd{g.release};
  for (int i = 0; i < 2; ++i) {
    instances.push_back(MustQueue(p));
    model::ListenEventParams lp;
    ASSERT_FALSE(instances.back()->ListenEventInQueueGroup(Context(), subject, &lp, g.Handler(i)));
  }
  ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.holding.load() == 1; }));
  // The other instance handles what comes next, and is the one that sees the consumer go.
  for (int i = 2; i <= 5; ++i) ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(2) == 1 && g.Count(3) == 1 && g.Count(4) == 1 && g.Count(5) == 1; }));
  const int64_t before = ConsumerCreated(raw, stream, consumer);
  ASSERT_NE(before, 0);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_TRUE(DeleteConsumer(raw, stream, consumer));
  ASSERT_TRUE(WaitUntil(75s, [&] {
    const int64_t now = ConsumerCreated(raw, stream, consumer);
    return now != 0 && now != before;
  })) << "the consumer was not made again";
  for (int i = 6; i <= 8; ++i) ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(6) == 1 && g.Count(7) == 1 && g.Count(8) == 1; }));
  g.release = true;
  ASSERT_TRUE(WaitUntil(20s, [&] { return g.Count(1) == 2; })) << "the message failed after the loss was not offered again";
  ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(9)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(9) == 1; }));
  std::this_thread::sleep_for(1s);  // nothing more comes
  EXPECT_EQ(g.Count(1), 2);
  for (int i = 2; i <= 9; ++i) EXPECT_EQ(g.Count(i), 1) << N(i);
  instances.clear();
  js_DeleteStream(raw.js(), stream.c_str(), nullptr, &jerr);
}

// Sets or clears the immutable attribute of every file in folder (false: not allowed here, as
// without CAP_LINUX_IMMUTABLE or on a file system that has none).
bool SetImmutable(const std::filesystem::path& folder, bool on) {
  std::error_code ec;
  bool any = false;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    if (!ok) return false;
    any = true;
  }
  return any && !ec;
}

// A deletion of a group's consumer the server cannot finish (its files cannot be removed: "general
// stream failure") leaves the consumer's last written state behind, and a consumer made under the
// same name takes it up: it would hand over again everything settled since that state was
// written. The subscription makes its consumer afresh instead, from where it had got to.
TEST(JetStreamServer, AConsumerWhoseDeletionTheServerLeftHalfDoneIsMadeAfresh) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  const std::string url = server.URL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  const std::string subject = UniqueSubject("halfdeleted");
  const std::string stream = StreamName(subject);
  const std::string consumer = GroupConsumerName("halfDeletedSvc", subject);
  auto p = Params(url, "halfDeletedSvc", log.logger);
  GroupAttempts g;
  auto q = MustQueue(p);
  model::ListenEventParams lp;
  lp.AckWait = 1s;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, g.Handler(0)));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(1) == 1; }));
  // The server writes the consumer's state now and then: it holds the first message settled.
  std::this_thread::sleep_for(3s);
  const std::filesystem::path folder =
      std::filesystem::path(server.StoreDir()) / "jetstream" / "$G" / "streams" / stream / "obs" / consumer;
  if (!SetImmutable(folder, true)) GTEST_SKIP() << "files cannot be made immutable here: " << folder;
  struct Mutable {
    const std::filesystem::path& folder;
    ~Mutable() { SetImmutable(folder, false); }
  } undo{folder};
  for (int i = 2; i <= 5; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(2) == 1 && g.Count(3) == 1 && g.Count(4) == 1 && g.Count(5) == 1; }));
  const int64_t before = ConsumerCreated(raw, stream, consumer);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_NE(js_DeleteConsumer(raw.js(), stream.c_str(), consumer.c_str(), nullptr, &jerr), NATS_OK)
      << "the server removed the consumer's immutable files";
  ASSERT_TRUE(SetImmutable(folder, false));
  ASSERT_TRUE(WaitUntil(75s, [&] {
    const int64_t now = ConsumerCreated(raw, stream, consumer);
    return now != 0 && now != before;
  })) << "the consumer was not made again";
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(6)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(6) == 1; }));
  // Past the acknowledgement wait: what a consumer holding the old state had pending comes back.
  std::this_thread::sleep_for(3s);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(g.Count(i), 1) << N(i);
  EXPECT_GE(log.sink->Count({"came back with the state of the lost one"}), 1u);
  auto ci = ConsumerOnServer(raw, stream, consumer);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->NumAckPending, 0);
}

// A message one instance of a group failed, and the server then gave to another instance, which
// handled it, is not offered again by the first when the consumer is lost afterwards. Nor is one
// the first instance handled before the other joined the group handed over again by a consumer
// the other made again: it resumes after what the consumer had delivered when it joined.
TEST(JetStreamServer, AFailedMessageAnotherInstanceHandledIsNotOfferedAgainAfterALoss) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  const std::string subject = UniqueSubject("takenelsewhere");
  const std::string stream = StreamName(subject);
  const std::string consumer = GroupConsumerName("takenElsewhereSvc", subject);
  auto p = Params(url, "takenElsewhereSvc", log.logger);
  p.FailedMessageRedeliveryDelay = 1s;
  GroupAttempts g;
  g.failOnce = {N(1)};
  g.holdOnce = {N(2)};
  std::vector<std::unique_ptr<Queue>> instances;
  ReleaseAtEnd releaseAtEnd{g.release};
  auto listen = [&](int i) {
    instances.push_back(MustQueue(p));
    model::ListenEventParams lp;
    return instances.back()->ListenEventInQueueGroup(Context(), subject, &lp, g.Handler(i));
  };
  // The first instance fails the first message and holds the second, so the server gives the
  // first, when it is due, to the second instance.
  ASSERT_FALSE(listen(0));
  ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.holding.load() == 1; }));
  ASSERT_EQ(g.Count(1), 1);
  ASSERT_FALSE(listen(1));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(1) == 2; }));
  ASSERT_TRUE(g.HandledBy(1, 1));
  g.release = true;
  // Given the time to find, once it pulls again, that the message went to the other instance.
  WaitUntil(10s, [&] {
    return log.sink->Count({"failed messages offered to another instance of the group", R"("messages":1)"}) == 1;
  });
  const int64_t before = ConsumerCreated(raw, stream, consumer);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_TRUE(DeleteConsumer(raw, stream, consumer));
  ASSERT_TRUE(WaitUntil(75s, [&] {
    const int64_t now = ConsumerCreated(raw, stream, consumer);
    return now != 0 && now != before;
  })) << "the consumer was not made again";
  // Both instances hear of the loss: one makes the consumer again, the other finds it made (when
  // its pull hears of the deletion, or at its next look-up of the consumer).
  WaitUntil(45s, [&] {
    return log.sink->Count({"consumer made again"}) + log.sink->Count({"made again by another instance"}) >= 2;
  });
  ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(3)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(3) == 1; }));
  std::this_thread::sleep_for(2s);  // longer than the redelivery delay: nothing more comes
  EXPECT_EQ(g.Count(1), 2);
  EXPECT_EQ(g.Count(2), 1);
  EXPECT_EQ(g.Count(3), 1);
  instances.clear();
  js_DeleteStream(raw.js(), stream.c_str(), nullptr, &jerr);
}

// Two instances of a group that both pull while their consumer is lost, each handed some of the
// messages before: both hear of the loss at once, and whichever would make the consumer again
// first, nothing handled before the loss is handed over again, and what is published after it is
// handled once. Taken over several subjects, as which instance comes first is the server's.
TEST(JetStreamServer, BothInstancesPullingAtTheirConsumersLossHandOverNothingTwice) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  auto p = Params(url, "bothPullSvc", log.logger);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string subject = UniqueSubject("bothpull");
    const std::string stream = StreamName(subject);
    const std::string consumer = GroupConsumerName("bothPullSvc", subject);
    GroupAttempts g;
    std::vector<std::unique_ptr<Queue>> instances;
    for (int i = 0; i < 2; ++i) {
      instances.push_back(MustQueue(p));
      model::ListenEventParams lp;
      lp.EventsBatchSizeCount = 1;
      ASSERT_FALSE(instances.back()->ListenEventInQueueGroup(Context(), subject, &lp, g.Handler(i)));
    }
    // Published one at a time, so that the two pulls waiting take turns.
    int published = 0;
    auto publish = [&] {
      ++published;
      ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(published)}));
      ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(published) == 1; }));
    };
    bool both = false;
    while (published < 40 && !both) {
      publish();
      both = published >= 6 && g.HandledBy(published, 0) != g.HandledBy(published - 1, 0);
    }
    ASSERT_TRUE(both) << "one instance handled everything";
    // Both pull at the loss, so both hear of it at once.
    ASSERT_TRUE(WaitUntil(10s, [&] {
      auto ci = ConsumerOnServer(raw, stream, consumer);
      return ci && ci->NumWaiting >= 2;
    }));
    const int64_t before = ConsumerCreated(raw, stream, consumer);
    ASSERT_TRUE(DeleteConsumer(raw, stream, consumer));
    ASSERT_TRUE(WaitUntil(75s, [&] {
      const int64_t now = ConsumerCreated(raw, stream, consumer);
      return now != 0 && now != before;
    })) << "the consumer was not made again";
    const int lost_at = published;
    for (int i = 0; i < 4; ++i) {
      ++published;
      ASSERT_FALSE(instances[0]->PublishEvent(Context(), subject, RawJSONEvent{N(published)}));
    }
    ASSERT_TRUE(WaitUntil(15s, [&] {
      for (int i = lost_at + 1; i <= published; ++i) {
        if (g.Count(i) == 0) return false;
      }
      return true;
    }));
    std::this_thread::sleep_for(1s);  // nothing more comes
    for (int i = 1; i <= published; ++i) EXPECT_EQ(g.Count(i), 1) << N(i) << (i <= lost_at ? " (before the loss)" : "");
    instances.clear();
    jsErrCode jerr = static_cast<jsErrCode>(0);
    js_DeleteStream(raw.js(), stream.c_str(), nullptr, &jerr);
  }
}

// A message whose handler runs longer than the acknowledgement wait is told to the server as in
// progress meanwhile: it is not offered again beside its handler (a copy handled with success
// would settle it, and the handler's failure would then be lost). Once the handler fails, the
// message is offered again. Waits shortened: a wait of 1 s, a handler of 4 s.
TEST(JetStreamServer, AMessageIsNotOfferedAgainWhileItsHandlerRuns) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("longhandler");
  // Before the queue, which lets its handlers end before it goes.
  std::atomic<int> calls{0}, running{0}, most{0};
  auto p = Params(url, "longHandlerSvc", log.logger);
  p.FailedMessageRedeliveryDelay = 200ms;
  auto q = MustQueue(p);
  model::ListenEventParams lp;
  lp.AckWait = 1s;
  lp.HandleInNumberThreads = 2;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, [&](const Context&, std::string_view) -> Error {
    const int n = ++calls;
    const int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (n == 1) std::this_thread::sleep_for(4s);
    --running;
    return n == 1 ? NewError("the site did not answer") : Error();
  }));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_TRUE(WaitUntil(20s, [&] { return calls.load() >= 2; })) << "the failed message was not offered again";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(most.load(), 1) << "offered again while its handler ran";
  EXPECT_EQ(calls.load(), 2);
}

// A message an instance of a group was handed and never settled (the instance was killed) comes
// to the next run of the service once the acknowledgement wait is over, also when that run updates
// the group's consumer at its start.
TEST(JetStreamServer, WhatAKilledInstanceHeldComesToTheNextRunAfterTheAckWait) {
  CapturedLog log;
  const std::string url = zc::testing::NatsURL();
  const std::string subject = UniqueSubject("killedheld");
  const std::string stream = StreamName(subject);
  const std::string consumer = GroupConsumerName("killedHeldSvc", subject);
  auto p = Params(url, "killedHeldSvc", log.logger);
  GroupAttempts g;
  model::ListenEventParams lp;
  lp.AckWait = 2s;
  lp.EventsDeliverPolicy = model::DeliverAllPolicy;
  {
    auto first = MustQueue(p);
    auto params = lp;
    ASSERT_FALSE(first->ListenEventInQueueGroup(Context(), subject, &params, g.Handler(0)));
    ASSERT_FALSE(first->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
    ASSERT_TRUE(WaitUntil(10s, [&] { return g.Count(1) == 1; }));
  }
  {
    // The killed instance: pulls the next message and goes without a word.
    RawClient killed(url);
    ASSERT_TRUE(killed.ok());
    auto pub = MustQueue(Params(url, "killedHeldPub", log.logger));
    ASSERT_FALSE(pub->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = consumer.c_str();
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    ASSERT_EQ(js_PullSubscribe(&sub, killed.js(), jetstream::StreamSubject(subject).c_str(), consumer.c_str(), nullptr, &so, &jerr),
              NATS_OK);
    natsMsgList list{nullptr, 0};
    ASSERT_EQ(natsSubscription_Fetch(&list, sub, 1, 5000, &jerr), NATS_OK);
    ASSERT_EQ(list.Count, 1);
    natsMsgList_Destroy(&list);
    natsSubscription_Destroy(sub);
  }
  auto next = MustQueue(p);
  auto params = lp;
  ASSERT_FALSE(next->ListenEventInQueueGroup(Context(), subject, &params, g.Handler(1)));
  EXPECT_TRUE(WaitUntil(20s, [&] { return g.Count(2) == 1; })) << "the held message did not come back";
  next.reset();
  RawClient raw(url);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  js_DeleteStream(raw.js(), stream.c_str(), nullptr, &jerr);
}

// A subscription made while its stream's creation could not be read (the answer lost) tells a
// stream made anew since by the message under the highest sequence it was handed: one holding as
// many messages as were handed over has all of them handed over, none skipped.
TEST(JetStreamServer, AStreamMadeAnewIsToldWithoutItsCreationTime) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  testing::AckDroppingRelay relay(server.Port());
  CapturedLog log;
  auto q = MustQueue(Params(relay.URL(), "anewSvc", log.logger));
  const std::string subject = UniqueSubject("anew");
  RawClient raw(server.URL());
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));  // the stream is known from now on
  GroupAttempts g;
  g.holdOnce = {N(3)};
  ReleaseAtEnd releaseAtEnd{g.release};
  relay.DropStreamInfo(1);
  model::ListenEventParams lp;
  lp.EventsDeliverPolicy = model::DeliverAllPolicy;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, g.Handler(0)));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(3)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return g.holding.load() == 1; }));
  // While the subscription holds the third message, the stream goes, and the next publishes make
  // it anew, with as many messages.
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_DeleteStream(raw.js(), StreamName(subject).c_str(), nullptr, &jerr), NATS_OK) << jerr;
  for (int i = 11; i <= 13; ++i) ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(i)}));
  // The loop's pulls go unanswered: it finds the consumer gone at its next look-up, after 30 s
  // without messages.
  g.release = true;
  ASSERT_TRUE(WaitUntil(60s, [&] { return g.Count(11) == 1 && g.Count(12) == 1 && g.Count(13) == 1; }))
      << "the new stream's first messages were skipped";
  std::this_thread::sleep_for(500ms);  // nothing more comes
  for (int i : {1, 2, 3, 11, 12, 13}) EXPECT_EQ(g.Count(i), 1) << N(i);
}

// A lost consumer that cannot be made again (the stream made anew by another hand, with room for
// one consumer, which another took) leaves the process not ready, the subscription named among
// the queue connections that are down, until it is made: then its work goes on.
TEST(JetStreamServer, AConsumerThatCannotBeMadeAgainLeavesTheProcessNotReady) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto q = MustQueue(Params(server.URL(), "unmadeSvc", log.logger));
  const std::string subject = UniqueSubject("unmade");
  // The handler of the second message holds the subscription's loop while the server changes.
  std::atomic<bool> release{false};
  Seen seen;
  auto record = seen.Handler();
  model::ListenEventParams lp;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, [&](const Context& ctx, std::string_view ev) {
    if (ev == N(2)) {
      while (!release.load()) std::this_thread::sleep_for(10ms);
    }
    return record(ctx, ev);
  }));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() == 1; }));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(2)}));
  std::this_thread::sleep_for(300ms);

  server.Stop();
  server.WipeStore();
  ASSERT_TRUE(server.Start());
  RawClient raw(server.URL());
  ASSERT_TRUE(raw.ok());
  const std::string stream = StreamName(subject), streamSubject = jetstream::StreamSubject(subject);
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const char* subjects[] = {streamSubject.c_str()};
  sc.Name = stream.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.MaxConsumers = 1;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, raw.js(), &sc, nullptr, &jerr), NATS_OK) << jerr;
  jsStreamInfo_Destroy(si);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = "squatter";
  cc.AckPolicy = js_AckExplicit;
  jsConsumerInfo* ci = nullptr;
  ASSERT_EQ(js_AddConsumer(&ci, raw.js(), stream.c_str(), &cc, nullptr, &jerr), NATS_OK) << jerr;
  jsConsumerInfo_Destroy(ci);
  release = true;

  const std::string name = "testhost-unmadeSvc consumer " + GroupConsumerName("unmadeSvc", subject);
  auto down = [&] { return DownConnectionNames().find(name) != std::string::npos; };
  ASSERT_TRUE(WaitUntil(15s, down)) << "the subscription without its consumer counts as up";
  EXPECT_GE(log.sink->Count({"failed make consumer again", R"("level":"error")"}), 1u);
  ASSERT_TRUE(DeleteConsumer(raw, stream, "squatter"));
  ASSERT_TRUE(WaitUntil(15s, [&] { return !down(); }));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(3)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() == 3; })) << seen.Size() << " of 3 handled";
}

struct LossMetrics : QueueMetrics {
  std::mutex mu;
  std::vector<std::string> lost;
  void MeasureEventHandlingDuration(std::string_view, std::chrono::nanoseconds) override {}
  void CountLostEvent(std::string_view subject) override {
    std::lock_guard lock(mu);
    lost.emplace_back(subject);
  }
};

// Publishing returns once the server has the message, or with the error that kept it from it,
// never later than its context allows; a message larger than the server takes is refused before
// it is sent.
TEST(JetStreamServer, PublishWaitsForTheAcknowledgementWithinItsContext) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto p = Params(server.URL(), "pubSvc", log.logger);
  // Six attempts, some 12 s in all with their doubling pauses: the restarted server below takes a
  // loaded machine seconds to take publications again.
  p.PublishAttempts = 6;
  p.PublishRetryBackoff = 100ms;
  p.PublishAckWait = 1s;
  auto q = MustQueue(p);
  auto metrics = std::make_shared<LossMetrics>();
  q->SetMetrics(metrics);
  const std::string subject = UniqueSubject("await");
  Seen seen;
  model::ListenEventParams lp;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, seen.Handler()));

  EXPECT_GT(q->MaxPayload(), 0);
  std::string big = R"({"x":")" + std::string(static_cast<size_t>(q->MaxPayload()), 'a') + R"("})";
  auto start = std::chrono::steady_clock::now();
  Error too_big = q->PublishWrittenEventJSON(Context(), subject, big);
  EXPECT_TRUE(Is(too_big, ErrPayloadTooLarge())) << too_big.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Down for longer than one attempt waits: a later attempt gets through, within the context.
  server.Stop();
  std::thread restart([&] {
    std::this_thread::sleep_for(1500ms);
    server.Start();
  });
  {
    auto [ctx, cancel] = WithTimeout(Context(), 60s);
    EXPECT_FALSE(q->PublishEvent(ctx, subject, RawJSONEvent{N(1)}));
    cancel();
  }
  restart.join();
  ASSERT_TRUE(WaitUntil(30s, [&] { return seen.Size() == 1; }));
  EXPECT_EQ(q->PublishLossCount(), 0u);

  // Down for good: the publisher gets the error when its context ends, and the failure is counted.
  server.Stop();
  start = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = WithTimeout(Context(), 700ms);
    Error err = q->PublishEvent(ctx, subject, RawJSONEvent{N(2)});
    EXPECT_TRUE(err);
    cancel();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Without a deadline of its own, the attempts bound the wait (some 12 s).
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(q->PublishEvent(Context(), subject, RawJSONEvent{N(3)}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_GE(q->PublishLossCount(), 2u);
  EXPECT_GE(log.sink->Count({R"("level":"error")", "failed publish eventData, for subject: " + subject}), 2u);
  std::lock_guard lock(metrics->mu);
  EXPECT_GE(metrics->lost.size(), 2u);
  EXPECT_EQ(metrics->lost.front(), subject);
}

// An announcement of work already done that the server cannot take (it is away, or its store is
// full) is kept and sent once the server takes it: every message its publisher was told went out
// reaches the stream exactly once, in the order published. A message too large is refused, not
// kept; what is still kept when the queue goes is logged and counted as lost.
TEST(JetStreamServer, KeptAnnouncementsReachTheStreamOnceTheServerTakesThem) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto p = Params(server.URL(), "keptSvc", log.logger);
  p.PublishAttempts = 2;
  p.PublishRetryBackoff = 50ms;
  p.PublishAckWait = 500ms;
  auto q = MustQueue(p);
  auto metrics = std::make_shared<LossMetrics>();
  q->SetMetrics(metrics);
  const std::string subject = UniqueSubject("kept");
  ASSERT_FALSE(q->PublishEventKept(Context(), subject, N(0)));
  std::string big = R"({"x":")" + std::string(static_cast<size_t>(q->MaxPayload()), 'a') + R"("})";
  EXPECT_TRUE(Is(q->PublishEventKept(Context(), subject, big), ErrPayloadTooLarge()));
  EXPECT_TRUE(q->PublishEventKept(Context(), subject, "{not json"));
  EXPECT_EQ(q->KeptCount(), 0u);
  int published = 1;

  // Away: kept, and told nil.
  server.Stop();
  ASSERT_TRUE(WaitUntil(5s, [&] { return !q->Connected(); }));
  for (; published < 6; ++published) {
    EXPECT_FALSE(q->PublishEventKept(Context().WithValue(std::string(commonutil::kXRequestIDKey), "req-" + std::to_string(published)),
                                     subject, N(published)));
  }
  EXPECT_EQ(q->KeptCount(), 5u);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(30s, [&] { return q->KeptCount() == 0; })) << q->KeptCount() << " still kept";

  // Full: what the store refuses is kept until it has room again.
  server.Stop();
  server.LimitFileStore(256 * 1024);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(15s, [&] { return q->Connected(); }));
  const std::string pad(8 * 1024, 'p');
  for (; published < 200 && q->KeptCount() < 3; ++published) {
    EXPECT_FALSE(q->PublishEventKept(Context(), subject, R"({"n":)" + std::to_string(published) + R"(,"pad":")" + pad + R"("})"));
  }
  ASSERT_GE(q->KeptCount(), 3u) << "the store never filled";
  // A plain publish to the full store fails, marked as the server's want of room.
  Error full = q->PublishEventJSON(Context(), subject, R"({"pad":")" + pad + R"("})");
  EXPECT_TRUE(Is(full, ErrUnavailable())) << full.Message();
  server.Stop();
  server.LimitFileStore(0);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(60s, [&] { return q->KeptCount() == 0; })) << q->KeptCount() << " still kept";

  // Every message, once, in order, each with its publisher's request id.
  Seen seen;
  model::ListenEventParams lp;
  lp.EventsDeliverPolicy = model::DeliverAllPolicy;
  auto reader = MustQueue(Params(server.URL(), "keptReader", log.logger));
  ASSERT_FALSE(reader->ListenEvent(Context(), subject, &lp, seen.Handler()));
  ASSERT_TRUE(WaitUntil(30s, [&] { return seen.Size() >= static_cast<size_t>(published); }))
      << seen.Size() << " of " << published;
  std::this_thread::sleep_for(500ms);
  auto got = seen.Copy();
  ASSERT_EQ(got.size(), static_cast<size_t>(published));
  for (int i = 0; i < published; ++i) {
    EXPECT_TRUE(got[i].first.starts_with(R"({"n":)" + std::to_string(i) + (i < 6 ? "}" : ","))) << i << ": " << got[i].first;
  }
  EXPECT_EQ(got[3].second, "req-3");
  reader.reset();
  // Of all the attempts the full store refused, only the plain publish's message was lost: those
  // kept and sent later are neither counted nor logged as lost.
  {
    std::lock_guard lock(metrics->mu);
    EXPECT_EQ(metrics->lost, (std::vector<std::string>{subject}));
  }
  EXPECT_EQ(q->PublishLossCount(), 1u);
  EXPECT_EQ(log.sink->Count({R"("level":"error")", "failed publish eventData, for subject: " + subject}), 1u);

  // The queue goes with a message kept: it is logged and counted as lost.
  server.Stop();
  ASSERT_TRUE(WaitUntil(5s, [&] { return !q->Connected(); }));
  ASSERT_FALSE(q->PublishEventKept(Context(), subject, N(999)));
  const size_t lost_before = [&] {
    std::lock_guard lock(metrics->mu);
    return metrics->lost.size();
  }();
  q.reset();
  EXPECT_EQ(log.sink->Count({R"("level":"error")", "kept message on subject " + subject + " lost"}), 1u);
  std::lock_guard lock(metrics->mu);
  EXPECT_EQ(metrics->lost.size(), lost_before + 1);
}

// A message published under an id of its publisher's is stored once however often it goes under
// that id, at once or kept while the server is away (also over the server's restart), and
// messages of other ids (or of the queue's own) are stored each.
TEST(JetStreamServer, MessagesUnderTheirPublishersIdsAreStoredOncePerId) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto p = Params(server.URL(), "keptIDSvc", log.logger);
  p.PublishAttempts = 2;
  p.PublishRetryBackoff = 50ms;
  p.PublishAckWait = 500ms;
  auto q = MustQueue(p);
  const std::string subject = UniqueSubject("keptid");
  ASSERT_FALSE(q->PublishWrittenEventAsyncWithID(Context(), subject, N(1), "id-one").Wait(Context()));
  ASSERT_FALSE(q->PublishWrittenEventAsyncWithID(Context(), subject, N(1), "id-one").Wait(Context()));
  ASSERT_FALSE(q->PublishEventKeptWithID(Context(), subject, N(1), "id-one"));
  EXPECT_EQ(q->KeptCount(), 0u);
  // A publisher whose time ran out (its attempt under the id failed, and may yet be stored) has
  // the message kept, sent under the same id.
  {
    auto [ended, cancel] = WithCancel(Context());
    cancel();
    EXPECT_FALSE(q->PublishEventKeptWithID(ended, subject, N(1), "id-one"));
  }
  ASSERT_TRUE(WaitUntil(30s, [&] { return q->KeptCount() == 0; })) << q->KeptCount() << " still kept";

  server.Stop();
  ASSERT_TRUE(WaitUntil(5s, [&] { return !q->Connected(); }));
  EXPECT_FALSE(q->PublishEventKeptWithID(Context(), subject, N(1), "id-one"));
  EXPECT_FALSE(q->PublishEventKeptWithID(Context(), subject, N(2), "id-two"));
  EXPECT_FALSE(q->PublishEventKeptWithID(Context(), subject, N(2), "id-two"));
  EXPECT_FALSE(q->PublishEventKeptWithID(Context(), subject, N(3), ""));
  EXPECT_FALSE(q->PublishEventKeptWithID(Context(), subject, N(3), ""));
  EXPECT_EQ(q->KeptCount(), 5u);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(30s, [&] { return q->KeptCount() == 0; })) << q->KeptCount() << " still kept";

  Seen seen;
  model::ListenEventParams lp;
  lp.EventsDeliverPolicy = model::DeliverAllPolicy;
  auto reader = MustQueue(Params(server.URL(), "keptIDReader", log.logger));
  ASSERT_FALSE(reader->ListenEvent(Context(), subject, &lp, seen.Handler()));
  ASSERT_TRUE(WaitUntil(30s, [&] { return seen.Size() >= 4; })) << seen.Size();
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> got;
  for (const auto& m : seen.Copy()) got.push_back(m.first);
  EXPECT_EQ(got, (std::vector<std::string>{N(1), N(2), N(3), N(3)}));
}

// A process looks a stream up on the server once, whichever of its threads publishes first and
// however many publish after it, also when another program made the stream (as the events' writer
// makes theirs): a publish of a thread of its own that meets a server that does not answer then
// waits for its acknowledgement only, not for a look-up first.
TEST(JetStreamServer, AStreamAnotherProgramMadeIsLookedUpOncePerProcess) {
  const std::string url = zc::testing::NatsURL();
  CapturedLog log;
  const std::string subject = UniqueSubject("lookedup");
  auto maker = MustQueue(Params(url, "lookupMaker", log.logger));
  ASSERT_FALSE(maker->PublishEventJSON(Context(), subject, N(0)));

  // The server's look-ups of the stream, as they are asked for.
  RawClient raw(url);
  ASSERT_TRUE(raw.ok());
  std::atomic<int> lookups{0};
  natsSubscription* sub = nullptr;
  const std::string info = "$JS.API.STREAM.INFO." + StreamName(subject);
  ASSERT_EQ(natsConnection_Subscribe(
                &sub, raw.nc(), info.c_str(),
                [](natsConnection*, natsSubscription*, natsMsg* m, void* n) {
                  static_cast<std::atomic<int>*>(n)->fetch_add(1);
                  natsMsg_Destroy(m);
                },
                &lookups),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(raw.nc()), NATS_OK);

  auto q = MustQueue(Params(url, "lookupSvc", log.logger));
  for (int i = 1; i <= 4; ++i) {
    std::thread([&] { EXPECT_FALSE(q->PublishEventJSON(Context(), subject, N(i))); }).join();
  }
  EXPECT_TRUE(WaitUntil(10s, [&] { return lookups.load() >= 1; }));
  ASSERT_EQ(natsConnection_Flush(raw.nc()), NATS_OK);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lookups.load(), 1);
  natsSubscription_Destroy(sub);
}

// A kept announcement the server does not answer (frozen, its connection open) waits for one
// acknowledgement, not for every attempt a publish makes: its publisher (a request that has done
// its work) is told nil while the server still sleeps, what it made next joins it, and both reach
// the stream once each and in order when the server wakes, also the first attempt, which the
// server then stores after all.
TEST(JetStreamServer, AKeptAnnouncementTheServerDoesNotAnswerIsKeptAfterOneWait) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto p = Params(server.URL(), "keptFrozenSvc", log.logger);
  // Attempts enough that a publish making all of them lasts far beyond the server's sleep.
  p.PublishAttempts = 1000;
  p.PublishRetryBackoff = 1s;
  p.PublishAckWait = 500ms;
  auto q = MustQueue(p);
  const std::string subject = UniqueSubject("keptfrozen");
  ASSERT_FALSE(q->PublishEventKept(Context(), subject, N(0)));  // the stream is made

  server.Freeze();
  std::atomic<bool> returned{false};
  Error first;
  std::thread publisher([&] {
    first = q->PublishEventKept(Context(), subject, N(1));
    returned = true;
  });
  const bool told_while_asleep = WaitUntil(30s, [&] { return returned.load(); });
  size_t kept = 0;
  if (told_while_asleep) {
    EXPECT_FALSE(q->PublishEventKept(Context(), subject, N(2)));
    kept = q->KeptCount();
  }
  server.Thaw();
  publisher.join();
  ASSERT_TRUE(told_while_asleep) << "the publisher was held until the server woke";
  EXPECT_FALSE(first);
  EXPECT_EQ(kept, 2u);
  ASSERT_TRUE(WaitUntil(60s, [&] { return q->KeptCount() == 0; })) << q->KeptCount() << " still kept";
  EXPECT_EQ(zc::testing::StreamBodies(server.URL(), subject, 3), (std::vector<std::string>{N(0), N(1), N(2)}));
}

// A publish whose caller's time runs out before the frozen server acknowledges it (its attempt
// given up, or still pending at the end) fails marked as a neighbour away: the publisher may come
// again.
TEST(JetStreamServer, APublishWhoseTimeRunsOutUnacknowledgedIsMarkedAway) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto p = Params(server.URL(), "deadlineFrozenSvc", log.logger);
  p.PublishAckWait = 30s;  // the caller's time ends first
  auto q = MustQueue(p);
  const std::string subject = UniqueSubject("deadlinefrozen");
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(0)}));  // the stream is made
  server.Freeze();
  auto [ctx, cancel] = WithTimeout(Context(), 1s);
  Error err = q->PublishEvent(ctx, subject, RawJSONEvent{N(1)});
  cancel();
  server.Thaw();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrUnavailable())) << err.Message();
}

// A queue that goes while the server takes messages again sends what it kept before it goes, even
// when its sender is in the middle of a long pause after the server's refusals: also one closed
// first (Disconnect), as programs close their queues at their stop.
TEST(JetStreamServer, AQueueThatGoesSendsWhatItKeptWhileTheServerTakesIt) {
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "closed, then gone" : "gone");
    NatsServerProcess server;
    server.LimitFileStore(128 * 1024);
    ASSERT_TRUE(server.Start());
    CapturedLog log;
    auto p = Params(server.URL(), "drainSvc", log.logger);
    p.PublishAttempts = 1;
    p.PublishAckWait = 500ms;
    auto q = MustQueue(p);
    const std::string subject = UniqueSubject("drain");
    const std::string pad(8 * 1024, 'p');
    int published = 0;
    for (; published < 100 && q->KeptCount() == 0; ++published) {
      ASSERT_FALSE(q->PublishEventKept(Context(), subject, R"({"n":)" + std::to_string(published) + R"(,"pad":")" + pad + R"("})"));
    }
    ASSERT_EQ(q->KeptCount(), 1u) << "the store never filled";
    // The sender's pauses double after each refusal: some nine seconds on, it waits for about eight.
    std::this_thread::sleep_for(9s);
    server.Stop();
    server.LimitFileStore(0);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitUntil(15s, [&] { return q->Connected(); }));
    if (closed_first) EXPECT_FALSE(q->Disconnect());
    q.reset();
    EXPECT_EQ(log.sink->Count({"kept message on subject " + subject + " lost"}), 0u);
    RawClient raw(server.URL());
    ASSERT_TRUE(raw.ok());
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->State.Msgs, static_cast<uint64_t>(published));
    jsStreamInfo_Destroy(si);
  }
}

// A publish the server is away for all its wait is refused, and it stays refused: the client holds
// nothing of it back to send once the server is there again, so a publisher told of the failure
// (who will send it anew) does not find it stored all the same.
TEST(JetStreamServer, APublishRefusedWhileTheServerIsAwayIsNotStoredOnceItIsBack) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto p = Params(server.URL(), "awaySvc", log.logger);
  p.PublishAttempts = 2;
  p.PublishRetryBackoff = 50ms;
  p.PublishAckWait = 500ms;
  auto q = MustQueue(p);
  const std::string subject = UniqueSubject("away");
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(0)}));

  server.Stop();
  ASSERT_TRUE(WaitUntil(5s, [&] { return log.sink->Count({"disconnected from NATS server"}) >= 1; }));
  {
    auto [ctx, cancel] = WithTimeout(Context(), 2s);
    EXPECT_TRUE(q->PublishEvent(ctx, subject, RawJSONEvent{N(1)}));
    cancel();
  }
  Error away = q->PublishEvent(Context(), subject, RawJSONEvent{N(2)});
  EXPECT_TRUE(away) << "the attempts bound the wait";
  EXPECT_TRUE(Is(away, ErrUnavailable())) << "a server away is no verdict on the message: " << away.Message();
  {
    auto [ctx, cancel] = WithTimeout(Context(), 2s);
    EXPECT_TRUE(q->PublishWrittenEventAsync(ctx, subject, N(3)).Wait(ctx));
    cancel();
  }
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(15s, [&] { return log.sink->Count({"successfully reconnected to NATS server"}) >= 1; }));
  // Taken once the server is back: whatever the client still held went out before it.
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(4)}));

  RawClient raw(server.URL());
  ASSERT_TRUE(raw.ok());
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr), NATS_OK);
  EXPECT_EQ(si->State.Msgs, 2u) << "a refused publish was stored once the server came back";
  jsStreamInfo_Destroy(si);
}

TEST(JetStreamServer, RepeatAfterALostAcknowledgementIsStoredOnce) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  testing::AckDroppingRelay relay(server.Port());
  CapturedLog log;
  auto p = Params(relay.URL(), "dedupSvc", log.logger);
  p.PublishAttempts = 3;
  p.PublishRetryBackoff = 50ms;
  p.PublishAckWait = 500ms;
  auto q = MustQueue(p);
  const std::string subject = UniqueSubject("dedup");
  RawClient raw(server.URL());
  ASSERT_TRUE(raw.ok());

  // The server stores the first attempt, its acknowledgement is lost, the queue sends it again
  // with the same id and the publisher gets its success.
  relay.DropAcks(1);
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(1)}));
  EXPECT_EQ(relay.Dropped(), 1);
  EXPECT_EQ(log.sink->Count({"publish not acknowledged, sending again", R"("attempt":1)"}), 1u);
  EXPECT_EQ(q->PublishLossCount(), 0u);

  // Two more messages, in flight together: each its own id.
  auto two = q->PublishWrittenEventAsync(Context(), subject, N(2));
  auto three = q->PublishWrittenEventAsync(Context(), subject, N(3));
  EXPECT_FALSE(two.Wait(Context()));
  EXPECT_FALSE(three.Wait(Context()));

  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr), NATS_OK);
  EXPECT_EQ(si->State.Msgs, 3u) << "the repeat was stored a second time";
  jsStreamInfo_Destroy(si);
  std::set<std::string> ids;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    natsMsg* m = nullptr;
    ASSERT_EQ(js_GetMsg(&m, raw.js(), StreamName(subject).c_str(), seq, nullptr, nullptr), NATS_OK);
    const char* id = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(m, "Nats-Msg-Id", &id), NATS_OK);
    ids.insert(id);
    natsMsg_Destroy(m);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// A pull with answers of an earlier one already waiting on its subscription, and more arriving
// while it collects (what a pull that timed out on this side leaves behind): the answers come
// back within the list, however many waited. With the batch asked as it stood, half a batch
// waiting or more made the client library write the later arrivals past its list.
TEST(JetStreamServer, APullWithLateAnswersWaitingStaysWithinItsList) {
  RawClient raw(zc::testing::NatsURL());
  ASSERT_TRUE(raw.ok());
  RawClient other(zc::testing::NatsURL());
  ASSERT_TRUE(other.ok());
  const std::string subject = UniqueSubject("late");
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const std::string stream = StreamName(subject);
  const char* subjects[] = {subject.c_str()};
  sc.Name = stream.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_AddStream(nullptr, raw.js(), &sc, nullptr, &jerr), NATS_OK);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(js_Publish(nullptr, raw.js(), subject.c_str(), "m", 1, nullptr, &jerr), NATS_OK);
  struct Case {
    int batch, waiting;
  };
  for (Case c : {Case{7, 0}, Case{7, 3}, Case{7, 4}, Case{7, 7}, Case{8, 4}, Case{2, 1}, Case{7, 12}}) {
    SCOPED_TRACE(::testing::Message() << "batch " << c.batch << ", " << c.waiting << " waiting");
    // A consumer of its own for each case, so that nothing of an earlier one waits.
    natsSubscription* sub = nullptr;
    const std::string durable = "late" + std::to_string(c.batch) + "x" + std::to_string(c.waiting);
    ASSERT_EQ(js_PullSubscribe(&sub, raw.js(), subject.c_str(), durable.c_str(), nullptr, nullptr, &jerr), NATS_OK);
    const std::string inbox = natsSubscription_GetSubject(sub);
    for (int i = 0; i < c.waiting; ++i) ASSERT_EQ(natsConnection_PublishString(other.nc(), inbox.c_str(), "late"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(other.nc()), NATS_OK);
    int msgs = 0, bytes = 0;
    ASSERT_TRUE(WaitUntil(10s, [&] {
      return natsSubscription_GetPending(sub, &msgs, &bytes) == NATS_OK && msgs == c.waiting;
    }));
    const int asked = detail::SafeFetchBatch(c.batch, msgs);
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < 20; ++i) (void)natsConnection_PublishString(other.nc(), inbox.c_str(), "late");
      (void)natsConnection_Flush(other.nc());
    });
    natsMsgList list{nullptr, 0};
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = c.batch;
    req.NoWait = true;
    req.Expires = int64_t{500} * 1000000;
    natsStatus st = detail::FetchWaiting(&list, sub, &req);
    later.join();
    EXPECT_EQ(st, NATS_OK) << natsStatus_GetText(st);
    EXPECT_GE(list.Count, std::min(asked, c.waiting));  // what waited comes back first
    EXPECT_LE(list.Count, asked);
    for (int i = 0; i < list.Count; ++i) {
      if (natsMsg_GetDataLength(list.Msgs[i]) == 1) natsMsg_Ack(list.Msgs[i], nullptr);
    }
    natsMsgList_Destroy(&list);
    // What came after the pull waits for the next one, which takes it as safely.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(natsSubscription_GetPending(sub, &msgs, &bytes), NATS_OK);
    jsFetchRequest_Init(&req);
    req.Batch = c.batch;
    req.NoWait = true;
    req.Expires = int64_t{500} * 1000000;
    const int next_asked = detail::SafeFetchBatch(c.batch, msgs);
    st = detail::FetchWaiting(&list, sub, &req);
    EXPECT_EQ(st, NATS_OK) << natsStatus_GetText(st);
    EXPECT_LE(list.Count, next_asked);
    for (int i = 0; i < list.Count; ++i) {
      if (natsMsg_GetDataLength(list.Msgs[i]) == 1) natsMsg_Ack(list.Msgs[i], nullptr);
    }
    natsMsgList_Destroy(&list);
    EXPECT_EQ(natsSubscription_Unsubscribe(sub), NATS_OK);
    natsSubscription_Destroy(sub);
  }
  EXPECT_EQ(js_DeleteStream(raw.js(), stream.c_str(), nullptr, &jerr), NATS_OK);
}

// A publisher may keep more publications than the connection's table holds before it waits for
// any: the ones beyond are awaited as they are sent, and every message is stored once.
TEST(JetStreamServer, ManyPublicationsInFlightAreAllStored) {
  CapturedLog log;
  auto params = Params(zc::testing::NatsURL(), "manySvc", log.logger);
  // The acknowledgements of 10,000 publications take a loaded machine longer than the default
  // wait of 5 s; one given up on would be counted as lost although the server stored it.
  params.PublishAckWait = 120s;
  auto q = MustQueue(params);
  const std::string subject = UniqueSubject("many");
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(-1)}));
  constexpr int kCount = 5000;
  std::vector<Publication> sent;
  for (int i = 0; i < kCount; ++i) sent.push_back(q->PublishWrittenEventAsync(Context(), subject, N(i)));
  for (auto& p : sent) ASSERT_FALSE(p.Wait(Context()));
  // Dropped without a wait, publications still complete and give their slots back.
  for (int i = 0; i < kCount; ++i) (void)q->PublishWrittenEventAsync(Context(), subject, N(kCount + i));
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(-2)}));
  RawClient raw(zc::testing::NatsURL());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(WaitUntil(20s, [&] {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr) != NATS_OK) return false;
    const uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n == 2 * kCount + 2;
  }));
  EXPECT_EQ(q->PublishLossCount(), 0u);
}

// Publishers on several threads share one connection's table without a lock: each gets the
// outcome of its own messages, also those it drops without a wait or waits for with a context
// that has already ended.
TEST(JetStreamServer, PublishersOnManyThreadsShareTheConnection) {
  CapturedLog log;
  auto q = MustQueue(Params(zc::testing::NatsURL(), "threadsSvc", log.logger));
  const std::string subject = UniqueSubject("threads");
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(-1)}));
  constexpr int kThreads = 8, kEach = 1500;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [ended, cancel] = WithCancel(Context());
      cancel();
      std::vector<Publication> sent;
      for (int i = 0; i < kEach; ++i) {
        sent.push_back(q->PublishWrittenEventAsync(Context(), subject, N(t * kEach + i)));
        if (i % 97 == 0) {
          // Waited for at once, dropped, or given up by an ended context: all still stored.
          if (auto err = sent.back().Wait(Context()); err) ++failed;
          (void)q->PublishWrittenEventAsync(Context(), subject, N(-2));
          (void)sent.back().Wait(ended);
        }
      }
      for (auto& p : sent) {
        if (auto err = p.Wait(Context()); err) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  RawClient raw(zc::testing::NatsURL());
  ASSERT_TRUE(raw.ok());
  const uint64_t drops = kThreads * ((kEach + 96) / 97);
  ASSERT_TRUE(WaitUntil(20s, [&] {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, raw.js(), StreamName(subject).c_str(), nullptr, nullptr) != NATS_OK) return false;
    const uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n == 1 + kThreads * kEach + drops;
  }));
}

// Every message the stream holds, in order (its bodies as stored).
std::vector<std::string> StoredBodies(RawClient& raw, const std::string& subject) {
  std::vector<std::string> out;
  const std::string stream = StreamName(subject);
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, raw.js(), stream.c_str(), nullptr, nullptr) != NATS_OK) return out;
  const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  for (uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
    natsMsg* m = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_GetMsg(&m, raw.js(), stream.c_str(), seq, nullptr, &jerr) != NATS_OK) continue;
    out.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
  }
  return out;
}

// Fibers of one loop publish at once while the first publish of each waits on the server (the
// stream's look-up, and its creation when it does not exist yet): each message is stored with
// its own publisher's bytes, once, whatever the other fibers of the thread published meanwhile.
// The bodies differ in length, so that one written over another also moves it.
TEST(JetStreamServer, FibersOfOneLoopPublishTheirOwnBodiesWhileTheFirstPublishWaits) {
  struct Case {
    const char* name;
    bool streamExists;  // made beforehand by another connection, not yet known to this one
  };
  for (const Case& c : {Case{"absent", false}, Case{"unknown", true}}) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    const std::string subject = UniqueSubject(std::string("fibers") + c.name);
    if (c.streamExists) {
      auto other = MustQueue(Params(zc::testing::NatsURL(), "fibersOther", log.logger));
      ASSERT_FALSE(other->PublishEvent(Context(), subject, RawJSONEvent{N(-1)}));
    }
    auto q = MustQueue(Params(zc::testing::NatsURL(), "fibersSvc", log.logger));
    constexpr int kFibers = 24, kEach = 3;
    struct Publisher final : fiber::Task {
      Queue* q = nullptr;
      const std::string* subject = nullptr;
      int index = 0;
      int* left = nullptr;
      boost::asio::io_context* ioc = nullptr;
      std::vector<std::string> errors;
      static std::string Payload(int fiber, int n) {
        return R"({"fiber":)" + std::to_string(fiber) + R"(,"n":)" + std::to_string(n) + R"(,"pad":")" +
               std::string(static_cast<size_t>(fiber * 41 + n * 7), 'a' + static_cast<char>(fiber % 26)) + "\"}";
      }
      static std::string RequestId(int fiber) { return "req-" + std::to_string(fiber); }
      void Run() override {
        Context ctx = Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), RequestId(index));
        // The first awaited at once; then two in flight together.
        if (auto err = q->PublishWrittenEventJSON(ctx, *subject, Payload(index, 0)); err) errors.push_back(err.Message());
        std::vector<Publication> sent;
        for (int n = 1; n < kEach; ++n) sent.push_back(q->PublishWrittenEventAsync(ctx, *subject, Payload(index, n)));
        for (auto& p : sent) {
          if (auto err = p.Wait(ctx); err) errors.push_back(err.Message());
        }
      }
      void Done() noexcept override {
        if (--*left == 0) ioc->stop();
      }
    };
    boost::asio::io_context ioc;
    fiber::Loop loop(ioc);
    std::vector<Publisher> tasks(kFibers);
    int left = kFibers;
    for (int i = 0; i < kFibers; ++i) {
      auto& t = tasks[static_cast<size_t>(i)];
      t.q = q.get();
      t.subject = &subject;
      t.index = i;
      t.left = &left;
      t.ioc = &ioc;
      boost::asio::post(ioc, [&loop, &t] { loop.Start(&t); });
    }
    auto work = boost::asio::make_work_guard(ioc);
    ioc.run();
    for (const auto& t : tasks) EXPECT_TRUE(t.errors.empty()) << t.index << ": " << t.errors.front();

    std::multiset<std::string> want;
    if (c.streamExists) want.insert(WrapWrittenQueueEvent("", N(-1)));
    for (int i = 0; i < kFibers; ++i) {
      for (int n = 0; n < kEach; ++n) want.insert(WrapWrittenQueueEvent(Publisher::RequestId(i), Publisher::Payload(i, n)));
    }
    RawClient raw(zc::testing::NatsURL());
    ASSERT_TRUE(raw.ok());
    std::vector<std::string> stored;
    ASSERT_TRUE(WaitUntil(20s, [&] {
      stored = StoredBodies(raw, subject);
      return stored.size() >= want.size();
    })) << stored.size() << " of " << want.size() << " stored";
    const std::multiset<std::string> got(stored.begin(), stored.end());
    for (const auto& body : got) EXPECT_EQ(want.count(body), 1u) << "stored " << got.count(body) << " times: " << body;
    for (const auto& body : want) EXPECT_EQ(got.count(body), 1u) << "not stored once: " << body;
    EXPECT_EQ(q->PublishLossCount(), 0u);
    jsErrCode jerr = static_cast<jsErrCode>(0);
    EXPECT_EQ(js_DeleteStream(raw.js(), StreamName(subject).c_str(), nullptr, &jerr), NATS_OK);
  }
}

// While its connection is down the process is not ready: the connection is counted as down and
// writes an error line each period until the server is back, however long that takes.
TEST(JetStreamServer, ReconnectsForeverAndReportsNotReadyWhileDown) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  SetDownReportPeriod(300ms);
  auto q = MustQueue(Params(server.URL(), "downSvc", log.logger));
  const std::string subject = UniqueSubject("down");
  Seen seen;
  model::ListenEventParams lp;
  ASSERT_FALSE(q->ListenEventInQueueGroup(Context(), subject, &lp, seen.Handler()));
  const auto name = "testhost-downSvc";
  auto down = [&] {
    for (const auto& c : Connections()) {
      if (c.name == name) return !c.connected;
    }
    return false;
  };
  EXPECT_FALSE(down());
  server.Stop();
  ASSERT_TRUE(WaitUntil(5s, down));
  EXPECT_GE(ConnectionsDown(), 1);
  EXPECT_NE(DownConnectionNames().find(name), std::string::npos);
  // Longer than the client's own reconnection budget would have lasted.
  ASSERT_TRUE(WaitUntil(10s, [&] {
    return log.sink->Count({R"("level":"error")", "queue connection is down, reconnecting", name}) >= 3;
  }));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(45s, [&] { return !down(); }));
  EXPECT_EQ(log.sink->Count({"no more auto reconnections"}), 0u);
  ASSERT_FALSE(q->PublishEvent(Context(), subject, RawJSONEvent{N(7)}));
  ASSERT_TRUE(WaitUntil(10s, [&] { return seen.Size() == 1; }));
  SetDownReportPeriod(60s);
  q.reset();
  for (const auto& c : Connections()) EXPECT_NE(c.name, name) << "a closed connection stays registered";
}

TEST(JetStreamServer, ReportsLameDuckMode) {
  NatsServerProcess server;
  ASSERT_TRUE(server.Start());
  CapturedLog log;
  auto q = MustQueue(Params(server.URL(), "ldmSvc", log.logger));
  server.EnterLameDuck();
  ASSERT_TRUE(WaitUntil(10s, [&] {
    return log.sink->Count({R"("level":"info")", "NATS server will become unavailable for a while shortly"}) == 1;
  }));
  EXPECT_EQ(log.sink->Count({R"("queueType":"jetStream")", "NATS server will become unavailable"}), 1u);
  q.reset();
  server.Kill();  // a server in lame-duck mode takes its grace period to stop
}

}  // namespace
}  // namespace zc::queue
