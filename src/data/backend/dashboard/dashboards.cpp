// The dashboards: their store and the service that holds their rules.
#include <set>

#include "common/pg/runner.h"
#include "data/backend/common/common.h"
#include "data/backend/dashboard/dashboard.h"
#include "data/db/postgres.h"

namespace zc::data::backend::dashboard {
namespace {

using common::IsUUID;
using common::UUIDsOf;

std::optional<std::string> Compacted(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return common::CompactJSON(*json);
}

constexpr std::string_view kColumns =
    "d.id::text, d.title, d.description, COALESCE(d.tags, ''), d.lang, d.fork_id::text, COALESCE(d.version, 0), "
    "d.revision, d.user_id::text, COALESCE(d.public, false), COALESCE(d.service_mode, false), d.widgets::text, "
    "d.layout::text, d.style::text, COALESCE(d.common_filter, false), d.common_filter_value::text";
using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::optional<std::string>, int64_t,
                       std::string, std::optional<std::string>, bool, bool, std::optional<std::string>,
                       std::optional<std::string>, std::optional<std::string>, bool, std::optional<std::string>>;
Dashboard FromRow(Row&& r) {
  auto& [id, title, desc, tags, lang, fork, version, revision, user, pub, service, widgets, layout, style, common,
         common_value] = r;
  Dashboard d;
  d.ID = std::move(id);
  d.Title = std::move(title);
  d.Description = std::move(desc);
  d.Tags = std::move(tags);
  d.Lang = std::move(lang);
  d.ForkID = std::move(fork);
  d.Version = version;
  d.Revision = std::move(revision);
  d.UserID = std::move(user);
  d.Public = pub;
  d.ServiceMode = service;
  d.Widgets = Compacted(widgets);
  d.Layout = Compacted(layout);
  d.Style = Compacted(style);
  d.CommonFilter = common;
  d.CommonFilterValue = Compacted(common_value);
  return d;
}

const pg::Statement kByID(std::string("SELECT ") + std::string(kColumns) +
                          " FROM dashboards d WHERE d.id = $1::uuid AND d.deleted_at IS NULL");
const pg::Statement kUsers(
    "SELECT user_id::text FROM users_dashboards WHERE dashboard_id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kInstalled(
    "SELECT COALESCE(installed, false), COALESCE(update_installed, false) FROM users_dashboards "
    "WHERE user_id = $1::uuid AND dashboard_id = $2::uuid AND deleted_at IS NULL");
// One page of the marketplace with the count of all matches, downloads and the 30-day trend.
const pg::Statement kMarketplace(
    "WITH dl AS (SELECT dashboard_id, count(*) AS downloads, count(*) FILTER (WHERE date > now() - interval '30 days') "
    "AS trend FROM dashboards_downloads GROUP BY dashboard_id) "
    "SELECT count(*) OVER (), d.id::text, d.user_id::text, d.title, d.description, d.lang, COALESCE(d.tags, ''), "
    "d.revision, COALESCE(d.public, false), COALESCE(d.service_mode, false), COALESCE(dl.downloads, 0), "
    "COALESCE(dl.trend, 0) FROM dashboards d LEFT JOIN dl ON dl.dashboard_id = d.id "
    "WHERE d.deleted_at IS NULL AND (d.user_id IS NULL OR d.public) AND (NOT $1 OR NOT COALESCE(d.service_mode, false)) "
    "AND ($2 = '' OR lower(d.title) LIKE '%' || lower($2) || '%' OR lower(d.description) LIKE '%' || lower($2) || '%') "
    "ORDER BY d.created_at DESC, d.id LIMIT $3 OFFSET $4");
// The user's list: what his entries name and is open to him. Another user's dashboard that was
// public when it was installed or shared and is private now is left out (its entry stays, for when
// it is published again), as a read of it by id is refused.
constexpr std::string_view kForUserRows =
    " FROM dashboards d "
    "JOIN users_dashboards ud ON ud.dashboard_id = d.id AND ud.user_id = $1::uuid AND ud.deleted_at IS NULL "
    "LEFT JOIN sources src ON src.id = d.fork_id WHERE d.deleted_at IS NULL "
    "AND (d.user_id IS NULL OR d.user_id = $1::uuid OR COALESCE(d.public, false))";
constexpr std::string_view kSources =
    "WITH sources AS (SELECT s.id, s.revision FROM dashboards s WHERE s.id IN (SELECT fork_id FROM "
    "dashboards WHERE user_id = $1::uuid AND fork_id IS NOT NULL AND deleted_at IS NULL)) SELECT ";
const pg::Statement kForUser(std::string(kSources) + std::string(kColumns) +
                             ", COALESCE(ud.installed, false), COALESCE(ud.update_installed, false), "
                             "CASE WHEN d.user_id = $1::uuid THEN src.revision END" +
                             std::string(kForUserRows) + " ORDER BY ud.created_at, d.id");
// The count of those rows and the bytes of their texts, as they are read.
const pg::Statement kForUserSize(
    std::string(kSources) +
    "count(*), COALESCE(sum(octet_length(d.title) + octet_length(d.description) + COALESCE(octet_length(d.tags), 0) + "
    "octet_length(d.lang) + octet_length(d.revision) + COALESCE(octet_length(src.revision), 0) + "
    "COALESCE(octet_length(d.widgets::text), 0) + COALESCE(octet_length(d.layout::text), 0) + "
    "COALESCE(octet_length(d.style::text), 0) + COALESCE(octet_length(d.common_filter_value::text), 0)), 0)::bigint" +
    std::string(kForUserRows));
const pg::Statement kInsert(
    "INSERT INTO dashboards (created_at, updated_at, title, description, tags, lang, fork_id, version, revision, "
    "user_id, public, service_mode, widgets, layout, style, common_filter, common_filter_value) VALUES (now(), now(), "
    "$1, $2, $3, $4, $5::uuid, $6, $7, $8::uuid, $9, $10, $11::jsonb, $12::jsonb, $13::jsonb, $14, $15::jsonb) "
    "RETURNING id::text");
const pg::Statement kInsertEntry(
    "INSERT INTO users_dashboards (created_at, updated_at, user_id, dashboard_id, installed) "
    "VALUES (now(), now(), $1::uuid, $2::uuid, $3)");
// The user's installed entry, made or brought back from a soft deletion, and one download when it
// was; an entry the user holds already (installed before, by this request's twin at the same
// moment too, or shared with him) stays as it is and counts no second download. Of two installs at
// once, the later waits for the earlier's entry and then finds it.
const pg::Statement kInstallEntry(
    "WITH added AS (INSERT INTO users_dashboards (created_at, updated_at, user_id, dashboard_id, installed) "
    "VALUES (now(), now(), $1::uuid, $2::uuid, true) "
    "ON CONFLICT (user_id, dashboard_id) DO UPDATE SET deleted_at = NULL, installed = true, update_installed = false, "
    "updated_at = now() WHERE users_dashboards.deleted_at IS NOT NULL RETURNING user_id) "
    "INSERT INTO dashboards_downloads (created_at, updated_at, dashboard_id, user_id, date) "
    "SELECT now(), now(), $2::uuid, user_id, now() FROM added");
// The entries of users who hold the dashboard already (shared before, installed, its owner) stay
// as they are; one left by a removed user's hiding comes back; each user added is one download.
const pg::Statement kInsertEntries(
    "WITH added AS (INSERT INTO users_dashboards (created_at, updated_at, user_id, dashboard_id, installed) "
    "SELECT DISTINCT now(), now(), u, $2::uuid, true FROM unnest($1::uuid[]) AS u "
    "ON CONFLICT (user_id, dashboard_id) DO UPDATE SET deleted_at = NULL, installed = true, update_installed = false, "
    "updated_at = now() WHERE users_dashboards.deleted_at IS NOT NULL RETURNING user_id) "
    "INSERT INTO dashboards_downloads (created_at, updated_at, dashboard_id, user_id, date) "
    "SELECT now(), now(), $2::uuid, user_id, now() FROM added");
const pg::Statement kDownload(
    "INSERT INTO dashboards_downloads (created_at, updated_at, dashboard_id, user_id, date) "
    "VALUES (now(), now(), $1::uuid, $2::uuid, now())");
const pg::Statement kEntry(
    "SELECT COALESCE(installed, false) FROM users_dashboards WHERE user_id = $1::uuid AND dashboard_id = $2::uuid "
    "AND deleted_at IS NULL");
// Only a live installed entry goes: one that another uninstall removed meanwhile is gone already.
const pg::Statement kRemoveEntry(
    "DELETE FROM users_dashboards WHERE user_id = $1::uuid AND dashboard_id = $2::uuid AND deleted_at IS NULL "
    "AND COALESCE(installed, false)");
const pg::Statement kRemoveEntries(
    "DELETE FROM users_dashboards ud WHERE ud.dashboard_id = $1::uuid AND ud.user_id = ANY($2::uuid[]) AND "
    "ud.user_id IS DISTINCT FROM (SELECT user_id FROM dashboards WHERE id = $1::uuid)");
const pg::Statement kUpdate(
    "UPDATE dashboards SET title = $2, description = $3, tags = $4, lang = $5, fork_id = $6::uuid, version = $7, "
    "revision = $8, user_id = $9::uuid, public = $10, service_mode = $11, widgets = $12::jsonb, layout = $13::jsonb, "
    "style = $14::jsonb, common_filter = $15, common_filter_value = $16::jsonb, updated_at = now() "
    "WHERE id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kRemoveAllEntries("DELETE FROM users_dashboards WHERE dashboard_id = $1::uuid");
const pg::Statement kSoftDelete("UPDATE dashboards SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kOrphanPublic("UPDATE dashboards SET user_id = NULL WHERE public AND user_id = $1::uuid");
const pg::Statement kHideEntries(
    "UPDATE users_dashboards SET deleted_at = now() WHERE user_id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kHideOwn("UPDATE dashboards SET deleted_at = now() WHERE user_id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kServiceMode("UPDATE dashboards SET service_mode = $2 WHERE id = $1::uuid AND public");
const pg::Statement kUpdateInstalled("UPDATE users_dashboards SET update_installed = true WHERE dashboard_id = $1::uuid");

// A JSON document to store: absent is NULL; an empty text is the JSON literal null.
std::optional<std::string> Doc(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  if (v->empty()) return std::string("null");
  return v;
}

Result<std::string> Insert(const pg::Runner& r, const Dashboard& d) {
  auto row = r.Get<std::tuple<std::string>>(
      kInsert, d.Title, d.Description, d.Tags, d.Lang, d.ForkID && IsUUID(*d.ForkID) ? d.ForkID : std::nullopt,
      d.Version, d.Revision, d.UserID, d.Public, d.ServiceMode, Doc(d.Widgets), Doc(d.Layout), Doc(d.Style),
      d.CommonFilter, Doc(d.CommonFilterValue));
  if (!row) return Fail(row.error());
  return std::get<0>(*row);
}

}  // namespace

const Error& ErrDashboardNotFound() {
  static const Error& e = *new Error(NewError("dashboard not found"));
  return e;
}
const Error& ErrDashboardAccessDenied() {
  static const Error& e = *new Error(NewError("dashboard access denied"));
  return e;
}
const Error& ErrDashboardUpdateNotAllowed() {
  static const Error& e = *new Error(NewError("dashboard update not allowed"));
  return e;
}
const Error& ErrInstallOwnDashboard() {
  static const Error& e = *new Error(NewError("failed to install own dashboard"));
  return e;
}
const Error& ErrDashboardNotInstalled() {
  static const Error& e = *new Error(NewError("dashboard was not installed"));
  return e;
}

// ---- store ----

Result<std::optional<Dashboard>> PostgresRepository::GetDashboardByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::optional<Dashboard>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<Row>(kByID, std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Dashboard>();
  return std::optional<Dashboard>(FromRow(std::move(rows->front())));
}

Result<std::vector<std::string>> PostgresRepository::GetDashboardUsers(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::vector<std::string>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<std::tuple<std::string>>(kUsers, std::string(id));
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (auto& [u] : *rows) out.push_back(std::move(u));
  return out;
}

Result<std::pair<bool, bool>> PostgresRepository::IsDashboardInstalledForUser(const Context& ctx,
                                                                              std::string_view user_id,
                                                                              std::string_view id) {
  if (!IsUUID(user_id) || !IsUUID(id)) return std::pair<bool, bool>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<bool, bool>>(kInstalled, std::string(user_id), std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::pair<bool, bool>();
  return std::pair<bool, bool>(std::get<0>(rows->front()), std::get<1>(rows->front()));
}

Result<MarketPage> PostgresRepository::GetMarketplace(const Context& ctx, std::string_view search, int64_t page,
                                                      int64_t rows_per_page, bool hide_service_mode) {
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<int64_t, std::string, std::optional<std::string>, std::string, std::string,
                                     std::string, std::string, std::string, bool, bool, int64_t, int64_t>>(
                      kMarketplace, hide_service_mode, std::string(search), rows_per_page,
                      rows_per_page * (page - 1));
  if (!rows) return Fail(rows.error());
  MarketPage out;
  for (auto& [count, id, user, title, desc, lang, tags, revision, pub, service, downloads, trend] : *rows) {
    Dashboard d;
    d.RowsCount = count;
    d.ID = std::move(id);
    d.UserID = user;
    d.Title = std::move(title);
    d.Description = std::move(desc);
    d.Lang = std::move(lang);
    d.Tags = std::move(tags);
    d.Revision = std::move(revision);
    d.Public = pub;
    d.ServiceMode = service;
    d.Downloads = downloads;
    d.Trend = trend;
    if (user) out.owners.push_back(*user);
    out.dashboards.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Dashboard>> PostgresRepository::GetDashboardsForUser(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return std::vector<Dashboard>();
  using Wide = decltype(std::tuple_cat(std::declval<Row>(), std::declval<std::tuple<bool, bool, std::optional<std::string>>>()));
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<Wide>(kForUser, std::string(user_id));
  if (!rows) return Fail(rows.error());
  std::vector<Dashboard> out;
  for (auto& w : *rows) {
    Row base = std::apply([](auto&&... v) { return Row(std::move(v)...); },
                          [&]<size_t... I>(std::index_sequence<I...>) {
                            return std::forward_as_tuple(std::get<I>(w)...);
                          }(std::make_index_sequence<std::tuple_size_v<Row>>()));
    Dashboard d = FromRow(std::move(base));
    d.Installed = std::get<16>(w);
    d.UpdateInstalled = std::get<17>(w);
    d.ForkRevision = std::get<18>(w);
    out.push_back(std::move(d));
  }
  return out;
}

Result<ListSize> PostgresRepository::SizeOfDashboardsForUser(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return ListSize{};
  auto row = pg::Runner(*db_->GetConnection(), ctx).Get<std::tuple<int64_t, int64_t>>(kForUserSize, std::string(user_id));
  if (!row) return Fail(row.error());
  return ListSize{std::get<0>(*row), std::get<1>(*row)};
}

Error PostgresRepository::CreateDashboard(const Context& ctx, Dashboard& d) {
  if (d.UserID && !IsUUID(*d.UserID)) return Errorf("create dashboard transaction: {}", NewError("the owner is no UUID"));
  std::string id;
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    auto made = Insert(r, d);
    if (!made) return made.error();
    id = *made;
    if (d.UserID) {
      if (auto n = r.Exec(kInsertEntry, *d.UserID, id, false); !n) return n.error();
    }
    return {};
  });
  if (err) return Errorf("create dashboard transaction: {}", err);
  d.ID = std::move(id);
  return {};
}

Error PostgresRepository::CreateDashboardFork(const Context& ctx, std::string_view source_id, std::string_view user_id,
                                              Dashboard& d) {
  if (!IsUUID(source_id) || !IsUUID(user_id)) {
    return Errorf("create dashboard fork transaction: {}", NewError("ids are UUIDs"));
  }
  std::string id;
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    auto made = Insert(r, d);
    if (!made) return made.error();
    id = *made;
    if (auto n = r.Exec(kInsertEntry, std::string(user_id), id, false); !n) return n.error();
    if (auto n = r.Exec(kDownload, std::string(source_id), std::string(user_id)); !n) return n.error();
    return {};
  });
  if (err) return Errorf("create dashboard fork transaction: {}", err);
  d.ID = std::move(id);
  return {};
}

Error PostgresRepository::InstallDashboard(const Context& ctx, std::string_view user_id, Dashboard& d) {
  if (!IsUUID(user_id) || !IsUUID(d.ID)) return Errorf("install dashboard transaction: {}", NewError("ids are UUIDs"));
  // One statement: the entry and its download together.
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kInstallEntry, std::string(user_id), d.ID);
  if (!n) return Errorf("install dashboard transaction: {}", n.error());
  d.Installed = true;
  return {};
}

Error PostgresRepository::InstallDashboardForUsers(const Context& ctx, const std::vector<std::string>& user_ids,
                                                   const Dashboard& d) {
  auto users = UUIDsOf(user_ids);
  if (users.empty()) return {};
  return db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    if (auto n = r.Exec(kInsertEntries, users, d.ID); !n) return n.error();
    return {};
  });
}

