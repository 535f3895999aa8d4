/*
 * Exercises an instant type that covers years 1 to 9999 at nanosecond steps, with year 1 as its
 * default value. A table of boundary instants goes through the conversions and back, and further
 * tables cover refused instants, bad calendar fields and RFC 3339 text. Two policies are kept
 * apart: factories and Add report an error outside the range, while the + and - operators stop at
 * its ends. Conversions to 64-bit nanoseconds cover a far smaller span and return an empty result
 * beyond it.
 */
#include "common/time/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

#include "common/time/layout.h"

namespace zc {
namespace {

using namespace std::chrono_literals;

// Instants across the range, with their Unix seconds, nanoseconds, PostgreSQL microseconds of the
// whole second and weekday worked out apart from this code (Python's datetime).
struct Instant {
  const char* text;
  int64_t unix_sec;
  // Counts forward from the whole second even before 1970: one nanosecond before the epoch is
  // second -1 plus 999999999.
  int nsec;
  // Counted from the start of 2000, which is why the 1970 row holds -946684800000000. The part
  // below a second is added in the test.
  int64_t pg_micros_whole;
  // Sunday is 0; the 1970 row, a Thursday, has 4.
  int weekday;
  bool fits_unix_nano;  // within 64-bit nanoseconds since 1970
};

// The neighbouring rows in 1677 and 2262 differ by one nanosecond and sit on either side of the
// int64 limits. For example, -9223372037 s plus 145224192 ns is exactly INT64_MIN nanoseconds, and
// one nanosecond less no longer fits.
constexpr Instant kInstants[] = {
    {"0001-01-01T00:00:00Z", -62135596800, 0, -63082281600000000, 1, false},
    {"0001-01-01T00:00:00.000000001Z", -62135596800, 1, -63082281600000000, 1, false},
    {"1677-09-21T00:12:43.145224191Z", -9223372037, 145224191, -10170056837000000, 2, false},
    {"1677-09-21T00:12:43.145224192Z", -9223372037, 145224192, -10170056837000000, 2, true},
    {"1678-01-01T00:00:00Z", -9214560000, 0, -10161244800000000, 6, true},
    {"1969-12-31T23:59:59.999999999Z", -1, 999999999, -946684801000000, 3, true},
    {"1970-01-01T00:00:00Z", 0, 0, -946684800000000, 4, true},
    {"2261-12-31T23:59:59Z", 9214646399, 0, 8267961599000000, 2, true},
    {"2262-04-11T23:47:16.854775807Z", 9223372036, 854775807, 8276687236000000, 5, true},
    {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808, 8276687236000000, 5, false},
    {"2262-06-01T00:00:00Z", 9227692800, 0, 8281008000000000, 0, false},
    {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 252455615999000000, 5, false},
};

TEST(TimeTest, InstantsAcrossTheRangeConvertEveryWay) {
  for (const auto& row : kInstants) {
    SCOPED_TRACE(row.text);
    auto parsed = Time::ParseRFC3339(row.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    const Time t = *parsed;

    EXPECT_EQ(t.FormatRFC3339Nano(), row.text);
    EXPECT_EQ(t.Unix(), row.unix_sec);
    EXPECT_EQ(t.Nanosecond(), row.nsec);
    EXPECT_EQ(t.Weekday(), row.weekday);
    // nsec is never negative, so the division rounds toward the past. For the last nanosecond of
    // 1969 the sum is -946684801000000 + 999999 = -946684800000001.
    EXPECT_EQ(t.PostgresMicros(), row.pg_micros_whole + row.nsec / 1000);

    EXPECT_EQ(Time::FromUnix(row.unix_sec, row.nsec), t);
    // Go's normalisation: a nanosecond count beyond a second moves the seconds.
    EXPECT_EQ(Time::FromUnix(row.unix_sec - 3, row.nsec + 3'000'000'000LL), t);
    // A nanosecond count that is zero or negative has to borrow from the seconds.
    EXPECT_EQ(Time::FromUnix(row.unix_sec + 1, row.nsec - 1'000'000'000LL), t);
    // Units coarser than a nanosecond lose the rest, so the way back is compared with the
    // truncated instant. Before 1970 this needs rounding down: -1 ns must become -1 ms, as
    // rounding toward zero would give the epoch.
    EXPECT_EQ(Time::FromPostgresMicros(t.PostgresMicros()), t.Truncate(1us));
    EXPECT_EQ(Time::FromUnixMicro(t.UnixMicro()), t.Truncate(1us));
    EXPECT_EQ(Time::FromUnixMilli(t.UnixMilli()), t.Truncate(1ms));
    EXPECT_EQ(Time::FromCivil(t.UTC()), t);
    auto ss = Time::FromSysTime(t.ToSysSeconds());
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(*ss, t.Truncate(1s));

    auto nano = t.UnixNano();
    auto tp = t.ToTimePoint();
    EXPECT_EQ(nano.has_value(), row.fits_unix_nano);
    EXPECT_EQ(tp.has_value(), row.fits_unix_nano);
    // Outside the span both results are empty and must not be dereferenced.
    if (row.fits_unix_nano) {
      EXPECT_EQ(Time::FromUnixNano(*nano), t);
      EXPECT_EQ(Time::FromTimePoint(*tp), t);
    }
  }
}

// A default-made Time is the first instant of year 1, so code that tests IsZero does not mistake
// 1970 for an unset value.
TEST(TimeTest, ZeroTimeIsTheDefaultAndNotTheEpoch) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero, Time::Min());
  EXPECT_EQ(zero.UTC(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));

  auto epoch = Time::FromUnix(0);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_FALSE(epoch->IsZero());
  EXPECT_NE(*epoch, zero);
  EXPECT_EQ(epoch->FormatRFC3339(), "1970-01-01T00:00:00Z");
  // The epoch's time point reads back as the epoch; the zero time has no time point at all.
  EXPECT_EQ(Time::FromTimePoint(std::chrono::system_clock::time_point{}), *epoch);
  // Year 1 lies long before 1677, where 64-bit nanoseconds begin.
  EXPECT_FALSE(zero.ToTimePoint().has_value());

  // One nanosecond after the zero time is no longer zero.
  EXPECT_FALSE((zero + 1ns).IsZero());
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, InstantsOutsideTheRangeAreRefused) {
  struct Case {
    const char* name;
    // Filled in while the table is built, so the conversions have already run when the loop
    // starts.
    Result<Time> got;
  };
  // Rows step just past an end or use integer extremes. 253402300800 is one second after the last
  // whole second, and the largest hour count would overflow if it were multiplied by 3600 before
  // being checked. With an offset, UTC is the civil time minus the offset, so midnight of the
  // first day at +3600 falls in year 0.
  const Case cases[] = {
      {"unix before year 1", Time::FromUnix(-62135596801)},
      {"unix before year 1 by a nanosecond", Time::FromUnix(-62135596800, -1)},
      {"unix year 10000", Time::FromUnix(253402300800)},
      {"unix int64 max", Time::FromUnix(std::numeric_limits<int64_t>::max(), 999'999'999)},
      {"unix int64 min", Time::FromUnix(std::numeric_limits<int64_t>::min(), -1)},
      {"unix milli", Time::FromUnixMilli(std::numeric_limits<int64_t>::max())},
      {"unix micro", Time::FromUnixMicro(std::numeric_limits<int64_t>::min())},
      {"postgres infinity", Time::FromPostgresMicros(std::numeric_limits<int64_t>::max())},
      {"postgres -infinity", Time::FromPostgresMicros(std::numeric_limits<int64_t>::min())},
      {"postgres year 10000", Time::FromPostgresMicros(252455616000000000)},
      {"postgres 1 BC", Time::FromPostgresMicros(-63082281600000001)},
      {"civil year 0", Time::Date(0, 12, 31, 23, 59, 59, 999999999)},
      {"civil year 10000", Time::Date(10000, 1, 1)},
      {"civil year -5", Time::Date(-5, 1, 1)},
      {"civil offset moves before year 1", Time::FromCivil({1, 1, 1, 0, 0, 0, 0}, 3600)},
      {"civil offset moves past 9999", Time::FromCivil({9999, 12, 31, 23, 0, 0, 0}, -3600)},
      {"sys_time of seconds", Time::FromSysTime(std::chrono::sys_seconds(std::chrono::seconds(253402300800)))},
      {"sys_time of hours overflowing seconds",
       Time::FromSysTime(std::chrono::sys_time<std::chrono::hours>(std::chrono::hours(std::numeric_limits<int64_t>::max())))},
      {"add past the end", Time::Max().Add(1ns)},
      {"add before the start", Time().Add(-1ns)},
      {"add huge hours", Time().Add(std::chrono::hours(std::numeric_limits<int64_t>::max()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value()) << *c.got;
    // Callers can match the error by identity as well as by its text.
    EXPECT_TRUE(Is(c.got.error(), ErrTimeOutOfRange()));
    EXPECT_EQ(c.got.error().Message(), "time outside the years 1 to 9999");
  }

  // The first and last instants are in.
  EXPECT_EQ(Time::FromUnix(-62135596800), Time());
  EXPECT_EQ(Time::FromUnix(253402300799, 999999999), Time::Max());
  // The range is judged after the offset is applied, not by the year field: 23:00 on the last day
  // of year 0 at -1 h is the first instant, and 00:59:59.999999999 in year 10000 at +1 h is the
  // last.
  EXPECT_EQ(Time::FromCivil({0, 12, 31, 23, 0, 0, 0}, -3600), Time());
  EXPECT_EQ(Time::FromCivil({10000, 1, 1, 0, 59, 59, 999999999}, 3600), Time::Max());
}

TEST(TimeTest, CalendarFieldsAreChecked) {
  struct Case {
    CivilTime c;
    int offset;
    const char* error;
  };
  // One field is wrong per row, so the message shows which check refused it. Second 60 is refused,
  // meaning leap seconds have no civil form here, and an offset of a whole day is already too
  // large.
  const Case cases[] = {
      {{2024, 13, 1, 0, 0, 0, 0}, 0, "month out of range"},
      {{2024, 0, 1, 0, 0, 0, 0}, 0, "month out of range"},
      {{2023, 2, 29, 0, 0, 0, 0}, 0, "day out of range"},
      {{1900, 2, 29, 0, 0, 0, 0}, 0, "day out of range"},
      {{2024, 4, 31, 0, 0, 0, 0}, 0, "day out of range"},
      {{2024, 4, 0, 0, 0, 0, 0}, 0, "day out of range"},
      {{2024, 4, 1, 24, 0, 0, 0}, 0, "hour out of range"},
      {{2024, 4, 1, 0, 60, 0, 0}, 0, "minute out of range"},
      {{2024, 4, 1, 0, 0, 60, 0}, 0, "second out of range"},
      {{2024, 4, 1, 0, 0, 0, 1000000000}, 0, "nanosecond out of range"},
      {{2024, 4, 1, 0, 0, 0, -1}, 0, "nanosecond out of range"},
      {{2024, 4, 1, 0, 0, 0, 0}, 86400, "time zone offset out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = Time::FromCivil(c.c, c.offset);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Leap days that exist.
  EXPECT_TRUE(Time::Date(2000, 2, 29).has_value());
  EXPECT_TRUE(Time::Date(2024, 2, 29).has_value());
  EXPECT_TRUE(Time::Date(4, 2, 29).has_value());
}

TEST(TimeTest, RFC3339WithZonesAndFractions) {
  struct Case {
    const char* text;
    const char* utc;  // FormatRFC3339Nano of the result
    int offset;
  };
  // The offset is subtracted to reach UTC: 07:08:09.5 at -05:30 is 12:38:09.5Z, with -(5*3600 +
  // 30*60) = -19800 reported.
  const Case cases[] = {
      {"2024-03-05T07:08:09+02:00", "2024-03-05T05:08:09Z", 7200},
      {"2024-03-05T07:08:09.5-05:30", "2024-03-05T12:38:09.5Z", -19800},
      {"2024-03-05t07:08:09.123456789z", "2024-03-05T07:08:09.123456789Z", 0},
      // Digits after the ninth are dropped, not rounded.
      {"2024-03-05T07:08:09.1234567899Z", "2024-03-05T07:08:09.123456789Z", 0},
      {"1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z", 0},
      // The year in the text may be 0 or the instant may still be in the range through the zone.
      {"0000-12-31T23:00:00-01:00", "0001-01-01T00:00:00Z", -3600},
      {"0001-01-01T05:00:00+05:00", "0001-01-01T00:00:00Z", 18000},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
      {"1677-01-01T00:00:00+14:00", "1676-12-31T10:00:00Z", 50400},
      {"2262-12-31T23:59:59-12:00", "2263-01-01T11:59:59Z", -43200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no row expects, so a parse that leaves the offset unset fails even where 0
    // is wanted.
    int offset = 1;
    auto got = Time::ParseRFC3339(c.text, &offset);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->FormatRFC3339Nano(), c.utc);
    EXPECT_EQ(offset, c.offset);
  }

  // Written back at an offset.
  auto t = Time::Date(2024, 3, 5, 7, 8, 9, 120000000);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->FormatRFC3339(3600), "2024-03-05T08:08:09+01:00");
  EXPECT_EQ(t->FormatRFC3339Nano(-19800), "2024-03-05T01:38:09.12-05:30");
  EXPECT_EQ(t->FormatRFC3339(), "2024-03-05T07:08:09Z");
  // At the ends of the range the wall clock may read year 0, which RFC 3339 writes, or year
  // 10000, which it cannot: that is written in UTC. Either text reads back.
  EXPECT_EQ(Time().FormatRFC3339(-3600), "0000-12-31T23:00:00-01:00");
  EXPECT_EQ(Time::Max().FormatRFC3339Nano(3600), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::ParseRFC3339(Time::Max().FormatRFC3339Nano(3600)), Time::Max());
  EXPECT_EQ(Time::ParseRFC3339(Time().FormatRFC3339(-3600)), Time());
  // An offset with seconds (a zone's local mean time) is written in whole minutes on both sides.
  EXPECT_EQ(t->FormatRFC3339Nano(3208), "2024-03-05T08:01:09.12+00:53");
  EXPECT_EQ(Time::ParseRFC3339(t->FormatRFC3339Nano(-3208)), t);
}

TEST(TimeTest, RFC3339ErrorsNameThePlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Messages quote what is left at the point of failure, which is empty when the text ends early.
  // A point with no digit after it is not taken as a fraction, so ".Z" is reported against the
  // zone. In the last row the input holds a single byte 0xFF, and the raw string expects it
  // written out as an escape.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-03-05", R"(parsing time "2024-03-05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-03-05 07:08:09Z", R"(parsing time "2024-03-05 07:08:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 07:08:09Z" as "T")"},
      {"2024-03-05T07:08:09", R"(parsing time "2024-03-05T07:08:09" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-03-05T07:08:09.Z", R"(parsing time "2024-03-05T07:08:09.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-03-05T07:08:09Zx", R"(parsing time "2024-03-05T07:08:09Zx": extra text: "x")"},
      {"2024-03-05T07:08:09+0100", R"(parsing time "2024-03-05T07:08:09+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2024-03-05T07:08:09+24:00", R"(parsing time "2024-03-05T07:08:09+24:00": time zone offset out of range)"},
      {"2024-13-05T07:08:09Z", R"(parsing time "2024-13-05T07:08:09Z": month out of range)"},
      {"2023-02-29T07:08:09Z", R"(parsing time "2023-02-29T07:08:09Z": day out of range)"},
      {"2024-03-05T24:08:09Z", R"(parsing time "2024-03-05T24:08:09Z": hour out of range)"},
      {"2024-03-05T07:08:60Z", R"(parsing time "2024-03-05T07:08:60Z": second out of range)"},
      {"0000-06-01T00:00:00Z", R"(parsing time "0000-06-01T00:00:00Z": time outside the years 1 to 9999)"},
      {"0001-01-01T00:00:00+00:01", R"(parsing time "0001-01-01T00:00:00+00:01": time outside the years 1 to 9999)"},
      {"9999-12-31T23:59:59-00:01", R"(parsing time "9999-12-31T23:59:59-00:01": time outside the years 1 to 9999)"},
      {"2024-03-05T07:08:09\xff", R"(parsing time "2024-03-05T07:08:09\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The message has the input text in front, yet the error still matches ErrTimeOutOfRange.
  EXPECT_TRUE(Is(Time::ParseRFC3339("0000-06-01T00:00:00Z").error(), ErrTimeOutOfRange()));
}

TEST(TimeTest, ArithmeticStopsAtTheEndsOfTheRange) {
  const Time max = Time::Max();
  const Time zero;
  // The largest nanosecond value makes the first addition carry into the next second.
  auto t = *Time::Date(2024, 3, 5, 7, 8, 9, 999999999);

  EXPECT_EQ((t + 1ns).FormatRFC3339Nano(), "2024-03-05T07:08:10Z");
  EXPECT_EQ((t - 1s).FormatRFC3339Nano(), "2024-03-05T07:08:08.999999999Z");
  EXPECT_EQ((t + std::chrono::days(365)).FormatRFC3339Nano(), "2025-03-05T07:08:09.999999999Z");
  // Subtracting a negative duration adds it: 9.999999999 s + 0.0015 s = 10.001499999 s.
  EXPECT_EQ((t - std::chrono::microseconds(-1500)).FormatRFC3339Nano(), "2024-03-05T07:08:10.001499999Z");
  EXPECT_EQ(t + 2h - 2h, t);
  auto u = t;
  u += 1min;
  u -= 30s;
  EXPECT_EQ(u - t, 30s);

  // Saturation instead of wrapping, for durations of every size.
  EXPECT_EQ(max + 1ns, max);
  EXPECT_EQ(zero - 1ns, zero);
  EXPECT_EQ(zero + std::chrono::nanoseconds::min(), zero);
  // The smallest nanosecond count has no positive counterpart in 64 bits, so the expected value is
  // built in two steps, the maximum and then one more.
  EXPECT_EQ(zero - std::chrono::nanoseconds::min(), zero + std::chrono::nanoseconds::max() + 1ns);
  EXPECT_EQ(t + std::chrono::hours(std::numeric_limits<int64_t>::max()), max);
  EXPECT_EQ(t - std::chrono::hours(std::numeric_limits<int64_t>::max()), zero);
  EXPECT_EQ(t - std::chrono::seconds(std::numeric_limits<int64_t>::min()), max);
  // An unsigned 64-bit count goes beyond int64 and must not turn negative on the way.
  EXPECT_EQ(t + std::chrono::duration<uint64_t>(std::numeric_limits<uint64_t>::max()), max);

  // Differences stop at the largest durations, as Go's Sub.
  EXPECT_EQ(max - zero, std::chrono::nanoseconds::max());
  EXPECT_EQ(zero - max, std::chrono::nanoseconds::min());
  EXPECT_EQ(zero - zero, 0ns);
  // t is one nanosecond short of the next second, so the subtraction has to combine a second of -1
  // with the nanosecond parts.
  EXPECT_EQ(t - *Time::Date(2024, 3, 5, 7, 8, 10), -1ns);

  // Checked addition.
  EXPECT_EQ(t.Add(1ns), t + 1ns);
  // Add takes negative durations too; here it strips the fraction from the last instant.
  EXPECT_EQ(max.Add(-max.Nanosecond() * 1ns), *Time::Date(9999, 12, 31, 23, 59, 59));

  // Ordering follows the instants.
  EXPECT_LT(zero, t);
  EXPECT_LT(t, t + 1ns);
  EXPECT_GT(max, t);
}

// Steps are counted from the start of year 1, a midnight, so whole hours and days fall on UTC
// clock boundaries. A zero or negative step leaves the time as it is.
TEST(TimeTest, TruncateCountsFromTheZeroTime) {
  auto t = *Time::Date(2024, 3, 5, 7, 8, 9, 123456789);
  EXPECT_EQ(t.Truncate(1us).FormatRFC3339Nano(), "2024-03-05T07:08:09.123456Z");
  EXPECT_EQ(t.Truncate(1s).FormatRFC3339Nano(), "2024-03-05T07:08:09Z");
  EXPECT_EQ(t.Truncate(1h).FormatRFC3339Nano(), "2024-03-05T07:00:00Z");
  EXPECT_EQ(t.Truncate(std::chrono::days(1)).FormatRFC3339Nano(), "2024-03-05T00:00:00Z");
  EXPECT_EQ(t.Truncate(0ns), t);
  EXPECT_EQ(t.Truncate(-1s), t);
  // A step that does not divide a second counts from the zero time too, without overflow at the
  // far end: 315537897599999999999 ns = 7 * 45076842514285714285 + 4.
  const Time z;
  // 20 = 2*7 + 6, so the result is 14 ns after the zero time.
  EXPECT_EQ((z + 20ns).Truncate(7ns), z + 14ns);
  // The distance from the zero time is about 3.2e20 ns, more than 64 bits hold, so the remainder
  // cannot be taken on a plain int64 count.
  EXPECT_EQ(Time::Max() - Time::Max().Truncate(7ns), 4ns);
}

TEST(TimeTest, NowAndPrinting) {
  const Time before = Time::FromTimePoint(std::chrono::system_clock::now());
  const Time now = Time::Now();
  EXPECT_LE(before, now);
  // 1.7e9 seconds falls in November 2023, so a machine whose clock is set earlier fails here.
  EXPECT_GT(now.Unix(), 1'700'000'000);

  std::ostringstream os;
  os << *Time::Date(2024, 3, 5, 7, 8, 9, 1);
  EXPECT_EQ(os.str(), "2024-03-05T07:08:09.000000001Z");
  // Stream output and fmt write the RFC 3339 form in UTC, and a zero fraction is left out.
  EXPECT_EQ(fmt::format("at {}", Time()), "at 0001-01-01T00:00:00Z");
  // Times within the same second must differ in hash, so the nanosecond part has to go into it.
  EXPECT_NE(std::hash<Time>()(Time()), std::hash<Time>()(Time() + 1ns));
}

}  // namespace
}  // namespace zc
