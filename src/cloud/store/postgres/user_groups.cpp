// User groups and their members. A group is live while its history_time is NULL; memberships
// have no state of their own. The deletion time is the process clock.
#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/store/postgres/rights_listener.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

// The strictest limit among the live groups; NULL when none sets one.
const pg::Statement sql::kGetUserMaxInactiveLogoutTTLMin(
    "SELECT min(g.max_inactive_logout_ttl_min) FROM users_user_groups uug "
    "JOIN user_groups g ON g.id = uug.user_group_id AND g.history_time IS NULL WHERE uug.user_id = $1");
using sql::kGetUserMaxInactiveLogoutTTLMin;

namespace {

// The deletion time is not among the columns written, so a HistoryTime set in the record is not
// stored. The type is written here and left out of kUpdateUserGroup.
const pg::Insert<model::UserGroup> kInsertUserGroup("user_groups",
                                                    {"name", "is_default", "global_role_id", "session_count_mobile",
                                                     "session_count_web", "session_count_desktop", "type",
                                                     "is_support", "max_inactive_logout_ttl_min"},
                                                    {"id"});
// Every column but type, the deletion time included, live or not.
const pg::Statement kUpdateUserGroup(
    "UPDATE user_groups SET id = $1, name = $2, is_default = $3, is_support = $4, global_role_id = $5, "
    "session_count_mobile = $6, session_count_web = $7, session_count_desktop = $8, "
    "max_inactive_logout_ttl_min = $9, history_time = $10 WHERE id = $1");
// The order is that of the parameters $1 to $10 in kUpdateUserGroup, as RecordArgs builds the
// arguments from this list: history_time stands tenth and so becomes $10. A column added to one
// must be added at the same place in the other, or values land in the wrong columns. The id comes
// first because $1 is also the key in the WHERE clause.
const std::vector<std::string_view> kUpdatedGroupColumns{
    "id", "name", "is_default", "is_support", "global_role_id", "session_count_mobile", "session_count_web",
    "session_count_desktop", "max_inactive_logout_ttl_min", "history_time"};
// The group's row is held first and read as it stands once held: a deletion that commits while the
// role's write waits leaves nothing to write, and the role the group had is the one it really had.
const pg::Statement kHoldLiveUserGroupRole(
    "SELECT global_role_id FROM user_groups WHERE id = $1 AND history_time IS NULL FOR UPDATE");
// Run after kHoldLiveUserGroupRole in the same transaction, so the row it found live is still live
// here.
const pg::Statement kSetUserGroupGlobalRole(
    "UPDATE user_groups SET global_role_id = $2 WHERE id = $1 AND history_time IS NULL");
// This and the two statements below go by id alone and so reach deleted groups too.
const pg::Statement kUnsetDefaultGroupByID("UPDATE user_groups SET is_default = false WHERE id = $1");
const pg::Statement kRenameUserGroup("UPDATE user_groups SET name = $2 WHERE id = $1");
// Sets the flag on one group and clears it on no other. To keep a single default, the caller has
// to clear the former one in the same transaction.
const pg::Statement kSetDefaultGroupByID("UPDATE user_groups SET is_default = true WHERE id = $1");
// Deleted groups keep their flag. That does no harm to the lookups of the default group, which all
// ask for a NULL history_time as well.
const pg::Statement kDropForAllDefaultGroup("UPDATE user_groups SET is_default = false WHERE history_time IS NULL");
// The row stays and so do its links in users_user_groups, which is why the members can still be
// listed afterwards. A second deletion replaces the time of the first.
const pg::Statement kDeleteUserGroup("UPDATE user_groups SET history_time = $2 WHERE id = $1");
const pg::Statement kGetUserGroupByID("SELECT * FROM user_groups WHERE id = $1 AND history_time IS NULL");
const pg::Statement kGetUserGroupByName("SELECT * FROM user_groups WHERE name = $1 AND history_time IS NULL");
const pg::Statement kGetUserGroupsByIDs("SELECT * FROM user_groups WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetUserGroupsByGlobalRoleID(
    "SELECT * FROM user_groups WHERE global_role_id = $1 AND history_time IS NULL");
// The counterpart for live groups is SetUserGroupGlobalRole; this one leaves them alone, so after
// it the old role may still be named by live groups but by no deleted one.
const pg::Statement kMoveDeletedUserGroupsToGlobalRole(
    "UPDATE user_groups SET global_role_id = $2 WHERE global_role_id = $1 AND history_time IS NOT NULL");
// The deletion time is left out of the columns, as the filter makes it NULL for each row returned.
const pg::Statement kListActiveUserGroups(
    "SELECT id, name, is_default, is_support, type, global_role_id, session_count_mobile, session_count_web, "
    "session_count_desktop, max_inactive_logout_ttl_min FROM user_groups WHERE history_time IS NULL");
// Groups whose role is not deprecated (a NULL flag is), has a rank and ranks at most $1.
const pg::Statement kListAvailableUserGroupsByRoleRank(
    "SELECT ug.* FROM user_groups ug JOIN global_roles gr ON gr.id = ug.global_role_id "
    "WHERE ug.history_time IS NULL AND gr.deprecated IS FALSE AND gr.rank <> 0 AND gr.rank <= $1");
const pg::Statement kGetDefaultGroup("SELECT * FROM user_groups WHERE is_default AND history_time IS NULL LIMIT 1");
// The live default groups (one, unless the data holds more), their rows held until the
// transaction ends.
const pg::Statement kHoldDefaultGroups(
    "SELECT * FROM user_groups WHERE is_default AND history_time IS NULL ORDER BY id FOR UPDATE");
const pg::Statement kGetSupportGroup("SELECT * FROM user_groups WHERE is_support AND history_time IS NULL LIMIT 1");
// EXISTS yields one row whatever the table holds, so an unknown or deleted group reads as false
// and not as a missing entry. The other EXISTS statements here work alike.
const pg::Statement kIsSupportGroup(
    "SELECT EXISTS (SELECT 1 FROM user_groups WHERE id = $1 AND is_support AND history_time IS NULL)");
const pg::Statement kCheckIfUserGroupWithNameExist(
    "SELECT EXISTS (SELECT 1 FROM user_groups WHERE name = $1 AND history_time IS NULL)");
const pg::Statement kCheckIfUserGroupWithIdExist(
    "SELECT EXISTS (SELECT 1 FROM user_groups WHERE id = $1 AND history_time IS NULL)");
// True for exactly one live default group: none gives false, and so do two. The aggregate returns
// its row even when nothing matches.
const pg::Statement kCountDefaultGroups(
    "SELECT count(*) = 1 FROM user_groups WHERE is_default AND history_time IS NULL");
// Deleted groups count as well, so this is false only while the table has no rows.
const pg::Statement kIsExistsUserGroups("SELECT EXISTS (SELECT 1 FROM user_groups)");

// Links of live users to a live group; a link that exists is kept. The group's row is held until
// the link commits: a deletion of the group under way (which holds the row from its start) is
// waited for and then adds nothing, and one that starts later finds the link among the members
// it moves.
const pg::Statement kAddUsersToGroup(
    "INSERT INTO users_user_groups (user_id, user_group_id) SELECT u.id, g.id FROM users u, user_groups g "
    "WHERE u.id = ANY($1) AND u.history_time IS NULL AND g.id = $2 AND g.history_time IS NULL FOR SHARE OF g "
    "ON CONFLICT (user_id, user_group_id) DO NOTHING");
// The mirror of kAddUsersToGroup, with one user and many groups. For user 7 and groups {1, 2}, of
// which 2 is deleted, just the link (7, 1) is added; for a deleted user nothing is.
const pg::Statement kAddUserToGroups(
    "INSERT INTO users_user_groups (user_id, user_group_id) SELECT u.id, g.id FROM users u, user_groups g "
    "WHERE u.id = $1 AND u.history_time IS NULL AND g.id = ANY($2) AND g.history_time IS NULL FOR SHARE OF g "
    "ON CONFLICT (user_id, user_group_id) DO NOTHING");
// Differs from the two above in that the user is not looked up, and that there is no ON CONFLICT:
// the pair of user and group is unique, so a link that already exists makes the whole statement
// fail. The caller has to end such links first. Links to groups outside the list are kept.
const pg::Statement kSetUserGroupsByUser(
    "INSERT INTO users_user_groups (user_id, user_group_id) SELECT $1, g.id FROM user_groups g "
    "WHERE g.id = ANY($2) AND g.history_time IS NULL FOR SHARE OF g");
// The state of the group is not tested, so a deleted one is locked too. FOR UPDATE conflicts with
// the FOR SHARE of the statements that add links: while this lock is held, they wait.
const pg::Statement kLockUserGroup("SELECT id FROM user_groups WHERE id = $1 FOR UPDATE");
// In the order of their ids, so that two callers locking the same groups never wait on each other.
const pg::Statement kLockUserGroups("SELECT id FROM user_groups WHERE id = ANY($1) ORDER BY id FOR UPDATE");
// The memberships that end or move name their users: their global rights may narrow.
const pg::Statement kDeleteUsersFromGroup(
    "DELETE FROM users_user_groups WHERE user_id = ANY($1) AND user_group_id = $2 RETURNING user_id");
// A user comes back once for each link removed: taking user 7 out of groups 3 and 5 returns 7
// twice. Groups the user was not in add nothing to the result.
const pg::Statement kDeleteUserFromGroups(
    "DELETE FROM users_user_groups WHERE user_id = $1 AND user_group_id = ANY($2) RETURNING user_id");
const pg::Statement kDeleteUserFromAllGroups("DELETE FROM users_user_groups WHERE user_id = $1 RETURNING user_id");
const pg::Statement kDeleteUsersFromAllGroups(
    "DELETE FROM users_user_groups WHERE user_id = ANY($1) RETURNING user_id");
// Changes the link in place, so a user is not without a group in between. None of the users may be
// in group $3 already, as the pair of user and group is unique and a clash fails the whole
// statement. Users who are not in group $2 are neither changed nor returned.
const pg::Statement kMoveUsersToGroup(
    "UPDATE users_user_groups SET user_group_id = $3 WHERE user_id = ANY($1) AND user_group_id = $2 "
    "RETURNING user_id");
// The group as it stands, live or not, and its members (of any state).
const pg::Statement kGetAnyUserGroupByID("SELECT * FROM user_groups WHERE id = $1");
// Tests neither the user's state nor the group's, so it still answers right after the group was
// deleted. TellMembers depends on that when DeleteUserGroup calls it.
const pg::Statement kListMemberIDsOfGroup("SELECT user_id FROM users_user_groups WHERE user_group_id = $1");
// Once, at the first start: links from the users' old global-role column.
const pg::Statement kMigrateGlobalRoleIdToUserGroupId(
    "INSERT INTO users_user_groups (user_id, user_group_id) SELECT u.id, g.id FROM users u "
    "JOIN user_groups g ON g.global_role_id = u.global_role_id "
    "WHERE u.history_time IS NULL AND g.history_time IS NULL");

// Serves both ListUsersByUserGroupID and GetMembersByGroupID. Unlike kListMemberIDsOfGroup it
// leaves out deleted users and returns nothing for a deleted group.
const pg::Statement kListUsersByUserGroupID(
    "SELECT u.id, u.email FROM users_user_groups uug JOIN users u ON u.id = uug.user_id "
    "JOIN user_groups g ON g.id = uug.user_group_id "
    "WHERE uug.user_group_id = $1 AND u.history_time IS NULL AND g.history_time IS NULL");
// The group's state is not tested, so a deleted group to which the user is still linked is
// returned too.
const pg::Statement kGetUserUserGroups(
    "SELECT g.* FROM user_groups g WHERE EXISTS (SELECT 1 FROM users_user_groups uug "
    "WHERE uug.user_id = $1 AND uug.user_group_id = g.id)");
// One row for each user who has a link; links to deleted groups count. Users without links get no
// row.
const pg::Statement kGetUserGroupIDsByUserIDs(
    "SELECT user_id, array_agg(user_group_id ORDER BY user_group_id) AS user_group_ids FROM users_user_groups "
    "WHERE user_id = ANY($1) GROUP BY user_id");
// Only live groups, sorted by name, whereas the statement above takes groups of any state sorted
// by id. The two arrays of a user may therefore differ in length and order and must not be matched
// by position.
const pg::Statement kGetUserGroupNamesByUserIDs(
    "SELECT uug.user_id, array_agg(g.name ORDER BY g.name) AS user_group_names FROM users_user_groups uug "
    "JOIN user_groups g ON g.id = uug.user_group_id AND g.history_time IS NULL "
    "WHERE uug.user_id = ANY($1) GROUP BY uug.user_id");
// The comparison is strict: for $2 = 30 a user at 31 is returned and one at 30 is not. A user
// whose own limit is NULL is not returned either, as the comparison with NULL is not true.
const pg::Statement kGetUserIDsWithHigherLogoutTTL(
    "SELECT DISTINCT u.id FROM users_user_groups uug JOIN users u ON u.id = uug.user_id "
    "WHERE uug.user_group_id = $1 AND u.history_time IS NULL AND u.inactive_logout_ttl_min > $2");

// One row of kGetUserGroupIDsByUserIDs.
struct userGroupIDs {
  int64_t UserID = 0;
  pgcustomtypes::Int64Array UserGroupIDs;
};

// One row of kGetUserGroupNamesByUserIDs.
struct userGroupNames {
  int64_t UserID = 0;
  pgcustomtypes::StringArray UserGroupNames;
};

}  // namespace

}  // namespace zc::store

