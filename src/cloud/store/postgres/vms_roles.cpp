// The VMS role names of domains, and the VMS roles that the direct policies give each user on
// each domain. The deletion time is the host clock.
#include "cloud/store/postgres/role_store.h"

namespace zc::store {

namespace {

// With $2 false the site condition holds for each row; with $2 true only names tied to a site
// pass. $3 lists names to leave out, and an empty array leaves out none, since = ANY over it is
// false.
const pg::Statement kGetVMSRoleNamesByDomain(
    "SELECT DISTINCT name FROM vms_role_names WHERE domain_id = $1 AND history_time IS NULL "
    "AND (NOT $2 OR site_id IS NOT NULL) AND NOT (name = ANY($3::text[]))");
// A live row of the domain with that name is kept as it is (its id and site stay).
const pg::Statement kGetOrCreateVMSRoleName(
    "INSERT INTO vms_role_names (domain_id, name, site_id) VALUES ($1, $2, $3) "
    "ON CONFLICT (domain_id, name) WHERE history_time IS NULL DO UPDATE SET name = EXCLUDED.name RETURNING *");
// The id must be live and belong to the given domain, so the id of a deleted row or of another
// domain changes nothing.
const pg::Statement kUpdateVMSRoleByID(
    "UPDATE vms_role_names SET name = $3 WHERE id = $2 AND domain_id = $1 AND history_time IS NULL");
// Deleting only stamps history_time. A row already stamped no longer matches, so a repeated call
// keeps the first deletion time.
const pg::Statement kMarkVMSRoleDeleted(
    "UPDATE vms_role_names SET history_time = $3 WHERE id = $2 AND domain_id = $1 AND history_time IS NULL");
// The time is $2 here but $3 in the statement above, so the two exec calls pass their arguments in
// different positions.
const pg::Statement kMarkDomainAllVMSRolesDeleted(
    "UPDATE vms_role_names SET history_time = $2 WHERE domain_id = $1 AND history_time IS NULL");
// EXISTS yields one row in either case, so getOne reads false, not a missing row, when the role
// node is absent, deleted or carries another name.
const pg::Statement kIsVMSRoleBasedOnRerozDomainRole(
    "SELECT EXISTS (SELECT 1 FROM role_nodes WHERE id = $1 AND history_time IS NULL AND vms_role_name = $2)");

// Shared head of the three queries below, which differ only in their filter. Adjacent literals are
// joined into one text, so the last must end in a space before WHERE. The inner join on live role
// nodes drops direct policies whose role is deleted.
#define ZC_CURRENT_VMS_ROLES                                                                                  \
  "SELECT DISTINCT dp.user_id, dp.role_id, dp.domain_id, rn.name AS role_name, p.vms_role_name_override "    \
  "FROM direct_policies dp JOIN role_nodes rn ON rn.id = dp.role_id AND rn.history_time IS NULL "            \
  "JOIN policies p ON p.id = dp.policy_id "
const pg::Statement kFindCurrentVMSRolesForPolicy(ZC_CURRENT_VMS_ROLES "WHERE dp.policy_id = $1");
const pg::Statement kFindCurrentVMSRolesForPolicies(ZC_CURRENT_VMS_ROLES "WHERE dp.policy_id = ANY($1)");
const pg::Statement kFindCurrentVMSRolesForDomains(ZC_CURRENT_VMS_ROLES "WHERE dp.domain_id = ANY($1)");
#undef ZC_CURRENT_VMS_ROLES

// One result row of the three queries above. The names are optional, and FillDomainVMSRoles treats
// an absent name like an empty one.
struct userRoleOverrideV2 {
  int64_t UserID = 0;
  int64_t DomainID = 0;
  int64_t RErozRoleID = 0;
  std::optional<std::string> RoleName;
  std::optional<std::string> RoleNameOverride;
};

}  // namespace

}  // namespace zc::store

// A specialisation must stand in a namespace that encloses its template, hence the break in
// zc::store, and it must come before the first selectAll of this row type.
template <>
struct zc::pg::Columns<zc::store::userRoleOverrideV2> {
  using T = zc::store::userRoleOverrideV2;
  static constexpr auto fields =
      zc::Fields(Col("user_id", &T::UserID), Col("domain_id", &T::DomainID), Col("role_id", &T::RErozRoleID),
                      Col("role_name", &T::RoleName), Col("vms_role_name_override", &T::RoleNameOverride));
};

