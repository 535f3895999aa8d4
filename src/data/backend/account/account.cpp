/*
 * Keeps users, teams, roles and the links between them in Postgres and answers questions about
 * them through three layers. PostgresRepository runs the SQL, and most of its single-row lookups
 * report a missing row as an empty optional. Service adds context to errors and turns those empty
 * optionals into not-found errors; AccountClient turns some of these back into empty values for
 * its callers. Rows are deleted by setting deleted_at, so queries for live rows must filter on it,
 * and adding a link again revives the old row. Migrate has to run before the other calls, since it
 * creates the tables they use.
 */
#include "data/backend/account/account.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "data/backend/common/common.h"
#include "data/db/postgres.h"

namespace zc::data::backend::account {
namespace {

using common::IsUUID;
using common::Script;
using common::UUIDsOf;

// The order matters: dictionary_cache is added by one step and dropped by a later one, so swapping
// them would leave the column behind. The statements are guarded with IF EXISTS or IF NOT EXISTS,
// so a step that runs over a schema already changed does nothing.
const std::vector<db::Migration>& Migrations() {
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) {
         // The unique indexes on users, teams and roles cover live rows only: once the user with
         // cloud id 42 is marked deleted, a new user may take 42. Rows with a cloud id of 0 or
         // NULL, or an empty email, are outside them and may repeat. The primary keys of
         // users_teams and users_roles have no such condition, so a deleted link still occupies
         // its key, which is why the link inserts below need ON CONFLICT.
         return Script(db, R"sql(
CREATE EXTENSION IF NOT EXISTS "uuid-ossp";
CREATE TABLE IF NOT EXISTS users (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  name varchar(100) NOT NULL, password varchar(100), email text, reroz_id bigint);
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users (email)
  WHERE email IS NOT NULL AND email <> '' AND deleted_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uix_users_reroz_id ON users (reroz_id) WHERE reroz_id > 0 AND deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS teams (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  name varchar(255) NOT NULL, reroz_id bigint);
CREATE UNIQUE INDEX IF NOT EXISTS uix_teams_reroz_id ON teams (reroz_id) WHERE reroz_id > 0 AND deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS users_teams (
  user_id uuid, team_id uuid,
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  PRIMARY KEY (user_id, team_id));
CREATE TABLE IF NOT EXISTS roles (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  name varchar(100) NOT NULL, team_id uuid NOT NULL,
  can_create_reports boolean, can_create_presets boolean, is_admin boolean);
CREATE UNIQUE INDEX IF NOT EXISTS idx_role_team ON roles (name, team_id) WHERE deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS users_roles (
  user_id uuid, role_id uuid, team_id uuid,
  created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
  PRIMARY KEY (user_id, role_id, team_id));
)sql");
       }},
      {"add dictionary cache column",
       [](db::Postgres& db) {
         return Script(db, "ALTER TABLE users ADD COLUMN IF NOT EXISTS dictionary_cache boolean NOT NULL DEFAULT false");
       }},
      {"remove domainInitial", [](db::Postgres& db) { return Script(db, "DROP TABLE IF EXISTS shared_domains"); }},
      {"remove dictionary cache column",
       [](db::Postgres& db) { return Script(db, "ALTER TABLE users DROP COLUMN IF EXISTS dictionary_cache"); }},
      {"early team deletions",
       [](db::Postgres& db) {
         // The table stands apart from teams because it records cloud ids that have no team row;
         // the primary key allows one note per id.
         return Script(db,
                       "CREATE TABLE IF NOT EXISTS early_team_deletions (reroz_id bigint PRIMARY KEY, "
                       "created_at timestamptz NOT NULL DEFAULT now())");
       }},
  };
  return kList;
}

using UserRow = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                           std::optional<int64_t>>;
// The tuple's order must match the column list of kUserByID and kUserByReroz. NULL in password or
// email becomes an empty string and a NULL cloud id becomes 0, so the rest of the code sees 0 as
// "no cloud id".
User ToUser(UserRow&& r) {
  auto& [id, name, password, email, reroz] = r;
  return User{std::move(id), std::move(name), password.value_or(""), email.value_or(""), reroz.value_or(0)};
}
using TeamRow = std::tuple<std::string, std::string, std::optional<int64_t>>;
Team ToTeam(TeamRow&& r) {
  auto& [id, name, reroz] = r;
  return Team{std::move(id), std::move(name), reroz.value_or(0)};
}
using RoleRow = std::tuple<std::string, std::string, std::string, std::optional<bool>, std::optional<bool>>;
// A NULL right reads as not granted. The order of the rows is kept, which GetUserRoleAndTeam
// relies on when it takes the first role.
std::vector<Role> ToRoles(std::vector<RoleRow>&& rows) {
  std::vector<Role> out;
  out.reserve(rows.size());
  for (auto& [id, name, team, reports, admin] : rows) {
    out.push_back(Role{std::move(id), std::move(name), std::move(team), reports.value_or(false), admin.value_or(false)});
  }
  return out;
}

