/*
 * Builds the API's answer structures from the service's records by field copies, each function
 * returning a fresh value. The single-node conversions are the building blocks: a user branch, a
 * policy and a domain branch call them for their nodes, and the two branch conversions then
 * recurse over the children. Where an optional number, text or flag is missing, the answer carries
 * 0, an empty string or false; a missing nested record leaves its answer field as constructed. No
 * state is shared, so the order of calls does not matter.
 */
#include "cloud/handler/v3/access_records.h"

#include "cloud/handler/v3/domain_records.h"

namespace zc::v3 {

namespace bp = boilerplate;
namespace dr = model::domainroles;

bp::TreeRoleNode convertTreeRoleNode(const dr::RoleNode& role) {
  bp::TreeRoleNode out;
  out.Deprecated = role.Deprecated;
  out.DomainOnly = role.DomainOnly;
  out.Id = role.ID;
  out.Name = role.Name;
  out.Path = role.Path;
  out.Permissions.assign(role.Permissions.begin(), role.Permissions.end());
  // A kind without a value keeps its key and gets an empty string, so the client cannot tell it
  // from a kind whose value is stored empty.
  for (const auto& [kind, value] : role.VmsPermissions) out.VmsPermissions.emplace(kind, value.value_or(""));
  out.VmsRoleName = role.VMSRoleName.value_or("");
  return out;
}

bp::TreeUserNode convertTreeUserNode(const dr::UserNode& node) {
  bp::TreeUserNode out;
  out.Id = node.ID;
  out.Name = node.Name;
  out.Path = node.Path;
  out.UserId = node.UserID.value_or(0);
  out.UserName = node.UserName.value_or("");
  out.UserSurname = node.UserSurname.value_or("");
  return out;
}

bp::TreeUserNode convertUserTreeBranch(const dr::UserNode& node) {
  bp::TreeUserNode out = convertTreeUserNode(node);
  out.Children.reserve(node.Children.size());
  for (const auto& child : node.Children) {
    // Children are held by pointer and null ones are dropped: [A, null, B] reserves three places
    // and fills two, A before B. Each level of the tree costs one level of recursion.
    if (child) out.Children.push_back(convertUserTreeBranch(*child));
  }
  return out;
}

bp::TreeDomainNode convertTreeDomainNode(const dr::DomainNode& node) {
  return bp::TreeDomainNode{.DomainId = node.DomainID.value_or(0), .Id = node.ID, .Name = node.Name, .Path = node.Path};
}

bp::PolicyExt convertPolicyExt(const dr::PolicyExt* policy) {
  bp::PolicyExt out;
  if (!policy) return out;
  // The three nodes are tested one by one, so a policy that carries only some of them converts
  // without dereferencing a null.
  if (policy->DomainNode) out.DomainNode = convertTreeDomainNode(*policy->DomainNode);
  out.FromTime = policy->FromTime;
  out.FromUserId = policy->FromUserID.value_or(0);
  out.Id = policy->ID;
  if (policy->RoleNode) out.RoleNode = convertTreeRoleNode(*policy->RoleNode);
  out.ToTime = policy->ToTime;
  if (policy->UserNode) out.UserNode = convertTreeUserNode(*policy->UserNode);
  out.VmsRoleNameOverride = policy->VMSRoleNameOverride.value_or("");
  return out;
}

bp::UserNode convertUserNode(const model::UserNodes* entry) {
  bp::UserNode out;
  if (!entry) return out;
  if (entry->UserNode) {
    out.Name = entry->UserNode->Name;
    out.Path = entry->UserNode->Path;
  }
  // Set before the user test: an entry without a user leaves at the early return below as a group,
  // and only one that reaches the end is changed to "user".
  out.Type = "group";
  if (entry->RoleNode) {
    out.Role = bp::UserNodeRole{.Name = entry->RoleNode->Name, .Path = entry->RoleNode->Path,
                                .VmsRoleName = entry->RoleNode->VMSRoleName.value_or("")};
  }
  if (!entry->User) return out;
  const model::User& u = *entry->User;
  out.User = bp::UserNodeUser{.Email = u.Email, .Id = u.ID, .Title = u.Name};
  // Looked at only past the user test, so a subscription on an entry without a user does not reach
  // the answer.
  if (const auto* s = entry->DomainSubscription.get()) {
    bp::UserNodeSubscription sub;
    // Email is offered whatever the user has and "sms" only with a phone, so a user with a phone
    // gets {"email", "sms"}.
    sub.Can = {"email"};
    if (u.IsPhoneExists()) sub.Can.emplace_back("sms");
    sub.Actual = s->Type.value_or("");
    sub.EventTypes.SubscribedOnDetectorAlarms = s->SubscribeOnDetectors.value_or(false);
    sub.EventTypes.SubscribedOnDisconnectionAlarms = s->SubscribeOnDisconnections.value_or(false);
    out.Subscription = std::move(sub);
  }
  out.Type = "user";
  return out;
}

bp::DomainSearchListElement convertDomainSearchListElement(const dr::DomainNode& node) {
  return bp::DomainSearchListElement{
      .DomainId = node.DomainID.value_or(0), .Id = node.ID, .Name = node.Name, .Path = node.Path};
}

bp::UserSearchListElement convertUserSearchListElement(const dr::UserNode& node) {
  return bp::UserSearchListElement{.Id = node.ID,
                                   .Name = node.Name,
                                   .Path = node.Path,
                                   .UserId = node.UserID.value_or(0),
                                   .UserName = node.UserName.value_or(""),
                                   .UserSurname = node.UserSurname.value_or("")};
}

bp::NodesSearchResult convertSearchUserDomainNodesResp(const std::vector<dr::UserNode>& users,
                                                       const std::vector<dr::DomainNode>& domains) {
  bp::NodesSearchResult out;
  out.DomainNodesList.reserve(domains.size());
  for (const auto& d : domains) out.DomainNodesList.push_back(convertDomainSearchListElement(d));
  out.UserNodesList.reserve(users.size());
  for (const auto& u : users) out.UserNodesList.push_back(convertUserSearchListElement(u));
  return out;
}

bp::TreeDomainNodeWithUserDomainPermissions convertDomainBranchWithPermsToResp(
    const dr::DomainNodeWithAdditionalData& branch) {
  bp::TreeDomainNodeWithUserDomainPermissions out;
  if (const auto* data = branch.DomainData.get()) {
    bp::DomainNodeWithPermsDomainData d;
    if (data->Coordinates) d.Coords = bp::Coords{.Lat = data->Coordinates->Lat, .Lng = data->Coordinates->Lng};
    // Without links data, Online and the two URLs keep their constructed values, while the type
    // and any coordinates are still sent.
    if (const auto* links = data->DomainLinksData.get()) {
      d.Online = links->Online;
      d.WebClientURL = links->WebClientURL;
      d.WebConfiguratorURL = links->WebConfiguratorURL;
    }
    d.Type = data->Type;
    out.DomainData = std::move(d);
  }
  out.DomainNode = convertTreeDomainNode(branch.DomainNode);
  out.UserDomainPermissions = convertPermissions(branch.UserDomainNodePermissions.get());
  out.Childs.reserve(branch.Childs.size());
  // Children are held by value here, so unlike in the user tree there is no null to skip; their
  // order is kept.
  for (const auto& child : branch.Childs) out.Childs.push_back(convertDomainBranchWithPermsToResp(child));
  return out;
}

bp::GlobalRole convertGlobalRoleToResp(const model::globalroles::GlobalRole& role) {
  bp::GlobalRole out;
  out.Deprecated = role.Deprecated;
  out.Id = role.ID;
  // The type is optional and is tested before it is read; a role without one is reported as not
  // LDAP.
  out.IsLdapRole = role.Type && *role.Type == "ldap";
  out.Name = role.Name;
  // Left out of the answer when the role has none.
  if (!role.Permissions.empty()) out.Permissions.emplace(role.Permissions.begin(), role.Permissions.end());
  out.Rank = role.Rank;
  return out;
}

}  // namespace zc::v3
