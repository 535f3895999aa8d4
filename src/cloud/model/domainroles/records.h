// Records of the domain role trees: user, domain and role nodes, time-bound policies, the VMS
// role names of a domain and the VMS permissions of a role node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model::domainroles {

// The name of one domain permission.
using DomainPermName = std::string;
// A user's permissions in one domain (an hstore column: names with empty values).
using DomainPerms = std::set<DomainPermName>;

// The path of a tree node's parent: the path without its last label ("" for a one-label path).
inline std::string ParentPath(const std::string& path) {
  auto dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(0, dot);
}

// Whether path equals ancestor or lies below it (label-wise, as ltree's <@).
inline bool IsPathAtOrBelow(const std::string& path, const std::string& ancestor) {
  if (path.size() < ancestor.size() || path.compare(0, ancestor.size(), ancestor) != 0) return false;
  return path.size() == ancestor.size() || path[ancestor.size()] == '.';
}

// Whether the set holds one of the names (none for an empty list).
template <class Names>
bool ContainsOneOf(const DomainPerms& set, const Names& names) {
  for (const auto& n : names) {
    if (set.contains(std::string(n))) return true;
  }
  return false;
}

// A user's node of a domain role tree (a group node has no user). UserName and UserSurname are
// no columns of the table: lookups that join the node's user fill them.
struct UserNode {
  int64_t ID = 0;                                  // "id", id
  std::string Path;                                // "path", path
  std::string Name;                                // "name", name
  std::optional<std::string> UserName;             // "user_name", user_name
  std::optional<std::string> UserSurname;          // "user_surname", user_surname
  std::optional<int64_t> UserID;                   // "user_id", user_id
  std::optional<zc::json::Time> DeletedAt;         // "history_time", history_time
  std::optional<std::string> Type;                 // "type", type: "ldap" for nodes of a directory
  std::vector<std::shared_ptr<UserNode>> Children;  // "children"

  bool IsLeaf() const { return UserID.has_value(); }
  bool IsGroup() const { return !UserID.has_value(); }
  bool IsLdapGroup() const { return Type && *Type == "ldap" && !UserID; }
  bool IsLdapUserNode() const { return Type && *Type == "ldap" && UserID; }
  std::string GetParentPath() const { return ParentPath(Path); }
};

// The bare row of the user tree: UserNode without the joined names.
struct UserNodeOrigin {
  int64_t ID = 0;
  std::string Path;
  std::string Name;
  std::optional<int64_t> UserID;
  std::optional<zc::json::Time> DeletedAt;
  std::optional<std::string> Type;

  static UserNodeOrigin From(const UserNode& n) { return {n.ID, n.Path, n.Name, n.UserID, n.DeletedAt, n.Type}; }
};

// A node of the domain tree.
struct DomainNode {
  int64_t ID = 0;     // "id", id
  std::string Path;   // "path", path
  std::string Name;   // "name", name
  std::optional<int64_t> DomainID;  // "domain_id", domain_id: set on leaves that stand for a domain
  std::optional<zc::json::Time> DeletedAt;  // history_time
  bool IsHidden = false;                    // is_hidden: the node of a service domain
  std::vector<std::shared_ptr<DomainNode>> Children;  // "children"

  bool IsLeaf() const { return DomainID.has_value(); }
  bool IsGroup() const { return !DomainID.has_value(); }
  std::string GetParentPath() const { return ParentPath(Path); }
};

// A node of a domain role tree: a named set of domain permissions and VMS permissions.
struct RoleNode {
  int64_t ID = 0;    // "id", id
  std::string Path;  // "path", path
  std::string Name;  // "name", name
  std::optional<std::string> VMSRoleName;  // vms_role_name
  DomainPerms Permissions;                 // permissions (empty: NULL)
  std::map<std::string, std::optional<std::string>> VmsPermissions;  // vms_permissions (empty: NULL)
  bool DomainOnly = false;                 // domain_only
  bool IsHidden = false;                   // is_hidden
  bool Deprecated = false;                 // deprecated
  std::optional<zc::json::Time> HistoryTime;  // history_time
  std::vector<std::shared_ptr<RoleNode>> Children;  // "children"

  // A child's path: the parent's path, "." and the index.
  static std::string MakePath(const std::string& parentPath, int64_t index) {
    return parentPath + "." + std::to_string(index);
  }
  bool IsSupport() const { return false; }
};