Error PostgresRepository::UninstallDashboard(const Context& ctx, std::string_view id, std::string_view user_id) {
  if (!IsUUID(id) || !IsUUID(user_id)) return ErrDashboardNotFound();
  return db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    auto entry = r.Select<std::tuple<bool>>(kEntry, std::string(user_id), std::string(id));
    if (!entry || entry->empty()) return ErrDashboardNotFound();
    if (!std::get<0>(entry->front())) return ErrDashboardNotInstalled();
    auto n = r.Exec(kRemoveEntry, std::string(user_id), std::string(id));
    if (!n) return n.error();
    // Removed by another uninstall between the read and the removal: as after it.
    return *n == 0 ? ErrDashboardNotFound() : Error();
  });
}

Error PostgresRepository::UninstallDashboardForUsers(const Context& ctx, std::string_view id,
                                                     const std::vector<std::string>& user_ids) {
  auto users = UUIDsOf(user_ids);
  if (users.empty() || !IsUUID(id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kRemoveEntries, std::string(id), users);
  return n ? Error() : n.error();
}

Error PostgresRepository::UpdateDashboard(const Context& ctx, const Dashboard& d) {
  if (!IsUUID(d.ID)) return {};
  std::optional<std::string> owner = d.UserID && IsUUID(*d.UserID) ? d.UserID : std::nullopt;
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUpdate, d.ID, d.Title, d.Description, d.Tags, d.Lang,
                     d.ForkID && IsUUID(*d.ForkID) ? d.ForkID : std::nullopt, d.Version, d.Revision, owner, d.Public,
                     d.ServiceMode, Doc(d.Widgets), Doc(d.Layout), Doc(d.Style), d.CommonFilter,
                     Doc(d.CommonFilterValue));
  if (!n) return n.error();
  // Deleted since it was read: nothing changed, and the change is not answered as done.
  if (*n == 0) return ErrDashboardNotFound();
  return {};
}