// The specialization belongs to zc::pg, so zc::store is closed before it and opened again after
// it. It has to stand above the selectAll calls that read this type.
template <>
struct zc::pg::Columns<zc::store::userGroupIDs> {
  using T = zc::store::userGroupIDs;
  // The names are those of the result columns, here the alias given to array_agg. Renaming the
  // alias in the statement means renaming it here.
  static constexpr auto fields = zc::Fields(Col("user_id", &T::UserID), Col("user_group_ids", &T::UserGroupIDs));
};

template <>
struct zc::pg::Columns<zc::store::userGroupNames> {
  using T = zc::store::userGroupNames;
  static constexpr auto fields =
      zc::Fields(Col("user_id", &T::UserID), Col("user_group_names", &T::UserGroupNames));
};

namespace zc::store {

namespace {

// The members of the group, told of as users whose global rights may have narrowed.
Error TellMembers(const Store& db, model::DBContext& ctx, int64_t groupID) {
  // Read through the caller's ctx, after the caller's change to the group. Memberships are not
  // touched by such a change, so this finds the same members as before it.
  auto members = db.selectAll<int64_t>(ctx, kListMemberIDsOfGroup, groupID);
  // The change itself has been made by now. The error goes back to the caller, who can still roll
  // back if a transaction is open.
  if (!members) return members.error();
  GlobalRightsNarrowed(db, ctx, std::move(*members));
  return Error();
}

// Runs a statement that ends or moves memberships and tells of the users it returns.
template <class... A>
Error EndMemberships(const Store& db, model::DBContext& ctx, const pg::Statement& s, const A&... a) {
  // The RETURNING clause makes a DELETE or UPDATE yield rows, so it is run like a query. The users
  // told of are thus those whose links really changed, not those the caller asked for.
  auto gone = db.selectAll<int64_t>(ctx, s, a...);
  if (!gone) return gone.error();
  // The ids go on as the statement returned them, with repeats for users who lost several links.
  GlobalRightsNarrowed(db, ctx, std::move(*gone));
  return Error();
}

}  // namespace

// ---- groups ------------------------------------------------------------------------------------------------

Error Store::InsertUserGroup(model::DBContext& ctx, model::UserGroup& group) {
  // A group just inserted has no members, so nobody has to be told.
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertUserGroup.One(r, group); });
}

