// The analytics back end's local accounts: users mirrored from the cloud, each in a team of its
// own, and per-team roles carrying the rights to create reports and to administer the team.
// Ids are UUID texts made by the database; users and teams also carry the cloud's 64-bit id.
//
// Tables (metadata database, migrations table "account_migrations"): users, teams, users_teams,
// roles, users_roles; every row has created_at, updated_at and deleted_at (soft delete). The
// unique indexes on cloud ids cover live rows only, so a cloud user deleted here can be made again.
// early_team_deletions keeps the cloud ids of teams whose deletion arrived before any account of
// them was made (the two arrive on separate subjects, in no fixed order).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::backend::account {

struct User {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string Email;
  int64_t RerozID = 0;
  friend bool operator==(const User&, const User&) = default;
};

struct Team {
  std::string ID;
  std::string Name;
  int64_t RerozID = 0;
  friend bool operator==(const Team&, const Team&) = default;
};

struct Role {
  std::string ID;
  std::string Name;
  std::string TeamID;
  bool CanCreateReports = false;
  bool IsAdmin = false;
  friend bool operator==(const Role&, const Role&) = default;
};

// The only role the system makes: one per team, made with its user.
inline constexpr std::string_view kRoderUserRole = "roder-user";

// "user not found": no live user for the id.
const Error& ErrUserNotFound();
// "user not found" (the same text, a distinct value): no live team.
const Error& ErrTeamNotFound();
// "role not found": the user has no role.
const Error& ErrRoleNotFound();
// "record not found": a lookup that must find a row found none.
const Error& ErrRecordNotFound();

// Which users rows a look-up between local and cloud ids reads: every row, soft-deleted ones
// included, or the live accounts only. A cloud user removed and made again has one row of each
// kind under one cloud id; what reaches or names an account now (sharing) reads the live ones.
enum class Rows { kAll, kLive };

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Error Migrate() = 0;
  // Live rows; none: an empty optional and no error. An empty id or cloud id 0 matches nothing.
  virtual Result<std::optional<User>> GetUserByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::optional<User>> GetUserByRerozID(const Context& ctx, int64_t reroz_id) = 0;
  // Live users of the list (ID and Name only).
  virtual Result<std::vector<User>> GetUsersByIDs(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The rows that rows names (Rows::kAll: soft-deleted rows included).
  virtual Result<std::vector<int64_t>> GetUserRerozIDsByUserIDs(const Context& ctx, const std::vector<std::string>& ids,
                                                                Rows rows) = 0;
  virtual Result<std::vector<std::string>> GetUserIDsByRerozIDs(const Context& ctx,
                                                                const std::vector<int64_t>& reroz_ids, Rows rows) = 0;
  // Live members of the teams with that cloud id (ID and RerozID only).
  virtual Result<std::vector<User>> GetUsersByTeamRerozID(const Context& ctx, int64_t team_reroz_id) = 0;
  // None: ErrRecordNotFound.
  virtual Result<Team> GetTeamByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::optional<Team>> GetTeamByRerozID(const Context& ctx, int64_t reroz_id) = 0;
  virtual Result<std::vector<Role>> GetUserRoles(const Context& ctx, std::string_view user_id) = 0;
  virtual Result<std::vector<Role>> GetUserTeamRoles(const Context& ctx, std::string_view user_id,
                                                     std::string_view team_id) = 0;
  // (role id, may create reports); no role: ("", false) and no error.
  virtual Result<std::pair<std::string, bool>> CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                                    std::string_view team_id) = 0;
  // A failed query gives false.
  virtual bool IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id) = 0;
  // In one transaction: the user, the team, the membership, the team's "roder-user" role with the
  // two rights, the user's role link. Fills the ids of user and team.
  virtual Error CreateUser(const Context& ctx, User& user, Team& team, bool is_admin, bool can_create_reports) = 0;
  // Soft-deletes the live team with that cloud id, its users, their memberships and roles.
  // No live team: ErrTeamNotFound, nothing written.
  virtual Error DeleteUser(const Context& ctx, int64_t reroz_id) = 0;
  // Notes that the team of that cloud id was deleted at its source before any account of it was
  // made here (no teams row of that cloud id, live or not); with such a row, nothing is written.
  virtual Error NoteEarlyDeletion(const Context& ctx, int64_t team_reroz_id) = 0;
  // Whether such a note is kept for the cloud id.
  virtual Result<bool> IsEarlyDeletionNoted(const Context& ctx, int64_t team_reroz_id) = 0;
};

class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  Error Migrate() override;
  Result<std::optional<User>> GetUserByID(const Context& ctx, std::string_view id) override;
  Result<std::optional<User>> GetUserByRerozID(const Context& ctx, int64_t reroz_id) override;
  Result<std::vector<User>> GetUsersByIDs(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<std::vector<int64_t>> GetUserRerozIDsByUserIDs(const Context& ctx, const std::vector<std::string>& ids,
                                                        Rows rows) override;
  Result<std::vector<std::string>> GetUserIDsByRerozIDs(const Context& ctx, const std::vector<int64_t>& reroz_ids,
                                                        Rows rows) override;
  Result<std::vector<User>> GetUsersByTeamRerozID(const Context& ctx, int64_t team_reroz_id) override;
  Result<Team> GetTeamByID(const Context& ctx, std::string_view id) override;
  Result<std::optional<Team>> GetTeamByRerozID(const Context& ctx, int64_t reroz_id) override;
  Result<std::vector<Role>> GetUserRoles(const Context& ctx, std::string_view user_id) override;
  Result<std::vector<Role>> GetUserTeamRoles(const Context& ctx, std::string_view user_id,
                                             std::string_view team_id) override;
  Result<std::pair<std::string, bool>> CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                            std::string_view team_id) override;
  bool IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id) override;
  Error CreateUser(const Context& ctx, User& user, Team& team, bool is_admin, bool can_create_reports) override;
  Error DeleteUser(const Context& ctx, int64_t reroz_id) override;
  Error NoteEarlyDeletion(const Context& ctx, int64_t team_reroz_id) override;
  Result<bool> IsEarlyDeletionNoted(const Context& ctx, int64_t team_reroz_id) override;

 private:
  std::shared_ptr<db::Postgres> db_;
};

