/*
 * Creates, updates, deletes and lists user groups, and moves users in and out of them, on top of a
 * Postgres store. An operation that acts for a user first checks a permission, then, where it
 * touches members or hands out a group's role, compares global role ranks and guards the
 * administrator role, and does its writes inside DoInTx. Row locks taken at the start of several
 * transactions settle races with deletions and with changes of the default group, so the lock,
 * read, write order matters. Lookups turn a missing row into a caller-facing error and wrap other
 * failures with context. Membership changes may also leave details in audit messages taken from
 * the request context.
 */
#include "cloud/service/usergroups/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/pg/errors.h"
#include "common/loosejson/value.h"

namespace zc::service::usergroups {

namespace {

// Permission names passed to CheckPerm: the first covers groups and ordinary membership, the
// second the support group's members, the third the list of groups that ListAvailableUserGroups
// returns.
constexpr const char* kManageUserGroups = "manageUserGroups";
constexpr const char* kManageSupportGroup = "manageSupportGroup";
constexpr const char* kEditUsers = "editUsers";

// Given both for a single missing group and for a list in which groups are missing, so callers see
// one error key for either case.
Error GroupNotExist() {
  return apperror::NewValidationError("error.user.group.name.not.exist", "user group does not exist");
}
Error UserNotFound() { return apperror::NewValidationError("error.user.not.found", "user not found"); }
Error Forbidden(std::string key, std::string desc = "") {
  return apperror::NewForbiddenError(std::move(key), std::move(desc));
}

// A group with no type set is not an LDAP group; the pointer-like field is tested before it is
// read.
bool IsLdap(const model::UserGroup& g) { return g.Type && *g.Type == "ldap"; }

// The refusal of a name another live group bears, as the look before a creation gives it.
Error NameTaken(const std::string& name, const Error& cause = {}) {
  // The cause is left out when the look before an insert finds the name, and carries the database
  // error when the write itself was refused.
  return apperror::NewValidationError("error.duplicated.user.group.name",
                                      fmt::format("user group with name: {} already exists", name), cause)
      .Err();
}

// The groups' unique live name refused a write: a creation made at the same moment, or a rename
// to the name of another group, took it first.
bool IsNameTaken(const Error& err) {
  // The constraint name is compared as well, because a unique violation on another index would not
  // mean that the name is taken.
  return pg::IsUniqueViolation(err) && pg::ConstraintName(err) == "user_groups_unique_index";
}

// "<msg>; error: <cause>", the cause kept.
Error Wrap(std::string_view msg, const Error& cause) { return Errorf("{}; error: {}", msg, cause); }

// Keeps the first appearance of each id and its order: 5, 2, 5, 9 becomes 5, 2, 9. Callers compare
// the size of the result with the number of rows found, so a repeated id does not look like a
// missing row.
std::vector<int64_t> Distinct(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    // insert reports true in second just for an id not seen before, which makes one lookup serve
    // as both test and record.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace

// A list of (user, group) pairs: each user's groups in list order, the distinct users and groups.
struct Service::Split {
  std::map<int64_t, std::vector<int64_t>> groupsOf;
  std::vector<int64_t> users;
  std::vector<int64_t> groups;

  // Pairs (1,7), (1,7), (2,7), (1,3) give groupsOf {1: 7, 3; 2: 7}, users 1, 2 and groups 7, 3.
  // Repeated pairs collapse, so a user is not sent to the store twice for the same group.
  explicit Split(const std::vector<v3::UserGroupPair>& pairs) {
    std::vector<int64_t> u, g;
    for (const auto& p : pairs) {
      // The index operator creates an empty list the first time a user appears; this is why every
      // user in users also has an entry in groupsOf.
      auto& list = groupsOf[p.UserID];
      if (std::find(list.begin(), list.end(), p.GroupID) == list.end()) list.push_back(p.GroupID);
      u.push_back(p.UserID);
      g.push_back(p.GroupID);
    }
    users = Distinct(u);
    groups = Distinct(g);
  }
};

// The store and the checks are used without a null test and must be set. The audit service may be
// null: the code that writes audit details tests it first.
Service::Service(std::shared_ptr<store::UserPQStore> db, std::shared_ptr<Checks> checks,
                 std::shared_ptr<model::AuditService> audit)
    : db_(std::move(db)), checks_(std::move(checks)), audit_(std::move(audit)) {}

// Asks for the administrator role by its UID rather than by rank, so a user of equal rank without
// that role does not count as an administrator.
Result<bool> Service::administers(model::DBContext& ctx, int64_t userID) {
  return store::RolePQStore(*db_).IsUserHasRole(ctx, userID, std::string(model::globalroles::kAdminRoleUID));
}

// Refuses the actor when a target user outranks him, or holds the administrator role while he does
// not. Equal ranks pass: with an actor of rank 5, a target of rank 5 goes on to the administrator
// test and one of rank 6 is refused. The first refusal or failed lookup ends the loop.
Error Service::checkRanks(model::DBContext& ctx, const model::User& actor, const std::vector<int64_t>& userIDs) {
  auto mine = checks_->GetUserRoleRank(ctx, actor.ID);
  if (!mine) return Errorf("failed to get global role for current user: {}", mine.error());
  // Filled when the first administrator among the targets turns up, then reused, so the actor's
  // own role is looked up at most once and not at all when no target is an administrator.
  std::optional<bool> actor_admin;
  for (int64_t id : Distinct(userIDs)) {
    // The actor may always be his own target: neither the rank nor the administrator test applies
    // to him.
    if (id == actor.ID) continue;
    auto theirs = checks_->GetUserRoleRank(ctx, id);
    if (!theirs) return Errorf("failed to get global role for target user: {}", theirs.error());
    if (*theirs > *mine) {
      return apperror::NewForbiddenError(
          "error.forbidden", "error.forbidden",
          NewError(fmt::format("user with id={} and rank={} has higher rank than current user with id={} and rank={}",
                               id, *theirs, actor.ID, *mine)));
    }
    // An administrator's groups are changed by an administrator alone.
    auto target_admin = administers(ctx, id);
    if (!target_admin) return Errorf("failed to get global roles of target user: {}", target_admin.error());
    if (!*target_admin) continue;
    if (!actor_admin) {
      auto a = administers(ctx, actor.ID);
      if (!a) return Errorf("failed to get global role for current user: {}", a.error());
      actor_admin = *a;
    }
    if (!*actor_admin) {
      return apperror::NewForbiddenError(
          "error.forbidden", "error.forbidden",
          NewError(fmt::format("user with id={} holds the administrator role, which current user with id={} does not",
                               id, actor.ID)));
    }
  }
  return Error();
}

// A role other than the administrator role returns at once, without a lookup of the actor. It
// complements the rank comparison, which by itself would let through an actor whose rank equals
// the administrator role's.
Error Service::checkAdministratorRoleOf(model::DBContext& ctx, const model::User& actor,
                                        const model::globalroles::GlobalRole& role) {
  if (!model::globalroles::IsAdmin(role)) return Error();
  auto a = administers(ctx, actor.ID);
  if (!a) return Errorf("failed to get global role for current user: {}", a.error());
  if (*a) return Error();
  return apperror::NewForbiddenError(
      "error.forbidden", "error.forbidden",
      NewError(fmt::format("global role with id={} is the administrator role, which current user with id={} does not hold",
                           role.ID, actor.ID)));
}

// Guards what a group gives rather than whom it is given to: joining a group brings its global
// role, so a role ranked above the actor's is refused. With an actor of rank 3, a group role of
// rank 3 passes the comparison and one of rank 4 does not.
Error Service::checkGroupRanks(model::DBContext& ctx, const model::User& actor,
                               const std::vector<model::UserGroup>& groups) {
  auto mine = checks_->GetUserRoleRank(ctx, actor.ID);
  if (!mine) return Errorf("failed to get global role for current user: {}", mine.error());
  for (const auto& g : groups) {
    auto role = store::RolePQStore(*db_).GetGlobalRoleByID(ctx, g.GlobalRoleID);
    if (!role) {
      // Just the missing entry is skipped; another failure must stop the check, since the rank
      // would then be unknown rather than absent.
      if (Is(role.error(), store::ErrEntryNotFound())) continue;  // no role: no rank to give
      return Errorf("failed to get global role of user group {}: {}", g.ID, role.error());
    }
    if (role->Rank > *mine) {
      return apperror::NewForbiddenError(
          "error.forbidden", "error.forbidden",
          NewError(fmt::format("user group role with id={} and rank={} has higher rank than current user with id={} and rank={}",
                               role->ID, role->Rank, actor.ID, *mine)));
    }
    // The administrator role is given by an administrator alone.
    if (auto e = checkAdministratorRoleOf(ctx, actor, *role)) return e;
  }
  return Error();
}

// Collects the members of the given groups and hands them to checkRanks, so one member above the
// actor blocks the change for the whole list. A user in two of the groups is collected twice, and
// checkRanks reduces him to one.
Error Service::checkMemberRanks(model::DBContext& ctx, const model::User& actor, const std::vector<int64_t>& groupIDs) {
  std::vector<int64_t> members;
  for (int64_t id : Distinct(groupIDs)) {
    auto got = db_->GetMembersByGroupID(ctx, id);
    if (!got) return Errorf("failed get members by user group from store: {}", got.error());
    for (const auto& m : *got) members.push_back(m.ID);
  }
  return checkRanks(ctx, actor, members);
}

// A null wrap hands the permission error back as it came; otherwise the text is put in front of
// it. An empty Error means the permission is held.
Error Service::check(model::DBContext& ctx, const model::User& user, const char* perm, const char* wrap) {
  Error err = checks_->CheckPerm(ctx, user, perm);
  if (!err || wrap == nullptr) return err;
  return Errorf("{}: {}", wrap, err);
}

// ---- lookups ---------------------------------------------------------------------------------------

Result<model::UserGroup> Service::GetUserGroupByID(model::DBContext& ctx, int64_t groupID) {
  auto g = db_->GetUserGroupByID(ctx, groupID);
  if (!g) {
    // Absence is reported as the caller's mistake, while other store errors are wrapped as
    // failures of the lookup. The two must stay apart, because callers pass the first on to the
    // user.
    if (Is(g.error(), store::ErrEntryNotFound())) return Fail(GroupNotExist());
    return Fail(Errorf("failed get user group from store: {}", g.error()));
  }
  return g;
}

// Fails when none of the requested groups exists, but returns a shorter list when some do. Callers
// that need every group compare the sizes themselves: asking for 3 and 99 with only 3 present
// gives one group and no error.
Result<std::vector<model::UserGroup>> Service::GetUserGroupsByIDs(model::DBContext& ctx,
                                                                  const std::vector<int64_t>& ids) {
  auto groups = db_->GetUserGroupsByIDs(ctx, ids);
  if (!groups) return Fail(Errorf("failed get user groups from store: {}", groups.error()));
  // An empty request is not an error by itself: no groups were asked for, so none are missing.
  if (groups->empty() && !ids.empty()) return Fail(GroupNotExist());
  return groups;
}

Result<model::UserGroup> Service::getSupportGroup(model::DBContext& ctx) {
  auto g = db_->GetSupportGroup(ctx);
  if (!g) {
    if (Is(g.error(), store::ErrEntryNotFound())) {
      // Unlike an ordinary group, whose absence is a validation error, a missing support group is
      // a not-found error: the caller did not name it.
      return Fail(apperror::NewNotFoundError("error.support.group.not.found", "support group not found", g.error()));
    }
    return Fail(Errorf("failed to get support group with err: {}", g.error()));
  }
  return g;
}

// ---- groups ----------------------------------------------------------------------------------------

Result<model::UserGroup> Service::CreateUserGroup(model::DBContext& ctx, const model::UserGroup& params,
                                                  const model::User& user) {
  // Permission and plain field checks come before any query for the group, so a bad request costs
  // no transaction.
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking users groups permission")) return Fail(err);
  if (params.Name.empty()) {
    return Fail(apperror::NewValidationError("error.user.group.name.is.empty", "name of user group can't be empty"));
  }
  if (params.GlobalRoleID <= 0) {
    return Fail(apperror::NewValidationError("error.user.group.global.role.id.is.empty",
                                             "global role ID of user group can't be empty"));
  }
  // This look gives a clear refusal early but holds nothing. The unique index at the insert is
  // what decides, and the same NameTaken error is built there.
  auto taken = db_->CheckIfUserGroupWithNameExist(ctx, params.Name);
  if (!taken) {
    return Fail(Errorf("failed to check if user group with name: {} exists: {}", params.Name, taken.error()));
  }
  if (*taken) return Fail(NameTaken(params.Name));
  // Fields are copied one by one, so the type and the support flag of params are not carried over:
  // a caller cannot create an LDAP or support group by setting them.
  model::UserGroup group;
  group.Name = params.Name;
  group.IsDefaultGroup = params.IsDefaultGroup;
  group.GlobalRoleID = params.GlobalRoleID;
  group.SessionCountMobile = params.SessionCountMobile;
  group.SessionCountWeb = params.SessionCountWeb;
  group.SessionCountDesktop = params.SessionCountDesktop;
  group.MaxInactiveLogoutTTLMin = params.MaxInactiveLogoutTTLMin;
  // Shared by the two ways of finding out that the role is absent: the locked read before the
  // insert, and a foreign key violation from the insert.
  const auto roleNotExist = [&](const Error& cause) {
    return apperror::NewValidationError("error.global.role.not.exist",
                                        fmt::format("global role with id: {} not found", group.GlobalRoleID), cause)
        .Err();
  };
  Error err = db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // The role is held first, before any group's row: a deletion of it under way is waited for
    // and the role found gone, one that starts later moves the new group with the others.
    auto role = store::RolePQStore(*db_).GetGlobalRoleForShare(tx, group.GlobalRoleID);
    if (!role) {
      if (Is(role.error(), store::ErrEntryNotFound())) return roleNotExist(role.error());
      return Errorf("failed to create new user group: {}", role.error());
    }
    // Checked inside the transaction on the role just read, so the decision is made about the same
    // row that the new group will point to.
    if (auto e = checkAdministratorRoleOf(tx, user, *role)) return e;
    // The old flags are taken off before the insert, so that the new group is the one left holding
    // the default flag when the count is checked below.
    if (group.IsDefaultGroup) {
      auto current = holdDefaultGroups(tx);
      if (!current) return current.error();
      // Only the flag: a role given to the group, or a rename of it, made since it was read stays.
      for (const auto& g : *current) {
        if (auto e = db_->UnsetDefaultGroupByID(tx, g.ID)) {
          return Errorf("failed to cancel default group {} with err: {}", g.ID, e);
        }
      }
    }
    if (auto e = db_->InsertUserGroup(tx, group)) {
      if (IsNameTaken(e)) return NameTaken(group.Name, e);
      // The group's global role is named by the caller: one that does not exist is his mistake.
      if (pg::IsForeignKeyViolation(e)) return roleNotExist(e);
      return Errorf("failed to create new user group: {}", e);
    }
    // Runs for an ordinary group too, and on the transaction, where the insert and the cleared
    // flags are already visible. A creation that leaves no single default group ends in an error.
    auto single = db_->CheckIfDefaultGroupIsSingleWithNoDuplicates(tx);
    if (!single) return Errorf("failed to check default group with err: {}", single.error());
    if (!*single) return NewError("default group not found");
    return Error();
  });
  if (err) return Fail(Errorf("failed to create new user group: {}", err));
  return group;
}

Result<std::vector<model::UserGroup>> Service::holdDefaultGroups(model::DBContext& tx) {
  // A change of the default group under way is waited for, and what it made the default is read:
  // else two groups made the default at once would both keep the flag. A change of the rows made
  // on another road than these takes no turn: one that took the flag from the rows held leaves
  // them out once it commits, and the groups are read again, with what it made the default.
  for (int look = 0;; ++look) {
    auto held = db_->HoldDefaultGroups(tx);
    if (!held) return Fail(Errorf("failed to get default group with err: {}", held.error()));
    // The counter allows three reads, at look 0, 1 and 2. The third result is returned even when
    // empty, so callers must cope with no default group: the creation then has no flag to clear,
    // and the update goes on to assign one.
    if (!held->empty() || look == 2) return held;
  }
}

// Brings down members whose own logout TTL is above the new group limit and leaves the others
// alone. With a new limit of 30, a member at 60 is set to 30 and one at 20 keeps his value.
Error Service::lowerMembersLogoutTTL(model::DBContext& ctx, int64_t groupID, int64_t minutes) {
  auto ids = db_->GetUserIDsWithHigherLogoutTTL(ctx, groupID, minutes);
  if (!ids) return Errorf("failed to get users ids with higher logoutTTl for group {}: {}", groupID, ids.error());
  if (ids->empty()) return Error();
  if (auto e = db_->BulkUpdateUsersLogoutTTL(ctx, *ids, minutes)) return Errorf("failed to bulk update users ttl: {}", e);
  return Error();
}

Error Service::assignNewDefaultGroup(model::DBContext& ctx, const model::UserGroup& group) {
  if (IsLdap(group)) return Forbidden("error.forbidden.update.ldap.user.group");
  if (group.IsSupportGroup) {
    return Forbidden("error.support.group.cannot.be.marked.as.default", "support group cannot be marked as default");
  }
  // Clearing comes before setting: in the opposite order the new group would lose the flag
  // together with the old one. Both calls need the same transaction, or others could see a moment
  // without a default group.
  if (auto e = db_->DropForAllDefaultGroup(ctx)) return Errorf("failed drop for all default group with err: {}", e);
  if (auto e = db_->SetDefaultGroupByID(ctx, group.ID)) return Errorf("failed to assign default user group: {}", e);
  return Error();
}

Result<std::vector<model::UserGroup>> Service::UpdateUserGroups(model::DBContext& ctx,
                                                                const std::vector<model::UserGroupUpdateParams>& params,
                                                                const model::User& user) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking user groups permission")) return Fail(err);
  std::map<int64_t, model::UserGroupUpdateParams> byID;
  std::vector<int64_t> ids;
  bool wantsDefault = false;
  for (const auto& p : params) {
    // For groups 7, 3, 7 the ids are 7, 3, and the second entry for 7 replaces the first as a
    // whole; fields of the two are not merged.
    if (!byID.contains(p.GroupID)) ids.push_back(p.GroupID);
    byID[p.GroupID] = p;
  }
  // Read from the map rather than from params, so a default flag in an entry that a later
  // duplicate replaced does not count.
  for (const auto& [id, p] : byID) wantsDefault = wantsDefault || p.IsDefaultGroup;
  // A group's limits bind its members: nobody changes them over a member who ranks above him.
  if (auto err = checkMemberRanks(ctx, user, ids)) return Fail(err);
  Error err = db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // The groups' rows are held before they are read: each group is written back whole, and a
    // deletion that came between the read and the write would be undone.
    if (auto e = db_->LockUserGroups(tx, ids)) return e;
    auto groups = GetUserGroupsByIDs(tx, ids);
    if (!groups) return groups.error();
    // The groups that are the default one now (one, unless the data holds more).
    std::vector<model::UserGroup> current;
    if (wantsDefault) {
      auto d = holdDefaultGroups(tx);
      if (!d) return d.error();
      current = std::move(*d);
    }
    // Holds the last group in the returned order that asked for the flag; an earlier one that
    // asked too is updated but does not become the default.
    std::optional<model::UserGroup> newDefault;
    for (auto& g : *groups) {
      const auto& p = byID.at(g.ID);
      if (g.IsSupportGroup) {
        return Forbidden("error.support.group.cannot.be.marked.as.default", "support group cannot be marked as default");
      }
      // An LDAP group may still have its session and logout limits changed. Sending its present
      // name is no rename and passes; a different name or the default flag is refused.
      if (IsLdap(g) && ((!p.Name.empty() && p.Name != g.Name) || p.IsDefaultGroup)) {
        return Forbidden("error.forbidden.update.ldap.user.group");
      }
      // An empty name or an unset limit means no change, so a caller may send just the fields he
      // wants to alter.
      if (!p.Name.empty()) g.Name = p.Name;
      if (p.SessionCountMobile) g.SessionCountMobile = *p.SessionCountMobile;
      if (p.SessionCountWeb) g.SessionCountWeb = *p.SessionCountWeb;
      if (p.SessionCountDesktop) g.SessionCountDesktop = *p.SessionCountDesktop;
      if (p.MaxInactiveLogoutTTLMin) {
        const int64_t was = g.MaxInactiveLogoutTTLMin.valid ? g.MaxInactiveLogoutTTLMin.value : 0;
        // Members are touched when the limit goes down: from 60 to 30 they are lowered, from 60 to
        // 90 they are not. A group without a stored limit counts as 0 here.
        if (*p.MaxInactiveLogoutTTLMin < was) {
          if (auto e = lowerMembersLogoutTTL(tx, g.ID, *p.MaxInactiveLogoutTTLMin)) {
            return Errorf("failed to update users inactive logout ttl: {}", e);
          }
        }
        g.MaxInactiveLogoutTTLMin = *p.MaxInactiveLogoutTTLMin;
      }
      if (auto e = db_->UpdateUserGroup(tx, g)) {
        if (IsNameTaken(e)) return NameTaken(g.Name, e);
        return Errorf("failed to update user group: {}", e);
      }
      // A false flag does not take the default away from a group; the flag moves when another
      // group asks for it.
      if (p.IsDefaultGroup) {
        // Every new user lands in the default group: one holding the administrator role is made
        // so by an administrator alone.
        auto role = store::RolePQStore(*db_).GetGlobalRoleByID(tx, g.GlobalRoleID);
        if (!role && !Is(role.error(), store::ErrEntryNotFound())) return role.error();
        if (role) {
          if (auto e = checkAdministratorRoleOf(tx, user, *role)) return e;
        }
        newDefault = g;
      }
    }
    if (wantsDefault && !newDefault) return GroupNotExist();  // only absent groups asked for the flag
    // Done after the loop, once every group is written back. Moving the flag earlier could let a
    // group read as the default be written later with its old flag. Nothing is done when the
    // chosen group is already the sole default.
    if (newDefault && (current.size() != 1 || current.front().ID != newDefault->ID)) {
      if (auto e = assignNewDefaultGroup(tx, *newDefault)) return Errorf("error while assign new default user group: {}", e);
    }
    return Error();
  });
  if (err) return Fail(err);
  // Read again outside the transaction, so the returned groups also show the default flag as moved
  // after the copies in groups were made.
  return GetUserGroupsByIDs(ctx, ids);
}

