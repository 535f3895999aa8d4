// The event-schema migration list as data. Column lists are "name Type[ NOT NULL]" lines, one
// column a line; a column is nullable unless marked NOT NULL.
#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "data/event/first_schema.h"
#include "data/schema/migrator.h"
#include "data/storage/storage.h"

namespace zc::data::schema {
namespace {

// First event schema: one column per flattened path of the nested event.
constexpr std::string_view kEventsBase = R"(
type String NOT NULL
detector_type String NOT NULL
time_utc DateTime NOT NULL
domain__id Int64
team__id UUID NOT NULL
)";

// Names join the parts of a nested path with one underscore and write two where a part has an
// underscore of its own: time__begin_datetime is the datetime inside time_begin. The list is used
// twice, to add the columns in migration 2 and to drop them in migration 28, where id and version
// are left out.
constexpr std::string_view kMigration2 = R"(
id UUID
version UInt16
time_datetime DateTime
source_detector_id String
source_detector_name String
source_server_id String
source_server_name String
source_video_id String
source_video_name String
event_detector_People_phase String
event_detector_People_state String
event_detector_QueueDetected_phase String
event_detector_QueueDetected_queue__max UInt32
event_detector_QueueDetected_queue__min UInt32
event_detector_faceAppeared_age UInt8
event_detector_faceAppeared_gender2 String
event_detector_faceAppeared_phase String
event_detector_faceAppeared_quality Float64
event_detector_faceAppeared_rectangle_h Float64
event_detector_faceAppeared_rectangle_w Float64
event_detector_faceAppeared_rectangle_x Float64
event_detector_faceAppeared_rectangle_y Float64
event_detector_faceAppeared_rectangle_index Int32
event_detector_faceAppeared_time__begin_datetime DateTime
event_detector_faceAppeared_time__begin_utc DateTime
event_detector_type_id String
event_detector_type_name String
)";

// Added in migration 3 and dropped whole in migration 28. SecondSchemaMoves builds many of these
// names again from a prefix and a suffix, so a line renamed here would leave a move that reads a
// column nobody made.
constexpr std::string_view kMigration3 = R"(
source_archive_id String
source_archive_name String
source_device_id String
source_device_name String
event_archive_type_id String
event_archive_type_name String
event_archive_archive__state__changed_state_id String
event_archive_archive__state__changed_state_name String
event_archive_source__state__changed_state_id String
event_archive_source__state__changed_state_name String
event_ip__device__state_type_id String
event_ip__device__state_type_name String
event_detector_plateRecognized_direction UInt16
event_detector_plateRecognized_country String
event_detector_plateRecognized_plate__full String
event_detector_plateRecognized_plate__rectangle_h Float64
event_detector_plateRecognized_plate__rectangle_index UInt16
event_detector_plateRecognized_plate__rectangle_w Float64
event_detector_plateRecognized_plate__rectangle_x Float64
event_detector_plateRecognized_plate__rectangle_y Float64
event_detector_plateRecognized_quality UInt16
event_detector_plateRecognized_time__best_datetime DateTime
event_detector_plateRecognized_time__best_utc DateTime
event_detector_plateRecognized_phase String
event_detector_plateRecognized_time__begin_datetime DateTime
event_detector_plateRecognized_time__begin_utc DateTime
event_detector_plateRecognized_time__end_datetime DateTime
event_detector_plateRecognized_time__end_utc DateTime
event_detector_plateRecognized_version UInt16
event_detector_listed__face__detected_rectangle_h Float64
event_detector_listed__face__detected_rectangle_w Float64
event_detector_listed__face__detected_rectangle_x Float64
event_detector_listed__face__detected_rectangle_y Float64
event_detector_listed__face__detected_rectangle_index Int32
event_detector_listed__face__detected_matched__event__time_utc DateTime
event_detector_listed__face__detected_matched__event__time_datetime DateTime
event_detector_listed__face__detected_matched__event__id UUID
event_detector_listed__face__detected_list__id UUID
event_detector_listed__face__detected_listed__item__id UUID
event_detector_listed__face__detected_score Float64
event_detector_listed__face__detected_phase String
)";

// Columns() keeps the order of the lines, so this is also the order of the columns in the steps
// that add and drop them.
constexpr std::string_view kMigration4 = R"(
source_macro_id UUID
source_macro_name String
event_macro_raise__alert_phase_id String
event_macro_raise__alert_initiator_type_id String
event_macro_raise__alert_initiator_type_name String
event_macro_type_id String
event_macro_type_name String
event_macro_raise__alert_phase_name String
event_macro_raise__alert_initiator_id String
event_macro_raise__alert_initiator_name String
)";

// Shared by two tables: migrations 5 and 10 add these columns to events and pos_events, and
// migrations 28 and 32 drop them. A changed line therefore changes four steps at once.
constexpr std::string_view kFirstSchemaTime = R"(
time_year UInt16
time_month UInt8
time_date Date
time_time String
time_hour UInt8
time_hour__x2 UInt8
time_hour__x4 UInt8
time_min__of__day String
time_min__of__day__x5 String
time_min__of__day__x10 String
time_min__of__day__x15 String
time_min__of__day__x30 String
time_nano UInt64
time_weekday String
)";

// The rectangle is called plate__rectangle here but plain rectangle for listed faces, which is why
// SegmentPairs takes the rectangle's name as an argument.
constexpr std::string_view kMigration6 = R"(
event_detector_listed__lpr__detected_plate__rectangle_h Float64
event_detector_listed__lpr__detected_plate__rectangle_w Float64
event_detector_listed__lpr__detected_plate__rectangle_x Float64
event_detector_listed__lpr__detected_plate__rectangle_y Float64
event_detector_listed__lpr__detected_plate__rectangle_index Int32
event_detector_listed__lpr__detected_matched__event__time_utc DateTime
event_detector_listed__lpr__detected_matched__event__time_datetime DateTime
event_detector_listed__lpr__detected_matched__event__id UUID
event_detector_listed__lpr__detected_list__id UUID
event_detector_listed__lpr__detected_listed__item__id UUID
event_detector_listed__lpr__detected_plate String
event_detector_listed__lpr__detected_phase String
)";

// The ClickHouse CREATE for pos_events makes these four columns itself. They are repeated here
// because the registry learns of them from a separate op, so the two lists have to agree.
constexpr std::string_view kPosEventsBase = R"(
type String NOT NULL
time_utc DateTime NOT NULL
domain__id Int64
team__id UUID NOT NULL
)";

// id, version and entirety carry the same names in the second schema, so FirstSchemaPosColumns
// takes them out before migration 32 drops the rest.
constexpr std::string_view kMigration9 = R"(
id UUID
version UInt16
time_datetime DateTime
source_server_id String
source_server_name String
source_pos_id String
source_pos_name String
entirety String
event_cashier_cashier__name String
event_cashier_cashier__number String
event_discount_item__discount Float64
event_discount_amount Float64
event_discount_discount__card_discount__number String
event_discount_discount__card_discount__type String
event_document_check__number String
event_document_id String
event_document_index UInt64
event_document_uuid UUID
event_function_function__id String
event_function_function__name String
event_function_function__number String
event_purchase_product_item__code String
event_purchase_product_item__barcode String
event_purchase_product_item__name String
event_purchase_product_item__price Float64
event_purchase_item__count UInt64
event_purchase_item__total Float64
event_purchase_method String
event_payment_agree Float64
event_payment_check__type String
event_payment_return Float64
event_payment_total Float64
event_payment_payment__card_card__number String
event_payment_payment__card_card__type String
event_payment_payment__card_card__holder String
event_payment_payment__card_issuer String
event_payment_payment__card_mmtype String
event_payment_payment__card_expiration String
)";

// These alert and bookmark values sit on events in the first schema. The second schema has columns
// for them on the alerts table under shorter names, such as bookmark_boundary_x for
// event_bookmark_boundary_x; see kMigration25.
constexpr std::string_view kMigration11 = R"(
event_alert__id UUID
event_reviewer String
event_reviewer__type String
event_severity String
event_state String
event_detector__event_id String
event_macro__event_id String
event_bookmark_id String
event_bookmark_message String
event_bookmark_time_utc DateTime
event_bookmark_time_datetime DateTime
event_bookmark_source_server_id String
event_bookmark_source_server_name String
event_bookmark_source_video_id String
event_bookmark_source_video_name String
event_bookmark_source_archive_id String
event_bookmark_source_archive_name String
event_bookmark_alert__id String
event_bookmark_group__id String
event_bookmark_user String
event_bookmark_is__protected UInt8
event_bookmark_boundary_x Float64
event_bookmark_boundary_y Float64
event_bookmark_boundary_w Float64
event_bookmark_boundary_h Float64
event_bookmark_boundary_index Int32
event_bookmark_range_time__begin DateTime
event_bookmark_range_time__end DateTime
event_bookmark_geometry_id String
event_bookmark_geometry_alpha Int32
event_bookmark_geometry_type String
event_bookmark_geometry_value_ellipse_center_x Float64
event_bookmark_geometry_value_ellipse_center_y Float64
event_bookmark_geometry_value_ellipse_yr Float64
event_bookmark_geometry_value_ellipse_xr Float64
event_bookmark_geometry_value_point_x Float64
event_bookmark_geometry_value_point_y Float64
event_bookmark_geometry_value_rectangle_x Float64
event_bookmark_geometry_value_rectangle_y Float64
event_bookmark_geometry_value_rectangle_w Float64
event_bookmark_geometry_value_rectangle_h Float64
event_bookmark_geometry_value_rectangle_index Int32
event_initiator String
event_initiator__type String
event_reason__mask Int32
)";

// Of the two detectors here, only EvasionDetected has a rectangle. multi__phase__id is a String
// for both, while OneLineColumns makes the one of oneLine a UUID.
constexpr std::string_view kMigration15 = R"(
event_detector_peopleDistance_phase String
event_detector_peopleDistance_multi__phase__id String
event_detector_EvasionDetected_phase String
event_detector_EvasionDetected_multi__phase__id String
event_detector_EvasionDetected_rectangle_h Float64
event_detector_EvasionDetected_rectangle_w Float64
event_detector_EvasionDetected_rectangle_x Float64
event_detector_EvasionDetected_rectangle_y Float64
event_detector_EvasionDetected_rectangle_index Int32
)";
// Second event schema: short column names.
constexpr std::string_view kSecondSchemaTime = R"(
datetime DateTime
year UInt16
month UInt8
date Date
time String
hour UInt8
hour_x2 UInt8
hour_x4 UInt8
min_of_day String
min_of_day_x5 String
min_of_day_x10 String
min_of_day_x15 String
min_of_day_x30 String
nanoseconds UInt64
utc_nanoseconds UInt64
weekday String
)";

