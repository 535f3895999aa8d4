// Requests of blocking routes that wait on PostgreSQL run as fibers on their connection's event
// loop: what the loop keeps doing while they wait, and how their waits end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/fiber.h"
#include "common/fiber/loop.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "support/client_crowd.h"
#include "support/counted_fibers.h"
#include "support/pgserver.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::pg {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using http::testing::Get;
using http::testing::RoundTrip;
using zc::testing::Eventually;

// A server on 127.0.0.1 with a free port, serving on its own thread.
class TestServer {
 public:
  TestServer(const http::Router& router, http::ServerOptions opt = {}) {
    opt.addr = "127.0.0.1:0";
    opt.error_log = log::Logger(std::make_shared<NullSink>(), log::Level::Debug);
    server_ = std::make_unique<http::Server>(router, std::move(opt));
    auto err = server_->Listen();
    EXPECT_FALSE(err) << err.Message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  http::Server& server() { return *server_; }
  uint16_t port() const { return server_->Port(); }
  // Joins the serving thread (after Shutdown or Close).
  void Join() { thread_.join(); }

 private:
  struct NullSink : log::Sink {
    void Write(std::string_view) override {}
  };
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

http::Handler Text(std::string text) {
  return [text](http::ResponseWriter& w, http::Request&) { (void)w.Write(text); };
}

const Statement kSelectOne("SELECT 1::int4");
const Statement kSleep("SELECT pg_sleep($1::float8)::text");
const Statement kWaitForLock("SELECT pg_advisory_xact_lock_shared($1::int8)::text");
const Statement kActive(
    "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active' AND "
    "query LIKE '%pg_sleep%'");

// A handler that runs one statement on the pool and answers its value or its error.
template <class T, class... A>
http::Handler Query(std::shared_ptr<Pool> pool, const Statement& stmt, A... args) {
  return [pool, &stmt, args...](http::ResponseWriter& w, http::Request& r) {
    auto v = Runner(*pool, r.Context()).Get<T>(stmt, args...);
    if (!v) {
      w.WriteHeader(500);
      (void)w.Write(v.error().Message());
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      (void)w.Write(*v);
    } else {
      (void)w.Write(std::to_string(*v));
    }
  };
}

std::string AppName(std::string_view what) { return fmt::format("zc_fibers_{}_{}", what, ::getpid()); }

// The statements of application `app` still running on the server, read from another session.
int64_t ActiveSleeps(const std::string& app) {
  auto admin = Pool::New(testing::PostgresURL(), {.max_open = 1, .max_idle = 0});
  if (!admin) return -1;
  auto n = Runner(**admin, Context()).Get<int64_t>(kActive, app);
  return n ? *n : -1;
}

// Waits for cond as long as `progress` keeps changing: false once it has stayed the same for
// `stall` while cond does not hold. For waits as long as the host is slow times the work done
// (thousands of requests), where only a wait that stops moving shows a fault.
bool WhileProgressing(const std::function<bool()>& cond, const std::function<size_t()>& progress,
                      std::chrono::milliseconds stall) {
  size_t last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!cond()) {
    std::this_thread::sleep_for(5ms);
    const size_t now = progress();
    if (now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > stall) {
      return false;
    }
  }
  return true;
}

TEST(FibersOnTheDatabase, AStoppedDatabaseLeavesInlineAndMemoryRoutesAnswering) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = Pool::New(db.URL(), {.max_open = 8, .max_idle = 8});
  ASSERT_TRUE(pool.has_value());
  http::Router router;
  router.GET("/mem", Text("inline"));
  auto api = router.BlockingGroup("/api");
  api.GET("/mem", Text("fiber"));
  api.GET("/db", Query<int32_t>(*pool, kSelectOne));
  http::ServerOptions opt;
  opt.event_loops = 2;
  TestServer srv(router, opt);
  {
    // Open the pool's connections while the server answers.
    std::vector<std::unique_ptr<Conn>> warm;
    for (int i = 0; i < 8; ++i) {
      warm.push_back(std::make_unique<Conn>(srv.port()));
      warm.back()->Send(Get("/api/db"));
    }
    for (auto& c : warm) EXPECT_EQ(c->ReadResponse().body, "1");
  }

