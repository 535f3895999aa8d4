/*
 * Stores monitoring pages in PostgreSQL and decides who may install, change or delete them.
 * Service makes the ownership and visibility checks and adds context to errors, while
 * PostgresRepository runs the statements and turns rows into Monitoring values. A page and its
 * place in a user's list are separate rows, so listing joins the two tables, and creating or
 * deleting a page touches both in one transaction. Deletion only stamps deleted_at, which the
 * reads then filter on. Migrate has to run first, since the other calls need its tables.
 */
#include "data/backend/monitoring/monitoring.h"

#include "common/pg/runner.h"
#include "data/backend/common/common.h"
#include "data/db/postgres.h"

namespace zc::data::backend::monitoring {
namespace {

using common::IsUUID;
using common::Script;

// The order matters: the second step alters the table made by the first, and the last one reads
// monitoring and fills user_monitoring. New steps belong at the end.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) {
         // The extension comes first because the id default calls uuid_generate_v4(). The IF NOT
         // EXISTS clauses let the script pass over objects that are already there.
         return Script(db, R"sql(
CREATE EXTENSION IF NOT EXISTS "uuid-ossp";
CREATE TABLE IF NOT EXISTS monitoring (
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(), title varchar(1024) NOT NULL, description varchar(4096) NOT NULL,
  user_id uuid NOT NULL, layout jsonb, widgets jsonb);
CREATE INDEX IF NOT EXISTS idx_monitoring_user_id ON monitoring (user_id);
)sql");
       }},
      {"add public column",
       [](db::Postgres& db) { return Script(db, "ALTER TABLE monitoring ADD COLUMN IF NOT EXISTS public boolean"); }},
      {"create user monitoring table",
       [](db::Postgres& db) {
         // No foreign key ties a link to its page, so the database removes no links by itself;
         // DeleteByID does that explicitly.
         return Script(db, R"sql(
CREATE TABLE IF NOT EXISTS user_monitoring (
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  user_id uuid NOT NULL, monitoring_id uuid NOT NULL);
CREATE INDEX IF NOT EXISTS idx_user_monitoring_user_id ON user_monitoring (user_id);
CREATE INDEX IF NOT EXISTS idx_user_monitoring_monitoring_id ON user_monitoring (monitoring_id);
)sql");
       }},
      {"populate user monitoring from monitoring",
       [](db::Postgres& db) {
         // Lists are read through links, so without this step pages older than the link table
         // would drop out of their owners' lists. NOT EXISTS makes a second run add nothing. It
         // also matches links with deleted_at set, so a page its owner has uninstalled is not
         // linked again.
         return Script(db,
                       "INSERT INTO user_monitoring (created_at, updated_at, user_id, monitoring_id) "
                       "SELECT now(), now(), m.user_id, m.id FROM monitoring m WHERE m.deleted_at IS NULL AND NOT EXISTS "
                       "(SELECT 1 FROM user_monitoring um WHERE um.user_id = m.user_id AND um.monitoring_id = m.id)");
       }},
  };
  return kList;
}

using Row = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>,
                       std::optional<std::string>, bool>;
// The order here must match Row and the binding in FromRow, since values are matched by position.
// COALESCE is needed because rows without a value in public hold NULL, while Row has a plain bool.
constexpr std::string_view kColumns =
    "m.id::text, m.title, m.description, m.user_id::text, m.layout::text, m.widgets::text, COALESCE(m.public, false)";
Monitoring FromRow(Row&& r) {
  auto& [id, title, desc, user, layout, widgets, pub] = r;
  // SQL NULL stays an absent optional, so a page with no layout differs from one whose layout is
  // an empty JSON document.
  auto compact = [](std::optional<std::string>& v) -> std::optional<std::string> {
    return v ? std::optional<std::string>(common::CompactJSON(*v)) : std::nullopt;
  };
  return Monitoring{std::move(id), std::move(title), std::move(desc), std::move(user), compact(layout),
                    compact(widgets), pub};
}

// The user's list: the pages his links name that are his own or public. Another user's page made
// private after it was installed stays linked (for when it is published again) but is not listed.
constexpr std::string_view kForUserRows =
    " FROM monitoring m JOIN user_monitoring um ON um.monitoring_id = m.id AND "
    "um.deleted_at IS NULL AND um.user_id = $1::uuid WHERE m.deleted_at IS NULL "
    "AND (m.user_id = $1::uuid OR COALESCE(m.public, false))";