Error PostgresRepository::DeleteDashboard(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return {};
  return db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    if (auto n = r.Exec(kRemoveAllEntries, std::string(id)); !n) return n.error();
    auto n = r.Exec(kSoftDelete, std::string(id));
    return n ? Error() : n.error();
  });
}

Error PostgresRepository::DeleteUserDashboards(const Context& ctx, std::string_view user_id) {
  if (!IsUUID(user_id)) return {};
  return db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    for (const auto* st : {&kOrphanPublic, &kHideEntries, &kHideOwn}) {
      if (auto n = r.Exec(*st, std::string(user_id)); !n) return n.error();
    }
    return {};
  });
}

Error PostgresRepository::SetServiceMode(const Context& ctx, std::string_view id, bool mode) {
  if (!IsUUID(id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kServiceMode, std::string(id), mode);
  return n ? Error() : n.error();
}

Error PostgresRepository::SetUpdateInstalled(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kUpdateInstalled, std::string(id));
  return n ? Error() : n.error();
}

// ---- service ----

Result<Dashboard> Service::Read(const Context& ctx, std::string_view id) {
  auto d = repo_->GetDashboardByID(ctx, id);
  if (!d) return Fail(Errorf("failed to fetch dashboard: {}", d.error()));
  if (!*d) return Fail(ErrDashboardNotFound());
  return **d;
}