  db.Stop();
  // Forty requests wait on the stopped server: eight on their statements, the rest for a
  // connection of the pool.
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<Conn>(srv.port()));
    waiting.back()->Send(Get("/api/db"));
  }
  ASSERT_TRUE(Eventually([&] { return srv.server().RunningFibers() == 40; }));
  // Answered while the database stays stopped, which a route held up by it would wait out: the
  // bound only separates the two (a few milliseconds each on a quiet machine).
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RoundTrip(srv.port(), Get("/mem")).body, "inline");
    EXPECT_EQ(RoundTrip(srv.port(), Get("/api/mem")).body, "fiber");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  for (auto& c : waiting) EXPECT_EQ(c->ReadSome(1ms), "");  // still waiting
  db.Continue();
  for (auto& c : waiting) EXPECT_EQ(c->ReadResponse(false, 30s).body, "1");
  // A fiber ends just after its answer is written.
  EXPECT_TRUE(Eventually([&] { return srv.server().Fibers().running == 0; }));
}

// A pool of its own, known to PostgreSQL by its application name, and the route /sleep, which runs
// a half-minute statement as a fiber and keeps how it ended.
struct SleepRoute {
  explicit SleepRoute(std::string_view name) : app(AppName(name)) {
    auto p = Pool::New(testing::PostgresURL() + "&application_name=" + app, {.max_open = 4, .max_idle = 4});
    EXPECT_TRUE(p.has_value());
    if (p) pool = *p;
    router.GET("/sleep", http::Blocking([this](http::ResponseWriter&, http::Request& r) {
      auto v = Runner(*pool, r.Context()).Get<std::string>(kSleep, 30.0);
      std::lock_guard lock(mu);
      outcome = v ? "finished" : v.error().Message();
    }));
  }
  std::string Outcome() {
    std::lock_guard lock(mu);
    return outcome;
  }

  std::string app;
  std::shared_ptr<Pool> pool;
  http::Router router;
  std::mutex mu;
  std::string outcome;
};

TEST(FibersOnTheDatabase, AClientThatGoesAwayHasItsStatementCancelledOnTheServer) {
  SleepRoute sleep("gone");
  ASSERT_TRUE(sleep.pool);
  // A client's end is taken for its leaving once the grace for a half-close is over.
  http::ServerOptions opt;
  opt.client_end_grace = 200ms;
  TestServer srv(sleep.router, opt);
  {
    Conn c(srv.port());
    c.Send(Get("/sleep"));
    ASSERT_TRUE(Eventually([&] { return ActiveSleeps(sleep.app) == 1; }));
  }  // the client leaves
  EXPECT_TRUE(Eventually([&] { return !sleep.Outcome().empty(); }, 3s));
  EXPECT_EQ(sleep.Outcome(), "context canceled");
  // The server stopped the statement (it would otherwise sleep on for half a minute).
  EXPECT_TRUE(Eventually([&] { return ActiveSleeps(sleep.app) == 0; }, 5s));
}

TEST(FibersOnTheDatabase, ShutdownEndsAFiberWaitingOnTheDatabaseWithItsContext) {
  SleepRoute sleep("shutdown");
  ASSERT_TRUE(sleep.pool);
  sleep.router.GET("/fast", Text("fast"));
  TestServer srv(sleep.router);
  Conn busy(srv.port());
  busy.Send(Get("/sleep"));
  ASSERT_TRUE(Eventually([&] { return ActiveSleeps(sleep.app) == 1; }));
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  Error shut = srv.server().Shutdown(ctx);
  EXPECT_TRUE(Is(shut, ErrDeadlineExceeded())) << shut.Message();
  srv.Join();  // Serve returns once the fiber has ended
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(sleep.Outcome(), "context canceled");
  EXPECT_TRUE(busy.WaitClosed(2s));
  EXPECT_TRUE(Eventually([&] { return ActiveSleeps(sleep.app) == 0; }, 5s));
}

