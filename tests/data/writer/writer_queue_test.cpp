// The writer on a real nats-server with JetStream: a subscription that resumes after a stop.
#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "data/queue/client.h"
#include "data/writer/service.h"
#include "data/queue_loopback.h"
#include "support/servers.h"
#include "writer_fakes.h"

namespace zc::data::writer {
namespace {

using testing::CountingMetrics;
using testing::FixedDictionary;
using testing::RecordingStore;

queue::Config QueueConfig() { return data::testing::LoopbackQueueConfig(); }

// std::rand is not seeded here and may give the same numbers in each run, so the process id tells
// runs apart and the random part tells calls apart. Names left on a server by an earlier run are
// then unlikely to be met again.
std::string Unique(std::string_view base) { return fmt::format("{}{}{}", base, ::getpid(), std::rand() % 100000); }

// Locks store.mu, so the caller must not hold it. A set hides repeats, which is why the test also
// compares the plain row count.
std::set<int64_t> Seen(RecordingStore& store) {
  std::set<int64_t> out;
  std::lock_guard lock(store.mu);
  for (const auto& b : store.batches) {
    for (const auto& item : b) {
      for (size_t i = 0; i < item.Columns.size(); ++i) {
        if (item.Columns[i] == "seq") out.insert(*item.Values[i].As<int64_t>());
      }
    }
  }
  return out;
}

// Waits at least ten seconds, 1000 pauses of 10 ms, before giving up.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more, since the condition may have come true during the last pause.
  return cond();
}

TEST(WriterOnQueue, RestartNeitherLosesNorRepeats) {
  const std::string subject = Unique("zd.events.test");
  const std::string name = Unique("zd-writer.test");  // a dot in the name becomes a dash
  auto dict = std::make_shared<FixedDictionary>(storage::datatype::StorageColumnsTypes{{"events.seq", "Int64"}});
  auto store = std::make_shared<RecordingStore>();
  auto metrics = std::make_shared<CountingMetrics>();

  auto pub = QueueConfig().NewClient("zd-supplier", subject, false);
  ASSERT_TRUE(pub) << pub.error().Message();
  constexpr int kTotal = 60;
  // All messages are published before a writer of this name exists, so the queue has to hold them
  // for it.
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_FALSE((*pub)->PublishEvent(Context(), fmt::format(R"({{"team":"t","team_reroz_id":1,"domain_id":2,)"
                                                              R"("events":[{{"seq":{}}}],"account_number":""}})", i)));
  }

  Options opts;
  // 60 is not a multiple of 7, so over the two runs at least one batch is written part full, by
  // the timer or by Stop.
  opts.batch_size = 7;
  opts.batch_flush_period = std::chrono::milliseconds(200);
  // Each run makes a new client and service but keeps the name and subject, by which the second
  // run goes on where the first ended. Store and metrics are shared, so their counts add up over
  // both.
  auto run = [&](const std::function<bool()>& done) {
    auto sub = QueueConfig().NewClient(name, subject, true);
    EXPECT_TRUE(sub) << sub.error().Message();
    Service s(store, SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub))), metrics, dict, opts);
    EXPECT_FALSE(s.Start());
    EXPECT_TRUE(WaitFor(done)) << metrics->events.load();
    s.Stop();  // what is buffered is written here
  };
  // 25 is a lower bound: more messages may be counted before Stop takes effect.
  run([&] { return metrics->events.load() >= 25; });
  const auto first = Seen(*store);
  EXPECT_GE(first.size(), 25u);
  // The counter goes on from the first run, so this waits for 60 in all, not for 60 more.
  run([&] { return metrics->events.load() >= kTotal; });  // every message of both runs
  const auto all = Seen(*store);
  EXPECT_EQ(all.size(), static_cast<size_t>(kTotal));
  // 60 distinct numbers in 60 rows means that each was written once.
  EXPECT_EQ(store->Rows(), static_cast<size_t>(kTotal)) << "a message was written twice";
  // With 60 distinct integers, a least of 0 and a greatest of 59 leave no gap.
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kTotal - 1);
}

// The one adapter of a client serves the writer (bodies as carried, decoded on its own threads)
// and the supplier (envelope removed, the message's request id in the handler's context).
TEST(QueueClient, SubscribersGetBodiesUnwrappedOrAsCarried) {
  // Both cases publish the same event with the same request id; they differ in where the id ends
  // up, in the context or still inside the body.
  struct Case {
    queue::Bodies bodies;
    std::string body;
    std::string request_id;  // in the handler's context
  } cases[] = {
      {queue::Bodies::kUnwrapped, R"({"seq":1})", "req-7"},
      {queue::Bodies::kAsCarried, R"({"isWrappedData":true,"requestId":"req-7","payload":{"seq":1}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bodies));
    const std::string subject = Unique("zd.subscriber.test");
    auto pub = QueueConfig().NewClient("zd-publisher", subject, false);
    ASSERT_TRUE(pub) << pub.error().Message();
    const auto ctx = Context().WithValue("XRequestIDKey", std::string("req-7"));
    ASSERT_FALSE((*pub)->PublishEvent(ctx, R"({"seq":1})"));

    auto client = QueueConfig().NewClient(Unique("zd-subscriber"), subject, true);
    ASSERT_TRUE(client) << client.error().Message();
    auto sub = queue::SubscriberOf(std::shared_ptr<queue::Client>(std::move(*client)), c.bodies);
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> got;  // body, request id
    // The handler holds mu and got by reference, and both end with this round of the loop, so
    // Unsubscribe has to come before that. The body is a view and is copied to outlive the call.
    ASSERT_FALSE(sub->Subscribe(Context(), 10, [&](const Context& mctx, std::string_view body) {
      const auto* id = mctx.ValueAs<std::string>("XRequestIDKey");
      std::lock_guard lock(mu);
      got.emplace_back(std::string(body), id ? *id : "");
      return Error();
    }));
    // Not an ASSERT, so that a timeout still reaches Unsubscribe below.
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !got.empty();
    }));
    ASSERT_FALSE(sub->Unsubscribe());
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, c.body);
    EXPECT_EQ(got[0].second, c.request_id);
  }
}

// Only the prefix of the error is compared, as the rest depends on why the connection failed.
TEST(QueueClient, NamesAndErrors) {
  EXPECT_EQ(queue::Dashed("zd.writer.a"), "zd-writer-a");
  queue::Config bad;
  bad.JetStreamURLs = {"nats://127.0.0.1:1"};
  auto c = bad.NewClient("zd-writer", "zd.events", false);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("create queue client: ")) << c.error().Message();
}

}  // namespace
}  // namespace zc::data::writer
