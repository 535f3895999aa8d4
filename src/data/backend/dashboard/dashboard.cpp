/*
 * Builds the dashboard and parking template tables, applies a vendor's dashboard pack, and reads
 * and writes parking templates. A template request enters through ParkingTemplates, which has
 * Build parse the period for a create or update, then goes to the repository, which binds it to
 * one of the fixed statements below. Each of these statements is bound to the owner's cloud id,
 * and the ones that read or change stored rows skip those marked as deleted. The schema must be
 * migrated before the templates are used.
 */
#include "data/backend/dashboard/dashboard.h"

#include <fmt/format.h>

#include "common/pg/runner.h"
#include "data/backend/common/common.h"
#include "data/db/postgres.h"
#include "data/backend/assets/packs.h"
#include "data/logger/logger.h"

namespace zc::data::backend::dashboard {
namespace {

using common::IsUUID;
using common::Script;

// Opens the column list of each table created below, so the text that follows it has to start with
// a comma.
constexpr std::string_view kTimestamps = "created_at timestamptz, updated_at timestamptz, deleted_at timestamptz";

// The order of the steps matters, as later ones alter tables that earlier ones create: the bigint
// step needs parking_templates to exist. The list is built once, and the reference returned stays
// valid for the life of the program.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // Has to come first: the id columns below take their default from uuid_generate_v4(),
         // which this extension provides.
         if (auto err = Script(db, "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\""); err) return err;
         if (auto err = Script(db, std::string("CREATE TABLE IF NOT EXISTS dashboards (") + std::string(kTimestamps) +
                                       ", id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), title varchar(1024) NOT NULL, "
                                       "description varchar(4096) NOT NULL, tags text, lang varchar(16) NOT NULL, "
                                       "fork_id uuid, version bigint DEFAULT 0, revision text NOT NULL, "
                                       "user_id uuid DEFAULT NULL, public boolean DEFAULT false, widgets jsonb, "
                                       "layout jsonb, common_filter boolean, fork_revision text, downloads bigint, "
                                       "trend bigint, owner text, rows_count bigint); "
                                       "CREATE INDEX IF NOT EXISTS idx_dashboards_fork_id ON dashboards (fork_id); "
                                       "CREATE INDEX IF NOT EXISTS idx_dashboards_user_id ON dashboards (user_id)");
             err) {
           return Errorf("create dashboards table: {}", err);
         }
         if (auto err = Script(db, std::string("CREATE TABLE IF NOT EXISTS dashboards_downloads (") +
                                       std::string(kTimestamps) +
                                       ", id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), dashboard_id uuid, "
                                       "user_id uuid DEFAULT NULL, date timestamptz); "
                                       "CREATE INDEX IF NOT EXISTS idx_dashboards_downloads_dashboard_id ON "
                                       "dashboards_downloads (dashboard_id); CREATE INDEX IF NOT EXISTS "
                                       "idx_dashboards_downloads_user_id ON dashboards_downloads (user_id)");
             err) {
           return Errorf("create dashboards_downloads table: {}", err);
         }
         // The two-column key allows one row per user and dashboard, so the flags hold a single
         // state for that pair.
         if (auto err = Script(db, std::string("CREATE TABLE IF NOT EXISTS users_dashboards (") +
                                       std::string(kTimestamps) +
                                       ", user_id uuid, dashboard_id uuid, installed boolean DEFAULT false, "
                                       "update_installed boolean DEFAULT false, PRIMARY KEY (user_id, dashboard_id))");
             err) {
           return Errorf("create users_dashboards table: {}", err);
         }
         // The tables as created above have no such constraints, but IF NOT EXISTS leaves a table
         // that is already there unchanged, with its foreign keys. Without them user_id may hold
         // an id that has no row in a users table of this database.
         return Script(db,
                       "ALTER TABLE dashboards DROP CONSTRAINT IF EXISTS dashboards_user_id_fkey; "
                       "ALTER TABLE users_dashboards DROP CONSTRAINT IF EXISTS users_dashboards_user_id_fkey; "
                       "ALTER TABLE dashboards_downloads DROP CONSTRAINT IF EXISTS dashboards_downloads_user_id_fkey");
       }},
      {"dashboards fts",
       [](db::Postgres& db) {
         // The later step "drop fts_vector column" undoes this one; PostgreSQL drops the index
         // along with its column.
         return Script(db,
                       "ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS fts_vector tsvector; "
                       "CREATE INDEX IF NOT EXISTS fts_dashboards_idx ON dashboards USING gin (fts_vector)");
       }},
      {"dashboards style",
       [](db::Postgres& db) { return Script(db, "ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS style jsonb"); }},
      {"dashboards common filter value",
       [](db::Postgres& db) {
         return Script(db, "ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS common_filter_value jsonb");
       }},
      {"dashboards service mode",
       [](db::Postgres& db) {
         return Script(db, "ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS service_mode boolean DEFAULT false");
       }},
      {"user dashboards update installed",
       [](db::Postgres& db) {
         // Changes nothing where the initial step created the table, which then has the column
         // already; it serves a users_dashboards table that was there before. The step for the
         // installed column below works the same way.
         return Script(db, "ALTER TABLE users_dashboards ADD COLUMN IF NOT EXISTS update_installed boolean DEFAULT false");
       }},
      {"user dashboards installed column added",
       [](db::Postgres& db) {
         return Script(db, "ALTER TABLE users_dashboards ADD COLUMN IF NOT EXISTS installed boolean DEFAULT false");
       }},
      {"drop fts_vector column",
       [](db::Postgres& db) { return Script(db, "ALTER TABLE dashboards DROP COLUMN IF EXISTS fts_vector"); }},
      {"parking templates table",
       [](db::Postgres& db) {
         return Script(db, std::string("CREATE TABLE IF NOT EXISTS parking_templates (") + std::string(kTimestamps) +
                               ", id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), user_reroz_id integer DEFAULT NULL, "
                               "name varchar(255), license_plates text[], exit_cameras text[], entry_cameras text[], "
                               "period_type varchar(255), period_from timestamp, period_to timestamp); "
                               "CREATE INDEX IF NOT EXISTS idx_parking_templates_user_reroz_id ON parking_templates "
                               "(user_reroz_id)");
       }},
      // Cloud user ids are 64-bit.
      {"parking templates owner as bigint",
       [](db::Postgres& db) {
         // Widening keeps the stored values, but PostgreSQL rewrites the table and locks it
         // against other use meanwhile.
         return Script(db, "ALTER TABLE parking_templates ALTER COLUMN user_reroz_id TYPE bigint");
       }},
  };
  return kList;
}

