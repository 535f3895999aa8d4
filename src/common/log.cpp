/*
 * Turns log calls into single-line JSON objects and writes them to a sink, with helpers that
 * format strings, floats, times and durations. A Logger is a cheap value: copies share the sink,
 * the formatter and an immutable field list, and adding a field builds a new list for a new
 * logger. A call passes the level check, is formatted by the logger's formatter or the built-in
 * JSON form, and reaches the sink as one string. The standard sinks lock around their writes, so
 * threads can share them.
 */
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zc::log {

std::string_view FormatLogTimeTo(std::chrono::system_clock::time_point t, char (&buf)[32]);

namespace {

// Writes lines to a descriptor that it does not close. The newline is joined to the line before
// the lock is taken, and the lock is held until the whole buffer is out, so lines from several
// threads do not mix even when write accepts just a part.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard lock(mu_);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;  // nowhere left to report; the line is lost
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

void AppendFieldValue(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            AppendJSONFloat(out, x);
          } else {
            // JSON has no literals for NaN and the infinities, so they go out as quoted strings.
            AppendJSONString(out, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendJSONString(out, x.FormatRFC3339Nano());
        } else {
          // The remaining alternative goes out unquoted and unescaped, so its text must already be
          // valid JSON.
          out += x.text;
        }
      },
      v);
}

// Gathers views of the entries, sorts them by key and writes one object, so the output order does
// not depend on the order in which fields were added. A field with a reserved name cannot replace
// the line's own entry; it moves under "fields." instead.
std::string FormatJSONLine(Level level, std::string_view msg, const std::vector<Field>& fields,
                           std::chrono::system_clock::time_point time) {
  // An entry is a field (value set) or one of level, msg and time (text set).
  struct Entry {
    std::string_view key;
    const FieldValue* value;
    std::string_view text;
    bool renamed = false;  // a reserved name moved under "fields."
  };
  // Up to 13 fields and the three fixed entries fit on the stack; from 14 fields on, the vector
  // holds them.
  constexpr size_t kInline = 16;
  Entry inline_entries[kInline];
  std::vector<Entry> heap_entries;
  Entry* entries = inline_entries;
  size_t count = fields.size() + 3;
  if (count > kInline) {
    heap_entries.resize(count);
    entries = heap_entries.data();
  }
  // Owns the renamed keys, as Entry holds just a view. Three slots suffice as long as field keys
  // are unique, which WithFields and WithField see to.
  std::string prefixed[3];  // "fields.time", "fields.level", "fields.msg"
  size_t n = 0, np = 0;
  for (const auto& f : fields) {
    if (f.key == "time" || f.key == "level" || f.key == "msg") {
      prefixed[np] = "fields." + f.key;
      entries[n++] = Entry{prefixed[np++], &f.value, {}, true};
    } else {
      entries[n++] = Entry{f.key, &f.value, {}};
    }
  }
  char time_buf[32];
  std::string_view time_text = FormatLogTimeTo(time, time_buf);
  entries[n++] = Entry{"level", nullptr, LevelName(level)};
  entries[n++] = Entry{"msg", nullptr, msg};
  entries[n++] = Entry{"time", nullptr, time_text};
  // One key once: a reserved field moved under "fields." wins over a field of that very name.
  std::sort(entries, entries + n, [](const Entry& a, const Entry& b) {
    // Renamed entries sort first among equal keys, and unique keeps the first: given the fields
    // "time" and "fields.time", the value of "time" survives.
    return a.key != b.key ? a.key < b.key : a.renamed > b.renamed;
  });
  n = static_cast<size_t>(std::unique(entries, entries + n, [](const Entry& a, const Entry& b) { return a.key == b.key; }) -
                          entries);

  std::string line;
  line.reserve(96 + msg.size() + 24 * fields.size());
  line.push_back('{');
  for (size_t i = 0; i < n; ++i) {
    if (i) line.push_back(',');
    AppendJSONString(line, entries[i].key);
    line.push_back(':');
    if (entries[i].value) {
      AppendFieldValue(line, *entries[i].value);
    } else {
      AppendJSONString(line, entries[i].text);
    }
  }
  line.push_back('}');
  return line;
}

class JSONLineFormatter final : public Formatter {
 public:
  std::string Format(Level level, std::string_view msg, const std::vector<Field>& fields,
                     std::chrono::system_clock::time_point time) const override {
    return FormatJSONLine(level, msg, fields, time);
  }
};

// One shared empty list keeps fields_ non-null from construction, so the code that reads it needs
// no null check.
const std::shared_ptr<const std::vector<Field>>& EmptyFields() {
  static const auto empty = std::make_shared<const std::vector<Field>>();
  return empty;
}

}  // namespace

