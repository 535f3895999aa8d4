// The started back end while its Redis goes away under it and comes back: killed, stopped past the
// client's time-outs, back again still loading its data, and a master named by Sentinels killed
// and its replica promoted. A user logs in (the failed-login
// block lives in Redis), reads with his token (every call passes the rate limiter, whose shared
// window lives there), renews his tokens (the renewal block lives there) and logs out. While Redis
// is away the calls that need it are answered 503 "service.unavailable" with Retry-After, never
// 500, 401 or 200; those that do not need it are served; once it is back the same program serves
// everything again, without a restart, and a block counted before the outage still holds after it.
// The Redis servers and Sentinels are the test's own: they are killed and stopped here.
#include <stdlib.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/main/admins.h"
#include "common/redis/client.h"
#include "started_backend.h"
#include "support/fault_relay.h"
#include "support/redis_refusals.h"
#include "support/redis_server.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using zc::testing::ScopedEnv;

using namespace std::chrono_literals;

constexpr const char* kAdminPass = "Str0ng-Passw0rd!";

// A user of the test's own besides the administrator: her failed logins block her.
const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (301, 'Ann', 'Ant', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'ann@example.com', '', 'en', now());
)SQL";

std::string Str(const std::string& body, std::string_view key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  const auto* o = ec ? nullptr : v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

std::string LoginBody(const std::string& email, const std::string& password) {
  return boost::json::serialize(
      boost::json::object{{"email", email}, {"password", password}, {"clientID", "outage-web"}});
}

// What a call that needs Redis is answered while Redis is away.
void ExpectComeAgain(const http::testing::Response& r, std::string_view what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Key(r), "service.unavailable") << r.body;
  EXPECT_EQ(r.Get("retry-after"), "1");
}

// The program on the Redis at addr, a user blocked after two failed logins in a row; the rate
// limiter lets every call of the test through, by Redis's window or the program's own.
void OnRedisWithLoginBlocker(config::Config& c, const std::string& addr) {
  c.RateLimit().RedisAddr = addr;
  c.Auth().BlockUserFailLoginAttempts = true;
  c.Auth().FailLoginAttemptsLimit = 2;
  c.Auth().FailLoginAttemptsIntervalMinutes = 15;
  c.RateLimit().Burst = 1000;
  c.RateLimit().Limit = 100;
}

