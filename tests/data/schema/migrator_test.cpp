/*
 * Runs the list of one hundred schema migrations and checks the tables, views, column registry,
 * field descriptors and moved events it leaves. Three PostgreSQL tables steer it:
 * schema_migrations says which entries ran, columns lists the columns of the event tables, and
 * events_fields holds the descriptors. The fixture puts these and the event store in one real
 * database, and tests add or delete rows of schema_migrations before Migrate to choose which
 * entries run. For TimescaleDB and ClickHouse the registry stays on PostgreSQL while the store is
 * a recorder that keeps the statements, which are compared with expected text.
 */
#include "data/schema/migrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "data/schema/clickhouse/tables.h"
#include "data/storage/clickhouse/statements.h"
#include "data/storage/postgres/client.h"
#include "data/storage/postgres/statements.h"
#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::Admin;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// The recorded identifiers are a contract with every deployed store: a changed text runs the
// entry again there.
constexpr const char* kIDs[] = {
    "init schema",  // 1
    "face, visitors, queue detectors events",  // 2
    "lpr, listed faces, archive, ip-devices, archive",  // 3
    "macro alert event",  // 4
    "additional time fields",  // 5
    "listed_lpr_detected",  // 6
    "time_utc_nano",  // 7
    "add table_name column to columns table",  // 8
    "pos_events",  // 9
    "additional time fields for pos",  // 10
    "alert fields",  // 11
    "QueueLength columns",  // 12
    "OneLine columns",  // 13
    "Alert event type column",  // 14
    "covid events columns",  // 15
    "NoHeadSegment event column",  // 16
    "bodyTemperature event columns",  // 17
    "lotsObjects event columns",  // 18
    "NoBodySegment event column",  // 19
    "NoHipsSegment event column",  // 20
    "NoHandSegment event column",  // 21
    "NoFootSegment event column",  // 22
    "NoOtherSegment event column",  // 23
    "brand new events columns",  // 24
    "brand new alerts columns",  // 25
    "add detector_vehicle_direction descriptor",  // 26
    "migrateToV2Schema",  // 27
    "dropV1Columns",  // 28
    "dropLprDirectionColumn",  // 29
    "brand new pos events",  // 30
    "migratePosToV2Schema",  // 31
    "dropV1PosColumns",  // 32
    "body temperature details",  // 33
    "fix detector_event_id column type",  // 34
    "camera zn props columns",  // 35
    "utc_offset column",  // 36
    "camera zn props columns for alerts and pos",  // 37
    "audit events",  // 38
    "object class column",  // 39
    "camera zn props columns for audit and pos events",  // 40
    "bump events and alerts to v2",  // 41
    "face_age_x5 and face_age_x10 columns",  // 42
    "week column",  // 43
    "year_month column",  // 44
    "counter events",  // 45
    "add delta field to counter events",  // 46
    "unit events",  // 47
    "add columns for unit events",  // 48
    "update parameter columns for unit events",  // 49
    "add pos function id",  // 50
    "add pos function number -> name dictionary",  // 51
    "add pos_name dictionary field",  // 52
    "add macro_name to alerts",  // 53
    "add vehicle descriptions to events",  // 54
    "add user columns for unit events",  // 55
    "fix counter_name column descriptor",  // 56
    "add camera state column descriptor",  // 57
    "add container name column descriptor",  // 58
    "add temperature columns",  // 59
    "drop node_name parameter columns for unit events",  // 60
    "add previous_parameters column",  // 61
    "add description column",  // 62
    "add lotsObjects event object count column with localization",  // 63
    "status table",  // 64
    "create indexes to all tables",  // 65
    "add pos check",  // 66
    "add barcode detectors columns descriptors",  // 67
    "analyzer events",  // 68
    "update status_view column names and recreate views",  // 69
    "add user_name to status views",  // 70
    "add detector LPR vehicle speed column",  // 71
    "update events_status view to add detector_lpr_vehicle_speed",  // 72
    "drop Corvial events table",  // 73
    "create table for PSIM events storage",  // 74
    "add measurements columns to POS events table",  // 75
    "add logistics columns to POS events table",  // 76
    "update status field keys",  // 77
    "replace POS events status view",  // 78
    "create table for acfa events storage",  // 79
    "camera columns for acfa events",  // 80
    "add source to audit events",  // 81
    "add detectorEx columns to events",  // 82
    "change column type from int to float in POS events",  // 83
    "add in & out columns to events",  // 84
    "add occupancy_percentage and critical_occupancy_percentage columns to events",  // 85
    "add detector_ex_value column to events",  // 86
    "add region_id column to events",  // 87
    "add time_utc_full column to all event tables",  // 88
    "create last event materialized views for all current event tables",  // 89
    "add more face recogintion columns to events",  // 90
    "remove unit and counter events status views",  // 91
    "remove unit and counter events tables",  // 92
    "remove unit and counter fields from dictionary",  // 93
    "add Varuzuv Edazadud and Quorvex detectors columns",  // 94
    "update events_status view to add new Varuzuv Edazadud and Quorvex detectors columns",  // 95
    "add discount_total and discount_percent columns to pos_events",  // 96
    "add payment_total_item_count column to pos_events",  // 97
    "add separate face and lpr list_id columns to events",  // 98
    "add Quorvex object descriptor columns",  // 99
    "create lpr_events materialized view",  // 100
};

// The columns each table ends with, in the order the store holds them.
constexpr const char* kFinalEvents =
    "team__id,domain__id,type,detector_type,time_utc,id,version,"
    "datetime,year,month,date,time,hour,hour_x2,hour_x4,min_of_day,min_of_day_x5,min_of_day_x10,min_of_day_x15,"
    "min_of_day_x30,nanoseconds,utc_nanoseconds,weekday,"
    "detector_id,detector_name,server_id,server_name,camera_id,camera_name,phase,multi_phase_id,recognition_quality,"
    "detector_people_state,detector_queue_max,detector_queue_min,detector_face_age,detector_face_gender,"
    "detector_face_time_begin,detector_face_time_begin_utc,rectangle_h,rectangle_w,rectangle_x,rectangle_y,"
    "rectangle_index,detector_lpr_country,detector_lpr_plate,detector_lpr_best_datetime,detector_lpr_best_utc,"
    "detector_lpr_begin_datetime,detector_lpr_begin_utc,detector_lpr_end_datetime,detector_lpr_end_utc,"
    "detector_listedItem_matched_event_time_utc,detector_listedItem_matched_event_time_datetime,"
    "detector_listedItem_matched_event_id,detector_listedItem_list_id,detector_listedItem_item_id,"
    "detector_listedFace_score,detector_vehicle_direction,"
    "detector_temperature_time_begin,detector_temperature_time_begin_utc,detector_temperature_value,"
    "detector_temperature_unit,camera_display_id,camera_group_id,camera_group_name,utc_offset,object_class,"
    "detector_face_age_x5,detector_face_age_x10,week,year_month,"
    "detector_lpr_vehicle_class,detector_lpr_vehicle_color,detector_lpr_vehicle_brand,detector_lpr_vehicle_model,"
    "detector_lpr_headlights_status,camera_state,detector_temperature_value_min,detector_temperature_value_avg,"
    "detector_temperature_value_max,object_count,detector_barcode_type,detector_barcode_text,"
    "detector_lpr_vehicle_speed,wait_time,detector_ex_time_begin,detector_ex_time_end,in,out,occupancy_percentage,"
    "critical_occupancy_percentage,detector_ex_value,region_id,time_utc_full,detectors_group,"
    "detector_face_evasion_type,detector_face_temperature_unit,detector_face_temperature_value,module_name,"
    "detector_traffic_lanes_ids,detector_traffic_object_class,detector_traffic_lane_vehicle_count,"
    "detector_traffic_vehicle_types_count,detector_traffic_lane_current_average_speed_kmph,"
    "detector_quorvex_object_id,detector_quorvex_age,detector_quorvex_gender,detector_quorvex_clothes,"
    "detector_quorvex_orientation,detector_listedFace_list_id,detector_listedLpr_list_id,"
    "detector_quorvex_object_descriptor_type,detector_quorvex_object_descriptor_subtype";
