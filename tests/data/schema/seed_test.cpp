/*
 * Runs the registry's migrations against a live PostgreSQL and compares the rows and catalog
 * entries they leave behind. Each test starts with Reset, which also drops the tracking table, and
 * then calls Migrate on a repository with its own pool. Between those two steps a test builds its
 * starting state: a bare database, one stopped in the middle of a migration, one with older
 * tables, or one whose first step is refused. The tests share one database, so tables and triggers
 * made beyond those that Reset drops are removed by the test that made them.
 */
#include "data/schema/seed.h"

#include <gtest/gtest.h>

#include "data/schema/registry.h"
#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

// Uses EXPECT and returns null on failure because the ASSERT macros need a function that returns
// void. Callers therefore check the pointer with ASSERT_NE before using it.
std::shared_ptr<PostgresRepository> Repo() {
  auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::make_shared<PostgresRepository>(*db) : nullptr;
}

// The tracking table has to go with the other two: if its rows stayed, the seeds would count as
// already applied and the new tables would remain unseeded.
void Reset() {
  Exec("DROP TABLE IF EXISTS events_fields, columns, schema_entities_migrations");
}

// Every row of the registry, for comparing end states.
std::string Digest() {
  // Sorting inside string_agg makes the hash independent of the physical row order. The id is part
  // of it, so two runs match only if the migrations give fields fixed ids rather than generated
  // ones.
  return QueryText("SELECT count(*) || ' ' || md5(string_agg(id || name || descriptor::text, ',' ORDER BY id, name)) "
                   "FROM events_fields");
}

TEST(RegistrySeed, ANewDatabaseEndsWithTheWholeVocabulary) {
  Reset();
  // Reset leaves these two tables alone, so they are dropped here; otherwise a leftover from
  // earlier use would spoil the check below that the migrations do not create them.
  Exec("DROP TABLE IF EXISTS translations, events_fields_locales");
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(InitialFieldCount(), 84u);
  EXPECT_EQ(SeedMigrations().size(), 60u);
  // 84 initial fields and 82 later ones, less "meta" and the first "pos.event.cashier_name".
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "164");
  EXPECT_EQ(QueryText("SELECT count(*) FROM columns"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_entities_migrations"), "60");
  // to_regclass gives NULL for a missing relation instead of raising an error, so both absences
  // fold into one boolean, printed as "t".
  EXPECT_EQ(QueryText("SELECT (to_regclass('translations') IS NULL) AND (to_regclass('events_fields_locales') IS NULL)"), "t");
  // Rows are found by id, so the name is checked as well as the descriptor. jsonb orders keys by
  // length and then by bytes, which is why the expected text runs key, type, value, childs,
  // tables, external_source, whatever order the seed wrote them in.
  struct Case {
    const char* id;
    const char* name;
    const char* descriptor;  // as jsonb shows it
  } cases[] = {
      {"abcc71c5-da11-473b-a308-e5b200c7ce2c", "audit.event.params",
       R"({"key": "parameters", "type": "json", "tables": ["audit_events"]})"},
      {"38c8faa2-726f-410d-a13a-10a47e05a7bc", "detector",
       R"({"key": "detector_id", "type": "dictionary", "value": "detector_name", "tables": ["events"], )"
       R"("external_source": "zarnexnext.detectors"})"},
      {"fb73c184-b698-4229-b9a8-3999a80e6624", "reroz.domain.cameras",
       R"({"key": "reroz.domain.cameras.id", "type": "dictionary", "value": "reroz.domain.cameras.name", )"
       R"("parent": "reroz.domain", "tables": ["none"], "external_source": "zarnexnet.domain.cameras"})"},
      {"72c35be4-b778-409f-aeab-41c71b8ad9db", "reroz.domain",
       R"({"key": "domain__id", "type": "dictionary", "value": "reroz.domain.name", "childs": ["reroz.domain.cameras"], )"
       R"("tables": [], "external_source": "zarnexnet.domains"})"},
      {"4e36d4d8-8f50-4f3b-944f-a510bd240be9", "datetime.hour",
       R"({"key": "datetime_hour", "type": "composite", "childs": null, "fields": ["@date", "@hour"], )"
       R"("format": "{date}T{hour}:00:00Z", "tables": [], "result_type": "datetime"})"},
      {"d7e81b87-23ae-436a-947b-7a918170f184", "pos.event.document",
       R"({"key": "document_id", "type": "number", "tables": ["pos_events", "analyzer_events"]})"},
      {"13f6b0f2-1f59-4c75-b2e6-18be1343f20c", "pos.event.cashier_name",
       R"({"key": "cashier_name", "type": "string", "tables": ["pos_events", "analyzer_events"]})"},
      {"922076d5-1349-4f11-a9c2-afd2fc2ce033", "roder.site",
       R"({"key": "roder.site.id", "type": "dictionary", "value": "roder.site.name", "childs": ["roder.site.cameras"], )"
       R"("tables": ["none"], "external_source": "roder.sites"})"},
      {"5f6a14ab-866a-455b-9cac-a30d59c6ed2e", "time.date", R"({"key": "date", "type": "date", "tables": []})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryText(std::string("SELECT name || ' ' || descriptor::text FROM events_fields WHERE id = '") + c.id + "'"),
              std::string(c.name) + " " + c.descriptor);
  }
  // Checked by id, since the name "pos.event.cashier_name" still exists under the other id listed
  // in the cases above.
  for (const char* gone : {"f5fcc9dd-2e23-42e0-a880-fa0fd18e5757", "ff41738a-c572-4dba-8949-3309d681050e"}) {
    EXPECT_EQ(QueryText(std::string("SELECT count(*) FROM events_fields WHERE id = '") + gone + "'"), "0") << gone;
  }
  EXPECT_EQ(QueryText("SELECT jsonb_array_length(descriptor->'fields') FROM events_fields WHERE name = 'snapshot_url'"), "12");

  // Reading through the repository also proves that every seeded descriptor can be turned into its
  // C++ form, which the SQL counts cannot show.
  auto fields = repo->GetEventsFields(Context());
  ASSERT_TRUE(fields) << fields.error().Message();
  EXPECT_EQ(fields->size(), 164u);

  // A second start runs nothing; a field removed meanwhile stays removed.
  Exec("DELETE FROM events_fields WHERE name = 'camera'");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "163");
}

