// Named time periods: bounds relative to a reference moment, and their text forms.
#include "data/engine/period.h"

#include <gtest/gtest.h>

#include "data/engine/dialect.h"

namespace zc::data::engine {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Pair = std::pair<std::string, std::string>;

// Uses EXPECT and returns a pair of empty strings on failure, since gtest's ASSERT macros work
// only in functions that return void. The comparison at the call then fails as well, and the test
// goes on.
std::pair<std::string, std::string> Text(std::string type, ZonedTime now, bool sep = true) {
  auto r = ConvertToStringDateTimeInterval(TimePeriod{std::move(type), {}, {}}, now, sep);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::pair<std::string, std::string>{};
}

// Calendar periods span whole units, so this_week runs from Monday the 6th to Monday the 13th
// although the moment is a Friday. The last_ periods end at the moment itself and keep its time of
// day, and forever is written as the words past and future.
TEST(Periods, BoundsOfEveryNamedPeriod) {
  // Friday 2024-05-10 15:00:00 UTC.
  const auto now = FromReading(2024, 5, 10, 15, 0, 0);
  struct Case {
    const char* type;
    const char* from;
    const char* to;
  } cases[] = {
      {"today", "2024-05-10T00:00:00", "2024-05-11T00:00:00"},
      {"this_week", "2024-05-06T00:00:00", "2024-05-13T00:00:00"},
      {"this_month", "2024-05-01T00:00:00", "2024-06-01T00:00:00"},
      {"this_year", "2024-01-01T00:00:00", "2025-01-01T00:00:00"},
      {"yesterday", "2024-05-09T00:00:00", "2024-05-10T00:00:00"},
      {"day_before_yesterday", "2024-05-08T00:00:00", "2024-05-09T00:00:00"},
      {"this_day_last_week", "2024-05-03T00:00:00", "2024-05-04T00:00:00"},
      {"previous_week", "2024-04-29T00:00:00", "2024-05-06T00:00:00"},
      {"previous_month", "2024-04-01T00:00:00", "2024-05-01T00:00:00"},
      {"previous_year", "2023-01-01T00:00:00", "2024-01-01T00:00:00"},
      {"last_15_minutes", "2024-05-10T14:45:00", "2024-05-10T15:00:00"},
      {"last_1_hour", "2024-05-10T14:00:00", "2024-05-10T15:00:00"},
      {"last_24_hours", "2024-05-09T15:00:00", "2024-05-10T15:00:00"},
      {"last_7_days", "2024-05-03T15:00:00", "2024-05-10T15:00:00"},
      {"last_6_month", "2023-11-10T15:00:00", "2024-05-10T15:00:00"},
      {"last_10_years", "2014-05-10T15:00:00", "2024-05-10T15:00:00"},
      {"forever", "past", "future"},
  };
  for (const auto& c : cases) {
    auto [from, to] = Text(c.type, now);
    EXPECT_EQ(from, c.from) << c.type;
    EXPECT_EQ(to, c.to) << c.type;
  }
  // Guards the list of period names: adding or removing one has to change this number too.
  EXPECT_EQ(PeriodTypes().size(), 25u);
}

// Worked numbers for the week case below: Monday 01:00 at +03:00 is Sunday 22:00 UTC, so the week
// is the one that began on April 29. Its start, 00:00 UTC, reads 03:00 in the moment's zone.
TEST(Periods, ZonesCalendarEdgesAndTextForms) {
  // Three hours east of UTC, 01:30 local on May 10 (22:30 UTC on May 9): the day is the local
  // date written as UTC midnight, the moment keeps its local reading.
  const auto east = FromReading(2024, 5, 10, 1, 30, 0, hours(3));
  EXPECT_EQ(Text("today", east), Pair("2024-05-10T00:00:00", "2024-05-11T00:00:00"));
  EXPECT_EQ(Text("last_1_hour", east), Pair("2024-05-10T00:30:00", "2024-05-10T01:30:00"));
  // The week is counted on the instant: Monday 00:00 UTC, written in the moment's zone.
  EXPECT_EQ(Text("this_week", FromReading(2024, 5, 6, 1, 0, 0, hours(3))).first, "2024-04-29T03:00:00");

  // Month arithmetic overflows as a calendar does: March 31 minus six months is "September 31",
  // that is October 1.
  EXPECT_EQ(Text("last_6_month", FromReading(2024, 3, 31, 12, 0, 0)).first, "2023-10-01T12:00:00");
  // One month back from January has to step the year as well, giving December 2023.
  EXPECT_EQ(Text("previous_month", FromReading(2024, 1, 15, 0, 0, 0)).first, "2023-12-01T00:00:00");

  // Milliseconds cut, trailing zeros dropped; the compact form has no separators.
  ZonedTime frac = FromReading(2024, 5, 10, 14, 49, 5);
  // 120999 microseconds are cut, not rounded, to 120 milliseconds, and the trailing zero goes too,
  // leaving ".12". A whole second, as in the last check, has no fraction and no dot.
  frac.instant += std::chrono::microseconds(120999);
  EXPECT_EQ(FormatReading(frac, true), "2024-05-10T14:49:05.12");
  EXPECT_EQ(FormatReading(frac, false), "20240510T144905.12");
  EXPECT_EQ(FormatReading(FromReading(2024, 5, 10, 0, 0, 0), false), "20240510T000000");
}

// A period name that does not exist and a user-defined period without bounds are different errors.
// One bound is enough: the missing end is written as "future".
TEST(Periods, Errors) {
  const auto now = FromReading(2024, 5, 10, 15, 0, 0);
  auto unknown = ConvertToDateTimeInterval(TimePeriod{"no_such_period", {}, {}}, now);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid period type");
  auto bare = ConvertToDateTimeInterval(TimePeriod{"userdefined", {}, {}}, now);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "invalid period value");
  auto half = ConvertToStringDateTimeInterval(TimePeriod{"userdefined", now, {}}, now, true);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->first, "2024-05-10T15:00:00");
  EXPECT_EQ(half->second, "future");
}

