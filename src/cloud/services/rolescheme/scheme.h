// The built-in role schemes. An installation is set up for one edition or one customer, named by
// the setting RoleSchemeName; each name brings a domain role tree (with the path and VMS role name
// of its administrator role) and a set of global roles, both written into the store at start.
// The schemes are tables compiled into the program; every call builds new records from them.
//
// A name is compared byte for byte: case counts and nothing is trimmed. A name no scheme bears
// ("default" among them, and the empty name) selects the default tree and the default set.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/model/globalroles/records.h"

namespace zc::services::rolescheme {

// The UIDs the built-in global roles carry: one UID stands for one role across every set,
// whatever its name there.
namespace uid {
inline constexpr std::string_view kAdmin = model::globalroles::kAdminRoleUID;
inline constexpr std::string_view kDefault = model::globalroles::kDefaultRoleUID;
inline constexpr std::string_view kTechSupport = "0cfc2874-0d21-48bb-b1bb-6354125ae671";
inline constexpr std::string_view kCustomerAdmin = "aa3d1a62-6bcc-4fab-b090-248d65a50551";
inline constexpr std::string_view kManager = "aa3d1a62-6bcc-4fab-b090-248d65a50552";
inline constexpr std::string_view kAuditor = "aa3d1a62-6bcc-4fab-b090-358d65a52560";
inline constexpr std::string_view kSupervisor = "aa3d1a62-6bcc-4fab-b090-248d65a52562";
inline constexpr std::string_view kOperatorTcb = "aa3d1a62-6bcc-4fab-b090-248d65a53562";
inline constexpr std::string_view kSecurity = "bb88836d-47d6-4d5c-ae2a-4e69321736e4";
inline constexpr std::string_view kManagedOperator = "1391a686-becf-4a58-8a0f-1397d800fb49";
}  // namespace uid

// A domain role tree with its administrator role: the path "1" in every scheme, the VMS role
// name "admin" in every scheme but "brevik" ("administrator"). Parents come before children;
// this is the order in which the nodes are written.
struct RoleScheme {
  std::string AdminRolePath = "1";
  std::string AdminVMSRoleName = "admin";
  std::vector<model::domainroles::RoleNode> RoleNodes;
};

// One built-in global role: its fixed UID, its name and its permission set. A role without a set
// cannot be written (the start-up writer refuses it); an empty set is a set and is stored as NULL.
struct BuiltInGlobalRole {
  std::string UID;
  std::string Name;
  std::optional<model::globalroles::GlobalPerms> Permissions;
};

// The global roles of a scheme, in the order in which they are written.
struct GlobalRoleScheme {
  std::vector<BuiltInGlobalRole> Roles;
};

// The 17 scheme names that select a tree and a set of their own.
std::span<const std::string_view> SchemeNames();

// The domain role tree of the name.
RoleScheme NewRoleScheme(std::string_view name);

// The global role set of the name.
GlobalRoleScheme NewGlobalRoleScheme(std::string_view name);

// The hidden role of the service domain at path with name (its VMS role name is the name), the
// same whatever the scheme: the domain permissions viewWebClient and manageNativeBl, nineteen
// feature accesses, full alerts, bookmarks and maps, and default accesses that forbid cameras,
// microphones, telemetry, archives and video walls.
model::domainroles::RoleNode ServiceDomainRole(const std::string& path, const std::string& name);

}  // namespace zc::services::rolescheme