// The reference digest comes from an uninterrupted run; the same database is then built again with
// a stop in migration 6, and both must end equal.
TEST(RegistrySeed, AMigrationRunAgainAfterAFailureInItsMiddleEndsTheSame) {
  Reset();
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  ASSERT_FALSE(repo->Migrate());
  const std::string whole = Digest();

  Reset();
  // The seventh insert of migration 6 fails, after six of its inserts went in.
  auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(db);
  // The first migration is applied alone so that events_fields exists and can carry the trigger.
  // It is recorded in the seed's own tracking table, so the repository's Migrate carries on with
  // the second.
  std::vector<db::Migration> first_only{SeedMigrations().front()};
  ASSERT_FALSE((*db)->Migrate(kSeedTrackingTable, first_only));
  // Only the row with this name is refused; RETURN NEW lets every other insert through unchanged.
  Exec("CREATE OR REPLACE FUNCTION zd_fail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.name = 'pos.event.document' THEN RAISE EXCEPTION 'disk full'; END IF; RETURN NEW; END $$");
  Exec("CREATE TRIGGER zd_fail BEFORE INSERT ON events_fields FOR EACH ROW EXECUTE FUNCTION zd_fail()");
  auto err = repo->Migrate();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("disk full"), std::string::npos) << err.Message();
  // Migrations 1 to 5 are recorded and 6 is not, although some of its rows are in. That makes the
  // next start run it again from its beginning.
  EXPECT_EQ(QueryText("SELECT count(*) FROM schema_entities_migrations"), "5");
  // The third id is "pos.event.document", the row the trigger refuses, so two of the three are
  // found.
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields WHERE id IN ('55b33ee3-a43f-4bf9-98cf-28cbdbd55f36', "
                      "'b8d71b77-c8f4-4bda-97fa-5032ace27303', 'd7e81b87-23ae-436a-947b-7a918170f184')"),
            "2")
      << "the inserts before the failing one are in";
  Exec("DROP TRIGGER zd_fail ON events_fields");
  // Migration 6 now meets its own six rows from the first attempt. Equal digests mean it neither
  // duplicated nor altered them.
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Digest(), whole);
}