Result<Dashboard> Service::GetDashboardByID(const Context& ctx, std::string_view id) { return Read(ctx, id); }

namespace {
// A preset, a public dashboard or the user's own.
bool Open(const Dashboard& d, std::string_view user_id) { return !d.UserID || d.Public || *d.UserID == user_id; }
}  // namespace

Result<std::vector<Dashboard>> Service::GetPredefinedDashboards(const Context& ctx, std::string_view search,
                                                                int64_t page, int64_t rows, bool hide_service_mode) {
  auto market = repo_->GetMarketplace(ctx, search, page, rows, hide_service_mode);
  if (!market) return Fail(Errorf("failed to get predefined dashboards list: {}", market.error()));
  auto names = accounts_->GetUsersNames(ctx, market->owners);
  if (!names) return Fail(Errorf("failed to get dashboard owners: {}", names.error()));
  for (auto& d : market->dashboards) {
    if (!d.UserID) continue;
    auto it = names->find(*d.UserID);
    d.Owner = it == names->end() ? std::string() : it->second;
  }
  return std::move(market->dashboards);
}

Result<Dashboard> Service::CreateDashboard(const Context& ctx, Dashboard d) {
  if (auto err = repo_->CreateDashboard(ctx, d); err) return Fail(Errorf("dashboard creation failed: {}", err));
  return d;
}