// A session that the server ends while fibers of the same loop wait on other sessions: libpq
// closes its socket as it sees the end, a new session opened next may get that number, and the
// lost connection's close must leave the others' waits in place.
TEST(FibersOnTheDatabase, ASessionEndedByTheServerLeavesTheOtherWaitsOfItsLoopInPlace) {
  auto holder = Pool::New(testing::PostgresURL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(holder.has_value());
  auto lease = (*holder)->Acquire(Context());
  ASSERT_TRUE(lease.has_value());
  const int64_t key = 710000 + ::getpid();
  ASSERT_FALSE((*lease)->RunScript(Context(), fmt::format("BEGIN; SELECT pg_advisory_xact_lock({})", key)));
  const std::string app = AppName("ended");
  auto pool = Pool::New(testing::PostgresURL() + "&application_name=" + app, {.max_open = 4, .max_idle = 4});
  ASSERT_TRUE(pool.has_value());
  http::Router router;
  router.GET("/slow", http::Blocking(Query<std::string>(*pool, kWaitForLock, key)));
  http::ServerOptions opt;
  opt.event_loops = 1;
  TestServer srv(router, opt);
  const Statement waiting(
      "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND query LIKE '%advisory%' AND "
      "wait_event_type = 'Lock' ORDER BY pid");
  auto admin = Pool::New(testing::PostgresURL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(admin.has_value());
  auto waiters = [&] {
    auto pids = Runner(**admin, Context()).Select<int32_t>(waiting, app);
    return pids ? *pids : std::vector<int32_t>{};
  };
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Conn>(srv.port()));
    clients.back()->Send(Get("/slow"));
  }
  ASSERT_TRUE(Eventually([&] { return waiters().size() == 3; }));
  const int32_t victim = waiters().front();
  ASSERT_TRUE(Runner(**admin, Context()).Get<bool>(Statement("SELECT pg_terminate_backend($1::int4)"), victim).value_or(false));
  // One request fails with its session; its connection is closed, and the next request opens
  // a new one (which waits as well).
  int failed = -1;
  std::string failure;
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 3 && failed < 0; ++i) {
      failure = clients[static_cast<size_t>(i)]->ReadSome(10ms);
      if (!failure.empty()) failed = i;
    }
    return failed >= 0;
  }));
  EXPECT_TRUE(failure.starts_with("HTTP/1.1 500")) << failure;
  ASSERT_TRUE(Eventually([&] { return waiters().size() == 2; }));
  clients.push_back(std::make_unique<Conn>(srv.port()));
  clients.back()->Send(Get("/slow"));
  ASSERT_TRUE(Eventually([&] { return waiters().size() == 3; }));
  // The lock goes: every request still waiting is answered.
  ASSERT_FALSE((*lease)->RunScript(Context(), "COMMIT"));
  for (size_t i = 0; i < clients.size(); ++i) {
    if (static_cast<int>(i) == failed) continue;
    auto r = clients[i]->ReadResponse(false, 10s);
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
  }
}

// Fibers queued for a connection of a full pool are woken when one comes back or when their own
// context ends, and by nothing else: a queue of thousands costs its loop nothing while it waits.
TEST(FibersOnTheDatabase, FibersQueuedOnAFullPoolWakeOnlyForAConnectionOrTheirContextsEnd) {
  auto pool = Pool::New(testing::PostgresURL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool.has_value());
  auto held = (*pool)->Acquire(Context());
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  struct Waiter final : zc::testing::CountedTask {
    Context ctx;
    std::shared_ptr<Pool> pool;
    void Run() override {
      auto lease = pool->Acquire(ctx);
      SetOutcome(lease ? "served" : lease.error().Message());
    }
  };
  constexpr int kQueued = 200;
  std::vector<std::unique_ptr<Waiter>> waiters(kQueued + 2);
  for (auto& w : waiters) {
    w = std::make_unique<Waiter>();
    w->pool = *pool;
  }
  // A loop of its own, whose switches into each fiber are counted. Made after the tasks, so that it
  // has ended (and called each task's Done) before they go.
  zc::testing::CountingLoop loop;
  // The one with a deadline starts first, so that it waits before its deadline passes.
  Waiter& timed = *waiters[0];
  Waiter& canceled = *waiters[1];
  auto [cancel_ctx, cancel] = WithCancel(Context());
  canceled.ctx = cancel_ctx;
  auto [timed_ctx, timed_cancel] = WithTimeout(Context(), 1s);
  timed.ctx = timed_ctx;
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> started{false};
  loop.Post([&] {
    for (auto& w : waiters) loop.fibers().Start(w.get());  // each returns once its fiber waits
    started = true;
  });
  EXPECT_TRUE(Eventually([&] { return started.load(); }, 60s));
  EXPECT_EQ((*pool)->GetStats().waits, kQueued + 2);

  // The deadline ends its own wait; the others sleep on, however long they were left (a look at
  // the context once a second made each fiber run again every second).
  EXPECT_TRUE(Eventually([&] { return !timed.Outcome().empty(); }, 60s));
  EXPECT_EQ(timed.Outcome(), "context deadline exceeded");
  std::this_thread::sleep_until(t0 + 2500ms);
  int rewoken = 0;
  for (size_t i = 2; i < waiters.size(); ++i) rewoken += waiters[i]->resumed - 1;
  EXPECT_EQ(rewoken, 0) << "queued fibers ran again with no connection given back";

  // A context cancelled by its owner (not through a server that would wake the fiber) wakes its
  // fiber, which waits for nothing else.
  cancel();
  EXPECT_TRUE(Eventually([&] { return !canceled.Outcome().empty(); }, 60s));
  EXPECT_EQ(canceled.Outcome(), "context canceled");

  // The connection goes back: it serves every queued fiber in turn.
  held->Reset();
  EXPECT_TRUE(Eventually([&] { return loop.fibers().Live() == 0; }, 60s)) << loop.fibers().Live() << " still wait";
  for (size_t i = 2; i < waiters.size(); ++i) EXPECT_EQ(waiters[i]->Outcome(), "served") << i;
  EXPECT_EQ((*pool)->GetStats().opened, 1);
}

