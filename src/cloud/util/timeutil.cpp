#include "cloud/util/timeutil.h"

#include <cstdlib>
#include <limits>
#include <shared_mutex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

namespace zc::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Go's %q of a text (the texts here are ASCII dates; other bytes are escaped).
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A small parser in the manner of Go's time.Parse for fixed layouts: it walks the layout's
// elements and reports errors with Go's texts.
class LayoutParser {
 public:
  LayoutParser(std::string_view value, std::string_view layout) : value_(value), rest_(value), layout_(layout) {}

  bool Digits(int width, std::string_view elem, int& out) {
    if (failed_) return false;
    if (rest_.size() < static_cast<size_t>(width)) return Fail(elem);
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return Fail(elem);
      v = v * 10 + (c - '0');
    }
    out = v;
    Advance(width, elem);
    return true;
  }

  bool Literal(std::string_view lit) {
    if (failed_) return false;
    if (rest_.substr(0, lit.size()) != lit) return Fail(lit);
    Advance(lit.size(), lit);
    return true;
  }

  // Optional fraction: a point or a comma followed by at least one digit; first nine count.
  void Fraction(int64_t& nsec) {
    nsec = 0;
    if (failed_ || rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || rest_[1] < '0' || rest_[1] > '9') return;
    size_t i = 1;
    int64_t scale = 100000000;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
      if (i <= 9) {
        nsec += (rest_[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    rest_.remove_prefix(i);
  }

  // Z or +hh:mm / -hh:mm; returns the offset east of UTC.
  bool Zone(seconds& offset) {
    if (failed_) return false;
    if (!rest_.empty() && rest_[0] == 'Z') {
      offset = seconds(0);
      rest_.remove_prefix(1);
      return true;
    }
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') return Fail("Z07:00");
    auto dig = [&](size_t i) { return rest_[i] >= '0' && rest_[i] <= '9'; };
    if (!dig(1) || !dig(2) || !dig(4) || !dig(5)) return Fail("Z07:00");
    int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hh > 23 || mm > 59) return Range("time zone offset");
    offset = seconds(hh * 3600 + mm * 60);
    if (rest_[0] == '-') offset = -offset;
    rest_.remove_prefix(6);
    return true;
  }

  bool End() {
    if (failed_) return false;
    if (!rest_.empty()) {
      error_ = zc::NewError(fmt::format("parsing time {}: extra text: {}", Quote(value_), Quote(rest_)));
      failed_ = true;
      return false;
    }
    return true;
  }

  bool Range(std::string_view what) {
    if (!failed_) error_ = zc::NewError(fmt::format("parsing time {}: {} out of range", Quote(value_), what));
    failed_ = true;
    return false;
  }

  zc::Error Err() const { return error_; }

 private:
  bool Fail(std::string_view elem) {
    if (!failed_) {
      error_ = zc::NewError(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(value_), Quote(layout_),
                                        Quote(rest_), Quote(elem)));
    }
    failed_ = true;
    return false;
  }
  void Advance(size_t n, std::string_view) { rest_.remove_prefix(n); }

  std::string_view value_;
  std::string_view rest_;
  std::string_view layout_;
  bool failed_ = false;
  zc::Error error_;
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
};

// Checks the ranges and builds the instant; years outside what nanoseconds since 1970 can hold
// (1678 to 2261) are out of range.
zc::Result<Time> Build(LayoutParser& p, const Civil& c, seconds offset) {
  if (c.month < 1 || c.month > 12) return zc::Fail((p.Range("month"), p.Err()));
  date::year_month_day ymd{date::year{c.year}, date::month{static_cast<unsigned>(c.month)},
                           date::day{static_cast<unsigned>(c.day)}};
  if (c.day < 1 || !ymd.ok()) return zc::Fail((p.Range("day"), p.Err()));
  if (c.hour > 23) return zc::Fail((p.Range("hour"), p.Err()));
  if (c.minute > 59) return zc::Fail((p.Range("minute"), p.Err()));
  if (c.second > 59) return zc::Fail((p.Range("second"), p.Err()));
  // The zero time (0001-01-01 00:00:00 UTC) is the default-constructed Time, as everywhere in
  // this code base; other instants outside 1678 to 2261 cannot be held in nanoseconds.
  if (c.year == 1 && c.month == 1 && c.day == 1 && c.hour == 0 && c.minute == 0 && c.second == 0 && c.nsec == 0 &&
      offset == seconds(0)) {
    return Time{};
  }
  if (c.year < 1678 || c.year > 2261) return zc::Fail((p.Range("year"), p.Err()));
  auto secs = date::sys_days(ymd).time_since_epoch() + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
              seconds(c.second) - offset;
  return Time(std::chrono::duration_cast<nanoseconds>(secs) + nanoseconds(c.nsec));
}