Error Store::UpdateUserGroup(model::DBContext& ctx, const model::UserGroup& group) {
  // Built before the database is touched: a record that cannot be turned into arguments changes
  // nothing.
  auto args = pg::RecordArgs(group, kUpdatedGroupColumns);
  if (!args) return args.error();
  // The old row has to be read before the update overwrites its role and deletion time, as both
  // are compared below. It is read in any state, because the update also reaches deleted groups.
  auto was = getOne<model::UserGroup>(ctx, kGetAnyUserGroupByID, group.ID);
  // A missing group is no failure here: the update then matches no row and the method ends without
  // telling anybody.
  if (!was && !Is(was.error(), ErrEntryNotFound())) return was.error();
  if (Error err = doWithConn(ctx, [&](const pg::Runner& r) {
        auto rs = r.Query(kUpdateUserGroup, *args);
        return rs ? Error() : rs.error();
      })) {
    return err;
  }
  // Another role, or the group's end, may take rights from its members.
  if (!was || (was->GlobalRoleID == group.GlobalRoleID && (was->HistoryTime || !group.HistoryTime))) return Error();
  // Reached when the role differs or when a live group receives its deletion time. With role 4
  // before and after, a group that was already deleted, or one that stays live, has returned
  // above; the same group going from live to deleted gets here.
  return TellMembers(*this, ctx, group.ID);
}