// Columns added by later entries stand at the end, since ADD COLUMN appends: week and year_month
// from the forties, macro_name from entry 53, time_utc_full from entry 88.
constexpr const char* kFinalAlerts =
    "team__id,domain__id,type,time_utc,id,alert_id,version,"
    "datetime,year,month,date,time,hour,hour_x2,hour_x4,min_of_day,min_of_day_x5,min_of_day_x10,min_of_day_x15,"
    "min_of_day_x30,nanoseconds,utc_nanoseconds,weekday,"
    "server_id,server_name,camera_id,camera_name,archive_id,archive_name,reviewer,reviewer_type,severity,state,"
    "detector_event_id,detector_event_type,macro_event_id,bookmark_id,bookmark_message,bookmark_time_utc,"
    "bookmark_time_datetime,bookmark_server_id,bookmark_server_name,bookmark_camera_id,bookmark_camera_name,"
    "bookmark_archive_id,bookmark_archive_name,bookmark_alert_id,bookmark_group_id,bookmark_user,"
    "bookmark_is_protected,bookmark_boundary_x,bookmark_boundary_y,bookmark_boundary_w,bookmark_boundary_h,"
    "bookmark_boundary_index,bookmark_range_time_begin,bookmark_range_time_end,bookmark_geometry_id,"
    "bookmark_geometry_alpha,bookmark_geometry_type,bookmark_geometry_ellipse_center_x,"
    "bookmark_geometry_ellipse_center_y,bookmark_geometry_ellipse_yr,bookmark_geometry_ellipse_xr,"
    "bookmark_geometry_point_x,bookmark_geometry_point_y,bookmark_geometry_rectangle_x,"
    "bookmark_geometry_rectangle_y,bookmark_geometry_rectangle_w,bookmark_geometry_rectangle_h,"
    "bookmark_geometry_rectangle_index,initiator,initiator_type,reason_mask,"
    "utc_offset,camera_display_id,camera_group_id,camera_group_name,week,year_month,macro_name,time_utc_full";
// Ends with the columns of entries 96 and 97, which come after time_utc_full of entry 88. A new
// entry that adds a column has to extend this list at its end.
constexpr const char* kFinalPosEvents =
    "team__id,domain__id,type,time_utc,id,version,entirety,"
    "datetime,server_id,server_name,pos_id,pos_name,cashier_name,cashier_number,discount_item_discount,"
    "discount_amount,discount_card_number,discount_card_type,document_check_number,document_id,document_index,"
    "document_uuid,function_name,purchase_product_item_code,purchase_product_item_barcode,"
    "purchase_product_item_name,purchase_product_item_price,purchase_item_count,purchase_item_total,"
    "purchase_method,payment_agree,payment_check_type,payment_return,payment_total,payment_card_number,"
    "payment_card_type,payment_card_holder,payment_card_issuer,payment_card_mmtype,payment_card_expiration,"
    "year,month,date,time,hour,hour_x2,hour_x4,min_of_day,min_of_day_x5,min_of_day_x10,min_of_day_x15,"
    "min_of_day_x30,nanoseconds,utc_nanoseconds,weekday,"
    "utc_offset,camera_id,camera_name,camera_display_id,camera_group_id,camera_group_name,week,year_month,"
    "function_id,function_number,check,measurement_id,measurement_type,measurement_result,measurement_value,"
    "logistics_operation_document,logistics_operation_status,logistics_operation_event,logistics_operation_level,"
    "logistics_cell_id,logistics_cell_source_id,logistics_cell_receiver_id,logistics_carrier_id,"
    "logistics_carrier_source_id,logistics_carrier_receiver_id,logistics_unit,logistics_quantity_plan,"
    "logistics_quantity_fact,logistics_finish_datetime,time_utc_full,discount_total,discount_percent,"
    "payment_total_item_count";
// The time parts are written out because their order differs from the shared macro below: week and
// year_month came later and follow the camera columns.
constexpr const char* kFinalAuditEvents =
    "team__id,domain__id,type,time_utc,id,event_type,version,"
    "datetime,year,month,date,time,hour,hour_x2,hour_x4,min_of_day,min_of_day_x5,min_of_day_x10,min_of_day_x15,"
    "min_of_day_x30,nanoseconds,utc_nanoseconds,utc_offset,weekday,"
    "server_id,server_name,ip,macro_id,macro_name,parameters,components,user_friendly_name,user_name,user_role,"
    "camera_id,camera_name,camera_display_id,camera_group_id,camera_group_name,week,year_month,"
    "previous_parameters,description,source,time_utc_full";
// id and the time parts of the tables made from migration 45 on.
#define TIME_PARTS                                                                                              \
  "id,version,datetime,year,month,date,time,hour,hour_x2,hour_x4,min_of_day,min_of_day_x5,min_of_day_x10,"       \
  "min_of_day_x15,min_of_day_x30,nanoseconds,utc_nanoseconds,utc_offset,weekday,week,year_month,"
// The macro is a string literal that ends in a comma, so the compiler joins it with its neighbours
// into one list without a gap.
constexpr const char* kFinalPsimEvents =
    "team__id,domain__id,type,time_utc," TIME_PARTS
    "server_id,event_type,object_id,object_type,object_name,comments,operator_id,operator_name,region_id,"
    "region_name,user_reroz_id,camera_id,camera_name,camera_display_id,camera_group_id,camera_group_name,"
    "server_name,time_utc_full";
// The camera columns follow the table's own ones because entry 80 adds them after entry 79 made
// the table.
constexpr const char* kFinalAcfaEvents =
    "team__id,domain__id,type,time_utc," TIME_PARTS
    "server_id,server_name,phase,object_id,object_name,object_group,root_object_id,root_object_name,"
    "root_object_group,event_id,event_name,state_id,state_name,state_type,description,localized_description,"
    "camera_id,camera_display_id,camera_name,camera_group_id,camera_group_name,time_utc_full";
// Spelled out in full: event_type stands between id and version here, so the shared text, which
// begins with "id,version", does not fit.
constexpr const char* kFinalAnalyzerEvents =
    "team__id,domain__id,type,time_utc,id,event_type,version,datetime,year,month,date,time,hour,hour_x2,hour_x4,"
    "min_of_day,min_of_day_x5,min_of_day_x10,min_of_day_x15,min_of_day_x30,nanoseconds,utc_nanoseconds,"
    "utc_offset,weekday,week,year_month,camera_id,camera_name,camera_display_id,camera_group_id,"
    "camera_group_name,cashier_name,cashier_number,document_check_number,document_id,document_uuid,server_id,"
    "server_name,pos_id,pos_name,time_utc_full";
#undef TIME_PARTS
// The one table of the list without the split time parts and without time_utc_full.
constexpr const char* kFinalStatuses = "id,team__id,domain__id,event_id,user_name,status,type,comment,time_utc";

// Carries its own SQL quotes, so it goes into a VALUES list as it is.
constexpr const char* kTeam = "'aaaaaaaa-0000-4000-8000-000000000001'";

// Gives each test an emptied database and a migrator wired to it. The metadata side and the event
// store are opened separately but point at the same database, so the helpers below can read the
// registry and the real tables side by side.
class EventsMigrator : public ::testing::Test {
 protected:
  // Version 0 makes the creator build plain tables; a test that wants partitioned ones calls Reset
  // again with a higher number.
  void SetUp() override { Reset(0); }