// The stack memory that a request waiting on the database costs: what its fiber's stack holds of
// the request chain, the pool and the wait (the rest of the reserved stack is never touched).
#if defined(__SANITIZE_ADDRESS__)
#define ZC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZC_TEST_ASAN 1
#endif
#endif
#ifdef ZC_TEST_ASAN
constexpr size_t kStackBudgetPerFiber = 64 * 1024;  // instrumented frames are several times larger
#else
constexpr size_t kStackBudgetPerFiber = 16 * 1024;
#endif

TEST(FibersOnTheDatabase, TenThousandFibersWaitingOnASlowStatementStayWithinTheirStackBudget) {
  constexpr int kFibers = 10000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kFibers + 500) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kFibers + 1000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, kFibers + 500u) << "the descriptor limit is too low for this test";
  // Every statement waits for a lock the test holds: sixteen on the server, the others for a
  // connection of the pool.
  auto holder = Pool::New(testing::PostgresURL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(holder.has_value());
  auto lease = (*holder)->Acquire(Context());
  ASSERT_TRUE(lease.has_value());
  const int64_t key = 700000 + ::getpid();
  ASSERT_FALSE((*lease)->RunScript(Context(), fmt::format("BEGIN; SELECT pg_advisory_xact_lock({})", key)));
  auto pool = Pool::New(testing::PostgresURL(), {.max_open = 16, .max_idle = 16});
  ASSERT_TRUE(pool.has_value());
  http::Router router;
  router.GET("/slow", http::Blocking(Query<std::string>(*pool, kWaitForLock, key)));
  http::ServerOptions opt;
  opt.event_loops = 2;
  opt.max_fibers = kFibers;
  opt.read_header_timeout = 120s;
  TestServer srv(router, opt);
  const auto before = srv.server().Fibers();

  // Clients in a child process, so that this process holds only the server's half of the
  // descriptors.
  //
  // How long the requests take to gather and, once the lock goes, to be answered is the host's
  // speed times 10,000 requests: in the checking build on a loaded host, with this test's cores
  // busy as well, twenty runs gathered them in 9-40 s and answered them in 17-48 s (the whole
  // case 32-98 s; runs taken in turn with the pool whose queued fibers looked at their contexts
  // once a second took 73-98 s against 37-41 s); a host five times slower needs minutes. So both
  // waits go on while the count of fibers moves and fail when it has stood still for 30 s (a
  // request nothing wakes), within ctest's limit for the whole case.
  const auto t0 = std::chrono::steady_clock::now();
  testing::ClientCrowd clients(srv.port(), kFibers, Get("/slow"));
  ASSERT_TRUE(clients.ok());
  const auto running = [&] { return srv.server().RunningFibers(); };
  ASSERT_TRUE(WhileProgressing([&] { return running() == kFibers; }, running, 30s)) << running();
  const auto waiting = srv.server().Fibers();
  const size_t per_fiber = (waiting.stack_resident - before.stack_resident) / kFibers;
  std::printf("%d fibers waiting: %zu stacks, %zu MiB reserved, %zu KiB resident, %zu bytes per fiber\n", kFibers,
              waiting.stacks, waiting.stack_reserved >> 20, waiting.stack_resident >> 10, per_fiber);
  EXPECT_LE(per_fiber, kStackBudgetPerFiber);

  // The lock goes: every request is answered, and the stacks beyond each loop's cache go back.
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_FALSE((*lease)->RunScript(Context(), "COMMIT"));
  ASSERT_TRUE(WhileProgressing([&] { return running() == 0; }, running, 30s)) << running() << " still wait";
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("gathered in %.1f s, answered in %.1f s after the lock went\n",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
  EXPECT_EQ((*pool)->GetStats().waits, kFibers - 16) << "all but the first sixteen waited for a connection";
  const auto after = srv.server().Fibers();
  EXPECT_LE(after.stacks, 2u * 64);
}

}  // namespace
}  // namespace zc::pg