// Pages come in the order they were linked, not the order they were created; m.id settles ties so
// that the order is stable.
const pg::Statement kForUser(std::string("SELECT ") + std::string(kColumns) + std::string(kForUserRows) +
                             " ORDER BY um.created_at, m.id");
// The count of a list's rows and the bytes of their texts, as they are read.
constexpr std::string_view kSize =
    "SELECT count(*), COALESCE(sum(octet_length(m.title) + octet_length(m.description) + "
    "COALESCE(octet_length(m.layout::text), 0) + COALESCE(octet_length(m.widgets::text), 0)), 0)::bigint";
// Shares its FROM and WHERE with kForUser, so a changed filter applies to both. A single page with
// title "ab", description "cde", NULL layout and widgets {} gives 1 row and 2 + 3 + 0 + 2 = 7
// bytes. The outer COALESCE covers an empty list, where sum is NULL. JSON is measured as stored,
// before FromRow passes it through CompactJSON.
const pg::Statement kForUserSize(std::string(kSize) + std::string(kForUserRows));
const pg::Statement kByID(std::string("SELECT ") + std::string(kColumns) +
                          " FROM monitoring m WHERE m.id = $1::uuid AND m.deleted_at IS NULL");
// A NULL public is not true in a WHERE clause, so such rows stay out without a COALESCE.
constexpr std::string_view kPublicRows = " FROM monitoring m WHERE m.public AND m.deleted_at IS NULL";
const pg::Statement kPublic(std::string("SELECT ") + std::string(kColumns) + std::string(kPublicRows) +
                            " ORDER BY m.created_at, m.id");
const pg::Statement kPublicSize(std::string(kSize) + std::string(kPublicRows));
// The id comes from the column default, and RETURNING hands it back so that Create can link the
// page in the same transaction.
const pg::Statement kInsert(
    "INSERT INTO monitoring (created_at, updated_at, title, description, user_id, layout, widgets, public) "
    "VALUES (now(), now(), $1, $2, $3::uuid, $4::jsonb, $5::jsonb, $6) RETURNING id::text");
// Takes the user first and the page second, the reverse of kUnlink. Both are UUIDs, so swapped
// arguments would raise no type error.
const pg::Statement kLink(
    "INSERT INTO user_monitoring (created_at, updated_at, user_id, monitoring_id) VALUES (now(), now(), $1::uuid, $2::uuid)");
// Writes the full set of editable columns: an absent Layout or Widgets stores NULL rather than
// keeping the old value, so callers pass the complete page.
const pg::Statement kUpdate(
    "UPDATE monitoring SET title = $2, description = $3, user_id = $4::uuid, layout = $5::jsonb, widgets = $6::jsonb, "
    "public = $7, updated_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
// The deleted_at IS NULL test keeps the first deletion time when a delete is repeated.
const pg::Statement kUnlinkAll(
    "UPDATE user_monitoring SET deleted_at = now() WHERE monitoring_id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kSoftDelete("UPDATE monitoring SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kUnlinkUser("UPDATE user_monitoring SET deleted_at = now() WHERE user_id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kUnlink(
    "UPDATE user_monitoring SET deleted_at = now() WHERE monitoring_id = $1::uuid AND user_id = $2::uuid "
    "AND deleted_at IS NULL");

Result<ListSize> SizeOf(Result<std::tuple<int64_t, int64_t>> row) {
  if (!row) return Fail(row.error());
  return ListSize{std::get<0>(*row), std::get<1>(*row)};
}

// Passes a failed query's error on unchanged; no rows gives an empty vector, which is a success.
Result<std::vector<Monitoring>> Rows(Result<std::vector<Row>> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Monitoring> out;
  for (auto& r : *rows) out.push_back(FromRow(std::move(r)));
  return out;
}

}  // namespace

// The object is allocated once and never freed, so the reference stays valid even while other
// statics are destroyed at exit.
const Error& ErrMonitoringNotFound() {
  static const Error& e = *new Error(NewError("monitoring not found"));
  return e;
}
const Error& ErrMonitoringOperationNotAllowed() {
  static const Error& e = *new Error(NewError("operation not allowed"));
  return e;
}

Error PostgresRepository::Migrate() { return db_->Migrate("monitoring_migrations", Migrations()); }

Result<std::vector<Monitoring>> PostgresRepository::GetListForUser(const Context& ctx, std::string_view user_id) {
  // A malformed id can match no row, so the answer is an empty list; sent on, it would make the
  // ::uuid cast fail and turn into a query error.
  if (!IsUUID(user_id)) return std::vector<Monitoring>();
  return Rows(pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kForUser, std::string(user_id)));
}