// Period bounds are kept as UTC wall clock in the zone-less columns.
using Row = std::tuple<std::string, std::optional<int64_t>, std::optional<std::string>,
                       std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>,
                       std::optional<std::vector<std::string>>, std::optional<std::string>, std::optional<zc::Time>,
                       std::optional<zc::Time>>;
// The selected columns must keep the order and types of Row. AT TIME ZONE 'UTC' turns the stored
// wall clock back into an instant, whatever time zone the session has. Sorting by id after
// created_at gives rows created at the same moment a fixed order.
const pg::Statement kList(
    "SELECT id::text, user_reroz_id, name, license_plates, exit_cameras, entry_cameras, period_type, "
    "period_from AT TIME ZONE 'UTC', period_to AT TIME ZONE 'UTC' FROM parking_templates "
    "WHERE user_reroz_id = $1 AND deleted_at IS NULL ORDER BY created_at, id");
// The bounds go the other way here: the cast makes the parameter an instant, and AT TIME ZONE then
// yields its UTC wall clock, so 12:00+03:00 is stored as 09:00. A null bound stays null. The
// database picks the id and hands it back through RETURNING.
const pg::Statement kInsert(
    "INSERT INTO parking_templates (created_at, updated_at, user_reroz_id, name, license_plates, exit_cameras, "
    "entry_cameras, period_type, period_from, period_to) VALUES (now(), now(), $1, $2, $3::text[], $4::text[], "
    "$5::text[], $6, $7::timestamptz AT TIME ZONE 'UTC', $8::timestamptz AT TIME ZONE 'UTC') RETURNING id::text");
