// Pooled connections when the server goes away and comes back: a session the server ended is
// replaced before a statement goes to it, a statement that cannot have taken effect runs once
// more on a fresh connection, and a write that may have been applied reports its error.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
using zc::testing::Eventually;

const Statement kWhoAmI("SELECT pg_backend_pid()::int4");
const Statement kCreate("CREATE TABLE IF NOT EXISTS restart_rows (id serial PRIMARY KEY, tag text NOT NULL)");
const Statement kInsert("INSERT INTO restart_rows (tag) VALUES ($1)");
const Statement kCount("SELECT count(*)::int8 FROM restart_rows WHERE tag = $1");

// A relay between the pool and the server on loopback that can cut every connection it carries
// at once, as a lost network or a vanished peer would: the server does not end the session, the
// pool just loses it.
class CuttingRelay {
 public:
  explicit CuttingRelay(int upstream_port) : upstream_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    Cut();
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  // Ends every connection carried now; later ones are carried as before.
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(client);
      open_.push_back(server);
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }
  void Relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{.fd = a, .events = POLLIN, .revents = 0}, {.fd = b, .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, 100) < 0) break;
      if (stop_ && p[0].revents == 0 && p[1].revents == 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::close(a);
    ::close(b);
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
};

int PortOf(const std::string& url) {
  const size_t colon = url.find(':', url.find('@'));
  return std::stoi(url.substr(colon + 1));
}

enum class Fault { kFastRestart, kKilledPostmaster };

class PgRestart : public ::testing::TestWithParam<Fault> {};

// Every connection the pool held is dead once the server is back; each one is found so when it
// is borrowed and replaced, so no statement after the restart fails: not a read, not a write,
// not one run through a lease or in a transaction, not one of many callers at once.
TEST_P(PgRestart, NoStatementFailsOnceTheServerIsBack) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  constexpr int kConns = 6;
  auto pool = Pool::New(db.URL(), {.max_open = kConns, .max_idle = kConns, .max_lifetime = 10min});
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(Runner(**pool, Context()).Exec(kCreate).has_value());
  // Every connection of the pool opened and idle.
  {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < kConns; ++i) {
      auto l = (*pool)->Acquire(Context());
      ASSERT_TRUE(l.has_value());
      ASSERT_TRUE((*l)->Run(Context(), kWhoAmI, {}, true).has_value());
      leases.push_back(std::move(*l));
    }
  }
  ASSERT_EQ((*pool)->GetStats().idle, kConns);

  auto fault = [&] { return GetParam() == Fault::kFastRestart ? db.Restart() : db.KillAndStart(); };
  ASSERT_TRUE(fault());

  // Each dead connection borrowed in turn: every one is replaced before use.
  {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < kConns; ++i) {
      auto l = (*pool)->Acquire(Context());
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      auto pid = (*l)->Run(Context(), kWhoAmI, {}, true);
      EXPECT_TRUE(pid.has_value()) << i << ": " << pid.error().Message();
      leases.push_back(std::move(*l));
    }
  }
  // The fresh ones die as well, to be found by the callers below.
  ASSERT_TRUE(fault());

  // Many callers at once, each on a connection of its own: writes and reads all succeed, and
  // each write is stored once.
  const std::string tag = fmt::format("after-{}", static_cast<int>(GetParam()));
  std::barrier start(kConns);
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> callers;
  for (int i = 0; i < kConns; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      Runner r(**pool, Context());
      Error err;
      if (i % 2 == 0) {
        auto n = r.Exec(kInsert, tag);
        if (!n) err = n.error();
      } else if (i % 3 == 0) {
        auto tx = Tx::Begin(*pool, Context());
        if (!tx) {
          err = tx.error();
        } else {
          Runner in(**tx, Context());
          auto n = in.Exec(kInsert, tag);
          err = n ? (*tx)->Commit(Context()) : n.error();
        }
      } else {
        auto pid = r.Get<int32_t>(kWhoAmI);
        if (!pid) err = pid.error();
      }
      if (err) {
        ++failed;
        std::lock_guard lock(mu);
        if (first_failure.empty()) first_failure = err.Message();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0) << first_failure;
  auto stored = Runner(**pool, Context()).Get<int64_t>(kCount, tag);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  int writers = 0;
  for (int i = 0; i < kConns; ++i) writers += (i % 2 == 0 || i % 3 == 0) ? 1 : 0;
  EXPECT_EQ(*stored, writers);
  // The pool's start-up ping works through the same path.
  EXPECT_FALSE((*pool)->Ping(Context()));
}

