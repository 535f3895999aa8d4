// Calendar columns of an event: weekday, ISO week, month, hour, minute-of-day slots and the
// fractions of a second, computed from the event's local "datetime" and its UTC time.
#pragma once

#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::data::event {

// Writes "weekday", "week", "year", "month", "year_month", "date", "time", "hour", "nanoseconds",
// "utc_nanoseconds", "utc_offset", "min_of_day", "min_of_day_x5", "min_of_day_x10",
// "min_of_day_x15", "min_of_day_x30", "hour_x2" and "hour_x4" into the event, replacing what they
// held. "datetime" and the UTC time ("time_utc", or "detector_listedItem_matched_event_time_utc"
// for listed LPR and face detections) must be texts "2006-01-02T15:04:05[.frac]"; when either is
// missing or unreadable the event is left unchanged and the error is returned.
Error EnrichTime(loose::Object& event);

// The nanosecond fraction of the event's UTC time.
Result<int64_t> UTCNanoForEventDetectorType(const loose::Object& event);

}  // namespace zc::data::event