// One set of columns serves many detectors. rectangle_h, phase and recognition_quality hold the
// values of faces as well as plates, and detector_type tells what a row is about. So the moves
// send both event_detector_faceAppeared_rectangle_h and
// event_detector_plateRecognized_plate__rectangle_h to rectangle_h.
constexpr std::string_view kMigration24 = R"(
detector_id String
detector_name String
server_id String
server_name String
camera_id String
camera_name String
phase String
multi_phase_id UUID
recognition_quality Float64
detector_people_state String
detector_queue_max UInt32
detector_queue_min UInt32
detector_face_age UInt8
detector_face_gender String
detector_face_time_begin DateTime
detector_face_time_begin_utc DateTime
rectangle_h Float64
rectangle_w Float64
rectangle_x Float64
rectangle_y Float64
rectangle_index Int32
detector_lpr_direction UInt16
detector_lpr_country String
detector_lpr_plate String
detector_lpr_best_datetime DateTime
detector_lpr_best_utc DateTime
detector_lpr_begin_datetime DateTime
detector_lpr_begin_utc DateTime
detector_lpr_end_datetime DateTime
detector_lpr_end_utc DateTime
detector_listedItem_matched_event_time_utc DateTime
detector_listedItem_matched_event_time_datetime DateTime
detector_listedItem_matched_event_id UUID
detector_listedItem_list_id UUID
detector_listedItem_item_id UUID
detector_listedFace_score Float64
)";

// In spite of the name these are the base columns of seven tables: alerts, audit_events,
// counter_events, unit_events, analyzer_events, psim_events and acfa_events. A change here reaches
// the Register op of them all and has to match the columns their CREATE statements make.
constexpr std::string_view kAlertsBase = R"(
type String NOT NULL
time_utc DateTime NOT NULL
domain__id Int64
team__id UUID NOT NULL
)";

// A bookmark has a server, camera and archive of its own beside those of the alert, so these names
// occur both with and without the bookmark_ prefix. The time columns are not in this text;
// migration 25 joins them in from kSecondSchemaTime.
constexpr std::string_view kMigration25 = R"(
server_id String
server_name String
camera_id String
camera_name String
archive_id String
archive_name String
reviewer String
reviewer_type String
severity String
state String
detector_event_id UUID
detector_event_type String
macro_event_id String
bookmark_id String
bookmark_message String
bookmark_time_utc DateTime
bookmark_time_datetime DateTime
bookmark_server_id String
bookmark_server_name String
bookmark_camera_id String
bookmark_camera_name String
bookmark_archive_id String
bookmark_archive_name String
bookmark_alert_id String
bookmark_group_id String
bookmark_user String
bookmark_is_protected UInt8
bookmark_boundary_x Float64
bookmark_boundary_y Float64
bookmark_boundary_w Float64
bookmark_boundary_h Float64
bookmark_boundary_index Int32
bookmark_range_time_begin DateTime
bookmark_range_time_end DateTime
bookmark_geometry_id String
bookmark_geometry_alpha Int32
bookmark_geometry_type String
bookmark_geometry_ellipse_center_x Float64
bookmark_geometry_ellipse_center_y Float64
bookmark_geometry_ellipse_yr Float64
bookmark_geometry_ellipse_xr Float64
bookmark_geometry_point_x Float64
bookmark_geometry_point_y Float64
bookmark_geometry_rectangle_x Float64
bookmark_geometry_rectangle_y Float64
bookmark_geometry_rectangle_w Float64
bookmark_geometry_rectangle_h Float64
bookmark_geometry_rectangle_index Int32
initiator String
initiator_type String
reason_mask Int32
)";

// Later steps build on names from this list: function_name is the value column of the dictionary
// field in migration 51, and pos_id is the key column of the one in migration 52. Renaming either
// here would break those fields.
constexpr std::string_view kMigration30 = R"(
server_id String
server_name String
pos_id String
pos_name String
entirety String
cashier_name String
cashier_number String
discount_item_discount Float64
discount_amount Float64
discount_card_number String
discount_card_type String
document_check_number String
document_id String
document_index UInt64
document_uuid UUID
function_name String
purchase_product_item_code String
purchase_product_item_barcode String
purchase_product_item_name String
purchase_product_item_price Float64
purchase_item_count Float64
purchase_item_total Float64
purchase_method String
payment_agree Float64
payment_check_type String
payment_return Float64
payment_total Float64
payment_card_number String
payment_card_type String
payment_card_holder String
payment_card_issuer String
payment_card_mmtype String
payment_card_expiration String
)";

// The ClickHouse CREATE for statuses makes the same nine columns, with id as the nullable one, so
// a change to one list has to be made in the other.
constexpr std::string_view kStatusesColumns = R"(
status String NOT NULL
comment String NOT NULL
event_id UUID NOT NULL
user_name String NOT NULL
domain__id Int64
type String NOT NULL
time_utc DateTime NOT NULL
team__id UUID NOT NULL
id UUID
)";

// Migration 76 adds these to pos_events without field descriptors. The pos_events_status view is
// made anew in migration 78, after them.
constexpr std::string_view kLogisticsColumns = R"(
logistics_operation_document String
logistics_operation_status String
logistics_operation_event String
logistics_operation_level String
logistics_cell_id String
logistics_cell_source_id String
logistics_cell_receiver_id String
logistics_carrier_id String
logistics_carrier_source_id String
logistics_carrier_receiver_id String
logistics_unit String
logistics_quantity_plan Int32
logistics_quantity_fact Int32
logistics_finish_datetime DateTime
)";

// The fields registered with columns of the second schema's first steps.
const std::vector<FieldSpec>& SecondSchemaFields() {
  // Built on the first call and shared from then on. Migrations 24 and 26 both hand the whole list
  // to their op, although 26 adds just the detector_vehicle_direction column.
  static const std::vector<FieldSpec> fields = {
      {"rectangle_h", "131e3e24-1403-44f2-a5fb-102cc073a601", "rectangle.h", "number"},
      {"rectangle_w", "dc00de70-74ce-4f42-b391-7614ebfe352d", "rectangle.w", "number"},
      {"rectangle_x", "1e984d8f-3672-4772-9550-aa11a444debe", "rectangle.x", "number"},
      {"rectangle_y", "044bc370-e1f7-45d0-96b6-79bd46d59586", "rectangle.y", "number"},
      {"detector_lpr_direction", "b5aecfc0-a838-4982-a27d-0ef93451fef6", "detector.lpr.direction", "set"},
      {"detector_lpr_country", "db0437a0-fa61-4269-a478-ba5c89ef0214", "detector.lpr.country", "string"},
      {"detector_lpr_plate", "518fbef6-6edc-472a-9a06-db65417d6ad6", "detector.lpr.plate", "string"},
      // The identifier of detector.lpr.direction: where that one is registered, it stays.
      {"detector_vehicle_direction", "b5aecfc0-a838-4982-a27d-0ef93451fef6", "detector.vehicle.direction", "set", "",
       std::vector<std::string>{"events"}},
  };
  return fields;
}

