/*
 * Checks the time columns that EnrichTime derives from an event's "datetime" and "time_utc". The
 * fixture pins the process time zone, which decides the local offset, and puts it back afterwards.
 * The cases then cover the calendar columns, the UTC fraction with the offset, and events whose
 * times cannot be read.
 */
#include "data/event/enrich.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zc::data::event {
namespace {

loose::Object Event(std::string_view datetime, std::string_view utc = "2024-01-01T00:00:00") {
  loose::Object e;
  e.Put("datetime", std::string(datetime));
  e.Put("time_utc", std::string(utc));
  return e;
}

// Compares by text, so an expected "1" matches whether the column holds a number or a string.
std::string Get(const loose::Object& e, const char* key) { return e.GetField(key).DefaultText(); }

class EnrichTimeTest : public ::testing::Test {
 protected:
  // The local zone decides "utc_offset" alone; run in UTC unless a test says otherwise.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before SetTZ runs, because changing the environment may invalidate the pointer from
    // getenv.
    if (tz) old_tz_ = tz;
    // Kept apart from the value, since an empty TZ and an unset one are restored differently.
    had_tz_ = tz != nullptr;
    SetTZ("UTC");
  }
  void TearDown() override {
    if (had_tz_) {
      SetTZ(old_tz_.c_str());
    } else {
      ::unsetenv("TZ");
      ::tzset();
    }
  }
  static void SetTZ(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

// Clock columns round down: 13:44 gives "13:40" in steps of 5, "13:30" in steps of 15 and hour 12
// in steps of 2 or 4. Fractions are cut, so .9876 shows as .987. The week may belong to the
// previous year while "year" follows the date: 2021-01-03 has week 53 and year 2021.
TEST_F(EnrichTimeTest, CalendarColumns) {
  struct Case {
    const char* datetime;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"2024-01-01T00:07:59.9876",
       {{"weekday", "monday"}, {"week", "1"}, {"year", "2024"}, {"month", "1"}, {"year_month", "2024-01"},
        {"date", "2024-01-01"}, {"time", "00:07:59.987"}, {"hour", "0"}, {"nanoseconds", "987600000"},
        {"min_of_day", "00:07"}, {"min_of_day_x5", "00:05"}, {"min_of_day_x10", "00:00"}, {"min_of_day_x15", "00:00"},
        {"min_of_day_x30", "00:00"}, {"hour_x2", "0"}, {"hour_x4", "0"}, {"utc_offset", "0"}}},
      {"2021-01-03T23:59:00", {{"week", "53"}, {"year", "2021"}, {"weekday", "sunday"}, {"time", "23:59:00.000"}}},
      {"2024-06-15T13:44:10",
       {{"min_of_day_x15", "13:30"}, {"min_of_day_x30", "13:30"}, {"min_of_day_x5", "13:40"}, {"hour_x2", "12"},
        {"hour_x4", "12"}, {"weekday", "saturday"}, {"week", "24"}}},
      {"2020-12-31T23:59:59.999999999", {{"week", "53"}, {"nanoseconds", "999999999"}, {"time", "23:59:59.999"}}},
  };
  for (const auto& c : cases) {
    auto e = Event(c.datetime);
    e.Put("hour", int64_t{99});  // replaced
    ASSERT_FALSE(EnrichTime(e)) << c.datetime;
    for (const auto& [k, v] : c.want) EXPECT_EQ(Get(e, k.c_str()), v) << c.datetime << " " << k;
  }
}

TEST_F(EnrichTimeTest, UTCFractionAndLocalOffset) {
  auto plain = Event("2024-01-01T10:00:00", "2024-01-01T07:00:00");
  ASSERT_FALSE(EnrichTime(plain));
  EXPECT_EQ(Get(plain, "utc_nanoseconds"), "0");

  // For this detector type the matched event's time wins: .25 gives 250000000, not the 500000000
  // of "time_utc".
  auto listed = Event("2024-01-01T10:00:00", "2024-01-01T07:00:00.5");
  listed.Put("detector_type", "listed_face_detected");
  listed.Put("detector_listedItem_matched_event_time_utc", "2024-01-01T06:59:58.25");
  ASSERT_FALSE(EnrichTime(listed));
  EXPECT_EQ(Get(listed, "utc_nanoseconds"), "250000000");

  SetTZ("Europe/Moscow");
  auto moscow = Event("2024-07-01T12:00:00");
  ASSERT_FALSE(EnrichTime(moscow));
  EXPECT_EQ(Get(moscow, "utc_offset"), "10800");
  SetTZ("Europe/Berlin");
  // The offset follows the event's date, not today's: 3600 in January and 7200 in July.
  auto winter = Event("2024-01-15T12:00:00"), summer = Event("2024-07-15T12:00:00");
  ASSERT_FALSE(EnrichTime(winter));
  ASSERT_FALSE(EnrichTime(summer));
  EXPECT_EQ(Get(winter, "utc_offset"), "3600");
  EXPECT_EQ(Get(summer, "utc_offset"), "7200");
}

TEST_F(EnrichTimeTest, UnreadableTimesLeaveTheEventAlone) {
  // The second event has a good "datetime", so nothing may be written until both times are read.
  for (auto e : {Event("2024-01-01 10:00:00"), Event("2024-01-01T10:00:00", "yesterday"), loose::Object()}) {
    auto before = *e.JSON();
    EXPECT_TRUE(EnrichTime(e));
    EXPECT_EQ(*e.JSON(), before);
  }
}

}  // namespace
}  // namespace zc::data::event