// Unlike UpdateUserGroup, this reports an error when there is no live group with the id, as the
// first read then finds no row.
Error Store::SetUserGroupGlobalRole(model::DBContext& ctx, int64_t groupID, int64_t roleID) {
  // Declared outside the transaction's body because the members are told after DoInTx has
  // returned. If the transaction fails, the method returns its error and nobody is told.
  bool changed = false;
  if (Error err = DoInTx(ctx, [&](model::DBContext& tx) -> Error {
        // Two kinds of absence are kept apart: no live group is an error in the Result, while a
        // live group without a role is a SqlNull that is not valid.
        auto was = getOne<model::SqlNull<int64_t>>(tx, kHoldLiveUserGroupRole, groupID);
        if (!was) return was.error();
        // Going from no role to role 5 counts as a change, and so does 4 to 5. From 5 to 5 is
        // none: the update still runs, but the members are not told.
        changed = !was->valid || was->value != roleID;
        return exec(tx, kSetUserGroupGlobalRole, groupID, roleID);
      })) {
    return err;
  }
  // Another role may take rights from the members.
  return changed ? TellMembers(*this, ctx, groupID) : Error();
}

// To be called in a transaction, before the default flag is read or moved. The methods below that
// set or clear the flag do not take this lock themselves, so changes take turns only if their
// callers come through here first. The result is empty when no live group is the default.
Result<std::vector<model::UserGroup>> Store::HoldDefaultGroups(model::DBContext& ctx) {
  // Changes of the default group take turns, and each reads the groups once the one before has
  // committed (a statement of its own, so that it sees what that one made the default): rows
  // alone would not do, as the flag moves to a row the waiting one never read.
  if (Error err = exec(ctx, sql::kAdvisoryXactLock, std::string("user_groups.is_default"))) return Fail(err);
  // The rows are locked as well, which holds off writers that do not take the advisory lock, such
  // as a rename or a deletion of the default group.
  return selectAll<model::UserGroup>(ctx, kHoldDefaultGroups);
}