TEST(RegistrySeed, AnOlderDatabaseLosesItsOldColumnsAndGetsNoFields) {
  Reset();
  // The default of events_fields.id below calls uuid_generate_v4, which this extension provides.
  Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
  // Exists only to give columns.team_id a foreign key, so that the migration has a constraint to
  // remove along with the column.
  Exec("CREATE TABLE teams (id uuid PRIMARY KEY)");
  Exec("CREATE TABLE events_fields (id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), name text NOT NULL, "
       "descriptor jsonb NOT NULL, created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, team_id uuid)");
  Exec("CREATE TABLE columns (name text, type text NOT NULL, is_nullable boolean DEFAULT false, "
       "table_name varchar(255), created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
       "team_id uuid CONSTRAINT columns_team_id_fkey REFERENCES teams (id), event_field_id uuid, "
       "PRIMARY KEY (name, table_name))");
  // No id is given, so this row gets a random one and cannot be mistaken for a seeded field with a
  // fixed id.
  Exec(R"(INSERT INTO events_fields (name, descriptor) VALUES ('camera', '{"key":"camera_id","type":"set"}'))");
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  ASSERT_FALSE(repo->Migrate());
  // "columns" sorts before "events_fields", so the first four names belong to it and the last
  // three to events_fields. The timestamps, team_id and event_field_id are gone.
  EXPECT_EQ(QueryText("SELECT string_agg(column_name, ',' ORDER BY table_name, ordinal_position) FROM "
                      "information_schema.columns WHERE table_schema = 'public' AND table_name IN ('events_fields', 'columns')"),
            "name,type,is_nullable,table_name,id,name,descriptor");
  EXPECT_EQ(QueryText("SELECT count(*) FROM pg_constraint WHERE conname = 'columns_team_id_fkey'"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields WHERE id = '9cc406e6-d3b6-422d-8343-a4451fff704d'"), "0")
      << "no initial field is inserted";
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields WHERE name = 'camera'"), "1");
  // A plain DROP works because no foreign key refers to teams any more.
  Exec("DROP TABLE teams");
}

TEST(RegistrySeed, AStartStoppedInsideTheFirstStepLeavesNoHalfMadeRegistry) {
  Reset();
  // The first step fails after it made events_fields (an event trigger refuses the second
  // table); the next start must still seed a complete registry, not take the half-made one for
  // an older database.
  Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
  // The function runs after each DDL command and raises once a table named "columns" exists:
  // creating events_fields passes, creating columns fails.
  Exec("CREATE OR REPLACE FUNCTION zd_refuse() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF EXISTS (SELECT 1 FROM pg_tables WHERE tablename = 'columns') THEN RAISE EXCEPTION 'stopped'; END IF; END $$");
  Exec("CREATE EVENT TRIGGER zd_refuse_tables ON ddl_command_end EXECUTE FUNCTION zd_refuse()");
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  auto err = repo->Migrate();
  // Dropped before the assertion on err, because a failed ASSERT leaves the test at once and the
  // trigger would then go on refusing DDL in the shared database.
  Exec("DROP EVENT TRIGGER zd_refuse_tables");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("run migrations: ")) << err.Message();
  // The failure has undone events_fields too, so the next start finds an empty database and seeds
  // all 164 fields.
  EXPECT_EQ(QueryText("SELECT to_regclass('events_fields') IS NULL"), "t");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "164");
}

}  // namespace
}  // namespace zc::data::schema
