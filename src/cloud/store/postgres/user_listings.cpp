// User listings: the administration list, the users of a domain with their roles and
// subscriptions, subscribers, device owners, directory users and reminder candidates. Texts from
// requests used in LIKE match literally.
#include <fmt/format.h>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/user_store.h"

namespace zc::store {

namespace {

// The administration list: live users, filtered, sorted and paged. The anchors become the
// filters that the request asks for, each with the next parameter.
constexpr std::string_view kGetAllActiveUsers =
    "SELECT u.id, u.email, u.phone_number, u.indices_limit, u.name, u.surname, u.middle_name, u.is_blocked, "
    "u.session_count_mobile, u.session_count_web, u.session_count_desktop, u.ldap_source_id, u.use_ldap_auth, "
    "u.inactive_logout_ttl_min, u.last_activity_time, u.comments FROM users u WHERE u.history_time IS NULL "
    "{EMAIL_FILTER}{ROLES_FILTER}{IS_ONLINE_FILTER} {ORDER_BY_CONDITION} LIMIT $1 OFFSET $2";

// The users holding current policies on the domain's own node with roles at or below the
// caller's role there (one caller role is expected), with their subscription to the domain.
constexpr std::string_view kListUsersByDomainWithRoles =
    "SELECT {SELECT_COLUMNS} FROM (SELECT pun.path AS \"user_nodes.path\", pun.user_id AS \"user_nodes.user_id\", "
    "COALESCE(u.name, pun.name) AS \"user_nodes.name\", prn.path AS \"role_nodes.path\", "
    "prn.name AS \"role_nodes.name\", COALESCE(p.vms_role_name_override, prn.vms_role_name) AS "
    "\"role_nodes.vms_role_name\", prn.permissions AS \"role_nodes.permissions\", ds.type AS "
    "\"domain_subscriptions.type\", ds.subscribe_on_detectors AS \"domain_subscriptions.subscribe_on_detectors\", "
    "ds.subscribe_on_disconnections AS \"domain_subscriptions.subscribe_on_disconnections\" "
    "FROM policies p JOIN user_nodes pun ON pun.id = p.tree_users_id "
    "JOIN role_nodes prn ON prn.id = p.tree_roles_id JOIN domain_nodes pdn ON pdn.id = p.tree_domains_id "
    "LEFT JOIN users u ON u.id = pun.user_id "
    "LEFT JOIN domain_subscriptions ds ON ds.user_id = pun.user_id AND ds.domain_id = $2 "
    "WHERE pun.user_id IS NOT NULL AND pun.history_time IS NULL AND pdn.domain_id = $2 "
    "AND prn.history_time IS NULL AND p.from_time <= $1 AND (p.to_time IS NULL OR p.to_time > $1) "
    "AND prn.path <@ (SELECT crn.path FROM policies cp JOIN user_nodes cun ON cun.id = cp.tree_users_id "
    "JOIN domain_nodes cdn ON cdn.id = cp.tree_domains_id JOIN role_nodes crn ON crn.id = cp.tree_roles_id "
    "WHERE cun.history_time IS NULL AND cdn.history_time IS NULL AND crn.history_time IS NULL "
    "AND cp.from_time <= $1 AND (cp.to_time IS NULL OR cp.to_time > $1) "
    "AND EXISTS (SELECT 1 FROM user_nodes mine WHERE mine.user_id = $3 AND cun.path <@ mine.path) "
    "AND cdn.path <@ (SELECT dn.path FROM domain_nodes dn WHERE dn.domain_id = $2)) "
    "{USER_NAME_FILTER}) AS rows";

// Takes deleted users too, unlike kGetUsersByIDs, because the listing by domain does not test the
// state of the user behind a node and has to be able to fill in each one.
const pg::Statement kUsersByIDsAnyState("SELECT " + UserColumns() + " FROM users WHERE id = ANY($1)");
// The inner joins keep just users with a subscription row for the domain, and nothing comes back
// once the domain is deleted. The dotted aliases name the columns of the nested subscription
// record.
const pg::Statement kGetUsersDomainSubscriptions(
    "SELECT u.id, u.email, u.locale, u.phone_number, ds.type AS \"domain_subscriptions.type\", "
    "ds.subscribe_on_detectors AS \"domain_subscriptions.subscribe_on_detectors\", "
    "ds.subscribe_on_disconnections AS \"domain_subscriptions.subscribe_on_disconnections\" "
    "FROM domain_subscriptions ds JOIN users u ON u.id = ds.user_id JOIN domain d ON d.id = ds.domain_id "
    "WHERE ds.domain_id = $1 AND u.history_time IS NULL AND d.history_time IS NULL");
// EXISTS and not a join, so that a user with several devices in the domain is listed once.
const pg::Statement kListUsersHavingUserDevicesInDomain(
    "SELECT " + UserColumns("u") +
    " FROM users u WHERE u.history_time IS NULL "
    "AND EXISTS (SELECT 1 FROM user_device d WHERE d.user_id = u.id AND d.domain_id = $1)");
const pg::Statement kGetLdapUsersBySource(
    "SELECT " + UserColumns() + " FROM users WHERE ldap_source_id = $1 AND history_time IS NULL");
const pg::Statement kIsExistsUsersByLdapSource(
    "SELECT EXISTS (SELECT 1 FROM users WHERE ldap_source_id = $1 AND history_time IS NULL)");
const pg::Statement kGetUsersByIDs("SELECT " + UserColumns() + " FROM users WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetUserEmailByID("SELECT email FROM users WHERE id = $1 AND history_time IS NULL");
// Holds no more than the addresses: without the ids, and with repeats removed, the result cannot
// be matched to the request by position.
const pg::Statement kGetUsersEmailsByIDs(
    "SELECT DISTINCT email FROM users WHERE id = ANY($1) AND history_time IS NULL");
// Compares without regard to case, but returns each address as the request spelled it, so the
// caller can find it in its own list. The users in $2 may keep their own address. When $2 is
// empty, the test against ALL is true for each user, so nobody is excepted.
const pg::Statement kGetTakenEmails(
    "SELECT DISTINCT l.e FROM unnest($1::text[]) AS l(e) JOIN users u ON lower(u.email) = lower(l.e) "
    "WHERE u.history_time IS NULL AND u.id <> ALL($2::bigint[])");
// A user never notified, with a NULL time, is due at once; the others are due when the last notice
// lies strictly before $1. Zero or fewer days turns the notices off.
const pg::Statement kGetUsersNeedNotify(
    "SELECT n.user_id, n.notify_before_days, n.last_notify_time, u.time_zone FROM user_notify n "
    "JOIN users u ON u.id = n.user_id WHERE u.history_time IS NULL AND n.notify_before_days > 0 "
    "AND (n.last_notify_time IS NULL OR n.last_notify_time < $1)");

}  // namespace

// The query text is put together from the template: each anchor is replaced by a filter or by
// nothing, and the order is added last. Values from the request travel as parameters and do not
// enter the text.
Result<std::vector<model::User>> UserPQStore::GetAllActiveUsersWithFilterAndPagination(
    model::DBContext& ctx, const model::GetAllUsersParams& params) {
  dao::QueryBuilder q;
  q.sqlStr = std::string(kGetAllActiveUsers);
  // These two are $1 and $2 of the template's LIMIT and OFFSET, so the filters begin at $3. The
  // arguments and parameterIndex have to stay in step.
  q.parameters = pg::MakeArgs(params.PageLimit, params.PageOffset);
  q.parameterIndex = 3;
  // The number is formatted into the text before the call, so each filter must read parameterIndex
  // afresh. A filter not asked for takes no number: without an email, but with roles and online,
  // the roles become $3 and the time $4.
  q.replaceFilterAnchor("{EMAIL_FILTER}",
                        fmt::format(" AND u.email ILIKE '%' || ${} || '%' ESCAPE '\\'", q.parameterIndex),
                        EscapeLike(params.SearchByEmail), !params.SearchByEmail.empty());
  // EXISTS keeps a user who has a wanted role through two groups from being listed twice, which
  // would also upset the paging. Roles of deleted groups do not count.
  q.replaceFilterAnchor("{ROLES_FILTER}",
                        fmt::format(" AND EXISTS (SELECT 1 FROM users_user_groups uug JOIN user_groups ug "
                                    "ON ug.id = uug.user_group_id WHERE uug.user_id = u.id AND ug.history_time IS NULL "
                                    "AND ug.global_role_id = ANY(${}))",
                                    q.parameterIndex),
                        params.FilterRole, !params.FilterRole.empty());
  // Online means having at least one session that has not expired by the host's clock; a session
  // that expires at this very moment still counts.
  q.replaceFilterAnchor("{IS_ONLINE_FILTER}",
                        fmt::format(" AND EXISTS (SELECT 1 FROM user_session s WHERE s.user_id = u.id "
                                    "AND s.expires_at >= ${})",
                                    q.parameterIndex),
                        HostNow(), params.IsOnlineOnly);
  // A column name cannot be a bound parameter, so the request only chooses among these fixed
  // names. An unknown SortBy falls back to the creation time.
  std::string column = "create_time";
  if (params.SortBy == "email") column = "email";
  if (params.SortBy == "lastActivity") column = "last_activity_time";
  // Ascending order needs a SortBy as well: "asc" alone still gives the newest first, and any
  // OrderBy other than "asc" means descending.
  const std::string direction = !params.SortBy.empty() && params.OrderBy == "asc" ? "ASC" : "DESC";
  // The id settles ties (users of one import share their creation time, users who never signed
  // in an empty last activity): without it the database may order equal rows differently from
  // one page to the next, and a user shows on two pages or on none.
  q.sqlStr = dao::ReplaceAll(q.sqlStr, "{ORDER_BY_CONDITION}",
                             fmt::format("ORDER BY u.{} {}, u.id {}", column, direction, direction));
  std::vector<model::User> out;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    // The text depends on the filters and the order chosen, so the statement is made for this call
    // and not kept as a constant like the others.
    auto rs = r.Query(pg::Statement::Dynamic(q.sqlStr), q.parameters);
    return rs ? pg::ScanAll(*rs, out) : rs.error();
  });
  if (err) return Fail(err);
  return out;
}

