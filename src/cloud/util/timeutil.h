// Time functions of the back end: the process clock, the compact VMS time layout, conversions
// into the local or a named IANA zone, RFC 3339 parsing of optional texts and ISO 8601 durations.
//
// Times are zc::Time instants (years 1 to 9999, nanoseconds, UTC); the default value is the zero
// time. Where a Go-style time would carry its zone for printing, a zone pointer travels beside
// the instant (null = UTC). Zones come from the system's IANA database through date/tz; its
// headers stay in the .cpp file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time/time.h"

namespace date {
class time_zone;
}

namespace zc::util {

using Time = ::zc::Time;

// An instant and the zone whose wall clock reads it (null: UTC).
struct ZonedTime {
  Time T{};
  const date::time_zone* Zone = nullptr;
};

// The process's local zone: the zone named by TZ (empty TZ: UTC), else the system's configured
// zone; UTC when neither can be loaded. Resolved once.
const date::time_zone* LocalZone();
// Loads an IANA zone by name. "" and "UTC" give UTC (null), "Local" the local zone. Error:
// "unknown time zone <name>".
zc::Result<const date::time_zone*> LoadLocation(std::string_view name);
// The UTC offset in seconds of zone (null: UTC) in effect at t.
int UTCOffsetAt(Time t, const date::time_zone* zone);

// The current time through the process clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The operating system's clock (read in the local zone, see LocalZone()).
class ClockWithoutShift final : public Clock {
 public:
  Time Now() const override;
};

// The current time of services and stores: Now() of the clock in the process clock slot, read
// under the shared side of the slot's reader-writer lock. The slot holds ClockWithoutShift for
// the life of the process.
Time TimeMachineTimeNow();

// The compact VMS layout: YYYYMMDDTHHMMSS, then optionally a point and the fraction of the second
// (at most nine digits, trailing zeros removed), written with the wall clock of zone (null: UTC).
// The zero time Time{} is written 00010101T000000 in UTC and read back as Time{}. Where the zone's
// wall clock would read year 10000, the UTC wall clock is written.
std::string FormatVMSTime(Time t, const date::time_zone* zone = nullptr);
// Reads the compact layout: fixed-width fields with valid values, an optional fraction after a
// point or a comma (only its first nine digits count), no zone. The result is UTC. Errors read
// like Go's time parser: `parsing time "..." as "20060102T150405.999999999": cannot parse ...`;
// a year 0000 fails as outside the years 1 to 9999.
zc::Result<Time> ParseVMSTime(std::string_view text);

// A time that travels to and from VMS servers as a JSON string in the compact layout.
struct ZNTime {
  ::zc::util::Time T{};
  // The zone whose wall clock is written (null: UTC); a parsed value is UTC.
  const date::time_zone* Zone = nullptr;

  ::zc::util::Time Time() const { return T; }
  // The compact layout of T, unquoted.
  std::string String() const { return FormatVMSTime(T, Zone); }
  // A JSON string holding the compact layout.
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  // Removes at most the first two double quotes of json and reads the rest in the compact
  // layout; T becomes the result, or the zero time with the parse error (so JSON null fails).
  zc::Error UnmarshalJSON(std::string_view json);
};

// The local wall-clock reading of the result equals the UTC reading of t (t minus the local
// offset in effect at t), plus one hour when the shifted instant is in local daylight-saving time.
// The result carries the local zone.
ZonedTime AddLocalZoneWithSaveOffset(Time t);

// Reads the compact layout (UTC) and gives the same instant in the local zone.
zc::Result<ZonedTime> Unix2LocalTime(std::string_view text);

struct DateAndClock {
  std::string date;   // the instant formatted with the caller's layout
  std::string clock;  // HH:MM:SS, 24-hour clock
};
// Converts the "time_utc" field of a VMS event (the caller passes its text; a missing or
// non-text field is passed as "") into the zone zoneName ("" = UTC, "Local" = the server's). The
// field is an RFC 3339 date-time without zone designator; "Z" is appended before parsing. layout is
// a Go reference-time layout ("02 January 2006", see FormatLayout in common/time/layout.h) and
// writes the date. Errors: "failed convert vms time: <text> with error: <parse error>" (the parse
// error stays a cause), or the zone database's error.
zc::Result<DateAndClock> TimeConverterVmsUtcToRerozTimeZone(std::string_view timeUTC, std::string_view zoneName,
                                                           std::string_view layout);

// An empty text gives no time and no error; otherwise Time::ParseRFC3339 (zone designator
// required, fraction optional; errors read like Go's time parser).
zc::Result<std::optional<Time>> ParseTimeRFC3339(std::string_view text);

// ISO 8601 durations as the authentication settings write them: the first match of
// P(nY)?(nM)?(nD)?T?(nH)?(nM)?(nS)? anywhere in text; a year is 365 days, a month 30 days. Parts
// the pattern does not take (weeks, fractions, a sign) are ignored; a part that does not fit 64
// bits counts 0. A text without "P" gives 0 here; use ParseISO8601DurationChecked to reject it.
std::chrono::nanoseconds ParseISO8601Duration(std::string_view text);
// As ParseISO8601Duration, but a text with no match fails with "invalid ISO 8601 duration %q"
// and a total beyond the nanosecond range with "ISO 8601 duration %q out of range".
zc::Result<std::chrono::nanoseconds> ParseISO8601DurationChecked(std::string_view text);

}  // namespace zc::util
