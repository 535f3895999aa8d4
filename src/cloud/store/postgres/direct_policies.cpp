// Direct policies: one row per policy, reached user, reached domain and role node, so that
// permission checks need not walk the trees. "Current" is the host clock read at the call.
#include <algorithm>

#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/store/postgres/role_store.h"

namespace zc::store {

namespace {

constexpr size_t kDirectPolicyBatch = 1000;

// The operator <@ means "at or below": a policy on path 1.4 reaches nodes 1.4 and 1.4.9 but not
// 1.5. The period includes from_time and excludes to_time, and a NULL to_time leaves it open. A
// user with two nodes under the policy appears twice.
const pg::Statement kGetUserIDsByPolicyID(
    "SELECT un.user_id FROM policies p JOIN user_nodes un ON un.path <@ p.user_node_path "
    "WHERE p.id = $1 AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz "
    "AND un.history_time IS NULL AND un.user_id IS NOT NULL");
const pg::Statement kGetDomainIDsByPolicyID(
    "SELECT dn.domain_id FROM policies p JOIN domain_nodes dn ON dn.path <@ p.domain_node_path "
    "WHERE p.id = $1 AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz "
    "AND dn.history_time IS NULL AND dn.domain_id IS NOT NULL");
// Looks the other way, from a node up to the policies: for path 1.4.9, policies on 1, 1.4 and
// 1.4.9 match. The period again excludes its end, with the open end spelled out because comparing
// with NULL would never be true.
const pg::Statement kListPolicyIDsAtOrAboveUserPath(
    "SELECT p.id FROM policies p WHERE p.user_node_path @> $1::ltree "
    "AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2) ORDER BY p.id");
const pg::Statement kListPolicyIDsAtOrAboveDomainPath(
    "SELECT p.id FROM policies p WHERE p.domain_node_path @> $1::ltree "
    "AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2) ORDER BY p.id");
// DISTINCT matters because one user may have several nodes below the path.
const pg::Statement kListUserIDsAtOrBelowUserPath(
    "SELECT DISTINCT user_id FROM user_nodes WHERE path <@ $1::ltree AND user_id IS NOT NULL "
    "AND history_time IS NULL ORDER BY user_id");
// Reads the stored direct rows, not the trees or the policy periods, so it tells who has rows for
// the domain now, not who should have them.
const pg::Statement kListUserIDsOfDomainDirectPolicies(
    "SELECT DISTINCT user_id FROM direct_policies WHERE domain_id = $1 ORDER BY user_id");
// EXISTS gives a node once however many of the policies reach it. A user with two reached nodes
// still comes back twice.
const pg::Statement kGetUsersForPolicies(
    "SELECT un.user_id FROM user_nodes un WHERE un.history_time IS NULL AND un.user_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM policies p WHERE p.id = ANY($1) "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz AND un.path <@ p.user_node_path)");
const pg::Statement kGetDomainsForPolicies(
    "SELECT dn.domain_id FROM domain_nodes dn WHERE dn.history_time IS NULL AND dn.domain_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM policies p WHERE p.id = ANY($1) "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz AND dn.path <@ p.domain_node_path)");
// The EXISTS test keeps a policy to one row even when it lies above several of the user's nodes.
const pg::Statement kGetPoliciesByUserId(
    "SELECT p.* FROM policies p WHERE tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz "
    "AND EXISTS (SELECT 1 FROM user_nodes un WHERE un.user_id = $1 AND un.history_time IS NULL "
    "AND p.user_node_path @> un.path)");
// kGetPoliciesByUserId for each user of $1 in one statement, each row with the place of its user
// in $1 (from 1): the users in order, each user's policies by id, a policy once however many of
// the user's nodes it reaches. Each user's nodes are found by user id and the policies above them
// by path (both indexed); when no policy is in force at all (a test made once, before any user),
// nothing else is read.
const pg::Statement kGetPoliciesByUserIds(
    "SELECT u.user_position, p.* FROM unnest($1::bigint[]) WITH ORDINALITY AS u(user_id, user_position) "
    "CROSS JOIN LATERAL (SELECT DISTINCT ON (p.id) p.* FROM user_nodes un JOIN policies p "
    "ON p.user_node_path @> un.path WHERE un.user_id = u.user_id AND un.history_time IS NULL "
    "AND tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz ORDER BY p.id) p "
    "WHERE EXISTS (SELECT 1 FROM policies q WHERE tstzrange(q.from_time, q.to_time, '[)') @> $2::timestamptz) "
    "ORDER BY u.user_position, p.id");
const pg::Statement kGetPoliciesByDomainId(
    "SELECT p.* FROM policies p WHERE tstzrange(p.from_time, p.to_time, '[)') @> $2::timestamptz "
    "AND EXISTS (SELECT 1 FROM domain_nodes dn WHERE dn.domain_id = $1 AND p.domain_node_path @> dn.path)");

// One statement per batch: the rows travel as four parallel arrays; a row already present is
// skipped.
const pg::Statement kInsertDirectPolicies(
    "INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) "
    "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[]) "
    "ON CONFLICT (policy_id, user_id, domain_id, role_id) DO NOTHING");
// The three deletes differ only in the column they match; each removes whole rows, so deleting by
// user also removes that user's rows for every policy and domain.
const pg::Statement kDeleteDirectPoliciesByPolicyIDs("DELETE FROM direct_policies WHERE policy_id = ANY($1)");
const pg::Statement kDeleteDirectPoliciesByDomainIDs("DELETE FROM direct_policies WHERE domain_id = ANY($1)");
const pg::Statement kDeleteDirectPoliciesByUserIDs("DELETE FROM direct_policies WHERE user_id = ANY($1)");
const pg::Statement kListDirectPoliciesByUserAndDomain(
    "SELECT * FROM direct_policies WHERE user_id = $1 AND domain_id = $2");
const pg::Statement kIsRoleAssignedToUserAndDomain(
    "SELECT EXISTS (SELECT 1 FROM direct_policies WHERE user_id = $1 AND domain_id = $2 AND role_id = $3)");

// A policy with the place of the user it reaches among the users asked about.
struct userPolicy : dr::Policy {
  // Counts from 1, as WITH ORDINALITY does, and so is one more than the index in the caller's
  // list.
  int64_t UserPosition = 0;
};

}  // namespace

}  // namespace zc::store

