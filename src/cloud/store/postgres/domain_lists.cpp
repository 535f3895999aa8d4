// Lists of domains and domain groups: those a user's rights reach through the trees and the
// time-bound policies, those a user's direct policies name, and lists over all domains.
//
// A policy is in force at t when from_time <= t < to_time (no to_time: open); t is the host
// clock, read once per list and bound as a parameter. A user reaches a policy when one of the
// user's nodes lies at or below the policy's user node.
#include <string_view>

#include <fmt/format.h>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/store.h"

template <>
struct zc::pg::Columns<zc::store::UserDomain> {
  using T = zc::store::UserDomain;
  static constexpr auto fields = zc::Fields(Col("user_id", &T::UserID), Col("domain_id", &T::DomainID));
};

namespace zc::store {

namespace {

// The distinct domain nodes of the policies in force at $2 that user $1 reaches; with live, only
// through live user nodes and onto live domain nodes.
std::string PolicyNodes(bool live) {
  return std::string("SELECT DISTINCT dn.id, dn.path, dn.domain_id FROM policies p\n") +
         "JOIN user_nodes un ON un.path <@ p.user_node_path" + (live ? " AND un.history_time IS NULL" : "") + "\n" +
         "JOIN domain_nodes dn ON dn.id = p.tree_domains_id" + (live ? " AND dn.history_time IS NULL" : "") + "\n" +
         "WHERE un.user_id = $1 AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2)";
}

// Whether user $1 reaches a policy in force at $2 whose domain node lies at or above path.
std::string Reaches(std::string_view path) {
  return "EXISTS (SELECT 1 FROM policies p JOIN user_nodes un ON un.path <@ p.user_node_path\n"
         "        WHERE un.user_id = $1 AND " +
         std::string(path) +
         " <@ p.domain_node_path\n"
         "          AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2))";
}

const pg::Statement kListAllDomainsByUser("SELECT d.* FROM domain d JOIN domain_nodes dn ON dn.domain_id = d.id\n"
                                          "WHERE d.history_time IS NULL AND " +
                                          Reaches("dn.path"));
// The same reach for many users at once: each user with each live domain he reaches.
const pg::Statement kListDomainIDsReachedByUsers(
    "SELECT DISTINCT un.user_id, d.id AS domain_id FROM policies p\n"
    "JOIN user_nodes un ON un.path <@ p.user_node_path\n"
    "JOIN domain_nodes dn ON dn.path <@ p.domain_node_path\n"
    "JOIN domain d ON d.id = dn.domain_id AND d.history_time IS NULL\n"
    "WHERE un.user_id = ANY($1) AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2)\n"
    "ORDER BY un.user_id, domain_id");

// The policy nodes that carry a domain and lie below no other policy node.
const pg::Statement kListUserDomainsIfHasPolicy(
    "WITH pn AS (" + PolicyNodes(true) +
    ")\n"
    "SELECT d.*, pn.id AS domain_node_id FROM pn JOIN domain d ON d.id = pn.domain_id\n"
    "WHERE d.history_time IS NULL\n"
    "  AND NOT EXISTS (SELECT 1 FROM pn o WHERE o.id <> pn.id AND pn.path <@ o.path)\n"
    "ORDER BY d.name");

// The domains at or below the live policy nodes; an optional search ($3) and one of the orders
// are added.
const std::string kUserDomainsVMSVersionSQL =
    "WITH pn AS (" + PolicyNodes(true) +
    ")\n"
    "SELECT d.id, d.name, d.vms_version, d.is_service, d.is_visible, d.type\n"
    "FROM domain d JOIN domain_nodes dn ON dn.domain_id = d.id\n"
    "WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM pn WHERE dn.path <@ pn.path)";
constexpr std::string_view kUserDomainsVMSVersionSearch =
    "\n  AND (lower(d.name) LIKE lower($3) ESCAPE '\\'"
    " OR lower(d.vms_version ->> 'version') LIKE lower($3) ESCAPE '\\')";

// The direct children of node $3 that carry a live domain, when user $1 reaches the node.
const pg::Statement kListUserFirstLevelDomainsInGroup(
    "SELECT d.*, c.id AS domain_node_id FROM domain_nodes g\n"
    "JOIN domain_nodes c ON c.path <@ g.path AND nlevel(c.path) = nlevel(g.path) + 1 AND c.domain_id IS NOT NULL\n"
    "JOIN domain d ON d.id = c.domain_id AND d.history_time IS NULL\n"
    "WHERE g.id = $3 AND " +
    Reaches("g.path") + "\nORDER BY c.name");

// The group nodes of the policies the user reaches that lie below no other of them.
const pg::Statement kListUserDomainGroups(
    "WITH gn AS (" + PolicyNodes(false) +
    " AND dn.domain_id IS NULL)\n"
    "SELECT n.* FROM domain_nodes n JOIN gn ON gn.id = n.id\n"
    "WHERE NOT EXISTS (SELECT 1 FROM gn o WHERE o.id <> gn.id AND gn.path <@ o.path)\n"
    "ORDER BY n.name");

// The live group nodes directly below node $3, when user $1 reaches the node.
const pg::Statement kListUserFirstLevelChildrenGroups(
    "SELECT c.* FROM domain_nodes g\n"
    "JOIN domain_nodes c ON c.path <@ g.path AND nlevel(c.path) = nlevel(g.path) + 1\n"
    "WHERE g.id = $3 AND c.domain_id IS NULL AND c.history_time IS NULL AND " +
    Reaches("g.path") + "\nORDER BY c.name");

const pg::Statement kFindDomainWithAdditionalData(
    "SELECT d.*, dn.id AS domain_node_id FROM domain d JOIN domain_nodes dn ON dn.domain_id = d.id\n"
    "WHERE d.id = $1 AND d.history_time IS NULL");

// Live domains that a direct policy of user $1 names, of a policy in force at $2: the direct
// policies of a policy whose end has passed stay until the expired grants' job removes them, and
// the domain is no longer the user's meanwhile. The type condition is added when types are given.
constexpr std::string_view kListDomainsSQL =
    "SELECT {SELECT_COLUMNS} FROM domain d\n"
    "WHERE d.history_time IS NULL\n"
    "  AND EXISTS (SELECT 1 FROM direct_policies dp JOIN policies p ON p.id = dp.policy_id\n"
    "    WHERE dp.user_id = $1 AND dp.domain_id = d.id AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2))";

// The id follows the name: domains of one name (every domain a VMS connects without one is
// "Default") would otherwise come in another order on each page, some on two pages and some on none.
const pg::Statement kListAllDomains(
    "SELECT id, name, type, create_time FROM domain ORDER BY name, id LIMIT $1 OFFSET $2");
const pg::Statement kCountAllDomains("SELECT count(*) FROM domain");
const pg::Statement kListAllRemoteDomainsIDs(
    "SELECT id, name, is_service FROM domain WHERE history_time IS NULL AND type = 'vms/on-site'");
const pg::Statement kListAllDomainsBasicData(
    "SELECT id, name, type FROM domain WHERE history_time IS NULL AND NOT is_service");
const pg::Statement kListAllDomainsByTypes("SELECT * FROM domain WHERE history_time IS NULL AND type = ANY($1)");
const pg::Statement kGetDomainsByArchivePaths(
    "SELECT * FROM domain WHERE history_time IS NULL AND archive_path = ANY($1)");
const pg::Statement kListSecuritySyncedStatus(
    "SELECT d.id AS domain_id, NOT EXISTS (SELECT 1 FROM role_sync_audit a\n"
    "  WHERE a.user_id = $1 AND a.domain_id = d.id AND NOT a.is_applied) AS synced\n"
    "FROM domain d WHERE d.id = ANY($2)");

Result<std::vector<model::domainroles::DomainGroupWithAdditionalData>> Groups(
    Result<std::vector<model::domainroles::DomainNode>> nodes) {
  if (!nodes) return Fail(nodes.error());
  std::vector<model::domainroles::DomainGroupWithAdditionalData> out;
  out.reserve(nodes->size());
  for (auto& n : *nodes) {
    out.push_back({.DomainNode = std::make_shared<model::domainroles::DomainNode>(std::move(n))});
  }
  return out;
}

// The text and values of the VMS-version list: the sort key through a fixed choice (any other key
// orders by name), the search text matched literally anywhere in the name or version text.
std::pair<std::string, pg::Args> sqlQueryForGettingUserOnSiteDomainsVMSVersions(int64_t userID,
                                                                               std::string_view sortKey,
                                                                               std::string_view search,
                                                                               model::Time now) {
  std::string sql = kUserDomainsVMSVersionSQL;
  pg::Args args{pg::ToArg(userID), pg::ToArg(now)};
  if (!search.empty()) {
    sql += kUserDomainsVMSVersionSearch;
    args.push_back(pg::ToArg("%" + EscapeLike(search) + "%"));
  }
  if (sortKey == "-name") {
    sql += "\nORDER BY d.name DESC";
  } else if (sortKey == "version") {
    sql += "\nORDER BY d.vms_version ->> 'version' ASC";
  } else if (sortKey == "-version") {
    sql += "\nORDER BY d.vms_version ->> 'version' DESC";
  } else {
    sql += "\nORDER BY d.name ASC";
  }
  return {std::move(sql), std::move(args)};
}

// The type condition of ListDomains with its value as parameter number param; nothing for no
// types.
std::pair<std::string, pg::Args> createDomainTypeCondition(const std::vector<std::string>& types, int param) {
  if (types.empty()) return {};
  return {fmt::format("\n  AND d.type = ANY(${})", param), pg::Args{pg::ToArg(pg::In(types))}};
}

}  // namespace

Result<std::vector<model::Domain>> Store::ListAllDomainsByUser(model::DBContext& ctx, const model::User& user) {
  return selectAll<model::Domain>(ctx, kListAllDomainsByUser, user.ID, HostNow());
}

Result<std::vector<UserDomain>> Store::ListDomainIDsReachedByUsers(model::DBContext& ctx,
                                                                   const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return std::vector<UserDomain>{};
  return selectAll<UserDomain>(ctx, kListDomainIDsReachedByUsers, pg::In(userIDs), HostNow());
}

Result<model::DomainPage> Store::ListDomains(model::DBContext& ctx, const std::vector<std::string>& types,
                                             const model::User& user, const util::ListPageParams& page) {
  auto [condition, typeArgs] = createDomainTypeCondition(types, 3);
  pg::Args args{pg::ToArg(user.ID), pg::ToArg(HostNow())};
  for (auto& a : typeArgs) args.push_back(std::move(a));
  const std::string query = std::string(kListDomainsSQL) + condition;
  int64_t total = 0;
  std::vector<model::Domain> rows;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    return pageQuery(r, query, "ORDER BY d.id", page, total, rows, std::move(args));
  });
  if (err) return Fail(err);
  model::DomainPage out;
  out.Total = total;
  out.Count = static_cast<int>(rows.size());
  out.Domains.reserve(rows.size());
  for (auto& d : rows) {
    auto item = std::make_shared<model::DomainWithAdditionalData>();
    item->Domain = std::move(d);
    out.Domains.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<model::DomainWithAdditionalData>> Store::ListUserDomainsIfHasPolicy(model::DBContext& ctx,
                                                                                      const model::User& user) {
  return selectAll<model::DomainWithAdditionalData>(ctx, kListUserDomainsIfHasPolicy, user.ID, HostNow());
}

Result<std::vector<model::Domain>> Store::ListUserDomainsVMSVersion(model::DBContext& ctx, const model::User& user,
                                                                    const std::string& sortKey,
                                                                    const std::string& search) {
  auto [sql, args] = sqlQueryForGettingUserOnSiteDomainsVMSVersions(user.ID, sortKey, search, HostNow());
  std::vector<model::Domain> out;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, pg::Statement::Dynamic(sql), args); });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<model::DomainWithAdditionalData>> Store::ListUserFirstLevelDomainsInGroupIfHasPolicy(
    model::DBContext& ctx, const model::User& user, int64_t groupNodeID) {
  return selectAll<model::DomainWithAdditionalData>(ctx, kListUserFirstLevelDomainsInGroup, user.ID, HostNow(),
                                                    groupNodeID);
}

