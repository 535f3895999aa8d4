// Creating loggers: the back end's three named loggers, single named loggers of the other
// servers, and JSON file loggers on rotating files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/logfile.h"

namespace zc::log {

// Keys of the back end's loggers in a LogMap and the log names their files carry.
inline constexpr std::string_view kRequestLogsKey = "requestLogs";
inline constexpr std::string_view kRecoveryLogsKey = "recoveryLogs";
inline constexpr std::string_view kBackendLogsKey = "backendLogs";
inline constexpr std::string_view kRequestLogName = "requests";
inline constexpr std::string_view kRecoveryLogName = "recovery";
inline constexpr std::string_view kBackendLogName = "backend";

// The standard rotation of log files: 10 MB, 20 backups, 28 days, no compression.
inline constexpr int kDefaultMaxSizeMB = 10;
inline constexpr int kDefaultMaxBackups = 20;
inline constexpr int kDefaultMaxAgeDays = 28;

// The back end's loggers: the HTTP request log, the panic recovery log and everything else.
class LogMap {
 public:
  LogMap() = default;
  explicit LogMap(std::map<std::string, Logger, std::less<>> loggers) : loggers_(std::move(loggers)) {}

  const Logger& RequestLogs() const { return Get(kRequestLogsKey); }
  const Logger& RecoveryLogs() const { return Get(kRecoveryLogsKey); }
  const Logger& BackendLogs() const { return Get(kBackendLogsKey); }
  // The logger under key; the standard logger when there is none.
  const Logger& Get(std::string_view key) const;
  const std::map<std::string, Logger, std::less<>>& All() const { return loggers_; }

 private:
  std::map<std::string, Logger, std::less<>> loggers_;
};

// The back end's three loggers. An invalid level text gives warning. With a directory: one
// rotating JSON file per logger ("requests", "recovery", "backend", each with "-<host>" when
// the host name is set). Without: JSON lines on standard output with the fields "logTag" and
// "logHostname".
LogMap InitLogs(std::string_view level, std::string_view dir, std::string_view host);

// One named logger: standard output when dir is empty or "-", else a rotating JSON file.
// Error: "failed parse log level with error: <parse error>".
Result<Logger> InitLogger(std::string_view dir, std::string_view level, std::string_view name,
                          std::string_view host);

// The file <dir>/<name>[-<host>].log for a log name and host name.
std::string LogFilePath(std::string_view dir, std::string_view name, std::string_view host);

// A JSON logger on <dir>/<name>[-<host>].log with the standard rotation.
Logger NewFileLog(std::string_view dir, Level level, std::string_view name, std::string_view host);

// A logger with the given formatter (null: JSON) on <dir>/<name>[-<host>].log rotating at
// max_size_mb megabytes (1,048,576 bytes each), 20 backups, 28 days.
Logger NewFileLogWithFormatter(std::string_view dir, Level level, std::string_view name, std::string_view host,
                               std::shared_ptr<const Formatter> formatter, int max_size_mb, bool compress);

}  // namespace zc::log