// The cast $1::uuid raises an error in Postgres on malformed text, so the methods check ids with
// IsUUID before they bind them here.
const pg::Statement kUserByID(
    "SELECT id::text, name, password, email, reroz_id FROM users WHERE id = $1::uuid AND deleted_at IS NULL LIMIT 1");
// For a positive cloud id the partial unique index leaves at most one live row, so LIMIT 1 does
// not choose between candidates.
const pg::Statement kUserByReroz(
    "SELECT id::text, name, password, email, reroz_id FROM users WHERE reroz_id = $1 AND deleted_at IS NULL LIMIT 1");
// Ids without a live row are simply absent from the result, and the rows come in no set order, so
// they cannot be matched to the input by position.
const pg::Statement kUsersByIDs(
    "SELECT id::text, name FROM users WHERE id = ANY($1::uuid[]) AND deleted_at IS NULL");
// This one and the next have no deleted_at filter, so they also find users already marked deleted.
// COALESCE is needed because the caller reads the column into a plain int64_t, which has no place
// for NULL.
const pg::Statement kRerozIDsByIDs("SELECT COALESCE(reroz_id, 0) FROM users WHERE id = ANY($1::uuid[])");
const pg::Statement kIDsByRerozIDs("SELECT id::text FROM users WHERE reroz_id = ANY($1)");
const pg::Statement kLiveRerozIDsByIDs(
    "SELECT COALESCE(reroz_id, 0) FROM users WHERE id = ANY($1::uuid[]) AND deleted_at IS NULL");
const pg::Statement kLiveIDsByRerozIDs("SELECT id::text FROM users WHERE reroz_id = ANY($1) AND deleted_at IS NULL");
// The user linked to the team first comes first, with the id to break ties; GetUserRoleAndTeam
// takes the front row, so changing the order changes its answer.
const pg::Statement kUsersByTeamReroz(
    "SELECT u.id::text, COALESCE(u.reroz_id, 0) FROM users u "
    "JOIN users_teams ut ON ut.user_id = u.id AND ut.deleted_at IS NULL "
    "JOIN teams t ON t.id = ut.team_id WHERE t.reroz_id = $1 AND u.deleted_at IS NULL ORDER BY ut.created_at, u.id");
const pg::Statement kTeamByID("SELECT id::text, name, reroz_id FROM teams WHERE id = $1::uuid AND deleted_at IS NULL LIMIT 1");
const pg::Statement kTeamByReroz(
    "SELECT id::text, name, reroz_id FROM teams WHERE reroz_id = $1 AND deleted_at IS NULL LIMIT 1");
// A link counts only when its team is also the role's team and both link and role are live. The
// role linked earliest comes first, which makes the front row a stable choice.
const pg::Statement kUserRoles(
    "SELECT r.id::text, r.name, r.team_id::text, r.can_create_reports, r.is_admin FROM roles r "
    "JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id AND ur.deleted_at IS NULL "
    "WHERE ur.user_id = $1::uuid AND r.deleted_at IS NULL ORDER BY ur.created_at, r.id");
// The same rules as kUserRoles, narrowed to links in one team.
const pg::Statement kUserTeamRoles(
    "SELECT r.id::text, r.name, r.team_id::text, r.can_create_reports, r.is_admin FROM roles r "
    "JOIN users_roles ur ON ur.role_id = r.id AND ur.team_id = r.team_id AND ur.deleted_at IS NULL "
    "WHERE ur.user_id = $1::uuid AND ur.team_id = $2::uuid AND r.deleted_at IS NULL ORDER BY ur.created_at, r.id");
const pg::Statement kCanCreateReports(
    "SELECT r.id::text, COALESCE(r.can_create_reports, false) FROM roles r "
    "JOIN users_roles ur ON ur.role_id = r.id WHERE ur.user_id = $1::uuid AND ur.team_id = $2::uuid LIMIT 1");
// A count without GROUP BY yields one row even when nothing matches, so Get has a row to read. A
// NULL is_admin does not satisfy the condition and is not counted.
const pg::Statement kIsAdmin(
    "SELECT count(*) FROM roles r JOIN users_roles ur ON ur.role_id = r.id "
    "WHERE r.team_id = $2::uuid AND ur.user_id = $1::uuid AND ur.team_id = $2::uuid AND r.is_admin");