// The condition of a period on the event time, at a fixed moment.
struct ClauseCase {
  const char* type;
  // An empty zone gives the same bounds as UTC.
  const char* zone;
  // The whole condition, compared as text; it is empty for a period without bounds.
  const char* want;
};

// Expects the bounds to stand in the text itself, with no bound arguments. User-defined periods do
// carry arguments, so the tests call TimePeriodClauseAt directly for those.
std::string ClauseText(const TimePeriod& p, std::string_view prefix, const PeriodFormats& f, Instant now) {
  auto c = TimePeriodClauseAt(p, prefix, f, now);
  if (!c) return "error: " + c.error().Message();
  EXPECT_TRUE(c->args.empty()) << p.Type;
  return c->text;
}

// Builds the moment from a UTC reading, since no offset is passed on.
Instant At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return FromReading(y, mo, d, h, mi, s).instant + std::chrono::milliseconds(ms);
}

// The lower bound is included and the upper is not, so neighbouring periods such as yesterday and
// today share a boundary without counting an event twice. Unlike the intervals above, this_week
// ends at the next midnight, May 11, and not at the following Monday. For Moscow, local midnight
// of May 10 is 21:00 UTC on May 9.
TEST(PeriodClause, CalendarPeriodsAreLocalBoundsWrittenInUTC) {
  // Friday 2024-05-10 15:00 UTC. The running periods end at the next local midnight, so an event
  // late in the current day (23:59:59.5) is inside.
  const Instant friday = At(2024, 5, 10, 15, 0, 0);
  const ClauseCase cases[] = {
      {"today", "", "time_utc >= '2024-05-10 00:00:00' AND time_utc < '2024-05-11 00:00:00'"},
      {"this_week", "", "time_utc >= '2024-05-06 00:00:00' AND time_utc < '2024-05-11 00:00:00'"},
      {"this_month", "UTC", "time_utc >= '2024-05-01 00:00:00' AND time_utc < '2024-05-11 00:00:00'"},
      {"this_year", "", "time_utc >= '2024-01-01 00:00:00' AND time_utc < '2024-05-11 00:00:00'"},
      {"yesterday", "", "time_utc >= '2024-05-09 00:00:00' AND time_utc < '2024-05-10 00:00:00'"},
      {"day_before_yesterday", "", "time_utc >= '2024-05-08 00:00:00' AND time_utc < '2024-05-09 00:00:00'"},
      {"this_day_last_week", "", "time_utc >= '2024-05-03 00:00:00' AND time_utc < '2024-05-04 00:00:00'"},
      {"previous_week", "", "time_utc >= '2024-04-29 00:00:00' AND time_utc < '2024-05-06 00:00:00'"},
      {"previous_month", "", "time_utc >= '2024-04-01 00:00:00' AND time_utc < '2024-05-01 00:00:00'"},
      {"previous_year", "", "time_utc >= '2023-01-01 00:00:00' AND time_utc < '2024-01-01 00:00:00'"},
      // Three hours east of UTC (no daylight saving): 15:00 UTC is 18:00 local, the same day.
      {"today", "Europe/Moscow", "time_utc >= '2024-05-09 21:00:00' AND time_utc < '2024-05-10 21:00:00'"},
      {"yesterday", "Europe/Moscow", "time_utc >= '2024-05-08 21:00:00' AND time_utc < '2024-05-09 21:00:00'"},
      // Each bound at its own offset: the year began in winter time (+01:00), the month in
      // summer time (+02:00).
      {"this_year", "Europe/Berlin", "time_utc >= '2023-12-31 23:00:00' AND time_utc < '2024-05-10 22:00:00'"},
      {"previous_month", "Europe/Berlin", "time_utc >= '2024-03-31 22:00:00' AND time_utc < '2024-04-30 22:00:00'"},
      {"forever", "Europe/Berlin", ""},
  };
  // The moment is handed in and not read from the clock, which keeps the expected bounds fixed.
  for (const auto& c : cases) {
    EXPECT_EQ(ClauseText(TimePeriod{c.type, {}, {}, c.zone}, "", ClickHousePeriodFormats(), friday), c.want)
        << c.type << " " << c.zone;
  }
  // Late on Friday in Moscow it is already Saturday; on a Sunday the week began six days before.
  EXPECT_EQ(ClauseText(TimePeriod{"today", {}, {}, "Europe/Moscow"}, "", ClickHousePeriodFormats(),
                       At(2024, 5, 10, 22, 30, 0)),
            "time_utc >= '2024-05-10 21:00:00' AND time_utc < '2024-05-11 21:00:00'");
  // The prefix goes before both uses of the column, joined with a dot. Sunday still belongs to the
  // week of Monday the 6th, and the end is the midnight one hour after the moment.
  EXPECT_EQ(ClauseText(TimePeriod{"this_week", {}, {}, ""}, "e", ClickHousePeriodFormats(), At(2024, 5, 12, 23, 0, 0)),
            "e.time_utc >= '2024-05-06 00:00:00' AND e.time_utc < '2024-05-13 00:00:00'");
}

