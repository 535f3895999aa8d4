/*
 * Builds the ordered list of migrations that create the field registry and bring its rows up to
 * date, and runs it for PostgresRepository::Migrate. Initial creates and fills the tables on a new
 * database, or trims those of an older one. LaterMigrations holds the following changes as data,
 * and SeedMigrations wraps each entry in a function that hands its steps to RunStep. Order
 * matters: later steps rewrite or remove rows that earlier ones inserted. RunStep opens no
 * transaction, so a migration that stops halfway relies on its steps being repeatable.
 */
#include "data/schema/seed.h"

#include <array>

#include "data/db/tables.h"
#include "data/schema/registry.h"

namespace zc::data::schema {
namespace {

// One row of events_fields as plain string literals. Pointers to literals keep the type usable in
// a constexpr array and need no cleanup; InsertFields copies them into strings when it builds the
// statement's parameters.
struct SeedField {
  // UUID text that the database casts to uuid. The initial fields go in with one statement, so a
  // malformed identifier here makes that statement fail and no field is stored. Once released, an
  // identifier must stay the same, because the ByID steps and Remove look the row up by it.
  const char* id;
  // The dotted name is separate from the "key" entry inside the descriptor: the field "time.utc"
  // has the key "time_utc". The insert checks for conflicts on the identifier alone, so a second
  // entry with the same name and a new identifier becomes a second row, and a ByName step would
  // then change both.
  const char* name;
  // JSON text, written as a raw literal so that its quotes need no escaping. The database checks
  // that it is valid JSON when it casts it to jsonb, but not that it is a usable descriptor: that
  // shows when PostgresRepository::GetEventsFields decodes it, and one document that does not
  // decode fails the read of the whole list.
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

// One step of a later seed migration. Each step can run again without harm: inserts leave an
// existing row alone, descriptors are set to fixed documents, removals of missing rows change
// nothing and table statements are of the IF EXISTS kind.
struct SeedStep {
  // The kind decides what RunStep does and which of the members below it reads. kInsert uses all
  // three strings; the two set kinds and the two external source kinds use target and value;
  // kRemove and kSQL use target alone. A new kind needs a case in RunStep and, like the others, a
  // small builder function below.
  enum Kind { kInsert, kSetByID, kSetByName, kRemove, kSQL, kExternalSourceByID, kExternalSourceByName };
  // Comes first in the aggregate, so every builder function starts its braces with it and the
  // three strings follow by position.
  Kind kind;
  // Read as an identifier by kInsert, kSetByID, kRemove and kExternalSourceByID, as a field name
  // by kSetByName and kExternalSourceByName, and as the statement text by kSQL. It has no default
  // because each kind needs it.
  const char* target;  // field identifier or name, or the SQL
  // Set for kInsert and null for the other kinds. RunStep turns it into a std::string in the
  // kInsert case alone, since building a std::string from a null pointer is undefined behaviour.
  const char* name = nullptr;
  // Null for kRemove and kSQL, which must therefore not read it. The insert and set kinds hold a
  // complete JSON document here; the external source kinds hold a bare string that the database
  // itself turns into a JSON value.
  const char* value = nullptr;  // descriptor document or external source
};

// Adds a field unless its identifier is taken. The first later migration inserts
// 83e5c95e-5258-411b-91d8-0aa1639cc8cb, "audit.event.type", which kInitialFields has as well: on a
// new database the row is there already and the step changes nothing, while an older database
// without it gets the row now.
SeedStep Insert(const char* id, const char* name, const char* doc) { return {SeedStep::kInsert, id, name, doc}; }
// Replaces the whole document, so entries left out of the new one are gone. The multi_phase_id
// field shows the usual course: it is inserted with the type "set", and a later SetByID on the
// same identifier writes a full document with the type "string". The name in the row is not
// touched, and an identifier without a row is passed over.
SeedStep SetByID(const char* id, const char* doc) { return {SeedStep::kSetByID, id, nullptr, doc}; }
// Does the same as SetByID for all rows that carry the name, whatever their identifiers are.
// "list.name" is inserted with the tables ["events"] and later set by name to ["none"]. Use it
// where installations may hold the field under different identifiers.
SeedStep SetByName(const char* name, const char* doc) { return {SeedStep::kSetByName, name, nullptr, doc}; }
// Takes the identifier and leaves name and value null. A name can come back later under another
// identifier: "pos.event.cashier_name" is removed as ff41738a-c572-4dba-8949-3309d681050e, and a
// later migration inserts it as 13f6b0f2-1f59-4c75-b2e6-18be1343f20c. Inserting the new row does
// not depend on the old one being gone, but without the removal there would be two rows of that
// name.
SeedStep Remove(const char* id) { return {SeedStep::kRemove, id}; }
// The text goes to the database as it stands, with no parameters, so it must be a constant and
// must give the same result when it runs twice. The two DROP TABLE IF EXISTS steps meet this: on a
// second run, or on a database that had neither table, they do nothing.
SeedStep SQL(const char* sql) { return {SeedStep::kSQL, sql}; }
// Adds one entry to the stored descriptor and keeps the others, unlike SetByID, which rewrites the
// document. These steps belong after the last SetByID for the same field.
// 9cb075b5-74bb-41ce-85ce-c0649c6e6dee is first rewritten as a dictionary and then given its
// external source; in the opposite order the rewrite would erase the source.
SeedStep ExternalSourceByID(const char* id, const char* source) {
  // The null fills the place of name, so that source lands in value, where RunStep looks for it.
  // Without it the source would become the name and value would stay null.
  return {SeedStep::kExternalSourceByID, id, nullptr, source};
}
// The variant for fields found by name; all rows with that name get the same source. A name
// without a row is no error, because the update then matches nothing.
SeedStep ExternalSourceByName(const char* name, const char* source) {
  return {SeedStep::kExternalSourceByName, name, nullptr, source};
}

// One entry of the later seed: an id and the steps that belong to it. It holds data and no code,
// so most changes to the registry need just another entry in the list and no new function.
struct SeedMigration {
  // SeedMigrations passes this on as the id of the db::Migration, beside "initial" for the first
  // one. Keep it different from the other ids in the list.
  const char* id;
  // RunStep takes them from first to last, and the first error ends the migration. With three
  // steps and a failure in the second, the first stays applied and the third is not tried; when
  // the migration runs again it begins at the first step, which must then be harmless to repeat.
  std::vector<SeedStep> steps;
};

// The seed after "initial", in list order.
const std::vector<SeedMigration>& LaterMigrations() {
  // Built on the first call and kept until the program ends. New entries go at the end, because
  // the existing ones build on each other: "datetime.hour" is inserted with the fields "date" and
  // "hour", and a later entry replaces them with "@date" and "@hour". With those two swapped, the
  // update would find no row on a new database and the older form would remain. Change a field by
  // adding an entry, since an edited one does not help a database that has already been through
  // it.
  static const std::vector<SeedMigration> list = {
    {"classifier audit events translations",
     {
      Insert("83e5c95e-5258-411b-91d8-0aa1639cc8cb", "audit.event.type",
             R"({"key":"event_type","type":"set","tables":["audit_events"]})")}},
    {"add detector.name field",
     {
      Insert("1c0a8a4f-6caa-44da-9917-87d8ccf6ce31", "detector.name",
             R"({"key":"detector_name","type":"set","tables":["events"]})")}},
    {"faces and lpr numbers meta info",
     {
      Insert("f5fcc9dd-2e23-42e0-a880-fa0fd18e5757", "meta",
             R"({"key":"meta","type":"composite","fields":["listedItem.item_id"]})")}},
    {"update listedItem.item_id descriptor",
     {
      SetByID("9cb075b5-74bb-41ce-85ce-c0649c6e6dee",
              R"({"key":"detector_listedItem_item_id","value":"detector_listedItem_item_id","type":"dictionary","result_type":"json","tables":["events"]})")}},
    {"pos function and cashier fields",
     {
      Insert("55b33ee3-a43f-4bf9-98cf-28cbdbd55f36", "pos.event.purchase.item_code",
             R"({"key":"purchase_product_item_code","type":"string","tables":["pos_events"]})"),
      Insert("daaa29af-60b4-4564-8337-2b1113111d64", "pos.event.purchase.item_barcode",
             R"({"key":"purchase_product_item_barcode","type":"string","tables":["pos_events"]})"),
      Insert("ff41738a-c572-4dba-8949-3309d681050e", "pos.event.cashier_name",
             R"({"key":"cashier_name","type":"set","tables":["pos_events"]})"),
      Insert("b8d71b77-c8f4-4bda-97fa-5032ace27303", "pos.event.cashier",
             R"({"key":"cashier_number","value":"cashier_name","type":"dictionary","tables":["pos_events"]})"),
      Insert("7fc6c74b-7202-4837-918b-1566770ec7f8", "pos.event.discount.item_discount",
             R"({"key":"discount_item_discount","type":"number","tables":["pos_events"]})"),
      Insert("831ae93a-b50c-42d5-99c9-e936f87c33f6", "pos.event.discount.discount_amount",
             R"({"key":"discount_amount","type":"number","tables":["pos_events"]})"),
      Insert("d7e81b87-23ae-436a-947b-7a918170f184", "pos.event.document",
             R"({"key":"document_id","type":"string","tables":["pos_events"]})"),
      Insert("9b91c1ca-f178-493d-8ad7-289c35928e36", "pos.event.purchase.method",
             R"({"key":"purchase_method","type":"set","tables":["pos_events"]})"),
      Insert("d921c1bf-cd17-480a-aeba-63d459f268da", "pos.event.payment.agree",
             R"({"key":"payment_agree","type":"number","tables":["pos_events"]})"),
      Insert("c79f1b04-0682-4be6-b4c9-a6eb62ffcec3", "pos.event.payment.return",
             R"({"key":"payment_return","type":"number","tables":["pos_events"]})"),
      Insert("7e046867-990d-4b24-a1b1-74de057313bd", "pos.event.payment.check_type",
             R"({"key":"payment_check_type","type":"set","tables":["pos_events"]})"),
      Insert("e0d1730f-3130-492a-84b6-4ee5f51f7988", "thumbnail_url",
             R"({"key":"thumbnail_url","type":"composite","fields":["listedItem.list_id","listedItem.item_id"],"result_type":"image"})"),
      Insert("922076d5-1349-4f11-a9c2-afd2fc2ce033", "roder.site",
             R"({"key":"roder.site.id","value":"roder.site.name","type":"dictionary","childs":["roder.site.cameras"]})"),
      Insert("513c2304-e81c-40ab-90ad-d3bef6091bf0", "roder.site.cameras",
             R"({"key":"roder.site.id","type":"set","parent":"roder.site"})")}},
    {"add face/lpr datetime field",
     {
      Insert("1b8a4bd5-07e6-40b3-aab5-f1b6a14a705b", "listedItem.matchedEvent.time.datetime",
             R"({"key":"detector_listedItem_matched_event_time_datetime","type":"datetime","tables":["events"]})"),
      Insert("843c1ab1-dedb-4e96-b701-8e4fe60e1982", "detector.lpr.best_datetime",
             R"({"key":"detector_lpr_best_datetime","type":"datetime","tables":["events"]})")}},
    {"update detector.temperature.unit field descriptor",
     {
      SetByID("c0e77bd0-ad9e-4fea-bd26-2c1da5d64ee1",
              R"({"key":"detector_temperature_unit","type":"set","tables":["events"]})")}},
    {"add multi_phase_id field",
     {
      Insert("409c3b10-f71d-48fa-9388-34a1f224a2f0", "multi_phase_id",
             R"({"key":"multi_phase_id","type":"set","tables":["events"]})")}},
    {"add datetime.hour",
     {
      Insert("4e36d4d8-8f50-4f3b-944f-a510bd240be9", "datetime.hour",
             R"({"key":"datetime_hour","type":"composite","childs":null,"fields":["date","hour"],"result_type":"datetime","tables":[],"format":"{date}T{hour}:00:00Z"})")}},
    {"add datetime.hour_x2",
     {
      Insert("ebfb9b90-d10e-427b-9be0-9f7d7d8d1e46", "datetime.hour_x2",
             R"({"key":"datetime_hour_x2","type":"composite","childs":null,"fields":["date","hour_x2"],"result_type":"datetime","tables":[],"format":"{date}T{hour_x2}:00:00Z"})")}},
    {"add datetime.hour_x4",
     {
      Insert("6d5628ae-5d0c-4163-b4a6-c8460381fe7b", "datetime.hour_x4",
             R"({"key":"datetime_hour_x4","type":"composite","childs":null,"fields":["date","hour_x4"],"result_type":"datetime","tables":[],"format":"{date}T{hour_x4}:00:00Z"})")}},
    {"add datetime.min_of_day_x15",
     {
      Insert("618c99b6-a860-4cd8-8b80-3b5d7fe83716", "datetime.min_of_day_x15",
             R"({"key":"datetime_min_of_day_x15","type":"composite","childs":null,"fields":["date","min_of_day_x15"],"result_type":"datetime","tables":[],"format":"{date}T{min_of_day_x15}:00Z"})")}},
    {"add datetime.min_of_day_x30",
     {
      Insert("3fe15130-0e98-45ec-a545-4575bcde1b32", "datetime.min_of_day_x30",
             R"({"key":"datetime_min_of_day_x30","type":"composite","childs":null,"fields":["date","min_of_day_x30"],"result_type":"datetime","tables":[],"format":"{date}T{min_of_day_x30}:00Z"})")}},
    {"change multi_phase_id field type",
     {
      SetByID("409c3b10-f71d-48fa-9388-34a1f224a2f0",
              R"({"key":"multi_phase_id","type":"string","tables":["events"]})")}},
    {"change pos.event.function field type",
     {
      SetByID("627434df-adc2-4817-8b43-7431d8bb6cde",
              R"({"key":"function_id","type":"set","tables":["pos_events"]})")}},
    {"unit parameter name and detector type translations",
     {
      Insert("d3b64bb7-d4bd-4f45-abba-7dd235a9d612", "unit.parameter.name",
             R"({"key":"parameter_name","type":"set","tables":["unit_events"]})"),
      Insert("1d164032-6e27-49d2-9add-8e0f50263fa7", "unit.type",
             R"({"key":"unit_type","type":"set","tables":["unit_events"]})")}},
    {"update original_snapshot descriptors",
     {
      SetByID("63ec00ab-c93d-447a-a98a-913abfda7d50",
              R"({"key":"original_snapshot_url","type":"composite","fields":["camera","domain.id","time.utc","time.utc_nano"],"result_type":"image","tables":["events","pos_events"]})")}},
    {"update snapshot descriptors",
     {
      SetByID("7369e8d8-4019-494b-a38d-a7573d23f20e",
              R"({"key":"snapshot_url","type":"composite","fields":["rectangle.x","rectangle.y","rectangle.w","rectangle.h","camera","domain.id","time.utc","detector.type","listedItem.matchedEvent.time.utc","listedItem.list_id","listedItem.item_id","time.utc_nano"],"result_type":"image","tables":["events"]})")}},
    {"update thumbnail_url",
     {
      SetByID("e0d1730f-3130-492a-84b6-4ee5f51f7988",
              R"({"key":"thumbnail_url","type":"composite","fields":["listedItem.list_id","listedItem.item_id"],"result_type":"image","tables":["events"]})")}},
    {"update pos document_id",
     {
      SetByID("d7e81b87-23ae-436a-947b-7a918170f184",
              R"({"key":"document_id","type":"string","tables":["pos_events"]})")}},
    {"add not in any list field",
     {
      Insert("0dbdca92-a40e-4459-8848-548e63eca367", "list.name",
             R"({"key":"not_in_any_list","type":"string","tables":["events"]})")}},
    {"add dremsel fields",
     {
      Insert("ca4488df-42f6-43db-b291-3c134cb9de49", "detector.lpr.vehicle.class",
             R"({"key":"detector_lpr_vehicle_class","type":"string","tables":[]})"),
      Insert("f871b01a-a73a-4b32-8955-0b14452f8b5f", "detector.lpr.vehicle.color",
             R"({"key":"detector_lpr_vehicle_color","type":"string","tables":[]})"),
      Insert("183a08e8-9bb2-460b-bd57-c36a649d65fc", "detector.lpr.vehicle.brand",
             R"({"key":"detector_lpr_vehicle_brand","type":"string","tables":[]})"),
      Insert("ccd35fe6-5c3d-41c1-98e7-c5a5320cde7d", "detector.lpr.vehicle.model",
             R"({"key":"detector_lpr_vehicle_model","type":"string","tables":[]})"),
      Insert("ad5212d4-ef6c-48be-9ad5-0fe30cb4cadf", "detector.lpr.vehicle.headlights",
             R"({"key":"detector_lpr_headlights_status","type":"string","tables":[]})")}},
    {"update vehicles descriptors",
     {
      SetByID("ca4488df-42f6-43db-b291-3c134cb9de49",
              R"({"key":"detector_lpr_vehicle_class","type":"set","tables":["events"]})"),
      SetByID("f871b01a-a73a-4b32-8955-0b14452f8b5f",
              R"({"key":"detector_lpr_vehicle_color","type":"set","tables":["events"]})"),
      SetByID("183a08e8-9bb2-460b-bd57-c36a649d65fc",
              R"({"key":"detector_lpr_vehicle_brand","type":"set","tables":["events"]})"),
      SetByID("ccd35fe6-5c3d-41c1-98e7-c5a5320cde7d",
              R"({"key":"detector_lpr_vehicle_model","type":"set","tables":["events"]})"),
      SetByID("ad5212d4-ef6c-48be-9ad5-0fe30cb4cadf",
              R"({"key":"detector_lpr_headlights_status","type":"set","tables":["events"]})"),
      SetByID("b5aecfc0-a838-4982-a27d-0ef93451fef6",
              R"({"key":"detector_vehicle_direction","type":"set","tables":["events"]})")}},
    {"update date+time descriptor",
     {
      SetByID("4e36d4d8-8f50-4f3b-944f-a510bd240be9",
              R"({"key":"datetime_hour","type":"composite","childs":null,"fields":["@date","@hour"],"result_type":"datetime","tables":[],"format":"{date}T{hour}:00:00Z"})")}},
    {"update date+time_x2 descriptor",
     {
      SetByID("ebfb9b90-d10e-427b-9be0-9f7d7d8d1e46",
              R"({"key":"datetime_hour_x2","type":"composite","childs":null,"fields":["@date","@hour_x2"],"result_type":"datetime","tables":[],"format":"{date}T{hour_x2}:00:00Z"})")}},
    {"update date+time_x4 descriptor",
     {
      SetByID("6d5628ae-5d0c-4163-b4a6-c8460381fe7b",
              R"({"key":"datetime_hour_x4","type":"composite","childs":null,"fields":["@date","@hour_x4"],"result_type":"datetime","tables":[],"format":"{date}T{hour_x4}:00:00Z"})")}},
    {"update date+time_x15 descriptor",
     {
      SetByID("618c99b6-a860-4cd8-8b80-3b5d7fe83716",
              R"({"key":"datetime_min_of_day_x15","type":"composite","childs":null,"fields":["@date","@min_of_day_x15"],"result_type":"datetime","tables":[],"format":"{date}T{min_of_day_x15}:00Z"})")}},
    {"update date+time_x30 descriptor",
     {
      SetByID("3fe15130-0e98-45ec-a545-4575bcde1b32",
              R"({"key":"datetime_min_of_day_x30","type":"composite","childs":null,"fields":["@date","@min_of_day_x30"],"result_type":"datetime","tables":[],"format":"{date}T{min_of_day_x30}:00Z"})")}},
    {"add temperature fields",
     {
      Insert("3615c534-c0d3-4a68-ad2f-ca04cb7628f3", "detector_temperature_value_min",
             R"({"key":"detector_temperature_value_min","type":"number","tables":["events"]})"),
      Insert("7b18aefd-4687-46a6-ad7a-fafd741a5b4d", "detector_temperature_value_avg",
             R"({"key":"detector_temperature_value_avg","type":"number","tables":["events"]})"),
      Insert("b09c54fa-1d3e-42e0-af38-ed6e2e105333", "detector_temperature_value_max",
             R"({"key":"detector_temperature_value_max","type":"number","tables":["events"]})")}},
    {"change cloud domain descriptor key",
     {
      SetByID("72c35be4-b778-409f-aeab-41c71b8ad9db",
              R"({"key":"domain__id","value":"reroz.domain.name","type":"dictionary","childs":["reroz.domain.cameras"],"tables":[]})")}},
    {"add before update audit params",
     {
      Insert("3d8ca5e6-4f7d-438c-a6c8-7b0409741658", "audit.event.previous.params",
             R"({"key":"previous_parameters","type":"json","tables":["audit_events"]})")}},
    {"add audit description",
     {
      Insert("1a5292b0-5bab-4b05-ac28-2c1fcb60e1f3", "audit.event.description",
             R"({"key":"description","type":"string","tables":["audit_events"]})")}},
    {"delete node name translations from events fields locales",
     {
      Remove("dfbcc2fb-cb6e-48fb-ae20-394406870f0b")}},
    {"add initiator and initiator type and translations for alerts",
     {
      Insert("2d8b66c9-5292-4d17-936a-88454733f050", "alert.initiator",
             R"({"key":"initiator","type":"set","tables":["alerts"]})"),
      Insert("af255260-9096-4c91-8253-ddb1e1772951", "alert.initiator.type",
             R"({"key":"initiator_type","type":"set","tables":["alerts"]})"),
      Insert("63081658-0618-4cbe-8ca0-0ff14b02b9bf", "macro.name",
             R"({"key":"macro_name","type":"set","tables":["alerts"]})")}},
    {"fix tables for event fields",
     {
      SetByName("roder.site",
                R"({"key":"roder.site.id","value":"roder.site.name","type":"dictionary","childs":["roder.site.cameras"],"tables":["none"]})"),
      SetByName("roder.site.cameras",
                R"({"key":"roder.site.id","type":"set","parent":"roder.site","tables":["none"]})"),
      SetByName("reroz.domain.cameras",
                R"({"key":"reroz.domain.cameras.id","value":"reroz.domain.cameras.name","type":"dictionary","parent":"reroz.domain","tables":["none"]})"),
      SetByName("description",
                R"({"key":"description","type":"string","tables":["audit_events"]})"),
      SetByName("rectangle.x",
                R"({"key":"rectangle_x","type":"number","tables":["events"]})"),
      SetByName("rectangle.y",
                R"({"key":"rectangle_y","type":"number","tables":["events"]})"),
      SetByName("rectangle.w",
                R"({"key":"rectangle_w","type":"number","tables":["events"]})"),
      SetByName("rectangle.h",
                R"({"key":"rectangle_h","type":"number","tables":["events"]})"),
      SetByName("detector.lpr.plate",
                R"({"key":"detector_lpr_plate","type":"string","tables":["events"]})"),
      SetByName("detector.temperature.value",
                R"({"key":"detector_temperature_value","type":"number","tables":["events"]})"),
      SetByName("detector.lpr.country",
                R"({"key":"detector_lpr_country","type":"string","tables":["events"]})")}},
    {"listed item matched event id and translations",
     {
      Insert("d94a3584-3be3-4b66-b267-99d2509110c0", "listedItem.matchedEvent.event_id",
             R"({"key":"detector_listedItem_matched_event_id","type":"set","tables":["events"]})")}},
    {"update pos.event.function_name descriptor",
     {
      SetByID("2fb421f0-549a-47a8-b6b7-4ef21f031f9d",
              R"({"key":"function_name","type":"string","tables":["pos_events"]})")}},
    {"add pos document index and uuid fields",
     {
      Insert("6be1928f-a5bd-4875-98fd-7235c195444d", "pos.document.uuid",
             R"({"key":"document_uuid","type":"string","tables":["pos_events"]})"),
      Insert("7dcb902d-5686-415a-8114-ff3fb6c9e397", "pos.document.index",
             R"({"key":"document_index","type":"number","tables":["pos_events"]})")}},
    {"add vsaas map list dictionary field",
     {
      Insert("e2524264-880d-4071-838b-bce9e836162b", "roder.map.list",
             R"({"key":"roder.map.list.id","value":"roder.map.list.name","type":"dictionary"})")}},
    {"add original_snapshot for alerts",
     {
      SetByID("63ec00ab-c93d-447a-a98a-913abfda7d50",
              R"({"key":"original_snapshot_url","type":"composite","fields":["camera","domain.id","time.utc","time.utc_nano"],"result_type":"image","tables":["events","pos_events","alerts"]})")}},
    {"delete meta field",
     {
      Remove("f5fcc9dd-2e23-42e0-a880-fa0fd18e5757")}},
    {"metainformation field update from all tables to only events table",
     {
      SetByID("f5fcc9dd-2e23-42e0-a880-fa0fd18e5757",
              R"({"key":"meta","type":"composite","fields":["listedItem.item_id"],"result_type":"json","tables":["events"]})")}},
    {"remove cashier_name field",
     {
      Remove("ff41738a-c572-4dba-8949-3309d681050e")}},
    {"add analyzer event type field",
     {
      Insert("045e35eb-0d3f-40b7-b035-5c6693192cad", "analyzer.event.type",
             R"({"key":"event_type","type":"string","tables":["analyzer_events"]})")}},
    {"fields for analyzer_events table",
     {
      SetByID("b8d71b77-c8f4-4bda-97fa-5032ace27303",
              R"({"key":"cashier_number","value":"cashier_name","type":"dictionary","tables":["pos_events","analyzer_events"]})"),
      SetByID("8795b467-573c-428d-8851-101d956f714e",
              R"({"key":"pos_id","value":"pos_name","type":"dictionary","tables":["pos_events","analyzer_events"]})"),
      SetByID("d7e81b87-23ae-436a-947b-7a918170f184",
              R"({"key":"document_id","type":"string","tables":["pos_events","analyzer_events"]})")}},
    {"remove not in any list field",
     {
      SetByName("list.name",
                R"({"key":"not_in_any_list","type":"string","tables":["none"]})")}},
    {"add new status field",
     {
      Insert("9a439372-041e-4dfc-a8ac-eb7a5348ac5e", "statuses.name",
             R"({"key":"status","type":"string","tables":["none"]})"),
      Insert("8a2fd036-e85b-4a6a-8dc0-32a1477f92a5", "statuses.comment",
             R"({"key":"comment","type":"string","tables":["none"]})"),
      Insert("1dc08a32-e13b-4c88-b07e-4927ce404c27", "statuses.event.id",
             R"({"key":"event_id","type":"string","tables":["none"]})"),
      Insert("d71113ef-4761-474d-8128-46663c31610b", "statuses.user.name",
             R"({"key":"user_name","type":"string","tables":["none"]})"),
      Insert("a1fc5ac4-99e4-4e2a-a5ed-e04f0b599804", "statuses.time.utc",
             R"({"key":"time_utc","type":"datetime","tables":["none"]})")}},
    {"add document check number field",
     {
      Insert("dccc406f-a06d-4927-afb6-d1b967521432", "pos.event.document.check_number",
             R"({"key":"document_check_number","type":"string","tables":["pos_events"]})")}},
    {"update status field keys with PSIM events table",
     {
      SetByID("ecaca3ea-d2e2-478e-aab0-77b6ef8975a1",
              R"({"key":"status_comment","type":"string","tables":["events","audit_events","alerts","counter_events","pos_events","unit_events","psim_events"]})"),
      SetByID("5a4acd24-708c-49f9-a476-aad7fe5b3457",
              R"({"key":"status_status","type":"set","tables":["events","audit_events","alerts","counter_events","pos_events","unit_events","psim_events"]})")}},
    {"added measurement event fields",
     {
      Insert("77dae16b-bd25-44ab-a8d2-0a1ccf20cff2", "pos.event.measurement_id",
             R"({"key":"measurement_id","type":"string","tables":["pos_events"]})"),
      Insert("e912e7f4-6bec-445f-aa92-b99e190af263", "pos.event.measurement_type",
             R"({"key":"measurement_type","type":"string","tables":["pos_events"]})"),
      Insert("75af5f55-14d1-43f9-bdf0-33b6aa313eb0", "pos.event.measurement_result",
             R"({"key":"measurement_result","type":"string","tables":["pos_events"]})"),
      Insert("5b354a9c-792e-48a6-bb49-22bb4d3925a7", "pos.event.measurement_value",
             R"({"key":"measurement_value","type":"number","tables":["pos_events"]})")}},
    {"added logistics event fields",
     {
      Insert("22287bb5-4437-4901-8aab-26d8190b95ca", "pos.event.logistics.operation_document",
             R"({"key":"logistics_operation_document","type":"string","tables":["pos_events"]})"),
      Insert("dee2058f-9877-48f3-b171-dc7764dc6daf", "pos.event.logistics.operation_status",
             R"({"key":"logistics_operation_status","type":"string","tables":["pos_events"]})"),
      Insert("93968c84-0516-4973-9bc0-440bacb9e9b2", "pos.event.logistics.operation_event",
             R"({"key":"logistics_operation_event","type":"string","tables":["pos_events"]})"),
      Insert("c71e6842-f92e-4364-a2db-b386da7a38e4", "pos.event.logistics.operation_level",
             R"({"key":"logistics_operation_level","type":"string","tables":["pos_events"]})"),
      Insert("eed4a298-bbc7-44d0-9c44-075a71f2c4a4", "pos.event.logistics.cell_id",
             R"({"key":"logistics_cell_id","type":"string","tables":["pos_events"]})"),
      Insert("e2a51f6b-838f-4db2-8f9b-a43680479faa", "pos.event.logistics.cell_source_id",
             R"({"key":"logistics_cell_source_id","type":"string","tables":["pos_events"]})"),
      Insert("c4d89005-524b-4695-90ed-ee88034e0488", "pos.event.logistics.cell_receiver_id",
             R"({"key":"logistics_cell_receiver_id","type":"string","tables":["pos_events"]})"),
      Insert("42fb01c0-044e-48f0-b3f8-4d735769a573", "pos.event.logistics.carrier_id",
             R"({"key":"logistics_carrier_id","type":"string","tables":["pos_events"]})"),
      Insert("6b0c79bd-68c4-47ed-950f-6467a8510ce1", "pos.event.logistics.carrier_source_id",
             R"({"key":"logistics_carrier_source_id","type":"string","tables":["pos_events"]})"),
      Insert("4b75d8b1-5cd9-4b35-8c46-f92bf6ce8738", "pos.event.logistics.carrier_receiver_id",
             R"({"key":"logistics_carrier_receiver_id","type":"string","tables":["pos_events"]})"),
      Insert("bce162ae-5806-4b9b-a6a0-b0c8837dd44a", "pos.event.logistics.quantity_plan",
             R"({"key":"logistics_quantity_plan","type":"number","tables":["pos_events"]})"),
      Insert("96c7519a-5859-4ab9-a473-dc7ba081de51", "pos.event.logistics.quantity_fact",
             R"({"key":"logistics_quantity_fact","type":"number","tables":["pos_events"]})"),
      Insert("40914a3c-237b-4a2e-aaf3-17922c25e3c0", "pos.event.logistics.finish_datetime",
             R"({"key":"logistics_finish_datetime","type":"datetime","tables":["pos_events"]})"),
      Insert("52395b67-5820-41e0-95da-b35df3d209dc", "pos.event.logistics.unit",
             R"({"key":"logistics_unit","type":"string","tables":["pos_events"]})")}},
    {"remove corvial event fields locales",
     {
      Remove("0ad2d129-c034-4241-821c-6c3f47587cbb"),
      Remove("c884f8ce-684c-46e9-b3e2-5f5a933922c7"),
      Remove("5704a503-3597-401d-89ec-205d5cd583bb"),
      Remove("878ca05e-a16d-48a5-96fc-2191fc064d5b"),
      Remove("84847df3-c087-4d94-a2be-542e62a18c39"),
      Remove("fa85039e-394f-4428-8281-a3a5483dccc1"),
      Remove("cc8aa10c-4dac-4c22-a20a-9e7ec92c807b"),
      Remove("a7e21a12-6967-431b-898a-1bb5f49a4fed"),
      Remove("3cd39000-5ec0-4eb1-8f4a-045821588b0b"),
      Remove("c0270707-7a82-428c-bd65-0f7a017b673c")}},
    {"add psim event_fields",
     {
      Insert("2866ac58-d565-4d3c-b5ea-f8f6698ee37d", "psim.server.id",
             R"({"key":"server_id","type":"set","tables":["psim_events"]})"),
      Insert("2b9cd195-a98b-40cd-a577-18b908df045d", "psim.event.type",
             R"({"key":"event_type","type":"set","tables":["psim_events"]})"),
      Insert("d9b02657-d767-426a-a0b6-019fa3c90316", "psim.object.id",
             R"({"key":"object_id","type":"string","tables":["psim_events"]})"),
      Insert("b7a01f8c-d637-416f-b6f7-435b331c966d", "psim.object.type",
             R"({"key":"object_type","type":"set","tables":["psim_events"]})"),
      Insert("f2fd1f59-ef55-403d-b11d-c66d337e080c", "psim.object.name",
             R"({"key":"object_name","type":"string","tables":["psim_events"]})"),
      Insert("ec200a2d-61fd-40e0-adcd-65bb339c8fd4", "psim.comments",
             R"({"key":"comments","type":"string","tables":["psim_events"]})"),
      Insert("542e44a0-311c-4e37-b645-869c10c02944", "psim.operator.id",
             R"({"key":"operator_id","type":"string","tables":["psim_events"]})"),
      Insert("148e99dd-54d4-4410-b0a9-1650d86d2006", "psim.operator.name",
             R"({"key":"operator_name","type":"string","tables":["psim_events"]})"),
      Insert("b0b4215e-a87c-4ea1-9f65-40bdafbe6ec3", "psim.region.id",
             R"({"key":"region_id","type":"string","tables":["psim_events"]})"),
      Insert("efe49d5f-a0e3-4bf0-bb93-7ec53eaa7829", "psim.region.name",
             R"({"key":"region_name","type":"string","tables":["psim_events"]})")}},
    {"update pos.event.document field descriptor",
     {
      SetByID("d7e81b87-23ae-436a-947b-7a918170f184",
              R"({"key":"document_id","type":"number","tables":["pos_events","analyzer_events"]})")}},
    {"add pos.event.discount_card_number and pos.event.payment_card_number fields",
     {
      Insert("a8c3d5e7-9f2b-4c6d-8e1a-3b5f7c9d2e4f", "pos.event.discount.card_number",
             R"({"key":"discount_card_number","type":"string","tables":["pos_events"]})"),
      Insert("b9d4e6f8-0a3c-5d7e-9f2b-4c6a8d0e3f5a", "pos.event.payment.card_number",
             R"({"key":"payment_card_number","type":"string","tables":["pos_events"]})")}},
    {"add cashier_name field for pos_events and analyzer_events tables",
     {
      Insert("13f6b0f2-1f59-4c75-b2e6-18be1343f20c", "pos.event.cashier_name",
             R"({"key":"cashier_name","type":"string","tables":["pos_events","analyzer_events"]})")}},
    {"update time.date descriptor type to date",
     {
      SetByID("5f6a14ab-866a-455b-9cac-a30d59c6ed2e",
              R"({"key":"date","type":"date","tables":[]})")}},
    {"drop obsolete translations and locales tables",
     {
      SQL("DROP TABLE IF EXISTS translations CASCADE"),
      SQL("DROP TABLE IF EXISTS events_fields_locales CASCADE")}},
    {"add external_source to synthetic field descriptors",
     {
      ExternalSourceByID("513c2304-e81c-40ab-90ad-d3bef6091bf0", "roder.site.cameras"),
      ExternalSourceByID("7147cd7f-fb80-4312-a840-648a15d467f9", "zarnexnet.camera.group.names"),
      ExternalSourceByID("c7a1d3e5-9b2f-4c8a-a6d4-1e3f5b7c9d0a", "zarnexnet.faces.lists"),
      ExternalSourceByID("e5f28368-a094-46c1-99c9-d18ec1084e20", "zarnexnet.faces.lists"),
      ExternalSourceByID("d8b2e4f6-0c3a-4d9b-b7e5-2f4a6c8d0e1b", "zarnexnet.lpr.lists"),
      ExternalSourceByID("0fc35826-bf17-469c-bf67-e09b848e8c7b", "zarnexnet.lpr.lists"),
      ExternalSourceByID("72c35be4-b778-409f-aeab-41c71b8ad9db", "zarnexnet.domains"),
      ExternalSourceByID("e2524264-880d-4071-838b-bce9e836162b", "zarnexnext.map.list"),
      ExternalSourceByID("38c8faa2-726f-410d-a13a-10a47e05a7bc", "zarnexnext.detectors"),
      ExternalSourceByID("9cb075b5-74bb-41ce-85ce-c0649c6e6dee", "zarnexnet.listed.item.enrich"),
      ExternalSourceByID("5d410543-d59e-411b-bcd2-2fd32df4d844", "zarnexnet.camera.groups.enrich"),
      ExternalSourceByName("roder.site", "roder.sites"),
      ExternalSourceByName("reroz.domain.cameras", "zarnexnet.domain.cameras")}},
  };
  // Returned by reference, not as a copy: the functions made in SeedMigrations refer to the
  // elements of this very list and are called after that loop has ended.
  return list;
}

// The conflict rule looks at id alone. An existing row keeps its name and descriptor even when the
// step brings different ones, so an Insert cannot be used to correct a field; that takes a SetByID
// or SetByName step. The casts let the identifier and the document be passed as ordinary strings.
const pg::Statement kInsertField(
    "INSERT INTO events_fields (id, name, descriptor) VALUES ($1::uuid, $2, $3::jsonb) ON CONFLICT (id) DO NOTHING");
// $1 is the key and $2 the document, although $2 comes first in the text. That matches the order
// in which RunStep passes target and value, and the other update statements here number their
// parameters the same way. Renumbering one of them means changing its call too.
const pg::Statement kSetByID("UPDATE events_fields SET descriptor = $2::jsonb WHERE id = $1::uuid");
// Names are not unique, so this may update several rows. The name is compared exactly, with upper
// and lower case distinct, as in "listedItem.item_id".
const pg::Statement kSetByName("UPDATE events_fields SET descriptor = $2::jsonb WHERE name = $1");
// The || operator merges two jsonb objects at the top level, and the right-hand side wins where
// both have the key. The detector field keeps its "key", "type", "tables" and "value" entries and
// gains "external_source"; a second run overwrites that entry with the same string, so the step
// can be repeated. The cast $2::text is needed because jsonb_build_object accepts arguments of any
// type and gives the database nothing to infer the parameter's type from.
const pg::Statement kExternalSourceByID(
    "UPDATE events_fields SET descriptor = descriptor || jsonb_build_object('external_source', $2::text) "
    "WHERE id = $1::uuid");
// The same merge, applied to all rows with the name. Keep the SET clause equal to that of
// kExternalSourceByID, so that the way a field is looked up makes no difference to the stored
// document.
const pg::Statement kExternalSourceByName(
    "UPDATE events_fields SET descriptor = descriptor || jsonb_build_object('external_source', $2::text) "
    "WHERE name = $1");

// Carries out one step by mapping its kind to a statement and its strings to the parameters. It
// works directly on the connection and opens no transaction, so a step that has succeeded is not
// undone here when a later one fails.
Error RunStep(db::Postgres& db, const SeedStep& s) {
  const Context ctx = Context::Background();
  // The runner does not own the connection; it is made anew for each step and lives no longer than
  // the call.
  pg::Runner r(*db.GetConnection(), ctx);
  // Reduces a result to success or its error and drops the row count on purpose. Zero rows is a
  // normal outcome: an Insert may find its identifier taken, and a SetByID may name a field this
  // database does not have. Treating zero as a failure would stop the seed on databases that
  // differ in what they already hold.
  auto done = [](const Result<int64_t>& n) { return n ? Error() : n.error(); };
  // One string serves as identifier, name or SQL text, depending on the case below.
  const std::string target = s.target;
  // There is no default label, so a compiler that checks switches over enums can warn when a new
  // kind has no case.
  switch (s.kind) {
    // This is the one case that reads name. Both conversions need non-null pointers, which the
    // Insert builder provides as long as its caller passes real literals.
    case SeedStep::kInsert: return done(r.Exec(kInsertField, target, std::string(s.name), std::string(s.value)));
    case SeedStep::kSetByID: return done(r.Exec(kSetByID, target, std::string(s.value)));
    case SeedStep::kSetByName: return done(r.Exec(kSetByName, target, std::string(s.value)));
    // Goes through the registry's helper because rows of two older tables may refer to the field.
    // The helper checks that each of those tables exists, which matters here: Initial does not
    // create them on a new database, and a later migration drops them. It builds its own runner,
    // so it is given the connection and not r.
    case SeedStep::kRemove: return DeleteEventFieldAndLegacyFKs(*db.GetConnection(), ctx, target);
    // Uses ExecScript and not Exec, since the step holds raw SQL text without parameters and not
    // one of the prepared constants above.
    case SeedStep::kSQL: return r.ExecScript(target);
    // Unlike the set cases, the value is a plain string and not JSON. The statement turns it into
    // a JSON string, quoting included, so the seed must not put quotes around it.
    case SeedStep::kExternalSourceByID: return done(r.Exec(kExternalSourceByID, target, std::string(s.value)));
    case SeedStep::kExternalSourceByName: return done(r.Exec(kExternalSourceByName, target, std::string(s.value)));
  }
  // Reached when kind holds a number outside the enum. The builder functions cannot produce one,
  // but the function must still return something after the switch, and an error stops the
  // migration instead of passing over the step.
  return NewError("unknown seed step");
}

// Inserts all rows in one statement. unnest with several arrays walks them side by side: element 1
// of $1, $2 and $3 makes the first row, element 2 the second, and so on. The parameters arrive as
// arrays of text and are then cast element by element to uuid and jsonb, so one bad identifier or
// document fails the whole insert. A shorter array would be filled up with NULLs, which is why the
// three must have equal length.
const pg::Statement kInsertSeedFields(
    "INSERT INTO events_fields (id, name, descriptor) "
    "SELECT * FROM unnest($1::text[]::uuid[], $2::text[], $3::text[]::jsonb[]) ON CONFLICT (id) DO NOTHING");

// Takes the runner from the caller, so the rows are written wherever that runner points. Initial
// passes one on its transaction, and the insert is then committed or rolled back together with the
// new tables.
Error InsertFields(const pg::Runner& r, std::span<const SeedField> fields) {
  std::vector<std::string> ids, names, docs;
  // Each pass adds one element to all three vectors, so they keep the same length and order, and
  // position i describes the same field in each. An entry must not be skipped in just one of them,
  // or the identifiers after it would be paired with the wrong names.
  for (const auto& f : fields) {
    ids.emplace_back(f.id);
    names.emplace_back(f.name);
    docs.emplace_back(f.descriptor);
  }
  // The argument order is that of $1, $2 and $3. All three have the same C++ type, so the compiler
  // would not notice if names and docs were swapped; the database would then try to read names as
  // JSON and fail.
  auto n = r.Exec(kInsertSeedFields, ids, names, docs);
  return n ? Error() : n.error();
}

// A new database gets both tables and the initial fields; an older one loses the columns its
// earlier layout had. The tables and their rows are made in one transaction: a run stopped
// between them would otherwise leave empty tables that the next run takes for an older database.
Error Initial(db::Postgres& db) {
  // Migrations get no context from their caller, so a background context is used here and in
  // RunStep.
  const Context ctx = Context::Background();
  pg::Runner r(*db.GetConnection(), ctx);
  // Has to come first: the events_fields layout uses uuid_generate_v4() as the default of id, and
  // creating the table fails if that function is unknown. It also runs for an older database,
  // where IF NOT EXISTS makes it harmless. The double quotes are needed because the extension's
  // name contains a hyphen.
  if (auto err = r.ExecScript(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"); err) return err;
  // The presence of events_fields alone decides between a new and an older database; the columns
  // table is not looked at.
  auto exists = db::TableExists(r, "events_fields");
  // A failed lookup must end the migration here. It says nothing about the table, and reading it
  // as "missing" would start the creation path on a database that may have data.
  if (!exists) return exists.error();
  if (!*exists) {
    // Returning an error from the function gives up the transaction, so neither the tables nor any
    // rows remain and the next run again finds no events_fields. A run that succeeds leaves both
    // tables and the fields together.
    return db.RunTransaction(ctx, [&](pg::Executor& tx) -> Error {
      // Copies of the two shared layouts, put side by side so that one call can create both
      // tables.
      const db::TableLayout layouts[] = {EventsFieldsInitialLayout(), ColumnsInitialLayout()};
      // The tables have to exist before the fields are inserted, and the insert can see them
      // because it runs in the same transaction.
      if (auto err = db::CreateTableIfNotExists(tx, ctx, layouts); err) return err;
      // Needs a runner of its own on tx. The outer r is within reach of the lambda but belongs to
      // the plain connection, not to the executor handed in for this transaction.
      return InsertFields(pg::Runner(tx, ctx), kInitialFields);
    });
  }
  // Every clause has its own IF EXISTS, so a database that has lost some of these columns, or all
  // of them, passes as well, and running this again changes nothing. The table columns itself must
  // exist, since ALTER TABLE is not guarded that way. No initial field is inserted on this path;
  // an older database gets what it lacks from the Insert steps of the later migrations. With
  // event_field_id gone, a column row no longer points to a field, which is why reads leave
  // Column::Field empty.
  return r.ExecScript(
      "ALTER TABLE events_fields DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
      "DROP COLUMN IF EXISTS deleted_at, DROP COLUMN IF EXISTS team_id;\n"
      "ALTER TABLE columns DROP CONSTRAINT IF EXISTS columns_team_id_fkey, DROP COLUMN IF EXISTS created_at, "
      "DROP COLUMN IF EXISTS updated_at, DROP COLUMN IF EXISTS deleted_at, DROP COLUMN IF EXISTS team_id, "
      "DROP COLUMN IF EXISTS event_field_id;");
}

}  // namespace

// Taken from the array's size, so it follows when an entry is added. It equals the number of rows
// right after Initial on a new database, provided no two entries share an identifier; fields that
// later migrations insert or remove are not counted.
size_t InitialFieldCount() { return std::size(kInitialFields); }

// Returns a fresh vector with "initial" in front and the later entries in their listed order. The
// functions in it are not run here; nothing reaches the database until someone calls them.
std::vector<db::Migration> SeedMigrations() {
  // Must stay first, because the steps of all later migrations expect events_fields to exist. It
  // is written as a function and not as steps, since it has to choose between two paths and needs
  // a transaction.
  std::vector<db::Migration> list{{"initial", Initial}};
  // Walks the static list by reference. A copy in the loop variable would end with each pass and
  // leave the functions made below referring to nothing.
  for (const auto& m : LaterMigrations()) {
    // The lambda captures m by reference and outlives this loop. That holds up because m names an
    // element of the static list, which stays in place until the program ends and is const, so it
    // cannot be resized or reordered.
    list.push_back({m.id, [&m](db::Postgres& db) -> Error {
                      for (const auto& step : m.steps) {
                        // Stops at the first failing step and passes its error on unchanged, so
                        // the steps after it do not run on a state they were not written for.
                        if (auto err = RunStep(db, step); err) return err;
                      }
                      return {};
                    }});
  }
  return list;
}

// Defined here and not with the other repository methods, next to the list it runs. The list is
// built anew for each call, and the tracking table's name is passed along with it.
Error PostgresRepository::Migrate() { return db_->Migrate(kSeedTrackingTable, SeedMigrations()); }

}  // namespace zc::data::schema
