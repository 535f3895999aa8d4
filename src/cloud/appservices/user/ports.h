// What the user application service needs of its neighbours: user groups, global roles, the
// domain trees and their security synchronisation, permission checks, domains, the queue and the
// in-process events, the scheduler, the mails, the captcha and the transactions. Each neighbour is
// an interface declared here by its caller; the back end's wiring hands in its implementations
// (storeports.h serves them over the store where no service of their own is built yet).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/ldap.h"
#include "cloud/model/user.h"
#include "cloud/appservices/infrastructure/cron/cron.h"
#include "common/error.h"

namespace zc::appservices::user {

// The request-context key of the domains whose security the running transaction changed.
inline constexpr const char* kSyncDomainsKey = "syncDomains";
// The built-in administrator global role.
inline constexpr std::string_view kAdminGlobalRoleUID = "aa225a98-d7a6-48be-903b-196a09dfcb7e";

using Transactor = infrastructure::Transactor;

class UsersGroups {
 public:
  virtual ~UsersGroups() = default;
  // The largest limit set for the client type ("web", "mobile", "desktop") among the user's live
  // groups; 0 when none sets one.
  virtual Result<int64_t> GetUserSessionCountLimit(model::DBContext& ctx, int64_t userID,
                                                   const std::string& clientType) = 0;
  virtual Error AddUserToDefaultGroup(model::DBContext& ctx, const model::User& user) = 0;
  virtual Result<model::UserGroup> GetDefaultGroup(model::DBContext& ctx) = 0;
  // An unknown group: ValidationError "error.user.group.name.not.exist".
  virtual Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID) = 0;
  virtual Error AddUserToGroup(model::DBContext& ctx, const model::User& user, int64_t groupID) = 0;
  virtual Error DeleteUsersFromAllGroups(model::DBContext& ctx, const std::vector<int64_t>& userIDs) = 0;
  // The smallest max inactive-logout minutes among the user's live groups; none when none sets it.
  virtual Result<std::optional<int64_t>> GetUserInactiveLogoutTTLMinLimit(model::DBContext& ctx, int64_t userID) = 0;
  virtual Result<std::map<int64_t, std::vector<int64_t>>> GetUserGroupIDsByUserIDs(
      model::DBContext& ctx, const std::vector<int64_t>& userIDs) = 0;
  // One-of checks of global permissions: ForbiddenError "user.has.not.required.global.permission".
  virtual Error CheckUserCanDeleteUsers(model::DBContext& ctx, const model::User& user) = 0;
  virtual Error CheckUserCanViewUsers(model::DBContext& ctx, const model::User& user) = 0;
  virtual Error CheckUserCanBlockUsers(model::DBContext& ctx, const model::User& user) = 0;
  // The live groups that carry the global role.
  virtual Result<std::vector<model::UserGroup>> GetUserGroupsByGlobalRoleID(model::DBContext& ctx, int64_t roleID) = 0;
  // Replaces the user's memberships by the one group ("user group with id: %d does not exist").
  virtual Error MoveUserToOneGroupInternalNotCheck(model::DBContext& ctx, int64_t userID, int64_t groupID) = 0;
  virtual Error AddUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) = 0;
  // AddUsersToGroup for users that this transaction created (they are not read again).
  virtual Error AddCreatedUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) = 0;
  virtual Error DeleteUsersFromGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) = 0;
  // A new group with the role: "error.reroz.user.group.name.exist" for a name in use.
  virtual Result<model::UserGroup> CreateNewUserGroup(model::DBContext& ctx, const std::string& name, int64_t roleID,
                                                      const std::string& type) = 0;
  virtual Error RenameUserGroup(model::DBContext& ctx, int64_t groupID, const std::string& name) = 0;
  virtual Error AssignGlobalRoleToUserGroup(model::DBContext& ctx, int64_t groupID, int64_t roleID) = 0;
  // Takes every member out of the group, deletes it and answers the members' ids.
  virtual Result<std::vector<int64_t>> DeleteUserGroupWithoutUserAutoAssign(model::DBContext& ctx,
                                                                            const model::UserGroup& group) = 0;
};

