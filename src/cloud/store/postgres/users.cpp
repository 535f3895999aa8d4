// The users table: single-user lookups, existence checks and creation. A live user has
// history_time NULL. Whole rows are read through the column list of the user record.
#include <algorithm>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/user_store.h"
#include "common/pg/failed_statement.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// Users written in one statement, prepared once per connection. PostgreSQL plans the first runs
// of a prepared statement with their values, which for a statement of hundreds of rows of forty
// columns costs more than the writing; 100 rows keep that small (a directory import writes its
// users 500 at a time: five of these), and a shorter rest is parsed and planned anew.
constexpr size_t kUserBatch = 100;

const std::string kUsers = "SELECT " + UserColumns() + " FROM users ";

// Logins are matched without regard to case; of two live ones that differ in case alone (a
// directory may hold both), the one written as asked, else the oldest.
const pg::Statement kGetUserByEmail(kUsers +
                                    "WHERE lower(email) = lower($1) AND history_time IS NULL ORDER BY email = $1 DESC, id "
                                    "LIMIT 1");
const pg::Statement kGetUserByLdapLoginAndSourceId(
    kUsers + "WHERE lower(ldap_login) = lower($1) AND ldap_source_id = $2 AND history_time IS NULL");
const pg::Statement kGetUserByVk(kUsers + "WHERE vk_id = $1 AND history_time IS NULL");
const pg::Statement kGetUserByFbID(kUsers + "WHERE fb_id = $1 AND history_time IS NULL");
const pg::Statement kGetUserByGoogleID(kUsers + "WHERE google_id = $1 AND history_time IS NULL");
const pg::Statement kGetUserByApple(kUsers + "WHERE apple_id = $1 AND history_time IS NULL");
const pg::Statement kGetUserByOktaID(kUsers + "WHERE okta_id = $1 AND history_time IS NULL");
const pg::Statement kGetUserByReveDUID(kUsers + "WHERE radu_vo_id = $1 AND history_time IS NULL");
const pg::Statement kGetUserByIDs(kUsers + "WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetUserByLocalUserInfo(kUsers + "WHERE local_user_info = lower($1) AND history_time IS NULL");

}  // namespace

const pg::Statement sql::kGetUserByID(kUsers + "WHERE id = $1 AND history_time IS NULL");

namespace {

// The user of the identity when a policy in force at $3 whose role node is live reaches the
// user's node and the domain's node (one node each is expected).
const pg::Statement kGetUserByLocalUserInfoAndDomain(
    "SELECT " + UserColumns("u") +
    " FROM users u WHERE u.local_user_info = lower($1) AND u.history_time IS NULL "
    "AND EXISTS (SELECT 1 FROM policies p JOIN role_nodes rn ON rn.id = p.tree_roles_id "
    "WHERE rn.history_time IS NULL AND p.from_time <= $3 AND (p.to_time IS NULL OR p.to_time > $3) "
    "AND p.user_node_path @> (SELECT un.path FROM user_nodes un WHERE un.user_id = u.id) "
    "AND p.domain_node_path @> (SELECT dn.path FROM domain_nodes dn WHERE dn.domain_id = $2))");
const pg::Statement kIsUserExistByEmail(
    "SELECT EXISTS (SELECT 1 FROM users WHERE lower(email) = lower($1) AND history_time IS NULL)");
const pg::Statement kIsPhoneNumberExist(
    "SELECT EXISTS (SELECT 1 FROM users WHERE phone_number = $1 AND history_time IS NULL)");
const pg::Statement kCheckIfExistUsers("SELECT EXISTS (SELECT 1 FROM users)");
const pg::Statement kCheckIfExistUsersByID("SELECT EXISTS (SELECT 1 FROM users WHERE id = ANY($1))");
const pg::Statement kCountLiveUsersByID("SELECT count(*) FROM users WHERE id = ANY($1) AND history_time IS NULL");

// The columns a new user is written with; the others take the table's defaults.
const std::vector<std::string_view> kInsertedUserColumns{
    "name",          "surname",      "middle_name",        "create_time",     "password",
    "email",         "phone_number", "salt",               "vk_id",           "fb_id",
    "google_id",     "okta_id",      "apple_id",           "radu_vo_id",      "zn_password",
    "zn_password_hash", "zn_change_time", "last_activity_time", "old_passwords", "locale",
    "user_specified_password", "local_user_info", "is_blocked", "indices_limit", "two_factor_auth",
    "brevik_sub",    "time_zone",    "ldap_login",         "ldap_source_id",  "ldap_dn",
    "use_ldap_auth", "inactive_logout_ttl_min", "comments"};
const pg::Insert<model::User> kInsertUser("users", kInsertedUserColumns, {"id", "indices_limit", "time_zone"});
const pg::Insert<model::User> kInsertUsers("users", kInsertedUserColumns,
                                           {"id", "email", "indices_limit", "time_zone"}, kUserBatch);

// Links of users written by this transaction to a live group. They are live and the foreign key
// checks that they exist, so they are not read again: a join with users, whose statistics a
// directory's first import leaves far behind, was planned as a scan of every live user per
// statement.
const pg::Statement kAddCreatedUsersToGroup(
    "INSERT INTO users_user_groups (user_id, user_group_id) SELECT l.id, g.id FROM unnest($1::bigint[]) AS l(id), "
    "user_groups g WHERE g.id = $2 AND g.history_time IS NULL ON CONFLICT (user_id, user_group_id) DO NOTHING");

// The chosen columns: all, or the id and the first chosen of e-mail, name, surname, LDAP login.
std::string ChosenColumns(const model::GetUserFields& f) {
  if (f.All) return UserColumns();
  if (f.Email) return "id,email";
  if (f.Name) return "id,name";
  if (f.Surname) return "id,surname";
  if (f.LdapLogin) return "id,ldap_login";
  return "id";
}

}  // namespace

