#include "common/pg/ping.h"

#include <thread>

#include <fmt/format.h>

#include "common/pg/pool.h"
#include "common/strings.h"

namespace zc::pg {

const Error& ErrCouldNotPing() {
  static const Error& err = *new Error(NewError("could not ping database"));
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

std::string MaskedConnString(std::string_view conn) {
  if (conn.find("://") != std::string_view::npos) {
    // The URL's own password, and one given as a query parameter.
    std::string out = RedactedURL(conn);
    for (size_t q = out.find('?'); q != std::string::npos; q = out.find('&', q + 1)) {
      if (out.compare(q + 1, 9, "password=") != 0) continue;
      size_t end = out.find_first_of("&#", q + 10);
      out.replace(q + 10, end == std::string::npos ? std::string::npos : end - (q + 10), "xxxxx");
    }
    return out;
  }
  // key=value form: the value of "password" (plain or quoted) is masked.
  std::string out;
  size_t i = 0;
  while (i < conn.size()) {
    if (conn[i] == ' ') {
      out += conn[i++];
      continue;
    }
    size_t key_start = i;
    while (i < conn.size() && conn[i] != '=' && conn[i] != ' ') ++i;
    std::string_view key = conn.substr(key_start, i - key_start);
    out += key;
    if (i >= conn.size() || conn[i] != '=') continue;
    out += conn[i++];
    while (i < conn.size() && conn[i] == ' ') out += conn[i++];
    size_t value_start = i;
    if (i < conn.size() && conn[i] == '\'') {
      for (++i; i < conn.size() && conn[i] != '\''; ++i) {
        if (conn[i] == '\\') ++i;
      }
      if (i < conn.size()) ++i;
    } else {
      while (i < conn.size() && conn[i] != ' ') ++i;
    }
    if (key == "password") {
      out += "xxxxx";
    } else {
      out += conn.substr(value_start, i - value_start);
    }
  }
  return out;
}

Error MustPingWith(const PingHooks& hooks, const log::Logger& log, const Backoff& schedule,
                   const std::optional<PingTarget>& target) {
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
    // A setting libpq refuses stays refused, however long the server is waited for.
    if (Is(err, ErrBadConnectionSetting())) return err;
    if (last) return ErrCouldNotPing();
    if (target) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      log.WithFields({{"setting", target->setting},
                      {"address", MaskedConnString(target->url)},
                      {"retryIn", fmt::format("{}ms", ms)}})
          .WithError(err)
          .Warn("database is not reachable yet: retrying");
    }
    const auto left = attempt + wait - hooks.now();
    if (left > std::chrono::nanoseconds::zero()) hooks.sleep(left);
  }
}

Error MustPing(Pool& pool, const log::Logger& log, const Backoff& schedule, const Context& ctx,
               const std::optional<PingTarget>& target) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  PingHooks hooks;
  hooks.ping = [&] { return pool.Ping(ctx); };
  hooks.sleep = [&](std::chrono::nanoseconds d) { ctx.WaitFor(d); };
  hooks.stopped = [&] { return ctx.Err(); };
  hooks.uniform01 = [&] { return dist(rng); };
  return MustPingWith(hooks, log, schedule, target);
}

}  // namespace zc::pg
