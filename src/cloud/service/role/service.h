// The domain role service of the older service layer: the keeper of per-domain access. It owns the
// three trees of the store (user nodes, domain nodes, role nodes) and the time-bound policies that
// join one node of each, and every change it makes that can alter which VMS roles a user holds in
// a domain is recorded for that domain's security synchronisation.
//
// Every operation takes the request's DBContext first and runs its store calls on the transaction
// the context carries; the few that open one of their own say so. Guarded operations ask their
// permission check first and answer its error unchanged: the three shared forbidden errors never
// name the missing permission. Policy-change events ("reroz.domain.policy.change") and the
// in-process tree events go out when the call is made, inside the caller's transaction; security
// synchronisations are requested after the commit, once per domain.
//
// Changes of one tree's shape (creating, moving and removing nodes) are serialised by a lock of
// that tree held to the end of the transaction, so that two moves or a move and a removal of one
// subtree at once always leave a tree in which every live node has a live parent.
//
// The code is split by area: service.cpp (construction, background work, a user's own node,
// listing helpers), policies.cpp, sharing.cpp, support.cpp, user_tree.cpp (with group emptying,
// the retrying creators and the removal of user nodes), domain_tree.cpp, role_nodes.cpp,
// vms_roles.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/service/role/ports.h"
#include "cloud/model/zccontext/services.h"
#include "cloud/services/rolescheme/scheme.h"
#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "cloud/util/kvstore/kvstore.h"
#include "common/log.h"
#include "common/queue/model.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
class RolePQStore;
}  // namespace zc::store
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::domainperms {
class Service;
}

namespace zc::service::role {

// The expired-policy job's type.
inline constexpr std::string_view kDeleteExpiredPoliciesJobType = "deleteExpiredPoliciesJob";
// The support role's exact name.
inline constexpr std::string_view kTechSupportRoleName = "tech-support";

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Params {
    cloud::config::Config Cfg;
    std::shared_ptr<store::Store> Store;
    redis::ClientPtr Redis;  // null: the VMS role hashes are kept in memory
    log::Logger BackendLog;  // "backendLogs": the expired-policy job logs there
    std::shared_ptr<services::globalperms::Service> GlobalPerms;
    std::shared_ptr<services::domainperms::Service> DomainPerms;
    std::shared_ptr<UserService> Users;
    std::shared_ptr<DomainService> Domains;
    std::shared_ptr<SynchronizationService> Sync;
    std::shared_ptr<QueueService> Queue;
    std::shared_ptr<event::EventService> Events;
    std::shared_ptr<EmailService> Email;
    std::shared_ptr<NotificationService> Notifications;
    std::shared_ptr<UserGroupsService> UserGroups;
    std::shared_ptr<LeaderJobs> Cron;  // the back end's cron manager (NewCronLeaderJobs)
  };

  // Builds the service: the keyboard layout of the search language (its failure is returned), the
  // VMS role hashes (Redis under "VMSRolesHash" with a client, else memory) and the role scheme
  // chosen by RoleSchemeName. The wiring calls StartSubServices right after.
  static Result<std::shared_ptr<Service>> NewRoleService(Params params);
  ~Service();

  // ---- construction and background work -------------------------------------------------------

