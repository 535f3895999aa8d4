// Structured logging: JSON lines with sorted keys.
//
// A Logger is a cheap value: a shared sink, a level and a list of fields. Deriving a logger with a
// field (WithField, WithFields, WithError) returns a new value and never changes the parent, so a
// request logger is made by deriving the service logger with "xRequestId".
//
// Line format: {"fieldA":...,"level":"info","msg":"...","time":"2024-03-05T07:08:09.12"} with
// keys in byte order; fields named "time", "level" or "msg" are written as "fields.time" etc.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/time/time.h"

namespace zc::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Case-insensitive; accepts "warn" and "warning". Error: "not a valid logrus Level: %q".
Result<Level> ParseLevel(std::string_view text);

// A JSON text written as it stands (a list of stack frames, a nested object, ...).
struct RawJSON {
  std::string text;
};

// A time is written as RFC 3339 text in UTC with up to nine fraction digits.
using FieldValue = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, RawJSON, Time>;

struct Field {
  std::string key;
  FieldValue value;
};

// Where lines go. Write receives one complete line without its line feed and must serialise
// concurrent writers so that lines never interleave. A failing sink reports on stderr and drops
// the line; it never throws.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard output, one write per line.
std::shared_ptr<Sink> StdoutSink();
// Standard error.
std::shared_ptr<Sink> StderrSink();

// Turns an entry into one line (without its line feed). The default is the JSON line format above.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(Level level, std::string_view msg, const std::vector<Field>& fields,
                             std::chrono::system_clock::time_point time) const = 0;
};

// The JSON line format: keys in byte order, "fields." in front of reserved names.
std::shared_ptr<const Formatter> JSONFormatter();

// Thrown by Logger::Panic; the request middleware and task runners catch it like any exception.
class PanicException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  // The process's standard logger: JSON lines on standard output at level debug.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level level);
  // A logger with its own line format; a null formatter means the JSON line format.
  Logger(std::shared_ptr<Sink> sink, Level level, std::shared_ptr<const Formatter> formatter);

  Logger WithField(std::string key, FieldValue value) const;
  Logger WithFields(std::vector<Field> fields) const;
  // Adds the field "error" with the error's text.
  Logger WithError(const Error& err) const;

  Level GetLevel() const { return level_; }
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }
  const std::vector<Field>& Fields() const { return *fields_; }
  const std::shared_ptr<Sink>& GetSink() const { return sink_; }
  const std::shared_ptr<const Formatter>& GetFormatter() const { return formatter_; }

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::Trace, msg); }
  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warn, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  // Writes the line, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;
  // Writes the line, then throws PanicException with the message.
  [[noreturn]] void Panic(std::string_view msg) const;

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Debug, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Info, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Warn, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::Error, f, std::forward<A>(args)...);
  }

  // The JSON line for an entry of this logger, without the line feed (exposed for tests and
  // benchmarks).
  std::string FormatLine(Level level, std::string_view msg) const;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const Formatter> formatter_;
  Level level_ = Level::Debug;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The process's standard logger (same as Logger()).
const Logger& StandardLogger();

// The logger with the field "xRequestId" (also when the id is empty).
Logger LoggerWithXRequestID(const Logger& logger, std::string_view request_id);

// With an error: the message at error level with the field "error"; without: at debug level.
void LogWithError(const Logger& logger, const zc::Error& err, std::string_view msg);

// The fields of a security-relevant action on a user: "source user ID", "source user login",
// "ip", "tz", "affected user ID", "affected user login".
Logger LoggerWithSecurityParams(const Logger& logger, int64_t source_user_id, std::string_view source_user_login,
                                std::string_view ip, std::string_view tz, int64_t affected_user_id,
                                std::string_view affected_user_login);

// The fields of a security-relevant action on a user group: "source user ID", "source user login",
// "ip", "tz", "affected user group ID", "new global role id".
Logger LoggerWithUserGroupSecurityParams(const Logger& logger, int64_t source_user_id,
                                         std::string_view source_user_login, std::string_view ip,
                                         std::string_view tz, int64_t affected_user_group_id,
                                         int64_t new_global_role_id);

// Appends s as a JSON string literal. Like Go's encoding/json: <, > and & become \u003c, \u003e
// and \u0026 when escape_html is set; invalid UTF-8 becomes \ufffd; U+2028 and U+2029 are escaped.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// Appends a finite number the way Go's encoding/json writes a float64: plain decimal digits for
// 1e-6 <= |v| < 1e21, else the shortest exponent form ("1e-7", "1.5e+21").
void AppendJSONFloat(std::string& out, double v);

// Local wall-clock time as "2006-01-02T15:04:05.999" (trailing fraction zeros dropped).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// Go's time.Duration text: "850µs", "12.5ms", "2m3.4s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zc::log
