// The newer service layer's domain role service: users' own nodes and group nodes of the user
// tree, the service domain's role, the default role of a new domain, the resident policy of a
// verified ReveDU resident, and the clearing of a deleted domain's role data.
//
// Unlike the older domain role service it checks no permission (its callers do), opens no
// transaction (everything runs on the caller's, carried by the request context) and publishes
// nothing: every change that can alter which VMS roles users hold writes its role-sync audit
// records itself, in the same transaction, and leaves the domains concerned under the request
// value "syncDomains"; a removed domain node's id is left under "domain-node-id". The callers act
// on both after the commit. What it does alike with the older service is one code (shared.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::store {
class Store;
}

namespace zc::services::domainrole {

namespace dr = model::domainroles;

// The request value of a removed domain-tree node's id.
inline constexpr const char* kDomainNodeIDKey = "domain-node-id";

class Service {
 public:
  struct Params {
    cloud::config::Config Cfg;  // ServiceDomainRoleName
    std::shared_ptr<store::Store> Store;
    // The path of the role scheme's administrator role node; empty: that of the scheme
    // RoleSchemeName names ("1" in every built-in scheme).
    std::string AdminRolePath;
  };
  // "params validate error: store is required".
  static Result<std::shared_ptr<Service>> NewDomainRolesService(Params params);

  // ---- users' own nodes ----------------------------------------------------------------------

  // Under parent (the root user node when absent), named by the e-mail, type "ldap" for directory
  // users.
  Result<dr::UserNode> CreateUserUserNode(model::DBContext& ctx, const model::User& user,
                                          const std::optional<dr::UserNode>& parent);
  Result<std::vector<dr::UserNode>> CreateUserUserNodes(model::DBContext& ctx, const std::vector<model::User>& users,
                                                        const std::optional<dr::UserNode>& parent);
  Error UpdateUserNodeByUserID(model::DBContext& ctx, int64_t userID, const std::string& name);
  Result<bool> IsUserHasUserNode(model::DBContext& ctx, int64_t userID);
  Result<bool> IsUserHasManyUserNodes(model::DBContext& ctx, int64_t userID);
  Result<std::vector<int64_t>> FilterUserIDsWithSingleNode(model::DBContext& ctx, const std::vector<int64_t>& userIDs);

  // ---- group nodes ---------------------------------------------------------------------------

  // An empty type is stored as none.
  Result<dr::UserNode> CreateGroupUserNode(model::DBContext& ctx, int64_t parentID, const std::string& name,
                                           const std::string& type);
  Result<dr::UserNode> FindUserNodeByID(model::DBContext& ctx, int64_t id);
  Result<dr::UserNode> FindUserNodeWithChildsByNodeID(model::DBContext& ctx, int64_t id);
  // The name is used exactly as given; the request's audit message gets the node and both names.
  Error UpdateUserNode(model::DBContext& ctx, const dr::UserNode& node, const std::string& name);

  // ---- removals --------------------------------------------------------------------------------

  // A group with live children is refused; a user's own node goes with its VMS role change.
  Error DeleteUserNodeWithPolicies(model::DBContext& ctx, const dr::UserNode& node);
  // Users' own nodes in one batch (one change record), then the groups, which must be empty (the
  // other nodes of the list do not count as gone): "errors.cant.delete.user.node.not.empty".
  Error DeleteUserNodesWithPolicies(model::DBContext& ctx, const std::vector<dr::UserNode>& nodes);
  // Everything below the node, children in name order, then the node. No user is deleted.
  Error DeleteTreeBranch(model::DBContext& ctx, const dr::UserNode* node);
  Error DeleteUsersUserNodesWithPolicies(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  // All nodes and policies of users being deleted.
  Error DeleteLeafUserNodesByUsers(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error DeleteLeafUserNodeByUser(model::DBContext& ctx, int64_t userID);

  // ---- roles and policies ----------------------------------------------------------------------

  // Every live node of the user without a policy in force on the service domain's node gets the
  // service domain's role there.
  Error AssignServiceDomainRole(model::DBContext& ctx, const model::User& user, const model::Domain& serviceDomain);
  // The same for many users, every current policy there ended and replaced.
  Error AssignServiceDomainRoleToUsers(model::DBContext& ctx, const std::vector<model::User>& users,
                                       const model::Domain& serviceDomain);
  // The scheme's administrator role for the user on the new domain from t on (the domain's node
  // made when missing); the new policy's id.
  Result<int64_t> AssignDefaultRole(model::DBContext& ctx, Time t, const model::Domain& domain,
                                    const model::User& user);
  // A verified resident's view of his section: a policy of the role (named roleName) on the domain
  // whose name is the address, with the section as VMS role. An address that names several
  // domains is refused.
  Error AssignReveDUResidentPolicy(model::DBContext& ctx, const model::User& user, const std::string& address,
                                   const std::string& section, const std::string& roleName);
  Result<bool> IsUserHasDefaultRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                            const model::User& user);
  Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> GetUsersAndDomainsForPolicy(model::DBContext& ctx,
                                                                                            int64_t policyID);

  // ---- domains ---------------------------------------------------------------------------------

  Result<std::vector<int64_t>> GetDomainGroupDomainIDs(model::DBContext& ctx, const std::string& path);
  Error UpdateDomainNodeNameByDomainId(model::DBContext& ctx, int64_t domainID, const std::string& name);
  // The users who hold, or held, a right in the domain through its direct policies, each once.
  Result<std::vector<int64_t>> ListUsersWithRightsInDomain(model::DBContext& ctx, int64_t domainID);
  // The domain's VMS role names and its nodes are marked removed; "domain-node-id" is set.
  Error DeleteDomainRelatedInfo(model::DBContext& ctx, int64_t domainID);

 private:
  explicit Service(Params p);
  Time now() const;
  Result<dr::RoleNode> serviceDomainRole(model::DBContext& ctx);
  Result<dr::DomainNode> serviceDomainNode(model::DBContext& ctx, const model::Domain& domain);
  Error deleteLeafNodesBatch(model::DBContext& ctx, const std::vector<int64_t>& ids);

  Params p_;
};

}  // namespace zc::services::domainrole
