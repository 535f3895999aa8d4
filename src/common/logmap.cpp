/*
 * Builds loggers that write either to standard output or to rotating files, chosen by the
 * directory given. File loggers are made by NewFileLogWithFormatter, which fills in the rotation
 * options and creates a RotatingFileWriter per call.
 */
#include "common/logmap.h"

#include <filesystem>

namespace zc::log {

const Logger& LogMap::Get(std::string_view key) const {
  // The map's std::less<> lets find compare a string_view directly, without building a string. A
  // reference to a found logger is valid only as long as this LogMap.
  auto it = loggers_.find(key);
  return it == loggers_.end() ? StandardLogger() : it->second;
}

LogMap InitLogs(std::string_view level_text, std::string_view dir, std::string_view host) {
  auto parsed = ParseLevel(level_text);
  Level level = parsed ? *parsed : Level::Warn;
  std::map<std::string, Logger, std::less<>> loggers;
  struct Entry {
    std::string_view key;
    std::string_view name;
  };
  static constexpr Entry kEntries[] = {
      {kRequestLogsKey, kRequestLogName},
      {kRecoveryLogsKey, kRecoveryLogName},
      {kBackendLogsKey, kBackendLogName},
  };
  if (!dir.empty()) {
    for (const auto& e : kEntries) loggers.emplace(std::string(e.key), NewFileLog(dir, level, e.name, host));
  } else {
    // The three loggers share one sink here, so only their fields tell their lines apart.
    Logger out(StdoutSink(), level);
    for (const auto& e : kEntries) {
      loggers.emplace(std::string(e.key), out.WithFields({{"logTag", std::string(e.name)},
                                                          {"logHostname", std::string(host)}}));
    }
  }
  return LogMap(std::move(loggers));
}

Result<Logger> InitLogger(std::string_view dir, std::string_view level_text, std::string_view name,
                          std::string_view host) {
  auto level = ParseLevel(level_text);
  if (!level) return Fail(Errorf("failed parse log level with error: {}", level.error()));
  if (dir.empty() || dir == "-") return Logger(StdoutSink(), *level);
  return NewFileLog(dir, *level, name, host);
}

std::string LogFilePath(std::string_view dir, std::string_view name, std::string_view host) {
  std::string file(name);
  if (!host.empty()) {
    file += '-';
    file += host;
  }
  file += ".log";
  // Normalising works on the text alone: "/var/log/app/../zc" with "requests" and "web1" gives
  // "/var/log/zc/requests-web1.log".
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

Logger NewFileLog(std::string_view dir, Level level, std::string_view name, std::string_view host) {
  return NewFileLogWithFormatter(dir, level, name, host, JSONFormatter(), kDefaultMaxSizeMB, false);
}

Logger NewFileLogWithFormatter(std::string_view dir, Level level, std::string_view name, std::string_view host,
                               std::shared_ptr<const Formatter> formatter, int max_size_mb, bool compress) {
  RotatingFileOptions options;
  options.filename = LogFilePath(dir, name, host);
  // Widened before multiplying, since 4096 MB is 4,294,967,296 bytes and would overflow int.
  options.max_size_bytes = static_cast<int64_t>(max_size_mb > 0 ? max_size_mb : kDefaultMaxSizeMB) * 1024 * 1024;
  options.max_backups = kDefaultMaxBackups;
  options.max_age = std::chrono::hours(24 * kDefaultMaxAgeDays);
  options.compress = compress;
  // Each writer keeps its own descriptor and size, so loggers for the same file should be derived
  // from one logger, not created twice.
  return Logger(std::make_shared<RotatingFileWriter>(std::move(options)), level, std::move(formatter));
}

}  // namespace zc::log