  // Registers the expired-policy job ("*/N * * * *", N = DeleteExpiredPoliciesIntervalMinutes) with
  // the cron manager, run on the leader only: "failed add security policies tracker job: %w".
  Error StartSubServices();
  // Ends what expired policies still grant: removes their direct policies (the policy rows stay as
  // history), records the VMS role changes, and after the commit publishes one
  // "zdEventDeletePolicy" event per policy (editor 0). Runs in a transaction of its own (or the
  // caller's).
  Error DeleteExpiredPolicies(model::DBContext& ctx);
  // Writes the scheme's role nodes (update-else-insert by live path, in scheme order) when AppType
  // is "local" or no user row exists at all; nothing is deleted, deprecated flags are kept. A
  // built-in node whose path only a removed node holds stays removed (logged); a live node outside
  // the scheme that bears one of its names refuses the write (rolescheme::PlanTreeWrite).
  Error MigrateRoleSchemeIfNeeded(model::DBContext& ctx);
  // The user's own node under parent (the root user node when null): path <parent>.u<id>, named
  // by the e-mail, type "ldap" for directory users; the VMS role changes it brings are recorded.
  Result<dr::UserNode> CreateUserUserNode(model::DBContext& ctx, const model::User& user, const dr::UserNode* parent);
  // The users holding a role directly on the domain (the caller checks "share" first); the
  // subscriptions are cleared unless SendVMSEvents is on.
  Result<model::UsersNodesPage> ListUserPermissionsByDomainID(model::DBContext& ctx, const model::User& user,
                                                              int64_t domainID, const util::ListPageParams& page,
                                                              const std::string& search);
  // Needs "share" in the domain (else "error.access.not.allowed"): the names of the live, not
  // hidden roles the user holds there, by name.
  Result<std::vector<std::string>> ListUniqueRoleNamesByDomain(model::DBContext& ctx, const model::User& user,
                                                               const model::Domain& domain);
  // Needs "share" in every domain: the distinct live VMS role names of the domains.
  Result<std::vector<std::string>> ListVMSRolesByDomains(model::DBContext& ctx, const model::User& user,
                                                         const std::vector<model::Domain>& domains);
  Result<std::vector<dr::VMSRoleName>> ListVMSRolesByDomain(model::DBContext& ctx, const model::Domain& domain);
  Result<dr::VMSRolesByUser> CurrentDomainVMSRoles(model::DBContext& ctx, int64_t domainID);

  // ---- policies ------------------------------------------------------------------------------

  // Needs the global "editDomainPolices"; publishes the creation inside the caller's transaction.
  Result<dr::PolicyExt> CreatePolicy(model::DBContext& ctx, const model::User& user,
                                     const dr::CreatePoliceParams& params);
  // Global editors and managers of the nodes; all or nothing in a transaction of its own, the
  // events published after its commit.
  Result<std::vector<dr::PolicyExt>> BulkCreatePolicyNotTx(model::DBContext& ctx, const model::User& user,
                                                           const std::vector<dr::CreatePoliceParams>& params);
  // Closes the asked policies in force (global editors: all; managers: those on one node whose
  // roles are at or below theirs); the ids closed.
  Result<std::vector<int64_t>> BulkDeletePoliciesByUser(model::DBContext& ctx, const model::User& user,
                                                        const std::vector<int64_t>& ids);
  // Closes the asked policies in force as the system, without a check.
  Error BulkDeletePolicies(model::DBContext& ctx, const std::vector<int64_t>& ids);

  // ---- domain sharing and the default role -----------------------------------------------------

