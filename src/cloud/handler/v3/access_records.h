// The answers of API version 3 that carry access control: domain roles, nodes of the user and
// domain trees (alone, as whole branches, as search and parent-list elements), policies with their
// nodes, the users holding roles in a domain, and global roles. Pure conversions of the service
// records: none touches the store or fails.
#pragma once

#include <vector>

#include "cloud/handler/v3/boilerplate/api.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/user.h"

namespace zc::v3 {

// A domain role: its permission names (in the set's order), its VMS permissions kind to value,
// never its children.
boilerplate::TreeRoleNode convertTreeRoleNode(const model::domainroles::RoleNode& role);

// A node of the user tree alone (no children; the session counts are never filled) and with its
// whole subtree.
boilerplate::TreeUserNode convertTreeUserNode(const model::domainroles::UserNode& node);
boilerplate::TreeUserNode convertUserTreeBranch(const model::domainroles::UserNode& node);

// A node of the domain tree alone (no children).
boilerplate::TreeDomainNode convertTreeDomainNode(const model::domainroles::DomainNode& node);

// A policy with its three nodes; no policy: only "fromTime" (the zero time).
boilerplate::PolicyExt convertPolicyExt(const model::domainroles::PolicyExt* policy);

// One holder of a role in a domain: a user (with his subscription when he has one) or a group.
boilerplate::UserNode convertUserNode(const model::UserNodes* entry);

boilerplate::DomainSearchListElement convertDomainSearchListElement(const model::domainroles::DomainNode& node);
boilerplate::UserSearchListElement convertUserSearchListElement(const model::domainroles::UserNode& node);
// The found nodes of both trees, each list in its order.
boilerplate::NodesSearchResult convertSearchUserDomainNodesResp(const std::vector<model::domainroles::UserNode>& users,
                                                               const std::vector<model::domainroles::DomainNode>& domains);

// A branch of the domain tree with the caller's permissions on every node (under "childs").
boilerplate::TreeDomainNodeWithUserDomainPermissions convertDomainBranchWithPermsToResp(
    const model::domainroles::DomainNodeWithAdditionalData& branch);

// A global role: "isLdapRole" exactly for type "ldap"; the member count is never filled.
boilerplate::GlobalRole convertGlobalRoleToResp(const model::globalroles::GlobalRole& role);

}  // namespace zc::v3
