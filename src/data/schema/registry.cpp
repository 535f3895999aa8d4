/*
 * Reads and writes the metadata tables events_fields and columns with fixed SQL statements and
 * maps their rows to EventField and Column. PostgresRepository's reads and single-statement writes
 * run on the plain connection, while CreateColumn groups its inserts in a transaction. The free
 * functions take an executor instead, so the caller decides whether they run on a connection or
 * inside a transaction. Writes report a failed statement but drop the number of affected rows, so
 * a key that matches nothing counts as success.
 */
#include "data/schema/registry.h"

#include <tuple>

namespace zc::data::schema {
namespace {

// The casts to text let the rows be read as the three strings GetEventsFields asks for;
// descriptor::text is the JSON that DecodeFieldDescriptor then parses.
const pg::Statement kSelectFields("SELECT id::text, name, descriptor::text FROM events_fields");
// The select list follows the member order of ColumnRow; a column added or moved here must be
// moved in the tuple and in ToColumn too.
const pg::Statement kSelectColumns("SELECT name, type, is_nullable, table_name FROM columns");
const pg::Statement kSelectColumn(
    "SELECT name, type, is_nullable, table_name FROM columns WHERE name = $1 AND table_name = $2");
// A conflict keeps the stored row, type included: with (state, String, events) stored, inserting
// (state, Int8, events) changes nothing and gives no error. A caller that cares about the type
// must compare it first, as Schema::AddColumns does.
const pg::Statement kInsertColumn(
    "INSERT INTO columns (name, type, is_nullable, table_name) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (name, table_name) DO NOTHING");
const pg::Statement kInsertField(
    "INSERT INTO events_fields (id, name, descriptor) VALUES ($1::uuid, $2, $3::jsonb) ON CONFLICT (id) DO NOTHING");
const pg::Statement kDeleteColumn("DELETE FROM columns WHERE name = $1 AND table_name = $2");
const pg::Statement kChangeColumnType("UPDATE columns SET type = $1 WHERE name = $2 AND table_name = $3");
const pg::Statement kDeleteFieldsByName("DELETE FROM events_fields WHERE name = $1");
const pg::Statement kDeleteFieldByID("DELETE FROM events_fields WHERE id = $1::uuid");
// Compares as text, so the id has to be spelled as the stored value prints, whereas
// kDeleteFieldByID casts its parameter and compares uuids.
const pg::Statement kDeleteTranslations("DELETE FROM translations WHERE event_field_id::text = $1");
const pg::Statement kDeleteTableColumns("DELETE FROM columns WHERE table_name = $1");
const pg::Statement kSetDescriptor("UPDATE events_fields SET descriptor = $2::jsonb WHERE id = $1::uuid");
const pg::Statement kDeleteLocales("DELETE FROM events_fields_locales WHERE event_field_id::text = $1");

using ColumnRow = std::tuple<std::string, std::string, std::optional<bool>, std::string>;

// A NULL is_nullable is read as false. Field stays empty, since the table holds no link to a
// field.
Column ToColumn(ColumnRow&& r) {
  Column c = NewColumn(std::move(std::get<0>(r)), std::move(std::get<1>(r)), std::get<2>(r).value_or(false));
  c.TableName = std::move(std::get<3>(r));
  return c;
}

Error NilColumn() { return NewError("column is nil"); }

}  // namespace

Column NewColumn(std::string name, std::string type, bool nullable) {
  Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.IsNullable = nullable;
  return c;
}

const db::TableLayout& EventsFieldsInitialLayout() {
  static const db::TableLayout layout{"events_fields",
                                      {{"id", "uuid", true, true, "uuid_generate_v4()"},
                                       {"name", "text", false, true, ""},
                                       {"descriptor", "jsonb", false, true, ""}},
                                      {}};
  return layout;
}

// name and table_name form the pair that kInsertColumn's ON CONFLICT names, so two event tables
// may each have a column of the same name.
const db::TableLayout& ColumnsInitialLayout() {
  static const db::TableLayout layout{"columns",
                                      {{"name", "text", true, true, ""},
                                       {"type", "text", false, true, ""},
                                       {"is_nullable", "boolean", false, false, "false"},
                                       {"table_name", "varchar(255)", true, true, ""}},
                                      {}};
  return layout;
}

Result<std::vector<EventField>> PostgresRepository::GetEventsFields(const Context& ctx) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto rows = r.Select<std::tuple<std::string, std::string, std::string>>(kSelectFields);
  if (!rows) return Fail(rows.error());
  std::vector<EventField> out;
  out.reserve(rows->size());
  for (auto& [id, name, doc] : *rows) {
    EventField f;
    f.ID = std::move(id);
    f.Name = std::move(name);
    if (!doc.empty()) {
      auto d = engine::DecodeFieldDescriptor(doc);
      if (!d) return Fail(d.error());
      // Decoding can succeed with no descriptor; like an empty document, that leaves Descriptor
      // null, so readers must test the pointer.
      if (*d) f.Descriptor = std::make_shared<engine::FieldDescriptor>(std::move(**d));
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Column>> PostgresRepository::GetColumns(const Context& ctx) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto rows = r.Select<ColumnRow>(kSelectColumns);
  if (!rows) return Fail(rows.error());
  std::vector<Column> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(ToColumn(std::move(row)));
  return out;
}

Result<std::optional<Column>> PostgresRepository::GetColumn(const Context& ctx, const Column& column) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto rows = r.Select<ColumnRow>(kSelectColumn, column.Name, column.TableName);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Column>();
  return std::optional<Column>(ToColumn(std::move(rows->front())));
}

Error PostgresRepository::CreateColumn(const Context& ctx, const std::vector<Column>& columns) {
  struct FieldRow {
    std::string id, name, descriptor;
  };
  // The descriptors are encoded before the transaction opens, so it covers just the inserts. A
  // field without a descriptor is skipped and gets no row.
  std::vector<FieldRow> fields;
  for (const auto& c : columns) {
    if (c.Field && c.Field->Descriptor) {
      fields.push_back({c.Field->ID, c.Field->Name, engine::EncodeFieldDescriptor(*c.Field->Descriptor)});
    }
  }
  return db_->RunTransaction(ctx, [&](pg::Executor& tx) -> Error {
    pg::Runner r(tx, ctx);
    for (const auto& c : columns) {
      if (auto n = r.Exec(kInsertColumn, c.Name, c.Type, c.IsNullable, c.TableName); !n) return n.error();
    }
    // Two columns may share one field: the second insert meets the same id and is skipped by ON
    // CONFLICT.
    for (const auto& f : fields) {
      if (auto n = r.Exec(kInsertField, f.id, f.name, f.descriptor); !n) return n.error();
    }
    return {};
  });
}

Error PostgresRepository::DeleteColumn(const Context& ctx, const Column* column) {
  if (column == nullptr) return NilColumn();
  pg::Runner r(*db_->GetConnection(), ctx);
  auto n = r.Exec(kDeleteColumn, column->Name, column->TableName);
  return n ? Error() : n.error();
}

Error PostgresRepository::ChangeColumnType(const Context& ctx, const Column* column) {
  if (column == nullptr) return NilColumn();
  pg::Runner r(*db_->GetConnection(), ctx);
  // The new type comes first because it is $1 in the SET clause; name and table follow as the key.
  auto n = r.Exec(kChangeColumnType, column->Type, column->Name, column->TableName);
  return n ? Error() : n.error();
}

Error PostgresRepository::DeleteEventField(const Context& ctx, const std::string& name) {
  pg::Runner r(*db_->GetConnection(), ctx);
  auto n = r.Exec(kDeleteFieldsByName, name);
  return n ? Error() : n.error();
}

Error DeleteEventFieldAndLegacyFKs(pg::Executor& ex, const Context& ctx, const std::string& id) {
  pg::Runner r(ex, ctx);
  // The rows that refer to the field go first, so that a foreign key on it cannot block the last
  // delete. Either table may be absent and is then passed over.
  for (const auto& [table, stmt] : {std::pair{"translations", &kDeleteTranslations},
                                    std::pair{"events_fields_locales", &kDeleteLocales}}) {
    auto exists = db::TableExists(r, table);
    if (!exists) return exists.error();
    if (!*exists) continue;
    if (auto n = r.Exec(*stmt, id); !n) return n.error();
  }
  auto n = r.Exec(kDeleteFieldByID, id);
  return n ? Error() : n.error();
}

Error DeleteTableColumns(pg::Executor& ex, const Context& ctx, const std::string& table) {
  pg::Runner r(ex, ctx);
  auto n = r.Exec(kDeleteTableColumns, table);
  return n ? Error() : n.error();
}

Error SetFieldDescriptor(pg::Executor& ex, const Context& ctx, const std::string& id,
                         const engine::FieldDescriptor& descriptor) {
  pg::Runner r(ex, ctx);
  auto n = r.Exec(kSetDescriptor, id, engine::EncodeFieldDescriptor(descriptor));
  return n ? Error() : n.error();
}

Result<std::vector<EventField>> FieldService::GetEventsFields(const Context& ctx) const {
  auto fields = repo_->GetEventsFields(ctx);
  if (!fields) return Fail(Errorf("failed to fetch events fields from the database: {}", fields.error()));
  return fields;
}

}  // namespace zc::data::schema
