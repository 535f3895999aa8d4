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
};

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

}  // namespace zc::data::engine
