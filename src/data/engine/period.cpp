#include "data/engine/period.h"

#include <time.h>

#include <fmt/format.h>

namespace zc::data::engine {
namespace {

using namespace std::chrono;

struct Anchors {
  ZonedTime now, todayBegin, weekBegin, monthBegin, yearBegin, yesterdayBegin;
};

ZonedTime UTCDate(year_month_day ymd) { return ZonedTime{Instant(sys_days(ymd)), seconds(0)}; }

// Calendar arithmetic on the clock reading, normalising overflowing days as a calendar does
// (January 31 plus one month is March 2 or 3).
ZonedTime AddDate(const ZonedTime& t, int years, int months, int days) {
  const auto reading = t.Reading();
  const auto day = floor<std::chrono::days>(reading);
  const auto time_of_day = reading - day;
  const year_month_day ymd(day);
  int y = static_cast<int>(ymd.year()) + years;
  int m = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 + months;
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12;
  const auto first = sys_days(year_month_day(year(y), month(static_cast<unsigned>(m + 1)), std::chrono::day(1)));
  const auto new_day = first + std::chrono::days(static_cast<int>(static_cast<unsigned>(ymd.day())) - 1 + days);
  return ZonedTime{Instant(new_day) + time_of_day - t.offset, t.offset};
}

ZonedTime Plus(const ZonedTime& t, nanoseconds d) { return ZonedTime{t.instant + d, t.offset}; }

Anchors AnchorsFrom(const ZonedTime& now) {
  const year_month_day ymd(floor<std::chrono::days>(now.Reading()));
  Anchors a;
  a.now = now;
  a.todayBegin = UTCDate(ymd);
  // Weeks counted from a Monday: 1970-01-05 00:00 UTC.
  const auto monday = Instant(sys_days(year(1970) / January / 5));
  const auto week = duration_cast<nanoseconds>(std::chrono::days(7));
  auto since = now.instant - monday;
  auto whole = since - ((since % week) + week) % week;
  a.weekBegin = ZonedTime{monday + whole, now.offset};
  a.monthBegin = UTCDate(ymd.year() / ymd.month() / 1);
  a.yearBegin = UTCDate(ymd.year() / January / 1);
  a.yesterdayBegin = AddDate(a.todayBegin, 0, 0, -1);
  return a;
}

using Bounds = std::pair<ZonedTime, ZonedTime>;

std::optional<Bounds> Convert(std::string_view type, const Anchors& a) {
  auto minutes_ago = [&](int m) { return Bounds{Plus(a.now, -minutes(m)), a.now}; };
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

ZonedTime LocalNow() {
  const auto now = system_clock::now();
  const time_t secs = system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return ZonedTime{time_point_cast<nanoseconds>(now), seconds(tm.tm_gmtoff)};
}

ZonedTime FromReading(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::seconds offset) {
  auto reading = Instant(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s);
  return ZonedTime{reading - offset, offset};
}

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
  if (p.Type == "forever") return std::pair<std::optional<ZonedTime>, std::optional<ZonedTime>>{};
  if (p.Type == "userdefined") {
    if (!p.From && !p.To) return Fail(NewError("invalid period value"));
    return std::pair{p.From, p.To};
  }
  auto b = Convert(p.Type, AnchorsFrom(now));
  if (!b) return Fail(NewError("invalid period type"));
  return std::pair<std::optional<ZonedTime>, std::optional<ZonedTime>>{b->first, b->second};
}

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
  return std::pair{b->first ? FormatReading(*b->first, separators) : std::string("past"),
                   b->second ? FormatReading(*b->second, separators) : std::string("future")};
}

}  // namespace zc::data::engine
