// The user application service's neighbours over the store, the queue and the mail templates,
// and its in-process events over the older layer's event bus (cloud/service/event), which the
// user service reaches here and through its port only.
#include "cloud/appservices/user/storeports.h"

#include "cloud/appservices/user/profiles.h"

#include <algorithm>
#include <set>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/announce.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/model/rolesync.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/event/event.h"
#include "cloud/services/email/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/profile_store.h"
#include "common/pg/failed_statement.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/globalrole/service.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/timeutil.h"
#include "common/json/codec.h"
#include "common/queue/model.h"
#include "common/queue/queue.h"
#include "common/strings.h"
#include "common/uuid.h"
#include "cloud/appservices/user/internal.h"

namespace zc::appservices::user {

namespace {

// Subject of the per-domain message that PublishDomainsNeedSyncFromCtx announces. Subscribers
// match it as plain text, so it has to change on both ends together.
constexpr std::string_view kNeedSecuritySyncSubject = "reroz.domain.need.security.sync";
constexpr std::string_view kUserTreeRootPath = "1";
constexpr size_t kMaxNodeName = 256;
namespace dr = model::domainroles;


// Passes on the first permission the user holds, so the list means "any of these". A failed lookup
// ends the check at once with its own error, so that a store failure is not reported as a missing
// permission. An empty list is refused, as no permission can match.
Error CheckAnyGlobalPerm(store::Store& db, model::DBContext& ctx, const model::User& user,
                         std::initializer_list<const char*> perms) {
  for (const char* p : perms) {
    auto has = db.HasUserGlobalPermission(ctx, user, p);
    if (!has) return Errorf("failed check user global permission with error: {}", has.error());
    if (*has) return {};
  }
  return apperror::ErrUserHasNotRequiredGlobalPermission();
}

// Adds to the plain store calls the rules callers count on: empty id lists succeed without a
// statement, some store errors become application errors, and group names and ids are checked
// before a write.
class StoreUsersGroups final : public UsersGroups {
 public:
  explicit StoreUsersGroups(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}

