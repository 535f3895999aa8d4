// Upkeep of the role trees that the access-control services need beyond the tree operations: the
// direct policies left behind by policies whose end has passed, and the locks that serialise the
// changes of one tree's shape or of one user node's policies.
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/shared_statements.h"

template <>
struct zc::pg::Columns<zc::store::ExpiredDirectPolicy> {
  using T = zc::store::ExpiredDirectPolicy;
  static constexpr auto fields =
      zc::Fields(Col("policy_id", &T::PolicyID), Col("user_id", &T::UserID), Col("domain_id", &T::DomainID));
};

namespace zc::store {

namespace {

// Every (policy, user, domain) still expanded for a policy that ended at or before $1.
const pg::Statement kListExpiredDirectPolicies(
    "SELECT DISTINCT dp.policy_id, dp.user_id, dp.domain_id FROM direct_policies dp "
    "JOIN policies p ON p.id = dp.policy_id WHERE p.to_time IS NOT NULL AND p.to_time <= $1 "
    "ORDER BY dp.policy_id, dp.user_id, dp.domain_id");

// The user node's row, in a mode that the row's key locks (those of the rows that refer to it) do
// not wait for: a row lock takes no room in the server's lock table, however many nodes one
// transaction locks (the service role is given to every user's node in one).
const pg::Statement kLockUserNodePolicies("SELECT id FROM user_nodes WHERE id = $1 FOR NO KEY UPDATE");
// The rows are locked as the sort hands them on: in the order of their ids.
const pg::Statement kLockUserNodesPolicies(
    "SELECT id FROM user_nodes WHERE id = ANY($1) ORDER BY id FOR NO KEY UPDATE");
// The lock a reference to the node takes, taken before the policies that refer to it are written.
const pg::Statement kHoldDomainNodeForPolicies("SELECT id FROM domain_nodes WHERE id = $1 FOR KEY SHARE");

}  // namespace

const pg::Statement sql::kAdvisoryXactLock("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))::text");
const pg::Statement sql::kAdvisoryXactLockShared(
    "SELECT pg_advisory_xact_lock_shared(hashtextextended($1, 0))::text");

Result<std::vector<ExpiredDirectPolicy>> RolePQStore::ListExpiredDirectPolicies(model::DBContext& ctx,
                                                                                model::Time at) {
  return selectAll<ExpiredDirectPolicy>(ctx, kListExpiredDirectPolicies, at);
}

Error RolePQStore::DeleteDirectPoliciesOfPolicies(model::DBContext& ctx, const std::vector<int64_t>& policyIDs) {
  return deleteDirectPoliciesByPolicyIDs(ctx, policyIDs);
}

Error RolePQStore::LockUserTree(model::DBContext& ctx) {
  return doWithConn(ctx, [&](const pg::Runner& r) { auto done = r.Exec(sql::kAdvisoryXactLock, std::string("user_nodes"));
    return done ? Error() : done.error(); });
}

Error RolePQStore::LockDomainTree(model::DBContext& ctx) {
  return doWithConn(ctx, [&](const pg::Runner& r) { auto done = r.Exec(sql::kAdvisoryXactLock, std::string("domain_nodes"));
    return done ? Error() : done.error(); });
}

Error RolePQStore::LockRoleNodes(model::DBContext& ctx) {
  return exec(ctx, sql::kAdvisoryXactLock, std::string("role_nodes"));
}

Error RolePQStore::LockUserNodePolicies(model::DBContext& ctx, int64_t userNodeID) {
  return exec(ctx, kLockUserNodePolicies, userNodeID);
}

Error RolePQStore::HoldDomainNodeForPolicies(model::DBContext& ctx, int64_t domainNodeID) {
  return exec(ctx, kHoldDomainNodeForPolicies, domainNodeID);
}

Error RolePQStore::LockUserNodesPolicies(model::DBContext& ctx, const std::vector<int64_t>& userNodeIDs) {
  if (userNodeIDs.empty()) return {};
  return exec(ctx, kLockUserNodesPolicies, pg::In(userNodeIDs));
}

}  // namespace zc::store