namespace zc::store {

namespace {

// Files each row under its domain, user and VMS role name: the policy's override when set and
// not empty, else the role node's name; rows without a name are skipped.
RolePQStore::VMSRolesByDomain FillDomainVMSRoles(const std::vector<userRoleOverrideV2>& rows) {
  RolePQStore::VMSRolesByDomain out;
  for (const auto& row : rows) {
    std::string name = row.RoleNameOverride.value_or("");
    // With override "Guard" and role name "Viewer" the name is "Guard"; with an empty or absent
    // override it is "Viewer".
    if (name.empty()) name = row.RoleName.value_or("");
    if (name.empty()) continue;
    // The inner maps come into being here, after the skip above, so a domain or user without a
    // usable name gets no entry. A later row with the same domain, user and name replaces the
    // earlier one.
    out[row.DomainID][row.UserID][name] = dr::PolicyVMSRole{row.RErozRoleID, name};
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> RolePQStore::GetVMSRoleNamesByDomain(model::DBContext& ctx, int64_t domainID,
                                                                      bool onlyWithSite,
                                                                      const std::vector<std::string>& exclude) {
  return selectAll<std::string>(ctx, kGetVMSRoleNamesByDomain, domainID, onlyWithSite, exclude);
}

Result<std::map<int64_t, dr::VMSRoleName>> RolePQStore::GetOrCreateVMSRoleNames(
    model::DBContext& ctx, const std::vector<model::Domain>& domains, const std::string& name,
    std::optional<int64_t> siteID) {
  std::map<int64_t, dr::VMSRoleName> out;
  for (const auto& d : domains) {
    // The statement's update of name to itself makes RETURNING give the row on a conflict too; DO
    // NOTHING would return no row for a name that exists. A domain listed twice therefore gets the
    // same row again.
    auto row = getOne<dr::VMSRoleName>(ctx, kGetOrCreateVMSRoleName, d.ID, name, siteID);
    // The first failure ends the loop: later domains are not tried and the map built so far is
    // dropped.
    if (!row) return Fail(row.error());
    out[d.ID] = std::move(*row);
  }
  return out;
}

Error RolePQStore::UpdateVMSRoleByID(model::DBContext& ctx, const model::Domain& domain, int64_t id,
                                     const std::string& name) {
  return exec(ctx, kUpdateVMSRoleByID, domain.ID, id, name);
}

Error RolePQStore::MarkVMSRoleDeleted(model::DBContext& ctx, const model::Domain& domain, int64_t id) {
  return exec(ctx, kMarkVMSRoleDeleted, domain.ID, id, HostNow());
}

Error RolePQStore::MarkDomainAllVMSRolesDeleted(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kMarkDomainAllVMSRolesDeleted, domainID, HostNow());
}

Result<bool> RolePQStore::IsVMSRoleBasedOnRerozDomainRole(model::DBContext& ctx, int64_t roleNodeID,
                                                          const std::string& vmsRoleName) {
  return getOne<bool>(ctx, kIsVMSRoleBasedOnRerozDomainRole, roleNodeID, vmsRoleName);
}

Result<RolePQStore::VMSRolesByDomain> RolePQStore::FindCurrentVMSRolesForPolicyDomains(model::DBContext& ctx,
                                                                                       int64_t policyID) {
  auto rows = selectAll<userRoleOverrideV2>(ctx, kFindCurrentVMSRolesForPolicy, policyID);
  if (!rows) return Fail(rows.error());
  return FillDomainVMSRoles(*rows);
}

Result<RolePQStore::VMSRolesByDomain> RolePQStore::FindCurrentVMSRolesForPoliciesDomains(
    model::DBContext& ctx, const std::vector<int64_t>& policyIDs) {
  auto rows = selectAll<userRoleOverrideV2>(ctx, kFindCurrentVMSRolesForPolicies, pg::In(policyIDs));
  if (!rows) return Fail(rows.error());
  return FillDomainVMSRoles(*rows);
}

Result<RolePQStore::VMSRolesByDomain> RolePQStore::FindCurrentVMSRolesForDomains(model::DBContext& ctx,
                                                                                 const std::vector<int64_t>& domainIDs) {
  // No domains give an empty result without a query.
  if (domainIDs.empty()) return VMSRolesByDomain{};
  auto rows = selectAll<userRoleOverrideV2>(ctx, kFindCurrentVMSRolesForDomains, pg::In(domainIDs));
  if (!rows) return Fail(rows.error());
  return FillDomainVMSRoles(*rows);
}

}  // namespace zc::store