// One sink serves the whole process, so loggers writing to stdout through it share one mutex;
// separate sinks on the same descriptor would not exclude each other.
std::shared_ptr<Sink> StdoutSink() {
  static const auto sink = std::make_shared<FdSink>(1);
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const auto sink = std::make_shared<FdSink>(2);
  return sink;
}

std::shared_ptr<const Formatter> JSONFormatter() {
  static const auto formatter = std::make_shared<const JSONLineFormatter>();
  return formatter;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// Ignores case and takes both "warn" and "warning", the latter being what LevelName writes. The
// error quotes the text as given, not the lowered copy.
Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  std::string quoted;
  AppendJSONString(quoted, text, false);
  return Fail(NewError("not a valid logrus Level: " + quoted));
}

Logger::Logger() : sink_(StdoutSink()), level_(Level::Debug), fields_(EmptyFields()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level)
    : sink_(std::move(sink)), level_(level), fields_(EmptyFields()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level level, std::shared_ptr<const Formatter> formatter)
    : sink_(std::move(sink)), formatter_(std::move(formatter)), level_(level), fields_(EmptyFields()) {}

// Builds a fresh list, so this logger and others sharing the old one are unaffected. A repeated
// key keeps its place and takes the later value: a=1 extended with a=2, b=3, b=4 gives a=2, b=4.
Logger Logger::WithFields(std::vector<Field> fields) const {
  Logger out = *this;
  auto merged = std::make_shared<std::vector<Field>>();
  merged->reserve(fields_->size() + fields.size());
  *merged = *fields_;
  for (auto& f : fields) {
    auto it = std::find_if(merged->begin(), merged->end(), [&](const Field& e) { return e.key == f.key; });
    if (it != merged->end()) {
      it->value = std::move(f.value);
    } else {
      merged->push_back(std::move(f));
    }
  }
  out.fields_ = std::move(merged);
  return out;
}

Logger Logger::WithField(std::string key, FieldValue value) const {
  // One field: no list to build for it (a request logger is made per request).
  Logger out = *this;
  auto merged = std::make_shared<std::vector<Field>>();
  merged->reserve(fields_->size() + 1);
  bool replaced = false;
  for (const auto& f : *fields_) {
    // The value is moved from here, so replaced guards against using it a second time.
    if (!replaced && f.key == key) {
      merged->push_back(Field{f.key, std::move(value)});
      replaced = true;
    } else {
      merged->push_back(f);
    }
  }
  if (!replaced) merged->push_back(Field{std::move(key), std::move(value)});
  out.fields_ = std::move(merged);
  return out;
}

Logger Logger::WithError(const zc::Error& err) const { return WithField("error", err.Message()); }

std::string Logger::FormatLine(Level level, std::string_view msg) const {
  auto now = std::chrono::system_clock::now();
  if (formatter_) return formatter_->Format(level, msg, *fields_, now);
  return FormatJSONLine(level, msg, *fields_, now);
}

// The level is tested before any formatting, so a disabled line costs neither a clock read nor a
// string. A logger without a sink drops its lines.
void Logger::Log(Level level, std::string_view msg) const {
  if (!Enabled(level) || !sink_) return;
  sink_->Write(FormatLine(level, msg));
}

// Does not ask Enabled, so the message is written whatever the level. _Exit runs no destructors or
// exit handlers and may leave stdio buffers unwritten, hence the fflush before it.
void Logger::Fatal(std::string_view msg) const {
  if (sink_) sink_->Write(FormatLine(Level::Fatal, msg));
  std::fflush(nullptr);
  std::_Exit(1);
}

// Skips the level check too. The line is written before the throw, so it is logged even if a
// caller catches the exception; without a sink the exception is still thrown.
void Logger::Panic(std::string_view msg) const {
  if (sink_) sink_->Write(FormatLine(Level::Panic, msg));
  throw PanicException(std::string(msg));
}

Logger LoggerWithXRequestID(const Logger& logger, std::string_view request_id) {
  return logger.WithField("xRequestId", std::string(request_id));
}

// Serves both outcomes of an operation: msg goes out at error level with the "error" field when
// err is set, and at debug level otherwise.
void LogWithError(const Logger& logger, const zc::Error& err, std::string_view msg) {
  if (err) {
    logger.WithError(err).Error(msg);
  } else {
    logger.Debug(msg);
  }
}

// The views are copied into strings because the returned logger may outlive the caller's buffers.
// Keys that logger already has are replaced, as in WithFields.
Logger LoggerWithSecurityParams(const Logger& logger, int64_t source_user_id, std::string_view source_user_login,
                                std::string_view ip, std::string_view tz, int64_t affected_user_id,
                                std::string_view affected_user_login) {
  return logger.WithFields({
      {"source user ID", source_user_id},
      {"source user login", std::string(source_user_login)},
      {"ip", std::string(ip)},
      {"tz", std::string(tz)},
      {"affected user ID", affected_user_id},
      {"affected user login", std::string(affected_user_login)},
  });
}

