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

#include "common/json/record.h"

namespace zc::model::domainroles {

// The name of one domain permission.
using DomainPermName = std::string;
// A user's permissions in one domain (an hstore column: names with empty values).
using DomainPerms = std::set<DomainPermName>;

// A user's node of a domain role tree (a group node has no user).
struct UserNode {
  int64_t ID = 0;                                  // "id", id
  std::string Path;                                // "path", path
  std::string Name;                                // "name", name
  std::optional<std::string> UserName;             // "user_name", user_name
  std::optional<std::string> UserSurname;          // "user_surname", user_surname
  std::optional<int64_t> UserID;                   // "user_id", user_id
  std::optional<zc::json::Time> DeletedAt;         // "history_time", history_time
  std::string Type;                                // "type", type
  std::vector<std::shared_ptr<UserNode>> Children;  // "children"
};

// A node of the domain tree.
struct DomainNode {
  int64_t ID = 0;     // "id", id
  std::string Path;   // "path", path
  std::string Name;   // "name", name
  std::optional<int64_t> DomainID;  // "domain_id", domain_id: set on leaves that stand for a domain
  std::vector<std::shared_ptr<DomainNode>> Children;  // "children"
};

// A node of a domain role tree.
struct RoleNode {
  int64_t ID = 0;    // "id", id
  std::string Path;  // "path", path
  std::string Name;  // "name", name
  std::vector<std::shared_ptr<RoleNode>> Children;  // "children"
};

// A time-bound policy with its three nodes (always present when read with its nodes).
struct PolicyExt {
  int64_t ID = 0;                                // "id"
  std::optional<zc::json::Time> StartTime;       // "startTime"
  std::optional<zc::json::Time> EndTime;         // "endTime"
  std::shared_ptr<domainroles::UserNode> UserNode;            // "userNode"
  std::shared_ptr<domainroles::DomainNode> DomainNode;        // "domainNode"
  std::shared_ptr<domainroles::RoleNode> RoleNode;            // "roleNode"
};

// A VMS role of a domain.
struct VMSRoleName {
  int64_t ID = 0;                           // "id", id
  int64_t DomainID = 0;                     // "domain_id", domain_id
  std::string Name;                         // "name", name
  std::optional<int64_t> SiteID;            // "site_id", site_id
  std::optional<zc::json::Time> DeletedAt;  // "history_time", history_time
};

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
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("path", &T::Path), Field("name", &T::Name), Field("user_name", &T::UserName),
      Field("user_surname", &T::UserSurname), Field("user_id", &T::UserID), Field("history_time", &T::DeletedAt),
      Field("type", &T::Type), Field("children", &T::Children, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::domainroles::DomainNode> {
  using T = zc::model::domainroles::DomainNode;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID), Field("path", &T::Path), Field("name", &T::Name),
                      Field("domain_id", &T::DomainID), Field("children", &T::Children, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::domainroles::RoleNode> {
  using T = zc::model::domainroles::RoleNode;
  static constexpr auto fields = std::make_tuple(Field("id", &T::ID), Field("path", &T::Path), Field("name", &T::Name),
                                                 Field("children", &T::Children, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::domainroles::PolicyExt> {
  using T = zc::model::domainroles::PolicyExt;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID), Field("startTime", &T::StartTime), Field("endTime", &T::EndTime),
                      Field("userNode", &T::UserNode), Field("domainNode", &T::DomainNode),
                      Field("roleNode", &T::RoleNode));
};

template <>
struct zc::json::Describe<zc::model::domainroles::VMSRoleName> {
  using T = zc::model::domainroles::VMSRoleName;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID), Field("domain_id", &T::DomainID), Field("name", &T::Name),
                      Field("site_id", &T::SiteID), Field("history_time", &T::DeletedAt));
};
