// Named time periods ("today", "last_7_days", "forever", "userdefined" ...) and their concrete
// bounds relative to a reference moment. A moment keeps the zone offset of its clock reading:
// the day, month and year anchors are written as UTC readings, the moment itself and the week
// anchor keep the reference's offset, and the text forms write each bound's own clock reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::data::engine {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ZonedTime {
  Instant instant{};
  std::chrono::seconds offset{0};  // east of UTC
  // The clock reading in the moment's own zone.
  Instant Reading() const { return instant + offset; }
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The current moment in the host's local zone.
ZonedTime LocalNow();
// A moment given by its clock reading and offset.
ZonedTime FromReading(int year, unsigned month, unsigned day, int hour, int minute, int second,
                      std::chrono::seconds offset = std::chrono::seconds(0));

// The 25 period names in their order, and the group names.
const std::vector<std::string_view>& PeriodTypes();

struct TimePeriod {
  std::string Type;
  std::optional<ZonedTime> From;  // "userdefined" only
  std::optional<ZonedTime> To;
  // IANA name of the zone whose calendar the named periods follow in SQL; empty means UTC.
  std::string Timezone;

  TimePeriod& WithType(std::string type) {
    Type = std::move(type);
    return *this;
  }
  TimePeriod& WithTimeZone(std::string zone) {
    Timezone = std::move(zone);
    return *this;
  }
  TimePeriod& WithTimeFrom(ZonedTime t) {
    From = t;
    return *this;
  }
  TimePeriod& WithTimeTo(ZonedTime t) {
    To = t;
    return *this;
  }
};

// "invalid period type", "invalid period value": shared values, recognisable through wrapping.
const Error& ErrInvalidPeriodType();
const Error& ErrInvalidPeriodValue();

// The bounds of a period at now; an absent bound is open. Errors: "invalid period type" (a name
// outside the list), "invalid period value" ("userdefined" without bounds).
Result<std::pair<std::optional<ZonedTime>, std::optional<ZonedTime>>> ConvertToDateTimeInterval(const TimePeriod& p,
                                                                                               ZonedTime now);
// The same written as text: "2024-05-10T14:49:05.12" with separators, "20240510T144905.12"
// without (milliseconds cut, trailing zeros and a bare point left out); an open start is "past",
// an open end "future".
Result<std::pair<std::string, std::string>> ConvertToStringDateTimeInterval(const TimePeriod& p, ZonedTime now,
                                                                            bool separators);

// One bound as text, as above.
std::string FormatReading(const ZonedTime& t, bool separators);

// A moment as a value bound to a statement (a date-time keeping the moment's offset).
loose::DateTime ToDateTime(const ZonedTime& t);

// Calendar bounds in the moment's own zone (its offset), given as moments whose clock reading in
// that zone is the UTC reading of the local bound: with t = 2024-05-10 15:00 at +03:00,
// StartOfDayUTC reads 2024-05-09 21:00:00 and EndOfDayUTC 2024-05-10 20:59:59.
ZonedTime StartOfDayUTC(const ZonedTime& t);
ZonedTime EndOfDayUTC(const ZonedTime& t);
ZonedTime StartOfWeekUTC(const ZonedTime& t);  // the Monday of t's week
ZonedTime StartOfMonthUTC(const ZonedTime& t);
ZonedTime StartOfYearUTC(const ZonedTime& t);
ZonedTime YesterdayUTC(const ZonedTime& t);
ZonedTime DayBeforeYesterdayUTC(const ZonedTime& t);
ZonedTime ThisDayLastWeekUTC(const ZonedTime& t);

// A piece of SQL with its "?" placeholders and their values, in text order.
struct Fragment {
  std::string text;
  std::vector<loose::Value> args;
};

// The SQL forms of one dialect for the period condition; each "{}" is filled with the event-time
// column (relative: column, interval text, column; from-to: column, column).
struct PeriodFormats {
  std::string_view relative, to_only, from_only, from_to;
};

// The condition that keeps the rows of the period on the column "time_utc" (qualified by prefix
// when it is not empty; the caller checks the prefix):
// - "forever": no condition;
// - the calendar periods (today, this_week ... previous_year): a half-open range of two literal
//   UTC times, the local bounds of the period's zone at now. The running periods (today and the
//   this_ ones) end at the next local midnight;
// - the last_ periods: a window ending at the database's own clock (relative format);
// - "userdefined": the given bounds, both inclusive, bound as arguments.
// Errors: "invalid period type", "period start or period end should be specified. invalid period
// value", "unknown time zone: <name>" (the zone is resolved for every type).
Result<Fragment> TimePeriodClause(const TimePeriod& p, std::string_view prefix, const PeriodFormats& formats);
Result<Fragment> TimePeriodClauseAt(const TimePeriod& p, std::string_view prefix, const PeriodFormats& formats,
                                    Instant now);

}  // namespace zc::data::engine
