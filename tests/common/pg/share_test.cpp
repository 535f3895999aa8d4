// One caller's share of the pool against the loopback server: a caller's pile of statements waits
// for its own turns while the others are served, a request that holds a connection never waits
// for its own share, a waiter whose context ends leaves the queue, and work without a caller
// waits for the pool alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/pg/bound.h"
#include "common/pg/caller.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "support/pgdb.h"
#include "support/system.h"

namespace zc::pg {
namespace {

using namespace std::chrono_literals;
using zc::testing::Eventually;

constexpr int64_t kGateKey = 4801;

// Each statement waits for the gate, then writes down who it ran for: the table's serial numbers
// give the order in which the statements ran.
const Statement kServed(
    "INSERT INTO served (who) SELECT $1 FROM (SELECT pg_advisory_xact_lock_shared($2::int8)) AS gate RETURNING n");
const Statement kWhoInOrder("SELECT string_agg(who, ' ' ORDER BY n) FROM served");
const Statement kOne("SELECT 1::int8");

std::shared_ptr<Pool> NewPool(const std::string& url, PoolOptions opts) {
  auto pool = Pool::New(url, opts);
  EXPECT_TRUE(pool) << pool.error().Message();
  return pool ? *pool : nullptr;
}

// A lock held in a transaction of its own: the statements of kServed wait while it is closed.
class Gate {
 public:
  explicit Gate(const std::string& url) : pool_(NewPool(url, {.max_open = 1, .max_idle = 1})) { Close(); }
  void Close() {
    auto tx = Tx::Begin(pool_, Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    tx_ = *tx;
    auto locked = Runner(*tx_, Context()).Exec(Statement::Dynamic("SELECT pg_advisory_xact_lock($1::int8)"), kGateKey);
    ASSERT_TRUE(locked) << locked.error().Message();
  }
  void Open() {
    if (!tx_) return;
    EXPECT_FALSE(tx_->Commit(Context()));
    tx_.reset();
  }
  // How many statements wait at the gate, as the server sees them.
  int64_t Waiting() {
    auto n = Runner(*tx_, Context()).Get<int64_t>(Statement::Dynamic(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid::int8 = $1::int8 AND "
        "database = (SELECT oid FROM pg_database WHERE datname = current_database())"), kGateKey);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Tx> tx_;
};

class PoolShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db_.URL().empty());
    // Four connections: a caller's share is one.
    pool_ = NewPool(db_.URL(), {.max_open = 4, .max_idle = 4});
    ASSERT_TRUE(pool_);
    ASSERT_FALSE(Runner(*pool_, Context()).ExecScript("CREATE TABLE served (n bigserial PRIMARY KEY, who text)"));
  }
  void TearDown() override {
    gate_.Open();
    for (auto& t : running_) t.join();
  }

  // Runs kServed for who under ctx on a thread of its own; its outcome goes to *failed.
  void Start(Context ctx, std::string who, std::atomic<int>* failed = nullptr) {
    running_.emplace_back([this, ctx = std::move(ctx), who = std::move(who), failed] {
      auto n = Runner(*pool_, ctx).Get<int64_t>(kServed, who, kGateKey);
      if (!n && failed) failed->fetch_add(1);
      if (!n && !failed) ADD_FAILURE() << who << ": " << n.error().Message();
    });
  }
  void Finish() {
    gate_.Open();
    for (auto& t : running_) t.join();
    running_.clear();
    gate_.Close();
  }
  std::string WhoInOrder() {
    auto who = Runner(*pool_, Context()).Get<std::optional<std::string>>(kWhoInOrder);
    EXPECT_TRUE(who) << who.error().Message();
    return who && *who ? **who : "";
  }
  // A statement of ctx's caller, answered within a time far beyond a round trip however slow the
  // host: it waits for nobody's slow statements.
  Error ServedAtOnce(const Context& ctx) {
    auto [bounded, cancel] = WithTimeout(ctx, 20s);
    auto one = Runner(*pool_, bounded).Get<int64_t>(kOne);
    cancel();
    return one ? Error() : one.error();
  }

  testing::TempDatabase db_;
  std::shared_ptr<Pool> pool_;
  Gate gate_{db_.URL()};
  std::vector<std::thread> running_;
};

TEST_F(PoolShare, ACallersPileWaitsForItsOwnTurnsInOrderWhileOthersAreServed) {
  // Ten slow statements of one user, each queued before the next is sent: the first holds the
  // user's one connection at the gate, the other nine wait for it, in the order they came.
  for (int i = 0; i < 10; ++i) {
    Start(WithCaller(Context(), "user:a"), "a" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] {
      return i == 0 ? gate_.Waiting() == 1 : pool_->GetStats().share_waits == i;
    })) << "statement " << i;
  }
  EXPECT_EQ(pool_->GetStats().open, 1) << "the user's pile holds one connection";
  EXPECT_EQ(pool_->GetStats().waits, 0) << "nobody waits for the pool itself";

  // Meanwhile other callers, and work without one, are served on the rest of the pool.
  for (const auto& ctx : {WithCaller(Context(), "user:b"), WithCaller(Context(), "domain:7"), Context()}) {
    EXPECT_FALSE(ServedAtOnce(ctx)) << CallerOf(ctx);
  }
  EXPECT_EQ(WhoInOrder(), "") << "the user's statements are all still at the gate";

  Finish();
  EXPECT_EQ(WhoInOrder(), "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9");
  EXPECT_EQ(pool_->GetStats().share_waits, 9);
}

