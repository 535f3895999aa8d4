/*
 * Stores widgets in one Postgres table and serves them through a repository that runs the SQL and
 * a service that adds ownership checks and error text. A row without a user_id is a preset; a row
 * with one belongs to that user, and the two are matched by type. Presets and a user's widgets are
 * compared by version, which tells when the user's widget is behind and can be refreshed from its
 * preset. Deletion only stamps deleted_at, so the reading and changing statements filter on it.
 * Changes and deletions through the service first load the row to check its owner, then write.
 */
#include "data/backend/widget/widget.h"

#include "common/pg/runner.h"
#include "data/backend/common/common.h"
#include "data/db/postgres.h"

namespace zc::data::backend::widget {
namespace {

using common::IsUUID;
using common::Script;

// The index script needs the table made just before it, and the preset's insert needs the whole
// first step, so the order of the entries matters.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         if (auto err = Script(db, R"sql(
CREATE EXTENSION IF NOT EXISTS "uuid-ossp";
CREATE TABLE IF NOT EXISTS widgets (
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), user_id uuid, name varchar(1024) NOT NULL,
  description varchar(1024), type varchar(128) NOT NULL, properties jsonb NOT NULL, version bigint DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_widgets_user_id ON widgets (user_id);
)sql");
             err) {
           return Errorf("create widgets table: {}", err);
         }
         // Matters for a table that already existed and was kept by IF NOT EXISTS: without the
         // foreign key, user_id may hold an id that has no matching row elsewhere.
         return Script(db, "ALTER TABLE widgets DROP CONSTRAINT IF EXISTS widgets_user_id_fkey");
       }},
      {"predefined widgets",
       [](db::Postgres& db) {
         // The guard looks for a preset of this type whether or not it is deleted, so running this
         // again neither adds a second one nor brings back a deleted one.
         return Script(db,
                       "INSERT INTO widgets (id, created_at, updated_at, name, description, type, properties, version) "
                       "SELECT 'e33b611c-6215-46bf-a05f-add788c4ebef', now(), now(), 'visitors_now', '', 'visitors_now', "
                       "'{}'::jsonb, 0 WHERE NOT EXISTS (SELECT 1 FROM widgets WHERE type = 'visitors_now' AND user_id IS NULL)");
       }},
  };
  return kList;
}

using Row = std::tuple<std::string, std::optional<std::string>, std::string, std::optional<std::string>, std::string,
                       std::string, int64_t>;
// Fields are taken by position, so kColumns and Row must keep the same order. A NULL description
// becomes empty text. The statements read through Row compare no versions, hence the constant
// false at the end.
Widget FromRow(Row&& r) {
  auto& [id, user, name, desc, type, props, version] = r;
  return Widget{std::move(id), std::move(user), std::move(name), desc.value_or(""), std::move(type),
                common::CompactJSON(props), version, false};
}
constexpr std::string_view kColumns =
    "id::text, user_id::text, name, description, type, properties::text, COALESCE(version, 0)";

const pg::Statement kInsert(
    "INSERT INTO widgets (created_at, updated_at, user_id, name, description, type, properties, version) "
    "VALUES (now(), now(), $1::uuid, $2, $3, $4, $5::jsonb, $6) RETURNING id::text");
