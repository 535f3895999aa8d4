// The keys that every event of the first schema carries (flattened with "_"), beside their names
// in the second schema. The intake renames them in the pushed events it converts; the
// events-schema migration copies the columns of stored first-schema detector rows with them.
#pragma once

#include <string_view>

namespace zc::data::event {

// Where the intake renames a key.
enum class Renamed {
  kEveryEvent,      // in every converted alert and detector event
  kDetectorEvents,  // in converted detector events only
  kNever,           // the key keeps its name (the migration copies it all the same)
};

struct FirstSchemaKey {
  std::string_view first;
  std::string_view second;
  Renamed renamed;
  bool datetime = false;  // a date-time that the intake keeps inside the stored range
};

// In key order, the order of the migration's column lists.
inline constexpr FirstSchemaKey kFirstSchemaKeys[] = {
    {"domain__id", "domain__id", Renamed::kNever},
    {"event_detector_type_id", "detector_type", Renamed::kDetectorEvents},
    {"id", "id", Renamed::kNever},
    {"source_detector_id", "detector_id", Renamed::kDetectorEvents},
    {"source_detector_name", "detector_name", Renamed::kDetectorEvents},
    {"source_server_id", "server_id", Renamed::kEveryEvent},
    {"source_server_name", "server_name", Renamed::kEveryEvent},
    {"source_video_id", "camera_id", Renamed::kEveryEvent},
    {"source_video_name", "camera_name", Renamed::kEveryEvent},
    {"team__id", "team__id", Renamed::kNever},
    {"time_date", "date", Renamed::kEveryEvent},
    {"time_datetime", "datetime", Renamed::kEveryEvent, true},
    {"time_hour", "hour", Renamed::kEveryEvent},
    {"time_hour__x2", "hour_x2", Renamed::kEveryEvent},
    {"time_hour__x4", "hour_x4", Renamed::kEveryEvent},
    {"time_min__of__day", "min_of_day", Renamed::kEveryEvent},
    {"time_min__of__day__x10", "min_of_day_x10", Renamed::kEveryEvent},
    {"time_min__of__day__x15", "min_of_day_x15", Renamed::kEveryEvent},
    {"time_min__of__day__x30", "min_of_day_x30", Renamed::kEveryEvent},
    {"time_min__of__day__x5", "min_of_day_x5", Renamed::kEveryEvent},
    {"time_month", "month", Renamed::kEveryEvent},
    {"time_nano", "nanoseconds", Renamed::kEveryEvent},
    {"time_time", "time", Renamed::kEveryEvent},
    {"time_utc", "time_utc", Renamed::kNever},
    {"time_utc__nano", "utc_nanoseconds", Renamed::kEveryEvent},
    {"time_weekday", "weekday", Renamed::kEveryEvent},
    {"time_year", "year", Renamed::kEveryEvent},
    {"type", "type", Renamed::kNever},
    {"version", "version", Renamed::kNever},
};

}  // namespace zc::data::event
