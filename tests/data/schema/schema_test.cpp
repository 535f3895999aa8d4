#include "data/schema/schema.h"

#include <gtest/gtest.h>

#include "data/storage/postgres/client.h"
#include "data/storage/postgres/statements.h"
#include "pg_fixture.h"

namespace zc::data::schema {
namespace {

using testing::Admin;
using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

class SchemaService : public ::testing::Test {
 protected:
  void SetUp() override {
    Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")");
    Exec("DROP TABLE IF EXISTS events_fields, columns, zd_events");
    const db::TableLayout layouts[] = {EventsFieldsInitialLayout(), ColumnsInitialLayout()};
    ASSERT_FALSE(db::CreateTableIfNotExists(*Admin(), Context(), layouts));
    Exec("CREATE TABLE zd_events (id text)");
    auto db = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    ASSERT_TRUE(db) << db.error().Message();
    repo = std::make_shared<PostgresRepository>(*db);
    auto opened = storage::postgres::NewEventsStorageClientWithPool(DatabaseURL(), "", 0, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;  // its connection lives as long as the client
    schema = std::make_unique<Schema>(
        repo, store->GetConnection(),
        std::make_shared<DDLBuilderOf<storage::postgres::StatementBuilder>>(storage::postgres::StatementBuilder{}));
  }

  // "name type nullable" of the registry and the storage, for one table.
  static std::string Registered() {
    return QueryText("SELECT coalesce(string_agg(name || ' ' || type || ' ' || is_nullable, ', ' ORDER BY name), '') "
                     "FROM columns WHERE table_name = 'zd_events'");
  }
  static std::string Stored() {
    return QueryText("SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' ORDER BY column_name) "
                     "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = 'zd_events'");
  }

  std::shared_ptr<PostgresRepository> repo;
  std::shared_ptr<storage::postgres::Client> store;
  std::unique_ptr<Schema> schema;
};

Column C(const char* name, const char* type, bool nullable = true) {
  return NewColumn(name, type, nullable).WithTable("zd_events");
}

TEST_F(SchemaService, AddsToRegistryAndStorageTogether) {
  ASSERT_FALSE(schema->AddColumns({}));
  auto field = std::make_shared<EventField>(EventField{"5f0c9f1e-1111-4a2b-9c3d-00000000000a", "payload", "",
                                                      std::make_shared<engine::FieldDescriptor>(
                                                          engine::FieldDescriptor{.Key = "payload", .Type = "json"})});
  ASSERT_FALSE(schema->AddColumns({C("payload", "Json").WithEventField(field), C("zone", "Int32", false)}));
  EXPECT_EQ(Registered(), "payload Json true, zone Int32 false");
  EXPECT_EQ(Stored(), "id text YES, payload text YES, zone integer NO");
  EXPECT_EQ(QueryText("SELECT name FROM events_fields"), "payload");
  // The same column with the same type again: nothing changes, no error.
  Exec("INSERT INTO zd_events (id, zone) VALUES ('kept', 3)");
  ASSERT_FALSE(schema->AddColumns({C("zone", "Int32", false)}));
  EXPECT_EQ(QueryText("SELECT zone FROM zd_events"), "3");

  auto listed = schema->GetColumns(Context());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_FALSE(schema->ChangeColumnType(C("zone", "Int64", false)));
  EXPECT_EQ(Registered(), "payload Json true, zone Int64 false");
  EXPECT_EQ(Stored(), "id text YES, payload text YES, zone integer NO") << "the storage is left to the migration";
  ASSERT_FALSE(schema->RemoveEventField("payload"));
  EXPECT_EQ(QueryText("SELECT count(*) FROM events_fields"), "0");
  EXPECT_EQ(Registered(), "payload Json true, zone Int64 false");
}

TEST_F(SchemaService, AFailedAddUndoesOnlyWhatThisCallAdded) {
  ASSERT_FALSE(schema->AddColumns({C("zone", "Int32")}));
  Exec("INSERT INTO zd_events (id, zone) VALUES ('kept', 3)");
  // The storage refuses the second new column: the first new one goes again, the present one
  // stays with its values, the one after the failure is never tried.
  auto err = schema->AddColumns({C("zone", "Int32"), C("a", "String"), C("b", "NoSuchType"), C("c", "String")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create column at storage: ")) << err.Message();
  EXPECT_NE(err.Message().find("nosuchtype"), std::string::npos) << err.Message();
  EXPECT_EQ(Registered(), "zone Int32 true");
  EXPECT_EQ(Stored(), "id text YES, zone integer YES");
  EXPECT_EQ(QueryText("SELECT zone FROM zd_events"), "3");

  // Another type for a registered column: "column exists", and the new column before it is undone.
  EXPECT_EQ(schema->AddColumns({C("a", "String"), C("zone", "Int64"), C("c", "String")}).Message(), "column exists");
  EXPECT_EQ(Registered(), "zone Int32 true");
  EXPECT_EQ(Stored(), "id text YES, zone integer YES");
}

TEST_F(SchemaService, AFailedDropBringsBackOnlyRegisteredColumns) {
  ASSERT_FALSE(schema->AddColumns({C("a", "String"), C("b", "Int64")}));
  Exec("INSERT INTO zd_events (id, a, b) VALUES ('x', 'old', 1)");
  ASSERT_FALSE(schema->DropColumns({}));
  // "stray" is in the storage but not registered; the last column's table does not exist.
  Exec("ALTER TABLE zd_events ADD COLUMN stray text");
  auto err = schema->DropColumns({C("a", "String"), C("stray", "String"), C("b", "Int64"),
                                  NewColumn("gone", "String", true).WithTable("zd_no_such_table")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to drop column from storage: ")) << err.Message();
  EXPECT_EQ(Registered(), "a String true, b Int64 true");
  // a and b are back (empty: the drop took their values); stray, never registered, stays dropped.
  EXPECT_EQ(Stored(), "a text YES, b bigint YES, id text YES");
  EXPECT_EQ(QueryText("SELECT coalesce(a, 'empty') FROM zd_events"), "empty");

  ASSERT_FALSE(schema->DropColumns({C("a", "String"), C("b", "Int64")}));
  EXPECT_EQ(Registered(), "");
  EXPECT_EQ(Stored(), "id text YES");
}

}  // namespace
}  // namespace zc::data::schema