// A partial update: NULL, empty text or version 0 keeps the stored value. With name "",
// description "x", NULL properties and version 0, only the description and updated_at change. It
// follows that this statement cannot blank a description or set a version back to 0.
const pg::Statement kUpdate(
    "UPDATE widgets SET user_id = COALESCE($2::uuid, user_id), name = COALESCE(NULLIF($3, ''), name), "
    "description = COALESCE(NULLIF($4, ''), description), type = COALESCE(NULLIF($5, ''), type), "
    "properties = COALESCE($6::jsonb, properties), version = CASE WHEN $7 = 0 THEN version ELSE $7 END, "
    "updated_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
// A second deletion matches no row, so the first deletion time stays.
const pg::Statement kDelete("UPDATE widgets SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kPresets(std::string("SELECT ") + std::string(kColumns) +
                             " FROM widgets WHERE user_id IS NULL AND deleted_at IS NULL ORDER BY name, id");
const pg::Statement kByID(std::string("SELECT ") + std::string(kColumns) +
                          " FROM widgets WHERE id = $1::uuid AND deleted_at IS NULL");
// The version of a type's preset: a scalar sub-query, which fails when two live presets share a
// type. A deleted preset is none.
const pg::Statement kUser(
    "SELECT w.id::text, w.type, w.name, w.description, w.properties::text, "
    "COALESCE(COALESCE(w.version, 0) < (SELECT p.version FROM widgets p WHERE p.user_id IS NULL AND p.type = w.type "
    "AND p.deleted_at IS NULL), false) FROM widgets w WHERE w.user_id = $1::uuid AND w.deleted_at IS NULL "
    "ORDER BY w.created_at, w.id");
// The count of those rows and the bytes of their texts, as they are read.
const pg::Statement kUserSize(
    "SELECT count(*), COALESCE(sum(octet_length(w.type) + octet_length(w.name) + COALESCE(octet_length(w.description), 0) + "
    "COALESCE(octet_length(w.properties::text), 0)), 0)::bigint FROM widgets w "
    "WHERE w.user_id = $1::uuid AND w.deleted_at IS NULL");
// Overwrites the user's name, description and properties for each type that has a live preset,
// whatever the versions are. Taking over the preset's version is what ends the stale state: a
// widget at 0 under a preset at 3 is behind (0 < 3), and afterwards 3 < 3 is false. Widgets whose
// type has no live preset stay untouched.
const pg::Statement kFromPresets(
    "UPDATE widgets w SET name = p.name, description = p.description, properties = p.properties, version = p.version "
    "FROM widgets p WHERE w.user_id = $1::uuid AND w.deleted_at IS NULL AND p.user_id IS NULL AND p.type = w.type "
    "AND p.deleted_at IS NULL");

}  // namespace

// The error is allocated once and never freed, so the reference stays valid even while other
// statics are destroyed at exit.
const Error& ErrWidgetNotFound() {
  static const Error& e = *new Error(NewError("widget not found"));
  return e;
}
const Error& ErrWidgetOperationNotAllowed() {
  static const Error& e = *new Error(NewError("widget operation not allowed"));
  return e;
}

Error PostgresRepository::Migrate() {
  if (auto err = db_->Migrate("widgets_migrations", Migrations()); err) return Errorf("migrate widgets schema: {}", err);
  return {};
}

Error PostgresRepository::CreateWidget(const Context& ctx, Widget& w) {
  // Checked first because the optional is dereferenced for the insert, and the column is NOT NULL.
  if (!w.Properties) return NewError("the widget has no properties");
  // An absent owner passes and makes the row a preset.
  if (w.UserID && !IsUUID(*w.UserID)) return NewError("the widget's owner is no UUID");
  auto row = pg::Runner(*db_->GetConnection(), ctx)
                 .Get<std::tuple<std::string>>(kInsert, w.UserID, w.Name, w.Description, w.Type, *w.Properties, w.Version);
  if (!row) return row.error();
  w.ID = std::get<0>(*row);
  return {};
}

Error PostgresRepository::UpdateWidget(const Context& ctx, const Widget& w) {
  // A malformed id can match no row, so it counts as a change of nothing and never reaches the
  // uuid cast, which would fail. An unknown id succeeds as well; callers that must tell have to
  // look the widget up.
  if (!IsUUID(w.ID)) return {};
  std::optional<std::string> owner;
  // An owner that is no UUID is sent as NULL, which leaves the stored owner in place.
  if (w.UserID && IsUUID(*w.UserID)) owner = w.UserID;
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUpdate, w.ID, owner, w.Name, w.Description, w.Type, w.Properties, w.Version);
  return n ? Error() : n.error();
}

Error PostgresRepository::DeleteWidget(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kDelete, std::string(id));
  return n ? Error() : n.error();
}

Result<std::vector<Widget>> PostgresRepository::GetPredefinedWidgets(const Context& ctx) {
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kPresets);
  if (!rows) return Fail(rows.error());
  std::vector<Widget> out;
  for (auto& r : *rows) out.push_back(FromRow(std::move(r)));
  return out;
}

Result<std::optional<Widget>> PostgresRepository::GetWidgetByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::optional<Widget>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kByID, std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Widget>();
  return std::optional<Widget>(FromRow(std::move(rows->front())));
}

Result<ListSize> PostgresRepository::SizeOfUserWidgets(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return ListSize{};
  auto row = pg::Runner(*db_->GetConnection(), ctx).Get<std::tuple<int64_t, int64_t>>(kUserSize, std::string(user_id));
  if (!row) return Fail(row.error());
  // Row count first, then bytes. The bytes are those of the properties as Postgres prints them,
  // before CompactJSON.
  return ListSize{std::get<0>(*row), std::get<1>(*row)};
}

