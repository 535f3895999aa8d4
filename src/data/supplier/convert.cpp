/*
 * Rewrites events of the nested first schema into flat objects with new key names.
 * ConvertEventsIfNeeded picks a converter by the event's type; the detector and alert converters
 * each test one key to see whether the event already has the new names, and if not they flatten it
 * and run it through tables of Move rows with Apply, common renames first. Date-times go through
 * one rule, Correction, which pulls them into a fixed range, so an unreadable one becomes the
 * lower bound rather than an error. Nothing is kept between calls except tables, keys and bounds
 * built once.
 */
#include "data/supplier/convert.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "common/loosejson/cast.h"
#include "data/event/first_schema.h"

namespace zc::data::supplier {
namespace {

using loose::Object;
using loose::Value;

constexpr std::string_view kLowerBound = "1970-01-01T00:00:00";
constexpr std::string_view kUpperBound = "2105-12-31T23:59:59";

// Parses "YYYY-MM-DDTH[H]:MM:SS[.,fraction]" into seconds since the epoch (fraction ignored).
bool ParseEventDateTime(std::string_view s, int64_t& secs) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Each size test stands before the index it guards, so a text that ends early, such as "2024-0",
  // fails without a read past its end.
  if (!digits(0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(5, 2, mo) || s.size() < 8 || s[7] != '-' ||
      !digits(8, 2, d) || s.size() < 11 || s[10] != 'T') {
    return false;
  }
  size_t at = 11;
  // Two digits are tried before one. For "2024-01-02T7:05:09" the first try stops at the colon and
  // the second takes h = 7. Either way at ends on the colon after the hour.
  if (digits(at, 2, h) && at + 2 < s.size() && s[at + 2] == ':') {
    at += 2;
  } else if (digits(at, 1, h) && at + 1 < s.size() && s[at + 1] == ':') {
    at += 1;
  } else {
    return false;
  }
  if (s[at] != ':' || !digits(at + 1, 2, mi) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, se)) {
    return false;
  }
  // Now just past the seconds. Only a fraction with at least one digit may follow: "07:05:09.5"
  // passes, while "07:05:09." and "07:05:09Z" fail.
  at += 6;
  if (at < s.size()) {
    if (s[at] != '.' && s[at] != ',') return false;
    if (at + 1 == s.size()) return false;
    for (size_t i = at + 1; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
  }
  using namespace std::chrono;
  // ok() rejects days the calendar lacks, such as 30 February, which the digit checks let through.
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  // "1970-01-02T01:00:05" gives 1 * 86400 + 3600 + 5 = 90005. No time zone is applied, and dates
  // before 1970 come out negative.
  secs = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

int64_t BoundSeconds(std::string_view b) {
  int64_t s = 0;
  ParseEventDateTime(b, s);
  return s;
}

bool Has(const Object& o, const std::string& key) {
  auto it = o.Members().find(key);
  return it != o.Members().end() && !it->second.IsNull();
}
Value Take(const Object& o, const std::string& key) {
  auto it = o.Members().find(key);
  return it == o.Members().end() ? Value() : it->second;
}

// A table row: old key to new key, and whether the value is a date-time.
struct Move {
  // Looked up with the prefix given to Apply in front; to is the complete new key and gets no
  // prefix.
  std::string_view from;
  std::string_view to;
  bool datetime = false;
};

// Writes every new key first, in table order, then deletes the old ones.
void Apply(Object& o, std::string_view prefix, const std::vector<Move>& moves) {
  // Old keys are gathered here and removed only after the whole table is written. Each row writes
  // its new key even when the old one is missing: a plain value is then null, and a date-time
  // becomes the lower bound, since CorrectDateTime turns null into it.
  std::vector<std::string> old;
  for (const auto& m : moves) {
    std::string from = std::string(prefix) + std::string(m.from);
    Value v = Take(o, from);
    if (m.datetime) v = CorrectDateTime(v);
    o.Put(std::string(m.to), std::move(v));
    old.push_back(std::move(from));
  }
  for (const auto& k : old) {
    // An old key that is also a new key of this table now holds a fresh value and must stay. The
    // comparison uses the prefixed name: with prefix "event_", the row from severity to severity
    // still removes "event_severity".
    bool is_new = false;
    for (const auto& m : moves) is_new = is_new || m.to == k;
    if (!is_new) o.Remove(k);
  }
}

void Delete(Object& o, std::string_view key) { o.Remove(std::string(key)); }

// The bound a date-time value is corrected to; none when it stays as it is.
std::optional<std::string_view> Correction(const Value& v);

void CorrectInPlace(Value& v) {
  // Null stays null here, unlike in CorrectDateTime, so an event that has the key without a value
  // is not given a 1970 date.
  if (v.IsNull()) return;
  if (auto bound = Correction(v)) v = Value(std::string(*bound));
}

// The member corrected in place, when present and not null.
void CorrectWhenPresent(Object& o, const std::string& key) {
  auto& m = o.Members();
  if (auto it = m.find(key); it != m.end()) CorrectInPlace(it->second);
}

// The same for each of a list of keys in byte order, with one walk over the members from the
// first key on rather than a search for each (most keys are missing from most events).
template <size_t N>
void CorrectEachWhenPresent(Object& o, const std::string& first, const std::array<std::string_view, N>& keys) {
  // The iterator only moves forward, so first must be the smallest key and keys must ascend.
  // Changing a value in place leaves the iterator valid.
  auto& m = o.Members();
  auto it = m.lower_bound(first);
  for (const auto key : keys) {
    while (it != m.end() && std::string_view(it->first) < key) ++it;
    if (it == m.end()) return;
    if (it->first == key) CorrectInPlace(it->second);
  }
}

// The keys every first-schema event carries that the conversion of events of this kind renames.
std::vector<Move> FirstSchemaMoves(event::Renamed renamed) {
  std::vector<Move> out;
  for (const auto& k : event::kFirstSchemaKeys) {
    if (k.renamed == renamed) out.push_back({k.first, k.second, k.datetime});
  }
  return out;
}

void CommonFields(Object& o) {
  static const std::vector<Move> moves = FirstSchemaMoves(event::Renamed::kEveryEvent);
  Apply(o, "", moves);
}

// The names do not change; what Apply takes off is the prefix, as in
// "event_detector_oneLine_rectangle_h" to "rectangle_h".
const std::vector<Move> kRectangle = {{"rectangle_h", "rectangle_h"},
                                      {"rectangle_index", "rectangle_index"},
                                      {"rectangle_w", "rectangle_w"},
                                      {"rectangle_x", "rectangle_x"},
                                      {"rectangle_y", "rectangle_y"}};

void ApplyWithRectangle(Object& o, const std::string& prefix, const std::vector<Move>& first) {
  Apply(o, prefix, first);
  Apply(o, prefix, kRectangle);
}

// Renames the fields specific to one detector type. It needs the flattened object, as the old keys
// carry their path in the name. A type without a branch keeps its flattened keys.
void DetectorKind(Object& o, const std::string& type) {
  const std::string p = "event_detector_";
  if (type == "faceAppeared") {
    ApplyWithRectangle(o, p + "faceAppeared_",
                       {{"age", "detector_face_age"},
                        {"gender2", "detector_face_gender"},
                        {"phase", "phase"},
                        {"quality", "recognition_quality"}});
    Apply(o, p + "faceAppeared_",
          {{"time__begin_datetime", "detector_face_time_begin", true},
           {"time__begin_utc", "detector_face_time_begin_utc", true}});
  } else if (type == "People") {
    Apply(o, p + "People_", {{"state", "detector_people_state"}, {"phase", "phase"}});
  } else if (type == "QueueDetected" || type == "QueueLength") {
    Apply(o, p + type + "_", {{"phase", "phase"}, {"queue__max", "detector_queue_max"}, {"queue__min", "detector_queue_min"}});
  } else if (type == "plateRecognized" || type == "VehicleRecognized") {
    // Both types read their fields under the plateRecognized_ prefix, while QueueDetected and
    // QueueLength above each use their own.
    const std::string q = p + "plateRecognized_";
    Apply(o, q,
          {{"country", "detector_lpr_country"},
           {"direction", "detector_vehicle_direction"},
           {"phase", "phase"},
           {"plate__full", "detector_lpr_plate"},
           {"plate__rectangle_h", "rectangle_h"},
           {"plate__rectangle_index", "rectangle_index"},
           {"plate__rectangle_w", "rectangle_w"},
           {"plate__rectangle_x", "rectangle_x"},
           {"plate__rectangle_y", "rectangle_y"},
           {"quality", "recognition_quality"},
           {"time__begin_datetime", "detector_lpr_begin_datetime", true},
           {"time__begin_utc", "detector_lpr_begin_utc", true},
           {"time__best_datetime", "detector_lpr_best_datetime", true},
           {"time__best_utc", "detector_lpr_best_utc", true},
           {"time__end_datetime", "detector_lpr_end_datetime", true},
           {"time__end_utc", "detector_lpr_end_utc", true}});
    Delete(o, q + "version");
  } else if (type == "listed_lpr_detected" || type == "listed_face_detected") {
    const std::string q = p + (type == "listed_lpr_detected" ? "listed__lpr__detected_" : "listed__face__detected_");
    Apply(o, q,
          {{"list__id", "detector_listedItem_list_id"},
           {"listed__item__id", "detector_listedItem_item_id"},
           {"matched__event__id", "detector_listedItem_matched_event_id"},
           {"matched__event__time_datetime", "detector_listedItem_matched_event_time_datetime", true},
           {"matched__event__time_utc", "detector_listedItem_matched_event_time_utc", true},
           {"phase", "phase"}});
    // The list fields are common to both types, but a plate's rectangle lies under plate__ and a
    // face's directly under the prefix, so kRectangle fits only the face.
    if (type == "listed_lpr_detected") {
      Apply(o, q,
            {{"plate", "detector_lpr_plate"},
             {"plate__rectangle_h", "rectangle_h"},
             {"plate__rectangle_index", "rectangle_index"},
             {"plate__rectangle_w", "rectangle_w"},
             {"plate__rectangle_x", "rectangle_x"},
             {"plate__rectangle_y", "rectangle_y"}});
    } else {
      Apply(o, q, kRectangle);
      Apply(o, q, {{"score", "detector_listedFace_score"}});
    }
  } else if (type == "oneLine") {
    ApplyWithRectangle(o, p + "oneLine_", {{"multi__phase__id", "multi_phase_id"}, {"phase", "phase"}});
  } else if (type == "EvasionDetected" || type == "NoHeadSegment" || type == "NoBodySegment" ||
             type == "NoHipsSegment" || type == "NoHandSegment" || type == "NoFootSegment" ||
             type == "NoOtherSegment") {
    ApplyWithRectangle(o, p + type + "_", {{"phase", "phase"}});
  } else if (type == "lotsObjects") {
    Apply(o, p + "lotsObjects_", {{"phase", "phase"}, {"object_count", "object_count"}});
  } else if (type == "peopleDistance" || type == "bodyTemperature") {
    Apply(o, p + type + "_", {{"phase", "phase"}});
  }
}

Object ConvertDetector(Object o) {
  auto& m = o.Members();
  // Done ahead of the test for the new form, so both forms get joined text. An element that cannot
  // be read as text adds an empty part but keeps its separator: a, unreadable, b becomes "a||b".
  // An empty list becomes empty text.
  if (auto it = m.find("detectors_group"); it != m.end()) {
    if (auto list = it->second.As<std::shared_ptr<loose::List>>()) {
      std::string joined;
      for (size_t i = 0; i < (*list)->size(); ++i) {
        if (i) joined += "|";
        auto s = zc::cast::TryString((**list)[i]);
        joined += s ? *s : std::string();
      }
      it->second = Value(joined);
    }
  }
  static const std::string kDetectorType = "detector_type", kListID = "detector_listedItem_list_id",
                           kLprDirection = "detector_lpr_direction";
  std::string type;
  // A non-empty detector_type marks an event that already has the new keys: it is corrected key by
  // key and returned without flattening.
  if (!ReadTextInto(o, kDetectorType, type).empty()) {
    // Moved by hand rather than with Apply, which would write a null direction when the old key is
    // missing.
    if (Has(o, kLprDirection)) {
      o.Put("detector_vehicle_direction", Take(o, "detector_lpr_direction"));
      o.Remove("detector_lpr_direction");
    }
    static constexpr std::array<std::string_view, 11> kDateTimes = {
        "datetime",
        "detector_face_time_begin",
        "detector_face_time_begin_utc",
        "detector_listedItem_matched_event_time_datetime",
        "detector_listedItem_matched_event_time_utc",
        "detector_lpr_begin_datetime",
        "detector_lpr_begin_utc",
        "detector_lpr_best_datetime",
        "detector_lpr_best_utc",
        "detector_lpr_end_datetime",
        "detector_lpr_end_utc"};
    // The walk in CorrectEachWhenPresent can step past a key listed out of order and leave that
    // date-time uncorrected; this stops the build instead.
    static_assert(std::ranges::is_sorted(kDateTimes));
    static const std::string kFirstDateTime(kDateTimes.front());
    CorrectEachWhenPresent(o, kFirstDateTime, kDateTimes);
    // A copy, not a move: the generic key stays beside the one for plates or faces. Other types
    // get neither.
    if (Has(o, kListID)) {
      if (type == "listed_lpr_detected") o.Put("detector_listedLpr_list_id", Take(o, "detector_listedItem_list_id"));
      if (type == "listed_face_detected") o.Put("detector_listedFace_list_id", Take(o, "detector_listedItem_list_id"));
    }
    static constexpr std::array<std::string_view, 4> kBookmarkDateTimes = {
        "bookmark_range_time_begin", "bookmark_range_time_end", "bookmark_time_datetime", "bookmark_time_utc"};
    static_assert(std::ranges::is_sorted(kBookmarkDateTimes));
    static const std::string kFirstBookmarkDateTime(kBookmarkDateTimes.front());
    CorrectEachWhenPresent(o, kFirstBookmarkDateTime, kBookmarkDateTimes);
    return o;
  }
  // From here the event is taken as first schema. Flattening comes before the renames because the
  // tables name nested fields by joined paths such as "event_detector_People_state".
  Object flat = o.Flatten("_");
  CommonFields(flat);
  static const std::vector<Move> detector_moves = FirstSchemaMoves(event::Renamed::kDetectorEvents);
  Apply(flat, "", detector_moves);
  Delete(flat, "event_detector_type_name");
  DetectorKind(flat, ReadText(flat, "detector_type"));
  return flat;
}

Object ConvertAlert(Object o, bool state) {
  // A filled server_id marks the new form, which is returned as it is, with no date-time
  // correction.
  if (!ReadText(o, "server_id").empty()) return o;
  Object flat = o.Flatten("_");
  CommonFields(flat);
  Apply(flat, "", {{"source_archive_id", "archive_id"}, {"source_archive_name", "archive_name"}});
  if (!state) {
    Apply(flat, "",
          {{"event_initiator", "initiator"},
           {"event_initiator__type", "initiator_type"},
           {"event_reason__mask", "reason_mask"},
           {"event_detector__event_id", "detector_event_id"},
           {"event_detector__event_type", "detector_event_type"},
           {"event_macro__event_id", "macro_event_id"}});
    return flat;
  }
  // The prefix applies to the old names only. A state without a bookmark still gets the bookmark
  // keys of this table: nulls, and "1970-01-01T00:00:00" for the four date-times.
  Apply(flat, "event_",
        {{"severity", "severity"},
         {"reviewer", "reviewer"},
         {"reviewer__type", "reviewer_type"},
         {"state", "state"},
         {"alert__id", "alert_id"},
         {"bookmark_id", "bookmark_id"},
         {"bookmark_message", "bookmark_message"},
         {"bookmark_time_utc", "bookmark_time_utc", true},
         {"bookmark_time_datetime", "bookmark_time_datetime", true},
         {"bookmark_source_server_id", "bookmark_server_id"},
         {"bookmark_source_server_name", "bookmark_server_name"},
         {"bookmark_source_video_id", "bookmark_camera_id"},
         {"bookmark_source_video_name", "bookmark_camera_name"},
         {"bookmark_source_archive_id", "bookmark_archive_id"},
         {"bookmark_source_archive_name", "bookmark_archive_name"},
         {"bookmark_is__protected", "bookmark_is_protected"},
         {"bookmark_alert__id", "bookmark_alert_id"},
         {"bookmark_group__id", "bookmark_group_id"},
         {"bookmark_user", "bookmark_user"},
         {"bookmark_boundary_x", "bookmark_boundary_x"},
         {"bookmark_boundary_y", "bookmark_boundary_y"},
         {"bookmark_boundary_w", "bookmark_boundary_w"},
         {"bookmark_boundary_h", "bookmark_boundary_h"},
         {"bookmark_boundary_index", "bookmark_boundary_index"},
         {"bookmark_range_time__begin", "bookmark_range_time_begin", true},
         {"bookmark_range_time__end", "bookmark_range_time_end", true},
         {"bookmark_geometry_id", "bookmark_geometry_id"},
         {"bookmark_geometry_alpha", "bookmark_geometry_alpha"},
         {"bookmark_geometry_type", "bookmark_geometry_type"},
         {"bookmark_geometry_value_ellipse_center_x", "bookmark_geometry_ellipse_center_x"},
         {"bookmark_geometry_value_ellipse_center_y", "bookmark_geometry_ellipse_center_y"},
         {"bookmark_geometry_value_ellipse_xr", "bookmark_geometry_ellipse_xr"},
         {"bookmark_geometry_value_ellipse_yr", "bookmark_geometry_ellipse_yr"},
         {"bookmark_geometry_value_point_x", "bookmark_geometry_point_x"},
         {"bookmark_geometry_value_point_y", "bookmark_geometry_point_y"},
         {"bookmark_geometry_value_rectangle_x", "bookmark_geometry_rectangle_x"},
         {"bookmark_geometry_value_rectangle_y", "bookmark_geometry_rectangle_y"},
         {"bookmark_geometry_value_rectangle_w", "bookmark_geometry_rectangle_w"},
         {"bookmark_geometry_value_rectangle_h", "bookmark_geometry_rectangle_h"},
         {"bookmark_geometry_value_rectangle_index", "bookmark_geometry_rectangle_index"}});
  return flat;
}

}  // namespace

// Checks form and calendar only, not the bounds: "1900-01-01T00:00:00" passes here, yet
// CorrectDateTime moves it to 1970.
bool IsEventDateTime(std::string_view text) {
  int64_t secs = 0;
  return ParseEventDateTime(text, secs);
}

std::string ReadText(const loose::Object& o, const std::string& key) {
  std::string out;
  ReadTextInto(o, key, out);
  return out;
}

// Returns out itself, left empty when the key is missing or its value cannot be turned into text.
// A caller can pass one string again and again to reuse its storage; key must not be that same
// string, as out is cleared before the lookup.
const std::string& ReadTextInto(const loose::Object& o, const std::string& key, std::string& out) {
  out.clear();
  auto it = o.Members().find(key);
  if (it == o.Members().end()) return out;
  if (const auto* text = it->second.As<std::string>()) {
    out.assign(*text);
    return out;
  }
  auto s = zc::cast::TryString(it->second);
  if (s) out = std::move(*s);
  return out;
}

namespace {

// Gives the lower bound for whatever is not a date-time in the accepted form, null and numbers
// included, and for times before 1970; the upper bound for times past it; nothing for a value in
// range. So "2024-01-02 07:05:09", with a space for the T, becomes "1970-01-01T00:00:00", and
// "2200-01-01T00:00:00" becomes "2105-12-31T23:59:59". The view points at a constant, so it
// outlives v.
std::optional<std::string_view> Correction(const Value& v) {
  static const int64_t kLower = BoundSeconds(kLowerBound);
  static const int64_t kUpper = BoundSeconds(kUpperBound);
  if (auto s = v.As<std::string>()) {
    int64_t secs = 0;
    if (ParseEventDateTime(*s, secs) && secs >= kLower) {
      if (secs > kUpper) return kUpperBound;
      return std::nullopt;
    }
  }
  return kLowerBound;
}

}  // namespace

loose::Value CorrectDateTime(const loose::Value& v) {
  auto bound = Correction(v);
  return bound ? Value(std::string(*bound)) : v;
}

std::vector<loose::Object> ConvertEventsIfNeeded(std::vector<loose::Object> events) {
  static const std::string kLogisticsFinish = "logistics_finish_datetime";
  std::string type;
  for (auto& e : events) {
    ReadTextInto(e, "type", type);
    if (type == "alert") {
      e = ConvertAlert(e, false);
    } else if (type == "audit") {
      e.Put("source", Value("vms"));
    } else if (type == "detector") {
      e = ConvertDetector(e);
    } else if (type == "alert_state") {
      e = ConvertAlert(e, true);
    }
    // Runs for every event after its conversion, whatever the type; a missing or null value stays
    // as it is.
    CorrectWhenPresent(e, kLogisticsFinish);
  }
  return events;
}

}  // namespace zc::data::supplier