Result<Dashboard> Service::UpdateDashboard(const Context& ctx, Dashboard d, bool marketplace) {
  auto stored = Read(ctx, d.ID);
  if (!stored) return Fail(stored.error());
  const bool own = stored->UserID && d.UserID && *stored->UserID == *d.UserID;
  if (stored->UserID && !own) {
    // Another user's dashboard: the marketplace right covers a public one, and its owner stays.
    if (!marketplace || !stored->Public) return Fail(ErrDashboardUpdateNotAllowed());
    d.UserID = stored->UserID;
  }
  if (!stored->UserID) {
    if (!marketplace) return Fail(ErrDashboardUpdateNotAllowed());
    d.UserID.reset();
    d.ForkID = stored->ForkID;
    d.ForkRevision = stored->ForkRevision;
    d.Downloads = stored->Downloads;
    d.Installed = stored->Installed;
    d.UpdateInstalled = stored->UpdateInstalled;
  }
  if (auto err = repo_->UpdateDashboard(ctx, d); err) return Fail(Errorf("failed to update dashboard: {}", err));
  if (stored->Public) {
    if (auto err = repo_->SetUpdateInstalled(ctx, d.ID); err) {
      return Fail(Errorf("failed to set dashboard update installed: {}", err));
    }
  }
  return d;
}

