#include "data/logger/logger.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/logfile.h"
#include "common/loosejson/value.h"

namespace zc::data::logger {
namespace {

// Writes a "config" field that holds JSON with its keys in byte order, as a map would be.
std::vector<log::Field> Masked(const std::vector<log::Field>& fields) {
  auto it = std::find_if(fields.begin(), fields.end(), [](const log::Field& f) { return f.key == "config"; });
  if (it == fields.end()) return fields;
  const auto* raw = std::get_if<log::RawJSON>(&it->value);
  if (raw == nullptr) return fields;
  auto parsed = loose::ParseJSON(raw->text);
  if (!parsed) return fields;
  auto text = loose::ToJSON(*parsed);
  if (!text) return fields;
  std::vector<log::Field> out = fields;
  out[static_cast<size_t>(it - fields.begin())].value = log::RawJSON{*text};
  return out;
}

// The common JSON line with its "time" rewritten as RFC 3339 (whole seconds, local offset).
std::string WithRFC3339Time(std::string line, std::chrono::system_clock::time_point time) {
  const std::string from = "\"time\":\"" + log::FormatLogTime(time) + "\"";
  for (size_t pos = line.find(from); pos != std::string::npos; pos = line.find(from, pos + 1)) {
    // Only the top-level key: it follows "{" or ",".
    if (pos > 0 && (line[pos - 1] == ',' || line[pos - 1] == '{')) {
      line.replace(pos, from.size(), "\"time\":\"" + FormatRFC3339Local(time) + "\"");
      break;
    }
  }
  return line;
}

class MaskingFormatter final : public log::Formatter {
 public:
  // hook: fired with every entry formatted here (the logger formats each entry it writes once).
  MaskingFormatter(bool rfc3339, std::vector<std::shared_ptr<Hook>> hooks = {})
      : rfc3339_(rfc3339), hooks_(std::move(hooks)) {}
  std::string Format(log::Level level, std::string_view msg, const std::vector<log::Field>& fields,
                     std::chrono::system_clock::time_point time) const override {
    auto masked = Masked(fields);
    for (const auto& h : hooks_) {
      if (auto err = h->Fire(level, msg, masked, time); err) {
        log::StderrSink()->Write("Failed to fire hook: " + err.Message());
      }
    }
    std::string line = log::JSONFormatter()->Format(level, msg, masked, time);
    return rfc3339_ ? WithRFC3339Time(std::move(line), time) : line;
  }

 private:
  bool rfc3339_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    log::AppendJSONString(out, v, false);
  } else {
    out += v;
  }
}

class TextLineFormatter final : public log::Formatter {
 public:
  std::string Format(log::Level level, std::string_view msg, const std::vector<log::Field>& in,
                     std::chrono::system_clock::time_point time) const override {
    std::vector<log::Field> fields = Masked(in);
    std::sort(fields.begin(), fields.end(), [](const log::Field& a, const log::Field& b) { return a.key < b.key; });
    std::string out = "time=";
    AppendTextValue(out, FormatRFC3339Local(time));
    out += " level=";
    out += log::LevelName(level);
    if (!msg.empty()) {
      out += " msg=";
      AppendTextValue(out, msg);
    }
    for (const auto& f : fields) {
      out += ' ';
      out += f.key;
      out += '=';
      std::string text;
      if (const auto* s = std::get_if<std::string>(&f.value)) {
        text = *s;
      } else if (const auto* r = std::get_if<log::RawJSON>(&f.value)) {
        text = r->text;
      } else if (std::holds_alternative<std::nullptr_t>(f.value)) {
        text = "<nil>";
      } else if (const auto* b = std::get_if<bool>(&f.value)) {
        text = *b ? "true" : "false";
      } else if (const auto* i = std::get_if<int64_t>(&f.value)) {
        text = std::to_string(*i);
      } else if (const auto* u = std::get_if<uint64_t>(&f.value)) {
        text = std::to_string(*u);
      } else if (const auto* d = std::get_if<double>(&f.value)) {
        log::AppendJSONFloat(text, *d);
      }
      AppendTextValue(out, text);
    }
    return out;
  }
};

class RotateFileHook final : public Hook {
 public:
  explicit RotateFileHook(std::string filename)
      : writer_(log::RotatingFileOptions{.filename = std::move(filename),
                                         .max_size_bytes = kMaxSizeBytes,
                                         .max_backups = kMaxBackups,
                                         .max_age = std::chrono::hours(24 * kMaxAgeDays),
                                         .compress = false}),
        formatter_(TextFormatter()) {}

  Error Fire(log::Level level, std::string_view msg, const std::vector<log::Field>& fields,
             std::chrono::system_clock::time_point time) override {
    std::string line = formatter_->Format(level, msg, fields, time);
    line.push_back('\n');
    if (auto err = writer_.WriteBytes(line); err) return Errorf("write log entry: {}", err);
    return {};
  }

 private:
  log::RotatingFileWriter writer_;
  std::shared_ptr<const log::Formatter> formatter_;
};

struct ProcessLogger {
  std::shared_mutex mu;
  log::Logger logger{log::StdoutSink(), log::Level::Debug, std::make_shared<MaskingFormatter>(false)};
};

ProcessLogger& Process() {
  static ProcessLogger p;
  return p;
}

}  // namespace

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local{};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

std::shared_ptr<const log::Formatter> MaskingJSONFormatter() {
  static const auto f = std::make_shared<const MaskingFormatter>(true);
  return f;
}

std::shared_ptr<const log::Formatter> TextFormatter() {
  static const auto f = std::make_shared<const TextLineFormatter>();
  return f;
}

void Init(std::string_view level, std::vector<std::shared_ptr<Hook>> hooks) {
  auto parsed = log::ParseLevel(level);
  log::Logger next(log::StdoutSink(), parsed ? *parsed : log::Level::Warn,
                   std::make_shared<const MaskingFormatter>(true, std::move(hooks)));
  auto& p = Process();
  std::unique_lock lock(p.mu);
  p.logger = std::move(next);
}

log::Logger Log() {
  auto& p = Process();
  std::shared_lock lock(p.mu);
  return p.logger;
}

std::string LogDir(std::string_view dir_setting) {
  const char* base = std::getenv("ALLUSERSPROFILE");
  std::filesystem::path root = base != nullptr && *base != '\0' ? base : "/var/lib/zarnexdata";
  std::filesystem::path rel(dir_setting);
  std::filesystem::path joined = root / rel.relative_path();
  std::string out = joined.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::shared_ptr<Hook>> MakeRotateFileHook(std::string_view dir_setting) {
  const std::string dir = LogDir(dir_setting);
  // New folders are 0755 whatever the umask: under umask 000 they would let anyone remove the
  // logs or put a link in the log file's place before the first start.
  if (auto err = files::MakeDirs(dir, 0755); err) return Fail(Errorf("failed to create logs dir: {}", err));
  return std::shared_ptr<Hook>(std::make_shared<RotateFileHook>((std::filesystem::path(dir) / kFileName).string()));
}

std::shared_ptr<Hook> NewRotateFileHook(std::string_view dir_setting) {
  auto hook = MakeRotateFileHook(dir_setting);
  if (!hook) Log().WithError(hook.error()).Fatal("failed to create logs dir");
  return *hook;
}

log::Field ConfigField(const Result<std::string>& masked_json) {
  if (!masked_json) return {"config", masked_json.error().Message()};
  return {"config", log::RawJSON{*masked_json}};
}

}  // namespace zc::data::logger