template <>
struct zc::pg::Columns<zc::store::userPolicy> {
  using T = zc::store::userPolicy;
  // Reuses the policy's own column mapping and adds only the position, so the extra query reads
  // p.* just as the plain policy queries do.
  static constexpr auto fields =
      zc::Fields(zc::pg::Base<zc::model::domainroles::Policy>(), Col("user_position", &T::UserPosition));
};

namespace zc::store {

// ---- reach of policies -------------------------------------------------------------------------------

Result<std::vector<int64_t>> RolePQStore::getUserIDsByPolicyID(model::DBContext& ctx, int64_t policyID) {
  return selectAll<int64_t>(ctx, kGetUserIDsByPolicyID, policyID, HostNow());
}

Result<std::vector<int64_t>> RolePQStore::getDomainIDsByPolicyID(model::DBContext& ctx, int64_t policyID) {
  return selectAll<int64_t>(ctx, kGetDomainIDsByPolicyID, policyID, HostNow());
}

Result<std::vector<int64_t>> RolePQStore::ListPolicyIDsAtOrAboveUserPath(model::DBContext& ctx, const std::string& path,
                                                                         model::Time t) {
  // The moment comes from the caller instead of the host clock, so policies can be looked up as of
  // another time, or several lookups can share one.
  return selectAll<int64_t>(ctx, kListPolicyIDsAtOrAboveUserPath, path, t);
}

Result<std::vector<int64_t>> RolePQStore::ListPolicyIDsAtOrAboveDomainPath(model::DBContext& ctx,
                                                                           const std::string& path, model::Time t) {
  return selectAll<int64_t>(ctx, kListPolicyIDsAtOrAboveDomainPath, path, t);
}

Result<std::vector<int64_t>> RolePQStore::ListUserIDsAtOrBelowUserPath(model::DBContext& ctx, const std::string& path) {
  return selectAll<int64_t>(ctx, kListUserIDsAtOrBelowUserPath, path);
}

Result<std::vector<int64_t>> RolePQStore::ListUserIDsOfDomainDirectPolicies(model::DBContext& ctx, int64_t domainID) {
  return selectAll<int64_t>(ctx, kListUserIDsOfDomainDirectPolicies, domainID);
}

Result<PolicyReach> RolePQStore::GetUsersAndDomainsForPolicy(model::DBContext& ctx, int64_t policyID) {
  // Users and domains are read by separate statements, and the first failure ends the call with no
  // partial result. An unknown or not current policy yields two empty lists, not an error.
  auto users = getUserIDsByPolicyID(ctx, policyID);
  if (!users) return Fail(users.error());
  auto domains = getDomainIDsByPolicyID(ctx, policyID);
  if (!domains) return Fail(domains.error());
  return PolicyReach{std::move(*users), std::move(*domains)};
}

Result<PolicyReach> RolePQStore::GetUsersAndDomainsForPolicies(model::DBContext& ctx,
                                                               const std::vector<int64_t>& policyIDs) {
  // One clock reading serves both queries, so a policy that starts or ends between them is not
  // counted for users and ignored for domains.
  const model::Time now = HostNow();
  auto users = selectAll<int64_t>(ctx, kGetUsersForPolicies, pg::In(policyIDs), now);
  if (!users) return Fail(users.error());
  auto domains = selectAll<int64_t>(ctx, kGetDomainsForPolicies, pg::In(policyIDs), now);
  if (!domains) return Fail(domains.error());
  // The two lists are unions over all the policies and do not say which user belongs with which
  // domain. If one policy reaches user 1 and domain 5 and another user 2 and domain 6, the result
  // is users 1, 2 and domains 5, 6.
  return PolicyReach{std::move(*users), std::move(*domains)};
}

Result<std::vector<dr::Policy>> RolePQStore::getPoliciesByUserId(model::DBContext& ctx, int64_t userID) {
  return selectAll<dr::Policy>(ctx, kGetPoliciesByUserId, userID, HostNow());
}

Result<std::vector<std::vector<dr::Policy>>> RolePQStore::getPoliciesByUserIds(model::DBContext& ctx,
                                                                               std::span<const int64_t> userIDs) {
  // One slot per requested place, made up front, so a user without policies keeps an empty list.
  // Asking for 7, 7, 9 gives three slots, and both places of user 7 are filled.
  std::vector<std::vector<dr::Policy>> out(userIDs.size());
  if (userIDs.empty()) return out;
  auto rows = selectAll<userPolicy>(ctx, kGetPoliciesByUserIds, std::vector<int64_t>(userIDs.begin(), userIDs.end()),
                                    HostNow());
  if (!rows) return Fail(rows.error());
  for (auto& row : *rows) {
    // The signed test comes first, since a negative place would turn into a huge number in the
    // cast. With three slots, places 1 to 3 pass, and 0 or 4 ends the call with an error before
    // anything is written out of bounds.
    if (row.UserPosition < 1 || static_cast<size_t>(row.UserPosition) > out.size()) {
      return Fail(Errorf("policy {} came back for user place {} of {}", row.ID, row.UserPosition, out.size()));
    }
    // Moves only the policy part and drops the position. Rows arrive ordered by place and policy
    // id, so each slot ends up sorted by id.
    out[static_cast<size_t>(row.UserPosition - 1)].push_back(std::move(static_cast<dr::Policy&>(row)));
  }
  return out;
}

Result<std::vector<dr::Policy>> RolePQStore::getPoliciesByDomainId(model::DBContext& ctx, int64_t domainID) {
  return selectAll<dr::Policy>(ctx, kGetPoliciesByDomainId, domainID, HostNow());
}

// ---- rows ------------------------------------------------------------------------------------------------

Error Store::insertDirectPoliciesInBatches(model::DBContext& ctx, const std::vector<dr::DirectPolicy>& rows) {
  const std::span<const dr::DirectPolicy> all(rows);
  // For 2500 rows the batches start at 0, 1000 and 2000 and hold 1000, 1000 and 500. No rows means
  // no statement. A failing batch stops the loop, and this method does not undo the ones before
  // it, so callers that need all or nothing must run it in a transaction.
  for (size_t start = 0; start < all.size(); start += kDirectPolicyBatch) {
    const size_t n = std::min(kDirectPolicyBatch, all.size() - start);
    if (auto err = insertDirectPolicies(ctx, all.subspan(start, n)); err) {
      return Errorf("failed to insert policies batch: {}", err);
    }
  }
  return Error();
}

Error Store::insertDirectPolicies(model::DBContext& ctx, std::span<const dr::DirectPolicy> rows) {
  if (rows.empty()) return Error();
  // The four arrays are read in step: element i of each forms one row. They must stay equally
  // long, because unnest fills a shorter one with NULLs.
  std::vector<int64_t> policies, users, domains, roles;
  policies.reserve(rows.size());
  users.reserve(rows.size());
  domains.reserve(rows.size());
  roles.reserve(rows.size());
  for (const auto& row : rows) {
    policies.push_back(row.PolicyID);
    users.push_back(row.UserID);
    domains.push_back(row.DomainID);
    // The role_id column holds the role node's id.
    roles.push_back(row.RoleNodeID);
  }
  return exec(ctx, kInsertDirectPolicies, policies, users, domains, roles);
}

Error Store::deleteDirectPoliciesByPolicyIDs(model::DBContext& ctx, const std::vector<int64_t>& policyIDs) {
  // An empty list has nothing to delete, so the database is not asked; the two deletes below do
  // the same.
  if (policyIDs.empty()) return Error();
  return exec(ctx, kDeleteDirectPoliciesByPolicyIDs, pg::In(policyIDs));
}

Error Store::deleteDirectPoliciesByDomainIDs(model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  if (domainIDs.empty()) return Error();
  return exec(ctx, kDeleteDirectPoliciesByDomainIDs, pg::In(domainIDs));
}

Error Store::deleteDirectPoliciesByUserIDs(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return Error();
  return exec(ctx, kDeleteDirectPoliciesByUserIDs, pg::In(userIDs));
}

Result<std::vector<dr::DirectPolicy>> Store::ListDirectPoliciesByUserAndDomain(model::DBContext& ctx, int64_t userID,
                                                                               int64_t domainID) {
  // Several rows can come back for the same role when different policies grant it, since the
  // policy is part of the unique key.
  return selectAll<dr::DirectPolicy>(ctx, kListDirectPoliciesByUserAndDomain, userID, domainID);
}

Result<bool> Store::IsRoleAssignedToUserAndDomain(model::DBContext& ctx, int64_t userID, int64_t domainID,
                                                  int64_t roleID) {
  // True as soon as one policy grants the role. The id is compared with role_id, so callers must
  // pass a role node's id.
  return getOne<bool>(ctx, kIsRoleAssignedToUserAndDomain, userID, domainID, roleID);
}

}  // namespace zc::store