Result<ListSize> PostgresRepository::SizeOfListForUser(const Context& ctx, std::string_view user_id) {
  // Mirrors the empty list that GetListForUser gives for the same input.
  if (!IsUUID(user_id)) return ListSize{};
  return SizeOf(pg::Runner(*db_->GetConnection(), ctx).Get<std::tuple<int64_t, int64_t>>(kForUserSize, std::string(user_id)));
}

Result<ListSize> PostgresRepository::SizeOfPublicMonitorings(const Context& ctx) {
  return SizeOf(pg::Runner(*db_->GetConnection(), ctx).Get<std::tuple<int64_t, int64_t>>(kPublicSize));
}

// There are three outcomes: an error when the query fails, an empty optional when the id is
// malformed, unknown or deleted, and otherwise the page. Callers test the Result first and then
// the optional.
Result<std::optional<Monitoring>> PostgresRepository::GetByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::optional<Monitoring>();
  auto rows = Rows(pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kByID, std::string(id)));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Monitoring>();
  return std::optional<Monitoring>(std::move(rows->front()));
}

Result<std::vector<Monitoring>> PostgresRepository::GetPublicMonitorings(const Context& ctx) {
  return Rows(pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kPublic));
}

Result<std::string> PostgresRepository::Create(const Context& ctx, const Monitoring& m) {
  // Unlike the reads, a malformed owner is an error here, because the caller expects the id of a
  // stored page.
  if (!IsUUID(m.UserID)) return Fail(NewError("the owner is no UUID"));
  std::string id;
  // The page and its owner's link are stored together or not at all; a page without the link would
  // be missing from its owner's list. id is filled inside the callback and returned only once the
  // transaction has succeeded.
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    auto row = r.Get<std::tuple<std::string>>(kInsert, m.Title, m.Description, m.UserID, m.Layout, m.Widgets, m.Public);
    if (!row) return row.error();
    id = std::get<0>(*row);
    auto n = r.Exec(kLink, m.UserID, id);
    return n ? Error() : n.error();
  });
  if (err) return Fail(err);
  return id;
}

Error PostgresRepository::Update(const Context& ctx, const Monitoring& m) {
  // Calls through Service do not reach this return: for a malformed page id GetByID finds nothing,
  // and a malformed user id equals no stored owner, so CheckOwner has already refused.
  if (!IsUUID(m.ID) || !IsUUID(m.UserID)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUpdate, m.ID, m.Title, m.Description, m.UserID, m.Layout, m.Widgets, m.Public);
  if (!n) return n.error();
  // Deleted since it was read: nothing changed, and the change is not answered as done.
  if (*n == 0) return ErrMonitoringNotFound();
  return {};
}

Error PostgresRepository::DeleteByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return {};
  // One transaction covers both updates, so a failure cannot leave the page live with its links
  // gone. Row counts are not examined, so an id that matches nothing still succeeds.
  return db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    if (auto n = r.Exec(kUnlinkAll, std::string(id)); !n) return n.error();
    auto n = r.Exec(kSoftDelete, std::string(id));
    return n ? Error() : n.error();
  });
}

// Touches links only. Public pages the user owns therefore stay in the public list and in the
// lists of others who installed them.
Error PostgresRepository::DeleteByUserID(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kUnlinkUser, std::string(user_id));
  return n ? Error() : n.error();
}

Error PostgresRepository::Install(const Context& ctx, std::string_view id, std::string_view user_id) {
  // Only the form of the ids is checked here; whether the page exists and may be installed is
  // settled beforehand by Service::InstallMonitoring.
  if (!IsUUID(id) || !IsUUID(user_id)) return NewError("ids are UUIDs");
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kLink, std::string(user_id), std::string(id));
  return n ? Error() : n.error();
}

Error PostgresRepository::Uninstall(const Context& ctx, std::string_view id, std::string_view user_id) {
  if (!IsUUID(id) || !IsUUID(user_id)) return {};
  // The page goes first and the user second, as kUnlink numbers them.
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kUnlink, std::string(id), std::string(user_id));
  return n ? Error() : n.error();
}

// ---- service ----

Result<std::vector<Monitoring>> Service::GetMonitoringListForUser(const Context& ctx, std::string_view user_id) {
  auto list = repo_->GetListForUser(ctx, user_id);
  if (!list) return Fail(Errorf("get monitoring list for user: {}", list.error()));
  return list;
}

