// The report store on the metadata database.
#include <fmt/format.h>

#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "data/backend/common/common.h"
#include "data/backend/report/report.h"
#include "data/db/postgres.h"

namespace zc::data::backend::report {
namespace {

using common::IsUUID;
using common::UUIDsOf;

using FullRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>, int64_t, std::optional<std::string>>;
// The order and number of these columns must match FullRow and the names unpacked in FromFull. Ids
// and JSON are cast to text because they are read into strings, and a null version becomes 0.
constexpr std::string_view kFullColumns =
    "id::text, name, content::text, template, team_id::text, preset_id::text, COALESCE(version, 0), group_id::text";

// Takes the row over and moves its strings out, so the caller must not read the row afterwards. A
// null template becomes an empty string. CanBeUpdated, CanBeDeleted and NeedUpdate are not set
// here, because they depend on a role binding or on the preset, and this row carries neither.
Report FromFull(FullRow&& r) {
  auto& [id, name, content, tmpl, team, preset, version, group] = r;
  Report out;
  out.ID = std::move(id);
  out.Name = std::move(name);
  out.Content = common::CompactJSON(content);
  out.Template = tmpl.value_or("");
  out.TeamID = std::move(team);
  out.PresetID = std::move(preset);
  out.Version = version;
  out.GroupID = std::move(group);
  return out;
}

// Deletion is soft, so the deleted_at test is what makes a deleted report look unknown. The cast
// to uuid raises a database error on malformed text, which is why the methods check ids with
// IsUUID before running such statements.
const pg::Statement kByID(fmt::format("SELECT {} FROM reports WHERE id = $1::uuid AND deleted_at IS NULL", kFullColumns));
// A team may hold several copies of one preset. Ordering by id makes repeated calls pick the same
// one.
const pg::Statement kFromPresetForTeam(fmt::format(
    "SELECT {} FROM reports WHERE preset_id = $1::uuid AND team_id = $2::uuid AND deleted_at IS NULL ORDER BY id LIMIT 1",
    kFullColumns));
const pg::Statement kTemplate(
    "SELECT COALESCE(template, '') FROM reports WHERE id = $1::uuid AND deleted_at IS NULL LIMIT 1");
// A report with no team is a preset. Presets whose template is null or empty are left out of the
// list, though they can still be fetched by id.
const pg::Statement kPredefined(
    "SELECT id::text, group_id::text, name FROM reports WHERE team_id IS NULL AND COALESCE(template, '') <> '' "
    "AND deleted_at IS NULL ORDER BY name ASC");
// An empty id becomes NULL through NULLIF and COALESCE then generates one; a given id is kept as
// it is. RETURNING hands back whichever was used.
const pg::Statement kInsert(
    "INSERT INTO reports (id, created_at, updated_at, name, content, template, team_id, preset_id, version, group_id) "
    "VALUES (COALESCE(NULLIF($1, '')::uuid, uuid_generate_v4()), now(), now(), $2, $3::jsonb, $4, $5::uuid, $6::uuid, "
    "$7, $8::uuid) RETURNING id::text");
const pg::Statement kLiveBinding(
    "SELECT count(*) FROM reports_roles WHERE role_id = $1::uuid AND report_id = $2::uuid AND deleted_at IS NULL");
// Picks one row by ctid, its physical position, because the same role and report may have several
// ended bindings and reviving them together would leave duplicates. The rights columns are not
// touched, so the revived binding has the rights it had before.
const pg::Statement kReviveBinding(
    "UPDATE reports_roles SET deleted_at = NULL, updated_at = now() WHERE ctid = (SELECT ctid FROM reports_roles "
    "WHERE role_id = $1::uuid AND report_id = $2::uuid AND deleted_at IS NOT NULL LIMIT 1)");
const pg::Statement kInsertBinding(
    "INSERT INTO reports_roles (created_at, updated_at, role_id, report_id, \"read\", \"update\", \"delete\") "
    "VALUES (now(), now(), $1::uuid, $2::uuid, $3, $4, $5)");
// Empty or null input means keep the stored value: an empty name or template, null content or ids,
// and version 0 change nothing. With version 3 stored, passing 0 leaves 3 and passing 4 writes 4.
// A field therefore cannot be cleared through this statement.
const pg::Statement kUpdate(
    "UPDATE reports SET name = COALESCE(NULLIF($2, ''), name), content = COALESCE($3::jsonb, content), "
    "template = COALESCE(NULLIF($4, ''), template), team_id = COALESCE($5::uuid, team_id), "
    "preset_id = COALESCE($6::uuid, preset_id), version = CASE WHEN $7 = 0 THEN version ELSE $7 END, "
    "group_id = COALESCE($8::uuid, group_id), updated_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kUnbindAll(
    "UPDATE reports_roles SET deleted_at = now() WHERE report_id = $1::uuid AND deleted_at IS NULL");
// Ended bindings stay in the table with deleted_at set, which is what kReviveBinding later looks
// for. The deleted_at test here keeps the time of an earlier unbinding from being overwritten.
const pg::Statement kUnbindOne(
    "UPDATE reports_roles SET deleted_at = now() WHERE role_id = $1::uuid AND report_id = $2::uuid AND deleted_at IS NULL");
// The inner query gathers the team's live copies of the preset, so one statement covers them
// together, while the role_id test leaves other roles' bindings alone.
const pg::Statement kUnbindTeamCopies(
    "UPDATE reports_roles SET deleted_at = now() WHERE role_id = $1::uuid AND deleted_at IS NULL AND report_id IN "
    "(SELECT id FROM reports WHERE preset_id = $2::uuid AND team_id = $3::uuid AND deleted_at IS NULL)");
// Counts bindings where both the binding and the copy are live; a live binding to a deleted report
// does not count.
const pg::Statement kRoleBoundToTeamCopy(
    "SELECT count(*) FROM reports_roles rr JOIN reports r ON r.id = rr.report_id AND r.deleted_at IS NULL "
    "WHERE rr.role_id = $1::uuid AND rr.deleted_at IS NULL AND r.preset_id = $2::uuid AND r.team_id = $3::uuid");
// In reports_filters, preset_id holds the id of the report that the filter was saved for. These
// rows are removed for good, unlike reports and bindings.
const pg::Statement kDeleteFiltersOf("DELETE FROM reports_filters WHERE preset_id = $1::uuid");
const pg::Statement kSoftDelete("UPDATE reports SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
// One row per live readable binding of the roles to a live report of the team.
constexpr std::string_view kForUserBody =
    "FROM reports_roles rr JOIN reports r ON r.id = rr.report_id AND r.deleted_at IS NULL AND r.team_id = $1::uuid "
    "LEFT JOIN reports p ON p.id = r.preset_id AND p.team_id IS NULL "
    "WHERE rr.deleted_at IS NULL AND rr.\"read\" AND rr.role_id = ANY($2::uuid[])";
// The last column becomes NeedUpdate: a copy at version 2 of a preset at version 3 gives true, and
// equal versions give false. Null versions count as 0. A report based on another team report finds
// no row in p, because that join accepts presets alone, and gives false. Two readable roles on one
// report give two rows, each with its own rights.
const pg::Statement kForUser(fmt::format(
    "SELECT r.id::text, r.name, r.preset_id::text, r.group_id::text, COALESCE(rr.\"update\", false), "
    "COALESCE(rr.\"delete\", false), COALESCE(p.id IS NOT NULL AND COALESCE(r.version, 0) < COALESCE(p.version, 0), "
    "false) {} ORDER BY r.name ASC",
    kForUserBody));
// An empty id array lifts the restriction: cardinality gives 0 for it, where array_length would
// give null. GetFullReportsForUser must therefore not pass an empty array when the caller did name
// ids.
const pg::Statement kFullForUser(fmt::format(
    "SELECT r.id::text, r.name, r.content::text, COALESCE(r.template, ''), r.preset_id::text, "
    "COALESCE(rr.\"update\", false), COALESCE(rr.\"delete\", false), "
    "COALESCE(p.id IS NOT NULL AND COALESCE(r.version, 0) < COALESCE(p.version, 0), false) {} "
    "AND (cardinality($3::uuid[]) = 0 OR r.id = ANY($3::uuid[])) ORDER BY r.name ASC",
    kForUserBody));
// A null flag is read as a right not granted.
const pg::Statement kPermissions(
    "SELECT COALESCE(\"read\", false), COALESCE(\"update\", false), COALESCE(\"delete\", false) FROM reports_roles "
    "WHERE report_id = $1::uuid AND role_id = ANY($2::uuid[]) AND deleted_at IS NULL LIMIT 1");
// The version is copied along with the content, so NeedUpdate turns false for these copies
// afterwards. Reports based on another team report are left alone, because p must have no team.
// The group of a copy is not changed.
const pg::Statement kFromPresets(
    "UPDATE reports r SET name = p.name, content = p.content, template = p.template, version = p.version "
    "FROM reports p WHERE r.team_id = $1::uuid AND r.preset_id = p.id AND p.team_id IS NULL");
// An empty filter id matches on preset and user alone; a given id must match as well.
const pg::Statement kUpdateFilter(
    "UPDATE reports_filters SET filter = $1::jsonb WHERE preset_id = $2::uuid AND user_id = $3::uuid "
    "AND (NULLIF($4, '') IS NULL OR id = NULLIF($4, '')::uuid)");
const pg::Statement kInsertFilter(
    "INSERT INTO reports_filters (id, filter, user_id, preset_id) "
    "VALUES (COALESCE(NULLIF($1, '')::uuid, uuid_generate_v4()), $2::jsonb, $3::uuid, $4::uuid) RETURNING id::text");
const pg::Statement kDeleteFilter("DELETE FROM reports_filters WHERE preset_id = $1::uuid AND user_id = $2::uuid");
const pg::Statement kUserFilter(
    "SELECT id::text, filter::text, user_id::text, preset_id::text FROM reports_filters "
    "WHERE preset_id = $1::uuid AND user_id = $2::uuid ORDER BY id LIMIT 1");
// A filter without a user is the default of its preset. Ordering by id keeps the choice stable if
// there are several.
const pg::Statement kDefaultFilter(
    "SELECT id::text, filter::text, user_id::text, preset_id::text FROM reports_filters "
    "WHERE preset_id = $1::uuid AND user_id IS NULL ORDER BY id LIMIT 1");

using FilterRow = std::tuple<std::string, std::string, std::optional<std::string>, std::string>;
// Strings are moved out of the first row, so the rows are spent after this call. The user stays
// unset for a default filter.
std::optional<Filter> FirstFilter(std::vector<FilterRow>& rows) {
  if (rows.empty()) return std::nullopt;
  auto& [id, doc, user, preset] = rows.front();
  return Filter{std::move(id), common::CompactJSON(doc), std::move(user), std::move(preset)};
}

// Turns an empty string into SQL NULL, because Postgres refuses to cast an empty string to uuid.
// Other text is not checked and reaches the database as it is, where malformed ids make the
// statement fail. On insert the NULL is stored; in kUpdate it means keep the old value.
std::optional<std::string> UUIDOrNone(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

// The report row and its binding are written in one transaction, so a report is not left behind
// without the role that was to see it. On failure the caller's report is unchanged, because its ID
// is assigned after the transaction has succeeded.
Error PostgresRepository::CreateReport(const Context& ctx, std::string_view role_id, Report& report, Permissions p) {
  if (!report.Content) return Errorf("create report transaction: {}", ErrReportNoContent());
  std::string id;
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    auto row = r.Get<std::tuple<std::string>>(kInsert, report.ID, report.Name, *report.Content, report.Template,
                                              UUIDOrNone(report.TeamID), UUIDOrNone(report.PresetID), report.Version,
                                              UUIDOrNone(report.GroupID));
    if (!row) return row.error();
    id = std::get<0>(*row);
    // A freshly generated id has no bindings yet, but an id supplied by the caller may already be
    // named by some. A live binding is kept with its own rights, and p is not applied to it.
    auto live = r.Get<std::tuple<int64_t>>(kLiveBinding, std::string(role_id), id);
    if (!live) return live.error();
    if (std::get<0>(*live) > 0) return {};
    // Exec gives the number of rows changed: 1 means an ended binding was revived and the work is
    // done, 0 means there was none and a new row is needed. The rights in p go into that new row
    // alone.
    auto revived = r.Exec(kReviveBinding, std::string(role_id), id);
    if (!revived) return revived.error();
    if (*revived > 0) return {};
    auto n = r.Exec(kInsertBinding, std::string(role_id), id, p.Read, p.Update, p.Delete);
    return n ? Error() : n.error();
  });
  if (err) return Errorf("create report transaction: {}", err);
  report.ID = std::move(id);
  return {};
}

// An id that is no UUID can name no report, so nothing is written and no error is returned. The
// same holds when the id matches no live row, so callers that need to know must read the report
// back.
Error PostgresRepository::UpdateReport(const Context& ctx, const Report& report) {
  if (!IsUUID(report.ID)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUpdate, report.ID, report.Name, report.Content, report.Template, UUIDOrNone(report.TeamID),
                     UUIDOrNone(report.PresetID), report.Version, UUIDOrNone(report.GroupID));
  return n ? Error() : n.error();
}

// The three steps share a transaction so that a failure in one does not leave a live report
// stripped of its bindings or filters. An unknown or already deleted report is no error.
Error PostgresRepository::DeleteReport(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return {};
  const std::string key(id);
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    if (auto n = r.Exec(kUnbindAll, key); !n) {
      return Errorf("unable to unbind roles from report, report deletion failed: {}", n.error());
    }
    // Removes the filters that any user saved under this id, along with a default one if the
    // report has it.
    if (auto n = r.Exec(kDeleteFiltersOf, key); !n) {
      return Errorf("unable to delete report filters, report deletion failed: {}", n.error());
    }
    if (auto n = r.Exec(kSoftDelete, key); !n) return Errorf("report deletion failed: {}", n.error());
    return {};
  });
  if (err) return Errorf("delete report transaction: {}", err);
  return {};
}

