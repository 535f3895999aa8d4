// Two back-end processes on one Redis, each with the same job due every second: exactly one
// runs each tick; the leader killed with SIGKILL is replaced within the lock's lifetime and no
// tick runs twice.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <thread>

#include "common/process/process.h"
#include "common/redis/redis_fixture.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::cron {
namespace {

using namespace std::chrono_literals;

struct Entry {
  std::string pid;
  int64_t second = 0;
};

std::vector<Entry> Runs(const redis::ClientPtr& c, const std::string& key) {
  auto r = testing::Cmd(c, {"LRANGE", key, "0", "-1"});
  std::vector<Entry> out;
  for (const auto& e : r.elements) {
    auto sp = e.str.find(' ');
    out.push_back({e.str.substr(0, sp), std::stoll(e.str.substr(sp + 1))});
  }
  return out;
}

TEST(CronFailover, KilledLeaderIsReplacedWithinTheLockLifetimeAndNoTickRunsTwice) {
  // The lock lives ten seconds and its holder renews it every five, so it lapses under a live
  // leader only when a renewal comes more than five seconds late. With a 3-s lock, three copies
  // of this case on two cores that also ran Redis, a build and busy loops saw one lapse in 30
  // runs (the follower took over before the kill); with a 6-s lock, a cold run of the whole suite
  // on two cores saw Redis itself answer no command for more than 3 s once, and a lapse.
  constexpr auto kTTL = 10s;
  auto client = testing::RedisClient();
  const std::string service = testing::UniqueName("failover");
  const std::string key = testing::UniqueName("cron-runs");
  auto start = [&] {
    process::Command cmd;
    cmd.path = ZC_CRON_PROBE;
    cmd.args = {testing::RedisAddr(), service, key, std::to_string(std::chrono::milliseconds(kTTL).count())};
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto child = process::Start(cmd);
    EXPECT_TRUE(child) << child.error().Message();
    return *child;
  };
  auto wait_for = [&](std::chrono::milliseconds limit, auto cond) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !cond()) std::this_thread::sleep_for(50ms);
    return cond();
  };
  // A probe is ready once it has tried for the lock and scheduled its job. Starting a sanitized
  // process takes a second or two on a crowded machine, so the starts are awaited rather than
  // timed; the first one ready holds the lock.
  auto ready = [&](const std::shared_ptr<process::Child>& probe) {
    return wait_for(testing::kPatience, [&] { return probe->Stdout().find("ready\n") != std::string::npos; });
  };
  auto first = start();
  ASSERT_TRUE(ready(first)) << first->Stderr();
  auto second = start();
  ASSERT_TRUE(ready(second)) << second->Stderr();
  // Six ticks of the leader; how evenly they came is checked below.
  ASSERT_TRUE(wait_for(testing::kPatience, [&] { return Runs(client, key).size() >= 6; }))
      << first->Stderr() << second->Stderr();

  auto before = Runs(client, key);
  const std::string leader = before.front().pid;
  std::shared_ptr<process::Child> killed = leader == std::to_string(first->Pid()) ? first : second;
  std::shared_ptr<process::Child> other = killed == first ? second : first;
  for (const auto& e : before) EXPECT_EQ(e.pid, leader) << "the follower ran a job";

  ASSERT_FALSE(killed->Kill());
  killed->Wait();
  const auto killed_at = std::chrono::steady_clock::now();
  const std::string follower = std::to_string(other->Pid());
  ASSERT_TRUE(wait_for(kTTL + kTTL / 2 + 3s, [&] {
    for (const auto& e : Runs(client, key)) {
      if (e.pid == follower) return true;
    }
    return false;
  })) << other->Stderr();
  const auto took_over = std::chrono::steady_clock::now() - killed_at;
  // The lock lapses within its lifetime and the follower's next step comes within half of it.
  EXPECT_LE(took_over, kTTL + kTTL / 2 + 1500ms);
  ASSERT_TRUE(wait_for(testing::kPatience, [&] {
    int n = 0;
    for (const auto& e : Runs(client, key)) n += e.pid == follower;
    return n >= 3;
  }));
  ASSERT_FALSE(other->Kill());
  other->Wait();

  auto runs = Runs(client, key);
  std::map<int64_t, int> per_tick;
  bool switched = false;
  for (const auto& e : runs) {
    ++per_tick[e.second];
    if (e.pid == follower) switched = true;
    if (switched) EXPECT_EQ(e.pid, follower) << "the killed leader ran after the follower took over";
  }
  for (const auto& [tick, n] : per_tick) EXPECT_EQ(n, 1) << "tick " << tick << " ran " << n << " times";
  // While one process led, its ticks ran one a second. A leader lets a tick pass rather than
  // risk a second runner when its renewal came too late to vouch for the lease (here 4 s of
  // slack with a 10-s lock), and a run that starts more than a second late makes the next tick
  // find it still running: on a starved two-core machine that may happen once, so one gap of one
  // tick per leader is allowed, and no other.
  int64_t prev = -1;
  std::string prev_pid;
  std::map<std::string, int> gaps;
  for (const auto& e : runs) {
    if (e.pid == prev_pid && e.second != prev + 1) {
      EXPECT_EQ(e.second, prev + 2) << "ticks were missed after " << prev;
      EXPECT_EQ(++gaps[e.pid], 1) << "a second gap in the ticks of one leader, after " << prev;
    }
    prev = e.second;
    prev_pid = e.pid;
  }
  testing::Cmd(client, {"DEL", key});
}

}  // namespace
}  // namespace zc::cron