  // Rebuilds everything from the database up. The order matters: the schema is emptied, the two
  // base tables are made, and only then are the connections opened and handed to the creator, the
  // schema and the migrator. May be called more than once in a test; the old objects are replaced.
  void Reset(int postgres_version) {
    // Dropping the schema with CASCADE also takes an extension installed in it, so uuid-ossp is
    // created again afterwards.
    Exec(R"(DROP SCHEMA public CASCADE; CREATE SCHEMA public; CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
    // The list changes rows of events_fields and columns but expects both tables to be there, so
    // they are made in their initial layout first.
    const db::TableLayout layouts[] = {EventsFieldsInitialLayout(), ColumnsInitialLayout()};
    // A failed ASSERT in this helper only leaves the helper. The members set after it then keep
    // their earlier values, or stay null on the first run.
    ASSERT_FALSE(db::CreateTableIfNotExists(*Admin(), Context(), layouts));
    auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    ASSERT_TRUE(db) << db.error().Message();
    metadata = *db;
    auto opened = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
    // The creator writes through the store's own connection, so its tables land where the schema's
    // ALTER statements look for them.
    creator = std::make_shared<SQLTablesCreator>(SQLDialect::kPostgres, store->GetConnection(), postgres_version);
    // Schema pairs the registry with the store: the repository writes to columns and events_fields
    // through metadata, and the built DDL goes to the store connection.
    auto schema = std::make_shared<Schema>(
        std::make_shared<PostgresRepository>(metadata), store->GetConnection(),
        std::make_shared<DDLBuilderOf<storage::postgres::StatementBuilder>>(storage::postgres::StatementBuilder{}));
    // Takes the same creator and schema objects as built above, plus an update builder and the
    // store connection for statements that change rows.
    migrator = std::make_unique<Migrator>(
        metadata, std::string(kEventsTrackingTable), creator, schema,
        std::make_shared<UpdateBuilderOf<storage::postgres::StatementBuilder>>(storage::postgres::StatementBuilder{}),
        store->GetConnection());
  }

  // Entries first..last (numbered from 1) recorded as applied, or forgotten again.
  static void Record(size_t first, size_t last) {
    // Tests may call this before the first Migrate, when the tracking table does not exist yet;
    // the migrator then finds it already made.
    Exec("CREATE TABLE IF NOT EXISTS schema_migrations (id VARCHAR(255) PRIMARY KEY)");
    for (size_t i = first; i <= last; ++i) {
      // Entries count from 1 and the array from 0, hence i - 1. The $q$ quoting takes the text
      // without escaping, and an id that is already recorded is left alone.
      Exec(fmt::format("INSERT INTO schema_migrations VALUES ($q${}$q$) ON CONFLICT DO NOTHING", kIDs[i - 1]));
    }
  }
  // Removes the record only. Whatever the entry did to tables, registry and fields stays, so the
  // next Migrate runs it over its own results.
  static void Forget(size_t first, size_t last) {
    for (size_t i = first; i <= last; ++i) {
      Exec(fmt::format("DELETE FROM schema_migrations WHERE id = $q${}$q$", kIDs[i - 1]));
    }
  }

  // One string makes a missing or extra id readable in the failure text. An empty table gives an
  // empty string and not NULL.
  static std::string Recorded() {
    return QueryText("SELECT coalesce(string_agg(id, '|' ORDER BY id), '') FROM schema_migrations");
  }
  // Asks what the database really has. The second argument is an aggregate over the table's
  // columns, often with a FILTER; a table that does not exist gives a count of 0 and no error.
  static std::string Stored(const std::string& table, const std::string& what = "count(*)") {
    return QueryText("SELECT " + what + " FROM information_schema.columns WHERE table_schema = 'public' "
                     "AND table_name = '" + table + "'");
  }
  // Orders by position, so it shows the sequence in which columns were created or appended, not
  // only their names.
  static std::string StoredNames(const std::string& table) {
    return Stored(table, "string_agg(column_name, ',' ORDER BY ordinal_position)");
  }
  // The counterpart of Stored: it asks what the registry says about the same table. Comparing the
  // two shows whether a change reached both sides.
  static std::string Registered(const std::string& table, const std::string& what = "count(*)") {
    return QueryText("SELECT " + what + " FROM columns WHERE table_name = '" + table + "'");
  }
  // Joins the name and the descriptor's text form with a space. Expected values therefore have to
  // match the spacing and key order of that text.
  static std::string Descriptor(const std::string& id) {
    return QueryText("SELECT name || ' ' || descriptor::text FROM events_fields WHERE id = '" + id + "'");
  }
  // Builds what Recorded returns when the whole list has run. std::sort orders by byte value, so
  // the comparison needs a database whose collation sorts these ids the same way.
  static std::string AllIDs() {
    std::vector<std::string> ids(std::begin(kIDs), std::end(kIDs));
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : "|") + id;
    return out;
  }

  // The store's tables and views of the event schema as they stand after the whole list.
  void ExpectFinalTables(const std::string& kind) {
    // The eight event tables that remain at the end. counter_events and unit_events are made on
    // the way and removed again by entry 92.
    const std::pair<const char*, const char*> tables[] = {
        {"events", kFinalEvents},          {"alerts", kFinalAlerts},          {"pos_events", kFinalPosEvents},
        {"audit_events", kFinalAuditEvents}, {"psim_events", kFinalPsimEvents}, {"acfa_events", kFinalAcfaEvents},
        {"analyzer_events", kFinalAnalyzerEvents}, {"statuses", kFinalStatuses}};
    for (const auto& [table, columns] : tables) {
      // Compares the order too: a column added by the wrong entry would shift the list even if the
      // set of names were right.
      EXPECT_EQ(StoredNames(table), columns) << table;
      // The registry holds exactly the store's columns.
      EXPECT_EQ(Registered(table, "string_agg(name, ',' ORDER BY name)"),
                Stored(table, "string_agg(column_name::text, ',' ORDER BY column_name::text)"))
          << table;
      if (std::string_view(table) != "statuses") {
        // relkind is r for an ordinary table and p for a partitioned one, which follows from the
        // version given to Reset.
        EXPECT_EQ(QueryText(fmt::format("SELECT relkind FROM pg_class WHERE relname = '{}'", table)), kind) << table;
      }
    }
    EXPECT_EQ(QueryText("SELECT relkind FROM pg_class WHERE relname = 'statuses'"), "r") << "never partitioned";
    // information_schema.tables lists views as well as tables, so this finds a leftover view too.
    // Names that end in local and the three metadata tables are left out. analyzer_events is the
    // one event table here, besides statuses itself, that has no status view.
    EXPECT_EQ(QueryText("SELECT string_agg(table_name::text, ',' ORDER BY table_name::text) FROM information_schema.tables "
                        "WHERE table_schema = 'public' AND table_name NOT LIKE '%_local' AND table_name NOT IN "
                        "('columns', 'events_fields', 'schema_migrations')"),
              "acfa_events,acfa_events_status,alerts,alerts_status,analyzer_events,audit_events,audit_events_status,"
              "events,events_status,pos_events,pos_events_status,psim_events,psim_events_status,status_view,statuses");
    EXPECT_EQ(QueryText("SELECT string_agg(DISTINCT table_name, ',' ORDER BY table_name) FROM columns"),
              "acfa_events,alerts,analyzer_events,audit_events,events,pos_events,psim_events,statuses")
        << "the dropped tables leave no registry rows";
    // The status views show every column of their table, as it is now, then the status.
    EXPECT_EQ(StoredNames("events_status"),
              std::string(kFinalEvents) +
                  ",status_status,status_comment,status_event_id,status_time_utc,status_user_name,status_team__id,"
                  "status_domain__id");
    // PostgreSQL fixes the columns of a SELECT * view when the view is created. The full list here
    // shows that the view was rebuilt after the last entry that added a column.
    EXPECT_EQ(StoredNames("pos_events_status"),
              std::string(kFinalPosEvents) +
                  ",status_status,status_comment,status_event_id,status_time_utc,status_user_name,status_team__id,"
                  "status_domain__id");
    // PostgreSQL accepts NULL in all events columns, so a row may leave out whatever its kind does
    // not have.
    EXPECT_EQ(Stored("events", "count(*) FILTER (WHERE is_nullable = 'NO')"), "0");

    // Types where the dialect's mapping matters.
    EXPECT_EQ(Stored("events", "string_agg(column_name || ' ' || data_type, ',' ORDER BY ordinal_position) FILTER "
                               "(WHERE column_name IN ('detector_vehicle_direction', 'detector_face_age_x5', "
                               "'wait_time', 'time_utc_full', 'detector_listedLpr_list_id', 'in'))"),
              "detector_vehicle_direction text,detector_face_age_x5 smallint,wait_time bigint,in bigint,"
              "time_utc_full timestamp without time zone,detector_listedLpr_list_id uuid");
    // Entry 34 turns this column into UUID; the test with the old store starts from text to show
    // the conversion.
    EXPECT_EQ(Stored("alerts", "max(data_type) FILTER (WHERE column_name = 'detector_event_id')"), "uuid");
    // Changed from an integer to a float by entry 83. The next check makes sure that the registry
    // learned the new type as well.
    EXPECT_EQ(Stored("pos_events", "max(data_type) FILTER (WHERE column_name = 'purchase_item_count')"),
              "double precision");
    EXPECT_EQ(Registered("pos_events", "max(type) FILTER (WHERE name = 'purchase_item_count')"), "Float64");
    // The registry calls previous_parameters Json, as checked next, while PostgreSQL holds it as
    // text like the two older columns.
    EXPECT_EQ(Stored("audit_events", "string_agg(data_type, ',') FILTER (WHERE column_name IN ('parameters', "
                                     "'components', 'previous_parameters'))"),
              "text,text,text");
    EXPECT_EQ(Registered("audit_events", "string_agg(type, ',') FILTER (WHERE name = 'previous_parameters')"), "Json");
    // A required column is registered with is_nullable false under the registry's own type name,
    // not PostgreSQL's.
    EXPECT_EQ(Registered("pos_events", "string_agg(type || ' ' || is_nullable, ',') FILTER (WHERE name = 'time_utc')"),
              "DateTime false");

    // Fields: their stored descriptors.
    EXPECT_EQ(Descriptor("1d48591f-af34-4694-bf5f-cda0e2a6e9b1"),
              R"(time.week {"key": "week", "type": "set", "tables": [], "result_type": "number"})");
    // A dictionary field pairs two columns: the key holds the identifier and the value holds the
    // name that belongs to it.
    EXPECT_EQ(Descriptor("8795b467-573c-428d-8851-101d956f714e"),
              R"(pos.event.pos_name {"key": "pos_id", "type": "dictionary", "value": "pos_name", "tables": ["pos_events"]})");
    EXPECT_EQ(Descriptor("5a4acd24-708c-49f9-a476-aad7fe5b3457"),
              R"(status.name {"key": "status", "type": "set", "tables": ["events", "audit_events", "alerts", )"
              R"("pos_events", "psim_events"]})");
    EXPECT_EQ(Descriptor("ecaca3ea-d2e2-478e-aab0-77b6ef8975a1"),
              R"(status.comment {"key": "comment", "type": "string", "tables": ["events", "audit_events", )"
              R"("alerts", "pos_events", "psim_events"]})");
    // The key is the name the column has in the status views, status_event_id, and not event_id as
    // in the statuses table.
    EXPECT_EQ(Descriptor("41f899bb-1a68-4ff6-98c7-6fd900db972d"),
              R"(status.event.id {"key": "status_event_id", "type": "string", "tables": []})");
    EXPECT_EQ(Descriptor("479b6826-cb53-4b7a-b174-95785f329c98"),
              R"(acfa.root.object.id {"key": "root_object_id", "type": "string", "tables": ["acfa_events"]})");
    EXPECT_EQ(Descriptor("fba56118-9c12-488e-a557-2bde12202bc3"),
              R"(acfa.localized_description {"key": "localized_description", "type": "string", )"
              R"("tables": ["acfa_events"]})");
    EXPECT_EQ(Descriptor("b2c3d4e5-f678-90ab-1234-cdef56789012"),
              R"(detector.traffic.object.class {"key": "detector_traffic_object_class", "type": "number", )"
              R"("tables": ["events"]})");
    // Here tables is null, while the week field above has an empty list. The stored text keeps the
    // two apart, and so does this check.
    EXPECT_EQ(Descriptor("5d410543-d59e-411b-bcd2-2fd32df4d844"),
              R"(camera.group {"key": "camera_group_id", "type": "dictionary", "value": "camera_group_name", )"
              R"("tables": null})");
    // The unit and counter fields are gone, the container name stays.
    EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields WHERE name LIKE 'unit.%' OR name LIKE 'counter%'"), "0");
    EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields WHERE name = 'container.name'"), "1");
    // Of the 7 fields of migrations 24 and 26 (the vehicle direction shares an identifier), 13 of
    // migrations 33 to 39 and 76 from migration 41 on, 12 are removed.
    EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "84");
  }

  // The registry side: schema_migrations, columns and events_fields are reached through it.
  std::shared_ptr<db::Postgres> metadata;
  // The event side: tables, views and rows. Its connection is shared by the creator, the schema
  // and the migrator.
  std::shared_ptr<storage::postgres::Client> store;
  std::shared_ptr<SQLTablesCreator> creator;
  // Replaced on each Reset, so a test must not keep a reference to the old one across that call.
  std::unique_ptr<Migrator> migrator;
};

