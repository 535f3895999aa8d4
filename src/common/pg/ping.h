// Waiting for the database at start: ping with exponential back-off.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::pg {

class Pool;

// The schedule of waits between attempts: the wait after an attempt is drawn uniformly within
// +-randomization of the current interval, which then grows by multiplier up to max_interval.
// An attempt that begins more than max_elapsed after the first one is the last.
struct Backoff {
  std::chrono::milliseconds initial = std::chrono::milliseconds(500);
  double multiplier = 1.5;
  double randomization = 0.5;
  std::chrono::milliseconds max_interval = std::chrono::seconds(60);
  std::chrono::milliseconds max_elapsed = std::chrono::minutes(15);

  // The wait drawn at the beginning of one attempt, given the current interval (updated in place)
  // and a uniform draw in [0, 1).
  std::chrono::nanoseconds Draw(std::chrono::nanoseconds& interval, double uniform01) const;
};

// What MustPing needs of the world; tests replace the clock and the sleep.
struct PingHooks {
  std::function<Error()> ping;
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<double()> uniform01;
  // Non-nil once the caller no longer waits (its context ended): returned before the next
  // attempt.
  std::function<Error()> stopped = [] { return Error(); };
};

// Which setting names the database the program waits for, so that an operator learns at once
// what to mend: the setting's key and the connection string as the setting gives it (its
// password is masked before anything is logged).
struct PingTarget {
  std::string setting;  // "ZARNEXCLOUD_DB_URL"
  std::string url;
};

// The connection string with its password masked as "xxxxx", in URL form
// ("postgres://user:xxxxx@host/db") and in key=value form ("host=db password=xxxxx").
std::string MaskedConnString(std::string_view conn);

// Pings until the database answers: logs "pinging database..." before and "pinging database
// failed" (with the error) after each failed attempt, "connected to db successfully" on success,
// all at debug level. With a target, each failed attempt is also a warning "database is not
// reachable yet: retrying" with the fields "setting", "address" (masked) and "retryIn", so the
// wait is never silent. Gives up with "could not ping database" when the last attempt of the
// schedule fails, and with ctx's error as soon as ctx ends (a stop request during start-up).
Error MustPing(Pool& pool, const log::Logger& log, const Backoff& schedule = Backoff(),
               const Context& ctx = Context(), const std::optional<PingTarget>& target = std::nullopt);
Error MustPingWith(const PingHooks& hooks, const log::Logger& log, const Backoff& schedule = Backoff(),
                   const std::optional<PingTarget>& target = std::nullopt);

// "could not ping database".
const Error& ErrCouldNotPing();

}  // namespace zc::pg