TEST_F(PoolShare, WorkWithoutACallerWaitsForThePoolAloneAsBefore) {
  const struct {
    const char* what;
    Context ctx;
  } cases[] = {
      {"work that names nobody", Context()},
      {"a caller's work put outside his share", WithoutCaller(WithCaller(Context(), "user:a"))},
  };
  int64_t done = 0;
  for (const auto& c : cases) {
    // Four statements take the whole pool; a fifth waits for the pool and ends with its context,
    // no share counted anywhere.
    for (int i = 0; i < 4; ++i) Start(c.ctx, "job" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return gate_.Waiting() == 4; })) << c.what;
    auto [ctx, cancel] = WithTimeout(c.ctx, 200ms);
    auto fifth = Runner(*pool_, ctx).Get<int64_t>(kOne);
    cancel();
    ASSERT_FALSE(fifth) << c.what;
    EXPECT_EQ(fifth.error(), ErrDeadlineExceeded()) << c.what;
    EXPECT_EQ(pool_->GetStats().share_waits, 0) << c.what;
    EXPECT_EQ(pool_->GetStats().waits, ++done) << c.what;
    Finish();
  }
  auto ran = Runner(*pool_, Context()).Get<int64_t>(Statement::Dynamic("SELECT count(*) FROM served"));
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 8);
}

TEST_F(PoolShare, ARequestThatHoldsAConnectionNeverWaitsForItsOwnShare) {
  // One request of the user holds its share in an open transaction; another request of his
  // waits for that share.
  const Context request = WithCaller(Context(), "user:a");
  auto tx = Tx::Begin(pool_, request);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(Runner(**tx, request).Exec(Statement::Dynamic("INSERT INTO served (who) VALUES ('tx')")));
  Start(WithCaller(Context(), "user:a"), "other");
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().share_waits == 1; }));

  // The first request's further connections go ahead of the waiter, whichever of its contexts
  // asks: they are counted in the share, and given back before the waiter's turn comes.
  auto [derived, cancel] = WithCancel(request);
  const struct {
    const char* what;
    Context ctx;
  } cases[] = {
      {"the request's context", request},
      {"a context derived from it", derived},
      {"a second context of the same request", WithCallerOf(Context(), request)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ServedAtOnce(c.ctx)) << c.what;
    auto lease = pool_->Acquire(c.ctx);
    ASSERT_TRUE(lease) << c.what;
    EXPECT_FALSE(ServedAtOnce(c.ctx)) << c.what << ", holding two";
  }
  cancel();
  EXPECT_EQ(pool_->GetStats().share_waits, 1);
  EXPECT_EQ(WhoInOrder(), "") << "the waiter waits for the transaction";

  // Requests of one user that each hold a connection and want another do not wait for each
  // other: the second's first acquisition waited, the later ones of both go on.
  ASSERT_FALSE((*tx)->Commit(request));
  tx->reset();
  Finish();
  EXPECT_EQ(WhoInOrder(), "tx other");
}

TEST_F(PoolShare, TheTasksOfARequestThatWaitTogetherGoOnTogether) {
  // The user's share is held by an open transaction; behind it wait two tasks of one request with
  // another request between them.
  const Context first = WithCaller(Context(), "user:a");
  auto tx = Tx::Begin(pool_, first);
  ASSERT_TRUE(tx) << tx.error().Message();
  const Context request = WithCaller(Context(), "user:a");
  Start(request, "task1");
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().share_waits == 1; }));
  Start(WithCaller(Context(), "user:a"), "later");
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().share_waits == 2; }));
  Start(request, "task2");
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().share_waits == 3; }));

  // Once the first task has its turn, its request holds a connection: the second goes on with it
  // (the first may be waiting for it), not after the request between them.
  ASSERT_FALSE((*tx)->Commit(first));
  tx->reset();
  ASSERT_TRUE(Eventually([&] { return gate_.Waiting() == 2; }));
  Finish();
  auto order = WhoInOrder();
  EXPECT_TRUE(order == "task1 task2 later" || order == "task2 task1 later") << order;
}

TEST_F(PoolShare, AWaiterWhoseContextEndsLeavesTheQueue) {
  Start(WithCaller(Context(), "user:a"), "first");
  ASSERT_TRUE(Eventually([&] { return gate_.Waiting() == 1; }));
  // The second gives up while it waits for its turn; the third waits on, under an answer bound
  // far shorter than its wait, which bounds waits for the server, not for the caller's turn.
  auto [gives_up, give_up] = WithCancel(WithCaller(Context(), "user:a"));
  std::atomic<int> failed{0};
  Start(gives_up, "second", &failed);
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().share_waits == 1; }));
  Start(WithAnswerBound(WithCaller(Context(), "user:a"), 50ms), "third");
  ASSERT_TRUE(Eventually([&] { return pool_->GetStats().share_waits == 2; }));
  give_up();
  ASSERT_TRUE(Eventually([&] { return failed.load() == 1; })) << "the waiter ends with its context";
  std::this_thread::sleep_for(200ms);
  Finish();
  EXPECT_EQ(WhoInOrder(), "first third");

  // Nothing of the user is left counted: his next statement is served at once.
  EXPECT_FALSE(ServedAtOnce(WithCaller(Context(), "user:a")));
  EXPECT_EQ(pool_->GetStats().share_waits, 2);
}

}  // namespace
}  // namespace zc::pg