class GlobalRoles {
 public:
  virtual ~GlobalRoles() = default;
  virtual Result<bool> IsUserHasRole(model::DBContext& ctx, int64_t userID, std::string_view roleUID) = 0;
  virtual Result<model::globalroles::GlobalRole> GetActiveGlobalRoleByUserGroupID(model::DBContext& ctx,
                                                                                 int64_t groupID) = 0;
  // The highest rank among the roles of the user's live groups; 0 without any.
  virtual Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID) = 0;
  virtual Result<std::vector<model::globalroles::GlobalRole>> GetUserRoles(model::DBContext& ctx, int64_t userID) = 0;
  // An unknown name is an error.
  virtual Result<model::globalroles::GlobalRole> GetRoleByName(model::DBContext& ctx, const std::string& name) = 0;
  virtual Result<model::globalroles::GlobalRole> GetDefaultRole(model::DBContext& ctx) = 0;
  // "error.global.role.name.is.empty", "error.duplicated.global.role.name"; an LDAP role has the
  // type "ldap".
  virtual Result<model::globalroles::GlobalRole> CreateRole(model::DBContext& ctx, const std::string& name,
                                                            const model::globalroles::GlobalPerms& perms, bool ldap) = 0;
  // Refuses the administrator and the default role (the two prepared validation errors) and an
  // absent one ("error.global.role.not.exist").
  virtual Error DeleteRole(model::DBContext& ctx, int64_t roleID, bool force) = 0;
  // Holds the role's row to the end of the transaction, before its groups are listed for its
  // deletion: a group given the role at the same moment is then among them, or finds it gone.
  virtual Error HoldRole(model::DBContext& ctx, int64_t roleID) = 0;
  // Whether DeleteRole would refuse the role as the administrator or the default role.
  virtual Result<bool> IsBuiltInRole(model::DBContext& ctx, int64_t roleID) = 0;
  virtual Error RenameGlobalRole(model::DBContext& ctx, int64_t roleID, const std::string& name) = 0;
};

class GlobalPerms {
 public:
  virtual ~GlobalPerms() = default;
  // nil when the user holds the permission; ForbiddenError "user.has.not.required.global.permission".
  virtual Error CheckPerm(model::DBContext& ctx, const model::User& user, const std::string& perm) = 0;
};

class DomainPerms {
 public:
  virtual ~DomainPerms() = default;
  virtual Result<bool> IsUserHasAnyPermInDomain(model::DBContext& ctx, const model::Domain& domain,
                                                const model::User& user) = 0;
};

class Domains {
 public:
  virtual ~Domains() = default;
  // Not found: the store's "entry not found in store".
  virtual Result<model::Domain> GetDomainByID(model::DBContext& ctx, int64_t id) = 0;
  // None when no service domain exists; "multiple service domains created" for more than one.
  virtual Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx) = 0;
  // The custom fields defined for domains.
  virtual Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& ctx) = 0;
  // The domain's private key as a signer reads it: the store keeps it sealed.
  virtual Error OpenPrivateKey(model::Domain& domain) = 0;
};

class DomainRoles {
 public:
  virtual ~DomainRoles() = default;
  // The user's node under parent (the root user node without one), type "ldap" for directory
  // users; records the role changes of the domains it reaches (they join "syncDomains").
  virtual Error CreateUserUserNode(model::DBContext& ctx, const model::User& user, std::optional<int64_t> parentID) = 0;
  // Gives every node of the user without a current policy towards the service domain's node the
  // service domain's role.
  virtual Error AssignServiceDomainRole(model::DBContext& ctx, const model::User& user,
                                        const model::Domain& serviceDomain) = 0;
  // The same for many users at once.
  virtual Error AssignServiceDomainRoleToUsers(model::DBContext& ctx, const std::vector<model::User>& users,
                                               const model::Domain& serviceDomain) = 0;
  // The resident's policy on the domain named by the address: the role node named roleName with
  // the section as the VMS role; a current policy that already says so stays.
  virtual Error AssignReveDUResidentPolicy(model::DBContext& ctx, const model::User& user, const std::string& address,
                                           const std::string& section, const std::string& roleName) = 0;
  // Renames the user's node.
  virtual Error UpdateUserNodeByUserID(model::DBContext& ctx, int64_t userID, const std::string& name) = 0;
  // The users' policies and leaf nodes go, with the role changes of the domains they reached.
  virtual Error DeleteLeafUserNodesByUsers(model::DBContext& ctx, const std::vector<int64_t>& userIDs) = 0;

  // The user tree's group nodes.
  // A group node under the parent: names over 256 characters, a parent that holds a user and a
  // name a sibling has are refused.
  virtual Result<model::domainroles::UserNode> CreateGroupUserNode(model::DBContext& ctx, int64_t parentID,
                                                                   const std::string& name, const std::string& type) = 0;
  virtual Result<model::domainroles::UserNode> FindUserNodeByID(model::DBContext& ctx, int64_t id) = 0;
  // The node with its direct children.
  virtual Result<model::domainroles::UserNode> FindUserNodeWithChildsByNodeID(model::DBContext& ctx, int64_t id) = 0;
  // Renames a group node: "error.user.group.name.empty", a user's node and a sibling's name refused.
  virtual Error UpdateUserNode(model::DBContext& ctx, const model::domainroles::UserNode& node,
                               const std::string& name) = 0;
  // One node per user under the parent, recording the role changes of the domains they reach.
  virtual Error CreateUserUserNodes(model::DBContext& ctx, const std::vector<model::User>& users,
                                    const model::domainroles::UserNode& parent) = 0;
  // The node, everything below it and their policies.
  virtual Error DeleteTreeBranch(model::DBContext& ctx, const model::domainroles::UserNode& node) = 0;
  // One node with its policies; a group node with children is refused.
  virtual Error DeleteUserNodeWithPolicies(model::DBContext& ctx, const model::domainroles::UserNode& node) = 0;
  virtual Error DeleteUserNodesWithPolicies(model::DBContext& ctx,
                                            const std::vector<model::domainroles::UserNode>& nodes) = 0;
  virtual Result<bool> IsUserHasUserNode(model::DBContext& ctx, int64_t userID) = 0;
  // Those of the users that have exactly one node.
  virtual Result<std::vector<int64_t>> FilterUserIDsWithSingleNode(model::DBContext& ctx,
                                                                   const std::vector<int64_t>& userIDs) = 0;
};