// An empty $1 becomes NULL through NULLIF, and COALESCE then takes a fresh UUID; a given id is
// used as it stands. RETURNING hands back the id in either case, so the caller need not know which
// happened.
const pg::Statement kInsertUser(
    "INSERT INTO users (id, created_at, updated_at, name, password, email, reroz_id) "
    "VALUES (COALESCE(NULLIF($1, '')::uuid, uuid_generate_v4()), now(), now(), $2, $3, $4, $5) RETURNING id::text");
// Ids follow the same rule as for users. A second live team with the same positive cloud id breaks
// uix_teams_reroz_id and fails the insert.
const pg::Statement kInsertTeam(
    "INSERT INTO teams (id, created_at, updated_at, name, reroz_id) "
    "VALUES (COALESCE(NULLIF($1, '')::uuid, uuid_generate_v4()), now(), now(), $2, $3) RETURNING id::text");
// A link marked deleted earlier still holds the primary key, so the conflict branch clears
// deleted_at instead of failing. created_at stays as it was, so a revived link keeps its old place
// in kUsersByTeamReroz.
const pg::Statement kInsertUserTeam(
    "INSERT INTO users_teams (user_id, team_id, created_at, updated_at) VALUES ($1::uuid, $2::uuid, now(), now()) "
    "ON CONFLICT (user_id, team_id) DO UPDATE SET deleted_at = NULL, updated_at = now()");
// Fails when the team already has a live role of that name, because of idx_role_team.
const pg::Statement kInsertRole(
    "INSERT INTO roles (created_at, updated_at, name, team_id, can_create_reports, is_admin) "
    "VALUES (now(), now(), $1, $2::uuid, $3, $4) RETURNING id::text");
// Revives a deleted link in the same way as kInsertUserTeam, again with its old created_at.
const pg::Statement kInsertUserRole(
    "INSERT INTO users_roles (user_id, role_id, team_id, created_at, updated_at) "
    "VALUES ($1::uuid, $2::uuid, $3::uuid, now(), now()) "
    "ON CONFLICT (user_id, role_id, team_id) DO UPDATE SET deleted_at = NULL, updated_at = now()");
// The deleted_at IS NULL condition keeps the time of the first deletion; a repeated call matches
// no row and changes nothing. The other delete statements follow the same pattern.
const pg::Statement kDeleteUserRole(
    "UPDATE users_roles SET deleted_at = now() WHERE user_id = $1::uuid AND role_id = $2::uuid AND team_id = $3::uuid "
    "AND deleted_at IS NULL");