  // The most generous group wins. With live groups limited to 3 and 5 for the client type and a
  // historical one to 10, the result is 5. Groups without a limit for that type are passed over,
  // and 0 comes back when none has one, so 0 does not tell "no limit set" from a limit of zero.
  Result<int64_t> GetUserSessionCountLimit(model::DBContext& ctx, int64_t userID, const std::string& clientType) override {
    auto groups = db_->GetUserUserGroups(ctx, userID);
    if (!groups) return Fail(groups.error());
    int64_t limit = 0;
    for (const auto& g : *groups) {
      // A group with HistoryTime set no longer counts, however high its limit.
      if (g.HistoryTime) continue;
      if (auto n = g.GetSessionCountByClientType(clientType)) limit = std::max(limit, *n);
    }
    return limit;
  }
  // The default group is looked up on each call, so a change of default applies to the next user
  // added. When the lookup fails its error is returned and no membership is written.
  Error AddUserToDefaultGroup(model::DBContext& ctx, const model::User& user) override {
    auto def = db_->GetDefaultGroup(ctx);
    if (!def) return def.error();
    return db_->AddUsersToGroup(ctx, {user.ID}, def->ID);
  }
  Result<model::UserGroup> GetDefaultGroup(model::DBContext& ctx) override { return db_->GetDefaultGroup(ctx); }
  Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID) override {
    auto g = db_->GetUserGroupByID(ctx, groupID);
    // Only "entry not found" turns into the application's own error; other store failures pass
    // through unchanged, so callers can still tell a missing group from a broken read.
    if (!g && Is(g.error(), store::ErrEntryNotFound())) return Fail(apperror::ErrUserGroupNameNotExist());
    return g;
  }
  Error AddUserToGroup(model::DBContext& ctx, const model::User& user, int64_t groupID) override {
    return db_->AddUsersToGroup(ctx, {user.ID}, groupID);
  }
  Error DeleteUsersFromAllGroups(model::DBContext& ctx, const std::vector<int64_t>& userIDs) override {
    // An empty list is a success that never reaches the store, so callers may pass a filtered list
    // without testing it. The other methods here that take user ids do the same.
    if (userIDs.empty()) return {};
    return db_->DeleteUsersFromAllGroups(ctx, userIDs);
  }
  // Has three outcomes to keep apart: an error when the read failed, an empty optional when the
  // store holds no value for the user, and otherwise the number itself. Folding the second into 0
  // would make "not set" look like a limit.
  Result<std::optional<int64_t>> GetUserInactiveLogoutTTLMinLimit(model::DBContext& ctx, int64_t userID) override {
    auto v = db_->GetUserMaxInactiveLogoutTTLMin(ctx, userID);
    if (!v) return Fail(v.error());
    if (!v->valid) return std::optional<int64_t>();
    return std::optional<int64_t>(v->value);
  }
  Result<std::map<int64_t, std::vector<int64_t>>> GetUserGroupIDsByUserIDs(model::DBContext& ctx,
                                                                           const std::vector<int64_t>& userIDs) override {
    if (userIDs.empty()) return std::map<int64_t, std::vector<int64_t>>();
    return db_->GetUserGroupIDsByUserIDs(ctx, userIDs);
  }
  // Either permission is enough. They are tried in the order listed, one store call each, so a
  // user with only "editUsers" costs two lookups and one with "deleteUsers" costs one.
  Error CheckUserCanDeleteUsers(model::DBContext& ctx, const model::User& user) override {
    return CheckAnyGlobalPerm(*db_, ctx, user, {"deleteUsers", "editUsers"});
  }
  Error CheckUserCanViewUsers(model::DBContext& ctx, const model::User& user) override {
    return CheckAnyGlobalPerm(*db_, ctx, user, {"editUsers", "viewUsers", "assignGlobalRole"});
  }
  Error CheckUserCanBlockUsers(model::DBContext& ctx, const model::User& user) override {
    return CheckAnyGlobalPerm(*db_, ctx, user, {"blockUsers"});
  }
  Result<std::vector<model::UserGroup>> GetUserGroupsByGlobalRoleID(model::DBContext& ctx, int64_t roleID) override {
    return db_->GetUserGroupsByGlobalRoleID(ctx, roleID);
  }
  // Makes no permission check, so that stays with the caller. It does check the group, because
  // moving a user to an id without a group should fail with a message naming the id.
  Error MoveUserToOneGroupInternalNotCheck(model::DBContext& ctx, int64_t userID, int64_t groupID) override {
    auto exists = db_->CheckIfUserGroupWithIdExist(ctx, groupID);
    if (!exists) return exists.error();
    if (!*exists) return Errorf("user group with id: {} does not exist", groupID);
    return db_->MoveUserToOneGroup(ctx, userID, groupID);
  }
  Error AddUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) override {
    if (userIDs.empty()) return {};
    return db_->AddUsersToGroup(ctx, userIDs, groupID);
  }
  Error AddCreatedUsersToGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) override {
    if (userIDs.empty()) return {};
    return store::UserPQStore(*db_).AddCreatedUsersToGroup(ctx, userIDs, groupID);
  }
  Error DeleteUsersFromGroup(model::DBContext& ctx, const std::vector<int64_t>& userIDs, int64_t groupID) override {
    if (userIDs.empty()) return {};
    return db_->DeleteUsersFromGroup(ctx, userIDs, groupID);
  }
  // The name is checked before the insert so that a taken name comes back as a validation error
  // the client can show, with its own message key, and not as a raw store failure.
  Result<model::UserGroup> CreateNewUserGroup(model::DBContext& ctx, const std::string& name, int64_t roleID,
                                              const std::string& type) override {
    auto exists = db_->CheckIfUserGroupWithNameExist(ctx, name);
    if (!exists) return Fail(exists.error());
    if (*exists) return Fail(apperror::NewValidationError("error.reroz.user.group.name.exist", "user group name exist"));
    model::UserGroup g;
    g.Name = name;
    g.GlobalRoleID = roleID;
    // An empty type keeps the value a fresh model::UserGroup starts with, and does not overwrite
    // it with an empty string.
    if (!type.empty()) g.Type = type;
    if (auto err = db_->InsertUserGroup(ctx, g)) return Fail(err);
    return g;
  }
  Error RenameUserGroup(model::DBContext& ctx, int64_t groupID, const std::string& name) override {
    // Zero stands for a missing id. The id is tested before the name, so a call lacking both
    // reports the id.
    if (groupID == 0) return apperror::NewValidationError("error.user.group.id.is.empty", "user group id is empty");
    if (name.empty()) return apperror::NewValidationError("error.user.group.name.is.empty", "user group name is empty");
    return db_->RenameUserGroup(ctx, groupID, name);
  }
  // Only the role of a live group is written: one deleted since it was read stays deleted.
  Error AssignGlobalRoleToUserGroup(model::DBContext& ctx, int64_t groupID, int64_t roleID) override {
    return db_->SetUserGroupGlobalRole(ctx, groupID, roleID);
  }
  // Returns the ids of the former members and puts them in no other group; placing them is left to
  // the caller, which has no other way to learn who they were once the memberships are gone. A
  // group without members gives an empty list.
  Result<std::vector<int64_t>> DeleteUserGroupWithoutUserAutoAssign(model::DBContext& ctx,
                                                                    const model::UserGroup& group) override {
    // Has to come first: the deletions below remove the very memberships this reads.
    auto members = db_->GetMembersByGroupID(ctx, group.ID);
    if (!members) return Fail(members.error());
    std::vector<int64_t> ids;
    for (const auto& m : *members) ids.push_back(m.ID);
    if (!ids.empty()) {
      if (auto err = db_->DeleteUsersFromGroup(ctx, ids, group.ID)) return Fail(err);
    }
    // The group goes after its memberships. A failure here comes back as an error although the
    // memberships were already deleted in this context, so the caller has to treat the steps as
    // one unit.
    if (auto err = db_->DeleteUserGroup(ctx, group)) return Fail(err);
    return ids;
  }

 private:
  std::shared_ptr<store::Store> db_;
};