Result<std::vector<model::domainroles::DomainGroupWithAdditionalData>> Store::ListUserDomainGroupsIfHasPolicy(
    model::DBContext& ctx, const model::User& user) {
  return Groups(selectAll<model::domainroles::DomainNode>(ctx, kListUserDomainGroups, user.ID, HostNow()));
}

Result<std::vector<model::domainroles::DomainGroupWithAdditionalData>>
Store::ListUserFirstLevelChildrenGroupsInGroupIfHasPolicy(model::DBContext& ctx, const model::User& user,
                                                          int64_t groupNodeID) {
  return Groups(selectAll<model::domainroles::DomainNode>(ctx, kListUserFirstLevelChildrenGroups, user.ID, HostNow(), groupNodeID));
}

Result<model::DomainWithAdditionalData> Store::FindDomainWithAdditionalData(model::DBContext& ctx, int64_t domainID,
                                                                           int64_t /*userID*/) {
  return getOne<model::DomainWithAdditionalData>(ctx, kFindDomainWithAdditionalData, domainID);
}

Result<model::DomainPage> Store::ListAllDomains(model::DBContext& ctx, int64_t limit, int64_t offset) {
  auto rows = selectAll<model::Domain>(ctx, kListAllDomains, limit, offset);
  if (!rows) return Fail(rows.error());
  auto total = getOne<int64_t>(ctx, kCountAllDomains);
  if (!total) return Fail(total.error());
  model::DomainPage out;
  out.Total = *total;
  out.Count = static_cast<int>(rows->size());
  for (auto& d : *rows) {
    auto item = std::make_shared<model::DomainWithAdditionalData>();
    item->Domain = std::move(d);
    out.Domains.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<model::BasicDomainData>> Store::ListAllRemoteDomainsIDs(model::DBContext& ctx) {
  return selectAll<model::BasicDomainData>(ctx, kListAllRemoteDomainsIDs);
}

Result<std::vector<model::BasicDomainData>> Store::ListAllDomainsBasicData(model::DBContext& ctx) {
  return selectAll<model::BasicDomainData>(ctx, kListAllDomainsBasicData);
}

Result<std::vector<model::Domain>> Store::ListAllDomainsByTypes(model::DBContext& ctx,
                                                                const std::vector<std::string>& types) {
  if (types.empty()) return std::vector<model::Domain>{};
  return selectAll<model::Domain>(ctx, kListAllDomainsByTypes, pg::In(types));
}

Result<std::map<std::string, std::vector<model::Domain>>> Store::GetDomainsByArchivePaths(
    model::DBContext& ctx, const std::vector<std::string>& paths) {
  auto rows = selectAll<model::Domain>(ctx, kGetDomainsByArchivePaths, pg::In(paths));
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<model::Domain>> out;
  for (auto& d : *rows) {
    if (d.ArchivePath) out[*d.ArchivePath].push_back(std::move(d));
  }
  return out;
}

Result<std::map<int64_t, bool>> Store::ListSecuritySyncedStatus(model::DBContext& ctx, int64_t userID,
                                                                const std::vector<int64_t>& domainIDs) {
  std::map<int64_t, bool> out;
  if (domainIDs.empty()) return out;
  auto rows = selectAll<std::tuple<int64_t, bool>>(ctx, kListSecuritySyncedStatus, userID, pg::In(domainIDs));
  if (!rows) return Fail(rows.error());
  for (auto [id, synced] : *rows) out[id] = synced;
  return out;
}

}  // namespace zc::store
