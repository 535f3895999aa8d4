// The report migrations: the tables, the six report groups, the built-in presets and their
// default filters; four presets more for the vendor "darvell".
#include <fmt/format.h>

#include "common/pg/runner.h"
#include "data/backend/report/report.h"
#include "data/backend/common/common.h"
#include "data/db/postgres.h"

namespace zc::data::backend::report {
namespace {

using common::Script;

// These ids end up as literals in the "reports groups" step and as group_id values through
// BuiltinPresets, so they work as stored keys. Editing one would leave the rows already saved
// under the old id unmatched.
constexpr std::string_view kGroupSafety = "93872d37-6d3b-4f40-bbff-32dd76fef6ee";
constexpr std::string_view kGroupFaces = "9b4d1ca9-4bbb-4579-83b1-21afaaa5132a";
constexpr std::string_view kGroupVehicles = "68b09156-0fc9-45d4-a6b7-4c80ebe8f857";
constexpr std::string_view kGroupAlarms = "4c6865a7-876b-4d14-835c-fa9e521c9853";
constexpr std::string_view kGroupEquipment = "0267c985-d96d-405a-979d-078ead3e5eb8";
constexpr std::string_view kGroupPeople = "4aac7bff-5062-4317-8caa-b26b6c19f6f6";

// Each preset id is used in three places: as reports.id of the preset, as preset_id of the copies
// teams make from it, and as preset_id of its filter rows. It has to stay fixed once a database
// holds it.
constexpr std::string_view kElevatedTemperature = "0ce5ee9c-a076-49cf-a971-4689439bff86";
constexpr std::string_view kSocialDistance = "5811d98e-eb1b-433d-8091-079b13e79c3c";
constexpr std::string_view kFacesLists = "71bfe27d-1465-4bb0-b7d4-fb7859c7907c";
constexpr std::string_view kAllVehicles = "c5335b44-8f38-4c45-ab22-38bb63f6f2b9";
constexpr std::string_view kLprLists = "68955233-314c-4ba8-946b-be188e5628bf";
constexpr std::string_view kParking = "285e2164-e305-4dea-8217-7174729e46ba";
constexpr std::string_view kAlarms = "6661af42-39e6-4266-9744-e50c5c1e0c5a";
constexpr std::string_view kLineCrossing = "f493d185-0ef1-410e-8785-d7273fc1a7d7";
constexpr std::string_view kFaceMask = "29850751-b277-4943-b9cb-d8959fb93ab1";
constexpr std::string_view kEquipment = "4aeba262-c61b-4aa0-aa29-6e7e305cc2b4";
constexpr std::string_view kTotalPPE = "685c8ec6-2f2f-4f5c-9a68-796901489e64";
constexpr std::string_view kDemography = "42b20f41-81e2-429d-bc3a-699b04f22e03";
constexpr std::string_view kExportPeople = "68f905ad-f247-4d78-b3c7-f781f2d3caa1";
constexpr std::string_view kPeopleTotal = "33f12f32-6db8-47a2-9aa7-b07f51b8699a";
constexpr std::string_view kQueueLength = "74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa";
constexpr std::string_view kVisitors = "00e2b668-af77-458c-acd9-78debc9e94da";
constexpr std::string_view kVisitorsTable = "96205ba9-211e-4277-a746-601f5d488291";
constexpr std::string_view kAlarmsLight = "75850a1f-3411-494d-a042-b4c2ad0a81d4";
constexpr std::string_view kVisitorsPerDay = "1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed";
constexpr std::string_view kHeatmap = "7f43928d-e3f3-400c-8fde-fbf4af7cf6e5";
constexpr std::string_view kVisitorsByHour = "9d3fb963-d890-4cc1-be88-07c8ee8cdf2a";
constexpr std::string_view kVisitorsByDay = "7831eb0c-c6e2-4974-98e9-41694c524348";
constexpr std::string_view kVisitorsByMonth = "108cf065-5a13-4ef5-8091-f40bf15e55d2";
constexpr std::string_view kTemperatureReport = "b6549249-fa13-4b3e-8be9-0f715a549a8f";
// Has no entry in BuiltinPresets. It is used just by DarvellVisitors, which deletes this preset
// along with its copies, bindings and filters.
constexpr std::string_view kOldVisitors = "764136d8-ec06-4aab-83b2-a6820176b476";

// Compared with the vendor name exactly, letter case included, so "Darvell" would not select the
// vendor steps.
constexpr std::string_view kDarvell = "darvell";

// A default filter: the period "today" and the clauses (name, field, op, value JSON).
struct Clause {
  // The four are views, so the text behind them must live until FilterJSON returns. The value is
  // pasted in as raw JSON while the other three are put between quotes without escaping, so they
  // must hold no quotes or backslashes.
  std::string_view name, field, op, value;
};
// Builds the document by joining text. No clauses give {"period":{"type":"today"}} with no
// "clauses" key at all; kCamera alone gives
// {"period":{"type":"today"},"clauses":{"camera":{"field":"camera","op":"in","value":[]}}}.
std::string FilterJSON(std::initializer_list<Clause> clauses) {
  // The outer object is left open here, and the last return closes it whether or not clauses were
  // added.
  std::string out = R"({"period":{"type":"today"})";
  if (clauses.size() > 0) {
    out += R"(,"clauses":{)";
    bool first = true;
    for (const auto& c : clauses) {
      if (!first) out += ',';
      first = false;
      // Doubled braces are fmt's escape for a literal brace. The clause name becomes a JSON key,
      // so names must differ within one filter: jsonb keeps only the last of two equal keys.
      out += fmt::format(R"("{}":{{"field":"{}","op":"{}","value":{}}})", c.name, c.field, c.op, c.value);
    }
    out += '}';
  }
  return out + '}';
}

constexpr Clause kCamera{"camera", "camera", "in", "[]"};
// Shared by kAlarms and kAlarmsLight. An edit here changes what the insert steps write as well as
// the step that unifies the two filters.
std::string AlarmForm() {
  return FilterJSON({{"alertDetectorType", "alert.detector.type", "in", "[]"},
                     {"alertReviewer", "alert.reviewer", "in", "[]"},
                     {"alertSeverity", "alert.severity", "in", "[]"},
                     kCamera,
                     {"server", "server", "in", "[]"}});
}
// The flag exists because the migrations pass through both forms: two steps write the list without
// "NoAllSegment" and the last step writes it with that entry.
std::string EquipmentForm(bool with_all) {
  // The array is left unclosed on purpose; the next line ends it either with one more entry and
  // the bracket or with the bracket alone.
  std::string types = R"(["NoBodySegment","NoHeadSegment","NoHipsSegment","NoHandSegment","NoFootSegment","NoOtherSegment")";
  types += with_all ? R"(,"NoAllSegment"])" : "]";
  // The clause only views the local string, which is fine because FilterJSON copies the text into
  // its result before this function returns.
  return FilterJSON({kCamera, {"detectorType", "detector.type", "in", types}, {"cameraGroup", "camera.group", "in", "[]"}});
}
std::string NoClauses() { return FilterJSON({}); }
std::string DemographyForm() {
  return FilterJSON({kCamera, {"detectorFaceGender", "detector.face.gender", "in", R"(["male","female"])"}});
}
std::string FacesForm() {
  return FilterJSON({kCamera, {"detectorFaceList", "detector.listedFace.list", "in", "[]"}});
}

// The default filter of each preset as it stands after all migrations.
std::string DefaultFilter(std::string_view preset) {
  if (preset == kFacesLists) return FacesForm();
  if (preset == kLprLists) return FilterJSON({{"detectorLprList", "detector.listedLpr.list", "in", "[]"}});
  // Both clauses test the same field, so they need separate names to remain two keys in the JSON
  // object.
  if (preset == kParking) return FilterJSON({{"cameraIn", "camera", "in", "[]"}, {"cameraOut", "camera", "in", "[]"}});
  if (preset == kAlarms || preset == kAlarmsLight) return AlarmForm();
  if (preset == kEquipment || preset == kTotalPPE) return EquipmentForm(true);
  if (preset == kDemography) return DemographyForm();
  if (preset == kVisitorsPerDay) return FilterJSON({kCamera});
  if (preset == kHeatmap) {
    return FilterJSON({kCamera, {"domain", "reroz.domain", "in", "[]"}, {"server", "server", "in", "[]"},
                       {"heatMap", "roder.map.list", "in", "[]"}});
  }
  // Reached by every id without a branch above, unknown ones included. A new preset that needs
  // clauses must get its own branch, or it is stored with the period alone and no error.
  return NoClauses();
}

// A row that already has the id is left untouched, so a changed name or group in BuiltinPresets
// does not reach a database that holds the preset. The content starts as an empty object, the
// template as empty text and the version as 0.
const pg::Statement kInsertPreset(
    "INSERT INTO reports (id, created_at, updated_at, name, content, template, version, group_id) "
    "VALUES ($1::uuid, now(), now(), $2, '{}'::jsonb, '', 0, $3::uuid) ON CONFLICT (id) DO NOTHING");
// user_id is left out and therefore NULL, which marks the row as the preset's default. The row id
// is generated and there is no conflict clause, so each execution adds a row.
const pg::Statement kInsertDefaultFilter(
    "INSERT INTO reports_filters (filter, preset_id) VALUES ($1::jsonb, $2::uuid)");
// Matches on the preset alone, so filters that users saved under this preset_id are replaced
// together with the default one.
const pg::Statement kSetFilters("UPDATE reports_filters SET filter = $1::jsonb WHERE preset_id = $2::uuid");
// The NULL test on user_id limits the change to the default row and leaves users' own filters as
// they are.
const pg::Statement kSetDefaultFilter(
    "UPDATE reports_filters SET filter = $1::jsonb WHERE preset_id = $2::uuid AND user_id IS NULL");

// Looks each id up in BuiltinPresets to get its name and group. An id missing from that list
// inserts nothing and reports no error, so a new preset must be added there too. The first failing
// insert ends the run.
Error InsertPresets(db::Postgres& db, std::initializer_list<std::string_view> ids) {
  pg::Runner r(*db.GetConnection(), Context());
  for (auto id : ids) {
    for (const auto& p : BuiltinPresets()) {
      if (p.id != id) continue;
      // An empty group means the preset forms its own group: kParking is stored with group_id
      // equal to its id. The word "none" passes through here unchanged and becomes NULL on the
      // next line.
      const std::string group = p.group.empty() ? std::string(p.id) : std::string(p.group);
      std::optional<std::string> g = p.group == "none" ? std::nullopt : std::optional<std::string>(group);
      if (auto n = r.Exec(kInsertPreset, std::string(p.id), std::string(p.name), g); !n) return n.error();
    }
  }
  return {};
}

// Writes the final form of each filter even when called from an early step; later SetFilters steps
// may set an older form for a while before restoring it. The reports_filters table must exist by
// then.
Error InsertDefaultFilters(db::Postgres& db, std::initializer_list<std::string_view> ids) {
  pg::Runner r(*db.GetConnection(), Context());
  for (auto id : ids) {
    if (auto n = r.Exec(kInsertDefaultFilter, DefaultFilter(id), std::string(id)); !n) return n.error();
  }
  return {};
}

// Updates existing rows and creates none, so a preset needs its filter row from an earlier step.
// By default users' filters are overwritten too; default_only spares them.
Error SetFilters(db::Postgres& db, std::initializer_list<std::pair<std::string_view, std::string>> forms,
                 bool default_only = false) {
  pg::Runner r(*db.GetConnection(), Context());
  for (const auto& [id, form] : forms) {
    if (auto n = r.Exec(default_only ? kSetDefaultFilter : kSetFilters, form, std::string(id)); !n) return n.error();
  }
  return {};
}

// Used by two steps, one inserting the presets and one their filters, so both cover the same ids.
// A preset introduced later gets a step of its own, as kHeatmap does.
constexpr std::initializer_list<std::string_view> kFirstPresets = {
    kElevatedTemperature, kSocialDistance, kFacesLists, kAllVehicles, kLprLists,   kParking,
    kAlarms,              kLineCrossing,   kFaceMask,   kEquipment,   kTotalPPE,   kDemography,
    kExportPeople,        kPeopleTotal,    kQueueLength, kVisitors,   kVisitorsTable};

// Replaces the old visitors preset with three new ones. Each team with a live role binding on a
// copy of kVisitors gets a copy of all three, and every role of that team gets read-only rights: 2
// teams make 6 copies, and a team with 4 roles gets 12 bindings. The statement order matters:
// presets come before the copies selected from them, and the old bindings go before the old
// copies, since they are found through those copies.
Error DarvellVisitors(db::Postgres& db) {
  pg::Runner r(*db.GetConnection(), Context());
  // One preset stands for all three, as the batch inserts them together. A soft-deleted row does
  // not count as present.
  auto exists = r.Select<std::tuple<std::string>>(
      pg::Statement("SELECT id::text FROM reports WHERE id = $1::uuid AND deleted_at IS NULL"),
      std::string(kVisitorsByHour));
  if (!exists) return exists.error();
  if (!exists->empty()) return {};
  // One batch: the database applies it whole or not at all.
  const std::string batch = fmt::format(
      R"sql(
INSERT INTO reports (id, name, content, template, version) VALUES
  ('{hour}', 'Visitors by hour', '{{}}', '', 0), ('{day}', 'Visitors by day', '{{}}', '', 0),
  ('{month}', 'Visitors by month', '{{}}', '', 0) ON CONFLICT (id) DO NOTHING;
INSERT INTO reports (name, content, template, version, preset_id, team_id)
  SELECT p.name, p.content, p.template, 0, p.id, t.team_id FROM reports p
  CROSS JOIN (SELECT DISTINCT r.team_id FROM reports r JOIN reports_roles rr ON rr.report_id = r.id
              AND rr.deleted_at IS NULL WHERE r.preset_id = '{visitors}' AND r.team_id IS NOT NULL) t
  WHERE p.id IN ('{hour}', '{day}', '{month}');
INSERT INTO reports_roles (role_id, report_id, "read", "update", "delete")
  SELECT ro.id, r.id, true, false, false FROM reports r JOIN roles ro ON ro.team_id = r.team_id
  WHERE r.preset_id IN ('{hour}', '{day}', '{month}');
DELETE FROM reports_roles WHERE report_id IN (SELECT id FROM reports WHERE preset_id = '{old}');
DELETE FROM reports_filters WHERE preset_id = '{old}';
DELETE FROM reports WHERE preset_id = '{old}';
DELETE FROM reports WHERE id = '{old}';
)sql",
      fmt::arg("hour", kVisitorsByHour), fmt::arg("day", kVisitorsByDay), fmt::arg("month", kVisitorsByMonth),
      fmt::arg("visitors", kVisitors), fmt::arg("old", kOldVisitors));
  if (auto err = r.ExecScript(batch); err) return err;
  // Runs after the batch as separate statements, not as part of it. DefaultFilter has no branch
  // for these three, so each gets the period alone.
  return InsertDefaultFilters(db, {kVisitorsByHour, kVisitorsByDay, kVisitorsByMonth});
}

// List order matters: tables come before the rows put in them, and filter rows before the steps
// that update them. The list is the same for every vendor; the vendor-specific steps just succeed
// without doing anything elsewhere. They capture the vendor by copy because the lambdas outlive
// this call.
std::vector<db::Migration> Migrations(std::string vendor) {
  return {
      {"initial",
       [](db::Postgres& db) {
         // The extension comes first because the id defaults call uuid_generate_v4(). group_id is
         // added separately since CREATE TABLE IF NOT EXISTS leaves an existing table unchanged.
         // Dropping the three foreign keys lets team, user and role ids be stored without a
         // matching row.
         return Script(db, R"sql(
CREATE EXTENSION IF NOT EXISTS "uuid-ossp";
CREATE TABLE IF NOT EXISTS reports (
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), name varchar(1024) NOT NULL, content jsonb NOT NULL,
  template text, team_id uuid, preset_id uuid, version bigint DEFAULT 0,
  can_be_updated boolean, can_be_deleted boolean, need_update boolean);
CREATE INDEX IF NOT EXISTS idx_reports_team_id ON reports (team_id);
CREATE INDEX IF NOT EXISTS idx_reports_preset_id ON reports (preset_id);
CREATE TABLE IF NOT EXISTS reports_roles (
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  role_id uuid NOT NULL, report_id uuid NOT NULL, "read" boolean DEFAULT false, "update" boolean DEFAULT false,
  "delete" boolean DEFAULT false);
CREATE TABLE IF NOT EXISTS reports_filters (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), filter jsonb NOT NULL, user_id uuid, preset_id uuid);
CREATE INDEX IF NOT EXISTS idx_reports_filters_user_id ON reports_filters (user_id);
CREATE INDEX IF NOT EXISTS idx_reports_filters_preset_id ON reports_filters (preset_id);
ALTER TABLE reports ADD COLUMN IF NOT EXISTS group_id uuid;
ALTER TABLE reports DROP CONSTRAINT IF EXISTS reports_team_id_fkey;
ALTER TABLE reports_filters DROP CONSTRAINT IF EXISTS reports_filters_user_id_fkey;
ALTER TABLE reports_roles DROP CONSTRAINT IF EXISTS reports_roles_role_id_fkey;
)sql");
       }},
      {"reports groups",
       [](db::Postgres& db) {
         // Groups are bare ids with no name. Nothing ties reports.group_id to this table by a
         // foreign key, which is what allows kParking to use its own id as a group that is not
         // listed here.
         return Script(db, fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS reports_groups (
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4());
INSERT INTO reports_groups (id, created_at, updated_at) VALUES ('{}', now(), now()), ('{}', now(), now()),
  ('{}', now(), now()), ('{}', now(), now()), ('{}', now(), now()), ('{}', now(), now()) ON CONFLICT (id) DO NOTHING;
)sql",
                                       kGroupSafety, kGroupFaces, kGroupVehicles, kGroupAlarms, kGroupEquipment,
                                       kGroupPeople));
       }},
      {"predefined reports", [](db::Postgres& db) { return InsertPresets(db, kFirstPresets); }},
      {"reports filters",
       [](db::Postgres& db) {
         // Has the same columns as the table made in "initial", so it does nothing when that step
         // has already created it.
         if (auto err = Script(db, "CREATE TABLE IF NOT EXISTS reports_filters (id uuid PRIMARY KEY DEFAULT "
                                   "uuid_generate_v4(), filter jsonb NOT NULL, user_id uuid, preset_id uuid)");
             err) {
           return err;
         }
         return InsertDefaultFilters(db, kFirstPresets);
       }},
      {"new visitors reports for darvell",
       [vendor](db::Postgres& db) { return vendor == kDarvell ? DarvellVisitors(db) : Error(); }},
      {"add detector_type to reports filters",
       [](db::Postgres& db) {
         // Moves the three filters to an intermediate form. On a new database kAlarms was inserted
         // with a "server" clause, gets "cameraGroup" in its place here, and returns to AlarmForm
         // in the unify step.
         return SetFilters(db, {{kTotalPPE, EquipmentForm(false)},
                                {kAlarms, FilterJSON({{"alertDetectorType", "alert.detector.type", "in", "[]"},
                                                      {"alertReviewer", "alert.reviewer", "in", "[]"},
                                                      {"alertSeverity", "alert.severity", "in", "[]"},
                                                      kCamera,
                                                      {"cameraGroup", "camera.group", "in", "[]"}})},
                                {kEquipment, EquipmentForm(false)}});
       }},
      {"temperature report for darvell",
       [vendor](db::Postgres& db) -> Error {
         // The lambda spells out its return type because an empty pair of braces gives the
         // compiler nothing to deduce it from.
         if (vendor != kDarvell) return {};
         if (auto err = InsertPresets(db, {kTemperatureReport}); err) return err;
         return InsertDefaultFilters(db, {kTemperatureReport});
       }},
      {"alarms report light filter",
       [](db::Postgres& db) -> Error {
         if (auto err = InsertPresets(db, {kAlarmsLight}); err) return err;
         return InsertDefaultFilters(db, {kAlarmsLight});
       }},
      {"remove phase filter from several reports",
       [](db::Postgres& db) { return SetFilters(db, {{kPeopleTotal, NoClauses()}, {kVisitors, NoClauses()}}); }},
      {"fix detector type list for equipment events",
       [](db::Postgres& db) {
         // On a new database the equipment filters go from the full list at insertion to the short
         // one in "add detector_type", stay short here, and become full again in the last step.
         return SetFilters(db, {{kTotalPPE, EquipmentForm(false)}, {kEquipment, EquipmentForm(false)}});
       }},
      {"Visitor count per day (by hour) report",
       [](db::Postgres& db) -> Error {
         if (auto err = InsertPresets(db, {kVisitorsPerDay}); err) return err;
         pg::Runner r(*db.GetConnection(), Context());
         // Starts with no clauses instead of calling DefaultFilter; the next step brings the row
         // to the camera form that DefaultFilter returns.
         auto n = r.Exec(kInsertDefaultFilter, NoClauses(), std::string(kVisitorsPerDay));
         return n ? Error() : n.error();
       }},
      {"add camera to filter for visitor count per day (by hour) report",
       [](db::Postgres& db) { return SetFilters(db, {{kVisitorsPerDay, DefaultFilter(kVisitorsPerDay)}}); }},
      {"remove unnecessary reports names locales table",
       [](db::Postgres& db) { return Script(db, "DROP TABLE IF EXISTS report_names_locales"); }},
      {"add camera to demography report filters",
       [](db::Postgres& db) { return SetFilters(db, {{kDemography, DemographyForm()}}); }},
      {"unify alarms and alarms report light filters",
       [](db::Postgres& db) { return SetFilters(db, {{kAlarms, AlarmForm()}}); }},
      {"add heatmap report",
       [](db::Postgres& db) -> Error {
         if (auto err = InsertPresets(db, {kHeatmap}); err) return err;
         return InsertDefaultFilters(db, {kHeatmap});
       }},
      {"add camera filter to facelists report",
       [](db::Postgres& db) { return SetFilters(db, {{kFacesLists, FacesForm()}}); }},
      {"drop reports translation tables",
       [](db::Postgres& db) {
         // No step in this list creates these tables, so IF EXISTS lets a database without them
         // pass.
         return Script(db, "DROP TABLE IF EXISTS reports_names_translations; DROP TABLE IF EXISTS reports_groups_translations");
       }},
      {"add NoAllSegment to equipment events filters",
       [](db::Postgres& db) {
         // The last argument restricts this to the default rows, unlike the earlier equipment
         // steps, so detector types a user has chosen are kept.
         return SetFilters(db, {{kTotalPPE, EquipmentForm(true)}, {kEquipment, EquipmentForm(true)}}, true);
       }},
  };
}

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// The order of entries does not affect insertion, as InsertPresets follows its own id list. The
// three entries marked "none" are inserted by DarvellVisitors with their names written out again
// in its SQL, so a rename has to be made in both places.
const std::vector<BuiltinPreset>& BuiltinPresets() {
  static const std::vector<BuiltinPreset> kList = {
      {kElevatedTemperature, "Elevated temperature", kGroupSafety},
      {kSocialDistance, "Social distance violations", kGroupSafety},
      {kFacesLists, "Faces lists", kGroupFaces},
      {kAllVehicles, "All vehicles", kGroupVehicles},
      {kLprLists, "LPR lists", kGroupVehicles},
      {kParking, "Vehicles on parking", ""},  // its group id is its own id
      {kAlarms, "Alarms report", kGroupAlarms},
      {kLineCrossing, "Line crossing count", kGroupAlarms},
      {kFaceMask, "Face mask absence", kGroupEquipment},
      {kEquipment, "Presence or absence of equipment", kGroupEquipment},
      {kTotalPPE, "Total PPE violations", kGroupEquipment},
      {kDemography, "Demography", kGroupPeople},
      {kExportPeople, "Export people count", kGroupPeople},
      {kPeopleTotal, "People total counter", kGroupPeople},
      {kQueueLength, "Queue length", kGroupPeople},
      {kVisitors, "Visitors", kGroupPeople},
      {kVisitorsTable, "Visitors table", kGroupPeople},
      {kAlarmsLight, "Alarms report light", kGroupAlarms},
      {kVisitorsPerDay, "Visitor count per day (by hour)", kGroupPeople},
      {kHeatmap, "Consolidated heatmap", kGroupAlarms},
      {kVisitorsByHour, "Visitors by hour", "none"},
      {kVisitorsByDay, "Visitors by day", "none"},
      {kVisitorsByMonth, "Visitors by month", "none"},
      {kTemperatureReport, "Elevated temperature report", kGroupSafety},
  };
  return kList;
}

// Takes no caller context; the steps run their statements with a default one. An error is returned
// with a prefix that tells which schema failed.
Error PostgresRepository::Migrate(std::string_view vendor) {
  auto list = Migrations(std::string(vendor));
  if (auto err = db_->Migrate("report_migrations", list); err) return Errorf("migrate report schema: {}", err);
  return {};
}

}  // namespace zc::data::backend::report
