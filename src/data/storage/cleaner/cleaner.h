// Deletes event rows older than the time to live, table by table, once an hour: the PostgreSQL
// and TimescaleDB stores have no table TTL of their own. Tables the store does not have are left
// out of a pass (the table lists are shared with ClickHouse, whose schema has more tables).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "data/storage/storage.h"

namespace zc::data::storage::cleaner {

class StatementBuilder {
 public:
  virtual ~StatementBuilder() = default;
  virtual std::string DeleteTTLRows(std::string_view table, std::string_view time_column, int64_t hours) const = 0;
};

struct Options {
  std::chrono::nanoseconds period = std::chrono::hours(1);
  // Whether the store has the table; null: every table is taken to exist.
  std::function<Result<bool>(const std::string& table)> has_table;
};

class RowsCleaner {
 public:
  // Nothing (no cleaner) when ttl_hours is 0 or less; else the cleaner with its task started.
  // The first pass runs one period after this call.
  static std::unique_ptr<RowsCleaner> New(std::shared_ptr<SQLConn> conn, std::vector<std::string> tables,
                                          std::string time_column, int64_t ttl_hours,
                                          std::shared_ptr<const StatementBuilder> builder, Options opts = {});
  ~RowsCleaner();
  // Ends the task; a pass that runs finishes first.
  void Stop();
  // One pass now, on the caller's task: the rows deleted.
  int64_t RunPass();

  RowsCleaner(std::shared_ptr<SQLConn> conn, std::vector<std::string> tables, std::string time_column,
              int64_t ttl_hours, std::shared_ptr<const StatementBuilder> builder, Options opts);

 private:
  void Loop();

  std::shared_ptr<SQLConn> conn_;
  std::vector<std::string> tables_;
  std::string time_column_;
  int64_t ttl_hours_;
  std::shared_ptr<const StatementBuilder> builder_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread task_;
};

// "1 hour 2 minutes 3 seconds": every unit from years down to microseconds that is not zero,
// singular for 1.
std::string DurationInWords(std::chrono::nanoseconds d);

}  // namespace zc::data::storage::cleaner
