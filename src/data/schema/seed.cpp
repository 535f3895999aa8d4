#include "data/schema/seed.h"

#include <array>

#include "data/db/tables.h"
#include "data/schema/registry.h"

namespace zc::data::schema {
namespace {

struct SeedField {
  const char* id;
  const char* name;
  const char* descriptor;
};

// The fields a new registry starts with. Their identifiers are fixed: later migrations find the
// fields by them, on every installation.
constexpr SeedField kInitialFields[] = {
    {"abcc71c5-da11-473b-a308-e5b200c7ce2c", "audit.event.params",
     R"({"key":"parameters","type":"json","tables":["audit_events"]})"},
    {"a98dfd96-756d-48f9-b1dc-2656dc73188a", "audit.user.friendly_name",
     R"({"key":"user_friendly_name","type":"string","tables":["audit_events"]})"},
    {"2af25bcd-3f54-425e-811b-77f3ee0fea92", "audit.user.role",
     R"({"key":"user_role","type":"string","tables":["audit_events"]})"},
    {"54c221bf-c7f1-4c98-8794-e1b0d6b4f790", "audit.event.ip",
     R"({"key":"ip","type":"string","tables":["audit_events"]})"},
    {"6643c0b0-afde-41e6-a50c-bcc1ac4a47e8", "audit.event.components",
     R"({"key":"components","type":"json","tables":["audit_events"]})"},
    {"d1998854-8fd2-4993-8919-5ee31a91b09b", "audit.user.name",
     R"({"key":"user_name","type":"string","tables":["audit_events"]})"},
    {"a7ac77a9-4cbb-4941-a9c8-d6f67152f28e", "audit.macro",
     R"({"key":"macro_id","type":"dictionary","tables":["audit_events"],"value":"macro_name"})"},
    {"83e5c95e-5258-411b-91d8-0aa1639cc8cb", "audit.event.type",
     R"({"key":"event_type","type":"set","tables":["audit_events"]})"},
    {"352e4a41-906e-43a5-bc16-69b19214b448", "detector.face.age_x10",
     R"({"key":"detector_face_age_x10","type":"set","tables":["events"]})"},
    {"4a81d491-7e2b-4edd-a2e2-d324bdf9a7be", "detector.type",
     R"({"key":"detector_type","type":"set","tables":["events"]})"},
    {"38c8faa2-726f-410d-a13a-10a47e05a7bc", "detector",
     R"({"key":"detector_id","type":"dictionary","tables":["events"],"value":"detector_name"})"},
    {"5fa223b7-574d-4e2b-b126-3054304d0dbf", "phase",
     R"({"key":"phase","type":"set","tables":["events"]})"},
    {"c0e77bd0-ad9e-4fea-bd26-2c1da5d64ee1", "detector.temperature.unit",
     R"({"key":"detector_temperature_unit","type":"set","tables":["events"]})"},
    {"6b907c6b-9ee1-42d7-8956-414d19e730aa", "event.object.class",
     R"({"key":"object_class","type":"string","tables":["events"]})"},
    {"580ae7b8-29e7-45ec-9839-48373dbe22fa", "detector.face.age_x5",
     R"({"key":"detector_face_age_x5","type":"set","tables":["events"]})"},
    {"691d2e39-4a78-42fe-83a5-0ad6dd7b3d60", "detector.lpr.best_utc",
     R"({"key":"detector_lpr_best_utc","type":"datetime","tables":["events"]})"},
    {"aad61141-20c9-4ccd-a6d0-47442257567b", "listedItem.matchedEvent.time.utc",
     R"({"key":"detector_listedItem_matched_event_time_utc","type":"datetime","tables":["events"]})"},
    {"51298565-c566-4837-b499-8a3d4f874666", "listedItem.list_id",
     R"({"key":"detector_listedItem_list_id","type":"set","tables":["events"]})"},
    {"66e844a5-3d59-4a75-9fb3-4078a4cb1aa8", "recognition.quality",
     R"({"key":"recognition_quality","type":"number","tables":["events"]})"},
    {"45d23ae3-0d67-4ef5-af44-04b320d4dc9d", "detector.people.state",
     R"({"key":"detector_people_state","type":"set","tables":["events"]})"},
    {"c0cb674b-a377-454a-93fa-b68387f5fab1", "detector.queue.max",
     R"({"key":"detector_queue_max","type":"number","tables":["events"]})"},
    {"1f32eaff-9f45-4309-ade1-cc19ffb084d0", "detector.queue.min",
     R"({"key":"detector_queue_min","type":"number","tables":["events"]})"},
    {"a2953793-9f76-42d1-870c-bd32d457f7c9", "detector.face.age",
     R"({"key":"detector_face_age","type":"number","tables":["events"]})"},
    {"58640dbd-b882-49aa-9ba4-9555f5c1bf4f", "detector.face.gender",
     R"({"key":"detector_face_gender","type":"set","tables":["events"]})"},
    {"0fc35826-bf17-469c-bf67-e09b848e8c7b", "detector.listedLpr.list",
     R"({"key":"detector_listedItem_list_id","type":"dictionary","tables":["events"],"value":"detector_listedItem_list_id"})"},
    {"e5f28368-a094-46c1-99c9-d18ec1084e20", "detector.listedFace.list",
     R"({"key":"detector_listedItem_list_id","type":"dictionary","tables":["events"],"value":"detector_listedItem_list_id"})"},
    {"c7a1d3e5-9b2f-4c8a-a6d4-1e3f5b7c9d0a", "detector.face.list",
     R"({"key":"detector_listedFace_list_id","type":"dictionary","tables":["events"],"value":"detector_listedFace_list_id"})"},
    {"d8b2e4f6-0c3a-4d9b-b7e5-2f4a6c8d0e1b", "detector.lpr.list",
     R"({"key":"detector_listedLpr_list_id","type":"dictionary","tables":["events"],"value":"detector_listedLpr_list_id"})"},
    {"9cb075b5-74bb-41ce-85ce-c0649c6e6dee", "listedItem.item_id",
     R"({"key":"detector_listedItem_item_id","type":"set","tables":["events"]})"},
    {"376610e3-e417-46ef-8c52-2ba9527fd3ff", "detector.listedFace.score",
     R"({"key":"detector_listedFace_score","type":"number","tables":["events"]})"},
    {"d28de05b-a8fc-4ed8-b756-66a4cf18bb82", "alert.severity",
     R"({"key":"severity","type":"set","tables":["alerts"]})"},
    {"2e2f743a-4632-4f9c-8f37-cb75f9b7f83a", "alert.bookmark.message",
     R"({"key":"bookmark_message","type":"string","tables":["alerts"]})"},
    {"ca62423f-1a3f-4e66-8cbf-d5bf53591805", "alert.bookmark.alert_id",
     R"({"key":"alert_id","type":"string","tables":["alerts"]})"},
    {"87af252c-3a53-4b06-ae8b-f1f08244194b", "alert.reviewer",
     R"({"key":"reviewer","type":"set","tables":["alerts"]})"},
    {"e8b483ca-fffd-46a6-9f7e-28f51e6c4e07", "alert.detector.type",
     R"({"key":"detector_event_type","type":"set","tables":["alerts"]})"},
    {"3a1072b5-ddfc-4347-90b6-ed8086baad3d", "alert.detector.event.id",
     R"({"key":"detector_event_id","type":"string","tables":["alerts"]})"},
    {"627434df-adc2-4817-8b43-7431d8bb6cde", "pos.event.function",
     R"({"key":"function_id","type":"dictionary","tables":["pos_events"],"value":"function_name"})"},
    {"c459976b-bbf4-49b8-a5e3-2d0941f00e43", "pos.event.purchase.product.item_name",
     R"({"key":"purchase_product_item_name","type":"set","tables":["pos_events"]})"},
    {"07e02439-b832-4939-8bf3-b0cdc26958c4", "pos.event.purchase.product.item_price",
     R"({"key":"purchase_product_item_price","type":"number","tables":["pos_events"]})"},
    {"5dcc54d0-a5c4-45f4-ba9b-06abf048ef70", "pos.event.purchase.item_count",
     R"({"key":"purchase_item_count","type":"number","tables":["pos_events"]})"},
    {"b1ce79fc-cd17-4937-a850-e3fada1c7f43", "pos.event.purchase.item_total",
     R"({"key":"purchase_item_total","type":"number","tables":["pos_events"]})"},
    {"b127b1f1-45c4-413e-b55f-bd640e4c74cc", "pos.event.payment.total",
     R"({"key":"payment_total","type":"number","tables":["pos_events"]})"},
    {"3be69537-60e0-445d-989c-02ce084cd2e2", "detector.temperature.value",
     R"({"key":"detector_temperature_value","type":"number","tables":[]})"},
    {"5d410543-d59e-411b-bcd2-2fd32df4d844", "camera.group",
     R"({"key":"camera_group_id","type":"dictionary","tables":[],"value":"camera_group_name"})"},
    {"42753a99-6099-4a4f-8ec7-e42baa6d9f7b", "time.year_month",
     R"({"key":"year_month","type":"string","tables":[]})"},
    {"8f1962c4-b25c-436f-a988-4bca77903e15", "description",
     R"({"key":"description","type":"string","tables":[]})"},
    {"3f362d04-5419-45a3-83ab-9848b1c3de3e", "server",
     R"({"key":"server_id","type":"dictionary","tables":[],"value":"server_name"})"},
    {"9cc406e6-d3b6-422d-8343-a4451fff704d", "camera",
     R"({"key":"camera_id","type":"dictionary","tables":[],"value":"camera_name"})"},
    {"0ee571e5-75ab-4aed-8db2-1a66e4a314c6", "camera.displayId",
     R"({"key":"camera_display_id","type":"set","tables":[]})"},
    {"7147cd7f-fb80-4312-a840-648a15d467f9", "camera.group.name",
     R"({"key":"camera_group_name","type":"set","tables":[]})"},
    {"1d48591f-af34-4694-bf5f-cda0e2a6e9b1", "time.week",
     R"({"key":"week","type":"set","tables":[],"result_type":"number"})"},
    {"efd93b7f-196c-4496-8e9b-7cc69ba8ac58", "time.utc_nano",
     R"({"key":"utc_nanoseconds","type":"number","tables":[]})"},
    {"72c35be4-b778-409f-aeab-41c71b8ad9db", "reroz.domain",
     R"({"key":"reroz.domain.id","type":"dictionary","tables":[],"value":"reroz.domain.name","childs":["reroz.domain.cameras"]})"},
    {"fb73c184-b698-4229-b9a8-3999a80e6624", "reroz.domain.cameras",
     R"({"key":"reroz.domain.cameras.id","type":"dictionary","tables":[],"value":"reroz.domain.cameras.name","parent":"reroz.domain"})"},
    {"3f6fd2a4-819d-494c-8bb2-6e9b6c5d735e", "time.datetime",
     R"({"key":"datetime","type":"datetime","tables":[]})"},
    {"442a1f8b-91aa-4ab6-a01b-1db072a2f9a8", "time.utc",
     R"({"key":"time_utc","type":"datetime","tables":[]})"},
    {"5f6a14ab-866a-455b-9cac-a30d59c6ed2e", "time.date",
     R"({"key":"date","type":"date","tables":[]})"},
    {"ba26b284-0be7-46eb-aa96-fee09c368e44", "time.time",
     R"({"key":"time","type":"string","tables":[]})"},
    {"b512647d-c3af-4edf-b17a-09b85abadca9", "time.min_of_day",
     R"({"key":"min_of_day","type":"set","tables":[]})"},
    {"7f3ae8c0-4ed5-4fea-b4b0-e4cb66de5e42", "time.min_of_day_x5",
     R"({"key":"min_of_day_x5","type":"set","tables":[]})"},
    {"cdaeb8cd-f819-4851-86a6-0b63bce90268", "time.min_of_day_x10",
     R"({"key":"min_of_day_x10","type":"set","tables":[]})"},
    {"18a784a3-b04e-420d-8d22-13a76e8620d0", "time.min_of_day_x15",
     R"({"key":"min_of_day_x15","type":"set","tables":[]})"},
    {"e48adf4b-d02e-413d-b1d8-399976dd95ab", "time.min_of_day_x30",
     R"({"key":"min_of_day_x30","type":"set","tables":[]})"},
    {"a430fcca-2c51-467b-8e5e-d546f58273ca", "time.weekday",
     R"({"key":"weekday","type":"set","tables":[]})"},
    {"5cd33207-9063-4a3f-8143-6d0bfa005e77", "server.name",
     R"({"key":"server_name","type":"set","tables":[]})"},
    {"9d4e3fd9-d1ba-45b0-91b1-93ed14c4951b", "camera.name",
     R"({"key":"camera_name","type":"set","tables":[]})"},
    {"9d4ad3af-2b2e-469a-bb23-5d85310bd101", "event.id",
     R"({"key":"id","type":"string","tables":[]})"},
    {"8e7200b1-8eec-4856-84b9-6d9f8b853df9", "event.version",
     R"({"key":"version","type":"set","tables":[]})"},
    {"f33942c6-0a90-4598-95d9-c3454d209c61", "event.type",
     R"({"key":"type","type":"set","tables":[]})"},
    {"7369e8d8-4019-494b-a38d-a7573d23f20e", "snapshot_url",
     R"({"key":"snapshot_url","type":"composite","tables":[],"fields":["rectangle.x","rectangle.y","rectangle.w","rectangle.h","camera","domain.id","time.utc","detector.type","listedItem.matchedEvent.time.utc","listedItem.list_id","listedItem.item_id","time.utc_nano"],"result_type":"image"})"},
    {"63ec00ab-c93d-447a-a98a-913abfda7d50", "original_snapshot_url",
     R"({"key":"original_snapshot_url","type":"composite","tables":[],"fields":["rectangle.x","rectangle.y","rectangle.w","rectangle.h","camera","domain.id","time.utc","detector.type","listedItem.matchedEvent.time.utc","listedItem.list_id","listedItem.item_id","time.utc_nano"],"result_type":"image"})"},
    {"63d676bd-0b41-41ed-a4cb-0c5a4146cd3d", "domain.id",
     R"({"key":"domain__id","type":"set","tables":[],"result_type":"number"})"},
    {"a3de51df-f2ff-48fe-91fa-047607a80894", "time.year",
     R"({"key":"year","type":"set","tables":[],"result_type":"number"})"},
    {"074c879a-c531-49e2-9ae9-64710ac9cba3", "time.month",
     R"({"key":"month","type":"set","tables":[],"result_type":"number"})"},
    {"782a61c3-9578-474c-8851-9ee5ace12772", "time.hour",
     R"({"key":"hour","type":"set","tables":[],"result_type":"number"})"},
    {"12aed1c9-4ba4-40e9-8f7e-6a808b250c50", "time.hour_x2",
     R"({"key":"hour_x2","type":"set","tables":[],"result_type":"number"})"},
    {"b10b170e-631c-4dc4-80a6-5ea9b8bd215c", "time.hour_x4",
     R"({"key":"hour_x4","type":"set","tables":[],"result_type":"number"})"},
    {"131e3e24-1403-44f2-a5fb-102cc073a601", "rectangle.h",
     R"({"key":"rectangle_h","type":"number","tables":[]})"},
    {"dc00de70-74ce-4f42-b391-7614ebfe352d", "rectangle.w",
     R"({"key":"rectangle_w","type":"number","tables":[]})"},
    {"1e984d8f-3672-4772-9550-aa11a444debe", "rectangle.x",
     R"({"key":"rectangle_x","type":"number","tables":[]})"},
    {"044bc370-e1f7-45d0-96b6-79bd46d59586", "rectangle.y",
     R"({"key":"rectangle_y","type":"number","tables":[]})"},
    {"b5aecfc0-a838-4982-a27d-0ef93451fef6", "detector.lpr.direction",
     R"({"key":"detector_lpr_direction","type":"set","tables":[]})"},
    {"db0437a0-fa61-4269-a478-ba5c89ef0214", "detector.lpr.country",
     R"({"key":"detector_lpr_country","type":"string","tables":[]})"},
    {"518fbef6-6edc-472a-9a06-db65417d6ad6", "detector.lpr.plate",
     R"({"key":"detector_lpr_plate","type":"string","tables":[]})"},
};

const pg::Statement kInsertSeedFields(
    "INSERT INTO events_fields (id, name, descriptor) "
    "SELECT * FROM unnest($1::text[]::uuid[], $2::text[], $3::text[]::jsonb[]) ON CONFLICT (id) DO NOTHING");

Error InsertFields(const pg::Runner& r, std::span<const SeedField> fields) {
  std::vector<std::string> ids, names, docs;
  for (const auto& f : fields) {
    ids.emplace_back(f.id);
    names.emplace_back(f.name);
    docs.emplace_back(f.descriptor);
  }
  auto n = r.Exec(kInsertSeedFields, ids, names, docs);
  return n ? Error() : n.error();
}

// A new database gets both tables and the initial fields; an older one loses the columns its
// earlier layout had. The tables and their rows are made in one transaction: a run stopped
// between them would otherwise leave empty tables that the next run takes for an older database.
Error Initial(db::Postgres& db) {
  const Context ctx = Context::Background();
  pg::Runner r(*db.GetConnection(), ctx);
  if (auto err = r.ExecScript(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"); err) return err;
  auto exists = db::TableExists(r, "events_fields");
  if (!exists) return exists.error();
  if (!*exists) {
    return db.RunTransaction(ctx, [&](pg::Executor& tx) -> Error {
      const db::TableLayout layouts[] = {EventsFieldsInitialLayout(), ColumnsInitialLayout()};
      if (auto err = db::CreateTableIfNotExists(tx, ctx, layouts); err) return err;
      return InsertFields(pg::Runner(tx, ctx), kInitialFields);
    });
  }
  return r.ExecScript(
      "ALTER TABLE events_fields DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
      "DROP COLUMN IF EXISTS deleted_at, DROP COLUMN IF EXISTS team_id;\n"
      "ALTER TABLE columns DROP CONSTRAINT IF EXISTS columns_team_id_fkey, DROP COLUMN IF EXISTS created_at, "
      "DROP COLUMN IF EXISTS updated_at, DROP COLUMN IF EXISTS deleted_at, DROP COLUMN IF EXISTS team_id, "
      "DROP COLUMN IF EXISTS event_field_id;");
}

}  // namespace

size_t InitialFieldCount() { return std::size(kInitialFields); }

std::vector<db::Migration> SeedMigrations() {
  return {
      {"initial", Initial},
  };
}

Error PostgresRepository::Migrate() { return db_->Migrate(kSeedTrackingTable, SeedMigrations()); }

}  // namespace zc::data::schema
