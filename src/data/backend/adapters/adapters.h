// The local accounts as the other parts of the analytics back end see them: each part declares
// what it needs of the accounts, and these adapters serve it from the one account client.
#pragma once

#include <memory>

#include "data/backend/account/account.h"
#include "data/backend/auth/auth.h"
#include "data/backend/dashboard/dashboard.h"
#include "data/backend/report/report.h"

namespace zc::data::backend::adapters {

// Carries the client's "not found" convention through to token checks: an unknown cloud user gives
// an empty id and an unknown team two empty texts, both without an error. Callers must test for
// empty as well as for failure.
class TokenAccounts final : public auth::Accounts {
 public:
  // The client must not be null, since the methods dereference it without a check; the same holds
  // for the other two adapters.
  explicit TokenAccounts(std::shared_ptr<account::AccountClient> c) : c_(std::move(c)) {}
  Result<std::string> GetUserByRerozID(const Context& ctx, int64_t id) override;
  Result<std::pair<std::string, std::string>> GetTeamByRerozID(const Context& ctx, int64_t id) override;

 private:
  std::shared_ptr<account::AccountClient> c_;
};

class ReportAccounts final : public report::AccountClient {
 public:
  explicit ReportAccounts(std::shared_ptr<account::AccountClient> c) : c_(std::move(c)) {}
  Result<std::pair<std::string, bool>> CanUserCreateReports(const Context& ctx, std::string_view user,
                                                            std::string_view team) override;
  Result<std::vector<std::string>> GetUserRoles(const Context& ctx, std::string_view user, std::string_view team) override;
  // Returns a plain bool, so a failed query can't be told from a user without the right: both give
  // false.
  bool IsUserAdminAtTeam(const Context& ctx, std::string_view user, std::string_view team) override;

 private:
  std::shared_ptr<account::AccountClient> c_;
};

// The dashboard's interface has no Rows parameter, so the choice of live accounts is fixed inside
// the adapter rather than left to its callers.
class DashboardAccounts final : public dashboard::AccountClient {
 public:
  explicit DashboardAccounts(std::shared_ptr<account::AccountClient> c) : c_(std::move(c)) {}
  Result<std::map<std::string, std::string>> GetUsersNames(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<std::vector<std::string>> GetUserIDsByRerozIDs(const Context& ctx, const std::vector<int64_t>& ids) override;
  Result<std::vector<int64_t>> GetUserRerozIDsByUserIDs(const Context& ctx, const std::vector<std::string>& ids) override;

 private:
  std::shared_ptr<account::AccountClient> c_;
};

}  // namespace zc::data::backend::adapters