  Error DirectShareDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& sharer,
                          const model::User& target, const std::string& roleName, const std::string& vmsRoleName);
  // sharer null: the system shares. The VMS role name used, and whether it is new on the domain.
  Result<std::pair<std::string, bool>> DirectShareDomainWithoutSendEmail(model::DBContext& ctx,
                                                                          const model::Domain& domain,
                                                                          const model::User* sharer,
                                                                          const model::User& target,
                                                                          const dr::RoleNode& role);
  Error DirectUnshareDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& unsharer,
                            const model::User& target, const std::string& roleName);
  // vmsNodeNames are accepted and not used.
  Error BulkAssignRoles(model::DBContext& ctx, const model::User& assigner, const std::vector<int64_t>& domainIDs,
                        const std::string& targetEmail, const std::string& roleName, const std::string& vmsRoleName,
                        const std::vector<std::string>& vmsNodeNames);
  Error AssignDefaultRole(model::DBContext& ctx, Time t, const model::Domain& domain, const model::User& user);
  Result<bool> IsHasDefaultRole(model::DBContext& ctx, const model::Domain& domain, const model::User& user);

  // ---- support access --------------------------------------------------------------------------

  Result<dr::PolicyExt> CreateSupportPolicy(model::DBContext& ctx, const model::User& user,
                                            const dr::CreateSupportPolicyParams& params);
  Error DeleteSupportPolicy(model::DBContext& ctx, const model::User& user, int64_t policyID);

  // ---- role nodes ------------------------------------------------------------------------------

  Result<dr::RoleNode> GetRoleNode(model::DBContext& ctx, const std::string& name);
  Result<dr::DomainVMSPerms> GetRoleVMSPermissions(model::DBContext& ctx, int64_t roleID);
  // The roles the user may hand out on the node: every live, not hidden role for a viewer of
  // policies; else those at or below the roles he manages policies through there.
  Result<std::vector<dr::RoleNode>> GetRoleNodes(model::DBContext& ctx, const model::User& user, int64_t domainNodeID,
                                                 bool hideDeprecated);
  Result<std::vector<dr::RoleNode>> ListRoleNodes(model::DBContext& ctx, const model::User& user);
  Result<dr::RoleNode> CreateDomainRoleNode(model::DBContext& ctx, const model::User& user,
                                            const dr::DomainRoleNodeParams& params);
  Result<std::vector<dr::RoleNode>> BulkUpdateRoleNodes(model::DBContext& ctx, const model::User& user,
                                                        const std::vector<dr::DomainRoleNodeParams>& params);
  Error DeleteDomainRoleNode(model::DBContext& ctx, const model::User& user, int64_t roleID);
  Result<std::vector<std::string>> GetVMSRoleNames(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Result<dr::RoleNode> FindRoleNodeByName(model::DBContext& ctx, const std::string& name);
  Error AssignServiceDomainRoleToAllUsers(model::DBContext& ctx, const model::Domain& serviceDomain);
  Error AssignServiceDomainRole(model::DBContext& ctx, const model::User& user);
  Error AssignServiceDomainRoleToUserNode(model::DBContext& ctx, const dr::UserNode& node);

  // ---- the user tree ---------------------------------------------------------------------------

  Result<dr::UserNode> CreateGroupUserNodeByUser(model::DBContext& ctx, const model::User& user, int64_t parentID,
                                                 const std::string& name);
  Result<dr::UserNode> CreateGroupUserNode(model::DBContext& ctx, int64_t parentID, const std::string& name,
                                           const std::optional<std::string>& type);
  Error UpdateUserNodeByUser(model::DBContext& ctx, const model::User& user, int64_t nodeID, const std::string& name);
  Error UpdateUserNode(model::DBContext& ctx, const dr::UserNode& node, const std::string& name);
  Error MoveUserNodes(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids, int64_t parentID);
  Result<dr::UserNode> FindUserNodeByUser(model::DBContext& ctx, const model::User& user);
  Result<dr::UserNode> FindUserNodeByID(model::DBContext& ctx, int64_t id);
  Result<dr::UserNode> FindUserNodeWithChildsByNodeID(model::DBContext& ctx, int64_t id);
  Result<dr::UserNode> FindUserNodeByPath(model::DBContext& ctx, const std::string& path);
  Result<bool> IsUserHasRoleInDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& user);
  Result<bool> IsUserHasRoleInDomainNotTx(model::DBContext& ctx, const model::Domain& domain, const model::User& user);
  Result<bool> IsUserHasDefaultRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                            const model::User& user);

  // Empties a group recursively: users' nodes go (a user with his last node), groups are emptied
  // and removed with their policies; the node itself stays.
  Error DeleteChildUserNodesAndUsersIfLastNode(model::DBContext& ctx, const dr::UserNode* node);
  // Up to 5 attempts 100 ms apart, each in a transaction of its own, each limited to 1 s.
  Result<dr::UserNode> CreateGroupUserNodeRetryIndependentTransaction(model::DBContext& ctx, const model::User& user,
                                                                      int64_t parentID, const std::string& name);
  Result<dr::DomainNode> CreateGroupDomainNodeRetryIndependentTransaction(model::DBContext& ctx,
                                                                          const model::User& user, int64_t parentID,
                                                                          const std::string& name);

  // Removing user nodes and their policies.
  Error DeleteUserNodeByUser(model::DBContext& ctx, const model::User& user, int64_t nodeID);
  Error DeleteUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node);
  Error DeleteUsersUserNodesWithPolicies(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error DeleteLeafUserNodeByUser(model::DBContext& ctx, int64_t userID);
  // Whether the user was deleted with his last node.
  Result<bool> DeleteUserUserNodeAndUserIfLastNode(model::DBContext& ctx, const dr::UserNode& node);

  // ---- the domain tree -------------------------------------------------------------------------

  Result<dr::DomainNode> CreateGroupDomainNode(model::DBContext& ctx, const model::User& user, int64_t parentID,
                                               const std::string& name);
  Error UpdateDomainNode(model::DBContext& ctx, const model::User& user, int64_t nodeID, const std::string& name);
  Error MoveDomainNodes(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids,
                        int64_t parentID);
  Error DeleteDomainNode(model::DBContext& ctx, const model::User& user, int64_t nodeID);
  Error DeleteDomainNodeNotCheck(model::DBContext& ctx, int64_t nodeID);
  Error DeleteLeafDomainNodeByDomain(model::DBContext& ctx, int64_t domainID);
  Error UpdateDomainNodeNameByDomainId(model::DBContext& ctx, int64_t domainID, const std::string& name);
  Result<dr::DomainNode> FindDomainNodeByDomain(model::DBContext& ctx, const model::Domain& domain);
  Result<dr::DomainNode> FindDomainNodeByID(model::DBContext& ctx, int64_t id);
  Result<dr::DomainNode> FindDomainNodeByPath(model::DBContext& ctx, const std::string& path);

  // ---- tree views ------------------------------------------------------------------------------
  // The forms "BasedOnUserGlobalPermissions" need "viewDomainPolices" or "editDomainPolices" and
  // show the whole tree; the forms "BasedOnUserDomainPermissions" need nothing and show only what
  // the viewer's own policies in force reach. Removed nodes and the service domain's leaf are
  // never shown.

  // The root user node with its whole live subtree.
  Result<dr::UserNode> GetUserNodeTreeBranch(model::DBContext& ctx, const model::User& viewer);
  // The live user nodes from the root down to the node (the node last).
  Result<std::vector<dr::UserNode>> GetUserNodeParents(model::DBContext& ctx, const model::User& viewer, int64_t id);
  Result<std::vector<dr::DomainNode>> GetDomainNodeParentsBasedOnUserGlobalPermissions(model::DBContext& ctx,
                                                                                       const model::User& viewer,
                                                                                       int64_t id);
  Result<std::vector<dr::DomainNode>> GetDomainNodeParentsBasedOnUserDomainPermissions(model::DBContext& ctx,
                                                                                       const model::User& viewer,
                                                                                       int64_t id);
  // At most 10 user nodes and 10 domain nodes whose names match the search text or one of its
  // re-typings in the other keyboard layouts.
  struct FoundNodes {
    std::vector<dr::UserNode> UserNodes;
    std::vector<dr::DomainNode> DomainNodes;
  };
  Result<FoundNodes> GetUserDomainNodesBasedOnGlobalPermissions(model::DBContext& ctx, const model::User& viewer,
                                                                const std::string& search);
  // Domain nodes only, among those the viewer sees.
  Result<FoundNodes> GetUserDomainNodesBasedOnDomainPermissions(model::DBContext& ctx, const model::User& viewer,
                                                                const std::string& search);
  // The domain tree with each leaf's type (and coordinates and links when asked for) and the
  // viewer's permissions on each node: the root alone, or one entry per visible top node.
  struct TreeExtraFields {
    std::optional<bool> FillCoordinates;
    std::optional<bool> FillLinks;
  };
  Result<std::vector<dr::DomainNodeWithAdditionalData>> GetDomainTreeBranchesWithExtraFieldsBasedOnUserGlobalPermissions(
      model::DBContext& ctx, const model::User& viewer, const TreeExtraFields& params);
  Result<std::vector<dr::DomainNodeWithAdditionalData>> GetDomainTreeBranchesWithExtraFieldsBasedOnUserDomainPermissions(
      model::DBContext& ctx, const model::User& viewer, const TreeExtraFields& params);
  // The live, not hidden domains at or below the path.
  Result<std::vector<int64_t>> GetDomainGroupDomainIDs(model::DBContext& ctx, const std::string& path);
  // The domain nodes reached by the policies in force of the user node and its ancestors.
  Result<std::vector<int64_t>> GetDomainNodesIDAffectedByUserNode(model::DBContext& ctx, int64_t userNodeID);

  // ---- policy listing and the VMS role names of domains ---------------------------------------

  // The policies in force that the viewer may see on a domain node and its ancestors (or a user
  // node and its ancestors, for viewers of all policies), searched and ordered as params say.
  Result<std::vector<dr::PolicyExt>> ListPoliciesExt(model::DBContext& ctx, const model::User& viewer,
                                                     std::optional<int64_t> domainNodeID,
                                                     std::optional<int64_t> userNodeID, const dr::QueryParams& params);
  Result<std::vector<std::string>> ListRolesPathsWithManagePolicies(model::DBContext& ctx, const model::User& user,
                                                                    int64_t domainNodeID);
  Result<std::vector<std::string>> ListRolesPathsWithViewOrManagePolicies(model::DBContext& ctx,
                                                                          const model::User& user,
                                                                          int64_t domainNodeID);
  // The live VMS role name of each domain, made where missing.
  Result<std::map<int64_t, dr::VMSRoleName>> GetVMSRoleNamesByDomains(model::DBContext& ctx,
                                                                      const std::vector<model::Domain>& domains,
                                                                      const std::string& name);
  Result<dr::VMSRoleName> GetOrCreateVMSRoleNamesByDomain(model::DBContext& ctx, int64_t domainID,
                                                          const std::string& name);
  Result<dr::VMSRoleName> GetVMSRoleByDomainAndName(model::DBContext& ctx, int64_t domainID, const std::string& name);
  Error MarkDomainVMSRolesDeleted(model::DBContext& ctx, int64_t domainID);
  Result<bool> IsVMSRoleBasedOnRerozDomainRole(model::DBContext& ctx, int64_t roleNodeID, const std::string& name);

  // ---- VMS role names --------------------------------------------------------------------------

  // Brings the domain's VMS role names in line with the VMS's report (skipped when the same report
  // came within 30 s and was applied).
  Error UpdateRoleNamesFromVMS(model::DBContext& ctx, const model::Domain& domain,
                               const std::vector<dr::RoleZarnexNextParams>& reported);

  const services::rolescheme::RoleScheme& Scheme() const { return scheme_; }

 private:
  explicit Service(Params p);

  using PermissionMap = std::map<int64_t, std::optional<dr::DomainPerms>>;

  Time now() const;
  // Records a VMS role change through the synchronisation service.
  std::function<Error(model::DBContext&, Time, const VMSRolesByDomain*, const VMSRolesByDomain*)> recorder();
  store::RolePQStore& roles() { return *roles_; }
  model::TransactionService& tx();

  // construction and listing helpers
  Result<dr::RoleNode> findOrCreateServiceDomainRole(model::DBContext& ctx);
  Result<PermissionMap> getPermissionsInDomains(model::DBContext& ctx, const model::User& user,
                                                const std::vector<model::Domain>& domains);
  Result<VMSRolesByDomain> vmsRolesOf(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);

  // policies
  struct Opened {
    dr::Policy Policy;
    std::vector<int64_t> UserIDs, DomainIDs;
  };
  Result<Opened> openNewPolicyWithCloseExist(model::DBContext& ctx, Time t, dr::Policy policy, const dr::RoleNode& role,
                                             bool skipBefore);
  Result<Opened> createPolicyWithoutCheck(model::DBContext& ctx, std::optional<int64_t> fromUserID,
                                          const dr::DomainNode& domainNode, const dr::UserNode& userNode,
                                          const dr::RoleNode& role);
  Error deletePoliciesFromStore(model::DBContext& ctx, Time t, const std::vector<int64_t>& ids);
  Result<dr::UserNode> getUserNodeByEmail(model::DBContext& ctx, const std::string& email);
  struct Created {
    dr::PolicyExt Policy;
    std::vector<int64_t> UserIDs, DomainIDs;
  };
  Result<Created> createPolicy(model::DBContext& ctx, const model::User& user, const dr::CreatePoliceParams& p);
  Result<Created> createPolicyByManager(model::DBContext& ctx, const model::User& user, const dr::CreatePoliceParams& p);
  Result<Created> createPolicyWrapper(model::DBContext& ctx, const model::User& user, int64_t domainNodeID,
                                      int64_t roleNodeID, const dr::UserNode& userNode, const std::string& vmsRoleName,
                                      int64_t durationHours, bool skipManagerRule);
  Result<dr::RoleNode> findRoleNodeForPolicy(model::DBContext& ctx, int64_t roleNodeID);
  Error checkUserCanAssignRoleToDomainNode(model::DBContext& ctx, const model::User& user, const dr::RoleNode& role,
                                           int64_t domainNodeID);
  Error checkNoRolesInPoliciesHigherThanManagerRole(model::DBContext& ctx, const model::User& user,
                                                    int64_t domainNodeID, const std::vector<dr::PolicyExt>& policies);
  Result<bool> isChildOfAny(model::DBContext& ctx, const std::string& path, const std::vector<std::string>& parents);
  Result<std::vector<int64_t>> bulkDeletePoliciesByUserBasedOnDomainPermissions(
      model::DBContext& ctx, const std::vector<dr::PolicyExt>& policies, Time t, const model::User& user);
  Result<std::vector<int64_t>> deletePolicies(model::DBContext& ctx, const std::vector<dr::PolicyExt>& policies, Time t,
                                              int64_t editorID);
  void publishCreated(model::DBContext& ctx, int64_t policyID, int64_t editorID, const std::vector<int64_t>& userIDs,
                      const std::vector<int64_t>& domainIDs);
  // Announces the change once the transaction of ctx has committed (at once outside one): a step
  // undone with its transaction, or run again after a lost race, has announced nothing, and the
  // tunnel server cannot read the rights again before the change is there to read. A publish
  // that fails is logged; the queue keeps the message and sends it again.
  void announceAfterCommit(model::DBContext& ctx, const zc::queue::model::PolicyChangeEvent& ev);

  // domain sharing
  Error checkCanAssignRoleInDomain(model::DBContext& ctx, const model::Domain& domain, const model::User* actor,
                                   const model::User& target, const std::string& roleName);
  // A VMS role name given with a share replaces the role's text, keeping whether one is set.
  static dr::RoleNode withVMSRoleName(dr::RoleNode role, const std::string& vmsRoleName);

  // the user and domain trees: who may manage a node
  Error checkManageDomainNode(model::DBContext& ctx, const model::User& user, int64_t nodeID, std::string_view perm);
  // The move, and for the holders of cached rights one policy-change event for each policy in
  // force that reaches the moved nodes' users only before the move (closing) or only after it
  // (opening), with those users and the policy's domains.
  Error moveUserNodesWithSync(model::DBContext& ctx, const std::vector<dr::UserNode>& nodes, const dr::UserNode& parent,
                              int64_t editorID, std::vector<::zc::queue::model::PolicyChangeEvent>& announced);
  // "domain node deleted" for nodeID once ctx's transaction commits (at once without one).
  void announceDomainNodeDeleted(model::DBContext& ctx, int64_t nodeID);
  // The move, and for the holders of cached rights one policy-change event for each policy in
  // force that reaches the moved nodes' domains only before the move (closing) or only after it
  // (opening), with the policy's users and those domains.
  Error moveDomainNodesWithSync(model::DBContext& ctx, const std::vector<dr::DomainNode>& nodes,
                                const dr::DomainNode& parent, int64_t editorID,
                                std::vector<::zc::queue::model::PolicyChangeEvent>& announced);
  Result<std::vector<std::string>> listRolePathsWithPerm(model::DBContext& ctx, const model::User& user,
                                                         int64_t domainNodeID, std::string_view perm);

  // removing user nodes
  Error deleteUserUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node);
  Error recordChange(model::DBContext& ctx, Time t, const std::vector<int64_t>& domainIDs,
                     const VMSRolesByDomain& before);

  // tree views
  Error expandUserNode(model::DBContext& ctx, dr::UserNode& node);
  Error expandDomainNode(model::DBContext& ctx, dr::DomainNode& node);
  Result<std::vector<dr::DomainNode>> visibleTopDomainNodes(model::DBContext& ctx, const model::User& viewer);
  Result<std::vector<dr::DomainNodeWithAdditionalData>> withExtraFields(model::DBContext& ctx,
                                                                        const model::User& viewer,
                                                                        const std::vector<dr::DomainNode>& forest,
                                                                        const TreeExtraFields& params);

  // VMS role names reported by a VMS
  // Whether the report equals the last applied one of the domain; when not, saveHash keeps its
  // hash (to be run once the report has been applied).
  Result<bool> needSkip(model::DBContext& ctx, const model::Domain& domain,
                        const std::vector<dr::RoleZarnexNextParams>& reported, std::function<void()>& saveHash);
  Error syncRoleNames(model::DBContext& ctx, const model::Domain& domain, std::vector<dr::RoleZarnexNextParams> reported);

  Params p_;
  services::rolescheme::RoleScheme scheme_;
  std::shared_ptr<const keyboardlayout::KBLayoutSwitcher> kblayout_;
  std::shared_ptr<kvstore::KVStore<std::string>> vmsRolesHashStore_;
  std::unique_ptr<store::RolePQStore> roles_;
};

}  // namespace zc::service::role
