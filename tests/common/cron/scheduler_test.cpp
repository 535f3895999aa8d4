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

// A wall clock set back shows wall times again. A job of every hour runs in them as in any others:
// set back an hour, it does not wait out that hour. A job at fixed hours set back by more than 3
// hours (a day) takes its due times from the clock as it now is: it runs in its hours of that day.
TEST(CronScheduler, JobsGoOnWhenTheWallClockIsSetBack) {
  struct Case {
    const char* name;
    const char* schedule;
    std::chrono::hours back;
  } cases[] = {
      {"every second of every hour, set back an hour", "CRON_TZ=UTC * * * * * *", std::chrono::hours(1)},
      {"every hour written out, set back two hours", "CRON_TZ=UTC * * 0-23 * * *", std::chrono::hours(2)},
      {"every second of ten o'clock, set back a day", "CRON_TZ=UTC * * 10 * * *", std::chrono::hours(24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock starts at 10:10 today (UTC), well within the fixed hour.
    auto clock = std::make_shared<Clock>();
    const auto real = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const SysTime ten = std::chrono::floor<std::chrono::days>(real) + std::chrono::hours(10) + std::chrono::minutes(10);
    clock->shift_ns = (ten - real).count();
    Scheduler s({.clock = [clock] { return clock->Now(); }});
    std::atomic<int> runs{0};
    auto schedule = ParseScheduleWithSeconds(c.schedule);
    ASSERT_TRUE(schedule) << schedule.error().Message();
    s.AddOrReplaceWithTick("job", "job", *schedule, [&](SysTime) { ++runs; });
    s.Start();
    ASSERT_TRUE(WaitFor(10s, [&] { return runs.load() >= 2; }));
    clock->shift_ns -= std::chrono::nanoseconds(c.back).count();
    const int before = runs.load();
    EXPECT_TRUE(WaitFor(10s, [&] { return runs.load() >= before + 2; })) << "no run after the clock was set back";
    s.Shutdown();
  }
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