const pg::Statement kDeleteRole("UPDATE roles SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
const pg::Statement kDeleteUserTeam(
    "UPDATE users_teams SET deleted_at = now() WHERE user_id = $1::uuid AND team_id = $2::uuid AND deleted_at IS NULL");
const pg::Statement kDeleteUserRow("UPDATE users SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
// The row remains with its cloud id, and kNoteEarlyDeletion looks for exactly such rows, deleted
// ones included.
const pg::Statement kDeleteTeam("UPDATE teams SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL");
// Only for a cloud id that no team row, live or deleted, ever had: a team deleted here and made
// again later (a cloud user brought back) is not held off.
const pg::Statement kNoteEarlyDeletion(
    "INSERT INTO early_team_deletions (reroz_id) SELECT $1 WHERE NOT EXISTS (SELECT 1 FROM teams WHERE reroz_id = $1) "
    "ON CONFLICT (reroz_id) DO NOTHING");
// EXISTS gives one row holding true or false whether or not a note is there.
const pg::Statement kIsEarlyDeletionNoted("SELECT EXISTS (SELECT 1 FROM early_team_deletions WHERE reroz_id = $1)");

}  // namespace

// One shared instance, never deleted: AccountClient recognises it with Is, so return this object
// and not a new error with the same text.
const Error& ErrUserNotFound() {
  static const Error& e = *new Error(NewError("user not found"));
  return e;
}
const Error& ErrTeamNotFound() {
  static const Error& e = *new Error(NewError("user not found"));
  return e;
}
const Error& ErrRoleNotFound() {
  static const Error& e = *new Error(NewError("role not found"));
  return e;
}
// Used by the repository's GetTeamByID, which has no empty optional to return.
const Error& ErrRecordNotFound() {
  static const Error& e = *new Error(NewError("record not found"));
  return e;
}

Error PostgresRepository::Migrate() { return db_->Migrate("account_migrations", Migrations()); }

// Three outcomes: a failed query is an error, no live row is an empty optional, otherwise the
// user. Text that is not a UUID cannot name a row, so it gives the empty optional without a query
// rather than a cast error from Postgres.
Result<std::optional<User>> PostgresRepository::GetUserByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return std::optional<User>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<UserRow>(kUserByID, std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<User>();
  return std::optional<User>(ToUser(std::move(rows->front())));
}

Result<std::optional<User>> PostgresRepository::GetUserByRerozID(const Context& ctx, int64_t reroz_id) {
  // 0 stands for "no cloud id", and several rows may hold it, so looking it up could return an
  // unrelated user.
  if (reroz_id == 0) return std::optional<User>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<UserRow>(kUserByReroz, reroz_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<User>();
  return std::optional<User>(ToUser(std::move(rows->front())));
}

Result<std::vector<User>> PostgresRepository::GetUsersByIDs(const Context& ctx, const std::vector<std::string>& ids) {
  auto valid = UUIDsOf(ids);
  // With no usable id left the answer is known to be empty, and the query is saved.
  if (valid.empty()) return std::vector<User>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, std::string>>(kUsersByIDs, pg::In(valid));
  if (!rows) return Fail(rows.error());
  std::vector<User> out;
  // Only ID and Name are filled, as the query reads nothing else; do not take the other fields of
  // these users for stored values.
  for (auto& [id, name] : *rows) out.push_back(User{.ID = std::move(id), .Name = std::move(name)});
  return out;
}

Result<std::vector<int64_t>> PostgresRepository::GetUserRerozIDsByUserIDs(const Context& ctx,
                                                                          const std::vector<std::string>& ids,
                                                                          Rows which) {
  auto valid = UUIDsOf(ids);
  if (valid.empty()) return std::vector<int64_t>();
  // Rows::kLive leaves out deleted users; any other value of which includes them.
  const auto& query = which == Rows::kLive ? kLiveRerozIDsByIDs : kRerozIDsByIDs;
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<std::tuple<int64_t>>(query, pg::In(valid));
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  // A user without a cloud id contributes a 0 here, so callers must expect zeros in the list.
  for (auto& [v] : *rows) out.push_back(v);
  return out;
}

Result<std::vector<std::string>> PostgresRepository::GetUserIDsByRerozIDs(const Context& ctx,
                                                                          const std::vector<int64_t>& reroz_ids,
                                                                          Rows which) {
  // An empty input returns before the query. The ids are numbers, so they need no format check as
  // the UUIDs do.
  if (reroz_ids.empty()) return std::vector<std::string>();
  const auto& query = which == Rows::kLive ? kLiveIDsByRerozIDs : kIDsByRerozIDs;
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<std::tuple<std::string>>(query, pg::In(reroz_ids));
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (auto& [v] : *rows) out.push_back(std::move(v));
  return out;
}

Result<std::vector<User>> PostgresRepository::GetUsersByTeamRerozID(const Context& ctx, int64_t team_reroz_id) {
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, int64_t>>(kUsersByTeamReroz, team_reroz_id);
  if (!rows) return Fail(rows.error());
  std::vector<User> out;
  // Only ID and RerozID are set; name, password and email were not read.
  for (auto& [id, reroz] : *rows) out.push_back(User{.ID = std::move(id), .RerozID = reroz});
  return out;
}

// Unlike the other single-row lookups, a missing row is an error here: a malformed id and an id
// without a live team both give ErrRecordNotFound.
Result<Team> PostgresRepository::GetTeamByID(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return Fail(ErrRecordNotFound());
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<TeamRow>(kTeamByID, std::string(id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrRecordNotFound());
  return ToTeam(std::move(rows->front()));
}

Result<std::optional<Team>> PostgresRepository::GetTeamByRerozID(const Context& ctx, int64_t reroz_id) {
  // As with users, 0 means the team has no cloud id, and any number of teams may share it.
  if (reroz_id == 0) return std::optional<Team>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<TeamRow>(kTeamByReroz, reroz_id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Team>();
  return std::optional<Team>(ToTeam(std::move(rows->front())));
}

namespace {
// Takes the Runner instead of opening one, so that GetUserRoles can use it on a plain connection
// and DeleteUser inside its transaction, where it sees the changes already made there.
Result<std::vector<Role>> RolesOf(const pg::Runner& r, std::string_view user_id) {
  if (!IsUUID(user_id)) return std::vector<Role>();
  auto rows = r.Select<RoleRow>(kUserRoles, std::string(user_id));
  if (!rows) return Fail(rows.error());
  return ToRoles(std::move(*rows));
}
}  // namespace

Result<std::vector<Role>> PostgresRepository::GetUserRoles(const Context& ctx, std::string_view user_id) {
  return RolesOf(pg::Runner(*db_->GetConnection(), ctx), user_id);
}

Result<std::vector<Role>> PostgresRepository::GetUserTeamRoles(const Context& ctx, std::string_view user_id,
                                                               std::string_view team_id) {
  // Either id being malformed means no role can match, so the list is empty rather than an error.
  if (!IsUUID(user_id) || !IsUUID(team_id)) return std::vector<Role>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<RoleRow>(kUserTeamRoles, std::string(user_id), std::string(team_id));
  if (!rows) return Fail(rows.error());
  return ToRoles(std::move(*rows));
}

// Returns the id of the role found and whether it allows reports. An empty id with false means
// that no role was found, or that one of the ids was malformed; an id with false means that the
// role does not grant the right.
Result<std::pair<std::string, bool>> PostgresRepository::CanUserCreateReports(const Context& ctx,
                                                                              std::string_view user_id,
                                                                              std::string_view team_id) {
  if (!IsUUID(user_id) || !IsUUID(team_id)) return std::pair<std::string, bool>();
  auto rows = pg::Runner(*db_->GetConnection(), ctx)
                  .Select<std::tuple<std::string, bool>>(kCanCreateReports, std::string(user_id), std::string(team_id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::pair<std::string, bool>();
  auto& [id, can] = rows->front();
  return std::pair<std::string, bool>(std::move(id), can);
}

bool PostgresRepository::IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id) {
  if (!IsUUID(user_id) || !IsUUID(team_id)) return false;
  auto n = pg::Runner(*db_->GetConnection(), ctx)
               .Get<std::tuple<int64_t>>(kIsAdmin, std::string(user_id), std::string(team_id));
  // A failed query also reads as "not an admin": the bool leaves no way to report the error, so
  // the right is withheld.
  return n && std::get<0>(*n) > 0;
}

// Writes five rows in one transaction: user, team, the link between them, a role in the team and
// the link from user to role. Ids may be left empty to have them generated; on success user.ID and
// team.ID hold the ids stored.
Error PostgresRepository::CreateUser(const Context& ctx, User& user, Team& team, bool is_admin,
                                     bool can_create_reports) {
  // An empty id is allowed, as the insert then generates one; anything else must be a UUID.
  // Checking before the transaction gives a clear error in place of a failed cast.
  if (!user.ID.empty() && !IsUUID(user.ID)) return Errorf("user id {:?} is not a UUID", user.ID);
  if (!team.ID.empty() && !IsUUID(team.ID)) return Errorf("team id {:?} is not a UUID", team.ID);
  // The new ids are collected in locals, so a failure part way leaves the caller's user and team
  // untouched.
  std::string user_id, team_id;
  auto err = db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    auto u = r.Get<std::tuple<std::string>>(kInsertUser, user.ID, user.Name, user.Password, user.Email, user.RerozID);
    if (!u) return u.error();
    auto t = r.Get<std::tuple<std::string>>(kInsertTeam, team.ID, team.Name, team.RerozID);
    if (!t) return t.error();
    // The ids come from RETURNING and not from the arguments, which may be empty; the inserts
    // below need the real ones.
    user_id = std::get<0>(*u);
    team_id = std::get<0>(*t);
    if (auto n = r.Exec(kInsertUserTeam, user_id, team_id); !n) return n.error();
    auto role = r.Get<std::tuple<std::string>>(kInsertRole, std::string(kRoderUserRole), team_id, can_create_reports,
                                               is_admin);
    if (!role) return role.error();
    if (auto n = r.Exec(kInsertUserRole, user_id, std::get<0>(*role), team_id); !n) return n.error();
    return {};
  });
  if (err) return err;
  // Reached only after the transaction has succeeded, so the caller never receives the id of a row
  // that was not stored.
  user.ID = std::move(user_id);
  team.ID = std::move(team_id);
  return {};
}

// The cloud id names a team. Its live users are marked deleted along with their roles and links,
// then the team itself, in one transaction.
Error PostgresRepository::DeleteUser(const Context& ctx, int64_t reroz_id) {
  auto team = GetTeamByRerozID(ctx, reroz_id);
  if (!team) return team.error();
  // An unknown team, a cloud id of 0 and a team already deleted all end here, so a second call for
  // the same id returns ErrTeamNotFound and not success.
  if (!*team) return ErrTeamNotFound();
  auto users = GetUsersByTeamRerozID(ctx, reroz_id);
  if (!users) return users.error();
  const std::string team_id = (*team)->ID;
  return db_->RunTransaction(ctx, [&](pg::Executor& ex) -> Error {
    pg::Runner r(ex, ctx);
    for (const auto& u : *users) {
      auto roles = RolesOf(r, u.ID);
      if (!roles) return roles.error();
      for (const auto& role : *roles) {
        if (auto n = r.Exec(kDeleteUserRole, u.ID, role.ID, team_id); !n) return n.error();
        if (auto n = r.Exec(kDeleteRole, role.ID); !n) return n.error();
      }
      if (auto n = r.Exec(kDeleteUserTeam, u.ID, team_id); !n) return n.error();
      if (auto n = r.Exec(kDeleteUserRow, u.ID); !n) return n.error();
    }
    // A team without users skips the loop and is still marked deleted.
    if (auto n = r.Exec(kDeleteTeam, team_id); !n) return n.error();
    return {};
  });
}

Error PostgresRepository::NoteEarlyDeletion(const Context& ctx, int64_t team_reroz_id) {
  // Without a cloud id there is nothing to note, and this counts as success.
  if (team_reroz_id == 0) return {};
  auto n = pg::Runner(*db_->GetConnection(), ctx).Exec(kNoteEarlyDeletion, team_reroz_id);
  // The number of rows written is ignored: zero is normal when a team row with this id exists or
  // the note was already made.
  return n ? Error() : n.error();
}

Result<bool> PostgresRepository::IsEarlyDeletionNoted(const Context& ctx, int64_t team_reroz_id) {
  if (team_reroz_id == 0) return false;
  auto rows = pg::Runner(*db_->GetConnection(), ctx).Select<std::tuple<bool>>(kIsEarlyDeletionNoted, team_reroz_id);
  if (!rows) return Fail(rows.error());
  // The note is never removed by the code here, so once made, the answer for that id stays true.
  return !rows->empty() && std::get<0>(rows->front());
}

// ---- service ----

Error Service::CreateUser(const Context& ctx, User& user, Team& team, bool is_admin, bool can_create_reports) {
  if (auto err = repo_->CreateUser(ctx, user, team, is_admin, can_create_reports); err) {
    return Errorf("create user: {}", err);
  }
  return {};
}

Error Service::DeleteUser(const Context& ctx, int64_t reroz_id) {
  // The cause is wrapped, not replaced, so ErrTeamNotFound from the repository can still be
  // recognised with Is beneath the added text.
  if (auto err = repo_->DeleteUser(ctx, reroz_id); err) return Errorf("delete user: {}", err);
  return {};
}

Error Service::NoteEarlyDeletion(const Context& ctx, int64_t team_reroz_id) {
  if (auto err = repo_->NoteEarlyDeletion(ctx, team_reroz_id); err) return Errorf("note early deletion: {}", err);
  return {};
}

Result<bool> Service::IsEarlyDeletionNoted(const Context& ctx, int64_t team_reroz_id) {
  auto noted = repo_->IsEarlyDeletionNoted(ctx, team_reroz_id);
  if (!noted) return Fail(Errorf("check early deletion: {}", noted.error()));
  return *noted;
}

// Turns the repository's empty optional into ErrUserNotFound, returned without added context; a
// failed query gets a prefix instead. AccountClient relies on this difference to separate "no such
// user" from a failure.
Result<User> Service::GetUserByID(const Context& ctx, std::string_view id) {
  auto u = repo_->GetUserByID(ctx, id);
  if (!u) return Fail(Errorf("failed to fetch user by id: {}", u.error()));
  if (!*u) return Fail(ErrUserNotFound());
  return **u;
}

Result<User> Service::GetUserByRerozID(const Context& ctx, int64_t reroz_id) {
  auto u = repo_->GetUserByRerozID(ctx, reroz_id);
  if (!u) return Fail(Errorf("failed to fetch user by cloud id: {}", u.error()));
  if (!*u) return Fail(ErrUserNotFound());
  return **u;
}

Result<Team> Service::GetTeamByID(const Context& ctx, std::string_view id) {
  auto t = repo_->GetTeamByID(ctx, id);
  // A missing team arrives here as ErrRecordNotFound, already an error, and is wrapped like a
  // failed query; ErrTeamNotFound comes only from the lookup by cloud id.
  if (!t) return Fail(Errorf("failed to fetch cloud id by team id: {}", t.error()));
  return *t;
}

Result<Team> Service::GetTeamByRerozID(const Context& ctx, int64_t reroz_id) {
  auto t = repo_->GetTeamByRerozID(ctx, reroz_id);
  if (!t) return Fail(Errorf("failed to fetch team by cloud id: {}", t.error()));
  // Here the repository does report a missing team as an empty optional, which becomes
  // ErrTeamNotFound for AccountClient to recognise.
  if (!*t) return Fail(ErrTeamNotFound());
  return **t;
}

Result<std::vector<int64_t>> Service::GetUserRerozIDsByUserIDs(const Context& ctx,
                                                               const std::vector<std::string>& ids, Rows rows) {
  auto v = repo_->GetUserRerozIDsByUserIDs(ctx, ids, rows);
  if (!v) return Fail(Errorf("failed to fetch users: {}", v.error()));
  return *v;
}

Result<std::vector<std::string>> Service::GetUserIDsByRerozIDs(const Context& ctx, const std::vector<int64_t>& ids,
                                                               Rows rows) {
  auto v = repo_->GetUserIDsByRerozIDs(ctx, ids, rows);
  if (!v) return Fail(Errorf("failed to fetch user IDs: {}", v.error()));
  return *v;
}

// Run before the role queries, which would give an empty result for an unknown user: with it the
// caller gets ErrUserNotFound and can tell "no such user" from "no roles". The price is one more
// query per call.
Result<User> Service::UserFirst(const Context& ctx, std::string_view user_id) {
  auto u = repo_->GetUserByID(ctx, user_id);
  if (!u) return Fail(Errorf("failed to fetch user: {}", u.error()));
  if (!*u) return Fail(ErrUserNotFound());
  return **u;
}

Result<std::vector<Role>> Service::GetUserRoles(const Context& ctx, std::string_view user_id) {
  auto u = UserFirst(ctx, user_id);
  if (!u) return Fail(u.error());
  auto roles = repo_->GetUserRoles(ctx, u->ID);
  if (!roles) return Fail(Errorf("failed to get user roles: {}", roles.error()));
  return *roles;
}

Result<std::vector<Role>> Service::GetUserTeamRoles(const Context& ctx, std::string_view user_id,
                                                    std::string_view team_id) {
  auto u = UserFirst(ctx, user_id);
  if (!u) return Fail(u.error());
  // The user is known to exist here, but the team is not checked: an unknown or malformed team id
  // gives an empty list.
  auto roles = repo_->GetUserTeamRoles(ctx, u->ID, team_id);
  if (!roles) return Fail(Errorf("failed to get user roles for team: {}", roles.error()));
  return *roles;
}

Result<std::pair<std::string, bool>> Service::CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                                   std::string_view team_id) {
  auto u = UserFirst(ctx, user_id);
  if (!u) return Fail(u.error());
  // An existing user without a role in the team gets an empty role id and false, not an error.
  auto v = repo_->CanUserCreateReports(ctx, u->ID, team_id);
  if (!v) return Fail(Errorf("unable to check user reports creation permission, report creation failed: {}", v.error()));
  return *v;
}

// Skips the UserFirst check, since an unknown user has no admin role and comes out as false
// anyway.
bool Service::IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id) {
  return repo_->IsUserAdminAtTeam(ctx, user_id, team_id);
}

Result<std::map<std::string, std::string>> Service::GetUsersNames(const Context& ctx,
                                                                  const std::vector<std::string>& ids) {
  auto users = repo_->GetUsersByIDs(ctx, ids);
  if (!users) return Fail(Errorf("failed to fetch users by IDs: {}", users.error()));
  std::map<std::string, std::string> out;
  // The key is the id as Postgres prints it, in lower case, which may differ from the spelling the
  // caller passed. Ids without a live user have no entry, so look names up with find rather than
  // assume one per id.
  for (auto& u : *users) out[u.ID] = u.Name;
  return out;
}

// Returns user id, role id and the role's team id. Of several users the one linked to the team
// first is taken, and of that user's roles the one linked first, as the ORDER BY clauses of the
// two queries decide. No user and no role are separate errors.
Result<std::tuple<std::string, std::string, std::string>> Service::GetUserRoleAndTeam(const Context& ctx,
                                                                                     int64_t team_reroz_id) {
  auto users = repo_->GetUsersByTeamRerozID(ctx, team_reroz_id);
  if (!users) return Fail(Errorf("failed to get users by team cloud: {}", users.error()));
  if (users->empty()) return Fail(ErrUserNotFound());
  const auto& u = users->front();
  auto roles = repo_->GetUserRoles(ctx, u.ID);
  if (!roles) return Fail(Errorf("failed to get user roles: {}", roles.error()));
  if (roles->empty()) return Fail(ErrRoleNotFound());
  return std::tuple<std::string, std::string, std::string>(u.ID, roles->front().ID, roles->front().TeamID);
}

// ---- client ----

Result<std::string> AccountClient::GetUserByRerozID(const Context& ctx, int64_t reroz_id) {
  auto u = s_->GetUserByRerozID(ctx, reroz_id);
  if (u) return u->ID;
  // An unknown user is a normal answer here: an empty id with no error. Callers must test for the
  // empty string; other failures stay errors.
  if (Is(u.error(), ErrUserNotFound())) return std::string();
  return Fail(Errorf("get user by cloud id {}: {}", reroz_id, u.error()));
}

Result<std::optional<User>> AccountClient::GetUserByID(const Context& ctx, std::string_view id) {
  auto u = s_->GetUserByID(ctx, id);
  if (u) return std::optional<User>(*u);
  // Undoes the service's conversion: not found becomes an empty optional again, while a failed
  // query is passed on with the id in its text.
  if (Is(u.error(), ErrUserNotFound())) return std::optional<User>();
  return Fail(Errorf("get user by id {:?}: {}", std::string(id), u.error()));
}

// A missing team remains an error here, unlike in GetTeamByRerozID below, which answers with empty
// strings.
Result<Team> AccountClient::GetTeamByID(const Context& ctx, std::string_view id) {
  auto t = s_->GetTeamByID(ctx, id);
  if (!t) return Fail(Errorf("get team by id {:?}: {}", std::string(id), t.error()));
  return *t;
}

// Returns the team's id and name. Both are empty when no live team has the cloud id, so test the
// id and not only the error.
Result<std::pair<std::string, std::string>> AccountClient::GetTeamByRerozID(const Context& ctx, int64_t reroz_id) {
  auto t = s_->GetTeamByRerozID(ctx, reroz_id);
  if (t) return std::pair<std::string, std::string>(t->ID, t->Name);
  if (Is(t.error(), ErrTeamNotFound())) return std::pair<std::string, std::string>();
  return Fail(Errorf("get team by cloud id {}: {}", reroz_id, t.error()));
}

Result<std::pair<std::string, bool>> AccountClient::CanUserCreateReports(const Context& ctx, std::string_view user_id,
                                                                         std::string_view team_id) {
  auto v = s_->CanUserCreateReports(ctx, user_id, team_id);
  if (!v) return Fail(Errorf("check report creation permission: {}", v.error()));
  return *v;
}

bool AccountClient::IsUserAdminAtTeam(const Context& ctx, std::string_view user_id, std::string_view team_id) {
  return s_->IsUserAdminAtTeam(ctx, user_id, team_id);
}

// Returns role ids only, the earliest linked first. An unknown user is an error that wraps
// ErrUserNotFound, whereas a known user without roles in the team gives an empty list.
Result<std::vector<std::string>> AccountClient::GetUserRoles(const Context& ctx, std::string_view user_id,
                                                             std::string_view team_id) {
  auto roles = s_->GetUserTeamRoles(ctx, user_id, team_id);
  if (!roles) return Fail(Errorf("get user team roles: {}", roles.error()));
  std::vector<std::string> out;
  for (auto& r : *roles) out.push_back(r.ID);
  return out;
}

Result<std::map<std::string, std::string>> AccountClient::GetUsersNames(const Context& ctx,
                                                                        const std::vector<std::string>& ids) {
  auto v = s_->GetUsersNames(ctx, ids);
  if (!v) return Fail(Errorf("get users names: {}", v.error()));
  return *v;
}

// The result may be shorter than ids and in another order, and holds 0 for users without a cloud
// id, so it cannot be paired with the input by index.
Result<std::vector<int64_t>> AccountClient::GetUserRerozIDsByUserIDs(const Context& ctx,
                                                                     const std::vector<std::string>& ids, Rows rows) {
  auto v = s_->GetUserRerozIDsByUserIDs(ctx, ids, rows);
  if (!v) return Fail(Errorf("get user cloud ids by user ids: {}", v.error()));
  return *v;
}

// Cloud ids without a matching user are left out without an error; rows decides whether deleted
// users count as a match.
Result<std::vector<std::string>> AccountClient::GetUserIDsByRerozIDs(const Context& ctx,
                                                                     const std::vector<int64_t>& ids, Rows rows) {
  auto v = s_->GetUserIDsByRerozIDs(ctx, ids, rows);
  if (!v) return Fail(Errorf("get user ids by cloud ids: {}", v.error()));
  return *v;
}

}  // namespace zc::data::backend::account
