/*
 * Keeps the list of event table names and their descriptions by language, and returns it for
 * display. The migrations build the two tables and then add or remove names one step at a time, so
 * the final list is the outcome of the whole sequence. Service picks one of two repository queries
 * depending on whether a language is given, and prefixes their errors. Descriptions refer to names
 * by foreign key, which makes insertion go name first and removal go description first.
 */
#include <fmt/format.h>

#include "data/dictionary/dictionary.h"
#include "data/dictionary/sqltext.h"

namespace zc::data::dictionary::table {
namespace {

using sqltext::Lit;
using sqltext::Run;

// The access-control product's name in the descriptions of its events.
constexpr std::string_view kACFAProduct = "ACFA";

// The name row is inserted before the descriptions that refer to it. The three values are quoted
// by Lit once and placed by number, so {0} fills the name in all three rows. Rows that already
// exist keep their current text, since conflicts are skipped and not updated.
Error AddTable(db::Postgres& db, std::string_view name, std::string_view en, std::string_view ru) {
  return Run(db, fmt::format("INSERT INTO events_tables (name) VALUES ({0}) ON CONFLICT DO NOTHING;"
                             "INSERT INTO events_tables_locales (events_table_name, lang, description) VALUES "
                             "({0}, 'en', {1}), ({0}, 'ru', {2}) ON CONFLICT DO NOTHING",
                             Lit(name), Lit(en), Lit(ru)));
}

// names_list goes into the SQL as it is, so it must already be a comma-separated list of quoted
// literals, such as 'unit_events', 'counter_events'. Descriptions are deleted first to release the
// foreign key. Only the en and ru rows are covered, matching what the steps here insert; a
// description in a third language would still hold its name.
Error RemoveTables(db::Postgres& db, std::string_view names_list) {
  return Run(db, fmt::format("DELETE FROM events_tables_locales WHERE events_table_name IN ({0}) AND lang IN ('en', 'ru');"
                             "DELETE FROM events_tables WHERE name IN ({0})",
                             names_list));
}

// The order matters: unit_events and counter_events are added by early steps and removed by the
// last one. Starting from an empty database the names left are events, alerts, pos_events,
// audit_events, psim_events, analyzer_events and acfa_events. No step adds corvial_events, so its
// removal only has an effect where the name was already stored.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // An existing table is only stripped of its timestamp columns, and its rows are kept. The
         // base names and descriptions are seeded on the other path alone.
         if (sqltext::Probe(db, "events_tables")) {
           return Run(db,
                      "ALTER TABLE events_tables DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS updated_at, "
                      "DROP COLUMN IF EXISTS deleted_at;"
                      "ALTER TABLE events_tables_locales DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS "
                      "updated_at, DROP COLUMN IF EXISTS deleted_at");
         }
         if (auto err = Run(db, "CREATE TABLE IF NOT EXISTS events_tables (name text PRIMARY KEY)"); err) {
           return Errorf("create events_tables table: {}", err);
         }
         if (auto err = Run(db,
                            "CREATE TABLE IF NOT EXISTS events_tables_locales (events_table_name text, lang "
                            "varchar(2), description text NOT NULL, PRIMARY KEY (events_table_name, lang))");
             err) {
           return Errorf("create events_tables_locales table: {}", err);
         }
         // The constraint is added only if its name is not yet in pg_constraint, as ADD CONSTRAINT
         // would fail on a repeat. It is in place before the seeds, so the names have to be
         // inserted ahead of their descriptions.
         return Run(db,
                    "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
                    "'events_tables_locales_events_table_name_fkey') THEN ALTER TABLE events_tables_locales ADD "
                    "CONSTRAINT events_tables_locales_events_table_name_fkey FOREIGN KEY (events_table_name) "
                    "REFERENCES events_tables (name); END IF; END $$;"
                    "INSERT INTO events_tables (name) VALUES ('events'), ('alerts'), ('pos_events'), ('audit_events') "
                    "ON CONFLICT DO NOTHING;"
                    "INSERT INTO events_tables_locales (events_table_name, lang, description) VALUES "
                    "('events', 'en', 'Detectors events'), ('events', 'ru', 'События детекторов'), "
                    "('alerts', 'en', 'Alerts'), ('alerts', 'ru', 'Тревоги'), "
                    "('pos_events', 'en', 'POS events'), ('pos_events', 'ru', 'События POS'), "
                    "('audit_events', 'en', 'Audit events'), ('audit_events', 'ru', 'События аудита') "
                    "ON CONFLICT DO NOTHING");
       }},
      {"add counter_events table",
       [](db::Postgres& db) { return AddTable(db, "counter_events", "Counter events", "События счетчиков"); }},
      {"add unit_events table",
       [](db::Postgres& db) { return AddTable(db, "unit_events", "Object events", "События объектов"); }},
      {"add PSIM events table", [](db::Postgres& db) { return AddTable(db, "psim_events", "PSIM events", "События PSIM"); }},
      {"add analyzer_events table",
       [](db::Postgres& db) {
         return AddTable(db, "analyzer_events", "Potential violations events", "События потенциальных нарушений");
       }},
      {"add acfa_events table and locales",
       [](db::Postgres& db) {
         // The product name is filled in here, giving 'ACFA events' as the English description,
         // and the finished text is quoted later by AddTable.
         return AddTable(db, "acfa_events", fmt::format("{} events", kACFAProduct),
                         fmt::format("События {}", kACFAProduct));
       }},
      {"remove corvial_events table and locales",
       [](db::Postgres& db) { return RemoveTables(db, "'corvial_events'"); }},
      {"remove unit_events and counter_events tables and locales",
       [](db::Postgres& db) { return RemoveTables(db, "'unit_events', 'counter_events'"); }},
  };
  return kList;
}