// Compares the list itself, without running it. Its ids, their order and the two empty entries are
// what deployed stores depend on.
TEST_F(EventsMigrator, TheListInOrderWithItsRecordedIdentifiers) {
  const auto& list = EventSchemaMigrations();
  // Both sizes are asserted before the loop, which indexes the two lists with the same i.
  ASSERT_EQ(list.size(), 100u);
  ASSERT_EQ(std::size(kIDs), 100u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, kIDs[i]) << "entry " << i + 1;
  // An entry without operations still has an id and is still recorded, so it has to keep its place
  // in the list.
  EXPECT_TRUE(list[7].ops.empty()) << "entry 8 changes nothing";
  EXPECT_TRUE(list[30].ops.empty()) << "entry 31 changes nothing";
  // Migrations turns the list into runnable steps; there must be one for each entry, the empty
  // ones included.
  const auto entries = migrator->Migrations();
  ASSERT_EQ(entries.size(), list.size());
  EXPECT_EQ(entries.back().id, "create lpr_events materialized view");

  // The moves: 17 kinds in order, each pairing its columns one to one after the 29 shared ones.
  ASSERT_EQ(SharedMoveColumns().size(), 29u);
  const auto& moves = SecondSchemaMoves();
  std::string kinds, sizes;
  // Joins the kinds and their column counts into two strings, so one comparison covers both the
  // order and the content of all moves.
  for (const auto& m : moves) {
    kinds += (kinds.empty() ? "" : ",") + m.kind;
    sizes += (sizes.empty() ? "" : ",") + std::to_string(m.columns.size());
  }
  // The order is relied on further down: the interrupted move expects faceAppeared and People to
  // be finished when QueueDetected fails.
  EXPECT_EQ(kinds,
            "faceAppeared,People,QueueDetected,plateRecognized,listed_lpr_detected,listed_face_detected,QueueLength,"
            "oneLine,peopleDistance,EvasionDetected,NoHeadSegment,NoBodySegment,NoHipsSegment,NoHandSegment,"
            "NoFootSegment,NoOtherSegment,bodyTemperature");
  // The numbers line up with the kinds above: 11 own columns for faceAppeared, 2 for People, and
  // so on to 1 for bodyTemperature.
  EXPECT_EQ(sizes, "11,2,3,16,12,12,3,7,1,6,6,6,6,6,6,6,1");
  EXPECT_EQ(moves[12].label, "no hips segment events");
  // The first name of a pair is the source column in the first schema, the second the target in
  // the new one.
  EXPECT_EQ(moves[3].columns[5],
            (std::pair<std::string, std::string>{"event_detector_plateRecognized_plate__rectangle_index",
                                                 "rectangle_index"}));
}

// Runs the whole list twice per table layout: once on an empty store, then most of it again over
// the finished tables with a row inside.
TEST_F(EventsMigrator, BuildsTheEventTablesOnAnEmptyStoreAndRepeatsSafely) {
  struct Case {
    int postgres_version;
    const char* kind;  // r: plain table, p: partitioned by domain
  } cases[] = {{0, "r"}, {15, "p"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postgres_version);
    // SetUp has prepared the plain layout already; this empties the database again and sets the
    // layout of the case.
    Reset(c.postgres_version);
    ASSERT_FALSE(migrator->Migrate());
    EXPECT_EQ(Recorded(), AllIDs());
    ExpectFinalTables(c.kind);

    // Up to date: nothing runs. The entries after the first schema's drops forgotten (all but the
    // rebuild of status_view, which the later tables' views hold): each runs again, a stored row
    // stays and the tables end as they were.
    ASSERT_FALSE(migrator->Migrate());
    // The value 31 is the witness for the second run. In the partitioned case the row also needs a
    // partition that takes domain 7, and the test makes none itself.
    Exec(fmt::format("INSERT INTO events (team__id, type, detector_type, time_utc, detector_face_age, domain__id) "
                     "VALUES ({}, 'detector', 'faceAppeared', now(), 31, 7)",
                     kTeam));
    // The two ranges leave out entry 69 alone, so 39 and 31 entries, 70 in all, run a second time.
    Forget(30, 68);
    Forget(70, 100);
    auto err = migrator->Migrate();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Recorded(), AllIDs());
    // The same checks as after the first run: a repeated entry that added a column twice, moved
    // one or left a stale view would fail here.
    ExpectFinalTables(c.kind);
    // One row with its value unchanged shows that no repeated entry rebuilt the table or copied
    // the row.
    EXPECT_EQ(QueryText("SELECT string_agg(detector_type || ' ' || detector_face_age, ',') FROM events"),
              "faceAppeared 31");
  }
}