// The account service: the repository's results with not-found turned into the sentinel errors,
// and every failure wrapped with what was being done.
class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  // "create user: %w"
  Error CreateUser(const Context& ctx, User& user, Team& team, bool is_admin, bool can_create_reports);
  // "delete user: %w"
  Error DeleteUser(const Context& ctx, int64_t reroz_id);
  // A deletion that came before the account was ever made, so that the account is not made after
  // it. "note early deletion: %w"
  Error NoteEarlyDeletion(const Context& ctx, int64_t team_reroz_id);
  // "check early deletion: %w"
  Result<bool> IsEarlyDeletionNoted(const Context& ctx, int64_t team_reroz_id);
  // "failed to fetch user by id: %w"; none: ErrUserNotFound.
  Result<User> GetUserByID(const Context& ctx, std::string_view id);
  // "failed to fetch user by cloud id: %w"; none: ErrUserNotFound.
  Result<User> GetUserByRerozID(const Context& ctx, int64_t reroz_id);
  // "failed to fetch cloud id by team id: %w" (a missing team as the wrapped "record not found").
  Result<Team> GetTeamByID(const Context& ctx, std::string_view id);
  // "failed to fetch team by cloud id: %w"; none: ErrTeamNotFound.
  Result<Team> GetTeamByRerozID(const Context& ctx, int64_t reroz_id);
  // "failed to fetch users: %w"
  Result<std::vector<int64_t>> GetUserRerozIDsByUserIDs(const Context& ctx, const std::vector<std::string>& ids,
                                                        Rows rows = Rows::kAll);
  // "failed to fetch user IDs: %w"
  Result<std::vector<std::string>> GetUserIDsByRerozIDs(const Context& ctx, const std::vector<int64_t>& ids,
                                                        Rows rows = Rows::kAll);
  // The user's roles in every team. The user first ("failed to fetch user: %w", ErrUserNotFound),
  // then "failed to get user roles: %w".
  Result<std::vector<Role>> GetUserRoles(const Context& ctx, std::string_view user_id);
  // "failed to get user roles for team: %w" after the user check.
  Result<std::vector<Role>> GetUserTeamRoles(const Context& ctx, std::string_view user_id, std::string_view team_id);
  // "unable to check user reports creation permission, report creation failed: %w" after the user check.
  Result<std::pair<std::string, bool>> CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                            std::string_view team_id);
  bool IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id);
  // "failed to fetch users by IDs: %w"; one entry per live user found.
  Result<std::map<std::string, std::string>> GetUsersNames(const Context& ctx, const std::vector<std::string>& ids);
  // The first live member of the team with that cloud id, its first role and the role's team:
  // (user id, role id, team id). "failed to get users by team cloud: %w", ErrUserNotFound,
  // "failed to get user roles: %w", ErrRoleNotFound.
  Result<std::tuple<std::string, std::string, std::string>> GetUserRoleAndTeam(const Context& ctx,
                                                                                int64_t team_reroz_id);

 private:
  Result<User> UserFirst(const Context& ctx, std::string_view user_id);
  std::shared_ptr<Repository> repo_;
};

// What the token check and the other services need of the accounts, with "not found" as an
// empty answer instead of an error.
class AccountClient {
 public:
  explicit AccountClient(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  // The local user id; none: "" and no error. "get user by cloud id %d: %w".
  Result<std::string> GetUserByRerozID(const Context& ctx, int64_t reroz_id);
  // None: an empty optional. "get user by id %q: %w".
  Result<std::optional<User>> GetUserByID(const Context& ctx, std::string_view id);
  // "get team by id %q: %w" (a missing team is an error).
  Result<Team> GetTeamByID(const Context& ctx, std::string_view id);
  // (team id, team name); none: two empty texts. "get team by cloud id %d: %w".
  Result<std::pair<std::string, std::string>> GetTeamByRerozID(const Context& ctx, int64_t reroz_id);
  // "check report creation permission: %w"
  Result<std::pair<std::string, bool>> CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                            std::string_view team_id);
  bool IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id);
  // The ids of the user's roles in that team. "get user team roles: %w".
  Result<std::vector<std::string>> GetUserRoles(const Context& ctx, std::string_view user_id, std::string_view team_id);
  // "get users names: %w"
  Result<std::map<std::string, std::string>> GetUsersNames(const Context& ctx, const std::vector<std::string>& ids);
  // "get user cloud ids by user ids: %w"
  Result<std::vector<int64_t>> GetUserRerozIDsByUserIDs(const Context& ctx, const std::vector<std::string>& ids,
                                                        Rows rows = Rows::kAll);
  // "get user ids by cloud ids: %w"
  Result<std::vector<std::string>> GetUserIDsByRerozIDs(const Context& ctx, const std::vector<int64_t>& ids,
                                                        Rows rows = Rows::kAll);

 private:
  std::shared_ptr<Service> s_;
};

}  // namespace zc::data::backend::account