Error Store::UnsetDefaultGroupByID(model::DBContext& ctx, int64_t groupID) {
  return exec(ctx, kUnsetDefaultGroupByID, groupID);
}

Error Store::RenameUserGroup(model::DBContext& ctx, int64_t groupID, const std::string& name) {
  return exec(ctx, kRenameUserGroup, groupID, name);
}

Error Store::SetDefaultGroupByID(model::DBContext& ctx, int64_t groupID) {
  return exec(ctx, kSetDefaultGroupByID, groupID);
}

Error Store::DropForAllDefaultGroup(model::DBContext& ctx) { return exec(ctx, kDropForAllDefaultGroup); }

Error Store::DeleteUserGroup(model::DBContext& ctx, const model::UserGroup& group) {
  // Only the id of the record is used; the deletion time comes from ProcessNow and not from the
  // record's HistoryTime.
  if (Error err = exec(ctx, kDeleteUserGroup, group.ID, ProcessNow())) return err;
  // The links outlive the group, so its members are still found after the deletion.
  return TellMembers(*this, ctx, group.ID);
}

// A deleted group is reported like one that never existed.
Result<model::UserGroup> Store::GetUserGroupByID(model::DBContext& ctx, int64_t groupID) {
  return getOne<model::UserGroup>(ctx, kGetUserGroupByID, groupID);
}

Result<model::UserGroup> Store::GetUserGroupByName(model::DBContext& ctx, const std::string& name) {
  return getOne<model::UserGroup>(ctx, kGetUserGroupByName, name);
}

Result<std::vector<model::UserGroup>> Store::GetUserGroupsByIDs(model::DBContext& ctx,
                                                                const std::vector<int64_t>& ids) {
  // Ids of deleted or unknown groups are left out without an error, and the order of the rows is
  // not fixed. Match the results by their ID, not by position.
  return selectAll<model::UserGroup>(ctx, kGetUserGroupsByIDs, pg::In(ids));
}