// Relative periods are counted by the database's clock: the moment passed in leaves no trace in
// the text, and neither does the Moscow zone. Both ends are included here, unlike the calendar
// periods.
TEST(PeriodClause, RelativeAndUserDefinedPeriodsAndErrors) {
  const Instant now = At(2024, 5, 10, 15, 0, 0);
  EXPECT_EQ(ClauseText(TimePeriod{"last_15_minutes", {}, {}, ""}, "", ClickHousePeriodFormats(), now),
            "time_utc >= toTimeZone(now(), 'UTC') - INTERVAL 15 minute AND time_utc <= toTimeZone(now(), 'UTC')");
  EXPECT_EQ(ClauseText(TimePeriod{"last_24_hours", {}, {}, "Europe/Moscow"}, "", PostgresPeriodFormats(), now),
            "time_utc >= timezone('UTC', now()) - INTERVAL '1 day' AND time_utc <= timezone('UTC', now())");

  // The two bounds have different offsets, to show that the offset travels with the value: 08:00
  // at +03:00 is the instant 05:00 UTC.
  const auto from = FromReading(2024, 5, 1, 8, 0, 0, std::chrono::hours(3));
  const auto to = FromReading(2024, 5, 2, 8, 0, 0);
  // With one bound given, one comparison is written and one argument bound; the absent side adds
  // no condition.
  auto only_from = TimePeriodClauseAt(TimePeriod{"userdefined", from, {}, ""}, "", ClickHousePeriodFormats(), now);
  ASSERT_TRUE(only_from);
  EXPECT_EQ(only_from->text, "time_utc >= ?");
  ASSERT_EQ(only_from->args.size(), 1u);
  EXPECT_EQ(only_from->args[0].As<loose::DateTime>()->instant.FormatRFC3339(), "2024-05-01T05:00:00Z");
  // The instant alone would lose the user's zone, so the offset of three hours, 10800 seconds, is
  // kept beside it.
  EXPECT_EQ(only_from->args[0].As<loose::DateTime>()->offset_seconds, 3 * 3600);
  // PostgreSQL compares whole seconds on both sides. An event at 08:00:00.7 is cut to 08:00:00 and
  // still meets an end of 08:00:00, which a plain comparison would leave out.
  auto both = TimePeriodClauseAt(TimePeriod{"userdefined", from, to, ""}, "e", PostgresPeriodFormats(), now);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text,
            "date_trunc('second', e.time_utc) >= date_trunc('second', ?::timestamp) AND date_trunc('second', "
            "e.time_utc) <= date_trunc('second', ?::timestamp)");
  EXPECT_EQ(both->args.size(), 2u);
  auto only_to = TimePeriodClauseAt(TimePeriod{"userdefined", {}, to, ""}, "", PostgresPeriodFormats(), now);
  ASSERT_TRUE(only_to);
  EXPECT_EQ(only_to->text, "date_trunc('second', time_utc) <= date_trunc('second', ?::timestamp)");

  // The specific reason is wrapped around the general error, so Is must look through the chain.
  // The unknown period below returns its error unwrapped, and == is enough there.
  auto bare = TimePeriodClauseAt(TimePeriod{"userdefined", {}, {}, ""}, "", PostgresPeriodFormats(), now);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "period start or period end should be specified. invalid period value");
  EXPECT_TRUE(Is(bare.error(), ErrInvalidPeriodValue()));
  auto unknown = TimePeriodClauseAt(TimePeriod{"last_2_days", {}, {}, ""}, "", PostgresPeriodFormats(), now);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error() == ErrInvalidPeriodType());
  // The zone is checked even for forever, whose condition would not use it. Path-like names,
  // "Local" and a backslash in place of the slash are refused like a zone that does not exist, and
  // the message repeats the name as given.
  for (const char* zone : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Local", "Europe\\Moscow"}) {
    auto z = TimePeriodClauseAt(TimePeriod{"forever", {}, {}, zone}, "", PostgresPeriodFormats(), now);
    ASSERT_FALSE(z) << zone;
    EXPECT_EQ(z.error().Message(), std::string("unknown time zone: ") + zone);
  }
}

