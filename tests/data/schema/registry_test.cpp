/*
 * Exercises the schema registry against a live PostgreSQL database, checking both what the
 * repository returns and what raw SQL then finds in the tables. The fixture drops and recreates
 * the tables before each test, so a test may leave rows, extra tables or even a dropped table
 * behind. Calls that return only an error are checked with ASSERT_FALSE, since an empty error
 * means success; calls that return a value are truthy on success.
 */
#include "data/schema/registry.h"

#include <gtest/gtest.h>

#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::Admin;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

constexpr const char* kCameraID = "5f0c9f1e-1111-4a2b-9c3d-000000000001";
constexpr const char* kScoreID = "5f0c9f1e-1111-4a2b-9c3d-000000000002";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the tables are created: the id column of events_fields defaults to
    // uuid_generate_v4(), which this extension provides.
    Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
    // The last two tables may hold foreign keys to events_fields, left by the legacy rows test.
    // PostgreSQL accepts the drop without CASCADE because the referencing tables are in the same
    // statement.
    Exec("DROP TABLE IF EXISTS events_fields, columns, translations, events_fields_locales");
    const db::TableLayout layouts[] = {EventsFieldsInitialLayout(), ColumnsInitialLayout()};
    // A fatal failure here or below makes GoogleTest skip the test body, so repo is never used
    // while null.
    ASSERT_FALSE(db::CreateTableIfNotExists(*Admin(), Context(), layouts));
    auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    ASSERT_TRUE(db) << db.error().Message();
    repo = std::make_shared<PostgresRepository>(*db);
  }

  // Sets just the key and the type "set" in the descriptor; the remaining members keep their
  // defaults, which is why the stored JSON later shows "tables" as null.
  static std::shared_ptr<EventField> Field(const char* id, const char* name, const char* key) {
    auto f = std::make_shared<EventField>();
    f->ID = id;
    f->Name = name;
    f->Descriptor = std::make_shared<engine::FieldDescriptor>(engine::FieldDescriptor{.Key = key, .Type = "set"});
    return f;
  }

  std::shared_ptr<PostgresRepository> repo;
};

TEST_F(Registry, TablesOfTheLayouts) {
  // Each entry reads name, data type, nullability, default, with '-' for no default. Ordering by
  // table name puts the four entries of columns before the three of events_fields.
  EXPECT_EQ(QueryText("SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                      "coalesce(column_default, '-'), '; ' ORDER BY table_name, ordinal_position) "
                      "FROM information_schema.columns WHERE table_schema = 'public' AND table_name IN ('events_fields', 'columns')"),
            "name text NO -; type text NO -; is_nullable boolean YES false; table_name character varying NO -; "
            "id uuid NO uuid_generate_v4(); name text NO -; descriptor jsonb NO -");
  // Sorted by position in the table, not in the key, so this proves which columns form the primary
  // key but not their order within it.
  EXPECT_EQ(QueryText("SELECT string_agg(a.attname, ',' ORDER BY a.attnum) FROM pg_index i JOIN pg_attribute a "
                      "ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indrelid = 'columns'::regclass "
                      "AND i.indisprimary"),
            "name,table_name");
}

