// User groups as the group operations of API version 3 change them: creation, changes with the
// default flag and the members' logout limits, deletion (the members go to the default group),
// the listings, membership changes with their audit messages, moves between groups and the
// support group. The default, support and directory (type "ldap") groups are protected as the
// rules below say; each operation checks the caller's global permission first.
// The service is the version-3 handlers' `v3::UserGroupsService` port itself, and its records are
// that port's, so it includes the handlers' declaration of their services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/handler/v3/services.h"
#include "cloud/model/audit.h"
#include "cloud/model/globalroles/records.h"
#include "common/error.h"

namespace zc::store {
class UserPQStore;
}

namespace zc::service::usergroups {

// What the service asks of access control.
class Checks {
 public:
  virtual ~Checks() = default;
  // nil when the user holds the global permission; the shared forbidden error otherwise.
  virtual Error CheckPerm(model::DBContext& ctx, const model::User& user, const std::string& perm) = 0;
  // The highest rank among the roles of the user's live groups; 0 without any.
  virtual Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID) = 0;
};

class Service final : public v3::UserGroupsService {
 public:
  // audit gives the request's audit records.
  Service(std::shared_ptr<store::UserPQStore> db, std::shared_ptr<Checks> checks,
          std::shared_ptr<model::AuditService> audit);

  Result<model::UserGroup> CreateUserGroup(model::DBContext& ctx, const model::UserGroup& params,
                                           const model::User& user) override;
  Result<std::vector<model::UserGroup>> UpdateUserGroups(model::DBContext& ctx,
                                                         const std::vector<model::UserGroupUpdateParams>& params,
                                                         const model::User& user) override;
  Error DeleteUserGroupByUser(model::DBContext& ctx, int64_t groupID, const model::User& user) override;
  Result<std::vector<model::UserGroupWithMembers>> ListUserGroupsWithMembers(model::DBContext& ctx,
                                                                            const model::User& user) override;
  Result<std::vector<model::UserGroup>> ListAvailableUserGroups(model::DBContext& ctx, const model::User& user) override;
  Result<model::UserGroup> GetUserGroupByIDWithCheckPermissions(model::DBContext& ctx, int64_t groupID,
                                                                const model::User& user) override;
  Error AddUsersToGroupsByUser(model::DBContext& ctx, const model::User& user,
                               const std::vector<v3::UserGroupPair>& pairs) override;
  Error DeleteUsersFromGroups(model::DBContext& ctx, const model::User& user,
                              const std::vector<v3::UserGroupPair>& pairs) override;
  Error MoveUsersToGroupByUser(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& userIDs,
                               int64_t fromGroupID, int64_t toGroupID) override;
  Error AddUsersToSupportGroup(model::DBContext& ctx, const model::User& user,
                               const std::vector<int64_t>& userIDs) override;
  Error DeleteUsersFromSupportGroup(model::DBContext& ctx, const model::User& user,
                                    const std::vector<int64_t>& userIDs) override;

  // The live group: "error.user.group.name.not.exist" when there is none.
  Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID);
  // The live groups of the ids; "error.user.group.name.not.exist" when none of a non-empty list is.
  Result<std::vector<model::UserGroup>> GetUserGroupsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // The members go to the default group (those already in it just leave), then the group goes.
  Error DeleteUserGroup(model::DBContext& ctx, const model::UserGroup& group);

 private:
  struct Split;
  Error check(model::DBContext& ctx, const model::User& user, const char* perm, const char* wrap);
  // Whether the user holds the built-in administrator role.
  Result<bool> administers(model::DBContext& ctx, int64_t userID);
  // Refused (403 "error.forbidden") when the role is the administrator role and the actor does
  // not hold it: a group of it is made, or made the default group, by an administrator alone.
  Error checkAdministratorRoleOf(model::DBContext& ctx, const model::User& actor, const model::globalroles::GlobalRole& role);
  // Refused (403 "error.forbidden") when one of the other users ranks above the actor, or holds
  // the administrator role the actor lacks.
  Error checkRanks(model::DBContext& ctx, const model::User& actor, const std::vector<int64_t>& userIDs);
  // The listed users' memberships of group `from` go to group `to`; a user already in `to` only
  // leaves `from` (one membership of a pair at most).
  Error moveMembers(model::DBContext& tx, const std::vector<int64_t>& userIDs, int64_t from, int64_t to);
  // Refused (403 "error.forbidden") when a group's role ranks above the actor: nobody puts a user,
  // himself included, into a group he could not create a user in.
  Error checkGroupRanks(model::DBContext& ctx, const model::User& actor, const std::vector<model::UserGroup>& groups);
  // The same for the members of the groups.
  Error checkMemberRanks(model::DBContext& ctx, const model::User& actor, const std::vector<int64_t>& groupIDs);
  // The live default groups, their rows held until the transaction `tx` ends (none when the
  // data has no default group).
  Result<std::vector<model::UserGroup>> holdDefaultGroups(model::DBContext& tx);
  Error assignNewDefaultGroup(model::DBContext& ctx, const model::UserGroup& group);
  Error lowerMembersLogoutTTL(model::DBContext& ctx, int64_t groupID, int64_t minutes);
  // The live support group: NotFoundError "error.support.group.not.found" when there is none.
  Result<model::UserGroup> getSupportGroup(model::DBContext& ctx);
  // One message per (user, group) of the split that was read, with the outcome.
  void auditPairs(model::DBContext& ctx, const std::string& key, const Split& split,
                  const std::vector<model::User>& users, const std::vector<model::UserGroup>& groups, const Error& err);

  std::shared_ptr<store::UserPQStore> db_;
  std::shared_ptr<Checks> checks_;
  std::shared_ptr<model::AuditService> audit_;
};

}  // namespace zc::service::usergroups