Result<std::vector<model::UserGroup>> Store::GetUserGroupsByGlobalRoleID(model::DBContext& ctx,
                                                                         int64_t globalRoleID) {
  return selectAll<model::UserGroup>(ctx, kGetUserGroupsByGlobalRoleID, globalRoleID);
}

Error Store::MoveDeletedUserGroupsToGlobalRole(model::DBContext& ctx, int64_t fromRoleID, int64_t toRoleID) {
  // A deleted group gives nobody rights: nobody's rights change.
  return exec(ctx, kMoveDeletedUserGroupsToGlobalRole, fromRoleID, toRoleID);
}

Result<std::vector<model::UserGroup>> Store::ListActiveUserGroups(model::DBContext& ctx) {
  return selectAll<model::UserGroup>(ctx, kListActiveUserGroups);
}

Result<std::vector<model::UserGroup>> Store::ListAvailableUserGroupsByRoleRank(model::DBContext& ctx, int64_t rank) {
  return selectAll<model::UserGroup>(ctx, kListAvailableUserGroupsByRoleRank, rank);
}

Result<model::UserGroup> Store::GetDefaultGroup(model::DBContext& ctx) {
  return getOne<model::UserGroup>(ctx, kGetDefaultGroup);
}

Result<model::UserGroup> Store::GetSupportGroup(model::DBContext& ctx) {
  return getOne<model::UserGroup>(ctx, kGetSupportGroup);
}

Result<bool> Store::IsSupportGroup(model::DBContext& ctx, int64_t groupID) {
  return getOne<bool>(ctx, kIsSupportGroup, groupID);
}

Result<bool> Store::CheckIfUserGroupWithNameExist(model::DBContext& ctx, const std::string& name) {
  return getOne<bool>(ctx, kCheckIfUserGroupWithNameExist, name);
}

Result<bool> Store::CheckIfUserGroupWithIdExist(model::DBContext& ctx, int64_t groupID) {
  return getOne<bool>(ctx, kCheckIfUserGroupWithIdExist, groupID);
}

Result<bool> Store::CheckIfDefaultGroupIsSingleWithNoDuplicates(model::DBContext& ctx) {
  return getOne<bool>(ctx, kCountDefaultGroups);
}

Result<bool> Store::IsExistsUserGroups(model::DBContext& ctx) { return getOne<bool>(ctx, kIsExistsUserGroups); }

// ---- memberships ---------------------------------------------------------------------------------------------

Error Store::AddUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) {
  // Success does not mean that links were made: users or a group no longer live are passed over
  // silently. Nobody is told, as a new membership takes no rights away.
  return exec(ctx, kAddUsersToGroup, pg::In(userIDs), groupID);
}

// The lock lasts as long as the transaction, so the caller needs one open. An id without a row
// locks nothing.
Error Store::LockUserGroup(model::DBContext& ctx, int64_t groupID) { return exec(ctx, kLockUserGroup, groupID); }
Error Store::LockUserGroups(model::DBContext& ctx, const std::vector<int64_t>& groupIDs) {
  // An empty list has nothing to lock and ends before a statement is sent.
  return groupIDs.empty() ? Error() : exec(ctx, kLockUserGroups, pg::In(groupIDs));
}

Error Store::AddUserToGroups(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& groupIDs) {
  if (groupIDs.empty()) return Error();
  return exec(ctx, kAddUserToGroups, userID, pg::In(groupIDs));
}

Error Store::SetUserGroupsByUser(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& groupIDs) {
  return exec(ctx, kSetUserGroupsByUser, userID, pg::In(groupIDs));
}

Error Store::DeleteUsersFromGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) {
  // No users means no links to end, so neither the database nor the listener is involved.
  if (userIDs.empty()) return Error();
  return EndMemberships(*this, ctx, kDeleteUsersFromGroup, pg::In(userIDs), groupID);
}

Error Store::DeleteUserFromGroups(model::DBContext& ctx, int64_t userID, const std::vector<int64_t>& groupIDs) {
  if (groupIDs.empty()) return Error();
  return EndMemberships(*this, ctx, kDeleteUserFromGroups, userID, pg::In(groupIDs));
}

Error Store::DeleteUserFromAllGroups(model::DBContext& ctx, int64_t userID) {
  return EndMemberships(*this, ctx, kDeleteUserFromAllGroups, userID);
}

Error Store::DeleteUsersFromAllGroups(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return Error();
  return EndMemberships(*this, ctx, kDeleteUsersFromAllGroups, pg::In(userIDs));
}