TEST_F(Registry, AddedColumnsAndFieldsKeepWhatIsStored) {
  std::vector<Column> first{NewColumn("camera_id", "String", false).WithTable("events").WithEventField(Field(kCameraID, "camera", "camera_id")),
                            NewColumn("score", "Float64", true).WithTable("events")};
  ASSERT_FALSE(repo->CreateColumn(Context(), first));
  // The same keys again, with other values: nothing stored changes and the call succeeds.
  std::vector<Column> again{NewColumn("camera_id", "Int64", true).WithTable("events").WithEventField(Field(kCameraID, "renamed", "other")),
                            NewColumn("camera_id", "String", false).WithTable("alerts")};
  // The first entry collides with a stored name and table and is skipped along with its field. The
  // second shares only the name, so it is added as a new row.
  ASSERT_FALSE(repo->CreateColumn(Context(), again));
  // A field without a descriptor registers the column only.
  auto bare = std::make_shared<EventField>(EventField{kScoreID, "score", "", nullptr});
  ASSERT_FALSE(repo->CreateColumn(Context(), {NewColumn("zone", "Int32", false).WithTable("events").WithEventField(bare)}));

  // The lookup goes by name and table: the empty type passed here does not stop the String column
  // from being found.
  auto got = repo->GetColumn(Context(), NewColumn("camera_id", "", false).WithTable("events"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Type, "String");
  EXPECT_FALSE((*got)->IsNullable);
  // A column read back does not carry its field, although one was registered with it.
  EXPECT_EQ((*got)->Field, nullptr);
  // An absent column is not an error: the result is a success holding a null pointer.
  auto missing = repo->GetColumn(Context(), NewColumn("nope", "", false).WithTable("events"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto columns = repo->GetColumns(Context());
  ASSERT_TRUE(columns);
  // camera_id and score in events, camera_id in alerts, and zone in events.
  EXPECT_EQ(columns->size(), 4u);
  auto fields = repo->GetEventsFields(Context());
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].ID, kCameraID);
  EXPECT_EQ((*fields)[0].Name, "camera");
  ASSERT_NE((*fields)[0].Descriptor, nullptr);
  EXPECT_EQ((*fields)[0].Descriptor->Key, "camera_id");
  // jsonb orders keys by length, then bytewise, so "tables" comes last whatever order it was
  // written in.
  EXPECT_EQ(QueryText("SELECT descriptor::text FROM events_fields"), R"({"key": "camera_id", "type": "set", "tables": null})");
}

TEST_F(Registry, AFailingAddLeavesNothing) {
  // The id column is a uuid, so PostgreSQL rejects this text and the call fails; column "a", valid
  // by itself, must not remain either.
  auto bad = Field("not-a-uuid", "broken", "broken");
  auto err = repo->CreateColumn(Context(), {NewColumn("a", "String", false).WithTable("events"),
                                            NewColumn("b", "String", false).WithTable("events").WithEventField(bad)});
  ASSERT_TRUE(err);
  EXPECT_EQ(QueryText("SELECT count(*) FROM columns"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "0");
}

TEST_F(Registry, StoredDescriptorsAsTheSeedWritesThem) {
  // No id is given, so the default fills it in; a uuid prints as 36 characters. The 'null' here is
  // a JSON null, not an SQL NULL, so it satisfies NOT NULL and is read as a null descriptor.
  Exec(R"(INSERT INTO events_fields (name, descriptor) VALUES
          ('time.date', '{"key":"date","type":"date","format":"2006-01-02"}'),
          ('nothing', 'null'))");
  auto fields = repo->GetEventsFields(Context());
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 2u);
  for (const auto& f : *fields) {
    EXPECT_EQ(f.ID.size(), 36u);
    if (f.Name == "nothing") {
      EXPECT_EQ(f.Descriptor, nullptr);
    } else {
      ASSERT_NE(f.Descriptor, nullptr);
      EXPECT_FALSE(f.Descriptor->Tables) << "no list: every event table";
    }
  }
  // A string where a list is expected fails the whole read, even though the two earlier rows are
  // still readable.
  Exec(R"(INSERT INTO events_fields (name, descriptor) VALUES ('bad', '{"tables":"events"}'))");
  EXPECT_FALSE(repo->GetEventsFields(Context()));

  FieldService service(repo);
  // Forces the query to fail, to show that the service puts its own prefix before the repository's
  // error.
  Exec("DROP TABLE events_fields");
  auto failed = service.GetEventsFields(Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to fetch events fields from the database: ")) << failed.error().Message();
}

TEST_F(Registry, DeletionsAndTypeChanges) {
  // Field names are not unique, and deletion by name removes both 'dup' rows.
  Exec(R"(INSERT INTO events_fields (name, descriptor) VALUES ('dup', '{}'), ('dup', '{}'), ('kept', '{}'))");
  ASSERT_FALSE(repo->DeleteEventField(Context(), "dup"));
  ASSERT_FALSE(repo->DeleteEventField(Context(), "no such field"));
  EXPECT_EQ(QueryText("SELECT string_agg(name, ',') FROM events_fields"), "kept");

  ASSERT_FALSE(repo->CreateColumn(Context(), {NewColumn("c", "Int32", true).WithTable("events")}));
  Column changed = NewColumn("c", "Int64", true).WithTable("events");
  ASSERT_FALSE(repo->ChangeColumnType(Context(), &changed));
  EXPECT_EQ(QueryText("SELECT type FROM columns WHERE name = 'c'"), "Int64");
  EXPECT_EQ(repo->ChangeColumnType(Context(), nullptr).Message(), "column is nil");
  EXPECT_EQ(repo->DeleteColumn(Context(), nullptr).Message(), "column is nil");
  // The rejected null calls left the stored row alone.
  EXPECT_EQ(QueryText("SELECT count(*) FROM columns"), "1");
  ASSERT_FALSE(repo->DeleteColumn(Context(), &changed));
  ASSERT_FALSE(repo->DeleteColumn(Context(), &changed));  // gone already: no error
  EXPECT_EQ(QueryText("SELECT count(*) FROM columns"), "0");
}

TEST_F(Registry, LegacyRowsGoBeforeTheField) {
  Exec(std::string("INSERT INTO events_fields (id, name, descriptor) VALUES ('") + kCameraID + "', 'camera', '{}')");
  // Without the legacy tables only the field goes.
  ASSERT_FALSE(DeleteEventFieldAndLegacyFKs(*Admin(), Context(), kCameraID));
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "0");

  Exec(std::string("INSERT INTO events_fields (id, name, descriptor) VALUES ('") + kCameraID + "', 'camera', '{}')");
  // The references have no ON DELETE action, so PostgreSQL would refuse to delete the field while
  // rows here or in events_fields_locales still point to it.
  Exec("CREATE TABLE translations (event_field_id uuid REFERENCES events_fields (id), text text)");
  Exec("CREATE TABLE events_fields_locales (event_field_id uuid REFERENCES events_fields (id), lang text)");
  Exec(std::string("INSERT INTO translations VALUES ('") + kCameraID + "', 'Kamera')");
  Exec(std::string("INSERT INTO events_fields_locales VALUES ('") + kCameraID + "', 'de')");
  ASSERT_FALSE(DeleteEventFieldAndLegacyFKs(*Admin(), Context(), kCameraID));
  // Counts cannot be negative, so a sum of 0 means all three tables are empty.
  EXPECT_EQ(QueryText("SELECT (SELECT count(*) FROM translations) + (SELECT count(*) FROM events_fields_locales) + "
                      "(SELECT count(*) FROM events_fields)"),
            "0");
}

}  // namespace
}  // namespace zc::data::schema