Logger LoggerWithUserGroupSecurityParams(const Logger& logger, int64_t source_user_id,
                                         std::string_view source_user_login, std::string_view ip,
                                         std::string_view tz, int64_t affected_user_group_id,
                                         int64_t new_global_role_id) {
  return logger.WithFields({
      {"source user ID", source_user_id},
      {"source user login", std::string(source_user_login)},
      {"ip", std::string(ip)},
      {"tz", std::string(tz)},
      {"affected user group ID", affected_user_group_id},
      {"new global role id", new_global_role_id},
  });
}

const Logger& StandardLogger() {
  static const Logger logger;
  return logger;
}

namespace {

// Bytes that end a run of bytes copied as they are: control characters, '"', '\\', non-ASCII
// (checked for valid UTF-8) and, for the HTML-safe form, '<', '>' and '&'.
struct SpecialBytes {
  bool table[256] = {};
  constexpr explicit SpecialBytes(bool html) {
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    if (html) table[static_cast<int>('<')] = table[static_cast<int>('>')] = table[static_cast<int>('&')] = true;
  }
  bool operator[](unsigned char c) const { return table[c]; }
};
constexpr SpecialBytes kSpecial(false);
constexpr SpecialBytes kSpecialHTML(true);

}  // namespace

// Writes s as a quoted JSON string that is valid UTF-8 whatever bytes come in. Plain runs are
// copied whole; the special byte that ends a run is escaped, or starts a sequence that is decoded
// and checked.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    const auto& special = escape_html ? kSpecialHTML : kSpecial;
    size_t run = i;
    while (run < s.size() && !special[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed becomes U+FFFD, one byte at a time.
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. A stray continuation byte
    // such as 0x80 matches no case, keeps len at 0 and is refused below.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test keeps the loop from reading past s when a sequence is cut off at the end.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal in JSON but were line ends in older JavaScript string literals, so they are
    // escaped in either mode.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as v, in plain notation for zero and from 1e-6 to just
// below 1e21: 0.5 gives "0.5", 1e21 gives "1e+21". v must be finite, which AppendFieldValue checks
// first.
void AppendJSONFloat(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (!exponent) {
    out.append(text);
    return;
  }
  // "1e-07" -> "1e-7", as Go writes it.
  auto e = text.find('e');
  out.append(text.substr(0, e + 2));
  auto digits = text.substr(e + 2);
  if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
  out.append(digits);
}

// Writes local time without a zone offset. The result is a view into buf, so buf must outlive it.
std::string_view FormatLogTimeTo(std::chrono::system_clock::time_point t, char (&buf)[32]) {
  // localtime_r is costly; the text of the current second is kept per thread.
  struct Cache {
    std::time_t sec = -1;
    char text[20];
  };
  thread_local Cache cache;
  // Rounding down instead of toward zero keeps ms within 0 to 999 for times before the epoch too.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  if (tt != cache.sec) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    fmt::format_to_n(cache.text, sizeof cache.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.sec = tt;
  }
  std::memcpy(buf, cache.text, 19);
  size_t len = 19;
  if (ms > 0) {
    char frac[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10)};
    // Trailing zeros are dropped: 120 ms gives ".12" and 5 ms gives ".005"; a whole second gets no
    // fraction.
    size_t digits = frac[2] != '0' ? 3 : (frac[1] != '0' ? 2 : 1);
    buf[len++] = '.';
    std::memcpy(buf + len, frac, digits);
    len += digits;
  }
  return std::string_view(buf, len);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  char buf[32];
  return std::string(FormatLogTimeTo(t, buf));
}

// Units go into rev from the smallest up, and the end reverses them. For 1.5 s, 's' is followed by
// "5." from frac and "1" from integer, so "s5.1" turns into "1.5s". 3,661 s gives "1h1m1s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String, built from the right.
  std::string rev;
  int64_t signed_ns = d.count();
  bool neg = signed_ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after the cast to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(signed_ns + 1)) + 1 : static_cast<uint64_t>(signed_ns);
  // Takes prec decimal digits off v from the right and returns the whole part. Zeros are skipped
  // until a nonzero digit appears: 1500 with prec 3 writes "5." and returns 1, while 2000 writes
  // nothing and returns 2.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) rev.push_back('.');
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      rev.push_back('0');
      return;
    }
    while (v > 0) {
      rev.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // Below one second a single unit is used, so 1,500 ns is "1.5µs". From one second on the seconds
  // are written even when zero, so a minute is "1m0s".
  if (u < 1000000000ULL) {
    rev.push_back('s');
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = frac(u, prec);
    integer(u);
  } else {
    rev.push_back('s');
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        integer(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace zc::log