// Lists one row for each matching policy, so a user with two roles on the domain's node appears
// twice, and Total and Count are numbers of rows, not of users. The page is read first, and the
// full user records are then fetched for that page alone.
Result<model::UsersNodesPage> UserPQStore::ListUsersByDomainWithRoles(model::DBContext& ctx,
                                                                      const model::Domain& domain,
                                                                      const model::User& caller,
                                                                      const util::ListPageParams& page,
                                                                      const std::string& emailFilter) {
  // In the order of $1, $2 and $3. The clock is read once, so the caller's policies and the listed
  // ones are judged at the same moment.
  pg::Args args = pg::MakeArgs(HostNow(), domain.ID, caller.ID);
  std::string query = std::string(kListUsersByDomainWithRoles);
  if (emailFilter.empty()) {
    query = dao::ReplaceAll(query, "{USER_NAME_FILTER}", "");
  } else {
    // The parameter $4 exists only in this branch, so the text and the argument are added
    // together. As users is an outer join, a node whose user has no row has a NULL email and drops
    // out once a filter is given.
    query = dao::ReplaceAll(query, "{USER_NAME_FILTER}", "AND u.email ILIKE '%' || $4 || '%' ESCAPE '\\'");
    args.push_back(pg::ToArg(EscapeLike(emailFilter)));
  }
  std::vector<model::UserNodes> rows;
  int64_t total = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    // The ordering names an alias from the inner select, which is visible because the template
    // wraps that select as a subquery.
    return pageQuery(r, query, "ORDER BY \"user_nodes.path\"", page, total, rows, args);
  });
  if (err) return Fail(err);
  std::vector<int64_t> userIDs;
  for (const auto& row : rows) {
    // Both the node and its user id are optional in the record, so each is checked before use. The
    // same id may be collected several times, which ANY tolerates.
    if (row.UserNode && row.UserNode->UserID) userIDs.push_back(*row.UserNode->UserID);
  }
  if (!userIDs.empty()) {
    auto users = selectAll<model::User>(ctx, kUsersByIDsAnyState, pg::In(userIDs));
    if (!users) return Fail(users.error());
    std::map<int64_t, std::shared_ptr<model::User>> byID;
    // Rows of the same user share one object, so a change made through one row shows in the
    // others.
    for (auto& u : *users) byID[u.ID] = std::make_shared<model::User>(std::move(u));
    for (auto& row : rows) {
      if (row.UserNode && row.UserNode->UserID) {
        auto it = byID.find(*row.UserNode->UserID);
        // A row whose user was not found stays in the page with its User as it was, so readers
        // have to allow for a missing one.
        if (it != byID.end()) row.User = it->second;
      }
    }
  }
  model::UsersNodesPage out;
  out.Total = total;
  // Count is the size of this page, while Total comes from pageQuery.
  out.Count = static_cast<int>(rows.size());
  for (auto& row : rows) out.UserNodes.push_back(std::make_shared<model::UserNodes>(std::move(row)));
  return out;
}