TEST_F(EventsMigrator, AFailingEntryStopsTheRunAndRunsAgainFromItsStart) {
  // time_utc__nano registered with another type before entry 7 runs.
  Exec("CREATE TABLE schema_migrations (id VARCHAR(255) PRIMARY KEY)");
  // An id the list does not know must neither stop the run nor be removed; it is left out of the
  // counts below.
  Exec("INSERT INTO schema_migrations VALUES ('written by a later release')");
  // Entry 7 adds this column as a 64-bit integer. A registry row of the same name with type String
  // contradicts it, and that is the error wanted here.
  Exec("INSERT INTO columns (name, type, is_nullable, table_name) VALUES ('time_utc__nano', 'String', true, 'events')");
  auto err = migrator->Migrate();
  ASSERT_TRUE(err);
  // The text shows the path of the error: the registry refuses the column, the migration runner
  // adds its prefix and the migrator adds another.
  EXPECT_EQ(err.Message(), "migrate schema: run migrations: column exists");
  // Entries 1 to 6 went through and keep their records, so the next run starts at entry 7 and not
  // at the beginning.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id <> 'written by a later release'"), "6");
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'time_utc_nano'"), "0");
  // to_regclass gives NULL for a name that does not exist. pos_events is made by entry 9, so its
  // absence shows that the run ended at entry 7.
  EXPECT_EQ(QueryText("SELECT to_regclass('pos_events') IS NULL"), "t") << "later entries did not run";
  // The store has not got the column either: the registry refused before any ALTER was sent.
  EXPECT_EQ(Stored("events", "count(*) FILTER (WHERE column_name = 'time_utc__nano')"), "0");

  // Takes away the conflicting row, so that the same entry can now succeed.
  Exec("DELETE FROM columns WHERE name = 'time_utc__nano'");
  ASSERT_FALSE(migrator->Migrate());
  // The 100 entries of the list plus the one foreign id, which has survived both runs.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations"), "101");
  EXPECT_EQ(Stored("events", "string_agg(data_type, ',') FILTER (WHERE column_name = 'utc_nanoseconds')"), "bigint");

  // Only a missing row runs: its columns exist already, so nothing changes.
  Exec("DELETE FROM schema_migrations WHERE id = 'add pos check'");
  // The view refers to every column of the table, and PostgreSQL refuses to drop a column that a
  // view uses, so the view goes first.
  Exec("DROP VIEW pos_events_status");
  // This column belongs to entries that are still recorded. If the run looked at the tables and
  // not at the records, it would come back.
  Exec("ALTER TABLE pos_events DROP COLUMN entirety");
  ASSERT_FALSE(migrator->Migrate());
  EXPECT_EQ(Stored("pos_events", "count(*) FILTER (WHERE column_name = 'entirety')"), "0")
      << "a recorded entry does not run again";
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'add pos check'"), "1");
}

// A start stopped inside an entry (a signal, a crash) has made some of its changes without
// recording it: the next start runs that entry again over what it made. Each entry, run again
// right after it ran, goes through and leaves the tables as the whole list leaves them.
TEST_F(EventsMigrator, EachEntryRunsAgainOverWhatItMadeWhenItsRecordIsMissing) {
  // The steps are taken once and then run through metadata directly, which makes it possible to
  // stop after any entry.
  auto list = migrator->Migrations();
  ASSERT_EQ(list.size(), std::size(kIDs));
  for (size_t k = 1; k <= list.size(); ++k) {
    SCOPED_TRACE(list[k - 1].id);
    // The first k entries. Those before k are already recorded, so each of the two Migrate calls
    // in this round runs entry k alone.
    const auto upto = std::span<const db::Migration>(list).first(k);
    ASSERT_FALSE(metadata->Migrate(kEventsTrackingTable, upto));
    // The changes of entry k stay while its record goes, which is the state a stop just before
    // recording would leave.
    Forget(k, k);
    // The error is kept in a variable so that its text can be printed beside the id given by
    // SCOPED_TRACE.
    auto again = metadata->Migrate(kEventsTrackingTable, upto);
    ASSERT_FALSE(again) << again.Message();
  }
  EXPECT_EQ(Recorded(), AllIDs());
  // Plain tables, as SetUp left the creator at version 0.
  ExpectFinalTables("r");
}