// The global roles through the global role service of the newer layer (a deleted role's groups are
// moved by the callers); the permission checks through the shared global checks; the profile's
// reads, roles among them, in one round trip.
// The profile's parts as the store read them; a failure wrapped as the first read that failed is.
Result<ProfileParts> profileParts(Result<store::UserProfileParts> parts) {
  if (!parts) {
    // A failure of no single read (a lost connection) stops the profile at its first.
    const size_t read = pg::FailedStatementIndex(parts.error()).value_or(0);
    // Guards the table: with four entries, index 4 or more has no message, so the error is
    // returned as it is and nothing is read past the end.
    if (read >= std::size(kProfileReadFailures)) return Fail(parts.error());
    // The index has done its work once the message is chosen, so it is taken off before the error
    // travels on.
    return Fail(Wrap(kProfileReadFailures[read], pg::WithoutStatementIndex(parts.error())));
  }
  ProfileParts out;
  out.Roles = std::move(parts->Roles);
  out.DomainFields = std::move(parts->DomainFields);
  out.APISettings = std::move(parts->APISettings);
  out.NotifySettings = std::move(parts->NotifySettings);
  // A user without a TOTP record counts as one with TOTP switched off; a record alone is not
  // enough, its Enabled flag decides.
  out.EnabledTOTP = parts->TOTP && parts->TOTP->Enabled;
  // Without a stored value the field stays unset, so the profile can tell "no limit" from a
  // number.
  if (parts->MaxInactiveLogoutTTLMin.valid) out.MaxInactiveLogoutTTLMin = parts->MaxInactiveLogoutTTLMin.value;
  return out;
}

// One object answers three ports, so the role lookups, the permission checks and the profile reads
// share one store and one permission service.
class StoreGlobalRoles final : public GlobalRoles, public GlobalPerms, public Profiles {
 public:
  explicit StoreGlobalRoles(std::shared_ptr<store::Store> db)
      : db_(db),
        perms_(*services::globalperms::Service::New({.Store = db})),
        roles_(*services::globalrole::Service::New({.Store = db, .Perms = perms_, .MoveGroupsOnDelete = false})) {}

