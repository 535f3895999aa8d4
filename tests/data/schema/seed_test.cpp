#include "data/schema/seed.h"

#include <gtest/gtest.h>

#include "data/schema/registry.h"
#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

std::shared_ptr<PostgresRepository> Repo() {
  auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::make_shared<PostgresRepository>(*db) : nullptr;
}

void Reset() {
  Exec("DROP TABLE IF EXISTS events_fields, columns, schema_entities_migrations");
}

TEST(RegistrySeed, ANewDatabaseGetsTheTablesAndTheInitialFields) {
  Reset();
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(InitialFieldCount(), 84u);
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "84");
  EXPECT_EQ(QueryText("SELECT count(DISTINCT id) FROM events_fields"), "84");
  EXPECT_EQ(QueryText("SELECT string_agg(id, ',') FROM schema_entities_migrations"), "initial");
  struct Case {
    const char* id;
    const char* name;
    const char* descriptor;  // as jsonb shows it
  } cases[] = {
      {"abcc71c5-da11-473b-a308-e5b200c7ce2c", "audit.event.params",
       R"({"key": "parameters", "type": "json", "tables": ["audit_events"]})"},
      {"38c8faa2-726f-410d-a13a-10a47e05a7bc", "detector",
       R"({"key": "detector_id", "type": "dictionary", "value": "detector_name", "tables": ["events"]})"},
      {"fb73c184-b698-4229-b9a8-3999a80e6624", "reroz.domain.cameras",
       R"({"key": "reroz.domain.cameras.id", "type": "dictionary", "value": "reroz.domain.cameras.name", )"
       R"("parent": "reroz.domain", "tables": []})"},
      {"1d48591f-af34-4694-bf5f-cda0e2a6e9b1", "time.week",
       R"({"key": "week", "type": "set", "tables": [], "result_type": "number"})"},
      {"518fbef6-6edc-472a-9a06-db65417d6ad6", "detector.lpr.plate",
       R"({"key": "detector_lpr_plate", "type": "string", "tables": []})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryText(std::string("SELECT name || ' ' || descriptor::text FROM events_fields WHERE id = '") + c.id + "'"),
              std::string(c.name) + " " + c.descriptor);
  }
  EXPECT_EQ(QueryText("SELECT jsonb_array_length(descriptor->'fields') FROM events_fields WHERE name = 'snapshot_url'"), "12");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields GROUP BY descriptor->'tables' HAVING descriptor->'tables' = '[]'"),
            "42");

  auto fields = repo->GetEventsFields(Context());
  ASSERT_TRUE(fields) << fields.error().Message();
  EXPECT_EQ(fields->size(), 84u);

  // A second start runs nothing; a field removed meanwhile stays removed.
  Exec("DELETE FROM events_fields WHERE name = 'camera'");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "83");
}

TEST(RegistrySeed, AnOlderDatabaseLosesItsOldColumnsAndGetsNoFields) {
  Reset();
  Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
  Exec("CREATE TABLE teams (id uuid PRIMARY KEY)");
  Exec("CREATE TABLE events_fields (id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), name text NOT NULL, "
       "descriptor jsonb NOT NULL, created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, team_id uuid)");
  Exec("CREATE TABLE columns (name text, type text NOT NULL, is_nullable boolean DEFAULT false, "
       "table_name varchar(255), created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
       "team_id uuid CONSTRAINT columns_team_id_fkey REFERENCES teams (id), event_field_id uuid, "
       "PRIMARY KEY (name, table_name))");
  Exec(R"(INSERT INTO events_fields (name, descriptor) VALUES ('camera', '{"key":"camera_id","type":"set"}'))");
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(QueryText("SELECT string_agg(column_name, ',' ORDER BY table_name, ordinal_position) FROM "
                      "information_schema.columns WHERE table_schema = 'public' AND table_name IN ('events_fields', 'columns')"),
            "name,type,is_nullable,table_name,id,name,descriptor");
  EXPECT_EQ(QueryText("SELECT count(*) FROM pg_constraint WHERE conname = 'columns_team_id_fkey'"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "1");
  Exec("DROP TABLE teams");
}

TEST(RegistrySeed, AStartStoppedInsideTheFirstStepLeavesNoHalfMadeRegistry) {
  Reset();
  // The first step fails after it made events_fields (an event trigger refuses the second
  // table); the next start must still seed a complete registry, not take the half-made one for
  // an older database.
  Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
  Exec("CREATE OR REPLACE FUNCTION zd_refuse() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF EXISTS (SELECT 1 FROM pg_tables WHERE tablename = 'columns') THEN RAISE EXCEPTION 'stopped'; END IF; END $$");
  Exec("CREATE EVENT TRIGGER zd_refuse_tables ON ddl_command_end EXECUTE FUNCTION zd_refuse()");
  auto repo = Repo();
  ASSERT_NE(repo, nullptr);
  auto err = repo->Migrate();
  Exec("DROP EVENT TRIGGER zd_refuse_tables");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("run migrations: ")) << err.Message();
  EXPECT_EQ(QueryText("SELECT to_regclass('events_fields') IS NULL"), "t");
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "84");
}

}  // namespace
}  // namespace zc::data::schema
