#include "common/pg/ping.h"

#include <thread>

#include "common/pg/pool.h"

namespace zc::pg {

const Error& ErrCouldNotPing() {
  static const Error err = NewError("could not ping database");
  return err;
}

std::chrono::nanoseconds Backoff::Draw(std::chrono::nanoseconds& interval, double uniform01) const {
  const double c = static_cast<double>(interval.count());
  const double delta = randomization * c;
  const double low = c - delta;
  const double wait = low + uniform01 * (2 * delta + 1);
  const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(max_interval);
  if (c >= static_cast<double>(max.count()) / multiplier) {
    interval = max;
  } else {
    interval = std::chrono::nanoseconds(static_cast<int64_t>(c * multiplier));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(wait));
}

Error MustPingWith(const PingHooks& hooks, const log::Logger& log, const Backoff& schedule) {
  const SteadyTime start = hooks.now();
  std::chrono::nanoseconds interval = schedule.initial;
  for (;;) {
    if (Error stop = hooks.stopped(); stop) return stop;
    const SteadyTime attempt = hooks.now();
    const bool last = attempt - start > schedule.max_elapsed;
    const auto wait = schedule.Draw(interval, hooks.uniform01());
    log.Debug("pinging database...");
    Error err = hooks.ping();
    if (!err) {
      log.Debug("connected to db successfully");
      return Error();
    }
    log.WithError(err).Debug("pinging database failed");
    if (last) return ErrCouldNotPing();
    const auto left = attempt + wait - hooks.now();
    if (left > std::chrono::nanoseconds::zero()) hooks.sleep(left);
  }
}

Error MustPing(Pool& pool, const log::Logger& log, const Backoff& schedule, const Context& ctx) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  PingHooks hooks;
  hooks.ping = [&] { return pool.Ping(ctx); };
  hooks.sleep = [&](std::chrono::nanoseconds d) { ctx.WaitFor(d); };
  hooks.stopped = [&] { return ctx.Err(); };
  hooks.uniform01 = [&] { return dist(rng); };
  return MustPingWith(hooks, log, schedule);
}

}  // namespace zc::pg