// A grant of a role node to a user node over a domain node, in force from FromTime (included)
// to ToTime (excluded; none: no end).
struct Policy {
  int64_t ID = 0;                                   // "id", id
  int64_t UserNodeID = 0;                           // "tree_users_id", tree_users_id
  int64_t DomainNodeID = 0;                         // "tree_domains_id", tree_domains_id
  int64_t RoleNodeID = 0;                           // "tree_roles_id", tree_roles_id
  std::string UserNodePath;                         // "user_node_path", user_node_path
  std::string DomainNodePath;                       // "domain_node_path", domain_node_path
  zc::json::Time FromTime{};                        // "from_time", from_time
  std::optional<int64_t> FromUserID;                // "from_user_id", from_user_id
  std::optional<zc::json::Time> ToTime;             // "to_time", to_time
  std::optional<std::string> VMSRoleNameOverride;   // "vms_role_name_override", vms_role_name_override
};

struct PolicyExt;

// The policy with its three nodes; refuses nodes whose ids are not the policy's (the role node is
// checked first, then the user node, then the domain node).
Result<PolicyExt> ToPolicyExt(const Policy& p, const UserNode& userNode, const DomainNode& domainNode,
                              const RoleNode& roleNode);

// A policy with its three nodes (always present when read with its nodes).
struct PolicyExt {
  int64_t ID = 0;                                       // "id"
  std::shared_ptr<domainroles::UserNode> UserNode;      // "user_node"
  std::shared_ptr<domainroles::DomainNode> DomainNode;  // "domain_node"
  std::shared_ptr<domainroles::RoleNode> RoleNode;      // "role_node"
  zc::json::Time FromTime{};                            // "from_time"
  std::optional<int64_t> FromUserID;                    // "from_user_id"
  std::optional<zc::json::Time> ToTime;                 // "to_time"
  std::optional<std::string> VMSRoleNameOverride;       // "vms_role_name_override"
};

// One user reached by one policy in one domain.
struct DirectPolicy {
  int64_t ID = 0;          // id
  int64_t PolicyID = 0;    // policy_id
  int64_t UserID = 0;      // user_id
  int64_t DomainID = 0;    // domain_id
  int64_t RoleNodeID = 0;  // role_id
  friend bool operator==(const DirectPolicy&, const DirectPolicy&) = default;
};

// The list options of the policy listings.
struct QueryParams {
  std::optional<std::string> DataType;
  std::optional<std::string> RowName;
  std::optional<std::string> Order;
  std::optional<std::string> SearchString;
};

// A VMS role of a domain.
struct VMSRoleName {
  int64_t ID = 0;                           // "id", id
  int64_t DomainID = 0;                     // "domain_id", domain_id
  std::string Name;                         // "name", name
  std::optional<int64_t> SiteID;            // "site_id", site_id
  std::optional<zc::json::Time> DeletedAt;  // "history_time", history_time
};

// The VMS role a user gets on a domain through a role node.
struct PolicyVMSRole {
  int64_t RErozRoleID = 0;  // the role node that gives the VMS role
  std::string Name;         // the VMS role's name
  friend bool operator==(const PolicyVMSRole&, const PolicyVMSRole&) = default;
};
// VMS role name -> the role.
using PolicyVMSRoles = std::map<std::string, PolicyVMSRole>;
// User id -> the user's VMS roles.
using VMSRolesByUser = std::map<int64_t, PolicyVMSRoles>;

// Stores the role under its name in the user's map (made when missing); a second role of the
// same name for the same user replaces the first.
inline void AddUserVMSRole(VMSRolesByUser& m, int64_t userID, int64_t roleNodeID, const std::string& name) {
  m[userID][name] = PolicyVMSRole{roleNodeID, name};
}

// The VMS permissions of a domain role node: permission name -> value name (an hstore column; a
// key without value is none).
using DomainVMSPerms = std::map<std::string, std::optional<std::string>>;

// A group of domains for display.
struct DomainGroupWithAdditionalData {
  std::shared_ptr<domainroles::DomainNode> DomainNode;
  int64_t DomainsCount = 0;
  int64_t DomainsOnlineCount = 0;
};

}  // namespace zc::model::domainroles