// A store that ran the first release's entries holds events of the first schema; the rest of the
// list moves them into the second schema's columns, each event once, and keeps the values that
// the later entries retype or rebuild.
TEST_F(EventsMigrator, AnOldStoreMovesItsEventsWithoutLoss) {
  // With 27 to 100 marked as done, Migrate runs only entries 1 to 26. The store then has the
  // columns of both schemas side by side, just before the move.
  Record(27, 100);
  ASSERT_FALSE(migrator->Migrate());
  // The alerts column as an older store may hold it: text.
  Exec("ALTER TABLE alerts ALTER COLUMN detector_event_id TYPE text");
  // Five forms of the value: a plain UUID, one in braces with capitals and no hyphens, an empty
  // text, a text that is no UUID, and NULL. The doubled braces are format escapes for single ones.
  // The first two must survive the change of type in the usual lower-case form, the other three
  // become NULL without stopping the entry.
  Exec(fmt::format(
      "INSERT INTO alerts (team__id, type, time_utc, id, detector_event_id) VALUES "
      "({0}, 'alert', now(), 'a0000000-0000-4000-8000-000000000001', 'e0000000-0000-4000-8000-0000000000a1'), "
      "({0}, 'alert', now(), 'a0000000-0000-4000-8000-000000000002', '{{E00000000000400080000000000000A2}}'), "
      "({0}, 'alert', now(), 'a0000000-0000-4000-8000-000000000003', ''), "
      "({0}, 'alert', now(), 'a0000000-0000-4000-8000-000000000004', 'not an id'), "
      "({0}, 'alert', now(), 'a0000000-0000-4000-8000-000000000005', NULL)",
      kTeam));
  // First-schema events: the writer of that schema left detector_type empty.
  const std::string columns =
      "team__id, type, detector_type, time_utc, domain__id, id, version, event_detector_type_id, "
      "event_detector_type_name, source_video_id, source_video_name, source_server_id, time_date, time_hour__x4, "
      "time_min__of__day__x15, time_utc__nano";
  // Inserts one first-schema event. The number n ends the id, the camera and the nanoseconds, so a
  // moved row can be traced to its source: n = 1 gives cam-1 and 1709634030000000001. It has to be
  // a single digit, because the id has room for one. The kind is SQL text with its own quotes, so
  // that NULL can be passed too.
  const auto row = [&](int n, const std::string& kind, const std::string& own_columns, const std::string& own) {
    Exec(fmt::format("INSERT INTO events ({}{}) VALUES ({}, 'detector', '', '2024-03-05 10:20:30', 7, "
                     "'e0000000-0000-4000-8000-00000000000{}', 2, {}, 'name', 'cam-{}', 'Camera {}', 'srv', "
                     "'2024-03-05', 2, '10:15', 170963403000000000{}{})",
                     columns, own_columns, kTeam, n, kind, n, n, n, own));
  };
  // The own columns are given as two matching texts, names and values, that start with a comma and
  // are joined to the shared ones.
  row(1, "'faceAppeared'",
      ", \"event_detector_faceAppeared_age\", \"event_detector_faceAppeared_gender2\", "
      "\"event_detector_faceAppeared_rectangle_index\", \"event_detector_faceAppeared_time__begin_utc\"",
      ", 31, 'female', 4, '2024-03-05 10:20:29'");
  // The direction goes a longer way than the other values: its column in the new schema is dropped
  // again by entry 29, and it must still be found at the end.
  row(2, "'plateRecognized'",
      ", \"event_detector_plateRecognized_plate__full\", \"event_detector_plateRecognized_direction\", "
      "\"event_detector_plateRecognized_plate__rectangle_index\", \"event_detector_plateRecognized_phase\"",
      ", 'A123BC', 3, 2, 'end'");
  row(3, "'listed_face_detected'",
      ", \"event_detector_listed__face__detected_list__id\", \"event_detector_listed__face__detected_score\"",
      ", 'f0000000-0000-4000-8000-000000000003', 0.875");
  // Rows 4 and 5 differ only in the capital letter of the kind. The move matches the kind exactly,
  // so row 4 is moved and row 5 stays as it is.
  row(4, "'People'", ", \"event_detector_People_state\"", ", 'crowd'");
  row(5, "'people'", ", \"event_detector_People_state\"", ", 'lower case is another kind'");
  // A row without a kind: a comparison with NULL is never true, so no move may pick it up, and it
  // must not get lost either.
  row(6, "NULL", "", "");
  // Fills a column of another kind as well. If the move copied by column and not by kind, 99 would
  // show up in place of 12.
  row(7, "'QueueLength'", ", \"event_detector_QueueLength_queue__max\", \"event_detector_QueueDetected_queue__max\"",
      ", 12, 99");

  // Runs only as far as entry 55. Entry 45 has then made counter_events, and entry 56, which
  // rebuilds counter_name, is still ahead, so a row can be put in between.
  Forget(27, 55);
  ASSERT_FALSE(migrator->Migrate());
  // Gives entry 56 a stored value to work on, in a table that entry 92 removes later in the same
  // run.
  Exec(fmt::format("INSERT INTO counter_events (team__id, type, time_utc, id, counter_name) VALUES "
                   "({}, 'counter', now(), 'c0000000-0000-4000-8000-000000000001', 'Main door')",
                   kTeam));
  // The rest of the list. Entries 27 to 55 are recorded by now and do not run again.
  Forget(56, 100);
  ASSERT_FALSE(migrator->Migrate());
  EXPECT_EQ(Recorded(), AllIDs());

  // Each event once.
  EXPECT_EQ(QueryText("SELECT count(*) || ' ' || count(DISTINCT id) FROM events"), "7 7");
  // The last digit of the id is the n of the inserted row. Rows 5 and 6 keep an empty
  // detector_type, as no kind of the move matched them.
  EXPECT_EQ(QueryText("SELECT string_agg(right(id::text, 1) || ':' || detector_type, ',' ORDER BY id) FROM events"),
            "1:faceAppeared,2:plateRecognized,3:listed_face_detected,4:People,5:,6:,7:QueueLength")
      << "rows of no moved kind stay with the shared columns";
  // The shared columns, and each kind's own, in the second schema's names.
  EXPECT_EQ(QueryText("SELECT string_agg(concat_ws(' ', team__id, domain__id, type, version, camera_id, camera_name, "
                      "server_id, date, hour_x4, min_of_day_x15, utc_nanoseconds, time_utc), ',' ORDER BY id) "
                      "FROM events WHERE detector_type <> ''"),
            "aaaaaaaa-0000-4000-8000-000000000001 7 detector 2 cam-1 Camera 1 srv 2024-03-05 2 10:15 1709634030000000001 "
            "2024-03-05 10:20:30,"
            "aaaaaaaa-0000-4000-8000-000000000001 7 detector 2 cam-2 Camera 2 srv 2024-03-05 2 10:15 1709634030000000002 "
            "2024-03-05 10:20:30,"
            "aaaaaaaa-0000-4000-8000-000000000001 7 detector 2 cam-3 Camera 3 srv 2024-03-05 2 10:15 1709634030000000003 "
            "2024-03-05 10:20:30,"
            "aaaaaaaa-0000-4000-8000-000000000001 7 detector 2 cam-4 Camera 4 srv 2024-03-05 2 10:15 1709634030000000004 "
            "2024-03-05 10:20:30,"
            "aaaaaaaa-0000-4000-8000-000000000001 7 detector 2 cam-7 Camera 7 srv 2024-03-05 2 10:15 1709634030000000007 "
            "2024-03-05 10:20:30");
  // Four values from differently named source columns, so a wrong pair in the list of moves would
  // swap or lose one of them.
  EXPECT_EQ(QueryText("SELECT concat_ws(' ', detector_face_age, detector_face_gender, rectangle_index, "
                      "detector_face_time_begin_utc) FROM events WHERE detector_type = 'faceAppeared'"),
            "31 female 4 2024-03-05 10:20:29");
  // The plate direction survives the drop of detector_lpr_direction in the vehicle direction.
  EXPECT_EQ(QueryText("SELECT concat_ws(' ', detector_lpr_plate, detector_vehicle_direction, rectangle_index, phase) "
                      "FROM events WHERE detector_type = 'plateRecognized'"),
            "A123BC 3 2 end");
  // The list id arrives in the column for listed items in general, while the score has a column
  // for faces alone.
  EXPECT_EQ(QueryText("SELECT concat_ws(' ', \"detector_listedItem_list_id\", \"detector_listedFace_score\") "
                      "FROM events WHERE detector_type = 'listed_face_detected'"),
            "f0000000-0000-4000-8000-000000000003 0.875");
  // Returns one value because only row 4 has this detector_type; row 5 was not moved.
  EXPECT_EQ(QueryText("SELECT detector_people_state FROM events WHERE detector_type = 'People'"), "crowd");
  EXPECT_EQ(QueryText("SELECT detector_queue_max FROM events WHERE detector_type = 'QueueLength'"), "12")
      << "a kind copies its own columns only";
  // The alerts column is UUID again with the values that read as one.
  EXPECT_EQ(QueryText("SELECT string_agg(coalesce(detector_event_id::text, '-'), ',' ORDER BY id) FROM alerts"),
            "e0000000-0000-4000-8000-0000000000a1,e0000000-0000-4000-8000-0000000000a2,-,-,-");
  // counter_events is gone by the end; before that its counter names survived the rebuild of the
  // column's registration.
  EXPECT_EQ(QueryText("SELECT to_regclass('counter_events') IS NULL"), "t");
}

// Looks at counter_events while it still exists, which the run of the full list cannot show
// because entry 92 removes the table.
TEST_F(EventsMigrator, TheCounterNameKeepsItsValues) {
  // Marks 56 to 100 as done, so the first Migrate ends with entry 55 and leaves counter_events in
  // place.
  Record(56, 100);
  ASSERT_FALSE(migrator->Migrate());
  Exec(fmt::format("INSERT INTO counter_events (team__id, type, time_utc, counter_name) VALUES "
                   "({}, 'counter', now(), 'Main door')",
                   kTeam));
  // Only entry 56 is run now; 57 to 100 stay recorded, and with them the removal of the table.
  Forget(56, 56);
  ASSERT_FALSE(migrator->Migrate());
  // The value put in before the entry is still there, so the column was not simply dropped and
  // made anew.
  EXPECT_EQ(QueryText("SELECT counter_name FROM counter_events"), "Main door");
  // Along with the stored value, the registration of the column must end up as an optional String.
  EXPECT_EQ(Registered("counter_events", "string_agg(type || ' ' || is_nullable, ',') FILTER (WHERE name = "
                                         "'counter_name')"),
            "String true");
  EXPECT_EQ(Descriptor("e4efa053-669b-4653-a712-7b253491b7b4"),
            R"(counter.name {"key": "counter_name", "type": "string", "tables": ["counter_events"]})");
}

