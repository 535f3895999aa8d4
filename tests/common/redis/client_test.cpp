#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/fiber.h"
#include "common/fiber/loop.h"
#include "common/redis/client.h"
#include "common/redis/cmd_exec.h"
#include "common/redis/redis_fixture.h"
#include "common/unavailable.h"
#include "support/counted_fibers.h"
#include "support/fault_relay.h"
#include "support/redis_refusals.h"
#include "support/redis_server.h"

namespace zc::redis {
namespace {

using namespace std::chrono_literals;
using testing::Cmd;
using testing::Eventually;
using testing::RedisClient;
using testing::UniqueName;

TEST(RedisURL, Forms) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    int db;
    bool tls;
    std::string user, password;
  };
  std::vector<Case> cases = {
      {"redis://localhost:6380/2", "localhost", 6380, 2, false, "", ""},
      {"rediss://cache.example:6390/0", "cache.example", 6390, 0, true, "", ""},
      {"redis://u:p%40ss@10.0.0.1", "10.0.0.1", 6379, 0, false, "u", "p@ss"},
      {"redis://:secret@[::1]:7000/3?pool_size=4", "::1", 7000, 3, false, "", "secret"},
      {"redis://host/", "host", 6379, 0, false, "", ""},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o) << c.url << ": " << o.error().Message();
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
    EXPECT_EQ(o->tls, c.tls) << c.url;
    EXPECT_EQ(o->username, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
  }
  for (std::string bad : {"http://x:1", "redis://h:1/x", "redis://h:99999", "redis://h:1?bogus=1", "myhost"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

// A password written into the URL as it is, with characters that end a host or a path: it is taken
// whole, and a refusal of a later part of the URL quotes no fragment of it (the refusal is the
// start-up's error, which goes to the log).
TEST(RedisURL, APasswordWithDelimitersIsTakenWholeAndNeverQuoted) {
  struct Case {
    std::string url;
    std::string password;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"redis://:Q7x/Zk?W9@cache:6380/2", "Q7x/Zk?W9"},
      {"redis://u:a@b/c@cache:6380", "a@b/c"},
      {"redis://:Q7x/Zk?W9@cache:99999", ""},
      {"redis://:Q7x/Zk?W9@cache:6380/x", ""},
      {"redis://:Q7x/Zk?W9@cache:6380?bogus=1", ""},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    if (c.password.empty()) {
      ASSERT_FALSE(o) << c.url;
      for (std::string fragment : {"Q7x", "Zk", "W9"}) {
        EXPECT_EQ(o.error().Message().find(fragment), std::string::npos) << c.url << ": " << o.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(o) << c.url << ": " << o.error().Message();
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->host, "cache") << c.url;
    EXPECT_EQ(o->port, 6380) << c.url;
  }
}

TEST(RedisClient, AddressFormsAndRefusals) {
  // A bare host name is handed to the URL parser, which refuses it; the reasons are wrapped.
  InitParams p;
  p.Addr = "cachehost";
  auto c = NewClient(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "failed init redis redis client: failed init single redis config: failed parse redis addr: "
            "redis: invalid URL scheme: ");
  // A plain address and URLs make single-server clients; with TLS a redis:// URL becomes rediss://.
  p.Addr = "cachehost:6379";
  ASSERT_TRUE(NewClient(p));
  EXPECT_EQ((*NewClient(p))->CurrentAddr(), "cachehost:6379");
  p.Sentinel = SentinelParams{};  // no Sentinel addresses: still one server
  ASSERT_TRUE(NewClient(p));
  EXPECT_EQ((*NewClient(p))->Kind(), "single");
  p.Sentinel->Addrs = {"127.0.0.1:1"};
  EXPECT_EQ((*NewClient(p))->Kind(), "sentinel");
}

TEST(RedisClient, SelectsDatabaseFromURL) {
  std::string key = UniqueName("dbsel");
  InitParams p;
  p.Addr = "redis://" + testing::RedisHostPort() + "/2";
  auto db2 = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(db2) << db2.error().Message();
  ASSERT_TRUE((*db2)->Do(Context::Background(), {"SET", key, "v", "EX", "30"}));
  auto db0 = InitRedisClient(Context::Background(), InitParams{.Addr = testing::RedisHostPort()});
  ASSERT_TRUE(db0) << db0.error().Message();
  EXPECT_TRUE(Cmd(*db0, {"GET", key}).IsNil());
  EXPECT_EQ(Cmd(*db0, {"SELECT", "2"}).str, "OK");  // on one pooled connection only
  Cmd(*db2, {"DEL", key});
}

TEST(RedisClient, PasswordSettingReplacesURLPassword) {
  auto admin = RedisClient();
  ASSERT_TRUE(admin);
  std::string user = UniqueName("user");
  Cmd(admin, {"ACL", "SETUSER", user, "on", ">right-pw", "~*", "+@all"});
  InitParams p;
  p.Addr = "redis://" + user + ":wrong-pw@" + testing::RedisHostPort();
  auto c = InitRedisClient(Context::Background(), p);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("failed ping redis with error: ")) << c.error().Message();
  EXPECT_EQ(c.error().Message().find("wrong-pw"), std::string::npos) << "password leaked into the error";
  p.Password = "right-pw";
  c = InitRedisClient(Context::Background(), p);
  EXPECT_TRUE(c) << c.error().Message();
  Cmd(admin, {"ACL", "DELUSER", user});
}

// A server that answers every command with "+HELLO".
class FakeServer {
 public:
  FakeServer() {
    std::tie(fd_, port_) = testing::ListenLoopback();
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      if (::recv(c, buf, sizeof buf, 0) > 0) ::send(c, "+HELLO\r\n", 8, 0);
      ::close(c);
    });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(RedisClient, PingMustAnswerPong) {
  FakeServer fake;
  InitParams p;
  p.Addr = "127.0.0.1:" + std::to_string(fake.Port());
  auto c = InitRedisClient(Context::Background(), p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed ping redis, not got PONG response");

  p.Addr = "127.0.0.1:1";  // nothing listens
  c = InitRedisClient(Context::Background(), p);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("failed ping redis with error: ")) << c.error().Message();
}

TEST(RedisClient, TLS) {
  std::string addr = testing::RequiredEnv("ZC_TEST_REDIS_TLS_ADDR");
  std::string ca = testing::RequiredEnv("ZC_TEST_REDIS_TLS_CA");
  InitParams p;
  p.Addr = addr;
  p.TLSEnabled = true;
  p.TLSSkipVerify = true;
  auto skip = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(skip) << skip.error().Message();
  std::string key = UniqueName("tls");
  std::string big(100000, 'x');  // several TLS records
  ASSERT_TRUE((*skip)->Do(Context::Background(), {"SET", key, big, "EX", "30"}));
  auto got = (*skip)->Do(Context::Background(), {"GET", key});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str, big);

  // The server drops the pooled connection: the next large write meets a closed socket, which must
  // come back as an error (retried on a new connection), not as a signal that ends the process.
  auto killer = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(killer);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*killer)->Do(Context::Background(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
    std::this_thread::sleep_for(50ms);
    auto again = (*skip)->Do(Context::Background(), {"SET", key, big + big + big, "EX", "30"});
    ASSERT_TRUE(again) << again.error().Message();
  }

  // Verification against the system's trust store fails: the certificate is from a private CA.
  p.TLSSkipVerify = false;
  auto verify = InitRedisClient(Context::Background(), p);
  ASSERT_FALSE(verify);
  EXPECT_NE(verify.error().Message().find("certificate verify failed"), std::string::npos) << verify.error().Message();

  // A "redis://" URL with TLS switched on speaks TLS; without TLS the server drops the connection.
  p.Addr = "redis://" + addr + "/0";
  p.TLSSkipVerify = true;
  EXPECT_TRUE(InitRedisClient(Context::Background(), p));
  p.TLSEnabled = false;
  EXPECT_FALSE(InitRedisClient(Context::Background(), p));
}

TEST(RedisClient, PoolServesConcurrentCallers) {
  auto c = RedisClient(2);
  ASSERT_TRUE(c);
  std::string key = UniqueName("pool");
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!c->Do(Context::Background(), {"INCR", key})) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Cmd(c, {"GET", key}).str, "1600");
  Cmd(c, {"DEL", key});
}