// Splits the users by whether they are already in the target. Moving users 1 (in 7) and 2 (in 7
// and 3) from 7 to 3 moves user 1 and merely takes user 2 out of 7, which avoids a second
// membership in 3. It takes no lock itself; its callers hold the row of the source or of the
// target first.
Error Service::moveMembers(model::DBContext& tx, const std::vector<int64_t>& userIDs, int64_t from, int64_t to) {
  auto groupsOf = db_->GetUserGroupIDsByUserIDs(tx, userIDs);
  if (!groupsOf) return groupsOf.error();
  std::vector<int64_t> leave, move;
  for (int64_t id : userIDs) {
    const auto it = groupsOf->find(id);
    // A user with no entry in the map has no groups, so he falls into the move list.
    const bool inTarget = it != groupsOf->end() && std::find(it->second.begin(), it->second.end(), to) != it->second.end();
    (inTarget ? leave : move).push_back(id);
  }
  // When source and target are the same group, its members are already where they should be;
  // without this test they would be removed from it.
  if (!leave.empty() && from != to) {
    if (auto e = db_->DeleteUsersFromGroup(tx, leave, from)) return e;
  }
  if (!move.empty()) return db_->MoveUsersToGroup(tx, move, from, to);
  return Error();
}

// Makes no permission, rank or group kind check; DeleteUserGroupByUser does these before calling
// it. Members are moved out before the group is deleted, so they are not left without a group.
Error Service::DeleteUserGroup(model::DBContext& ctx, const model::UserGroup& group) {
  auto def = db_->GetDefaultGroup(ctx);
  if (!def) return Errorf("failed get default group with err: {}", Errorf("failed to get default group ID with err: {}", def.error()));
  return db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // The members are read with the group's row held: a user put into the group at the same
    // moment is either among them and moves too, or waits and then finds the group gone.
    if (auto e = db_->LockUserGroup(tx, group.ID)) return Errorf("failed to delete user group: {}", e);
    auto members = db_->GetMembersByGroupID(tx, group.ID);
    if (!members) return Errorf("failed get users from store: {}", members.error());
    if (!members->empty()) {
      std::vector<int64_t> ids;
      for (const auto& m : *members) ids.push_back(m.ID);
      // Members already in the default group only leave this one; the others move there.
      if (auto e = moveMembers(tx, ids, group.ID, def->ID)) return Errorf("failed add user to group with err: {}", e);
    }
    if (auto e = db_->DeleteUserGroup(tx, group)) return Errorf("failed to delete user group: {}", e);
    return Error();
  });
}