const pg::Statement kGetTables("SELECT name FROM events_tables");
// $1 is the wanted language and $2 the fallback, applied per name: a table described in $1 uses
// that text, and the others use $2. If only en and ru rows exist, asking for 'es' with 'en' as
// fallback returns the English text throughout. When both parameters are equal the second set is
// empty. A name described in neither language is absent from the result, unlike in kGetTables.
const pg::Statement kGetTablesForLang(
    "WITH specified_locale AS (SELECT events_table_name AS name, description FROM events_tables_locales WHERE lang = $1), "
    "default_locale AS (SELECT events_table_name AS name, description FROM events_tables_locales WHERE lang = $2 AND "
    "events_table_name NOT IN (SELECT name FROM specified_locale)) "
    "SELECT * FROM specified_locale UNION SELECT * FROM default_locale");

}  // namespace

// Both tables share one migration list, since the descriptions can't be created or seeded
// independently of the names.
Error PostgresRepository::Migrate() {
  if (auto err = db_->Migrate("events_tables_migrations", Migrations()); err) {
    return Errorf("failed to migrate events tables: {}", err);
  }
  return {};
}

Result<std::vector<Table>> PostgresRepository::GetTables(const Context& ctx) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto rows = r.Select<std::string>(kGetTables);
  if (!rows) return Fail(rows.error());
  std::vector<Table> out;
  // The description is left empty because this query reads names only.
  for (auto& n : *rows) out.push_back(Table{std::move(n), {}});
  return out;
}

Result<std::vector<Table>> PostgresRepository::GetTablesForLang(const Context& ctx, std::string_view lang) {
  pg::Runner r(*db_->GetConnection(), ctx);
  // The fallback is fixed to kDefaultLang here, so callers choose only the preferred language.
  auto rows = r.Select<std::tuple<std::string, std::string>>(kGetTablesForLang, std::string(lang),
                                                             std::string(kDefaultLang));
  if (!rows) return Fail(rows.error());
  std::vector<Table> out;
  for (auto& [n, d] : *rows) out.push_back(Table{std::move(n), std::move(d)});
  return out;
}

Result<std::vector<Table>> Service::GetTablesForLang(const Context& ctx, std::string_view lang) const {
  // An empty language asks for bare names. Any other value goes to the query with fallback,
  // including a language that has no rows at all.
  auto tables = lang.empty() ? repo_->GetTables(ctx) : repo_->GetTablesForLang(ctx, lang);
  if (!tables) return Fail(Errorf("failed to fetch tables from the database: {}", tables.error()));
  return tables;
}

}  // namespace zc::data::dictionary::table
