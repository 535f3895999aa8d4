// Pushed events brought to the second event schema: second-schema events corrected in place,
// first-schema events flattened and renamed, date-times kept inside the stored range.
#include "data/supplier/convert.h"

#include <algorithm>
#include <ranges>

#include <gtest/gtest.h>

#include "data/schema/migrator.h"
#include "data/supplier/service.h"

namespace zc::data::supplier {
namespace {

// The text must hold a JSON object at its top level, because the parsed value is read as a map.
loose::Object Parse(std::string_view json) {
  auto v = loose::ParseJSON(json);
  EXPECT_TRUE(v) << json;
  return loose::Object(*v->As<std::shared_ptr<loose::PlainMap>>());
}

// Members come out in byte order of their keys, whatever order they were put in, so the wanted
// texts below are sorted.
std::string JSON(const loose::Object& o) { return *o.JSON(); }

// Converts a batch of one and takes its only result, which relies on the conversion giving back
// one event for each event put in.
loose::Object One(std::string_view json) { return ConvertEventsIfNeeded({Parse(json)}).front(); }

// Text that can be read and lies in range comes back unchanged, including a fraction after a dot
// or comma and a one-digit hour. A later date becomes the upper bound, 2105-12-31T23:59:59. An
// earlier date, a zone suffix, a space instead of the T, a one-digit month, 30 February, a number
// and a null all become 1970-01-01T00:00:00.
TEST(SecondSchema, DateTimesAreKeptInsideTheStoredRange) {
  struct Case {
    loose::Value in;
    std::string out;
  } cases[] = {
      {loose::Value("2001-02-03T04:05:06.789"), "2001-02-03T04:05:06.789"},
      {loose::Value("2001-02-03T4:05:06"), "2001-02-03T4:05:06"},
      {loose::Value("2001-02-03T04:05:06,5"), "2001-02-03T04:05:06,5"},
      {loose::Value("2150-01-01T00:00:00"), "2105-12-31T23:59:59"},
      {loose::Value("2105-12-31T23:59:59"), "2105-12-31T23:59:59"},
      {loose::Value("1970-01-01T00:00:00"), "1970-01-01T00:00:00"},
      {loose::Value("1969-12-31T23:59:59"), "1970-01-01T00:00:00"},
      {loose::Value("2001-02-03T04:05:06Z"), "1970-01-01T00:00:00"},
      {loose::Value("2001-02-03 04:05:06"), "1970-01-01T00:00:00"},
      {loose::Value("2001-2-03T04:05:06"), "1970-01-01T00:00:00"},
      {loose::Value("2001-02-30T04:05:06"), "1970-01-01T00:00:00"},
      {loose::Value(12.0), "1970-01-01T00:00:00"},
      {loose::Value(), "1970-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    auto out = CorrectDateTime(c.in);
    // The next line dereferences this pointer, so a result that is not text has to end the test
    // here.
    ASSERT_TRUE(out.As<std::string>()) << c.out;
    EXPECT_EQ(*out.As<std::string>(), c.out);
  }
}

TEST(SecondSchema, DetectorEventsAreCorrectedInPlace) {
  // The three corrections differ in what they leave behind. The list id is copied, so both the
  // listedItem and the listedFace key are present afterwards. The direction is renamed and its old
  // key goes. The group list is joined with a bar, so ["a","b","c"] becomes "a|b|c".
  auto e = One(R"({"type":"detector","detector_type":"listed_face_detected","datetime":"2150-01-01T00:00:00",)"
               R"("detectors_group":["a","b","c"],"detector_listedItem_list_id":"L1","detector_lpr_direction":"in",)"
               R"("bookmark_time_utc":"bad","logistics_finish_datetime":"1960-01-01T00:00:00"})");
  EXPECT_EQ(JSON(e),
            R"({"bookmark_time_utc":"1970-01-01T00:00:00","datetime":"2105-12-31T23:59:59","detector_listedFace_list_id":"L1",)"
            R"("detector_listedItem_list_id":"L1","detector_type":"listed_face_detected","detector_vehicle_direction":"in",)"
            R"("detectors_group":"a|b|c","logistics_finish_datetime":"1970-01-01T00:00:00","type":"detector"})");
  // A null direction is not renamed and stays under its old key, while an empty group list still
  // becomes text, the empty one.
  auto kept = One(R"({"type":"detector","detector_type":"x","detector_lpr_direction":null,"detectors_group":[]})");
  EXPECT_EQ(JSON(kept), R"({"detector_lpr_direction":null,"detector_type":"x","detectors_group":"","type":"detector"})");
  // An alert with its server id is not touched, whatever its date-times; an audit event is marked
  // as coming from the VMS.
  auto alert = One(R"({"type":"alert","server_id":"s","datetime":"1900-01-01T00:00:00"})");
  EXPECT_EQ(JSON(alert), R"({"datetime":"1900-01-01T00:00:00","server_id":"s","type":"alert"})");
  // The source the event came with is overwritten, not just filled in when missing: "cloud"
  // becomes "vms".
  EXPECT_EQ(JSON(One(R"({"type":"audit","source":"cloud"})")), R"({"source":"vms","type":"audit"})");
}

// Each date-time a detector event may carry is bounded, with any other member between them left
// alone (the corrections find their keys in one walk over the members).
TEST(SecondSchema, EveryDateTimeOfADetectorEventIsBounded) {
  // The position in this array decides both the value a key gets and the shapes it appears in, so
  // reordering it changes which key is tested against which bound.
  const char* date_times[] = {"datetime",
                              "detector_face_time_begin",
                              "detector_face_time_begin_utc",
                              "detector_lpr_begin_datetime",
                              "detector_lpr_begin_utc",
                              "detector_lpr_best_datetime",
                              "detector_lpr_best_utc",
                              "detector_lpr_end_datetime",
                              "detector_lpr_end_utc",
                              "detector_listedItem_matched_event_time_datetime",
                              "detector_listedItem_matched_event_time_utc",
                              "bookmark_time_utc",
                              "bookmark_time_datetime",
                              "bookmark_range_time_begin",
                              "bookmark_range_time_end",
                              "logistics_finish_datetime"};
  // These names sort before, between and after the date-time keys, and some are near misses:
  // bookmark_time is a prefix of bookmark_time_utc, and datetime_x extends datetime. A walk that
  // matched by prefix or lost its place would change one of them.
  const char* others[] = {"a", "bookmark_id", "bookmark_time", "datetime_x", "detector_face_age", "detector_lpr_c",
                          "detector_lpr_plate", "detector_m", "detector_type_x", "detectorz", "z"};
  for (int shape = 0; shape < 3; ++shape) {  // all present; every other one; each alone
    // Shapes 0 and 1 need one pass each. Shape 2 takes one pass for each of the 16 date-time keys,
    // which makes 18 events in all.
    for (size_t only = 0; only < (shape == 2 ? std::size(date_times) : 1); ++only) {
      loose::Object e;
      e.Put("type", loose::Value("detector"));
      e.Put("detector_type", loose::Value("x"));
      // The value lies beyond the upper bound, so a neighbour wrongly taken for a date-time would
      // show up as 2105.
      for (const char* k : others) e.Put(k, loose::Value("2150-01-01T00:00:00"));
      std::vector<std::string> set;
      for (size_t i = 0; i < std::size(date_times); ++i) {
        // Shape 1 keeps the even positions, 8 of the 16 keys; shape 2 keeps just the key at
        // position only.
        if ((shape == 1 && i % 2 == 1) || (shape == 2 && i != only)) continue;
        // Positions 0, 3, 6, 9, 12 and 15 get a date past the upper bound and the others get
        // unreadable text, so both bounds are exercised in one event.
        e.Put(date_times[i], loose::Value(i % 3 == 0 ? "2150-01-01T00:00:00" : "bad"));
        set.emplace_back(date_times[i]);
      }
      auto out = ConvertEventsIfNeeded({e}).front();
      for (size_t i = 0; i < std::size(date_times); ++i) {
        // Presence is looked up in the list of keys really put in, so the shape rules are not
        // repeated here.
        const bool present = std::find(set.begin(), set.end(), date_times[i]) != set.end();
        SCOPED_TRACE(std::string(date_times[i]) + " shape " + std::to_string(shape));
        if (!present) {
          // A second-schema event gains no date-time it did not carry, unlike a first-schema one,
          // where a missing date-time is filled with the lower bound.
          EXPECT_EQ(out.Members().count(date_times[i]), 0u);
        } else {
          EXPECT_EQ(ReadText(out, date_times[i]), i % 3 == 0 ? "2105-12-31T23:59:59" : "1970-01-01T00:00:00");
        }
      }
      for (const char* k : others) EXPECT_EQ(ReadText(out, k), "2150-01-01T00:00:00") << k;
    }
  }
  // A null date-time stays null.
  auto kept = One(R"({"type":"detector","detector_type":"x","detector_lpr_best_utc":null,"bookmark_time_utc":null})");
  // CorrectDateTime itself turns a null into the lower bound, so the conversion has to leave null
  // members out of that call.
  EXPECT_EQ(JSON(kept), R"({"bookmark_time_utc":null,"detector_lpr_best_utc":null,"detector_type":"x","type":"detector"})");
}

// Nested members are joined into one key with underscores and then renamed: source.server.id is
// first source_server_id and ends as server_id.
TEST(FirstSchema, EventsAreFlattenedAndRenamed) {
  // The plate's begin time is past the upper bound and its end time is missing, so one event shows
  // both the clipping and the filling in. The hosts/ prefix of the camera id survives this
  // conversion.
  auto plate = One(R"({"type":"detector","source":{"server":{"id":"S1","name":"srv"},"video":{"id":"hosts/V1"},)"
                   R"("detector":{"id":"D1","name":"det"}},"time":{"datetime":"2024-05-10T15:00:00","hour_x2":7,)"
                   R"("utc":"2024-05-10T12:00:00"},"event":{"detector":{"type":{"id":"VehicleRecognized","name":"x"},)"
                   R"("plateRecognized":{"plate_full":"A123","time_begin":{"datetime":"2200-01-01T00:00:00"},)"
                   R"("version":3}}}})");
  struct Want {
    const char* key;
    const char* value;
  } wants[] = {
      {"server_id", "S1"},
      {"server_name", "srv"},
      {"camera_id", "hosts/V1"},
      {"detector_id", "D1"},
      {"detector_name", "det"},
      {"detector_type", "VehicleRecognized"},
      {"datetime", "2024-05-10T15:00:00"},
      {"hour_x2", "7"},
      {"time_utc", "2024-05-10T12:00:00"},
      {"detector_lpr_plate", "A123"},
      {"detector_lpr_begin_datetime", "2105-12-31T23:59:59"},
      {"detector_lpr_end_utc", "1970-01-01T00:00:00"},
  };
  // ReadText gives numbers as text too, which is why hour_x2, a 7 in the event, is compared with
  // "7".
  for (const auto& w : wants) EXPECT_EQ(ReadText(plate, w.key), w.value) << w.key << " in " << JSON(plate);
  // Keys moved from a missing source are written as null; nothing of the first schema is left.
  ASSERT_EQ(plate.Members().count("camera_name"), 1u);
  // The key must exist and hold null; at() would throw on an absent key, hence the fatal count
  // check before it.
  EXPECT_TRUE(plate.Members().at("camera_name").IsNull());
  // The prefix is time_d and not time_, because time_utc is also a valid name in the second schema
  // and has to remain.
  for (const auto& [k, v] : plate.Members()) {
    EXPECT_FALSE(k.starts_with("source_") || k.starts_with("event_") || k.starts_with("time_d")) << k;
  }

  auto alert = One(R"({"type":"alert","source":{"server":{"id":"S"},"video":{"id":"V"},"archive":{"id":"A"}},)"
                   R"("event":{"initiator":"u","reason_mask":4}})");
  auto m = alert.Members();
  EXPECT_EQ(ReadText(alert, "server_id"), "S");
  EXPECT_EQ(ReadText(alert, "camera_id"), "V");
  EXPECT_EQ(ReadText(alert, "archive_id"), "A");
  EXPECT_EQ(ReadText(alert, "initiator"), "u");
  EXPECT_EQ(ReadText(alert, "reason_mask"), "4");
  // The event carries no time at all, yet the converted alert has a datetime, set to the lower
  // bound.
  EXPECT_EQ(ReadText(alert, "datetime"), "1970-01-01T00:00:00");
  for (const auto& [k, v] : m) EXPECT_FALSE(k.starts_with("source_") || k.starts_with("event_")) << k;

  // The bookmark range loses its event prefix. The begin given is kept, and the missing end
  // becomes the lower bound.
  auto state = One(R"({"type":"alert_state","event":{"state":"closed","bookmark":{"range":{"time_begin":"2001-01-01T00:00:00"}}}})");
  EXPECT_EQ(ReadText(state, "state"), "closed");
  EXPECT_EQ(ReadText(state, "bookmark_range_time_begin"), "2001-01-01T00:00:00");
  EXPECT_EQ(ReadText(state, "bookmark_range_time_end"), "1970-01-01T00:00:00");
}

// The keys every first-schema event carries: the intake renames some in every converted event,
// some in detector events only, and keeps the rest; the events-schema migration copies them all,
// in this order.
TEST(FirstSchema, TheSharedKeysAsTheIntakeAndTheMigrationUseThem) {
  // The pairs are in byte order of the first-schema name, so x5 follows x30. A double underscore
  // in an old name mostly stands for a single one in the new name, as in time_hour__x2 and
  // hour_x2, while domain__id and team__id keep theirs.
  std::string copied;
  for (const auto& [from, to] : schema::SharedMoveColumns()) copied += from + ">" + to + " ";
  EXPECT_EQ(copied,
            "domain__id>domain__id event_detector_type_id>detector_type id>id "
            "source_detector_id>detector_id source_detector_name>detector_name "
            "source_server_id>server_id source_server_name>server_name "
            "source_video_id>camera_id source_video_name>camera_name team__id>team__id "
            "time_date>date time_datetime>datetime time_hour>hour time_hour__x2>hour_x2 "
            "time_hour__x4>hour_x4 time_min__of__day>min_of_day "
            "time_min__of__day__x10>min_of_day_x10 time_min__of__day__x15>min_of_day_x15 "
            "time_min__of__day__x30>min_of_day_x30 time_min__of__day__x5>min_of_day_x5 "
            "time_month>month time_nano>nanoseconds time_time>time time_utc>time_utc "
            "time_utc__nano>utc_nanoseconds time_weekday>weekday time_year>year type>type "
            "version>version ");

  // The two types differ in three keys. An alert keeps source_detector_id, source_detector_name
  // and event_detector_type_id as they are, and a detector event has them renamed to detector_id,
  // detector_name and detector_type.
  struct Case {
    const char* type;
    std::string converted;  // members that are not null
  } cases[] = {
      {"alert",
       R"({"camera_id":"source_video_id","camera_name":"source_video_name","date":"time_date",)"
       R"("datetime":"2105-12-31T23:59:59","domain__id":"domain__id",)"
       R"("event_detector_type_id":"event_detector_type_id","hour":"time_hour",)"
       R"("hour_x2":"time_hour__x2","hour_x4":"time_hour__x4","id":"id",)"
       R"("min_of_day":"time_min__of__day","min_of_day_x10":"time_min__of__day__x10",)"
       R"("min_of_day_x15":"time_min__of__day__x15","min_of_day_x30":"time_min__of__day__x30",)"
       R"("min_of_day_x5":"time_min__of__day__x5","month":"time_month","nanoseconds":"time_nano",)"
       R"("server_id":"source_server_id","server_name":"source_server_name",)"
       R"("source_detector_id":"source_detector_id",)"
       R"("source_detector_name":"source_detector_name","team__id":"team__id","time":"time_time",)"
       R"("time_utc":"time_utc","type":"alert","utc_nanoseconds":"time_utc__nano",)"
       R"("version":"version","weekday":"time_weekday","year":"time_year"})"},
      {"detector",
       R"({"camera_id":"source_video_id","camera_name":"source_video_name","date":"time_date",)"
       R"("datetime":"2105-12-31T23:59:59","detector_id":"source_detector_id",)"
       R"("detector_name":"source_detector_name","detector_type":"event_detector_type_id",)"
       R"("domain__id":"domain__id","hour":"time_hour","hour_x2":"time_hour__x2",)"
       R"("hour_x4":"time_hour__x4","id":"id","min_of_day":"time_min__of__day",)"
       R"("min_of_day_x10":"time_min__of__day__x10","min_of_day_x15":"time_min__of__day__x15",)"
       R"("min_of_day_x30":"time_min__of__day__x30","min_of_day_x5":"time_min__of__day__x5",)"
       R"("month":"time_month","nanoseconds":"time_nano","server_id":"source_server_id",)"
       R"("server_name":"source_server_name","team__id":"team__id","time":"time_time",)"
       R"("time_utc":"time_utc","type":"detector","utc_nanoseconds":"time_utc__nano",)"
       R"("version":"version","weekday":"time_weekday","year":"time_year"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    loose::Object flat;
    // Every first-schema key (the pairs above), each holding its own name.
    for (const auto& k : schema::SharedMoveColumns() | std::views::keys) flat.Put(k, loose::Value(k));
    // This has to follow the loop, which has just stored the word "type" under this key; the
    // conversion picks its renames by the event's type.
    flat.Put("type", loose::Value(c.type));
    flat.Put("time_datetime", loose::Value("2150-01-01T00:00:00"));  // corrected on the way
    // Nested() builds the nested form from the flat keys, so the event goes through flattening as
    // a pushed one does.
    auto out = ConvertEventsIfNeeded({flat.Nested()}).front();
    // The conversion writes null for renamed keys whose source is missing, such as macro_event_id
    // in an alert. Dropping them leaves just the members that had a source.
    EXPECT_EQ(JSON(out.OmitEmpty()), c.converted);
  }
}

// The prefix is an optional single sign, at least one digit and a dot, and the number must fit a
// signed 64-bit integer: 9223372036854775807 is dropped, one more is kept. Only the first number
// goes, so "1.2.3" gives "2.3", and "3." leaves an empty name. A leading space, a second sign or a
// letter before the dot keeps the name whole.
TEST(CameraNames, DisplayFormDropsALeadingNumberThatFitsSixtyFourBits) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"3.Entrance", "Entrance"},
      {"Entrance", "Entrance"},
      {"1.2.3", "2.3"},
      {"3.", ""},
      {"+3.Gate", "Gate"},
      {"-3.Gate", "Gate"},
      {"007.Gate", "Gate"},
      {"3a.Gate", "3a.Gate"},
      {".Gate", ".Gate"},
      {"+.Gate", "+.Gate"},
      {"+-1.Gate", "+-1.Gate"},
      {" 3.Gate", " 3.Gate"},
      {"9223372036854775807.Max", "Max"},
      {"-9223372036854775808.Min", "Min"},
      {"9223372036854775808.Beyond", "9223372036854775808.Beyond"},
      {"-9223372036854775809.Beyond", "-9223372036854775809.Beyond"},
      {"12345678901234567890.Long", "12345678901234567890.Long"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayCameraName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zc::data::supplier
