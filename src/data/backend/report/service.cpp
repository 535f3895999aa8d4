// The report service: who may create, read, change and delete a team's reports, team copies of
// presets, saved filters, and what goes with a deleted report.
#include <fmt/format.h>

#include "data/backend/report/report.h"

namespace zc::data::backend::report {

// Each sentinel in this group is built on its first call and never freed, so the reference stays
// valid even while other statics are destroyed at exit. Repeated calls return the same object.
const Error& ErrReportNotFound() {
  static const Error& e = *new Error(NewError("report not found"));
  return e;
}
const Error& ErrPresetNotFound() {
  static const Error& e = *new Error(NewError("preset not found"));
  return e;
}
// The Postgres store answers with this when Content is unset, before it opens a transaction, so
// nothing has been written by then.
const Error& ErrReportNoContent() {
  static const Error& e = *new Error(NewError("the report has no content"));
  return e;
}
// DeleteReport attaches this as a second cause beside the scheduler's own error. When a caller
// meets it, the store has not been touched and the report keeps its bindings and filters.
const Error& ErrDeliveriesNotDropped() {
  static const Error& e = *new Error(NewError("the scheduler could not drop the report's deliveries"));
  return e;
}
// Stands both for a missing right and for a report that is a preset or belongs to another team;
// the text around it tells the cases apart.
const Error& ErrReportOperationNotAllowed() {
  static const Error& e = *new Error(NewError("report operation not allowed"));
  return e;
}
// EditReportFilters returns this for an unknown report too, while GetUserReportFilters returns it
// for a known report that has no filter to offer.
const Error& ErrReportFilterNotFound() {
  static const Error& e = *new Error(NewError("report filter not found"));
  return e;
}
const Error& ErrReportUserNotAdmin() {
  static const Error& e = *new Error(NewError("report user not admin in team "));
  return e;
}

// The store's answer has two levels: a failed Result is a database error, an empty optional means
// no live report. The second becomes ErrReportNotFound here, so callers can dereference a
// successful result directly.
Result<Report> Service::GetReportByID(const Context& ctx, std::string_view id) {
  auto r = repo_->GetReportByID(ctx, id);
  if (!r) return Fail(Errorf("failed to fetch report: {}", r.error()));
  if (!*r) return Fail(ErrReportNotFound());
  return **r;
}

// The right comes from a binding between the report and one of the caller's roles. team_id serves
// to find those roles; the report's own team is not compared here, unlike in CheckChange.
Error Service::CheckReadRight(const Context& ctx, std::string_view id, std::string_view user_id,
                              std::string_view team_id) {
  // A caller with no user behind its token (a site's domain token) holds no role of any team.
  if (user_id.empty()) {
    return Errorf("user has no reports read permission, report read failed :{}", ErrReportOperationNotAllowed());
  }
  auto roles = accounts_->GetUserRoles(ctx, user_id, team_id);
  if (!roles) return Errorf("get user roles: {}", roles.error());
  Permissions p;
  // With no roles there is nothing to look up, so p stays default-constructed and the test below
  // decides on those defaults.
  if (!roles->empty()) {
    auto got = repo_->GetUserReportPermissions(ctx, id, *roles);
    if (!got) return Errorf("failed to fetch user report permissions: {}", got.error());
    p = *got;
  }
  if (!p.Read) return Errorf("user has no reports read permission, report read failed :{}", ErrReportOperationNotAllowed());
  return {};
}

// The report is loaded before the right is asked, because its TeamID decides whether a right is
// needed at all. An unknown id therefore answers not found, whoever asks.
Result<Report> Service::ReportForRead(const Context& ctx, std::string_view id, std::string_view user_id,
                                      std::string_view team_id) {
  auto r = GetReportByID(ctx, id);
  if (!r) return r;
  if (!r->TeamID) return r;  // a preset: every caller reads it
  if (auto err = CheckReadRight(ctx, id, user_id, team_id); err) return Fail(err);
  return r;
}

// The language is handed on, but the Postgres store leaves that parameter unused and returns the
// same list for any value.
Result<std::vector<Report>> Service::GetPredefinedReports(const Context& ctx, std::string_view lang) {
  auto list = repo_->GetPredefinedReports(ctx, lang);
  if (!list) return Fail(Errorf("failed to get predefined reports list: {}", list.error()));
  return list;
}

// The checks run in a fixed order: creation right, base report, role to bind. Setting force waives
// the first alone, so a forced creation still fails on an unknown base or for a user with no role
// in the team. The report is taken by value because the store fills in its ID before it is
// returned.
Result<Report> Service::Create(const Context& ctx, Report report, std::string_view user_id, Permissions p, bool force) {
  // The pair holds the role that the new report will be bound to, then whether the user may create
  // reports.
  auto can = accounts_->CanUserCreateReports(ctx, user_id, report.TeamID.value_or(""));
  if (!can) return Fail(Errorf("check user reports creation permission: {}", can.error()));
  if (!force && !can->second) {
    return Fail(Errorf("user has no reports creation permission, report creation failed :{}", ErrReportOperationNotAllowed()));
  }
  // A base is required: without a PresetID the lookup runs on an id that is no UUID, finds nothing
  // and ends in ErrPresetNotFound. For a report of team A, a base with no team or of team A
  // passes, and one of team B does not.
  auto preset = repo_->GetReportByID(ctx, report.PresetID.value_or(""));
  if (!preset) return Fail(Errorf("failed to fetch preset report: {}", preset.error()));
  // A preset, or a report of the team's own; another team's report is none, as an unknown id.
  if (!*preset || ((*preset)->TeamID && (*preset)->TeamID != report.TeamID)) return Fail(ErrPresetNotFound());
  if (can->first.empty()) {
    // No role of the user in that team: the binding cannot be written, so nothing is.
    return Fail(Errorf("failed to create report: {}", NewError("the user has no role in the team")));
  }
  // The store writes the report and its role binding together and puts the id of the new row into
  // report, which is why the same object is returned below.
  if (auto err = repo_->CreateReport(ctx, can->first, report, p); err) {
    return Fail(Errorf("failed to create report: {}", err));
  }
  return report;
}

Result<Report> Service::CreateReport(const Context& ctx, Report report, std::string_view user_id, Permissions p) {
  return Create(ctx, std::move(report), user_id, p, false);
}

Result<Report> Service::ForceCreateReport(const Context& ctx, Report report, std::string_view user_id, Permissions p) {
  return Create(ctx, std::move(report), user_id, p, true);
}

namespace {
// Steps shared by update and delete: the stored report of the caller's team and the caller's
// right on it.
Error CheckChange(Repository& repo, AccountClient& accounts, const Context& ctx, std::string_view id,
                  std::string_view user_id, std::string_view team_id, bool update) {
  // Ownership is judged on the stored row, not on what the caller sent.
  auto stored = repo.GetReportByID(ctx, id);
  if (!stored) return Errorf("failed to fetch report: {}", stored.error());
  if (!*stored) return ErrReportNotFound();
  // A stored report without a team is a preset and cannot be changed through this path. The test
  // comes before the role lookup, so a caller naming the wrong team is refused without a call to
  // the accounts service.
  if (!(*stored)->TeamID || *(*stored)->TeamID != team_id) {
    return update ? Errorf("update failed: {}", ErrReportOperationNotAllowed())
                  : Errorf("delete failed: {}", ErrReportOperationNotAllowed());
  }
  auto roles = accounts.GetUserRoles(ctx, user_id, team_id);
  if (!roles) return Errorf("get user roles: {}", roles.error());
  Permissions p;
  if (!roles->empty()) {
    auto got = repo.GetUserReportPermissions(ctx, id, *roles);
    if (!got) {
      return update ? Errorf("unable to get user report permissions: {}", got.error())
                    : Errorf("failed to fetch user report permissions: {}", got.error());
    }
    p = *got;
  }
  // Each operation asks for its own right: a binding with update set and delete unset passes an
  // update and is refused a deletion.
  if (update && !p.Update) {
    return Errorf("user has no reports update permission, report update failed :{}", ErrReportOperationNotAllowed());
  }
  if (!update && !p.Delete) {
    return Errorf("user has no reports deletion permission, report deletion failed :{}", ErrReportOperationNotAllowed());
  }
  return {};
}
}  // namespace

// The TeamID in the incoming report is taken as the caller's team and must equal the stored one,
// so an update cannot move a report to another team. An unset TeamID is refused.
Error Service::UpdateReport(const Context& ctx, const Report& report, std::string_view user_id) {
  if (auto err = CheckChange(*repo_, *accounts_, ctx, report.ID, user_id, report.TeamID.value_or(""), true); err) {
    return err;
  }
  // The Postgres store treats an update that matches no live row as success, so a clean return
  // here does not yet prove that anything was written.
  if (auto err = repo_->UpdateReport(ctx, report); err) return Errorf("failed to update report: {}", err);
  // Deleted between the checks and the write: nothing changed, and the change is not answered
  // as done.
  auto stored = repo_->GetReportByID(ctx, report.ID);
  if (!stored) return Errorf("failed to fetch report: {}", stored.error());
  if (!*stored) return ErrReportNotFound();
  return {};
}

Error Service::DeleteReport(const Context& ctx, std::string_view id, std::string_view user_id, std::string_view team_id) {
  if (auto err = CheckChange(*repo_, *accounts_, ctx, id, user_id, team_id, false); err) return err;
  // The deliveries go first: with the scheduler away the report stays and the caller comes again,
  // where a report deleted before would be left named by its deliveries.
  if (scheduler_) {
    // Without a scheduler this step is skipped and the deletion goes straight to the store.
    if (auto err = scheduler_->DeleteTaskByReportID(ctx, id); err) {
      // Both errors are kept as causes: the scheduler's for the detail, the sentinel so that
      // callers can recognise this case.
      return WrapWithText(fmt::format("failed to delete report from scheduled tasks: {}", err.Message()), {err, ErrDeliveriesNotDropped()});
    }
  }
  if (auto err = repo_->DeleteReport(ctx, id); err) return Errorf("delete report: {}", err);
  // The Postgres store has already removed the filters kept under this id, and deleting no rows
  // counts as success.
  if (auto err = repo_->DeleteReportFilter(ctx, user_id, id); err) return Errorf("delete report filter: {}", err);
  return {};
}

Result<std::optional<std::string>> Service::GetReportContent(const Context& ctx, std::string_view id,
                                                             std::string_view user_id, std::string_view team_id) {
  auto r = ReportForRead(ctx, id, user_id, team_id);
  if (!r) return Fail(r.error());
  return r->Content;
}

// A report stored with a null template gives an empty string, since the store maps null to empty
// when it builds the Report.
Result<std::string> Service::GetReportTemplate(const Context& ctx, std::string_view id, std::string_view user_id,
                                               std::string_view team_id) {
  auto r = ReportForRead(ctx, id, user_id, team_id);
  if (!r) return Fail(r.error());
  return r->Template;
}

// A user with no role in the team gets an empty list, not an error. The entries carry the rights
// of the binding they came from, but neither content nor template.
Result<std::vector<Report>> Service::GetUserReports(const Context& ctx, std::string_view user_id,
                                                    std::string_view team_id, std::string_view lang) {
  auto roles = accounts_->GetUserRoles(ctx, user_id, team_id);
  if (!roles) return Fail(Errorf("get user roles: {}", roles.error()));
  if (roles->empty()) return std::vector<Report>();
  auto list = repo_->GetReportsForUser(ctx, team_id, lang, *roles);
  if (!list) return Fail(Errorf("failed to get reports for user: {}", list.error()));
  return list;
}

// An empty ids list means no restriction, so the reports that the user's roles can read in the
// team come back with content and template.
Result<std::vector<Report>> Service::GetUserFullReports(const Context& ctx, std::string_view user_id,
                                                        std::string_view team_id, const std::vector<std::string>& ids) {
  auto roles = accounts_->GetUserRoles(ctx, user_id, team_id);
  if (!roles) return Fail(Errorf("get user roles: {}", roles.error()));
  if (roles->empty()) return std::vector<Report>();
  auto list = repo_->GetFullReportsForUser(ctx, team_id, *roles, ids);
  if (!list) return Fail(Errorf("failed to fetch full reports for user: {}", list.error()));
  return list;
}

// Local edits to the name, content and template of the team's preset copies are overwritten by
// this, whether or not a copy is behind its preset.
Error Service::UpdateReportsFromPresets(const Context& ctx, std::string_view user_id, std::string_view team_id) {
  if (!accounts_->IsUserAdminAtTeam(ctx, user_id, team_id)) return ErrReportUserNotAdmin();
  if (auto err = repo_->UpdateReportsFromPresets(ctx, team_id); err) {
    return Errorf("failed to update reports from presets: {}", err);
  }
  return {};
}

// The report is looked up first so that no filter is stored for an id that names no live report.
// An empty user_id still counts as a set UserID, and the Postgres store refuses it as no UUID.
Error Service::EditReportFilters(const Context& ctx, std::string_view id, std::string_view user_id,
                                 std::string document) {
  auto r = repo_->GetReportByID(ctx, id);
  if (!r) return Errorf("failed to fetch report: {}", r.error());
  if (!*r) return ErrReportFilterNotFound();
  Filter f;
  f.UserID = std::string(user_id);
  // The filter's PresetID holds the id of the report being filtered, even when that report is a
  // team copy with a preset of its own. GetReportFilter looks up the user's filter under the same
  // id.
  f.PresetID = std::string(id);
  f.Document = std::move(document);
  if (auto err = repo_->SaveReportFilter(ctx, f); err) return Errorf("save report filter: {}", err);
  return {};
}

// The store picks between the user's own filter and the preset's default. An unknown report comes
// back as a failure with ErrReportNotFound among its causes, not as ErrReportFilterNotFound.
Result<std::optional<std::string>> Service::GetUserReportFilters(const Context& ctx, std::string_view id,
                                                                 std::string_view user_id) {
  auto f = repo_->GetReportFilter(ctx, id, user_id);
  if (!f) return Fail(Errorf("failed to fetch report filter: {}", f.error()));
  if (!*f) return Fail(ErrReportFilterNotFound());
  return (*f)->Document;
}

// A read right is asked when a caller is given and the report belongs to a team. With no caller
// the template is fetched directly.
Result<std::string> Service::GetUserReportTemplate(const Context& ctx, std::string_view id,
                                                   const std::optional<Caller>& caller) {
  if (caller) {
    auto r = repo_->GetReportByID(ctx, id);
    if (!r) return Fail(Errorf("failed to fetch report: {}", r.error()));
    // An unknown id also passes this point; the Postgres store then answers with an empty template
    // instead of an error.
    if (*r && (*r)->TeamID) {
      if (auto err = CheckReadRight(ctx, id, caller->UserID, caller->TeamID); err) return Fail(err);
    }
  }
  auto t = repo_->GetReportTemplate(ctx, id);
  if (!t) return Fail(NewError("failed to get report template"));
  return t;
}

Error Service::ChangeVendor(const Context& ctx, std::string_view vendor) {
  if (auto err = repo_->MigrateByVendor(ctx, vendor); err) {
    return Errorf("failed to migrate reports by vendor {}: {}", vendor, err);
  }
  return {};
}

// No report row is deleted. Each report that the user's roles can read in the team loses its role
// bindings, including those of roles the user does not hold.
Error Service::DeleteUserReports(const Context& ctx, std::string_view user_id, std::string_view team_id) {
  auto list = GetUserReports(ctx, user_id, team_id, "en");
  if (!list) return list.error();
  for (const auto& r : *list) {
    // The loop stops at the first failure and earlier reports stay unbound. A second run picks up
    // the rest, since unbound reports no longer appear in the list.
    if (auto err = repo_->UnbindRolesFromReport(ctx, r.ID); err) return Errorf("unbind roles from report: {}", err);
  }
  return {};
}

// The copies themselves stay, along with the bindings of other roles; just this role's bindings
// end.
Error Service::DeleteTeamReportByPresetID(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                          std::string_view team_id) {
  // Every copy: a team may hold several of one preset (bound again after an unbinding, or bound
  // twice), and the role is to see none of them.
  if (auto err = repo_->UnbindRoleFromTeamCopies(ctx, role_id, preset_id, team_id); err) {
    return Errorf("unbind role from report: {}", err);
  }
  return {};
}

// Looks at the copy alone, not at who may see it: after a role is unbound from the team's single
// copy this still answers true, while RoleHoldsTeamCopy answers false for that role.
Result<bool> Service::TeamHasPresetCopy(const Context& ctx, std::string_view preset_id, std::string_view team_id) {
  auto copy = repo_->GetReportFromPresetForTeam(ctx, preset_id, team_id);
  if (!copy) return Fail(Errorf("get report from preset for team: {}", copy.error()));
  return copy->has_value();
}

// Any live binding counts, whatever its read, update and delete flags say.
Result<bool> Service::RoleHoldsTeamCopy(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                        std::string_view team_id) {
  auto held = repo_->RoleBoundToTeamCopy(ctx, role_id, preset_id, team_id);
  if (!held) return Fail(Errorf("get role binding of team copy: {}", held.error()));
  return held;
}

}  // namespace zc::data::backend::report
