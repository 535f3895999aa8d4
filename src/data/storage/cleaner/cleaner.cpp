/*
 * Deletes expired rows from a list of tables on a background thread that wakes once per period.
 * New starts the thread, Loop waits on a condition variable until the next tick or until Stop sets
 * done_, and RunPass builds and executes one delete statement per table. The mutex guards done_
 * alone and is not held during a pass.
 */
#include "data/storage/cleaner/cleaner.h"

#include <fmt/format.h>

#include "data/logger/logger.h"

namespace zc::data::storage::cleaner {

// Works in whole microseconds, dropping the rest, and takes the units from large to small, each
// from what the larger ones left. 1500 ms gives "1 second 500 milliseconds"; 999 ns gives "0
// microseconds". A year counts as 365 days and there are no months.
std::string DurationInWords(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  struct Unit {
    const char* one;
    const char* many;
    int64_t micros;
  };
  static constexpr Unit kUnits[] = {
      {"year", "years", 365LL * 24 * 3600 * 1000000}, {"week", "weeks", 7LL * 24 * 3600 * 1000000},
      {"day", "days", 24LL * 3600 * 1000000},         {"hour", "hours", 3600LL * 1000000},
      {"minute", "minutes", 60LL * 1000000},          {"second", "seconds", 1000000},
      {"millisecond", "milliseconds", 1000},          {"microsecond", "microseconds", 1},
  };
  int64_t left = duration_cast<microseconds>(d).count();
  std::string out;
  if (left < 0) {
    out = "-";
    left = -left;
  }
  bool any = false;
  for (const auto& u : kUnits) {
    int64_t n = left / u.micros;
    left %= u.micros;
    if (n == 0) continue;
    if (any) out += ' ';
    out += fmt::format("{} {}", n, n == 1 ? u.one : u.many);
    any = true;
  }
  return any ? out : "0 microseconds";
}

RowsCleaner::RowsCleaner(std::shared_ptr<SQLConn> conn, std::vector<std::string> tables, std::string time_column,
                         int64_t ttl_hours, std::shared_ptr<const StatementBuilder> builder, Options opts)
    : conn_(std::move(conn)),
      tables_(std::move(tables)),
      time_column_(std::move(time_column)),
      ttl_hours_(ttl_hours),
      builder_(std::move(builder)),
      opts_(std::move(opts)) {}

std::unique_ptr<RowsCleaner> RowsCleaner::New(std::shared_ptr<SQLConn> conn, std::vector<std::string> tables,
                                              std::string time_column, int64_t ttl_hours,
                                              std::shared_ptr<const StatementBuilder> builder, Options opts) {
  // Callers must expect a null pointer here: with no time to live there is nothing to expire and
  // no thread to start.
  if (ttl_hours <= 0) return nullptr;
  auto c = std::make_unique<RowsCleaner>(std::move(conn), std::move(tables), std::move(time_column), ttl_hours,
                                         std::move(builder), std::move(opts));
  // The thread starts only after the object is complete, since Loop uses its members at once. It
  // holds a raw pointer, which stays valid because the destructor joins the thread.
  c->task_ = std::thread([p = c.get()] { p->Loop(); });
  return c;
}

RowsCleaner::~RowsCleaner() { Stop(); }

// May be called again, as the destructor does: the thread is then no longer joinable. It must not
// be called from has_table on the cleaner's thread, which would have to join itself.
void RowsCleaner::Stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void RowsCleaner::Loop() {
  logger::Log().WithField("ttl_hours", ttl_hours_).Debug("Expired rows cleaner started");
  auto next = std::chrono::steady_clock::now() + opts_.period;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_until(lock, next, [this] { return done_; })) break;
    // With a period of one hour, a pass that starts at 1:00 and ends at 3:30 is followed by one
    // pass at 3:30, and next moves from 2:00 to 4:00.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += opts_.period;  // ticks that fell during a long pass are not queued
    // Released for the pass so that Stop can set done_ meanwhile; the wait then sees it on its
    // next check.
    lock.unlock();
    RunPass();
    lock.lock();
  }
  logger::Log().Debug("Expired rows cleaner terminated");
}

int64_t RowsCleaner::RunPass() {
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (const auto& table : tables_) {
    if (opts_.has_table) {
      // Three outcomes: the table exists, it is absent and skipped silently, or the check failed,
      // which is logged. A failure costs only this table its turn; the next pass tries again.
      auto has = opts_.has_table(table);
      if (has && !*has) continue;
      if (!has) {
        logger::Log().WithFields({{"table", table}, {"error", has.error().Message()}})
            .Error("failed to check table for expired rows cleaning");
        continue;
      }
    }
    const std::string stmt = builder_->DeleteTTLRows(table, time_column_, ttl_hours_);
    const auto t0 = std::chrono::steady_clock::now();
    auto n = conn_->Exec(Context(), stmt);
    if (!n) {
      logger::Log().WithFields({{"stmt", stmt}, {"error", n.error().Message()}})
          .Error("failed to execute statement for expired rows cleaning");
      continue;
    }
    logger::Log()
        .WithFields({{"stmt", stmt}, {"count", *n}, {"duration", DurationInWords(std::chrono::steady_clock::now() - t0)}})
        .Debug("Expired rows cleaned");
    total += *n;
  }
  logger::Log()
      .WithFields({{"totalCount", total}, {"totalDuration", DurationInWords(std::chrono::steady_clock::now() - start)}})
      .Debug("Expired rows cleaning succeeded");
  return total;
}

}  // namespace zc::data::storage::cleaner
