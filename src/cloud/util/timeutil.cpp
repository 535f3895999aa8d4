/*
 * Converts between UTC instants and their text forms, with zone pointers in which null stands for
 * UTC. Formatting and local-time functions get a zone from LocalZone or LoadLocation, ask the zone
 * database for the offset in effect at the instant, and only then split the instant into calendar
 * fields. Parsing hands the text to ParseLayout or Time::ParseRFC3339 and passes failures on as a
 * Result. ISO 8601 durations take a separate path: one regular expression fills six numbers, which
 * two functions sum with different overflow rules. The clock slot, its lock and the local zone are
 * shared by the whole process.
 */
#include "cloud/util/timeutil.h"

#include <cstdlib>
#include <limits>
#include <shared_mutex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/time/layout.h"

namespace zc::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kVMSLayout = "20060102T150405.999999999";

// The clock slot. Nothing replaces the clock, so the lock's write side is never taken; readers
// share the read side.
std::shared_mutex& ClockMutex() {
  // A function-local static is built on first use, so code running during static initialization
  // can already call this.
  static std::shared_mutex mu;
  return mu;
}
const Clock* ClockSlot() {
  static const ClockWithoutShift clock;
  return &clock;
}

// date::zoned_time wants a non-null zone.
const date::time_zone* OrUTC(const date::time_zone* zone) {
  // The zone database is searched once and the pointer kept for later calls.
  static const date::time_zone* utc = date::locate_zone("UTC");
  return zone ? zone : utc;
}

// The UTC offset of zone (null: UTC) in effect at t.
int OffsetAt(Time t, const date::time_zone* zone) {
  if (!zone) return 0;
  // The offset depends on the instant, not just the zone: a zone with summer time can give 3600 in
  // January and 7200 in July.
  return static_cast<int>(zone->get_info(t.ToSysSeconds()).offset.count());
}

}  // namespace

int UTCOffsetAt(Time t, const date::time_zone* zone) { return OffsetAt(t, zone); }

const date::time_zone* LocalZone() {
  // The lambda runs once, so a later change of TZ has no effect on the running process.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      if (const char* tz = std::getenv("TZ")) {
        std::string name = tz;
        // POSIX allows a leading colon, so ":Europe/Paris" is looked up as "Europe/Paris".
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
  // Null is a successful value here, so callers must test the Result and not the pointer to detect
  // failure.
  if (name.empty() || name == "UTC") return nullptr;
  if (name == "Local") return LocalZone();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return zc::Fail(zc::NewError("unknown time zone " + std::string(name)));
  }
}

Time ClockWithoutShift::Now() const { return Time::Now(); }

Time TimeMachineTimeNow() {
  std::shared_lock lock(ClockMutex());
  return ClockSlot()->Now();
}