// The page is returned whoever owns it; its UserID and Public fields let the caller judge access.
Result<std::optional<Monitoring>> Service::GetMonitoringByID(const Context& ctx, std::string_view id) {
  auto m = repo_->GetByID(ctx, id);
  if (!m) return Fail(Errorf("get monitoring by id: {}", m.error()));
  return m;
}

Error Service::InstallMonitoring(const Context& ctx, std::string_view id, std::string_view user_id) {
  auto m = repo_->GetByID(ctx, id);
  if (!m) return Errorf("failed to fetch monitoring: {}", m.error());
  if (!*m) return ErrMonitoringNotFound();
  // A private page of user A is refused to B, but A passes and can put the page back after
  // uninstalling it. Once the page is public, B passes too.
  if (!(*m)->Public && (*m)->UserID != user_id) return ErrMonitoringOperationNotAllowed();
  if (auto err = repo_->Install(ctx, id, user_id); err) return Errorf("install monitoring: {}", err);
  return {};
}

// Needs no owner check, since kUnlink touches only the given user's link. A user can thus drop a
// page that its owner has since made private, while a deleted page gives not found.
Error Service::UninstallMonitoring(const Context& ctx, std::string_view id, std::string_view user_id) {
  auto m = repo_->GetByID(ctx, id);
  if (!m) return Errorf("failed to fetch monitoring: {}", m.error());
  if (!*m) return ErrMonitoringNotFound();
  if (auto err = repo_->Uninstall(ctx, id, user_id); err) return Errorf("uninstall monitoring: {}", err);
  return {};
}

Result<ListSize> Service::SizeOfMonitoringListForUser(const Context& ctx, std::string_view user_id) {
  auto size = repo_->SizeOfListForUser(ctx, user_id);
  if (!size) return Fail(Errorf("size monitoring list for user: {}", size.error()));
  return size;
}

Result<ListSize> Service::SizeOfPublicMonitoringList(const Context& ctx) {
  auto size = repo_->SizeOfPublicMonitorings(ctx);
  if (!size) return Fail(Errorf("size public monitorings: {}", size.error()));
  return size;
}

Result<std::vector<Monitoring>> Service::GetPublicMonitoringList(const Context& ctx) {
  auto list = repo_->GetPublicMonitorings(ctx);
  if (!list) return Fail(Errorf("get public monitorings: {}", list.error()));
  return list;
}

Result<std::string> Service::CreateMonitoring(const Context& ctx, const Monitoring& m) {
  auto id = repo_->Create(ctx, m);
  if (!id) return Fail(Errorf("failed to create monitoring: {}", id.error()));
  return id;
}

// A missing page is reported before a foreign one. The owner comes from uuid::text, which
// PostgreSQL prints in lower case, and is compared as a string, so user_id must be in that form.
// The two fixed errors are returned without a prefix, while a failed read gets one.
Error Service::CheckOwner(const Context& ctx, std::string_view id, std::string_view user_id) {
  auto m = repo_->GetByID(ctx, id);
  if (!m) return Errorf("failed to fetch monitoring: {}", m.error());
  if (!*m) return ErrMonitoringNotFound();
  if ((*m)->UserID != user_id) return ErrMonitoringOperationNotAllowed();
  return {};
}

// m.UserID is both the caller checked here and the owner written by kUpdate, so an update that
// passes cannot move the page to another user. The check and the write are separate statements; if
// the page is deleted in between, Update notices that no row changed.
Error Service::UpdateMonitoring(const Context& ctx, const Monitoring& m) {
  if (auto err = CheckOwner(ctx, m.ID, m.UserID); err) return err;
  if (auto err = repo_->Update(ctx, m); err) return Errorf("update monitoring: {}", err);
  return {};
}

Error Service::DeleteMonitoring(const Context& ctx, std::string_view id, std::string_view user_id) {
  // The check has to come first, because DeleteByID takes no user and removes the page from the
  // lists of all who installed it.
  if (auto err = CheckOwner(ctx, id, user_id); err) return err;
  if (auto err = repo_->DeleteByID(ctx, id); err) return Errorf("delete monitoring by id: {}", err);
  return {};
}

Error Service::DeleteUserMonitoring(const Context& ctx, std::string_view user_id) {
  if (auto err = repo_->DeleteByUserID(ctx, user_id); err) return Errorf("delete user monitoring: {}", err);
  return {};
}

}  // namespace zc::data::backend::monitoring