// A malformed id and an unknown id both give an empty optional; a failed Result is left for
// database errors.
Result<std::optional<Report>> PostgresRepository::GetReportByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::optional<Report>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<FullRow>(kByID, std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Report>();
  return std::optional<Report>(FromFull(std::move(rows->front())));
}

Result<std::optional<Report>> PostgresRepository::GetReportFromPresetForTeam(const Context& ctx,
                                                                             std::string_view preset_id,
                                                                             std::string_view team_id) {
  if (!IsUUID(preset_id) || !IsUUID(team_id)) return std::optional<Report>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<FullRow>(kFromPresetForTeam, std::string(preset_id), std::string(team_id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Report>();
  return std::optional<Report>(FromFull(std::move(rows->front())));
}

// Returns an empty string for a malformed id, an unknown report and a null template alike, so a
// caller that must tell them apart has to fetch the report itself.
Result<std::string> PostgresRepository::GetReportTemplate(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::string();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<std::tuple<std::string>>(kTemplate, std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::string();
  return std::get<0>(rows->front());
}

// The language parameter is unnamed because the query does not use it. Just the ID, group and name
// are filled in, so these entries must not be taken for full reports.
Result<std::vector<Report>> PostgresRepository::GetPredefinedReports(const Context& ctx, std::string_view) {
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, std::optional<std::string>, std::string>>(kPredefined);
  if (!rows) return Fail(rows.error());
  std::vector<Report> out;
  for (auto& [id, group, name] : *rows) {
    Report r;
    r.ID = std::move(id);
    r.GroupID = std::move(group);
    r.Name = std::move(name);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<Report>> PostgresRepository::GetReportsForUser(const Context& ctx, std::string_view team_id,
                                                                  std::string_view,
                                                                  const std::vector<std::string>& role_ids) {
  // An unrestricted query is never run for want of roles: with no usable role id, or a malformed
  // team id, the list is empty.
  auto roles = UUIDsOf(role_ids);
  if (roles.empty() || !IsUUID(team_id)) return std::vector<Report>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                     bool, bool, bool>>(kForUser, std::string(team_id), roles);
  if (!rows) return Fail(rows.error());
  std::vector<Report> out;
  // The names follow the column order of kForUser. The three flags share a type, so swapping two
  // of them would compile and silently exchange rights. TeamID, Content and Template are left
  // unset.
  for (auto& [id, name, preset, group, upd, del, need] : *rows) {
    Report r;
    r.ID = std::move(id);
    r.Name = std::move(name);
    r.PresetID = std::move(preset);
    r.GroupID = std::move(group);
    r.CanBeUpdated = upd;
    r.CanBeDeleted = del;
    r.NeedUpdate = need;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<Report>> PostgresRepository::GetFullReportsForUser(const Context& ctx, std::string_view team_id,
                                                                      const std::vector<std::string>& role_ids,
                                                                      const std::vector<std::string>& report_ids) {
  auto roles = UUIDsOf(role_ids);
  if (roles.empty() || !IsUUID(team_id)) return std::vector<Report>();
  // The filtered ids must be compared with the ones given. If a caller passes a single malformed
  // id, ids ends up empty, and kFullForUser would read that as no restriction and return the whole
  // readable list; the check below returns nothing instead. Malformed ids mixed with good ones are
  // just dropped.
  auto ids = UUIDsOf(report_ids);
  // Ids that name no report keep the list confined: one of them alone gives nothing.
  if (ids.empty() && !report_ids.empty()) return std::vector<Report>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>,
                                     bool, bool, bool>>(kFullForUser, std::string(team_id), roles, ids);
  if (!rows) return Fail(rows.error());
  std::vector<Report> out;
  // The order must match the columns of kFullForUser, which puts content and template before the
  // preset and has no group. GroupID and TeamID therefore stay unset.
  for (auto& [id, name, content, tmpl, preset, upd, del, need] : *rows) {
    Report r;
    r.ID = std::move(id);
    r.Name = std::move(name);
    r.Content = common::CompactJSON(content);
    r.Template = std::move(tmpl);
    r.PresetID = std::move(preset);
    r.CanBeUpdated = upd;
    r.CanBeDeleted = del;
    r.NeedUpdate = need;
    out.push_back(std::move(r));
  }
  return out;
}

// No usable role, a malformed report id and no live binding give default Permissions and not an
// error, so the service can answer them as a refusal. A failed Result means the database could not
// be asked.
Result<Permissions> PostgresRepository::GetUserReportPermissions(const Context& ctx, std::string_view report_id,
                                                                 const std::vector<std::string>& role_ids) {
  auto roles = UUIDsOf(role_ids);
  if (roles.empty() || !IsUUID(report_id)) return Permissions{};
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<bool, bool, bool>>(kPermissions, std::string(report_id), roles);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Permissions{};
  auto [r, u, d] = rows->front();
  return Permissions{r, u, d};
}

// Unbinding what is not bound changes no rows and still succeeds, so the call can be repeated.
Error PostgresRepository::UnbindRoleFromReport(const Context& ctx, std::string_view role_id,
                                               std::string_view report_id) {
  if (!IsUUID(role_id) || !IsUUID(report_id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kUnbindOne, std::string(role_id), std::string(report_id));
  return n ? Error() : n.error();
}

// A malformed id among the three means there can be no such binding, so the method succeeds
// without touching the database.
Error PostgresRepository::UnbindRoleFromTeamCopies(const Context& ctx, std::string_view role_id,
                                                   std::string_view preset_id, std::string_view team_id) {
  if (!IsUUID(role_id) || !IsUUID(preset_id) || !IsUUID(team_id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Exec(kUnbindTeamCopies, std::string(role_id), std::string(preset_id), std::string(team_id));
  return n ? Error() : n.error();
}

Result<bool> PostgresRepository::RoleBoundToTeamCopy(const Context& ctx, std::string_view role_id,
                                                     std::string_view preset_id, std::string_view team_id) {
  if (!IsUUID(role_id) || !IsUUID(preset_id) || !IsUUID(team_id)) return false;
  // A count without grouping yields exactly one row, 0 when nothing matches, so fetching a single
  // row is enough here.
  auto row = pg::Runner(*db_->GetConnection(), ctx)
                 .Get<std::tuple<int64_t>>(kRoleBoundToTeamCopy, std::string(role_id), std::string(preset_id),
                                           std::string(team_id));
  if (!row) return Fail(row.error());
  return std::get<0>(*row) > 0;
}

// Ends the live bindings of the report for every role, where UnbindRoleFromReport ends those of
// one. The report row stays live.
Error PostgresRepository::UnbindRolesFromReport(const Context& ctx, std::string_view report_id) {
  if (!IsUUID(report_id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kUnbindAll, std::string(report_id));
  return n ? Error() : n.error();
}

// One statement refreshes the copies, so they change together or not at all.
Error PostgresRepository::UpdateReportsFromPresets(const Context& ctx, std::string_view team_id) {
  if (!IsUUID(team_id)) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kFromPresets, std::string(team_id));
  return n ? Error() : n.error();
}

// Saves by updating first and inserting when no row matched. The first save of user U for report R
// updates 0 rows and inserts; the second updates 1 row and stops. A filter without a user skips
// the update and goes straight to the insert.
Error PostgresRepository::SaveReportFilter(const Context& ctx, Filter& filter) {
  if (!filter.Document) return Errorf("save report filter transaction: {}", NewError("the filter has no document"));
  // Ids are checked before the transaction because a failed cast would surface as a database
  // error. Unlike the read methods, which treat a malformed id as finding nothing, a save must
  // fail, or the caller would believe that the filter was stored.
  if (!IsUUID(filter.PresetID) || (filter.UserID && !IsUUID(*filter.UserID)) ||
      (!filter.ID.empty() && !IsUUID(filter.ID))) {
    return Errorf("save report filter transaction: {}", NewError("a filter's ids are UUIDs"));
  }
  // Stays empty when an existing row was updated, and the caller's filter then keeps the ID it
  // came with. An inserted row's id is copied to the filter once the transaction has succeeded.
  std::string new_id;
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    if (filter.UserID) {
      auto n = r.Exec(kUpdateFilter, *filter.Document, filter.PresetID, *filter.UserID, filter.ID);
      if (!n) return n.error();
      if (*n > 0) return {};
    }
    // When filter.ID is set but matched no row of this user and preset, the new row is inserted
    // under that id; an empty one is generated by the database.
    auto row = r.Get<std::tuple<std::string>>(kInsertFilter, filter.ID, *filter.Document, filter.UserID, filter.PresetID);
    if (!row) return row.error();
    new_id = std::get<0>(*row);
    return {};
  });
  if (err) return Errorf("save report filter transaction: {}", err);
  if (!new_id.empty()) filter.ID = std::move(new_id);
  return {};
}

Error PostgresRepository::DeleteReportFilter(const Context& ctx, std::string_view user_id, std::string_view report_id) {
  if (!IsUUID(user_id) || !IsUUID(report_id)) return {};
  // The statement takes the report first and the user second, the reverse of this method's
  // parameters. Both are strings, so a swap would compile and simply match nothing.
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kDeleteFilter, std::string(report_id), std::string(user_id));
  return n ? Error() : n.error();
}

// For a copy C of preset P and user U, the filter saved by U under C is tried first, then the
// default of P. The result is an empty optional if neither exists.
Result<std::optional<Filter>> PostgresRepository::GetReportFilter(const Context& ctx, std::string_view report_id,
                                                                  std::string_view user_id) {
  auto report = GetReportByID(ctx, report_id);
  if (!report) return Fail(report.error());
  // Among its causes the service's not-found error, so that callers can tell it from a failure.
  if (!*report) return Fail(WrapWithText(fmt::format("report '{}' not found", report_id), {ErrReportNotFound()}));
  // A report without a PresetID has nothing further to fall back on, so its own default filter is
  // used and user_id is not considered.
  if (!(*report)->PresetID) return GetPredefinedReportFilter(ctx, report_id);
  // Without a valid user id there can be no personal filter, so the lookup goes on to the preset's
  // default.
  if (IsUUID(user_id)) {
    auto rows = pg::Runner(*db_->GetConnection(), ctx)
                    .Select<FilterRow>(kUserFilter, std::string(report_id), std::string(user_id));
    if (!rows) return Fail(rows.error());
    if (auto f = FirstFilter(*rows)) return f;
  }
  // The default is looked up under the preset's id, not under the copy's, so copies of one preset
  // share it.
  return GetPredefinedReportFilter(ctx, *(*report)->PresetID);
}

// A preset without a default filter gives an empty optional, which GetUserReportFilters turns into
// ErrReportFilterNotFound.
Result<std::optional<Filter>> PostgresRepository::GetPredefinedReportFilter(const Context& ctx,
                                                                            std::string_view preset_id) {
  if (!IsUUID(preset_id)) return std::optional<Filter>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<FilterRow>(kDefaultFilter, std::string(preset_id));
  if (!rows) return Fail(rows.error());
  return FirstFilter(*rows);
}

}  // namespace zc::data::backend::report
