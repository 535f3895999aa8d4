#include "data/event/enrich.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "common/loosejson/cast.h"

namespace zc::data::event {
namespace {

using namespace std::chrono;

constexpr std::string_view kWeekdays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

Result<loose::DateTime> ReadTime(const loose::Object& event, const std::string& key) {
  const auto& m = event.Members();
  auto it = m.find(key);
  if (it == m.end()) return Fail(Errorf("event has no \"{}\"", key));
  auto t = cast::TryDateTime(it->second);
  if (!t) return Fail(Errorf("read \"{}\": {}", key, t.error()));
  return *t;
}

int64_t NanoFraction(const loose::DateTime& t) { return t.instant.Nanosecond(); }

// Offset in seconds east of UTC of the host's local zone at the instant.
int64_t LocalOffset(sys_seconds at) {
  time_t tt = static_cast<time_t>(at.time_since_epoch().count());
  struct tm local{};
  if (localtime_r(&tt, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// ISO 8601 week number of a day.
int IsoWeek(sys_days day) {
  const unsigned iso_wd = weekday(day).iso_encoding();  // Monday 1 .. Sunday 7
  const sys_days thursday = day + days(4 - static_cast<int>(iso_wd));
  const year_month_day t{thursday};
  const sys_days jan1 = sys_days(t.year() / January / 1);
  return static_cast<int>((thursday - jan1).count() / 7) + 1;
}

}  // namespace

Result<int64_t> UTCNanoForEventDetectorType(const loose::Object& event) {
  const std::string detector = event.GetFieldAsString("detector_type");
  const std::string key = detector == "listed_lpr_detected" || detector == "listed_face_detected"
                              ? "detector_listedItem_matched_event_time_utc"
                              : "time_utc";
  auto t = ReadTime(event, key);
  if (!t) return Fail(t.error());
  return NanoFraction(*t);
}

Error EnrichTime(loose::Object& event) {
  auto local = ReadTime(event, "datetime");
  if (!local) return local.error();
  auto utc_nanos = UTCNanoForEventDetectorType(event);
  if (!utc_nanos) return utc_nanos.error();

  const sys_seconds secs = local->instant.ToSysSeconds();
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{secs - day};
  const int y = static_cast<int>(ymd.year());
  const int mon = static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int64_t hour = clock.hours().count();
  const int64_t minute = clock.minutes().count();
  const int64_t second = clock.seconds().count();
  const int64_t nanos = local->instant.Nanosecond();

  auto put = [&](const char* key, loose::Value v) { event.Put(key, std::move(v)); };
  put("weekday", std::string(kWeekdays[weekday(day).c_encoding()]));
  put("week", int64_t{IsoWeek(day)});
  put("year", int64_t{y});
  put("month", int64_t{mon});
  put("year_month", fmt::format("{:04d}-{:02d}", y, mon));
  put("date", fmt::format("{:04d}-{:02d}-{:02d}", y, mon, d));
  put("time", fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", hour, minute, second, nanos / 1000000));
  put("hour", hour);
  put("nanoseconds", nanos);
  put("utc_nanoseconds", *utc_nanos);
  put("utc_offset", LocalOffset(secs));
  put("min_of_day", fmt::format("{:02d}:{:02d}", hour, minute));
  const int64_t second_of_day = hour * 3600 + minute * 60 + second;
  for (int k : {5, 10, 15, 30}) {
    const int64_t m = second_of_day / (k * 60) * k;
    put(fmt::format("min_of_day_x{}", k).c_str(), fmt::format("{:02d}:{:02d}", m / 60, m % 60));
  }
  put("hour_x2", hour - hour % 2);
  put("hour_x4", hour - hour % 4);
  return {};
}

}  // namespace zc::data::event
