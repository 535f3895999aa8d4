/*
 * Pins the time helpers to fixed expectations: the compact layout in both directions, the exact
 * parse errors, moves between UTC and a zone's wall clock, RFC 3339 text, ISO 8601 durations and
 * the clock. Expected instants mostly come from At, which reads its parts as UTC, so a shifted
 * hour in a result shows a zone at work. Local readings depend on TZ being set during static
 * initialization, before a test first asks for LocalZone. The extreme dates matter as much as the
 * ordinary ones, because Time spans the years 1 to 9999 at nanosecond precision.
 */
#include "cloud/util/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>

namespace zc::util {
namespace {

using namespace std::chrono_literals;

// The local zone is resolved once; every test of this binary runs in Berlin time.
const bool kBerlin = (setenv("TZ", "Europe/Berlin", 1), true);

// The fraction is a duration added to the finished date, so 120ms, 500ms and 1ns all convert to
// nanoseconds without loss.
Time At(int y, int m, int d, int hh, int mm, int ss, std::chrono::nanoseconds ns = 0ns) {
  return Time::Date(y, m, d, hh, mm, ss).value() + ns;
}

TEST(ZNTime, WritesTheCompactLayout) {
  EXPECT_EQ(ZNTime{At(2024, 3, 5, 7, 8, 9)}.MarshalJSON(), "\"20240305T070809\"");
  // Trailing zeros of the fraction are cut: 120 ms is written .12, and a whole second gets no
  // point.
  EXPECT_EQ(ZNTime{At(2024, 3, 5, 7, 8, 9, 120ms)}.MarshalJSON(), "\"20240305T070809.12\"");
  // Leading zeros must stay, so one nanosecond needs all nine digits. String gives the bare text,
  // MarshalJSON adds the quotes.
  EXPECT_EQ(ZNTime{At(2024, 3, 5, 7, 8, 9, 1ns)}.String(), "20240305T070809.000000001");
  // The wall clock of the zone it carries.
  ZNTime local{At(2024, 3, 5, 7, 8, 9), LocalZone()};
  // Berlin is at UTC+1 in March, so 07:08:09 reads 08:08:09.
  EXPECT_EQ(local.String(), "20240305T080809");
  // The zone changes only the reading, not the instant.
  EXPECT_EQ(local.Time(), At(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(ZNTime{}.String(), "00010101T000000");
}

TEST(ZNTime, ReadsTheCompactLayout) {
  struct Case {
    const char* json;
    Time want;
  };
  // Quotes are optional, a comma may stand for the point, and digits after the ninth are dropped
  // rather than rounded or refused: .1234567891 gives 123,456,789 ns.
  const Case ok[] = {
      {"\"20240305T070809\"", At(2024, 3, 5, 7, 8, 9)},
      {"\"20240305T070809,5\"", At(2024, 3, 5, 7, 8, 9, 500ms)},
      {"\"20240305T070809.1234567891\"", At(2024, 3, 5, 7, 8, 9, 123456789ns)},
      {"20240229T235959", At(2024, 2, 29, 23, 59, 59)},
      // The whole range of years, not only what nanoseconds since 1970 can count.
      {"\"00010101T000000\"", Time{}},
      {"\"00010101T000000.000000001\"", Time{} + 1ns},
      {"\"16000101T000000\"", At(1600, 1, 1, 0, 0, 0)},
      {"\"16770921T001243.145224191\"", At(1677, 9, 21, 0, 12, 43, 145224191ns)},
      {"\"19700101T000000\"", At(1970, 1, 1, 0, 0, 0)},
      {"\"22620411T234716.854775808\"", At(2262, 4, 11, 23, 47, 16, 854775808ns)},
      {"\"99991231T235959.999999999\"", Time::Max()},
  };
  for (const auto& c : ok) {
    ZNTime z;
    EXPECT_FALSE(z.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(z.T, c.want) << c.json;
    // The layout has no place for a zone, so the text is read as UTC and the pointer stays null.
    EXPECT_EQ(z.Zone, nullptr);
  }
  // Shape and calendar are both checked. 2023 has no 29 February, and 2024030T0708090 has the
  // right 15 characters but its T one place early.
  const char* bad[] = {"\"2024-03-05T07:08:09\"", "null", "\"20230229T000000\"", "\"20241305T000000\"",
                       "\"20240305T240000\"", "\"20240305T076000\"", "\"20240305T070809.\"", "\"20240305T070809Z\"",
                       "\"20240305 070809\"", "\"2024030T0708090\"", "\"\"", "\"00001231T235959\""};
  for (const char* b : bad) {
    // Starts from a nonzero time, so that the check below proves a failed read clears the old
    // value.
    ZNTime z{At(2024, 1, 1, 0, 0, 0)};
    EXPECT_TRUE(z.UnmarshalJSON(b)) << b;
    EXPECT_EQ(z.T, Time{}) << b;
  }
}

TEST(ZNTime, ParseErrorsReadLikeTheDateParser) {
  // The message quotes the unread rest and the layout element expected there: 2024 was taken as
  // the year, then "-03" is no two-digit month.
  EXPECT_EQ(ParseVMSTime("2024-03-05T07:08:09").error().Message(),
            "parsing time \"2024-03-05T07:08:09\" as \"20060102T150405.999999999\": cannot parse "
            "\"-03-05T07:08:09\" as \"01\"");
  EXPECT_EQ(ParseVMSTime("20241305T070809").error().Message(), "parsing time \"20241305T070809\": month out of range");
  // Text left over once the layout is complete has its own wording.
  EXPECT_EQ(ParseVMSTime("20240305T070809xyz").error().Message(),
            "parsing time \"20240305T070809xyz\": extra text: \"xyz\"");
  // Every field here is a valid calendar value, but year 0 lies before the first year Time holds.
  // Callers can recognise this case by ErrTimeOutOfRange instead of by its text.
  auto year0 = ParseVMSTime("00001231T235959");
  EXPECT_EQ(year0.error().Message(), "parsing time \"00001231T235959\": time outside the years 1 to 9999");
  EXPECT_TRUE(Is(year0.error(), ErrTimeOutOfRange()));
}

TEST(ZNTime, RoundTripsAcrossTheRange) {
  // The epoch and the zero time are two times: neither is written as the other.
  EXPECT_EQ(ZNTime{At(1970, 1, 1, 0, 0, 0)}.String(), "19700101T000000");
  EXPECT_EQ(ZNTime{Time{}}.String(), "00010101T000000");
  // Signed 64-bit nanoseconds since 1970 run from 1677-09-21T00:12:43.145224192 to
  // 2262-04-11T23:47:16.854775807. The two odd-looking instants lie one nanosecond outside either
  // end, so arithmetic squeezed through such a count would fail here.
  for (Time t : {Time{}, At(1677, 9, 21, 0, 12, 43, 145224191ns), At(1678, 1, 1, 0, 0, 0), At(1970, 1, 1, 0, 0, 0),
                 At(2261, 12, 31, 23, 59, 59, 1ns), At(2262, 4, 11, 23, 47, 16, 854775808ns), Time::Max()}) {
    SCOPED_TRACE(t.FormatRFC3339Nano());
    ZNTime z{t};
    ZNTime back;
    ASSERT_FALSE(back.UnmarshalJSON(z.MarshalJSON()));
    EXPECT_EQ(back.T, t);
    // Written in a zone, the wall clock is that zone's at the instant (Berlin's local mean time
    // before 1893, +0:53:28).
    ZNTime local{t, LocalZone()};
    // The text is held at the layout's last value instead of wrapping. It no longer gives the true
    // wall clock, so the offset check below can't apply.
    if (t == Time::Max()) {
      // Berlin's wall clock reads year 10000 here, which the layout cannot hold.
      EXPECT_EQ(local.String(), "99991231T235959.999999999");
      continue;
    }
    // The local text is parsed as if it were UTC, so its distance from the instant is the zone's
    // offset: 1970 reads 01:00:00 in Berlin and gives 1h.
    auto wall = ParseVMSTime(local.String());
    ASSERT_TRUE(wall) << wall.error().Message();
    auto offset = *wall - t;
    EXPECT_TRUE(offset == 1h || offset == 2h || offset == 53min + 28s) << local.String();
  }
}

TEST(TimeZones, LocalShiftAndConversions) {
  // Winter (UTC+1): the local reading of the result is the UTC reading of the input.
  ZonedTime winter = AddLocalZoneWithSaveOffset(At(2024, 1, 10, 12, 0, 0));
  EXPECT_EQ(winter.T, At(2024, 1, 10, 11, 0, 0));
  EXPECT_EQ(FormatVMSTime(winter.T, winter.Zone), "20240110T120000");
  // Summer (UTC+2 with daylight saving): one hour more.
  ZonedTime summer = AddLocalZoneWithSaveOffset(At(2024, 7, 10, 12, 0, 0));
  // 13:00 at UTC+2 is 11:00 UTC, so the input moved back one hour in summer too, not by the two
  // hours of the summer offset.
  EXPECT_EQ(FormatVMSTime(summer.T, summer.Zone), "20240710T130000");

  // Unlike the shift above, this keeps the instant: the text is read as UTC and only the zone is
  // attached.
  auto local = Unix2LocalTime("20240710T120000");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->T, At(2024, 7, 10, 12, 0, 0));
  EXPECT_EQ(local->Zone, LocalZone());
  EXPECT_FALSE(Unix2LocalTime("2024"));

  EXPECT_EQ(*LoadLocation(""), nullptr);
  EXPECT_EQ(LoadLocation("Mars/Base").error().Message(), "unknown time zone Mars/Base");
}

TEST(TimeZones, VmsEventTimeInTheUsersZone) {
  // The date follows the caller's layout, while the clock has a fixed form without the fraction:
  // 07:08:09.123 UTC gives 08:08:09.
  auto ok = TimeConverterVmsUtcToRerozTimeZone("2024-03-05T07:08:09.123", "Europe/Berlin", "02.01.2006");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->date, "05.03.2024");
  EXPECT_EQ(ok->clock, "08:08:09");
  auto utc = TimeConverterVmsUtcToRerozTimeZone("2024-03-05T23:30:00", "", "2006-01-02");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->date, "2024-03-05");
  EXPECT_EQ(utc->clock, "23:30:00");
  // The date is written with a Go layout; the default of the setting is "02 January 2006".
  struct Case {
    const char* time_utc;
    const char* zone;
    const char* layout;
    const char* date;
    const char* clock;
  };
  // Layouts spell Go's reference time, so "05" means the seconds and gives 09. Berlin's clocks
  // jump at 01:00 UTC on 31 March 2024: one second takes 01:59:59 CET to 03:00:00 CEST. Fractions
  // are cut, not rounded. Tokyo's nine hours carry the last day of 9999 into a five-digit year,
  // which this path writes out. In 1677 Berlin's offset is 0:53:28, so 00:12:43 becomes 01:06:11.
  const Case cases[] = {
      {"2024-03-05T07:08:09", "Europe/Berlin", "05", "09", "08:08:09"},
      {"2024-03-05T07:08:09", "Europe/Berlin", "02 January 2006", "05 March 2024", "08:08:09"},
      {"2024-03-31T00:59:59", "Europe/Berlin", "Mon 02 Jan 2006 15:04 MST", "Sun 31 Mar 2024 01:59 CET", "01:59:59"},
      {"2024-03-31T01:00:00", "Europe/Berlin", "Mon 02 Jan 2006 15:04 MST -07:00", "Sun 31 Mar 2024 03:00 CEST +02:00", "03:00:00"},
      {"2024-03-05T07:08:09.999999999", "Europe/Berlin", "02.01.2006 15:04:05.999", "05.03.2024 08:08:09.999", "08:08:09"},
      {"2024-07-05T07:08:09.5", "America/New_York", "03:04:05 PM MST Z07:00", "03:08:09 AM EDT -04:00", "03:08:09"},
      {"0001-01-01T00:00:00", "", "2006-01-02 15:04:05 Z07:00", "0001-01-01 00:00:00 Z", "00:00:00"},
      {"9999-12-31T23:59:59.9", "Asia/Tokyo", "2006-01-02 15:04:05", "10000-01-01 08:59:59", "08:59:59"},
      {"1677-09-21T00:12:43", "Europe/Berlin", "2006-01-02 15:04:05", "1677-09-21 01:06:11", "01:06:11"},
      {"2262-04-12T00:00:00", "UTC", "2006-01-02 15:04:05", "2262-04-12 00:00:00", "00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_utc);
    auto got = TimeConverterVmsUtcToRerozTimeZone(c.time_utc, c.zone, c.layout);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->date, c.date);
    EXPECT_EQ(got->clock, c.clock);
  }

  // The converter appends a Z of its own before parsing, hence "ZZ" in the message: a time that
  // already names its zone is refused.
  auto zoned = TimeConverterVmsUtcToRerozTimeZone("2024-03-05T07:08:09Z", "Europe/Berlin", "02");
  ASSERT_FALSE(zoned);
  EXPECT_EQ(zoned.error().Message(),
            "failed convert vms time: 2024-03-05T07:08:09Z with error: parsing time \"2024-03-05T07:08:09ZZ\": "
            "extra text: \"Z\"");
  // The parser's error is kept as a cause beneath the wrapping text.
  EXPECT_FALSE(zoned.error().Causes().empty());
  auto noZone = TimeConverterVmsUtcToRerozTimeZone("2024-03-05T07:08:09", "Mars/Base", "02");
  ASSERT_FALSE(noZone);
  EXPECT_EQ(noZone.error().Message(), "unknown time zone Mars/Base");
}

TEST(ParseTimeRFC3339, OptionalText) {
  auto empty = ParseTimeRFC3339("");
  ASSERT_TRUE(empty);
  // Success and presence are separate layers: the outer result says whether parsing worked, the
  // inner optional whether there is a time. Hence the double dereference below.
  EXPECT_FALSE(empty->has_value());
  auto t = ParseTimeRFC3339("2024-03-05T07:08:09.5+02:00");
  ASSERT_TRUE(t);
  // The offset is taken off: 07:08:09.5 at +02:00 is 05:08:09.5 UTC.
  EXPECT_EQ(**t, At(2024, 3, 5, 5, 8, 9, 500ms));
  EXPECT_EQ(**ParseTimeRFC3339("2024-03-05T07:08:09Z"), At(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(**ParseTimeRFC3339("0001-01-01T00:00:00Z"), Time{});
  auto dateOnly = ParseTimeRFC3339("2024-03-05");
  ASSERT_FALSE(dateOnly);
  EXPECT_EQ(dateOnly.error().Message(),
            "parsing time \"2024-03-05\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\"");
  // A time without Z or an offset is refused, not assumed to be UTC.
  EXPECT_FALSE(ParseTimeRFC3339("2024-03-05T07:08:09"));
  EXPECT_FALSE(ParseTimeRFC3339("2024-03-05T07:08:09+25:00"));
}

TEST(ISO8601Duration, Table) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // A month counts as 30 days and a year as 365, so P1Y2M3D is 428 days. M means months before the
  // T and minutes after it, while H is also taken without a T. The pattern may sit anywhere in the
  // text, so a leading minus is passed over. Weeks, fractions, small letters and numbers too large
  // give zero.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"P1D", hours(24)},
      {"PT15M", minutes(15)},
      {"P1M", hours(24 * 30)},
      {"P1Y2M3DT4H5M6S", hours(24 * (365 + 60 + 3) + 4) + minutes(5) + seconds(6)},
      {"P4H", hours(4)},
      {"P2W", nanoseconds(0)},
      {"PT1.5S", nanoseconds(0)},
      {"P", nanoseconds(0)},
      {"-P1D", hours(24)},
      {"access P1DT1H tail", hours(25)},
      {"P99999999999999999999D", nanoseconds(0)},
      {"", nanoseconds(0)},
      {"p1d", nanoseconds(0)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseISO8601Duration(text), want) << text;
  EXPECT_EQ(*ParseISO8601DurationChecked("PT15M"), minutes(15));
  // The unchecked form returns zero for unreadable text as well as for an empty duration; this one
  // tells them apart.
  EXPECT_EQ(ParseISO8601DurationChecked("p1d").error().Message(), "invalid ISO 8601 duration \"p1d\"");
  // 300 years of 365 days are about 9.46e18 ns, above the 64-bit limit of about 9.22e18.
  EXPECT_EQ(ParseISO8601DurationChecked("P300Y").error().Message(), "ISO 8601 duration \"P300Y\" out of range");
}

TEST(Clock, TimeMachineTimeNowFollowsTheSystemClock) {
  Time a = TimeMachineTimeNow();
  Time b = TimeMachineTimeNow();
  // Two readings may be equal on a coarse clock, so only going backwards fails.
  EXPECT_LE(a, b);
  auto diff = Time::Now() - b;
  EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(5));
}

}  // namespace
}  // namespace zc::util