  Result<bool> IsUserHasRole(model::DBContext& ctx, int64_t userID, std::string_view roleUID) override {
    return roles_->IsUserHasRole(ctx, userID, std::string(roleUID));
  }
  Result<model::globalroles::GlobalRole> GetActiveGlobalRoleByUserGroupID(model::DBContext& ctx,
                                                                         int64_t groupID) override {
    return roles_->GetActiveGlobalRoleByUserGroupID(ctx, groupID);
  }
  Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID) override {
    return roles_->GetUserRoleRank(ctx, userID);
  }
  Result<std::vector<model::globalroles::GlobalRole>> GetUserRoles(model::DBContext& ctx, int64_t userID) override {
    return roles_->GetUserRoles(ctx, userID);
  }
  // Reads the parts now. Its result goes through profileParts, as that of ProfilePartsReadAhead
  // does, so both ways give the same values and the same error texts.
  Result<ProfileParts> GetProfileParts(model::DBContext& ctx, int64_t userID) override {
    return profileParts(store::ProfilePQStore(*db_).GetUserProfileParts(ctx, userID));
  }
  // Makes the holder that ProfilePartsReadAhead later accepts. The user id is fixed here, and a
  // holder made for one user is refused for another.
  std::shared_ptr<store::AheadRead> ProfilePartsAhead(int64_t userID) override {
    return std::make_shared<store::ProfilePartsAhead>(userID);
  }
  // An empty optional means "nothing usable was read, use GetProfileParts", while a filled one may
  // still hold a failure, which is the answer and not a reason to read again. Callers must test
  // both levels.
  std::optional<Result<ProfileParts>> ProfilePartsReadAhead(const store::AheadRead& ahead, int64_t userID) override {
    const auto* read = dynamic_cast<const store::ProfilePartsAhead*>(&ahead);
    // The cast gives null for a holder of another kind. The user id is compared as well, so that
    // one user's roles and settings can't end up in another's profile.
    if (!read || read->UserID() != userID) return std::nullopt;
    auto parts = read->Parts();
    // The holder is of the right kind but has no result yet, so the caller falls back to reading.
    if (!parts) return std::nullopt;
    return profileParts(std::move(*parts));
  }
  Result<model::globalroles::GlobalRole> GetRoleByName(model::DBContext& ctx, const std::string& name) override {
    return roles_->GetRoleByName(ctx, name);
  }
  Result<model::globalroles::GlobalRole> GetDefaultRole(model::DBContext& ctx) override {
    return roles_->GetDefaultRole(ctx);
  }
  Result<model::globalroles::GlobalRole> CreateRole(model::DBContext& ctx, const std::string& name,
                                                    const model::globalroles::GlobalPerms& perms, bool ldap) override {
    model::globalroles::GlobalRoleParams p;
    p.Name = name;
    p.IsLdapRole = ldap;
    p.Permissions = std::vector<std::string>(perms.begin(), perms.end());
    return roles_->CreateRole(ctx, p);
  }
  // Goes by the role's UID, not its name, so a renamed built-in role is still recognised. The UID
  // needs a lookup by id first, and a failed lookup is returned as an error, never as "not built
  // in".
  Result<bool> IsBuiltInRole(model::DBContext& ctx, int64_t roleID) override {
    auto role = roles_->GetRoleByID(ctx, roleID);
    if (!role) return Fail(role.error());
    return role->UID == kAdminGlobalRoleUID || role->UID == model::globalroles::kDefaultRoleUID;
  }
  Error DeleteRole(model::DBContext& ctx, int64_t roleID, bool force) override {
    return roles_->DeleteRole(ctx, roleID, force);
  }
  // The role itself is dropped; the call matters for the for-update read and for whether it
  // succeeds. In PostgreSQL a row lock taken that way lasts until the transaction ends, so it
  // helps only when ctx runs in the transaction that goes on to use the role.
  Error HoldRole(model::DBContext& ctx, int64_t roleID) override {
    auto role = store::RolePQStore(*db_).GetGlobalRoleForUpdate(ctx, roleID);
    return role ? Error() : role.error();
  }
  Error RenameGlobalRole(model::DBContext& ctx, int64_t roleID, const std::string& name) override {
    return roles_->RenameGlobalRole(ctx, roleID, name);
  }
  Error CheckPerm(model::DBContext& ctx, const model::User& user, const std::string& perm) override {
    return perms_->CheckPerm(ctx, user, perm);
  }

 private:
  std::shared_ptr<store::Store> db_;
  // Declared before roles_, whose construction takes it: members are initialised in the order of
  // declaration, not in that of the initialiser list.
  std::shared_ptr<services::globalperms::Service> perms_;
  std::shared_ptr<services::globalrole::Service> roles_;
};