Error Service::DeleteDashboard(const Context& ctx, std::string_view id) {
  auto stored = Read(ctx, id);
  if (!stored) return stored.error();
  if (auto err = repo_->DeleteDashboard(ctx, id); err) return Errorf("failed to delete dashboard: {}", err);
  return {};
}

Error Service::DeleteUserDashboards(const Context& ctx, std::string_view user_id) {
  if (auto err = repo_->DeleteUserDashboards(ctx, user_id); err) return Errorf("failed to delete user dashboards: {}", err);
  return {};
}

Result<Dashboard> Service::GetDashboard(const Context& ctx, std::string_view id, std::string_view user_id) {
  auto d = Read(ctx, id);
  if (!d) return d;
  if (!Open(*d, user_id)) return Fail(ErrDashboardAccessDenied());
  auto flags = repo_->IsDashboardInstalledForUser(ctx, user_id, id);
  if (!flags) return Fail(Errorf("failed to check dashboard installation: {}", flags.error()));
  d->Installed = flags->first;
  d->UpdateInstalled = flags->second;
  return d;
}

Result<std::vector<Dashboard>> Service::GetUserDashboards(const Context& ctx, std::string_view user_id) {
  auto list = repo_->GetDashboardsForUser(ctx, user_id);
  if (!list) return Fail(Errorf("failed to fetch user dashboards: {}", list.error()));
  return list;
}

Result<ListSize> Service::SizeOfUserDashboards(const Context& ctx, std::string_view user_id) {
  auto size = repo_->SizeOfDashboardsForUser(ctx, user_id);
  if (!size) return Fail(Errorf("failed to size user dashboards: {}", size.error()));
  return size;
}