constexpr std::string_view kVMSLayout = "20060102T150405.999999999";
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The clock slot. Nothing replaces the clock, so the lock's write side is never taken; readers
// share the read side.
std::shared_mutex& ClockMutex() {
  static std::shared_mutex mu;
  return mu;
}
const Clock* ClockSlot() {
  static const ClockWithoutShift clock;
  return &clock;
}

// date::zoned_time wants a non-null zone.
const date::time_zone* OrUTC(const date::time_zone* zone) {
  static const date::time_zone* utc = date::locate_zone("UTC");
  return zone ? zone : utc;
}

date::local_time<nanoseconds> WallClock(Time t, const date::time_zone* zone) {
  if (!zone) return date::local_time<nanoseconds>(t.time_since_epoch());
  auto local = zone->to_local(t);
  return date::local_time<nanoseconds>(local.time_since_epoch());
}

}  // namespace

const date::time_zone* LocalZone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      if (const char* tz = std::getenv("TZ")) {
        std::string name = tz;
        if (!name.empty() && name[0] == ':') name.erase(0, 1);
        if (name.empty() || name == "UTC") return nullptr;
        return date::locate_zone(name);
      }
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

zc::Result<const date::time_zone*> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return nullptr;
  if (name == "Local") return LocalZone();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return zc::Fail(zc::NewError("unknown time zone " + std::string(name)));
  }
}

