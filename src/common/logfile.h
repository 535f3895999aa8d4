// A log file that moves itself aside when it grows too large.
//
// The file is opened at the first write: an existing file is continued, a missing one is created
// (mode 0600) together with its directories (mode 0750, whatever the umask). Files are opened by
// the rules of common/files.h: a symbolic link, a file of another user or anything but a regular
// file in the log's place is refused and the line is lost, never written through it. Before a write that would make it larger than
// `max_size_bytes` the file is renamed to a backup "<base>-2006-01-02T15-04-05.000.log" (UTC time
// of the rotation, <base> being the file name without ".log") and a new file is started. At the
// first write and after each rotation, backups beyond `max_backups` (newest kept) and backups
// older than `max_age` are removed; with `compress` the remaining backups are gzipped to
// "<backup>.gz".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace zc::log {

struct RotatingFileOptions {
  std::string filename;
  int64_t max_size_bytes = 10 * 1024 * 1024;
  // 0 keeps every backup.
  int max_backups = 20;
  // Zero keeps backups of any age.
  std::chrono::hours max_age{28 * 24};
  bool compress = false;
};

// A sink that appends lines to a rotating file. Safe for concurrent writers; a write that fails is
// reported on standard error ("Failed to write to log, <error>") and the line is lost.
class RotatingFileWriter final : public Sink {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends line and a line feed.
  void Write(std::string_view line) override;
  // Appends data as it is. A single write larger than the maximum size goes whole into a fresh
  // file, so nothing is lost.
  Error WriteBytes(std::string_view data);
  // Moves the current file aside now (a no-op before anything was written).
  Error Rotate();
  // Closes the file; the next write opens it again.
  void Close();

  const RotatingFileOptions& Options() const { return options_; }

 private:
  Error OpenExistingOrNew(size_t write_len);
  Error OpenNew();
  Error RotateLocked();
  void Prune();

  RotatingFileOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// "2006-01-02T15-04-05.000" in UTC, the time stamp of backup names.
std::string BackupTimestamp(std::chrono::system_clock::time_point t);

}  // namespace zc::log