// The id and the owner take $1 and $2, so the fields are numbered from $3, two places later than
// the name's and others' order might suggest from a glance at the insert. With the owner in the
// condition, an id that belongs to someone else matches no row.
const pg::Statement kUpdate(
    "UPDATE parking_templates SET name = $3, license_plates = $4::text[], exit_cameras = $5::text[], "
    "entry_cameras = $6::text[], period_type = $7, period_from = $8::timestamptz AT TIME ZONE 'UTC', "
    "period_to = $9::timestamptz AT TIME ZONE 'UTC', updated_at = now() "
    "WHERE id = $1::uuid AND user_reroz_id = $2 AND deleted_at IS NULL");
// The row stays in the table with a mark. A second delete matches nothing, so the time of the
// first one is kept.
const pg::Statement kDelete(
    "UPDATE parking_templates SET deleted_at = now() WHERE id = $1::uuid AND user_reroz_id = $2 AND deleted_at IS NULL");

// An empty text is a valid open bound and gives a success that holds no time, later stored as
// NULL. Any other text must parse, or the error names the bound ("from" or "to") and carries the
// parser's cause.
Result<std::optional<zc::Time>> Bound(const std::string& text, std::string_view which) {
  if (text.empty()) return std::optional<zc::Time>();
  auto t = zc::Time::ParseRFC3339(text);
  if (!t) return Fail(Errorf("failed to parse period {}: {}: {}", which, ErrBadPeriod(), t.error()));
  return std::optional<zc::Time>(*t);
}

Result<ParkingTemplate> Build(int64_t owner, const ParkingTemplateParams& p) {
  auto from = Bound(p.PeriodFrom, "from");
  if (!from) return Fail(from.error());
  auto to = Bound(p.PeriodTo, "to");
  if (!to) return Fail(to.error());
  // The values are matched to fields by position, and the two bounds have the same type, so
  // swapping them would still compile. The id is left blank: an insert gets it from the database,
  // and an update receives it as a separate argument.
  return ParkingTemplate{"", owner, p.Name, p.LicensePlates, p.ExitCameras, p.EntryCameras, p.PeriodType, *from, *to};
}

}  // namespace

// Reports failures to the log alone, so the caller goes on with the dashboards as they were and
// cannot tell the outcome. A pack that changes the dashboard tables needs Migrate to have run
// first.
void PostgresRepository::MigrateByVendor(std::string_view vendor) {
  auto l = logger::Log().WithField("vendor", std::string(vendor));
  l.Info("migrate dashboards by vendor");
  auto pack = assets::LoadPack(assets::kDashboardPacks, vendor);
  if (!pack) {
    l.WithError(pack.error()).Error("failed to load runtime dashboards updates");
    return;
  }
  // An empty pack counts as nothing to do, and no line about applied updates is logged.
  if (pack->empty()) return;
  // One command in the simple protocol: the database applies every statement or none.
  if (auto err = pg::Runner(*db_->GetConnection(), Context()).ExecScript(*pack); err) {
    l.WithError(err).Error("failed to apply runtime dashboards updates");
    return;
  }
  l.Info("runtime dashboards updates successfully applied");
}

const Error& ErrBadPeriod() {
  static const Error& e = *new Error(NewError("period bound is not an RFC 3339 date-time"));
  return e;
}