// The group is read first because its kind decides: the default, support and LDAP groups are
// refused before the members' ranks are looked up.
Error Service::DeleteUserGroupByUser(model::DBContext& ctx, int64_t groupID, const model::User& user) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking user groups permission")) return err;
  auto g = GetUserGroupByID(ctx, groupID);
  if (!g) return g.error();
  if (g->IsDefaultGroup) return Forbidden("error.default.user.group.cannot.be.deleted", "default user group cannot be deleted");
  if (g->IsSupportGroup) return Forbidden("error.support.group.cannot.be.deleted", "support group cannot be deleted");
  if (IsLdap(*g)) return Forbidden("error.forbidden.delete.ldap.user.group");
  // Its members lose the group's role: not over a member who ranks above the caller.
  if (auto err = checkMemberRanks(ctx, user, {g->ID})) return err;
  return DeleteUserGroup(ctx, *g);
}

Result<std::vector<model::UserGroupWithMembers>> Service::ListUserGroupsWithMembers(model::DBContext& ctx,
                                                                                   const model::User& user) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking user groups permission")) return Fail(err);
  auto groups = db_->ListActiveUserGroups(ctx);
  if (!groups || groups->empty()) return Fail(NewError("active user groups is not found"));
  std::vector<model::UserGroupWithMembers> out;
  out.reserve(groups->size());
  for (auto& g : *groups) {
    auto members = db_->GetMembersByGroupID(ctx, g.ID);
    if (!members) return Fail(Errorf("failed get members by user group from store: {}", members.error()));
    model::UserGroupWithMembers item;
    // The group is moved from here on, so its id has to be used for the members query before this
    // line.
    item.UserGroup = std::make_shared<model::UserGroup>(std::move(g));
    for (auto& m : *members) item.Members.push_back(std::make_shared<model::Members>(std::move(m)));
    out.push_back(std::move(item));
  }
  return out;
}

