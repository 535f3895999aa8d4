// A domain's life after creation: its key pair made once under the named lock, its deletion and
// the announcements, and what a refused announcement or a foreign domain token changes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include <unistd.h>

#include "fixture.h"

#include "cloud/store/postgres/store.h"
#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/pg/tx.h"
#include "common/queue/model.h"
#include "support/nats_server.h"
#include "support/system.h"

namespace zc::appservices::domains::testing {
namespace {

using namespace std::chrono_literals;

class LifecycleTest : public DomainsTest {
 protected:
  // Polls up to 100 times, 20 ms apart, so about two seconds, until at least `want` events are
  // recorded. A timeout is not an error here: the shorter list is returned and the caller's
  // comparison fails. With `want` at 0 the loop ends on its first pass and only the settling wait
  // below remains.
  std::vector<std::string> EventsOf(Instance& in, size_t want) {
    for (int i = 0; i < 100; ++i) {
      {
        // The guard lives in its own block so that the lock is released before the sleep;
        // otherwise whoever records the events would be kept out while this waits for them.
        std::lock_guard l(*in.events_mu);
        if (in.events->size() >= want) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // A little longer than needed, so that a surplus event still shows up in the result instead of
    // arriving after the check.
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(*in.events_mu);
    auto out = *in.events;
    // The order of arrival is not part of what is tested. Callers list what they expect in sorted
    // order, "domain.deleted:" before "domain.node.deleted:".
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LifecycleTest, InstancesAgreeOnOneKeyPairUnderTheNamedLock) {
  for (bool withRedis : {true, false}) {
    SCOPED_TRACE(withRedis ? "redis" : "memory");
    auto first = NewInstance(withRedis);
    // Without Redis the lock is the process's own: the instances share the one service.
    auto second = withRedis ? NewInstance(true) : first;
    auto owner = MakeUser("keys");
    auto d = Connect(first, owner, "Keys");
    // Both columns are emptied so that the calls below have a pair to make. `d` was returned
    // before this and is not changed by it.
    Exec("UPDATE domain SET public_key = NULL, private_key = NULL WHERE id = " + std::to_string(d.ID));
    // Sized before the threads start: each thread writes only its own element and nothing
    // reallocates, so no mutex is needed.
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        // Odd threads call the first instance and even ones the second, four each, so with Redis
        // the race runs across instances as well as within one.
        auto& in = i % 2 ? first : second;
        auto k = in.app->UpdateDomainKeys(*Ctx(), d);
        if (k) keys[i] = *k;
        else ADD_FAILURE() << k.error().Message();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys.front());
    // Agreement among the callers is not enough: the key they were given must also be the one
    // stored.
    EXPECT_EQ(Text("SELECT public_key FROM domain WHERE id = " + std::to_string(d.ID)), keys.front());
    // The lock is free again.
    auto held = first.app->Mutex()->IsLocked(Context(), "updateDomainKeys-" + std::to_string(d.ID));
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held);
  }
}

TEST_F(LifecycleTest, KeysWaitForTheLockAndGiveUpWithTheRequest) {
  auto in = NewInstance();
  auto owner = MakeUser("waiting");
  auto d = Connect(in, owner, "Waiting");
  // Must be the very name UpdateDomainKeys locks, prefix and domain id; under another name the
  // call would not wait and would succeed.
  const std::string lock = "updateDomainKeys-" + std::to_string(d.ID);
  // Another instance holds the lock in Redis.
  auto other = NewInstance();
  auto held = other.app->Mutex()->Lock(Context(), lock);
  ASSERT_TRUE(held);
  // This thread unlocks only after the call has returned, so the call must end by the request's
  // deadline and not by getting the lock.
  auto [timed, cancel] = WithTimeout(Context(), 700ms);
  auto ctx = appcontext::NewAppContext(timed, log);
  auto k = in.app->UpdateDomainKeys(*ctx, d);
  ASSERT_FALSE(k);
  // Unlock takes the value Lock returned. Releasing here matters for the next step: the refusal
  // there has to come from the deleted domain, not from a lock still held.
  ASSERT_FALSE(other.app->Mutex()->Unlock(Context(), lock, *held));
  // A deleted domain has no keys to give.
  Exec("UPDATE domain SET history_time = now() WHERE id = " + std::to_string(d.ID));
  auto gone = in.app->UpdateDomainKeys(*Ctx(), d);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "entry not found in store");
}

TEST_F(LifecycleTest, TheConnectLimiterIsSharedThroughRedisAndNotPositiveSettingsTakeTheDefaults) {
  auto a = NewInstance();
  auto b = NewInstance();
  EXPECT_EQ(a.app->ConnLimiter()->Name(), "getZrpConnLimiter");
  // The bucket lives in Redis and can outlast the process, so the process id and the time keep an
  // earlier run's attempts out of this count.
  const std::string key = "limiter-test-" + std::to_string(::getpid()) + "-" + std::to_string(Time::Now().UnixNano().value_or(0));
  // Four attempts pass (two on each instance), the fifth is refused on either.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE((i % 2 ? a : b).app->ConnLimiter()->CheckRate(Context(), key)) << i;
  EXPECT_TRUE(a.app->ConnLimiter()->CheckRate(Context(), key));
  EXPECT_TRUE(b.app->ConnLimiter()->CheckRate(Context(), key));
  // Without Redis the bucket is the process's own.
  auto local = NewInstance(false);
  // The same key was just refused through Redis, so passing here shows that the count is not
  // shared.
  EXPECT_FALSE(local.app->ConnLimiter()->CheckRate(Context(), key));

  // NaN needs a case of its own: it compares false with everything, so a plain "rate <= 0" test
  // would let it through. Its bucket of 4 is valid, which leaves the rate as the only odd value.
  for (auto [bucket, rate] : std::vector<std::pair<int64_t, double>>{{0, 0}, {-1, -0.5}, {4, std::nan("")}}) {
    auto odd = NewInstance(true, nullptr, [&](cloud::config::Config& c) {
      c.RateLimit().GetZrpConnBucketSize = bucket;
      c.RateLimit().GetZrpConnRefillBucketCountPerSec = rate;
    });
    ASSERT_TRUE(odd.app);
    // The cast drops the fraction, so a wait from 28 up to just under 29 seconds passes.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(odd.app->ConnLimiter()->GetTimeToPlusOne()).count(), 28);
  }
}

TEST_F(LifecycleTest, AUserDeletesADomainOnceAndItIsAnnouncedOnce) {
  // The real queue: the deletion is seen by a subscriber exactly once.
  queue::NewQueueParams qp;
  qp.Logger = log;
  qp.ServiceName = "domains-test";
  qp.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto q = queue::NewQueueV2(std::move(qp));
  ASSERT_TRUE(q) << q.error().Message();
  std::shared_ptr<queue::Queue> shared(std::move(*q));
  std::mutex mu;
  std::vector<std::string> seen;
  queue::model::ListenEventParams lp;
  // Subscribed before the deletion, so that its message finds a listener. The handler may run on
  // another thread, hence the mutex around `seen`; the empty Error it returns reports success.
  ASSERT_FALSE(shared->ListenEvent(Context(), "reroz.delete.domain", &lp, [&](const Context&, std::string_view body) {
    std::lock_guard l(mu);
    seen.emplace_back(body);
    return Error();
  }));

  auto in = NewInstance(true, shared);
  auto owner = MakeUser("deleter");
  auto viewer = MakeUser("viewer");
  auto d = Connect(in, owner, "Doomed");
  // The viewer does hold a role in the domain, so the 403 below shows that a role alone does not
  // give the right to delete.
  Grant(viewer, d.ID, "1.1");
  const std::string id = std::to_string(d.ID);
  const int64_t node = Int("SELECT id FROM domain_nodes WHERE domain_id = " + id);

  auto refused = in.app->DeleteDomainByUser(*Ctx(), viewer, d.ID);
  ASSERT_TRUE(refused);
  EXPECT_EQ(StatusOf(refused), 403);

  // Kept in a variable because the audit record is read back from this same context after the
  // call.
  auto ctx = Ctx();
  ASSERT_FALSE(in.app->DeleteDomainByUser(*ctx, owner, d.ID));
  // The row stays and is only marked with a time. The deleting user is not recorded in
  // history_user_id, even though a user asked for it.
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL) || ':' || (history_user_id IS NULL) FROM domain WHERE id = " + id),
            "true:true");
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM domain_nodes WHERE id = " + std::to_string(node)), "true");
  EXPECT_EQ(AuditOf(ctx)->Key, "audit.domain.delete.success");
  EXPECT_EQ(EventsOf(in, 2), (std::vector<std::string>{"domain.deleted:" + id,
                                                       "domain.node.deleted:" + std::to_string(node)}));