Error PostgresRepository::Migrate() {
  if (auto err = db_->Migrate("dashboard_migrations", Migrations()); err) return Errorf("migrate dashboard schema: {}", err);
  return {};
}

Result<std::vector<ParkingTemplate>> PostgresRepository::GetParkingTemplates(const Context& ctx, int64_t owner) {
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kList, owner);
  if (!rows) return Fail(rows.error());
  std::vector<ParkingTemplate> out;
  // Bound by non-const reference so that the texts and lists can be moved out of the rows. A null
  // name or period type becomes "", while a null list or bound stays null and can be told from an
  // empty list.
  for (auto& [id, user, name, plates, exits, entries, type, from, to] : *rows) {
    out.push_back(ParkingTemplate{std::move(id), user.value_or(0), name.value_or(""), std::move(plates),
                                  std::move(exits), std::move(entries), type.value_or(""), from, to});
  }
  return out;
}

Result<std::string> PostgresRepository::CreateParkingTemplate(const Context& ctx, const ParkingTemplate& t) {
  // The arguments follow $1 to $8 of kInsert; whatever id the template carries is not used.
  auto row = pg::Runner(*db_->GetConnection(), ctx)
                 .Get<std::tuple<std::string>>(kInsert, t.UserRerozID, t.Name, t.LicensePlates, t.ExitCameras,
                                               t.EntryCameras, t.PeriodType, t.PeriodFrom, t.PeriodTo);
  if (!row) return Fail(row.error());
  return std::get<0>(*row);
}

Error PostgresRepository::UpdateParkingTemplate(const Context& ctx, std::string_view id, const ParkingTemplate& t) {
  // A malformed id gets the same answer as a well-formed one that matches no row: success with
  // nothing changed. Without this test the ::uuid cast would make the database fail the statement.
  if (!IsUUID(id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUpdate, std::string(id), t.UserRerozID, t.Name, t.LicensePlates, t.ExitCameras, t.EntryCameras,
                     t.PeriodType, t.PeriodFrom, t.PeriodTo);
  // The value of a successful Exec is dropped, so a caller does not learn whether a row was
  // matched.
  return n ? Error() : n.error();
}

Error PostgresRepository::DeleteParkingTemplate(const Context& ctx, std::string_view id, int64_t owner) {
  if (!IsUUID(id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kDelete, std::string(id), owner);
  return n ? Error() : n.error();
}

Result<std::vector<ParkingTemplate>> ParkingTemplates::Get(const Context& ctx, int64_t owner) {
  auto list = repo_->GetParkingTemplates(ctx, owner);
  if (!list) return Fail(Errorf("failed to get parking templates: {}", list.error()));
  return list;
}

Result<std::string> ParkingTemplates::Create(const Context& ctx, int64_t owner, const ParkingTemplateParams& p) {
  auto t = Build(owner, p);
  // A bad period ends the call before the database is asked, and its error goes back without the
  // "failed to create" prefix that marks repository failures.
  if (!t) return Fail(t.error());
  auto id = repo_->CreateParkingTemplate(ctx, *t);
  if (!id) return Fail(Errorf("failed to create parking template: {}", id.error()));
  return id;
}

Error ParkingTemplates::Update(const Context& ctx, std::string_view id, int64_t owner, const ParkingTemplateParams& p) {
  // Runs before the id is looked at, so a bad period is reported even when the id would match no
  // row. The owner travels inside the built template and reaches the statement's condition from
  // there.
  auto t = Build(owner, p);
  if (!t) return t.error();
  if (auto err = repo_->UpdateParkingTemplate(ctx, id, *t); err) return Errorf("failed to update parking template: {}", err);
  return {};
}

Error ParkingTemplates::Delete(const Context& ctx, std::string_view id, int64_t owner) {
  if (auto err = repo_->DeleteParkingTemplate(ctx, id, owner); err) {
    return Errorf("failed to delete parking template: {}", err);
  }
  return {};
}

}  // namespace zc::data::backend::dashboard
