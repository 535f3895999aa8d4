// The built-in domain role scheme that the domain role service carries: the path and VMS role
// name of its administrator role and its role nodes, parents before children, written into the
// role tree at start. And the hidden role of the service domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/domainroles/records.h"

namespace zc::service::role {

struct RoleScheme {
  std::string AdminRolePath = "1";
  std::string AdminVMSRoleName = "admin";
  std::vector<model::domainroles::RoleNode> RoleNodes;
};

// The scheme of the name (compared exactly); a name this build has no tree for gives the default
// scheme: the administrator at "1" and the operator at "1.1".
RoleScheme NewRoleScheme(std::string_view name);

// The hidden role of the service domain at path with name (its VMS role name is the name): the
// domain permissions viewWebClient and manageNativeBl, nineteen feature accesses, full alerts,
// bookmarks and maps, and default accesses that forbid cameras, microphones, telemetry, archives
// and video walls.
model::domainroles::RoleNode ServiceDomainRole(const std::string& path, const std::string& name);

}  // namespace zc::service::role