INSTANTIATE_TEST_SUITE_P(Faults, PgRestart, ::testing::Values(Fault::kFastRestart, Fault::kKilledPostmaster),
                         [](const auto& info) {
                           return info.param == Fault::kFastRestart ? std::string("FastRestart")
                                                                    : std::string("KilledPostmaster");
                         });

// A connection lost under a statement (no word from the server): a read runs again on a fresh
// connection and succeeds; a write that had reached the server reports its error and is not run
// again (it was applied once); a statement of a transaction is never run again.
TEST(PgLostConnection, AReadRunsAgainAndAWriteThatWasSentReportsItsError) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  CuttingRelay relay(PortOf(db.URL()));
  const std::string app = fmt::format("lost{}", ::getpid());
  const std::string url = fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable&application_name={}",
                                      relay.Port(), app);
  auto pool = Pool::New(url, {.max_open = 4, .max_idle = 4, .max_lifetime = 10min});
  ASSERT_TRUE(pool.has_value());
  auto direct = Pool::New(db.URL(), {.max_open = 2, .max_idle = 2});  // the test's reads and its lock
  ASSERT_TRUE(direct.has_value());
  Runner admin(**direct, Context());
  ASSERT_TRUE(admin.Exec(kCreate).has_value());
  // Each statement waits for a lock the test holds, so it is surely running on the server when
  // its connection is cut; the lock goes once the cut is made.
  const int64_t key = 720000 + ::getpid();
  const Statement waiting(
      "SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'");
  auto waiters = [&] { return admin.Get<int64_t>(waiting, app).value_or(-1); };
  auto holder = (*direct)->Acquire(Context());
  ASSERT_TRUE(holder.has_value());
  auto hold = [&] { ASSERT_FALSE((*holder)->RunScript(Context(), fmt::format("BEGIN; SELECT pg_advisory_xact_lock({})", key))); };
  auto cut_while_waiting = [&] {
    EXPECT_TRUE(Eventually([&] { return waiters() == 1; }));
    relay.Cut();
    EXPECT_FALSE((*holder)->RunScript(Context(), "COMMIT"));
  };
  // A cut session runs on on the server until it finds its client gone: each case begins once
  // the one before has ended there.
  const Statement active("SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = $1 AND state = 'active'");
  auto settled = [&] { ASSERT_TRUE(Eventually([&] { return admin.Get<int64_t>(active, app).value_or(-1) == 0; })); };

  {
    SCOPED_TRACE("a read");
    const Statement read("SELECT 'read'::text FROM (SELECT pg_advisory_xact_lock_shared($1::int8)) l");
    ASSERT_TRUE(read.ReadOnly());
    const int64_t opened = (*pool)->GetStats().opened;
    hold();
    std::thread cutter(cut_while_waiting);
    auto got = Runner(**pool, Context()).Get<std::string>(read, key);
    cutter.join();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "read");
    EXPECT_EQ((*pool)->GetStats().opened, opened + 2);  // the first, and the fresh one
  }
  {
    SCOPED_TRACE("a write");
    settled();
    const Statement write("INSERT INTO restart_rows (tag) SELECT $1 FROM (SELECT pg_advisory_xact_lock_shared($2::int8)) l");
    ASSERT_FALSE(write.ReadOnly());
    hold();
    std::thread cutter(cut_while_waiting);
    auto n = Runner(**pool, Context()).Exec(write, std::string("sent-write"), key);
    cutter.join();
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(IsConnectionFailure(n.error())) << n.error().Message();
    EXPECT_FALSE(IsUnreachable(n.error())) << n.error().Message();
    EXPECT_FALSE(Is(n.error(), ErrUnavailable())) << "a write that may have been applied is no come-again";
    // The server ran it to its end once; it was not sent again.
    settled();
    EXPECT_EQ(admin.Get<int64_t>(kCount, std::string("sent-write")).value_or(-1), 1);
  }
  {
    SCOPED_TRACE("a read in a transaction");
    settled();
    auto tx = Tx::Begin(*pool, Context());
    ASSERT_TRUE(tx.has_value());
    Runner in(**tx, Context());
    ASSERT_TRUE(in.Get<int32_t>(kWhoAmI).has_value());
    hold();
    std::thread cutter(cut_while_waiting);
    auto got = in.Get<std::string>(
        Statement::Dynamic("SELECT 'in tx'::text FROM (SELECT pg_advisory_xact_lock_shared($1::int8)) l"), key);
    cutter.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsConnectionFailure(got.error())) << got.error().Message();
    // Nothing of the transaction is left on the server: its caller may be asked to come again.
    EXPECT_TRUE(Is(got.error(), ErrUnavailable())) << got.error().Message();
    EXPECT_TRUE((*tx)->Commit(Context()));
  }
  // The pool serves on.
  EXPECT_TRUE(Runner(**pool, Context()).Get<int32_t>(kWhoAmI).has_value());
}