// These are two statements: it takes the caller's transaction to keep others from seeing the user
// without a group, and to bring the old links back if the second one fails.
Error Store::MoveUserToOneGroup(model::DBContext& ctx, int64_t userID, int64_t groupID) {
  // The old links have to go first. In the other order this would remove the new link too. The
  // user is told of as narrowed even when the target group was among the old ones.
  if (auto err = DeleteUserFromAllGroups(ctx, userID); err) return err;
  return AddUsersToGroup(ctx, {userID}, groupID);
}

Error Store::MoveUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t fromGroupID,
                              int64_t toGroupID) {
  // Only users who were in fromGroupID are moved and told of. They are told because the new group
  // may grant less than the old one.
  return EndMemberships(*this, ctx, kMoveUsersToGroup, pg::In(userIDs), fromGroupID, toGroupID);
}

Error Store::MigrateGlobalRoleIdToUserGroupId(model::DBContext& ctx) {
  // Each live user is linked to each live group that carries the user's role, so a role shared by
  // two groups gives two links. A user without a role matches no group. An existing link is not
  // skipped but fails the statement, so this is for a table that does not hold these links yet.
  return exec(ctx, kMigrateGlobalRoleIdToUserGroupId);
}

// ---- members and per-user views --------------------------------------------------------------------------

Result<std::vector<model::User>> Store::ListUsersByUserGroupID(model::DBContext& ctx, int64_t groupID) {
  // The statement returns the id and email alone; the other fields of each User are not read.
  return selectAll<model::User>(ctx, kListUsersByUserGroupID, groupID);
}

Result<std::vector<model::Members>> Store::GetMembersByGroupID(model::DBContext& ctx, int64_t groupID) {
  return selectAll<model::Members>(ctx, kListUsersByUserGroupID, groupID);
}

Result<std::vector<model::UserGroup>> Store::GetUserUserGroups(model::DBContext& ctx, int64_t userID) {
  return selectAll<model::UserGroup>(ctx, kGetUserUserGroups, userID);
}

Result<std::map<int64_t, std::vector<int64_t>>> Store::GetUserGroupIDsByUserIDs(model::DBContext& ctx,
                                                                                const std::vector<int64_t>& userIDs) {
  // Users without a link are missing from the map and do not appear with an empty list, so look
  // them up with find and not with at.
  std::map<int64_t, std::vector<int64_t>> out;
  if (userIDs.empty()) return out;
  auto rows = selectAll<userGroupIDs>(ctx, kGetUserGroupIDsByUserIDs, pg::In(userIDs));
  if (!rows) return Fail(rows.error());
  // The array may be NULL as far as its type goes, and then counts as empty.
  for (auto& row : *rows) out[row.UserID] = row.UserGroupIDs.list.value_or(std::vector<int64_t>{});
  return out;
}

Result<std::map<int64_t, std::vector<std::string>>> Store::GetUserGroupNamesByUserIDs(
    model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  std::map<int64_t, std::vector<std::string>> out;
  if (userIDs.empty()) return out;
  auto rows = selectAll<userGroupNames>(ctx, kGetUserGroupNamesByUserIDs, pg::In(userIDs));
  if (!rows) return Fail(rows.error());
  // A user who is linked only to deleted groups has no row here, though GetUserGroupIDsByUserIDs
  // does list that user.
  for (auto& row : *rows) out[row.UserID] = row.UserGroupNames.list.value_or(std::vector<std::string>{});
  return out;
}

Result<model::SqlNull<int64_t>> Store::GetUserMaxInactiveLogoutTTLMin(model::DBContext& ctx, int64_t userID) {
  // The min aggregate yields one row even without groups, so a user with no limit gives a NULL
  // value and not a missing entry. NULL limits are ignored by min: for groups with 30, NULL and 15
  // the answer is 15.
  return getOne<model::SqlNull<int64_t>>(ctx, kGetUserMaxInactiveLogoutTTLMin, userID);
}

Result<std::vector<int64_t>> Store::GetUserIDsWithHigherLogoutTTL(model::DBContext& ctx, int64_t groupID,
                                                                  int64_t minutes) {
  return selectAll<int64_t>(ctx, kGetUserIDsWithHigherLogoutTTL, groupID, minutes);
}

}  // namespace zc::store
