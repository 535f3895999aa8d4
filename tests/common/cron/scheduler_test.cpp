#include "common/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zc::cron {
namespace {

using namespace std::chrono_literals;

bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The wall clock as the scheduler reads it: the system's, moved by the test.
struct Clock {
  std::atomic<int64_t> shift_ns{0};
  SysTime Now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
           std::chrono::nanoseconds(shift_ns.load());
  }
};

// An "@every" job runs its interval after its last run however the wall clock is set meanwhile:
// set back an hour, it does not wait out that hour as well. Each run is told its due time on the
// clock as it is set.
TEST(CronScheduler, AnEveryJobKeepsItsIntervalWhenTheWallClockIsSetBack) {
  auto clock = std::make_shared<Clock>();
  Scheduler s({.clock = [clock] { return clock->Now(); }});
  std::atomic<int> runs{0};
  std::atomic<int64_t> last_tick{0};
  auto every = ParseSchedule("@every 1s");
  ASSERT_TRUE(every);
  s.AddOrReplaceWithTick("job", "every", *every, [&](SysTime tick) {
    last_tick = tick.time_since_epoch().count();
    ++runs;
  });
  s.Start();
  ASSERT_TRUE(WaitFor(10s, [&] { return runs.load() >= 1; }));
  clock->shift_ns = std::chrono::nanoseconds(-std::chrono::hours(1)).count();
  const int before = runs.load();
  EXPECT_TRUE(WaitFor(10s, [&] { return runs.load() >= before + 2; })) << "no run after the clock was set back";
  EXPECT_LT(std::abs(last_tick.load() - clock->Now().time_since_epoch().count()),
            std::chrono::nanoseconds(5s).count());
  s.Shutdown();
}

// Each run of an "@every" job is told a due time in whole seconds, as the schedule gives them:
// callers name a run by its second (two instances take one run of an interval by that name).
TEST(CronScheduler, AnEveryJobIsToldItsDueTimesInWholeSeconds) {
  Scheduler s({});
  std::mutex mu;
  std::vector<SysTime> ticks;
  auto every = ParseSchedule("@every 1s");
  ASSERT_TRUE(every);
  s.AddOrReplaceWithTick("job", "every", *every, [&](SysTime tick) {
    std::lock_guard lock(mu);
    ticks.push_back(tick);
  });
  s.Start();
  ASSERT_TRUE(WaitFor(15s, [&] {
    std::lock_guard lock(mu);
    return ticks.size() >= 4;
  }));
  s.Shutdown();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].time_since_epoch() % std::chrono::seconds(1), std::chrono::nanoseconds(0)) << "run " << i;
  }
}

}  // namespace
}  // namespace zc::cron