Result<Dashboard> Service::Copy(const Context& ctx, std::string_view id, std::string_view user_id, bool fork) {
  auto source = Read(ctx, id);
  if (!source) return source;
  if (!Open(*source, user_id)) return Fail(ErrDashboardAccessDenied());
  Dashboard copy = *source;
  copy.ID.clear();
  copy.UserID = std::string(user_id);
  copy.Public = false;
  copy.Installed = copy.UpdateInstalled = false;
  if (fork) {
    copy.ForkID = source->ID;
    copy.ForkRevision = source->Revision;
  }
  if (auto err = repo_->CreateDashboardFork(ctx, source->ID, user_id, copy); err) {
    return Fail(Errorf("failed to create dashboard fork: {}", err));
  }
  return copy;
}

Result<Dashboard> Service::ForkDashboard(const Context& ctx, std::string_view id, std::string_view user_id) {
  return Copy(ctx, id, user_id, true);
}

Result<Dashboard> Service::CloneDashboard(const Context& ctx, std::string_view id, std::string_view user_id) {
  return Copy(ctx, id, user_id, false);
}

Result<Dashboard> Service::InstallDashboard(const Context& ctx, std::string_view id, std::string_view user_id) {
  auto d = Read(ctx, id);
  if (!d) return d;
  if (d->UserID && *d->UserID == user_id) return Fail(ErrInstallOwnDashboard());
  if (!Open(*d, user_id)) return Fail(ErrDashboardAccessDenied());
  if (auto err = repo_->InstallDashboard(ctx, user_id, *d); err) return Fail(Errorf("failed to install dashboard: {}", err));
  return d;
}

Error Service::UninstallDashboard(const Context& ctx, std::string_view id, std::string_view user_id) {
  if (auto err = repo_->UninstallDashboard(ctx, id, user_id); err) return Errorf("failed to uninstall dashboard: {}", err);
  return {};
}

Error Service::CheckSharer(const Dashboard& d, const Caller& caller) {
  if (!d.UserID) return caller.Marketplace ? Error() : ErrDashboardAccessDenied();
  if (d.Public && *d.UserID == caller.UserID) return {};
  return ErrDashboardAccessDenied();
}

Error Service::ManageDashboardSharing(const Context& ctx, std::string_view id, const Caller& caller,
                                      const std::vector<int64_t>& share_with, const std::vector<int64_t>& remove_from) {
  auto d = Read(ctx, id);
  if (!d) return d.error();
  if (auto err = CheckSharer(*d, caller); err) return err;
  if (!share_with.empty()) {
    auto users = accounts_->GetUserIDsByRerozIDs(ctx, share_with);
    if (!users) return Errorf("failed to get user ids: {}", users.error());
    if (auto err = repo_->InstallDashboardForUsers(ctx, *users, *d); err) return Errorf("failed to install dashboard: {}", err);
  }
  if (!remove_from.empty()) {
    auto users = accounts_->GetUserIDsByRerozIDs(ctx, remove_from);
    if (!users) return Errorf("failed to get user ids: {}", users.error());
    if (auto err = repo_->UninstallDashboardForUsers(ctx, id, *users); err) {
      return Errorf("failed to uninstall dashboard: {}", err);
    }
  }
  return {};
}

Result<std::vector<int64_t>> Service::GetDashboardUsers(const Context& ctx, std::string_view id, const Caller& caller) {
  auto d = repo_->GetDashboardByID(ctx, id);
  if (!d) return Fail(Errorf("failed to get dashboard users: {}", d.error()));
  if (!*d) return std::vector<int64_t>();
  if (auto err = CheckSharer(**d, caller); err) return Fail(err);
  auto users = repo_->GetDashboardUsers(ctx, id);
  if (!users) return Fail(Errorf("failed to get dashboard users: {}", users.error()));
  auto ids = accounts_->GetUserRerozIDsByUserIDs(ctx, *users);
  if (!ids) return Fail(Errorf("failed to get user cloud ids: {}", ids.error()));
  return ids;
}

Error Service::SetServiceMode(const Context& ctx, std::string_view id, bool mode) {
  auto d = Read(ctx, id);
  if (!d) return d.error();
  if (auto err = repo_->SetServiceMode(ctx, id, mode); err) return Errorf("failed to set dashboard service mode: {}", err);
  return {};
}

}  // namespace zc::data::backend::dashboard