  auto twice = in.app->DeleteDomainByUser(*Ctx(), owner, d.ID);
  ASSERT_TRUE(twice);
  EXPECT_EQ(KeyOf(twice), "error.domain.not.found");
  EXPECT_EQ(StatusOf(twice), 404);

  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard l(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The loop stops at the first message; this further wait gives a duplicate time to arrive before
  // the count is checked.
  std::this_thread::sleep_for(300ms);
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 1u);
  // The closing brace is part of the match, so that id 12 is not found in a message about 123.
  EXPECT_NE(seen[0].find("{\"domainId\":" + id + "}"), std::string::npos) << seen[0];
}

TEST_F(LifecycleTest, ARefusedAnnouncementKeepsTheDomainAndADomainDeletesOnlyItself) {
  auto in = NewInstance();
  auto owner = MakeUser("keeper");
  auto d = Connect(in, owner, "Kept");
  auto other = Connect(in, owner, "Other");
  const std::string id = std::to_string(d.ID);

  // The queue now refuses this subject. The deletion publishes before its writes become final, so
  // the refusal must leave both the domain and its tree leaf live, with no event and no notice to
  // users.
  in.queue->Fail("reroz.delete.domain");
  auto err = in.app->DeleteDomainByUser(*Ctx(), owner, d.ID);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed publish delete event with error: publish refused"), std::string::npos);
  EXPECT_EQ(Text("SELECT (history_time IS NULL)::text FROM domain WHERE id = " + id), "true");
  EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE history_time IS NULL AND domain_id = " + id), 1);
  EXPECT_EQ(EventsOf(in, 0), std::vector<std::string>{});
  EXPECT_TRUE(RightsEnded(*in.queue, d.ID).empty());
  in.queue->Fail("");

  // Both domains have the same owner, which does not help: the acting domain's id must equal the
  // id to be deleted.
  auto foreign = in.app->DeleteDomainByDomain(*Ctx(), &other, d.ID);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign.Message(), "domainID can delete only himself");
  EXPECT_EQ(Text("SELECT (history_time IS NULL)::text FROM domain WHERE id = " + id), "true");

  auto viewer = MakeUser("viewer");
  Grant(viewer, d.ID, "1.1");
  ASSERT_FALSE(in.app->DeleteDomainByDomain(*Ctx(), &d, d.ID));
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM domain WHERE id = " + id), "true");
  EXPECT_EQ(in.queue->On("reroz.delete.domain").size(), 1u);
  // The users who held rights in it are told, once, that their policies there are over.
  auto ended = RightsEnded(*in.queue, d.ID);
  ASSERT_EQ(ended.size(), 1u) << in.queue->All();
  std::sort(ended[0].begin(), ended[0].end());
  // One message names both users. Its order is not fixed, so it is sorted above, and min and max
  // build the expected list without assuming which user has the lower id.
  EXPECT_EQ(ended[0], (std::vector<int64_t>{std::min(owner.ID, viewer.ID), std::max(owner.ID, viewer.ID)}));

  // A domain without a live tree leaf cannot be deleted here; nothing changes.
  Exec("UPDATE domain_nodes SET history_time = now() WHERE domain_id = " + std::to_string(other.ID));
  auto leafless = in.app->DeleteDomainByDomain(*Ctx(), &other, other.ID);
  ASSERT_TRUE(leafless);
  EXPECT_EQ(Text("SELECT (history_time IS NULL)::text FROM domain WHERE id = " + std::to_string(other.ID)), "true");
}