// A session the server ends while its statement runs (an administrator's pg_terminate_backend)
// is not run again, even for a read: the termination is meant. A read so ended changed nothing,
// and says so (its caller may be asked to come again, as while the server restarts), a locking
// read outside a transaction as well (its row lock ended with it); a write says only what it met.
TEST(PgLostConnection, AStatementWhoseSessionTheServerEndsIsNotRunAgain) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  const std::string app = fmt::format("ended{}", ::getpid());
  auto pool = Pool::New(db.URL("application_name=" + app), {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool.has_value());
  auto direct = Pool::New(db.URL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(direct.has_value());
  Runner admin(**direct, Context());
  ASSERT_FALSE(admin.ExecScript("CREATE TABLE ended_writes (n int); CREATE TABLE ended_locks (n int); "
                                "INSERT INTO ended_locks VALUES (1)"));
  // The session is ended once its statement surely runs: asleep in pg_sleep. A session shown
  // active with the statement's text may still be preparing it (nothing of it done, and it goes
  // once to a fresh session), and one ended a moment ago is shown active until it has exited.
  const Statement victim(
      "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND state = 'active' AND wait_event = 'PgSleep'");
  // Long enough that a loaded machine's terminator finds it asleep; ended, it takes no time.
  const struct {
    const char* sql;
    bool read;
  } cases[] = {
      {"SELECT 'slept'::text FROM pg_sleep(20)", true},
      {"SELECT 'slept'::text FROM ended_locks, pg_sleep(20) FOR NO KEY UPDATE OF ended_locks", true},
      {"INSERT INTO ended_writes SELECT 1 FROM pg_sleep(20) RETURNING 'slept'::text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::thread terminator([&] {
      std::vector<int32_t> pids;
      EXPECT_TRUE(Eventually([&] {
        pids = admin.Select<int32_t>(victim, app).value_or(std::vector<int32_t>{});
        return pids.size() == 1;
      }));
      if (!pids.empty()) {
        EXPECT_TRUE(admin.Get<bool>(Statement::Dynamic("SELECT pg_terminate_backend($1::int4)"), pids[0]).value_or(false));
      }
    });
    const Statement stmt(c.sql);
    EXPECT_EQ(stmt.ReadOnly(), c.read);
    auto got = Runner(**pool, Context()).Get<std::string>(stmt);
    terminator.join();
    ASSERT_FALSE(got.has_value()) << "run again after its session was ended";
    EXPECT_EQ(SqlState(got.error()), "57P01") << got.error().Message();
    EXPECT_TRUE(IsConnectionFailure(got.error()));
    EXPECT_EQ(Is(got.error(), ErrUnavailable()), c.read) << got.error().Message();
    EXPECT_EQ((*pool)->GetStats().open, 0);  // the ended connection was closed
    EXPECT_TRUE(Runner(**pool, Context()).Get<int32_t>(kWhoAmI).has_value());
  }
  EXPECT_EQ(admin.Get<int64_t>(Statement::Dynamic("SELECT count(*) FROM ended_writes")).value_or(-1), 0);
}