Result<std::vector<model::UserWithDomainSubscription>> UserPQStore::GetUsersDomainSubscriptions(model::DBContext& ctx,
                                                                                               int64_t domainID) {
  return selectAll<model::UserWithDomainSubscription>(ctx, kGetUsersDomainSubscriptions, domainID);
}

Result<std::vector<model::User>> UserPQStore::ListUsersHavingUserDevicesInDomain(model::DBContext& ctx,
                                                                                 const model::Domain& domain) {
  return selectAll<model::User>(ctx, kListUsersHavingUserDevicesInDomain, domain.ID);
}

Result<std::vector<model::User>> UserPQStore::GetLdapUsersBySource(model::DBContext& ctx, int64_t sourceID) {
  return selectAll<model::User>(ctx, kGetLdapUsersBySource, sourceID);
}

Result<bool> UserPQStore::IsExistsUsersByLdapSource(model::DBContext& ctx, int64_t sourceID) {
  return getOne<bool>(ctx, kIsExistsUsersByLdapSource, sourceID);
}

Result<std::vector<model::User>> UserPQStore::GetUsersByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // Deleted or unknown ids are left out without an error, and the rows come in no fixed order, so
  // match them by ID.
  return selectAll<model::User>(ctx, kGetUsersByIDs, pg::In(ids));
}

Result<std::string> UserPQStore::GetUserEmailByID(model::DBContext& ctx, int64_t id) {
  // A deleted user gives the same error as an unknown id.
  return getOne<std::string>(ctx, kGetUserEmailByID, id);
}

Result<std::vector<std::string>> UserPQStore::GetUsersEmailsByIDs(model::DBContext& ctx,
                                                                  const std::vector<int64_t>& ids) {
  return selectAll<std::string>(ctx, kGetUsersEmailsByIDs, pg::In(ids));
}

Result<std::vector<std::string>> UserPQStore::GetTakenEmails(model::DBContext& ctx,
                                                             const std::vector<std::string>& emails,
                                                             const std::vector<int64_t>& except) {
  // With no addresses to check, none can be taken, so the database is not asked.
  if (emails.empty()) return std::vector<std::string>{};
  return selectAll<std::string>(ctx, kGetTakenEmails, pg::In(emails), except);  // except may be empty
}

Result<std::vector<model::UserNotifySettings>> UserPQStore::GetUsersNeedNotify(model::DBContext& ctx,
                                                                               model::Time cutoff) {
  return selectAll<model::UserNotifySettings>(ctx, kGetUsersNeedNotify, cutoff);
}

}  // namespace zc::store
