/*
 * Exercises the per-request context that carries a request ID, a logger, a slot for the open store
 * transaction and the functions to run after its commit. What happens to a registered function
 * depends on the slot: when it is empty the function runs at once, otherwise it is kept under its
 * name until the commit. A small transaction runner plays the store's part, so the slot must be
 * set before the work and cleared after it. The ID is read from the wrapped context, so replacing
 * that context changes it.
 */
#include "cloud/model/appcontext/appcontext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/commonutil/requestid.h"

namespace zc::appcontext {
namespace {

struct Tx {
  bool committed = false;
};

// The store's transaction runner in miniature: joins an open transaction, else opens one, runs
// fn, and on success runs the after-commit functions before clearing the slot.
zc::Error RunInTx(zc::model::DBContext& ctx, const std::function<zc::Error(zc::model::DBContext&)>& fn) {
  // A nested call neither commits nor clears the slot; both are left to the outermost run.
  if (ctx.GetStoreTx().has_value()) return fn(ctx);
  auto tx = std::make_shared<Tx>();
  // The slot has to be filled before fn runs, or functions registered inside would run at once
  // instead of waiting for the commit.
  ctx.SetStoreTx(tx);
  zc::Error err = fn(ctx);
  if (!err) {
    tx->committed = true;
    for (auto& [name, f] : ctx.GetAfterCommitFuncs()) f();
  }
  // Cleared on success and on failure alike. A slot left filled would make the next run join a
  // transaction that has already ended.
  ctx.ClearStoreTx();
  return err;
}

class MemorySink : public zc::log::Sink {
 public:
  // The line is only a view, so its text is copied into a string that outlives the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(NewAppContext, InventsARequestIdAndUsesTheStandardLogger) {
  auto ac = NewAppContext(zc::Context::Background());
  std::string id = ac->GetXRequestID();
  EXPECT_EQ(id.size(), 20u);
  // The invented ID is also placed in the wrapped context, so code that receives only the context
  // finds the same one.
  EXPECT_EQ(zc::commonutil::GetRequestIdFromCtx(ac->GetContext()), id);
  EXPECT_EQ(ac->Log().GetSink(), zc::log::StandardLogger().GetSink());
  EXPECT_FALSE(ac->GetStoreTx().has_value());
  EXPECT_TRUE(ac->GetAfterCommitFuncs().empty());
}

TEST(NewAppContext, TakesIdAndLoggerFromTheContextOrTheArgument) {
  auto sink = std::make_shared<MemorySink>();
  zc::log::Logger reqLog = zc::log::Logger(sink, zc::log::Level::Debug).WithField("xRequestId", "req-1");
  // Values are looked up by key and type: the ID must be a std::string and the logger a Logger,
  // not a pointer or a literal.
  zc::Context ctx = zc::Context::Background().WithValue("XRequestIDKey", std::string("req-1")).WithValue("loggerKey", reqLog);

  auto fromCtx = NewAppContext(ctx);
  EXPECT_EQ(fromCtx->GetXRequestID(), "req-1");
  fromCtx->Log().Info("hello");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("\"xRequestId\":\"req-1\""), std::string::npos);

  auto other = std::make_shared<MemorySink>();
  // A logger passed as an argument wins over the one in the context.
  auto given = NewAppContext(ctx, zc::log::Logger(other, zc::log::Level::Debug));
  given->Log().Info("x");
  EXPECT_EQ(other->lines.size(), 1u);
  // The given logger is used as it stands: the id is not added here.
  EXPECT_EQ(other->lines[0].find("xRequestId"), std::string::npos);