std::string FormatVMSTime(Time t, const date::time_zone* zone) {
  // Example for the year limit: 9999-12-31 23:30 UTC at +01:00 reads year 10000, so the text
  // becomes 99991231T233000.
  CivilTime c = t.Civil(OffsetAt(t, zone));
  // The layout has four-digit years: the last hours of 9999 east of UTC are written in UTC.
  if (c.year > 9999) c = t.UTC();
  std::string out = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5 ms gives "005000000", trimmed to "005". The
    // nonzero test above guarantees a digit that stops the trimming.
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

zc::Result<Time> ParseVMSTime(std::string_view text) {
  auto t = ParseLayout(kVMSLayout, text);
  if (!t) return zc::Fail(t.error());
  return t->time;
}

zc::Error ZNTime::UnmarshalJSON(std::string_view json) {
  std::string text(json);
  for (int i = 0; i < 2; ++i) {
    auto pos = text.find('"');
    if (pos == std::string::npos) break;
    text.erase(pos, 1);
  }
  // Reset before parsing, so a failed read also leaves no old zone behind.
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
  auto info = local->get_info(t.ToSysSeconds());
  // With a zone at +2 in summer, 12:00 UTC in July moves to 10:00 UTC; the daylight-saving hour
  // then makes it 11:00 UTC, which reads 13:00 locally. In January at +1 it moves to 11:00 UTC and
  // reads 12:00.
  Time shifted = t - info.offset;
  if (local->get_info(shifted.ToSysSeconds()).save != std::chrono::minutes(0)) shifted += std::chrono::hours(1);
  return ZonedTime{shifted, local};
}

zc::Result<ZonedTime> Unix2LocalTime(std::string_view text) {
  auto t = ParseVMSTime(text);
  if (!t) return zc::Fail(t.error());
  return ZonedTime{*t, LocalZone()};
}

zc::Result<DateAndClock> TimeConverterVmsUtcToRerozTimeZone(std::string_view timeUTC, std::string_view zoneName,
                                                           std::string_view layout) {
  // The suffix marks the text as UTC for the RFC 3339 parser. An empty field becomes "Z" and fails
  // there, while the error message quotes the text without the suffix.
  std::string withZ = std::string(timeUTC) + "Z";
  auto t = Time::ParseRFC3339(withZ);
  if (!t) return zc::Fail(zc::Errorf("failed convert vms time: {} with error: {}", timeUTC, t.error()));
  auto zone = LoadLocation(zoneName);
  if (!zone) return zc::Fail(zone.error());
  const date::sys_info info = OrUTC(*zone)->get_info(t->ToSysSeconds());
  const int offset = static_cast<int>(info.offset.count());
  CivilTime c = t->Civil(offset);
  DateAndClock out;
  // The weekday must come from the shifted instant: Monday 23:30 UTC at +02:00 is already Tuesday
  // 01:30.
  out.date = FormatLayout(layout, c, (*t + std::chrono::seconds(offset)).Weekday(), offset, info.abbrev);
  out.clock = fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  return out;
}

zc::Result<std::optional<Time>> ParseTimeRFC3339(std::string_view text) {
  if (text.empty()) return std::optional<Time>();
  auto t = Time::ParseRFC3339(text);
  if (!t) return zc::Fail(t.error());
  return std::optional<Time>(*t);
}

namespace {

// The digits of a matched part without its unit letter; 0 when empty or too large.
int64_t parseInt64(std::string_view part) {
  // An optional group that took no part in the match arrives as an empty view.
  if (part.empty()) return 0;
  part.remove_suffix(1);
  if (part.empty()) return 0;
  int64_t v = 0;
  for (char ch : part) {
    // Tests before multiplying, so v never overflows: with v at 922337203685477580 a following 7
    // still fits, but an 8 gives 0.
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
  // M means months or minutes by position: "P5M" fills months, "PT5M" minutes. Since each group is
  // optional, a lone "P" matches with six zeros.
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

// Indexed like DurationParts::v, so the order here must follow the groups of the pattern.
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
  // Without a match the parts are zero and so is the sum. "PT1H30M" adds 3600 s and 1800 s to 5400
  // s, while "P293Y" passes the signed range and comes out negative.
  for (int i = 0; i < 6; ++i) total += static_cast<uint64_t>(parts.v[i]) * static_cast<uint64_t>(kUnitNs[i]);
  return nanoseconds(static_cast<int64_t>(total));
}

zc::Result<std::chrono::nanoseconds> ParseISO8601DurationChecked(std::string_view text) {
  DurationParts parts = MatchISO8601(text);
  if (!parts.matched) return zc::Fail(zc::NewError(fmt::format("invalid ISO 8601 duration {}", QuoteTimeText(text))));
  int64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    int64_t part = 0;
    // Both the product and the running sum are checked: 292 years still fit into 64-bit
    // nanoseconds, 293 do not.
    if (__builtin_mul_overflow(parts.v[i], kUnitNs[i], &part) || __builtin_add_overflow(total, part, &total)) {
      return zc::Fail(zc::NewError(fmt::format("ISO 8601 duration {} out of range", QuoteTimeText(text))));
    }
  }
  return nanoseconds(total);
}

}  // namespace zc::util