TEST(RedisOutageRoad, CallsThatNeedRedisAreAskedToComeAgainAndAllServeOnceItIsBack) {
  zc::testing::RedisServer redis(/*keepData=*/true);
  ASSERT_TRUE(redis.Start());
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  RunningBackend b(kWorld, [&](config::Config& c) {
    OnRedisWithLoginBlocker(c, redis.Addr());
    c.Auth().BlockTooManyTokenRefreshAttempts = true;
    c.Auth().TooManyTokenRefreshAttemptsLimit = 5;
    c.Auth().BlockTooManyTokenRefreshAttemptsTimeoutMinutes = 5;
  });
  auto login = [&](const std::string& email, const std::string& password) {
    return b.Do("POST", "/users/login", "", LoginBody(email, password));
  };
  std::string access, refresh;
  // A login of the administrator, whose session (one per client) gives the tokens used next.
  auto tryLogin = [&] {
    auto r = login("admin1", kAdminPass);
    if (r.status != 200) return r;
    access = Str(r.body, "accessToken");
    refresh = Str(r.body, "refreshToken");
    return r;
  };
  auto loggedIn = [&] {
    auto r = tryLogin();
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 && !access.empty() && !refresh.empty();
  };
  ASSERT_TRUE(loggedIn());
  // Ann fails twice: her next login, even with her password, finds her blocked.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("ann@example.com", "wrong pass").status, 401);
  auto blocked = login("ann@example.com", "Ann pass 1!");
  EXPECT_EQ(blocked.status, 403) << blocked.body;
  EXPECT_EQ(Key(blocked), "error.user.temporarily.blocked.for.login");

  // The calls of one user while Redis is away: those that need it come again, the others serve.
  auto walk = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    ExpectComeAgain(login("admin1", kAdminPass), "login");
    ExpectComeAgain(login("admin1", "wrong pass"), "login with a wrong password");
    ExpectComeAgain(login("ann@example.com", "Ann pass 1!"), "a blocked user's login");
    ExpectComeAgain(b.Do("POST", "/auth/tokens", RunningBackend::Bearer(refresh)), "token renewal");
    // The rate limiter decides by the program's own bucket.
    auto me = b.Do("GET", "/me", RunningBackend::Bearer(access));
    EXPECT_EQ(me.status, 200) << me.body;
  };
  auto own = redis::InitRedisClient(Context::Background(), redis::InitParams{.Addr = redis.Addr()});
  ASSERT_TRUE(own) << own.error().Message();
  const std::string adminCount = "counter::counter_for_loginCountRateLimiter:admin1";
  auto stored = [&](const std::string& key) {
    auto r = (*own)->Do(Context::Background(), {"GET", key});
    return r ? r->str : "error: " + r.error().Message();
  };
  // Everything serves again, on the connections the program opens anew; a failed login is
  // counted (by the counter's script, which a server started again does not know yet).
  auto serves = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(login("admin1", "wrong pass").status, 401);
    EXPECT_EQ(stored(adminCount), "1");
    auto blockedAgain = login("ann@example.com", "Ann pass 1!");
    EXPECT_EQ(blockedAgain.status, 403) << blockedAgain.body;
    EXPECT_EQ(Key(blockedAgain), "error.user.temporarily.blocked.for.login");
    auto renewed = b.Do("POST", "/auth/tokens", RunningBackend::Bearer(refresh));
    EXPECT_EQ(renewed.status, 200) << renewed.body;
    ASSERT_TRUE(loggedIn());
    EXPECT_EQ(stored(adminCount), "") << "the right password clears the count";
    EXPECT_EQ(b.Do("GET", "/me", RunningBackend::Bearer(access)).status, 200);
  };

  // Killed.
  redis.Stop();
  walk("killed");
  ASSERT_TRUE(redis.Restart());
  serves("started again");

  // Stopped for longer than the client's time-outs: each call that needs it waits those out.
  redis.Pause();
  walk("stopped");
  redis.Resume();
  serves("running again");

  // Killed, and back while it still loads its data (five thousand keys of the test's, 1 ms each;
  // it answers LOADING between each thousand).
  for (int n = 0; n < 5; ++n) {
    std::vector<std::vector<std::string>> fill;
    for (int i = 0; i < 1000; ++i) fill.push_back({"SET", "filler:" + std::to_string(n * 1000 + i), "x"});
    ASSERT_TRUE((*own)->Pipeline(Context::Background(), fill));
  }
  redis.Stop();
  ASSERT_TRUE(redis.Restart(/*loadDelayMicros=*/1000));
  ExpectComeAgain(login("admin1", kAdminPass), "login while Redis loads");
  ASSERT_TRUE(zc::testing::Eventually([&] { return tryLogin().status == 200; }, 60s, 100ms));
  serves("loaded");

  // Killed and started again empty (its file emptied first): the calls serve, and the cron
  // manager's leader lock, gone with the data, is taken again.
  const std::string leader = "locker::backend-cron-elector:leader";
  auto leaderHeld = [&] {
    auto r = (*own)->Do(Context::Background(), {"EXISTS", leader});
    return r && r->integer == 1;
  };
  // The lock lapses when the outages above spanned its lifetime since its last renewal; the
  // cron manager, whose renewals failed, tries again half a lifetime later and takes it anew.
  ASSERT_TRUE(zc::testing::Eventually(leaderHeld, 60s, 100ms)) << "the leader lock was not held after the outages";
  ASSERT_TRUE((*own)->Do(Context::Background(), {"FLUSHALL"}));
  redis.Stop();
  ASSERT_TRUE(redis.Restart());
  ASSERT_TRUE(loggedIn());
  EXPECT_EQ(b.Do("GET", "/me", RunningBackend::Bearer(access)).status, 200);
  EXPECT_EQ(b.Do("POST", "/auth/tokens", RunningBackend::Bearer(refresh)).status, 200);
  EXPECT_TRUE(zc::testing::Eventually(leaderHeld, 60s, 100ms)) << "the leader lock was not taken again";

  // Logout needs no Redis: it ends the session while Redis is away.
  redis.Stop();
  auto out = b.Do("POST", "/users/logout", RunningBackend::Bearer(access));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(b.Do("GET", "/me", RunningBackend::Bearer(access)).status, 401);
  ASSERT_TRUE(redis.Restart());
  ASSERT_TRUE(loggedIn());
}