// One object stands behind four ports. Plain domain reads go to db_, while the user tree, the
// service domain's role and the resident policy go to domainRoles_; both work on the same store.
class StoreDomains final : public Domains, public DomainPerms, public DomainSync, public DomainRoles {
 public:
  // The parameter db is moved into db_ first and is empty afterwards, so the later initialisers
  // must use db_.
  StoreDomains(const cloud::config::Config& cfg, std::shared_ptr<store::Store> db, log::Logger log)
      : db_(std::move(db)),
        roles_(*db_),
        log_(std::move(log)),
        domainRoles_(*services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = db_})) {}

  Result<model::Domain> GetDomainByID(model::DBContext& ctx, int64_t id) override { return db_->GetActiveByID(ctx, id); }
  Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx) override {
    return db_->FindServiceDomainWithCheck(ctx);
  }
  Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& ctx) override {
    return db_->GetDomainFields(ctx);
  }
  // Replaces the key in the caller's copy of the domain. A domain with no key, or with one that is
  // not sealed, is left as it is and counts as success. When opening fails the sealed value stays
  // in place, so the error must be checked before the key is used.
  Error OpenPrivateKey(model::Domain& domain) override {
    if (!domain.PrivateKey || !pg::IsSealedSecret(*domain.PrivateKey)) return {};
    auto open = db_->Secrets().Open(*domain.PrivateKey);
    if (!open) return open.error();
    domain.PrivateKey = std::move(*open);
    return {};
  }

  Result<bool> IsUserHasAnyPermInDomain(model::DBContext& ctx, const model::Domain& domain,
                                        const model::User& user) override {
    auto perms = db_->ListUserDomainsPermissions(ctx, user, {domain.ID});
    if (!perms) return Fail(perms.error());
    // No permission set at all and a set without this domain both mean false; only a failed read
    // is an error.
    return perms->has_value() && (*perms)->contains(domain.ID);
  }

  // Reaches every domain the store lists for the user, then hands the ids to recordActiveUser,
  // which marks them for synchronisation and writes their audits.
  Error CreateAuditRecordsOnUserChange(model::DBContext& ctx, const model::User& user) override {
    auto domains = db_->ListAllDomainsByUser(ctx, user);
    if (!domains) return Errorf("failed list domains by user [{}]", user.ID);
    std::vector<int64_t> ids;
    for (const auto& d : *domains) ids.push_back(d.ID);
    return recordActiveUser(ctx, user, ids);
  }
  Result<std::vector<int64_t>> ListDomainIDsByUser(model::DBContext& ctx, int64_t userID) override {
    // The store call takes a whole user, so one is made with nothing but its id filled in.
    model::User user;
    user.ID = userID;
    auto domains = db_->ListAllDomainsByUser(ctx, user);
    if (!domains) return Fail(Errorf("failed list domains by user [{}]: {}", userID, domains.error()));
    std::vector<int64_t> ids;
    for (const auto& d : *domains) ids.push_back(d.ID);
    return ids;
  }

  // The user tree, the service domain's role and the resident policy: the newer domain role
  // service, which records every VMS role change and leaves the domains in "syncDomains".
  Error CreateUserUserNode(model::DBContext& ctx, const model::User& user, std::optional<int64_t> parentID) override {
    std::optional<dr::UserNode> parent;
    if (parentID) {
      auto found = domainRoles_->FindUserNodeByID(ctx, *parentID);
      if (!found) return found.error();
      parent = std::move(*found);
    }
    auto made = domainRoles_->CreateUserUserNode(ctx, user, parent);
    return made ? Error() : made.error();
  }
  Error AssignServiceDomainRole(model::DBContext& ctx, const model::User& user, const model::Domain& domain) override {
    return domainRoles_->AssignServiceDomainRole(ctx, user, domain);
  }
  Error AssignServiceDomainRoleToUsers(model::DBContext& ctx, const std::vector<model::User>& users,
                                       const model::Domain& domain) override {
    return domainRoles_->AssignServiceDomainRoleToUsers(ctx, users, domain);
  }
  Result<dr::UserNode> CreateGroupUserNode(model::DBContext& ctx, int64_t parentID, const std::string& name,
                                           const std::string& type) override {
    return domainRoles_->CreateGroupUserNode(ctx, parentID, name, type);
  }
  Result<dr::UserNode> FindUserNodeByID(model::DBContext& ctx, int64_t id) override {
    return domainRoles_->FindUserNodeByID(ctx, id);
  }
  Result<dr::UserNode> FindUserNodeWithChildsByNodeID(model::DBContext& ctx, int64_t id) override {
    return domainRoles_->FindUserNodeWithChildsByNodeID(ctx, id);
  }
  Error UpdateUserNode(model::DBContext& ctx, const dr::UserNode& node, const std::string& name) override {
    return domainRoles_->UpdateUserNode(ctx, node, name);
  }
  // All users go under the same parent in one service call. The nodes made are dropped, as this
  // port reports only success or failure.
  Error CreateUserUserNodes(model::DBContext& ctx, const std::vector<model::User>& users,
                            const dr::UserNode& parent) override {
    auto made = domainRoles_->CreateUserUserNodes(ctx, users, parent);
    return made ? Error() : made.error();
  }
  Error DeleteTreeBranch(model::DBContext& ctx, const dr::UserNode& node) override {
    return domainRoles_->DeleteTreeBranch(ctx, &node);
  }
  Error DeleteUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node) override {
    return domainRoles_->DeleteUserNodeWithPolicies(ctx, node);
  }
  Error DeleteUserNodesWithPolicies(model::DBContext& ctx, const std::vector<dr::UserNode>& nodes) override {
    return domainRoles_->DeleteUserNodesWithPolicies(ctx, nodes);
  }
  Result<bool> IsUserHasUserNode(model::DBContext& ctx, int64_t userID) override {
    return domainRoles_->IsUserHasUserNode(ctx, userID);
  }
  Result<std::vector<int64_t>> FilterUserIDsWithSingleNode(model::DBContext& ctx,
                                                           const std::vector<int64_t>& userIDs) override {
    return domainRoles_->FilterUserIDsWithSingleNode(ctx, userIDs);
  }
  Error AssignReveDUResidentPolicy(model::DBContext& ctx, const model::User& user, const std::string& address,
                                   const std::string& section, const std::string& roleName) override {
    return domainRoles_->AssignReveDUResidentPolicy(ctx, user, address, section, roleName);
  }
  Error UpdateUserNodeByUserID(model::DBContext& ctx, int64_t userID, const std::string& name) override {
    return domainRoles_->UpdateUserNodeByUserID(ctx, userID, name);
  }
  Error DeleteLeafUserNodesByUsers(model::DBContext& ctx, const std::vector<int64_t>& userIDs) override {
    return domainRoles_->DeleteLeafUserNodesByUsers(ctx, userIDs);
  }

 private:
  // Leaves two traces of a user's change: the domain ids in the context's sync list, which the
  // queue events read later, and one audit per domain in the store. For domains 4 and 9 that is
  // two ids and two audits.
  Error recordActiveUser(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& domainIDs) {
    // Comes before the empty check so that a call without domains still reaches the list;
    // PublishDomainsNeedSyncFromCtx treats an absent list as an error, but an empty one as nothing
    // to do.
    AddSyncDomains(ctx, domainIDs);
    if (domainIDs.empty()) return {};
    model::RoleSyncAudits audits;
    // Taken once, before the loop, so that all audits of one change carry the same time.
    const auto now = util::TimeMachineTimeNow();
    for (int64_t id : domainIDs) audits.AddActiveUserAudit(now, id, user);
    if (auto err = db_->InsertAudits(ctx, audits)) return Errorf("failed insert audits to store: {}", err);
    return {};
  }

  // Must stay the first member: roles_ and domainRoles_ are both built from it.
  std::shared_ptr<store::Store> db_;
  store::RolePQStore roles_;
  log::Logger log_;
  std::shared_ptr<services::domainrole::Service> domainRoles_;
};