Result<model::User> UserPQStore::GetUserByID(model::DBContext& ctx, int64_t id) {
  return getOne<model::User>(ctx, sql::kGetUserByID, id);
}

Result<UserReadAhead> UserPQStore::GetUserByIDReadingAhead(model::DBContext& ctx, int64_t id, const AheadRead& ahead) {
  UserReadAhead out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    pg::Pipeline p(r);
    p.Add(sql::kGetUserByID, id);
    ahead.Queue(p);
    auto sets = p.Run();
    if (!sets) return sets.error();
    if (auto e = pg::ScanFirst(sets->front(), out.User); e) return e;
    // Answers that are not those of its statements are left for the handler to read again.
    if (sets->size() == 1 + ahead.Statements()) {
      out.Answers.emplace(std::make_move_iterator(sets->begin() + 1), std::make_move_iterator(sets->end()));
    }
    return Error();
  });
  if (!err) return out;
  // A read ahead that failed is the handler's to meet, as it reads for itself; the user's row
  // goes alone, as GetUserByID reads it.
  if (pg::FailedStatementIndex(err).value_or(0) > 0) {
    auto user = GetUserByID(ctx, id);
    if (!user) return Fail(user.error());
    return UserReadAhead{.User = std::move(*user)};
  }
  return Fail(pg::WithoutStatementIndex(err));
}

Result<model::User> UserPQStore::GetUserByEmail(model::DBContext& ctx, const std::string& email) {
  return getOne<model::User>(ctx, kGetUserByEmail, email);
}

Result<model::User> UserPQStore::GetUserByLdapLoginAndSourceId(model::DBContext& ctx, const std::string& login,
                                                               int64_t sourceID) {
  return getOne<model::User>(ctx, kGetUserByLdapLoginAndSourceId, login, sourceID);
}

Result<model::User> UserPQStore::GetUserByVk(model::DBContext& ctx, const std::string& id) {
  return getOne<model::User>(ctx, kGetUserByVk, id);
}

Result<model::User> UserPQStore::GetUserByFbID(model::DBContext& ctx, const std::string& id) {
  return getOne<model::User>(ctx, kGetUserByFbID, id);
}

Result<model::User> UserPQStore::GetUserByGoogleID(model::DBContext& ctx, const std::string& id) {
  return getOne<model::User>(ctx, kGetUserByGoogleID, id);
}