template <>
struct zc::json::Describe<zc::model::domainroles::UserNode> {
  using T = zc::model::domainroles::UserNode;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("path", &T::Path), Field("name", &T::Name), Field("user_name", &T::UserName),
      Field("user_surname", &T::UserSurname), Field("user_id", &T::UserID), Field("history_time", &T::DeletedAt),
      Field("type", &T::Type), Field("children", &T::Children, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::domainroles::DomainNode> {
  using T = zc::model::domainroles::DomainNode;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("path", &T::Path), Field("name", &T::Name),
                      Field("domain_id", &T::DomainID), Field("children", &T::Children, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::domainroles::RoleNode> {
  using T = zc::model::domainroles::RoleNode;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("path", &T::Path), Field("name", &T::Name),
                                                 Field("children", &T::Children, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::domainroles::PolicyExt> {
  using T = zc::model::domainroles::PolicyExt;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("user_node", &T::UserNode), Field("domain_node", &T::DomainNode),
      Field("role_node", &T::RoleNode), Field("from_time", &T::FromTime), Field("from_user_id", &T::FromUserID),
      Field("to_time", &T::ToTime), Field("vms_role_name_override", &T::VMSRoleNameOverride));
};

template <>
struct zc::json::Describe<zc::model::domainroles::Policy> {
  using T = zc::model::domainroles::Policy;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("tree_users_id", &T::UserNodeID), Field("tree_domains_id", &T::DomainNodeID),
      Field("tree_roles_id", &T::RoleNodeID), Field("user_node_path", &T::UserNodePath),
      Field("domain_node_path", &T::DomainNodePath), Field("from_time", &T::FromTime),
      Field("from_user_id", &T::FromUserID), Field("to_time", &T::ToTime),
      Field("vms_role_name_override", &T::VMSRoleNameOverride));
};

template <>
struct zc::json::Describe<zc::model::domainroles::VMSRoleName> {
  using T = zc::model::domainroles::VMSRoleName;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("domain_id", &T::DomainID), Field("name", &T::Name),
                      Field("site_id", &T::SiteID), Field("history_time", &T::DeletedAt));
};

// ---- column forms ----------------------------------------------------------------------------

template <>
struct zc::pg::Columns<zc::model::domainroles::UserNode> {
  using T = zc::model::domainroles::UserNode;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("path", &T::Path), Col("name", &T::Name), Col("user_name", &T::UserName),
      Col("user_surname", &T::UserSurname), Col("user_id", &T::UserID), Col("history_time", &T::DeletedAt),
      Col("type", &T::Type));
};

template <>
struct zc::pg::Columns<zc::model::domainroles::UserNodeOrigin> {
  using T = zc::model::domainroles::UserNodeOrigin;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("path", &T::Path), Col("name", &T::Name), Col("user_id", &T::UserID),
                      Col("history_time", &T::DeletedAt), Col("type", &T::Type));
};

// is_hidden may be NULL in old rows; it reads as false.
template <>
struct zc::pg::Columns<zc::model::domainroles::DomainNode> {
  using T = zc::model::domainroles::DomainNode;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("path", &T::Path), Col("name", &T::Name),
                      Col("domain_id", &T::DomainID), Col("history_time", &T::DeletedAt),
                      Col("is_hidden", &T::IsHidden, zc::pg::kNullAsZero));
};

// deprecated may be NULL; it reads as false.
template <>
struct zc::pg::Columns<zc::model::domainroles::RoleNode> {
  using T = zc::model::domainroles::RoleNode;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("path", &T::Path), Col("name", &T::Name), Col("vms_role_name", &T::VMSRoleName),
      Col("permissions", &T::Permissions), Col("vms_permissions", &T::VmsPermissions),
      Col("domain_only", &T::DomainOnly), Col("is_hidden", &T::IsHidden),
      Col("deprecated", &T::Deprecated, zc::pg::kNullAsZero), Col("history_time", &T::HistoryTime));
};

template <>
struct zc::pg::Columns<zc::model::domainroles::Policy> {
  using T = zc::model::domainroles::Policy;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("tree_users_id", &T::UserNodeID), Col("tree_domains_id", &T::DomainNodeID),
      Col("tree_roles_id", &T::RoleNodeID), Col("user_node_path", &T::UserNodePath),
      Col("domain_node_path", &T::DomainNodePath), Col("from_time", &T::FromTime),
      Col("from_user_id", &T::FromUserID), Col("to_time", &T::ToTime),
      Col("vms_role_name_override", &T::VMSRoleNameOverride));
};

// The nodes come back under "user_node.", "domain_node." and "role_node.".
template <>
struct zc::pg::Columns<zc::model::domainroles::PolicyExt> {
  using T = zc::model::domainroles::PolicyExt;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Nested("user_node.", &T::UserNode), Nested("domain_node.", &T::DomainNode),
      Nested("role_node.", &T::RoleNode), Col("from_time", &T::FromTime), Col("from_user_id", &T::FromUserID),
      Col("to_time", &T::ToTime), Col("vms_role_name_override", &T::VMSRoleNameOverride));
};

template <>
struct zc::pg::Columns<zc::model::domainroles::DirectPolicy> {
  using T = zc::model::domainroles::DirectPolicy;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("policy_id", &T::PolicyID), Col("user_id", &T::UserID),
                      Col("domain_id", &T::DomainID), Col("role_id", &T::RoleNodeID));
};

template <>
struct zc::pg::Columns<zc::model::domainroles::VMSRoleName> {
  using T = zc::model::domainroles::VMSRoleName;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("name", &T::Name),
                      Col("site_id", &T::SiteID), Col("history_time", &T::DeletedAt));
};