// Asks for a different permission than the other group calls, and passes the caller's rank to the
// store, which makes the selection.
Result<std::vector<model::UserGroup>> Service::ListAvailableUserGroups(model::DBContext& ctx, const model::User& user) {
  if (auto err = check(ctx, user, kEditUsers, nullptr)) return Fail(err);
  auto rank = checks_->GetUserRoleRank(ctx, user.ID);
  if (!rank) return Fail(Errorf("failed to get global role for user: {}", rank.error()));
  return db_->ListAvailableUserGroupsByRoleRank(ctx, *rank);
}

Result<model::UserGroup> Service::GetUserGroupByIDWithCheckPermissions(model::DBContext& ctx, int64_t groupID,
                                                                       const model::User& user) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking user groups permission")) return Fail(err);
  return GetUserGroupByID(ctx, groupID);
}

// ---- membership ------------------------------------------------------------------------------------

void Service::auditPairs(model::DBContext& ctx, const std::string& key, const Split& split,
                         const std::vector<model::User>& users, const std::vector<model::UserGroup>& groups,
                         const Error& err) {
  // With no audit service or no message list in the context there is nothing to fill, and the
  // membership change goes on without audit details.
  auto list = audit_ ? audit_->AuditMessagesArrayFromContext(ctx.GetContext()) : nullptr;
  if (!list) return;
  for (const auto& u : users) {
    const auto it = split.groupsOf.find(u.ID);
    if (it == split.groupsOf.end()) continue;
    for (const auto& g : groups) {
      // Users and groups are two separate lists, so their full cross product is walked and pairs
      // that were not asked for are dropped. For pairs (1,7) and (2,3), the combinations (1,3) and
      // (2,7) give no message.
      if (std::find(it->second.begin(), it->second.end(), g.ID) == it->second.end()) continue;
      auto msg = model::NewAuditMessage(key, err);
      msg->WithAdditionalParam("user", loose::Value(u.Email)).WithAdditionalParam("userGroup", loose::Value(g.Name));
      list->AddAuditMessage(std::move(msg));
    }
  }
}