// Each event is turned into JSON and handed to model::Announce with the request context, not
// straight to the publisher; new events should take the same way.
class QueueEvents final : public QueueService {
 public:
  QueueEvents(std::shared_ptr<store::Store> db, std::shared_ptr<queue::Publisher> publisher, log::Logger log)
      : db_(std::move(db)), publisher_(std::move(publisher)), log_(std::move(log)) {}

  Error PublishCreateUserEvent(model::DBContext& ctx, const model::User& user) override {
    // The user doubles as the organisation: for user 7 both UserID and OrgID are 7, and the e-mail
    // fills both names.
    queue::model::UserCreateEvent ev{.UserID = user.ID, .UserName = user.Email, .OrgID = user.ID, .OrgName = user.Email};
    return model::Announce(*publisher_, ctx, queue::model::UserCreateSubject, queue::model::ToJSON(ev));
  }
  Error PublishDeleteUserEvent(model::DBContext& ctx, int64_t userID) override {
    queue::model::UserDeleteEvent ev{.UserID = userID};
    return model::Announce(*publisher_, ctx, queue::model::UserDeleteSubject, queue::model::ToJSON(ev));
  }
  // Takes the domains from the context's sync list, so it must run after the steps that fill it.
  // No list means no domain was touched, which is a success here, unlike in
  // PublishDomainsNeedSyncFromCtx.
  Error PublishUsersPoliciesEnded(model::DBContext& ctx, const std::vector<int64_t>& userIDs) override {
    const auto* domains = SyncDomains(ctx);
    return domains ? PublishUsersAccessEnded(ctx, userIDs, *domains) : Error();
  }
  // Sends one message for the whole set: two users and three domains make one event, not six. With
  // either list empty no access has ended, so nothing is sent.
  Error PublishUsersAccessEnded(model::DBContext& ctx, const std::vector<int64_t>& userIDs,
                                const std::vector<int64_t>& domainIDs) override {
    if (userIDs.empty() || domainIDs.empty()) return {};
    return model::Announce(*publisher_, ctx, queue::model::PolicyChangeSubject,
                           queue::model::ToJSON(queue::model::AccessEndedEvent(userIDs, domainIDs)));
  }
  // Announces one message per domain in the sync list, so it belongs after the work that fills the
  // list. It stops at the first failure: with domains 4, 5 and 6 and an error at 5, 4 has been
  // announced, 6 is not tried, and the error names 5.
  Error PublishDomainsNeedSyncFromCtx(model::DBContext& ctx) override {
    const auto* ids = SyncDomains(ctx);
    // An absent list is an error, since it means no step before this one recorded its domains; a
    // list that is present but empty passes through the loop with nothing sent.
    if (!ids) return NewError("domains to sync not found in ctx");
    for (int64_t id : *ids) {
      ctx.Log().WithField("domainId", id).Debug("publishing domain need synchronization");
      // Uses GetAnyByID where GetDomainByID uses GetActiveByID. One failed lookup ends the whole
      // loop, so a narrower lookup here could hold back the messages of the domains after it.
      auto domain = db_->GetAnyByID(ctx, id);
      Error err = domain ? Error() : domain.error();
      if (!err) {
        // The message carries the domain as just read, not only its id, which is why the lookup
        // comes first.
        model::DomainNeedSecuritySync msg{*domain};
        err = model::Announce(*publisher_, ctx, kNeedSecuritySyncSubject, json::Marshal(msg));
      }
      if (err) return Errorf("failed publish need sync event for domain {}: {}", id, err);
    }
    return {};
  }

