// Work under a bound on a server that stops answering (frozen with SIGSTOP): each wait ends when
// its bound passes, a failure that cannot have changed anything says the server is away, and the
// pool serves again once the server goes on. Work without a bound waits as long as it takes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/pg/bound.h"
#include "common/pg/errors.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "common/unavailable.h"
#include "support/pgserver.h"
#include "support/system.h"

namespace zc::pg {
namespace {

using namespace std::chrono_literals;

const Statement kPid("SELECT pg_backend_pid()::int4");
const Statement kMakeRows("CREATE TABLE IF NOT EXISTS bound_rows (id serial PRIMARY KEY, tag text NOT NULL)");
const Statement kAddRow("INSERT INTO bound_rows (tag) VALUES ($1)");
const Statement kLongRead("SELECT 'slept'::text FROM pg_sleep(1.5)");

template <class R>
Error FailureOf(const R& r) {
  return r ? Error() : r.error();
}

// Runs fn, which must end while the server stays frozen; a wait that does not end lets the
// server go on (the test's own cluster is never left frozen) and fails the test.
Error EndsWhileFrozen(testing::PrivatePostgres& db, const std::function<Error()>& fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(zc::testing::kPatience) != std::future_status::ready) {
    db.Continue();
    ADD_FAILURE() << "still waiting on the frozen server";
  }
  return done.get();
}

TEST(PgAnswerBound, AFrozenServerHoldsBoundWorkNoLongerThanItsBound) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  // Statements go with their text (a statement prepared at first use would wait on its
  // preparation, and its write would not have left).
  auto pool = Pool::New(db.URL(), {.max_open = 4, .max_idle = 4, .exec_mode = true});
  ASSERT_TRUE(pool.has_value());
  ASSERT_FALSE(FailureOf(Runner(**pool, Context()).Exec(kMakeRows)));
  // Four connections made while the server answers: three wait in the pool, one is the test's.
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto lease = (*pool)->Acquire(Context());
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  Pool::Lease own = std::move(leases.back());
  leases.clear();
  const Context bound = WithAnswerBound(Context(), 300ms);
  ASSERT_EQ(AnswerBound(bound), 300ms);
  EXPECT_FALSE(AnswerBound(WithAnswerBound(Context(), 0ms)));
  EXPECT_FALSE(AnswerBound(Context()));

  db.Stop();
  struct Case {
    const char* what;
    std::function<Error()> run;
    bool away;  // nothing can have been done: the caller may come again
  } cases[] = {
      {"a statement of a transaction",
       [&] {
         auto tx = Tx::Begin(*pool, bound);
         if (!tx) return tx.error();
         return FailureOf(Runner(**tx, bound).Exec(kAddRow, std::string("tx")));
       },
       true},
      {"a read", [&] { return FailureOf(Runner(**pool, bound).Get<int32_t>(kPid)); }, true},
      // A write that went may yet be applied once the server goes on: it says so by its error.
      {"a write", [&] { return FailureOf(Runner(**pool, bound).Exec(kAddRow, std::string("write"))); }, false},
      // The three pooled connections are given up: a new one is made, and the server does not
      // answer its start.
      {"a new connection", [&] { return FailureOf(Runner(**pool, bound).Get<int32_t>(kPid)); }, true},
      // Every connection the pool may have is out.
      {"the wait for a pooled connection",
       [&] {
         (*pool)->SetMaxOpen(1);
         return FailureOf(Runner(**pool, bound).Get<int32_t>(kPid));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = EndsWhileFrozen(db, c.run);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrNoAnswer())) << err.Message();
    EXPECT_TRUE(IsConnectionFailure(err)) << err.Message();
    EXPECT_EQ(Is(err, ErrUnavailable()), c.away) << err.Message();
  }
  db.Continue();
  own.Reset();
  (*pool)->SetMaxOpen(4);
  // The same pool serves again at once, with a bound and without.
  EXPECT_TRUE(Runner(**pool, bound).Get<int32_t>(kPid).has_value());
  EXPECT_TRUE(Runner(**pool, Context()).Get<int32_t>(kPid).has_value());
  EXPECT_TRUE(Runner(**pool, bound).Exec(kAddRow, std::string("after")).has_value());
}

// The bound is of the work, not of the pool: a long statement of work without a bound (a job, a
// migration, a report) runs to its end on the pool where a request's would be cut.
TEST(PgAnswerBound, WorkWithoutABoundRunsAsLongAsItTakes) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = Pool::New(db.URL(), {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(kLongRead.ReadOnly());
  auto cut = Runner(**pool, WithAnswerBound(Context(), 200ms)).Get<std::string>(kLongRead);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), ErrNoAnswer())) << cut.error().Message();
  EXPECT_TRUE(Is(cut.error(), ErrUnavailable())) << cut.error().Message();
  auto long_work = Runner(**pool, Context()).Get<std::string>(kLongRead);
  ASSERT_TRUE(long_work.has_value()) << long_work.error().Message();
  EXPECT_EQ(*long_work, "slept");
}

}  // namespace
}  // namespace zc::pg