Error Service::AddUsersToGroupsByUser(model::DBContext& ctx, const model::User& user,
                                      const std::vector<v3::UserGroupPair>& pairs) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking assign user groups permission")) return err;
  const Split split(pairs);
  if (auto err = checkRanks(ctx, user, split.users)) return err;
  Error err = db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto groups = GetUserGroupsByIDs(tx, split.groups);
    if (!groups) return Errorf("failed to get user groups by ids: {}", groups.error());
    // Both sides count distinct groups, so a smaller result means that at least one group is
    // absent. The whole request is refused then, rather than carried out in part.
    if (groups->size() < split.groups.size()) return GroupNotExist();
    for (const auto& g : *groups) {
      if (IsLdap(g)) return Forbidden("error.forbidden.assign.user.to.ldap.user.group");
      if (g.IsSupportGroup) return Forbidden("error.users.cant.be.added.to.support.group", "you can't add users to support group");
    }
    // Needed when adding because the users gain the groups' roles; checkRanks looked only at the
    // users themselves.
    if (auto e = checkGroupRanks(tx, user, *groups)) return e;
    auto all = db_->CheckIfExistAllUsersByID(tx, split.users);
    if (!all) return Errorf("failed to check if users with id exists: {}", all.error());
    if (!*all) return UserNotFound();
    auto users = db_->GetUsersByIDs(tx, split.users);
    if (!users) return Errorf("failed to get users by ids with err: {}", users.error());
    // The error is kept instead of returned at once, so that auditPairs runs on failure too. The
    // messages for all pairs then carry that one error, including pairs handled before it.
    Error work;
    for (const auto& u : *users) {
      if (auto e = db_->AddUserToGroups(tx, u.ID, split.groupsOf.at(u.ID))) {
        work = Errorf("failed to add user to groups: {}", e);
        break;
      }
    }
    auditPairs(tx, "audit.user.group.add", split, *users, *groups, work);
    return work;
  });
  if (err) return Errorf("failed add users to groups with err: {}", err);
  return Error();
}