 private:
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<queue::Publisher> publisher_;
  log::Logger log_;
};

// The account mails through the newer layer's e-mail service.
class Mails final : public EmailService {
 public:
  explicit Mails(std::shared_ptr<services::email::Service> svc) : svc_(std::move(svc)) {}

  // The service call already returns an Error, so it needs no ErrorOf, unlike the other mails.
  Error SendFailLoginAttempts(model::DBContext& ctx, const std::string& email, const std::string& locale) override {
    return svc_->SendFailLoginAttempts(ctx, email, locale);
  }
  Error SendUserSessionsClosingConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                       const std::string& locale) override {
    return ErrorOf(svc_->SendUserSessionsClosingConfirm(ctx, email, token, locale));
  }
  Error SendUserReactivationConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                                    const std::string& locale) override {
    return ErrorOf(svc_->SendUserReactivationConfirm(ctx, email, token, locale));
  }
  Error SendPasswordChanged(model::DBContext& ctx, const model::User& user) override {
    return ErrorOf(svc_->SendPasswordChanged(ctx, user));
  }
  Error SendEmailConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                         const std::string& locale) override {
    return ErrorOf(svc_->SendEmailConfirm(ctx, email, token, locale));
  }
  Error SendRecoveryConfirm(model::DBContext& ctx, const std::string& email, const std::string& token,
                            const std::string& locale) override {
    return ErrorOf(svc_->SendRecoveryConfirm(ctx, email, token, locale));
  }
  Error SendNeedSetupPassword(model::DBContext& ctx, const model::User& user, const std::string& password,
                              const std::string& locale) override {
    return ErrorOf(svc_->SendNeedSetupPassword(ctx, user, password, locale));
  }

 private:
  // Reduces a service result to success or failure. The value is dropped, as the EmailService port
  // has no place for it.
  template <class T>
  static Error ErrorOf(const Result<T>& r) {
    return r ? Error() : r.error();
  }
  std::shared_ptr<services::email::Service> svc_;
};

}  // namespace

