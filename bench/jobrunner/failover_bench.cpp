// The cron leader's failover time: two back-end processes in miniature (cron_probe) on one Redis,
// each with a job due every second; the leader is killed with SIGKILL and the time until the
// other runs its first tick is measured, for the lock lifetime the back end uses (30 s) and a
// short one.
//   ZC_TEST_REDIS_ADDR=127.0.0.1:PORT build/bench/cron_failover_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/process/process.h"
#include "common/redis/client.h"
#include "common/xid.h"

namespace {

using namespace std::chrono_literals;

std::string RedisAddr() {
  const char* v = std::getenv("ZC_TEST_REDIS_ADDR");
  if (v == nullptr || *v == '\0') throw std::runtime_error("set ZC_TEST_REDIS_ADDR to a Redis server");
  return v;
}

// The pids of the runs so far, in order.
std::vector<std::string> Runs(const zc::redis::ClientPtr& c, const std::string& key) {
  std::vector<std::string> out;
  auto r = c->Do(zc::Context(), {"LRANGE", key, "0", "-1"});
  if (!r) return out;
  for (const auto& e : r->elements) out.push_back(e.str.substr(0, e.str.find(' ')));
  return out;
}

void BM_CronLeaderFailover(benchmark::State& state) {
  const auto ttl = std::chrono::milliseconds(state.range(0));
  auto client = zc::redis::InitRedisClient(zc::Context(), zc::redis::InitParams{.Addr = RedisAddr()});
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    const std::string service = "failover-bench-" + zc::RandomID(), key = "cron-bench-" + zc::RandomID();
    auto start = [&] {
      zc::process::Command cmd;
      cmd.path = ZC_CRON_PROBE;
      cmd.args = {RedisAddr(), service, key, std::to_string(ttl.count())};
      cmd.capture_stdout = true;
      cmd.capture_stderr = true;
      return zc::process::Start(cmd);
    };
    auto first = start();
    std::this_thread::sleep_for(300ms);
    auto second = start();
    if (!first || !second) {
      state.SkipWithError("cron_probe did not start");
      return;
    }
    while (Runs(*client, key).size() < 2) std::this_thread::sleep_for(20ms);
    const std::string leader = Runs(*client, key).front();
    auto killed = leader == std::to_string((*first)->Pid()) ? *first : *second;
    auto other = killed == *first ? *second : *first;
    const std::string follower = std::to_string(other->Pid());
    (void)killed->Kill();
    killed->Wait();
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      auto runs = Runs(*client, key);
      if (!runs.empty() && runs.back() == follower) break;
      if (std::chrono::steady_clock::now() - t0 > 3 * ttl + 10s) {
        state.SkipWithError("the follower never took over");
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    (void)other->Kill();
    other->Wait();
    (void)(*client)->Do(zc::Context(), {"DEL", key});
  }
}
BENCHMARK(BM_CronLeaderFailover)->Arg(30000)->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
