#include <gtest/gtest.h>

#include <date/date.h>

#include "common/cron/schedule.h"

namespace zc::cron {
namespace {

using namespace std::chrono_literals;

SysTime At(const std::string& utc) {
  std::istringstream in(utc);
  date::sys_time<std::chrono::seconds> t;
  in >> date::parse("%Y-%m-%dT%H:%M:%S", t);
  EXPECT_FALSE(in.fail()) << utc;
  return SysTime(t);
}

std::string Text(SysTime t) {
  if (t == SysTime()) return "none";
  return date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
}

TEST(CronSchedule, NextDueTimes) {
  struct Case {
    const char* spec;
    const char* after;  // UTC
    const char* next;   // UTC
  };
  const Case cases[] = {
      // Zones: 03:00 in Moscow (UTC+3) is midnight UTC; the zone's text may carry blanks around.
      {"CRON_TZ=Europe/Moscow 0 3 * * * ", "2024-05-01T10:00:00", "2024-05-02T00:00:00"},
      {"TZ=UTC 0 3 * * *", "2024-05-01T10:00:00", "2024-05-02T03:00:00"},
      {"CRON_TZ=UTC * * * * *", "2024-05-01T10:00:00", "2024-05-01T10:01:00"},
      {"CRON_TZ=UTC * * * * *", "2024-05-01T10:00:59", "2024-05-01T10:01:00"},
      {"CRON_TZ=UTC */15 * * * *", "2024-05-01T10:07:00", "2024-05-01T10:15:00"},
      {"CRON_TZ=UTC 5/20 * * * *", "2024-05-01T10:26:00", "2024-05-01T10:45:00"},
      {"CRON_TZ=UTC 0 9-17/4 * * *", "2024-05-01T13:00:00", "2024-05-01T17:00:00"},
      {"CRON_TZ=UTC 0 0 1,15 * *", "2024-05-02T00:00:00", "2024-05-15T00:00:00"},
      {"CRON_TZ=UTC 0 0 * jan,Jul *", "2024-05-02T00:00:00", "2024-07-01T00:00:00"},
      {"CRON_TZ=UTC 30 2 * * MON-fri", "2024-05-03T03:00:00", "2024-05-06T02:30:00"},  // Friday -> Monday
      // Both day fields restricted: either matches (the 13th, or any Friday).
      {"CRON_TZ=UTC 0 0 13 * 5", "2024-09-01T00:00:00", "2024-09-06T00:00:00"},
      // One of them "*" or "?": the other alone decides.
      {"CRON_TZ=UTC 0 0 13 * ?", "2024-09-01T00:00:00", "2024-09-13T00:00:00"},
      {"CRON_TZ=UTC 0 0 29 2 *", "2024-03-01T00:00:00", "2028-02-29T00:00:00"},
      {"CRON_TZ=UTC 0 0 30 2 *", "2024-03-01T00:00:00", "none"},
      {"CRON_TZ=UTC @daily", "2024-12-31T23:59:00", "2025-01-01T00:00:00"},
      {"CRON_TZ=UTC @hourly", "2024-12-31T23:59:00", "2025-01-01T00:00:00"},
      {"CRON_TZ=UTC @weekly", "2024-05-01T00:00:00", "2024-05-05T00:00:00"},
      {"CRON_TZ=UTC @monthly", "2024-05-01T00:00:00", "2024-06-01T00:00:00"},
      {"CRON_TZ=UTC @yearly", "2024-05-01T00:00:00", "2025-01-01T00:00:00"},
      {"@every 90s", "2024-05-01T00:00:00", "2024-05-01T00:01:30"},
      {"@every 1h30m", "2024-05-01T00:00:00", "2024-05-01T01:30:00"},
      {"@every 10ms", "2024-05-01T00:00:00", "2024-05-01T00:00:01"},  // at least one second
      {"@every 2000000h", "2024-05-01T00:00:00", "none"},                // centuries away: never
      // Berlin skips 02:00-03:00 on 2024-03-31: a 02:30 job runs when the skip is over (03:00).
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-03-30T12:00:00", "2024-03-31T01:00:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-03-31T01:00:00", "2024-04-01T00:30:00"},
      // Berlin repeats 02:00-03:00 on 2024-10-27: a daily 02:30 job runs once that day.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-10-26T12:00:00", "2024-10-27T00:30:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-10-27T00:30:00", "2024-10-28T01:30:00"},
      // A schedule of every hour runs in the repeated hour as in any other, as cron does: the
      // second 02:00 (01:00 UTC) too, and every half hour of it.
      {"CRON_TZ=Europe/Berlin 0 * * * *", "2024-10-27T00:00:00", "2024-10-27T01:00:00"},
      {"CRON_TZ=Europe/Berlin 0 * * * *", "2024-10-27T01:00:00", "2024-10-27T02:00:00"},
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2024-10-27T00:30:00", "2024-10-27T01:00:00"},
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2024-10-27T01:00:00", "2024-10-27T01:30:00"},
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2024-10-27T01:30:00", "2024-10-27T02:00:00"},
      {"CRON_TZ=Europe/Berlin 0 * 27 10 *", "2024-10-27T00:00:00", "2024-10-27T01:00:00"},
      // At fixed hours a schedule still runs once (the daily 02:30 above), also every two hours.
      {"CRON_TZ=Europe/Berlin 0 */2 * * *", "2024-10-27T00:00:00", "2024-10-27T03:00:00"},
      // Lord Howe sets its clock back by half an hour: the repeated half hour runs too.
      {"CRON_TZ=Australia/Lord_Howe */15 * * * *", "2024-04-06T14:45:00", "2024-04-06T15:00:00"},
      {"CRON_TZ=Australia/Lord_Howe */15 * * * *", "2024-04-06T15:00:00", "2024-04-06T15:15:00"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    EXPECT_EQ(Text((*s)->Next(At(c.after))), c.next) << c.spec << " after " << c.after;
  }
}

// A clock that skips wall times (set forward): a job at fixed hours due in the skip runs at the
// instant it ends, once however many of its due times the skip holds; due times around the skip
// are not moved. A job of every hour goes on at its next wall time after the skip.
TEST(CronSchedule, DueTimesInASkipRunWhenTheSkipIsOver) {
  struct Case {
    const char* spec;
    const char* after;  // UTC
    const char* next;   // UTC
  };
  const Case cases[] = {
      // Berlin skips 02:00-03:00 CET on 2027-03-28 (01:00 UTC is 03:00 CEST).
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-03-28T00:59:45", "2027-03-28T01:00:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-03-28T01:00:00", "2027-03-29T00:30:00"},
      {"CRON_TZ=Europe/Berlin 0 2 * * *", "2027-03-27T12:00:00", "2027-03-28T01:00:00"},
      {"CRON_TZ=Europe/Berlin 59 2 * * *", "2027-03-27T12:00:00", "2027-03-28T01:00:00"},
      // Every ten minutes of the skipped hour: once, at its end; the next day as usual.
      {"CRON_TZ=Europe/Berlin */10 2 * * *", "2027-03-28T00:30:00", "2027-03-28T01:00:00"},
      {"CRON_TZ=Europe/Berlin */10 2 * * *", "2027-03-28T01:00:00", "2027-03-29T00:00:00"},
      // Every ten minutes of 01:00-03:59: 01:50 CET, then the skip's end once, then 03:10 CEST.
      {"CRON_TZ=Europe/Berlin */10 1-3 * * *", "2027-03-28T00:45:00", "2027-03-28T00:50:00"},
      {"CRON_TZ=Europe/Berlin */10 1-3 * * *", "2027-03-28T00:50:00", "2027-03-28T01:00:00"},
      {"CRON_TZ=Europe/Berlin */10 1-3 * * *", "2027-03-28T01:00:00", "2027-03-28T01:10:00"},
      // An hour list round the skip: 01:30 CET, the skip's end for 02:30, 03:30 CEST.
      {"CRON_TZ=Europe/Berlin 30 1,2,3 * * *", "2027-03-28T00:00:00", "2027-03-28T00:30:00"},
      {"CRON_TZ=Europe/Berlin 30 1,2,3 * * *", "2027-03-28T00:30:00", "2027-03-28T01:00:00"},
      {"CRON_TZ=Europe/Berlin 30 1,2,3 * * *", "2027-03-28T01:00:00", "2027-03-28T01:30:00"},
      // 03:00 itself is a wall time the clock shows: due there as ever.
      {"CRON_TZ=Europe/Berlin 0 3 * * *", "2027-03-28T00:00:00", "2027-03-28T01:00:00"},
      // Every hour: 01:30 CET, then 03:30 CEST, an hour later in real time.
      {"CRON_TZ=Europe/Berlin 30 * * * *", "2027-03-28T00:30:00", "2027-03-28T01:30:00"},
      // New York skips 02:00-03:00 EST on 2027-03-14 (07:00 UTC is 03:00 EDT).
      {"CRON_TZ=America/New_York 30 2 * * *", "2027-03-14T06:00:00", "2027-03-14T07:00:00"},
      {"CRON_TZ=America/New_York 15 1-3 * * *", "2027-03-14T06:15:00", "2027-03-14T07:00:00"},
      // Lord Howe skips half an hour, 02:00-02:30 (+10:30) on 2027-10-03, at 15:30 UTC the day
      // before; 02:45 (+11) lies after the skip and keeps its time.
      {"CRON_TZ=Australia/Lord_Howe 15 2 * * *", "2027-10-02T12:00:00", "2027-10-02T15:30:00"},
      {"CRON_TZ=Australia/Lord_Howe 15,45 2 * * *", "2027-10-02T15:30:00", "2027-10-02T15:45:00"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    EXPECT_EQ(Text((*s)->Next(At(c.after))), c.next) << c.spec << " after " << c.after;
  }
  // With seconds: every due second of a skipped minute runs at the skip's end, once.
  auto s = ParseScheduleWithSeconds("CRON_TZ=Europe/Berlin 0,30 30 2 * * *");
  ASSERT_TRUE(s);
  EXPECT_EQ(Text((*s)->Next(At("2027-03-28T00:59:00"))), "2027-03-28T01:00:00");
  EXPECT_EQ(Text((*s)->Next(At("2027-03-28T01:00:00"))), "2027-03-29T00:30:00");
}

TEST(CronSchedule, ConsecutiveTicksNeverRepeat) {
  auto s = ParseSchedule("CRON_TZ=Europe/Berlin */7 * * * *");
  ASSERT_TRUE(s);
  SysTime t = At("2024-10-26T20:00:00");
  SysTime prev = t;
  for (int i = 0; i < 2000; ++i) {
    SysTime n = (*s)->Next(prev);
    ASSERT_GT(n, prev);
    prev = n;
  }
}

TEST(CronSchedule, RefusedTexts) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {"   ", "empty spec string"},
      {"* * *", "expected exactly 5 fields, found 3: * * *"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6: 0 0 * * * *"},
      {"0-61 * * * *", "end of range (61) above maximum (59): 0-61"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", "failed to parse int from x"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"* * * foo *", "failed to parse int from foo"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every soon", "failed to parse duration @every soon: time: invalid duration \"soon\""},
      {"CRON_TZ=Mars/Base 0 3 * * *", "provided bad location Mars/Base"},
      {"CRON_TZ=../../etc/passwd 0 3 * * *", "provided bad location ../../etc/passwd"},
      {"CRON_TZ=UTC", "missing fields after time zone: CRON_TZ=UTC"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_TRUE(s.error().Message().starts_with(c.error)) << c.spec << ": " << s.error().Message();
  }
  EXPECT_FALSE(ParseSchedule(std::string(2000, '*')));
  EXPECT_FALSE(ParseSchedule(std::string("0 3 * * *\0", 10)));
  EXPECT_FALSE(ParseSchedule("99999999999 * * * *"));
}

// The interval check: an "@every" of less than a second as written is refused in words that name
// the text the caller gives; whole seconds and every other form pass, in a zone too.
TEST(CronSchedule, IntervalsShorterThanASecondAreRefused) {
  struct Case {
    const char* spec;
    bool refused;
  };
  const Case cases[] = {
      {"@every 0s", true},   {"@every -5s", true}, {"@every 1ns", true},    {"@every 999ms", true},
      {"CRON_TZ=UTC @every 0s", true}, {"@every 1s", false}, {"@every 1500ms", false}, {"@every 1h30m", false},
      {"@hourly", false},    {"* * * * *", false},  {"CRON_TZ=UTC 0 3 * * *", false},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    Error err = CheckInterval(**s, "the code");
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.spec;
    if (!err) continue;
    EXPECT_EQ(err.Message(), "the interval of the code is shorter than one second");
    EXPECT_TRUE(Is(err, ErrIntervalTooShort())) << c.spec;
  }
}

// A schedule with no due time within five years is refused; one that is due however rarely (the
// 29th of February, a day of a given week day) is not.
TEST(CronSchedule, SchedulesNeverDueAreRefused) {
  struct Case {
    const char* spec;
    bool refused;
  };
  const Case cases[] = {
      {"0 3 30 2 *", true},
      {"0 3 31 4,6,9,11 *", true},
      {"CRON_TZ=Europe/Berlin 0 0 30 feb *", true},
      {"@every 2000000h", true},
      {"0 3 29 2 *", false},
      {"0 3 31 * *", false},
      {"0 3 30 2 1", false},  // both day fields: any Monday in February
      {"0 3 * * *", false},
      {"@yearly", false},
      {"@every 1h", false},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    Error err = CheckDue(**s, "the code", At("2027-01-02T18:00:00"));
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.spec;
    if (!err) continue;
    EXPECT_EQ(err.Message(), "the schedule the code has no due time within five years");
    EXPECT_TRUE(Is(err, ErrNeverDue())) << c.spec;
  }
}

// The form that also takes a leading seconds field: five fields run at second 0 as before, six
// read their first as the seconds, and the minute of `after` itself still holds later seconds.
TEST(CronSchedule, OptionalSecondsField) {
  struct Case {
    const char* spec;
    const char* after;  // UTC
    const char* next;   // UTC, "" for a refused text
  };
  const Case cases[] = {
      {"CRON_TZ=UTC 0 9 * * *", "2024-05-01T10:00:00", "2024-05-02T09:00:00"},
      {"CRON_TZ=UTC 30 * * * * *", "2024-05-01T10:00:10", "2024-05-01T10:00:30"},
      {"CRON_TZ=UTC 30 * * * * *", "2024-05-01T10:00:30", "2024-05-01T10:01:30"},
      {"CRON_TZ=UTC */20 * * * * *", "2024-05-01T10:00:41", "2024-05-01T10:01:00"},
      {"CRON_TZ=UTC 0 0 9 * * 1", "2024-05-01T10:00:00", "2024-05-06T09:00:00"},  // Wednesday -> Monday
      // 09:00 on Mondays in Moscow (UTC+3) is 06:00 UTC.
      {"CRON_TZ=Europe/Moscow 0 0 9 * * 1 ", "2024-05-01T10:00:00", "2024-05-06T06:00:00"},
      {"CRON_TZ=UTC @hourly", "2024-05-01T10:00:00", "2024-05-01T11:00:00"},
      // Every hour at 30:15, the repeated hour of a clock set back (Berlin, 2024-10-27) too.
      {"CRON_TZ=Europe/Berlin 15 30 * * * *", "2024-10-27T00:45:00", "2024-10-27T01:30:15"},
      {"* * *", "", "expected 5 to 6 fields, found 3: * * *"},
      {"0 0 0 * * * *", "", "expected 5 to 6 fields, found 7: 0 0 0 * * * *"},
      {"60 * * * * *", "", "end of range (60) above maximum (59): 60"},
  };
  for (const auto& c : cases) {
    auto s = ParseScheduleWithSeconds(c.spec);
    if (std::string_view(c.next).starts_with("20")) {
      ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
      EXPECT_EQ(Text((*s)->Next(At(c.after))), c.next) << c.spec << " after " << c.after;
    } else {
      ASSERT_FALSE(s) << c.spec;
      EXPECT_EQ(s.error().Message(), c.next);
    }
  }
  // The five-field form still refuses six fields.
  EXPECT_FALSE(ParseSchedule("0 0 9 * * 1"));
}

}  // namespace
}  // namespace zc::cron
