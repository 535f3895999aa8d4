// The steps that both service layers' domain role services take alike, told once: opening a
// policy in place of the one in force for the same user node and domain node, and removing a
// user's own node with its policies, each recording the VMS role change it brings. The layers
// differ only in how a change is recorded (the older one asks its synchronisation service, the
// newer one writes the records and leaves the domains in "syncDomains"), which they pass in.
#pragma once

#include <functional>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::store {
class RolePQStore;
struct PolicyReach;
}  // namespace zc::store

namespace zc::services::domainrole {

namespace dr = model::domainroles;
using domainsync::VMSRolesByDomain;

// Records what changed between the snapshots taken at t (before may be null).
using RecordChange =
    std::function<Error(model::DBContext&, Time, const VMSRolesByDomain* before, const VMSRolesByDomain* after)>;

// Ends the policy of the same user node on the same domain node in force at t (if any) and inserts
// policy (its ID set). The before snapshot is skipped when skipBefore (a node just made reaches
// nobody yet). The users and domains the new policy reaches.
Result<store::PolicyReach> OpenNewPolicyWithCloseExist(model::DBContext& ctx, store::RolePQStore& roles, Time t,
                                                       dr::Policy& policy, bool skipBefore, const RecordChange& record);

// Ends the policies of a user's own node, removes it (the user's direct policies are rebuilt from
// his other nodes) and records the change at t.
Error DeleteUserOwnNodeWithPolicies(model::DBContext& ctx, store::RolePQStore& roles, Time t, const dr::UserNode& node,
                                    const RecordChange& record);

// The live domains that the users' nodes (and their ancestors) reach through policies in force
// now: the domains a removal of the users' nodes can change.
Result<std::vector<int64_t>> DomainIDsReachedByUsers(model::DBContext& ctx, store::RolePQStore& roles,
                                                     const std::vector<int64_t>& userIDs);

// Ends the policies of all the users' live nodes and removes the nodes (their direct policies go).
Error RemoveUsersNodesAndPolicies(model::DBContext& ctx, store::RolePQStore& roles, const std::vector<int64_t>& userIDs);

}  // namespace zc::services::domainrole