class DomainSync {
 public:
  virtual ~DomainSync() = default;
  // One active-user record per domain the user reaches; those domains join "syncDomains".
  virtual Error CreateAuditRecordsOnUserChange(model::DBContext& ctx, const model::User& user) = 0;
  // The ids of the live domains the user reaches through the policies in force now.
  virtual Result<std::vector<int64_t>> ListDomainIDsByUser(model::DBContext& ctx, int64_t userID) = 0;
};

// The queue events about users and domains.
class QueueService {
 public:
  virtual ~QueueService() = default;
  virtual Error PublishCreateUserEvent(model::DBContext& ctx, const model::User& user) = 0;
  virtual Error PublishDeleteUserEvent(model::DBContext& ctx, int64_t userID) = 0;
  // One need-security-sync message per domain under "syncDomains": "domains to sync not found in
  // ctx" without the list.
  virtual Error PublishDomainsNeedSyncFromCtx(model::DBContext& ctx) = 0;
  // The deleted users' policies are over: one policy change for them and the domains under
  // "syncDomains", so that what the tunnel servers keep of their access goes (nothing without
  // such domains).
  virtual Error PublishUsersPoliciesEnded(model::DBContext& ctx, const std::vector<int64_t>& userIDs) = 0;
  // The same change for the users and the given domains (nothing without either).
  virtual Error PublishUsersAccessEnded(model::DBContext& ctx, const std::vector<int64_t>& userIDs,
                                        const std::vector<int64_t>& domainIDs) = 0;
};

// The in-process events.
class InternalQueueService {
 public:
  virtual ~InternalQueueService() = default;
  virtual void PublishUserDeleted(model::DBContext& ctx, int64_t userID) = 0;
};

// The mails to users, composed and handed to the queue for delivery.
class EmailService {
 public:
  virtual ~EmailService() = default;
  virtual Error SendFailLoginAttempts(model::DBContext& ctx, const std::string& email, const std::string& locale) = 0;
  virtual Error SendUserSessionsClosingConfirm(model::DBContext& ctx, const std::string& email,
                                               const std::string& token, const std::string& locale) = 0;
  // The link that lifts the block of a blocked account.
  virtual Error SendUserReactivationConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                            const std::string& locale) = 0;
  // Nothing for a blank address.
  virtual Error SendPasswordChanged(model::DBContext& ctx, const model::User& user) = 0;
  virtual Error SendEmailConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                 const std::string& locale) = 0;
  virtual Error SendRecoveryConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                    const std::string& locale) = 0;
  virtual Error SendNeedSetupPassword(model::DBContext& ctx, const model::User& user, const std::string& password,
                                      const std::string& locale) = 0;
};

// The signed client permission record of a user: what clients may show him, built from the
// roles of his live groups.
class ClientPermissions {
 public:
  virtual ~ClientPermissions() = default;
  virtual Result<std::string> PermissionsToken(model::DBContext& ctx, const model::User& user,
                                               const std::vector<model::globalroles::GlobalRole>& roles) = 0;
};

// The upload service as the user application service uses it: a stored picture and its links.
class Uploader {
 public:
  virtual ~Uploader() = default;
  struct Stored {
    std::string Key;  // empty when the service stored nothing
  };
  // Stores a picture of the user's (converted to JPEG and scaled to side), counted against the
  // user's renewable quota.
  virtual Result<Stored> UploadUserPicture(model::DBContext& ctx, int64_t userID, const std::string& bytes,
                                           int side) = 0;
  // The signed download link of a stored file.
  virtual Result<std::string> DownloadLink(const std::string& key) = 0;
};

// The back end's cron manager (jobs run on the elected process only).
using Cron = appservices::infrastructure::Cron;
// The manager's job table, written inside a transaction of the caller's: a source's sync job is
// stored with the source or not at all, and the manager, handed the job after the commit, finds
// it stored and only schedules it.
using CronJobs = cron::Store;

class CaptchaVerifier {
 public:
  virtual ~CaptchaVerifier() = default;
  // Whether the token passes; an error when it could not be checked.
  virtual std::pair<bool, Error> Verify(const Context& ctx, const std::string& token) = 0;
};

}  // namespace zc::appservices::user
