// The memory cache and the Redis round trips of the building blocks. Redis figures need a server:
// ZC_BENCH_REDIS_ADDR or ZC_TEST_REDIS_ADDR ("host:port").
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/cache/lru_cache.h"
#include "cloud/util/locker/locker.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/redis/client.h"
#include "cloud/util/redis/counter.h"
#include "common/xid.h"

namespace {

using namespace std::chrono_literals;

// Connects on the first call and hands the same pointer to later ones. The function-local static
// is initialised once even when several benchmark threads arrive together. A missing address or a
// failed connection is kept as null too, so there is no retry and callers must test the result
// before using it.
zc::redis::ClientPtr Client() {
  static zc::redis::ClientPtr client = [] {
    const char* addr = std::getenv("ZC_BENCH_REDIS_ADDR");
    // The second variable is read only when the first is unset; a first one set to an empty string
    // still counts as set.
    if (!addr) addr = std::getenv("ZC_TEST_REDIS_ADDR");
    if (!addr) return zc::redis::ClientPtr();
    zc::redis::InitParams p;
    p.Addr = addr;
    p.PoolSize = 64;
    auto c = zc::redis::InitRedisClient(zc::Context(), p);
    // The connection error is dropped here, so a server that cannot be reached is reported by the
    // benchmarks in the same way as an unset address.
    return c ? *c : zc::redis::ClientPtr();
  }();
  return client;
}

// Fills the cache inside the initialiser of a static, so concurrent first callers wait until all
// 4000 entries are set and Sync has returned. The count stays under the 5000 at which the set
// benchmark expects pruning, so the lookups should hit.
zc::cache::LRUCache<int>& SharedCache() {
  static zc::cache::LRUCache<int> cache;
  static bool filled = [] {
    for (int i = 0; i < 4000; ++i) cache.Set("key:" + std::to_string(i), i, 1h);
    cache.Sync();
    return true;
  }();
  (void)filled;
  return cache;
}

void BM_MemoryCacheGetHit(benchmark::State& state) {
  auto& cache = SharedCache();
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back("key:" + std::to_string(i));
  // Spreads the threads over the key list: threads 0 to 3 start at 0, 997, 1994 and 2991, about a
  // quarter of the 4000 keys apart.
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.GetLive(keys[i++ % keys.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheGetHit)->Threads(1)->Threads(4)->UseRealTime();

void BM_MemoryCacheSet(benchmark::State& state) {
  // Static, so all threads write to one cache, and its entries remain for later runs of this
  // function.
  static zc::cache::LRUCache<int> cache;
  std::vector<std::string> keys;
  // The thread index in the key keeps the threads' keys apart: 4 threads cycle through 40000
  // distinct keys. They are built before the loop so that formatting them is not timed.
  for (int i = 0; i < 10000; ++i) keys.push_back("t" + std::to_string(state.thread_index()) + ":" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    cache.Set(keys[i++ % keys.size()], 1, 1h);  // beyond 5000 entries: pruning included
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheSet)->Threads(1)->Threads(4)->UseRealTime();

void BM_MemoryCounter(benchmark::State& state) {
  static auto counter = zc::util::NewInMemoryPeriodicalCounter([] { return std::chrono::nanoseconds(1h); });
  for (auto _ : state) benchmark::DoNotOptimize(counter->Count(zc::Context(), "user@example.com"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCounter);

void BM_RedisPing(benchmark::State& state) {
  auto c = Client();
  if (!c) return state.SkipWithError("no Redis (ZC_BENCH_REDIS_ADDR / ZC_TEST_REDIS_ADDR)");
  for (auto _ : state) benchmark::DoNotOptimize(c->Do(zc::Context(), {"PING"}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisPing)->Threads(1)->Threads(8)->UseRealTime();

void BM_RedisIncr(benchmark::State& state) {
  auto c = Client();
  if (!c) return state.SkipWithError("no Redis");
  // Each thread runs this function itself and so draws its own key; the increments do not meet on
  // one counter.
  std::string key = "bench:incr:" + zc::RandomID();
  for (auto _ : state) benchmark::DoNotOptimize(c->Do(zc::Context(), {"INCR", key}));
  // Runs after the timed loop, so the clean-up does not enter the figure.
  c->Do(zc::Context(), {"DEL", key});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisIncr)->Threads(1)->Threads(8)->UseRealTime();

void BM_RedisCounterCount(benchmark::State& state) {
  auto c = Client();
  if (!c) return state.SkipWithError("no Redis");
  zc::redis::RedisPeriodicalCounter counter(c, "bench" + zc::RandomID(), [] { return std::chrono::nanoseconds(1h); });
  for (auto _ : state) benchmark::DoNotOptimize(counter.Count(zc::Context(), "k"));
  counter.ResetAllCounters(zc::Context());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisCounterCount)->Threads(1)->Threads(8)->UseRealTime();

void BM_RedisBucketCheckRate(benchmark::State& state) {
  auto c = Client();
  if (!c) return state.SkipWithError("no Redis");
  // A bucket large enough that every check is allowed and written.
  zc::util::RedisBucketRateLimiter limiter(c, zc::log::Logger(zc::log::StderrSink(), zc::log::Level::Error),
                                           "bench" + zc::RandomID(), 1 << 30, 1e6);
  std::string key = "k" + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(limiter.CheckRate(zc::Context(), key));
  limiter.ResetLimiter(zc::Context());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisBucketCheckRate)->Threads(1)->Threads(8)->UseRealTime();

void BM_RedisLockUnlock(benchmark::State& state) {
  auto c = Client();
  if (!c) return state.SkipWithError("no Redis");
  zc::util::RedisLocker locker(c, "bench" + zc::RandomID(), 10s);
  std::string key = "k" + std::to_string(state.thread_index());
  for (auto _ : state) {
    // Each pass must release the key before the next one locks it again, as the key is the same
    // throughout.
    locker.Lock(zc::Context(), key);
    locker.Reset(zc::Context(), key);
  }
  // One item is a lock and its release together, not a single call.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisLockUnlock)->Threads(1)->UseRealTime();

}  // namespace