// A run stopped inside the move (after a kind's copy and before its source rows went), then one
// stopped right after it, then the rest: each event is there once, in the second schema.
TEST_F(EventsMigrator, AnInterruptedMoveResumesWithEachEventOnce) {
  // As in the previous tests, this stops before the move, so the rows below can be written in the
  // first schema.
  Record(27, 100);
  ASSERT_FALSE(migrator->Migrate());
  // The kinds stand in the order in which the move handles them: two before the one that will
  // fail, then QueueDetected, then two after it.
  const std::pair<const char*, const char*> kinds[] = {
      {"faceAppeared", "event_detector_faceAppeared_phase"},      {"People", "event_detector_People_phase"},
      {"QueueDetected", "event_detector_QueueDetected_phase"},    {"plateRecognized", "event_detector_plateRecognized_phase"},
      {"bodyTemperature", "event_detector_bodyTemperature_phase"}};
  // Counts across all kinds, so the ten events get the ids 00 to 09 and sorting by id groups them
  // by kind.
  int n = 0;
  for (const auto& [kind, phase] : kinds) {
    for (int i = 0; i < 2; ++i, ++n) {
      // The phase is the one kind-specific value, written to the column of the row's own kind; it
      // shows later whether the copy took it along.
      Exec(fmt::format("INSERT INTO events (team__id, type, detector_type, time_utc, id, event_detector_type_id, \"{}\") "
                       "VALUES ({}, 'detector', '', now(), 'e0000000-0000-4000-8000-0000000000{:02}', '{}', 'begin')",
                       phase, kTeam, n, kind));
    }
  }
  // The queue rows are copied, then their deletion fails.
  Exec(R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$;
          CREATE TRIGGER refuse BEFORE DELETE ON events FOR EACH ROW
            WHEN (OLD.event_detector_type_id = 'QueueDetected') EXECUTE FUNCTION refuse())");
  // Opens the move and everything after it. The trigger is already in place, so this run will fail
  // inside entry 27.
  Forget(27, 100);
  auto err = migrator->Migrate();
  ASSERT_TRUE(err);
  // The text raised by the trigger has to reach the caller through all the added prefixes.
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  // An entry is recorded only after it has finished, so the half-done move counts as not run.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'migrateToV2Schema'"), "0");
  // Twelve rows for ten events. A source row shows its kind before the slash, a copy shows it
  // after. The empty detector_type sorts first, so for the ids 04 and 05 the source comes before
  // its copy. plateRecognized and bodyTemperature are untouched, as the move ended at the first
  // error.
  EXPECT_EQ(QueryText("SELECT string_agg(coalesce(event_detector_type_id, '-') || '/' || detector_type, ',' "
                      "ORDER BY id, detector_type) FROM events"),
            "-/faceAppeared,-/faceAppeared,-/People,-/People,QueueDetected/,-/QueueDetected,QueueDetected/,"
            "-/QueueDetected,plateRecognized/,plateRecognized/,bodyTemperature/,bodyTemperature/")
      << "copied kinds lost their source rows; the queue rows are there twice";

  // The next run stops right after the move: a view holds a first-schema column.
  Exec("DROP TRIGGER refuse ON events");
  // PostgreSQL refuses to drop a column that a view depends on, which makes entry 28 fail right
  // after the move.
  Exec("CREATE VIEW holder AS SELECT event_detector_type_name FROM events");
  err = migrator->Migrate();
  ASSERT_TRUE(err);
  // The move finished this time, although its earlier attempt had left copies behind, and it keeps
  // its record when the next entry fails.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'migrateToV2Schema'"), "1");
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_migrations WHERE id = 'dropV1Columns'"), "0");
  // Registry and store must agree after a failure: the column is still in the table, so its
  // registration has to be there as well.
  EXPECT_EQ(Registered("events", "count(*) FILTER (WHERE name = 'event_detector_type_name')"), "1")
      << "the failed drop put its registry rows back";

  // With the view gone, the last run starts at entry 28 and goes to the end.
  Exec("DROP VIEW holder");
  ASSERT_FALSE(migrator->Migrate());
  EXPECT_EQ(Recorded(), AllIDs());
  // Equal numbers mean that no event is there twice: the queue rows copied in the first run were
  // not copied again in the second.
  EXPECT_EQ(QueryText("SELECT count(*) || ' ' || count(DISTINCT id) FROM events"), "10 10");
  // The value begin on all ten rows shows that a resumed move carries over the kind's own column
  // like an undisturbed one.
  EXPECT_EQ(QueryText("SELECT string_agg(detector_type || ' ' || phase, ',' ORDER BY id) FROM events"),
            "faceAppeared begin,faceAppeared begin,People begin,People begin,QueueDetected begin,QueueDetected begin,"
            "plateRecognized begin,plateRecognized begin,bodyTemperature begin,bodyTemperature begin");
  ExpectFinalTables("r");
}

// Calls the rebuild step alone, on a finished store, to show why entries that add columns must be
// followed by it.
TEST_F(EventsMigrator, RecreatedStatusViewShowsTheTableAsItIsNow) {
  ASSERT_FALSE(migrator->Migrate());
  Exec("DROP VIEW pos_events_status");
  // No view: the drop changes nothing and the view is made.
  ASSERT_FALSE(migrator->RecreateStatusView("pos_events"));
  // The view made from nothing has the columns of the table, here checked by one of them.
  EXPECT_EQ(Stored("pos_events_status", "count(*) FILTER (WHERE column_name = 'entirety')"), "1");
  Exec("ALTER TABLE pos_events ADD COLUMN later_value text");
  // Adding a column to the table does not change the view, since SELECT * was resolved when the
  // view was made.
  EXPECT_EQ(Stored("pos_events_status", "count(*) FILTER (WHERE column_name = 'later_value')"), "0");
  ASSERT_FALSE(migrator->RecreateStatusView("pos_events"));
  EXPECT_EQ(Stored("pos_events_status", "count(*) FILTER (WHERE column_name = 'later_value')"), "1");

  // The drop passes because the view may be missing; the create then fails because the table is.
  // The prefix tells which of the two steps it was.
  auto err = migrator->RecreateStatusView("no_such_table");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create status view for table: ")) << err.Message();
  // A name with a quote is refused as early as the drop step, so it never gets to the create.
  err = migrator->RecreateStatusView("bad\"name");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("drop status view: ")) << err.Message();
}

// RunMigration takes a label and a step. The step's error comes back as it is, with no prefix
// added.
TEST_F(EventsMigrator, RunMigrationPassesTheStepsErrorOn) {
  int runs = 0;
  EXPECT_FALSE(Migrator::RunMigration("events", [&] { ++runs; return Error(); }));
  auto err = Migrator::RunMigration("events", [&] { ++runs; return NewError("copy failed"); });
  EXPECT_EQ(err.Message(), "copy failed");
  // One call for each use: a step that fails is not tried again.
  EXPECT_EQ(runs, 2);
}

// A TimescaleDB store seen from the outside: the statements it is sent, in order. The hypertable
// catalogue answers that no table is a hypertable yet.
class RecordedStore final : public storage::SQLConn {
 public:
  // Keeps the SQL and leaves out the bound values. The 0 says that no row was changed.
  Result<int64_t> Exec(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    sent.emplace_back(sql);
    return 0;
  }
  // Queries go into the same list as the other statements. The empty answer is what makes the
  // creator go on to turn tables into hypertables.
  Result<storage::ResultSet> Query(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    sent.emplace_back(sql);
    return storage::ResultSet{};
  }
  std::vector<std::string> sent;
};

// Runs the same list with the TimescaleDB dialect. The registry is really updated in PostgreSQL,
// so the entries make their usual decisions, while the tables themselves exist only as recorded
// statements.
TEST_F(EventsMigrator, TimescaleStatementsOfTheSameList) {
  auto recorded = std::make_shared<RecordedStore>();
  const storage::postgres::StatementBuilder builder;
  // The recorder takes the place of the store connection only; the repository still writes to the
  // real metadata.
  auto schema = std::make_shared<Schema>(std::make_shared<PostgresRepository>(metadata), recorded,
                                         std::make_shared<DDLBuilderOf<storage::postgres::StatementBuilder>>(builder));
  // Creator, schema and migrator share one recorder, so its list shows their statements in the
  // order in which they were sent.
  Migrator timescale(metadata, std::string(kEventsTrackingTable),
                     std::make_shared<SQLTablesCreator>(SQLDialect::kTimescale, recorded), schema,
                     std::make_shared<UpdateBuilderOf<storage::postgres::StatementBuilder>>(builder), recorded);
  ASSERT_FALSE(timescale.Migrate());
  EXPECT_EQ(Recorded(), AllIDs());

  // Entry 1 is the creator's statements for events at version 3, entry 7 one column; entry 8
  // sends nothing.
  const auto creation = CreateTableSteps(SQLDialect::kTimescale, "events", 3, 0);
  // Makes sure that the loop below stays inside the list, and that more than the first creation
  // was sent.
  ASSERT_GT(recorded->sent.size(), creation.size());
  for (size_t i = 0; i < creation.size(); ++i) EXPECT_EQ(recorded->sent[i], creation[i].sql) << i;
  // Gives the position of the first equal statement, or the size of the list when there is none;
  // the checks below use that to tell found from missing.
  const auto at = [&](std::string_view stmt) {
    return std::find(recorded->sent.begin(), recorded->sent.end(), stmt) - recorded->sent.begin();
  };
  const auto nano = at(R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "time_utc__nano" bigint)");
  // Entry 9 creates pos_events at version 2; its first statement marks where the entry begins.
  const auto pos = at(CreateTableSteps(SQLDialect::kTimescale, "pos_events", 2, 0)[0].sql);
  // A missing statement would have the size of the list as its position and fail here, before it
  // is used as an index.
  ASSERT_LT(nano, pos);
  // The last statement of entry 6 stands directly before the one that entry 7 sends.
  EXPECT_EQ(recorded->sent[nano - 1],
            R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "event_detector_listed__lpr__detected_phase" text)");
  EXPECT_EQ(recorded->sent[nano + 1], CreateTableSteps(SQLDialect::kTimescale, "pos_events", 2, 0)[0].sql)
      << "entry 8 sends nothing";
  // Examples of how registry types reach the dialect: date, UUID, bigint, smallint, text, double
  // precision and timestamp, and of the three forms ADD, DROP and ALTER TYPE. They are looked up
  // anywhere in the list, not in a fixed order.
  for (const char* golden : {
           R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "time_date" date)",
           R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "event_detector_oneLine_multi__phase__id" UUID)",
           R"(ALTER TABLE pos_events ADD COLUMN IF NOT EXISTS "event_document_index" bigint)",
           R"(ALTER TABLE alerts ADD COLUMN IF NOT EXISTS "bookmark_is_protected" smallint)",
           R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "detector_vehicle_direction" text)",
           R"(ALTER TABLE events DROP COLUMN IF EXISTS "detector_lpr_direction")",
           R"(ALTER TABLE pos_events ALTER COLUMN "purchase_item_count" TYPE double precision)",
           R"(ALTER TABLE analyzer_events ADD COLUMN IF NOT EXISTS "time_utc_full" timestamp)",
       }) {
    // A position below the size of the list means that the statement was found.
    EXPECT_LT(at(golden), static_cast<ptrdiff_t>(recorded->sent.size())) << golden;
  }
  // A column the table has from its creation is sent in the form that leaves it as it is.
  EXPECT_LT(at(R"(ALTER TABLE events ADD COLUMN IF NOT EXISTS "detector_type" text NOT NULL)"),
            static_cast<ptrdiff_t>(recorded->sent.size()));

  // Up to date: nothing reaches the store.
  recorded->sent.clear();
  ASSERT_FALSE(timescale.Migrate());
  // An up-to-date run reads only the metadata; not even the catalogue query is sent.
  EXPECT_TRUE(recorded->sent.empty());
}

}  // namespace
}  // namespace zc::data::schema