Result<model::User> UserPQStore::GetUserByApple(model::DBContext& ctx, const std::string& id) {
  return getOne<model::User>(ctx, kGetUserByApple, id);
}

Result<model::User> UserPQStore::GetUserByOktaID(model::DBContext& ctx, const std::string& id) {
  return getOne<model::User>(ctx, kGetUserByOktaID, id);
}

Result<model::User> UserPQStore::GetUserByReveDUID(model::DBContext& ctx, const std::string& id) {
  return getOne<model::User>(ctx, kGetUserByReveDUID, id);
}

Result<std::vector<model::User>> UserPQStore::GetUserByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return selectAll<model::User>(ctx, kGetUserByIDs, pg::In(ids));
}

Result<model::User> UserPQStore::GetUserByIDCustomResp(model::DBContext& ctx, int64_t id,
                                                       const model::GetUserFields& fields) {
  return getOne<model::User>(
      ctx, pg::Statement::Dynamic("SELECT " + ChosenColumns(fields) + " FROM users WHERE id = $1 AND history_time IS NULL"),
      id);
}

Result<model::User> UserPQStore::GetUserByEmailCustomResp(model::DBContext& ctx, const std::string& email,
                                                          const model::GetUserFields& fields) {
  return getOne<model::User>(ctx,
                             pg::Statement::Dynamic("SELECT " + ChosenColumns(fields) +
                                                    " FROM users WHERE lower(email) = lower($1) AND history_time IS NULL "
                                                    "ORDER BY email = $1 DESC, id LIMIT 1"),
                             email);
}

Result<std::optional<model::User>> UserPQStore::GetUserByLocalUserInfo(model::DBContext& ctx,
                                                                       const std::string& info) {
  auto user = getOne<model::User>(ctx, kGetUserByLocalUserInfo, info);
  if (!user && user.error() == ErrEntryNotFound()) return std::optional<model::User>();
  if (!user) return Fail(user.error());
  return std::optional<model::User>(std::move(*user));
}

Result<model::User> UserPQStore::GetUserByLocalUserInfoAndDomain(model::DBContext& ctx, const std::string& info,
                                                                 const model::Domain& domain) {
  return getOne<model::User>(ctx, kGetUserByLocalUserInfoAndDomain, info, domain.ID, HostNow());
}

Result<bool> UserPQStore::IsUserExistByEmail(model::DBContext& ctx, const std::string& email) {
  return getOne<bool>(ctx, kIsUserExistByEmail, email);
}

Result<bool> UserPQStore::IsPhoneNumberExist(model::DBContext& ctx, const std::string& phone) {
  return getOne<bool>(ctx, kIsPhoneNumberExist, phone);
}

Result<bool> UserPQStore::CheckIfExistUsers(model::DBContext& ctx) { return getOne<bool>(ctx, kCheckIfExistUsers); }

Result<bool> UserPQStore::CheckIfExistUsersByID(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return getOne<bool>(ctx, kCheckIfExistUsersByID, pg::In(ids));
}

Result<bool> UserPQStore::CheckIfExistAllUsersByID(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  auto n = getOne<int64_t>(ctx, kCountLiveUsersByID, pg::In(ids));
  if (!n) return Fail(n.error());
  return *n == static_cast<int64_t>(ids.size());
}

Error UserPQStore::InsertUser(model::DBContext& ctx, model::User& user) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertUser.One(r, user); });
}

Error UserPQStore::InsertUsers(model::DBContext& ctx, std::span<model::User> users, size_t first) {
  for (size_t start = 0; start < users.size(); start += kUserBatch) {
    const size_t end = std::min(users.size(), start + kUserBatch);
    auto err = doWithConn(ctx, [&](const pg::Runner& r) { return kInsertUsers.Many(r, users.subspan(start, end - start)); });
    if (err) return Errorf("failed to insert users batch [{}:{}]: {}", first + start, first + end, err);
  }
  return Error();
}

Error UserPQStore::AddCreatedUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs,
                                          int64_t groupID) {
  return exec(ctx, kAddCreatedUsersToGroup, pg::In(userIDs), groupID);
}

}  // namespace zc::store
