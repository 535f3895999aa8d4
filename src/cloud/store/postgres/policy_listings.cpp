// Reads that show policies: one by id, those of a role, and the filtered, searchable and sorted
// listing of current policies with their nodes. "Now" is the host clock unless the database's
// clock is named. Search texts match literally.
#include <fmt/format.h>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/role_store.h"

namespace zc::store {

namespace {

// An id alone is not enough: a policy that has ended or is yet to start is not found. Removed
// nodes are not checked here, unlike in the listing.
const pg::Statement kGetPolicyByID(
    "SELECT * FROM policies WHERE id = $1 AND tstzrange(from_time, to_time, '[)') @> $2::timestamptz");
const pg::Statement kGetPolicyIDsByUserNodeId(
    "SELECT id FROM policies WHERE tree_users_id = $1 AND tstzrange(from_time, to_time, '[)') @> $2::timestamptz");

// The policy listing query: policies with their live nodes, the user node with its user's names.
constexpr std::string_view kPolicyListing =
    "SELECT p.id, p.from_time, p.from_user_id, p.to_time, p.vms_role_name_override, "
    "un.id AS \"user_node.id\", un.path AS \"user_node.path\", un.name AS \"user_node.name\", "
    "u.name AS \"user_node.user_name\", u.surname AS \"user_node.user_surname\", "
    "un.user_id AS \"user_node.user_id\", un.history_time AS \"user_node.history_time\", "
    "dn.id AS \"domain_node.id\", dn.path AS \"domain_node.path\", dn.name AS \"domain_node.name\", "
    "dn.domain_id AS \"domain_node.domain_id\", "
    "rn.id AS \"role_node.id\", rn.path AS \"role_node.path\", rn.name AS \"role_node.name\", "
    "rn.vms_role_name AS \"role_node.vms_role_name\", rn.permissions AS \"role_node.permissions\" "
    "FROM policies p JOIN user_nodes un ON un.id = p.tree_users_id LEFT JOIN users u ON u.id = un.user_id "
    "JOIN domain_nodes dn ON dn.id = p.tree_domains_id JOIN role_nodes rn ON rn.id = p.tree_roles_id "
    "WHERE un.history_time IS NULL AND dn.history_time IS NULL AND rn.history_time IS NULL";

// The listing text ends inside its WHERE clause, so what is appended must begin with " AND".
// Policies of hidden roles are included, and now() is the time at which the transaction began.
const pg::Statement kListPoliciesWithRole(std::string(kPolicyListing) +
                                          " AND p.tree_roles_id = $1 "
                                          "AND tstzrange(p.from_time, p.to_time, '[)') @> now()");

// The common filters and order of the two listings, added to q.
void AddFiltersAndOrder(dao::QueryBuilder& q, model::Time now, std::optional<int64_t> domainNodeID,
                        const std::optional<dr::QueryParams>& params, std::optional<bool> isHidden) {
  // Each filter writes the parameter number into its own text, so q.parameterIndex must be read at
  // that call and not ahead of it. The order of the calls sets the numbers, not the place of the
  // anchors: {USER_NODE} stands last in the text but is filled first.
  q.replaceFilterAnchor("{NOW}",
                        fmt::format(" AND tstzrange(p.from_time, p.to_time, '[)') @> ${}::timestamptz",
                                    q.parameterIndex),
                        now, true);
  // Keeps policies on the node itself and on the nodes above it: for a.b those on a and a.b, not
  // on a.b.c. If the node is unknown or removed the subquery is null and nothing is listed. The 0
  // only fills the argument when no node is given.
  q.replaceFilterAnchor("{DOMAIN_NODE}",
                        fmt::format(" AND dn.path @> (SELECT path FROM domain_nodes WHERE id = ${} "
                                    "AND history_time IS NULL)",
                                    q.parameterIndex),
                        domainNodeID.value_or(0), domainNodeID.has_value());
  q.replaceFilterAnchor("{HIDDEN}", fmt::format(" AND rn.is_hidden = ${}", q.parameterIndex), isHidden.value_or(false),
                        isHidden.has_value());
  const bool search = params && params->SearchString;
  // One parameter serves all four comparisons. A group has no user row, so its u.name and
  // u.surname are null; the OR still lets its node name or the domain name match.
  q.replaceFilterAnchor("{SEARCH}",
                        fmt::format(" AND (lower(u.name) LIKE lower(${0}) ESCAPE '\\' OR lower(u.surname) LIKE "
                                    "lower(${0}) ESCAPE '\\' OR lower(un.name) LIKE lower(${0}) ESCAPE '\\' OR "
                                    "lower(dn.name) LIKE lower(${0}) ESCAPE '\\')",
                                    q.parameterIndex),
                        "%" + EscapeLike(search ? *params->SearchString : std::string()) + "%", search);

  const std::string dataType = params && params->DataType ? *params->DataType : std::string();
  std::string order = "p.from_time ASC";
  // A non-empty type can only have come from params, so reading params below is valid. With
  // another type, or none, the requested column and direction are ignored and the oldest start
  // comes first.
  if (dataType == "user" || dataType == "domain") {
    // The caller's words only choose among fixed column names and never enter the SQL, as an ORDER
    // BY column cannot be a bound parameter. An unknown name falls back to the node's name.
    const std::string row = params->RowName.value_or("");
    std::string column = dataType == "user" ? "un.name" : "dn.name";
    if (row == "date") column = "p.from_time";
    if (row == "role") column = "rn.name";
    if (row == "username") column = "u.name";
    if (row == "userSurname") column = "u.surname";
    const std::string direction = params->Order.value_or("") == "desc" ? "DESC" : "ASC";
    // False sorts before true, so groups lead whichever direction is asked. Type "user", row
    // "date" and order "desc" give "un.user_id IS NOT NULL ASC, p.from_time DESC".
    const std::string groupsFirst = dataType == "user" ? "un.user_id IS NOT NULL" : "dn.domain_id IS NOT NULL";
    order = fmt::format("{} ASC, {} {}", groupsFirst, column, direction);
  }
  q.sqlStr += " ORDER BY " + order;
}

}  // namespace

Result<dr::Policy> RolePQStore::GetPolicyByID(model::DBContext& ctx, int64_t id) {
  return getOne<dr::Policy>(ctx, kGetPolicyByID, id, HostNow());
}

Result<std::vector<int64_t>> Store::GetPolicyIDsByUserNodeId(model::DBContext& ctx, int64_t userNodeID) {
  return selectAll<int64_t>(ctx, kGetPolicyIDsByUserNodeId, userNodeID, HostNow());
}

Result<std::vector<dr::PolicyExt>> RolePQStore::ListPoliciesWithRole(model::DBContext& ctx, int64_t roleNodeID) {
  return selectAll<dr::PolicyExt>(ctx, kListPoliciesWithRole, roleNodeID);
}

namespace {

Result<std::vector<dr::PolicyExt>> RunListing(Store& s, model::DBContext& ctx, const dao::QueryBuilder& q) {
  std::vector<dr::PolicyExt> out;
  auto err = s.doWithConn(ctx, [&](const pg::Runner& r) {
    // The text depends on the filters and sort order chosen, so the statement is made for each
    // call instead of being a constant like the others.
    auto rs = r.Query(pg::Statement::Dynamic(q.sqlStr), q.parameters);
    return rs ? pg::ScanAll(*rs, out) : rs.error();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace

Result<std::vector<dr::PolicyExt>> RolePQStore::ListPolicies(model::DBContext& ctx,
                                                             std::optional<int64_t> domainNodeID,
                                                             std::optional<int64_t> userNodeID,
                                                             const std::optional<dr::QueryParams>& params,
                                                             std::optional<bool> isHidden) {
  dao::QueryBuilder q;
  q.sqlStr = std::string(kPolicyListing) + "{NOW}{DOMAIN_NODE}{HIDDEN}{SEARCH}{USER_NODE}";
  // Includes policies inherited from above: for a user node g.t.x, those granted on g and g.t are
  // listed too. Every anchor in the text needs its replacement before the query runs, since a
  // leftover {NAME} is not SQL.
  q.replaceFilterAnchor("{USER_NODE}",
                        fmt::format(" AND un.path @> (SELECT path FROM user_nodes WHERE id = ${} "
                                    "AND history_time IS NULL)",
                                    q.parameterIndex),
                        userNodeID.value_or(0), userNodeID.has_value());
  AddFiltersAndOrder(q, HostNow(), domainNodeID, params, isHidden);
  return RunListing(*this, ctx, q);
}

Result<std::vector<dr::PolicyExt>> RolePQStore::ListPoliciesWithRoleRestriction(
    model::DBContext& ctx, std::optional<int64_t> domainNodeID, const std::optional<dr::QueryParams>& params,
    std::optional<bool> isHidden, const std::vector<std::string>& rolePaths) {
  dao::QueryBuilder q;
  q.sqlStr = std::string(kPolicyListing) + "{NOW}{DOMAIN_NODE}{HIDDEN}{SEARCH}{ROLES}";
  // Keeps roles that lie at or below any of the given paths. The filter applies even when the list
  // is empty, and then no policy is listed, rather than all of them.
  q.replaceFilterAnchor("{ROLES}", fmt::format(" AND rn.path <@ ${}::ltree[]", q.parameterIndex), rolePaths, true);
  AddFiltersAndOrder(q, HostNow(), domainNodeID, params, isHidden);
  return RunListing(*this, ctx, q);
}

}  // namespace zc::store