// A request to the version-1 API of the back end.
http::testing::Response V1(const RunningBackend& b, std::string_view method, std::string_view path,
                           std::string_view body) {
  std::string raw = std::string(method) + " /api/v1" + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), raw);
}

// The program's Redis still answers reads but refuses every write (its memory full, too few
// replicas, a failed snapshot). A login whose attempt could not be counted is asked to come
// again before its password is looked at, on both versions of the API: wrong passwords are not
// told wrong, and the right one is not let in, however many guesses come meanwhile. So is a
// password recovery, whose attempts are counted too, and so is an OAuth client's registration.
// Once Redis takes writes again, the right password logs in (the refused attempts counted
// nothing), failures count and block again, and clients register.
TEST(RedisOutageRoad, LoginsAreAskedToComeAgainWhileRedisRefusesWrites) {
  zc::testing::RedisServer redis;
  ASSERT_TRUE(redis.Start());
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  RunningBackend b(kWorld, [&](config::Config& c) {
    OnRedisWithLoginBlocker(c, redis.Addr());
    c.Auth().BlockTooManyPasswordResetAttempts = true;
    c.Auth().TooManyPasswordResetAttemptsLimit = 5;
    c.Auth().TooManyPasswordResetAttemptsIntervalMinutes = 15;
    c.OAuth().Enabled = true;
    c.OAuth().DCREnabled = true;
    c.OAuth().DCRRateLimit = 1000;
  });
  auto own = redis::InitRedisClient(Context::Background(), redis::InitParams{.Addr = redis.Addr()});
  ASSERT_TRUE(own) << own.error().Message();
  // A client registration, whose rate is counted in Redis too.
  auto registration = [&] {
    const std::string body = R"({"redirect_uris":["https://app.example/cb"]})";
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    "POST /oauth/register HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  auto registrations = [&] {
    auto r = (*own)->Do(Context::Background(), {"ZCARD", "oauthDCRRateLimiter:127.0.0.1"});
    return r ? r->integer : -1;
  };
  auto login = [&](const std::string& password) {
    return b.Do("POST", "/users/login", "", LoginBody("admin1", password));
  };
  auto loginV1 = [&](const std::string& password) {
    return V1(b, "POST", "/users/login",
              boost::json::serialize(boost::json::object{
                  {"email", "admin1"}, {"password", password}, {"clientId", "outage-v1"}}));
  };
  auto count = [&] {
    auto r = (*own)->Do(Context::Background(), {"GET", "counter::counter_for_loginCountRateLimiter:admin1"});
    return r ? r->str : "error: " + r.error().Message();
  };
  ASSERT_EQ(login(kAdminPass).status, 200);

  for (const auto& w : zc::testing::WriteRefusals()) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(zc::testing::RefuseWrites(*own, w));
    for (int i = 0; i < 4; ++i) {
      ExpectComeAgain(login("wrong pass " + std::to_string(i)), "login with a wrong password");
      auto v1 = loginV1("wrong pass " + std::to_string(i));
      EXPECT_EQ(v1.status, 503) << "version 1, a wrong password: " << v1.body;
    }
    ExpectComeAgain(login(kAdminPass), "login with the right password");
    auto rightV1 = loginV1(kAdminPass);
    EXPECT_EQ(rightV1.status, 503) << "version 1, the right password: " << rightV1.body;
    ExpectComeAgain(b.Do("POST", "/users/passwordRecovery", "", R"("ann@example.com")"), "password recovery");
    // A registration is counted or refused: a server whose memory is full may still take the
    // count (a script's first write that grows nothing is let through), the others refuse it.
    const int64_t before = registrations();
    auto registered = registration();
    if (registered.status == 201) {
      EXPECT_EQ(registrations(), before + 1) << "a registration was taken uncounted";
    } else {
      EXPECT_EQ(registered.status, 503) << registered.body;
      EXPECT_NE(registered.body.find(R"("error":"temporarily_unavailable")"), std::string::npos) << registered.body;
      EXPECT_EQ(registered.Get("retry-after"), "1");
      EXPECT_EQ(registrations(), before);
    }

    ASSERT_TRUE(zc::testing::AcceptWrites(*own, w));
    EXPECT_EQ(count(), "") << "a refused attempt was counted";
    auto right = login(kAdminPass);
    EXPECT_EQ(right.status, 200) << right.body;
    EXPECT_EQ(login("wrong pass").status, 401);
    EXPECT_EQ(loginV1("wrong pass").status, 401);
    EXPECT_EQ(count(), "2");
    auto blocked = login(kAdminPass);
    EXPECT_EQ(blocked.status, 403) << blocked.body;
    EXPECT_EQ(Key(blocked), "error.user.temporarily.blocked.for.login");
    auto asked = b.Do("POST", "/users/passwordRecovery", "", R"("ann@example.com")");
    EXPECT_EQ(asked.status, 201) << asked.body;
    EXPECT_EQ(registration().status, 201);
    ASSERT_TRUE((*own)->Do(Context::Background(), {"FLUSHALL"}));
  }
}