// A server that is not there: the failure says so (nothing was sent), and the pool serves as
// soon as it is back.
TEST(PgLostConnection, AnUnreachableServerIsToldApart) {
  testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  auto pool = Pool::New(db.URL("connect_timeout=5"), {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(Runner(**pool, Context()).Get<int32_t>(kWhoAmI).has_value());
  auto refused = Pool::New("postgres://postgres@127.0.0.1:1/postgres?sslmode=disable", {});
  ASSERT_TRUE(refused.has_value());
  auto err = Runner(**refused, Context()).Get<int32_t>(kWhoAmI);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(IsUnreachable(err.error())) << err.error().Message();
  EXPECT_TRUE(err.error().Message().starts_with("pg: connect: ")) << err.error().Message();
}

TEST(PgStatements, WhichStatementsOnlyRead) {
  const struct {
    const char* sql;
    bool reads;
  } cases[] = {
      {"SELECT * FROM site WHERE id = $1", true},
      {"  \n(SELECT 1) UNION (SELECT 2)", true},
      {"-- a note\nselect 1", true},
      {"/* a note */ WITH a AS (SELECT 1) SELECT * FROM a", true},
      {"VALUES (1), (2)", true},
      {"SHOW server_version", true},
      {";", true},
      {"", true},
      {"SELECT * FROM site FOR SHARE", true},
      // A locking clause's UPDATE is no write: outside a transaction the lock ends with the read.
      {"SELECT * FROM site FOR UPDATE", true},
      {"SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE", true},
      {"SELECT id FROM users WHERE id = $1 for  no\n key update SKIP LOCKED", true},
      {"SELECT * FROM a FOR UPDATE OF a NOWAIT", true},
      {"WITH l AS (SELECT id FROM site FOR UPDATE) UPDATE site SET name = 'x' FROM l WHERE site.id = l.id", false},
      {"WITH l AS (SELECT id FROM site FOR NO KEY UPDATE) DELETE FROM site USING l WHERE site.id = l.id", false},
      {"SELECT 1 FOR SHARE; UPDATE site SET name = 'x'", false},
      {"SELECT no_key_update FROM site", true},
      {"SELECT key FROM site; UPDATE site SET key = 1", false},
      {"SELECT 1 WHERE 'a' = 'for'; UPDATE site SET name = 'x'", false},
      {"SELECT * FROM site FOR /* no */ UPDATE", false},  // only blanks part a clause's words
      {"SELECT pg_advisory_xact_lock($1)", true},
      {"INSERT INTO site (name) VALUES ($1)", false},
      {"WITH gone AS (DELETE FROM site RETURNING id) SELECT count(*) FROM gone", false},
      {"WITH a AS (UPDATE site SET name = 'x' RETURNING id) SELECT 1", false},
      {"SELECT * INTO copy_of_site FROM site", false},
      {"SELECT nextval('site_id_seq')", false},
      {"SELECT setval('site_id_seq', 5)", false},
      {"SELECT pg_notify('ch', 'x')", false},
      {"SELECT set_config('a.b', 'c', false)", false},
      {"UPDATE site SET name = $1", false},
      {"BEGIN; SELECT 1", false},
      {"CREATE TABLE t (a int)", false},
      {"SET search_path TO x", false},
      {"TRUNCATE site", false},
      {"CALL proc()", false},
      {"EXPLAIN ANALYZE DELETE FROM site", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadsOnly(c.sql), c.reads) << c.sql;
    EXPECT_EQ(Statement::Dynamic(c.sql).ReadOnly(), c.reads) << c.sql;
  }
}

}  // namespace
}  // namespace zc::pg