// The helpers find a calendar bound in the moment's own zone and return it as a UTC reading, so at
// +03:00 a local midnight shows as 21:00 of the day before.
TEST(PeriodClause, ZoneShiftedCalendarHelpers) {
  // Three hours east of UTC, 2024-05-10 15:00 local (a Friday).
  const auto t = FromReading(2024, 5, 10, 15, 0, 0, std::chrono::hours(3));
  auto reading = [](const ZonedTime& z) { return FormatReading(z, true); };
  EXPECT_EQ(reading(StartOfDayUTC(t)), "2024-05-09T21:00:00");
  // The end of the day is its last whole second, 23:59:59 local, and not the next midnight that
  // the conditions above use as their excluded bound.
  EXPECT_EQ(reading(EndOfDayUTC(t)), "2024-05-10T20:59:59");
  // The Monday of that week is May 6, whose local midnight is 21:00 UTC on Sunday the 5th.
  EXPECT_EQ(reading(StartOfWeekUTC(t)), "2024-05-05T21:00:00");
  EXPECT_EQ(reading(StartOfMonthUTC(t)), "2024-04-30T21:00:00");
  // The local year began three hours before the UTC one, so even the year in the reading differs.
  EXPECT_EQ(reading(StartOfYearUTC(t)), "2023-12-31T21:00:00");
  EXPECT_EQ(reading(YesterdayUTC(t)), "2024-05-08T21:00:00");
  EXPECT_EQ(reading(DayBeforeYesterdayUTC(t)), "2024-05-07T21:00:00");
  // Seven days back from May 10 is May 3, again starting at 21:00 UTC on the day before.
  EXPECT_EQ(reading(ThisDayLastWeekUTC(t)), "2024-05-02T21:00:00");
  // Day 1 minus one rolls into the previous month.
  EXPECT_EQ(reading(YesterdayUTC(FromReading(2024, 3, 1, 10, 0, 0))), "2024-02-29T00:00:00");
}

}  // namespace
}  // namespace zc::data::engine
