/*
 * Forwards each account question from token checks, reports and dashboards to the shared account
 * client, handing results and errors back unchanged. Each adapter holds only a pointer to that
 * client, so calls need no set order. The one decision made here is which rows the dashboard's id
 * look-ups read.
 */
#include "data/backend/adapters/adapters.h"

namespace zc::data::backend::adapters {

Result<std::string> TokenAccounts::GetUserByRerozID(const Context& ctx, int64_t id) {
  return c_->GetUserByRerozID(ctx, id);
}
Result<std::pair<std::string, std::string>> TokenAccounts::GetTeamByRerozID(const Context& ctx, int64_t id) {
  return c_->GetTeamByRerozID(ctx, id);
}

Result<std::pair<std::string, bool>> ReportAccounts::CanUserCreateReports(const Context& ctx, std::string_view user,
                                                                          std::string_view team) {
  return c_->CanUserCreateReports(ctx, user, team);
}
Result<std::vector<std::string>> ReportAccounts::GetUserRoles(const Context& ctx, std::string_view user,
                                                              std::string_view team) {
  return c_->GetUserRoles(ctx, user, team);
}
bool ReportAccounts::IsUserAdminAtTeam(const Context& ctx, std::string_view user, std::string_view team) {
  return c_->IsUserAdminAtTeam(ctx, user, team);
}

Result<std::map<std::string, std::string>> DashboardAccounts::GetUsersNames(const Context& ctx,
                                                                            const std::vector<std::string>& ids) {
  return c_->GetUsersNames(ctx, ids);
}
// Passes kLive explicitly because the client's default is kAll. A cloud user removed and made
// again has two rows under one cloud id; with the default, the old local id would come back beside
// the current one.
Result<std::vector<std::string>> DashboardAccounts::GetUserIDsByRerozIDs(const Context& ctx,
                                                                        const std::vector<int64_t>& ids) {
  return c_->GetUserIDsByRerozIDs(ctx, ids, account::Rows::kLive);
}
// Local ids of soft-deleted users yield no cloud id here, so the result can be shorter than the
// input.
Result<std::vector<int64_t>> DashboardAccounts::GetUserRerozIDsByUserIDs(const Context& ctx,
                                                                         const std::vector<std::string>& ids) {
  return c_->GetUserRerozIDsByUserIDs(ctx, ids, account::Rows::kLive);
}

}  // namespace zc::data::backend::adapters
