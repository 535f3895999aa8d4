// The role store: the user and domain trees, policies and their direct policies, role nodes,
// VMS role names, policy listings, global roles of users, and the upkeep of the trees.
// Statements and code: trees.cpp, policies.cpp, direct_policies.cpp, role_lookups.cpp,
// roles.cpp, vms_roles.cpp, policy_listings.cpp, global_roles.cpp, tree_upkeep.cpp.
//
// Paths are ltree paths under the root "1". Tree moves rewrite the leading part of every path at
// or below the moved node with subpath and ||; policies follow their nodes' paths through the
// cascading foreign keys, and the direct policies of the users or domains concerned are rebuilt
// in the caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/model/domain.h"
#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/store/postgres/store.h"

namespace zc::store {

// One user and domain still reached through the direct policies of a policy that has ended.
struct ExpiredDirectPolicy {
  int64_t PolicyID = 0;
  int64_t UserID = 0;
  int64_t DomainID = 0;
};

class RolePQStore : public Store {
 public:
  explicit RolePQStore(const Store& s) : Store(s) {}

  // ---- user and domain trees (trees.cpp) -------------------------------------------------------------

  // The user's live node. None: ErrEntryNotFound(); several: the first one (into node) and
  // ErrMoreThanOneUserNodeForUser().
  Error FindUserNodeByUser(model::DBContext& ctx, const model::User& user, dr::UserNode& node);
  Result<std::vector<dr::UserNode>> FindUserNodesByUserIDs(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  // An empty list answers an empty list.
  Result<std::vector<dr::UserNode>> FindUserNodesByUsersIds(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Result<bool> IsUserHasManyUserNodes(model::DBContext& ctx, int64_t userID);
  Result<std::vector<int64_t>> FilterUserIDsWithSingleNode(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Result<bool> IsUserHasUserNode(model::DBContext& ctx, int64_t userID);
  Result<dr::UserNode> FindUserNodeByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<dr::UserNode>> FindUserNodesByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<dr::UserNode> FindUserNodeByPath(model::DBContext& ctx, const std::string& path);
  Result<std::vector<dr::UserNode>> FindUserNodesByPathList(model::DBContext& ctx, const std::vector<std::string>& paths);
  Result<std::vector<dr::UserNode>> FindUserNodeByNamePart(model::DBContext& ctx, const std::vector<std::string>& parts);

  Result<dr::DomainNode> FindDomainNodeByDomainID(model::DBContext& ctx, int64_t domainID);
  Result<dr::DomainNode> FindDomainNodeByDomainName(model::DBContext& ctx, const std::string& name);
  // The live leaves of the live domains of that name (blanks around either ignored, any case),
  // two at most, by id.
  Result<std::vector<dr::DomainNode>> FindDomainNodesByDomainName(model::DBContext& ctx, const std::string& name);
  Result<dr::DomainNode> FindDomainNodeByID(model::DBContext& ctx, int64_t id);
  // The same, its row held in share mode (and the domain tree's lock in shared mode) until the
  // caller's transaction ends: what is written for the node (a list's binding) cannot outlive a
  // deletion of it committed at the same moment.
  Result<dr::DomainNode> FindDomainNodeByIDForShare(model::DBContext& ctx, int64_t id);
  Result<std::vector<dr::DomainNode>> FindDomainNodesByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<dr::DomainNode> FindDomainNodeByPath(model::DBContext& ctx, const std::string& path);
  Result<std::vector<dr::DomainNode>> FindDomainNodesByPathList(model::DBContext& ctx,
                                                                const std::vector<std::string>& paths);
  Result<std::vector<dr::DomainNode>> ListDomainNodeChildren(model::DBContext& ctx, int64_t nodeID);
  Result<std::vector<dr::DomainNode>> FindDomainNodeAllLeaves(model::DBContext& ctx, const std::string& path);
  Result<std::vector<int64_t>> GetDomainGroupDomainIDs(model::DBContext& ctx, const std::string& path);
  Result<std::vector<dr::DomainNode>> FindDomainNodeLeavesByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<int64_t> GetDomainNodeGroupWithMaxPathByID(model::DBContext& ctx, int64_t nodeID);
  Result<std::vector<dr::DomainNode>> FindDomainNodeByNamePart(model::DBContext& ctx,
                                                               const std::vector<std::string>& parts);
  Result<std::vector<dr::DomainNode>> FindDomainNodeByNamePartWithDomainListFilter(
      model::DBContext& ctx, const std::vector<std::string>& parts, const std::vector<int64_t>& nodeIDs);

  Result<bool> CheckIfParentHasDomainNodeWithTheSameName(model::DBContext& ctx, int64_t exceptID,
                                                         const std::string& parentPath, const std::string& name);
  Result<bool> CheckIfParentHasUserNodeWithTheSameName(model::DBContext& ctx, int64_t exceptID,
                                                       const std::string& parentPath, const std::string& name);
  Error UpdateDomainNodeName(model::DBContext& ctx, int64_t id, const std::string& name);
  Error UpdateDomainNodeNameByDomainId(model::DBContext& ctx, int64_t domainID, const std::string& name);

  // A new group under the parent, numbered after the largest group number under it (the parent
  // row is locked until the caller's transaction ends).
  Result<dr::DomainNode> InsertDomainNodeWithGeneratingPath(model::DBContext& ctx, int64_t parentID,
                                                            const std::string& parentPath, const std::string& name);
  // Inserts the node (ID set) and, for a domain leaf, adds the domain's direct policies. The
  // record keeps its ID also when the second step fails.
  Error InsertDomainNode(model::DBContext& ctx, dr::DomainNode& node);
  // The live node of the record's domain (into node, false), else InsertDomainNode (true).
  Result<bool> FindOrInsertDomainNode(model::DBContext& ctx, dr::DomainNode& node);
  // Update-else-insert keyed by path (a soft-deleted node comes back under its old id), then the
  // user's direct policies are rebuilt.
  Error InsertUserNode(model::DBContext& ctx, dr::UserNode& node);
  // 1000 nodes to a statement; ids matched back by path.
  Error InsertUserNodes(model::DBContext& ctx, std::vector<dr::UserNode>& nodes);
  // Moves the node and its subtree under newPath and rebuilds the direct policies of the domains
  // below it.
  Error UpdateDomainNodeParent(model::DBContext& ctx, const dr::DomainNode& node, const std::string& newPath);

  // ---- policies (policies.cpp) --------------------------------------------------------------------------

  Result<dr::Policy> FindExistedPolicy(model::DBContext& ctx, model::Time at, int64_t domainNodeID,
                                       int64_t userNodeID);
  Result<bool> FindExistedPolicyForUserNode(model::DBContext& ctx, const dr::UserNode& node);
  Result<bool> FindExistedPolicyForDomainNode(model::DBContext& ctx, const dr::DomainNode& node);
  Result<dr::PolicyExt> FindPolicyExtByID(model::DBContext& ctx, model::Time at, int64_t policyID);
  Result<std::vector<dr::PolicyExt>> FindPolicyExtByIDs(model::DBContext& ctx, model::Time at,
                                                        const std::vector<int64_t>& policyIDs);
  Result<dr::Policy> FindPoliciesByUserAndDomain(model::DBContext& ctx, model::Time at, const model::Domain& domain,
                                                 const model::User& user, const std::string& roleName);
  Result<std::vector<dr::DomainNode>> ListUserDomainNodesIfHasPolicy(model::DBContext& ctx, const model::User& user);
  Result<std::vector<dr::DomainNode>> FindDomainNodesByPathListIfHasPolicy(model::DBContext& ctx,
                                                                           const model::User& user,
                                                                           const std::vector<std::string>& paths);
  // Inserts the policy (ID set) with its direct policies; the users and domains it reaches.
  Result<PolicyReach> InsertPolicy(model::DBContext& ctx, dr::Policy& policy);
  // The reach of the last policy of the list.
  Result<PolicyReach> InsertPolicies(model::DBContext& ctx, std::vector<dr::Policy>& policies);
  Error UpdatePoliciesVmsOverrideName(model::DBContext& ctx, int64_t roleNodeID, const std::string& oldName,
                                      const std::string& newName);
  // Removes the policies' direct policies and closes them at the instant (a policy that starts
  // later is closed at its start: it never comes into force).
  Error DeletePolicies(model::DBContext& ctx, model::Time at, const std::vector<int64_t>& policyIDs);
  Error DeletePoliciesByDomainAndUserNodeIDs(model::DBContext& ctx, model::Time at, int64_t domainNodeID,
                                             const std::vector<int64_t>& userNodeIDs);
  Error DeletePoliciesByUserNodeIDs(model::DBContext& ctx, const std::vector<int64_t>& userNodeIDs);

  Error reCreateUsersDirectPolicies(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error reCreateUsersDirectPoliciesIfNeeded(model::DBContext& ctx, std::span<const dr::UserNode> nodes);
  // The rows of one user's direct policies, from the policies that affect it (read beforehand),
  // added to `pending` for the caller to write; the domains each policy reaches are read once per
  // rebuild (`domains`).
  Error createUserDirectPolicies(model::DBContext& ctx, int64_t userID, const std::vector<dr::Policy>& policies,
                                 std::unordered_map<int64_t, std::vector<int64_t>>& domains,
                                 std::vector<dr::DirectPolicy>& pending);
  Error reCreateDomainsDirectPolicies(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  Error createDomainDirectPolicies(model::DBContext& ctx, int64_t domainID);

  // ---- reach of policies (direct_policies.cpp) -------------------------------------------------------------

  Result<PolicyReach> GetUsersAndDomainsForPolicy(model::DBContext& ctx, int64_t policyID);
  Result<PolicyReach> GetUsersAndDomainsForPolicies(model::DBContext& ctx, const std::vector<int64_t>& policyIDs);
  Result<std::vector<int64_t>> getUserIDsByPolicyID(model::DBContext& ctx, int64_t policyID);
  Result<std::vector<int64_t>> getDomainIDsByPolicyID(model::DBContext& ctx, int64_t policyID);
  // The policies in force at t placed on the node at path or on one of its ancestors, by id.
  Result<std::vector<int64_t>> ListPolicyIDsAtOrAboveUserPath(model::DBContext& ctx, const std::string& path,
                                                              model::Time t);
  // The policies in force at t placed on the domain node at path or on one of its ancestors, by id.
  Result<std::vector<int64_t>> ListPolicyIDsAtOrAboveDomainPath(model::DBContext& ctx, const std::string& path,
                                                                model::Time t);
  // The users of the live user nodes at or below path, each once.
  Result<std::vector<int64_t>> ListUserIDsAtOrBelowUserPath(model::DBContext& ctx, const std::string& path);
  // The users the domain's direct policies name, each once, whatever the policies' ranges.
  Result<std::vector<int64_t>> ListUserIDsOfDomainDirectPolicies(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<dr::Policy>> getPoliciesByUserId(model::DBContext& ctx, int64_t userID);
  // getPoliciesByUserId for each user, in one statement.
  Result<std::vector<std::vector<dr::Policy>>> getPoliciesByUserIds(model::DBContext& ctx,
                                                                    std::span<const int64_t> userIDs);
  Result<std::vector<dr::Policy>> getPoliciesByDomainId(model::DBContext& ctx, int64_t domainID);

  // ---- role and VMS role-name lookups (role_lookups.cpp) ---------------------------------------------------

  Result<dr::RoleNode> FindRoleNodeByName(model::DBContext& ctx, const std::string& name);
  Result<dr::RoleNode> FindRoleNodeById(model::DBContext& ctx, int64_t id);
  Result<dr::RoleNode> FindRoleNodeByPath(model::DBContext& ctx, const std::string& path);
  // An absent or empty list excludes nothing.
  Result<std::vector<std::string>> ListRolesNotChildsFor(model::DBContext& ctx,
                                                         const pgcustomtypes::StringArray& rolePaths);
  Result<std::vector<std::string>> ListUniqueRoleNamesByDomain(model::DBContext& ctx, const model::User& user,
                                                               const model::Domain& domain);
  Result<std::vector<std::string>> ListUserRolesPathsWithAnyPermissions(model::DBContext& ctx, int64_t userID,
                                                                        int64_t domainNodeID,
                                                                        const std::vector<std::string>& perms);
  Result<std::vector<std::string>> ListVMSRoleNamesByDomains(model::DBContext& ctx,
                                                             const std::vector<model::Domain>& domains);
  Result<std::vector<dr::VMSRoleName>> ListVMSRoleNamesByDomain(model::DBContext& ctx, const model::Domain& domain);
  Result<std::vector<dr::VMSRoleName>> ListVMSRoleNamesByName(model::DBContext& ctx, const std::string& name);
  Result<dr::VMSRoleName> GetVMSRoleByDomainAndName(model::DBContext& ctx, int64_t domainID, const std::string& name);

  // ---- role nodes and roles (roles.cpp) ----------------------------------------------------------------------

  Result<dr::RoleNode> GetRoleByName(model::DBContext& ctx, const std::string& name);
  Result<dr::RoleNode> GetRoleByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<dr::RoleNode>> GetRoleNodes(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<dr::DomainVMSPerms> GetRoleVMSPermissionsByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<dr::RoleNode>> GetAllDomainRoles(model::DBContext& ctx, bool withoutDeprecated);
  Result<std::vector<dr::RoleNode>> GetRolesNotHigherThanPaths(model::DBContext& ctx,
                                                               const std::vector<std::string>& paths,
                                                               bool withoutDeprecated);
  Result<int64_t> GetRoleNodeGroupMaxPath(model::DBContext& ctx, int64_t roleNodeID);
  // Whether the assigner may give the named role to the user in the domain: one of its roles in
  // the domain is at or above both the user's current role there (if any) and the target role.
  Result<bool> IsAssignerRoleAllowToChangeUserRole(model::DBContext& ctx, const model::Domain& domain,
                                                   const model::User& assigner, const model::User& user,
                                                   const std::string& roleName);

  // ---- VMS role names (vms_roles.cpp) ------------------------------------------------------------------------

  Result<std::vector<std::string>> GetVMSRoleNamesByDomain(model::DBContext& ctx, int64_t domainID, bool onlyWithSite,
                                                           const std::vector<std::string>& exclude);
  Result<std::map<int64_t, dr::VMSRoleName>> GetOrCreateVMSRoleNames(model::DBContext& ctx,
                                                                     const std::vector<model::Domain>& domains,
                                                                     const std::string& name,
                                                                     std::optional<int64_t> siteID);
  Error UpdateVMSRoleByID(model::DBContext& ctx, const model::Domain& domain, int64_t id, const std::string& name);
  Error MarkVMSRoleDeleted(model::DBContext& ctx, const model::Domain& domain, int64_t id);
  Error MarkDomainAllVMSRolesDeleted(model::DBContext& ctx, int64_t domainID);
  Result<bool> IsVMSRoleBasedOnRerozDomainRole(model::DBContext& ctx, int64_t roleNodeID,
                                               const std::string& vmsRoleName);
  using VMSRolesByDomain = std::map<int64_t, dr::VMSRolesByUser>;
  Result<VMSRolesByDomain> FindCurrentVMSRolesForPolicyDomains(model::DBContext& ctx, int64_t policyID);
  Result<VMSRolesByDomain> FindCurrentVMSRolesForPoliciesDomains(model::DBContext& ctx,
                                                                 const std::vector<int64_t>& policyIDs);
  Result<VMSRolesByDomain> FindCurrentVMSRolesForDomains(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);

  // ---- policy listings (policy_listings.cpp) ---------------------------------------------------------------

  Result<dr::Policy> GetPolicyByID(model::DBContext& ctx, int64_t id);
  Result<std::vector<dr::PolicyExt>> ListPoliciesWithRole(model::DBContext& ctx, int64_t roleNodeID);
  Result<std::vector<dr::PolicyExt>> ListPolicies(model::DBContext& ctx, std::optional<int64_t> domainNodeID,
                                                  std::optional<int64_t> userNodeID,
                                                  const std::optional<dr::QueryParams>& params,
                                                  std::optional<bool> isHidden);
  Result<std::vector<dr::PolicyExt>> ListPoliciesWithRoleRestriction(model::DBContext& ctx,
                                                                     std::optional<int64_t> domainNodeID,
                                                                     const std::optional<dr::QueryParams>& params,
                                                                     std::optional<bool> isHidden,
                                                                     const std::vector<std::string>& rolePaths);

  // ---- global roles of users (global_roles.cpp) --------------------------------------------------------------

  Result<gr::GlobalRole> GetGlobalRoleByID(model::DBContext& ctx, int64_t id);
  Result<gr::GlobalRole> GetGlobalRoleByName(model::DBContext& ctx, const std::string& name);
  Result<gr::GlobalRole> GetGlobalRoleByUID(model::DBContext& ctx, const std::string& uid);
  Result<std::vector<gr::GlobalRole>> GetGlobalRoles(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // The same, each row held to the end of the caller's transaction (for an edit of the roles).
  Result<std::vector<gr::GlobalRole>> GetGlobalRolesForUpdate(model::DBContext& ctx, const std::vector<int64_t>& ids);
  // The role, its row held to the end of the caller's transaction against its deletion (a role
  // given to a group) or against every other writer (the role's deletion, which then finds every
  // group that took the role before it). ErrEntryNotFound() for a role that is gone, also one whose
  // deletion committed while this waited.
  Result<gr::GlobalRole> GetGlobalRoleForShare(model::DBContext& ctx, int64_t id);
  Result<gr::GlobalRole> GetGlobalRoleForUpdate(model::DBContext& ctx, int64_t id);
  Result<std::vector<gr::GlobalRole>> GetUserRoles(model::DBContext& ctx, int64_t userID);
  Result<bool> IsUserHasRole(model::DBContext& ctx, int64_t userID, const std::string& uid);
  // 0 for a user without live groups.
  Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID);
  Result<std::vector<gr::GlobalRole>> ListGlobalRoles(model::DBContext& ctx, bool withoutDeprecated);
  Error InsertGlobalRole(model::DBContext& ctx, gr::GlobalRole& role);

  // ---- node upkeep and tree queries (tree_upkeep.cpp) ------------------------------------------------------

  Result<std::vector<dr::UserNode>> ListUserNodeChildren(model::DBContext& ctx, int64_t nodeID);
  Result<std::map<int64_t, std::vector<dr::UserNode>>> ListUserNodeChildrenByParentIDs(
      model::DBContext& ctx, const std::vector<int64_t>& parentIDs);
  Result<int64_t> GetUserNodeGroupWithMaxPath(model::DBContext& ctx, int64_t nodeID);
  Error UpdateUserGroupName(model::DBContext& ctx, int64_t nodeID, const std::string& name);
  Error UpdateUserNodeNameByUserID(model::DBContext& ctx, int64_t userID, const std::string& name);
  // Moves the node and its subtree under newPath, rebuilds the direct policies of the users below
  // it and answers the node as stored after the move.
  Result<dr::UserNode> UpdateUserNodeParent(model::DBContext& ctx, const dr::UserNode& node,
                                            const std::string& newPath);
  Error DeleteUserNode(model::DBContext& ctx, const dr::UserNode& node);
  Error DeleteUserNodesByIds(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Error DeleteUserNodesByUserIDs(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error DeleteDomainNode(model::DBContext& ctx, const dr::DomainNode& node);
  Error DeleteDomainNodeByDomain(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<int64_t>> FindDomainIDsAffectedByUserNodes(model::DBContext& ctx, model::Time at,
                                                                const std::vector<int64_t>& userNodeIDs);
  Result<std::vector<dr::UserNode>> GetAllUserNodesNotAssignToRole(model::DBContext& ctx, int64_t roleNodeID);

  // ---- upkeep for the access-control services (access_upkeep.cpp) -----------------------------------------

  // The (policy, user, domain) triples of the direct policies of policies that ended at or before
  // the instant, by policy, user and domain.
  Result<std::vector<ExpiredDirectPolicy>> ListExpiredDirectPolicies(model::DBContext& ctx, model::Time at);
  // Removes the direct policies of the policies; the policy rows stay. An empty list does nothing.
  Error DeleteDirectPoliciesOfPolicies(model::DBContext& ctx, const std::vector<int64_t>& policyIDs);
  // Serialise the changes of one tree's shape (creating, moving and removing nodes) until the
  // transaction of ctx ends: a change reads the tree after the one before it has committed. Only
  // meaningful inside a transaction.
  Error LockUserTree(model::DBContext& ctx);
  Error LockDomainTree(model::DBContext& ctx);
  // Serialise the creations of domain roles until the transaction of ctx ends: a creation looks
  // for its name and takes the next path after the one before it has committed. The start-up's
  // role-scheme step takes it too, first, so that programs starting at once write in turn. Only
  // meaningful inside a transaction.
  Error LockRoleNodes(model::DBContext& ctx);
  // Serialise the openings of policies for one user node until the transaction of ctx ends: an
  // opening finds the policy in force after the one before it has committed. Only meaningful
  // inside a transaction.
  Error LockUserNodePolicies(model::DBContext& ctx, int64_t userNodeID);
  // The same for several user nodes at once, taken in the order of their ids: two transactions
  // that lock some of the same nodes wait for each other at the first one they share, never each
  // holding one that the other waits for.
  Error LockUserNodesPolicies(model::DBContext& ctx, const std::vector<int64_t>& userNodeIDs);
  // Holds the domain node's row until the transaction of ctx ends, in the mode a policy's
  // reference to it takes (key share, which renames and removals do not wait for): a move of the
  // node, which rewrites its path and then the paths of its policies, waits for the holder's
  // commit, or the holder for the move's. Only meaningful inside a transaction.
  Error HoldDomainNodeForPolicies(model::DBContext& ctx, int64_t domainNodeID);
};

}  // namespace zc::store