Time ClockWithoutShift::Now() const {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

Time TimeMachineTimeNow() {
  std::shared_lock lock(ClockMutex());
  return ClockSlot()->Now();
}

std::string FormatVMSTime(Time t, const date::time_zone* zone) {
  if (t == Time{}) return "00010101T000000";  // the zero time
  auto local = WallClock(t, zone);
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> hms{local - day};
  std::string out = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t ns = hms.subseconds().count();
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

zc::Result<Time> ParseVMSTime(std::string_view text) {
  LayoutParser p(text, kVMSLayout);
  Civil c;
  p.Digits(4, "2006", c.year);
  p.Digits(2, "01", c.month);
  p.Digits(2, "02", c.day);
  p.Literal("T");
  p.Digits(2, "15", c.hour);
  p.Digits(2, "04", c.minute);
  p.Digits(2, "05", c.second);
  p.Fraction(c.nsec);
  if (!p.End()) return zc::Fail(p.Err());
  return Build(p, c, seconds(0));
}

zc::Error ZNTime::UnmarshalJSON(std::string_view json) {
  std::string text(json);
  for (int i = 0; i < 2; ++i) {
    auto pos = text.find('"');
    if (pos == std::string::npos) break;
    text.erase(pos, 1);
  }
  Zone = nullptr;
  auto parsed = ParseVMSTime(text);
  if (!parsed) {
    T = ::zc::util::Time{};
    return parsed.error();
  }
  T = *parsed;
  return {};
}

ZonedTime AddLocalZoneWithSaveOffset(Time t) {
  const date::time_zone* local = LocalZone();
  if (!local) return ZonedTime{t, nullptr};
  auto info = local->get_info(date::floor<seconds>(t));
  Time shifted = t - std::chrono::duration_cast<nanoseconds>(info.offset);
  if (local->get_info(date::floor<seconds>(shifted)).save != std::chrono::minutes(0)) shifted += std::chrono::hours(1);
  return ZonedTime{shifted, local};
}

zc::Result<ZonedTime> Unix2LocalTime(std::string_view text) {
  auto t = ParseVMSTime(text);
  if (!t) return zc::Fail(t.error());
  return ZonedTime{*t, LocalZone()};
}

zc::Result<DateAndClock> TimeConverterVmsUtcToRerozTimeZone(std::string_view timeUTC, std::string_view zoneName,
                                                           std::string_view layout) {
  std::string withZ = std::string(timeUTC) + "Z";
  auto t = ParseRFC3339(withZ);
  if (!t) return zc::Fail(zc::Errorf("failed convert vms time: {} with error: {}", timeUTC, t.error()));
  auto zone = LoadLocation(zoneName);
  if (!zone) return zc::Fail(zone.error());
  auto local = WallClock(*t, *zone);
  DateAndClock out;
  try {
    date::zoned_time<nanoseconds> zt(OrUTC(*zone), *t);
    out.date = date::format(std::string(layout), zt);
  } catch (const std::exception& e) {
    return zc::Fail(zc::NewError(std::string("failed format time: ") + e.what()));
  }
  auto day = date::floor<date::days>(local);
  date::hh_mm_ss<seconds> hms{date::floor<seconds>(local - day)};
  out.clock = fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return out;
}

zc::Result<Time> ParseRFC3339(std::string_view text) {
  LayoutParser p(text, kRFC3339Layout);
  Civil c;
  seconds offset{0};
  p.Digits(4, "2006", c.year);
  p.Literal("-");
  p.Digits(2, "01", c.month);
  p.Literal("-");
  p.Digits(2, "02", c.day);
  p.Literal("T");
  p.Digits(2, "15", c.hour);
  p.Literal(":");
  p.Digits(2, "04", c.minute);
  p.Literal(":");
  p.Digits(2, "05", c.second);
  p.Fraction(c.nsec);
  p.Zone(offset);
  if (!p.End()) return zc::Fail(p.Err());
  return Build(p, c, offset);
}

zc::Result<std::optional<Time>> ParseTimeRFC3339(std::string_view text) {
  if (text.empty()) return std::optional<Time>();
  auto t = ParseRFC3339(text);
  if (!t) return zc::Fail(t.error());
  return std::optional<Time>(*t);
}

namespace {

// The digits of a matched part without its unit letter; 0 when empty or too large.
int64_t parseInt64(std::string_view part) {
  if (part.empty()) return 0;
  part.remove_suffix(1);
  if (part.empty()) return 0;
  int64_t v = 0;
  for (char ch : part) {
    if (v > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

struct DurationParts {
  bool matched = false;
  int64_t v[6] = {0, 0, 0, 0, 0, 0};
};

DurationParts MatchISO8601(std::string_view text) {
  static const RE2 re(R"(P(?P<years>\d+Y)?(?P<months>\d+M)?(?P<days>\d+D)?T?(?P<hours>\d+H)?(?P<minutes>\d+M)?(?P<seconds>\d+S)?)");
  DurationParts out;
  re2::StringPiece g[6];
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5])) {
    return out;
  }
  out.matched = true;
  for (int i = 0; i < 6; ++i) out.v[i] = parseInt64(std::string_view(g[i].data(), g[i].size()));
  return out;
}

constexpr int64_t kUnitNs[6] = {
    365LL * 24 * 3600 * 1000000000LL,  // year
    30LL * 24 * 3600 * 1000000000LL,   // month
    24LL * 3600 * 1000000000LL,        // day
    3600LL * 1000000000LL,             // hour
    60LL * 1000000000LL,               // minute
    1000000000LL,                      // second
};

}  // namespace

std::chrono::nanoseconds ParseISO8601Duration(std::string_view text) {
  DurationParts parts = MatchISO8601(text);
  // Sums in unsigned arithmetic: an overflowing total wraps as a 64-bit count would, without
  // undefined behaviour.
  uint64_t total = 0;
  for (int i = 0; i < 6; ++i) total += static_cast<uint64_t>(parts.v[i]) * static_cast<uint64_t>(kUnitNs[i]);
  return nanoseconds(static_cast<int64_t>(total));
}

zc::Result<std::chrono::nanoseconds> ParseISO8601DurationChecked(std::string_view text) {
  DurationParts parts = MatchISO8601(text);
  if (!parts.matched) return zc::Fail(zc::NewError(fmt::format("invalid ISO 8601 duration {}", Quote(text))));
  int64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    int64_t part = 0;
    if (__builtin_mul_overflow(parts.v[i], kUnitNs[i], &part) || __builtin_add_overflow(total, part, &total)) {
      return zc::Fail(zc::NewError(fmt::format("ISO 8601 duration {} out of range", Quote(text))));
    }
  }
  return nanoseconds(total);
}

}  // namespace zc::util