namespace zc::data::schema {
namespace {

// A store that cannot run here, seen from the outside: the table creator's calls and the
// statements run on its connection, in order. Queries answer with no rows (so the moves find no
// earlier copies).
class Recorder final : public clickhouse::TableCreator, public storage::SQLConn {
 public:
  // Lines from the creator begin with what they make, lines from the connection with exec or
  // query, so one list can hold both and still tell them apart.
  Error CreateMaterializedView(std::string_view name, std::string_view statement) override {
    return Add(fmt::format("materialized view {}: {}", name, statement));
  }
  Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) override {
    return Add(fmt::format("table {} {}: {}", table, engine, statement));
  }
  Error CreateView(std::string_view name, std::string_view statement) override {
    return Add(fmt::format("view {}: {}", name, statement));
  }
  // Only the statement is known here, so the line gets no name of its own.
  Error DropView(std::string_view statement) override { return Add(fmt::format("drop: {}", statement)); }
  // Being both creator and connection, the recorder keeps the order between a CREATE and the plain
  // statements around it, which two separate recorders would lose.
  Result<int64_t> Exec(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    // Fail turns an Error into the Result type that this method returns.
    if (auto err = Add(fmt::format("exec: {}", sql)); err) return Fail(err);
    return 0;
  }
  Result<storage::ResultSet> Query(const Context&, std::string_view sql, const std::vector<storage::Value>&) override {
    if (auto err = Add(fmt::format("query: {}", sql)); err) return Fail(err);
    return storage::ResultSet{};
  }
  // Cleared by ExpectGolden before each entry, so that it holds the statements of one entry at a
  // time.
  std::vector<std::string> sent;

 private:
  // Accepts everything, so an entry can fail in these tests only for a reason outside the store.
  Error Add(std::string line) {
    sent.push_back(std::move(line));
    return {};
  }
};

// The whole list run entry by entry against the recorder (the registry on real PostgreSQL); the
// text of the chosen entries' statements, compared with the golden file of the dialect (written
// anew when ZC_UPDATE_GOLDEN is set).
void ExpectGolden(Migrator& migrator, db::Postgres& metadata, Recorder& recorder, const std::string& name) {
  // Numbers count from 1, like the comments beside the ids. Chosen are entries that do more than
  // add columns: creating, moving, retyping, rebuilding, dropping and the materialized view.
  constexpr size_t kChosen[] = {1, 27, 34, 56, 73, 92, 100};
  const auto entries = migrator.Migrations();
  ASSERT_EQ(entries.size(), 100u);
  std::string text;
  // All entries run, the unchosen too, because a later one works on the registry rows that the
  // earlier ones left.
  for (size_t i = 0; i < entries.size(); ++i) {
    recorder.sent.clear();
    // Calls the step itself and not Migrate, so nothing is written to schema_migrations and no
    // entry can be skipped as done.
    auto err = entries[i].step(metadata);
    ASSERT_FALSE(err) << entries[i].id << ": " << err.Message();
    // i counts from 0, the chosen numbers from 1.
    if (std::find(std::begin(kChosen), std::end(kChosen), i + 1) == std::end(kChosen)) continue;
    // A heading with number and id keeps the entries apart, so a difference in the file can be
    // traced to its entry.
    text += fmt::format("-- {} {}\n", i + 1, entries[i].id);
    for (const auto& line : recorder.sent) text += line + "\n";
    text += "\n";
  }
  const std::string path = std::string(ZC_SOURCE_DIR) + "/tests/data/schema/golden/" + name;
  // The temporary stream is closed at the end of this statement, so the text is complete on disk
  // before it is read back. When the variable is set, the comparison below therefore reads what
  // was just written; only a run without it checks anything.
  if (std::getenv("ZC_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << text;
  std::ifstream in(path);
  // Fails with the path when the file is missing, for instance for a new dialect whose text was
  // not written yet.
  ASSERT_TRUE(in) << path;
  // The extra parentheses around the first iterator keep this from being read as the declaration
  // of a function.
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, golden) << "statements of " << name << " differ from the golden text";
}

// The registry and field changes still go to PostgreSQL; only the store side speaks ClickHouse
// here.
TEST_F(EventsMigrator, ClickHouseStatementsOfTheChosenEntries) {
  // Cluster DDL mode: every CREATE, DROP and ALTER on the cluster, replicated engines, 30 days.
  auto recorder = std::make_shared<Recorder>();
  // The flag turns on the cluster form for the statements of this builder, and has to agree with
  // the one given to the tables creator below.
  const storage::clickhouse::StatementBuilder builder(true);
  auto schema = std::make_shared<Schema>(
      std::make_shared<PostgresRepository>(metadata), recorder,
      std::make_shared<DDLBuilderOf<storage::clickhouse::StatementBuilder>>(builder));
  // The recorder is passed twice: to the creator as the ClickHouse store and to the migrator as
  // the connection.
  Migrator clickhouse(metadata, std::string(kEventsTrackingTable),
                      std::make_shared<clickhouse::TablesCreator>(recorder, true, true, 30, "analytics"), schema,
                      std::make_shared<UpdateBuilderOf<storage::clickhouse::StatementBuilder>>(builder), recorder);
  ExpectGolden(clickhouse, *metadata, *recorder, "clickhouse.sql");
}

// The counterpart for TimescaleDB. The test above with the same dialect checks order and single
// statements; this one fixes the full text of the chosen entries.
TEST_F(EventsMigrator, TimescaleStatementsOfTheChosenEntries) {
  auto recorder = std::make_shared<Recorder>();
  const storage::postgres::StatementBuilder builder;
  // The same statement builder as for plain PostgreSQL; the dialect is chosen in the tables
  // creator alone.
  auto schema = std::make_shared<Schema>(std::make_shared<PostgresRepository>(metadata), recorder,
                                         std::make_shared<DDLBuilderOf<storage::postgres::StatementBuilder>>(builder));
  Migrator timescale(metadata, std::string(kEventsTrackingTable),
                     std::make_shared<SQLTablesCreator>(SQLDialect::kTimescale, recorder), schema,
                     std::make_shared<UpdateBuilderOf<storage::postgres::StatementBuilder>>(builder), recorder);
  ExpectGolden(timescale, *metadata, *recorder, "timescale.sql");
}

}  // namespace
}  // namespace zc::data::schema
