/*
 * Turns named or user-defined time periods into concrete bounds, in two separate ways.
 * ConvertToDateTimeInterval computes a pair of moments from the caller's clock reading, with a
 * fixed UTC offset, and its string form prints them. TimePeriodClauseAt instead builds an SQL
 * condition on time_utc, using the calendar of a named zone for day-based periods and a dialect
 * template for relative and user-defined ones. A period name therefore has to be known to both
 * ways, and the two need not give equal bounds for it. The functions ending in UTC are independent
 * helpers that shift calendar bounds of a local date.
 */
#include "data/engine/period.h"

#include <time.h>

#include <date/tz.h>
#include <fmt/format.h>

#include "data/engine/zone.h"

namespace zc::data::engine {
namespace {

using namespace std::chrono;

// The moments from which Convert derives its periods, all computed from one now so that the bounds
// of a period cannot straddle a change of date.
struct Anchors {
  ZonedTime now, todayBegin, weekBegin, monthBegin, yearBegin, yesterdayBegin;
};

// Midnight of the date with offset zero, so its reading and its instant agree.
ZonedTime UTCDate(year_month_day ymd) { return ZonedTime{Instant(sys_days(ymd)), seconds(0)}; }

// Calendar arithmetic on the clock reading, normalising overflowing days as a calendar does
// (January 31 plus one month is March 2 or 3).
ZonedTime AddDate(const ZonedTime& t, int years, int months, int days) {
  const auto reading = t.Reading();
  // floor rounds towards the past, so the time of day stays non-negative before 1970 as well.
  const auto day = floor<std::chrono::days>(reading);
  const auto time_of_day = reading - day;
  const year_month_day ymd(day);
  int y = static_cast<int>(ymd.year()) + years;
  int m = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 + months;
  // Months count from 0 here, and the negative branch rounds the year down. January minus one
  // month gives m = -1: the year changes by (-1 - 11) / 12 = -1 and the next line turns m into 11,
  // December.
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12;
  const auto first = sys_days(year_month_day(year(y), month(static_cast<unsigned>(m + 1)), std::chrono::day(1)));
  // Days are counted from the first of the target month, which is what lets a day past the month's
  // end run on into the next one.
  const auto new_day = first + std::chrono::days(static_cast<int>(static_cast<unsigned>(ymd.day())) - 1 + days);
  // Taking the offset off turns the reading back into an instant. The offset itself is kept, so a
  // daylight-saving change between the two dates is not taken into account.
  return ZonedTime{Instant(new_day) + time_of_day - t.offset, t.offset};
}

ZonedTime Plus(const ZonedTime& t, nanoseconds d) { return ZonedTime{t.instant + d, t.offset}; }

Anchors AnchorsFrom(const ZonedTime& now) {
  const year_month_day ymd(floor<std::chrono::days>(now.Reading()));
  Anchors a;
  a.now = now;
  // The date comes from now's own reading, but the anchor is midnight at offset zero: for 01:30 on
  // March 5 at +03:00 it is March 5 00:00 UTC.
  a.todayBegin = UTCDate(ymd);
  // Weeks counted from a Monday: 1970-01-05 00:00 UTC.
  const auto monday = Instant(sys_days(year(1970) / January / 5));
  const auto week = duration_cast<nanoseconds>(std::chrono::days(7));
  auto since = now.instant - monday;
  // The double remainder keeps the distance into the week non-negative for moments before the
  // reference Monday. One day before it, -1 % 7 is -1, then (-1 + 7) % 7 = 6, and -1 - 6 = -7
  // lands on the Monday before.
  auto whole = since - ((since % week) + week) % week;
  a.weekBegin = ZonedTime{monday + whole, now.offset};
  a.monthBegin = UTCDate(ymd.year() / ymd.month() / 1);
  a.yearBegin = UTCDate(ymd.year() / January / 1);
  a.yesterdayBegin = AddDate(a.todayBegin, 0, 0, -1);
  return a;
}

using Bounds = std::pair<ZonedTime, ZonedTime>;

// Gives the bounds of the fixed period names, and nothing for any other name, "forever" and
// "userdefined" included; the caller handles those two first. The current week, month and year run
// to their full end here, beyond now.
std::optional<Bounds> Convert(std::string_view type, const Anchors& a) {
  auto minutes_ago = [&](int m) { return Bounds{Plus(a.now, -minutes(m)), a.now}; };
  // Steps by calendar and keeps the clock time: at 15:00 on March 10, seven days ago is March 3 at
  // 15:00.
  auto dated_ago = [&](int y, int m, int d) { return Bounds{AddDate(a.now, -y, -m, -d), a.now}; };
  if (type == "today") return Bounds{a.todayBegin, Plus(a.todayBegin, hours(24))};
  if (type == "this_week") return Bounds{a.weekBegin, AddDate(a.weekBegin, 0, 0, 7)};
  if (type == "this_month") return Bounds{a.monthBegin, AddDate(a.monthBegin, 0, 1, 0)};
  if (type == "this_year") return Bounds{a.yearBegin, AddDate(a.yearBegin, 1, 0, 0)};
  if (type == "yesterday") return Bounds{a.yesterdayBegin, a.todayBegin};
  if (type == "day_before_yesterday") return Bounds{AddDate(a.yesterdayBegin, 0, 0, -1), a.yesterdayBegin};
  if (type == "this_day_last_week") {
    auto from = AddDate(a.todayBegin, 0, 0, -7);
    return Bounds{from, AddDate(from, 0, 0, 1)};
  }
  if (type == "previous_week") return Bounds{AddDate(a.weekBegin, 0, 0, -7), a.weekBegin};
  if (type == "previous_month") return Bounds{AddDate(a.monthBegin, 0, -1, 0), a.monthBegin};
  if (type == "previous_year") return Bounds{AddDate(a.yearBegin, -1, 0, 0), a.yearBegin};
  if (type == "last_15_minutes") return minutes_ago(15);
  if (type == "last_30_minutes") return minutes_ago(30);
  if (type == "last_1_hour") return minutes_ago(60);
  if (type == "last_4_hours") return minutes_ago(4 * 60);
  if (type == "last_12_hours") return minutes_ago(12 * 60);
  if (type == "last_24_hours") return minutes_ago(24 * 60);
  if (type == "last_7_days") return dated_ago(0, 0, 7);
  if (type == "last_30_days") return dated_ago(0, 0, 30);
  if (type == "last_60_days") return dated_ago(0, 0, 60);
  if (type == "last_90_days") return dated_ago(0, 0, 90);
  if (type == "last_6_month") return dated_ago(0, 6, 0);
  if (type == "last_year") return dated_ago(1, 0, 0);
  if (type == "last_10_years") return dated_ago(10, 0, 0);
  return std::nullopt;
}

}  // namespace

const Error& ErrInvalidPeriodType() {
  static const Error& err = *new Error(NewError("invalid period type"));
  return err;
}

const Error& ErrInvalidPeriodValue() {
  static const Error& err = *new Error(NewError("invalid period value"));
  return err;
}

ZonedTime LocalNow() {
  const auto now = system_clock::now();
  const time_t secs = system_clock::to_time_t(now);
  struct tm tm {};
  // localtime_r fills tm_gmtoff with the seconds east of UTC that hold at this moment. The
  // returned instant keeps its fraction of a second, which secs has lost.
  localtime_r(&secs, &tm);
  return ZonedTime{time_point_cast<nanoseconds>(now), seconds(tm.tm_gmtoff)};
}

// Reads the fields as a local clock and removes the offset: 12:00 at +03:00 is the instant 09:00
// UTC. The month must be 1 to 12, while a day past the month's end runs on, so April 31 becomes
// May 1.
ZonedTime FromReading(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::seconds offset) {
  auto reading = Instant(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s);
  return ZonedTime{reading - offset, offset};
}

// A name added here also needs a branch in Convert and an entry in either CalendarDays or
// RelativeInterval, or it will be refused as an invalid type. The views point at string literals
// and stay valid.
const std::vector<std::string_view>& PeriodTypes() {
  static const std::vector<std::string_view> kTypes = {
      "today",           "this_week",       "this_month",      "this_year",       "yesterday",
      "day_before_yesterday", "this_day_last_week", "previous_week", "previous_month", "previous_year",
      "last_15_minutes", "last_30_minutes", "last_1_hour",     "last_4_hours",    "last_12_hours",
      "last_24_hours",   "last_7_days",     "last_30_days",    "last_60_days",    "last_90_days",
      "last_6_month",    "last_year",       "last_10_years",   "forever",         "userdefined"};
  return kTypes;
}

Result<std::pair<std::optional<ZonedTime>, std::optional<ZonedTime>>> ConvertToDateTimeInterval(const TimePeriod& p,
                                                                                               ZonedTime now) {
  // An empty optional means no bound on that side, so "forever" is a success with both sides open.
  if (p.Type == "forever") return std::pair<std::optional<ZonedTime>, std::optional<ZonedTime>>{};
  if (p.Type == "userdefined") {
    // One missing side is allowed and leaves the period open there; only a period with neither is
    // an error.
    if (!p.From && !p.To) return Fail(ErrInvalidPeriodValue());
    return std::pair{p.From, p.To};
  }
  auto b = Convert(p.Type, AnchorsFrom(now));
  if (!b) return Fail(ErrInvalidPeriodType());
  return std::pair<std::optional<ZonedTime>, std::optional<ZonedTime>>{b->first, b->second};
}

// Prints the clock reading without any offset, so the text alone does not identify an instant.
// Digits below a millisecond are cut off, not rounded.
std::string FormatReading(const ZonedTime& t, bool separators) {
  const auto reading = t.Reading();
  const auto day = floor<std::chrono::days>(reading);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(reading - day);
  const auto ms = duration_cast<milliseconds>(tod.subseconds()).count();
  std::string out = separators ? fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                             tod.hours().count(), tod.minutes().count(), tod.seconds().count())
                               : fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                             tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (ms != 0) {
    // Padding to three digits must come before the zeros are trimmed: 250 ms gives ".25" and 5 ms
    // gives ".005", where an unpadded 5 would read as half a second.
    std::string frac = fmt::format("{:03}", ms);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

Result<std::pair<std::string, std::string>> ConvertToStringDateTimeInterval(const TimePeriod& p, ZonedTime now,
                                                                            bool separators) {
  auto b = ConvertToDateTimeInterval(p, now);
  if (!b) return Fail(b.error());
  // Open sides become the words "past" and "future", so callers must be ready for text that is not
  // a date.
  return std::pair{b->first ? FormatReading(*b->first, separators) : std::string("past"),
                   b->second ? FormatReading(*b->second, separators) : std::string("future")};
}

loose::DateTime ToDateTime(const ZonedTime& t) {
  return loose::DateTime{Time::FromUnixNano(t.instant.time_since_epoch().count()),
                         static_cast<int>(t.offset.count())};
}

namespace {

// A bound built on a calendar date of t's own reading: resolved at t's offset, which is then
// taken off once more, so that the moment's reading is the UTC reading of the local bound.
ZonedTime LocalBound(const ZonedTime& t, sys_days date, seconds time_of_day = seconds(0)) {
  const auto reading = Instant(date) + time_of_day;
  // At +03:00 the start of March 5 becomes the instant March 4 18:00 UTC, whose reading is March 4
  // 21:00, the UTC time of that local midnight. It is the reading that carries the bound, not the
  // instant.
  return ZonedTime{reading - 2 * t.offset, t.offset};
}

sys_days ReadingDate(const ZonedTime& t) { return floor<std::chrono::days>(t.Reading()); }

}  // namespace

ZonedTime StartOfDayUTC(const ZonedTime& t) { return LocalBound(t, ReadingDate(t)); }
// The last whole second of the day, so this bound is meant to be included, unlike the exclusive
// ends used for periods.
ZonedTime EndOfDayUTC(const ZonedTime& t) { return LocalBound(t, ReadingDate(t), hours(23) + minutes(59) + seconds(59)); }
ZonedTime StartOfWeekUTC(const ZonedTime& t) {
  const auto day = ReadingDate(t);
  // iso_encoding runs from 1 for Monday to 7 for Sunday, so a Monday stays where it is and a
  // Sunday goes back six days.
  return LocalBound(t, day - std::chrono::days(weekday(day).iso_encoding() - 1));
}
ZonedTime StartOfMonthUTC(const ZonedTime& t) {
  const year_month_day ymd(ReadingDate(t));
  return LocalBound(t, sys_days(ymd.year() / ymd.month() / 1));
}
ZonedTime StartOfYearUTC(const ZonedTime& t) {
  const year_month_day ymd(ReadingDate(t));
  return LocalBound(t, sys_days(ymd.year() / January / 1));
}
ZonedTime YesterdayUTC(const ZonedTime& t) { return LocalBound(t, ReadingDate(t) - std::chrono::days(1)); }
ZonedTime DayBeforeYesterdayUTC(const ZonedTime& t) { return LocalBound(t, ReadingDate(t) - std::chrono::days(2)); }
ZonedTime ThisDayLastWeekUTC(const ZonedTime& t) { return LocalBound(t, ReadingDate(t) - std::chrono::days(7)); }

Result<const date::time_zone*> LookupZone(std::string_view name) {
  // A null pointer is a success here and stands for UTC; LocalCalendar tests for it before using
  // the zone. Other results belong to the time zone library and must not be deleted.
  if (name.empty() || name == "UTC") return nullptr;
  auto refused = [&] { return Fail(NewError(fmt::format("unknown time zone: {}", name))); };
  // Names shaped like file paths, and overlong ones, are refused before the library sees them. The
  // empty name has returned above, so front() is valid.
  if (name == "Local" || name.front() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos || name.size() > 64) {
    return refused();
  }
  try {
    // locate_zone throws for a name it does not know; catching it here keeps bad input an ordinary
    // error result.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return refused();
  }
}

namespace {

// The local calendar of one zone at one moment: dates are local, bounds are resolved to UTC.
class LocalCalendar {
 public:
  LocalCalendar(const date::time_zone* zone, Instant now) : zone_(zone) {
    const auto secs = floor<seconds>(now);
    // Without a zone the UTC seconds are simply relabelled as local ones, which amounts to an
    // offset of zero.
    const auto local = zone ? zone->to_local(secs) : date::local_seconds(secs.time_since_epoch());
    today_ = sys_days(floor<std::chrono::days>(local).time_since_epoch());
  }
  sys_days Today() const { return today_; }
  // The UTC instant of a local midnight (the first instant of the day where midnight is skipped).
  sys_seconds Midnight(sys_days day) const {
    const date::local_seconds local(day.time_since_epoch());
    if (!zone_) return sys_seconds(local.time_since_epoch());
    const auto info = zone_->get_info(local);
    // A clock jumping from 00:00 to 01:00 has no midnight that day, so the day starts at the jump
    // itself, where the earlier offset ends.
    if (info.result == date::local_info::nonexistent) return info.first.end;
    // When a midnight occurs twice because clocks go back, first is the earlier of the two, so the
    // day includes the repeated stretch.
    return sys_seconds((local - info.first.offset).time_since_epoch());
  }

 private:
  const date::time_zone* zone_;
  // A local date stored in a sys_days for its arithmetic; it becomes an instant only through
  // Midnight.
  sys_days today_;
};

// Writes whole seconds in UTC, with a space between date and time, for use as a literal in the
// statement.
std::string SQLTime(sys_seconds t) {
  const auto day = floor<std::chrono::days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(t - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

// Local dates of the calendar periods: [start, end) as days.
std::optional<std::pair<sys_days, sys_days>> CalendarDays(std::string_view type, sys_days today) {
  using std::chrono::days;
  const year_month_day ymd(today);
  // The current periods end at tomorrow's midnight, so this_week covers Monday up to and including
  // today, not the whole week as in Convert.
  const sys_days tomorrow = today + days(1);
  const sys_days week = today - days(weekday(today).iso_encoding() - 1);
  const sys_days month = sys_days(ymd.year() / ymd.month() / 1);
  const sys_days year_start = sys_days(ymd.year() / January / 1);
  if (type == "today") return std::pair{today, tomorrow};
  if (type == "this_week") return std::pair{week, tomorrow};
  if (type == "this_month") return std::pair{month, tomorrow};
  if (type == "this_year") return std::pair{year_start, tomorrow};
  if (type == "yesterday") return std::pair{today - days(1), today};
  if (type == "day_before_yesterday") return std::pair{today - days(2), today - days(1)};
  if (type == "this_day_last_week") return std::pair{today - days(7), today - days(6)};
  if (type == "previous_week") return std::pair{week - days(7), week};
  // The subtraction works on a year and month together, so January goes back to December of the
  // previous year.
  if (type == "previous_month") return std::pair{sys_days((ymd.year() / ymd.month() - months(1)) / 1), month};
  if (type == "previous_year") return std::pair{sys_days((ymd.year() - years(1)) / January / 1), year_start};
  return std::nullopt;
}

// The returned text goes into the statement, but it is picked from this fixed table and never
// taken from the request. An empty view means the type is not a relative one.
std::string_view RelativeInterval(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kIntervals[] = {
      {"last_15_minutes", "15 minute"}, {"last_30_minutes", "30 minute"}, {"last_1_hour", "1 hour"},
      {"last_4_hours", "4 hour"},       {"last_12_hours", "12 hour"},     {"last_24_hours", "1 day"},
      {"last_7_days", "1 week"},        {"last_30_days", "30 day"},       {"last_60_days", "60 day"},
      {"last_90_days", "90 day"},       {"last_6_month", "6 month"},      {"last_year", "1 year"},
      {"last_10_years", "10 year"}};
  for (const auto& [name, interval] : kIntervals) {
    if (name == type) return interval;
  }
  return {};
}

}  // namespace

// Builds the condition for one period. now matters only to the calendar periods, so a fixed value
// makes their text repeatable. "forever" gives an empty fragment, meaning no condition, yet an
// unknown zone is refused even then because the lookup comes first.
Result<Fragment> TimePeriodClauseAt(const TimePeriod& p, std::string_view prefix, const PeriodFormats& f, Instant now) {
  auto zone = LookupZone(p.Timezone);
  if (!zone) return Fail(zone.error());
  const std::string column = prefix.empty() ? std::string("time_utc") : fmt::format("{}.time_utc", prefix);
  if (p.Type == "forever") return Fragment{};
  const LocalCalendar cal(*zone, now);
  if (auto days = CalendarDays(p.Type, cal.Today())) {
    // The start is included and the end is not, so neighbouring periods share no moment. For today
    // on 2024-03-05 in a zone at +03:00 the bounds are '2024-03-04 21:00:00' and '2024-03-05
    // 21:00:00'. Both are computed here, so they are written in place and no values are bound.
    return Fragment{fmt::format("{} >= '{}' AND {} < '{}'", column, SQLTime(cal.Midnight(days->first)), column,
                                SQLTime(cal.Midnight(days->second))),
                    {}};
  }
  if (auto interval = RelativeInterval(p.Type); !interval.empty()) {
    // The template receives column, interval, column in that order. Templates are read at run
    // time, so one that asks for more arguments makes fmt throw instead of failing to compile.
    return Fragment{fmt::format(fmt::runtime(f.relative), column, interval, column), {}};
  }
  if (p.Type == "userdefined") {
    if (p.From && p.To) {
      // The values are bound as start, then end, so the template must place its parameters in that
      // order.
      return Fragment{fmt::format(fmt::runtime(f.from_to), column, column),
                      {loose::Value(ToDateTime(*p.From)), loose::Value(ToDateTime(*p.To))}};
    }
    // The case with both sides set has returned above, so from here at most one bound is present.
    if (p.To) return Fragment{fmt::format(fmt::runtime(f.to_only), column), {loose::Value(ToDateTime(*p.To))}};
    if (p.From) return Fragment{fmt::format(fmt::runtime(f.from_only), column), {loose::Value(ToDateTime(*p.From))}};
    return Fail(Errorf("period start or period end should be specified. {}", ErrInvalidPeriodValue()));
  }
  return Fail(ErrInvalidPeriodType());
}

Result<Fragment> TimePeriodClause(const TimePeriod& p, std::string_view prefix, const PeriodFormats& formats) {
  // Reads the clock once, so both bounds of a period come from the same moment.
  return TimePeriodClauseAt(p, prefix, formats, time_point_cast<nanoseconds>(system_clock::now()));
}

}  // namespace zc::data::engine