// Works like the addition, but without checkGroupRanks, since leaving a group hands out no role.
// The ranks of the users are still compared with the caller's.
Error Service::DeleteUsersFromGroups(model::DBContext& ctx, const model::User& user,
                                     const std::vector<v3::UserGroupPair>& pairs) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking assign user groups permission")) return err;
  const Split split(pairs);
  if (auto err = checkRanks(ctx, user, split.users)) return err;
  return db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto groups = GetUserGroupsByIDs(tx, split.groups);
    if (!groups) return Errorf("failed to get user groups by id: {}", groups.error());
    if (groups->size() < split.groups.size()) return GroupNotExist();
    for (const auto& g : *groups) {
      if (IsLdap(g)) return Forbidden("error.forbidden.remove.user.from.ldap.user.group");
      if (g.IsSupportGroup) {
        return Forbidden("error.users.cant.be.removed.from.support.group", "you can't remove users from support group");
      }
    }
    auto users = db_->GetUsersByIDs(tx, split.users);
    if (!users) return Errorf("failed to get users by ids: {}", users.error());
    // split.users is already distinct, so a shorter result means an unknown user, and nothing has
    // been removed yet at this point.
    if (users->size() < split.users.size()) return UserNotFound();
    Error work;
    for (const auto& u : *users) {
      if (auto e = db_->DeleteUserFromGroups(tx, u.ID, split.groupsOf.at(u.ID))) {
        work = Errorf("failed to delete user from group: {}", e);
        break;
      }
    }
    auditPairs(tx, "audit.user.group.delete", split, *users, *groups, work);
    return work;
  });
}

