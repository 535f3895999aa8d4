// The analytics back end's reports. A report is a preset (no team; the built-in presets have
// fixed ids) or a team report, reached only through bindings that give one role of the team the
// read, update and delete rights; a team copy names the preset it was made from. Each user keeps
// one filter per report; every preset has a default filter.
//
// Tables (metadata database, migrations table "report_migrations"): reports, reports_roles,
// reports_filters, reports_groups. Content and filters are JSON documents kept as they are given;
// templates are text. The vendor packs refresh the presets' content, template and version at
// every start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::backend::report {

struct Report {
  std::string ID;
  std::string Name;
  std::optional<std::string> Content;  // JSON text; absent: no document
  std::string Template;
  std::optional<std::string> TeamID;
  std::optional<std::string> PresetID;
  int64_t Version = 0;
  bool CanBeUpdated = false;
  bool CanBeDeleted = false;
  bool NeedUpdate = false;
  std::optional<std::string> GroupID;
  friend bool operator==(const Report&, const Report&) = default;
};

struct Permissions {
  bool Read = false;
  bool Update = false;
  bool Delete = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct Filter {
  std::string ID;
  std::optional<std::string> Document;  // JSON text
  std::optional<std::string> UserID;
  std::string PresetID;  // the report the filter belongs to
  friend bool operator==(const Filter&, const Filter&) = default;
};

// The built-in presets every installation has, and the four of the vendor "darvell".
struct BuiltinPreset {
  std::string_view id, name, group;
};
const std::vector<BuiltinPreset>& BuiltinPresets();

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Error CreateReport(const Context& ctx, std::string_view role_id, Report& report, Permissions p) = 0;
  virtual Error UpdateReport(const Context& ctx, const Report& report) = 0;
  virtual Error DeleteReport(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::optional<Report>> GetReportByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::optional<Report>> GetReportFromPresetForTeam(const Context& ctx, std::string_view preset_id,
                                                                   std::string_view team_id) = 0;
  virtual Result<std::string> GetReportTemplate(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<Report>> GetPredefinedReports(const Context& ctx, std::string_view lang) = 0;
  virtual Result<std::vector<Report>> GetReportsForUser(const Context& ctx, std::string_view team_id,
                                                        std::string_view lang,
                                                        const std::vector<std::string>& role_ids) = 0;
  virtual Result<std::vector<Report>> GetFullReportsForUser(const Context& ctx, std::string_view team_id,
                                                            const std::vector<std::string>& role_ids,
                                                            const std::vector<std::string>& report_ids) = 0;
  virtual Result<Permissions> GetUserReportPermissions(const Context& ctx, std::string_view report_id,
                                                       const std::vector<std::string>& role_ids) = 0;
  virtual Error UnbindRoleFromReport(const Context& ctx, std::string_view role_id, std::string_view report_id) = 0;
  // Takes the role's bindings off every live copy of the preset in the team.
  virtual Error UnbindRoleFromTeamCopies(const Context& ctx, std::string_view role_id, std::string_view preset_id,
                                         std::string_view team_id) = 0;
  // Whether the role holds a live binding on a live copy of the preset in the team.
  virtual Result<bool> RoleBoundToTeamCopy(const Context& ctx, std::string_view role_id, std::string_view preset_id,
                                           std::string_view team_id) = 0;
  virtual Error UnbindRolesFromReport(const Context& ctx, std::string_view report_id) = 0;
  virtual Error UpdateReportsFromPresets(const Context& ctx, std::string_view team_id) = 0;
  virtual Error SaveReportFilter(const Context& ctx, Filter& filter) = 0;
  virtual Error DeleteReportFilter(const Context& ctx, std::string_view user_id, std::string_view report_id) = 0;
  // "report '%s' not found" when no live report has the id.
  virtual Result<std::optional<Filter>> GetReportFilter(const Context& ctx, std::string_view report_id,
                                                        std::string_view user_id) = 0;
  virtual Result<std::optional<Filter>> GetPredefinedReportFilter(const Context& ctx, std::string_view preset_id) = 0;
  // Applies the vendor's report pack (the default pack when the vendor has none). Every failure
  // is logged; a failure to apply is also returned.
  virtual Error MigrateByVendor(const Context& ctx, std::string_view vendor) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // The report migrations for the vendor. Error: "migrate report schema: %w".
  Error Migrate(std::string_view vendor);
  Error CreateReport(const Context& ctx, std::string_view role_id, Report& report, Permissions p) override;
  Error UpdateReport(const Context& ctx, const Report& report) override;
  Error DeleteReport(const Context& ctx, std::string_view id) override;
  Result<std::optional<Report>> GetReportByID(const Context& ctx, std::string_view id) override;
  Result<std::optional<Report>> GetReportFromPresetForTeam(const Context& ctx, std::string_view preset_id,
                                                           std::string_view team_id) override;
  Result<std::string> GetReportTemplate(const Context& ctx, std::string_view id) override;
  Result<std::vector<Report>> GetPredefinedReports(const Context& ctx, std::string_view lang) override;
  Result<std::vector<Report>> GetReportsForUser(const Context& ctx, std::string_view team_id, std::string_view lang,
                                                const std::vector<std::string>& role_ids) override;
  Result<std::vector<Report>> GetFullReportsForUser(const Context& ctx, std::string_view team_id,
                                                    const std::vector<std::string>& role_ids,
                                                    const std::vector<std::string>& report_ids) override;
  Result<Permissions> GetUserReportPermissions(const Context& ctx, std::string_view report_id,
                                               const std::vector<std::string>& role_ids) override;
  Error UnbindRoleFromReport(const Context& ctx, std::string_view role_id, std::string_view report_id) override;
  Error UnbindRoleFromTeamCopies(const Context& ctx, std::string_view role_id, std::string_view preset_id,
                                 std::string_view team_id) override;
  Result<bool> RoleBoundToTeamCopy(const Context& ctx, std::string_view role_id, std::string_view preset_id,
                                   std::string_view team_id) override;
  Error UnbindRolesFromReport(const Context& ctx, std::string_view report_id) override;
  Error UpdateReportsFromPresets(const Context& ctx, std::string_view team_id) override;
  Error SaveReportFilter(const Context& ctx, Filter& filter) override;
  Error DeleteReportFilter(const Context& ctx, std::string_view user_id, std::string_view report_id) override;
  Result<std::optional<Filter>> GetReportFilter(const Context& ctx, std::string_view report_id,
                                                std::string_view user_id) override;
  Result<std::optional<Filter>> GetPredefinedReportFilter(const Context& ctx, std::string_view preset_id) override;
  Error MigrateByVendor(const Context& ctx, std::string_view vendor) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

// The report pack of a vendor: its text, or the default pack's when the vendor has none (an
// error line is logged then). The name is cleaned as a path ("..", ".", repeated and back
// slashes) before the lookup, letter case kept.
Result<std::string> LoadReportsPresetsUpdates(std::string_view vendor);
// The packs compiled into the program, by path ("assets/reports/<vendor>_reports_presets_update.sql").
Result<std::string> Asset(std::string_view path);


// ---- the service ----

// "report not found"
const Error& ErrReportNotFound();
// "preset not found"
const Error& ErrPresetNotFound();
// "the report has no content" (a new report sent without its query document)
const Error& ErrReportNoContent();
// "the scheduler could not drop the report's deliveries" (nothing was deleted)
const Error& ErrDeliveriesNotDropped();
// "report operation not allowed"
const Error& ErrReportOperationNotAllowed();
// "report filter not found"
const Error& ErrReportFilterNotFound();
// "report user not admin in team " (ending with a blank)
const Error& ErrReportUserNotAdmin();

// What the service asks of the accounts.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual Result<std::pair<std::string, bool>> CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                                    std::string_view team_id) = 0;
  virtual Result<std::vector<std::string>> GetUserRoles(const Context& ctx, std::string_view user_id,
                                                        std::string_view team_id) = 0;
  virtual bool IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id) = 0;
};

// The scheduler's deletion of the deliveries that name a report.
class SchedulerClient {
 public:
  virtual ~SchedulerClient() = default;
  virtual Error DeleteTaskByReportID(const Context& ctx, std::string_view report_id) = 0;
};

struct Caller {
  std::string UserID;
  std::string TeamID;
};

class Service {
 public:
  // scheduler may be null: deletions then skip it.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<AccountClient> accounts,
          std::shared_ptr<SchedulerClient> scheduler)
      : repo_(std::move(repo)), accounts_(std::move(accounts)), scheduler_(std::move(scheduler)) {}

