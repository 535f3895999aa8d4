/*
 * Checks how an event bus, and the Service with one publish and subscribe method per topic over
 * it, deliver events to handlers. Handlers run apart from the publisher, so they record payloads
 * in a Calls object and the test thread waits there for the number it expects before comparing. A
 * wait proves that enough calls came; to show that no further call comes, a test sleeps briefly
 * and compares the exact count. Subscribing returns an Error that is true on failure, hence the
 * ASSERT_FALSE around it. The later tests cover handlers that block, throw or destroy the bus, and
 * stopping it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/event/event.h"
#include "support/system.h"

namespace zc::event {
namespace {

using namespace std::chrono_literals;

// Counts calls and lets a test wait for a number of them.
struct Calls {
  // Guards seen, which handler threads append to while the test thread waits or counts.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int64_t>> seen;
  void Add(std::vector<int64_t> v) {
    std::lock_guard l(mu);
    seen.push_back(std::move(v));
    cv.notify_all();
  }
  // Returns false if fewer than n calls came within d. The predicate is tested before sleeping, so
  // calls made earlier count too. More than n also passes, so an exact count needs Size
  // afterwards.
  bool WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return seen.size() >= n; });
  }
  size_t Size() {
    std::lock_guard l(mu);
    return seen.size();
  }
};

std::shared_ptr<model::DBContext> Ctx() { return appcontext::NewAppContext(Context(), log::StandardLogger()); }

TEST(EventBus, PublishingWithoutSubscriberDoesNothing) {
  Service s(std::make_shared<Bus>());
  auto ctx = Ctx();
  const auto start = std::chrono::steady_clock::now();
  s.PublishDomainDeleted(*ctx, 1);
  s.PublishDomainNeedCreateNewConn(*ctx, 1, nullptr);
  // The bound is generous; it catches a publisher that waits for something when nobody listens.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(s.GetBus().HandlerCount(kDomainDeleted), 0u);
}

TEST(EventBus, EveryHandlerRunsOncePerPublicationAndPerSubscription) {
  Service s(std::make_shared<Bus>());
  Calls a, b;
  auto handler_a = [&](int64_t id) { a.Add({id}); };
  ASSERT_FALSE(s.SubscribeDomainDeleted(handler_a));
  ASSERT_FALSE(s.SubscribeDomainDeleted(handler_a));  // the same handler twice: called twice
  ASSERT_FALSE(s.SubscribeDomainDeleted([&](int64_t id) { b.Add({id}); }));
  auto ctx = Ctx();
  s.PublishDomainDeleted(*ctx, 7);
  s.PublishDomainDeleted(*ctx, 7);
  // Two subscriptions of handler_a times two publications make 4 calls; b has one subscription, so
  // 2.
  ASSERT_TRUE(a.WaitFor(4));
  ASSERT_TRUE(b.WaitFor(2));
  // Gives a surplus call time to arrive, since WaitFor returns as soon as the count is reached.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.Size(), 4u);
  EXPECT_EQ(b.Size(), 2u);
  for (auto& v : a.seen) EXPECT_EQ(v, std::vector<int64_t>{7});
  // Other topics are not reached.
  s.PublishUserDeleted(*ctx, 7);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.Size(), 4u);
}

TEST(EventBus, TopicsCarryTheirPayloadsInOrder) {
  Service s(std::make_shared<Bus>());
  Calls restore, backup, moved, conn, node, user, created;
  ASSERT_FALSE(s.SubscribeDomainRestoreTaskCreated([&](int64_t d, int64_t t) { restore.Add({d, t}); }));
  ASSERT_FALSE(s.SubscribeDomainMakeBackupTaskCreated([&](int64_t d, int64_t t) { backup.Add({d, t}); }));
  ASSERT_FALSE(s.SubscribeDomainNodeMoved([&](const DomanNodeMovedInfo& i) {
    moved.Add({i.DomainNodeID, i.OldParentDomainNodeID, i.NewParentDomainNodeID});
  }));
  // Records the size of the set, or -1 for a null one, so the single connection published below
  // shows as {9, 1}.
  ASSERT_FALSE(s.SubscribeDomainNeedCreateNewConn(
      [&](int64_t d, const std::shared_ptr<const model::ConnsSet>& c) { conn.Add({d, int64_t(c ? c->size() : -1)}); }));
  ASSERT_FALSE(s.SubscribeDomainNodeDeleted([&](int64_t id) { node.Add({id}); }));
  ASSERT_FALSE(s.SubscribeUserDeleted([&](int64_t id) { user.Add({id}); }));
  ASSERT_FALSE(s.SubscribeDomainBackupCreated([&](int64_t id) { created.Add({id}); }));
  auto ctx = Ctx();
  s.PublishDomainRestoreTaskCreated(*ctx, 3, 30);
  s.PublishDomainMakeBackupTaskCreated(*ctx, 4, 40);
  s.PublishDomainNodeMoved(*ctx, {.DomainNodeID = 1, .OldParentDomainNodeID = 2, .NewParentDomainNodeID = 3});
  auto conns = std::make_shared<model::ConnsSet>();
  conns->push_back(std::make_shared<model::ConnectionInfo>());
  s.PublishDomainNeedCreateNewConn(*ctx, 9, conns);
  s.PublishDomainNodeDeleted(*ctx, 11);
  s.PublishUserDeleted(*ctx, 12);
  s.PublishDomainBackupCreated(*ctx, 13);
  // Topics may be handled in any order, so each recorder is waited for. ASSERT matters here:
  // seen[0] below needs at least one element.
  for (Calls* c : {&restore, &backup, &moved, &conn, &node, &user, &created}) ASSERT_TRUE(c->WaitFor(1));
  EXPECT_EQ(restore.seen[0], (std::vector<int64_t>{3, 30}));  // domain id first, task id second
  EXPECT_EQ(backup.seen[0], (std::vector<int64_t>{4, 40}));
  EXPECT_EQ(moved.seen[0], (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(conn.seen[0], (std::vector<int64_t>{9, 1}));
  EXPECT_EQ(node.seen[0], std::vector<int64_t>{11});
  EXPECT_EQ(user.seen[0], std::vector<int64_t>{12});
  EXPECT_EQ(created.seen[0], std::vector<int64_t>{13});
}

TEST(EventBus, ABlockedHandlerDelaysNeitherThePublisherNorOthers) {
  Service s(std::make_shared<Bus>());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Calls fast;
  // Captures the shared_future by value, so the handler owns its copy; it blocks from the first
  // event until release is set.
  ASSERT_FALSE(s.SubscribeDomainDeleted([released](int64_t) { released.wait(); }));
  ASSERT_FALSE(s.SubscribeDomainDeleted([&](int64_t id) { fast.Add({id}); }));
  auto ctx = Ctx();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) s.PublishDomainDeleted(*ctx, i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // EXPECT rather than ASSERT, so that a failure here still reaches set_value and frees the
  // blocked handler.
  EXPECT_TRUE(fast.WaitFor(5));
  release.set_value();
}

TEST(EventBus, AHandlerThatThrowsLeavesTheBusServing) {
  // With a single thread, an exception that ended it would leave nothing to run the second
  // handler, and the wait for 2 calls would fail.
  Service s(std::make_shared<Bus>(Bus::Options{.threads = 1, .logger = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic)}));
  Calls after;
  ASSERT_FALSE(s.SubscribeUserDeleted([](int64_t) { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(s.SubscribeUserDeleted([&](int64_t id) { after.Add({id}); }));
  auto ctx = Ctx();
  s.PublishUserDeleted(*ctx, 1);
  s.PublishUserDeleted(*ctx, 2);
  EXPECT_TRUE(after.WaitFor(2));
}

// Stopping the bus runs what was published before it and starts nothing after: the program stops
// it while the services its handlers reach into are still there.
TEST(EventBus, StopRunsWhatIsQueuedAndNothingAfter) {
  auto bus = std::make_shared<Bus>(Bus::Options{.threads = 2, .logger = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic)});
  Service s(bus);
  Calls calls;
  ASSERT_FALSE(s.SubscribeUserDeleted([&](int64_t id) {
    std::this_thread::sleep_for(20ms);
    calls.Add({id});
  }));
  auto ctx = Ctx();
  // At 20 ms a call, ten calls need at least 100 ms on two threads, so Stop finds most of them
  // still queued.
  for (int i = 0; i < 10; ++i) s.PublishUserDeleted(*ctx, i);
  bus->Stop();
  // Compared without waiting: Stop must return only after the queued calls have finished.
  EXPECT_EQ(calls.Size(), 10u);
  s.PublishUserDeleted(*ctx, 99);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.Size(), 10u);
  bus->Stop();  // again: nothing to do
}

// A handler may drop the bus's last reference (it reaches into a service that holds the bus, and
// the program has let both go): the bus goes, and its threads end once the handler has returned.
TEST(EventBus, AHandlerMayLetGoOfTheBusesLastHolder) {
  // Taken before the bus exists, as the baseline that the thread count must come back to.
  const int before = zc::testing::ThreadsOfTheProcess();
  // A shared pointer to the shared pointer: the test and the handler share one slot, so resetting
  // it in the handler drops the bus's last counted reference for both.
  auto holder = std::make_shared<std::shared_ptr<Bus>>(
      std::make_shared<Bus>(Bus::Options{.threads = 2, .logger = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic)}));
  std::weak_ptr<Bus> weak = *holder;
  // A plain reference adds no owner. It must not be used after Publish, as the handler may have
  // destroyed the bus by then.
  Bus& bus = **holder;
  std::promise<void> finished;
  // The reset destroys the bus from inside its own handler. The promise is set afterwards, so a
  // destructor that waited for this very call would show up as a timeout below.
  bus.Subscribe("t", [holder, &finished](const std::shared_ptr<const void>&) {
    holder->reset();
    finished.set_value();
  });
  bus.Publish("t", nullptr);
  ASSERT_EQ(finished.get_future().wait_for(zc::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  // Polled, because the thread that ran the handler can end only after the handler returns, which
  // may be later than the promise is set.
  EXPECT_TRUE(zc::testing::Eventually([&] { return zc::testing::ThreadsOfTheProcess() <= before; }))
      << zc::testing::ThreadsOfTheProcess() << " threads, " << before << " before the bus";
}

TEST(EventBus, EmptyHandlerIsRefused) {
  Service s(std::make_shared<Bus>());
  // The refusal comes at subscription, as a returned Error, not at the first publication.
  EXPECT_EQ(s.SubscribeDomainDeleted(nullptr).Message(), "event handler is not a function");
}

}  // namespace
}  // namespace zc::event
