// Named time periods: bounds relative to a reference moment, and their text forms.
#include "data/engine/period.h"

#include <gtest/gtest.h>

namespace zc::data::engine {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Pair = std::pair<std::string, std::string>;

std::pair<std::string, std::string> Text(std::string type, ZonedTime now, bool sep = true) {
  auto r = ConvertToStringDateTimeInterval(TimePeriod{std::move(type), {}, {}}, now, sep);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::pair<std::string, std::string>{};
}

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
  EXPECT_EQ(PeriodTypes().size(), 25u);
}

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
  EXPECT_EQ(Text("previous_month", FromReading(2024, 1, 15, 0, 0, 0)).first, "2023-12-01T00:00:00");

  // Milliseconds cut, trailing zeros dropped; the compact form has no separators.
  ZonedTime frac = FromReading(2024, 5, 10, 14, 49, 5);
  frac.instant += std::chrono::microseconds(120999);
  EXPECT_EQ(FormatReading(frac, true), "2024-05-10T14:49:05.12");
  EXPECT_EQ(FormatReading(frac, false), "20240510T144905.12");
  EXPECT_EQ(FormatReading(FromReading(2024, 5, 10, 0, 0, 0), false), "20240510T000000");
}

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

}  // namespace
}  // namespace zc::data::engine