  Result<std::vector<Report>> GetPredefinedReports(const Context& ctx, std::string_view lang);
  Result<Report> CreateReport(const Context& ctx, Report report, std::string_view user_id, Permissions p);
  // As CreateReport, whatever the right of the user's role to create reports.
  Result<Report> ForceCreateReport(const Context& ctx, Report report, std::string_view user_id, Permissions p);
  Result<Report> GetReportByID(const Context& ctx, std::string_view id);
  Error UpdateReport(const Context& ctx, const Report& report, std::string_view user_id);
  Error DeleteReport(const Context& ctx, std::string_view id, std::string_view user_id, std::string_view team_id);
  Error DeleteUserReports(const Context& ctx, std::string_view user_id, std::string_view team_id);
  Error DeleteTeamReportByPresetID(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                   std::string_view team_id);
  // Whether the team holds a live copy of the preset.
  Result<bool> TeamHasPresetCopy(const Context& ctx, std::string_view preset_id, std::string_view team_id);
  // Whether the role holds a live binding on a live copy of the preset in the team.
  Result<bool> RoleHoldsTeamCopy(const Context& ctx, std::string_view preset_id, std::string_view role_id,
                                 std::string_view team_id);
  Result<std::optional<std::string>> GetReportContent(const Context& ctx, std::string_view id, std::string_view user_id,
                                                      std::string_view team_id);
  Result<std::string> GetReportTemplate(const Context& ctx, std::string_view id, std::string_view user_id,
                                        std::string_view team_id);
  Result<std::vector<Report>> GetUserReports(const Context& ctx, std::string_view user_id, std::string_view team_id,
                                             std::string_view lang);
  Result<std::vector<Report>> GetUserFullReports(const Context& ctx, std::string_view user_id, std::string_view team_id,
                                                 const std::vector<std::string>& ids);
  Error UpdateReportsFromPresets(const Context& ctx, std::string_view user_id, std::string_view team_id);
  Error EditReportFilters(const Context& ctx, std::string_view id, std::string_view user_id, std::string document);
  Result<std::optional<std::string>> GetUserReportFilters(const Context& ctx, std::string_view id,
                                                          std::string_view user_id);
  Result<std::string> GetUserReportTemplate(const Context& ctx, std::string_view id, const std::optional<Caller>& caller);
  Error ChangeVendor(const Context& ctx, std::string_view vendor);

 private:
  Result<Report> ReportForRead(const Context& ctx, std::string_view id, std::string_view user_id,
                               std::string_view team_id);
  Error CheckReadRight(const Context& ctx, std::string_view id, std::string_view user_id, std::string_view team_id);
  Result<Report> Create(const Context& ctx, Report report, std::string_view user_id, Permissions p, bool force);
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<AccountClient> accounts_;
  std::shared_ptr<SchedulerClient> scheduler_;
};

}  // namespace zc::data::backend::report