Error Service::MoveUsersToGroupByUser(model::DBContext& ctx, const model::User& user,
                                      const std::vector<int64_t>& userIDs, int64_t fromGroupID, int64_t toGroupID) {
  if (auto err = check(ctx, user, kManageUserGroups, "error while checking assign user groups permission")) return err;
  if (auto err = checkRanks(ctx, user, userIDs)) return err;
  // The lambda gathers the early returns in one place, so that each of them gets the same outer
  // message below.
  Error err = [&]() -> Error {
    auto from = GetUserGroupByID(ctx, fromGroupID);
    if (!from) return Wrap("failed get from user group by id", from.error());
    if (from->IsSupportGroup) {
      return Forbidden("error.users.cant.be.added.from.support.group", "you can't move users from support group");
    }
    if (IsLdap(*from)) return Forbidden("error.forbidden.assign.user.from.ldap.user.group");
    Error tx_err = db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      // The target's row is held first, and the target read after: a deletion of it under way is
      // waited for and then found, and one that comes later finds the moved users among the
      // members it moves out; a user put into it at the same moment is seen as its member.
      if (auto e = db_->LockUserGroup(tx, toGroupID)) return e;
      auto to = GetUserGroupByID(tx, toGroupID);
      if (!to) return to.error();
      if (IsLdap(*to)) return Forbidden("error.forbidden.assign.user.to.ldap.user.group");
      // Uses the target as read after the lock, so the role being judged belongs to the row that
      // is held until the transaction ends.
      if (auto e = checkGroupRanks(tx, user, {*to})) return e;
      auto any = db_->CheckIfExistUsersByID(tx, userIDs);
      if (!any) return Errorf("failed to check if users with id exists: {}", any.error());
      if (!*any) return UserNotFound();
      auto users = db_->GetUsersByIDs(tx, userIDs);
      if (!users) return Errorf("failed to get users by ids with err: {}", users.error());
      // One message describes the whole move, with the target's name and a list of emails, unlike
      // the message per pair of auditPairs. It is filled before the move, so the details are there
      // even if the move fails.
      if (auto msg = audit_ ? audit_->AuditMessageFromContext(tx.GetContext()) : nullptr) {
        std::vector<loose::Value> emails;
        for (const auto& u : *users) emails.emplace_back(u.Email);
        msg->WithAdditionalParam("userGroup", loose::Value(to->Name)).WithAdditionalParam("users", loose::Value(std::move(emails)));
      }
      return moveMembers(tx, userIDs, fromGroupID, toGroupID);
    });
    if (tx_err) return Errorf("failed add users to group with err: {}", tx_err);
    return Error();
  }();
  if (err) return Errorf("failed add users to group with err: {}", err);
  return Error();
}