// The program's Redis address leads to another server after a fail-over (a name or a floating
// address handed to the promoted replica), and the old master is made its replica: the program's
// pooled connections stay with the old one. Logins, which write to Redis (a failed one counts, a
// right one clears the count), serve from the new master at once; each was answered 503 for as
// long as the program's pooled connections lived.
TEST(RedisOutageRoad, AnAddressThatMovesToThePromotedReplicaIsFollowed) {
  zc::testing::RedisServer old_master, new_master;
  ASSERT_TRUE(old_master.Start());
  ASSERT_TRUE(new_master.Start());
  zc::testing::FaultRelay address(old_master.Port());
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  RunningBackend b(kWorld, [&](config::Config& c) {
    c.RateLimit().RedisAddr = "127.0.0.1:" + std::to_string(address.Port());
    c.Auth().BlockUserFailLoginAttempts = true;
    c.Auth().FailLoginAttemptsLimit = 5;
    c.Auth().FailLoginAttemptsIntervalMinutes = 15;
    c.RateLimit().Burst = 1000;
    c.RateLimit().Limit = 100;
  });
  auto login = [&](const std::string& password) {
    return b.Do("POST", "/users/login", "", LoginBody("admin1", password));
  };
  auto first = login(kAdminPass);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string access = Str(first.body, "accessToken");
  EXPECT_EQ(login("wrong pass").status, 401);

  auto direct = [](const zc::testing::RedisServer& s) {
    auto c = redis::NewClient(redis::InitParams{.Addr = s.Addr()});
    EXPECT_TRUE(c);
    return *c;
  };
  auto demote = direct(old_master)->Do(Context::Background(),
                                       {"REPLICAOF", "127.0.0.1", std::to_string(new_master.Port())});
  ASSERT_TRUE(demote) << demote.error().Message();
  address.Retarget(new_master.Port());

  for (int i = 0; i < 3; ++i) {
    auto wrong = login("wrong pass");
    EXPECT_EQ(wrong.status, 401) << wrong.body;
  }
  auto count = direct(new_master)->Do(Context::Background(), {"GET", "counter::counter_for_loginCountRateLimiter:admin1"});
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->str, "3") << "the failed logins were not counted on the new master";
  auto right = login(kAdminPass);
  EXPECT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(b.Do("GET", "/me", RunningBackend::Bearer(access)).status, 200);
}