// Builds each neighbour over the same store and publisher. It has no error result of its own: a
// mail service that can't be built is only logged, and Email is then null.
StoreNeighbours NewStoreNeighbours(const cloud::config::Config& cfg, std::shared_ptr<store::Store> db,
                                   std::shared_ptr<queue::Publisher> publisher, log::Logger log,
                                   std::shared_ptr<services::email::Service> mails) {
  StoreNeighbours n;
  n.Transactor = infrastructure::NewStoreTransactor(db);
  n.UsersGroups = std::make_shared<StoreUsersGroups>(db);
  // Kept under its own type so that the one object can fill both fields; each field shares its
  // ownership.
  auto roles = std::make_shared<StoreGlobalRoles>(db);
  n.GlobalRoles = roles;
  n.GlobalPerms = roles;
  // The four domain fields point to this one object, so they also share its domain role service.
  auto domains = std::make_shared<StoreDomains>(cfg, db, log);
  n.Domains = domains;
  n.DomainPerms = domains;
  n.DomainSync = domains;
  n.DomainRoles = domains;
  n.Queue = std::make_shared<QueueEvents>(db, publisher, log);
  if (!mails) {
    // A service of its own, with the blocked addresses of the store.
    auto ctx = appcontext::NewAppContext(Context(), log);
    // Made only when the caller gave no service. It sends through the same publisher as the queue
    // events.
    auto built = services::email::Service::New(*ctx, {.Cfg = cfg,
                                                      .Logger = log,
                                                      .Store = db,
                                                      .URLMap = util::URLMap{.BasePath = cfg.App().BasePath},
                                                      .Queue = publisher});
    if (built) {
      mails = *built;
    } else {
      // The failure ends here, so that the users, roles and domains still work without mail.
      log.WithError(built.error()).Error("failed init email bl service");
    }
  }
  // Email stays null when no service was given or built, so its users must test it before sending.
  if (mails) n.Email = std::make_shared<Mails>(std::move(mails));
  return n;
}

// Returns nothing, so a caller can't learn from it whether a listener succeeded.
void BusEvents::PublishUserDeleted(model::DBContext& ctx, int64_t userID) { bus_->PublishUserDeleted(ctx, userID); }

// Hands over to services::domainsync, which keeps the list, so that ids added here and by other
// code using it meet in one place.
void AddSyncDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  services::domainsync::AddSyncDomains(ctx, domainIDs);
}

// The result is a borrowed pointer, not a copy: don't keep it beyond the context. Null means no
// list, which callers here treat differently from an empty one.
const std::vector<int64_t>* SyncDomains(const model::DBContext& ctx) { return services::domainsync::SyncDomains(ctx); }

namespace {

// Settings and keys are taken from the configuration once, when the object is made, and are const
// from then on; a later change to the configuration needs a new object.
class SignedClientPermissions final : public ClientPermissions {
 public:
  explicit SignedClientPermissions(const cloud::config::Config& cfg)
      : settings_(model::globalroles::ClientPermissionSettings::From(cfg)),
        keys_(cfg.Auth().PermissionsTokenPrivateKey, cfg.Auth().PermissionsTokenPublicKey) {}

  // The context is not used: the token is built from the user and roles passed in, so it is only
  // as current as those roles, and the caller has to read them first.
  Result<std::string> PermissionsToken(model::DBContext&, const model::User& user,
                                       const std::vector<model::globalroles::GlobalRole>& roles) override {
    return keys_.ToJWT(model::globalroles::UserPermissionResponseFromRoleAndUser(settings_, roles, user));
  }

 private:
  const model::globalroles::ClientPermissionSettings settings_;
  const model::globalroles::PermissionTokenKeys keys_;
};

}  // namespace

std::shared_ptr<ClientPermissions> NewClientPermissions(const cloud::config::Config& cfg) {
  // Without a private key there is nothing to sign with, so no object is made. Callers must test
  // the pointer and leave the token out when it is null.
  if (cfg.Auth().PermissionsTokenPrivateKey.empty()) return nullptr;
  return std::make_shared<SignedClientPermissions>(cfg);
}

}  // namespace zc::appservices::user