// Turns one of the texts above into column specs, one a line and in line order. "type String NOT
// NULL" becomes the name "type", the type "String" and nullable false; "id UUID" becomes a
// nullable UUID column. Duplicate names are not looked for, so a name listed twice comes out
// twice.
std::vector<ColumnSpec> Columns(std::string_view text) {
  std::vector<ColumnSpec> out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line break has no eol, and the text is then set empty to end the loop.
    // Without that case npos + 1 would wrap to 0 and the same text would be read again without
    // end.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // The raw strings begin with a line break right after their opening bracket, so the first line
    // is empty in each of them.
    if (line.empty()) continue;
    // Name and type must be parted by one space. On a line without any, sp is npos, sp + 1 wraps
    // to 0, and the whole line would become both the name and the type.
    const size_t sp = line.find(' ');
    std::string_view rest = line.substr(sp + 1);
    ColumnSpec c{std::string(line.substr(0, sp)), std::string(rest), true};
    if (rest.ends_with(" NOT NULL")) {
      // " NOT NULL" with its leading space is 9 characters long. From "String NOT NULL", 15
      // characters, the first 6 are left: "String". If the suffix stayed, it would become part of
      // the type's name.
      c.type = std::string(rest.substr(0, rest.size() - 9));
      c.nullable = false;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Chains the lists in the order given. Elements of an initializer_list are const, so the columns
// are copied; the lists are short and built once, which makes that cheap enough. Names that occur
// in two lists stay in twice, so callers take out overlaps with Without.
std::vector<ColumnSpec> Join(std::initializer_list<std::vector<ColumnSpec>> lists) {
  std::vector<ColumnSpec> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The second schema's time columns with utc_offset before weekday.
std::vector<ColumnSpec> TimeWithOffset() {
  std::vector<ColumnSpec> time = Columns(kSecondSchemaTime);
  // end() - 1 is the position of weekday, the last line of kSecondSchemaTime. A line added after
  // weekday in that text would move the insertion point with it. utc_offset is kept out of the
  // text because migrations 24, 25 and 30 use the text too, and their tables get the column in
  // migration 36.
  time.insert(time.end() - 1, {"utc_offset", "Int32"});
  return time;
}
// The time parts of the tables made from migration 45 on.
std::vector<ColumnSpec> TimeParts() { return Join({{{"version", "UInt16"}}, TimeWithOffset()}); }

// Works on its own copy, so the caller's list stays as it was. A name that is not in the list is
// passed over in silence, which means a misspelt exception would leave the column in, and in a
// drop list that column would be lost.
std::vector<ColumnSpec> Without(std::vector<ColumnSpec> cols, std::set<std::string> names) {
  std::erase_if(cols, [&](const ColumnSpec& c) { return names.contains(c.name); });
  return cols;
}

// The same columns on several tables, in one call.
std::vector<ColumnSpec> OnTables(std::vector<ColumnSpec> cols, std::initializer_list<const char*> tables) {
  std::vector<ColumnSpec> out;
  for (const char* t : tables) {
    // The inner loop copies the columns afresh for every table, because the copy is changed and
    // then moved away. Three columns on two tables give six specs: first the three of the first
    // table, then the three of the second.
    for (auto c : cols) {
      c.table = t;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Sets the table on the columns themselves, for steps whose columns belong to different tables.
// Joined lists can then carry "alerts" and "pos_events" side by side in one op, as migration 37
// does.
std::vector<ColumnSpec> OfTable(std::vector<ColumnSpec> cols, const char* table) {
  for (auto& c : cols) c.table = table;
  return cols;
}

// The six segment columns of a first-schema detector.
std::vector<ColumnSpec> SegmentColumns(std::string_view detector) {
  // For "NoHeadSegment" the prefix is "event_detector_NoHeadSegment_", and the names run from
  // ..._phase to ..._rectangle_index. SegmentPairs builds the same names for the move of the rows,
  // so the two functions have to change together.
  const std::string p = "event_detector_" + std::string(detector) + "_";
  return {{p + "phase", "String"},         {p + "rectangle_h", "Float64"}, {p + "rectangle_w", "Float64"},
          {p + "rectangle_x", "Float64"},  {p + "rectangle_y", "Float64"}, {p + "rectangle_index", "Int32"}};
}

// Three places walk this array: Build adds one migration for each name, FirstSchemaEventsColumns
// drops their columns, and SecondSchemaMoves copies their values. The five migrations are numbers
// 19 to 23, so a name added here would shift the number of each migration after them.
const char* const kLaterSegments[] = {"NoBodySegment", "NoHipsSegment", "NoHandSegment", "NoFootSegment",
                                      "NoOtherSegment"};

// A function and not a literal in the list, because migration 12 adds the columns and migration 28
// drops the same ones; sharing the helper keeps both steps in line.
std::vector<ColumnSpec> QueueLengthColumns() {
  return {{"event_detector_QueueLength_phase", "String"},
          {"event_detector_QueueLength_queue__max", "UInt32"},
          {"event_detector_QueueLength_queue__min", "UInt32"}};
}
// Used by migration 13 and again by the drop in migration 28. The multi-phase id comes first
// because SecondSchemaMoves treats it apart from the segment pairs, under the new name
// multi_phase_id.
std::vector<ColumnSpec> OneLineColumns() {
  return Join({{{"event_detector_oneLine_multi__phase__id", "UUID"}}, SegmentColumns("oneLine")});
}
// A list with one column, so that it fits Join and the op helpers. It is added to events in
// migration 7 and to pos_events in migration 10, and is part of both drop lists. The second
// schema's counterpart is named utc_nanoseconds.
std::vector<ColumnSpec> UtcNano() { return {{"time_utc__nano", "UInt64"}}; }
std::vector<ColumnSpec> AlertEventType() { return {{"event_detector__event_type", "String"}}; }
std::vector<ColumnSpec> BodyTemperaturePhase() { return {{"event_detector_bodyTemperature_phase", "String"}}; }
std::vector<ColumnSpec> LotsObjectsPhase() { return {{"event_detector_lotsObjects_phase", "String"}}; }

// Every first-schema column of events, in the order they are dropped.
std::vector<ColumnSpec> FirstSchemaEventsColumns() {
  // id and version stay because the second schema goes on using them and kMigration24 does not
  // list them: dropping them here would lose them for good. A first-schema column added to any
  // earlier step has to appear in this list too, or it would stay in the table after migration 28.
  std::vector<ColumnSpec> out = Join({Without(Columns(kMigration2), {"id", "version"}), Columns(kMigration3),
                                      Columns(kFirstSchemaTime), UtcNano(), Columns(kMigration4),
                                      QueueLengthColumns(), OneLineColumns(), Columns(kMigration15),
                                      SegmentColumns("NoHeadSegment"), BodyTemperaturePhase(), AlertEventType(),
                                      Columns(kMigration11), Columns(kMigration6), LotsObjectsPhase()});
  // Each round builds a new list from the old one and six more columns, 30 in all for the five
  // names.
  for (const char* d : kLaterSegments) out = Join({out, SegmentColumns(d)});
  return out;
}

// Every first-schema column of pos_events; id, version and entirety stay.
std::vector<ColumnSpec> FirstSchemaPosColumns() {
  // The counterpart for pos_events. The columns added in migrations 9 and 10 come back here, less
  // three that kMigration30 or migration 30 itself lists again under the same name.
  return Join({Without(Columns(kMigration9), {"id", "version", "entirety"}), Columns(kFirstSchemaTime), UtcNano()});
}

using Kind = SchemaOp::Kind;

// The smallest form of a step, with a kind and perhaps a table. The braces fill SchemaOp by
// position, so the helpers below depend on its member order: kind, table, version, columns,
// fields.
SchemaOp Op(Kind kind, std::string table = "") { return {kind, std::move(table)}; }
// The version picks the CREATE statement. In the ClickHouse creator an unknown pair of table and
// version is an error and nothing is sent, so the pair has to stand in kTables.
SchemaOp Create(std::string table, int version) { return {Kind::kCreateTable, std::move(table), version, {}}; }
// Tells the registry about columns that the CREATE has already made, which is why it follows a
// Create for the same table in the steps below. Version 0 is a filler, since the number has a
// meaning for Create alone.
SchemaOp Register(std::string table, std::vector<ColumnSpec> cols, std::vector<FieldSpec> fields = {}) {
  return {Kind::kRegister, std::move(table), 0, std::move(cols), std::move(fields)};
}
// Adds columns that the table may lack. Unlike Register it is used for what the CREATE does not
// make. The table given is the op's own; columns made by OnTables or OfTable name theirs
// themselves.
SchemaOp Add(std::string table, std::vector<ColumnSpec> cols, std::vector<FieldSpec> fields = {}) {
  return {Kind::kAddColumns, std::move(table), 0, std::move(cols), std::move(fields)};
}
// Takes the same kind of list as Add, so the helper that added some columns can also supply the
// list that drops them.
SchemaOp Drop(std::string table, std::vector<ColumnSpec> cols, std::vector<FieldSpec> fields = {}) {
  return {Kind::kDropColumns, std::move(table), 0, std::move(cols), std::move(fields)};
}
SchemaOp AddEvents(std::vector<ColumnSpec> cols, std::vector<FieldSpec> fields = {}) {
  return Add("events", std::move(cols), std::move(fields));
}
// For the two steps that bring in the second schema's first columns, migrations 24 and 26. Later
// steps write out their own fields.
SchemaOp AddEventsWithFields(std::vector<ColumnSpec> cols) { return AddEvents(std::move(cols), SecondSchemaFields()); }
// Changes descriptors without touching a column, so the op has no table. The fields are found by
// their id, and callers leave the column name empty.
SchemaOp FieldDescriptors(std::vector<FieldSpec> fields) {
  SchemaOp op = Op(Kind::kSetFieldDescriptors);
  op.fields = std::move(fields);
  return op;
}
// Takes an op and hands it back with the mark set, so it can be wrapped around Op(...) inside a
// list. Migration 70 marks its ops this way; the other steps leave logs_failure as it is.
SchemaOp Logged(SchemaOp op) {
  op.logs_failure = true;
  return op;
}

// A field of a step that names the field's tables (none: null in the descriptor).
FieldSpec Field(std::string column, std::string id, std::string name, std::string type,
                std::optional<std::vector<std::string>> tables = std::nullopt) {
  // There are three cases for tables. Left out, it is nullopt and the descriptor has null; an
  // empty vector is a list that is present but has no tables; otherwise the named tables are
  // listed. Passing none and passing nothing are therefore not the same.
  FieldSpec f{std::move(column), std::move(id), std::move(name), std::move(type)};
  f.tables = std::move(tables);
  return f;
}
// A field from migration 41 on: its descriptor lists the column's own table.
FieldSpec Own(const char* table, std::string column, std::string id, std::string name, std::string type) {
  // Example: Own("events", "region_id", ...) gives a field whose tables list is just "events". The
  // table must be the one the column is added to, since nothing here compares the two.
  return Field(std::move(column), std::move(id), std::move(name), std::move(type), std::vector<std::string>{table});
}
// Sets the value column shown for a dictionary and, if given, the key column. counter_id has the
// value counter_name and no key, while pos_name has the value pos_name and the key pos_id. The
// status fields of migrations 77 and 93 use the same helper to set a key alone, with an empty
// value.
FieldSpec Dictionary(FieldSpec f, std::string value, std::string key = "") {
  f.value = std::move(value);
  f.key = std::move(key);
  return f;
}
// For a field whose type is "set" but whose values are numbers, such as week or active, both
// stored as UInt8.
FieldSpec ResultNumber(FieldSpec f) {
  f.result_type = "number";
  return f;
}
// Says which table's column the field belongs to when one op adds a column of the same name to
// several tables. This is the table of the column, not the list of tables in the descriptor.
FieldSpec OfColumnTable(FieldSpec f, std::string table) {
  f.table = std::move(table);
  return f;
}

// Shorthand for a run of text columns. They keep the default for nullable, so a NOT NULL column
// has to be written out in full.
std::vector<ColumnSpec> Strings(std::initializer_list<const char*> names) {
  std::vector<ColumnSpec> out;
  for (const char* n : names) out.push_back({n, "String"});
  return out;
}

// Migrations 41 to 100.
void AppendLaterMigrations(std::vector<EventSchemaMigration>& list) {
  // An empty tables list, which is not the same as leaving the argument out: the descriptor then
  // has a list without entries and not null.
  const std::vector<std::string> none;
  // On a store that ran the earlier migrations, events was made in migration 1 and alerts in
  // migration 25. The ClickHouse statements say IF NOT EXISTS, so a table that is already there
  // with the same engine keeps its version 3 layout.
  list.push_back({"bump events and alerts to v2", {Create("events", 2), Create("alerts", 2)}});
  // Two columns beside detector_face_age, each with a field of type "set" that belongs to events.
  list.push_back({"face_age_x5 and face_age_x10 columns",
                  {AddEvents({{"detector_face_age_x5", "UInt8"}, {"detector_face_age_x10", "UInt8"}},
                             {Own("events", "detector_face_age_x5", "580ae7b8-29e7-45ec-9839-48373dbe22fa",
                                  "detector.face.age_x5", "set"),
                              Own("events", "detector_face_age_x10", "352e4a41-906e-43a5-bc16-69b19214b448",
                                  "detector.face.age_x10", "set")})}});
  // Only the events column carries the field.
  list.push_back({"week column",
                  {Add("events", OnTables({{"week", "UInt8"}}, {"events", "alerts", "audit_events", "pos_events"}),
                       {OfColumnTable(ResultNumber(Field("week", "1d48591f-af34-4694-bf5f-cda0e2a6e9b1", "time.week",
                                                         "set", none)),
                                      "events")})}});
  // Works like the week step before it: four tables get the column, and the field is tied to the
  // one of events. There is no ResultNumber here, because the column is a String.
  list.push_back(
      {"year_month column",
       {Add("events", OnTables({{"year_month", "String"}}, {"events", "alerts", "audit_events", "pos_events"}),
            {OfColumnTable(Field("year_month", "42753a99-6099-4a4f-8ec7-e42baa6d9f7b", "time.year_month", "string", none),
                           "events")})}});
  // A new table takes three ops, and their order counts. Create makes the table with its base
  // columns, Register enters those same columns in the registry, and Add brings in the rest
  // together with the fields. The first two must name the same table, as nothing links them but
  // the string.
  list.push_back(
      {"counter events",
       {Create("counter_events", 2), Register("counter_events", Columns(kAlertsBase)),
        Add("counter_events",
            Join({{{"id", "UUID"}},
                  TimeParts(),
                  {{"server_id", "String"},
                   {"server_name", "String"},
                   {"camera_id", "String"},
                   {"camera_name", "String"},
                   {"counter_id", "UUID"},
                   {"counter_name", "String"},
                   {"event_id", "UUID"},
                   {"increase", "Int64"},
                   {"decrease", "Int64"},
                   {"reason", "String"},
                   {"active", "UInt8"},
                   {"week", "UInt8"},
                   {"year_month", "String"},
                   {"camera_display_id", "String"},
                   {"camera_group_id", "String"},
                   {"camera_group_name", "String"}}}),
            {Dictionary(Own("counter_events", "counter_id", "6105087a-62d3-4edf-adb3-bd051b377a93", "counter",
                            "dictionary"),
                        "counter_name"),
             Own("counter_events", "event_id", "4572ea59-d8d6-47b1-9ea9-d25b3ae00e16", "counter.detector.event.id",
                 "string"),
             Own("counter_events", "increase", "cdcad126-cb9d-4eeb-9af1-093a58ef67f8", "counter.increase", "number"),
             Own("counter_events", "decrease", "6f752aff-cf34-4c97-87c9-1678446677f2", "counter.decrease", "number"),
             Own("counter_events", "reason", "d6418be8-79bc-45b6-98dc-fcd9aee2732a", "counter.reason", "set"),
             ResultNumber(
                 Own("counter_events", "active", "85738c4a-71b7-4c59-84f2-a995fdcf5825", "counter.active", "set"))})}});
  // A step of its own, apart from the creation of the table in migration 45, so that a store which
  // already has the table gets the column too.
  list.push_back({"add delta field to counter events",
                  {Add("counter_events", {{"delta", "Int64"}},
                       {Own("counter_events", "delta", "26d27425-52e4-4c27-be57-93a3ddb2b08e", "counter.delta",
                            "number")})}});
  // Follows the same pattern of Create, Register and Add. The column lists are joined so that the
  // version and time columns stand between the literal ones and the text columns.
  list.push_back({"unit events",
                  {Create("unit_events", 2), Register("unit_events", Columns(kAlertsBase)),
                   Add("unit_events", Join({{{"id", "UUID"}, {"event_type", "String"}},
                                            TimeParts(),
                                            {{"week", "UInt8"}},
                                            Strings({"year_month", "camera_id", "camera_name", "camera_display_id",
                                                     "camera_group_id", "camera_group_name"})}))}});
  // server_id and server_name were not in the list of migration 47, so they are added here and not
  // there; a store past that step would not see a change to it.
  list.push_back({"add columns for unit events", {Add("unit_events", Strings({"server_id", "server_name"}))}});
  // Kept in a variable because two migrations need it: 49 runs it as it is, and 60 takes a copy
  // and turns that into the drop of node_name. A change to the columns here therefore changes both
  // steps.
  const SchemaOp unit_parameters =
      Add("unit_events",
          {{"unit_type", "String"}, {"parameter_name", "String"}, {"parameter_value", "Int64"}, {"node_name", "String"}},
          {Own("unit_events", "unit_type", "1d164032-6e27-49d2-9add-8e0f50263fa7", "unit.type", "set"),
           Own("unit_events", "parameter_name", "d3b64bb7-d4bd-4f45-abba-7dd235a9d612", "unit.parameter.name", "set"),
           Own("unit_events", "parameter_value", "be79210d-665f-4285-b9ac-06ef34f7a1e5", "unit.parameter.value",
               "number"),
           Own("unit_events", "node_name", "dfbcc2fb-cb6e-48fb-ae20-394406870f0b", "unit.node.name", "set")});
  list.push_back({"update parameter columns for unit events", {unit_parameters}});
  // function_id has a plain "set" field. The readable name is offered by the next step, through
  // function_number.
  list.push_back({"add pos function id",
                  {Add("pos_events", {{"function_id", "String"}},
                       {Own("pos_events", "function_id", "627434df-adc2-4817-8b43-7431d8bb6cde", "pos.event.function",
                            "set")})}});
  // function_number is the stored key and function_name, a column from kMigration30, is the text
  // shown for it. This step adds no function_name column, so it depends on migration 30.
  list.push_back({"add pos function number -> name dictionary",
                  {Add("pos_events", {{"function_number", "String"}},
                       {Dictionary(Own("pos_events", "function_number", "2fb421f0-549a-47a8-b6b7-4ef21f031f9d",
                                       "pos.event.function_name", "dictionary"),
                                   "function_name")})}});
  // pos_name exists since migration 30; naming it again attaches the field to it. Here the column
  // is the value, so the key has to be given as well, and pos_id is that key.
  list.push_back({"add pos_name dictionary field",
                  {Add("pos_events", {{"pos_name", "String"}},
                       {Dictionary(Own("pos_events", "pos_name", "8795b467-573c-428d-8851-101d956f714e",
                                       "pos.event.pos_name", "dictionary"),
                                   "pos_name", "pos_id")})}});
  list.push_back({"add macro_name to alerts", {Add("alerts", {{"macro_name", "String"}})}});
  // Columns alone, without fields. Strings gives all five the type String, the headlights status
  // included.
  list.push_back({"add vehicle descriptions to events",
                  {AddEvents(Strings({"detector_lpr_vehicle_class", "detector_lpr_vehicle_color",
                                      "detector_lpr_vehicle_brand", "detector_lpr_vehicle_model",
                                      "detector_lpr_headlights_status"}))}});
  // No fields here either. user_reroz_id is an Int64 and cannot go through Strings, so both
  // columns are written out.
  list.push_back({"add user columns for unit events",
                  {Add("unit_events", {{"user_id", "String"}, {"user_reroz_id", "Int64"}})}});
  // The column of migration 45 keeps its values: where it exists it is only registered again with
  // its field (the registry row as it is, the field added); where it is missing it is made.
  list.push_back({"fix counter_name column descriptor",
                  {Add("counter_events", {{"counter_name", "String"}},
                       {Own("counter_events", "counter_name", "e4efa053-669b-4653-a712-7b253491b7b4", "counter.name",
                            "string")})}});
  list.push_back({"add camera state column descriptor",
                  {AddEvents({{"camera_state", "String"}},
                             {Own("events", "camera_state", "17bf3c53-9fab-47de-8b9b-3004ab6b31f8", "camera.state",
                                  "set")})}});
  // The column and its field belong to unit_events, a table that migration 92 drops later.
  list.push_back({"add container name column descriptor",
                  {Add("unit_events", {{"container_name", "String"}},
                       {Own("unit_events", "container_name", "5aff5e48-6be7-4cdb-bcf6-f8399fb5271b", "container.name",
                            "set")})}});
  // These stand beside detector_temperature_value from migration 33, which is kept.
  list.push_back({"add temperature columns",
                  {AddEvents({{"detector_temperature_value_min", "Float64"},
                              {"detector_temperature_value_avg", "Float64"},
                              {"detector_temperature_value_max", "Float64"}})}});
  {
    // Works on a copy, so migration 49, which holds its own copy of the op, still adds four
    // columns.
    SchemaOp drop = unit_parameters;
    drop.kind = Kind::kDropColumns;
    // The condition names what to remove, so the comparison is reversed: unit_type, parameter_name
    // and parameter_value leave the list and node_name stays. With == instead, the step would drop
    // the three columns that are meant to be kept.
    std::erase_if(drop.columns, [](const ColumnSpec& c) { return c.name != "node_name"; });
    list.push_back({"drop node_name parameter columns for unit events", {drop}});
  }
  // Json is the type already used for parameters and components in migration 38. No field is
  // registered for this column.
  list.push_back({"add previous_parameters column", {Add("audit_events", {{"previous_parameters", "Json"}})}});
  list.push_back({"add description column", {Add("audit_events", {{"description", "String"}})}});
  list.push_back({"add lotsObjects event object count column with localization",
                  {AddEvents({{"object_count", "UInt32"}},
                             {Own("events", "object_count", "b12885b4-3ff4-441b-af11-e91e7a3cf226", "object.count",
                                  "number")})}});

  // The tables whose events can carry a status, in the order the descriptor lists them. The list
  // is copied into the fields of migration 64 and is not updated for later tables; migrations 77
  // and 93 replace it with lists of their own.
  const std::vector<std::string> six{"events", "audit_events", "alerts", "counter_events", "pos_events", "unit_events"};
  {
    // The ops run from the bottom up. The statuses table has to exist before status_view can read
    // it, and status_view has to exist before a table's view can join it. The status and comment
    // fields list six tables, while event_id and user_name get an empty list.
    EventSchemaMigration m{
        "status table",
        {Create("statuses", 1),
         Register("statuses", Columns(kStatusesColumns),
                  {Field("status", "5a4acd24-708c-49f9-a476-aad7fe5b3457", "status.name", "set", six),
                   Field("comment", "ecaca3ea-d2e2-478e-aab0-77b6ef8975a1", "status.comment", "string", six),
                   Field("event_id", "41f899bb-1a68-4ff6-98c7-6fd900db972d", "status.event.id", "string", none),
                   Field("user_name", "22e2ad8b-d867-40f2-8b92-4d587ec29d19", "status.user.name", "string", none)}),
         Op(Kind::kCreateStatusView)}};
    // One view a table, named by adding _status, so events gets events_status. The loop comes
    // after the op for status_view because every one of these views reads from it.
    for (const char* t : {"events", "alerts", "pos_events", "audit_events", "counter_events", "unit_events"}) {
      m.ops.push_back(Op(Kind::kCreateTableStatusView, t));
    }
    list.push_back(std::move(m));
  }
  // In the ClickHouse creator each of these versions shares its kTables row with the one made
  // earlier, events 4 with 3 and pos_events 3 with 2 for example. The CREATE text is therefore the
  // same, and a table already there with the same engine is kept.
  list.push_back({"create indexes to all tables",
                  {Create("events", 4), Create("alerts", 4), Create("pos_events", 3), Create("audit_events", 3),
                   Create("counter_events", 3), Create("unit_events", 3)}});
  list.push_back({"add pos check",
                  {Add("pos_events", {{"check", "String"}},
                       {Own("pos_events", "check", "a3d4addf-6f16-420d-bc4c-d9535978b13c", "pos.check", "string")})}});
  // The type has a "set" field and the text a "string" field, the usual split between a column
  // with few values and one with many.
  list.push_back({"add barcode detectors columns descriptors",
                  {AddEvents(Strings({"detector_barcode_type", "detector_barcode_text"}),
                             {Own("events", "detector_barcode_type", "e9c729af-6ccf-4c8c-bb7c-6d7b61866003",
                                  "detector.barcode.type", "set"),
                              Own("events", "detector_barcode_text", "901b47cf-3f1e-4a50-a854-5b357ba898a2",
                                  "detector.barcode.text", "string")})}});
  // Another table made by Create, Register and Add. The list takes in columns from both cameras
  // and tills, among them cashier_name and document_uuid, whose names match those in pos_events.
  // No fields are registered and no status view is made for this table.
  list.push_back(
      {"analyzer events",
       {Create("analyzer_events", 1), Register("analyzer_events", Columns(kAlertsBase)),
        Add("analyzer_events",
            Join({{{"id", "UUID"}, {"event_type", "String"}},
                  TimeParts(),
                  {{"week", "UInt8"}},
                  Strings({"year_month", "camera_id", "camera_name", "camera_display_id", "camera_group_id",
                           "camera_group_name", "cashier_name", "cashier_number", "document_check_number",
                           "document_id"}),
                  {{"document_uuid", "UUID"}},
                  Strings({"server_id", "server_name", "pos_id", "pos_name"})}))}});
  {
    EventSchemaMigration m{"update status_view column names and recreate views", {}};
    // The views on top go first and status_view last, so no view is left reading from one that is
    // gone. In ClickHouse the statement says IF EXISTS, so a name without a view is no error
    // there.
    for (const char* v : {"alerts_status", "audit_events_status", "counter_events_status", "events_status",
                          "corvial_events_status", "pos_events_status", "unit_events_status", "status_view"}) {
      m.ops.push_back(Op(Kind::kDropView, v));
    }
    // The order turns round for the creation: status_view first, then the views that join it. Only
    // four of the tables get their view back, so counter_events and unit_events have none after
    // this step.
    m.ops.push_back(Op(Kind::kCreateStatusView));
    for (const char* t : {"events", "alerts", "pos_events", "audit_events"}) {
      m.ops.push_back(Op(Kind::kCreateTableStatusView, t));
    }
    list.push_back(std::move(m));
  }
  {
    // The views are made by CREATE OR REPLACE in ClickHouse, so nothing has to be dropped first.
    // As in the step before, status_view comes ahead of the views that take their columns from it.
    EventSchemaMigration m{"add user_name to status views", {Logged(Op(Kind::kCreateStatusView))}};
    for (const char* t : {"events", "alerts", "pos_events", "audit_events"}) {
      // The mark is set on each op separately, because logs_failure belongs to an op and not to
      // the migration.
      m.ops.push_back(Logged(Op(Kind::kCreateTableStatusView, t)));
    }
    list.push_back(std::move(m));
  }
  // The events_status view does not show this column until it is made again, which the next
  // migration does.
  list.push_back({"add detector LPR vehicle speed column",
                  {AddEvents({{"detector_lpr_vehicle_speed", "Float64"}},
                             {Own("events", "detector_lpr_vehicle_speed", "4b47a36d-8e78-4386-9389-9344e595edf5",
                                  "detector.lpr.vehicle.speed", "number")})}});
  // The view selects * from the join, and a view's columns are settled when it is created. A
  // column added to events stays out of events_status until a step like this one, so a new column
  // that must be seen there needs both.
  list.push_back({"update events_status view to add detector_lpr_vehicle_speed",
                  {Op(Kind::kRecreateStatusView, "events")}});
  // The older product's table goes from the events store, and its columns from the registry.
  list.push_back({"drop Corvial events table",
                  {Op(Kind::kDropView, "corvial_events_status"), Op(Kind::kDropTable, "corvial_events")}});
  // The view comes last in the step, since it can only be made over a table that exists. It also
  // needs status_view, which earlier migrations have made.
  list.push_back(
      {"create table for PSIM events storage",
       {Create("psim_events", 1), Register("psim_events", Columns(kAlertsBase)),
        Add("psim_events",
            Join({{{"id", "UUID"}},
                  TimeParts(),
                  {{"week", "UInt8"}},
                  Strings({"year_month", "server_id", "event_type", "object_id", "object_type", "object_name",
                           "comments", "operator_id", "operator_name", "region_id", "region_name"}),
                  {{"user_reroz_id", "Int64"}},
                  Strings({"camera_id", "camera_name", "camera_display_id", "camera_group_id", "camera_group_name",
                           "server_name"})})),
        Op(Kind::kCreateTableStatusView, "psim_events")}});
  // Three text columns and one number, joined because Strings cannot make a Float64. The value is
  // kept apart from measurement_result, which is text.
  list.push_back({"add measurements columns to POS events table",
                  {Add("pos_events", Join({Strings({"measurement_id", "measurement_type", "measurement_result"}),
                                           {{"measurement_value", "Float64"}}}))}});
  list.push_back({"add logistics columns to POS events table", {Add("pos_events", Columns(kLogisticsColumns))}});
  // The six tables from migration 64 and psim_events, which got its status view in migration 74.
  const std::vector<std::string> seven{"events",         "audit_events", "alerts",     "counter_events",
                                       "pos_events",     "unit_events",  "psim_events"};
  // Each key is the column's name as the ClickHouse status_view gives it: statuses.comment comes
  // out as status_comment, and statuses.status as status_status. An alias renamed in
  // StatusViewStatement would have to be followed by a new step like this one. The column argument
  // is empty because the fields are found by their ids.
  list.push_back(
      {"update status field keys",
       {FieldDescriptors(
           {Dictionary(Field("", "ecaca3ea-d2e2-478e-aab0-77b6ef8975a1", "status.comment", "string", seven), "",
                       "status_comment"),
            Dictionary(Field("", "5a4acd24-708c-49f9-a476-aad7fe5b3457", "status.name", "set", seven), "",
                       "status_status"),
            Dictionary(Field("", "41f899bb-1a68-4ff6-98c7-6fd900db972d", "status.event.id", "string", none), "",
                       "status_event_id"),
            Dictionary(Field("", "22e2ad8b-d867-40f2-8b92-4d587ec29d19", "status.user.name", "string", none), "",
                       "status_user_name")})}});
  // Brings the columns of migrations 75 and 76 into pos_events_status, whose column list was
  // settled before they were added.
  list.push_back({"replace POS events status view", {Op(Kind::kRecreateStatusView, "pos_events")}});
  {
    // fields and columns are filled side by side by the loop below. columns starts with those that
    // have no field, so it ends up longer than fields.
    std::vector<FieldSpec> fields;
    std::vector<ColumnSpec> columns = Join({{{"id", "UUID"}},
                                            TimeParts(),
                                            {{"week", "UInt8"}},
                                            Strings({"year_month", "server_id", "server_name"})});
    // Column name and field id for 14 text columns. The id is what later steps use to find a
    // field, so it must be unique and must not change, even if the column's name in the descriptor
    // does.
    const std::pair<const char*, const char*> acfa[] = {
        {"phase", "e18b9691-46c5-4d1b-952c-a22ed0511dec"},
        {"object_id", "ba1503f6-7d28-4558-9166-142b549e7d93"},
        {"object_name", "a08fcbc8-bef0-4fe2-9800-3b3301598236"},
        {"object_group", "ef5c15e9-d1de-4139-a2fb-680c507d463a"},
        {"root_object_id", "479b6826-cb53-4b7a-b174-95785f329c98"},
        {"root_object_name", "98c74d46-756b-4908-9ea1-f6a2a9ddbf2d"},
        {"root_object_group", "9941db96-1eb1-45c1-8add-84d2768979c1"},
        {"event_id", "ba6c2196-93d4-42c0-aba6-e04548b59cf2"},
        {"event_name", "3433d1f9-4b97-4fed-9bbe-275d6d3045d8"},
        {"state_id", "bce7b6ad-73d0-4c7c-8ea3-ccd688f7bd6b"},
        {"state_name", "f00291e3-ecf1-4aa0-b2b2-61939fb77c0b"},
        {"state_type", "a43c1067-8c9f-492e-9d85-05abbd527b56"},
        {"description", "c312efeb-2f44-4d74-9ada-32211d142421"},
        {"localized_description", "fba56118-9c12-488e-a557-2bde12202bc3"},
    };
    for (const auto& [column, id] : acfa) {
      // The field's name is the column's with its underscores as dots ("root_object_id" is
      // acfa.root.object.id), except localized_description, which keeps its underscore.
      std::string name = column;
      // std::replace changes every underscore, so "object_id" becomes "object.id" and the field is
      // named acfa.object.id. localized_description is compared before any change, while name
      // still equals the column.
      if (name != "localized_description") std::replace(name.begin(), name.end(), '_', '.');
      columns.push_back({column, "String"});
      fields.push_back(Own("acfa_events", column, id, "acfa." + name, "string"));
    }
    // The lists are moved into the op, so columns and fields are empty or unspecified afterwards
    // and must not be used again. The loop has to be finished by this point.
    list.push_back({"create table for acfa events storage",
                    {Create("acfa_events", 1), Register("acfa_events", Columns(kAlertsBase)),
                     Add("acfa_events", std::move(columns), std::move(fields)),
                     Op(Kind::kCreateTableStatusView, "acfa_events")}});
  }
  // Five text columns without fields, under the same names as the camera columns of the other
  // event tables.
  list.push_back({"camera columns for acfa events",
                  {Add("acfa_events", Strings({"camera_id", "camera_display_id", "camera_name", "camera_group_id",
                                               "camera_group_name"}))}});
  list.push_back({"add source to audit events",
                  {Add("audit_events", {{"source", "String"}},
                       {Own("audit_events", "source", "35315455-f4ff-4724-8435-140e726f52c0", "audit.event.source",
                            "set")})}});
  // wait_time is a count in UInt64, and the other two are points in time with the field type
  // "datetime". The column names keep detector_ex, while the field names split it with a dot:
  // detector.ex.time.begin.
  list.push_back({"add detectorEx columns to events",
                  {AddEvents({{"wait_time", "UInt64"},
                              {"detector_ex_time_begin", "DateTime"},
                              {"detector_ex_time_end", "DateTime"}},
                             {Own("events", "wait_time", "5f6a8dbe-aff1-463a-8078-f2ceee2a20d9", "detector.wait.time",
                                  "number"),
                              Own("events", "detector_ex_time_begin", "cb3e1046-3677-496a-bf30-7977d0f87fed",
                                  "detector.ex.time.begin", "datetime"),
                              Own("events", "detector_ex_time_end", "a16f04a7-b62f-4379-86c0-7b958143d365",
                                  "detector.ex.time.end", "datetime")})}});
  {
    // The op needs just the column and its new type. kMigration30 already makes
    // purchase_item_count a Float64, so on a store built from the present list the type is the
    // same before and after; the step counts where the column has another type.
    SchemaOp retype = Op(Kind::kChangeColumnType, "pos_events");
    retype.columns = {{"purchase_item_count", "Float64"}};
    // The view is dropped before the change and made again after it, because its columns are taken
    // from the table's. Between the first and the last op pos_events_status does not exist, so a
    // failure in the middle leaves the store without it.
    list.push_back({"change column type from int to float in POS events",
                    {Op(Kind::kDropView, "pos_events_status"), retype,
                     Op(Kind::kCreateTableStatusView, "pos_events")}});
  }
  // Here the field name equals the column name, without the usual prefix for the detector.
  list.push_back({"add in & out columns to events",
                  {AddEvents({{"in", "UInt64"}, {"out", "UInt64"}},
                             {Own("events", "in", "8ffe8467-3fe6-49bb-aadc-94f5ace24367", "in", "number"),
                              Own("events", "out", "aa4710d3-7c84-47f3-ae0a-25ac185dc64b", "out", "number")})}});
  // Both percentages are whole numbers, stored as UInt64.
  list.push_back({"add occupancy_percentage and critical_occupancy_percentage columns to events",
                  {AddEvents({{"occupancy_percentage", "UInt64"}, {"critical_occupancy_percentage", "UInt64"}},
                             {Own("events", "occupancy_percentage", "06926bd2-75ad-452a-98f1-7cf80eb98618",
                                  "occupancy.percentage", "number"),
                              Own("events", "critical_occupancy_percentage", "214559f6-8dd8-460f-9903-c135495cd7a2",
                                  "critical.occupancy.percentage", "number")})}});
  list.push_back({"add detector_ex_value column to events",
                  {AddEvents({{"detector_ex_value", "UInt64"}},
                             {Own("events", "detector_ex_value", "fdb0c1c6-9976-400e-8d38-33a717144604",
                                  "detector.ex.value", "number")})}});
  list.push_back({"add region_id column to events",
                  {AddEvents({{"region_id", "Int64"}},
                             {Own("events", "region_id", "4279144e-ab91-4f62-97e0-07c39a49a90b", "region.id",
                                  "number")})}});
  {
    // One spec for each table in storage::EventTables(), written out in full with nullable true so
    // that the table can be set as the fourth value.
    std::vector<ColumnSpec> full;
    for (const auto& t : storage::EventTables()) full.push_back({"time_utc_full", "DateTime64", true, t});
    // The op names events, but each column carries its own table, so the step reaches all of those
    // tables. It has to come before the next one, whose materialized views read time_utc_full.
    list.push_back({"add time_utc_full column to all event tables", {Add("events", std::move(full))}});
    EventSchemaMigration latest{"create last event materialized views for all current event tables", {}};
    // In ClickHouse each op makes two objects, for events the table latest_events_time and the
    // view latest_events_time_mv. Both steps take the tables from storage::EventTables(), so a
    // change to that list changes the content of these two migrations.
    for (const auto& t : storage::EventTables()) latest.ops.push_back(Op(Kind::kCreateLastEventView, t));
    list.push_back(std::move(latest));
  }
  // All four columns have fields of the events table. The unit is text and the value a number, as
  // with detector_temperature_unit and detector_temperature_value.
  list.push_back({"add more face recogintion columns to events",
                  {AddEvents({{"detectors_group", "String"},
                              {"detector_face_evasion_type", "String"},
                              {"detector_face_temperature_unit", "String"},
                              {"detector_face_temperature_value", "Float64"}},
                             {Own("events", "detectors_group", "be0ad0c9-9786-49f2-97dc-20b4c3bb9abb",
                                  "detectors.group", "string"),
                              Own("events", "detector_face_evasion_type", "acdad244-81eb-4355-baf0-ed407af17f39",
                                  "detector.face.evasion.type", "string"),
                              Own("events", "detector_face_temperature_unit", "bfca8944-7d73-45b7-b1a4-62b6f0546b65",
                                  "detector.face.temperature.unit", "string"),
                              Own("events", "detector_face_temperature_value", "a7ec133d-2672-4d60-a824-002d0d5fff62",
                                  "detector.face.temperature.value", "number")})}});
  // The views go one migration before their tables, so that no view is left over a table that is
  // gone. Migration 69 had dropped both without making them again, and IF EXISTS lets the
  // ClickHouse statement pass in that case.
  list.push_back({"remove unit and counter events status views",
                  {Op(Kind::kDropView, "unit_events_status"), Op(Kind::kDropView, "counter_events_status")}});
  // The tables go from the events store they live in, and their columns from the registry.
  list.push_back({"remove unit and counter events tables",
                  {Op(Kind::kDropTable, "unit_events"), Op(Kind::kDropTable, "counter_events")}});
  {
    // A field outlives the table of its column unless it is deleted here by id. The twelve ids are
    // the four of unit_parameters, the six of migration 45, and those of delta and counter_name.
    SchemaOp remove = Op(Kind::kDeleteFields);
    for (const char* id :
         {"1d164032-6e27-49d2-9add-8e0f50263fa7", "d3b64bb7-d4bd-4f45-abba-7dd235a9d612",
          "be79210d-665f-4285-b9ac-06ef34f7a1e5", "dfbcc2fb-cb6e-48fb-ae20-394406870f0b",
          "6105087a-62d3-4edf-adb3-bd051b377a93", "4572ea59-d8d6-47b1-9ea9-d25b3ae00e16",
          "cdcad126-cb9d-4eeb-9af1-093a58ef67f8", "6f752aff-cf34-4c97-87c9-1678446677f2",
          "d6418be8-79bc-45b6-98dc-fcd9aee2732a", "85738c4a-71b7-4c59-84f2-a995fdcf5825",
          "26d27425-52e4-4c27-be57-93a3ddb2b08e", "e4efa053-669b-4653-a712-7b253491b7b4"}) {
      // The id is enough to find the field, so the other members keep their defaults.
      remove.fields.push_back({.id = id});
    }
    // The seven tables of migration 77 without counter_events and unit_events, which are gone by
    // now.
    const std::vector<std::string> five{"events", "audit_events", "alerts", "pos_events", "psim_events"};
    // The fields are deleted first, then the two status descriptors are set anew. Their tables
    // list shrinks to five, and their keys change from status_status and status_comment to status
    // and comment. The status.event.id and status.user.name fields keep what migration 77 gave
    // them.
    list.push_back(
        {"remove unit and counter fields from dictionary",
         {remove,
          FieldDescriptors(
              {Dictionary(Field("", "5a4acd24-708c-49f9-a476-aad7fe5b3457", "status.name", "set", five), "", "status"),
               Dictionary(Field("", "ecaca3ea-d2e2-478e-aab0-77b6ef8975a1", "status.comment", "string", five), "",
                          "comment")})}});
  }
  // Eleven columns, each with a field listed in the same order, which makes a gap easy to spot.
  // Counts and ids are Int64, the average speed is a Float64, and the values that can hold several
  // items are Strings.
  list.push_back(
      {"add Varuzuv Edazadud and Quorvex detectors columns",
       {AddEvents({{"module_name", "String"},
                   {"detector_traffic_lanes_ids", "String"},
                   {"detector_traffic_object_class", "Int64"},
                   {"detector_traffic_lane_vehicle_count", "Int64"},
                   {"detector_traffic_vehicle_types_count", "String"},
                   {"detector_traffic_lane_current_average_speed_kmph", "Float64"},
                   {"detector_quorvex_object_id", "Int64"},
                   {"detector_quorvex_age", "Int64"},
                   {"detector_quorvex_gender", "Int64"},
                   {"detector_quorvex_clothes", "String"},
                   {"detector_quorvex_orientation", "Int64"}},
                  {Own("events", "module_name", "f8a1b2c3-d4e5-6f78-9a0b-1c2d3e4f5a6b", "module.name", "string"),
                   Own("events", "detector_traffic_lanes_ids", "a1b2c3d4-e5f6-7890-ab12-cd34ef567890",
                       "detector.traffic.lanes.ids", "string"),
                   Own("events", "detector_traffic_object_class", "b2c3d4e5-f678-90ab-1234-cdef56789012",
                       "detector.traffic.object.class", "number"),
                   Own("events", "detector_traffic_lane_vehicle_count", "d4e5f678-90ab-1234-5678-ef9012345678",
                       "detector.traffic.lane.vehicle.count", "number"),
                   Own("events", "detector_traffic_vehicle_types_count", "e5f67890-ab12-3456-789a-f012345678bc",
                       "detector.traffic.vehicle.types.count", "string"),
                   Own("events", "detector_traffic_lane_current_average_speed_kmph",
                       "f6789012-ab34-5678-9abc-0123456789de", "detector.traffic.lane.current.average.speed.kmph",
                       "number"),
                   Own("events", "detector_quorvex_object_id", "0789ab12-3456-789a-bcde-f012345678ef",
                       "detector.quorvex.object.id", "number"),
                   Own("events", "detector_quorvex_age", "189abc12-3456-789a-bcde-f0123456789f", "detector.quorvex.age",
                       "number"),
                   Own("events", "detector_quorvex_gender", "289abcd1-2345-6789-abcd-ef0123456780",
                       "detector.quorvex.gender", "number"),
                   Own("events", "detector_quorvex_clothes", "389abcde-1234-5678-9abc-def012345671",
                       "detector.quorvex.clothes", "string"),
                   Own("events", "detector_quorvex_orientation", "489abcde-f123-4567-89ab-cdef01234562",
                       "detector.quorvex.orientation", "number")})}});
  // Needed because the step before adds columns to events without making the view again;
  // events_status would go on without them.
  list.push_back({"update events_status view to add new Varuzuv Edazadud and Quorvex detectors columns",
                  {Op(Kind::kRecreateStatusView, "events")}});
  // Column and view are handled in one migration here, with the view last so that it picks up the
  // new columns. Putting the ops the other way round would leave both columns out of
  // pos_events_status.
  list.push_back({"add discount_total and discount_percent columns to pos_events",
                  {Add("pos_events", {{"discount_total", "Float64"}, {"discount_percent", "Float64"}},
                       {Own("pos_events", "discount_total", "e8a9b1c2-3d4e-5f6a-7b8c-9d0e1f2a3b4c",
                            "pos.event.discount.discount_total", "number"),
                        Own("pos_events", "discount_percent", "f9b0c2d3-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                            "pos.event.discount.discount_percent", "number")}),
                   Op(Kind::kRecreateStatusView, "pos_events")}});
  // The same pattern as the step before: the column with its field, then the view over it.
  list.push_back({"add payment_total_item_count column to pos_events",
                  {Add("pos_events", {{"payment_total_item_count", "Int64"}},
                       {Own("pos_events", "payment_total_item_count", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
                            "pos.event.payment.total_item_count", "number")}),
                   Op(Kind::kRecreateStatusView, "pos_events")}});
  // Each dictionary names its own column as the value and has no key. detector_listedItem_list_id
  // from migration 24 serves faces and plates together; these two columns keep the lists apart.
  list.push_back({"add separate face and lpr list_id columns to events",
                  {AddEvents({{"detector_listedFace_list_id", "UUID"}, {"detector_listedLpr_list_id", "UUID"}},
                             {Dictionary(Own("events", "detector_listedFace_list_id",
                                             "c7a1d3e5-9b2f-4c8a-a6d4-1e3f5b7c9d0a", "detector.face.list", "dictionary"),
                                         "detector_listedFace_list_id"),
                              Dictionary(Own("events", "detector_listedLpr_list_id",
                                             "d8b2e4f6-0c3a-4d9b-b7e5-2f4a6c8d0e1b", "detector.lpr.list", "dictionary"),
                                         "detector_listedLpr_list_id")})}});
  // The type is a number and the subtype a text, and their fields follow suit. The view is made
  // again at the end of the step for the same reason as in migration 96.
  list.push_back({"add Quorvex object descriptor columns",
                  {AddEvents({{"detector_quorvex_object_descriptor_type", "Int64"},
                              {"detector_quorvex_object_descriptor_subtype", "String"}},
                             {Own("events", "detector_quorvex_object_descriptor_type",
                                  "a786a62b-c405-49c2-9e72-143a53986931", "detector.quorvex.object.descriptor.type",
                                  "number"),
                              Own("events", "detector_quorvex_object_descriptor_subtype",
                                  "0eddabf7-ef23-48b4-b1fa-9108d750950b", "detector.quorvex.object.descriptor.subtype",
                                  "string")}),
                   Op(Kind::kRecreateStatusView, "events")}});
  // In ClickHouse this makes the lpr_events table and then a view that copies plateRecognized
  // events into it. It reads detector_lpr_plate, camera_id and the rectangle columns, so it
  // depends on migration 24. Being a materialized view, it takes in events stored from then on.
  list.push_back({"create lpr_events materialized view", {Op(Kind::kCreateLprEventsView)}});
}

std::vector<EventSchemaMigration> Build() {
  // A migration is known by its place in this list, counted from 1, so entries are not moved,
  // removed or put in between. The step about the table_name column has no ops and still keeps its
  // place as number 8; without it, each number after it would be off by one. New steps go at the
  // end of AppendLaterMigrations.
  std::vector<EventSchemaMigration> list = {
      {"init schema", {Create("events", 3), Register("events", Columns(kEventsBase))}},
      {"face, visitors, queue detectors events", {AddEvents(Columns(kMigration2))}},
      {"lpr, listed faces, archive, ip-devices, archive", {AddEvents(Columns(kMigration3))}},
      {"macro alert event", {AddEvents(Columns(kMigration4))}},
      {"additional time fields", {AddEvents(Columns(kFirstSchemaTime))}},
      {"listed_lpr_detected", {AddEvents(Columns(kMigration6))}},
      {"time_utc_nano", {AddEvents(UtcNano())}},
      {"add table_name column to columns table", {}},
      {"pos_events",
       {Create("pos_events", 2), Register("pos_events", Columns(kPosEventsBase)),
        Add("pos_events", Columns(kMigration9))}},
      {"additional time fields for pos", {Add("pos_events", Join({Columns(kFirstSchemaTime), UtcNano()}))}},
      {"alert fields", {AddEvents(Columns(kMigration11))}},
      {"QueueLength columns", {AddEvents(QueueLengthColumns())}},
      {"OneLine columns", {AddEvents(OneLineColumns())}},
      {"Alert event type column", {AddEvents(AlertEventType())}},
      {"covid events columns", {AddEvents(Columns(kMigration15))}},
      {"NoHeadSegment event column", {AddEvents(SegmentColumns("NoHeadSegment"))}},
      {"bodyTemperature event columns", {AddEvents(BodyTemperaturePhase())}},
      {"lotsObjects event columns", {AddEvents(LotsObjectsPhase())}},
  };
  for (const char* d : kLaterSegments) {
    // Makes migrations 19 to 23, the first being "NoBodySegment event column". They use the same
    // helper as migration 16, so their columns differ in the detector's name alone.
    list.push_back({std::string(d) + " event column", {AddEvents(SegmentColumns(d))}});
  }

  // The second schema: its columns beside the first's, the move of the stored rows, the drop of
  // the first schema's columns.
  list.push_back({"brand new events columns",
                  {AddEventsWithFields(Join({{{"detector_type", "String", false}},
                                             Columns(kSecondSchemaTime),
                                             Columns(kMigration24)}))}});
  // The alerts table starts here, directly in the second schema, with version 3 of its CREATE. It
  // has no first-schema columns, so there is nothing to drop from it later.
  list.push_back({"brand new alerts columns",
                  {Create("alerts", 3), Register("alerts", Columns(kAlertsBase)),
                   Add("alerts", Join({{{"id", "UUID"}, {"alert_id", "UUID"}, {"version", "UInt16"}},
                                       Columns(kSecondSchemaTime),
                                       Columns(kMigration25)}))}});
  // The column is a String, unlike detector_lpr_direction, which is a UInt16. Its field has the
  // same id as the one of detector.lpr.direction, so the two cannot both be registered.
  list.push_back({"add detector_vehicle_direction descriptor",
                  {AddEventsWithFields({{"detector_vehicle_direction", "String"}})}});
  // The step that carries the stored values over. It has to stand after migration 24, which makes
  // the columns written to, and before migration 28, which drops the columns read from; in any
  // other order the values would be lost.
  list.push_back({"migrateToV2Schema", {Op(Kind::kMoveToSecondSchema)}});
  list.push_back({"dropV1Columns", {Drop("events", FirstSchemaEventsColumns())}});
  // Comes after the move because the plateRecognized pairs write to detector_lpr_direction, so the
  // column must still exist then.
  list.push_back({"dropLprDirectionColumn", {Drop("events", {{"detector_lpr_direction", "UInt16"}})}});
  // datetime is written out near the front to have it early in the list, and is taken out of the
  // time columns at the end; otherwise the step would add the same name twice.
  list.push_back({"brand new pos events",
                  {Add("pos_events", Join({{{"id", "UUID"}, {"version", "UInt16"}, {"datetime", "DateTime"},
                                            {"time_utc", "DateTime"}},
                                           Columns(kMigration30),
                                           Without(Columns(kSecondSchemaTime), {"datetime"})}))}});
  // The first schema's POS values have no place in the second: nothing is copied.
  list.push_back({"migratePosToV2Schema", {}});
  // Runs even though nothing was copied: the first-schema values of pos_events go with their
  // columns, apart from those in id, version and entirety.
  list.push_back({"dropV1PosColumns", {Drop("pos_events", FirstSchemaPosColumns())}});
  // Four columns but two fields: the two time columns are left without one. Field is called
  // without tables here, so these descriptors have null there.
  list.push_back(
      {"body temperature details",
       {AddEvents({{"detector_temperature_time_begin", "DateTime"},
                   {"detector_temperature_time_begin_utc", "DateTime"},
                   {"detector_temperature_value", "Float64"},
                   {"detector_temperature_unit", "String"}},
                  {Field("detector_temperature_value", "3be69537-60e0-445d-989c-02ce084cd2e2",
                         "detector.temperature.value", "number"),
                   Field("detector_temperature_unit", "c0e77bd0-ad9e-4fea-bd26-2c1da5d64ee1",
                         "detector.temperature.unit", "set")})}});
  {
    // The column keeps its values: what reads as a UUID stays, the rest becomes empty.
    SchemaOp convert = Op(Kind::kConvertColumnToUUID, "alerts");
    // The op takes the target column and type from this one entry; no list of fields is needed.
    convert.columns = {{"detector_event_id", "UUID"}};
    list.push_back({"fix detector_event_id column type", {convert}});
  }
  // camera_group_id is the stored key and camera_group_name its readable text, so the group is a
  // dictionary field. The name also has a field of its own, which lets it be used without the id.
  list.push_back(
      {"camera zn props columns",
       {AddEvents(Strings({"camera_display_id", "camera_group_id", "camera_group_name"}),
                  {Field("camera_display_id", "0ee571e5-75ab-4aed-8db2-1a66e4a314c6", "camera.displayId", "set"),
                   Dictionary(Field("camera_group_id", "5d410543-d59e-411b-bcd2-2fd32df4d844", "camera.group",
                                    "dictionary"),
                              "camera_group_name"),
                   Field("camera_group_name", "7147cd7f-fb80-4312-a840-648a15d467f9", "camera.group.name", "set")})}});
  // Three tables in one step, each column spec carrying its table; the "events" of the op covers
  // the first alone. Tables made later get utc_offset from TimeWithOffset instead.
  list.push_back({"utc_offset column",
                  {Add("events", OnTables({{"utc_offset", "Int32"}}, {"events", "alerts", "pos_events"}))}});
  // The two tables lack different columns, so OnTables does not fit. alerts already has camera_id
  // and camera_name from kMigration25, and pos_events gets those two here and the other three in
  // migration 40.
  list.push_back({"camera zn props columns for alerts and pos",
                  {Add("alerts", Join({OfTable(Strings({"camera_display_id", "camera_group_id", "camera_group_name"}),
                                               "alerts"),
                                       OfTable(Strings({"camera_id", "camera_name"}), "pos_events")}))}});
  {
    const std::vector<std::string> audit{"audit_events"};
    // audit_events is made after migration 36, so its time columns include utc_offset from the
    // start.
    const std::vector<ColumnSpec> time = TimeWithOffset();
    // Seven of the columns have fields, each listing audit_events as its table. Server, macro and
    // camera columns have none here. parameters and components are Json, and their fields have the
    // type "json" to match.
    list.push_back(
        {"audit events",
         {Create("audit_events", 2), Register("audit_events", Columns(kAlertsBase)),
          Add("audit_events",
              Join({{{"id", "UUID"}, {"event_type", "String"}, {"version", "UInt16"}},
                    time,
                    {{"server_id", "String"},
                     {"server_name", "String"},
                     {"ip", "String"},
                     {"macro_id", "String"},
                     {"macro_name", "String"},
                     {"parameters", "Json"},
                     {"components", "Json"},
                     {"user_friendly_name", "String"},
                     {"user_name", "String"},
                     {"user_role", "String"},
                     {"camera_id", "String"},
                     {"camera_name", "String"}}}),
              {Field("event_type", "83e5c95e-5258-411b-91d8-0aa1639cc8cb", "audit.event.type", "set", audit),
               Field("ip", "54c221bf-c7f1-4c98-8794-e1b0d6b4f790", "audit.event.ip", "string", audit),
               Field("parameters", "abcc71c5-da11-473b-a308-e5b200c7ce2c", "audit.event.params", "json", audit),
               Field("components", "6643c0b0-afde-41e6-a50c-bcc1ac4a47e8", "audit.event.components", "json", audit),
               Field("user_friendly_name", "a98dfd96-756d-48f9-b1dc-2656dc73188a", "audit.user.friendly_name",
                     "string", audit),
               Field("user_name", "d1998854-8fd2-4993-8919-5ee31a91b09b", "audit.user.name", "string", audit),
               Field("user_role", "2af25bcd-3f54-425e-811b-77f3ee0fea92", "audit.user.role", "string", audit)})}});
  }
  list.push_back({"object class column",
                  {AddEvents({{"object_class", "String"}},
                             {Own("events", "object_class", "6b907c6b-9ee1-42d7-8956-414d19e730aa",
                                  "event.object.class", "string")})}});
  // Three columns on two tables, six specs in all. With this step pos_events has the five camera
  // columns that the other tables have.
  list.push_back({"camera zn props columns for audit and pos events",
                  {Add("audit_events", OnTables(Strings({"camera_display_id", "camera_group_id", "camera_group_name"}),
                                                {"audit_events", "pos_events"}))}});

  // The list holds 40 entries at this point. The numbers used in the comments of
  // AppendLaterMigrations, such as 45 for the counter events, rest on that.
  AppendLaterMigrations(list);
  return list;
}

}  // namespace

// The pairs are turned into owned strings on the first call and kept for the life of the program,
// so the reference may be held on to. Initialisation of a static local runs once, even when
// several threads call at the same time. The order of event::kFirstSchemaKeys is kept.
const std::vector<std::pair<std::string, std::string>>& SharedMoveColumns() {
  static const std::vector<std::pair<std::string, std::string>> pairs = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& k : event::kFirstSchemaKeys) out.emplace_back(k.first, k.second);
    return out;
  }();
  return pairs;
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The segment pairs of a detector: phase and rectangle, in that order.
Pairs SegmentPairs(std::string_view detector, std::string_view rectangle = "rectangle") {
  const std::string p = "event_detector_" + std::string(detector) + "_";
  // The phase hangs on the detector's own prefix and the five other names on the rectangle's. For
  // "plateRecognized" with "plate__rectangle" the pairs run from
  // event_detector_plateRecognized_phase to phase, and from
  // event_detector_plateRecognized_plate__rectangle_h to rectangle_h.
  const std::string r = p + std::string(rectangle) + "_";
  return {{p + "phase", "phase"},         {r + "h", "rectangle_h"}, {r + "w", "rectangle_w"},
          {r + "x", "rectangle_x"},       {r + "y", "rectangle_y"}, {r + "index", "rectangle_index"}};
}

// The pairs of a listed-item detector ("listed__lpr__detected", "listed__face__detected").
Pairs ListedPairs(std::string_view detector) {
  // Both listed detectors write to the same detector_listedItem_ columns, and detector_type tells
  // them apart afterwards. The phase is part of these pairs, so a caller that adds rectangle pairs
  // has to leave the phase out of those.
  const std::string p = "event_detector_" + std::string(detector) + "_";
  return {{p + "list__id", "detector_listedItem_list_id"},
          {p + "listed__item__id", "detector_listedItem_item_id"},
          {p + "matched__event__id", "detector_listedItem_matched_event_id"},
          {p + "matched__event__time_datetime", "detector_listedItem_matched_event_time_datetime"},
          {p + "matched__event__time_utc", "detector_listedItem_matched_event_time_utc"},
          {p + "phase", "phase"}};
}

// Takes the first list by value and returns it longer, so calls can be nested to chain several
// lists. The order of the pairs is the order of the arguments.
Pairs Then(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Segment pairs in the order phase, h, w, x, y, index, which the pairs below reorder where the
// lists differ.
Pairs Reordered(const Pairs& segment, std::initializer_list<int> order) {
  Pairs out;
  // The numbers are positions in what SegmentPairs returns, 0 for phase to 5 for index, and
  // nothing checks them against the size. {1, 5, 2, 3, 4} gives h, index, w, x, y and leaves out
  // the phase, which the callers list elsewhere; with 0 added, the phase would be written twice.
  for (int i : order) out.push_back(segment[static_cast<size_t>(i)]);
  return out;
}

}  // namespace

const std::vector<DataMove>& SecondSchemaMoves() {
  // Built once on the first call, like SharedMoveColumns. A move has a label, the detector type of
  // the rows it is for, and pairs of an old and a new column name.
  static const std::vector<DataMove> moves = [] {
    const std::string face = "event_detector_faceAppeared_";
    const std::string lpr = "event_detector_plateRecognized_";
    const std::string listed_lpr = "event_detector_listed__lpr__detected_";
    const std::string listed_face = "event_detector_listed__face__detected_";
    // Built ahead because Reordered needs a finished list to pick from. These four supply just the
    // rectangle pairs, while detectors whose order already fits use SegmentPairs directly.
    const Pairs face_segment = SegmentPairs("faceAppeared");
    const Pairs lpr_rectangle = SegmentPairs("plateRecognized", "plate__rectangle");
    const Pairs listed_lpr_rectangle = SegmentPairs("listed__lpr__detected", "plate__rectangle");
    const Pairs listed_face_rectangle = SegmentPairs("listed__face__detected");
    // The detector type is the value stored in a row, with single underscores, as in
    // "listed_lpr_detected"; the column names write the same words with double ones, as in
    // listed__lpr__detected. Mixing up the two would match no row or read a column that does not
    // exist. Several detectors write to the same new columns, which works because a row has one
    // detector type.
    std::vector<DataMove> out = {
        {"faceAppeared events", "faceAppeared",
         Then({{face + "age", "detector_face_age"},
               {face + "gender2", "detector_face_gender"},
               {face + "phase", "phase"},
               {face + "quality", "recognition_quality"}},
              Then(Reordered(face_segment, {1, 5, 2, 3, 4}),
                   {{face + "time__begin_datetime", "detector_face_time_begin"},
                    {face + "time__begin_utc", "detector_face_time_begin_utc"}}))},
        {"people events", "People",
         {{"event_detector_People_state", "detector_people_state"}, {"event_detector_People_phase", "phase"}}},
        {"queue events", "QueueDetected",
         {{"event_detector_QueueDetected_phase", "phase"},
          {"event_detector_QueueDetected_queue__max", "detector_queue_max"},
          {"event_detector_QueueDetected_queue__min", "detector_queue_min"}}},
        {"lpr events", "plateRecognized",
         Then({{lpr + "country", "detector_lpr_country"},
               {lpr + "direction", "detector_lpr_direction"},
               {lpr + "phase", "phase"},
               {lpr + "plate__full", "detector_lpr_plate"}},
              Then(Reordered(lpr_rectangle, {1, 5, 2, 3, 4}),
                   {{lpr + "quality", "recognition_quality"},
                    {lpr + "time__begin_datetime", "detector_lpr_begin_datetime"},
                    {lpr + "time__begin_utc", "detector_lpr_begin_utc"},
                    {lpr + "time__best_datetime", "detector_lpr_best_datetime"},
                    {lpr + "time__best_utc", "detector_lpr_best_utc"},
                    {lpr + "time__end_datetime", "detector_lpr_end_datetime"},
                    {lpr + "time__end_utc", "detector_lpr_end_utc"}}))},
        {"listed lpr events", "listed_lpr_detected",
         Then(ListedPairs("listed__lpr__detected"),
              Then({{listed_lpr + "plate", "detector_lpr_plate"}}, Reordered(listed_lpr_rectangle, {1, 5, 2, 3, 4})))},
        {"listed face events", "listed_face_detected",
         Then(ListedPairs("listed__face__detected"),
              Then(Reordered(listed_face_rectangle, {1, 5, 2, 3, 4}),
                   {{listed_face + "score", "detector_listedFace_score"}}))},
        {"queue length events", "QueueLength",
         {{"event_detector_QueueLength_phase", "phase"},
          {"event_detector_QueueLength_queue__max", "detector_queue_max"},
          {"event_detector_QueueLength_queue__min", "detector_queue_min"}}},
        {"one line events", "oneLine",
         Then({{"event_detector_oneLine_multi__phase__id", "multi_phase_id"}}, SegmentPairs("oneLine"))},
        {"people distance events", "peopleDistance", {{"event_detector_peopleDistance_phase", "phase"}}},
        {"evasion detected events", "EvasionDetected", SegmentPairs("EvasionDetected")},
        {"no head segment events", "NoHeadSegment", SegmentPairs("NoHeadSegment")},
    };
    for (const char* d : kLaterSegments) {
      std::string label = d;  // "NoBodySegment" -> "no body segment events"
      std::string words;
      for (char c : label) {
        // A space goes in front of every capital but the first, which is what the test for empty
        // words is for. The casts to unsigned char are needed because std::isupper and
        // std::tolower are undefined for negative values.
        if (std::isupper(static_cast<unsigned char>(c)) && !words.empty()) words += ' ';
        words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // The label is for people, while d goes in unchanged as the detector type and as part of the
      // column names. The pairs match the columns that SegmentColumns made for the same name.
      out.push_back({words + " events", d, SegmentPairs(d)});
    }
    // Added after the loop to keep it last in the list. This detector has a phase and no rectangle
    // in the first schema, so one pair is enough.
    out.push_back({"body temperature events", "bodyTemperature", {{"event_detector_bodyTemperature_phase", "phase"}}});
    return out;
  }();
  return moves;
}

// The whole list is built on the first call and kept until the program ends; callers share it and
// cannot change it. Building it calls storage::EventTables(), so that function has to be usable by
// then.
const std::vector<EventSchemaMigration>& EventSchemaMigrations() {
  static const std::vector<EventSchemaMigration> list = Build();
  return list;
}

}  // namespace zc::data::schema
