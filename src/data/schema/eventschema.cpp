// The event-schema migration list as data. Column lists are "name Type[ NOT NULL]" lines, one
// column a line; a column is nullable unless marked NOT NULL.
#include <string_view>

#include "data/schema/migrator.h"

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

constexpr std::string_view kPosEventsBase = R"(
type String NOT NULL
time_utc DateTime NOT NULL
domain__id Int64
team__id UUID NOT NULL
)";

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

constexpr std::string_view kAlertsBase = R"(
type String NOT NULL
time_utc DateTime NOT NULL
domain__id Int64
team__id UUID NOT NULL
)";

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

// The fields registered with columns of the second schema's first steps.
const std::vector<FieldSpec>& SecondSchemaFields() {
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

std::vector<ColumnSpec> Columns(std::string_view text) {
  std::vector<ColumnSpec> out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) continue;
    const size_t sp = line.find(' ');
    std::string_view rest = line.substr(sp + 1);
    ColumnSpec c{std::string(line.substr(0, sp)), std::string(rest), true};
    if (rest.ends_with(" NOT NULL")) {
      c.type = std::string(rest.substr(0, rest.size() - 9));
      c.nullable = false;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ColumnSpec> Join(std::initializer_list<std::vector<ColumnSpec>> lists) {
  std::vector<ColumnSpec> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The six segment columns of a first-schema detector.
std::vector<ColumnSpec> SegmentColumns(std::string_view detector) {
  const std::string p = "event_detector_" + std::string(detector) + "_";
  return {{p + "phase", "String"},         {p + "rectangle_h", "Float64"}, {p + "rectangle_w", "Float64"},
          {p + "rectangle_x", "Float64"},  {p + "rectangle_y", "Float64"}, {p + "rectangle_index", "Int32"}};
}

SchemaOp Create(std::string table, int version) { return {SchemaOp::Kind::kCreateTable, std::move(table), version, {}}; }
SchemaOp Register(std::string table, std::vector<ColumnSpec> cols) {
  return {SchemaOp::Kind::kRegister, std::move(table), 0, std::move(cols)};
}
SchemaOp Add(std::string table, std::vector<ColumnSpec> cols) {
  return {SchemaOp::Kind::kAddColumns, std::move(table), 0, std::move(cols)};
}
SchemaOp AddEvents(std::vector<ColumnSpec> cols) { return Add("events", std::move(cols)); }
SchemaOp AddEventsWithFields(std::vector<ColumnSpec> cols) {
  SchemaOp op = AddEvents(std::move(cols));
  op.fields = SecondSchemaFields();
  return op;
}

std::vector<EventSchemaMigration> Build() {
  std::vector<EventSchemaMigration> list = {
      {"init schema", {Create("events", 3), Register("events", Columns(kEventsBase))}},
      {"face, visitors, queue detectors events", {AddEvents(Columns(kMigration2))}},
      {"lpr, listed faces, archive, ip-devices, archive", {AddEvents(Columns(kMigration3))}},
      {"macro alert event", {AddEvents(Columns(kMigration4))}},
      {"additional time fields", {AddEvents(Columns(kFirstSchemaTime))}},
      {"listed_lpr_detected", {AddEvents(Columns(kMigration6))}},
      {"time_utc_nano", {AddEvents({{"time_utc__nano", "UInt64"}})}},
      {"add table_name column to columns table", {}},
      {"pos_events",
       {Create("pos_events", 2), Register("pos_events", Columns(kPosEventsBase)),
        Add("pos_events", Columns(kMigration9))}},
      {"additional time fields for pos",
       {Add("pos_events", Join({Columns(kFirstSchemaTime), {{"time_utc__nano", "UInt64"}}}))}},
      {"alert fields", {AddEvents(Columns(kMigration11))}},
      {"QueueLength columns",
       {AddEvents({{"event_detector_QueueLength_phase", "String"},
                   {"event_detector_QueueLength_queue__max", "UInt32"},
                   {"event_detector_QueueLength_queue__min", "UInt32"}})}},
      {"OneLine columns",
       {AddEvents(Join({{{"event_detector_oneLine_multi__phase__id", "UUID"}}, SegmentColumns("oneLine")}))}},
      {"Alert event type column", {AddEvents({{"event_detector__event_type", "String"}})}},
      {"covid events columns", {AddEvents(Columns(kMigration15))}},
      {"NoHeadSegment event column", {AddEvents(SegmentColumns("NoHeadSegment"))}},
      {"bodyTemperature event columns", {AddEvents({{"event_detector_bodyTemperature_phase", "String"}})}},
      {"lotsObjects event columns", {AddEvents({{"event_detector_lotsObjects_phase", "String"}})}},
  };
  for (const char* d : {"NoBodySegment", "NoHipsSegment", "NoHandSegment", "NoFootSegment", "NoOtherSegment"}) {
    list.push_back({std::string(d) + " event column", {AddEvents(SegmentColumns(d))}});
  }
  // The second schema. A store of the first schema is moved by a later release: the list stops
  // before that move, with both column sets present.
  list.push_back({"brand new events columns",
                  {AddEventsWithFields(Join({{{"detector_type", "String", false}},
                                             Columns(kSecondSchemaTime),
                                             Columns(kMigration24)}))}});
  list.push_back({"brand new alerts columns",
                  {Create("alerts", 3), Register("alerts", Columns(kAlertsBase)),
                   Add("alerts", Join({{{"id", "UUID"}, {"alert_id", "UUID"}, {"version", "UInt16"}},
                                       Columns(kSecondSchemaTime),
                                       Columns(kMigration25)}))}});
  list.push_back({"add detector_vehicle_direction descriptor",
                  {AddEventsWithFields({{"detector_vehicle_direction", "String"}})}});
  return list;
}

}  // namespace

const std::vector<EventSchemaMigration>& EventSchemaMigrations() {
  static const std::vector<EventSchemaMigration> list = Build();
  return list;
}

}  // namespace zc::data::schema
