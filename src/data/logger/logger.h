// zarnexdata's one process-wide logger. Every entry goes as a JSON line to standard output and,
// once the file hook is installed, as a text line to "Reports.log" under the machine-wide
// application-data directory (rotated at 5 MB, 7 rotated files kept at most, for 7 days). A
// configuration section is logged only under the field "config" and only in its masked JSON form
// (ConfigField).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace zc::data::logger {

// Receives every entry the process logger writes, in the same masked form.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual Error Fire(log::Level level, std::string_view msg, const std::vector<log::Field>& fields,
                     std::chrono::system_clock::time_point time) = 0;
};

inline constexpr std::string_view kFileName = "Reports.log";
inline constexpr int64_t kMaxSizeBytes = 5 * 1024 * 1024;
inline constexpr int kMaxBackups = 7;
inline constexpr int kMaxAgeDays = 7;

// Replaces the process logger: standard output, the level named (warning when empty or
// unknown), the masking JSON formatter and the given hooks (a failing hook is reported on
// standard error as "Failed to fire hook: ..." and the entry still goes to standard output).
void Init(std::string_view level, std::vector<std::shared_ptr<Hook>> hooks);
// The process logger. Before Init: standard output at debug level.
log::Logger Log();

// The directory of the log file: the application-data directory (ALLUSERSPROFILE, else
// /var/lib/zarnexdata) joined with the setting and cleaned.
std::string LogDir(std::string_view dir_setting);
// The file hook: makes the directory (mode 0755) and the rotating writer of Reports.log in it.
// Error: "failed to create logs dir" around the cause.
Result<std::shared_ptr<Hook>> MakeRotateFileHook(std::string_view dir_setting);
// MakeRotateFileHook; a failure is logged at fatal level and ends the process.
std::shared_ptr<Hook> NewRotateFileHook(std::string_view dir_setting);

// The field "config" holding a section's masked JSON form (from its MarshalJSON).
log::Field ConfigField(const Result<std::string>& masked_json);

// The standard-output form: JSON, keys in byte order, "time" in RFC 3339 with whole seconds and
// the local offset; a "config" field holding JSON is written with its keys in byte order.
std::shared_ptr<const log::Formatter> MaskingJSONFormatter();
// The file form: time="..." level=info msg="..." key=value ... (fields in key order; values
// quoted unless made of letters, digits and -._/@^+ only).
std::shared_ptr<const log::Formatter> TextFormatter();

// "2006-01-02T15:04:05-07:00" in the local zone ("Z" for UTC).
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace zc::data::logger