// Two deletions of one domain at once (a VMS that asks again while its first request still runs,
// two administrators): each read the domain live before either wrote it, so the second went on
// over the deleted row, announced the deletion again, or failed over its missing tree leaf. The
// row the test holds keeps both between their read and their write; one deletes, the other finds
// the domain gone.
TEST_F(LifecycleTest, TwoDeletionsOfOneDomainAtOnceDeleteAndAnnounceItOnce) {
  auto in = NewInstance();
  auto owner = MakeUser("racer");
  struct Case {
    std::string name;
    std::function<Error(const model::Domain&)> remove;
    int status;  // of the refused one, as a later deletion is refused
  };
  const std::vector<Case> cases{
      {"ByItsUser", [&](const model::Domain& d) { return in.app->DeleteDomainByUser(*Ctx(), owner, d.ID); }, 404},
      {"ByItself", [&](const model::Domain& d) { return in.app->DeleteDomainByDomain(*Ctx(), &d, d.ID); }, 404},
      {"ByItselfThroughTheOlderLayer",
       [&](const model::Domain& d) {
         return S().DoInTransactionMode(*Ctx(), [&](model::DBContext& tx) {
           return in.older->DeleteDomain(tx, &d, nullptr, d.ID);
         });
       },
       404},
      {"AsManagedByItsUser",
       [&](const model::Domain& d) { return in.app->DeleteManagedDomain(*Ctx(), owner, {.DomainID = d.ID}); }, 400},
      {"AsManagedByItsUserThroughTheOlderLayer",
       [&](const model::Domain& d) {
         // The managed deletion returns a Result, turned here into an Error so that the cases
         // share one signature and a refusal also fails the transaction.
         return S().DoInTransactionMode(*Ctx(), [&](model::DBContext& tx) -> Error {
           auto done = in.older->DeleteManagedDomain(tx, owner, {.DomainID = d.ID});
           return done ? Error() : done.error();
         });
       },
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Connect(in, owner, "Raced" + c.name);
    const std::string id = std::to_string(d.ID);
    // One instance serves all the cases, so its messages pile up; the checks below count from
    // here, not from zero.
    const size_t announcedBefore = in.queue->On("reroz.delete.domain").size();
    const size_t eventsBefore = EventsOf(in, 0).size();

    auto hold = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(hold) << hold.error().Message();
    // FOR UPDATE lets plain reads of the row through but blocks writes and other locking reads
    // until this transaction ends.
    ASSERT_FALSE((*hold)->RunScript(Context(), "SELECT id FROM domain WHERE id = " + id + " FOR UPDATE"));
    Error first, second;
    std::thread a([&] { first = c.remove(d); });
    std::thread b([&] { second = c.remove(d); });
    // Two sessions waiting on a lock prove that the race really happened. The result is only
    // stored here: an ASSERT would return with both threads still joinable, and destroying them
    // would end the process.
    const bool waiting = zc::testing::Eventually([&] {
      return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                 "AND datname = current_database()") == 2;
    });
    // Must come before the joins, since both deletions wait for this row and would never finish.
    EXPECT_FALSE((*hold)->Rollback(Context()));
    a.join();
    b.join();
    ASSERT_TRUE(waiting) << "the two deletions did not both wait";

    const Error& refused = first ? first : second;
    // True when exactly one of the two failed; both succeeding or both failing breaks it.
    EXPECT_TRUE(!first != !second) << first.Message() << " / " << second.Message();
    // A third deletion, with no race, gives the reference: the loser must be refused with the same
    // key and status as someone who simply came too late.
    const Error later = c.remove(d);
    EXPECT_EQ(KeyOf(refused), KeyOf(later)) << refused.Message();
    EXPECT_EQ(StatusOf(refused), c.status) << refused.Message();
    EXPECT_EQ(StatusOf(later), c.status) << later.Message();
    EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM domain WHERE id = " + id), "true");
    EXPECT_EQ(in.queue->On("reroz.delete.domain").size(), announcedBefore + 1);
    // Waits for two more events, the domain's and its leaf's, then counts only those naming this
    // domain, so a second announcement would make it 2.
    const auto events = EventsOf(in, eventsBefore + 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "domain.deleted:" + id), 1);
    EXPECT_EQ(RightsEnded(*in.queue, d.ID).size(), 1u);
  }
}

}  // namespace
}  // namespace zc::appservices::domains::testing