TEST(RedisClient, ContextEndsABlockedCommand) {
  auto c = RedisClient();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Do(ctx, {"BLPOP", UniqueName("nolist"), "5"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrDeadlineExceeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The pool goes on working after the abandoned connection.
  EXPECT_EQ(Cmd(c, {"PING"}).str, "PONG");
  cancel();
}

// Fibers queued for the connection of a full pool are woken when a connection comes back or when
// their own context ends, and otherwise sleep until the pool's limit on the wait: a queue of
// thousands costs its loop nothing while it waits.
TEST(RedisClient, FibersQueuedOnAFullPoolWakeOnlyForAConnectionOrTheEndOfTheirWait) {
  // One connection, which a caller waits for up to the read time-out and a second more (9 s),
  // and tries for once.
  InitParams p;
  p.Addr = testing::RedisAddr() + "?read_timeout=8s&max_retries=0";
  p.PoolSize = 1;
  auto made = NewClient(p);
  ASSERT_TRUE(made) << made.error().Message();
  ClientPtr client = *made;
  auto pusher = RedisClient();
  ASSERT_TRUE(pusher);
  const std::string list = UniqueName("poolwait");

  struct Waiter final : testing::CountedTask {
    ClientPtr client;
    Context ctx;
    std::vector<std::vector<std::string>> cmds = {{"PING"}};
    bool unavailable = false;
    void Run() override {
      std::string out = "served";
      for (const auto& cmd : cmds) {
        if (auto r = client->Do(ctx, cmd); !r) {
          out = r.error().Message();
          unavailable = Is(r.error(), ErrUnavailable());
          break;
        }
      }
      SetOutcome(out);
    }
  };
  // The first takes the connection and keeps it through two BLPOPs, each until the test pushes
  // to the list: it gives the connection back between them and takes it again before any fiber
  // that this wakes can run, as they share its loop. Three queue behind it whose waits end on
  // their own (the context's deadline, a cancellation by the context's owner, the pool's limit);
  // 200 more come four seconds later, so that their limit comes that much later too and leaves
  // the connection time to serve them all in turn once it is back for good.
  constexpr int kQueued = 200;
  std::vector<std::unique_ptr<Waiter>> waiters(4 + kQueued);
  for (auto& w : waiters) {
    w = std::make_unique<Waiter>();
    w->client = client;
  }
  // A loop of its own, whose switches into each fiber are counted. Made after the tasks, so that it
  // has ended (and called each task's Done) before they go.
  testing::CountingLoop loop;
  Waiter& holder = *waiters[0];
  Waiter& timed = *waiters[1];
  Waiter& canceled = *waiters[2];
  Waiter& limited = *waiters[3];
  holder.cmds = {{"BLPOP", list, "0"}, {"BLPOP", list, "0"}};
  auto [timed_ctx, timed_cancel] = WithTimeout(Context(), 1s);
  timed.ctx = timed_ctx;
  auto [cancel_ctx, cancel] = WithCancel(Context());
  canceled.ctx = cancel_ctx;
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> started{0};
  auto start = [&](size_t from, size_t to) {
    loop.Post([&, from, to] {
      for (size_t i = from; i < to; ++i) loop.fibers().Start(waiters[i].get());  // each returns once its fiber waits
      ++started;
    });
  };
  start(0, 4);
  EXPECT_TRUE(Eventually([&] { return started == 1; }));
  // How often the queued fibers ran again, but for those named.
  auto wakeups_of_others = [&](std::initializer_list<const Waiter*> but) {
    int n = 0;
    for (auto& w : waiters) {
      if (w.get() != &holder && std::find(but.begin(), but.end(), w.get()) == but.end()) n += w->resumed - 1;
    }
    return n;
  };

  // The context's deadline ends its own wait; the others sleep on, however long they are left
  // (a look at the context every 50 ms made each of them run 20 times a second).
  EXPECT_TRUE(Eventually([&] { return !timed.Outcome().empty(); }));
  EXPECT_EQ(timed.Outcome(), "context deadline exceeded");
  std::this_thread::sleep_until(t0 + 4s);
  start(4, waiters.size());
  EXPECT_TRUE(Eventually([&] { return started == 2; }));
  std::this_thread::sleep_until(t0 + 6s);
  EXPECT_EQ(wakeups_of_others({&timed}), 0) << "queued fibers ran again with no connection given back";

  // A context cancelled by its owner (not through a server that would wake the fiber) wakes its
  // fiber, which waits for nothing else.
  cancel();
  EXPECT_TRUE(Eventually([&] { return !canceled.Outcome().empty(); }));
  EXPECT_EQ(canceled.Outcome(), "context canceled");
  EXPECT_EQ(wakeups_of_others({&timed, &canceled}), 0);
  EXPECT_EQ(limited.Outcome(), "");

  // The connection comes back and goes at once to the holder again, which keeps it past the limit
  // of the one waiting with no deadline of its own: that one's wait ends there.
  Cmd(pusher, {"LPUSH", list, "1"});
  EXPECT_TRUE(Eventually([&] { return !limited.Outcome().empty(); }));
  EXPECT_EQ(limited.Outcome(), "redis: connection pool timeout");
  EXPECT_TRUE(limited.unavailable) << "no connection came, nothing was sent";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_EQ(holder.Outcome(), "");

  // The connection comes back for good: it serves every queued fiber in turn.
  Cmd(pusher, {"LPUSH", list, "2"});
  EXPECT_TRUE(Eventually([&] { return loop.fibers().Live() == 0; })) << loop.fibers().Live() << " still wait";
  EXPECT_EQ(holder.Outcome(), "served");
  for (size_t i = 4; i < waiters.size(); ++i) EXPECT_EQ(waiters[i]->Outcome(), "served") << i;
  EXPECT_EQ(Cmd(pusher, {"LLEN", list}).integer, 0);
}

TEST(RedisClient, ServerErrorsReachTheCaller) {
  auto c = RedisClient();
  ASSERT_TRUE(c);
  std::string key = UniqueName("wrongtype");
  Cmd(c, {"SET", key, "x", "EX", "30"});
  auto r = c->Do(Context::Background(), {"INCR", key});
  ASSERT_FALSE(r);
  EXPECT_TRUE(As<ServerError>(r.error()));
  EXPECT_TRUE(r.error().Message().starts_with("ERR value is not an integer")) << r.error().Message();
  auto pipe = c->Pipeline(Context::Background(), {{"INCR", key}, {"GET", key}});
  ASSERT_TRUE(pipe);
  EXPECT_FALSE((*pipe)[0]);
  EXPECT_EQ((*pipe)[1]->str, "x");
}

TEST(RedisSentinel, FindsMasterAndFollowsFailover) {
  SentinelParams s;
  s.Addrs = testing::SplitComma(testing::RequiredEnv("ZC_TEST_SENTINEL_ADDRS"));
  s.MasterName = testing::RequiredEnv("ZC_TEST_SENTINEL_MASTER");
  ASSERT_EQ(s.Addrs.size(), 3u);
  // The first Sentinel listed is down: the next ones answer.
  s.Addrs.insert(s.Addrs.begin(), "127.0.0.1:1");
  InitParams p;
  p.Sentinel = s;
  auto client = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(client) << client.error().Message();
  auto c = *client;
  std::string key = UniqueName("sentinel");
  ASSERT_TRUE(c->Do(Context::Background(), {"SET", key, "1", "EX", "120"}));
  std::string before = c->CurrentAddr();

  // Wait until the replica is in sync, then move the master role.
  InitParams sp;
  sp.Addr = s.Addrs[1];
  auto sentinel = NewClient(sp);
  ASSERT_TRUE(sentinel);
  bool synced = false;
  for (int i = 0; i < 30 && !synced; ++i) {
    auto w = c->Do(Context::Background(), {"WAIT", "1", "1000"});
    synced = w && w->integer >= 1;
  }
  ASSERT_TRUE(synced) << "replica not in sync";
  auto deadline = std::chrono::steady_clock::now() + 60s;  // fail-over and demotion, slow on a loaded machine
  bool moved = false;
  while (std::chrono::steady_clock::now() < deadline && !moved) {
    auto f = (*sentinel)->Do(Context::Background(), {"SENTINEL", "FAILOVER", s.MasterName});
    if (f) {
      while (std::chrono::steady_clock::now() < deadline) {
        auto m = (*sentinel)->Do(Context::Background(), {"SENTINEL", "get-master-addr-by-name", s.MasterName});
        if (m && m->elements.size() == 2 && m->elements[0].str + ":" + m->elements[1].str != before) {
          moved = true;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    } else {
      std::this_thread::sleep_for(500ms);  // a fail-over may still be running ("INPROG")
    }
  }
  ASSERT_TRUE(moved) << "no fail-over within 60 s";
  // Wait until the Sentinels have turned the old master into a replica.
  InitParams op;
  op.Addr = before;
  auto old_master = NewClient(op);
  ASSERT_TRUE(old_master);
  bool demoted = false;
  while (std::chrono::steady_clock::now() < deadline && !demoted) {
    auto role = (*old_master)->Do(Context::Background(), {"ROLE"});
    demoted = role && !role->elements.empty() && role->elements[0].str == "slave";
    if (!demoted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(demoted) << "old master not demoted within 60 s";

  // Writes follow the new master; the demoted one answers READONLY or drops the connection.
  Result<Reply> w;
  for (int i = 0; i < 100; ++i) {
    w = c->Do(Context::Background(), {"INCR", key});
    if (w) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->integer, 2);
  EXPECT_NE(c->CurrentAddr(), before);

  // Connections cut by the server are replaced without the caller seeing it.
  auto killed = c->Do(Context::Background(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"});
  (void)killed;
  auto after = c->Do(Context::Background(), {"INCR", key});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->integer, 3);

  // The master dies: commands fail while no master is known, then reach the promoted replica.
  std::string dead = c->CurrentAddr();
  synced = false;
  for (int i = 0; i < 30 && !synced; ++i) {
    auto w = c->Do(Context::Background(), {"WAIT", "1", "1000"});
    synced = w && w->integer >= 1;
  }
  ASSERT_TRUE(synced) << "replica not in sync";
  InitParams dp;
  dp.Addr = dead;
  auto dying = NewClient(dp);
  ASSERT_TRUE(dying);
  (void)(*dying)->Do(Context::Background(), {"SHUTDOWN", "NOSAVE"});
  auto restart = [&] {
    // Back as a replica of whoever is master now, as the Sentinels name it (the client may be
    // between masters for a while on a loaded machine); the Sentinels take it from there.
    std::string master;
    for (auto until = std::chrono::steady_clock::now() + 30s; master.empty() && std::chrono::steady_clock::now() < until;) {
      auto m = (*sentinel)->Do(Context::Background(), {"SENTINEL", "get-master-addr-by-name", s.MasterName});
      if (m && m->elements.size() == 2 && m->elements[0].str + ":" + m->elements[1].str != dead) {
        master = m->elements[0].str + " " + m->elements[1].str;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (master.empty()) return -1;
    std::string port = dead.substr(dead.rfind(':') + 1);
    std::string dir = testing::RequiredEnv("ZC_STATE") + "/sentinel";
    std::string cmd = "redis-server --port " + port + " --bind 127.0.0.1 --daemonize yes --dir " + dir +
                      " --save '' --appendonly no --logfile " + dir + "/restarted-" + port + ".log --pidfile " + dir +
                      "/restarted-" + port + ".pid --replicaof " + master;
    return std::system(cmd.c_str());
  };
  // On two loaded cores the Sentinels took 25 s to see this master down and 42 s to promote the
  // replica (two tries refused it as out of date before the third took it).
  Result<Reply> survived;
  auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    survived = c->Do(Context::Background(), {"INCR", key});
    if (survived) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(survived) << survived.error().Message();
  EXPECT_EQ(survived->integer, 4);
  EXPECT_NE(c->CurrentAddr(), dead);
  EXPECT_EQ(restart(), 0);
  c->Do(Context::Background(), {"DEL", key});
}

// The connections a Sentinel serves that are subscribed to a channel (the client's watch of the
// fail-overs is the only one: the Sentinels subscribe on the Redis servers, not on each other).
int Subscribers(const std::string& sentinel) {
  auto c = NewClient(InitParams{.Addr = sentinel});
  if (!c) return -1;
  auto list = (*c)->Do(Context::Background(), {"CLIENT", "LIST"});
  if (!list) return -1;
  int n = 0;
  for (size_t at = list->str.find(" sub=1 "); at != std::string::npos; at = list->str.find(" sub=1 ", at + 1)) ++n;
  return n;
}

// The master a Sentinel names, as "host:port" ("" when it does not answer).
std::string NamedMaster(const std::string& sentinel) {
  auto c = NewClient(InitParams{.Addr = sentinel});
  if (!c) return "";
  auto m = (*c)->Do(Context::Background(), {"SENTINEL", "get-master-addr-by-name", testing::SentinelSet::kMasterName});
  return m && m->elements.size() == 2 ? m->elements[0].str + ":" + m->elements[1].str : "";
}

// The host of the master and of the Sentinel the client listens to for fail-overs freezes: both
// processes stop, their sockets stay open and nothing answers (a host paused, or cut off with no
// reset). The two other Sentinels promote the replica. The client's commands, which only time out
// on the frozen master, go to the promoted replica, as its watch has left the frozen Sentinel for
// one that answers and heard of the fail-over there.
TEST(RedisSentinel, FollowsAFailoverWhileTheSentinelItListensToIsFrozen) {
  testing::SentinelSet set;
  ASSERT_TRUE(set.Start()) << "the test's own Sentinels did not start";
  const std::vector<std::string> sentinels = set.SentinelAddrs();
  InitParams p;
  p.Sentinel = SentinelParams{.Addrs = sentinels, .MasterName = testing::SentinelSet::kMasterName};
  auto made = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(made) << made.error().Message();
  ClientPtr c = *made;
  const Context bg = Context::Background();
  ASSERT_EQ(c->CurrentAddr(), set.Server(0).Addr());
  ASSERT_TRUE(c->Do(bg, {"SET", "kept", "1"}));
  ASSERT_TRUE(Eventually([&] {
    auto w = c->Do(bg, {"WAIT", "1", "1000"});
    return w && w->integer >= 1;
  })) << "the replica did not catch up";
  // The watch listens to the first Sentinel listed.
  ASSERT_TRUE(Eventually([&] { return Subscribers(sentinels[0]) == 1; }, testing::kPatience, 50ms))
      << "the client does not listen to " << sentinels[0];

  set.PauseSentinel(0);
  set.Server(0).Pause();
  // On two loaded cores the Sentinels took 25 s to see a master down and 42 s to promote its
  // replica; each command on the frozen master waits out its read time limit meanwhile.
  Result<Reply> w;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    w = c->Do(bg, {"INCR", "kept"});
    if (w) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(w) << "no command reached the promoted replica: " << w.error().Message() << "; the Sentinels name "
                 << NamedMaster(sentinels[1]) << " and " << NamedMaster(sentinels[2]);
  EXPECT_EQ(w->integer, 2);
  EXPECT_EQ(c->CurrentAddr(), set.Server(1).Addr());
  // The watch has moved on to a Sentinel that answers.
  EXPECT_TRUE(Eventually([&] { return Subscribers(sentinels[1]) + Subscribers(sentinels[2]) == 1; },
                         testing::kPatience, 50ms))
      << Subscribers(sentinels[1]) << " and " << Subscribers(sentinels[2]) << " subscribers";

  // The frozen host comes back: the Sentinels make the old master a replica, and the client stays
  // with the promoted one.
  set.Server(0).Resume();
  set.ResumeSentinel(0);
  auto demoted = [&] {
    auto old = NewClient(InitParams{.Addr = set.Server(0).Addr()});
    if (!old) return false;
    auto role = (*old)->Do(bg, {"ROLE"});
    return role && !role->elements.empty() && role->elements[0].str == "slave";
  };
  EXPECT_TRUE(Eventually(demoted, 60s, 100ms)) << "the old master was not made a replica";
  auto after = c->Do(bg, {"INCR", "kept"});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->integer, 3);
  EXPECT_EQ(c->CurrentAddr(), set.Server(1).Addr());
}

// A server of the test's own goes away under a client and comes back on its port. While it is
// gone the caller is told so: a failure that can have changed nothing there (nothing sent, a read
// left unanswered, a refusal of a server that did not run the command) carries ErrUnavailable; a
// write sent to a stopped server that had no answer in time does not (the server applies it once
// it runs again). Once the server is back the same client serves at once: no pooled connection
// is left dead.
TEST(RedisClient, AServerThatGoesAwayIsReportedAndServesAgainOnceBack) {
  testing::RedisServer server(/*keepData=*/true);
  ASSERT_TRUE(server.Start());
  InitParams p;
  p.Addr = "redis://" + server.Addr() + "?read_timeout=1s&dial_timeout=1s";
  p.PoolSize = 1;
  auto made = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(made) << made.error().Message();
  ClientPtr c = *made;
  const Context bg = Context::Background();
  auto unavailable = [](const Result<Reply>& r) { return !r && Is(r.error(), ErrUnavailable()); };
  auto value = [&](const std::string& key) {
    auto r = c->Do(bg, {"GET", key});
    return r ? r->str : "error: " + r.error().Message();
  };
  ASSERT_TRUE(c->Do(bg, {"SET", "acknowledged", "1"}));

  // Killed: the pooled connection is dead, and no new one opens.
  server.Stop();
  for (const auto& cmd : std::vector<std::vector<std::string>>{{"GET", "acknowledged"}, {"SET", "lost", "1"}}) {
    auto r = c->Do(bg, cmd);
    EXPECT_TRUE(unavailable(r)) << cmd[0] << ": " << (r ? "answered" : r.error().Message());
  }
  // Back with its data: what was acknowledged is there, what was refused is not.
  ASSERT_TRUE(server.Restart());
  EXPECT_EQ(value("acknowledged"), "1");
  EXPECT_EQ(Cmd(c, {"EXISTS", "lost"}).integer, 0);

  // Killed again and back still loading its data (six thousand keys, 0.4 ms each; it answers
  // between each thousand): refused with LOADING until it is ready.
  for (int n = 0; n < 6; ++n) {
    std::vector<std::vector<std::string>> fill;
    for (int i = 0; i < 1000; ++i) fill.push_back({"SET", "filler:" + std::to_string(n * 1000 + i), "x"});
    ASSERT_TRUE(c->Pipeline(bg, fill));
  }
  server.Stop();
  ASSERT_TRUE(server.Restart(/*loadDelayMicros=*/400));
  // The loading server answers between its thousands of keys, 0.4 s apart on an idle machine and
  // more on a loaded one: the question goes through a client that waits longer than the first.
  InitParams patient_params = p;
  patient_params.Addr = "redis://" + server.Addr() + "?read_timeout=20s&dial_timeout=5s";
  auto patient = NewClient(patient_params);
  ASSERT_TRUE(patient) << patient.error().Message();
  auto loading = (*patient)->Do(bg, {"GET", "acknowledged"});
  ASSERT_FALSE(loading) << "answered while loading";
  EXPECT_TRUE(loading.error().Message().starts_with("LOADING")) << loading.error().Message();
  EXPECT_TRUE(unavailable(loading));
  EXPECT_TRUE(Eventually([&] { return value("acknowledged") == "1"; }, 60s, 50ms)) << value("acknowledged");

  // Stopped: each command is sent (the kernel takes the connection) and has no answer within the
  // read time-out; the connection is not kept. The write is applied once the server runs again.
  server.Pause();
  auto read = c->Do(bg, {"GET", "acknowledged"});
  EXPECT_TRUE(unavailable(read)) << (read ? "answered" : read.error().Message());
  auto reads = c->Pipeline(bg, {{"EXISTS", "acknowledged"}, {"pttl", "acknowledged"}});
  EXPECT_TRUE(!reads && Is(reads.error(), ErrUnavailable())) << (reads ? "answered" : reads.error().Message());
  // A script that changes nothing is no write: unanswered, it changed nothing.
  const Script unchanged("return redis.call('INCRBY', KEYS[1], 0)\n", Script::Effect::kChangesNothing);
  auto probe = c->Eval(bg, unchanged, {"acknowledged"}, {});
  EXPECT_TRUE(unavailable(probe)) << (probe ? "answered" : probe.error().Message());
  auto stopped = c->Do(bg, {"SET", "late", "1"});
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(unavailable(stopped)) << stopped.error().Message();
  server.Resume();
  EXPECT_TRUE(Eventually([&] { return value("late") == "1"; }));
  EXPECT_EQ(Cmd(c, {"PING"}).str, "PONG");
}

// A client of the set's Sentinels, all three frozen first: it knows no master.
ClientPtr ClientOfFrozenSentinels(testing::SentinelSet& set) {
  for (int i = 0; i < 3; ++i) set.PauseSentinel(i);
  InitParams p;
  p.Sentinel = SentinelParams{.Addrs = set.SentinelAddrs(), .MasterName = testing::SentinelSet::kMasterName};
  auto made = NewClient(p);
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : nullptr;
}

// The host of the Sentinels freezes (their connections are taken and nothing comes back) while
// the client knows no master. Callers at once are each told to come again within their own limits:
// they share one asking of the Sentinels, where each asked in turn and the last of them waited out
// a round of the Sentinels' time limits for every caller before it. Once the Sentinels answer
// again the same client serves.
TEST(RedisSentinel, CallersWhileNoSentinelAnswersShareTheAskingAndEndWithinTheirLimits) {
  testing::SentinelSet set;
  ASSERT_TRUE(set.Start()) << "the test's own Sentinels did not start";
  ClientPtr c = ClientOfFrozenSentinels(set);
  ASSERT_TRUE(c);
  // One round gives each Sentinel a second to take the connection and a second to answer; a call
  // asks at most six times (five retries), with under a second of pauses in all.
  constexpr auto kOwnLimit = 6 * 3 * 2s + 1s;
  constexpr int kCallers = 6;
  std::vector<Result<Reply>> replies(kCallers, Result<Reply>(Reply{}));
  std::vector<std::chrono::steady_clock::duration> took(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      replies[i] = c->Do(Context::Background(), {"GET", "x"});
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(replies[i]) << "answered with no Sentinel answering";
    EXPECT_TRUE(Is(replies[i].error(), ErrUnavailable())) << replies[i].error().Message();
    EXPECT_LT(took[i], kOwnLimit) << std::chrono::duration_cast<std::chrono::seconds>(took[i]).count() << " s";
  }
  for (int i = 0; i < 3; ++i) set.ResumeSentinel(i);
  EXPECT_TRUE(Eventually([&] { return c->Do(Context::Background(), {"SET", "x", "1"}).has_value(); }));
  EXPECT_EQ(c->CurrentAddr(), set.Server(0).Addr());
}

// While one caller without a deadline asks the frozen Sentinels for the master (a round of some
// three seconds), callers with deadlines of their own, or cancelled, come and wait for that
// answer: each ends at its own end with its context's error, where each waited for the round.
TEST(RedisSentinel, ACallerWaitingForTheSentinelsAnswerEndsWithItsOwnContext) {
  testing::SentinelSet set;
  ASSERT_TRUE(set.Start()) << "the test's own Sentinels did not start";
  ClientPtr c = ClientOfFrozenSentinels(set);
  ASSERT_TRUE(c);
  std::atomic<bool> asking_ended = false;
  auto [asker_ctx, stop_asking] = WithCancel(Context::Background());
  std::thread asker([&, asker_ctx = asker_ctx] {
    EXPECT_FALSE(c->Do(asker_ctx, {"GET", "x"}));
    asking_ended = true;
  });
  // The asker holds the asking from its first step on; the callers below come after it.
  std::this_thread::sleep_for(200ms);
  struct Case {
    const char* name;
    bool cancelled;  // else its deadline passes
    Error want;
  };
  const std::vector<Case> cases = {
      {"a deadline", false, ErrDeadlineExceeded()},
      {"a cancellation", true, ErrCanceled()},
  };
  static constexpr auto kEnd = 500ms;  // when each caller's context ends
  std::vector<Result<Reply>> replies(cases.size(), Result<Reply>(Reply{}));
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < cases.size(); ++i) {
    callers.emplace_back([&, i] {
      auto [ctx, cancel] = cases[i].cancelled ? WithCancel(Context::Background())
                                              : WithTimeout(Context::Background(), kEnd);
      std::thread canceller;
      if (cases[i].cancelled) {
        canceller = std::thread([cancel = cancel] {
          std::this_thread::sleep_for(kEnd);
          cancel();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      replies[i] = c->Do(ctx, {"GET", "x"});
      took[i] = std::chrono::steady_clock::now() - start;
      if (canceller.joinable()) canceller.join();
      cancel();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(asking_ended.load()) << "the asker's round ended before the callers did: they could not wait for it";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(replies[i]) << "answered with no Sentinel answering";
    EXPECT_EQ(replies[i].error(), cases[i].want) << replies[i].error().Message();
    // Well before the asker's round ends.
    EXPECT_LT(took[i], kEnd + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count() << " ms";
  }
  stop_asking();
  asker.join();
  for (int i = 0; i < 3; ++i) set.ResumeSentinel(i);
  EXPECT_TRUE(Eventually([&] { return c->Do(Context::Background(), {"SET", "x", "1"}).has_value(); }));
}

// The address of a single server moves to another one (a name or a floating address handed to the
// promoted replica at a fail-over), and the old master is made a replica: the connections opened
// before stay with it. A write it refuses (READONLY, so not applied) goes again on a new
// connection, which reaches the new master; each pooled connection was refused for as long as
// it lived, every write of the program answered 503.
TEST(RedisClient, AWriteRefusedAsReadOnlyGoesAgainOnANewConnection) {
  testing::RedisServer old_master, new_master;
  ASSERT_TRUE(old_master.Start());
  ASSERT_TRUE(new_master.Start());
  testing::FaultRelay address(old_master.Port());
  InitParams p;
  p.Addr = "127.0.0.1:" + std::to_string(address.Port());
  p.PoolSize = 3;
  auto made = InitRedisClient(Context::Background(), p);
  ASSERT_TRUE(made) << made.error().Message();
  ClientPtr c = *made;
  const Context bg = Context::Background();
  // Three connections in the pool, each used once.
  {
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) users.emplace_back([&] { EXPECT_TRUE(c->Do(bg, {"BLPOP", "nothing", "0.2"})); });
    for (auto& t : users) t.join();
  }
  ASSERT_TRUE(c->Do(bg, {"SET", "k", "1"}));

  auto direct = [](const testing::RedisServer& s) { return *NewClient(InitParams{.Addr = s.Addr()}); };
  ASSERT_EQ(Cmd(direct(old_master), {"REPLICAOF", "127.0.0.1", std::to_string(new_master.Port())}).str, "OK");
  address.Retarget(new_master.Port());
  for (int i = 2; i <= 6; ++i) {
    auto w = c->Do(bg, {"SET", "k", std::to_string(i)});
    ASSERT_TRUE(w) << "write " << i << ": " << w.error().Message();
  }
  EXPECT_EQ(Cmd(direct(new_master), {"GET", "k"}).str, "6");
  EXPECT_EQ(c->Do(bg, {"GET", "k"})->str, "6");
}

// A server that takes reads but refuses writes (full memory, too few replicas, a failed snapshot)
// did not run the refused command: the caller is told to come again, as for a server that is
// away, whether the write was a plain command, one of a pipeline or a script's. Its reads serve,
// and once it takes writes again the same client writes.
TEST(RedisClient, WritesRefusedByAServerThatStillReadsAreUnavailable) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  auto made = InitRedisClient(Context::Background(), InitParams{.Addr = server.Addr()});
  ASSERT_TRUE(made) << made.error().Message();
  ClientPtr c = *made;
  const Context bg = Context::Background();
  const Script incr("return redis.call('INCR', KEYS[1])\n");
  ASSERT_TRUE(c->Do(bg, {"SET", "kept", "1"}));
  for (const auto& w : testing::WriteRefusals()) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(testing::RefuseWrites(c, w));
    auto plain = c->Do(bg, {"INCR", "count"});
    auto piped = c->Pipeline(bg, {{"GET", "kept"}, {"INCR", "count"}});
    auto script = c->Eval(bg, incr, {"count"}, {});
    ASSERT_TRUE(piped) << piped.error().Message();
    for (const Result<Reply>* r : {&plain, &(*piped)[1], &script}) {
      ASSERT_FALSE(*r) << "a write was taken";
      EXPECT_TRUE(r->error().Message().starts_with(w.prefix)) << r->error().Message();
      EXPECT_TRUE(Is(r->error(), ErrUnavailable())) << r->error().Message();
    }
    ASSERT_TRUE((*piped)[0]);
    EXPECT_EQ((*piped)[0]->str, "1");
    EXPECT_EQ(Cmd(c, {"GET", "kept"}).str, "1");
    EXPECT_EQ(Cmd(c, {"EXISTS", "count"}).integer, 0);
    ASSERT_TRUE(testing::AcceptWrites(c, w));
    EXPECT_EQ(Cmd(c, {"INCR", "count"}).integer, 1);
    Cmd(c, {"DEL", "count"});
  }
}

// The Sentinels cannot be reached, so no master is known: nothing was sent.
TEST(RedisSentinel, NoSentinelReachableIsUnavailable) {
  InitParams p;
  p.Sentinel = SentinelParams{.Addrs = {"127.0.0.1:1"}, .MasterName = "nomaster"};
  auto made = NewClient(p);
  ASSERT_TRUE(made) << made.error().Message();
  auto r = (*made)->Do(Context::Background(), {"GET", "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("redis: all sentinels specified in configuration are unreachable"))
      << r.error().Message();
  EXPECT_TRUE(Is(r.error(), ErrUnavailable())) << r.error().Message();
}

TEST(RedisCmdExec, Operations) {
  auto c = RedisClient();
  ASSERT_TRUE(c);
  RedisCmdExec x(c);
  Context ctx;
  std::string p = UniqueName("cmd");
  std::string k1 = p + ":a", k2 = p + ":b", k3 = p + ":c";

  EXPECT_EQ(*x.KeyExist(ctx, k1), false);
  EXPECT_EQ(*x.KeyTTL(ctx, k1), Duration(-2));
  EXPECT_EQ(*x.KeyTTLMilliSeconds(ctx, k1), Duration(-2));
  auto absent = x.GetBytesByKeyCheckExist(ctx, k1);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->second);
  EXPECT_EQ(x.KeySetExpireSeconds(ctx, k1, 5s), ErrExpireItemNotFound());
  EXPECT_EQ(x.KeySetExpireSeconds(ctx, k1, 5s).Message(), "failed expire item, may be item not found");
  EXPECT_EQ(*x.KeySetExpire(ctx, k1, 5s), false);

  ASSERT_FALSE(x.CreateKey(ctx, k1, "v1"));
  EXPECT_EQ(*x.KeyTTL(ctx, k1), Duration(-1));
  EXPECT_EQ(*x.KeyTTLMilliSeconds(ctx, k1), Duration(-1));
  EXPECT_FALSE(x.KeySetExpireSeconds(ctx, k1, 300ms));  // under a second becomes one second
  EXPECT_EQ(*x.KeyTTL(ctx, k1), 1s);
  EXPECT_TRUE(*x.KeySetExpire(ctx, k1, 90s));
  EXPECT_GT(*x.KeyTTLMilliSeconds(ctx, k1), 89s);

  // Whole seconds go as EX, anything else as PX.
  ASSERT_FALSE(x.CreateKeyWithExpire(ctx, k2, "v2", 1500ms));
  auto pttl = *x.KeyTTLMilliSeconds(ctx, k2);
  EXPECT_GT(pttl, 1s);
  EXPECT_LE(pttl, 1500ms);
  EXPECT_FALSE(*x.CreateKeyWithExpireIfNotExist(ctx, k2, "other", 10s));
  EXPECT_TRUE(*x.CreateKeyWithExpireIfExist(ctx, k2, "v2b", 10s));
  EXPECT_FALSE(*x.CreateKeyWithExpireIfExist(ctx, k3, "x", 10s));
  EXPECT_TRUE(*x.CreateKeyWithExpireIfNotExist(ctx, k3, RedisValue(true), 10s));
  EXPECT_EQ(x.GetBytesByKeyCheckExist(ctx, k3)->first, "1");

  auto many = x.BulkGetByKeys(ctx, {k1, p + ":none", k2});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], "v1");
  EXPECT_FALSE((*many)[1]);
  EXPECT_EQ((*many)[2], "v2b");
  EXPECT_EQ(*x.Exists(ctx, {k1, k2, k3, p + ":none"}), 3);

  EXPECT_EQ(*x.Increment(ctx, p + ":n"), 1);
  EXPECT_EQ(*x.Increment(ctx, p + ":n"), 2);

  std::string z = p + ":z";
  ASSERT_FALSE(x.ZAdd(ctx, z, {{1, "a"}, {2, "b"}, {3, "c"}}));
  EXPECT_EQ(*x.ZCount(ctx, z, "-inf", "+inf"), 3);
  EXPECT_EQ(*x.ZRemRangeByScore(ctx, z, "-inf", "2"), 2);
  EXPECT_EQ(*x.ZCount(ctx, z, "-inf", "+inf"), 1);

  auto keys = x.GetKeysByPattern(ctx, p);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 5u);
  ASSERT_FALSE(x.DeleteKeysOnPattern(ctx, p));
  EXPECT_TRUE(x.GetKeysByPattern(ctx, p)->empty());
  EXPECT_FALSE(x.DeleteKeysOnPattern(ctx, p));  // nothing left: only KEYS is sent
  EXPECT_FALSE(x.DeleteKeys(ctx, {k1}));        // absent key: no error
  EXPECT_EQ(MakeRedisKeyFromParts({"a", "b", "c"}), "a:b:c");
}

}  // namespace
}  // namespace zc::redis
