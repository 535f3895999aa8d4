// Selection by name and the one builder that turns the scheme tables into records.
#include "cloud/services/rolescheme/scheme.h"

#include <array>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/services/rolescheme/tables.h"

namespace zc::services::rolescheme {

namespace dr = model::domainroles;
namespace gr = model::globalroles;

namespace {

// Only the list that SchemeNames hands out; the builders below do not consult it. The size is
// fixed by hand: a larger number than there are names would leave empty names at the end.
constexpr std::array<std::string_view, 17> kSchemeNames = {
    "test",    "zarnexOneGeneric", "zarnexDatacenterGeneric", "datacenterHybrid", "datacenterHybridWithBridge",
    "zarnexDataLocal", "halvane", "ostrada", "mirelta", "darvell", "ostrada-lpr", "quenby_roder", "varkel",
    "brevik",  "rerozManagedVMS",  "zarnexNetCom",            "norvale"};

// Copies one table row into a record. With EveryPerm the row's Perms and More are not read;
// otherwise both lists go into the same set.
dr::RoleNode BuildNode(const tables::NodeRow& row) {
  dr::RoleNode n;
  n.Path = row.Path;
  n.Name = row.Name;
  n.VMSRoleName = std::string(row.VMSRoleName);
  n.DomainOnly = row.DomainOnly;
  if (row.EveryPerm) {
    n.Permissions = dr::DomainPermsSet();
  } else {
    for (auto p : row.Perms) n.Permissions.emplace(p);
    for (auto p : row.More) n.Permissions.emplace(p);
  }
  int i = 0;
  // The counter rises before use, so numbering starts at 1: three features become FeatureAccess1
  // to FeatureAccess3. Reordering a row's features therefore changes which key each one gets.
  for (auto f : row.Features) n.VmsPermissions["FeatureAccess" + std::to_string(++i)] = std::string(f);
  for (const auto& [k, v] : row.Vms) n.VmsPermissions[std::string(k)] = std::string(v);
  return n;
}

BuiltInGlobalRole BuildRole(const tables::GlobalRoleRow& row) {
  BuiltInGlobalRole r{.UID = std::string(row.UID), .Name = std::string(row.Name)};
  switch (row.Kind) {
    case tables::Held::Every:
      r.Permissions = gr::GlobalPermsSet();
      break;
    case tables::Held::Listed:
      // Creates the empty set before the loop fills it. An empty list, as in kBrevik's operators,
      // thus gives a set with nothing in it rather than no set, which PlanGlobalWrite would
      // refuse.
      r.Permissions.emplace();
      for (auto p : row.Perms) r.Permissions->emplace(p);
      break;
  }
  return r;
}

}  // namespace

std::span<const std::string_view> SchemeNames() { return kSchemeNames; }

RoleScheme NewRoleScheme(std::string_view name) {
  const tables::DomainTree tree = tables::TreeOf(name);
  RoleScheme s;
  s.AdminVMSRoleName = tree.AdminVMSRoleName;
  s.RoleNodes.reserve(tree.Nodes.size());
  for (const auto& row : tree.Nodes) s.RoleNodes.push_back(BuildNode(row));
  return s;
}

GlobalRoleScheme NewGlobalRoleScheme(std::string_view name) {
  GlobalRoleScheme s;
  for (const auto& row : tables::GlobalSetOf(name)) s.Roles.push_back(BuildRole(row));
  return s;
}

// The row supplies the permissions; path and names must be set after BuildNode, which fills them
// from the row.
dr::RoleNode ServiceDomainRole(const std::string& path, const std::string& name) {
  dr::RoleNode n = BuildNode(tables::ServiceDomainRoleRow());
  n.Path = path;
  n.Name = name;
  n.VMSRoleName = name;
  n.IsHidden = true;
  return n;
}

}  // namespace zc::services::rolescheme