// Has its own permission, and takes the group from the store rather than from the caller. Its role
// is still checked against the caller's rank, since the added users receive it.
Error Service::AddUsersToSupportGroup(model::DBContext& ctx, const model::User& user,
                                      const std::vector<int64_t>& userIDs) {
  if (auto err = check(ctx, user, kManageSupportGroup, "error while checking support group permission")) return err;
  if (auto err = checkRanks(ctx, user, userIDs)) return err;
  auto support = getSupportGroup(ctx);
  if (!support) return support.error();
  if (auto err = checkGroupRanks(ctx, user, {*support})) return err;
  return db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto users = db_->GetUsersByIDs(tx, userIDs);
    if (!users) return Errorf("failed to get users by ids with err: {}", users.error());
    // For ids 4, 4, 9 two rows are expected, not three; without Distinct a repeated id would be
    // reported as an unknown user.
    if (users->size() < Distinct(userIDs).size()) return UserNotFound();
    if (auto e = db_->AddUsersToGroup(tx, userIDs, support->ID)) return Errorf("failed add users to group with err: {}", e);
    return Error();
  });
}

Error Service::DeleteUsersFromSupportGroup(model::DBContext& ctx, const model::User& user,
                                           const std::vector<int64_t>& userIDs) {
  if (auto err = check(ctx, user, kManageSupportGroup, "error while checking support group permission")) return err;
  if (auto err = checkRanks(ctx, user, userIDs)) return err;
  auto support = getSupportGroup(ctx);
  if (!support) return support.error();
  // The default group is looked up before anything is removed, so the call fails early when the
  // users would have nowhere to go.
  auto def = db_->GetDefaultGroup(ctx);
  if (!def) return Errorf("failed to get default group with err: {}", def.error());
  // The users leave the support group for the default group (those already in it just leave).
  return db_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto users = db_->GetUsersByIDs(tx, userIDs);
    if (!users) return Errorf("failed to get users by ids with err: {}", users.error());
    if (users->size() < Distinct(userIDs).size()) return UserNotFound();
    // Removal and addition share one transaction, so a failure of the second step is returned from
    // the same callback as the first and is not a separate change.
    if (auto e = db_->DeleteUsersFromGroup(tx, userIDs, support->ID)) {
      return Errorf("failed to delete users from support group: {}", e);
    }
    if (auto e = db_->AddUsersToGroup(tx, userIDs, def->ID)) return Errorf("failed add users to group with err: {}", e);
    return Error();
  });
}

}  // namespace zc::service::usergroups