Result<std::vector<Widget>> PostgresRepository::GetUserWidgets(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return std::vector<Widget>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string, bool>>(
                      kUser, std::string(user_id));
  if (!rows) return Fail(rows.error());
  std::vector<Widget> out;
  // The columns come in kUser's order, not Row's. UserID and Version are not selected and keep
  // their defaults; the flag is false when the type has no live preset, since comparing with NULL
  // is coalesced to false.
  for (auto& [id, type, name, desc, props, need] : *rows) {
    Widget w;
    w.ID = std::move(id);
    w.Type = std::move(type);
    w.Name = std::move(name);
    w.Description = desc.value_or("");
    w.Properties = common::CompactJSON(props);
    w.NeedUpdate = need;
    out.push_back(std::move(w));
  }
  return out;
}

Error PostgresRepository::UpdateWidgetsFromPresets(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kFromPresets, std::string(user_id));
  return n ? Error() : n.error();
}

// ---- service ----

Result<Widget> Service::CreateWidget(const Context& ctx, Widget w) {
  // A new widget starts at 0 whatever the caller sent, so it shows as behind once its type's
  // preset has a version above 0.
  w.Version = 0;
  if (auto err = repo_->CreateWidget(ctx, w); err) return Fail(Errorf("failed to create widget: {}", err));
  return w;
}

// The flag only picks the error text. A malformed, unknown or deleted id ends as not found.
Error Service::CheckOwner(const Context& ctx, std::string_view id, std::string_view user_id, bool update) {
  auto stored = repo_->GetWidgetByID(ctx, id);
  if (!stored) return Errorf("failed to fetch widget: {}", stored.error());
  if (!*stored) return ErrWidgetNotFound();
  // Must come before the comparison below, which dereferences the owner.
  if (!(*stored)->UserID) {
    return update ? Errorf("update failed, widget if predefined: {}", ErrWidgetOperationNotAllowed())
                  : Errorf("delete failed, widget if predefined: {}", ErrWidgetOperationNotAllowed());
  }
  // A text comparison: the stored id is Postgres's lower-case uuid text, so the caller's id must
  // be written the same way.
  if (*(*stored)->UserID != user_id) return Errorf("widget not belongs to user: {}", ErrWidgetOperationNotAllowed());
  return {};
}

Result<Widget> Service::UpdateWidget(const Context& ctx, const Widget& w) {
  // A missing owner becomes empty text, which equals no stored uuid, so the update is refused.
  if (auto err = CheckOwner(ctx, w.ID, w.UserID.value_or(""), true); err) return Fail(err);
  Widget change = w;
  // Zero tells kUpdate to keep the stored version, so a caller cannot mark a widget as current.
  change.Version = 0;
  if (auto err = repo_->UpdateWidget(ctx, change); err) return Fail(Errorf("failed to update widget: {}", err));
  // Read back because the change may be partial and the caller gets the merged row. If the widget
  // was deleted after the check, the update matched nothing and this reports not found.
  auto stored = repo_->GetWidgetByID(ctx, w.ID);
  if (!stored) return Fail(Errorf("failed to fetch widget: {}", stored.error()));
  if (!*stored) return Fail(ErrWidgetNotFound());
  return **stored;
}

Error Service::DeleteWidget(const Context& ctx, std::string_view id, std::string_view user_id) {
  if (auto err = CheckOwner(ctx, id, user_id, false); err) return err;
  if (auto err = repo_->DeleteWidget(ctx, id); err) return Errorf("failed to delete widget: {}", err);
  return {};
}

Result<std::vector<Widget>> Service::GetPredefinedWidgets(const Context& ctx) {
  auto list = repo_->GetPredefinedWidgets(ctx);
  if (!list) return Fail(Errorf("failed to fetch predefined widgets list: {}", list.error()));
  return list;
}

Result<std::vector<Widget>> Service::GetUserWidgets(const Context& ctx, std::string_view user_id) {
  auto list = repo_->GetUserWidgets(ctx, user_id);
  if (!list) return Fail(Errorf("failed to fetch user widgets list: {}", list.error()));
  return list;
}

Result<ListSize> Service::SizeOfUserWidgets(const Context& ctx, std::string_view user_id) {
  auto size = repo_->SizeOfUserWidgets(ctx, user_id);
  if (!size) return Fail(Errorf("failed to size user widgets list: {}", size.error()));
  return size;
}

Error Service::UpdateWidgetsFromPresets(const Context& ctx, std::string_view user_id) {
  if (auto err = repo_->UpdateWidgetsFromPresets(ctx, user_id); err) {
    return Errorf("failed to update widgets from presets: {}", err);
  }
  return {};
}

}  // namespace zc::data::backend::widget