  // A value of another type under "loggerKey" is not a logger.
  auto wrongType = NewAppContext(zc::Context::Background().WithValue("loggerKey", 42));
  EXPECT_EQ(wrongType->Log().GetSink(), zc::log::StandardLogger().GetSink());
}

TEST(AppContext, AfterCommitRunsAtOnceWithoutATransaction) {
  auto ac = NewAppContext(zc::Context::Background());
  int runs = 0;
  ac->AddAfterCommitFunc("announce", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ac->GetAfterCommitFuncs().empty());
  // Registering from a function that runs at once does not deadlock.
  ac->AddAfterCommitFunc("outer", [&] { ac->AddAfterCommitFunc("inner", [&] { ++runs; }); });
  EXPECT_EQ(runs, 2);
}

TEST(AppContext, AfterCommitRunsOnceAfterCommitLastUnderANameWins) {
  auto ac = NewAppContext(zc::Context::Background());
  std::vector<std::string> ran;
  zc::Error err = RunInTx(*ac, [&](zc::model::DBContext& c) {
    c.AddAfterCommitFunc("domain.7", [&] { ran.push_back("first"); });
    c.AddAfterCommitFunc("domain.7", [&] { ran.push_back("second"); });
    // A nested run joins the open transaction.
    return RunInTx(c, [&](zc::model::DBContext& inner) {
      inner.AddAfterCommitFunc("user.1", [&] { ran.push_back("user"); });
      // Still nothing has run: functions from both levels wait for the outer commit.
      EXPECT_TRUE(ran.empty());
      return zc::Error();
    });
  });
  ASSERT_FALSE(err);
  // Sorted because the order in which different names run is not part of the contract tested here.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "user"}));
  EXPECT_FALSE(ac->GetStoreTx().has_value());
}

TEST(AppContext, RolledBackFunctionsNeverRun) {
  auto ac = NewAppContext(zc::Context::Background());
  int runs = 0;
  zc::Error boom = zc::NewError("boom");
  zc::Error err = RunInTx(*ac, [&](zc::model::DBContext& c) {
    c.AddAfterCommitFunc("a", [&] { ++runs; });
    c.AddAfterCommitFunc("a", [&] { ++runs; });
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_EQ(runs, 0);
}

TEST(AppContext, ConcurrentRegistrationKeepsEveryName) {
  auto ac = NewAppContext(zc::Context::Background());
  // With the slot filled, the functions are stored and not run, so the count below is purely of
  // registrations.
  ac->SetStoreTx(std::make_shared<Tx>());
  std::atomic<int> runs = 0;
  std::vector<std::thread> threads;
  // Names are t * 1000 + i with i below 200, so threads never share one: thread 1 uses 1000 to
  // 1199, thread 2 uses 2000 to 2199. That makes 8 * 200 = 1600 entries, and a lost update would
  // show as fewer.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) ac->AddAfterCommitFunc(std::to_string(t * 1000 + i), [&] { ++runs; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ac->GetAfterCommitFuncs().size(), 1600u);
  EXPECT_EQ(runs.load(), 0);
}

TEST(AppContext, SlotContextAndLogAccessors) {
  EXPECT_FALSE(zc::model::GetStoreTx(nullptr).has_value());
  auto ac = NewAppContext(zc::Context::Background().WithValue("XRequestIDKey", std::string("r")));
  auto tx = std::make_shared<Tx>();
  ac->SetStoreTx(tx);
  // The slot is a std::any, so the cast must name the exact type stored, here the shared pointer
  // and not Tx.
  EXPECT_EQ(std::any_cast<std::shared_ptr<Tx>>(zc::model::GetStoreTx(ac.get())), tx);
  ac->ClearStoreTx();
  EXPECT_FALSE(ac->GetStoreTx().has_value());

  // The call both stores the extended context and returns it, and values already there, such as
  // the ID, survive.
  zc::Context derived = ac->AddValueToContext("domainId", int64_t{7});
  EXPECT_EQ(*ac->GetContext().ValueAs<int64_t>("domainId"), 7);
  EXPECT_EQ(*derived.ValueAs<int64_t>("domainId"), 7);
  EXPECT_EQ(ac->GetXRequestID(), "r");

  // The ID is not cached: a context without one gives an empty string, and so does a value that is
  // not a string.
  ac->SetContext(zc::Context::Background());
  EXPECT_EQ(ac->GetXRequestID(), "");
  ac->SetContext(zc::Context::Background().WithValue("XRequestIDKey", 5));
  EXPECT_EQ(ac->GetXRequestID(), "");

  auto sink = std::make_shared<MemorySink>();
  ac->SetLog(zc::log::Logger(sink, zc::log::Level::Info));
  ac->Log().Info("x");
  EXPECT_EQ(sink->lines.size(), 1u);
}

}  // namespace
}  // namespace zc::appcontext