// The master the Sentinels name, as "host:port" ("" when none answers).
std::string NamedMaster(const std::vector<std::string>& sentinels) {
  for (const auto& addr : sentinels) {
    auto c = redis::NewClient(redis::InitParams{.Addr = addr});
    if (!c) continue;
    auto m = (*c)->Do(Context::Background(),
                      {"SENTINEL", "get-master-addr-by-name", zc::testing::SentinelSet::kMasterName});
    if (m && m->elements.size() == 2) return m->elements[0].str + ":" + m->elements[1].str;
  }
  return "";
}

// The program with its Redis behind the test's own three Sentinels, and what the replica must
// hold when it is promoted: the administrator logged in (his access token kept) and Ann blocked
// for her failed logins, with the replica caught up with everything the master acknowledged.
struct SentinelBackedProgram {
  zc::testing::SentinelSet set;
  const bool started = set.Start();
  ScopedEnv admin1{kAdmin1PasswordEnv, kAdminPass};
  RunningBackend b{kWorld, [this](config::Config& c) {
                     c.RateLimit().RedisAddr = "";
                     c.App().RedisSentinelHosts.values = set.SentinelAddrs();
                     c.App().RedisSentinelMasterName = zc::testing::SentinelSet::kMasterName;
                     c.Auth().BlockUserFailLoginAttempts = true;
                     c.Auth().FailLoginAttemptsLimit = 2;
                     c.Auth().FailLoginAttemptsIntervalMinutes = 15;
                     c.RateLimit().Burst = 1000;
                     c.RateLimit().Limit = 100;
                   }};
  std::string access;

  http::testing::Response Login(const std::string& email, const std::string& password) {
    return b.Do("POST", "/users/login", "", LoginBody(email, password));
  }

  void LogInBlockAnnAndCatchUp() {
    ASSERT_TRUE(started) << "the test's own Sentinels did not start";
    auto first = Login("admin1", kAdminPass);
    ASSERT_EQ(first.status, 200) << first.body;
    access = Str(first.body, "accessToken");
    for (int i = 0; i < 2; ++i) {
      auto wrong = Login("ann@example.com", "wrong pass");
      EXPECT_EQ(wrong.status, 401) << wrong.body;
    }
    EXPECT_EQ(Key(Login("ann@example.com", "Ann pass 1!")), "error.user.temporarily.blocked.for.login");
    const std::string master = NamedMaster(set.SentinelAddrs());
    ASSERT_EQ(master, "127.0.0.1:" + std::to_string(set.Server(0).Port()));
    // The replica has caught up once it has applied the master's stream of writes as far as the
    // master had written it by now (WAIT would count only the writes of its own connection).
    auto direct = redis::NewClient(redis::InitParams{.Addr = master});
    auto replica = redis::NewClient(redis::InitParams{.Addr = "127.0.0.1:" + std::to_string(set.Server(1).Port())});
    ASSERT_TRUE(direct && replica);
    auto offset = [](const redis::ClientPtr& c, std::string_view field) -> int64_t {
      auto info = c->Do(Context::Background(), {"INFO", "replication"});
      if (!info) return -1;
      const auto at = info->str.find(std::string(field) + ":");
      return at == std::string::npos ? -1 : std::atoll(info->str.c_str() + at + field.size() + 1);
    };
    const int64_t written = offset(*direct, "master_repl_offset");
    ASSERT_GT(written, 0);
    ASSERT_TRUE(zc::testing::Eventually([&] { return offset(*replica, "slave_repl_offset") >= written; }))
        << "the replica did not catch up";
  }

  // Logins are asked to come again until one is served (the fail-over is done), within limit.
  bool LoginServedWithin(std::chrono::seconds limit) {
    return zc::testing::Eventually(
        [&] {
          auto r = Login("admin1", kAdminPass);
          if (r.status != 200) {
            ExpectComeAgain(r, "login during the fail-over");
            return false;
          }
          return true;
        },
        limit, 200ms);
  }

  // What the promoted replica holds.
  void ExpectServedFromThePromoted() {
    auto blocked = Login("ann@example.com", "Ann pass 1!");
    EXPECT_EQ(blocked.status, 403) << blocked.body;
    EXPECT_EQ(Key(blocked), "error.user.temporarily.blocked.for.login");
    EXPECT_EQ(b.Do("GET", "/me", RunningBackend::Bearer(access)).status, 200);
  }
};

// The settings name Sentinels: the master is killed under the running program, and the replica
// promoted. Between the two the calls that need Redis come again; after it they serve from the
// promoted replica, which holds what the master had (the block of the user), with no restart.
TEST(RedisOutageRoad, AMasterKilledUnderTheProgramIsFollowedToThePromotedReplica) {
  SentinelBackedProgram p;
  ASSERT_NO_FATAL_FAILURE(p.LogInBlockAnnAndCatchUp());
  p.set.Server(0).Stop();

  // Until the Sentinels promote the replica, a login is asked to come again; then it serves.
  ExpectComeAgain(p.Login("admin1", kAdminPass), "login with the master gone");
  ASSERT_TRUE(p.LoginServedWithin(90s)) << "no login served after the fail-over";
  // The Sentinel that led the fail-over names the promoted replica first; the others learn it from
  // its announcements a moment later.
  const std::string promoted = "127.0.0.1:" + std::to_string(p.set.Server(1).Port());
  EXPECT_TRUE(zc::testing::Eventually(
      [&] {
        for (const auto& addr : p.set.SentinelAddrs()) {
          if (NamedMaster({addr}) != promoted) return false;
        }
        return true;
      },
      20s, 100ms))
      << "the Sentinels do not all name the promoted replica";
  p.ExpectServedFromThePromoted();

  // The old master comes back and the Sentinels make it a replica: the program stays with the
  // promoted one, and writes there keep working.
  ASSERT_TRUE(p.set.Server(0).Restart());
  auto wrong = p.Login("admin1", "wrong pass");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  auto again = p.Login("admin1", kAdminPass);
  EXPECT_EQ(again.status, 200) << again.body;
}

// The host of the master and of the first Sentinel listed, the one the program listens to for
// fail-overs, freezes under the running program: nothing there answers and no connection of it is
// closed. The two other Sentinels promote the replica. The calls that need Redis, which only time
// out on the frozen master, are asked to come again until then, and serve from the promoted
// replica once it is, while the host stays frozen.
TEST(RedisOutageRoad, AMasterFrozenWithTheSentinelListenedToIsLeftForThePromotedReplica) {
  SentinelBackedProgram p;
  ASSERT_NO_FATAL_FAILURE(p.LogInBlockAnnAndCatchUp());
  p.set.PauseSentinel(0);
  p.set.Server(0).Pause();

  ASSERT_TRUE(p.LoginServedWithin(120s))
      << "no login served after the fail-over; the Sentinels that answer name "
      << NamedMaster({p.set.SentinelAddrs()[1]}) << " and " << NamedMaster({p.set.SentinelAddrs()[2]});
  p.ExpectServedFromThePromoted();
  auto wrong = p.Login("admin1", "wrong pass");
  EXPECT_EQ(wrong.status, 401) << wrong.body;

  p.set.Server(0).Resume();
  p.set.ResumeSentinel(0);
}

}  // namespace
}  // namespace zc::cloud::main
